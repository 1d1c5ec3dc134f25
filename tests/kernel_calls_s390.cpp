// The calls of the 31-bit s390 ABI, from the kernel's header for it alone:
// the header of s390x gives the same names other numbers, and some the same.

#include <asm/unistd_32.h>

// After the header, whose numbers it takes.
#include "kernel_calls_numbered.hpp"

kernel_calls kernel_calls_of_s390() { return numbered_calls("s390", true); }
