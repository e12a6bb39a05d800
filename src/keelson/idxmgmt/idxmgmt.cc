/*
 * Chooses the index each event is written to, and loads the lifecycle policy, index template and
 * write alias behind it. The factory turns configuration into one supporter, which builds
 * selectors for outputs and managers for set-up. A selector looks at the event's metadata first
 * and falls back to the configured rules, so one event can override them. In auto mode the two
 * sides meet in a shared flag: a manager's Setup raises it when the lifecycle manager reports
 * itself enabled, and selectors built before that switch to the alias on their next event.
 */
#include "keelson/idxmgmt/idxmgmt.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "base/format.h"
#include "keelson/outputs/outil/selector.h"

namespace keelson::idxmgmt {

namespace outil = outputs::outil;

namespace {

// Set once lifecycle use is confirmed, never cleared; shared by every
// selector of one supporter.
struct IndexState {
  // Atomic because selecting threads read it while a set-up may be raising it. The one change is
  // from false to true, so a reader sees at most one switch.
  std::atomic<bool> with_ilm{false};
};

// Metadata wins over sel. The buffer is cleared first because the emptiness test decides whether
// metadata named an index; text left from an earlier event would be taken for one. An empty string
// in the metadata therefore also falls through to sel.
base::Status AppendOrSelect(std::string& out, const drift::Event& event, const outil::Selector& sel) {
  out.clear();
  AppendEventCustomIndex(out, event);
  if (!out.empty()) return {};
  return sel.SelectInto(out, event);
}

// Serves the disabled and enabled modes, where the choice is settled when the selector is built
// and the lifecycle flag need not be read.
class indexSelector final : public outputs::IndexSelector {
 public:
  explicit indexSelector(outil::Selector sel) : sel_(std::move(sel)) {}
  base::Result<std::string> Select(const drift::Event& event) const override {
    std::string out;
    if (auto st = SelectInto(out, event); !st) return base::Unexpected(st.error());
    return out;
  }
  base::Status SelectInto(std::string& out, const drift::Event& event) const override {
    return AppendOrSelect(out, event, sel_);
  }

 private:
  outil::Selector sel_;
};

// Serves auto mode. It carries both finished selectors and picks one per event by the shared flag,
// so the switch to the alias needs neither a rebuild nor a new selector in the output.
class ilmIndexSelector final : public outputs::IndexSelector {
 public:
  ilmIndexSelector(outil::Selector index, outil::Selector alias, std::shared_ptr<const IndexState> st)
      : index_(std::move(index)), alias_(std::move(alias)), st_(std::move(st)) {}
  base::Result<std::string> Select(const drift::Event& event) const override {
    std::string out;
    if (auto st = SelectInto(out, event); !st) return base::Unexpected(st.error());
    return out;
  }
  base::Status SelectInto(std::string& out, const drift::Event& event) const override {
    return AppendOrSelect(out, event, st_->with_ilm.load(std::memory_order_acquire) ? alias_ : index_);
  }

 private:
  outil::Selector index_;
  outil::Selector alias_;
  // Shared ownership keeps the flag alive for as long as the selector, even if the supporter is
  // destroyed first.
  std::shared_ptr<const IndexState> st_;
};

enum class Component : std::uint8_t { Template, ILM };

// What a set-up will do with one component once the command's mode and the configuration are
// combined; load is the final answer, while enabled can be true without it.
struct Feature {
  Component component;
  bool enabled;
  bool overwrite;
  bool load;
};

// The mode is applied on top of the configuration, and the order of the steps counts. With enabled
// false, Unset becomes Disabled and nothing loads; Overwrite sets overwrite but load stays false;
// Force sets both overwrite and enabled, so load is true. With enabled true, Disabled gives load
// false but leaves enabled true, a difference Setup and VerifySetup rely on.
Feature NewFeature(Component c, bool enabled, bool overwrite, LoadMode mode) {
  if (mode == LoadMode::Unset && !enabled) mode = LoadMode::Disabled;
  if (mode == LoadMode::Overwrite || mode == LoadMode::Force) overwrite = true;
  if (mode == LoadMode::Force) enabled = true;
  return Feature{c, enabled, overwrite, mode != LoadMode::Disabled && enabled};
}

// Joins a lifecycle handler and a template loader behind one interface by plain forwarding, so a
// manager needs a single counterpart for the whole set-up.
class clientHandler final : public ClientHandler {
 public:
  clientHandler(std::shared_ptr<ilm::ClientHandler> ilm, std::unique_ptr<tmpl::Loader> loader)
      : ilm_(std::move(ilm)), loader_(std::move(loader)) {}
  base::Result<bool> CheckILMEnabled(ilm::Mode mode) override { return ilm_->CheckILMEnabled(mode); }
  base::Status CreateAlias(const ilm::Alias& alias) override { return ilm_->CreateAlias(alias); }
  base::Status CreateILMPolicy(const ilm::Policy& policy) override { return ilm_->CreateILMPolicy(policy); }
  base::Result<bool> HasAlias(std::string_view name) override { return ilm_->HasAlias(name); }
  base::Result<bool> HasILMPolicy(std::string_view name) override { return ilm_->HasILMPolicy(name); }
  base::Status Load(const tmpl::TemplateConfig& config, const drift::Info& info,
                    const std::optional<std::string>& fields, bool migration) override {
    return loader_->Load(config, info, fields, migration);
  }

 private:
  std::shared_ptr<ilm::ClientHandler> ilm_;
  std::unique_ptr<tmpl::Loader> loader_;
};

// The template settings a lifecycle set-up needs: the alias names the
// template and its pattern, and the index settings name alias and policy
// unless the configuration does.
base::Result<tmpl::TemplateConfig> applyILMSettings(const logp::Logger& log, tmpl::TemplateConfig cfg,
                                                   const ilm::Policy& policy, const ilm::Alias& alias) {
  // This comes before the name checks, so a disabled template passes through unchanged and empty
  // names are no error for it.
  if (!cfg.Enabled) return cfg;
  if (alias.Name.empty()) return base::Unexpected("no ilm rollover alias configured");
  if (policy.Name.empty()) return base::Unexpected("no ilm policy name configured");
  cfg.Name = alias.Name;
  log.Infof("Set setup.template.name to '%s' as ILM is enabled.", alias.Name);
  // For the alias "w" this gives "w-*", which matches index names made of the alias, a dash and a
  // suffix.
  cfg.Pattern = base::Sprintf("%s-*", alias.Name);
  log.Infof("Set setup.template.pattern to '%s' as ILM is enabled.", cfg.Pattern);

  // The settings are edited in a local map and written back at the end. Index settings that are
  // not a map count as none and start from an empty one.
  base::ValueMap index = cfg.Settings.Index.IsMap() ? cfg.Settings.Index.AsMap() : base::ValueMap{};
  base::ValueMap lifecycle;
  if (auto it = index.find(std::string_view("lifecycle")); it != index.end()) {
    // Unlike the index settings above, a lifecycle value of the wrong type is refused instead of
    // replaced.
    if (!it->second.IsMap()) return base::Unexpected("settings.index.lifecycle must be an object");
    lifecycle = it->second.AsMap();
  }
  // Configured values win, here and for the name below. With alias "w" and a configured lifecycle
  // of {name: mine}, the result is {name: mine, rollover_alias: w}, and only the added key is
  // logged.
  if (!lifecycle.contains(std::string_view("rollover_alias"))) {
    log.Infof("Set settings.index.lifecycle.rollover_alias in template to %s as ILM is enabled.", alias.Name);
    lifecycle.emplace("rollover_alias", base::Value(alias.Name));
  }
  if (!lifecycle.contains(std::string_view("name"))) {
    log.Infof("Set settings.index.lifecycle.name in template to %s as ILM is enabled.", policy.Name);
    lifecycle.emplace("name", base::Value(policy.Name));
  }
  // Must assign, not just insert: when the configuration already has a lifecycle map, an insert
  // would keep the old one and lose the keys added above.
  index.insert_or_assign("lifecycle", base::Value(std::move(lifecycle)));
  cfg.Settings.Index = base::Value(std::move(index));
  return cfg;
}

class indexSupport;

// Runs a set-up against one handler. The lifecycle manager it owns is made from that same handler,
// so policy, alias and template reach the same destination.
class indexManager final : public Manager {
 public:
  indexManager(std::shared_ptr<const indexSupport> support, std::shared_ptr<ClientHandler> handler,
               std::shared_ptr<const Asseter> assets);
  base::Status Setup(LoadMode template_mode, LoadMode ilm_mode) override;
  std::pair<bool, std::string> VerifySetup(LoadMode template_mode, LoadMode ilm_mode) const override;

 private:
  base::Result<bool> setupWithILM();

  // Keeps the supporter alive for the manager's lifetime, since Setup reads its configuration, log
  // and flag each time.
  std::shared_ptr<const indexSupport> support_;
  std::unique_ptr<ilm::Manager> ilm_;
  std::shared_ptr<ClientHandler> handler_;
  // May be null; Setup then hands the loader no field definitions.
  std::shared_ptr<const Asseter> assets_;
};

// Has to be owned by a shared_ptr, because MakeManager calls shared_from_this, which throws
// otherwise. After construction its methods are const, and what changes is the flag behind st.
class indexSupport final : public Supporter, public std::enable_shared_from_this<indexSupport> {
 public:
  indexSupport(logp::Logger log, std::shared_ptr<const ilm::Supporter> ilm, drift::Info info, bool migration,
               tmpl::TemplateConfig template_cfg)
      : log(std::move(log)), ilm(std::move(ilm)), info(std::move(info)), migration(migration),
        template_cfg(std::move(template_cfg)),
        default_index(base::Sprintf("%v-%v-%%{+yyyy.MM.dd}", this->info.index_prefix, this->info.version)),
        st(std::make_shared<IndexState>()) {}

  base::Result<std::shared_ptr<outputs::IndexSelector>> BuildSelector(const common::Config& section) const override;
  bool Enabled() const override { return template_cfg.Enabled || ilm->GetMode() != ilm::Mode::Disabled; }
  std::unique_ptr<Manager> MakeManager(std::shared_ptr<ClientHandler> handler,
                                       std::shared_ptr<const Asseter> assets) const override {
    return std::make_unique<indexManager>(shared_from_this(), std::move(handler), std::move(assets));
  }

  logp::Logger log;
  std::shared_ptr<const ilm::Supporter> ilm;
  drift::Info info;
  bool migration;
  tmpl::TemplateConfig template_cfg;
  // The doubled percent sign leaves a literal one, so prefix "skerry" and version "1.1.1" give
  // "skerry-1.1.1-%{+yyyy.MM.dd}", whose date is filled in per event. It is built from the member
  // info, as the parameter has been moved from by then, so info must stay declared above it.
  std::string default_index;
  // A const supporter still gives access to a non-const IndexState, which is how setupWithILM can
  // raise the flag through its pointer to const.
  std::shared_ptr<IndexState> st;
};

// Copies the section's rules into a fresh config and sets "index" there by mode, leaving the
// caller's section unedited. Disabled uses the configured index, enabled the alias, and auto
// builds one selector for each.
base::Result<std::shared_ptr<outputs::IndexSelector>> indexSupport::BuildSelector(const common::Config& section) const {
  const common::Config sel = common::NewConfig();
  if (section && section.HasField("indices")) {
    auto indices = section.Child("indices", -1);
    if (!indices) return base::Unexpected(indices.error());
    if (auto st = sel.SetChild("indices", -1, *indices); !st) return base::Unexpected(st.error());
  }
  std::string configured;
  // Read in every mode, so a value that is not a string fails the build even when the alias would
  // replace it.
  if (section && section.HasField("index")) {
    auto index = section.String("index", -1);
    if (!index) return base::Unexpected(index.error());
    configured = std::move(*index);
  }
  const ilm::Mode mode = ilm->GetMode();
  std::string alias;
  if (mode != ilm::Mode::Disabled) {
    alias = ilm->GetAlias().Name;
    log.Infof("Set %v to '%s' as ILM is enabled.", section ? section.PathOf("index") : std::string("index"), alias);
  }
  // Auto mode starts with the configured index, since lifecycle use is not confirmed yet.
  // Whichever value is taken, an empty one gives way to default_index.
  std::string index = mode == ilm::Mode::Enabled ? alias : configured;
  if (index.empty()) index = default_index;
  if (auto st = sel.SetString("index", -1, index); !st) return base::Unexpected(st.error());

  const outil::Settings settings{.Key = "index", .MultiKey = "indices", .EnableSingleOnly = true,
                                 .FailEmpty = mode != ilm::Mode::Enabled};
  auto first = outil::BuildSelectorFromConfig(sel, settings);
  if (!first) return base::Unexpected(first.error());
  if (mode != ilm::Mode::Auto) return std::shared_ptr<outputs::IndexSelector>(std::make_shared<indexSelector>(*first));

  // Replaces "index" after the first selector has been built from it. The "indices" rules stay in
  // sel, so both selectors try the same rules before their own index.
  if (auto st = sel.SetString("index", -1, alias); !st) return base::Unexpected(st.error());
  auto second = outil::BuildSelectorFromConfig(sel, settings);
  if (!second) return base::Unexpected(second.error());
  return std::shared_ptr<outputs::IndexSelector>(std::make_shared<ilmIndexSelector>(*first, *second, st));
}

// Members are initialised in declaration order, and two steps depend on it: support_ is set before
// ilm_ reads it, and ilm_ gets the handler before the move into handler_ empties the parameter.
indexManager::indexManager(std::shared_ptr<const indexSupport> support, std::shared_ptr<ClientHandler> handler,
                           std::shared_ptr<const Asseter> assets)
    : support_(std::move(support)), ilm_(support_->ilm->MakeManager(handler)), handler_(std::move(handler)),
      assets_(std::move(assets)) {}

// Once the flag is up, the lifecycle manager is not asked again, whichever manager of this
// supporter runs. A negative answer or an error is not stored, so a later Setup asks afresh.
base::Result<bool> indexManager::setupWithILM() {
  if (support_->st->with_ilm.load(std::memory_order_acquire)) return true;
  auto enabled = ilm_->Enabled();
  if (!enabled) return enabled;
  if (*enabled) {
    bool clear = false;
    // The result can be ignored: the exchange fails only if another set-up has raised the flag
    // meanwhile, and it is true either way.
    support_->st->with_ilm.compare_exchange_strong(clear, true, std::memory_order_acq_rel);
  }
  return *enabled;
}

// Judges by configuration alone and asks no server, so auto mode counts as enabled here, whereas
// Setup goes by the confirmed answer.
std::pair<bool, std::string> indexManager::VerifySetup(LoadMode template_mode, LoadMode ilm_mode) const {
  const Feature ilm_f =
      NewFeature(Component::ILM, support_->ilm->GetMode() != ilm::Mode::Disabled, false, ilm_mode);
  const Feature tmpl_f =
      NewFeature(Component::Template, support_->template_cfg.Enabled, support_->template_cfg.Overwrite, template_mode);
  if (ilm_f.load && tmpl_f.load) return {true, ""};
  if (ilm_f.load) {
    return {false, "Loading ILM policy and write alias without loading template is not recommended. Check your "
                   "configuration."};
  }
  if (tmpl_f.load) {
    // Lifecycle use can be enabled and yet not loaded: mode true with ilm_mode Disabled gives
    // enabled true and load false.
    if (ilm_f.enabled) {
      return {false, "Loading template with ILM settings whithout loading ILM policy and alias can lead to issues and "
                     "is not recommended. Check your configuration."};
    }
    return {false, "ILM policy and write alias loading not enabled. "};
  }
  return {false, "ILM policy and write alias loading not enabled. Template loading not enabled."};
}

// Runs policy, template and alias in that order and returns at the first failure, leaving what was
// already loaded in place. The flag is settled before anything else, so selectors can switch even
// when both modes are Disabled and nothing is loaded.
base::Status indexManager::Setup(LoadMode template_mode, LoadMode ilm_mode) {
  const logp::Logger& log = support_->log;
  auto with_ilm = setupWithILM();
  if (!with_ilm) return base::Unexpected(with_ilm.error());
  if (*with_ilm && ilm_mode != LoadMode::Disabled) log.Info("Auto ILM enable success.");

  const Feature ilm_f = NewFeature(Component::ILM, *with_ilm, false, ilm_mode);
  Feature tmpl_f =
      NewFeature(Component::Template, support_->template_cfg.Enabled, support_->template_cfg.Overwrite, template_mode);

  if (ilm_f.load) {
    auto created = ilm_->EnsurePolicy(ilm_f.overwrite);
    if (!created) return base::Unexpected(created.error());
    log.Info("ILM policy successfully loaded.");
    // A true result from EnsurePolicy turns on overwriting for the template, whatever its
    // configuration says. This is why the policy step must come before the template step.
    if (*created && tmpl_f.enabled) tmpl_f.overwrite = true;
  }

  if (tmpl_f.load) {
    // A copy, because the supporter is shared and the changes below belong to this one set-up.
    tmpl::TemplateConfig cfg = support_->template_cfg;
    cfg.Overwrite = tmpl_f.overwrite;
    // Force may have enabled a template that the configuration disables. Without this,
    // applyILMSettings would hand the copy back unchanged.
    cfg.Enabled = tmpl_f.enabled;
    // Tests enabled, not load: the template still gets its lifecycle settings when loading the
    // policy and alias is turned off.
    if (ilm_f.enabled) {
      auto applied = applyILMSettings(log, std::move(cfg), support_->ilm->GetPolicy(), support_->ilm->GetAlias());
      if (!applied) return base::Unexpected(applied.error());
      cfg = std::move(*applied);
    }
    const std::optional<std::string> fields = assets_ ? assets_->Fields(support_->info.FieldsApplication()) : std::nullopt;
    if (auto st = handler_->Load(cfg, support_->info, fields, support_->migration); !st) {
      return base::Unexpected(base::Error("error loading template", st.error()));
    }
    log.Info("Loaded index template.");
  }

  if (ilm_f.load) {
    if (auto st = ilm_->EnsureAlias(); !st) {
      const auto reason = ilm::ErrReason(st.error());
      // An alias that already exists is success, so a set-up can be repeated. An error with
      // another reason, or with none, is returned.
      if (!reason || !reason->SameAs(ilm::ErrAliasAlreadyExists())) return st;
      log.Info("Write alias exists already");
    } else {
      log.Info("Write alias successfully generated.");
    }
  }
  return {};
}

// An absent section gives a default Config, which tests false, so callers can tell it from a
// failed lookup.
base::Result<common::Config> Section(const common::Config& root, std::string_view key) {
  auto has = root.Has(key, -1);
  if (!has) return base::Unexpected(has.error());
  if (!*has) return common::Config();
  return root.Child(key, -1);
}

}  // namespace

std::string String(LoadMode m) {
  switch (m) {
    case LoadMode::Unset: return "unset";
    case LoadMode::Disabled: return "disabled";
    case LoadMode::Enabled: return "enabled";
    case LoadMode::Overwrite: return "overwrite";
    case LoadMode::Force: return "force";
  }
  // Reached for values outside the enumerators, such as 7, which gives "LoadMode(7)".
  return base::Sprintf("LoadMode(%d)", static_cast<int>(m));
}

bool Enabled(const LoadMode* m) { return m == nullptr || *m != LoadMode::Disabled; }

std::shared_ptr<ClientHandler> NewFileClientHandler(std::shared_ptr<FileClient> client) {
  return std::make_shared<clientHandler>(ilm::NewFileClientHandler(client), tmpl::NewFileLoader(client));
}

SupportFactory MakeDefaultSupport(ilm::SupportFactory ilm_factory) {
  if (!ilm_factory) ilm_factory = &ilm::DefaultSupport;
  return [ilm_factory](const logp::Logger* given, const drift::Info& info,
                       const common::Config& root) -> base::Result<std::shared_ptr<Supporter>> {
    common::Config ilm_cfg, template_cfg, migration_cfg;
    if (root) {
      auto i = Section(root, "setup.ilm");
      if (!i) return base::Unexpected(i.error());
      auto t = Section(root, "setup.template");
      if (!t) return base::Unexpected(t.error());
      auto o = Section(root, "output");
      if (!o) return base::Unexpected(o.error());
      // The unpacked value is dropped; the step is here for its error, for instance when two
      // outputs are active at once.
      if (*o) {
        common::ConfigNamespace output;
        if (auto st = output.Unpack(*o); !st) return base::Unexpected(st.error());
      }
      auto m = Section(root, "migration.6_to_7");
      if (!m) return base::Unexpected(m.error());
      ilm_cfg = *i;
      template_cfg = *t;
      migration_cfg = *m;
    }
    logp::Logger log = given != nullptr ? given->Named("index-management") : logp::NewLogger("index-management");
    bool migration = false;
    if (migration_cfg) {
      auto on = migration_cfg.Enabled();
      if (!on) return base::Unexpected(on.error());
      migration = *on;
    }
    // Uses log by address, so it has to run before log is moved into the supporter.
    auto lifecycle = ilm_factory(&log, info, ilm_cfg);
    if (!lifecycle) return base::Unexpected(lifecycle.error());
    tmpl::TemplateConfig tc;
    if (template_cfg) {
      if (auto st = template_cfg.Unpack(&tc); !st) return base::Unexpected(st.error());
    }
    return std::shared_ptr<Supporter>(
        std::make_shared<indexSupport>(std::move(log), std::move(*lifecycle), info, migration, std::move(tc)));
  };
}

// A string "alias" ends the search even when it is empty: nothing is appended and "index" is not
// looked at. An alias of another type is skipped, and "index" gets its turn.
void AppendEventCustomIndex(std::string& out, const drift::Event& event) {
  if (event.meta.IsNull() || event.meta.Empty()) return;
  const base::ValueMap& meta = event.meta.Map();
  if (auto it = meta.find(std::string_view("alias")); it != meta.end() && it->second.IsString()) {
    out += it->second.AsString();
    return;
  }
  auto it = meta.find(std::string_view("index"));
  if (it == meta.end() || !it->second.IsString()) return;
  // The UTC date of the stamp, formatted once per day and thread.
  struct DayText {
    // No timestamp can produce this day, as nanoseconds in 64 bits reach only about 106,751 days
    // either side of 1970, so a thread's first call formats the date.
    std::int64_t day = INT64_MIN;
    char text[32] = {};
    int len = 0;
  };
  // One cache per thread lets concurrent selections reuse the text without a lock.
  thread_local DayText cache;
  constexpr std::int64_t kNanosPerDay = 86'400'000'000'000LL;
  std::int64_t day = event.timestamp.unix_nanos / kNanosPerDay;
  // Division rounds toward zero, so negative remainders need a step down. One minute before 1970
  // is -60 s: the quotient is 0, the remainder negative, and the day becomes -1, which is
  // 1969.12.31.
  if (event.timestamp.unix_nanos % kNanosPerDay < 0) --day;
  if (day != cache.day) {
    const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
    cache.len = std::snprintf(cache.text, sizeof cache.text, "-%d.%02u.%02u", static_cast<int>(ymd.year()),
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    cache.day = day;
  }
  out += it->second.AsString();
  out.append(cache.text, static_cast<std::size_t>(cache.len));
}

}  // namespace keelson::idxmgmt
