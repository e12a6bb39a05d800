/*
 * Gathers host and process facts on Windows through call interfaces that are passed in, which lets
 * the logic run without the system behind it. For a host, SystemHostFacts binds the calls to one
 * function per fact and NewHost runs these in order, keeping what succeeded next to the joined
 * errors. For a process, ReadProcessInfo opens it, reads its times and then, as far as access
 * allows, its image path, parent, arguments and directory. The result is stored in a process
 * object, which opens the process again for each changing figure. Registry values, device paths
 * and file times are converted by separate functions that hold no state of their own.
 */
#include "hostprobe/providers/windows/windows.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "platform/windows/windows.h"

namespace hostprobe::providers::windows {

namespace win = platform::windows;

// A code outside this list gives "unknown" and no error, so the architecture step of NewHost does
// not fail on it.
std::string Architecture(std::uint16_t code) {
  switch (code) {
    case 9: return "x86_64";
    case 5: return "arm";
    case 12: return "arm64";
    case 6: return "ia64";
    case 0: return "x86";
    default: return "unknown";
  }
}

namespace {

base::Error OpenError(std::string_view path, const base::Error& cause) {
  return base::Error(base::Sprintf("failed to open HKLM\\%v", path), cause);
}

base::Error ValueError(std::string_view path, std::string_view name, const base::Error& cause) {
  return base::Error(base::Sprintf("failed to get value of HKLM\\%v\\%v", path, name), cause);
}

// Strict by design of its checks: an empty text, a sign or one foreign character makes the whole
// value 0, so "10a" gives 0, not 10. The limit is tested after each digit, so v stays at or below
// 2^40 before the next multiplication and cannot overflow.
std::int64_t NumberOr0(std::string_view s) {
  std::int64_t v = 0;
  if (s.empty()) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
    if (v > (std::int64_t{1} << 40)) return 0;
  }
  return v;
}

// Changes bytes one for one, so the length stays the same and DevicePathToDrivePath can use an
// offset found in the lowered text on the original. The cast to unsigned char is needed because
// tolower is undefined for negative values.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Adapts a platform key to the Key interface. Both getters go through Query, so an absent value is
// marked in the same way for either type.
class RegistryKey final : public Key {
 public:
  explicit RegistryKey(std::unique_ptr<win::RegistryKey> key) : key_(std::move(key)) {}
  base::Result<std::string> GetString(std::string_view name) const override {
    auto v = Query(name);
    if (!v) return base::Unexpected(v.error());
    return win::StringValue(*v);
  }
  base::Result<std::uint64_t> GetInteger(std::string_view name) const override {
    auto v = Query(name);
    if (!v) return base::Unexpected(v.error());
    return win::IntegerValue(*v);
  }

 private:
  base::Result<win::RegistryValue> Query(std::string_view name) const {
    auto v = key_->QueryValue(name);
    // Only "not found" gets the ValueNotExist detail; other errors pass unchanged. OperatingSystem
    // relies on this to tell an absent UBR from one that could not be read.
    if (!v && win::WinErrorOf(v.error()) == win::kErrorFileNotFound) {
      return base::Unexpected(v.error().WithDetail(ValueNotExist{}));
    }
    return v;
  }
  std::unique_ptr<win::RegistryKey> key_;
};

// Info answers from facts gathered once, while CPU times and memory are read anew on each call.
// Either function may be empty; it is tested first, since calling an empty std::function throws.
class FixedHost final : public types::Host {
 public:
  FixedHost(types::HostInfo info, std::function<base::Result<types::CPUTimes>()> cpu_time,
            std::function<base::Result<types::HostMemoryInfo>()> memory)
      : info_(std::move(info)), cpu_time_(std::move(cpu_time)), memory_(std::move(memory)) {}
  base::Result<types::CPUTimes> CPUTime() const override {
    if (!cpu_time_) return base::Unexpected(types::ErrNotImplemented());
    return cpu_time_();
  }
  types::HostInfo Info() const override { return info_; }
  base::Result<types::HostMemoryInfo> Memory() const override {
    if (!memory_) return base::Unexpected(types::ErrNotImplemented());
    return memory_();
  }

 private:
  types::HostInfo info_;
  std::function<base::Result<types::CPUTimes>()> cpu_time_;
  std::function<base::Result<types::HostMemoryInfo>()> memory_;
};

// The first target of a drive letter, the buffer doubled from 64 units up to
// 1024 while it is too small.
base::Result<std::string> GetDevice(DeviceProvider& devices, char letter) {
  const std::string name = std::string(1, letter) + ":";
  // Tries 64, 128, 256, 512 and 1024 units. Other errors end the loop at once, and at 1024 even a
  // too small buffer is returned as the error.
  for (std::size_t units = 64;; units *= 2) {
    std::u16string buf(units, u'\0');
    auto n = devices.QueryDosDevice(name, buf);
    if (n) {
      buf.resize(std::min<std::size_t>(*n, units));
      // QueryDosDevice may fill in several strings, each ended by a NUL; the cut at the first
      // leaves the current mapping.
      if (const auto nul = buf.find(u'\0'); nul != std::u16string::npos) buf.resize(nul);
      return win::UTF16ToUTF8(buf);
    }
    if (win::WinErrorOf(n.error()) != win::kErrorInsufficientBuffer || units >= 1024) return base::Unexpected(n.error());
  }
}

// The length of target as a prefix of path that ends at a backslash or at
// the end of path, or npos.
std::size_t PrefixMatch(std::string_view lower_path, std::string_view target) {
  // The match must end at a path component, or "\device\harddiskvolume1" would claim files of
  // "\device\harddiskvolume10". An empty target is refused because it is a prefix of everything.
  if (target.empty() || !lower_path.starts_with(target)) return std::string_view::npos;
  if (lower_path.size() == target.size() || lower_path[target.size()] == '\\' || target.back() == '\\') {
    return target.size();
  }
  return std::string_view::npos;
}

}  // namespace

base::Result<std::unique_ptr<Key>> RegistryKeyReader::OpenKey(std::string_view path) const {
  auto key = registry_.OpenLocalMachineKey(path, win::kKeyRead);
  if (!key) return base::Unexpected(key.error());
  return std::unique_ptr<Key>(std::make_unique<RegistryKey>(std::move(*key)));
}

// The key, ProductName, CurrentBuild and some form of the version are required, and the first one
// missing ends the function with an error that names its registry path. Only UBR may be absent.
base::Result<types::OSInfo> OperatingSystem(const KeyReader& reader) {
  const std::string_view path = kCurrentVersionKey;
  auto key = reader.OpenKey(path);
  if (!key) return base::Unexpected(OpenError(path, key.error()));
  types::OSInfo os;
  os.Type = os.Family = os.Platform = "windows";
  auto name = (*key)->GetString("ProductName");
  if (!name) return base::Unexpected(ValueError(path, "ProductName", name.error()));
  os.Name = *name;
  auto major = (*key)->GetInteger("CurrentMajorVersionNumber");
  auto minor = (*key)->GetInteger("CurrentMinorVersionNumber");
  // Both numbers must be readable; if either is not, for whatever reason, the version comes from
  // the CurrentVersion text instead.
  if (major && minor) {
    os.Major = static_cast<std::int64_t>(*major);
    os.Minor = static_cast<std::int64_t>(*minor);
    os.Version = base::Sprintf("%d.%d", os.Major, os.Minor);
  } else {
    auto version = (*key)->GetString("CurrentVersion");
    if (!version) return base::Unexpected(ValueError(path, "CurrentVersion", version.error()));
    os.Version = *version;
    std::vector<std::string_view> parts;
    std::string_view rest = *version;
    // Splits at the first two dots at most: "6.1.7601.2" gives "6", "1" and "7601.2". At least one
    // part is pushed even for an empty text, so parts[0] below exists.
    while (parts.size() < 3) {
      const auto dot = parts.size() < 2 ? rest.find('.') : std::string_view::npos;
      parts.push_back(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    os.Major = NumberOr0(parts[0]);
    if (parts.size() > 1) os.Minor = NumberOr0(parts[1]);
  }
  auto build = (*key)->GetString("CurrentBuild");
  if (!build) return base::Unexpected(ValueError(path, "CurrentBuild", build.error()));
  std::uint64_t ubr = 0;
  if (auto v = (*key)->GetInteger("UBR")) {
    ubr = *v;
  } else if (v.error().Detail<ValueNotExist>() == nullptr) {
    return base::Unexpected(ValueError(path, "UBR", v.error()));
  }
  // A build of "19045" with a UBR of 3803 gives "19045.3803"; without a UBR it gives "19045.0".
  os.Build = base::Sprintf("%v.%d", *build, ubr);
  return os;
}

base::Result<std::string> MachineGUID(const KeyReader& reader) {
  const std::string_view path = kCryptographyKey;
  auto key = reader.OpenKey(path);
  if (!key) return base::Unexpected(OpenError(path, key.error()));
  auto guid = (*key)->GetString("MachineGuid");
  if (!guid) return base::Unexpected(ValueError(path, "MachineGuid", guid.error()));
  return *guid;
}

// Boot time is the current time less the time since start, rounded down to a whole 10 ms.
base::Result<base::Timestamp> BootTime(const base::Result<std::uint64_t>& tick_count_ms, base::Timestamp now) {
  if (!tick_count_ms) return base::Unexpected(base::Error("failed to get boot time", tick_count_ms.error()));
  std::int64_t nanos = now.unix_nanos - static_cast<std::int64_t>(*tick_count_ms) * 1'000'000;
  const std::int64_t rem = nanos % 10'000'000;
  // The remainder has the sign of nanos, so a time before 1970 needs the correction to round down
  // too: 1,234,567,890 becomes 1,230,000,000, and -1 becomes -10,000,000.
  nanos -= rem < 0 ? rem + 10'000'000 : rem;
  return base::Timestamp{nanos, now.offset_seconds};
}

// Nothing is subtracted here: Windows counts idle time within kernel time, so the caller must pass
// kernel time with idle already taken out, or a total would hold it twice.
types::CPUTimes CPUTimesFromSystemTimes(types::Duration idle, types::Duration kernel_minus_idle,
                                        types::Duration user) {
  types::CPUTimes t;
  t.User = user;
  t.System = kernel_minus_idle;
  t.Idle = idle;
  return t;
}

// Built on the first call and shared from then on, which avoids any dependence on the order of
// static initialisation.
const base::Error& ErrDeviceNotFound() {
  static const base::Error e("logical device not found");
  return e;
}

const base::Error& ErrNoDevice() {
  static const base::Error e("not a device path");
  return e;
}

// Removes the session part of a mapped network drive:
// "\device\lanmanredirector\;z:0012\server\share" becomes "\device\lanmanredirector\server\share".
// The part is recognised by a semicolon, one letter and a colon; a target without that pattern, or
// without a backslash after it, is returned unchanged.
std::string FixNetworkDrivePath(std::string_view target) {
  const auto semi = target.find(';');
  const auto colon = target.find(':');
  if (semi == std::string_view::npos || colon == std::string_view::npos || colon != semi + 2) {
    return std::string(target);
  }
  const auto slash = target.find('\\', colon);
  if (slash == std::string_view::npos) return std::string(target);
  // Takes the backslash before the semicolon away as well, since the rest begins with one of its
  // own.
  const std::size_t from = semi > 0 && target[semi - 1] == '\\' ? semi - 1 : semi;
  return std::string(target.substr(0, from)) + std::string(target.substr(slash));
}

// Compares the path with the target of each drive letter from A on, and the first match wins. With
// C: mapped to "\Device\HarddiskVolume3", the path "\Device\HarddiskVolume3\Windows\x.exe" becomes
// "C:\Windows\x.exe". Comparison is in lower case, but the result keeps the case of path.
base::Result<std::string> DevicePathToDrivePath(DeviceProvider& devices, std::string_view path) {
  const std::string lower = Lower(path);
  const bool mup = lower.starts_with("\\device\\mup");
  auto drives = devices.GetLogicalDrives();
  if (!drives) return base::Unexpected(base::Error("GetLogicalDrives", drives.error()));
  // One bit stands for each letter, bit 0 for A; the loop ends early when no higher bit is left.
  for (int bit = 0; bit < 26 && (*drives >> bit) != 0; ++bit) {
    if (((*drives >> bit) & 1) == 0) continue;
    const char letter = static_cast<char>('A' + bit);
    auto device = GetDevice(devices, letter);
    // A drive that cannot be queried is passed over, so it does not keep the others from matching.
    if (!device) continue;
    std::string target = FixNetworkDrivePath(Lower(*device));
    std::size_t matched = PrefixMatch(lower, target);
    if (matched == std::string_view::npos && mup) {
      // The same share can appear under "\device\mup" in the path and under the redirector in the
      // drive's target. Swapping the name gives the target a second chance to match.
      if (const auto at = target.find("lanmanredirector"); at != std::string::npos) {
        target.replace(at, std::string_view("lanmanredirector").size(), "mup");
        matched = PrefixMatch(lower, target);
      }
    }
    if (matched == std::string_view::npos) continue;
    std::string_view rest = path.substr(matched);
    // The separator is written by the next line, so a path equal to the target itself gives the
    // drive's root, "C:\".
    if (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
    return std::string(1, letter) + ":\\" + std::string(rest);
  }
  // 11 is the length of "\device\mup". Without a matching drive, "\Device\Mup\server\share\a" thus
  // becomes the network path "\\server\share\a".
  if (mup) return "\\" + std::string(path.substr(11));
  return base::Unexpected(ErrDeviceNotFound());
}

// Removes every trailing backslash: "C:\dir\" gives "C:\dir", and a drive's root "C:\" gives "C:".
std::string TrimWorkingDirectory(std::string dir) {
  while (!dir.empty() && dir.back() == '\\') dir.pop_back();
  return dir;
}

// File times count steps of 100 ns from 1601. The epoch has to be subtracted before the
// multiplication, because a present-day file time times 100 does not fit in 64 signed bits.
base::Timestamp ProcessStartTime(std::uint64_t creation, std::int32_t offset_seconds) {
  return base::Timestamp{(static_cast<std::int64_t>(creation) - win::kFiletimeUnixEpoch) * 100, offset_seconds};
}

// Prefers the FileVersion text and falls back on the product version of the fixed record when that
// text cannot be read. Without either, the fixed record's error is returned.
base::Result<std::string> KernelVersion(win::VersionCalls& calls) {
  auto data = win::GetFileVersionInfo(calls, kKernelImagePath);
  if (!data) return base::Unexpected(data.error());
  if (auto v = data->QueryValue("FileVersion")) return *v;
  auto fixed = data->GetFixedFileInfo();
  if (!fixed) return base::Unexpected(fixed.error());
  return fixed->ProductVersion();
}

base::Result<win::OwnedHandle> OpenProcess(win::ProcessCalls& calls, std::int64_t pid, std::int64_t self_pid) {
  // The current-process handle is a pseudo handle that needs no closing, so it is wrapped with
  // false where the opened ones below get true.
  if (pid == self_pid) return win::OwnedHandle(calls, calls.GetCurrentProcess(), false);
  std::optional<base::Error> last;
  // The first access mask granted wins. 0x410 and 0x1010 are 0x400 and 0x1000 with one more bit,
  // so the later two ask for less, and a caller must expect that some reads fail on the handle it
  // gets.
  for (std::uint32_t access : {0x410u, 0x1010u, 0x400u, 0x1000u}) {
    auto h = calls.OpenProcess(access, pid);
    if (h) return win::OwnedHandle(calls, *h, true);
    last = h.error();
  }
  // Set whenever this line is reached, since each turn of the loop either returns or stores its
  // error.
  return base::Unexpected(*last);
}

namespace {

// The SID text of a token record of one class, with the step's two texts.
base::Result<std::string> TokenSidText(win::ProcessCalls& calls, win::Handle token, std::uint32_t cls,
                                       const char* query_failed, const char* lookup_failed) {
  auto record = win::GetTokenInformation(calls, token, cls);
  if (!record) return base::Unexpected(base::Error(query_failed, record.error()));
  auto sid = win::TokenSid(*record);
  if (!sid) return base::Unexpected(base::Error(lookup_failed, sid.error()));
  auto text = win::SidToString(*sid);
  if (!text) return base::Unexpected(base::Error(lookup_failed, text.error()));
  // An empty text counts as a failed lookup, so an id returned from here has at least one
  // character.
  if (text->empty()) return base::Unexpected(lookup_failed);
  return text;
}

}  // namespace

base::Result<types::UserInfo> ProcessUser(win::ProcessCalls& calls, std::int64_t pid, std::int64_t self_pid) {
  auto process = OpenProcess(calls, pid, self_pid);
  if (!process) return base::Unexpected(base::Error("OpenProcess failed", process.error()));
  auto t = calls.OpenProcessToken(process->get(), win::kTokenQuery);
  if (!t) return base::Unexpected(base::Error("OpenProcessToken failed", t.error()));
  // Wrapped as soon as it is opened, so that the early returns below need no clean-up of their
  // own. It is declared after process and therefore released before it.
  const win::OwnedHandle token(calls, *t, true);
  auto uid = TokenSidText(calls, token.get(), win::kTokenUser, "GetTokenUser failed", "failed to look up user SID");
  if (!uid) return base::Unexpected(uid.error());
  auto gid = TokenSidText(calls, token.get(), win::kTokenPrimaryGroup, "GetTokenPrimaryGroup failed",
                          "failed to look up primary group SID");
  if (!gid) return base::Unexpected(gid.error());
  types::UserInfo u;
  u.UID = std::move(*uid);
  u.GID = std::move(*gid);
  return u;
}

// new_process is called once for each listed id. One that cannot be read, perhaps because it ended
// after the listing, is left out.
base::Result<std::vector<std::shared_ptr<types::Process>>> Processes(
    win::RawCalls& calls,
    const std::function<base::Result<std::shared_ptr<types::Process>>(std::int64_t)>& new_process) {
  auto ids = win::EnumProcesses(calls);
  if (!ids) return base::Unexpected(base::Error("EnumProcesses", ids.error()));
  std::vector<std::shared_ptr<types::Process>> out;
  std::optional<base::Error> last;
  for (std::uint32_t pid : *ids) {
    // These two ids are passed over before new_process is called, so they count neither as results
    // nor as failures.
    if (pid == 0 || pid == 4) continue;
    auto p = new_process(pid);
    if (p) {
      out.push_back(std::move(*p));
    } else {
      last = p.error();
    }
  }
  // A partial list is a success. The last error is returned only when nothing could be read, and
  // an empty list without a failure stays an empty list.
  if (out.empty() && last) return base::Unexpected(*last);
  return out;
}

// Opening the process and reading its times are required; everything else is optional and leaves
// its field at the default when it fails. Callers should therefore not take an empty Exe, Args or
// CWD as proof that the process has none.
base::Result<types::ProcessInfo> ReadProcessInfo(const ProcessSystem& sys, std::int64_t pid) {
  auto h = OpenProcess(*sys.calls, pid, sys.self_pid);
  if (!h) return base::Unexpected(h.error());
  types::ProcessInfo info;
  info.PID = pid;
  if (auto device = win::GetProcessImageFileName(*sys.raw, h->get())) {
    auto drive = DevicePathToDrivePath(*sys.devices, *device);
    // When no drive matches, the device path itself is kept, so Exe is still filled.
    info.Exe = drive ? std::move(*drive) : std::move(*device);
  }
  auto times = sys.calls->GetProcessTimes(h->get());
  if (!times) return base::Unexpected(times.error());
  info.StartTime = ProcessStartTime(times->creation, 0);
  // Division truncates towards zero, so a negative remainder needs one second less: -1 ns lies in
  // second -1, not 0. The zone is asked for that second, which gives the offset in force when the
  // process started, not today's.
  std::int64_t secs = info.StartTime.unix_nanos / 1'000'000'000;
  if (info.StartTime.unix_nanos % 1'000'000'000 < 0) --secs;
  info.StartTime.offset_seconds = sys.zone_offset ? sys.zone_offset(secs) : 0;

  // Each step needs the one before it: the basic information leads to the parameters, and these
  // hold the sizes and addresses of the two strings, which are read from the other process's
  // memory. Arguments and directory are then tried separately, so one may fail without the other.
  if (auto pbi = win::NtQueryProcessBasicInformation(*sys.calls, h->get())) {
    info.PPID = pbi->InheritedFromUniqueProcessID;
    if (auto params = win::GetUserProcessParams(*sys.calls, h->get(), *pbi)) {
      auto read = [&](std::uint64_t address, std::span<std::uint8_t> dest) {
        return win::ReadProcessMemory(*sys.calls, h->get(), address, dest);
      };
      if (auto line = ReadProcessUnicodeString(read, params->CommandLine.Size, params->CommandLine.Buffer)) {
        if (auto args = SplitCommandline(*line)) info.Args = std::move(*args);
      }
      const win::UnicodeString& cwd = params->CurrentDirectoryPath;
      if (auto dir = ReadProcessUnicodeString(read, cwd.Size, cwd.Buffer)) {
        if (auto text = win::UTF16BytesToString(*dir)) info.CWD = TrimWorkingDirectory(std::move(text->text));
      }
    }
  }
  const auto sep = info.Exe.find_last_of("\\/");
  // "C:\a\b.exe" gives "b.exe", a path without a separator is taken whole, and an unknown path
  // gives ".".
  info.Name = info.Exe.empty() ? "." : sep == std::string::npos ? info.Exe : info.Exe.substr(sep + 1);
  return info;
}

namespace {

// Holds the facts read at creation, so Info and PID still answer after the process has ended.
// Memory, CPU time, user and handle count open the process anew and may fail then. Parent builds a
// new object on each call from the stored parent id.
class WindowsProcess final : public types::Process, public types::OpenHandleCounter {
 public:
  WindowsProcess(ProcessSystem sys, types::ProcessInfo info) : sys_(std::move(sys)), info_(std::move(info)) {}

  std::int64_t PID() const override { return info_.PID; }
  base::Result<types::ProcessInfo> Info() const override { return info_; }
  base::Result<std::shared_ptr<types::Process>> Parent() const override { return NewProcess(sys_, info_.PPID); }
  base::Result<types::UserInfo> User() const override { return ProcessUser(*sys_.calls, info_.PID, sys_.self_pid); }

  base::Result<types::MemoryInfo> Memory() const override {
    auto h = OpenProcess(*sys_.calls, info_.PID, sys_.self_pid);
    if (!h) return base::Unexpected(h.error());
    auto m = sys_.calls->GetProcessMemoryInfo(h->get());
    if (!m) return base::Unexpected(base::Error("GetProcessMemoryInfo failed", m.error()));
    // Virtual carries PrivateUsage, the process's private committed memory, and is not the size of
    // its address space.
    return types::MemoryInfo{.Resident = m->WorkingSetSize, .Virtual = m->PrivateUsage, .Metrics = {}};
  }

  base::Result<types::CPUTimes> CPUTime() const override {
    auto h = OpenProcess(*sys_.calls, info_.PID, sys_.self_pid);
    if (!h) return base::Unexpected(h.error());
    auto t = sys_.calls->GetProcessTimes(h->get());
    if (!t) return base::Unexpected(t.error());
    types::CPUTimes c;
    // These two file times are lengths, not points in time, so no epoch is subtracted as it is for
    // the creation time.
    c.User = win::FiletimeToDuration(t->user);
    c.System = win::FiletimeToDuration(t->kernel);
    return c;
  }

  base::Result<std::int64_t> OpenHandleCount() const override {
    auto h = OpenProcess(*sys_.calls, info_.PID, sys_.self_pid);
    if (!h) return base::Unexpected(h.error());
    auto n = sys_.calls->GetProcessHandleCount(h->get());
    if (!n) return base::Unexpected(base::Error("GetProcessHandleCount failed", n.error()));
    return static_cast<std::int64_t>(*n);
  }

 private:
  ProcessSystem sys_;
  types::ProcessInfo info_;
};

}  // namespace

// Fails only where ReadProcessInfo does, so an object may exist with some of its optional facts
// empty.
base::Result<std::shared_ptr<types::Process>> NewProcess(const ProcessSystem& sys, std::int64_t pid) {
  auto info = ReadProcessInfo(sys, pid);
  if (!info) return base::Unexpected(info.error());
  return std::shared_ptr<types::Process>(std::make_shared<WindowsProcess>(sys, std::move(*info)));
}

// Each step writes only its own field, so a failure costs that field and nothing else. The host is
// created in any case and returned together with the joined errors, if there are any.
internal::registry::HostResult NewHost(const HostFacts& f) {
  types::HostInfo info;
  shared::Reader r;
  r.Step([&]() -> base::Status {
    info.Architecture = f.architecture();
    return {};
  });
  r.Step([&]() -> base::Status {
    auto v = f.boot_time();
    if (!v) return base::Unexpected(v.error());
    info.BootTime = *v;
    return {};
  });
  r.Step([&]() -> base::Status {
    auto v = f.hostname();
    if (!v) return base::Unexpected(v.error());
    info.Hostname = *v;
    return {};
  });
  r.Step([&]() -> base::Status {
    auto v = f.network();
    if (!v) return base::Unexpected(v.error());
    info.IPs = v->IPs;
    info.MACs = v->MACs;
    return {};
  });
  r.Step([&]() -> base::Status {
    auto v = f.kernel_version();
    if (!v) return base::Unexpected(v.error());
    info.KernelVersion = *v;
    return {};
  });
  r.Step([&]() -> base::Status {
    auto v = f.os();
    if (!v) return base::Unexpected(v.error());
    info.OS = *v;
    return {};
  });
  // unused
  r.Step([&]() -> base::Status {
    std::tie(info.Timezone, info.TimezoneOffsetSec) = f.time();
    return {};
  });
  r.Step([&]() -> base::Status {
    auto v = f.unique_id();
    if (!v) return base::Unexpected(v.error());
    info.UniqueID = *v;
    return {};
  });
  // cpu_time and memory are not called here but handed on, so they and whatever they refer to must
  // stay usable as long as the host.
  return internal::registry::HostResult{std::make_shared<FixedHost>(std::move(info), f.cpu_time, f.memory), r.Err()};
}

// Available and Free are the same figure here, and the used amounts are differences: 16 GiB in
// total with 6 available gives 10 used. The page-file figures of Windows describe the commit
// limit, which includes physical memory.
types::HostMemoryInfo HostMemory(const win::MemoryStatusEx& m) {
  types::HostMemoryInfo h;
  h.Total = m.TotalPhys;
  h.Available = h.Free = m.AvailPhys;
  h.Used = m.TotalPhys - m.AvailPhys;
  h.VirtualTotal = m.TotalPageFile;
  h.VirtualFree = m.AvailPageFile;
  h.VirtualUsed = m.TotalPageFile - m.AvailPageFile;
  return h;
}

// Reads nothing yet; every system call waits until NewHost runs its step. The functions hold the
// system pointer, not a copy, and the finished host keeps two of them, so the object behind it
// must outlive the host.
HostFacts SystemHostFacts(const HostSystem& host) {
  HostFacts f;
  win::SystemCalls* system = host.system;
  f.architecture = [system] { return Architecture(system->GetNativeSystemInfo().ProcessorArchitecture); };
  // The clock is read when the step runs, together with the tick count; a time taken at binding
  // would shift the boot time by the delay.
  f.boot_time = [system, now = host.now] { return BootTime(win::GetTickCount64(*system), now()); };
  f.hostname = [system] { return system->GetComputerNameEx(win::kComputerNamePhysicalDnsHostname); };
  f.network = host.network;
  f.kernel_version = [versions = host.versions] { return KernelVersion(*versions); };
  f.os = [registry = host.registry] { return OperatingSystem(*registry); };
  f.time = host.time;
  f.unique_id = [registry = host.registry] { return MachineGUID(*registry); };
  f.cpu_time = [system]() -> base::Result<types::CPUTimes> {
    auto t = win::GetSystemTimes(*system);
    if (!t) return base::Unexpected(t.error());
    return CPUTimesFromSystemTimes(t->idle, t->kernel, t->user);
  };
  f.memory = [system]() -> base::Result<types::HostMemoryInfo> {
    auto m = win::GlobalMemoryStatusEx(*system);
    if (!m) return base::Unexpected(m.error());
    return HostMemory(*m);
  };
  return f;
}

base::Result<std::vector<std::shared_ptr<types::Process>>> WindowsSystem::Processes() const {
  // The namespace is written out because the plain name would find this member function. The
  // lambda holds this only for the duration of the call.
  return windows::Processes(*processes_.raw, [this](std::int64_t pid) { return NewProcess(processes_, pid); });
}

}  // namespace hostprobe::providers::windows
