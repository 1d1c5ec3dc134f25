// The calls of the s390x ABI, from the kernel's header for it alone: the
// header of s390 gives the same names other numbers, and some the same.

#include <asm/unistd_64.h>

#include "kernel_calls.hpp"

kernel_calls kernel_calls_of_s390x() {
  return {"s390x",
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
