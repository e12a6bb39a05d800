/*
 * Reads a process's cgroup file in full and turns its lines into a map from controller to path.
 * ProcessCgroupPaths does the reading and hands the text to ParseCgroupPaths, which also works on
 * text alone. After a successful open, trouble is reported in the result's error field, beside
 * whatever paths were obtained.
 */
#include "hostgauge/cgroup/cgroup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/format.h"
#include "platform/syserror.h"

namespace hostgauge::cgroup {

namespace {
constexpr std::size_t kMaxLine = 64 * 1024;
// Bounds the whole file; a process is in a few dozen groups at most.
constexpr std::size_t kMaxFile = 16 << 20;

// Keeps empty pieces, and an empty input gives one empty piece. That is how "0::/init.scope" has
// three parts and is stored under the empty controller name.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}
}  // namespace

const base::Error& ErrCgroupsMissing() {
  static const base::Error e("cgroups not found or unsupported by OS");
  return e;
}

const base::Error& ErrInvalidFormat() {
  static const base::Error e("error invalid key/value format");
  return e;
}

CgroupPaths ParseCgroupPaths(std::string_view text) {
  CgroupPaths out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // The newline is not counted, so a line of exactly 65536 bytes still passes.
    if (line.size() > kMaxLine) {
      out.error = base::Error(base::Sprintf("cgroup line longer than %d bytes", kMaxLine));
      return out;
    }
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const auto parts = Split(line, ':');
    if (parts.size() != 3) continue;
    // Controllers listed together share a path: "4:cpu,cpuacct:/a" stores "/a" under both names.
    for (std::string_view name : Split(parts[1], ',')) out.paths[std::string(name)] = std::string(parts[2]);
  }
  return out;
}

base::Result<CgroupPaths> ProcessCgroupPaths(std::string_view rootfs_mountpoint, std::int64_t pid) {
  std::string path(rootfs_mountpoint.empty() ? "/" : rootfs_mountpoint);
  if (path.back() != '/') path += '/';
  path += base::Sprintf("proc/%d/cgroup", pid);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(platform::SysError("open", path, errno));
  std::string data;
  char buf[8192];
  std::optional<base::Error> err;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is repeated and is not treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = platform::SysError("read", path, errno);
      break;
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > kMaxFile) {
      err = base::Error(base::Sprintf("read %s: longer than %d bytes", path, kMaxFile));
      break;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // What was read before a failure is still parsed. If parsing stops early too, its error is kept
  // in preference to the read error.
  CgroupPaths out = ParseCgroupPaths(data);
  if (err && !out.error) out.error = err;
  return out;
}

}  // namespace hostgauge::cgroup
