#include "client/decision.hpp"

#include <cerrno>

#include "client/proc_files.hpp"
#include "client/system_calls.hpp"

namespace decision {
namespace {

using io::unexpected_contents;
using proc_files::thread_file;

// Only these say that a process or thread has gone; any other error is a
// failure to look, and no evidence.
constexpr bool has_gone(int error) { return error == ENOENT || error == ESRCH; }

// ENOSYS: a kernel before 5.3; EPERM: a filter that refuses handles. The
// checks and the send go by id instead.
constexpr bool goes_by_id(int handle_error) { return handle_error == ENOSYS || handle_error == EPERM; }
// ENOENT (EINVAL before Linux 6.9): not a process's id, perhaps a thread's.
constexpr bool may_be_a_thread(int handle_error) { return handle_error == ENOENT || handle_error == EINVAL; }

constexpr std::uint64_t bit_of(int signal) { return std::uint64_t{1} << (signal - 1); }

verdict failed(int error) { return {finding::failed, true, error}; }

verdict unreadable(const messages::path& file, int error) {
  verdict refused{finding::unreadable, true, error};
  refused.file = file;
  return refused;
}

verdict gone_or_unreadable(int error, std::string_view file) {
  messages::path name;
  return has_gone(error) ? failed(ESRCH) : unreadable(name.add(file), error);
}

process_step decided(const verdict& found) { return {std::nullopt, found}; }
process_step to_read(process_read what, pid_t id = 0) { return {process_request{what, id}}; }

// The id given, and how it was found: a process of this /proc.
std::optional<verdict> judge_location(const target::location& where) {
  const bool by_id = goes_by_id(where.handle_error);
  if (where.handle_error != 0 && !by_id && !may_be_a_thread(where.handle_error))
    return failed(where.handle_error);
  if (where.owner && where.owner->ok() && where.owner->value != where.id) {
    return verdict{finding::thread_of, true, 0, 0, where.owner->value};
  }
  if (where.handle_error != 0 && !by_id) return failed(ESRCH);
  if (where.proc == target::proc_kind::missing) return verdict{finding::no_proc};
  if (where.proc == target::proc_kind::another_namespace) {
    if (by_id || !where.proc_id.ok() || where.proc_id.value == 0) return verdict{finding::not_visible};
    if (where.proc_id.value < 0) return failed(ESRCH);
  }
  return std::nullopt;
}

// The client's own ancestors are never notified: an interactive shell, the
// commonest of them, catches SIGUSR1 only to clean up and end by it. Going
// up from the client's parent, one that started before the process did is
// the last that could be it: no process is above one that started first.
std::optional<process_step> judge_ancestry(const process_reads& seen, const proc::stat_fields& process) {
  if (seen.ancestor) {
    const reading<proc::stat_fields>& above = seen.ancestor->stat;
    if (!above.ok() || above.value.start_time < process.start_time)
      return std::nullopt;  // ended, or the last
  }
  const pid_t next = seen.ancestor ? seen.ancestor->stat.value.parent : seen.client_parent;
  if (next == seen.where.id) return decided({finding::ancestor});
  // Only this namespace's /proc names the ancestors by the ids that the
  // client knows. Above the first process of a namespace is 0, whose stat
  // cannot be read: the walk ends there.
  if (seen.where.proc != target::proc_kind::ours) return std::nullopt;
  return to_read(process_read::ancestor, next);
}

thread_step to_read(thread_read what, std::uint64_t address = 0) { return {thread_request{what, address}}; }
thread_step found(thread_finding what, int error = 0, const messages::path& file = {}) {
  return {std::nullopt, {what, error, file}};
}

// Whether the thread was still where it was first seen once the rest was
// read: at the same call, with the same arguments, stack and instruction.
// The finding where it was; where it had moved, `moved`.
thread_step where_it_stayed(const thread_reads& thread, thread_finding stayed, thread_finding moved) {
  if (!thread.call_again) return to_read(thread_read::call_again);
  const reading<proc::syscall_line>& again = *thread.call_again;
  if (!again.ok() && has_gone(again.error)) return found(thread_finding::gone);
  if (!again.ok()) return found(thread_finding::wait_unreadable, again.error);
  return found(again.value == thread.call->value ? stayed : moved);
}

// The words at an address that the call names, at each width asked for: the
// next to read, the error of one that could not be read, or none once read.
std::optional<thread_step> words_at(const thread_reads& thread, std::uint64_t address,
                                    const calls::widths& width) {
  const struct {
    bool wanted;
    const std::optional<reading<std::uint64_t>>& word;
    thread_read read;
  } words[] = {{width.narrow, thread.narrow_word, thread_read::narrow_word},
               {width.wide, thread.wide_word, thread_read::wide_word}};
  for (const auto& word : words) {
    if (!word.wanted) continue;
    if (!word.word) return to_read(word.read, address);
    if (!word.word->ok()) return found(thread_finding::wait_unreadable, word.word->error);
  }
  return std::nullopt;
}

// Whether a word that was read, at each width asked for, is not zero, or
// holds the bit.
bool any_word(const thread_reads& thread, const calls::widths& width, std::uint64_t bits) {
  return (width.narrow && (thread.narrow_word->value & bits) != 0) ||
         (width.wide && (thread.wide_word->value & bits) != 0);
}
bool every_word(const thread_reads& thread, const calls::widths& width, std::uint64_t bits) {
  return (!width.narrow || (thread.narrow_word->value & bits) != 0) &&
         (!width.wide || (thread.wide_word->value & bits) != 0);
}

// A thread whose mask blocks the signal: by its own mask, which holds it
// pending, or by its call's, which may not once the call returns.
thread_step judge_blocking(const thread_reads& thread, char state) {
  const proc::syscall_line& call = thread.call->value;
  const calls::call_mask mask = calls::mask_of(call);
  switch (mask.what) {
    case calls::call_mask::kind::own:
      return found(thread_finding::own_mask);
    case calls::call_mask::kind::at:
      if (const auto step = words_at(thread, mask.address, mask.width)) return *step;
      if (any_word(thread, mask.width, ~std::uint64_t{0})) return found(thread_finding::own_mask);
      break;
    case calls::call_mask::kind::none:
      break;
  }
  // Its own mask; but on a processor it may change it at any moment.
  const thread_finding stayed = proc::is_running(state)   ? thread_finding::blocks_for_now
                                : proc::is_stopped(state) ? thread_finding::stopped
                                                          : thread_finding::blocks;
  return where_it_stayed(thread, stayed, thread_finding::blocks_for_now);
}

// A thread whose mask lets the signal through: it takes it with its default
// action, unless it sleeps in sigwait for it. The call lets through what it
// awaits for as long as it sleeps, and gives the mask back before the thread
// runs or stops.
thread_step judge_letting_through(const thread_reads& thread, char state) {
  const proc::syscall_line& call = thread.call->value;
  const calls::widths set = calls::awaited_set(call);
  if (!set.any()) return where_it_stayed(thread, thread_finding::exposed, thread_finding::passing);
  if (proc::is_running(state)) return found(thread_finding::passing);  // on its way in or out
  if (state != 'S') return found(thread_finding::exposed);
  if (const auto step = words_at(thread, call.arguments[0], set)) return *step;
  const bool holds = every_word(thread, set, bit_of(notification_signal));
  return where_it_stayed(thread, holds ? thread_finding::waits : thread_finding::exposed,
                         thread_finding::passing);
}

// The rank of each finding in what the threads add up to: the most telling
// one stands for them all.
int rank(thread_finding what) {
  switch (what) {
    case thread_finding::gone:
      return 0;
    case thread_finding::waits:  // with the others blocking, a waiter takes it
      return 1;
    case thread_finding::blocks:
      return 2;
    case thread_finding::stopped:
      return 3;
    case thread_finding::blocks_for_now:  // to be looked at again
      return 4;
    case thread_finding::own_mask:  // no evidence, whatever takes it
      return 5;
    case thread_finding::wait_unreadable:
      return 6;
    case thread_finding::passing:
      return 7;
    case thread_finding::exposed:
    case thread_finding::unreadable:
    case thread_finding::catches:
    case thread_finding::ignores:
      return 8;
  }
  return 0;
}
constexpr int settling_rank = 8;

// Every thread alive blocks it, or waits for it: a waiter takes it, or a
// signalfd reads it, or nothing does.
process_step judge_blocked(const process_reads& seen, const threads_seen& threads) {
  if (threads.waiter != 0) return decided({finding::waits_in_sigwait, true, 0, threads.waiter});
  if (!seen.signalfd_holds) return to_read(process_read::signalfds, threads.first_alive);
  const reading<bool>& holds = *seen.signalfd_holds;
  // The thread whose folder showed the descriptors has ended, or one of
  // them was closed as it was read: another look may show them.
  if (!holds.ok() && has_gone(holds.error)) return decided({finding::blocked_untaken, false});
  if (!holds.ok()) return decided(unreadable(thread_file(threads.first_alive, "fdinfo"), holds.error));
  if (holds.value) return decided({finding::reads_signalfd});
  if (threads.most_telling.what == thread_finding::stopped) return decided({finding::stopped});
  // Nothing takes it: a thread not yet run, or one about to start a
  // program, blocks every signal for a moment.
  return decided({finding::blocked_untaken, false});
}

process_step judge_threads(const process_reads& seen, const threads_seen& threads) {
  const thread_verdict& most = threads.most_telling;
  switch (most.what) {
    case thread_finding::gone:
      // No thread alive: a zombie, or one that has ended since its stat.
      return decided(proc::has_ended(seen.stat->value.state) ? verdict{finding::zombie} : failed(ESRCH));
    case thread_finding::catches:
      return decided({finding::catches});
    case thread_finding::ignores:
      return decided({finding::ignores});
    case thread_finding::exposed:
      return decided({finding::not_handled});
    case thread_finding::passing:
      return decided({finding::not_handled, false});
    case thread_finding::unreadable:
      return decided(unreadable(most.file, most.error));
    case thread_finding::wait_unreadable:
      return decided({finding::wait_unreadable, true, most.error});
    case thread_finding::own_mask:
      return decided({finding::own_mask, false, 0, threads.most_telling_thread});
    // Its mask may open at any moment, the signal still pending for the
    // process: looked at again, where it may be seen asleep. Seen blocking
    // at every look, it may still have been preempted at one mask all along,
    // as on a busy machine.
    case thread_finding::blocks_for_now:
      return decided({finding::runs_blocking, false, 0, threads.most_telling_thread});
    case thread_finding::waits:
    case thread_finding::blocks:
    case thread_finding::stopped:
      break;
  }
  return judge_blocked(seen, threads);
}

}  // namespace

namespace {

// What each finding means for the send, and for --wait.
struct meaning {
  bool notifies;
  bool may_change;
};

meaning meaning_of(finding what) {
  switch (what) {
    case finding::catches:
    case finding::ignores:
    case finding::reads_signalfd:
    case finding::waits_in_sigwait:
      return {true, false};
    // A process still setting up its handling, or whose files could not be read.
    case finding::not_handled:
    case finding::blocked_untaken:
    case finding::stopped:
    case finding::own_mask:
    case finding::runs_blocking:
    case finding::wait_unreadable:
    case finding::unreadable:
      return {false, true};
    case finding::ancestor:
    case finding::zombie:
    case finding::thread_of:
    case finding::failed:
    case finding::no_proc:
    case finding::not_visible:
      return {false, false};
  }
  return {false, false};
}

}  // namespace

bool notifies(finding what) { return meaning_of(what).notifies; }
bool may_change(finding what) { return meaning_of(what).may_change; }

thread_step judge(const thread_reads& thread) {
  if (!thread.call) return to_read(thread_read::call);
  if (!thread.call->ok() && has_gone(thread.call->error)) return found(thread_finding::gone);
  if (!thread.status) return to_read(thread_read::status);
  const reading<proc::status_fields>& status = *thread.status;
  if (!status.ok()) {
    if (has_gone(status.error)) return found(thread_finding::gone);
    return found(thread_finding::unreadable, status.error, thread_file(thread.id, "status"));
  }
  const char state = status.value.state;
  if (proc::has_ended(state) || status.value.threads == 0) return found(thread_finding::gone);
  // The dispositions are the process's: they may have changed since its stat.
  if (status.value.catches) return found(thread_finding::catches);
  if (status.value.ignores) return found(thread_finding::ignores);
  if (!thread.call->ok()) {
    const int error = thread.call->error;
    if (error == unexpected_contents)
      return found(thread_finding::unreadable, error, thread_file(thread.id, "syscall"));
    return found(thread_finding::wait_unreadable, error);
  }
  const bool blocks = status.value.blocks;
  if (thread.call->value.where == proc::syscall_line::place::running) {
    // Asleep by the time its status was read: in a call that the line did not show.
    if (!proc::is_running(state))
      return found(blocks ? thread_finding::blocks_for_now : thread_finding::passing);
    return found(blocks ? thread_finding::blocks_for_now : thread_finding::exposed);
  }
  return blocks ? judge_blocking(thread, state) : judge_letting_through(thread, state);
}

threads_seen fold(const threads_seen& seen, pid_t thread, const thread_verdict& found) {
  threads_seen next = seen;
  if (found.what != thread_finding::gone && next.first_alive == 0) next.first_alive = thread;
  if (found.what == thread_finding::waits && next.waiter == 0) next.waiter = thread;
  if (rank(found.what) > rank(next.most_telling.what)) {
    next.most_telling = found;
    next.most_telling_thread = thread;
  }
  return next;
}

bool settled_by(const threads_seen& seen) { return rank(seen.most_telling.what) == settling_rank; }

process_step decide(const process_reads& seen) {
  if (const auto located = judge_location(seen.where)) return decided(*located);
  if (seen.check_error != 0) return decided(failed(seen.check_error));
  if (!seen.stat) return to_read(process_read::stat);
  if (!seen.stat->ok()) return decided(gone_or_unreadable(seen.stat->error, "stat"));
  const proc::stat_fields& stat = seen.stat->value;
  if (const auto step = judge_ancestry(seen, stat)) return *step;
  // The common case, from the one file. A process whose threads have all
  // ended keeps its dispositions until it is reaped: its threads tell.
  if (!proc::has_ended(stat.state) && stat.catches) return decided({finding::catches});
  if (!proc::has_ended(stat.state) && stat.ignores) return decided({finding::ignores});
  if (seen.folder_error != 0) return decided(gone_or_unreadable(seen.folder_error, ""));
  if (!seen.threads) return to_read(process_read::threads);
  if (!seen.threads->ok()) return decided(gone_or_unreadable(seen.threads->error, "task"));
  return judge_threads(seen, seen.threads->value);
}

}  // namespace decision
