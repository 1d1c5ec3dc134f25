/*
 * Answers the decision's questions with fresh reads of /proc, where each reader returns the parsed
 * value or the errno of the step that failed. A look begins with start_look(), which drops the
 * descriptors of the look before. The process's own stat and cgroup are read by path, but the
 * thread readers open their files relative to folder_, so open_folder() has to succeed before
 * them. The thread listing, the memory file and the descriptor listing stay open between calls, so
 * that repeated calls step through them or reuse them. The clock at the end paces the looks.
 */
#include "client/evidence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>

#include "client/chars.hpp"
#include "client/pid.hpp"
#include "client/proc_text.hpp"

namespace evidence {
namespace {

using decision::notification_signal;
using proc_files::read_start;
using proc_files::thread_file;

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// A text read and parsed: unexpected_contents where it does not parse.
template <typename parser_type>
auto parsed(const reading<std::string_view>& text, const parser_type& parse)
    -> reading<typename decltype(parse(std::string_view()))::value_type> {
  // A failed read keeps its own errno: the decision takes ENOENT and ESRCH to mean gone, and must
  // not confuse them with a text that does not parse.
  if (!text.ok()) return {text.error};
  const auto value = parse(text.value);
  if (!value) return {io::unexpected_contents};
  return {0, *value};
}

// A stat file: its fields are numbers, and the last that the client reads,
// the 34th, ends within the first kibibyte.
constexpr std::size_t stat_size = 1024;
// The signal is fixed here, so the catches and ignores fields of any stat read in this file are
// about notification_signal alone.
reading<proc::stat_fields> parsed_stat(const reading<std::string_view>& text) {
  return parsed(text, [](std::string_view stat) { return proc::parse_stat(stat, notification_signal); });
}

// The next name of a folder being listed: none after the last.
reading<std::optional<std::string_view>> next_name(std::optional<proc_files::entries>& names) {
  std::string_view name;
  // A false from next() means the end or a failure. At the end error() is 0, which makes a good
  // reading that holds no name.
  if (names->next(name)) return {0, name};
  return {names->error()};
}

}  // namespace

// Each listing is dropped before the descriptor it was made on is closed. Without clearing
// tasks_listed_, the next look would find no threads at all.
void proc_source::start_look() {
  descriptor_names_.reset();
  descriptors_.reset(-1);
  memory_.reset(-1);
  task_names_.reset();
  tasks_.reset(-1);
  tasks_listed_ = false;
  folder_.reset(-1);
}

reading<proc::stat_fields> proc_source::client_stat() {
  std::array<char, stat_size> buffer{};
  return parsed_stat(read_start(AT_FDCWD, "/proc/self/stat", buffer));
}

std::array<unsigned, 3> proc_source::client_terminals() {
  std::array<unsigned, 3> terminals{};
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    struct stat file {};
    // A pipe, a regular file or a closed descriptor leaves its entry 0: with input and error on a
    // terminal and output piped, the result is {n, 0, n}. The caller compares only where the
    // process's terminal is not 0, so these zeros match nothing.
    if (fstat(fd, &file) == 0 && S_ISCHR(file.st_mode))
      terminals.at(static_cast<std::size_t>(fd)) =
          proc::terminal_number(major(file.st_rdev), minor(file.st_rdev));
  }
  return terminals;
}

reading<proc::stat_fields> proc_source::stat() {
  std::array<char, stat_size> buffer{};
  messages::short_text name = process_.folder_path();
  return parsed_stat(read_start(AT_FDCWD, name.add("/stat").c_str(), buffer));
}

reading<proc::stat_fields> proc_source::stat_of(pid_t id) {
  std::array<char, stat_size> buffer{};
  messages::short_text name;
  return parsed_stat(read_start(AT_FDCWD, name.add("/proc/").add(id).add("/stat").c_str(), buffer));
}

// The path is looked up by id, which may have been reused, so the caller asks alive() after this.
// From then on the open folder stays tied to that one process, and reads through it fail once that
// has ended.
int proc_source::open_folder() {
  folder_.reset(open(process_.folder_path().c_str(), folder_flags));
  return folder_.valid() ? 0 : errno;
}

reading<std::optional<pid_t>> proc_source::next_thread() {
  // Asking again after the end gives none, instead of opening the folder anew and starting over.
  if (tasks_listed_) return {0, std::nullopt};
  if (!task_names_) {
    tasks_.reset(openat(folder_.get(), "task", folder_flags));
    if (!tasks_.valid()) return {errno};
    task_names_.emplace(tasks_.get());
  }
  const reading<std::optional<std::string_view>> name = next_name(task_names_);
  if (!name.ok() || !name.value) {
    // Listed to its end: the descriptor is let go of before any other read
    // needs one.
    task_names_.reset();
    tasks_.reset(-1);
    tasks_listed_ = true;
    // With error 0 this is the end of the list, a good reading with no thread; otherwise it is the
    // listing's failure.
    return {name.error};
  }
  const pid_grammar::parsed_pid thread = pid_grammar::parse_pid(*name.value);
  if (thread.error != std::errc{}) return {io::unexpected_contents};
  return {0, thread.value};
}

reading<proc::syscall_line> proc_source::call(pid_t thread) {
  std::array<char, 256> buffer{};  // six arguments, SP and PC: under 200 characters
  return parsed(read_start(folder_.get(), thread_file(thread, "syscall").c_str(), buffer),
                proc::parse_syscall);
}

reading<proc::stat_fields> proc_source::thread_stat(pid_t thread) {
  std::array<char, stat_size> buffer{};
  return parsed_stat(read_start(folder_.get(), thread_file(thread, "stat").c_str(), buffer));
}

reading<proc::status_fields> proc_source::status(pid_t thread) {
  proc::status_lines status(notification_signal, process_.where().client_namespaces_below);
  proc_files::lines lines(folder_.get(), thread_file(thread, "status").c_str());
  // take() returning false ends the reading early, with the rest of the file unread; lines.error()
  // then tells a failed read from a status that lacks what fields() needs.
  for (std::string_view line; lines.next(line) && status.take(line);) {
  }
  if (lines.error() != 0) return {lines.error()};
  const auto fields = status.fields();
  if (!fields) return {io::unexpected_contents};
  return {0, *fields};
}

// The thread's own file: the process's, its first thread's, fails once that
// thread has ended. pread64 reaches a 64-bit address from a 32-bit client
// too.
reading<decision::memory_word> proc_source::word(pid_t thread, std::uint64_t address, std::size_t size) {
  // Opened once a look, through the first thread whose memory is asked for, and kept for the
  // others, since the threads of a process share one address space.
  if (!memory_.valid()) {
    memory_.reset(openat(folder_.get(), thread_file(thread, "mem").c_str(), O_RDONLY | O_CLOEXEC));
    if (!memory_.valid()) return {errno};
  }
  std::array<unsigned char, sizeof(std::uint64_t)> bytes{};
  const ssize_t got =
      pread64(memory_.get(), bytes.data(), std::min(size, bytes.size()), static_cast<off64_t>(address));
  // A short read is no error here: 8 bytes asked for, 4 before an unmapped page, give size 4, and
  // the caller compares that with what it asked for.
  if (got < 0) return {errno};
  // The word as the process holds it, in this machine's order: a 32-bit one
  // in the first four bytes.
  std::uint64_t value = 0;
  // Copying 4 bytes into a 64-bit value would put them in its upper half on a big-endian machine,
  // so a narrow word goes through a 32-bit variable.
  if (size == sizeof(std::uint32_t)) {
    std::uint32_t narrow = 0;
    std::memcpy(&narrow, bytes.data(), sizeof narrow);
    value = narrow;
  } else {
    std::memcpy(&value, bytes.data(), sizeof value);
  }
  return {0, {static_cast<std::size_t>(got), value}};
}

int proc_source::open_descriptors(pid_t thread) {
  // The old listing goes before reset() closes the descriptor under it.
  descriptor_names_.reset();
  descriptors_.reset(openat(folder_.get(), thread_file(thread, "fdinfo").c_str(), folder_flags));
  if (!descriptors_.valid()) return errno;
  descriptor_names_.emplace(descriptors_.get());
  return 0;
}

reading<std::optional<decision::signalfd_mask>> proc_source::next_descriptor() {
  const reading<std::optional<std::string_view>> name = next_name(descriptor_names_);
  if (!name.ok() || !name.value) return {name.error};
  // A signalfd's sigmask comes first: another's long info (an epoll's list
  // of descriptors) is not read to its end.
  std::array<char, 256> buffer{};
  messages::short_text file;
  const reading<std::string_view> info =
      read_start(descriptors_.get(), file.add(*name.value).c_str(), buffer);
  // A descriptor closed since it was listed gives ENOENT here, which the decision takes as a
  // reason to look again.
  if (!info.ok()) return {info.error};
  const std::optional<bool> holds = proc::signalfd_holds(info.value, notification_signal);
  if (!holds) return {0, decision::signalfd_mask::none};
  return {0, *holds ? decision::signalfd_mask::holds : decision::signalfd_mask::lacks};
}

// Where the cgroup hierarchies are mounted as systemd and Debian mount them:
// v2 alone, or beside v1's (unified).
reading<bool> proc_source::frozen() {
  messages::short_text name = process_.folder_path();
  proc_files::lines lines(AT_FDCWD, name.add("/cgroup").c_str());
  for (std::string_view line; lines.next(line);) {
    const std::optional<proc::freezing_cgroup> group = proc::freezing_cgroup_of(line);
    if (!group) continue;
    constexpr std::array<std::string_view, 2> unified_roots = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
    constexpr std::array<std::string_view, 1> freezer_roots = {"/sys/fs/cgroup/freezer"};
    const std::span<const std::string_view> roots(group->unified
                                                      ? std::span<const std::string_view>(unified_roots)
                                                      : std::span<const std::string_view>(freezer_roots));
    for (const std::string_view root : roots) {
      messages::text_buffer<512> file;
      file.add(root).add(group->path).add(group->unified ? "/cgroup.events" : "/freezer.state");
      std::array<char, 256> buffer{};
      const reading<std::string_view> state = read_start(AT_FDCWD, file.c_str(), buffer);
      // A root that is not mounted on this system fails to open, and the next one is tried.
      if (!state.ok()) continue;
      // The state file ends in a newline, hence the comparison of its beginning; FREEZING, a
      // cgroup still on its way, does not match.
      const bool is_frozen = group->unified ? proc::field(state.value, "frozen") == "1"
                                            : chars::begins_with(state.value, "FROZEN");
      // One frozen cgroup is enough, whichever hierarchy it is in.
      if (is_frozen) return {0, true};
    }
  }
  return {lines.error(), false};
}

std::chrono::nanoseconds monotonic_clock::now() {
  // The monotonic clock does not jump when the system's time is set, so a wait keeps its length.
  timespec time{};
  clock_gettime(CLOCK_MONOTONIC, &time);
  return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

void monotonic_clock::pause(std::chrono::nanoseconds length) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(length);
  // nanosleep refuses a nanosecond part of a full second or more, hence the split: 1.5 s becomes 1
  // s and 500,000,000 ns.
  const timespec left{static_cast<time_t>(seconds.count()), static_cast<long>((length - seconds).count())};
  // A signal may cut the sleep short; the remainder is not slept, as the callers measure elapsed
  // time with now() and do not add up pauses.
  nanosleep(&left, nullptr);
}

}  // namespace evidence
