// The calls of the mips n64 ABI, from the kernel's header, which gives the
// numbers of the ABI that _MIPS_SIM names: set here as a compiler for n64
// sets it, whichever ABI this build is for.
#include <asm/sgidefs.h>

#include "kernel_calls.hpp"
#undef _MIPS_SIM
#define _MIPS_SIM _MIPS_SIM_ABI64  // NOLINT(bugprone-reserved-identifier)
#include <asm/unistd.h>

// After the header, whose numbers it takes.
#include "kernel_calls_numbered.hpp"

kernel_calls kernel_calls_of_mips_n64() { return numbered_calls("mips n64", false); }
