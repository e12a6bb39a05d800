#include <gtest/gtest.h>

#include "keelson/management/configmanager.h"

namespace keelson::management {
namespace {

base::Result<std::shared_ptr<ConfigManager>> AgentManager(const common::Config&, const AgentInfo&) {
  return NilManager();
}

// One test: the global registry is shared, so the order of the steps matters.
TEST(ConfigManager, FactoryFallsBackToTheDoNothingManager) {
  EXPECT_EQ(Factory(), &NilFactory);
  auto m = NilManager();
  EXPECT_FALSE(m->Enabled());
  m->Start();
  m->Stop();

  // A feature in the namespace whose factory is of another type is passed over.
  feature::MustRegister(feature::New(std::string(Namespace), "other", feature::Factory(+[](int) { return 0; }),
                                     nullptr));
  EXPECT_EQ(Factory(), &NilFactory);

  Register("agent_manager", &AgentManager, feature::Stability::Stable);
  EXPECT_EQ(Factory(), &AgentManager);
  Register("agent_manager", &AgentManager, feature::Stability::Stable);  // the same again is fine
  EXPECT_THROW(Register("agent_manager", &NilFactory, feature::Stability::Stable), base::ProgrammingError);
  auto f = feature::GlobalRegistry().Lookup("keelson.management", "agent_manager");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->Description()->Stability(), feature::Stability::Stable);
}

}  // namespace
}  // namespace keelson::management
