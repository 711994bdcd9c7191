#pragma once
// What comes to the program as a child subreaper: the orphans of its children's trees (what a run
// left when its guard was killed alone, a tool's daemon, a process a library started twice removed).
//
// Everything the program starts itself runs in a session of its own, and nothing below it can come
// back into the program's session; GLib and the libraries start theirs in the program's session and
// reap those they watch the moment they end. So an ended child the program did not start is taken
// at once when it is out of the program's session, and only once nobody has taken it for
// ADOPTED_GRACE when it is in it. A child in the child table is left to its own reaper, and nothing
// is taken while a start is between its clone and its record. Never a wait for "any child": the
// reaper only looks (WNOWAIT) and then takes each one by its pid.
#include <chrono>

#include "base/result.hpp"
#include "platform/proc_table.hpp"

namespace pelmor {

inline constexpr std::chrono::seconds ADOPTED_GRACE{5};

// Makes this process a child subreaper and starts the one reaper of what comes to it, which the
// program's exit ends (and waits for) before the tables it reads go. Idempotent; the error is the
// system's when the process cannot be one (nothing is started then).
Result<void> adopt_orphans();

// True for a child of this process that it did not start and that is out of its session: an orphan
// of one of its own children's trees.
bool is_adopted_orphan(const ProcStat& st);

// Takes at once every ended adopted orphan (the remains of a run just killed), without waiting for
// the reaper; leaves them to it while a start is under way.
void reap_adopted_orphans();

}  // namespace pelmor
