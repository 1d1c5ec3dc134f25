#include "client/handle.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace handle {

descriptor::~descriptor() { reset(-1); }

void descriptor::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

// By number: the C library's own declarations of these calls (glibc 2.36)
// cannot be used from C++.
int open_process(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0U)); }

int send_signal(pid_t pid, const descriptor& process, int signal) {
  const long result = process.valid() ? syscall(SYS_pidfd_send_signal, process.get(), signal, nullptr, 0U)
                                      : kill(pid, signal);
  return result == 0 ? 0 : errno;
}

}  // namespace handle
