/*
 * Holds named secrets in a map and keeps them in one sealed file. Loading goes through Decrypt and
 * ParseSecrets; saving goes through SerializeSecrets and Encrypt into a temporary file, which then
 * replaces the real one. Store and Delete change only the map and set dirty_, so their effect
 * reaches the disk with the next Save, while Create writes at once. The public operations take mu_
 * themselves, and DoSave relies on its caller holding it exclusively.
 */
#include "keelson/keystore/keystore.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/jsontext.h"
#include "base/slashpath.h"
#include "keelson/common/file/file.h"
#include "keelson/logp/logp.h"
#include "platform/fs.h"
#include "platform/base64/base64.h"

namespace keelson::keystore {
namespace {

constexpr std::string_view kVersion = "v1";
// Decrypt cuts the file by these lengths, and the file records neither them nor the round count.
// Changing one makes existing "v1" files unreadable.
constexpr std::size_t kSaltLen = 64;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr int kIterations = 10000;
constexpr std::size_t kKeyLen = 32;

// Reports the oldest queued error and drops the rest, so that a leftover entry is not blamed for a
// later failure.
std::string OpenSSLError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown cipher error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Standard alphabet with padding; line breaks are skipped.
base::Result<std::string> Base64Decode(std::string_view in) {
  std::string clean;
  clean.reserve(in.size());
  for (const char c : in) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  // EVP_DecodeBlock works on whole groups of four characters. Empty input passes and decodes to an
  // empty string.
  if (clean.size() % 4 != 0) return base::Unexpected("illegal base64 data: length is not a multiple of 4");
  std::string out(clean.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return base::Unexpected("illegal base64 data");
  std::size_t len = static_cast<std::size_t>(n);
  // The block decoder counts padding as zero bytes.
  if (!clean.empty() && clean.back() == '=') --len;
  // "QQ==" is first counted as 3 bytes and the two pads bring it down to 1; "QUI=" ends at 2.
  if (clean.size() >= 2 && clean[clean.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

// The same pass phrase and salt give the same key, which is how Decrypt gets back the key Encrypt
// used. An empty pass phrase is accepted. The caller has to wipe the result.
base::Result<std::string> DeriveKey(std::string_view password, std::string_view salt) {
  std::string key(kKeyLen, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        kIterations, EVP_sha512(), static_cast<int>(kKeyLen),
                        reinterpret_cast<unsigned char*>(key.data())) != 1) {
    return base::Unexpected(OpenSSLError());
  }
  return key;
}

// Frees the context on every return path. Creation can fail, so users check ctx for null before
// the first call. Must not be copied, as both copies would free the same context.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Wipes the derived key and plaintext copies that go out of scope.
struct Wipe {
  // A reference, so the guard must be declared after the string it wipes and be destroyed before
  // it. OPENSSL_cleanse is used because a plain memset on dying memory may be optimized away.
  std::string& s;
  ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
};

// write may take fewer bytes than offered, so the loop drops what was taken and offers the rest;
// an interrupted call is simply repeated.
base::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(std::string("write: ") + ::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void WarnEmptyPassword(const std::string& path) {
  logp::NewLogger("keystore")
      .Warnf("The keystore %s is saved without a pass phrase: anyone who can read the file can read its "
             "secrets. Set keystore.password to protect it.",
             path);
}

}  // namespace

const base::Error& ErrKeyDoesntExists() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const base::Error e("cannot retrieve the key");
  return e;
}

// Values may hold any bytes, which JSON text cannot, hence the Base64. The secret "1" under "a"
// becomes {"a":{"value":"MQ=="}} and a line feed.
std::string SerializeSecrets(const std::map<std::string, std::string, std::less<>>& secrets) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : secrets) {
    if (!first) out += ',';
    first = false;
    base::AppendJSONString(out, k, true);
    out += ":{\"value\":";
    base::AppendJSONString(out, platform::base64::Encode(v), true);
    out += '}';
  }
  out += "}\n";
  return out;
}

base::Result<std::map<std::string, std::string, std::less<>>> ParseSecrets(std::string_view json) {
  // The false turns exceptions off; malformed text gives a discarded value, tested on the next
  // line.
  const nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) return base::Unexpected("the keystore data is not valid JSON");
  if (!doc.is_object()) return base::Unexpected("the keystore data is not a JSON object");
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& [key, entry] : doc.items()) {
    std::string value;
    if (!entry.is_object()) return base::Unexpected("the keystore entry '" + key + "' is not an object");
    // An entry whose "value" is absent or null is kept, with an empty secret; a value of another
    // type fails the whole parse.
    if (const auto it = entry.find("value"); it != entry.end() && !it->is_null()) {
      if (!it->is_string()) return base::Unexpected("the value of keystore entry '" + key + "' is not a text");
      auto decoded = Base64Decode(it->get<std::string>());
      if (!decoded) return base::Unexpected(base::Error("the value of keystore entry '" + key + "'", decoded.error()));
      value = std::move(*decoded);
    }
    out.emplace(key, std::move(value));
  }
  return out;
}

// The three bytes "{}\n" of an empty store become 64 + 12 + 3 + 16 = 95 bytes before Base64.
// Encrypting the same text again gives different output, since salt and nonce are drawn anew.
base::Result<std::string> Encrypt(std::string_view plaintext, std::string_view password) {
  auto fail = [](base::Error e) { return base::Unexpected(base::Error("cannot encrypt the keystore", std::move(e))); };
  std::string nonce(kNonceLen, '\0');
  std::string salt(kSaltLen, '\0');
  // GCM must never see the same nonce twice under one key, so a failing random source ends the
  // call instead of falling back to fixed bytes.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(kNonceLen)) != 1 ||
      RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(kSaltLen)) != 1) {
    return fail(base::Error("random source: " + OpenSSLError()));
  }
  auto key = DeriveKey(password, salt);
  if (!key) return fail(base::Error("could not create the keystore cipher to encrypt, error: " + key.error().Text()));
  Wipe wipe_key{*key};

  CipherCtx c;
  // GCM ciphertext is as long as its plaintext; the extra room at the end takes the tag.
  std::string sealed(plaintext.size() + kTagLen, '\0');
  int len = 0;
  int fin = 0;
  // The order is fixed: choose the cipher, set the nonce length, then hand over key and nonce.
  if (c.ctx == nullptr || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1) {
    return fail(base::Error("could not create the keystore cipher to encrypt, error: " + OpenSSLError()));
  }
  // The tag exists only after the final step, and is then written straight behind the ciphertext,
  // where Decrypt looks for it.
  if (EVP_EncryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(sealed.data()), &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(sealed.data()) + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                          sealed.data() + plaintext.size()) != 1) {
    return fail(base::Error("could not read unencrypted data, error: " + OpenSSLError()));
  }
  std::string out(kVersion);
  out += platform::base64::Encode(salt + nonce + sealed);
  return out;
}

// Undoes Encrypt. The form of the file is checked before the costly key derivation, and the caller
// has to wipe the returned plaintext.
base::Result<std::string> Decrypt(std::string_view file, std::string_view password) {
  // What the file holds instead is never shown: the path may lead to a file
  // that is not ours to show.
  if (file.size() < kVersion.size() || file.substr(0, kVersion.size()) != kVersion) {
    return base::Unexpected(base::Sprintf("keystore format doesn't match expected version: '%s'", kVersion));
  }
  if (file.size() == kVersion.size()) return base::Unexpected("corrupt or empty keystore");

  auto fail = [](std::string e) { return base::Unexpected(base::Error("could not decrypt the keystore", base::Error(std::move(e)))); };
  auto block = Base64Decode(file.substr(kVersion.size()));
  if (!block) return fail("could not read all the data from the encrypted file, error: " + block.error().Text());
  // Requires at least 77 bytes, so that the cuts below stay within the block and leave some sealed
  // data.
  if (block->size() < kSaltLen + kNonceLen + 1) return fail("missing information in the file for decrypting the keystore");
  // The views below point into block, which therefore has to stay alive and unchanged until
  // decryption is done.
  const std::string_view all(*block);
  const std::string_view salt = all.substr(0, kSaltLen);
  const std::string_view nonce = all.substr(kSaltLen, kNonceLen);
  const std::string_view sealed = all.substr(kSaltLen + kNonceLen);
  // Blocks of 77 to 91 bytes end here: they have no room for a whole tag.
  if (sealed.size() < kTagLen) return fail("could not decrypt keystore data: cipher: message authentication failed");

  auto key = DeriveKey(password, salt);
  if (!key) return fail("could not create the keystore cipher to decrypt the data: " + key.error().Text());
  Wipe wipe_key{*key};
  CipherCtx c;
  if (c.ctx == nullptr || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1) {
    return fail("could not create the keystore cipher to decrypt the data: " + OpenSSLError());
  }
  // Splits the ciphertext from the tag: a block of 95 bytes has 19 sealed bytes, so n is 3.
  const std::size_t n = sealed.size() - kTagLen;
  std::string plain(n, '\0');
  int len = 0;
  int fin = 0;
  std::string tag(sealed.substr(n));
  // The tag must be set before the final step, which compares it. Until that step succeeds, the
  // bytes in plain are unverified.
  const bool ok =
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                        reinterpret_cast<const unsigned char*>(sealed.data()), static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
  if (!ok) {
    // Unverified plaintext is wiped and not returned. A wrong pass phrase and a damaged file look
    // the same to GCM, so they share one message.
    OPENSSL_cleanse(plain.data(), plain.size());
    ERR_clear_error();
    return fail("could not decrypt keystore data: cipher: message authentication failed");
  }
  return plain;
}

// Does not touch the file; Load has to follow before existing secrets are seen, as
// NewFileKeystoreWithPassword does.
FileKeystore::FileKeystore(std::string path, SecureString password)
    : path_(std::move(path)), password_(std::move(password)) {}

base::Status FileKeystore::Load() {
  std::unique_lock lock(mu_);
  auto read = common::file::ReadRegularFile(path_, kMaxKeystoreFile);
  if (!read) return base::Unexpected(read.error());
  // No file is not an error, and its directory keeps its mode.
  if (!*read) return {};
  CloseDirectory();
  const std::string& data = **read;
  auto plain = Decrypt(data, password_.Get());
  if (!plain) return base::Unexpected(base::Error(path_, plain.error()));
  Wipe wipe{*plain};
  auto secrets = ParseSecrets(*plain);
  if (!secrets) return base::Unexpected(base::Error(path_, secrets.error()));
  // Replaces the map only after decryption and parsing have both succeeded, so a failed load
  // leaves it as it was.
  secrets_ = std::move(*secrets);
  return {};
}

void FileKeystore::CloseDirectory() const {
  // Secrets sit in a directory of the owner's alone; one made wider before
  // (the data directory is 0750) is closed when a keystore is there.
  const std::string dir = base::slashpath::Dir(path_);
  // A true result means the mode was changed, false that nothing had to be done. A failure is only
  // logged, so it stops neither loading nor saving. The directory is whichever one holds path_,
  // including one chosen in the settings.
  if (auto closed = platform::RestrictDirMode(dir, 0700); !closed) {
    logp::NewLogger("keystore").Warnf("cannot restrict the keystore directory to its owner: %v", closed.error());
  } else if (*closed) {
    logp::NewLogger("keystore").Infof("The keystore directory %s is now accessible to its owner only", dir);
  }
}

// The caller must hold mu_ exclusively, since nothing is locked here. dirty_ is cleared only at
// the very end, so a save that failed can be tried again.
base::Status FileKeystore::DoSave(bool override) {
  if (!dirty_) return {};
  const std::string tmp = path_ + ".tmp";
  std::string plain = SerializeSecrets(secrets_);
  Wipe wipe{plain};
  auto sealed = Encrypt(plain, password_.Get());
  if (!sealed) return base::Unexpected(sealed.error());

  CloseDirectory();
  // A stale temporary file means an earlier save died or another one runs;
  // only an explicit override may take it over.
  if (override) ::unlink(tmp.c_str());
  // O_EXCL makes the open fail if the temporary file is still there, which is how a save without
  // override is refused. The 0600 mode applies from creation, so the file is not wider even for a
  // moment.
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::Unexpected(
        base::Sprintf("cannot open file to save the keystore to '%s', error: %s", path_, ::strerror(errno)));
  }
  base::Status written = WriteAll(fd, *sealed);
  // The data must be on disk before the file takes the real name; otherwise a crash could leave
  // that name on incomplete contents.
  if (written && ::fsync(fd) != 0) written = base::Unexpected(std::string("fsync: ") + ::strerror(errno));
  // The descriptor is closed even after a failed write, and the first error is the one kept.
  if (::close(fd) != 0 && written) written = base::Unexpected(std::string("close: ") + ::strerror(errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return base::Unexpected(base::Error(base::Sprintf("cannot write the keystore file '%s'", tmp), written.error()));
  }
  const auto replace_log = logp::RotatorLogger(logp::NewLogger("keystore"));
  // The temporary name is unlinked afterwards whatever the result, so a failed replacement does
  // not block a later save without override.
  const base::Status rotated = common::file::SafeFileRotate(path_, tmp, common::file::KeepOld::kNo, replace_log.get());
  ::unlink(tmp.c_str());
  if (!rotated) {
    return base::Unexpected(base::Sprintf("cannot replace the existing keystore, with the new keystore file at '%s', error: %s",
                                          path_, rotated.error().Text()));
  }
  if (password_.Get().empty()) WarnEmptyPassword(path_);
  dirty_ = false;
  return {};
}

// The map is emptied before the write, so after a failure this object holds no secrets even if the
// old file is still on disk. Setting dirty_ makes DoSave write although the map is empty.
base::Status FileKeystore::Create(bool override) {
  std::unique_lock lock(mu_);
  secrets_.clear();
  dirty_ = true;
  return DoSave(override);
}

base::Status FileKeystore::Delete(std::string_view key) {
  std::unique_lock lock(mu_);
  // An absent key is no error, and the store is still marked as changed, so the next Save rewrites
  // the file.
  if (const auto it = secrets_.find(key); it != secrets_.end()) secrets_.erase(it);
  dirty_ = true;
  return {};
}

// The result holds the secrets as plain text, outside SecureString and its masked rendering.
base::Result<common::Config> FileKeystore::GetConfig() {
  std::shared_lock lock(mu_);
  base::ValueMap m;
  for (const auto& [k, v] : secrets_) m.emplace(k, base::Value(v));
  return common::NewConfigFrom(base::Value(std::move(m)));
}

bool FileKeystore::IsPersisted() {
  std::unique_lock lock(mu_);
  // Asks the disk, not the map: secrets stored but not yet saved do not count. O_NONBLOCK keeps
  // the open from hanging if the path is a pipe without a writer.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Names come out in the map's sorted order and include changes not yet saved.
base::Result<std::vector<std::string>> FileKeystore::List() {
  std::shared_lock lock(mu_);
  std::vector<std::string> keys;
  keys.reserve(secrets_.size());
  for (const auto& [k, v] : secrets_) keys.push_back(k);
  return keys;
}

base::Result<SecureString> FileKeystore::Retrieve(std::string_view key) {
  std::shared_lock lock(mu_);
  const auto it = secrets_.find(key);
  if (it == secrets_.end()) return base::Unexpected(ErrKeyDoesntExists());
  // Hands out a copy, so the caller can keep it after the lock is released and the entry has
  // changed.
  return SecureString(it->second);
}

base::Status FileKeystore::Save() {
  std::unique_lock lock(mu_);
  // Passing true takes over a left-over temporary file, so an earlier save that died does not
  // block this one.
  return DoSave(true);
}

base::Status FileKeystore::Store(std::string_view key, std::string value) {
  std::unique_lock lock(mu_);
  // Replaces an existing value without asking; callers that want a question, such as the add
  // command, look the key up first.
  secrets_.insert_or_assign(std::string(key), std::move(value));
  dirty_ = true;
  return {};
}

// Returns the file still encrypted, so changes not yet saved are missing from it. Taking mu_
// exclusively keeps the read from overlapping a save through this object.
base::Result<std::string> FileKeystore::Package() {
  std::unique_lock lock(mu_);
  auto read = common::file::ReadRegularFile(path_, kMaxKeystoreFile);
  if (!read) return base::Unexpected(read.error());
  return read->value_or(std::string());
}

base::Result<std::shared_ptr<FileKeystore>> NewFileKeystoreWithPassword(std::string path, SecureString password) {
  auto ks = std::make_shared<FileKeystore>(std::move(path), std::move(password));
  // A missing file passes and gives an empty store, which the create command relies on.
  if (auto st = ks->Load(); !st) return base::Unexpected(st.error());
  return ks;
}

base::Result<std::shared_ptr<Keystore>> Factory(const common::Config& section, const std::string& default_path) {
  Config cfg;
  if (section) {
    if (auto st = section.Unpack(&cfg); !st) {
      return base::Unexpected(base::Sprintf("could not read keystore configuration, err: %v", st.error()));
    }
  }
  // Runs after unpacking, so a section without a path, or no section at all, ends up at the
  // default path.
  if (cfg.Path.empty()) cfg.Path = default_path;
  logp::Debug("keystore", "Loading file keystore from %s", cfg.Path);
  auto ks = NewFileKeystoreWithPassword(cfg.Path, SecureString(cfg.Password));
  if (!ks) return base::Unexpected(ks.error());
  return std::shared_ptr<Keystore>(std::move(*ks));
}

}  // namespace keelson::keystore
