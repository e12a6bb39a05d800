#pragma once

// One machine-learning job description: the job and datafeed files that
// make it, and the lowest server version it needs.

#include <string>
#include <tuple>

#include "base/record.h"

namespace keelson::mlimporter {

struct MLConfig {
  std::string ID;  // the datafeed's id is "datafeed-" and this
  std::string JobPath;
  std::string DatafeedPath;
  std::string MinVersion;  // empty: any version

  friend bool operator==(const MLConfig&, const MLConfig&) = default;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("ID", &MLConfig::ID).Config("id"),
        base::Field("JobPath", &MLConfig::JobPath).Config("job"),
        base::Field("DatafeedPath", &MLConfig::DatafeedPath).Config("datafeed"),
        base::Field("MinVersion", &MLConfig::MinVersion).Config("min_version"),
    };
  }
};

}  // namespace keelson::mlimporter
