#pragma once

// The processor framework: the Processor interface, the process-wide
// registry of processor constructors by (nested) name, the builder that
// turns a `processors` setting into an ordered list, the list's Run, and the
// two conditional wrappers (`when` inside every registered processor's
// section, and the if/then/else processor).
//
// A built list keeps no state between calls; Run of one list may execute on
// several threads at once, so every processor in a shared list must
// tolerate concurrent Run calls. Run allocates nothing on success.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/common/mapstr.h"
#include "keelson/conditions/conditions.h"
#include "keelson/drift/event.h"
#include "keelson/logp/logp.h"

namespace keelson::processors {

// What a processor's Run gives: the event to go on with (nullptr: dropped)
// and, when the processor failed, the error. A failing processor may still
// hand back an event.
struct RunResult {
  drift::Event* event = nullptr;
  std::optional<base::Error> error;

  static RunResult Ok(drift::Event* e) { return {e, std::nullopt}; }
  static RunResult Drop() { return {nullptr, std::nullopt}; }
  static RunResult Fail(drift::Event* e, base::Error err) { return {e, std::move(err)}; }
};

class Processor {
 public:
  virtual ~Processor() = default;
  // May change the event in place and return it.
  virtual RunResult Run(drift::Event* event) = 0;
  virtual std::string String() const = 0;
};

using ProcessorPtr = std::shared_ptr<Processor>;
using Constructor = std::function<base::Result<ProcessorPtr>(const common::Config& section)>;
// The value of a `processors` setting: one section per processor, in run
// order.
using PluginConfig = std::vector<common::Config>;

// An ordered list of processors; itself usable as a processor.
class Processors final : public Processor {
 public:
  Processors();

  RunResult Run(drift::Event* event) override;
  // The texts of the processors joined by ", ".
  std::string String() const override;

  // Runs the list on a new event holding fields; the fields of the
  // resulting event, or none when it was dropped. A failure is logged at
  // debug level and the failing processor's event is still used.
  std::optional<common::MapStr> RunBC(common::MapStr fields);

  // The processors in order.
  const std::vector<ProcessorPtr>& All() const { return list_; }
  void Add(ProcessorPtr p) { list_.push_back(std::move(p)); }

 private:
  std::vector<ProcessorPtr> list_;
  logp::Logger log_;
};

// Builds a list from sections in order; the first failure ends the build.
base::Result<std::shared_ptr<Processors>> New(const PluginConfig& config);

// The processors of a list, none for an absent list.
std::vector<ProcessorPtr> All(const Processors* list);

// ---- conditional wrappers ----

// Runs p only for events the condition accepts; other events pass
// unchanged.
class WhenProcessor final : public Processor {
 public:
  WhenProcessor(conditions::ConditionPtr condition, ProcessorPtr p)
      : condition_(std::move(condition)), p_(std::move(p)) {}
  RunResult Run(drift::Event* event) override;
  std::string String() const override;

 private:
  conditions::ConditionPtr condition_;
  ProcessorPtr p_;
};

class IfThenElseProcessor final : public Processor {
 public:
  IfThenElseProcessor(conditions::ConditionPtr cond, std::shared_ptr<Processors> then,
                      std::shared_ptr<Processors> els)
      : cond_(std::move(cond)), then_(std::move(then)), els_(std::move(els)) {}
  RunResult Run(drift::Event* event) override;
  std::string String() const override;

 private:
  conditions::ConditionPtr cond_;
  std::shared_ptr<Processors> then_;
  std::shared_ptr<Processors> els_;  // may be null
};

// The `when` wrapper: builds with the whole section, then wraps the result
// in a WhenProcessor when the section has a direct key "when".
Constructor NewConditional(Constructor c);
// No condition gives p itself.
base::Result<ProcessorPtr> NewConditionRule(const conditions::Config* config, ProcessorPtr p);
// A section with `if`, `then` and an optional `else`.
base::Result<ProcessorPtr> NewIfElseThenProcessor(const common::Config& section);

// ---- registry ----

class Pluginer {
 public:
  virtual ~Pluginer() = default;
  virtual Constructor Plugin() const = 0;
};

// Constructors by name; a dotted name files the constructor in nested
// namespaces. A nested namespace is used as one processor whose section
// names exactly one member. The constructors a namespace hands out refer
// to it, so it must outlive them.
class Namespace final : public Pluginer {
 public:
  // Wraps c with NewConditional. Fails with "plugin %s registration fail %v".
  base::Status Register(std::string_view name, Constructor c);
  Constructor Plugin() const override;

  const Pluginer* Find(std::string_view name) const;
  // The names of the entries, in byte order.
  std::vector<std::string> Names() const;

 private:
  base::Status add(std::string_view name, Constructor c);

  std::map<std::string, std::shared_ptr<Pluginer>, std::less<>> reg_;
};

// The process-wide root namespace, filled while the program starts.
Namespace& Registry();
// Registers with the root namespace; a failure is a programming error that
// stops the program.
void RegisterPlugin(std::string_view name, Constructor c);

// The plug-in loader kind under which processor plug-ins are filed.
inline constexpr std::string_view kPluginKey = "keelson.processor";

// The record a processor plug-in hands to the loader.
struct ProcessorPlugin {
  std::string name;
  Constructor constr;
};

// The field names that field-removing processors never remove.
const std::vector<std::string>& MandatoryExportedFields();

}  // namespace keelson::processors
