// The calls of the riscv64 ABI, from the kernel's header for it: the
// generic numbers, as an ABI of 64-bit longs has them.

#include <asm/unistd.h>

#include "kernel_calls.hpp"

kernel_calls kernel_calls_of_riscv64() {
  return {"riscv64",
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
