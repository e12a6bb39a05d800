#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "keelson/monitoring/adapter/adapter.h"
#include "keelson/monitoring/metrics/sample.h"
#include "keelson/monitoring/vars.h"
#include "keelson/paths/paths.h"
#include "keelson/processors/script/javascript/javascript.h"
#include "keelson/processors/script/javascript/session.h"
#include "keelson/reader/logline.h"
#include "platform/heap.h"

namespace keelson::processors::script::javascript {

namespace {

// Scripts are read whole; a larger one is refused rather than read.
constexpr std::size_t kMaxScriptBytes = 16 << 20;
constexpr std::size_t kSampleSize = 2048;

base::Error annotateError(const std::string& tag, base::Error err) {
  if (tag.empty()) return base::Error("failed in processor.javascript", std::move(err));
  return base::Error(base::Sprintf("failed in processor.javascript with id=%v", tag), std::move(err));
}

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

base::Status readFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return base::Unexpected(base::Error(base::Sprintf("failed to open file %v", path), base::Error(std::strerror(errno))));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const auto fail = [&](std::string cause) {
    return base::Unexpected(base::Error(base::Sprintf("failed to read file %v", path), base::Error(std::move(cause))));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) return {};
    if (out.size() + static_cast<std::size_t>(n) > kMaxScriptBytes) {
      return fail(base::Sprintf("scripts are limited to %d bytes", kMaxScriptBytes));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

struct Sources {
  std::string name;
  std::string code;
};

base::Result<Sources> loadSources(const std::vector<std::string>& entries) {
  std::vector<std::string> files;
  for (const auto& entry : entries) {
    const std::string resolved = paths::Resolve("config", entry);
    if (resolved.find_first_of("*?[") == std::string::npos) {
      files.push_back(resolved);
      continue;
    }
    glob_t g{};
    const int rc = ::glob(resolved.c_str(), GLOB_NOSORT, nullptr, &g);
    if (rc != 0 && rc != GLOB_NOMATCH) {
      ::globfree(&g);
      return base::Unexpected(base::Sprintf("failed to expand pattern %q", resolved));
    }
    // In byte order, whatever the locale.
    std::vector<std::string> matches(g.gl_pathv, g.gl_pathv + g.gl_pathc);
    ::globfree(&g);
    std::sort(matches.begin(), matches.end());
    files.insert(files.end(), matches.begin(), matches.end());
  }
  if (files.empty()) return base::Unexpected(base::Sprintf("no sources were found in %v", joined(entries, ", ")));
  Sources out;
  for (const auto& f : files) {
    if (auto st = readFile(f, out.code); !st) return base::Unexpected(st.error());
  }
  out.name = joined(files, ";");
  return out;
}

struct Stats {
  std::shared_ptr<monitoring::Int> exceptions;
  std::shared_ptr<monitoring::metrics::Histogram> processTime;
  std::unique_ptr<monitoring::adapter::MetricsRegistryAdapter> adapter;
};

// Two processors with one tag share the names: the later one starts them
// afresh. Builds on several threads meet here one at a time.
std::unique_ptr<Stats> getStats(const std::string& tag, monitoring::Registry* registry) {
  if (tag.empty() || registry == nullptr) return nullptr;
  static std::mutex mu;
  std::lock_guard lock(mu);
  const std::string name = "processor.javascript." + tag;
  auto reg = registry->GetRegistry(name);
  if (reg) {
    (void)reg->Clear();
  } else {
    reg = registry->NewRegistry(name, {&monitoring::DoNotReport});
  }
  auto s = std::make_unique<Stats>();
  s->exceptions = monitoring::NewInt(reg.get(), "exceptions");
  s->processTime = monitoring::metrics::NewUniformHistogram(kSampleSize);
  s->adapter = monitoring::adapter::NewMetricsAdapter(*reg, "histogram", {monitoring::adapter::Accept()});
  (void)s->adapter->Register("process_time", s->processTime);
  return s;
}

class jsProcessor final : public Processor {
 public:
  jsProcessor(Config c, std::unique_ptr<internal::SessionImpl> s, Sources src, std::unique_ptr<Stats> stats)
      : config_(std::move(c)), session_(std::move(s)), src_(std::move(src)), stats_(std::move(stats)) {
    log_ = logp::NewLogger("processor.javascript");
    if (!config_.Tag.empty()) log_ = log_.With("instance_id", config_.Tag);
  }

  RunResult Run(drift::Event* event) override {
    // One interpreter executes one call at a time.
    std::lock_guard lock(mu_);
    RunResult r;
    const auto start = std::chrono::steady_clock::now();
    r = run(event);
    if (stats_) {
      stats_->processTime->Update(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
      if (r.error) stats_->exceptions->Inc();
    }
    if (r.error) r.error = annotateError(config_.Tag, std::move(*r.error));
    return r;
  }

  std::string String() const override {
    return "script=[type=javascript, id=" + config_.Tag + ", sources=" + src_.name + "]";
  }

 private:
  RunResult run(drift::Event* event) {
    if (session_ == nullptr) {
      // Made afresh after a run that exhausted the heap; until it can be,
      // every event fails with the reason.
      auto s = internal::SessionImpl::New(src_.name, src_.code, config_);
      if (!s) return RunResult::Fail(event, base::Error("failed to restart the script", s.error()));
      session_ = std::move(*s);
    }
    RunResult r = session_->Run(event);
    if (session_->Exhausted()) {
      if (auto suffix = throttle_.Admit()) {
        log_.Warnf("The script's heap reached its limit of %d bytes: the script starts afresh%s",
                   config_.MaxHeapSize.value, *suffix);
      }
      session_.reset();
      // Up to the limit came free at once: hand it back to the system too.
      platform::ReleaseFreeMemory();
    }
    return r;
  }

  const Config config_;
  std::mutex mu_;
  std::unique_ptr<internal::SessionImpl> session_;
  const Sources src_;
  const std::unique_ptr<Stats> stats_;
  logp::Logger log_;
  reader::LogThrottle throttle_;
};

}  // namespace

base::Status Config::Validate() const {
  const int n = static_cast<int>(!Source.empty()) + static_cast<int>(!File.empty()) + static_cast<int>(!Files.empty());
  if (n == 0) return base::Unexpected("javascript must be defined via 'file', 'files', or inline as 'source'");
  if (n > 1) return base::Unexpected("javascript can be defined in only one of 'file', 'files', or inline as 'source'");
  if (!Params.IsNull() && !Params.IsMap()) {
    return base::Unexpected(base::Sprintf("params must be a map, not %s", base::KindName(Params.kind())));
  }
  if (MaxHeapSize.value < kMinMaxHeapSize) {
    return base::Unexpected(
        base::Sprintf("max_heap_size must be at least %d bytes, not %d", kMinMaxHeapSize, MaxHeapSize.value));
  }
  return {};
}

base::Result<ProcessorPtr> NewFromConfig(monitoring::Registry* registry, const Config& c) {
  if (auto st = c.Validate(); !st) return base::Unexpected(st.error());
  Sources src;
  if (!c.Source.empty()) {
    src = Sources{"inline.js", c.Source};
  } else {
    auto loaded = loadSources(!c.File.empty() ? std::vector<std::string>{c.File} : c.Files);
    if (!loaded) return base::Unexpected(annotateError(c.Tag, loaded.error()));
    src = std::move(*loaded);
  }
  auto session = internal::SessionImpl::New(src.name, src.code, c);
  if (!session) return base::Unexpected(annotateError(c.Tag, session.error()));
  return std::make_shared<jsProcessor>(c, std::move(*session), std::move(src), getStats(c.Tag, registry));
}

void InterruptAll() { platform::duktape::InterruptAll(); }

base::Result<ProcessorPtr> New(const common::Config& section) {
  Config c;
  if (auto st = section.Unpack(&c); !st) return base::Unexpected(st.error());
  return NewFromConfig(&monitoring::Default(), c);
}

}  // namespace keelson::processors::script::javascript
