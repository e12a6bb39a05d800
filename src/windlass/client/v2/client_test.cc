/*
 * Checks the client's window bytes, ACK handling, options and threading. The byte-level tests run
 * over an in-memory connection that records writes and replays scripted ACKs, so windows can be
 * compared exactly; the helpers rebuild the expected frames on their own instead of calling the
 * client's code. The other client tests talk over TCP to a test server with scripted replies, and
 * Results gathers the asynchronous callbacks for the test thread to wait on.
 */
#include "windlass/client/v2/client.h"

#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/outputs/transport/transport.h"
#include "platform/net/net.h"
#include "windlass/testserver/server.h"

namespace windlass::client::v2 {
namespace {

using ::testing::HasSubstr;
using testserver::Reply;
using namespace std::string_literals;

// A connection whose writes are recorded and whose reads serve a script:
// the bytes of ACK frames, then an optional error.
class scriptedConn final : public platform::net::Conn {
 public:
  // Hands out at most one block per call and keeps the rest, so a six-byte ACK read takes one
  // frame from a longer script. The error comes only once the script is used up, with end of
  // stream when none was set.
  base::IoResult Read(std::span<char> block) override {
    std::lock_guard lock(mu_);
    if (input.empty()) return {0, readErr ? *readErr : base::ErrEOF()};
    const std::size_t n = std::min(block.size(), input.size());
    std::copy_n(input.data(), n, block.data());
    input.erase(0, n);
    ++reads;
    return {n, std::nullopt};
  }
  base::IoResult Write(std::string_view b) override {
    std::lock_guard lock(mu_);
    written.append(b);
    ++writes;
    return {b.size(), std::nullopt};
  }
  base::Status Close() override {
    closed = true;
    return {};
  }
  std::optional<platform::net::Addr> LocalAddr() const override { return std::nullopt; }
  std::optional<platform::net::Addr> RemoteAddr() const override { return std::nullopt; }
  base::Status SetDeadline(platform::net::Time) override { return {}; }
  base::Status SetReadDeadline(platform::net::Time) override { return {}; }
  base::Status SetWriteDeadline(platform::net::Time) override {
    ++writeDeadlines;
    return {};
  }

  std::mutex mu_;
  std::string input, written;
  std::optional<base::Error> readErr;
  int reads = 0, writes = 0, writeDeadlines = 0;
  std::atomic<bool> closed{false};
};

std::string U32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string Ack(std::uint32_t v) { return "2A" + U32(v); }

std::vector<Event> Events(std::size_t n) {
  std::vector<Event> ev(n);
  // Field n counts from 0 while frame sequence numbers count from 1, so event n = 0 travels in
  // frame 1.
  for (std::size_t i = 0; i < n; ++i) {
    ev[i].content.fields = keelson::common::MapStr();
    ev[i].content.fields.Map()["n"] = base::Value(static_cast<std::int64_t>(i));
  }
  return ev;
}

// Encodes an event as {"n":<its field n>}, and fails on n == failOn.
jsonEncoder NumberEncoder(std::int64_t failOn = -1) {
  return [buf = std::make_shared<std::string>(), failOn](const Event& e) -> base::Result<std::string_view> {
    const auto n = e.content.fields.Map().at("n").AsInt();
    if (n == failOn) return base::Unexpected("cannot encode event " + std::to_string(n));
    *buf = "{\"n\":" + std::to_string(n) + "}";
    return std::string_view(*buf);
  };
}

// Frame(1, "{}") gives twelve bytes: 2J, 00 00 00 01, 00 00 00 02 and the two-byte payload.
std::string Frame(std::uint32_t seq, std::string_view payload) {
  return "2J" + U32(seq) + U32(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

std::string Inflate(std::string_view in) {
  std::string out(1 << 20, '\0');
  // n goes in as the capacity and comes out as the inflated size; uncompress reports an error for
  // a stream that is cut short or inflates beyond this 1 MiB.
  uLongf n = out.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()), in.size()),
            Z_OK);
  out.resize(n);
  return out;
}

TEST(OptionsTest, RefusedValues) {
  struct Case {
    Option opt;
    const char* want;
  };
  const Case cases[] = {
      {Timeout(std::chrono::nanoseconds(-1)), "timeouts must not be negative"},
      {CompressionLevel(10), "compression level must be within 0 and 9"},
      {CompressionLevel(-1), "compression level must be within 0 and 9"},
  };
  for (const auto& c : cases) {
    const Option opts[] = {c.opt};
    // Options are applied during construction, so a refused value shows up here and not at the
    // first Send.
    auto cl = NewWithConn(std::make_shared<scriptedConn>(), opts);
    ASSERT_FALSE(cl);
    EXPECT_EQ(cl.error().Text(), c.want);
  }
  const Option fine[] = {Timeout(std::chrono::nanoseconds(0)), CompressionLevel(9), CompressionLevel(0)};
  EXPECT_TRUE(NewWithConn(std::make_shared<scriptedConn>(), fine));
}

TEST(WindowBytesTest, LevelZeroAndThree) {
  const auto events = Events(3);
  const std::string frames = Frame(1, "{\"n\":0}") + Frame(2, "{\"n\":1}") + Frame(3, "{\"n\":2}");
  {
    auto conn = std::make_shared<scriptedConn>();
    const Option opts[] = {JSONEncoder(NumberEncoder()), CompressionLevel(0)};
    auto cl = std::move(*NewWithConn(conn, opts));
    ASSERT_TRUE(cl->Send(events));
    // The explicit length 6 is needed because the literal holds zero bytes, at which a plain C
    // string would end.
    EXPECT_EQ(conn->written, std::string("2W\0\0\0\x03", 6) + frames);
    EXPECT_EQ(conn->writeDeadlines, 1);
  }
  {
    auto conn = std::make_shared<scriptedConn>();
    const Option opts[] = {JSONEncoder(NumberEncoder()), CompressionLevel(3)};
    auto cl = std::move(*NewWithConn(conn, opts));
    // Twice: the second window comes from the reset stream and must match.
    for (int round = 0; round < 2; ++round) {
      conn->written.clear();
      ASSERT_TRUE(cl->Send(events));
      const std::string& w = conn->written;
      // Twelve bytes come before the stream: 2W, its count, 2C and its length. Checking that first
      // keeps the indexing below in range.
      ASSERT_GE(w.size(), 12u);
      EXPECT_EQ(w.substr(0, 8), std::string("2W\0\0\0\x03", 6) + "2C");
      const std::uint32_t len = (std::uint32_t{static_cast<unsigned char>(w[8])} << 24) |
                                (std::uint32_t{static_cast<unsigned char>(w[9])} << 16) |
                                (std::uint32_t{static_cast<unsigned char>(w[10])} << 8) |
                                std::uint32_t{static_cast<unsigned char>(w[11])};
      ASSERT_EQ(w.size(), 12 + len);
      // The zlib stream of the frames at level 3, byte for byte.
      std::string want(compressBound(frames.size()), '\0');
      uLongf n = want.size();
      // compress2 uses zlib's default window and memory settings, the same 15 and 8 the client
      // passes to deflateInit2, so equal input and level give equal bytes.
      ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(want.data()), &n, reinterpret_cast<const Bytef*>(frames.data()),
                          frames.size(), 3),
                Z_OK);
      want.resize(n);
      EXPECT_EQ(w.substr(12), want);
      EXPECT_EQ(Inflate(w.substr(12)), frames);
    }
  }
}

TEST(WindowBytesTest, EmptyListAndEncoderFailureWriteNothing) {
  auto conn = std::make_shared<scriptedConn>();
  for (int level : {0, 3}) {
    // The encoder fails on the second event, when the first frame is already in the buffer, so the
    // test covers a half-built window at both levels.
    const Option opts[] = {JSONEncoder(NumberEncoder(1)), CompressionLevel(level)};
    auto sync = std::move(*NewSyncClientWithConn(conn, opts));
    auto [n, err] = sync->Send({});
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(err);
    auto events = Events(3);
    std::tie(n, err) = sync->Send(events);
    EXPECT_EQ(n, 0u);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), "cannot encode event 1");
  }
  EXPECT_EQ(conn->writes, 0);
  EXPECT_EQ(conn->reads, 0);
}

TEST(AwaitACKTest, ScriptedReplies) {
  const base::Error broken("connection reset");
  struct Case {
    const char* name;
    std::string input;
    std::optional<base::Error> readErr;
    std::uint32_t wantN;
    std::string wantErr;  // empty: none
    int wantReads;
  };
  // Each script is read against a window of 5. A broken read returns 0, not the 3 already
  // acknowledged, while a number beyond the window returns 5 along with the error. The last script
  // is three bytes, since the s suffix keeps the zero byte, so the stream ends inside the six-byte
  // frame.
  const Case cases[] = {
      {"acks 2, 2, 5", Ack(2) + Ack(2) + Ack(5), std::nullopt, 5, "", 3},
      {"falling sequences still wait for the count", Ack(4) + Ack(1) + Ack(5), std::nullopt, 5, "", 3},
      {"beyond the window", Ack(7), std::nullopt, 5, "invalid sequence number received (seq=7, expected=5)", 1},
      {"another frame code", "2B" + U32(5), std::nullopt, 0, "lumberjack protocol error", 1},
      {"read error after 3 of 5", Ack(3), broken, 0, "connection reset", 1},
      {"end of stream in a frame", "2A\0"s, std::nullopt, 0, "EOF", 1},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<scriptedConn>();
    conn->input = c.input;
    conn->readErr = c.readErr;
    auto cl = std::move(*NewWithConn(conn));
    auto [n, err] = cl->AwaitACK(5);
    EXPECT_EQ(n, c.wantN) << c.name;
    EXPECT_EQ(err ? err->Text() : "", c.wantErr) << c.name;
  }
}

// The tests' server refuses what is not a well-formed window, naming the
// fault, and bounds every count and length before it waits for the bytes.
TEST(TestServerTest, ParseWindowRefusals) {
  const std::string head = std::string("2W") + U32(1);
  struct Case {
    std::string input;
    std::string want;  // empty: more bytes needed
  };
  // An empty error with nothing used means the parser wants more input: the last case promises ten
  // payload bytes and brings two. The 0xffffffff cases have no bytes behind them, so they pass
  // only if the length is refused before the data is awaited.
  const Case cases[] = {
      {"2X" + U32(1), "expected a 2W window frame"},
      {"2W" + U32(0), "empty window"},
      {"2W" + U32(1u << 30), "window count out of bounds"},
      {head + "2J" + U32(2) + U32(2) + "{}", "sequence 2 where 1 was due"},
      {head + "2J" + U32(1) + U32(3) + "{x}", "payload is not JSON: {x}"},
      {head + "2J" + U32(1) + U32(0xffffffffu), "payload length out of bounds"},
      {head + "2C" + U32(0xffffffffu), "compressed length out of bounds"},
      {head + "2C" + U32(3) + "abc", "compressed frame is not one complete zlib stream"},
      {head + "2J" + U32(1) + U32(10) + "{}", ""},
  };
  for (const auto& c : cases) {
    auto p = testserver::ParseWindow(c.input);
    EXPECT_EQ(p.error, c.want) << c.want;
    EXPECT_EQ(p.used, 0u);
  }
  // The trailing 2W already belongs to the next window. The parser must stop before it: 6 bytes of
  // head and 12 of frame make 18 used out of 20.
  const std::string ok = head + Frame(1, "{}") + "2W";
  auto p = testserver::ParseWindow(ok);
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.used, ok.size() - 2);
  EXPECT_EQ(p.window.payloads, std::vector<std::string>{"{}"});
}

// The client against the tests' server over TCP: both levels give the same
// frames, intermediate ACKs are waited through, errors come through.
class ServerTest : public ::testing::Test {
 protected:
  ConnPtr Dial() {
    auto c = platform::net::DialSocket("tcp", server.Address(), std::chrono::seconds(5));
    EXPECT_TRUE(c);
    return *c;
  }
  testserver::Server server;
};

TEST_F(ServerTest, SyncWindowsPlainAndCompressed) {
  // The script is shared by all connections and spent one reply per window: two on the loop's
  // windows, then two on the single connection at the end.
  server.Script({Reply::kAck, Reply::kAcks225, Reply::kAckBeyond, Reply::kBadCode});
  auto events = Events(5);
  for (int level : {0, 3}) {
    const Option opts[] = {JSONEncoder(NumberEncoder()), CompressionLevel(level)};
    auto sync = std::move(*NewSyncClientWithConn(Dial(), opts));
    auto [n, err] = sync->Send(events);
    EXPECT_EQ(n, 5u);
    // The streamed text is evaluated only when the expectation fails, so an empty err is not
    // dereferenced.
    EXPECT_FALSE(err) << err->Text();
    (void)sync->Close();
  }
  ASSERT_TRUE(server.WaitWindows(2));
  auto w = server.Windows();
  // The server took the plain window as exactly the level-0 bytes.
  std::string plain = std::string("2W\0\0\0\x05", 6);
  for (int i = 0; i < 5; ++i) plain += Frame(i + 1, "{\"n\":" + std::to_string(i) + "}");
  EXPECT_EQ(w[0].wire, plain);
  EXPECT_FALSE(w[0].compressed);
  EXPECT_TRUE(w[1].compressed);
  EXPECT_EQ(w[0].frames, w[1].frames);
  EXPECT_EQ(w[1].payloads, (std::vector<std::string>{"{\"n\":0}", "{\"n\":1}", "{\"n\":2}", "{\"n\":3}", "{\"n\":4}"}));
  EXPECT_TRUE(server.Problems().empty());

  const Option opts[] = {JSONEncoder(NumberEncoder()), CompressionLevel(3)};
  auto sync = std::move(*NewSyncClientWithConn(Dial(), opts));
  auto [n, err] = sync->Send(events);
  EXPECT_EQ(n, 5u);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "invalid sequence number received (seq=7, expected=5)");
  // A wrong sequence number leaves the synchronous client's connection open, so the second window
  // goes out on it and meets the next reply.
  std::tie(n, err) = sync->Send(events);
  EXPECT_EQ(n, 0u);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "lumberjack protocol error");
}

TEST_F(ServerTest, ZeroTimeoutFailsTheWaitAtOnce) {
  server.Script({Reply::kNoAck});
  // The deadline is the moment of the call, so it is already due when the wait starts. Whether the
  // write or the read meets it, Send returns 0. The two-second limit below tells this apart from
  // the default 30-second timeout.
  const Option opts[] = {JSONEncoder(NumberEncoder()), Timeout(std::chrono::nanoseconds(0))};
  auto sync = std::move(*NewSyncClientWithConn(Dial(), opts));
  auto events = Events(2);
  const auto start = std::chrono::steady_clock::now();
  auto [n, err] = sync->Send(events);
  EXPECT_EQ(n, 0u);
  ASSERT_TRUE(err);
  EXPECT_TRUE(platform::net::IsTimeout(*err)) << err->Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

struct Result {
  std::uint32_t n;
  std::string err;
};

// Callbacks arrive on the ACK thread, or on the sender's own thread once the client is closed,
// hence the lock around got_. The callback keeps a bare pointer, so this object must outlive its
// last call.
class Results {
 public:
  AsyncSendCallback Callback() {
    return [this](std::uint32_t n, const std::optional<base::Error>& err) {
      std::lock_guard lock(mu_);
      got_.push_back({n, err ? err->Text() : ""});
      cv_.notify_all();
    };
  }
  std::vector<Result> Wait(std::size_t n) {
    std::unique_lock lock(mu_);
    // Gives up after ten seconds and returns what has arrived, so callers check the size before
    // indexing.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Result> got_;
};

TEST_F(ServerTest, AsyncCallbacksInOrderAndAfterALostConnection) {
  auto events = Events(4);
  const Option opts[] = {JSONEncoder(NumberEncoder()), CompressionLevel(3)};
  {
    auto async = std::move(*NewAsyncClientWithConn(Dial(), 2, opts));
    Results r;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(async->Send(r.Callback(), events));
    // An empty window puts nothing on the wire but still passes through the queue, so its callback
    // comes fourth, with 0 and no error.
    EXPECT_TRUE(async->Send(r.Callback(), {}));
    auto got = r.Wait(4);
    ASSERT_EQ(got.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i].n, 4u);
    EXPECT_EQ(got[3].n, 0u);
    EXPECT_EQ(got[3].err, "");
    // Close joins the ACK thread while r still exists; r is declared after async and is destroyed
    // before it.
    EXPECT_TRUE(async->Close());
  }
  // A, B, C: A's ACKs never come and its connection drops; all three fail
  // with the read error; a window sent afterwards fails to be written.
  server.Script({Reply::kNoAck, Reply::kNoAck, Reply::kNoAck});
  auto conn = Dial();
  auto async = std::move(*NewAsyncClientWithConn(conn, 2, opts));
  Results r;
  // With room for two, the ACK thread holds the first window and the queue the others, so all
  // three sends return without an ACK.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(async->Send(r.Callback(), events));
  // The server counts from its start: three windows from the block above, where the empty one did
  // not count, plus these three.
  ASSERT_TRUE(server.WaitWindows(3 + 3));
  server.CloseAll();
  auto got = r.Wait(3);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& g : got) {
    EXPECT_EQ(g.n, 0u);
    EXPECT_EQ(g.err, got[0].err);
  }
  EXPECT_FALSE(got[0].err.empty());
  // The ACK thread closed the connection before it ran the first failed callback, so this write is
  // bound to fail. Its own error replaces the remembered read error in the callback.
  EXPECT_FALSE(async->Send(r.Callback(), events));
  got = r.Wait(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].n, 0u);
  EXPECT_THAT(got[3].err, HasSubstr("use of closed network connection"));
  (void)async->Close();
}

TEST_F(ServerTest, AsyncEncoderFailureStopsTheClient) {
  auto events = Events(3);
  const Option opts[] = {JSONEncoder(NumberEncoder(1))};
  auto async = std::move(*NewAsyncClientWithConn(Dial(), 1, opts));
  Results r;
  EXPECT_FALSE(async->Send(r.Callback(), events));
  auto got = r.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].n, 0u);
  EXPECT_EQ(got[0].err, "cannot encode event 1");
  // Stopped: later windows are answered with the remembered error.
  auto fine = Events(1);
  // An encoder failure does not close the connection, so this window is written and Send succeeds,
  // even though the ACK thread no longer reads and the callback gets the old error.
  EXPECT_TRUE(async->Send(r.Callback(), fine));
  got = r.Wait(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].err, "cannot encode event 1");
  (void)async->Close();
  ASSERT_TRUE(server.WaitWindows(1));  // the good window went out; its answer did not count
  EXPECT_EQ(server.Windows().size(), 1u);
}

// Close from another thread while one window awaits its ACKs and the next
// Send waits to hand its window over (queue of capacity 0): every callback
// gets an error, the waiting Send returns, and a late Send fails with
// "client is not connected".
TEST_F(ServerTest, CloseDuringAWaitingSend) {
  server.Script({Reply::kNoAck, Reply::kNoAck, Reply::kNoAck});
  auto events = Events(2);
  const Option opts[] = {JSONEncoder(NumberEncoder())};
  auto async = std::move(*NewAsyncClientWithConn(Dial(), 0, opts));
  Results r;
  // With no queue space this returns only when the ACK thread has taken the message; that thread
  // then blocks on ACKs that never come.
  ASSERT_TRUE(async->Send(r.Callback(), events));
  std::thread sender([&] {
    (void)async->Send(r.Callback(), events);  // taken only after the first window's ACKs
    (void)async->Send(r.Callback(), events);
  });
  // Two windows at the server mean the second has been written, so its Send still holds mu_ for
  // the hand-over when Close starts.
  ASSERT_TRUE(server.WaitWindows(2));
  (void)async->Close();
  sender.join();
  auto got = r.Wait(3);
  ASSERT_EQ(got.size(), 3u);
  // The third window may fail in its write or be turned away as not connected, depending on
  // timing, so the error's presence is checked and not its text.
  for (const auto& g : got) {
    EXPECT_EQ(g.n, 0u);
    EXPECT_FALSE(g.err.empty());
  }
  auto late = async->Send(r.Callback(), events);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "client is not connected");
  EXPECT_TRUE(late.error().Is(keelson::outputs::transport::ErrNotConnected()));
  got = r.Wait(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].err, "client is not connected");
}

TEST_F(ServerTest, ReleaseLeavesTheConnectionOpen) {
  auto conn = Dial();
  auto first = std::move(*NewAsyncClientWithConn(conn, 1));
  // No window is outstanding, so the join does not wait for the server. The destructor in reset()
  // goes through the same stop again, where the once flag skips the second join.
  first->Release();
  first.reset();
  auto events = Events(2);
  const Option opts[] = {JSONEncoder(NumberEncoder())};
  auto sync = std::move(*NewSyncClientWithConn(conn, opts));
  auto [n, err] = sync->Send(events);
  EXPECT_EQ(n, 2u);
  EXPECT_FALSE(err);
}

}  // namespace
}  // namespace windlass::client::v2
