// Many events of random sizes written with random flushes into a file on
// disk, read back after reopening, and listed by the format's independent
// reader (pvdump.py queue).

#include <zlib.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "pagevault/testsupport.h"
#include "pq/queue.h"
#include "pq/testsupport.h"

namespace pq {
namespace {

using testing::FillEvent;

struct opened {
  std::unique_ptr<pagevault::File> file;
  std::unique_ptr<Delegate> delegate;
  std::unique_ptr<Queue> queue;
};

opened openQueue(const std::string& path, std::uint64_t writeBuffer) {
  opened o;
  auto f = pagevault::Open(path, 0600, {.Sync = pagevault::SyncMode::SyncNone, .PageSize = 4096});
  EXPECT_TRUE(f) << f.error().Message();
  if (!f) return o;
  o.file = std::move(*f);
  auto d = NewStandaloneDelegate(*o.file);
  EXPECT_TRUE(d);
  o.delegate = std::move(*d);
  auto q = Queue::New(o.delegate.get(), {.WriteBuffer = writeBuffer});
  EXPECT_TRUE(q);
  o.queue = std::move(*q);
  return o;
}

// Four rounds of 25 000 events, each read back and acknowledged before the
// next, so the file (on a shared disk) stays at a quarter of the bytes while
// the freed pages are written again.
TEST(RoundTrip, HundredThousandEventsByteForByte) {
  pagevault::testing::TempDir dir;
  const std::string path = dir.File("q.dat");
  constexpr std::size_t kRounds = 4;
  constexpr std::size_t kPerRound = 25000;
  std::mt19937_64 rng(20260);
  std::vector<std::byte> ev(20 << 10);
  std::vector<std::byte> want(20 << 10);
  std::vector<std::byte> got(20 << 10);
  // Where the next event header goes, so that the layout cases come up on
  // purpose.
  std::size_t off = 28;
  auto place = [&](std::size_t size) {
    if (4096 - off < 4) off = 28;
    off += 4;
    while (size > 0) {
      if (off == 4096) off = 28;
      const std::size_t n = std::min(size, 4096 - off);
      off += n;
      size -= n;
    }
  };
  std::uint64_t next = 0;  // the id of the next event written
  std::size_t nineK = 0, twoByteSkips = 0;
  std::uintmax_t firstSize = 0;
  for (std::size_t round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::uint64_t first = next;
    std::vector<std::uint32_t> sizes;
    sizes.reserve(kPerRound);
    {
      opened o = openQueue(path, 1 << 20);
      ASSERT_TRUE(o.queue);
      auto w = *o.queue->Writer();
      ASSERT_EQ(w->NextID(), first);
      for (std::size_t i = 0; i < kPerRound; ++i) {
        std::uint32_t size;
        switch (rng() % 64) {
          case 0:
            size = 9000;
            ++nineK;
            break;
          case 1: {
            // Ends 2 bytes before a page end: the next header skips them.
            const std::size_t hdrEnd = (4096 - off < 4 ? 28 : off) + 4;
            size = static_cast<std::uint32_t>(hdrEnd <= 4094 ? 4094 - hdrEnd : 4096 - hdrEnd + 4068 - 2);
            ++twoByteSkips;
            break;
          }
          default: {
            // 0 to 20 KiB, smaller sizes more often.
            const double u = std::uniform_real_distribution<double>(0, 1)(rng);
            size = static_cast<std::uint32_t>(u * u * u * (20 << 10));
          }
        }
        sizes.push_back(size);
        std::span<std::byte> b = std::span(ev).first(size);
        FillEvent(b, next);
        // One event in any number of writes.
        std::size_t done = 0;
        while (done < size) {
          const std::size_t n = std::min<std::size_t>(size - done, rng() % 3 == 0 ? size : 1 + rng() % 8000);
          ASSERT_TRUE(w->Write(b.subspan(done, n)));
          done += n;
        }
        ASSERT_TRUE(w->Next());
        ++next;
        if (rng() % 100 == 0) {
          ASSERT_TRUE(w->Flush());
        }
        place(size);
      }
      ASSERT_TRUE(o.queue->Close());
    }
    const nlohmann::json dump = pagevault::testing::PyDump("queue " + path);
    ASSERT_TRUE(dump.is_object());
    ASSERT_FALSE(dump.contains("error")) << dump["error"];
    EXPECT_EQ(dump["version"], 1);
    ASSERT_EQ(dump["events"].size(), kPerRound);
    EXPECT_EQ(dump["pages"].size(), dump["inuse"].get<std::size_t>());
    for (std::size_t i = 0; i < kPerRound; ++i) {
      const auto& e = dump["events"][i];
      ASSERT_EQ(e[0].get<std::uint32_t>(), sizes[i]) << i;
      FillEvent(std::span(want).first(sizes[i]), first + i);
      const uLong crc = ::crc32(0, reinterpret_cast<const Bytef*>(want.data()), sizes[i]);
      ASSERT_EQ(e[1].get<std::uint64_t>(), crc) << i;
    }

    opened o = openQueue(path, 1 << 20);
    ASSERT_TRUE(o.queue);
    EXPECT_EQ(*o.queue->Pending(), static_cast<std::int64_t>(kPerRound));
    auto r = o.queue->Reader();
    ASSERT_TRUE(r->Begin());
    for (std::size_t i = 0; i < kPerRound; ++i) {
      auto sz = r->Next();
      ASSERT_TRUE(sz && sz->has_value()) << i;
      ASSERT_EQ(**sz, sizes[i]) << i;
      // Read in two parts: the cursor continues where it stopped.
      const std::size_t half = sizes[i] / 2;
      std::span<std::byte> g = std::span(got).first(sizes[i]);
      ASSERT_EQ(r->Read(g.first(half)).n, half);
      ASSERT_EQ(r->Read(g.subspan(half)).n, sizes[i] - half);
      FillEvent(std::span(want).first(sizes[i]), first + i);
      ASSERT_TRUE(std::equal(g.begin(), g.end(), want.begin())) << i;
    }
    auto end = r->Next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value());
    r->Done();
    ASSERT_TRUE(o.queue->ACK(kPerRound));
    ASSERT_TRUE(o.queue->Close());
    if (round == 0) firstSize = std::filesystem::file_size(path);
  }
  // Later rounds wrote into the pages the earlier ones freed.
  EXPECT_LT(std::filesystem::file_size(path), 2 * firstSize);
  EXPECT_GT(nineK, 0u);
  EXPECT_GT(twoByteSkips, 0u);
}

}  // namespace
}  // namespace pq
