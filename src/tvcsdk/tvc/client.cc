#include "tvcsdk/tvc/client.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "base/format.h"
#include "tvcsdk/util/log/log.h"
#include "tvcsdk/util/util.h"

namespace tvcsdk::tvc {

namespace log = util::log;

namespace {

// Keeps every byte read from a stream that cannot go back, so a retry
// sends the same bytes again.
class ReplayReader final : public http::ReadCloser {
 public:
  explicit ReplayReader(http::BodyPtr inner) : inner_(std::move(inner)) {}
  base::IoResult Read(std::span<char> block) override {
    if (pos_ < copy_.size()) {
      const std::size_t n = std::min(block.size(), copy_.size() - pos_);
      std::memcpy(block.data(), copy_.data() + pos_, n);
      pos_ += n;
      return {n, std::nullopt};
    }
    base::IoResult r = inner_->Read(block);
    copy_.append(block.data(), r.n);
    pos_ += r.n;
    return r;
  }
  bool CanRewind() const override { return true; }
  bool Rewind() override {
    pos_ = 0;
    return true;
  }

 private:
  http::BodyPtr inner_;
  std::string copy_;
  std::size_t pos_ = 0;
};

// Closes the caller's body on every way out of SendRequest.
struct BodyCloser {
  http::BodyPtr body;
  ~BodyCloser() {
    if (body) body->Close();
  }
};

std::string_view Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

}  // namespace

const std::string& DefaultUserAgent() {
  static const std::string ua = base::Sprintf("tvc-sdk/0.9.6/g++%s/linux/%s", __VERSION__, Arch());
  return ua;
}

std::string TvcClientConfiguration::String() const {
  const auto creds = Credentials.Load();
  return base::Sprintf(
      "TvcClientConfiguration [\n        Endpoint=%s;\n        ProxyUrl=%s;\n        Region=%s;\n        UserAgent=%s;\n"
      "        Credentials=%v;\n        SignOption=%v;\n        RetryPolicy=%v;\n        ConnectionTimeoutInMillis=%v\n    ]",
      Endpoint, ProxyUrl, Region, UserAgent, creds ? creds->String() : std::string("<nil>"), SignOption.String(),
      Retry ? Retry->String() : std::string("<nil>"), ConnectionTimeoutInMillis.Load());
}

TvcClient::TvcClient(TvcClientConfiguration config, std::shared_ptr<const auth::Signer> signer)
    : config_(std::move(config)), signer_(signer ? std::move(signer) : std::make_shared<auth::TvcV1Signer>()) {}

std::unique_ptr<TvcClient> NewTvcClient(TvcClientConfiguration config, std::shared_ptr<const auth::Signer> signer) {
  return std::make_unique<TvcClient>(std::move(config), std::move(signer));
}

base::Status TvcClient::Prepare(TvcRequest& req) {
  req.BuildHttpRequest();
  if (req.Endpoint().empty()) req.SetEndpoint(config_.Endpoint);
  if (req.Protocol().empty()) req.SetProtocol("http");
  if (!config_.ProxyUrl.empty()) req.SetProxyUrl(config_.ProxyUrl);
  const std::int64_t secs = config_.ConnectionTimeoutInMillis.Load() / 1000;
  req.SetTimeout(static_cast<int>(std::clamp<std::int64_t>(secs, 0, std::numeric_limits<int>::max())));
  req.SetHeader("Host", req.Host());
  req.SetHeader("User-Agent", config_.UserAgent);
  req.SetHeader("x-tvc-date", util::FormatISO8601Date(util::NowUTCSeconds()));
  // libcurl would send these raw, so a caller's value could add headers.
  if (const std::string bad = http::InvalidHeader(req.Headers(), req.ExtraHeaderLines()); !bad.empty()) {
    return base::Unexpected(NewTvcClientError(base::Sprintf("header %q holds a CR, LF or NUL character", bad)));
  }
  if (const auto creds = config_.Credentials.Load()) signer_->Sign(req, *creds, config_.SignOption);
  return {};
}

base::Status TvcClient::SendRequest(TvcRequest& req, TvcResponse& resp) {
  if (req.ClientError()) return base::Unexpected(*req.ClientError());
  if (auto st = Prepare(req); !st) return st;
  log::Infof("send http request: %v", req);

  BodyCloser closer{req.Body()};
  const RetryPolicy& policy = *config_.Retry;
  const bool has_body = req.Body() && req.Length() != 0;
  if (has_body && !req.Body()->CanRewind() && policy.ShouldRetry(nullptr, 0)) {
    req.SetBody(std::make_shared<ReplayReader>(req.Body()));
  }
  // The next attempt after a pause, with the body from its start again.
  const auto again = [&](const base::Error& err, int attempt) {
    if (!config_.Sleeper(policy.GetDelayBeforeNextRetry(&err, attempt), req.StopToken())) return false;
    return !has_body || req.Body()->Rewind();
  };

  for (int n = 0;; ++n) {
    auto r = http::Execute(req);
    if (!r) {
      const base::Error& failure = r.error();
      if (!policy.ShouldRetry(&failure, n) || !again(failure, n)) {
        return base::Unexpected(NewTvcClientError(
            base::Sprintf("execute http request failed! Retried %d times, error: %v", n, failure), failure));
      }
      log::Warnf("send request failed: %v, retry for %d time(s)", failure, n + 1);
      continue;
    }
    resp.SetHttpResponse(std::move(*r));
    resp.ParseResponse();
    log::Infof("receive http response: status: %s, debugId: %s, requestId: %s, elapsed: %v", resp.StatusText(),
               resp.DebugId(), resp.RequestId(), resp.ElapsedTime());
    if (log::Default().Enabled(log::Level::kDebug)) {
      for (const auto& [name, value] : resp.Headers()) log::Debugf("%s=%s", name, value);
    }
    if (!resp.IsFail()) return {};
    const base::Error err = ServiceErrorOf(*resp.ServiceError());
    if (!policy.ShouldRetry(&err, n) || !again(err, n)) return base::Unexpected(err);
    log::Warnf("send request failed, retry for %d time(s)", n + 1);
  }
}

}  // namespace tvcsdk::tvc
