// client: send one SIGUSR1 to the process whose id is the only argument, if
// that process handles it.
//
// SIGUSR1's default action ends the process that receives it. A typo that is
// still a number, or the id of a server that has ended and has passed to
// another process, must not end that process: the client reads the id
// strictly, and sends only to a process that catches, ignores, blocks or
// waits for SIGUSR1. It resolves the id to a process handle first and makes
// every check and the send through it, so that a process that ends meanwhile
// cannot be replaced by a newcomer with the same id.

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "client/messages.hpp"
#include "client/pid.hpp"
#include "version.hpp"

namespace {

using messages::message;
using messages::path;
using messages::put;
using messages::put_error;

constexpr int notification_signal = SIGUSR1;
constexpr std::uint64_t notification_bit = std::uint64_t{1} << (notification_signal - 1);

constexpr int status_not_sent = 1;  // nothing sent: no such process, not permitted, or not listening
constexpr int status_usage = 2;     // wrong arguments or not a process id; nothing sent

constexpr std::string_view usage = "usage: client PID\n";
constexpr std::string_view help =
    "usage: client PID\n"
    "\n"
    "Send one SIGUSR1 to process PID, normally a server, if it handles that\n"
    "signal. A process that neither catches, ignores, blocks nor waits for\n"
    "SIGUSR1 would be ended by it, and is sent nothing.\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "  --         end the options: the next argument is PID\n"
    "\n"
    "Exit status:\n"
    "  0  the notification was sent\n"
    "  1  nothing sent: no such process, not permitted, or PID does not\n"
    "     handle SIGUSR1\n"
    "  2  usage error or invalid process id; nothing sent\n";

constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// string_view::starts_with without the throwing substr it is built on, which
// an unoptimised build would take from the C++ runtime.
constexpr bool begins_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin());
}

// The process to notify, by handle where the kernel has them.
struct target {
  pid_t pid;
  int handle;  // a pidfd, or -1 on a kernel without them: signals then go by id
};

// pidfd_open(2) and pidfd_send_signal(2) by number: the C library's own
// declarations of them (glibc 2.36) cannot be used from C++.
int open_handle(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0U)); }

// Sends the signal (0: none, only the checks) to the target; 0, or the errno.
int send_signal(const target& to, int signal) {
  const long result =
      to.handle >= 0 ? syscall(SYS_pidfd_send_signal, to.handle, signal, nullptr, 0U) : kill(to.pid, signal);
  return result == 0 ? 0 : errno;
}

// Reads a small file whole; empty, with errno set, when it cannot.
std::string_view read_file(const char* file, std::span<char> buffer) {
  const int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::size_t size = 0;
  for (;;) {
    const ssize_t got = read(fd, buffer.data() + size, buffer.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
  }
  const int saved_errno = errno;
  close(fd);
  errno = saved_errno;
  return {buffer.data(), size};
}

// The text after "key" on its line of a /proc status file.
std::string_view field(std::string_view status, std::string_view key) {
  for (std::size_t at = 0; at < status.size();) {
    const std::size_t end = std::min(status.find('\n', at), status.size());
    std::string_view line(status.data() + at, end - at);
    if (begins_with(line, key)) {
      line.remove_prefix(key.size());
      return line;
    }
    at = end + 1;
  }
  return {};
}

// The number at the start of the text, after any blanks (0 where there is
// none), and the text that follows it.
struct leading_number {
  std::uint64_t value;
  std::string_view rest;
};
leading_number read_number(std::string_view text, int base) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  if (base == 16 && begins_with(text, "0x")) text.remove_prefix(2);
  std::uint64_t value = 0;
  const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  text.remove_prefix(static_cast<std::size_t>(stop - text.data()));
  return {error == std::errc{} ? value : 0, text};
}

bool holds_notification(std::string_view status, std::string_view key) {
  return (read_number(field(status, key), 16).value & notification_bit) != 0;
}

// The state letter of a /proc status: R running, S sleeping, Z zombie...
char state_of(std::string_view status) {
  std::string_view state = field(status, "State:");
  while (!state.empty() && is_space(state.front())) state.remove_prefix(1);
  return state.empty() ? '?' : state.front();
}

// The set of signals that a thread asleep in sigwait(3), sigwaitinfo(2) or
// sigtimedwait(2) waits for, read from its system call's first argument:
// none where the kernel does not let us read it.
std::optional<std::uint64_t> awaited_signals(pid_t pid, std::string_view folder) {
  std::array<char, 256> buffer{};
  path file;
  // "NUMBER ARGUMENT...": the system call and its arguments, in hexadecimal.
  const leading_number call = read_number(read_file(file.add(folder).add("/syscall").c_str(), buffer), 10);
  if (call.value != SYS_rt_sigtimedwait) return std::nullopt;
  std::uint64_t awaited = 0;
  const iovec local{&awaited, sizeof awaited};
  // NOLINTNEXTLINE(performance-no-int-to-ptr): an address in the target, as the kernel shows it
  const iovec remote{reinterpret_cast<void*>(read_number(call.rest, 16).value), sizeof awaited};
  if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != sizeof awaited) return std::nullopt;
  return awaited;
}

// Whether a thread, given its /proc folder and status, could take SIGUSR1
// with its default action: it neither blocks it nor waits for it.
//
// A thread that waits in sigwait(3) and its kin shows the awaited signals
// as unblocked, and takes them; its wait channel names the wait. The set it
// awaits is read where the kernel allows, and otherwise taken to hold
// SIGUSR1. A thread that is not asleep (wait channel 0) may be on its way
// into or out of such a wait, with the awaited signals already or still
// unblocked: it is looked at again, a little later each time, before it is
// called exposed.
bool exposed(pid_t pid, std::string_view folder, std::string_view status) {
  constexpr long longest_pause_ns = 10'000'000;
  std::array<char, 4096> buffer{};
  std::array<char, 128> channel_buffer{};
  path status_file;
  status_file.add(folder).add("/status");
  path channel_file;
  channel_file.add(folder).add("/wchan");
  for (long pause_ns = 100'000;; pause_ns *= 2) {
    const char state = state_of(status);
    if (status.empty() || state == 'Z' || state == 'X') return false;  // has ended
    if (holds_notification(status, "SigBlk:")) return false;
    const std::string_view channel = read_file(channel_file.c_str(), channel_buffer);
    if (begins_with(channel, "do_sigtimedwait")) {
      const auto awaited = awaited_signals(pid, folder);
      return awaited && (*awaited & notification_bit) == 0;
    }
    if (!begins_with(channel, "0") || pause_ns > longest_pause_ns) return true;
    const timespec pause{0, pause_ns};
    nanosleep(&pause, nullptr);
    status = read_file(status_file.c_str(), buffer);
  }
}

enum class handling {
  listening,      // catches, ignores, blocks or waits for SIGUSR1 in every thread
  not_listening,  // SIGUSR1 would end it
  ended,          // a zombie: ended, not yet reaped
  unchecked,      // no /proc to check with
  unknown,        // /proc is there, but not this process's status
};

// How the process would take SIGUSR1, from /proc/PID/status and, for a
// process of several threads, /proc/PID/task/*/.
handling handling_of(pid_t pid, int& error) {
  std::array<char, 4096> buffer{};
  path folder;
  folder.add("/proc/").add(pid);
  path file;
  const std::string_view status = read_file(file.add(folder.view()).add("/status").c_str(), buffer);
  if (status.empty()) {
    error = errno;
    struct statfs proc {};
    return statfs("/proc", &proc) != 0 || proc.f_type != PROC_SUPER_MAGIC ? handling::unchecked
                                                                          : handling::unknown;
  }
  const std::uint64_t threads = read_number(field(status, "Threads:"), 10).value;
  if (state_of(status) == 'Z' && threads <= 1) return handling::ended;
  if (holds_notification(status, "SigCgt:") || holds_notification(status, "SigIgn:")) {
    return handling::listening;
  }
  if (threads <= 1) {
    return exposed(pid, folder.view(), status) ? handling::not_listening : handling::listening;
  }

  path tasks;
  DIR* const listing = opendir(tasks.add(folder.view()).add("/task").c_str());
  if (listing == nullptr) return handling::not_listening;
  handling found = handling::listening;
  std::array<char, 4096> thread_buffer{};
  // cppcheck-suppress readdirCalled ; one thread, and readdir_r is deprecated
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    path thread;
    thread.add(folder.view()).add("/task/").add(entry->d_name);
    path thread_file;
    const std::string_view thread_status =
        read_file(thread_file.add(thread.view()).add("/status").c_str(), thread_buffer);
    if (!thread_status.empty() && exposed(pid, thread.view(), thread_status)) {
      found = handling::not_listening;
      break;
    }
  }
  closedir(listing);
  return found;
}

// Sends the notification if the process handles it; the exit status.
int notify(pid_t pid) {
  const int handle = open_handle(pid);
  if (handle < 0 && errno != ENOSYS) {
    // EINVAL: a thread's id, not a process's.
    put_error(pid, std::strerror(errno == EINVAL ? ESRCH : errno));
    return status_not_sent;
  }
  const target to{pid, handle};
  if (const int error = send_signal(to, 0)) {
    put_error(pid, std::strerror(error));
    return status_not_sent;
  }
  int error = 0;
  const handling found = handling_of(pid, error);
  switch (found) {
    case handling::listening:
    case handling::unchecked:
      break;
    case handling::ended:
      put_error(pid, "not running (a zombie)", "; nothing sent");
      return status_not_sent;
    case handling::not_listening:
    case handling::unknown:
      // What /proc showed may have been a newcomer's, if the process ended.
      if (send_signal(to, 0) == ESRCH) {
        put_error(pid, std::strerror(ESRCH));
      } else if (found == handling::unknown) {
        message reason;
        reason.add("cannot read /proc/").add(pid).add("/status: ").add(std::strerror(error));
        put_error(pid, reason.view(), "; nothing sent");
      } else {
        put_error(pid, "does not handle SIGUSR1", "; nothing sent");
      }
      return status_not_sent;
  }
  if (const int failure = send_signal(to, notification_signal)) {
    put_error(pid, std::strerror(failure));
    return status_not_sent;
  }
  return 0;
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
  if (!arguments.empty() && std::string_view(arguments[0]) == "--") arguments = arguments.subspan(1);
  if (arguments.size() != 1) {
    put(STDERR_FILENO, usage);
    return status_usage;
  }
  const std::string_view argument = arguments[0];
  const pid_grammar::parsed_pid pid = pid_grammar::parse_pid(argument);
  if (pid.error == std::errc::result_out_of_range) {
    put_error(argument, "process id out of range");
    return status_usage;
  }
  if (pid.error != std::errc{}) {
    put_error(argument, "invalid process id");
    return status_usage;
  }
  return notify(pid.value);
}
