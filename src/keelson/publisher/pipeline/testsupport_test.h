#pragma once

// Shared pieces of the pipeline tests: an output that hands its batches to
// the test, a chain that filters events marked "drop", and event makers.

#include "base/inline_any.h"
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keelson/common/chan/chan.h"
#include "keelson/outputs/outputs.h"
#include "keelson/publisher/pipeline/acker.h"
#include "keelson/publisher/processing/processing.h"

namespace keelson::publisher::pipeline::testing {

namespace chan = common::chan;
using namespace std::chrono_literals;

// Hands every batch to the test (held), or acknowledges it at once.
class HandOutput final : public outputs::Client {
 public:
  explicit HandOutput(bool ackAtOnce = false) : ackAtOnce_(ackAtOnce) {}
  base::Status Close() override {
    ++closes;
    return {};
  }
  base::Status Publish(publisher::Batch& b) override {
    if (ackAtOnce_) {
      b.ACK();
      return {};
    }
    batches.Send(&b);
    return {};
  }
  std::string String() const override { return "hand"; }

  // The next batch, failing the test after 5 s.
  publisher::Batch* Next() {
    auto r = batches.Recv(std::stop_token{}, chan::After(5s));
    return r ? *r.value : nullptr;
  }

  chan::Chan<publisher::Batch*> batches{16};
  std::atomic<int> closes{0};

 private:
  bool ackAtOnce_;
};

// Chains whose only step drops events that carry the field "drop".
class DropMarked final : public processing::Supporter {
 public:
  base::Result<processors::ProcessorPtr> Create(const factory::ProcessingConfig&, bool drop) override {
    auto g = std::make_shared<processing::group>(logp::Logger(), "test");
    g->add(std::make_shared<processing::processorFn>("dropMarked", [](drift::Event* e) {
      if (e->fields.Map().contains("drop")) return processors::RunResult::Drop();
      return processors::RunResult::Ok(e);
    }));
    if (drop) {
      g->add(std::make_shared<processing::processorFn>("dropAll",
                                                       [](drift::Event*) { return processors::RunResult::Drop(); }));
    }
    return processors::ProcessorPtr(g);
  }
};

inline drift::Event Ev(std::string id, bool dropped = false) {
  drift::Event e;
  e.fields = common::MapStr{{"message", base::Value(id)}};
  if (dropped) (void)e.fields.Put("drop", base::Value(true));
  e.private_data = id;
  return e;
}

// Registers a fresh event with a tracker (which may take its private value).
inline bool Add(acker& a, drift::Event e, bool published) { return a.addEvent(e, published); }

inline std::vector<std::string> Ids(const std::vector<base::InlineAny>& data) {
  std::vector<std::string> out;
  for (const auto& d : data) out.push_back(base::AnyCast<std::string>(d));
  return out;
}

// Calls of a pipeline-wide or client handler, in order.
struct Calls {
  std::mutex mu;
  std::vector<std::vector<std::string>> lists;
  std::vector<int> counts;
  chan::Chan<bool> signal{64};

  void AddList(const std::vector<base::InlineAny>& data) {
    {
      std::lock_guard lock(mu);
      lists.push_back(Ids(data));
    }
    signal.TrySend(true);
  }
  void AddCount(int n) {
    {
      std::lock_guard lock(mu);
      counts.push_back(n);
    }
    signal.TrySend(true);
  }
  // Waits for the next call, at most 5 s.
  bool Wait() { return static_cast<bool>(signal.Recv(std::stop_token{}, chan::After(5s))); }
};

}  // namespace keelson::publisher::pipeline::testing
