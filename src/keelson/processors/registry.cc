#include <any>
#include <utility>

#include "base/format.h"
#include "keelson/plugin/plugin.h"
#include "keelson/processors/processors.h"

namespace keelson::processors {

namespace {

class PluginEntry final : public Pluginer {
 public:
  explicit PluginEntry(Constructor c) : c_(std::move(c)) {}
  Constructor Plugin() const override { return c_; }

 private:
  Constructor c_;
};

Namespace& root();

base::Status loadProcessorPlugin(const std::any& p) {
  const auto* pp = std::any_cast<ProcessorPlugin>(&p);
  if (pp == nullptr) return base::Unexpected("plugin does not match processor plugin type");
  return root().Register(pp->name, pp->constr);
}

// The root namespace and the loader come into being together, so the loader
// exists once any processor package has registered, whatever the order of
// start-up code; a failure to file the loader stops the program.
Namespace& root() {
  static Namespace* ns = [] {
    auto* n = new Namespace();  // lives for the whole process
    plugin::MustRegisterLoader(kPluginKey, loadProcessorPlugin);
    return n;
  }();
  return *ns;
}

[[maybe_unused]] const bool kLoaderRegistered = (root(), true);

}  // namespace

base::Status Namespace::Register(std::string_view name, Constructor c) {
  if (auto st = add(name, NewConditional(std::move(c))); !st) {
    return base::Unexpected(
        base::Error::WithReason(base::Sprintf("plugin %s registration fail %v", name, st.error()), st.error()));
  }
  return {};
}

base::Status Namespace::add(std::string_view name, Constructor c) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) {
    if (reg_.contains(name)) return base::Unexpected(base::Errorf("%v exists already", name));
    reg_.emplace(std::string(name), std::make_shared<PluginEntry>(std::move(c)));
    return {};
  }
  const std::string_view head = name.substr(0, dot);
  const std::string_view rest = name.substr(dot + 1);
  if (auto it = reg_.find(head); it != reg_.end()) {
    auto* ns = dynamic_cast<Namespace*>(it->second.get());
    if (ns == nullptr) return base::Unexpected("non-namespace plugin already registered");
    return ns->add(rest, std::move(c));
  }
  auto ns = std::make_shared<Namespace>();
  if (auto st = ns->add(rest, std::move(c)); !st) return st;
  reg_.emplace(std::string(head), std::move(ns));
  return {};
}

Constructor Namespace::Plugin() const {
  return NewConditional([this](const common::Config& section) -> base::Result<ProcessorPtr> {
    std::string name;
    for (const std::string& key : section.GetFields()) {
      if (key == "when") continue;
      if (!name.empty()) {
        return base::Unexpected(base::Errorf("too many lookup modules configured (%v, %v)", name, key));
      }
      name = key;
    }
    if (name.empty()) return base::Unexpected("no lookup module configured");
    const Pluginer* entry = Find(name);
    if (entry == nullptr) return base::Unexpected(base::Errorf("unknown lookup module: %v", name));
    auto sub = section.Child(name, -1);
    if (!sub) return base::Unexpected(sub.error());
    return entry->Plugin()(*sub);
  });
}

const Pluginer* Namespace::Find(std::string_view name) const {
  auto it = reg_.find(name);
  return it == reg_.end() ? nullptr : it->second.get();
}

std::vector<std::string> Namespace::Names() const {
  std::vector<std::string> out;
  out.reserve(reg_.size());
  for (const auto& [name, _] : reg_) out.push_back(name);
  return out;
}

Namespace& Registry() { return root(); }

void RegisterPlugin(std::string_view name, Constructor c) {
  logp::Debug("processors", "Register plugin %s", name);
  if (auto st = Registry().Register(name, std::move(c)); !st) base::Panic(st.error().Text());
}

}  // namespace keelson::processors
