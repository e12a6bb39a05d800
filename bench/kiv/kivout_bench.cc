// The kiv output's upload of file sections against the fake service on
// loopback, rate limit off: one single PUT of 50 MiB, and multipart uploads
// of a 150 MiB section at max_parallel 1, 4 and 16. Reported: MB/s of raw
// section, allocations per section, and the process's peak RSS beside the
// bound of the multipart road, (max_parallel + 1) x part size (one part
// being read plus one per running part task; parts here: 50 MiB, so at most
// three run at once).

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "keelson/outputs/kiv/kiv.h"
#include "keelson/outputs/testbatch.h"
#include "support/alloc_counter.h"
#include "tvcsdk/http/client.h"
#include "tvcsdk/kiv/testing/fake_kiv.h"

namespace {

namespace kiv = keelson::outputs::kiv;
constexpr std::int64_t MiB = 1 << 20;

// The fake runs in a child process (its memory and allocations are not
// ours) and forgets the requests it recorded every 100 ms.
struct Service {
  Service() {
    int ports[2], hold[2];
    if (::pipe(ports) != 0 || ::pipe(hold) != 0) std::abort();
    child = ::fork();
    if (child == 0) {
      ::close(ports[0]);
      ::close(hold[1]);
      tvcsdk::kiv::testing::FakeKiv server;
      const std::string host = server.Host();
      const int port = std::stoi(host.substr(host.find(':') + 1));
      (void)!::write(ports[1], &port, sizeof(port));
      for (;;) {
        pollfd p{hold[0], POLLIN, 0};
        if (::poll(&p, 1, 100) != 0) break;
        server.Clear();
      }
      ::_exit(0);
    }
    ::close(ports[1]);
    ::close(hold[0]);
    release = hold[1];
    if (::read(ports[0], &port, sizeof(port)) != sizeof(port)) std::abort();
    ::close(ports[0]);
  }
  ~Service() {
    tvcsdk::http::CloseIdleConnections();
    ::close(release);
    ::waitpid(child, nullptr, 0);
  }
  pid_t child = 0;
  int release = -1;
  int port = 0;
};

Service& TheService() {
  static auto* s = new Service();
  return *s;
}

std::string SectionFile(std::int64_t size) {
  const std::string path = std::filesystem::temp_directory_path() / ("kivout_bench_" + std::to_string(::getpid()));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string block(MiB, 'x');
  for (std::int64_t i = 0; i < MiB; i += 100) block[static_cast<std::size_t>(i)] = '\n';
  for (std::int64_t at = 0; at < size; at += MiB) (void)!::write(fd, block.data(), MiB);
  ::close(fd);
  return path;
}

double PeakRSSMiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void Upload(benchmark::State& state, std::int64_t size, std::int64_t maxParallel) {
  Service& svc = TheService();
  const std::string path = SectionFile(size);
  auto section = keelson::common::MustNewConfigFrom(std::string(
      "endpoint: http://127.0.0.1:" + std::to_string(svc.port) + "\nbucket: b\nobject: bench\nrate_limit: 0\n" +
      "max_parallel: " + std::to_string(maxParallel)));
  keelson::drift::Info info;
  info.hostname = "bench";
  auto g = kiv::makeKiv(nullptr, info, nullptr, section, "bench");
  if (!g) {
    state.SkipWithError(g.error().Text().c_str());
    return;
  }
  auto& c = *g->Clients[0];
  {
    bench::AllocScope allocs(state);
    for (auto _ : state) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      keelson::publisher::Event e;
      e.content.meta = keelson::common::MapStr{
          {"file", base::Value(std::shared_ptr<const base::Object>(
                       std::make_shared<keelson::common::file::FileHandle>(fd, path)))},
          {"path", base::Value(path)},
          {"offset", base::Value(std::int64_t{0})},
          {"length", base::Value(size)}};
      std::vector<keelson::publisher::Event> events;
      events.push_back(std::move(e));
      keelson::outputs::testBatch batch(std::move(events));
      auto st = c.Publish(batch);
      if (!st || batch.acks != 1) {
        state.SkipWithError(st ? "not acknowledged" : st.error().Text().c_str());
        break;
      }
    }
  }
  (void)c.Close();
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
  if (size > kiv::kMultipartSize) {
    const std::int64_t parts = (size + kiv::kMultipartSize - 1) / kiv::kMultipartSize;
    const double bound = static_cast<double>(std::min(maxParallel, parts) + 1) * kiv::kMultipartSize / MiB;
    state.counters["bound_MiB"] = bound;
  } else {
    state.counters["bound_MiB"] = static_cast<double>(kiv::kMultipartSize + MiB) / MiB;
  }
}

void BM_SinglePut50MiB(benchmark::State& state) { Upload(state, 50 * MiB, 16); }
void BM_Multipart150MiB(benchmark::State& state) { Upload(state, 150 * MiB, state.range(0)); }

BENCHMARK(BM_SinglePut50MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Multipart150MiB)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
