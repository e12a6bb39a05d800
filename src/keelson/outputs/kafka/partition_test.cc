/*
 * Checks how a message is mapped to a Kafka partition by the random, round-robin and hash
 * strategies. Most tests turn a small YAML text into a PartitionStrategy, give its maker to a
 * messagePartitioner and compare the numbers that Partition returns. Partition remembers its
 * choice in the message, so a test that wants a new choice builds a new message for the call.
 * Where the choice is random, the checks are loose bounds that a working draw misses only with
 * negligible probability.
 */
#include "keelson/outputs/kafka/partition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "keelson/logp/capture.h"

namespace keelson::outputs::kafka {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

common::Config yaml(const std::string& text) { return common::MustNewConfigFrom(text); }

PartitionStrategy strategy(const std::string& text) {
  auto s = initPartitionStrategy(text.empty() ? common::Config() : yaml(text));
  // ASSERT needs a function returning void, so a failure is only recorded here and the caller goes
  // on with a default strategy.
  EXPECT_TRUE(s) << (s ? "" : s.error().Text());
  return s ? std::move(*s) : PartitionStrategy{};
}

// A message over an event of its own.
struct withFields {
  explicit withFields(common::MapStr fields) {
    event.content.fields = std::move(fields);
    // The message points into its own wrapper, so the wrapper must outlive each use of msg.
    msg.data = &event;
  }
  // A copy would carry a msg.data that still points at the source's event; deleting it also keeps
  // the compiler from supplying a move.
  withFields(const withFields&) = delete;
  publisher::Event event;
  message msg;
};

TEST(PartitionTest, SettingsErrors) {
  auto two = initPartitionStrategy(yaml("{random: {}, hash: {}}"));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Text(), "Too many partitioners");
  auto unknown = initPartitionStrategy(yaml("{roundrobin: {}}"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown kafka partition mode roundrobin");
  EXPECT_FALSE(initPartitionStrategy(yaml("{round_robin: {group_events: 0}}")));
}

TEST(PartitionTest, RoundRobinGroupsEvents) {
  messagePartitioner p(strategy("{round_robin: {group_events: 3}}").maker(), false);
  std::vector<std::int32_t> got;
  // 13 is one more than 3 events times 4 partitions, so the last call also checks the wrap:
  // 0,0,0,1,1,1,2,2,2,3,3,3,0.
  for (int i = 0; i < 13; ++i) {
    message m;
    got.push_back(p.Partition(m, 4));
  }
  // The drawn start is almost always beyond the count, so the run starts at
  // 0; otherwise it starts one later. Either way it walks in groups of 3.
  const std::int32_t first = got[0];
  for (int i = 0; i < 13; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], (first + i / 3) % 4) << i;
}

TEST(PartitionTest, RandomKeepsGroupsTogether) {
  messagePartitioner p(strategy("{random: {group_events: 2}}").maker(), false);
  // Two calls per round keep the pairs in step with the groups of 2. With 16 partitions, 20 pairs
  // would hardly agree by chance.
  for (int i = 0; i < 20; ++i) {
    message a, b;
    EXPECT_EQ(p.Partition(a, 16), p.Partition(b, 16));
  }
}

TEST(PartitionTest, KeyHash) {
  messagePartitioner p(strategy("").maker(), false);
  message a, b, empty1, empty2;
  a.key = "user-1";
  b.key = "user-1";
  empty1.key = "";
  empty2.key = "";
  EXPECT_EQ(p.Partition(a, 7), p.Partition(b, 7));
  EXPECT_NE(a.hash, 0u);  // cached for retries
  // The mask clears the top bit, which keeps the value within a non-negative int32 before the
  // remainder is taken.
  EXPECT_EQ(p.Partition(empty1, 7), static_cast<std::int32_t>((kFNVOffset32 & 0x7fffffff) % 7));
  EXPECT_EQ(p.Partition(empty2, 7), p.Partition(empty1, 7));
  // Without a key the partitions spread.
  std::set<std::int32_t> seen;
  for (int i = 0; i < 200; ++i) {
    message m;
    seen.insert(p.Partition(m, 7));
  }
  EXPECT_GT(seen.size(), 3u);
}

TEST(PartitionTest, FieldHashKeepsEqualValuesTogether) {
  messagePartitioner p(strategy("{hash: {hash: [a.b]}}").maker(), false);
  for (int v = 0; v < 20; ++v) {
    // x and y differ only in c, which is not a hashed field and must not change the partition.
    withFields x(common::MapStr{{"a", common::MapStr{{"b", v}}.AsValue()}, {"c", 1}});
    withFields y(common::MapStr{{"a", common::MapStr{{"b", v}}.AsValue()}, {"c", 2}});
    EXPECT_EQ(p.Partition(x.msg, 4), p.Partition(y.msg, 4));
  }
}

TEST(PartitionTest, FieldHashFailures) {
  {
    logp::Capture logs;
    // With random off, a message lacking the field goes to partition 0 and the failure is logged;
    // further down the setting is left out and such messages spread.
    messagePartitioner p(strategy("{hash: {hash: [a.b], random: false}}").maker(), false);
    withFields m(common::MapStr{{"x", 1}});
    EXPECT_EQ(p.Partition(m.msg, 4), 0);
    EXPECT_THAT(logs.Messages(), Contains(HasSubstr("Hashing partition key failed: key not found")));
  }
  messagePartitioner p(strategy("{hash: {hash: [a.b]}}").maker(), false);
  std::set<std::int32_t> seen;
  for (int i = 0; i < 100; ++i) {
    withFields m(common::MapStr{{"x", 1}});
    seen.insert(p.Partition(m.msg, 8));
  }
  EXPECT_GT(seen.size(), 2u);
}

TEST(PartitionTest, FieldValueBytes) {
  auto hashOf = [](base::Value v) -> base::Result<std::uint32_t> {
    std::uint32_t h = kFNVOffset32;
    auto st = hashFieldValue(h, common::MapStr{{"f", std::move(v)}}, "f");
    if (!st) return base::Unexpected(st.error());
    return h;
  };
  auto bytes = [](std::string_view b) {
    std::uint32_t h = kFNVOffset32;
    fnv1a(h, b);
    return h;
  };
  // The explicit length matters: a string_view built from the pointer alone would end at the first
  // zero byte. Signed and unsigned 5 hash alike, as eight bytes with the lowest first.
  EXPECT_EQ(*hashOf(std::int64_t{5}), bytes(std::string_view("\x05\0\0\0\0\0\0\0", 8)));
  EXPECT_EQ(*hashOf(std::uint64_t{5}), bytes(std::string_view("\x05\0\0\0\0\0\0\0", 8)));
  EXPECT_EQ(*hashOf(true), bytes(std::string_view("\x01", 1)));
  EXPECT_EQ(*hashOf("abc"), bytes("abc"));
  EXPECT_EQ(*hashOf(1.5), bytes("1.5"));
  // Floating-point values are hashed as text, so the exponent form is part of what is fixed here.
  EXPECT_EQ(*hashOf(1e6), bytes("1e+06"));
  // 258 is 0x0102, hence the bytes 02 01 and six zeros.
  EXPECT_EQ(*hashOf(base::Timestamp{258, 0}), bytes(std::string_view("\x02\x01\0\0\0\0\0\0", 8)));
  auto null = hashOf(base::Value());
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().Text(), "can not hash key 'f' of unknown type");
}

TEST(PartitionTest, RetriedMessageKeepsItsPartition) {
  messagePartitioner p(strategy("{random: {}}").maker(), false);
  message m;
  const auto first = p.Partition(m, 16);
  // The same message is passed again; 20 fresh draws from 16 partitions would not all repeat the
  // first.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(p.Partition(m, 16), first);
  EXPECT_TRUE(p.RequiresConsistency());
  EXPECT_FALSE(messagePartitioner(strategy("{random: {reachable_only: true}}").maker(), true).RequiresConsistency());
}

TEST(PartitionTest, ReachableOnlyChoosesAmongAvailable) {
  partitionerSet set(strategy("{random: {reachable_only: true}}"));
  for (int i = 0; i < 50; ++i) {
    message m;
    const auto got = set.Partition("t", m, 4, [](std::int32_t p) { return p == 1 || p == 3; });
    EXPECT_TRUE(got == 1 || got == 3) << got;
  }
}

}  // namespace
}  // namespace keelson::outputs::kafka
