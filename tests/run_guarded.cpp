// Runs a program under the test guard, for the tests written in shell:
//   run_guarded TARGET notify|probe PROGRAM [ARGUMENT...]
// The program may open a handle to process TARGET (0: none) and send it
// signal 0, and SIGUSR1 with notify; any other signal call ends it.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <span>
#include <string_view>
#include <system_error>

#include "fixture/signal_guard.hpp"

int main(int argc, char* argv[]) {
  const std::span<char*> arguments(argv, static_cast<std::size_t>(argc));
  const std::string_view mode = arguments.size() > 3 ? arguments[2] : "";
  pid_t target = -1;
  if (arguments.size() > 3) {
    const std::string_view text = arguments[1];
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), target);
    if (error != std::errc{} || stop != text.data() + text.size()) target = -1;
  }
  if (target < 0 || (mode != "notify" && mode != "probe")) {
    std::fputs("usage: run_guarded TARGET notify|probe PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  const fixture::guard_filter filter(fixture::signal_guard{.target = target, .may_notify = mode == "notify"});
  if (const char* failed = filter.install()) {
    std::perror(failed);
    return 126;
  }
  execv(arguments[3], arguments.subspan(3).data());
  std::perror(arguments[3]);
  return 127;
}
