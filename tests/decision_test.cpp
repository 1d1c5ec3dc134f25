// The client's decision on canned snapshots of a process, and its looking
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
#include "gtest/gtest.h"

namespace {

using namespace evidence;
using place = proc::syscall_line::place;

#if defined(__x86_64__) || defined(__i386__)
constexpr bool calls_known = true;
// As x86-64 numbers them.
constexpr long read_call = 0;
constexpr long sigtimedwait_call = 128;
constexpr long narrow_sigtimedwait_call = 177;  // i386's
constexpr long sigsuspend_call = 130;
constexpr long pselect6_call = 270;
constexpr long ppoll_call = 271;
constexpr long epoll_pwait_call = 281;
constexpr long io_uring_enter_call = 426;
#else
// The cases run where the system calls' numbers are known here; the
// decision is the same on every machine.
constexpr bool calls_known = false;
constexpr long read_call = 0;
constexpr long sigtimedwait_call = 0;
constexpr long narrow_sigtimedwait_call = 0;
constexpr long sigsuspend_call = 0;
constexpr long pselect6_call = 0;
constexpr long ppoll_call = 0;
constexpr long epoll_pwait_call = 0;
constexpr long io_uring_enter_call = 0;
#endif

constexpr pid_t process_id = 4821;
constexpr std::uint64_t set_address = 0x7ffd8847f400;

proc::syscall_line in_call(long number, std::array<std::uint64_t, 6> arguments = {}) {
  return {place::in_call, number, arguments, 0x7ffd8847f3f0, 0x7f6323fa8c43};
}
const proc::syscall_line running{place::running, 0, {}, 0, 0};
const proc::syscall_line outside_call{place::outside_call, 0, {}, 0x7ffd8847f3f0, 0x7f6323fa8c43};

proc::status_fields status(char state, bool blocks, bool catches = false, bool ignores = false) {
  return {state, process_id, blocks, ignores, catches};
}

// A thread that shows `shown` and is in `call`.
thread_snapshot thread(pid_t id, const proc::status_fields& shown, const proc::syscall_line& call) {
  thread_snapshot seen;
  seen.id = id;
  seen.status = {0, shown};
  seen.call = reading<proc::syscall_line>{0, call};
  return seen;
}

thread_snapshot blocking(pid_t id, const proc::syscall_line& call = in_call(read_call)) {
  return thread(id, status('S', true), call);
}
thread_snapshot exposed(pid_t id) { return thread(id, status('S', false), in_call(read_call)); }

// Asleep in sigwait for a set that holds the signal or not, read twice the same.
thread_snapshot sigwaiting(pid_t id, bool holds = true) {
  thread_snapshot seen = thread(id, status('S', false), in_call(sigtimedwait_call, {set_address}));
  seen.sleeps_in_sigwait = reading<bool>{0, true};
  seen.wide_set_holds = reading<bool>{0, holds};
  seen.call_again = seen.call;
  return seen;
}

template <typename change_type>
thread_snapshot changed(thread_snapshot seen, const change_type& change) {
  change(seen);
  return seen;
}

// A process whose stat shows neither catching nor ignoring, with its
// threads read, and its signalfds where given.
struct process_case {
  const char* name;
  snapshot seen;
  std::vector<thread_snapshot> threads;  // what seen.threads shows, once the folder is open
  finding what;
  bool settled = true;
  int error = 0;
  pid_t thread = 0;
  std::string file = {};
};

void PrintTo(const process_case& test, std::ostream* out) { *out << test.name; }

snapshot located(location where) {
  where.id = process_id;
  return snapshot{.where = where};
}
const location ours{.proc_id = {0, process_id}};

snapshot with_stat(reading<proc::stat_fields> stat, int check_error = 0) {
  snapshot seen = located(ours);
  seen.check_error = check_error;
  seen.stat = stat;
  return seen;
}
const proc::stat_fields two_threads{'S', 2, false, false};
const snapshot stat_read = with_stat({0, two_threads});

snapshot with_folder(int error) {
  snapshot seen = stat_read;
  seen.folder_error = error;
  return seen;
}
const snapshot folder_open = with_folder(0);

snapshot with_task_error(int error) {
  snapshot seen = folder_open;
  seen.threads = reading<std::span<const thread_snapshot>>{error};
  return seen;
}

snapshot with_signalfds(reading<bool> holds, pid_t thread = 0) {
  snapshot seen = folder_open;
  seen.signalfd_holds = holds;
  seen.signalfd_thread = thread;
  return seen;
}

const std::vector<process_case>& process_cases() {
  static const std::vector<process_case> cases = {
      // How the id was found.
      {"a_threads_id",
       located({.handle_error = ENOENT, .owner = reading<pid_t>{0, 4800}}),
       {},
       finding::thread_of,
       true,
       0,
       4800},
      {"a_threads_id_on_an_older_kernel",
       located({.handle_error = EINVAL, .owner = reading<pid_t>{0, 4800}}),
       {},
       finding::thread_of,
       true,
       0,
       4800},
      {"no_process_of_that_id",
       located({.handle_error = ENOENT, .owner = reading<pid_t>{ENOENT}}),
       {},
       finding::failed,
       true,
       ESRCH},
      {"no_handle_for_lack_of_descriptors",
       located({.handle_error = EMFILE}),
       {},
       finding::failed,
       true,
       EMFILE},
      {"a_threads_id_by_id",
       located({.handle_error = ENOSYS, .owner = reading<pid_t>{0, 4800}}),
       {},
       finding::thread_of,
       true,
       0,
       4800},
      {"a_process_by_id",
       located({.handle_error = EPERM, .owner = reading<pid_t>{0, process_id}}),
       {},
       finding::needs_stat},
      {"no_proc", located({.proc = proc_kind::missing}), {}, finding::no_proc},
      {"another_namespace_not_visible",
       located({.proc = proc_kind::another_namespace, .proc_id = {0, 0}}),
       {},
       finding::not_visible},
      {"another_namespace_unreadable_handle",
       located({.proc = proc_kind::another_namespace, .proc_id = {ENODATA, 77}}),
       {},
       finding::not_visible},
      {"another_namespace_ended",
       located({.proc = proc_kind::another_namespace, .proc_id = {0, -1}}),
       {},
       finding::failed,
       true,
       ESRCH},
      {"another_namespace_by_id",
       located({.handle_error = ENOSYS, .proc = proc_kind::another_namespace}),
       {},
       finding::not_visible},
      {"another_namespace_visible",
       located({.proc = proc_kind::another_namespace, .proc_id = {0, 77}}),
       {},
       finding::needs_stat},

      // The check through the handle, and the stat.
      {"ended_after_an_open", with_stat({0, two_threads}, ESRCH), {}, finding::failed, true, ESRCH},
      {"not_permitted", with_stat({0, two_threads}, EPERM), {}, finding::failed, true, EPERM},
      {"stat_gone", with_stat({ENOENT}), {}, finding::failed, true, ESRCH},
      {"stat_unreadable", with_stat({EACCES}), {}, finding::unreadable, true, EACCES, 0, "stat"},
      {"stat_not_as_written",
       with_stat({unexpected_contents}),
       {},
       finding::unreadable,
       true,
       unexpected_contents,
       0,
       "stat"},
      {"catches", with_stat({0, {'S', 1, false, true}}), {}, finding::catches},
      {"ignores", with_stat({0, {'S', 1, true, false}}), {}, finding::ignores},
      {"neither", stat_read, {}, finding::needs_threads},
      {"folder_unreadable", with_folder(EACCES), {}, finding::unreadable, true, EACCES, 0, ""},
      {"folder_gone", with_folder(ESRCH), {}, finding::failed, true, ESRCH},
      {"folder_open", folder_open, {}, finding::needs_threads},
      {"task_unreadable", with_task_error(EMFILE), {}, finding::unreadable, true, EMFILE, 0, "task"},
      {"task_gone", with_task_error(ENOENT), {}, finding::failed, true, ESRCH},

      // The threads, one by one.
      {"caught_by_the_latest_reading",
       folder_open,
       {exposed(1), thread(2, status('S', false, true), running)},
       finding::catches},
      {"ignored_by_the_latest_reading",
       folder_open,
       {exposed(1), thread(2, status('S', true, false, true), running)},
       finding::ignores},
      {"caught_no_longer",
       folder_open,
       {thread(1, status('S', false, true), running), exposed(2)},
       finding::not_handled},
      {"exposed", folder_open, {blocking(1), exposed(2)}, finding::not_handled},
      {"exposed_outside_a_call",
       folder_open,
       {thread(1, status('S', false), outside_call)},
       finding::not_handled},
      {"status_unreadable",
       folder_open,
       {changed(blocking(7), [](thread_snapshot& seen) { seen.status = {EACCES}; })},
       finding::unreadable,
       true,
       EACCES,
       0,
       "task/7/status"},
      {"status_of_the_only_thread_unreadable",
       folder_open,
       {changed(blocking(process_id),
                [](thread_snapshot& seen) {
                  seen.status = {EMFILE};
                  seen.process_folder = true;
                })},
       finding::unreadable,
       true,
       EMFILE,
       0,
       "status"},
      {"status_not_as_written",
       folder_open,
       {changed(blocking(7), [](thread_snapshot& seen) { seen.status = {unexpected_contents}; })},
       finding::unreadable,
       true,
       unexpected_contents,
       0,
       "task/7/status"},
      {"status_gone_with_its_folder",
       folder_open,
       {changed(blocking(7),
                [](thread_snapshot& seen) {
                  seen.status = {unexpected_contents};
                  seen.folder_error = ENOENT;
                }),
        sigwaiting(8)},
       finding::waits_in_sigwait,
       true,
       0,
       8},
      {"status_gone",
       folder_open,
       {changed(exposed(7), [](thread_snapshot& seen) { seen.status = {ESRCH}; }), sigwaiting(8)},
       finding::waits_in_sigwait,
       true,
       0,
       8},
      {"ended_threads_only",
       folder_open,
       {thread(1, status('Z', false), outside_call), thread(2, status('X', false), outside_call)},
       finding::zombie},
      {"no_threads", folder_open, {}, finding::zombie},
      {"on_a_processor",
       folder_open,
       {blocking(1), thread(2, status('R', false), running)},
       finding::not_handled,
       false},
      {"running_outside_a_call",
       folder_open,
       {thread(2, status('R', false), outside_call)},
       finding::not_handled,
       false},
      {"woke_between_the_reads",
       folder_open,
       {thread(2, status('S', false), running)},
       finding::not_handled,
       false},
      {"a_32_bit_sigwait_above_4_gib",
       folder_open,
       {thread(2, status('S', false), in_call(narrow_sigtimedwait_call, {0x100000000}))},
       finding::not_handled},
      {"call_not_read",
       folder_open,
       {changed(exposed(7), [](thread_snapshot& seen) { seen.call.reset(); })},
       finding::wait_unreadable,
       true,
       ENODATA},
      {"wait_channel_not_read",
       folder_open,
       {changed(sigwaiting(2), [](thread_snapshot& seen) { seen.sleeps_in_sigwait.reset(); })},
       finding::wait_unreadable,
       true,
       ENODATA},
      {"set_not_read",
       folder_open,
       {changed(sigwaiting(2), [](thread_snapshot& seen) { seen.wide_set_holds.reset(); })},
       finding::wait_unreadable,
       true,
       ENODATA},
      {"running_in_another_call",
       folder_open,
       {thread(2, status('R', false), in_call(read_call))},
       finding::not_handled,
       false},
      {"passing_before_exposed",
       folder_open,
       {thread(1, status('R', false), running), sigwaiting(2, false)},
       finding::not_handled},
      {"call_unreadable",
       folder_open,
       {changed(exposed(7), [](thread_snapshot& seen) { seen.call = reading<proc::syscall_line>{EACCES}; })},
       finding::wait_unreadable,
       true,
       EACCES},
      {"call_not_as_written",
       folder_open,
       {changed(exposed(7),
                [](thread_snapshot& seen) { seen.call = reading<proc::syscall_line>{unexpected_contents}; })},
       finding::unreadable,
       true,
       unexpected_contents,
       0,
       "task/7/syscall"},
      {"call_gone",
       folder_open,
       {changed(exposed(7), [](thread_snapshot& seen) { seen.call = reading<proc::syscall_line>{ENOENT}; }),
        sigwaiting(8)},
       finding::waits_in_sigwait,
       true,
       0,
       8},
      {"blocking_call_unreadable",
       folder_open,
       {changed(blocking(7), [](thread_snapshot& seen) { seen.call = reading<proc::syscall_line>{EPERM}; })},
       finding::wait_unreadable,
       true,
       EPERM},

      // Sigwait.
      {"waits",
       folder_open,
       {blocking(1), sigwaiting(2), blocking(3)},
       finding::waits_in_sigwait,
       true,
       0,
       2},
      {"waits_for_another_signal", folder_open, {blocking(1), sigwaiting(2, false)}, finding::not_handled},
      {"entering_or_leaving_sigwait",
       folder_open,
       {changed(sigwaiting(2),
                [](thread_snapshot& seen) {
                  seen.sleeps_in_sigwait = reading<bool>{0, false};
                })},
       finding::not_handled,
       false},
      {"wait_channel_unreadable",
       folder_open,
       {changed(sigwaiting(2),
                [](thread_snapshot& seen) { seen.sleeps_in_sigwait = reading<bool>{EACCES}; })},
       finding::wait_unreadable,
       true,
       EACCES},
      {"wait_channel_gone",
       folder_open,
       {changed(sigwaiting(2), [](thread_snapshot& seen) { seen.sleeps_in_sigwait = reading<bool>{ENOENT}; }),
        blocking(3)},
       finding::needs_signalfds},
      {"set_unreadable",
       folder_open,
       {changed(sigwaiting(2), [](thread_snapshot& seen) { seen.wide_set_holds = reading<bool>{EIO}; })},
       finding::wait_unreadable,
       true,
       EIO},
      {"set_unreadable_beside_a_waiter",
       folder_open,
       {sigwaiting(1),
        changed(sigwaiting(2), [](thread_snapshot& seen) { seen.wide_set_holds = reading<bool>{EIO}; })},
       finding::wait_unreadable,
       true,
       EIO},
      {"left_sigwait_while_its_set_was_read",
       folder_open,
       {changed(sigwaiting(2),
                [](thread_snapshot& seen) {
                  seen.call_again = reading<proc::syscall_line>{0, running};
                })},
       finding::not_handled,
       false},
      {"came_back_to_sigwait_elsewhere",
       folder_open,
       {changed(sigwaiting(2),
                [](thread_snapshot& seen) {
                  proc::syscall_line again = seen.call->value;
                  again.stack += 16;
                  seen.call_again = reading<proc::syscall_line>{0, again};
                })},
       finding::not_handled,
       false},
      {"call_unreadable_the_second_time",
       folder_open,
       {changed(sigwaiting(2),
                [](thread_snapshot& seen) { seen.call_again = reading<proc::syscall_line>{EMFILE}; })},
       finding::wait_unreadable,
       true,
       EMFILE},
      {"call_gone_the_second_time",
       folder_open,
       {changed(sigwaiting(2),
                [](thread_snapshot& seen) { seen.call_again = reading<proc::syscall_line>{ESRCH}; }),
        blocking(3)},
       finding::needs_signalfds},
      {"call_not_read_the_second_time",
       folder_open,
       {changed(sigwaiting(2), [](thread_snapshot& seen) { seen.call_again.reset(); })},
       finding::wait_unreadable,
       true,
       ENODATA},

      // Every thread blocks it.
      {"every_thread_blocks", folder_open, {blocking(1), blocking(2)}, finding::needs_signalfds},
      {"a_signalfd_takes_it",
       with_signalfds({0, true}, 1),
       {blocking(1), blocking(2)},
       finding::reads_signalfd},
      {"nothing_takes_it",
       with_signalfds({0, false}, 1),
       {blocking(1), blocking(2)},
       finding::blocked_untaken,
       false},
      {"descriptors_unreadable",
       with_signalfds({EACCES}, 1),
       {blocking(1), blocking(2)},
       finding::unreadable,
       true,
       EACCES,
       0,
       "task/1/fdinfo"},
      {"descriptors_of_the_only_thread_unreadable",
       with_signalfds({EMFILE}),
       {blocking(1)},
       finding::unreadable,
       true,
       EMFILE,
       0,
       "fdinfo"},
      {"descriptors_gone_with_their_thread",
       with_signalfds({ENOENT}, 1),
       {blocking(1), blocking(2)},
       finding::blocked_untaken,
       false},
      {"a_blocking_thread_on_a_processor",
       with_signalfds({0, true}, 1),
       {blocking(1), blocking(2, running)},
       finding::reads_signalfd,
       false},

      // A mask that a call put in place of the thread's own.
      {"ppoll_with_a_mask",
       with_signalfds({0, true}, 1),
       {blocking(1), blocking(2, in_call(ppoll_call, {1, 1, 0, 2, 8}))},
       finding::own_mask,
       true,
       0,
       2},
      {"ppoll_without_one",
       with_signalfds({0, true}, 1),
       {blocking(1), blocking(2, in_call(ppoll_call, {1, 1, 0, 0, 8}))},
       finding::reads_signalfd},
      {"epoll_pwait_with_a_mask",
       with_signalfds({0, true}),
       {blocking(1, in_call(epoll_pwait_call, {3, 4, 1, 0, 5, 8}))},
       finding::own_mask,
       true,
       0,
       1},
      {"pselect6_with_a_mask",
       with_signalfds({0, true}),
       {blocking(1, in_call(pselect6_call, {4, 1, 0, 0, 0, 6}))},
       finding::own_mask,
       true,
       0,
       1},
      {"sigsuspend",
       with_signalfds({0, true}),
       {blocking(1, in_call(sigsuspend_call, {5, 8}))},
       finding::own_mask,
       true,
       0,
       1},
      {"io_uring_enter_with_an_argument",
       with_signalfds({0, true}),
       {blocking(1, in_call(io_uring_enter_call, {3, 0, 1, 9, 5, 24}))},
       finding::own_mask,
       true,
       0,
       1},
      {"a_mask_of_a_call_beside_a_waiter",
       folder_open,
       {blocking(1, in_call(ppoll_call, {1, 1, 0, 2, 8})), sigwaiting(2)},
       finding::waits_in_sigwait,
       true,
       0,
       2},
      {"a_mask_of_a_call_without_a_signalfd",
       folder_open,
       {blocking(1, in_call(ppoll_call, {1, 1, 0, 2, 8}))},
       finding::own_mask,
       true,
       0,
       1},
  };
  return cases;
}

class decision_table : public testing::TestWithParam<process_case> {};

TEST_P(decision_table, decides_on_the_snapshot) {
  if (!calls_known) GTEST_SKIP() << "the system calls' numbers are known on x86 here";
  const process_case& test = GetParam();
  snapshot seen = test.seen;
  // With the folder open, the threads are read, but where the case is that they are not yet.
  if (seen.folder_error == 0 && !seen.threads && test.what != finding::needs_threads) {
    seen.threads = reading<std::span<const thread_snapshot>>{0, test.threads};
  }
  const decision found = decide(seen);
  EXPECT_EQ(found.what, test.what);
  EXPECT_EQ(found.settled, test.settled);
  EXPECT_EQ(found.error, test.error);
  EXPECT_EQ(found.thread, test.thread);
  EXPECT_EQ(found.file.view(), test.file);
}

INSTANTIATE_TEST_SUITE_P(evidence, decision_table, testing::ValuesIn(process_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(decision, notifies_on_evidence_only) {
  for (const finding what :
       {finding::catches, finding::ignores, finding::reads_signalfd, finding::waits_in_sigwait}) {
    EXPECT_TRUE(notifies(what));
  }
  for (const finding what :
       {finding::not_handled, finding::blocked_untaken, finding::zombie, finding::thread_of, finding::no_proc,
        finding::not_visible, finding::wait_unreadable, finding::unreadable, finding::own_mask,
        finding::failed, finding::needs_stat, finding::needs_threads, finding::needs_signalfds}) {
    EXPECT_FALSE(notifies(what));
  }
}

// A clock whose pauses pass at once, and which counts them.
struct fake_clock {
  nanoseconds time{0};
  std::vector<nanoseconds> pauses;
  [[nodiscard]] nanoseconds now() const { return time; }
  void pause(nanoseconds length) {
    pauses.push_back(length);
    time += length;
  }
};

struct looks_case {
  const char* name;
  std::vector<decision> looks;  // the decision of each look in turn; the last again after
  milliseconds wait;
  std::size_t expected_looks;  // 0: as many as fit in the time
  finding expected;
};

void PrintTo(const looks_case& test, std::ostream* out) { *out << test.name; }

const decision listening{finding::catches};
const decision passing_refusal{finding::not_handled, false};
const decision settled_refusal{finding::not_handled};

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
    {"every_thread_blocks_for_a_moment",
     {{finding::blocked_untaken, false}, {finding::reads_signalfd}},
     milliseconds(0),
     2,
     finding::reads_signalfd},
    {"a_zombie_with_time_to_wait", {{finding::zombie}}, milliseconds(2000), 1, finding::zombie},
    {"a_thread_with_time_to_wait", {{finding::thread_of}}, milliseconds(2000), 1, finding::thread_of},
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
};

class looking_again : public testing::TestWithParam<looks_case> {};

TEST_P(looking_again, looks_until_it_counts) {
  const looks_case& test = GetParam();
  fake_clock clock;
  std::size_t looks = 0;
  const decision found =
      look_again([&] { return test.looks[std::min(looks++, test.looks.size() - 1)]; }, clock, test.wait);
  EXPECT_EQ(found.what, test.expected);
  if (test.expected_looks != 0) {
    EXPECT_EQ(looks, test.expected_looks);
  }
  EXPECT_EQ(clock.pauses.size(), looks - 1) << "a pause between looks, and none after the last";
  for (const nanoseconds pause : clock.pauses) {
    EXPECT_GT(pause, nanoseconds::zero());
    EXPECT_LE(pause, longest_pause);
  }
  const nanoseconds paused = std::accumulate(clock.pauses.begin(), clock.pauses.end(), nanoseconds{0});
  if (!test.looks.back().settled && test.expected_looks == 0) {
    EXPECT_GE(paused, passing_pauses) << "looked at again for a while";
    EXPECT_LT(paused, passing_pauses + longest_pause);
  }
  if (test.looks.back().settled && test.expected_looks == 0) {
    EXPECT_EQ(paused, test.wait) << "looked at again for the time given, and no longer";
  }
}

INSTANTIATE_TEST_SUITE_P(evidence, looking_again, testing::ValuesIn(looks_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
