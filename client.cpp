// client: send one SIGUSR1 to the process whose id is the only argument,
// where the signal would not take its default action there.
//
// SIGUSR1's default action ends the process that receives it. A typo that is
// still a number, or the id of a server that has ended and has passed to
// another process, must not end that process: the client reads the id
// strictly, and sends only on evidence that the signal will not take its
// default action. What a handler does with it is the program's own, and a
// shell's ends the shell: the client never sends to its own ancestors. It resolves the id to a process handle
// first and makes every check and the send through it, so that a process that ends meanwhile cannot be
// replaced by a newcomer with the same id. With --wait it looks again for a while at a process that may not
// have set up its handling yet, as a server started in the background a moment ago; with --check it says what
// it found and sends nothing.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <string_view>

#include "client/decision.hpp"
#include "client/evidence.hpp"
#include "client/findings.hpp"
#include "client/messages.hpp"
#include "client/options.hpp"
#include "client/process_ref.hpp"
#include "version.hpp"

namespace {

using decision::notification_signal;
using messages::message;
using messages::put;
using messages::put_error;

constexpr int status_not_sent = 1;  // nothing sent: no such process, not permitted, or not listening
constexpr int status_usage = 2;     // wrong arguments or not a process id; nothing sent

constexpr std::string_view usage =
    "usage: client [--check] [--wait=SECONDS] PID\n"
    "Try 'client --help' for more information.\n";
constexpr std::string_view help =
    "usage: client [--check] [--wait=SECONDS] PID\n"
    "\n"
    "Send one SIGUSR1 to process PID, normally a server, where SIGUSR1's\n"
    "default action, which ends a process, would not be taken: PID catches\n"
    "or ignores SIGUSR1; or every thread blocks it and PID reads it from a\n"
    "signalfd; or every thread blocks it or waits for it in sigwait, and one\n"
    "waits. What a handler then does is PID's own: an interactive shell and\n"
    "top catch SIGUSR1 to clean up, and end. A signal that is only blocked\n"
    "stays pending, and ends PID once unblocked. Where it cannot be told, and\n"
    "to the client's ancestors and the leaders of its session and of its\n"
    "terminal's, such as the shell it was typed into, nothing is sent.\n"
    "kill -USR1 sends unchecked.\n"
    "\n"
    "  --check         send nothing: say what was found, and end as a send\n"
    "                  would (\"PID: catches SIGUSR1\" on standard output, 0)\n"
    "  --wait=SECONDS  while PID does not take SIGUSR1 yet, or cannot be told\n"
    "                  yet, look again until it does or SECONDS have passed\n"
    "                  (0 to 3600, at most three decimals); no process, a\n"
    "                  thread, a zombie or an ancestor is refused at once\n"
    "  -h, --help      show this help and exit\n"
    "  -V, --version   show the version and exit\n"
    "  --              end the options: the next argument is PID\n"
    "\n"
    "With --check, what was found, on standard output after \"PID: \":\n"
    "  catches SIGUSR1, ignores SIGUSR1, reads SIGUSR1 from a signalfd,\n"
    "  thread TID waits for SIGUSR1 in sigwait\n"
    "\n"
    "Exit status, and the message on standard error after \"client: PID: \":\n"
    "  0  sent (with --check: would be sent); no message\n"
    "  1  nothing sent:\n"
    "       No such process\n"
    "       Operation not permitted\n"
    "       a thread of process P, not a process; nothing sent\n"
    "       not running (a zombie); nothing sent\n"
    "       started this client; nothing sent\n"
    "       leads this client's session; nothing sent\n"
    "       leads the session of this client's terminal; nothing sent\n"
    "       cannot tell whether it started this client: ancestor N is not\n"
    "         visible in this /proc; nothing sent\n"
    "       does not handle SIGUSR1; nothing sent\n"
    "       blocks SIGUSR1, but nothing takes it; nothing sent\n"
    "       cannot tell whether it handles SIGUSR1: WHY; nothing sent\n"
    "         WHY: no /proc, not visible in this /proc, it is stopped,\n"
    "         it is frozen,\n"
    "         its wait could not be read (ERROR),\n"
    "         cannot read /proc/ID/FILE: ERROR,\n"
    "         thread TID waits with a signal mask of its own,\n"
    "         thread TID runs with it blocked, perhaps for now\n"
    "       after a --wait that ran out, \"(waited SECONDS s)\" comes before\n"
    "         \"; nothing sent\"\n"
    "     or standard output could not be written (\"client: write error: ERROR\")\n"
    "  2  nothing sent: the usage (alone), or after \"client: ARGUMENT: \":\n"
    "       unknown option, invalid process id, process id out of range,\n"
    "       needs its seconds: --wait=SECONDS,\n"
    "       invalid number of seconds (0 to 3600, at most three decimals),\n"
    "       seconds out of range (0 to 3600)\n";

// Writes the text on standard output; the exit status: a failure where it
// could not be written, said on standard error.
int put_out(std::string_view text) {
  if (const int error = put(STDOUT_FILENO, text)) {
    put_error("write error", std::strerror(error));
    return status_not_sent;
  }
  return 0;
}

// Sends the notification if the process handles it, or comes to within
// `wait`; with `check`, says what was found instead. The exit status.
int notify(pid_t pid, bool check, std::chrono::milliseconds wait) {
  const target::process_ref process(pid);
  evidence::proc_source source(process);
  evidence::monotonic_clock clock;
  const decision::verdict found = decision::examine(source, clock, wait);
  const pid_t proc_id = process.where().proc_id.value;
  if (!decision::notifies(found.what)) {
    put_error(pid, findings::refusal(found, proc_id, wait).view());
    return status_not_sent;
  }
  if (check) {
    message line;
    return put_out(line.add(pid).add(": ").add(findings::described(found, proc_id).view()).add("\n").view());
  }
  if (const int error = process.send(notification_signal)) {
    put_error(pid, std::strerror(error));
    return status_not_sent;
  }
  return 0;
}

// Keeps standard input, output and error out of the client's own use: where
// one is closed, a descriptor that the client opens would take its number,
// and a message meant for the output would be written into it. One that
// takes no writes stands in its place, so that a write to a closed output
// still fails as such.
void hold_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) continue;
    // The lowest number free, this one, held for as long as the client runs.
    const int held = open("/", O_PATH | O_CLOEXEC);
    if (held != fd) return;
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  hold_standard_descriptors();
  std::span<char* const> arguments(argv, static_cast<std::size_t>(argc));
  if (!arguments.empty()) arguments = arguments.subspan(1);
  const options::command run = options::parse(arguments);
  switch (run.what) {
    case options::command::action::help:
      return put_out(help);
    case options::command::action::version: {
      message text;
      return put_out(text.add("client (").add(build::package).add(") ").add(build::version).add("\n").view());
    }
    case options::command::action::refuse:
      if (run.subject) put_error(*run.subject, run.reason);
      if (run.with_usage) put(STDERR_FILENO, usage);
      return status_usage;
    case options::command::action::notify:
      break;
  }
  return notify(run.pid, run.check, run.wait);
}
