#include "client/process_ref.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "client/proc_files.hpp"
#include "client/proc_text.hpp"

namespace handle {
namespace {

using evidence::proc_kind;
using evidence::reading;

proc_kind this_proc() {
  std::array<char, 32> link{};
  const ssize_t size = readlink("/proc/self", link.data(), link.size());
  if (size < 0) {
    struct statfs proc {};
    if (statfs("/proc", &proc) != 0 || proc.f_type != PROC_SUPER_MAGIC) return proc_kind::missing;
    return proc_kind::another_namespace;  // mounted, but this process is not in it
  }
  messages::path self;
  self.add(getpid());
  return std::string_view(link.data(), static_cast<std::size_t>(size)) == self.view()
             ? proc_kind::ours
             : proc_kind::another_namespace;
}

// The process's id in the namespace of this /proc, through its handle's
// fdinfo (ENODATA: a kernel that does not show it).
reading<pid_t> pid_of_handle(int handle) {
  messages::path name;
  name.add("/proc/self/fdinfo/").add(handle);
  std::array<char, 1024> buffer{};
  const auto info = proc_files::read_start(AT_FDCWD, name.c_str(), buffer);
  if (!info.ok()) return {info.error};
  const auto pid = proc::handle_pid(info.value);
  if (!pid) return {ENODATA};
  return {0, *pid};
}

// The process that the thread of this id belongs to, from the Tgid line near
// the start of its status.
reading<pid_t> process_of(pid_t id) {
  messages::path name;
  name.add("/proc/").add(id).add("/status");
  std::array<char, 512> buffer{};
  const auto status = proc_files::read_start(AT_FDCWD, name.c_str(), buffer);
  if (!status.ok()) return {status.error};
  const auto process = proc::status_process(status.value);
  if (!process) return {evidence::unexpected_contents};
  return {0, *process};
}

evidence::location locate(pid_t id, const descriptor& handle, int handle_error) {
  evidence::location where{.id = id, .handle_error = handle_error, .proc = this_proc()};
  const bool by_id = handle_error == ENOSYS || handle_error == EPERM;
  if (where.proc == proc_kind::ours) {
    where.proc_id = {0, id};
    // Not a process's id, or one that may be a thread's: its thread's folder tells.
    if (handle_error != 0 && (by_id || handle_error == ENOENT || handle_error == EINVAL)) {
      where.owner = process_of(id);
    }
  } else if (handle.valid()) {
    where.proc_id = pid_of_handle(handle.get());
  }
  return where;
}

}  // namespace

process_ref::process_ref(pid_t id)
    : handle_(open_process(id)), where_(locate(id, handle_, handle_.valid() ? 0 : errno)) {}

messages::path process_ref::folder_path() const {
  messages::path folder;
  folder.add("/proc/").add(where_.proc_id.value);
  return folder;
}

int process_ref::send(int signal) const { return send_signal(where_.id, handle_, signal); }

}  // namespace handle
