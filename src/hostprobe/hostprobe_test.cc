/*
 * Checks provider lookup and the process report against fakes, without touching the real machine.
 * The registry tests each build a local Registry and pass it in, so the process-wide slots stay
 * untouched and the tests do not depend on order. The report tests hand ProcessReport a process
 * whose reads can be made to fail through public flags, then compare the keys that remain.
 */
#include "hostprobe/hostprobe.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace hostprobe {
namespace {

namespace registry = internal::registry;

// Offers both provider interfaces over one virtual Provider base, so a single String serves both.
// Its answers are errors carrying name_, which lets a test tell which instance and which method
// replied.
class FakeBoth final : public registry::HostProvider, public registry::ProcessProvider {
 public:
  explicit FakeBoth(std::string name) : name_(std::move(name)) {}
  std::string String() const override { return name_; }
  HostResult Host() const override { return {nullptr, base::Error("from " + name_)}; }
  base::Result<std::shared_ptr<types::Process>> Process(std::int64_t) const override {
    return base::Unexpected("process of " + name_);
  }
  base::Result<std::vector<std::shared_ptr<types::Process>>> Processes() const override { return {}; }
  base::Result<std::shared_ptr<types::Process>> Self() const override { return base::Unexpected("self of " + name_); }

 private:
  std::string name_;
};

// Offers neither specific interface, so registering it is accepted but fills no slot.
class Neither final : public registry::Provider {
 public:
  std::string String() const override { return "neither"; }
};

TEST(Registry, WithoutProvidersEverythingIsUnimplemented) {
  registry::Registry r;
  r.Register(std::make_shared<Neither>());
  const HostResult h = Host(r);
  EXPECT_EQ(h.host, nullptr);
  ASSERT_TRUE(h.error);
  EXPECT_TRUE(h.error->Is(ErrNotImplemented()));
  EXPECT_EQ(h.error->Text(), "unimplemented");
  auto self = Self(r);
  ASSERT_FALSE(self);
  EXPECT_TRUE(self.error().Is(ErrNotImplemented()));
  auto one = Process(1, r);
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().Is(ErrNotImplemented()));
}

// Both slots must answer from the one registered value before the second registration is tried.
TEST(Registry, OneValueFillsBothSlotsAndASecondIsRefused) {
  registry::Registry r;
  r.Register(std::make_shared<FakeBoth>("first"));
  EXPECT_EQ(Host(r).error->Text(), "from first");
  EXPECT_EQ(Self(r).error().Text(), "self of first");
  EXPECT_EQ(Process(7, r).error().Text(), "process of first");
  try {
    r.Register(std::make_shared<FakeBoth>("second"));
    ADD_FAILURE() << "no panic";
  } catch (const base::ProgrammingError& e) {
    // The host slot is checked first.
    EXPECT_STREQ(e.what(), "HostProvider already registered: first");
  }
  EXPECT_THROW(r.Register(std::make_shared<FakeBoth>("third")), base::ProgrammingError);
  // The refused registrations must leave the first provider in its slot.
  EXPECT_EQ(Host(r).error->Text(), "from first");
}

// Implements just the required interface, so the casts to Seccomp and Capabilities in
// ProcessReport yield null and those keys are missing.
class FakeProcess : public types::Process {
 public:
  bool info_fails = false;
  base::Result<types::CPUTimes> CPUTime() const override { return types::CPUTimes{}; }
  base::Result<types::ProcessInfo> Info() const override {
    if (info_fails) return base::Unexpected("gone");
    return types::ProcessInfo{.Name = "agent", .PID = 7, .PPID = 1, .CWD = "/w", .Exe = "/bin/agent",
                              .Args = {"agent", "-E", "output.password=secret"}, .StartTime = {}};
  }
  base::Result<types::MemoryInfo> Memory() const override { return types::MemoryInfo{}; }
  std::int64_t PID() const override { return 7; }
  base::Result<std::shared_ptr<types::Process>> Parent() const override { return base::Unexpected("none"); }
  base::Result<types::UserInfo> User() const override { return types::UserInfo{}; }
};

// Adds the optional interfaces; caps_fail makes one of them fail while the other still answers.
class FakeConfinedProcess final : public FakeProcess, public types::Seccomp, public types::Capabilities {
 public:
  bool caps_fail = false;
  base::Result<types::SeccompInfo> GetSeccomp() const override { return types::SeccompInfo{"filter", true}; }
  base::Result<types::CapabilityInfo> GetCapabilities() const override {
    if (caps_fail) return base::Unexpected("refused");
    return types::CapabilityInfo{.Inheritable = {}, .Permitted = {"CAP_KILL"}, .Effective = {"CAP_KILL"},
                                 .Bounding = {"CAP_KILL"}, .Ambient = {}};
  }
};

// Returns the keys in the map's own order, which is why the expected lists below are alphabetical
// and not in the order ProcessReport inserts.
std::vector<std::string> Keys(const base::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.AsMap()) out.push_back(k);
  return out;
}

TEST(ProcessReport, NamedFactsThenTheOptionalSets) {
  using V = std::vector<std::string>;
  FakeProcess plain;
  const base::Value r = ProcessReport(plain);
  // The arguments are never reported.
  EXPECT_EQ(Keys(r), (V{"cwd", "exe", "name", "pid", "ppid", "start_time"}));
  EXPECT_EQ(r.AsMap().at("exe").AsString(), "/bin/agent");

  FakeConfinedProcess confined;
  // With the basic facts failing, the two optional sets must still be reported.
  confined.info_fails = true;
  base::Value c = ProcessReport(confined);
  EXPECT_EQ(Keys(c), (V{"capabilities", "seccomp"}));
  EXPECT_EQ(c.AsMap().at("seccomp").AsMap().at("mode").AsString(), "filter");
  EXPECT_EQ(c.AsMap().at("capabilities").AsMap().at("effective").AsList().size(), 1u);

  // The reverse case: a failed capability read drops its own key and leaves the other facts in
  // place.
  confined.caps_fail = true;
  confined.info_fails = false;
  c = ProcessReport(confined);
  EXPECT_EQ(Keys(c), (V{"cwd", "exe", "name", "pid", "ppid", "seccomp", "start_time"}));
}

}  // namespace
}  // namespace hostprobe
