/*
 * Turns geo settings and the host's network interfaces into map entries, and keeps a map that is
 * rebuilt once its time to live has passed. GeoConfigToMap checks the location before it builds
 * anything, so a bad one yields an error and no partial map. PutNetInfo gets its lists from
 * GetNetInfo, which filters the listing through NetInfoFrom, and logs a failure instead of
 * returning it. RefreshedMap claims a period under its mutex, runs the build outside it and then
 * publishes the result.
 */
#include "keelson/processors/util/util.h"

#include <cctype>
#include <string_view>

#include "base/arena.h"
#include "base/format.h"

namespace keelson::processors::util {

namespace {

bool blank(std::string_view s) {
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Blanks, an optional "-", digits, an optional "." with digits, blanks.
bool decimal(std::string_view s) {
  std::size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  };
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    return i > from;
  };
  skip();
  if (i < s.size() && s[i] == '-') ++i;
  if (!digits()) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  skip();
  // Leftover characters fail the match: "4 0" stops at the 0 and "1e5" at the e.
  return i == s.size();
}

bool validLocation(std::string_view s) {
  const std::size_t comma = s.find(',');
  if (comma == std::string_view::npos) return false;
  // The split is at the first comma only, so in "40, 3, 2" the second part is " 3, 2", which is
  // not one decimal.
  return decimal(s.substr(0, comma)) && decimal(s.substr(comma + 1));
}

}  // namespace

base::Result<common::MapStr> GeoConfigToMap(const GeoConfig& cfg) {
  // An empty location passes and is dropped below; one made of blanks alone fails, as it has no
  // comma.
  if (!cfg.Location.empty() && !validLocation(cfg.Location)) {
    return base::Unexpected(base::Errorf("Invalid lat,lon  string for add_observer_metadata: %s", cfg.Location));
  }
  common::MapStr out;
  const std::pair<std::string_view, const std::string*> entries[] = {
      {"name", &cfg.Name},
      {"location", &cfg.Location},
      {"continent_name", &cfg.ContinentName},
      {"country_iso_code", &cfg.CountryISOCode},
      {"region_name", &cfg.RegionName},
      {"region_iso_code", &cfg.RegionISOCode},
      {"city_name", &cfg.CityName},
  };
  for (const auto& [key, value] : entries) {
    if (!blank(*value)) out.Map().emplace(std::string(key), base::Value(*value));
  }
  return out;
}

NetInfo NetInfoFrom(const std::vector<hostprobe::providers::shared::Interface>& interfaces) {
  NetInfo out;
  for (const auto& itf : interfaces) {
    if (itf.loopback) continue;
    if (!itf.mac.empty()) out.macs.push_back(itf.mac);
    for (const std::string& ip : itf.ips) out.ips.push_back(ip.substr(0, ip.find('/')));
  }
  return out;
}

base::Result<NetInfo> GetNetInfo() {
  auto list = hostprobe::providers::shared::Interfaces();
  if (!list) return base::Unexpected(list.error());
  return NetInfoFrom(*list);
}

}  // namespace keelson::processors::util

namespace keelson::processors::util {

RefreshedMap::RefreshedMap(std::chrono::nanoseconds ttl, Clock clock)
    : ttl_(ttl),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      data_(common::NewMapStrPointer(common::MapStr())) {}

bool RefreshedMap::expired() {
  if (ttl_ <= std::chrono::nanoseconds{0}) return true;
  std::lock_guard lock(mu_);
  const auto now = clock_();
  // With a last update at minute 0 and a time to live of 5 minutes, a call at exactly minute 5 is
  // due, since 5 > 5 is false.
  if (last_update_ && *last_update_ + ttl_ > now) return false;
  last_update_ = now;
  return true;
}

base::Status RefreshedMap::Refresh(const std::function<base::Result<common::MapStr>()>& build) {
  if (!expired()) return {};
  // The map outlives the event being processed: never in its arena.
  base::HeapScope heap;
  auto m = build();
  if (!m) return base::Unexpected(m.error());
  data_.Set(std::move(*m));
  return {};
}

void PutNetInfo(common::MapStr& m, std::string_view group, const logp::Logger& log) {
  auto info = GetNetInfo();
  if (!info) {
    log.Infof("Error when getting network information %v", info.error());
    return;
  }
  if (info->error) log.Infof("Error when getting network information %v", *info->error);
  const std::string g(group);
  // An empty list writes no key, so whatever the map already holds there stays.
  if (!info->ips.empty()) (void)m.Put(g + ".ip", base::Value(base::ValueList(info->ips.begin(), info->ips.end())));
  if (!info->macs.empty()) (void)m.Put(g + ".mac", base::Value(base::ValueList(info->macs.begin(), info->macs.end())));
}

}  // namespace keelson::processors::util
