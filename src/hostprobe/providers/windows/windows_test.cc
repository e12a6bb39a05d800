#include "hostprobe/providers/windows/windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <variant>

#include "base/format.h"
#include "platform/windows/windows.h"

namespace hostprobe::providers::windows {
namespace {

using ::testing::ElementsAre;
namespace win = platform::windows;

// Registry values: a text, an integer, or a value of another type.
struct OtherType {};
using RegValue = std::variant<std::string, std::uint64_t, OtherType>;

// A key holding decoded values. Asking for a value with the wrong getter gives a plain error,
// while an absent name gives one with the ValueNotExist detail. OperatingSystem depends on that
// difference: an absent UBR is tolerated, a mistyped one is not.
class FakeKey final : public Key {
 public:
  explicit FakeKey(std::map<std::string, RegValue, std::less<>> v) : values(std::move(v)) {}
  base::Result<std::string> GetString(std::string_view name) const override {
    auto it = values.find(name);
    if (it == values.end()) return base::Unexpected(Missing());
    if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
    return base::Unexpected("unexpected key value type");
  }
  base::Result<std::uint64_t> GetInteger(std::string_view name) const override {
    auto it = values.find(name);
    if (it == values.end()) return base::Unexpected(Missing());
    if (const auto* u = std::get_if<std::uint64_t>(&it->second)) return *u;
    return base::Unexpected("unexpected key value type");
  }
  static base::Error Missing() {
    return base::Error("The system cannot find the file specified.").WithDetail(ValueNotExist{});
  }
  std::map<std::string, RegValue, std::less<>> values;
};

class FakeRegistry final : public KeyReader {
 public:
  // Key path to value name to value. The transparent comparator lets find take a string_view
  // without building a string first.
  std::map<std::string, std::map<std::string, RegValue, std::less<>>, std::less<>> keys;
  base::Result<std::unique_ptr<Key>> OpenKey(std::string_view path) const override {
    auto it = keys.find(path);
    if (it == keys.end()) return base::Unexpected("The system cannot find the file specified.");
    // The key gets its own copy of the values, so it stays usable whatever later happens to the
    // registry map.
    return std::unique_ptr<Key>(std::make_unique<FakeKey>(it->second));
  }
};

// A registry with both version sources present: the numbers say 10.0 and the text says 6.3, so a
// test can tell which one was used. Passing nullopt leaves UBR out altogether, which differs from
// passing a value of the wrong type.
FakeRegistry Windows10(std::optional<RegValue> ubr) {
  FakeRegistry r;
  auto& v = r.keys[std::string(kCurrentVersionKey)];
  v = {{"ProductName", std::string("Windows 10 Pro")},
       {"CurrentMajorVersionNumber", std::uint64_t{10}},
       {"CurrentMinorVersionNumber", std::uint64_t{0}},
       {"CurrentVersion", std::string("6.3")},
       {"CurrentBuild", std::string("19045")}};
  if (ubr) v.emplace("UBR", *ubr);
  r.keys[std::string(kCryptographyKey)] = {{"MachineGuid", std::string("e5f1-guid")}};
  return r;
}

TEST(OperatingSystem, RegistryCases) {
  // The build joins two values, "19045" and the integer 3803, into "19045.3803". The version comes
  // from the two numbers although CurrentVersion still says 6.3.
  auto os = OperatingSystem(Windows10(RegValue(std::uint64_t{3803})));
  ASSERT_TRUE(os) << os.error().Text();
  EXPECT_EQ(os->Type, "windows");
  EXPECT_EQ(os->Family, "windows");
  EXPECT_EQ(os->Platform, "windows");
  EXPECT_EQ(os->Name, "Windows 10 Pro");
  EXPECT_EQ(os->Version, "10.0");
  EXPECT_EQ(os->Build, "19045.3803");
  EXPECT_EQ(os->Patch, 0);

  // Without a major number the version text is split.
  FakeRegistry old = Windows10(std::nullopt);
  // Just the major number goes; the minor number 0 is still in the key. The expected Minor of 3
  // therefore shows that the text supplies both parts once the major is absent.
  old.keys[std::string(kCurrentVersionKey)].erase("CurrentMajorVersionNumber");
  os = OperatingSystem(old);
  ASSERT_TRUE(os);
  EXPECT_EQ(os->Version, "6.3");
  EXPECT_EQ(os->Major, 6);
  EXPECT_EQ(os->Minor, 3);
  // With no UBR the revision is written as 0 and the step still succeeds.
  EXPECT_EQ(os->Build, "19045.0");

  // UBR exists here but is neither text nor integer, so the whole step fails instead of falling
  // back to ".0".
  auto wrong = OperatingSystem(Windows10(RegValue(OtherType{})));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(),
            "failed to get value of HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\UBR: "
            "unexpected key value type");
  // With no keys at all the failure comes from opening, and the message says "failed to open" with
  // the key's path, not "failed to get value" with a value's name.
  FakeRegistry none;
  auto closed = OperatingSystem(none);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(),
            "failed to open HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion: "
            "The system cannot find the file specified.");

  auto guid = MachineGUID(Windows10(std::nullopt));
  ASSERT_TRUE(guid);
  EXPECT_EQ(*guid, "e5f1-guid");
}

// A complete set of host steps over the given registry. The lambdas keep a reference to reg, so it
// must outlive the facts. The cpu_time and memory steps are left unset, which NewHost accepts
// without reporting an error.
HostFacts Facts(const FakeRegistry& reg) {
  HostFacts f;
  f.architecture = [] { return Architecture(9); };
  // 10,000,000,009 ns minus 1,234 ms is 8,766,000,009 ns; rounded down to a multiple of 10 ms that
  // is 8,760,000,000, the value NewHost's test expects.
  f.boot_time = [] { return BootTime(std::uint64_t{1'234}, base::Timestamp{10'000'000'009, 3600}); };
  f.hostname = [] { return std::string("win1"); };
  f.network = [] { return shared::NetworkInfo{{"10.0.0.5/24"}, {"00:1a:2b:3c:4d:5e:6f:70"}}; };
  f.kernel_version = [] { return std::string("10.0.19041.3120"); };
  f.os = [&reg] { return OperatingSystem(reg); };
  f.time = [] { return std::pair<std::string, std::int64_t>("CET", 3600); };
  f.unique_id = [&reg] { return MachineGUID(reg); };
  return f;
}

TEST(NewHost, CombinedErrors) {
  const FakeRegistry good = Windows10(RegValue(std::uint64_t{1}));
  auto h = NewHost(Facts(good));
  ASSERT_FALSE(h.error) << h.error->Text();
  const types::HostInfo info = h.host->Info();
  EXPECT_EQ(info.Architecture, "x86_64");
  EXPECT_EQ(info.BootTime.unix_nanos, 8'760'000'000);
  EXPECT_EQ(info.UniqueID, "e5f1-guid");
  EXPECT_EQ(info.MACs.size(), 1u);

  // One bad registry value costs just the OS fact: the result still carries a host, with OS empty,
  // next to the combined error.
  const FakeRegistry wrong = Windows10(RegValue(OtherType{}));
  h = NewHost(Facts(wrong));
  ASSERT_TRUE(h.error);
  EXPECT_EQ(h.error->Text(),
            "1 error: failed to get value of HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\UBR: "
            "unexpected key value type");
  EXPECT_FALSE(h.host->Info().OS);

  // Three steps fail but two are counted, because the hostname's ErrNotImplemented is left out.
  // The kernel version's message comes before the machine GUID's, following the order of the steps
  // and not the order of assignment here.
  HostFacts two = Facts(good);
  two.kernel_version = [] { return base::Result<std::string>(base::Unexpected("GetFileVersionInfoSize failed: x")); };
  FakeRegistry no_crypto = good;
  no_crypto.keys.erase(std::string(kCryptographyKey));
  // Captured by reference, so no_crypto has to live until NewHost has run the step.
  two.unique_id = [&no_crypto] { return MachineGUID(no_crypto); };
  two.hostname = [] { return base::Result<std::string>(base::Unexpected(types::ErrNotImplemented())); };
  h = NewHost(two);
  ASSERT_TRUE(h.error);
  EXPECT_EQ(h.error->Text(),
            "2 errors: GetFileVersionInfoSize failed: x; "
            "failed to open HKLM\\SOFTWARE\\Microsoft\\Cryptography: The system cannot find the file specified.");
  // The zone is always filled; a fact that is not implemented is no error.
  EXPECT_EQ(h.host->Info().Timezone, "CET");
  EXPECT_TRUE(h.host->Info().Hostname.empty());
  // A failed tick count passes through with a prefix; the clock value plays no part then.
  EXPECT_EQ(BootTime(base::Unexpected(base::Error("tick")), base::Timestamp{}).error().Text(),
            "failed to get boot time: tick");
}

TEST(Architecture, Table) {
  // 0xFFFF stands for a code outside the table and must give "unknown", not an error.
  const std::pair<std::uint16_t, const char*> cases[] = {{9, "x86_64"}, {5, "arm"},  {12, "arm64"},
                                                         {6, "ia64"},   {0, "x86"}, {0xFFFF, "unknown"}};
  for (const auto& [code, name] : cases) EXPECT_EQ(Architecture(code), name) << code;
  // The wrapper already took idle out of kernel time.
  using namespace std::chrono_literals;
  // Idle 5 s, system 2 s and user 3 s add up to 10 s. Were idle subtracted a second time, System
  // would be -3 s and the total 5 s.
  const types::CPUTimes t = CPUTimesFromSystemTimes(5s, 2s, 3s);
  EXPECT_EQ(t.System, 2s);
  EXPECT_EQ(t.Total(), 10s);
}

// A table of drive letters and the device each one points at. A letter listed in needs refuses
// buffers that are too small, which drives the caller's buffer growth, and every query is logged
// with its buffer size.
class FakeDevices final : public DeviceProvider {
 public:
  std::map<char, std::u16string> drives;
  std::map<char, std::size_t> needs;  // a buffer of at least this many units
  std::vector<std::pair<char, std::size_t>> queries;

  base::Result<std::uint32_t> GetLogicalDrives() override {
    std::uint32_t mask = 0;
    // One bit per letter counted from A: C is 1 << 2, so drives C, D and Z give the mask
    // 0x200000C.
    for (const auto& [d, t] : drives) mask |= 1u << (d - 'A');
    return mask;
  }
  base::Result<std::uint32_t> QueryDosDevice(std::string_view name, std::span<char16_t> buf) override {
    const char d = name[0];
    // Logged before the size check, so refused attempts appear in the log too.
    queries.emplace_back(d, buf.size());
    if (auto n = needs.find(d); n != needs.end() && buf.size() < n->second) {
      // The error code matters more than the text here: it tells the caller that a larger buffer
      // may help.
      return base::Unexpected(win::RawCallError(win::kErrorInsufficientBuffer, "buffer too small"));
    }
    const std::u16string& t = drives.at(d);
    std::copy(t.begin(), t.end(), buf.begin());
    buf[t.size()] = u'\0';
    // The count covers the target, its NUL and the further NUL that ends the list of targets. A
    // caller must cut at the first NUL and not take the count as the text's length.
    return static_cast<std::uint32_t>(t.size() + 2);
  }
};

TEST(DevicePathToDrivePath, Mapping) {
  FakeDevices dev;
  dev.drives = {{'C', u"\\Device\\HarddiskVolume1"},
                {'D', u"\\Device\\HarddiskVolume10"},
                {'Z', u"\\Device\\LanmanRedirector\\;Z:0000000000012345\\server\\share"}};
  struct Case {
    const char* path;
    const char* want;
  };
  // The second row also shows that devices match without regard to case. In the third, Z:'s target
  // loses its ";Z:…" part and then names the same server and share as the Mup path, so the drive
  // letter wins. The fourth share is not mapped and becomes a \\server path.
  const Case cases[] = {
      {"\\Device\\HarddiskVolume1\\Windows\\x.exe", "C:\\Windows\\x.exe"},
      // Volume 1 must not take volume 10's paths.
      {"\\device\\harddiskvolume10\\x.exe", "D:\\x.exe"},
      {"\\Device\\Mup\\server\\share\\a.exe", "Z:\\a.exe"},
      {"\\Device\\Mup\\other\\share\\a.exe", "\\\\other\\share\\a.exe"},
  };
  for (const auto& c : cases) {
    auto got = DevicePathToDrivePath(dev, c.path);
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(*got, c.want);
  }
  // Compared by identity with SameAs and not by text, since callers need to recognise this case.
  auto none = DevicePathToDrivePath(dev, "\\Device\\HarddiskVolume7\\x.exe");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().SameAs(ErrDeviceNotFound()));

  // A drive whose device needs more than 1024 units is skipped.
  dev.queries.clear();
  dev.needs['C'] = 2048;
  // C: would match, but its target never fits. The search then moves on to D: and Z:, and volume 1
  // must not fall to D:'s volume 10, so the path stays unmapped.
  none = DevicePathToDrivePath(dev, "\\Device\\HarddiskVolume1\\x.exe");
  ASSERT_FALSE(none);
  // The buffer doubles from 64 to 1024 units and then C: is given up, five attempts in all. Just
  // the first five queries are compared because those for the other drives follow.
  EXPECT_THAT(std::vector(dev.queries.begin(), dev.queries.begin() + 5),
              ElementsAre(std::pair('C', 64u), std::pair('C', 128u), std::pair('C', 256u), std::pair('C', 512u),
                          std::pair('C', 1024u)));

  EXPECT_EQ(FixNetworkDrivePath("\\device\\lanmanredirector\\;z:0000000000012345\\server\\share"),
            "\\device\\lanmanredirector\\server\\share");
  // Without a ";" part the target comes back unchanged.
  EXPECT_EQ(FixNetworkDrivePath("\\device\\harddiskvolume1"), "\\device\\harddiskvolume1");
  // Two letters before the colon are not a drive, so ";zz:1" is kept as an ordinary part of the
  // path.
  EXPECT_EQ(FixNetworkDrivePath("\\device\\x\\;zz:1\\a"), "\\device\\x\\;zz:1\\a");
}

// UTF-16 as little-endian bytes with no terminator, the way a counted string lies in another
// process's memory. Wide, further down, adds the NUL.
std::vector<std::uint8_t> U16(std::u16string_view s) {
  std::vector<std::uint8_t> out;
  for (char16_t c : s) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

TEST(ProcessFacts, CommandLineDirectoryAndStart) {
  auto args = SplitCommandline(U16(u"\"C:\\Program Files\\a.exe\" -x \"a b\""));
  ASSERT_TRUE(args);
  EXPECT_THAT(*args, ElementsAre("C:\\Program Files\\a.exe", "-x", "a b"));
  // An empty command line is no arguments, never the agent's own path.
  for (const auto& bytes : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0, 0}, std::vector<std::uint8_t>{0}}) {
    auto none = SplitCommandline(bytes);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  // An odd count loses its last byte; no NUL needed.
  auto odd = U16(u"a b");
  // Seven bytes: three whole units and a stray 0x41, which must not turn into a third argument or
  // extend "b".
  odd.push_back(0x41);
  EXPECT_THAT(*SplitCommandline(odd), ElementsAre("a", "b"));

  // The buffer is the byte length rounded up to whole units plus two bytes for a terminator: 4 + 2
  // = 6, and 5 becomes 6 + 2 = 8.
  EXPECT_EQ(UnicodeStringBuffer(4).size(), 6u);
  EXPECT_EQ(UnicodeStringBuffer(5).size(), 8u);
  std::size_t calls = 0;
  // Delivers one byte less than asked on every call. The later text "(9/10)" shows that the span
  // passed in is the counted length of 10, without the terminator's two bytes.
  auto short_read = [&](std::uint64_t, std::span<std::uint8_t> dst) -> base::Result<std::size_t> {
    ++calls;
    return dst.size() - 1;
  };
  auto r = ReadProcessUnicodeString(short_read, 10, 0x1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unicode string: short read: (9/10)");
  // A length of zero returns just the two-byte terminator and does not read at all, which is why
  // calls stays at 1 even though this reader could not have succeeded.
  r = ReadProcessUnicodeString(short_read, 0, 0x1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(calls, 1u);

  EXPECT_EQ(TrimWorkingDirectory("C:\\Work\\"), "C:\\Work");
  EXPECT_EQ(TrimWorkingDirectory("C:\\"), "C:");
  // FILETIME counts 100 ns units from 1601. Taking away 116444736000000000, the count at the Unix
  // epoch, leaves 10,000,000 units, which is one second or 1,000,000,000 ns.
  EXPECT_EQ(ProcessStartTime(116444736000000000 + 10'000'000, 0).unix_nanos, 1'000'000'000);
}

// The platform registry as raw typed values; every key handed out is
// counted until it is closed.
class FakeRawRegistry final : public win::Registry {
 public:
  // Values are a type and raw bytes, so RegistryKeyReader's own decoding is exercised, which
  // FakeRegistry bypasses.
  std::map<std::string, std::map<std::string, win::RegistryValue, std::less<>>, std::less<>> keys;
  // Mutable because the interface's methods are const, yet opening and closing keys must be
  // counted.
  mutable int open = 0;
  mutable std::vector<std::uint32_t> access;

  // Counts itself open for as long as it lives. It refers to the registry's values without copying
  // them, so a key's map must not be removed while a handle to it exists.
  class RawKey final : public win::RegistryKey {
   public:
    RawKey(const FakeRawRegistry& r, const std::map<std::string, win::RegistryValue, std::less<>>& v)
        : reg_(r), values_(v) {
      ++reg_.open;
    }
    ~RawKey() override { --reg_.open; }
    base::Result<win::RegistryValue> QueryValue(std::string_view name) const override {
      auto it = values_.find(name);
      if (it == values_.end()) {
        // A bare system error code with no ValueNotExist detail. Turning this code into that
        // detail is RegistryKeyReader's work, and the missing-UBR check further down depends on
        // it.
        return base::Unexpected(win::RawCallError(win::kErrorFileNotFound, "The system cannot find the file specified."));
      }
      return it->second;
    }

   private:
    const FakeRawRegistry& reg_;
    const std::map<std::string, win::RegistryValue, std::less<>>& values_;
  };

  base::Result<std::unique_ptr<win::RegistryKey>> OpenLocalMachineKey(std::string_view path,
                                                                      std::uint32_t mask) const override {
    // The mask is recorded before the lookup, so an attempt on an absent key counts as well.
    access.push_back(mask);
    auto it = keys.find(path);
    if (it == keys.end()) {
      return base::Unexpected(win::RawCallError(win::kErrorFileNotFound, "The system cannot find the file specified."));
    }
    return std::unique_ptr<win::RegistryKey>(std::make_unique<RawKey>(*this, it->second));
  }
};

// Like U16 but with the terminating NUL that registry texts and version texts carry here.
std::vector<std::uint8_t> Wide(std::u16string_view s) {
  std::vector<std::uint8_t> out;
  for (char16_t u : s) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  out.insert(out.end(), {0, 0});
  return out;
}

TEST(RegistryKeyReader, TypedValuesThroughThePlatformRegistry) {
  FakeRawRegistry raw;
  auto& v = raw.keys[std::string(kCurrentVersionKey)];
  // Each number is little-endian: UBR's bytes 9a 08 are 0x089a, or 2202. It is stored as 64 bits
  // while the version numbers have 32, and the GUID below is an expandable string, so all four
  // supported types are read. CurrentVersion is absent because a major number makes it
  // unnecessary.
  v = {{"ProductName", {win::kRegSz, Wide(u"Windows Server 2022")}},
       {"CurrentMajorVersionNumber", {win::kRegDword, {10, 0, 0, 0}}},
       {"CurrentMinorVersionNumber", {win::kRegDword, {0, 0, 0, 0}}},
       {"CurrentBuild", {win::kRegSz, Wide(u"20348")}},
       {"UBR", {win::kRegQword, {0x9a, 0x08, 0, 0, 0, 0, 0, 0}}}};
  raw.keys[std::string(kCryptographyKey)] = {{"MachineGuid", {win::kRegExpandSz, Wide(u"8f1c-guid")}}};
  const RegistryKeyReader reader(raw);

  auto os = OperatingSystem(reader);
  ASSERT_TRUE(os) << os.error().Text();
  EXPECT_EQ(os->Name, "Windows Server 2022");
  EXPECT_EQ(os->Version, "10.0");
  EXPECT_EQ(os->Build, "20348.2202");
  EXPECT_EQ(MachineGUID(reader).value(), "8f1c-guid");
  // Checked while the results are still in use: they own their text and keep no key open.
  EXPECT_EQ(raw.open, 0);
  // Two entries mean that OperatingSystem read all its values through a single opening of its key,
  // and MachineGUID opened one more.
  EXPECT_EQ(raw.access, (std::vector<std::uint32_t>{0x20019, 0x20019}));

  // A missing UBR is ".0"; one stored as a text fails the step; either way
  // the key is closed again.
  v.erase("UBR");
  EXPECT_EQ(OperatingSystem(reader).value().Build, "20348.0");
  // The text "2202" is not parsed as a number; the registry type decides, and type 1 is refused.
  v["UBR"] = {win::kRegSz, Wide(u"2202")};
  auto wrong = OperatingSystem(reader);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(),
            "failed to get value of HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\UBR: "
            "registry value of type 1 is not an integer");
  // UBR still has the wrong type at this point, so the message about ProductName also shows that
  // the name is read before UBR. Unlike UBR, a missing name fails the step.
  v.erase("ProductName");
  EXPECT_EQ(OperatingSystem(reader).error().Text(),
            "failed to get value of HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProductName: "
            "The system cannot find the file specified.");
  // Still zero after the failed reads as well, so no error path leaves a key open.
  EXPECT_EQ(raw.open, 0);

  // This platform's registry refuses every key, and the host says why.
  EXPECT_EQ(MachineGUID(RegistryKeyReader()).error().Text(),
            "failed to open HKLM\\SOFTWARE\\Microsoft\\Cryptography: "
            "windows registry is not available on this platform");
}

// A version resource laid out by hand: the translation table at 8, the
// file-version text at 16 and the fixed information at 96.
class FakeKernelImage final : public win::VersionCalls {
 public:
  // Cleared to hide the text block, which forces the fall back to the fixed information.
  bool with_text = true;
  // Cleared to make the very first call fail, as for an image without version information.
  bool readable = true;
  std::u16string asked;
  // The regions must not overlap. The text takes 39 units with its NUL, 78 bytes from 16 to 94,
  // just short of the fixed information at 96, whose 52 bytes end at 148 within the 160.
  std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(160, 0);
    // Two little-endian words, 0x0409 and 0x04b0. Printed as hex they form "040904b0", the name of
    // the block under which the text is looked up.
    const std::uint8_t lang[] = {0x09, 0x04, 0xb0, 0x04};
    std::memcpy(b.data() + 8, lang, 4);
    const auto text = Wide(u"10.0.20348.2202 (WinBuild.160101.0800)");
    std::memcpy(b.data() + 16, text.data(), text.size());
    // Stored at offset 16 of the fixed information, the product version. Its build 20300 differs
    // on purpose of the check from the text's 20348, so the result reveals which source was read.
    const std::uint32_t pv[] = {0x000A0000, 0x4F4C089A};  // 10.0.20300.2202
    std::memcpy(b.data() + 96 + 16, pv, sizeof pv);
    return b;
  }();
  base::Result<std::uint32_t> GetFileVersionInfoSize(std::u16string_view path) override {
    asked = path;
    if (!readable) return base::Unexpected(win::RawCallError(1812, "The specified image file did not contain a resource section."));
    return static_cast<std::uint32_t>(bytes.size());
  }
  base::Status GetFileVersionInfo(std::u16string_view, std::span<std::uint8_t> data) override {
    // Copies as many bytes as the caller's buffer holds, so that buffer may not be larger than the
    // size reported by GetFileVersionInfoSize.
    std::memcpy(data.data(), bytes.data(), data.size());
    return {};
  }
  base::Result<win::VersionBlock> VerQueryValue(std::span<const std::uint8_t> d, std::u16string_view sub) override {
    // The returned blocks point into the caller's data, which must stay alive while they are read.
    // The length is in bytes for the table and the fixed information, but in units with the NUL
    // for the text.
    if (sub == u"\\VarFileInfo\\Translation") return win::VersionBlock{d.data() + 8, 4};
    if (sub == u"\\StringFileInfo\\040904b0\\FileVersion" && with_text) return win::VersionBlock{d.data() + 16, 39};
    if (sub == u"\\") return win::VersionBlock{d.data() + 96, 52};
    return base::Unexpected(win::RawCallError(1813, "The specified resource type cannot be found in the image file."));
  }
};

TEST(KernelVersion, FileVersionTextElseProductVersion) {
  FakeKernelImage image;
  EXPECT_EQ(KernelVersion(image).value(), "10.0.20348.2202 (WinBuild.160101.0800)");
  EXPECT_EQ(image.asked, u"C:\\Windows\\System32\\ntoskrnl.exe");
  // With the text gone, the two product-version numbers split into 16-bit halves: 0x000A0000 is 10
  // and 0, 0x4F4C089A is 20300 and 2202.
  image.with_text = false;
  EXPECT_EQ(KernelVersion(image).value(), "10.0.20300.2202");
  image.readable = false;
  EXPECT_EQ(KernelVersion(image).error().Text(),
            "GetFileVersionInfoSize failed: The specified image file did not contain a resource section.");
  EXPECT_EQ(KernelVersion(win::SystemVersionCalls()).error().Text(),
            "GetFileVersionInfoSize failed: windows file version information is not available on this platform");
}

// A SID in its binary form: revision 1, the number of sub-authorities, a six-byte authority with
// the value in its last byte, then each sub-authority as four little-endian bytes. Authority 5
// with five parts takes 8 + 5 * 4 = 28 bytes and prints as S-1-5-….
std::vector<std::uint8_t> Sid(std::uint8_t authority, std::vector<std::uint32_t> subs) {
  std::vector<std::uint8_t> s = {1, static_cast<std::uint8_t>(subs.size()), 0, 0, 0, 0, 0, authority};
  for (std::uint32_t v : subs) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return s;
}

// Processes with tokens; the calls made and every handle still open are
// recorded.
class FakeProcesses final : public win::UnavailableProcessCalls {
 public:
  std::vector<std::uint32_t> masks;  // OpenProcess attempts
  // The information class of each GetTokenInformation call, in order, including calls that fail.
  std::vector<std::uint32_t> classes;
  // Compared for equality, not as a set of bits; 0 matches none of the masks tried and so refuses
  // the process altogether.
  std::uint32_t granted = 0x400;     // the one mask that opens
  bool token_opens = true;
  std::optional<std::uint32_t> failing_class;
  std::vector<std::uint8_t> user = Sid(5, {21, 1004336348, 1177238915, 682003330, 1001});
  std::vector<std::uint8_t> group = Sid(5, {21, 1004336348, 1177238915, 682003330, 513});
  // Handles issued and not yet closed. The current-process handle is never entered, so passing it
  // to CloseHandle would fail the test.
  std::map<win::Handle, int> open;
  win::Handle next = 100;

  win::Handle GetCurrentProcess() override { return ~win::Handle{0}; }
  base::Result<win::Handle> OpenProcess(std::uint32_t access, std::int64_t) override {
    masks.push_back(access);
    if (access != granted) return base::Unexpected(win::RawCallError(5, "Access is denied."));
    return Issue();
  }
  base::Result<win::Handle> OpenProcessToken(win::Handle process, std::uint32_t access) override {
    EXPECT_EQ(access, win::kTokenQuery);
    // The process must still be open when its token is asked for, unless it is the current-process
    // handle.
    EXPECT_TRUE(process == ~win::Handle{0} || open.contains(process));
    if (!token_opens) return base::Unexpected(win::RawCallError(5, "Access is denied."));
    return Issue();
  }
  base::Result<std::uint32_t> GetTokenInformation(win::Handle, std::uint32_t cls, std::span<std::uint8_t> buf,
                                                  std::uint32_t& needed) override {
    classes.push_back(cls);
    if (failing_class == cls) return base::Unexpected(win::RawCallError(87, "The parameter is incorrect."));
    const auto& sid = cls == win::kTokenUser ? user : group;
    // A 16-byte record head followed by the SID, 16 + 28 = 44 bytes with the default SIDs.
    const std::size_t want = 16 + sid.size();
    if (buf.size() < want) {
      // Reports the required size along with the error, so a caller can try again with a buffer
      // that fits.
      needed = static_cast<std::uint32_t>(want);
      return base::Unexpected(win::RawCallError(win::kErrorInsufficientBuffer, "The data area passed to a system call is too small."));
    }
    // The record begins with the SID's absolute address, and the SID lies behind it in the same
    // buffer. Moving or freeing the buffer before the SID has been converted would leave that
    // address dangling.
    const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(buf.data() + 16));
    std::memcpy(buf.data(), &address, 8);
    std::memcpy(buf.data() + 16, sid.data(), sid.size());
    return static_cast<std::uint32_t>(want);
  }
  base::Result<win::Account> LookupAccountSid(std::span<const std::uint8_t>) override {
    return win::Account{"WIN1", "alice"};
  }
  void CloseHandle(win::Handle h) override {
    EXPECT_EQ(open.erase(h), 1u) << "closed twice or never opened: " << h;
  }

 private:
  win::Handle Issue() {
    // Numbers are not reused, so closing a handle twice cannot be mistaken for closing a newer
    // one.
    open[next] = 1;
    return next++;
  }
};

TEST(ProcessUser, SidsOfTheTokenAndEveryHandleClosed) {
  FakeProcesses p;
  auto u = ProcessUser(p, 42, 7);
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->UID, "S-1-5-21-1004336348-1177238915-682003330-1001");
  EXPECT_EQ(u->GID, "S-1-5-21-1004336348-1177238915-682003330-513");
  EXPECT_TRUE(u->EUID.empty() && u->SUID.empty() && u->EGID.empty() && u->SGID.empty());
  // The attempts stop at the first mask granted; 0x1000 is not tried once 0x400 has opened the
  // process.
  EXPECT_EQ(p.masks, (std::vector<std::uint32_t>{0x410, 0x1010, 0x400}));
  // The user's record, then the primary group's.
  EXPECT_EQ(p.classes, (std::vector<std::uint32_t>{1, 5}));
  EXPECT_TRUE(p.open.empty());

  // The own process needs no opening.
  FakeProcesses self;
  ASSERT_TRUE(ProcessUser(self, 7, 7));
  EXPECT_TRUE(self.masks.empty());
  EXPECT_TRUE(self.open.empty());

  struct Case {
    std::function<void(FakeProcesses&)> setup;
    std::string want;
  };
  // The cases fail ever later: opening the process, opening its token, reading either record, then
  // converting either SID. The last two damage the SID itself, with a revision of 2 and with a
  // count of 16 sub-authorities where five are stored.
  const Case failures[] = {
      {[](FakeProcesses& f) { f.granted = 0; }, "OpenProcess failed: Access is denied."},
      {[](FakeProcesses& f) { f.token_opens = false; }, "OpenProcessToken failed: Access is denied."},
      {[](FakeProcesses& f) { f.failing_class = win::kTokenUser; }, "GetTokenUser failed: The parameter is incorrect."},
      {[](FakeProcesses& f) { f.failing_class = win::kTokenPrimaryGroup; },
       "GetTokenPrimaryGroup failed: The parameter is incorrect."},
      {[](FakeProcesses& f) { f.user[0] = 2; }, "failed to look up user SID: The parameter is incorrect."},
      {[](FakeProcesses& f) { f.group[1] = 16; }, "failed to look up primary group SID: invalid address"},
  };
  for (const auto& c : failures) {
    FakeProcesses f;
    c.setup(f);
    auto r = ProcessUser(f, 42, 7);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
    // The later the failure, the more handles were open when it struck; none may remain in any
    // case.
    EXPECT_TRUE(f.open.empty()) << c.want;
  }
  FakeProcesses none;
  // No attempt can succeed now, so all four masks are tried in order before the last error is
  // returned.
  none.granted = 0;
  ASSERT_FALSE(ProcessUser(none, 42, 7));
  EXPECT_EQ(none.masks, (std::vector<std::uint32_t>{0x410, 0x1010, 0x400, 0x1000}));
  EXPECT_EQ(ProcessUser(win::SystemProcessCalls(), 7, 7).error().Text(),
            "OpenProcessToken failed: windows process token is not available on this platform");
}

// Enough of a process to be listed; the tests look at the identifier alone.
class ListedProcess final : public types::Process {
 public:
  explicit ListedProcess(std::int64_t pid) : pid_(pid) {}
  base::Result<types::CPUTimes> CPUTime() const override { return types::CPUTimes{}; }
  base::Result<types::ProcessInfo> Info() const override { return types::ProcessInfo{}; }
  base::Result<types::MemoryInfo> Memory() const override { return types::MemoryInfo{}; }
  std::int64_t PID() const override { return pid_; }
  base::Result<std::shared_ptr<types::Process>> Parent() const override { return base::Unexpected("none"); }
  base::Result<types::UserInfo> User() const override { return types::UserInfo{}; }

 private:
  std::int64_t pid_;
};

// A process table with fixed contents, or a refusal when fails is set.
class ListedIds final : public win::RawCalls {
 public:
  std::vector<std::uint32_t> ids;
  bool fails = false;
  base::Result<std::uint32_t> EnumProcesses(std::span<std::uint32_t> table) override {
    if (fails) return base::Unexpected(win::RawCallError(5, "Access is denied."));
    std::copy(ids.begin(), ids.end(), table.begin());
    // The result is in bytes, not entries: five identifiers give 20, which the caller has to
    // divide by four.
    return static_cast<std::uint32_t>(ids.size() * 4);
  }
  base::Result<std::uint32_t> GetProcessImageFileNameA(win::Handle, std::span<char>) override { return 0u; }
};

TEST(Processes, SkipsIdleAndSystemAndKeepsWhatOpens) {
  ListedIds list;
  list.ids = {0, 4, 8, 12, 16};
  std::vector<std::int64_t> tried;
  auto open = [&](std::int64_t pid) -> base::Result<std::shared_ptr<types::Process>> {
    tried.push_back(pid);
    // One process that cannot be opened is left out of the list and does not fail it, as long as
    // another one opens.
    if (pid == 12) return base::Unexpected(base::Sprintf("OpenProcess %d: Access is denied.", pid));
    return std::shared_ptr<types::Process>(std::make_shared<ListedProcess>(pid));
  };
  auto all = Processes(list, open);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0]->PID(), 8);
  EXPECT_EQ((*all)[1]->PID(), 16);
  // The empty slots of the table are 0 and never tried.
  EXPECT_EQ(tried, (std::vector<std::int64_t>{8, 12, 16}));

  auto refuse = [](std::int64_t pid) -> base::Result<std::shared_ptr<types::Process>> {
    return base::Unexpected(base::Sprintf("OpenProcess %d: Access is denied.", pid));
  };
  // Every process is refused here; of the errors for 8, 12 and 16 the last is returned.
  EXPECT_EQ(Processes(list, refuse).error().Text(), "OpenProcess 16: Access is denied.");
  list.ids = {0, 4};
  // Nothing was attempted, so there is no error to report: an empty list counts as success, unlike
  // the case before.
  auto only_system = Processes(list, refuse);
  ASSERT_TRUE(only_system);
  EXPECT_TRUE(only_system->empty());
  list.fails = true;
  EXPECT_EQ(Processes(list, open).error().Text(), "EnumProcesses: Access is denied.");
  EXPECT_EQ(Processes(win::SystemRawCalls(), open).error().Text(),
            "EnumProcesses: windows process enumeration is not available on this platform");
}

// Writes v as eight little-endian bytes at an offset; b must already reach to at + 8.
void Put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Processes whose memory is a set of regions, with an image name each; the
// handles handed out are tracked until closed.
class FakeWinProcesses final : public win::UnavailableProcessCalls, public win::RawCalls {
 public:
  // One process and the switches that make single facts unreadable: an empty image, times or basic
  // set to false, or a region taken out of memory.
  struct Proc {
    std::string image;           // empty: unreadable
    std::int64_t parent = 0;
    bool times = true;
    bool basic = true;
    // Start address to the bytes stored there.
    std::map<std::uint64_t, std::vector<std::uint8_t>> memory;
  };
  std::map<std::int64_t, Proc> procs;
  std::map<win::Handle, std::int64_t> open;  // handle to pid
  // The pid of each successful OpenProcess, so a test can count openings or show that there were
  // none.
  std::vector<std::int64_t> opened;
  win::Handle next = 100;

  // A process whose PEB at 0x1000 points at parameters at 0x2000, with the
  // command line at 0x3000 and the working directory at 0x4000.
  static Proc WithParams(std::string image, std::int64_t parent, std::u16string cmdline, std::u16string cwd) {
    Proc p{std::move(image), parent, true, true, {}};
    // The reader follows addresses: PEB, then the parameter block at its offset 32, then two
    // counted strings inside that block. The directory has its length at 56 and address at 64, the
    // command line at 112 and 120.
    std::vector<std::uint8_t> peb(40, 0), params(128, 0);
    Put64(peb, 32, 0x2000);
    auto bytes = [](std::u16string_view t) {
      std::vector<std::uint8_t> b;
      for (char16_t c : t) b.insert(b.end(), {static_cast<std::uint8_t>(c & 0xFF), static_cast<std::uint8_t>(c >> 8)});
      return b;
    };
    const auto line = bytes(cmdline), dir = bytes(cwd);
    // Lengths are in bytes, low byte first. The command line's length uses both bytes.
    params[112] = static_cast<std::uint8_t>(line.size() & 0xFF);
    params[113] = static_cast<std::uint8_t>(line.size() >> 8);
    Put64(params, 120, 0x3000);
    // Just the low byte is stored, so a test's directory must stay under 128 units; "C:\Work\" is
    // 8 units, or 16 bytes.
    params[56] = static_cast<std::uint8_t>(dir.size());
    Put64(params, 64, 0x4000);
    p.memory = {{0x1000, peb}, {0x2000, params}, {0x3000, line}, {0x4000, dir}};
    return p;
  }

  base::Result<win::Handle> OpenProcess(std::uint32_t access, std::int64_t pid) override {
    // Accepts the first mask tried and no other, so one successful opening makes exactly one entry
    // in opened. An unknown pid is refused for every mask.
    if (access != 0x410 || !procs.contains(pid)) return base::Unexpected(win::RawCallError(87, "The parameter is incorrect."));
    opened.push_back(pid);
    open[next] = pid;
    return next++;
  }
  void CloseHandle(win::Handle h) override { EXPECT_EQ(open.erase(h), 1u); }
  base::Result<win::FileTimes> GetProcessTimes(win::Handle h) override {
    if (!Of(h).times) return base::Unexpected(win::RawCallError(5, "Access is denied."));
    // Times are in units of 100 ns: kernel 30,000 is 3,000 µs and user 25,000 is 2,500 µs. The
    // creation time is one second after the Unix epoch.
    return win::FileTimes{.creation = 116444736000000000 + 10'000'000, .exit = 0, .kernel = 30'000, .user = 25'000};
  }
  base::Result<win::ProcessMemoryCounters> GetProcessMemoryInfo(win::Handle) override {
    return win::ProcessMemoryCounters{.WorkingSetSize = 8 << 20, .PrivateUsage = 3 << 20};
  }
  base::Result<std::uint32_t> GetProcessHandleCount(win::Handle) override { return 57u; }
  std::uint32_t NtQueryInformationProcess(win::Handle h, std::uint32_t, std::span<std::uint8_t> buf,
                                          std::uint32_t& returned) override {
    const Proc& p = Of(h);
    // Any failure here also hides the PEB's address, so the arguments and the directory are lost
    // together with the parent.
    if (!p.basic) return 0xC0000022;
    std::vector<std::uint8_t> b(48, 0);
    // The two fields the reader needs from the 48-byte record: the PEB's address at 8 and the
    // parent's pid at 40.
    Put64(b, 8, 0x1000);
    Put64(b, 40, static_cast<std::uint64_t>(p.parent));
    std::memcpy(buf.data(), b.data(), 48);
    returned = 48;
    return 0;
  }
  base::Result<std::size_t> ReadProcessMemory(win::Handle h, std::uint64_t address, std::span<std::uint8_t> dest) override {
    const auto& mem = Of(h).memory;
    // A region is found by its exact start address, not by an address within it. Asking for more
    // than it holds gives a short count, not an error.
    auto it = mem.find(address);
    if (it == mem.end()) return base::Unexpected(win::RawCallError(299, "Only part of a ReadProcessMemory or WriteProcessMemory request was completed."));
    const std::size_t n = std::min(dest.size(), it->second.size());
    std::memcpy(dest.data(), it->second.data(), n);
    return n;
  }
  std::vector<std::uint32_t> listed;
  base::Result<std::uint32_t> EnumProcesses(std::span<std::uint32_t> table) override {
    std::copy(listed.begin(), listed.end(), table.begin());
    return static_cast<std::uint32_t>(listed.size() * 4);
  }
  base::Result<std::uint32_t> GetProcessImageFileNameA(win::Handle h, std::span<char> buf) override {
    const std::string& image = Of(h).image;
    if (image.empty()) return base::Unexpected(win::RawCallError(5, "Access is denied."));
    std::copy(image.begin(), image.end(), buf.begin());
    return static_cast<std::uint32_t>(image.size());
  }

 private:
  const Proc& Of(win::Handle h) {
    // The current-process handle belongs to no entry in open and is taken to mean pid 7, so tests
    // must use 7 as self_pid. Any other handle is looked up with at, which throws once the handle
    // has been closed.
    if (h == win::kCurrentProcess) return procs.at(7);
    return procs.at(open.at(h));
  }
};

TEST(WindowsProcess, FactsReadOnceAndWhatMayBeMissing) {
  FakeWinProcesses fake;
  FakeDevices dev;
  dev.drives = {{'C', u"\\Device\\HarddiskVolume3"}};
  // The one fake serves as both the process calls and the raw calls, so the image name and the
  // memory come from the same process.
  const ProcessSystem sys{&fake, &fake, &dev, 7, [](std::int64_t) { return 3600; }};
  fake.procs[42] = FakeWinProcesses::WithParams("\\Device\\HarddiskVolume3\\Tools\\x y.exe", 4242,
                                                u"\"C:\\Tools\\x y.exe\" -v \"a b\"", u"C:\\Work\\");
  auto info = ReadProcessInfo(sys, 42);
  ASSERT_TRUE(info) << info.error().Text();
  // The image arrives as a device path and is mapped through C:. The name is then the last part of
  // the path, with its space kept.
  EXPECT_EQ(info->Exe, "C:\\Tools\\x y.exe");
  EXPECT_EQ(info->Name, "x y.exe");
  EXPECT_EQ(info->PID, 42);
  EXPECT_EQ(info->PPID, 4242);
  EXPECT_THAT(info->Args, ElementsAre("C:\\Tools\\x y.exe", "-v", "a b"));
  EXPECT_EQ(info->CWD, "C:\\Work");
  EXPECT_EQ(info->StartTime.unix_nanos, 1'000'000'000);
  EXPECT_EQ(info->StartTime.offset_seconds, 3600);
  EXPECT_TRUE(fake.open.empty());

  struct Case {
    const char* what;
    std::function<void(FakeWinProcesses::Proc&)> change;
    std::function<void(const types::ProcessInfo&)> check;
  };
  // Each case takes away one source and checks what depends on it, while the read as a whole must
  // still succeed.
  const Case partial[] = {
      {"parameters unreadable", [](auto& p) { p.memory.erase(0x2000); },
       [](const auto& i) {
         // The parent comes from the basic information, which was read before the parameters were
         // needed, so it survives their loss.
         EXPECT_EQ(i.PPID, 4242);
         EXPECT_TRUE(i.Args.empty());
         EXPECT_EQ(i.CWD, "");
         EXPECT_EQ(i.Name, "x y.exe");
       }},
      {"no basic information", [](auto& p) { p.basic = false; },
       [](const auto& i) {
         EXPECT_EQ(i.PPID, 0);
         EXPECT_TRUE(i.Args.empty());
       }},
      {"image name unreadable", [](auto& p) { p.image.clear(); },
       [](const auto& i) {
         EXPECT_EQ(i.Exe, "");
         // The last part of an empty path is ".", so an unreadable image gives this name and not
         // an empty one.
         EXPECT_EQ(i.Name, ".");
       }},
      {"device not mapped", [](auto& p) { p.image = "\\Device\\HarddiskVolume9\\y.exe"; },
       [](const auto& i) {
         // When no drive maps the device, the device path itself is kept as Exe and still yields
         // the name.
         EXPECT_EQ(i.Exe, "\\Device\\HarddiskVolume9\\y.exe");
         EXPECT_EQ(i.Name, "y.exe");
       }},
      {"empty command line", [](auto& p) { p.memory[0x3000].clear(); p.memory[0x2000][112] = 0; },
       [](const auto& i) { EXPECT_TRUE(i.Args.empty()); }},
  };
  for (const auto& c : partial) {
    // Built afresh for each case, because every change damages the process it is given.
    auto p = FakeWinProcesses::WithParams("\\Device\\HarddiskVolume3\\Tools\\x y.exe", 4242, u"x.exe -v",
                                          u"C:\\Work\\");
    c.change(p);
    fake.procs[43] = p;
    auto i = ReadProcessInfo(sys, 43);
    ASSERT_TRUE(i) << c.what << ": " << i.error().Text();
    SCOPED_TRACE(c.what);
    c.check(*i);
    EXPECT_TRUE(fake.open.empty());
  }

  fake.procs[44] = FakeWinProcesses::WithParams("\\Device\\HarddiskVolume3\\z.exe", 1, u"z", u"C:\\");
  // The start time is not optional: without the process times the whole read fails, even though
  // image and memory are readable. The handle must be closed on this path too.
  fake.procs[44].times = false;
  EXPECT_EQ(ReadProcessInfo(sys, 44).error().Text(), "Access is denied.");
  EXPECT_EQ(ReadProcessInfo(sys, 4243).error().Text(), "The parameter is incorrect.");
  EXPECT_TRUE(fake.open.empty());

  // The own process is read through the current-process handle.
  fake.procs[7] = FakeWinProcesses::WithParams("\\Device\\HarddiskVolume3\\agent.exe", 1, u"agent.exe run", u"C:\\");
  fake.opened.clear();
  auto self = ReadProcessInfo(sys, 7);
  ASSERT_TRUE(self);
  EXPECT_EQ(self->CWD, "C:");
  EXPECT_TRUE(fake.opened.empty());
}

TEST(WindowsProcess, AsksTheSystemAgainForFigures) {
  FakeWinProcesses fake;
  FakeDevices dev;
  // No zone function and no drives are given: making the process must still work, and its image
  // simply stays a device path.
  const ProcessSystem sys{&fake, &fake, &dev, 7, {}};
  fake.procs[42] = FakeWinProcesses::WithParams("\\Device\\HarddiskVolume3\\x.exe", 4242, u"x", u"C:\\");
  auto p = NewProcess(sys, 42);
  ASSERT_TRUE(p) << p.error().Text();
  // Drops the opening made by NewProcess, so that only the later questions are counted.
  fake.opened.clear();
  EXPECT_EQ((*p)->Memory().value().Resident, 8u << 20);
  EXPECT_EQ((*p)->Memory().value().Virtual, 3u << 20);
  auto cpu = (*p)->CPUTime();
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->User, std::chrono::microseconds(2500));
  EXPECT_EQ(cpu->System, std::chrono::microseconds(3000));
  // The handle count is an optional interface, which callers discover by a cast. Seccomp is the
  // counterpart: a Windows process must not claim to offer it.
  const auto* counter = dynamic_cast<const types::OpenHandleCounter*>(p->get());
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->OpenHandleCount().value(), 57);
  // One opening for each question: two for Memory, one for CPUTime and one for OpenHandleCount. No
  // handle is kept between calls.
  EXPECT_EQ(fake.opened, (std::vector<std::int64_t>{42, 42, 42, 42}));
  EXPECT_EQ(dynamic_cast<const types::Seccomp*>(p->get()), nullptr);
  // The opening succeeds, but this fake inherits the token calls that refuse, so the failure comes
  // from the step after it.
  EXPECT_EQ((*p)->User().error().Text(),
            "OpenProcessToken failed: windows process token is not available on this platform");
  // The parent is gone.
  EXPECT_EQ((*p)->Parent().error().Text(), "The parameter is incorrect.");
  // Once the process is gone, Memory fails because it opens the process again, while Info goes on
  // answering from the facts stored when it was made.
  fake.procs.erase(42);
  EXPECT_EQ((*p)->Memory().error().Text(), "The parameter is incorrect.");
  EXPECT_EQ((*p)->Info().value().PPID, 4242);
  EXPECT_TRUE(fake.open.empty());

  // The enumeration itself is refused on this platform, so the callback has nothing to open and
  // the error is returned.
  auto all = Processes(win::SystemRawCalls(), [&](std::int64_t pid) { return NewProcess(sys, pid); });
  EXPECT_FALSE(all);
}

class FakeSystemCalls final : public win::SystemCalls {
 public:
  win::SystemInfo GetNativeSystemInfo() override { return win::SystemInfo{win::kProcessorArchitectureARM64, 4096, 8}; }
  base::Result<std::uint64_t> GetTickCount64() override { return std::uint64_t{1'234}; }
  base::Result<win::RawSystemTimes> GetSystemTimes() override {
    // In units of 100 ns: idle 5 s, kernel 7 s with the idle time included, user 3 s. Kernel
    // without idle is 2 s, and the three parts total 10 s.
    return win::RawSystemTimes{.idle = 50'000'000, .kernel = 70'000'000, .user = 30'000'000};
  }
  base::Status GlobalMemoryStatusEx(win::MemoryStatusEx& m) override {
    // Used follows as total minus available: 16 - 4 = 12 MiB physical and 20 - 6 = 14 MiB for the
    // page file.
    m.TotalPhys = 16 << 20;
    m.AvailPhys = 4 << 20;
    m.TotalPageFile = 20 << 20;
    m.AvailPageFile = 6 << 20;
    return {};
  }
  base::Result<std::string> GetComputerNameEx(std::uint32_t format) override {
    // Asking for another form of the computer's name would fail the test here.
    EXPECT_EQ(format, 5u);
    return std::string("win1");
  }
};

TEST(WindowsSystem, BothProvidersOverTheCalls) {
  FakeSystemCalls system;
  FakeRawRegistry raw;
  // No UBR is stored, hence the build "22631.0" further down.
  raw.keys[std::string(kCurrentVersionKey)] = {{"ProductName", {win::kRegSz, Wide(u"Windows 11 Pro")}},
                                               {"CurrentMajorVersionNumber", {win::kRegDword, {10, 0, 0, 0}}},
                                               {"CurrentMinorVersionNumber", {win::kRegDword, {0, 0, 0, 0}}},
                                               {"CurrentBuild", {win::kRegSz, Wide(u"22631")}}};
  raw.keys[std::string(kCryptographyKey)] = {{"MachineGuid", {win::kRegSz, Wide(u"11-22")}}};
  const RegistryKeyReader registry(raw);
  FakeKernelImage image;
  FakeWinProcesses procs;
  FakeDevices dev;
  dev.drives = {{'C', u"\\Device\\HarddiskVolume3"}};
  procs.procs[7] = FakeWinProcesses::WithParams("\\Device\\HarddiskVolume3\\agent.exe", 1, u"agent.exe", u"C:\\");
  procs.procs[42] = FakeWinProcesses::WithParams("\\Device\\HarddiskVolume3\\x.exe", 7, u"x.exe", u"C:\\");
  // Of these five, 0 and 4 are skipped and 99 has no process behind it, which leaves 7 and 42.
  procs.listed = {0, 4, 7, 42, 99};
  // Holds plain pointers to the fakes above. They are declared before the provider and so outlive
  // it, which both system structs require.
  const HostSystem host{&system,
                        &registry,
                        &image,
                        [] { return base::Result<shared::NetworkInfo>(shared::NetworkInfo{{"10.0.0.5/24"}, {}}); },
                        [] { return std::pair<std::string, std::int64_t>("CET", 3600); },
                        [] { return base::Timestamp{10'000'000'009, 3600}; }};
  auto sys = std::make_shared<WindowsSystem>(host, ProcessSystem{&procs, &procs, &dev, 7, {}});

  internal::registry::Registry slots;
  // One registration fills both slots, since the object implements the host and the process
  // interface.
  slots.Register(sys);
  ASSERT_NE(slots.GetHostProvider(), nullptr);
  ASSERT_NE(slots.GetProcessProvider(), nullptr);
  EXPECT_EQ(sys->String(), "windowsSystem");

  const internal::registry::HostResult h = slots.GetHostProvider()->Host();
  ASSERT_FALSE(h.error) << h.error->Text();
  const types::HostInfo info = h.host->Info();
  EXPECT_EQ(info.Architecture, "arm64");
  EXPECT_EQ(info.Hostname, "win1");
  EXPECT_EQ(info.BootTime.unix_nanos, 8'760'000'000);
  EXPECT_EQ(info.KernelVersion, "10.0.20348.2202 (WinBuild.160101.0800)");
  ASSERT_TRUE(info.OS);
  EXPECT_EQ(info.OS->Build, "22631.0");
  EXPECT_EQ(info.UniqueID, "11-22");
  EXPECT_EQ(info.Timezone, "CET");
  // Asked of the host afterwards, not collected with the facts: CPU times and memory are read
  // afresh on each call.
  auto cpu = h.host->CPUTime();
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->System, std::chrono::seconds(2));  // kernel without idle, taken out once
  EXPECT_EQ(cpu->Total(), std::chrono::seconds(10));
  auto mem = h.host->Memory();
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->Used, 12u << 20);
  EXPECT_EQ(mem->Free, 4u << 20);
  EXPECT_EQ(mem->Available, 4u << 20);
  EXPECT_EQ(mem->VirtualUsed, 14u << 20);

  auto self = sys->Self();
  ASSERT_TRUE(self);
  EXPECT_EQ((*self)->Info().value().Exe, "C:\\agent.exe");
  EXPECT_EQ((*sys->Process(42))->Info().value().PPID, 7);
  auto all = sys->Processes();
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 2u);  // 99 cannot be opened
  EXPECT_EQ((*all)[1]->PID(), 42);
  // The listed processes are still held here, yet none of them keeps a handle open.
  EXPECT_TRUE(procs.open.empty());
}

TEST(WindowsSystem, ThisPlatformsCallsRefuseEveryStepButTheFixedOnes) {
  const RegistryKeyReader registry;
  const HostSystem host{&win::SystemSystemCalls(),
                        &registry,
                        &win::SystemVersionCalls(),
                        [] { return base::Result<shared::NetworkInfo>(shared::NetworkInfo{}); },
                        [] { return std::pair<std::string, std::int64_t>("UTC", 0); },
                        [] { return base::Timestamp{}; }};
  FakeDevices dev;
  // Real platform calls throughout except for the devices; the tests run where these calls refuse.
  const WindowsSystem sys(host, ProcessSystem{&win::SystemProcessCalls(), &win::SystemRawCalls(), &dev, 7, {}});
  const internal::registry::HostResult h = sys.Host();
  ASSERT_TRUE(h.error);
  // Five of the steps fail, and they are reported in the order they run: boot time, hostname,
  // kernel version, OS, unique identifier. Network and time come from the lambdas above and
  // succeed, and the architecture has no way to report an error.
  EXPECT_EQ(h.error->Text(),
            "5 errors: failed to get boot time: windows tick count is not available on this platform; "
            "windows computer name is not available on this platform; "
            "GetFileVersionInfoSize failed: windows file version information is not available on this platform; "
            "failed to open HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion: "
            "windows registry is not available on this platform; "
            "failed to open HKLM\\SOFTWARE\\Microsoft\\Cryptography: windows registry is not available on this platform");
  // An architecture that cannot be determined is a value of its own, not an empty text.
  EXPECT_EQ(h.host->Info().Architecture, "unknown");
  EXPECT_EQ(h.host->Info().Timezone, "UTC");
  // Fails when asked, but is not among the five errors, since it is no step of making the host.
  EXPECT_FALSE(h.host->CPUTime());
  // The own process has the current-process handle, but not its times.
  EXPECT_EQ(sys.Self().error().Text(), "windows process access is not available on this platform");
  EXPECT_EQ(sys.Process(1).error().Text(), "windows process access is not available on this platform");
}

}  // namespace
}  // namespace hostprobe::providers::windows
