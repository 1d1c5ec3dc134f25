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
  pid_t session = 0;      // the id of its session's leader
  unsigned terminal = 0;  // its controlling terminal's device, as the kernel encodes it; 0: none
  unsigned flags = 0;     // the kernel's flags of the thread
};
std::optional<stat_fields> parse_stat(std::string_view stat, int signal);

// A thread that the kernel runs for the process's I/O (io_uring's), which
// never takes a signal.
constexpr unsigned io_worker_flag = 0x10;  // PF_IO_WORKER

// A terminal's device as a stat file's tty_nr encodes it, from its major
// and minor numbers.
constexpr unsigned terminal_number(unsigned major, unsigned minor) {
  return ((minor & 0xfff00U) << 12U) | ((major & 0xfffU) << 8U) | (minor & 0xffU);
}

// From the status file of a thread, line by line.
struct status_fields {
  char state;
  // The threads of its process; 0 once the thread, at the end of its exit,
  // has let go of its signal state, which then reads as empty.
  long threads;
  bool blocks;   // this thread's mask
  bool ignores;  // the process-wide dispositions
  bool catches;
  // Its mask blocks every signal that can be blocked, as the C library's
  // does for a moment around creating a thread or a process.
  bool blocks_every_signal = false;
  // Its id in the namespace so many below this /proc's (NSpid:); 0 where
  // the status shows none.
  pid_t id_below = 0;
};
class status_lines {
 public:
  // The id asked for is the one `namespaces_below` namespaces below this
  // /proc's, as NSpid: lists them.
  explicit status_lines(int signal, int namespaces_below = 0) : signal_(signal), level_(namespaces_below) {}
  // Takes the next line of the file; false once the fields have all been
  // read, SigCgt: last.
  bool take(std::string_view line);
  // None where one was missing, or not as the kernel writes it.
  [[nodiscard]] std::optional<status_fields> fields() const;

 private:
  int signal_;
  int level_;
  pid_t id_below_ = 0;
  std::optional<char> state_;
  std::optional<long> threads_;
  std::optional<bool> blocks_;
  std::optional<bool> ignores_;
  std::optional<bool> catches_;
  bool blocks_every_signal_ = false;
};

// Whether a signal set as /proc writes it holds every signal that can be
// blocked (all of the first 64 but SIGKILL and SIGSTOP, and but 32 and 33,
// which sigfillset leaves out); none where it is not such a set.
std::optional<bool> set_blocks_every_signal(std::string_view hex);

// From the client's own status (/proc/self/status): where this /proc's
// namespace places it.
struct own_status {
  pid_t parent;  // PPid:, in this /proc's namespace
  // NSpid:, its ids from this /proc's namespace down to its own: one where
  // /proc is its namespace's. None on a kernel that does not show them.
  std::optional<int> namespaces;
  pid_t id;                      // Pid:, in this /proc's namespace
  std::optional<pid_t> session;  // NSsid:'s first: its session in this /proc's namespace
};
class own_status_lines {
 public:
  // Takes the next line of the file; false once the fields have all been
  // read, NSsid: last.
  bool take(std::string_view line);
  // None where Pid: or PPid: was missing, or a line not as the kernel writes it.
  [[nodiscard]] std::optional<own_status> fields() const;

 private:
  std::optional<pid_t> id_;
  std::optional<pid_t> parent_;
  std::optional<int> namespaces_;
  std::optional<pid_t> session_;
  bool malformed_ = false;
};

// The process (Tgid) that a status file's thread belongs to, where the line
// is its Tgid: line.
std::optional<pid_t> status_process(std::string_view line);

// From a line of /proc/ID/cgroup: the process's cgroup in a hierarchy that
// can freeze it: cgroup v2's ("0::PATH"), or cgroup v1's freezer's
// ("N:...freezer...:PATH"). None for a line of another.
struct freezing_cgroup {
  bool unified;  // v2
  std::string_view path;
};
std::optional<freezing_cgroup> freezing_cgroup_of(std::string_view line);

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
