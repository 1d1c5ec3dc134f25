// The calls of the 31-bit s390 ABI, from the kernel's header for it alone:
// the header of s390x gives the same names other numbers, and some the same.

#include <asm/unistd_32.h>

#include "kernel_calls.hpp"

kernel_calls kernel_calls_of_s390() {
  return {"s390",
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
