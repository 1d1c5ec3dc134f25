// client: send one SIGUSR1 to the process whose id is the only argument, if
// that process handles it.
//
// SIGUSR1's default action ends the process that receives it. A typo that is
// still a number, or the id of a server that has ended and has passed to
// another process, must not end that process: the client reads the id
// strictly, and sends only on evidence that the signal will not take its
// default action. It resolves the id to a process handle first and makes
// every check and the send through it, so that a process that ends meanwhile
// cannot be replaced by a newcomer with the same id. With --wait it looks
// again for a while at a process that may not have set up its handling yet,
// as a server started in the background a moment ago; with --check it says
// what it found and sends nothing.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <string_view>

#include "client/evidence.hpp"
#include "client/messages.hpp"
#include "client/options.hpp"
#include "client/process_ref.hpp"
#include "version.hpp"

namespace {

using messages::message;
using messages::put;
using messages::put_error;

constexpr int notification_signal = SIGUSR1;

constexpr int status_not_sent = 1;  // nothing sent: no such process, not permitted, or not listening
constexpr int status_usage = 2;     // wrong arguments or not a process id; nothing sent

constexpr std::string_view usage =
    "usage: client [--check] [--wait=SECONDS] PID\n"
    "Try 'client --help' for more information.\n";
constexpr std::string_view help =
    "usage: client [--check] [--wait=SECONDS] PID\n"
    "\n"
    "Send one SIGUSR1 to process PID, normally a server, only on evidence\n"
    "that the signal will not end it: PID catches or ignores SIGUSR1; or\n"
    "every thread blocks it and PID reads it from a signalfd; or every\n"
    "thread blocks it or waits for it in sigwait, and one waits. A signal\n"
    "that is only blocked stays pending, and ends PID once unblocked.\n"
    "Where it cannot be told, nothing is sent. kill -USR1 sends unchecked.\n"
    "\n"
    "  --check         send nothing: say what was found, and end as a send\n"
    "                  would (\"PID: catches SIGUSR1\" on standard output, 0)\n"
    "  --wait=SECONDS  while PID does not take SIGUSR1 yet, or cannot be told\n"
    "                  yet, look again until it does or SECONDS have passed\n"
    "                  (0 to 3600, at most three decimals); no process, a\n"
    "                  thread or a zombie is refused at once\n"
    "  --help          show this help and exit\n"
    "  --version       show the version and exit\n"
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
    "       does not handle SIGUSR1; nothing sent\n"
    "       blocks SIGUSR1, but nothing takes it; nothing sent\n"
    "       cannot tell whether it handles SIGUSR1: WHY; nothing sent\n"
    "         WHY: no /proc, not visible in this /proc,\n"
    "         its wait could not be read (ERROR),\n"
    "         cannot read /proc/ID/FILE: ERROR,\n"
    "         thread TID waits with a signal mask of its own\n"
    "     or standard output could not be written (\"client: write error: ERROR\")\n"
    "  2  nothing sent: the usage (alone), or after \"client: ARGUMENT: \":\n"
    "       unknown option, invalid process id, process id out of range,\n"
    "       needs its seconds: --wait=SECONDS, invalid number of seconds,\n"
    "       seconds out of range\n";

constexpr std::string_view nothing_sent = "; nothing sent";
constexpr std::string_view cannot_tell = "cannot tell whether it handles SIGUSR1: ";

int refuse(pid_t pid, std::string_view reason) {
  put_error(pid, reason, nothing_sent);
  return status_not_sent;
}

int fail(pid_t pid, int error) {
  put_error(pid, std::strerror(error));
  return status_not_sent;
}

// Says why nothing is sent to the process; the exit status.
int refuse(const handle::process_ref& process, const evidence::decision& found) {
  using evidence::finding;
  const pid_t pid = process.id();
  message text;
  switch (found.what) {
    case finding::failed:
      return fail(pid, found.error);
    case finding::thread_of:
      return refuse(pid, text.add("a thread of process ").add(found.thread).add(", not a process").view());
    case finding::zombie:
      return refuse(pid, "not running (a zombie)");
    case finding::not_handled:
      return refuse(pid, "does not handle SIGUSR1");
    case finding::blocked_untaken:
      return refuse(pid, "blocks SIGUSR1, but nothing takes it");
    default:
      break;
  }
  text.add(cannot_tell);
  switch (found.what) {
    case finding::no_proc:
      text.add("no /proc");
      break;
    case finding::not_visible:
      text.add("not visible in this /proc");
      break;
    case finding::wait_unreadable:
      text.add("its wait could not be read (").add(std::strerror(found.error)).add(")");
      break;
    case finding::own_mask:
      text.add("thread ").add(found.thread).add(" waits with a signal mask of its own");
      break;
    default:  // unreadable
      text.add("cannot read ").add(process.folder_path().view()).add("/").add(found.file.view()).add(": ");
      text.add(found.error != evidence::unexpected_contents ? std::strerror(found.error)
                                                            : "unexpected contents");
      break;
  }
  return refuse(pid, text.view());
}

// Writes the text on standard output; the exit status: a failure where it
// could not be written, said on standard error.
int put_out(std::string_view text) {
  if (const int error = put(STDOUT_FILENO, text)) {
    put_error("write error", std::strerror(error));
    return status_not_sent;
  }
  return 0;
}

// What was found that would have the notification taken, for --check.
int put_found(pid_t pid, const evidence::decision& found) {
  using evidence::finding;
  message text;
  text.add(pid).add(": ");
  switch (found.what) {
    case finding::catches:
      text.add("catches SIGUSR1");
      break;
    case finding::ignores:
      text.add("ignores SIGUSR1");
      break;
    case finding::reads_signalfd:
      text.add("reads SIGUSR1 from a signalfd");
      break;
    default:  // waits_in_sigwait
      text.add("thread ").add(found.thread).add(" waits for SIGUSR1 in sigwait");
      break;
  }
  return put_out(text.add("\n").view());
}

// Sends the notification if the process handles it, or comes to within
// `wait`; with `check`, says so instead. The exit status.
int notify(pid_t pid, bool check, std::chrono::milliseconds wait) {
  const handle::process_ref process(pid);
  const evidence::decision found = evidence::examine(process, notification_signal, wait);
  if (!evidence::notifies(found.what)) return refuse(process, found);
  if (check) return put_found(pid, found);
  if (const int error = process.send(notification_signal)) return fail(pid, error);
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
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
