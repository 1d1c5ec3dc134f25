#include "line_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>

namespace server {
namespace {

// Ends the server by the signal, as its default action would, whatever the
// server inherited for it: SIGPIPE, as any filter whose reader has gone,
// even when it was started with SIGPIPE ignored. The server blocks no
// signal but SIGUSR1. As process 1 of a PID namespace, to which the kernel
// gives no signal at its default action, it exits with the status that a
// shell reports for such a death.
[[noreturn]] void end_by(int signal_number) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigaction(signal_number, &default_action, nullptr);
  raise(signal_number);
  // cppcheck-suppress unreachableCode ; raise returns where the signal is dropped
  _exit(128 + signal_number);
}

// Sleeps until the output takes a write again, or reports an error that the
// next write then returns. False when it cannot wait.
bool wait_for_room(int fd) {
  std::array<pollfd, 1> output{{{fd, POLLOUT, 0}}};
  for (;;) {
    if (poll(output.data(), output.size(), -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// The limit on the size of the files that the process writes, which may be
// changed from outside (prlimit) while the server runs; the largest value
// where there is none. Read with the kernel's call itself, prlimit64 with
// the layout the kernel gives it on every ABI: POSIX does not count
// getrlimit among the calls a signal handler may make.
std::uint64_t file_size_limit() {
  struct {
    std::uint64_t current = UINT64_MAX;
    std::uint64_t maximum = UINT64_MAX;
  } limit;
  syscall(SYS_prlimit64, 0, RLIMIT_FSIZE, nullptr, &limit);
  return limit.current;
}

// Where the next write to the file goes: its end, when it was opened for
// appending; -1 where that cannot be told.
off_t write_offset(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  if ((flags & O_APPEND) == 0) return lseek(fd, 0, SEEK_CUR);
  struct stat file {};
  return fstat(fd, &file) == 0 ? file.st_size : -1;
}

}  // namespace

void line_output::put_first(int value) {
  start(value);
  write_rest();  // what the output does not take now waits, as a torn line's rest does
}

void line_output::put(int value) {
  if (written_ < size_ && !write_rest()) return;  // the id line, or a torn line's rest, comes first
  start(value);
  if (!write_rest() && written_ == 0) size_ = 0;  // refused whole: nothing to finish
}

void line_output::start(int value) {
  auto [end, ec] = std::to_chars(line_, line_ + sizeof line_ - 1, value);
  *end++ = '\n';
  size_ = static_cast<std::size_t>(end - line_);
  written_ = 0;
}

bool line_output::write_rest() {
  while (written_ < size_) {
    // The kernel would write the part that fits, and raise SIGXFSZ at the rest.
    if (passes_size_limit(size_ - written_)) end_by(SIGXFSZ);
    const ssize_t written = write(fd_, line_ + written_, size_ - written_);
    if (written > 0) {
      written_ += static_cast<std::size_t>(written);
    } else if (written < 0 && errno == EPIPE) {
      end_by(SIGPIPE);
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

bool line_output::passes_size_limit(std::size_t bytes) {
  if (size_limit_ == size_limit::not_yet_known) {
    // Only a regular file's size is limited, and only a descriptor open for
    // writing writes to it: any other fails with EBADF, and no limit
    // applies. Where SIGXFSZ is ignored, a write at the limit fails with
    // EFBIG instead, and the rest of the line waits for the limit to be
    // raised. None of these changes while the server runs.
    struct stat output {};
    struct sigaction sigxfsz {};
    const bool applies = fstat(fd_, &output) == 0 && S_ISREG(output.st_mode) &&
                         (fcntl(fd_, F_GETFL) & O_ACCMODE) != O_RDONLY &&
                         sigaction(SIGXFSZ, nullptr, &sigxfsz) == 0 && sigxfsz.sa_handler != SIG_IGN;
    size_limit_ = applies ? size_limit::applies : size_limit::does_not_apply;
  }
  if (size_limit_ == size_limit::does_not_apply) return false;
  const off_t at = write_offset(fd_);
  return at >= 0 && static_cast<std::uint64_t>(at) + bytes > file_size_limit();
}

}  // namespace server
