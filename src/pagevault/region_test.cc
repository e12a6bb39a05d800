/*
 * Checks regions, region lists, page sets and the entry encoding against values worked out by
 * hand. The list tests concentrate on when neighbours may join, the set tests on ids added out of
 * order, and the encoding test on both entry sizes and on input that is cut short. Each test
 * builds its own values, so they share no state and can run in any order.
 */
#include "pagevault/region.h"

#include <array>

#include <gtest/gtest.h>

namespace pagevault {
namespace {

// Takes the list by value, so a test can pass a braced list and compare the result of the in-place
// join.
regionList joined(regionList l) {
  l.MergeAdjacent();
  return l;
}

TEST(Region, Operations) {
  const region r{10, 4};
  EXPECT_EQ(r.End(), 14u);
  EXPECT_EQ(r.Range(), (std::pair<PageID, PageID>{10, 14}));
  EXPECT_TRUE(r.InRange(10));
  EXPECT_TRUE(r.InRange(13));
  EXPECT_FALSE(r.InRange(14));
  EXPECT_EQ(r.SplitAt(12), (region{10, 2}));
  // Nothing lies below the region's own start, and 15 is past its end, so both give the zero
  // region; 14 is the end itself and returns the whole.
  EXPECT_EQ(r.SplitAt(10), region{});
  EXPECT_EQ(r.SplitAt(15), region{});
  EXPECT_EQ(r.SplitAt(14), (region{10, 4}));
  EXPECT_EQ(r.PageIDs(), (idList{10, 11, 12, 13}));
  EXPECT_TRUE(r.Precedes(region{14, 1}));
  EXPECT_TRUE(r.Before(region{11, 1}));
}

TEST(RegionList, JoinNeverWrapsTheCount) {
  EXPECT_EQ(joined({{10, 5}, {15, 3}, {20, 1}}), (regionList{{10, 8}, {20, 1}}));
  const std::uint32_t big = 0xFFFFFFF0u;
  // 0xFFFFFFF0 + 16 is 2^32 and wraps to 0, so the two stay apart; with 15 the sum is 0xFFFFFFFF,
  // the largest count that fits.
  EXPECT_EQ(joined({{10, big}, {10 + PageID{big}, 16}}), (regionList{{10, big}, {10 + PageID{big}, 16}}));
  EXPECT_EQ(joined({{10, big}, {10 + PageID{big}, 15}}), (regionList{{10, big + 15}}));
  // Each one ends where the other starts, but a sum of 0 is not greater than 0, so they do not
  // join.
  EXPECT_EQ(joined({{10, 0}, {10, 0}}), (regionList{{10, 0}, {10, 0}}));
}

TEST(RegionList, MergeCountAndOptimize) {
  const regionList a{{2, 1}, {10, 2}};
  const regionList b{{3, 4}, {12, 1}};
  // Merged by start this is {2, 1}, {3, 4}, {10, 2}, {12, 1}; the first pair meets at 3 and the
  // second at 12.
  EXPECT_EQ(mergeRegionLists(a, b), (regionList{{2, 5}, {10, 3}}));
  EXPECT_EQ(mergeRegionLists({}, {}), regionList{});
  EXPECT_EQ(mergeRegionLists({{5, 1}}, {{5, 2}}), (regionList{{5, 2}, {5, 1}})) << "b first on equal starts";

  const regionList l{{2, 5}, {10, 4}, {20, 1}};
  // All 5 pages of the first region, plus 10 and 11 of the second.
  EXPECT_EQ(l.CountPagesUpTo(12), 7u);
  EXPECT_EQ(l.CountPagesUpTo(2), 0u);
  EXPECT_EQ(l.CountPagesUpTo(100), 10u);
  EXPECT_EQ(l.CountPages(), 10u);

  regionList o{{20, 1}, {3, 2}, {5, 1}, {10, 1}};
  optimizeRegionList(o);
  EXPECT_EQ(o, (regionList{{3, 3}, {10, 1}, {20, 1}}));
  // Four regions became three, so the spare slot was given up. The standard makes shrink_to_fit
  // only a request; the exact capacity relies on the library granting it.
  EXPECT_EQ(o.Items().capacity(), 3u);
  EXPECT_EQ(o.PageIDs(), (idList{3, 4, 5, 10, 20}));
}

TEST(PageSet, RegionsAndIDs) {
  pageSet s;
  EXPECT_TRUE(s.Empty());
  EXPECT_TRUE(s.Regions().Empty());
  for (PageID id : {7, 3, 4, 5, 9}) s.Add(id);
  EXPECT_EQ(s.Regions(), (regionList{{3, 3}, {7, 1}, {9, 1}}));
  EXPECT_EQ(s.Count(), 5u);
  s.Remove(4);
  EXPECT_FALSE(s.Has(4));
  // Without 4 the run from 3 to 5 falls apart into two single pages.
  EXPECT_EQ(s.Regions(), (regionList{{3, 1}, {5, 1}, {7, 1}, {9, 1}}));
  pageSet t;
  t.AddSet(s);
  EXPECT_EQ(t.Count(), 4u);
  idList ids = t.IDs();
  // The set yields its ids in hash order, so they are sorted before the comparison.
  ids.Sort();
  EXPECT_EQ(ids, (idList{3, 5, 7, 9}));

  const idList l{9, 3, 4, 5, 7};
  EXPECT_EQ(l.Regions(), (regionList{{3, 3}, {7, 1}, {9, 1}}));
  EXPECT_TRUE(l.ToSet().Has(9));
  EXPECT_TRUE(idList{}.ToSet().Empty());
}

TEST(RegionEncoding, SizesWordsAndCountBits) {
  struct Case {
    bool meta;
    region r;
    std::size_t size;
    std::uint64_t word;
  };
  // 254 is the largest count kept in the word and 255 the first that needs 12 bytes. In the first
  // case the meta flag gives bit 63 and the count of 1 gives bit 55, hence 0x8080 at the top.
  const Case cases[] = {
      {true, {3, 1}, 8, 0x8080000000000003ULL},
      {false, {3, 1}, 8, 0x0080000000000003ULL},
      {false, {100, 254}, 8, (std::uint64_t{254} << 55) | 100},
      {false, {100, 255}, 12, 0x7F80000000000000ULL | 100},
      {true, {kMaxRegionID, 70000}, 12, 0xFF80000000000000ULL | kMaxRegionID},
  };
  for (const Case& c : cases) {
    std::array<std::byte, 12> buf{};
    ASSERT_EQ(encodeRegion(buf, c.meta, c.r), c.size);
    EXPECT_EQ(regionEncSize(c.r.count), c.size);
    std::uint64_t word = 0;
    // Puts the word together byte by byte, lowest first, without U64le, so the stored byte order
    // is tested too.
    for (int i = 0; i < 8; ++i) word |= std::uint64_t(std::to_integer<std::uint8_t>(buf[i])) << (8 * i);
    EXPECT_EQ(word, c.word) << c.r.id << "/" << c.r.count;
    const decodedRegion d = decodeRegion(buf);
    EXPECT_EQ(d.meta, c.meta);
    EXPECT_EQ(d.reg, c.r);
    EXPECT_EQ(d.size, c.size);
  }

  std::array<std::byte, 8> zeroCount{};
  zeroCount[0] = std::byte{42};
  EXPECT_EQ(decodeRegion(zeroCount).reg, (region{42, 1}));
  // An overflow entry cut after its word is not decoded.
  std::array<std::byte, 12> over{};
  encodeRegion(over, false, region{5, 300});
  // 11 bytes hold the word but only three of the four count bytes; 7 do not even hold the word.
  EXPECT_EQ(decodeRegion(std::span(over).first(11)).size, 0u);
  EXPECT_EQ(decodeRegion(std::span(over).first(7)).size, 0u);
  // The id 2^55 would set the lowest count bit.
  EXPECT_THROW(encodeRegion(over, false, region{kMaxRegionID + 1, 1}), base::ProgrammingError);
}

}  // namespace
}  // namespace pagevault
