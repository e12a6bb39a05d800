/*
 * Applies our own TLS settings to the connections that libcurl makes. Install stores a pointer to
 * the ContextFunction in a curl handle; during a transfer libcurl calls Apply with the new engine
 * context, and Apply puts the settings on it. The verification callback built in the constructor
 * then runs in the handshake and leaves its outcome in last_, which LastError reads under the same
 * mutex.
 */
#include "platform/tls/curltls/curltls.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <string_view>

namespace platform::tls::curltls {

namespace {

// The pointer that libcurl hands to Apply is an SSL_CTX only with this backend. A version text
// that starts with "GnuTLS" gives false, and so does a libcurl without TLS, whose ssl_version is
// null.
bool BuiltWithOpenSSL() {
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  return v && v->ssl_version && std::string_view(v->ssl_version).starts_with("OpenSSL");
}

base::Status Set(CURLcode rc, std::string_view what) {
  if (rc == CURLE_OK) return {};
  return base::Unexpected(base::Error(std::string("curl: cannot set ") + std::string(what) + ": " + curl_easy_strerror(rc)));
}

}  // namespace

ContextFunction::ContextFunction(ContextSettings settings, std::shared_ptr<const void> owner)
    : settings_(std::move(settings)), owner_(std::move(owner)) {
  // Every verification goes through a callback so that its reason is kept
  // for LastError; the engine's own verification stays what it checks.
  ContextOptions& o = settings_.options;
  if (o.verify == PeerVerify::kNone) return;
  std::function<int(X509_STORE_CTX*)> inner = o.verify == PeerVerify::kCallback
                                                  ? o.cert_verify
                                                  : std::function<int(X509_STORE_CTX*)>([](X509_STORE_CTX* sctx) {
                                                      return X509_verify_cert(sctx);
                                                    });
  o.verify = PeerVerify::kCallback;
  // The lambda captures this, so the object must stay at its address; its mutex member already
  // rules out copying and moving it.
  o.cert_verify = [this, inner = std::move(inner)](X509_STORE_CTX* sctx) {
    const int ok = inner(sctx);
    if (ok == 1) {
      Record(std::nullopt);
      return ok;
    }
    // A reason noted in the session comes first; the engine's error code is the fallback.
    const Session* s = SessionOf(sctx);
    if (s && s->verify_error) {
      Record(*s->verify_error);
    } else {
      Record(base::Error(std::string("tls: failed to verify certificate: ") +
                         X509_verify_cert_error_string(X509_STORE_CTX_get_error(sctx))));
    }
    // The reason is already copied into last_, and the failure still reaches the engine through
    // ok.
    ERR_clear_error();
    return ok;
  };
}

void ContextFunction::Record(std::optional<base::Error> err) const {
  std::lock_guard lock(mu_);
  last_ = std::move(err);
}

std::optional<base::Error> ContextFunction::LastError() const {
  std::lock_guard lock(mu_);
  return last_;
}

base::Status ContextFunction::Install(CURL* handle) const {
  if (!BuiltWithOpenSSL()) return base::Unexpected("curl: libcurl is not built with OpenSSL; TLS settings cannot be applied");
  if (auto st = Set(curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &ContextFunction::Apply), "the TLS context function");
      !st) {
    return st;
  }
  // The handle keeps a bare pointer and no ownership. The cast only satisfies the void* option;
  // Apply makes it const again.
  if (auto st = Set(curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, const_cast<ContextFunction*>(this)), "the TLS context data");
      !st) {
    return st;
  }
  if (auto st = Set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L), "peer verification"); !st) return st;
  if (auto st = Set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L), "host verification"); !st) return st;
  return Set(curl_easy_setopt(handle, CURLOPT_SSL_SESSIONID_CACHE, 0L), "the TLS session cache");
}

CURLcode ContextFunction::Apply(CURL* /*handle*/, void* ssl_ctx, void* userptr) {
  const auto* self = static_cast<const ContextFunction*>(userptr);
  if (!self) return CURLE_SSL_CERTPROBLEM;
  if (auto st = ApplyContext(static_cast<SSL_CTX*>(ssl_ctx), self->settings_); !st) {
    self->Record(st.error());
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

}  // namespace platform::tls::curltls
