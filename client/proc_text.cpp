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

// The system calls that set a signal mask of their own for as long as they
// sleep, in each ABI that a kernel of this machine's family runs, and the
// argument that gives it: the mask itself, or a structure that may hold it.
// A call whose mask is always given has none.
struct mask_call {
  long number;
  int mask_argument;  // the index of the argument; -1: the call always takes a mask
};
constexpr int always = -1;
#if defined(__x86_64__) || defined(__i386__)
constexpr long x32 = 0x40000000L;
constexpr std::array mask_calls{
    // x86-64: rt_sigsuspend, pselect6, ppoll, epoll_pwait, io_uring_enter, epoll_pwait2
    mask_call{130, always},
    mask_call{270, 5},
    mask_call{271, 3},
    mask_call{281, 4},
    mask_call{426, 4},
    mask_call{441, 4},
    // i386, with the time64 calls
    mask_call{179, always},
    mask_call{308, 5},
    mask_call{309, 3},
    mask_call{319, 4},
    mask_call{413, 5},
    mask_call{414, 3},
    // x32
    mask_call{x32 + 130, always},
    mask_call{x32 + 270, 5},
    mask_call{x32 + 271, 3},
    mask_call{x32 + 281, 4},
    mask_call{x32 + 426, 4},
    mask_call{x32 + 441, 4},
};
#elif defined(__aarch64__) || defined(__arm__) || defined(__riscv)
constexpr std::array mask_calls{
    // arm64 and riscv, the kernel's generic numbers, with riscv32's time64 calls
    mask_call{133, always},
    mask_call{72, 5},
    mask_call{73, 3},
    mask_call{22, 4},
    mask_call{426, 4},
    mask_call{441, 4},
    mask_call{413, 5},
    mask_call{414, 3},
    // arm
    mask_call{179, always},
    mask_call{335, 5},
    mask_call{336, 3},
    mask_call{346, 4},
};
#elif defined(__mips__)
constexpr std::array mask_calls{
    // n64
    mask_call{5128, always},
    mask_call{5260, 5},
    mask_call{5261, 3},
    mask_call{5272, 4},
    mask_call{5426, 4},
    mask_call{5441, 4},
    // n32
    mask_call{6128, always},
    mask_call{6264, 5},
    mask_call{6265, 3},
    mask_call{6276, 4},
    mask_call{6413, 5},
    mask_call{6414, 3},
    mask_call{6426, 4},
    mask_call{6441, 4},
    // o32
    mask_call{4199, always},
    mask_call{4301, 5},
    mask_call{4302, 3},
    mask_call{4313, 4},
    mask_call{4413, 5},
    mask_call{4414, 3},
    mask_call{4426, 4},
    mask_call{4441, 4},
};
#elif defined(__powerpc__)
constexpr std::array mask_calls{
    // ppc64 and ppc alike
    mask_call{178, always}, mask_call{280, 5}, mask_call{281, 3}, mask_call{303, 4},
    mask_call{413, 5},      mask_call{414, 3}, mask_call{426, 4}, mask_call{441, 4},
};
#elif defined(__s390__)
constexpr std::array mask_calls{
    // s390x and s390 alike
    mask_call{179, always}, mask_call{301, 5}, mask_call{302, 3}, mask_call{312, 4},
    mask_call{413, 5},      mask_call{414, 3}, mask_call{426, 4}, mask_call{441, 4},
};
#else
// No call is known: a thread that shows the signal blocked is taken at its
// mask, as where these calls do not exist.
constexpr std::array<mask_call, 0> mask_calls{};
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

std::optional<pid_t> status_process(std::string_view status) {
  auto process = field(status, "Tgid:");
  // Only a whole line: the text may be the start of the file, cut within it.
  if (!process || process->data() + process->size() == status.data() + status.size()) return std::nullopt;
  return number<pid_t>(next_word(*process));
}

std::optional<status_fields> parse_status(std::string_view status, int signal) {
  const auto state = field(status, "State:");
  const auto process_id = status_process(status);
  const auto blocked = field(status, "SigBlk:");
  const auto ignored = field(status, "SigIgn:");
  const auto caught = field(status, "SigCgt:");
  if (!state || state->empty() || !blocked || !ignored || !caught) return std::nullopt;
  const auto blocks = set_holds(*blocked, signal);
  const auto ignores = set_holds(*ignored, signal);
  const auto catches = set_holds(*caught, signal);
  if (!process_id || !blocks || !ignores || !catches) return std::nullopt;
  return status_fields{state->front(), *process_id, *blocks, *ignores, *catches};
}

std::optional<syscall_line> parse_syscall(std::string_view line) {
  std::string_view rest = line;
  const std::string_view first = next_word(rest);
  syscall_line parsed{syscall_line::place::running, 0, {}, 0, 0};
  if (first == "running") return parsed;
  const auto call = number<long>(first);
  if (!call || *call < -1) return std::nullopt;
  const auto hex_word = [&rest]() { return number<std::uint64_t>(next_word(rest), 16); };
  if (*call >= 0) {
    parsed.number = *call;
    for (std::uint64_t& argument : parsed.arguments) {
      const auto word = hex_word();
      if (!word) return std::nullopt;
      argument = *word;
    }
  }
  const auto stack = hex_word();
  const auto instruction = hex_word();
  if (!stack || !instruction || !next_word(rest).empty()) return std::nullopt;
  parsed.where = *call == -1 ? syscall_line::place::outside_call : syscall_line::place::in_call;
  parsed.stack = *stack;
  parsed.instruction = *instruction;
  return parsed;
}

bool shows_a_mask_of_the_call(const syscall_line& line) {
  if (line.where != syscall_line::place::in_call) return false;
  return std::any_of(mask_calls.begin(), mask_calls.end(), [&line](const mask_call& call) {
    if (call.number != line.number) return false;
    return call.mask_argument == always || line.arguments[static_cast<std::size_t>(call.mask_argument)] != 0;
  });
}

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
