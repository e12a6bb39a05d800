#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <array>

#include "platform/tls/tls.h"

namespace platform::tls {

namespace {

int SessionIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Sessions of engine objects that no TLSConn owns (libcurl's); freed with them.
int OwnedSessionIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr,
                                              [](void* /*parent*/, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
                                                delete static_cast<Session*>(ptr);
                                              });
  return idx;
}

}  // namespace

void CountHandshakes(const SSL* ssl, int where, int /*ret*/) {
  Session* s = SessionOf(const_cast<SSL*>(ssl));
  if (!s) return;
  if ((where & SSL_CB_HANDSHAKE_DONE) != 0) {
    ++s->handshakes;
  } else if ((where & SSL_CB_HANDSHAKE_START) != 0 && s->handshakes > 0 && SSL_version(ssl) <= TLS1_2_VERSION) {
    // A renegotiation starts. The first handshake is no renegotiation: once
    // the allowance is used up, the engine refuses the server's request
    // (this callback runs before the request is read).
    const int renegotiations = s->handshakes - 1;
    if (s->max_renegotiations >= 0 && renegotiations >= s->max_renegotiations) {
      SSL_set_options(const_cast<SSL*>(ssl), SSL_OP_NO_RENEGOTIATION);
    }
  }
}

namespace {

std::string StripBrackets(std::string_view host) {
  if (host.size() >= 3 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

}  // namespace

Session* SessionOf(SSL* ssl) {
  if (!ssl) return nullptr;
  if (auto* s = static_cast<Session*>(SSL_get_ex_data(ssl, SessionIndex()))) return s;
  return static_cast<Session*>(SSL_get_ex_data(ssl, OwnedSessionIndex()));
}

Session* AttachSession(SSL* ssl, std::string_view server_name, int max_renegotiations) {
  if (Session* s = SessionOf(ssl)) return s;
  auto owned = std::make_unique<Session>();
  owned->server_name = std::string(server_name);
  owned->max_renegotiations = max_renegotiations;
  if (SSL_set_ex_data(ssl, OwnedSessionIndex(), owned.get()) != 1) return nullptr;
  return owned.release();
}
Session* SessionOf(X509_STORE_CTX* ctx) {
  return SessionOf(static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx())));
}

TLSConn::TLSConn(net::ConnPtr raw, SSL* ssl, const Settings& settings)
    : raw_(std::move(raw)), ctx_(settings.ctx), ssl_(ssl), settings_error_(settings.error) {
  session_.server_name = settings.server_name;
  session_.max_renegotiations = settings.max_renegotiations;
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(rbio_, -1);
  SSL_set_bio(ssl_, rbio_, wbio_);
  SSL_set_ex_data(ssl_, SessionIndex(), &session_);
  SSL_set_info_callback(ssl_, CountHandshakes);
}

TLSConn::~TLSConn() { SSL_free(ssl_); }

base::Result<std::shared_ptr<TLSConn>> TLSConn::Client(net::ConnPtr raw, const Settings& settings) {
  if (!settings.ctx) return base::Unexpected("tls: no settings to connect with");
  SSL* ssl = SSL_new(settings.ctx.get());
  if (!ssl) return base::Unexpected(OpenSSLError("tls: cannot create a session"));
  auto c = std::make_shared<TLSConn>(std::move(raw), ssl, settings);
  SSL_set_connect_state(ssl);
  const std::string host = StripBrackets(settings.server_name);
  const bool ip = net::IsIP(host);
  if (!host.empty() && !ip) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (settings.check_host && !host.empty()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
  }
  return c;
}

base::Result<std::shared_ptr<TLSConn>> TLSConn::Server(net::ConnPtr raw, const Settings& settings) {
  if (!settings.ctx) return base::Unexpected("tls: no settings to serve with");
  SSL* ssl = SSL_new(settings.ctx.get());
  if (!ssl) return base::Unexpected(OpenSSLError("tls: cannot create a session"));
  auto c = std::make_shared<TLSConn>(std::move(raw), ssl, settings);
  SSL_set_accept_state(ssl);
  return c;
}

base::Status TLSConn::FlushLocked(std::unique_lock<std::mutex>& ssl_lock) {
  std::string out;
  std::array<char, 16384> buf;
  for (int n; (n = BIO_read(wbio_, buf.data(), static_cast<int>(buf.size()))) > 0;) out.append(buf.data(), static_cast<std::size_t>(n));
  ssl_lock.unlock();
  if (out.empty()) return {};
  auto r = raw_->Write(out);
  if (r.err) return base::Unexpected(*r.err);
  return {};
}

base::Status TLSConn::Flush() {
  std::unique_lock lock(ssl_mu_);
  return FlushLocked(lock);
}

base::Status TLSConn::Fill() {
  std::array<char, 16384> buf;
  auto r = raw_->Read(buf);
  if (r.n > 0) {
    std::lock_guard lock(ssl_mu_);
    BIO_write(rbio_, buf.data(), static_cast<int>(r.n));
    return {};
  }
  if (r.err) return base::Unexpected(*r.err);
  return {};
}

base::Error TLSConn::HandshakeError(int err) {
  if (session_.verify_error) return *session_.verify_error;
  const long vr = SSL_get_verify_result(ssl_);
  if (vr != X509_V_OK) {
    ERR_clear_error();
    return base::Error(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(vr));
  }
  if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return base::Error("tls: handshake failure: unexpected end of stream");
  return OpenSSLError("tls: handshake failure");
}

base::Status TLSConn::Handshake() {
  if (settings_error_) return base::Unexpected(*settings_error_);
  std::lock_guard r(read_mu_);
  std::lock_guard w(write_mu_);
  for (;;) {
    std::unique_lock lock(ssl_mu_);
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_);
    const int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    std::optional<base::Error> failure;
    if (rc != 1 && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) failure = HandshakeError(err);
    auto flushed = FlushLocked(lock);  // also sends the alert of a failure
    if (failure) return base::Unexpected(*failure);
    if (!flushed) return flushed;
    if (rc == 1) return {};
    if (err == SSL_ERROR_WANT_READ) {
      auto filled = Fill();
      if (!filled) {
        if (session_.verify_error) return base::Unexpected(*session_.verify_error);
        return base::Unexpected(base::Error("tls: handshake failure", filled.error()));
      }
    }
  }
}

ConnectionState TLSConn::State() const {
  std::lock_guard lock(ssl_mu_);
  ConnectionState st;
  st.handshake_complete = SSL_is_init_finished(ssl_) == 1;
  st.version = static_cast<std::uint16_t>(SSL_version(ssl_));
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) st.cipher_suite = SSL_CIPHER_get_protocol_id(c);
  st.handshakes = session_.handshakes;
  st.server_name = session_.server_name;
  if (SSL_is_server(ssl_)) {
    // A server's is the name the client asked for.
    const char* sni = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    st.server_name = sni ? sni : "";
  }
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_)) {
    if (SSL_is_server(ssl_)) {
      if (X509* leaf = SSL_get0_peer_certificate(ssl_)) st.peer_certificates.push_back(ShareX509(leaf));
    }
    for (int i = 0; i < sk_X509_num(chain); ++i) st.peer_certificates.push_back(ShareX509(sk_X509_value(chain, i)));
  }
  if (SSL_get_verify_result(ssl_) == X509_V_OK) {
    if (STACK_OF(X509)* v = SSL_get0_verified_chain(ssl_)) {
      std::vector<X509Ptr> chain;
      for (int i = 0; i < sk_X509_num(v); ++i) chain.push_back(ShareX509(sk_X509_value(v, i)));
      if (!chain.empty()) st.verified_chains.push_back(std::move(chain));
    }
  }
  return st;
}

base::IoResult TLSConn::Read(std::span<char> block) {
  // Settings that cannot work fail the handshake a first read would run.
  if (settings_error_) return {0, *settings_error_};
  std::lock_guard r(read_mu_);
  for (;;) {
    std::unique_lock lock(ssl_mu_);
    if (closed_) return {0, net::ErrClosed()};
    ERR_clear_error();
    const int rc = SSL_read(ssl_, block.data(), static_cast<int>(block.size()));
    const int err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    const bool pending = BIO_ctrl_pending(wbio_) > 0;
    std::optional<base::Error> failure;
    if (rc <= 0 && err == SSL_ERROR_SSL) failure = OpenSSLError("tls: read failed");
    lock.unlock();
    if (pending) {
      std::lock_guard w(write_mu_);
      (void)Flush();
    }
    if (rc > 0) return {static_cast<std::size_t>(rc), std::nullopt};
    if (err == SSL_ERROR_ZERO_RETURN) return {0, base::ErrEOF()};
    if (failure) return {0, *failure};
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return {0, base::Error("tls: read failed")};
    auto filled = Fill();
    if (!filled) return {0, filled.error()};
  }
}

base::IoResult TLSConn::Write(std::string_view bytes) {
  if (settings_error_) return {0, *settings_error_};
  std::lock_guard w(write_mu_);
  std::unique_lock lock(ssl_mu_);
  if (closed_) return {0, net::ErrClosed()};
  if (bytes.empty()) return {0, std::nullopt};
  ERR_clear_error();
  const int rc = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
  if (rc <= 0) {
    const int err = SSL_get_error(ssl_, rc);
    base::Error e = err == SSL_ERROR_WANT_READ ? base::Error("tls: write blocked by a renegotiation")
                                               : OpenSSLError("tls: write failed");
    lock.unlock();
    return {0, e};
  }
  auto flushed = FlushLocked(lock);
  if (!flushed) return {0, flushed.error()};
  return {bytes.size(), std::nullopt};
}

base::Status TLSConn::Close() {
  {
    std::unique_lock lock(ssl_mu_);
    if (closed_) return base::Unexpected(base::Error("tls: close", net::ErrClosed()));
    closed_ = true;
    if (SSL_is_init_finished(ssl_)) {
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
  }
  // Best effort: a writer blocked on a full socket keeps the close_notify back.
  if (write_mu_.try_lock()) {
    (void)raw_->SetWriteDeadline(net::Clock::now() + std::chrono::seconds(1));
    (void)Flush();
    write_mu_.unlock();
  }
  return raw_->Close();
}

}  // namespace platform::tls
