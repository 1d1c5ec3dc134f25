// The calls of the x86_64 ABI, from the kernel's header for it alone: the
// headers of the other ABIs give the same names other numbers.

#include <asm/unistd_64.h>

#include "kernel_calls.hpp"

kernel_calls kernel_calls_of_x86_64() {
  return {"x86_64",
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
