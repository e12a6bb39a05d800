#pragma once

// The "config" appender: when an event carries an input configuration and
// the appender's condition (if any) holds for the event, the appender's own
// configuration is merged over it and references to the event's data are
// filled in through the template mapper.

#include <memory>

#include "base/error.h"
#include "keelson/autodiscover/registry.h"
#include "keelson/conditions/conditions.h"

namespace keelson::autodiscover::appenders::config {

inline constexpr std::string_view kName = "config";

struct Settings {
  std::shared_ptr<conditions::Config> ConditionConfig;
  vine::ConfigPtr Config;
  static constexpr auto Fields() {
    return std::tuple{base::Field("ConditionConfig", &Settings::ConditionConfig).Config("condition"),
                      base::Field("Config", &Settings::Config).Config("config")};
  }
};

class ConfigAppender final : public Appender {
 public:
  ConfigAppender(conditions::ConditionPtr condition, common::Config config)
      : condition_(std::move(condition)), config_(std::move(config)) {}
  void Append(common::bus::Event& event) override;

 private:
  conditions::ConditionPtr condition_;
  // Kept as a tree, so that its ${data.…} references survive until the
  // template step of each event.
  common::Config config_;
};

// The AppenderBuilder filed as "config".
base::Result<std::shared_ptr<Appender>> NewConfigAppender(const common::Config& section);

// Files the appender in the global registry; a second call does nothing.
void Register();

}  // namespace keelson::autodiscover::appenders::config
