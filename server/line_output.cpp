#include "line_output.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace server {
namespace {

// Ends the server by SIGPIPE, as any filter whose reader has gone, even when
// it was started with SIGPIPE ignored or blocked. As process 1 of a PID
// namespace, to which the kernel gives no signal at its default action, it
// exits with the status that a shell reports for a death by SIGPIPE.
[[noreturn]] void end_by_sigpipe() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &default_action, nullptr);
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &sigpipe, nullptr);
  raise(SIGPIPE);
  // cppcheck-suppress unreachableCode ; raise returns where the signal is dropped
  _exit(128 + SIGPIPE);
}

// Sleeps until the output takes a write again, or reports an error that the
// next write then returns. False when it cannot wait.
bool wait_for_room(int fd) {
  pollfd output{fd, POLLOUT, 0};
  for (;;) {
    if (poll(&output, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

void line_output::put(int value) {
  if (written_ < size_ && !write_rest()) return;  // a torn line's rest comes first
  auto [end, ec] = std::to_chars(line_, line_ + sizeof line_ - 1, value);
  *end++ = '\n';
  size_ = static_cast<std::size_t>(end - line_);
  written_ = 0;
  if (!write_rest() && written_ == 0) size_ = 0;  // refused whole: nothing to finish
}

bool line_output::write_rest() {
  while (written_ < size_) {
    const ssize_t written = write(fd_, line_ + written_, size_ - written_);
    if (written > 0) {
      written_ += static_cast<std::size_t>(written);
    } else if (written < 0 && errno == EPIPE) {
      end_by_sigpipe();
    } else if (written < 0 && errno == EAGAIN) {
      if (!wait_for_room(fd_)) return false;
    } else if (written == 0 || errno != EINTR) {
      // Full, over a size limit, closed, unconnected: the output cannot
      // take it now, and the server goes on.
      return false;
    }
  }
  return true;
}

}  // namespace server
