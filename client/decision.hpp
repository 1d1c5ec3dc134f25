// What the client decides on what it reads of a process: whether SIGUSR1
// can be sent without taking its default action there, or why not. The
// decision asks a source for each reading when it needs it, and nothing
// else: client/evidence.hpp reads /proc, and the tests give canned readings
// (tests/decision_test.cpp), so that every rule is tested without a process.
//
// One run, from the top of this file down: examine() looks at the process,
// and again for as long as what it saw may be passing, or may change within
// the time the user gave. A look (look()) takes how the id was found, the
// process's stat, the client's own ancestors, then its threads one by one,
// each judged as it is read (judge_thread()) and folded into what the
// threads add up to, and last, where every thread blocks the signal, what
// takes it: a thread in sigwait, or a signalfd.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "client/location.hpp"
#include "client/proc_text.hpp"
#include "client/reading.hpp"
#include "client/system_calls.hpp"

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
  session_leader,   // the leader of the client's session
  terminal_leader,  // the leader of the session of the terminal that the client's standard I/O is on
  zombie,           // every thread has ended; not yet reaped
  thread_of,        // the id is a thread's, of process `process`
  failed,           // the handle, or the look through it, failed: `error` (ESRCH once it has ended, EPERM)
  // Nothing sent: the client cannot tell.
  ancestor_unseen,  // the client's ancestor `process` cannot be read: `error`
  no_proc,          // no /proc
  not_visible,      // the process is not visible in this /proc
  stopped,          // every thread blocks it, nothing takes it now, and a thread is stopped
  frozen,           // its cgroup is frozen: its threads show where the freezer holds them
  own_mask,         // thread `thread` sleeps with a signal mask of its call's
  runs_blocking,    // thread `thread` runs with it blocked, and may unblock it at any moment
  wait_unreadable,  // where a thread waits could not be read: `error`
  unreadable,  // a file of the process's folder could not be read: `file`, `error` (or unexpected_contents)
};

// The files of a process's folder that a verdict may name.
enum class proc_file {
  folder,   // the folder itself
  stat,     // its stat
  task,     // the folder of its threads
  status,   // thread `thread`'s status
  syscall,  // thread `thread`'s syscall line
  fdinfo,   // thread `thread`'s folder of descriptors
};

struct verdict {
  finding what;
  // The state may be passing (a thread on a processor, one on its way into
  // a wait or out of it, every thread blocking for a moment): worth another
  // look before it counts. A look that is not ends the looking again; the
  // last look counts where none is.
  bool passing = false;
  int error = 0;  // with failed, wait_unreadable and unreadable
  // The thread that the finding names, as the client's namespace knows it;
  // with unreadable, the thread whose file it is, as this /proc names it.
  pid_t thread = 0;
  pid_t process = 0;                   // with thread_of and ancestor_unseen
  proc_file file = proc_file::folder;  // with unreadable
};

// Whether the signal is sent on this finding.
bool notifies(finding what);
// Whether a refusal may turn into evidence later, so that --wait looks
// again: a process that is still setting up its handling, or whose files
// could not be read. Not one that has ended, a thread, an ancestor, or where
// /proc cannot show it.
bool may_change(finding what);

// What a source gives of a process. Every read gives what /proc gave, or the
// error it gave, as it was read:
//   void start_look()                              a new look: nothing read before is kept
//   const target::location& where()                how the id was found, and the client's
//                                                  place in this /proc (client/location.hpp)
//   reading<proc::stat_fields> client_stat()       the client's own stat
//   std::array<unsigned, 3> client_terminals()     the terminals that the client's standard
//                                                  input, output and error are on, as a stat
//                                                  encodes them; 0 where one is not
//   reading<proc::stat_fields> stat()              the process's stat
//   int alive()                                    whether what was opened last is the process's own:
//                                                  0, or the errno of the look through the handle
//   reading<proc::stat_fields> stat_of(pid_t id)   another process's stat, by its id in this /proc
//   int open_folder()                              the process's folder, where its threads are: 0, or the
//   errno reading<std::optional<pid_t>> next_thread()    its threads one by one; none after the last
//   reading<proc::syscall_line> call(pid_t thread)        where the thread is
//   reading<proc::status_fields> status(pid_t thread)
//   reading<proc::stat_fields> thread_stat(pid_t thread)
//   reading<memory_word> word(pid_t thread, std::uint64_t address, std::size_t size)
//                                                  a word of its memory, of 4 or 8 bytes
//   int open_descriptors(pid_t thread)             the thread's descriptors: 0, or the errno
//   reading<std::optional<signalfd_mask>> next_descriptor()  one by one; none after the last
//   reading<bool> frozen()                         whether its cgroup is frozen

// A word of a process's memory: as many bytes as the read gave.
struct memory_word {
  std::size_t size;
  std::uint64_t value;
};

// What a descriptor's information says of it.
enum class signalfd_mask {
  none,   // it is no signalfd
  holds,  // a signalfd whose mask holds the signal
  lacks,  // a signalfd for other signals
};

// One thread.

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
  io_worker,        // the kernel's, for the process's I/O: it never takes a signal
  // Each of these settles what the process does: no other thread is read.
  exposed,     // would take it with its default action
  unreadable,  // its `file` could not be read: `error`
  catches,     // the process's dispositions, as its status shows them now
  ignores,
};
struct thread_verdict {
  thread_finding what;
  int error = 0;
  proc_file file = proc_file::status;
  bool blocks_every_signal = false;
  pid_t known_as = 0;  // its id in the client's own namespace, where its status shows it
};

// What the threads read so far add up to: the most telling finding, and
// the first thread that waits in sigwait.
struct threads_seen {
  thread_verdict most_telling{thread_finding::gone};
  pid_t most_telling_thread = 0;  // as this /proc names it, and as the client knows it
  pid_t most_telling_known_as = 0;
  pid_t waiter = 0;
  pid_t first_alive = 0;  // whose descriptors show the process's
  // A thread blocks every signal, as for a moment around creating a thread
  // or a process: where it blocks the signal only then, a signalfd does not
  // take it.
  bool one_blocks_every_signal = false;
};
threads_seen fold(const threads_seen& seen, pid_t thread, const thread_verdict& found);
// Whether the finding settles what the process does, whatever the other
// threads show.
bool is_final(thread_finding what);
// What the threads add up to, where one of them tells (none: every thread
// alive blocks the signal or waits for it, and what takes it tells).
std::optional<verdict> judged_by_threads(const proc::stat_fields& process, const threads_seen& threads);

// The pieces of the decision that read nothing.

// How the id was found: a verdict, or none where the process is to be read.
std::optional<verdict> judge_location(const target::location& where);
// Only ENOENT and ESRCH say that a process or thread has gone; any other
// error is a failure to look, and no evidence.
constexpr bool has_gone(int error) { return error == ENOENT || error == ESRCH; }
verdict failed(int error);
verdict gone_or_unreadable(int error, proc_file file);
// A thread that blocks the signal in its own mask, asleep, stopped or on a
// processor.
thread_finding blocking_by_state(char state);

// Looking again.

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The pauses between looks: from 0.1 ms, doubling up to 51.2 ms.
constexpr nanoseconds first_pause = std::chrono::microseconds(100);
constexpr nanoseconds longest_pause = std::chrono::microseconds(51'200);
// How long a state that may be passing is looked at again before it counts:
// a tenth of a second, the looks included. The pauses grow to 2 ms only,
// some fifty looks where a look is quick, so that a thread that changes its
// mask as it runs is seen at many moments, each a scheduler's time slice or
// more apart, and not only at a few that happen to agree; a process whose
// look takes long is looked at fewer times.
constexpr nanoseconds passing_run = milliseconds(100);
constexpr nanoseconds longest_passing_pause = milliseconds(2);

template <typename look_type, typename clock_type>
verdict look_until_it_counts(const look_type& look, clock_type& clock, milliseconds wait);
template <typename look_type, typename clock_type>
verdict look_while_passing(const look_type& look, clock_type& clock, verdict found);
template <typename source_type>
verdict look(source_type& source);
template <typename source_type>
verdict judge_process(source_type& source);
template <typename source_type>
std::optional<verdict> judge_ancestry(source_type& source, const target::location& where,
                                      const proc::stat_fields& process);
template <typename source_type>
thread_verdict judge_thread(source_type& source, pid_t thread);
template <typename source_type>
thread_verdict judge_call(source_type& source, pid_t thread, const proc::syscall_line& call,
                          const proc::status_fields& status);
template <typename source_type>
thread_verdict judge_blocking(source_type& source, pid_t thread, const proc::syscall_line& call, char state);
template <typename source_type>
thread_verdict judge_letting_through(source_type& source, pid_t thread, const proc::syscall_line& call,
                                     char state);
template <typename source_type>
thread_verdict where_it_stayed(source_type& source, pid_t thread, const proc::syscall_line& call,
                               thread_finding stayed, thread_finding moved);
template <typename source_type>
verdict judge_blocked(source_type& source, const threads_seen& threads);
template <typename source_type>
reading<bool> signalfd_takes_it(source_type& source, pid_t thread);

// The whole run: the verdict on the process, looked at as often as it takes,
// and within the time to wait. The clock gives now() and pause(duration).
template <typename source_type, typename clock_type>
verdict examine(source_type& source, clock_type& clock, milliseconds wait) {
  return look_until_it_counts(
      [&source] {
        source.start_look();
        return look(source);
      },
      clock, wait);
}

// Looks until the verdict is one that is not passing, or a run of looks
// again has ended; and, for `wait`, until it is one that cannot change or
// the time is out. While there is time to wait, a state that may be passing
// needs no run: the client looks again all the same.
template <typename look_type, typename clock_type>
verdict look_until_it_counts(const look_type& look, clock_type& clock, milliseconds wait) {
  const auto start = clock.now();
  const auto time_left = [&] { return wait - (clock.now() - start); };
  for (nanoseconds pause = first_pause;; pause = std::min(pause * 2, longest_pause)) {
    verdict found = look();
    if (found.passing && time_left() <= nanoseconds::zero()) found = look_while_passing(look, clock, found);
    const nanoseconds left = time_left();
    if (!may_change(found.what) || left <= nanoseconds::zero()) return found;
    clock.pause(std::min(pause, left));
  }
}

// Looks again at a state that may be passing, until a look is not, or
// passing_run has passed: the verdict of the run. A look that is not
// passing ends it: so a thread seen at any look taking the signal with its
// default action counts, whatever the others showed. A state that stays
// passing through the run is refused.
template <typename look_type, typename clock_type>
verdict look_while_passing(const look_type& look, clock_type& clock, verdict found) {
  const auto start = clock.now();
  for (nanoseconds pause = first_pause; found.passing && clock.now() - start < passing_run;
       pause = std::min(pause * 2, longest_passing_pause)) {
    clock.pause(pause);
    found = look();
  }
  return found;
}

// One look at the process. Where its cgroup is frozen, its threads show
// where the freezer holds them, not what they do: a refusal that may change
// is for that reason, and the process may take the signal once thawed.
template <typename source_type>
verdict look(source_type& source) {
  const verdict found = judge_process(source);
  if (notifies(found.what) || !may_change(found.what)) return found;
  const reading<bool> frozen = source.frozen();
  return frozen.ok() && frozen.value ? verdict{finding::frozen} : found;
}

template <typename source_type>
verdict judge_process(source_type& source) {
  const target::location& where = source.where();
  if (const auto located = judge_location(where)) return *located;
  const reading<proc::stat_fields> stat = source.stat();
  if (const int error = source.alive()) return failed(error);
  // It lives, but this /proc hides it from the client (hidepid).
  if (!stat.ok() && has_gone(stat.error)) return {finding::not_visible};
  if (!stat.ok()) return gone_or_unreadable(stat.error, proc_file::stat);
  if (const auto related = judge_ancestry(source, where, stat.value)) return *related;
  // The common case, from the one file. A process whose threads have all
  // ended keeps its dispositions until it is reaped: its threads tell.
  if (!proc::has_ended(stat.value.state) && stat.value.catches) return {finding::catches};
  if (!proc::has_ended(stat.value.state) && stat.value.ignores) return {finding::ignores};

  const int folder = source.open_folder();
  if (const int error = source.alive()) return failed(error);
  if (folder != 0) return gone_or_unreadable(folder, proc_file::folder);
  // Each thread judged as it is read, until one settles it.
  threads_seen threads;
  while (!is_final(threads.most_telling.what)) {
    const reading<std::optional<pid_t>> next = source.next_thread();
    if (!next.ok()) return gone_or_unreadable(next.error, proc_file::task);
    if (!next.value) break;
    threads = fold(threads, *next.value, judge_thread(source, *next.value));
  }
  if (const auto judged = judged_by_threads(stat.value, threads)) return *judged;
  return judge_blocked(source, threads);
}

// The client's own ancestors are never notified: an interactive shell, the
// commonest of them, catches SIGUSR1 only to clean up and end by it. Nor is
// the leader of the client's session, nor of the session of the terminal
// that it writes to: the shell that a client cut loose from it was typed
// into ("(client $$ &)", "setsid client $$"). Going up from the client's
// parent, one that started before the process did is the last that could
// be it: no process is above one that started first. The ids are this
// /proc's, whatever namespace it is.
template <typename source_type>
std::optional<verdict> judge_ancestry(source_type& source, const target::location& where,
                                      const proc::stat_fields& process) {
  const pid_t id = where.proc_id.value;
  pid_t below = 0;                                      // the client
  for (pid_t next = where.client_parent; next != 0;) {  // above the first process of a namespace is 0
    if (next == id) return verdict{finding::ancestor};
    const reading<proc::stat_fields> above = source.stat_of(next);
    if (!above.ok()) {
      // Ended, or hidden from the client (hidepid): where the process below
      // still names it as its parent, it is there.
      const reading<proc::stat_fields> again = below == 0 ? source.client_stat() : source.stat_of(below);
      if (!again.ok() || again.value.parent != next) break;
      return verdict{.what = finding::ancestor_unseen, .error = above.error, .process = next};
    }
    if (above.value.start_time < process.start_time) break;
    below = next;
    next = above.value.parent;
  }
  if (id == where.client_session) return verdict{finding::session_leader};
  const auto on_its_terminal = [&process](unsigned terminal) { return terminal == process.terminal; };
  if (process.session == id && process.terminal != 0) {
    const std::array<unsigned, 3> terminals = source.client_terminals();
    if (std::any_of(terminals.begin(), terminals.end(), on_its_terminal))
      return verdict{finding::terminal_leader};
  }
  return std::nullopt;
}

// What one thread shows: read where it is, then its status, then what its
// call points to where that tells, and where it is again.
template <typename source_type>
thread_verdict judge_thread(source_type& source, pid_t thread) {
  const reading<proc::syscall_line> call = source.call(thread);
  if (!call.ok() && has_gone(call.error)) return {thread_finding::gone};
  const reading<proc::status_fields> status = source.status(thread);
  if (!status.ok()) {
    if (has_gone(status.error)) return {thread_finding::gone};
    return {thread_finding::unreadable, status.error, proc_file::status};
  }
  const char state = status.value.state;
  if (proc::has_ended(state) || status.value.threads == 0) return {thread_finding::gone};
  // The dispositions are the process's: they may have changed since its stat.
  if (status.value.catches) return {thread_finding::catches};
  if (status.value.ignores) return {thread_finding::ignores};
  if (status.value.blocks_every_signal) {
    // As the kernel's own threads of the process do, which never take one.
    const reading<proc::stat_fields> stat = source.thread_stat(thread);
    if (stat.ok() && (stat.value.flags & proc::io_worker_flag) != 0) return {thread_finding::io_worker};
  }
  if (!call.ok()) {
    if (call.error == io::unexpected_contents)
      return {thread_finding::unreadable, call.error, proc_file::syscall};
    return {thread_finding::wait_unreadable, call.error};
  }
  thread_verdict found = judge_call(source, thread, call.value, status.value);
  found.blocks_every_signal = status.value.blocks_every_signal;
  found.known_as = status.value.id_below;
  return found;
}

// What a thread in a call, or outside one, shows.
template <typename source_type>
thread_verdict judge_call(source_type& source, pid_t thread, const proc::syscall_line& call,
                          const proc::status_fields& status) {
  const char state = status.state;
  const bool blocks = status.blocks;
  if (call.where == proc::syscall_line::place::running) {
    // Asleep by the time its status was read: in a call that the line did not show.
    if (!proc::is_running(state)) return {blocks ? thread_finding::blocks_for_now : thread_finding::passing};
    return {blocks ? thread_finding::blocks_for_now : thread_finding::exposed};
  }
  return blocks ? judge_blocking(source, thread, call, state)
                : judge_letting_through(source, thread, call, state);
}

// The words at an address that the call names, at each width asked for:
// none where one could not be read whole, or the value at each.
struct words_read {
  int error = 0;
  std::uint64_t narrow = 0;
  std::uint64_t wide = 0;
};
template <typename source_type>
words_read words_at(source_type& source, pid_t thread, std::uint64_t address, const calls::widths& width) {
  words_read words;
  const struct {
    bool wanted;
    std::size_t size;
    std::uint64_t& into;
  } each[] = {{width.narrow, sizeof(std::uint32_t), words.narrow},
              {width.wide, sizeof(std::uint64_t), words.wide}};
  for (const auto& word : each) {
    if (!word.wanted) continue;
    const reading<memory_word> read = source.word(thread, address, word.size);
    // A read cut short ends where the memory is not mapped: as EIO says
    // of an address where none of it is.
    words.error = !read.ok() ? read.error : read.value.size != word.size ? EIO : 0;
    if (words.error != 0) return words;
    word.into = read.value.value;
  }
  return words;
}

// A thread whose mask blocks the signal: by its own mask, which holds it
// pending, or by its call's, which may not once the call returns.
template <typename source_type>
thread_verdict judge_blocking(source_type& source, pid_t thread, const proc::syscall_line& call, char state) {
  const calls::call_mask mask = calls::mask_of(call);
  switch (mask.what) {
    case calls::call_mask::kind::own:
      return {thread_finding::own_mask};
    case calls::call_mask::kind::at: {
      const words_read words = words_at(source, thread, mask.address, mask.width);
      if (words.error != 0) return {thread_finding::wait_unreadable, words.error};
      if ((mask.width.narrow && words.narrow != 0) || (mask.width.wide && words.wide != 0))
        return {thread_finding::own_mask};
      break;
    }
    case calls::call_mask::kind::none:
      break;
  }
  // Its own mask; but on a processor it may change it at any moment.
  return where_it_stayed(source, thread, call, blocking_by_state(state), thread_finding::blocks_for_now);
}

// A thread whose mask lets the signal through: it takes it with its default
// action, unless it sleeps in sigwait for it. The call lets through what it
// awaits for as long as it sleeps, and gives the mask back before the thread
// runs or stops.
template <typename source_type>
thread_verdict judge_letting_through(source_type& source, pid_t thread, const proc::syscall_line& call,
                                     char state) {
  const calls::widths set = calls::awaited_set(call);
  if (!set.any())
    return where_it_stayed(source, thread, call, thread_finding::exposed, thread_finding::passing);
  if (proc::is_running(state)) return {thread_finding::passing};  // on its way in or out
  if (state != 'S') return {thread_finding::exposed};
  const words_read words = words_at(source, thread, call.arguments[0], set);
  if (words.error != 0) return {thread_finding::wait_unreadable, words.error};
  const std::uint64_t bit = proc::signal_bit(notification_signal);
  const bool holds = (!set.narrow || (words.narrow & bit) != 0) && (!set.wide || (words.wide & bit) != 0);
  return where_it_stayed(source, thread, call, holds ? thread_finding::waits : thread_finding::exposed,
                         thread_finding::passing);
}

// Whether the thread was still where it was first seen once the rest was
// read: at the same call, with the same arguments, stack and instruction.
// The finding where it was; where it had moved, `moved`.
template <typename source_type>
thread_verdict where_it_stayed(source_type& source, pid_t thread, const proc::syscall_line& call,
                               thread_finding stayed, thread_finding moved) {
  const reading<proc::syscall_line> again = source.call(thread);
  if (!again.ok() && has_gone(again.error)) return {thread_finding::gone};
  if (!again.ok()) return {thread_finding::wait_unreadable, again.error};
  return {again.value == call ? stayed : moved};
}

// Every thread alive blocks the signal, or waits for it: a waiter takes it,
// or a signalfd reads it, or nothing does.
template <typename source_type>
verdict judge_blocked(source_type& source, const threads_seen& threads) {
  if (threads.waiter != 0) return {.what = finding::waits_in_sigwait, .thread = threads.waiter};
  const reading<bool> taken = signalfd_takes_it(source, threads.first_alive);
  // The thread whose folder showed the descriptors has ended, or one of
  // them was closed as it was read: another look may show them.
  if (!taken.ok() && has_gone(taken.error)) return {finding::blocked_untaken, true};
  if (!taken.ok()) {
    return {.what = finding::unreadable,
            .error = taken.error,
            .thread = threads.first_alive,
            .file = proc_file::fdinfo};
  }
  // Where a thread blocks every signal, it may do so for a moment only, and
  // let the signal through again before the signalfd is read: looked at
  // again, it may be seen taking it.
  if (taken.value) return {finding::reads_signalfd, threads.one_blocks_every_signal};
  if (threads.most_telling.what == thread_finding::stopped) return {finding::stopped};
  // Nothing takes it: a thread not yet run, or one about to start a
  // program, blocks every signal for a moment.
  return {finding::blocked_untaken, true};
}

// Whether a descriptor of the thread, which shows the process's, is a
// signalfd whose mask holds the signal; the first that could not be read
// ends the reading.
template <typename source_type>
reading<bool> signalfd_takes_it(source_type& source, pid_t thread) {
  if (const int error = source.open_descriptors(thread)) return {error};
  for (;;) {
    const reading<std::optional<signalfd_mask>> next = source.next_descriptor();
    if (!next.ok()) return {next.error};
    if (!next.value) return {0, false};
    if (*next.value == signalfd_mask::holds) return {0, true};
  }
}

}  // namespace decision
