#pragma once

// TLS settings of ours for libcurl's connections: libcurl makes an engine
// context per connection and hands it to CURLOPT_SSL_CTX_FUNCTION, where the
// loaded settings (trust store, client certificate, versions, suites,
// curves, verification with the server-name check, pins) are applied as
// for our own connections. Each caller keeps its own rules for loading the
// settings; only applying them is shared.

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "platform/tls/tls.h"

namespace platform::tls::curltls {

// The data of CURLOPT_SSL_CTX_FUNCTION for the transfers of one setting
// (one server): made once and shared by every handle and thread that talks
// to that server. It must outlive those handles and the connections they
// keep (a share handle's connection cache), whose engine contexts call back
// into it.
class ContextFunction {
 public:
  // owner keeps alive what the settings point to (the loaded settings
  // record that holds the certificate and the pools).
  ContextFunction(ContextSettings settings, std::shared_ptr<const void> owner);

  // Sets handle up for these settings: the context function and its data,
  // libcurl's own peer and host checks off (the applied context verifies),
  // and no TLS session resumption, since libcurl could resume a session
  // that was verified under other settings. Fails for a libcurl that is not
  // built with OpenSSL.
  base::Status Install(CURL* handle) const;

  // The last failure of applying the settings or of verifying a server,
  // with the reason that libcurl's own message lacks; cleared by a
  // successful verification.
  std::optional<base::Error> LastError() const;

  // The CURLOPT_SSL_CTX_FUNCTION; userptr is a ContextFunction.
  static CURLcode Apply(CURL* handle, void* ssl_ctx, void* userptr);

 private:
  void Record(std::optional<base::Error> err) const;

  ContextSettings settings_;
  std::shared_ptr<const void> owner_;
  mutable std::mutex mu_;
  mutable std::optional<base::Error> last_;
};

}  // namespace platform::tls::curltls
