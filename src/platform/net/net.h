#pragma once

// Stream and datagram connections over sockets, with deadlines (a point in
// time after which a blocked read or write fails with a timeout error), and
// the system name resolver. Every connection is held by shared_ptr: Close
// shuts the socket down (waking a reader blocked in another thread) and the
// descriptor is released only when the last holder lets go, so a reader never
// touches a reused descriptor.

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

// Resolves a host name to its addresses as text; an address literal resolves
// to itself.
using Resolver = std::function<base::Result<std::vector<std::string>>(std::string_view host)>;
base::Result<std::vector<std::string>> LookupHost(std::string_view host);
Resolver SystemResolver();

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

}  // namespace platform::net
