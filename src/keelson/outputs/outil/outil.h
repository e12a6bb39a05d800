#pragma once

// Helpers that the log-service outputs share: decrypting passwords that the
// management service encrypted, keeping a batch's failures free of repeats,
// naming the log stream of a container event, and the task's kro token.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "keelson/common/mapstr.h"

namespace keelson::outputs::outil {

// Decrypts text, the URL-safe base64 of a 16-byte IV followed by AES-128-CFB
// cipher text of PKCS#7-padded clear text, under the key derived from
// keyText (bytes 16..31 of its SHA-384 digest). An empty keyText returns
// text unchanged. A wrong key fails the padding check ("unPad error. ..."),
// so the caller can try another key. The clear text is never logged.
base::Result<std::string> CFBDecrypt(std::string_view text, std::string_view keyText);

// The failures of one batch; its text is "1 error: x" or "2 errors: x; y".
class ErrorList {
 public:
  bool Empty() const { return errors_.empty(); }
  const std::vector<base::Error>& Errors() const { return errors_; }
  void Append(base::Error e) { errors_.push_back(std::move(e)); }
  std::string Text() const;
  // The list as one error whose text is Text(); none when empty.
  std::optional<base::Error> Err() const;

 private:
  std::vector<base::Error> errors_;
};

// Appends err unless the list already holds a failure with the same text.
ErrorList PutErrNX(ErrorList list, const base::Error& err);

// "namespace_pod_container" from the metadata's meta_tags map (pod_namespace,
// pod_name, container_name); empty when meta_tags is not a map or one of
// the three is missing or not a text.
std::string GetLogStreamInDaemonSet(const common::MapStr& metadata);

// The task-ID-to-kro-token table that the agent manager keeps. Lookups may
// come from any thread; implementations lock themselves.
class KroTokenTable {
 public:
  virtual ~KroTokenTable() = default;
  // The task's token, or the empty text when there is none.
  virtual std::string Lookup(std::string_view taskID) const = 0;
};

// Installs the process's table; until then (and after installing null) every
// lookup answers the empty text.
void SetKroTokenTable(std::shared_ptr<const KroTokenTable> table);

// The kro token the agent manager recorded for the task, or "".
std::string GetUserToken(std::string_view taskID);

// A task's temporary session credentials as the agent manager keeps them.
struct SessionCredentials {
  std::string AccessKey;
  std::string SecretAccessKey;
  std::string SessionToken;
};

// The agent manager's credentials as the outputs meet them, so that outputs
// need not know the manager. Implementations are safe for any thread.
class SessionTokenSource {
 public:
  virtual ~SessionTokenSource() = default;
  // The task's stored credentials; a failure when there are none yet.
  virtual base::Result<SessionCredentials> Get(std::string_view taskID) const = 0;
  // Waits until the manager next stores credentials and answers with the
  // task's (none when the update held none for it); fails once st is raised.
  virtual base::Result<std::optional<SessionCredentials>> Request(std::string_view taskID,
                                                                  std::stop_token st) const = 0;
};

// Installs the process's source; until then Get fails with "no session
// credentials source installed" and Request waits for st.
void SetSessionTokenSource(std::shared_ptr<const SessionTokenSource> source);
std::shared_ptr<const SessionTokenSource> GetSessionTokenSource();

}  // namespace keelson::outputs::outil
