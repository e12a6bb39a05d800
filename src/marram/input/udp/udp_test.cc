/*
 * Sends real loopback datagrams to the UDP input and checks the events that reach a recording
 * outlet. Make builds the input from YAML with a connector that returns this outlet, so whatever
 * the socket's thread publishes can be awaited and copied by the test. The cases cover message
 * text, truncation, default settings and a second start after a failed one.
 */
#include "marram/input/udp/udp.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "keelson/common/config.h"
#include "platform/net/net.h"

namespace marram::input::udp {
namespace {

using namespace std::chrono_literals;
namespace net = platform::net;

// Filled by the socket's reading thread and read by the test thread; mu_ guards events_ between
// them.
class Outlet : public channel::Outleter {
 public:
  base::Status Close() override {
    done_.Close();
    return {};
  }
  keelson::common::chan::Chan<bool> Done() const override { return done_; }
  bool OnEvent(util::Data data) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(data.Event));
    cv_.notify_all();
    return true;
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return events_.size() >= n; });
  }
  // Returns a copy, so the test can inspect events without holding mu_.
  std::vector<keelson::drift::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  keelson::common::chan::Chan<bool> done_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<keelson::drift::Event> events_;
};

std::unique_ptr<Input> Make(const std::string& yaml, std::shared_ptr<Outlet> outlet) {
  auto cfg = keelson::common::NewConfigWithYAML(yaml, "test");
  EXPECT_TRUE(cfg);
  // The connector ignores the acknowledgement callback it is given, so in these tests nothing is
  // returned to the input's budget.
  auto in = Input::NewInput(
      *cfg, [outlet](const keelson::common::Config&, keelson::common::MapStrPointer, channel::ACKCount) -> base::Result<std::shared_ptr<channel::Outleter>> { return outlet; },
      Context{});
  EXPECT_TRUE(in) << in.error().Text();
  return std::unique_ptr<Input>(static_cast<Input*>(in->release()));
}

TEST(UDPInput, DatagramKeepsItsNewlineAndTellsTruncation) {
  auto outlet = std::make_shared<Outlet>();
  auto in = Make("host: 127.0.0.1:0\nmax_message_size: 16\n", outlet);
  in->Run();
  ASSERT_TRUE(in->Started());
  auto c = net::DialSocket("udp", in->Address(), 1s);
  ASSERT_TRUE(c);
  ASSERT_FALSE((*c)->Write("a\n").err);
  // Forty bytes against a limit of 16: the event keeps the first 16 and is marked truncated. The
  // two-byte "a\n" fits, and its newline stays because a datagram is not split into lines.
  ASSERT_FALSE((*c)->Write(std::string(40, 'b')).err);
  // Both events must be in before Stop, since a datagram still waiting in the socket could be
  // lost.
  ASSERT_TRUE(outlet->WaitFor(2));
  in->Stop();
  auto events = outlet->Events();
  EXPECT_EQ(*events[0].fields.GetValue("message"), base::Value("a\n"));
  EXPECT_EQ(*events[0].meta.GetValue("truncated"), base::Value(false));
  EXPECT_EQ(*events[0].fields.GetValue("log.source.address"), base::Value((*c)->LocalAddr()->String()));
  EXPECT_EQ(*events[1].fields.GetValue("message"), base::Value(std::string(16, 'b')));
  EXPECT_EQ(*events[1].meta.GetValue("truncated"), base::Value(true));
  EXPECT_TRUE(outlet->Done().IsClosed());
}

TEST(UDPInput, DefaultsAndAFailedStartIsTriedAgain) {
  config defaults;
  EXPECT_EQ(defaults.Server.Host, "localhost:8080");
  EXPECT_EQ(defaults.Server.MaxMessageSize.value, 10240);
  auto holder = net::PacketConn::Listen("udp", "127.0.0.1:0");
  ASSERT_TRUE(holder);
  auto outlet = std::make_shared<Outlet>();
  auto in = Make("host: " + (*holder)->Address() + "\n", outlet);
  in->Run();
  EXPECT_FALSE(in->Started());
  // Dropping the holder releases the port, which lets the same input start on its second Run.
  holder->reset();
  in->Run();
  EXPECT_TRUE(in->Started());
  in->Stop();
}

}  // namespace
}  // namespace marram::input::udp
