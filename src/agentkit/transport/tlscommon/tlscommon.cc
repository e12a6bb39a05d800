/*
 * Turns TLS settings into client contexts and checks the certificates that servers present.
 * LoadTLSConfig reads certificate, key and CA entries into one record, from which platform
 * settings are built. Except in mode none, these carry a callback that runs the mode's checks
 * during the handshake, while VerifyPeer runs them over a DER chain for connections made
 * elsewhere. Depending on mode and settings, they cover the chain, the host name, public-key pins
 * and a trusted CA fingerprint. A fingerprint match grows a root pool that connections of one
 * record share under a lock.
 */
#include "agentkit/transport/tlscommon/tlscommon.h"

#include <arpa/inet.h>
#include <errno.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "agentkit/logp/cfgwarn/cfgwarn.h"
#include "agentkit/logp/logp.h"
#include "base/format.h"
#include "platform/syserror.h"
#include "platform/base64/base64.h"

namespace agentkit::transport::tlscommon {

namespace tls = platform::tls;

namespace {

const logp::Logger& Log() {
  static const logp::Logger l = logp::NewLogger("tls");
  return l;
}

// "<error><sep><what>", still recognisable as the error.
base::Error Wrapped(const base::Error& e, std::string_view sep, std::string_view what) {
  return base::Error::WithReason(base::Sprintf("%v%s%v", e, sep, what), e);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Works through whole pairs first: "4f" becomes 4 * 16 + 15 = 79. A bad digit is reported ahead of
// an odd length, so "4fz" names the z while "4f1" fails for its length.
base::Result<std::string> DecodeHex(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    const int hi = val(s[i]);
    const int lo = val(s[i + 1]);
    if (hi < 0 || lo < 0) {
      const char bad = hi < 0 ? s[i] : s[i + 1];
      return base::Unexpected(base::Sprintf("encoding/hex: invalid byte: U+%04X %q", static_cast<unsigned char>(bad),
                                            std::string(1, bad)));
    }
    out += static_cast<char>(hi * 16 + lo);
  }
  if (s.size() % 2 != 0) {
    if (val(s.back()) < 0) {
      return base::Unexpected(base::Sprintf("encoding/hex: invalid byte: U+%04X %q", static_cast<unsigned char>(s.back()),
                                            std::string(1, s.back())));
    }
    return base::Unexpected("encoding/hex: odd length hex string");
  }
  return out;
}

std::optional<std::string> IPBytes(std::string_view host) {
  unsigned char buf[16];
  const std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return std::nullopt;
}

// What the verification callback reads; shared with every context built
// from the settings.
struct VerifyState {
  TLSVerificationMode mode;
  std::vector<std::string> pins;
  std::string fingerprint;
  // Same object as in the TLSConfig, not a copy, so a root added during one connection is there
  // for the next.
  std::shared_ptr<SharedRoots> roots;
  Clock time;
};

// Looks through the certificates the server sent for a CA whose SHA-256 digest over its DER form
// equals the configured one, and adds it to the shared roots. Finding none is only logged, since
// the chain check decides about the peer; the one failure is a setting that is not hex.
base::Status TrustRootCA(const VerifyState& st, const std::vector<tls::X509Ptr>& peer) {
  Log().Infof("'ca_trusted_fingerprint' set, looking for matching fingerprints");
  auto want = DecodeHex(st.fingerprint);
  if (!want) return base::Unexpected(base::Error("decode 'ca_trusted_fingerprint'", want.error()));
  for (const auto& cert : peer) {
    // Only 32 decoded bytes, which is 64 hex digits, can equal a SHA-256 digest, so for another
    // length no certificate is hashed.
    if (want->size() == 32 && tls::SHA256(tls::DER(cert.get())) == *want) {
      Log().Infof("CA certificate matching 'ca_trusted_fingerprint' found, adding it to 'certificate_authorities'");
      if (tls::IsCA(cert.get())) {
        std::lock_guard lock(st.roots->mu);
        if (!st.roots->pool) st.roots->pool = std::make_shared<tls::CertPool>();
        st.roots->pool->Add(cert);
        return {};
      }
    }
  }
  Log().Warnf("no CA certificate matching the fingerprint");
  return {};
}

// Puts the leaf first, as VerifyPeerCertificates expects, then the others in stack order. The get0
// calls return pointers that the store context still owns, hence ShareX509 for each one kept.
std::vector<tls::X509Ptr> PeerCertificates(X509_STORE_CTX* sctx) {
  std::vector<tls::X509Ptr> out;
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  if (leaf) out.push_back(tls::ShareX509(leaf));
  if (STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(sctx)) {
    for (int i = 0; i < sk_X509_num(rest); ++i) {
      X509* c = sk_X509_value(rest, i);
      if (leaf && X509_cmp(c, leaf) == 0) continue;
      out.push_back(tls::ShareX509(c));
    }
  }
  return out;
}

std::optional<std::int64_t> Now(const VerifyState& st) {
  if (st.time) return st.time();
  return std::nullopt;
}

// The mode's checks over the certificates a server sent (leaf first). sctx:
// the engine's verification in progress, which mode strict runs; without
// one the chain is verified here with the host-name check of the engine.
base::Status VerifyPeerCertificates(const VerifyState& st, std::string_view server_name,
                                    const std::vector<tls::X509Ptr>& peer, X509_STORE_CTX* sctx) {
  if (st.mode == VerifyNone) return {};
  if (st.mode == VerifyStrict) {
    // An empty name gives the engine nothing to compare, so it has to fail here.
    if (server_name.empty()) return base::Unexpected("x509: cannot verify the host name: no server name is set");
    std::vector<tls::X509Ptr> chain;
    if (sctx) {
      if (st.time) X509_STORE_CTX_set_time(sctx, 0, static_cast<time_t>(st.time()));
      if (X509_verify_cert(sctx) != 1) {
        return base::Unexpected(std::string("tls: failed to verify certificate: ") +
                                X509_verify_cert_error_string(X509_STORE_CTX_get_error(sctx)));
      }
      STACK_OF(X509)* got = X509_STORE_CTX_get0_chain(sctx);
      // This is the chain as built up to the root, not just what the server sent, so a pin on the
      // root can match too.
      for (int i = 0; i < sk_X509_num(got); ++i) chain.push_back(tls::ShareX509(sk_X509_value(got, i)));
    } else {
      if (peer.empty()) return base::Unexpected(ErrMissingPeerCertificate());
      std::shared_ptr<tls::CertPool> roots;
      {
        std::lock_guard lock(st.roots->mu);
        roots = st.roots->pool;
      }
      const std::vector<tls::X509Ptr> intermediates(peer.begin() + 1, peer.end());
      auto verified = tls::VerifyChain(peer[0].get(), intermediates, roots.get(), Now(st), server_name);
      if (!verified) return base::Unexpected(verified.error());
      chain = std::move(*verified);
    }
    if (!st.fingerprint.empty()) {
      if (auto s = TrustRootCA(st, peer); !s) return s;
    }
    if (st.pins.empty()) return {};
    return verifyCAPin(st.pins, {chain});
  }

  // Has to come before the pool is fetched: the first match may create it, and a pointer copied
  // earlier would still be null. In this way a private CA that the server sends can anchor its own
  // chain, provided its fingerprint was configured.
  if (!st.fingerprint.empty()) {
    if (auto s = TrustRootCA(st, peer); !s) return s;
  }
  if (peer.empty()) return base::Unexpected(ErrMissingPeerCertificate());
  std::shared_ptr<tls::CertPool> roots;
  {
    std::lock_guard lock(st.roots->mu);
    roots = st.roots->pool;
  }
  // peer[0] is the leaf, so the rest serve as intermediates. The check above for an empty list
  // must come first, as begin() + 1 would be out of range.
  std::vector<tls::X509Ptr> intermediates(peer.begin() + 1, peer.end());
  auto chain = tls::VerifyChain(peer[0].get(), intermediates, roots.get(), Now(st));
  if (!chain) return base::Unexpected(chain.error());
  // Pins are tested against the verified chain; sent certificates that are not part of it do not
  // count.
  if (!st.pins.empty()) {
    if (auto s = verifyCAPin(st.pins, {*chain}); !s) return s;
  }
  // Mode certificate stops before this step and accepts a name mismatch.
  if (st.mode == VerifyFull) return verifyHostname(peer[0].get(), server_name);
  return {};
}

base::Status VerifyConnection(const VerifyState& st, X509_STORE_CTX* sctx) {
  const tls::Session* session = tls::SessionOf(sctx);
  // No session means no name, with which modes full and strict fail; mode certificate does not
  // look at the name.
  const std::string server_name = session ? session->server_name : "";
  return VerifyPeerCertificates(st, server_name, PeerCertificates(sctx), sctx);
}

}  // namespace

const base::Error& ErrKeyUnspecified() {
  static const base::Error e("key file not configured");
  return e;
}
const base::Error& ErrCertificateUnspecified() {
  static const base::Error e("certificate file not configured");
  return e;
}
const base::Error& ErrNotACertificate() {
  static const base::Error e("file is not a certificate");
  return e;
}
const base::Error& ErrMissingPeerCertificate() {
  static const base::Error e("missing peer certificates");
  return e;
}
const base::Error& ErrCAPinMissmatch() {
  static const base::Error e(
      "provided CA certificate pins doesn't match any of the certificate authorities used to validate the certificate");
  return e;
}

base::Status CertificateConfig::Validate() const {
  if (!Certificate.empty() && Key.empty()) return base::Unexpected(ErrKeyUnspecified());
  if (Certificate.empty() && !Key.empty()) return base::Unexpected(ErrCertificateUnspecified());
  return {};
}

base::Status Config::Validate() const {
  static std::once_flag warnOnce;
  std::call_once(warnOnce, [] {
    logp::cfgwarn::Deprecate("8.0.0",
                    "Treating the CommonName field on X.509 certificates as a host name when no Subject Alternative "
                    "Names are present is going to be removed. Please update your certificates if needed.");
  });
  return Certificate.Validate();
}

// Settings that are present but do not say are enabled; absent settings are not.
bool IsEnabled(const Config* c) { return c && c->Enabled.value_or(true); }

base::Result<PEMReader> PEMReader::New(const std::string& setting) {
  PEMReader r;
  r.setting_ = setting;
  // PEM text starts with dashes, so a file path that begins with "-" would be taken for inline
  // text.
  if (Trim(setting).starts_with('-')) {
    r.inline_ = true;
    // Used in logs and errors in place of the text, which may hold a private key.
    r.description_ = "inline";
    return r;
  }
  r.description_ = setting;
  std::ifstream probe(setting, std::ios::binary);
  if (!probe) return base::Unexpected(platform::SysError("open", setting, errno));
  return r;
}

base::Result<std::string> PEMReader::Read() {
  if (inline_) return setting_;
  std::ifstream in(setting_, std::ios::binary);
  if (!in) return base::Unexpected(platform::SysError("open", setting_, errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Unexpected(platform::SysError("read", setting_, errno));
  return ss.str();
}

// Returns the blocks as one PEM text with encrypted ones decrypted. A block that cannot be
// decrypted is logged and left out, so a file mixing both kinds still loads; it is an error only
// if nothing remains.
base::Result<std::string> ReadPEMFile(const std::string& setting, std::string_view passphrase) {
  auto reader = PEMReader::New(setting);
  if (!reader) return base::Unexpected(reader.error());
  auto content = reader->Read();
  reader->Close();
  if (!content) return base::Unexpected(content.error());
  std::string_view rest = *content;
  std::vector<tls::PEMBlock> kept;
  bool any = false;
  while (!rest.empty()) {
    auto block = tls::DecodePEM(rest);
    if (!block) {
      // Text after the last block is ignored, but text without a single block is an error. Empty
      // content skips the loop and fails below instead.
      if (any) break;
      return base::Unexpected("no pem file");
    }
    any = true;
    if (tls::IsEncrypted(*block)) {
      base::Result<tls::PEMBlock> plain = passphrase.empty()
                                              ? base::Result<tls::PEMBlock>(base::Unexpected("no passphrase available"))
                                              : tls::DecryptPEMBlock(*block, passphrase);
      if (!plain) {
        Log().Errorf("Dropping encrypted pem '%v' block read from %v. %+v", block->type, reader->String(), plain.error());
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

// Having neither certificate nor key is a success with an empty optional; having just one of them
// is an error.
base::Result<std::optional<tls::Certificate>> LoadCertificate(const CertificateConfig& cfg) {
  const bool has_cert = !cfg.Certificate.empty();
  const bool has_key = !cfg.Key.empty();
  if (!has_cert && !has_key) return std::optional<tls::Certificate>();
  if (!has_cert) return base::Unexpected(ErrCertificateUnspecified());
  if (!has_key) return base::Unexpected(ErrKeyUnspecified());
  auto cert_pem = ReadPEMFile(cfg.Certificate, cfg.Passphrase);
  if (!cert_pem) {
    Log().Errorf("Failed reading certificate file %v: %+v", cfg.Certificate, cert_pem.error());
    return base::Unexpected(Wrapped(cert_pem.error(), " ", cfg.Certificate));
  }
  // Same test as in PEMReader::New, so that key_desc is a path or "inline" but not the key text.
  const bool key_inline = Trim(cfg.Key).starts_with('-');
  const std::string key_desc = key_inline ? "inline" : cfg.Key;
  auto key_pem = ReadPEMFile(cfg.Key, cfg.Passphrase);
  if (!key_pem) {
    Log().Errorf("Failed reading key file: %+v", key_pem.error());
    return base::Unexpected(Wrapped(key_pem.error(), " ", key_desc));
  }
  auto pair = tls::X509KeyPair(*cert_pem, *key_pem);
  if (!pair) {
    Log().Errorf("Failed loading client certificate %+v", pair.error());
    return base::Unexpected(pair.error());
  }
  if (key_inline) {
    Log().Debugf("Loading certificate: %v with key from PEM string in config", cfg.Certificate);
  } else {
    Log().Debugf("Loading certificate: %v and key %v", cfg.Certificate, cfg.Key);
  }
  return std::optional<tls::Certificate>(std::move(*pair));
}

// A bad entry is recorded and the rest still load, so one run reports every bad entry. With no
// entries the pool stays null, which means the system roots; that is not the same as an empty
// pool.
CALoad LoadCertificateAuthorities(const std::vector<std::string>& entries) {
  CALoad out;
  if (entries.empty()) return out;
  out.pool = std::make_shared<tls::CertPool>();
  for (const auto& entry : entries) {
    auto reader = PEMReader::New(entry);
    if (!reader) {
      Log().Errorf("Failed reading CA certificate: %+v", reader.error());
      out.errors.push_back(Wrapped(reader.error(), " reading ", entry));
      continue;
    }
    auto content = reader->Read();
    reader->Close();
    if (!content) {
      Log().Errorf("Failed reading CA certificate: %+v", content.error());
      out.errors.push_back(Wrapped(content.error(), " reading ", reader->String()));
      continue;
    }
    auto certs = tls::ParseCertificatesPEM(*content);
    if (certs.empty()) {
      Log().Errorf("Failed to add CA to the cert pool, CA is not a valid PEM document");
      out.errors.push_back(Wrapped(ErrNotACertificate(), " adding ", reader->String() + " to the list of known CAs"));
      continue;
    }
    for (const auto& c : certs) out.pool->Add(c);
    Log().Debugf("Successfully loaded CA certificate: %v", reader->String());
  }
  return out;
}

base::Result<std::shared_ptr<const TLSConfig>> LoadTLSConfig(const Config* cfg) {
  if (!IsEnabled(cfg)) return std::shared_ptr<const TLSConfig>();
  auto out = std::make_shared<TLSConfig>();
  for (const auto& s : cfg->CipherSuites) out->CipherSuites.push_back(s.value);
  for (const auto& c : cfg->CurveTypes) out->CurvePreferences.push_back(c.value);
  auto cert = LoadCertificate(cfg->Certificate);
  // Loaded even if the certificate failed, so that the joined error covers both.
  CALoad cas = LoadCertificateAuthorities(cfg->CAs);
  std::vector<base::Error> errs;
  if (!cert) errs.push_back(cert.error());
  errs.insert(errs.end(), cas.errors.begin(), cas.errors.end());
  if (!errs.empty()) return base::Unexpected(base::JoinErrors(errs));
  out->Versions = cfg->Versions;
  out->Verification = cfg->VerificationMode;
  out->Certificates = std::move(*cert);
  out->RootCAs = cas.pool;
  // Both members point to one pool, so a CA added by fingerprint also shows in RootCAs when CAs
  // were configured.
  out->roots->pool = cas.pool;
  out->Renegotiation = cfg->Renegotiation;
  out->CASha256 = cfg->CASha256;
  out->CATrustedFingerprint = cfg->CATrustedFingerprint;
  return std::shared_ptr<const TLSConfig>(std::move(out));
}

tls::ContextOptions TLSConfig::Options() const {
  const std::vector<TLSVersion>& versions = Versions.empty() ? TLSDefaultVersions() : Versions;
  // minmax_element picks the outer bounds: versions 1.3 and 1.1 give min 0x0302 and max 0x0304, in
  // whatever order they are listed. The list is never empty here, as the defaults replace an empty
  // one.
  const auto [lo, hi] = std::minmax_element(versions.begin(), versions.end());
  tls::ContextOptions o;
  o.min_version = lo->value;
  o.max_version = hi->value;
  // Only explicit settings count: the defaults also begin at TLS 1.1 (0x0302 < 0x0303) but leave
  // this false.
  o.legacy_versions = !Versions.empty() && lo->value < TLSVersion12.value;
  if (o.legacy_versions) {
    Log().Warnf("TLS versions before TLSv1.2 are configured: the TLS library's security level is lowered to 0 for them");
  }
  if (Verification == VerifyNone) Log().Warnf("SSL/TLS verifications disabled.");
  o.cipher_suites = CipherSuites;
  o.curves = CurvePreferences;
  // Points into this TLSConfig, which must therefore outlive the options.
  if (Certificates) o.certificate = &*Certificates;
  o.roots = RootCAs;
  o.renegotiation = Renegotiation.value;
  if (Verification == VerifyNone) {
    o.verify = tls::PeerVerify::kNone;
  } else {
    o.verify = tls::PeerVerify::kCallback;
    // The callback owns its state through the shared_ptr, so it does not depend on this TLSConfig
    // staying alive. Pins and mode are copied, the roots are shared.
    auto st = std::make_shared<VerifyState>(VerifyState{Verification, CASha256, CATrustedFingerprint, roots, time});
    o.cert_verify = [st](X509_STORE_CTX* sctx) {
      auto r = VerifyConnection(*st, sctx);
      if (r) return 1;
      // The callback can only return 1 or 0, so the reason travels in the session.
      if (tls::Session* s = tls::SessionOf(sctx)) s->verify_error = r.error();
      return 0;
    };
  }
  return o;
}

tls::Settings TLSConfig::ToConfig() const {
  tls::Context built = tls::BuildContext(Options());
  tls::Settings s;
  s.ctx = built.ctx;
  // Only mode strict leaves the host name to the engine; mode full checks it in verifyHostname,
  // within the callback.
  s.check_host = Verification == VerifyStrict;
  s.verifies = Verification != VerifyNone;
  s.max_renegotiations = built.max_renegotiations;
  s.error = built.error;
  return s;
}

tls::ContextSettings TLSConfig::ClientContext(std::string_view host) const {
  tls::ContextSettings s;
  s.options = Options();
  s.server_name = std::string(host);
  s.check_host = Verification == VerifyStrict;
  if (s.check_host && host.empty()) s.error = base::Error("x509: cannot verify the host name: no server name is set");
  return s;
}

base::Status TLSConfig::VerifyPeer(std::string_view server_name, const std::vector<std::string>& der_chain) const {
  std::vector<tls::X509Ptr> peer;
  for (const auto& der : der_chain) {
    tls::X509Ptr c = tls::ParseCertificateDER(der);
    // Parsing precedes the look at the mode, so a malformed certificate fails even in mode none.
    if (!c) return base::Unexpected("x509: malformed certificate in the peer's chain");
    peer.push_back(std::move(c));
  }
  const VerifyState st{Verification, CASha256, CATrustedFingerprint, roots, time};
  return VerifyPeerCertificates(st, server_name, peer, nullptr);
}

// Reads the shared pool, not RootCAs, so CAs added by fingerprint are included.
std::string TLSConfig::CAsPEM() const {
  std::shared_ptr<tls::CertPool> pool;
  {
    std::lock_guard lock(roots->mu);
    pool = roots->pool;
  }
  return pool ? pool->PEM() : std::string();
}

std::string TLSConfig::CertificatePEM() const { return Certificates ? tls::CertificatesPEM(Certificates->chain) : ""; }

base::Result<std::string> TLSConfig::KeyPEM() const {
  if (!Certificates) return std::string();
  return tls::PrivateKeyPEM(Certificates->key.get());
}

tls::Settings TLSConfig::BuildModuleClientConfig(std::string_view host) const {
  tls::Settings s = ToConfig();
  s.server_name = std::string(host);
  return s;
}

tls::Settings BuildModuleClientConfig(const TLSConfig* cfg, std::string_view host) {
  if (cfg) return cfg->BuildModuleClientConfig(host);
  static const TLSConfig empty;
  return empty.BuildModuleClientConfig(host);
}

std::string Fingerprint(X509* cert) { return platform::base64::Encode(tls::SHA256(tls::PublicKeyInfoDER(cert))); }

// One match anywhere is enough, leaf and intermediates included. Pins are compared as exact base64
// text. An empty pin list would match nothing, so callers skip the call when there are none.
base::Status verifyCAPin(const std::vector<std::string>& pins, const std::vector<std::vector<tls::X509Ptr>>& chains) {
  for (const auto& chain : chains) {
    for (const auto& cert : chain) {
      const std::string fp = Fingerprint(cert.get());
      if (std::find(pins.begin(), pins.end(), fp) != pins.end()) return {};
    }
  }
  return base::Unexpected(ErrCAPinMissmatch());
}

// Compares label by label, ignoring ASCII case. A "*" stands for exactly one label and only as the
// whole first one: "*.example.com" (3 labels) matches "a.example.com" but not "example.com" (2) or
// "a.b.example.com" (4).
bool matchHostnames(std::string_view pattern_in, std::string_view host_in) {
  std::string pattern = AsciiLower(pattern_in);
  std::string host = AsciiLower(host_in);
  // A fully qualified host may end in a dot, which would add an empty label. It must go before
  // Split, whose views point into host.
  if (host.ends_with('.')) host.pop_back();
  if (pattern.empty() || host.empty()) return false;
  const auto p = Split(pattern, '.');
  const auto h = Split(host, '.');
  if (p.size() != h.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (i == 0 && p[i] == "*") continue;
    if (p[i] != h[i]) return false;
  }
  return true;
}

// Labels must not be empty and may hold letters, digits, "_" and, except in first place, "-". With
// is_pattern a first label of "*" passes as well.
bool validHostname(std::string_view name, bool is_pattern) {
  if (name.empty()) return false;
  const auto labels = Split(name, '.');
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const auto label = labels[i];
    if (label.empty()) return false;
    if (is_pattern && i == 0 && label == "*") continue;
    for (std::size_t j = 0; j < label.size(); ++j) {
      const char c = label[j];
      const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (c == '-' && j != 0);
      if (!ok) return false;
    }
  }
  return true;
}

base::Status verifyHostname(X509* leaf, std::string_view server_name) {
  // An empty name would skip the check; in mode full it fails instead.
  if (server_name.empty()) return base::Unexpected("x509: cannot verify the host name: no server name is set");
  std::string host(server_name);
  // IPv6 in brackets: "[::1]" has 5 characters, and substr(1, 3) leaves "::1".
  if (host.size() >= 3 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An address is compared with the certificate's IP entries only; DNS names and the common name
  // are not tried.
  if (auto ip = IPBytes(host)) {
    std::string valid;
    for (const auto& a : tls::IPAddresses(leaf)) {
      if (a == *ip) return {};
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(a.size() == 4 ? AF_INET : AF_INET6, a.data(), text, sizeof text);
      valid += (valid.empty() ? "" : ", ") + std::string(text);
    }
    if (valid.empty()) {
      return base::Unexpected(base::Sprintf("x509: cannot validate certificate for %s because it doesn't contain any IP SANs", server_name));
    }
    return base::Unexpected(base::Sprintf("x509: certificate is valid for %s, not %s", valid, server_name));
  }
  std::vector<std::string> candidates = tls::DNSNames(leaf);
  const std::string cn = tls::CommonName(leaf);
  // The common name counts only when there are no DNS names, or a single empty one.
  if ((candidates.empty() || (candidates.size() == 1 && candidates[0].empty())) && !cn.empty()) candidates = {cn};
  for (const auto& c : candidates) {
    if (matchHostnames(c, host)) {
      // The first match decides: if it is malformed, later candidates are not tried.
      if (validHostname(c, true)) return {};
      return base::Unexpected("invalid hostname in cert");
    }
  }
  if (candidates.empty()) {
    return base::Unexpected(base::Sprintf("x509: certificate is not valid for any names, but wanted to match %s", server_name));
  }
  std::string names;
  for (const auto& c : candidates) names += (names.empty() ? "" : ", ") + c;
  return base::Unexpected(base::Sprintf("x509: certificate is valid for %s, not %s", names, server_name));
}

}  // namespace agentkit::transport::tlscommon
