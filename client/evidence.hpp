// How a process would take a signal, read from its /proc folder. The
// signal is sent only on evidence that its default action will not be
// taken; anything that could not be read is no evidence.
#pragma once

#include <sys/types.h>

#include <optional>

#include "client/handle.hpp"
#include "client/messages.hpp"

namespace evidence {

enum class finding {
  listening,        // caught or ignored; or every thread blocks it or waits for it, and it is taken
  not_handled,      // a thread would take it with its default action
  blocked_untaken,  // every thread blocks it, but nothing takes it: it would end the process when unblocked
  wait_unreadable,  // a thread may wait for it, but the awaited set could not be read
  unreadable,       // a file of the folder could not be read
  zombie,           // ended, not yet reaped
  ended,            // gone while it was looked at
  failed,           // the check through the handle failed: ESRCH, EPERM
};

struct verdict {
  finding what;
  int error = 0;          // with unreadable and wait_unreadable; 0: the text was not as expected
  messages::path file{};  // with unreadable: relative to the folder
};

// Looks at the process that the handle names (by id where there is none),
// whose id in this /proc is proc_pid: at /proc/ID/stat, and only where that
// shows neither catching nor ignoring, at the folder. After each is opened
// the handle shows that the process still lives, so that it is its own. A
// state that may be passing (a thread not yet run, running, or leaving a
// wait) is looked at again, a little later each time, for about a tenth of
// a second at the most, before it is taken as a refusal. For `wait_ms`
// milliseconds every refusal that may change is looked at again too: a
// process that has not yet set up its handling, or could not be read; not
// one that has ended.
verdict handling(pid_t pid, const handle::descriptor& process, pid_t proc_pid, int signal, long wait_ms = 0);

// Where the /proc folder is and whether it is this PID namespace's.
enum class proc_kind { ours, another_namespace, missing };
proc_kind this_proc();

// The process's id in the namespace of this /proc, through its handle: 0
// where it is not visible there, -1 once it has ended. None, with errno set,
// where it cannot be read (ENODATA: a kernel that does not show it).
std::optional<pid_t> pid_of_handle(int handle);

// The process a thread id belongs to (itself, for a process's id); none
// where it cannot be read.
std::optional<pid_t> process_of(pid_t id);

}  // namespace evidence
