/*
 * Converts certificates and private keys between PEM, DER and OpenSSL objects, keeps pools of
 * trusted roots, and verifies certificate chains against them. PEM text goes through DecodePEM
 * block by block; the parsers pick the blocks they want and wrap the resulting OpenSSL objects in
 * owning pointers. CertPool holds each certificate both in a list and in an X509_STORE, and
 * VerifyChain uses that store or the system one. OpenSSL reports errors in a queue per thread, so
 * failure paths either drain it into the returned error or clear it, lest a later call read stale
 * entries.
 */
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "platform/tls/tls.h"

namespace platform::tls {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads the caller's bytes in place without copying them, so data must outlive it.
BioPtr MemReader(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string DrainBio(BIO* b) {
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  return n > 0 ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

// Gives OpenSSL the passphrase from the std::string in u, cut to the size of its buffer. With no
// passphrase it returns -1, which makes the read fail; without a callback of ours OpenSSL would
// prompt on the terminal.
int PassphraseCallback(char* buf, int size, int /*rwflag*/, void* u) {
  const auto* pass = static_cast<const std::string*>(u);
  if (!pass || pass->empty()) return -1;
  const int n = static_cast<int>(std::min<std::size_t>(pass->size(), static_cast<std::size_t>(size)));
  std::memcpy(buf, pass->data(), static_cast<std::size_t>(n));
  return n;
}

}  // namespace

// Empties the calling thread's error queue, oldest entry first, and joins the reasons with "; ".
// The joined text becomes the cause of an error that says what; with an empty queue the error has
// no cause. Call it before anything that clears the queue.
base::Error OpenSSLError(std::string_view what) {
  std::string text;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(e);
    if (!text.empty()) text += "; ";
    text += reason ? reason : buf;
  }
  if (text.empty()) return base::Error(std::string(what));
  return base::Error(std::string(what), base::Error(text));
}

// Takes the next block off the front of rest, skipping text before it. On failure or at the end of
// the input it returns nullopt and leaves rest as it was, so callers can loop until nullopt.
std::optional<PEMBlock> DecodePEM(std::string_view& rest) {
  if (rest.empty()) return std::nullopt;
  BioPtr bio = MemReader(rest);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  PEMBlock b{name, header ? header : "", std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  // What the BIO has not consumed is the new rest: if 400 of 1000 bytes are still pending, the
  // first 600 are removed.
  const auto left = static_cast<std::size_t>(BIO_pending(bio.get()));
  rest.remove_prefix(rest.size() - std::min(left, rest.size()));
  return b;
}

base::Result<std::string> EncodePEM(const PEMBlock& block) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (PEM_write_bio(out.get(), block.type.c_str(), block.headers.c_str(),
                    reinterpret_cast<const unsigned char*>(block.bytes.data()), static_cast<long>(block.bytes.size())) <= 0) {
    return base::Unexpected(OpenSSLError("pem: encoding failed"));
  }
  return DrainBio(out.get());
}

namespace {
constexpr std::string_view kEncryptedPKCS8 = "ENCRYPTED PRIVATE KEY";

// Unwraps an encrypted PKCS#8 key in two steps: the outer structure is parsed, then its content is
// decrypted with the passphrase. The result is encoded again as a plain "PRIVATE KEY" block.
base::Result<PEMBlock> DecryptPKCS8(const PEMBlock& block, std::string_view passphrase) {
  const auto* p = reinterpret_cast<const unsigned char*>(block.bytes.data());
  std::unique_ptr<X509_SIG, void (*)(X509_SIG*)> sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(block.bytes.size())),
                                                     X509_SIG_free);
  if (!sig) return base::Unexpected(OpenSSLError("x509: malformed encrypted PKCS#8 key"));
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, void (*)(PKCS8_PRIV_KEY_INFO*)> info(
      PKCS8_decrypt(sig.get(), passphrase.data(), static_cast<int>(passphrase.size())), PKCS8_PRIV_KEY_INFO_free);
  if (!info) {
    ERR_clear_error();
    return base::Unexpected("x509: decryption password incorrect");
  }
  unsigned char* der = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (n <= 0) return base::Unexpected(OpenSSLError("x509: cannot encode the decrypted key"));
  PEMBlock plain{"PRIVATE KEY", "", std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(n))};
  // This buffer holds the key in the clear, so it is wiped as it is freed.
  OPENSSL_clear_free(der, static_cast<std::size_t>(n));
  return plain;
}
}  // namespace

// There are two forms: PKCS#8 encryption shows in the block type, the older PEM encryption in a
// DEK-Info header. DecryptPEMBlock tells them apart by the type as well.
bool IsEncrypted(const PEMBlock& block) {
  return block.type == kEncryptedPKCS8 || block.headers.find("DEK-Info:") != std::string::npos;
}

base::Result<PEMBlock> DecryptPEMBlock(const PEMBlock& block, std::string_view passphrase) {
  if (block.type == kEncryptedPKCS8) return DecryptPKCS8(block, passphrase);
  EVP_CIPHER_INFO cipher;
  // The parser takes a mutable char*, so it works on a copy of the headers.
  std::string headers = block.headers;
  if (!PEM_get_EVP_CIPHER_INFO(headers.data(), &cipher)) {
    return base::Unexpected(OpenSSLError("x509: unknown encryption of the PEM block"));
  }
  std::string buf = block.bytes;
  long len = static_cast<long>(buf.size());
  const std::string pass(passphrase);
  // Decryption happens in place in buf, and len shrinks by the padding: 121 bytes of key arrive as
  // 128 with a 16-byte block cipher, and len goes from 128 to 121. The substr below cuts the
  // padding off.
  if (!PEM_do_header(&cipher, reinterpret_cast<unsigned char*>(buf.data()), &len, PassphraseCallback,
                     const_cast<std::string*>(&pass))) {
    ERR_clear_error();
    return base::Unexpected("x509: decryption password incorrect");
  }
  PEMBlock plain{block.type, "", buf.substr(0, static_cast<std::size_t>(len))};
  // Keep other headers; the encryption ones no longer hold.
  std::string_view hs = block.headers;
  while (!hs.empty()) {
    const auto nl = hs.find('\n');
    std::string_view line = hs.substr(0, nl);
    if (!line.starts_with("DEK-Info:") && !line.starts_with("Proc-Type:") && !line.empty()) {
      plain.headers.append(line).push_back('\n');
    }
    // The last line may lack a newline; it has been handled by now, and nl + 1 would wrap around
    // to 0 and loop forever.
    if (nl == std::string_view::npos) break;
    hs.remove_prefix(nl + 1);
  }
  return plain;
}

// Takes over the caller's reference, so the caller must not free x. ShareX509 is for borrowed
// pointers: it adds a reference of its own first.
X509Ptr AdoptX509(X509* x) { return X509Ptr(x, X509_free); }
X509Ptr ShareX509(X509* x) {
  X509_up_ref(x);
  return AdoptX509(x);
}

// Skips other block types, certificate blocks with headers and blocks whose DER does not parse,
// and reports none of them. Callers that need a certificate must check for an empty result, as
// X509KeyPair does.
std::vector<X509Ptr> ParseCertificatesPEM(std::string_view pem) {
  std::vector<X509Ptr> out;
  while (auto b = DecodePEM(pem)) {
    if (b->type != "CERTIFICATE" || !b->headers.empty()) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(b->bytes.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(b->bytes.size()));
    if (x) out.push_back(AdoptX509(x));
  }
  ERR_clear_error();
  return out;
}

// The first certificate in cert_pem must be the one that belongs to the key; the others follow it
// as its chain. The key is the first block whose type is "PRIVATE KEY" or ends in " PRIVATE KEY",
// so an "EC PARAMETERS" block before it is passed over.
base::Result<Certificate> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  Certificate c;
  c.chain = ParseCertificatesPEM(cert_pem);
  if (c.chain.empty()) return base::Unexpected("tls: failed to find any certificate in the certificate input");
  std::optional<PEMBlock> key_block;
  for (std::string_view rest = key_pem; auto b = DecodePEM(rest);) {
    if (b->type == "PRIVATE KEY" || b->type.ends_with(" PRIVATE KEY")) {
      key_block = std::move(b);
      break;
    }
  }
  if (!key_block) return base::Unexpected("tls: failed to find any private key in the key input");
  // The chosen block is written out again on its own so that OpenSSL's reader sees that key and
  // nothing else from the input.
  auto text = EncodePEM(*key_block);
  if (!text) return base::Unexpected(text.error());
  BioPtr bio = MemReader(*text);
  // With no passphrase the callback refuses, so an encrypted key ends in the parse error below.
  // Such a key has to go through DecryptPEMBlock first.
  std::string none;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, PassphraseCallback, &none);
  if (!key) {
    ERR_clear_error();
    return base::Unexpected("tls: failed to parse private key");
  }
  c.key = KeyPtr(key, EVP_PKEY_free);
  if (X509_check_private_key(c.chain[0].get(), key) != 1) {
    ERR_clear_error();
    return base::Unexpected("tls: private key does not match public key");
  }
  return c;
}

std::string CertificatesPEM(const std::vector<X509Ptr>& certs) {
  BioPtr out(BIO_new(BIO_s_mem()));
  for (const auto& c : certs) PEM_write_bio_X509(out.get(), c.get());
  return DrainBio(out.get());
}

base::Result<std::string> PrivateKeyPEM(EVP_PKEY* key) {
  if (!key) return base::Unexpected("tls: no private key");
  BioPtr out(BIO_new(BIO_s_mem()));
  // The null cipher means that the key is written unencrypted.
  if (PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Unexpected(OpenSSLError("tls: cannot encode the private key"));
  }
  return DrainBio(out.get());
}

// Accepts exactly one certificate. d2i_X509 moves p past what it has read, so a p short of the end
// means trailing bytes, and the input is refused with nullptr.
X509Ptr ParseCertificateDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x || p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
    if (x) X509_free(x);
    ERR_clear_error();
    return nullptr;
  }
  return AdoptX509(x);
}

std::string DER(X509* cert) {
  // With a null buf, i2d_X509 allocates the output itself, which is why it is released with
  // OPENSSL_free after the copy.
  unsigned char* buf = nullptr;
  const int n = i2d_X509(cert, &buf);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  OPENSSL_free(buf);
  return out;
}

std::string PublicKeyInfoDER(X509* cert) {
  unsigned char* buf = nullptr;
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &buf);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// Returns the 32 raw digest bytes, not hex text.
std::string SHA256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

bool IsCA(X509* cert) { return X509_check_ca(cert) > 0; }

CertPool::CertPool() : store_(X509_STORE_new(), X509_STORE_free) {}

void CertPool::Add(const X509Ptr& cert) {
  // OpenSSL 3.0 fills a certificate's extension cache on first use, and two
  // handshakes verifying against the same root at once can both write it:
  // fill it here, before the certificate is shared.
  (void)X509_check_purpose(cert.get(), -1, 0);
  std::lock_guard lock(mu_);
  for (const auto& c : certs_) {
    // An identical certificate is ignored, which keeps certs_ and the store in step and Size free
    // of duplicates.
    if (X509_cmp(c.get(), cert.get()) == 0) return;
  }
  certs_.push_back(cert);
  X509_STORE_add_cert(store_.get(), cert.get());
}

std::size_t CertPool::Size() const {
  std::lock_guard lock(mu_);
  return certs_.size();
}

std::vector<X509Ptr> CertPool::Certs() const {
  std::lock_guard lock(mu_);
  return certs_;
}

// Certs returns a copy made under the lock, so the encoding runs without holding it.
std::string CertPool::PEM() const { return CertificatesPEM(Certs()); }

// Hands out the live store, not a snapshot: certificates added later count for its holders too.
std::shared_ptr<X509_STORE> CertPool::Store() const {
  std::lock_guard lock(mu_);
  return store_;
}

// Built once on first use and then shared; initialization of a local static is thread-safe.
const std::shared_ptr<X509_STORE>& SystemRoots() {
  static const std::shared_ptr<X509_STORE> s = [] {
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
    X509_STORE_set_default_paths(store.get());
    ERR_clear_error();
    // The roots of the default file are loaded now: fill their extension
    // caches before handshakes share them (see CertPool::Add).
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
      // The store can also hold revocation lists, for which the certificate pointer is null.
      if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) (void)X509_check_purpose(cert, -1, 0);
    }
    return store;
  }();
  return s;
}

// Builds and checks a chain for a TLS server certificate and returns it from the leaf up to the
// root. Null roots means the system store, whereas an empty pool trusts nothing. Without at the
// current time counts, otherwise at in seconds since the epoch; an empty host_in skips the name
// check.
base::Result<std::vector<X509Ptr>> VerifyChain(X509* leaf, const std::vector<X509Ptr>& intermediates,
                                               const CertPool* roots, std::optional<std::int64_t> at,
                                               std::string_view host_in) {
  const std::shared_ptr<X509_STORE> store = roots ? roots->Store() : SystemRoots();
  // The stack borrows the intermediates, so only the stack itself is freed, not its elements. It
  // is declared before ctx so that it outlives the context that points to it.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(sk_X509_new_null(),
                                                                       [](STACK_OF(X509)* s) { sk_X509_free(s); });
  for (const auto& c : intermediates) sk_X509_push(untrusted.get(), c.get());
  std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get())) {
    return base::Unexpected(OpenSSLError("x509: cannot start verification"));
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  if (at) X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(*at));
  if (!host_in.empty()) {
    std::string host(host_in);
    // Strips the brackets of an IPv6 literal: "[::1]" has 5 characters, and substr(1, 3) leaves
    // "::1".
    if (host.size() >= 3 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    // The subject's common name is never used as a fallback, so the name must appear among the
    // alternative names.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    // Addresses and DNS names are separate kinds of alternative name, so an IP has to be set
    // through its own call to match an address entry.
    const int ok = net::IsIP(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                   : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (ok != 1) return base::Unexpected(OpenSSLError("x509: cannot set the host name to check"));
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    const int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return base::Unexpected(std::string("x509: certificate verification failed: ") + X509_verify_cert_error_string(err));
  }
  std::vector<X509Ptr> chain;
  STACK_OF(X509)* got = X509_STORE_CTX_get0_chain(ctx.get());
  // The chain belongs to ctx, which is freed on return, so each certificate gets a reference of
  // its own.
  for (int i = 0; i < sk_X509_num(got); ++i) chain.push_back(ShareX509(sk_X509_value(got, i)));
  return chain;
}

namespace {
template <class F>
void ForEachAltName(X509* cert, F&& f) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) f(sk_GENERAL_NAME_value(names, i));
  GENERAL_NAMES_free(names);
}
}  // namespace

std::vector<std::string> DNSNames(X509* cert) {
  std::vector<std::string> out;
  ForEachAltName(cert, [&](GENERAL_NAME* n) {
    if (n->type != GEN_DNS) return;
    const ASN1_STRING* s = n->d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s)));
  });
  return out;
}

std::vector<std::string> IPAddresses(X509* cert) {
  std::vector<std::string> out;
  ForEachAltName(cert, [&](GENERAL_NAME* n) {
    if (n->type != GEN_IPADD) return;
    const ASN1_STRING* s = n->d.iPAddress;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s)));
  });
  return out;
}

std::string CommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  // Searching from -1 includes the first entry, so the first common name wins if there are
  // several. A subject without one gives an empty string.
  const int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return "";
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s)));
}

}  // namespace platform::tls
