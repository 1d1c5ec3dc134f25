// The calls of the ppc64 ABI, from the kernel's header for it alone: the
// header of ppc gives the same names other numbers, and some the same.

#include <asm/unistd_64.h>

// After the header, whose numbers it takes.
#include "kernel_calls_numbered.hpp"

kernel_calls kernel_calls_of_ppc64() { return numbered_calls("ppc64", false); }
