/*
 * Reads a wait as whole milliseconds with integer arithmetic alone, so no fraction is rounded. One
 * pointer moves over the whole part, the point and the fraction, and must end where the text ends.
 * Finding the option's value is separate from judging it: wait_option_value does not check that
 * the value is a number.
 */
#include "client/seconds.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>

#include "client/chars.hpp"

namespace seconds_grammar {
namespace {

constexpr parsed_seconds invalid{0, std::errc::invalid_argument};

}  // namespace

parsed_seconds parse_seconds(std::string_view text) {
  const char* const end = text.data() + text.size();
  if (text.empty()) return invalid;
  // Only a digit or a point may start: a sign or a blank is left unread, and refused below.
  const bool whole_digits = chars::is_digit(text.front());
  unsigned long whole = 0;
  const char* rest = text.data();
  std::errc error{};
  if (whole_digits) {
    // Out of range, it still stops after the digits: the rest is checked too.
    const auto [stop, whole_error] = std::from_chars(text.data(), end, whole);
    rest = stop;
    error = whole_error;
  }
  long milliseconds = 0;
  if (rest != end && *rest == '.') {
    const char* const digits = rest + 1;
    rest = digits;
    if (digits != end && chars::is_digit(*digits)) {
      unsigned long fraction = 0;
      const auto [fraction_stop, fraction_error] = std::from_chars(digits, end, fraction);
      constexpr std::array<long, 3> scale = {100, 10, 1};
      const auto places = static_cast<std::size_t>(fraction_stop - digits);
      // Counts digits, not value: "1.0000" is refused too.
      if (places > scale.size() || fraction_error != std::errc{}) return invalid;
      // The places give the weight: ".5" is 5 * 100 = 500, ".05" is 5 * 10 = 50. At least one
      // digit was read, so the index cannot wrap.
      milliseconds = static_cast<long>(fraction) * scale[places - 1];
      rest = fraction_stop;
    } else if (!whole_digits) {
      return invalid;  // a point alone
    }
  }
  // Comes before the range check, so that an overlong number followed by "x" is invalid_argument,
  // not result_out_of_range.
  if (rest != end) return invalid;
  constexpr auto most = static_cast<unsigned long>(most_seconds);
  // On overflow from_chars leaves whole at 0, so only error tells. "3600.000" passes; "3600.001"
  // does not.
  if (error != std::errc{} || whole > most || (whole == most && milliseconds > 0)) {
    return {0, std::errc::result_out_of_range};
  }
  return {static_cast<long>(whole) * 1000 + milliseconds, std::errc{}};
}

std::optional<std::string_view> wait_option_value(std::string_view argument) {
  const std::size_t name_size = wait_option.size();
  // The size is tested before the index: a bare "--wait" has no character there.
  if (!chars::begins_with(argument, wait_option) || argument.size() <= name_size ||
      argument[name_size] != '=')
    return std::nullopt;
  return chars::part(argument, name_size + 1);
}

}  // namespace seconds_grammar
