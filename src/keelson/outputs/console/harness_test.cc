// Batches through the real pipeline (in-memory queue, consumer, plain
// worker) to the console output.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "keelson/outputs/codec/format/format.h"
#include "keelson/outputs/console/console.h"
#include "keelson/publisher/pipeline/controller.h"
#include "keelson/publisher/queue/memqueue/broker.h"

namespace keelson::outputs::console {
namespace {

using namespace std::chrono_literals;
using namespace keelson::publisher;

// Publishes the events through a pipeline to the output loaded from yaml
// and returns what reached the standard output once all are acknowledged.
std::string ThroughPipeline(const std::string& yaml, std::vector<Event> events) {
  // Load looks the output and its codec up by name, so both must be in the registry before it
  // runs.
  EXPECT_TRUE(Registered() && codec::format::Registered());
  auto section = common::NewConfigFrom(yaml);
  EXPECT_TRUE(section);
  auto group = Load(nullptr, drift::Info{}, nullptr, "console", *section, "t1");
  EXPECT_TRUE(group) << group.error().Text();

  queue::memqueue::Settings s;
  s.Events = 64;
  s.FlushMinEvents = 1;
  s.FlushTimeout = 1ms;
  auto q = queue::memqueue::NewBroker(nullptr, s);
  // Atomic because the acknowledgement callback may add to it on another thread while this one
  // polls; declared before the producer, whose callback holds a reference to it.
  std::atomic<int> acked{0};
  auto producer = q->Producer({[&](int n) { acked += n; }, nullptr, false});
  auto& obs = pipeline::nilObserver();
  ::testing::internal::CaptureStdout();
  auto ctrl = std::make_unique<pipeline::outputController>(logp::Logger(), &obs, q.get());
  ctrl->Set(*group, "t1");
  const int n = static_cast<int>(events.size());
  for (auto& e : events) EXPECT_TRUE(producer->Publish(std::move(e)));
  // The deadline turns a lost acknowledgement into a failed check instead of a test that hangs.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (acked < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  // Dropped events count here too: the console acknowledges the whole batch even when the codec
  // refuses one of its events.
  EXPECT_EQ(acked, n);
  // The controller holds a plain pointer to the queue, so it is closed while the queue is still
  // open.
  ctrl->Close();
  (void)q->Close();
  return ::testing::internal::GetCapturedStdout();
}

// The 7200 leaves no trace in the expected JSON: 1700000000123000000 ns prints as 22:13:20.123Z.
Event Line(std::string raw, std::int64_t ns) {
  Event e;
  e.content.timestamp = base::Timestamp{ns, 7200};
  e.content.fields = common::MapStr{{"@raw", std::move(raw)}};
  return e;
}

TEST(ConsoleHarness, JsonLinesAndFormatLines) {
  std::vector<Event> events = {Line("first line", 1700000000123000000), Line("second", 1700000001999000000)};
  // Passed by value, so the vector is still whole for the second run below.
  EXPECT_EQ(ThroughPipeline("{}", events),
            "{\"@timestamp\":\"2023-11-14T22:13:20.123Z\",\"@raw\":\"first line\"}\n"
            "{\"@timestamp\":\"2023-11-14T22:13:21.999Z\",\"@raw\":\"second\"}\n");

  // With no @raw the format string cannot be filled: three events are acknowledged, but only two
  // lines come out, with no blank line between them.
  Event missing;
  missing.content.fields = common::MapStr{{"message", "no raw"}};
  events.insert(events.begin() + 1, missing);
  EXPECT_EQ(ThroughPipeline("codec.format: {string: '%{[@raw]}'}", events), "first line\nsecond\n");
}

}  // namespace
}  // namespace keelson::outputs::console
