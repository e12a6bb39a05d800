/*
 * Checks both forms of the host facts against fixed data instead of the machine's own. A registry
 * filled with FixedProvider feeds the reporting function, and Recorder turns the visitor calls
 * into one string, so that a single comparison covers values, order and nesting. Sample gives the
 * base record, which the tests extend with optional facts.
 */
#include "keelson/metric/system/host/host.h"

#include <gtest/gtest.h>

#include "keelson/monitoring/vars.h"

namespace keelson::metric::system::host {
namespace {

namespace types = hostprobe::types;
namespace registry = hostprobe::internal::registry;

// Writes bools, keys and strings with their values, but only a type word for numbers and string
// slices, so a changed number would not show in the text.
class Recorder final : public monitoring::Visitor {
 public:
  std::string out;
  void OnBool(bool b) override { out += b ? "true " : "false "; }
  void OnFloat(double) override { out += "float "; }
  void OnInt(std::int64_t) override { out += "int "; }
  void OnUint(std::uint64_t) override { out += "uint "; }
  void OnKey(std::string_view k) override { out += std::string(k) + "="; }
  void OnRegistryFinished() override { out += "} "; }
  void OnRegistryStart() override { out += "{ "; }
  void OnString(std::string_view s) override { out += std::string(s) + " "; }
  void OnStringSlice(std::span<const std::string>) override { out += "[] "; }
};

class FixedHost final : public types::Host {
 public:
  explicit FixedHost(types::HostInfo i) : info(std::move(i)) {}
  base::Result<types::CPUTimes> CPUTime() const override { return types::CPUTimes{}; }
  types::HostInfo Info() const override { return info; }
  base::Result<types::HostMemoryInfo> Memory() const override { return types::HostMemoryInfo{}; }
  types::HostInfo info;
};

// Returns the host and the error together, which lets a test pair complete facts with a failure.
class FixedProvider final : public registry::HostProvider {
 public:
  FixedProvider(types::HostInfo i, std::optional<base::Error> e) : info(std::move(i)), err(std::move(e)) {}
  std::string String() const override { return "fixed"; }
  registry::HostResult Host() const override { return {std::make_shared<FixedHost>(info), err}; }
  types::HostInfo info;
  std::optional<base::Error> err;
};

types::HostInfo Sample() {
  types::HostInfo h;
  h.Hostname = "web1";
  h.Architecture = "x86_64";
  h.KernelVersion = "6.1.0";
  h.OS = types::OSInfo{"linux", "debian", "debian", "Debian GNU/Linux", "12 (bookworm)", 0, 0, 0, "b7", ""};
  return h;
}

TEST(MapHostInfo, KeysAndOmissions) {
  common::MapStr m = MapHostInfo(Sample());
  const auto flat = m.Flatten();
  // Hostname, architecture, the five fixed os entries and the build make 8.
  EXPECT_EQ(flat.Size(), 8u);
  EXPECT_EQ(m.String(),
            R"j({"host":{"architecture":"x86_64","hostname":"web1","os":{"build":"b7","family":"debian",)j"
            R"j("kernel":"6.1.0","name":"Debian GNU/Linux","platform":"debian","version":"12 (bookworm)"}}})j");
  // A failed look-up counts as present here, so an error also fails the test.
  EXPECT_FALSE(m.HasKey("host.name").value_or(true));
  EXPECT_FALSE(m.HasKey("host.kernel").value_or(true));

  types::HostInfo more = Sample();
  more.UniqueID = "id1";
  more.Containerized = true;
  more.OS->Codename = "bookworm";
  const auto all = MapHostInfo(more).Flatten();
  // The 8 keys from before plus id, containerized and codename.
  EXPECT_EQ(all.Size(), 11u);
  EXPECT_EQ(all.GetValue("host.containerized")->AsBool(), true);
  EXPECT_EQ(all.GetValue("host.os.codename")->AsString(), "bookworm");
}

TEST(ReportInfo, OwnGroupAndEmptyOnErrors) {
  {
    // With no provider registered there is no host to report, yet the group is still opened and
    // closed.
    registry::Registry none;
    Recorder r;
    ReportInfoFrom(none, r);
    EXPECT_EQ(r.out, "{ } ");
  }
  {
    registry::Registry failing;
    // The provider has full facts as well as an error; none of them may reach the visitor.
    failing.Register(std::make_shared<FixedProvider>(Sample(), base::Error("1 error: boom")));
    Recorder r;
    ReportInfoFrom(failing, r);
    EXPECT_EQ(r.out, "{ } ");
  }
  registry::Registry ok;
  types::HostInfo info = Sample();
  info.UniqueID = "id1";
  ok.Register(std::make_shared<FixedProvider>(info, std::nullopt));
  Recorder r;
  ReportInfoFrom(ok, r);
  // The text follows the order of the visitor calls, unlike the map's output above, which is
  // sorted by key. The id comes after the closing brace of os, and the unset containerized is
  // missing.
  EXPECT_EQ(r.out,
            "{ hostname=web1 architecture=x86_64 os={ platform=debian version=12 (bookworm) family=debian "
            "name=Debian GNU/Linux kernel=6.1.0 build=b7 } id=id1 } ");
}

}  // namespace
}  // namespace keelson::metric::system::host
