// The server's output: whole lines, the id line first, and none lost while
// a reader is there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "line_rules.hpp"

namespace server {

// The status with which a shell reports a process ended by the signal.
constexpr int status_of_death_by(int signal_number) { return 128 + signal_number; }

// Writes lines of a decimal number and a newline to a descriptor that may be
// non-blocking (a parent that shares a pipe or terminal may have made it
// so), that may take only part of a write (a full file system), or that may
// refuse every write (closed, /dev/full). Async-signal-safe: a signal
// handler writes with it.
class line_output {
 public:
  explicit constexpr line_output(int fd) : fd_(fd) {}

  // The id line. Where the output does not take it whole now, it is kept,
  // and written before any report line once the output takes writes again.
  void put_first(int value);

  // A report line, written with one write(2) when the output takes it, after
  // what is left of the id line or of a cut line (see line_rules.hpp); dropped
  // when those cannot go out yet, or when the output refuses it whole. Sleeps
  // for room on a full non-blocking output. When the reader has gone, ends
  // the process as SIGPIPE does. Under a file size limit, a line that would
  // pass it is not begun: it is dropped where SIGXFSZ is ignored, and
  // otherwise the process ends by SIGXFSZ, as the kernel would end it after
  // writing the part that fits.
  void put(int value);

 private:
  void start(int value, bool first);
  // Writes what is left of the pending line, or gives it up; says whether
  // none is left pending.
  bool write_pending();
  // One write of what is left of the line: the step after it, write to go
  // on (also after sleeping until there is room), or what the output's refusal leaves.
  step write_rest(bool to_a_file);
  [[nodiscard]] pending_line pending() const;
  // The output as a regular file now; none for any other output.
  std::optional<file_state> file_now();

  // Only a regular file open for writing has a size limit.
  enum class output_kind { not_yet_known, writable_regular_file, other };

  int fd_;
  output_kind kind_ = output_kind::not_yet_known;
  bool sigxfsz_ignored_ = false;
  bool first_ = false;  // the line in line_ is the id line
  char line_[16] = {};
  std::size_t size_ = 0;      // of the line in line_
  std::size_t written_ = 0;   // of it so far: less than size_ for a pending line
  std::uint64_t cut_at_ = 0;  // in a file, where its written part ends
};

}  // namespace server
