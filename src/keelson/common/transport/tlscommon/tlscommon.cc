/*
 * Turns TLS configuration sections into loaded settings, and those into what the platform layer
 * needs for one connection. LoadTLSConfig and LoadTLSServerConfig share Load, which reads
 * certificate, key and authorities from disk and returns null without error for a disabled
 * section. Options then translates the loaded settings for BuildModuleConfig, which builds a
 * context at once, and for ClientContext, which only hands the options on. These two take null
 * settings as full verification, so the caller has to recognise a disabled section before asking
 * for a connection.
 */
#include "keelson/common/transport/tlscommon/tlscommon.h"

#include <errno.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "keelson/common/config.h"
#include "keelson/logp/logp.h"
#include "platform/syserror.h"

namespace keelson::common::transport::tlscommon {

namespace tls = platform::tls;

namespace {

base::Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Unexpected(platform::SysError("open", path, errno));
  std::ostringstream ss;
  // An empty file sets the fail bit on ss, not on in, so it comes back as an empty string and not
  // as an error.
  ss << in.rdbuf();
  if (in.bad()) return base::Unexpected(platform::SysError("read", path, errno));
  return ss.str();
}

// "<error> <path>", still recognisable as the error.
base::Error WithPath(const base::Error& e, std::string_view sep, std::string_view path) {
  return base::Error::WithReason(base::Sprintf("%v%s%v", e, sep, path), e);
}

}  // namespace

const base::Error& ErrNotACertificate() {
  static const base::Error e("file is not a certificate");
  return e;
}
const base::Error& ErrCertificateNoKey() {
  static const base::Error e("key file not configured");
  return e;
}
const base::Error& ErrKeyNoCertificate() {
  static const base::Error e("certificate file not configured");
  return e;
}

base::Status CertificateConfig::Validate() const {
  const bool has_cert = !Certificate.empty();
  const bool has_key = !Key.empty();
  if (has_cert && !has_key) return base::Unexpected(ErrCertificateNoKey());
  if (!has_cert && has_key) return base::Unexpected(ErrKeyNoCertificate());
  return {};
}

bool IsEnabled(const Config* c) { return c && c->Enabled.value_or(true); }
bool IsEnabled(const ServerConfig* c) { return c && c->Enabled.value_or(true); }

namespace {

// Whether the section's key holds no value (after resolving references).
bool HoldsNothing(const vine::ConfigPtr& section, std::string_view key) {
  vine::NodePtr node = section->fields.Get(key);
  if (!node) return false;
  // A reference is followed first, so one that leads to an empty value counts as holding nothing,
  // like an empty value written in place.
  if (node->Kind() == vine::NodeKind::kDynamic) {
    vine::Options opts = vine::MakeOptions(common::ConfigOpts());
    auto resolved = node->Resolve(opts);
    if (!resolved) return false;  // the unpacking reports it
    node = *resolved;
  }
  return node && node->Kind() == vine::NodeKind::kNil;
}

}  // namespace

base::Status clientAuthDefault::Unpack(const vine::ConfigPtr& section) {
  // The section itself is left as it was: it may be shared, and rendered.
  const bool has_auth = section && section->HasField("client_authentication");
  // Authorities alone give true, an explicit mode gives false with or without authorities, and the
  // key without a value gives true even when no authorities are listed. An absent section gives
  // false.
  required = section && ((!has_auth && section->HasField("certificate_authorities")) ||
                         (has_auth && HoldsNothing(section, "client_authentication")));
  return {};
}

base::Status ServerConfig::Validate() {
  // This does not override a configured mode, because required is set only when the key is missing
  // or has no value.
  if (authDefault.required) ClientAuth = ClientAuthRequired;
  return Certificate.Validate();
}

// Returns the readable blocks of the file as fresh PEM text, with encrypted blocks already
// decrypted, so later steps need no passphrase. Blocks that cannot be decrypted are logged and
// left out, and the call fails if none remain.
base::Result<std::string> ReadPEMFile(const std::string& path, std::string_view passphrase) {
  auto content = ReadWholeFile(path);
  if (!content) return base::Unexpected(content.error());
  std::string_view rest = *content;
  std::vector<tls::PEMBlock> kept;
  bool any = false;
  while (!rest.empty()) {
    auto block = tls::DecodePEM(rest);
    if (!block) {
      // Text after the last block is ignored, but a file with text and no block at all is an
      // error. An empty file never enters the loop and fails below with "no PEM blocks".
      if (any) break;
      return base::Unexpected("no pem file");
    }
    any = true;
    if (tls::IsEncrypted(*block)) {
      base::Result<tls::PEMBlock> plain = passphrase.empty()
                                              ? base::Result<tls::PEMBlock>(base::Unexpected("No passphrase available"))
                                              : tls::DecryptPEMBlock(*block, passphrase);
      if (!plain) {
        logp::Err("Dropping encrypted pem '%v' block read from %v. %v", block->type, path, plain.error());
        continue;
      }
      block = std::move(*plain);
    }
    kept.push_back(std::move(*block));
  }
  if (kept.empty()) return base::Unexpected("no PEM blocks");
  std::string out;
  for (const auto& b : kept) {
    auto text = tls::EncodePEM(b);
    if (!text) return base::Unexpected(text.error());
    out += *text;
  }
  return out;
}

// An empty optional means no certificate is configured, which is not an error. The pairing is
// checked here as well as in Validate, so half a pair is refused before any file is read.
base::Result<std::optional<tls::Certificate>> LoadCertificate(const CertificateConfig& cfg) {
  const bool has_cert = !cfg.Certificate.empty();
  const bool has_key = !cfg.Key.empty();
  if (!has_cert && !has_key) return std::optional<tls::Certificate>();
  if (!has_cert) return base::Unexpected(ErrKeyNoCertificate());
  if (!has_key) return base::Unexpected(ErrCertificateNoKey());

  auto cert_pem = ReadPEMFile(cfg.Certificate, cfg.Passphrase);
  if (!cert_pem) {
    logp::Err("Failed reading certificate file %v: %+v", cfg.Certificate, cert_pem.error());
    return base::Unexpected(WithPath(cert_pem.error(), " ", cfg.Certificate));
  }
  auto key_pem = ReadPEMFile(cfg.Key, cfg.Passphrase);
  if (!key_pem) {
    logp::Err("Failed reading key file %v: %+v", cfg.Key, key_pem.error());
    return base::Unexpected(WithPath(key_pem.error(), " ", cfg.Key));
  }
  auto pair = tls::X509KeyPair(*cert_pem, *key_pem);
  if (!pair) {
    logp::Err("Failed loading client certificate %+v", pair.error());
    return base::Unexpected(pair.error());
  }
  logp::Debug("tls", "loading certificate: %v and key %v", cfg.Certificate, cfg.Key);
  return std::optional<tls::Certificate>(std::move(*pair));
}

// An empty list gives a null pool, which on a client means the system roots. A list with entries
// gives a pool even if every file fails, so callers must look at errors before using it. The loop
// goes on after a failure so that all bad files are reported together.
CALoad LoadCertificateAuthorities(const std::vector<std::string>& paths) {
  CALoad out;
  if (paths.empty()) return out;
  out.pool = std::make_shared<tls::CertPool>();
  for (const auto& path : paths) {
    auto content = ReadWholeFile(path);
    if (!content) {
      logp::Err("Failed reading CA certificate: %v", content.error());
      out.errors.push_back(WithPath(content.error(), " reading ", path));
      continue;
    }
    auto certs = tls::ParseCertificatesPEM(*content);
    if (certs.empty()) {
      logp::Err("Failed reading CA certificate: %v", ErrNotACertificate());
      out.errors.push_back(WithPath(ErrNotACertificate(), " adding ", path));
      continue;
    }
    for (const auto& c : certs) out.pool->Add(c);
    logp::Debug("tls", "successfully loaded CA certificate: %v", path);
  }
  return out;
}

namespace {

// Works on both section types, which share the field names used here; the two callers fill in the
// setting that only their own type has.
template <class Section>
base::Result<std::shared_ptr<const TLSConfig>> Load(const Section* cfg, bool server) {
  if (!IsEnabled(cfg)) return std::shared_ptr<const TLSConfig>();
  auto out = std::make_shared<TLSConfig>();
  out->server = server;
  for (const auto& s : cfg->CipherSuites) out->CipherSuites.push_back(s.value);
  for (const auto& c : cfg->CurveTypes) out->CurvePreferences.push_back(c.value);
  auto cert = LoadCertificate(cfg->Certificate);
  CALoad cas = LoadCertificateAuthorities(cfg->CAs);
  std::vector<base::Error> errs;
  if (!cert) errs.push_back(cert.error());
  errs.insert(errs.end(), cas.errors.begin(), cas.errors.end());
  if (!errs.empty()) return base::Unexpected(base::JoinErrors(errs));
  out->Versions = cfg->Versions;
  out->Verification = cfg->VerificationMode;
  out->Certificates = std::move(*cert);
  if (server) {
    out->ClientCAs = cas.pool;
  } else {
    out->RootCAs = cas.pool;
  }
  return std::shared_ptr<const TLSConfig>(std::move(out));
}

}  // namespace

base::Result<std::shared_ptr<const TLSConfig>> LoadTLSConfig(const Config* cfg) {
  auto r = Load(cfg, false);
  // The tests come first because a null cfg yields a null pointer and must not be dereferenced.
  // The cast is allowed since Load made the object non-const, and nobody else holds it yet.
  if (r && *r) const_cast<TLSConfig&>(**r).Renegotiation = cfg->Renegotiation;
  return r;
}

base::Result<std::shared_ptr<const TLSConfig>> LoadTLSServerConfig(const ServerConfig* cfg) {
  auto r = Load(cfg, true);
  if (r && *r) const_cast<TLSConfig&>(**r).ClientAuth = cfg->ClientAuth;
  return r;
}

namespace {

constexpr std::string_view kNoServerName = "tls: verification mode full needs a server name to check the certificate against";

// The engine settings of cfg (absent: full verification against the system
// roots, the engine's defaults otherwise).
tls::ContextOptions Options(const TLSConfig* cfg) {
  tls::ContextOptions o;
  o.verify = tls::PeerVerify::kEngine;
  if (!cfg) return o;
  const std::vector<TLSVersion>& versions = cfg->Versions.empty() ? TLSDefaultVersions() : cfg->Versions;
  const auto [lo, hi] = std::minmax_element(versions.begin(), versions.end());
  o.server = cfg->server;
  o.min_version = lo->value;
  o.max_version = hi->value;
  // Needs versions set by the configuration; the defaults never turn it on. TLSv1.1 to TLSv1.3
  // gives true, TLSv1.2 to TLSv1.3 gives false.
  o.legacy_versions = !cfg->Versions.empty() && lo->value < TLSVersion12.value && hi->value >= TLSVersion10.value;
  if (o.legacy_versions) {
    logp::Warn("TLS versions before TLSv1.2 are configured: the TLS library's security level is lowered to 0 for them");
  }
  if (cfg->Verification == VerifyNone) logp::Warn("SSL/TLS verifications disabled.");
  o.cipher_suites = cfg->CipherSuites;
  o.curves = cfg->CurvePreferences;
  // Points into cfg, so the configuration must outlive these options, including those that
  // ClientContext returns.
  if (cfg->Certificates) o.certificate = &*cfg->Certificates;
  o.roots = cfg->RootCAs;
  o.client_cas = cfg->ClientCAs;
  o.client_auth = cfg->ClientAuth.value;
  o.renegotiation = cfg->Renegotiation.value;
  o.verify = cfg->Verification == VerifyNone ? tls::PeerVerify::kNone : tls::PeerVerify::kEngine;
  return o;
}

// Absent settings check the host, server settings never do, and client settings do unless
// verification is off.
bool ChecksHost(const TLSConfig* cfg) { return !cfg || (!cfg->server && cfg->Verification != VerifyNone); }

}  // namespace

tls::Settings BuildModuleConfig(const TLSConfig* cfg, std::string_view host) {
  const tls::ContextOptions o = Options(cfg);
  tls::Context built = tls::BuildContext(o);
  tls::Settings s;
  s.ctx = built.ctx;
  s.server_name = std::string(host);
  s.check_host = ChecksHost(cfg);
  s.verifies = o.verify != tls::PeerVerify::kNone;
  s.max_renegotiations = built.max_renegotiations;
  s.error = built.error;
  // An error from building the context is kept; the missing name is reported only when there is
  // none.
  if (s.check_host && host.empty() && !s.error) s.error = base::Error(std::string(kNoServerName));
  return s;
}

// The qualified name is needed: inside the member, a plain BuildModuleConfig would find the member
// itself.
tls::Settings TLSConfig::BuildModuleConfig(std::string_view host) const { return tlscommon::BuildModuleConfig(this, host); }

tls::ContextSettings ClientContext(const TLSConfig* cfg, std::string_view host) {
  tls::ContextSettings s;
  s.options = Options(cfg);
  s.server_name = std::string(host);
  s.check_host = ChecksHost(cfg);
  if (cfg && cfg->server) s.error = base::Error("tls: server settings cannot make client connections");
  // This cannot replace the error above, because ChecksHost is false for server settings.
  if (s.check_host && host.empty()) s.error = base::Error(std::string(kNoServerName));
  return s;
}

tls::ContextSettings TLSConfig::ClientContext(std::string_view host) const { return tlscommon::ClientContext(this, host); }

}  // namespace keelson::common::transport::tlscommon
