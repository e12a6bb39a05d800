#pragma once

// The tests' search server and dashboards application, each on its own
// loopback listener. The search server keeps a real ingest pipeline store and
// ML job store, answers the version, node, capability and monitoring bulk
// requests, checks basic authentication, inflates gzip bodies and takes
// scripted faults. Both record every request as decoded.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tvcsdk/testing/fake_server.h"

namespace keelson::outputs::sorvex::standin {

using tvcsdk::testing::Received;
using tvcsdk::testing::Reply;

// One request after authentication and gzip decoding.
struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;  // decoded
  std::string body;                          // inflated when it came gzipped
  bool gzipped = false;
  Received raw;
};

// One NDJSON pair of a bulk request.
struct BulkDoc {
  std::string path;
  std::map<std::string, std::string> query;
  std::string action;    // JSON text
  std::string document;  // JSON text
};

class SearchServer {
 public:
  explicit SearchServer(std::string version = "7.10.0");

  std::string URL() const { return server_.Endpoint(); }
  std::string Host() const { return server_.Host(); }

  void SetVersion(std::string v);
  // Requests without these credentials are answered 401.
  void RequireAuth(std::string user, std::string password);
  // Ingest nodes by id with their processor types; none: "nodes" is empty.
  void SetNodes(std::map<std::string, std::vector<std::string>> nodes);
  // The next PUTs of this pipeline are answered with reply (kept after use).
  void FailPut(const std::string& id, Reply reply);
  // DELETEs of this pipeline are answered 500.
  void FailDelete(const std::string& id);
  void AddPipeline(const std::string& id, std::string json);
  // The answer of GET /_qsuite.
  void SetQsuite(Reply reply);
  // The answers of the bulk paths; 200 with items 201 when unset.
  void FailBulk(Reply reply);

  std::map<std::string, std::string> Pipelines() const;     // id -> JSON
  std::map<std::string, std::string> MLObjects() const;     // path -> JSON
  std::vector<Request> Requests() const;
  std::vector<std::string> Calls() const;  // "METHOD path" in order
  std::vector<BulkDoc> Bulks() const;
  void Clear();

 private:
  Reply Handle(const Received& r);
  Reply HandleBulk(const Request& req);

  mutable std::mutex mu_;
  std::string version_;
  std::optional<std::string> auth_;  // expected Authorization header
  std::map<std::string, std::vector<std::string>> nodes_;
  std::map<std::string, Reply> failPut_;
  std::set<std::string> failDelete_;
  std::map<std::string, std::string> pipelines_;
  std::map<std::string, std::string> ml_;
  Reply qsuite_;
  std::optional<Reply> bulkFault_;
  std::vector<Request> requests_;
  std::vector<BulkDoc> bulks_;
  // Last, so that its threads end before the state they use goes.
  tvcsdk::testing::FakeServer server_{tvcsdk::testing::FakeServer::Scheme::kHTTP};
};

// The dashboards application: ML module set-ups and dashboard exports.
class Dashboards {
 public:
  Dashboards();
  std::string URL() const { return server_.Endpoint(); }
  // The answer of POST /api/ml/modules/setup/<module>; the default is an
  // answer whose items all succeeded.
  void SetSetupReply(Reply reply);
  // Every request answered by reply (for the client's own tests).
  void SetReply(Reply reply);
  std::vector<Request> Requests() const;
  // The "prefix" of each set-up by module; a body that is not
  // {"prefix": text} is noted as "<bad body: ...>".
  std::vector<std::pair<std::string, std::string>> Setups() const;

 private:
  Reply Handle(const Received& r);

  mutable std::mutex mu_;
  Reply setup_;
  std::optional<Reply> all_;
  std::vector<Request> requests_;
  std::vector<std::pair<std::string, std::string>> setups_;
  // Last, so that its threads end before the state they use goes.
  tvcsdk::testing::FakeServer server_{tvcsdk::testing::FakeServer::Scheme::kHTTP};
};

// "Basic " and the Base64 of user:password.
std::string BasicAuth(const std::string& user, const std::string& password);

}  // namespace keelson::outputs::sorvex::standin
