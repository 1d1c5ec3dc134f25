// The calls of the x32 ABI, from the kernel's header for it alone: the
// headers of the other ABIs give the same names other numbers.
// The header counts on asm/unistd.h for the bit that marks x32 calls.
#define __X32_SYSCALL_BIT 0x40000000  // NOLINT(bugprone-reserved-identifier)
#include <asm/unistd_x32.h>

#include "kernel_calls.hpp"

kernel_calls kernel_calls_of_x32() {
  return {"x32",
          true,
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
