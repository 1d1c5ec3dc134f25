// server: announce the process id, then write one line per SIGUSR1 taken.
//
// Each line is a decimal number and a newline, written whole with a single
// write(2) so that it reaches a pipe or file at once and is never lost when a
// signal ends the process.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>

namespace {

constexpr int notification_signal = SIGUSR1;

// The action of notifications, which never runs: they stay blocked, and
// sigwaitinfo takes them. Caught, the server shows so in /proc/PID/status,
// the evidence that a careful sender such as client(1) reads first, and an
// inherited "ignore" is undone.
void never_runs(int) {}

// Ends the server by SIGPIPE, as any filter whose reader has gone, even when
// it was started with SIGPIPE ignored or blocked.
void end_by_sigpipe() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &default_action, nullptr);
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &sigpipe, nullptr);
  raise(SIGPIPE);
}

void put_line(int value) {
  char line[16];
  auto [end, ec] = std::to_chars(line, line + sizeof line - 1, value);
  *end++ = '\n';
  // Any other failed write changes nothing: the next notification is handled
  // as usual.
  if (write(STDOUT_FILENO, line, static_cast<size_t>(end - line)) < 0 && errno == EPIPE) end_by_sigpipe();
}

}  // namespace

int main() {
  // Notifications stay blocked and are taken one at a time by sigwaitinfo,
  // with no signal frame to make room for: one sent as soon as the id is
  // known is taken, never fatal; no report line comes before the
  // announcement; and one that comes while a line is being written is taken
  // after it.
  sigset_t notification;
  sigemptyset(&notification);
  sigaddset(&notification, notification_signal);
  sigprocmask(SIG_BLOCK, &notification, nullptr);
  struct sigaction caught {};
  caught.sa_handler = never_runs;
  sigaction(notification_signal, &caught, nullptr);

  put_line(getpid());
  // Sleeps without spending processor time until each notification comes.
  for (;;) {
    if (sigwaitinfo(&notification, nullptr) == notification_signal) put_line(notification_signal);
  }
}
