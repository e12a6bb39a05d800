#pragma once

// Community ID flow hashing, version 1: one short text for both directions
// of a network flow, equal to what other network tools compute for it.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace keelson::common::flowhash {

inline constexpr std::uint8_t kICMPv4 = 1;
inline constexpr std::uint8_t kTCP = 6;
inline constexpr std::uint8_t kUDP = 17;
inline constexpr std::uint8_t kICMPv6 = 58;
inline constexpr std::uint8_t kSCTP = 132;

struct ICMP {
  std::uint8_t type = 0;
  std::uint8_t code = 0;
};

// Addresses are 4 bytes (IPv4) or 16 (IPv6, or IPv4 in its mapped form).
struct Flow {
  std::string source_ip;
  std::string destination_ip;
  std::uint8_t protocol = 0;
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  ICMP icmp;

  // The source endpoint orders before the destination by stored bytes,
  // then by port.
  bool IsSorted() const;
};

class Encoding {
 public:
  virtual ~Encoding() = default;
  virtual std::string EncodeToString(std::string_view bytes) const = 0;
};

// Standard base64 with "=" padding.
const Encoding& Base64Encoding();

enum class HashAlgorithm { kSHA1 };

// Immutable once made: one hasher serves any number of threads.
class Hasher {
 public:
  virtual ~Hasher() = default;
  virtual std::string Hash(const Flow& flow) const = 0;
};

// Seed 0, base64, SHA-1.
const Hasher& CommunityID();
std::shared_ptr<const Hasher> NewCommunityID(std::uint16_t seed, const Encoding& encoding, HashAlgorithm hash);

}  // namespace keelson::common::flowhash
