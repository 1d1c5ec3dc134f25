// Looking again at a process whose state may be passing, or that may come to
// take the signal within the time the user gave.
#pragma once

#include <algorithm>
#include <chrono>

#include "client/decision.hpp"

namespace evidence {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The pauses between looks: from 0.1 ms, doubling up to 51.2 ms.
constexpr nanoseconds first_pause = std::chrono::microseconds(100);
constexpr nanoseconds longest_pause = std::chrono::microseconds(51'200);
// How long a state that may be passing is looked at again before it counts:
// a tenth of a second of pauses. They grow to 2 ms only, some fifty looks,
// so that a thread that changes its mask as it runs is seen at many
// moments, each a scheduler's time slice or more apart, and not only at a
// few that happen to agree.
constexpr nanoseconds passing_pauses = milliseconds(100);
constexpr nanoseconds longest_passing_pause = milliseconds(2);

// Looks again at a state that may be passing (`look()` gives a verdict),
// until a look is settled or passing_pauses have passed: the verdict of the
// run. A settled look ends it: so a thread seen at any look taking the
// signal with its default action counts, whatever the others showed. Only
// a refusal is ever unsettled: a state that stays passing through the run
// is refused. The clock gives now() and pause(duration).
template <typename look_type, typename clock_type>
decision::verdict settle(const look_type& look, clock_type& clock, decision::verdict found) {
  nanoseconds paused{0};
  for (nanoseconds pause = first_pause; !found.settled && paused < passing_pauses;
       pause = std::min(pause * 2, longest_passing_pause)) {
    clock.pause(pause);
    paused += pause;
    found = look();
  }
  return found;
}

// Looks until the verdict is settled, or a run of looks again has ended;
// and, for `wait`, until it is one that cannot change or the time is out.
// While there is time to wait, a state that may be passing needs no run:
// the client looks again all the same.
template <typename look_type, typename clock_type>
decision::verdict look_again(const look_type& look, clock_type& clock, milliseconds wait) {
  const auto start = clock.now();
  const auto time_left = [&] { return wait - (clock.now() - start); };
  for (nanoseconds pause = first_pause;; pause = std::min(pause * 2, longest_pause)) {
    decision::verdict found = look();
    if (!found.settled && time_left() <= nanoseconds::zero()) found = settle(look, clock, found);
    const nanoseconds left = time_left();
    if (!decision::may_change(found.what) || left <= nanoseconds::zero()) return found;
    clock.pause(std::min(pause, left));
  }
}

}  // namespace evidence
