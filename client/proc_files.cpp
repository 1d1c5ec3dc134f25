/*
 * Reads /proc in three ways: the start of a file in one read, a file line by line, and a folder
 * name by name. The two iterators refill a buffer of their own when it runs out, and their next()
 * returns false both at the end and on an error, which error_ tells apart. The views handed out
 * point into those buffers, so a name or line must be used before the next call.
 */
#include "client/proc_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace proc_files {
namespace {

constexpr int open_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;

}  // namespace

reading<std::string_view> read_open(int file, std::span<char> buffer) {
  // One read: /proc writes a file of one record whole, or as much of it as
  // the buffer takes.
  const ssize_t got = read(file, buffer.data(), buffer.size());
  if (got < 0) return {errno};
  return {0, {buffer.data(), static_cast<std::size_t>(got)}};
}

// The text lies in the caller's buffer, so it outlives the descriptor, which closes on return.
reading<std::string_view> read_start(int folder, const char* name, std::span<char> buffer) {
  const io::descriptor file(openat(folder, name, open_flags));
  if (!file.valid()) return {errno};
  return read_open(file.get(), buffer);
}

lines::lines(int folder, const char* name) : file_(openat(folder, name, open_flags)) {
  if (!file_.valid()) error_ = errno;
}

bool lines::next(std::string_view& line) {
  for (;;) {
    const char* const newline = std::find(buffer_.data() + start_, buffer_.data() + end_, '\n');
    if (newline != buffer_.data() + end_) {
      const std::size_t at = start_;
      start_ = static_cast<std::size_t>(newline - buffer_.data()) + 1;
      // This newline ends a line too long for the buffer: its tail is dropped, and the next line
      // is handed out as usual.
      if (std::exchange(passing_over_, false)) continue;
      line = {buffer_.data() + at, static_cast<std::size_t>(newline - buffer_.data()) - at};
      return true;
    }
    // Keep the start of the line, and read more after it.
    if (start_ == 0 && end_ == buffer_.size()) {
      // A full buffer without a newline is emptied, which also leaves room for the read below; a
      // read of no bytes would look like the end of the file.
      passing_over_ = true;
      end_ = 0;
    }
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    if (!file_.valid()) return false;
    const ssize_t got = read(file_.get(), buffer_.data() + end_, buffer_.size() - end_);
    if (got <= 0) {
      if (got < 0) error_ = errno;
      return false;
    }
    end_ += static_cast<std::size_t>(got);
  }
}

bool entries::next(std::string_view& name) {
  for (;;) {
    if (at_ == size_) {
      const ssize_t got = getdents64(folder_, records_.data(), records_.size());
      if (got <= 0) {
        if (got < 0) error_ = errno;
        return false;
      }
      at_ = 0;
      size_ = static_cast<std::size_t>(got);
    }
    dirent64 entry{};
    // Records vary in length and the last may be shorter than a dirent64, so the copy stops at the
    // end of what was filled in.
    std::memcpy(&entry, records_.data() + at_, std::min(sizeof entry, size_ - at_));
    // Taken from records_ and not from entry, which is gone once this returns.
    const char* const entry_name = records_.data() + at_ + offsetof(dirent64, d_name);
    at_ += entry.d_reclen;
    name = entry_name;
    if (name != "." && name != "..") return true;
  }
}

messages::short_text thread_file(pid_t thread, std::string_view name) {
  messages::short_text file;
  return file.add("task/").add(thread).add("/").add(name);
}

}  // namespace proc_files
