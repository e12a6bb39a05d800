// The object-storage operations' costs: a part upload and a small PutObject
// through SendRequest against the fake service over kept-alive
// connections, and the JSON of the records the service exchanges in bulk
// (a completion list, an object listing).

#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <memory>

#include "support/alloc_counter.h"
#include "tvcsdk/kiv/api/api.h"
#include "tvcsdk/kiv/api/codec.h"
#include "tvcsdk/kiv/testing/fake_kiv.h"

namespace {

using namespace tvcsdk;
using namespace tvcsdk::kiv;

// The fake runs in a child process, so the allocations counted are the
// client's own.
struct Fixture {
  Fixture() {
    int ports[2], hold[2];
    if (::pipe(ports) != 0 || ::pipe(hold) != 0) std::abort();
    child = ::fork();
    if (child == 0) {
      ::close(ports[0]);
      ::close(hold[1]);
      kiv::testing::FakeKiv server;
      const std::string host = server.Host();
      const int port = std::stoi(host.substr(host.find(':') + 1));
      (void)!::write(ports[1], &port, sizeof(port));
      char c;
      while (::read(hold[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ports[1]);
    ::close(hold[0]);
    release = hold[1];
    int port = 0;
    if (::read(ports[0], &port, sizeof(port)) != sizeof(port)) std::abort();
    ::close(ports[0]);
    tvc::TvcClientConfiguration c;
    c.Endpoint = "http://127.0.0.1:" + std::to_string(port);
    c.UserAgent = "skerry";
    c.Credentials.Store(std::make_shared<auth::TvcCredentials>(auth::NewTvcCredentials("ak1", "sk1").value()));
    client = tvc::NewTvcClient(std::move(c));
    uploadId = api::InitiateMultipartUpload(*client, "b", "o", "", nullptr).value().UploadId;
  }
  ~Fixture() {
    http::CloseIdleConnections();
    ::close(release);
    ::waitpid(child, nullptr, 0);
  }
  std::unique_ptr<tvc::TvcClient> client;
  std::string uploadId;
  pid_t child = -1;
  int release = -1;
};

std::unique_ptr<Fixture>& Shared() {
  static std::unique_ptr<Fixture> f;
  return f;
}

// Parts (or objects) per second and the client's allocations per request;
// the body is made once and rewound, as a section body is.
void RunUploads(benchmark::State& state, bool part) {
  static std::uint64_t start_allocs = 0;
  if (state.thread_index() == 0) {
    Shared() = std::make_unique<Fixture>();
    start_allocs = bench::Allocations();
  }
  const std::int64_t size = state.range(0);
  const tvc::Body body = tvc::NewBodyFromString(std::string(static_cast<std::size_t>(size), 'x')).value();
  std::int64_t failed = 0;
  for (auto _ : state) {
    body.Stream()->Rewind();
    const bool ok = part ? api::UploadPart(*Shared()->client, "b", "o", Shared()->uploadId, state.thread_index() + 1,
                                           &body, nullptr)
                               .has_value()
                         : api::PutObject(*Shared()->client, "b", "o", &body, nullptr).has_value();
    if (!ok) ++failed;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * size);
  if (failed) state.SkipWithError("a request failed");
  if (state.thread_index() == 0) {
    const double n = static_cast<double>(state.iterations()) * state.threads();
    state.counters["allocs"] = static_cast<double>(bench::Allocations() - start_allocs) / n;
    Shared().reset();
  }
}

void BM_UploadPart(benchmark::State& state) { RunUploads(state, true); }
BENCHMARK(BM_UploadPart)->Arg(1 << 20)->Threads(1)->Threads(4)->UseRealTime();

void BM_PutObject(benchmark::State& state) { RunUploads(state, false); }
BENCHMARK(BM_PutObject)->Arg(4096)->Threads(1)->Threads(4)->UseRealTime();

// The completion list of the largest upload (10,000 parts).
void BM_CompletionBody(benchmark::State& state) {
  api::CompleteMultipartUploadArgs args;
  for (std::int64_t i = 1; i <= 10000; ++i) args.Parts.push_back({i, "0123456789abcdef0123456789abcdef"});
  bench::AllocScope allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(api::ToJSONText(args));
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_CompletionBody);

// A listing of 1,000 objects decoded into its record.
void BM_DecodeListing(benchmark::State& state) {
  api::ListObjectsResult list;
  list.Name = "b";
  for (int i = 0; i < 1000; ++i) {
    list.Contents.push_back({"logs/2024/01/02/host-" + std::to_string(i) + ".log.gz", "2024-01-02T03:04:05Z",
                             "0123456789abcdef0123456789abcdef", 123456, "STANDARD", {"id", "owner"}});
  }
  const auto json = util::ParseJSON(api::ToJSONText(list)).value();
  bench::AllocScope allocs(state);
  for (auto _ : state) {
    api::ListObjectsResult out;
    if (!api::DecodeRecord(json, out)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_DecodeListing);

}  // namespace

BENCHMARK_MAIN();
