// client: send one SIGUSR1 to the process whose id is the only argument.
//
// The id is read strictly: a typo must never signal some other process, and
// SIGUSR1's default action ends whatever process receives it.

#include <signal.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>

namespace {

constexpr int notification_signal = SIGUSR1;

constexpr int status_not_sent = 1;  // kill(2) failed
constexpr int status_usage = 2;     // wrong arguments; nothing was sent

constexpr std::string_view program_name = "client";
constexpr std::string_view usage = "usage: client PID\n";

constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct parsed_pid {
  pid_t value;
  std::errc error;  // invalid_argument or result_out_of_range when refused
};

// Accepts optional white space around an optional '+' and ASCII decimal
// digits, with a value from 1 to the largest pid_t; refuses anything else.
constexpr parsed_pid parse_pid(std::string_view text) {
  while (!text.empty() && is_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_space(text.back())) {
    text.remove_suffix(1);
  }
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  // Only the grammar decides what is invalid, so that text that is not an id
  // is never called out of range; the value is read after it.
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) {
    return {0, std::errc::invalid_argument};
  }
  pid_t value = 0;
  const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{}) return {0, error};
  if (stop != text.data() + text.size() || value < 1) return {0, std::errc::invalid_argument};
  return {value, std::errc{}};
}

// One write, so that concurrent runs never interleave their messages.
void put_error(std::string_view subject, std::string_view reason) {
  constexpr std::string_view separator = ": ";
  auto part = [](std::string_view text) { return iovec{const_cast<char*>(text.data()), text.size()}; };
  const iovec parts[] = {part(program_name), part(separator), part(subject),
                         part(separator),    part(reason),    part("\n")};
  [[maybe_unused]] const ssize_t written = writev(STDERR_FILENO, parts, sizeof parts / sizeof parts[0]);
}

}  // namespace

// cppcheck-suppress constParameter ; main's own signature
int main(int argc, char* argv[]) {
  if (argc != 2) {
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, usage.data(), usage.size());
    return status_usage;
  }
  const std::string_view argument = argv[1];
  const parsed_pid pid = parse_pid(argument);
  if (pid.error == std::errc::result_out_of_range) {
    put_error(argument, "process id out of range");
    return status_usage;
  }
  if (pid.error != std::errc{}) {
    put_error(argument, "invalid process id");
    return status_usage;
  }
  if (kill(pid.value, notification_signal) != 0) {
    const char* const reason = std::strerror(errno);
    char id[16];
    const auto [end, ec] = std::to_chars(id, id + sizeof id, pid.value);
    put_error(std::string_view(id, static_cast<std::size_t>(end - id)), reason);
    return status_not_sent;
  }
  return 0;
}
