#pragma once

// A small DNS client for PTR look-ups: reverse names, the query message,
// one UDP exchange per server from a fresh connected socket, the reply
// decoder and the resolver configuration file reader.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform::net::dns {

inline constexpr std::uint16_t kTypePTR = 12;
inline constexpr std::uint16_t kClassIN = 1;
// The longest name (RFC 1035) and the most compression pointers followed
// while reading one name.
inline constexpr std::size_t kMaxNameLength = 255;
inline constexpr int kMaxPointerHops = 64;
inline constexpr std::size_t kMaxMessageSize = 65535;

// "4.3.2.1.in-addr.arpa." for 1.2.3.4 (and ::ffff:1.2.3.4), nibbles under
// "ip6.arpa." for IPv6; "unrecognized address: <text>" otherwise.
base::Result<std::string> ReverseAddr(std::string_view ip);

// One question with recursion desired; name is absolute ("a.b.").
base::Result<std::string> EncodeQuery(std::uint16_t id, std::string_view name, std::uint16_t qtype);

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t rclass = 0;
  std::uint32_t ttl = 0;
  // Decoded target name for PTR (and CNAME, NS) records, else empty.
  std::string target;
};

struct Message {
  std::uint16_t id = 0;
  bool response = false;
  std::uint8_t rcode = 0;
  struct Question {
    std::string name;
    std::uint16_t qtype = 0;
    std::uint16_t qclass = 0;
  };
  std::vector<Question> questions;
  std::vector<Record> answers;
};

// Decodes a whole message; every count, length and pointer is checked
// against the datagram.
base::Result<Message> DecodeMessage(std::string_view datagram);

// Does the datagram answer the query (id, name without regard to case,
// type, class IN)? Nothing else is decoded.
bool IsReplyTo(std::string_view datagram, std::uint16_t id, std::string_view name, std::uint16_t qtype);

struct Exchange {
  Message reply;
  std::chrono::nanoseconds rtt{0};
};

// Sends a query for name to server ("host:port", IPv6 in brackets) from a
// fresh UDP socket connected to it and waits up to timeout for the reply;
// datagrams that do not answer the query are ignored. The round trip runs
// from the send to the accepted reply.
base::Result<Exchange> Query(std::string_view server, std::string_view name, std::uint16_t qtype,
                             std::chrono::nanoseconds timeout);

// "nameserver" entries of a resolver configuration text, IPv6 ones in
// brackets, with ":53".
std::vector<std::string> ParseResolvConf(std::string_view text);
// Reads the file (at most 64 KiB) and parses it.
base::Result<std::vector<std::string>> ReadResolvConf(const std::string& path);

}  // namespace platform::net::dns
