/*
 * Turns a verdict into the words that follow a process id in a message. A switch over the finding
 * picks the phrase and fills in the thread, process, file or error that the verdict carries for
 * it; a refusal starts from that same phrase and adds the time waited and the outcome. The text is
 * built in fixed buffers and returned by value, so what exceeds their capacity is cut.
 */
#include "client/findings.hpp"

#include <array>
#include <cstring>
#include <string_view>

#include "client/proc_files.hpp"

namespace findings {
namespace {

using decision::finding;
using decision::proc_file;

// Shared start of the phrases whose finding leaves the question open; only the cause follows it.
constexpr std::string_view cannot_tell = "cannot tell whether it handles SIGUSR1: ";

// The file's name in the process's folder.
messages::short_text file_name(const decision::verdict& found) {
  // Relative to the process's folder and empty for the folder itself, so that for process 42 the
  // message names "/proc/42/". The per-thread files need found.thread to be set, since it becomes
  // part of the path.
  messages::short_text name;
  switch (found.file) {
    case proc_file::folder:
      return name;
    case proc_file::stat:
      return name.add("stat");
    case proc_file::task:
      return name.add("task");
    case proc_file::status:
      return proc_files::thread_file(found.thread, "status");
    case proc_file::syscall:
      return proc_files::thread_file(found.thread, "syscall");
    case proc_file::fdinfo:
      return proc_files::thread_file(found.thread, "fdinfo");
  }
  return name;
}

// Seconds as --wait takes them: "3", "0.5", "1.25".
void add_seconds(messages::message& text, std::chrono::milliseconds length) {
  // 1050 ms gives 1 before the point and 50 thousandths after it. The digits are taken one by one
  // as '0', '5', '0', because adding 50 as a number would lose the leading zero and read as 1.50.
  const auto count = static_cast<long>(length.count());
  text.add(count / 1000);
  const long thousandths = count % 1000;
  if (thousandths == 0) return;
  const std::array<char, 3> digits = {static_cast<char>('0' + thousandths / 100),
                                      static_cast<char>('0' + thousandths / 10 % 10),
                                      static_cast<char>('0' + thousandths % 10)};
  // Trailing zeros go, so 1050 ms ends as "1.05". The thousandths are not zero here, so some digit
  // stops the loop before shown reaches 0.
  std::size_t shown = digits.size();
  while (digits.at(shown - 1) == '0') --shown;
  text.add(".").add({digits.data(), shown});
}

}  // namespace

messages::message refusal(const decision::verdict& found, pid_t proc_id, std::chrono::milliseconds waited) {
  messages::message text = described(found, proc_id);
  if (found.what == finding::failed) return text;
  if (waited > std::chrono::milliseconds::zero() && decision::may_change(found.what)) {
    text.add(" (waited ");
    add_seconds(text, waited);
    text.add(" s)");
  }
  return text.add("; nothing sent");
}

// The switch has no default, so a compiler can warn of a finding without a phrase. Cases that use
// found.thread, found.process or found.error rely on the verdict having that field filled in.
messages::message described(const decision::verdict& found, pid_t proc_id) {
  messages::message text;
  switch (found.what) {
    case finding::catches:
      return text.add("catches SIGUSR1");
    case finding::ignores:
      return text.add("ignores SIGUSR1");
    case finding::reads_signalfd:
      return text.add("reads SIGUSR1 from a signalfd");
    case finding::waits_in_sigwait:
      return text.add("thread ").add(found.thread).add(" waits for SIGUSR1 in sigwait");
    case finding::not_handled:
      return text.add("does not handle SIGUSR1");
    case finding::blocked_untaken:
      return text.add("blocks SIGUSR1, but nothing takes it");
    case finding::ancestor:
      return text.add("started this client");
    case finding::session_leader:
      return text.add("leads this client's session");
    case finding::terminal_leader:
      return text.add("leads the session of this client's terminal");
    case finding::ancestor_unseen:
      return text.add("cannot tell whether it started this client: ancestor ")
          .add(found.process)
          .add(" is not visible in this /proc");
    case finding::zombie:
      return text.add("not running (a zombie)");
    case finding::thread_of:
      return text.add("a thread of process ").add(found.process).add(", not a process");
    case finding::failed:
      // add() copies the words at once, which matters because a later strerror call may overwrite
      // what this one returned.
      return text.add(std::strerror(found.error));
    case finding::no_proc:
      return text.add(cannot_tell).add("no /proc");
    case finding::not_visible:
      return text.add(cannot_tell).add("not visible in this /proc");
    case finding::stopped:
      return text.add(cannot_tell).add("it is stopped");
    case finding::frozen:
      return text.add(cannot_tell).add("it is frozen");
    case finding::own_mask:
      return text.add(cannot_tell)
          .add("thread ")
          .add(found.thread)
          .add(" waits with a signal mask of its own");
    case finding::runs_blocking:
      return text.add(cannot_tell)
          .add("thread ")
          .add(found.thread)
          .add(" runs with it blocked, perhaps for now");
    case finding::wait_unreadable:
      return text.add(cannot_tell)
          .add("its wait could not be read (")
          .add(std::strerror(found.error))
          .add(")");
    case finding::unreadable:
      // For thread 57 of process 42 this names /proc/42/task/57/status, a path in the /proc that
      // proc_id belongs to.
      text.add(cannot_tell).add("cannot read /proc/").add(proc_id).add("/").add(file_name(found).view());
      return text.add(": ").add(found.error != io::unexpected_contents ? std::strerror(found.error)
                                                                       : "unexpected contents");
  }
  return text;
}

}  // namespace findings
