// The client's decision on canned readings of a process, and its looking
// again, without a process: every rule, every reason to refuse, and every
// state that may be passing. Each case states what /proc shows; the canned
// source gives the decision each reading it asks for, fails the test on one
// that the case does not give, and keeps what was asked, so that a case can
// show what is never read.
#include "client/decision.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <numeric>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "client/system_calls.hpp"
#include "gtest/gtest.h"

namespace {

using namespace decision;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using place = proc::syscall_line::place;

// The calls as this family's first ABI numbers them, and one that no table
// holds; none where the family is not known here.
const calls::abi* const first_abi = calls::this_family().empty() ? nullptr : calls::this_family().data();
// The first 32-bit ABI of the family that has a sigtimedwait call, a number of 0 being taken as
// having none. It stays null where the family has no such ABI, and thread_cases() then leaves out
// the cases that need one.
const calls::abi* const narrow_abi = [] {
  for (const calls::abi& abi : calls::this_family()) {
    if (abi.narrow && abi.sigtimedwait != 0) return &abi;
  }
  return static_cast<const calls::abi*>(nullptr);
}();
// Stands for a call that tells nothing about signals: a thread asleep in it is judged by its
// status alone. It must differ from the calls that the tables know, or the cases built on it would
// be judged as waits.
constexpr long other_call = 7;

// Also the id of the first thread in most of the process cases, as on Linux the first thread of a
// process has the id of the process.
constexpr pid_t process_id = 4821;
constexpr pid_t client_parent = 3999;
constexpr unsigned long long started = 5000;  // the process's start, in clock ticks
// Above 4 GiB, so only a 64-bit ABI can name it; the cases for a 32-bit ABI use 0xffd1c0a8
// instead.
constexpr std::uint64_t set_address = 0x7ffd8847f400;
// Signal n is bit n - 1 of a mask as the kernel keeps it: where SIGUSR1 is 10, this is 1 << 9, or
// 0x200.
constexpr std::uint64_t usr1_bit = std::uint64_t{1} << (SIGUSR1 - 1);

// The last two values are the same for each line made here, so two readings with the same number
// and arguments compare as one place. A case that needs a thread to have moved must change
// something, as moved() does.
proc::syscall_line in_call(long number, std::array<std::uint64_t, 6> arguments = {}) {
  return {place::in_call, number, arguments, 0x7ffd8847f3f0, 0x7f6323fa8c43};
}
const proc::syscall_line running{place::running, 0, {}, 0, 0};
const proc::syscall_line outside_call{place::outside_call, 0, {}, 0x7ffd8847f3f0, 0x7f6323fa8c43};
// Takes a copy and shifts only the stack, here from 0x7ffd8847f3f0 to 0x7ffd8847f400. The number
// and arguments stay the same, so a thread that left a call and came back to it from elsewhere can
// be told from one that stayed.
proc::syscall_line moved(proc::syscall_line line) {
  line.stack += 16;
  return line;
}

// The parameters and the fields differ in order: catches comes before ignores here, and after it
// in the braces. Thus status('S', false, true) catches the signal, and status('S', false, false,
// true) ignores it.
proc::status_fields status(char state, bool blocks, bool catches = false, bool ignores = false) {
  return {state, 3, blocks, ignores, catches};
}

// A thread as /proc shows it: where it is, its status, and where it is when
// read again (the same, unless given); and the words of its memory that a
// case gives, at one address.
struct shown_thread {
  // The reads expected in the thread cases are written out with this number, as in "call 7", so
  // the two must change together.
  pid_t id = 7;
  reading<proc::syscall_line> call{};
  reading<proc::status_fields> status{};
  // Left empty, it makes canned_source::call() repeat the first reading, which shows a thread that
  // stayed where it was.
  std::optional<reading<proc::syscall_line>> call_again{};
  // canned_source::word() compares each address it is asked for with this one, so a case also
  // proves that the right argument of the call was followed.
  std::uint64_t words_at = 0;
  // An empty word is one that must not be read: asking for it fails the test. A word that exists
  // but cannot be read is given as a reading with an error instead.
  std::optional<reading<memory_word>> narrow_word{};
  std::optional<reading<memory_word>> wide_word{};
  reading<proc::stat_fields> stat{0, {'S', 1, 5000, false, false}};  // its own stat's flags
};

// The readings are pairs of an error and a value: {0, value} is a reading that succeeded, and
// {ESRCH} one that failed. The call and the status fail independently, as a thread may end between
// the two reads.
shown_thread thread(const reading<proc::syscall_line>& call, const reading<proc::status_fields>& shown,
                    pid_t id = 7) {
  return {.id = id, .call = call, .status = shown};
}
// Works on a copy, so one thread such as asleep_elsewhere can serve several cases that differ only
// in the second reading of the call.
shown_thread again(shown_thread seen, const reading<proc::syscall_line>& line) {
  seen.call_again = line;
  return seen;
}
// The size is the number of bytes that were read, not the number asked for. A word_of(usr1_bit, 2)
// given for a 4-byte read is therefore a read cut short, and word_of(0, 0) one that found nothing.
reading<memory_word> word_of(std::uint64_t value, std::size_t size) { return {0, {size, value}}; }
// The words at each width that a call may name: where one number names the
// call in ABIs of either width (ppc, s390), both are read.
shown_thread words(shown_thread seen, std::uint64_t address, const reading<memory_word>& narrow,
                   const reading<memory_word>& wide) {
  seen.words_at = address;
  seen.narrow_word = narrow;
  seen.wide_word = wide;
  return seen;
}
// Gives the same value in full at both widths, so a case need not know which of them the family's
// call will ask for.
shown_thread words(shown_thread seen, std::uint64_t address, std::uint64_t value) {
  return words(seen, address, word_of(value, 4), word_of(value, 8));
}

// A process as /proc shows it, at one look.
struct shown_process {
  // The usual start: the handle opened without error, and /proc gives the process the id it was
  // asked for by. Cases about another way of finding it replace this through located().
  target::location where{.id = process_id, .proc_id = {0, process_id}, .client_parent = ::client_parent};
  // The client's own stat, where it is read again: its parent the same.
  reading<proc::stat_fields> client_stat{0, {'R', ::client_parent, started + 10, false, false}};
  // By default 0 in each place, which stands for no terminal.
  std::array<unsigned, 3> client_terminals = {};
  reading<proc::stat_fields> stat{};
  // Each entry is an error number, or 0 for a process that lives. With {0, ESRCH} the first look
  // through the handle finds it alive and the second finds it ended.
  std::vector<int> alive = {};  // the look through the handle, call by call; then 0
  // Other processes' stats, by id: the client's parent started before the process.
  std::map<pid_t, reading<proc::stat_fields>> others = {
      {::client_parent, {0, {'S', 1, started - 1, false, false}}}};
  // The same, where one is read again and shows otherwise.
  std::map<pid_t, reading<proc::stat_fields>> others_later = {};
  // The error of opening the process's folder in /proc, or 0. It is apart from listing_error, as
  // the folder may open and the listing of its threads still fail.
  int folder_error = 0;
  std::vector<shown_thread> threads = {};
  int listing_error = 0;  // where the listing of threads fails after the last given
  // The error of opening the descriptors of a thread. One descriptor that fails is an entry with
  // an error in the list below, and a listing that breaks off is descriptor_listing_error.
  int descriptors_error = 0;
  std::vector<reading<signalfd_mask>> descriptors = {};  // of the first thread alive
  int descriptor_listing_error = 0;
  // An error here means that the freezer's state could not be read; the case its_cgroup_unreadable
  // shows that the verdict on the threads then stands.
  reading<bool> frozen{0, false};
};

// The parent is 1 and the start is the process's own. As in status(), catches comes before ignores
// in the parameters and after it in the fields.
proc::stat_fields stat_of(char state, bool catches = false, bool ignores = false) {
  return {state, 1, started, ignores, catches};
}

// Gives the decision the readings of a look, or of looks in turn, and notes
// each read it asks for.
class canned_source {
 public:
  // The list must hold at least one look, as start_look() takes the last one once the others are
  // used up and has nothing to fall back on when there is none.
  explicit canned_source(std::vector<shown_process> looks) : looks_(std::move(looks)) {}
  // With a single look each start_look() comes back to the same one, which shows a process that
  // does not change.
  explicit canned_source(shown_process one) : looks_{std::move(one)} {}

  // Not cleared by start_look(), so it holds the reads of all looks together. The looks through
  // the handle, the place and the steps of the two listings are not noted, and a case cannot
  // forbid them by name.
  std::vector<std::string> asked;  // each read, as "what id ..."
  int looks_started = 0;

  // Moves to the next look, or stays on the last one: with three looks, the first call chooses
  // index 0 and the fourth min(3, 2), which is 2. The positions and counts start anew, so each
  // look lists its threads from the first and sees first readings again.
  void start_look() {
    ++looks_started;
    at_ = std::min<std::size_t>(static_cast<std::size_t>(looks_started) - 1, looks_.size() - 1);
    alive_calls_ = 0;
    next_thread_ = 0;
    next_descriptor_ = 0;
    // Without this, the first reading of a call in a second look would be taken for a reading
    // again, and would show call_again.
    calls_.clear();
    stats_read_.clear();
  }
  [[nodiscard]] const target::location& where() const { return now().where; }
  reading<proc::stat_fields> client_stat() {
    note("client_stat");
    return now().client_stat;
  }
  std::array<unsigned, 3> client_terminals() {
    note("client_terminals");
    return now().client_terminals;
  }
  reading<proc::stat_fields> stat() {
    note("stat");
    return now().stat;
  }
  // Gives the errors of the case one by one and then 0 for good, so a case lists only as many
  // looks through the handle as it needs to.
  int alive() {
    const std::vector<int>& each = now().alive;
    return alive_calls_ < each.size() ? each[alive_calls_++] : 0;
  }
  // An id that the case does not give reads as ENOENT, just as a /proc that hides the process
  // would show it. The decision must then tell an ancestor that is hidden from one that has ended.
  reading<proc::stat_fields> stat_of(pid_t id) {
    note("stat_of " + std::to_string(id));
    const auto later = now().others_later.find(id);
    // The count goes up before the second half of the condition is tried, so each read counts,
    // whether or not the case has a later reading. The first read gives others, and those after it
    // give others_later where it has the id.
    if (stats_read_[id]++ > 0 && later != now().others_later.end()) return later->second;
    const auto found = now().others.find(id);
    return found != now().others.end() ? found->second : reading<proc::stat_fields>{ENOENT};
  }
  int open_folder() {
    note("folder");
    return now().folder_error;
  }
  // Gives the ids in the order of the case. The order matters, since some cases show that a thread
  // after a telling one is never read.
  reading<std::optional<pid_t>> next_thread() {
    const std::vector<shown_thread>& threads = now().threads;
    // After the last thread the reading has no value: with error 0 that is the end of the list,
    // and with another error the listing broke off there.
    if (next_thread_ == threads.size()) return {now().listing_error};
    return {0, threads[next_thread_++].id};
  }
  // Counts the reads of each thread by itself, so that threads read in turn do not use up each
  // other's first reading.
  reading<proc::syscall_line> call(pid_t id) {
    const shown_thread& shown = thread_of(id);
    note("call " + std::to_string(id));
    if (calls_[id]++ == 0 || !shown.call_again) return shown.call;
    return *shown.call_again;
  }
  reading<proc::status_fields> status(pid_t id) {
    note("status " + std::to_string(id));
    return thread_of(id).status;
  }
  reading<proc::stat_fields> thread_stat(pid_t id) {
    note("thread_stat " + std::to_string(id));
    return thread_of(id).stat;
  }
  // Notes the width as well as the thread, as in "word 7 4", so a case can show which widths were
  // read and in which order.
  reading<memory_word> word(pid_t id, std::uint64_t address, std::size_t size) {
    note("word " + std::to_string(id) + " " + std::to_string(size));
    const shown_thread& shown = thread_of(id);
    EXPECT_EQ(address, shown.words_at) << "a word read elsewhere than the case gives";
    // A size of 4 takes the narrow word; any other size takes the wide one.
    const auto& word = size == 4 ? shown.narrow_word : shown.wide_word;
    if (!word) {
      // The failure is recorded without ending the test, so an answer is still needed. EIO lets
      // the decision go on to a refusal instead of working on a made-up word.
      ADD_FAILURE() << "a word of " << size << " bytes read, which the case does not give";
      return {EIO};
    }
    return *word;
  }
  // The descriptors are the same whichever thread is asked about. Which one it was shows only in
  // the note, as "descriptors 4822", and cases check it through never_read.
  int open_descriptors(pid_t id) {
    note("descriptors " + std::to_string(id));
    return now().descriptors_error;
  }
  reading<bool> frozen() {
    note("frozen");
    return now().frozen;
  }
  reading<std::optional<signalfd_mask>> next_descriptor() {
    const auto& each = now().descriptors;
    // As with the threads, a reading without a value ends the list, and its error tells whether
    // the list is complete.
    if (next_descriptor_ == each.size()) return {now().descriptor_listing_error};
    const reading<signalfd_mask>& info = each[next_descriptor_++];
    // One descriptor that fails does not end the listing here: the next call gives the one after
    // it. Whether to go on is for the decision to choose.
    if (!info.ok()) return {info.error};
    return {0, info.value};
  }

 private:
  [[nodiscard]] const shown_process& now() const { return looks_[at_]; }
  // Returns a reference into the present look, good for as long as the source keeps its looks.
  const shown_thread& thread_of(pid_t id) {
    const auto& threads = now().threads;
    const auto found =
        std::find_if(threads.begin(), threads.end(), [id](const shown_thread& t) { return t.id == id; });
    if (found != threads.end()) return *found;
    ADD_FAILURE() << "thread " << id << " read, which the case does not show";
    // Static, since a reference to it is returned and must outlive the call. It shows an ended
    // thread, which lets the decision go on after the failure is recorded.
    static const shown_thread none{.call = {ESRCH}, .status = {ESRCH}};
    return none;
  }
  void note(const std::string& what) { asked.push_back(what); }

  // Filled once, when the source is made, and only read after that. What changes from look to look
  // is at_, and what changes within one is the positions and counts below.
  std::vector<shown_process> looks_;
  std::size_t at_ = 0;
  std::size_t alive_calls_ = 0;
  std::size_t next_thread_ = 0;
  std::size_t next_descriptor_ = 0;
  std::map<pid_t, int> calls_;
  std::map<pid_t, int> stats_read_;
};

// A thread that blocks every signal, as the C library does around creating
// a thread or a process; and an io_uring's thread of the kernel, on a
// processor.
proc::status_fields every_signal(char state) {
  // Blocks the one signal as well, as a mask with every signal set must also hold this one; the
  // second flag alone would make a status that contradicts itself.
  proc::status_fields shown = status(state, true);
  shown.blocks_every_signal = true;
  return shown;
}
// Its own stat has no flag of an io_uring worker. That is what sets it apart from
// io_worker_thread(), as both block every signal, and why thread_stat is read for such threads.
shown_thread every_signal_blocked(pid_t id) {
  return {.id = id, .call = {0, in_call(other_call)}, .status = {0, every_signal('S')}};
}
shown_thread io_worker_thread(pid_t id) {
  shown_thread worker{.id = id, .call = {0, running}, .status = {0, every_signal('R')}};
  // A second bit is set beside the flag, so the flag must be tested as one bit: comparing the
  // whole value with it would miss this worker.
  worker.stat.value.flags = proc::io_worker_flag | 0x40;
  return worker;
}

// One thread: what judge_thread() finds, and what it reads.

struct thread_case {
  const char* name;
  shown_thread shown;
  thread_finding expected;
  // Compared in each case, so the default also checks that a finding which is no failure carries
  // no error.
  int error = 0;
  // Compared only where the finding is unreadable. In the other cases it is merely a filler that
  // lets the reads after it be given.
  proc_file file = proc_file::status;
  // Left empty, it means that the reads are not checked, not that there are none.
  std::vector<std::string> reads = {};  // where given: every read, in order
};

// GoogleTest finds this by the type of its argument and prints the name of the case, where it
// would otherwise print the bytes of the structure.
void PrintTo(const thread_case& test, std::ostream* out) { *out << test.name; }

// A thread's reads where its call names words at these widths: its call,
// its status, the words, then what follows.
std::vector<std::string> reads_around(const calls::widths& width, const std::vector<std::string>& after) {
  // Where one number names the call at both widths, and {"call 7"} follows, this gives call 7,
  // status 7, word 7 4, word 7 8, call 7. The narrow word comes first, and a width that the call
  // does not have adds nothing.
  std::vector<std::string> reads = {"call 7", "status 7"};
  if (width.narrow) reads.emplace_back("word 7 4");
  if (width.wide) reads.emplace_back("word 7 8");
  reads.insert(reads.end(), after.begin(), after.end());
  return reads;
}

// Builds the list in three parts: cases that need no call number, those that need the family's
// first ABI, and those that need a 32-bit one. It returns early where a table is lacking, so the
// cases that need none run on any family.
std::vector<thread_case> thread_cases() {
  using enum thread_finding;
  // At its default and asleep in a call that tells nothing. Alone this makes it exposed, as the
  // second reading of the call agrees with the first; the cases that pass it to again() change
  // just that second reading.
  const shown_thread asleep_elsewhere = thread({0, in_call(other_call)}, {0, status('S', false)});
  const shown_thread blocking = thread({0, in_call(other_call)}, {0, status('S', true)});
  std::vector<thread_case> cases = {
      // In this order: the call, the status, the call again.
      {"gone_at_its_call", thread({ESRCH}, {0, status('S', true)}), gone, 0, proc_file::status, {"call 7"}},
      {"gone_at_its_status",
       thread({0, in_call(other_call)}, {ENOENT}),
       gone,
       0,
       proc_file::status,
       {"call 7", "status 7"}},
      {"status_unreadable", thread({0, in_call(other_call)}, {EMFILE}), unreadable, EMFILE},
      {"status_not_as_written", thread({0, in_call(other_call)}, {io::unexpected_contents}), unreadable,
       io::unexpected_contents},
      {"ended", thread({0, outside_call}, {0, status('Z', false)}), gone},
      {"dead", thread({0, outside_call}, {0, status('X', true)}), gone},
      // At the end of its exit, still on a processor, its signal state let go of.
      {"past_its_exit", thread({0, running}, {0, {'R', 0, false, false, false}}), gone},
      {"catches_now",
       thread({0, running}, {0, status('R', false, true)}),
       catches,
       0,
       proc_file::status,
       {"call 7", "status 7"}},
      {"ignores_now", thread({0, running}, {0, status('R', false, false, true)}), ignores},
      {"catches_though_its_call_is_unreadable", thread({EPERM}, {0, status('S', false, true)}), catches},
      {"call_unreadable", thread({EPERM}, {0, status('S', true)}), wait_unreadable, EPERM},
      {"call_not_as_written", thread({io::unexpected_contents}, {0, status('S', true)}), unreadable,
       io::unexpected_contents, proc_file::syscall},

      // On a processor.
      {"running_at_its_default",
       thread({0, running}, {0, status('R', false)}),
       exposed,
       0,
       proc_file::status,
       {"call 7", "status 7"}},
      {"running_blocking", thread({0, running}, {0, status('R', true)}), blocks_for_now},
      {"asleep_by_its_status_running_by_its_call", thread({0, running}, {0, status('S', false)}), passing},
      {"asleep_blocking_by_its_status_running_by_its_call", thread({0, running}, {0, status('S', true)}),
       blocks_for_now},

      // At its default, in a call or outside one: looked at again first.
      {"at_its_default_where_it_stayed",
       asleep_elsewhere,
       exposed,
       0,
       proc_file::status,
       {"call 7", "status 7", "call 7"}},
      {"at_its_default_outside_a_call", thread({0, outside_call}, {0, status('S', false)}), exposed},
      {"runnable_at_its_default_in_a_call", thread({0, in_call(other_call)}, {0, status('R', false)}),
       exposed},
      {"at_its_default_and_moved", again(asleep_elsewhere, {0, moved(in_call(other_call))}), passing},
      {"at_its_default_and_gone", again(asleep_elsewhere, {ENOENT}), gone},
      {"at_its_default_and_its_call_unreadable_again", again(asleep_elsewhere, {EMFILE}), wait_unreadable,
       EMFILE},

      // Blocking, by its own mask.
      {"blocking_where_it_stayed", blocking, blocks, 0, proc_file::status, {"call 7", "status 7", "call 7"}},
      {"blocking_outside_a_call", thread({0, outside_call}, {0, status('D', true)}), blocks},
      {"blocking_and_moved", again(blocking, {0, running}), blocks_for_now},
      {"blocking_runnable_in_a_call", thread({0, in_call(other_call)}, {0, status('R', true)}),
       blocks_for_now},
      {"blocking_stopped", thread({0, in_call(other_call)}, {0, status('T', true)}), stopped},
      {"blocking_traced", thread({0, outside_call}, {0, status('t', true)}), stopped},

      // The kernel's own threads of the process block every signal, and take none.
      {"an_io_worker", io_worker_thread(7), io_worker, 0, proc_file::status, {"call 7", "status 7", "thread_stat 7"}},
      {"blocking_every_signal", every_signal_blocked(7), blocks, 0, proc_file::status,
       {"call 7", "status 7", "thread_stat 7", "call 7"}},
      {"an_io_worker_whose_stat_is_unreadable",
       [] {
         // With its stat unreadable, nothing tells this worker from an ordinary thread that blocks
         // every signal for a moment. It must then count as blocking for now, and not be passed
         // over as a thread of the kernel.
         shown_thread t = io_worker_thread(7);
         t.stat = {EACCES};
         return t;
       }(),
       blocks_for_now},
  };
  if (first_abi == nullptr) return cases;

  // In sigwait.
  const calls::abi& abi = *first_abi;
  // The signal is not blocked in this status, because Linux opens the mask to the awaited signals
  // while a thread sleeps in sigtimedwait. A waiter thus looks like a thread at its default, until
  // the set at its first argument is read.
  const shown_thread waiting = thread({0, in_call(abi.sigtimedwait, {set_address})}, {0, status('S', false)});
  // A thread asleep in a call with the signal blocked. The mask in its status may be its own or
  // one that the call put in place, and only the arguments tell which.
  const auto masked = [](long call, std::array<std::uint64_t, 6> arguments) {
    return thread({0, in_call(call, arguments)}, {0, status('S', true)});
  };
  // The sixth argument is not the mask but the address of a pair that starts with the address of
  // the mask. The word at 0x7ffc must therefore be read: 0 there means that the call was given no
  // mask.
  const shown_thread in_pselect = masked(abi.pselect6, {4, 1, 0, 0, 0, 0x7ffc});
  // With 1 | 8 as the fourth argument, the fifth is the address of a word to read. The cases below
  // with 1 alone, or with 64 added, give no word, so they also prove that none is read there.
  const shown_thread in_io_uring = masked(abi.io_uring_enter, {3, 0, 1, 1 | 8, 0x7ffc, 24});
  // The words in these cases matter bit by bit: usr1_bit | 1 holds another signal too and still
  // counts, while 1U << 14 is signal 15 alone and leaves the thread exposed. A set cut short is
  // refused with EIO even though the bytes that were read hold the bit.
  const std::vector<thread_case> waits_cases = {
      {"waits", words(waiting, set_address, usr1_bit | 1), thread_finding::waits, 0, proc_file::status,
       reads_around(calls::awaited_set(waiting.call.value), {"call 7"})},
      {"waits_for_another_signal", words(waiting, set_address, 1U << 14), thread_finding::exposed},
      {"left_while_its_set_was_read", again(words(waiting, set_address, usr1_bit), {0, running}),
       thread_finding::passing},
      {"came_back_elsewhere",
       again(words(waiting, set_address, usr1_bit), {0, moved(in_call(abi.sigtimedwait, {set_address}))}),
       thread_finding::passing},
      {"its_set_unreadable", words(waiting, set_address, {EIO}, {EIO}), thread_finding::wait_unreadable, EIO},
      {"its_set_gone_with_the_memory", words(waiting, set_address, word_of(0, 0), word_of(0, 0)),
       thread_finding::wait_unreadable, EIO},
      {"its_set_cut_short", words(waiting, set_address, word_of(usr1_bit, 2), word_of(usr1_bit, 4)),
       thread_finding::wait_unreadable, EIO},
      {"its_memory_not_permitted", words(waiting, set_address, {EACCES}, {EACCES}),
       thread_finding::wait_unreadable, EACCES},
      {"on_its_way_in_or_out",
       thread({0, in_call(abi.sigtimedwait, {set_address})}, {0, status('R', false)}),
       thread_finding::passing,
       0,
       proc_file::status,
       {"call 7", "status 7"}},
      {"stopped_in_it_at_its_default",
       thread({0, in_call(abi.sigtimedwait, {set_address})}, {0, status('T', false)}),
       thread_finding::exposed},
      {"blocking_in_it",
       thread({0, in_call(abi.sigtimedwait, {set_address})}, {0, status('S', true)}),
       thread_finding::blocks,
       0,
       proc_file::status,
       {"call 7", "status 7", "call 7"}},
      {"stopped_in_it_blocking",
       thread({0, in_call(abi.sigtimedwait, {set_address})}, {0, status('T', true)}),
       thread_finding::stopped},

      // Blocking by a mask of its call's, or a mask that its call was not given.
      {"in_sigsuspend",
       masked(abi.sigsuspend, {0x7ffc, 8}),
       thread_finding::own_mask,
       0,
       proc_file::status,
       {"call 7", "status 7"}},
      {"in_ppoll_with_a_mask", masked(abi.ppoll, {3, 1, 0, 0x7ffc, 8}), thread_finding::own_mask},
      {"in_ppoll_without", masked(abi.ppoll, {3, 1, 0, 0, 8}), thread_finding::blocks},
      {"in_epoll_pwait_with_a_mask", masked(abi.epoll_pwait, {3, 4, 1, 0, 0x7ffc, 8}),
       thread_finding::own_mask},
      {"in_epoll_pwait2_without", masked(abi.epoll_pwait2, {3, 4, 1, 0x7ffc, 0, 8}), thread_finding::blocks},
      {"in_pselect6_with_a_mask", words(in_pselect, 0x7ffc, 0x7ffd8847f400), thread_finding::own_mask},
      {"in_pselect6_with_none", words(in_pselect, 0x7ffc, 0), thread_finding::blocks},
      {"in_pselect6_its_pair_unreadable", words(in_pselect, 0x7ffc, {EIO}, {EIO}),
       thread_finding::wait_unreadable, EIO},
      {"in_select",
       masked(abi.pselect6, {4, 1, 0, 0, 0, 0}),
       thread_finding::blocks,
       0,
       proc_file::status,
       {"call 7", "status 7", "call 7"}},
      {"in_io_uring_enter_with_a_mask", words(in_io_uring, 0x7ffc, 0x7ffd), thread_finding::own_mask, 0,
       proc_file::status, reads_around(calls::mask_of(in_io_uring.call.value).width, {})},
      {"in_io_uring_enter_with_none", words(in_io_uring, 0x7ffc, 0), thread_finding::blocks},
      {"in_io_uring_enter_given_a_mask", masked(abi.io_uring_enter, {3, 0, 1, 1, 0x7ffc, 8}),
       thread_finding::own_mask},
      {"in_io_uring_enter_given_a_registered_argument",
       masked(abi.io_uring_enter, {3, 0, 1, 1 | 8 | 64, 0x40, 24}), thread_finding::own_mask},
      {"in_io_uring_enter_given_nothing", masked(abi.io_uring_enter, {3, 0, 1, 1 | 8, 0, 0}),
       thread_finding::blocks},
      {"in_ppoll_with_a_mask_at_its_default",
       thread({0, in_call(abi.ppoll, {3, 1, 0, 0x7ffc, 8})}, {0, status('S', false)}),
       thread_finding::exposed},
  };
  cases.insert(cases.end(), waits_cases.begin(), waits_cases.end());
  if (narrow_abi == nullptr) return cases;

  // The 32-bit ABI's call, and its set in 32-bit words.
  const shown_thread narrow_waiting =
      thread({0, in_call(narrow_abi->sigtimedwait, {0xffd1c0a8})}, {0, status('S', false)});
  // The set lies below 4 GiB, as a 32-bit ABI needs. The word is given at both widths, since a
  // 64-bit ABI may have the same number, and then both are read.
  cases.push_back({"waits_in_32_bits", words(narrow_waiting, 0xffd1c0a8, usr1_bit), thread_finding::waits});
  // A 32-bit ABI cannot name a set above 4 GiB: no sigwait there, unless a
  // 64-bit ABI has the same number.
  const proc::syscall_line above_4_gib = in_call(narrow_abi->sigtimedwait, {0x100000000});
  // 0x100000000 is 2 to the 32nd, the first address that does not fit in 32 bits. If the tables
  // still name a set for it, a 64-bit ABI shares the number and the thread may well be waiting, so
  // the case does not apply.
  if (!calls::awaited_set(above_4_gib).any()) {
    // The reads hold no word: an address that the ABI cannot name must not be followed. The thread
    // is then judged as at its default in any other call, with the call read a second time.
    cases.push_back({"a_32_bit_set_above_4_gib",
                     thread({0, above_4_gib}, {0, status('S', false)}),
                     thread_finding::exposed,
                     0,
                     proc_file::status,
                     {"call 7", "status 7", "call 7"}});
  }
  return cases;
}

class judging : public testing::TestWithParam<thread_case> {};

TEST_P(judging, a_thread_by_what_is_read_of_it) {
  const thread_case& test = GetParam();
  // One thread, in a process whose other readings are the defaults, as judge_thread() is handed
  // the id and not the listing.
  canned_source source(shown_process{.threads = {test.shown}});
  source.start_look();
  const thread_verdict found = judge_thread(source, test.shown.id);
  EXPECT_EQ(found.what, test.expected);
  EXPECT_EQ(found.error, test.error);
  // The file says which reading failed, and counts only for this finding; elsewhere the case's
  // default would be compared with a value of no meaning.
  if (found.what == thread_finding::unreadable) {
    EXPECT_EQ(found.file, test.file);
  }
  // The whole list is compared, so a read too many, one too few and two in the wrong order each
  // fail.
  if (!test.reads.empty()) {
    EXPECT_EQ(source.asked, test.reads);
  }
}

// The name of the case becomes part of the test's name. GoogleTest takes only letters, digits and
// underscores there, and each name once in a suite, so a new case needs a name of its own.
INSTANTIATE_TEST_SUITE_P(decision, judging, testing::ValuesIn(thread_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A set that holds the signal in both widths where a number names the call
// in ABIs of either: both readings must hold it.
TEST(decision, a_set_read_both_ways_must_hold_the_signal_both_ways) {
  for (const calls::abi& wide_abi : calls::this_family()) {
    for (const calls::abi& narrow_one : calls::this_family()) {
      // Keeps the pairs of a 64-bit and a 32-bit ABI that share the number of the call. Where a
      // family has no such pair, nothing is left to check.
      if (wide_abi.narrow || !narrow_one.narrow || wide_abi.sigtimedwait != narrow_one.sigtimedwait) continue;
      // The address fits in 32 bits, so a thread of either ABI could have passed it and neither
      // reading can be ruled out by the address alone.
      const shown_thread both =
          thread({0, in_call(wide_abi.sigtimedwait, {0xffd1c0a8})}, {0, status('S', false)});
      // The two readings may disagree, and the number does not tell which is right. With the bit
      // in the narrow word only, or in the wide word only, the thread counts as exposed; it waits
      // only when both have it.
      const struct {
        std::uint64_t narrow, wide;
        thread_finding expected;
      } cases[] = {{usr1_bit, usr1_bit, thread_finding::waits},
                   {usr1_bit, 0, thread_finding::exposed},
                   {0, usr1_bit, thread_finding::exposed}};
      for (const auto& test : cases) {
        canned_source source(shown_process{
            .threads = {words(both, 0xffd1c0a8, word_of(test.narrow, 4), word_of(test.wide, 8))}});
        source.start_look();
        EXPECT_EQ(judge_thread(source, 7).what, test.expected);
      }
    }
  }
}

// Threads as /proc shows them, each of which judge_thread() finds as named.
shown_thread gone_thread(pid_t id) { return thread({ESRCH}, {ESRCH}, id); }
// Asleep where it stayed, with the signal in its own mask: the steady kind of blocking, which
// passes no verdict by itself and sends the decision on to look for a signalfd.
shown_thread blocking_thread(pid_t id) {
  return thread({0, in_call(other_call)}, {0, status('S', true)}, id);
}
// Blocks the signal as well; a stopped thread at its default would be found exposed instead.
shown_thread stopped_thread(pid_t id) { return thread({0, outside_call}, {0, status('T', true)}, id); }
// Blocks the signal on a processor, where its mask may change at any moment, so this finding is
// not taken as lasting.
shown_thread running_blocking_thread(pid_t id) { return thread({0, running}, {0, status('R', true)}, id); }
shown_thread own_mask_thread(pid_t id) {
  // A call that no table holds sleeps with a mask of its own where the
  // family is not known.
  return thread({0, in_call(first_abi != nullptr ? first_abi->sigsuspend : other_call, {0x7ffc, 8})},
                {0, status('S', true)}, id);
}
// The status can be read and shows the signal blocked, but the call cannot. Whether the mask is
// the thread's own or that of a call stays unknown, which is another matter than an unreadable
// status.
shown_thread wait_unreadable_thread(pid_t id) { return thread({EACCES}, {0, status('S', true)}, id); }
// The two readings disagree, asleep by the status and running by the call, so the thread moved
// between them and neither can be relied on.
shown_thread passing_thread(pid_t id) { return thread({0, running}, {0, status('S', false)}, id); }
// Outside a call there is no set or mask to look for, and the second reading agrees, so its
// default action stands.
shown_thread exposed_thread(pid_t id) { return thread({0, outside_call}, {0, status('S', false)}, id); }
// Handlers are shared by the whole process, so one such thread settles the verdict even where the
// process's own stat did not show it.
shown_thread catching_thread(pid_t id) { return thread({0, running}, {0, status('S', false, true)}, id); }
shown_thread ignoring_thread(pid_t id) {
  return thread({0, running}, {0, status('S', false, false, true)}, id);
}
// Needs the family's calls.
shown_thread waiting_thread(pid_t id) {
  return words(thread({0, in_call(first_abi->sigtimedwait, {set_address})}, {0, status('S', false)}, id),
               set_address, usr1_bit);
}

// What the threads add up to, found in any order.
TEST(decision, the_most_telling_thread_stands_for_them_all) {
  using enum thread_finding;
  // The order is the rule under test: a finding further on outranks those before it. A new finding
  // that is not final belongs here at its rank, and the loops below then try it against each of
  // the others.
  const std::vector<thread_finding> from_least_to_most = {gone,           waits,    blocks,          stopped,
                                                          blocks_for_now, own_mask, wait_unreadable, passing};
  for (std::size_t less = 0; less < from_least_to_most.size(); ++less) {
    for (std::size_t more = less + 1; more < from_least_to_most.size(); ++more) {
      // Each pair is folded in both orders, so the result cannot hang on which thread /proc lists
      // first.
      for (const bool more_first : {false, true}) {
        threads_seen seen;
        const std::pair<pid_t, thread_finding> first{1, from_least_to_most[more_first ? more : less]};
        const std::pair<pid_t, thread_finding> second{2, from_least_to_most[more_first ? less : more]};
        for (const auto& [id, what] : {first, second}) seen = fold(seen, id, {what});
        EXPECT_EQ(seen.most_telling.what, from_least_to_most[more]) << less << " " << more;
        // The id must go with the finding: the more telling one is thread 1 when it comes first,
        // and thread 2 when it comes second.
        EXPECT_EQ(seen.most_telling_thread, more_first ? 1 : 2);
        EXPECT_FALSE(is_final(seen.most_telling.what));
      }
    }
  }
  // These four settle the matter on their own. Each is folded after passing, the highest of the
  // ranks above, to show that it outranks them as well.
  for (const thread_finding final_one : {exposed, unreadable, catches, ignores}) {
    threads_seen seen = fold({}, 1, {passing});
    seen = fold(seen, 2, {final_one});
    EXPECT_TRUE(is_final(seen.most_telling.what));
    EXPECT_EQ(seen.most_telling.what, final_one);
  }
  // Thread 1 has ended, so the first alive is 2, whose descriptors would be read. The waiter is
  // kept apart from the most telling thread, since blocks outranks waits and the id of thread 3
  // would be lost otherwise.
  threads_seen seen = fold(fold(fold({}, 1, {gone}), 2, {blocks}), 3, {waits});
  EXPECT_EQ(seen.first_alive, 2) << "the first thread that has not ended";
  EXPECT_EQ(seen.waiter, 3);
  EXPECT_EQ(fold(seen, 4, {waits}).waiter, 3) << "the first waiter";
  // Between equals the earlier thread stays, so the id in a verdict does not change with the
  // number of threads alike. Ended threads are left out, as the test claims nothing about which of
  // them is named.
  for (const thread_finding alike : from_least_to_most) {
    if (alike == gone) continue;
    EXPECT_EQ(fold(fold({}, 1, {alike}), 2, {alike}).most_telling_thread, 1) << "of two alike, the first";
  }
}

// A process, from the id given to the verdict of one look.
struct expected_verdict {
  finding what;
  bool passing = false;
  int error = 0;
  // With 0 the thread of the verdict is not compared, so a case that leaves it out does not check
  // it.
  pid_t thread = 0;  // where the finding names one
  // Compared in each case, unlike the thread: a verdict that names a process where none is
  // expected fails.
  pid_t process = 0;
  std::optional<proc_file> file = {};
};
expected_verdict gives(finding what, bool passing = false) { return {what, passing}; }
// The file comes before the thread in the parameters, as an error may concern the process as a
// whole. Cases that name a thread but no file pass {} for it.
expected_verdict gives_error(finding what, int error, std::optional<proc_file> file = {}, pid_t thread = 0) {
  return {what, false, error, thread, 0, file};
}
expected_verdict gives_thread(finding what, pid_t thread, bool passing = false) {
  return {what, passing, 0, thread};
}

struct process_case {
  const char* name;
  shown_process shown;
  expected_verdict expected;
  bool needs_the_calls = false;              // a thread waits in sigwait
  // A prefix can cover more than one kind of read: "stat" also forbids "stat_of ..." and "status
  // ...", while "descriptors 4821" forbids the descriptors of that thread alone.
  std::vector<std::string> never_read = {};  // reads that must not be asked for (a prefix of each)
};

void PrintTo(const process_case& test, std::ostream* out) { *out << test.name; }

// Sets the id and the client's parent whatever the case gave, so a case that needs another parent
// must change it afterwards, through changed(). The id in /proc is left as the case gave it, and
// matters where the decision goes on to read there.
shown_process located(target::location where) {
  where.id = process_id;
  where.client_parent = ::client_parent;
  return {.where = where};
}

// Its stat read, and the client's parent, an ancestor that started before it.
shown_process with_stat(reading<proc::stat_fields> stat) { return {.stat = stat}; }
// Neither catches nor ignores the signal, so its stat settles nothing and the decision must go on
// to the folder and the threads.
const shown_process neither = with_stat({0, stat_of('S')});

// Puts an ancestor above the client's parent. The process catches the signal here, so a walk that
// finds no tie to the client ends in catches, and the two outcomes cannot be confused.
shown_process with_ancestor(pid_t id, reading<proc::stat_fields> stat) {
  shown_process shown = with_stat({0, stat_of('S', true)});
  // Started one tick after the process, unlike the default parent, which started one tick before
  // it. An ancestor that is older than the process cannot descend from it and would end the walk
  // before this id is reached.
  shown.others[::client_parent] = {0, {'S', id, started + 1, false, false}};
  shown.others[id] = stat;
  return shown;
}

// Takes the process by value, so a change to a shared one such as neither stays within the case.
template <typename change_type>
shown_process changed(shown_process shown, const change_type& change) {
  change(shown);
  return shown;
}

// Starts from neither, so only the threads and descriptors given here can decide.
shown_process with_threads(std::vector<shown_thread> threads,
                           std::vector<reading<signalfd_mask>> descriptors = {}) {
  shown_process shown = neither;
  shown.threads = std::move(threads);
  shown.descriptors = std::move(descriptors);
  return shown;
}

// The groups follow the order of the decision: how the id was found, the stat and folder, the ties
// to the client, the threads, the descriptors and the freezer. Many cases give a process that
// catches the signal, so that a refusal expected there must come from the earlier rule.
std::vector<process_case> process_cases() {
  // The three answers that a descriptor can give: a signalfd with the signal in its mask, a
  // signalfd without it, and something that is no signalfd. Only the first can take the signal.
  const reading<signalfd_mask> holds{0, signalfd_mask::holds};
  const reading<signalfd_mask> lacks{0, signalfd_mask::lacks};
  const reading<signalfd_mask> no_signalfd{0, signalfd_mask::none};
  return {
      // How the id was found.
      {"a_threads_id",
       located({.handle_error = ENOENT, .owner = reading<pid_t>{0, 4800}}),
       {finding::thread_of, false, 0, 0, 4800},
       false,
       {"stat"}},
      {"a_threads_id_on_an_older_kernel",
       located({.handle_error = EINVAL, .owner = reading<pid_t>{0, 4800}}),
       {finding::thread_of, false, 0, 0, 4800}},
      {"a_threads_id_by_id",
       located({.handle_error = ENOSYS, .owner = reading<pid_t>{0, 4800}}),
       {finding::thread_of, false, 0, 0, 4800}},
      {"no_process_of_that_id", located({.handle_error = ENOENT, .owner = reading<pid_t>{ENOENT}}),
       gives_error(finding::failed, ESRCH)},
      {"no_handle_for_lack_of_descriptors",
       located({.handle_error = EMFILE, .owner = reading<pid_t>{0, process_id}}),
       gives_error(finding::failed, EMFILE)},
      {"a_process_by_id",
       changed(
           located(
               {.handle_error = EPERM, .proc_id = {0, process_id}, .owner = reading<pid_t>{0, process_id}}),
           [](shown_process& s) {
             // The handle failed with EPERM, but the owner of the id is the process itself, so the
             // decision goes on by id, and the stat decides as usual.
             s.stat = {0, stat_of('S', true)};
           }),
       gives(finding::catches)},
      {"no_proc", located({.proc = target::proc_kind::missing}), gives(finding::no_proc), false, {"stat"}},
      {"another_namespace_not_visible",
       located({.proc = target::proc_kind::another_namespace, .proc_id = {0, 0}}),
       gives(finding::not_visible)},
      {"another_namespace_unreadable_handle",
       located({.proc = target::proc_kind::another_namespace, .proc_id = {ENODATA, 77}}),
       gives(finding::not_visible)},
      {"another_namespace_ended", located({.proc = target::proc_kind::another_namespace, .proc_id = {0, -1}}),
       gives_error(finding::failed, ESRCH)},
      {"another_namespace_by_id",
       located({.handle_error = ENOSYS, .proc = target::proc_kind::another_namespace}),
       gives(finding::not_visible)},

      // The look through the handle after each open, and the stat.
      {"ended_after_an_open",
       changed(neither, [](shown_process& s) { s.alive = {ESRCH}; }),
       gives_error(finding::failed, ESRCH),
       false,
       {"stat_of", "folder"}},
      {"not_permitted", changed(neither, [](shown_process& s) { s.alive = {EPERM}; }),
       gives_error(finding::failed, EPERM)},
      {"ended_once_its_stat_is_read",
       changed(with_stat({ENOENT}), [](shown_process& s) { s.alive = {ESRCH}; }),
       gives_error(finding::failed, ESRCH)},
      {"stat_gone", changed(with_stat({ENOENT}), [](shown_process& s) { s.alive = {ESRCH}; }),
       gives_error(finding::failed, ESRCH)},
      // It lives, but this /proc hides it (hidepid), or has not shown it yet.
      {"stat_hidden", with_stat({ENOENT}), gives(finding::not_visible)},
      {"stat_hidden_as_gone", with_stat({ESRCH}), gives(finding::not_visible)},
      {"stat_unreadable", with_stat({EACCES}), gives_error(finding::unreadable, EACCES, proc_file::stat)},
      {"stat_not_as_written", with_stat({io::unexpected_contents}),
       gives_error(finding::unreadable, io::unexpected_contents, proc_file::stat)},
      {"catches", with_stat({0, stat_of('S', true)}), gives(finding::catches), false, {"folder"}},
      {"ignores", with_stat({0, stat_of('S', false, true)}), gives(finding::ignores), false, {"folder"}},
      {"stopped_and_catches", with_stat({0, stat_of('T', true)}), gives(finding::catches)},
      {"a_zombie_that_caught_it",
       changed(with_stat({0, stat_of('Z', true)}), [](shown_process& s) { s.threads = {gone_thread(4821)}; }),
       gives(finding::zombie)},
      {"folder_unreadable", changed(neither, [](shown_process& s) { s.folder_error = EACCES; }),
       gives_error(finding::unreadable, EACCES, proc_file::folder)},
      {"folder_gone", changed(neither, [](shown_process& s) { s.folder_error = ENOENT; }),
       gives_error(finding::failed, ESRCH)},
      {"ended_once_its_folder_is_open",
       changed(neither,
               [](shown_process& s) {
                 // Alive at the first look through the handle and ended at the second. What was
                 // opened in between may belong to no live process, so the verdict is ESRCH and
                 // not what the folder shows.
                 s.alive = {0, ESRCH};
               }),
       gives_error(finding::failed, ESRCH)},
      {"ended_before_its_folder_is_open",
       changed(neither,
               [](shown_process& s) {
                 // The folder fails with ENOENT as well. The process has ended by then, so the
                 // caller gets ESRCH, the error for a process that is gone, rather than a
                 // complaint about a file.
                 s.alive = {0, ESRCH};
                 s.folder_error = ENOENT;
               }),
       gives_error(finding::failed, ESRCH)},
      {"task_unreadable", changed(neither, [](shown_process& s) { s.listing_error = EMFILE; }),
       gives_error(finding::unreadable, EMFILE, proc_file::task)},
      {"task_gone", changed(neither, [](shown_process& s) { s.listing_error = ENOENT; }),
       gives_error(finding::failed, ESRCH)},
      {"threads_listed_in_part",
       changed(with_threads({blocking_thread(4821)}), [](shown_process& s) { s.listing_error = EIO; }),
       gives_error(finding::unreadable, EIO, proc_file::task)},

      // The client's ancestors.
      {"the_clients_parent",
       changed(with_stat({0, stat_of('S', true)}),
               [](shown_process& s) { s.where.client_parent = process_id; }),
       gives(finding::ancestor),
       false,
       {"stat_of"}},
      {"above_an_ancestor_that_started_later",
       changed(with_ancestor(3000, {0, {'S', 2000, started + 1, false, false}}),
               [](shown_process& s) {
                 // The chain runs from 3999 to 3000 to 2000 to 4821, with starts 5001, 5001 and
                 // 5002 against 5000 for the process. None started before it, so the walk must go
                 // all the way up, even though 2000 started after its own child.
                 s.others[2000] = {0, {'S', process_id, started + 2, false, false}};
               }),
       gives(finding::ancestor)},
      {"above_an_ancestor_that_started_as_it_did",
       changed(with_ancestor(3000, {0, {'S', 2000, started, false, false}}),
               [](shown_process& s) {
                 // Both ancestors have the same start as the process, 5000. Ticks are coarse
                 // enough for that, so only a start strictly before the process's may end the
                 // walk.
                 s.others[2000] = {0, {'S', process_id, started, false, false}};
               }),
       gives(finding::ancestor)},
      {"the_parent_of_an_ancestor", with_ancestor(3000, {0, {'S', process_id, started + 1, false, false}}),
       gives(finding::ancestor)},
      {"no_ancestor_above_one_that_started_first",
       with_ancestor(3000, {0, {'S', process_id, started - 1, false, false}}), gives(finding::catches)},
      {"an_ancestor_that_ended",
       changed(with_ancestor(3000, {ESRCH}),
               [](shown_process& s) {
                 // 3000 is gone, and when the client's parent is read again it names 1 as its
                 // parent. The link to 3000 was real but has passed, so nothing is hidden and the
                 // verdict falls to the handler.
                 s.others_later[::client_parent] = {0, {'S', 1, started + 1, false, false}};
               }),
       gives(finding::catches)},
      {"the_process_below_an_ancestor_ended_too",
       changed(with_ancestor(3000, {ESRCH}),
               [](shown_process& s) { s.others_later[::client_parent] = {ENOENT}; }),
       gives(finding::catches)},
      // Still named as the parent of the one below: there, but hidden (hidepid).
      {"an_ancestor_hidden",
       with_ancestor(3000, {ENOENT}),
       {finding::ancestor_unseen, false, ENOENT, 0, 3000}},
      {"the_clients_parent_hidden",
       changed(neither, [](shown_process& s) { s.others.clear(); }),
       {finding::ancestor_unseen, false, ENOENT, 0, ::client_parent}},
      {"the_clients_parent_ended",
       changed(with_stat({0, stat_of('S', true)}),
               [](shown_process& s) {
                 // The client's parent cannot be read, but the client's own stat, read again, now
                 // names 1. The parent has ended and the client was handed on, which is no reason
                 // to refuse; with the old parent still named, it would be ancestor_unseen.
                 s.others.clear();
                 s.client_stat = {0, {'R', 1, started + 10, false, false}};
               }),
       gives(finding::catches),
       false,
       {"folder"}},
      {"above_the_top", with_ancestor(1, {0, {'S', 0, started, false, false}}), gives(finding::catches)},
      // Where /proc is another namespace's, by the ids it gives.
      {"above_the_client_in_another_namespace",
       changed(located({.proc = target::proc_kind::another_namespace, .proc_id = {0, 77}}),
               [](shown_process& s) {
                 // The /proc of another namespace knows the process as 77 and names it so as the
                 // parent of 3999. The walk must compare with that id and not with 4821, the one
                 // the client was given.
                 s.stat = {0, stat_of('S', true)};
                 s.others[::client_parent] = {0, {'S', 77, started + 1, false, false}};
               }),
       gives(finding::ancestor)},
      {"another_namespace_not_above_the_client",
       changed(located({.proc = target::proc_kind::another_namespace, .proc_id = {0, 77}}),
               [](shown_process& s) {
                 // The ancestors keep their defaults: 3999 has parent 1 and started at 4999,
                 // before the process. Nothing ties 77 to the client, and the handler counts.
                 s.stat = {0, stat_of('S', true)};
               }),
       gives(finding::catches)},

      // The leader of the client's session, or of its terminal's.
      {"the_clients_session_leader",
       changed(with_stat({0, stat_of('S', true)}),
               [](shown_process& s) { s.where.client_session = process_id; }),
       gives(finding::session_leader)},
      {"the_leader_of_the_clients_terminal",
       changed(with_stat({0, {'S', 1, started, false, true, process_id, 0x8801}}),
               [](shown_process& s) {
                 // One match among the three is enough, wherever it stands. The process leads the
                 // session of that terminal, as the session in its stat is its own id.
                 s.client_terminals = {0, 0x8801, 0};
               }),
       gives(finding::terminal_leader)},
      {"the_leader_of_another_terminal",
       changed(with_stat({0, {'S', 1, started, false, true, process_id, 0x8802}}),
               [](shown_process& s) {
                 // It leads a session, but on 0x8802, while the client's terminals are all 0x8801,
                 // so signalling it does not touch the client's terminal.
                 s.client_terminals = {0x8801, 0x8801, 0x8801};
               }),
       gives(finding::catches)},
      {"on_the_clients_terminal_but_no_leader",
       changed(with_stat({0, {'S', 1, started, false, true, 4000, 0x8801}}),
               [](shown_process& s) {
                 // The terminal matches, but the session is 4000 and not the process's own id. It
                 // leads nothing, and the client's terminals need not be read at all.
                 s.client_terminals = {0x8801, 0x8801, 0x8801};
               }),
       gives(finding::catches),
       false,
       {"client_terminals"}},
      {"a_leader_of_no_terminal",
       with_stat({0, {'S', 1, started, false, true, process_id, 0}}),
       gives(finding::catches),
       false,
       {"client_terminals"}},

      // The threads.
      {"no_thread_alive",
       changed(with_threads({gone_thread(4821), gone_thread(4822)}),
               [](shown_process& s) {
                 // The stat already shows a zombie and each thread has ended, so the verdict is
                 // zombie. With the same threads and a stat that showed it alive, the process
                 // ended in the meantime, which is a failure with ESRCH.
                 s.stat = {0, stat_of('Z')};
               }),
       gives(finding::zombie)},
      {"no_thread_at_all",
       changed(with_threads({}),
               [](shown_process& s) {
                 // An empty list of threads together with a dead process is the same finding as
                 // one whose threads have all ended.
                 s.stat = {0, stat_of('X')};
               }),
       gives(finding::zombie)},
      {"every_thread_ended_since_its_stat", with_threads({gone_thread(4821), gone_thread(4822)}),
       gives_error(finding::failed, ESRCH)},
      {"a_thread_exposed",
       with_threads({blocking_thread(4821), exposed_thread(4822), blocking_thread(4823)}),
       gives_thread(finding::not_handled, 4822),
       false,
       {"call 4823", "descriptors"}},
      {"a_thread_passing", with_threads({passing_thread(4821), blocking_thread(4822)}),
       gives_thread(finding::not_handled, 4821, true)},
      {"catches_by_a_threads_status", with_threads({gone_thread(4821), catching_thread(4822)}),
       gives_thread(finding::catches, 4822)},
      {"ignores_by_a_threads_status", with_threads({ignoring_thread(4821)}),
       gives_thread(finding::ignores, 4821)},
      {"a_threads_status_unreadable",
       with_threads({blocking_thread(4821), thread({0, outside_call}, {EMFILE}, 4822)}),
       gives_error(finding::unreadable, EMFILE, proc_file::status, 4822)},
      {"a_wait_unreadable", with_threads({blocking_thread(4821), wait_unreadable_thread(4822)}),
       gives_error(finding::wait_unreadable, EACCES, {}, 4822)},
      {"waits",
       with_threads({blocking_thread(4821), waiting_thread(4822), blocking_thread(4823)}),
       gives_thread(finding::waits_in_sigwait, 4822),
       true,
       {"descriptors"}},
      {"a_waiter_known_by_another_id",
       with_threads({blocking_thread(4821),
                     [] {
                       // Listed as 4822 but with another id in its status. The finding must name
                       // the thread by that one, so thread 3 is expected although each read was
                       // made under 4822.
                       shown_thread waiter = waiting_thread(4822);
                       waiter.status.value.id_below = 3;
                       return waiter;
                     }()}),
       gives_thread(finding::waits_in_sigwait, 3), true},
      {"a_thread_unreadable_by_this_procs_id",
       with_threads({blocking_thread(4821),
                     [] {
                       // Here the id stays 4822 although the status gives 3: an unreadable file is
                       // named with the id under which it stands in this /proc, or its path would
                       // be wrong.
                       shown_thread unreadable = thread({EMFILE}, {0, status('S', false)}, 4822);
                       unreadable.call = {io::unexpected_contents};
                       unreadable.status.value.id_below = 3;
                       return unreadable;
                     }()}),
       gives_error(finding::unreadable, io::unexpected_contents, proc_file::syscall, 4822)},
      {"waits_alone", with_threads({gone_thread(4821), waiting_thread(4822)}),
       gives_thread(finding::waits_in_sigwait, 4822), true},
      {"waits_beside_one_stopped", with_threads({stopped_thread(4821), waiting_thread(4822)}),
       gives_thread(finding::waits_in_sigwait, 4822), true},
      // Its mask may open at any moment, the signal pending for the process.
      {"waits_beside_one_blocking_for_now",
       with_threads({running_blocking_thread(4821), waiting_thread(4822)}),
       gives_thread(finding::runs_blocking, 4821, true), true},
      // Its mask may open once the call returns, and the signal is pending
      // for the process until the waiter takes it.
      {"waits_beside_a_mask_of_a_call", with_threads({own_mask_thread(4821), waiting_thread(4822)}),
       gives_thread(finding::own_mask, 4821, true), true},
      {"a_mask_of_a_call", with_threads({blocking_thread(4821), own_mask_thread(4822)}),
       gives_thread(finding::own_mask, 4822, true)},
      {"a_signalfd_takes_it",
       with_threads({blocking_thread(4821), blocking_thread(4822)}, {no_signalfd, holds}),
       gives(finding::reads_signalfd)},
      {"the_first_threads_descriptors",
       with_threads({gone_thread(4821), blocking_thread(4822), blocking_thread(4823)}, {holds}),
       gives(finding::reads_signalfd),
       false,
       {"descriptors 4821", "descriptors 4823"}},
      {"a_signalfd_beside_one_blocking_every_signal",
       with_threads({blocking_thread(4821), every_signal_blocked(4822)}, {holds}),
       gives(finding::reads_signalfd, true)},
      {"a_signalfd_beside_an_io_worker",
       with_threads({blocking_thread(4821), io_worker_thread(4822)}, {holds}),
       gives(finding::reads_signalfd)},
      {"an_io_worker_first",
       with_threads({io_worker_thread(4821), blocking_thread(4822)}, {holds}),
       gives(finding::reads_signalfd),
       false,
       {"descriptors 4821"}},
      {"a_signalfd_beside_one_blocking_for_now",
       with_threads({blocking_thread(4821), running_blocking_thread(4822)}, {holds}),
       gives_thread(finding::runs_blocking, 4822, true)},
      {"a_signalfd_of_a_stopped_process", with_threads({stopped_thread(4821)}, {holds}),
       gives(finding::reads_signalfd)},
      {"a_signalfd_for_other_signals", with_threads({blocking_thread(4821)}, {lacks, no_signalfd}),
       gives(finding::blocked_untaken, true)},
      {"nothing_takes_it", with_threads({blocking_thread(4821)}), gives(finding::blocked_untaken, true)},
      {"nothing_takes_it_now_and_it_is_stopped",
       with_threads({stopped_thread(4821), blocking_thread(4822)}, {no_signalfd}), gives(finding::stopped)},
      {"descriptors_unreadable",
       changed(with_threads({blocking_thread(4821), blocking_thread(4822)}),
               [](shown_process& s) { s.descriptors_error = EACCES; }),
       gives_error(finding::unreadable, EACCES, proc_file::fdinfo, 4821)},
      {"a_descriptor_unreadable", with_threads({blocking_thread(4821)}, {no_signalfd, {EMFILE}, holds}),
       gives_error(finding::unreadable, EMFILE, proc_file::fdinfo, 4821)},
      {"descriptors_listed_in_part",
       changed(with_threads({blocking_thread(4821)}, {no_signalfd}),
               [](shown_process& s) { s.descriptor_listing_error = EIO; }),
       gives_error(finding::unreadable, EIO, proc_file::fdinfo, 4821)},
      {"descriptors_gone_with_their_thread",
       changed(with_threads({blocking_thread(4821), blocking_thread(4822)}),
               [](shown_process& s) { s.descriptors_error = ENOENT; }),
       gives(finding::blocked_untaken, true)},
      {"a_descriptor_closed_as_it_was_read", with_threads({blocking_thread(4821)}, {{ENOENT}}),
       gives(finding::blocked_untaken, true)},

      // Frozen: what its threads show is where the freezer holds them.
      {"frozen_blocking",
       changed(with_threads({blocking_thread(4821)}),
               [](shown_process& s) {
                 // The thread would otherwise be found blocking with nothing to take the signal.
                 // That says little of a process held by the freezer, so the frozen state is
                 // reported instead.
                 s.frozen = {0, true};
               }),
       gives(finding::frozen)},
      {"frozen_exposed",
       changed(with_threads({exposed_thread(4821)}),
               [](shown_process& s) {
                 // Frozen replaces even an exposed thread, which is final among the threads: the
                 // place where the freezer holds it is not where it would be when running.
                 s.frozen = {0, true};
               }),
       gives(finding::frozen)},
      {"frozen_but_catching",
       changed(with_stat({0, stat_of('S', true)}),
               [](shown_process& s) {
                 // A handler stays in place while the process is frozen, and the signal is handled
                 // after the thaw. The freezer's state is therefore not even asked for.
                 s.frozen = {0, true};
               }),
       gives(finding::catches),
       false,
       {"frozen"}},
      {"frozen_zombie",
       changed(with_threads({gone_thread(4821)}),
               [](shown_process& s) {
                 // Thawing would not bring an ended process back, so zombie comes first and the
                 // freezer is not read.
                 s.stat = {0, stat_of('Z')};
                 s.frozen = {0, true};
               }),
       gives(finding::zombie),
       false,
       {"frozen"}},
      {"its_cgroup_unreadable",
       changed(with_threads({exposed_thread(4821)}), [](shown_process& s) { s.frozen = {EACCES}; }),
       gives_thread(finding::not_handled, 4821)},
  };
}

class deciding : public testing::TestWithParam<process_case> {};

TEST_P(deciding, on_what_is_read_of_the_process) {
  const process_case& test = GetParam();
  if (test.needs_the_calls && first_abi == nullptr) GTEST_SKIP() << "no call tables for this family";
  // The look is taken with a source of its own, so its notes hold only the reads of this case.
  canned_source source(test.shown);
  source.start_look();
  const verdict found = look(source);
  EXPECT_EQ(found.what, test.expected.what);
  EXPECT_EQ(found.passing, test.expected.passing);
  EXPECT_EQ(found.error, test.expected.error);
  // Cases built without a thread give 0, and the id is then left unchecked.
  if (test.expected.thread != 0) {
    EXPECT_EQ(found.thread, test.expected.thread);
  }
  EXPECT_EQ(found.process, test.expected.process);
  if (test.expected.file) {
    EXPECT_EQ(found.file, *test.expected.file);
  }
  for (const std::string& never : test.never_read) {
    // Each forbidden prefix is held against each read, and the read that broke the rule is printed
    // on failure.
    for (const std::string& read : source.asked) EXPECT_FALSE(read.starts_with(never)) << read;
  }
}

INSTANTIATE_TEST_SUITE_P(decision, deciding, testing::ValuesIn(process_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(decision, notifies_on_evidence_only_and_waits_for_what_may_change) {
  struct {
    finding what;
    bool notifies;
    bool may_change;
  } const cases[] = {
      {finding::catches, true, false},        {finding::ignores, true, false},
      {finding::reads_signalfd, true, false}, {finding::waits_in_sigwait, true, false},
      {finding::not_handled, false, true},    {finding::blocked_untaken, false, true},
      {finding::ancestor, false, false},      {finding::zombie, false, false},
      {finding::thread_of, false, false},     {finding::failed, false, false},
      {finding::no_proc, false, false},       {finding::not_visible, false, false},
      {finding::stopped, false, true},        {finding::own_mask, false, true},
      {finding::frozen, false, true},         {finding::wait_unreadable, false, true},
      {finding::unreadable, false, true},
  };
  // No row has both flags set: a finding that notifies is acted on at once, so waiting for it to
  // change would have no use. The number of the finding is printed, as that tells which row
  // failed.
  for (const auto& test : cases) {
    EXPECT_EQ(notifies(test.what), test.notifies) << static_cast<int>(test.what);
    EXPECT_EQ(may_change(test.what), test.may_change) << static_cast<int>(test.what);
  }
}

// A clock whose pauses pass at once, and which counts them.
struct fake_clock {
  // Moves only when pause() is called, or when a test adds to it to make a look take time. The
  // sums of the pauses are therefore exact, and waits of seconds take no real time.
  nanoseconds time{0};
  std::vector<nanoseconds> pauses;
  [[nodiscard]] nanoseconds now() const { return time; }
  void pause(nanoseconds length) {
    pauses.push_back(length);
    time += length;
  }
};

struct looks_case {
  const char* name;
  // Must not be empty, as the last verdict is the one repeated for the looks after it.
  std::vector<verdict> looks;  // the verdict of each look in turn; the last again after
  milliseconds wait;
  // With 0 the number of looks is not compared; the sums of the pauses are checked instead.
  std::size_t expected_looks;  // 0: as many as fit in the time
  finding expected;
};

void PrintTo(const looks_case& test, std::ostream* out) { *out << test.name; }

const verdict listening{finding::catches};
// The same finding with and without the passing flag is treated differently: this one is looked at
// again even when no time to wait was given, while the one below it is then taken at the first
// look.
const verdict passing_refusal{finding::not_handled, true};
const verdict lasting_refusal{finding::not_handled};
const verdict running_blocking{finding::runs_blocking, true};

// With no time to wait, a lasting verdict ends at the first look and a passing one gets a short
// run of looks. With time to wait, a lasting refusal that may change is looked at until the time
// is out, while one such as zombie still ends at once.
const std::vector<looks_case> looks_cases = {
    {"a_listener_at_once", {listening}, milliseconds(0), 1, finding::catches},
    {"a_listener_at_once_with_time_to_wait",
     {{finding::waits_in_sigwait}},
     milliseconds(2000),
     1,
     finding::waits_in_sigwait},
    {"a_lasting_refusal_at_once", {lasting_refusal}, milliseconds(0), 1, finding::not_handled},
    {"passing_then_lasting",
     {passing_refusal, passing_refusal, listening},
     milliseconds(0),
     3,
     finding::catches},
    {"passing_for_good", {passing_refusal}, milliseconds(0), 0, finding::not_handled},
    {"running_blocking_for_good", {running_blocking}, milliseconds(0), 0, finding::runs_blocking},
    {"running_blocking_then_asleep",
     {running_blocking, running_blocking, {finding::reads_signalfd}},
     milliseconds(0),
     3,
     finding::reads_signalfd},
    // A thread seen at its default at any look counts.
    {"running_blocking_then_exposed",
     {running_blocking, running_blocking, lasting_refusal, listening},
     milliseconds(0),
     3,
     finding::not_handled},
    {"every_thread_blocks_for_a_moment",
     {{finding::blocked_untaken, true}, {finding::reads_signalfd}},
     milliseconds(0),
     2,
     finding::reads_signalfd},
    {"a_zombie_with_time_to_wait", {{finding::zombie}}, milliseconds(2000), 1, finding::zombie},
    {"a_thread_with_time_to_wait", {{finding::thread_of}}, milliseconds(2000), 1, finding::thread_of},
    {"an_ancestor_with_time_to_wait", {{finding::ancestor}}, milliseconds(2000), 1, finding::ancestor},
    {"gone_with_time_to_wait",
     {{.what = finding::failed, .error = ESRCH}},
     milliseconds(2000),
     1,
     finding::failed},
    {"unreadable_with_time_to_wait",
     {{.what = finding::unreadable, .error = EACCES}, listening},
     milliseconds(2000),
     2,
     finding::catches},
    {"not_yet_set_up",
     {lasting_refusal, lasting_refusal, listening},
     milliseconds(2000),
     3,
     finding::catches},
    {"never_set_up", {lasting_refusal}, milliseconds(3000), 0, finding::not_handled},
    {"passing_with_time_to_wait",
     {passing_refusal, passing_refusal, listening},
     milliseconds(2000),
     3,
     finding::catches},
    {"passing_for_good_with_time_to_wait", {running_blocking}, milliseconds(3000), 0, finding::runs_blocking},
    {"a_mask_of_a_call_for_good", {{finding::own_mask, true}}, milliseconds(0), 0, finding::own_mask},
    // A thread that blocks every signal at every look does so for good.
    {"a_signalfd_beside_every_signal_blocked_for_good",
     {{finding::reads_signalfd, true}},
     milliseconds(0),
     0,
     finding::reads_signalfd},
    {"a_signalfd_beside_every_signal_blocked_then_exposed",
     {{finding::reads_signalfd, true}, {finding::reads_signalfd, true}, lasting_refusal},
     milliseconds(0),
     3,
     finding::not_handled},
};

class looking_again : public testing::TestWithParam<looks_case> {};

TEST_P(looking_again, looks_until_it_counts) {
  const looks_case& test = GetParam();
  fake_clock clock;
  // Counts the looks and also chooses the verdict: the index goes up at each call and is held at
  // the last one, so a list of three gives its third from the third look on.
  std::size_t looks = 0;
  const verdict found = look_until_it_counts(
      [&] { return test.looks[std::min(looks++, test.looks.size() - 1)]; }, clock, test.wait);
  EXPECT_EQ(found.what, test.expected);
  if (test.expected_looks != 0) {
    EXPECT_EQ(looks, test.expected_looks);
  }
  // A pause after the last look would only delay the answer, and a missing one would mean two
  // looks at practically the same moment.
  EXPECT_EQ(clock.pauses.size(), looks - 1) << "a pause between looks, and none after the last";
  // A pause of zero would spin without letting time pass, and one that is too long would notice a
  // change late.
  for (const nanoseconds pause : clock.pauses) {
    EXPECT_GT(pause, nanoseconds::zero());
    EXPECT_LE(pause, longest_pause);
  }
  const nanoseconds paused = std::accumulate(clock.pauses.begin(), clock.pauses.end(), nanoseconds{0});
  // Only cases whose last verdict is passing and which give no time to wait. The pause that
  // crosses the end of the run started before it, so the sum exceeds passing_run by less than one
  // pause.
  if (test.looks.back().passing && test.expected_looks == 0 && test.wait == milliseconds(0)) {
    EXPECT_GE(paused, passing_run) << "looked at again for a while";
    EXPECT_LT(paused, passing_run + longest_passing_pause);
    EXPECT_GE(looks, 50U) << "some fifty looks";
    EXPECT_LE(looks, 60U) << "some fifty looks";
    // Within the run the pauses are held to a smaller limit than in a wait for a process to set
    // itself up, since the states looked for here last only a moment.
    for (const nanoseconds pause : clock.pauses) EXPECT_LE(pause, longest_passing_pause);
  }
  // Exact equality, so the last pause must be cut to the time that remains; a full pause would run
  // past the 3000 ms of never_set_up.
  if (!test.looks.back().passing && test.expected_looks == 0) {
    EXPECT_EQ(paused, test.wait) << "looked at again for the time given, and no longer";
  }
}

INSTANTIATE_TEST_SUITE_P(decision, looking_again, testing::ValuesIn(looks_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Once the time to wait is out, a state that may be passing is looked at
// again as at first: a whole run of looks, starting with short pauses,
// however long the client has waited before.
TEST(looking_again, a_passing_state_at_the_end_of_a_wait_gets_a_whole_run) {
  fake_clock clock;
  std::size_t looks = 0;
  std::size_t passing_after = 0;  // the looks when the time was out
  const verdict found = look_until_it_counts(
      [&] {
        ++looks;
        // Both branches give the same verdict. The test is there only to find the first look at or
        // after 3000 ms, whose number the next line keeps.
        if (clock.now() < milliseconds(3000)) return running_blocking;
        if (passing_after == 0) passing_after = looks;
        return running_blocking;
      },
      clock, milliseconds(3000));
  EXPECT_EQ(found.what, finding::runs_blocking);
  // Ends the test on failure, unlike the checks around it, as the index below is passing_after - 1
  // and would wrap around at 0.
  ASSERT_GT(passing_after, 0U);
  EXPECT_GE(looks - passing_after, 49U) << "some fifty looks once the time was out";
  // Look number n is followed by the pause at index n - 1, so this is the pause right after the
  // look at which the time was out. A long one here would mean that the pauses had gone on growing
  // from the wait.
  EXPECT_EQ(clock.pauses.at(passing_after - 1), first_pause) << "the run starts with a short pause";
  EXPECT_GE(clock.now(), milliseconds(3000) + passing_run);
}

// The run of looks again lasts as long, however long each look takes: a
// process of many threads is looked at fewer times, not for longer.
TEST(looking_again, a_run_of_looks_counts_the_looks_time_too) {
  // From looks that take no time to looks of 300 ms, which alone use up the run.
  for (const nanoseconds look_takes : std::initializer_list<nanoseconds>{
           nanoseconds(0), milliseconds(1), milliseconds(30), milliseconds(300)}) {
    fake_clock clock;
    std::size_t looks = 0;
    const verdict found = look_until_it_counts(
        [&] {
          ++looks;
          // The time passes within the look, as it does when a process has many threads to read.
          // The clock must therefore be read again after each look, as a sum of the pauses alone
          // would fall short.
          clock.time += look_takes;
          return running_blocking;
        },
        clock, milliseconds(0));
    EXPECT_EQ(found.what, finding::runs_blocking);
    // The run starts only once a look has found a passing state, so the time of the first look
    // does not count towards it.
    const nanoseconds run = clock.now() - look_takes;  // from the end of the first look
    EXPECT_GE(run, passing_run) << look_takes.count();
    // The last pause may start just before the run is out, and a look follows it, so the run may
    // go over by less than one pause and one look together.
    EXPECT_LT(run, passing_run + look_takes + longest_passing_pause) << look_takes.count();
    if (look_takes >= milliseconds(300)) {
      EXPECT_EQ(looks, 2U) << "one look again, and no more";
    }
  }
}

// Each look reads the process anew: a state seen at one look counts for
// nothing at the next.
TEST(looking_again, reads_the_process_anew_at_each_look) {
  // Thread 4822 blocks the signal on a processor, so this look is passing although a signalfd
  // holds the signal. The two processes below differ from it in what that thread has come to.
  shown_process passing =
      with_threads({blocking_thread(4821), running_blocking_thread(4822)}, {{0, signalfd_mask::holds}});
  shown_process exposed = with_threads({blocking_thread(4821), exposed_thread(4822)});
  shown_process asleep =
      with_threads({blocking_thread(4821), blocking_thread(4822)}, {{0, signalfd_mask::holds}});
  // The same two passing looks end in opposite ways, by the third look alone: exposed gives a
  // refusal, and asleep lets the signalfd count.
  for (const auto& [then, expected] :
       {std::pair{exposed, finding::not_handled}, std::pair{asleep, finding::reads_signalfd}}) {
    // The third look is also the last of the list, so a fourth would show the same again; the
    // count below is what proves that none was taken.
    canned_source source(std::vector<shown_process>{passing, passing, then});
    fake_clock clock;
    EXPECT_EQ(examine(source, clock, milliseconds(0)).what, expected);
    // Counts the calls of start_look(), so a decision that judged twice on the readings of one
    // look would fall short of three.
    EXPECT_EQ(source.looks_started, 3);
  }
}

}  // namespace
