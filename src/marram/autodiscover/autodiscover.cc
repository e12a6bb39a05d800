#include "marram/autodiscover/autodiscover.h"

#include "base/format.h"
#include "keelson/autodiscover/builder/plugin.h"
#include "keelson/autodiscover/providers/cri/cri.h"
#include "keelson/autodiscover/event.h"
#include "keelson/autodiscover/tmpl/mapper.h"
#include "keelson/common/cri/client.h"

namespace marram::autodiscover {

namespace ad = keelson::autodiscover;
using keelson::common::Config;

base::Result<Config> Adapter::CreateConfig(const keelson::common::bus::Event& event) {
  const auto& m = event.Map();
  auto c = m.find("config");
  const Config cfg = c == m.end() ? Config() : ad::ConfigOf(c->second);
  if (!cfg || (!cfg.IsDict() && !cfg.IsArray())) {
    return base::Unexpected(base::Sprintf("got a wrong value of `config` key in event %+v", ad::EventText(event)));
  }
  auto meta = m.find("meta");
  if (meta == m.end()) {
    return base::Unexpected(base::Sprintf("failed get meta from event: %+v", ad::EventText(event)));
  }
  const base::Value add(base::ValueMap{{"meta", meta->second}});
  if (auto st = cfg.Tree()->Merge(add, ad::LiteralOpts()); !st) {
    return base::Unexpected(base::Error::WithReason(
        base::Sprintf("failed merge meta into config: %#v, %v", cfg.VerboseString(), st.error()), st.error()));
  }
  return cfg;
}

base::Status Adapter::CheckConfig(const Config& cfg) {
  if (cfg && cfg.HasField("paths")) return {};
  return base::Unexpected(
      base::Sprintf("can not find `paths` field in config %#v", cfg ? cfg.VerboseString() : std::string("<nil>")));
}

std::vector<std::string> Adapter::EventFilter() const { return {"start", "stop", "cleanup"}; }

base::Status Adapter::Reload(const ad::ConfigMap& configs) {
  if (cb_.reload) cb_.reload(configs);
  return {};
}

std::vector<std::string> Adapter::CleanupConfig(const std::vector<std::string>& ids) {
  return cb_.cleanup ? cb_.cleanup(ids) : std::vector<std::string>{};
}

namespace {

class Manager final : public input::log::Autodiscover {
 public:
  explicit Manager(std::unique_ptr<ad::Autodiscover> a) : a_(std::move(a)) {}
  void Start() override { a_->Start(); }
  void Stop() override { a_->Stop(); }

 private:
  std::unique_ptr<ad::Autodiscover> a_;
};

}  // namespace

base::Result<std::unique_ptr<input::log::Autodiscover>> NewAutodiscover(
    const std::string& task_id, input::log::Adapter adapter, const Config& settings,
    std::function<void(const std::string&)> error_callback, ad::Options opts) {
  auto a = ad::NewAutodiscover(task_id, std::make_shared<Adapter>(std::move(adapter)), settings,
                               std::move(error_callback), std::move(opts));
  if (!a) return base::Unexpected(a.error());
  return std::unique_ptr<input::log::Autodiscover>(std::make_unique<Manager>(std::move(*a)));
}

void Register() {
  input::log::SetAutodiscoverFactory([](const std::string& task_id, input::log::Adapter adapter,
                                        const Config& settings, std::function<void(const std::string&)> cb) {
    return NewAutodiscover(task_id, std::move(adapter), settings, std::move(cb));
  });
  input::log::SetAutodiscoverCheck([](const Config& settings) { return ad::CheckSettings(settings); });
  ad::tmpl::SetCriKindSource(&input::log::CriKind);
  // The runtime client tells the log input which runtime it reached.
  keelson::common::cri::OnCriKind([](const std::string& kind) { input::log::SetCriKind(kind); });
  if (auto st = ad::providers::cri::Register(); !st) {
    base::Panic("the container-runtime autodiscover provider is not registered: " + st.error().Text());
  }
  ad::builder::RegisterLoader();
}

}  // namespace marram::autodiscover
