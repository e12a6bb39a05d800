/*
 * Fills the measurement structs from files under /proc, the user database and getrusage. A Get
 * method usually reads a file, parses it into locals and stores the result as its last step, so a
 * failed Get leaves the object as it was. ProcState, ProcMem and ProcTime share ReadStat and
 * Fields, which address the stat line by the field numbers of the proc manual page, counted from
 * 1. ParseMeminfo and ParseLimitsOpenFiles take text, so they can be used without /proc.
 */
#include "hostgauge/hostgauge.h"

#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/format.h"
#include "platform/procfs/procfs.h"
#include "platform/syserror.h"

namespace hostgauge {

namespace procfs = platform::procfs;

base::Error ErrNotImplemented(std::string os) {
  // The text is built before os is moved into the detail, because C++17 evaluates the object
  // expression of a call before its arguments.
  return base::Error("not implemented on " + os).WithDetail(NotImplemented{std::move(os)});
}

bool IsNotImplemented(const base::Error& e) { return e.Detail<NotImplemented>() != nullptr; }

bool IsPermission(const base::Error& e) {
  const int code = platform::ErrnoOf(e);
  return code == EACCES || code == EPERM;
}

bool IsNotExist(const base::Error& e) {
  const int code = platform::ErrnoOf(e);
  // ESRCH counts too: reading a /proc file that was opened before its process ended fails with
  // ESRCH, not ENOENT.
  return code == ENOENT || code == ESRCH;
}

RunState RunStateOf(char letter) {
  switch (letter) {
    case 'R': return RunState::Run;
    case 'S': return RunState::Sleep;
    // Uninterruptible sleep (D) and idle kernel threads (I) are both reported as Idle; T and t are
    // a stop by signal and by a tracer.
    case 'D':
    case 'I': return RunState::Idle;
    case 'T':
    case 't': return RunState::Stop;
    case 'Z': return RunState::Zombie;
    default: return RunState::Unknown;
  }
}

namespace {

std::uint64_t TicksToMillis(std::uint64_t ticks) {
  const auto hz = static_cast<std::uint64_t>(procfs::ClockTicks());
  // Whole seconds and the remainder are converted apart, so that ticks * 1000 cannot overflow for
  // large counts. At 100 ticks a second, 12345 ticks give 123 * 1000 + 45 * 1000 / 100 = 123450
  // ms.
  return ticks / hz * 1000 + ticks % hz * 1000 / hz;
}

// The stat line of a process and the text its fields point into.
struct StatFile {
  std::string text;
  procfs::Stat stat;
  base::Result<std::uint64_t> Uint(std::size_t field) const {
    // The pid and the name are fields 1 and 2, so rest begins at field 3 and field 22 is rest[19].
    // The test for less than 3 must come first, because the unsigned subtraction would wrap.
    if (field < 3 || field - 3 >= stat.rest.size()) return base::Unexpected(base::Sprintf("stat has no field %d", field));
    return procfs::ParseUint(stat.rest[field - 3]);
  }
  base::Result<std::int64_t> Int(std::size_t field) const {
    if (field < 3 || field - 3 >= stat.rest.size()) return base::Unexpected(base::Sprintf("stat has no field %d", field));
    return procfs::ParseInt(stat.rest[field - 3]);
  }
};

base::Status ReadStat(std::int64_t pid, StatFile& out) {
  const std::string path = procfs::PidPath(pid, "stat");
  auto text = procfs::ReadFile(path);
  if (!text) return base::Unexpected(text.error());
  // The text moves to its final place before it is parsed, since the parsed fields point into it.
  out.text = std::move(*text);
  auto stat = procfs::ParseStat(out.text);
  if (!stat) return base::Unexpected(base::Error(path, stat.error()));
  out.stat = std::move(*stat);
  return {};
}

// Reads several fields, failing with the first that does not parse.
template <class T, class F>
base::Status Fields(const F& get, std::initializer_list<std::pair<std::size_t, T*>> fields) {
  // Targets ahead of a failing field have already been written by then, so callers pass locals and
  // not members of the object being filled.
  for (const auto& [n, dst] : fields) {
    auto v = get(n);
    if (!v) return base::Unexpected(v.error());
    *dst = *v;
  }
  return {};
}

std::vector<std::string> SplitNul(std::string_view data) {
  std::vector<std::string> out;
  if (data.empty()) return out;
  // Drops one terminator, so "a\0\0" gives "a" and "", keeping an empty last argument. A lone NUL
  // gives one empty string, and empty data gives an empty list.
  if (data.back() == '\0') data.remove_suffix(1);
  for (;;) {
    const auto nul = data.find('\0');
    out.emplace_back(data.substr(0, nul));
    if (nul == std::string_view::npos) break;
    data.remove_prefix(nul + 1);
  }
  return out;
}

std::string UserName(std::string_view uid_text) {
  auto uid = procfs::ParseUint(uid_text);
  if (!uid) return {};
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r returns 0 with a null result when the user does not exist, so both are tested. An
  // unknown user gives an empty name; the name is copied into the returned string before buf,
  // which holds it, is freed.
  if (::getpwuid_r(static_cast<uid_t>(*uid), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  return pw.pw_name;
}

}  // namespace

base::Status ParseMeminfo(std::string_view text, Mem& m) {
  auto kb = [&](std::string_view key) -> base::Result<std::uint64_t> {
    const auto words = procfs::Words(procfs::FieldOf(text, key));
    if (words.empty()) return base::Unexpected(base::Sprintf("no %s in /proc/meminfo", key));
    auto v = procfs::ParseUint(words[0]);
    if (!v) return base::Unexpected(base::Error(base::Sprintf("%s of /proc/meminfo", key), v.error()));
    // The file counts in units of 1024 bytes: "MemTotal: 2 kB" becomes 2048.
    return *v * 1024;
  };
  auto total = kb("MemTotal");
  auto free = kb("MemFree");
  if (!total || !free) return base::Unexpected(total ? free.error() : total.error());
  // Unlike the other two, this value may be absent. With a total of 1000, 200 free and 600
  // available, Used is 800 and ActualUsed is 400.
  auto available = kb("MemAvailable");
  m.Total = *total;
  m.Free = *free;
  m.Used = m.Total - m.Free;
  // Kernels before 3.14 have no MemAvailable.
  m.ActualFree = available ? *available : m.Free;
  m.ActualUsed = m.Total - m.ActualFree;
  return {};
}

base::Status Mem::Get() {
  auto text = procfs::ReadFile("/proc/meminfo");
  if (!text) return base::Unexpected(text.error());
  return ParseMeminfo(*text, *this);
}

base::Status Cpu::Get() {
  auto text = procfs::ReadFile("/proc/stat");
  if (!text) return base::Unexpected(text.error());
  const std::string_view t = *text;
  const auto words = procfs::Words(t.substr(0, t.find('\n')));
  // The first line sums all processors. It must carry at least the four oldest counters; the later
  // ones are optional.
  if (words.size() < 5 || words[0] != "cpu") return base::Unexpected("no cpu line in /proc/stat");
  Cpu c;
  // The order is that of the columns in /proc/stat: user, nice, system, idle, iowait, irq,
  // softirq, steal. Columns after the eighth are ignored.
  std::uint64_t* order[] = {&c.User, &c.Nice, &c.Sys, &c.Idle, &c.Wait, &c.Irq, &c.SoftIrq, &c.Stolen};
  for (std::size_t i = 0; i < 8 && i + 1 < words.size(); ++i) {
    auto v = procfs::ParseUint(words[i + 1]);
    if (!v) return base::Unexpected(base::Error("malformed cpu line in /proc/stat", v.error()));
    *order[i] = TicksToMillis(*v);
  }
  *this = c;
  return {};
}

base::Status ProcState::Get(std::int64_t pid) {
  StatFile f;
  if (auto st = ReadStat(pid, f); !st) return st;
  ProcState s;
  s.Name = f.stat.comm;
  // Field 3 is the state letter; an empty one is passed on as '?' and becomes Unknown.
  s.State = RunStateOf(f.stat.rest[0].empty() ? '?' : f.stat.rest[0][0]);
  auto get = [&](std::size_t n) { return f.Int(n); };
  // These fields are required, and one that fails to parse fails the call. The processor and the
  // user name below are optional and just stay unset.
  if (auto st = Fields<std::int64_t>(get, {{4, &s.Ppid}, {5, &s.Pgid}, {7, &s.Tty}, {18, &s.Priority}, {19, &s.Nice}});
      !st) {
    return st;
  }
  // Kernels since 2.2.8 give the last processor as field 39.
  if (auto cpu = f.Int(39)) s.Processor = *cpu;
  if (auto status = procfs::ReadFile(procfs::PidPath(pid, "status"))) {
    // The Uid line lists the real, effective, saved and file system IDs in that order, so the name
    // is that of the real user.
    const auto uids = procfs::Words(procfs::FieldOf(*status, "Uid"));
    if (!uids.empty()) s.Username = UserName(uids[0]);
  }
  *this = std::move(s);
  return {};
}

base::Status ProcMem::Get(std::int64_t pid) {
  auto statm = procfs::ReadFile(procfs::PidPath(pid, "statm"));
  if (!statm) return base::Unexpected(statm.error());
  const auto words = procfs::Words(*statm);
  if (words.size() < 3) return base::Unexpected(base::Sprintf("%s: malformed", procfs::PidPath(pid, "statm")));
  const auto page = static_cast<std::uint64_t>(procfs::PageSize());
  ProcMem m;
  // The first three columns of statm are total size, resident and shared memory, counted in pages.
  // With pages of 4096 bytes, 250 resident pages give 1024000 bytes.
  std::uint64_t* pages[] = {&m.Size, &m.Resident, &m.Share};
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = procfs::ParseUint(words[i]);
    if (!v) return base::Unexpected(base::Error(procfs::PidPath(pid, "statm"), v.error()));
    *pages[i] = *v * page;
  }
  StatFile f;
  if (auto st = ReadStat(pid, f); !st) return st;
  auto get = [&](std::size_t n) { return f.Uint(n); };
  // Fields 11 and 13 are the fault counts of waited-for children and are left out.
  if (auto st = Fields<std::uint64_t>(get, {{10, &m.MinorFaults}, {12, &m.MajorFaults}}); !st) return st;
  m.PageFaults = m.MinorFaults + m.MajorFaults;
  *this = m;
  return {};
}

base::Status ProcTime::Get(std::int64_t pid) {
  StatFile f;
  if (auto st = ReadStat(pid, f); !st) return st;
  std::uint64_t utime = 0, stime = 0, start = 0;
  auto get = [&](std::size_t n) { return f.Uint(n); };
  if (auto st = Fields<std::uint64_t>(get, {{14, &utime}, {15, &stime}, {22, &start}}); !st) return st;
  auto boot = procfs::BootTimeSeconds();
  if (!boot) return base::Unexpected(boot.error());
  User = TicksToMillis(utime);
  Sys = TicksToMillis(stime);
  // Sums the converted values, so Total equals User + Sys exactly, whatever each conversion
  // rounded away.
  Total = User + Sys;
  // The stat line gives the start in ticks since boot, so the boot time is added to get
  // milliseconds since the epoch. Boot at 1000 s and a start of 250 ticks at 100 a second give
  // 1002500.
  StartTime = static_cast<std::uint64_t>(*boot) * 1000 + TicksToMillis(start);
  return {};
}

base::Status ProcArgs::Get(std::int64_t pid) {
  auto data = procfs::ReadFile(procfs::PidPath(pid, "cmdline"), 8 << 20);
  if (!data) return base::Unexpected(data.error());
  // A process with an empty command line, such as a kernel thread, gives an empty list and no
  // error.
  List = SplitNul(*data);
  return {};
}

base::Status ParseLimitsOpenFiles(std::string_view limits, ProcFDUsage& fd) {
  const auto at = limits.find("Max open files");
  if (at == std::string_view::npos) return base::Unexpected("no \"Max open files\" in limits");
  // 14 is the length of "Max open files". The rest of the line holds the soft limit, the hard
  // limit and the unit, so the first two words are the ones needed.
  std::string_view line = limits.substr(at + 14);
  line = line.substr(0, line.find('\n'));
  const auto words = procfs::Words(line);
  if (words.size() < 2) return base::Unexpected(base::Sprintf("malformed limits line %q", line));
  auto limit = [](std::string_view w) -> base::Result<std::uint64_t> {
    // "unlimited" becomes the largest 64-bit value, so comparing a count with the limit needs no
    // special case.
    if (w == "unlimited") return std::numeric_limits<std::uint64_t>::max();
    return procfs::ParseUint(w);
  };
  auto soft = limit(words[0]);
  auto hard = limit(words[1]);
  if (!soft || !hard) return base::Unexpected(base::Error("malformed \"Max open files\"", soft ? hard.error() : soft.error()));
  fd.SoftLimit = *soft;
  fd.HardLimit = *hard;
  return {};
}

base::Status ProcFDUsage::Get(std::int64_t pid) {
  auto open = procfs::OpenDescriptors(pid);
  if (!open) return base::Unexpected(open.error());
  auto limits = procfs::ReadFile(procfs::PidPath(pid, "limits"));
  if (!limits) return base::Unexpected(limits.error());
  // A local takes both the count and the limits, so a malformed limits file does not leave a new
  // count beside old limits.
  ProcFDUsage u;
  u.Open = static_cast<std::uint64_t>(*open);
  if (auto st = ParseLimitsOpenFiles(*limits, u); !st) return st;
  *this = u;
  return {};
}

base::Status ProcEnv::Get(std::int64_t pid) {
  auto data = procfs::ReadFile(procfs::PidPath(pid, "environ"), 8 << 20);
  if (!data) return base::Unexpected(data.error());
  for (const std::string& kv : SplitNul(*data)) {
    const auto eq = kv.find('=');
    // Entries without '=' or with an empty name are skipped. The split is at the first '=', so
    // "A=b=c" gives A the value "b=c".
    if (eq == std::string::npos || eq == 0) continue;
    Vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return {};
}

base::Status ProcExe::Get(std::int64_t pid) {
  ProcExe e;
  std::pair<const char*, std::string*> links[] = {{"exe", &e.Name}, {"cwd", &e.Cwd}, {"root", &e.Root}};
  // All three links must be readable; one failure, for instance a denied "cwd", fails the call and
  // discards the targets already read.
  for (const auto& [file, dst] : links) {
    auto target = procfs::ReadLink(procfs::PidPath(pid, file));
    if (!target) return base::Unexpected(target.error());
    *dst = std::move(*target);
  }
  *this = std::move(e);
  return {};
}

base::Status Rusage::Get(int who) {
  // 0 stands for the calling process, the value RUSAGE_SELF has on Linux; any other choice is
  // answered with the not-implemented error.
  if (who != 0) return base::Unexpected(ErrNotImplemented());
  struct rusage ru {};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return base::Unexpected(platform::SysError("getrusage", "", errno));
  auto dur = [](const timeval& tv) {
    // Seconds and microseconds are added as durations: 1 s and 500000 us make 1.5 s.
    return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  };
  Utime = dur(ru.ru_utime);
  Stime = dur(ru.ru_stime);
  // Stored as the kernel gives it, which on Linux is in kilobytes, unlike the byte counts of
  // ProcMem.
  Maxrss = ru.ru_maxrss;
  Ixrss = ru.ru_ixrss;
  Idrss = ru.ru_idrss;
  Isrss = ru.ru_isrss;
  Minflt = ru.ru_minflt;
  Majflt = ru.ru_majflt;
  Nswap = ru.ru_nswap;
  Inblock = ru.ru_inblock;
  Oublock = ru.ru_oublock;
  Msgsnd = ru.ru_msgsnd;
  Msgrcv = ru.ru_msgrcv;
  Nsignals = ru.ru_nsignals;
  Nvcsw = ru.ru_nvcsw;
  Nivcsw = ru.ru_nivcsw;
  return {};
}

}  // namespace hostgauge
