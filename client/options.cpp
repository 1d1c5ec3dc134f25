/*
 * Turns the arguments into one command in a single pass from left to right, stopping at the first
 * fault. Options are gathered into run until "--" or a word that is not an option; what is left
 * must be exactly one argument, the process id. A fault becomes a refuse command that names the
 * argument or asks for the usage alone. Its subject is a view of the argument, whose characters
 * must therefore outlive the command.
 */
#include "client/options.hpp"

#include <system_error>

#include "client/chars.hpp"
#include "client/pid.hpp"
#include "client/seconds.hpp"

namespace options {
namespace {

using action = command::action;

constexpr std::string_view check_option = "--check";

constexpr command refused(std::optional<std::string_view> subject, std::string_view reason,
                          bool with_usage = false) {
  return {.what = action::refuse, .subject = subject, .reason = reason, .with_usage = with_usage};
}
constexpr command usage_alone = refused(std::nullopt, {}, true);

// What a grammar's error means for that argument.
command refused_by(std::string_view argument, std::errc error, std::string_view invalid,
                   std::string_view out_of_range) {
  // Any error other than result_out_of_range is told as invalid.
  return refused(argument, error == std::errc::result_out_of_range ? out_of_range : invalid);
}

// A lone "-" is not an option either, so it reaches the process id's grammar, which refuses it as
// invalid.
constexpr bool is_option(std::string_view argument) {
  return argument.size() > 1 && argument[0] == '-' && !chars::is_digit(argument[1]);
}

// As kill(1) of util-linux and procps takes them.
constexpr bool is_help(std::string_view argument) { return argument == "--help" || argument == "-h"; }
constexpr bool is_version(std::string_view argument) { return argument == "--version" || argument == "-V"; }

}  // namespace

command parse(std::span<char* const> arguments) {
  if (arguments.size() == 1 && is_help(arguments[0])) return {action::help};
  if (arguments.size() == 1 && is_version(arguments[0])) return {action::version};
  command run{action::notify};
  for (; !arguments.empty(); arguments = arguments.subspan(1)) {
    const std::string_view argument = arguments[0];
    if (argument == "--") {
      // Drops the "--" itself, so that it is not counted among the arguments left.
      arguments = arguments.subspan(1);
      break;
    }
    if (!is_option(argument)) break;
    if (argument == check_option) {
      run.check = true;
      continue;
    }
    // Tested apart from the form with a value, so that the message can show how the seconds are
    // given; the next word is not taken for them.
    if (argument == seconds_grammar::wait_option)
      return refused(argument, "needs its seconds: --wait=SECONDS");
    if (const auto value = seconds_grammar::wait_option_value(argument)) {
      const seconds_grammar::parsed_seconds seconds = seconds_grammar::parse_seconds(*value);
      if (seconds.error != std::errc{}) {
        return refused_by(argument, seconds.error,
                          "invalid number of seconds (0 to 3600, at most three decimals)",
                          "seconds out of range (0 to 3600)");
      }
      run.wait = std::chrono::milliseconds(seconds.milliseconds);
      continue;
    }
    // --help and --version come alone.
    if (is_help(argument) || is_version(argument)) return usage_alone;
    return refused(argument, "unknown option", true);
  }
  // Options after the process id end here too: with "--check 42 --wait=3" the loop stops at 42 and
  // two arguments are left.
  if (arguments.size() != 1) return usage_alone;
  const std::string_view argument = arguments[0];
  const pid_grammar::parsed_pid pid = pid_grammar::parse_pid(argument);
  if (pid.error != std::errc{})
    return refused_by(argument, pid.error, "invalid process id", "process id out of range");
  run.pid = pid.value;
  return run;
}

}  // namespace options
