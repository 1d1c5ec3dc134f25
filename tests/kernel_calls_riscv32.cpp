// The calls of the riscv32 ABI, from the kernel's header for it: the
// generic numbers as an ABI of 32-bit longs has them, which the header
// takes from the size of a pointer: set here as a compiler for riscv32
// sets it. That ABI has the calls with 64-bit time alone.
#include "kernel_calls.hpp"
#undef __SIZEOF_POINTER__
#define __SIZEOF_POINTER__ 4  // NOLINT(bugprone-reserved-identifier)
#include <asm/unistd.h>

kernel_calls kernel_calls_of_riscv32() {
  return {"riscv32",
          true,
          0,
          __NR_rt_sigtimedwait_time64,
          __NR_rt_sigsuspend,
          0,
          __NR_pselect6_time64,
          0,
          __NR_ppoll_time64,
          __NR_epoll_pwait,
          __NR_epoll_pwait2,
          __NR_io_uring_enter,
          0,
          __NR_io_pgetevents_time64};
}
