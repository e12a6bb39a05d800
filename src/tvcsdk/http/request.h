#pragma once

// One outgoing request of the cloud client, as the signer reads and extends
// it and the client sends it on every attempt. A request belongs to one
// thread at a time.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io.h"

namespace platform::tls::curltls {
class ContextFunction;
}

namespace tvcsdk::http {

// A request or response body: a byte stream read from its start, then
// closed. A stream that can go back to its start says so through Rewind, so
// a failed attempt (or libcurl's own resend on a connection that died
// idle) sends the same bytes again without a copy.
class ReadCloser : public base::ByteSource {
 public:
  virtual void Close() {}
  virtual bool CanRewind() const { return false; }
  // Back to where the stream began; false when it cannot.
  virtual bool Rewind() { return false; }
  // A body that arrives over the network fails once t has passed (an
  // earlier deadline stays); other streams ignore it.
  virtual void SetReadDeadline(std::chrono::steady_clock::time_point) {}
};
using BodyPtr = std::shared_ptr<ReadCloser>;

// Names and values as set; the maps are case-sensitive.
using HeaderMap = std::map<std::string, std::string, std::less<>>;
using ParamMap = std::map<std::string, std::string, std::less<>>;

inline constexpr std::chrono::seconds kDefaultStallTimeout{600};
inline constexpr std::chrono::milliseconds kDefaultResponseHeaderTimeout{60000};

class Request {
 public:
  const std::string& Protocol() const { return protocol_; }
  void SetProtocol(std::string p) { protocol_ = std::move(p); }
  // protocol + "://" + host, empty without a host.
  std::string Endpoint() const;
  // "scheme://rest" sets the protocol and SetHost(rest); without "://" the
  // protocol becomes "http" and the whole text goes to SetHost.
  void SetEndpoint(std::string_view endpoint);
  const std::string& Host() const { return host_; }
  // Stores the text as it is; a decimal ":port" after the first ":" sets
  // the port; a port still 0 becomes 80 for http and 443 for https.
  void SetHost(std::string host);
  int Port() const { return port_; }
  void SetPort(int p) { port_ = p; }

  const HeaderMap& Headers() const { return headers_; }
  HeaderMap& MutableHeaders() { return headers_; }
  void SetHeaders(HeaderMap h) { headers_ = std::move(h); }
  // The value under exactly that name; empty when absent.
  std::string Header(std::string_view name) const;
  void SetHeader(std::string name, std::string value) { headers_.insert_or_assign(std::move(name), std::move(value)); }

  const ParamMap& Params() const { return params_; }
  void SetParams(ParamMap p) { params_ = std::move(p); }
  std::string Param(std::string_view name) const;
  void SetParam(std::string name, std::string value) { params_.insert_or_assign(std::move(name), std::move(value)); }
  // Every "[name]" of the uri becomes value.
  void SetPathParam(std::string_view name, std::string_view value);
  // name=value pairs, both URI-encoded with "/" encoded, joined by "&"; an
  // empty value leaves "name=".
  std::string QueryString() const;

  const std::string& Method() const { return method_; }
  void SetMethod(std::string m) { method_ = std::move(m); }
  const std::string& Uri() const { return uri_; }
  void SetUri(std::string u) { uri_ = std::move(u); }
  const std::string& ProxyUrl() const { return proxy_url_; }
  void SetProxyUrl(std::string p) { proxy_url_ = std::move(p); }
  // The whole exchange's limit in seconds, body included; 0: none.
  int Timeout() const { return timeout_; }
  void SetTimeout(int seconds) { timeout_ = seconds; }

  const BodyPtr& Body() const { return body_; }
  void SetBody(BodyPtr body) { body_ = std::move(body); }
  std::int64_t Length() const { return length_; }
  void SetLength(std::int64_t n) { length_ = n; }

  // "scheme://host[:port]uri?query"; the "?" is always there.
  std::string GenerateUrl(bool add_port) const;
  // "\t<method> <url>\n" and one "\t<name>=<value>" line per header, the
  // credentials' lines ("Authorization", "x-tvc-security-token") left out.
  std::string String() const;

  // Aborts the exchange, and a body still being read, when raised.
  void SetStopToken(std::stop_token st) { stop_ = std::move(st); }
  const std::stop_token& StopToken() const { return stop_; }
  // An exchange during which no byte moves for this long fails.
  std::chrono::seconds StallTimeout() const { return stall_timeout_; }
  void SetStallTimeout(std::chrono::seconds s) { stall_timeout_ = s; }
  // The exchange, its response body included, fails with "deadline
  // exceeded" once this much time has passed since it began; 0: none. The
  // owner's own limit, beside Timeout, which the cloud client sets from its
  // configuration on every attempt.
  std::chrono::milliseconds TimeLimit() const { return time_limit_; }
  void SetTimeLimit(std::chrono::milliseconds t) { time_limit_ = t; }
  // How long the response headers may take once the request is written.
  std::chrono::milliseconds ResponseHeaderTimeout() const { return response_header_timeout_; }
  void SetResponseHeaderTimeout(std::chrono::milliseconds t) { response_header_timeout_ = t; }

  // For clients with rules of their own (the agent manager's):
  // Lines sent after the header map's, so a name can repeat; never signed.
  const std::vector<std::pair<std::string, std::string>>& ExtraHeaderLines() const { return extra_lines_; }
  void AddHeaderLine(std::string name, std::string value) { extra_lines_.emplace_back(std::move(name), std::move(value)); }
  // The caller's TLS settings for its server in place of the system roots
  // and the host's name; they must outlive the process's idle connections
  // (hold them for the life of the process, or CloseIdleConnections first).
  const std::shared_ptr<const platform::tls::curltls::ContextFunction>& TLS() const { return tls_; }
  void SetTLS(std::shared_ptr<const platform::tls::curltls::ContextFunction> tls) { tls_ = std::move(tls); }
  // False: the connection is closed after the exchange, never kept.
  bool KeepAlive() const { return keep_alive_; }
  void SetKeepAlive(bool on) { keep_alive_ = on; }
  // False: no "Accept-Encoding: gzip" and no decoding.
  bool AcceptGzip() const { return accept_gzip_; }
  void SetAcceptGzip(bool on) { accept_gzip_ = on; }

 private:
  std::string protocol_;
  std::string host_;
  int port_ = 0;
  std::string method_;
  std::string uri_;
  std::string proxy_url_;
  int timeout_ = 0;
  HeaderMap headers_;
  ParamMap params_;
  BodyPtr body_;
  std::int64_t length_ = 0;
  std::stop_token stop_;
  std::chrono::seconds stall_timeout_ = kDefaultStallTimeout;
  std::chrono::milliseconds time_limit_{0};
  std::chrono::milliseconds response_header_timeout_ = kDefaultResponseHeaderTimeout;
  std::vector<std::pair<std::string, std::string>> extra_lines_;
  std::shared_ptr<const platform::tls::curltls::ContextFunction> tls_;
  bool keep_alive_ = true;
  bool accept_gzip_ = true;
};

// A body over bytes in memory; rewinds.
class BytesReader final : public ReadCloser {
 public:
  explicit BytesReader(std::string bytes) : bytes_(std::move(bytes)) {}
  base::IoResult Read(std::span<char> block) override;
  bool CanRewind() const override { return true; }
  bool Rewind() override {
    pos_ = 0;
    return true;
  }
  std::string_view Bytes() const { return bytes_; }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

}  // namespace tvcsdk::http
