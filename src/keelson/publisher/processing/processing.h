#pragma once

// The per-client processing chain: normalisation, the client's metadata,
// tags and fields, its dynamic fields, its own processors, built-in fields,
// the global processors of the root configuration, the time-series step
// and, in dry-run mode, a step that drops everything.

#include <functional>
#include <tuple>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "keelson/common/config.h"
#include "keelson/common/mapstr.h"
#include "keelson/drift/info.h"
#include "keelson/factory/factory.h"
#include "keelson/logp/logp.h"
#include "keelson/mapping/mapping.h"
#include "keelson/processors/processors.h"

namespace keelson::publisher::processing {

// Builds the chain of one client; safe to call from several threads.
class Supporter {
 public:
  virtual ~Supporter() = default;
  virtual base::Result<processors::ProcessorPtr> Create(const factory::ProcessingConfig& cfg, bool drop) = 0;
};

using SupportFactory = std::function<base::Result<std::shared_ptr<Supporter>>(
    const drift::Info& info, const logp::Logger& log, const common::Config& root)>;

// Adds fields to the events of every client, or of one client.
class modifier {
 public:
  virtual ~modifier() = default;
  virtual common::MapStr BuiltinFields(const drift::Info& info) const = 0;
  virtual common::MapStr ClientFields(const drift::Info& info, const factory::ProcessingConfig& cfg) const = 0;
};

// A function from the agent information to built-in fields.
class builtinModifier final : public modifier {
 public:
  explicit builtinModifier(std::function<common::MapStr(const drift::Info&)> fn) : fn_(std::move(fn)) {}
  common::MapStr BuiltinFields(const drift::Info& info) const override { return fn_(info); }
  common::MapStr ClientFields(const drift::Info&, const factory::ProcessingConfig&) const override {
    return common::MapStr(nullptr);
  }

 private:
  std::function<common::MapStr(const drift::Info&)> fn_;
};

// Processors run in order; an absent event ends the run. A member's error is
// logged at debug level and the run goes on with the event it returned.
// Text form: the title, then the members' texts in braces.
class group final : public processors::Processor, public factory::ProcessorList {
 public:
  group(logp::Logger log, std::string title) : log_(std::move(log)), title_(std::move(title)) {}

  processors::RunResult Run(drift::Event* event) override;
  std::string String() const override;
  std::vector<processors::ProcessorPtr> All() const override { return list_; }

  void add(processors::ProcessorPtr p) { list_.push_back(std::move(p)); }
  bool empty() const { return list_.empty(); }

 private:
  logp::Logger log_;
  std::string title_;
  std::vector<processors::ProcessorPtr> list_;
};

// A named step given by a function.
class processorFn final : public processors::Processor {
 public:
  processorFn(std::string name, std::function<processors::RunResult(drift::Event*)> fn)
      : name_(std::move(name)), fn_(std::move(fn)) {}
  processors::RunResult Run(drift::Event* event) override { return fn_(event); }
  std::string String() const override { return name_; }

 private:
  std::string name_;
  std::function<processors::RunResult(drift::Event*)> fn_;
};

// The root keys the factory reads.
struct rootConfig {
  base::Value GlobalFields;
  bool FieldsUnderRoot = false;
  std::vector<std::string> Tags;
  std::vector<vine::ConfigPtr> Processors;
  bool TimeSeries = false;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Fields", &rootConfig::GlobalFields).Config("fields"),
        base::Field("FieldsUnderRoot", &rootConfig::FieldsUnderRoot).Config("fields_under_root"),
        base::Field("Tags", &rootConfig::Tags).Config("tags"),
        base::Field("Processors", &rootConfig::Processors).Config("processors"),
        base::Field("TimeSeries", &rootConfig::TimeSeries).Config("timeseries.enabled"),
    };
  }

};

class builder final : public Supporter {
 public:
  base::Result<processors::ProcessorPtr> Create(const factory::ProcessingConfig& cfg, bool drop) override;

 private:
  friend base::Result<std::shared_ptr<builder>> newBuilder(const drift::Info& info, const logp::Logger& log,
                                                           std::shared_ptr<processors::Processors> global,
                                                           const common::EventMetadata& meta,
                                                           std::vector<std::shared_ptr<modifier>> modifiers,
                                                           bool skipNormalize, bool timeSeries);
  builder() = default;

  drift::Info info_;
  logp::Logger log_;
  bool skipNormalize_ = false;
  std::vector<std::shared_ptr<modifier>> modifiers_;
  common::MapStr builtinMeta_{nullptr};
  common::MapStr fields_{nullptr};
  std::vector<std::string> tags_;
  bool timeSeries_ = false;
  mapping::Fields timeseriesFields_;
  std::shared_ptr<group> processors_;
};

base::Result<std::shared_ptr<builder>> newBuilder(const drift::Info& info, const logp::Logger& log,
                                                  std::shared_ptr<processors::Processors> global,
                                                  const common::EventMetadata& meta,
                                                  std::vector<std::shared_ptr<modifier>> modifiers,
                                                  bool skipNormalize, bool timeSeries);

// A built processor list as a client's own processors
// (ProcessingConfig::Processor).
std::shared_ptr<factory::ProcessorList> NewProcessorList(std::shared_ptr<processors::Processors> list);

// The factory of the instance: unpacks the root keys fields,
// fields_under_root, tags, processors and timeseries.enabled and builds the
// global processors ("error initializing processors: %v").
SupportFactory MakeDefaultSupport(bool normalize, std::vector<std::shared_ptr<modifier>> modifiers = {});

}  // namespace keelson::publisher::processing
