// server: announce the process id, then write one line per SIGUSR1 taken.
//
// Each line is a decimal number and a newline, written whole (see
// server/line_output.hpp) so that it reaches a pipe or file at once and is
// never lost when a signal ends the process.

#include <signal.h>
#include <unistd.h>

#include "server/line_output.hpp"

namespace {

constexpr int notification_signal = SIGUSR1;

// The action of notifications, which never runs: they stay blocked, and
// sigwaitinfo takes them. Caught, the server shows so in /proc/PID/status,
// the evidence that a careful sender such as client(1) reads first, and an
// inherited "ignore" is undone.
void never_runs(int) {}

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

  server::line_output output(STDOUT_FILENO);
  output.put(getpid());
  // Sleeps without spending processor time until each notification comes.
  for (;;) {
    if (sigwaitinfo(&notification, nullptr) == notification_signal) output.put(notification_signal);
  }
}
