// Costs on the write path of a network output: the byte counter wrapped
// around every connection (with a plain counter and with the output's
// observer), and TLS writes over loopback.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "keelson/monitoring/registry.h"
#include "keelson/outputs/observer.h"
#include "keelson/outputs/transport/transport.h"
#include "support/alloc_counter.h"
#include "platform/tls/testing.h"

namespace {

namespace net = platform::net;
namespace tls = platform::tls;
namespace transport = keelson::outputs::transport;
namespace tlscommon = keelson::common::transport::tlscommon;

// Reports every read and write as complete without touching the buffer or making a system call, so
// the time measured belongs to the wrapper around it. Read never signals an end of stream.
struct NopConn final : net::Conn {
  base::IoResult Read(std::span<char> b) override { return {b.size(), std::nullopt}; }
  base::IoResult Write(std::string_view b) override { return {b.size(), std::nullopt}; }
  base::Status Close() override { return {}; }
  std::optional<net::Addr> LocalAddr() const override { return std::nullopt; }
  std::optional<net::Addr> RemoteAddr() const override { return std::nullopt; }
  base::Status SetDeadline(net::Time) override { return {}; }
  base::Status SetReadDeadline(net::Time) override { return {}; }
  base::Status SetWriteDeadline(net::Time) override { return {}; }
};

// Relaxed order is enough because each counter stands alone: no other data is published through
// it, and only the sum has to be exact.
struct AtomicStats final : transport::IOStatser {
  void ReadBytes(std::uint64_t n) override { read.fetch_add(n, std::memory_order_relaxed); }
  void ReadError(const base::Error&) override { errors.fetch_add(1, std::memory_order_relaxed); }
  void WriteBytes(std::uint64_t n) override { written.fetch_add(n, std::memory_order_relaxed); }
  void WriteError(const base::Error&) override { errors.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<std::uint64_t> read{0}, written{0}, errors{0};
};

// The whole function runs once in each benchmark thread, so each thread has its own AtomicStats
// and connection, and the threads do not contend for a counter.
void BM_StatsConnWrite(benchmark::State& state) {
  auto stats = std::make_shared<AtomicStats>();
  // The dialer ignores network and address, so the "x:1" dialled below is never resolved.
  auto d = transport::StatsDialer(net::DialerFunc([](std::string_view, std::string_view) -> base::Result<net::ConnPtr> {
                                    return net::ConnPtr(std::make_shared<NopConn>());
                                  }),
                                  stats);
  auto conn = *d->Dial("tcp", "x:1");
  const std::string chunk(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(conn->Write(chunk));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// ThreadRange doubles from 1 to 8, so each chunk size runs with 1, 2, 4 and 8 threads.
BENCHMARK(BM_StatsConnWrite)->Arg(64)->Arg(16384)->ThreadRange(1, 8);

// The same counting with the output's observer as the counter, as outputs
// wire their connections: one atomic add per write call.
void BM_StatsConnWriteToObserver(benchmark::State& state) {
  // Static, so it is built once and shared by all threads and runs; with several threads the adds
  // hit the same counter, unlike in BM_StatsConnWrite.
  static const std::shared_ptr<keelson::outputs::Stats> stats =
      *keelson::outputs::NewStats("bench", "trevisa", keelson::monitoring::NewRegistry());
  auto d = transport::StatsDialer(net::DialerFunc([](std::string_view, std::string_view) -> base::Result<net::ConnPtr> {
                                    return net::ConnPtr(std::make_shared<NopConn>());
                                  }),
                                  stats);
  auto conn = *d->Dial("tcp", "x:1");
  const std::string chunk(static_cast<std::size_t>(state.range(0)), 'x');
  // Read after the dial and the chunk are done, so their allocations are left out of the figure
  // for a write.
  const std::uint64_t allocs = bench::Allocations();
  for (auto _ : state) benchmark::DoNotOptimize(conn->Write(chunk));
  state.counters["allocs/write"] =
      static_cast<double>(bench::Allocations() - allocs) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_StatsConnWriteToObserver)->Arg(64)->Arg(16384)->ThreadRange(1, 8);

// The client writes on this thread while a second thread accepts one connection, does the server
// handshake and discards what arrives.
void BM_TLSWrite(benchmark::State& state) {
  const auto dir = tls::testing::MakeCerts();
  tlscommon::ServerConfig sc;
  sc.Certificate.Certificate = (dir / "chain.pem").string();
  sc.Certificate.Key = (dir / "leaf.key").string();
  const auto server_cfg = *tlscommon::LoadTLSServerConfig(&sc);
  const tls::Settings server_settings = server_cfg->BuildModuleConfig("");
  // Port 0 lets the system pick a free port; the client asks the listener for the number.
  auto listener = std::move(*net::Listener::Listen("127.0.0.1:0"));
  // The thread holds listener and server_settings by reference, so it must be joined before they
  // go out of scope.
  std::thread sink([&] {
    auto raw = listener->Accept();
    if (!raw) return;
    auto c = *tls::TLSConn::Server(*raw, server_settings);
    if (!c->Handshake()) return;
    char buf[65536];
    // Draining keeps the socket buffers from filling up, which would block the client's writes.
    // The loop ends when Read reports an error.
    while (!c->Read(buf).err) {
    }
  });
  tlscommon::Config cc;
  cc.CAs = {(dir / "ca.pem").string()};
  transport::Config cfg;
  cfg.TLS = *tlscommon::LoadTLSConfig(&cc);
  auto client = *transport::Client::New(cfg, "tcp", "localhost", listener->Port());
  // There is no return here: after SkipWithError the timed loop runs no pass, and control still
  // has to reach the join, since destroying a joinable std::thread terminates the process.
  if (!client->Connect()) {
    state.SkipWithError("connect failed");
  }
  const std::string chunk(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    if (client->Write(chunk).err) {
      state.SkipWithError("write failed");
      // SkipWithError does not leave a range-for loop by itself.
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  (void)client->Close();
  // Joined only after the client has closed, because that close is what ends the sink's read loop;
  // the other order would wait forever.
  sink.join();
}
BENCHMARK(BM_TLSWrite)->Arg(1024)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
