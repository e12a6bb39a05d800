#pragma once

// What the host and observer metadata processors share: the configured geo
// group and the machine's addresses.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "hostprobe/providers/shared/shared.h"
#include "keelson/common/mapstr.h"

namespace keelson::processors::util {

struct GeoConfig {
  std::string Name;
  std::string Location;  // "lat, lon"
  std::string ContinentName;
  std::string CountryISOCode;
  std::string RegionName;
  std::string RegionISOCode;
  std::string CityName;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Name", &GeoConfig::Name).Config("name"),
                      base::Field("Location", &GeoConfig::Location).Config("location"),
                      base::Field("ContinentName", &GeoConfig::ContinentName).Config("continent_name"),
                      base::Field("CountryISOCode", &GeoConfig::CountryISOCode).Config("country_iso_code"),
                      base::Field("RegionName", &GeoConfig::RegionName).Config("region_name"),
                      base::Field("RegionISOCode", &GeoConfig::RegionISOCode).Config("region_iso_code"),
                      base::Field("CityName", &GeoConfig::CityName).Config("city_name")};
  }
};

// The geo group without its empty or blank keys; a location that is not two
// decimal numbers separated by a comma fails.
base::Result<common::MapStr> GeoConfigToMap(const GeoConfig& cfg);

struct NetInfo {
  std::vector<std::string> ips;   // plain addresses, no prefix
  std::vector<std::string> macs;  // "00:1a:2b:3c:4d:5e"
  std::optional<base::Error> error;
};

// The addresses and hardware addresses of every interface but loopback ones.
// A listing failure gives no lists and the error.
base::Result<NetInfo> GetNetInfo();
// The same over a given listing.
NetInfo NetInfoFrom(const std::vector<hostprobe::providers::shared::Interface>& interfaces);

}  // namespace keelson::processors::util

#include <chrono>
#include <functional>
#include <mutex>

namespace keelson::processors::util {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// A map rebuilt at most once per time to live. The rebuild is claimed before
// it runs, so among concurrent callers one rebuilds per period while the
// others keep reading the previous map; a failed rebuild keeps it and is
// tried again in the next period. A time to live of 0 or less rebuilds on
// every call. Maps are published whole and never changed afterwards.
class RefreshedMap {
 public:
  RefreshedMap(std::chrono::nanoseconds ttl, Clock clock);

  // Rebuilds through build when due; build's error is returned and the map
  // stays as it was.
  base::Status Refresh(const std::function<base::Result<common::MapStr>()>& build);
  // The current map (empty before the first successful build); not to be
  // changed.
  common::MapStr Get() const { return data_.Get(); }

 private:
  bool expired();

  const std::chrono::nanoseconds ttl_;
  const Clock clock_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_update_;
  common::MapStrPointer data_;
};

}  // namespace keelson::processors::util
