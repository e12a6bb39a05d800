#include "keelson/processors/dissect/dissect.h"

#include <mutex>
#include <tuple>
#include <utility>

#include "base/format.h"
#include "base/record.h"
#include "keelson/common/mapstr.h"
#include "keelson/processors/edit/edit.h"

namespace keelson::processors::dissect {

namespace {

struct config {
  Dissector tokenizer;
  std::string field = "message";
  std::string target_prefix = "dissect";
  static constexpr auto Fields() {
    return std::tuple{base::Field("Tokenizer", &config::tokenizer).Config("tokenizer"),
                      base::Field("Field", &config::field).Config("field"),
                      base::Field("TargetPrefix", &config::target_prefix).Config("target_prefix")};
  }
};

class processor final : public Processor {
 public:
  explicit processor(config cfg)
      : cfg_(std::move(cfg)),
        prefix_(cfg_.target_prefix.empty() ? "" : cfg_.target_prefix + "."),
        routed_(cfg_.field == "@timestamp" || cfg_.field.starts_with("@metadata") || cfg_.field.starts_with("@tag_")) {}

  RunResult Run(drift::Event* event) override {
    // A plain field is read in place; the text is cut before anything is
    // written.
    base::Value routed;
    const base::Value* v = nullptr;
    if (routed_) {
      auto r = event->GetValue(cfg_.field);
      if (!r) return RunResult::Fail(event, r.error());
      routed = std::move(*r);
      v = &routed;
    } else {
      auto r = event->fields.Find(cfg_.field);
      if (!r) return RunResult::Fail(event, r.error());
      v = *r;
    }
    auto text = v->IfString();
    if (text == nullptr) {
      return RunResult::Fail(event, base::Errorf("field is not a string, value: `%v`, field: `%s`", *v, cfg_.field));
    }
    // The cut's texts are copied out before any write (which may move the
    // field they come from); the buffer is the thread's, reused.
    thread_local Values values;
    if (auto st = cfg_.tokenizer.Dissect(*text, values); !st) {
      if (!event->fields.IsNull()) {
        if (auto flagged = common::AddTagsWithKey(event->fields, "log.flags", {"dissect_parsing_error"}); !flagged) {
          return RunResult::Fail(event, base::Error("cannot add new flag the event", flagged.error()));
        }
      }
      return RunResult::Fail(event, st.error());
    }

    // Nothing is overwritten: on a conflict every key written before it is
    // taken back.
    edit::Journal journal(event);
    std::string key;
    for (auto& [k, value] : values) {
      key.assign(prefix_).append(k);
      auto found = event->GetValue(key);
      if (!found && edit::IsKeyNotFound(found.error())) {
        // A key the event cannot hold (too deep under the prefix) takes
        // back the others as a conflict does.
        auto put = journal.Put(key, base::Value(value));
        if (put) continue;
        journal.Rollback();
        return RunResult::Fail(event, base::Error("cannot store the dissected value", put.error()));
      }
      journal.Rollback();
      base::Error e(base::Sprintf("cannot override existing key with `%s`", key));
      if (!found) e = base::Error(e.Message(), found.error());
      return RunResult::Fail(event, std::move(e));
    }
    return RunResult::Ok(event);
  }

  std::string String() const override {
    return "dissect=" + cfg_.tokenizer.Raw() + ",field=" + cfg_.field + ",target_prefix=" + cfg_.target_prefix;
  }

 private:
  config cfg_;
  std::string prefix_;
  bool routed_;  // the field is a key the event routes outside its fields
};

}  // namespace

base::Result<ProcessorPtr> New(const common::Config& section) {
  config cfg;
  if (auto st = section.Unpack(&cfg); !st) return base::Unexpected(st.error());
  if (auto st = common::CheckTargetSetting(cfg.target_prefix, "target_prefix", true); !st) {
    return base::Unexpected(std::move(st.error()));
  }
  if (cfg.tokenizer.Empty()) {
    auto missing = section.Child("tokenizer", -1);
    if (!missing) return base::Unexpected(missing.error());
    return base::Unexpected(base::Error("invalid dissect tokenizer"));
  }
  return std::make_shared<processor>(std::move(cfg));
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterPlugin("dissect", New); });
}

}  // namespace keelson::processors::dissect
