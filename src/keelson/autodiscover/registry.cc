/*
 * Keeps named factories in one map per kind and builds objects from configuration sections by
 * their type. The Build calls share one path: SectionType reads the type, Get finds the factory,
 * and the factory receives the section. One shared mutex guards the maps, taken exclusively to add
 * and shared to look up, and it is released before a factory runs. A factory has to be registered
 * before a section naming it is built, or the section is refused as unknown.
 */
#include "keelson/autodiscover/registry.h"

#include <mutex>

#include "base/format.h"

namespace keelson::autodiscover {
namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass through. DOCKER becomes
// docker.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The words of one kind; the three kinds differ only in these.
struct Words {
  const char* kind;
  const char* registered;
};
constexpr Words kProvider{"provider", "Provider registered: %s"};
constexpr Words kBuilder{"builder", "Builder registered: %s"};
constexpr Words kAppender{"appender", "Appender registered: %s"};
constexpr Words kProviderCheck{"provider check", "Provider check registered: %s"};

// The order of the tests decides the error: a taken name with a nil factory is reported as already
// registered. The exclusive lock covers both the tests and the insertion, so two threads adding
// one name cannot both succeed. The name is stored as written while Get lower-cases its argument,
// so names have to be registered in lower case to be found.
template <class F>
base::Status Add(std::shared_mutex& mu, std::map<std::string, F, std::less<>>& m, const Words& w,
                 std::string_view name, F factory, const logp::Logger& logger) {
  std::unique_lock lock(mu);
  if (name.empty()) return base::Unexpected(base::Sprintf("%s name is required", w.kind));
  if (m.contains(name)) return base::Unexpected(base::Sprintf("%s '%s' is already registered", w.kind, name));
  if (!factory) {
    return base::Unexpected(base::Sprintf("%s '%s' cannot be registered with a nil factory", w.kind, name));
  }
  m.emplace(std::string(name), std::move(factory));
  logger.Debugf(logp::Loc(w.registered), name);
  return {};
}

// Hands out a copy of the function, which the caller can run after the lock is gone; a factory may
// thus use the registry itself. An unknown name gives an empty function, which callers test before
// calling.
template <class F>
F Get(std::shared_mutex& mu, const std::map<std::string, F, std::less<>>& m, std::string_view name) {
  std::shared_lock lock(mu);
  auto it = m.find(Lower(name));
  return it == m.end() ? F() : it->second;
}

// No section, or one without a type, gives an empty string and no error. Add refuses empty names,
// so the look-up that follows finds nothing and the caller reports an unknown type. A type that
// cannot be unpacked is an error here.
base::Result<std::string> SectionType(const common::Config& cfg) {
  TypeConfig tc;
  if (cfg) {
    if (auto st = cfg.Unpack(&tc); !st) return base::Unexpected(st.error());
  }
  return tc.Type;
}

}  // namespace

void Appenders::Append(common::bus::Event& event) const {
  for (const auto& a : list_) a->Append(event);
}

Registry::Registry() : logger_(logp::NewLogger("autodiscover")) {}

base::Status Registry::AddProvider(std::string_view name, ProviderBuilder factory) {
  return Add(lock_, providers_, kProvider, name, std::move(factory), logger_);
}
base::Status Registry::AddBuilder(std::string_view name, BuilderConstructor factory) {
  return Add(lock_, builders_, kBuilder, name, std::move(factory), logger_);
}
base::Status Registry::AddAppender(std::string_view name, AppenderBuilder factory) {
  return Add(lock_, appenders_, kAppender, name, std::move(factory), logger_);
}
base::Status Registry::AddProviderCheck(std::string_view name, ProviderCheck check) {
  return Add(lock_, provider_checks_, kProviderCheck, name, std::move(check), logger_);
}

ProviderBuilder Registry::GetProvider(std::string_view name) const { return Get(lock_, providers_, name); }
BuilderConstructor Registry::GetBuilder(std::string_view name) const { return Get(lock_, builders_, name); }
AppenderBuilder Registry::GetAppender(std::string_view name) const { return Get(lock_, appenders_, name); }

base::Result<std::shared_ptr<Provider>> Registry::BuildProvider(std::shared_ptr<common::bus::Bus> bus,
                                                                 const common::Config& cfg) const {
  auto type = SectionType(cfg);
  if (!type) return base::Unexpected(type.error());
  auto f = GetProvider(*type);
  if (!f) return base::Unexpected(base::Sprintf("unknown autodiscover provider %s", *type));
  // The factory gets the type as the section spells it: DOCKER finds the factory docker, which is
  // then handed DOCKER.
  return f(std::move(bus), *type, cfg);
}

base::Status Registry::CheckProvider(const common::Config& cfg) const {
  auto type = SectionType(cfg);
  if (!type) return base::Unexpected(type.error());
  if (!GetProvider(*type)) return base::Unexpected(base::Sprintf("unknown autodiscover provider %s", *type));
  // Follows the same first steps as BuildProvider, so both refuse a bad type with the same text.
  // The provider's own check runs last and without the lock.
  if (auto check = Get(lock_, provider_checks_, *type)) return check(cfg);
  return {};
}

base::Result<std::shared_ptr<Builder>> Registry::BuildBuilder(const common::Config& cfg) const {
  auto type = SectionType(cfg);
  if (!type) return base::Unexpected(type.error());
  auto f = GetBuilder(*type);
  if (!f) return base::Unexpected(base::Sprintf("unknown autodiscover builder %s", *type));
  return f(cfg);
}

base::Result<std::shared_ptr<Appender>> Registry::BuildAppender(const common::Config& cfg) const {
  auto type = SectionType(cfg);
  if (!type) return base::Unexpected(type.error());
  auto f = GetAppender(*type);
  if (!f) return base::Unexpected(base::Sprintf("unknown autodiscover appender %s", *type));
  return f(cfg);
}

Registry& GlobalRegistry() {
  // Initialisation of a local static is thread-safe and happens on the first call, so static
  // initialisers elsewhere can register through it in any order. It is not deleted, so it stays
  // usable during exit.
  static auto* r = new Registry();  // lives for the whole process
  return *r;
}

base::Result<std::shared_ptr<Builder>> NewBuilder(const common::Config& builder, const common::Config& hints) {
  common::Config section = builder;
  if (hints) {
    // Whether hints are enabled is settled first, and an error there is returned even when the
    // builder section is good.
    auto on = hints.Enabled();
    if (!on) return base::Unexpected(on.error());
    if (*on) {
      if (auto st = hints.SetString("type", -1, "hints"); !st) return base::Unexpected(st.error());
      section = hints;
    }
  }
  // Success with a null pointer, so callers have to test the pointer as well as the result.
  if (!section) return std::shared_ptr<Builder>();
  return GlobalRegistry().BuildBuilder(section);
}

base::Result<Appenders> NewAppenders(const std::vector<common::Config>& sections) {
  std::vector<std::shared_ptr<Appender>> list;
  list.reserve(sections.size());
  for (const auto& s : sections) {
    auto a = GlobalRegistry().BuildAppender(s);
    // Appenders built so far are released with the list, so the caller gets all of them or none.
    if (!a) return base::Unexpected(a.error());
    list.push_back(std::move(*a));
  }
  return Appenders(std::move(list));
}

}  // namespace keelson::autodiscover
