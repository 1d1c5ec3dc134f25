// The calls of the x86_64 ABI, from the kernel's header for it alone: the
// headers of the other ABIs give the same names other numbers.

#include <asm/unistd_64.h>

// After the header, whose numbers it takes.
#include "kernel_calls_numbered.hpp"

kernel_calls kernel_calls_of_x86_64() { return numbered_calls("x86_64", false); }
