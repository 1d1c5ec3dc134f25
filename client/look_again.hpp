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
// about a tenth of a second of pauses.
constexpr nanoseconds passing_pauses = milliseconds(100);

// Looks (`look()` gives a decision) until the decision is settled or has
// been looked at again for passing_pauses, and, for `wait`, until it is one
// that cannot change. The clock gives now() and pause(duration).
template <typename look_type, typename clock_type>
decision look_again(const look_type& look, clock_type& clock, milliseconds wait) {
  const auto start = clock.now();
  nanoseconds paused{0};
  for (nanoseconds pause = first_pause;; pause = std::min(pause * 2, longest_pause)) {
    const decision found = look();
    const bool passing = !found.settled && paused < passing_pauses;
    const nanoseconds left = wait - (clock.now() - start);
    const bool waiting = may_change(found.what) && left > nanoseconds::zero();
    if (!passing && !waiting) return found;
    const nanoseconds next = passing ? pause : std::min(pause, left);
    clock.pause(next);
    paused += next;
  }
}

}  // namespace evidence
