// The numbers of the system calls that the client must know, as the
// kernel's own headers give them for each ABI of this machine's family:
// what the client's tables hold is checked against them.
#pragma once

#include <vector>

struct kernel_calls {
  const char* abi;
  bool narrow_sets;  // a signal set is an array of 32-bit words
  long sigtimedwait;
  long sigtimedwait_time64;  // 0 where the ABI has none: its time is 64-bit already
  long sigsuspend;
  long pselect6;
  long pselect6_time64;
  long ppoll;
  long ppoll_time64;
  long epoll_pwait;
  long epoll_pwait2;
  long io_uring_enter;
};

// Empty where the headers of the family are not known here.
std::vector<kernel_calls> kernel_calls_of_this_family();
