#pragma once

// The "dsl" processor: runs a task's pipeline-language program on every
// event. The program is compiled once, when the processor is built; Run
// keeps no state, so one processor serves any number of threads at once.

#include <string>
#include <tuple>

#include "base/error.h"
#include "base/record.h"
#include "dsl/executor/prepose.h"
#include "keelson/common/config.h"
#include "keelson/logp/logp.h"
#include "keelson/processors/processors.h"

namespace keelson::processors::dsl {

struct Config {
  std::string TaskID;
  std::string DSL;
  std::string SourceLogKey = "@raw";
  bool DiscardOnFailure = false;
  bool KeepOriginal = true;
  std::string FailureLogKey;
  std::string Separator = "\n";

  static constexpr auto Fields() {
    return std::tuple{base::Field("TaskID", &Config::TaskID).Config("task_id"),
                      base::Field("DSL", &Config::DSL).Config("dsl"),
                      base::Field("SourceLogKey", &Config::SourceLogKey).Config("source_log_key"),
                      base::Field("DiscardOnFailure", &Config::DiscardOnFailure).Config("discard_on_failure"),
                      base::Field("KeepOriginal", &Config::KeepOriginal).Config("keep_original"),
                      base::Field("FailureLogKey", &Config::FailureLogKey).Config("failure_log_key"),
                      base::Field("Separator", &Config::Separator).Config("separator")};
  }

  // The values in field order, blank-separated, in braces; texts raw.
  std::string Values() const;
};

// Builds the processor from its section: "failed to unpack the dsl
// configuration: <cause>", or the compile error (also logged).
base::Result<ProcessorPtr> New(const common::Config& section);
// Compiles c; the compile error is logged at error level and returned.
base::Result<ProcessorPtr> NewFromConfig(Config c);

// Files New under "dsl" in the processor registry; later calls do nothing.
void Register();

}  // namespace keelson::processors::dsl
