// The calls of the riscv32 ABI, from the kernel's header for it: the
// generic numbers as an ABI of 32-bit longs has them, which the header
// takes from the size of a pointer: set here as a compiler for riscv32
// sets it. That ABI has the calls with 64-bit time alone.
#include "kernel_calls.hpp"
#undef __SIZEOF_POINTER__
#define __SIZEOF_POINTER__ 4  // NOLINT(bugprone-reserved-identifier)
#include <asm/unistd.h>

// After the header, whose numbers it takes.
#include "kernel_calls_numbered.hpp"

kernel_calls kernel_calls_of_riscv32() { return numbered_calls("riscv32", true); }
