#pragma once

// The TLS engine (OpenSSL 3): PEM blocks with legacy encryption, X.509
// certificates, key pairs and pools, per-connection settings, and a TLS
// connection over any net::Conn (so TLS can sit above a proxy or a byte
// counter).

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/net/net.h"

namespace platform::tls {

// The texts of OpenSSL's error queue, drained, after what ("what: a; b").
base::Error OpenSSLError(std::string_view what);

// ---- PEM ----

struct PEMBlock {
  std::string type;
  std::string headers;  // "Key: value\n" lines as written
  std::string bytes;    // decoded content
};

// Decodes the first PEM block of rest and advances rest past it; nothing when
// no further block can be decoded.
std::optional<PEMBlock> DecodePEM(std::string_view& rest);
base::Result<std::string> EncodePEM(const PEMBlock& block);
// Whether the block is encrypted: legacy PEM encryption (a DEK-Info header)
// or an encrypted PKCS#8 key ("ENCRYPTED PRIVATE KEY"), which current
// openssl writes by default.
bool IsEncrypted(const PEMBlock& block);
// Decrypts an encrypted block; the result carries no encryption headers, and
// an encrypted PKCS#8 key becomes a plain one ("PRIVATE KEY").
base::Result<PEMBlock> DecryptPEMBlock(const PEMBlock& block, std::string_view passphrase);

// ---- X.509 ----

using X509Ptr = std::shared_ptr<X509>;
using KeyPtr = std::shared_ptr<EVP_PKEY>;
X509Ptr AdoptX509(X509* x);  // takes ownership
X509Ptr ShareX509(X509* x);  // adds a reference

// All certificates of the PEM text that parse, in order.
std::vector<X509Ptr> ParseCertificatesPEM(std::string_view pem);

struct Certificate {
  std::vector<X509Ptr> chain;  // leaf first, as in the file
  KeyPtr key;
};
// The key pair of a certificate chain and a private key (the key must match
// the leaf's public key).
base::Result<Certificate> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);

// PEM text of certificates, in order, and of a private key (unencrypted
// PKCS#8), for libraries that take their settings as PEM text.
std::string CertificatesPEM(const std::vector<X509Ptr>& certs);
base::Result<std::string> PrivateKeyPEM(EVP_PKEY* key);
// The certificate of one DER encoding, or nothing.
X509Ptr ParseCertificateDER(std::string_view der);

std::string DER(X509* cert);
std::string PublicKeyInfoDER(X509* cert);
std::string SHA256(std::string_view data);
bool IsCA(X509* cert);

// A set of trusted certificates. Additions after creation (a CA found by
// fingerprint) are serialised by the pool's lock.
class CertPool {
 public:
  CertPool();
  void Add(const X509Ptr& cert);
  std::size_t Size() const;
  std::vector<X509Ptr> Certs() const;
  // The pool's certificates as PEM text, in the order they were added.
  std::string PEM() const;
  // A store holding the pool's certificates as of now, for one verification.
  std::shared_ptr<X509_STORE> Store() const;

 private:
  mutable std::mutex mu_;
  std::vector<X509Ptr> certs_;
  std::shared_ptr<X509_STORE> store_;
};

// The system's trusted roots, loaded once and shared by every verification
// without a pool of its own.
const std::shared_ptr<X509_STORE>& SystemRoots();

// Verifies leaf with the intermediates against roots (none: the system
// roots) for server authentication and returns the verified chain.
// at: the verification time (seconds since the epoch), none for now; host:
// when not empty, the leaf must carry it as a DNS name or IP address, as
// the engine checks it for a connection.
base::Result<std::vector<X509Ptr>> VerifyChain(X509* leaf, const std::vector<X509Ptr>& intermediates,
                                               const CertPool* roots, std::optional<std::int64_t> at = std::nullopt,
                                               std::string_view host = {});
// The certificate's DNS names, IP addresses (as raw bytes) and subject common name.
std::vector<std::string> DNSNames(X509* cert);
std::vector<std::string> IPAddresses(X509* cert);
std::string CommonName(X509* cert);

// ---- connections ----

// What one connection needs from the settings: the shared context (never
// changed after it is built) and the names of this connection.
struct Settings {
  std::shared_ptr<SSL_CTX> ctx;
  std::string server_name;        // sent as SNI when it is a name
  bool check_host = false;        // let the engine check the leaf against server_name
  bool verifies = true;           // false when nothing of the peer is verified
  int max_renegotiations = 0;     // -1: any number
  std::optional<base::Error> error;  // settings that cannot work: every handshake fails with it
};

struct ConnectionState {
  bool handshake_complete = false;
  std::uint16_t version = 0;
  std::uint16_t cipher_suite = 0;  // IANA number of the negotiated suite
  int handshakes = 0;              // completed: the first and every renegotiation
  std::vector<X509Ptr> peer_certificates;
  std::vector<std::vector<X509Ptr>> verified_chains;
  // A client's is the name it connects to; a server's the name the client
  // asked for (SNI), empty when it sent none.
  std::string server_name;
};

// Per-connection data reachable from the engine's callbacks.
struct Session {
  std::string server_name;
  std::optional<base::Error> verify_error;
  int handshakes = 0;
  int max_renegotiations = 0;
};
Session* SessionOf(SSL* ssl);
Session* SessionOf(X509_STORE_CTX* ctx);
// Gives an engine object that no TLSConn owns (one libcurl made) a session of
// its own, freed with it; the existing one when it has one.
Session* AttachSession(SSL* ssl, std::string_view server_name, int max_renegotiations);
// The engine's info callback of every connection: counts handshakes and
// refuses renegotiations beyond the session's allowance.
void CountHandshakes(const SSL* ssl, int where, int ret);

class TLSConn final : public net::Conn, public std::enable_shared_from_this<TLSConn> {
 public:
  static base::Result<std::shared_ptr<TLSConn>> Client(net::ConnPtr raw, const Settings& settings);
  static base::Result<std::shared_ptr<TLSConn>> Server(net::ConnPtr raw, const Settings& settings);
  ~TLSConn() override;

  base::Status Handshake();
  ConnectionState State() const;

  base::IoResult Read(std::span<char> block) override;
  base::IoResult Write(std::string_view bytes) override;
  base::Status Close() override;
  std::optional<net::Addr> LocalAddr() const override { return raw_->LocalAddr(); }
  std::optional<net::Addr> RemoteAddr() const override { return raw_->RemoteAddr(); }
  base::Status SetDeadline(net::Time t) override { return raw_->SetDeadline(t); }
  base::Status SetReadDeadline(net::Time t) override { return raw_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(net::Time t) override { return raw_->SetWriteDeadline(t); }

  TLSConn(net::ConnPtr raw, SSL* ssl, const Settings& settings);

 private:
  // Sends what the engine has queued; caller holds write_mu_.
  base::Status FlushLocked(std::unique_lock<std::mutex>& ssl_lock);
  base::Status Flush();
  base::Status Fill();
  base::Error HandshakeError(int rc);

  net::ConnPtr raw_;
  std::shared_ptr<SSL_CTX> ctx_;
  SSL* ssl_;
  BIO* rbio_;  // network -> engine
  BIO* wbio_;  // engine -> network
  Session session_;
  std::optional<base::Error> settings_error_;
  mutable std::mutex ssl_mu_;
  std::mutex read_mu_;
  std::mutex write_mu_;
  bool closed_ = false;
};

}  // namespace platform::tls

namespace platform::tls {

// The engine's name of an IANA cipher-suite number; empty when the engine
// does not offer the suite (RC4 suites, for one).
std::string_view EngineCipherName(std::uint16_t iana);
bool IsTLS13Suite(std::uint16_t iana);
// The engine's name of an IANA named-group number ("prime256v1", "secp384r1",
// "secp521r1", "X25519"), as curve and group lists take it; empty for others.
std::string_view EngineCurveName(std::uint16_t iana);

enum class PeerVerify {
  kNone,      // nothing about the peer is checked
  kEngine,    // the engine verifies the chain (and the host name when asked)
  kCallback,  // cert_verify alone decides
};

// The inputs of one TLS context.
struct ContextOptions {
  bool server = false;
  std::uint16_t min_version = 0;  // protocol numbers (0x0301 = TLS 1.0)
  std::uint16_t max_version = 0;
  bool legacy_versions = false;   // TLS 1.0/1.1 configured explicitly: lower the security level
  std::vector<std::uint16_t> cipher_suites;  // IANA numbers; empty: the engine's defaults
  std::vector<std::uint16_t> curves;         // IANA group numbers; empty: the engine's defaults
  const Certificate* certificate = nullptr;
  std::shared_ptr<CertPool> roots;       // client trust; null: the system roots
  std::shared_ptr<CertPool> client_cas;  // server trust for client certificates
  PeerVerify verify = PeerVerify::kEngine;
  int client_auth = 0;     // server: 0 none, 3 verify when given, 4 required
  int renegotiation = 0;   // client: 0 never, 1 once, 2 freely
  // Replaces the engine's chain verification when verify is kCallback;
  // returns 1 to accept. It may record its error in SessionOf(ctx)->verify_error.
  std::function<int(X509_STORE_CTX*)> cert_verify;
};

struct Context {
  std::shared_ptr<SSL_CTX> ctx;
  std::optional<base::Error> error;  // the settings cannot work with this engine
  int max_renegotiations = 0;
};

Context BuildContext(const ContextOptions& opts);

// Client settings for a context that another library made, so that its
// connections are set up and verified as ours are: libcurl hands its
// context to CURLOPT_SSL_CTX_FUNCTION before it connects.
struct ContextSettings {
  ContextOptions options;          // client side
  std::string server_name;         // the name the peer's certificate must carry
  bool check_host = false;         // the engine's chain verification checks server_name
  // A settings error detected when they were made (an empty server name in
  // a mode that checks it); applying fails with it.
  std::optional<base::Error> error;
};

// Applies s to ctx: versions, suites, curves, the client certificate, the
// trust store (replacing what the context held; the system roots when none
// is given), the peer verification and the host-name check, the
// renegotiation policy. Connections made from ctx get a session carrying the
// server name, so verification callbacks see it. Fails when the settings
// cannot work with this engine.
base::Status ApplyContext(SSL_CTX* ctx, const ContextSettings& s);

}  // namespace platform::tls
