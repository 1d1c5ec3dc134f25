// A process as the client holds it, from the id given to the send: the id,
// a handle (pidfd) that names that process and no other while the client
// holds it, and where this /proc shows it. Every check and the send go
// through it, so that a process that ends meanwhile cannot be replaced by a
// newcomer with the same id.
#pragma once

#include <sys/types.h>

#include "client/descriptor.hpp"
#include "client/location.hpp"
#include "client/messages.hpp"

namespace target {

class process_ref {
 public:
  // Opens a handle on the process, or finds that none can be had, and finds
  // the process in this /proc: where() tells what was found.
  explicit process_ref(pid_t id);

  [[nodiscard]] const location& where() const { return where_; }
  // /proc/ID under the id that this /proc knows it by.
  [[nodiscard]] messages::short_text folder_path() const;

  // Whether the process still lives: 0, or the errno (ESRCH, EPERM), by
  // signal 0, which sends nothing. After a file of /proc is opened, it
  // shows that what was opened is the process's own, not a newcomer's with
  // the same id.
  [[nodiscard]] int alive() const { return send(0); }
  // Sends the signal through the handle, or by id where there is none: 0,
  // or the errno.
  [[nodiscard]] int send(int signal) const;

 private:
  io::descriptor handle_;  // invalid where none could be had
  location where_;
};

}  // namespace target
