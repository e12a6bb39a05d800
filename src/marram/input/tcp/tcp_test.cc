/*
 * Runs the TCP input over real loopback sockets and checks what reaches a recording outlet that
 * takes the place of the publishing pipeline. Make builds an input from YAML with a connector that
 * returns this outlet; a test then runs the input, dials its address and waits for events added by
 * the server's thread. The cases cover framing, a start retried after the address was taken, and
 * rejected settings.
 */
#include "marram/input/tcp/tcp.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keelson/common/config.h"
#include "platform/net/net.h"

namespace marram::input::tcp {
namespace {

using namespace std::chrono_literals;
namespace net = platform::net;

// Events arrive on the server's thread while the test thread waits, so mu_ guards events_ and cv_
// signals each arrival.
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
  // The predicate also counts events that came before the call, so an early arrival is not missed.
  // Without enough events in ten seconds the result is false, not a hang.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return events_.size() >= n; });
  }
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
  Context ctx;
  ctx.TaskID = "t";
  auto in = Input::NewInput(
      *cfg, [outlet](const keelson::common::Config&, keelson::common::MapStrPointer, channel::ACKCount) -> base::Result<std::shared_ptr<channel::Outleter>> { return outlet; },
      ctx);
  EXPECT_TRUE(in) << in.error().Text();
  // The downcast gives the tests Started and Address, which Input adds to the base interface.
  return std::unique_ptr<Input>(static_cast<Input*>(in->release()));
}

TEST(TCPInput, LinesWithEitherDelimiterDropTheCarriageReturn) {
  // The doubled backslash leaves the escape for YAML to decode. The same bytes, "hello\r\n", must
  // give "hello" both ways; splitting at "\n" alone would leave "hello\r".
  for (const char* delimiter : {"\\n", "\\r\\n"}) {
    auto outlet = std::make_shared<Outlet>();
    auto in = Make(std::string("host: 127.0.0.1:0\nline_delimiter: \"") + delimiter + "\"\n", outlet);
    in->Run();
    ASSERT_TRUE(in->Started());
    auto c = net::DialSocket("tcp", in->Address(), 5s);
    ASSERT_TRUE(c);
    ASSERT_FALSE((*c)->Write("hello\r\n").err);
    ASSERT_TRUE(outlet->WaitFor(1)) << delimiter;
    auto ev = outlet->Events()[0];
    EXPECT_EQ(*ev.fields.GetValue("message"), base::Value("hello")) << delimiter;
    EXPECT_EQ(*ev.fields.GetValue("log.source.address"), base::Value((*c)->LocalAddr()->String()));
    EXPECT_TRUE(ev.meta.IsNull());
    (void)(*c)->Close();
    in->Stop();
    EXPECT_TRUE(outlet->Done().IsClosed());
  }
}

TEST(TCPInput, AFailedStartIsTriedAgain) {
  auto holder = net::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(holder);
  auto outlet = std::make_shared<Outlet>();
  auto in = Make("host: " + (*holder)->Address() + "\n", outlet);
  in->Run();
  EXPECT_FALSE(in->Started());
  // Frees the port, so the second Run can bind the address that the first one found taken.
  holder->reset();
  in->Run();
  EXPECT_TRUE(in->Started());
  in->Stop();
}

TEST(TCPInput, SettingsErrors) {
  auto outlet = std::make_shared<Outlet>();
  for (const auto& [yaml, want] : std::vector<std::pair<std::string, std::string>>{
           {"type: tcp\n", "need to specify the host using the `host:port` syntax"},
           {"host: a:1\nline_delimiter: ''\n", "empty field"},
       }) {
    auto cfg = keelson::common::NewConfigWithYAML(yaml, "test");
    ASSERT_TRUE(cfg);
    auto in = Input::NewInput(
        *cfg, [outlet](const keelson::common::Config&, keelson::common::MapStrPointer, channel::ACKCount) -> base::Result<std::shared_ptr<channel::Outleter>> { return outlet; },
        Context{});
    ASSERT_FALSE(in) << yaml;
    // Looks for the wanted text anywhere in the error, so added context around it does not fail
    // the test.
    EXPECT_NE(in.error().Text().find(want), std::string::npos) << in.error().Text();
  }
}

}  // namespace
}  // namespace marram::input::tcp
