#include <openssl/err.h>
#include <openssl/obj_mac.h>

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

int CurveNID(std::uint16_t iana) {
  switch (iana) {
    case 23: return NID_X9_62_prime256v1;
    case 24: return NID_secp384r1;
    case 25: return NID_secp521r1;
    case 29: return NID_X25519;
    default: return NID_undef;
  }
}

int VerifyIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void* /*parent*/, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::function<int(X509_STORE_CTX*)>*>(ptr);
      });
  return idx;
}

int VerifyTrampoline(X509_STORE_CTX* store, void* arg) {
  const auto* f = static_cast<const std::function<int(X509_STORE_CTX*)>*>(arg);
  const int ok = (*f)(store);
  if (ok != 1) X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return ok;
}

void UseStore(SSL_CTX* ctx, const std::shared_ptr<CertPool>& pool) {
  if (pool) {
    SSL_CTX_set1_cert_store(ctx, pool->Store().get());
  } else {
    SSL_CTX_set_default_verify_paths(ctx);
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

Context BuildContext(const ContextOptions& o) {
  Context out;
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(o.server ? TLS_server_method() : TLS_client_method()), SSL_CTX_free);
  out.ctx = ctx;
  auto fail = [&](base::Error e) {
    ERR_clear_error();
    if (!out.error) out.error = std::move(e);
  };
  if (!ctx) {
    fail(OpenSSLError("tls: cannot create a context"));
    return out;
  }
  // The engine has no SSLv3; a list that needs it cannot connect.
  std::uint16_t min = o.min_version;
  if (min != 0 && min < TLS1_VERSION) min = TLS1_VERSION;
  if (o.max_version != 0 && o.max_version < TLS1_VERSION) {
    fail(base::Error("tls: SSLv3 is not supported by the TLS library; configure TLSv1.2 or later"));
  }
  if (min) SSL_CTX_set_min_proto_version(ctx.get(), min);
  if (o.max_version >= TLS1_VERSION) SSL_CTX_set_max_proto_version(ctx.get(), o.max_version);

  std::string list12;
  std::string list13;
  std::vector<std::uint16_t> dropped;
  for (std::uint16_t s : o.cipher_suites) {
    const std::string_view name = EngineCipherName(s);
    std::string& list = IsTLS13Suite(s) ? list13 : list12;
    if (name.empty()) {
      dropped.push_back(s);
      continue;
    }
    if (!list.empty()) list += ':';
    list += name;
  }
  const bool want12 = std::any_of(o.cipher_suites.begin(), o.cipher_suites.end(), [](auto s) { return !IsTLS13Suite(s); });
  if (want12 && list12.empty()) {
    fail(base::Error("tls: none of the configured cipher suites is supported by the TLS library"));
  }
  if (list12.empty()) list12 = "DEFAULT";
  if (o.legacy_versions) list12 += ":@SECLEVEL=0";
  if (SSL_CTX_set_cipher_list(ctx.get(), list12.c_str()) != 1) fail(OpenSSLError("tls: cannot set the cipher suites"));
  if (!list13.empty() && SSL_CTX_set_ciphersuites(ctx.get(), list13.c_str()) != 1) {
    fail(OpenSSLError("tls: cannot set the TLS 1.3 cipher suites"));
  }

  std::vector<int> nids;
  for (std::uint16_t c : o.curves) {
    if (const int nid = CurveNID(c); nid != NID_undef) nids.push_back(nid);
  }
  if (!nids.empty() && SSL_CTX_set1_groups(ctx.get(), nids.data(), static_cast<int>(nids.size())) != 1) {
    fail(OpenSSLError("tls: cannot set the curves"));
  }

  if (o.certificate && !o.certificate->chain.empty()) {
    if (SSL_CTX_use_certificate(ctx.get(), o.certificate->chain[0].get()) != 1) fail(OpenSSLError("tls: cannot use the certificate"));
    for (std::size_t i = 1; i < o.certificate->chain.size(); ++i) {
      SSL_CTX_add1_chain_cert(ctx.get(), o.certificate->chain[i].get());
    }
    if (SSL_CTX_use_PrivateKey(ctx.get(), o.certificate->key.get()) != 1) fail(OpenSSLError("tls: cannot use the private key"));
  }

  if (o.server) {
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
    int mode = SSL_VERIFY_NONE;
    if (o.client_auth == 3) mode = SSL_VERIFY_PEER;
    if (o.client_auth == 4) mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    if (mode != SSL_VERIFY_NONE) {
      UseStore(ctx.get(), o.client_cas);
      if (o.client_cas) {
        STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
        for (const auto& c : o.client_cas->Certs()) sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c.get())));
        SSL_CTX_set_client_CA_list(ctx.get(), names);
      }
    }
    SSL_CTX_set_verify(ctx.get(), mode, nullptr);
    return out;
  }

  switch (o.renegotiation) {
    case 0:
      SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
      out.max_renegotiations = 0;
      break;
    case 1: out.max_renegotiations = 1; break;
    default: out.max_renegotiations = -1; break;
  }
  switch (o.verify) {
    case PeerVerify::kNone: SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr); break;
    case PeerVerify::kEngine:
      UseStore(ctx.get(), o.roots);
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
      break;
    case PeerVerify::kCallback: {
      UseStore(ctx.get(), o.roots);
      auto* f = new std::function<int(X509_STORE_CTX*)>(o.cert_verify);
      SSL_CTX_set_ex_data(ctx.get(), VerifyIndex(), f);
      SSL_CTX_set_cert_verify_callback(ctx.get(), VerifyTrampoline, f);
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
      break;
    }
  }
  ERR_clear_error();
  return out;
}

}  // namespace platform::tls
