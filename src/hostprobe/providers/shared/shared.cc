/*
 * Turns the list from getifaddrs, which has one entry for each address, into one record per
 * interface, and flattens those records into the address and MAC lists of a host. Addresses and
 * masks are formatted by small helpers that signal a missing value by an empty string or -1.
 * Reader is independent of this: it gathers the errors of a provider's steps into one.
 */
#include "hostprobe/providers/shared/shared.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/format.h"
#include "hostprobe/types/types.h"
#include "platform/syserror.h"

namespace hostprobe::providers::shared {

// Two digits for each byte keep leading zeros: 0, 26, 43 gives "00:1a:2b". No bytes give an empty
// string.
std::string FormatMAC(const unsigned char* bytes, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) s += ':';
    s += base::Sprintf("%02x", static_cast<unsigned>(bytes[i]));
  }
  return s;
}

int PrefixLength(const unsigned char* mask, std::size_t n) {
  int ones = 0;
  bool zero_seen = false;
  for (std::size_t i = 0; i < n; ++i) {
    for (int b = 7; b >= 0; --b) {
      const bool one = (mask[i] >> b) & 1;
      if (one && zero_seen) return -1;
      if (one) ++ones;
      else zero_seen = true;
    }
  }
  return ones;
}

namespace {

// Any family other than AF_INET is read as IPv6, so the caller must filter first.
std::string Address(const sockaddr* addr, const sockaddr* mask) {
  char buf[INET6_ADDRSTRLEN] = {};
  const unsigned char* m = nullptr;
  std::size_t mlen = 0;
  if (addr->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
    if (::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf) == nullptr) return {};
    if (mask != nullptr) m = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr), mlen = 4;
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
    if (::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf) == nullptr) return {};
    if (mask != nullptr) m = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr), mlen = 16;
  }
  std::string s = buf;
  // An address without a usable mask is written without a prefix.
  if (m != nullptr) {
    if (const int prefix = PrefixLength(m, mlen); prefix >= 0) s += base::Sprintf("/%d", prefix);
  }
  return s;
}

}  // namespace

base::Result<std::vector<Interface>> Interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Unexpected(platform::SysError("getifaddrs", "", errno));
  std::map<std::string, Interface, std::less<>> by_name;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    Interface& itf = by_name[a->ifa_name];
    // Interface indexes start at 1, so 0 marks a record the map has just created.
    if (itf.index == 0) {
      itf.index = ::if_nametoindex(a->ifa_name);
      itf.name = a->ifa_name;
    }
    if ((a->ifa_flags & IFF_LOOPBACK) != 0) itf.loopback = true;
    // An interface without an address still keeps its record and its flags.
    if (a->ifa_addr == nullptr) continue;
    const int family = a->ifa_addr->sa_family;
    if (family == AF_INET || family == AF_INET6) {
      if (std::string ip = Address(a->ifa_addr, a->ifa_netmask); !ip.empty()) itf.ips.push_back(std::move(ip));
    } else if (family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      // sll_halen may be larger than the array it describes; the limit keeps the read inside it.
      const std::size_t n = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
      const bool all_zero = std::all_of(ll->sll_addr, ll->sll_addr + n, [](unsigned char c) { return c == 0; });
      // The loopback's all-zero address is no hardware address.
      if (n > 0 && !(all_zero && (a->ifa_flags & IFF_LOOPBACK) != 0)) itf.mac = FormatMAC(ll->sll_addr, n);
    }
  }
  ::freeifaddrs(list);
  std::vector<Interface> out;
  out.reserve(by_name.size());
  for (auto& [name, itf] : by_name) out.push_back(std::move(itf));
  // The map is ordered by name, so this restores the system's order; equal indexes stay in name
  // order.
  std::stable_sort(out.begin(), out.end(), [](const Interface& a, const Interface& b) { return a.index < b.index; });
  return out;
}

base::Result<NetworkInfo> Network() {
  auto list = Interfaces();
  if (!list) return base::Unexpected(list.error());
  NetworkInfo out;
  for (const Interface& itf : *list) {
    out.IPs.insert(out.IPs.end(), itf.ips.begin(), itf.ips.end());
    if (!itf.mac.empty()) out.MACs.push_back(itf.mac);
  }
  return out;
}

// A step must set its own field, since only its status is seen here. A failure does not stop later
// steps.
void Reader::Step(const std::function<base::Status()>& step) {
  if (auto st = step(); !st) {
    if (!st.error().Is(types::ErrNotImplemented())) errs_.push_back(st.error());
  }
}

// The errors are kept, so this may be called between steps as well as at the end.
std::optional<base::Error> Reader::Err() const {
  if (errs_.empty()) return std::nullopt;
  return base::JoinErrors(errs_);
}

}  // namespace hostprobe::providers::shared
