/*
 * Compiles a task's program into statements when the processor is built and runs those statements
 * in order on each event. New unpacks and checks the configuration section, then hands over to
 * NewFromConfig, which compiles and logs the outcome. Run guards the private run() against
 * exceptions. After a statement fails, the configuration decides whether the event is withheld or
 * returned with the error, and in which field its source text ends up.
 */
#include "keelson/processors/dsl/dsl.h"

#include <exception>
#include <mutex>

#include "base/format.h"
#include "dsl/executor/executor.h"
#include "dsl/model/errors.h"
#include "dsl/model/event.h"

namespace keelson::processors::dsl {

namespace {

namespace executor = ::dsl::executor;
namespace model = ::dsl::model;

std::string_view boolText(bool b) { return b ? "true" : "false"; }

class processor final : public Processor {
 public:
  processor(Config config, executor::Statements ps) : config_(std::move(config)), ps_(std::move(ps)) {}

  RunResult Run(drift::Event* event) override {
    try {
      // An exception leaves run() before its failure handling, so the event comes back with the
      // error and with the fields as they stood at the throw.
      return run(event);
    } catch (const std::exception& e) {
      return RunResult::Fail(event, base::Error(e.what()));
    } catch (...) {
      return RunResult::Fail(event, base::Error("unknown failure"));
    }
  }

  std::string String() const override {
    const Config& c = config_;
    return base::Sprintf(
        "dsl=[{TaskID:%s DSL:%s SourceLogKey:%s DiscardOnFailure:%s KeepOriginal:%s FailureLogKey:%s Separator:%s}]",
        c.TaskID, c.DSL, c.SourceLogKey, boolText(c.DiscardOnFailure), boolText(c.KeepOriginal), c.FailureLogKey,
        c.Separator);
  }

 private:
  RunResult run(drift::Event* event) {
    // Changes go to the event in place: what ran before a failure stays.
    model::AgentEvent view(*event);
    for (const auto& statement : ps_) {
      auto st = executor::ResolveProcessExpression(view, *statement);
      if (st) continue;
      base::Error err = std::move(st.error());
      // A drop arrives as an error too, so it is told apart before DiscardOnFailure is looked at;
      // otherwise a deliberate drop would be reported as a failure.
      if (model::IsDropEvent(err)) return RunResult::Drop();
      // Unlike a drop, a discarded event still hands its error to the caller, beside a null event.
      if (config_.DiscardOnFailure) return RunResult{nullptr, std::move(err)};
      // Saving comes before dropping: dropSource may delete the very text that is to be saved.
      keepFailedSource(*event);
      dropSource(*event);
      return RunResult::Fail(event, std::move(err));
    }
    dropSource(*event);
    return RunResult::Ok(event);
  }

  // The raw text moves to the failure field.
  void keepFailedSource(drift::Event& event) const {
    if (config_.FailureLogKey.empty() || event.fields.IsNull()) return;
    auto raw = event.fields.GetValue(config_.SourceLogKey);
    if (!raw) return;
    (void)event.PutValue(config_.FailureLogKey, std::move(*raw));
    // With both keys equal, the delete would remove the text just put back. Otherwise the source
    // goes even when KeepOriginal is set.
    if (config_.FailureLogKey != config_.SourceLogKey) (void)event.fields.Delete(config_.SourceLogKey);
  }

  void dropSource(drift::Event& event) const {
    // The result of the delete is ignored, so a program that already removed the source does not
    // turn into a failure.
    if (config_.KeepOriginal || config_.SourceLogKey.empty() || event.fields.IsNull()) return;
    (void)event.fields.Delete(config_.SourceLogKey);
  }

  const Config config_;
  const executor::Statements ps_;
};

}  // namespace

// Nothing is quoted: an empty FailureLogKey shows as two blanks in a row, and the default
// separator breaks the line before the closing brace.
std::string Config::Values() const {
  return base::Sprintf("{%s %s %s %s %s %s %s}", TaskID, DSL, SourceLogKey, boolText(DiscardOnFailure),
                       boolText(KeepOriginal), FailureLogKey, Separator);
}

base::Result<ProcessorPtr> NewFromConfig(Config c) {
  const logp::Logger log = logp::NewLogger("processor.dsl");
  // Compiled without the rewrite: map literals stay in the tree and nothing
  // is registered for the task.
  const model::DSLContext context{c.TaskID, false};
  auto ps = executor::ParseDSLWithOptimized(&context, c.DSL, c.Separator);
  if (!ps) {
    log.Errorf("parse dsl with optimized error with config: %v, error: %v", c.Values(), ps.error());
    return base::Unexpected(std::move(ps.error()));
  }
  // Logged before c is moved into the processor.
  log.Infof("parse dsl with optimized success with config: %v", c.Values());
  return std::make_shared<processor>(std::move(c), std::move(*ps));
}

base::Result<ProcessorPtr> New(const common::Config& section) {
  Config c;
  // The lambda gathers the unpacking failure and both key checks, so that all of them get the same
  // prefix below.
  auto st = [&]() -> base::Status {
    if (auto st = section.Unpack(&c); !st) return st;
    // The failed source moves there: the time would refuse it and it would be lost.
    if (c.FailureLogKey == "@timestamp") return base::Unexpected(common::ErrTimestampSetting("failure_log_key"));
    return common::CheckTargetSetting(c.FailureLogKey, "failure_log_key");
  }();
  if (!st) return base::Unexpected(base::Error("failed to unpack the dsl configuration", std::move(st.error())));
  return NewFromConfig(std::move(c));
}

void Register() {
  static std::once_flag once;
  // Concurrent callers wait here until the first one has filed the plugin.
  std::call_once(once, [] { RegisterPlugin("dsl", &New); });
}

}  // namespace keelson::processors::dsl
