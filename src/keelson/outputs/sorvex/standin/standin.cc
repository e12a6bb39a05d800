#include "keelson/outputs/sorvex/standin/standin.h"
#include "platform/base64/base64.h"

#include <zlib.h>

#include <nlohmann/json.hpp>

namespace keelson::outputs::sorvex::standin {
namespace {

using json = nlohmann::json;

std::string Inflate(std::string_view gz, bool& ok) {
  z_stream z{};
  ok = inflateInit2(&z, 31) == Z_OK;
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  while (ok && rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - z.avail_out);
  }
  ok = ok && rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return out;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    const auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out[Unescape(pair)] = "";
    } else {
      out[Unescape(pair.substr(0, eq))] = Unescape(pair.substr(eq + 1));
    }
  }
  return out;
}

Reply JSONReply(int status, const json& j) { return Reply::Status(status, j.dump()); }

Reply ErrorReply(int status, std::string type, std::string reason) {
  return JSONReply(status, {{"error", {{"root_cause", json::array({{{"type", type}, {"reason", reason}}})},
                                       {"type", type}, {"reason", reason}}},
                            {"status", status}});
}

Request Decode(const Received& r) {
  Request req;
  req.method = r.method;
  req.path = r.path;
  if (const auto q = req.path.find('?'); q != std::string::npos) req.path.resize(q);
  req.query = ParseQuery(r.query);
  req.body = r.body;
  if (r.Header("Content-Encoding") == "gzip") {
    // The HTTP server may have inflated the body already.
    req.gzipped = true;
    bool ok = false;
    std::string plain = Inflate(r.body, ok);
    if (ok) req.body = std::move(plain);
  }
  req.raw = r;
  return req;
}

}  // namespace

std::string BasicAuth(const std::string& user, const std::string& password) {
  const std::string plain = user + ":" + password;
  return "Basic " + platform::base64::Encode(plain);
}

SearchServer::SearchServer(std::string version) : version_(std::move(version)) {
  qsuite_ = Reply::Status(
      200, R"({"features":{"ml":{"available":true,"enabled":true},"monitoring":{"available":true,"enabled":true}}})");
  server_.SetHandler([this](const Received& r) { return Handle(r); });
}

void SearchServer::SetVersion(std::string v) {
  std::lock_guard lock(mu_);
  version_ = std::move(v);
}
void SearchServer::RequireAuth(std::string user, std::string password) {
  std::lock_guard lock(mu_);
  auth_ = BasicAuth(user, password);
}
void SearchServer::SetNodes(std::map<std::string, std::vector<std::string>> nodes) {
  std::lock_guard lock(mu_);
  nodes_ = std::move(nodes);
}
void SearchServer::FailPut(const std::string& id, Reply reply) {
  std::lock_guard lock(mu_);
  failPut_[id] = std::move(reply);
}
void SearchServer::FailDelete(const std::string& id) {
  std::lock_guard lock(mu_);
  failDelete_.insert(id);
}
void SearchServer::AddPipeline(const std::string& id, std::string body) {
  std::lock_guard lock(mu_);
  pipelines_[id] = std::move(body);
}
void SearchServer::SetQsuite(Reply reply) {
  std::lock_guard lock(mu_);
  qsuite_ = std::move(reply);
}
void SearchServer::FailBulk(Reply reply) {
  std::lock_guard lock(mu_);
  bulkFault_ = std::move(reply);
}
std::map<std::string, std::string> SearchServer::Pipelines() const {
  std::lock_guard lock(mu_);
  return pipelines_;
}
std::map<std::string, std::string> SearchServer::MLObjects() const {
  std::lock_guard lock(mu_);
  return ml_;
}
std::vector<Request> SearchServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}
std::vector<std::string> SearchServer::Calls() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : requests_) out.push_back(r.method + " " + r.path);
  return out;
}
std::vector<BulkDoc> SearchServer::Bulks() const {
  std::lock_guard lock(mu_);
  return bulks_;
}
void SearchServer::Clear() {
  std::lock_guard lock(mu_);
  requests_.clear();
  bulks_.clear();
}

Reply SearchServer::Handle(const Received& r) {
  Request req = Decode(r);
  std::lock_guard lock(mu_);
  requests_.push_back(req);
  if (auth_ && r.Header("Authorization") != *auth_) return ErrorReply(401, "security_exception", "unauthorized");
  const std::string& m = req.method;
  const std::string& p = req.path;
  const int major = std::atoi(version_.c_str());

  if (m == "GET" && p == "/") return JSONReply(200, {{"version", {{"number", version_}}}});
  if (m == "GET" && p == "/_nodes/ingest") {
    json nodes = json::object();
    for (const auto& [id, procs] : nodes_) {
      json list = json::array();
      for (const auto& t : procs) list.push_back({{"type", t}});
      nodes[id] = {{"ingest", {{"processors", list}}}};
    }
    return JSONReply(200, {{"nodes", nodes}});
  }
  static constexpr std::string_view kPipe = "/_ingest/pipeline/";
  if (p.starts_with(kPipe)) {
    const std::string id = p.substr(kPipe.size());
    if (m == "GET") {
      const auto it = pipelines_.find(id);
      if (it == pipelines_.end()) return JSONReply(404, json::object());
      return Reply::Status(200, "{\"" + id + "\":" + it->second + "}");
    }
    if (m == "PUT") {
      if (const auto f = failPut_.find(id); f != failPut_.end()) return f->second;
      if (!json::accept(req.body)) return ErrorReply(400, "parse_exception", "request body is not JSON");
      pipelines_[id] = req.body;
      return JSONReply(200, {{"acknowledged", true}});
    }
    if (m == "DELETE") {
      if (failDelete_.contains(id)) return ErrorReply(500, "exception", "delete refused");
      if (pipelines_.erase(id) == 0) return ErrorReply(404, "resource_not_found_exception", "pipeline missing");
      return JSONReply(200, {{"acknowledged", true}});
    }
  }
  if (m == "GET" && p == "/_qsuite") return qsuite_;
  const std::string mlBase = major >= 7 ? "/_ml/" : "/_qsuite/ml/";
  if (p.starts_with("/_ml/") || p.starts_with("/_qsuite/ml/")) {
    if (!p.starts_with(mlBase)) return ErrorReply(400, "illegal_argument_exception", "no ML API under " + p);
    if (m == "GET") {
      const auto it = ml_.find(p);
      if (it == ml_.end()) return ErrorReply(404, "resource_not_found_exception", "no such job");
      return Reply::Status(200, it->second);
    }
    if (m == "PUT") {
      if (!json::accept(req.body)) return ErrorReply(400, "parse_exception", "request body is not JSON");
      if (ml_.contains(p)) return ErrorReply(400, "resource_already_exists_exception", "exists");
      ml_[p] = req.body;
      return JSONReply(200, {{"acknowledged", true}});
    }
  }
  const bool monitoring7 = p == "/_monitoring/bulk" && major >= 7;
  const bool monitoring6 = p == "/_qsuite/monitoring/_bulk" && major < 7;
  if ((m == "POST" || m == "PUT") && (monitoring7 || monitoring6 || p.ends_with("/_bulk"))) return HandleBulk(req);
  return ErrorReply(404, "no_handler", m + " " + p);
}

Reply SearchServer::HandleBulk(const Request& req) {
  if (bulkFault_) return *bulkFault_;
  json items = json::array();
  std::string_view body = req.body;
  std::vector<std::string> lines;
  while (!body.empty()) {
    const auto nl = body.find('\n');
    if (nl == std::string_view::npos) return ErrorReply(400, "parse_exception", "bulk body must end in a newline");
    lines.emplace_back(body.substr(0, nl));
    body.remove_prefix(nl + 1);
  }
  if (lines.empty() || lines.size() % 2 != 0) return ErrorReply(400, "parse_exception", "bulk lines must pair up");
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    if (!json::accept(lines[i]) || !json::accept(lines[i + 1])) {
      return ErrorReply(400, "parse_exception", "bulk line is not JSON");
    }
    bulks_.push_back(BulkDoc{req.path, req.query, lines[i], lines[i + 1]});
    items.push_back({{"index", {{"status", 201}}}});
  }
  return JSONReply(200, {{"took", 1}, {"errors", false}, {"items", items}});
}

Dashboards::Dashboards() {
  setup_ = Reply::Status(200, R"({"jobs":[{"id":"j","success":true}],"datafeeds":[{"id":"d","success":true}],)"
                              R"("lumaret":{"dashboard":[],"search":[],"visualization":[]}})");
  server_.SetHandler([this](const Received& r) { return Handle(r); });
}
void Dashboards::SetSetupReply(Reply reply) {
  std::lock_guard lock(mu_);
  setup_ = std::move(reply);
}
void Dashboards::SetReply(Reply reply) {
  std::lock_guard lock(mu_);
  all_ = std::move(reply);
}
std::vector<Request> Dashboards::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}
std::vector<std::pair<std::string, std::string>> Dashboards::Setups() const {
  std::lock_guard lock(mu_);
  return setups_;
}

Reply Dashboards::Handle(const Received& r) {
  Request req = Decode(r);
  std::lock_guard lock(mu_);
  requests_.push_back(req);
  if (all_) return *all_;
  static constexpr std::string_view kSetup = "/api/ml/modules/setup/";
  if (req.method == "POST" && req.path.starts_with(kSetup)) {
    const std::string module = req.path.substr(kSetup.size());
    const json body = json::parse(req.body, nullptr, false);
    if (body.is_object() && body.size() == 1 && body.contains("prefix") && body["prefix"].is_string()) {
      setups_.emplace_back(module, body["prefix"].get<std::string>());
    } else {
      setups_.emplace_back(module, "<bad body: " + req.body + ">");
      return Reply::Status(400, R"({"objects":[{"error":{"message":"bad set-up body"}}]})");
    }
    return setup_;
  }
  return Reply::Status(404, R"({"objects":[{"error":{"message":"not found"}}]})");
}

}  // namespace keelson::outputs::sorvex::standin
