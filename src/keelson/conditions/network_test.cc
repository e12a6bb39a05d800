/*
 * Checks the network code through its public functions with tables of addresses and expected
 * answers. The first test compares each address with all the named networks at once, so an
 * unexpected membership fails as surely as a missing one. The others cover refused address texts,
 * CIDR containment with its exact error text, and a matcher built from several networks.
 */
#include "keelson/conditions/network.h"

#include <gtest/gtest.h>

#include <string>

namespace keelson::conditions {
namespace {

// A parse failure is recorded without ending the test, and the fallback "::" lets the caller carry
// on with a usable value.
IP MustParse(std::string_view text) {
  auto ip = ParseIP(text);
  EXPECT_TRUE(ip) << text;
  return ip.value_or(IP{});
}

// Memberships agree with Python's ipaddress for loopback, multicast, link
// local, unspecified and the private ranges where its wider "private"
// coincides with ours (fc00::/7 and the reserved ranges are private there,
// not here).
TEST(NamedNetworks, Membership) {
  // This order fixes the order of names in every expected string below, so a name inserted here
  // must go to the same place there.
  const char* names[] = {"loopback",    "global_unicast", "unicast", "link_local_unicast",
                         "interface_local_multicast", "link_local_multicast", "multicast",
                         "unspecified", "private",        "public"};
  struct Case {
    const char* addr;
    const char* in;  // the names that contain it, each followed by a blank
  };
  const Case cases[] = {
      {"10.1.2.3", "global_unicast unicast private "},
      {"172.31.0.1", "global_unicast unicast private "},
      {"192.168.0.1", "global_unicast unicast private "},
      {"fd00::1", "global_unicast unicast private "},
      {"::ffff:10.1.2.3", "global_unicast unicast private "},
      {"172.32.0.1", "global_unicast unicast public "},
      {"172.15.255.255", "global_unicast unicast public "},
      {"fc00::1", "global_unicast unicast public "},
      {"8.8.8.8", "global_unicast unicast public "},
      {"2001:db8::1", "global_unicast unicast public "},
      {"127.0.0.1", "loopback "},
      {"127.255.0.9", "loopback "},
      {"::1", "loopback "},
      {"::ffff:127.0.0.1", "loopback "},
      {"169.254.1.1", "link_local_unicast "},
      {"fe80::1", "link_local_unicast "},
      {"febf::1", "link_local_unicast "},
      {"224.0.0.1", "link_local_multicast multicast "},
      {"224.0.1.1", "multicast public "},
      {"239.1.1.1", "multicast public "},
      {"ff02::1", "link_local_multicast multicast "},
      {"ff01::1", "interface_local_multicast multicast "},
      {"ff11::1", "interface_local_multicast multicast "},
      {"ff05::1", "multicast public "},
      {"0.0.0.0", "unspecified "},
      {"::", "unspecified "},
      {"255.255.255.255", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    const IP ip = MustParse(c.addr);
    std::string got;
    for (const char* n : names) {
      NetContainsFunc f = NamedNetwork(n);
      // Fatal, because the next line calls through the pointer.
      ASSERT_NE(f, nullptr) << n;
      if (f(ip)) got += std::string(n) + " ";
    }
    EXPECT_EQ(got, c.in);
  }
  // Lookup is case-sensitive and gives a null pointer for unknown names.
  EXPECT_EQ(NamedNetwork("Private"), nullptr);
  EXPECT_EQ(NamedNetwork("lan"), nullptr);
}

TEST(ParseIP, RefusesWhatIsNoPlainAddress) {
  // Longer than the 64-byte buffer in ParseIP, so the length check refuses it before any copy.
  const std::string too_long(80, '1');
  const char* bad[] = {"010.1.2.3", "10.01.2.3", "1.2.3", "1.2.3.256", "fe80::1%eth0", "10.0.0.0/8",
                       " 1.2.3.4",  "1.2.3.4 ",  "",      "::g",       "1:2:3:4:5:6:7:8:9", too_long.c_str()};
  for (const char* b : bad) EXPECT_FALSE(ParseIP(b)) << b;
  // The explicit length 8 puts the NUL inside the view; built from the literal alone, the view
  // would end before it.
  EXPECT_FALSE(ParseIP(std::string_view("1.2.3.4\0", 8)));
  EXPECT_TRUE(MustParse("1.2.3.4").Is4());
  EXPECT_FALSE(MustParse("2001:db8::1").Is4());
  EXPECT_TRUE(MustParse("::ffff:1.2.3.4").Is4());
}

TEST(ParseCIDR, ContainsAndRefuses) {
  struct Case {
    const char* cidr;
    const char* addr;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.0.1", true},       {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", true},  {"10.0.0.1/8", "10.9.9.9", true},
      {"192.168.1.0/23", "192.168.0.7", true},  {"192.168.1.0/23", "192.168.2.0", false},
      {"0.0.0.0/0", "203.0.113.9", true},       {"0.0.0.0/0", "2001:db8::1", false},
      {"2001:db8::/32", "2001:db8:1::1", true}, {"2001:db8::/32", "2001:db9::1", false},
      {"::/0", "10.0.0.1", false},              {"fd00::/8", "fdff::1", true},
      {"10.0.0.5/32", "10.0.0.5", true},        {"10.0.0.5/32", "10.0.0.4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cidr) + " " + c.addr);
    auto n = ParseCIDR(c.cidr);
    // Stops this test before the result is dereferenced and prints the parse error.
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(n->Contains(MustParse(c.addr)), c.want);
  }
  // Covers lengths beyond each family's width, a sign, a non-digit, a missing slash, missing
  // digits, a missing address, a leading zero in an octet and a second slash.
  for (const char* bad : {"10.0.0.0/33", "2001:db8::/129", "10.0.0.0/-1", "10.0.0.0/x", "10.0.0.0", "10.0.0.0/",
                          "/8", "010.0.0.0/8", "10.0.0.0/8/8"}) {
    auto n = ParseCIDR(bad);
    ASSERT_FALSE(n) << bad;
    EXPECT_EQ(n.error().Text(), std::string("invalid CIDR address: ") + bad);
  }
}

TEST(NetworkMatcher, AnyOfSeveral) {
  std::vector<NetworkMatcher> ones;
  // The result is dereferenced unchecked, so each text here must be a valid name or CIDR.
  for (const char* t : {"loopback", "10.0.0.0/8"}) ones.push_back(*NetworkMatcher::Single(t));
  const NetworkMatcher m = NetworkMatcher::Multi(std::move(ones));
  EXPECT_TRUE(m.Contains(MustParse("127.0.0.1")));
  EXPECT_TRUE(m.Contains(MustParse("10.9.9.9")));
  EXPECT_FALSE(m.Contains(MustParse("192.168.0.1")));
  // The text keeps the order in which the networks were given.
  EXPECT_EQ(m.String(), "loopback OR 10.0.0.0/8");
}

}  // namespace
}  // namespace keelson::conditions
