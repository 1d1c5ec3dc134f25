// The calls of the mips n64 ABI, from the kernel's header, which gives the
// numbers of the ABI that _MIPS_SIM names: set here as a compiler for n64
// sets it, whichever ABI this build is for.
#include <asm/sgidefs.h>

#include "kernel_calls.hpp"
#undef _MIPS_SIM
#define _MIPS_SIM _MIPS_SIM_ABI64  // NOLINT(bugprone-reserved-identifier)
#include <asm/unistd.h>

kernel_calls kernel_calls_of_mips_n64() {
  return {"mips n64",
          false,
          __NR_rt_sigtimedwait,
          0,
          __NR_rt_sigsuspend,
          __NR_pselect6,
          0,
          __NR_ppoll,
          0,
          __NR_epoll_pwait,
          __NR_epoll_pwait2,
          __NR_io_uring_enter,
          __NR_io_pgetevents,
          0};
}
