// What the client reads of a process, as plain data: gathered from /proc by
// client/evidence.hpp and judged by decide() (client/decision.hpp), which can
// so be tested on canned values without a process. Every read keeps its
// error as data: whether a thread has gone, or what could not be read, is
// for decide() to tell.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>

#include "client/proc_text.hpp"

namespace evidence {

// A file was read whole, but its text was not as the kernel writes it.
constexpr int unexpected_contents = -1;

// What one read gave: its value, where error is 0; otherwise an errno, or
// unexpected_contents.
template <typename value_type>
struct reading {
  int error = 0;
  value_type value{};
  [[nodiscard]] bool ok() const { return error == 0; }
};

// Where the /proc folder is, and whether it is this PID namespace's.
enum class proc_kind { ours, another_namespace, missing };

// How the id given was found: its handle, and its id in this /proc.
struct location {
  pid_t id = 0;          // as given
  int handle_error = 0;  // pidfd_open's errno; 0 where the client holds a handle
  proc_kind proc = proc_kind::ours;
  // Its id in this /proc's namespace, through the handle where that is not
  // this one's: 0 where it is not visible there, -1 once it has ended.
  reading<pid_t> proc_id{};
  // Where the id may be a thread's (no handle could be opened for it, or
  // none is held): the process that the thread of that id belongs to.
  std::optional<reading<pid_t>> owner{};
};

// A thread, as its files showed it one after the other.
struct thread_snapshot {
  pid_t id = 0;
  bool process_folder = false;  // the only thread, read from the process's folder, not task/ID/
  int folder_error = 0;         // after a file read wrong: whether its folder is still there, 0 or the errno
  reading<proc::status_fields> status{};
  // The system call it is in, read for every thread that has not ended.
  std::optional<reading<proc::syscall_line>> call{};
  // Where it is in a sigwait call and does not block the signal: whether it
  // sleeps in it, the set it awaits read at the widths of the ABIs whose call
  // has that number, and where it is after those reads.
  std::optional<reading<bool>> sleeps_in_sigwait{};
  std::optional<reading<bool>> narrow_set_holds{};  // 32-bit words
  std::optional<reading<bool>> wide_set_holds{};    // 64-bit words
  std::optional<reading<proc::syscall_line>> call_again{};
};

// A process, read in one pass over its folder. What is not yet read is
// empty: decide() tells what it needs next.
struct snapshot {
  location where{};
  int check_error = 0;  // the check through the handle, after an open, that the process still lives
  std::optional<reading<proc::stat_fields>> stat{};
  int folder_error = 0;  // opening /proc/ID as a folder: 0, or the errno
  // The threads; the error is the task folder's.
  std::optional<reading<std::span<const thread_snapshot>>> threads{};
  // Whether a descriptor of the process is a signalfd that takes the signal,
  // as the fdinfo folder of this thread shows (0: the process's folder).
  std::optional<reading<bool>> signalfd_holds{};
  pid_t signalfd_thread = 0;
};

}  // namespace evidence
