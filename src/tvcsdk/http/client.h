#pragma once

// Execute: one attempt of a request over the process's shared HTTP/1.1
// transport (libcurl). Nothing here retries; that is the client's.
//
// The transport keeps idle connections for reuse: each is a libcurl multi
// handle with one easy handle, used by one thread at a time and kept per
// scheme, host and proxy (at most 500 idle per host, none idle longer than
// 1200 s). libcurl documents sharing one connection cache between threads as
// unsafe, so connections are handed between threads with their handles
// instead; the DNS cache is shared. Settings of every exchange: connect 30 s,
// the request's own time limit (body included), 60 s for the response
// headers once the request is written, an abort when no byte moves for 600
// s, gzip answers decoded, no proxy unless the request names one (the
// environment is never read), no redirects, HTTPS verified against the
// system roots with the server's name checked. A request may bring TLS
// settings of its own, refuse reuse, repeat header lines and decline gzip
// (the agent manager's client).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/tls/tls.h"
#include "tvcsdk/http/request.h"

namespace tvcsdk::http {

// The detail of a failed exchange (no answer, or its body cut off): the
// libcurl result code. Its text names the method, the URL and the reason.
struct TransportError {
  int code = 0;
};

// A received response. The body is open: the caller reads it (until end of
// input) and closes it, which hands the connection back for reuse; a body
// closed early costs the connection.
class Response {
 public:
  int StatusCode() const { return status_code_; }
  // "404 Not Found".
  const std::string& StatusText() const { return status_text_; }
  // "HTTP/1.1".
  const std::string& Protocol() const { return protocol_; }
  std::chrono::nanoseconds ElapsedTime() const { return elapsed_; }
  // As announced; -1 when it was not, or when the body arrives decoded from
  // gzip (its Content-Length and Content-Encoding are then dropped).
  std::int64_t ContentLength() const { return content_length_; }
  const BodyPtr& Body() const { return body_; }
  // The first value, the name matched without regard to case; empty when
  // absent.
  std::string GetHeader(std::string_view name) const;
  // Each received name (in canonical form, "X-Tvc-Request-Id") with its
  // first value.
  std::map<std::string, std::string> GetHeaders() const;
  // Every header line in the order received, names in canonical form.
  const std::vector<std::pair<std::string, std::string>>& HeaderLines() const { return headers_; }

 private:
  friend class Exchange;
  int status_code_ = 0;
  std::string status_text_;
  std::string protocol_;
  std::chrono::nanoseconds elapsed_{};
  std::int64_t content_length_ = -1;
  std::vector<std::pair<std::string, std::string>> headers_;
  BodyPtr body_;
};

// One attempt. A transport failure (no response) closes every idle
// connection and returns the failure with a TransportError detail. A status
// of 400 or above to a "PUT" or "POST" closes every idle connection, and the
// connection it came on is not reused. Headers go out as set, except: "Host"
// is the map's value or else the request's host; one "Content-Length" of the
// body's length (0 for a POST, PUT or PATCH without a body); libcurl's own
// "Accept" and "Expect" are left out unless set. A CR, LF or NUL in a header
// name or value is refused before anything is sent.
base::Result<Response> Execute(Request& request);

// Closes every idle connection of the shared transport.
void CloseIdleConnections();

// Trusts exactly roots for HTTPS in place of the system's (tests with a CA
// of their own); null restores the system roots. Closes idle connections.
void SetTrustedRootsForTesting(std::shared_ptr<platform::tls::CertPool> roots);

// The whole body, at most limit bytes: more fails with "http: body exceeds
// <limit> bytes", at once when the announced length (the response's
// ContentLength) says so; that length also sizes the buffer once. Closes
// the body.
base::Result<std::string> ReadBody(ReadCloser& body, std::size_t limit, std::int64_t announced = -1);

// Reads and drops what is left of a body nobody needs, so its connection
// can serve the next exchange, then closes it. A body longer than limit, or
// slower than wait, is closed there, and its connection goes with it.
void DrainBody(ReadCloser& body, std::size_t limit, std::chrono::milliseconds wait);

// The header name in canonical form: the first letter and every letter
// after "-" upper case, the others lower case.
std::string CanonicalHeaderKey(std::string_view name);

// Names a header or value (of the map, then of the extra lines) that holds
// a CR, LF or NUL; empty when none does.
std::string InvalidHeader(const HeaderMap& headers,
                          const std::vector<std::pair<std::string, std::string>>& extra = {});

}  // namespace tvcsdk::http
