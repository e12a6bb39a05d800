/*
 * Builds an ordered list of processors from configuration sections and runs events through it. New
 * finds the constructor for each section in the registry by the section's single key, so
 * processors must be registered before a list is built. Run hands the event that one processor
 * returns to the next, and stops at the first failure or drop.
 */
#include "keelson/processors/processors.h"

#include <algorithm>
#include <utility>

#include "base/format.h"

namespace keelson::processors {

namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

base::Result<ProcessorPtr> newProcessor(const common::Config& section) {
  // Must come before the count of keys: a section with "if" also has "then", and the rule of one
  // action would refuse it.
  if (section.HasField("if")) {
    auto p = NewIfElseThenProcessor(section);
    if (!p) return base::Unexpected(base::Error("failed to make if/then/else processor", p.error()));
    return p;
  }
  std::vector<std::string> keys = section.GetFields();
  if (keys.size() != 1) {
    // Sorted so that the message does not depend on the order of the keys.
    std::sort(keys.begin(), keys.end());
    return base::Unexpected(base::Errorf("each processor must have exactly one action, but found %d actions (%v)",
                                         keys.size(), joined(keys, ",")));
  }
  const std::string& name = keys.front();
  auto sub = section.Child(name, -1);
  if (!sub) return base::Unexpected(sub.error());
  const Pluginer* entry = Registry().Find(name);
  if (entry == nullptr) {
    return base::Unexpected(base::Errorf("the processor action %s does not exist. Valid actions: %v", name,
                                         joined(Registry().Names(), ", ")));
  }
  sub->PrintDebugf("Configure processor action '%v' with:", name);
  return entry->Plugin()(*sub);
}

}  // namespace

Processors::Processors() : log_(logp::NewLogger("processors")) {}

RunResult Processors::Run(drift::Event* event) {
  for (const ProcessorPtr& p : list_) {
    RunResult r = p->Run(event);
    // The error is tested before the null event, so a processor that fails without giving an event
    // is reported as a failure, not as a drop.
    if (r.error) {
      return RunResult::Fail(r.event,
                             base::Error(base::Sprintf("failed applying processor %v", p->String()), *r.error));
    }
    if (r.event == nullptr) return RunResult::Drop();
    event = r.event;
  }
  return RunResult::Ok(event);
}

std::string Processors::String() const {
  std::string out;
  for (const ProcessorPtr& p : list_) {
    if (!out.empty()) out += ", ";
    out += p->String();
  }
  return out;
}

std::optional<common::MapStr> Processors::RunBC(common::MapStr fields) {
  drift::Event event;
  event.fields = std::move(fields);
  RunResult r = Run(&event);
  if (r.error) log_.Debugw("Error in processor pipeline", "error", *r.error);
  if (r.event == nullptr) return std::nullopt;
  // Taken from the result and not from the local event, because a processor may return a different
  // one.
  return r.event->fields;
}

base::Result<std::shared_ptr<Processors>> New(const PluginConfig& config) {
  auto list = std::make_shared<Processors>();
  for (const common::Config& section : config) {
    auto p = newProcessor(section);
    if (!p) return base::Unexpected(p.error());
    list->Add(std::move(*p));
  }
  if (!list->All().empty()) logp::Debug("processors", "Generated new processors: %v", list->String());
  return list;
}

// Gives a copy of the list, so changing it leaves the processors in use as they are.
std::vector<ProcessorPtr> All(const Processors* list) {
  if (list == nullptr) return {};
  return list->All();
}

const std::vector<std::string>& MandatoryExportedFields() {
  static const std::vector<std::string> fields{"type"};
  return fields;
}

}  // namespace keelson::processors
