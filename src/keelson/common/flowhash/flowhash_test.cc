/*
 * Checks flow hashes against fixed texts and against each other. Small helpers build flows from
 * printable addresses, and the tests hash them with seed 0 or 1 and compare directions, protocols,
 * ports and address forms. The mixed-address test builds the digest input by hand, which pins down
 * the byte layout as well as the final text.
 */
#include "keelson/common/flowhash/flowhash.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

namespace keelson::common::flowhash {
namespace {

// 4 bytes for dotted IPv4, 16 for IPv6.
std::string ip(const char* text) {
  unsigned char b[16];
  // inet_pton gives 0 for text that is not dotted IPv4, so "fe80::1" falls through to the IPv6
  // attempt.
  if (inet_pton(AF_INET, text, b) == 1) return std::string(reinterpret_cast<char*>(b), 4);
  EXPECT_EQ(inet_pton(AF_INET6, text, b), 1) << text;
  return std::string(reinterpret_cast<char*>(b), 16);
}

// Ten zero bytes, ff ff and the four address bytes make 16. The zeros come from the count
// constructor because a literal starting with NUL would convert to an empty string.
std::string mapped(const char* v4) { return std::string(10, '\0') + "\xff\xff" + ip(v4); }

Flow flow(const char* s, const char* d, std::uint8_t proto, std::uint16_t sp = 0, std::uint16_t dp = 0) {
  return Flow{ip(s), ip(d), proto, sp, dp, {}};
}

// Ports stay 0 here, since Hash overwrites them from type and code.
Flow icmp(const char* s, const char* d, std::uint8_t proto, std::uint8_t type, std::uint8_t code) {
  Flow f = flow(s, d, proto);
  f.icmp = {type, code};
  return f;
}

// Leaves icmp as it is, so the ICMP rows below spell out the answering message themselves.
Flow reversed(Flow f) {
  std::swap(f.source_ip, f.destination_ip);
  std::swap(f.source_port, f.destination_port);
  return f;
}

TEST(FlowHash, PublishedVectorsInBothDirections) {
  struct Case {
    const char* name;
    Flow forward;
    Flow back;
    const char* want;
  };
  const Case cases[] = {
      {"tcp", flow("128.232.110.120", "66.35.250.204", kTCP, 34855, 80),
       reversed(flow("128.232.110.120", "66.35.250.204", kTCP, 34855, 80)), "1:LQU9qZlK+B5F3KDmev6m5PMibrg="},
      {"udp", flow("192.168.1.52", "8.8.8.8", kUDP, 54585, 53), reversed(flow("192.168.1.52", "8.8.8.8", kUDP, 54585, 53)),
       "1:d/FP5EW3wiY1vCndhwleRRKHowQ="},
      {"sctp", flow("192.168.170.8", "192.168.170.56", kSCTP, 7, 80),
       reversed(flow("192.168.170.8", "192.168.170.56", kSCTP, 7, 80)), "1:jQgCxbku+pNGw8WPbEc/TS/uTpQ="},
      {"icmp echo", icmp("192.168.0.89", "192.168.0.1", kICMPv4, 8, 0), icmp("192.168.0.1", "192.168.0.89", kICMPv4, 0, 0),
       "1:X0snYXpgwiv9TZtqg64sgzUn6Dk="},
      {"icmpv6 neighbour", icmp("fe80::200:86ff:fe05:80da", "fe80::260:97ff:fe07:69ea", kICMPv6, 135, 0),
       icmp("fe80::260:97ff:fe07:69ea", "fe80::200:86ff:fe05:80da", kICMPv6, 136, 0), "1:dGHyGvjMfljg6Bppwm3bg0LO8TY="},
      {"protocol 46", flow("10.1.24.4", "10.1.12.1", 46), reversed(flow("10.1.24.4", "10.1.12.1", 46)),
       "1:/nQI4Rh/TtY3mf0R2gJFBkVlgS4="},
      {"part flow", flow("1.2.3.4", "5.6.7.8", kTCP, 1122, 3344), reversed(flow("1.2.3.4", "5.6.7.8", kTCP, 1122, 3344)),
       "1:wCb3OG7yAFWelaUydu0D+125CLM="},
      // Information request/reply and listener query/report are two-way.
      {"icmp 15/16", icmp("1.2.3.4", "5.6.7.8", kICMPv4, 15, 0), icmp("5.6.7.8", "1.2.3.4", kICMPv4, 16, 0),
       "1:1xj9fy7UQutvAl7nwPyQteGFjNo="},
      {"icmpv6 130/131", icmp("fe80::1", "fe80::2", kICMPv6, 130, 0), icmp("fe80::2", "fe80::1", kICMPv6, 131, 0),
       "1:Pmn7mCHtn19srQiXm2sF0CDRRMA="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CommunityID().Hash(c.forward), c.want) << c.name;
    EXPECT_EQ(CommunityID().Hash(c.back), c.want) << c.name << " reversed";
  }
}

TEST(FlowHash, SeedOneVectors) {
  const auto h = NewCommunityID(1, Base64Encoding(), HashAlgorithm::kSHA1);
  EXPECT_EQ(h->Hash(flow("128.232.110.120", "66.35.250.204", kTCP, 34855, 80)), "1:3V71V58M3Ksw/yuFALMcW0LAHvc=");
  EXPECT_EQ(h->Hash(icmp("fe80::200:86ff:fe05:80da", "fe80::260:97ff:fe07:69ea", kICMPv6, 135, 0)),
            "1:kHa1FhMYIT6Ym2Vm2AOtoOARDzY=");
  // The text on the right belongs to seed 0, so the seed must have entered the digest.
  EXPECT_NE(h->Hash(flow("1.2.3.4", "5.6.7.8", kTCP, 1122, 3344)), "1:wCb3OG7yAFWelaUydu0D+125CLM=");
}

TEST(FlowHash, ProtocolsPortsAndDirections) {
  const Hasher& h = CommunityID();
  // Only the protocol byte differs between these two inputs.
  EXPECT_NE(h.Hash(flow("1.2.3.4", "5.6.7.8", kUDP, 1122, 3344)), h.Hash(flow("1.2.3.4", "5.6.7.8", kTCP, 1122, 3344)));
  // GRE hashes no ports.
  EXPECT_EQ(h.Hash(flow("1.2.3.4", "5.6.7.8", 47, 1, 2)), h.Hash(flow("1.2.3.4", "5.6.7.8", 47, 9, 9)));
  // Destination unreachable is one-way.
  EXPECT_NE(h.Hash(icmp("1.2.3.4", "5.6.7.8", kICMPv4, 3, 1)), h.Hash(icmp("5.6.7.8", "1.2.3.4", kICMPv4, 3, 1)));
  // Equal addresses: the lower port goes first.
  EXPECT_EQ(h.Hash(flow("1.2.3.4", "1.2.3.4", kTCP, 80, 9000)), h.Hash(flow("1.2.3.4", "1.2.3.4", kTCP, 9000, 80)));
  // Two characters for "1:" and 28 for the base64 form of a 20-byte digest.
  EXPECT_EQ(h.Hash(flow("1.2.3.4", "5.6.7.8", kTCP, 1122, 3344)).size(), 30u);
}

TEST(FlowHash, MappedAddresses) {
  const Hasher& h = CommunityID();
  Flow both = flow("1.2.3.4", "5.6.7.8", kTCP, 1122, 3344);
  both.source_ip = mapped("1.2.3.4");
  both.destination_ip = mapped("5.6.7.8");
  // With both sides mapped, the shared 12-byte prefix leaves the order to the last four bytes, as
  // in the plain form, so the text is the same.
  EXPECT_EQ(h.Hash(both), "1:wCb3OG7yAFWelaUydu0D+125CLM=");
  EXPECT_EQ(h.Hash(reversed(both)), "1:wCb3OG7yAFWelaUydu0D+125CLM=");

  // Mixed forms order by the stored bytes: the mapped 5.6.7.8 sorts before
  // the 4-byte 1.2.3.4, so the digest takes 5.6.7.8:3344 first, reduced.
  Flow mixed = flow("1.2.3.4", "5.6.7.8", kTCP, 1122, 3344);
  mixed.destination_ip = mapped("5.6.7.8");
  // The stored source starts with 01 and the mapped destination with 00, so Hash swaps the
  // endpoints.
  EXPECT_FALSE(mixed.IsSorted());
  // Seed 00 00, the two reduced addresses, protocol 6, padding 0, then port 3344 as 0d 10 and 1122
  // as 04 62.
  const unsigned char input[] = {0, 0, 5, 6, 7, 8, 1, 2, 3, 4, 6, 0, 0x0d, 0x10, 0x04, 0x62};
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(input, sizeof input, digest);
  EXPECT_EQ(h.Hash(mixed), "1:" + Base64Encoding().EncodeToString(std::string(reinterpret_cast<char*>(digest), 20)));
  EXPECT_NE(h.Hash(mixed), "1:wCb3OG7yAFWelaUydu0D+125CLM=");
}

}  // namespace
}  // namespace keelson::common::flowhash
