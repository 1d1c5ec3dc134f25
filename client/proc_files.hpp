// Reading the small files of /proc: each read's text, or its error, as data.
#pragma once

#include <span>
#include <string_view>

#include "client/snapshot.hpp"

namespace proc_files {

using evidence::reading;

// What is left of the file, whole: a file longer than the buffer is not
// read whole, and is EFBIG.
reading<std::string_view> read_all(int file, std::span<char> buffer);

// The file of that name, relative to a folder (AT_FDCWD: a path), whole.
reading<std::string_view> read_at(int folder, const char* name, std::span<char> buffer);

// The start of the file, at most the buffer's size, for the fields that
// come first in it.
reading<std::string_view> read_start(int folder, const char* name, std::span<char> buffer);

}  // namespace proc_files
