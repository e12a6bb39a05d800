/*
 * Hands out registries by namespace name, making the namespace and then its registry on first use,
 * each step under its own lock; the process-wide set binds "stats" to the default registry while
 * it is being built.
 */
#include "keelson/monitoring/namespace.h"

namespace keelson::monitoring {

std::shared_ptr<Registry> Namespace::GetRegistry() {
  std::lock_guard lock(mu_);
  if (!registry_) registry_ = NewRegistry();
  return registry_;
}

void Namespace::SetRegistry(std::shared_ptr<Registry> r) {
  std::lock_guard lock(mu_);
  // Earlier holders keep the old registry; after a null r, the next GetRegistry makes a new one.
  registry_ = std::move(r);
}

Namespace& Namespaces::Get(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = namespaces_.find(std::string(name));
  if (it == namespaces_.end()) {
    it = namespaces_.emplace(std::string(name), std::make_unique<Namespace>(std::string(name))).first;
  }
  return *it->second;
}

std::unique_ptr<Namespaces> NewNamespaces() { return std::make_unique<Namespaces>(); }

namespace {

Namespaces& ProcessNamespaces() {
  static Namespaces* ns = [] {
    auto* n = new Namespaces();  // lives for the whole process
    n->Get("stats").SetRegistry(DefaultRef());
    return n;
  }();
  return *ns;
}

// Binds "stats" at start-up, before any reader asks for it.
[[maybe_unused]] const bool kBound = (ProcessNamespaces(), true);

}  // namespace

Namespace& GetNamespace(std::string_view name) { return ProcessNamespaces().Get(name); }

}  // namespace keelson::monitoring
