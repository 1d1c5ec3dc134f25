#include "client/evidence.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "client/handle.hpp"
#include "client/look_again.hpp"
#include "client/pid.hpp"
#include "client/proc_files.hpp"
#include "client/proc_text.hpp"

namespace evidence {
namespace {

using handle::descriptor;
using messages::path;
using proc_files::read_all;
using proc_files::read_at;
using proc_files::read_start;

// A text read and parsed: unexpected_contents where it does not parse.
template <typename parser_type>
auto parsed(const reading<std::string_view>& text, const parser_type& parse)
    -> reading<typename decltype(parse(std::string_view()))::value_type> {
  if (!text.ok()) return {text.error};
  const auto value = parse(text.value);
  if (!value) return {unexpected_contents};
  return {0, *value};
}

// The buffers of a slow look, in a mapping of their own rather than on a
// stack that `ulimit -s` may have made small, and of which only the pages
// used are ever touched. A status file holds a line of every supplementary
// group: 65,536 of 10 digits at the most.
struct buffers {
  std::array<char, std::size_t{1024} * 1024> status;
  std::array<char, 4096> text;
  std::array<char, 4096> entries;  // getdents64 records
  std::array<char, 256> call;
  std::array<char, 256> call_again;
};

// Anonymous memory, unmapped when it goes out of scope.
class mapping {
 public:
  explicit mapping(std::size_t size)
      // cppcheck-suppress invalidFunctionArg ; -1 is the descriptor that MAP_ANONYMOUS asks for
      : address_(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)),
        size_(size) {}
  mapping(const mapping&) = delete;
  mapping& operator=(const mapping&) = delete;
  ~mapping() {
    if (valid()) munmap(address_, size_);
  }
  [[nodiscard]] bool valid() const { return address_ != MAP_FAILED; }
  [[nodiscard]] void* get() const { return address_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  // Makes it hold `size` bytes, moving it where it must; false where memory runs out.
  bool grow(std::size_t size) {
    void* const moved = mremap(address_, size_, size, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) return false;
    address_ = moved;
    size_ = size;
    return true;
  }

 private:
  void* address_;
  std::size_t size_;
};

// Where a look keeps what it reads: the buffers, and the threads, as many
// as the process has.
class workspace {
 public:
  workspace() : buffers_(sizeof(buffers)), threads_(sizeof(thread_snapshot) * first_threads) {
    // Default-initialised: the buffers are left as the mapping has them, untouched.
    if (valid()) ::new (buffers_.get()) buffers;
  }
  workspace(const workspace&) = delete;
  workspace& operator=(const workspace&) = delete;
  [[nodiscard]] bool valid() const { return buffers_.valid() && threads_.valid(); }
  [[nodiscard]] buffers& get() const { return *static_cast<buffers*>(buffers_.get()); }

  // A new thread's place, after the `count` already there; none where memory runs out.
  thread_snapshot* thread(std::size_t count) {
    if (sizeof(thread_snapshot) * (count + 1) > threads_.size() && !threads_.grow(threads_.size() * 2)) {
      return nullptr;
    }
    return ::new (static_cast<thread_snapshot*>(threads_.get()) + count) thread_snapshot{};
  }
  [[nodiscard]] std::span<const thread_snapshot> threads(std::size_t count) const {
    return {static_cast<const thread_snapshot*>(threads_.get()), count};
  }

 private:
  static constexpr std::size_t first_threads = 64;
  mapping buffers_;
  mapping threads_;
};

// The entries of a folder, through getdents64 into the buffer: calls the
// visitor with each name but "." and "..", until it returns false. 0, or
// the errno.
template <typename visitor_type>
int for_each_entry(int folder, std::span<char> records, const visitor_type& visit) {
  for (;;) {
    const ssize_t got = getdents64(folder, records.data(), records.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      dirent64 entry{};
      std::memcpy(&entry, records.data() + at, std::min(sizeof entry, static_cast<std::size_t>(got) - at));
      const char* const name = records.data() + at + offsetof(dirent64, d_name);
      at += entry.d_reclen;
      if (name[0] == '.') continue;
      if (!visit(name)) return 0;
    }
  }
}

// Reads what decide() asks for, from the process's folder, look after look.
class reader {
 public:
  reader(const handle::process_ref& process, int signal) : process_(process), signal_(signal) {}
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;

  // Empties what each look reads again. The process may have started
  // another program since the last look: the memory opened then is no
  // longer its own.
  void next_look(snapshot& seen) {
    memory_.reset(-1);
    seen.check_error = 0;
    seen.stat.reset();
    seen.folder_error = 0;
    seen.threads.reset();
    seen.signalfd_holds.reset();
    seen.signalfd_thread = 0;
  }

  void read_stat(snapshot& seen) {
    const auto parse = [this](std::string_view text) { return proc::parse_stat(text, signal_); };
    if (folder_.valid() && work_->valid()) {
      seen.stat = parsed(read_at(folder_.get(), "stat", work_->get().text), parse);
      return;
    }
    // The common case, from the one file, before the folder is opened.
    path name = process_.folder_path();
    name.add("/stat");
    const descriptor file(open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    const int open_error = file.valid() ? 0 : errno;
    seen.check_error = process_.check();
    std::array<char, 2048> buffer{};  // its fields are numbers: 52 of 20 digits at the most
    seen.stat = open_error != 0 ? reading<proc::stat_fields>{open_error}
                                : parsed(read_all(file.get(), buffer), parse);
  }

  void read_threads(snapshot& seen) {
    if (!open_folder(seen)) return;
    const bool one_thread = seen.stat->value.threads == 1 && !proc::has_ended(seen.stat->value.state);
    std::size_t count = 0;
    const auto take = [&](pid_t id, bool process_folder) {
      thread_snapshot* const thread = work_->thread(count);
      if (thread == nullptr) return false;
      thread->id = id;
      thread->process_folder = process_folder;
      read_thread(*thread);
      ++count;
      return true;
    };
    if (one_thread) {
      seen.threads = take(process_.where().proc_id.value, true)
                         ? reading<std::span<const thread_snapshot>>{0, work_->threads(count)}
                         : reading<std::span<const thread_snapshot>>{ENOMEM};
      return;
    }
    // A leader that has ended shows as a zombie while its other threads run,
    // and its own dispositions as empty: its threads tell.
    const descriptor tasks(openat(folder_.get(), "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!tasks.valid()) {
      seen.threads = {errno};
      return;
    }
    int error = 0;
    const int listing_error = for_each_entry(tasks.get(), work_->get().entries, [&](const char* name) {
      const pid_grammar::parsed_pid id = pid_grammar::parse_pid(name);
      if (id.error != std::errc{}) return true;  // not a thread's folder
      if (!take(id.value, false)) error = ENOMEM;
      return error == 0;
    });
    if (listing_error != 0) error = listing_error;
    seen.threads = error != 0 ? reading<std::span<const thread_snapshot>>{error}
                              : reading<std::span<const thread_snapshot>>{0, work_->threads(count)};
  }

  // From the descriptors of the first thread that has not ended: a leader
  // that has ended holds none.
  void read_signalfds(snapshot& seen) {
    path name;
    for (const thread_snapshot& thread : seen.threads->value) {
      if (!thread.status.ok() || proc::has_ended(thread.status.value.state)) continue;
      if (!thread.process_folder) {
        seen.signalfd_thread = thread.id;
        name.add("task/").add(thread.id).add("/");
      }
      break;
    }
    name.add("fdinfo");
    const descriptor descriptors(openat(folder_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!descriptors.valid()) {
      seen.signalfd_holds = {errno};
      return;
    }
    reading<bool> holds{0, false};
    const int error = for_each_entry(descriptors.get(), work_->get().entries, [&](const char* fd) {
      // A signalfd's sigmask comes first: another's long info (an epoll's
      // list of descriptors) need not be read to its end.
      const auto info = read_start(descriptors.get(), fd, work_->get().text);
      if (!info.ok()) {
        if (info.error == ENOENT) return true;  // closed meanwhile
        holds = {info.error};
        return false;
      }
      holds.value = proc::signalfd_holds(info.value, signal_).value_or(false);
      return !holds.value;
    });
    seen.signalfd_holds = error != 0 ? reading<bool>{error} : holds;
  }

 private:
  // Opens /proc/ID once, as a folder, which every later look reads through;
  // false, with the snapshot saying why, where it is not open.
  bool open_folder(snapshot& seen) {
    if (!folder_.valid()) {
      path name = process_.folder_path();
      folder_.reset(open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      seen.folder_error = folder_.valid() ? 0 : errno;
      seen.check_error = process_.check();
      if (!folder_.valid()) return false;
      work_.emplace();
      if (seen.check_error != 0) return false;
    }
    if (!work_->valid()) {
      seen.threads = {ENOMEM};
      return false;
    }
    return true;
  }

  void read_thread(thread_snapshot& thread) {
    buffers& work = work_->get();
    const auto file = [&thread](std::string_view name) {
      path full;
      if (!thread.process_folder) full.add("task/").add(thread.id).add("/");
      return full.add(name);
    };
    // Whether the thread's folder is still there, after a file of it read wrong.
    const auto check_folder = [&](const auto& read) {
      if (read.error != unexpected_contents) return;
      path folder = file(".");
      thread.folder_error = faccessat(folder_.get(), folder.c_str(), F_OK, 0) == 0 ? 0 : errno;
    };
    const auto read_call = [&](std::span<char> buffer) {
      path name = file("syscall");
      return parsed(read_at(folder_.get(), name.c_str(), buffer), proc::parse_syscall);
    };

    path status_name = file("status");
    thread.status = parsed(read_at(folder_.get(), status_name.c_str(), work.status),
                           [this](std::string_view text) { return proc::parse_status(text, signal_); });
    check_folder(thread.status);
    if (!thread.status.ok() || proc::has_ended(thread.status.value.state)) return;

    thread.call = read_call(work.call);
    check_folder(*thread.call);
    if (!thread.call->ok() || thread.status.value.blocks) return;
    const proc::syscall_line& call = thread.call->value;
    if (call.where != proc::syscall_line::place::in_call) return;
    const proc::set_widths widths = proc::awaited_set_widths(call.number, call.arguments[0]);
    if (!widths.any()) return;

    // Asleep in the call, not on its way in or out: the kernel's name for
    // where it sleeps (wchan) differs between builds and architectures.
    thread.sleeps_in_sigwait = reading<bool>{0, thread.status.value.state == 'S'};
    if (!thread.sleeps_in_sigwait->value) return;
    if (widths.narrow) {
      thread.narrow_set_holds = awaited_set_holds(call.arguments[0], true);
      if (!thread.narrow_set_holds->ok()) return;
    }
    if (widths.wide) {
      thread.wide_set_holds = awaited_set_holds(call.arguments[0], false);
      if (!thread.wide_set_holds->ok()) return;
    }
    thread.call_again = read_call(work.call_again);
  }

  // Whether the first word of the set at that address, read as 32-bit or
  // 64-bit words, holds the signal. pread64 reaches a 64-bit address from a
  // 32-bit client too.
  reading<bool> awaited_set_holds(std::uint64_t address, bool narrow) {
    if (!memory_.valid()) {
      memory_.reset(openat(folder_.get(), "mem", O_RDONLY | O_CLOEXEC));
      if (!memory_.valid()) return {errno};
    }
    const auto offset = static_cast<off64_t>(address);
    const std::uint64_t bit = std::uint64_t{1} << (signal_ - 1);
    const auto read_word = [&](auto word) -> reading<bool> {
      const ssize_t got = pread64(memory_.get(), &word, sizeof word, offset);
      if (got < 0) return {errno};
      if (got != sizeof word) return {EIO};
      return {0, (word & bit) != 0};
    };
    return narrow ? read_word(std::uint32_t{}) : read_word(std::uint64_t{});
  }

  const handle::process_ref& process_;
  int signal_;
  descriptor folder_{-1};
  std::optional<workspace> work_;
  descriptor memory_{-1};  // /proc/ID/mem, opened once it is needed
};

// Time for look_again: the monotonic clock, and pauses that nothing cuts short.
struct monotonic_clock {
  [[nodiscard]] static nanoseconds now() {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return std::chrono::seconds(time.tv_sec) + nanoseconds(time.tv_nsec);
  }
  static void pause(nanoseconds length) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(length);
    timespec left{static_cast<time_t>(seconds.count()), static_cast<long>((length - seconds).count())};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
};

}  // namespace

decision examine(const handle::process_ref& process, int signal, milliseconds wait) {
  reader read(process, signal);
  snapshot seen{.where = process.where()};
  const auto look = [&]() {
    read.next_look(seen);
    for (;;) {
      const decision found = decide(seen);
      switch (found.what) {
        case finding::needs_stat:
          read.read_stat(seen);
          break;
        case finding::needs_threads:
          read.read_threads(seen);
          break;
        case finding::needs_signalfds:
          read.read_signalfds(seen);
          break;
        default:
          return found;
      }
    }
  };
  monotonic_clock clock;
  return look_again(look, clock, wait);
}

}  // namespace evidence
