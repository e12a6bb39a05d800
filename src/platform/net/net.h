#pragma once

// Stream and datagram connections over sockets, with deadlines (a point in
// time after which a blocked read or write fails with a timeout error), and
// the system name resolver. Every connection is held by shared_ptr: Close
// shuts the socket down (waking a reader blocked in another thread) and the
// descriptor is released only when the last holder lets go, so a reader never
// touches a reused descriptor.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace platform::net {

using Clock = std::chrono::steady_clock;
// A deadline; the zero time point means none.
using Time = Clock::time_point;

struct Addr {
  std::string network;
  std::string address;  // "host:port", IPv6 hosts bracketed
  std::string String() const { return address; }
};

// Network failures carry this detail so callers can tell a time-out from a
// broken connection through any wrapping.
struct NetErrorInfo {
  bool timeout = false;
  bool temporary = false;
};
base::Error NetError(std::string text, NetErrorInfo info, std::optional<base::Error> cause = std::nullopt);
bool IsTimeout(const base::Error& e);
bool IsTemporary(const base::Error& e);
// "use of closed network connection".
const base::Error& ErrClosed();

class Conn {
 public:
  virtual ~Conn() = default;
  // Up to block.size() bytes; end of stream is base::ErrEOF().
  virtual base::IoResult Read(std::span<char> block) = 0;
  // Writes all bytes, or reports how many went out before the failure.
  virtual base::IoResult Write(std::string_view bytes) = 0;
  virtual base::Status Close() = 0;
  virtual std::optional<Addr> LocalAddr() const = 0;
  virtual std::optional<Addr> RemoteAddr() const = 0;
  virtual base::Status SetDeadline(Time t) = 0;
  virtual base::Status SetReadDeadline(Time t) = 0;
  virtual base::Status SetWriteDeadline(Time t) = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// A connection that passes every operation to an inner one; wrappers
// override what they change.
class ConnProxy : public Conn {
 public:
  explicit ConnProxy(ConnPtr inner) : inner_(std::move(inner)) {}
  base::IoResult Read(std::span<char> block) override { return inner_->Read(block); }
  base::IoResult Write(std::string_view bytes) override { return inner_->Write(bytes); }
  base::Status Close() override { return inner_->Close(); }
  std::optional<Addr> LocalAddr() const override { return inner_->LocalAddr(); }
  std::optional<Addr> RemoteAddr() const override { return inner_->RemoteAddr(); }
  base::Status SetDeadline(Time t) override { return inner_->SetDeadline(t); }
  base::Status SetReadDeadline(Time t) override { return inner_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(Time t) override { return inner_->SetWriteDeadline(t); }
  const ConnPtr& Inner() const { return inner_; }

 protected:
  ConnPtr inner_;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual base::Result<ConnPtr> Dial(std::string_view network, std::string_view address) = 0;
};
using DialerPtr = std::shared_ptr<Dialer>;
using DialFunction = std::function<base::Result<ConnPtr>(std::string_view network, std::string_view address)>;
// Adapts a function into a Dialer.
DialerPtr DialerFunc(DialFunction f);

// Connects a socket to a literal "ip:port" address. network is one of tcp,
// tcp4, tcp6, udp, udp4, udp6; timeout 0 means none.
base::Result<ConnPtr> DialSocket(std::string_view network, std::string_view address,
                                 std::chrono::nanoseconds timeout);

// Host and port of "host:port" or "[v6]:port"; errors read
// "address <a>: missing port in address" and the like.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);
// "host:port", or "[host]:port" when host holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
bool IsIP(std::string_view host);
// The host part of a URL (a name, an IPv4 address, an IPv6 one bare or in
// brackets; no port) is this machine's loopback: "localhost" in any case,
// 127.0.0.0/8 or ::1. A name that merely begins like an address is not.
bool IsLoopbackHost(std::string_view host);

// Resolves a host name to its addresses as text; an address literal resolves
// to itself.
using Resolver = std::function<base::Result<std::vector<std::string>>(std::string_view host)>;
base::Result<std::vector<std::string>> LookupHost(std::string_view host);
Resolver SystemResolver();

// The socket address of a local "host:port" to listen on or bind: an
// address literal, a name resolved by the system (its first address), or an
// empty host for every local IPv4 address; an empty or zero port lets the
// system choose. Errors name the address.
struct BindAddress {
  int family = 0;
  std::string host;  // the literal bound
  int port = 0;
};
base::Result<BindAddress> ResolveBindAddress(std::string_view network, std::string_view address);
// The host and port of such an address as ResolveBindAddress reads them,
// without resolving or binding anything: a settings check refuses what a
// listen would ("missing port in address", "invalid port").
base::Result<std::pair<std::string, int>> SplitBindAddress(std::string_view address);

// A listening TCP socket, for servers and tests.
class Listener {
 public:
  static base::Result<std::unique_ptr<Listener>> Listen(std::string_view address);
  ~Listener();
  base::Result<ConnPtr> Accept();
  // Wakes a blocked Accept, which then fails.
  void Close();
  std::string Address() const;  // "127.0.0.1:port"
  int Port() const;

 private:
  Listener(int fd) : fd_(fd) {}
  int fd_;
};

// A bound, unconnected datagram socket: the UDP servers' socket. Reads take
// a deadline and wait with ppoll beside a wake-up descriptor, so Close ends a
// blocked read at once; the descriptors are released by the destructor only.
class PacketConn {
 public:
  // network is udp, udp4 or udp6.
  static base::Result<std::unique_ptr<PacketConn>> Listen(std::string_view network, std::string_view address);
  ~PacketConn();
  PacketConn(const PacketConn&) = delete;
  PacketConn& operator=(const PacketConn&) = delete;

  struct Datagram {
    std::size_t n = 0;          // bytes placed in the buffer
    std::size_t length = 0;     // the datagram's real length (> n when it was cut)
    std::optional<Addr> from;   // absent when the system gave no sender
    bool Truncated() const { return length > n; }
  };

  // Receives up to bufs.size() datagrams that are waiting, at least one,
  // into bufs[i] with their details in out[i]; waits for the first until
  // deadline (zero: none). Returns the number received; a time-out is a
  // NetError with timeout set, a closed socket ErrClosed().
  base::Result<std::size_t> ReadBatch(std::span<const std::span<char>> bufs, std::span<Datagram> out, Time deadline);
  base::Result<Datagram> ReadFrom(std::span<char> buf, Time deadline);
  // Asks for a receive buffer of bytes (SO_RCVBUF, or SO_RCVBUFFORCE where
  // the system's cap is lower and the process may pass it); the size the
  // socket got, which the system may have capped.
  base::Result<std::int64_t> SetReadBuffer(std::int64_t bytes);
  // Sends one datagram to address ("ip:port"); the bytes sent.
  base::Result<std::size_t> WriteTo(std::span<const char> data, std::string_view address);
  // IPv4 multicast: datagrams to a group leave through the interface that
  // holds the local address ip (IP_MULTICAST_IF).
  base::Status SetMulticastInterface(std::string_view ip);
  // IPv4 multicast: receive the group's datagrams arriving on the interface
  // that holds the local address ip (IP_ADD_MEMBERSHIP).
  base::Status JoinGroup(std::string_view group, std::string_view ip);
  // Wakes a blocked read, which then fails with ErrClosed().
  void Close();
  std::string Address() const;
  int Port() const;

 private:
  PacketConn(int fd, int wake, std::string network) : fd_(fd), wake_(wake), network_(std::move(network)) {}
  int fd_;
  int wake_;
  std::string network_;
  std::atomic<bool> closed_{false};
};

}  // namespace platform::net
