#include "client/evidence.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "client/look_again.hpp"
#include "client/pid.hpp"
#include "client/proc_files.hpp"
#include "client/proc_text.hpp"

namespace evidence {
namespace {

using decision::notification_signal;
using decision::process_read;
using decision::process_reads;
using decision::thread_read;
using decision::thread_reads;
using io::descriptor;
using io::reading;
using proc_files::read_start;
using proc_files::thread_file;

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// A text read and parsed: unexpected_contents where it does not parse.
template <typename parser_type>
auto parsed(const reading<std::string_view>& text, const parser_type& parse)
    -> reading<typename decltype(parse(std::string_view()))::value_type> {
  if (!text.ok()) return {text.error};
  const auto value = parse(text.value);
  if (!value) return {io::unexpected_contents};
  return {0, *value};
}

// A stat file: its fields are numbers, and the last that the client reads,
// the 34th, ends within the first kibibyte.
constexpr std::size_t stat_size = 1024;
reading<proc::stat_fields> parsed_stat(const reading<std::string_view>& text) {
  return parsed(text, [](std::string_view stat) { return proc::parse_stat(stat, notification_signal); });
}

// Reads what the decision asks for, in one look at the process: the folder
// opened once, and its files one at a time.
class reader {
 public:
  explicit reader(const target::process_ref& process) : process_(process) {}
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;

  void read(const decision::process_request& request, process_reads& seen) {
    switch (request.what) {
      case process_read::stat:
        read_stat(seen);
        return;
      case process_read::ancestor: {
        messages::path name;
        name.add("/proc/").add(request.id).add("/stat");
        std::array<char, stat_size> buffer{};
        seen.ancestor =
            decision::ancestor_reads{request.id, parsed_stat(read_start(AT_FDCWD, name.c_str(), buffer))};
        return;
      }
      case process_read::threads:
        read_threads(seen);
        return;
      case process_read::signalfds:
        seen.signalfd_holds = read_signalfds(request.id);
        return;
    }
  }

 private:
  // The common case, from the one file, before the folder is opened.
  void read_stat(process_reads& seen) {
    messages::path name = process_.folder_path();
    name.add("/stat");
    const descriptor file(open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    seen.check_error = process_.check();
    if (!file.valid()) {
      seen.stat = {errno};
      return;
    }
    std::array<char, stat_size> buffer{};
    seen.stat = parsed_stat(proc_files::read_open(file.get(), buffer));
  }

  // Each thread judged as it is read, and folded into what the threads add
  // up to, until one settles it.
  void read_threads(process_reads& seen) {
    // Where the folder cannot be opened, nor can its task folder be: the
    // decision looks at the folder's error first.
    if (!folder_.valid()) {
      folder_.reset(open(process_.folder_path().c_str(), folder_flags));
      seen.folder_error = folder_.valid() ? 0 : errno;
      seen.check_error = process_.check();
    }
    const descriptor tasks(openat(folder_.get(), "task", folder_flags));
    if (!tasks.valid()) {
      seen.threads = {errno};
      return;
    }
    decision::threads_seen threads;
    proc_files::entries names(tasks.get());
    for (std::string_view name; !decision::settled_by(threads) && names.next(name);) {
      const pid_t thread = pid_grammar::parse_pid(name).value;
      threads = decision::fold(threads, thread, read_thread(thread));
    }
    seen.threads = reading<decision::threads_seen>{names.error(), threads};
  }

  decision::thread_verdict read_thread(pid_t id) {
    thread_reads thread{.id = id};
    for (;;) {
      const decision::thread_step step = decision::judge(thread);
      if (!step.read) return step.found;
      switch (step.read->what) {
        case thread_read::call:
          thread.call = read_call(id);
          break;
        case thread_read::status:
          thread.status = read_status(id);
          break;
        case thread_read::narrow_word:
          thread.narrow_word = read_word<std::uint32_t>(step.read->address);
          break;
        case thread_read::wide_word:
          thread.wide_word = read_word<std::uint64_t>(step.read->address);
          break;
        case thread_read::call_again:
          thread.call_again = read_call(id);
          break;
      }
    }
  }

  reading<proc::syscall_line> read_call(pid_t thread) {
    std::array<char, 256> buffer{};  // six arguments, SP and PC: under 200 characters
    return parsed(read_start(folder_.get(), thread_file(thread, "syscall").c_str(), buffer),
                  proc::parse_syscall);
  }

  reading<proc::status_fields> read_status(pid_t thread) {
    proc::status_lines status(notification_signal);
    proc_files::lines lines(folder_.get(), thread_file(thread, "status").c_str());
    for (std::string_view line; lines.next(line) && status.take(line);) {
    }
    if (lines.error() != 0) return {lines.error()};
    const auto fields = status.fields();
    if (!fields) return {io::unexpected_contents};
    return {0, *fields};
  }

  // A word of the process's memory. pread64 reaches a 64-bit address from a
  // 32-bit client too.
  template <typename word_type>
  reading<std::uint64_t> read_word(std::uint64_t address) {
    if (!memory_.valid()) {
      memory_.reset(openat(folder_.get(), "mem", O_RDONLY | O_CLOEXEC));
      if (!memory_.valid()) return {errno};
    }
    // An address that is not mapped fails with EIO, and so does one read short.
    word_type word{};
    if (pread64(memory_.get(), &word, sizeof word, static_cast<off64_t>(address)) != sizeof word)
      return {EIO};
    return {0, word};
  }

  // Whether a descriptor of the thread is a signalfd that holds the signal.
  reading<bool> read_signalfds(pid_t thread) {
    const descriptor descriptors(openat(folder_.get(), thread_file(thread, "fdinfo").c_str(), folder_flags));
    if (!descriptors.valid()) return {errno};
    proc_files::entries names(descriptors.get());
    for (std::string_view name; names.next(name);) {
      // A signalfd's sigmask comes first: another's long info (an epoll's
      // list of descriptors) is not read to its end.
      std::array<char, 256> buffer{};
      messages::path file;
      const auto info = read_start(descriptors.get(), file.add(name).c_str(), buffer);
      if (!info.ok()) return {info.error};
      if (proc::signalfd_holds(info.value, notification_signal).value_or(false)) return {0, true};
    }
    return {names.error(), false};
  }

  const target::process_ref& process_;
  descriptor folder_{-1};
  // /proc/ID/mem, opened where a look needs it and closed after it: the
  // process may start another program before the next look.
  descriptor memory_{-1};
};

decision::verdict look(const target::process_ref& process) {
  reader read(process);
  process_reads seen{.where = process.where(), .client_parent = getppid()};
  for (;;) {
    const decision::process_step step = decision::decide(seen);
    if (!step.read) return step.found;
    read.read(*step.read, seen);
  }
}

// Time for look_again: the monotonic clock, and pauses that nothing cuts
// short, since the client handles no signal.
struct monotonic_clock {
  [[nodiscard]] static nanoseconds now() {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return std::chrono::seconds(time.tv_sec) + nanoseconds(time.tv_nsec);
  }
  static void pause(nanoseconds length) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(length);
    const timespec left{static_cast<time_t>(seconds.count()), static_cast<long>((length - seconds).count())};
    nanosleep(&left, nullptr);
  }
};

}  // namespace

decision::verdict examine(const target::process_ref& process, milliseconds wait) {
  monotonic_clock clock;
  return look_again([&process] { return look(process); }, clock, wait);
}

}  // namespace evidence
