// add_fields, add_labels and add_tags.

#include <string>
#include <tuple>
#include <utility>

#include "base/format.h"
#include "base/jsontext.h"
#include "base/record.h"
#include "base/value.h"
#include "keelson/common/frozen.h"
#include "keelson/common/config.h"
#include "keelson/logp/logp.h"
#include "keelson/processors/actions/actions.h"
#include "keelson/processors/actions/internal.h"

namespace keelson::processors::actions {

namespace {

// Holds the configured fields in two forms: fields_ serves String(), while shared_ supplies what
// Run merges. One instance can serve several threads at once, so Run changes the event and assigns
// no member.
class addFields final : public Processor {
 public:
  explicit addFields(const common::MapStr& fields) : fields_(fields), shared_(fields) {}

  RunResult Run(drift::Event* event) override {
    // DeepUpdate needs a map to merge into, so null fields become an empty map first.
    if (event->fields.IsNull()) event->fields = common::MapStr();
    event->fields.DeepUpdate(shared_.Get());
    return RunResult::Ok(event);
  }
  std::string String() const override {
    // The values are the user's: shown as a configuration is shown.
    auto text = base::ToJSON(common::Masked(fields_.AsValue()));
    // If the masked fields can't be turned into JSON, the text is just "add_fields=" with nothing
    // after it.
    return "add_fields=" + (text ? *text : std::string());
  }

 private:
  common::MapStr fields_;
  common::FrozenCopies shared_;
};

// Run reports success even when the tags could not be added: the error goes to the debug log and
// the event passes on.
class addTags final : public Processor {
 public:
  addTags(std::string target, std::vector<std::string> tags) : target_(std::move(target)), tags_(std::move(tags)) {}

  RunResult Run(drift::Event* event) override {
    // This happens before the tags are tried, so an event that came with null fields leaves with a
    // map even if adding them fails.
    if (event->fields.IsNull()) event->fields = common::MapStr();
    // A value there that is not a list stays as it is, and that is no
    // failure; neither is a target too deep for the list.
    if (auto st = common::AddTagsWithKey(event->fields, target_, tags_); !st) {
      logp::Debug("add_tags", "tags not added: %v", st.error());
    }
    return RunResult::Ok(event);
  }
  std::string String() const override { return "add_tags=" + Join(tags_, ","); }

 private:
  std::string target_;
  std::vector<std::string> tags_;
};

// Fields() ties each member to its setting name for Unpack. A member's initializer is its value
// when the setting is absent.
struct addFieldsConfig {
  base::Value values;
  std::string target = "fields";  // absent: "fields"; empty: the event's root
  static constexpr auto Fields() {
    return std::tuple{base::Field("Fields", &addFieldsConfig::values).Config("fields").Validate("required"),
                      base::Field("Target", &addFieldsConfig::target).Config("target")};
  }
};

struct addLabelsConfig {
  base::Value labels;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Labels", &addLabelsConfig::labels).Config("labels").Validate("required")};
  }
};

struct addTagsConfig {
  std::vector<std::string> tags;
  // Absent and empty mean the same here, since CreateAddTags turns both into "tags". In
  // addFieldsConfig an empty target means the root instead.
  std::string target;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Tags", &addTagsConfig::tags).Config("tags").Validate("required"),
                      base::Field("Target", &addTagsConfig::target).Config("target")};
  }
};

// The target is one literal key, dots included.
ProcessorPtr makeFieldsProcessor(const std::string& target, common::MapStr fields) {
  // With target "a.b" and fields {x: 1} the result is {"a.b": {x: 1}}, because emplace takes the
  // key as it stands. An empty target skips the wrapping, so the keys merge at the event's root.
  if (!target.empty()) {
    common::MapStr wrapped;
    wrapped.Map().emplace(target, fields.AsValue());
    fields = std::move(wrapped);
  }
  return NewAddFields(std::move(fields));
}

}  // namespace

// The separator goes before each part except the first: "a" and "b" with "," give "a,b", one part
// gives itself, and no parts give an empty string.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string FormatFromTo(const FromTo& p) { return "{From:" + p.from + " To:" + p.to + "}"; }

// Pairs a to b and c to d give "[{From:a To:b} {From:c To:d}]"; an empty list gives "[]".
std::string FormatFromTo(const std::vector<FromTo>& pairs) {
  std::string out = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += ' ';
    out += FormatFromTo(pairs[i]);
  }
  return out + "]";
}

ProcessorPtr NewAddFields(common::MapStr fields) { return std::make_shared<addFields>(fields); }

ProcessorPtr NewAddTags(std::string target, std::vector<std::string> tags) {
  // The list lives as long as the processor, so spare capacity is given up first; the library may
  // ignore the request.
  tags.shrink_to_fit();
  return std::make_shared<addTags>(std::move(target), std::move(tags));
}

base::Result<ProcessorPtr> CreateAddFields(const common::Config& section) {
  addFieldsConfig cfg;
  // The lambda gathers the failing steps so that one place below wraps their errors. Unpack must
  // run first, because the later checks read cfg.
  auto fields = [&]() -> base::Result<common::MapStr> {
    if (auto st = section.Unpack(&cfg); !st) return base::Unexpected(st.error());
    auto m = common::FieldsSetting(cfg.values, "fields");
    if (!m) return m;
    // At the root the map's keys are the event's top-level keys.
    if (cfg.target == "@timestamp") return base::Unexpected(common::ErrTimestampSetting("target"));
    // Only an empty target needs this check: otherwise makeFieldsProcessor nests the fields under
    // the target and their keys never reach the root.
    if (cfg.target.empty()) {
      if (auto st = common::CheckRootFieldsSetting(*m, "fields"); !st) return base::Unexpected(st.error());
    }
    return m;
  }();
  if (!fields) return base::Unexpected(base::Error("fail to unpack the add_fields configuration", fields.error()));
  return makeFieldsProcessor(cfg.target, *fields);
}

base::Result<ProcessorPtr> CreateAddLabels(const common::Config& section) {
  addLabelsConfig cfg;
  auto labels = [&]() -> base::Result<common::MapStr> {
    if (auto st = section.Unpack(&cfg); !st) return base::Unexpected(st.error());
    return common::FieldsSetting(cfg.labels, "labels");
  }();
  if (!labels) return base::Unexpected(base::Error("fail to unpack the add_fields configuration", labels.error()));
  // Flattening comes before the wrapping, so it works on the labels alone and "labels" stays the
  // single outer key.
  return makeFieldsProcessor("labels", labels->Flatten());
}

base::Result<ProcessorPtr> CreateAddTags(const common::Config& section) {
  addTagsConfig cfg;
  auto st = [&]() -> base::Status {
    if (auto st = section.Unpack(&cfg); !st) return st;
    // The tags would become a field that no output writes.
    if (cfg.target == "@timestamp") return base::Unexpected(common::ErrTimestampSetting("target"));
    return common::CheckTargetSetting(cfg.target, "target");
  }();
  if (!st) return base::Unexpected(base::Error("fail to unpack the add_tags configuration", st.error()));
  // The default is filled in only now, so CheckTargetSetting has seen the target as configured,
  // even when empty.
  return NewAddTags(cfg.target.empty() ? "tags" : cfg.target, cfg.tags);
}

}  // namespace keelson::processors::actions
