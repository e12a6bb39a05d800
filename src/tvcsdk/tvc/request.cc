#include "tvcsdk/tvc/request.h"

#include "tvcsdk/util/util.h"

namespace tvcsdk::tvc {

namespace {

std::string CodeOfStatus(int status, std::string_view text) {
  switch (status) {
    case 400: return "InvalidHTTPRequest";
    case 403: return "AccessDenied";
    case 412: return "PreconditionFailed";
    case 500: return "InternalError";
    default: break;
  }
  // "404 Not Found" gives "NotFound": the words after the number, joined.
  std::string code;
  bool first = true;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      if (!first) code.append(text.substr(start, i - start));
      first = false;
      start = i + 1;
    }
  }
  return code;
}

// The error body decoded into e; false when it does not decode.
bool Decode(std::string_view body, TvcServiceError& e) {
  auto v = util::ParseJSON(body);
  if (!v) return false;
  if (v->is_null()) return true;
  if (!v->is_object()) return false;
  static constexpr std::string_view kFields[] = {"Code", "Message", "RequestId", "StatusCode"};
  const auto m = util::MatchFields(*v, kFields);
  std::int64_t status = e.StatusCode;
  if (!util::ReadString(m[0], "Code", e.Code) || !util::ReadString(m[1], "Message", e.Message) ||
      !util::ReadString(m[2], "RequestId", e.RequestId) || !util::ReadInt(m[3], "StatusCode", status)) {
    return false;
  }
  if (status < INT32_MIN || status > INT32_MAX) return false;
  e.StatusCode = static_cast<int>(status);
  return true;
}

}  // namespace

void TvcRequest::SetBody(const tvc::Body& body) {
  http::Request::SetBody(body.Stream());
  SetLength(body.Size());
  if (body.Size() > 0) {
    SetHeader("Content-Md5", body.ContentMD5());
    SetHeader("Content-Length", std::to_string(body.Size()));
  }
}

void TvcRequest::BuildHttpRequest() {
  if (requestId_.empty()) requestId_ = util::NewRequestId();
  SetHeader("x-tvc-request-id", requestId_);
}

std::string TvcRequest::String() const {
  if (clientError_) return "requestId=" + requestId_ + ", client error: " + clientError_->Text();
  return "requestId=" + requestId_ + "\n" + http::Request::String();
}

std::string TvcResponse::Header(std::string_view name) const { return response_ ? response_->GetHeader(name) : std::string(); }

std::map<std::string, std::string> TvcResponse::Headers() const {
  return response_ ? response_->GetHeaders() : std::map<std::string, std::string>();
}

http::BodyPtr TvcResponse::Body() const { return response_ ? response_->Body() : nullptr; }

std::chrono::nanoseconds TvcResponse::ElapsedTime() const {
  return response_ ? response_->ElapsedTime() : std::chrono::nanoseconds(0);
}

void TvcResponse::ParseResponse() {
  serviceError_.reset();
  if (!response_) return;
  statusCode_ = response_->StatusCode();
  statusText_ = response_->StatusText();
  requestId_ = response_->GetHeader("x-tvc-request-id");
  debugId_ = response_->GetHeader("x-tvc-debug-id");
  if (statusCode_ < 300) return;

  TvcServiceError e{"", statusText_, requestId_, statusCode_};
  auto body = response_->Body() ? http::ReadBody(*response_->Body(), kMaxErrorBody) : base::Result<std::string>();
  if (statusCode_ < 400) {
    // Redirects are not followed: the answer is a failure named by its
    // status, whatever its body says.
    e.Code = CodeOfStatus(statusCode_, statusText_);
  } else if (!body || (!body->empty() && !Decode(*body, e))) {
    e = TvcServiceError{"MalformedJSON", "Service json error message decode failed", requestId_, statusCode_};
  } else if (body->empty()) {
    e.Code = CodeOfStatus(statusCode_, statusText_);
  }
  serviceError_ = std::move(e);
}

base::Result<util::Json> TvcResponse::ParseJsonBody(std::size_t limit) {
  if (!response_ || !response_->Body()) return base::Unexpected("no response body");
  auto body = http::ReadBody(*response_->Body(), limit);
  if (!body) return base::Unexpected(body.error());
  return util::ParseJSON(*body);
}

}  // namespace tvcsdk::tvc
