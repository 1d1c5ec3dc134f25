// The calls of the mips n32 ABI, from the kernel's header, which gives the
// numbers of the ABI that _MIPS_SIM names: set here as a compiler for n32
// sets it, whichever ABI this build is for.
#include <asm/sgidefs.h>

#include "kernel_calls.hpp"
#undef _MIPS_SIM
#define _MIPS_SIM _MIPS_SIM_NABI32  // NOLINT(bugprone-reserved-identifier)
#include <asm/unistd.h>

kernel_calls kernel_calls_of_mips_n32() {
  return {"mips n32",           true,
          __NR_rt_sigtimedwait, __NR_rt_sigtimedwait_time64,
          __NR_rt_sigsuspend,   __NR_pselect6,
          __NR_pselect6_time64, __NR_ppoll,
          __NR_ppoll_time64,    __NR_epoll_pwait,
          __NR_epoll_pwait2,    __NR_io_uring_enter,
          __NR_io_pgetevents,   __NR_io_pgetevents_time64};
}
