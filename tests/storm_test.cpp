/*
 * Storms one server from four senders at once, then checks that it still runs, wrote nothing but
 * whole report lines, and answers one more SIGUSR1 exactly once.
 */
#include "fixture/storm.hpp"

#include <algorithm>
#include <csignal>
#include <string>

#include "gtest/gtest.h"
#include "programs.hpp"

namespace {

using namespace fixture;

TEST(server, survives_a_storm_from_several_senders_with_well_formed_output) {
  constexpr int senders = 4;
  constexpr int per_sender = 2000;
  process server = start_announced({.argv = {programs::server}});

  const storm_result result = storm(server, senders, per_sender, 30s);
  ASSERT_TRUE(result.finished) << "the storm did not end in time";
  EXPECT_EQ(result.sent, senders * per_sender);
  ASSERT_TRUE(server.running());
  // A signal sent while the same one is pending merges with it, so 4 * 2000 = 8000 sends may give
  // from 1 to 8000 lines.
  EXPECT_GE(result.lines.size(), 1U);
  EXPECT_LE(result.lines.size(), static_cast<std::size_t>(result.sent));
  EXPECT_EQ(static_cast<std::size_t>(std::count(result.lines.begin(), result.lines.end(), report_line)),
            result.lines.size());

  server.send(SIGUSR1);
  EXPECT_EQ(server.read_line(patience), report_line) << "no answer after the storm";
  EXPECT_EQ(server.read_line(100ms), std::nullopt);
}

}  // namespace
