#pragma once

namespace main_entry {
inline constexpr const char* kVersion = "0.1.0";
}
