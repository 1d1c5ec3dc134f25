// What the client decides on a snapshot of a process: whether SIGUSR1 can be
// sent without taking its default action, and why not. A pure function of
// the snapshot, with every rule in one place.
#pragma once

#include <sys/types.h>

#include "client/messages.hpp"
#include "client/snapshot.hpp"

namespace evidence {

enum class finding {
  // It would be taken: sent.
  catches,
  ignores,
  reads_signalfd,    // every thread blocks it, and a signalfd of the process holds it
  waits_in_sigwait,  // a thread sleeps in sigwait for it; every other blocks it or waits too
  // Nothing sent.
  not_handled,      // a thread would take it with its default action
  blocked_untaken,  // every thread blocks it, but nothing takes it: it ends the process once unblocked
  zombie,           // ended, not yet reaped
  thread_of,        // the id is a thread's, of process `thread`
  no_proc,          // cannot tell: no /proc
  not_visible,      // cannot tell: the process is not visible in this /proc
  wait_unreadable,  // cannot tell: where a thread waits could not be read (`error`)
  unreadable,       // cannot tell: a file of the folder could not be read (`file`, `error`)
  own_mask,         // cannot tell: thread `thread` sleeps with a signal mask of its call's
  failed,           // the handle or the check failed: `error` (ESRCH once it has ended, EPERM)
  // Not yet decided: the snapshot needs more.
  needs_stat,
  needs_threads,
  needs_signalfds,
};

struct decision {
  finding what;
  // False where the state may be passing (a thread on a processor, one on
  // its way into a wait or out of it, every thread blocking for a moment):
  // worth another look before it counts.
  bool settled = true;
  int error = 0;          // with failed, wait_unreadable and unreadable; unreadable: or unexpected_contents
  pid_t thread = 0;       // with waits_in_sigwait and own_mask; with thread_of, the process
  messages::path file{};  // with unreadable: relative to the process's folder, "" for the folder itself
};

decision decide(const snapshot& seen);

// Whether the signal is sent on this finding.
constexpr bool notifies(finding what) {
  return what == finding::catches || what == finding::ignores || what == finding::reads_signalfd ||
         what == finding::waits_in_sigwait;
}

// Whether a refusal may turn into evidence later, so that --wait looks
// again: a process that is still setting up its handling, or whose files
// could not be read. Not one that has ended, a thread, or where /proc cannot
// show it.
constexpr bool may_change(finding what) {
  return what == finding::not_handled || what == finding::blocked_untaken ||
         what == finding::wait_unreadable || what == finding::unreadable || what == finding::own_mask;
}

}  // namespace evidence
