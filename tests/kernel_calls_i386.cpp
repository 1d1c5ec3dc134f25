// The calls of the i386 ABI, from the kernel's header for it alone: the
// headers of the other ABIs give the same names other numbers.

#include <asm/unistd_32.h>

// After the header, whose numbers it takes.
#include "kernel_calls_numbered.hpp"

kernel_calls kernel_calls_of_i386() { return numbered_calls("i386", true); }
