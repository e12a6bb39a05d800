/*
 * Copies elements of a list field, picked by index, into named target fields of an event. New
 * turns the settings into mappings sorted by index and refuses bad ones, so Run can use them
 * unchecked except against the length of the list at hand. Run makes its writes through a journal,
 * which lets a failed mapping take back the earlier ones when fail_on_error is set. Without that
 * setting a mapping that cannot be applied is skipped and the rest go on.
 */
#include "keelson/processors/extract_array/extract_array.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <tuple>
#include <utility>

#include "base/format.h"
#include "base/record.h"
#include "keelson/common/util.h"
#include "keelson/processors/checks/checks.h"
#include "keelson/processors/edit/edit.h"

namespace keelson::processors::extract_array {

namespace {

struct config {
  std::string field;
  // Kept as a raw value because its keys are target names chosen by the user; New flattens and
  // checks them.
  base::Value mappings;
  bool ignore_missing = false;
  bool omit_empty = false;
  bool overwrite_keys = false;
  bool fail_on_error = true;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Field", &config::field).Config("field"),
                      base::Field("Mappings", &config::mappings).Config("mappings"),
                      base::Field("IgnoreMissing", &config::ignore_missing).Config("ignore_missing"),
                      base::Field("OmitEmpty", &config::omit_empty).Config("omit_empty"),
                      base::Field("OverwriteKeys", &config::overwrite_keys).Config("overwrite_keys"),
                      base::Field("FailOnError", &config::fail_on_error).Config("fail_on_error")};
  }
};

struct fieldMapping {
  std::size_t from;
  std::string to;
};

// Null, "", an empty list and an empty map count as empty. Zero and false do not, so omit_empty
// still copies them.
bool isEmpty(const base::Value& v) {
  switch (v.kind()) {
    case base::Kind::kNull: return true;
    case base::Kind::kString: return v.AsString().empty();
    case base::Kind::kList: return v.AsList().empty();
    case base::Kind::kMap: return v.AsMap().empty();
    default: return false;
  }
}

class processor final : public Processor {
 public:
  processor(config cfg, std::vector<fieldMapping> mappings) : cfg_(std::move(cfg)), mappings_(std::move(mappings)) {}

  RunResult Run(drift::Event* event) override {
    auto v = event->GetValue(cfg_.field);
    if (!v) {
      // Only a missing key is forgiven; any other lookup error fails even with ignore_missing. The
      // choice does not depend on fail_on_error.
      if (cfg_.ignore_missing && edit::IsKeyNotFound(v.error())) return RunResult::Ok(event);
      return RunResult::Fail(event, base::Error(base::Sprintf("could not fetch value for field %s", cfg_.field), v.error()));
    }
    const base::ValueList* list = v->IfList();
    if (list == nullptr) {
      if (!cfg_.fail_on_error) return RunResult::Ok(event);
      return RunResult::Fail(event, base::Errorf("unsupported type for field %s: got: %T needed: array", cfg_.field, *v));
    }
    // Changes are recorded only when a failure can undo them: each call of fail below is reached
    // only with fail_on_error set, so a journal without notes never needs to roll back.
    edit::Journal journal(event, cfg_.fail_on_error);
    auto fail = [&](base::Error e) {
      journal.Rollback();
      return RunResult::Fail(event, std::move(e));
    };
    for (const fieldMapping& m : mappings_) {
      // Indexes count from 0, so a list of 2 takes 0 and 1, and 5 is out of range. As the mappings
      // are sorted by index, those after the first one out of range are out of range too.
      if (m.from >= list->size()) {
        if (cfg_.fail_on_error) {
          return fail(base::Errorf("index %d exceeds length of %d when processing mapping for field %s", m.from,
                                   list->size(), m.to));
        }
        continue;
      }
      const base::Value& element = (*list)[m.from];
      // Tested before the target is looked up, so an empty element never causes an error about an
      // occupied target.
      if (cfg_.omit_empty && isEmpty(element)) continue;
      if (!cfg_.overwrite_keys && event->GetValue(m.to)) {
        if (cfg_.fail_on_error) {
          return fail(base::Errorf(
              "target field %s already has a value. Set the overwrite_keys flag or drop/rename the field first", m.to));
        }
        continue;
      }
      // A copy, so that a later change to the target leaves the list alone.
      if (auto st = journal.Put(m.to, element.Clone()); !st && cfg_.fail_on_error) {
        return fail(base::Error(base::Sprintf("failed setting field %s", m.to), st.error()));
      }
    }
    return RunResult::Ok(event);
  }

  std::string String() const override {
    std::string out = "extract_array={field=" + cfg_.field + ", mappings=[";
    for (std::size_t i = 0; i < mappings_.size(); ++i) {
      if (i > 0) out += ' ';
      out += base::Sprintf("{%d %s}", mappings_[i].from, mappings_[i].to);
    }
    return out + "]}";
  }

 private:
  config cfg_;
  std::vector<fieldMapping> mappings_;
};

}  // namespace

base::Result<ProcessorPtr> New(const common::Config& section) {
  config cfg;
  std::vector<fieldMapping> mappings;
  if (auto st = section.Unpack(&cfg); !st) {
    return base::Unexpected(base::Error("failed to unpack the extract_array configuration", st.error()));
  }
  if (!cfg.mappings.IsNull()) {
    auto m = common::toMapStr(cfg.mappings);
    if (!m) return base::Unexpected(base::Error("failed to unpack the extract_array configuration", m.error()));
    // Flattening turns nested targets into dotted ones: {c: {d: 1}} gives the target "c.d" with
    // index 1.
    for (const auto& [to, index] : m->Flatten()) {
      // A numeric string such as '2' is taken as well as a number, and 0 is valid as the first
      // element.
      const std::optional<std::int64_t> i = common::TryToInt(index);
      if (!i || *i < 0) {
        return base::Unexpected(
            base::Errorf("bad extract_array mapping for field %s: %v is not a positive integer", to, index));
      }
      if (auto st = common::CheckTargetSetting(to.view(), "mappings." + std::string(to.view())); !st) {
        return base::Unexpected(base::Error("failed to unpack the extract_array configuration", st.error()));
      }
      mappings.push_back({static_cast<std::size_t>(*i), to});
    }
  }
  if (mappings.empty()) return base::Unexpected(base::Error("no mappings defined in extract_array processor"));
  // Run and String both follow this order. Mappings with the same index keep the order in which
  // they were flattened.
  std::stable_sort(mappings.begin(), mappings.end(),
                   [](const fieldMapping& a, const fieldMapping& b) { return a.from < b.from; });
  return std::make_shared<processor>(std::move(cfg), std::move(mappings));
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    using namespace checks;
    // "when" must be allowed although New does not read it, because the conditional wrapper passes
    // on the whole section.
    RegisterPlugin("extract_array",
                   ConfigChecked(New, RequireFields("field", "mappings"),
                                 AllowedFields("field", "mappings", "ignore_missing", "overwrite_keys", "fail_on_error",
                                               "when", "omit_empty")));
  });
}

}  // namespace keelson::processors::extract_array
