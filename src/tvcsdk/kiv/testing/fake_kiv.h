#pragma once

// A stand-in for the kiv object storage in the tests (the service cannot be
// installed): objects in memory with ranged GET, HEAD, PUT and DELETE,
// multipart uploads, part and object copies, bucket HEAD and POST ?delete.
// It checks Content-Md5 and, when asked, the v1 signature with the
// independent checker, answers "Expect: 100-continue" (the HTTP library
// does), records every request as received, keeps an object's metadata
// headers (type, caching, storage class, "x-tvc-meta-*") for its reads, and
// injects faults into the requests a matcher picks (error answers, delays,
// stalls, bad ranges, and success answers whose body is spoilt). A second
// instance serves as the backup endpoint.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvcsdk/testing/fake_server.h"

namespace tvcsdk::kiv::testing {

using tvcsdk::testing::Received;
using tvcsdk::testing::Reply;

enum class FaultKind {
  kStatus,       // an error answer of the given status, code from the status
  kHttp400,      // 400 coded "Http400"
  kSlow,         // the normal answer after delay
  kStall,        // the normal answer's headers, then nothing for delay
  kShortRange,   // a ranged GET answered 206 with one byte too few
  kIgnoreRange,  // a ranged GET answered 200 with the whole object
  // The request is served (its effect stays), then its success answer spoilt:
  kBadJSON,    // the body is "{not json"
  kEmptyBody,  // the body is empty
  kCutBody,    // size bytes announced, after of them sent, the connection closed
  kTrickle,    // the body padded with blanks to size bytes, one byte per delay
};

struct Fault {
  FaultKind kind = FaultKind::kStatus;
  int status = 500;
  std::chrono::milliseconds delay{0};
  std::size_t size = 0;
  std::size_t after = 0;
};

using Matcher = std::function<bool(const Received&)>;
// Requests of this method whose raw query holds the text.
Matcher Match(std::string method, std::string query_part = {});

class FakeKiv {
 public:
  explicit FakeKiv(tvcsdk::testing::FakeServer::Scheme scheme = tvcsdk::testing::FakeServer::Scheme::kHTTP);

  std::string Endpoint() const { return server_.Endpoint(); }
  std::string Host() const { return server_.Host(); }
  void CheckSignatures(std::map<std::string, std::string> secrets) { server_.CheckSignatures(std::move(secrets)); }

  // The next `times` matching requests (-1: all) get the fault; faults are
  // tried in the order injected.
  void Inject(Matcher match, Fault fault, int times = 1);
  // HEAD of the bucket answers this status (a PUT of the bucket makes it
  // 200; unknown buckets answer 404).
  void SetBucketStatus(const std::string& bucket, int status);

  void SetObject(const std::string& bucket, const std::string& key, std::string data);
  std::optional<std::string> Object(const std::string& bucket, const std::string& key) const;
  // Multipart uploads begun and not yet completed or aborted.
  std::size_t OpenUploads() const;

  std::vector<Received> Requests() const { return server_.Requests(); }
  void Clear() { server_.Clear(); }

 private:
  struct Injected {
    Matcher match;
    Fault fault;
    int times;
  };
  struct Upload {
    std::string bucket, key;
    std::map<std::int64_t, std::string> parts;
    tvcsdk::testing::HeaderLines meta;
  };

  Reply Handle(const Received& r);
  std::optional<Fault> TakeFault(const Received& r);

  mutable std::mutex mu_;
  std::vector<Injected> faults_;
  std::map<std::string, int> buckets_;
  std::map<std::string, std::string> objects_;  // "bucket/key"
  // What a write set of an object's metadata, given back by GET and HEAD.
  std::map<std::string, tvcsdk::testing::HeaderLines> meta_;
  std::map<std::string, Upload> uploads_;
  int next_upload_ = 0;
  // Last, so that its threads end before the state they use goes.
  tvcsdk::testing::FakeServer server_;
};

}  // namespace tvcsdk::kiv::testing
