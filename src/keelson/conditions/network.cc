/*
 * Parses addresses and CIDR blocks and decides whether an address belongs to a network. Text
 * becomes a 16-byte IP, with IPv4 held in mapped form, so the predicates branch on Is4 before they
 * look at octets. NetworkMatcher resolves each configured text once, first as a name in a fixed
 * table and then as a CIDR block, and Contains later runs only the stored predicate or a masked
 * byte comparison.
 */
#include "keelson/conditions/network.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "base/format.h"

namespace keelson::conditions {

// Tests for the prefix ::ffff:0:0/96. A default IP is all zeros, lacks the ff ff marker, and
// therefore counts as the IPv6 address "::".
bool IP::Is4() const {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

std::optional<IP> ParseIP(std::string_view text) {
  // inet_pton needs a terminated text; no address text is longer than this.
  char buf[64];
  // Strictly below the buffer size, so 63 characters at most, which leaves a byte for the
  // terminator.
  if (text.empty() || text.size() >= sizeof(buf)) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (std::memchr(buf, '\0', text.size()) != nullptr) return std::nullopt;
  IP ip;
  if (text.find(':') == std::string_view::npos) {
    // The C library refuses octets with leading zeros, which other parsers
    // read as octal.
    if (inet_pton(AF_INET, buf, ip.b.data() + 12) != 1) return std::nullopt;
    // The first ten bytes are already zero from the initializer, so these two complete the mapped
    // prefix.
    ip.b[10] = ip.b[11] = 0xff;
    return ip;
  }
  if (inet_pton(AF_INET6, buf, ip.b.data()) != 1) return std::nullopt;
  return ip;
}

// Compares the leading bits of address and block, byte by byte. A prefix length of 0 skips the
// loop and matches every address of the block's family. For v4 the pointers start at the last four
// bytes, so bits must not exceed 32 there.
bool CIDR::Contains(const IP& ip) const {
  const std::uint8_t* a;
  const std::uint8_t* n;
  if (v4) {
    if (!ip.Is4()) return false;
    a = ip.V4();
    n = addr.V4();
  } else {
    // An IPv4 address is never in an IPv6 block.
    if (ip.Is4()) return false;
    a = ip.b.data();
    n = addr.b.data();
  }
  int bits_left = bits;
  for (int i = 0; bits_left > 0; ++i, bits_left -= 8) {
    const std::uint8_t mask = bits_left >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits_left));
    if ((a[i] & mask) != (n[i] & mask)) return false;
  }
  return true;
}

base::Result<CIDR> ParseCIDR(std::string_view text) {
  auto bad = [&] { return base::Unexpected(base::Errorf("invalid CIDR address: %s", text)); };
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  auto ip = ParseIP(text.substr(0, slash));
  if (!ip) return bad();
  const std::string_view digits = text.substr(slash + 1);
  int bits = -1;
  // Parsing stops at the first non-digit, and the check below requires the stop to be the end of
  // the text, which refuses "8/8". A number too large for int is reported through ec.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  // Decimal digits only, no sign.
  if (digits.empty() || digits[0] == '-' || ec != std::errc() || end != digits.data() + digits.size()) {
    return bad();
  }
  CIDR c;
  c.addr = *ip;
  const bool text_v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  // The limit follows the notation, not Is4(): a mapped block written with colons may use lengths
  // up to 128.
  if (bits > (text_v4 ? 32 : 128)) return bad();
  if (text_v4) {
    c.v4 = true;
    c.bits = bits;
  } else if (ip->Is4()) {
    // An IPv4-mapped block covers IPv4 addresses by its last 32 bits.
    c.v4 = true;
    c.bits = bits > 96 ? bits - 96 : 0;
  } else {
    c.bits = bits;
  }
  return c;
}

namespace {

bool isBroadcast4(const IP& ip) {
  const std::uint8_t* v = ip.V4();
  return ip.Is4() && v[0] == 255 && v[1] == 255 && v[2] == 255 && v[3] == 255;
}

bool isLoopback(const IP& ip) {
  if (ip.Is4()) return ip.V4()[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip.b[i] != 0) return false;
  }
  return ip.b[15] == 1;
}

bool isUnspecified(const IP& ip) {
  if (ip.Is4()) {
    const std::uint8_t* v = ip.V4();
    return v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0;
  }
  for (std::uint8_t x : ip.b) {
    if (x != 0) return false;
  }
  return true;
}

bool isMulticast(const IP& ip) {
  // The high nibble 0xe covers first octets 224 to 239.
  if (ip.Is4()) return (ip.V4()[0] & 0xf0) == 0xe0;
  return ip.b[0] == 0xff;
}

bool isLinkLocalUnicast(const IP& ip) {
  if (ip.Is4()) return ip.V4()[0] == 169 && ip.V4()[1] == 254;
  // Tests fe80::/10: only the top two bits of the second byte count, so fe80 through febf match.
  return ip.b[0] == 0xfe && (ip.b[1] & 0xc0) == 0x80;
}

bool isInterfaceLocalMulticast(const IP& ip) {
  // The low nibble of the second byte is the multicast scope; the flag bits above it are ignored,
  // so ff11::1 matches like ff01::1.
  return !ip.Is4() && ip.b[0] == 0xff && (ip.b[1] & 0x0f) == 0x01;
}

bool isLinkLocalMulticast(const IP& ip) {
  if (ip.Is4()) return ip.V4()[0] == 224 && ip.V4()[1] == 0 && ip.V4()[2] == 0;
  return ip.b[0] == 0xff && (ip.b[1] & 0x0f) == 0x02;
}

bool isGlobalUnicast(const IP& ip) {
  return !isBroadcast4(ip) && !isUnspecified(ip) && !isLoopback(ip) && !isMulticast(ip) &&
         !isLinkLocalUnicast(ip);
}

bool isPrivate(const IP& ip) {
  if (ip.Is4()) {
    const std::uint8_t* v = ip.V4();
    return v[0] == 10 || (v[0] == 172 && (v[1] & 0xf0) == 16) || (v[0] == 192 && v[1] == 168);
  }
  return ip.b[0] == 0xfd;
}

bool isPublic(const IP& ip) {
  return !(isPrivate(ip) || isLoopback(ip) || isUnspecified(ip) || isBroadcast4(ip) ||
           isLinkLocalUnicast(ip) || isLinkLocalMulticast(ip) || isInterfaceLocalMulticast(ip));
}

struct Named {
  std::string_view name;
  NetContainsFunc f;
};

constexpr Named kNamedNetworks[] = {
    {"loopback", isLoopback},
    {"global_unicast", isGlobalUnicast},
    {"unicast", isGlobalUnicast},
    {"link_local_unicast", isLinkLocalUnicast},
    {"interface_local_multicast", isInterfaceLocalMulticast},
    {"link_local_multicast", isLinkLocalMulticast},
    {"multicast", isMulticast},
    {"unspecified", isUnspecified},
    {"private", isPrivate},
    {"public", isPublic},
};

constexpr std::string_view kCIDRHelp =
    "failed to parse CIDR, values must be an IP address and prefix length, like '192.0.2.0/24' or "
    "'2001:db8::/32', as defined in RFC 4632 and RFC 4291.";

}  // namespace

NetContainsFunc NamedNetwork(std::string_view name) {
  for (const Named& n : kNamedNetworks) {
    if (n.name == name) return n.f;
  }
  return nullptr;
}

// Names are tried first; a text that is no name must parse as CIDR, and the parse error is wrapped
// with the help text.
base::Result<NetworkMatcher> NetworkMatcher::Single(const std::string& text) {
  One one;
  one.name = text;
  one.named = NamedNetwork(text);
  if (one.named == nullptr) {
    auto c = ParseCIDR(text);
    if (!c) return base::Unexpected(base::Error(std::string(kCIDRHelp), c.error()));
    one.cidr = *c;
  }
  NetworkMatcher m;
  m.ones_.push_back(std::move(one));
  return m;
}

// Flattens the inputs into one list in their given order. With no inputs, the result contains no
// address and its String is empty.
NetworkMatcher NetworkMatcher::Multi(std::vector<NetworkMatcher> singles) {
  NetworkMatcher m;
  for (auto& s : singles) {
    for (auto& one : s.ones_) m.ones_.push_back(std::move(one));
  }
  return m;
}

bool NetworkMatcher::Contains(const IP& ip) const {
  for (const One& one : ones_) {
    // A non-null named decides which test applies. For a named network cidr keeps its defaults and
    // must not be consulted, since its zero-length prefix would match every IPv6 address.
    if (one.named != nullptr ? one.named(ip) : one.cidr.Contains(ip)) return true;
  }
  return false;
}

std::string NetworkMatcher::String() const {
  std::string out;
  for (const One& one : ones_) {
    if (!out.empty()) out += " OR ";
    out += one.name;
  }
  return out;
}

}  // namespace keelson::conditions
