#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "gtest/gtest.h"
#include "server/line_rules.hpp"

// How a test shows a step: by name. Found by its argument's namespace.
namespace server {
void PrintTo(step value, std::ostream* out) {
  switch (value) {
    case step::write:
      *out << "write";
      return;
    case step::wait:
      *out << "wait";
      return;
    case step::drop:
      *out << "drop";
      return;
    case step::end_by_sigxfsz:
      *out << "end_by_sigxfsz";
      return;
  }
}
}  // namespace server

namespace {

using server::file_state;
using server::next_step;
using server::no_size_limit;
using server::pending_line;
using server::step;

constexpr std::uint64_t past_4_gib = std::uint64_t{5} << 30;

// Lines of 3 bytes, and the rest of one: 2 bytes, after the 1 byte at 100.
constexpr pending_line report_line{.left = 3, .begun = false, .first = false, .cut_at = 0};
constexpr pending_line id_line{.left = 3, .begun = false, .first = true, .cut_at = 0};
constexpr pending_line rest{.left = 2, .begun = true, .first = false, .cut_at = 101};
constexpr pending_line rest_of_the_id{.left = 2, .begun = true, .first = true, .cut_at = 101};

struct step_case {
  const char* name;
  pending_line line;
  std::optional<file_state> file;
  step at_sigxfszs_default;
  step with_sigxfsz_ignored;
};

void PrintTo(const step_case& test, std::ostream* out) { *out << test.name; }

class server_next_step : public testing::TestWithParam<step_case> {};

TEST_P(server_next_step, keeps_the_output_to_whole_lines) {
  const step_case& test = GetParam();
  EXPECT_EQ(next_step(test.line, test.file, false), test.at_sigxfszs_default);
  EXPECT_EQ(next_step(test.line, test.file, true), test.with_sigxfsz_ignored);
}

INSTANTIATE_TEST_SUITE_P(
    server, server_next_step,
    testing::Values(
        // Not a file: no limit, no place to check.
        step_case{"a_line_not_to_a_file", report_line, std::nullopt, step::write, step::write},
        step_case{"a_rest_not_to_a_file", rest, std::nullopt, step::write, step::write},
        step_case{"no_limit", report_line, file_state{100, 100, no_size_limit}, step::write, step::write},
        step_case{"no_limit_past_4_gib", report_line, file_state{past_4_gib, past_4_gib, no_size_limit},
                  step::write, step::write},
        // At the limit: a line that ends there fits; one a byte longer does not.
        step_case{"ending_at_the_limit", report_line, file_state{100, 100, 103}, step::write, step::write},
        step_case{"a_byte_past_the_limit", report_line, file_state{100, 100, 102}, step::end_by_sigxfsz,
                  step::drop},
        step_case{"the_id_past_the_limit", id_line, file_state{0, 0, 1}, step::end_by_sigxfsz, step::wait},
        step_case{"already_past_the_limit", report_line, file_state{200, 200, 100}, step::end_by_sigxfsz,
                  step::drop},
        step_case{"ending_at_a_limit_past_4_gib", report_line,
                  file_state{past_4_gib, past_4_gib, past_4_gib + 3}, step::write, step::write},
        step_case{"past_a_limit_past_4_gib", report_line, file_state{past_4_gib, past_4_gib, past_4_gib + 2},
                  step::end_by_sigxfsz, step::drop},
        // Written from its start, the file takes the line where the last one
        // ended, whatever its size.
        step_case{"a_file_shorter_than_the_offset", report_line, file_state{100, 0, 102},
                  step::end_by_sigxfsz, step::drop},
        // A rest goes right after its start, where it fits.
        step_case{"a_rest_after_its_start", rest, file_state{101, 101, no_size_limit}, step::write,
                  step::write},
        step_case{"a_rest_ending_at_the_limit", rest, file_state{101, 101, 103}, step::write, step::write},
        step_case{"a_rest_past_the_limit", rest, file_state{101, 101, 102}, step::end_by_sigxfsz, step::wait},
        step_case{"the_ids_rest_past_the_limit", rest_of_the_id, file_state{101, 101, 102},
                  step::end_by_sigxfsz, step::wait},
        // ... and nowhere else: not into a truncated file, appended to or
        // written from its start, nor after what another writer appended.
        step_case{"a_rest_after_an_appended_file_was_emptied", rest, file_state{0, 0, no_size_limit},
                  step::drop, step::drop},
        step_case{"a_rest_after_a_file_was_emptied", rest, file_state{101, 0, no_size_limit}, step::drop,
                  step::drop},
        step_case{"a_rest_after_a_file_was_cut_short", rest, file_state{101, 100, no_size_limit}, step::drop,
                  step::drop},
        step_case{"a_rest_after_another_writer", rest, file_state{110, 110, no_size_limit}, step::drop,
                  step::drop},
        step_case{"a_rest_written_over_by_another", rest, file_state{101, 110, no_size_limit}, step::drop,
                  step::drop},
        step_case{"the_ids_rest_after_a_file_was_emptied", rest_of_the_id, file_state{0, 0, no_size_limit},
                  step::drop, step::drop},
        // Which goes first even where the limit is passed too: there is no
        // start for the rest to finish.
        step_case{"a_rest_past_the_limit_of_an_emptied_file", rest, file_state{0, 0, 1}, step::drop,
                  step::drop}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(server_lines, that_cannot_go_out_wait_where_they_must_come_first) {
  EXPECT_FALSE(server::waits(report_line));
  EXPECT_TRUE(server::waits(id_line));
  EXPECT_TRUE(server::waits(rest));
  EXPECT_TRUE(server::waits(rest_of_the_id));
}

}  // namespace
