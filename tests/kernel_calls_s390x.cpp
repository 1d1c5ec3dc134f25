// The calls of the s390x ABI, from the kernel's header for it alone: the
// header of s390 gives the same names other numbers, and some the same.

#include <asm/unistd_64.h>

// After the header, whose numbers it takes.
#include "kernel_calls_numbered.hpp"

kernel_calls kernel_calls_of_s390x() { return numbered_calls("s390x", false); }
