/*
 * Adds the ID, image, name and selected labels of a Docker container to events that can be tied to
 * one. Run looks for a container ID in the log file path, then through the cgroups of the event's
 * processes, then in configured fields. The ID is looked up in a watcher that NewWithOptions
 * starts and the processor's destructor stops. Cgroup paths are cached per PID, in a cache created
 * on the first PID lookup. When no ID or container is found, the event passes on without an error.
 */
#include "keelson/processors/add_docker_metadata/add_docker_metadata.h"

#include <mutex>
#include <set>
#include <tuple>

#include "base/format.h"
#include "base/record.h"
#include "hostgauge/cgroup/cgroup.h"
#include "keelson/common/cache.h"
#include "keelson/common/safemapstr/safemapstr.h"
#include "keelson/common/util.h"
#include "keelson/logp/logp.h"
#include "keelson/processors/actions/actions.h"
#include "platform/syserror.h"

namespace keelson::processors::add_docker_metadata {

namespace {

namespace docker = common::docker;

constexpr std::string_view kName = "add_docker_metadata";
constexpr auto kCgroupCacheExpiration = std::chrono::minutes(5);
constexpr auto kCgroupJanitorInterval = std::chrono::seconds(5);
constexpr std::string_view kTagPath = "@tag_file_path";

// An optional list tells "not given" from "given but empty": the processor's constructor fills in
// a default only for the former, so an empty match_pids switches the PID lookup off and an empty
// selectLabels keeps no label.
struct config {
  std::string host = "unix:///var/run/docker.sock";
  std::optional<docker::TLSConfig> tls;
  // Lists without defaults here: a given list replaces the default whole
  // rather than being merged into it element by element.
  std::optional<std::vector<std::string>> fields;
  bool match_source = true;
  bool match_short_id = false;
  std::int64_t source_index = 4;
  std::optional<std::vector<std::string>> match_pids;
  std::string host_fs;
  bool dedot = true;
  // Handed to the watcher as its label filter, whereas select_labels picks which labels of a found
  // container are copied to the event.
  std::vector<std::string> label_selector;
  std::optional<std::vector<std::string>> select_labels;
  std::chrono::nanoseconds cleanup_timeout = std::chrono::seconds(60);
  static constexpr auto Fields() {
    return std::tuple{base::Field("Host", &config::host).Config("host"),
                      base::Field("TLS", &config::tls).Config("ssl"),
                      base::Field("Fields", &config::fields).Config("match_fields"),
                      base::Field("MatchSource", &config::match_source).Config("match_source"),
                      base::Field("MatchShortID", &config::match_short_id).Config("match_short_id"),
                      base::Field("SourceIndex", &config::source_index).Config("match_source_index"),
                      base::Field("MatchPIDs", &config::match_pids).Config("match_pids"),
                      base::Field("HostFS", &config::host_fs).Config("system.hostfs"),
                      base::Field("DeDot", &config::dedot).Config("labels.dedot"),
                      base::Field("LabelSelector", &config::label_selector).Config("labelSelector"),
                      base::Field("SelectLabels", &config::select_labels).Config("selectLabels"),
                      base::Field("CleanupTimeout", &config::cleanup_timeout).Config("cleanup_timeout")};
  }
};

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

using CgroupCache = common::Cache<std::int64_t, std::shared_ptr<const hostgauge::cgroup::PathList>>;

class processor final : public Processor {
 public:
  processor(config cfg, std::shared_ptr<docker::Watcher> watcher, ProcessorPtr source, ProcessorPtr tag_source)
      : cfg_(std::move(cfg)),
        fields_(cfg_.fields.value_or(std::vector<std::string>{"@metadata.containerID"})),
        pid_fields_(cfg_.match_pids.value_or(std::vector<std::string>{"process.pid", "process.ppid"})),
        watcher_(std::move(watcher)),
        source_(std::move(source)),
        tag_source_(std::move(tag_source)),
        select_(cfg_.select_labels ? std::set<std::string, std::less<>>(cfg_.select_labels->begin(),
                                                                         cfg_.select_labels->end())
                                   : std::set<std::string, std::less<>>{"io.kubernetes.container.name",
                                                                        "io.kubernetes.pod.name",
                                                                        "io.kubernetes.pod.namespace",
                                                                        "io.kubernetes.pod.uid"}),
        log_(logp::NewLogger(kName)) {}

  // The cache's janitor, then the watcher's threads.
  ~processor() override {
    if (cgroups_) cgroups_->StopJanitor();
    watcher_->Stop();
  }

  RunResult Run(drift::Event* event) override {
    std::string cid;
    // source_ is set only when match_source is on; otherwise the search begins with the PIDs.
    if (source_) {
      // The log input of this build keeps its file's path in the metadata
      // ("@tag_file_path"); `log.file.path` is read first.
      Processor* source = nullptr;
      if (auto v = event->fields.Find("log.file.path"); v && !(*v)->IsNull()) {
        source = source_.get();
      } else if (auto t = event->GetValue(kTagPath); t && !t->IsNull()) {
        source = tag_source_.get();
      }
      if (source != nullptr) {
        // The extractor writes container.id into the event itself, which is why the ID is read
        // back from the fields below.
        auto r = source->Run(event);
        if (r.error) {
          log_.Debugf("Error while extracting container ID from source path: %v", *r.error);
          // A failed extraction ends the search here; the PIDs and match_fields are not tried.
          return RunResult::Ok(event);
        }
        if (auto id = event->fields.Find("container.id"); id && (*id)->IsString()) cid = (*id)->AsString();
      }
    }
    if (cid.empty() && !pid_fields_.empty()) {
      cid = lookupContainerIDByPID(*event);
      // Recorded at once, so the event keeps the ID even when the watcher does not know the
      // container.
      if (!cid.empty()) (void)event->PutValue("container.id", base::Value(cid));
    }
    if (cid.empty()) {
      for (const std::string& f : fields_) {
        auto v = event->GetValue(f);
        // The first field holding a string ends the search; values of other types are passed over.
        if (v && v->IsString()) {
          cid = v->AsString();
          break;
        }
      }
    }
    if (cid.empty()) return RunResult::Ok(event);

    docker::ContainerPtr c = watcher_->Container(cid);
    if (!c) {
      log_.Debugf("Container not found: cid=%s", cid);
      return RunResult::Ok(event);
    }
    common::MapStr meta;
    if (!c->Labels.empty()) {
      common::MapStr labels;
      for (const auto& [k, v] : c->Labels) {
        // Matched on the original name, before any dots are replaced.
        if (!select_.contains(k)) continue;
        if (cfg_.dedot) {
          std::string key = k;
          // "io.kubernetes.pod.name" becomes "io_kubernetes_pod_name", a single flat key rather
          // than a dotted path.
          std::replace(key.begin(), key.end(), '.', '_');
          labels.Map().emplace(std::move(key), base::Value(v));
        } else {
          // The labels land at "container.labels": 2 levels down.
          if (auto st = common::safemapstr::Put(labels, k, base::Value(v), 2); !st) {
            log_.Debugf("label left out: %v", st.error());
          }
        }
      }
      (void)meta.Put("container.labels", labels.AsValue());
    }
    (void)meta.Put("container.id", base::Value(c->ID));
    (void)meta.Put("container.image.name", base::Value(c->Image));
    (void)meta.Put("container.name", base::Value(c->Name));
    if (event->fields.IsNull()) event->fields = common::MapStr();
    // Merges into an existing container object: other keys there survive, while id becomes the ID
    // the watcher reports.
    event->fields.DeepUpdate(meta);
    return RunResult::Ok(event);
  }

  std::string String() const override {
    return base::Sprintf("%v=[match_fields=[%v] match_pids=[%v]]", kName, joined(fields_), joined(pid_fields_));
  }

 private:
  std::string lookupContainerIDByPID(const drift::Event& event) {
    std::shared_ptr<const hostgauge::cgroup::PathList> found;
    for (const std::string& f : pid_fields_) {
      auto v = event.GetValue(f);
      if (!v) continue;
      const auto pid = common::TryToInt(*v);
      if (!pid) {
        log_.Debugf("field %v is not a PID (type=%T, value=%v)", f, *v, *v);
        continue;
      }
      auto paths = getProcessCgroups(*pid);
      if (!paths) {
        // There is nothing to read for this PID, so the next field is tried: with the defaults, a
        // vanished process.pid falls back to process.ppid. Any other read error ends the search.
        if (platform::IsNotExist(paths.error())) continue;
        log_.Debugf("failed to get cgroups for pid=%v: %v", *pid, paths.error());
        break;
      }
      // The first readable process decides, even if its cgroups name no container; later fields
      // are then not consulted.
      found = *paths;
      break;
    }
    return found ? ContainerIDFromCgroups(*found) : std::string();
  }

  base::Result<std::shared_ptr<const hostgauge::cgroup::PathList>> getProcessCgroups(std::int64_t pid) {
    // Creating the cache on first use means that a processor which never looks up a PID starts no
    // janitor.
    std::call_once(cgroups_once_, [this] {
      log_.Debugf("Initializing cgroup cache");
      // The eviction callback gets its own copy of the logger, so it does not reach back into this
      // object.
      auto log = log_;
      cgroups_ = std::make_unique<CgroupCache>(
          kCgroupCacheExpiration, 100,
          [log](const std::int64_t& p, const std::shared_ptr<const hostgauge::cgroup::PathList>&) {
            log.Debugf("Evicted cached cgroups for PID=%v", p);
          });
      cgroups_->StartJanitor(kCgroupJanitorInterval);
    });
    if (auto hit = cgroups_->Get(pid)) {
      log_.Debugf("Using cached cgroups for pid=%v", pid);
      return *hit;
    }
    auto read = hostgauge::cgroup::ProcessCgroupPaths(cfg_.host_fs, pid);
    // The read can fail as a whole or return a result carrying an error; both are refused and
    // neither is cached, so the next event with this PID reads again.
    if (!read || read->error) {
      return base::Unexpected(
          base::Error(base::Sprintf("failed to read cgroups for pid=%v", pid), read ? *read->error : read.error()));
    }
    // Shared and immutable: a caller can go on using the list after the cache has evicted it.
    auto paths = std::make_shared<const hostgauge::cgroup::PathList>(std::move(read->paths));
    (void)cgroups_->Put(pid, paths);
    return paths;
  }

  // Declared first because fields_, pid_fields_ and select_ are initialised from it, and members
  // are initialised in declaration order.
  const config cfg_;
  const std::vector<std::string> fields_;
  const std::vector<std::string> pid_fields_;
  const std::shared_ptr<docker::Watcher> watcher_;
  const ProcessorPtr source_;
  const ProcessorPtr tag_source_;
  const std::set<std::string, std::less<>> select_;
  logp::Logger log_;
  std::once_flag cgroups_once_;
  std::unique_ptr<CgroupCache> cgroups_;
};

}  // namespace

std::string ContainerIDFromCgroups(const std::map<std::string, std::string>& paths) {
  // Paths are visited in key order and the first that starts with "/docker" decides:
  // "/docker/abc/" loses its last slash and gives "abc", while "/system.slice/x" is passed over.
  for (const auto& [_, path] : paths) {
    if (!path.starts_with("/docker")) continue;
    std::string_view p = path;
    while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
    const std::size_t at = p.find_last_of("/\\");
    return std::string(at == std::string_view::npos ? p : p.substr(at + 1));
  }
  // The empty string tells Run that the cgroups gave no ID, and it goes on to match_fields.
  return {};
}

WatcherConstructor DefaultWatcher() {
  return [](std::string_view host, const docker::TLSConfig* tls, std::chrono::milliseconds cleanup_timeout,
            bool short_id, std::vector<std::string> label_filter) {
    return docker::NewWatcher(host, tls, cleanup_timeout, short_id, std::move(label_filter), nullptr, nullptr,
                              nullptr);
  };
}

base::Result<ProcessorPtr> NewWithOptions(const common::Config& section, Options opts) {
  config cfg;
  if (auto st = section ? section.Unpack(&cfg) : common::NewConfig().Unpack(&cfg); !st) {
    return base::Unexpected(base::Error(base::Sprintf("fail to unpack the %v configuration", kName), st.error()));
  }
  const WatcherConstructor make = opts.watcher ? opts.watcher : DefaultWatcher();
  // The TLS pointer refers into cfg, which must not be moved from before this call; the move comes
  // in the last statement.
  auto watcher = make(cfg.host, cfg.tls ? &*cfg.tls : nullptr,
                      std::chrono::duration_cast<std::chrono::milliseconds>(cfg.cleanup_timeout), cfg.match_short_id,
                      cfg.label_selector);
  if (!watcher) return base::Unexpected(watcher.error());
  if (auto st = (*watcher)->Start(); !st) return base::Unexpected(st.error());
  ProcessorPtr source, tag_source;
  if (cfg.match_source) {
    // Two extractors with the same separator and index, one for each place a log path can be
    // found; Run picks at most one per event.
    for (auto [field, out] : {std::pair{std::string_view("log.file.path"), &source}, std::pair{kTagPath, &tag_source}}) {
      common::MapStr sc{{"field", field},
                        {"separator", opts.source_separator},
                        {"index", cfg.source_index},
                        {"target", "container.id"}};
      auto section_cfg = common::NewConfigFrom(sc.AsValue());
      base::Result<ProcessorPtr> p = section_cfg ? actions::NewExtractField(*section_cfg)
                                                 : base::Result<ProcessorPtr>(base::Unexpected(section_cfg.error()));
      // The watcher is running by now and no processor exists yet to stop it, so this exit has to.
      if (!p) {
        (*watcher)->Stop();
        return base::Unexpected(p.error());
      }
      *out = *p;
    }
  }
  return std::make_shared<processor>(std::move(cfg), std::move(*watcher), std::move(source), std::move(tag_source));
}

base::Result<ProcessorPtr> New(const common::Config& section) { return NewWithOptions(section, {}); }

void Register() {
  static std::once_flag once;
  // Repeated calls register the plugin only once.
  std::call_once(once, [] { RegisterPlugin(kName, New); });
}

}  // namespace keelson::processors::add_docker_metadata
