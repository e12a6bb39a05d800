/*
 * Keeps a request's address, parameters and headers consistent and turns them into text.
 * SetEndpoint feeds SetHost, which works out the port, and GenerateUrl joins those parts with the
 * encoded query that String then prints. BytesReader at the end serves an in-memory body through a
 * moving position.
 */
#include "tvcsdk/http/request.h"

#include <charconv>
#include <cstring>

#include "base/format.h"
#include "tvcsdk/util/util.h"

namespace tvcsdk::http {

std::string Request::Endpoint() const {
  if (host_.empty()) return {};
  return protocol_ + "://" + host_;
}

void Request::SetEndpoint(std::string_view endpoint) {
  const auto sep = endpoint.find("://");
  if (sep == std::string_view::npos) {
    protocol_ = "http";
    SetHost(std::string(endpoint));
    return;
  }
  protocol_ = std::string(endpoint.substr(0, sep));
  SetHost(std::string(endpoint.substr(sep + 3)));
}

void Request::SetHost(std::string host) {
  host_ = std::move(host);
  // The whole text after the colon must parse: "h:8080" sets 8080, while "h:" and "h:80x" leave
  // port_ as it was.
  if (const auto colon = host_.find(':'); colon != std::string::npos) {
    const char* first = host_.data() + colon + 1;
    const char* last = host_.data() + host_.size();
    int p = 0;
    auto [end, ec] = std::from_chars(first, last, p);
    if (ec == std::errc() && end == last && first != last) port_ = p;
  }
  // The default fills in only a port that is still 0. It depends on protocol_, which is why
  // SetEndpoint assigns the protocol before it calls SetHost.
  if (port_ == 0) {
    if (protocol_ == "http") port_ = 80;
    if (protocol_ == "https") port_ = 443;
  }
}

std::string Request::Header(std::string_view name) const {
  const auto it = headers_.find(name);
  return it == headers_.end() ? std::string() : it->second;
}

std::string Request::Param(std::string_view name) const {
  const auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

void Request::SetPathParam(std::string_view name, std::string_view value) {
  const std::string placeholder = "[" + std::string(name) + "]";
  // The search resumes behind the inserted text, so a value that itself contains "[name]" is not
  // expanded again and the loop ends.
  for (std::size_t at = uri_.find(placeholder); at != std::string::npos; at = uri_.find(placeholder, at + value.size())) {
    uri_.replace(at, placeholder.size(), value);
  }
}

std::string Request::QueryString() const {
  std::string out;
  for (const auto& [name, value] : params_) {
    if (!out.empty()) out += '&';
    util::AppendUriEncoded(out, name, true);
    out += '=';
    util::AppendUriEncoded(out, value, true);
  }
  return out;
}

std::string Request::GenerateUrl(bool add_port) const {
  if (add_port) return base::Sprintf("%s://%s:%d%s?%s", protocol_, host_, port_, uri_, QueryString());
  return base::Sprintf("%s://%s%s?%s", protocol_, host_, uri_, QueryString());
}

std::string Request::String() const {
  std::string lines;
  for (const auto& [name, value] : headers_) {
    // The map is case-sensitive, so names are compared without case here; otherwise
    // "authorization" would be printed.
    if (util::EqualFoldASCII(name, "Authorization") || util::EqualFoldASCII(name, "x-tvc-security-token")) continue;
    if (!lines.empty()) lines += '\n';
    lines += '\t' + name + '=' + value;
  }
  return base::Sprintf("\t%s %s\n%v", method_, GenerateUrl(false), lines);
}

base::IoResult BytesReader::Read(std::span<char> block) {
  if (pos_ >= bytes_.size()) return {0, base::ErrEOF()};
  const std::size_t n = std::min(block.size(), bytes_.size() - pos_);
  std::memcpy(block.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return {n, std::nullopt};
}

}  // namespace tvcsdk::http
