// The calls of the arm ABI, from the kernel's header for it: its EABI
// numbers, which the header gives where the compiler builds for the EABI,
// as every compiler for Debian's arm does, and as one for arm64 is made to
// here.
#include "kernel_calls.hpp"
#ifndef __ARM_EABI__
#define __ARM_EABI__ 1  // NOLINT(bugprone-reserved-identifier)
#endif
#include <asm/unistd.h>

// After the header, whose numbers it takes.
#include "kernel_calls_numbered.hpp"

kernel_calls kernel_calls_of_arm() { return numbered_calls("arm", true); }
