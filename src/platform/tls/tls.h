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
// Whether the block is encrypted with legacy PEM encryption (a DEK-Info header).
bool IsEncrypted(const PEMBlock& block);
// Decrypts a legacy encrypted block; the result carries no encryption headers.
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
  // A store holding the pool's certificates as of now, for one verification.
  std::shared_ptr<X509_STORE> Store() const;

 private:
  mutable std::mutex mu_;
  std::vector<X509Ptr> certs_;
  std::shared_ptr<X509_STORE> store_;
};

// Verifies leaf with the intermediates against roots (none: the system
// roots) for server authentication and returns the verified chain.
// at: the verification time (seconds since the epoch), none for now.
base::Result<std::vector<X509Ptr>> VerifyChain(X509* leaf, const std::vector<X509Ptr>& intermediates,
                                               const CertPool* roots, std::optional<std::int64_t> at = std::nullopt);
std::string Base64(std::string_view data);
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
  std::vector<X509Ptr> peer_certificates;
  std::vector<std::vector<X509Ptr>> verified_chains;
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

}  // namespace platform::tls
