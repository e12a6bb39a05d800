// The syslog input end to end on loopback, from the socket to the outlet:
// RFC 3164 frames over 1, 8 and 64 TCP connections and over UDP, each frame
// read, parsed, made into an event and handed to a counting outlet on the
// server's own thread. Reported: frames per second, allocations per frame
// (every allocation of the process while the frames pass, the sender's
// included, which makes none per frame). Also the loss of UDP at fixed send
// rates with and without read_buffer, and the memory of idle TCP
// connections.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "keelson/common/config.h"
#include "keelson/logp/logp.h"
#include "marram/input/syslog/input.h"
#include "marram/inputsource/tcp/tcp.h"
#include "platform/net/net.h"
#include "support/alloc_counter.h"

namespace {

using namespace std::chrono_literals;
namespace net = platform::net;
namespace syslog = marram::input::syslog;

const std::string kFrame =
    "<34>Oct 11 22:14:15 web01 sshd[4123]: Accepted publickey for alice from 192.0.2.10 port 52814 ssh2";

class CountingOutlet final : public marram::channel::Outleter {
 public:
  base::Status Close() override {
    done_.Close();
    return {};
  }
  keelson::common::chan::Chan<bool> Done() const override { return done_; }
  bool OnEvent(marram::util::Data data) override {
    benchmark::DoNotOptimize(data);
    count.fetch_add(1, std::memory_order_relaxed);
    if (acked) acked(1);
    return true;
  }
  // A burst as the pipeline's outlet takes it: once for all its items, and
  // acknowledged at once.
  std::size_t OnEvents(std::span<marram::util::Data> items, std::stop_token) override {
    benchmark::DoNotOptimize(items.data());
    count.fetch_add(static_cast<std::int64_t>(items.size()), std::memory_order_relaxed);
    if (acked) acked(static_cast<int>(items.size()));
    return items.size();
  }
  std::atomic<std::int64_t> count{0};
  marram::channel::ACKCount acked;

 private:
  keelson::common::chan::Chan<bool> done_{0};
};

struct Running {
  std::shared_ptr<CountingOutlet> outlet = std::make_shared<CountingOutlet>();
  std::unique_ptr<marram::input::Input> input;
};

std::string FreeAddress(bool tcp) {
  if (tcp) return (*net::Listener::Listen("127.0.0.1:0"))->Address();
  return (*net::PacketConn::Listen("udp", "127.0.0.1:0"))->Address();
}

std::unique_ptr<Running> Start(const std::string& protocol_yaml) {
  auto r = std::make_unique<Running>();
  auto cfg = keelson::common::NewConfigWithYAML(protocol_yaml + "\nformat: RFC3164\ntimezone: UTC\n", "bench");
  marram::input::Context ctx;
  ctx.TaskID = "bench";
  auto outlet = r->outlet;
  auto in = syslog::Input::NewInput(
      *cfg,
      [outlet](const keelson::common::Config&, keelson::common::MapStrPointer, marram::channel::ACKCount acked)
          -> base::Result<std::shared_ptr<marram::channel::Outleter>> {
        outlet->acked = std::move(acked);
        return outlet;
      },
      ctx);
  if (!in) return nullptr;
  r->input = std::move(*in);
  r->input->Run();
  return r;
}

bool WaitCount(const std::atomic<std::int64_t>& c, std::int64_t want, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (c.load(std::memory_order_relaxed) < want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

void BM_SyslogTCP(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  constexpr int kPerConn = 2000;
  const std::string address = FreeAddress(true);
  auto r = Start("protocol.tcp: {host: '" + address + "'}");
  if (!r) return state.SkipWithError("no input");
  std::vector<net::ConnPtr> clients;
  for (int i = 0; i < conns; ++i) clients.push_back(*net::DialSocket("tcp", address, 5s));
  std::string batch;
  for (int i = 0; i < kPerConn; ++i) batch += kFrame + "\n";
  std::int64_t want = 0;
  {
    bench::AllocScope allocs(state);
    for (auto _ : state) {
      // One writer per connection, so that the servers' threads all run.
      std::vector<std::thread> writers;
      for (auto& c : clients) writers.emplace_back([&c, &batch] { (void)c->Write(batch); });
      for (auto& w : writers) w.join();
      want += static_cast<std::int64_t>(conns) * kPerConn;
      if (!WaitCount(r->outlet->count, want)) return state.SkipWithError("frames lost");
    }
  }
  const double frames = static_cast<double>(state.iterations()) * conns * kPerConn;
  state.counters["allocs"] = benchmark::Counter(state.counters["allocs"].value / frames);
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
  for (auto& c : clients) (void)c->Close();
  r->input->Stop();
}
BENCHMARK(BM_SyslogTCP)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SyslogUDP(benchmark::State& state) {
  constexpr int kPerIteration = 4000;
  constexpr std::int64_t kInFlight = 512;
  const std::string address = FreeAddress(false);
  auto r = Start("protocol.udp: {host: '" + address + "', read_buffer: 8MiB}");
  if (!r) return state.SkipWithError("no input");
  auto sender = *net::DialSocket("udp", address, 1s);
  std::int64_t sent = 0;
  {
    bench::AllocScope allocs(state);
    for (auto _ : state) {
      for (int i = 0; i < kPerIteration; ++i) {
        // A window of datagrams in flight, so the receive buffer never drops.
        while (sent - r->outlet->count.load(std::memory_order_relaxed) >= kInFlight) std::this_thread::yield();
        (void)sender->Write(kFrame);
        ++sent;
      }
    }
    WaitCount(r->outlet->count, sent, 2s);
  }
  const double frames = static_cast<double>(state.iterations()) * kPerIteration;
  state.counters["allocs"] = benchmark::Counter(state.counters["allocs"].value / frames);
  state.counters["lost"] = static_cast<double>(sent - r->outlet->count.load());
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
  r->input->Stop();
}
BENCHMARK(BM_SyslogUDP)->UseRealTime()->Unit(benchmark::kMillisecond);

// Datagrams sent at a fixed rate for 200 ms; the share that never arrived.
void BM_UDPLoss(benchmark::State& state) {
  const std::int64_t rate = state.range(0);
  const bool big_buffer = state.range(1) != 0;
  const std::string address = FreeAddress(false);
  auto r = Start("protocol.udp: {host: '" + address + "'" + (big_buffer ? ", read_buffer: 16MiB" : "") + "}");
  if (!r) return state.SkipWithError("no input");
  auto sender = *net::DialSocket("udp", address, 1s);
  std::int64_t sent = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + 200ms;
    for (auto now = start; now < end; now = std::chrono::steady_clock::now()) {
      const auto due = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count() * rate / 1000000;
      while (sent < due) {
        (void)sender->Write(kFrame);
        ++sent;
      }
    }
  }
  std::this_thread::sleep_for(300ms);
  const auto got = r->outlet->count.load();
  state.counters["sent"] = static_cast<double>(sent);
  state.counters["loss_pct"] = sent > 0 ? 100.0 * static_cast<double>(sent - got) / static_cast<double>(sent) : 0;
  r->input->Stop();
}
BENCHMARK(BM_UDPLoss)
    ->ArgsProduct({{50000, 200000, 1000000}, {0, 1}})
    ->ArgNames({"rate", "read_buffer"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One long line whose bytes come in 512-byte reads, as a slow or trickling
// sender gives it: the line splitter searching only the new bytes of each
// read ("kept"), against searching the whole line again each time
// ("rescan", what a splitter without memory does).
void BM_SplitLineArrivingInPieces(benchmark::State& state) {
  const bool kept = state.range(0) != 0;
  const std::size_t size = static_cast<std::size_t>(state.range(1));
  constexpr std::size_t kPiece = 512;
  const auto split = marram::inputsource::tcp::ScanLines();
  std::string line(size, 'x');
  line.back() = '\n';
  for (auto _ : state) {
    std::size_t searched = 0;
    std::size_t found = 0;
    for (std::size_t end = kPiece; end <= size; end += kPiece) {
      if (!kept) searched = 0;
      if (auto tok = split->Split(std::string_view(line.data(), end), false, searched)) found += tok->length;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_SplitLineArrivingInPieces)
    ->ArgsProduct({{0, 1}, {1 << 20, 4 << 20}})
    ->ArgNames({"kept", "bytes"})
    ->Unit(benchmark::kMillisecond);

std::int64_t RSSKiB() {
  std::ifstream f("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE) / 1024;
}

// Open connections that never send: the memory each costs the server.
void BM_IdleTCPConnections(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  const std::string address = FreeAddress(true);
  auto r = Start("protocol.tcp: {host: '" + address + "', max_connections: " + std::to_string(conns) + "}");
  if (!r) return state.SkipWithError("no input");
  // A first connection and frame, so that lazily made state is there.
  {
    auto c = *net::DialSocket("tcp", address, 5s);
    (void)c->Write(kFrame + "\n");
    WaitCount(r->outlet->count, 1);
    (void)c->Close();
  }
  for (auto _ : state) {
    const std::int64_t before = RSSKiB();
    std::vector<net::ConnPtr> clients;
    for (int i = 0; i < conns; ++i) clients.push_back(*net::DialSocket("tcp", address, 5s));
    std::this_thread::sleep_for(500ms);
    const std::int64_t after = RSSKiB();
    state.counters["rss_kib_per_conn"] = static_cast<double>(after - before) / conns;
    for (auto& c : clients) (void)c->Close();
  }
  r->input->Stop();
}
BENCHMARK(BM_IdleTCPConnections)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
