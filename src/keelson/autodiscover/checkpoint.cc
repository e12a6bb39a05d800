/*
 * Saves a set of configurations as YAML and reads it back. Store turns each tree into a plain
 * value, writes the whole text to a temporary file and only then rotates it into place, so a
 * failure while writing leaves the current file as it was. Load goes the other way and rebuilds
 * each entry through LiteralConfig with the file's path as its origin. A second store that keeps
 * nothing offers the same interface.
 */
#include "keelson/autodiscover/checkpoint.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "base/format.h"
#include "base/slashpath.h"
#include "keelson/autodiscover/event.h"
#include "keelson/common/file/file.h"
#include "platform/fs.h"
#include "platform/syserror.h"
#include "vine/yaml/emit.h"
#include "vine/yaml/yaml.h"

namespace keelson::autodiscover {
namespace {

// A write may take only part of the data, so the loop drops what was taken and goes on with the
// rest.
base::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // Interrupted before any byte was taken: the same data is tried again.
      if (errno == EINTR) continue;
      return base::Unexpected(platform::SysError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

class FileCheckpoint final : public CheckpointStore {
 public:
  explicit FileCheckpoint(std::string path) : path_(std::move(path)) {}

  std::pair<ConfigMap, std::optional<base::Error>> Load() override {
    ConfigMap out;
    auto text = common::file::ReadRegularFile(path_, kMaxCheckpointBytes);
    if (!text) return {ConfigMap{}, text.error()};
    // A successful read without content, as when there is no file yet, is an empty checkpoint and
    // no error.
    if (!text->has_value()) return {ConfigMap{}, std::nullopt};
    auto doc = vine::yaml::Parse(**text);
    if (!doc) return {ConfigMap{}, base::Error(path_, doc.error())};
    if (doc->IsNull()) return {ConfigMap{}, std::nullopt};
    if (!doc->IsMap()) return {ConfigMap{}, base::Error(base::Sprintf("%s: not a mapping of config ids", path_))};
    for (const auto& [id, v] : doc->AsMap()) {
      // Entries that are not maps are skipped without failing the load.
      if (!v.IsMap()) continue;
      auto c = LiteralConfig(v, path_);
      // A broken entry gives up the whole load; the entries already in out are not returned.
      if (!c) return {ConfigMap{}, base::Error(path_, c.error())};
      out.emplace(id, std::move(*c));
    }
    return {std::move(out), std::nullopt};
  }

  base::Status Store(const ConfigMap& configs) override {
    base::ValueMap all;
    for (const auto& [id, cfg] : configs) {
      // An empty handle has no tree to read, so its id is left out of the file.
      if (!cfg) continue;
      auto v = cfg.Tree()->Reify(common::ConfigOpts());
      if (!v) return base::Unexpected(v.error());
      // A tree that renders as null is written as an empty map, because Load skips what is not a
      // map and would lose the id.
      all.emplace(id, v->IsNull() ? base::Value(base::ValueMap{}) : std::move(*v));
    }
    const std::string text = vine::yaml::ToYAML(base::Value(std::move(all)));
    const std::string tmp = path_ + ".tmp";
    if (auto st = writeTemp(tmp, text); !st) {
      return base::Unexpected(base::Error("failed write configs to tmp file", st.error()));
    }
    if (auto st = common::file::SafeFileRotate(path_, tmp, common::file::KeepOld::kYes); !st) {
      return base::Unexpected(base::Error("failed write configs", st.error()));
    }
    // Counted only after the rotation, so a failed Store adds nothing.
    bytes_.fetch_add(text.size(), std::memory_order_relaxed);
    return {};
  }

  std::uint64_t BytesWritten() const override { return bytes_.load(std::memory_order_relaxed); }

 private:
  base::Status writeTemp(const std::string& tmp, std::string_view text) const {
    // The configurations may hold environment values: the directory is the
    // owner's alone, also when the registry made it wider before.
    const std::string dir = base::slashpath::Dir(path_);
    if (auto made = platform::MakeDirs(dir, 0700); !made) return base::Unexpected(made.error());
    if (auto closed = platform::RestrictDirMode(dir, 0700); !closed) return base::Unexpected(closed.error());
    // A temporary file left by an earlier run that stopped half-way.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
      return base::Unexpected(platform::SysError("unlink", tmp, errno));
    }
    // O_EXCL makes the open fail if anything, even a link, has taken the name since the unlink.
    // Mode 0600 keeps the content to the owner.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::Unexpected(platform::SysError("open", tmp, errno));
    base::Status st = WriteAll(fd, text, tmp);
    // A close error is reported only when the writing succeeded, so the first failure is the one
    // returned.
    if (::close(fd) != 0 && st) st = base::Unexpected(platform::SysError("close", tmp, errno));
    // Removes the partial file, whose content must not be rotated in.
    if (!st) ::unlink(tmp.c_str());
    return st;
  }

  std::string path_;
  // Atomic so that BytesWritten can be read while Store runs; relaxed order is enough because the
  // count guards no other data.
  std::atomic<std::uint64_t> bytes_{0};
};

class NoCheckpoint final : public CheckpointStore {
 public:
  std::pair<ConfigMap, std::optional<base::Error>> Load() override { return {ConfigMap{}, std::nullopt}; }
  base::Status Store(const ConfigMap&) override { return {}; }
};

}  // namespace

std::unique_ptr<CheckpointStore> NewFileCheckpoint(std::string path) {
  return std::make_unique<FileCheckpoint>(std::move(path));
}
std::unique_ptr<CheckpointStore> NewNoCheckpoint() { return std::make_unique<NoCheckpoint>(); }

}  // namespace keelson::autodiscover
