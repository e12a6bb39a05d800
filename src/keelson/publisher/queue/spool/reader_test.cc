// The spool file as an independent reader sees it: the tests' Python helper
// walks the paged file and the queue with nothing but the format, and decodes
// each record by its codec byte with json.loads, ubjson.loadb or cbor2.loads.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/testpaths.h"
#include "keelson/logp/capture.h"
#include "keelson/publisher/queue/spool/testsupport_test.h"

namespace keelson::publisher::queue::spool {
namespace {

using namespace std::chrono_literals;
using testing::Acks;
using testing::AnyLine;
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

// Makes path a closed spool file holding lines 0 to n - 1.
void Store(const std::string& path, int n, std::uint64_t flushEvents = 1) {
  auto q = MustOpen(path, Small(flushEvents));
  ASSERT_TRUE(q);
  Acks a;
  auto p = q->Producer(a.Config());
  for (int i = 0; i < n; ++i) ASSERT_TRUE(p->Publish(Line(i)));
  ASSERT_TRUE(WaitFor([&] { return a.acked == n; }));
  ASSERT_TRUE(q->Close());
}

nlohmann::json PvDump(const std::string& args) {
  const std::string helper = base::testpaths::InSource("src/pagevault/testdata/pvdump.py");
  auto r = pagevault::testing::RunCommand("/usr/bin/python3 " + helper + " " + args);
  EXPECT_EQ(r.status, 0) << r.out;
  return nlohmann::json::parse(r.out, nullptr, false);
}

// Damage among the stored events: what was read before it goes out as a
// batch, the damage is an ERROR naming the file and the page, reading goes
// on past it, and every page is acknowledged and freed in its turn, so new
// events are delivered too.
TEST(SpoolFile, DamageIsReportedAndReadingGoesOn) {
  constexpr std::uint64_t kPastTheFile = std::uint64_t{1} << 47;
  struct Case {
    const char* name;
    std::size_t page;   // in the chain from the head
    bool zero;          // the whole page, else only its link to the next
    std::uint64_t link;  // what the link is set to
    std::size_t lost;   // at most
  };
  constexpr int kEvents = 600;
  const Case cases[] = {
      {"a cut link", 1, false, 0, 120},
      {"a link past the file", 1, false, kPastTheFile, 1},
      {"a zeroed middle page", 2, true, 0, 120},
      {"a zeroed head page", 0, true, 0, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pagevault::testing::TempDir dir;
    const std::string path = dir.File("spool.dat");
    ASSERT_NO_FATAL_FAILURE(Store(path, kEvents, kEvents));
    const nlohmann::json queue = PvDump("queue " + path);
    ASSERT_GE(queue["pages"].size(), 5u) << queue.dump();
    const std::uint64_t id = queue["pages"][c.page]["id"];
    const std::uint64_t ondisk = PvDump("page " + path + " " + std::to_string(id))["ondisk"];
    {
      std::FILE* f = std::fopen(path.c_str(), "r+b");
      ASSERT_NE(f, nullptr);
      std::vector<char> bytes(c.zero ? 4096 : 8, 0);
      for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<char>(c.link >> (8 * i));
      ASSERT_EQ(std::fseek(f, static_cast<long>(ondisk * 4096), SEEK_SET), 0);
      ASSERT_EQ(std::fwrite(bytes.data(), bytes.size(), 1, f), 1u);
      std::fclose(f);
    }
    logp::Capture logs;
    auto q = MustOpen(path, Small(1));
    auto cons = q->Consumer();
    std::vector<std::int64_t> got;
    for (int i = 0; i < 10 && (got.empty() || got.back() != kEvents - 1); ++i) {
      auto b = cons->Get(0);
      ASSERT_TRUE(b) << b.error().Text();
      for (Event& e : (*b)->Events()) got.push_back(testing::N(e));
      (*b)->ACK();
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), kEvents - 1);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    // At most about a page of events is lost.
    EXPECT_GE(got.size(), kEvents - c.lost);
    const std::uint64_t at = c.link != 0 ? c.link : id;
    EXPECT_TRUE(AnyLine(logs, "Spool file " + path + " is damaged at page " + std::to_string(at) + ": "))
        << ::testing::PrintToString(logs.Lines());
    // New events go the same way.
    Acks a;
    auto p = q->Producer(a.Config());
    for (int i = kEvents; i < kEvents + 10; ++i) ASSERT_TRUE(p->Publish(Line(i)));
    const auto later = Drain(*cons, 10);
    ASSERT_EQ(later.size(), 10u);
    EXPECT_EQ(testing::N(later.front()), kEvents);
    ASSERT_TRUE(WaitFor([&] {
      auto root = PvDump("queue " + path);
      return root["events"].empty();
    }));
    EXPECT_TRUE(q->Close());
    const nlohmann::json after = PvDump("queue " + path);
    EXPECT_FALSE(after.contains("error")) << after.dump();
    EXPECT_EQ(after["pages"].size(), after["inuse"].get<std::size_t>());
    EXPECT_LE(after["inuse"].get<std::size_t>(), 2u);
  }
}

// Overwrites len bytes of the file at off with byte b.
void Spoil(const std::string& path, std::uint64_t off, std::size_t len, char b = 0) {
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  const std::vector<char> bytes(len, b);
  ASSERT_EQ(std::fseek(f, static_cast<long>(off), SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(bytes.data(), bytes.size(), 1, f), 1u);
  std::fclose(f);
}

// A spool file whose own bytes keep it from opening is moved aside with an
// ERROR that names the file and the reason, and a new one is made in its
// place; a file in use elsewhere is never moved.
TEST(SpoolFile, AFileThatCannotBeOpenedIsMovedAsideForANewOne) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> spoil;
    const char* reason;
  };
  const Case cases[] = {
      {"a zeroed queue root",
       [](const std::string& path) {
         const std::uint64_t root = PvDump("meta " + path)["pages"][0]["root"];
         Spoil(path, PvDump("page " + path + " " + std::to_string(root))["ondisk"].get<std::uint64_t>() * 4096, 4096);
       },
       "queue version 0 in the root record on page"},
      {"both meta pages garbled", [](const std::string& path) { Spoil(path, 0, 8192, 0x5a); },
       "invalid magic number"},
      {"a zeroed write-ahead list page",
       [](const std::string& path) {
         const nlohmann::json m = PvDump("meta " + path);
         const std::uint64_t wal = m["pages"][m["active"].get<int>()]["wal"];
         ASSERT_NE(wal, 0u) << m.dump();
         Spoil(path, wal * 4096, 4096);
       },
       "write ahead metadata corrupted"},
      {"a file cut inside its second meta page",
       [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 4096 + 83), 0); },
       "failed to read file header page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pagevault::testing::TempDir dir;
    const std::string path = dir.File("spool.dat");
    {
      auto q = MustOpen(path, Small(1));
      Acks a;
      auto p = q->Producer(a.Config());
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(p->Publish(Line(i)));
      ASSERT_TRUE(WaitFor([&] { return a.acked == 50; }));
      auto cons = q->Consumer();
      ASSERT_EQ(Drain(*cons, 20, 20).size(), 20u);
      ASSERT_TRUE(q->Close());
    }
    c.spoil(path);
    logp::Capture logs;
    auto q = NewSpool(logp::NewLogger("spool"), path, Small(1));
    ASSERT_TRUE(q) << q.error().Text();
    EXPECT_TRUE(AnyLine(logs, "spool queue: failed to open file at path '" + path + "'"));
    EXPECT_TRUE(AnyLine(logs, c.reason)) << ::testing::PrintToString(logs.Lines());
    EXPECT_TRUE(AnyLine(logs, "The file was moved to " + path + ".corrupted and a new spool file is made: the "
                              "events it held are lost, how many cannot be read from it"));
    EXPECT_TRUE(std::filesystem::exists(path + ".corrupted"));
    Acks a;
    auto p = (*q)->Producer(a.Config());
    ASSERT_TRUE(p->Publish(Line(100)));
    auto cons = (*q)->Consumer();
    const auto got = Drain(*cons, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(testing::N(got[0]), 100);
    EXPECT_TRUE((*q)->Close());
  }
  // Held by another queue: refused, and left where it is.
  pagevault::testing::TempDir dir;
  const std::string path = dir.File("spool.dat");
  auto first = MustOpen(path, Small(1));
  auto second = NewSpool(logp::NewLogger("spool"), path, Small(1));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Text().find("file can not be locked right now"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path + ".corrupted"));
  EXPECT_TRUE(first->Close());
}

// The file cut below its queue's root while the queue runs: the file is
// moved aside with an ERROR naming it and a new one made; the events not
// durable yet (crossing page ends) go to the new file and are acknowledged
// there, a batch read from the old file acknowledges nothing in the new
// one, and later events come through. Either side may meet the damage
// first.
TEST(SpoolFile, AQueueCutOffWhileRunningGoesOnInANewFile) {
  for (const bool readerFirst : {false, true}) {
    SCOPED_TRACE(readerFirst ? "the reader meets the damage" : "the writer meets the damage");
    pagevault::testing::TempDir dir;
    const std::string path = dir.File("spool.dat");
    testing::FakeClock clock;
    logp::Capture logs;
    Settings s = Small(3);
    std::atomic<std::uint64_t> removed{0};
    s.QueueACKed = [&](std::uint64_t n) { removed += n; };
    auto q = MustOpen(path, s, &clock);
    ASSERT_TRUE(q);
    Acks a;
    auto p = q->Producer(a.Config());
    const std::string big(3000, 'x');
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(p->Publish(Line(i, big)));
    ASSERT_TRUE(WaitFor([&] { return a.acked == 9; }));
    auto cons = q->Consumer();
    auto old = cons->Get(4);
    ASSERT_TRUE(old);
    ASSERT_EQ((*old)->Events().size(), 4u);
    // Two events in the writer's buffer, waiting for a third or the timer.
    ASSERT_TRUE(p->Publish(Line(9, big)));
    ASSERT_TRUE(p->Publish(Line(10, big)));
    EXPECT_FALSE(WaitFor([&] { return a.acked > 9; }, 50ms));

    ASSERT_EQ(::truncate(path.c_str(), 8192), 0);
    if (readerFirst) {
      EXPECT_FALSE(cons->Get(4));
    }
    ASSERT_TRUE(p->Publish(Line(11, big)));
    ASSERT_TRUE(WaitFor([&] {
      clock.Advance(1s);
      return a.acked == 12;
    }));
    EXPECT_TRUE(std::filesystem::exists(path + ".corrupted"));
    EXPECT_TRUE(AnyLine(logs, "Spool file " + path + " is damaged where the queue itself lies"))
        << ::testing::PrintToString(logs.Lines());
    EXPECT_TRUE(AnyLine(logs, "The file was moved to " + path + ".corrupted and a new spool file is made"));

    (*old)->ACK();
    const auto got = Drain(*cons, 3);
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(testing::N(got[i]), 9 + i);
    ASSERT_TRUE(WaitFor([&] { return removed == 7; })) << removed;
    EXPECT_TRUE(q->Close());

    // The new file holds nothing more.
    auto again = MustOpen(path, Small(1));
    ASSERT_TRUE(again);
    Acks b;
    auto p2 = again->Producer(b.Config());
    ASSERT_TRUE(p2->Publish(Line(50)));
    auto cons2 = again->Consumer();
    const auto rest = Drain(*cons2, 1);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(testing::N(rest[0]), 50);
    EXPECT_TRUE(again->Close());
  }
}

// A flush that meets damage (a free list handing out the queue's root
// page) fails however often it is tried: the file is moved aside with an
// ERROR that counts the events not handed out, and the new event goes to a
// new file.
TEST(SpoolFile, DamageMetByAFlushGoesOnInANewFile) {
  pagevault::testing::TempDir dir;
  const std::string path = dir.File("spool.dat");
  ASSERT_NO_FATAL_FAILURE(Store(path, 50));
  {
    auto f = pagevault::Open(path, 0600, {});
    ASSERT_TRUE(f) << f.error().Text();
    auto tx = (*f)->Begin();
    ASSERT_TRUE(tx);
    auto root = tx->RootPage();
    ASSERT_TRUE(root && *root);
    ASSERT_TRUE((*root)->Free());
    ASSERT_TRUE(tx->Commit());
    ASSERT_TRUE((*f)->Close());
  }
  testing::FakeClock clock;
  logp::Capture logs;
  auto q = MustOpen(path, Small(1), &clock);
  ASSERT_TRUE(q);
  auto cons = q->Consumer();
  auto first = cons->Get(20);
  ASSERT_TRUE(first);
  ASSERT_EQ((*first)->Events().size(), 20u);
  Acks a;
  auto p = q->Producer(a.Config());
  // Longer than a page: the flush takes a new one.
  ASSERT_TRUE(p->Publish(Line(100, std::string(5000, 'x'))));
  ASSERT_TRUE(WaitFor([&] {
    clock.Advance(1s);
    return a.acked == 1;
  })) << ::testing::PrintToString(logs.Lines());
  EXPECT_TRUE(AnyLine(logs, "which is in use")) << ::testing::PrintToString(logs.Lines());
  EXPECT_TRUE(AnyLine(logs, "The file was moved to " + path + ".corrupted and a new spool file is made: the 30 events "
                            "it held that were not handed out yet are lost"))
      << ::testing::PrintToString(logs.Lines());
  (*first)->ACK();
  const auto got = Drain(*cons, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(testing::N(got[0]), 100);
  EXPECT_TRUE(q->Close());
}

// The spool's directory is made (0750) when it is missing.
TEST(SpoolFile, AMissingDirectoryIsMade) {
  pagevault::testing::TempDir dir;
  const std::string path = dir.File("a/b/spool.dat");
  auto q = MustOpen(path, Small(1));
  ASSERT_TRUE(q);
  for (const std::string& d : {dir.File("a"), dir.File("a/b")}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 07777, 0750u) << d;
  }
  EXPECT_TRUE(q->Close());
}

// The newer meta page damaged: the file opens at the older one, and the
// loss is a warning naming the transaction.
TEST(SpoolFile, AFallBackToTheOlderMetaPageIsTold) {
  pagevault::testing::TempDir dir;
  const std::string path = dir.File("spool.dat");
  ASSERT_NO_FATAL_FAILURE(Store(path, 5));
  const nlohmann::json m = PvDump("meta " + path);
  const int slot = m["active"];
  const std::uint64_t txid = m["pages"][slot]["txid"];
  Spoil(path, static_cast<std::uint64_t>(slot) * 4096 + 80, 1, 0x77);
  logp::Capture logs;
  auto q = MustOpen(path, Small(1));
  ASSERT_TRUE(q);
  EXPECT_TRUE(AnyLine(logs, base::Sprintf("Spool file %v: meta page %v is damaged (meta page invalid: checksum mismatch); the file was "
                                          "opened at transaction %v, so what transaction %v made durable is lost",
                                          path, slot, txid - 1, txid)))
      << ::testing::PrintToString(logs.Lines());
  auto cons = q->Consumer();
  EXPECT_EQ(Drain(*cons, 4).size(), 4u);
  EXPECT_TRUE(q->Close());
}

}  // namespace
}  // namespace keelson::publisher::queue::spool
