// The client's command line: what it is asked to do, read without any I/O.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <span>
#include <string_view>

namespace options {

struct command {
  enum class action {
    notify,   // send to pid, or with check only say what was found
    help,     // --help or -h, alone
    version,  // --version or -V, alone
    refuse,   // the command line is wrong: status 2
  };
  action what;
  bool check = false;                // --check
  std::chrono::milliseconds wait{};  // --wait=SECONDS; with more than one, the last counts
  pid_t pid = 0;
  // With refuse: the argument at fault and what is wrong with it (none: the
  // count of arguments), and whether the usage follows.
  std::optional<std::string_view> subject{};
  std::string_view reason{};
  bool with_usage = false;
};

// Reads the arguments after the program's name: options, each one word,
// then perhaps --, then PID. An argument that starts with '-' and then not
// a digit is an option; "-1" is a process id, and refused as one.
command parse(std::span<char* const> arguments);

}  // namespace options
