#include "client/proc_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

namespace proc {
namespace {

// string_view::starts_with without the throwing substr it is built on, which
// an unoptimised build would take from the C++ runtime.
constexpr bool begins_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin());
}

// The part of the text from `at`, at most `count` long; `at` is within it.
// substr would check that, and take the throw from the C++ runtime.
constexpr std::string_view part(std::string_view text, std::size_t at,
                                std::size_t count = std::string_view::npos) {
  return {text.data() + at, std::min(count, text.size() - at)};
}

constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  return text;
}

// The next word, split off at a blank or the end of the line.
std::string_view next_word(std::string_view& text) {
  text = skip_blanks(text);
  std::size_t end = 0;
  while (end < text.size() && !is_blank(text[end]) && text[end] != '\n') ++end;
  const std::string_view word = part(text, 0, end);
  text.remove_prefix(end);
  return word;
}

// A whole word as a number; none where it is not one.
template <typename number_type>
std::optional<number_type> number(std::string_view word, int base = 10) {
  if (base == 16 && begins_with(word, "0x")) word.remove_prefix(2);
  number_type value{};
  const auto [stop, error] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  if (word.empty() || error != std::errc{} || stop != word.data() + word.size()) return std::nullopt;
  return value;
}

constexpr std::uint64_t bit_of(int signal) { return std::uint64_t{1} << (signal - 1); }

// The system calls that sleep in sigtimedwait, as /proc/TID/syscall numbers
// them in each ABI that a kernel of this machine's family runs (its own, the
// 32-bit compat ABI, the 32-bit ABI's time64 call, x32), and the width of
// the words of the awaited set in that ABI.
struct wait_call {
  long number;
  bool narrow;  // 32-bit words
};
#if defined(__x86_64__) || defined(__i386__)
constexpr std::array wait_calls{
    wait_call{128, false},               // x86-64
    wait_call{177, true},                // i386
    wait_call{421, true},                // i386, time64
    wait_call{0x40000000L + 523, true},  // x32
};
#elif defined(__aarch64__) || defined(__arm__)
constexpr std::array wait_calls{
    wait_call{137, false},  // arm64
    wait_call{177, true},   // arm
    wait_call{421, true},   // arm, time64
};
#elif defined(__mips__)
constexpr std::array wait_calls{
    wait_call{5126, false},  // n64
    wait_call{6126, true},   // n32
    wait_call{6421, true},   // n32, time64
    wait_call{4197, true},   // o32
    wait_call{4421, true},   // o32, time64
};
#elif defined(__powerpc__)
constexpr std::array wait_calls{
    wait_call{176, false},  // ppc64
    wait_call{176, true},   // ppc
    wait_call{421, true},   // ppc, time64
};
#elif defined(__s390__)
constexpr std::array wait_calls{
    wait_call{177, false},  // s390x
    wait_call{177, true},   // s390
    wait_call{421, true},   // s390, time64
};
#elif defined(__riscv)
constexpr std::array wait_calls{
    wait_call{137, false},  // riscv64
    wait_call{421, true},   // riscv32, time64
};
#else
constexpr std::array<wait_call, 0> wait_calls{};  // no sigwait call is recognised: no such evidence
#endif

}  // namespace

std::optional<std::string_view> field(std::string_view text, std::string_view key) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = part(text, at, end - at);
    if (begins_with(line, key)) {
      line.remove_prefix(key.size());
      return skip_blanks(line);
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<bool> set_holds(std::string_view hex, int signal) {
  const std::string_view digits = next_word(hex);
  constexpr std::size_t low_word_digits = 16;
  const auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (digits.size() < low_word_digits || !std::all_of(digits.begin(), digits.end(), is_hex)) {
    return std::nullopt;
  }
  const auto low_word = number<std::uint64_t>(part(digits, digits.size() - low_word_digits), 16);
  if (!low_word) return std::nullopt;
  return (*low_word & bit_of(signal)) != 0;
}

std::optional<stat_fields> parse_stat(std::string_view stat, int signal) {
  // The name ends at the last ')': it may hold ") (" itself.
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = part(stat, name_end + 1);
  // Fields 3 to 34: state, ..., num_threads (20), ..., sigignore (33), sigcatch (34).
  constexpr int first_field = 3;
  constexpr int threads_field = 20;
  constexpr int ignored_field = 33;
  constexpr int caught_field = 34;
  stat_fields fields{};
  for (int at = first_field; at <= caught_field; ++at) {
    const std::string_view word = next_word(rest);
    if (word.empty()) return std::nullopt;
    if (at == first_field) {
      if (word.size() != 1) return std::nullopt;
      fields.state = word.front();
    } else if (at == threads_field) {
      const auto threads = number<long>(word);
      if (!threads) return std::nullopt;
      fields.threads = *threads;
    } else if (at == ignored_field || at == caught_field) {
      const auto set = number<std::uint64_t>(word);
      if (!set) return std::nullopt;
      (at == ignored_field ? fields.ignores : fields.catches) = (*set & bit_of(signal)) != 0;
    }
  }
  return fields;
}

std::optional<status_fields> parse_status(std::string_view status, int signal) {
  const auto state = field(status, "State:");
  const auto process = field(status, "Tgid:");
  const auto blocked = field(status, "SigBlk:");
  const auto ignored = field(status, "SigIgn:");
  const auto caught = field(status, "SigCgt:");
  if (!state || state->empty() || !process || !blocked || !ignored || !caught) return std::nullopt;
  std::string_view process_word = *process;
  const auto process_id = number<pid_t>(next_word(process_word));
  const auto blocks = set_holds(*blocked, signal);
  const auto ignores = set_holds(*ignored, signal);
  const auto catches = set_holds(*caught, signal);
  if (!process_id || !blocks || !ignores || !catches) return std::nullopt;
  return status_fields{state->front(), *process_id, *blocks, *ignores, *catches};
}

std::optional<syscall_line> parse_syscall(std::string_view line) {
  std::string_view rest = line;
  const std::string_view first = next_word(rest);
  if (first == "running") return syscall_line{syscall_line::place::running, 0, 0};
  const auto call = number<long>(first);
  if (!call) return std::nullopt;
  if (*call == -1) return syscall_line{syscall_line::place::outside_call, 0, 0};
  const auto argument = number<std::uint64_t>(next_word(rest), 16);
  if (*call < 0 || !argument) return std::nullopt;
  return syscall_line{syscall_line::place::in_call, *call, *argument};
}

bool sleeps_in_sigwait(std::string_view wait_channel) { return begins_with(wait_channel, "do_sigtimedwait"); }

std::optional<pid_t> handle_pid(std::string_view fdinfo) {
  const auto pid = field(fdinfo, "Pid:");
  if (!pid) return std::nullopt;
  std::string_view rest = *pid;
  return number<pid_t>(next_word(rest));
}

std::optional<bool> signalfd_holds(std::string_view fdinfo, int signal) {
  const auto mask = field(fdinfo, "sigmask:");
  if (!mask) return std::nullopt;
  return set_holds(*mask, signal).value_or(false);
}

set_widths awaited_set_widths(long number, std::uint64_t address) {
  constexpr std::uint64_t narrow_addresses = std::uint64_t{1} << 32;
  set_widths widths{false, false};
  for (const wait_call& call : wait_calls) {
    if (call.number != number) continue;
    // A 32-bit ABI cannot name a set above 4 GiB.
    if (call.narrow && address < narrow_addresses) widths.narrow = true;
    if (!call.narrow) widths.wide = true;
  }
  return widths;
}

}  // namespace proc
