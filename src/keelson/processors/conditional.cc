/*
 * Runs processors depending on a condition tested against the event. NewConditional wraps a
 * constructor so that a "when" key in the section guards the processor it builds, while
 * NewIfElseThenProcessor joins a condition to one or two branches, each a processor list.
 * Conditions are built once at construction and checked on every run. An event that no branch or
 * guarded processor takes passes unchanged, as a success.
 */
#include <utility>

#include "base/format.h"
#include "keelson/processors/processors.h"
#include "vine/vine.h"

namespace keelson::processors {

RunResult WhenProcessor::Run(drift::Event* event) {
  if (!condition_->Check(conditions::EventValues(*event))) return RunResult::Ok(event);
  return p_->Run(event);
}

std::string WhenProcessor::String() const {
  return base::Sprintf("%v, condition=%v", p_->String(), condition_->String());
}

RunResult IfThenElseProcessor::Run(drift::Event* event) {
  if (cond_->Check(conditions::EventValues(*event))) return then_->Run(event);
  if (els_) return els_->Run(event);
  return RunResult::Ok(event);
}

std::string IfThenElseProcessor::String() const {
  std::string out = "if " + cond_->String() + " then " + then_->String();
  if (els_) out += " else " + els_->String();
  return out;
}

// Takes ownership of p. When NewCondition yields no condition, p comes back unwrapped, so it costs
// no check per event.
base::Result<ProcessorPtr> NewConditionRule(const conditions::Config* config, ProcessorPtr p) {
  auto cond = conditions::NewCondition(config);
  if (!cond) return base::Unexpected(base::Error("failed to initialize condition", cond.error()));
  if (*cond == nullptr) return p;
  return std::make_shared<WhenProcessor>(std::move(*cond), std::move(p));
}

Constructor NewConditional(Constructor c) {
  return [c = std::move(c)](const common::Config& section) -> base::Result<ProcessorPtr> {
    // The constructor runs first, so its error wins over a bad "when". It gets the whole section,
    // "when" included, so a check of allowed keys inside it must list that key.
    auto p = c(section);
    if (!p) return p;
    if (!section.HasField("when")) return p;
    auto when = section.Child("when", -1);
    if (!when) return base::Unexpected(when.error());
    conditions::Config cond;
    if (auto st = when->Unpack(&cond); !st) return base::Unexpected(st.error());
    return NewConditionRule(&cond, std::move(*p));
  };
}

namespace {

struct IfThenElseConfig {
  std::shared_ptr<conditions::Config> cond;
  vine::ConfigPtr then;
  vine::ConfigPtr els;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Cond", &IfThenElseConfig::cond).Config("if").Validate("required"),
        base::Field("Then", &IfThenElseConfig::then).Config("then").Validate("required"),
        base::Field("Else", &IfThenElseConfig::els).Config("else"),
    };
  }
};

// A branch is a list of sections or a single section.
base::Result<std::shared_ptr<Processors>> newBranch(const common::Config& branch) {
  // Both forms end as a list: a lone section becomes a list of one.
  if (!branch.IsArray()) return New(PluginConfig{branch});
  std::vector<vine::ConfigPtr> sections;
  if (auto st = branch.Unpack(&sections); !st) return base::Unexpected(st.error());
  return New(PluginConfig(sections.begin(), sections.end()));
}

}  // namespace

base::Result<ProcessorPtr> NewIfElseThenProcessor(const common::Config& section) {
  IfThenElseConfig c;
  if (auto st = section.Unpack(&c); !st) return base::Unexpected(st.error());
  auto cond = conditions::NewCondition(c.cond.get());
  if (!cond) return base::Unexpected(cond.error());
  // Each branch is built here, so a bad section in either one fails construction, not a later
  // event.
  auto then = newBranch(common::Config(c.then));
  if (!then) return base::Unexpected(then.error());
  std::shared_ptr<Processors> els;
  // Without an else branch els stays null, and Run passes events that fail the condition.
  if (c.els) {
    auto e = newBranch(common::Config(c.els));
    if (!e) return base::Unexpected(e.error());
    els = std::move(*e);
  }
  return std::make_shared<IfThenElseProcessor>(std::move(*cond), std::move(*then), std::move(els));
}

}  // namespace keelson::processors
