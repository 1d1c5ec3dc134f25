// What the server does with the line it has to write next: the rules that
// keep its output to whole lines, apart from the reads and writes that
// line_output makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace server {

// The largest size limit, as the kernel gives RLIM64_INFINITY: no limit.
inline constexpr std::uint64_t no_size_limit = UINT64_MAX;

// A line that is not yet written whole.
struct pending_line {
  std::size_t left;      // bytes of it still to write
  bool begun;            // some of it is out: what is left is a cut line's rest
  bool first;            // the id line, which comes before every other
  std::uint64_t cut_at;  // where its part in a file ends, when begun
};

// A regular file open for writing, the one kind of output that a size limit
// applies to, as it is now.
struct file_state {
  std::uint64_t write_at;  // where the next write goes: the file's end when appending
  std::uint64_t size;
  std::uint64_t size_limit;  // RLIMIT_FSIZE, or no_size_limit
};

// Whether a line that cannot go out now waits for the next chance, with
// every line that comes meanwhile dropped. The id line waits, so that it
// comes first once the output takes writes; so does a cut line's rest,
// without which its start would join the next line. Any other is dropped.
constexpr bool waits(const pending_line& line) { return line.begun || line.first; }

enum class step {
  write,           // write what is left of the line
  wait,            // not now: see waits()
  drop,            // give the line up
  end_by_sigxfsz,  // the kernel would cut the line and raise SIGXFSZ at the rest
};

// The step for the pending line, on an output that is a regular file or
// not (none).
constexpr step next_step(const pending_line& line, const std::optional<file_state>& file,
                         bool sigxfsz_ignored) {
  if (!file) return step::write;
  // A rest goes only right after the start of its line: not into a file
  // truncated under the server (logrotate's copytruncate), nor after what
  // another writer appended.
  if (line.begun && (file->write_at != line.cut_at || file->size != line.cut_at)) return step::drop;
  // The kernel writes the part that fits: a line that would pass the limit
  // is not begun, and a rest waits for the limit to be raised.
  if (file->write_at + line.left > file->size_limit) {
    if (!sigxfsz_ignored) return step::end_by_sigxfsz;
    return waits(line) ? step::wait : step::drop;
  }
  return step::write;
}

}  // namespace server
