#pragma once

// A provider for tests, never linked into the agent: it publishes the
// events written as one JSON object per line to the file its section names
// (`script`), in order, as lines are appended. A "config" object becomes the
// event's configuration tree.

#include <string_view>

namespace marram::autodiscover::scripted {

inline constexpr std::string_view kType = "scripted-test";

// Files the provider under kType in the global registry.
void Register();

}  // namespace marram::autodiscover::scripted
