/*
 * Turns host and process facts into structured values and instants into RFC 3339 text. A ToValue
 * builds a key map, converts text lists, counters and durations through the small helpers, and
 * hands the finished map over as one Value; a nested record is converted by its own ToValue. Keys
 * present in any case go into the map's initialiser, and those that may be left out are added
 * afterwards, each under its own condition.
 */
#include "hostprobe/types/types.h"

#include "base/format.h"
#include "base/timefmt.h"

namespace hostprobe::types {

namespace {

// An empty list gives an empty list value, so keys such as "mac" or "args" keep their type when
// there is nothing to report.
base::Value Texts(const std::vector<std::string>& list) {
  base::ValueList out;
  out.reserve(list.size());
  for (const auto& s : list) out.emplace_back(s);
  return base::Value(std::move(out));
}

base::Value Counters(const std::map<std::string, std::uint64_t>& m) {
  base::ValueMap out;
  for (const auto& [k, v] : m) out.emplace(k, base::Value(v));
  return base::Value(std::move(out));
}

// The count is written as a signed integer without a unit: 2s becomes 2000000000.
base::Value Nanos(Duration d) { return base::Value(static_cast<std::int64_t>(d.count())); }

}  // namespace

const base::Error& ErrNotImplemented() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const base::Error e("unimplemented");
  return e;
}

std::string FormatRFC3339Nano(const base::Timestamp& t) {
  const base::CivilTime c = base::ToCivil(t.unix_nanos, t.offset_seconds);
  std::string s = base::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  // A whole second gets no dot at all. Otherwise at least one digit is not zero, which is what
  // ends the trimming loop. Padding to nine digits keeps leading zeros: 120000000 becomes ".12",
  // while 123 becomes ".000000123".
  if (c.nanos != 0) {
    std::string frac = base::Sprintf("%09d", c.nanos);
    while (frac.back() == '0') frac.pop_back();
    s += '.';
    s += frac;
  }
  if (t.offset_seconds == 0) return s + "Z";
  // The sign is split off before dividing, because C++ division truncates towards zero and would
  // leave a minus on both parts. An offset of -19800 becomes 19800, then 5 hours and 330 % 60 = 30
  // minutes, printed as "-05:30". Seconds below a full minute are dropped.
  const std::int32_t off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
  s += base::Sprintf("%s%02d:%02d", t.offset_seconds < 0 ? "-" : "+", off / 3600, off / 60 % 60);
  return s;
}

base::Value OSInfo::ToValue() const {
  base::ValueMap m{{"type", base::Value(Type)},       {"family", base::Value(Family)},
                   {"platform", base::Value(Platform)}, {"name", base::Value(Name)},
                   {"version", base::Value(Version)}, {"major", base::Value(Major)},
                   {"minor", base::Value(Minor)},     {"patch", base::Value(Patch)}};
  // The eight fields above are written even when empty or 0; these two are left out when empty.
  if (!Build.empty()) m.emplace("build", base::Value(Build));
  if (!Codename.empty()) m.emplace("codename", base::Value(Codename));
  return base::Value(std::move(m));
}

Duration HostInfo::Uptime() const {
  // BootTime counts from the Unix epoch, so it is compared with the system clock and not with a
  // monotonic one. The result therefore shifts when the clock is set, and is negative for a
  // BootTime in the future. The zone offset plays no part.
  const auto now = std::chrono::duration_cast<Duration>(std::chrono::system_clock::now().time_since_epoch());
  return now - Duration(BootTime.unix_nanos);
}

base::Value HostInfo::ToValue() const {
  // "os" stays in the map without OS facts and then holds a default Value, so readers must check
  // it before looking inside.
  base::ValueMap m{{"architecture", base::Value(Architecture)},
                   {"boot_time", base::Value(FormatRFC3339Nano(BootTime))},
                   {"name", base::Value(Hostname)},
                   {"kernel_version", base::Value(KernelVersion)},
                   {"mac", Texts(MACs)},
                   {"os", OS ? OS->ToValue() : base::Value()},
                   {"timezone", base::Value(Timezone)},
                   {"timezone_offset_sec", base::Value(TimezoneOffsetSec)}};
  // Tests whether the fact is known, not whether it is true: a known false is written as false.
  if (Containerized) m.emplace("containerized", base::Value(*Containerized));
  if (!IPs.empty()) m.emplace("ip", Texts(IPs));
  if (!UniqueID.empty()) m.emplace("id", base::Value(UniqueID));
  return base::Value(std::move(m));
}

base::Value CPUTimes::ToValue() const {
  base::ValueMap m{{"user", Nanos(User)}, {"system", Nanos(System)}};
  const std::pair<const char*, Duration> rest[] = {{"idle", Idle}, {"iowait", IOWait},   {"irq", IRQ},
                                                   {"nice", Nice}, {"soft_irq", SoftIRQ}, {"steal", Steal}};
  // A zero count is taken as nothing to report and its key is skipped. Total() is unaffected,
  // since a skipped entry adds 0.
  for (const auto& [k, d] : rest) {
    if (d.count() != 0) m.emplace(k, Nanos(d));
  }
  return base::Value(std::move(m));
}

base::Value HostMemoryInfo::ToValue() const {
  base::ValueMap m{{"total_bytes", base::Value(Total)},
                   {"used_bytes", base::Value(Used)},
                   {"available_bytes", base::Value(Available)},
                   {"free_bytes", base::Value(Free)},
                   {"virtual_total_bytes", base::Value(VirtualTotal)},
                   {"virtual_used_bytes", base::Value(VirtualUsed)},
                   {"virtual_free_bytes", base::Value(VirtualFree)}};
  if (!Metrics.empty()) m.emplace("raw", Counters(Metrics));
  return base::Value(std::move(m));
}

base::Value MemoryInfo::ToValue() const {
  base::ValueMap m{{"resident_bytes", base::Value(Resident)}, {"virtual_bytes", base::Value(Virtual)}};
  if (!Metrics.empty()) m.emplace("raw", Counters(Metrics));
  return base::Value(std::move(m));
}

base::Value ProcessInfo::ToValue() const {
  return base::Value(base::ValueMap{{"name", base::Value(Name)},
                                    {"pid", base::Value(PID)},
                                    {"ppid", base::Value(PPID)},
                                    {"cwd", base::Value(CWD)},
                                    {"exe", base::Value(Exe)},
                                    {"args", Texts(Args)},
                                    {"start_time", base::Value(FormatRFC3339Nano(StartTime))}});
}

base::Value UserInfo::ToValue() const {
  return base::Value(base::ValueMap{{"uid", base::Value(UID)},   {"euid", base::Value(EUID)},
                                    {"suid", base::Value(SUID)}, {"gid", base::Value(GID)},
                                    {"egid", base::Value(EGID)}, {"sgid", base::Value(SGID)}});
}

base::Value RuntimeEnvInfo::ToValue() const {
  return base::Value(base::ValueMap{{"os", base::Value(OS)},
                                    {"arch", base::Value(Arch)},
                                    {"max_procs", base::Value(MaxProcs)},
                                    {"version", base::Value(Version)}});
}

base::Value SeccompInfo::ToValue() const {
  base::ValueMap m{{"mode", base::Value(Mode)}};
  // As with "containerized", false is written and an unset value is left out.
  if (NoNewPrivs) m.emplace("no_new_privs", base::Value(*NoNewPrivs));
  return base::Value(std::move(m));
}

base::Value CapabilityInfo::ToValue() const {
  // All five sets are written, an empty one as an empty list.
  return base::Value(base::ValueMap{{"inheritable", Texts(Inheritable)},
                                    {"permitted", Texts(Permitted)},
                                    {"effective", Texts(Effective)},
                                    {"bounding", Texts(Bounding)},
                                    {"ambient", Texts(Ambient)}});
}

}  // namespace hostprobe::types
