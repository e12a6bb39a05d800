/*
 * Keeps named factories in two nested maps, namespace first and then name, and builds the texts
 * that describe them. Registration and look-up lower-case their keys before touching the maps,
 * while the feature object keeps its own spelling. Registering takes the registry's mutex
 * exclusively; look-ups share it. The free functions at the end work on one process-wide registry.
 */
#include "keelson/feature/feature.h"

#include <mutex>

#include "base/unicase.h"
#include "keelson/logp/logp.h"

namespace keelson::feature {

namespace {

// Compares the names as spelled, so "Queue" and "queue" differ here although they share a slot in
// the registry. A factory without an identity equals nothing, not even itself.
bool FeaturesEqual(const Featurable& a, const Featurable& b) {
  return a.Name() == b.Name() && a.Namespace() == b.Namespace() && a.Factory().SameOperation(b.Factory());
}

}  // namespace

std::string ToString(Stability s) {
  switch (s) {
    case Stability::Undefined: return "Undefined";
    case Stability::Stable: return "Stable";
    case Stability::Beta: return "Beta";
    case Stability::Experimental: return "Experimental";
  }
  // Reached for numbers outside the enumerators, which the enum's int type can hold: 7 gives
  // "Stability(7)".
  return "Stability(" + std::to_string(static_cast<int>(s)) + ")";
}

std::string Details::String() const {
  if (Deprecated) return base::Sprintf("name: %s, description: %s (deprecated, %s)", name_, Info, stability_);
  return base::Sprintf("name: %s, description: %s (%s)", name_, Info, stability_);
}

std::shared_ptr<Details> NewDetails(std::string full_name, std::string doc, Stability stability) {
  return std::make_shared<Details>(std::move(full_name), std::move(doc), stability);
}

// The feature must already be owned by a shared_ptr, as one made by New is; otherwise
// shared_from_this throws.
std::vector<std::shared_ptr<const Featurable>> Feature::Features() const { return {shared_from_this()}; }

std::string Feature::String() const {
  std::string desc;
  // Details gives its full text, any other describer just its full name, and a null description
  // leaves the text empty.
  if (const auto* d = dynamic_cast<const Details*>(description_.get())) {
    desc = d->String();
  } else if (description_) {
    desc = description_->FullName();
  }
  return base::Sprintf("%s/%s (description: %s)", namespace_, name_, desc);
}

std::shared_ptr<Feature> New(std::string ns, std::string name, Factory factory,
                             std::shared_ptr<const Describer> description) {
  return std::make_shared<Feature>(std::move(ns), std::move(name), std::move(factory), std::move(description));
}

base::Status Registry::Register(std::shared_ptr<const Featurable> f) {
  std::unique_lock lock(mu_);
  const std::string ns = base::UnicodeLower(f->Namespace());
  const std::string name = base::UnicodeLower(f->Name());
  // Checked before the map access below, which would otherwise leave an empty namespace behind.
  if (f->Factory().Absent()) {
    return base::Unexpected(base::Sprintf("feature '%s' cannot be registered with a nil factory", name));
  }
  auto& names = namespaces_[ns];  // stays, even when the registration fails
  if (auto it = names.find(name); it != names.end()) {
    logp::NewLogger("registry").Debugf("ignoring, feature '%s' is already registered in the namespace '%s'",
                                       name, ns);
    if (FeaturesEqual(*it->second, *f)) return {};
    return base::Unexpected(base::Sprintf(
        "could not register new feature '%s' in namespace '%s', feature name must be unique", name, ns));
  }
  logp::NewLogger("registry").Debugw("registering new feature", "namespace", ns, "name", name);
  // Moves the pointer into the map, so f must not be used after this; the key and the log line use
  // the lower-cased copies.
  names.emplace(name, std::move(f));
  return {};
}

base::Result<std::shared_ptr<const Featurable>> Registry::Lookup(std::string_view ns, std::string_view name) const {
  const std::string lns = base::UnicodeLower(ns);
  const std::string lname = base::UnicodeLower(name);
  std::shared_lock lock(mu_);
  auto it = namespaces_.find(lns);
  if (it == namespaces_.end()) return base::Unexpected(base::Sprintf("unknown namespace named '%s'", lns));
  auto f = it->second.find(lname);
  if (f == it->second.end()) {
    return base::Unexpected(base::Sprintf("unknown feature '%s' in namespace '%s'", lname, lns));
  }
  // Returns a copy of the shared pointer, which keeps the feature alive after the lock is
  // released.
  return f->second;
}

base::Result<std::vector<std::shared_ptr<const Featurable>>> Registry::LookupAll(std::string_view ns) const {
  const std::string lns = base::UnicodeLower(ns);
  std::shared_lock lock(mu_);
  auto it = namespaces_.find(lns);
  if (it == namespaces_.end()) return base::Unexpected(base::Sprintf("unknown namespace named '%s'", lns));
  // The caller gets its own list and can walk it without the lock; later registrations do not
  // appear in it.
  std::vector<std::shared_ptr<const Featurable>> out;
  out.reserve(it->second.size());
  for (const auto& [n, f] : it->second) out.push_back(f);
  return out;
}

std::unique_ptr<Registry> NewRegistry() { return std::make_unique<Registry>(); }

Registry& GlobalRegistry() {
  // Made on first use, so code that registers during static initialisation finds it ready whatever
  // the order of the source files.
  static Registry r;
  return r;
}

base::Status Register(std::shared_ptr<const Featurable> f) { return GlobalRegistry().Register(std::move(f)); }

void MustRegister(std::shared_ptr<const Featurable> f) {
  // Repeating an identical registration is no failure; a nil factory or a conflicting feature
  // panics with the registry's message.
  if (auto st = Register(std::move(f)); !st) base::Panic(st.error().Text());
}

}  // namespace keelson::feature
