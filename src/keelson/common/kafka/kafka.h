#pragma once

// What the Kafka output needs to speak to brokers of different ages and with
// SASL: the "sasl" section and the "version" setting with its table of
// accepted texts and the versions the client library supports.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/record.h"

namespace keelson::common::kafka {

// A protocol version: major, minor, very minor, patch.
struct KafkaVersion {
  std::array<std::uint32_t, 4> v{};

  // "0.10.2.1" below 1, "2.4.0" from 1 on.
  std::string String() const;
  bool IsAtLeast(const KafkaVersion& other) const { return v >= other.v; }
  friend auto operator<=>(const KafkaVersion&, const KafkaVersion&) = default;
};

inline constexpr KafkaVersion V0_10_0_0{{0, 10, 0, 0}};

// The library's parser: fewer than 5 characters, a text starting with "0"
// that is not four numbers, or any other text that is not three numbers
// fails.
base::Result<KafkaVersion> ParseKafkaVersion(std::string_view text);

// The versions the client library supports, ascending.
std::span<const KafkaVersion> SupportedVersions();

// The "version" setting.
class Version {
 public:
  Version() = default;
  explicit Version(std::string text) : text_(std::move(text)) {}

  base::Status Unpack(const std::string& text);
  // "unknown/unsupported kafka version '%v'"
  base::Status Validate() const;
  // From the table; else the text when supported; else its major.minor.0
  // when that is supported (with an info line). A four-number text below 1
  // that is neither is not found.
  std::optional<KafkaVersion> Get() const;
  const std::string& String() const { return text_; }

 private:
  std::string text_;
};

// The "sasl" section.
struct SaslConfig {
  std::string SaslMechanism;

  // The mechanism, upper-cased, is empty, PLAIN, SCRAM-SHA-256 or
  // SCRAM-SHA-512.
  base::Status Validate() const;
  // The client library's "sasl.mechanisms": PLAIN for an empty mechanism
  // (the library's own default would be GSSAPI).
  std::string Mechanism() const;

  static constexpr auto Fields() {
    return std::tuple{base::Field("SaslMechanism", &SaslConfig::SaslMechanism).Config("mechanism")};
  }
};

}  // namespace keelson::common::kafka
