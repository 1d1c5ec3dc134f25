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
// as a server started in the background a moment ago.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <string_view>
#include <system_error>

#include "client/evidence.hpp"
#include "client/messages.hpp"
#include "client/pid.hpp"
#include "client/process_ref.hpp"
#include "client/seconds.hpp"
#include "version.hpp"

namespace {

using messages::message;
using messages::put;
using messages::put_error;

constexpr int notification_signal = SIGUSR1;

constexpr int status_not_sent = 1;  // nothing sent: no such process, not permitted, or not listening
constexpr int status_usage = 2;     // wrong arguments or not a process id; nothing sent

constexpr std::string_view usage = "usage: client [--wait=SECONDS] PID\n";
constexpr std::string_view help =
    "usage: client [--wait=SECONDS] PID\n"
    "\n"
    "Send one SIGUSR1 to process PID, normally a server, only on evidence\n"
    "that the signal will not end it: PID catches or ignores SIGUSR1; or\n"
    "every thread blocks it and PID reads it from a signalfd; or every\n"
    "thread blocks it or waits for it in sigwait, and one waits. A signal\n"
    "that is only blocked stays pending, and ends PID once unblocked.\n"
    "Where it cannot be told, nothing is sent. kill -USR1 sends unchecked.\n"
    "\n"
    "  --wait=SECONDS  while PID does not take SIGUSR1 yet, or cannot be told\n"
    "                  yet, look again until it does or SECONDS have passed\n"
    "                  (0 to 3600, at most three decimals); no process, a\n"
    "                  thread or a zombie is refused at once\n"
    "  --help          show this help and exit\n"
    "  --version       show the version and exit\n"
    "  --              end the options: the next argument is PID\n"
    "\n"
    "Exit status, and the message on standard error after \"client: PID: \":\n"
    "  0  sent; no message\n"
    "  1  nothing sent:\n"
    "       No such process\n"
    "       Operation not permitted\n"
    "       a thread of process P, not a process; nothing sent\n"
    "       not running (a zombie); nothing sent\n"
    "       does not handle SIGUSR1; nothing sent\n"
    "       blocks SIGUSR1, but nothing takes it; nothing sent\n"
    "       cannot tell whether it handles SIGUSR1: WHY; nothing sent\n"
    "         WHY: no /proc, not visible in this /proc,\n"
    "         its wait could not be read (ERROR), cannot read FILE: ERROR\n"
    "  2  nothing sent: usage (alone), invalid process id, process id out\n"
    "     of range, invalid number of seconds, seconds out of range\n";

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

// Sends the notification if the process handles it, or comes to within
// `wait`; the exit status.
int notify(pid_t pid, std::chrono::milliseconds wait) {
  const handle::process_ref process(pid);
  const evidence::decision found = evidence::examine(process, notification_signal, wait);
  if (!evidence::notifies(found.what)) return refuse(process, found);
  if (const int error = process.send(notification_signal)) return fail(pid, error);
  return 0;
}

// Says why a grammar refused an argument, if it did; whether it did.
bool grammar_refused(std::string_view argument, std::errc error, std::string_view invalid,
                     std::string_view out_of_range) {
  if (error == std::errc{}) return false;
  put_error(argument, error == std::errc::result_out_of_range ? out_of_range : invalid);
  return true;
}

bool is_wait(std::string_view argument) {
  return argument == seconds_grammar::wait_option || seconds_grammar::wait_option_value(argument);
}

// Reads --wait=SECONDS; false, with the message written, where it is
// refused.
bool read_wait(std::string_view argument, std::chrono::milliseconds& wait) {
  const auto value = seconds_grammar::wait_option_value(argument);
  if (!value) {
    put_error(argument, "needs its seconds: --wait=SECONDS");
    return false;
  }
  const seconds_grammar::parsed_seconds seconds = seconds_grammar::parse_seconds(*value);
  if (grammar_refused(argument, seconds.error, "invalid number of seconds", "seconds out of range"))
    return false;
  wait = std::chrono::milliseconds(seconds.milliseconds);
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::span<char* const> arguments(argv, static_cast<std::size_t>(argc));
  if (!arguments.empty()) arguments = arguments.subspan(1);
  if (arguments.size() == 1 && std::string_view(arguments[0]) == "--help") {
    put(STDOUT_FILENO, help);
    return 0;
  }
  if (arguments.size() == 1 && std::string_view(arguments[0]) == "--version") {
    message text;
    put(STDOUT_FILENO,
        text.add("client (").add(build::package).add(") ").add(build::version).add("\n").view());
    return 0;
  }
  std::chrono::milliseconds wait{0};  // with --wait given more than once, the last counts
  for (; !arguments.empty() && is_wait(arguments[0]); arguments = arguments.subspan(1)) {
    if (!read_wait(arguments[0], wait)) return status_usage;
  }
  if (!arguments.empty() && std::string_view(arguments[0]) == "--") arguments = arguments.subspan(1);
  if (arguments.size() != 1) {
    put(STDERR_FILENO, usage);
    return status_usage;
  }
  const std::string_view argument = arguments[0];
  const pid_grammar::parsed_pid pid = pid_grammar::parse_pid(argument);
  if (grammar_refused(argument, pid.error, "invalid process id", "process id out of range"))
    return status_usage;
  return notify(pid.value, wait);
}
