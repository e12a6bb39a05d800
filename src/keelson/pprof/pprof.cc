/*
 * Runs CPU and heap profiling for the process and serves live profiles, the metrics and the masked
 * command line over HTTP. BeforeRun publishes the process variables, starts what the options name
 * and returns a Profiling, whose Cleanup ends it again, at the latest from the destructor. The
 * endpoint has its own thread, which binds the port, reports the outcome through Ready and then
 * serves until Cleanup stops the server. The CPU profiler exists once per process, so a request
 * for a CPU profile fails while another one is being taken.
 */
#include "keelson/pprof/pprof.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <string.h>
#include <unistd.h>

#include <gperftools/profiler.h>
#include <httplib.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/format.h"
#include "keelson/common/config.h"
#include "keelson/common/flagset/flagset.h"
#include "keelson/logp/logp.h"
#include "keelson/monitoring/expvar.h"
#include "keelson/monitoring/registry.h"
#include "platform/heap.h"
#include "platform/thread.h"

namespace keelson::pprof {
namespace {

constexpr std::string_view kJSON = "application/json; charset=utf-8";

// Wakes CPU profile requests that sleep when the endpoint ends.
struct Stopping {
  // Guards on. A sleeper holds it while testing the flag, so a wake-up cannot slip in between the
  // test and the sleep.
  std::mutex mu;
  std::condition_variable cv;
  bool on = false;
};
Stopping& Stop() {
  static Stopping s;
  return s;
}

std::string FlagText(std::string_view name) {
  const auto* f = common::flagset::CommandLine().Lookup(name);
  // An unregistered flag and one without a value both read as the empty text, which BeforeRun
  // takes as switched off.
  return f != nullptr && f->value ? f->value->String() : std::string();
}

bool IsLoopback(std::string_view host) {
  // Other host names are not resolved, so they count as non-loopback and get the warning.
  if (host == "localhost") return true;
  std::string h(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr a4{};
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// The files a profile or a flag names are created 0640, never world-readable.
base::Status CreateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return base::Unexpected(base::Sprintf("open %s: %s", path, ::strerror(errno)));
  ::close(fd);
  return {};
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::int64_t StatusKB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      // For "VmRSS:   2048 kB" atoll skips the blanks and stops before the unit, which gives 2048
      // * 1024 = 2097152 bytes.
      return std::atoll(line.c_str() + key.size() + 1) * 1024;
    }
  }
  return 0;
}

struct MemFigures {
  std::uint64_t in_use, total, system;
};
MemFigures Mem() {
  const platform::HeapFigures heap = platform::Heap();
  return MemFigures{heap.allocated, heap.held, static_cast<std::uint64_t>(StatusKB("VmRSS"))};
}

std::vector<std::string> MaskedCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  bool next_is_setting = false;
  for (auto& a : args) {
    // Tested first, because whatever follows a bare -E is its setting, even a text that itself
    // starts with -E.
    if (next_is_setting) {
      a = common::MaskSettingArgument(a);
      next_is_setting = false;
    } else if (a == "-E" || a == "--E") {
      next_is_setting = true;
    } else if (a.starts_with("-E=") || a.starts_with("--E=")) {
      // The first '=' ends the flag, later ones belong to the setting. In "-E=a.b=c" eq is 2, so
      // "-E=" stays and "a.b=c" goes through the mask.
      const auto eq = a.find('=');
      a = a.substr(0, eq + 1) + common::MaskSettingArgument(a.substr(eq + 1));
    }
  }
  return args;
}

using GetHeapProfileFn = char* (*)();
using HeapStartFn = void (*)(const char*);
using HeapStopFn = void (*)();
using HeapRunningFn = int (*)();
template <class F>
F Sym(const char* name) {
  // Looked up at run time, so the program links without the heap profiler. Null means that no
  // loaded library has the name.
  return reinterpret_cast<F>(::dlsym(RTLD_DEFAULT, name));
}

base::Result<std::string> HeapProfile() {
  auto get = Sym<GetHeapProfileFn>("GetHeapProfile");
  auto running = Sym<HeapRunningFn>("IsHeapProfilerRunning");
  if (get == nullptr || running == nullptr) {
    return base::Unexpected("heap profiling needs the agent to run with libtcmalloc (for example LD_PRELOAD)");
  }
  if (running() == 0) return base::Unexpected("the heap profiler is not running (set memprofile)");
  char* p = get();
  if (p == nullptr) return base::Unexpected("the heap profiler gave no profile");
  std::string out(p);
  // GetHeapProfile hands over a malloc'd text, which is freed once copied.
  std::free(p);
  return out;
}

base::Result<std::string> CPUProfileFor(int seconds) {
  char tmpl[] = "/tmp/skerry-cpu.XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) return base::Unexpected(base::Sprintf("cannot create the profile file: %s", ::strerror(errno)));
  ::close(fd);
  // ProfilerStart returns 0 on failure, for example while cpuprofile records the whole run. The
  // temporary file has to go on that path too.
  if (ProfilerStart(tmpl) == 0) {
    ::unlink(tmpl);
    return base::Unexpected("Could not enable CPU profiling: cpu profiling already in use");
  }
  {
    std::unique_lock lock(Stop().mu);
    // Sleeps for the profile's length but ends early once Cleanup sets on. The flag is tested
    // before sleeping, so a request that arrives during the stop returns at once with a short
    // profile.
    Stop().cv.wait_for(lock, std::chrono::seconds(seconds), [] { return Stop().on; });
  }
  // Stopping writes out the buffered samples, so the file is read after it.
  ProfilerStop();
  std::string data = ReadFile(tmpl);
  ::unlink(tmpl);
  return data;
}

}  // namespace

// The order must match the members of Options: all three are strings, and a swap would compile.
Options FromFlags() { return Options{FlagText("cpuprofile"), FlagText("memprofile"), FlagText("httpprof")}; }

void PublishProcessVars() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A variable that other code has already published under this name is left in place.
    if (!monitoring::GetExpvar("cmdline")) {
      monitoring::Publish("cmdline", std::make_shared<monitoring::ExpvarFunc>([] {
                            std::string out = "[";
                            bool first = true;
                            for (const auto& a : MaskedCommandLine()) {
                              if (!first) out += ",";
                              first = false;
                              out += monitoring::JsonQuote(a);
                            }
                            return out + "]";
                          }));
    }
    if (!monitoring::GetExpvar("memstats")) {
      monitoring::Publish("memstats", std::make_shared<monitoring::ExpvarFunc>([] {
                            const MemFigures m = Mem();
                            return base::Sprintf(R"({"Alloc":%d,"HeapAlloc":%d,"NumGC":0,"Sys":%d,"TotalAlloc":%d})",
                                                 m.in_use, m.in_use, m.system, m.total);
                          }));
    }
  });
}

std::string VarsText() {
  std::string out = "{\n";
  bool first = true;
  // The comma goes before each entry but the first, so none trails the last one, which JSON would
  // refuse.
  auto entry = [&](const std::string& text) {
    if (!first) out += ",\n";
    first = false;
    out += text;
  };
  monitoring::Do(monitoring::Mode::Full, [&](const std::string& name, const base::Value& v) {
    if (v.IsString()) {
      entry(base::Sprintf("%q: %q", name, v.AsString()));
    } else {
      entry(base::Sprintf("%q: %v", name, v));
    }
  });
  monitoring::DoExpvars([&](const std::string& name, const monitoring::Expvar& v) {
    if (dynamic_cast<const monitoring::VarExpvar*>(&v) != nullptr) return;
    // The variable's own text goes in unquoted, so it has to be valid JSON, like the list that
    // cmdline builds.
    entry(base::Sprintf("%q: %s", name, v.String()));
  });
  out += "\n}\n";
  return out;
}

std::string LookupSymbols(std::string_view addresses) {
  std::string out;
  std::size_t pos = 0;
  while (pos < addresses.size()) {
    auto end = addresses.find('+', pos);
    if (end == std::string_view::npos) end = addresses.size();
    const std::string word(addresses.substr(pos, end - pos));
    // Steps over the '+'. For "0x10+0x20" the first word ends at 4 and pos becomes 5; after the
    // last word pos lies past the end and the loop stops.
    pos = end + 1;
    const std::uintptr_t addr = std::strtoull(word.c_str(), nullptr, 16);
    // A word that is no hexadecimal number parses as 0 and is skipped, as is an empty word between
    // two '+'.
    if (addr == 0) continue;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(addr), &info) != 0 && info.dli_sname != nullptr) {
      out += base::Sprintf("%#x %s\n", addr, info.dli_sname);
    }
  }
  return out;
}

Page DebugPage(std::string_view path, int seconds) {
  if (path == "/debug/vars") return Page{200, std::string(kJSON), VarsText()};
  if (path == "/debug/pprof/" || path == "/debug/pprof") {
    return Page{200, "text/html; charset=utf-8",
                "<html><head><title>/debug/pprof/</title></head><body>\n/debug/pprof/<br>\n<br>\n"
                "<a href=\"cmdline\">cmdline</a><br>\n<a href=\"heap\">heap</a><br>\n"
                "<a href=\"profile\">profile</a> (?seconds=N)<br>\n<a href=\"symbol\">symbol</a><br>\n</body></html>\n"};
  }
  if (path == "/debug/pprof/cmdline") {
    std::string body;
    for (const auto& a : MaskedCommandLine()) {
      if (!body.empty()) body.push_back('\0');
      body += a;
    }
    return Page{200, "text/plain; charset=utf-8", body};
  }
  if (path == "/debug/pprof/profile") {
    // Blocks the calling thread for the whole length of the profile. A negative length also
    // becomes 30 seconds.
    auto data = CPUProfileFor(seconds > 0 ? seconds : 30);
    if (!data) return Page{500, "text/plain; charset=utf-8", data.error().Text() + "\n"};
    return Page{200, "application/octet-stream", std::move(*data)};
  }
  if (path == "/debug/pprof/heap") {
    auto data = HeapProfile();
    if (!data) return Page{500, "text/plain; charset=utf-8", data.error().Text() + "\n"};
    return Page{200, "application/octet-stream", std::move(*data)};
  }
  // The pprof tool asks this before it posts addresses; a count other than 0 tells it that symbols
  // can be looked up.
  if (path == "/debug/pprof/symbol") return Page{200, "text/plain; charset=utf-8", "num_symbols: 1\n"};
  // Has to follow the known routes, which share this prefix.
  if (path.starts_with("/debug/pprof/")) return Page{404, "text/plain; charset=utf-8", "Unknown profile\n"};
  return Page{404, "text/plain; charset=utf-8", "404 page not found"};
}

void WriteHeapProfile(const std::string& path) {
  const logp::Logger log = logp::NewLogger("pprof");
  // Opened before the profile is fetched, so an unusable path is reported even when no heap
  // profiler runs. If there is no profile, an empty file stays behind.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) {
    log.Errorf("Failed creating file %s: %s", path, std::string(::strerror(errno)));
    return;
  }
  auto data = HeapProfile();
  if (!data) {
    ::close(fd);
    log.Errorf("Failed writing the heap profile to %s: %s", path, data.error());
    return;
  }
  const ssize_t n = ::write(fd, data->data(), data->size());
  // Saved at once, since close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(data->size())) {
    log.Errorf("Failed writing the heap profile to %s: %s", path, std::string(::strerror(err)));
    return;
  }
  log.Infof("Created memory profile file %s.", path);
}

void DebugMemStats() {
  const MemFigures m = Mem();
  logp::NewLogger("pprof").Named("mem").Debugf("Memory stats: In use: %d Total (even if freed): %d System: %d",
                                               m.in_use, m.total, m.system);
}

// Carries the bind's outcome from the endpoint's thread to the owner. done turns true once the
// bind has been tried, successful or not; listening and port are set under the same lock and mean
// nothing before that.
struct Profiling::Ready {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool done = false;
  bool listening = false;
  int port = 0;
};

Profiling::Profiling(Options opts) : opts_(std::move(opts)), ready_(std::make_unique<Ready>()) {}

Profiling::~Profiling() { Cleanup(); }

int Profiling::DebugPort() const {
  std::lock_guard lock(ready_->mu);
  return ready_->port;
}

bool Profiling::WaitListening() const {
  // Without an endpoint thread nobody would set done and the wait would never end. After Cleanup
  // the thread is joined, so the answer is false again.
  if (!thread_.joinable()) return false;
  std::unique_lock lock(ready_->mu);
  ready_->cv.wait(lock, [&] { return ready_->done; });
  return ready_->listening;
}

void Profiling::Cleanup() {
  if (cleaned_) return;
  // Set before the work, so that the destructor after an explicit Cleanup neither stops the
  // profiler nor writes the file a second time.
  cleaned_ = true;
  if (cpu_running_) {
    ProfilerStop();
    cpu_running_ = false;
  }
  if (!opts_.memprofile.empty()) {
    // Has to come before HeapProfilerStop, because HeapProfile refuses once the profiler no longer
    // runs.
    WriteHeapProfile(opts_.memprofile);
    if (auto stop = Sym<HeapStopFn>("HeapProfilerStop"); stop != nullptr) stop();
    DebugMemStats();
  }
  if (thread_.joinable()) {
    {
      // Sleeping CPU profile requests are woken before the server is stopped; otherwise the join
      // below could wait for their remaining seconds.
      std::lock_guard lock(Stop().mu);
      Stop().on = true;
    }
    Stop().cv.notify_all();
    {
      std::unique_lock lock(ready_->mu);
      ready_->cv.wait(lock, [&] { return ready_->done; });
      // A bound server may not be serving yet, and stop has no effect on one that is not running.
      // The lock is given up between two looks.
      while (ready_->listening && !svr_->is_running()) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.lock();
      }
    }
    svr_->stop();
    thread_.join();
    std::lock_guard lock(Stop().mu);
    // Reset after the join, so that a later endpoint in this process can again take profiles of
    // full length.
    Stop().on = false;
  }
}

base::Result<std::unique_ptr<Profiling>> BeforeRun(Options opts) {
  PublishProcessVars();
  // make_unique cannot reach the private constructor. From here on an error return destroys p and
  // thereby runs Cleanup.
  std::unique_ptr<Profiling> p(new Profiling(std::move(opts)));
  const Options& o = p->opts_;
  if (o.cpuprofile.empty() && o.memprofile.empty() && o.httpprof.empty()) return p;
  const logp::Logger log = logp::NewLogger("pprof");

  if (!o.cpuprofile.empty()) {
    // The file is made first to give it our mode; ProfilerStart then finds it existing and leaves
    // its permissions alone.
    if (auto st = CreateFile(o.cpuprofile); !st) {
      return base::Unexpected(base::Error("cannot create the CPU profile file", st.error()));
    }
    if (ProfilerStart(o.cpuprofile.c_str()) == 0) {
      return base::Unexpected(base::Sprintf("cannot start CPU profiling into %s", o.cpuprofile));
    }
    p->cpu_running_ = true;
  }
  if (!o.memprofile.empty()) {
    if (auto start = Sym<HeapStartFn>("HeapProfilerStart"); start != nullptr) {
      start(o.memprofile.c_str());
    } else {
      log.Warnf("memprofile is set, but the agent does not run with libtcmalloc: no heap profile can be written");
    }
  }
  if (!o.httpprof.empty()) {
    log.Infof("start pprof endpoint");
    std::string host = o.httpprof;
    std::string port = "0";
    if (const auto colon = o.httpprof.rfind(':'); colon != std::string::npos) {
      host = o.httpprof.substr(0, colon);
      port = o.httpprof.substr(colon + 1);
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) host = "127.0.0.1";
    if (!IsLoopback(host)) {
      log.Warnf("The pprof endpoint listens on %s, which is not a loopback address: anyone who can reach it can read "
                "profiles, metrics and the command line.",
                o.httpprof);
    }
    p->svr_ = std::make_unique<httplib::Server>();
    auto handler = [](const httplib::Request& req, httplib::Response& res) {
      const int seconds = req.has_param("seconds") ? std::atoi(req.get_param_value("seconds").c_str()) : 0;
      if (req.path == "/debug/pprof/symbol" && req.method == "POST") {
        res.set_content(LookupSymbols(req.body), "text/plain; charset=utf-8");
        return;
      }
      Page page = DebugPage(req.path, seconds);
      res.status = page.status;
      res.set_content(page.body, page.content_type.c_str());
    };
    p->svr_->Get(".*", handler);
    p->svr_->Post(".*", handler);
    Profiling* self = p.get();
    const std::string addr = o.httpprof;
    // self stays valid because the destructor joins this thread. The texts are captured by value,
    // since BeforeRun may return before they are used.
    p->thread_ = std::thread([self, host, port, addr] {
      platform::SetThreadName("pprof-http");
      // Cleared so that the reason below cannot show an older error. A port such as "80x" fails
      // the check without touching errno and reads "invalid address".
      errno = 0;
      char* end = nullptr;
      const long n = std::strtol(port.c_str(), &end, 10);
      bool bound = false;
      int got = 0;
      if (end != nullptr && *end == '\0' && n >= 0 && n <= 65535) {
        if (n == 0) {
          got = self->svr_->bind_to_any_port(host);
          bound = got > 0;
        } else {
          bound = self->svr_->bind_to_port(host, static_cast<int>(n));
          got = static_cast<int>(n);
        }
      }
      const int err = errno;
      {
        // Published before listen_after_bind, which blocks until the server stops; later,
        // WaitListening and Cleanup would wait in vain.
        std::lock_guard lock(self->ready_->mu);
        self->ready_->done = true;
        self->ready_->listening = bound;
        self->ready_->port = bound ? got : 0;
      }
      self->ready_->cv.notify_all();
      std::string reason = "http: Server closed";
      if (!bound) {
        reason = base::Sprintf("listen tcp %s: bind: %s", addr, err != 0 ? ::strerror(err) : "invalid address");
      } else {
        self->svr_->listen_after_bind();
      }
      logp::NewLogger("pprof").Infof("finished pprof endpoint: %v", reason);
    });
  }
  return p;
}

}  // namespace keelson::pprof
