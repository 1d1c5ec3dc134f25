// What a process shows, read from its /proc folder as the decision
// (client/decision.hpp) asks for it, and nothing more: each reading as it
// was read, its error as it was given. Every open goes through the process
// reference, whose look through the handle after it shows that what was
// opened is the process's own.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "client/decision.hpp"
#include "client/descriptor.hpp"
#include "client/proc_files.hpp"
#include "client/process_ref.hpp"

namespace evidence {

using io::reading;

// The readings of one process, look after look: a look opens each folder
// and file when it is first asked for, and start_look() lets go of them, so
// that a process that starts another program meanwhile is read anew.
class proc_source {
 public:
  explicit proc_source(const target::process_ref& process) : process_(process) {}
  proc_source(const proc_source&) = delete;
  proc_source& operator=(const proc_source&) = delete;

  void start_look();
  [[nodiscard]] const target::location& where() const { return process_.where(); }
  static reading<proc::stat_fields> client_stat();
  static std::array<unsigned, 3> client_terminals();
  reading<proc::stat_fields> stat();
  [[nodiscard]] int alive() const { return process_.alive(); }
  static reading<proc::stat_fields> stat_of(pid_t id);
  int open_folder();
  reading<std::optional<pid_t>> next_thread();
  reading<proc::syscall_line> call(pid_t thread);
  reading<proc::status_fields> status(pid_t thread);
  reading<proc::stat_fields> thread_stat(pid_t thread);
  reading<decision::memory_word> word(pid_t thread, std::uint64_t address, std::size_t size);
  int open_descriptors(pid_t thread);
  reading<std::optional<decision::signalfd_mask>> next_descriptor();
  reading<bool> frozen();

 private:
  const target::process_ref& process_;
  io::descriptor folder_{-1};
  io::descriptor tasks_{-1};
  std::optional<proc_files::entries> task_names_;
  bool tasks_listed_ = false;  // to the end, or to an error: nothing is left to list
  io::descriptor memory_{-1};  // a thread's mem, opened where a look needs it
  io::descriptor descriptors_{-1};
  std::optional<proc_files::entries> descriptor_names_;
};

// Time for the looks: the monotonic clock, and pauses that nothing cuts
// short, since the client handles no signal.
struct monotonic_clock {
  [[nodiscard]] static std::chrono::nanoseconds now();
  static void pause(std::chrono::nanoseconds length);
};

}  // namespace evidence
