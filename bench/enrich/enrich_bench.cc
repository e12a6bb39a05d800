// The enrichment processors' hot paths: community_id per event, dns on a
// cache hit, the dns miss latency against a private dnsmasq, and the hit
// paths of add_host_metadata (cached map), add_process_metadata (cached PID)
// and add_docker_metadata (a known container, against the Engine API
// stand-in). The metadata processors are measured on a new event per
// iteration; BM_NewEvent is that event alone, to subtract.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include "support/alloc_counter.h"
#include "hostprobe/providers/linux/linux.h"
#include "keelson/common/docker/testing/fake_engine.h"
#include "keelson/processors/add_docker_metadata/add_docker_metadata.h"
#include "keelson/processors/add_host_metadata/add_host_metadata.h"
#include "keelson/processors/add_process_metadata/add_process_metadata.h"
#include "keelson/common/config.h"
#include "keelson/processors/communityid/communityid.h"
#include "keelson/processors/dns/dns.h"
#include "platform/net/dns/dns.h"
#include "platform/net/dns/testing.h"

namespace {

using namespace std::chrono_literals;
using Peer = platform::net::dns::testing::Peer;

// Gets a currently unused UDP port from the kernel. The address is zero-initialised, so the bind
// asks for port 0 on loopback and the kernel picks a number. The socket is closed before the
// return, so that the name server started next can bind the port itself.
int freeUDPPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname reads this length as the size of the buffer and then overwrites it, so it has to
  // be set before the call.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One dnsmasq for the whole run, answering before it is handed out.
Peer& dnsmasq() {
  // The first caller starts the server and later callers get the same one, so both DNS benchmarks
  // query a single process.
  static std::unique_ptr<Peer> peer = [] {
    auto p = Peer::Dnsmasq(freeUDPPort());
    // The server needs a moment before it listens. The loop stops at the first query that
    // succeeds; after 100 failed tries the peer is handed out all the same, and BM_DNSHit then
    // reports the absent answer.
    for (int i = 0; i < 100; ++i) {
      if (platform::net::dns::Query(p->Address(), "4.3.2.1.in-addr.arpa.", 12, 100ms)) break;
    }
    return p;
  }();
  return *peer;
}

void BM_CommunityID(benchmark::State& state) {
  auto p = *keelson::processors::communityid::New(*keelson::common::NewConfigFrom("{}"));
  keelson::drift::Event e;
  (void)e.PutValue("source.ip", "192.168.1.52");
  (void)e.PutValue("source.port", 54585);
  (void)e.PutValue("destination.ip", "8.8.8.8");
  (void)e.PutValue("destination.port", 53);
  (void)e.PutValue("network.transport", "udp");
  // Opened once the processor and the event exist, so that the set-up stays out of the per-event
  // figure.
  bench::AllocScope allocs(state);
  for (auto _ : state) {
    // One event serves the whole run. Its result field is deleted after each pass, so every
    // iteration starts without it; the time measured includes that deletion.
    p->Run(&e);
    (void)e.Delete("network.community_id");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommunityID);

void BM_DNSHit(benchmark::State& state) {
  // The loop reuses one event, whose source.domain is already set after the first run, hence
  // "action: replace". BM_DNSMissLatency builds a new event each time and leaves the action out.
  auto p = *keelson::processors::dns::New(*keelson::common::NewConfigFrom(
      "{type: reverse, action: replace, nameservers: ['" + dnsmasq().Address() +
      "'], fields: {source.ip: source.domain}}"));
  keelson::drift::Event e;
  (void)e.PutValue("source.ip", "1.2.3.4");
  p->Run(&e);  // the miss that fills the cache
  // Without an answer here the loop would time failed look-ups instead of cache hits.
  if (!e.GetValue("source.domain")) state.SkipWithError("dnsmasq gave no answer");
  bench::AllocScope allocs(state);
  for (auto _ : state) p->Run(&e);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DNSHit);

// Every look-up a miss (a new address each time): the full exchange with
// dnsmasq. A bounded run; median and 99th percentile in microseconds.
void BM_DNSMissLatency(benchmark::State& state) {
  auto p = *keelson::processors::dns::New(*keelson::common::NewConfigFrom(
      "{type: reverse, nameservers: ['" + dnsmasq().Address() + "'], fields: {ip: name}}"));
  std::vector<double> us;
  std::uint32_t n = 0;
  for (auto _ : state) {
    keelson::drift::Event e;
    ++n;
    char ip[32];
    std::snprintf(ip, sizeof ip, "10.%u.%u.%u", (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
    (void)e.PutValue("ip", ip);
    // Only Run lies between the two clock readings; building the event and formatting the address
    // stay out of the samples.
    const auto start = std::chrono::steady_clock::now();
    p->Run(&e);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  // Both figures are read by position, so the samples must be sorted first. With 2000 samples the
  // median is element 1000 and the 99th percentile element 1980. At least one sample is required.
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
// A fixed count keeps the library from raising the iterations until a minimum time is reached, and
// bounds the memory for the samples.
BENCHMARK(BM_DNSMissLatency)->Iterations(2000);

// The smallest event for the metadata benchmarks. They need a fresh one per iteration because the
// processors write into the event they are given.
keelson::drift::Event newEvent() {
  keelson::drift::Event e;
  e.fields = keelson::common::MapStr{{"message", "a line"}};
  return e;
}

void BM_NewEvent(benchmark::State& state) {
  bench::AllocScope allocs(state);
  for (auto _ : state) {
    auto e = newEvent();
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewEvent);

void BM_AddHostMetadata(benchmark::State& state) {
  hostprobe::providers::linux::Register();
  auto p = *keelson::processors::add_host_metadata::New(*keelson::common::NewConfigFrom("netinfo.enabled: true"));
  bench::AllocScope allocs(state);
  for (auto _ : state) {
    auto e = newEvent();
    p->Run(&e);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddHostMetadata);

void BM_AddProcessMetadata(benchmark::State& state) {
  hostprobe::providers::linux::Register();
  auto p = *keelson::processors::add_process_metadata::New(*keelson::common::NewConfigFrom("match_pids: [pid]"));
  // The benchmark's own PID is sure to exist for as long as the loop runs.
  const std::int64_t pid = ::getpid();
  {
    // One run before the measurement looks the process up for the first time and checks that it is
    // found; the loop itself doesn't check the result.
    auto e = newEvent();
    (void)e.fields.Put("pid", pid);
    if (p->Run(&e).error) state.SkipWithError("own process not found");
  }
  bench::AllocScope allocs(state);
  for (auto _ : state) {
    auto e = newEvent();
    (void)e.fields.Put("pid", pid);
    p->Run(&e);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddProcessMetadata);

void BM_AddDockerMetadata(benchmark::State& state) {
  namespace dt = keelson::common::docker::testing;
  const std::string id(64, 'a');
  // The PID in the name keeps benchmark processes running at the same time in separate
  // directories.
  auto dir = std::filesystem::temp_directory_path() / ("skerry_bench_docker_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  dt::FakeEngine engine(dir / "docker.sock");
  engine.Put({id, {"/web"}, "nginx:1", {{"io.kubernetes.pod.name", "p"}, {"other", "x"}}, {}, true, "", "", {}});
  auto p = *keelson::processors::add_docker_metadata::New(
      *keelson::common::NewConfigFrom("host: " + engine.Host()));
  // Apart from the message, this path is all the event carries, so the container's ID can come
  // only from here. It is the same ID that was put into the engine above.
  const std::string path = "/var/lib/docker/containers/" + id + "/" + id + "-json.log";
  bench::AllocScope allocs(state);
  for (auto _ : state) {
    auto e = newEvent();
    (void)e.fields.Put("log.file.path", path);
    p->Run(&e);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
  // Released by hand while the directory and the engine still exist; left to the end of the
  // function, the processor would be destroyed only after remove_all.
  p.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AddDockerMetadata);

}  // namespace

BENCHMARK_MAIN();
