#include "agentkit/transport/transport.h"

#include <gtest/gtest.h>

namespace agentkit::transport {
namespace {

namespace net = platform::net;

TEST(AgentkitDialerTest, StepsAndAddressOrder) {
  auto listener = net::Listener::Listen("127.0.0.2:0");
  ASSERT_TRUE(listener);
  Resolver two = [](std::string_view) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1", "127.0.0.2"};
  };
  auto d = TestNetDialer(&NullDriver(), std::chrono::seconds(2), two);
  for (int i = 0; i < 4; ++i) {
    auto c = d->Dial("tcp", "broker.example:" + std::to_string((*listener)->Port()));
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ((*c)->RemoteAddr()->address, (*listener)->Address());
  }
  EXPECT_EQ(d->Dial("unix", "x:1").error().Text(), "unsupported network type unix");
  EXPECT_EQ(DialWith(*d, "tcp", "h", {}, "1").error().Text(), "no route to host h");
  Resolver failing = [](std::string_view h) -> base::Result<std::vector<std::string>> {
    return base::Unexpected("lookup " + std::string(h) + ": no such host");
  };
  EXPECT_EQ(TestNetDialer(&NullDriver(), {}, failing)->Dial("tcp", "nowhere:1").error().Text(),
            "lookup nowhere: no such host");
  EXPECT_EQ(ErrNotConnected().Text(), "client is not connected");
}

}  // namespace
}  // namespace agentkit::transport
