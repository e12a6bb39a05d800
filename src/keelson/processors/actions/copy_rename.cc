// copy_fields and rename.

#include <optional>
#include <tuple>
#include <utility>

#include "base/format.h"
#include "base/record.h"
#include "keelson/logp/logp.h"
#include "keelson/processors/actions/actions.h"
#include "keelson/processors/actions/internal.h"
#include "keelson/processors/edit/edit.h"

namespace keelson::processors::actions {

namespace {

struct pairsConfig {
  std::vector<FromTo> pairs;
  bool ignore_missing = false;
  bool fail_on_error = true;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Fields", &pairsConfig::pairs).Config("fields"),
                      base::Field("IgnoreMissing", &pairsConfig::ignore_missing).Config("ignore_missing"),
                      base::Field("FailOnError", &pairsConfig::fail_on_error).Config("fail_on_error")};
  }
};

// The event's time and its metadata are no fields: keys naming them are
// read and written as the event routes them, so that what an earlier
// processor put into the metadata can be copied, and a write to
// "@timestamp" sets the time (a value that is no time is refused) instead
// of adding a field that the outputs would write beside the time.
inline bool routed(std::string_view key) {
  return !key.empty() && key.front() == '@' &&
         (key == "@timestamp" || key == "@metadata" || key.starts_with("@metadata."));
}

// A target must not exist yet; a path through a value that is no map does
// not count as existing. The time is replaced, never "existing".
bool exists(const drift::Event& event, std::string_view key) {
  if (!routed(key)) {
    auto found = event.fields.HasKey(key);
    return found && *found;
  }
  if (key == "@timestamp") return false;
  auto found = event.HasKey(key);
  return found && *found;
}

base::Result<base::Value> readKey(const drift::Event& event, std::string_view key) {
  return routed(key) ? event.GetValue(key) : event.fields.GetValue(key);
}

base::Status writeKey(edit::Journal& journal, std::string_view key, base::Value&& value) {
  return routed(key) ? journal.Put(key, std::move(value)) : journal.PutField(key, std::move(value));
}

base::Status removeKey(edit::Journal& journal, std::string_view key) {
  return routed(key) ? journal.Delete(key) : journal.DeleteField(key);
}

std::optional<base::Error> targetExists(const std::string& to) {
  return base::Errorf("target field %s already exists, drop or rename this field first", to);
}

// Applies one pair at a time; with fail_on_error the first failure undoes
// what the earlier pairs did and marks the event.
template <class F>
RunResult runPairs(drift::Event* event, const pairsConfig& cfg, bool note, std::string_view selector,
                   std::string_view what, F&& apply) {
  edit::Journal journal(event, note);
  for (const FromTo& p : cfg.pairs) {
    std::optional<base::Error> err = apply(p, journal);
    if (!err) continue;
    const std::string text = base::Sprintf("%s: %s", what, *err);
    logp::Debug(selector, "%s", text);
    if (cfg.fail_on_error) {
      journal.Rollback();
      (void)event->PutValue("error.message", base::Value(text));
      return RunResult::Fail(event, *err);
    }
  }
  return RunResult::Ok(event);
}

class copyFields final : public Processor {
 public:
  explicit copyFields(pairsConfig cfg) : cfg_(std::move(cfg)) {}

  RunResult Run(drift::Event* event) override {
    return runPairs(event, cfg_, cfg_.fail_on_error, "copy_fields", "Failed to copy fields in copy_fields processor",
                    [this](const FromTo& p, edit::Journal& j) { return copyField(p, j); });
  }
  std::string String() const override { return "copy_fields=" + FormatFromTo(cfg_.pairs); }

 private:
  std::optional<base::Error> copyField(const FromTo& p, edit::Journal& journal) const {
    const drift::Event& event = journal.Event();
    if (exists(event, p.to)) return targetExists(p.to);
    auto v = readKey(event, p.from);
    if (!v) {
      if (cfg_.ignore_missing && edit::IsKeyNotFound(v.error())) return std::nullopt;
      return base::Errorf("could not fetch value for key: %s, Error: %s", p.from, v.error());
    }
    // A copy of its own, so that a later change under one key never shows
    // under the other.
    if (auto st = writeKey(journal, p.to, v->Clone()); !st) {
      return base::Errorf("could not copy value to %s: %v, %v", p.to, *v, st.error());
    }
    return std::nullopt;
  }

  pairsConfig cfg_;
};

class renameFields final : public Processor {
 public:
  explicit renameFields(pairsConfig cfg) : cfg_(std::move(cfg)) {}

  RunResult Run(drift::Event* event) override {
    // Always noted: a put that fails after the delete gives the source back.
    return runPairs(event, cfg_, true, "rename", "Failed to rename fields in processor",
                    [this](const FromTo& p, edit::Journal& j) { return renameField(p, j); });
  }
  std::string String() const override { return "rename=" + FormatFromTo(cfg_.pairs); }

 private:
  std::optional<base::Error> renameField(const FromTo& p, edit::Journal& journal) const {
    const drift::Event& event = journal.Event();
    if (exists(event, p.to)) return targetExists(p.to);
    auto v = readKey(event, p.from);
    if (!v) {
      if (cfg_.ignore_missing && edit::IsKeyNotFound(v.error())) return std::nullopt;
      return base::Errorf("could not fetch value for key: %s, Error: %s", p.from, v.error());
    }
    const std::size_t mark = journal.Mark();
    // The delete comes first, so that "a" may become "a.b".
    if (auto st = removeKey(journal, p.from); !st) {
      return base::Errorf("could not delete key: %s,  %v", p.from, st.error());
    }
    if (auto st = writeKey(journal, p.to, base::Value(*v)); !st) {
      journal.RollbackTo(mark);
      return base::Errorf("could not put value: %s: %v, %v", p.to, *v, st.error());
    }
    return std::nullopt;
  }

  pairsConfig cfg_;
};

base::Status unpackPairs(const common::Config& section, pairsConfig& cfg) {
  if (auto st = section.Unpack(&cfg); !st) return st;
  for (std::size_t i = 0; i < cfg.pairs.size(); ++i) {
    if (auto st = common::CheckTargetSetting(cfg.pairs[i].to, base::Sprintf("fields.%d.to", i)); !st) return st;
  }
  return {};
}

}  // namespace

base::Result<ProcessorPtr> NewCopyFields(const common::Config& section) {
  pairsConfig cfg;
  if (auto st = unpackPairs(section, cfg); !st) {
    return base::Unexpected(base::Error("failed to unpack the configuration of copy processor", st.error()));
  }
  return std::make_shared<copyFields>(std::move(cfg));
}

base::Result<ProcessorPtr> NewRenameFields(const common::Config& section) {
  pairsConfig cfg;
  if (auto st = unpackPairs(section, cfg); !st) {
    return base::Unexpected(base::Error("failed to unpack the rename configuration", st.error()));
  }
  return std::make_shared<renameFields>(std::move(cfg));
}

}  // namespace keelson::processors::actions
