// The client's parts that need no process: the id and seconds grammars, how a message
// shows an argument, and the reading of /proc's texts.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "client/messages.hpp"
#include "client/pid.hpp"
#include "client/proc_files.hpp"
#include "client/proc_text.hpp"
#include "client/seconds.hpp"
#include "client/system_calls.hpp"
#include "gtest/gtest.h"
#include "kernel_calls.hpp"

namespace {

using pid_grammar::parse_pid;

// The grammar, checked as the client is compiled.
// Read in the static_assert, which cppcheck does not follow.
struct grammar_case {
  // cppcheck-suppress unusedStructMember
  std::string_view text;
  // cppcheck-suppress unusedStructMember
  pid_t value;  // 0 where refused
  // An error written {} in the tables is the zero errc, which means the text was accepted. A
  // refused text must give the value 0 as well as the error, since the check compares both.
  std::errc error;
};
constexpr std::errc invalid = std::errc::invalid_argument;
constexpr std::errc out_of_range = std::errc::result_out_of_range;
// Blanks may stand on either side, one plus sign may lead and zeros may pad, but the number itself
// must lie from 1 to 2147483647, the largest pid_t. The values past 32 bits are there for
// wrapping: cut to 32 bits, 4294967297 would become 1, and 4294967295 would become -1, which kill
// takes as a request to signal every process it may.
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

// This needs parse_pid to stay usable in constant expressions. A row that fails stops the build
// without telling which row it was, so a new row is best added on its own.
static_assert(std::all_of(std::begin(grammar_cases), std::end(grammar_cases), [](const grammar_case& test) {
  const auto parsed = parse_pid(test.text);
  return parsed.value == test.value && parsed.error == test.error;
}));

// The number overflows after ten digits or so, yet the answer depends on the very last character.
// The parser must therefore read on to the end after it has found the value too large, and let the
// wrong character win over the range.
TEST(pid_grammar, refuses_long_text_by_what_it_holds) {
  const std::string digits(100'000, '1');
  EXPECT_EQ(parse_pid(digits).error, out_of_range);
  EXPECT_EQ(parse_pid(digits + "x").error, invalid);
}

// Zero milliseconds is also the right answer for "0", so only the error tells a refusal from a
// wait of no time.
struct seconds_case {
  std::string_view text;
  long milliseconds;  // 0 where refused
  std::errc error;
};

// A value is whole seconds times 1000 plus up to three decimals padded to thousandths: "1.25" is
// 1000 + 250. Either side of the point may be empty, but not both. The limit of 3600 seconds is
// included, so "3600.000" passes and "3600.001" is out of range. "3601.00001" breaks both rules
// and counts as invalid, because its five decimals put it outside the grammar.
const seconds_case seconds_cases[] = {
    {"0", 0, {}},
    {"2", 2000, {}},
    {"002", 2000, {}},
    {"0.5", 500, {}},
    {"1.25", 1250, {}},
    {"2.125", 2125, {}},
    {"0.001", 1, {}},
    {"1.000", 1000, {}},
    {"3600", 3'600'000, {}},
    {"3600.000", 3'600'000, {}},
    {"", 0, invalid},
    {"+1", 0, invalid},
    {"-1", 0, invalid},
    {"-0", 0, invalid},
    {" 1", 0, invalid},
    {"1 ", 0, invalid},
    {"1.", 1000, {}},
    {".5", 500, {}},
    {".125", 125, {}},
    {"3600.", 3'600'000, {}},
    {".", 0, invalid},
    {"..5", 0, invalid},
    {".5.", 0, invalid},
    {".0001", 0, invalid},
    {"-.5", 0, invalid},
    {"1.+5", 0, invalid},
    {"1.-5", 0, invalid},
    {"1..5", 0, invalid},
    {"1.5.", 0, invalid},
    {"1.0001", 0, invalid},
    {"1,5", 0, invalid},
    {"1e3", 0, invalid},
    {"0x10", 0, invalid},
    {"1s", 0, invalid},
    {"inf", 0, invalid},
    {"\xef\xbc\x91", 0, invalid},  // a fullwidth digit
    {"3600.001", 0, out_of_range},
    {"3601", 0, out_of_range},
    {"99999999999999999999999", 0, out_of_range},
    // Text outside the grammar is invalid, whatever its digits hold.
    {"99999999999999999999999x", 0, invalid},
    {"3601.00001", 0, invalid},
};

TEST(seconds_grammar, reads_whole_seconds_and_milliseconds_only) {
  for (const seconds_case& test : seconds_cases) {
    // Unlike the id table, this one is checked as the test runs, so a failing row is named. The
    // quotes around the text make a stray blank or an empty text visible in the message.
    const auto parsed = seconds_grammar::parse_seconds(test.text);
    EXPECT_EQ(parsed.milliseconds, test.milliseconds) << '"' << test.text << '"';
    EXPECT_EQ(parsed.error, test.error) << '"' << test.text << '"';
  }
}

// A string_view carries no NUL at its end, so the parsers must go by its length. The first view is
// "2.": a parser that ran on to the 5 behind it would answer 2500 instead of 2000.
TEST(seconds_grammar, reads_no_further_than_the_text) {
  // Views into a longer text, as of part of an argument.
  EXPECT_EQ(seconds_grammar::parse_seconds(std::string_view("2.5").substr(0, 2)).milliseconds, 2000);
  // The byte just behind this empty view is a 1, which a parser that looked before checking the
  // length would accept as one second.
  EXPECT_EQ(seconds_grammar::parse_seconds(std::string_view("1").substr(0, 0)).error, invalid);
  // The view ends before the equals sign, so it is the option without a value, although the sign
  // is the next byte in memory.
  EXPECT_EQ(seconds_grammar::wait_option_value(std::string_view("--wait=2").substr(0, 6)), std::nullopt);
}

TEST(seconds_grammar, finds_the_seconds_of_the_wait_option) {
  using seconds_grammar::wait_option_value;
  // The function only splits the option: it returns what follows the first equals sign and leaves
  // it to parse_seconds to judge. Hence "--wait=" gives an empty text rather than none, and
  // "--wait==2" gives "=2", both of which the seconds grammar refuses.
  EXPECT_EQ(wait_option_value("--wait=2"), "2");
  EXPECT_EQ(wait_option_value("--wait="), "");
  EXPECT_EQ(wait_option_value("--wait==2"), "=2");
  for (const std::string_view other : {"--wait", "--wai=2", "--waits=2", "-wait=2", "--Wait=2", "", "2"}) {
    EXPECT_EQ(wait_option_value(other), std::nullopt) << other;
  }
}

struct shown_case {
  // This becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores, as GoogleTest asks.
  const char* name;
  // A std::string rather than a C string, so that a case may hold a NUL byte.
  std::string argument;
  std::string shown;
};
// GoogleTest finds this overload through the type's namespace and prints the case by name. Without
// it, a failure would show the struct as raw bytes.
void PrintTo(const shown_case& test, std::ostream* out) { *out << test.name; }

std::string repeated(std::string_view text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// At most 40 characters are shown between the quotes. An escape such as \x1b takes four of them
// and is never split, so a hundred escape bytes show as ten escapes and then the dots. A quote or
// a backslash alone does not cause quoting, but beside a byte that needs an escape it is escaped
// too. The NUL case splits its literal so that \0 and 2 are not read as one octal escape, and
// gives the length 3 so that the string does not end at the NUL.
const std::vector<shown_case> shown_cases = {
    {"plain", "abc", "abc"},
    {"tilde_and_space_are_printable", "a ~b", "a ~b"},
    {"forty_characters", std::string(40, 'x'), std::string(40, 'x')},
    {"forty_one_characters", std::string(41, 'x'), "'" + std::string(40, 'x') + "'..."},
    {"empty", "", "''"},
    {"blank_alone", " ", "' '"},
    {"blank_first", " 12x", "' 12x'"},
    {"blank_last", "12x ", "'12x '"},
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

// It holds no state of its own; it only ties the parameter type to the test below.
class shown_arguments : public testing::TestWithParam<shown_case> {};

TEST_P(shown_arguments, as_a_terminal_may_show_them) {
  const shown_case& test = GetParam();
  // The message starts empty, so its view after the call is exactly what the argument added.
  messages::message text;
  messages::add_argument(text, test.argument);
  EXPECT_EQ(text.view(), test.shown);
}

// Each row becomes a test of its own, so one that fails does not hide the rest, and a single row
// can be run by its name.
INSTANTIATE_TEST_SUITE_P(messages, shown_arguments, testing::ValuesIn(shown_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A file of the test's own, as /proc/self/fd shows it.
class text_file {
 public:
  // The text lives in memory only and vanishes with its last descriptor. The write leaves this
  // descriptor's offset at the end of the text, but that does not matter to a reader that opens
  // the file by name(): opening it through /proc gives a new offset of 0.
  explicit text_file(const std::string& text) : fd_(memfd_create("text", MFD_CLOEXEC)) {
    // A constructor cannot use ASSERT_EQ, which returns from the function, so a short write is
    // only recorded here and the test goes on.
    EXPECT_EQ(write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The object owns its descriptor. A copy would close the same number twice, and by then the
  // number could belong to another file.
  text_file(const text_file&) = delete;
  text_file& operator=(const text_file&) = delete;
  ~text_file() { close(fd_); }
  // The path means this file only within this process and only while the object lives, so a test
  // must keep the object in a variable for as long as it reads.
  [[nodiscard]] std::string name() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

TEST(proc_files, read_the_start_of_a_file) {
  const text_file file("0123456789");
  std::array<char, 16> buffer{};
  // A buffer longer than the file gives just the ten bytes that were read, without the zeros that
  // fill the rest of the array.
  EXPECT_EQ(proc_files::read_start(AT_FDCWD, file.name().c_str(), buffer).value, "0123456789");
  // A file longer than the buffer is cut at the buffer's size, and the cut is not reported as an
  // error by value: the first four bytes come back.
  EXPECT_EQ(proc_files::read_start(AT_FDCWD, file.name().c_str(), {buffer.data(), 4}).value, "0123");
  // A failure is given as the errno number of the call that failed. The path is absolute, so the
  // folder argument AT_FDCWD plays no part in any of these reads.
  EXPECT_EQ(proc_files::read_start(AT_FDCWD, "/proc/self/no such file", buffer).error, ENOENT);
}

// Reads a file to its end through proc_files::lines. next() returns false both at the end and on a
// failure, so error() is checked afterwards to tell them apart. Each line is copied into a string,
// so the result does not depend on how long a view from next() stays valid.
std::vector<std::string> lines_of(const std::string& name) {
  std::vector<std::string> seen;
  proc_files::lines lines(AT_FDCWD, name.c_str());
  for (std::string_view line; lines.next(line);) seen.emplace_back(line);
  EXPECT_EQ(lines.error(), 0);
  return seen;
}

// A status file's Groups: line may run to 720 kB; the others are short.
TEST(proc_files, read_a_file_line_by_line_passing_over_long_ones) {
  // Far longer than the reader keeps. It must vanish as a whole: were its tail returned as a line,
  // or the line after it lost, a caller looking for SigBlk: would go wrong.
  const std::string groups = "Groups:\t" + std::string(700'000, '7') + "\n";
  // The longest line that is kept has 255 characters, 256 bytes with its newline. The line of 256
  // letters in the file below is one too long and is dropped.
  const std::string longest_kept(255, 'k');
  const text_file file("Name:\tx\n" + groups + "SigBlk:\t0\n" + longest_kept + "\n" + std::string(256, 'g') +
                       "\nlast\n");
  EXPECT_EQ(lines_of(file.name()),
            (std::vector<std::string>{"Name:\tx", "SigBlk:\t0", longest_kept, "last"}));
  // A longest line after a blank one ends with a read of its newline alone.
  const text_file one_byte_last("\n" + longest_kept + "\nlast\n");
  EXPECT_EQ(lines_of(one_byte_last.name()), (std::vector<std::string>{"", longest_kept, "last"}));
  // The end of a file is no error, whatever errno held before.
  proc_files::lines to_the_end(AT_FDCWD, one_byte_last.name().c_str());
  // It is set once the reader exists, so the stale value is still there when read returns 0 at the
  // end, which does not touch errno. A reader that consulted errno without a failed read would
  // report EINTR, or try again for ever.
  errno = EINTR;
  for (std::string_view line; to_the_end.next(line);) {
  }
  EXPECT_EQ(to_the_end.error(), 0);
  // An empty file has no lines at all, rather than one blank line.
  const text_file empty("");
  EXPECT_TRUE(lines_of(empty.name()).empty());
  // A newline ends a line and does not separate two: these four bytes are three lines, with no
  // empty fourth one after the last newline.
  const text_file blank_lines("\n\nx\n");
  EXPECT_EQ(lines_of(blank_lines.name()), (std::vector<std::string>{"", "", "x"}));
  // The constructor does not report that the file cannot be opened. The failure shows at the first
  // next(), which returns false and leaves the reason in error().
  proc_files::lines missing(AT_FDCWD, "/proc/self/no such file");
  std::string_view line;
  EXPECT_FALSE(missing.next(line));
  EXPECT_EQ(missing.error(), ENOENT);
  proc_files::lines unreadable(AT_FDCWD, "/proc/self");  // opens, as a folder does, but reads not
  EXPECT_FALSE(unreadable.next(line));
  EXPECT_EQ(unreadable.error(), EISDIR);
}

TEST(proc_files, list_a_folder_of_many_entries) {
  const io::descriptor folder(open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  std::vector<int> opened(200);
  // These descriptors are opened before the listing starts, so they must all appear in it. Should
  // an open fail, for example at the limit of open files, it yields -1 and the count below falls
  // short.
  std::generate(opened.begin(), opened.end(), [] { return open("/dev/null", O_RDONLY | O_CLOEXEC); });
  proc_files::entries names(folder.get());
  std::size_t count = 0;
  for (std::string_view name; names.next(name);) {
    // The two entries that every folder has are left out by the reader, so a caller can take each
    // name for a descriptor or a thread.
    EXPECT_NE(name, ".");
    EXPECT_NE(name, "..");
    ++count;
  }
  EXPECT_EQ(names.error(), 0);
  // The count is a lower bound, because the process has other descriptors open too, the folder's
  // own among them. As getdents64 packs them, a record with a name of up to four digits takes 24
  // bytes, so 200 of them take 4,800.
  EXPECT_GE(count, 200U) << "more than one buffer of records";
  for (const int fd : opened) close(fd);
  // A bad descriptor is treated like a file that is missing: nothing is thrown, and the first
  // next() returns false with the reason in error().
  proc_files::entries closed(-1);
  std::string_view name;
  EXPECT_FALSE(closed.next(name));
  EXPECT_EQ(closed.error(), EBADF);
}

// Texts as the kernel writes them.
// The texts are read for the signal they are given: SIGUSR1 as most
// architectures number it, 10, on every one (mips numbers it 16).
constexpr int usr1 = 10;
// Signal n is bit n - 1, so signal 10 is bit 9, which is 512 or 0x200. The kernel writes a set of
// 64 signals as sixteen lower-case hexadecimal digits.
const std::string bit_of_usr1 = "0000000000000200";

// The answer has three values: held, not held, and none for a text the kernel would not write, so
// that a misread set is not taken for an empty one. The SIGPIPE row catches a wrong base: 1000 is
// 512 in octal and 512 + 488 in decimal, both with SIGUSR1's bit, but in hexadecimal it is bit 12
// alone. In the same way 0x290 holds the bit while decimal 290 does not.
TEST(proc_text, signal_sets_of_any_width) {
  struct {
    std::string text;
    std::optional<bool> holds;
    // A row that names no signal is asked about SIGUSR1.
    int signal = usr1;
  } const cases[] = {
      {bit_of_usr1, true},
      {"8000000000000000", true, 64},  // the last signal: the first digit counts too
      {"7fffffffffffffff", false, 64},
      {"0000000000000000", false},
      {"fffffffffffffdff", false},                  // every signal but SIGUSR1
      {"0000000000001000", false},                  // SIGPIPE, whatever base a misreading takes
      {"00000000000000000000000000000200", true},   // a kernel of 128 signals
      {"ffffffffffffffff0000000000000000", false},  // its high signals only
      {bit_of_usr1 + "\n", true},
      {"00000000000002a0", true},  // hexadecimal, not decimal
      {"0000000000000290", true},
      {"200", std::nullopt},  // not as the kernel writes it
      {"000000000000200", std::nullopt},
      {"000000000000020g", std::nullopt},
      {"000000000000020A", std::nullopt},
      {"", std::nullopt},
      {"\n0000000000000200", std::nullopt},  // a word on the next line is another field's
  };
  for (const auto& test : cases) EXPECT_EQ(proc::set_holds(test.text, test.signal), test.holds) << test.text;
}

TEST(proc_text, stat_with_any_name) {
  // Fields 33 and 34: ignored and caught, in decimal; 512 is SIGUSR1's bit.
  const auto stat = [](const std::string& name, char state, int threads, int ignored, int caught) {
    // Only the name, the state, the thread count and the two sets vary. The parent is fixed at 1,
    // and the start time, field 22, at 12345.
    return "4821 (" + name + ") " + state + " 1 4821 4821 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 " +
           std::to_string(threads) + " 0 12345 2985984 405 18446744073709551615 1 1 1 0 0 0 0 " +
           std::to_string(ignored) + " " + std::to_string(caught) + " 1 0 0 17 3 0 0 0 0 0\n";
  };
  const auto server = proc::parse_stat(stat("server", 'S', 1, 0, 512), usr1);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->state, 'S');
  EXPECT_EQ(server->parent, 1);
  EXPECT_EQ(server->start_time, 12345U);
  EXPECT_TRUE(server->catches);
  EXPECT_FALSE(server->ignores);

  // The name may hold brackets and blanks, so it ends at the last closing bracket of the line.
  // Ending it at the second one would read Z as the state and 9 as the parent. The ignored set,
  // 512 + 4096, holds SIGUSR1 and SIGPIPE together.
  const auto tricky = proc::parse_stat(stat("a) (b) Z 9", 'R', 3, 512 + 4096, 0), usr1);
  ASSERT_TRUE(tricky);
  EXPECT_EQ(tricky->state, 'R');
  EXPECT_EQ(tricky->parent, 1);
  EXPECT_TRUE(tricky->ignores);
  EXPECT_FALSE(tricky->catches);

  // 4096 is bit 12, signal 13: a set that is not empty must not count as one that holds SIGUSR1.
  const auto sigpipe_only = proc::parse_stat(stat("x", 'S', 1, 4096, 0), usr1);
  ASSERT_TRUE(sigpipe_only);
  EXPECT_FALSE(sigpipe_only->ignores);

  // A process that has ended but was not yet waited for still has a line that parses. Its state is
  // what tells, not a failure to read it.
  const auto zombie = proc::parse_stat(stat("x", 'Z', 0, 0, 0), usr1);
  ASSERT_TRUE(zombie);
  EXPECT_TRUE(proc::has_ended(zombie->state));

  // The first text never closes the name, and the second ends at field 6, long before the two
  // sets.
  EXPECT_FALSE(proc::parse_stat("4821 (cut", usr1));
  EXPECT_FALSE(proc::parse_stat("4821 (x) S 1 2 3", usr1));
  // Each field as the kernel writes it, or none.
  const std::string good = stat("x", 'S', 2, 0, 512);
  // Replaces one field of a good line and leaves the others alone. The words are taken from behind
  // the name, so the first is field 3 and field n is at n - 3: field 22 is words[19]. at() throws
  // if a case names a field the line does not have.
  const auto with_field = [&good](int field, const std::string& word) {
    std::string text = good.substr(good.rfind(')') + 2);
    std::vector<std::string> words;
    for (std::size_t at = 0; at < text.size();) {
      // The text ends in a newline, so a separator is found for the last word too and the loop
      // ends just past it.
      const std::size_t end = text.find_first_of(" \n", at);
      words.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    words.at(static_cast<std::size_t>(field - 3)) = word;
    std::string joined = "4821 (x)";
    for (const auto& each : words) joined += " " + each;
    return joined + "\n";
  };
  // With nothing really changed, the rebuilt line must still parse. Otherwise the refusals below
  // could come from the rebuilding and not from the changed field.
  EXPECT_TRUE(proc::parse_stat(with_field(3, "S"), usr1)) << "the text the cases change";
  EXPECT_FALSE(proc::parse_stat(with_field(3, "SS"), usr1)) << "a state of two letters";
  EXPECT_FALSE(proc::parse_stat(with_field(4, "x"), usr1)) << "the parent";
  EXPECT_FALSE(proc::parse_stat(with_field(4, "3x"), usr1)) << "the parent";
  // One more than the largest pid_t, so it must be refused rather than wrap to a negative id.
  EXPECT_FALSE(proc::parse_stat(with_field(4, "2147483648"), usr1)) << "a parent past a process id";
  EXPECT_TRUE(proc::parse_stat(with_field(4, "0"), usr1)) << "no parent: the first of a namespace";
  // Start times are unsigned. A lenient conversion would turn -1 into 18446744073709551615, which
  // the next case shows to be a valid start time.
  EXPECT_FALSE(proc::parse_stat(with_field(22, "-1"), usr1)) << "the start";
  EXPECT_EQ(proc::parse_stat(with_field(22, "18446744073709551615"), usr1)->start_time,
            18446744073709551615ULL);
  EXPECT_FALSE(proc::parse_stat(with_field(33, "x"), usr1)) << "ignored";
  EXPECT_FALSE(proc::parse_stat(with_field(34, "512x"), usr1)) << "caught";
  // The rest of the line is good and the state is in place, but there are no brackets to end the
  // name.
  EXPECT_FALSE(proc::parse_stat("7 S" + good.substr(good.rfind(')') + 3), usr1)) << "no name at all";
}

std::string status_text(const std::string& blocked, const std::string& ignored, const std::string& caught,
                        bool with_threads = true) {
  // Both pending sets hold SIGUSR1 throughout, so a parser that took one of them for the blocked,
  // ignored or caught set would show it in the cases where those are empty. Pid: differs from
  // Tgid:, as for a thread other than the main one.
  return "Name:\tserver\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t4821\nNgid:\t0\nPid:\t4822\n"
         "PPid:\t1\nTracerPid:\t0\nGroups:\t0 1 2 \n" +
         std::string(with_threads ? "Threads:\t2\n" : "") + "SigQ:\t0/9\nSigPnd:\t" + bit_of_usr1 +
         "\nShdPnd:\t" + bit_of_usr1 + "\nSigBlk:\t" + blocked + "\nSigIgn:\t" + ignored + "\nSigCgt:\t" +
         caught + "\nCapInh:\t0000000000000000\n";
}

// The fields, from the lines of the text in turn, as the client reads them;
// and whether it stopped at SigCgt:.
std::pair<std::optional<proc::status_fields>, bool> status_of(const std::string& text) {
  // The parser is given one line at a time, without its newline, and keeps what it needs. take()
  // returns false when it wants no more, and the loop then stops, since the lines after SigCgt:
  // are of no use to it.
  proc::status_lines status(usr1);
  bool stopped = false;
  for (std::size_t at = 0; at < text.size() && !stopped;) {
    const std::size_t end = text.find('\n', at);
    stopped = !status.take(std::string_view(text).substr(at, end - at));
    at = end + 1;
  }
  return {status.fields(), stopped};
}

TEST(proc_text, status_of_a_thread) {
  const std::string none = "0000000000000000";
  const auto [blocking, stopped] = status_of(status_text(bit_of_usr1, none, none));
  ASSERT_TRUE(blocking);
  EXPECT_TRUE(stopped) << "no line after SigCgt: is read";
  EXPECT_EQ(blocking->state, 'S');
  EXPECT_EQ(blocking->threads, 2);
  EXPECT_TRUE(blocking->blocks);
  EXPECT_FALSE(blocking->ignores || blocking->catches);  // pending is neither

  // A missing line makes the whole result none rather than leaving a field at some default, so a
  // caller cannot mistake an unread value for a real one.
  EXPECT_FALSE(status_of(status_text(none, none, bit_of_usr1, false)).first) << "without a Threads: line";
  const auto catching = status_of(status_text(none, none, bit_of_usr1)).first;
  ASSERT_TRUE(catching);
  EXPECT_TRUE(catching->catches);
  EXPECT_FALSE(catching->blocks);
  EXPECT_TRUE(status_of(status_text(none, bit_of_usr1, none)).first->ignores);

  EXPECT_FALSE(status_of("Name:\tx\nState:\tS (sleeping)\n").first);
  std::string no_state = status_text(none, none, none);
  // The twelve characters of the state go, but the key and its tab stay, so the line is found and
  // has nothing to read.
  no_state.replace(no_state.find("S (sleeping)"), 12, "");
  EXPECT_FALSE(status_of(no_state).first) << "an empty State:";
  // One malformed set among the three refuses the whole text, even though the other two are good.
  EXPECT_FALSE(status_of(status_text("200", none, none)).first);
  EXPECT_FALSE(status_of(status_text(none, "200", none)).first);
  EXPECT_FALSE(status_of(status_text(none, none, "200")).first);
  const std::string whole = status_text(none, none, none);
  std::string no_threads = whole;
  no_threads.replace(no_threads.find("Threads:\t2"), 10, "Threads:\tx");
  EXPECT_FALSE(status_of(no_threads).first) << "Threads: not a number";
  // Each line in turn is cut from a text that is otherwise whole. Without SigCgt: the loop runs to
  // the end of the text and the result must still be none. The first element is spelled as a
  // std::string so that the list has a single type.
  for (const std::string& line : {std::string("State:\tS (sleeping)\n"), "SigBlk:\t" + none + "\n",
                                  "SigIgn:\t" + none + "\n", "SigCgt:\t" + none + "\n"}) {
    std::string without = whole;
    without.erase(without.find(line), line.size());
    EXPECT_FALSE(status_of(without).first) << "without " << line;
  }
}

// A text is read to its end and no further: a line given as the start of
// a longer buffer, whose next byte is no blank, parses as the line alone.
TEST(proc_text, reads_nothing_past_its_text) {
  // The view stops before the 9. A parser that ran on would read the last word as 0x89 instead of
  // 0x8.
  const std::string_view line = "128 0x1 0x2 0x3 0x4 0x5 0x6 0x7 0x8";
  const std::string buffer = std::string(line) + "9";
  const std::string_view start_of_buffer = std::string_view(buffer).substr(0, line.size());
  EXPECT_EQ(proc::parse_syscall(start_of_buffer), proc::parse_syscall(std::string(line) + "\n"));
  // Two refusals would also compare equal above, so the line must be shown to parse as well.
  EXPECT_TRUE(proc::parse_syscall(start_of_buffer));
}

// A value comes back without the tab before it and the newline after it. A key that is not there
// gives none, which differs from a key with an empty value.
TEST(proc_text, fields_on_any_line) {
  EXPECT_EQ(proc::field("Pid:\t12\nTgid:\t7\n", "Pid:"), "12") << "the first line";
  EXPECT_EQ(proc::field("Pid:\t12\nTgid:\t7", "Tgid:"), "7") << "the last, without its newline";
  EXPECT_EQ(proc::field("NSpid:\t12\n", "Pid:"), std::nullopt) << "a key only at the start of a line";
  EXPECT_EQ(proc::field("", "Pid:"), std::nullopt);
}

TEST(proc_text, process_of_a_thread_from_its_tgid_line) {
  // The whole value must be one number, and only this key will do: the Ngid: line has the same
  // shape and is refused. None also means that the line is another one, so a caller can offer the
  // lines in turn.
  EXPECT_EQ(proc::status_process("Tgid:\t4821"), 4821);
  EXPECT_EQ(proc::status_process("Ngid:\t4821"), std::nullopt);
  EXPECT_EQ(proc::status_process("Tgid:\tx"), std::nullopt);
  EXPECT_EQ(proc::status_process("Tgid:\t48 21"), std::nullopt);
  EXPECT_EQ(proc::status_process("Tgid:"), std::nullopt);
}

TEST(proc_text, syscall_lines_of_each_abi) {
  using place = proc::syscall_line::place;
  // A line has one of three shapes: the word running, -1 with the stack and instruction pointers,
  // or a call number with six arguments and the same two pointers, nine words in all. No other
  // negative number is accepted, and a word too few or too many refuses the line, since the
  // arguments could no longer be told from the pointers.
  struct {
    const char* line;
    std::optional<proc::syscall_line> seen;
  } const cases[] = {
      {"running\n", proc::syscall_line{place::running, 0, {}, 0, 0}},
      {"-1 0x7ffd8847f418 0x7f6323fa8c43\n",
       proc::syscall_line{place::outside_call, 0, {}, 0x7ffd8847f418, 0x7f6323fa8c43}},
      {"128 0x7f8926c1de30 0x7f8926c1dd70 0x0 0x8 0x0 0x7fffb00d8af7 0x7f8926c1dd40 0x7f8926c5bc82\n",
       proc::syscall_line{place::in_call,
                          128,
                          {0x7f8926c1de30, 0x7f8926c1dd70, 0, 8, 0, 0x7fffb00d8af7},
                          0x7f8926c1dd40,
                          0x7f8926c5bc82}},
      {"177 0xffd1c0a8 0xffd1c02c 0x0 0x8 0x0 0x0 0xffd1c000 0xf7f1a559\n",
       proc::syscall_line{place::in_call, 177, {0xffd1c0a8, 0xffd1c02c, 0, 8, 0, 0}, 0xffd1c000, 0xf7f1a559}},
      {"1073742347 0x4000c0 0x0 0x0 0x8 0x0 0x0 0x7ffc0 0x400100\n",
       proc::syscall_line{place::in_call, 1073742347, {0x4000c0, 0, 0, 8, 0, 0}, 0x7ffc0, 0x400100}},
      {"", std::nullopt},
      {"x 0x1\n", std::nullopt},
      {"128\n", std::nullopt},
      {"128 0x1 0x2 0x3 0x4 0x5 0x6 0x7\n", std::nullopt},          // no PC
      {"128 0x1 0x2 0x3 0x4 0x5 0x6 0x7 0x8 0x9\n", std::nullopt},  // a word too many
      {"128 0x1 0x2 0x3 0x4 0x5 0xg 0x7 0x8\n", std::nullopt},
      {"128 0x1 0x2z 0x3 0x4 0x5 0x6 0x7 0x8\n", std::nullopt},
      {"12x 0x1 0x2 0x3 0x4 0x5 0x6 0x7 0x8\n", std::nullopt},
      {"-1 0x7ffd8847f418\n", std::nullopt},
      {"-2 0x7ffd8847f418 0x7f6323fa8c43\n", std::nullopt},
  };
  for (const auto& test : cases) EXPECT_EQ(proc::parse_syscall(test.line), test.seen) << test.line;
}

// What the tables hold against what the kernel's headers give, ABI by ABI.
TEST(system_calls, are_the_kernels_of_each_abi) {
  const std::vector<kernel_calls> headers = kernel_calls_of_this_family();
  // Without headers to compare with, the tables are left unchecked on such a machine, and the skip
  // says so instead of a pass.
  if (headers.empty()) GTEST_SKIP() << "the kernel's headers for this family are not known here";
  const std::span<const calls::abi> tables = calls::this_family();
  // The loop below indexes both lists with one counter, so unequal sizes must end the test here.
  ASSERT_EQ(tables.size(), headers.size());
  // Puts the fields in one fixed order, so that a table and its headers compare as two lists and a
  // mismatch prints both. The flag narrow goes in as 0 or 1. A call number added to the ABI struct
  // must be added here too, or it goes unchecked.
  const auto numbers = [](const calls::abi& abi) {
    return std::vector<long>{
        abi.narrow,          abi.sigtimedwait,  abi.sigtimedwait_time64,  abi.sigsuspend,    abi.pselect6,
        abi.pselect6_time64, abi.ppoll,         abi.ppoll_time64,         abi.epoll_pwait,   abi.epoll_pwait2,
        abi.io_uring_enter,  abi.io_pgetevents, abi.io_pgetevents_time64, abi.old_sigsuspend};
  };
  for (std::size_t i = 0; i < tables.size(); ++i) {
    // The ABIs are matched by position, so the table must list them in the order the headers do.
    EXPECT_STREQ(tables[i].name, headers[i].name);
    EXPECT_EQ(numbers(tables[i]), numbers(headers[i])) << headers[i].name;
  }
}

// The client reads one word for a call's mask: no number may name
// pselect6 or io_pgetevents in one ABI and io_uring_enter, whose word is
// elsewhere, in another.
TEST(system_calls, name_a_calls_mask_at_one_place) {
  for (const calls::abi& one : calls::this_family()) {
    for (const calls::abi& other : calls::this_family()) {
      for (const long pair :
           {one.pselect6, one.pselect6_time64, one.io_pgetevents, one.io_pgetevents_time64}) {
        // A 0 stands for a call the ABI does not have and may meet another 0. Each ABI is also
        // compared with itself.
        EXPECT_TRUE(pair == 0 || pair != other.io_uring_enter) << one.name << " " << other.name;
      }
    }
  }
}

// A thread in a call of the ABI, its stack and code where a process of
// that ABI has them.
proc::syscall_line in_call(const calls::abi& abi, long number, std::array<std::uint64_t, 6> arguments) {
  // A 32-bit process has its stack and code below 4 GiB, as 0xffd1c000 is; the other pair lies
  // above. The lookup uses these addresses to rule ABIs out, so they must fit the ABI under test.
  // Arguments that a caller leaves out of the braces are 0.
  if (abi.narrow) return {proc::syscall_line::place::in_call, number, arguments, 0xffd1c000, 0xf7f1a559};
  return {proc::syscall_line::place::in_call, number, arguments, 0x7ffd8847f418, 0x7f6323fa8c43};
}

// Every ABI's calls, by what the thread's call line shows.
TEST(system_calls, tell_a_sets_width_and_a_masks_place) {
  using kind = calls::call_mask::kind;
  for (const calls::abi& abi : calls::this_family()) {
    // Just one of the two flags is set, the one for the size of the ABI's own words.
    const calls::widths width{abi.narrow, !abi.narrow};
    for (const long wait : {abi.sigtimedwait, abi.sigtimedwait_time64}) {
      if (wait == 0) continue;
      // The first argument of a sigtimedwait is the address of the awaited set, and the ABI
      // decides how wide that set's words are. Only the expected width is required here, because
      // the same number may belong to another ABI as well.
      const calls::widths set = calls::awaited_set(in_call(abi, wait, {0x7ffc0000}));
      EXPECT_TRUE(abi.narrow ? set.narrow : set.wide) << abi.name << " " << wait;
      EXPECT_FALSE(calls::awaited_set(in_call(abi, wait, {0x100000000})).narrow)
          << "above what 32 bits can name";
      // Waiting for a set does not replace the thread's mask, so the call has none to look up,
      // although its fourth argument, the size 8, is not 0.
      EXPECT_EQ(calls::mask_of(in_call(abi, wait, {0x7ffc0000, 0, 0, 8})).what, kind::none) << abi.name;
    }
    // The call's mask is the one the thread itself shows while it waits, so there is no address to
    // follow.
    EXPECT_EQ(calls::mask_of(in_call(abi, abi.sigsuspend, {0x7ffc, 8})).what, kind::own) << abi.name;
    if (abi.old_sigsuspend != 0) {
      // The older call takes the mask as a value in its third argument, not as a pointer; here too
      // the thread shows it. An ABI without this call has 0 for its number.
      EXPECT_EQ(calls::mask_of(in_call(abi, abi.old_sigsuspend, {0, 0, 0x400})).what, kind::own) << abi.name;
    }
    for (const long poll : {abi.ppoll, abi.ppoll_time64}) {
      if (poll == 0) continue;
      EXPECT_EQ(calls::mask_of(in_call(abi, poll, {1, 1, 0, 0x7ffc, 8})).what, kind::own) << abi.name;
      // The mask of ppoll is its fourth argument. Here the third, the timeout, is set and the mask
      // is null, so a lookup that was one place off would fail in both cases.
      EXPECT_EQ(calls::mask_of(in_call(abi, poll, {1, 1, 0x7ffc, 0, 8})).what, kind::none) << abi.name;
    }
    if (!abi.shows_late_arguments) {
      // Its fifth and sixth arguments read as 0: any of these may hold a mask.
      for (const long late : {abi.epoll_pwait, abi.epoll_pwait2, abi.pselect6, abi.io_uring_enter,
                              abi.io_pgetevents, abi.io_pgetevents_time64}) {
        // A 0 here may be a null mask or just an argument that is not shown, so the thread's shown
        // mask is taken as possibly the call's. The cautious answer is own, not none.
        EXPECT_EQ(calls::mask_of(in_call(abi, late, {3, 1, 1, 0, 0, 0})).what, kind::own)
            << abi.name << " " << late;
      }
      // The checks that follow tell a null fifth or sixth argument from one that is set, which
      // this ABI's line cannot show.
      continue;
    }
    for (const long epoll : {abi.epoll_pwait, abi.epoll_pwait2}) {
      EXPECT_EQ(calls::mask_of(in_call(abi, epoll, {3, 1, 1, 0, 0x7ffc, 8})).what, kind::own) << abi.name;
      // The fourth argument of an epoll wait is set and the fifth, the mask, is null: again a
      // lookup one place off would be caught.
      EXPECT_EQ(calls::mask_of(in_call(abi, epoll, {3, 1, 1, 0x7ffc, 0, 8})).what, kind::none) << abi.name;
    }
    // The sixth argument points to the mask's address and size; or is null:
    // no mask, as in select or io_getevents.
    for (const long pair : {abi.pselect6, abi.pselect6_time64, abi.io_pgetevents, abi.io_pgetevents_time64}) {
      if (pair == 0) continue;
      const calls::call_mask mask = calls::mask_of(in_call(abi, pair, {4, 1, 1, 0x7ff0, 0, 0x7ffc}));
      // The mask is one step further away than in ppoll: the argument points to a pair in the
      // process's memory, and the address in the result is that of the pair, not of the mask. The
      // width tells how to read the words there, and it follows the ABI.
      EXPECT_EQ(mask.what, kind::at) << abi.name << " " << pair;
      EXPECT_EQ(mask.address, 0x7ffcU);
      EXPECT_TRUE(width.narrow ? mask.width.narrow : mask.width.wide) << abi.name;
      EXPECT_EQ(calls::mask_of(in_call(abi, pair, {4, 1, 1, 0x7ff0, 0, 0})).what, kind::none)
          << abi.name << " " << pair;
    }
    const long uring = abi.io_uring_enter;
    // The fourth argument holds flags. With 8 among them, the fifth points to a structure of 24
    // bytes that begins with the mask's address, so the result is that structure's address. The
    // field is 64 bits wide even for 32-bit callers, unlike the pair of pselect6.
    const calls::call_mask extended = calls::mask_of(in_call(abi, uring, {3, 0, 1, 1 | 8, 0x7ffc, 24}));
    EXPECT_EQ(extended.what, kind::at) << abi.name;
    EXPECT_EQ(extended.address, 0x7ffcU);
    EXPECT_TRUE(extended.width.wide) << "a 64-bit word in every ABI";
    // Without the flag 8 the fifth argument is the mask's own address, and the thread shows that
    // mask while it waits.
    EXPECT_EQ(calls::mask_of(in_call(abi, uring, {3, 0, 1, 1, 0x7ffc, 8})).what, kind::own)
        << "a mask itself";
    // With 64 added, the fifth argument is no longer taken as an address to read, so the answer
    // falls back to the mask the thread shows.
    EXPECT_EQ(calls::mask_of(in_call(abi, uring, {3, 0, 1, 1 | 8 | 64, 0x40, 24})).what, kind::own)
        << "registered";
    EXPECT_EQ(calls::mask_of(in_call(abi, uring, {3, 0, 1, 1 | 8, 0, 0})).what, kind::none) << abi.name;
  }
  // A running thread is in no call, so there is neither a mask nor an awaited set, whatever the
  // zeros in the other fields would mean.
  const proc::syscall_line running{proc::syscall_line::place::running, 0, {}, 0, 0};
  EXPECT_EQ(calls::mask_of(running).what, calls::call_mask::kind::none);
  EXPECT_FALSE(calls::awaited_set(running).any());
  // The first argument could be an address, but the number names no sigtimedwait, so it must not
  // be followed.
  EXPECT_FALSE(calls::awaited_set({proc::syscall_line::place::in_call, 7, {0x1000}, 0, 0}).any())
      << "not a sigwait call";
}

// A call of an ABI that 32-bit processes alone make is not taken for a
// thread whose stack or code lies above 4 GiB: arm's sigsuspend, whose mask
// the thread shows, has the number of arm64's pselect6, which a 64-bit
// select makes without a mask.
TEST(system_calls, leave_out_a_32_bit_abi_above_4_gib) {
  // Counts the pairs of ABIs in which the numbers really clash, so that the test can tell a pass
  // from a loop that found nothing to check.
  int checked = 0;
  for (const calls::abi& narrow : calls::this_family()) {
    if (!narrow.in_32_bit_processes_alone) continue;
    for (const calls::abi& wide : calls::this_family()) {
      if (wide.narrow || wide.pselect6 != narrow.old_sigsuspend) continue;
      // One call line with two readings. As the narrow ABI's sigsuspend it has a mask that the
      // thread shows; as the wide ABI's pselect6 its sixth argument is 0, so it has none. Only the
      // stack and instruction addresses differ between the cases below.
      const auto as_select = [&](std::uint64_t stack, std::uint64_t instruction) {
        return calls::mask_of({proc::syscall_line::place::in_call,
                               narrow.old_sigsuspend,
                               {4, 1, 0, 0, 0, 0},
                               stack,
                               instruction})
            .what;
      };
      // With both addresses below 4 GiB the 32-bit reading stays possible, and it is preferred
      // because it has a mask. One address above is enough to rule it out, as the last two cases
      // show for each address alone.
      EXPECT_EQ(as_select(0xbefff000, 0xb6f00000), calls::call_mask::kind::own) << narrow.name;
      EXPECT_EQ(as_select(0xfffff7fff000, 0xffff9a000000), calls::call_mask::kind::none) << wide.name;
      EXPECT_EQ(as_select(0xbefff000, 0xffff9a000000), calls::call_mask::kind::none) << "code above 4 GiB";
      EXPECT_EQ(as_select(0xfffff7fff000, 0x400000), calls::call_mask::kind::none) << "a stack above 4 GiB";
      ++checked;
    }
  }
  if (checked == 0) GTEST_SKIP() << "no 32-bit ABI of this family shares its sigsuspend's number so";
}

TEST(proc_text, descriptor_info) {
  const std::string pidfd =
      "pos:\t0\nflags:\t02000002\nmnt_id:\t15\nino:\t1057\nPid:\t4821\nNSpid:\t4821\t2\n";
  // The id is taken from the Pid: line, not from NSpid:, which may list several.
  EXPECT_EQ(proc::handle_pid(pidfd), 4821);
  // Three answers must stay apart: 0 for a process outside this /proc, -1 for one that has ended,
  // and none where the kernel writes no such line.
  EXPECT_EQ(proc::handle_pid("pos:\t0\nPid:\t0\n"), 0) << "not visible in this /proc";
  EXPECT_EQ(proc::handle_pid("pos:\t0\nPid:\t-1\n"), -1) << "ended";
  EXPECT_EQ(proc::handle_pid("pos:\t0\nflags:\t02000002\n"), std::nullopt) << "an older kernel";
  EXPECT_EQ(proc::signalfd_holds(pidfd, usr1), std::nullopt) << "not a signalfd";

  const std::string signalfd = "pos:\t0\nflags:\t02000002\nmnt_id:\t15\nino:\t1057\nsigmask:\t";
  EXPECT_EQ(proc::signalfd_holds(signalfd + bit_of_usr1 + "\n", usr1), true);
  EXPECT_EQ(proc::signalfd_holds(signalfd + "0000000000004000\n", usr1), false);  // SIGTERM
  // None is kept for a descriptor that has no sigmask: line. One that has the line is a signalfd,
  // and when its mask cannot be read the answer is that it does not hold the signal.
  EXPECT_EQ(proc::signalfd_holds(signalfd + "200\n", usr1), false) << "a mask not as the kernel writes it";
}

}  // namespace

namespace {

TEST(proc_text, stat_of_a_session_leader_on_a_terminal) {
  // Fields 6, 7 and 9: session, tty_nr (/dev/pts/1: 136, 1) and flags.
  const std::string stat =
      "4821 (bash) S 4820 4821 4821 34817 4821 4194560 100 0 0 0 0 0 0 0 20 0 1 0 12345 2985984 405 "
      "18446744073709551615 1 1 1 0 0 0 0 0 512 1 0 0 17 3 0 0 0 0 0\n";
  const auto fields = proc::parse_stat(stat, usr1);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->session, 4821);
  // The kernel packs both device numbers into one: 136 * 256 + 1 is 34817.
  EXPECT_EQ(fields->terminal, proc::terminal_number(136, 1));
  EXPECT_EQ(fields->terminal, 34817U);
  EXPECT_EQ(fields->flags, 4194560U);
  EXPECT_EQ(proc::terminal_number(4, 64), 1088U) << "/dev/ttyS0";
  EXPECT_EQ(proc::terminal_number(137, 5), (137U << 8U) | 5U) << "a pseudo-terminal of the second major";
  EXPECT_EQ(proc::terminal_number(4095, 0), 4095U << 8U) << "the largest major";
  // A minor number past 255 is split around the major. 300 is 0x12c: its low byte 44 stays at the
  // bottom, and the remaining 0x100 moves up twelve bits to 1048576. With 136 * 256 that makes
  // 1083436. The largest major, 4095, fills bits 8 to 19, so it just misses the upper part, which
  // starts at bit 20.
  EXPECT_EQ(proc::terminal_number(136, 300), (300U & 0xffU) | (136U << 8U) | ((300U & 0xfff00U) << 12U));
}

TEST(proc_text, a_set_that_blocks_every_signal) {
  // As sigfillset makes it, but SIGKILL and SIGSTOP, which this
  // architecture numbers (SIGSTOP is 19 on most, 23 on mips).
  const auto set_of = [](std::uint64_t bits) {
    // Sixteen digits and the NUL that snprintf adds. The zeros in front matter, because a shorter
    // text is refused as not the kernel's.
    std::array<char, 17> text{};
    std::snprintf(text.data(), text.size(), "%016llx", static_cast<unsigned long long>(bits));
    return std::string(text.data());
  };
  // The kernel lets no thread block these two, so even the fullest mask lacks them and the check
  // must not ask for them.
  const std::uint64_t unblockable = proc::signal_bit(SIGKILL) | proc::signal_bit(SIGSTOP);
  // Signals 32 and 33 are left out as well, since the C library keeps them for itself and
  // sigfillset does not set them. Where SIGKILL is 9 and SIGSTOP is 19, this is fffffffe7ffbfeff.
  const std::uint64_t filled = ~unblockable & ~proc::signal_bit(32) & ~proc::signal_bit(33);
  const struct {
    std::string text;
    std::optional<bool> every;
  } cases[] = {
      {set_of(filled), true},
      {set_of(~unblockable), true},  // the C library's own 32 and 33 too
      {"ffffffffffffffff", true},
      {set_of(filled & ~proc::signal_bit(SIGHUP)), false},
      {set_of(filled & ~proc::signal_bit(64)), false},
      {set_of(proc::signal_bit(SIGUSR1)), false},
      {"ffffffffffffffff" + set_of(filled), true},  // a kernel of 128 signals
      {"fff", std::nullopt},
  };
  for (const auto& test : cases) EXPECT_EQ(proc::set_blocks_every_signal(test.text), test.every) << test.text;
  // Only the blocked set decides. The ignored and caught sets are the same in both texts, and
  // neither is empty.
  std::string status = status_text(set_of(filled), bit_of_usr1, bit_of_usr1);
  EXPECT_TRUE(status_of(status).first->blocks_every_signal);
  EXPECT_FALSE(status_of(status_text(bit_of_usr1, bit_of_usr1, bit_of_usr1)).first->blocks_every_signal);
}

// Feeds the client's own status to its parser line by line, as status_of does for a thread, and
// stops as soon as take() wants no more. The result is none unless the needed lines were there and
// well formed.
std::optional<proc::own_status> own_status_of(const std::string& text) {
  proc::own_status_lines own;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (!own.take(std::string_view(text).substr(at, end - at))) break;
    at = end + 1;
  }
  return own.fields();
}

TEST(proc_text, the_clients_own_place_in_this_proc) {
  const std::string head = "Name:\tclient\nUmask:\t0022\nState:\tR (running)\nTgid:\t18008\nNgid:\t0\n";
  // The client is 18008 in the namespace of this /proc and 2 in its own. The lists run from the
  // outer namespace inwards, so their length gives the depth, here 2, and the first entry is the
  // id that fits the other ids in this /proc: the session is 1565, not 0.
  const auto in_a_namespace_of_its_own = own_status_of(
      head +
      "Pid:\t18008\nPPid:\t17990\nTracerPid:\t0\nNStgid:\t18008\t2\nNSpid:\t18008\t2\nNSpgid:\t17990\t1\n"
      "NSsid:\t1565\t0\n");
  ASSERT_TRUE(in_a_namespace_of_its_own);
  EXPECT_EQ(in_a_namespace_of_its_own->id, 18008);
  EXPECT_EQ(in_a_namespace_of_its_own->parent, 17990);
  EXPECT_EQ(in_a_namespace_of_its_own->namespaces, 2);
  EXPECT_EQ(in_a_namespace_of_its_own->session, 1565);
  // A single entry means that the client lives in the very namespace this /proc shows, so both see
  // the same ids.
  const auto in_its_own = own_status_of(head + "Pid:\t2\nPPid:\t1\nNSpid:\t2\nNSsid:\t1\n");
  ASSERT_TRUE(in_its_own);
  EXPECT_EQ(in_its_own->namespaces, 1);
  // A kernel that writes no NS lines leaves both fields at none, and the rest can still be used.
  // Pid: and PPid: have no such leave: without either the whole result is none.
  const auto older_kernel = own_status_of(head + "Pid:\t2\nPPid:\t1\nSigQ:\t0/9\n");
  ASSERT_TRUE(older_kernel);
  EXPECT_EQ(older_kernel->namespaces, std::nullopt);
  EXPECT_EQ(older_kernel->session, std::nullopt);
  EXPECT_FALSE(own_status_of(head + "PPid:\t1\nNSpid:\t2\n")) << "no Pid:";
  EXPECT_FALSE(own_status_of(head + "Pid:\t2\nNSpid:\t2\n")) << "no PPid:";
  EXPECT_FALSE(own_status_of(head + "Pid:\t2\nPPid:\tx\nNSpid:\t2\n"));
  // A list that is there but malformed or empty refuses the whole text, whereas a list that is
  // absent is only left unknown.
  EXPECT_FALSE(own_status_of(head + "Pid:\t2\nPPid:\t1\nNSpid:\t2\tx\n"));
  EXPECT_FALSE(own_status_of(head + "Pid:\t2\nPPid:\t1\nNSpid:\t\n")) << "an empty list";
}

}  // namespace

namespace {

TEST(proc_text, a_cgroup_that_can_freeze_the_process) {
  // A line is a hierarchy number, its controllers and a path, parted by colons. The unified
  // hierarchy is number 0 with no controllers; another one counts only if freezer is a whole word
  // in its comma-separated list, so freezers does not match and cpu,freezer does.
  const struct {
    const char* line;
    std::optional<bool> unified;  // none: not a hierarchy that freezes
    const char* path = "";
  } cases[] = {
      {"0::/user.slice/session-3.scope", true, "/user.slice/session-3.scope"},
      {"6:freezer:/docker/4f2a", false, "/docker/4f2a"},
      {"6:cpu,freezer:/a", false, "/a"},
      {"6:freezer,cpu:/", false, "/"},
      {"4:memory:/x", std::nullopt},
      {"9:name=systemd:/", std::nullopt},
      {"6:freezers:/x", std::nullopt},
      {"1::/x", std::nullopt},  // v1's named hierarchy without controllers
      {"0:/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& test : cases) {
    const auto group = proc::freezing_cgroup_of(test.line);
    // The test ends here if only one side has a value, so the lines below may read both. Rows that
    // expect none leave the loop at the next line.
    ASSERT_EQ(group.has_value(), test.unified.has_value()) << test.line;
    if (!group) continue;
    EXPECT_EQ(group->unified, *test.unified) << test.line;
    EXPECT_EQ(group->path, test.path) << test.line;
  }
}

}  // namespace

namespace {

TEST(proc_text, a_threads_id_in_a_namespace_below) {
  const std::string status =
      "Name:\tx\nState:\tS (sleeping)\nTgid:\t18008\nPid:\t18010\nNSpid:\t18010\t9\t4\n"
      "Threads:\t2\nSigBlk:\t0000000000000200\nSigIgn:\t0000000000000000\n"
      "SigCgt:\t0000000000000000\n";
  // Parses the same text anew for each level, because the level is fixed when the parser is made.
  const auto by_level = [&status](int level) {
    proc::status_lines lines(usr1, level);
    for (std::size_t at = 0; at < status.size();) {
      const std::size_t end = status.find('\n', at);
      if (!lines.take(std::string_view(status).substr(at, end - at))) break;
      at = end + 1;
    }
    return lines.fields()->id_below;
  };
  // The levels count the NSpid: list from the left: 0 is the thread's id in this /proc, and each
  // step goes one namespace further in.
  EXPECT_EQ(by_level(0), 18010);
  EXPECT_EQ(by_level(1), 9);
  EXPECT_EQ(by_level(2), 4);
  // The list has three entries, so there is no level 3. The answer is 0, which no thread has as
  // its id, and the other fields are still usable.
  EXPECT_EQ(by_level(3), 0) << "below its own namespace";
}

}  // namespace

namespace {

// A text cut at its capacity still ends in a NUL where a path is asked of it.
TEST(messages, a_text_that_fills_its_buffer_ends_in_its_nul) {
  messages::short_text path;
  // More than the buffer holds: what fits is kept and the other 36 characters are dropped without
  // an error.
  path.add(std::string(100, 'x'));
  EXPECT_EQ(path.view().size(), 64U);
  // A hundred characters cut to 64 leave the text full, so the NUL must have room of its own
  // beyond them and may not replace the last x.
  EXPECT_EQ(std::string(path.c_str()), std::string(64, 'x'));
  // The view is taken again after c_str(), because a NUL written one byte too far could change the
  // stored length or the text itself.
  EXPECT_EQ(path.view(), std::string(64, 'x')) << "the NUL was written past the buffer";
}

}  // namespace
