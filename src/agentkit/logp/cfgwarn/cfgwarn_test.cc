#include "agentkit/logp/cfgwarn/cfgwarn.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace agentkit::logp::cfgwarn {
namespace {

// The facade writes nothing; these calls must compile for every argument
// kind its callers pass and must not reach the agent's own output.
TEST(AgentkitLogp, DiscardsEverything) {
  testing::internal::CaptureStderr();
  const Logger log = NewLogger("tls").Named("pins").With("host", "a", "port", 9092);
  EXPECT_EQ(log.Name(), "tls.pins");
  EXPECT_FALSE(log.IsDebug());
  log.Debugf("fingerprint %s", "ab:cd");
  log.Warnw("verify", "error", base::Error("x"));
  log.Error("failed", 3, 4.5);
  Deprecate("8.0", "setting %v is deprecated", "verification_mode");
  bool recovered = false;
  log.Recover("dial", [&] {
    recovered = true;
    throw std::runtime_error("boom");
  });
  EXPECT_TRUE(recovered);
  EXPECT_TRUE(log.Sync());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace agentkit::logp::cfgwarn
