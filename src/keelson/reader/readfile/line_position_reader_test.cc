/*
 * Checks the backward search against a scripted source, which hands out prepared blocks in order
 * and records the distances asked for and the offsets reported back. The cases cover a match in
 * the first block, one found a block further back, the source's error, and a partly filled block.
 */
#include "keelson/reader/readfile/line_position_reader.h"

#include <deque>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace keelson::reader::readfile {
namespace {

namespace enc = encoding;

struct FakeOffsetReader : OffsetReader {
  struct Block {
    std::int64_t position;
    std::string bytes;
  };
  std::deque<Block> blocks;
  std::vector<std::int64_t> backs;
  std::vector<std::int64_t> updates;
  OffsetRead Read(std::span<char> block, std::int64_t back) override {
    backs.push_back(back);
    // Running out of blocks is the error that ends a search without a match.
    if (blocks.empty()) return {0, 0, base::Error("no further line")};
    Block b = blocks.front();
    blocks.pop_front();
    std::copy(b.bytes.begin(), b.bytes.end(), block.begin());
    return {b.position, b.bytes.size(), std::nullopt};
  }
  void UpdateOffset(std::int64_t p) override { updates.push_back(p); }
};

Config Cfg(enc::EncodingPtr codec, std::int64_t size) {
  Config c;
  c.Codec = std::move(codec);
  c.BufferSize = size;
  c.Terminator = LineTerminator::LineFeed;
  return c;
}

TEST(LinePositionReader, ReportsTheLastLineEnd) {
  FakeOffsetReader src;
  src.blocks = {{100, "a\nb\ncccc"}};
  auto r = NewLinePositionReader(src, Cfg(enc::PlainEncoding(), 8));
  ASSERT_TRUE(r);
  Message m;
  ASSERT_TRUE((*r)->Next(m));
  EXPECT_EQ(m.offset, 104);
  EXPECT_EQ(m.bytes, 0);
  EXPECT_TRUE(m.content.empty());
  EXPECT_THAT(src.updates, testing::ElementsAre(104));

  // No terminator in the first block: the next one, 8 bytes further back.
  src.blocks = {{200, "cccccccc"}, {192, "x\nyyyyyy"}};
  // Drops the 0 recorded by the first call, so that the list shows this search alone.
  src.backs.clear();
  ASSERT_TRUE((*r)->Next(m));
  EXPECT_EQ(m.offset, 194);
  EXPECT_THAT(src.backs, testing::ElementsAre(0, 8));

  auto st = (*r)->Next(m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no further line");
}

TEST(LinePositionReader, ZeroFillIsNotSearched) {
  // UTF-16LE data ending in a lone 0A byte: with the zero fill it would read
  // as a terminator past the data.
  FakeOffsetReader src;
  // The explicit length keeps the embedded zero bytes. The encoded terminator 0A 00 matches at
  // index 2, so the end is 4; a search through the zero fill would match at index 6 and give 8.
  src.blocks = {{0, std::string("a\0\n\0b\0\n", 7)}};
  auto r = NewLinePositionReader(src, Cfg(enc::UTF16(enc::Endianness::kLittle), 16));
  ASSERT_TRUE(r);
  Message m;
  ASSERT_TRUE((*r)->Next(m));
  EXPECT_EQ(m.offset, 4);
}

}  // namespace
}  // namespace keelson::reader::readfile
