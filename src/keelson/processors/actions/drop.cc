// drop_event, drop_fields and include_fields.

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/record.h"
#include "keelson/processors/actions/internal.h"
#include "keelson/processors/edit/edit.h"

namespace keelson::processors::actions {

namespace {

class dropEvent final : public Processor {
 public:
  RunResult Run(drift::Event*) override { return RunResult::Drop(); }
  std::string String() const override { return "drop_event"; }
};

class dropFields final : public Processor {
 public:
  explicit dropFields(std::vector<std::string> fields) : fields_(std::move(fields)) {}

  RunResult Run(drift::Event* event) override {
    std::string failures;
    for (const std::string& key : fields_) {
      if (auto st = event->Delete(key); !st) {
        if (!failures.empty()) failures += ", ";
        failures += st.error().Text();
      }
    }
    if (failures.empty()) return RunResult::Ok(event);
    return RunResult::Fail(event, base::Error(std::move(failures)));
  }
  std::string String() const override { return "drop_fields=" + Join(fields_, ", "); }

 private:
  std::vector<std::string> fields_;
};

class includeFields final : public Processor {
 public:
  explicit includeFields(std::vector<std::string> fields) : fields_(std::move(fields)) {}

  RunResult Run(drift::Event* event) override {
    common::MapStr kept;
    std::string failures;
    auto fail = [&](const base::Error& e) {
      if (!failures.empty()) failures += ", ";
      failures += e.Text();
    };
    for (const std::string& key : fields_) {
      auto v = event->GetValue(key);
      if (!v) {
        if (!edit::IsKeyNotFound(v.error())) fail(v.error());
        continue;
      }
      if (auto put = kept.Put(key, std::move(*v)); !put) fail(put.error());
    }
    event->fields = std::move(kept);
    if (failures.empty()) return RunResult::Ok(event);
    return RunResult::Fail(event, base::Error(std::move(failures)));
  }
  std::string String() const override { return "include_fields=" + Join(fields_, ", "); }

 private:
  std::vector<std::string> fields_;
};

struct fieldsConfig {
  std::vector<std::string> fields;
  static constexpr auto Fields() { return std::tuple{base::Field("Fields", &fieldsConfig::fields).Config("fields")}; }
};

bool mandatory(const std::string& name) {
  const auto& m = MandatoryExportedFields();
  return std::find(m.begin(), m.end(), name) != m.end();
}

}  // namespace

base::Result<ProcessorPtr> NewDropEvent(const common::Config&) {
  static const ProcessorPtr singleton = std::make_shared<dropEvent>();
  return singleton;
}

base::Result<ProcessorPtr> NewDropFields(const common::Config& section) {
  fieldsConfig cfg;
  if (auto st = section.Unpack(&cfg); !st) {
    return base::Unexpected(base::Error("fail to unpack the drop_fields configuration", st.error()));
  }
  std::erase_if(cfg.fields, mandatory);
  return std::make_shared<dropFields>(std::move(cfg.fields));
}

base::Result<ProcessorPtr> NewIncludeFields(const common::Config& section) {
  fieldsConfig cfg;
  if (auto st = section.Unpack(&cfg); !st) {
    return base::Unexpected(base::Error("fail to unpack the include_fields configuration", st.error()));
  }
  for (const std::string& name : MandatoryExportedFields()) {
    if (std::find(cfg.fields.begin(), cfg.fields.end(), name) == cfg.fields.end()) cfg.fields.push_back(name);
  }
  return std::make_shared<includeFields>(std::move(cfg.fields));
}

}  // namespace keelson::processors::actions
