/*
 * Completes host settings into full URLs and hides passwords in URLs. MakeURL first makes sure
 * that the text has a scheme, lets Parse cut it into pieces, fills the gaps and joins the pieces
 * again without decoding or escaping them. MaskURLPassword works on the raw text through
 * FindUserInfo and does not need a URL that parses.
 */
#include "keelson/common/url.h"

#include <algorithm>

#include "base/format.h"
#include "keelson/common/config.h"

namespace keelson::common {

namespace {

// "^([a-z][a-z0-9+\-.]*)://"
bool HasScheme(std::string_view s) {
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
  std::size_t i = 1;
  while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= '0' && s[i] <= '9') || s[i] == '+' ||
                          s[i] == '-' || s[i] == '.')) {
    ++i;
  }
  return s.substr(i, 3) == "://";
}

struct URL {
  std::string scheme, userinfo, host, path, query, fragment;
  bool has_userinfo = false, has_query = false, has_fragment = false;
};

// True for empty text, so "h:" passes as a host with an empty port, which MakeURL then replaces
// with the default.
bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The text must contain "://", which MakeURL ensures; the offsets below rely on it.
base::Result<URL> Parse(std::string_view text) {
  auto fail = [&](std::string why) {
    return base::Unexpected(base::Sprintf("parse %s: %s", base::Quote(text), why));
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  URL u;
  const auto sep = text.find("://");
  u.scheme = std::string(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  // The last '@' ends the user information, the same rule as in FindUserInfo.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_userinfo = true;
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  // The colons inside the brackets belong to the address, so a port is looked for only after the
  // ']'.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !AllDigits(after.substr(1)))) {
      return fail(base::Sprintf("invalid port %s after host", base::Quote(after)));
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (!AllDigits(port)) return fail(base::Sprintf("invalid port %s after host", base::Quote(authority.substr(colon))));
  }
  u.host = std::string(authority);
  return u;
}

// Splits "host:port", "[v6]:port" or "[v6]"; no port when the text has none
// or is a bare IPv6 address.
void SplitHostPort(const std::string& hostport, std::string& host, std::string& port) {
  // Relies on Parse having checked that a ']' exists and that only a colon and digits may follow
  // it. "[::1]:9200" gives "::1" and "9200".
  if (!hostport.empty() && hostport.front() == '[') {
    const auto close = hostport.find(']');
    host = hostport.substr(1, close - 1);
    if (close + 1 < hostport.size()) port = hostport.substr(close + 2);
    return;
  }
  // More than one colon without brackets means an IPv6 address, so "::1" stays whole.
  if (std::count(hostport.begin(), hostport.end(), ':') == 1) {
    const auto colon = hostport.find(':');
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
    return;
  }
  host = hostport;
}

}  // namespace

base::Result<std::string> MakeURL(std::string_view defaultScheme, std::string_view defaultPath,
                                  std::string_view rawURL, int defaultPort) {
  std::string text;
  if (HasScheme(rawURL)) {
    text = std::string(rawURL);
  } else {
    text = base::Sprintf("%v://%v", defaultScheme.empty() ? std::string_view("http") : defaultScheme, rawURL);
  }
  auto parsed = Parse(text);
  if (!parsed) return base::Unexpected(std::move(parsed.error()));
  URL& u = *parsed;
  std::string host, port;
  if (u.host.empty()) {
    host = "localhost";
  } else {
    SplitHostPort(u.host, host, port);
    // SplitHostPort took the brackets off; without them the port could not be told from the
    // address.
    if (std::count(host.begin(), host.end(), ':') > 1 && host.find(']') == std::string::npos) {
      host = "[" + host + "]";
    }
  }
  if (port.empty()) port = std::to_string(defaultPort);
  if (u.path.empty()) u.path = std::string(defaultPath);

  std::string out = u.scheme + "://";
  if (u.has_userinfo) out += u.userinfo + "@";
  out += host + ":" + port;
  if (!u.path.empty() && u.path.front() != '/') out += '/';
  out += u.path;
  if (u.has_query) out += "?" + u.query;
  if (u.has_fragment) out += "#" + u.fragment;
  return out;
}

UserInfoSpan FindUserInfo(std::string_view url) {
  UserInfoSpan u;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return u;
  const std::size_t begin = sep + 3;
  // Stops at the end of the authority, so an '@' in the path or query is not taken for user
  // information.
  const std::size_t end = std::min(url.find_first_of("/?#", begin), url.size());
  // The last '@' of the authority: a password may hold one unescaped.
  const auto at = url.substr(begin, end - begin).rfind('@');
  if (at == std::string_view::npos) return u;
  u.begin = begin;
  u.at = begin + at;
  return u;
}

std::string MaskURLPassword(std::string_view url) {
  const UserInfoSpan u = FindUserInfo(url);
  if (u.at == std::string_view::npos) return std::string(url);
  // The first colon ends the user name; later ones are part of the password, so "u:a:b@" becomes
  // "u:xxxxx@".
  const auto colon = url.substr(u.begin, u.at - u.begin).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, u.begin + colon + 1));
  out += kMask;
  out += url.substr(u.at);
  return out;
}

}  // namespace keelson::common
