// Measures the pair against the least C programs that do each side's job and
// against what a user would otherwise reach for, and prints Markdown tables of
// medians and ratios. Contenders alternate round by round so that a noisy
// machine weighs on all of them alike. Reports each target, met or not, and
// exits with status 0: the targets are the machine's to meet, as a busy one
// may not. Only a run that could not measure exits with status 1, saying why.
//
//   bench [--quick]
//
// --quick runs far fewer of each (400 sender runs instead of 10,000, 2,000
// round trips instead of 20,000, 1 s at rest instead of 3, storms of 4,000):
// a trial of a few seconds, whose medians are noisier.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "contenders.hpp"
#include "fixture/proc.hpp"
#include "fixture/process.hpp"
#include "fixture/storm.hpp"
#include "fixture/temporary_folder.hpp"

namespace {

using namespace fixture;
using microseconds = std::chrono::duration<double, std::micro>;

// A round trip with no line within this time counts as lost and adds no sample, so the medians
// cover only the trips that were answered.
constexpr auto lost_after = 250ms;

// The defaults are the full run; main replaces them for the quick one. A sender's total is rounds
// times runs, 10 × 1000 = 10,000, and a storm's is senders times notifications, 4 × 5000 = 20,000.
struct settings {
  int sender_rounds = 10;
  int runs_per_round = 1000;
  // Split evenly over the 100 rounds of measure_round_trips by integer division, so this and the
  // slow count should be multiples of 100: 20000 gives 200 a round, while 2050 would give 20 a
  // round and drop 50.
  int round_trips = 20000;
  int slow_round_trips = 2000;  // for the shell and Python receivers
  int start_ups = 30;
  std::chrono::seconds idle{3};
  int storm_senders = 4;
  int storm_per_sender = 5000;
};

// Takes its own copy because nth_element reorders what it is given. For an even count it returns
// the upper of the two middle values, not their mean: of four values, index 2, the third smallest.
// With no samples it returns 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// The text is cut at 63 characters, far beyond any ordinary time or ratio.
std::string fixed(double value, int decimals = 1) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Ratios are shown to three places, and held to their bounds as shown, so
// that a verdict never contradicts the number beside it.
constexpr int ratio_places = 3;
double as_shown(double ratio) { return std::round(ratio * 1000) / 1000; }
std::string ratio_text(double ratio) { return fixed(ratio, ratio_places); }

// A target: what it holds, what was measured, and, where it is not met, why.
struct target {
  std::string name;
  std::string measured;
  std::string failure;  // empty where met
};

// A target that holds a ratio to a bound.
target ratio_target(const std::string& name, double ratio, double bound, const std::string& of_what) {
  // A floor of zero makes the ratio infinite or not a number; neither compares as within the
  // bound, so such a target is not met.
  const bool met = as_shown(ratio) <= bound;
  return {name, ratio_text(ratio),
          met ? "" : of_what + " is " + ratio_text(ratio) + ", above the bound of " + fixed(bound, 2)};
}

// Sender side ---------------------------------------------------------------

struct sender {
  std::string name;
  std::vector<std::string> argv;   // the target's id is appended
  std::vector<double> times = {};  // µs, spawn to exit
  // Runs that could not be spawned, were ended by a signal or exited with a status other than 0.
  // They leave no entry in times.
  int failures = 0;
};

// A process of our own that ignores SIGUSR1: the senders' target.
pid_t start_target() {
  const pid_t target = fork();
  if (target == 0) {
    // SIGUSR1's default action would end the target at the first notification. Ignoring it also
    // gives the client the evidence it needs before it sends.
    signal(SIGUSR1, SIG_IGN);
    // An ignored signal does not wake pause. The loop keeps the child from ever returning into the
    // benchmark's own code, which it has a copy of after the fork.
    for (;;) pause();
  }
  return target;
}

// A program's whole life, spawn to exit, with its standard streams on /dev/null.
std::optional<double> spawn_to_exit(const std::vector<char*>& argv,
                                    const posix_spawn_file_actions_t& streams) {
  const auto start = clock::now();
  pid_t child = 0;
  // The first word is used as a path, with no search of PATH, and the array must end in a null
  // pointer. posix_spawn returns its error rather than setting errno.
  if (posix_spawn(&child, argv[0], &streams, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  // waitpid can be interrupted by a signal before the child has ended; it is then simply called
  // again.
  while (waitpid(child, &status, 0) < 0) {
  }
  // Taken once the child has been reaped and before its status is looked at, so the time covers
  // the whole exit and none of the bookkeeping.
  const auto end = clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return microseconds(end - start).count();
}

// Within a round a contender makes all its runs in a row, then the next takes over. One target
// process serves every run, so the senders face the same receiver throughout.
void measure_senders(std::vector<sender>& senders, const settings& how) {
  const pid_t target = start_target();
  std::this_thread::sleep_for(50ms);  // let it ignore SIGUSR1 before anyone sends
  // Close-on-exec applies to this descriptor alone: the copies that the spawn actions make as 0, 1
  // and 2 stay open in the program.
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_t streams;
  posix_spawn_file_actions_init(&streams);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_adddup2(&streams, null, fd);

  for (int round = 0; round < how.sender_rounds; ++round) {
    for (auto& contender : senders) {
      // The argv built below points into these strings, so they must stay unchanged and alive
      // until the runs of this round are done. The array has one slot more than there are words,
      // which stays null as its end mark.
      std::vector<std::string> words = contender.argv;
      words.push_back(std::to_string(target));
      std::vector<char*> argv(words.size() + 1, nullptr);
      std::transform(words.begin(), words.end(), argv.begin(), [](std::string& word) { return word.data(); });
      for (int run = 0; run < how.runs_per_round; ++run) {
        if (const auto time = spawn_to_exit(argv, streams)) {
          contender.times.push_back(*time);
        } else {
          ++contender.failures;
        }
      }
    }
  }
  posix_spawn_file_actions_destroy(&streams);
  close(null);
  // The target never ends by itself. SIGKILL cannot be ignored, and the wait after it leaves no
  // zombie behind.
  kill(target, SIGKILL);
  waitpid(target, nullptr, 0);
}

// Receiver side -------------------------------------------------------------

struct receiver {
  std::string name;
  std::vector<std::string> argv;
  bool own_group = false;  // a shell leaves a child behind
  bool slow = false;
  std::vector<double> round_trips = {};  // µs
  int lost = 0;
  // Lines that came in time but were not the expected one. Their times still count among the round
  // trips.
  int malformed = 0;
  std::vector<double> start_ups = {};  // µs to the id line
  // Stays at -1 where the receiver could not be started for the measurement, which keeps it apart
  // from a true reading of zero ticks.
  long idle_ticks = -1;
  long resident = 0;  // KiB
  // Empty where the receiver could not be started; the report then leaves out its row.
  std::optional<storm_result> storm = {};
  bool alive_after_storm = false;
  bool answered_after_storm = false;
};

// A receiver that cannot be started gives a null pointer and a message on standard error, not an
// end to the benchmark. Callers must check for null before using it.
std::unique_ptr<process> start_receiver(const receiver& contender) {
  try {
    return std::make_unique<process>(
        start_announced({.argv = contender.argv, .own_group = contender.own_group}));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench: %s: %s\n", contender.name.c_str(), error.what());
    return nullptr;
  }
}

// The field is a number followed by its unit; stol reads the number and stops there. It throws if
// the text does not begin with a number.
long resident_kib(pid_t pid) { return std::stol(proc_field(pid, "status", "VmRSS:")); }

// Keeps the benchmark and the given processes on one processor, so that every
// receiver's round trip is the same pair of context switches rather than
// depending on where the scheduler happened to place it.
class one_processor {
 public:
  one_processor() {
    // The old mask has to be saved before the new one is set, since the destructor restores it
    // from here. Process id 0 means the caller.
    sched_getaffinity(0, sizeof all_, &all_);
    CPU_ZERO(&one_);
    // The processor it is running on at this moment, which is therefore one that it may use.
    CPU_SET(sched_getcpu(), &one_);
    sched_setaffinity(0, sizeof one_, &one_);
  }
  one_processor(const one_processor&) = delete;
  one_processor& operator=(const one_processor&) = delete;
  // Gives back the benchmark's own freedom only; processes that were added stay on the one
  // processor.
  ~one_processor() { sched_setaffinity(0, sizeof all_, &all_); }
  void add(pid_t pid) const { sched_setaffinity(pid, sizeof one_, &one_); }

 private:
  cpu_set_t all_{};
  cpu_set_t one_{};
};

void measure_round_trips(std::vector<receiver>& receivers, const settings& how) {
  // Entry i belongs to receivers[i], and is null where that one did not start.
  std::vector<std::unique_ptr<process>> running(receivers.size());
  std::transform(receivers.begin(), receivers.end(), running.begin(), start_receiver);
  // Made after the receivers have started, so each is moved explicitly below. Being declared after
  // them, it is destroyed first, and the benchmark has its processors back before they are
  // dropped.
  const one_processor pinned;
  for (const auto& started : running) {
    if (started) pinned.add(started->pid());
  }
  constexpr int rounds = 100;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      auto& contender = receivers[i];
      if (!running[i]) continue;
      // A full run gives 20000 / 100 = 200 trips a round, or 2000 / 100 = 20 for a slow receiver.
      const int count = (contender.slow ? how.slow_round_trips : how.round_trips) / rounds;
      for (int n = 0; n < count; ++n) {
        const auto start = clock::now();
        // The next signal goes out only after the line has come or the wait has run out. Sent
        // faster, signals could merge, since a standard signal already pending is not queued a
        // second time.
        running[i]->send(SIGUSR1);
        const auto line = running[i]->read_line(lost_after);
        const auto end = clock::now();
        if (!line) {
          ++contender.lost;
          continue;
        }
        if (*line != report_line) ++contender.malformed;
        contender.round_trips.push_back(microseconds(end - start).count());
      }
    }
  }
}

// Two measurements: first repeated starts, timed up to the id line, then one long rest that all
// the receivers share.
void measure_rest(std::vector<receiver>& receivers, const settings& how) {
  for (int n = 0; n < how.start_ups; ++n) {
    for (auto& contender : receivers) {
      const auto start = clock::now();
      // Started without waiting for the announcement, because reading the id line is part of what
      // is timed here.
      process started = process::start({.argv = contender.argv, .own_group = contender.own_group});
      if (started.read_line(patience))
        contender.start_ups.push_back(microseconds(clock::now() - start).count());
    }
  }
  std::vector<std::unique_ptr<process>> running;
  std::vector<long> before;
  for (const auto& contender : receivers) {
    // A null is kept in its place, so that running, before and receivers go on sharing one index.
    running.push_back(start_receiver(contender));
    before.push_back(running.back() ? cpu_ticks(running.back()->pid()) : 0);
  }
  // One sleep serves every receiver, so their idle periods coincide and the measurement does not
  // grow with their number.
  std::this_thread::sleep_for(how.idle);
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    if (!running[i]) continue;
    // The ticks spent on starting up are in the earlier reading, and so drop out of the
    // difference.
    receivers[i].idle_ticks = cpu_ticks(running[i]->pid()) - before[i];
    receivers[i].resident = resident_kib(running[i]->pid());
  }
}

// Each receiver gets a fresh process and is stormed alone. One that has died is not sent the last
// signal, and so counts as not answering.
void measure_storms(std::vector<receiver>& receivers, const settings& how) {
  for (auto& contender : receivers) {
    auto running = start_receiver(contender);
    if (!running) continue;
    contender.storm = storm(*running, how.storm_senders, how.storm_per_sender, 60s);
    contender.alive_after_storm = running->running();
    if (contender.alive_after_storm) {
      running->send(SIGUSR1);
      // What the storm still left in the pipe comes first.
      while (auto line = running->read_line(1s)) {
        if (*line == report_line) contender.answered_after_storm = true;
      }
    }
  }
}

// Report ----------------------------------------------------------------------

// Prints the tables and the targets.
void report(const std::vector<sender>& senders, const std::vector<receiver>& receivers, const settings& how) {
  const double floor_sender = median(senders[0].times);
  std::printf("### Notification cost: spawn to exit, %d runs each\n\n",
              how.sender_rounds * how.runs_per_round);
  std::printf("| sender | median µs | ratio to floor | failed runs |\n|---|---:|---:|---:|\n");
  for (const auto& contender : senders) {
    const double time = median(contender.times);
    std::printf("| %s | %s | %s | %d |\n", contender.name.c_str(), fixed(time).c_str(),
                ratio_text(time / floor_sender).c_str(), contender.failures);
  }

  const double floor_trip = median(receivers[0].round_trips);
  std::printf("\n### Round trip: SIGUSR1 sent, line read through a pipe\n\n");
  std::printf(
      "| receiver | round trips | median µs | ratio to floor | lost | malformed "
      "|\n|---|---:|---:|---:|---:|---:|\n");
  for (const auto& contender : receivers) {
    const double time = median(contender.round_trips);
    std::printf("| %s | %d | %s | %s | %d | %d |\n", contender.name.c_str(),
                static_cast<int>(contender.round_trips.size()) + contender.lost, fixed(time).c_str(),
                ratio_text(time / floor_trip).c_str(), contender.lost, contender.malformed);
  }

  const long floor_resident = receivers[0].resident;
  std::printf("\n### At rest\n\n");
  std::printf(
      "| receiver | id line after start, median µs | processor ticks idle over %llds | resident KiB | ratio "
      "to floor |\n",
      static_cast<long long>(how.idle.count()));
  std::printf("|---|---:|---:|---:|---:|\n");
  for (const auto& contender : receivers) {
    std::printf(
        "| %s | %s | %ld | %ld | %s |\n", contender.name.c_str(), fixed(median(contender.start_ups)).c_str(),
        contender.idle_ticks, contender.resident,
        ratio_text(static_cast<double>(contender.resident) / static_cast<double>(floor_resident)).c_str());
  }

  std::printf("\n### Storm: %d senders, %d notifications each\n\n", how.storm_senders, how.storm_per_sender);
  std::printf(
      "| receiver | sent | lines | malformed | more lines than sent | alive after | answers after |\n");
  std::printf("|---|---:|---:|---:|---|---|---|\n");
  for (const auto& contender : receivers) {
    if (!contender.storm) continue;
    const auto& result = *contender.storm;
    const auto malformed = std::count_if(result.lines.begin(), result.lines.end(),
                                         [](const auto& line) { return line != report_line; });
    std::printf("| %s | %ld | %zu | %td | %s | %s | %s |\n", contender.name.c_str(), result.sent,
                result.lines.size(), malformed,
                static_cast<long>(result.lines.size()) > result.sent ? "yes" : "no",
                contender.alive_after_storm ? "yes" : "no", contender.answered_after_storm ? "yes" : "no");
  }

  const auto& client = senders[1];
  const auto& kill_program = senders[2];
  const auto& server = receivers[1];
  const double client_time = median(client.times);
  const double server_trip = median(server.round_trips);
  const double memory_ratio = static_cast<double>(server.resident) / static_cast<double>(floor_resident);
  const bool storm_clean = server.storm && server.alive_after_storm && server.answered_after_storm &&
                           static_cast<long>(server.storm->lines.size()) <= server.storm->sent &&
                           std::all_of(server.storm->lines.begin(), server.storm->lines.end(),
                                       [](const auto& line) { return line == report_line; });
  const double kill_time = median(kill_program.times);
  const std::vector<target> targets = {
      ratio_target("client ≤ 1.10 × floor sender", client_time / floor_sender, 1.10,
                   "the client's time to the floor sender's"),
      ratio_target("client ≤ 0.6 × procps kill", client_time / kill_time, 0.6,
                   "the client's time to procps kill's"),
      ratio_target("server round trip ≤ 1.03 × floor receiver", server_trip / floor_trip, 1.03,
                   "the server's round trip to the floor receiver's"),
      {"server loses none of " + std::to_string(how.round_trips) + " round trips",
       std::to_string(server.lost) + " lost",
       server.lost == 0 && server.malformed == 0
           ? ""
           : "the server lost " + std::to_string(server.lost) + " round trips and wrote " +
                 std::to_string(server.malformed) + " malformed lines"},
      ratio_target("server resident memory ≤ 1.1 × floor receiver", memory_ratio, 1.1,
                   "the server's resident memory to the floor receiver's"),
      {"server processor time at rest is zero ticks", std::to_string(server.idle_ticks),
       server.idle_ticks == 0 ? ""
                              : "the server took " + std::to_string(server.idle_ticks) + " ticks at rest"},
      {"server survives the storm, well-formed, answers after", storm_clean ? "yes" : "no",
       storm_clean ? "" : "the server did not come through the storm alive, well-formed and answering"},
  };
  std::printf("\n### Targets\n\n| target | measured | |\n|---|---:|---|\n");
  int not_met = 0;
  for (const target& each : targets) {
    std::printf("| %s | %s | %s |\n", each.name.c_str(), each.measured.c_str(),
                each.failure.empty() ? "met" : "NOT met");
    if (!each.failure.empty()) ++not_met;
  }
  for (const target& each : targets) {
    if (!each.failure.empty()) std::printf("\nNot met: %s.\n", each.failure.c_str());
  }
  std::printf("\n%zu of %zu targets met.\n", targets.size() - static_cast<std::size_t>(not_met),
              targets.size());
}

// Why the run measured nothing of a contender that a target judges, if it
// did not: every run of a sender failed, or every round trip of the floor
// receiver or the server was lost. The peers (bash, Python) are reported
// as they came: a Python receiver can lose nearly every round trip on a
// machine where a signal comes before it is back in signal.pause().
std::optional<std::string> unmeasured(const std::vector<sender>& senders,
                                      const std::vector<receiver>& receivers) {
  const auto failed =
      std::find_if(senders.begin(), senders.end(), [](const sender& each) { return each.times.empty(); });
  if (failed != senders.end()) return failed->name + ": no run succeeded";
  const auto judged = receivers.begin() + 2;  // the floor receiver and the server
  const auto lost =
      std::find_if(receivers.begin(), judged, [](const receiver& each) { return each.round_trips.empty(); });
  if (lost != judged) return lost->name + ": no round trip came back";
  return std::nullopt;
}

}  // namespace

int main(int argc, char* argv[]) {
  settings how;
  if (argc == 2 && std::string_view(argv[1]) == "--quick") {
    how = {.sender_rounds = 4,
           .runs_per_round = 100,
           .round_trips = 2000,
           .slow_round_trips = 200,
           .start_ups = 5,
           .idle = std::chrono::seconds(1),
           .storm_senders = 4,
           .storm_per_sender = 1000};
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: bench [--quick]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  // The programs built here run from copies made alike in one fresh folder:
  // how a file came into the page cache changes how much of it a process
  // maps, and so its resident memory and start-up time.
  const temporary_folder staged;
  std::vector<sender> senders = {
      {.name = "floor sender (C, static)", .argv = {staged.copy_program(contenders::floor_sender)}},
      {.name = "client", .argv = {staged.copy_program(contenders::client)}},
      {.name = "procps kill -USR1", .argv = {contenders::kill_program, "-USR1"}},
  };
  std::vector<receiver> receivers = {
      {.name = "floor receiver (C, static)", .argv = {staged.copy_program(contenders::floor_receiver)}},
      {.name = "server", .argv = {staged.copy_program(contenders::server)}},
      {.name = "bash trap",
       .argv = {"/bin/bash", "-c",
                "trap 'echo 10' USR1; echo $$; sleep infinity & while :; do wait $!; done"},
       .own_group = true,
       .slow = true},
  };
  if (std::filesystem::exists(contenders::python)) {
    receivers.push_back(
        {.name = "python3 signal.pause",
         .argv = {contenders::python, "-c",
                  "import os, signal\n"
                  "signal.signal(signal.SIGUSR1, lambda number, frame: print(number, flush=True))\n"
                  "print(os.getpid(), flush=True)\n"
                  "while True: signal.pause()\n"},
         .slow = true});
  }

  std::fprintf(stderr, "bench: senders...\n");
  measure_senders(senders, how);
  std::fprintf(stderr, "bench: round trips...\n");
  measure_round_trips(receivers, how);
  std::fprintf(stderr, "bench: at rest...\n");
  measure_rest(receivers, how);
  std::fprintf(stderr, "bench: storms...\n");
  measure_storms(receivers, how);
  std::printf("%u processors\n\n", std::thread::hardware_concurrency());
  if (const auto why = unmeasured(senders, receivers)) {
    std::fprintf(stderr, "bench: the run measured nothing of %s\n", why->c_str());
    return 1;
  }
  report(senders, receivers, how);
  return 0;
}
