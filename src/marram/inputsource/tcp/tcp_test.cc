#include "marram/inputsource/tcp/tcp.h"

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "keelson/common/config.h"
#include "keelson/logp/capture.h"
#include "keelson/monitoring/registry.h"
#include "keelson/monitoring/vars.h"
#include "marram/inputsource/handed_test.h"
#include "platform/net/net.h"
#include "platform/tls/testing.h"

namespace marram::inputsource::tcp {
namespace {

using namespace std::chrono_literals;
namespace net = platform::net;

// Frames as the callback saw them, with a bounded wait for a count.
class Frames {
 public:
  NetworkFunc Callback() {
    return [this](std::span<const Frame> frames) {
      std::lock_guard lock(mu_);
      calls_.push_back(frames.size());
      for (const Frame& f : frames) {
        frames_.emplace_back(f.data);
        last_ = *f.metadata;
      }
      cv_.notify_all();
    };
  }
  void Add(std::string_view data, const NetworkMetadata& md) {
    Frame f{data, &md};
    Callback()(std::span<const Frame>(&f, 1));
  }
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  NetworkMetadata Last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  // The number of frames of each call.
  std::vector<std::size_t> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> frames_;
  std::vector<std::size_t> calls_;
  NetworkMetadata last_;
};

Config Settings(std::chrono::nanoseconds timeout = 5s, std::int64_t max = 1 << 20, std::int64_t conns = 0) {
  Config c;
  c.Host = "127.0.0.1:0";
  c.Timeout = timeout;
  c.MaxMessageSize = ByteSize{max};
  c.MaxConnections = conns;
  return c;
}

std::unique_ptr<Server> Started(const Config& c, SplitFuncPtr split, NetworkFunc cb) {
  auto s = Server::New(c, std::move(split), std::move(cb));
  EXPECT_TRUE(s) << s.error().Text();
  auto st = (*s)->Start();
  EXPECT_TRUE(st) << st.error().Text();
  return std::move(*s);
}

net::ConnPtr Dial(const Server& s) {
  auto c = net::DialSocket("tcp", s.Address(), 5s);
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

// Sends and closes the write side; returns the connection.
void SendAndClose(const Server& s, std::string_view bytes) {
  auto c = Dial(s);
  ASSERT_FALSE(c->Write(bytes).err);
  (void)c->Close();
}

// Reads until the server closes; true when it did within the time-out.
bool ClosedByServer(const net::ConnPtr& c, std::chrono::milliseconds within = 10s) {
  (void)c->SetReadDeadline(net::Clock::now() + within);
  char buf[256];
  for (;;) {
    auto r = c->Read(buf);
    if (r.err) return r.err->Is(base::ErrEOF()) || !net::IsTimeout(*r.err);
  }
}

// Settings as a user writes them.
Config FromYAML(const std::string& yaml) {
  auto cfg = keelson::common::NewConfigWithYAML("host: 127.0.0.1:0\n" + yaml, "test");
  EXPECT_TRUE(cfg);
  Config c;
  auto st = cfg->Unpack(&c);
  EXPECT_TRUE(st) << st.error().Text();
  return c;
}

// The server's counters as its owner publishes them.
struct Metrics {
  std::shared_ptr<keelson::monitoring::Registry> reg = keelson::monitoring::NewRegistry();
  explicit Metrics(const Server& s) { s.AddMetrics(*reg); }
  std::uint64_t Count(const char* name) const {
    return std::static_pointer_cast<keelson::monitoring::Uint>(reg->Get(name))->Get();
  }
  std::int64_t Pending() const {
    return std::static_pointer_cast<keelson::monitoring::Int>(reg->Get("pending_bytes"))->Get();
  }
};

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds within = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::size_t CountContaining(const std::vector<std::string>& lines, std::string_view text) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

// A stream handed to a splitter in pieces as a connection would: the bytes
// not yet framed grow at their end, what was searched is kept between calls.
TEST(TCPSplit, FramesArrivingInPiecesAreFoundOnce) {
  struct Case {
    SplitFuncPtr split;
    std::string stream;
    std::vector<std::string> frames;
  };
  const Case cases[] = {
      {ScanLines(), "ab\r\ncd\n\nlonger line\n", {"ab", "cd", "", "longer line"}},
      {FactoryDelimiter("||"), "x||y|z||||", {"x", "y|z", ""}},
      {FactoryDelimiter("<END>"), "a<EN<END>b<END<END>", {"a<EN", "b<END"}},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {1u, 2u, 3u, 7u}) {
      std::string pending;
      std::size_t searched = 0;
      std::vector<std::string> got;
      for (std::size_t at = 0; at < c.stream.size(); at += piece) {
        pending += c.stream.substr(at, piece);
        while (auto tok = c.split->Split(pending, false, searched)) {
          got.push_back(pending.substr(0, tok->length));
          pending.erase(0, tok->advance);
          searched = 0;
        }
        EXPECT_LE(searched, pending.size());
      }
      EXPECT_EQ(got, c.frames) << c.stream << " in pieces of " << piece;
    }
  }
}

TEST(TCPSplit, Splitters) {
  struct Case {
    SplitFuncPtr split;
    std::string stream;
    std::vector<std::string> frames;
  };
  const Case cases[] = {
      {ScanLines(), "a\r\nb\n\nc", {"a", "b", "", "c"}},
      {ScanLines(), "hello\r\n", {"hello"}},
      {ScanLines(), "last\r", {"last"}},
      {FactoryDelimiter("||"), "x||y||", {"x", "y"}},
      {FactoryDelimiter("||"), "x|y", {"x|y"}},
      {FactoryDelimiter("\r\n"), "hello\r\n", {"hello"}},
      {FactoryDelimiter("||"), "||||", {"", ""}},
  };
  for (const auto& c : cases) {
    Frames got;
    auto s = Started(Settings(), c.split, got.Callback());
    SendAndClose(*s, c.stream);
    EXPECT_TRUE(got.WaitFor(c.frames.size())) << c.stream;
    // The end of the stream has been seen once the connection is gone.
    for (int i = 0; i < 500 && s->Clients() > 0; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(got.Get(), c.frames) << c.stream;
    s->Stop();
  }
}

TEST(TCPServer, ConfigRules) {
  struct Case {
    std::string yaml;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"host: 127.0.0.1:0", ""},
      {"timeout: 1s", "need to specify the host using the `host:port` syntax"},
      {"host: a:1\ntimeout: 0s", "zero value"},
      {"host: a:1\ntimeout: -1s", "negative value"},
      {"host: a:1\nmax_message_size: 0", "max_message_size must be above zero"},
      {"host: a:1\nmax_message_size: 10 KiB", ""},
      {"host: a:1\nmax_message_size: 1 MiB\nmax_pending_size: 1 MiB", ""},
      {"host: a:1\nmax_message_size: 2 MiB\nmax_pending_size: 1 MiB",
       "max_pending_size (1048576 bytes) must be at least max_message_size (2097152 bytes)"},
      {"host: a:1\nmax_unacked_size: 0", "max_unacked_size must be above zero when given, got 0"},
      {"host: a:1\nmax_unacked_size: -1",
       R"("-1" is not a valid size (a number of bytes, zero or more, with an optional unit) accessing )"
       R"('max_unacked_size')"},
      {"host: a:1\nmax_pending_size: -2 MiB", R"("-2 MiB" is not a valid size)"},
      {"host: a:1\nmax_unacked_size: 1 MiB", ""},
  };
  for (const auto& c : cases) {
    auto cfg = keelson::common::NewConfigWithYAML(c.yaml, "test");
    ASSERT_TRUE(cfg);
    Config out;
    auto st = cfg->Unpack(&out);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.yaml << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.yaml;
      EXPECT_THAT(st.error().Text(), ::testing::HasSubstr(c.error)) << c.yaml;
    }
  }
  Config defaults;
  EXPECT_EQ(defaults.Timeout, 300s);
  EXPECT_EQ(defaults.MaxMessageSize.value, 20 * 1024 * 1024);
  EXPECT_EQ(defaults.PendingBudget(), 64 * 1024 * 1024);
  EXPECT_EQ(defaults.UnackedBudget(), 64 * 1024 * 1024);
  EXPECT_EQ(FromYAML("max_unacked_size: 1 MiB").UnackedBudget(), 1024 * 1024);
  // A frame of max_message_size always fits the default budget.
  EXPECT_EQ(FromYAML("max_message_size: 100 MiB").PendingBudget(), 100 * 1024 * 1024);
  EXPECT_FALSE(Server::New(Settings(), nullptr, EachFrame([](std::string_view, const NetworkMetadata&) {})));
  EXPECT_EQ(Server::New(Settings(), nullptr, EachFrame([](std::string_view, const NetworkMetadata&) {})).error().Text(),
            "SplitFunc can't be empty");
}

TEST(TCPServer, FramesCarryThePeerAddress) {
  Frames got;
  auto s = Started(Settings(), ScanLines(), got.Callback());
  auto c = Dial(*s);
  ASSERT_FALSE(c->Write("one\n").err);
  ASSERT_TRUE(got.WaitFor(1));
  const auto md = got.Last();
  ASSERT_TRUE(md.RemoteAddr);
  EXPECT_EQ(md.RemoteAddr->String(), c->LocalAddr()->String());
  EXPECT_FALSE(md.Truncated);
  EXPECT_FALSE(md.TLS);
  (void)c->Close();
}

TEST(TCPServer, OversizedFrameClosesOnlyItsConnection) {
  keelson::logp::Capture logs;
  Frames got;
  auto s = Started(Settings(5s, 100), ScanLines(), got.Callback());
  Metrics m(*s);
  auto good = Dial(*s);
  auto bad = Dial(*s);
  ASSERT_FALSE(bad->Write(std::string(150, 'x') + "\n").err);
  EXPECT_TRUE(ClosedByServer(bad));
  EXPECT_EQ(m.Count("frames_too_large"), 1u);
  EXPECT_EQ(CountContaining(logs.Lines(), "WARN"), 1u);
  EXPECT_EQ(CountContaining(logs.Messages(), "Closed the connection from " + bad->LocalAddr()->String() +
                                                 ": a frame is longer than max_message_size (100 bytes)"),
            1u);
  // Ten lines of 90 bytes on the other connection all arrive.
  std::string lines;
  for (int i = 0; i < 10; ++i) lines += std::string(89, static_cast<char>('a' + i)) + "\n";
  ASSERT_FALSE(good->Write(lines).err);
  ASSERT_TRUE(got.WaitFor(10));
  auto frames = got.Get();
  ASSERT_EQ(frames.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(frames[i], std::string(89, static_cast<char>('a' + i)));
  (void)good->Close();
}

// Peers sending long lines without an end take from one budget; what the
// budget cannot hold closes its connection, and all of it comes back.
TEST(TCPServer, PendingFramesShareOneBudget) {
  keelson::logp::Capture logs;
  Frames got;
  auto s = Started(FromYAML("max_message_size: 1 MiB\nmax_pending_size: 1 MiB"), ScanLines(), got.Callback());
  Metrics m(*s);
  const std::string part(400 * 1024, 'p');
  std::vector<net::ConnPtr> peers;
  for (int i = 0; i < 4; ++i) {
    peers.push_back(Dial(*s));
    ASSERT_FALSE(peers.back()->Write(part).err);
  }
  // Each needs half the budget: two fit, the others are closed.
  ASSERT_TRUE(Eventually([&] { return m.Count("pending_budget_spent") >= 2; }));
  EXPECT_LE(m.Pending(), 1024 * 1024);
  // Counted before it is logged.
  EXPECT_TRUE(Eventually([&] {
    return CountContaining(logs.Messages(), "frames pending on all connections reached max_pending_size (1048576 "
                                            "bytes)") >= 1;
  }));
  std::size_t closed = 0;
  for (auto& p : peers) {
    if (ClosedByServer(p, 200ms)) ++closed;
  }
  EXPECT_EQ(closed, m.Count("pending_budget_spent"));
  // The others end their streams: what they sent is their last frame.
  for (auto& p : peers) (void)p->Close();
  ASSERT_TRUE(Eventually([&] { return m.Pending() == 0 && s->Clients() == 0; }));
  EXPECT_EQ(s->PendingBytes(), 0);
  const std::size_t kept = peers.size() - closed;
  ASSERT_TRUE(got.WaitFor(kept));
  for (const auto& f : got.Get()) EXPECT_EQ(f.size(), part.size());

  // The budget holds a long line again, and gives it back once delivered,
  // while the connection stays.
  auto c = Dial(*s);
  ASSERT_FALSE(c->Write(std::string(900 * 1024, 'l') + "\nshort").err);
  ASSERT_TRUE(got.WaitFor(kept + 1));
  EXPECT_EQ(got.Get()[kept].size(), 900u * 1024);
  ASSERT_TRUE(Eventually([&] { return m.Pending() == 0; }));
  ASSERT_FALSE(c->Write("\n").err);
  ASSERT_TRUE(got.WaitFor(kept + 2));
  EXPECT_EQ(got.Get()[kept + 1], "short");
  EXPECT_EQ(m.Count("frames_too_large"), 0u);
  (void)c->Close();
}

// Events not yet acknowledged at the limit: the connection stops reading,
// so its sender's writes stall and nothing is lost; acknowledgements let
// every frame through in order, and a stop ends a connection's wait.
TEST(TCPServer, UnackedEventsStallTheSenderUntilAcknowledged) {
  constexpr std::int64_t kMiB = 1024 * 1024;
  auto unacked = std::make_shared<Budget>();
  // Events as large as their frames: held and read bytes compare alike.
  unacked->SetEstimator([](std::string_view frame) { return static_cast<std::int64_t>(frame.size()); });
  Frames got;
  auto cb = testing::HandedToBudget(unacked, got.Callback());
  auto made = Server::New(FromYAML("max_message_size: 2 MiB\nmax_unacked_size: 4 MiB"), ScanLines(), cb,
                          kDefaultMaxConnections, unacked);
  ASSERT_TRUE(made);
  auto& s = *made;
  ASSERT_TRUE(s->Start());
  Metrics m(*s);
  auto held = [&] { return std::static_pointer_cast<keelson::monitoring::Int>(m.reg->Get("unacked_bytes"))->Get(); };

  // Far more than the socket buffers of both ends hold.
  const std::string frame = std::string(kMiB - 1, 'f') + "\n";
  constexpr int kFrames = 40;
  auto c = Dial(*s);
  std::atomic<int> written{0};
  std::thread sender([&] {
    for (int i = 0; i < kFrames && !c->Write(frame).err; ++i) ++written;
  });
  ASSERT_TRUE(Eventually([&] { return held() >= 4 * kMiB - kMiB / 2; }));
  const std::size_t stalled = got.Get().size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(got.Get().size(), stalled);
  // A frame completes only while what is held and what it has read stay
  // below the limit.
  EXPECT_LE(held(), 4 * kMiB);
  EXPECT_EQ(held(), static_cast<std::int64_t>(stalled) * (kMiB - 1));
  EXPECT_LT(written.load(), kFrames);

  std::int64_t acked = 0;
  ASSERT_TRUE(Eventually([&] {
    const auto n = static_cast<std::int64_t>(got.Get().size());
    unacked->Acked(n - acked);
    acked = n;
    return n == kFrames;
  }));
  sender.join();
  EXPECT_EQ(written.load(), kFrames);
  for (const auto& f : got.Get()) ASSERT_EQ(f, frame.substr(0, frame.size() - 1));
  EXPECT_EQ(held(), 0);

  // Held again, and stopped while waiting.
  auto c2 = Dial(*s);
  std::thread sender2([&] {
    for (int i = 0; i < 8 && !c2->Write(frame).err; ++i) {
    }
  });
  ASSERT_TRUE(Eventually([&] { return held() >= 4 * kMiB - kMiB / 2; }));
  const auto before = std::chrono::steady_clock::now();
  s->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  // The server's close ends the sender's writes.
  sender2.join();
  (void)c2->Close();
  (void)c->Close();
}

// Frames of the peers that send them ("<peer> <n> <padding>"), and
// acknowledgements given by the test as an output would.
struct Acking {
  std::shared_ptr<Budget> unacked;
  Frames got;
  NetworkFunc callback;
  std::atomic<std::int64_t> most_held{0};
  std::int64_t acked = 0;

  explicit Acking(std::int64_t limit) : unacked(std::make_shared<Budget>(limit)) {
    auto handed = testing::HandedToBudget(unacked, got.Callback());
    // The most held right after a burst was handed over.
    callback = [this, handed](std::span<const Frame> frames) {
      handed(frames);
      std::int64_t held = unacked->Held();
      std::int64_t most = most_held.load();
      while (held > most && !most_held.compare_exchange_weak(most, held)) {
      }
    };
  }
  // Acknowledges what arrived, once nothing has arrived for a while, until
  // want frames are in.
  bool AckUntil(std::size_t want, std::chrono::milliseconds within = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::size_t seen = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      const std::size_t n = got.Get().size();
      if (n == seen && n > static_cast<std::size_t>(acked)) {
        unacked->Acked(static_cast<std::int64_t>(n) - acked);
        acked = static_cast<std::int64_t>(n);
      }
      seen = n;
      if (n >= want) return true;
    }
    return false;
  }
  // Every peer's frames arrived once and in order: want[p] of peer p.
  void ExpectEach(const std::vector<int>& want) {
    std::vector<int> next(want.size(), 0);
    for (const auto& f : got.Get()) {
      int peer = -1;
      int n = -1;
      ASSERT_EQ(std::sscanf(f.c_str(), "%d %d", &peer, &n), 2) << f.substr(0, 40);
      ASSERT_TRUE(peer >= 0 && peer < static_cast<int>(want.size())) << peer;
      EXPECT_EQ(n, next[static_cast<std::size_t>(peer)]++) << "peer " << peer;
    }
    EXPECT_EQ(next, want);
  }
};

std::string PeerFrames(int peer, int frames, std::size_t size) {
  std::string out;
  for (int n = 0; n < frames; ++n) {
    std::string f = base::Sprintf("%d %d ", peer, n);
    f.resize(size - 1, 'x');
    out += f + "\n";
  }
  return out;
}

// Many connections find room at once when acknowledgements come: each
// reserves its burst before handing it over, so what is held passes
// max_unacked_size by one burst at most (64 KiB: the largest read), not by
// one burst per connection.
TEST(TCPServer, WaitingConnectionsPassTheUnackedLimitByOneBurst) {
  constexpr std::int64_t kLimit = 64 * 1024;
  constexpr int kPeers = 48;
  constexpr int kFrames = 6;
  Acking a(kLimit);
  auto made = Server::New(FromYAML("max_unacked_size: 64 KiB"), ScanLines(), a.callback, kDefaultMaxConnections,
                          a.unacked);
  ASSERT_TRUE(made);
  auto& s = *made;
  ASSERT_TRUE(s->Start());
  std::vector<net::ConnPtr> peers;
  for (int p = 0; p < kPeers; ++p) {
    peers.push_back(Dial(*s));
    // 48 KiB a peer: within the socket buffers, so the write returns.
    ASSERT_FALSE(peers.back()->Write(PeerFrames(p, kFrames, 8 * 1024)).err);
  }
  // All but those whose frames fitted wait.
  ASSERT_TRUE(Eventually([&] { return s->WaitingClients() + 4 >= kPeers; }));
  ASSERT_TRUE(a.AckUntil(kPeers * kFrames));
  a.ExpectEach(std::vector<int>(kPeers, kFrames));
  EXPECT_GT(a.most_held.load(), kLimit);
  EXPECT_LE(a.most_held.load(), kLimit + 64 * 1024);
  EXPECT_EQ(a.unacked->Reserved(), 0);
  for (auto& p : peers) (void)p->Close();
  s->Stop();
}

// A frame three times the budget beside connections that never stop: the
// readers that wait are served in turn, so the large frame gets its turn
// once nothing is held instead of waiting for a moment nobody reads.
TEST(TCPServer, AFrameLargerThanTheBudgetPassesBesideBusySenders) {
  constexpr std::int64_t kLimit = 1024 * 1024;
  auto unacked = std::make_shared<Budget>(kLimit);
  std::atomic<std::int64_t> handed{0};
  std::atomic<bool> large{false};
  auto cb = testing::HandedToBudget(unacked, [&](std::span<const Frame> frames) {
    for (const Frame& f : frames) {
      if (f.data.size() > static_cast<std::size_t>(3 * kLimit)) large = true;
    }
    handed += static_cast<std::int64_t>(frames.size());
  });
  auto made = Server::New(FromYAML("max_unacked_size: 1 MiB"), ScanLines(), cb, kDefaultMaxConnections, unacked);
  ASSERT_TRUE(made);
  auto& s = *made;
  ASSERT_TRUE(s->Start());
  // The output: acknowledges what was handed over, a millisecond later.
  std::atomic<bool> done{false};
  std::thread output([&] {
    std::int64_t acked = 0;
    while (!done.load()) {
      const std::int64_t n = handed.load();
      unacked->Acked(n - acked);
      acked = n;
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<net::ConnPtr> busy;
  std::vector<std::thread> senders;
  const std::string chunk = PeerFrames(0, 300, 200);
  for (int p = 0; p < 10; ++p) {
    busy.push_back(Dial(*s));
    senders.emplace_back([&, c = busy.back()] {
      while (!done.load() && !c->Write(chunk).err) {
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return handed.load() > 10'000; }));
  auto big = Dial(*s);
  std::thread sender([&] { (void)big->Write("large " + std::string(3 * kLimit, 'x') + "\n"); });
  EXPECT_TRUE(Eventually([&] { return large.load(); }, 5s)) << handed.load() << " frames meanwhile";
  done = true;
  for (auto& c : busy) (void)c->Close();
  (void)big->Close();
  s->Stop();
  for (auto& t : senders) t.join();
  sender.join();
  output.join();
}

// At the built-in cap, a connection waiting for the unacked budget is held
// up by the server, not idle: an idle one is closed for the new peer even
// though it is younger, and once every connection waits the new peer is
// refused. The waiting senders lose nothing.
TEST(TCPServer, AtTheCapWaitingConnectionsAreKept) {
  keelson::logp::Capture logs;
  Acking a(16 * 1024);
  auto made = Server::New(FromYAML("max_unacked_size: 16 KiB"), ScanLines(), a.callback, 3, a.unacked);
  ASSERT_TRUE(made);
  auto& s = *made;
  ASSERT_TRUE(s->Start());
  Metrics m(*s);
  std::vector<net::ConnPtr> senders;
  for (int p = 0; p < 2; ++p) {
    senders.push_back(Dial(*s));
    // More than one read takes (64 KiB), and within the socket buffers.
    ASSERT_FALSE(senders.back()->Write(PeerFrames(p, 12, 8 * 1024)).err);
  }
  ASSERT_TRUE(Eventually([&] { return s->WaitingClients() == 2; }));
  std::this_thread::sleep_for(100ms);  // both are older than the idle one
  auto idle = Dial(*s);
  ASSERT_TRUE(Eventually([&] { return s->Clients() == 3; }));

  auto third = Dial(*s);
  ASSERT_FALSE(third->Write(PeerFrames(2, 1, 100)).err);
  EXPECT_TRUE(ClosedByServer(idle));
  ASSERT_TRUE(Eventually([&] { return s->WaitingClients() == 3; }));
  auto refused = Dial(*s);
  EXPECT_TRUE(ClosedByServer(refused));
  EXPECT_EQ(m.Count("connections_evicted"), 1u);
  EXPECT_EQ(m.Count("connections_refused"), 1u);
  EXPECT_EQ(CountContaining(logs.Messages(), "Reached 3 open connections: closed the connection from " +
                                                 idle->LocalAddr()->String() + ", which had waited "),
            1u);
  EXPECT_EQ(CountContaining(logs.Messages(), "Reached 3 open connections, each waiting for the pipeline to take its "
                                             "frames: refused the connection from " +
                                                 refused->LocalAddr()->String()),
            1u);

  ASSERT_TRUE(a.AckUntil(25));
  a.ExpectEach({12, 12, 1});
  s->Stop();
}

// At the built-in cap a new peer is admitted and the connection that has
// gone longest without a complete frame is closed; a busy one stays.
TEST(TCPServer, AtTheBuiltInCapTheStalestConnectionMakesRoom) {
  keelson::logp::Capture logs;
  Frames got;
  auto made = Server::New(FromYAML(""), ScanLines(), got.Callback(), 3);
  ASSERT_TRUE(made);
  auto& s = *made;
  ASSERT_TRUE(s->Start());
  Metrics m(*s);
  auto idle = Dial(*s);
  ASSERT_TRUE(Eventually([&] { return s->Clients() == 1; }));
  auto trickle = Dial(*s);  // sends bytes, never a whole frame
  ASSERT_FALSE(trickle->Write("x").err);
  auto busy = Dial(*s);
  ASSERT_TRUE(Eventually([&] { return s->Clients() == 3; }));
  ASSERT_FALSE(busy->Write("busy\n").err);
  ASSERT_TRUE(got.WaitFor(1));

  auto fresh = Dial(*s);
  ASSERT_FALSE(fresh->Write("fresh\n").err);
  ASSERT_TRUE(got.WaitFor(2));
  EXPECT_TRUE(ClosedByServer(idle));
  ASSERT_FALSE(trickle->Write("y").err);
  auto second = Dial(*s);
  ASSERT_FALSE(second->Write("second\n").err);
  ASSERT_TRUE(got.WaitFor(3));
  EXPECT_TRUE(ClosedByServer(trickle));
  ASSERT_FALSE(busy->Write("still\n").err);
  ASSERT_TRUE(got.WaitFor(4));
  EXPECT_EQ(got.Get(), (std::vector<std::string>{"busy", "fresh", "second", "still"}));
  EXPECT_EQ(m.Count("connections_evicted"), 2u);
  // Once per interval in the log.
  EXPECT_EQ(CountContaining(logs.Messages(), "Reached 3 open connections: closed the connection from " +
                                                 idle->LocalAddr()->String()),
            1u);
  EXPECT_EQ(CountContaining(logs.Messages(), "Reached 3 open connections"), 1u);
  s->Stop();
}

TEST(TCPServer, MaxConnectionsHoldsFurtherClients) {
  Frames got;
  auto s = Started(Settings(5s, 1 << 20, 1), ScanLines(), got.Callback());
  auto first = Dial(*s);
  ASSERT_FALSE(first->Write("first\n").err);
  ASSERT_TRUE(got.WaitFor(1));
  // The second is connected by the system but not served.
  auto second = Dial(*s);
  ASSERT_FALSE(second->Write("second\n").err);
  EXPECT_FALSE(got.WaitFor(2, 300ms));
  (void)first->Close();
  ASSERT_TRUE(got.WaitFor(2));
  EXPECT_EQ(got.Get(), (std::vector<std::string>{"first", "second"}));
  (void)second->Close();
}

TEST(TCPServer, IdlePeerIsCutAndItsPartialFrameLost) {
  Frames got;
  auto s = Started(Settings(200ms), ScanLines(), got.Callback());
  auto c = Dial(*s);
  ASSERT_FALSE(c->Write("abc").err);
  const auto t0 = net::Clock::now();
  EXPECT_TRUE(ClosedByServer(c, 5s));
  EXPECT_LT(net::Clock::now() - t0, 3s);
  EXPECT_TRUE(got.Get().empty());
}

TEST(TCPServer, StopIsPromptAndSafeWithoutStart) {
  {
    auto s = Server::New(Settings(), ScanLines(), EachFrame([](std::string_view, const NetworkMetadata&) {}));
    ASSERT_TRUE(s);
    (*s)->Stop();
  }
  Frames got;
  auto s = Started(Settings(10min), ScanLines(), got.Callback());
  std::vector<net::ConnPtr> idle;
  for (int i = 0; i < 5; ++i) idle.push_back(Dial(*s));
  for (int i = 0; i < 500 && s->Clients() < 5; ++i) std::this_thread::sleep_for(2ms);
  const auto t0 = net::Clock::now();
  s->Stop();
  EXPECT_LT(net::Clock::now() - t0, 1s);
  EXPECT_EQ(s->Clients(), 0u);
}

TEST(TCPServer, PortInUseFailsStartAndStartRetries) {
  auto holder = net::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(holder);
  Config c = Settings();
  c.Host = (*holder)->Address();
  auto s = Server::New(c, ScanLines(), EachFrame([](std::string_view, const NetworkMetadata&) {}));
  ASSERT_TRUE(s);
  auto st = (*s)->Start();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), ::testing::HasSubstr("already in use"));
  holder->reset();
  EXPECT_TRUE((*s)->Start());
  (*s)->Stop();
}

TEST(TCPServer, ACrashingCallbackEndsOnlyItsConnection) {
  keelson::logp::Capture logs;
  Frames got;
  auto s = Started(Settings(), ScanLines(), EachFrame([&](std::string_view d, const NetworkMetadata& md) {
                     if (d == "boom") throw std::runtime_error("boom");
                     got.Add(d, md);
                   }));
  auto bad = Dial(*s);
  ASSERT_FALSE(bad->Write("boom\n").err);
  EXPECT_TRUE(ClosedByServer(bad));
  SendAndClose(*s, "fine\n");
  ASSERT_TRUE(got.WaitFor(1));
  EXPECT_EQ(got.Get(), std::vector<std::string>{"fine"});
  EXPECT_THAT(logs.Messages(), ::testing::Contains("recovering from a tcp client crash"));
}

TEST(TCPServer, ManyFramesOverSeveralConnectionsLoseNone) {
  std::atomic<std::size_t> count{0};
  std::atomic<std::size_t> bytes{0};
  auto s = Started(Settings(), ScanLines(), EachFrame([&](std::string_view d, const NetworkMetadata&) {
                     bytes += d.size();
                     ++count;
                   }));
  constexpr int kConns = 4;
  constexpr int kPerConn = 25000;
  std::vector<std::thread> senders;
  for (int i = 0; i < kConns; ++i) {
    senders.emplace_back([&, i] {
      auto c = Dial(*s);
      std::string batch;
      for (int n = 0; n < kPerConn; ++n) {
        batch += "<13>Oct 11 22:14:15 host app: frame " + std::to_string(i) + " " + std::to_string(n) + "\n";
        if (batch.size() > 60000) {
          ASSERT_FALSE(c->Write(batch).err);
          batch.clear();
        }
      }
      ASSERT_FALSE(c->Write(batch).err);
      (void)c->Close();
    });
  }
  for (auto& t : senders) t.join();
  for (int i = 0; i < 5000 && count.load() < kConns * kPerConn; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(count.load(), static_cast<std::size_t>(kConns * kPerConn));
}

TEST(TCPServer, ABurstIsHandedOverInBoundedBatches) {
  Frames got;
  auto s = Started(Settings(), ScanLines(), got.Callback());
  // Short lines in one write: many to a read, more than one call can take.
  constexpr std::size_t kLines = 3000;
  std::string burst;
  std::vector<std::string> want;
  for (std::size_t i = 0; i < kLines; ++i) {
    want.push_back(std::to_string(i));
    burst += want.back() + "\n";
  }
  SendAndClose(*s, burst);
  ASSERT_TRUE(got.WaitFor(kLines));
  EXPECT_EQ(got.Get(), want);
  const auto calls = got.Calls();
  EXPECT_LT(calls.size(), kLines / 10);
  for (std::size_t n : calls) {
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, kMaxFramesPerCall);
  }
}

// A peer whose bytes wait in the socket is read 64 KiB at a time: calls
// carry more frames than 4 KiB holds, frames stay whole and in order, long
// ones and too long ones are handled as on the connection's own bytes, and
// the larger buffer goes back once the connection ends.
TEST(TCPServer, ABusyConnectionReadsMoreAtOnce) {
  struct Case {
    const char* name;
    std::string settings;
    std::string tail;  // after the short lines
    bool closed;       // by the server, for a frame over max_message_size
  };
  const Case cases[] = {
      {"short lines", "", "", false},
      {"a long line among them", "max_message_size: 1 MiB", std::string(300 * 1024, 'l') + "\nafter\n", false},
      {"a line over max_message_size", "max_message_size: 20000", std::string(30000, 'x') + "\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frames got;
    auto inner = got.Callback();
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    // The first call waits until the stream waits in the socket.
    auto gated = [&](std::span<const Frame> frames) {
      {
        std::unique_lock lock(mu);
        cv.wait_for(lock, 10s, [&] { return open; });
      }
      inner(frames);
    };
    auto s = Started(FromYAML(c.settings), ScanLines(), gated);
    Metrics m(*s);
    std::string stream;
    std::vector<std::string> want;
    for (int i = 0; i < 12000; ++i) {
      want.push_back(base::Sprintf("%09d", i));
      stream += want.back() + "\n";
    }
    const std::size_t shorts = want.size();
    stream += c.tail;
    if (!c.closed && !c.tail.empty()) {
      want.push_back(std::string(300 * 1024, 'l'));
      want.push_back("after");
    }
    auto peer = Dial(*s);
    std::atomic<std::size_t> written{0};
    std::thread writer([&] {
      for (std::size_t at = 0; at < stream.size(); at += 16 * 1024) {
        if (peer->Write(std::string_view(stream).substr(at, 16 * 1024)).err) break;
        written += std::min<std::size_t>(16 * 1024, stream.size() - at);
      }
    });
    ASSERT_TRUE(Eventually([&] { return written.load() >= 96 * 1024; }));
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
    ASSERT_TRUE(got.WaitFor(c.closed ? shorts : want.size()));
    writer.join();
    if (c.closed) {
      EXPECT_TRUE(ClosedByServer(peer));
      EXPECT_EQ(m.Count("frames_too_large"), 1u);
      EXPECT_EQ(got.Get(), std::vector<std::string>(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(shorts)));
    } else {
      EXPECT_EQ(got.Get(), want);
    }
    const auto calls = got.Calls();
    EXPECT_GT(*std::max_element(calls.begin(), calls.end()), 4096u / 10);
    (void)peer->Close();
    ASSERT_TRUE(Eventually([&] { return s->Clients() == 0; }));
    EXPECT_EQ(s->PendingBytes(), 0);
    EXPECT_EQ(s->BusyBytes(), 0);
  }
}

// More busy peers than the server has larger buffers: those without one
// read into their own bytes, and every stream arrives whole and in order.
TEST(TCPServer, BusyPeersBeyondTheLargerBuffersKeepTheirOwn) {
  constexpr int kPeers = 6;
  constexpr int kLines = 12000;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::vector<std::string>> got(kPeers);
  std::size_t total = 0;
  std::int64_t most_busy = 0;
  Server* server = nullptr;
  auto cb = [&](std::span<const Frame> frames) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return open; });
    most_busy = std::max(most_busy, server->BusyBytes());
    for (const Frame& f : frames) {
      got[static_cast<std::size_t>(f.data[0] - 'a')].emplace_back(f.data);
      ++total;
    }
    cv.notify_all();
  };
  auto s = Started(FromYAML(""), ScanLines(), cb);
  server = s.get();
  std::vector<std::string> streams(kPeers);
  for (int p = 0; p < kPeers; ++p) {
    for (int i = 0; i < kLines; ++i) streams[p] += base::Sprintf("%c%08d\n", 'a' + p, i);
  }
  std::vector<net::ConnPtr> peers;
  for (int p = 0; p < kPeers; ++p) peers.push_back(Dial(*s));
  std::atomic<int> primed{0};
  std::vector<std::thread> writers;
  for (int p = 0; p < kPeers; ++p) {
    writers.emplace_back([&, p] {
      const std::string_view all = streams[p];
      for (std::size_t at = 0; at < all.size(); at += 16 * 1024) {
        if (at == 96 * 1024) ++primed;
        if (peers[p]->Write(all.substr(at, 16 * 1024)).err) break;
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return primed.load() == kPeers; }));
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  for (auto& w : writers) w.join();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return total == std::size_t{kPeers} * kLines; }));
  }
  for (int p = 0; p < kPeers; ++p) {
    ASSERT_EQ(got[p].size(), std::size_t{kLines});
    for (int i = 0; i < kLines; i += 997) EXPECT_EQ(got[p][i], base::Sprintf("%c%08d", 'a' + p, i));
    EXPECT_EQ(got[p].back(), base::Sprintf("%c%08d", 'a' + p, kLines - 1));
  }
  EXPECT_GT(most_busy, 0);
  EXPECT_LE(most_busy, 4 * 64 * 1024);
  for (auto& c : peers) (void)c->Close();
  ASSERT_TRUE(Eventually([&] { return s->Clients() == 0; }));
  EXPECT_EQ(s->BusyBytes(), 0);
}

// TLS with the transport's certificates: s_client as the peer, and a
// silent client that must not hold up the others.
class TCPTLSTest : public ::testing::Test {
 protected:
  static std::string P(const char* name) { return (platform::tls::testing::MakeCerts() / name).string(); }

  Config TLSSettings(const std::string& extra = "") {
    auto cfg = keelson::common::NewConfigWithYAML(
        "host: 127.0.0.1:0\ntimeout: 2s\nssl:\n  certificate: " + P("leaf.pem") + "\n  key: " + P("leaf.key") +
            "\n" + extra,
        "test");
    EXPECT_TRUE(cfg);
    Config c;
    auto st = cfg->Unpack(&c);
    EXPECT_TRUE(st) << st.error().Text();
    return c;
  }

  // Runs s_client with the lines on its input; it ends once they are sent.
  static int SClient(const std::string& address, const std::string& lines, const std::string& extra = "") {
    const std::string cmd = "printf '" + lines + "' | timeout 20 openssl s_client -quiet -connect " + address +
                            " " + extra + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }
};

TEST_F(TCPTLSTest, SClientFramesCarryTheSessionDetails) {
  Frames got;
  auto s = Started(TLSSettings(), ScanLines(), got.Callback());
  std::thread client([&, address = s->Address()] { SClient(address, "one\\ntwo\\n", "-servername localhost"); });
  ASSERT_TRUE(got.WaitFor(2));
  s->Stop();  // s_client waits on its peer; the stop ends it
  client.join();
  EXPECT_EQ(got.Get(), (std::vector<std::string>{"one", "two"}));
  const auto md = got.Last();
  ASSERT_TRUE(md.TLS);
  EXPECT_EQ(md.TLS->TLSVersion, "TLSv1.2");
  EXPECT_NE(md.TLS->CipherSuite, "unknown");
  EXPECT_EQ(md.TLS->ServerName, "localhost");
  EXPECT_TRUE(md.TLS->PeerCertificates.empty());
}

TEST_F(TCPTLSTest, ClientCertificatesAreRecorded) {
  Frames got;
  auto s = Started(TLSSettings("  certificate_authorities: [" + P("ca.pem") + "]\n"), ScanLines(), got.Callback());
  std::thread client([&, address = s->Address()] {
    SClient(address, "cert\\n", "-cert " + P("client.pem") + " -key " + P("client.key"));
  });
  ASSERT_TRUE(got.WaitFor(1));
  s->Stop();
  client.join();
  const auto md = got.Last();
  ASSERT_TRUE(md.TLS);
  ASSERT_EQ(md.TLS->PeerCertificates.size(), 1u);
  auto certs = platform::tls::ParseCertificatesPEM([&] {
    std::ifstream f(P("client.pem"));
    return std::string(std::istreambuf_iterator<char>(f), {});
  }());
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(md.TLS->PeerCertificates[0], platform::tls::PublicKeyInfoDER(certs[0].get()));
}

TEST_F(TCPTLSTest, ASilentClientTimesOutWithoutHoldingOthers) {
  Frames got;
  auto s = Started(TLSSettings(), ScanLines(), got.Callback());
  auto silent = Dial(*s);
  std::thread client([&, address = s->Address()] { SClient(address, "served\\n"); });
  ASSERT_TRUE(got.WaitFor(1));
  EXPECT_TRUE(ClosedByServer(silent, 10s));
  s->Stop();
  client.join();
  EXPECT_EQ(got.Get(), std::vector<std::string>{"served"});
}

TEST_F(TCPTLSTest, BadSettingsFailNew) {
  auto cfg = keelson::common::NewConfigWithYAML("host: 127.0.0.1:0\nssl:\n  certificate: /nonexistent.pem\n  key: /nonexistent.key\n", "test");
  ASSERT_TRUE(cfg);
  Config c;
  const bool refused = !cfg->Unpack(&c) || !Server::New(c, ScanLines(), EachFrame([](std::string_view, const NetworkMetadata&) {}));
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace marram::inputsource::tcp
