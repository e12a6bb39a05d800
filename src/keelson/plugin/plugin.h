#pragma once

// Loaders for plug-in kinds, filed by key during initialisation. The agent
// loads no plug-in files, so the loaders are registered but never invoked.

#include <any>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace keelson::plugin {

using PluginLoader = std::function<base::Status(const std::any& plugin)>;

// Written only while the program initialises, on one thread; hence no lock.
class LoaderRegistry {
 public:
  // Fails with "plugin loader '<key>' already registered".
  base::Status RegisterLoader(std::string_view key, PluginLoader loader);
  const PluginLoader* Loader(std::string_view key) const;

 private:
  std::map<std::string, PluginLoader, std::less<>> loaders_;
};

// The process-wide loaders.
LoaderRegistry& Loaders();
base::Status RegisterLoader(std::string_view key, PluginLoader loader);
// RegisterLoader, a failure stopping the program.
void MustRegisterLoader(std::string_view key, PluginLoader loader);

}  // namespace keelson::plugin
