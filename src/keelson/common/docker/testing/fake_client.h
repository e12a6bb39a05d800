#pragma once

// Tests and benchmarks only: an in-process Client over a table of
// containers, with events queued by Emit or drawn from a source function
// (a benchmark's endless writer).

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "keelson/common/docker/client.h"
#include "keelson/common/docker/testing/fake_engine.h"

namespace keelson::common::docker::testing {

class FakeClient final : public Client {
 public:
  void Put(FakeContainer c);
  void Emit(EventMessage m);
  // Asked for the next event whenever none is queued; none: wait.
  void SetSource(std::function<std::optional<EventMessage>()> source);

  std::string Version() const override { return "1.41"; }
  base::Result<std::string> Ping(std::chrono::milliseconds, std::stop_token) override { return std::string("1.41"); }
  base::Result<std::vector<ContainerSummary>> ContainerList(const ListOptions& opts, std::chrono::milliseconds,
                                                             std::stop_token) override;
  base::Result<ContainerDetails> ContainerInspect(std::string_view id, std::chrono::milliseconds,
                                                  std::stop_token) override;
  base::Result<std::unique_ptr<EventStream>> Events(std::string since, const Filters& filters,
                                                    std::chrono::milliseconds timeout, std::stop_token stop) override;

 private:
  class Stream;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<FakeContainer> containers_;
  std::vector<EventMessage> queue_;
  std::function<std::optional<EventMessage>()> source_;
};

}  // namespace keelson::common::docker::testing
