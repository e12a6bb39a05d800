/*
 * Builds the appender from its section and applies it to events. NewConfigAppender checks the
 * condition and the configuration tree once, so bad settings fail at build time; Append runs per
 * event, returns nothing and reports trouble only in the log. Its steps depend on their order: the
 * condition sees the event unchanged, the merge brings in the appender's references, and the
 * template step then fills them from the event.
 */
#include "keelson/autodiscover/appenders/config/config.h"

#include <mutex>

#include "base/format.h"
#include "keelson/autodiscover/event.h"
#include "keelson/autodiscover/tmpl/mapper.h"
#include "keelson/common/cfgwarn/cfgwarn.h"
#include "keelson/logp/logp.h"

namespace keelson::autodiscover::appenders::config {
namespace {

constexpr std::string_view kSelector = "config";

}  // namespace

base::Result<std::shared_ptr<Appender>> NewConfigAppender(const common::Config& section) {
  common::cfgwarn::Beta("The config appender is beta");
  Settings s;
  // An empty section is not unpacked; s keeps its defaults and the missing tree is refused further
  // down.
  if (auto st = section ? section.Unpack(&s) : base::Status(); !st) {
    return base::Unexpected(base::Errorf("unable to unpack config appender due to error: %+v", st.error()));
  }
  conditions::ConditionPtr cond;
  // Without this setting cond stays null, which Append takes as a condition that holds.
  if (s.ConditionConfig) {
    auto c = conditions::NewCondition(s.ConditionConfig.get());
    if (!c) return base::Unexpected(base::Error("unable to create condition due to error", c.error()));
    cond = std::move(*c);
  }
  const common::Config tree(s.Config);
  if (!tree || !tree.IsDict()) {
    // What unpacking the missing or non-object tree into a map reports.
    base::ValueMap m;
    base::Status st = tree ? tree.Tree()->Unpack(&m, LiteralOpts())
                           : base::Status(base::Unexpected(vine::RaiseCritical(vine::ErrNilConfig, "")));
    // A list may unpack without an error, yet it is still no object, so the refusal is supplied
    // here. The unpacked map is only scratch.
    if (st) st = base::Unexpected(base::Error("required 'object', but found 'array'"));
    return base::Unexpected(base::Error("unable to unpack config due to error", st.error()));
  }
  return std::shared_ptr<Appender>(std::make_shared<ConfigAppender>(std::move(cond), tree));
}

void ConfigAppender::Append(common::bus::Event& event) {
  if (event.IsNull()) return;
  auto& m = event.Map();
  auto it = m.find("config");
  if (it == m.end()) return;
  common::Config cfg = ConfigOf(it->second);
  if (!cfg) return;
  if (condition_ && !condition_->Check(conditions::MapStrValues(event))) return;
  // The event's side of the merge must be an object too; otherwise the event keeps its
  // configuration as it was.
  if (!cfg.IsDict()) {
    base::ValueMap scratch;
    base::Status st = cfg.Tree()->Unpack(&scratch, LiteralOpts());
    if (st) st = base::Unexpected(base::Error("required 'object', but found 'array'"));
    logp::Debug(kSelector, "unable to unpack config due to error: %v", st.error());
    return;
  }
  // A failed merge is only logged, and the template step still runs on cfg.
  if (auto st = cfg.Merge(config_); !st) {
    logp::Debug(kSelector, "unable to merge configs due to error: %v", st.error());
  }
  // Made from the merged tree, because the appender's keys may decide whether a mapper can be made
  // at all.
  auto mapper = tmpl::Mapper::New(cfg);
  common::Config out;
  if (!mapper) {
    logp::Err("failed in new config mapper %v", mapper.error());
  } else {
    out = mapper->ApplyConfigTemplate(event);
  }
  // None (after a failure) is a value the consumer refuses as no
  // configuration.
  m.insert_or_assign("config", ConfigValue(std::move(out)));
}

void Register() {
  static std::once_flag once;
  // Concurrent callers wait here until the first registration is complete.
  std::call_once(once, [] {
    if (auto st = GlobalRegistry().AddAppender(kName, NewConfigAppender); !st) base::Panic(st.error().Text());
  });
}

}  // namespace keelson::autodiscover::appenders::config
