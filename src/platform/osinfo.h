#pragma once

// What module files ask of the operating system the agent is built for: the
// name an "os" entry of a fileset variable is chosen by, and the separator
// the agent's own directories are joined with. Code takes them as a value so
// tests can hand it the values of another system.

#include <string_view>

namespace platform {

struct OSValues {
  std::string_view name;       // "linux", "windows"
  std::string_view separator;  // between a directory and its entries
};

// The running system's values.
constexpr OSValues HostOS() { return OSValues{"linux", "/"}; }

// The values of the Windows build, for tests of code that chooses by them.
constexpr OSValues WindowsOS() { return OSValues{"windows", "\\"}; }

}  // namespace platform
