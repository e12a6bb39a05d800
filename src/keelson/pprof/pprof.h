#pragma once

// The run command's diagnostic switches: a CPU profile of the whole run
// (`cpuprofile`), a heap profile at its end (`memprofile`) and a debug
// endpoint (`httpprof`) with the live profiles and a JSON dump of every
// metric at "/debug/vars". Profiles are in the pprof format: the CPU
// profiler is always linked in; heap profiles need the allocator with heap
// sampling (the agent run with libtcmalloc).

#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace keelson::pprof {

struct Options {
  std::string cpuprofile;
  std::string memprofile;
  std::string httpprof;  // host:port; an empty host means 127.0.0.1
};

// The values of the process-wide flags cpuprofile, memprofile, httpprof.
Options FromFlags();

// The published variables "cmdline" (the arguments as a JSON list, secret
// -E values masked) and "memstats"; published once per process.
void PublishProcessVars();

// The body of "/debug/vars".
std::string VarsText();

// The answer of a debug route: status, content type, body.
struct Page {
  int status = 200;
  std::string content_type;
  std::string body;
};
// GET of path with the query's "seconds" (CPU profile length; 30 when 0).
Page DebugPage(std::string_view path, int seconds);
// The symbol lookup: "0x<addr>+0x<addr>..." to "0x<addr> <name>" lines.
std::string LookupSymbols(std::string_view addresses);

class Profiling {
 public:
  ~Profiling();
  Profiling(const Profiling&) = delete;
  Profiling& operator=(const Profiling&) = delete;

  // Stops the CPU profile, writes the heap profile and logs the memory
  // figures, and ends the debug endpoint; later calls do nothing.
  void Cleanup();
  // The endpoint's port once it listens (0 otherwise).
  int DebugPort() const;
  bool WaitListening() const;

 private:
  friend base::Result<std::unique_ptr<Profiling>> BeforeRun(Options opts);
  explicit Profiling(Options opts);

  Options opts_;
  bool cpu_running_ = false;
  bool cleaned_ = false;
  std::unique_ptr<httplib::Server> svr_;
  struct Ready;
  std::unique_ptr<Ready> ready_;
  std::thread thread_;
};

// Starts what the options ask for. A CPU profile file that cannot be made
// fails the start-up; endpoint failures are only logged.
base::Result<std::unique_ptr<Profiling>> BeforeRun(Options opts);

// "Failed creating file %s: %s" is logged when path cannot be made.
void WriteHeapProfile(const std::string& path);
// Debug-logs "Memory stats: In use: %d Total (even if freed): %d System: %d".
void DebugMemStats();

}  // namespace keelson::pprof
