// How a process would take a signal, read from its /proc folder as the
// decision (client/decision.hpp) asks, look after look. The signal is sent
// only on evidence that its default action will not be taken; anything that
// could not be read is no evidence.
#pragma once

#include <chrono>

#include "client/decision.hpp"
#include "client/process_ref.hpp"

namespace evidence {

// Looks at the process: at /proc/ID/stat, and only where that shows neither
// catching nor ignoring, at the folder, thread by thread. After each is
// opened, the check through the process reference shows that what was
// opened is the process's own. A state that may be passing is looked at
// again, for about a tenth of a second; and for `wait` every refusal that
// may change, as from a process that has not yet set up its handling
// (client/look_again.hpp).
decision::verdict examine(const target::process_ref& process, std::chrono::milliseconds wait);

}  // namespace evidence
