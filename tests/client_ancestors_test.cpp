// The client's own ancestors, above all the shell it was typed into, are
// never notified: an interactive bash catches SIGUSR1 only to clean up, and
// then ends by it. Each client here runs under the guard, which lets it
// signal nothing: a client that tried would end by SIGSYS.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "client_expected.hpp"
#include "fixture/pid_namespace.hpp"
#include "fixture/process.hpp"
#include "gtest/gtest.h"
#include "programs.hpp"

namespace {

using namespace fixture;
using namespace expected;

// An interactive bash on a pseudo-terminal of its own, as in a terminal
// emulator: what it is typed, and what the terminal shows.
class terminal_bash {
 public:
  terminal_bash() : terminal_(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (terminal_ < 0 || grantpt(terminal_) != 0 || unlockpt(terminal_) != 0)
      throw std::runtime_error("no pty");
    const std::string side = ptsname(terminal_);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      setsid();
      const int tty = open(side.c_str(), O_RDWR);
      if (tty < 0) _exit(126);
      for (int fd = 0; fd <= 2; ++fd) dup2(tty, fd);
      close_range(3, ~0U, 0);
      struct sigaction default_action {};
      default_action.sa_handler = SIG_DFL;
      for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &default_action, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      char* const environment[] = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>("PS1=$ "),
                                   const_cast<char*>("TERM=dumb"), nullptr};
      execle("/bin/bash", "bash", "--norc", "--noprofile", "-i", nullptr, environment);
      _exit(127);
    }
  }
  terminal_bash(const terminal_bash&) = delete;
  terminal_bash& operator=(const terminal_bash&) = delete;
  ~terminal_bash() {
    if (!reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(terminal_);
  }

  [[nodiscard]] pid_t pid() const { return pid_; }
  void type(const std::string& line) const {
    const std::string text = line + "\n";
    ASSERT_EQ(write(terminal_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // What the terminal shows up to and with the marker, or none by the deadline.
  std::optional<std::string> shown_until(const std::string& marker) {
    const auto deadline = clock::now() + patience;
    while (shown_.find(marker) == std::string::npos) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd ready{terminal_, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[1024];
      const ssize_t got = read(terminal_, buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      shown_.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t end = shown_.find(marker) + marker.size();
    std::string shown = shown_.substr(0, end);
    shown_.erase(0, end);
    return shown;
  }
  [[nodiscard]] bool alive() {
    if (reaped_) return false;
    int status = 0;
    reaped_ = waitpid(pid_, &status, WNOHANG) == pid_;
    return !reaped_;
  }

 private:
  int terminal_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string shown_;
};

TEST(client_ancestors, an_interactive_shell_runs_client_with_its_own_id) {
  terminal_bash shell;
  ASSERT_TRUE(shell.shown_until("$ ")) << "no prompt";
  const std::string id = std::to_string(shell.pid());
  for (const char* option : {"", "--check ", "--wait=1 "}) {
    // What the terminal echoes is not what it prints.
    shell.type(std::string(programs::run_guarded) + " $$ probe " + programs::client + " " + option +
               R"($$; echo "st""atus $?.")");
    const auto shown = shell.shown_until("status ");
    ASSERT_TRUE(shown) << "no status: the shell ended";
    const auto status = shell.shown_until(".");
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, "1.") << option;
    std::string refusal = about(id, ancestor);
    refusal.pop_back();  // the terminal ends its lines in "\r\n"
    EXPECT_NE(shown->find(refusal), std::string::npos) << *shown;
  }
  shell.type(R"(echo "al""ive $$.")");
  EXPECT_TRUE(shell.shown_until("alive " + id + ".")) << "the shell ended";
  EXPECT_TRUE(shell.alive());
}

// A script that hands the client the id of the shell that runs it, of that
// shell's parent, or of one above: each is refused, whatever that process
// does with SIGUSR1. Each script is run by a bash that the test starts, with
// the guard ($1) and the client ($2).
TEST(client_ancestors, a_script_runs_client_with_the_id_of_a_shell_above_it) {
  struct {
    const char* name;
    const char* script;
  } const cases[] = {
      {"its_shell", R"("$1" $$ probe "$2" $$; echo "status $?")"},
      {"its_parent", R"(bash -c 'exec "$1" $PPID probe "$2" $PPID' bash "$1" "$2"; echo "status $?")"},
      {"above_its_parent", R"(bash -c '"$1" $PPID probe "$2" $PPID; echo "status $?"' bash "$1" "$2")"},
  };
  for (const auto& test : cases) {
    const auto result =
        run({.argv = {"/bin/bash", "-c", test.script, "bash", programs::run_guarded, programs::client}});
    ASSERT_TRUE(result.has_value()) << test.name;
    EXPECT_TRUE(result->end.exited_with(0))
        << test.name << ": " << result->end.describe() << ": " << result->err;
    EXPECT_EQ(result->out, "status 1\n") << test.name << ": " << result->err;
    EXPECT_NE(result->err.find(ancestor), std::string::npos) << test.name << ": " << result->err;
  }
}

}  // namespace

namespace {

// A client cut loose from the shell it was typed into: in the background of
// a subshell, of a shell that ends at once, or in a session of its own on
// the same terminal. Its parent is no longer the shell; the shell leads its
// session, or the session of its terminal.
TEST(client_ancestors, an_interactive_shell_runs_client_cut_loose_from_it) {
  terminal_bash shell;
  ASSERT_TRUE(shell.shown_until("$ ")) << "no prompt";
  const std::string id = std::to_string(shell.pid());
  // Each runs the guard ($0) and the client ($2) on the shell's id ($1), and
  // says its status where the terminal shows it.
  const std::string run = R"('"$0" "$1" probe "$2" "$1"; echo "st""atus $?."' )" +
                          std::string(programs::run_guarded) + " $$ " + programs::client;
  const struct {
    const char* name;
    std::string line;
    std::string refusal;
  } cases[] = {
      {"in_a_subshells_background", "(sh -c " + run + " &)",
       about(id, "leads this client's session; nothing sent")},
      {"in_the_background_of_a_shell_that_ends", "sh -c 'sh -c \"$@\" &' sh " + run,
       about(id, "leads this client's session; nothing sent")},
      {"in_a_session_of_its_own", "setsid sh -c " + run,
       about(id, "leads the session of this client's terminal; nothing sent")},
  };
  for (const auto& test : cases) {
    shell.type(test.line);
    const auto shown = shell.shown_until("status ");
    ASSERT_TRUE(shown) << test.name << ": no status: the shell ended";
    const auto status = shell.shown_until(".");
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, "1.") << test.name << ": " << *shown;
    std::string refusal = test.refusal;
    refusal.pop_back();  // the terminal ends its lines in "\r\n"
    EXPECT_NE(shown->find(refusal), std::string::npos) << test.name << ": " << *shown;
  }
  shell.type(R"(echo "al""ive $$.")");
  EXPECT_TRUE(shell.shown_until("alive " + id + ".")) << "the shell ended";
  EXPECT_TRUE(shell.alive());
}

// In a PID namespace of its own that still sees the host's /proc, as after
// `unshare --pid --fork` without --mount-proc, a shell that catches SIGUSR1
// runs the client on its own id through another program: the ancestors are
// read by the ids that this /proc gives.
TEST(client_ancestors, a_shell_in_a_pid_namespace_that_sees_the_hosts_proc) {
  if (!is_root() || !may_make_pid_namespaces()) GTEST_SKIP() << "needs root, for a PID namespace";
  if (sanitized) GTEST_SKIP() << "AddressSanitizer's runtime does not start as process 1";
  const struct {
    const char* name;
    const char* script;  // run by a bash with the guard ($1) and the client ($2)
    const char* status;
  } cases[] = {
      {"under_timeout", R"(timeout 5 "$1" $$ probe "$2" $$; echo "status $?")", "status 1\n"},
      {"under_sh", R"(sh -c '"$1" "$2" probe "$3" "$2"' sh "$1" $$ "$2"; echo "status $?")", "status 1\n"},
      {"under_xargs", R"(echo $$ | xargs "$1" $$ probe "$2"; echo "status $?")", "status 123\n"},
  };
  for (const auto& test : cases) {
    const std::string script = std::string(R"(trap "echo caught" USR1; )") + test.script;
    const auto result = run({.argv = {"/usr/bin/unshare", "--pid", "--fork", "/bin/bash", "-c", script,
                                      "bash", programs::run_guarded, programs::client}});
    ASSERT_TRUE(result.has_value()) << test.name;
    EXPECT_TRUE(result->end.exited_with(0))
        << test.name << ": " << result->end.describe() << ": " << result->err;
    EXPECT_EQ(result->out, test.status) << test.name << ": " << result->err;
    EXPECT_NE(result->err.find(ancestor), std::string::npos) << test.name << ": " << result->err;
  }
}

}  // namespace
