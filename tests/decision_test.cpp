// The client's decision on canned readings of a process, and its looking
// again, without a process: every rule, every reason to refuse, and every
// state that may be passing.
#include "client/decision.hpp"

#include <cerrno>
#include <chrono>
#include <numeric>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "client/look_again.hpp"
#include "client/system_calls.hpp"
#include "gtest/gtest.h"

namespace {

using namespace decision;
using evidence::first_pause;
using evidence::longest_pause;
using evidence::passing_pauses;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using place = proc::syscall_line::place;

// The calls as this family's first ABI numbers them, and one that no table
// holds; none where the family is not known here.
const calls::abi* const first_abi = calls::this_family().empty() ? nullptr : calls::this_family().data();
// Picks the first narrow ABI of the family that has a number for sigtimedwait. A 0 there is
// skipped as no number at all, so the 32-bit cases are not built on a call that the ABI does not
// give. It stays null where nothing fits, and thread_cases() then leaves those cases out.
const calls::abi* const narrow_abi = [] {
  for (const calls::abi& abi : calls::this_family()) {
    if (abi.narrow && abi.sigtimedwait != 0) return &abi;
  }
  return static_cast<const calls::abi*>(nullptr);
}();
constexpr long other_call = 7;

constexpr pid_t process_id = 4821;
constexpr std::uint64_t set_address = 0x7ffd8847f400;
// Signal n is bit n - 1 of a mask, so signal 1 is the lowest bit. Where SIGUSR1 is 10, this is 1
// << 9, or 0x200. The 64-bit type matters because a set covers signals up to 64.
constexpr std::uint64_t usr1_bit = std::uint64_t{1} << (SIGUSR1 - 1);

// The last two values are the same for whatever call is built here, so two lines with the same
// number and arguments are equal. That is what lets still() stand for a thread that has not moved.
// Arguments not given are 0, which the mask cases rely on for a null pointer.
proc::syscall_line in_call(long number, std::array<std::uint64_t, 6> arguments = {}) {
  return {place::in_call, number, arguments, 0x7ffd8847f3f0, 0x7f6323fa8c43};
}
const proc::syscall_line running{place::running, 0, {}, 0, 0};
const proc::syscall_line outside_call{place::outside_call, 0, {}, 0x7ffd8847f3f0, 0x7f6323fa8c43};
// Changes the stack and nothing else: 0x7ffd8847f3f0 becomes 0x7ffd8847f400, while the call and
// its arguments stay. A thread that left a call and came back to the same one deeper or higher on
// its stack looks like this, so comparing the call numbers alone would miss it.
proc::syscall_line moved(proc::syscall_line line) {
  line.stack += 16;
  return line;
}

// The parameters and the fields are in different orders: here catches comes before ignores, in the
// initializer after it. So status('R', false, true) gives {'R', 3, false, false, true}, a thread
// that catches. The second field is kept above 0 because the case past_its_exit has 0 there, and
// that counts as a thread that is gone.
proc::status_fields status(char state, bool blocks, bool catches = false, bool ignores = false) {
  return {state, 3, blocks, ignores, catches};
}
// A thread whose call and status have been read.
thread_reads thread(const proc::syscall_line& call, const proc::status_fields& shown, pid_t id = 7) {
  // The words in memory and the second look at the call are left unread, so judge() has to ask for
  // them if it needs them. Cases that are to get past that point add them with words(), still() or
  // again().
  thread_reads seen{.id = id};
  seen.call = reading<proc::syscall_line>{0, call};
  seen.status = reading<proc::status_fields>{0, shown};
  return seen;
}

// Takes the readings by value and changes the copy, so a base such as blocking can serve many
// cases without one case altering the next.
template <typename change_type>
thread_reads with(thread_reads seen, const change_type& change) {
  change(seen);
  return seen;
}
// Sets the second reading of the call, which judge() compares with the first to tell whether the
// thread stayed where it was while its other readings were made.
thread_reads again(thread_reads seen, const proc::syscall_line& line) {
  seen.call_again = reading<proc::syscall_line>{0, line};
  return seen;
}
// The second reading repeats the first. The call must already have been read, since its value is
// taken without a check; thread() sees to that.
thread_reads still(const thread_reads& seen) { return again(seen, seen.call->value); }
// Sets the word read at the wide width alone. An error goes in the same way: {EIO} is a reading
// that failed, {0, 0} one that succeeded and found 0, and the two lead to different findings.
thread_reads wide(thread_reads seen, reading<std::uint64_t> word) {
  seen.wide_word = word;
  return seen;
}
thread_reads narrow(thread_reads seen, reading<std::uint64_t> word) {
  seen.narrow_word = word;
  return seen;
}
// The words at each width that a call may name, as read: where one number
// names the call in ABIs of either width (ppc, s390), both are read.
thread_reads words(thread_reads seen, reading<std::uint64_t> word) { return narrow(wide(seen, word), word); }
// The first of them to be read.
thread_read first_word(const calls::widths& width) {
  // Where both widths apply, the narrow word is asked for first. The pselect6 case uses this to
  // expect the right read on whatever family the test is built for.
  return width.narrow ? thread_read::narrow_word : thread_read::wide_word;
}

// What judge() must give: the next read, or a finding.
struct expected_step {
  // Set when judge() should ask for another read; only this and the address are then compared.
  // When empty, the finding, its error and its file are compared instead.
  std::optional<thread_read> read;
  std::uint64_t address = 0;
  thread_finding found = thread_finding::gone;
  int error = 0;
  std::string file = {};
};
// The fields after the address keep their defaults, which the test does not look at when a read is
// expected.
expected_step reads(thread_read what, std::uint64_t address = 0) { return {what, address}; }
// The file is the path under the process's folder that could not be read, such as task/7/status
// for the thread id 7 that thread() gives by default. It stays empty for findings that name no
// file.
expected_step finds(thread_finding what, int error = 0, std::string file = {}) {
  return {std::nullopt, 0, what, error, std::move(file)};
}

struct thread_case {
  const char* name;
  thread_reads seen;
  expected_step expected;
};

// GoogleTest finds this by its argument's type and calls it to show a parameter. Without it, a
// failing case would be shown as the raw bytes of the struct.
void PrintTo(const thread_case& test, std::ostream* out) { *out << test.name; }

// A function and not a fixed table, because the calls that carry a signal set or a mask have
// different numbers on each family. The list grows in three stages: cases that need no call table,
// cases for the first ABI, and cases for a 32-bit ABI. Each later stage is left out where its
// table is missing.
std::vector<thread_case> thread_cases() {
  using enum thread_finding;
  // Has an id and no readings, the state in which judge() is first called. The id is the one that
  // the expected paths below contain.
  const thread_reads nothing{.id = 7};
  const thread_reads asleep_elsewhere = thread(in_call(other_call), status('S', false));
  // Differs from asleep_elsewhere in the blocked flag alone. The call is one that gives no mask of
  // its own, so a finding of blocks rests on the thread's own mask.
  const thread_reads blocking = thread(in_call(other_call), status('S', true));
  std::vector<thread_case> cases = {
      // In this order: the call, the status, the call again.
      {"first_its_call", nothing, reads(thread_read::call)},
      {"then_its_status",
       with(nothing,
            [](thread_reads& t) {
              // The call is read but the status is not, so judge() must go on to the status even
              // for a thread on a processor: whether it blocks, catches or ignores the signal is
              // known from there.
              t.call = reading<proc::syscall_line>{0, running};
            }),
       reads(thread_read::status)},
      {"gone_at_its_call",
       with(nothing, [](thread_reads& t) { t.call = reading<proc::syscall_line>{ESRCH}; }), finds(gone)},
      {"gone_at_its_status",
       with(blocking, [](thread_reads& t) { t.status = reading<proc::status_fields>{ENOENT}; }), finds(gone)},
      {"status_unreadable",
       with(blocking, [](thread_reads& t) { t.status = reading<proc::status_fields>{EMFILE}; }),
       finds(unreadable, EMFILE, "task/7/status")},
      {"status_not_as_written",
       with(blocking,
            [](thread_reads& t) { t.status = reading<proc::status_fields>{io::unexpected_contents}; }),
       finds(unreadable, io::unexpected_contents, "task/7/status")},
      {"ended", thread(outside_call, status('Z', false)), finds(gone)},
      {"dead", thread(outside_call, status('X', true)), finds(gone)},
      // At the end of its exit, still on a processor, its signal state let go of.
      {"past_its_exit", thread(running, {'R', 0, false, false, false}), finds(gone)},
      {"catches_now", thread(running, status('R', false, true)), finds(catches)},
      {"ignores_now", thread(running, status('R', false, false, true)), finds(ignores)},
      {"catches_though_its_call_is_unreadable",
       with(thread(running, status('S', false, true)),
            [](thread_reads& t) { t.call = reading<proc::syscall_line>{EPERM}; }),
       finds(catches)},
      {"call_unreadable",
       with(blocking, [](thread_reads& t) { t.call = reading<proc::syscall_line>{EPERM}; }),
       finds(wait_unreadable, EPERM)},
      {"call_not_as_written",
       with(blocking, [](thread_reads& t) { t.call = reading<proc::syscall_line>{io::unexpected_contents}; }),
       finds(unreadable, io::unexpected_contents, "task/7/syscall")},

      // On a processor.
      {"running_at_its_default", thread(running, status('R', false)), finds(exposed)},
      {"running_blocking", thread(running, status('R', true)), finds(blocks_for_now)},
      {"asleep_by_its_status_running_by_its_call", thread(running, status('S', false)), finds(passing)},
      {"asleep_blocking_by_its_status_running_by_its_call", thread(running, status('S', true)),
       finds(blocks_for_now)},

      // At its default, in a call or outside one: looked at again first.
      {"at_its_default_in_a_call", asleep_elsewhere, reads(thread_read::call_again)},
      {"at_its_default_where_it_stayed", still(asleep_elsewhere), finds(exposed)},
      {"at_its_default_outside_a_call", still(thread(outside_call, status('S', false))), finds(exposed)},
      {"runnable_at_its_default_in_a_call", still(thread(in_call(other_call), status('R', false))),
       finds(exposed)},
      {"at_its_default_and_moved", again(asleep_elsewhere, moved(in_call(other_call))), finds(passing)},
      {"at_its_default_and_gone",
       with(asleep_elsewhere, [](thread_reads& t) { t.call_again = reading<proc::syscall_line>{ENOENT}; }),
       finds(gone)},
      {"at_its_default_and_its_call_unreadable_again",
       with(asleep_elsewhere, [](thread_reads& t) { t.call_again = reading<proc::syscall_line>{EMFILE}; }),
       finds(wait_unreadable, EMFILE)},

      // Blocking, by its own mask.
      {"blocking_asleep", blocking, reads(thread_read::call_again)},
      {"blocking_where_it_stayed", still(blocking), finds(blocks)},
      {"blocking_outside_a_call", still(thread(outside_call, status('D', true))), finds(blocks)},
      {"blocking_and_moved", again(blocking, running), finds(blocks_for_now)},
      {"blocking_runnable_in_a_call", still(thread(in_call(other_call), status('R', true))),
       finds(blocks_for_now)},
      {"blocking_stopped", still(thread(in_call(other_call), status('T', true))), finds(stopped)},
      {"blocking_traced", still(thread(outside_call, status('t', true))), finds(stopped)},
  };
  // The cases so far use a number that no table holds, or no call at all, so they apply on an
  // unknown family too. Those below need real numbers.
  if (first_abi == nullptr) return cases;

  // In sigwait.
  const calls::abi& abi = *first_abi;
  // The first argument of sigtimedwait is the address of the set it waits for. The thread's own
  // mask does not block the signal here: it is the set in memory that tells a waiter from a thread
  // at its default, so judge() has to ask for the word at set_address.
  const thread_reads waiting = thread(in_call(abi.sigtimedwait, {set_address}), status('S', false));
  // The position of the mask differs by call: it is the fourth argument of ppoll, the fifth of
  // epoll_pwait and epoll_pwait2, and for pselect6 the first word of a pair that the sixth
  // argument points to. A null mask leaves the thread's own in force, so {3, 1, 0, 0, 8} in ppoll
  // gives blocks and {3, 1, 0, 0x7ffc, 8} gives own_mask. For io_uring_enter, 8 in the fourth
  // argument makes the fifth an address to read first; without it the fifth is the mask. 1U << 14
  // is signal 15, not SIGUSR1.
  const std::vector<thread_case> waits_cases = {
      {"waiting_its_set_first", waiting, reads(thread_read::wide_word, set_address)},
      {"waiting_then_where_it_is", words(waiting, {0, usr1_bit}), reads(thread_read::call_again)},
      {"waits", still(words(waiting, {0, usr1_bit | 1})), finds(thread_finding::waits)},
      {"waits_for_another_signal", still(words(waiting, {0, 1U << 14})), finds(thread_finding::exposed)},
      {"left_while_its_set_was_read", again(words(waiting, {0, usr1_bit}), running),
       finds(thread_finding::passing)},
      {"came_back_elsewhere", again(words(waiting, {0, usr1_bit}), moved(waiting.call->value)),
       finds(thread_finding::passing)},
      {"its_set_unreadable", words(waiting, {EIO}), finds(thread_finding::wait_unreadable, EIO)},
      {"on_its_way_in_or_out", thread(in_call(abi.sigtimedwait, {set_address}), status('R', false)),
       finds(thread_finding::passing)},
      {"stopped_in_it_at_its_default", thread(in_call(abi.sigtimedwait, {set_address}), status('T', false)),
       finds(thread_finding::exposed)},
      {"blocking_in_it", still(thread(in_call(abi.sigtimedwait, {set_address}), status('S', true))),
       finds(thread_finding::blocks)},
      {"stopped_in_it_blocking", still(thread(in_call(abi.sigtimedwait, {set_address}), status('T', true))),
       finds(thread_finding::stopped)},

      // Blocking by a mask of its call's, or a mask that its call was not given.
      {"in_sigsuspend", thread(in_call(abi.sigsuspend, {0x7ffc, 8}), status('S', true)),
       finds(thread_finding::own_mask)},
      {"in_ppoll_with_a_mask", thread(in_call(abi.ppoll, {3, 1, 0, 0x7ffc, 8}), status('S', true)),
       finds(thread_finding::own_mask)},
      {"in_ppoll_without", still(thread(in_call(abi.ppoll, {3, 1, 0, 0, 8}), status('S', true))),
       finds(thread_finding::blocks)},
      {"in_epoll_pwait_with_a_mask",
       thread(in_call(abi.epoll_pwait, {3, 4, 1, 0, 0x7ffc, 8}), status('S', true)),
       finds(thread_finding::own_mask)},
      {"in_epoll_pwait2_without",
       still(thread(in_call(abi.epoll_pwait2, {3, 4, 1, 0x7ffc, 0, 8}), status('S', true))),
       finds(thread_finding::blocks)},
      {"in_pselect6_its_pair_first",
       thread(in_call(abi.pselect6, {4, 1, 0, 0, 0, 0x7ffc}), status('S', true)),
       reads(first_word(calls::mask_of(in_call(abi.pselect6, {4, 1, 0, 0, 0, 0x7ffc})).width), 0x7ffc)},
      {"in_pselect6_with_a_mask",
       words(thread(in_call(abi.pselect6, {4, 1, 0, 0, 0, 0x7ffc}), status('S', true)), {0, 0x7ffd8847f400}),
       finds(thread_finding::own_mask)},
      {"in_pselect6_with_none",
       still(words(thread(in_call(abi.pselect6, {4, 1, 0, 0, 0, 0x7ffc}), status('S', true)), {0, 0})),
       finds(thread_finding::blocks)},
      {"in_pselect6_its_pair_unreadable",
       words(thread(in_call(abi.pselect6, {4, 1, 0, 0, 0, 0x7ffc}), status('S', true)), {EIO}),
       finds(thread_finding::wait_unreadable, EIO)},
      {"in_select", still(thread(in_call(abi.pselect6, {4, 1, 0, 0, 0, 0}), status('S', true))),
       finds(thread_finding::blocks)},
      {"in_io_uring_enter_its_argument_first",
       thread(in_call(abi.io_uring_enter, {3, 0, 1, 1 | 8, 0x7ffc, 24}), status('S', true)),
       reads(thread_read::wide_word, 0x7ffc)},
      {"in_io_uring_enter_with_a_mask",
       words(thread(in_call(abi.io_uring_enter, {3, 0, 1, 1 | 8, 0x7ffc, 24}), status('S', true)),
             {0, 0x7ffd}),
       finds(thread_finding::own_mask)},
      {"in_io_uring_enter_with_none",
       still(words(thread(in_call(abi.io_uring_enter, {3, 0, 1, 1 | 8, 0x7ffc, 24}), status('S', true)),
                   {0, 0})),
       finds(thread_finding::blocks)},
      {"in_io_uring_enter_given_a_mask",
       thread(in_call(abi.io_uring_enter, {3, 0, 1, 1, 0x7ffc, 8}), status('S', true)),
       finds(thread_finding::own_mask)},
      {"in_io_uring_enter_given_a_registered_argument",
       thread(in_call(abi.io_uring_enter, {3, 0, 1, 1 | 8 | 64, 0x40, 24}), status('S', true)),
       finds(thread_finding::own_mask)},
      {"in_io_uring_enter_given_nothing",
       still(thread(in_call(abi.io_uring_enter, {3, 0, 1, 1 | 8, 0, 0}), status('S', true))),
       finds(thread_finding::blocks)},
      {"in_ppoll_with_a_mask_at_its_default",
       still(thread(in_call(abi.ppoll, {3, 1, 0, 0x7ffc, 8}), status('S', false))),
       finds(thread_finding::exposed)},
  };
  // Copied in as a block; the order of the list affects the order of the runs and nothing else,
  // since each case carries its whole input.
  cases.insert(cases.end(), waits_cases.begin(), waits_cases.end());
  // Also reached where the family has a narrow ABI but none with a sigtimedwait number, as
  // narrow_abi is then null.
  if (narrow_abi == nullptr) return cases;

  // The 32-bit ABI's call, and its set in 32-bit words.
  const thread_reads narrow_waiting =
      thread(in_call(narrow_abi->sigtimedwait, {0xffd1c0a8}), status('S', false));
  // The address 0xffd1c0a8 fits in 32 bits, so it is valid for the narrow ABI, and the narrow word
  // is expected to be asked for first. The second case sets both widths through words(), so it
  // holds as well on a family where a wide ABI has the same call number and its word is needed
  // too.
  const std::vector<thread_case> narrow_cases = {
      {"waiting_in_32_bits", narrow_waiting, reads(thread_read::narrow_word, 0xffd1c0a8)},
      {"waits_in_32_bits", still(words(narrow_waiting, {0, usr1_bit})), finds(thread_finding::waits)},
  };
  // A 32-bit ABI cannot name a set above 4 GiB: no sigwait there, unless a
  // 64-bit ABI has the same number.
  const proc::syscall_line above_4_gib = in_call(narrow_abi->sigtimedwait, {0x100000000});
  // 0x100000000 is one more than the highest 32-bit address, 0xffffffff. If awaited_set() finds no
  // width that fits, the call is no sigwait for this thread and it is treated like any sleeper at
  // its default, whose next read is the call again. If a wide ABI shares the number, the address
  // is good for that one and this expectation would be wrong, so the case is dropped.
  if (!calls::awaited_set(above_4_gib).any()) {
    cases.push_back({"a_32_bit_set_above_4_gib", thread(above_4_gib, status('S', false)),
                     reads(thread_read::call_again)});
  }
  cases.insert(cases.end(), narrow_cases.begin(), narrow_cases.end());
  return cases;
}

class judging : public testing::TestWithParam<thread_case> {};

// judge() is called once, with the readings a caller would have by then, and its single step is
// checked. A whole run is covered by cases that follow one another, each with one reading more:
// first_its_call, then_its_status, then at_its_default_in_a_call.
TEST_P(judging, a_thread_by_what_is_read_of_it) {
  const thread_case& test = GetParam();
  const thread_step step = judge(test.seen);
  // An assertion that ends the test, since the lines below read through both optionals and may do
  // so only when the two agree.
  ASSERT_EQ(step.read.has_value(), test.expected.read.has_value());
  if (step.read) {
    EXPECT_EQ(step.read->what, *test.expected.read);
    EXPECT_EQ(step.read->address, test.expected.address);
    // The finding means something only when no further read is asked for, so it is not compared
    // here.
    return;
  }
  EXPECT_EQ(step.found.what, test.expected.found);
  EXPECT_EQ(step.found.error, test.expected.error);
  EXPECT_EQ(step.found.file.view(), test.expected.file);
}

// GoogleTest takes the name for each case from this function. The names must be unique within the
// list and made of letters, digits and underscores, or the program stops when it registers the
// tests.
INSTANTIATE_TEST_SUITE_P(decision, judging, testing::ValuesIn(thread_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A set that holds the signal in both widths where a number names the call
// in ABIs of either: both readings must hold it.
TEST(decision, a_set_read_both_ways_must_hold_the_signal_both_ways) {
  // Goes through the pairs of ABIs in the family, since which of them share a number is known from
  // the table alone. Where no pair shares one, nothing is checked and the test passes.
  for (const calls::abi& wide_abi : calls::this_family()) {
    for (const calls::abi& narrow_one : calls::this_family()) {
      // Keeps a pair only if the first is wide, the second narrow and the number the same. With
      // different numbers, the number already tells the width and there would be one reading, not
      // two.
      if (wide_abi.narrow || !narrow_one.narrow || wide_abi.sigtimedwait != narrow_one.sigtimedwait) continue;
      // The address is below 4 GiB, so either width can name it. A higher one would rule out the
      // narrow ABI and leave the wide reading to decide by itself.
      const thread_reads both = thread(in_call(wide_abi.sigtimedwait, {0xffd1c0a8}), status('S', false));
      // With the bit in both words the thread waits whichever ABI it uses. In the two checks after
      // this, one word is 0: under one of the ABIs the thread would not be waiting and the signal
      // would act by its default, so the finding must be exposed.
      EXPECT_EQ(judge(still(wide(narrow(both, {0, usr1_bit}), {0, usr1_bit}))).found.what,
                thread_finding::waits);
      EXPECT_EQ(judge(still(wide(narrow(both, {0, usr1_bit}), {0, 0}))).found.what, thread_finding::exposed);
      EXPECT_EQ(judge(still(wide(narrow(both, {0, 0}), {0, usr1_bit}))).found.what, thread_finding::exposed);
    }
  }
}

// What the threads add up to, found in any order.
TEST(decision, the_most_telling_thread_stands_for_them_all) {
  using enum thread_finding;
  // The order is the rank that fold() must give, lowest first. Findings that settle the matter by
  // themselves are not in it; they are tried further down against passing, the highest here.
  const std::vector<thread_finding> from_least_to_most = {gone,           waits,    blocks,          stopped,
                                                          blocks_for_now, own_mask, wait_unreadable, passing};
  for (std::size_t less = 0; less < from_least_to_most.size(); ++less) {
    for (std::size_t more = less + 1; more < from_least_to_most.size(); ++more) {
      // Each pair is folded in both orders, so a fold that merely kept the first or the last
      // thread would fail. Eight findings make 28 pairs and so 56 runs.
      for (const bool more_first : {false, true}) {
        threads_seen seen;
        // Ids go by the order of arrival, 1 and then 2, not by rank. The thread expected below is
        // therefore 1 when the higher finding came first and 2 otherwise.
        const std::pair<pid_t, thread_finding> first{1, from_least_to_most[more_first ? more : less]};
        const std::pair<pid_t, thread_finding> second{2, from_least_to_most[more_first ? less : more]};
        // fold() gives back the new total and it must be assigned: the total carries what earlier
        // threads added.
        for (const auto& [id, what] : {first, second}) seen = fold(seen, id, {what});
        EXPECT_EQ(seen.most_telling.what, from_least_to_most[more]) << less << " " << more;
        EXPECT_EQ(seen.most_telling_thread, more_first ? 1 : 2);
        // None of these ends the look through the threads, as a thread read later could still
        // outrank them.
        EXPECT_FALSE(settled_by(seen));
      }
    }
  }
  // Starts from passing, which outranks the other findings above, so a settling finding that
  // replaces it also beats them. settled_by() then tells that no more threads have to be read.
  for (const thread_finding settling : {exposed, unreadable, catches, ignores}) {
    threads_seen seen = fold({}, 1, {passing});
    seen = fold(seen, 2, {settling});
    EXPECT_TRUE(settled_by(seen));
    EXPECT_EQ(seen.most_telling.what, settling);
  }
  // The waiter is kept apart from the most telling thread. Here blocks outranks waits, so thread 2
  // is the most telling, yet the id of thread 3 must survive, because a process whose other
  // threads all block is reported with its waiter. first_alive passes over thread 1, which is
  // gone.
  threads_seen seen = fold(fold(fold({}, 1, {gone}), 2, {blocks}), 3, {waits});
  EXPECT_EQ(seen.first_alive, 2) << "the first thread that has not ended";
  EXPECT_EQ(seen.waiter, 3);
  EXPECT_EQ(fold(seen, 4, {waits}).waiter, 3) << "the first waiter";
  for (const thread_finding alike : from_least_to_most) {
    // Two threads that are gone leave none alive to name, so nothing is expected of the id in that
    // case.
    if (alike == gone) continue;
    EXPECT_EQ(fold(fold({}, 1, {alike}), 2, {alike}).most_telling_thread, 1) << "of two alike, the first";
  }
}

// A process, from the id given to the verdict.
struct expected_decision {
  // As in expected_step: when set, only the read and the id are compared, and when empty the
  // fields from what onward are.
  std::optional<process_read> read;
  pid_t id = 0;
  finding what = finding::failed;
  // A verdict that is not settled describes a state that may be passing, and look_again() tries it
  // again even with no time to wait. The tests name this value where it is false.
  bool settled = true;
  int error = 0;
  pid_t thread = 0;
  // The process that a thread's id belongs to, 4800 in the cases that end in thread_of. It stays 0
  // in the others.
  pid_t process = 0;
  std::string file = {};
};
expected_decision asks(process_read what, pid_t id = 0) { return {what, id}; }
expected_decision gives(finding what, bool settled = true) { return {std::nullopt, 0, what, settled}; }
// The verdict is settled: the state it reports is an error that was read, not a moment between two
// states. thread and process are passed as 0 to reach the file, which is the last field.
expected_decision gives_error(finding what, int error, std::string file = {}) {
  return {std::nullopt, 0, what, true, error, 0, 0, std::move(file)};
}
// For verdicts that name the thread they rest on: the waiter for waits_in_sigwait, the most
// telling thread for runs_blocking and own_mask.
expected_decision gives_thread(finding what, pid_t thread, bool settled = true) {
  return {std::nullopt, 0, what, settled, 0, thread};
}

struct process_case {
  const char* name;
  process_reads seen;
  expected_decision expected;
};

void PrintTo(const process_case& test, std::ostream* out) { *out << test.name; }

// Differs from process_id, so the process is not at once found to be an ancestor of the client.
// The case the_clients_parent sets the two equal on purpose.
constexpr pid_t client_parent = 3999;
constexpr unsigned long long started = 5000;  // the process's start, in clock ticks

// Fills in the id after the case has given the rest, so a case names only the fields it is about.
// where is a copy, so changing it leaves a shared location such as ours alone.
process_reads located(target::location where) {
  where.id = process_id;
  return {.where = where, .client_parent = client_parent};
}
// The id was read without an error and is the same one that the client uses. The other fields keep
// their defaults, which stand for a process found in the ordinary way; the cases below change them
// one at a time.
const target::location ours{.proc_id = {0, process_id}};

// Here too the flags change places: stat_of('S', true) gives {'S', 1, 5000, false, true}, a
// process that catches. The parent is 1.
proc::stat_fields stat_of(char state, bool catches = false, bool ignores = false) {
  return {state, 1, started, ignores, catches};
}

// Its stat read, and the client's parent, an ancestor that started before it.
process_reads with_stat(reading<proc::stat_fields> stat) {
  // Starts without threads or signalfds read, so a process that neither catches nor ignores the
  // signal leads to a request for its threads.
  process_reads seen = located(ours);
  seen.stat = stat;
  // A parent starts before its child, so an ancestor that started at 4999 cannot have a process
  // that started at 5000 above it. The search upwards ends there, and the cases get their verdict
  // on the stat without first being asked for an ancestor.
  seen.ancestor = ancestor_reads{client_parent, {0, {'S', 1, started - 1, false, false}}};
  return seen;
}
// The base for the cases about checks, folders and threads. Its stat gives no verdict, so what
// each case adds has to decide.
const process_reads neither = with_stat({0, stat_of('S')});

// The process catches the signal, so the two ways out differ: catches if the search ends without
// meeting it, ancestor if it is found on the way up. An ancestor that started at 5001 sends the
// search on to its parent, and so does one at 5000, since two starts within one tick have no known
// order; one at 4999 ends it.
process_reads with_ancestor(pid_t id, reading<proc::stat_fields> stat) {
  process_reads seen = with_stat({0, stat_of('S', true)});
  seen.ancestor = ancestor_reads{id, stat};
  return seen;
}

// Does for the readings of a process what with() does for those of a thread: the change is made to
// a copy, and neither stays as it is.
template <typename change_type>
process_reads changed(process_reads seen, const change_type& change) {
  change(seen);
  return seen;
}

// Builds the total through the same fold() that the program's findings go through, in the order
// given, so the ids that a verdict names depend on that order. Without the second argument the
// signalfds count as not yet read, which is what every_thread_blocks needs to see them asked for.
process_reads with_threads(const std::vector<std::pair<pid_t, thread_finding>>& each,
                           std::optional<reading<bool>> signalfd_holds = std::nullopt) {
  threads_seen threads;
  for (const auto& [id, what] : each)
    threads = fold(threads, id, {what, what == thread_finding::wait_unreadable ? EACCES : 0});
  // An unreadable wait was given EACCES in the loop above, and the case a_wait_unreadable expects
  // that same error in the verdict. This shows that the error of the most telling thread is
  // carried through.
  process_reads seen = neither;
  seen.threads = reading<threads_seen>{0, threads};
  seen.signalfd_holds = signalfd_holds;
  return seen;
}

// The groups follow the order in which decide() needs its readings: how the id was found, the
// check and the stat, the ancestors, the threads. ENOENT or ESRCH from any of these files means
// that the process ended and becomes failed with ESRCH, while another error is reported with the
// file it came from. The exception is the signalfds of a thread that ended: the process may live
// on, so that verdict is unsettled and looked at again.
std::vector<process_case> process_cases() {
  using enum thread_finding;
  return {
      // How the id was found.
      {"a_threads_id",
       located({.handle_error = ENOENT, .owner = reading<pid_t>{0, 4800}}),
       {std::nullopt, 0, finding::thread_of, true, 0, 0, 4800}},
      {"a_threads_id_on_an_older_kernel",
       located({.handle_error = EINVAL, .owner = reading<pid_t>{0, 4800}}),
       {std::nullopt, 0, finding::thread_of, true, 0, 0, 4800}},
      {"a_threads_id_by_id",
       located({.handle_error = ENOSYS, .owner = reading<pid_t>{0, 4800}}),
       {std::nullopt, 0, finding::thread_of, true, 0, 0, 4800}},
      {"no_process_of_that_id", located({.handle_error = ENOENT, .owner = reading<pid_t>{ENOENT}}),
       gives_error(finding::failed, ESRCH)},
      {"no_handle_for_lack_of_descriptors",
       located({.handle_error = EMFILE, .owner = reading<pid_t>{0, process_id}}),
       gives_error(finding::failed, EMFILE)},
      {"a_process_by_id", located({.handle_error = EPERM, .owner = reading<pid_t>{0, process_id}}),
       asks(process_read::stat)},
      {"no_proc", located({.proc = target::proc_kind::missing}), gives(finding::no_proc)},
      {"another_namespace_not_visible",
       located({.proc = target::proc_kind::another_namespace, .proc_id = {0, 0}}),
       gives(finding::not_visible)},
      {"another_namespace_unreadable_handle",
       located({.proc = target::proc_kind::another_namespace, .proc_id = {ENODATA, 77}}),
       gives(finding::not_visible)},
      {"another_namespace_ended", located({.proc = target::proc_kind::another_namespace, .proc_id = {0, -1}}),
       gives_error(finding::failed, ESRCH)},
      {"another_namespace_by_id",
       located({.handle_error = ENOSYS, .proc = target::proc_kind::another_namespace}),
       gives(finding::not_visible)},
      {"another_namespace_visible",
       located({.proc = target::proc_kind::another_namespace, .proc_id = {0, 77}}), asks(process_read::stat)},

      // The check through the handle, and the stat.
      {"ended_after_an_open", changed(neither, [](process_reads& s) { s.check_error = ESRCH; }),
       gives_error(finding::failed, ESRCH)},
      {"not_permitted", changed(neither, [](process_reads& s) { s.check_error = EPERM; }),
       gives_error(finding::failed, EPERM)},
      {"stat_gone", with_stat({ENOENT}), gives_error(finding::failed, ESRCH)},
      {"stat_unreadable", with_stat({EACCES}), gives_error(finding::unreadable, EACCES, "stat")},
      {"stat_not_as_written", with_stat({io::unexpected_contents}),
       gives_error(finding::unreadable, io::unexpected_contents, "stat")},
      {"catches", with_stat({0, stat_of('S', true)}), gives(finding::catches)},
      {"ignores", with_stat({0, stat_of('S', false, true)}), gives(finding::ignores)},
      {"stopped_and_catches", with_stat({0, stat_of('T', true)}), gives(finding::catches)},
      {"a_zombie_that_caught_it", with_stat({0, stat_of('Z', true)}), asks(process_read::threads)},
      {"neither", neither, asks(process_read::threads)},
      {"folder_unreadable", changed(neither, [](process_reads& s) { s.folder_error = EACCES; }),
       gives_error(finding::unreadable, EACCES, "")},
      {"folder_gone", changed(neither, [](process_reads& s) { s.folder_error = ESRCH; }),
       gives_error(finding::failed, ESRCH)},
      {"task_unreadable",
       changed(neither, [](process_reads& s) { s.threads = reading<threads_seen>{EMFILE}; }),
       gives_error(finding::unreadable, EMFILE, "task")},
      {"task_gone", changed(neither, [](process_reads& s) { s.threads = reading<threads_seen>{ENOENT}; }),
       gives_error(finding::failed, ESRCH)},

      // The client's ancestors.
      {"the_clients_parent",
       changed(located(ours),
               [](process_reads& s) {
                 // The process also catches the signal, so the verdict shows that being an
                 // ancestor comes first. No ancestor's stat has been read, and none is needed,
                 // since the parent's id alone matches.
                 s.client_parent = process_id;
                 s.stat = reading<proc::stat_fields>{0, stat_of('S', true)};
               }),
       gives(finding::ancestor)},
      {"its_parent_read_first",
       changed(located(ours),
               [](process_reads& s) {
                 // The same stat, but the client's parent is still 3999. Before the catching
                 // process may be reported, the ancestors have to be gone through, and the first
                 // read asked for is that parent's.
                 s.stat = reading<proc::stat_fields>{0, stat_of('S', true)};
               }),
       asks(process_read::ancestor, client_parent)},
      {"above_an_ancestor_that_started_later",
       with_ancestor(3000, {0, {'S', 2000, started + 1, false, false}}), asks(process_read::ancestor, 2000)},
      {"above_an_ancestor_that_started_as_it_did",
       with_ancestor(3000, {0, {'S', 2000, started, false, false}}), asks(process_read::ancestor, 2000)},
      {"the_parent_of_an_ancestor", with_ancestor(3000, {0, {'S', process_id, started + 1, false, false}}),
       gives(finding::ancestor)},
      {"no_ancestor_above_one_that_started_first",
       with_ancestor(3000, {0, {'S', process_id, started - 1, false, false}}), gives(finding::catches)},
      {"an_ancestor_that_ended", with_ancestor(3000, {ESRCH}), gives(finding::catches)},
      {"the_top", with_ancestor(1, {0, {'S', 0, started, false, false}}), asks(process_read::ancestor, 0)},
      {"above_the_top", with_ancestor(0, {ENOENT}), gives(finding::catches)},
      {"another_namespaces_ancestors_are_not_read",
       changed(located({.proc = target::proc_kind::another_namespace, .proc_id = {0, 77}}),
               [](process_reads& s) {
                 // Ids in another namespace are not the client's, so following parents there and
                 // comparing ids would match unrelated processes. The verdict comes without an
                 // ancestor being asked for.
                 s.stat = reading<proc::stat_fields>{0, stat_of('S', true)};
               }),
       gives(finding::catches)},

      // The threads.
      {"no_thread_alive",
       changed(with_threads({{4821, gone}, {4822, gone}}),
               [](process_reads& s) {
                 // The stat had already shown a process that ended and is not yet reaped, so
                 // threads that are all gone confirm a zombie. With the state S and the same
                 // threads, as in every_thread_ended_since_its_stat, the process ended between the
                 // two readings and the result is ESRCH.
                 s.stat = reading<proc::stat_fields>{0, stat_of('Z')};
               }),
       gives(finding::zombie)},
      {"no_thread_at_all",
       changed(with_threads({}),
               [](process_reads& s) {
                 // An empty list of threads must be taken like a list of ended ones, and the state
                 // X like Z.
                 s.stat = reading<proc::stat_fields>{0, stat_of('X')};
               }),
       gives(finding::zombie)},
      {"every_thread_ended_since_its_stat", with_threads({{4821, gone}, {4822, gone}}),
       gives_error(finding::failed, ESRCH)},
      {"a_thread_exposed", with_threads({{4821, blocks}, {4822, exposed}}), gives(finding::not_handled)},
      {"a_thread_passing", with_threads({{4821, passing}, {4822, waits}}),
       gives(finding::not_handled, false)},
      {"catches_by_a_threads_status", with_threads({{4821, gone}, {4822, catches}}), gives(finding::catches)},
      {"ignores_by_a_threads_status", with_threads({{4821, ignores}}), gives(finding::ignores)},
      {"a_wait_unreadable", with_threads({{4821, waits}, {4822, wait_unreadable}}),
       gives_error(finding::wait_unreadable, EACCES)},
      {"waits", with_threads({{4821, blocks}, {4822, waits}, {4823, blocks}}),
       gives_thread(finding::waits_in_sigwait, 4822)},
      {"waits_alone", with_threads({{4821, gone}, {4822, waits}}),
       gives_thread(finding::waits_in_sigwait, 4822)},
      {"waits_beside_one_stopped", with_threads({{4821, stopped}, {4822, waits}}),
       gives_thread(finding::waits_in_sigwait, 4822)},
      // Its mask may open at any moment, the signal pending for the process.
      {"waits_beside_one_blocking_for_now", with_threads({{4821, blocks_for_now}, {4822, waits}}),
       gives_thread(finding::runs_blocking, 4821, false)},
      // Its mask may open once the call returns, and the signal is pending
      // for the process until the waiter takes it.
      {"waits_beside_a_mask_of_a_call", with_threads({{4821, own_mask}, {4822, waits}}),
       gives_thread(finding::own_mask, 4821, false)},
      {"a_mask_of_a_call", with_threads({{4821, blocks}, {4822, own_mask}}),
       gives_thread(finding::own_mask, 4822, false)},
      {"every_thread_blocks", with_threads({{4821, gone}, {4822, blocks}, {4823, blocks}}),
       asks(process_read::signalfds, 4822)},
      {"a_signalfd_takes_it", with_threads({{4821, blocks}, {4822, blocks}}, reading<bool>{0, true}),
       gives(finding::reads_signalfd)},
      {"a_signalfd_beside_one_blocking_for_now",
       with_threads({{4821, blocks}, {4822, blocks_for_now}}, reading<bool>{0, true}),
       gives_thread(finding::runs_blocking, 4822, false)},
      {"a_signalfd_of_a_stopped_process", with_threads({{4821, stopped}}, reading<bool>{0, true}),
       gives(finding::reads_signalfd)},
      {"nothing_takes_it", with_threads({{4821, blocks}}, reading<bool>{0, false}),
       gives(finding::blocked_untaken, false)},
      {"nothing_takes_it_now_and_it_is_stopped",
       with_threads({{4821, stopped}, {4822, blocks}}, reading<bool>{0, false}), gives(finding::stopped)},
      {"descriptors_unreadable", with_threads({{4821, blocks}, {4822, blocks}}, reading<bool>{EACCES}),
       gives_error(finding::unreadable, EACCES, "task/4821/fdinfo")},
      {"descriptors_gone_with_their_thread",
       with_threads({{4821, blocks}, {4822, blocks}}, reading<bool>{ENOENT}),
       gives(finding::blocked_untaken, false)},
  };
}

class deciding : public testing::TestWithParam<process_case> {};

// One call of decide() for one state of the readings. The reads it asks for are not carried out
// here; what follows each is tried by another case that already has them.
TEST_P(deciding, on_what_is_read_of_the_process) {
  const process_case& test = GetParam();
  const process_step step = decide(test.seen);
  // Ends the test if the two differ, since both optionals are read through below.
  ASSERT_EQ(step.read.has_value(), test.expected.read.has_value());
  if (step.read) {
    EXPECT_EQ(step.read->what, *test.expected.read);
    EXPECT_EQ(step.read->id, test.expected.id);
    // With a read still to be made there is no verdict to compare.
    return;
  }
  EXPECT_EQ(step.found.what, test.expected.what);
  EXPECT_EQ(step.found.settled, test.expected.settled);
  EXPECT_EQ(step.found.error, test.expected.error);
  EXPECT_EQ(step.found.thread, test.expected.thread);
  EXPECT_EQ(step.found.process, test.expected.process);
  EXPECT_EQ(step.found.file.view(), test.expected.file);
}

INSTANTIATE_TEST_SUITE_P(decision, deciding, testing::ValuesIn(process_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The two answers are never both true in this table: a finding that notifies is final, and one
// that may change is worth waiting for. Findings with neither, such as zombie or thread_of, end
// the wait at once, since more time would not make the process a listener.
TEST(decision, notifies_on_evidence_only_and_waits_for_what_may_change) {
  struct {
    finding what;
    bool notifies;
    bool may_change;
  } const cases[] = {
      {finding::catches, true, false},         {finding::ignores, true, false},
      {finding::reads_signalfd, true, false},  {finding::waits_in_sigwait, true, false},
      {finding::not_handled, false, true},     {finding::blocked_untaken, false, true},
      {finding::ancestor, false, false},       {finding::zombie, false, false},
      {finding::thread_of, false, false},      {finding::failed, false, false},
      {finding::no_proc, false, false},        {finding::not_visible, false, false},
      {finding::stopped, false, true},         {finding::own_mask, false, true},
      {finding::wait_unreadable, false, true}, {finding::unreadable, false, true},
  };
  for (const auto& test : cases) {
    // The number is printed because the loop has no case names and a scoped enum cannot be
    // streamed; it tells which row failed.
    EXPECT_EQ(notifies(test.what), test.notifies) << static_cast<int>(test.what);
    EXPECT_EQ(may_change(test.what), test.may_change) << static_cast<int>(test.what);
  }
}

// A clock whose pauses pass at once, and which counts them.
struct fake_clock {
  // Moves in pause() and nowhere else, so a look takes no time and the clock shows exactly the sum
  // of the pauses. Waits of seconds are tested at once, and the lengths can be checked to the
  // nanosecond.
  nanoseconds time{0};
  std::vector<nanoseconds> pauses;
  [[nodiscard]] nanoseconds now() const { return time; }
  // Records before it moves the clock, so the pause at index n - 1 is the one that followed look
  // n. The last test in this file counts on that.
  void pause(nanoseconds length) {
    pauses.push_back(length);
    time += length;
  }
};

struct looks_case {
  const char* name;
  std::vector<verdict> looks;  // the verdict of each look in turn; the last again after
  milliseconds wait;
  // A number of looks is given where the verdicts settle the matter; 0 leaves it to the checks on
  // the pauses in looks_until_it_counts.
  std::size_t expected_looks;  // 0: as many as fit in the time
  finding expected;
};

void PrintTo(const looks_case& test, std::ostream* out) { *out << test.name; }

const verdict listening{finding::catches};
// Differs from settled_refusal only in not being settled, and that flag alone decides whether it
// is looked at again when the time to wait is 0.
const verdict passing_refusal{finding::not_handled, false};
const verdict settled_refusal{finding::not_handled};
const verdict running_blocking{finding::runs_blocking, false};

// There are two reasons to look again. An unsettled verdict is tried again even with no time to
// wait, as in passing_then_settled. A settled one is tried again only if it may change and there
// is time: settled_refusal takes one look at 0 ms, but at 2000 ms goes on until the listener at
// the third look. A zombie takes one look even with 2000 ms. In running_blocking_then_exposed the
// listener in fourth place must not be reached.
const std::vector<looks_case> looks_cases = {
    {"settled_listener_at_once", {listening}, milliseconds(0), 1, finding::catches},
    {"settled_listener_at_once_with_time_to_wait",
     {{finding::waits_in_sigwait}},
     milliseconds(2000),
     1,
     finding::waits_in_sigwait},
    {"settled_refusal_at_once", {settled_refusal}, milliseconds(0), 1, finding::not_handled},
    {"passing_then_settled",
     {passing_refusal, passing_refusal, listening},
     milliseconds(0),
     3,
     finding::catches},
    {"passing_for_good", {passing_refusal}, milliseconds(0), 0, finding::not_handled},
    {"running_blocking_for_good", {running_blocking}, milliseconds(0), 0, finding::runs_blocking},
    {"running_blocking_then_asleep",
     {running_blocking, running_blocking, {finding::reads_signalfd}},
     milliseconds(0),
     3,
     finding::reads_signalfd},
    // A thread seen at its default at any look counts.
    {"running_blocking_then_exposed",
     {running_blocking, running_blocking, settled_refusal, listening},
     milliseconds(0),
     3,
     finding::not_handled},
    {"every_thread_blocks_for_a_moment",
     {{finding::blocked_untaken, false}, {finding::reads_signalfd}},
     milliseconds(0),
     2,
     finding::reads_signalfd},
    {"a_zombie_with_time_to_wait", {{finding::zombie}}, milliseconds(2000), 1, finding::zombie},
    {"a_thread_with_time_to_wait", {{finding::thread_of}}, milliseconds(2000), 1, finding::thread_of},
    {"an_ancestor_with_time_to_wait", {{finding::ancestor}}, milliseconds(2000), 1, finding::ancestor},
    {"gone_with_time_to_wait", {{finding::failed, true, ESRCH}}, milliseconds(2000), 1, finding::failed},
    {"unreadable_with_time_to_wait",
     {{finding::unreadable, true, EACCES}, listening},
     milliseconds(2000),
     2,
     finding::catches},
    {"not_yet_set_up",
     {settled_refusal, settled_refusal, listening},
     milliseconds(2000),
     3,
     finding::catches},
    {"never_set_up", {settled_refusal}, milliseconds(3000), 0, finding::not_handled},
    {"passing_with_time_to_wait",
     {passing_refusal, passing_refusal, listening},
     milliseconds(2000),
     3,
     finding::catches},
    {"passing_for_good_with_time_to_wait", {running_blocking}, milliseconds(3000), 0, finding::runs_blocking},
    {"a_mask_of_a_call_for_good", {{finding::own_mask, false}}, milliseconds(0), 0, finding::own_mask},
};

class looking_again : public testing::TestWithParam<looks_case> {};

TEST_P(looking_again, looks_until_it_counts) {
  const looks_case& test = GetParam();
  fake_clock clock;
  std::size_t looks = 0;
  // The lambda counts the looks and gives the verdicts in turn, repeating the last: with three
  // verdicts, looks 1 to 4 take the indexes 0, 1, 2 and 2. A case must hold at least one verdict,
  // or size() - 1 would wrap round.
  const verdict found = evidence::look_again(
      [&] { return test.looks[std::min(looks++, test.looks.size() - 1)]; }, clock, test.wait);
  EXPECT_EQ(found.what, test.expected);
  if (test.expected_looks != 0) {
    EXPECT_EQ(looks, test.expected_looks);
  }
  // A pause after the last look would only delay the answer, as nothing is read after it.
  EXPECT_EQ(clock.pauses.size(), looks - 1) << "a pause between looks, and none after the last";
  for (const nanoseconds pause : clock.pauses) {
    // A pause of zero would not move the clock, and a loop that ends by the time would then go on
    // without end.
    EXPECT_GT(pause, nanoseconds::zero());
    EXPECT_LE(pause, longest_pause);
  }
  // The starting value gives the sum its type, so it must be in nanoseconds like the pauses.
  const nanoseconds paused = std::accumulate(clock.pauses.begin(), clock.pauses.end(), nanoseconds{0});
  // Holds for the cases whose last verdict stays unsettled with no time to wait, such as
  // passing_for_good. They end by the length of the run and not by a verdict.
  if (!test.looks.back().settled && test.expected_looks == 0 && test.wait == milliseconds(0)) {
    EXPECT_GE(paused, passing_pauses) << "looked at again for a while";
    // The run stops at the first pause that brings the sum to passing_pauses, so it can go over by
    // less than one pause of the longest kind.
    EXPECT_LT(paused, passing_pauses + evidence::longest_passing_pause);
    // Checks the count as well as the time: a run of the right length with a few long pauses would
    // see too little of a state that lasts only a moment.
    EXPECT_GE(looks, 50U) << "some fifty looks";
    EXPECT_LE(looks, 60U) << "some fifty looks";
    for (const nanoseconds pause : clock.pauses) EXPECT_LE(pause, evidence::longest_passing_pause);
  }
  // Holds for never_set_up, a refusal that is settled but may change. The sum must be exactly the
  // 3000 ms given, so the last pause has to be cut to the time that is left.
  if (test.looks.back().settled && test.expected_looks == 0) {
    EXPECT_EQ(paused, test.wait) << "looked at again for the time given, and no longer";
  }
}

INSTANTIATE_TEST_SUITE_P(evidence, looking_again, testing::ValuesIn(looks_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Once the time to wait is out, a state that may be passing is looked at
// again as at first: a whole run of looks, starting with short pauses,
// however long the client has waited before.
TEST(looking_again, a_passing_state_at_the_end_of_a_wait_gets_a_whole_run) {
  fake_clock clock;
  std::size_t looks = 0;
  // 0 means that the time is not out yet. Looks are counted from 1, so a recorded value cannot be
  // mistaken for it.
  std::size_t passing_after = 0;  // the looks when the time was out
  const verdict found = evidence::look_again(
      [&] {
        ++looks;
        // The verdict is the same before and after; only the recording differs. A process that
        // stays in a passing state throughout gives look_again() no sign of the end of the wait
        // other than the clock.
        if (clock.now() < milliseconds(3000)) return running_blocking;
        // Recorded once, at the first look made at 3000 ms or later. Without the test for 0, each
        // later look would overwrite it and the count below would come to nothing.
        if (passing_after == 0) passing_after = looks;
        return running_blocking;
      },
      clock, milliseconds(3000));
  EXPECT_EQ(found.what, finding::runs_blocking);
  // Must hold before the subtraction of 1 below, which would wrap round from 0.
  ASSERT_GT(passing_after, 0U);
  // The look that found the time out is itself the first of the run, so a run of fifty has 49 more
  // after it.
  EXPECT_GE(looks - passing_after, 49U) << "some fifty looks once the time was out";
  // If look 40 was the first with the time out, index 39 is the pause right after it. Pauses that
  // had grown during the wait must have gone back to first_pause by then, and at() fails the test
  // if no pause followed.
  EXPECT_EQ(clock.pauses.at(passing_after - 1), first_pause) << "the run starts with a short pause";
  // The run is made on top of the time to wait and not taken out of it, so the clock ends at least
  // passing_pauses beyond the 3000 ms.
  EXPECT_GE(clock.now(), milliseconds(3000) + passing_pauses);
}

}  // namespace
