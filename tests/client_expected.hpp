// What the client's tests expect of it, and of where they run it.
#pragma once

#include <unistd.h>

#include <cstring>
#include <string>

namespace expected {

// AddressSanitizer reads its options, and checks for leaks, through /proc.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

inline bool is_root() { return geteuid() == 0; }

// Why the client sends nothing, after "client: ID: ".
inline const std::string not_handled = "does not handle SIGUSR1; nothing sent";
inline const std::string blocked_untaken = "blocks SIGUSR1, but nothing takes it; nothing sent";
inline const std::string cannot_tell = "cannot tell whether it handles SIGUSR1: ";
// The thread is the target's main thread, whose id is the process's.
inline const std::string own_mask =
    cannot_tell + "thread {pid} waits with a signal mask of its own; nothing sent";

inline const std::string stopped = cannot_tell + "it is stopped; nothing sent";
inline const std::string ancestor = "started this client; nothing sent";

// The client's message about a process.
inline std::string about(const std::string& id, const std::string& reason) {
  return "client: " + id + ": " + reason + "\n";
}

// The refusal for a file of the process's folder that could not be read.
inline std::string unreadable(const std::string& id, const std::string& file, int error) {
  return about(id, cannot_tell + "cannot read /proc/" + id + "/" + file + ": " + std::strerror(error) +
                       "; nothing sent");
}

}  // namespace expected
