#include "client/decision.hpp"

#include <algorithm>
#include <cerrno>

namespace evidence {
namespace {

// Only these say that a thread or process has gone; any other error is a
// failure to look, and no evidence.
constexpr bool has_gone(int error) { return error == ENOENT || error == ESRCH; }

decision failed(int error) { return {finding::failed, true, error}; }

decision unreadable(std::string_view file, int error) {
  decision refused{finding::unreadable, true, error};
  refused.file.add(file);
  return refused;
}

// A thread's file, relative to the process's folder.
messages::path file_of(const thread_snapshot& thread, std::string_view name) {
  messages::path file;
  if (!thread.process_folder) file.add("task/").add(thread.id).add("/");
  return file.add(name);
}

// The id given, and how it was found: a process of this /proc.
std::optional<decision> decide_location(const location& where) {
  // ENOSYS: a kernel before 5.3; EPERM: a filter that refuses handles. The
  // checks and the send go by id instead.
  const bool by_id = where.handle_error == ENOSYS || where.handle_error == EPERM;
  const bool a_thread = where.owner && where.owner->ok() && where.owner->value != where.id;
  if (where.handle_error != 0 && !by_id) {
    // ENOENT (EINVAL before Linux 6.9): not a process's id, perhaps a thread's.
    if (where.handle_error != ENOENT && where.handle_error != EINVAL) return failed(where.handle_error);
    if (a_thread) return decision{finding::thread_of, true, 0, where.owner->value};
    return failed(ESRCH);
  }
  // By id, a thread's id names its thread's folder.
  if (by_id && a_thread) return decision{finding::thread_of, true, 0, where.owner->value};
  if (where.proc == proc_kind::missing) return decision{finding::no_proc};
  if (where.proc == proc_kind::another_namespace) {
    if (by_id || !where.proc_id.ok() || where.proc_id.value == 0) return decision{finding::not_visible};
    if (where.proc_id.value < 0) return failed(ESRCH);
  }
  return std::nullopt;
}

// What one thread shows, on its own.
enum class thread_finding {
  gone,
  blocks,
  waits,            // asleep in a sigwait call whose set holds the signal
  exposed,          // would take it with its default action, and is settled so
  passing,          // would take it now, but may be on its way into a wait
  blocks_passing,   // blocks it, but on a processor: perhaps in a call with a mask of its own, for a moment
  own_mask,         // shows it blocked, by the mask of the call it sleeps in
  wait_unreadable,  // where it is could not be read
  unreadable,       // its text was not as the kernel writes it, or its status could not be read
};

struct thread_look {
  thread_finding what;
  int error = 0;
  messages::path file{};  // with unreadable
};

// Where a thread that does not block the signal is: asleep in a sigwait call
// for it, or not. Outside a call, or in another, it takes the signal with
// its default action; unless it is on a processor, on its way into a wait.
// Whether a read of the thread failed because the thread has gone: by its
// own error, or by its folder's, looked at after a text that did not parse.
bool thread_gone(const thread_snapshot& thread, int error) {
  return has_gone(error) || has_gone(thread.folder_error);
}

// A read of where the thread waits that failed.
thread_look wait_not_read(const thread_snapshot& thread, int error) {
  return {thread_gone(thread, error) ? thread_finding::gone : thread_finding::wait_unreadable, error};
}

thread_look judge_wait(const thread_snapshot& thread, const proc::syscall_line& call) {
  const proc::set_widths widths = call.where == proc::syscall_line::place::in_call
                                      ? proc::awaited_set_widths(call.number, call.arguments[0])
                                      : proc::set_widths{false, false};
  if (!widths.any())
    return {thread.status.value.state == 'R' ? thread_finding::passing : thread_finding::exposed};
  if (!thread.sleeps_in_sigwait) return {thread_finding::wait_unreadable, ENODATA};
  const reading<bool>& sleeps = *thread.sleeps_in_sigwait;
  if (!sleeps.ok()) return wait_not_read(thread, sleeps.error);
  if (!sleeps.value) return {thread_finding::passing};  // entering or leaving it
  // A number that two ABIs of different widths share is read both ways, and
  // both must hold it.
  bool holds = true;
  for (const auto* set :
       {widths.narrow ? &thread.narrow_set_holds : nullptr, widths.wide ? &thread.wide_set_holds : nullptr}) {
    if (set == nullptr) continue;
    if (!*set) return {thread_finding::wait_unreadable, ENODATA};
    if (!(*set)->ok()) return {thread_finding::wait_unreadable, (*set)->error};
    holds = holds && (*set)->value;
  }
  if (!thread.call_again) return {thread_finding::wait_unreadable, ENODATA};
  if (!thread.call_again->ok()) return wait_not_read(thread, thread.call_again->error);
  // Left, or left and came back, while its set was read: it may be on its way.
  if (!(thread.call_again->value == call)) return {thread_finding::passing};
  return {holds ? thread_finding::waits : thread_finding::exposed};
}

thread_look judge(const thread_snapshot& thread) {
  if (!thread.status.ok()) {
    if (thread_gone(thread, thread.status.error)) return {thread_finding::gone};
    return {thread_finding::unreadable, thread.status.error, file_of(thread, "status")};
  }
  const proc::status_fields& status = thread.status.value;
  if (proc::has_ended(status.state)) return {thread_finding::gone};
  if (!thread.call) return {thread_finding::wait_unreadable, ENODATA};
  if (!thread.call->ok()) {
    const int error = thread.call->error;
    if (thread_gone(thread, error)) return {thread_finding::gone};
    if (error == unexpected_contents) return {thread_finding::unreadable, error, file_of(thread, "syscall")};
    return {thread_finding::wait_unreadable, error};
  }
  const proc::syscall_line& call = thread.call->value;
  using place = proc::syscall_line::place;
  if (status.blocks) {
    // The mask it shows may be a call's, for as long as the call sleeps.
    if (call.where == place::running) return {thread_finding::blocks_passing};
    return {proc::shows_a_mask_of_the_call(call) ? thread_finding::own_mask : thread_finding::blocks};
  }
  if (call.where == place::running) return {thread_finding::passing};
  return judge_wait(thread, call);
}

}  // namespace

decision decide(const snapshot& seen) {
  if (const auto located = decide_location(seen.where)) return *located;
  if (seen.check_error != 0) return failed(seen.check_error);

  // The common case, from the one file: caught or ignored.
  if (!seen.stat) return {finding::needs_stat};
  if (!seen.stat->ok())
    return has_gone(seen.stat->error) ? failed(ESRCH) : unreadable("stat", seen.stat->error);
  if (seen.stat->value.catches) return {finding::catches};
  if (seen.stat->value.ignores) return {finding::ignores};

  if (seen.folder_error != 0)
    return has_gone(seen.folder_error) ? failed(ESRCH) : unreadable("", seen.folder_error);
  if (!seen.threads) return {finding::needs_threads};  // read only after the folder opened
  if (!seen.threads->ok())
    return has_gone(seen.threads->error) ? failed(ESRCH) : unreadable("task", seen.threads->error);
  const std::span<const thread_snapshot> threads = seen.threads->value;

  // The dispositions are the process's: the latest reading of them counts.
  const auto latest = std::find_if(threads.rbegin(), threads.rend(),
                                   [](const thread_snapshot& thread) { return thread.status.ok(); });
  if (latest != threads.rend() && latest->status.value.catches) return {finding::catches};
  if (latest != threads.rend() && latest->status.value.ignores) return {finding::ignores};

  int blocking = 0;
  bool passing = false;
  bool blocking_passing = false;
  std::optional<thread_look> unreadable_wait;
  pid_t waiting = 0;
  pid_t own_mask = 0;
  for (const thread_snapshot& thread : threads) {
    const thread_look seen_thread = judge(thread);
    switch (seen_thread.what) {
      case thread_finding::gone:
        break;
      case thread_finding::unreadable:
        return {finding::unreadable, true, seen_thread.error, 0, seen_thread.file};
      case thread_finding::exposed:
        return {finding::not_handled};
      case thread_finding::passing:
        passing = true;
        break;
      case thread_finding::blocks_passing:
        blocking_passing = true;
        ++blocking;
        break;
      case thread_finding::blocks:
        ++blocking;
        break;
      case thread_finding::own_mask:
        if (own_mask == 0) own_mask = thread.id;
        break;
      case thread_finding::waits:
        if (waiting == 0) waiting = thread.id;
        break;
      case thread_finding::wait_unreadable:
        if (!unreadable_wait) unreadable_wait = seen_thread;
        break;
    }
  }
  if (passing) return {finding::not_handled, false};
  if (unreadable_wait) return {finding::wait_unreadable, true, unreadable_wait->error};
  // A thread that sleeps in sigwait for it takes it at once, since every
  // other thread blocks it for now, whatever mask a call gave them.
  if (waiting != 0) return {finding::waits_in_sigwait, true, 0, waiting};
  if (own_mask != 0) return {finding::own_mask, true, 0, own_mask};
  if (blocking == 0) return {finding::zombie};

  // Every thread blocks it: it stays pending until it is read from a signalfd.
  if (!seen.signalfd_holds) return {finding::needs_signalfds};
  if (!seen.signalfd_holds->ok()) {
    const int error = seen.signalfd_holds->error;
    // The thread whose folder showed the descriptors has ended: another may show them.
    if (has_gone(error)) return {finding::blocked_untaken, false};
    messages::path file;
    if (seen.signalfd_thread != 0) file.add("task/").add(seen.signalfd_thread).add("/");
    return unreadable(file.add("fdinfo").view(), error);
  }
  // A thread on a processor may be on its way into a call with a mask of its
  // own, or out of one: it counts once it has stayed so for a while.
  if (seen.signalfd_holds->value) return {finding::reads_signalfd, !blocking_passing};
  // Nothing takes it: a thread not yet run, or one about to start a
  // program, blocks every signal for a moment.
  return {finding::blocked_untaken, false};
}

}  // namespace evidence
