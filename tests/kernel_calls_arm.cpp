// The calls of the arm ABI, from the kernel's header for it: its EABI
// numbers, which the header gives where the compiler builds for the EABI,
// as every compiler for Debian's arm does, and as one for arm64 is made to
// here.
#include "kernel_calls.hpp"
#ifndef __ARM_EABI__
#define __ARM_EABI__ 1  // NOLINT(bugprone-reserved-identifier)
#endif
#include <asm/unistd.h>

kernel_calls kernel_calls_of_arm() {
  return {"arm",
          true,
          __NR_rt_sigtimedwait,
          __NR_rt_sigtimedwait_time64,
          __NR_rt_sigsuspend,
          __NR_pselect6,
          __NR_pselect6_time64,
          __NR_ppoll,
          __NR_ppoll_time64,
          __NR_epoll_pwait,
          __NR_epoll_pwait2,
          __NR_io_uring_enter,
          __NR_io_pgetevents,
          __NR_io_pgetevents_time64};
}
