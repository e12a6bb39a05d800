#pragma once

// Gives the memory the allocator keeps free back to the system: tcmalloc's
// when the program runs with it (it otherwise hands pages back slowly),
// else glibc's. For after a rare, large piece of work, never on a hot path.

namespace platform {

void ReleaseFreeMemory();

}  // namespace platform
