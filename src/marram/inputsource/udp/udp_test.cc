/*
 * Exercises the server over loopback sockets and checks the rules of its settings. Sender dials
 * the address the server bound, and Frames collects what the callback receives on the server's
 * thread, behind a mutex. Holding the callback stalls the reading thread, which lets datagrams
 * pile up in the socket for the batch and buffer tests. Frames is declared before the Server,
 * because the callback points to it until the server has stopped.
 */
#include "marram/inputsource/udp/udp.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/common/config.h"
#include "keelson/logp/capture.h"
#include "keelson/monitoring/registry.h"
#include "keelson/monitoring/vars.h"
#include "marram/inputsource/handed_test.h"
#include "platform/net/net.h"

namespace marram::inputsource::udp {
namespace {

using namespace std::chrono_literals;
namespace net = platform::net;

// An owning copy of a frame: the frame's data and metadata point into storage that the server
// reuses for the next batch.
struct Got {
  std::string data;
  NetworkMetadata md;
};

class Frames {
 public:
  // The wait on held_ releases mu_, so Hold, Get and Calls still work while the callback is
  // stalled.
  NetworkFunc Callback() {
    return [this](std::span<const Frame> frames) {
      std::unique_lock lock(mu_);
      // A held callback: the datagrams queue in the socket meanwhile.
      cv_.wait(lock, [&] { return !held_; });
      // One entry per call, so Calls shows how the datagrams were batched.
      calls_.push_back(frames.size());
      for (const Frame& f : frames) frames_.push_back({std::string(f.data), *f.metadata});
      cv_.notify_all();
    };
  }
  void Hold(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    cv_.notify_all();
  }
  // True once at least n frames have come, false if the timeout passes first. More than n may be
  // there, so an exact count needs its own check.
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
  }
  std::vector<Got> Get() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::vector<std::size_t> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<Got> frames_;
  std::vector<std::size_t> calls_;
};

// Polls for conditions that no notify signals, such as a metric's value. The predicate is tried
// before the clock, so one that already holds succeeds even with a zero limit.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds within = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

Config Settings(std::int64_t max = 10240) {
  Config c;
  // Port 0 lets the system choose a free port, so the real one has to be read from Address() after
  // Start.
  c.Host = "127.0.0.1:0";
  c.MaxMessageSize = ByteSize{max};
  c.Timeout = 1s;
  return c;
}

net::ConnPtr Sender(const Server& s) {
  auto c = net::DialSocket("udp", s.Address(), 1s);
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

// Four writes make three frames: the empty one is skipped, and the 20000 bytes arrive as the first
// 10240 with Truncated set. The last write shows that neither disturbs the datagrams that follow.
TEST(UDPServer, DatagramsBecomeFramesAndCutOnesAreMarked) {
  keelson::logp::Capture logs;
  Frames got;
  Server s(Settings(), got.Callback());
  ASSERT_TRUE(s.Start());
  auto c = Sender(s);
  ASSERT_FALSE(c->Write("abc\n").err);
  ASSERT_FALSE(c->Write("").err);  // no frame
  ASSERT_FALSE(c->Write(std::string(20000, 'z')).err);
  ASSERT_FALSE(c->Write("after").err);
  ASSERT_TRUE(got.WaitFor(3));
  s.Stop();
  auto frames = got.Get();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].data, "abc\n");
  EXPECT_FALSE(frames[0].md.Truncated);
  ASSERT_TRUE(frames[0].md.RemoteAddr);
  EXPECT_EQ(frames[0].md.RemoteAddr->String(), c->LocalAddr()->String());
  EXPECT_EQ(frames[1].data, std::string(10240, 'z'));
  EXPECT_TRUE(frames[1].md.Truncated);
  EXPECT_EQ(frames[2].data, "after");
  EXPECT_FALSE(frames[2].md.Truncated);
  EXPECT_THAT(logs.Messages(), ::testing::Contains(::testing::HasSubstr("Error reading from the socket ")));
}

// Slots of 512 bytes still give the full 32 per batch (524288 / 512 = 1024, capped), so 2000
// datagrams need at least 63 receives and the order must hold across them.
TEST(UDPServer, ABurstArrivesWholeAndInOrder) {
  Frames got;
  Config cfg = Settings(512);
  cfg.ReadBuffer = ByteSize{4 << 20};
  Server s(cfg, got.Callback());
  ASSERT_TRUE(s.Start());
  auto c = Sender(s);
  constexpr int kFrames = 2000;
  for (int i = 0; i < kFrames; ++i) ASSERT_FALSE(c->Write("frame " + std::to_string(i)).err);
  ASSERT_TRUE(got.WaitFor(kFrames));
  s.Stop();
  auto frames = got.Get();
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(frames[i].data, "frame " + std::to_string(i));
}

// With the settings' defaults, a burst that arrives while the reading
// thread waits on the pipeline stays in the socket's buffer: the system's
// own default holds a few hundred datagrams.
TEST(UDPServer, TheDefaultBufferHoldsABurstWhileThePipelineWaits) {
  // Only the host is given, so read_buffer stays absent and Start asks for kDefaultReadBuffer.
  auto yaml = keelson::common::NewConfigWithYAML("host: 127.0.0.1:0", "test");
  ASSERT_TRUE(yaml);
  Config cfg;
  ASSERT_TRUE(yaml->Unpack(&cfg));
  Frames got;
  Server s(cfg, got.Callback());
  ASSERT_TRUE(s.Start());
  auto c = Sender(s);
  // Held before the first datagram is sent, so the reader blocks in its first callback and nearly
  // all of the 4000 others, 91 to 94 bytes each, must fit in the socket's buffer.
  got.Hold(true);
  ASSERT_FALSE(c->Write("first").err);
  constexpr int kFrames = 4000;
  const std::string body(90, 'b');
  for (int i = 0; i < kFrames; ++i) ASSERT_FALSE(c->Write(body + std::to_string(i)).err);
  got.Hold(false);
  ASSERT_TRUE(got.WaitFor(kFrames + 1)) << got.Get().size();
  s.Stop();
  EXPECT_EQ(got.Get().back().data, body + std::to_string(kFrames - 1));
}

TEST(UDPServer, QueuedDatagramsAreHandedOverInBatches) {
  Frames got;
  Config cfg = Settings(512);
  cfg.ReadBuffer = ByteSize{4 << 20};
  Server s(cfg, got.Callback());
  ASSERT_TRUE(s.Start());
  auto c = Sender(s);
  got.Hold(true);
  ASSERT_FALSE(c->Write("first").err);
  constexpr int kFrames = 200;
  for (int i = 0; i < kFrames; ++i) ASSERT_FALSE(c->Write("frame " + std::to_string(i)).err);
  got.Hold(false);
  ASSERT_TRUE(got.WaitFor(kFrames + 1));
  s.Stop();
  const auto calls = got.Calls();
  // One call per datagram would make 201 calls, while full batches of 32 need about 7 for the
  // queued 200. Fewer than 50 leaves room for partly filled batches.
  EXPECT_LT(calls.size(), static_cast<std::size_t>(kFrames / 4));
  for (std::size_t n : calls) EXPECT_LE(n, 32u);
  auto frames = got.Get();
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames + 1));
  // Shifted by one because "first" is frame 0.
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(frames[i + 1].data, "frame " + std::to_string(i));
}

TEST(UDPServer, StopIsPromptAndLogsTheClose) {
  keelson::logp::Capture logs;
  Config cfg = Settings();
  // Ten minutes, so that a stop within a second can only come from the close waking the read, not
  // from its deadline.
  cfg.Timeout = 10min;
  Server s(cfg, EachFrame([](std::string_view, const NetworkMetadata&) {}));
  ASSERT_TRUE(s.Start());
  // Gives the reading thread time to block in its receive, the case Stop has to interrupt.
  std::this_thread::sleep_for(20ms);
  const auto t0 = std::chrono::steady_clock::now();
  s.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_THAT(logs.Messages(), ::testing::IsSupersetOf({"Connection has been closed", "UDP server stopped"}));
}

TEST(UDPServer, FailedStartLeavesNothingBoundAndStopIsSafe) {
  auto holder = net::PacketConn::Listen("udp", "127.0.0.1:0");
  ASSERT_TRUE(holder);
  Config cfg = Settings();
  // The holder's address includes the port the system chose, so the second bind must collide with
  // it.
  cfg.Host = (*holder)->Address();
  Server busy(cfg, EachFrame([](std::string_view, const NetworkMetadata&) {}));
  auto st = busy.Start();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), ::testing::HasSubstr("already in use"));
  // No thread was started, so Stop returns at its joinable() test without touching the empty
  // conn_.
  busy.Stop();
  holder->reset();
  // The same object starts once the port is free: the failed Start had set neither conn_ nor
  // reader_.
  ASSERT_TRUE(busy.Start());
  busy.Stop();
}

TEST(UDPServer, ConfigRules) {
  struct Case {
    std::string yaml;
    std::string error;  // empty: accepted
  };
  // Values are refused at three stages: the size parser rejects -1, the rule on the timeout field
  // rejects 0s and -5s, and Config::Validate rejects a missing host and sizes of zero, which the
  // parser lets through.
  const Case cases[] = {
      {"host: 127.0.0.1:0", ""},
      {"host: 127.0.0.1:0\nread_buffer: 0", "read_buffer must be above zero"},
      {"host: 127.0.0.1:0\nread_buffer: 1MiB", ""},
      {"host: 127.0.0.1:0\nmax_message_size: 0", "max_message_size must be above zero"},
      {"host: 127.0.0.1:0\ntimeout: 0s", "zero value"},
      {"host: 127.0.0.1:0\ntimeout: -5s", "negative value"},
      {"max_message_size: 1KiB", "need to specify the host using the `host:port` syntax"},
      {"host: 127.0.0.1:0\nmax_unacked_size: 0", "max_unacked_size must be above zero when given, got 0"},
      {"host: 127.0.0.1:0\nmax_unacked_size: -1", R"("-1" is not a valid size (a number of bytes, zero or more, )"
                                                   R"(with an optional unit) accessing 'max_unacked_size')"},
      {"host: 127.0.0.1:0\nmax_unacked_size: 2 MiB", ""},
  };
  for (const auto& c : cases) {
    auto cfg = keelson::common::NewConfigWithYAML(c.yaml, "test");
    ASSERT_TRUE(cfg);
    Config out;
    // Unpack also runs Config::Validate, which is why its messages can be expected here with no
    // direct call.
    auto st = cfg->Unpack(&out);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.yaml << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.yaml;
      EXPECT_THAT(st.error().Text(), ::testing::HasSubstr(c.error)) << c.yaml;
    }
  }
  Config defaults;
  EXPECT_EQ(defaults.MaxMessageSize.value, 10240);
  EXPECT_EQ(defaults.Timeout, 300s);
  EXPECT_FALSE(defaults.ReadBuffer);
  EXPECT_EQ(defaults.UnackedBudget(), 64 * 1024 * 1024);
}

// Events not yet acknowledged at the limit: datagrams are dropped and
// counted, none lost silently; acknowledgements let them in again.
TEST(UDPServer, DatagramsPastTheUnackedBudgetAreDroppedAndCounted) {
  keelson::logp::Capture logs;
  auto unacked = std::make_shared<Budget>();
  Frames got;
  auto cb = testing::HandedToBudget(unacked, got.Callback());
  auto cfg = keelson::common::NewConfigWithYAML("host: 127.0.0.1:0\nmax_unacked_size: 16 KiB", "test");
  ASSERT_TRUE(cfg);
  Config c;
  ASSERT_TRUE(cfg->Unpack(&c));
  std::atomic<int> flushes{0};
  unacked->SetFlusher([&] { ++flushes; });
  // The wrapped callback and the server must be given the same Budget, or the server would test
  // one that nothing fills.
  Server s(c, cb, unacked);
  auto reg = keelson::monitoring::NewRegistry();
  s.AddMetrics(*reg);
  auto dropped = std::static_pointer_cast<keelson::monitoring::Uint>(reg->Get("unacked_dropped"));
  auto held = std::static_pointer_cast<keelson::monitoring::Int>(reg->Get("unacked_bytes"));
  ASSERT_TRUE(dropped && held);
  ASSERT_TRUE(s.Start());
  auto sender = Sender(s);
  const std::string datagram(1000, 'u');
  constexpr std::size_t kSent = 200;
  // A datagram ends up either delivered or dropped, so the sum tells when all those sent so far
  // have been dealt with.
  auto arrived = [&] { return got.Get().size() + dropped->Get(); };
  for (std::size_t i = 0; i < kSent; ++i) {
    ASSERT_FALSE(sender->Write(datagram).err);
    // Paced so that the socket's buffer drops none.
    if (i % 16 == 15) {
      // At i = 15 this waits for 16 datagrams, at i = 31 for 32. The last 8 of the 200 are waited
      // for after the loop.
      ASSERT_TRUE(WaitUntil([&] { return arrived() == i + 1; }));
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return arrived() == kSent; }));
  // Checked once a batch: what is held passes the limit by one batch at most.
  const std::size_t delivered = got.Get().size();
  // Whole datagrams that go into the 16384 bytes by the budget's own estimate, which need not
  // equal their 1000 bytes of data.
  const auto fit = static_cast<std::size_t>(16 * 1024 / unacked->Estimate(datagram));
  EXPECT_GE(delivered, fit);
  EXPECT_LE(delivered, fit + 32u);
  EXPECT_EQ(dropped->Get(), kSent - delivered);
  // Each event as the server estimated its datagram.
  EXPECT_EQ(held->Get(), static_cast<std::int64_t>(delivered) * unacked->Estimate(datagram));
  // The pipeline was asked to hand out what filled the budget, or it would
  // wait for more than the budget admits.
  EXPECT_GE(flushes.load(), 1);
  EXPECT_THAT(logs.Messages(),
              ::testing::Contains(::testing::HasSubstr(
                  "datagrams: the events not yet acknowledged hold max_unacked_size (16384 bytes)")));

  // Acked takes a count of events, not bytes. Acknowledging all that were delivered brings the
  // held bytes to 0 and gives the server room again.
  unacked->Acked(static_cast<std::int64_t>(delivered));
  EXPECT_EQ(held->Get(), 0);
  ASSERT_FALSE(sender->Write("again").err);
  ASSERT_TRUE(got.WaitFor(delivered + 1));
  EXPECT_EQ(got.Get().back().data, "again");
  // Unchanged, so the new datagram was let in rather than counted as dropped.
  EXPECT_EQ(dropped->Get(), kSent - delivered);
  s.Stop();
}

}  // namespace
}  // namespace marram::inputsource::udp
