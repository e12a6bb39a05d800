#include "keelson/management/configmanager.h"

namespace keelson::management {

namespace {

class NilConfigManager final : public ConfigManager {
 public:
  base::Status CheckRawConfig(const common::Config&) override { return {}; }
  bool Enabled() const override { return false; }
  void Start() override {}
  void Stop() override {}
};

}  // namespace

std::shared_ptr<ConfigManager> NilManager() {
  static const std::shared_ptr<ConfigManager> m = std::make_shared<NilConfigManager>();
  return m;
}

base::Result<std::shared_ptr<ConfigManager>> NilFactory(const common::Config&, const AgentInfo&) {
  return NilManager();
}

void Register(std::string_view name, FactoryFunc factory, feature::Stability stability) {
  feature::MustRegister(feature::New(std::string(Namespace), std::string(name), feature::Factory(factory),
                                     feature::NewDetails(std::string(name), "", stability)));
}

FactoryFunc Factory() {
  auto all = feature::GlobalRegistry().LookupAll(Namespace);
  if (!all) return &NilFactory;
  for (const auto& f : *all) {
    if (const auto* fn = f->Factory().As<FactoryFunc>()) return *fn;
  }
  return &NilFactory;
}

}  // namespace keelson::management
