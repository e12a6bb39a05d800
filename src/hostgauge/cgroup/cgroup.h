#pragma once

// The control-group path of each resource controller of one process, as
// /proc/<pid>/cgroup lists them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hostgauge::cgroup {

inline constexpr int kClockTicks = 100;
const base::Error& ErrCgroupsMissing();  // "cgroups not found or unsupported by OS"
const base::Error& ErrInvalidFormat();   // "error invalid key/value format"

using PathList = std::map<std::string, std::string>;

struct CgroupPaths {
  PathList paths;
  // Set when reading stopped early; paths then holds what came before.
  std::optional<base::Error> error;
};

// rootfs_mountpoint is the host's root file system ("" is "/"). An opening
// error comes back as it is (not-found stays recognisable), with no paths.
base::Result<CgroupPaths> ProcessCgroupPaths(std::string_view rootfs_mountpoint, std::int64_t pid);

// The lines "id:controller[,controller...]:path"; a line of other than three
// parts is skipped, a later line wins. Lines longer than 64 KiB stop it.
CgroupPaths ParseCgroupPaths(std::string_view text);

}  // namespace hostgauge::cgroup
