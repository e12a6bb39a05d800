/*
 * Builds DNS queries, parses replies and runs one UDP exchange. Query encodes with EncodeQuery,
 * drops datagrams that IsReplyTo turns down and passes the first match to DecodeMessage. Names
 * read from messages or put into queries share one absolute form with a trailing dot, which lets
 * the reply check compare them directly. The resolv.conf functions stand apart and produce server
 * addresses.
 */
#include "platform/net/dns/dns.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "base/format.h"
#include "platform/net/net.h"

namespace platform::net::dns {

namespace {

// The id, the flags and four counts, two bytes each.
constexpr std::size_t kHeaderSize = 12;
// The smallest question (root name, type, class) and resource record.
constexpr std::size_t kMinQuestion = 5;
// One byte of name, then type 2, class 2, TTL 4 and data length 2.
constexpr std::size_t kMinRecord = 11;
constexpr std::size_t kMaxResolvConf = 64 * 1024;

base::Error malformed(std::string_view what) { return base::Errorf("dns: malformed message: %s", what); }

// Reads big-endian: bytes 0x01 0x2C give 300. The caller must have checked that at + 1 is inside
// m. The casts stop a char above 0x7F from being sign-extended.
std::uint16_t u16(std::string_view m, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(m[at]) << 8) | static_cast<unsigned char>(m[at + 1]));
}

std::uint32_t u32(std::string_view m, std::size_t at) {
  return (static_cast<std::uint32_t>(u16(m, at)) << 16) | u16(m, at + 2);
}

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// Reads the name at pos, following compression pointers; pos moves past
// the name as written at pos. The result is absolute ("a.b.", or ".").
base::Status readName(std::string_view m, std::size_t& pos, std::string& out) {
  out.clear();
  std::size_t p = pos;
  // Once a pointer is followed, pos is already fixed just after that pointer and must not move
  // with p.
  bool jumped = false;
  int hops = 0;
  for (;;) {
    if (p >= m.size()) return base::Unexpected(malformed("name runs past the end"));
    const auto b = static_cast<unsigned char>(m[p]);
    if (b == 0) {
      if (!jumped) pos = p + 1;
      break;
    }
    if ((b & 0xC0) == 0xC0) {
      if (p + 1 >= m.size()) return base::Unexpected(malformed("cut compression pointer"));
      // The low 14 bits are an offset from the start of the message: 0xC0 0x0C points to 12, the
      // first byte after the header.
      const std::size_t target = (static_cast<std::size_t>(b & 0x3F) << 8) | static_cast<unsigned char>(m[p + 1]);
      if (!jumped) pos = p + 2;
      jumped = true;
      // Pointers may form a loop, for example one that points at itself; the hop limit ends it.
      if (++hops > kMaxPointerHops) return base::Unexpected(malformed("too many compression pointers"));
      if (target >= m.size()) return base::Unexpected(malformed("compression pointer past the end"));
      p = target;
      continue;
    }
    if ((b & 0xC0) != 0) return base::Unexpected(malformed("unknown label type"));
    // Both top bits are clear here, so b is at most 63.
    if (p + 1 + b > m.size()) return base::Unexpected(malformed("label runs past the end"));
    // The limit applies to the text form, with one dot counted for each label.
    if (out.size() + b + 1 > kMaxNameLength) return base::Unexpected(malformed("name too long"));
    out.append(m.substr(p + 1, b));
    out.push_back('.');
    p += 1 + b;
  }
  if (out.empty()) out = ".";
  return {};
}

// Folds ASCII letters only, as DNS names compare, and does not depend on the locale.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// An empty name becomes ".", the root.
std::string absolute(std::string_view name) {
  std::string n(name);
  if (n.empty() || n.back() != '.') n.push_back('.');
  return n;
}

}  // namespace

base::Result<std::string> ReverseAddr(std::string_view ip) {
  const std::string text(ip);
  unsigned char b[16];
  const char* kHex = "0123456789abcdef";
  if (inet_pton(AF_INET, text.c_str(), b) == 1) {
    return base::Sprintf("%d.%d.%d.%d.in-addr.arpa.", b[3], b[2], b[1], b[0]);
  }
  if (inet_pton(AF_INET6, text.c_str(), b) != 1) return base::Unexpected(base::Errorf("unrecognized address: %s", ip));
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(kMapped), std::end(kMapped), b)) {
    return base::Sprintf("%d.%d.%d.%d.in-addr.arpa.", b[15], b[14], b[13], b[12]);
  }
  std::string out;
  out.reserve(72);
  for (int i = 15; i >= 0; --i) {
    // Each byte gives two labels, low half first, since the whole address runs backwards: 0x2f
    // becomes "f.2.".
    out.push_back(kHex[b[i] & 0x0f]);
    out.push_back('.');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back('.');
  }
  out += "ip6.arpa.";
  return out;
}

base::Result<std::string> EncodeQuery(std::uint16_t id, std::string_view name, std::uint16_t qtype) {
  const std::string n = absolute(name);
  if (n.size() > kMaxNameLength) return base::Unexpected(base::Errorf("dns: name too long: %s", name));
  std::string out;
  out.reserve(kHeaderSize + n.size() + 6);
  put16(out, id);
  put16(out, 0x0100);  // a standard query, recursion desired
  // One question; the answer, authority and additional counts are zero.
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  if (n != ".") {
    std::size_t start = 0;
    while (start < n.size()) {
      // absolute put a dot at the end, so one is found for every label. "a.b." is written as 1 'a'
      // 1 'b' and then the closing zero byte.
      const std::size_t dot = n.find('.', start);
      const std::size_t len = dot - start;
      // An empty label, as in "a..b", would write a zero byte and end the name early; a length
      // above 63 would run into the bits that mark pointers.
      if (len == 0 || len > 63) return base::Unexpected(base::Errorf("dns: invalid name: %s", name));
      out.push_back(static_cast<char>(len));
      out.append(n, start, len);
      start = dot + 1;
    }
  }
  out.push_back('\0');
  put16(out, qtype);
  put16(out, kClassIN);
  return out;
}

// Reads the header, questions and answers, and leaves whatever follows unread. A single bad record
// fails the whole message. rcode is passed on without being judged, so a reply that reports an
// error still decodes.
base::Result<Message> DecodeMessage(std::string_view m) {
  if (m.size() < kHeaderSize) return base::Unexpected(malformed("shorter than its header"));
  Message msg;
  msg.id = u16(m, 0);
  const std::uint16_t flags = u16(m, 2);
  msg.response = (flags & 0x8000) != 0;
  msg.rcode = static_cast<std::uint8_t>(flags & 0x000F);
  const std::size_t qd = u16(m, 4), an = u16(m, 6);
  // Counts must fit the datagram before room is taken for them.
  if (qd * kMinQuestion + an * kMinRecord > m.size() - kHeaderSize) {
    return base::Unexpected(malformed("counts larger than the message"));
  }
  std::size_t pos = kHeaderSize;
  msg.questions.reserve(qd);
  for (std::size_t i = 0; i < qd; ++i) {
    Message::Question q;
    if (auto st = readName(m, pos, q.name); !st) return base::Unexpected(st.error());
    if (pos + 4 > m.size()) return base::Unexpected(malformed("cut question"));
    q.qtype = u16(m, pos);
    q.qclass = u16(m, pos + 2);
    pos += 4;
    msg.questions.push_back(std::move(q));
  }
  msg.answers.reserve(an);
  for (std::size_t i = 0; i < an; ++i) {
    Record r;
    if (auto st = readName(m, pos, r.name); !st) return base::Unexpected(st.error());
    // The ten bytes are type, class, TTL and data length.
    if (pos + 10 > m.size()) return base::Unexpected(malformed("cut resource record"));
    r.type = u16(m, pos);
    r.rclass = u16(m, pos + 2);
    r.ttl = u32(m, pos + 4);
    const std::size_t rdlength = u16(m, pos + 8);
    pos += 10;
    if (pos + rdlength > m.size()) return base::Unexpected(malformed("record data runs past the end"));
    // For these types the data is read as one name into target; other data is skipped.
    if (r.type == kTypePTR || r.type == 5 || r.type == 2) {
      std::size_t at = pos;
      // The view ends with the record but still starts at the message's first byte, so pointers
      // back to earlier names work while labels cannot run into the next record.
      if (auto st = readName(m.substr(0, pos + rdlength), at, r.target); !st) return base::Unexpected(st.error());
      // The name must fill the data exactly, or the stated length and the content disagree.
      if (at != pos + rdlength) return base::Unexpected(malformed("record data longer than its name"));
    }
    pos += rdlength;
    msg.answers.push_back(std::move(r));
  }
  return msg;
}

// Tells whether a datagram answers this very question: same id, response bit set, and the single
// question echoed with its name, type and class. Letter case in the name is ignored. A malformed
// question counts as no match, not as an error.
bool IsReplyTo(std::string_view m, std::uint16_t id, std::string_view name, std::uint16_t qtype) {
  if (m.size() < kHeaderSize || u16(m, 0) != id || (u16(m, 2) & 0x8000) == 0 || u16(m, 4) != 1) return false;
  std::size_t pos = kHeaderSize;
  std::string qname;
  if (!readName(m, pos, qname) || pos + 4 > m.size()) return false;
  return equalFold(qname, absolute(name)) && u16(m, pos) == qtype && u16(m, pos + 2) == kClassIN;
}

base::Result<Exchange> Query(std::string_view server, std::string_view name, std::uint16_t qtype,
                             std::chrono::nanoseconds timeout) {
  unsigned char idBytes[2];
  // An unpredictable id makes a forged reply harder to match.
  if (RAND_bytes(idBytes, sizeof idBytes) != 1) return base::Unexpected(base::Error("dns: no random query id"));
  const auto id = static_cast<std::uint16_t>((idBytes[0] << 8) | idBytes[1]);
  auto query = EncodeQuery(id, name, qtype);
  if (!query) return base::Unexpected(query.error());

  // A connected socket takes datagrams from the server's address only.
  auto conn = DialSocket("udp", server, timeout);
  if (!conn) return base::Unexpected(conn.error());
  // Closes the connection on every return below, whether it succeeds or fails.
  struct closer {
    ConnPtr& c;
    ~closer() { (void)c->Close(); }
  } closeOnReturn{*conn};

  const auto start = Clock::now();
  // One fixed deadline covers the write and all reads, so a stream of unrelated datagrams cannot
  // prolong the wait. It starts after dialing, which had the timeout to itself.
  if (auto st = (*conn)->SetDeadline(start + timeout); !st) return base::Unexpected(st.error());
  if (auto w = (*conn)->Write(*query); w.err) return base::Unexpected(*w.err);
  std::string buf(kMaxMessageSize, '\0');
  for (;;) {
    auto r = (*conn)->Read(std::span<char>(buf.data(), buf.size()));
    if (r.err) return base::Unexpected(*r.err);
    const std::string_view datagram(buf.data(), r.n);
    // A stray or late datagram is passed over and the wait goes on.
    if (!IsReplyTo(datagram, id, name, qtype)) continue;
    const auto rtt = Clock::now() - start;
    auto msg = DecodeMessage(datagram);
    if (!msg) return base::Unexpected(msg.error());
    return Exchange{std::move(*msg), std::chrono::duration_cast<std::chrono::nanoseconds>(rtt)};
  }
}

// Collects the nameserver entries in file order, duplicates included; other lines are ignored. No
// entries gives an empty list, not an error.
std::vector<std::string> ParseResolvConf(std::string_view text) {
  std::vector<std::string> servers;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (const std::size_t c = line.find_first_of("#;"); c != std::string_view::npos) line = line.substr(0, c);
    // Takes the next word off the front of line, and gives an empty view when none is left. The
    // carriage return counts as a blank, so CRLF files parse the same.
    const auto next = [&line]() {
      const std::size_t b = line.find_first_not_of(" \t\r");
      if (b == std::string_view::npos) return std::string_view{};
      line = line.substr(b);
      const std::size_t e = line.find_first_of(" \t\r");
      const std::string_view word = line.substr(0, e);
      line = e == std::string_view::npos ? std::string_view{} : line.substr(e);
      return word;
    };
    if (next() != "nameserver") continue;
    const std::string_view host = next();
    if (host.empty()) continue;
    servers.push_back(JoinHostPort(host, "53"));
  }
  return servers;
}

base::Result<std::vector<std::string>> ReadResolvConf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Unexpected(base::Errorf("open %s: cannot read the file", path));
  std::string text(kMaxResolvConf, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer makes read stop early, so gcount gives the true length.
  // Anything beyond 64 KiB is not looked at.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return ParseResolvConf(text);
}

}  // namespace platform::net::dns
