/*
 * Adds an `observer` group with the host name, and optionally network addresses and a geo group,
 * to events that pass through. The host part is built from a registry provider and kept in a map
 * that is refreshed after the cache time; the geo part is computed once at construction. Run()
 * refreshes first, then decides whether an existing group stays, and finally merges both parts. A
 * failed refresh is logged and the event goes on with the previous map.
 */
#include "keelson/processors/add_observer_metadata/add_observer_metadata.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "base/format.h"
#include "base/record.h"
#include "hostprobe/hostprobe.h"
#include "keelson/common/frozen.h"
#include "keelson/logp/logp.h"

namespace keelson::processors::add_observer_metadata {

namespace {

constexpr std::string_view kName = "add_observer_metadata";

struct config {
  bool overwrite = false;
  bool netinfo_enabled = false;
  std::chrono::nanoseconds cache_ttl = std::chrono::minutes(5);
  std::optional<util::GeoConfig> geo;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Overwrite", &config::overwrite).Config("overwrite"),
                      base::Field("NetInfoEnabled", &config::netinfo_enabled).Config("netinfo.enabled"),
                      base::Field("CacheTTL", &config::cache_ttl).Config("cache.ttl"),
                      base::Field("Geo", &config::geo).Config("geo")};
  }
};

class processor final : public Processor {
 public:
  // Members are initialised in the order of their declaration, so cfg_ must stay declared before
  // data_, which reads the cache time from it and not from the moved parameter.
  processor(config cfg, Options opts, common::MapStr geo)
      : cfg_(std::move(cfg)),
        registry_(opts.registry ? opts.registry : &hostprobe::internal::registry::Default()),
        data_(cfg_.cache_ttl, std::move(opts.clock)),
        geo_(std::move(geo)),
        log_(logp::NewLogger(kName)) {}

  // The first load may fail quietly: the processor then starts empty.
  void Load() { (void)data_.Refresh([this] { return build(); }); }

  RunResult Run(drift::Event* event) override {
    // A failed refresh keeps the previous map rather than losing the event.
    if (auto st = data_.Refresh([this] { return build(); }); !st) {
      log_.Errorf("%v: failed to refresh observer metadata, keeping the previous: %v", kName, st.error());
    }
    // An event without fields gets an empty map first, since the steps below work on the map
    // itself.
    if (event->fields.IsNull()) event->fields = common::MapStr();
    const bool present = event->fields.Map().contains("observer");
    if (present) {
      // Without `overwrite`, a group that is already there is left untouched, and neither host
      // facts nor geo are added.
      if (!cfg_.overwrite) return RunResult::Ok(event);
      // The old group goes as a whole. Merging alone would keep keys such as `observer.type` that
      // the new maps don't set.
      event->fields.Map().erase("observer");
    }
    // Both maps are frozen: events share them, and a write into one goes
    // into that event's own copy.
    event->fields.DeepUpdate(data_.Get());
    if (!geo_.Empty()) event->fields.DeepUpdate(geo_.Get());
    return RunResult::Ok(event);
  }

  std::string String() const override {
    return base::Sprintf("%v=[netinfo.enabled=[%v], cache.ttl=[%v]]", kName, cfg_.netinfo_enabled, cfg_.cache_ttl);
  }

 private:
  base::Result<common::MapStr> build() const {
    auto h = hostprobe::Host(*registry_);
    if (h.error) return base::Unexpected(*h.error);
    // A missing host without an error is turned into one, so a refresh never goes on to read a
    // null host.
    if (!h.host) return base::Unexpected(hostprobe::ErrNotImplemented());
    common::MapStr m{{"observer", common::MapStr{{"hostname", base::Value(h.host->Info().Hostname)}}}};
    // The addresses go into the same map as the host name and so age and refresh together with it.
    if (cfg_.netinfo_enabled) util::PutNetInfo(m, "observer", log_);
    return m;
  }

  const config cfg_;
  // Not owned: a registry passed in the options must outlive the processor.
  const hostprobe::internal::registry::Registry* registry_;
  util::RefreshedMap data_;
  const common::FrozenCopies geo_;  // {observer: {geo: ...}} or empty
  logp::Logger log_;
};

}  // namespace

base::Result<ProcessorPtr> NewWithOptions(const common::Config& section, Options opts) {
  config cfg;
  if (section) {
    if (auto st = section.Unpack(&cfg); !st) {
      return base::Unexpected(base::Error(base::Sprintf("fail to unpack the %v configuration", kName), st.error()));
    }
  }
  common::MapStr geo;
  if (cfg.geo) {
    auto m = util::GeoConfigToMap(*cfg.geo);
    // Geo settings are checked here, so a bad location fails the build instead of showing up at an
    // event.
    if (!m) return base::Unexpected(m.error());
    geo = common::MapStr{{"observer", common::MapStr{{"geo", *m}}}};
  }
  auto p = std::make_shared<processor>(std::move(cfg), std::move(opts), std::move(geo));
  // The result of this first read is not reported: a host source that fails now doesn't fail the
  // build, and later events try again.
  p->Load();
  return p;
}

base::Result<ProcessorPtr> New(const common::Config& section) { return NewWithOptions(section, {}); }

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterPlugin(kName, New); });
}

}  // namespace keelson::processors::add_observer_metadata
