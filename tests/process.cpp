/*
 * Starts programs as child processes with chosen output, user, process group and signal filter,
 * then reads their output, signals them and collects how they ended. The parent prepares the
 * arguments, the filter and the pipes, forks, and the child sets itself up and executes the
 * program. A process object owns the child until wait reaps it, and its destructor kills and reaps
 * one that is still there. On top of this, run does a whole program in one call and storm floods a
 * receiver with SIGUSR1. The rest reads /proc, polls files and keeps a temporary folder.
 */
#include "process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace fixture {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_X86_64;
constexpr std::uint32_t foreign_syscall_bit = 0x40000000;  // the x32 ABI
#elif defined(__aarch64__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_AARCH64;
constexpr std::uint32_t foreign_syscall_bit = 0;
#else
constexpr std::uint32_t audit_arch = 0;
constexpr std::uint32_t foreign_syscall_bit = 0;
#endif
// On an architecture without a branch above, audit_arch stays 0 and the build stops here, rather
// than making a filter that compares with a meaningless value.
static_assert(audit_arch != 0, "no seccomp guard for this architecture");

// The message is made from errno, so this must be called before anything else can change it.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

constexpr sock_filter statement(std::uint16_t code, std::uint32_t k) { return {code, 0, 0, k}; }
// Both distances count the instructions to skip after this one, so 0 goes on to the next.
constexpr sock_filter jump_if(std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false) {
  return {BPF_JMP | BPF_JEQ | BPF_K, if_true, if_false, k};
}
// The arguments are 64-bit slots, and on a little-endian machine the low word of a slot comes
// first. The slots start at byte 16 of seccomp_data, so argument 1 is read at 16 + 1 * 8 = 24.
constexpr std::uint32_t low_word_of_argument(int n) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + n * sizeof(std::uint64_t));
}

// The filter of a signal_guard; see process.hpp.
std::vector<sock_filter> guard_filter(const signal_guard& guard) {
  // Counting the instructions below from 0, a wrong architecture ends at 2 and a foreign call
  // number at 5. At 6, kill skips 7 and lands on 14, where its arguments are checked. The other
  // signal calls, at 7 to 11, skip 5, 4, 3, 2 and 1, so they all land on 13, which kills the
  // process; other calls fall through to 12 and are allowed. Adding or removing an instruction
  // means counting these distances again. A foreign_syscall_bit of 0 never matches, so that test
  // then lets every number pass.
  const std::uint32_t kill_process = SECCOMP_RET_KILL_PROCESS;
  // With a fake_errno, the permitted kill is not carried out and the caller sees that error; with
  // 0 the signal is really sent. The mask keeps the number within the data bits, so it cannot
  // alter the action beside it.
  const std::uint32_t verdict =
      guard.fake_errno != 0
          ? SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(guard.fake_errno) & SECCOMP_RET_DATA)
          : SECCOMP_RET_ALLOW;
  // The kernel reads pid_t and int arguments from the low 32 bits.
  return {
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      jump_if(audit_arch, 1, 0),
      statement(BPF_RET | BPF_K, kill_process),
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      {BPF_JMP | BPF_JSET | BPF_K, 0, 1, foreign_syscall_bit},
      statement(BPF_RET | BPF_K, kill_process),
      jump_if(__NR_kill, 7, 0),
      jump_if(__NR_tkill, 5, 0),
      jump_if(__NR_tgkill, 4, 0),
      jump_if(__NR_rt_sigqueueinfo, 3, 0),
      jump_if(__NR_rt_tgsigqueueinfo, 2, 0),
      jump_if(__NR_pidfd_send_signal, 1, 0),
      statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      statement(BPF_RET | BPF_K, kill_process),
      // kill(2): only kill(target, SIGUSR1), and only with a positive target.
      statement(BPF_LD | BPF_W | BPF_ABS, low_word_of_argument(0)),
      jump_if(guard.target > 0 ? static_cast<std::uint32_t>(guard.target) : 0, 1, 0),
      statement(BPF_RET | BPF_K, kill_process),
      statement(BPF_LD | BPF_W | BPF_ABS, low_word_of_argument(1)),
      jump_if(guard.target > 0 ? SIGUSR1 : 0xffffffff, 1, 0),
      statement(BPF_RET | BPF_K, kill_process),
      statement(BPF_RET | BPF_K, verdict),
  };
}

struct pipe_ends {
  int read = -1;
  int write = -1;
};

pipe_ends make_pipe() {
  int ends[2];
  // Close-on-exec keeps the pipe's own descriptors out of executed programs. The copies that dup2
  // makes in the child do not inherit the flag, so those stay open.
  if (pipe2(ends, O_CLOEXEC) != 0) fail("pipe2");
  return {ends[0], ends[1]};
}

// Between fork and exec: async-signal-safe calls only.
[[noreturn]] void become(const options& how, char* const argv[], int stdout_fd, int stderr_fd,
                         const sock_fprog* filter) {
  // Exit code 126 means that the setup failed, and 127 below that execv did. The parent sees them
  // only as the child's ending, since start has no other report from the child.
  const int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0) _exit(126);
  if (stdout_fd >= 0) {
    if (dup2(stdout_fd, STDOUT_FILENO) < 0) _exit(126);
  } else {
    close(STDOUT_FILENO);
  }
  if (dup2(stderr_fd, STDERR_FILENO) < 0) _exit(126);

  // A clean signal state, whatever the test runner was started with.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  // Exec resets handlers by itself, but an ignored signal stays ignored and a blocked one stays
  // blocked, so both are undone here.
  for (const int signal : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGHUP}) {
    sigaction(signal, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  if (how.own_group && setpgid(0, 0) != 0) _exit(126);
  if (how.run_as) {
    const uid_t id = *how.run_as;
    // The order matters: the groups have to change while the process still has its privileges,
    // which setresuid gives up.
    if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) _exit(126);
  }
  if (filter != nullptr) {
    const rlimit no_core{0, 0};  // a guarded program that is stopped leaves no core file
    setrlimit(RLIMIT_CORE, &no_core);
    // Without privileges, the kernel accepts a filter only once this flag is set.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(126);
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, filter) != 0) _exit(126);
  }
  execv(argv[0], argv);
  _exit(127);
}

enum class chunk { read, timed_out, ended };

// Appends what the next read gives, waiting no later than the deadline.
chunk read_chunk(int fd, std::string& into, clock::time_point deadline) {
  for (;;) {
    // Rounding up makes 0.4 ms left a wait of 1 ms; rounded down it would be 0 and count as timed
    // out too early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return chunk::timed_out;
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno != EINTR) fail("poll");
    // Either poll ran out of time or a signal interrupted it; the next round works out what is
    // left and decides.
    if (polled <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A read error other than an interruption counts as the end, just like end of file.
    if (got <= 0) return chunk::ended;
    into.append(buffer, static_cast<std::size_t>(got));
    return chunk::read;
  }
}

// The timeout covers the whole reading, not each chunk. When it runs out, the text read so far is
// dropped.
std::optional<std::string> read_to_end(int fd, clock::duration timeout) {
  std::string text;
  const auto deadline = clock::now() + timeout;
  for (;;) {
    const chunk got = read_chunk(fd, text, deadline);
    if (got == chunk::timed_out) return std::nullopt;
    if (got == chunk::ended) return text;
  }
}

std::string proc_file(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  if (!in) throw std::runtime_error(std::string("cannot read /proc/PID/") + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number after "key" on its line of a /proc key-value file.
std::string field(const std::string& text, const std::string& key) {
  const auto at = text.find("\n" + key);
  // The key has to start a line: either after a newline, which the + 1 steps over, or at the very
  // start of the text. The stream then skips blanks and stops at the next one, so "VmRSS:   1234
  // kB" gives "1234".
  const auto start = at == std::string::npos ? (text.rfind(key, 0) == 0 ? 0 : std::string::npos) : at + 1;
  if (start == std::string::npos) throw std::runtime_error("no field " + key);
  std::istringstream line(text.substr(start + key.size()));
  std::string value;
  line >> value;
  return value;
}

}  // namespace

bool ending::exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
bool ending::killed_by(int signal) const { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }
std::string ending::describe() const {
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + sigabbrev_np(WTERMSIG(status));
  return "status " + std::to_string(status);
}

process process::start(options how) {
  if (how.argv.empty()) throw std::invalid_argument("no program");
  // The extra element stays null, as execv needs a null pointer after the last argument. The
  // others point into how.argv, which must not change before the fork.
  std::vector<char*> argv(how.argv.size() + 1, nullptr);
  std::transform(how.argv.begin(), how.argv.end(), argv.begin(),
                 [](std::string& word) { return word.data(); });

  std::vector<sock_filter> filter = how.guard ? guard_filter(*how.guard) : std::vector<sock_filter>{};
  // Holds only a pointer to the instructions, so filter has to outlive the fork. It is built
  // before it because allocating memory is not allowed between fork and exec.
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};

  process started;
  // Unless output goes to a pipe, out.read stays -1, and read_line takes that as having nothing to
  // read.
  pipe_ends out{};
  int child_stdout = -1;
  switch (how.stdout_to) {
    case output::pipe:
      out = make_pipe();
      child_stdout = out.write;
      break;
    case output::file:
      child_stdout = open(how.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      break;
    case output::full_device:
      child_stdout = open("/dev/full", O_WRONLY | O_CLOEXEC);
      break;
    case output::closed:
      break;
  }
  // For closed output, child_stdout is meant to be -1: it tells become to close the descriptor.
  if (how.stdout_to != output::closed && child_stdout < 0) fail("standard output");
  const pipe_ends err = make_pipe();

  const pid_t child = fork();
  if (child < 0) fail("fork");
  if (child == 0) become(how, argv.data(), child_stdout, err.write, how.guard ? &program : nullptr);

  // The parent must let go of the write ends, or its reads would never come to an end of file.
  if (child_stdout >= 0) close(child_stdout);
  close(err.write);
  started.pid_ = child;
  started.own_group_ = how.own_group;
  started.stdout_ = out.read;
  started.stderr_ = err.read;
  return started;
}

process::process(process&& other) noexcept
    : pid_(other.pid_),
      reaped_(other.reaped_),
      own_group_(other.own_group_),
      stdout_(other.stdout_),
      stderr_(other.stderr_),
      stdout_buffer_(std::move(other.stdout_buffer_)) {
  // The moved-from object must own nothing, or its destructor would kill the child and close
  // descriptors that now belong to this one.
  other.pid_ = -1;
  other.stdout_ = -1;
  other.stderr_ = -1;
}

process::~process() {
  if (pid_ > 0 && !reaped_) {
    // The group is this child's own, and the unreaped child keeps its id.
    kill(own_group_ ? -pid_ : pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (stdout_ >= 0) close(stdout_);
  if (stderr_ >= 0) close(stderr_);
}

bool process::running() const {
  if (reaped_) return false;
  siginfo_t info{};
  // WNOWAIT leaves an ended child unreaped, so wait can still collect its status. With WNOHANG, a
  // child that has not ended leaves si_pid at 0.
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

std::optional<std::string> process::read_line(clock::duration timeout) {
  if (stdout_ < 0) throw std::logic_error("standard output is not on a pipe");
  const auto deadline = clock::now() + timeout;
  for (;;) {
    // The buffer is searched before any reading, as one chunk may hold several lines. From
    // "a\nb\nc", two calls return "a" and "b", and "c" stays buffered until its newline comes or
    // read_output takes it.
    const auto newline = stdout_buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = stdout_buffer_.substr(0, newline);
      stdout_buffer_.erase(0, newline + 1);
      return line;
    }
    if (read_chunk(stdout_, stdout_buffer_, deadline) != chunk::read) return std::nullopt;
  }
}

std::optional<std::string> process::read_output(clock::duration timeout) {
  auto rest = read_to_end(stdout_, timeout);
  // Puts what read_line left over in front: "c" in the buffer and "d\n" from the pipe give "cd\n".
  // After a timeout the buffer is left as it was.
  if (rest) rest->insert(0, std::exchange(stdout_buffer_, {}));
  return rest;
}

std::optional<std::string> process::read_errors(clock::duration timeout) const {
  return read_to_end(stderr_, timeout);
}

void process::send(int signal) const {
  // A moved-from process has pid -1, which kill would take as every process it may signal; a
  // reaped child's id may already belong to another.
  if (pid_ <= 0 || reaped_) std::abort();  // never a signal to anything but this child
  if (kill(pid_, signal) != 0) fail("kill");
}

std::optional<ending> process::wait(clock::duration timeout) {
  if (reaped_) throw std::logic_error("already reaped");
  const auto deadline = clock::now() + timeout;
  for (;;) {
    int status = 0;
    // The child is asked before the clock, so even a timeout of zero or less collects one that has
    // already ended.
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      if (own_group_) kill(-pid_, SIGKILL);  // what the group leader left behind
      return ending{status};
    }
    if (done < 0 && errno != EINTR) fail("waitpid");
    if (clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
}

std::optional<run_result> run(options how, clock::duration timeout) {
  // One deadline spans the three steps, each getting only what the ones before it left. If any of
  // them fails to finish, the result is empty and the destructor of program stops the child.
  const auto deadline = clock::now() + timeout;
  const bool output_on_pipe = how.stdout_to == output::pipe;
  process program = process::start(std::move(how));
  const auto err = program.read_errors(timeout);
  std::optional<std::string> out = std::string();
  // Only a pipe can be read back. Otherwise stdout_ is -1, which poll ignores, and the read would
  // just wait out its time; out stays an empty string instead.
  if (output_on_pipe) out = program.read_output(deadline - clock::now());
  const auto end = program.wait(deadline - clock::now());
  if (!err || !out || !end) return std::nullopt;
  return run_result{*end, *out, *err};
}

storm_result storm(process& receiver, int senders, int per_sender, clock::duration timeout) {
  if (!receiver.running()) throw std::logic_error("storm on a process that has ended");
  const pid_t target = receiver.pid();  // unreaped, so the id cannot be reused meanwhile
  std::vector<pid_t> pending;
  for (int i = 0; i < senders; ++i) {
    const pid_t sender = fork();
    if (sender < 0) fail("fork");
    if (sender == 0) {
      int failures = 0;
      for (int n = 0; n < per_sender; ++n) failures += kill(target, SIGUSR1) != 0 ? 1 : 0;
      _exit(failures == 0 ? 0 : 1);
    }
    pending.push_back(sender);
  }
  constexpr std::chrono::milliseconds quiet_for{300};  // after the last sender, for lines still on their way
  storm_result result;
  const auto deadline = clock::now() + timeout;
  auto quiet_since = clock::now();
  while (clock::now() < deadline) {
    if (auto line = receiver.read_line(20ms)) {
      result.lines.push_back(*line);
      // The quiet time runs from the last line read, or from the start if none has come.
      quiet_since = clock::now();
      continue;
    }
    // Reaps the senders that have ended. One counts in full only if each of its kills succeeded: 4
    // senders of 100 with one failure among them make 300 sent.
    std::erase_if(pending, [&](pid_t sender) {
      int status = 0;
      if (waitpid(sender, &status, WNOHANG) != sender) return false;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) result.sent += per_sender;
      return true;
    });
    if (pending.empty() && clock::now() - quiet_since > quiet_for) {
      result.finished = true;
      break;
    }
  }
  for (const pid_t sender : pending) {  // our own children, still unreaped
    kill(sender, SIGKILL);
    waitpid(sender, nullptr, 0);
  }
  return result;
}

std::vector<std::string> file_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  // A last line without its newline is returned too, so a line still being written may appear cut
  // short. A file that cannot be opened gives no lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> wait_for_file_lines(const std::string& path, std::size_t count,
                                             clock::duration timeout) {
  const auto deadline = clock::now() + timeout;
  for (;;) {
    auto lines = file_lines(path);
    // At the deadline this returns what there is, so callers must check the number of lines
    // themselves.
    if (lines.size() >= count || clock::now() >= deadline) return lines;
    std::this_thread::sleep_for(1ms);
  }
}

long cpu_ticks(pid_t pid) {
  const std::string stat = proc_file(pid, "stat");
  // The fields after the command's name, which ends at the last ')'.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skipped;
  // The text starts at field 3, the state, as the + 2 steps over the bracket and the space.
  // Skipping fields 3 to 13 leaves 14 and 15, the user and system time in clock ticks.
  for (int i = 3; i < 14; ++i) fields >> skipped;
  long user = 0;
  long system = 0;
  fields >> user >> system;
  return user + system;
}

long resident_kib(pid_t pid) { return std::stol(field(proc_file(pid, "status"), "VmRSS:")); }

long write_calls(pid_t pid) { return std::stol(field(proc_file(pid, "io"), "syscw:")); }

bool usr1_pending(pid_t pid) {
  const std::string status = proc_file(pid, "status");
  // Signal n is bit n - 1 of the hexadecimal masks: SIGUSR1 as number 10 gives 0x200. Both masks
  // count, as a signal can be pending for the whole process or for one thread.
  const unsigned long bit = 1UL << (SIGUSR1 - 1);
  return ((std::stoul(field(status, "ShdPnd:"), nullptr, 16) |
           std::stoul(field(status, "SigPnd:"), nullptr, 16)) &
          bit) != 0;
}

temporary_folder::temporary_folder() {
  std::string name = (std::filesystem::temp_directory_path() / "signal-notify-XXXXXX").string();
  // Replaces the X's in name itself, so the path is taken only afterwards.
  if (mkdtemp(name.data()) == nullptr) fail("mkdtemp");
  path_ = name;
  // mkdtemp makes the folder for its owner alone; this lets a program run as another user reach
  // what is in it.
  chmod(path_.c_str(), 0755);
}

temporary_folder::~temporary_folder() {
  // With an error code given, a failed removal is not thrown out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string temporary_folder::copy_program(const std::string& from) const {
  const auto to = std::filesystem::path(path_) / std::filesystem::path(from).filename();
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                       std::filesystem::perms::group_exec |
                                       std::filesystem::perms::others_read |
                                       std::filesystem::perms::others_exec);
  return to.string();
}

}  // namespace fixture
