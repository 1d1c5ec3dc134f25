// The calls of the x32 ABI, from the kernel's header for it alone: the
// headers of the other ABIs give the same names other numbers.
// The header counts on asm/unistd.h for the bit that marks x32 calls.
#define __X32_SYSCALL_BIT 0x40000000  // NOLINT(bugprone-reserved-identifier)
#include <asm/unistd_x32.h>

// After the header, whose numbers it takes.
#include "kernel_calls_numbered.hpp"

kernel_calls kernel_calls_of_x32() { return numbered_calls("x32", true); }
