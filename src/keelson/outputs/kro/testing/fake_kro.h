#pragma once

// A fake kro log-record service for the tests: POST
// /v1/logstore/{logstore}/logrecord[?project=p] with the headers the service
// checks, the v1 signature recomputed by the independent checker (403
// SignatureDoesNotMatch), the body read in its member order, and the records
// stored. Scripted replies answer requests that passed the checks, in order,
// before anything is stored.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tvcsdk/testing/fake_server.h"

namespace keelson::outputs::kro::testing {

struct Record {
  std::string message;
  std::int64_t timestamp = 0;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint32_t> sequence;
};

struct Stored {
  std::string logstore;
  std::string project;  // the query parameter, empty without one
  std::string stream;
  std::string type;
  std::vector<Record> records;
  std::optional<std::vector<std::pair<std::string, std::string>>> tags;  // none: null
  std::string request_id;
  std::size_t body_size = 0;
};

class FakeKro {
 public:
  // Requests must be signed by one of secrets (access key to secret key);
  // with none, nothing is checked.
  explicit FakeKro(std::map<std::string, std::string> secrets = {{"ak1", "sk1"}});

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }
  void SetSecrets(std::map<std::string, std::string> secrets);
  // Replies for the next requests that pass the checks.
  void Script(std::vector<tvcsdk::testing::Reply> replies);
  // false: accepted records are only counted (benchmarks).
  void KeepRecords(bool keep);
  std::vector<Stored> Accepted() const;
  std::size_t Records() const;
  // Why requests were refused, in order.
  std::vector<std::string> Refusals() const;
  // Every request as it arrived.
  std::vector<tvcsdk::testing::Received> Requests() const { return server_.Requests(); }

  static tvcsdk::testing::Reply ServiceError(int status, std::string code, std::string message = "m");

 private:
  tvcsdk::testing::Reply Handle(const tvcsdk::testing::Received& r);
  tvcsdk::testing::Reply Refuse(int status, std::string code, std::string why);

  mutable std::mutex mu_;
  bool signed_ = true;
  bool keep_ = true;
  std::size_t counted_ = 0;
  std::vector<tvcsdk::testing::Reply> script_;
  std::vector<Stored> stored_;
  std::vector<std::string> refusals_;
  // Last, so that its threads end before the state they use goes.
  tvcsdk::testing::FakeServer server_{tvcsdk::testing::FakeServer::Scheme::kHTTP};
};

}  // namespace keelson::outputs::kro::testing
