/*
 * Turns the text of a version setting into a protocol version that the client library supports,
 * and checks and normalises the SASL mechanism name. Lookup goes from cheap to loose: a fixed
 * table of texts, then an exact match in the supported list, then the major.minor.0 of the text.
 * Unpack and Validate both rest on that one lookup, so a text is accepted exactly when it resolves
 * to a version. The table is built once, on first use, partly by the parser, and is only read
 * afterwards.
 */
#include "keelson/common/kafka/kafka.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <vector>

#include "base/format.h"
#include "keelson/logp/logp.h"

namespace keelson::common::kafka {

namespace {

constexpr KafkaVersion V(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d = 0) {
  return KafkaVersion{{a, b, c, d}};
}

// Get scans this in order and stops at the first hit. Since 1.1.0 stands before 1.1.1, the text
// "1.1.1" keeps its patch number only because the table answers first. A new patch version from 1
// on therefore needs a table entry too.
constexpr std::array kSupported{
    V(0, 8, 2, 0),  V(0, 8, 2, 1),  V(0, 8, 2, 2),  V(0, 9, 0, 0),  V(0, 9, 0, 1),  V(0, 10, 0, 0),
    V(0, 10, 0, 1), V(0, 10, 1, 0), V(0, 10, 1, 1), V(0, 10, 2, 0), V(0, 10, 2, 1), V(0, 11, 0, 0),
    V(0, 11, 0, 1), V(0, 11, 0, 2), V(1, 0, 0),     V(1, 1, 0),     V(1, 1, 1),     V(2, 0, 0),
    V(2, 0, 1),     V(2, 1, 0),     V(2, 2, 0),     V(2, 3, 0),     V(2, 4, 0),     V(2, 5, 0),
};

bool parseNumbers(std::string_view text, std::size_t want, std::array<std::uint32_t, 4>& out) {
  std::size_t n = 0;
  while (true) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // The count is checked before the write below, so out is never indexed past want. An empty
    // part refuses "2..0" and a trailing dot.
    if (part.empty() || n == want) return false;
    std::uint32_t x = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), x);
    // Overflow, a sign or trailing letters end here: "2.4.x" fails on its last part.
    if (ec != std::errc() || p != part.data() + part.size()) return false;
    out[n++] = x;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return n == want;
}

// Filled once; six entries parse their own text, as the library's named
// versions stop short of them.
const std::map<std::string, KafkaVersion, std::less<>>& table() {
  static const auto* t = [] {
    // Dereferenced without a check, so each text given here must satisfy the parser; short ones
    // such as "2.1" have to be spelled with V.
    auto parsed = [](std::string_view s) { return *ParseKafkaVersion(s); };
    return new std::map<std::string, KafkaVersion, std::less<>>{
        {"0.8.2.0", V(0, 8, 2, 0)},   {"0.8.2.1", V(0, 8, 2, 1)},     {"0.8.2.2", V(0, 8, 2, 2)},
        {"0.9.0.0", V(0, 9, 0, 0)},   {"0.9.0.1", V(0, 9, 0, 1)},     {"0.10.0.0", V(0, 10, 0, 0)},
        {"0.10.0.1", V(0, 10, 0, 1)}, {"0.10.1.0", V(0, 10, 1, 0)},   {"0.10.2.0", V(0, 10, 2, 0)},
        {"0.10.2.1", parsed("0.10.2.1")}, {"0.11.0.0", V(0, 11, 0, 0)}, {"0.11.0.1", parsed("0.11.0.1")},
        {"0.11.0.2", parsed("0.11.0.2")}, {"1.0.0", V(1, 0, 0)},        {"1.0.1", parsed("1.0.1")},
        {"1.0.2", parsed("1.0.2")},   {"1.1.0", V(1, 1, 0)},          {"1.1.1", parsed("1.1.1")},
        {"2.0.0", V(2, 0, 0)},        {"2.0.1", V(2, 0, 1)},          {"0.8.2", V(0, 8, 2, 2)},
        {"0.8", V(0, 8, 2, 2)},       {"0.9.0", V(0, 9, 0, 1)},       {"0.9", V(0, 9, 0, 1)},
        {"0.10.0", V(0, 10, 0, 1)},   {"0.10.1", V(0, 10, 1, 0)},     {"0.10.2", V(0, 10, 2, 1)},
        {"0.10", V(0, 10, 2, 1)},     {"0.11.0", V(0, 11, 0, 2)},     {"0.11", V(0, 11, 0, 2)},
        {"1.0", V(1, 0, 0)},          {"1.1", V(1, 1, 1)},            {"1", V(1, 1, 1)},
        {"2.0", V(2, 0, 1)},          {"2.1", V(2, 1, 0)},            {"2.2", V(2, 2, 0)},
        {"2.3", V(2, 3, 0)},          {"2.4", V(2, 4, 0)},            {"2.5", V(2, 5, 0)},
        {"2.7.2", V(2, 5, 0)},
    };
  }();
  return *t;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string KafkaVersion::String() const {
  if (v[0] == 0) return base::Sprintf("%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
  return base::Sprintf("%d.%d.%d", v[0], v[1], v[2]);
}

base::Result<KafkaVersion> ParseKafkaVersion(std::string_view text) {
  KafkaVersion out;
  // Five characters is the shortest three-number form, "1.0.0". Shorter texts such as "1.0" can
  // only be found through the table.
  const bool ok = text.size() >= 5 &&
                  (text.starts_with("0") ? parseNumbers(text, 4, out.v) : parseNumbers(text, 3, out.v));
  if (!ok) return base::Unexpected(base::Error(base::Sprintf("invalid version `%s`", text)));
  return out;
}

std::span<const KafkaVersion> SupportedVersions() { return kSupported; }

base::Status Version::Unpack(const std::string& text) {
  Version v(text);
  // A temporary is checked first, so a refused text leaves the previous setting in place.
  if (auto st = v.Validate(); !st) return st;
  text_ = text;
  return {};
}

base::Status Version::Validate() const {
  if (!Get()) return base::Unexpected(base::Error(base::Sprintf("unknown/unsupported kafka version '%v'", text_)));
  return {};
}

std::optional<KafkaVersion> Version::Get() const {
  const auto& t = table();
  if (auto it = t.find(text_); it != t.end()) return it->second;
  auto parsed = ParseKafkaVersion(text_);
  if (!parsed) return std::nullopt;
  const auto dot1 = text_.find('.');
  const auto dot2 = dot1 == std::string::npos ? std::string::npos : text_.find('.', dot1 + 1);
  const std::string simple = text_.substr(0, dot2) + ".0";
  // A four-number version below 1 has no three-number simplification; it is
  // not found rather than taken for the lowest supported version.
  auto simplified = ParseKafkaVersion(simple);
  for (const KafkaVersion& s : kSupported) {
    if (s == *parsed) return s;
    if (simplified && s == *simplified) {
      logp::L().Infof("we don't support for Kafka version %s, automatically adapt to Kafka version : %s", text_,
                      simple);
      return *simplified;
    }
  }
  return std::nullopt;
}

base::Status SaslConfig::Validate() const {
  const std::string m = upper(SaslMechanism);
  if (m.empty() || m == "PLAIN" || m == "SCRAM-SHA-256" || m == "SCRAM-SHA-512") return {};
  return base::Unexpected(base::Error(base::Sprintf(
      "not valid SASL mechanism '%v', only supported with PLAIN|SCRAM-SHA-512|SCRAM-SHA-256", SaslMechanism)));
}

std::string SaslConfig::Mechanism() const {
  const std::string m = upper(SaslMechanism);
  // The name is not checked here: an unknown mechanism comes back upper-cased, so Validate has to
  // run first.
  return m.empty() ? "PLAIN" : m;
}

}  // namespace keelson::common::kafka
