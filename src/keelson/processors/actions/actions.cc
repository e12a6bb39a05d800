/*
 * Builds the add_fields and add_tags processors and files their constructors by name during static
 * initialisation. A configuration section is unpacked into a small struct, checked and turned into
 * a processor by createAddFields or createAddTags; code that already has the values calls
 * NewAddFields or NewAddTags directly. Run changes the event in place and hands the same event
 * back as a success, using members that it does not modify.
 */
#include "keelson/processors/actions/actions.h"

#include <tuple>
#include <utility>

#include "base/record.h"
#include "base/value.h"

namespace keelson::processors::actions {

namespace {

class addFields final : public Processor {
 public:
  addFields(common::MapStr fields, bool shared) : fields_(std::move(fields)), shared_(shared) {}

  RunResult Run(drift::Event* event) override {
    // With shared set, the event merges a clone, so a later step that writes into the merged maps
    // does not change fields_ for the next event. Processors built from a configuration always set
    // it.
    common::MapStr fields = shared_ ? fields_.Clone() : fields_;
    if (event->fields.IsNull()) {
      event->fields = common::MapStr();
    }
    // Maps are merged level by level: {"project":{"id":1}} with {"project":{"name":"x"}} keeps
    // both keys.
    event->fields.DeepUpdate(fields);
    return RunResult::Ok(event);
  }
  std::string String() const override { return "add_fields=" + fields_.String(); }

 private:
  common::MapStr fields_;
  bool shared_;
};

class addTags final : public Processor {
 public:
  addTags(std::string target, std::vector<std::string> tags) : target_(std::move(target)), tags_(std::move(tags)) {}

  RunResult Run(drift::Event* event) override {
    if (event->fields.IsNull()) event->fields = common::MapStr();
    // A value that is not a list stays as it is.
    (void)common::AddTagsWithKey(event->fields, target_, tags_);
    return RunResult::Ok(event);
  }
  std::string String() const override {
    std::string out = "add_tags=";
    for (std::size_t i = 0; i < tags_.size(); ++i) {
      if (i > 0) out += ',';
      out += tags_[i];
    }
    return out;
  }

 private:
  std::string target_;
  std::vector<std::string> tags_;
};

struct addFieldsConfig {
  base::Value Values;
  // Applies when the section names no target, so fields: {a: 1} ends up as {"fields":{"a":1}}.
  std::string Target = "fields";
  static constexpr auto Fields() {
    return std::tuple{base::Field("Fields", &addFieldsConfig::Values).Config("fields").Validate("required"),
                      base::Field("Target", &addFieldsConfig::Target).Config("target")};
  }
};

struct addTagsConfig {
  std::vector<std::string> Tags;
  std::string Target = "tags";
  static constexpr auto Fields() {
    return std::tuple{base::Field("Tags", &addTagsConfig::Tags).Config("tags").Validate("required"),
                      base::Field("Target", &addTagsConfig::Target).Config("target")};
  }
};

base::Result<ProcessorPtr> createAddFields(const common::Config& section) {
  addFieldsConfig cfg;
  if (auto st = section.Unpack(&cfg); !st) {
    return base::Unexpected(base::Error("fail to unpack the add_fields configuration", st.error()));
  }
  auto fields = common::toMapStr(cfg.Values);
  if (!fields) return base::Unexpected(base::Error("fail to unpack the add_fields configuration", fields.error()));
  common::MapStr m = *fields;
  // An empty target merges the fields at the event's root; otherwise they become the value under
  // the target.
  if (!cfg.Target.empty()) {
    common::MapStr wrapped;
    (void)wrapped.Put(cfg.Target, m.AsValue());
    m = wrapped;
  }
  return NewAddFields(std::move(m), true);
}

base::Result<ProcessorPtr> createAddTags(const common::Config& section) {
  addTagsConfig cfg;
  if (auto st = section.Unpack(&cfg); !st) {
    return base::Unexpected(base::Error("fail to unpack the add_tags configuration", st.error()));
  }
  return NewAddTags(cfg.Target, cfg.Tags);
}

// Filed when the constructors above are linked in, which the processing
// chain guarantees.
[[maybe_unused]] const bool kRegistered = [] {
  RegisterPlugin("add_fields", createAddFields);
  RegisterPlugin("add_tags", createAddTags);
  return true;
}();

}  // namespace

ProcessorPtr NewAddFields(common::MapStr fields, bool shared) {
  return std::make_shared<addFields>(std::move(fields), shared);
}

ProcessorPtr NewAddTags(std::string target, std::vector<std::string> tags) {
  return std::make_shared<addTags>(std::move(target), std::move(tags));
}

}  // namespace keelson::processors::actions
