// The grammar of a process id on the command line.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <system_error>

#include "client/chars.hpp"

namespace pid_grammar {

constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

struct parsed_pid {
  pid_t value;
  std::errc error;  // invalid_argument or result_out_of_range when refused
};

// Accepts optional white space around an optional '+' and ASCII decimal
// digits, with a value from 1 to the largest pid_t; refuses anything else.
constexpr parsed_pid parse_pid(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Only the grammar decides what is invalid; the value is read after it.
  if (text.empty() || !std::all_of(text.begin(), text.end(), chars::is_digit)) {
    return {0, std::errc::invalid_argument};
  }
  // By hand rather than by std::from_chars, which is not constexpr in C++20.
  pid_t value = 0;
  for (const char c : text) {
    const int digit = c - '0';
    if (value > (std::numeric_limits<pid_t>::max() - digit) / 10) return {0, std::errc::result_out_of_range};
    value = value * 10 + digit;
  }
  if (value < 1) return {0, std::errc::invalid_argument};
  return {value, std::errc{}};
}

}  // namespace pid_grammar
