// Process handles (pidfds) and the descriptors the client holds.
#pragma once

#include <sys/types.h>

namespace handle {

// A descriptor, closed when it goes out of scope: no path leaks one.
class descriptor {
 public:
  explicit descriptor(int fd) : fd_(fd) {}
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  ~descriptor();
  [[nodiscard]] int get() const { return fd_; }
  // Holds another descriptor, closing the one it held.
  void reset(int fd);
  [[nodiscard]] bool valid() const { return fd_ >= 0; }  // 0 is one too, where standard input is closed

 private:
  int fd_;
};

// pidfd_open(2): a handle on the process, or -1 with errno set.
int open_process(pid_t pid);

// Sends the signal (0: none, only the checks) through the handle, or by id
// where there is none; 0, or the errno.
int send_signal(pid_t pid, const descriptor& process, int signal);

}  // namespace handle
