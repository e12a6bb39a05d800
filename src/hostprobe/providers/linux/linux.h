#pragma once

// The Linux provider of host and process facts: uname, /proc, getifaddrs,
// /etc/os-release, the libc local zone and /etc/machine-id.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hostprobe/internal/registry/registry.h"
#include "hostprobe/types/types.h"

namespace hostprobe::providers::linux {

// Files the provider reads, so tests can point it elsewhere.
struct Sources {
  std::vector<std::string> os_release = {"/etc/os-release", "/usr/lib/os-release"};
  std::vector<std::string> distrib_release = {"/etc/redhat-release", "/etc/system-release"};
  std::vector<std::string> machine_id = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
};

class LinuxSystem final : public internal::registry::HostProvider, public internal::registry::ProcessProvider {
 public:
  explicit LinuxSystem(Sources sources = {}) : sources_(std::move(sources)) {}
  std::string String() const override { return "linuxSystem"; }
  internal::registry::HostResult Host() const override;
  base::Result<std::shared_ptr<types::Process>> Process(std::int64_t pid) const override;
  base::Result<std::vector<std::shared_ptr<types::Process>>> Processes() const override;
  base::Result<std::shared_ptr<types::Process>> Self() const override;

 private:
  Sources sources_;
};

// Files one LinuxSystem in the process-wide registry; called once from the
// command tree's set-up.
void Register();

// Family names and their platforms; the inverse, built from it.
const std::map<std::string, std::vector<std::string>>& FamilyMap();
const std::map<std::string, std::string, std::less<>>& PlatformToFamilyMap();
extern const char* const kDistribReleaseRegexp;
extern const char* const kVersionRegexp;

// An os-release text ("KEY=value" lines, values optionally quoted) as OSInfo.
types::OSInfo ParseOSRelease(std::string_view text);
// A release line such as "CentOS Linux release 7.9.2009 (Core)".
base::Result<types::OSInfo> ParseDistribRelease(std::string_view text);
// Major, minor, patch and codename of a version text.
void ParseVersion(std::string_view version, types::OSInfo& os);

// The capability sets of a /proc/<pid>/status text (CapInh, CapPrm, CapEff,
// CapBnd, CapAmb): each set's names in bit order. A kernel without ambient
// capabilities has no CapAmb; that set stays empty.
base::Result<types::CapabilityInfo> ParseCapabilities(std::string_view status);
// The names of the bits of a capability mask, as capabilities(7) writes them
// ("CAP_CHOWN"); a bit newer than this table gives its number ("41").
std::vector<std::string> CapabilityNames(std::uint64_t mask);

// The host's eight CPU counters from the "cpu" line of a /proc/stat text.
base::Result<types::CPUTimes> ParseCPUTimes(std::string_view proc_stat);

}  // namespace hostprobe::providers::linux
