#pragma once

// Names the calling thread, so that top -H, a debugger and a profiler show
// who works. Names are cut to the 15 bytes the kernel keeps.

namespace platform {

void SetThreadName(const char* name);

}  // namespace platform
