// The client's parts that need no process: the id grammar, and how a
// message shows an argument.
#include <algorithm>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "client/messages.hpp"
#include "client/pid.hpp"
#include "gtest/gtest.h"

namespace {

using pid_grammar::parse_pid;

// The grammar, checked as the client is compiled.
// Read in the static_assert, which cppcheck does not follow.
struct grammar_case {
  // cppcheck-suppress unusedStructMember
  std::string_view text;
  // cppcheck-suppress unusedStructMember
  pid_t value;  // 0 where refused
  std::errc error;
};
constexpr std::errc invalid = std::errc::invalid_argument;
constexpr std::errc out_of_range = std::errc::result_out_of_range;
constexpr grammar_case grammar_cases[] = {
    {"1", 1, {}},
    {"4821", 4821, {}},
    {" 4821", 4821, {}},
    {"\t4821\n", 4821, {}},
    {"4821\r", 4821, {}},
    {" \t  4821 \v\f ", 4821, {}},
    {"+4821", 4821, {}},
    {" +4821 ", 4821, {}},
    {"0004821", 4821, {}},
    {"2147483647", 2147483647, {}},
    {" +02147483647 ", 2147483647, {}},
    {"", 0, invalid},
    {" ", 0, invalid},
    {"+", 0, invalid},
    {"-", 0, invalid},
    {"0", 0, invalid},
    {"000", 0, invalid},
    {"-0", 0, invalid},
    {"-1", 0, invalid},
    {"-2147483649", 0, invalid},
    {"+-1", 0, invalid},
    {"++1", 0, invalid},
    {"abc", 0, invalid},
    {"12x9", 0, invalid},
    {"x12", 0, invalid},
    {"12 12", 0, invalid},
    {"12.0", 0, invalid},
    {"0x1f", 0, invalid},
    {"1e3", 0, invalid},
    {"*12", 0, invalid},
    {"#12", 0, invalid},
    {"!12", 0, invalid},
    {"\b12", 0, invalid},
    {"12\x0e", 0, invalid},
    {"\xef\xbc\x91", 0, invalid},  // a fullwidth digit
    {"\xc2\xa0"
     "12",
     0, invalid},  // a non-breaking space
    {"2147483648", 0, out_of_range},
    {"4294967297", 0, out_of_range},
    {"4294967295", 0, out_of_range},
    {"99999999999999999999", 0, out_of_range},
    {" +0002147483648 ", 0, out_of_range},
    // Text outside the grammar is invalid, whatever its digits hold.
    {"2147483648x", 0, invalid},
    {"2147483648/", 0, invalid},
    {"2147483648:", 0, invalid},
};

static_assert(std::all_of(std::begin(grammar_cases), std::end(grammar_cases), [](const grammar_case& test) {
  const auto parsed = parse_pid(test.text);
  return parsed.value == test.value && parsed.error == test.error;
}));

TEST(pid_grammar, refuses_long_text_by_what_it_holds) {
  const std::string digits(100'000, '1');
  EXPECT_EQ(parse_pid(digits).error, out_of_range);
  EXPECT_EQ(parse_pid(digits + "x").error, invalid);
}

struct shown_case {
  const char* name;
  std::string argument;
  std::string shown;
};
void PrintTo(const shown_case& test, std::ostream* out) { *out << test.name; }

std::string repeated(std::string_view text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

const std::vector<shown_case> shown_cases = {
    {"plain", "abc", "abc"},
    {"tilde_and_space_are_printable", "a ~b", "a ~b"},
    {"forty_characters", std::string(40, 'x'), std::string(40, 'x')},
    {"forty_one_characters", std::string(41, 'x'), "'" + std::string(40, 'x') + "'..."},
    {"empty", "", "''"},
    {"unit_separator", "1\x1f", R"('1\x1f')"},
    {"delete", "\x7f", R"('\x7f')"},
    {"escape_sequence", "12\x1b[2J", R"('12\x1b[2J')"},
    {"space_and_bang_inside_quotes", "\x01 !", R"('\x01 !')"},
    {"quote_and_backslash_inside_quotes", "\x1b'\\", R"('\x1b\x27\x5c')"},
    {"quote_and_backslash_alone", "1'\\2", "1'\\2"},
    {"utf8", "\xef\xbc\x91", R"('\xef\xbc\x91')"},
    {"nul",
     std::string("1\0"
                 "2",
                 3),
     R"('1\x002')"},
    {"escapes_cut_whole", std::string(100, '\x1b'), "'" + repeated(R"(\x1b)", 10) + "'..."},
};

class shown_arguments : public testing::TestWithParam<shown_case> {};

TEST_P(shown_arguments, as_a_terminal_may_show_them) {
  const shown_case& test = GetParam();
  messages::message text;
  messages::add_argument(text, test.argument);
  EXPECT_EQ(text.view(), test.shown);
}

INSTANTIATE_TEST_SUITE_P(messages, shown_arguments, testing::ValuesIn(shown_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
