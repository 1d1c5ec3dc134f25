// Where the client found the process it was given: its handle, and its id
// in this /proc. The process reference (client/process_ref.hpp) finds it;
// the decision (client/decision.hpp) judges it.
#pragma once

#include <sys/types.h>

#include <optional>

#include "client/reading.hpp"

namespace target {

// Whether /proc is mounted, and whether it is this PID namespace's.
enum class proc_kind { ours, another_namespace, missing };

struct location {
  pid_t id = 0;          // as given
  int handle_error = 0;  // pidfd_open's errno; 0 where the client holds a handle
  proc_kind proc = proc_kind::ours;
  // Its id in this /proc's namespace, through the handle where that is not
  // this one's: 0 where it is not visible there, -1 once it has ended.
  io::reading<pid_t> proc_id{};
  // Where no handle could be had: the process that the thread of that id
  // belongs to, which a thread's id and a process's id alike name.
  std::optional<io::reading<pid_t>> owner{};
  // The client itself as this /proc shows it: its parent, and the leader of
  // its session (0: none that this /proc shows).
  pid_t client_parent = 0;
  pid_t client_session = 0;
  // How many PID namespaces below this /proc's the client's own is.
  int client_namespaces_below = 0;
};

}  // namespace target
