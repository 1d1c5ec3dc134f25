// The calls of one ABI as the kernel's header for it numbers them: the
// header that the file including this one has included just before it.
// Each ABI's file includes it so, and has its function to itself.
#pragma once

#include "kernel_calls.hpp"

// By the names that the header gives the calls: 0 where it names no such
// call, as a 64-bit ABI names no call with 64-bit time apart.
static kernel_calls numbered_calls(const char* name, bool narrow) {
  kernel_calls calls{};
  calls.name = name;
  calls.narrow = narrow;
#ifdef __NR_rt_sigtimedwait
  calls.sigtimedwait = __NR_rt_sigtimedwait;
#endif
#ifdef __NR_rt_sigtimedwait_time64
  calls.sigtimedwait_time64 = __NR_rt_sigtimedwait_time64;
#endif
#ifdef __NR_rt_sigsuspend
  calls.sigsuspend = __NR_rt_sigsuspend;
#endif
#ifdef __NR_pselect6
  calls.pselect6 = __NR_pselect6;
#endif
#ifdef __NR_pselect6_time64
  calls.pselect6_time64 = __NR_pselect6_time64;
#endif
#ifdef __NR_ppoll
  calls.ppoll = __NR_ppoll;
#endif
#ifdef __NR_ppoll_time64
  calls.ppoll_time64 = __NR_ppoll_time64;
#endif
#ifdef __NR_epoll_pwait
  calls.epoll_pwait = __NR_epoll_pwait;
#endif
#ifdef __NR_epoll_pwait2
  calls.epoll_pwait2 = __NR_epoll_pwait2;
#endif
#ifdef __NR_io_uring_enter
  calls.io_uring_enter = __NR_io_uring_enter;
#endif
#ifdef __NR_io_pgetevents
  calls.io_pgetevents = __NR_io_pgetevents;
#endif
#ifdef __NR_io_pgetevents_time64
  calls.io_pgetevents_time64 = __NR_io_pgetevents_time64;
#endif
#ifdef __NR_sigsuspend
  calls.old_sigsuspend = __NR_sigsuspend;
#endif
  return calls;
}
