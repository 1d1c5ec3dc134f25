// What the client found, in words: the message layer's side of a verdict
// (client/decision.hpp).
#pragma once

#include <sys/types.h>

#include <chrono>

#include "client/decision.hpp"
#include "client/messages.hpp"

namespace findings {

// The finding as a message tells it after "PID: ". `proc_id` is the
// process's id in this /proc, which names its files.
messages::message described(const decision::verdict& found, pid_t proc_id);

// A refusal as a message tells it after "PID: ": what was found, how long
// the client looked again where that might have changed, and that nothing
// was sent; an error of the handle or the look alone, as kill's.
messages::message refusal(const decision::verdict& found, pid_t proc_id, std::chrono::milliseconds waited);

}  // namespace findings
