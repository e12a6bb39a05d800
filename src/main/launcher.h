#pragma once

// The process entry: the launcher log, the launcher flags that act on the
// operating-system service, and the command tree.

namespace main_entry {

// Runs the program and returns its exit code.
int Main(int argc, char** argv);

}  // namespace main_entry
