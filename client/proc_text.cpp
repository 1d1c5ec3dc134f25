/*
 * Turns the text of /proc files into typed values; it opens no file itself and works on the text
 * or lines it is given. Most parsers cut words off the front of a view with next_word, so the
 * order of those calls is the order of the fields. status_lines and own_status_lines gather values
 * over many lines: take() is fed each line until it returns false or the file ends, and fields()
 * then says whether enough was found. The text views handed back point into the caller's buffer,
 * so they last only as long as it does.
 */
#include "client/proc_text.hpp"

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "client/chars.hpp"

namespace proc {
namespace {

using chars::begins_with;
using chars::part;

// A newline is no blank, so skipping blanks cannot run on into the next line.
constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  return text;
}

// The next word, split off at a blank or the end of the line.
std::string_view next_word(std::string_view& text) {
  text = skip_blanks(text);
  // The newline stays in the text: on "12 34\n56" the calls give "12", "34" and then an empty word
  // each time, not "56".
  std::size_t end = 0;
  while (end < text.size() && !is_blank(text[end]) && text[end] != '\n') ++end;
  const std::string_view word = part(text, 0, end);
  text.remove_prefix(end);
  return word;
}

// A whole word as a number; none where it is not one.
template <typename number_type>
std::optional<number_type> number(std::string_view word, int base = 10) {
  // from_chars takes no "0x" prefix, even in base 16.
  if (base == 16 && begins_with(word, "0x")) word.remove_prefix(2);
  number_type value{};
  const auto [stop, error] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  // The whole word must be used up: "12kB" would otherwise pass as 12. A value too large for the
  // type is refused through the error.
  if (word.empty() || error != std::errc{} || stop != word.data() + word.size()) return std::nullopt;
  return value;
}

// The value of a "Key:\tvalue" line, where the line has that key.
std::optional<std::string_view> value_of(std::string_view line, std::string_view key) {
  // The key must start the line, so "Pid:" does not match a "PPid:" or "NSpid:" line.
  if (!begins_with(line, key)) return std::nullopt;
  return skip_blanks(part(line, key.size()));
}

// The first 64 signals of a set as /proc writes it; none where it is not such a set.
std::optional<std::uint64_t> low_word_of_set(std::string_view hex) {
  const std::string_view digits = next_word(hex);
  constexpr std::size_t low_word_digits = 16;
  const auto is_hex = [](char c) { return chars::is_digit(c) || (c >= 'a' && c <= 'f'); };
  // The digits about to be dropped are checked too. Capital A to F are refused.
  if (digits.size() < low_word_digits || !std::all_of(digits.begin(), digits.end(), is_hex)) {
    return std::nullopt;
  }
  // The highest signals come first, so the last 16 digits hold signals 1 to 64; of 32 digits, the
  // first 16 are dropped.
  return number<std::uint64_t>(part(digits, digits.size() - low_word_digits), 16);
}

}  // namespace

std::optional<std::string_view> field(std::string_view text, std::string_view key) {
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    if (const auto value = value_of(part(rest, 0, end), key)) return value;
    // The last line may lack its newline; the bound then empties the view and ends the loop
    // instead of stepping past its end.
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return std::nullopt;
}

std::optional<bool> set_holds(std::string_view hex, int signal) {
  const auto low_word = low_word_of_set(hex);
  if (!low_word) return std::nullopt;
  // Signal 10 is bit 9, 0x200. The signal must be from 1 to 64, or the shift is out of range.
  return (*low_word & signal_bit(signal)) != 0;
}

std::optional<bool> set_blocks_every_signal(std::string_view hex) {
  const auto low_word = low_word_of_set(hex);
  if (!low_word) return std::nullopt;
  // Neither SIGKILL nor SIGSTOP can be blocked, and the C library's
  // sigfillset leaves out the two it keeps for its threads, 32 and 33.
  const std::uint64_t left_out = signal_bit(SIGKILL) | signal_bit(SIGSTOP) | signal_bit(32) | signal_bit(33);
  // Adding the four bits makes them count as set whether the mask has them or not: with SIGKILL 9
  // and SIGSTOP 19, fffffffe7ffbfeff passes.
  return (*low_word | left_out) == ~std::uint64_t{0};
}

std::optional<stat_fields> parse_stat(std::string_view stat, int signal) {
  // The name ends at the last ')': it may hold ") (" itself.
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = part(stat, name_end + 1);
  // Fields 3 to 34: state, ppid, session (6), tty_nr (7), flags (9), ...,
  // starttime (22), ..., sigignore (33), sigcatch (34).
  constexpr int state_field = 3;
  constexpr int parent_field = 4;
  constexpr int session_field = 6;
  constexpr int terminal_field = 7;
  constexpr int flags_field = 9;
  constexpr int start_time_field = 22;
  constexpr int ignored_field = 33;
  constexpr int caught_field = 34;
  stat_fields fields{};
  // Fields that are not kept still have to be cut off, since a field is known only by its
  // position.
  for (int at = state_field; at <= caught_field; ++at) {
    const std::string_view word = next_word(rest);
    // A text that ends before field 34 is refused whole, never returned half filled.
    if (word.empty()) return std::nullopt;
    if (at == state_field) {
      if (word.size() != 1) return std::nullopt;
      fields.state = word.front();
    } else if (at == parent_field) {
      const auto parent = number<pid_t>(word);
      if (!parent) return std::nullopt;
      fields.parent = *parent;
    } else if (at == session_field || at == terminal_field || at == flags_field) {
      // tty_nr and flags are unsigned, written as signed by older kernels.
      const auto value = number<std::int64_t>(word);
      if (!value) return std::nullopt;
      if (at == session_field) fields.session = static_cast<pid_t>(*value);
      if (at == terminal_field) fields.terminal = static_cast<unsigned>(*value);
      if (at == flags_field) fields.flags = static_cast<unsigned>(*value);
    } else if (at == start_time_field) {
      const auto start = number<unsigned long long>(word);
      if (!start) return std::nullopt;
      fields.start_time = *start;
    } else if (at == ignored_field || at == caught_field) {
      // These sets are in decimal here, unlike in the status file: signal 10 alone reads 512.
      const auto set = number<std::uint64_t>(word);
      if (!set) return std::nullopt;
      (at == ignored_field ? fields.ignores : fields.catches) = (*set & signal_bit(signal)) != 0;
    }
  }
  return fields;
}

bool status_lines::take(std::string_view line) {
  if (const auto state = value_of(line, "State:"); state && !state->empty()) state_ = state->front();
  if (auto ids = value_of(line, "NSpid:")) {
    // Passes over the ids of the namespaces above the one asked for: with level 1, "4021 17 1"
    // leaves 17 as the next word. A list too short gives 0.
    for (int at = 0; at < level_; ++at) next_word(*ids);
    id_below_ = number<pid_t>(next_word(*ids)).value_or(0);
  }
  if (const auto threads = value_of(line, "Threads:")) threads_ = number<long>(*threads);
  const struct {
    std::string_view key;
    std::optional<bool>* into;
  } sets[] = {{"SigBlk:", &blocks_}, {"SigIgn:", &ignores_}, {"SigCgt:", &catches_}};
  for (const auto& set : sets) {
    const auto value = value_of(line, set.key);
    if (!value) continue;
    *set.into = set_holds(*value, signal_);  // none where it is not as the kernel writes it
    if (set.into == &blocks_) blocks_every_signal_ = set_blocks_every_signal(*value).value_or(false);
    return set.into != &catches_;  // the last of them in the file
  }
  return true;
}

std::optional<status_fields> status_lines::fields() const {
  // The id below and the full-mask flag are not required: they have defaults that stand for "not
  // shown".
  if (!state_ || !threads_ || !blocks_ || !ignores_ || !catches_) return std::nullopt;
  return status_fields{*state_, *threads_, *blocks_, *ignores_, *catches_, blocks_every_signal_, id_below_};
}

bool own_status_lines::take(std::string_view line) {
  // The view is taken by value, so the caller's is not moved on. Once set, malformed_ stays set,
  // and one bad line spoils the whole result.
  const auto first_number = [this](std::string_view value) {
    const auto word = number<pid_t>(next_word(value));
    malformed_ = malformed_ || !word;
    return word;
  };
  if (const auto id = value_of(line, "Pid:")) id_ = first_number(*id);
  if (const auto parent = value_of(line, "PPid:")) parent_ = first_number(*parent);
  if (auto ids = value_of(line, "NSpid:")) {
    int count = 0;
    // Two ids, as in "4021 17", mean that the client is one namespace below this /proc's.
    for (std::string_view word = next_word(*ids); !word.empty(); word = next_word(*ids)) {
      malformed_ = malformed_ || !number<pid_t>(word);
      ++count;
    }
    namespaces_ = count;
  }
  if (const auto session = value_of(line, "NSsid:")) {
    session_ = first_number(*session);
    return false;
  }
  return true;
}

std::optional<own_status> own_status_lines::fields() const {
  // An empty optional does not equal 0: a status without an NSpid: line passes, while such a line
  // with no ids is refused.
  if (!id_ || !parent_ || malformed_ || namespaces_ == 0) return std::nullopt;
  return own_status{*parent_, namespaces_, *id_, session_};
}

std::optional<pid_t> status_process(std::string_view line) {
  if (const auto process = value_of(line, "Tgid:")) return number<pid_t>(*process);
  return std::nullopt;
}

// Only the first two colons divide the line, so the path may hold more: "4:cpu,freezer:/a:b" gives
// "/a:b".
std::optional<freezing_cgroup> freezing_cgroup_of(std::string_view line) {
  const std::size_t first = line.find(':');
  const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view hierarchy = part(line, 0, first);
  const std::string_view controllers = part(line, first + 1, second - first - 1);
  const std::string_view path = part(line, second + 1);
  if (hierarchy == "0" && controllers.empty()) return freezing_cgroup{true, path};
  for (std::string_view rest = controllers; !rest.empty();) {
    const std::size_t end = std::min(rest.find(','), rest.size());
    // Compares whole names in the comma-separated list, so a longer name that contains "freezer"
    // does not match.
    if (part(rest, 0, end) == "freezer") return freezing_cgroup{false, path};
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return std::nullopt;
}

std::optional<syscall_line> parse_syscall(std::string_view line) {
  std::string_view rest = line;
  const std::string_view first = next_word(rest);
  syscall_line parsed{syscall_line::place::running, 0, {}, 0, 0};
  // The zeroed members make any two "running" results compare equal.
  if (first == "running") return parsed;
  const auto call = number<long>(first);
  if (!call || *call < -1) return std::nullopt;
  const auto hex_word = [&rest]() { return number<std::uint64_t>(next_word(rest), 16); };
  // With -1 no arguments are written, and the stack pointer follows at once.
  if (*call >= 0) {
    parsed.number = *call;
    for (std::uint64_t& argument : parsed.arguments) {
      const auto word = hex_word();
      if (!word) return std::nullopt;
      argument = *word;
    }
  }
  // Each call cuts off the next word, so the stack must be read before the instruction.
  const auto stack = hex_word();
  const auto instruction = hex_word();
  if (!stack || !instruction || !next_word(rest).empty()) return std::nullopt;
  parsed.where = *call == -1 ? syscall_line::place::outside_call : syscall_line::place::in_call;
  parsed.stack = *stack;
  parsed.instruction = *instruction;
  return parsed;
}

std::optional<pid_t> handle_pid(std::string_view fdinfo) {
  // The value runs to the end of its line; only its first word is the id, and it may be negative.
  const auto pid = field(fdinfo, "Pid:");
  if (!pid) return std::nullopt;
  std::string_view rest = *pid;
  return number<pid_t>(next_word(rest));
}

std::optional<bool> signalfd_holds(std::string_view fdinfo, int signal) {
  const auto mask = field(fdinfo, "sigmask:");
  if (!mask) return std::nullopt;
  // Only a missing sigmask: line gives none; a mask that cannot be parsed counts as not holding
  // the signal.
  return set_holds(*mask, signal).value_or(false);
}

}  // namespace proc
