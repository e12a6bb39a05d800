#include <array>
#include <utility>

#include "agentkit/transport/tlscommon/tlscommon.h"
#include "base/format.h"

namespace agentkit::transport::tlscommon {

namespace {

template <class T, std::size_t N>
const T* Find(const std::array<std::pair<std::string_view, T>, N>& table, std::string_view name) {
  for (const auto& [k, v] : table) {
    if (k == name) return &v;
  }
  return nullptr;
}
template <class T, std::size_t N>
std::string_view NameOf(const std::array<std::pair<std::string_view, T>, N>& table, T value) {
  for (const auto& [k, v] : table) {
    if (v == value) return k;
  }
  return {};
}

constexpr std::array<std::pair<std::string_view, std::uint16_t>, 5> kVersions{{
    {"TLSv1", 0x0301}, {"TLSv1.0", 0x0301}, {"TLSv1.1", 0x0302}, {"TLSv1.2", 0x0303}, {"TLSv1.3", 0x0304},
}};

constexpr std::array<std::pair<std::string_view, std::uint16_t>, 25> kCipherSuites{{
    {"ECDHE-ECDSA-AES-128-CBC-SHA", 0xC009},    {"ECDHE-ECDSA-AES-128-CBC-SHA256", 0xC023},
    {"ECDHE-ECDSA-AES-128-GCM-SHA256", 0xC02B}, {"ECDHE-ECDSA-AES-256-CBC-SHA", 0xC00A},
    {"ECDHE-ECDSA-AES-256-GCM-SHA384", 0xC02C}, {"ECDHE-ECDSA-CHACHA20-POLY1305", 0xCCA9},
    {"ECDHE-ECDSA-RC4-128-SHA", 0xC007},        {"ECDHE-RSA-3DES-CBC3-SHA", 0xC012},
    {"ECDHE-RSA-AES-128-CBC-SHA", 0xC013},      {"ECDHE-RSA-AES-128-CBC-SHA256", 0xC027},
    {"ECDHE-RSA-AES-128-GCM-SHA256", 0xC02F},   {"ECDHE-RSA-AES-256-CBC-SHA", 0xC014},
    {"ECDHE-RSA-AES-256-GCM-SHA384", 0xC030},   {"ECDHE-RSA-CHACHA20-POLY1205", 0xCCA8},
    {"ECDHE-RSA-RC4-128-SHA", 0xC011},          {"RSA-RC4-128-SHA", 0x0005},
    {"RSA-3DES-CBC3-SHA", 0x000A},              {"RSA-AES-128-CBC-SHA", 0x002F},
    {"RSA-AES-128-CBC-SHA256", 0x003C},         {"RSA-AES-128-GCM-SHA256", 0x009C},
    {"RSA-AES-256-CBC-SHA", 0x0035},            {"RSA-AES-256-GCM-SHA384", 0x009D},
    {"TLS-AES-128-GCM-SHA256", 0x1301},         {"TLS-AES-256-GCM-SHA384", 0x1302},
    {"TLS-CHACHA20-POLY1305-SHA256", 0x1303},
}};

constexpr std::array<std::pair<std::string_view, std::uint16_t>, 4> kCurves{{
    {"P-256", 23}, {"P-384", 24}, {"P-521", 25}, {"X25519", 29},
}};
constexpr std::array<std::pair<std::string_view, int>, 3> kRenegotiation{{{"never", 0}, {"once", 1}, {"freely", 2}}};
constexpr std::array<std::pair<std::string_view, int>, 3> kClientAuth{{{"none", 0}, {"optional", 3}, {"required", 4}}};
constexpr std::array<std::pair<std::string_view, std::uint8_t>, 5> kModes{
    {{"", 0}, {"full", 0}, {"none", 1}, {"certificate", 2}, {"strict", 3}}};

template <class T, class R>
base::Status Assign(T& target, R r) {
  if (!r) return base::Unexpected(r.error());
  target = *r;
  return {};
}

}  // namespace

const std::vector<TLSVersion>& TLSDefaultVersions() {
  static const std::vector<TLSVersion> v{TLSVersion11, TLSVersion12, TLSVersion13};
  return v;
}

base::Result<TLSVersion> ParseTLSVersion(std::string_view text) {
  if (const auto* v = Find(kVersions, text)) return TLSVersion{*v};
  return base::Unexpected(base::Errorf("invalid tls version '%v'", text));
}

std::optional<TLSVersionDetails> TLSVersion::Details() const {
  if (value < 0x0301 || value > 0x0304) return std::nullopt;
  const std::string minor = std::to_string(value - 0x0301);
  return TLSVersionDetails{"1." + minor, "tls", "TLSv1." + minor};
}

std::string TLSVersion::String() const {
  auto d = Details();
  return d ? d->Combined : "unknown";
}

base::Result<TLSVerificationMode> ParseVerificationMode(const base::Value& v) {
  if (v.IsNull()) return VerifyFull;
  auto s = v.IfString();
  if (!s) return base::Unexpected("verification mode must be an identifier");
  if (const auto* m = Find(kModes, *s)) return TLSVerificationMode{*m};
  return base::Unexpected(base::Errorf("unknown verification mode '%v'", *s));
}

std::string TLSVerificationMode::String() const {
  switch (value) {
    case 0: return "full";
    case 1: return "none";
    case 2: return "certificate";
    case 3: return "strict";
    default: return "unknown";
  }
}

base::Result<std::string> TLSVerificationMode::MarshalText() const {
  if (value <= 3) return String();
  return base::Unexpected(base::Errorf("could not marshal '%+v' to text", static_cast<int>(value)));
}

base::Result<CipherSuite> ParseCipherSuite(std::string_view text) {
  if (const auto* v = Find(kCipherSuites, text)) return CipherSuite{*v};
  return base::Unexpected(base::Errorf("invalid tls cipher suite '%v'", text));
}

std::string CipherSuite::String() const {
  const auto n = NameOf(kCipherSuites, value);
  return n.empty() ? "unknown" : std::string(n);
}

base::Result<TLSCurveType> ParseCurveType(std::string_view text) {
  if (const auto* v = Find(kCurves, text)) return TLSCurveType{*v};
  return base::Unexpected(base::Errorf("invalid tls curve type '%v'", text));
}

base::Result<TLSRenegotiationSupport> ParseRenegotiation(std::string_view text) {
  if (const auto* v = Find(kRenegotiation, text)) return TLSRenegotiationSupport{*v};
  return base::Unexpected(base::Errorf("invalid tls renegotiation type '%v'", text));
}

std::string TLSRenegotiationSupport::String() const {
  const auto n = NameOf(kRenegotiation, value);
  return n.empty() ? "<unknown>" : std::string(n);
}

base::Result<std::string> TLSRenegotiationSupport::MarshalYAML() const {
  const auto n = NameOf(kRenegotiation, value);
  if (n.empty()) return base::Unexpected(base::Errorf("could not marshal '%+v' to text", value));
  return std::string(n);
}

base::Result<TLSClientAuth> ParseClientAuth(const base::Value& v) {
  if (v.IsNull()) return TLSClientAuth{4};
  auto s = v.IfString();
  if (!s) return base::Unexpected("client authentication must be an identifier");
  if (const auto* m = Find(kClientAuth, *s)) return TLSClientAuth{*m};
  return base::Unexpected(base::Errorf("unknown client authentication mode'%v'", *s));
}

base::Status TLSVersion::Unpack(const std::string& text) { return Assign(*this, ParseTLSVersion(text)); }
base::Status TLSVerificationMode::Unpack(const base::Value& v) { return Assign(*this, ParseVerificationMode(v)); }
base::Status CipherSuite::Unpack(const std::string& text) { return Assign(*this, ParseCipherSuite(text)); }
base::Status TLSCurveType::Unpack(const std::string& text) { return Assign(*this, ParseCurveType(text)); }
base::Status TLSRenegotiationSupport::Unpack(const std::string& text) { return Assign(*this, ParseRenegotiation(text)); }
base::Status TLSClientAuth::Unpack(const base::Value& v) { return Assign(*this, ParseClientAuth(v)); }

}  // namespace agentkit::transport::tlscommon
