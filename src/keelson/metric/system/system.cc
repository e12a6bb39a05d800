/*
 * Reads CPU, memory, thread and descriptor figures from /proc, sysconf and getrusage, and turns
 * raw counters into milliseconds or shares. A share needs two samples: ProcessStats and Monitor
 * each keep the latest one under a mutex and replace it on the next successful call, so the
 * interval measured is the time between calls. ProcessStats needs Init before GetOne, since
 * without compiled patterns no name matches.
 */
#include "keelson/metric/system/system.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/format.h"

namespace keelson::metric::system {

namespace {

// Reads a small /proc file whole; they are a few hundred bytes.
base::Result<std::string> ReadProc(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Unexpected(base::Sprintf("open %s: %s", path, std::strerror(errno)));
  std::string text;
  // Files in /proc report no useful size, so the buffer is sized up front and then cut to the
  // bytes read. Hitting the end early sets the stream's fail bit, but gcount still holds the
  // length. Text past 64 KiB is dropped.
  text.resize(64 * 1024);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// At 100 ticks per second, 250 ticks become 2500 ms. If sysconf gives no rate, the ticks are
// returned unconverted.
std::uint64_t TicksToMillis(std::uint64_t ticks) {
  static const long hz = ::sysconf(_SC_CLK_TCK);
  return hz > 0 ? ticks * 1000 / static_cast<std::uint64_t>(hz) : ticks;
}

// Four decimals: 0.123456 becomes 0.1235.
double Round4(double v) { return std::round(v * 10000) / 10000; }

}  // namespace

int NumCores() {
  static const int n = [] {
    // A failed sysconf falls back to 1, so the result can be used as a divisor.
    const long c = ::sysconf(_SC_NPROCESSORS_ONLN);
    return c > 0 ? static_cast<int>(c) : 1;
  }();
  return n;
}

base::Status ProcessStats::Init() {
  // The new list is built apart, so a bad pattern returns early and leaves the earlier patterns in
  // force. The lock covers only the swap.
  std::vector<common::match::Matcher> matchers;
  for (const std::string& p : Procs) {
    auto m = common::match::Compile(p);
    if (!m) return base::Unexpected(base::Error(base::Sprintf("failed to compile regexp [%s]", p), m.error()));
    matchers.push_back(*m);
  }
  std::lock_guard lock(mu_);
  matchers_ = std::move(matchers);
  return {};
}

base::Result<common::MapStr> ProcessStats::GetOne(int pid) {
  const std::string dir = base::Sprintf("/proc/%d", pid);
  auto stat = ReadProc(dir + "/stat");
  if (!stat) return base::Unexpected(stat.error());
  // The name sits in parentheses and may itself hold blanks or ")".
  const auto open = stat->find('(');
  // The fields after the name hold no parenthesis, so the last one closes it: "12 (a) b) S" yields
  // "a) b".
  const auto close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return base::Unexpected(base::Sprintf("malformed %s/stat", dir));
  }
  const std::string name = stat->substr(open + 1, close - open - 1);
  bool matched = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& m : matchers_) matched = matched || m.MatchString(name);
  }
  if (!matched) return base::Unexpected(base::Sprintf("cannot find matching process for pid=%d", pid));

  std::istringstream rest(stat->substr(close + 1));
  std::vector<std::string> f;
  for (std::string s; rest >> s;) f.push_back(s);
  // After the name: state(3) ... utime(14) stime(15): indices 11 and 12 here.
  if (f.size() < 13) return base::Unexpected(base::Sprintf("malformed %s/stat", dir));
  const std::uint64_t user = TicksToMillis(std::stoull(f[11]));
  const std::uint64_t sys = TicksToMillis(std::stoull(f[12]));
  const std::uint64_t total = user + sys;

  auto statm = ReadProc(dir + "/statm");
  if (!statm) return base::Unexpected(statm.error());
  std::istringstream sm(*statm);
  std::uint64_t size_pages = 0, rss_pages = 0;
  sm >> size_pages >> rss_pages;
  // The second statm figure counts resident pages; 1000 pages of 4096 bytes are 4096000 bytes.
  const std::uint64_t rss = rss_pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));

  // Stays 0 on the first call, when there is no earlier sample to compare with.
  double pct = 0;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    if (previous_) {
      // CPU and wall time are both in milliseconds, so 250 ms of CPU in 1000 ms gives 0.25. The
      // share is not divided by the core count: two fully busy threads give about 2.
      const double wall = std::chrono::duration<double, std::milli>(now - previous_->at).count();
      if (wall > 0) pct = Round4(static_cast<double>(total - previous_->cpu_ms) / wall);
    }
    previous_ = Sample{total, now};
  }

  common::MapStr m;
  (void)m.Put("memory.rss.bytes", base::Value(rss));
  (void)m.Put("cpu.total.value", base::Value(static_cast<double>(total)));
  (void)m.Put("cpu.total.pct", base::Value(pct));
  if (CpuTicks) {
    (void)m.Put("cpu.user.ticks", base::Value(user));
    (void)m.Put("cpu.system.ticks", base::Value(sys));
    (void)m.Put("cpu.total.ticks", base::Value(total));
  }
  return m;
}

base::Result<std::pair<std::uint64_t, std::uint64_t>> GetOwnResourceUsageTimeInMillis() {
  struct rusage ru {};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return base::Unexpected(base::Sprintf("getrusage: %s", std::strerror(errno)));
  // Cuts off the fraction of a millisecond: 1 s and 2999 us give 1002.
  auto ms = [](const timeval& tv) {
    return static_cast<std::uint64_t>(tv.tv_sec) * 1000 + static_cast<std::uint64_t>(tv.tv_usec) / 1000;
  };
  return std::pair{ms(ru.ru_utime), ms(ru.ru_stime)};
}

base::Result<CPUTimes> ParseProcStat(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string label;
  in >> label;
  if (label != "cpu") return base::Unexpected("no cpu line in /proc/stat");
  CPUTimes t;
  // The list follows the column order of the cpu line, so it must not be rearranged. The guest
  // columns that follow steal are left unread; the kernel already counts them in user and nice.
  for (std::uint64_t* f : {&t.user, &t.nice, &t.system, &t.idle, &t.iowait, &t.irq, &t.softirq, &t.steal}) {
    if (!(in >> *f)) {
      // Older kernels have fewer columns; the rest stay zero.
      if (f == &t.user) return base::Unexpected("malformed cpu line in /proc/stat");
      break;
    }
  }
  return t;
}

base::Result<std::pair<CPUTimes, CPUTimes>> Monitor::Sample() {
  auto text = ReadProc("/proc/stat");
  if (!text) return base::Unexpected(text.error());
  auto current = ParseProcStat(*text);
  if (!current) return base::Unexpected(current.error());
  std::lock_guard lock(mu_);
  // Reached only after a successful read and parse, so a failure leaves the earlier sample in
  // place. The first call returns zeros as the previous sample, which makes its interval the time
  // since boot.
  auto prev = std::exchange(previous_, *current);
  return std::pair{prev, *current};
}

CPUPercentages CpuPercentages(const std::optional<CPUTimes>& previous, const std::optional<CPUTimes>& current,
                              int cores) {
  CPUPercentages p;
  if (!previous || !current) return p;
  const double total = static_cast<double>(current->Total()) - static_cast<double>(previous->Total());
  // No tick passed, or the counters went back: all shares stay 0 and the division is avoided.
  if (total <= 0) return p;
  auto share = [&](std::uint64_t now, std::uint64_t before) {
    // Converts before subtracting, so a counter that fell gives a negative share, not a huge
    // wrapped one. With 4 cores, 100 of 400 ticks give 1.0.
    return Round4((static_cast<double>(now) - static_cast<double>(before)) / total * cores);
  };
  p.User = share(current->user, previous->user);
  p.System = share(current->system, previous->system);
  p.Idle = share(current->idle, previous->idle);
  p.IOWait = share(current->iowait, previous->iowait);
  // Whatever is neither idle nor waiting for I/O counts as busy, including nice, irq, softirq and
  // steal, which have no share of their own. With 4 cores, 3 idle and 0.5 waiting leave 0.5.
  p.Total = Round4(cores - p.Idle - p.IOWait);
  return p;
}

base::Result<std::int64_t> OpenHandleCount() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return base::Unexpected(base::Sprintf("open /proc/self/fd: %s", std::strerror(errno)));
  std::int64_t n = 0;
  while (dirent* e = ::readdir(d)) {
    // Skips the "." and ".." entries.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the descriptor of this listing
}

std::int64_t ThreadCount() {
  auto text = ReadProc("/proc/self/status");
  if (text) {
    const auto at = text->find("\nThreads:");
    if (at != std::string::npos) {
      // The offset 9 is the length of the search text, newline included; strtol skips the blanks
      // before the number.
      const long n = std::strtol(text->c_str() + at + 9, nullptr, 10);
      if (n >= 1) return n;
    }
  }
  return 1;
}

}  // namespace keelson::metric::system
