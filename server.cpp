// server: announce the process id, then write one line per SIGUSR1 handled.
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

// Room for the kernel's signal frame and the handler, on a stack of the
// handler's own: under a tiny stack limit the main stack may have no room for
// the frame, and the notification would end the server by SIGSEGV.
constexpr std::size_t signal_stack_size = std::size_t{16} * 1024;

// Ends the server by SIGPIPE, as any filter whose reader has gone, even when
// it was started with SIGPIPE ignored or blocked. Async-signal-safe.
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

// Formats on the stack and writes once: async-signal-safe, unlike printf.
void put_line(int value) {
  char line[16];
  auto [end, ec] = std::to_chars(line, line + sizeof line - 1, value);
  *end++ = '\n';
  // Any other failed write changes nothing: the next notification is handled
  // as usual.
  if (write(STDOUT_FILENO, line, static_cast<size_t>(end - line)) < 0 && errno == EPIPE) end_by_sigpipe();
}

void put_client_pid(int signal_number) {
  const int saved_errno = errno;
  put_line(signal_number);
  errno = saved_errno;
}

}  // namespace

int main() {
  // Hold notifications back until the handler is in place and the id is out,
  // so that one sent as soon as the id is known is handled, never fatal, and
  // no report line can come before the announcement.
  sigset_t notification;
  sigemptyset(&notification);
  sigaddset(&notification, notification_signal);
  sigprocmask(SIG_BLOCK, &notification, nullptr);

  alignas(16) static char signal_stack[signal_stack_size];
  // By member: the order of stack_t's fields differs between architectures.
  stack_t handler_stack{};
  handler_stack.ss_sp = signal_stack;
  handler_stack.ss_size = sizeof signal_stack;
  sigaltstack(&handler_stack, nullptr);

  struct sigaction action {};
  action.sa_handler = put_client_pid;
  action.sa_mask = notification;  // held back while the handler runs: runs never nest
  // Stays installed (no SA_RESETHAND), runs on its own stack, and interrupted
  // calls resume.
  action.sa_flags = SA_ONSTACK | SA_RESTART;
  sigaction(notification_signal, &action, nullptr);

  put_line(getpid());

  // From here on the handler is the only writer: let notifications through
  // for good, whatever mask was inherited, and sleep until each arrives
  // without spending processor time.
  sigprocmask(SIG_UNBLOCK, &notification, nullptr);
  for (;;) {
    pause();
  }
}
