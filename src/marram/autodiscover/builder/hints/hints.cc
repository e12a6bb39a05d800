/*
 * Turns the hints of an event into a log-input configuration. Register files a function that calls
 * NewLogHints, which reads the builder's section into a Config and opens the fileset lister once
 * per builder. For each event CreateConfig checks the enable and disable hints, copies the default
 * tree, then takes one of two paths: raw configurations from the hints replace the default, or
 * single hints are merged into it and, with a module hint, wrapped per fileset. Both paths drop
 * processors that run code before the template mapper fills in event data. A null configuration
 * means the event gets no input.
 */
#include "marram/autodiscover/builder/hints/hints.h"

#include <mutex>

#include "base/format.h"
#include "keelson/autodiscover/builder/helper.h"
#include "keelson/autodiscover/event.h"
#include "keelson/autodiscover/tmpl/mapper.h"
#include "keelson/logp/logp.h"
#include "marram/fileset/registry.h"

namespace marram::autodiscover::builder::hints {
namespace {

namespace ad = keelson::autodiscover;
namespace adb = keelson::autodiscover::builder;
namespace logp = keelson::logp;
using keelson::common::MapStr;
using CConfig = keelson::common::Config;

constexpr std::string_view kSelector = "hints.builder";
// Conditional branches are followed this deep; anything deeper is refused.
constexpr int kMaxBranchDepth = 16;

// Builds a separate tree, so edits to the result leave c as it was. A null input and a failed copy
// both come back as a null configuration, which the callers test for.
CConfig CopyTree(const CConfig& c) {
  if (!c) return {};
  auto copy = vine::Config::NewFrom(c.Tree(), keelson::common::ConfigOpts());
  return copy ? CConfig(*copy) : CConfig();
}

std::string Text(const CConfig& c) { return c ? c.VerboseString() : std::string("<nil>"); }

// Whether a processor entry names a processor that runs code (script, dsl),
// in its conditional branches too.
bool RunsCode(const base::Value& entry, int depth) {
  // Too deep counts as running code, so a branch that was not looked at is refused rather than let
  // through. The entry itself is depth 0 and each then or else adds one: depth 16 is still read,
  // depth 17 is refused unread.
  if (depth > kMaxBranchDepth) return true;
  if (!entry.IsMap()) return false;
  for (const auto& [k, v] : entry.AsMap()) {
    if (k == "script" || k == "dsl") return true;
    // A branch may hold one processor as a map or several in a list; both forms are searched.
    if (k == "then" || k == "else") {
      if (v.IsMap() && RunsCode(v, depth + 1)) return true;
      if (v.IsList()) {
        for (const auto& e : v.AsList()) {
          if (RunsCode(e, depth + 1)) return true;
        }
      }
    }
  }
  return false;
}

bool Refused(const base::Value& entry) {
  if (!RunsCode(entry, 0)) return false;
  base::Value shown = entry.Clone();
  // The entry may carry credentials, so they are masked in the clone before it reaches the log;
  // the entry itself stays unchanged.
  keelson::common::MaskSecrets(shown);
  logp::Debug(kSelector, "processor %v refused: script and dsl processors cannot come from hints", shown);
  return true;
}

void DropCodeProcessors(std::vector<MapStr>& list) {
  std::erase_if(list, [](const MapStr& m) { return Refused(m.AsValue()); });
}

// The processors of a raw configuration, without the refused ones.
void DropCodeProcessors(MapStr& config) {
  auto it = config.Map().find("processors");
  if (it == config.Map().end()) return;
  // A list keeps its accepted entries in their order and may end up empty. A single processor
  // given as a map is erased together with the key when it is refused.
  if (it->second.IsList()) {
    base::ValueList kept;
    for (const auto& e : it->second.AsList()) {
      if (!Refused(e)) kept.push_back(e);
    }
    it->second = base::Value(std::move(kept));
  } else if (Refused(it->second)) {
    config.Map().erase(it);
  }
}

base::Value DefaultValue() {
  return base::Value(base::ValueMap{{"type", "container"},
                                    {"paths", base::Value(base::ValueList{base::Value(std::string(kDefaultPath))})}});
}

}  // namespace

// The input is built in, so a failure here is no user error and panics instead of returning a
// status.
Config::Config() {
  auto c = keelson::common::NewConfigFrom(DefaultValue());
  if (!c) base::Panic(c.error().Text());
  DefaultConfig = *c;
}

// A null section keeps the defaults. The key waits in a local until the end, so an error returned
// for either setting leaves Key unchanged.
base::Status Config::Unpack(const CConfig& section) {
  if (!section) return {};
  std::string key = Key;
  if (section.HasField("key")) {
    auto k = section.String("key", -1);
    if (!k) return base::Unexpected(k.error());
    key = *k;
  }
  if (section.HasField("default_config")) {
    auto child = section.Child("default_config", -1);
    if (!child) return base::Unexpected(child.error());
    const std::vector<std::string> fields = child->GetFields();
    // With `enabled: false` alone, the built-in type and paths stay and a hint can still switch a
    // container on. `enabled` next to another field, such as `type: log`, counts as a replacement
    // and the built-in type and paths are gone.
    if (fields.size() == 1 && fields[0] == "enabled") {
      if (auto st = DefaultConfig.Merge(*child); !st) return {};
    } else {
      DefaultConfig = *child;
    }
  }
  Key = std::move(key);
  return {};
}

// Dots, slashes and spaces go too: "ng!in x$" becomes "nginx" and "../x" becomes "x". The result
// may be empty, which CreateConfig treats as no module.
std::string LogHints::getModule(const MapStr& hints) const {
  std::string m = adb::GetHintString(hints, config_.Key, "module");
  std::erase_if(m, [](char c) {
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  });
  return m;
}

std::map<std::string, FilesetConfig> LogHints::getFilesets(const MapStr& hints, const std::string& module) const {
  std::map<std::string, FilesetConfig> out;
  // A builder without a lister sees no filesets, which is not an error. A lister error is logged
  // and gives the same empty map, so CreateConfig ends up with the module name alone.
  auto names = filesets_ ? filesets_(module) : base::Result<std::vector<std::string>>(std::vector<std::string>{});
  if (!names) {
    logp::Err("Error retrieving module filesets: %+v", names.error());
    return out;
  }
  for (const auto& n : *names) out.emplace(n, FilesetConfig{});
  bool configured = false;
  // A name the module does not list finds nothing and counts as no choice, so `fileset: nosuch`
  // alone leaves all filesets enabled.
  if (auto it = out.find(adb::GetHintString(hints, config_.Key, "fileset")); it != out.end()) {
    it->second.Enabled = true;
    configured = true;
  }
  // Later streams override earlier ones for the same fileset: with `fileset.all` and
  // `fileset.stderr` both set to "error", its Stream ends as "stderr".
  for (const char* stream : {"all", "stdout", "stderr"}) {
    auto it = out.find(adb::GetHintString(hints, config_.Key, std::string("fileset.") + stream));
    if (it == out.end()) continue;
    it->second.Enabled = true;
    it->second.Stream = stream;
    configured = true;
  }
  if (!configured) {
    for (auto& [_, fs] : out) fs.Enabled = true;
  }
  return out;
}

CConfig LogHints::CreateConfig(const keelson::common::bus::Event& event) {
  if (event.IsNull()) return {};
  const auto& em = event.Map();
  MapStr hints(nullptr);
  if (auto h = em.find("hints"); h != em.end() && h->second.IsMap()) {
    if (auto m = keelson::common::toMapStr(h->second)) hints = *m;
  }
  std::vector<MapStr> raw = adb::GetHintAsConfigs(hints, config_.Key);

  // An `enabled` setting that cannot be read counts as off. With the default off, a container has
  // to opt in by hint; with it on, this check passes and the next one lets a container opt out.
  auto on = config_.DefaultConfig.Enabled();
  if (!(on && *on) && !adb::IsEnabled(hints, config_.Key)) {
    logp::Debug(kSelector, "default config is disabled: %+v", ad::EventText(event));
    return {};
  }
  if (adb::IsDisabled(hints, config_.Key)) {
    logp::Debug(kSelector, "logs disabled by hint: %+v", ad::EventText(event));
    return {};
  }
  // The steps below edit the tree in place. Without the copy, the hints of one event would stay in
  // the default configuration and show up in the next event's input.
  CConfig config = CopyTree(config_.DefaultConfig);
  if (!config) return {};
  (void)config.Remove("enabled", -1);

  auto host = em.find("host");
  if (host == em.end() || !host->second.IsString() || host->second.AsString().empty()) return {};

  // Once their tree is built, raw configurations take the place of the default altogether: the
  // single hints, module included, are not read on this path, and the result is a list even for
  // one configuration.
  if (!raw.empty()) {
    base::ValueList list;
    for (MapStr& m : raw) {
      DropCodeProcessors(m);
      list.push_back(m.AsValue());
    }
    if (auto tree = keelson::common::NewConfigFrom(base::Value(std::move(list)))) {
      logp::Debug(kSelector, "generated config %+v", Text(*tree));
      auto mapper = ad::tmpl::Mapper::New(*tree);
      if (!mapper) {
        logp::Err("failed new template %v", Text(*tree));
        return {};
      }
      // Written by whoever labels the container: only the event's data.
      return mapper->ApplyDataTemplate(event);
    }
  }

  base::ValueMap add;
  if (MapStr ml = adb::GetHintMapStr(hints, config_.Key, "multiline"); !ml.IsNull() && !ml.Empty()) {
    add.emplace("multiline", ml.AsValue());
  }
  for (const char* name : {"include_lines", "exclude_lines"}) {
    std::vector<std::string> l = adb::GetHintAsList(hints, config_.Key, name);
    if (l.empty()) continue;
    base::ValueList v;
    for (auto& s : l) v.emplace_back(std::move(s));
    add.emplace(name, base::Value(std::move(v)));
  }
  std::vector<MapStr> procs = adb::GetConfigs(hints, config_.Key, "processors");
  // Filtering comes before the emptiness check, so when each processor is refused no `processors`
  // field is added at all.
  DropCodeProcessors(procs);
  if (!procs.empty()) {
    base::ValueList v;
    for (const MapStr& p : procs) v.push_back(p.AsValue());
    add.emplace("processors", base::Value(std::move(v)));
  }
  // Hint values are taken literally, never expanded.
  if (auto st = config.Tree()->Merge(base::Value(std::move(add)), ad::LiteralOpts()); !st) {
    logp::Debug(kSelector, "config merge failed with error: %v", st.error());
    return config;
  }

  // The input built so far moves down into the filesets, under a tree that starts with just the
  // module name. Module "nginx" with filesets access and error gives access.enabled, access.input,
  // error.enabled and error.input beside `module`. Disabled filesets are written too, with enabled
  // set to false.
  if (const std::string module = getModule(hints); !module.empty()) {
    auto mod = ad::LiteralConfig(base::Value(base::ValueMap{{"module", module}}));
    if (!mod) return {};
    for (const auto& [name, fs] : getFilesets(hints, module)) {
      // Each fileset gets its own copy because its stream is written into it; a shared tree would
      // leave them all with the stream set last.
      CConfig input = CopyTree(config);
      if (!input || !input.SetString("containers.stream", -1, fs.Stream) ||
          !mod->SetBool(name + ".enabled", -1, fs.Enabled) || !mod->SetChild(name + ".input", -1, input)) {
        return {};
      }
      logp::Debug(kSelector, "generated config %+v", Text(*mod));
    }
    config = *mod;
  }
  logp::Debug(kSelector, "generated config %+v", Text(config));
  auto mapper = ad::tmpl::Mapper::New(config);
  if (!mapper) {
    logp::Err("failed new template %v", Text(config));
    return {};
  }
  return mapper->ApplyConfigTemplate(event);
}

// An empty open is accepted: the builder then has no fileset lister. A section that cannot be read
// fails before the registry is opened.
base::Result<std::shared_ptr<ad::Builder>> NewLogHints(const CConfig& section, const RegistryOpener& open) {
  Config c;
  if (auto st = c.Unpack(section); !st) {
    return base::Unexpected(base::Errorf("unable to unpack hints config due to error: %v", st.error()));
  }
  ModuleFilesets filesets;
  if (open) {
    auto r = open();
    if (!r) return base::Unexpected(r.error());
    filesets = std::move(*r);
  }
  return std::shared_ptr<ad::Builder>(std::make_shared<LogHints>(std::move(c), std::move(filesets)));
}

RegistryOpener ModuleRegistryOpener() {
  return []() -> base::Result<ModuleFilesets> {
    // Runs when a builder is made, not when the opener is, so the home path has to be set by then.
    auto r = fileset::NewModuleRegistry({}, "", false);
    if (!r) return base::Unexpected(r.error());
    // The returned function holds the registry through this pointer, so the registry lives as long
    // as a builder keeps the function, and copies of the function share it.
    auto reg = std::make_shared<const fileset::ModuleRegistry>(std::move(*r));
    return ModuleFilesets([reg](const std::string& module) { return reg->ModuleFilesets(module); });
  };
}

// call_once also covers calls from several threads; the open of a later call is dropped unused.
void Register(RegistryOpener open) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto st = ad::GlobalRegistry().AddBuilder(
        kName, [open = std::move(open)](const CConfig& section) { return NewLogHints(section, open); });
    if (!st) base::Panic(st.error().Text());
  });
}

}  // namespace marram::autodiscover::builder::hints
