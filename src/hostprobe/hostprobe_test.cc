#include "hostprobe/hostprobe.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace hostprobe {
namespace {

namespace registry = internal::registry;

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
  EXPECT_EQ(Host(r).error->Text(), "from first");
}

}  // namespace
}  // namespace hostprobe
