/*
 * Removes the log directories of configurations that have gone away, unless a live configuration
 * still uses them. The factory checks the configured root once and falls back to a cleaner that
 * does nothing when the root is unset or unsuitable, so callers can run GC either way. Failures
 * are logged and the remaining paths are still handled.
 */
#include "keelson/autodiscover/volumes.h"

#include "base/format.h"
#include "base/slashpath.h"
#include "platform/tree.h"

namespace keelson::autodiscover {
namespace {

namespace sp = base::slashpath;

struct PathsConfig {
  std::vector<std::string> Paths;
  static constexpr auto Fields() { return std::tuple{base::Field("Paths", &PathsConfig::Paths).Config("paths")}; }
};

class Cleaner final : public VolumeCleaner {
 public:
  Cleaner(PVManagerConfig cfg, std::string root) : cfg_(std::move(cfg)), root_(std::move(root)) {}

  void GC(const std::vector<common::Config>& removed, const ConfigMap& live) override {
    std::vector<std::string> live_dirs;
    for (const auto& [id, c] : live) {
      PathsConfig pc;
      if (c && c.Unpack(&pc)) {
        for (const auto& p : pc.Paths) live_dirs.push_back(sp::Dir(p));
      }
    }
    for (const common::Config& c : removed) {
      PathsConfig pc;
      if (!c) continue;
      if (auto st = c.Unpack(&pc); !st) {
        logp::L().Errorf("failed unpack to paths config %+v, cause: %v", c.VerboseString(), st.error());
        continue;
      }
      for (const std::string& p : pc.Paths) {
        // The cleaned form serves only the comparison with live directories.
        const std::string dir = sp::Dir(p);
        // The directory part as written, so that a ".." in it is refused
        // rather than cleaned away.
        std::string written = sp::Split(p).first;
        if (written.empty()) written = ".";
        bool used = false;
        // True when a live directory equals dir or lies below it: removing /r/a would take a live
        // /r/a/b with it. A live /r/a does not keep /r/a/b.
        for (const auto& d : live_dirs) used = used || sp::Within(d, dir, true);
        if (used) continue;
        // Removal is confined to the tree under root_.
        if (auto st = platform::RemoveTreeBelow(root_, written); !st) {
          logp::L().Errorf("failed remove path  %+v, cause: %v", p, st.error());
        }
      }
    }
  }

 private:
  PVManagerConfig cfg_;
  std::string root_;
};

class NoCleaner final : public VolumeCleaner {
 public:
  void GC(const std::vector<common::Config>&, const ConfigMap&) override {}
};

}  // namespace

std::unique_ptr<VolumeCleaner> NewVolumeCleaner(const PVManagerConfig& cfg, const logp::Logger& logger) {
  const std::string& root = cfg.Root;
  const std::string host = sp::Clean(cfg.HostRoot.empty() ? std::string(kDefaultHostRoot) : cfg.HostRoot);
  if (root.empty()) {
    logger.Warnf("volume clean-up is switched on but pv_manager.root is not set: no directory will be removed");
    return NewNoVolumeCleaner();
  }
  // front() relies on the check for an empty root above. The ".." test must see the root as
  // written, since cleaning would resolve it.
  if (root.front() != '/' || sp::HasDotDot(root) || root.find('\0') != std::string::npos ||
      !sp::Within(sp::Clean(root), host, false)) {
    logger.Warnf("volume clean-up is switched on but pv_manager.root %q is not an absolute path strictly below "
                 "the host root %s: no directory will be removed",
                 root, host);
    return NewNoVolumeCleaner();
  }
  return std::make_unique<Cleaner>(cfg, sp::Clean(root));
}

std::unique_ptr<VolumeCleaner> NewNoVolumeCleaner() { return std::make_unique<NoCleaner>(); }

}  // namespace keelson::autodiscover
