/*
 * Drives the debug reader with scripted chunks and compares the captured log messages with
 * positions worked out by hand. Chunks plays the source and ReadAll pulls it dry through the
 * reader under test. WithNulls makes the input, and Findings cuts messages down to their offset
 * and position so that the window text does not matter.
 */
#include "keelson/reader/debug/debug.h"

#include <deque>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/logp/capture.h"

namespace keelson::reader::debug {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Hands out one chunk for each Read, then EOF. A chunk is copied whole, so it must not be longer
// than the caller's block.
class Chunks final : public base::ByteSource {
 public:
  std::deque<std::string> chunks;
  base::IoResult Read(std::span<char> block) override {
    if (chunks.empty()) return {0, base::ErrEOF()};
    std::string c = std::move(chunks.front());
    chunks.pop_front();
    std::copy(c.begin(), c.end(), block.begin());
    return {c.size(), std::nullopt};
  }
};

std::string WithNulls(std::size_t size, std::size_t at, std::size_t n) {
  std::string s(size, 'a');
  for (std::size_t i = 0; i < n; ++i) s[at + i] = '\0';
  return s;
}

std::vector<std::string> Findings(const logp::Capture& logs) {
  std::vector<std::string> out;
  for (const auto& m : logs.Messages()) {
    if (m.starts_with("Matching null byte")) out.push_back(m.substr(0, m.find(" in surrounding")));
  }
  return out;
}

std::string ReadAll(base::ByteSource& r, std::size_t& total) {
  std::string out;
  std::vector<char> block(32768);
  for (;;) {
    auto res = r.Read(block);
    out.append(block.data(), res.n);
    total += res.n;
    if (res.err) return out;
  }
}

TEST(NullCheck, ReportsFirstRunWithPositions) {
  struct Case {
    std::size_t at, n;
    std::vector<std::string> want;
  };
  // The input is 16384 bytes, just enough to trigger a check in one read. For the run at 500 the
  // window starts at 400, hence position 100; three nulls are below the minimum of four.
  const std::vector<Case> cases = {
      {10, 4, {"Matching null byte found at offset 10 (position 10"}},
      {0, 4, {"Matching null byte found at offset 0 (position 0"}},
      {500, 4, {"Matching null byte found at offset 500 (position 100"}},
      {10, 3, {}},
  };
  for (const auto& c : cases) {
    logp::Capture logs;
    Chunks src;
    src.chunks = {WithNulls(16384, c.at, c.n)};
    auto log = logp::NewLogger("detect_null_bytes");
    Reader r(log, src, defaultMinBuffer, defaultMaxFailures, makeNullCheck(log, 4));
    std::size_t total = 0;
    EXPECT_EQ(ReadAll(r, total), WithNulls(16384, c.at, c.n));
    EXPECT_EQ(Findings(logs), c.want) << c.at << "/" << c.n;
  }
}

TEST(NullCheck, ReportEscapesTheWindow) {
  logp::Capture logs({"detect_null_bytes"});
  // The run starts at index 3 of a block placed at stream position 100, giving offset 103. All 10
  // bytes fit in the window, and 0xe9 must show as 233, not as a negative number.
  const std::string block = std::string("ab\n", 3) + std::string(4, '\0') + "a\xe9\"";
  reportNull(logp::NewLogger("detect_null_bytes"), 100, 3, block);
  EXPECT_THAT(logs.Messages(),
              ElementsAre("Matching null byte found at offset 103 (position 3 in surrounding string: "
                          "ab\\n\\x00\\x00\\x00\\x00a\\xe9\\\", bytes: [97 98 10 0 0 0 0 97 233 34]"));
}

TEST(NullCheck, GathersReadsAndCountsStreamPosition) {
  logp::Capture logs;
  Chunks src;
  const std::string all = WithNulls(20000, 15000, 4);
  // Neither chunk reaches 16384 alone, so the check runs once on the joined 20000 bytes. The
  // window starts at 14900, which puts the run at position 100 in it.
  src.chunks = {all.substr(0, 10000), all.substr(10000)};
  auto log = logp::NewLogger("detect_null_bytes");
  Reader r(log, src, defaultMinBuffer, defaultMaxFailures, makeNullCheck(log, 4));
  std::size_t total = 0;
  EXPECT_EQ(ReadAll(r, total), all);
  EXPECT_THAT(Findings(logs), ElementsAre("Matching null byte found at offset 15000 (position 100"));
  EXPECT_THAT(logs.Messages(), ::testing::Contains("Starting debug reader with a buffer size of 16384 and max failures of 100"));
}

TEST(NullCheck, StopsAfterMaxFailures) {
  logp::Capture logs;
  Chunks src;
  for (int i = 0; i < 3; ++i) src.chunks.push_back(WithNulls(8, 0, 4));
  int checks = 0;
  auto log = logp::NewLogger("detect_null_bytes");
  // Each 8-byte chunk fills the buffer. The first two checks use up the limit of 2, so the third
  // Read stops checking but still delivers its bytes, 24 in all.
  Reader r(log, src, 8, 2, [&](std::int64_t, std::span<const char>) {
    ++checks;
    return true;
  });
  std::size_t total = 0;
  ReadAll(r, total);
  EXPECT_EQ(total, 24u);
  EXPECT_EQ(checks, 2);
  EXPECT_THAT(logs.Messages(), ::testing::Contains("Stopping debug reader, max execution reached"));
}

TEST(NullCheck, AppendReadersOnlyWithSelector) {
  Chunks src;
  std::unique_ptr<base::ByteSource> holder;
  {
    logp::Capture logs({"line"});
    EXPECT_EQ(&AppendReaders(src, holder), &src);
    EXPECT_FALSE(holder);
    EXPECT_THAT(logs.Messages(), IsEmpty());
  }
  for (const char* sel : {"detect_null_bytes", "*"}) {
    logp::Capture logs({sel});
    // Cleared first so that a wrapper left from the previous selector cannot satisfy the check on
    // holder below.
    holder.reset();
    EXPECT_NE(&AppendReaders(src, holder), &src);
    EXPECT_TRUE(holder);
  }
}

}  // namespace
}  // namespace keelson::reader::debug
