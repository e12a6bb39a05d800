#include "keelson/outputs/console/console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "keelson/logp/capture.h"
#include "keelson/outputs/codec/format/format.h"
#include "keelson/outputs/testbatch.h"

namespace keelson::outputs::console {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Accepts up to `room` bytes in all, then fails.
class memorySink final : public base::ByteSink {
 public:
  base::IoResult Write(std::string_view b) override {
    ++writes;
    const std::size_t n = std::min(b.size(), room - std::min(room, out.size()));
    out.append(b.substr(0, n));
    if (n < b.size()) return {n, base::Error("disk full")};
    return {n, std::nullopt};
  }
  std::string out;
  std::size_t room = std::numeric_limits<std::size_t>::max();
  int writes = 0;
};

struct Fixture {
  memorySink sink;
  std::shared_ptr<countingObserver> obs = std::make_shared<countingObserver>();
  std::shared_ptr<Client> client;
  Group group;

  explicit Fixture(const std::string& yaml = "{}") {
    auto cfg = common::NewConfigFrom(yaml);
    EXPECT_TRUE(cfg);
    drift::Info info;
    info.drift = "skerry";
    auto g = makeConsoleTo(sink, info, obs, *cfg);
    EXPECT_TRUE(g) << g.error().Text();
    group = *g;
    client = group.Clients.at(0);
  }
};

// The length of a line of Lines with a message of `size` bytes.
std::size_t LineSize(std::size_t size) {
  return std::string("{\"@timestamp\":\"1970-01-01T00:00:00.000Z\",\"m\":\"\"}\n").size() + size;
}

std::vector<publisher::Event> Lines(int n, std::size_t size = 5) {
  std::vector<publisher::Event> v;
  for (int i = 0; i < n; ++i) v.push_back(testEvent({{"m", std::string(size, 'a' + static_cast<char>(i % 26))}}));
  return v;
}

TEST(Console, CompactLinesByDefault) {
  Fixture f;
  EXPECT_EQ(f.group.BatchSize, 0);
  EXPECT_EQ(f.group.Retry, 0);
  EXPECT_EQ(f.client->String(), "console");
  testBatch b({testEvent({{"message", "hi"}}, 1700000000123000000), testEvent({{"n", 2}})});
  EXPECT_TRUE(f.client->Publish(b));
  EXPECT_EQ(f.sink.out,
            "{\"@timestamp\":\"2023-11-14T22:13:20.123Z\",\"message\":\"hi\"}\n"
            "{\"@timestamp\":\"1970-01-01T00:00:00.000Z\",\"n\":2}\n");
  EXPECT_EQ(f.sink.writes, 1);  // one flush per batch
  EXPECT_EQ(b.acks, 1);
  EXPECT_EQ(b.finished(), 1);
  EXPECT_EQ(f.obs->acked, 2);
  EXPECT_EQ(f.obs->bytes, f.sink.out.size());
  EXPECT_TRUE(f.client->Close());
  EXPECT_EQ(f.obs->cleanups, 1);
}

TEST(Console, PrettyAndCodecSettings) {
  ASSERT_TRUE(codec::format::Registered());
  Fixture pretty("pretty: true");
  testBatch b({testEvent({{"a", 1}})});
  ASSERT_TRUE(pretty.client->Publish(b));
  EXPECT_EQ(pretty.sink.out, "{\n  \"@timestamp\": \"1970-01-01T00:00:00.000Z\",\n  \"a\": 1\n}\n");

  Fixture codec("{pretty: true, batchsize: 7, codec.format.string: '%{[@raw]}'}");
  EXPECT_EQ(codec.group.BatchSize, 7);
  testBatch raw({testEvent({{"@raw", "line one"}}), testEvent({{"other", 1}}), testEvent({{"@raw", "line two"}})});
  ASSERT_TRUE(codec.client->Publish(raw));
  EXPECT_EQ(codec.sink.out, "line one\nline two\n");
  EXPECT_EQ(codec.obs->dropped, 1);
  EXPECT_EQ(codec.obs->acked, 2);

  Fixture unknown_codec_placeholder;
  auto cfg = common::NewConfigFrom("codec.x: {}");
  ASSERT_TRUE(cfg);
  auto bad = makeConsoleTo(unknown_codec_placeholder.sink, drift::Info{}, nullptr, *cfg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "'x' output codec is not available");
}

TEST(Console, UnencodableEventsAreDroppedAndLoggedOnlyWhenGuaranteed) {
  logp::Capture logs;
  Fixture f;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  testBatch b({testEvent({{"x", nan}}), testEvent({{"ok", 1}}), testEvent({{"y", nan}}, 0, 0, true)});
  EXPECT_TRUE(f.client->Publish(b));
  EXPECT_EQ(b.acks, 1);
  EXPECT_EQ(f.obs->dropped, 2);
  EXPECT_EQ(f.obs->acked, 1);
  int encodeLines = 0;
  for (const auto& m : logs.Messages()) encodeLines += m.starts_with("Unable to encode event: ") ? 1 : 0;
  EXPECT_EQ(encodeLines, 1);
}

TEST(Console, ABatchIsOneWriteUpToTheBufferLimit) {
  Fixture f;
  testBatch small(Lines(1000));  // 54 000 bytes
  ASSERT_TRUE(f.client->Publish(small));
  EXPECT_EQ(f.sink.writes, 1);
  // Ten lines of 100 KiB stay under the limit, an eleventh would pass it.
  f.sink.writes = 0;
  f.sink.out.clear();
  testBatch big(Lines(25, 100 * 1024));
  ASSERT_TRUE(f.client->Publish(big));
  EXPECT_EQ(f.sink.writes, 3);
  EXPECT_EQ(f.sink.out.size(), 25 * LineSize(100 * 1024));
  EXPECT_EQ(f.obs->acked, 1025);
}

// Whether every line of out is a whole event line, but for at most `cut`
// lines cut off by a failed write.
::testing::AssertionResult WholeLines(const std::string& out, int cut) {
  int cut_seen = 0;
  std::size_t from = 0;
  for (std::size_t nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1) {
    const std::string_view line(out.data() + from, nl - from);
    const bool whole = line.starts_with("{\"@timestamp\":\"") && line.ends_with("\"}");
    if (!whole && ++cut_seen > cut) return ::testing::AssertionFailure() << "broken line: " << line.substr(0, 80);
  }
  if (from != out.size()) return ::testing::AssertionFailure() << "the stream ends inside a line";
  return ::testing::AssertionSuccess();
}

TEST(Console, FailedFlushDropsWhatDidNotReachTheStream) {
  const std::size_t line = LineSize(5);
  const std::size_t bigLine = LineSize(100 * 1024);
  struct Case {
    const char* name;
    int events;
    std::size_t size, room;
    int reached;
    int accepted;  // events the buffer took, whose bytes are counted
    bool cut;      // the stream ends inside an event's line
  };
  const Case cases[] = {
      // The batch goes out in one write at the end; the stream takes part of
      // it, ending inside an event.
      {"at the end", 200, 5, 150 * line + 10, 150, 200, true},
      {"at a line end", 200, 5, 150 * line, 150, 200, false},
      // The buffer goes out when it reaches its limit and fails; the events
      // after it fail as they are written.
      {"while writing", 25, 100 * 1024, 5 * bigLine + 10, 5, 10, true},
  };
  for (const auto& c : cases) {
    logp::Capture logs;
    Fixture f;
    f.sink.room = c.room;
    testBatch b(Lines(c.events, c.size));
    EXPECT_TRUE(f.client->Publish(b)) << c.name;
    EXPECT_EQ(b.acks, 1) << c.name;
    EXPECT_EQ(f.obs->acked, c.reached) << c.name;
    EXPECT_EQ(f.obs->dropped, c.events - c.reached) << c.name;
    EXPECT_GE(f.obs->writeErrors, 1) << c.name;
    EXPECT_THAT(logs.Messages(), Contains("Unable to publish events to console: disk full")) << c.name;
    // Bytes count as the buffer takes them, in one report per batch.
    EXPECT_EQ(f.obs->bytes, static_cast<std::uint64_t>(c.accepted) * LineSize(c.size)) << c.name;
    EXPECT_EQ(f.obs->byteReports, 1) << c.name;

    // While the stream takes nothing, a cut line stays cut and the batch is lost.
    const std::size_t stuck = f.sink.out.size();
    f.sink.room = stuck;
    testBatch lost(Lines(2));
    EXPECT_TRUE(f.client->Publish(lost));
    EXPECT_EQ(f.sink.out.size(), stuck) << c.name;
    EXPECT_EQ(f.obs->dropped, c.events - c.reached + 2) << c.name;

    // The next batch is written once the stream takes bytes again, on a line
    // of its own: the cut line is ended first, and its newline is no event's.
    f.sink.room = std::numeric_limits<std::size_t>::max();
    const std::size_t before = f.sink.out.size();
    const std::uint64_t bytes_before = f.obs->bytes;
    testBatch next(Lines(2));
    EXPECT_TRUE(f.client->Publish(next));
    EXPECT_EQ(f.sink.out.size() - before, 2 * line + (c.cut ? 1 : 0)) << c.name;
    EXPECT_EQ(f.obs->bytes - bytes_before, 2 * line) << c.name;
    EXPECT_EQ(f.obs->acked, c.reached + 2) << c.name;
    EXPECT_TRUE(WholeLines(f.sink.out, c.cut ? 1 : 0)) << c.name;
    EXPECT_TRUE(WholeLines(f.sink.out.substr(before + (c.cut ? 1 : 0)), 0)) << c.name;

    // A later failure is counted from where its batch began.
    f.sink.room = f.sink.out.size() + line + 10;
    testBatch again(Lines(3));
    EXPECT_TRUE(f.client->Publish(again));
    EXPECT_EQ(f.obs->acked, c.reached + 3) << c.name;
    EXPECT_EQ(f.obs->dropped, c.events - c.reached + 4) << c.name;
    f.sink.room = std::numeric_limits<std::size_t>::max();
    testBatch last(Lines(1));
    EXPECT_TRUE(f.client->Publish(last));
    EXPECT_TRUE(WholeLines(f.sink.out, c.cut ? 2 : 1)) << c.name;
  }
}

TEST(Console, RegisteredUnderItsName) {
  ASSERT_TRUE(Registered());
  ::testing::internal::CaptureStdout();
  auto g = Load(nullptr, drift::Info{}, nullptr, "console", common::NewConfig(), "t1");
  ASSERT_TRUE(g) << g.error().Text();
  testBatch b({testEvent({{"message", "to stdout"}})});
  EXPECT_TRUE(g->Clients.at(0)->Publish(b));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "{\"@timestamp\":\"1970-01-01T00:00:00.000Z\",\"message\":\"to stdout\"}\n");
}

}  // namespace
}  // namespace keelson::outputs::console
