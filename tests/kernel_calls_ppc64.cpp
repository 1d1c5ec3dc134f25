// The calls of the ppc64 ABI, from the kernel's header for it alone: the
// header of ppc gives the same names other numbers, and some the same.

#include <asm/unistd_64.h>

#include "kernel_calls.hpp"

kernel_calls kernel_calls_of_ppc64() {
  return {"ppc64",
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
