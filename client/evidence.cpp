#include "client/evidence.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string_view>

#include "client/handle.hpp"
#include "client/proc_text.hpp"

namespace evidence {
namespace {

using messages::path;

// Only these say that a thread or process has gone; any other error is
// a failure to look, and no evidence.
constexpr bool has_gone(int error) { return error == ENOENT || error == ESRCH; }

struct file_text {
  std::string_view text;
  int error;  // 0 when read whole
};

// Reads what is left of a small file, whole.
file_text read_all(int file, std::span<char> buffer) {
  std::size_t size = 0;
  while (size < buffer.size()) {
    const ssize_t got = read(file, buffer.data() + size, buffer.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {{}, errno};
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  return {{buffer.data(), size}, 0};
}

// Reads a small file whole, relative to a folder.
file_text read_at(int folder, const char* name, std::span<char> buffer) {
  const handle::descriptor file(openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) return {{}, errno};
  return read_all(file.get(), buffer);
}

// The buffers of a slow look, in a mapping of their own rather than on a
// stack that `ulimit -s` may have made small. A status file holds a line of
// every supplementary group.
struct workspace {
  std::array<char, 65536> status;
  std::array<char, 4096> text;
  std::array<char, 4096> entries;  // getdents64 records
  int memory = -1;                 // /proc/ID/mem, opened once it is needed
};

class mapped_workspace {
 public:
  mapped_workspace()
      : address_(
            mmap(nullptr, sizeof(workspace), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {
    // Default-initialised: the buffers are left as the mapping has them, untouched.
    if (valid()) ::new (address_) workspace;
  }
  mapped_workspace(const mapped_workspace&) = delete;
  mapped_workspace& operator=(const mapped_workspace&) = delete;
  ~mapped_workspace() {
    if (address_ == MAP_FAILED) return;
    if (get().memory >= 0) close(get().memory);
    munmap(address_, sizeof(workspace));
  }
  [[nodiscard]] bool valid() const { return address_ != MAP_FAILED; }
  [[nodiscard]] workspace& get() const { return *static_cast<workspace*>(address_); }

 private:
  void* address_;
};

enum class thread_finding {
  gone,
  listening,  // the process-wide disposition, as this thread sees it
  blocks,
  waits,            // asleep in a sigwait call whose set holds the signal
  exposed,          // would take it with its default action, and is settled so
  passing,          // would take it now, but may be on its way into a wait
  wait_unreadable,  // not blocking, and where it is could not be read
  unreadable,
};

struct thread_look {
  thread_finding what;
  int error = 0;
};

// A thread's files are "PREFIX" + name: "" for a process of one thread,
// whose folder is its thread's, or "task/TID/".
struct thread_folder {
  int folder;
  std::string_view prefix;
  [[nodiscard]] path file(std::string_view name) const {
    path full;
    full.add(prefix).add(name);
    return full;
  }
};

// Whether the thread's folder has gone, after a file of it read wrong.
bool folder_gone(const thread_folder& thread) {
  if (thread.prefix.empty()) return false;
  path folder = thread.file(".");
  return faccessat(thread.folder, folder.c_str(), F_OK, 0) != 0 && has_gone(errno);
}

// Reads the first word of the awaited set at that width, and whether it
// holds the signal; none, with errno set, where it cannot be read.
std::optional<bool> awaited_word_holds(workspace& work, int folder, std::uint64_t address, bool narrow,
                                       int signal) {
  if (work.memory < 0) {
    const int memory = openat(folder, "mem", O_RDONLY | O_CLOEXEC);
    if (memory < 0) return std::nullopt;
    work.memory = memory;
  }
  const auto offset = static_cast<off64_t>(address);
  const std::uint64_t bit = std::uint64_t{1} << (signal - 1);
  const auto read_word = [&](auto word) -> std::optional<bool> {
    const ssize_t got = pread64(work.memory, &word, sizeof word, offset);
    if (got < 0) return std::nullopt;
    if (got != sizeof word) {
      errno = EIO;
      return std::nullopt;
    }
    return (word & bit) != 0;
  };
  return narrow ? read_word(std::uint32_t{}) : read_word(std::uint64_t{});
}

// Where a thread that does not block the signal is: in a sigwait call for
// it, read twice the same around the read of its set, or not.
thread_look look_at_wait(workspace& work, const thread_folder& thread, char state, int signal) {
  const bool running = state == 'R';
  const auto read_syscall = [&](std::span<char> buffer) {
    path name = thread.file("syscall");
    return read_at(thread.folder, name.c_str(), buffer);
  };
  std::array<char, 256> first_buffer{};
  const file_text first = read_syscall(first_buffer);
  if (first.error != 0) {
    return {has_gone(first.error) ? thread_finding::gone : thread_finding::wait_unreadable, first.error};
  }
  const auto call = proc::parse_syscall(first.text);
  if (!call) return {folder_gone(thread) ? thread_finding::gone : thread_finding::wait_unreadable};
  using place = proc::syscall_line::place;
  if (call->where == place::running) return {thread_finding::passing};
  const proc::set_widths widths = call->where == place::in_call
                                      ? proc::awaited_set_widths(call->number, call->arguments[0])
                                      : proc::set_widths{false, false};
  if (!widths.any()) return {running ? thread_finding::passing : thread_finding::exposed};

  path channel_name = thread.file("wchan");
  const file_text channel = read_at(thread.folder, channel_name.c_str(), work.text);
  if (channel.error != 0) {
    return {has_gone(channel.error) ? thread_finding::gone : thread_finding::wait_unreadable, channel.error};
  }
  if (!proc::sleeps_in_sigwait(channel.text)) return {thread_finding::passing};  // entering or leaving it

  bool holds = true;
  for (const bool narrow : {true, false}) {
    if (!(narrow ? widths.narrow : widths.wide)) continue;
    const auto word = awaited_word_holds(work, thread.folder, call->arguments[0], narrow, signal);
    if (!word) return {thread_finding::wait_unreadable, errno};
    holds = holds && *word;
  }
  std::array<char, 256> second_buffer{};
  const file_text second = read_syscall(second_buffer);
  if (second.error != 0 || second.text != first.text) return {thread_finding::passing};
  return {holds ? thread_finding::waits : thread_finding::exposed};
}

thread_look look_at_thread(workspace& work, const thread_folder& thread, int signal, verdict& failure) {
  path status_name = thread.file("status");
  const file_text status = read_at(thread.folder, status_name.c_str(), work.status);
  if (status.error != 0) {
    if (has_gone(status.error)) return {thread_finding::gone};
    failure.file = status_name;
    return {thread_finding::unreadable, status.error};
  }
  const auto fields = proc::parse_status(status.text, signal);
  if (!fields) {
    if (folder_gone(thread)) return {thread_finding::gone};
    failure.file = status_name;
    return {thread_finding::unreadable};
  }
  if (proc::has_ended(fields->state)) return {thread_finding::gone};
  if (fields->catches || fields->ignores) return {thread_finding::listening};
  if (fields->blocks) return {thread_finding::blocks};
  return look_at_wait(work, thread, fields->state, signal);
}

// The entries of a folder, through getdents64 into the workspace: calls the
// visitor with each name but "." and "..", until it returns false. 0, or
// the errno.
template <typename visitor_type>
int for_each_entry(int folder, workspace& work, const visitor_type& visit) {
  for (;;) {
    const ssize_t got = getdents64(folder, work.entries.data(), work.entries.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      dirent64 entry{};
      std::memcpy(&entry, work.entries.data() + at,
                  std::min(sizeof entry, static_cast<std::size_t>(got) - at));
      const char* const name = work.entries.data() + at + offsetof(dirent64, d_name);
      at += entry.d_reclen;
      if (name[0] == '.') continue;
      if (!visit(name)) return 0;
    }
  }
}

// Whether a descriptor of the process is a signalfd that takes the signal.
verdict find_signalfd(workspace& work, const thread_folder& thread, int signal) {
  path folder_name = thread.file("fdinfo");
  const handle::descriptor descriptors(
      openat(thread.folder, folder_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!descriptors.valid())
    return {has_gone(errno) ? finding::ended : finding::unreadable, errno, folder_name};
  verdict found{finding::blocked_untaken};
  const int error = for_each_entry(descriptors.get(), work, [&](const char* name) {
    const file_text info = read_at(descriptors.get(), name, work.text);
    if (info.error != 0) {
      if (has_gone(info.error)) return true;  // closed meanwhile
      found = {finding::unreadable, info.error, folder_name};
      return false;
    }
    if (proc::signalfd_holds(info.text, signal).value_or(false)) {
      found = {finding::listening};
      return false;
    }
    return true;
  });
  if (error != 0) return {finding::unreadable, error, folder_name};
  return found;
}

struct look {
  verdict result;
  bool settled;  // false: may be passing, worth another look
};

// What the threads found, taken together.
look combine_threads(workspace& work, int folder, int signal, bool one_thread) {
  int blocking = 0;
  int waiting = 0;
  bool passing = false;
  thread_look unreadable_wait{thread_finding::gone};
  path first_blocking;
  verdict failure{finding::unreadable};

  const auto take = [&](const thread_folder& thread) {
    const thread_look seen = look_at_thread(work, thread, signal, failure);
    switch (seen.what) {
      case thread_finding::gone:
        return true;
      case thread_finding::listening:
        failure = {finding::listening};
        return false;
      case thread_finding::unreadable:
        failure.error = seen.error;
        return false;
      case thread_finding::exposed:
        failure = {finding::not_handled};
        return false;
      case thread_finding::passing:
        passing = true;
        return true;
      case thread_finding::wait_unreadable:
        unreadable_wait = seen;
        return true;
      case thread_finding::blocks:
        if (blocking++ == 0) first_blocking.add(thread.prefix);
        return true;
      case thread_finding::waits:
        ++waiting;
        return true;
    }
    return true;
  };

  bool scanned_all = true;
  if (one_thread) {
    scanned_all = take({folder, ""});
  } else {
    const handle::descriptor tasks(openat(folder, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!tasks.valid()) {
      path name;
      name.add("task");
      return {{has_gone(errno) ? finding::ended : finding::unreadable, errno, name}, true};
    }
    const int error = for_each_entry(tasks.get(), work, [&](const char* name) {
      path prefix;
      prefix.add("task/").add(name).add("/");
      scanned_all = take({folder, prefix.view()});
      return scanned_all;
    });
    if (error != 0) {
      path name;
      name.add("task");
      return {{finding::unreadable, error, name}, true};
    }
  }
  if (!scanned_all) return {failure, true};
  if (passing) return {{finding::not_handled}, false};
  if (unreadable_wait.what == thread_finding::wait_unreadable) {
    return {{finding::wait_unreadable, unreadable_wait.error}, true};
  }
  if (blocking + waiting == 0) return {{finding::zombie}, true};
  if (waiting > 0) return {{finding::listening}, true};
  const verdict taken = find_signalfd(work, {folder, first_blocking.view()}, signal);
  // Every thread blocks it and nothing takes it: a thread not yet run, or
  // one about to start a program, blocks every signal for a moment.
  return {taken, taken.what != finding::blocked_untaken};
}

look look_once(workspace& work, int folder, int signal) {
  // The process may have started another program since the last look: the
  // memory opened then is no longer its own.
  if (work.memory >= 0) {
    close(work.memory);
    work.memory = -1;
  }
  const file_text stat = read_at(folder, "stat", work.text);
  if (stat.error != 0) {
    path name;
    name.add("stat");
    return {{has_gone(stat.error) ? finding::ended : finding::unreadable, stat.error, name}, true};
  }
  const auto fields = proc::parse_stat(stat.text, signal);
  if (!fields) {
    path name;
    name.add("stat");
    return {{finding::unreadable, 0, name}, true};
  }
  if (fields->catches || fields->ignores) return {{finding::listening}, true};
  // A leader that has ended shows as a zombie while its other threads run,
  // and its own dispositions as empty: its threads tell.
  return combine_threads(work, folder, signal, fields->threads == 1 && !proc::has_ended(fields->state));
}

// Whether a refusal may turn into evidence later: a process that is still
// starting, or whose files could not be read.
constexpr bool may_change(finding what) {
  return what == finding::not_handled || what == finding::blocked_untaken ||
         what == finding::wait_unreadable || what == finding::unreadable;
}

long milliseconds_since(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
}

}  // namespace

verdict handling(pid_t pid, const handle::descriptor& process, pid_t proc_pid, int signal, long wait_ms) {
  path folder_name;
  folder_name.add("/proc/").add(proc_pid);
  // What is opened is the process's own, not a newcomer's with the same id,
  // if the process still lives after it was opened.
  const auto still_lives = [&]() -> std::optional<verdict> {
    if (const int error = handle::send_signal(pid, process, 0)) return verdict{finding::failed, error};
    return std::nullopt;
  };

  // The common case first, from the one file: caught or ignored.
  {
    path stat_name;
    stat_name.add(folder_name.view()).add("/stat");
    const handle::descriptor stat(open(stat_name.c_str(), O_RDONLY | O_CLOEXEC));
    if (const auto ended = still_lives()) return *ended;
    std::array<char, 1024> buffer{};
    const file_text text = stat.valid() ? read_all(stat.get(), buffer) : file_text{{}, ENOENT};
    const auto fields = text.error == 0 ? proc::parse_stat(text.text, signal) : std::nullopt;
    if (fields && (fields->catches || fields->ignores)) return {finding::listening};
  }

  const handle::descriptor folder(open(folder_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int open_error = errno;
  if (const auto ended = still_lives()) return *ended;
  if (!folder.valid()) return {finding::unreadable, open_error};
  const mapped_workspace work;
  if (!work.valid()) return {finding::unreadable, errno};
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  constexpr long first_pause_ns = 100'000;
  constexpr long passing_pauses_ns = 100'000'000;  // for a passing state: about 0.1 s in all
  constexpr long longest_pause_ns = 51'200'000;
  long paused_ns = 0;
  for (long pause_ns = first_pause_ns;; pause_ns = std::min(pause_ns * 2, longest_pause_ns)) {
    const look seen = look_once(work.get(), folder.get(), signal);
    const bool passing = !seen.settled && paused_ns < passing_pauses_ns;
    const long left_ms = wait_ms - milliseconds_since(start);
    const bool waiting = may_change(seen.result.what) && left_ms > 0;
    if (!passing && !waiting) return seen.result;
    const long next_ns = passing ? pause_ns : std::min(pause_ns, left_ms * 1'000'000);
    const timespec pause{next_ns / 1'000'000'000, next_ns % 1'000'000'000};
    nanosleep(&pause, nullptr);
    paused_ns += next_ns;
  }
}

proc_kind this_proc() {
  std::array<char, 32> link{};
  const ssize_t size = readlink("/proc/self", link.data(), link.size());
  if (size < 0) {
    struct statfs proc {};
    if (statfs("/proc", &proc) != 0 || proc.f_type != PROC_SUPER_MAGIC) return proc_kind::missing;
    return proc_kind::another_namespace;  // mounted, but this process is not in it
  }
  path self;
  self.add(getpid());
  return std::string_view(link.data(), static_cast<std::size_t>(size)) == self.view()
             ? proc_kind::ours
             : proc_kind::another_namespace;
}

std::optional<pid_t> pid_of_handle(int handle) {
  path name;
  name.add("/proc/self/fdinfo/").add(handle);
  std::array<char, 1024> buffer{};
  const file_text info = read_at(AT_FDCWD, name.c_str(), buffer);
  if (info.error != 0) {
    errno = info.error;
    return std::nullopt;
  }
  const auto pid = proc::handle_pid(info.text);
  if (!pid) errno = ENODATA;
  return pid;
}

std::optional<pid_t> process_of(pid_t id) {
  path name;
  name.add("/proc/").add(id).add("/status");
  const mapped_workspace work;
  if (!work.valid()) return std::nullopt;
  const file_text status = read_at(AT_FDCWD, name.c_str(), work.get().status);
  const auto fields = status.error == 0 ? proc::parse_status(status.text, SIGUSR1) : std::nullopt;
  if (!fields) return std::nullopt;
  return fields->process;
}

}  // namespace evidence
