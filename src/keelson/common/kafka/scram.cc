/*
 * Carries out the client side of a SCRAM login as a small state machine over text messages.
 * ScramUser holds the credentials, hash and nonce source, and each conversation works on its own
 * copy of them. Step sends the opening message, then has Final check the server's challenge and
 * compute the proof, then has Verify compare the server's signature with the one Final stored.
 * States only move forward and a failure ends the conversation, so another attempt needs a new
 * one. SCRAMClient wraps this for callers that begin a login and then pass messages until it is
 * done.
 */
#include "keelson/common/kafka/scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <charconv>
#include <vector>

#include "base/format.h"
#include "platform/base64/base64.h"

namespace keelson::common::kafka {

const evp_md_st* SHA256() { return EVP_sha256(); }
const evp_md_st* SHA512() { return EVP_sha512(); }

namespace {

// Server messages are a few hundred bytes.
constexpr std::size_t kMaxServerMessage = 4096;

base::Error ScramError(std::string_view what) { return base::Error("SCRAM: " + std::string(what)); }

// Standard base64 with its padding, nothing else.
std::optional<std::string> DecodeBase64(std::string_view in) {
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && in[in.size() - 1 - pad] == '=') ++pad;
  // EVP_DecodeBlock tolerates surrounding whitespace, so the alphabet is checked first. An "="
  // before the counted padding fails here as well: "Q===" has two counted and a third refused.
  for (std::size_t i = 0; i < in.size() - pad; ++i) {
    const char c = in[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return std::nullopt;
  }
  std::string out(in.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes. A 24-character text ending in "==" decodes to 18
  // bytes, of which 16 are kept.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// A name as the messages carry it: "=" and "," escaped.
std::string SaslName(std::string_view name) {
  std::string out;
  // One pass over the input, so the "=" of an inserted "=2C" is not escaped again: "a=b,c" becomes
  // "a=3Db=2Cc".
  for (char c : name) {
    if (c == '=') {
      out += "=3D";
    } else if (c == ',') {
      out += "=2C";
    } else {
      out += c;
    }
  }
  return out;
}

// The result is raw bytes, not hex, and as long as the hash: 32 bytes for SHA-256, 64 for SHA-512.
// It may contain zero bytes, hence the explicit length.
std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string RandomNonce() {
  // 18 bytes are a multiple of three, so they encode to 24 characters without padding.
  unsigned char raw[18];
  // An empty nonce is the failure signal; Step refuses it through Printable, so no login starts
  // without randomness.
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  return platform::base64::Encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
}

bool Printable(std::string_view s) {
  for (char c : s) {
    // A comma would end the attribute early and change how the message is split. Bytes above 0x7e
    // fail whether char is signed or not.
    if (c < 0x21 || c > 0x7e || c == ',') return false;
  }
  return !s.empty();
}

// The views point into msg, which must outlive them. There is always at least one element, even
// for an empty message, and Verify relies on that when it takes the first.
std::vector<std::string_view> Attributes(std::string_view msg) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t comma = msg.find(',', start);
    out.push_back(msg.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

base::Result<ScramUser> ScramUser::New(HashGenerator hash, std::string_view user, std::string_view password,
                                       std::string_view authzID) {
  // The generator is called once here as well, because it may itself return null; later code uses
  // its result unchecked.
  if (hash == nullptr || hash() == nullptr) return base::Unexpected(ScramError("no hash function"));
  if (user.empty()) return base::Unexpected(ScramError("empty user name"));
  ScramUser u;
  u.hash_ = hash;
  u.user_ = user;
  u.password_ = password;
  u.authzID_ = authzID;
  u.nonce_ = RandomNonce;
  return u;
}

ScramUser ScramUser::WithNonceGenerator(std::function<std::string()> gen) const {
  ScramUser u = *this;
  u.nonce_ = std::move(gen);
  return u;
}

ScramConversation ScramUser::NewConversation() const { return ScramConversation(*this); }

base::Result<std::string> ScramConversation::Step(std::string_view challenge) {
  switch (state_) {
    case kFirst: {
      nonce_ = user_.nonce_();
      // Covers generators supplied by the caller too: an empty nonce, or one with a comma or
      // space, ends the conversation before anything is sent.
      if (!Printable(nonce_)) {
        state_ = kFailed;
        return base::Unexpected(ScramError("no client nonce"));
      }
      // Kept for Final, which must repeat exactly this header in base64. Without an authorisation
      // identity it is "n,,", which encodes to "biws".
      gs2_ = "n," + (user_.authzID_.empty() ? std::string() : "a=" + SaslName(user_.authzID_)) + ",";
      firstBare_ = "n=" + SaslName(user_.user_) + ",r=" + nonce_;
      state_ = kFinal;
      return gs2_ + firstBare_;
    }
    case kFinal: {
      auto out = Final(challenge);
      // The state changes only after Final has returned, and a refusal cannot be retried with
      // another challenge.
      state_ = out ? kVerify : kFailed;
      return out;
    }
    case kVerify: {
      auto ok = Verify(challenge);
      state_ = ok ? kDone : kFailed;
      if (!ok) return base::Unexpected(ok.error());
      return std::string();
    }
    case kDone:
    case kFailed: break;
  }
  return base::Unexpected(ScramError("the conversation has ended"));
}

base::Result<std::string> ScramConversation::Final(std::string_view serverFirst) {
  if (serverFirst.size() > kMaxServerMessage) {
    return base::Unexpected(ScramError(base::Sprintf("server-first message longer than %d bytes", kMaxServerMessage)));
  }
  const std::vector<std::string_view> attrs = Attributes(serverFirst);
  // Tested before the general shape, so that a mandatory extension gets its own error instead of
  // "malformed".
  if (!attrs.empty() && attrs[0].starts_with("m=")) {
    return base::Unexpected(ScramError("the server requires an extension this client does not know"));
  }
  // The order r, s, i is fixed. Further attributes are ignored here but still enter the signed
  // text below, since the whole message is used.
  if (attrs.size() < 3 || !attrs[0].starts_with("r=") || !attrs[1].starts_with("s=") || !attrs[2].starts_with("i=")) {
    return base::Unexpected(ScramError(base::Sprintf("malformed server-first message %q", serverFirst)));
  }
  const std::string_view nonce = attrs[0].substr(2);
  // The server must add something of its own, so a nonce equal to the client's is refused, as is
  // one with a different beginning. This ties the answer to this login.
  if (!Printable(nonce) || nonce.size() <= nonce_.size() || !nonce.starts_with(nonce_)) {
    return base::Unexpected(ScramError("the server nonce does not extend the client nonce"));
  }
  const auto salt = DecodeBase64(attrs[1].substr(2));
  if (!salt) return base::Unexpected(ScramError(base::Sprintf("salt %q is not base64", attrs[1].substr(2))));
  const std::string_view iterText = attrs[2].substr(2);
  std::uint32_t iterations = 0;
  const auto [end, ec] = std::from_chars(iterText.data(), iterText.data() + iterText.size(), iterations);
  if (ec != std::errc() || end != iterText.data() + iterText.size() || iterText.empty() || iterText[0] == '+') {
    return base::Unexpected(ScramError(base::Sprintf("iteration count %q is not a number", iterText)));
  }
  // Checked before the derivation, whose cost grows with the count. The upper bound also keeps the
  // cast to int below in range.
  if (iterations < kMinScramIterations || iterations > kMaxScramIterations) {
    return base::Unexpected(ScramError(base::Sprintf("iteration count %d is outside %d to %d", iterations,
                                                     kMinScramIterations, kMaxScramIterations)));
  }

  const EVP_MD* md = user_.hash_();
  const int size = EVP_MD_get_size(md);
  std::string salted(static_cast<std::size_t>(size), '\0');
  if (PKCS5_PBKDF2_HMAC(user_.password_.data(), static_cast<int>(user_.password_.size()),
                        reinterpret_cast<const unsigned char*>(salt->data()), static_cast<int>(salt->size()),
                        static_cast<int>(iterations), md, size, reinterpret_cast<unsigned char*>(salted.data())) != 1) {
    return base::Unexpected(ScramError("deriving the salted password failed"));
  }
  const std::string clientKey = Hmac(md, salted, "Client Key");
  const std::string storedKey = Digest(md, clientKey);
  const std::string finalBare = "c=" + platform::base64::Encode(gs2_) + ",r=" + std::string(nonce);
  // Both sides sign this text, so it must hold the messages byte for byte as exchanged. The
  // server's message is taken as received, not rebuilt from its attributes.
  const std::string authMessage = firstBare_ + "," + std::string(serverFirst) + "," + finalBare;
  const std::string clientSignature = Hmac(md, storedKey, authMessage);
  std::string proof = clientKey;
  // Both strings are one digest long. A server that holds only the stored key can compute the
  // signature, undo the XOR and hash the result to compare it with that key.
  for (std::size_t i = 0; i < proof.size(); ++i) proof[i] = static_cast<char>(proof[i] ^ clientSignature[i]);
  // Computed now, while the salted password and the signed text are at hand; only the signature is
  // kept for Verify.
  serverSignature_ = Hmac(md, Hmac(md, salted, "Server Key"), authMessage);
  // A plain memset just before the string dies could be optimised away; this call is not.
  OPENSSL_cleanse(salted.data(), salted.size());
  return finalBare + ",p=" + platform::base64::Encode(proof);
}

base::Status ScramConversation::Verify(std::string_view serverFinal) {
  if (serverFinal.size() > kMaxServerMessage) {
    return base::Unexpected(ScramError(base::Sprintf("server-final message longer than %d bytes", kMaxServerMessage)));
  }
  const std::string_view first = Attributes(serverFinal)[0];
  if (first.starts_with("e=")) {
    return base::Unexpected(ScramError("the server refused the login: " + std::string(first.substr(2))));
  }
  if (!first.starts_with("v=")) {
    return base::Unexpected(ScramError(base::Sprintf("malformed server-final message %q", serverFinal)));
  }
  const auto signature = DecodeBase64(first.substr(2));
  // The length is compared first, so the comparison stays within both buffers. CRYPTO_memcmp takes
  // the same time wherever the bytes differ.
  if (!signature || signature->size() != serverSignature_.size() ||
      CRYPTO_memcmp(signature->data(), serverSignature_.data(), serverSignature_.size()) != 0) {
    return base::Unexpected(ScramError("the server's signature does not match"));
  }
  return {};
}

base::Status SCRAMClient::Begin(std::string_view userName, std::string_view password, std::string_view authzID) {
  auto user = ScramUser::New(HashGeneratorFcn, userName, password, authzID);
  if (!user) return base::Unexpected(user.error());
  // A new Begin replaces the user and the conversation, so one client can log in again. When New
  // fails, the earlier ones stay as they were.
  Client = std::move(*user);
  ClientConversation = Client->NewConversation();
  return {};
}

base::Result<std::string> SCRAMClient::Step(std::string_view challenge) {
  if (!ClientConversation) return base::Unexpected(ScramError("Step before Begin"));
  return ClientConversation->Step(challenge);
}

// False before Begin, and true after a failed login as well; success shows in the result of Step
// or in Valid of the conversation.
bool SCRAMClient::Done() const { return ClientConversation && ClientConversation->Done(); }

}  // namespace keelson::common::kafka
