#include "client/process_ref.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "client/proc_files.hpp"
#include "client/proc_text.hpp"

namespace target {
namespace {

using io::reading;

// By number: the C library's own declarations of these calls (glibc 2.36)
// cannot be used from C++. A handle, or -1 with errno set.
int open_handle(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0U)); }

// The client as this /proc shows it, from its own status: none where this
// /proc does not show it.
std::optional<proc::own_status> own_status() {
  proc::own_status_lines own;
  proc_files::lines lines(AT_FDCWD, "/proc/self/status");
  for (std::string_view line; lines.next(line) && own.take(line);) {
  }
  if (lines.error() != 0) return std::nullopt;
  return own.fields();
}

// Whether /proc is mounted, and whether it is this namespace's: its own
// status lists the client's ids from this /proc's namespace down to its
// own, one where they are the same. An id that is the same in two
// namespaces tells nothing: only where no list can be had (a kernel before
// 4.1, or no descriptor left to read it) is the id all there is.
proc_kind kind_of_proc(const std::optional<proc::own_status>& self) {
  if (self && self->namespaces)
    return *self->namespaces == 1 ? proc_kind::ours : proc_kind::another_namespace;
  std::array<char, 32> link{};
  const ssize_t size = readlink("/proc/self", link.data(), link.size());
  if (size < 0) {
    struct statfs proc {};
    if (statfs("/proc", &proc) != 0 || proc.f_type != PROC_SUPER_MAGIC) return proc_kind::missing;
    return proc_kind::another_namespace;  // mounted, but this process is not in it
  }
  messages::short_text id;
  id.add(getpid());
  return std::string_view(link.data(), static_cast<std::size_t>(size)) == id.view()
             ? proc_kind::ours
             : proc_kind::another_namespace;
}

// The process's id in the namespace of this /proc, through its handle's
// fdinfo (ENODATA: a kernel that does not show it).
reading<pid_t> pid_of_handle(int handle) {
  messages::short_text name;
  name.add("/proc/self/fdinfo/").add(handle);
  std::array<char, 256> buffer{};
  const auto info = proc_files::read_start(AT_FDCWD, name.c_str(), buffer);
  if (!info.ok()) return {info.error};
  const auto pid = proc::handle_pid(info.value);
  if (!pid) return {ENODATA};
  return {0, *pid};
}

// The process that the thread of this id belongs to, from the Tgid line near
// the start of its status.
reading<pid_t> process_of(pid_t id) {
  messages::short_text name;
  name.add("/proc/").add(id).add("/status");
  proc_files::lines lines(AT_FDCWD, name.c_str());
  for (std::string_view line; lines.next(line);) {
    if (const auto process = proc::status_process(line)) return {0, *process};
  }
  return {lines.error() != 0 ? lines.error() : io::unexpected_contents};
}

location locate(pid_t id, const io::descriptor& handle, int handle_error) {
  const std::optional<proc::own_status> self = own_status();
  location where{.id = id, .handle_error = handle_error, .proc = kind_of_proc(self)};
  if (self) {
    where.client_parent = self->parent;
    where.client_namespaces_below = self->namespaces.value_or(1) - 1;
    // Its session as this namespace numbers it where no list is shown.
    where.client_session = self->session.value_or(where.proc == proc_kind::ours ? getsid(0) : 0);
  } else if (where.proc == proc_kind::ours) {
    where.client_parent = getppid();
    where.client_session = getsid(0);
  }
  if (where.proc == proc_kind::ours) {
    where.proc_id = {0, id};
    if (!handle.valid()) where.owner = process_of(id);
  } else if (handle.valid()) {
    where.proc_id = pid_of_handle(handle.get());
  }
  return where;
}

}  // namespace

process_ref::process_ref(pid_t id)
    : handle_(open_handle(id)), where_(locate(id, handle_, handle_.valid() ? 0 : errno)) {}

messages::short_text process_ref::folder_path() const {
  messages::short_text folder;
  folder.add("/proc/").add(where_.proc_id.value);
  return folder;
}

int process_ref::send(int signal) const {
  const long result = handle_.valid() ? syscall(SYS_pidfd_send_signal, handle_.get(), signal, nullptr, 0U)
                                      : kill(where_.id, signal);
  return result == 0 ? 0 : errno;
}

}  // namespace target
