// Reading /proc's files and folders: each read's text, or its error, as
// data, in small buffers of the caller's or the reader's, never on the heap.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "client/descriptor.hpp"
#include "client/messages.hpp"
#include "client/reading.hpp"

namespace proc_files {

using io::reading;

// The file of that name, relative to a folder (AT_FDCWD: a path), from its
// start to its end or as far as the buffer holds, in one read: the fields
// that the client reads come first in each file.
reading<std::string_view> read_start(int folder, const char* name, std::span<char> buffer);
// The same, from a file already open.
reading<std::string_view> read_open(int file, std::span<char> buffer);

// The lines of a file, one by one, without their newlines. A line too long
// for the buffer is passed over: only a status file's Groups: line is, which
// may list 65,536 groups, and the client reads none of them.
class lines {
 public:
  lines(int folder, const char* name);
  // The next line; false at the end of the file, or where it could not be
  // opened or read: error() says which.
  bool next(std::string_view& line);
  [[nodiscard]] int error() const { return error_; }

 private:
  io::descriptor file_;
  int error_ = 0;
  std::array<char, 256> buffer_{};
  std::size_t start_ = 0;      // of the next line in the buffer
  std::size_t end_ = 0;        // of what the buffer holds
  bool passing_over_ = false;  // the rest of a line too long for the buffer
};

// The names in a folder, one by one, but "." and "..".
class entries {
 public:
  explicit entries(int folder) : folder_(folder) {}
  // The next name; false at the end, or where the folder could not be read:
  // error() says which.
  bool next(std::string_view& name);
  [[nodiscard]] int error() const { return error_; }

 private:
  int folder_;
  int error_ = 0;
  std::array<char, 1024> records_{};  // getdents64's
  std::size_t at_ = 0;
  std::size_t size_ = 0;
};

// A thread's file, relative to its process's folder.
messages::short_text thread_file(pid_t thread, std::string_view name);

}  // namespace proc_files
