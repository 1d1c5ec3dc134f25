// What one read of a file gave, kept as data: its value, or why there is
// none. Whether an error means that a process or thread has gone, or that it
// could not be read, is the decision's to tell (client/decision.hpp).
#pragma once

namespace io {

// A file was read, but its text was not as the kernel writes it.
constexpr int unexpected_contents = -1;

template <typename value_type>
struct reading {
  int error = 0;  // 0, an errno, or unexpected_contents
  value_type value{};
  [[nodiscard]] bool ok() const { return error == 0; }
};

}  // namespace io
