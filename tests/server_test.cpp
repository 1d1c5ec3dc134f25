#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "fixture/pid_namespace.hpp"
#include "fixture/proc.hpp"
#include "fixture/process.hpp"
#include "fixture/small_tmpfs.hpp"
#include "fixture/temporary_folder.hpp"
#include "fixture/write_supervisor.hpp"
#include "gtest/gtest.h"
#include "programs.hpp"

namespace {

using namespace fixture;

process listening_server() { return start_announced({.argv = {programs::server}}); }

// A parametrized test's name: its case's.
const auto case_name = [](const auto& info) { return std::string(info.param.name); };

// Whether the server has handled every notification sent to it: none is
// pending, and it sleeps waiting for the next.
bool settled(const process& server) {
  return !signal_pending(server.pid(), SIGUSR1) && waiting_for_signals(server.pid());
}

// Sends a notification and waits until the server has handled it, whether
// it wrote anything for it or not.
testing::AssertionResult notify_and_settle(const process& server) {
  server.send(SIGUSR1);
  if (eventually([&] { return settled(server); })) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the notification was not handled";
}

TEST(server, announces_its_id_at_once_through_a_pipe_and_then_stays_silent) {
  process server = process::start({.argv = {programs::server}});
  EXPECT_EQ(server.read_line(2s), std::to_string(server.pid()));
  EXPECT_EQ(server.read_line(300ms), std::nullopt);
  EXPECT_TRUE(server.running());
}

TEST(server, shows_as_catching_notifications) {
  // The evidence that a careful sender such as the client reads first.
  process server = listening_server();
  EXPECT_TRUE(catches(server.pid(), SIGUSR1));
}

TEST(server, writes_one_line_for_each_notification_sent_after_the_previous_line) {
  process server = listening_server();
  for (int sent = 1; sent <= 3000; ++sent) {
    server.send(SIGUSR1);
    const auto line = server.read_line(patience);
    ASSERT_EQ(line, report_line) << "notification " << sent;
  }
  EXPECT_EQ(server.read_line(100ms), std::nullopt);
}

TEST(server, handles_a_notification_sent_as_soon_as_its_id_is_read) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    process server = listening_server();
    server.send(SIGUSR1);
    ASSERT_EQ(server.read_line(patience), report_line) << "attempt " << attempt;
    ASSERT_TRUE(server.running());
  }
}

TEST(server, holds_back_a_notification_that_comes_while_its_id_is_being_written) {
  process server = process::start({.argv = {programs::server}, .stdout_to = output::full_pipe});
  ASSERT_TRUE(eventually([&] { return blocked_writing_to_pipe(server.pid()); }))
      << "the announcement did not block";
  server.send(SIGUSR1);
  // Held back, or already taken by a handler, before the test makes room.
  ASSERT_TRUE(eventually(
      [&] { return signal_blocked(server.pid(), SIGUSR1) || !signal_pending(server.pid(), SIGUSR1); }));
  EXPECT_EQ(server.read_line(patience), std::to_string(server.pid()));
  EXPECT_EQ(server.read_line(patience), report_line);
  EXPECT_EQ(server.read_line(100ms), std::nullopt);
}

TEST(server, reports_every_sender_alike) {
  process server = listening_server();
  const std::string id = std::to_string(server.pid());
  const signal_guard only_to_server{.target = server.pid(), .may_notify = true};
  const std::vector<std::vector<std::string>> senders = {
      {programs::client, id},
      {"/bin/kill", "-USR1", id},
      {"/bin/sh", "-c", "kill -USR1 " + id},
  };
  for (const auto& sender : senders) {
    const auto sent = run({.argv = sender, .guard = only_to_server});
    ASSERT_TRUE(sent && sent->end.exited_with(0)) << sender[0];
    EXPECT_EQ(server.read_line(patience), report_line) << sender[0];
  }
  server.send(SIGUSR1);
  EXPECT_EQ(server.read_line(patience), report_line);
}

class server_arguments : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(server_arguments, change_nothing) {
  options how{.argv = {programs::server}};
  how.argv.insert(how.argv.end(), GetParam().begin(), GetParam().end());
  process server = start_announced(std::move(how));
  server.send(SIGUSR1);
  EXPECT_EQ(server.read_line(patience), report_line);
  server.send(SIGTERM);
  ASSERT_TRUE(server.wait(patience));
  EXPECT_EQ(server.read_output(patience), "");
  EXPECT_EQ(server.read_errors(patience), "");
}

INSTANTIATE_TEST_SUITE_P(server, server_arguments,
                         testing::Values(std::vector<std::string>{"-h"}, std::vector<std::string>{"--help"},
                                         std::vector<std::string>{"1234", "extra"},
                                         std::vector<std::string>{""}));

class server_ended_by : public testing::TestWithParam<int> {};

TEST_P(server_ended_by, writes_nothing_further_and_loses_nothing_reported) {
  temporary_folder folder;
  const std::string log = folder.path() + "/log";
  process server =
      process::start({.argv = {programs::server}, .stdout_to = output::file, .stdout_path = log});
  std::vector<std::string> expected = {std::to_string(server.pid())};
  const auto log_holds_expected = [&] {
    return eventually([&] { return file_lines(log).size() >= expected.size(); }) &&
           file_lines(log) == expected;
  };
  ASSERT_TRUE(log_holds_expected()) << testing::PrintToString(file_lines(log));
  for (int i = 0; i < 5; ++i) {
    server.send(SIGUSR1);
    expected.push_back(report_line);
    ASSERT_TRUE(log_holds_expected()) << testing::PrintToString(file_lines(log));
  }
  server.send(GetParam());
  const auto end = server.wait(patience);
  ASSERT_TRUE(end.has_value()) << "still running";
  EXPECT_TRUE(end->killed_by(GetParam())) << end->describe();
  EXPECT_EQ(file_lines(log), expected);
}

// Sends the signal while a report line waits for room: how the server
// ended, none when it runs on.
std::optional<ending> end_while_a_line_is_blocked(process& server, int signal) {
  server.fill_output();
  server.send(SIGUSR1);
  if (!eventually([&] { return blocked_writing_to_pipe(server.pid()); })) {
    throw std::runtime_error("the report line did not block");
  }
  server.send(signal);
  return server.wait(patience);
}

TEST_P(server_ended_by, ends_at_once_while_a_report_line_is_blocked) {
  process server = listening_server();
  const auto end = end_while_a_line_is_blocked(server, GetParam());
  ASSERT_TRUE(end.has_value()) << "still running";
  EXPECT_TRUE(end->killed_by(GetParam())) << end->describe();
}

// As nohup and a shell's background jobs start it.
TEST(server, goes_on_ignoring_what_it_was_started_ignoring) {
  process server = start_announced({.argv = {programs::server}, .inherits = {.ignored = {SIGHUP, SIGINT}}});
  server.send(SIGHUP);
  server.send(SIGINT);
  server.send(SIGUSR1);  // handled after the others, had they ended it
  EXPECT_EQ(server.read_line(patience), report_line);
  EXPECT_TRUE(server.running());
}

// Started with the signal blocked, while its id line waits for room: the
// server's own mask is at work, not the one it sleeps with.
TEST_P(server_ended_by, ends_while_its_id_line_is_blocked_though_started_with_it_blocked) {
  process server = process::start({.argv = {programs::server},
                                   .stdout_to = output::full_pipe,
                                   .inherits = {.blocked = {SIGINT, SIGTERM, SIGHUP}}});
  ASSERT_TRUE(eventually([&] { return blocked_writing_to_pipe(server.pid()); }))
      << "the id line did not block";
  server.send(GetParam());
  const auto end = server.wait(patience);
  ASSERT_TRUE(end.has_value()) << "still running";
  EXPECT_TRUE(end->killed_by(GetParam())) << end->describe();
}

// A parent that waits for signals in a thread of its own hands its mask down.
TEST_P(server_ended_by, ends_even_when_started_with_it_blocked) {
  process server =
      start_announced({.argv = {programs::server}, .inherits = {.blocked = {SIGINT, SIGTERM, SIGHUP}}});
  server.send(SIGUSR1);
  EXPECT_EQ(server.read_line(patience), report_line);
  server.send(GetParam());
  const auto end = server.wait(patience);
  ASSERT_TRUE(end.has_value()) << "still running";
  EXPECT_TRUE(end->killed_by(GetParam())) << end->describe();
}

// Blocked by its parent, and sent before the exec.
TEST_P(server_ended_by, ends_by_one_pending_at_exec) {
  process server = process::start(
      {.argv = {programs::server}, .inherits = {.blocked = {GetParam()}, .pending = {GetParam()}}});
  const auto end = server.wait(patience);
  ASSERT_TRUE(end.has_value()) << "still running";
  EXPECT_TRUE(end->killed_by(GetParam())) << end->describe();
}

INSTANTIATE_TEST_SUITE_P(server, server_ended_by, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

struct inherited_case {
  const char* name;
  signal_state state;
};

void PrintTo(const inherited_case& test, std::ostream* out) { *out << test.name; }

class server_inheriting : public testing::TestWithParam<inherited_case> {};

TEST_P(server_inheriting, answers_every_notification) {
  const inherited_case& test = GetParam();
  const signal_state& state = test.state;
  process server = start_announced({.argv = {programs::server}, .inherits = state});
  if (std::find(state.pending.begin(), state.pending.end(), SIGUSR1) != state.pending.end()) {
    EXPECT_EQ(server.read_line(patience), report_line) << "the notification pending at exec";
  }
  for (int sent = 1; sent <= 100; ++sent) {
    server.send(SIGUSR1);
    ASSERT_EQ(server.read_line(patience), report_line) << "notification " << sent;
  }
  EXPECT_EQ(server.read_line(100ms), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(server, server_inheriting,
                         testing::Values(inherited_case{"usr1_blocked", {.blocked = {SIGUSR1}}},
                                         inherited_case{"usr1_ignored", {.ignored = {SIGUSR1}}},
                                         inherited_case{"usr1_blocked_and_ignored",
                                                        {.blocked = {SIGUSR1}, .ignored = {SIGUSR1}}},
                                         inherited_case{"usr1_pending", {.pending = {SIGUSR1}}}),
                         case_name);

class server_reader_gone : public testing::TestWithParam<inherited_case> {};

TEST_P(server_reader_gone, ends_by_sigpipe_at_the_next_notification) {
  const inherited_case& test = GetParam();
  process server = start_announced({.argv = {programs::server}, .inherits = test.state});
  server.close_output();
  server.send(SIGUSR1);
  const auto end = server.wait(patience);
  ASSERT_TRUE(end.has_value()) << "still running";
  EXPECT_TRUE(end->killed_by(SIGPIPE)) << end->describe();
}

const auto sigpipe_states = testing::Values(
    inherited_case{"sigpipe_default", {}}, inherited_case{"sigpipe_ignored", {.ignored = {SIGPIPE}}},
    inherited_case{"sigpipe_blocked", {.blocked = {SIGPIPE}}},
    inherited_case{"sigpipe_blocked_and_ignored", {.blocked = {SIGPIPE}, .ignored = {SIGPIPE}}});

INSTANTIATE_TEST_SUITE_P(server, server_reader_gone, sigpipe_states, case_name);

TEST(server, takes_notifications_under_a_tiny_stack_limit) {
  constexpr rlim_t tiny_stack = rlim_t{12} * 1024;  // ulimit -s 12
  // The environment is on the stack too, where the test runner's may not fit.
  const std::vector<std::string> no_variables;
  int announced = 0;
  for (int start = 0; start < 300 && announced < 30; ++start) {
    process server =
        process::start({.argv = {programs::server}, .stack_limit = tiny_stack, .environment = no_variables});
    // Whether a program can start under such a limit at all is the loader's
    // matter; a server that has announced itself must take notifications.
    if (server.read_line(patience) != std::to_string(server.pid())) continue;
    ++announced;
    for (int sent = 1; sent <= 3; ++sent) {
      server.send(SIGUSR1);
      ASSERT_EQ(server.read_line(patience), report_line) << "start " << start << ", notification " << sent;
    }
    ASSERT_TRUE(server.running());
  }
  EXPECT_GT(announced, 0) << "no server could start";  // a sanitized build mostly cannot
}

// Under a tiny stack limit the kernel's signal frame may not fit on the main
// stack: the handlers run on a stack of their own, which is part of the
// program's image, and so there in every server that starts, however little
// address space its limit leaves. Started under each limit from the least
// at which it starts, every server that announces itself takes
// notifications.
TEST(server, takes_notifications_under_a_tiny_stack_limit_and_the_least_address_space) {
  constexpr rlim_t tiny_stack = rlim_t{12} * 1024;  // ulimit -s 12
  const auto page = static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  const std::vector<std::string> no_variables;
  const auto start_under = [&](rlim_t address_space) {
    return process::start({.argv = {programs::server},
                           .stack_limit = tiny_stack,
                           .memory_limit = address_space,
                           .environment = no_variables});
  };
  const auto starts_under = [&](rlim_t address_space) {
    process server = start_under(address_space);
    return server.read_line(patience) == std::to_string(server.pid());
  };
  // The least limit under which a server starts, to a page: the limit
  // doubled until one starts, then the step halved.
  constexpr rlim_t mib = rlim_t{1024} * 1024;
  rlim_t least = mib / 4;
  while (!starts_under(least)) {
    if (least >= 64 * mib)
      GTEST_SKIP() << "no server starts under 64 MiB of address space (a sanitized build)";
    least *= 2;
  }
  for (rlim_t step = least / 2; step >= page; step /= 2) {
    if (starts_under(least - step)) least -= step;
  }
  int announced = 0;
  for (rlim_t limit = least; limit < least + 16 * page; limit += page) {
    for (int start = 0; start < 20; ++start) {
      process server = start_under(limit);
      if (server.read_line(patience) != std::to_string(server.pid())) continue;  // the loader's matter
      ++announced;
      for (int sent = 1; sent <= 3; ++sent) {
        server.send(SIGUSR1);
        ASSERT_EQ(server.read_line(patience), report_line)
            << least / 1024 << " KiB + " << (limit - least) / page << " pages, notification " << sent;
      }
      ASSERT_TRUE(server.running());
    }
  }
  EXPECT_GT(announced, 100);
}

TEST(server, idles_without_using_the_processor) {
  process server = listening_server();
  const long before = cpu_ticks(server.pid());
  std::this_thread::sleep_for(1s);
  // A spinning server would spend about a hundred ticks here.
  EXPECT_LE(cpu_ticks(server.pid()) - before, 2);
}

class server_unwritable_output : public testing::TestWithParam<output> {};

TEST_P(server_unwritable_output, goes_on_handling_notifications) {
  process server = process::start({.argv = {programs::server}, .stdout_to = GetParam()});
  // The handler is in place before the announcement, which is the first
  // write; with no output there is no write to watch for.
  if (GetParam() == output::closed) {
    ASSERT_TRUE(eventually([&] { return !server.running() || catches(server.pid(), SIGUSR1); }));
  } else {
    ASSERT_TRUE(eventually([&] { return !server.running() || write_calls(server.pid()) > 0; }));
  }
  ASSERT_TRUE(server.running());
  const long writes_before = write_calls(server.pid());
  // Handled notifications leave nothing pending; a server that ended, or that
  // stopped handling them, fails below.
  for (int i = 0; i < 100; ++i) {
    server.send(SIGUSR1);
    ASSERT_TRUE(eventually([&] { return !signal_pending(server.pid(), SIGUSR1); })) << "notification " << i;
    ASSERT_TRUE(server.running()) << "notification " << i;
  }
  // A write to a full device fails but is still made, once per notification.
  if (GetParam() == output::full_device) {
    EXPECT_EQ(write_calls(server.pid()) - writes_before, 100);
  }
  EXPECT_TRUE(server.running());
}

INSTANTIATE_TEST_SUITE_P(server, server_unwritable_output,
                         testing::Values(output::full_device, output::closed, output::unconnected_socket,
                                         output::sealed_file),
                         [](const auto& info) {
                           switch (info.param) {
                             case output::closed:
                               return "closed";
                             case output::unconnected_socket:
                               return "unconnected_socket";
                             case output::sealed_file:
                               return "sealed_file";
                             default:
                               return "full_device";
                           }
                         });

class server_unwritable_output_under_a_file_size_limit : public testing::TestWithParam<output> {};

// The kernel would answer a write there with EBADF, not SIGXFSZ, whatever the
// limit: the server goes on.
TEST_P(server_unwritable_output_under_a_file_size_limit, goes_on_handling_notifications) {
  temporary_folder folder;
  process server = process::start({.argv = {programs::server},
                                   .stdout_to = GetParam(),
                                   .stdout_path = folder.path() + "/log",
                                   .file_size_limit = 1});
  ASSERT_TRUE(eventually([&] { return !server.running() || settled(server); }));
  for (int sent = 1; sent <= 3; ++sent) {
    ASSERT_TRUE(server.running()) << "notification " << sent;
    ASSERT_TRUE(notify_and_settle(server)) << "notification " << sent;
  }
  EXPECT_TRUE(server.running());
}

INSTANTIATE_TEST_SUITE_P(server, server_unwritable_output_under_a_file_size_limit,
                         testing::Values(output::closed, output::read_only_file), [](const auto& info) {
                           return info.param == output::closed ? "closed" : "read_only_file";
                         });

TEST(server, waits_for_room_on_a_full_non_blocking_pipe) {
  process server = start_announced({.argv = {programs::server}, .stdout_to = output::nonblocking_pipe});
  for (int round = 1; round <= 20; ++round) {
    server.fill_output();
    server.send(SIGUSR1);
    ASSERT_TRUE(eventually([&] { return !signal_pending(server.pid(), SIGUSR1); })) << "round " << round;
    // Taken while its line cannot be written: the line comes once the test
    // reads the filler.
    ASSERT_EQ(server.read_line(patience), report_line) << "round " << round;
  }
  EXPECT_EQ(server.read_line(100ms), std::nullopt);
}

// Processor ticks that the process spends over a second; a spinning one
// spends about a hundred.
long ticks_over_a_second(pid_t pid) {
  const long before = cpu_ticks(pid);
  std::this_thread::sleep_for(1s);
  return cpu_ticks(pid) - before;
}

// With standard input closed, too: a poll of more than the output would
// find descriptor 0 invalid at once, and spin.
TEST(server, sleeps_while_a_non_blocking_output_stays_full) {
  process server = start_announced(
      {.argv = {programs::server}, .stdout_to = output::nonblocking_pipe, .stdin_closed = true});
  server.fill_output();
  server.send(SIGUSR1);
  ASSERT_TRUE(eventually([&] { return !signal_pending(server.pid(), SIGUSR1); }));
  EXPECT_LE(ticks_over_a_second(server.pid()), 2);
  EXPECT_EQ(server.read_line(patience), report_line);
}

// poll(2) of one descriptor fails with EINVAL under a limit of none: the
// server cannot wait for room, and must neither spin nor stop reporting.
TEST(server, goes_on_reporting_where_it_cannot_wait_for_room) {
  process server = start_announced({.argv = {programs::server}, .stdout_to = output::nonblocking_pipe});
  server.limit_open_files(0);
  server.fill_output();
  server.send(SIGUSR1);
  ASSERT_TRUE(eventually([&] { return !signal_pending(server.pid(), SIGUSR1); }));
  EXPECT_LE(ticks_over_a_second(server.pid()), 2);
  ASSERT_TRUE(server.running());
  // The filler read, and the line that could not wait for room with it,
  // whether it was dropped or kept: lines come again.
  while (server.read_line(300ms)) {
  }
  // Each taken before the next is sent, so that none merges into another.
  for (int sent = 1; sent <= 3; ++sent) {
    server.send(SIGUSR1);
    ASSERT_TRUE(eventually([&] { return !signal_pending(server.pid(), SIGUSR1); }))
        << "notification " << sent;
    ASSERT_EQ(server.read_line(patience), report_line) << "notification " << sent;
  }
  EXPECT_EQ(server.read_line(100ms), std::nullopt) << "a line for each notification, no more";
}

// A stop ends a write to a socket with a send timeout with EINTR, where it
// would otherwise restart the write (signal(7)): the server writes the line
// again once it runs, and loses none.
TEST(server, writes_a_line_again_after_a_stop_ends_its_wait_for_room) {
  process server =
      start_announced({.argv = {programs::server}, .stdout_to = output::socket_with_send_timeout});
  // Lines left unread fill the socket, until the server waits for room.
  int sent = 0;
  while (!sleeps_writing_to_standard_output(server.pid())) {
    ASSERT_LT(sent, 1000) << "the socket took every line";
    server.send(SIGUSR1);
    ++sent;
    ASSERT_TRUE(eventually([&] {
      return settled(server) || sleeps_writing_to_standard_output(server.pid());
    })) << "notification "
        << sent;
  }
  server.send(SIGSTOP);
  ASSERT_TRUE(eventually([&] { return proc_field(server.pid(), "status", "State:") == "T"; }));
  server.send(SIGCONT);
  for (int line = 1; line <= sent; ++line) {
    ASSERT_EQ(server.read_line(patience), report_line) << "line " << line << " of " << sent;
  }
  EXPECT_EQ(server.read_line(100ms), std::nullopt);
  EXPECT_TRUE(server.running());
}

// Writes answered as no output here answers them: taking no bytes, as a FUSE
// file system's may, or failing and then taking none. The server makes the
// writes that tell it so, drops the line, and sleeps until the next
// notification; one write more after one that took nothing would come again
// and again, and the server would never settle. From the second
// notification on the handler starts with errno EINTR, as sigsuspend leaves
// it.
struct answered_case {
  const char* name;
  std::vector<write_answer> answers;  // to each report line's writes, by turns
  long writes;                        // that each report line takes
  bool written;                       // whether it comes
};

void PrintTo(const answered_case& test, std::ostream* out) { *out << test.name; }

class server_answered : public testing::TestWithParam<answered_case> {};

TEST_P(server_answered, makes_the_writes_a_line_needs_and_then_sleeps) {
  if (const auto reason = write_supervisor::unavailable()) GTEST_SKIP() << *reason;
  const answered_case& test = GetParam();
  write_supervisor supervisor;
  process server = start_announced({.argv = {programs::server}, .writes_answered_by = &supervisor});
  supervisor.answer_by_turns(test.answers);
  for (int sent = 1; sent <= 3; ++sent) {
    const long expected = supervisor.answered() + test.writes;
    ASSERT_TRUE(notify_and_settle(server)) << "notification " << sent;
    EXPECT_EQ(supervisor.answered(), expected) << "notification " << sent;
    if (test.written) {
      EXPECT_EQ(server.read_line(patience), report_line) << "notification " << sent;
    }
  }
  EXPECT_LE(ticks_over_a_second(server.pid()), 2);
  // Writes that go out again: lines come again.
  supervisor.answer_by_turns({made_as_asked});
  server.send(SIGUSR1);
  EXPECT_EQ(server.read_line(patience), report_line);
  EXPECT_EQ(server.read_line(100ms), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    server, server_answered,
    testing::Values(
        answered_case{"taking_nothing", {takes_nothing}, 1, false},
        answered_case{
            "failing_with_eagain_then_taking_nothing", {fails_with(EAGAIN), takes_nothing}, 2, false},
        answered_case{
            "cut_short_by_a_signal_then_taking_nothing", {fails_with(EINTR), takes_nothing}, 2, false},
        answered_case{
            "failing_with_eagain_then_taking_the_line", {fails_with(EAGAIN), made_as_asked}, 2, true},
        answered_case{
            "cut_short_by_a_signal_then_taking_the_line", {fails_with(EINTR), made_as_asked}, 2, true}),
    case_name);

// The id line is kept while writes take nothing, one write for each
// notification, and comes first once they take it.
TEST(server, keeps_its_id_line_while_writes_take_nothing) {
  if (const auto reason = write_supervisor::unavailable()) GTEST_SKIP() << *reason;
  write_supervisor supervisor;
  supervisor.answer_by_turns({takes_nothing});
  process server = process::start({.argv = {programs::server}, .writes_answered_by = &supervisor});
  ASSERT_TRUE(eventually([&] { return settled(server); }));
  EXPECT_EQ(supervisor.answered(), 1);
  for (int sent = 1; sent <= 3; ++sent) {
    ASSERT_TRUE(notify_and_settle(server)) << "notification " << sent;
    EXPECT_EQ(supervisor.answered(), 1 + sent) << "notification " << sent;
  }
  EXPECT_LE(ticks_over_a_second(server.pid()), 2);
  EXPECT_EQ(server.read_line(100ms), std::nullopt);
  supervisor.answer_by_turns({made_as_asked});
  server.send(SIGUSR1);
  EXPECT_EQ(server.read_line(patience), std::to_string(server.pid()));
  EXPECT_EQ(server.read_line(patience), report_line);
  EXPECT_EQ(server.read_line(100ms), std::nullopt);
}

// Sends a notification and waits until the server has made that many more
// writes. A write counts also when it fails: so the test knows that the
// server is done with the line.
testing::AssertionResult notify_and_await_writes(const process& server, long more) {
  const long expected = write_calls(server.pid()) + more;
  server.send(SIGUSR1);
  if (eventually([&] { return write_calls(server.pid()) == expected; })) return testing::AssertionSuccess();
  return testing::AssertionFailure() << write_calls(server.pid()) << " writes, not " << expected;
}

std::string text_of(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

struct size_limit_case {
  const char* name;
  output kind;             // a file written from its start, or appended to
  bool in_the_id;          // the limit is passed by the id line
  std::string padding;     // what another writer appends after the id line
  rlim_t room;             // bytes the limit leaves after those
  int lines_that_fit;      // report lines written before the one that would pass the limit
  bool passes = true;      // else every line fits
  bool truncated = false;  // emptied after the id line, as logrotate's copytruncate does
};

void PrintTo(const size_limit_case& test, std::ostream* out) { *out << test.name; }

class server_under_a_file_size_limit
    : public testing::TestWithParam<std::tuple<size_limit_case, bool /* SIGXFSZ ignored */>> {};

// The kernel would write the part of the line that fits, then fail the
// rest with EFBIG and raise SIGXFSZ, which by default ends the server: a line
// that would pass the limit is not begun. A line that ends at the limit is
// written. An appended file is measured at its end, wherever this writer
// left off.
TEST_P(server_under_a_file_size_limit, leaves_whole_lines_only) {
  const size_limit_case& test = std::get<0>(GetParam());
  const bool sigxfsz_ignored = std::get<1>(GetParam());
  temporary_folder folder;
  const std::string log = folder.path() + "/log";
  options how{.argv = {programs::server}, .stdout_to = test.kind, .stdout_path = log};
  if (sigxfsz_ignored) how.inherits.ignored = {SIGXFSZ};
  if (test.in_the_id) how.file_size_limit = 1;
  process server = process::start(std::move(how));
  const std::string id = std::to_string(server.pid());
  std::string expected;
  std::size_t next_line_at = 0;
  if (!test.in_the_id) {
    expected = id + "\n";
    ASSERT_TRUE(eventually([&] { return file_text(log) == expected; })) << file_text(log);
    // Written from its start, the file takes the next line where the last
    // one ended, whatever its size is now.
    next_line_at = expected.size();
    if (test.truncated) {
      ASSERT_EQ(truncate(log.c_str(), 0), 0);
      expected.clear();
    }
    ASSERT_TRUE(append_to_file(log, test.padding));
    expected += test.padding;
    server.limit_file_size((test.truncated ? next_line_at : expected.size()) + test.room);
    for (int sent = 0; sent < test.lines_that_fit; ++sent) {
      expected += report_line + "\n";
      ASSERT_TRUE(notify_and_await_writes(server, 1)) << "a line that fits";
    }
    EXPECT_EQ(file_text(log), expected);
    if (!test.passes) {
      EXPECT_TRUE(server.running());
      return;
    }
    server.send(SIGUSR1);
  }
  if (!sigxfsz_ignored) {
    const auto end = server.wait(patience);
    ASSERT_TRUE(end.has_value()) << "still running";
    EXPECT_TRUE(end->killed_by(SIGXFSZ)) << end->describe();
    EXPECT_EQ(file_text(log), expected);
    return;
  }
  // Where SIGXFSZ is ignored, no write is made of a line that would pass the
  // limit, and the server goes on. The id line is kept, and comes first once
  // the limit is raised; a report line is dropped.
  ASSERT_TRUE(eventually([&] { return settled(server); }));
  const long writes = write_calls(server.pid());
  for (int sent = 0; sent < 3; ++sent) ASSERT_TRUE(notify_and_settle(server)) << "past the limit";
  EXPECT_EQ(write_calls(server.pid()), writes);
  EXPECT_EQ(file_text(log), expected);
  server.limit_file_size(RLIM_INFINITY);
  if (test.in_the_id) {
    ASSERT_TRUE(notify_and_await_writes(server, 2)) << "the id line, then the report line";
    expected = id + "\n";
  } else {
    ASSERT_TRUE(notify_and_await_writes(server, 1)) << "the report line";
  }
  // After a hole, in a file emptied under it.
  if (test.truncated) expected.resize(next_line_at, '\0');
  expected += report_line + "\n";
  EXPECT_EQ(file_text(log), expected);
  EXPECT_TRUE(server.running());
}

constexpr rlim_t far = rlim_t{1024} * 1024;

INSTANTIATE_TEST_SUITE_P(
    server, server_under_a_file_size_limit,
    testing::Combine(
        testing::Values(size_limit_case{"in_the_id", output::file, true, "", 0, 0},
                        size_limit_case{"a_line_that_ends_at_the_limit", output::file, false, "", 3, 1},
                        size_limit_case{"a_line_across_the_limit", output::file, false, "", 4, 1},
                        size_limit_case{"appended_after_another_writer", output::appended_file, false, "--\n",
                                        2, 0},
                        size_limit_case{"emptied_after_the_id", output::file, false, "", 2, 0, true, true},
                        size_limit_case{"far_from_the_lines", output::file, false, "", far, 10, false},
                        size_limit_case{"far_from_the_lines_appended", output::appended_file, false, "--\n",
                                        far, 10, false}),
        testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_sigxfsz_ignored" : "_sigxfsz_at_its_default");
    });

// The size of a file, and its last bytes, read with 64-bit offsets, which a
// 32-bit build of the tests does not otherwise use.
struct file_end {
  off64_t size = -1;
  std::string last;
};

file_end end_of_file(const std::string& path, std::size_t bytes) {
  file_end end;
  const int fd = open64(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat64 file {};
  if (fd < 0 || fstat64(fd, &file) != 0) throw std::system_error(errno, std::generic_category(), path);
  end.size = file.st_size;
  end.last.resize(bytes);
  const ssize_t got = pread64(fd, end.last.data(), bytes, file.st_size - static_cast<off64_t>(bytes));
  close(fd);
  end.last.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return end;
}

class server_past_2_gib : public testing::TestWithParam<bool /* SIGXFSZ ignored */> {};

// A file size limit past 2 GiB is checked as any other: a 32-bit build
// without 64-bit offsets cannot read a size past 2 GiB, and let the kernel
// cut a line there. The file is sparse: it takes no room.
TEST_P(server_past_2_gib, leaves_whole_lines_at_a_file_size_limit) {
  const bool sigxfsz_ignored = GetParam();
  temporary_folder folder;
  const std::string log = folder.path() + "/log";
  options how{.argv = {programs::server}, .stdout_to = output::appended_file, .stdout_path = log};
  if (sigxfsz_ignored) how.inherits.ignored = {SIGXFSZ};
  process server = process::start(std::move(how));
  ASSERT_TRUE(eventually([&] { return file_text(log) == std::to_string(server.pid()) + "\n"; }));
  constexpr off64_t three_gib = off64_t{3} << 30;
  ASSERT_EQ(truncate64(log.c_str(), three_gib), 0) << std::strerror(errno);
  const std::string line = report_line + "\n";
  // Room for one line and a byte more.
  server.limit_file_size(static_cast<rlim_t>(three_gib) + line.size() + 1);
  ASSERT_TRUE(notify_and_await_writes(server, 1)) << "the line that fits";
  server.send(SIGUSR1);
  if (sigxfsz_ignored) {
    ASSERT_TRUE(eventually([&] { return settled(server); }));
    EXPECT_TRUE(server.running());
  } else {
    const auto end = server.wait(patience);
    ASSERT_TRUE(end.has_value()) << "still running";
    EXPECT_TRUE(end->killed_by(SIGXFSZ)) << end->describe();
  }
  const file_end end = end_of_file(log, line.size() + 1);
  EXPECT_EQ(end.size, three_gib + static_cast<off64_t>(line.size()));
  EXPECT_EQ(end.last, std::string(1, '\0') + line);
}

INSTANTIATE_TEST_SUITE_P(server, server_past_2_gib, testing::Bool(), [](const auto& info) {
  return info.param ? "sigxfsz_ignored" : "sigxfsz_at_its_default";
});

// A server that appends to a log on a file system of two pages, one of them
// taken by a filler and the other by the log, which a line of the test's own
// fills but for the room that the test leaves.
class server_on_a_full_disk : public testing::Test {
 protected:
  void SetUp() override {
    if (!disk) GTEST_SKIP() << "needs root, to mount a tmpfs";
    filler = disk->path("filler");
    log = disk->path("log");
  }

  void start(std::size_t room) {
    ASSERT_TRUE(append_to_file(filler, std::string(page, '-'))) << "the filler takes one of the two pages";
    server.emplace(
        process::start({.argv = {programs::server}, .stdout_to = output::appended_file, .stdout_path = log}));
    id = std::to_string(server->pid());
    ASSERT_TRUE(eventually([&] { return file_text(log) == id + "\n"; }));
    padding = std::string(page - id.size() - 2 - room, '-');
    ASSERT_TRUE(append_to_file(log, padding + "\n"));
    ASSERT_EQ(file_text(log).size(), page - room);
  }

  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::optional<small_tmpfs> disk = small_tmpfs::make(2 * page);
  std::string filler;
  std::string log;
  std::optional<process> server;
  std::string id;
  std::string padding;
};

// A full file system takes the part of a line that fits in the last page of
// the file, and refuses the rest with ENOSPC until a file is removed.
TEST_F(server_on_a_full_disk, finishes_a_torn_line_once_there_is_room) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  ASSERT_TRUE(notify_and_await_writes(*server, 2)) << "the part that fits, then the rest";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(notify_and_await_writes(*server, 1)) << "the rest again, alone";
  EXPECT_EQ(file_text(log), text_of({id, padding}) + report_line.substr(0, 1));

  ASSERT_EQ(unlink(filler.c_str()), 0);
  ASSERT_TRUE(notify_and_await_writes(*server, 2)) << "the rest, then the new line";
  EXPECT_EQ(file_text(log), text_of({id, padding, report_line, report_line}));
  EXPECT_TRUE(server->running());
}

// A file system with no room at all refuses a line whole: it is dropped, and
// once there is room again only the next line is written.
TEST_F(server_on_a_full_disk, drops_a_line_refused_whole) {
  ASSERT_NO_FATAL_FAILURE(start(0));
  ASSERT_TRUE(notify_and_await_writes(*server, 1)) << "refused whole";
  EXPECT_EQ(file_text(log), text_of({id, padding}));
  ASSERT_EQ(unlink(filler.c_str()), 0);
  ASSERT_TRUE(notify_and_await_writes(*server, 1)) << "the new line alone";
  EXPECT_EQ(file_text(log), text_of({id, padding, report_line}));
  EXPECT_TRUE(server->running());
}

// The rest of a cut line goes out before the next line, when the next
// notification comes: the server sleeps until then, however long there has
// been room, and a server ended before it leaves the line cut.
TEST_F(server_on_a_full_disk, writes_a_cut_lines_rest_only_before_the_next_line) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  ASSERT_TRUE(notify_and_await_writes(*server, 2)) << "the part that fits, then the rest";
  ASSERT_EQ(unlink(filler.c_str()), 0);
  ASSERT_TRUE(eventually([&] { return settled(*server); }));
  EXPECT_EQ(file_text(log), text_of({id, padding}) + report_line.substr(0, 1));
  server->send(SIGTERM);
  const auto end = server->wait(patience);
  ASSERT_TRUE(end.has_value()) << "still running";
  EXPECT_TRUE(end->killed_by(SIGTERM)) << end->describe();
  EXPECT_EQ(file_text(log), text_of({id, padding}) + report_line.substr(0, 1));
}

// A file truncated under the server, as logrotate's copytruncate does, no
// longer holds the start of a cut line: its rest is dropped, and the next
// line goes out alone.
TEST_F(server_on_a_full_disk, drops_a_cut_lines_rest_once_the_file_is_emptied) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  ASSERT_TRUE(notify_and_await_writes(*server, 2)) << "the part that fits, then the rest";
  ASSERT_EQ(truncate(log.c_str(), 0), 0);
  ASSERT_TRUE(notify_and_await_writes(*server, 1)) << "the new line alone";
  EXPECT_EQ(file_text(log), text_of({report_line}));
  EXPECT_TRUE(server->running());
}

// Started on a full file system: the log's page has that many bytes left
// (none: the filler takes both pages), too few for the id line.
class server_on_a_full_disk_from_the_start : public server_on_a_full_disk,
                                             public testing::WithParamInterface<std::size_t> {};

// The id line is kept, whole or the rest of it, and goes out first once there
// is room: the first line of the output is the id still, as a reader takes
// it to be. Each notification meanwhile tries it again, and its own line is
// dropped.
TEST_P(server_on_a_full_disk_from_the_start, writes_its_id_line_first_once_there_is_room) {
  const std::size_t room = GetParam();
  ASSERT_TRUE(append_to_file(filler, std::string(room == 0 ? 2 * page : page, '-')));
  if (room > 0) {
    padding = std::string(page - room - 1, '-');
    ASSERT_TRUE(append_to_file(log, padding + "\n"));
  }
  server.emplace(
      process::start({.argv = {programs::server}, .stdout_to = output::appended_file, .stdout_path = log}));
  id = std::to_string(server->pid());
  const std::string before = room > 0 ? text_of({padding}) : "";
  const std::string start_of_the_id = id.substr(0, room);
  ASSERT_TRUE(eventually([&] { return settled(*server); }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(notify_and_await_writes(*server, 1)) << "the id line again, alone";
  EXPECT_EQ(file_text(log), before + start_of_the_id);

  ASSERT_EQ(unlink(filler.c_str()), 0);
  ASSERT_TRUE(notify_and_await_writes(*server, 2)) << "the id line, then the report line";
  EXPECT_EQ(file_text(log), before + text_of({id, report_line}));
  EXPECT_TRUE(server->running());
}

INSTANTIATE_TEST_SUITE_P(server, server_on_a_full_disk_from_the_start,
                         testing::Values(std::size_t{0}, std::size_t{1}), [](const auto& info) {
                           return info.param == 0 ? std::string("refused_whole") : std::string("cut");
                         });

// As the first process of a container: the kernel gives it no signal whose
// action is the default.
process start_first_of_pid_namespace(signal_state inherits = {}) {
  process server = process::start(
      {.argv = {programs::server}, .inherits = std::move(inherits), .first_of_pid_namespace = true});
  if (const auto id = server.read_line(patience); id != "1") {
    throw std::runtime_error("the server announced " + id.value_or("nothing") + ", not 1");
  }
  return server;
}

class server_as_process_1 : public testing::Test {
 protected:
  void SetUp() override {
    if (!may_make_pid_namespaces()) GTEST_SKIP() << "needs root, to make a PID namespace";
  }
};

class server_as_process_1_ended_by : public server_as_process_1, public testing::WithParamInterface<int> {};

TEST_P(server_as_process_1_ended_by, the_signal_with_the_status_a_shell_reports) {
  process server = start_first_of_pid_namespace();
  server.send(SIGUSR1);
  EXPECT_EQ(server.read_line(patience), report_line);
  const auto end = end_while_a_line_is_blocked(server, GetParam());
  ASSERT_TRUE(end.has_value()) << "still running";
  EXPECT_TRUE(end->exited_with(128 + GetParam())) << end->describe();
}

// A test's name for a signal: its abbreviation, or its number.
const auto signal_name = [](const auto& info) {
  const char* const name = sigabbrev_np(info.param);
  return name != nullptr ? std::string(name) : "signal_" + std::to_string(info.param);
};

// The kernel drops for process 1 every signal at its default action, the
// ones that end any other process among them; 32 and 33 too, which the C
// library keeps for its threads.
INSTANTIATE_TEST_SUITE_P(server, server_as_process_1_ended_by,
                         testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR2, SIGALRM, 32, 33, SIGRTMIN,
                                         SIGRTMIN + 2, SIGRTMAX),
                         signal_name);

class server_as_process_1_pending_at_exec : public server_as_process_1,
                                            public testing::WithParamInterface<int> {};

// Blocked by its parent, and sent before the exec: let through at its
// default action, it would be dropped.
TEST_P(server_as_process_1_pending_at_exec, ends_it_with_the_status_a_shell_reports) {
  process server = process::start({.argv = {programs::server},
                                   .inherits = {.blocked = {GetParam()}, .pending = {GetParam()}},
                                   .first_of_pid_namespace = true});
  const auto end = server.wait(patience);
  ASSERT_TRUE(end.has_value()) << "still running";
  EXPECT_TRUE(end->exited_with(128 + GetParam())) << end->describe();
}

// Not 32 or 33: the C library neither blocks nor raises them.
INSTANTIATE_TEST_SUITE_P(server, server_as_process_1_pending_at_exec,
                         testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR2, SIGALRM, SIGRTMIN,
                                         SIGRTMAX),
                         signal_name);

// Several pending at exec: the kernel would end any other process by the
// first of them, the lowest-numbered. Its handler ends the server with every
// other signal held back, so that none comes on top of it.
TEST_F(server_as_process_1, ends_by_the_first_of_several_pending_at_exec) {
  const std::vector<int> pending = {SIGHUP, SIGINT, SIGTERM};
  process server = process::start({.argv = {programs::server},
                                   .inherits = {.blocked = pending, .pending = pending},
                                   .first_of_pid_namespace = true});
  const auto end = server.wait(patience);
  ASSERT_TRUE(end.has_value()) << "still running";
  EXPECT_TRUE(end->exited_with(128 + SIGHUP)) << end->describe();
}

// Signal 32 takes the action that the server set for another signal through
// the C library: here for the one signal before it that was not started
// ignored.
TEST_F(server_as_process_1, ends_by_signal_32_with_every_other_signal_before_it_but_one_ignored) {
  signal_state inherits;
  for (int signal = SIGHUP + 1; signal < 32; ++signal) inherits.ignored.push_back(signal);
  process server = start_first_of_pid_namespace(std::move(inherits));
  server.send(32);
  const auto end = server.wait(patience);
  ASSERT_TRUE(end.has_value()) << "still running";
  EXPECT_TRUE(end->exited_with(128 + 32)) << end->describe();
}

// The signals whose default action stops, continues or is ignored: the
// kernel drops them for process 1 too, and they end nothing.
TEST_F(server_as_process_1, goes_on_after_signals_that_end_no_process) {
  process server = start_first_of_pid_namespace();
  for (const int signal : {SIGCHLD, SIGCONT, SIGURG, SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU}) {
    server.send(signal);
    server.send(SIGUSR1);  // handled after the other, had that ended it
    ASSERT_EQ(server.read_line(patience), report_line) << sigabbrev_np(signal);
  }
  EXPECT_TRUE(server.running());
}

// Under a tiny stack limit, the kernel's signal frame needs the handlers'
// own stack; without it SIGTERM would end the server by SIGSEGV now and then,
// once in some tens of starts.
TEST_F(server_as_process_1, ends_with_the_status_of_sigterm_under_a_tiny_stack_limit) {
  constexpr rlim_t tiny_stack = rlim_t{12} * 1024;  // ulimit -s 12
  const std::vector<std::string> no_variables;
  int announced = 0;
  for (int start = 0; start < 1000 && announced < 300; ++start) {
    process server = process::start({.argv = {programs::server},
                                     .stack_limit = tiny_stack,
                                     .environment = no_variables,
                                     .first_of_pid_namespace = true});
    if (server.read_line(patience) != "1") continue;  // the loader's matter, as above
    ++announced;
    server.send(SIGTERM);
    const auto end = server.wait(patience);
    ASSERT_TRUE(end.has_value()) << "start " << start << ": still running";
    ASSERT_TRUE(end->exited_with(128 + SIGTERM)) << "start " << start << ": " << end->describe();
  }
  EXPECT_GT(announced, 0) << "no server could start";
}

class server_as_process_1_reader_gone : public server_as_process_1,
                                        public testing::WithParamInterface<inherited_case> {};

TEST_P(server_as_process_1_reader_gone, ends_with_the_status_of_sigpipe_at_the_next_notification) {
  process server = start_first_of_pid_namespace(GetParam().state);
  server.close_output();
  server.send(SIGUSR1);
  const auto end = server.wait(patience);
  ASSERT_TRUE(end.has_value()) << "still running";
  EXPECT_TRUE(end->exited_with(128 + SIGPIPE)) << end->describe();
}

INSTANTIATE_TEST_SUITE_P(server, server_as_process_1_reader_gone, sigpipe_states, case_name);

TEST_F(server_as_process_1, goes_on_ignoring_a_signal_it_was_started_ignoring) {
  process server = start_first_of_pid_namespace({.ignored = {SIGINT}});
  server.send(SIGINT);
  server.send(SIGUSR1);  // taken after the SIGINT, had that ended it
  EXPECT_EQ(server.read_line(patience), report_line);
  server.send(SIGTERM);
  const auto end = server.wait(patience);
  ASSERT_TRUE(end.has_value()) << "still running";
  EXPECT_TRUE(end->exited_with(128 + SIGTERM)) << end->describe();
}

}  // namespace
