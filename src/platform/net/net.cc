/*
 * Implements TCP and UDP sockets on Linux: dialing, listening, address parsing, name look-up, and
 * reads and writes with deadlines. Address text passes through one splitter and one numeric parser
 * before it reaches a system call, and kernel addresses come back through the matching formatter.
 * Connections use non-blocking descriptors: a call tries the operation first and sleeps only when
 * the kernel has nothing ready. Closing marks the object and wakes sleepers, while the descriptor
 * itself is released by the destructor, so its number cannot be reused under a call still running
 * in another thread.
 */
#include "platform/net/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <atomic>
#include <cstring>

#include "base/format.h"
#include "platform/syserror.h"

namespace platform::net {

namespace {

// The longest single sleep in WaitFd, and so roughly the longest delay before a waiting call
// notices a close or a changed deadline.
constexpr auto kPollSlice = std::chrono::milliseconds(100);

// Deadlines are kept as plain integers so that they fit an atomic. Time{} becomes 0, which the
// waiting code takes as no deadline.
std::int64_t ToNanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
Time FromNanos(std::int64_t n) { return Time(std::chrono::nanoseconds(n)); }

// len is the size of the address family actually stored, as connect and bind expect, not the size
// of ss.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// Accepts numeric addresses only and does no look-up. The port must already be within 0 to 65535,
// because the cast keeps just 16 bits: 65536 would turn into 0.
std::optional<SockAddr> ParseSockAddr(std::string_view host, int port) {
  SockAddr a;
  std::string h(host);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
  if (inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    a.len = sizeof(sockaddr_in);
    return a;
  }
  if (inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

// Yields text that SplitHostPort can take apart again, such as "[::1]:53". Any family other than
// IPv4 and IPv6 gives an empty string, which callers have to expect.
std::string FormatSockAddr(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, std::to_string(ntohs(v4->sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
    return JoinHostPort(buf, std::to_string(ntohs(v6->sin6_port)));
  }
  return "";
}

bool IsStream(std::string_view network) { return network.starts_with("tcp"); }

// Builds the error for a failed system call and sorts its errno: ETIMEDOUT counts as a timeout,
// EAGAIN and EINTR as temporary, the rest as neither.
base::Error OpError(std::string_view op, std::string_view network, std::string_view addr,
                    std::string_view syscall, int code) {
  std::string ctx = base::Sprintf("%s %s %s", op, network, addr);
  const bool timeout = code == ETIMEDOUT;
  return NetError(ctx, NetErrorInfo{.timeout = timeout, .temporary = code == EAGAIN || code == EINTR},
                  SysError(syscall, "", code));
}

// Waits until fd is ready for events or the deadline (0: none) passes.
// Returns 0 when ready, ETIMEDOUT, or the closed state as EBADF.
int WaitFd(int fd, short events, const std::atomic<std::int64_t>& deadline, const std::atomic<bool>& closed) {
  for (;;) {
    // Both atomics are read again on each pass, so another thread can close the connection or move
    // the deadline during the wait.
    if (closed.load()) return EBADF;
    auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(kPollSlice);
    const std::int64_t d = deadline.load();
    if (d != 0) {
      const auto left = FromNanos(d) - Clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return ETIMEDOUT;
      // The last sleep is cut to the time left: with 250 ms to go the sleeps are 100, 100 and 50
      // ms, and the next pass returns ETIMEDOUT.
      slice = std::min(slice, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
    pollfd p{fd, events, 0};
    timespec ts{static_cast<time_t>(slice.count() / 1000000000), static_cast<long>(slice.count() % 1000000000)};
    const int r = ppoll(&p, 1, &ts, nullptr);
    if (r < 0 && errno != EINTR) return errno;
    // An error or hang-up on the descriptor also counts as ready; the caller's next system call
    // then reports what happened. A result of 0 only means that the slice ended.
    if (r > 0) return 0;
  }
}

// Serves connected TCP and UDP sockets alike; the network name decides how zero-length reads and
// writes are treated. The descriptor must be non-blocking, or recv and send would block beyond the
// reach of the deadlines.
class SocketConn final : public Conn {
 public:
  SocketConn(int fd, std::string network, std::string remote) : fd_(fd), network_(std::move(network)), remote_(std::move(remote)) {}
  ~SocketConn() override { ::close(fd_); }

  base::IoResult Read(std::span<char> block) override {
    for (;;) {
      if (closed_.load()) return {0, ReadErr(ErrClosed())};
      // Receiving comes before any look at the deadline, so data already queued is delivered even
      // when the deadline has passed.
      const ssize_t n = ::recv(fd_, block.data(), block.size(), 0);
      if (n > 0) return {static_cast<std::size_t>(n), std::nullopt};
      if (n == 0) {
        // Close shuts the socket down, which also makes recv return 0. Testing the flag first
        // reports a local close as such and not as the end of the peer's data.
        if (closed_.load()) return {0, ReadErr(ErrClosed())};
        // Zero bytes end a stream, unless the caller's buffer was empty. On a datagram socket they
        // are a valid empty datagram, returned without an error.
        if (IsStream(network_) && !block.empty()) return {0, base::ErrEOF()};
        return {0, std::nullopt};
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, ReadErr(SysError("read", "", errno))};
      const int w = WaitFd(fd_, POLLIN, read_deadline_, closed_);
      if (w == ETIMEDOUT) return {0, Timeout("read")};
      if (w == EBADF) return {0, ReadErr(ErrClosed())};
      if (w != 0) return {0, ReadErr(SysError("read", "", w))};
    }
  }

  // Repeats send until everything is taken and reports the bytes sent even on failure: if 6 of 10
  // bytes go out before the deadline, the result is 6 with a timeout.
  base::IoResult Write(std::string_view bytes) override {
    std::size_t done = 0;
    // The second condition lets an empty datagram be sent once, which a plain length test would
    // skip. An empty write to a stream sends nothing.
    while (done < bytes.size() || (bytes.empty() && done == 0 && !IsStream(network_))) {
      if (closed_.load()) return {done, WriteErr(ErrClosed())};
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE could
      // end the process.
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
        // done stays 0 for an empty datagram, so without this break it would be sent over and
        // over.
        if (bytes.empty()) break;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return {done, WriteErr(SysError("write", "", errno))};
      const int w = WaitFd(fd_, POLLOUT, write_deadline_, closed_);
      if (w == ETIMEDOUT) return {done, Timeout("write")};
      if (w == EBADF) return {done, WriteErr(ErrClosed())};
      if (w != 0) return {done, WriteErr(SysError("write", "", w))};
    }
    return {done, std::nullopt};
  }

  base::Status Close() override {
    // The exchange lets exactly one caller do the shutdown; later calls get the closed error. The
    // flag is set before the shutdown so that a woken reader already sees it.
    if (closed_.exchange(true)) return base::Unexpected(base::Error("close " + network_ + " " + remote_, ErrClosed()));
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

  std::optional<Addr> LocalAddr() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
    return Addr{network_, FormatSockAddr(ss)};
  }
  std::optional<Addr> RemoteAddr() const override { return Addr{network_, remote_}; }

  // Sets the two directions one after the other, not as one step. A call already waiting picks up
  // the new value at its next slice, and Time{} removes the limit.
  base::Status SetDeadline(Time t) override {
    read_deadline_ = ToNanos(t);
    write_deadline_ = ToNanos(t);
    return {};
  }
  base::Status SetReadDeadline(Time t) override {
    read_deadline_ = ToNanos(t);
    return {};
  }
  base::Status SetWriteDeadline(Time t) override {
    write_deadline_ = ToNanos(t);
    return {};
  }

 private:
  base::Error ReadErr(const base::Error& cause) const { return base::Error("read " + network_ + " " + remote_, cause); }
  base::Error WriteErr(const base::Error& cause) const { return base::Error("write " + network_ + " " + remote_, cause); }
  // Carries the timeout flag as detail, so IsTimeout recognises it without looking at the text.
  base::Error Timeout(std::string_view op) const {
    return NetError(base::Sprintf("%s %s %s: i/o timeout", op, network_, remote_), NetErrorInfo{.timeout = true});
  }

  // Stays open until the destructor, even after Close.
  const int fd_;
  const std::string network_;
  const std::string remote_;
  std::atomic<bool> closed_{false};
  // Nanoseconds since the clock's epoch, 0 for none. Atomic because they may be set while another
  // thread waits in Read or Write.
  std::atomic<std::int64_t> read_deadline_{0};
  std::atomic<std::int64_t> write_deadline_{0};
};

class FuncDialer final : public Dialer {
 public:
  explicit FuncDialer(DialFunction f) : f_(std::move(f)) {}
  base::Result<ConnPtr> Dial(std::string_view network, std::string_view address) override { return f_(network, address); }

 private:
  DialFunction f_;
};

}  // namespace

// Attaches the flags as detail to the new outer error, with the cause, if there is one,
// underneath.
base::Error NetError(std::string text, NetErrorInfo info, std::optional<base::Error> cause) {
  base::Error e = cause ? base::Error(std::move(text), *cause) : base::Error(std::move(text));
  return e.WithDetail(info);
}

// An error without this detail is not a timeout, so errors built elsewhere simply give false.
bool IsTimeout(const base::Error& e) {
  const auto* d = e.Detail<NetErrorInfo>();
  return d && d->timeout;
}
bool IsTemporary(const base::Error& e) {
  const auto* d = e.Detail<NetErrorInfo>();
  return d && d->temporary;
}

const base::Error& ErrClosed() {
  static const base::Error e("use of closed network connection");
  return e;
}

DialerPtr DialerFunc(DialFunction f) { return std::make_shared<FuncDialer>(std::move(f)); }

// Splits at the colon before the port without checking that the port is a number. "[::1]:53" gives
// "::1" and "53"; ":53" gives an empty host and "h:" an empty port, both left for the caller to
// judge.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return base::Unexpected(base::Sprintf("address %s: %s", address, why));
  };
  std::string_view host;
  std::string_view rest;
  if (address.starts_with('[')) {
    const auto end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    host = address.substr(1, end - 1);
    rest = address.substr(end + 1);
    if (rest.empty()) return fail("missing port in address");
    // After the bracket only a colon may follow: "[::1]53" lacks a port, while "[::1]x:53" is
    // reported as having too many colons.
    if (rest[0] != ':') return fail(rest.find(':') == std::string_view::npos ? "missing port in address" : "too many colons in address");
    rest.remove_prefix(1);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = address.substr(0, colon);
    // The split is at the last colon, so one left in the host means an IPv6 address without
    // brackets, such as "::1:53", where the port would be ambiguous.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    rest = address.substr(colon + 1);
  }
  if (rest.find_first_of("[]") != std::string_view::npos || host.find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected '[' or ']' in address");
  }
  return std::pair{std::string(host), std::string(rest)};
}

// The reverse of SplitHostPort: a colon in the host is taken as the sign of IPv6 and brings the
// brackets.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return base::Sprintf("[%s]:%s", host, port);
  return base::Sprintf("%s:%s", host, port);
}

bool IsIP(std::string_view host) { return ParseSockAddr(host, 0).has_value(); }

bool IsLoopbackHost(std::string_view host) {
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.size() == 9) {
    std::string lower(host);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "localhost") return true;
  }
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

base::Result<std::vector<std::string>> LookupHost(std::string_view host) {
  if (IsIP(host)) return std::vector<std::string>{std::string(host)};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string h(host);
  const int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME ? "no such host" : gai_strerror(rc);
    // Only EAI_AGAIN is marked temporary; a name that does not exist is not worth an immediate
    // retry.
    return base::Unexpected(NetError(base::Sprintf("lookup %s: %s", host, why), NetErrorInfo{.temporary = rc == EAI_AGAIN}));
  }
  std::vector<std::string> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, p->ai_addr, p->ai_addrlen);
    // Formatting and splitting again drops the port and the brackets. The dereference relies on
    // entries being IPv4 or IPv6, since another family would format as an empty string.
    auto [ip, port] = *SplitHostPort(FormatSockAddr(ss));
    // Duplicates are dropped but the resolver's order is kept, which matters to callers that take
    // the first match.
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return base::Unexpected(base::Sprintf("lookup %s: no such host", host));
  return out;
}

Resolver SystemResolver() { return [](std::string_view host) { return LookupHost(host); }; }

// Connects to a numeric address; a host name is refused as invalid, so names must be resolved
// beforehand. A timeout of zero or less means no limit of its own.
base::Result<ConnPtr> DialSocket(std::string_view network, std::string_view address, std::chrono::nanoseconds timeout) {
  const bool stream = IsStream(network);
  if (!stream && !network.starts_with("udp")) {
    return base::Unexpected(base::Sprintf("dial %s %s: unknown network %s", network, address, network));
  }
  auto hp = SplitHostPort(address);
  if (!hp) return base::Unexpected(base::Error(base::Sprintf("dial %s %s", network, address), hp.error()));
  int port = 0;
  for (char c : hp->second) {
    // The size test before each multiplication keeps the number from overflowing: "700000" stops
    // at its sixth digit with 70000 in hand. "70000" leaves the loop whole and fails the range
    // check below.
    if (c < '0' || c > '9' || port > 65535) {
      port = -1;
      break;
    }
    port = port * 10 + (c - '0');
  }
  auto sa = port >= 0 && port <= 65535 && !hp->second.empty() ? ParseSockAddr(hp->first, port) : std::nullopt;
  if (!sa) return base::Unexpected(base::Sprintf("dial %s %s: invalid address", network, address));
  const int family = sa->ss.ss_family;
  if ((network.ends_with('4') && family != AF_INET) || (network.ends_with('6') && family != AF_INET6)) {
    return base::Unexpected(base::Sprintf("dial %s %s: address family does not match the network", network, address));
  }
  const int fd = ::socket(family, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Unexpected(OpError("dial", network, address, "socket", errno));
  // The connection takes over the descriptor here, so each later return closes it without further
  // code.
  auto conn = std::make_shared<SocketConn>(fd, std::string(network), std::string(address));
  // For UDP this only fixes the peer and finishes at once; from then on the kernel passes up
  // datagrams from that peer alone. TCP normally answers EINPROGRESS and goes on in the
  // background.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa->ss), sa->len) != 0) {
    if (errno != EINPROGRESS) return base::Unexpected(OpError("dial", network, address, "connect", errno));
    std::atomic<std::int64_t> deadline{timeout.count() > 0 ? ToNanos(Clock::now() + timeout) : 0};
    std::atomic<bool> closed{false};
    const int w = WaitFd(fd, POLLOUT, deadline, closed);
    if (w == ETIMEDOUT) {
      return base::Unexpected(NetError(base::Sprintf("dial %s %s: i/o timeout", network, address), NetErrorInfo{.timeout = true}));
    }
    int err = w;
    // Becoming writable means that the attempt has ended, not that it succeeded; SO_ERROR holds
    // the outcome.
    if (err == 0) {
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err != 0) return base::Unexpected(OpError("dial", network, address, "connect", err));
  }
  if (stream) {
    // Switches off Nagle's algorithm, so small writes are not held back until earlier data is
    // acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return ConnPtr(conn);
}

// Does not resolve the host, which may be empty. An empty port passes the digit loop as 0, which
// lets the kernel choose one.
base::Result<std::pair<std::string, int>> SplitBindAddress(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return base::Unexpected(hp.error());
  int port = 0;
  // Five digits at most keep the sum under 100000, so it cannot overflow before the range check.
  if (hp->second.size() > 5) return base::Unexpected(base::Sprintf("address %s: invalid port", address));
  for (char c : hp->second) {
    if (c < '0' || c > '9') return base::Unexpected(base::Sprintf("address %s: invalid port", address));
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return base::Unexpected(base::Sprintf("address %s: invalid port", address));
  return std::pair{std::move(hp->first), port};
}

// Turns a bind address into a numeric one of the right family, looking names up if needed. Only a
// final '4' or '6' in the network name restricts the family; "tcp" and "udp" take whichever comes
// first.
base::Result<BindAddress> ResolveBindAddress(std::string_view network, std::string_view address) {
  auto hp = SplitBindAddress(address);
  if (!hp) return base::Unexpected(hp.error());
  const int port = hp->second;
  std::string host = std::move(hp->first);
  // An empty host means all interfaces: IPv6 for names ending in 6, otherwise IPv4, so ":53" on
  // "udp" binds 0.0.0.0.
  if (host.empty()) host = network.ends_with('6') ? "::" : "0.0.0.0";
  if (!IsIP(host)) {
    auto ips = LookupHost(host);
    if (!ips) return base::Unexpected(ips.error());
    // The first address of the wanted family.
    std::string chosen;
    for (const auto& ip : *ips) {
      const bool v6 = ip.find(':') != std::string::npos;
      if ((network.ends_with('4') && v6) || (network.ends_with('6') && !v6)) continue;
      chosen = ip;
      break;
    }
    if (chosen.empty()) return base::Unexpected(base::Sprintf("address %s: no suitable address found", address));
    host = chosen;
  }
  auto sa = ParseSockAddr(host, port);
  if (!sa) return base::Unexpected(base::Sprintf("address %s: invalid address", address));
  const int family = sa->ss.ss_family;
  // Names were already filtered by family above; this catches a literal address such as "::1"
  // given with "udp4".
  if ((network.ends_with('4') && family != AF_INET) || (network.ends_with('6') && family != AF_INET6)) {
    return base::Unexpected(base::Sprintf("address %s: address family does not match the network %s", address, network));
  }
  return BindAddress{family, host, port};
}

base::Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view address) {
  auto b = ResolveBindAddress("tcp", address);
  if (!b) return base::Unexpected(base::Error(base::Sprintf("listen tcp %s", address), b.error()));
  // The dereference needs no test, because ResolveBindAddress has already parsed this same host
  // and port.
  auto sa = ParseSockAddr(b->host, b->port);
  // Left blocking, unlike the connections, because Accept has no wait loop and relies on accept4
  // to sleep.
  const int fd = ::socket(sa->ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Unexpected(SysError("socket", "", errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa->ss), sa->len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return base::Unexpected(SysError("listen", address, e));
  }
  return std::unique_ptr<Listener>(new Listener(fd));
}

Listener::~Listener() { ::close(fd_); }

base::Result<ConnPtr> Listener::Accept() {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // accept4 sets the flags on the new socket itself, which does not inherit them from the listener
  // on Linux; SocketConn depends on the non-blocking one.
  const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return base::Unexpected(SysError("accept", "", errno));
  return ConnPtr(std::make_shared<SocketConn>(fd, "tcp", FormatSockAddr(ss)));
}

// On Linux the shutdown makes a blocked accept4 return with an error, so the accepting thread can
// end before the object is destroyed.
void Listener::Close() { ::shutdown(fd_, SHUT_RDWR); }

// Asks the kernel, so a listener bound to port 0 reports the port it was really given.
std::string Listener::Address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  return FormatSockAddr(ss);
}

int Listener::Port() const {
  auto hp = SplitHostPort(Address());
  if (!hp) return 0;
  int port = 0;
  for (char c : hp->second) port = port * 10 + (c - '0');
  return port;
}

// ---- datagrams ----

base::Result<std::unique_ptr<PacketConn>> PacketConn::Listen(std::string_view network, std::string_view address) {
  if (!network.starts_with("udp")) {
    return base::Unexpected(base::Sprintf("listen %s %s: unknown network %s", network, address, network));
  }
  auto b = ResolveBindAddress(network, address);
  if (!b) return base::Unexpected(base::Error(base::Sprintf("listen %s %s", network, address), b.error()));
  auto sa = ParseSockAddr(b->host, b->port);
  const int fd = ::socket(sa->ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Unexpected(OpError("listen", network, address, "socket", errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa->ss), sa->len) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Unexpected(OpError("listen", network, address, "bind", e));
  }
  // A second descriptor for ReadBatch to sleep on, so that Close can wake it at once and no short
  // polling slices are needed.
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int e = errno;
    ::close(fd);
    return base::Unexpected(OpError("listen", network, address, "eventfd", e));
  }
  return std::unique_ptr<PacketConn>(new PacketConn(fd, wake, std::string(network)));
}

PacketConn::~PacketConn() {
  ::close(fd_);
  ::close(wake_);
}

base::Result<std::size_t> PacketConn::ReadBatch(std::span<const std::span<char>> bufs, std::span<Datagram> out,
                                                Time deadline) {
  constexpr std::size_t kMaxBatch = 64;
  // The arrays below have a fixed size, so a larger request is cut: 100 buffers and 80 results
  // give a batch of 64.
  const std::size_t want = std::min({bufs.size(), out.size(), kMaxBatch});
  if (want == 0) return std::size_t{0};
  std::array<mmsghdr, kMaxBatch> msgs;
  std::array<iovec, kMaxBatch> iov;
  std::array<sockaddr_storage, kMaxBatch> from;
  // Only failures name the local address.
  auto local = [this] { return Address(); };
  for (;;) {
    if (closed_.load()) return base::Unexpected(base::Error("read " + network_ + " " + local(), ErrClosed()));
    // The headers are rebuilt on every pass because the kernel writes lengths and flags back into
    // them.
    for (std::size_t i = 0; i < want; ++i) {
      iov[i] = iovec{bufs[i].data(), bufs[i].size()};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    // MSG_TRUNC makes each length the datagram's real one.
    const int n = ::recvmmsg(fd_, msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (n > 0) {
      for (int i = 0; i < n; ++i) {
        // For a 1500-byte datagram and a 512-byte buffer, length becomes 1500 and n 512, which is
        // how a caller sees the cut.
        const std::size_t len = msgs[i].msg_len;
        out[i].length = len;
        out[i].n = std::min(len, bufs[i].size());
        if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) == 0) out[i].length = out[i].n;
        // The caller may reuse its results, so an old sender must not survive when this datagram
        // has none.
        out[i].from.reset();
        if (msgs[i].msg_hdr.msg_namelen > 0) {
          std::string a = FormatSockAddr(from[i]);
          if (!a.empty()) out[i].from = Addr{network_, std::move(a)};
        }
      }
      return static_cast<std::size_t>(n);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Unexpected(OpError("read", network_, local(), "recvmmsg", errno));
    }
    // Nothing waiting: sleep on the socket and the wake-up descriptor.
    std::array<pollfd, 2> p{pollfd{fd_, POLLIN, 0}, pollfd{wake_, POLLIN, 0}};
    timespec ts{};
    timespec* tsp = nullptr;
    // Reached only when nothing was queued, so waiting datagrams are still returned after the
    // deadline. Time{} leaves the pointer null, and ppoll then sleeps without limit.
    if (deadline != Time{}) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        return base::Unexpected(
            NetError(base::Sprintf("read %s %s: i/o timeout", network_, local()), NetErrorInfo{.timeout = true}));
      }
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts = timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      tsp = &ts;
    }
    // Which descriptor woke it does not matter: the loop tests the closed flag first and then
    // tries to receive. An interrupted sleep also starts over, with the time left worked out anew.
    const int r = ::ppoll(p.data(), p.size(), tsp, nullptr);
    if (r < 0 && errno != EINTR) return base::Unexpected(OpError("read", network_, local(), "ppoll", errno));
  }
}

// A batch of one. ReadBatch returns 0 only for an empty request, so success here means that d was
// filled.
base::Result<PacketConn::Datagram> PacketConn::ReadFrom(std::span<char> buf, Time deadline) {
  const std::span<char> bufs[1] = {buf};
  Datagram d;
  auto n = ReadBatch(bufs, std::span<Datagram>(&d, 1), deadline);
  if (!n) return base::Unexpected(n.error());
  return d;
}

base::Result<std::int64_t> PacketConn::SetReadBuffer(std::int64_t bytes) {
  // The kernel doubles what it is given, for its bookkeeping.
  if (bytes <= 0 || bytes > std::numeric_limits<int>::max() / 2) {
    return base::Unexpected(base::Sprintf("set read buffer: %d bytes out of range", bytes));
  }
  const int v = static_cast<int>(bytes);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &v, sizeof v) != 0) {
    return base::Unexpected(OpError("set", network_, Address(), "setsockopt", errno));
  }
  // Halves the kernel's figure to make it comparable with the request: if a limit caps the size at
  // 200000, the kernel reports 400000 and this gives 200000. An unreadable option counts as 0.
  auto got = [this]() -> std::int64_t {
    int have = 0;
    socklen_t len = sizeof have;
    if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &have, &len) != 0) return 0;
    return have / 2;
  };
  std::int64_t have = got();
  // Above net.core.rmem_max only with CAP_NET_ADMIN; without it the capped
  // size stands.
  if (have < bytes && ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &v, sizeof v) == 0) have = got();
  return have;
}

// Takes a numeric address with a port, as DialSocket does. It does not wait for room in the send
// buffer: EAGAIN goes back to the caller, marked temporary.
base::Result<std::size_t> PacketConn::WriteTo(std::span<const char> data, std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return base::Unexpected(base::Error(base::Sprintf("write %s %s", network_, address), hp.error()));
  int port = 0;
  for (char c : hp->second) {
    if (c < '0' || c > '9' || port > 65535) {
      port = -1;
      break;
    }
    port = port * 10 + (c - '0');
  }
  auto sa = port >= 0 && port <= 65535 && !hp->second.empty() ? ParseSockAddr(hp->first, port) : std::nullopt;
  if (!sa) return base::Unexpected(base::Sprintf("write %s %s: invalid address", network_, address));
  for (;;) {
    const ssize_t n =
        ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa->ss), sa->len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return base::Unexpected(OpError("write", network_, address, "sendto", errno));
  }
}

namespace {

std::optional<in_addr> IPv4Of(std::string_view ip) {
  in_addr a{};
  if (::inet_pton(AF_INET, std::string(ip).c_str(), &a) != 1) return std::nullopt;
  return a;
}

}  // namespace

// Picks the interface for outgoing multicast by its own IPv4 address; receiving is set up
// separately by JoinGroup.
base::Status PacketConn::SetMulticastInterface(std::string_view ip) {
  auto a = IPv4Of(ip);
  if (!a) return base::Unexpected(base::Sprintf("set multicast interface %s: not an IPv4 address", ip));
  if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &*a, sizeof *a) != 0) {
    return base::Unexpected(OpError("set", network_, Address(), "setsockopt", errno));
  }
  return {};
}

// Both addresses must be IPv4. The membership belongs to the socket, and the kernel drops it when
// the descriptor is closed.
base::Status PacketConn::JoinGroup(std::string_view group, std::string_view ip) {
  auto g = IPv4Of(group);
  auto a = IPv4Of(ip);
  if (!g || !a) return base::Unexpected(base::Sprintf("join group %s on %s: not an IPv4 address", group, ip));
  ip_mreq m{};
  m.imr_multiaddr = *g;
  m.imr_interface = *a;
  if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
    return base::Unexpected(OpError("join", network_, Address(), "setsockopt", errno));
  }
  return {};
}

void PacketConn::Close() {
  // The flag goes up before the wake-up, so a reader that wakes finds it set. ReadBatch does not
  // drain the eventfd, which therefore stays readable and wakes every waiter, including one that
  // starts to sleep later.
  if (closed_.exchange(true)) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

std::string PacketConn::Address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  return FormatSockAddr(ss);
}

int PacketConn::Port() const {
  auto hp = SplitHostPort(Address());
  if (!hp) return 0;
  int port = 0;
  // The digits come from a 16-bit port formatted here, so neither a digit nor a range check is
  // needed.
  for (char c : hp->second) port = port * 10 + (c - '0');
  return port;
}

}  // namespace platform::net
