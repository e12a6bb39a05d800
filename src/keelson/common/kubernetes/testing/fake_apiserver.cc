#include "keelson/common/kubernetes/testing/fake_apiserver.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/thread.h"
#include "platform/tls/testing.h"
#include "platform/base64/base64.h"

namespace keelson::common::kubernetes::testing {

namespace {

using Json = nlohmann::json;

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string B64(const std::string& s) {
  return platform::base64::Encode(s);
}

}  // namespace

std::string FakeAPIServer::CAFile() { return (platform::tls::testing::MakeCerts() / "ca.pem").string(); }

FakeAPIServer::FakeAPIServer(bool require_client_cert) {
  ::signal(SIGPIPE, SIG_IGN);
  const auto dir = platform::tls::testing::MakeCerts();
  const std::string chain = (dir / "chain.pem").string(), key = (dir / "leaf.key").string(),
                    ca = (dir / "ca.pem").string();
  server_ = std::make_unique<httplib::SSLServer>([=](SSL_CTX& ctx) {
    if (SSL_CTX_use_certificate_chain_file(&ctx, chain.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return false;
    }
    if (require_client_cert) {
      SSL_CTX_load_verify_locations(&ctx, ca.c_str(), nullptr);
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return true;
  });
  if (!server_->is_valid()) std::abort();
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_->set_read_timeout(30);
  server_->set_write_timeout(30);
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(&req, &res); });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) std::abort();
  thread_ = std::thread([this] {
    platform::SetThreadName("fake-k8s");
    server_->listen_after_bind();
  });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeAPIServer::~FakeAPIServer() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  thread_.join();
}

std::string FakeAPIServer::URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

void FakeAPIServer::RequireToken(std::string token) {
  std::lock_guard l(mu_);
  token_ = std::move(token);
}

void FakeAPIServer::Hang(bool on) {
  {
    std::lock_guard l(mu_);
    hang_ = on;
  }
  cv_.notify_all();
}

void FakeAPIServer::ForgetVersions() {
  {
    std::lock_guard l(mu_);
    forgotten_ = version_;
  }
  cv_.notify_all();
}

std::string FakeAPIServer::podJSON(const FakePod& p, long version) const {
  Json containers = Json::array();
  for (const auto& [name, env] : p.containers) {
    Json e = Json::array();
    for (const auto& [k, v] : env) e.push_back({{"name", k}, {"value", v}});
    containers.push_back({{"name", name}, {"image", "busybox"}, {"env", e}});
  }
  Json j = {{"kind", "Pod"},
            {"apiVersion", "v1"},
            {"metadata",
             {{"name", p.name},
              {"namespace", p.ns},
              {"uid", p.uid},
              {"resourceVersion", std::to_string(version)},
              {"creationTimestamp", "2024-01-01T00:00:00Z"}}},
            {"spec", {{"nodeName", p.node}, {"containers", containers}}},
            {"status", {{"phase", "Running"}}}};
  if (!p.labels.empty()) j["metadata"]["labels"] = p.labels;
  return j.dump();
}

void FakeAPIServer::Put(FakePod pod) {
  {
    std::lock_guard l(mu_);
    const std::string key = pod.ns + "/" + pod.name;
    const bool known = pods_.count(key) > 0;
    const long v = ++version_;
    changes_.push_back({v, known ? "MODIFIED" : "ADDED", podJSON(pod, v)});
    pods_[key] = {std::move(pod), v};
  }
  cv_.notify_all();
}

void FakeAPIServer::Delete(const std::string& ns, const std::string& name) {
  {
    std::lock_guard l(mu_);
    auto it = pods_.find(ns + "/" + name);
    if (it == pods_.end()) return;
    const long v = ++version_;
    changes_.push_back({v, "DELETED", podJSON(it->second.first, v)});
    pods_.erase(it);
  }
  cv_.notify_all();
}

std::size_t FakeAPIServer::OpenWatches() const {
  std::lock_guard l(mu_);
  return watches_;
}

bool FakeAPIServer::WaitWatches(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return watches_ >= n; });
}

std::vector<APIRequest> FakeAPIServer::Requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

std::size_t FakeAPIServer::Count(const std::string& path, const std::string& param) const {
  std::lock_guard l(mu_);
  std::size_t n = 0;
  for (const auto& r : requests_) {
    if (r.path == path && (param.empty() || r.params.count(param))) ++n;
  }
  return n;
}

void FakeAPIServer::serve(const void* request, void* response) {
  const auto& req = *static_cast<const httplib::Request*>(request);
  auto& res = *static_cast<httplib::Response*>(response);
  APIRequest rec{req.path, {}, req.get_header_value("Authorization")};
  for (const auto& [k, v] : req.params) rec.params[k] = v;
  std::unique_lock l(mu_);
  requests_.push_back(rec);
  cv_.wait(l, [&] { return !hang_ || stopping_; });
  if (stopping_) {
    res.status = 503;
    return;
  }
  if (!token_.empty() && rec.authorization != "Bearer " + token_) {
    res.status = 401;
    res.set_content(R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"Unauthorized","code":401})",
                    "application/json");
    return;
  }
  const std::string& p = req.path;
  if (p == "/api") {
    res.set_content(R"({"kind":"APIVersions","versions":["v1"],"serverAddressByClientCIDRs":[{"clientCIDR":"0.0.0.0/0","serverAddress":"127.0.0.1"}]})",
                    "application/json");
    return;
  }
  if (p == "/apis") {
    res.set_content(R"({"kind":"APIGroupList","apiVersion":"v1","groups":[]})", "application/json");
    return;
  }
  if (p == "/api/v1") {
    res.set_content(
        R"({"kind":"APIResourceList","groupVersion":"v1","resources":[{"name":"pods","singularName":"pod","namespaced":true,"kind":"Pod","verbs":["get","list","watch"],"shortNames":["po"]}]})",
        "application/json");
    return;
  }
  std::string node;
  if (auto fs = rec.params.find("fieldSelector"); fs != rec.params.end()) {
    if (fs->second.starts_with("spec.nodeName=")) node = fs->second.substr(14);
  }
  auto matches = [&](const FakePod& pod) { return node.empty() || pod.node == node; };
  if (p == "/api/v1/pods") {
    const bool watch = rec.params.count("watch") && rec.params["watch"] != "0" && rec.params["watch"] != "false";
    if (!watch) {
      Json items = Json::array();
      for (const auto& [k, v] : pods_) {
        if (matches(v.first)) items.push_back(Json::parse(podJSON(v.first, v.second)));
      }
      Json list = {{"kind", "PodList"},
                   {"apiVersion", "v1"},
                   {"metadata", {{"resourceVersion", std::to_string(version_)}}},
                   {"items", items}};
      res.set_content(list.dump(), "application/json");
      return;
    }
    long from = 0;
    if (auto rv = rec.params.find("resourceVersion"); rv != rec.params.end() && !rv->second.empty()) {
      from = std::atol(rv->second.c_str());
    }
    if (from != 0 && from <= forgotten_) {
      res.status = 410;
      res.set_content(R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"too old resource version","reason":"Expired","code":410})",
                      "application/json");
      return;
    }
    if (from == 0) from = version_;
    ++watches_;
    cv_.notify_all();
    const long start_forgotten = forgotten_;
    // A watch ends after its timeoutSeconds, as the API server's do.
    auto end = std::chrono::steady_clock::time_point::max();
    if (auto t = rec.params.find("timeoutSeconds"); t != rec.params.end()) {
      end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atol(t->second.c_str()));
    }
    // The watch type of the API server; it also keeps the library from
    // compressing (and so holding back) the stream.
    res.set_chunked_content_provider(
        "application/json;stream=watch",
        [this, from, matches, start_forgotten, node, end, next = from](std::size_t, httplib::DataSink& sink) mutable {
          std::unique_lock l(mu_);
          if (std::chrono::steady_clock::now() >= end) {
            --watches_;
            cv_.notify_all();
            l.unlock();
            sink.done();
            return true;
          }
          cv_.wait_for(l, std::chrono::milliseconds(50), [&] {
            return stopping_ || forgotten_ != start_forgotten ||
                   (!changes_.empty() && changes_.back().version > next);
          });
          if (stopping_ || forgotten_ != start_forgotten) {
            if (!stopping_) {
              const std::string gone =
                  R"({"type":"ERROR","object":{"kind":"Status","apiVersion":"v1","status":"Failure","message":"too old resource version","reason":"Expired","code":410}})"
                  "\n";
              l.unlock();
              sink.write(gone.data(), gone.size());
              l.lock();
            }
            --watches_;
            cv_.notify_all();
            l.unlock();
            sink.done();
            return true;
          }
          std::string out;
          for (const auto& c : changes_) {
            if (c.version <= next) continue;
            next = c.version;
            auto obj = Json::parse(c.object);
            if (!node.empty() && obj["spec"]["nodeName"] != node) continue;
            out += Json{{"type", c.type}, {"object", obj}}.dump() + "\n";
          }
          l.unlock();
          if (!out.empty() && !sink.write(out.data(), out.size())) {
            std::lock_guard g(mu_);
            --watches_;
            return false;
          }
          if (!sink.is_writable()) {
            std::lock_guard g(mu_);
            --watches_;
            return false;
          }
          return true;
        });
    (void)from;
    (void)matches;
    return;
  }
  const std::string prefix = "/api/v1/namespaces/";
  if (p.starts_with(prefix)) {
    auto rest = p.substr(prefix.size());
    auto slash = rest.find("/pods/");
    if (slash != std::string::npos) {
      auto key = rest.substr(0, slash) + "/" + rest.substr(slash + 6);
      if (auto it = pods_.find(key); it != pods_.end()) {
        res.set_content(podJSON(it->second.first, it->second.second), "application/json");
        return;
      }
      res.status = 404;
      res.set_content(R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"pods not found","reason":"NotFound","code":404})",
                      "application/json");
      return;
    }
  }
  res.status = 404;
  res.set_content(R"({"kind":"Status","status":"Failure","message":"the server could not find the requested resource","code":404})",
                  "application/json");
}

std::string FakeAPIServer::WriteKubeConfig(const std::string& dir, bool inline_data, const std::string& token,
                                           bool client_cert) const {
  const auto certs = platform::tls::testing::MakeCerts();
  std::ostringstream y;
  y << "apiVersion: v1\nkind: Config\ncurrent-context: test\n"
    << "contexts:\n- name: other\n  context: {cluster: nowhere, user: nobody}\n"
    << "- name: test\n  context: {cluster: fake, user: agent}\n"
    << "clusters:\n- name: fake\n  cluster:\n    server: " << URL() << "\n";
  if (inline_data) {
    y << "    certificate-authority-data: " << B64(ReadAll(certs / "ca.pem")) << "\n";
  } else {
    y << "    certificate-authority: " << (certs / "ca.pem").string() << "\n";
  }
  y << "users:\n- name: agent\n  user:\n";
  if (!token.empty()) y << "    token: " << token << "\n";
  if (client_cert) {
    if (inline_data) {
      y << "    client-certificate-data: " << B64(ReadAll(certs / "client.pem")) << "\n"
        << "    client-key-data: " << B64(ReadAll(certs / "client.key")) << "\n";
    } else {
      y << "    client-certificate: " << (certs / "client.pem").string() << "\n"
        << "    client-key: " << (certs / "client.key").string() << "\n";
    }
  }
  if (token.empty() && !client_cert) y << "    {}\n";
  const std::string path = dir + "/kubeconfig";
  std::ofstream(path) << y.str();
  return path;
}

}  // namespace keelson::common::kubernetes::testing
