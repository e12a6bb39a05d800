#pragma once

// The agent's encrypted store of named secrets: one file holding "v1" and the
// Base64 text of salt (64), nonce (12) and the AES-256-GCM sealed JSON of the
// secrets, keyed by PBKDF2-HMAC-SHA512 (10000 rounds) over the pass phrase.
// The secrets are kept and managed only; settings never read them.

#include <memory>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "keelson/common/config.h"

namespace keelson::keystore {

// Bytes that never show in a rendering: every text form is "<SecureString>".
class SecureString {
 public:
  SecureString() = default;
  explicit SecureString(std::string value) : value_(std::move(value)) {}
  const std::string& Get() const { return value_; }
  std::string String() const { return "<SecureString>"; }

 private:
  std::string value_;
};

// "cannot retrieve the key".
const base::Error& ErrKeyDoesntExists();

class Keystore {
 public:
  virtual ~Keystore() = default;
  // Replaces the secrets by none and writes the file; without override a
  // left-over temporary file makes it fail.
  virtual base::Status Create(bool override) = 0;
  virtual base::Status Delete(std::string_view key) = 0;
  // Each key mapped to its value as text.
  virtual base::Result<common::Config> GetConfig() = 0;
  virtual bool IsPersisted() = 0;
  virtual base::Result<std::vector<std::string>> List() = 0;
  virtual base::Result<SecureString> Retrieve(std::string_view key) = 0;
  // Writes the file when something changed.
  virtual base::Status Save() = 0;
  virtual base::Status Store(std::string_view key, std::string value) = 0;
};

// The `keystore` settings section.
struct Config {
  std::string Path;      // empty: the caller's default path
  std::string Password;  // the pass phrase; empty is accepted

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Path", &Config::Path).Config("path"),
        base::Field("Password", &Config::Password).Config("password"),
    };
  }
};

// A keystore file is read whole before it is decrypted; its secrets are a
// few small texts, so a larger file is damaged or not a keystore.
inline constexpr std::size_t kMaxKeystoreFile = 16 << 20;

class FileKeystore final : public Keystore {
 public:
  FileKeystore(std::string path, SecureString password);

  base::Status Create(bool override) override;
  base::Status Delete(std::string_view key) override;
  base::Result<common::Config> GetConfig() override;
  bool IsPersisted() override;
  base::Result<std::vector<std::string>> List() override;
  base::Result<SecureString> Retrieve(std::string_view key) override;
  base::Status Save() override;
  base::Status Store(std::string_view key, std::string value) override;
  // The raw file as loading reads it; empty when there is no file.
  base::Result<std::string> Package();

  const std::string& Path() const { return path_; }
  bool EmptyPassword() const { return password_.Get().empty(); }

  // Reads and decrypts the file; a missing file leaves the store empty.
  base::Status Load();

 private:
  base::Status DoSave(bool override);
  void CloseDirectory() const;

  std::shared_mutex mu_;
  const std::string path_;
  std::map<std::string, std::string, std::less<>> secrets_;
  bool dirty_ = false;
  const SecureString password_;
};

// Opens the keystore at path; a file that cannot be read or decrypted is an
// error and no keystore is made.
base::Result<std::shared_ptr<FileKeystore>> NewFileKeystoreWithPassword(std::string path, SecureString password);

// The keystore the `keystore` section names (none: all defaults); an empty
// path becomes default_path.
base::Result<std::shared_ptr<Keystore>> Factory(const common::Config& section, const std::string& default_path);

// The file format on its own, for callers that hold the bytes.
// Plaintext JSON of the secrets: sorted keys, {"value":"<base64>"}, LF.
std::string SerializeSecrets(const std::map<std::string, std::string, std::less<>>& secrets);
base::Result<std::map<std::string, std::string, std::less<>>> ParseSecrets(std::string_view json);
// "v1" + Base64(salt | nonce | sealed).
base::Result<std::string> Encrypt(std::string_view plaintext, std::string_view password);
base::Result<std::string> Decrypt(std::string_view file, std::string_view password);

}  // namespace keelson::keystore
