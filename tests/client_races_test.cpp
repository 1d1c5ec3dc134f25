// Targets whose masks move while the client looks: each is looked at by many
// clients, with a busy loop beside it on its one processor, so that its
// threads are caught at every point of what they do. None is ever sent a
// signal that it would take with its default action; the guard stops a
// client that tries.
#include <sched.h>

#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client_expected.hpp"
#include "fixture/process.hpp"
#include "gtest/gtest.h"
#include "programs.hpp"

namespace {

using namespace fixture;
using namespace expected;

// Any refusal of a thread that may take the signal with its default action.
const std::string no_evidence =
    not_handled +
    "|cannot tell whether it handles SIGUSR1: thread [0-9]+ "
    "(waits with a signal mask of its own|runs with it blocked, perhaps for now); nothing sent";

// A processor that this test may run on.
int a_processor() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) return cpu;
  }
  return 0;
}

struct moving_case {
  const char* mode;
  std::string refusals;  // a pattern of what may follow "client: ID: "
};

void PrintTo(const moving_case& test, std::ostream* out) { *out << test.mode; }

class client_races : public testing::TestWithParam<std::tuple<moving_case, bool>> {};

TEST_P(client_races, refuse_every_time_a_target_whose_masks_move) {
  const moving_case& test = std::get<0>(GetParam());
  const bool without_pidfd = std::get<1>(GetParam());
  const int cpu = a_processor();
  process busy = start_announced({.argv = {programs::target, "busy"}, .processor = cpu});
  process target = start_announced({.argv = {programs::target, test.mode}, .processor = cpu});
  const std::string id = std::to_string(target.pid());
  constexpr int runs = 50;
  for (int done = 0; done < runs; ++done) {
    const auto result = run({.argv = {programs::client, id},
                             .guard = signal_guard{.target = target.pid(),
                                                   .pidfd_errno = without_pidfd ? ENOSYS : 0,
                                                   .handle_only = !without_pidfd}});
    ASSERT_TRUE(result.has_value()) << "client did not end";
    ASSERT_TRUE(result->end.exited_with(1))
        << "run " << done << ": " << result->end.describe() << ": " << result->err;
    ASSERT_TRUE(std::regex_match(result->err, std::regex("client: " + id + ": (" + test.refusals + ")\n")))
        << result->err;
  }
  EXPECT_TRUE(target.running());
  EXPECT_EQ(target.read_line(50ms), std::nullopt);
}

std::vector<moving_case> moving_cases() {
  return {
      // A thread in sigwait takes the signal only once it runs; till then the
      // signal is the process's, and another thread whose mask opens takes it
      // first, with its default action.
      {"sigwait_beside_a_toggler", no_evidence},
      {"sigwait_beside_a_ppoll_loop", no_evidence},
      {"signalfd_beside_a_toggler", no_evidence},
  };
}

INSTANTIATE_TEST_SUITE_P(client, client_races,
                         testing::Combine(testing::ValuesIn(moving_cases()), testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).mode) +
                                  (std::get<1>(info.param) ? "_without_pidfd" : "");
                         });

// Notifies the target of this mode thirty times, each run a success.
void notify_thirty_times(const char* mode) {
  process target = start_announced({.argv = {programs::target, mode}});
  const options client{
      .argv = {programs::client, std::to_string(target.pid())},
      .guard = signal_guard{.target = target.pid(), .may_notify = true, .handle_only = true}};
  for (int done = 0; done < 30; ++done) {
    const auto result = run(client);
    ASSERT_TRUE(result.has_value()) << "client did not end";
    ASSERT_TRUE(result->end.exited_with(0)) << "run " << done << ": " << result->err;
    ASSERT_EQ(target.read_line(patience), report_line);
  }
}

// A descriptor closed between the listing of the descriptors and the read
// of its information is no failure to read: the client looks again.
TEST(client_races, notify_a_signalfd_reader_whose_descriptors_come_and_go) {
  notify_thirty_times("signalfd_beside_descriptors_that_come_and_go");
}

// A thread that ends between the listing and the reads of its files, or
// while one is read, is passed over, not taken for a failure to read.
TEST(client_races, notify_a_waiter_whose_other_threads_come_and_go) {
  notify_thirty_times("sigwait_beside_threads_that_come_and_go");
}

// A thread that is on a processor at every look is no evidence, even where
// it blocks the signal all the while: its mask may open at any moment.
TEST(client_races, refuse_a_reader_whose_other_thread_runs_all_the_while) {
  process target = start_announced({.argv = {programs::target, "signalfd_beside_a_busy_thread"}});
  const std::string id = std::to_string(target.pid());
  const struct {
    const char* option;
    const char* waited;  // as the refusal says it
  } waits[] = {{"--wait=0", ""}, {"--wait=0.3", R"( \(waited 0\.3 s\))"}};
  for (const auto& wait : waits) {
    const auto result = run({.argv = {programs::client, wait.option, id},
                             .guard = signal_guard{.target = target.pid(), .handle_only = true}});
    ASSERT_TRUE(result.has_value()) << "client did not end";
    EXPECT_TRUE(result->end.exited_with(1)) << wait.option << ": " << result->end.describe();
    EXPECT_TRUE(std::regex_match(
        result->err, std::regex("client: " + id +
                                ": cannot tell whether it handles SIGUSR1: thread [0-9]+ runs with it "
                                "blocked, perhaps for now" +
                                wait.waited + "; nothing sent\n")))
        << wait.option << ": " << result->err;
  }
  EXPECT_TRUE(target.running());
}

// A waiter that works on each notification, until the test tells it that
// it is done (SIGUSR2): a notification sent meanwhile finds every thread
// blocking and nothing taking it, for now. The client looks again, and
// sends once the waiter is back in its wait: with --wait, however long the
// waiter takes to run again on a busy machine.
TEST(client_races, notify_a_waiter_back_from_its_work) {
  process target = start_announced({.argv = {programs::target, "sigwait_working_beside_pause"}});
  const std::string id = std::to_string(target.pid());
  const options client{
      .argv = {programs::client, id},
      .guard = signal_guard{.target = target.pid(), .may_notify = true, .handle_only = true}};
  for (int pair = 0; pair < 5; ++pair) {
    const auto first = run(client);
    ASSERT_TRUE(first.has_value()) << "client did not end";
    ASSERT_TRUE(first->end.exited_with(0)) << first->err;
    ASSERT_EQ(target.read_line(patience), report_line);
    // The waiter works on it now.
    options waiting = client;
    waiting.argv.insert(waiting.argv.begin() + 1, "--wait=5");
    process second = process::start(waiting);
    std::this_thread::sleep_for(20ms);
    target.send(SIGUSR2);
    const auto end = second.wait(patience);
    ASSERT_TRUE(end.has_value()) << "client did not end";
    ASSERT_TRUE(end->exited_with(0)) << second.read_errors(patience).value_or("");
    ASSERT_EQ(target.read_line(patience), report_line);
    target.send(SIGUSR2);
  }
}

// What the client read at an earlier look counts for nothing at a later one:
// a process that blocks SIGUSR1, and while the client looks again gains a
// signalfd and a thread that does not block it, is refused.
TEST(client_races, refuse_a_process_that_gains_an_exposed_thread_while_looked_at) {
  for (const bool without_pidfd : {false, true}) {
    process target = start_announced({.argv = {programs::target, "gains_a_signalfd_and_an_exposed_thread"}});
    const std::string id = std::to_string(target.pid());
    const auto result = run({.argv = {programs::client, "--wait=1", id},
                             .guard = signal_guard{.target = target.pid(),
                                                   .pidfd_errno = without_pidfd ? ENOSYS : 0,
                                                   .handle_only = !without_pidfd}});
    ASSERT_TRUE(result.has_value()) << "client did not end";
    EXPECT_TRUE(result->end.exited_with(1)) << result->end.describe();
    EXPECT_EQ(result->err, about(id, "does not handle SIGUSR1 (waited 1 s); nothing sent"));
    EXPECT_TRUE(target.running());
  }
}

}  // namespace
