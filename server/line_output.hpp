// The server's output: whole lines, and none lost while a reader is there.
#pragma once

#include <cstddef>

namespace server {

// Writes lines of a decimal number and a newline to a descriptor that may be
// non-blocking (a parent that shares a pipe or terminal may have made it
// so), that may take only part of a write (a full file system, a file size
// limit), or that may refuse every write (closed, /dev/full). Async-signal-
// safe: a signal handler writes with it.
class line_output {
 public:
  explicit constexpr line_output(int fd) : fd_(fd) {}

  // The id line. Where the output does not take it whole now, it is kept,
  // and written before any report line once the output takes writes again.
  void put_first(int value);

  // Writes a report line with one write(2) when the output takes it. Waits
  // for room on a full non-blocking output. When a write takes only part of
  // the line and the rest cannot be written now, keeps the rest and writes
  // it first next time: a line is never torn, and a new one that cannot
  // follow it, or the id line, yet is dropped, as is one the output refuses
  // outright. When the
  // reader has gone, ends the process as SIGPIPE does. When the line would
  // pass the file size limit and SIGXFSZ is not ignored, ends the process by
  // SIGXFSZ before writing any of it, rather than after the part that fits.
  void put(int value);

 private:
  void start(int value);
  // Writes what is left of the line; says whether all of it went out.
  bool write_rest();
  // Whether a write of that many bytes would pass the file size limit,
  // where SIGXFSZ would end the process.
  bool passes_size_limit(std::size_t bytes);

  enum class size_limit { not_yet_known, applies, does_not_apply };

  int fd_;
  size_limit size_limit_ = size_limit::not_yet_known;
  char line_[16] = {};
  std::size_t size_ = 0;     // of the line in line_
  std::size_t written_ = 0;  // of it so far: less than size_ only for a torn line
};

}  // namespace server
