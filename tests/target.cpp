// A process that takes SIGUSR1 as its mode says, for the client's tests. It
// writes its id once it is set up, then "10" for each SIGUSR1 it takes, where
// it takes them at all.
//
//   target handler|ignore|signalfd|sigwait|threads_sigwait|default|
//          one_thread_blocks|sigwait_other|exit

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <charconv>
#include <string_view>
#include <thread>

namespace {

void put_line(long value) {
  char line[24];
  auto [end, ec] = std::to_chars(line, line + sizeof line - 1, value);
  *end++ = '\n';
  [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, line, static_cast<std::size_t>(end - line));
}

void announce() { put_line(getpid()); }

sigset_t only(int signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  return set;
}

[[noreturn]] void wait_forever() {
  for (;;) pause();
}

[[noreturn]] void take_by_sigwait(const sigset_t& awaited) {
  for (;;) {
    int taken = 0;
    if (sigwait(&awaited, &taken) == 0) put_line(taken);
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string_view mode = argc == 2 ? argv[1] : "";
  const sigset_t usr1 = only(SIGUSR1);
  if (mode == "handler") {
    struct sigaction action {};
    action.sa_handler = [](int signal) { put_line(signal); };
    sigaction(SIGUSR1, &action, nullptr);
    announce();
    wait_forever();
  }
  if (mode == "ignore") {
    signal(SIGUSR1, SIG_IGN);
    announce();
    wait_forever();
  }
  if (mode == "signalfd") {
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    const int taken = signalfd(-1, &usr1, SFD_CLOEXEC);
    announce();
    for (;;) {
      signalfd_siginfo info{};
      if (read(taken, &info, sizeof info) == sizeof info) put_line(info.ssi_signo);
    }
  }
  if (mode == "sigwait") {
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    announce();
    take_by_sigwait(usr1);
  }
  if (mode == "threads_sigwait") {  // every thread blocks it; one waits for it
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    std::thread([&usr1] { take_by_sigwait(usr1); }).detach();
    announce();
    wait_forever();
  }
  if (mode == "default") {
    announce();
    wait_forever();
  }
  if (mode == "one_thread_blocks") {  // the other thread would take it, and die of it
    std::thread(wait_forever).detach();
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    announce();
    wait_forever();
  }
  if (mode == "sigwait_other") {  // as a daemon that waits for SIGTERM only
    const sigset_t term = only(SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    announce();
    take_by_sigwait(term);
  }
  if (mode == "exit") {  // a zombie until the test reaps it
    announce();
    return 0;
  }
  return 2;
}
