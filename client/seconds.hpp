// The grammar of a number of seconds on the command line: how long the
// client may wait for a process to take SIGUSR1.
#pragma once

#include <optional>
#include <string_view>
#include <system_error>

namespace seconds_grammar {

// The longest wait: a process that takes longer to start has another fault.
constexpr long most_seconds = 3600;

struct parsed_seconds {
  long milliseconds;
  std::errc error;  // invalid_argument or result_out_of_range when refused
};

// Accepts ASCII decimal digits, a point and up to three more (whole
// milliseconds), or either alone ("2", "2.", "0.5", ".5"), with a value from 0
// to most_seconds; no sign, space, exponent or other text.
parsed_seconds parse_seconds(std::string_view text);

// The option that gives them, --wait=SECONDS, as one word: a PID after it
// is never taken for its seconds.
constexpr std::string_view wait_option = "--wait";
// SECONDS, where the argument is "--wait=SECONDS"; none otherwise.
std::optional<std::string_view> wait_option_value(std::string_view argument);

}  // namespace seconds_grammar
