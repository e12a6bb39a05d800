/*
 * Checks a list of input plug-ins, stores them by name and creates the input that a task's
 * settings ask for. Loader::New gathers every setup failure before giving up, and Configure relies
 * on those checks when it looks up a plug-in and calls its manager. LoadError and SetupError build
 * the messages and travel as details of the returned errors.
 */
#include "marram/input/v2/v2.h"

#include "base/format.h"

namespace marram::input::v2 {

namespace feature = keelson::feature;

const base::Error& ErrUnknownInput() {
  // Allocated once and never deleted, so the reference stays valid even while static objects are
  // destroyed at exit.
  static const auto* e = new base::Error("unknown input type");
  return *e;
}
const base::Error& ErrNoInputConfigured() {
  static const auto* e = new base::Error("no input type configured");
  return *e;
}
const base::Error& ErrPluginWithoutName() {
  static const auto* e = new base::Error("the plugin has no name");
  return *e;
}

std::shared_ptr<feature::Details> Plugin::Details() const {
  auto d = feature::NewDetails(Name, Doc, Stability);
  d->Deprecated = Deprecated;
  return d;
}

// Message takes precedence over Name, and the reason follows after a colon. Name "foo" with the
// unknown-type reason gives "failed to load foo: unknown input type"; a reason alone stands
// without a prefix.
std::string LoadError::Text() const {
  std::string out;
  if (!Message.empty()) {
    out = Message;
  } else if (!Name.empty()) {
    out = "failed to load " + Name;
  }
  if (Reason) {
    if (!out.empty()) out += ": ";
    out += Reason->Text();
  }
  if (out.empty()) out = "<loader error>";
  return out;
}

base::Error LoadError::ToError() const {
  base::Error e = Reason ? base::Error::WithReason(Text(), *Reason) : base::Error(Text());
  return e.WithDetail(*this);
}

std::string SetupError::Text() const {
  std::string out = "invalid plugin setup found:";
  for (const base::Error& e : Fails) out += "\n\t" + e.Text();
  return out;
}

base::Result<Loader> Loader::New(keelson::logp::Logger log, std::vector<Plugin> plugins, std::string type_field,
                                 std::string default_type) {
  SetupError setup;
  std::map<std::string, int> counts;
  std::vector<std::string> order;
  for (const Plugin& p : plugins) {
    if (p.Name.empty()) {
      setup.Fails.emplace_back("input plugin without name found");
      // Nameless plug-ins skip the remaining checks, which report by name. A named one can add
      // several failures.
      continue;
    }
    // Remembers each name at its first appearance, so repeats are reported in list order and once
    // per name: three plug-ins called "a" give one failure, "plugin 'a' found 3 times".
    if (counts[p.Name]++ == 0) order.push_back(p.Name);
    const int s = static_cast<int>(p.Stability);
    if (s < 1 || s > 3) setup.Fails.emplace_back(base::Sprintf("plugin '%v' has stability not set", p.Name));
    if (!p.Manager) setup.Fails.emplace_back(base::Sprintf("invalid plugin (%v) structure detected", p.Name));
  }
  for (const std::string& name : order) {
    if (counts[name] > 1) setup.Fails.emplace_back(base::Sprintf("plugin '%v' found %v times", name, counts[name]));
  }
  if (!setup.Fails.empty()) return base::Unexpected(base::Error(setup.Text()).WithDetail(setup));

  Loader l;
  l.log_ = std::move(log);
  // Names are unique and not empty by now, so no emplace is refused. The key is copied before the
  // plug-in is moved, because a pair initializes its first member first.
  for (Plugin& p : plugins) l.registry_.emplace(p.Name, std::move(p));
  l.type_field_ = type_field.empty() ? "type" : std::move(type_field);
  l.default_type_ = std::move(default_type);
  return l;
}

base::Result<std::shared_ptr<Input>> Loader::Configure(std::string_view task_id,
                                                       const keelson::common::Config& cfg) const {
  std::string name;
  // Null settings and a type field that cannot be read both lead to the default type. A type that
  // is read but not registered does not; it ends in the unknown-type error below.
  if (auto t = cfg ? cfg.String(type_field_, -1) : base::Result<std::string>(base::Unexpected("no settings")); t) {
    name = *t;
  } else {
    name = default_type_;
    if (name.empty()) {
      // With the type field "type" this reads "type setting is missing: no input type configured".
      return base::Unexpected(
          LoadError{.Reason = ErrNoInputConfigured(), .Message = base::Sprintf("%v setting is missing", type_field_)}
              .ToError());
    }
  }
  auto it = registry_.find(name);
  if (it == registry_.end()) return base::Unexpected(LoadError{.Name = name, .Reason = ErrUnknownInput()}.ToError());
  const Plugin& p = it->second;
  auto log = log_.With("input", p.Name, "stability", feature::ToString(p.Stability), "deprecated", p.Deprecated);
  if (p.Stability == feature::Stability::Beta) log.Warnf("BETA: The %v input is beta", p.Name);
  if (p.Stability == feature::Stability::Experimental) {
    log.Warnf("EXPERIMENTAL: The %v input is experimental", p.Name);
  }
  if (p.Deprecated) log.Warnf("DEPRECATED: The %v input is deprecated", p.Name);
  // New has refused plug-ins without a manager, so the pointer is not checked again here.
  return p.Manager->Create(task_id, cfg);
}

}  // namespace marram::input::v2
