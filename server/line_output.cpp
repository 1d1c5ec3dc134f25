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

namespace server {
namespace {

// A size limit past 2 GiB needs the file's size and offset in 64 bits: the
// build asks for them on every ABI.
static_assert(sizeof(off_t) == sizeof(std::uint64_t), "built without 64-bit file offsets");

// Ends the server by the signal, as its default action would, whatever the
// server inherited for it: SIGPIPE, as any filter whose reader has gone,
// even when it was started with SIGPIPE ignored. The server blocks no
// signal but SIGUSR1. As process 1 of a PID namespace, to which the kernel
// gives no signal at its default action, it exits with the status that a
// shell reports for such a death.
[[noreturn]] void die_by(int signal_number) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigaction(signal_number, &default_action, nullptr);
  raise(signal_number);
  // cppcheck-suppress unreachableCode ; raise returns where the signal is dropped
  _exit(status_of_death_by(signal_number));
}

// Sleeps until the output takes a write again, or reports an error that the
// next write then returns. False when it cannot sleep so. No signal ends the
// sleep early: no handler returns into it (SIGUSR1 is held while a line is
// written, and every other handler ends the server), and the kernel
// restarts poll after a stop (signal(7)).
bool sleep_until_writable(int fd) {
  std::array<pollfd, 1> output{{{fd, POLLOUT, 0}}};
  return poll(output.data(), output.size(), -1) >= 0;
}

// The limit on the size of the files that the process writes, which may be
// changed from outside (prlimit) while the server runs. Read with the
// kernel's call itself, prlimit64 with the layout the kernel gives it on
// every ABI: POSIX does not count getrlimit among the calls a signal handler
// may make.
std::uint64_t file_size_limit() {
  struct {
    std::uint64_t current = no_size_limit;
    std::uint64_t maximum = no_size_limit;
  } limit;
  syscall(SYS_prlimit64, 0, RLIMIT_FSIZE, nullptr, &limit);
  return limit.current;
}

// Where the next write to the descriptor goes, which is its file's end
// (`size`) when it appends.
std::uint64_t write_offset(int fd, std::uint64_t size) {
  return (fcntl(fd, F_GETFL) & O_APPEND) != 0 ? size : static_cast<std::uint64_t>(lseek(fd, 0, SEEK_CUR));
}

}  // namespace

void line_output::put_first(int value) {
  start(value, true);
  write_pending();
}

void line_output::put(int value) {
  if (!write_pending()) return;  // the id line, or a cut line's rest, comes first
  start(value, false);
  write_pending();
}

void line_output::start(int value, bool first) {
  auto [end, ec] = std::to_chars(line_, line_ + sizeof line_ - 1, value);
  *end++ = '\n';
  size_ = static_cast<std::size_t>(end - line_);
  written_ = 0;
  first_ = first;
}

pending_line line_output::pending() const { return {size_ - written_, written_ > 0, first_, cut_at_}; }

bool line_output::write_pending() {
  while (written_ < size_) {
    const std::optional<file_state> file = file_now();
    step next = next_step(pending(), file, sigxfsz_ignored_);
    if (next == step::write) next = write_rest(file.has_value());
    switch (next) {
      case step::end_by_sigxfsz:
        die_by(SIGXFSZ);
      case step::wait:
        return false;
      case step::drop:
        written_ = size_;  // given up: none of it is left
        [[fallthrough]];
      case step::write:
        break;
    }
  }
  return true;
}

step line_output::write_rest(bool to_a_file) {
  const ssize_t written = write(fd_, line_ + written_, size_ - written_);
  if (written > 0) {
    written_ += static_cast<std::size_t>(written);
    // Where the rest must follow, should this write have taken only part.
    if (to_a_file) cut_at_ = static_cast<std::uint64_t>(lseek(fd_, 0, SEEK_CUR));
    return step::write;
  }
  if (written < 0 && errno == EPIPE) die_by(SIGPIPE);
  if (written < 0 && errno == EAGAIN && sleep_until_writable(fd_)) return step::write;
  if (written < 0 && errno == EINTR) return step::write;
  // Full, closed, unconnected, or no way to sleep until there is room: the output
  // cannot take it now, and the server goes on.
  return waits(pending()) ? step::wait : step::drop;
}

std::optional<file_state> line_output::file_now() {
  if (kind_ == output_kind::not_yet_known) {
    // Only a regular file's size is limited, and only a descriptor open for
    // writing writes to it: any other fails with EBADF, and no limit
    // applies. The kind of output does not change while the server runs,
    // nor does the action of SIGXFSZ, which the server sets, if at all,
    // before its first line.
    struct stat output {};
    const int flags = fcntl(fd_, F_GETFL);
    const bool limited =
        fstat(fd_, &output) == 0 && S_ISREG(output.st_mode) && (flags & O_ACCMODE) != O_RDONLY;
    kind_ = limited ? output_kind::writable_regular_file : output_kind::other;
    struct sigaction sigxfsz {};
    sigaction(SIGXFSZ, nullptr, &sigxfsz);
    sigxfsz_ignored_ = sigxfsz.sa_handler == SIG_IGN;
  }
  if (kind_ == output_kind::other) return std::nullopt;
  struct stat file {};
  fstat(fd_, &file);
  const auto size = static_cast<std::uint64_t>(file.st_size);
  return file_state{write_offset(fd_, size), size, file_size_limit()};
}

}  // namespace server
