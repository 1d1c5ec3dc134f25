// Canaries for the check of the suite itself (tests/canary_check.sh):
// processes that take the ids of this PID namespace as they are given up,
// and write down every signal that reaches them. A signal that the suite
// sends to an id after the wait that reaped its process reaches one.
//   canaries LOG [MOST]
// Runs in a PID namespace of its own, as root, which may move the
// namespace's last id (/proc/sys/kernel/ns_last_pid), until its standard
// input ends; then says on standard output how many ids it took. LOG gets a
// line for each signal that a canary took, and for each canary that a signal
// ended or stopped. At most MOST canaries (default 4000) live at once: past
// that, the oldest leaves its id.
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace {

constexpr int default_most = 4000;
constexpr int scan_every_ms = 3;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "canaries: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

long long now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1'000'000;
}

// What a canary knows of itself, set before its handlers are: read by them.
struct canary_state {
  long long started_ms = 0;  // the check's start, which times are counted from
  pid_t id = 0;
  pid_t keeper = 0;           // the process that started it, whose SIGTERM retires it
  long long given_up_ms = 0;  // when the id's last holder was reaped
  char previous[160] = {};    // that holder's command line
  int log = -1;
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
  out.add(self.previous[0] != '\0' ? std::string_view(self.previous) : std::string_view("a process"));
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
  out.finish(self.log);
}

// In the child: takes every signal that may be taken, and waits for them.
[[noreturn]] void live_as_canary() {
  const int null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
  dup2(self.log, 3);
  self.log = 3;
  close_range(4, ~0U, 0);
  setpgid(0, 0);  // a group of its own, so that a signal to the group of its id reaches it too
  struct sigaction action {};
  action.sa_sigaction = on_signal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigfillset(&action.sa_mask);
  for (int number = 1; number < NSIG; ++number) sigaction(number, &action, nullptr);  // KILL and STOP refuse
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (;;) pause();
}

std::string command_line(pid_t id) {
  char text[160];
  return read_command_line(id, text, sizeof text) > 0 ? std::string(text) : std::string();
}

struct holder {
  bool canary = false;
  std::string command;  // as first seen
};

struct given_up {
  pid_t id;
  holder previous;
};

class keeper {
 public:
  keeper(int log, int most) : log_(log), most_(most) {
    last_id_ = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (last_id_ < 0) fail("opening /proc/sys/kernel/ns_last_pid");
    proc_ = opendir("/proc");
    if (proc_ == nullptr) fail("opening /proc");
  }

  keeper(const keeper&) = delete;
  keeper& operator=(const keeper&) = delete;
  ~keeper() {
    closedir(proc_);
    close(last_id_);
  }

  void run() {
    scan();  // what runs already is no one's to watch for
    for (;;) {
      pollfd input{STDIN_FILENO, POLLIN, 0};
      if (poll(&input, 1, scan_every_ms) > 0) {
        char buffer[256];
        if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
      }
      reap();
      const auto freed = scan();
      for (const given_up& id : freed) take(id.id, id.previous);
      // The next id that the suite's processes take follows the last that
      // they took, as ever, and not the canaries' ids, where it would take
      // the ids that are given up as it goes.
      if (!freed.empty()) move_last_id(highest_);
    }
    reap();
    std::printf(
        "canaries: %d ids taken as they were given up, of %d (%d were taken first by another);"
        " at most %d at once\n",
        taken_, given_up_, missed_, most_alive_);
  }

 private:
  // The ids reaped since the last scan, whose holders were not canaries.
  std::vector<given_up> scan() {
    std::vector<given_up> freed;
    rewinddir(proc_);
    ++generation_;
    // cppcheck-suppress readdirCalled ; one thread, and readdir_r is deprecated
    while (const dirent* entry = readdir(proc_)) {
      pid_t id = 0;
      const char* name = entry->d_name;
      const auto [end, error] = std::from_chars(name, name + std::strlen(name), id);
      if (error != std::errc() || *end != '\0') continue;
      if (id > highest_) highest_ = id;
      auto [place, is_new] = seen_.try_emplace(id);
      place->second.generation = generation_;
      if (is_new) place->second.who.command = command_line(id);
    }
    for (auto it = seen_.begin(); it != seen_.end();) {
      if (it->second.generation == generation_) {
        ++it;
        continue;
      }
      if (!it->second.who.canary) {
        freed.push_back({it->first, std::move(it->second.who)});
        ++given_up_;
      }
      it = seen_.erase(it);
    }
    return freed;
  }

  void take(pid_t id, const holder& previous) {
    while (alive_ >= most_ && !canaries_.empty()) {
      const pid_t oldest = canaries_.front();
      canaries_.pop_front();
      if (auto it = children_.find(oldest); it != children_.end() && it->second) {
        kill(oldest, SIGTERM);  // our own child, not reaped: its handler ends it
        it->second = false;
        --alive_;
      }
    }
    self.id = id;
    self.keeper = getpid();
    self.given_up_ms = now_ms();
    std::snprintf(self.previous, sizeof self.previous, "%s", previous.command.c_str());
    self.log = log_;
    move_last_id(id - 1);
    const pid_t child = fork();
    if (child < 0) return;  // no id free: the suite's processes come first
    if (child == 0) {
      if (getpid() != id) _exit(0);
      live_as_canary();
    }
    auto& place = seen_[child];
    place.who.canary = true;
    place.generation = generation_;
    children_[child] = child == id;
    if (child != id) {
      ++missed_;
      return;
    }
    canaries_.push_back(child);
    ++taken_;
    if (++alive_ > most_alive_) most_alive_ = alive_;
  }

  void move_last_id(pid_t to) const {
    char text[16];
    const auto [end, error] = std::to_chars(text, text + sizeof text, to);
    if (pwrite(last_id_, text, static_cast<std::size_t>(end - text), 0) < 0) fail("writing ns_last_pid");
  }

  // Reaps the canaries that have ended; writes down those that a signal
  // ended or stopped.
  void reap() {
    int status = 0;
    pid_t child;
    while ((child = waitpid(-1, &status, WNOHANG | WUNTRACED)) > 0) {
      const auto it = children_.find(child);
      const bool counted = it != children_.end() && it->second;
      if (WIFSIGNALED(status) || WIFSTOPPED(status)) {
        line out;
        out.add_seconds(now_ms() - self.started_ms);
        out.add(" s: canary ");
        out.add(child);
        out.add(WIFSIGNALED(status) ? " ended by " : " stopped by ");
        add_signal(out, WIFSIGNALED(status) ? WTERMSIG(status) : WSTOPSIG(status));
        out.finish(log_);
      }
      if (WIFSTOPPED(status)) continue;
      if (it != children_.end()) children_.erase(it);
      if (counted) --alive_;
    }
  }

  struct seen_id {
    holder who;
    unsigned generation = 0;
  };
  int log_;
  int most_;
  int last_id_ = -1;
  DIR* proc_ = nullptr;
  unsigned generation_ = 0;
  pid_t highest_ = 0;  // the highest id seen: the last that the suite took, about
  std::unordered_map<pid_t, seen_id> seen_;
  std::unordered_map<pid_t, bool> children_;  // every child not yet reaped: true for a live canary
  std::deque<pid_t> canaries_;                // oldest first
  int alive_ = 0;
  int most_alive_ = 0;
  int given_up_ = 0;
  int taken_ = 0;
  int missed_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: canaries LOG [MOST]\n", stderr);
    return 2;
  }
  int most = default_most;
  if (argc == 3) {
    const std::string_view given = argv[2];
    const auto [end, error] = std::from_chars(given.data(), given.data() + given.size(), most);
    if (error != std::errc() || end != given.data() + given.size() || most < 1) {
      std::fprintf(stderr, "canaries: %s: not a count\n", argv[2]);
      return 2;
    }
  }
  const int log = open(argv[1], O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (log < 0) fail(argv[1]);
  self.started_ms = now_ms();
  keeper canaries(log, most);
  canaries.run();
  return 0;
}
