#pragma once

// How many threads of one worker pool of the agent run its code at once: the
// top-level max_procs setting. The agent is never pinned to processors: a
// pool of this size may run on any of them, so agents on one machine spread
// over its processors and one agent can still use several pools at once.

namespace keelson::common {

// max_procs when it is greater than 0, else the number of processors the
// process may run on.
int MaxProcs();
// Sets the limit once at start-up; n <= 0 leaves the platform's count.
void SetMaxProcs(int n);

}  // namespace keelson::common
