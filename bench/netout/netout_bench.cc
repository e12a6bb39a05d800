// The hot paths of the network outputs: lumberjack windows of 2048 events
// encoded by the trevisa output's codec, plain and at level 3, to the
// tests' server over loopback (and into a connection that only answers,
// for the client's own allocations); batches of 2048 events into a
// redis-server started here, as one RPUSH and pipelined.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "keelson/common/config.h"
#include "keelson/outputs/redis/redis.h"
#include "keelson/outputs/trevisa/trevisa.h"
#include "platform/tls/testing.h"
#include "support/alloc_counter.h"
#include "windlass/client/v2/client.h"
#include "windlass/testserver/server.h"

namespace {

namespace lj = windlass::client::v2;
namespace net = platform::net;
using keelson::publisher::Event;

// Feeds batches of 2048 access-log events to the lumberjack client and to the redis output. Each
// benchmark makes its events once and sends the same ones in every iteration. For lumberjack, one
// benchmark goes through a socket to a server, and the other through ackConn, which takes all
// bytes and answers from a preset count, so that no peer's work enters the figures. For redis, a
// child process runs the server, and countingBatch shows whether a batch was acknowledged.
std::vector<Event> AccessLog(std::size_t n) {
  std::vector<Event> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The events lie one millisecond apart, counted in nanoseconds, so event 2047 is 2.047 seconds
    // after event 0.
    out[i].content.timestamp = base::Timestamp{1700000000LL * 1000000000LL + static_cast<std::int64_t>(i) * 1000000, 0};
    out[i].content.fields = keelson::common::MapStr();
    auto& m = out[i].content.fields.Map();
    m["message"] = base::Value("192.168.1." + std::to_string(i % 250) +
                               " - - [14/Nov/2023:22:13:20 +0000] \"GET /api/v1/items/" + std::to_string(i) +
                               " HTTP/1.1\" 200 " + std::to_string(512 + i % 1000) + " \"-\" \"curl/8.0\"");
    m["k"] = base::Value("bench");
    m["offset"] = base::Value(static_cast<std::int64_t>(i * 120));
  }
  return out;
}

keelson::drift::Info Info() {
  keelson::drift::Info info;
  info.drift = "skerry";
  info.version = "1.0.0";
  return info;
}

// Answers every window with its ACK, without a peer.
class ackConn final : public net::Conn {
 public:
  base::IoResult Read(std::span<char> b) override {
    // The version, the frame type and the sequence number with its highest byte first. For a count
    // of 2048 the last four bytes are 0, 0, 8, 0.
    const char a[6] = {'2', 'A', static_cast<char>(count >> 24), static_cast<char>(count >> 16),
                       static_cast<char>(count >> 8), static_cast<char>(count)};
    // The caller's buffer must have room for all six bytes, because the frame is handed over in
    // one piece.
    std::copy_n(a, 6, b.data());
    return {6, std::nullopt};
  }
  base::IoResult Write(std::string_view b) override {
    bytes += b.size();
    return {b.size(), std::nullopt};
  }
  base::Status Close() override { return {}; }
  std::optional<net::Addr> LocalAddr() const override { return std::nullopt; }
  std::optional<net::Addr> RemoteAddr() const override { return std::nullopt; }
  base::Status SetDeadline(net::Time) override { return {}; }
  base::Status SetReadDeadline(net::Time) override { return {}; }
  base::Status SetWriteDeadline(net::Time) override { return {}; }
  // Has to be set to the number of events in a window before the first Send, because Read
  // acknowledges exactly this sequence number.
  std::uint32_t count = 0;
  std::uint64_t bytes = 0;
};

// Adds up the encoded size of the events before framing and compression. The byte rate built on it
// therefore means the same at level 0 and at level 3.
std::uint64_t PayloadBytes(const std::vector<Event>& events, lj::jsonEncoder& enc) {
  std::uint64_t n = 0;
  for (const auto& e : events) n += enc(e)->size();
  return n;
}

void BM_LumberjackWindowLoopback(benchmark::State& state) {
  windlass::testserver::Server server;
  auto conn = *net::DialSocket("tcp", server.Address(), std::chrono::seconds(5));
  auto events = AccessLog(2048);
  auto enc = keelson::outputs::trevisa::makeTrevisaEventEncoder(Info(), false, "skerry");
  const lj::Option opts[] = {lj::JSONEncoder(enc), lj::CompressionLevel(static_cast<int>(state.range(0)))};
  auto client = std::move(*lj::NewSyncClientWithConn(conn, opts));
  const std::uint64_t payload = PayloadBytes(events, enc);
  for (auto _ : state) {
    // A short count fails the run even without an error, since the rates below assume that whole
    // windows were sent.
    auto [n, err] = client->Send(events);
    if (err || n != events.size()) state.SkipWithError("window failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(payload * state.iterations()));
  state.SetItemsProcessed(static_cast<std::int64_t>(events.size() * state.iterations()));
}
BENCHMARK(BM_LumberjackWindowLoopback)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LumberjackWindowClient(benchmark::State& state) {
  auto conn = std::make_shared<ackConn>();
  auto events = AccessLog(2048);
  conn->count = static_cast<std::uint32_t>(events.size());
  auto enc = keelson::outputs::trevisa::makeTrevisaEventEncoder(Info(), false, "skerry");
  const lj::Option opts[] = {lj::JSONEncoder(enc), lj::CompressionLevel(static_cast<int>(state.range(0)))};
  auto client = std::move(*lj::NewSyncClientWithConn(conn, opts));
  (void)client->Send(events);  // warm buffers and the codec
  const std::uint64_t before = bench::Allocations();
  for (auto _ : state) benchmark::DoNotOptimize(client->Send(events));
  state.counters["allocs_per_event"] = static_cast<double>(bench::Allocations() - before) /
                                       static_cast<double>(state.iterations() * events.size());
  // The connection has counted the bytes of the warm-up Send too, hence one window more than there
  // were iterations.
  state.counters["wire_bytes_per_event"] =
      static_cast<double>(conn->bytes) / static_cast<double>((state.iterations() + 1) * events.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(events.size() * state.iterations()));
}
BENCHMARK(BM_LumberjackWindowClient)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);

// Refers to the caller's events instead of copying them, so one vector serves all iterations and
// has to outlive the batch. Only ACK leaves a trace: a batch that is dropped or retried instead
// shows up as acks staying 0.
class countingBatch final : public keelson::publisher::Batch {
 public:
  explicit countingBatch(std::vector<Event>& e) : events_(e) {}
  void ACK() override { ++acks; }
  void Cancelled() override {}
  void CancelledEvents(std::vector<Event>) override {}
  void Drop() override {}
  std::span<Event> Events() override { return events_; }
  void FreeFD() override {}
  void Retry() override {}
  void RetryEvents(std::vector<Event>) override {}
  int acks = 0;

 private:
  std::vector<Event>& events_;
};

// state.range(0): 0 one RPUSH per batch, 1 pipelined RPUSH per event.
void BM_RedisBatch(benchmark::State& state) {
  const int port = platform::tls::testing::FreePort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only the child's output is silenced, as this runs after the fork. If the exec fails, the
    // child leaves through _exit and never reaches the benchmark code.
    std::freopen("/dev/null", "w", stdout);
    ::execlp("redis-server", "redis-server", "--bind", "127.0.0.1", "--port", std::to_string(port).c_str(), "--save",
             "", "--appendonly", "no", nullptr);
    ::_exit(127);
  }
  // Waits for the server to accept connections, sleeping up to 250 times 20 ms, or 5 seconds in
  // all. Running out of tries is not an error here; the Connect below reports it.
  for (int i = 0; i < 250; ++i) {
    if (net::DialSocket("tcp", "127.0.0.1:" + std::to_string(port), std::chrono::seconds(1))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The second form takes the key from the event's field k, which AccessLog sets to "bench". Both
  // modes thus fill the same list, and one del clears it for either.
  const std::string key = state.range(0) == 0 ? "bench" : "'%{[k]}'";
  auto section = keelson::common::NewConfigFrom("hosts: ['127.0.0.1:" + std::to_string(port) + "']\nkey: " + key);
  auto group = keelson::outputs::redis::makeRedisWith(Info(), nullptr, *section);
  auto client = std::dynamic_pointer_cast<keelson::outputs::NetworkClient>(group->Clients.at(0));
  // There is no return here, so that the server is still stopped below. After SkipWithError the
  // timed loop is not entered.
  if (!client->Connect()) state.SkipWithError("connect failed");
  auto events = AccessLog(2048);
  int batches = 0;
  for (auto _ : state) {
    countingBatch b(events);
    if (!client->Publish(b) || b.acks != 1) state.SkipWithError("publish failed");
    // That is 64 times 2048, or 131072 events, between two clearings.
    if (++batches % 64 == 0) {
      // Keeps the server's memory small; not part of the figure.
      state.PauseTiming();
      (void)client->Close();
      std::system(("redis-cli -p " + std::to_string(port) + " del bench >/dev/null").c_str());
      (void)client->Connect();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(events.size() * state.iterations()));
  (void)client->Close();
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_RedisBatch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
