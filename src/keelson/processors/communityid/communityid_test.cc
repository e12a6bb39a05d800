/*
 * Drives the processor with hand-built events and checks the ID it writes. The helpers cover the
 * default target: make builds a processor from a settings string, and run fills an event, requires
 * a pass without error and returns the ID or an empty string. Several cases describe one TCP flow
 * in different field types and spellings, so equal IDs show that the conversions agree. Cases with
 * another target, an existing value or a failing write call Run directly.
 */
#include "keelson/processors/communityid/communityid.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "keelson/common/config.h"
#include "keelson/conditions/network.h"

namespace keelson::processors::communityid {
namespace {

constexpr const char* kPartFlow = "1:wCb3OG7yAFWelaUydu0D+125CLM=";

ProcessorPtr make(std::string_view settings = "{}") {
  auto p = New(*common::NewConfigFrom(settings));
  EXPECT_TRUE(p) << p.error().Text();
  return *p;
}

using Fields = std::initializer_list<std::pair<const char*, base::Value>>;

// The community ID written, or "" when none was.
std::string run(const Processor& p, Fields fields) {
  drift::Event e;
  for (const auto& [k, v] : fields) EXPECT_TRUE(e.PutValue(k, v));
  // Run is non-const; the processor behind p was not created const, so casting the const away is
  // allowed.
  auto r = const_cast<Processor&>(p).Run(&e);
  // Passing without an ID is still success: the same event comes back and no error is set.
  EXPECT_EQ(r.event, &e);
  EXPECT_FALSE(r.error);
  auto id = e.GetValue("network.community_id");
  return id && id->IsString() ? std::string(id->AsString()) : "";
}

TEST(CommunityID, FlowFieldConversions) {
  const auto p = make();
  struct Case {
    const char* name;
    // An initializer_list does not own its elements. Brace-initialising the aggregates in cases
    // keeps the arrays alive as long as cases itself; filling a vector of Case would not.
    Fields fields;
    std::string want;
  };
  // Numbers behind the rows: "0x462" is 4*256 + 6*16 + 2 = 1122, "3_344" is 3344, and 262 keeps
  // its low 8 bits, 6. Rows with an empty want spoil or leave out an input, so the event must pass
  // without an ID.
  const Case cases[] = {
      {"tcp",
       {{"source.ip", "1.2.3.4"}, {"source.port", 1122}, {"destination.ip", "5.6.7.8"}, {"destination.port", 3344},
        {"network.transport", "tcp"}},
       kPartFlow},
      {"transport in capitals",
       {{"source.ip", "1.2.3.4"}, {"source.port", 1122}, {"destination.ip", "5.6.7.8"}, {"destination.port", 3344},
        {"network.transport", "TCP"}},
       kPartFlow},
      {"iana number wins",
       {{"source.ip", "1.2.3.4"}, {"source.port", 1122}, {"destination.ip", "5.6.7.8"}, {"destination.port", 3344},
        {"network.iana_number", 6}, {"network.transport", "udp"}},
       kPartFlow},
      {"iana number 262 cut to 6",
       {{"source.ip", "1.2.3.4"}, {"source.port", 1122}, {"destination.ip", "5.6.7.8"}, {"destination.port", 3344},
        {"network.iana_number", 262}},
       kPartFlow},
      {"unconvertible iana number, transport not tried",
       {{"source.ip", "1.2.3.4"}, {"source.port", 1122}, {"destination.ip", "5.6.7.8"}, {"destination.port", 3344},
        {"network.iana_number", "bogus"}, {"network.transport", "tcp"}},
       ""},
      {"text ports in literal forms",
       {{"source.ip", "1.2.3.4"}, {"source.port", "0x462"}, {"destination.ip", "5.6.7.8"},
        {"destination.port", "3_344"}, {"network.transport", "tcp"}},
       kPartFlow},
      {"port 0",
       {{"source.ip", "1.2.3.4"}, {"source.port", 0}, {"destination.ip", "5.6.7.8"}, {"destination.port", 3344},
        {"network.transport", "udp"}},
       ""},
      {"float port",
       {{"source.ip", "1.2.3.4"}, {"source.port", 1122.0}, {"destination.ip", "5.6.7.8"},
        {"destination.port", 3344}, {"network.transport", "tcp"}},
       ""},
      {"port over 16 bits as text",
       {{"source.ip", "1.2.3.4"}, {"source.port", "70000"}, {"destination.ip", "5.6.7.8"},
        {"destination.port", 3344}, {"network.transport", "tcp"}},
       ""},
      {"no address",
       {{"source.ip", "not an ip"}, {"source.port", 1122}, {"destination.ip", "5.6.7.8"}, {"destination.port", 3344},
        {"network.transport", "tcp"}},
       ""},
      {"no protocol", {{"source.ip", "1.2.3.4"}, {"destination.ip", "5.6.7.8"}}, ""},
      {"address objects",
       {{"source.ip", base::Value(std::make_shared<conditions::IPValue>(*conditions::ParseIP("1.2.3.4")))},
        {"source.port", 1122u}, {"destination.ip", "5.6.7.8"}, {"destination.port", 3344},
        {"network.transport", "tcp"}},
       kPartFlow},
  };
  for (const Case& c : cases) EXPECT_EQ(run(*p, c.fields), c.want) << c.name;
}

TEST(CommunityID, PortConversionsAndProtocolsWithoutPorts) {
  const auto p = make();
  // "0x50" counts as 80.
  EXPECT_EQ(run(*p, {{"source.ip", "128.232.110.120"}, {"source.port", 34855}, {"destination.ip", "66.35.250.204"},
                     {"destination.port", "0x50"}, {"network.transport", "tcp"}}),
            "1:LQU9qZlK+B5F3KDmev6m5PMibrg=");
  // ICMP without type and code is hashed as 0/0, the echo reply, two-way:
  // it matches the echo request 8/0 of the other direction.
  EXPECT_EQ(run(*p, {{"source.ip", "192.168.0.1"}, {"destination.ip", "192.168.0.89"}, {"network.transport", "icmp"}}),
            "1:X0snYXpgwiv9TZtqg64sgzUn6Dk=");
  EXPECT_EQ(run(*p, {{"source.ip", "192.168.0.89"}, {"destination.ip", "192.168.0.1"}, {"network.transport", "icmp"},
                     {"icmp.type", 8}, {"icmp.code", 0}}),
            "1:X0snYXpgwiv9TZtqg64sgzUn6Dk=");
  // No ports are given, so an ID here shows that gre does not need them.
  const std::string gre = run(*p, {{"source.ip", "1.2.3.4"}, {"destination.ip", "5.6.7.8"}, {"network.transport", "gre"}});
  // Two characters for "1:" and 28 for the base64 of a 20-byte SHA-1 digest.
  EXPECT_EQ(gre.size(), 30u);
}

TEST(CommunityID, TargetSeedAndFailures) {
  // An existing target is left as it is.
  {
    const auto p = make();
    drift::Event e;
    // Not an ID and not even text. The rest of the event is a complete gre flow, so only the check
    // for an existing target keeps 7 in place.
    ASSERT_TRUE(e.PutValue("network.community_id", 7));
    ASSERT_TRUE(e.PutValue("source.ip", "1.2.3.4"));
    ASSERT_TRUE(e.PutValue("destination.ip", "5.6.7.8"));
    ASSERT_TRUE(e.PutValue("network.transport", "gre"));
    p->Run(&e);
    EXPECT_EQ(*e.GetValue("network.community_id"), base::Value(7));
  }
  // Seed and renamed fields.
  {
    // Only four keys are renamed, so the protocol is still read from network.transport, as the
    // String text below confirms.
    const auto p = make("{seed: 1, target: id, fields: {source_ip: s, destination_ip: d, source_port: sp, "
                        "destination_port: dp}}");
    drift::Event e;
    ASSERT_TRUE(e.PutValue("s", "128.232.110.120"));
    ASSERT_TRUE(e.PutValue("d", "66.35.250.204"));
    ASSERT_TRUE(e.PutValue("sp", 34855));
    ASSERT_TRUE(e.PutValue("dp", 80));
    ASSERT_TRUE(e.PutValue("network.transport", "tcp"));
    p->Run(&e);
    // The seed enters the hash: the same endpoints without it gave a different ID in the test
    // above.
    EXPECT_EQ(*e.GetValue("id"), base::Value("1:3V71V58M3Ksw/yuFALMcW0LAHvc="));
    EXPECT_EQ(p->String(),
              "community_id=[target=id, fields=[source_ip=s, source_port=sp, destination_ip=d, destination_port=dp, "
              "transport_protocol=network.transport, icmp_type=icmp.type, icmp_code=icmp.code], seed=1]");
  }
  // A failing write is the processor's error, with the event.
  {
    // message holds text, so no id key can be put beneath it; gre keeps the event free of ports.
    const auto p = make("{target: message.id}");
    drift::Event e;
    ASSERT_TRUE(e.PutValue("message", "text"));
    ASSERT_TRUE(e.PutValue("source.ip", "1.2.3.4"));
    ASSERT_TRUE(e.PutValue("destination.ip", "5.6.7.8"));
    ASSERT_TRUE(e.PutValue("network.transport", "gre"));
    auto r = p->Run(&e);
    EXPECT_EQ(r.event, &e);
    EXPECT_TRUE(r.error);
  }
  // 70000 does not fit the 16-bit seed, whose largest value is 65535.
  auto bad = New(*common::NewConfigFrom("{seed: 70000}"));
  ASSERT_FALSE(bad);
  // Only the prefix is fixed here; the rest is the unpacker's own wording.
  EXPECT_TRUE(bad.error().Text().starts_with("fail to unpack the community_id configuration: ")) << bad.error().Text();
}

}  // namespace
}  // namespace keelson::processors::communityid
