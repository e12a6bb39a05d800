/*
 * Answers host and process questions from /proc, uname and the release files. LinuxSystem::Host
 * gathers the lasting facts once into a LinuxHost, whose CPU and memory figures are read anew on
 * each call. Process, Self, Processes and Parent go through LinuxProcess::Open, which keeps just
 * the pid, so later calls read /proc again. The Parse functions take text and do no reading
 * themselves, which lets them run on any sample. Register puts one LinuxSystem into the
 * process-wide registry.
 */
#include "hostprobe/providers/linux/linux.h"

#include <dirent.h>
#include <linux/capability.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <ctime>

#include <re2/re2.h>

#include "base/format.h"
#include "hostprobe/providers/shared/shared.h"
#include "platform/procfs/procfs.h"
#include "platform/syserror.h"

namespace hostprobe::providers::linux {

namespace procfs = platform::procfs;
using types::Duration;

// Keys are families and values the platform IDs belonging to them. An ID must stand under one
// family only, because the inverted map below keeps the first it meets.
const std::map<std::string, std::vector<std::string>>& FamilyMap() {
  static const auto* m = new std::map<std::string, std::vector<std::string>>{
      {"redhat", {"redhat", "fedora", "centos", "scientific", "oraclelinux", "amzn", "rhel"}},
      {"debian", {"debian", "ubuntu", "raspbian"}},
      {"suse", {"suse", "sles", "opensuse"}},
  };
  return *m;
}

// Inverts FamilyMap once, so that "ubuntu" leads to "debian". The std::less<> comparator allows
// lookups by string_view without building a string.
const std::map<std::string, std::string, std::less<>>& PlatformToFamilyMap() {
  static const auto* m = [] {
    auto* out = new std::map<std::string, std::string, std::less<>>();
    for (const auto& [family, platforms] : FamilyMap()) {
      for (const auto& p : platforms) out->emplace(p, family);
    }
    return out;
  }();
  return *m;
}

// On "CentOS Linux release 7.9.2009 (Core)" this yields name CentOS, version 7.9.2009, major 7,
// minor 9, patch 2009 and codename Core. The groups are read by position, so adding or moving one
// means changing the PartialMatch calls too.
const char* const kDistribReleaseRegexp =
    R"((?P<name>[\w]+).* (?P<version>(?P<major>[0-9]+)\.?(?P<minor>[0-9]+)?\.?(?P<patch>\w+)?)(?: \((?P<codename>\w+)\))?)";
const char* const kVersionRegexp =
    R"((?P<version>(?P<major>[0-9]+)\.?(?P<minor>[0-9]+)?\.?(?P<patch>\w+)?)(?: \((?P<codename>\w+)\))?)";

namespace {

const RE2& VersionRE() {
  static const auto* re = new RE2(kVersionRegexp);
  return *re;
}

const RE2& DistribReleaseRE() {
  static const auto* re = new RE2(kDistribReleaseRegexp);
  return *re;
}

// A number part of a version; a part that is no number counts as 0.
std::int64_t Part(const std::string& s) {
  auto v = procfs::ParseInt(s);
  return v ? *v : 0;
}

// Strips one pair of matching quotes, then drops each backslash and keeps the character after it:
// "a\"b" in double quotes becomes a"b. A backslash at the very end has nothing to escape and is
// kept.
std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

// Paths are tried in order of preference. If all fail, the error of the first one is returned, as
// that is the file expected to exist.
base::Result<std::string> FirstReadable(const std::vector<std::string>& paths) {
  std::optional<base::Error> first;
  for (const auto& p : paths) {
    auto text = procfs::ReadFile(p, 64 * 1024);
    if (text) return text;
    if (!first) first = text.error();
  }
  return base::Unexpected(first ? *first : base::Error("no file to read"));
}

// The offset is looked up for the given moment, not for now, so a time in winter keeps its winter
// offset when read in summer. It is in seconds east of UTC, and 0 if the conversion fails.
std::int32_t LocalOffsetAt(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

base::Timestamp LocalTime(std::int64_t unix_nanos) {
  std::int64_t secs = unix_nanos / 1'000'000'000;
  // Division rounds toward zero, so times before 1970 need a step down: -1 ns gives 0 with
  // remainder -1, and belongs to second -1.
  if (unix_nanos % 1'000'000'000 < 0) --secs;
  return base::Timestamp{unix_nanos, LocalOffsetAt(secs)};
}

// Whole seconds and the remainder are converted apart, because ticks * 1'000'000'000 could
// overflow 64 bits on long uptimes. At 100 ticks a second, 250 ticks give 2 s plus 50 *
// 1'000'000'000 / 100, that is 2.5 s in nanoseconds.
Duration Ticks(std::uint64_t ticks) {
  const auto hz = static_cast<std::uint64_t>(procfs::ClockTicks());
  return Duration(static_cast<std::int64_t>(ticks / hz * 1'000'000'000 + ticks % hz * 1'000'000'000 / hz));
}

// Field 22, the start time, is therefore rest[19]. The lower bound also keeps the unsigned field -
// 3 from wrapping round.
base::Result<std::uint64_t> StatField(const procfs::Stat& s, std::size_t field) {
  // field is the proc(5) number; rest[0] is field 3.
  if (field < 3 || field - 3 >= s.rest.size()) return base::Unexpected(base::Sprintf("stat has no field %d", field));
  return procfs::ParseUint(s.rest[field - 3]);
}

// info_ is a snapshot taken when Host ran; a changed hostname or address shows up only in a new
// LinuxHost.
class LinuxHost final : public types::Host {
 public:
  explicit LinuxHost(types::HostInfo info) : info_(std::move(info)) {}
  types::HostInfo Info() const override { return info_; }

  base::Result<types::CPUTimes> CPUTime() const override {
    auto text = procfs::ReadFile("/proc/stat");
    if (!text) return base::Unexpected(text.error());
    return ParseCPUTimes(*text);
  }

  base::Result<types::HostMemoryInfo> Memory() const override {
    auto text = procfs::ReadFile("/proc/meminfo");
    if (!text) return base::Unexpected(text.error());
    types::HostMemoryInfo m;
    for (std::string_view rest = *text; !rest.empty();) {
      auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      // The rest is advanced before any check, so that each continue below still moves on to the
      // next line.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const auto words = procfs::Words(line.substr(colon + 1));
      if (words.empty()) continue;
      auto v = procfs::ParseUint(words[0]);
      if (!v) continue;
      std::uint64_t bytes = *v;
      // "MemTotal: 2048 kB" is stored as 2097152 bytes. Lines without a unit, such as the huge
      // page counts, are plain numbers and stay as they are.
      if (words.size() > 1 && words[1] == "kB") bytes *= 1024;
      m.Metrics[std::string(line.substr(0, colon))] = bytes;
    }
    auto get = [&](const char* k) {
      auto it = m.Metrics.find(k);
      return it == m.Metrics.end() ? std::uint64_t{0} : it->second;
    };
    m.Total = get("MemTotal");
    m.Free = get("MemFree");
    // Older kernels give no MemAvailable, and free memory then stands in for it. Used is derived
    // from this value, so on such kernels it includes the page cache.
    m.Available = m.Metrics.contains("MemAvailable") ? get("MemAvailable") : m.Free;
    m.Used = m.Total - m.Available;
    m.VirtualTotal = get("SwapTotal");
    m.VirtualFree = get("SwapFree");
    m.VirtualUsed = m.VirtualTotal - m.VirtualFree;
    return m;
  }

 private:
  types::HostInfo info_;
};

// Capability numbers are the kernel's ABI; the names follow capabilities(7).
constexpr const char* kCapabilityNames[] = {
    "CAP_CHOWN",           "CAP_DAC_OVERRIDE",   "CAP_DAC_READ_SEARCH", "CAP_FOWNER",
    "CAP_FSETID",          "CAP_KILL",           "CAP_SETGID",          "CAP_SETUID",
    "CAP_SETPCAP",         "CAP_LINUX_IMMUTABLE", "CAP_NET_BIND_SERVICE", "CAP_NET_BROADCAST",
    "CAP_NET_ADMIN",       "CAP_NET_RAW",        "CAP_IPC_LOCK",        "CAP_IPC_OWNER",
    "CAP_SYS_MODULE",      "CAP_SYS_RAWIO",      "CAP_SYS_CHROOT",      "CAP_SYS_PTRACE",
    "CAP_SYS_PACCT",       "CAP_SYS_ADMIN",      "CAP_SYS_BOOT",        "CAP_SYS_NICE",
    "CAP_SYS_RESOURCE",    "CAP_SYS_TIME",       "CAP_SYS_TTY_CONFIG",  "CAP_MKNOD",
    "CAP_LEASE",           "CAP_AUDIT_WRITE",    "CAP_AUDIT_CONTROL",   "CAP_SETFCAP",
    "CAP_MAC_OVERRIDE",    "CAP_MAC_ADMIN",      "CAP_SYSLOG",          "CAP_WAKE_ALARM",
    "CAP_BLOCK_SUSPEND",   "CAP_AUDIT_READ",     "CAP_PERFMON",         "CAP_BPF",
    "CAP_CHECKPOINT_RESTORE",
};
static_assert(CAP_CHOWN == 0 && CAP_NET_RAW == 13 && CAP_SYS_ADMIN == 21 && CAP_SETFCAP == 31 &&
              CAP_BLOCK_SUSPEND == 36);
// A name's position in the table is its bit number, so a new capability goes at the end and this
// count rises with it. Inserting one in the middle would rename every later bit.
static_assert(std::size(kCapabilityNames) == 41);

// Facts from two calls come from two moments, and any call may fail once the process has ended.
// Seccomp and Capabilities are separate bases so that callers can discover them with dynamic_cast.
class LinuxProcess final : public types::Process,
                           public types::OpenHandleCounter,
                           public types::Seccomp,
                           public types::Capabilities {
 public:
  explicit LinuxProcess(std::int64_t pid) : pid_(pid) {}

  std::int64_t PID() const override { return pid_; }

  base::Result<types::ProcessInfo> Info() const override {
    auto text = procfs::ReadFile(Path("stat"));
    if (!text) return base::Unexpected(text.error());
    auto stat = procfs::ParseStat(*text);
    if (!stat) return base::Unexpected(base::Error(Path("stat"), stat.error()));
    types::ProcessInfo info;
    info.Name = stat->comm;
    info.PID = pid_;
    auto ppid = StatField(*stat, 4);
    auto start = StatField(*stat, 22);
    // The error is taken from whichever field failed, since a result that succeeded has no error
    // to give.
    if (!ppid || !start) return base::Unexpected(base::Error(Path("stat"), ppid ? start.error() : ppid.error()));
    info.PPID = static_cast<std::int64_t>(*ppid);
    auto boot = procfs::BootTimeSeconds();
    if (!boot) return base::Unexpected(boot.error());
    // The kernel counts the start in ticks since boot. With boot at second 1000 and 250 ticks at
    // 100 a second, the process started at 1002.5 s.
    info.StartTime = LocalTime(*boot * 1'000'000'000 + Ticks(*start).count());

    auto cmdline = procfs::ReadFile(Path("cmdline"), 8 << 20);
    if (!cmdline) return base::Unexpected(cmdline.error());
    std::string_view rest = *cmdline;
    // Each argument ends with a NUL, so exactly one is removed: "a\0b\0" gives a and b, while
    // "a\0\0" gives a and an empty last argument.
    if (!rest.empty() && rest.back() == '\0') rest.remove_suffix(1);
    // This tests the original text, not rest: a lone NUL is one empty argument, while an empty
    // file, as kernel threads have, means no arguments at all.
    if (!cmdline->empty()) {
      for (;;) {
        const auto nul = rest.find('\0');
        info.Args.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
      }
    }
    // Links of another user's process are refused; they stay empty.
    if (auto exe = procfs::ReadLink(Path("exe"))) info.Exe = *exe;
    if (auto cwd = procfs::ReadLink(Path("cwd"))) info.CWD = *cwd;
    return info;
  }

  base::Result<types::CPUTimes> CPUTime() const override {
    auto text = procfs::ReadFile(Path("stat"));
    if (!text) return base::Unexpected(text.error());
    auto stat = procfs::ParseStat(*text);
    if (!stat) return base::Unexpected(base::Error(Path("stat"), stat.error()));
    auto user = StatField(*stat, 14);
    auto sys = StatField(*stat, 15);
    if (!user || !sys) return base::Unexpected(base::Error(Path("stat"), user ? sys.error() : user.error()));
    types::CPUTimes t;
    t.User = Ticks(*user);
    t.System = Ticks(*sys);
    return t;
  }

  // The first two statm numbers are the total and resident sizes in pages. With 4096-byte pages,
  // "300 50" means 1228800 bytes virtual and 204800 resident.
  base::Result<types::MemoryInfo> Memory() const override {
    auto text = procfs::ReadFile(Path("statm"));
    if (!text) return base::Unexpected(text.error());
    const auto words = procfs::Words(*text);
    if (words.size() < 2) return base::Unexpected(base::Sprintf("%s: malformed", Path("statm")));
    auto size = procfs::ParseUint(words[0]);
    auto rss = procfs::ParseUint(words[1]);
    if (!size || !rss) return base::Unexpected(base::Error(Path("statm"), size ? rss.error() : size.error()));
    const auto page = static_cast<std::uint64_t>(procfs::PageSize());
    return types::MemoryInfo{.Resident = *rss * page, .Virtual = *size * page, .Metrics = {}};
  }

  // Since the parent's pid comes from Info, this also fails when the boot time or the command line
  // cannot be read. Open then fails if the parent has ended in the meantime.
  base::Result<std::shared_ptr<types::Process>> Parent() const override {
    auto info = Info();
    if (!info) return base::Unexpected(info.error());
    return Open(info->PPID);
  }

  base::Result<types::UserInfo> User() const override {
    auto text = procfs::ReadFile(Path("status"));
    if (!text) return base::Unexpected(text.error());
    const auto uids = procfs::Words(procfs::FieldOf(*text, "Uid"));
    const auto gids = procfs::Words(procfs::FieldOf(*text, "Gid"));
    // The lines hold the real, effective, saved and filesystem ids in that order. The first three
    // are needed and the fourth is ignored; they stay numeric strings and are not looked up as
    // names.
    if (uids.size() < 3 || gids.size() < 3) return base::Unexpected(base::Sprintf("%s: no Uid or Gid", Path("status")));
    return types::UserInfo{std::string(uids[0]), std::string(uids[1]), std::string(uids[2]),
                           std::string(gids[0]), std::string(gids[1]), std::string(gids[2])};
  }

  base::Result<std::int64_t> OpenHandleCount() const override { return procfs::OpenDescriptors(pid_); }

  base::Result<types::SeccompInfo> GetSeccomp() const override {
    auto text = procfs::ReadFile(Path("status"));
    if (!text) return base::Unexpected(text.error());
    types::SeccompInfo s;
    const std::string_view mode = procfs::FieldOf(*text, "Seccomp");
    // A mode other than these three is passed on as the kernel wrote it, and a missing line gives
    // an empty mode instead of an error.
    s.Mode = mode == "0" ? "disabled" : mode == "1" ? "strict" : mode == "2" ? "filter" : std::string(mode);
    if (const auto nnp = procfs::FieldOf(*text, "NoNewPrivs"); !nnp.empty()) s.NoNewPrivs = nnp == "1";
    return s;
  }

  base::Result<types::CapabilityInfo> GetCapabilities() const override {
    auto text = procfs::ReadFile(Path("status"));
    if (!text) return base::Unexpected(text.error());
    return base::Wrap(ParseCapabilities(*text), Path("status"));
  }

  static base::Result<std::shared_ptr<types::Process>> Open(std::int64_t pid) {
    auto p = std::make_shared<LinuxProcess>(pid);
    // The process must exist now; its facts are read on each call.
    if (auto text = procfs::ReadFile(p->Path("stat")); !text) return base::Unexpected(text.error());
    return std::shared_ptr<types::Process>(std::move(p));
  }

 private:
  std::string Path(std::string_view file) const { return procfs::PidPath(pid_, file); }
  std::int64_t pid_;
};

}  // namespace

// Text without a digit matches nothing and leaves os as it was. "12 (bookworm)" sets Major to 12,
// with Minor and Patch 0, and its codename is used only if os has none yet, so VERSION_CODENAME
// takes precedence.
void ParseVersion(std::string_view version, types::OSInfo& os) {
  std::string v, major, minor, patch, codename;
  if (!RE2::PartialMatch(version, VersionRE(), &v, &major, &minor, &patch, &codename)) return;
  os.Major = Part(major);
  os.Minor = Part(minor);
  os.Patch = Part(patch);
  if (os.Codename.empty()) os.Codename = codename;
}

// Reads KEY=value lines, passing over blank lines, comments and lines without "=". When a key is
// repeated the last value wins, and a missing key reads as an empty string.
types::OSInfo ParseOSRelease(std::string_view text) {
  std::map<std::string, std::string, std::less<>> kv;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto eq = line.find('=');
    if (line.empty() || line.front() == '#' || eq == std::string_view::npos) continue;
    kv[std::string(line.substr(0, eq))] = Unquote(line.substr(eq + 1));
  }
  auto get = [&](std::string_view k) {
    auto it = kv.find(k);
    return it == kv.end() ? std::string() : it->second;
  };
  types::OSInfo os;
  os.Type = "linux";
  os.Platform = get("ID");
  os.Name = get("NAME");
  os.Version = get("VERSION");
  os.Codename = get("VERSION_CODENAME");
  const auto& families = PlatformToFamilyMap();
  if (auto it = families.find(os.Platform); it != families.end()) {
    os.Family = it->second;
  } else {
    // For a derivative whose own ID is unknown, the first known entry of ID_LIKE decides: "rhel
    // fedora" gives redhat through rhel. If none is known, Family is not set.
    const std::string id_like = get("ID_LIKE");
    for (std::string_view like : procfs::Words(id_like)) {
      if (auto f = families.find(like); f != families.end()) {
        os.Family = f->second;
        break;
      }
    }
  }
  // VERSION_ID serves only as a source for the numbers here; os.Version itself stays empty when
  // VERSION is missing.
  ParseVersion(os.Version.empty() ? get("VERSION_ID") : os.Version, os);
  return os;
}

// Handles the one-line release files; whatever follows the first newline is ignored. Unlike
// ParseOSRelease, it fails when the text does not fit the pattern.
base::Result<types::OSInfo> ParseDistribRelease(std::string_view text) {
  if (const auto nl = text.find('\n'); nl != std::string_view::npos) text = text.substr(0, nl);
  std::string name, version, major, minor, patch, codename;
  if (!RE2::PartialMatch(text, DistribReleaseRE(), &name, &version, &major, &minor, &patch, &codename)) {
    return base::Unexpected(base::Sprintf("unknown release text %q", text));
  }
  types::OSInfo os;
  os.Type = "linux";
  // "CentOS Linux release 7.9.2009 (Core)" gives the name "CentOS Linux". Without " release" the
  // find returns npos and the whole line becomes the name.
  os.Name = std::string(text.substr(0, text.find(" release")));
  // The platform is the first matched word in lower case, to agree with the keys of the family
  // map; the cast is needed because tolower is undefined for negative char values.
  for (char c : name) os.Platform += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto it = PlatformToFamilyMap().find(os.Platform); it != PlatformToFamilyMap().end()) os.Family = it->second;
  os.Version = version;
  os.Major = Part(major);
  os.Minor = Part(minor);
  os.Patch = Part(patch);
  os.Codename = codename;
  return os;
}

// Names come out in bit order: mask 0x21 gives CAP_CHOWN for bit 0 and CAP_KILL for bit 5. A bit
// beyond the table, from a newer kernel, is given as its decimal number so that it is not lost.
std::vector<std::string> CapabilityNames(std::uint64_t mask) {
  std::vector<std::string> out;
  for (unsigned bit = 0; bit < 64; ++bit) {
    if ((mask >> bit & 1) == 0) continue;
    out.push_back(bit < std::size(kCapabilityNames) ? std::string(kCapabilityNames[bit]) : std::to_string(bit));
  }
  return out;
}

base::Result<types::CapabilityInfo> ParseCapabilities(std::string_view status) {
  types::CapabilityInfo caps;
  const std::pair<const char*, std::vector<std::string>*> sets[] = {
      {"CapInh", &caps.Inheritable}, {"CapPrm", &caps.Permitted}, {"CapEff", &caps.Effective},
      {"CapBnd", &caps.Bounding},    {"CapAmb", &caps.Ambient},
  };
  for (const auto& [key, names] : sets) {
    const std::string_view hex = procfs::FieldOf(status, key);
    // Older kernels have no ambient set, so only this line may be missing; its list then stays
    // empty.
    if (hex.empty() && std::string_view(key) == "CapAmb") continue;
    std::uint64_t mask = 0;
    const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), mask, 16);
    // Comparing end with the end of the field rejects trailing characters, which from_chars would
    // otherwise leave unread without an error.
    if (hex.empty() || ec != std::errc() || end != hex.data() + hex.size()) {
      return base::Unexpected(base::Sprintf("malformed %s %q", key, hex));
    }
    *names = CapabilityNames(mask);
  }
  return caps;
}

// Only the first line, the total over all CPUs, is used. Five words are the least accepted: the
// label, user, nice, system and idle.
base::Result<types::CPUTimes> ParseCPUTimes(std::string_view proc_stat) {
  const auto end = proc_stat.find('\n');
  const auto words = procfs::Words(proc_stat.substr(0, end));
  if (words.size() < 5 || words[0] != "cpu") return base::Unexpected("no cpu line in /proc/stat");
  types::CPUTimes t;
  // user nice system idle iowait irq softirq steal; older kernels have fewer.
  Duration* order[] = {&t.User, &t.Nice, &t.System, &t.Idle, &t.IOWait, &t.IRQ, &t.SoftIRQ, &t.Steal};
  // With just five words the loop ends after idle and the later times keep their defaults; columns
  // after steal are ignored.
  for (std::size_t i = 0; i < 8 && i + 1 < words.size(); ++i) {
    auto v = procfs::ParseUint(words[i + 1]);
    if (!v) return base::Unexpected(base::Error("malformed cpu line in /proc/stat", v.error()));
    *order[i] = Ticks(*v);
  }
  return t;
}

// Each step fills its own part of info and reports its own failure, so the host is returned with
// whatever could be read, next to the error from the Reader.
internal::registry::HostResult LinuxSystem::Host() const {
  types::HostInfo info;
  shared::Reader r;
  utsname u{};
  const bool have_uname = ::uname(&u) == 0;
  // Saved at once, because two steps report a uname failure and the calls made before them may
  // overwrite errno. The value is used only when uname failed.
  const int uname_errno = errno;
  auto uname_err = [&] { return base::Unexpected(platform::SysError("uname", "", uname_errno)); };
  r.Step([&]() -> base::Status {
    if (!have_uname) return uname_err();
    info.Architecture = u.machine;
    return {};
  });
  r.Step([&]() -> base::Status {
    auto boot = procfs::BootTimeSeconds();
    if (!boot) return base::Unexpected(base::Error("failed to get boot time", boot.error()));
    std::int64_t nanos = *boot * 1'000'000'000;
    nanos -= nanos % 10'000'000;
    info.BootTime = LocalTime(nanos);
    return {};
  });
  r.Step([&]() -> base::Status {
    char name[256] = {};
    // One byte less than the zeroed buffer is offered, so the name ends in a NUL even when it is
    // cut short.
    if (::gethostname(name, sizeof name - 1) != 0) return base::Unexpected(platform::SysError("gethostname", "", errno));
    info.Hostname = name;
    return {};
  });
  r.Step([&]() -> base::Status {
    auto net = shared::Network();
    if (!net) return base::Unexpected(net.error());
    info.IPs = std::move(net->IPs);
    info.MACs = std::move(net->MACs);
    return {};
  });
  r.Step([&]() -> base::Status {
    if (!have_uname) return uname_err();
    info.KernelVersion = u.release;
    return {};
  });
  r.Step([&]() -> base::Status {
    // The os-release files come first. If neither kind can be read, the error reported is that of
    // os-release, as text is still in scope in the last branch. A distribution release file that
    // is readable but does not parse is an error, and no further one is tried.
    if (auto text = FirstReadable(sources_.os_release)) {
      info.OS = ParseOSRelease(*text);
      return {};
    } else if (auto rel = FirstReadable(sources_.distrib_release)) {
      auto os = ParseDistribRelease(*rel);
      if (!os) return base::Unexpected(os.error());
      info.OS = *os;
      return {};
    } else {
      return base::Unexpected(base::Error("failed to read the operating system's release", text.error()));
    }
  });
  r.Step([&]() -> base::Status {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // If the conversion fails, the zone fields keep their defaults and the step still succeeds.
    if (::localtime_r(&now, &tm) != nullptr) {
      info.Timezone = tm.tm_zone != nullptr ? tm.tm_zone : "";
      info.TimezoneOffsetSec = tm.tm_gmtoff;
    }
    return {};
  });
  r.Step([&]() -> base::Status {
    // The first file with something left after trimming wins; an unreadable or blank one passes
    // the turn to the next.
    for (const auto& p : sources_.machine_id) {
      auto text = procfs::ReadFile(p, 4096);
      if (!text) continue;
      std::string_view id = *text;
      while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.remove_suffix(1);
      while (!id.empty() && std::isspace(static_cast<unsigned char>(id.front()))) id.remove_prefix(1);
      if (id.empty()) continue;
      info.UniqueID = std::string(id);
      return {};
    }
    // A machine without an identity file has no identity; that is no error.
    return base::Unexpected(types::ErrNotImplemented());
  });
  return internal::registry::HostResult{std::make_shared<LinuxHost>(std::move(info)), r.Err()};
}

base::Result<std::shared_ptr<types::Process>> LinuxSystem::Process(std::int64_t pid) const {
  return LinuxProcess::Open(pid);
}

base::Result<std::shared_ptr<types::Process>> LinuxSystem::Self() const { return LinuxProcess::Open(::getpid()); }

base::Result<std::vector<std::shared_ptr<types::Process>>> LinuxSystem::Processes() const {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return base::Unexpected(platform::SysError("open", "/proc", errno));
  std::vector<std::int64_t> pids;
  while (const dirent* e = ::readdir(d)) {
    // Process directories are the entries with purely numeric names, so others such as "meminfo"
    // fail to parse and are passed over. The pids are collected first, which lets the directory be
    // closed before any process is opened.
    if (auto pid = procfs::ParseInt(e->d_name); pid && *pid > 0) pids.push_back(*pid);
  }
  ::closedir(d);
  std::vector<std::shared_ptr<types::Process>> out;
  for (std::int64_t pid : pids) {
    // A process that ended since the listing is left out.
    if (auto p = LinuxProcess::Open(pid)) out.push_back(std::move(*p));
  }
  return out;
}

// Repeated calls are harmless: the static's initializer runs once, even with several threads,
// whereas a second registration would panic on the filled slots.
void Register() {
  static const bool once = [] {
    internal::registry::Register(std::make_shared<LinuxSystem>());
    return true;
  }();
  (void)once;
}

}  // namespace hostprobe::providers::linux
