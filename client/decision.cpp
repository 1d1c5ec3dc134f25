#include "client/decision.hpp"

#include <cerrno>

namespace decision {
namespace {

// ENOSYS: a kernel before 5.3; EPERM: a filter that refuses handles. The
// looks and the send go by id instead.
constexpr bool goes_by_id(int handle_error) { return handle_error == ENOSYS || handle_error == EPERM; }
// ENOENT (EINVAL before Linux 6.9): not a process's id, perhaps a thread's.
constexpr bool may_be_a_thread(int handle_error) { return handle_error == ENOENT || handle_error == EINVAL; }

// What a thread's finding means for the process. The most telling finding
// of the threads stands for them all: the one of the highest rank.
struct thread_meaning {
  int rank;
  // What it makes of the process, where it stands for the threads. None:
  // no thread alive (gone), or every thread alive blocks or waits, and what
  // takes the signal tells.
  std::optional<finding> gives;
  bool passing = false;
};
constexpr int final_rank = 8;

thread_meaning meaning_of(thread_finding what) {
  switch (what) {
    case thread_finding::gone:
    case thread_finding::io_worker:
      return {0, std::nullopt};
    case thread_finding::waits:  // with the others blocking, a waiter takes it
      return {1, std::nullopt};
    case thread_finding::blocks:
      return {2, std::nullopt};
    case thread_finding::stopped:
      return {3, std::nullopt};
    // Its mask may open at any moment, the signal still pending for the
    // process: looked at again, where it may be seen asleep. Seen blocking
    // at every look, it may still have been preempted at one mask all along,
    // as on a busy machine.
    case thread_finding::blocks_for_now:
      return {4, finding::runs_blocking, true};
    case thread_finding::own_mask:  // no evidence, whatever takes it
      return {5, finding::own_mask, true};
    case thread_finding::wait_unreadable:
      return {6, finding::wait_unreadable};
    case thread_finding::passing:
      return {7, finding::not_handled, true};
    case thread_finding::exposed:
      return {final_rank, finding::not_handled};
    case thread_finding::unreadable:
      return {final_rank, finding::unreadable};
    case thread_finding::catches:
      return {final_rank, finding::catches};
    case thread_finding::ignores:
      return {final_rank, finding::ignores};
  }
  return {0, std::nullopt};
}

// What each finding means for the send, and for --wait.
struct process_meaning {
  bool notifies;
  bool may_change;
};

process_meaning meaning_of(finding what) {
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
    case finding::frozen:
    case finding::own_mask:
    case finding::runs_blocking:
    case finding::wait_unreadable:
    case finding::unreadable:
      return {false, true};
    case finding::ancestor:
    case finding::session_leader:
    case finding::terminal_leader:
    case finding::ancestor_unseen:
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

verdict failed(int error) { return {.what = finding::failed, .error = error}; }

verdict gone_or_unreadable(int error, proc_file file) {
  return has_gone(error) ? failed(ESRCH) : verdict{.what = finding::unreadable, .error = error, .file = file};
}

std::optional<verdict> judge_location(const target::location& where) {
  const bool by_id = goes_by_id(where.handle_error);
  if (where.handle_error != 0 && !by_id && !may_be_a_thread(where.handle_error))
    return failed(where.handle_error);
  if (where.owner && where.owner->ok() && where.owner->value != where.id) {
    return verdict{.what = finding::thread_of, .process = where.owner->value};
  }
  if (where.handle_error != 0 && !by_id) return failed(ESRCH);
  if (where.proc == target::proc_kind::missing) return verdict{finding::no_proc};
  if (where.proc == target::proc_kind::another_namespace) {
    if (by_id || !where.proc_id.ok() || where.proc_id.value == 0) return verdict{finding::not_visible};
    if (where.proc_id.value < 0) return failed(ESRCH);
  }
  return std::nullopt;
}

thread_finding blocking_by_state(char state) {
  if (proc::is_running(state)) return thread_finding::blocks_for_now;
  return proc::is_stopped(state) ? thread_finding::stopped : thread_finding::blocks;
}

threads_seen fold(const threads_seen& seen, pid_t thread, const thread_verdict& found) {
  threads_seen next = seen;
  const bool alive = found.what != thread_finding::gone && found.what != thread_finding::io_worker;
  if (alive && next.first_alive == 0) next.first_alive = thread;
  next.one_blocks_every_signal = next.one_blocks_every_signal || found.blocks_every_signal;
  // The client names a thread as its own namespace does.
  const pid_t known_as = found.known_as != 0 ? found.known_as : thread;
  if (found.what == thread_finding::waits && next.waiter == 0) next.waiter = known_as;
  if (meaning_of(found.what).rank > meaning_of(next.most_telling.what).rank) {
    next.most_telling = found;
    next.most_telling_thread = thread;
    next.most_telling_known_as = known_as;
  }
  return next;
}

bool is_final(thread_finding what) { return meaning_of(what).rank == final_rank; }

std::optional<verdict> judged_by_threads(const proc::stat_fields& process, const threads_seen& threads) {
  const thread_verdict& most = threads.most_telling;
  // No thread alive: a zombie, or one that has ended since its stat.
  if (most.what == thread_finding::gone)
    return proc::has_ended(process.state) ? verdict{finding::zombie} : failed(ESRCH);
  const thread_meaning meaning = meaning_of(most.what);
  if (!meaning.gives) return std::nullopt;
  // A file is named by this /proc's id, a thread in words by the client's.
  const bool names_a_file = most.what == thread_finding::unreadable;
  return verdict{.what = *meaning.gives,
                 .passing = meaning.passing,
                 .error = most.error,
                 .thread = names_a_file ? threads.most_telling_thread : threads.most_telling_known_as,
                 .file = most.file};
}

}  // namespace decision
