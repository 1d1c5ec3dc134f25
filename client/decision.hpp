// What the client decides, read by read, on what it reads of a process:
// what to read next, and in the end whether SIGUSR1 can be sent without
// taking its default action, or why not. Pure functions of what was read,
// so that every rule is tested on canned readings, without a process
// (tests/decision_test.cpp); client/evidence.hpp does the reading.
//
// A process is looked at in one pass: the location of the id, its stat, the
// client's own ancestors, then its threads one by one, each judged as it is
// read and folded into what the threads add up to, and last its signalfds.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "client/location.hpp"
#include "client/messages.hpp"
#include "client/proc_text.hpp"
#include "client/reading.hpp"

namespace decision {

using io::reading;

// The notification.
constexpr int notification_signal = SIGUSR1;

// What the client finds.
enum class finding {
  // The signal would be taken: sent.
  catches,
  ignores,
  reads_signalfd,    // every thread blocks it, and a signalfd of the process holds it
  waits_in_sigwait,  // thread `thread` sleeps in sigwait for it, and every other blocks it or waits too
  // Nothing sent.
  not_handled,      // a thread would take it with its default action
  blocked_untaken,  // every thread blocks it, but nothing takes it: it ends the process once unblocked
  ancestor,         // the client's own parent or one above it, such as the shell it was typed into
  zombie,           // every thread has ended; not yet reaped
  thread_of,        // the id is a thread's, of process `process`
  failed,           // the handle or the check failed: `error` (ESRCH once it has ended, EPERM)
  // Nothing sent: the client cannot tell.
  no_proc,          // no /proc
  not_visible,      // the process is not visible in this /proc
  stopped,          // every thread blocks it, nothing takes it now, and a thread is stopped
  own_mask,         // thread `thread` sleeps with a signal mask of its call's
  runs_blocking,    // thread `thread` runs with it blocked, and may unblock it at any moment
  wait_unreadable,  // where a thread waits could not be read: `error`
  unreadable,       // a file of the folder could not be read: `file`, `error` (or unexpected_contents)
};

struct verdict {
  finding what;
  // False where the state may be passing (a thread on a processor, one on
  // its way into a wait or out of it, every thread blocking for a moment):
  // worth another look before it counts. Only a refusal may be.
  bool settled = true;
  int error = 0;          // with failed, wait_unreadable and unreadable
  pid_t thread = 0;       // with waits_in_sigwait, own_mask and runs_blocking
  pid_t process = 0;      // with thread_of
  messages::path file{};  // with unreadable: relative to the process's folder, "" for the folder itself
};

// Whether the signal is sent on this finding.
bool notifies(finding what);
// Whether a refusal may turn into evidence later, so that --wait looks
// again: a process that is still setting up its handling, or whose files
// could not be read. Not one that has ended, a thread, an ancestor, or where
// /proc cannot show it.
bool may_change(finding what);

// One thread.

// What is read of a thread, in this order: where it is (its syscall line),
// its status, the words its call points to where they tell, and where it is
// again: that it has stayed in the call while the rest was read.
struct thread_reads {
  pid_t id = 0;
  std::optional<reading<proc::syscall_line>> call{};
  std::optional<reading<proc::status_fields>> status{};
  std::optional<reading<std::uint64_t>> narrow_word{};  // 32 bits, at the address the request names
  std::optional<reading<std::uint64_t>> wide_word{};    // 64 bits, at the same address
  std::optional<reading<proc::syscall_line>> call_again{};
};

enum class thread_read { call, status, narrow_word, wide_word, call_again };
struct thread_request {
  thread_read what;
  std::uint64_t address = 0;  // with the words: in the process's memory
};

// What one thread shows, on its own.
enum class thread_finding {
  gone,
  waits,            // asleep in sigwait for a set that holds the signal
  blocks,           // blocks it, asleep, by its own mask
  stopped,          // blocks it, stopped by a signal or a tracer
  blocks_for_now,   // blocks it, but on a processor, or it moved while read: perhaps for a moment
  own_mask,         // asleep in a call with a mask of its own, which may not block it once it returns
  wait_unreadable,  // where it waits could not be read: `error`
  passing,          // would take it now, but is on its way into a sigwait call or out of it
  // Each of these settles what the process does: no other thread is read.
  exposed,     // would take it with its default action
  unreadable,  // `file` could not be read: `error`
  catches,     // the process's dispositions, as its status shows them now
  ignores,
};
struct thread_verdict {
  thread_finding what;
  int error = 0;
  messages::path file{};
};

// The next read of the thread, or what it shows.
struct thread_step {
  std::optional<thread_request> read;
  thread_verdict found{thread_finding::gone};
};
thread_step judge(const thread_reads& thread);

// What the threads read so far add up to: the most telling finding, and
// the first thread that waits in sigwait.
struct threads_seen {
  thread_verdict most_telling{thread_finding::gone};
  pid_t most_telling_thread = 0;
  pid_t waiter = 0;
  pid_t first_alive = 0;  // whose descriptors show the process's
};
threads_seen fold(const threads_seen& seen, pid_t thread, const thread_verdict& found);
// Whether the threads read so far settle it, so that no other need be read.
bool settled_by(const threads_seen& seen);

// The process.

// An ancestor of the client's, as its stat shows it.
struct ancestor_reads {
  pid_t id;
  reading<proc::stat_fields> stat;
};

struct process_reads {
  target::location where{};
  pid_t client_parent = 0;  // getppid(): the first of the client's ancestors
  int check_error = 0;      // the check through the handle, after an open, that the process still lives
  std::optional<reading<proc::stat_fields>> stat{};
  std::optional<ancestor_reads> ancestor{};        // the last one read, going up
  int folder_error = 0;                            // opening /proc/ID as a folder: 0, or the errno
  std::optional<reading<threads_seen>> threads{};  // the error is the task folder's
  std::optional<reading<bool>> signalfd_holds{};   // from the first thread alive's descriptors
};

enum class process_read { stat, ancestor, threads, signalfds };
struct process_request {
  process_read what;
  pid_t id = 0;  // with ancestor: whose stat; with signalfds: whose descriptors
};

// The next read of the process, or the verdict.
struct process_step {
  std::optional<process_request> read;
  verdict found{finding::failed};
};
process_step decide(const process_reads& seen);

}  // namespace decision
