/*
 * Maps keys to plugin loaders in one process-wide registry; a key can be registered once, and a
 * lookup that finds nothing gives a null pointer.
 */
#include "keelson/plugin/plugin.h"

#include "base/format.h"

namespace keelson::plugin {

base::Status LoaderRegistry::RegisterLoader(std::string_view key, PluginLoader loader) {
  // Checked first because emplace would silently keep the old loader.
  if (loaders_.contains(key)) return base::Unexpected(base::Sprintf("plugin loader '%v' already registered", key));
  loaders_.emplace(std::string(key), std::move(loader));
  return {};
}

const PluginLoader* LoaderRegistry::Loader(std::string_view key) const {
  auto it = loaders_.find(key);
  return it == loaders_.end() ? nullptr : &it->second;
}

LoaderRegistry& Loaders() {
  // Built on first use, so registration during static initialisation works.
  static LoaderRegistry r;
  return r;
}

base::Status RegisterLoader(std::string_view key, PluginLoader loader) {
  return Loaders().RegisterLoader(key, std::move(loader));
}

void MustRegisterLoader(std::string_view key, PluginLoader loader) {
  if (auto st = RegisterLoader(key, std::move(loader)); !st) base::Panic(st.error().Text());
}

}  // namespace keelson::plugin
