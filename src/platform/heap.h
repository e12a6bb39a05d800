#pragma once

// The heap figures of the allocator the program runs on: tcmalloc's when it
// is linked in (the release program), else glibc's.

#include <cstdint>

namespace platform {

struct HeapFigures {
  std::uint64_t held = 0;       // taken from the system and kept by the allocator
  std::uint64_t allocated = 0;  // handed out and not yet freed
};

HeapFigures Heap();

// Gives the memory the allocator keeps free back to the system (tcmalloc
// otherwise hands pages back slowly). For after a rare, large piece of work,
// never on a hot path.
void ReleaseFreeMemory();

}  // namespace platform
