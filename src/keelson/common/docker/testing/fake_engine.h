#pragma once

// Tests only: a stand-in of the Docker Engine API on a Unix socket. It
// answers /_ping (with or without the API-Version header), /version,
// /v*/containers/json (running only unless all=1; "label" and "id" filters
// in both the list and the map form), /v*/containers/{id}/json (or a
// scripted status), and /v*/events as a held-open chunked stream that gets
// every Emit; it records every request.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keelson/common/docker/client.h"

namespace keelson::common::docker::testing {

struct FakeContainer {
  std::string id;
  std::vector<std::string> names;
  std::string image;
  std::map<std::string, std::string> labels;
  std::vector<MountPoint> mounts;
  bool running = true;
  std::string log_path;
  std::string merged_dir;
  std::vector<std::string> env;
};

struct Request {
  std::string method;
  std::string path;                           // without the query
  std::map<std::string, std::string> params;  // the query, decoded
};

class FakeEngine {
 public:
  // Listens on socket (made anew); ping and /version report api_version.
  explicit FakeEngine(std::filesystem::path socket, std::string api_version = "1.41");
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  std::string Host() const { return "unix://" + socket_.string(); }
  const std::filesystem::path& Socket() const { return socket_; }

  // none: the ping answers without the API-Version header.
  void SetPingVersion(std::optional<std::string> v);
  void Put(FakeContainer c);
  void Remove(const std::string& id);
  // Answers the inspection of id with status (0: normally again).
  void FailInspect(const std::string& id, int status);
  // Holds list answers back for d.
  void DelayList(std::chrono::milliseconds d);

  // Sends a container event to every open event stream.
  void Emit(const std::string& action, const std::string& id, std::int64_t time);
  // Ends every open event stream.
  void EndStreams();
  // Waits until n event streams are open (true) or timeout passed.
  bool WaitStreams(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // How many event subscriptions were made so far.
  std::size_t Subscriptions() const;

  std::vector<Request> Requests() const;
  void RecordRequests(bool on);

 private:
  struct Stream;
  void acceptLoop();
  void serve(int fd);
  std::string answer(const Request& r, int& status, std::string& extra_headers);
  bool stream(int fd, const Request& r);

  std::filesystem::path socket_;
  std::string api_version_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool record_ = true;
  std::optional<std::string> ping_version_;
  std::vector<FakeContainer> containers_;
  std::map<std::string, int> inspect_status_;
  std::chrono::milliseconds list_delay_{0};
  std::vector<std::shared_ptr<Stream>> streams_;
  std::size_t subscriptions_ = 0;
  std::vector<Request> requests_;
  std::vector<int> conns_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace keelson::common::docker::testing
