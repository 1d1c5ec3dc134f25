// What the texts of /proc say about a process and its threads: pure
// functions over text, so that every form the kernel writes can be tested
// without a process.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace proc {

// The text after "key" on its line of a file of "Key:\tvalue" lines, such
// as fdinfo; none where no line starts with it.
std::optional<std::string_view> field(std::string_view text, std::string_view key);

// Whether a signal set as /proc writes it (hexadecimal, highest signal
// first, 16 digits or more: 32 on a kernel of 128 signals) holds the
// signal, one of the first 64; none where it is not such a set.
std::optional<bool> set_holds(std::string_view hex, int signal);

// A signal's bit in a signal set, as /proc writes the set: one of the first 64.
constexpr std::uint64_t signal_bit(int signal) { return std::uint64_t{1} << (signal - 1); }

// The state letters of a thread.
constexpr bool has_ended(char state) { return state == 'Z' || state == 'X'; }  // zombie, dead
constexpr bool is_running(char state) { return state == 'R'; }  // on a processor, or about to be
constexpr bool is_stopped(char state) { return state == 'T' || state == 't'; }  // by a signal, or a tracer

// From /proc/ID/stat: "ID (NAME) STATE PPID ..." with the name as the
// program set it, parentheses and spaces included.
struct stat_fields {
  char state;
  pid_t parent;
  unsigned long long start_time;  // in clock ticks since boot
  bool ignores;                   // the process-wide dispositions of the signal asked about
  bool catches;
};
std::optional<stat_fields> parse_stat(std::string_view stat, int signal);

// From the status file of a thread, line by line.
struct status_fields {
  char state;
  // The threads of its process; 0 once the thread, at the end of its exit,
  // has let go of its signal state, which then reads as empty.
  long threads;
  bool blocks;   // this thread's mask
  bool ignores;  // the process-wide dispositions
  bool catches;
};
class status_lines {
 public:
  explicit status_lines(int signal) : signal_(signal) {}
  // Takes the next line of the file; false once the fields have all been
  // read, SigCgt: last.
  bool take(std::string_view line);
  // None where one was missing, or not as the kernel writes it.
  [[nodiscard]] std::optional<status_fields> fields() const;

 private:
  int signal_;
  std::optional<char> state_;
  std::optional<long> threads_;
  std::optional<bool> blocks_;
  std::optional<bool> ignores_;
  std::optional<bool> catches_;
};

// The process (Tgid) that a status file's thread belongs to, where the line
// is its Tgid: line.
std::optional<pid_t> status_process(std::string_view line);

// From /proc/ID/task/TID/syscall: where the thread is.
struct syscall_line {
  enum class place {
    running,       // on a processor: "running"
    outside_call,  // not in a system call: "-1 SP PC"
    in_call,       // in a call: "NUMBER ARG1 ... ARG6 SP PC"
  };
  place where;
  long number;                             // with in_call, as this thread's ABI numbers it
  std::array<std::uint64_t, 6> arguments;  // with in_call
  std::uint64_t stack;                     // SP and PC: where the thread is, and so which call it is in
  std::uint64_t instruction;
  friend bool operator==(const syscall_line&, const syscall_line&) = default;
};
std::optional<syscall_line> parse_syscall(std::string_view line);

// From /proc/self/fdinfo/FD of a process handle: the process's id in that
// /proc's namespace, 0 where it is not visible there, -1 once it has ended.
std::optional<pid_t> handle_pid(std::string_view fdinfo);

// From /proc/ID/fdinfo/FD: whether the descriptor is a signalfd whose mask
// holds the signal; none where it is not a signalfd.
std::optional<bool> signalfd_holds(std::string_view fdinfo, int signal);

}  // namespace proc
