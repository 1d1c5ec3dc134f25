// client: send one SIGUSR1 to the process whose id is the only argument.
//
// The id is read strictly: a typo must never signal some other process, and
// SIGUSR1's default action ends whatever process receives it.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <span>
#include <string_view>
#include <system_error>

#include "version.hpp"

namespace {

constexpr int notification_signal = SIGUSR1;

constexpr int status_not_sent = 1;  // kill(2) failed
constexpr int status_usage = 2;     // wrong arguments; nothing was sent

constexpr std::string_view usage = "usage: client PID\n";
constexpr std::string_view help =
    "usage: client PID\n"
    "\n"
    "Send one SIGUSR1 to process PID, normally a server.\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "  --         end the options: the next argument is PID\n"
    "\n"
    "Exit status:\n"
    "  0  the notification was sent\n"
    "  1  nothing sent: no such process, or not permitted\n"
    "  2  usage error or invalid process id; nothing sent\n";

// Text built on the stack: no allocation, and what does not fit is dropped.
template <std::size_t capacity>
class text_buffer {
 public:
  text_buffer& add(std::string_view text) {
    const std::size_t taken = std::min(text.size(), capacity - size_);
    std::memcpy(data_.data() + size_, text.data(), taken);
    size_ += taken;
    return *this;
  }
  text_buffer& add(long number) {
    const auto [end, ec] = std::to_chars(data_.data() + size_, data_.data() + capacity, number);
    if (ec == std::errc{}) size_ = static_cast<std::size_t>(end - data_.data());
    return *this;
  }
  [[nodiscard]] std::string_view view() const { return {data_.data(), size_}; }
  [[nodiscard]] const char* c_str() {
    data_[size_] = '\0';
    return data_.data();
  }

 private:
  std::array<char, capacity + 1> data_{};
  std::size_t size_ = 0;
};

using message = text_buffer<256>;
using path = text_buffer<64>;

// Writes all of the text: a partial write is continued.
void put(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_printable(char c) { return c >= ' ' && c <= '~'; }

// An argument as a message shows it: as it is when it is printable ASCII, not
// empty and short; otherwise in single quotes with every other byte, and the
// quote and backslash, as \xHH, so that no control or escape sequence reaches
// a terminal. A long argument is cut, with an ellipsis after the quote.
void add_argument(message& text, std::string_view argument) {
  constexpr std::size_t widest = 40;
  const bool plain = !argument.empty() && argument.size() <= widest &&
                     std::all_of(argument.begin(), argument.end(), is_printable);
  if (plain) {
    text.add(argument);
    return;
  }
  constexpr std::string_view hex = "0123456789abcdef";
  std::size_t shown = 0;
  std::size_t width = 0;
  text.add("'");
  for (; shown < argument.size(); ++shown) {
    const auto byte = static_cast<unsigned char>(argument[shown]);
    const bool escaped = !is_printable(argument[shown]) || byte == '\'' || byte == '\\';
    width += escaped ? 4 : 1;
    if (width > widest) break;
    if (escaped) {
      const std::array<char, 4> code = {'\\', 'x', hex[byte >> 4U], hex[byte & 0xfU]};
      text.add({code.data(), code.size()});
    } else {
      text.add(argument.substr(shown, 1));
    }
  }
  text.add("'");
  if (shown < argument.size()) text.add("...");
}

// "client: SUBJECT: REASON", written whole so that concurrent runs never
// interleave their messages.
void put_error(std::string_view subject, std::string_view reason, std::string_view after = "") {
  message text;
  text.add("client: ");
  add_argument(text, subject);
  put(STDERR_FILENO, text.add(": ").add(reason).add(after).add("\n").view());
}

void put_error(pid_t pid, std::string_view reason, std::string_view after = "") {
  path id;
  put_error(id.add(pid).view(), reason, after);
}

struct parsed_pid {
  pid_t value;
  std::errc error;  // invalid_argument or result_out_of_range when refused
};

// Accepts optional white space around an optional '+' and ASCII decimal
// digits, with a value from 1 to the largest pid_t; refuses anything else.
constexpr parsed_pid parse_pid(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Only the grammar decides what is invalid; the value is read after it.
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) {
    return {0, std::errc::invalid_argument};
  }
  pid_t value = 0;
  const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{}) return {0, error};
  if (stop != text.data() + text.size() || value < 1) return {0, std::errc::invalid_argument};
  return {value, std::errc{}};
}

// Sends the notification; the exit status.
int notify(pid_t pid) {
  if (kill(pid, notification_signal) != 0) {
    put_error(pid, std::strerror(errno));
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
  const parsed_pid pid = parse_pid(argument);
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
