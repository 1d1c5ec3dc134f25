#include "client/proc_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "client/handle.hpp"

namespace proc_files {
namespace {

// Fills the buffer from the file, as far as the file goes; the size read.
reading<std::size_t> fill(int file, std::span<char> buffer) {
  std::size_t size = 0;
  while (size < buffer.size()) {
    const ssize_t got = read(file, buffer.data() + size, buffer.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {errno};
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  return {0, size};
}

constexpr int open_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;

}  // namespace

reading<std::string_view> read_all(int file, std::span<char> buffer) {
  const reading<std::size_t> size = fill(file, buffer);
  if (!size.ok()) return {size.error};
  if (size.value == buffer.size()) {
    // Full: whole only where the file ends here.
    std::array<char, 1> past_the_end{};
    const reading<std::size_t> more = fill(file, past_the_end);
    if (!more.ok()) return {more.error};
    if (more.value != 0) return {EFBIG};
  }
  return {0, {buffer.data(), size.value}};
}

reading<std::string_view> read_at(int folder, const char* name, std::span<char> buffer) {
  const handle::descriptor file(openat(folder, name, open_flags));
  if (!file.valid()) return {errno};
  return read_all(file.get(), buffer);
}

reading<std::string_view> read_start(int folder, const char* name, std::span<char> buffer) {
  const handle::descriptor file(openat(folder, name, open_flags));
  if (!file.valid()) return {errno};
  const reading<std::size_t> size = fill(file.get(), buffer);
  if (!size.ok()) return {size.error};
  return {0, {buffer.data(), size.value}};
}

}  // namespace proc_files
