#pragma once

// The process-wide registry of autodiscover factories: providers (sources of
// start and stop events), builders (an event into an input configuration)
// and appenders (edits of an event before it is published). Packages file
// their names at start-up; look-ups ignore letter case.

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "keelson/common/bus/bus.h"
#include "keelson/common/config.h"
#include "keelson/logp/logp.h"

namespace keelson::autodiscover {

class Provider {
 public:
  virtual ~Provider() = default;
  virtual base::Status Reload(const common::Config& cfg) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // The provider's short name for log lines.
  virtual std::string String() const = 0;
};

// (bus, the type as written in the section, the whole section).
using ProviderBuilder = std::function<base::Result<std::shared_ptr<Provider>>(
    std::shared_ptr<common::bus::Bus> bus, const std::string& type, const common::Config& cfg)>;

// What building a provider section would refuse, found without building
// it (a provider's build may connect to the host's runtime).
using ProviderCheck = std::function<base::Status(const common::Config& cfg)>;

class Builder {
 public:
  virtual ~Builder() = default;
  // At most one configuration per event; none when there is nothing for it.
  virtual common::Config CreateConfig(const common::bus::Event& event) = 0;
};
using BuilderConstructor = std::function<base::Result<std::shared_ptr<Builder>>(const common::Config& cfg)>;

class Appender {
 public:
  virtual ~Appender() = default;
  // Edits the event in place.
  virtual void Append(common::bus::Event& event) = 0;
};
using AppenderBuilder = std::function<base::Result<std::shared_ptr<Appender>>(const common::Config& cfg)>;

// Appenders applied in order, each seeing the edits of those before it.
class Appenders {
 public:
  Appenders() = default;
  explicit Appenders(std::vector<std::shared_ptr<Appender>> list) : list_(std::move(list)) {}
  void Append(common::bus::Event& event) const;
  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }

 private:
  std::vector<std::shared_ptr<Appender>> list_;
};

// The one field read from a section to choose its factory.
struct TypeConfig {
  std::string Type;
  static constexpr auto Fields() { return std::tuple{base::Field("Type", &TypeConfig::Type).Config("type")}; }
};

class Registry {
 public:
  Registry();

  base::Status AddProvider(std::string_view name, ProviderBuilder factory);
  base::Status AddBuilder(std::string_view name, BuilderConstructor factory);
  base::Status AddAppender(std::string_view name, AppenderBuilder factory);
  // The check of a registered provider's sections; a provider without one
  // is checked by its type alone.
  base::Status AddProviderCheck(std::string_view name, ProviderCheck check);

  // The name is lower-cased before the look-up; empty when none.
  ProviderBuilder GetProvider(std::string_view name) const;
  BuilderConstructor GetBuilder(std::string_view name) const;
  AppenderBuilder GetAppender(std::string_view name) const;

  base::Result<std::shared_ptr<Provider>> BuildProvider(std::shared_ptr<common::bus::Bus> bus,
                                                         const common::Config& cfg) const;
  base::Result<std::shared_ptr<Builder>> BuildBuilder(const common::Config& cfg) const;
  base::Result<std::shared_ptr<Appender>> BuildAppender(const common::Config& cfg) const;
  // What BuildProvider would refuse, with its texts; builds nothing.
  base::Status CheckProvider(const common::Config& cfg) const;

 private:
  mutable std::shared_mutex lock_;
  std::map<std::string, ProviderBuilder, std::less<>> providers_;
  std::map<std::string, BuilderConstructor, std::less<>> builders_;
  std::map<std::string, AppenderBuilder, std::less<>> appenders_;
  std::map<std::string, ProviderCheck, std::less<>> provider_checks_;
  logp::Logger logger_;
};

// The process-wide registry.
Registry& GlobalRegistry();

// The builder of a section on the global registry: an enabled hints section
// takes the builder section's place as type "hints"; no section gives no
// builder and no error.
base::Result<std::shared_ptr<Builder>> NewBuilder(const common::Config& builder, const common::Config& hints);

// Every section built in order on the global registry; the first failure
// returns no appenders.
base::Result<Appenders> NewAppenders(const std::vector<common::Config>& sections);

}  // namespace keelson::autodiscover
