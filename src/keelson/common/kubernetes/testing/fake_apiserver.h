#pragma once

// Tests only: a stand-in of the Kubernetes API over HTTPS with the test CA
// (platform/tls/testing.h). It serves discovery (/api, /api/v1, /apis),
// pod lists with fieldSelector=spec.nodeName=N, held-open watches
// (watch=1) that get every change after their resourceVersion, and single
// pods; it checks a bearer token when given one, records every request and
// takes scripted faults: never answering, or 410 for versions it forgot.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace keelson::common::kubernetes::testing {

struct FakePod {
  std::string name;
  std::string ns = "default";
  std::string uid;
  std::string node;
  std::map<std::string, std::string> labels;
  // Container name to its environment (name, value) in order.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> containers;
};

struct APIRequest {
  std::string path;
  std::map<std::string, std::string> params;
  std::string authorization;
};

class FakeAPIServer {
 public:
  // require_client_cert: the TLS handshake asks for a certificate of the
  // test CA.
  explicit FakeAPIServer(bool require_client_cert = false);
  ~FakeAPIServer();
  FakeAPIServer(const FakeAPIServer&) = delete;
  FakeAPIServer& operator=(const FakeAPIServer&) = delete;

  std::string URL() const;  // "https://127.0.0.1:P"
  static std::string CAFile();

  void RequireToken(std::string token);
  // Holds every answer until Hang(false) or destruction.
  void Hang(bool on);
  // Versions up to now become unknown: watches from them get 410.
  void ForgetVersions();

  void Put(FakePod pod);
  void Delete(const std::string& ns, const std::string& name);
  std::size_t OpenWatches() const;
  bool WaitWatches(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  std::vector<APIRequest> Requests() const;
  std::size_t Count(const std::string& path, const std::string& param = "") const;

  // A kubeconfig for this server in dir (certificate-authority-data inline
  // when inline_data, else a file), with the token or the client
  // certificate of the test CA; returns its path.
  std::string WriteKubeConfig(const std::string& dir, bool inline_data, const std::string& token,
                              bool client_cert = false) const;

 private:
  struct Change {
    long version;
    std::string type;
    std::string object;
  };
  void serve(const void* req, void* res);
  std::string podJSON(const FakePod& p, long version) const;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  bool hang_ = false;
  std::string token_;
  long version_ = 100;
  long forgotten_ = 0;
  std::map<std::string, std::pair<FakePod, long>> pods_;  // "ns/name"
  std::vector<Change> changes_;
  std::size_t watches_ = 0;
  std::vector<APIRequest> requests_;
};

}  // namespace keelson::common::kubernetes::testing
