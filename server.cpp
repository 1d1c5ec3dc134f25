// server: announce the process id, then write one line for every SIGUSR1
// handled.
//
// Each line is a decimal number and a newline, written whole (see
// server/line_output.hpp) so that it reaches a pipe or file at once and is
// never lost when a signal ends the process.

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>

#include "server/line_output.hpp"

namespace {

constexpr int notification_signal = SIGUSR1;

// The one writer of standard output: the id line, from main while
// notifications are held back, then every report line, from the handler.
// Its state outlives a run of the handler, so that what is left of the id
// line, or of a line that the output took only in part, is written before
// the next line. It is the server's one piece of state of its own, kept
// here, where nothing but main and the handler reach it; constant
// initialisation leaves no guard for the handler to take.
server::line_output& output() {
  static constinit server::line_output standard_output(STDOUT_FILENO);
  return standard_output;
}

// The handler of notifications: one report line, the signal's number. The
// kernel holds further notifications back while it runs, so runs never nest.
void put_client_pid(int signal_number) {
  const int interrupted_errno = errno;
  output().put(signal_number);
  errno = interrupted_errno;
}

// A stack of the handlers' own, in the program's image, so that it cannot
// fail to map: under a tiny stack limit the main stack may have no room for
// the kernel's signal frame, and the signal would end the server by SIGSEGV.
// The frame holds the register state that the thread has in use. The
// largest of any processor the server is built for is arm64's with SME's ZA
// storage live at the largest vector length, 2048 bits: 64 KiB of ZA, 8.5
// KiB of vector registers and 4.7 KiB of fixed context, under 80 KiB.
// (x86-64's, with AMX's tiles, is 11 KiB. RISC-V's vector registers could
// take more, but its kernel saves them only for a thread that has used
// them, and the server and its C library have no vector instruction there.)
// At most one frame comes on top of a report line's: an ending signal's,
// whose handler blocks every other signal, and which holds no ZA, since the
// kernel turns it off for a handler: under 16 KiB. This is 2.5 times both,
// in pages that only the frames touch.
constexpr std::size_t signal_stack_size = std::size_t{256} * 1024;

void give_handlers_a_stack() {
  alignas(std::max_align_t) static std::array<std::byte, signal_stack_size> stack;
  // By member: the order of stack_t's fields differs between architectures.
  stack_t handler_stack{};
  handler_stack.ss_sp = stack.data();
  handler_stack.ss_size = stack.size();
  sigaltstack(&handler_stack, nullptr);
}

// Whether the signal's default action ends the process. The others stop it,
// continue it, or are ignored.
constexpr bool ends_by_default(int signal_number) {
  switch (signal_number) {
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
      return false;
    default:
      return true;
  }
}

// Ends the server as the signal's default action would have, with the status
// that a shell reports for it. Async-signal-safe, and never returns: errno
// needs no keeping.
void exit_as_ended_by(int signal_number) { _exit(server::status_of_death_by(signal_number)); }

// The size of the kernel's signal set, which rt_sigaction checks: a bit for
// each signal up to SIGRTMAX: 8 bytes on most architectures, 16 on MIPS.
std::size_t kernel_signal_set_size() { return static_cast<std::size_t>(SIGRTMAX + CHAR_BIT - 1) / CHAR_BIT; }

// Gives the signal the action that the kernel holds for the model: its
// handler, flags, mask, and the C library's return path where the kernel
// needs one (x86-64). For a signal whose action the C library does not set.
void copy_action(int model, int signal_number) {
  // The kernel's record of an action, whose layout differs between
  // architectures: it is only copied, and has room to spare here.
  alignas(std::max_align_t) std::array<unsigned char, 64> action{};
  syscall(SYS_rt_sigaction, model, nullptr, action.data(), kernel_signal_set_size());
  syscall(SYS_rt_sigaction, signal_number, action.data(), nullptr, kernel_signal_set_size());
}

// The kernel gives the first process of a PID namespace no signal whose
// action is the default: there every signal whose default action ends a
// process ends the server, as it would any other process, unless it was
// started ignoring it. SIGKILL and SIGSTOP cannot be caught. The C library
// keeps signals 32 and 33 for its threads, and its sigaction refuses them;
// the server has one thread, and gives them the same action through the
// kernel's call, which a handler that never returns allows. (Only a parent
// that made that call itself can have left them ignored: the server does
// not look.)
void end_on_every_ending_signal() {
  struct sigaction ending {};
  ending.sa_handler = exit_as_ended_by;
  ending.sa_flags = SA_ONSTACK;
  sigfillset(&ending.sa_mask);  // no other handler on its frame
  int model = 0;
  for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == notification_signal || !ends_by_default(signal_number))
      continue;
    struct sigaction inherited {};
    if (sigaction(signal_number, nullptr, &inherited) != 0) {
      if (model != 0) copy_action(model, signal_number);
    } else if (inherited.sa_handler != SIG_IGN) {
      sigaction(signal_number, &ending, nullptr);
      model = signal_number;
    }
  }
}

}  // namespace

int main() {
  // Every signal is held back until its action is set: as process 1, one
  // that is let through at its default action is lost, even one that was
  // pending at exec.
  sigset_t every_signal{};
  sigfillset(&every_signal);
  sigprocmask(SIG_SETMASK, &every_signal, nullptr);
  give_handlers_a_stack();
  struct sigaction handling {};
  handling.sa_handler = put_client_pid;
  handling.sa_flags = SA_ONSTACK;
  sigaction(notification_signal, &handling, nullptr);  // an inherited "ignore" is undone
  if (getpid() == 1) end_on_every_ending_signal();

  // Notifications stay held back until main sleeps for them: one that comes
  // before the id line is written is handled after it, so no report line
  // comes before it. Every other signal is let through, whatever the parent
  // blocked, so that each one whose default action ends a process ends the
  // server.
  sigset_t notification{};
  sigemptyset(&notification);
  sigaddset(&notification, notification_signal);
  sigprocmask(SIG_SETMASK, &notification, nullptr);
  output().put_first(getpid());
  // Sleeps without spending processor time; the handler writes each line.
  sigset_t none{};
  sigemptyset(&none);
  for (;;) sigsuspend(&none);
}
