// The spool file as an independent reader sees it: the tests' Python helper
// walks the paged file and the queue with nothing but the format, and decodes
// each record by its codec byte with json.loads, ubjson.loadb or cbor2.loads.

#include <cstdio>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/testpaths.h"
#include "keelson/logp/capture.h"
#include "keelson/publisher/queue/spool/testsupport_test.h"

namespace keelson::publisher::queue::spool {
namespace {

using namespace std::chrono_literals;
using testing::Acks;
using testing::Drain;
using testing::Line;
using testing::MustOpen;
using testing::Small;
using testing::WaitFor;

nlohmann::json ReadWithPython(const std::string& path) {
  const std::string helper = base::testpaths::InPackage("testdata/spooldump.py");
  auto r = pagevault::testing::RunCommand("/usr/bin/python3 " + helper + " read " + path);
  EXPECT_EQ(r.status, 0) << r.out;
  return nlohmann::json::parse(r.out, nullptr, false);
}

TEST(SpoolFile, PythonFindsExactlyTheUnacknowledgedEvents) {
  const codecID codecs[] = {codecID::json, codecID::ubjson, codecID::cborl};
  pagevault::testing::TempDir dir;
  const std::string path = dir.File("spool.dat");
  int next = 0;
  std::atomic<std::uint64_t> removed{0};
  // One codec after the other into the same file: old records stay.
  for (codecID c : codecs) {
    Settings s = Small(1);
    s.Codec = c;
    s.QueueACKed = [&](std::uint64_t n) { removed += n; };
    auto q = MustOpen(path, s);
    ASSERT_TRUE(q);
    Acks a;
    auto p = q->Producer(a.Config());
    for (int i = 0; i < 30; ++i) {
      Event e = Line(next++);
      e.content.fields.Map()["big"] = base::Value(std::uint64_t{(1ull << 63) + 5});
      e.content.meta = common::MapStr{{"codec", static_cast<std::int64_t>(c)}};
      ASSERT_TRUE(p->Publish(std::move(e)));
    }
    ASSERT_TRUE(WaitFor([&] { return a.acked == 30; }));
    // The output takes and acknowledges the oldest 5 of what is stored.
    removed = 0;
    auto consumer = q->Consumer();
    ASSERT_EQ(Drain(*consumer, 5, 5).size(), 5u);
    ASSERT_TRUE(WaitFor([&] { return removed == 5; }));
    ASSERT_TRUE(q->Close());
  }
  // Each run added 30 and removed the oldest 5: 15 to 89 are left, of all
  // three codecs.
  const nlohmann::json got = ReadWithPython(path);
  ASSERT_TRUE(got.is_array()) << got.dump();
  ASSERT_EQ(got.size(), 75u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& rec = got[i];
    const int n = 15 + static_cast<int>(i);
    const int codec = static_cast<int>(codecs[n / 30]);
    EXPECT_EQ(rec["codec"], codec) << i;
    EXPECT_EQ(rec["doc"]["fields"]["n"], n);
    EXPECT_EQ(rec["doc"]["fields"]["message"], "line " + std::to_string(n));
    EXPECT_EQ(rec["doc"]["fields"]["big"].get<std::uint64_t>(), (1ull << 63) + 5);
    EXPECT_EQ(rec["doc"]["meta"]["codec"], codec);
    EXPECT_EQ(rec["doc"]["timestamp"], 1700000000000000000 + n);
    EXPECT_EQ(rec["doc"]["flags"], 0);
  }
}

}  // namespace
}  // namespace keelson::publisher::queue::spool

namespace keelson::publisher::queue::spool {
namespace {

nlohmann::json PvDump(const std::string& args) {
  const std::string helper = base::testpaths::InSource("src/pagevault/testdata/pvdump.py");
  auto r = pagevault::testing::RunCommand("/usr/bin/python3 " + helper + " " + args);
  EXPECT_EQ(r.status, 0) << r.out;
  return nlohmann::json::parse(r.out, nullptr, false);
}

// A damaged page in the middle of the stored events: what was read before
// it still goes out as a batch, and is removed from the file in its turn.
TEST(SpoolFile, ReadErrorAfterSomeEventsHandsThemOut) {
  pagevault::testing::TempDir dir;
  const std::string path = dir.File("spool.dat");
  {
    auto q = MustOpen(path, Small(200));
    Acks a;
    auto p = q->Producer(a.Config());
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(p->Publish(Line(i)));
    ASSERT_TRUE(WaitFor([&] { return a.acked == 200; }));
    ASSERT_TRUE(q->Close());
  }
  const nlohmann::json queue = PvDump("queue " + path);
  ASSERT_GE(queue["pages"].size(), 3u) << queue.dump();
  const std::uint64_t second = queue["pages"][1]["id"];
  const nlohmann::json page = PvDump("page " + path + " " + std::to_string(second));
  const std::uint64_t ondisk = page["ondisk"];
  {
    // The second page loses its link to the third.
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    const std::uint64_t none = 0;
    ASSERT_EQ(std::fseek(f, static_cast<long>(ondisk * 4096), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(&none, 8, 1, f), 1u);
    std::fclose(f);
  }
  logp::Capture logs;
  auto q = MustOpen(path, Small(1));
  auto c = q->Consumer();
  auto b = c->Get(0);
  ASSERT_TRUE(b) << b.error().Text();
  const std::size_t before = (*b)->Events().size();
  EXPECT_GT(before, 0u);
  EXPECT_LT(before, 200u);
  EXPECT_EQ(testing::N((*b)->Events().back()), static_cast<std::int64_t>(before) - 1);
  // Its acknowledgement walks the same broken chain: retried until the
  // queue closes, the events stay in the file.
  (*b)->ACK();
  bool logged = false;
  for (const auto& l : logs.Lines()) logged |= l.find("Reading events from the spool failed after") != std::string::npos;
  EXPECT_TRUE(logged);
  // The damage itself is the next answer.
  auto next = c->Get(0);
  ASSERT_FALSE(next);
  EXPECT_NE(next.error().Text().find("reader-next"), std::string::npos) << next.error().Text();
  EXPECT_TRUE(q->Close());
}

}  // namespace
}  // namespace keelson::publisher::queue::spool
