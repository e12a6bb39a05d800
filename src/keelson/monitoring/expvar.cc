/*
 * Keeps a process-wide, name-sorted list of variables and renders their values as JSON text on
 * demand. Publish files a variable, GetExpvar finds one, and DoExpvars walks a copy of the list,
 * while ExpvarMap nests variables under keys of its own. The list and each map have their own
 * mutex.
 */
#include "keelson/monitoring/expvar.h"

#include "base/format.h"
#include "base/jsontext.h"

namespace keelson::monitoring {

namespace {

struct List {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Expvar>, std::less<>> vars;
};

// Built on the first call, so variables can be published from the initialisers of other static
// objects.
List& Published() {
  static List l;
  return l;
}

}  // namespace

std::string ExpvarInt::String() const { return std::to_string(Value()); }

std::string ExpvarFloat::String() const { return base::FormatFloat(Value()); }

void ExpvarMap::Set(std::string key, std::shared_ptr<Expvar> v) {
  std::lock_guard lock(mu_);
  vars_[std::move(key)] = std::move(v);
}

void ExpvarMap::Do(const std::function<void(const std::string&, const Expvar&)>& f) const {
  std::lock_guard lock(mu_);
  // f runs with mu_ held, so it must not call Set, Do or String on this map.
  for (const auto& [k, v] : vars_) f(k, *v);
}

std::string ExpvarMap::String() const {
  std::string out = "{";
  bool first = true;
  Do([&](const std::string& k, const Expvar& v) {
    if (!first) out += ", ";
    first = false;
    out += JsonQuote(k);
    out += ": ";
    out += v.String();
  });
  out += '}';
  return out;
}

void Publish(std::string_view name, std::shared_ptr<Expvar> v) {
  auto& l = Published();
  std::lock_guard lock(l.mu);
  // Checked under the same lock as the insert, so two threads cannot both claim one name.
  if (l.vars.contains(name)) base::Panic(base::Sprintf("published variable name %v already used", name));
  l.vars.emplace(std::string(name), std::move(v));
}

std::shared_ptr<Expvar> GetExpvar(std::string_view name) {
  auto& l = Published();
  std::lock_guard lock(l.mu);
  auto it = l.vars.find(name);
  return it == l.vars.end() ? nullptr : it->second;
}

void DoExpvars(const std::function<void(const std::string&, const Expvar&)>& f) {
  // Copy first: a variable's text may be computed by code that publishes.
  std::vector<std::pair<std::string, std::shared_ptr<Expvar>>> vars;
  {
    auto& l = Published();
    std::lock_guard lock(l.mu);
    vars.assign(l.vars.begin(), l.vars.end());
  }
  for (const auto& [k, v] : vars) f(k, *v);
}

std::string JsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  base::AppendJSONString(out, s);
  return out;
}

}  // namespace keelson::monitoring
