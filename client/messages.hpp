// The client's messages: built on the stack without allocation, and written
// whole, so that concurrent runs never interleave them.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>

namespace messages {

// Text built in place: no allocation, and what does not fit is dropped.
template <std::size_t capacity>
class text_buffer {
 public:
  text_buffer& add(std::string_view text) {
    const std::size_t taken = std::min(text.size(), capacity - size_);
    std::memcpy(data_.data() + size_, text.data(), taken);
    size_ += taken;
    return *this;
  }
  text_buffer& add(long number) {
    const auto [end, ec] = std::to_chars(data_.data() + size_, data_.data() + capacity, number);
    if (ec == std::errc{}) size_ = static_cast<std::size_t>(end - data_.data());
    return *this;
  }
  [[nodiscard]] std::string_view view() const { return {data_.data(), size_}; }
  [[nodiscard]] const char* c_str() {
    data_[size_] = '\0';
    return data_.data();
  }

 private:
  std::array<char, capacity + 1> data_{};
  std::size_t size_ = 0;
};

using message = text_buffer<256>;
using short_text = text_buffer<64>;  // a path of /proc, or a number

// Writes all of the text: a partial write is continued. 0, or the errno of
// the write that failed.
int put(int fd, std::string_view text);

// Adds an argument as a message shows it: as it is when it is printable
// ASCII, not empty and short; otherwise quoted, with every other byte as
// \xHH, so that no control or escape sequence reaches a terminal.
void add_argument(message& text, std::string_view argument);

// "client: SUBJECT: REASON" on standard error.
void put_error(std::string_view subject, std::string_view reason, std::string_view after = "");
void put_error(pid_t pid, std::string_view reason, std::string_view after = "");

}  // namespace messages
