// Small text helpers that neither throw nor allocate: the client has no C++
// runtime, and string_view's substr and starts_with may throw in an
// unoptimised build.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace chars {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr bool begins_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin());
}

// The part of the text from `at`, at most `count` long; `at` is within it.
constexpr std::string_view part(std::string_view text, std::size_t at,
                                std::size_t count = std::string_view::npos) {
  return {text.data() + at, std::min(count, text.size() - at)};
}

}  // namespace chars
