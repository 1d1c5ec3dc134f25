// The client's tables against the kernel's own list of its calls: every
// call whose prototype, in the kernel's include/linux/syscalls.h, compat.h
// or an architecture's asm/syscalls.h, takes a signal set is in the tables
// of every ABI whose header numbers it, or is one of the calls that take a
// set but never sleep with it in place of the thread's mask.
#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "client/system_calls.hpp"
#include "gtest/gtest.h"
#include "kernel_calls.hpp"

namespace {

namespace fs = std::filesystem;

// Where Debian's linux-headers-VERSION-common puts the kernel's headers,
// and linux-source its tree once unpacked: a folder for each.
constexpr std::string_view kernel_trees_folder = "/usr/src";

// The architectures of the ABIs that the client names, whose own headers
// may declare calls of theirs.
constexpr std::array architectures{"x86", "arm", "arm64", "mips", "powerpc", "riscv", "s390"};

struct call_reason {
  std::string_view call;
  std::string_view reason;
};

// The calls that take a set and return without sleeping with it in place
// of the thread's mask: the mask that /proc shows after them is the
// thread's own.
constexpr call_reason never_sleep_with_it[] = {
    {"rt_sigprocmask", "changes the thread's own mask, and returns"},
    {"sigprocmask", "changes the thread's own mask, and returns"},
    {"rt_sigpending", "writes the pending signals, and returns"},
    {"sigpending", "writes the pending signals, and returns"},
    {"signalfd",
     "gives a descriptor the set it reads, and returns; the client reads that set from the descriptor"},
    {"signalfd4",
     "gives a descriptor the set it reads, and returns; the client reads that set from the descriptor"},
    {"rt_sigaction", "sets a handler's mask, which is the thread's own while the handler runs"},
    {"sigaction", "sets a handler's mask, which is the thread's own while the handler runs"},
    {"swapcontext", "sets the thread's own mask from a context (powerpc), and returns"},
    {"debug_setcontext", "sets the thread's own mask from a context (powerpc), and returns"},
};

// The calls whose prototypes take the set behind a pointer to void.
constexpr call_reason behind_a_void_pointer[] = {
    {"pselect6", "its sixth argument points to the mask's address and size"},
    {"io_uring_enter",
     "with IORING_ENTER_EXT_ARG its fifth argument points to a struct io_uring_getevents_arg, which begins "
     "with the mask's address"},
};

// The words of a parameter's type that say it holds a signal set, itself
// (sigset_t, compat_sigset_t, old_sigset_t, struct __aio_sigset, ...) or in
// a struct (struct sigaction and struct ucontext, with their compat forms).
constexpr std::array set_words{"sigset", "sigaction", "ucontext"};

// The calls of the client's tables by the kernel's names for them, and the
// fields that hold them: the second for a call with 64-bit time apart.
struct table_call {
  std::string_view call;
  long calls::abi::*field;
  long calls::abi::*time64;
};
constexpr table_call in_the_tables[] = {
    {"rt_sigtimedwait", &calls::abi::sigtimedwait, &calls::abi::sigtimedwait_time64},
    {"rt_sigsuspend", &calls::abi::sigsuspend, nullptr},
    {"sigsuspend", &calls::abi::old_sigsuspend, nullptr},
    {"pselect6", &calls::abi::pselect6, &calls::abi::pselect6_time64},
    {"ppoll", &calls::abi::ppoll, &calls::abi::ppoll_time64},
    {"epoll_pwait", &calls::abi::epoll_pwait, nullptr},
    {"epoll_pwait2", &calls::abi::epoll_pwait2, nullptr},
    {"io_uring_enter", &calls::abi::io_uring_enter, nullptr},
    {"io_pgetevents", &calls::abi::io_pgetevents, &calls::abi::io_pgetevents_time64},
};

// The kernel trees under the folder that hold include/linux/syscalls.h.
std::vector<fs::path> kernel_trees() {
  std::vector<fs::path> trees;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(kernel_trees_folder, error)) {
    if (fs::exists(entry.path() / "include/linux/syscalls.h", error)) trees.push_back(entry.path());
  }
  std::sort(trees.begin(), trees.end());
  return trees;
}

// The headers of a tree that declare calls.
std::vector<fs::path> headers_of(const fs::path& tree) {
  std::vector<fs::path> headers{tree / "include/linux/syscalls.h", tree / "include/linux/compat.h"};
  for (const char* architecture : architectures) {
    std::error_code error;
    const fs::path folder = tree / "arch" / architecture / "include/asm";
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
      if (entry.path().filename().string().starts_with("syscalls")) headers.push_back(entry.path());
    }
  }
  return headers;
}

std::string text_of(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The text with each comment made a space.
std::string without_comments(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (text.substr(at, 2) == "/*") {
      const std::size_t end = text.find("*/", at + 2);
      at = end == std::string_view::npos ? text.size() : end + 2;
      kept += ' ';
    } else if (text.substr(at, 2) == "//") {
      at = std::min(text.find('\n', at), text.size());
    } else {
      kept += text[at++];
    }
  }
  return kept;
}

bool is_word_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A call as a prototype declares it: its name, less sys_ or compat_sys_,
// and its parameters.
struct prototype {
  std::string call;
  std::string parameters;
};

// Every prototype of a call in the text, a macro's use of sys_##NAME left
// out.
std::vector<prototype> prototypes_in(std::string_view text) {
  std::vector<prototype> found;
  constexpr std::string_view prefix = "sys_";
  for (std::size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
    const bool compat = at >= 7 && text.substr(at - 7, 7) == "compat_";
    const std::size_t start = compat ? at - 7 : at;
    if (start > 0 && is_word_character(text[start - 1])) continue;
    std::size_t end = at + prefix.size();
    while (end < text.size() && is_word_character(text[end])) ++end;
    const std::string_view call = text.substr(at + prefix.size(), end - at - prefix.size());
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t' || text[end] == '\n')) ++end;
    if (call.empty() || end == text.size() || text[end] != '(') continue;
    int depth = 0;
    std::size_t close = end;
    for (; close < text.size(); ++close) {
      if (text[close] == '(') ++depth;
      if (text[close] == ')' && --depth == 0) break;
    }
    found.push_back({std::string(call), std::string(text.substr(end + 1, close - end - 1))});
  }
  return found;
}

// The call, less the _time32 or _time64 that names its form of a time.
std::string_view without_time(std::string_view call) {
  for (const std::string_view suffix : {"_time32", "_time64"}) {
    if (call.ends_with(suffix)) return call.substr(0, call.size() - suffix.size());
  }
  return call;
}

bool takes_a_set(std::string_view parameters) {
  return std::any_of(set_words.begin(), set_words.end(), [parameters](const char* word) {
    return parameters.find(word) != std::string_view::npos;
  });
}

bool named(std::span<const call_reason> calls, std::string_view call) {
  return std::any_of(calls.begin(), calls.end(), [call](const call_reason& one) { return one.call == call; });
}

TEST(system_calls, hold_every_call_whose_prototype_takes_a_signal_set) {
  const std::vector<fs::path> trees = kernel_trees();
  if (trees.empty()) {
    GTEST_SKIP() << "the kernel's include/linux/syscalls.h is in no folder of " << kernel_trees_folder
                 << " (on Debian: apt-get install linux-headers-amd64, or the linux-headers package of this "
                    "machine's architecture)";
  }
  const std::vector<kernel_calls> headers = kernel_calls_of_this_family();
  const std::span<const calls::abi> tables = calls::this_family();
  ASSERT_EQ(tables.size(), headers.size());
  for (const fs::path& tree : trees) {
    SCOPED_TRACE(tree.string());
    std::set<std::string> declared;
    std::map<std::string, std::string> taking_a_set;  // the call, and the header that says so
    for (const fs::path& header : headers_of(tree)) {
      for (const prototype& call : prototypes_in(without_comments(text_of(header)))) {
        const std::string base(without_time(call.call));
        declared.insert(base);
        if (takes_a_set(call.parameters)) taking_a_set.emplace(base, header.filename().string());
      }
    }
    ASSERT_TRUE(taking_a_set.contains("rt_sigprocmask")) << "no prototype read as taking a signal set";
    for (const call_reason& call : behind_a_void_pointer) {
      const std::string name(call.call);
      EXPECT_TRUE(declared.contains(name)) << name << " is not declared";
      taking_a_set.emplace(name, std::string(call.reason));
    }
    for (const auto& entry : taking_a_set) {
      const std::string& call = entry.first;
      if (named(never_sleep_with_it, call)) continue;
      const auto* const known = std::find_if(std::begin(in_the_tables), std::end(in_the_tables),
                                             [&call](const table_call& one) { return one.call == call; });
      if (known == std::end(in_the_tables)) {
        ADD_FAILURE() << call << " takes a signal set (" << entry.second
                      << "): neither in the client's tables nor among the calls that never sleep with it";
        continue;
      }
      for (std::size_t i = 0; i < tables.size(); ++i) {
        for (const auto field : {known->field, known->time64}) {
          if (field == nullptr) continue;
          EXPECT_EQ(tables[i].*field, headers[i].*field) << call << " in " << headers[i].name;
        }
      }
    }
  }
}

}  // namespace
