// A process that takes SIGUSR1 as its mode says, for the client's tests. It
// writes its id once it is set up, its threads included, then "10" for
// each SIGUSR1 it takes, where it takes them at all.
//
//   target MODE   (the modes are listed in main)

#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/io_uring.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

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

[[noreturn]] void take_by_signalfd(int taken) {
  for (;;) {
    signalfd_siginfo info{};
    if (read(taken, &info, sizeof info) == sizeof info) put_line(info.ssi_signo);
  }
}

void handle_usr1() {
  struct sigaction action {};
  action.sa_handler = [](int signal) { put_line(signal); };
  sigaction(SIGUSR1, &action, nullptr);
}

// Starts threads that run `body`, on small stacks so that thousands fit in
// a 32-bit address space, and returns once all of them run.
template <typename given_type>
void start_threads(int count, const given_type& body) {
  using body_type = std::decay_t<given_type>;
  struct start {
    std::latch* running;
    body_type body;
  };
  std::latch running(count);
  pthread_attr_t small_stack;
  pthread_attr_init(&small_stack);
  const long least = sysconf(_SC_THREAD_STACK_MIN);
  pthread_attr_setstacksize(&small_stack, std::max(std::size_t{64} * 1024, static_cast<std::size_t>(least)));
  pthread_attr_setdetachstate(&small_stack, PTHREAD_CREATE_DETACHED);
  for (int i = 0; i < count; ++i) {
    pthread_t thread{};
    auto* const started = new start{&running, body};
    const auto run = [](void* argument) -> void* {
      const start* const begun = static_cast<start*>(argument);
      const body_type body = begun->body;
      begun->running->count_down();
      delete begun;
      body();
      return nullptr;
    };
    // Other processes of the machine may hold every free id for a while:
    // wait for one, as the test waits for the announcement.
    int error = 0;
    while ((error = pthread_create(&thread, &small_stack, run, started)) == EAGAIN) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (error != 0) std::abort();
  }
  running.wait();
  pthread_attr_destroy(&small_stack);
}

std::string file_text(const std::string& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Whether the thread sleeps, and whether its mask blocks the signal: that
// is, by its own mask or by the one a call sleeps with.
struct thread_state {
  bool asleep;
  bool blocks;
};
thread_state state_of(pid_t thread, int signal) {
  const std::string status = file_text("/proc/self/task/" + std::to_string(thread) + "/status");
  const auto field = [&status](const std::string& key) {
    const auto at = status.find("\n" + key);
    if (at == std::string::npos) return std::string();
    const auto start = at + key.size() + 2;
    return status.substr(start, status.find('\n', start) - start);
  };
  // The lowest 16 digits of a set of 64 signals or more (128 on mips).
  const std::string blocked = field("SigBlk:");
  const std::string low = blocked.size() > 16 ? blocked.substr(blocked.size() - 16) : blocked;
  return {field("State:").starts_with("S"),
          low.empty() || (std::stoull(low, nullptr, 16) & (1ULL << (signal - 1))) != 0};
}

bool asleep_blocking(pid_t thread, int signal) {
  const thread_state state = state_of(thread, signal);
  return state.asleep && state.blocks;
}

// Whether a thread that blocks SIGUSR1 sleeps in sigwait for it: the call
// lets it through for as long as it sleeps there.
bool in_sigwait(pid_t thread) {
  const thread_state state = state_of(thread, SIGUSR1);
  return state.asleep && !state.blocks;
}

// Announces from a thread of its own, which then ends, once the thread
// sleeps in sigwait.
void announce_once_in_sigwait(pid_t thread) {
  std::thread([thread] {
    while (!in_sigwait(thread)) std::this_thread::yield();
    announce();
  }).detach();
}

// Announces from a thread of its own, which then ends, once the thread
// sleeps in a call that blocks SIGUSR1 for as long as it sleeps.
void announce_once_asleep_blocking(pid_t thread) {
  std::thread([thread] {
    sigset_t every;  // no signal for this thread, which the client may see before it has ended
    sigfillset(&every);
    pthread_sigmask(SIG_BLOCK, &every, nullptr);
    while (!asleep_blocking(thread, SIGUSR1)) std::this_thread::yield();
    announce();
  }).detach();
}

// Sleeps in one of the calls that take a signal mask for as long as they
// sleep, with every signal blocked by it, until the descriptor is readable.
void sleep_with_every_signal_blocked(std::string_view call, int fd) {
  sigset_t every;
  sigfillset(&every);
  if (call == "ppoll") {
    pollfd wanted{fd, POLLIN, 0};
    ppoll(fd >= 0 ? &wanted : nullptr, fd >= 0 ? 1 : 0, nullptr, &every);
  } else if (call == "epoll_pwait") {
    const int events = epoll_create1(EPOLL_CLOEXEC);
    epoll_event wanted{};
    wanted.events = EPOLLIN;
    epoll_ctl(events, EPOLL_CTL_ADD, fd, &wanted);
    epoll_event got{};
    epoll_pwait(events, &got, 1, -1, &every);
  } else {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    pselect(fd + 1, &readable, nullptr, nullptr, nullptr, &every);
  }
}

// Whether the main thread has ended: a zombie while the others run.
bool leader_ended() {
  const std::string text = file_text("/proc/self/task/" + std::to_string(getpid()) + "/stat");
  const auto name_end = text.rfind(')');
  return name_end != std::string::npos && text.compare(name_end + 2, 1, "Z") == 0;
}

// The main thread ends; another announces once it has, and takes SIGUSR1
// as the process does.
[[noreturn]] void end_the_leader() {
  std::thread([] {
    while (!leader_ended()) std::this_thread::yield();
    announce();
    wait_forever();
  }).detach();
  pthread_exit(nullptr);
}

// Spins on a processor for about that long, as a thread at work does.
void spin_for(std::chrono::microseconds length) {
  const auto end = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < end) {
  }
}

// A thread that blocks SIGUSR1 only now and then, while it runs: the
// signal, pending for the process, may find it unblocked.
[[noreturn]] void toggle_while_running() {
  const sigset_t usr1 = only(SIGUSR1);
  for (;;) {
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    spin_for(std::chrono::microseconds(50));
    pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    spin_for(std::chrono::microseconds(50));
  }
}

// A thread that sleeps 1 ms at a time in ppoll with every signal blocked,
// its own mask letting SIGUSR1 through in between.
[[noreturn]] void ppoll_in_a_loop() {
  const sigset_t usr1 = only(SIGUSR1);
  pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
  sigset_t every;
  sigfillset(&every);
  for (;;) {
    const timespec a_millisecond{0, 1'000'000};
    ppoll(nullptr, 0, &a_millisecond, &every);
  }
}

// An io_uring of the smallest size; -1 where the kernel gives none.
int io_uring_of_one() {
  io_uring_params params{};
  return static_cast<int>(syscall(SYS_io_uring_setup, 1, &params));
}

// Sleeps in io_uring_enter for a completion that never comes, with a
// timeout and the mask given, as liburing's io_uring_wait_cqe_timeout does.
[[noreturn]] void wait_in_io_uring(int ring, const sigset_t* mask) {
  for (;;) {
    __kernel_timespec an_hour{3600, 0};
    io_uring_getevents_arg argument{};
    argument.sigmask = reinterpret_cast<std::uintptr_t>(mask);
    argument.sigmask_sz = mask != nullptr ? _NSIG / 8 : 0;
    argument.ts = reinterpret_cast<std::uintptr_t>(&an_hour);
    syscall(SYS_io_uring_enter, ring, 0, 1, IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG, &argument,
            sizeof argument);
  }
}

// The same without a timeout, as liburing's io_uring_wait_cqe does: no
// mask, and the size of one all the same.
[[noreturn]] void wait_in_io_uring_without_a_timeout(int ring) {
  for (;;) syscall(SYS_io_uring_enter, ring, 0, 1, IORING_ENTER_GETEVENTS, nullptr, _NSIG / 8);
}

// Submits one request that does nothing to a ring whose submissions the
// kernel's thread polls, which then polls on for its idle time.
bool submit_a_nop(int ring, const io_uring_params& params) {
  const std::size_t ring_size = params.sq_off.array + params.sq_entries * sizeof(std::uint32_t);
  void* const queue =
      mmap(nullptr, ring_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring, IORING_OFF_SQ_RING);
  void* const entries = mmap(nullptr, params.sq_entries * sizeof(io_uring_sqe), PROT_READ | PROT_WRITE,
                             MAP_SHARED | MAP_POPULATE, ring, IORING_OFF_SQES);
  if (queue == MAP_FAILED || entries == MAP_FAILED) return false;
  auto* const base = static_cast<unsigned char*>(queue);
  const auto word = [base](std::uint32_t offset) { return reinterpret_cast<std::uint32_t*>(base + offset); };
  auto* const entry = static_cast<io_uring_sqe*>(entries);
  *entry = io_uring_sqe{};
  entry->opcode = IORING_OP_NOP;
  const std::uint32_t tail = *word(params.sq_off.tail);
  word(params.sq_off.array)[tail & *word(params.sq_off.ring_mask)] = 0;
  __atomic_store_n(word(params.sq_off.tail), tail + 1, __ATOMIC_RELEASE);
  if ((__atomic_load_n(word(params.sq_off.flags), __ATOMIC_ACQUIRE) & IORING_SQ_NEED_WAKEUP) != 0)
    syscall(SYS_io_uring_enter, ring, 0, 0, IORING_ENTER_SQ_WAKEUP, nullptr, 0);
  return true;
}

// An asynchronous I/O context of one event; 0 where the kernel gives none.
aio_context_t aio_context_of_one() {
  aio_context_t context = 0;
  return syscall(SYS_io_setup, 1, &context) == 0 ? context : 0;
}

// A mask as io_pgetevents takes it, in words of the ABI: the kernel's
// struct __aio_sigset, which its headers for user space leave out. The
// kernel alone reads it.
struct aio_mask {
  // cppcheck-suppress unusedStructMember
  const sigset_t* mask;
  // cppcheck-suppress unusedStructMember
  std::size_t size;
};

// Sleeps in io_pgetevents for an event that never comes, with the mask
// given, as libaio's io_pgetevents passes it.
[[noreturn]] void wait_in_io_pgetevents(aio_context_t context, const sigset_t& mask) {
  for (;;) {
    io_event event{};
    const aio_mask with_mask{&mask, _NSIG / 8};
    syscall(SYS_io_pgetevents, context, 1, 1, &event, nullptr, &with_mask);
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string_view mode = argc == 2 ? argv[1] : "";
  const sigset_t usr1 = only(SIGUSR1);
  const sigset_t term = only(SIGTERM);
  if (mode == "handler") {
    handle_usr1();
    announce();
    wait_forever();
  }
  if (mode == "ignore") {
    signal(SIGUSR1, SIG_IGN);
    announce();
    wait_forever();
  }
  if (mode == "signalfd" ||
      mode == "signalfd_other") {  // blocks it; reads it, or another signal, from a signalfd
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    const int taken = signalfd(-1, mode == "signalfd" ? &usr1 : &term, SFD_CLOEXEC);
    announce();
    take_by_signalfd(taken);
  }
  if (mode == "capable_signalfd") {  // started as root: nobody's, but with root's privileges kept
    constexpr uid_t nobody = 65534;
    prctl(PR_SET_KEEPCAPS, 1);
    if (setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0) return 1;
    prctl(PR_SET_DUMPABLE, 1);  // its files nobody's too
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    const int taken = signalfd(-1, &usr1, SFD_CLOEXEC);
    announce();
    take_by_signalfd(taken);
  }
  if (mode == "threads_signalfd") {  // every thread blocks it; one reads it from a signalfd
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    start_threads(3, wait_forever);
    const int taken = signalfd(-1, &usr1, SFD_CLOEXEC);
    announce();
    take_by_signalfd(taken);
  }
  if (mode == "signalfd_beside_a_long_epoll") {  // and an epoll whose fdinfo runs to some pages
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    const int events = epoll_create1(EPOLL_CLOEXEC);
    for (int watched = 0; watched < 200; ++watched) {
      const int fd = eventfd(0, EFD_CLOEXEC);
      epoll_event wanted{};
      wanted.events = EPOLLIN;
      epoll_ctl(events, EPOLL_CTL_ADD, fd, &wanted);
    }
    const int taken = signalfd(-1, &usr1, SFD_CLOEXEC);
    announce();
    take_by_signalfd(taken);
  }
  if (mode == "sigwait" || mode == "undumpable_sigwait") {  // as a setuid program, which is not dumpable
    if (mode == "undumpable_sigwait") prctl(PR_SET_DUMPABLE, 0);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    announce_once_in_sigwait(gettid());
    take_by_sigwait(usr1);
  }
  if (mode == "threads_sigwait" || mode == "nine_threads_sigwait" ||
      mode == "hundreds_of_threads_sigwait") {  // every thread blocks it; one waits for it
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    start_threads(mode == "threads_sigwait" ? 0 : mode == "nine_threads_sigwait" ? 7 : 298, wait_forever);
    start_threads(1, [&usr1] { take_by_sigwait(usr1); });
    announce();
    wait_forever();
  }
  if (mode == "default") {
    announce();
    wait_forever();
  }
  if (mode == "ignores_sigpipe") {  // SigIgn 0x1000: not SIGUSR1
    signal(SIGPIPE, SIG_IGN);
    announce();
    wait_forever();
  }
  if (mode == "busy") {  // on a processor all the time
    announce();
    for (std::atomic<unsigned> spins = 0;;) spins.fetch_add(1, std::memory_order_relaxed);
  }
  if (mode == "one_thread_blocks") {  // the other thread would take it, and die of it
    start_threads(1, wait_forever);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    announce();
    wait_forever();
  }
  if (mode == "nine_threads_one_exposed") {
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    start_threads(7, wait_forever);
    pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    start_threads(1, wait_forever);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    announce();
    wait_forever();
  }
  if (mode == "two_threads") {  // both at the default
    start_threads(1, wait_forever);
    announce();
    wait_forever();
  }
  if (mode == "sigwait_unmapped") {  // waits for it, but no one can read the set it waits for any more
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    const auto page_size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // cppcheck-suppress invalidFunctionArg ; -1 is the descriptor of an anonymous mapping
    void* const page = mmap(nullptr, page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const sigset_t* const awaited = new (page) sigset_t(usr1);
    std::atomic<pid_t> waiter = 0;
    std::thread([&waiter, awaited] {
      waiter = gettid();
      take_by_sigwait(*awaited);
    }).detach();
    while (waiter == 0 || !in_sigwait(waiter)) std::this_thread::yield();
    munmap(page, page_size);
    announce();
    wait_forever();
  }
  // SIGUSR1 unblocked but while a call sleeps, which a signalfd of it wakes:
  // once the call returns, the signal takes its default action.
  if (mode == "ppoll_masked_signalfd" || mode == "epoll_pwait_masked_signalfd" ||
      mode == "pselect_masked_signalfd") {
    const int taken = signalfd(-1, &usr1, SFD_CLOEXEC);
    announce_once_asleep_blocking(gettid());
    const std::string_view call =
        mode.starts_with("epoll_pwait") ? "epoll_pwait" : mode.substr(0, mode.find('_'));
    for (;;) sleep_with_every_signal_blocked(call, taken);
  }
  if (mode == "ppoll_masked_beside_sigwait") {  // the thread in sigwait takes it
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    start_threads(1, [&usr1] { take_by_sigwait(usr1); });
    pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    announce_once_asleep_blocking(gettid());
    for (;;) sleep_with_every_signal_blocked("ppoll", -1);
  }
  if (mode == "sigwait_later" || mode == "signalfd_later") {  // as a program that sets up a while after
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    announce();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (mode == "sigwait_later") take_by_sigwait(usr1);
    const int taken = signalfd(-1, &usr1, SFD_CLOEXEC);
    take_by_signalfd(taken);
  }
  if (mode == "leader_exits_signalfd") {  // the descriptors are the other threads' alone
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    const int taken = signalfd(-1, &usr1, SFD_CLOEXEC);
    std::thread([taken] {
      while (!leader_ended()) std::this_thread::yield();
      announce();
      take_by_signalfd(taken);
    }).detach();
    pthread_exit(nullptr);
  }
  if (mode == "sigwait_half_unmapped") {  // the set ends in a page that another thread has unmapped
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    const auto page_size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t size = 2 * page_size;
    // cppcheck-suppress invalidFunctionArg ; -1 is the descriptor of an anonymous mapping
    void* const pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The kernel reads 8 bytes of the set: 4 in each page. Copied there, as
    // it is not where a sigset_t may be.
    char* const at = static_cast<char*>(pages) + page_size - 4;
    std::memcpy(at, &usr1, sizeof usr1);
    std::atomic<pid_t> waiter = 0;
    std::thread([&waiter, at] {
      waiter = gettid();
      // Taken in a set cut in two, whose second half the next call cannot read.
      if (int taken = 0; sigwait(reinterpret_cast<const sigset_t*>(at), &taken) == 0) put_line(taken);
      take_by_sigwait(only(SIGUSR1));
    }).detach();
    while (waiter == 0 || !in_sigwait(waiter)) std::this_thread::yield();
    munmap(static_cast<char*>(pages) + page_size, page_size);
    announce();
    wait_forever();
  }
  if (mode == "sigwait_other_then_exec_sigwait") {  // another program in its place, with other memory
    sigprocmask(SIG_BLOCK, &term, nullptr);
    announce();
    const timespec wait_for{.tv_sec = 0, .tv_nsec = 300'000'000};
    sigtimedwait(&term, nullptr, &wait_for);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    execl("/proc/self/exe", argv[0], "sigwait", nullptr);
    return 1;
  }
  if (mode == "blocks_with_no_descriptors") {  // as a daemon that has closed them all
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    announce();
    close_range(0, ~0U, 0);
    wait_forever();
  }
  if (mode == "sigwait_other") {  // as a daemon that waits for SIGTERM only
    sigprocmask(SIG_BLOCK, &term, nullptr);
    announce();
    take_by_sigwait(term);
  }
  if (mode == "blocks_briefly") {  // as around a critical section
    announce();
    for (;;) {
      sigprocmask(SIG_BLOCK, &usr1, nullptr);
      sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
    }
  }
  if (mode == "thread_loop") {  // a new thread runs with every signal blocked at first
    for (bool announced = false;; announced = true) {
      std::thread([] {}).join();
      if (!announced) announce();
    }
  }
  if (mode == "spawn_loop") {  // posix_spawn blocks every signal around the clone
    char quiet[] = "quiet";
    char* const child_argv[] = {argv[0], quiet, nullptr};
    for (bool announced = false;; announced = true) {
      pid_t child = 0;
      if (posix_spawn(&child, argv[0], nullptr, nullptr, child_argv, nullptr) == 0)
        waitpid(child, nullptr, 0);
      if (!announced) announce();
    }
  }
  if (mode == "leader_exits") end_the_leader();
  if (mode == "leader_exits_handler") {
    handle_usr1();
    end_the_leader();
  }
  if (mode == "exit") {  // a zombie until the test reaps it
    announce();
    return 0;
  }
  if (mode == "thousands_of_threads_sigwait") {  // every thread blocks it; one of 2,001 waits for it
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    start_threads(1999, wait_forever);
    start_threads(1, [&usr1] { take_by_sigwait(usr1); });
    announce();
    wait_forever();
  }
  if (mode == "thousands_of_threads") {  // 2,001 threads at the default
    start_threads(2000, wait_forever);
    announce();
    wait_forever();
  }
  if (mode == "gains_a_signalfd_and_an_exposed_thread") {  // while a client looks again
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    announce();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int taken = signalfd(-1, &usr1, SFD_CLOEXEC);
    pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    start_threads(1, wait_forever);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    take_by_signalfd(taken);
  }
  if (mode == "sigwait_beside_a_toggler" || mode == "sigwait_beside_a_ppoll_loop" ||
      mode == "signalfd_beside_a_toggler") {
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    start_threads(1, mode == "sigwait_beside_a_ppoll_loop" ? ppoll_in_a_loop : toggle_while_running);
    const int taken = mode == "signalfd_beside_a_toggler" ? signalfd(-1, &usr1, SFD_CLOEXEC) : -1;
    announce();
    if (taken >= 0) take_by_signalfd(taken);
    take_by_sigwait(usr1);
  }
  if (mode == "signalfd_beside_descriptors_that_come_and_go") {  // as a server taking connections
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    // Many descriptors, then one that comes and goes, then the signalfd: a
    // reader of them all reaches the one that comes and goes a while after
    // it has listed it.
    for (int kept = 0; kept < 200; ++kept) open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int before_the_signalfd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int taken = signalfd(-1, &usr1, SFD_CLOEXEC);
    close(before_the_signalfd);
    // It sleeps most of the time, as such a server does, so that a look
    // finds it asleep even on a busy machine.
    start_threads(1, [] {
      for (;;) {
        const int opened = open("/dev/null", O_RDONLY | O_CLOEXEC);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        close(opened);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    announce();
    take_by_signalfd(taken);
  }
  if (mode == "signalfd_beside_a_busy_thread") {  // one that computes all the while, SIGUSR1 blocked
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    start_threads(1, [] {
      for (std::atomic<unsigned> spins = 0;;) spins.fetch_add(1, std::memory_order_relaxed);
    });
    const int taken = signalfd(-1, &usr1, SFD_CLOEXEC);
    announce();
    take_by_signalfd(taken);
  }
  if (mode == "sigwait_beside_threads_that_come_and_go") {  // as a server with a thread per request
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    start_threads(1, [] {
      for (;;) {
        std::vector<std::thread> burst(20);
        std::generate(burst.begin(), burst.end(), [] { return std::thread([] {}); });
        for (std::thread& each : burst) each.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    announce();
    take_by_sigwait(usr1);
  }
  if (mode == "sigwait_working_beside_pause") {  // the waiter works on each signal until SIGUSR2
    const sigset_t usr2 = only(SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
    start_threads(1, wait_forever);
    announce_once_in_sigwait(gettid());
    for (;;) {
      int taken = 0;
      if (sigwait(&usr1, &taken) != 0) continue;
      put_line(taken);
      sigwait(&usr2, &taken);
    }
  }
  if (mode == "pselect_unmasked_signalfd") {  // pselect given no mask: glibc passes {NULL, 8}
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    const int taken = signalfd(-1, &usr1, SFD_CLOEXEC);
    announce_once_asleep_blocking(gettid());
    for (;;) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(taken, &readable);
      pselect(taken + 1, &readable, nullptr, nullptr, nullptr, nullptr);
      signalfd_siginfo info{};
      if (read(taken, &info, sizeof info) == sizeof info) put_line(info.ssi_signo);
    }
  }
  if (mode == "io_uring_unmasked_signalfd" || mode == "io_uring_masked_signalfd" ||
      mode == "io_uring_untimed_signalfd") {
    const int ring = io_uring_of_one();
    if (ring < 0) return 3;  // no io_uring here
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    const int taken = signalfd(-1, &usr1, SFD_CLOEXEC);
    start_threads(1, [taken] { take_by_signalfd(taken); });
    sigset_t every;
    sigfillset(&every);
    const bool masked = mode == "io_uring_masked_signalfd";
    if (masked) sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
    announce_once_asleep_blocking(gettid());
    if (mode == "io_uring_untimed_signalfd") wait_in_io_uring_without_a_timeout(ring);
    wait_in_io_uring(ring, masked ? &every : nullptr);
  }
  if (mode == "io_pgetevents_masked_signalfd") {  // the other thread reads it from a signalfd
    const aio_context_t context = aio_context_of_one();
    if (context == 0) return 3;  // no asynchronous I/O here
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    const int taken = signalfd(-1, &usr1, SFD_CLOEXEC);
    start_threads(1, [taken] { take_by_signalfd(taken); });
    sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
    sigset_t every;
    sigfillset(&every);
    announce_once_asleep_blocking(gettid());
    wait_in_io_pgetevents(context, every);
  }
  if (mode == "signalfd_in_a_thread_of_its_own_files") {  // the other threads' descriptors lack it
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    start_threads(1, [&usr1] {
      unshare(CLONE_FILES);
      take_by_signalfd(signalfd(-1, &usr1, SFD_CLOEXEC));
    });
    announce();
    wait_forever();
  }
  if (mode == "exit_with_a_handler") {  // a zombie, that caught it, until the test reaps it
    handle_usr1();
    announce();
    return 0;
  }
  if (mode == "leader_exits_sigwait") {  // its memory is no longer the first thread's to show
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    std::thread([usr1] {
      while (!leader_ended()) std::this_thread::yield();
      announce_once_in_sigwait(gettid());
      take_by_sigwait(usr1);
    }).detach();
    pthread_exit(nullptr);
  }
  if (mode == "signalfd_beside_a_spawn_loop") {  // a thread that starts processes, SIGUSR1 let through
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    const int taken = signalfd(-1, &usr1, SFD_CLOEXEC);
    start_threads(1, [&argv] {
      const sigset_t usr1 = only(SIGUSR1);
      pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
      char quiet[] = "quiet";
      char* const child_argv[] = {argv[0], quiet, nullptr};
      for (;;) {
        pid_t child = 0;
        if (posix_spawn(&child, argv[0], nullptr, nullptr, child_argv, nullptr) == 0)
          waitpid(child, nullptr, 0);
      }
    });
    announce();
    take_by_signalfd(taken);
  }
  if (mode == "io_uring_sqpoll_signalfd") {  // the kernel's submission thread, always on a processor
    io_uring_params params{};
    params.flags = IORING_SETUP_SQPOLL;
    params.sq_thread_idle = 60'000;  // milliseconds of polling after the last work, before it sleeps
    const int ring = static_cast<int>(syscall(SYS_io_uring_setup, 1, &params));
    if (ring < 0) return 3;  // no such io_uring here
    if (!submit_a_nop(ring, params)) return 3;
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    const int taken = signalfd(-1, &usr1, SFD_CLOEXEC);
    announce();
    take_by_signalfd(taken);
  }
  if (mode == "quiet") return 0;
  return 2;
}
