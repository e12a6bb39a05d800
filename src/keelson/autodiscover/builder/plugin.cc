/*
 * Registers, once per process, a plug-in loader that checks the value's type and adds its builder
 * to the global registry.
 */
#include "keelson/autodiscover/builder/plugin.h"

#include <any>
#include <mutex>

#include "keelson/plugin/plugin.h"

namespace keelson::autodiscover::builder {

void RegisterLoader() {
  static std::once_flag once;
  std::call_once(once, [] {
    plugin::MustRegisterLoader(kPluginKey, [](const std::any& p) -> base::Status {
      // The pointer form of any_cast gives null on another type instead of throwing.
      const auto* b = std::any_cast<BuilderPlugin>(&p);
      if (b == nullptr) return base::Unexpected("plugin does not match builder plugin type");
      return GlobalRegistry().AddBuilder(b->name, b->builder);
    });
  });
}

}  // namespace keelson::autodiscover::builder
