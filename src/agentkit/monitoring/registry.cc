/*
 * Keeps named variables in a tree of registries, each dot in a name stepping down one level. Names
 * are split once per call and passed down one segment at a time, and each registry guards its own
 * entries with its own lock. An entry owns its variable and, when that is a registry, also holds a
 * raw pointer for the descent. Visiting walks the same tree, and a process-wide table maps
 * namespace names to registries, with the default one under "stats".
 */
#include "agentkit/monitoring/monitoring.h"

#include "base/format.h"

namespace agentkit::monitoring {

const base::Error& ErrNotFound() {
  static const base::Error e("name unknown");
  return e;
}

const base::Error& ErrInvalidName() {
  static const base::Error e("name does not point to a valid variable");
  return e;
}

namespace {

// Without options the base's record is shared, not copied. Options apply in order, so a later one
// overrides an earlier one.
OptionsRef applyOpts(const OptionsRef& base, OptionList opts) {
  if (opts.size() == 0) return base ? base : std::make_shared<const Options>();
  Options o = base ? *base : Options{};
  for (Option opt : opts) o = opt(o);
  return std::make_shared<const Options>(o);
}

// The segments are views into name, which must outlive them. There is always at least one: "a..b"
// gives "a", "" and "b", and "" gives one empty segment.
std::vector<std::string_view> splitName(std::string_view name) {
  std::vector<std::string_view> segs;
  for (;;) {
    const auto dot = name.find('.');
    segs.push_back(name.substr(0, dot));
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return segs;
}

}  // namespace

std::string ToString(Mode m) {
  switch (m) {
    case Mode::Reported: return "Reported";
    case Mode::Full: return "Full";
  }
  return base::Sprintf("Mode(%d)", static_cast<int>(m));
}

Options IgnorePublishExpvar(Options o) {
  o.publish_expvar = false;
  return o;
}

void KeyValueVisitor::report(base::Value v) {
  std::string name;
  for (std::size_t i = 0; i < level_.size(); ++i) {
    if (i > 0) name += '.';
    name += level_[i];
  }
  // Popped only after the name is joined, so that the next key at this depth starts from its
  // parent again.
  if (!level_.empty()) level_.pop_back();
  cb_(name, std::move(v));
}

Registry::Registry(std::string name, OptionsRef opts) : name_(std::move(name)), opts_(std::move(opts)) {}

std::shared_ptr<Registry> Registry::NewRegistry(std::string_view name, OptionList opts) {
  std::string full = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
  auto child = std::make_shared<Registry>(std::move(full), applyOpts(opts_, opts));
  Add(name, child, child->opts_->mode);
  return child;
}

void Registry::Add(std::string_view name, std::shared_ptr<Var> v, Mode mode) {
  OptionsRef opts = opts_;
  if (mode != opts_->mode) {
    opts = std::make_shared<const Options>(Options{.publish_expvar = opts_->publish_expvar, .mode = mode});
  }
  const auto segs = splitName(name);
  if (auto st = addNames(segs, std::move(v), opts); !st) base::Panic(st.error().Text());
}

base::Status Registry::addNames(Segments segs, std::shared_ptr<Var> v, const OptionsRef& opts) {
  std::unique_lock lock(mu_);
  const std::string_view first = segs.front();
  auto it = entries_.find(first);
  if (segs.size() == 1) {
    if (it != entries_.end()) return base::Unexpected(base::Sprintf("name %v already used", first));
    // Read before v is moved into the entry; null for a plain variable.
    Registry* reg = dynamic_cast<Registry*>(v.get());
    entries_.emplace(std::string(first), Entry{std::move(v), opts->mode, reg});
    return {};
  }
  if (it != entries_.end()) {
    if (!it->second.registry) return base::Unexpected(base::Sprintf("name %v already used", first));
    return it->second.registry->addNames(segs.subspan(1), std::move(v), opts);
  }
  // A missing level is filled before it is linked in, so a failure below leaves no empty registry
  // behind.
  auto child = std::make_shared<Registry>(std::string(), opts);
  if (auto st = child->addNames(segs.subspan(1), std::move(v), opts); !st) return st;
  Registry* reg = child.get();
  entries_.emplace(std::string(first), Entry{std::move(child), opts->mode, reg});
  return {};
}

// A missing last segment is a success with a null pointer, a missing earlier one is ErrNotFound,
// and an earlier one that is a plain variable is ErrInvalidName.
base::Result<std::shared_ptr<Var>> Registry::findNames(Segments segs) const {
  std::shared_ptr<Var> found;
  const Registry* reg = nullptr;
  {
    std::shared_lock lock(mu_);
    auto it = entries_.find(segs.front());
    if (it == entries_.end()) {
      if (segs.size() == 1) return std::shared_ptr<Var>();
      return base::Unexpected(ErrNotFound());
    }
    // found keeps the child alive once the lock is released, so reg stays valid in the recursion
    // even if the entry is removed meanwhile.
    found = it->second.var;
    reg = it->second.registry;
  }
  if (segs.size() == 1) return found;
  if (!reg) return base::Unexpected(ErrInvalidName());
  return reg->findNames(segs.subspan(1));
}

base::Result<std::shared_ptr<Var>> Registry::Find(std::string_view name) const {
  const auto segs = splitName(name);
  return findNames(segs);
}

std::shared_ptr<Var> Registry::Get(std::string_view name) const {
  auto r = Find(name);
  return r ? *r : nullptr;
}

std::shared_ptr<Registry> Registry::GetRegistry(std::string_view name) const {
  return std::dynamic_pointer_cast<Registry>(Get(name));
}

void Registry::Remove(std::string_view name) {
  const auto segs = splitName(name);
  removeNames(segs);
}

// Registries left empty go too: if "a.b.c" is the only name, removing it also drops "b" and then
// "a". An unknown name is ignored.
void Registry::removeNames(Segments segs) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(segs.front());
  if (segs.size() == 1) {
    if (it != entries_.end()) entries_.erase(it);
    return;
  }
  if (it == entries_.end() || !it->second.registry) return;
  Registry& child = *it->second.registry;
  child.removeNames(segs.subspan(1));
  // The child's lock must be released before the erase, which may destroy the child with its
  // mutex.
  bool empty;
  {
    std::shared_lock child_lock(child.mu_);
    empty = child.entries_.empty();
  }
  if (empty) entries_.erase(it);
}

base::Status Registry::Clear() {
  std::unique_lock lock(mu_);
  if (opts_->publish_expvar) {
    return base::Unexpected("cannot clear registry with metrics being exported via expvar");
  }
  entries_.clear();
  return {};
}

// The lock is held during the visitor's calls, so the visitor must not add or remove entries in
// the registries being visited.
void Registry::Visit(Mode mode, Visitor& v) {
  v.OnRegistryStart();
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, e] : entries_) {
      if (!e.registry && mode < e.mode) continue;
      v.OnKey(name);
      e.var->Visit(mode, v);
    }
  }
  v.OnRegistryFinished();
}

void Registry::Do(Mode mode, const KeyValueCallback& cb) {
  KeyValueVisitor v(cb);
  Visit(mode, v);
}

std::shared_ptr<Registry> Namespace::GetRegistry() const {
  std::lock_guard lock(mu_);
  return registry_;
}

void Namespace::SetRegistry(std::shared_ptr<Registry> r) {
  std::lock_guard lock(mu_);
  registry_ = std::move(r);
}

namespace {

struct Globals {
  std::shared_ptr<Registry> default_registry = std::make_shared<Registry>(std::string(), applyOpts(nullptr, {}));
  std::mutex mu;
  std::unordered_map<std::string, std::unique_ptr<Namespace>> namespaces;

  Globals() {
    auto stats = std::make_unique<Namespace>();
    stats->SetRegistry(default_registry);
    namespaces.emplace("stats", std::move(stats));
  }
};

Globals& G() {
  static Globals g;
  return g;
}

}  // namespace

Registry& Default() { return *G().default_registry; }
std::shared_ptr<Registry> DefaultRef() { return G().default_registry; }

// The map owns namespaces through unique_ptr and nothing erases them, so the returned reference
// stays valid as the map grows.
Namespace& GetNamespace(std::string_view name) {
  Globals& g = G();
  std::lock_guard lock(g.mu);
  auto it = g.namespaces.find(std::string(name));
  if (it == g.namespaces.end()) it = g.namespaces.emplace(std::string(name), std::make_unique<Namespace>()).first;
  return *it->second;
}

}  // namespace agentkit::monitoring
