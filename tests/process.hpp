// A started program: its output on a pipe, lines read with a deadline,
// signals sent only to it, and its end reaped with a deadline.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace fixture {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// How long any one wait in a test may take before the test fails.
constexpr auto patience = 5s;

// The line a receiver writes for each SIGUSR1 it handles.
inline const std::string report_line = std::to_string(SIGUSR1);

enum class output { pipe, file, full_device, closed };

// Installed in the child before exec: the program may make one signal call,
// kill(target, SIGUSR1), and no other; any other signal-sending system call
// ends it with SIGSYS before it executes.  With fake_errno set, even that one
// call does not execute and fails with that error.
struct signal_guard {
  pid_t target = 0;  // 0: no signal call at all is allowed
  int fake_errno = 0;
};

struct options {
  std::vector<std::string> argv;  // argv[0] is the program's path
  output stdout_to = output::pipe;
  std::string stdout_path = {};  // with output::file
  std::optional<signal_guard> guard = {};
  std::optional<uid_t> run_as = {};  // uid and gid to switch to before exec
  bool own_group = false;            // a process group of its own, ended whole
};

struct ending {
  int status;  // as waitpid gives it
  [[nodiscard]] bool exited_with(int code) const;
  [[nodiscard]] bool killed_by(int signal) const;
  [[nodiscard]] std::string describe() const;
};

class process {
 public:
  static process start(options how);
  process(process&& other) noexcept;
  process& operator=(process&&) = delete;
  ~process();

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool running() const;

  // The next line of standard output, without its newline; none when the
  // timeout passes or the output ends first.
  std::optional<std::string> read_line(clock::duration timeout);
  // Standard output or standard error up to its end.
  std::optional<std::string> read_output(clock::duration timeout);
  [[nodiscard]] std::optional<std::string> read_errors(clock::duration timeout) const;

  // Sends only to this process, and only while it has not been reaped.
  void send(int signal) const;
  std::optional<ending> wait(clock::duration timeout);

 private:
  process() = default;
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool own_group_ = false;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string stdout_buffer_;
};

// Runs a program to its end and keeps what it wrote.
struct run_result {
  ending end;
  std::string out;
  std::string err;
};
std::optional<run_result> run(options how, clock::duration timeout = 10s);

// Several sender processes at once, each sending its share of SIGUSR1 to the
// receiver as fast as it can, while the receiver's lines are read.
struct storm_result {
  long sent = 0;
  std::vector<std::string> lines;  // read until none came for a while
  bool finished = false;           // every sender ended before the timeout
};
storm_result storm(process& receiver, int senders, int per_sender, clock::duration timeout);

// Lines of a file, for output that goes to a file.
std::vector<std::string> file_lines(const std::string& path);
// Polls until the file holds at least count lines or the timeout passes.
std::vector<std::string> wait_for_file_lines(const std::string& path, std::size_t count,
                                             clock::duration timeout);

// Fields of /proc/PID: processor time in clock ticks, resident memory in KiB,
// the write calls made, and whether SIGUSR1 is pending.
long cpu_ticks(pid_t pid);
long resident_kib(pid_t pid);
long write_calls(pid_t pid);
bool usr1_pending(pid_t pid);

// A fresh folder that every user may enter, removed with its files at the end.
class temporary_folder {
 public:
  temporary_folder();
  temporary_folder(const temporary_folder&) = delete;
  temporary_folder& operator=(const temporary_folder&) = delete;
  ~temporary_folder();
  [[nodiscard]] const std::string& path() const { return path_; }
  // A copy of the file, executable by all.
  [[nodiscard]] std::string copy_program(const std::string& from) const;

 private:
  std::string path_;
};

}  // namespace fixture
