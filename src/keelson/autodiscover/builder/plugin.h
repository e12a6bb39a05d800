#pragma once

// The plug-in loader of autodiscover builders: a plug-in value that is a
// BuilderPlugin files its builder in the global registry.

#include <string>

#include "keelson/autodiscover/registry.h"

namespace keelson::autodiscover::builder {

inline constexpr std::string_view kPluginKey = "keelson.autodiscover.builder";

struct BuilderPlugin {
  std::string name;
  BuilderConstructor builder;
};

// Files the loader under kPluginKey once; a failure to file it stops the
// program.
void RegisterLoader();

}  // namespace keelson::autodiscover::builder
