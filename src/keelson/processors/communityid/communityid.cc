/*
 * Computes a flow hash from an event's address, protocol, port and ICMP fields and stores it under
 * a target key. New unpacks the settings over built-in defaults and builds a processor, which
 * picks its hasher once from the seed. For each event, Run leaves early if the target is present,
 * has buildFlow turn the fields into a Flow, hashes it and writes the text. Events that do not
 * describe a usable flow pass without an error; a failed write is the one failure Run reports.
 */
#include "keelson/processors/communityid/communityid.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "base/format.h"
#include "base/record.h"
#include "base/strconv.h"
#include "base/unicase.h"
#include "keelson/common/flowhash/flowhash.h"
#include "keelson/conditions/network.h"
#include "keelson/logp/logp.h"

namespace keelson::processors::communityid {

namespace {

namespace fh = common::flowhash;

// Event keys to read for each part of the flow. The initial values are the defaults, and a setting
// replaces only the key it names.
struct fieldsConfig {
  std::string source_ip = "source.ip";
  std::string source_port = "source.port";
  std::string destination_ip = "destination.ip";
  std::string destination_port = "destination.port";
  std::string iana_number = "network.iana_number";
  std::string transport = "network.transport";
  std::string icmp_type = "icmp.type";
  std::string icmp_code = "icmp.code";
  static constexpr auto Fields() {
    return std::tuple{base::Field("SourceIP", &fieldsConfig::source_ip).Config("source_ip"),
                      base::Field("SourcePort", &fieldsConfig::source_port).Config("source_port"),
                      base::Field("DestinationIP", &fieldsConfig::destination_ip).Config("destination_ip"),
                      base::Field("DestinationPort", &fieldsConfig::destination_port).Config("destination_port"),
                      base::Field("IANANumber", &fieldsConfig::iana_number).Config("iana_number"),
                      base::Field("TransportProtocol", &fieldsConfig::transport).Config("transport"),
                      base::Field("ICMPType", &fieldsConfig::icmp_type).Config("icmp_type"),
                      base::Field("ICMPCode", &fieldsConfig::icmp_code).Config("icmp_code")};
  }
};

struct config {
  fieldsConfig fields;
  std::string target = "network.community_id";
  std::uint16_t seed = 0;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Fields", &config::fields).Config("fields"),
                      base::Field("Target", &config::target).Config("target"),
                      base::Field("Seed", &config::seed).Config("seed")};
  }
};

struct transport {
  std::string_view name;
  std::uint8_t number;
};
// Matched by exact lower-case name. 58 is listed under two names, and numbers without a name here
// can still be given as digits.
constexpr std::array<transport, 11> transports = {{{"icmp", 1},
                                                   {"igmp", 2},
                                                   {"tcp", 6},
                                                   {"udp", 17},
                                                   {"gre", 47},
                                                   {"ipv6-icmp", 58},
                                                   {"icmpv6", 58},
                                                   {"eigrp", 88},
                                                   {"ospf", 89},
                                                   {"pim", 103},
                                                   {"sctp", 132}}};

std::optional<std::uint8_t> lookupTransport(std::string_view name) {
  for (const transport& t : transports) {
    if (t.name == name) return t.number;
  }
  return std::nullopt;
}

// Texts as unsigned integer literals within 16 bits; integers cut to their
// low 16 bits; anything else fails.
std::optional<std::uint16_t> tryToUint16(const base::Value& v) {
  if (auto s = v.IfString()) {
    auto n = base::ParseUint(*s);
    if (!n || *n > 0xffff) return std::nullopt;
    return static_cast<std::uint16_t>(*n);
  }
  // The cut is silent: 65616 becomes 80 and -1 becomes 65535, while the text "65616" has already
  // failed above.
  if (const std::int64_t* i = v.IfInt()) return static_cast<std::uint16_t>(static_cast<std::uint64_t>(*i));
  if (const std::uint64_t* u = v.IfUint()) return static_cast<std::uint16_t>(*u);
  return std::nullopt;
}

// Addresses as 16 bytes (IPv4 mapped), an address value as it is held.
bool tryToIP(const base::Value& v, std::string& out) {
  const conditions::IP* ip = nullptr;
  // Declared out here because ip may point into it until the bytes are copied below.
  std::optional<conditions::IP> parsed;
  if (auto s = v.IfString()) {
    parsed = conditions::ParseIP(*s);
    if (!parsed) return false;
    ip = &*parsed;
  } else if (const auto* obj = dynamic_cast<const conditions::IPValue*>(v.IfObject())) {
    ip = &obj->ip();
  } else {
    return false;
  }
  out.assign(reinterpret_cast<const char*>(ip->b.data()), ip->b.size());
  return true;
}

// Names are tried first, as written and then in lower case, so the usual spelling avoids building
// a second string. Text that is no known name, and plain numbers, go through the 16-bit
// conversion.
std::optional<std::uint8_t> tryToIANATransportProtocol(const base::Value& v) {
  if (auto s = v.IfString()) {
    if (auto n = lookupTransport(*s)) return n;
    if (auto n = lookupTransport(base::UnicodeLower(*s))) return n;
  }
  // Only the low 8 bits are kept, so 262 counts as 6 (262 - 256).
  if (auto n = tryToUint16(v)) return static_cast<std::uint8_t>(*n);
  return std::nullopt;
}

class processor final : public Processor {
 public:
  // A zero seed uses the hasher from fh::CommunityID(); another seed gets one of its own. own_
  // must stay declared ahead of hasher_, because members are initialised in declaration order and
  // hasher_ reads own_.
  explicit processor(config cfg)
      : cfg_(std::move(cfg)),
        log_(logp::NewLogger("processor.community_id")),
        own_(cfg_.seed == 0 ? nullptr
                            : fh::NewCommunityID(cfg_.seed, fh::Base64Encoding(), fh::HashAlgorithm::kSHA1)),
        hasher_(own_ ? *own_ : fh::CommunityID()) {}

  RunResult Run(drift::Event* event) override {
    // Any value at the target ends the run, even one that is no ID, and this comes before the work
    // of building a flow.
    if (event->GetValue(cfg_.target)) return RunResult::Ok(event);
    fh::Flow flow;
    if (!buildFlow(*event, flow)) return RunResult::Ok(event);
    if (auto put = event->PutValue(cfg_.target, base::Value(hasher_.Hash(flow))); !put) {
      return RunResult::Fail(event, put.error());
    }
    return RunResult::Ok(event);
  }

  std::string String() const override {
    const fieldsConfig& f = cfg_.fields;
    return base::Sprintf(
        "community_id=[target=%s, fields=[source_ip=%v, source_port=%v, destination_ip=%v, destination_port=%v, "
        "transport_protocol=%v, icmp_type=%v, icmp_code=%v], seed=%d]",
        cfg_.target, f.source_ip, f.source_port, f.destination_ip, f.destination_port, f.transport, f.icmp_type,
        f.icmp_code, cfg_.seed);
  }

 private:
  // Fills flow and returns true, or returns false as soon as a needed field is missing or
  // unconvertible. The protocol is settled before the ports because it decides which further
  // fields matter.
  bool buildFlow(const drift::Event& e, fh::Flow& flow) const {
    const fieldsConfig& f = cfg_.fields;
    auto sip = e.GetValue(f.source_ip);
    if (!sip || !tryToIP(*sip, flow.source_ip)) return false;
    auto dip = e.GetValue(f.destination_ip);
    if (!dip || !tryToIP(*dip, flow.destination_ip)) return false;

    // The transport key is read only when the number cannot be read. A number that is present but
    // unconvertible, such as "bogus", ends the attempt even if transport says "tcp".
    auto proto = e.GetValue(f.iana_number);
    if (!proto) {
      proto = e.GetValue(f.transport);
      if (!proto) return false;
    }
    const auto number = tryToIANATransportProtocol(*proto);
    if (!number) return false;
    flow.protocol = *number;

    switch (flow.protocol) {
      case fh::kTCP:
      case fh::kUDP:
      case fh::kSCTP: {
        auto sp = e.GetValue(f.source_port);
        if (!sp) return false;
        const auto s = tryToUint16(*sp);
        // Port 0 is refused like a missing one, which also drops integers whose low 16 bits are
        // zero, such as 65536.
        if (!s || *s == 0) return false;
        auto dp = e.GetValue(f.destination_port);
        if (!dp) return false;
        const auto d = tryToUint16(*dp);
        if (!d || *d == 0) return false;
        flow.source_port = *s;
        flow.destination_port = *d;
        break;
      }
      case fh::kICMPv4:
      case fh::kICMPv6: {
        auto t = e.GetValue(f.icmp_type);
        auto c = e.GetValue(f.icmp_code);
        // Type and code count only as a pair. If either is missing or unconvertible, flow.icmp
        // keeps its initial value and the flow is still hashed.
        if (!t || !c) break;
        const auto type = tryToUint16(*t);
        const auto code = tryToUint16(*c);
        // Each is cut to 8 bits: type 264 becomes 8.
        if (type && code) flow.icmp = {static_cast<std::uint8_t>(*type), static_cast<std::uint8_t>(*code)};
        break;
      }
      default: break;
    }
    return true;
  }

  config cfg_;
  logp::Logger log_;  // named for the processor; nothing is logged
  // Null for seed 0; otherwise keeps alive the object hasher_ refers to.
  std::shared_ptr<const fh::Hasher> own_;
  const fh::Hasher& hasher_;
};

}  // namespace

base::Result<ProcessorPtr> New(const common::Config& section) {
  config cfg;
  // A section that tests false leaves the defaults in place.
  if (section) {
    if (auto st = section.Unpack(&cfg); !st) {
      return base::Unexpected(base::Error("fail to unpack the community_id configuration", st.error()));
    }
    if (auto st = common::CheckTargetSetting(cfg.target, "target"); !st) {
      return base::Unexpected(base::Error("fail to unpack the community_id configuration", st.error()));
    }
  }
  return std::make_shared<processor>(std::move(cfg));
}

void Register() {
  // Shared by all callers; call_once makes concurrent ones wait until the registration has
  // finished.
  static std::once_flag once;
  std::call_once(once, [] { RegisterPlugin("community_id", New); });
}

}  // namespace keelson::processors::communityid
