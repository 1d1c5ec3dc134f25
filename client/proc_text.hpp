// What the texts of /proc say about a process and its threads: pure
// functions over text, so that every form the kernel writes can be tested
// without a process.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace proc {

// The text after "key" on its line of a file of "Key:\tvalue" lines, such
// as status or fdinfo; none where no line starts with it.
std::optional<std::string_view> field(std::string_view text, std::string_view key);

// Whether a signal set as /proc writes it (hexadecimal, highest signal
// first, 16 digits or more: 32 on a kernel of 128 signals) holds the
// signal, one of the first 64; none where it is not such a set.
std::optional<bool> set_holds(std::string_view hex, int signal);

// The state letters of a thread that has ended: zombie, dead.
constexpr bool has_ended(char state) { return state == 'Z' || state == 'X'; }

// From /proc/ID/stat: "ID (NAME) STATE ..." with the name as the program set
// it, parentheses and spaces included.
struct stat_fields {
  char state;
  long threads;
  bool ignores;  // the process-wide dispositions of the signal asked about
  bool catches;
};
std::optional<stat_fields> parse_stat(std::string_view stat, int signal);

// From the status file of a process or thread.
struct status_fields {
  char state;
  pid_t process;  // Tgid: the process the thread belongs to
  bool blocks;    // this thread's mask
  bool ignores;   // the process-wide dispositions
  bool catches;
};
std::optional<status_fields> parse_status(std::string_view status, int signal);
// The process (Tgid) that a status file's thread belongs to, from its text
// or only the start of it.
std::optional<pid_t> status_process(std::string_view status);

// From /proc/ID/task/TID/syscall: where the thread is.
struct syscall_line {
  enum class place {
    running,       // on a processor: "running"
    outside_call,  // asleep, but not in a system call: "-1 SP PC"
    in_call,       // asleep in a call: "NUMBER ARG1 ... ARG6 SP PC"
  };
  place where;
  long number;                             // with in_call, as this thread's ABI numbers it
  std::array<std::uint64_t, 6> arguments;  // with in_call
  std::uint64_t stack;                     // SP and PC: where the thread is, and so which call it is in
  std::uint64_t instruction;
  friend bool operator==(const syscall_line&, const syscall_line&) = default;
};
std::optional<syscall_line> parse_syscall(std::string_view line);

// Whether a thread asleep in this call shows a signal mask that the call put
// in place of its own until it returns: ppoll, pselect6, epoll_pwait and
// epoll_pwait2 given a mask, rt_sigsuspend, and io_uring_enter given an
// argument, which may hold one. The mask that the thread shows while it
// sleeps there tells nothing of the mask it returns to. Where a call of
// one ABI has the number of another call in another, the number is taken as
// the one that shows such a mask.
bool shows_a_mask_of_the_call(const syscall_line& line);

// From /proc/self/fdinfo/FD of a process handle: the process's id in that
// /proc's namespace, 0 where it is not visible there, -1 once it has ended.
std::optional<pid_t> handle_pid(std::string_view fdinfo);

// From /proc/ID/fdinfo/FD: whether the descriptor is a signalfd whose mask
// holds the signal; none where it is not a signalfd.
std::optional<bool> signalfd_holds(std::string_view fdinfo, int signal);

// How to read the set of signals that a call of this number awaits, at
// the address of its first argument: as 32-bit words, 64-bit words, or both
// where the number is a sigwait call in ABIs of either width.
struct set_widths {
  bool narrow;
  bool wide;
  [[nodiscard]] bool any() const { return narrow || wide; }
};
set_widths awaited_set_widths(long number, std::uint64_t address);

}  // namespace proc
