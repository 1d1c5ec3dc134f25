#include <fcntl.h>
#include <linux/io_uring.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "client/system_calls.hpp"
#include "client_expected.hpp"
#include "fixture/pid_namespace.hpp"
#include "fixture/proc.hpp"
#include "fixture/process.hpp"
#include "fixture/temporary_folder.hpp"
#include "fixture/write_supervisor.hpp"
#include "gtest/gtest.h"
#include "programs.hpp"

namespace {

using namespace fixture;
using namespace expected;

// What the client must do with its arguments.
enum class call {
  none,       // no signal call at all
  to_server,  // the server's handle opened, and signal 0 and SIGUSR1 sent to it
  probe,      // the server's handle opened, and signal 0 only sent to it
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
const std::string usage_line = "usage: client [--check] [--wait=SECONDS] PID\n";
const std::string usage = usage_line + "Try 'client --help' for more information.\n";
std::string unknown_option(const std::string& shown) {
  return "client: " + shown + ": unknown option\n" + usage;
}
std::string about_wait(const std::string& option, const std::string& reason) {
  return "client: " + option + ": " + reason + "\n";
}
const std::string wait_needs_seconds = about_wait("--wait", "needs its seconds: --wait=SECONDS");
const std::string wait_invalid = "invalid number of seconds (0 to 3600, at most three decimals)";
const std::string long_digits(100'000, '1');

const std::vector<client_case> client_cases = {
    {"no_argument", {}, call::none, 2, usage},
    {"id_and_another", {"{pid}", "x"}, call::none, 2, usage},
    {"id_twice", {"{pid}", "{pid}"}, call::none, 2, usage},
    {"three_arguments", {"{pid}", "{pid}", "{pid}"}, call::none, 2, usage},

    {"help", {"--help"}, call::none, 0, "", usage_line + "\n"},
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
    {"help_short", {"-h"}, call::none, 0, "", usage_line + "\n"},
    {"version_short",
     {"-V"},
     call::none,
     0,
     "",
     std::string("client (signal-notify) ") + programs::version + "\n"},
    {"help_short_and_an_id", {"-h", "{pid}"}, call::none, 2, usage},
    {"short_option", {"-x"}, call::none, 2, unknown_option("-x")},
    {"unknown_option", {"--frobnicate"}, call::none, 2, unknown_option("--frobnicate")},
    {"unknown_option_before_an_id", {"--wiat=2", "{pid}"}, call::none, 2, unknown_option("--wiat=2")},
    {"dash_alone", {"-"}, call::none, 2, invalid("-")},
    {"blank_alone", {" "}, call::none, 2, invalid("' '")},

    {"plain", {"{pid}"}, call::to_server, 0, ""},
    {"spaced_plus", {" +{pid}\n"}, call::to_server, 0, ""},
    {"leading_zeros", {"000{pid}"}, call::to_server, 0, ""},
    {"largest_id", {"2147483647"}, call::faked, 1, "client: 2147483647: No such process\n"},
    {"smallest_id", {"1"}, call::faked, 1, "client: 1: No such process\n"},

    {"empty", {""}, call::none, 2, invalid("''")},
    {"negative_id", {"-{pid}"}, call::none, 2, invalid("-{pid}")},
    {"minus_one", {"-1"}, call::none, 2, invalid("-1")},
    {"letters_after", {"{pid}x9"}, call::none, 2, invalid("{pid}x9")},
    {"control_character", {"{pid}\x01"}, call::none, 2, invalid(R"('{pid}\x01')")},
    {"one_past_largest", {"2147483648"}, call::none, 2, out_of_range("2147483648")},
    {"long_digits", {long_digits}, call::none, 2, out_of_range("'" + long_digits.substr(0, 40) + "'...")},
    {"long_digits_and_junk",
     {long_digits + "x"},
     call::none,
     2,
     invalid("'" + long_digits.substr(0, 40) + "'...")},

    // The grammar of the seconds is checked where the client is compiled.
    {"wait_then_id", {"--wait=2", "{pid}"}, call::to_server, 0, ""},
    {"wait_end_of_options_id", {"--wait=0.25", "--", "{pid}"}, call::to_server, 0, ""},
    {"wait_twice", {"--wait=1", "--wait=0", "{pid}"}, call::to_server, 0, ""},
    {"wait_alone", {"--wait=2"}, call::none, 2, usage},
    {"wait_without_seconds", {"--wait", "{pid}"}, call::none, 2, wait_needs_seconds},
    {"wait_as_two_words", {"--wait", "2", "{pid}"}, call::none, 2, wait_needs_seconds},
    {"wait_empty", {"--wait=", "{pid}"}, call::none, 2, about_wait("--wait=", wait_invalid)},
    {"wait_negative", {"--wait=-1", "{pid}"}, call::none, 2, about_wait("--wait=-1", wait_invalid)},
    {"wait_past_the_most",
     {"--wait=3600.001", "{pid}"},
     call::none,
     2,
     about_wait("--wait=3600.001", "seconds out of range (0 to 3600)")},
    {"wait_bad_then_good",
     {"--wait=x", "--wait=1", "{pid}"},
     call::none,
     2,
     about_wait("--wait=x", wait_invalid)},
    {"wait_after_the_id", {"{pid}", "--wait=2"}, call::none, 2, usage},
    {"wait_after_end_of_options", {"--", "--wait=2"}, call::none, 2, invalid("--wait=2")},
    {"wait_then_help", {"--wait=2", "--help"}, call::none, 2, usage},
    {"wait_misspelt", {"--waits=2", "{pid}"}, call::none, 2, unknown_option("--waits=2")},
    {"wait_for_half_a_second", {"--wait=.5", "{pid}"}, call::to_server, 0, ""},
    {"wait_ending_in_a_point", {"--wait=2.", "{pid}"}, call::to_server, 0, ""},

    // --check sends nothing and says what it found.
    {"check", {"--check", "{pid}"}, call::probe, 0, "", "{pid}: catches SIGUSR1\n"},
    {"check_and_wait", {"--wait=1", "--check", "{pid}"}, call::probe, 0, "", "{pid}: catches SIGUSR1\n"},
    {"check_twice", {"--check", "--check", "--", "{pid}"}, call::probe, 0, "", "{pid}: catches SIGUSR1\n"},
    {"check_after_the_id", {"{pid}", "--check"}, call::none, 2, usage},
    {"check_after_end_of_options", {"--", "--check"}, call::none, 2, invalid("--check")},
    {"check_for_no_process",
     {"--check", "2147483647"},
     call::faked,
     1,
     "client: 2147483647: No such process\n"},
    // Refused at once: waiting 60 s would pass the run's deadline.
    {"wait_for_no_process",
     {"--wait=60", "2147483647"},
     call::faked,
     1,
     "client: 2147483647: No such process\n"},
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
    case call::probe:
      how.guard = signal_guard{.target = server.pid(), .handle_only = true};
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
    EXPECT_TRUE(result->out.starts_with(with_pid(test.out, server.pid()))) << result->out;
  }
  EXPECT_EQ(result->err, with_pid(test.message, server.pid()));
  for (const std::string* output : {&result->out, &result->err}) {
    EXPECT_EQ(output->find('\0'), std::string::npos) << "a NUL byte in the output";
  }
  if (test.expected_call == call::to_server) {
    EXPECT_EQ(server.read_line(patience), report_line);
  } else {
    EXPECT_EQ(server.read_line(50ms), std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(client, client_arguments, testing::ValuesIn(client_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// As coreutils and util-linux do: what could not be written is a failure.
// Every output that takes no writes: full, closed (the client then holds
// its number, so that nothing it opens is written in its place), with its
// reader gone (SIGPIPE ignored: a reader that has gone ends the client by
// SIGPIPE otherwise), or a non-blocking pipe that is full.
TEST(client, fails_where_standard_output_cannot_be_written) {
  process server = start_announced({.argv = {programs::server}});
  const std::string id = std::to_string(server.pid());
  const std::vector<std::vector<std::string>> commands = {
      {programs::client, "--help"}, {programs::client, "--version"}, {programs::client, "--check", id}};
  const struct {
    output where;
    int error;
    bool stdin_closed = false;  // both held, not the first alone
  } outputs[] = {{output::full_device, ENOSPC},
                 {output::closed, EBADF},
                 {output::closed, EBADF, true},
                 {output::reader_gone, EPIPE},
                 {output::full_nonblocking_pipe, EAGAIN}};
  for (const auto& out : outputs) {
    for (const auto& command : commands) {
      const auto result = run({.argv = command,
                               .stdout_to = out.where,
                               .guard = signal_guard{.target = server.pid(), .handle_only = true},
                               .inherits = {.ignored = {SIGPIPE}},
                               .stdin_closed = out.stdin_closed});
      const std::string name =
          command[1] + " " + strerrorname_np(out.error) + (out.stdin_closed ? " without standard input" : "");
      ASSERT_TRUE(result.has_value()) << name << ": client did not end";
      EXPECT_TRUE(result->end.exited_with(1)) << name << ": " << result->end.describe();
      EXPECT_EQ(result->err, std::string("client: write error: ") + std::strerror(out.error) + "\n") << name;
    }
  }
  EXPECT_EQ(server.read_line(50ms), std::nullopt);
}

// With nothing to write, closed outputs change nothing.
TEST(client, notifies_with_standard_output_and_error_closed) {
  process server = start_announced({.argv = {programs::server}});
  for (const bool stdin_closed : {false, true}) {
    const auto result =
        run({.argv = {programs::client, std::to_string(server.pid())},
             .stdout_to = output::closed,
             .guard = signal_guard{.target = server.pid(), .may_notify = true, .handle_only = true},
             .stdin_closed = stdin_closed,
             .stderr_closed = true});
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->end.exited_with(0)) << result->end.describe();
    EXPECT_EQ(server.read_line(patience), report_line);
  }
}

// A write that stops short is carried on, and fails where the file may
// not grow: under a file size limit of one byte, with SIGXFSZ ignored.
TEST(client, carries_on_a_short_write_until_it_fails) {
  const auto whole = run({.argv = {programs::client, "--help"}, .guard = signal_guard{}});
  ASSERT_TRUE(whole && whole->end.exited_with(0) && !whole->out.empty());
  temporary_folder folder;
  const std::string path = folder.path() + "/help";
  const auto result = run({.argv = {programs::client, "--help"},
                           .stdout_to = output::file,
                           .stdout_path = path,
                           .guard = signal_guard{},
                           .inherits = {.ignored = {SIGXFSZ}},
                           .file_size_limit = 1});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->end.exited_with(1)) << result->end.describe();
  EXPECT_EQ(result->err, std::string("client: write error: ") + std::strerror(EFBIG) + "\n");
  EXPECT_EQ(file_text(path), whole->out.substr(0, 1));
}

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
  std::string mode;        // the target's, or "server"
  bool listening;          // the client must notify it; otherwise it must send nothing
  bool reports;            // it writes a line for each notification it takes
  std::string refusal;     // why the client sends nothing
  bool other_abi = false;  // the target built for the machine's other ABI
  bool io_uring = false;   // it needs the kernel's io_uring
};

void PrintTo(const target_case& test, std::ostream* out) { *out << test.name; }

// Whether this build's targets are 32-bit, and the others' 64-bit.
constexpr bool narrow_abi = sizeof(void*) == 4;
// Whether an ABI of this family hides its calls' late arguments (mips
// o32, this build's other ABI there): a call whose mask is in one is taken
// as holding one.
const bool other_abi_hides_late_arguments = [] {
  const auto family = calls::this_family();
  return std::any_of(family.begin(), family.end(),
                     [](const calls::abi& abi) { return !abi.shows_late_arguments; });
}();
// The refusal for a set that can no longer be read whole.
const std::string set_cut = cannot_tell + "its wait could not be read (Input/output error); nothing sent";

const std::vector<target_case> target_cases = {
    {"server", "server", true, true, ""},
    {"handler", "handler", true, true, ""},
    {"ignores", "ignore", true, false, ""},
    {"blocks_and_reads_a_signalfd", "signalfd", true, true, ""},
    {"all_threads_block_one_reads_a_signalfd", "threads_signalfd", true, true, ""},
    {"waits_in_sigwait", "sigwait", true, true, ""},
    {"all_threads_block_one_waits", "threads_sigwait", true, true, ""},
    {"nine_threads_block_one_waits", "nine_threads_sigwait", true, true, ""},
    {"hundreds_of_threads_block_one_waits", "hundreds_of_threads_sigwait", true, true, ""},
    {"reads_a_signalfd_after_the_leader_ended", "leader_exits_signalfd", true, true, ""},
    {"reads_a_signalfd_beside_a_long_epoll", "signalfd_beside_a_long_epoll", true, true, ""},
    {"handler_after_the_leader_ended", "leader_exits_handler", true, true, ""},
    {"waits_in_sigwait_after_the_leader_ended", "leader_exits_sigwait", true, true, ""},
    // The kernel's submission thread of an io_uring (SQPOLL) takes no signal.
    {"reads_a_signalfd_beside_an_io_uring_submission_thread", "io_uring_sqpoll_signalfd", true, true, "",
     false, true},
    {"default_action", "default", false, false, not_handled},
    {"ignores_only_sigpipe", "ignores_sigpipe", false, false, not_handled},
    {"busy_at_the_default", "busy", false, false, not_handled},
    {"one_thread_of_two_blocks", "one_thread_blocks", false, false, not_handled},
    {"nine_threads_one_exposed", "nine_threads_one_exposed", false, false, not_handled},
    {"waits_in_sigwait_for_another_signal", "sigwait_other", false, false, not_handled},
    {"blocks_and_reads_a_signalfd_for_another", "signalfd_other", false, false, blocked_untaken},
    {"blocks_with_no_descriptors", "blocks_with_no_descriptors", false, false, blocked_untaken},
    {"default_after_the_leader_ended", "leader_exits", false, false, not_handled},
    {"zombie", "exit", false, false, "not running (a zombie); nothing sent"},
    // The set is read in words of the call's ABI: a 32-bit one's first word,
    // which holds SIGUSR1, is still there; a 64-bit one's word is cut.
    {"waits_for_a_set_half_unmapped", "sigwait_half_unmapped", narrow_abi, narrow_abi,
     narrow_abi ? "" : set_cut},
    {"ppoll_with_a_mask_beside_a_signalfd", "ppoll_masked_signalfd", false, false, own_mask},
    {"epoll_pwait_with_a_mask_beside_a_signalfd", "epoll_pwait_masked_signalfd", false, false, own_mask},
    {"pselect_with_a_mask_beside_a_signalfd", "pselect_masked_signalfd", false, false, own_mask},
    // The mask comes back once the call returns, and the signal, pending for
    // the process until the waiter takes it, may meet it first.
    {"ppoll_with_a_mask_beside_sigwait", "ppoll_masked_beside_sigwait", false, false, own_mask},
    {"pselect_without_a_mask_beside_a_signalfd", "pselect_unmasked_signalfd", true, true, ""},
    {"io_uring_with_a_timeout_beside_a_signalfd", "io_uring_unmasked_signalfd", true, true, "", false, true},
    {"io_uring_without_a_timeout_beside_a_signalfd", "io_uring_untimed_signalfd", true, true, "", false,
     true},
    {"io_uring_with_a_mask_beside_a_signalfd", "io_uring_masked_signalfd", false, false, own_mask, false,
     true},
    {"io_pgetevents_with_a_mask_beside_a_signalfd", "io_pgetevents_masked_signalfd", false, false, own_mask},
    {"thousands_of_threads_block_one_waits", "thousands_of_threads_sigwait", true, true, ""},
    {"thousands_of_threads_at_the_default", "thousands_of_threads", false, false, not_handled},
    {"zombie_that_had_a_handler", "exit_with_a_handler", false, false,
     "not running (a zombie); nothing sent"},
    // Only the first thread's descriptors are read.
    {"reads_a_signalfd_in_a_thread_of_its_own_files", "signalfd_in_a_thread_of_its_own_files", false, false,
     blocked_untaken},
    {"other_abi_handler", "handler", true, true, "", true},
    {"other_abi_waits_in_sigwait", "sigwait", true, true, "", true},
    {"other_abi_waits_for_a_set_half_unmapped", "sigwait_half_unmapped", !narrow_abi, !narrow_abi,
     narrow_abi ? set_cut : "", true},
    {"other_abi_default_action", "default", false, false, not_handled, true},
    {"other_abi_waits_for_another_signal", "sigwait_other", false, false, not_handled, true},
    {"other_abi_ppoll_with_a_mask_beside_a_signalfd", "ppoll_masked_signalfd", false, false, own_mask, true},
    {"other_abi_pselect_without_a_mask_beside_a_signalfd", "pselect_unmasked_signalfd",
     !other_abi_hides_late_arguments, !other_abi_hides_late_arguments,
     other_abi_hides_late_arguments ? own_mask : "", true},
    {"other_abi_pselect_with_a_mask_beside_a_signalfd", "pselect_masked_signalfd", false, false, own_mask,
     true},
    {"other_abi_io_pgetevents_with_a_mask_beside_a_signalfd", "io_pgetevents_masked_signalfd", false, false,
     own_mask, true},
};

// Whether the kernel gives this process an io_uring.
bool has_io_uring() {
  io_uring_params params{};
  const int ring = static_cast<int>(syscall(SYS_io_uring_setup, 1, &params));
  if (ring < 0) return false;
  close(ring);
  return true;
}

std::vector<std::string> target_argv(const target_case& test) {
  if (test.mode == "server") return {programs::server};
  return {test.other_abi ? programs::target_other_abi : programs::target, test.mode};
}

// What --check says of a listener, after "PID: ": {tid} stands for a thread
// of the target's own.
std::string found_by_check(const std::string& mode) {
  if (mode == "ignore") return "ignores SIGUSR1";
  if (mode.find("signalfd") != std::string::npos) return "reads SIGUSR1 from a signalfd";
  if (mode == "sigwait") return "thread {pid} waits for SIGUSR1 in sigwait";
  if (mode.find("sigwait") != std::string::npos) return "thread {tid} waits for SIGUSR1 in sigwait";
  return "catches SIGUSR1";
}

// With pidfds and as on a kernel without them; sending, and with --check.
class client_targets : public testing::TestWithParam<std::tuple<target_case, bool, bool>> {};

TEST_P(client_targets, notify_each_listener_and_end_none_that_is_not) {
  const target_case& test = std::get<0>(GetParam());
  const bool without_pidfd = std::get<1>(GetParam());
  const bool check = std::get<2>(GetParam());
  if (test.other_abi && std::string_view(programs::target_other_abi).empty()) {
    GTEST_SKIP() << "the compiler builds for no other ABI here";
  }
  if (test.io_uring && !has_io_uring()) GTEST_SKIP() << "the kernel gives no io_uring here";
  process target = start_announced({.argv = target_argv(test)});
  const std::string id = std::to_string(target.pid());
  const bool zombie = test.mode.starts_with("exit");
  if (zombie) {
    ASSERT_TRUE(eventually([&] { return !target.running(); }));
  }

  // Where it must not be notified, not even a broken client could; with
  // pidfds, every signal must go through the handle. --check sends nothing.
  options how{.argv = {programs::client, id},
              .guard = signal_guard{.target = target.pid(),
                                    .may_notify = test.listening && !check,
                                    .pidfd_errno = without_pidfd ? ENOSYS : 0,
                                    .handle_only = !without_pidfd}};
  if (check) how.argv.insert(how.argv.begin() + 1, "--check");
  const auto result = run(std::move(how));
  ASSERT_TRUE(result.has_value()) << "client did not end";
  if (test.listening) {
    EXPECT_TRUE(result->end.exited_with(0)) << result->end.describe();
    EXPECT_EQ(result->err, "");
    if (check) {
      const std::string pattern = with_pid(id + ": " + found_by_check(test.mode) + "\n", target.pid());
      const std::regex expected(std::regex_replace(pattern, std::regex(R"(\{tid\})"), "[0-9]+"));
      EXPECT_TRUE(std::regex_match(result->out, expected)) << result->out;
    } else {
      EXPECT_EQ(result->out, "");
    }
  } else {
    EXPECT_TRUE(result->end.exited_with(1)) << result->end.describe();
    EXPECT_EQ(result->err, "client: " + id + ": " + with_pid(test.refusal, target.pid()) + "\n");
    EXPECT_EQ(result->out, "");
  }
  if (test.reports && !check) {
    EXPECT_EQ(target.read_line(patience), report_line) << "the notification was not taken";
  }
  if (!zombie) {
    EXPECT_EQ(target.read_line(50ms), std::nullopt);
    EXPECT_TRUE(target.running());
  }
}

INSTANTIATE_TEST_SUITE_P(client, client_targets,
                         testing::Combine(testing::ValuesIn(target_cases), testing::Bool(), testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_without_pidfd" : "") +
                                  (std::get<2>(info.param) ? "_check" : "");
                         });

// Built for a family of machines whose system calls it does not know, the
// client cannot tell a sigwait call, nor a call that sleeps with a mask of
// its own: a thread asleep in any call with SIGUSR1 blocked is no evidence.
// Only the dispositions are.
TEST(client, refuses_where_it_knows_no_system_call) {
  const std::string own_mask_of_the_leader = own_mask;
  const struct {
    const char* mode;
    bool listening;
    std::string refusal;
  } cases[] = {
      {"handler", true, ""},
      {"ignore", true, ""},
      {"default", false, not_handled},
      {"sigwait", false, not_handled},
      {"signalfd", false, own_mask_of_the_leader},
      {"ppoll_masked_signalfd", false, own_mask_of_the_leader},
      {"pselect_unmasked_signalfd", false, own_mask_of_the_leader},
  };
  for (const auto& test : cases) {
    process target = start_announced({.argv = {programs::target, test.mode}});
    const std::string id = std::to_string(target.pid());
    const auto result = run({.argv = {programs::client_without_call_tables, id},
                             .guard = signal_guard{.target = target.pid(), .may_notify = test.listening}});
    ASSERT_TRUE(result.has_value()) << test.mode;
    EXPECT_TRUE(result->end.exited_with(test.listening ? 0 : 1))
        << test.mode << ": " << result->end.describe();
    if (!test.listening) {
      EXPECT_EQ(result->err, about(id, with_pid(test.refusal, target.pid()))) << test.mode;
    } else if (std::string_view(test.mode) == "handler") {
      EXPECT_EQ(target.read_line(patience), report_line);
    }
    EXPECT_TRUE(target.running()) << test.mode;
  }
}

// Processes that block every signal for a moment, as the C library does
// around thread creation and posix_spawn and a shell around fork, and run
// at the default otherwise: refused every time, while the machine is busy.
class client_passing_states : public testing::TestWithParam<std::tuple<std::string, bool>> {};

TEST_P(client_passing_states, are_refused_every_time_under_load) {
  const std::string& mode = std::get<0>(GetParam());
  const bool without_pidfd = std::get<1>(GetParam());
  std::vector<process> load;
  load.reserve(2);
  for (int i = 0; i < 2; ++i) load.push_back(start_announced({.argv = {programs::target, "busy"}}));
  process target = start_announced({.argv = {programs::target, mode}});
  const std::string id = std::to_string(target.pid());
  const options client{
      .argv = {programs::client, id},
      .guard = signal_guard{
          .target = target.pid(), .pidfd_errno = without_pidfd ? ENOSYS : 0, .handle_only = !without_pidfd}};
  const std::string refused = about(id, not_handled);
  const std::string refused_as_blocked = about(id, blocked_untaken);
  // On a processor at every look, it blocks the signal only now and then.
  const std::regex refused_as_running("client: " + id + ": " + cannot_tell +
                                      "thread [0-9]+ runs with it blocked, perhaps for now; nothing sent\n");
  constexpr int runs = 200;
  constexpr int at_once = 8;
  for (int done = 0; done < runs; done += at_once) {
    std::vector<process> clients;
    clients.reserve(at_once);
    for (int i = 0; i < at_once; ++i) clients.push_back(process::start(client));
    for (process& one : clients) {
      const auto err = one.read_errors(patience);
      const auto end = one.wait(patience);
      ASSERT_TRUE(err && end) << "client did not end";
      ASSERT_TRUE(end->exited_with(1)) << end->describe() << ": " << *err;
      ASSERT_TRUE(*err == refused || *err == refused_as_blocked || std::regex_match(*err, refused_as_running))
          << *err;
    }
    ASSERT_TRUE(target.running()) << "after " << done << " runs";
  }
  EXPECT_EQ(target.read_line(50ms), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(client, client_passing_states,
                         testing::Combine(testing::Values("blocks_briefly", "thread_loop", "spawn_loop",
                                                          "signalfd_beside_a_spawn_loop"),
                                          testing::Bool()),
                         [](const auto& info) {
                           return std::get<0>(info.param) + (std::get<1>(info.param) ? "_without_pidfd" : "");
                         });

// The id of the target's second thread.
pid_t second_thread(pid_t pid) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    const pid_t thread = std::stoi(entry.path().filename());
    if (thread != pid) return thread;
  }
  return 0;
}

class client_ways : public testing::TestWithParam<bool> {};  // without pidfds, or with

TEST_P(client_ways, refuse_a_threads_id_by_its_process) {
  process target = start_announced({.argv = {programs::target, "threads_sigwait"}});
  const pid_t thread = second_thread(target.pid());
  ASSERT_NE(thread, 0);
  const auto result = run({.argv = {programs::client, std::to_string(thread)},
                           .guard = signal_guard{.target = thread, .pidfd_errno = GetParam() ? ENOSYS : 0}});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->end.exited_with(1)) << result->end.describe();
  EXPECT_EQ(result->err, "client: " + std::to_string(thread) + ": a thread of process " +
                             std::to_string(target.pid()) + ", not a process; nothing sent\n");
  EXPECT_EQ(target.read_line(50ms), std::nullopt);
}

// As where pidfd_open is refused (EPERM, ENOSYS), or as a kernel before
// 6.9 refuses a thread's id (EINVAL).
TEST(client, refuses_a_threads_id_whatever_pidfd_open_says) {
  process target = start_announced({.argv = {programs::target, "threads_sigwait"}});
  const pid_t thread = second_thread(target.pid());
  ASSERT_NE(thread, 0);
  for (const int error : {ENOSYS, EPERM, EINVAL}) {
    const auto result = run({.argv = {programs::client, std::to_string(thread)},
                             .guard = signal_guard{.target = thread, .pidfd_errno = error}});
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->end.exited_with(1)) << strerrorname_np(error) << ": " << result->end.describe();
    EXPECT_EQ(result->err, "client: " + std::to_string(thread) + ": a thread of process " +
                               std::to_string(target.pid()) + ", not a process; nothing sent\n")
        << strerrorname_np(error);
  }
  EXPECT_EQ(target.read_line(50ms), std::nullopt);
}

TEST_P(client_ways, notify_with_standard_input_closed) {
  process server = start_announced({.argv = {programs::server}});
  const auto result = run({.argv = {programs::client, std::to_string(server.pid())},
                           .guard = signal_guard{.target = server.pid(),
                                                 .may_notify = true,
                                                 .pidfd_errno = GetParam() ? ENOSYS : 0,
                                                 .handle_only = !GetParam()},
                           .stdin_closed = true});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->end.exited_with(0)) << result->end.describe() << ": " << result->err;
  EXPECT_EQ(server.read_line(patience), report_line);
}

// Where root can make no namespace of its own: in a plain chroot, as a
// distribution's build tools run a suite, or in a container that may not.
constexpr char no_mount_namespace[] = "cannot make a mount namespace of its own here (a plain chroot?)";
constexpr char no_pid_namespace[] = "cannot make a PID namespace here";

TEST_P(client_ways, refuse_where_proc_is_not_mounted) {
  if (!is_root()) GTEST_SKIP() << "needs root, to cover /proc in a mount namespace of the client's own";
  if (sanitized) GTEST_SKIP() << "AddressSanitizer needs /proc";
  if (!may_make_mount_namespaces()) GTEST_SKIP() << no_mount_namespace;
  process server = start_announced({.argv = {programs::server}});
  const std::string id = std::to_string(server.pid());
  const auto result =
      run({.argv = {programs::client, id},
           .guard = signal_guard{.target = server.pid(), .pidfd_errno = GetParam() ? ENOSYS : 0},
           .without_proc = true});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->end.exited_with(1)) << result->end.describe();
  EXPECT_EQ(result->err, "client: " + id + ": " + cannot_tell + "no /proc; nothing sent\n");
  EXPECT_EQ(server.read_line(50ms), std::nullopt);
}

// With the /proc of another PID namespace, in which the client is not: as a
// process that has entered another's mount namespace sees it.
TEST_P(client_ways, refuse_where_proc_shows_another_namespace_alone) {
  if (!is_root()) GTEST_SKIP() << "needs root, for a PID namespace and nsenter";
  if (sanitized) GTEST_SKIP() << "AddressSanitizer needs /proc/self";
  if (!may_make_pid_namespaces()) GTEST_SKIP() << no_pid_namespace;
  if (!may_make_mount_namespaces()) GTEST_SKIP() << no_mount_namespace;
  process server = start_announced({.argv = {programs::server}});
  const std::string id = std::to_string(server.pid());
  // A process 1 of a namespace of its own, with /proc mounted for it.
  process holder = process::start({.argv = {"/usr/bin/unshare", "--pid", "--mount", "--fork", "--mount-proc",
                                            "--kill-child", "sleep", "60"}});
  pid_t first = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream children("/proc/" + std::to_string(holder.pid()) + "/task/" + std::to_string(holder.pid()) +
                           "/children");
    // Once it runs sleep, it has mounted its /proc.
    return static_cast<bool>(children >> first) && proc_field(first, "status", "Name:") == "sleep";
  })) << "no process 1";
  const auto result =
      run({.argv = {"/usr/bin/nsenter", "--mount=/proc/" + std::to_string(first) + "/ns/mnt",
                    programs::client, id},
           .guard = signal_guard{.target = server.pid(), .pidfd_errno = GetParam() ? ENOSYS : 0}});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->end.exited_with(1)) << result->end.describe() << ": " << result->err;
  EXPECT_EQ(result->err, "client: " + id + ": " + cannot_tell + "not visible in this /proc; nothing sent\n");
  EXPECT_EQ(server.read_line(50ms), std::nullopt);
}

// In a PID namespace of its own that still sees the host's /proc, as after
// `unshare -fp` without --mount-proc, the client is handed the namespace's
// process 2; the host's process 2 is another.
TEST_P(client_ways, never_read_another_namespaces_process) {
  if (!is_root()) GTEST_SKIP() << "needs root, for a PID namespace";
  if (sanitized) GTEST_SKIP() << "AddressSanitizer's runtime does not start as process 1";
  if (!may_make_pid_namespaces()) GTEST_SKIP() << no_pid_namespace;
  const auto result =
      run({.argv = {"/usr/bin/unshare", "--fork", "--pid", "/bin/sh", "-c",
                    R"("$1" default >/dev/null & exec "$2" 2)", "sh", programs::target, programs::client},
           .guard = signal_guard{.target = 2, .pidfd_errno = GetParam() ? ENOSYS : 0}});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->end.exited_with(1)) << result->end.describe() << ": " << result->err;
  if (GetParam()) {
    EXPECT_EQ(result->err, "client: 2: " + cannot_tell + "not visible in this /proc; nothing sent\n");
  } else {
    // Through the handle, the host's /proc shows the right process.
    EXPECT_TRUE(result->err == "client: 2: " + not_handled + "\n" ||
                result->err == "client: 2: " + blocked_untaken + "\n")
        << result->err;
  }
}

TEST_P(client_ways, run_under_a_tiny_stack_limit) {
  if (sanitized) GTEST_SKIP() << "AddressSanitizer's runtime needs a larger stack";
  constexpr rlim_t tiny_stack = rlim_t{16} * 1024;  // ulimit -s 16
  // The environment and the arguments are on the stack too, as a shell's;
  // the addresses are fixed, so that the room left is the same at every run.
  const std::vector<std::string> environment = {"PATH=/usr/local/bin:/usr/bin:/bin",
                                                "LONG_VARIABLE=" + std::string(4000, 'x')};
  for (const char* mode : {"handler", "sigwait", "default", "nine_threads_sigwait", "signalfd"}) {
    process target = start_announced({.argv = {programs::target, mode}});
    const bool listening = std::string_view(mode) != "default";
    const auto result = run({.argv = {programs::client, "--wait=0.5", std::to_string(target.pid())},
                             .guard = signal_guard{.target = target.pid(),
                                                   .may_notify = listening,
                                                   .pidfd_errno = GetParam() ? ENOSYS : 0},
                             .stack_limit = tiny_stack,
                             .fixed_addresses = true,
                             .environment = environment});
    ASSERT_TRUE(result.has_value()) << mode;
    EXPECT_TRUE(result->end.exited_with(listening ? 0 : 1)) << mode << ": " << result->end.describe();
    if (listening) {
      EXPECT_EQ(target.read_line(patience), report_line) << mode;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(client, client_ways, testing::Bool(),
                         [](const auto& info) { return info.param ? "without_pidfd" : "with_pidfd"; });

// A script's way: start a server in the background and notify it at once,
// by the id the shell gives ($!). That process is a shell for a moment, at
// SIGUSR1's default action, and then a server that has not yet set up its
// handler; here the shell lingers for a while of its own before it becomes
// the server.
TEST(client_wait, notifies_a_server_started_a_moment_ago) {
  constexpr int runs = 200;
  const char* const lingering[] = {"0", "0.001", "0.005", "0.02"};  // seconds
  for (int run_number = 0; run_number < runs; ++run_number) {
    const bool without_pidfd = run_number % 2 == 1;
    const char* const linger = lingering[(run_number / 2) % std::size(lingering)];
    process server = process::start(
        {.argv = {"/bin/sh", "-c", R"(sleep "$1" && exec "$2")", "sh", linger, programs::server}});
    const std::string id = std::to_string(server.pid());
    const auto result = run({.argv = {programs::client, "--wait=2", id},
                             .guard = signal_guard{.target = server.pid(),
                                                   .may_notify = true,
                                                   .pidfd_errno = without_pidfd ? ENOSYS : 0,
                                                   .handle_only = !without_pidfd}});
    ASSERT_TRUE(result.has_value()) << "client did not end";
    ASSERT_TRUE(result->end.exited_with(0)) << "run " << run_number << ": " << result->err;
    ASSERT_EQ(server.read_line(patience), id) << "run " << run_number;
    ASSERT_EQ(server.read_line(patience), report_line) << "run " << run_number;
  }
}

// A process that comes to take it otherwise than by a handler: the client
// looks again at its threads and descriptors, not only at its dispositions.
// One that starts another program has other memory: the set that it
// waits for is read in the memory of the program that it runs now.
TEST(client_wait, notifies_a_process_that_comes_to_wait_for_it) {
  for (const char* mode : {"sigwait_later", "signalfd_later", "sigwait_other_then_exec_sigwait"}) {
    process target = start_announced({.argv = {programs::target, mode}});
    const std::string id = std::to_string(target.pid());
    const auto result =
        run({.argv = {programs::client, "--wait=3", id},
             .guard = signal_guard{.target = target.pid(), .may_notify = true, .handle_only = true}});
    ASSERT_TRUE(result.has_value()) << mode;
    EXPECT_TRUE(result->end.exited_with(0)) << mode << ": " << result->end.describe() << ": " << result->err;
    // The program started announces itself from a thread that watches the
    // waiter, which may take the signal first.
    std::vector<std::optional<std::string>> lines = {target.read_line(patience)};
    if (std::string_view(mode).ends_with("exec_sigwait")) lines.push_back(target.read_line(patience));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), report_line), 1) << mode;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), id), static_cast<long>(lines.size()) - 1) << mode;
  }
}

// A process that does not come to take the signal is refused once the time
// is out, as without the option, and is sent nothing. The client sleeps
// between looks: more than 2.147 s of nanoseconds overflow a 32-bit long.
TEST(client_wait, refuses_a_process_that_never_takes_it_when_the_time_is_out) {
  struct {
    const char* mode;
    std::string refusal;
  } const cases[] = {{"default", not_handled}, {"signalfd_other", blocked_untaken}};
  constexpr auto waited = 3s;
  for (const auto& test : cases) {
    process target = start_announced({.argv = {programs::target, test.mode}});
    const std::string id = std::to_string(target.pid());
    const auto start = clock::now();
    const auto result = run({.argv = {programs::client, "--wait=3", id},
                             .guard = signal_guard{.target = target.pid(), .handle_only = true}},
                            waited + patience);
    const auto took = clock::now() - start;
    ASSERT_TRUE(result.has_value()) << test.mode << ": client did not end";
    EXPECT_TRUE(result->end.exited_with(1)) << test.mode << ": " << result->end.describe();
    std::string refusal = test.refusal;
    refusal.insert(refusal.rfind("; nothing sent"), " (waited 3 s)");
    EXPECT_EQ(result->err, about(id, refusal)) << test.mode;
    EXPECT_GE(took, waited) << test.mode << ": refused before the time was out";
    EXPECT_LT(result->end.cpu_time, scaled(std::chrono::milliseconds(100)))
        << test.mode << ": it did not sleep between looks";
    EXPECT_TRUE(target.running()) << test.mode;
  }
}

// What cannot come to take it is refused at once: waiting 60 s would pass
// the run's deadline.
TEST(client_wait, refuses_a_zombie_and_a_thread_at_once) {
  process zombie = start_announced({.argv = {programs::target, "exit"}});
  ASSERT_TRUE(eventually([&] { return !zombie.running(); }));
  process threads = start_announced({.argv = {programs::target, "threads_sigwait"}});
  const pid_t thread = second_thread(threads.pid());
  ASSERT_NE(thread, 0);
  struct {
    pid_t id;
    std::string refusal;
  } const cases[] = {
      {zombie.pid(), "not running (a zombie); nothing sent"},
      {thread, "a thread of process " + std::to_string(threads.pid()) + ", not a process; nothing sent"},
  };
  for (const auto& test : cases) {
    const std::string id = std::to_string(test.id);
    const auto result = run(
        {.argv = {programs::client, "--wait=60", id}, .guard = signal_guard{.target = test.id}}, patience);
    ASSERT_TRUE(result.has_value()) << id << ": client did not end at once";
    EXPECT_TRUE(result->end.exited_with(1)) << result->end.describe();
    EXPECT_EQ(result->err, about(id, test.refusal));
  }
}

TEST(client, notifies_through_kill_where_handles_are_refused) {
  process server = start_announced({.argv = {programs::server}});
  const auto result =
      run({.argv = {programs::client, std::to_string(server.pid())},
           .guard = signal_guard{.target = server.pid(), .may_notify = true, .pidfd_errno = EPERM}});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->end.exited_with(0)) << result->end.describe() << ": " << result->err;
  EXPECT_EQ(server.read_line(patience), report_line);
}

TEST(client, reports_a_send_that_fails_after_the_checks) {
  process server = start_announced({.argv = {programs::server}});
  const std::string id = std::to_string(server.pid());
  const auto result =
      run({.argv = {programs::client, id},
           .guard = signal_guard{.target = server.pid(), .may_notify = true, .notify_errno = ESRCH}});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->end.exited_with(1)) << result->end.describe();
  EXPECT_EQ(result->err, "client: " + id + ": " + std::strerror(ESRCH) + "\n");
}

TEST(client, reports_a_process_gone_at_the_check_after_opening_its_folder) {
  process server = start_announced({.argv = {programs::server}});
  const std::string id = std::to_string(server.pid());
  const auto result = run(
      {.argv = {programs::client, id}, .guard = signal_guard{.target = server.pid(), .probe_errno = ESRCH}});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->end.exited_with(1)) << result->end.describe();
  EXPECT_EQ(result->err, about(id, std::strerror(ESRCH)));
}

TEST(client, refuses_a_wait_whose_set_it_cannot_read) {
  process target = start_announced({.argv = {programs::target, "sigwait_unmapped"}});
  const std::string id = std::to_string(target.pid());
  const auto result = run({.argv = {programs::client, id}, .guard = signal_guard{.target = target.pid()}});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->end.exited_with(1)) << result->end.describe();
  EXPECT_EQ(result->err,
            about(id, cannot_tell + "its wait could not be read (" + std::strerror(EIO) + "); nothing sent"));
}

// The kernel lets only a debugger read where a thread waits: not even one
// of the same user opens it in a process that is not dumpable, nor reads it
// in one that holds privileges that the debugger lacks.
TEST(client, refuses_a_wait_it_may_not_read) {
  if (!is_root()) GTEST_SKIP() << "needs root, to run the target and the client as another user";
  constexpr uid_t nobody = 65534;
  struct {
    const char* mode;
    std::optional<uid_t> run_as;  // none: it changes its own user
    int error;
  } const cases[] = {{"undumpable_sigwait", nobody, EACCES}, {"capable_signalfd", std::nullopt, EPERM}};
  temporary_folder folder;  // the build folder may be closed to other users
  const std::string client = folder.copy_program(programs::client);
  const std::string target_program = folder.copy_program(programs::target);
  for (const auto& test : cases) {
    process target = start_announced({.argv = {target_program, test.mode}, .run_as = test.run_as});
    const std::string id = std::to_string(target.pid());
    const auto result =
        run({.argv = {client, id}, .guard = signal_guard{.target = target.pid()}, .run_as = nobody});
    ASSERT_TRUE(result.has_value()) << test.mode;
    EXPECT_TRUE(result->end.exited_with(1)) << test.mode << ": " << result->end.describe();
    EXPECT_EQ(result->err, about(id, cannot_tell + "its wait could not be read (" +
                                         std::strerror(test.error) + "); nothing sent"))
        << test.mode;
  }
}

// Descriptors: beside standard input, output and error, the client holds
// its handle, the /proc folder, its task folder and one file at a time, and
// the memory of a process in sigwait.
TEST(client, refuses_where_it_runs_out_of_descriptors_and_leaks_none) {
  const std::string too_many = std::strerror(EMFILE);
  const auto cannot_read = [&too_many](const std::string& file) {
    return cannot_tell + "cannot read /proc/{pid}/" + file + ": " + too_many + "; nothing sent";
  };
  struct {
    const char* mode;
    rlim_t open_files;
    std::string refusal;  // "": notified
    bool stdin_closed = false;
  } const cases[] = {
      // Standard input, output and error take all there are.
      {"handler", 3, too_many},
      {"handler", 4, cannot_read("stat")},
      // The common case needs no more.
      {"handler", 5, ""},
      // Where standard input is closed, it is held all the same.
      {"handler", 5, "", true},
      {"default", 5, cannot_read("task")},
      {"default", 6, cannot_read("task/{pid}/status")},
      {"default", 7, not_handled},
      {"signalfd", 7, ""},
      // No room to read the set a thread waits for.
      {"nine_threads_sigwait", 7,
       cannot_tell + "its wait could not be read (" + too_many + "); nothing sent"},
      // A descriptor lost per thread would run out.
      {"nine_threads_sigwait", 8, ""},
  };
  for (const auto& test : cases) {
    // A sanitized build's loader opens its libraries where it has no room.
    if (sanitized && test.open_files <= 4) continue;
    process target = start_announced({.argv = {programs::target, test.mode}});
    const std::string id = std::to_string(target.pid());
    const bool listening = test.refusal.empty();
    const auto result =
        run({.argv = {programs::client, id},
             .guard = signal_guard{.target = target.pid(), .may_notify = listening, .handle_only = true},
             .open_files_limit = test.open_files,
             .stdin_closed = test.stdin_closed});
    const std::string name = std::string(test.mode) + " at " + std::to_string(test.open_files);
    ASSERT_TRUE(result.has_value()) << name;
    EXPECT_TRUE(result->end.exited_with(listening ? 0 : 1))
        << name << ": " << result->end.describe() << ": " << result->err;
    if (listening) {
      EXPECT_EQ(target.read_line(patience), report_line) << name;
    } else {
      EXPECT_EQ(result->err, about(id, with_pid(test.refusal, target.pid()))) << name;
    }
  }
}

// Where the folder cannot be opened, or its threads not listed: as for a
// process that ends between its stat and its folder, or a /proc that
// refuses. The guard fails those calls, which are left unmade.
TEST(client, refuses_where_its_folder_cannot_be_read) {
  if (sanitized) GTEST_SKIP() << "AddressSanitizer lists /proc's folders of its own";
  const struct {
    int folder_errno;
    int listing_errno;
    std::string refusal;  // after "client: ID: "; {pid} as elsewhere
  } cases[] = {
      {ENOENT, 0, std::strerror(ESRCH)},
      {EACCES, 0, cannot_tell + "cannot read /proc/{pid}/: " + std::strerror(EACCES) + "; nothing sent"},
      {0, ENOENT, std::strerror(ESRCH)},
      {0, EIO, cannot_tell + "cannot read /proc/{pid}/task: " + std::strerror(EIO) + "; nothing sent"},
  };
  process target = start_announced({.argv = {programs::target, "default"}});
  const std::string id = std::to_string(target.pid());
  for (const auto& test : cases) {
    const auto result = run({.argv = {programs::client, id},
                             .guard = signal_guard{.target = target.pid(),
                                                   .handle_only = true,
                                                   .folder_errno = test.folder_errno,
                                                   .listing_errno = test.listing_errno}});
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->end.exited_with(1)) << result->end.describe();
    EXPECT_EQ(result->err, about(id, with_pid(test.refusal, target.pid())));
  }
  EXPECT_TRUE(target.running());
}

// The memory of a process in sigwait is opened at each look and closed
// after it: looked at again and again, the client never runs out.
TEST(client_wait, looks_again_at_a_wait_without_running_out_of_descriptors) {
  process target = start_announced({.argv = {programs::target, "sigwait_other"}});
  const std::string id = std::to_string(target.pid());
  const auto result = run({.argv = {programs::client, "--wait=0.5", id},
                           .guard = signal_guard{.target = target.pid(), .handle_only = true},
                           .open_files_limit = 8});  // room for one look's descriptors, and no more
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->end.exited_with(1)) << result->end.describe();
  EXPECT_EQ(result->err, about(id, "does not handle SIGUSR1 (waited 0.5 s); nothing sent"));
}

// A closer look needs no more memory than the common case: the client reads
// a thread at a time, in buffers on its stack, whatever the number of
// threads and the length of their files.
TEST(client, looks_closer_in_the_memory_of_the_common_case) {
  if (sanitized) GTEST_SKIP() << "AddressSanitizer maps more than any limit here allows";
  process handler = start_announced({.argv = {programs::target, "handler"}});
  // The least address space in which the common case runs, in steps of 64 KiB.
  constexpr rlim_t step = rlim_t{64} * 1024;
  rlim_t least = 0;
  for (rlim_t limit = 8 * step; limit <= 128 * step && least == 0; limit += step) {
    const auto result =
        run({.argv = {programs::client, std::to_string(handler.pid())},
             .guard = signal_guard{.target = handler.pid(), .may_notify = true, .handle_only = true},
             .memory_limit = limit});
    ASSERT_TRUE(result.has_value());
    if (!result->end.exited_with(0)) continue;
    least = limit;
    EXPECT_EQ(handler.read_line(patience), report_line);
  }
  ASSERT_NE(least, 0U) << "the client ran under no limit up to 8 MiB";
  for (const char* mode : {"thousands_of_threads_sigwait", "signalfd_beside_a_long_epoll"}) {
    process target = start_announced({.argv = {programs::target, mode}});
    const auto result =
        run({.argv = {programs::client, std::to_string(target.pid())},
             .guard = signal_guard{.target = target.pid(), .may_notify = true, .handle_only = true},
             .memory_limit = least});
    ASSERT_TRUE(result.has_value()) << mode;
    EXPECT_TRUE(result->end.exited_with(0)) << mode << ": " << result->end.describe() << ": " << result->err;
    EXPECT_EQ(target.read_line(patience), report_line) << mode;
  }
}

// Stops a target: by SIGSTOP (state T), or by a tracer (state t); and lets
// it run again.
class stopping {
 public:
  stopping(process& target, bool traced) : target_(target), traced_(traced) {
    if (traced) {
      EXPECT_EQ(ptrace(PTRACE_SEIZE, target.pid(), nullptr, nullptr), 0) << std::strerror(errno);
      EXPECT_EQ(ptrace(PTRACE_INTERRUPT, target.pid(), nullptr, nullptr), 0);
    } else {
      target.send(SIGSTOP);
    }
    const std::string expected(1, traced ? 't' : 'T');
    EXPECT_TRUE(eventually([&] { return proc_field(target.pid(), "status", "State:") == expected; }));
  }
  stopping(const stopping&) = delete;
  stopping& operator=(const stopping&) = delete;
  ~stopping() { go_on(); }
  void go_on() {
    if (std::exchange(gone_on_, true)) return;
    if (traced_) {
      int status = 0;
      EXPECT_EQ(waitpid(target_.pid(), &status, __WALL), target_.pid());  // the interrupt's stop
      EXPECT_EQ(ptrace(PTRACE_DETACH, target_.pid(), nullptr, nullptr), 0);
    } else {
      target_.send(SIGCONT);
    }
  }

 private:
  process& target_;
  bool traced_;
  bool gone_on_ = false;
};

// Stopped, the signal would end it once it runs again, unless it handles it;
// one stopped in sigwait may not come back to it (sigwaitinfo returns EINTR
// to the program), so the client cannot tell.
TEST(client, looks_at_a_stopped_process_as_at_any_other) {
  for (const bool traced : {false, true}) {
    for (const char* mode : {"default", "handler", "signalfd", "sigwait"}) {
      process target = start_announced({.argv = {programs::target, mode}});
      const std::string id = std::to_string(target.pid());
      stopping stop(target, traced);
      const std::string_view kind = mode;
      const bool listening = kind == "handler" || kind == "signalfd";
      const auto result = run({.argv = {programs::client, id},
                               .guard = signal_guard{.target = target.pid(), .may_notify = listening}});
      ASSERT_TRUE(result.has_value());
      const std::string name = std::string(mode) + (traced ? " traced" : " stopped");
      EXPECT_TRUE(result->end.exited_with(listening ? 0 : 1)) << name << ": " << result->err;
      if (kind == "default") {
        EXPECT_EQ(result->err, about(id, not_handled)) << name;
      }
      if (kind == "sigwait") {
        EXPECT_EQ(result->err, about(id, stopped)) << name;
      }
      stop.go_on();
      if (listening) {
        EXPECT_EQ(target.read_line(patience), report_line) << name;
      }
      EXPECT_TRUE(target.running()) << name;
    }
  }
}

// With --wait, one stopped in sigwait is looked at again: once it runs
// again and comes back to its wait, it is notified.
TEST(client_wait, notifies_a_stopped_waiter_once_it_runs_again) {
  for (const bool traced : {false, true}) {
    process target = start_announced({.argv = {programs::target, "sigwait"}});
    const std::string id = std::to_string(target.pid());
    stopping stop(target, traced);
    process client = process::start(
        {.argv = {programs::client, "--wait=5", id},
         .guard = signal_guard{.target = target.pid(), .may_notify = true, .handle_only = true}});
    EXPECT_EQ(target.read_line(200ms), std::nullopt) << "notified while stopped";
    stop.go_on();
    const auto end = client.wait(patience);
    ASSERT_TRUE(end.has_value()) << "client did not end";
    EXPECT_TRUE(end->exited_with(0)) << end->describe() << ": " << client.read_errors(patience).value_or("");
    EXPECT_EQ(target.read_line(patience), report_line) << (traced ? "traced" : "stopped");
  }
}

TEST(client, each_run_gives_the_server_one_line) {
  process server = start_announced({.argv = {programs::server}});
  const std::string id = std::to_string(server.pid());
  for (int run_number = 0; run_number < 100; ++run_number) {
    const auto result =
        run({.argv = {programs::client, id},
             .guard = signal_guard{.target = server.pid(), .may_notify = true, .handle_only = true}});
    ASSERT_TRUE(result && result->end.exited_with(0) && result->out.empty() && result->err.empty());
    ASSERT_EQ(server.read_line(patience), report_line) << "run " << run_number;
  }
  EXPECT_EQ(server.read_line(100ms), std::nullopt);
}

TEST(client, reports_a_process_it_may_not_signal) {
  if (!is_root()) GTEST_SKIP() << "needs root, to run the client as another user";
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

// A write that takes nothing, as one to a FUSE file system may, fails too,
// as EIO: neither a hang nor a success having written nothing.
TEST(client, fails_where_standard_output_takes_nothing) {
  if (const auto reason = write_supervisor::unavailable()) GTEST_SKIP() << *reason;
  for (const char* option : {"--help", "--version"}) {
    write_supervisor supervisor;
    supervisor.answer_by_turns({takes_nothing});
    const auto result =
        run({.argv = {programs::client, option}, .guard = signal_guard{}, .writes_answered_by = &supervisor});
    ASSERT_TRUE(result.has_value()) << option << ": client did not end";
    EXPECT_TRUE(result->end.exited_with(1)) << option << ": " << result->end.describe();
    EXPECT_EQ(result->err, std::string("client: write error: ") + std::strerror(EIO) + "\n") << option;
    EXPECT_EQ(result->out, "") << option;
    EXPECT_EQ(supervisor.answered(), 1) << option;
  }
}

// A process stopped outside any call, with SIGUSR1 blocked: its call line
// names none, and so no mask of a call's own, also in the build that knows
// no system call.
TEST(client, refuses_a_process_stopped_outside_any_call) {
  for (const char* client : {programs::client, programs::client_without_call_tables}) {
    process target =
        start_announced({.argv = {programs::target, "busy"}, .inherits = {.blocked = {SIGUSR1}}});
    const std::string id = std::to_string(target.pid());
    // Stopped on its way out of a call, as of its announcement, it would
    // show that call: until it is stopped in its loop, it runs a tick more
    // each time.
    const auto stopped_in_its_loop = [&] {
      target.send(SIGSTOP);
      if (!eventually([&] { return proc_field(target.pid(), "status", "State:") == "T"; })) return false;
      std::ifstream call("/proc/" + id + "/syscall");
      std::string number;
      call >> number;
      if (number == "-1") return true;
      const long ticks = cpu_ticks(target.pid());
      target.send(SIGCONT);
      eventually([&] { return cpu_ticks(target.pid()) > ticks; });
      return false;
    };
    // Some kernels (mips) show the last call's number for a thread stopped
    // outside any: there the case cannot be made.
    bool outside_any_call = false;
    for (int attempt = 0; attempt < 50 && !outside_any_call; ++attempt)
      outside_any_call = stopped_in_its_loop();
    if (!outside_any_call) GTEST_SKIP() << "this kernel shows no thread stopped outside any call";
    const auto result = run({.argv = {client, id}, .guard = signal_guard{.target = target.pid()}});
    ASSERT_TRUE(result.has_value()) << client;
    EXPECT_TRUE(result->end.exited_with(1)) << client << ": " << result->end.describe();
    EXPECT_EQ(result->err, about(id, stopped)) << client;
    target.send(SIGCONT);
    EXPECT_TRUE(target.running()) << client;
  }
}

}  // namespace

namespace {

// Under hidepid=2 a process that is not dumpable is hidden from its own
// user's /proc, though it lives and the user may signal it: not visible,
// not gone.
TEST(client, refuses_a_process_that_this_proc_hides) {
  if (!is_root()) GTEST_SKIP() << "needs root, for a /proc of its own with hidepid=2, and another user";
  if (sanitized) GTEST_SKIP() << "AddressSanitizer reads /proc";
  const std::vector<std::string> with_a_hiding_proc = {
      "/usr/bin/unshare",
      "--mount",
      "--propagation",
      "private",
      "/bin/sh",
      "-c",
      R"(mount -t proc -o hidepid=2 proc /proc && exec "$@")",
      "sh"};
  const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  std::vector<std::string> probe = with_a_hiding_proc;
  probe.insert(probe.end(), as_nobody.begin(), as_nobody.end());
  probe.emplace_back("/bin/true");
  const auto mounted = run({.argv = probe});
  if (!mounted || !mounted->end.exited_with(0))
    GTEST_SKIP()
        << "no /proc of its own can be mounted here, or util-linux's setpriv is not there to leave root";
  constexpr uid_t nobody = 65534;
  temporary_folder folder;  // the build folder may be closed to other users
  const std::string client = folder.copy_program(programs::client);
  const std::string guard = folder.copy_program(programs::run_guarded);
  const std::string target_program = folder.copy_program(programs::target);
  process target = start_announced({.argv = {target_program, "undumpable_sigwait"}, .run_as = nobody});
  const std::string id = std::to_string(target.pid());
  std::vector<std::string> argv = with_a_hiding_proc;
  argv.insert(argv.end(), as_nobody.begin(), as_nobody.end());
  argv.insert(argv.end(), {guard, id, "probe", client, id});
  const auto result = run({.argv = argv});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->end.exited_with(1)) << result->end.describe() << ": " << result->err;
  EXPECT_EQ(result->err, about(id, cannot_tell + "not visible in this /proc; nothing sent"));
  EXPECT_TRUE(target.running());
}

}  // namespace

namespace {

// A cgroup of the test's own in a hierarchy that can freeze, where one is
// mounted as systemd mounts it and root may make one; removed at the end.
class frozen_cgroup {
 public:
  explicit frozen_cgroup(const std::string& root, bool unified)
      : folder_(root + "/signal-notify-test-" + std::to_string(getpid())), unified_(unified) {
    made_ = std::filesystem::create_directory(folder_, error_);
  }
  frozen_cgroup(const frozen_cgroup&) = delete;
  frozen_cgroup& operator=(const frozen_cgroup&) = delete;
  ~frozen_cgroup() {
    if (!made_) return;
    set(false);
    std::error_code ignored;
    std::filesystem::remove(folder_, ignored);
  }
  [[nodiscard]] bool made() const { return made_; }
  void take(pid_t pid) const { write("cgroup.procs", std::to_string(pid)); }
  void set(bool frozen) const {
    if (unified_) {
      write("cgroup.freeze", frozen ? "1" : "0");
    } else {
      write("freezer.state", frozen ? "FROZEN" : "THAWED");
    }
  }
  [[nodiscard]] bool is_frozen() const {
    const std::string state = file_text(folder_ + (unified_ ? "/cgroup.events" : "/freezer.state"));
    return unified_ ? state.find("frozen 1") != std::string::npos : state.starts_with("FROZEN");
  }

 private:
  void write(const std::string& file, const std::string& text) const {
    std::ofstream out(folder_ + "/" + file);
    out << text << std::flush;
  }
  std::string folder_;
  bool unified_;
  bool made_ = false;
  std::error_code error_;
};

// Frozen, a process's threads show where the freezer holds them, not what
// they do: the client cannot tell, and says why. Thawed, it takes the
// signal again.
TEST(client, says_that_a_frozen_process_is_frozen) {
  if (!is_root()) GTEST_SKIP() << "needs root, to make a cgroup";
  const struct {
    const char* root;
    bool unified;
  } hierarchies[] = {
      {"/sys/fs/cgroup/freezer", false}, {"/sys/fs/cgroup/unified", true}, {"/sys/fs/cgroup", true}};
  int tried = 0;
  for (const auto& hierarchy : hierarchies) {
    if (!std::filesystem::exists(std::string(hierarchy.root) +
                                 (hierarchy.unified ? "/cgroup.controllers" : "/freezer.state")) &&
        !std::filesystem::exists(std::string(hierarchy.root) + "/cgroup.procs"))
      continue;
    frozen_cgroup group(hierarchy.root, hierarchy.unified);
    if (!group.made()) continue;
    ++tried;
    process target = start_announced({.argv = {programs::target, "sigwait"}});
    const std::string id = std::to_string(target.pid());
    group.take(target.pid());
    group.set(true);
    ASSERT_TRUE(eventually([&] { return group.is_frozen(); })) << hierarchy.root;
    const auto result = run({.argv = {programs::client, id}, .guard = signal_guard{.target = target.pid()}});
    ASSERT_TRUE(result.has_value()) << hierarchy.root;
    EXPECT_TRUE(result->end.exited_with(1)) << hierarchy.root << ": " << result->end.describe();
    EXPECT_EQ(result->err, about(id, cannot_tell + "it is frozen; nothing sent")) << hierarchy.root;
    group.set(false);
    const auto thawed =
        run({.argv = {programs::client, "--wait=2", id},
             .guard = signal_guard{.target = target.pid(), .may_notify = true, .handle_only = true}});
    ASSERT_TRUE(thawed.has_value()) << hierarchy.root;
    EXPECT_TRUE(thawed->end.exited_with(0)) << hierarchy.root << ": " << thawed->err;
    EXPECT_EQ(target.read_line(patience), report_line) << hierarchy.root;
  }
  if (tried == 0) GTEST_SKIP() << "no cgroup hierarchy that can freeze is writable here";
}

}  // namespace

namespace {

// The first child of a process, as /proc shows it; 0 where it has none.
pid_t first_child(pid_t pid) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = 0;
  if (!(children >> child)) return 0;
  return child;
}

// The ids of a process's threads in the namespace below the host's that it
// is in, from the last of each status's NSpid: ids.
std::vector<std::string> thread_ids_below(pid_t pid) {
  std::vector<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("NSpid:")) continue;
      ids.push_back(line.substr(line.find_last_of(" \t") + 1));
    }
  }
  return ids;
}

// Where /proc is the host's, the client names a thread as its own
// namespace knows it, as it names the process.
TEST(client, names_a_thread_as_its_own_namespace_knows_it) {
  if (!is_root() || !may_make_pid_namespaces()) GTEST_SKIP() << "needs root, for a PID namespace";
  if (sanitized) GTEST_SKIP() << "AddressSanitizer's runtime does not start as process 1";
  temporary_folder folder;
  const std::string announced = folder.path() + "/id";
  // Process 1 there starts the target and, once it has said its id, the
  // client on it; then it waits, so that the namespace and the target last
  // while the test reads them.
  process holder =
      process::start({.argv = {"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "/bin/sh", "-c",
                               R"("$1" threads_sigwait >"$4" &
                  for _ in $(seq 2000); do [ -s "$4" ] && break; sleep 0.01; done
                  id=$(cat "$4"); "$2" "$id" probe "$3" --check "$id"; exec sleep 60)",
                               "sh", programs::target, programs::run_guarded, programs::client, announced}});
  const auto line = holder.read_line(patience);
  ASSERT_TRUE(line.has_value()) << "the client wrote nothing";
  const std::regex expected("([0-9]+): thread ([0-9]+) waits for SIGUSR1 in sigwait");
  std::smatch found;
  ASSERT_TRUE(std::regex_match(*line, found, expected)) << *line;
  const pid_t first = first_child(holder.pid());
  const pid_t target = first != 0 ? first_child(first) : 0;
  ASSERT_NE(target, 0) << "no target in the namespace";
  EXPECT_EQ(proc_field(target, "status", "NSpid:").empty(), false);
  const std::vector<std::string> threads = thread_ids_below(target);
  EXPECT_NE(std::find(threads.begin(), threads.end(), found[2].str()), threads.end())
      << "thread " << found[2] << " is not one of the target's, as its namespace knows them";
}

}  // namespace

namespace {

// A process's id the same in its own PID namespace and in the host's, as
// clone3 with set_tid gives it (chance gives it too): the host's /proc,
// where the client's id is its own, is another namespace's all the same,
// and the host's process of the target's id is not read for it.
TEST(client, tells_that_proc_is_another_namespaces_whatever_the_ids) {
  if (!is_root() || !may_make_pid_namespaces()) GTEST_SKIP() << "needs root, for a PID namespace";
  if (sanitized) GTEST_SKIP() << "AddressSanitizer's runtime does not start as process 1";
  temporary_folder folder;
  const std::string errors = folder.path() + "/errors";
  long pid_max = 32768;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  const pid_t first = fork_first_of_pid_namespace();
  ASSERT_GE(first, 0);
  if (first == 0) {
    // Process 1 of the namespace: the target is its process 2, the client
    // a process whose id there is its id in the host's.
    const pid_t target = fork();
    if (target == 0) {
      execl(programs::target, programs::target, "default", nullptr);
      _exit(127);
    }
    for (pid_t id = static_cast<pid_t>(pid_max) - 1; id > 300; --id) {
      if (access(("/proc/" + std::to_string(id)).c_str(), F_OK) == 0) continue;  // the host's /proc
      std::array<pid_t, 2> ids = {id, id};
      clone_args args{};
      args.exit_signal = SIGCHLD;
      args.set_tid = reinterpret_cast<std::uintptr_t>(ids.data());
      args.set_tid_size = ids.size();
      const long child = syscall(SYS_clone3, &args, sizeof args);
      if (child < 0 && errno == EEXIST) continue;
      if (child < 0) _exit(125);
      if (child == 0) {
        const int out = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDERR_FILENO);
        execl(programs::run_guarded, programs::run_guarded, "2", "probe", programs::client, "2", nullptr);
        _exit(127);
      }
      int status = 0;
      waitpid(static_cast<pid_t>(child), &status, 0);
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    _exit(124);
  }
  int status = 0;
  const bool ended = eventually([&] { return waitpid(first, &status, WNOHANG) == first; });
  if (!ended) {
    kill(first, SIGKILL);  // our own child, unreaped: its namespace ends with it
    waitpid(first, nullptr, 0);
  }
  ASSERT_TRUE(ended) << "the namespace's process 1 did not end";
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 125) GTEST_SKIP() << "clone3 with set_tid is not given here";
  EXPECT_EQ(WEXITSTATUS(status), 1) << file_text(errors);
  const std::string said = file_text(errors);
  EXPECT_TRUE(said == "client: 2: " + not_handled + "\n" || said == "client: 2: " + blocked_untaken + "\n")
      << said;
}

}  // namespace
