#pragma once

// What the providers share: the addresses of the machine's interfaces and
// the collector of a host's fact-reading steps.

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace hostprobe::providers::shared {

struct NetworkInfo {
  std::vector<std::string> IPs;   // "ip/prefix"
  std::vector<std::string> MACs;  // "00:1a:2b:3c:4d:5e"
};

// One network interface as the system lists it.
struct Interface {
  unsigned index = 0;
  std::string name;
  bool loopback = false;
  std::vector<std::string> ips;  // "ip/prefix"; no prefix when the mask is not contiguous
  std::string mac;               // empty: no hardware address
};

// Every interface, loopback and inactive ones included, in index order.
base::Result<std::vector<Interface>> Interfaces();

// Every interface, loopback and inactive ones included, in index order; an
// interface without a hardware address adds no MAC.
base::Result<NetworkInfo> Network();

// Lower-case hexadecimal pairs joined by ":".
std::string FormatMAC(const unsigned char* bytes, std::size_t n);
// The prefix length of a netmask given as its bytes; -1 when the mask is not
// a contiguous run of ones.
int PrefixLength(const unsigned char* mask, std::size_t n);

// Runs fact-reading steps in order: a failed step's error is kept (its field
// stays empty) unless its root cause is ErrNotImplemented, which skips it.
class Reader {
 public:
  void Step(const std::function<base::Status()>& step);
  // "1 error: a" / "%d errors: a; b", or nothing when every step succeeded.
  std::optional<base::Error> Err() const;

 private:
  std::vector<base::Error> errs_;
};

}  // namespace hostprobe::providers::shared
