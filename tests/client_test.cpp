#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "fixture/process.hpp"
#include "fixture/temporary_folder.hpp"
#include "gtest/gtest.h"
#include "programs.hpp"

namespace {

using namespace fixture;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// What the client must do with its arguments.
enum class call {
  none,       // no signal call at all
  to_server,  // the server's handle opened, and signal 0 and SIGUSR1 sent to it
  faked,      // the id's handle asked for, failing with ESRCH without being made: as root, a real process 1
              // exists
};

// The grammar of the id itself is checked where the client is compiled
// (client_parts_test.cpp); these are the cases that need a process.
struct client_case {
  const char* name;
  std::vector<std::string> arguments;  // "{pid}" stands for the live server's id
  call expected_call;
  int status;
  std::string message;   // on standard error; "{pid}" as above
  std::string out = {};  // what standard output starts with; empty: nothing at all
};

// The id a faked call names: the case's last argument.
pid_t faked_target(const client_case& test) { return std::stoi(test.arguments.back()); }

void PrintTo(const client_case& test, std::ostream* out) { *out << test.name; }

std::string with_pid(std::string text, pid_t pid) {
  for (auto at = text.find("{pid}"); at != std::string::npos; at = text.find("{pid}")) {
    text.replace(at, 5, std::to_string(pid));
  }
  return text;
}

std::string invalid(const std::string& shown) { return "client: " + shown + ": invalid process id\n"; }
std::string out_of_range(const std::string& shown) {
  return "client: " + shown + ": process id out of range\n";
}
const std::string usage = "usage: client PID\n";
const std::string long_digits(100'000, '1');

const std::vector<client_case> client_cases = {
    {"no_argument", {}, call::none, 2, usage},
    {"id_and_another", {"{pid}", "x"}, call::none, 2, usage},
    {"id_twice", {"{pid}", "{pid}"}, call::none, 2, usage},
    {"three_arguments", {"{pid}", "{pid}", "{pid}"}, call::none, 2, usage},

    {"help", {"--help"}, call::none, 0, "", usage + "\n"},
    {"version",
     {"--version"},
     call::none,
     0,
     "",
     std::string("client (signal-notify) ") + programs::version + "\n"},
    {"help_and_an_id", {"--help", "{pid}"}, call::none, 2, usage},
    {"version_and_an_id", {"--version", "{pid}"}, call::none, 2, usage},
    {"end_of_options", {"--", "{pid}"}, call::to_server, 0, ""},
    {"end_of_options_alone", {"--"}, call::none, 2, usage},
    {"end_of_options_twice", {"--", "--", "{pid}"}, call::none, 2, usage},
    {"help_after_end_of_options", {"--", "--help"}, call::none, 2, invalid("--help")},
    {"negative_after_end_of_options", {"--", "-1"}, call::none, 2, invalid("-1")},
    {"short_option", {"-h"}, call::none, 2, invalid("-h")},

    {"plain", {"{pid}"}, call::to_server, 0, ""},
    {"spaced_plus", {" +{pid}\n"}, call::to_server, 0, ""},
    {"leading_zeros", {"000{pid}"}, call::to_server, 0, ""},
    {"largest_id", {"2147483647"}, call::faked, 1, "client: 2147483647: No such process\n"},
    {"smallest_id", {"1"}, call::faked, 1, "client: 1: No such process\n"},

    {"empty", {""}, call::none, 2, invalid("''")},
    {"negative_id", {"-{pid}"}, call::none, 2, invalid("-{pid}")},
    {"letters_after", {"{pid}x9"}, call::none, 2, invalid("{pid}x9")},
    {"control_character", {"{pid}\x01"}, call::none, 2, invalid(R"('{pid}\x01')")},
    {"one_past_largest", {"2147483648"}, call::none, 2, out_of_range("2147483648")},
    {"long_digits", {long_digits}, call::none, 2, out_of_range("'" + long_digits.substr(0, 40) + "'...")},
    {"long_digits_and_junk",
     {long_digits + "x"},
     call::none,
     2,
     invalid("'" + long_digits.substr(0, 40) + "'...")},
};

class client_arguments : public testing::TestWithParam<client_case> {};

TEST_P(client_arguments, give_the_expected_call_status_and_message) {
  const client_case& test = GetParam();
  process server = start_announced({.argv = {programs::server}});

  options how{.argv = {programs::client}};
  for (const auto& argument : test.arguments) how.argv.push_back(with_pid(argument, server.pid()));
  switch (test.expected_call) {
    case call::none:
      how.guard = signal_guard{};
      break;
    case call::to_server:
      how.guard = signal_guard{.target = server.pid(), .may_notify = true, .handle_only = true};
      break;
    case call::faked:
      how.guard = signal_guard{.target = faked_target(test), .fake_errno = ESRCH};
      break;
  }
  const auto result = run(std::move(how));
  ASSERT_TRUE(result.has_value()) << "client did not end";
  EXPECT_TRUE(result->end.exited_with(test.status)) << result->end.describe();
  if (test.out.empty()) {
    EXPECT_EQ(result->out, "");
  } else {
    EXPECT_TRUE(result->out.starts_with(test.out)) << result->out;
  }
  EXPECT_EQ(result->err, with_pid(test.message, server.pid()));
  for (const std::string* output : {&result->out, &result->err}) {
    EXPECT_EQ(output->find('\0'), std::string::npos) << "a NUL byte in the output";
  }
  if (test.expected_call == call::to_server) {
    EXPECT_EQ(server.read_line(patience), report_line);
  }
}

INSTANTIATE_TEST_SUITE_P(client, client_arguments, testing::ValuesIn(client_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(client, help_tells_every_exit_status) {
  const auto result = run({.argv = {programs::client, "--help"}, .guard = signal_guard{}});
  ASSERT_TRUE(result && result->end.exited_with(0));
  for (const char* status : {"\n  0  ", "\n  1  ", "\n  2  "}) {
    EXPECT_NE(result->out.find(status), std::string::npos) << status;
  }
}

// Kinds of process the client is handed, each started by the test.
struct target_case {
  const char* name;
  std::vector<std::string> argv;
  bool listening;       // the client must notify it; otherwise it must send nothing
  bool reports;         // it writes a line for each notification it takes
  std::string refusal;  // why the client sends nothing, after "client: ID: "
};

void PrintTo(const target_case& test, std::ostream* out) { *out << test.name; }

const std::string not_handled = "does not handle SIGUSR1; nothing sent";

const std::vector<target_case> target_cases = {
    {"server", {programs::server}, true, true, ""},
    {"handler", {programs::target, "handler"}, true, true, ""},
    {"ignores", {programs::target, "ignore"}, true, false, ""},
    {"blocks_and_reads_a_signalfd", {programs::target, "signalfd"}, true, true, ""},
    {"waits_in_sigwait", {programs::target, "sigwait"}, true, true, ""},
    {"all_threads_block_one_waits", {programs::target, "threads_sigwait"}, true, true, ""},
    {"default_action", {programs::target, "default"}, false, false, not_handled},
    {"one_thread_of_two_blocks", {programs::target, "one_thread_blocks"}, false, false, not_handled},
    {"waits_in_sigwait_for_another_signal", {programs::target, "sigwait_other"}, false, false, not_handled},
    {"zombie", {programs::target, "exit"}, false, false, "not running (a zombie); nothing sent"},
};

// With pidfds, and as on a kernel without them.
class client_targets : public testing::TestWithParam<std::tuple<target_case, bool>> {};

TEST_P(client_targets, notify_each_listener_and_end_none_that_is_not) {
  const target_case& test = std::get<0>(GetParam());
  const bool without_pidfd = std::get<1>(GetParam());
  process target = start_announced({.argv = test.argv});
  const std::string id = std::to_string(target.pid());
  const bool zombie = test.argv.back() == "exit";
  if (zombie) {
    ASSERT_TRUE(eventually([&] { return !target.running(); }));
  }

  // Where it must not be notified, not even a broken client could.
  const auto result = run(
      {.argv = {programs::client, id},
       .guard = signal_guard{
           .target = target.pid(), .may_notify = test.listening, .pidfd_errno = without_pidfd ? ENOSYS : 0}});
  ASSERT_TRUE(result.has_value()) << "client did not end";
  EXPECT_EQ(result->out, "");
  if (test.listening) {
    EXPECT_TRUE(result->end.exited_with(0)) << result->end.describe();
    EXPECT_EQ(result->err, "");
  } else {
    EXPECT_TRUE(result->end.exited_with(1)) << result->end.describe();
    EXPECT_EQ(result->err, "client: " + id + ": " + test.refusal + "\n");
  }
  if (test.reports) {
    EXPECT_EQ(target.read_line(patience), report_line) << "the notification was not taken";
  }
  if (!zombie) {
    EXPECT_EQ(target.read_line(50ms), std::nullopt);
    EXPECT_TRUE(target.running());
  }
}

INSTANTIATE_TEST_SUITE_P(client, client_targets,
                         testing::Combine(testing::ValuesIn(target_cases), testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_without_pidfd" : "");
                         });

TEST(client, each_run_gives_the_server_one_line) {
  process server = start_announced({.argv = {programs::server}});
  const std::string id = std::to_string(server.pid());
  for (int run_number = 0; run_number < 100; ++run_number) {
    const auto result = run(
        {.argv = {programs::client, id}, .guard = signal_guard{.target = server.pid(), .may_notify = true}});
    ASSERT_TRUE(result && result->end.exited_with(0) && result->out.empty() && result->err.empty());
    ASSERT_EQ(server.read_line(patience), report_line) << "run " << run_number;
  }
  EXPECT_EQ(server.read_line(100ms), std::nullopt);
}

TEST(client, reports_a_process_it_may_not_signal) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the client as another user";
  constexpr uid_t nobody = 65534;
  temporary_folder folder;  // the build folder may be closed to other users
  const std::string client = folder.copy_program(programs::client);
  process server = start_announced({.argv = {programs::server}});
  const std::string id = std::to_string(server.pid());

  const auto result = run({.argv = {client, id},
                           .guard = signal_guard{.target = server.pid(), .may_notify = true},
                           .run_as = nobody});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->end.exited_with(1)) << result->end.describe();
  EXPECT_EQ(result->out, "");
  EXPECT_EQ(result->err, "client: " + id + ": " + std::strerror(EPERM) + "\n");
  EXPECT_EQ(server.read_line(200ms), std::nullopt);
}

TEST(client, sends_unchecked_where_proc_is_not_mounted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to cover /proc in a mount namespace of the client's own";
  if (sanitized) GTEST_SKIP() << "AddressSanitizer reads its options, and checks for leaks, through /proc";
  process server = start_announced({.argv = {programs::server}});
  const auto result = run({.argv = {programs::client, std::to_string(server.pid())},
                           .guard = signal_guard{.target = server.pid(), .may_notify = true},
                           .without_proc = true});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->end.exited_with(0)) << result->end.describe() << ": " << result->err;
  EXPECT_EQ(result->err, "");
  EXPECT_EQ(server.read_line(patience), report_line);
}

}  // namespace
