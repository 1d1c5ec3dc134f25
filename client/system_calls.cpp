#include "client/system_calls.hpp"

#include <array>
#include <span>

namespace calls {
namespace {

// The calls of each ABI, as the kernel's headers number them (the tests
// hold these to the headers of each).
#if defined(__x86_64__) || defined(__i386__)
constexpr long x32 = 0x40000000L;
constexpr std::array known_family{
    abi{"x86_64", false, 128, 0, 130, 270, 0, 271, 0, 281, 441, 426, 333, 0, 0},
    abi{"i386", true, 177, 421, 179, 308, 413, 309, 414, 319, 441, 426, 385, 416, 72},
    abi{"x32", true, x32 + 523, 0, x32 + 130, x32 + 270, 0, x32 + 271, 0, x32 + 281, x32 + 441, x32 + 426,
        x32 + 333, 0, 0},
};
#elif defined(__aarch64__) || defined(__arm__)
constexpr std::array known_family{
    abi{"arm64", false, 137, 0, 133, 72, 0, 73, 0, 22, 441, 426, 292, 0, 0},
    // An arm64 process makes none of arm's calls.
    abi{"arm", true, 177, 421, 179, 335, 413, 336, 414, 346, 441, 426, 399, 416, 72, true, true},
};
#elif defined(__riscv)
constexpr std::array known_family{
    abi{"riscv64", false, 137, 0, 133, 72, 0, 73, 0, 22, 441, 426, 292, 0, 0},
    abi{"riscv32", true, 0, 421, 133, 0, 413, 0, 414, 22, 441, 426, 0, 416, 0},
};
#elif defined(__mips__)
constexpr std::array known_family{
    abi{"mips n64", false, 5126, 0, 5128, 5260, 0, 5261, 0, 5272, 5441, 5426, 5328, 0, 0},
    abi{"mips n32", true, 6126, 6421, 6128, 6264, 6413, 6265, 6414, 6276, 6441, 6426, 6332, 6416, 0},
    // Its calls' late arguments are on the stack.
    abi{"mips o32", true, 4197, 4421, 4199, 4301, 4413, 4302, 4414, 4313, 4441, 4426, 4368, 4416, 4072,
        false},
};
#elif defined(__powerpc__)
constexpr std::array known_family{
    abi{"ppc64", false, 176, 0, 178, 280, 0, 281, 0, 303, 441, 426, 388, 0, 72},
    abi{"ppc", true, 176, 421, 178, 280, 413, 281, 414, 303, 441, 426, 388, 416, 72},
};
#elif defined(__s390__)
constexpr std::array known_family{
    abi{"s390x", false, 177, 0, 179, 301, 0, 302, 0, 312, 441, 426, 382, 0, 72},
    abi{"s390", true, 177, 421, 179, 301, 413, 302, 414, 312, 441, 426, 382, 416, 72},
};
#else
constexpr std::array<abi, 0> known_family{};
#endif

#if defined(SIGNAL_NOTIFY_WITHOUT_CALL_TABLES)
// A build as for a family not known here, to test what the client does there.
constexpr std::span<const abi> family = std::span<const abi>(known_family).first(0);
#else
constexpr std::span<const abi> family = known_family;
#endif

constexpr bool is(long number, long call) { return call != 0 && number == call; }

// The addresses that a 32-bit ABI can name: those below 4 GiB.
constexpr std::uint64_t narrow_addresses = std::uint64_t{1} << 32;

// io_uring_enter's flags: its argument is a struct io_uring_getevents_arg,
// whose first member is the mask's address, a 64-bit word in every ABI; or,
// with the second flag too, is in a region registered with the ring, which
// the client does not read.
constexpr std::uint64_t io_uring_extended_argument = 1U << 3;
constexpr std::uint64_t io_uring_registered_argument = 1U << 6;

// How one ABI's call shows a mask, where the number is its.
call_mask mask_in(const abi& calls, const proc::syscall_line& line) {
  const long number = line.number;
  const auto& arguments = line.arguments;
  const auto given = [](std::uint64_t mask) {
    return call_mask{mask != 0 ? call_mask::kind::own : call_mask::kind::none};
  };
  const widths pointer{calls.narrow, !calls.narrow};
  // Not this ABI's call: a 32-bit process has nothing above 4 GiB.
  if (calls.in_32_bit_processes_alone &&
      (line.stack >= narrow_addresses || line.instruction >= narrow_addresses))
    return {call_mask::kind::none};
  if (is(number, calls.sigsuspend) || is(number, calls.old_sigsuspend)) return {call_mask::kind::own};
  if (is(number, calls.ppoll) || is(number, calls.ppoll_time64)) return given(arguments[3]);
  // The others name their mask in a late argument, which this ABI may hide.
  const bool pair = is(number, calls.pselect6) || is(number, calls.pselect6_time64) ||
                    is(number, calls.io_pgetevents) || is(number, calls.io_pgetevents_time64);
  const bool late = is(number, calls.epoll_pwait) || is(number, calls.epoll_pwait2) || pair ||
                    is(number, calls.io_uring_enter);
  if (late && !calls.shows_late_arguments) return {call_mask::kind::own};
  if (is(number, calls.epoll_pwait) || is(number, calls.epoll_pwait2)) return given(arguments[4]);
  // The sixth argument is the address of a pair: the mask's address, then its size.
  if (pair) {
    if (arguments[5] == 0) return {call_mask::kind::none};
    return {call_mask::kind::at, arguments[5], pointer};
  }
  if (is(number, calls.io_uring_enter)) {
    const std::uint64_t flags = arguments[3];
    if (arguments[4] == 0) return {call_mask::kind::none};
    if ((flags & io_uring_extended_argument) == 0 || (flags & io_uring_registered_argument) != 0)
      return {call_mask::kind::own};
    return {call_mask::kind::at, arguments[4], {false, true}};
  }
  return {call_mask::kind::none};
}

}  // namespace

std::span<const abi> this_family() { return family; }

widths awaited_set(const proc::syscall_line& line) {
  widths found{false, false};
  if (line.where != proc::syscall_line::place::in_call) return found;
  for (const abi& calls : family) {
    if (!is(line.number, calls.sigtimedwait) && !is(line.number, calls.sigtimedwait_time64)) continue;
    // A 32-bit ABI cannot name a set above 4 GiB.
    if (calls.narrow && line.arguments[0] < narrow_addresses) found.narrow = true;
    if (!calls.narrow) found.wide = true;
  }
  return found;
}

call_mask mask_of(const proc::syscall_line& line) {
  if (line.where != proc::syscall_line::place::in_call) return {call_mask::kind::none};
  if (family.empty()) return {call_mask::kind::own};
  // A number that names a call of another kind in another ABI is taken as
  // the one that may show a mask; a word that two ABIs of different widths
  // name is read both ways. No number names pselect6 or io_pgetevents in
  // one ABI and io_uring_enter in another, so the word is at one address.
  call_mask found{call_mask::kind::none};
  for (const abi& calls : family) {
    const call_mask mask = mask_in(calls, line);
    if (mask.what == call_mask::kind::own) return mask;
    if (mask.what != call_mask::kind::at) continue;
    found.what = call_mask::kind::at;
    found.address = mask.address;
    found.width.narrow = found.width.narrow || mask.width.narrow;
    found.width.wide = found.width.wide || mask.width.wide;
  }
  return found;
}

}  // namespace calls
