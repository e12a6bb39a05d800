// Hand-off between two threads through a channel, per message.

#include <benchmark/benchmark.h>

#include <thread>

#include "support/alloc_counter.h"
#include "keelson/common/chan/chan.h"

namespace {

using keelson::common::chan::Chan;
using keelson::common::chan::Status;

// Times Send on the benchmark thread while a second thread receives. Close must come before the
// return, as the jthread's destructor joins a consumer whose loop ends only when Recv yields
// nothing.
void BM_ChanHandOff(benchmark::State& state) {
  Chan<std::int64_t> ch(static_cast<std::size_t>(state.range(0)));
  std::jthread consumer([ch]() mutable {
    while (auto v = ch.Recv()) benchmark::DoNotOptimize(*v);
  });
  std::int64_t i = 0;
  bench::AllocScope allocs(state);
  for (auto _ : state) {
    if (ch.Send(++i) != Status::kOk) state.SkipWithError("send failed");
  }
  ch.Close();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanHandOff)->Arg(0)->Arg(64)->UseRealTime();

}  // namespace
