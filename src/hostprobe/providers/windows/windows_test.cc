#include "hostprobe/providers/windows/windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <variant>

#include "platform/windows/windows.h"

namespace hostprobe::providers::windows {
namespace {

using ::testing::ElementsAre;
namespace win = platform::windows;

// Registry values: a text, an integer, or a value of another type.
struct OtherType {};
using RegValue = std::variant<std::string, std::uint64_t, OtherType>;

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
  std::map<std::string, std::map<std::string, RegValue, std::less<>>, std::less<>> keys;
  base::Result<std::unique_ptr<Key>> OpenKey(std::string_view path) const override {
    auto it = keys.find(path);
    if (it == keys.end()) return base::Unexpected("The system cannot find the file specified.");
    return std::unique_ptr<Key>(std::make_unique<FakeKey>(it->second));
  }
};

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
  old.keys[std::string(kCurrentVersionKey)].erase("CurrentMajorVersionNumber");
  os = OperatingSystem(old);
  ASSERT_TRUE(os);
  EXPECT_EQ(os->Version, "6.3");
  EXPECT_EQ(os->Major, 6);
  EXPECT_EQ(os->Minor, 3);
  EXPECT_EQ(os->Build, "19045.0");

  auto wrong = OperatingSystem(Windows10(RegValue(OtherType{})));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(),
            "failed to get value of HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\UBR: "
            "unexpected key value type");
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

HostFacts Facts(const FakeRegistry& reg) {
  HostFacts f;
  f.architecture = [] { return Architecture(9); };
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

  const FakeRegistry wrong = Windows10(RegValue(OtherType{}));
  h = NewHost(Facts(wrong));
  ASSERT_TRUE(h.error);
  EXPECT_EQ(h.error->Text(),
            "1 error: failed to get value of HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\UBR: "
            "unexpected key value type");
  EXPECT_FALSE(h.host->Info().OS);

  HostFacts two = Facts(good);
  two.kernel_version = [] { return base::Result<std::string>(base::Unexpected("GetFileVersionInfoSize failed: x")); };
  FakeRegistry no_crypto = good;
  no_crypto.keys.erase(std::string(kCryptographyKey));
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
  EXPECT_EQ(BootTime(base::Unexpected(base::Error("tick")), base::Timestamp{}).error().Text(),
            "failed to get boot time: tick");
}

TEST(Architecture, Table) {
  const std::pair<std::uint16_t, const char*> cases[] = {{9, "x86_64"}, {5, "arm"},  {12, "arm64"},
                                                         {6, "ia64"},   {0, "x86"}, {0xFFFF, "unknown"}};
  for (const auto& [code, name] : cases) EXPECT_EQ(Architecture(code), name) << code;
  // The wrapper already took idle out of kernel time.
  using namespace std::chrono_literals;
  const types::CPUTimes t = CPUTimesFromSystemTimes(5s, 2s, 3s);
  EXPECT_EQ(t.System, 2s);
  EXPECT_EQ(t.Total(), 10s);
}

class FakeDevices final : public DeviceProvider {
 public:
  std::map<char, std::u16string> drives;
  std::map<char, std::size_t> needs;  // a buffer of at least this many units
  std::vector<std::pair<char, std::size_t>> queries;

  base::Result<std::uint32_t> GetLogicalDrives() override {
    std::uint32_t mask = 0;
    for (const auto& [d, t] : drives) mask |= 1u << (d - 'A');
    return mask;
  }
  base::Result<std::uint32_t> QueryDosDevice(std::string_view name, std::span<char16_t> buf) override {
    const char d = name[0];
    queries.emplace_back(d, buf.size());
    if (auto n = needs.find(d); n != needs.end() && buf.size() < n->second) {
      return base::Unexpected(win::RawCallError(win::kErrorInsufficientBuffer, "buffer too small"));
    }
    const std::u16string& t = drives.at(d);
    std::copy(t.begin(), t.end(), buf.begin());
    buf[t.size()] = u'\0';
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
  auto none = DevicePathToDrivePath(dev, "\\Device\\HarddiskVolume7\\x.exe");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().SameAs(ErrDeviceNotFound()));

  // A drive whose device needs more than 1024 units is skipped.
  dev.queries.clear();
  dev.needs['C'] = 2048;
  none = DevicePathToDrivePath(dev, "\\Device\\HarddiskVolume1\\x.exe");
  ASSERT_FALSE(none);
  EXPECT_THAT(std::vector(dev.queries.begin(), dev.queries.begin() + 5),
              ElementsAre(std::pair('C', 64u), std::pair('C', 128u), std::pair('C', 256u), std::pair('C', 512u),
                          std::pair('C', 1024u)));

  EXPECT_EQ(FixNetworkDrivePath("\\device\\lanmanredirector\\;z:0000000000012345\\server\\share"),
            "\\device\\lanmanredirector\\server\\share");
  EXPECT_EQ(FixNetworkDrivePath("\\device\\harddiskvolume1"), "\\device\\harddiskvolume1");
  EXPECT_EQ(FixNetworkDrivePath("\\device\\x\\;zz:1\\a"), "\\device\\x\\;zz:1\\a");
}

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
  odd.push_back(0x41);
  EXPECT_THAT(*SplitCommandline(odd), ElementsAre("a", "b"));

  EXPECT_EQ(UnicodeStringBuffer(4).size(), 6u);
  EXPECT_EQ(UnicodeStringBuffer(5).size(), 8u);
  std::size_t calls = 0;
  auto short_read = [&](std::uint64_t, std::span<std::uint8_t> dst) -> base::Result<std::size_t> {
    ++calls;
    return dst.size() - 1;
  };
  auto r = ReadProcessUnicodeString(short_read, 10, 0x1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unicode string: short read: (9/10)");
  r = ReadProcessUnicodeString(short_read, 0, 0x1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(calls, 1u);

  EXPECT_EQ(TrimWorkingDirectory("C:\\Work\\"), "C:\\Work");
  EXPECT_EQ(TrimWorkingDirectory("C:\\"), "C:");
  EXPECT_EQ(ProcessStartTime(116444736000000000 + 10'000'000, 0).unix_nanos, 1'000'000'000);
}

}  // namespace
}  // namespace hostprobe::providers::windows
