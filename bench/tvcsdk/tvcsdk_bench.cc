// The cloud client's costs per request: signing, and a whole SendRequest
// against the in-process fake over kept-alive connections.

#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "support/alloc_counter.h"
#include "tvcsdk/auth/auth.h"
#include "tvcsdk/testing/fake_server.h"
#include "tvcsdk/tvc/client.h"

namespace {

using namespace tvcsdk;

// A log-record push as the kro output makes it.
http::Request PushRequest() {
  // Length, digest, date and request id are fixed text, not computed from a body, so every run
  // signs the same input.
  http::Request r;
  r.SetMethod("POST");
  r.SetUri("/v1/logstore/ls1/logrecord");
  r.SetParam("project", "p1");
  r.SetHeader("Host", "kro.example.com");
  r.SetHeader("Content-Length", "1048316");
  r.SetHeader("Content-Md5", "mZFLkyvTelC5g8XnyQrpOw==");
  r.SetHeader("x-tvc-date", "2024-01-02T03:04:05Z");
  r.SetHeader("x-tvc-request-id", "0b4f7a5e-54f5-4b8e-9b33-4c1a3b0e6d2a");
  r.SetHeader("User-Agent", "skerry");
  r.SetHeader("X-Tvc-Account", "acc");
  return r;
}

void BM_Sign(benchmark::State& state) {
  const auth::TvcCredentials creds = auth::NewSessionTvcCredentials("ak1", "sk1", "token").value();
  const auth::SignOptions opts = auth::DefaultSignOptions();
  const auth::TvcV1Signer signer;
  // One request serves all passes, so from the second pass on Sign works on a request it has
  // already signed.
  http::Request req = PushRequest();
  bench::AllocScope allocs(state);
  for (auto _ : state) {
    signer.Sign(req, creds, opts);
    benchmark::DoNotOptimize(req.Headers());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Sign);

// The fake runs in a child process, so the allocations counted are the
// client's own.
struct Fixture {
  // Two pipes tie the processes together: ports carries the port number from child to parent, and
  // hold carries no data, its closing being the signal to exit. Each side closes the ends it does
  // not use, as a leftover write end would hide the end of file from the reader.
  explicit Fixture(bool https) {
    (void)testing::FakeServer::CAFile();  // the certificates, made once, shared with the child
    int ports[2], hold[2];
    if (::pipe(ports) != 0 || ::pipe(hold) != 0) std::abort();
    child = ::fork();
    if (child == 0) {
      ::close(ports[0]);
      ::close(hold[1]);
      testing::FakeServer server(https ? testing::FakeServer::Scheme::kHTTPS : testing::FakeServer::Scheme::kHTTP);
      server.SetDefault(testing::Reply::Status(200, R"({"ok":true})"));
      const int port = server.Port();
      (void)!::write(ports[1], &port, sizeof(port));
      char c;
      // Blocks for the life of the fixture, as the parent writes nothing; read returns 0 once the
      // parent's end is closed, also when the parent dies.
      while (::read(hold[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ports[1]);
    ::close(hold[0]);
    release = hold[1];
    int port = 0;
    // Waits until the child's server has its port. If the child dies first, read returns 0 and the
    // process aborts instead of hanging.
    if (::read(ports[0], &port, sizeof(port)) != sizeof(port)) std::abort();
    ::close(ports[0]);
    http::SetTrustedRootsForTesting(testing::FakeServer::CAPool());
    tvc::TvcClientConfiguration c;
    c.Endpoint = std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
    c.Region = "bj";
    c.UserAgent = "skerry";
    c.Credentials.Store(std::make_shared<auth::TvcCredentials>(auth::NewTvcCredentials("ak1", "sk1").value()));
    client = tvc::NewTvcClient(std::move(c));
  }
  // The order matters: waitpid blocks until the child exits, and the child exits only after
  // release is closed.
  ~Fixture() {
    http::CloseIdleConnections();
    ::close(release);
    ::waitpid(child, nullptr, 0);
  }
  std::unique_ptr<tvc::TvcClient> client;
  pid_t child = -1;
  int release = -1;
};

// Holds the one fixture that thread 0 creates and all threads of a run use.
std::unique_ptr<Fixture>& Shared() {
  static std::unique_ptr<Fixture> f;
  return f;
}

// Requests per second and the client's allocations per request over
// kept-alive connections; each thread sends a 1 KiB body.
void BM_SendRequest(benchmark::State& state) {
  static std::uint64_t start_allocs = 0;
  // Thread 0 may set up and tear down alone because the library makes all threads wait for each
  // other at the start and end of the timed loop.
  if (state.thread_index() == 0) {
    Shared() = std::make_unique<Fixture>(state.range(0) != 0);
    // Taken once the fixture is up, so its setup is not counted.
    start_allocs = bench::Allocations();
  }
  const std::string body(1024, 'x');
  std::int64_t failed = 0;
  for (auto _ : state) {
    tvc::TvcRequest req;
    req.SetMethod("POST");
    req.SetUri("/v1/logstore/ls1/logrecord");
    req.SetBody(tvc::NewBodyFromString(body).value());
    tvc::TvcResponse resp;
    if (!Shared()->client->SendRequest(req, resp) || !resp.ParseJsonBody()) ++failed;
  }
  state.SetItemsProcessed(state.iterations());
  if (failed) state.SkipWithError("a request failed");
  if (state.thread_index() == 0) {
    // iterations() is per thread: 500 passes on 8 threads make 4000 requests. Only thread 0 sets
    // the counter, because the library adds up the values of all threads.
    const double n = static_cast<double>(state.iterations()) * state.threads();
    state.counters["allocs"] = static_cast<double>(bench::Allocations() - start_allocs) / n;
    Shared().reset();
  }
}
// Wall-clock time is used since the client threads spend part of each request waiting for the
// child, which their CPU time would not show.
BENCHMARK(BM_SendRequest)->ArgName("https")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
