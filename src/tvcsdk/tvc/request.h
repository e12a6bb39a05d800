#pragma once

// The client's request and response records: a request of the HTTP layer
// with its id and a failure noted while it was made, and the answer with
// the service's error decoded.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tvcsdk/http/client.h"
#include "tvcsdk/http/request.h"
#include "tvcsdk/tvc/body.h"
#include "tvcsdk/tvc/errors.h"
#include "tvcsdk/util/json.h"

namespace tvcsdk::tvc {

// Error bodies are read up to this size; a longer one counts as undecodable.
inline constexpr std::size_t kMaxErrorBody = 1 << 20;
// Bodies ParseJsonBody reads at most.
inline constexpr std::size_t kMaxJSONBody = 64 << 20;

class TvcRequest : public http::Request {
 public:
  const std::string& RequestId() const { return requestId_; }
  void SetRequestId(std::string id) { requestId_ = std::move(id); }
  // A failure noted while the request was made: SendRequest returns it and
  // sends nothing.
  const std::optional<base::Error>& ClientError() const { return clientError_; }
  void SetClientError(base::Error e) { clientError_ = std::move(e); }

  using http::Request::SetBody;
  // The body's stream and size; a size above 0 also sets "Content-Md5" and
  // "Content-Length".
  void SetBody(const tvc::Body& body);
  // A new request id when there is none, sent as "x-tvc-request-id".
  void BuildHttpRequest();
  // "requestId=<id>", then ", client error: <message>" or "\n" and the
  // request's text form.
  std::string String() const;

 private:
  std::string requestId_;
  std::optional<base::Error> clientError_;
};

class TvcResponse {
 public:
  // The received status is 400 or above, or a redirect (never followed).
  bool IsFail() const { return statusCode_ >= 300; }
  int StatusCode() const { return statusCode_; }
  const std::string& StatusText() const { return statusText_; }
  const std::string& RequestId() const { return requestId_; }
  const std::string& DebugId() const { return debugId_; }
  std::string Header(std::string_view name) const;
  std::map<std::string, std::string> Headers() const;
  // The body of a success, open until read or closed; null before a
  // response arrived.
  http::BodyPtr Body() const;
  const std::optional<http::Response>& HttpResponse() const { return response_; }
  void SetHttpResponse(http::Response r) { response_ = std::move(r); }
  std::chrono::nanoseconds ElapsedTime() const;
  const std::optional<TvcServiceError>& ServiceError() const { return serviceError_; }

  // Status, request and debug ids; for a status of 400 or above the service
  // error from the body (read and closed): its JSON members matched without
  // regard to case, "MalformedJSON" when it does not decode, a code from
  // the status when it is empty. A redirect gets the code of its status
  // ("Found" for 302), its body read and closed.
  void ParseResponse();
  // One JSON value from the body, which is then closed.
  base::Result<util::Json> ParseJsonBody(std::size_t limit = kMaxJSONBody);

 private:
  int statusCode_ = 0;
  std::string statusText_;
  std::string requestId_;
  std::string debugId_;
  std::optional<http::Response> response_;
  std::optional<TvcServiceError> serviceError_;
};

}  // namespace tvcsdk::tvc
