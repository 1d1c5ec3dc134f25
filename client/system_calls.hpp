// The system calls that tell how a sleeping thread takes a signal, as
// /proc/TID/syscall numbers them in each ABI that a kernel of this machine's
// family runs: the calls that wait for a set of signals (sigwait,
// sigwaitinfo and sigtimedwait are one), and those that sleep with a signal
// mask of their own in place of the thread's.
#pragma once

#include <cstdint>
#include <span>

#include "client/proc_text.hpp"

namespace calls {

// The calls of one ABI; 0 where it has no such call.
struct abi {
  const char* name;
  bool narrow;  // a signal set, and a pointer in memory, are 32-bit words
  long sigtimedwait;
  long sigtimedwait_time64;
  long sigsuspend;
  long pselect6;
  long pselect6_time64;
  long ppoll;
  long ppoll_time64;
  long epoll_pwait;
  long epoll_pwait2;
  long io_uring_enter;
  long io_pgetevents;
  long io_pgetevents_time64;
  long old_sigsuspend;  // sigsuspend, given the mask itself
  // Whether /proc/TID/syscall shows the fifth and sixth arguments: mips o32
  // passes them on the stack, and they read as 0.
  bool shows_late_arguments = true;
  // Whether 32-bit processes alone make these calls, so that a thread whose
  // stack or code lies above 4 GiB makes another ABI's: so arm's, which an
  // arm64 process cannot make; not i386's, which 64-bit code makes through
  // int 0x80.
  bool in_32_bit_processes_alone = false;
};

// The ABIs of this machine's family. None where the family is not known
// here: then no call is known to wait for a set, and any call may sleep with
// a mask of its own.
std::span<const abi> this_family();

// How to read words at an address: as 32-bit words, 64-bit words, or both
// where one number names the call in ABIs of either width.
struct widths {
  bool narrow;
  bool wide;
  [[nodiscard]] bool any() const { return narrow || wide; }
};

// Where the thread waits in sigtimedwait: the widths of the words of the
// set it awaits, at its first argument. None where it does not.
widths awaited_set(const proc::syscall_line& line);

// Whether the mask that a thread asleep in this call shows is the call's,
// in place of its own until it returns.
struct call_mask {
  enum class kind {
    none,  // the thread's own
    own,   // the call's: rt_sigsuspend, ppoll and epoll_pwait given one, or a call not known
    at,    // the call's where the word at `address` is not null: pselect6's and io_pgetevents'
           // pair, io_uring_enter's argument
  };
  kind what;
  std::uint64_t address = 0;
  widths width{false, false};
};
call_mask mask_of(const proc::syscall_line& line);

}  // namespace calls
