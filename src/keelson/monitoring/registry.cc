/*
 * Keeps named variables in a tree of registries and walks that tree for visitors. A dotted name is
 * split into segments; adding, finding and removing use up one segment per level and recurse into
 * the child registry. Each registry guards its own entries, and adds, removals and visits keep the
 * parent locked while they go down, so locks are taken from parent to child. A failed add ends in
 * a panic, a failed lookup in null. Options pass from a registry to what is added below it unless
 * overridden.
 */
#include "keelson/monitoring/registry.h"

#include <atomic>
#include <mutex>

#include "keelson/monitoring/expvar.h"
#include "keelson/monitoring/namespace.h"
#include "keelson/monitoring/snapshot.h"

namespace keelson::monitoring {

namespace {

const base::Error& ErrNotFound() {
  static const base::Error e("Name unknown");
  return e;
}

const base::Error& ErrInvalidName() {
  static const base::Error e("Name does not point to a valid variable");
  return e;
}

OptionsRef DefaultOptions() { return std::make_shared<const Options>(); }

// With no options the base record itself is shared; otherwise a fresh record
// made from the base, with the options applied in order.
OptionsRef ApplyOpts(const OptionsRef& base, OptionList opts) {
  if (opts.size() == 0) return base ? base : DefaultOptions();
  Options o = base ? *base : Options{};
  // Later options win: {Report, DoNotReport} ends at Mode::Full.
  for (Option opt : opts) o = opt(o);
  return std::make_shared<const Options>(o);
}

std::string FullName(const Registry& r, std::string_view name) {
  if (r.Name().empty()) return std::string(name);
  std::string out = r.Name();
  out += '.';
  out += name;
  return out;
}

}  // namespace

std::string ToString(Mode m) {
  switch (m) {
    case Mode::Reported: return "reported";
    case Mode::Full: return "full";
  }
  return base::Sprintf("Mode(%d)", static_cast<int>(m));
}

Options IgnorePublishExpvar(Options o) {
  o.publish_expvar = false;
  return o;
}

Options Report(Options o) {
  o.mode = Mode::Reported;
  return o;
}

Options DoNotReport(Options o) {
  o.mode = Mode::Full;
  return o;
}

// The segments are views into name, whose characters must outlive them. Empty segments are kept:
// "s..t" gives "s", "" and "t", and "" gives one empty segment. So the result has at least one
// element, which the walks rely on when they take the front.
std::vector<std::string_view> SplitName(std::string_view name) {
  std::vector<std::string_view> segs;
  for (;;) {
    const auto dot = name.find('.');
    segs.push_back(name.substr(0, dot));
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return segs;
}

Registry::Registry(std::string name, OptionsRef opts) : name_(std::move(name)), opts_(std::move(opts)) {}

std::shared_ptr<Registry> NewRegistry(OptionList opts) {
  return std::make_shared<Registry>(std::string(), ApplyOpts(nullptr, opts));
}

std::shared_ptr<Registry> Registry::NewRegistry(std::string_view name, OptionList opts) {
  auto child = std::make_shared<Registry>(FullName(*this, name), ApplyOpts(opts_, opts));
  Add(name, child, child->opts_->mode);
  return child;
}

std::shared_ptr<Registry> Registry::GetOrNewRegistry(std::string_view name, OptionList opts) {
  if (auto r = GetRegistry(name)) return r;
  auto child = std::make_shared<Registry>(FullName(*this, name), ApplyOpts(opts_, opts));
  // The record for registries created on the way to name: they take the child's mode but keep this
  // registry's publish setting.
  OptionsRef record = opts_;
  if (child->opts_->mode != opts_->mode) {
    record = std::make_shared<const Options>(
        Options{.publish_expvar = opts_->publish_expvar, .mode = child->opts_->mode});
  }
  const auto segs = SplitName(name);
  auto st = AddNames(segs, child, record);
  if (st) return child;
  // The lookup and the insert are separate steps, so the name may have been taken in between. A
  // registry found now is used and child is dropped; a variable there gives null and leads to the
  // panic.
  if (auto r = GetRegistry(name)) return r;  // another thread made it first
  base::Panic(st.error().Text());
}

void Registry::Add(std::string_view name, std::shared_ptr<Var> v, Mode mode) {
  OptionsRef opts = opts_;
  if (mode != opts_->mode) {
    opts = std::make_shared<const Options>(Options{.publish_expvar = opts_->publish_expvar, .mode = mode});
  }
  const auto segs = SplitName(name);
  if (auto st = AddNames(segs, std::move(v), opts); !st) base::Panic(st.error().Text());
}

void Registry::AddVar(std::string_view name, std::shared_ptr<Var> v, OptionList opts,
                      std::function<std::string()> published) {
  const OptionsRef o = ApplyOpts(opts_, opts);
  const auto segs = SplitName(name);
  // Comes before publishing, so a name clash in the registry publishes nothing.
  if (auto st = AddNames(segs, std::move(v), o); !st) base::Panic(st.error().Text());
  if (o->publish_expvar && published) {
    Publish(FullName(*this, name), std::make_shared<VarExpvar>(std::move(published)));
  }
}

base::Status Registry::AddNames(Segments segs, std::shared_ptr<Var> v, const OptionsRef& opts, bool replace) {
  // Held for the whole walk, so the check for a used name and the insert are one step to other
  // threads.
  std::unique_lock lock(mu_);
  const std::string_view first = segs.front();
  auto it = entries_.find(first);
  if (segs.size() == 1) {
    // Worked out once and stored with the entry; the static casts to Registry elsewhere depend on
    // this flag being right.
    const bool is_registry = dynamic_cast<Registry*>(v.get()) != nullptr;
    if (it != entries_.end()) {
      if (!replace) return base::Unexpected(base::Sprintf("name %v already used", first));
      // Swaps in place, so a reader finds the old entry or the new one and no gap between them.
      it->second = Entry{std::move(v), opts->mode, is_registry};
      return {};
    }
    entries_.emplace(std::string(first), Entry{std::move(v), opts->mode, is_registry});
    return {};
  }
  if (it != entries_.end()) {
    if (!it->second.is_registry) return base::Unexpected(base::Sprintf("name %v already used", first));
    return static_cast<Registry&>(*it->second.var).AddNames(segs.subspan(1), std::move(v), opts, replace);
  }
  // The new branch is filled before it is linked in, so a failure leaves no trace. For "a.b.c" in
  // an empty registry, c goes into b, b into a, and a is entered last.
  auto child = std::make_shared<Registry>(std::string(), opts);
  if (auto st = child->AddNames(segs.subspan(1), std::move(v), opts, replace); !st) return st;
  entries_.emplace(std::string(first), Entry{std::move(child), opts->mode, true});
  return {};
}

base::Result<std::shared_ptr<Var>> Registry::FindNames(Segments segs) const {
  std::shared_ptr<Var> found;
  bool is_registry = false;
  {
    // Covers only the copy of the entry. The shared pointer then keeps the child alive during the
    // descent, even if it is removed meanwhile.
    std::shared_lock lock(mu_);
    auto it = entries_.find(segs.front());
    if (it == entries_.end()) {
      // A missing last segment is a null result, a missing earlier one an error; Get answers null
      // to both.
      if (segs.size() == 1) return std::shared_ptr<Var>();
      return base::Unexpected(ErrNotFound());
    }
    found = it->second.var;
    is_registry = it->second.is_registry;
  }
  if (segs.size() == 1) return found;
  if (!is_registry) return base::Unexpected(ErrInvalidName());
  return static_cast<const Registry&>(*found).FindNames(segs.subspan(1));
}

std::shared_ptr<Var> Registry::Get(std::string_view name) const {
  const auto segs = SplitName(name);
  auto r = FindNames(segs);
  return r ? *r : nullptr;
}

std::shared_ptr<Registry> Registry::GetRegistry(std::string_view name) const {
  return std::dynamic_pointer_cast<Registry>(Get(name));
}

void Registry::Remove(std::string_view name) {
  const auto segs = SplitName(name);
  RemoveNames(segs);
}

bool Registry::RemoveNames(Segments segs, const Var* expected) {
  std::unique_lock lock(mu_);
  if (segs.size() == 1) {
    auto it = entries_.find(segs.front());
    // With expected null, whatever has the name is removed.
    if (it == entries_.end() || (expected && it->second.var.get() != expected)) return false;
    entries_.erase(it);
    return true;
  }
  auto it = entries_.find(segs.front());
  if (it == entries_.end() || !it->second.is_registry) return false;
  auto& child = static_cast<Registry&>(*it->second.var);
  const bool removed = child.RemoveNames(segs.subspan(1), expected);
  // Prunes on the way back up: removing "a.b.c" when it is alone erases c, then b, then a. The
  // erase may destroy child, so it is not used afterwards.
  if (child.Empty()) entries_.erase(it);
  return removed;
}

std::shared_ptr<Registry> Registry::ReplaceRegistry(std::string_view name, OptionList opts) {
  auto child = std::make_shared<Registry>(FullName(*this, name), ApplyOpts(opts_, opts));
  OptionsRef record = opts_;
  if (child->opts_->mode != opts_->mode) {
    record = std::make_shared<const Options>(
        Options{.publish_expvar = opts_->publish_expvar, .mode = child->opts_->mode});
  }
  const auto segs = SplitName(name);
  if (auto st = AddNames(segs, child, record, true); !st) base::Panic(st.error().Text());
  return child;
}

// Lets the holder of a registry that has been replaced ask for its removal without taking away the
// successor.
bool Registry::RemoveIf(std::string_view name, const Var* expected) {
  const auto segs = SplitName(name);
  return RemoveNames(segs, expected);
}

bool Registry::Empty() const {
  std::shared_lock lock(mu_);
  return entries_.empty();
}

base::Status Registry::Clear() {
  std::unique_lock lock(mu_);
  if (opts_->publish_expvar) {
    return base::Unexpected("Can not clear registry with metrics being exported via expvar");
  }
  entries_.clear();
  return {};
}

namespace {

// Numbers start at 1, which leaves 0 to mean "no visit". Relaxed order is enough, as the numbers
// only have to differ.
std::atomic<std::uint64_t> visits{0};
// Kept per thread, so visits running at the same time have separate numbers.
thread_local int visit_depth = 0;
thread_local std::uint64_t visit_id = 0;

// Marks the outermost visit on the thread.
class VisitScope {
 public:
  VisitScope() {
    if (visit_depth++ == 0) visit_id = visits.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  ~VisitScope() {
    // Also runs when a visitor throws, so the thread does not keep a stale number.
    if (--visit_depth == 0) visit_id = 0;
  }
  VisitScope(const VisitScope&) = delete;
  VisitScope& operator=(const VisitScope&) = delete;
};

}  // namespace

std::uint64_t CurrentVisit() { return visit_id; }

void Registry::Visit(Mode mode, Visitor& v) {
  const VisitScope scope;
  v.OnRegistryStart();
  {
    // Stays locked while the variables report, so a function variable must not add to or remove
    // from a registry being visited.
    std::shared_lock lock(mu_);
    for (const auto& [name, e] : entries_) {
      // Reported orders below Full: a Reported visit skips Full variables, a Full visit skips
      // none. Registries are entered whatever their mode, since a reported variable may sit below.
      if (!e.is_registry && mode < e.mode) continue;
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

namespace {

struct Globals {
  std::shared_ptr<Registry> default_registry = std::make_shared<Registry>(std::string(), DefaultOptions());
};

Globals& G() {
  // Built on first use, so start-up code elsewhere, such as the binding of "stats", can ask for
  // the default registry at any time.
  static Globals g;
  return g;
}

}  // namespace

Registry& Default() { return *G().default_registry; }
std::shared_ptr<Registry> DefaultRef() { return G().default_registry; }

void Do(Mode mode, const KeyValueCallback& cb) { Default().Do(mode, cb); }

}  // namespace keelson::monitoring
