/*
 * Files queue factories in the global feature registry and finds them again by type name. A lookup
 * gives null both for an unknown name and for a feature that yields no Factory, so callers need a
 * single check.
 */
#include "keelson/publisher/queue/registry.h"

#include <string>

#include "base/format.h"
#include "keelson/feature/feature.h"

namespace keelson::publisher::queue {

void RegisterType(std::string_view name, Factory factory) {
  // Null means "not found" in FindFactory, so a null factory must not be filed.
  if (factory == nullptr) base::Panic(base::Sprintf("queue type '%s' registered without factory", name));
  feature::MustRegister(feature::New(std::string(kNamespace), std::string(name), feature::Factory(factory),
                                     feature::NewDetails(std::string(name), base::Sprintf("Queue type %s", name),
                                                         feature::Stability::Stable)));
}

const base::Error& ErrInUse() {
  static const base::Error e("the queue's storage is in use");
  return e;
}

Factory FindFactory(std::string_view name) {
  auto f = feature::GlobalRegistry().Lookup(kNamespace, name);
  if (!f || *f == nullptr) return nullptr;
  const Factory* fn = (*f)->Factory().As<Factory>();
  return fn ? *fn : nullptr;
}

}  // namespace keelson::publisher::queue
