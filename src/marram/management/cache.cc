#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "keelson/paths/paths.h"
#include "marram/management/files.h"
#include "marram/management/management.h"
#include "vine/yaml/yaml.h"

namespace marram::management {

namespace {

constexpr const char* kSnapshot = "config_snapshot.yml";
// Far above what a reply can carry.
constexpr std::size_t kMaxSnapshot = std::size_t{64} << 20;

base::Error SysErr(std::string_view op, const std::string& path, int err) {
  return base::Error(base::Sprintf("%s %s: %s", op, path, std::strerror(err)));
}

// The file's text; nullopt when there is no such file.
base::Result<std::optional<std::string>> ReadSnapshot(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return base::Unexpected(SysErr("open", path, errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Unexpected(SysErr("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Unexpected(base::Error(base::Sprintf("read %s: not a regular file", path)));
  std::string text;
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Unexpected(SysErr("read", path, errno));
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > kMaxSnapshot) {
      return base::Unexpected(base::Error(base::Sprintf("read %s: larger than %d bytes", path, kMaxSnapshot)));
    }
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

base::Status Cache::Save() const {
  return internal::SaveConfigFile(kSnapshot, SnapshotYAML(Tasks), false, "failed to created dir %s in save config");
}

base::Status Cache::Load() {
  const std::string path = keelson::paths::Resolve("config", kSnapshot);
  auto text = ReadSnapshot(path);
  if (!text) return base::Unexpected(text.error());
  if (!*text) return {};
  // The tasks as they were received: a "${...}" in them is text here, for
  // the task to expand when it starts, not the snapshot when it is read.
  const vine::OptionList opts{vine::MetaData(vine::Meta{path}), vine::PathSep(".")};
  auto tree = vine::yaml::NewConfig(**text, opts);
  if (!tree) {
    return base::Unexpected(base::Error(base::Sprintf("failed to read config snapshot %s", path), tree.error()));
  }
  // Unpacked aside, so a damaged file leaves the snapshot as it was.
  Cache read;
  if (auto st = vine::Unpack(*tree, &read, opts); !st) return base::Unexpected(st.error());
  Tasks = std::move(read.Tasks);
  return {};
}

}  // namespace marram::management
