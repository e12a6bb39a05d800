#pragma once

// SCRAM (RFC 5802, with the SHA-256 and SHA-512 hashes of RFC 7677): the
// client side of one login. The Kafka client library carries out the SCRAM
// logins of the output itself; this is the same exchange for a caller that
// drives the messages: each Step takes the server's last message and gives
// the client's next one.
//
// Names and passwords are used as their UTF-8 bytes with "=" and ","
// escaped in names, without SASLprep: Kafka brokers derive their keys from
// the same bytes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

struct evp_md_st;

namespace keelson::common::kafka {

// Makes the hash a SCRAM client computes with.
using HashGenerator = const evp_md_st* (*)();
const evp_md_st* SHA256();
const evp_md_st* SHA512();

// Iteration counts a server may ask for: below the minimum the password is
// poorly protected; above the maximum a server could keep a login busy
// for long.
inline constexpr std::uint32_t kMinScramIterations = 4096;
inline constexpr std::uint32_t kMaxScramIterations = 65536;

class ScramConversation;

// The SCRAM client of one user; every conversation starts from it.
class ScramUser {
 public:
  // Fails for an absent hash or an empty user name.
  static base::Result<ScramUser> New(HashGenerator hash, std::string_view user, std::string_view password,
                                     std::string_view authzID);
  // The same user with client nonces from gen (tests); by default 24
  // characters of base64 from the system's random source.
  ScramUser WithNonceGenerator(std::function<std::string()> gen) const;
  ScramConversation NewConversation() const;

 private:
  friend class ScramConversation;
  ScramUser() = default;
  HashGenerator hash_ = nullptr;
  std::string user_, password_, authzID_;
  std::function<std::string()> nonce_;
};

// One exchange: client-first, client-final, then the server's signature
// checked.
class ScramConversation {
 public:
  base::Result<std::string> Step(std::string_view challenge);
  // The exchange has ended, well or not.
  bool Done() const { return state_ == kDone || state_ == kFailed; }
  // The server proved it knows the password.
  bool Valid() const { return state_ == kDone; }

 private:
  friend class ScramUser;
  enum State { kFirst, kFinal, kVerify, kDone, kFailed };
  explicit ScramConversation(const ScramUser& user) : user_(user) {}
  base::Result<std::string> Final(std::string_view serverFirst);
  base::Status Verify(std::string_view serverFinal);

  ScramUser user_;
  State state_ = kFirst;
  std::string gs2_, nonce_, firstBare_;
  std::string serverSignature_;
};

// What the Kafka client library makes for each SCRAM login: Begin with
// the user, then Step with each server message until Done.
struct SCRAMClient {
  explicit SCRAMClient(HashGenerator hash) : HashGeneratorFcn(hash) {}

  std::optional<ScramUser> Client;
  std::optional<ScramConversation> ClientConversation;
  HashGenerator HashGeneratorFcn = nullptr;

  base::Status Begin(std::string_view userName, std::string_view password, std::string_view authzID);
  // The client's next message for the server's last one (empty at first).
  base::Result<std::string> Step(std::string_view challenge);
  bool Done() const;
};

}  // namespace keelson::common::kafka
