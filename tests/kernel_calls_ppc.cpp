// The calls of the 32-bit ppc ABI, from the kernel's header for it alone:
// the header of ppc64 gives the same names other numbers, and some the same.

#include <asm/unistd_32.h>

// After the header, whose numbers it takes.
#include "kernel_calls_numbered.hpp"

kernel_calls kernel_calls_of_ppc() { return numbered_calls("ppc", true); }
