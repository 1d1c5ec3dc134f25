// The calls of the riscv64 ABI, from the kernel's header for it: the
// generic numbers, as an ABI of 64-bit longs has them.

#include <asm/unistd.h>

// After the header, whose numbers it takes.
#include "kernel_calls_numbered.hpp"

kernel_calls kernel_calls_of_riscv64() { return numbered_calls("riscv64", false); }
