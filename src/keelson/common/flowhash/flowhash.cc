/*
 * Gives both directions of a network flow the same short text. Hash works on a copy: it turns ICMP
 * type and code into ports, puts the lower endpoint first, lays seed, addresses, protocol and
 * ports out in a buffer, and encodes the SHA-1 digest of it. ICMP messages without a counterpart
 * keep their direction, so they are not reordered.
 */
#include "keelson/common/flowhash/flowhash.h"
#include "platform/base64/base64.h"

#include <openssl/sha.h>

#include <optional>
#include <utility>

namespace keelson::common::flowhash {

namespace {

// Request and answer types map both ways (15/16 and 130/131 included, as
// the published algorithm has them); other types are one-way.
std::optional<std::uint8_t> icmpV4Equiv(std::uint8_t t) {
  switch (t) {
    case 8: return 0;
    case 0: return 8;
    case 13: return 14;
    case 14: return 13;
    case 15: return 16;
    case 16: return 15;
    case 10: return 9;
    case 9: return 10;
    case 17: return 18;
    case 18: return 17;
    // No counterpart: Hash then uses the code in place of a second type and skips the ordering.
    default: return std::nullopt;
  }
}

std::optional<std::uint8_t> icmpV6Equiv(std::uint8_t t) {
  switch (t) {
    case 128: return 129;
    case 129: return 128;
    case 133: return 134;
    case 134: return 133;
    case 135: return 136;
    case 136: return 135;
    case 130: return 131;
    case 131: return 130;
    case 139: return 140;
    case 140: return 139;
    case 144: return 145;
    case 145: return 144;
    default: return std::nullopt;
  }
}

class base64Encoding final : public Encoding {
 public:
  std::string EncodeToString(std::string_view bytes) const override {
    return platform::base64::Encode(bytes);
  }
};

// The IPv4 address of a 4-byte or IPv4-mapped 16-byte form, else all bytes.
std::string_view reduced(const std::string& ip) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::string_view(ip).substr(0, 12) ==
                             std::string_view(reinterpret_cast<const char*>(kMapped), sizeof kMapped)) {
    return std::string_view(ip).substr(12);
  }
  return ip;
}

class communityIDHasher final : public Hasher {
 public:
  // The seed is stored high byte first: 1 becomes 00 01.
  communityIDHasher(std::uint16_t seed, const Encoding& encoder)
      : encoder_(encoder), seed_{static_cast<char>(seed >> 8), static_cast<char>(seed & 0xff)} {}

  std::string Hash(const Flow& in) const override {
    Flow f = in;
    bool twoWay = true;
    if (f.protocol == kICMPv4 || f.protocol == kICMPv6) {
      const auto eq = f.protocol == kICMPv4 ? icmpV4Equiv(f.icmp.type) : icmpV6Equiv(f.icmp.type);
      // An echo request (8) gets ports 8 and 0 and its reply (0) gets 0 and 8, so swapping one
      // yields the other.
      f.source_port = f.icmp.type;
      if (eq) {
        f.destination_port = *eq;
      } else {
        f.destination_port = f.icmp.code;
        twoWay = false;
      }
    }
    // Compares addresses as stored, before reduced() shortens them, so the mapped and 4-byte forms
    // of one address can order differently.
    if (twoWay && !f.IsSorted()) {
      std::swap(f.source_ip, f.destination_ip);
      std::swap(f.source_port, f.destination_port);
    }
    // seed, two addresses of at most 16 bytes, protocol and padding, ports
    unsigned char buf[2 + 16 + 16 + 2 + 4];
    std::size_t n = 0;
    const auto put = [&](std::string_view b) {
      for (char c : b) buf[n++] = static_cast<unsigned char>(c);
    };
    put(std::string_view(seed_, 2));
    // The cut at 16 bytes keeps a longer string from running past buf, which has room for exactly
    // 40 bytes.
    put(reduced(f.source_ip).substr(0, 16));
    put(reduced(f.destination_ip).substr(0, 16));
    buf[n++] = f.protocol;
    buf[n++] = 0;
    // Other protocols end after the padding byte: 12 bytes of input for IPv4, against 16 with
    // ports.
    switch (f.protocol) {
      case kICMPv4:
      case kTCP:
      case kUDP:
      case kICMPv6:
      case kSCTP:
        // High byte first, whatever the machine's order: 3344 goes in as 0d 10.
        buf[n++] = static_cast<unsigned char>(f.source_port >> 8);
        buf[n++] = static_cast<unsigned char>(f.source_port);
        buf[n++] = static_cast<unsigned char>(f.destination_port >> 8);
        buf[n++] = static_cast<unsigned char>(f.destination_port);
        break;
      default: break;
    }
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(buf, n, digest);
    return "1:" + encoder_.EncodeToString(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  }

 private:
  // Not owned: the encoding must outlive the hasher, so a temporary must not be passed in.
  const Encoding& encoder_;
  char seed_[2];
};

}  // namespace

bool Flow::IsSorted() const {
  // string_view compares chars as unsigned bytes, so 128.x.x.x sorts after 66.x.x.x even where
  // char is signed.
  const int c = std::string_view(source_ip).compare(destination_ip);
  return c < 0 || (c == 0 && source_port < destination_port);
}

const Encoding& Base64Encoding() {
  static const base64Encoding enc;
  return enc;
}

const Hasher& CommunityID() {
  // The encoding is complete before h is, so at exit it is destroyed after h.
  static const communityIDHasher h(0, Base64Encoding());
  return h;
}

std::shared_ptr<const Hasher> NewCommunityID(std::uint16_t seed, const Encoding& encoding, HashAlgorithm) {
  return std::make_shared<communityIDHasher>(seed, encoding);
}

}  // namespace keelson::common::flowhash
