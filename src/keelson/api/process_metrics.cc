/*
 * Writes the process figures in the Prometheus text format, read afresh from /proc, sysconf and
 * getrlimit on each call. StatFields and BootTime supply the raw numbers, ProcessMetricsText
 * converts ticks and pages into seconds and bytes, and Family formats a single sample. A source
 * that cannot be read drops its families or gives zero, and the rest is still written. The scrape
 * counter is the only state kept between calls.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/format.h"
#include "keelson/api/api.h"

namespace keelson::api {
namespace {

// Atomic, so that concurrent calls each report a count of their own.
std::atomic<std::uint64_t> scrapes{0};

void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help, double v) {
  out += base::Sprintf("# HELP %s %s\n# TYPE %s %s\n%s %v\n", name, help, name, type, name, v);
}

// Fields of /proc/self/stat after the command name, which may hold blanks.
std::vector<std::string> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> f;
  // The last parenthesis, because the name may contain one itself: "7 (a) b) S 1" yields "S" and
  // "1".
  const auto close = line.rfind(')');
  if (close == std::string::npos) return f;
  std::istringstream rest(line.substr(close + 1));
  for (std::string s; rest >> s;) f.push_back(s);
  return f;
}

double BootTime() {
  std::ifstream in("/proc/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double v = 0;
      in >> v;
      return v;
    }
    // Skips the rest of the line, so that the next word read is again the key of a line.
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

}  // namespace

std::string ProcessMetricsText() {
  std::string out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // Index 0 is the state (field 3 of the file).
  const auto f = StatFields();
  // n is the field number in the file, counted from 1: field(14) reads f[11]. A number past the
  // end gives 0.
  auto field = [&](std::size_t n) { return n - 3 < f.size() ? std::stod(f[n - 3]) : 0.0; };
  // Field 24, the highest one used, is f[21] and needs 22 entries. sysconf returns -1 on failure,
  // which the check on tick keeps out of the divisions.
  if (f.size() > 21 && tick > 0) {
    Family(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
           (field(14) + field(15)) / tick);
    Family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", field(24) * page);
    // Field 22 counts ticks since boot: at 100 ticks a second, 5000 of them add 50 s to the boot
    // time.
    Family(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
           BootTime() + field(22) / tick);
    Family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", field(23));
  }
  std::error_code ec;
  double fds = 0;
  // The error_code forms end the loop on a failure where the others would throw. The iterator's
  // own descriptor is counted too.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++fds;
  }
  Family(out, "process_open_fds", "gauge", "Number of open file descriptors.", fds);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    Family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
           lim.rlim_cur == RLIM_INFINITY ? -1.0 : static_cast<double>(lim.rlim_cur));
  }
  // fetch_add returns the old value, so adding one includes the current scrape and the first call
  // reports 1.
  const std::uint64_t n = scrapes.fetch_add(1) + 1;
  out += "# HELP promhttp_metric_handler_requests_total Total number of scrapes by HTTP status code.\n"
         "# TYPE promhttp_metric_handler_requests_total counter\n";
  out += base::Sprintf("promhttp_metric_handler_requests_total{code=\"200\"} %d\n", n);
  return out;
}

}  // namespace keelson::api
