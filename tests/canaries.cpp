// Canaries for the check of the suite itself (tests/canary_check.sh):
// processes that take the ids of this PID namespace as they are given up,
// and write down every signal that reaches them. A signal that the suite
// sends to an id after the wait that reaped its process reaches one.
//   canaries LOG [MOST]
// Runs in a PID namespace of its own, as root, which may start a process
// at an id of its choice (clone3 with set_tid), until its standard input
// ends; then says on standard output how many ids it took. LOG gets a line
// for each signal that a canary took, and for each canary that a signal
// ended or stopped.
//
// It looks every few milliseconds: an id that it saw in /proc and that has
// gone, or that was taken and given up between two looks (below the
// namespace's last id, /proc/sys/kernel/ns_last_pid), gets a canary; the
// suite's processes take their ids in the order they would without them.
// At most MOST canaries (default 10000) live at once, a quarter of them at
// the ids of processes that lived between two looks; past that, the oldest
// of their kind leaves its id. Each canary is this program run again, a
// small process of its own.
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

constexpr int default_most = 10000;
constexpr int scan_every_ms = 3;
constexpr int log_fd = 3;  // a canary's LOG

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "canaries: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

long long now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1'000'000;
}

template <typename number>
bool parse(std::string_view text, number& into) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), into);
  return error == std::errc() && end == text.data() + text.size();
}

// What a canary knows of itself, from its arguments: read by its handler.
struct canary_state {
  long long started_ms = 0;  // the check's start, which times are counted from
  pid_t id = 0;
  pid_t keeper = 0;           // the process that started it, whose SIGTERM retires it
  long long given_up_ms = 0;  // when the keeper saw the id given up
  char previous[160] = {};    // the command line of the id's last holder, as first seen
};
canary_state self;

// A line built without allocating: in a signal handler.
struct line {
  char text[768];
  std::size_t size = 0;
  void add(std::string_view part) {
    const std::size_t room = sizeof text - 1 - size;
    const std::size_t taken = part.size() < room ? part.size() : room;
    std::memcpy(text + size, part.data(), taken);
    size += taken;
  }
  void add(long long number) {
    const auto [end, error] = std::to_chars(text + size, text + sizeof text - 1, number);
    if (error == std::errc()) size = static_cast<std::size_t>(end - text);
  }
  // Milliseconds as seconds, "12.345".
  void add_seconds(long long ms) {
    add(ms / 1000);
    add(".");
    const long long fraction = ms % 1000;
    if (fraction < 100) add("0");
    if (fraction < 10) add("0");
    add(fraction);
  }
  void finish(int fd) {
    text[size++] = '\n';
    [[maybe_unused]] const ssize_t written = write(fd, text, size);
  }
};

void add_signal(line& out, int number) {
  const char* abbreviation = sigabbrev_np(number);  // a table lookup
  if (abbreviation != nullptr) {
    out.add("SIG");
    out.add(abbreviation);
  } else {
    out.add("signal ");
    out.add(number);
  }
}

// The process's command line, its words joined by spaces; empty where it
// has gone. Async-signal-safe.
std::size_t read_command_line(pid_t id, char* into, std::size_t room) {
  char path[32] = "/proc/";
  const auto [end, error] = std::to_chars(path + 6, path + sizeof path - 9, id);
  if (error != std::errc()) return 0;
  std::memcpy(end, "/cmdline", 9);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t got = read(fd, into, room - 1);
  close(fd);
  if (got <= 0) return 0;
  auto size = static_cast<std::size_t>(got);
  while (size > 0 && into[size - 1] == '\0') --size;
  for (std::size_t i = 0; i < size; ++i) {
    if (into[i] == '\0') into[i] = ' ';
  }
  into[size] = '\0';
  return size;
}

void add_history(line& out) {
  out.add(", the id of ");
  out.add(self.previous[0] != '\0' ? std::string_view(self.previous)
                                   : std::string_view("a process that lived between two looks"));
  out.add(", given up ");
  out.add_seconds(now_ms() - self.given_up_ms);
  out.add(" s before");
}

void on_signal(int number, siginfo_t* info, void*) {
  if (number == SIGTERM && info->si_pid == self.keeper) _exit(0);  // retired
  line out;
  out.add_seconds(now_ms() - self.started_ms);
  out.add(" s: ");
  add_signal(out, number);
  if (info->si_pid > 0) {
    out.add(" from ");
    out.add(info->si_pid);
    char sender[200];
    if (read_command_line(info->si_pid, sender, sizeof sender) > 0) {
      out.add(" (");
      out.add(sender);
      out.add(")");
    }
  } else {
    out.add(" from outside the namespace, or the kernel");
  }
  out.add(" to canary ");
  out.add(self.id);
  add_history(out);
  out.finish(log_fd);
}

// A canary: `canaries --canary ID KEEPER STARTED_MS GIVEN_UP_MS PREVIOUS`,
// with LOG on descriptor 3. It leaves at once where it has not its id.
int live_as_canary(char** argv) {
  if (!parse(argv[2], self.id) || !parse(argv[3], self.keeper) || !parse(argv[4], self.started_ms) ||
      !parse(argv[5], self.given_up_ms)) {
    return 2;
  }
  std::snprintf(self.previous, sizeof self.previous, "%s", argv[6]);
  if (getpid() != self.id) return 0;
  close_range(log_fd + 1, ~0U, 0);
  struct sigaction action {};
  action.sa_sigaction = on_signal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigfillset(&action.sa_mask);
  for (int number = 1; number < NSIG; ++number) sigaction(number, &action, nullptr);  // KILL and STOP refuse
  for (;;) pause();
}

std::string command_line(pid_t id) {
  char text[160];
  return read_command_line(id, text, sizeof text) > 0 ? std::string(text) : std::string();
}

bool exists(pid_t id) {
  char path[32] = "/proc/";
  const auto [end, error] = std::to_chars(path + 6, path + sizeof path - 1, id);
  *end = '\0';
  return error == std::errc() && access(path, F_OK) == 0;
}

enum class kind { seen, brief };  // a process seen in /proc, or one that lived between two looks

struct given_up {
  pid_t id;
  std::string command;
  kind of;
};

struct seen_id {
  // cppcheck-suppress unusedStructMember ; read through the map's elements
  std::string command;      // as first seen
  unsigned generation = 0;  // of the last look that saw it
};

class keeper {
 public:
  keeper(int log, int most) : log_(log) {
    most_[static_cast<int>(kind::brief)] = std::max(1, most / 4);
    most_[static_cast<int>(kind::seen)] = std::max(1, most - most / 4);
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0 || static_cast<std::size_t>(length) == sizeof path) fail("reading /proc/self/exe");
    program_.assign(path, static_cast<std::size_t>(length));  // its name, as ps shows it
    last_id_ = open("/proc/sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC);
    if (last_id_ < 0) fail("opening /proc/sys/kernel/ns_last_pid");
    proc_ = opendir("/proc");
    if (proc_ == nullptr) fail("opening /proc");
    null_ = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_ < 0) fail("opening /dev/null");
  }

  keeper(const keeper&) = delete;
  keeper& operator=(const keeper&) = delete;
  ~keeper() {
    close(null_);
    closedir(proc_);
    close(last_id_);
  }

  void run() {
    last_looked_ = last_id();
    scan();  // what runs already is no one's to watch for
    for (;;) {
      pollfd input{STDIN_FILENO, POLLIN, 0};
      if (poll(&input, 1, scan_every_ms) > 0) {
        char buffer[256];
        if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
      }
      reap();
      const auto freed = scan();
      for (const given_up& id : freed) take(id);
    }
    reap();
    std::printf(
        "canaries: %d ids taken as they were given up, of %d (%d were taken first by another);"
        " at most %d at once\n",
        taken_, given_up_, missed_, most_alive_);
  }

 private:
  // The ids given up since the last look, but the canaries'.
  std::vector<given_up> scan() {
    std::vector<given_up> freed;
    const pid_t last = last_id();  // before the listing, which may show later ones
    rewinddir(proc_);
    ++generation_;
    // cppcheck-suppress readdirCalled ; one thread, and readdir_r is deprecated
    while (const dirent* entry = readdir(proc_)) {
      pid_t id = 0;
      if (!parse(entry->d_name, id)) continue;
      auto [place, is_new] = seen_.try_emplace(id);
      place->second.generation = generation_;
      if (is_new) place->second.command = command_line(id);
    }
    // Taken and given up between two looks: never listed, and no thread's.
    for (pid_t id = last_looked_ + 1; id <= last; ++id) {
      if (seen_.contains(id) || exists(id)) continue;
      freed.push_back({id, {}, kind::brief});
    }
    for (auto it = seen_.begin(); it != seen_.end();) {
      if (it->second.generation == generation_) {
        ++it;
        continue;
      }
      if (!children_.contains(it->first) && !spawned_.erase(it->first)) {
        freed.push_back({it->first, std::move(it->second.command), kind::seen});
      }
      it = seen_.erase(it);
    }
    last_looked_ = std::max(last_looked_, last);
    given_up_ += static_cast<int>(freed.size());
    return freed;
  }

  // Starts a canary at the id, where it is free still.
  void take(const given_up& id) {
    std::deque<pid_t>& older = oldest_[static_cast<int>(id.of)];
    while (static_cast<int>(older.size()) >= most_[static_cast<int>(id.of)]) {
      const pid_t oldest = older.front();
      older.pop_front();
      if (auto it = children_.find(oldest); it != children_.end() && it->second) {
        kill(oldest, SIGTERM);  // our own child, not reaped: its handler ends it
        it->second = false;
      }
    }
    std::string words[] = {"canaries",
                           "--canary",
                           std::to_string(id.id),
                           std::to_string(getpid()),
                           std::to_string(started_ms_),
                           std::to_string(now_ms()),
                           id.command};
    char* argv[std::size(words) + 1] = {};
    for (std::size_t i = 0; i < std::size(words); ++i) argv[i] = words[i].data();
    const pid_t child = start_at(id.id, argv);
    if (child <= 0) {
      ++missed_;  // taken first by another, or no room
      return;
    }
    children_[child] = true;
    spawned_.insert(child);
    older.push_back(child);
    ++taken_;
    most_alive_ = std::max(most_alive_, static_cast<int>(oldest_[0].size() + oldest_[1].size()));
  }

  // Starts the program with its id, where that id is free: a process that
  // leads a group of its own, so that a signal to the group of its id
  // reaches it too, with no signal blocked and LOG on descriptor 3.
  pid_t start_at(pid_t id, char* const argv[]) const {
    clone_args how{};
    how.exit_signal = SIGCHLD;
    how.set_tid = reinterpret_cast<std::uintptr_t>(&id);
    how.set_tid_size = 1;  // in this namespace; the outer ones give theirs
    const auto child = static_cast<pid_t>(syscall(SYS_clone3, &how, sizeof how));
    if (child != 0) return child;
    // A copy of this process, until exec: system calls alone.
    char* const no_environment[] = {nullptr};
    sigset_t none;
    sigemptyset(&none);
    if (dup2(null_, 0) < 0 || dup2(null_, 1) < 0 || dup2(null_, 2) < 0 || dup2(log_, log_fd) < 0 ||
        setpgid(0, 0) != 0 || sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
      _exit(127);
    }
    execve(program_.c_str(), argv, no_environment);
    _exit(127);
  }

  [[nodiscard]] pid_t last_id() const {
    char text[16];
    const ssize_t got = pread(last_id_, text, sizeof text, 0);
    if (got <= 0) fail("reading ns_last_pid");
    pid_t id = 0;
    std::from_chars(text, text + got, id);  // up to the newline
    return id;
  }

  // Reaps the canaries that have ended; writes down those that a signal
  // ended or stopped.
  void reap() {
    int status = 0;
    pid_t child;
    while ((child = waitpid(-1, &status, WNOHANG | WUNTRACED)) > 0) {
      if (WIFSIGNALED(status) || WIFSTOPPED(status)) {
        line out;
        out.add_seconds(now_ms() - started_ms_);
        out.add(" s: canary ");
        out.add(child);
        out.add(WIFSIGNALED(status) ? " ended by " : " stopped by ");
        add_signal(out, WIFSIGNALED(status) ? WTERMSIG(status) : WSTOPSIG(status));
        out.finish(log_);
      }
      if (!WIFSTOPPED(status)) children_.erase(child);
    }
  }

  int log_;
  int most_[2] = {};
  long long started_ms_ = now_ms();
  std::string program_;
  int last_id_ = -1;
  DIR* proc_ = nullptr;
  int null_ = -1;
  unsigned generation_ = 0;
  pid_t last_looked_ = 0;  // the namespace's last id at the last look
  std::unordered_map<pid_t, seen_id> seen_;
  std::unordered_map<pid_t, bool> children_;  // every child not yet reaped: true for a canary not retired
  std::unordered_set<pid_t> spawned_;         // ids that this program's children had, not to be taken again
  std::deque<pid_t> oldest_[2];               // the canaries of each kind, oldest first
  int most_alive_ = 0;
  int given_up_ = 0;
  int taken_ = 0;
  int missed_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string_view(argv[1]) == "--canary") return live_as_canary(argv);
  if (argc < 2 || argc > 3) {
    std::fputs("usage: canaries LOG [MOST]\n", stderr);
    return 2;
  }
  int most = default_most;
  if (argc == 3 && (!parse(argv[2], most) || most < 1)) {
    std::fprintf(stderr, "canaries: %s: not a count\n", argv[2]);
    return 2;
  }
  const int log = open(argv[1], O_WRONLY | O_APPEND | O_CREAT, 0644);  // the canaries' too
  if (log < 0) fail(argv[1]);
  keeper canaries(log, most);
  canaries.run();
  return 0;
}
