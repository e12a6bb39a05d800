#pragma once

// IP addresses and the networks of the network condition: named networks
// ("private", "loopback", ...) and CIDR blocks.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace keelson::conditions {

// An address in its 16-byte form; IPv4 addresses are held IPv4-mapped
// (::ffff:a.b.c.d), and every IPv4 test accepts that form too.
struct IP {
  std::array<std::uint8_t, 16> b{};

  bool Is4() const;
  // The IPv4 octets; only meaningful when Is4().
  const std::uint8_t* V4() const { return b.data() + 12; }
};

// Dotted-decimal IPv4 (leading zeros refused) or textual IPv6 without zone
// or prefix. Parses in place; nothing is allocated.
std::optional<IP> ParseIP(std::string_view text);

// "invalid CIDR address: <text>" when text is no address/prefix pair.
struct CIDR {
  IP addr;
  int bits = 0;  // counted in the address family's own width
  bool v4 = false;
  bool Contains(const IP& ip) const;
};
base::Result<CIDR> ParseCIDR(std::string_view text);

// The membership test of a named network ("private", "loopback", ...);
// nullptr for an unknown name. Names are matched exactly.
using NetContainsFunc = bool (*)(const IP&);
NetContainsFunc NamedNetwork(std::string_view name);

// A network text (a name or a CIDR) or several of them (any contains).
class NetworkMatcher {
 public:
  // Fails with the CIDR error text when text is neither a name nor a CIDR.
  static base::Result<NetworkMatcher> Single(const std::string& text);
  static NetworkMatcher Multi(std::vector<NetworkMatcher> singles);

  bool Contains(const IP& ip) const;
  std::string String() const;

 private:
  struct One {
    std::string name;
    NetContainsFunc named = nullptr;
    CIDR cidr;
  };
  std::vector<One> ones_;
};

}  // namespace keelson::conditions
