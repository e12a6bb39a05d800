#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>

#include "platform/tls/tls.h"

namespace platform::tls {

namespace {

struct SuiteName {
  std::uint16_t iana;
  std::string_view engine;
};

// RC4 suites have no engine name: the engine dropped them.
constexpr std::array kSuites{
    SuiteName{0xC009, "ECDHE-ECDSA-AES128-SHA"},       SuiteName{0xC023, "ECDHE-ECDSA-AES128-SHA256"},
    SuiteName{0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256"}, SuiteName{0xC00A, "ECDHE-ECDSA-AES256-SHA"},
    SuiteName{0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"}, SuiteName{0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305"},
    SuiteName{0xC012, "ECDHE-RSA-DES-CBC3-SHA"},        SuiteName{0xC013, "ECDHE-RSA-AES128-SHA"},
    SuiteName{0xC027, "ECDHE-RSA-AES128-SHA256"},       SuiteName{0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"},
    SuiteName{0xC014, "ECDHE-RSA-AES256-SHA"},          SuiteName{0xC030, "ECDHE-RSA-AES256-GCM-SHA384"},
    SuiteName{0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305"},   SuiteName{0x000A, "DES-CBC3-SHA"},
    SuiteName{0x002F, "AES128-SHA"},                    SuiteName{0x003C, "AES128-SHA256"},
    SuiteName{0x009C, "AES128-GCM-SHA256"},             SuiteName{0x0035, "AES256-SHA"},
    SuiteName{0x009D, "AES256-GCM-SHA384"},             SuiteName{0x1301, "TLS_AES_128_GCM_SHA256"},
    SuiteName{0x1302, "TLS_AES_256_GCM_SHA384"},        SuiteName{0x1303, "TLS_CHACHA20_POLY1305_SHA256"},
};

struct CurveName {
  std::uint16_t iana;
  int nid;
  std::string_view engine;
};
constexpr std::array kCurves{
    CurveName{23, NID_X9_62_prime256v1, "prime256v1"},
    CurveName{24, NID_secp384r1, "secp384r1"},
    CurveName{25, NID_secp521r1, "secp521r1"},
    CurveName{29, NID_X25519, "X25519"},
};

int CurveNID(std::uint16_t iana) {
  for (const auto& c : kCurves) {
    if (c.iana == iana) return c.nid;
  }
  return NID_undef;
}

using VerifyFunction = std::function<int(X509_STORE_CTX*)>;

int VerifyIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void* /*parent*/, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<VerifyFunction*>(ptr); });
  return idx;
}

int VerifyTrampoline(X509_STORE_CTX* store, void* arg) {
  const auto* f = static_cast<const VerifyFunction*>(arg);
  const int ok = (*f)(store);
  // Keep the engine's own reason when the callback ran its verification.
  if (ok != 1 && X509_STORE_CTX_get_error(store) == X509_V_OK) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  }
  return ok;
}

// What connections of a context made elsewhere get as their session.
struct ExternalState {
  std::string server_name;
  int max_renegotiations = 0;
};

int ExternalIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void* /*parent*/, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<ExternalState*>(ptr); });
  return idx;
}

void ExternalInfoCallback(const SSL* ssl, int where, int ret) {
  if ((where & SSL_CB_HANDSHAKE_START) != 0 && !SessionOf(const_cast<SSL*>(ssl))) {
    const auto* st = static_cast<const ExternalState*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ExternalIndex()));
    if (st) AttachSession(const_cast<SSL*>(ssl), st->server_name, st->max_renegotiations);
  }
  CountHandshakes(ssl, where, ret);
}

// Replaces the ex data at idx, freeing what was there.
template <class T>
void SetOwned(SSL_CTX* ctx, int idx, T* value) {
  delete static_cast<T*>(SSL_CTX_get_ex_data(ctx, idx));
  SSL_CTX_set_ex_data(ctx, idx, value);
}

// The trust of ctx is exactly the pool, or the system roots without one.
void UseStore(SSL_CTX* ctx, const std::shared_ptr<CertPool>& pool) {
  SSL_CTX_set1_cert_store(ctx, pool ? pool->Store().get() : SystemRoots().get());
}

// Sets everything of o on ctx; the first failure is kept in out.error.
void Configure(SSL_CTX* ctx, const ContextOptions& o, Context& out) {
  auto fail = [&](base::Error e) {
    ERR_clear_error();
    if (!out.error) out.error = std::move(e);
  };
  // The engine has no SSLv3; a list that needs it cannot connect.
  std::uint16_t min = o.min_version;
  if (min != 0 && min < TLS1_VERSION) min = TLS1_VERSION;
  if (o.max_version != 0 && o.max_version < TLS1_VERSION) {
    fail(base::Error("tls: SSLv3 is not supported by the TLS library; configure TLSv1.2 or later"));
  }
  SSL_CTX_set_min_proto_version(ctx, min);
  SSL_CTX_set_max_proto_version(ctx, o.max_version >= TLS1_VERSION ? o.max_version : 0);

  std::string list12;
  std::string list13;
  for (std::uint16_t s : o.cipher_suites) {
    const std::string_view name = EngineCipherName(s);
    if (name.empty()) continue;
    std::string& list = IsTLS13Suite(s) ? list13 : list12;
    if (!list.empty()) list += ':';
    list += name;
  }
  const bool want12 = std::any_of(o.cipher_suites.begin(), o.cipher_suites.end(), [](auto s) { return !IsTLS13Suite(s); });
  if (want12 && list12.empty()) {
    fail(base::Error("tls: none of the configured cipher suites is supported by the TLS library"));
  }
  if (list12.empty()) list12 = "DEFAULT";
  if (o.legacy_versions) list12 += ":@SECLEVEL=0";
  if (SSL_CTX_set_cipher_list(ctx, list12.c_str()) != 1) fail(OpenSSLError("tls: cannot set the cipher suites"));
  if (!list13.empty() && SSL_CTX_set_ciphersuites(ctx, list13.c_str()) != 1) {
    fail(OpenSSLError("tls: cannot set the TLS 1.3 cipher suites"));
  }

  std::vector<int> nids;
  for (std::uint16_t c : o.curves) {
    if (const int nid = CurveNID(c); nid != NID_undef) nids.push_back(nid);
  }
  if (!nids.empty() && SSL_CTX_set1_groups(ctx, nids.data(), static_cast<int>(nids.size())) != 1) {
    fail(OpenSSLError("tls: cannot set the curves"));
  }

  if (o.certificate && !o.certificate->chain.empty()) {
    if (SSL_CTX_use_certificate(ctx, o.certificate->chain[0].get()) != 1) fail(OpenSSLError("tls: cannot use the certificate"));
    SSL_CTX_clear_chain_certs(ctx);
    for (std::size_t i = 1; i < o.certificate->chain.size(); ++i) {
      SSL_CTX_add1_chain_cert(ctx, o.certificate->chain[i].get());
    }
    if (SSL_CTX_use_PrivateKey(ctx, o.certificate->key.get()) != 1) fail(OpenSSLError("tls: cannot use the private key"));
  }

  if (o.server) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    int mode = SSL_VERIFY_NONE;
    if (o.client_auth == 3) mode = SSL_VERIFY_PEER;
    if (o.client_auth == 4) mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    if (mode != SSL_VERIFY_NONE) {
      UseStore(ctx, o.client_cas);
      if (o.client_cas) {
        STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
        for (const auto& c : o.client_cas->Certs()) sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c.get())));
        SSL_CTX_set_client_CA_list(ctx, names);
      }
    }
    SSL_CTX_set_verify(ctx, mode, nullptr);
    return;
  }

  switch (o.renegotiation) {
    case 0:
      SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
      out.max_renegotiations = 0;
      break;
    case 1:
      SSL_CTX_clear_options(ctx, SSL_OP_NO_RENEGOTIATION);
      out.max_renegotiations = 1;
      break;
    default:
      SSL_CTX_clear_options(ctx, SSL_OP_NO_RENEGOTIATION);
      out.max_renegotiations = -1;
      break;
  }
  switch (o.verify) {
    case PeerVerify::kNone: SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr); break;
    case PeerVerify::kEngine:
      UseStore(ctx, o.roots);
      SSL_CTX_set_cert_verify_callback(ctx, nullptr, nullptr);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      break;
    case PeerVerify::kCallback: {
      UseStore(ctx, o.roots);
      auto* f = new VerifyFunction(o.cert_verify);
      SetOwned(ctx, VerifyIndex(), f);
      SSL_CTX_set_cert_verify_callback(ctx, VerifyTrampoline, f);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      break;
    }
  }
}

}  // namespace

std::string_view EngineCipherName(std::uint16_t iana) {
  for (const auto& s : kSuites) {
    if (s.iana == iana) return s.engine;
  }
  return {};
}

bool IsTLS13Suite(std::uint16_t iana) { return iana >= 0x1301 && iana <= 0x1305; }

std::string_view EngineCurveName(std::uint16_t iana) {
  for (const auto& c : kCurves) {
    if (c.iana == iana) return c.engine;
  }
  return {};
}

Context BuildContext(const ContextOptions& o) {
  Context out;
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(o.server ? TLS_server_method() : TLS_client_method()), SSL_CTX_free);
  out.ctx = ctx;
  if (!ctx) {
    out.error = OpenSSLError("tls: cannot create a context");
    ERR_clear_error();
    return out;
  }
  Configure(ctx.get(), o, out);
  ERR_clear_error();
  return out;
}

namespace {
std::string StripBrackets(std::string_view host) {
  if (host.size() >= 3 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}
}  // namespace

base::Status ApplyContext(SSL_CTX* ctx, const ContextSettings& s) {
  if (!ctx) return base::Unexpected("tls: no context to apply the settings to");
  if (s.error) return base::Unexpected(*s.error);
  if (s.options.server) return base::Unexpected("tls: only client settings apply to a context made elsewhere");
  Context out;
  Configure(ctx, s.options, out);
  if (out.error) return base::Unexpected(*out.error);

  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  const std::string host = StripBrackets(s.server_name);
  if (s.check_host) {
    if (host.empty()) {
      return base::Unexpected("tls: verification mode full needs a server name to check the certificate against");
    }
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    const int ok = net::IsIP(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                   : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (ok != 1) return base::Unexpected(OpenSSLError("tls: cannot set the server name to check"));
  } else {
    X509_VERIFY_PARAM_set1_host(param, nullptr, 0);
    X509_VERIFY_PARAM_set1_ip(param, nullptr, 0);
  }
  SetOwned(ctx, ExternalIndex(), new ExternalState{s.server_name, out.max_renegotiations});
  SSL_CTX_set_info_callback(ctx, ExternalInfoCallback);
  ERR_clear_error();
  return {};
}

}  // namespace platform::tls
