/*
 * Writes the client's error lines and makes the arguments in them fit to show on a terminal. Both
 * forms of put_error end in one, which builds the line in a message buffer and hands it to put in
 * a single call. The result of put is not looked at there.
 */
#include "client/messages.hpp"

#include <unistd.h>

#include <cerrno>

namespace messages {
namespace {

constexpr bool is_printable(char c) { return c >= ' ' && c <= '~'; }

}  // namespace

int put(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written < 0) return errno;
    // Without this, a write that takes nothing would be repeated for good.
    if (written == 0) return EIO;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// A long argument is cut, with an ellipsis after the quote.
void add_argument(message& text, std::string_view argument) {
  constexpr std::size_t widest = 40;
  // A blank at either end would not show where the argument starts or ends.
  const bool plain = !argument.empty() && argument.size() <= widest && argument.front() != ' ' &&
                     argument.back() != ' ' && std::all_of(argument.begin(), argument.end(), is_printable);
  if (plain) {
    text.add(argument);
    return;
  }
  constexpr std::string_view hex = "0123456789abcdef";
  std::size_t shown = 0;
  std::size_t width = 0;
  text.add("'");
  for (; shown < argument.size(); ++shown) {
    // Unsigned, since a char above 0x7f may be negative and would then index hex out of range.
    const auto byte = static_cast<unsigned char>(argument[shown]);
    const bool escaped = !is_printable(argument[shown]) || byte == '\'' || byte == '\\';
    width += escaped ? 4 : 1;
    // Checked before the byte is added, so an escape is never cut in half: of eleven ESC bytes,
    // ten fill the 40 columns as \x1b and the eleventh gives way to the ellipsis.
    if (width > widest) break;
    if (escaped) {
      const std::array<char, 4> code = {'\\', 'x', hex[byte >> 4U], hex[byte & 0xfU]};
      text.add({code.data(), code.size()});
    } else {
      text.add({argument.data() + shown, 1});
    }
  }
  text.add("'");
  if (shown < argument.size()) text.add("...");
}

void put_error(std::string_view subject, std::string_view reason, std::string_view after) {
  message text;
  text.add("client: ");
  add_argument(text, subject);
  put(STDERR_FILENO, text.add(": ").add(reason).add(after).add("\n").view());
}

void put_error(pid_t pid, std::string_view reason, std::string_view after) {
  short_text id;
  put_error(id.add(pid).view(), reason, after);
}

}  // namespace messages
