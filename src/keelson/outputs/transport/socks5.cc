#include "keelson/outputs/transport/socks5.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>

#include "base/format.h"

namespace keelson::outputs::transport {

namespace net = platform::net;

namespace {

bool inet_pton_4(std::string_view h, unsigned char* out) { return inet_pton(AF_INET, std::string(h).c_str(), out) == 1; }
bool inet_pton_6(std::string_view h, unsigned char* out) { return inet_pton(AF_INET6, std::string(h).c_str(), out) == 1; }

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> Unescape(std::string_view s, std::string_view url) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return base::Unexpected(base::Sprintf("parse %q: invalid URL escape", url));
    const int hi = Unhex(s[i + 1]);
    const int lo = Unhex(s[i + 2]);
    if (hi < 0 || lo < 0) return base::Unexpected(base::Sprintf("parse %q: invalid URL escape", url));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

const char* ReplyText(unsigned char code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown reply code";
  }
}

base::Status ReadFull(net::Conn& c, char* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto r = c.Read(std::span<char>(p + got, n - got));
    got += r.n;
    if (got < n && r.err) return base::Unexpected(*r.err);
  }
  return {};
}

base::Status WriteAll(net::Conn& c, std::string_view b) {
  auto r = c.Write(b);
  if (r.err) return base::Unexpected(*r.err);
  return {};
}

base::Status Exchange(net::Conn& c, const ProxyURL& proxy, std::string_view host, int port) {
  auto fail = [&](std::string_view why) { return base::Unexpected(base::Sprintf("socks connect %s %s:%d: %s", proxy.host, host, port, why)); };
  std::string hello{"\x05"};
  if (proxy.user) {
    hello += std::string("\x02\x00\x02", 3);
  } else {
    hello += std::string("\x01\x00", 2);
  }
  if (auto st = WriteAll(c, hello); !st) return st;
  char sel[2];
  if (auto st = ReadFull(c, sel, 2); !st) return st;
  if (sel[0] != 5) return fail("unexpected protocol version " + std::to_string(static_cast<unsigned char>(sel[0])));
  const auto method = static_cast<unsigned char>(sel[1]);
  if (method == 0xff) return fail("no acceptable authentication methods");
  if (method == 2) {
    if (!proxy.user) return fail("unsupported authentication method 2");
    const std::string& u = *proxy.user;
    const std::string p = proxy.password.value_or("");
    if (u.empty() || u.size() > 255 || p.size() > 255) return fail("invalid username/password");
    std::string auth{"\x01"};
    auth += static_cast<char>(u.size());
    auth += u;
    auth += static_cast<char>(p.size());
    auth += p;
    if (auto st = WriteAll(c, auth); !st) return st;
    char ar[2];
    if (auto st = ReadFull(c, ar, 2); !st) return st;
    if (ar[1] != 0) return fail("username/password authentication failed");
  } else if (method != 0) {
    return fail("unsupported authentication method " + std::to_string(method));
  }

  std::string req("\x05\x01\x00", 3);
  std::array<unsigned char, 16> ip{};
  if (inet_pton_4(host, ip.data())) {
    req += '\x01';
    req.append(reinterpret_cast<char*>(ip.data()), 4);
  } else if (inet_pton_6(host, ip.data())) {
    req += '\x04';
    req.append(reinterpret_cast<char*>(ip.data()), 16);
  } else {
    if (host.empty() || host.size() > 255) return fail("FQDN too long");
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  req += static_cast<char>((port >> 8) & 0xff);
  req += static_cast<char>(port & 0xff);
  if (auto st = WriteAll(c, req); !st) return st;
  char head[4];
  if (auto st = ReadFull(c, head, 4); !st) return st;
  if (head[0] != 5) return fail("unexpected protocol version " + std::to_string(static_cast<unsigned char>(head[0])));
  if (head[1] != 0) return fail(std::string("unknown error ") + ReplyText(static_cast<unsigned char>(head[1])));
  std::size_t skip = 0;
  switch (head[3]) {
    case 1: skip = 4; break;
    case 4: skip = 16; break;
    case 3: {
      char len;
      if (auto st = ReadFull(c, &len, 1); !st) return st;
      skip = static_cast<unsigned char>(len);
      break;
    }
    default: return fail("unknown address type " + std::to_string(static_cast<unsigned char>(head[3])));
  }
  std::string bound(skip + 2, '\0');
  return ReadFull(c, bound.data(), bound.size());
}

}  // namespace

base::Result<ProxyURL> ParseProxyURL(std::string_view url) {
  ProxyURL out;
  std::string_view rest = url;
  const auto sep = rest.find("://");
  if (sep != std::string_view::npos) {
    out.scheme = std::string(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
  }
  for (char& ch : out.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (out.scheme != "socks5" && out.scheme != "socks5h") {
    return base::Unexpected("proxy: unknown scheme: " + out.scheme);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    const auto colon = info.find(':');
    auto user = Unescape(info.substr(0, colon), url);
    if (!user) return base::Unexpected(user.error());
    out.user = *user;
    if (colon != std::string_view::npos) {
      auto pass = Unescape(info.substr(colon + 1), url);
      if (!pass) return base::Unexpected(pass.error());
      out.password = *pass;
    }
  }
  std::string_view host = rest;
  std::string_view port = "1080";
  if (host.starts_with('[')) {
    const auto end = host.find(']');
    if (end == std::string_view::npos) return base::Unexpected(base::Sprintf("parse %q: missing ']' in host", url));
    if (end + 1 < host.size()) {
      if (host[end + 1] != ':') return base::Unexpected(base::Sprintf("parse %q: invalid port", url));
      port = host.substr(end + 2);
    }
    host = host.substr(1, end - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (port.empty()) port = "1080";
  for (char ch : port) {
    if (!std::isdigit(static_cast<unsigned char>(ch))) return base::Unexpected(base::Sprintf("parse %q: invalid port %q", url, port));
  }
  if (host.empty()) return base::Unexpected(base::Sprintf("parse %q: missing proxy host", url));
  out.host = net::JoinHostPort(host, port);
  return out;
}

base::Result<net::ConnPtr> DialSOCKS5(net::Dialer& forward, const ProxyURL& proxy, std::string_view network,
                                      std::string_view address, std::chrono::nanoseconds timeout) {
  if (!network.starts_with("tcp")) {
    return base::Unexpected(base::Sprintf("socks connect %s %s: network not implemented", network, address));
  }
  auto hp = net::SplitHostPort(address);
  if (!hp) return base::Unexpected(hp.error());
  int port = -1;
  if (!hp->second.empty() && hp->second.size() <= 5) {
    port = 0;
    for (char ch : hp->second) port = std::isdigit(static_cast<unsigned char>(ch)) ? port * 10 + (ch - '0') : 1 << 20;
  }
  if (port < 0 || port > 65535) return base::Unexpected(base::Sprintf("socks connect %s: invalid port", address));
  auto conn = forward.Dial(network, proxy.host);
  if (!conn) return base::Unexpected(conn.error());
  net::ConnPtr c = *conn;
  if (timeout.count() > 0) (void)c->SetDeadline(net::Clock::now() + timeout);
  if (auto st = Exchange(*c, proxy, hp->first, port); !st) {
    (void)c->Close();
    return base::Unexpected(st.error());
  }
  if (timeout.count() > 0) (void)c->SetDeadline(net::Time{});
  return c;
}

}  // namespace keelson::outputs::transport
