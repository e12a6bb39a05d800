#pragma once

// Agentkit's test-step TCP dialer and DialWith, for connection self-tests.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/net/net.h"

namespace agentkit::transport {

using platform::net::ConnPtr;
using platform::net::Dialer;
using platform::net::DialerFunc;
using platform::net::DialerPtr;
using platform::net::Resolver;

// The connection-test reporter of agentkit.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual void Error(std::string_view field, const base::Error& err) = 0;
  virtual void Fatal(std::string_view field, const base::Error& err) = 0;
  virtual void Info(std::string_view field, std::string_view value) = 0;
  virtual void Result(std::string_view data) = 0;
  virtual void Run(std::string_view name, const std::function<void(Driver&)>& step) = 0;
  virtual void Warn(std::string_view field, std::string_view reason) = 0;
};
Driver& NullDriver();

const base::Error& ErrNotConnected();  // "client is not connected"
const base::Error& ErrListenerClosed();  // "listener is closed"

DialerPtr TestNetDialer(Driver* d, std::chrono::nanoseconds timeout, Resolver resolver = {});
base::Result<ConnPtr> DialWith(Dialer& dialer, std::string_view network, std::string_view host,
                               const std::vector<std::string>& addresses, std::string_view port);

}  // namespace agentkit::transport
