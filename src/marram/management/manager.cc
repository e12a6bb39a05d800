#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/format.h"
#include "base/jsontext.h"
#include "keelson/common/file/file.h"
#include "keelson/common/taskid.h"
#include "keelson/common/transport/tlscommon/tlscommon.h"
#include "keelson/feature/feature.h"
#include "keelson/paths/paths.h"
#include "marram/management/files.h"
#include "marram/management/management.h"
#include "platform/fs.h"
#include "platform/heap.h"
#include "platform/net/net.h"
#include "platform/thread.h"
#include "platform/tls/curltls/curltls.h"
#include "tvcsdk/http/client.h"
#include "tvcsdk/util/json.h"
#include "tvcsdk/util/util.h"

namespace marram::management {

namespace http = tvcsdk::http;
namespace chan = keelson::common::chan;

namespace {

constexpr int kExchangeSeconds = 60;
// An answer holds this agent's own task settings, tokens and certificates:
// some 3,000 tasks of 5 KiB fit, far more than one agent runs. The decoded
// reply of an answer made of small settings takes up to about seven times
// its text (of one made of long texts, about its size), so this keeps the
// moment of one heartbeat near 120 MiB at worst; it is freed after.
constexpr std::size_t kMaxReply = 16u << 20;
constexpr std::size_t kReleaseAfter = 1u << 20;
constexpr std::string_view kRegisterPath = "/meta_agent/v2/register";
constexpr std::string_view kHeartbeatPath = "/meta_agent/v3/heartbeat/";

const std::string& ProgramDir() {
  static const std::string dir = [] {
    if (const char* env = std::getenv("SKERRY_INSTALL_DIR"); env != nullptr && *env != '\0') return std::string(env);
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path(ec).string();
    return exe.parent_path().string();
  }();
  return dir;
}

struct URLParts {
  std::string scheme;
  std::string authority;  // host[:port] as written
  std::string host;       // without the port or brackets
  std::string prefix;     // the path, no trailing part added
};

base::Result<URLParts> ParseBase(std::string_view url) {
  URLParts u;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return base::Unexpected(base::Error(base::Sprintf("parse %q: missing protocol scheme", url)));
  }
  u.scheme = std::string(url.substr(0, sep));
  for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(sep + 3);
  const auto slash = rest.find_first_of("/?#");
  u.authority = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) u.prefix = std::string(rest.substr(slash));
  if (u.authority.empty() || u.authority.find('@') != std::string::npos) {
    return base::Unexpected(base::Error(base::Sprintf("parse %q: the URL needs a host and no user", url)));
  }
  std::string_view a = u.authority;
  if (a.front() == '[') {
    const auto close = a.find(']');
    if (close == std::string_view::npos) return base::Unexpected(base::Error(base::Sprintf("parse %q: missing ']' in host", url)));
    u.host = std::string(a.substr(1, close - 1));
  } else {
    u.host = std::string(a.substr(0, a.find(':')));
  }
  return u;
}

void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(f);
  const auto fmt = (a == 0 || (a >= 1e-6 && a < 1e21)) ? std::chars_format::fixed : std::chars_format::scientific;
  auto r = std::to_chars(buf, buf + sizeof buf, f, fmt);
  out.append(buf, r.ptr);
}

void AppendString(std::string& out, std::string_view s) { base::AppendJSONString(out, s, true); }

}  // namespace

Config DefaultConfig() {
  Config c;
  c.KROCAPath = ProgramDir() + "/.kro_CA";
  c.KROCAPaths = {ProgramDir() + "/.kro_CA", ProgramDir() + "/.apigw_CA"};
  return c;
}

struct AgentManager::Target {};

AgentManager::AgentManager(Config cfg, keelson::management::AgentInfo info,
                           std::shared_ptr<const platform::tls::curltls::ContextFunction> tls, Options opts)
    : cfg_(std::move(cfg)),
      info_(std::move(info)),
      tls_(std::move(tls)),
      opts_(std::move(opts)),
      log_(keelson::logp::NewLogger("centralmgmt")),
      reload_(opts_.tasks) {
  if (!opts_.run_script) {
    opts_.run_script = [](const std::string& home, const std::string& name) { return RunHomeScript(home, name); };
  }
}

AgentManager::~AgentManager() { Stop(); }

void AgentManager::Start() {
  if (!cfg_.Enabled || worker_.joinable()) return;
  if (!reload_) reload_ = keelson::common::reload::Register().GetReloadableList("tasks");
  if (!reload_) log_.Fatalf("not find reload list for %s", "tasks");
  worker_ = std::jthread([this](std::stop_token st) { Worker(st); });
  log_.Infof("Agent management service has started");
}

void AgentManager::Stop() {
  if (!cfg_.Enabled || !worker_.joinable()) return;
  log_.Infof("Stopping agent management service");
  worker_.request_stop();
  worker_.join();
}

void AgentManager::Worker(std::stop_token st) {
  platform::SetThreadName("agent-manager");
  while (!st.stop_requested()) {
    bool again = false;
    if (!registered_) {
      auto r = TryRegister(st);
      if (st.stop_requested()) break;
      if (r) {
        registered_ = true;
        log_.Infof("Register with server successfully.");
        again = true;
      } else {
        log_.Errorf("Register with server failed: %s.", r.error());
      }
    } else {
      {
        auto r = SendHeartbeat(st);
        if (st.stop_requested()) break;
        if (!r) {
          log_.Errorf("failed to send heartbeat to server, %v", r.error());
        } else {
          log_.Infof("send heartbeat to server successfully.");
          again = HandleHeartbeatResponse(*r, st);
        }
      }
      // What a large answer took goes back to the system, not only to the
      // allocator.
      if (std::exchange(answer_bytes_, 0) > kReleaseAfter) platform::ReleaseFreeMemory();
    }
    if (again) continue;
    // The pause runs from the end of the exchange and its command.
    const auto deadline = chan::Clock::now() + std::chrono::duration_cast<chan::Clock::duration>(cfg_.Period);
    (void)chan::Chan<int>().Recv(st, deadline);
  }
}

base::Result<std::string> AgentManager::Exchange(const std::string& path, std::string body, bool registering,
                                                 std::stop_token st) {
  auto url = ParseBase(cfg_.KROServerAddress);
  if (!url) {
    if (registering) log_.Warnf("Failed to parse register URL: %s.", url.error());
    return base::Unexpected(url.error());
  }
  http::Request req;
  req.SetProtocol(url->scheme);
  req.SetHost(url->authority);
  req.SetUri(url->prefix + path);
  req.SetMethod("POST");
  req.SetLength(static_cast<std::int64_t>(body.size()));
  req.SetBody(std::make_shared<http::BytesReader>(std::move(body)));
  req.SetTimeout(kExchangeSeconds);
  req.SetKeepAlive(false);
  req.SetAcceptGzip(false);
  req.SetStopToken(st);
  if (url->scheme == "https") req.SetTLS(tls_);
  req.SetHeader("Content-Type", "application/json");
  req.SetHeader("Meta-Agent-Uuid", info_.id);
  std::string id = tvcsdk::util::NewUUID();
  if (id.empty()) {
    log_.Errorf("Failed to generate request ID: %s.", "no random bytes");
    id = "00000000-0000-0000-0000-000000000000";
  }
  req.SetHeader("X-Tvc-Request-Id", id);
  if (registering) {
    req.SetHeader("X-Tvc-Date", tvcsdk::util::FormatISO8601Date(tvcsdk::util::NowUTCSeconds()));
    req.SetHeader("Host", url->host);
  } else {
    req.SetHeader("Host", url->authority);
  }
  if (cfg_.Tokens.empty()) {
    req.AddHeaderLine("Meta-Agent-Token", cfg_.Token);
  } else {
    for (const auto& t : cfg_.Tokens) req.AddHeaderLine("Meta-Agent-Token", t);
  }
  if (registering) {
    // The headers as sent, the tokens left out.
    std::string shown;
    for (const auto& [k, v] : req.Headers()) shown += base::Sprintf("%s:[%s] ", k, v);
    log_.Infof("register with KRO server request body: %s, header: %v",
               static_cast<const http::BytesReader&>(*req.Body()).Bytes(), shown);
  } else {
    log_.Debugf("Send heartbeat to KRO server");
  }
  auto resp = http::Execute(req);
  if (!resp) {
    if (registering) {
      log_.Warnf("Failed to send register request to KRO server.");
    } else {
      log_.Warnf("Failed to send heartbeat request to KRO server: %s", resp.error());
    }
    return base::Unexpected(resp.error());
  }
  auto text = http::ReadBody(*resp->Body(), kMaxReply, resp->ContentLength());
  if (st.stop_requested()) return base::Unexpected(base::Error("agent manager stopped"));
  // A view: the body may be large, and a success does not look at it.
  if (auto s = StatusRules(resp->StatusCode(), text ? std::string_view(*text) : std::string_view()); !s) {
    if (!registering) log_.Warnf("Failed to heartbeat with KRO server: %s", s.error());
    return base::Unexpected(s.error());
  }
  if (!text) return base::Unexpected(text.error());
  return std::move(*text);
}

base::Status AgentManager::StatusRules(int status, std::string_view body) {
  if (status == 200 || status == 201) return {};
  if (status == 401) {
    if (config_version_ != 0) {
      log_.Warnf("Reset the skerry agent configurations due to token authorization failed.");
      config_version_ = 0;
    }
    registered_ = false;
    return base::Unexpected(base::Error("authorization failed in connect with KRO server"));
  }
  if (status == 409) {
    log_.Infof("uuid is conflict, and resetting uuid");
    return ResetUUID();
  }
  std::string text = base::Sprintf("agent manager's request get status code: %d", status);
  if (auto j = tvcsdk::util::ParseJSON(body); j && j->is_object()) {
    bool all_text = true;
    for (const auto& [k, v] : j->items()) all_text = all_text && v.is_string();
    if (all_text && j->contains("Error")) text += ", get error: " + RedactReply((*j)["Error"].get<std::string>());
  }
  return base::Unexpected(base::Error(text));
}

base::Status AgentManager::ResetUUID() {
  const std::string meta = keelson::paths::Resolve("data", "meta.json");
  if (::unlink(meta.c_str()) != 0) {
    log_.Errorf("rm uuid file failed: %s", base::Sprintf("remove %s: %s", meta, std::strerror(errno)));
  }
  log_.Infof("run %s/bin/restart.sh", keelson::paths::Paths.Home);
  if (auto r = opts_.run_script(keelson::paths::Paths.Home, "restart.sh"); !r) {
    log_.Errorf("restart agent failed: %s", r.error());
    return base::Unexpected(base::Error("reset uuid failed", r.error()));
  }
  return {};
}

base::Status AgentManager::TryRegister(std::stop_token st) {
  std::string update_log;
  if (auto text = keelson::common::file::ReadRegularFile("update.log", 16u << 20); !text) {
    log_.Errorf("open update log error: %s", text.error());
  } else if (*text && (*text)->find("update failed") != std::string::npos &&
             (*text)->find("update success") == std::string::npos) {
    update_log = **text;
  }
  std::string body = "{\"instanceUUID\":";
  AppendString(body, info_.id);
  body += ",\"taskList\":";
  if (cfg_.TaskIds.empty()) {
    body += "null";
  } else {
    body += "[";
    for (std::size_t i = 0; i < cfg_.TaskIds.size(); ++i) {
      if (i > 0) body += ",";
      AppendString(body, cfg_.TaskIds[i]);
    }
    body += "]";
  }
  body += ",\"hostname\":";
  AppendString(body, info_.hostname);
  body += ",\"host_id\":";
  AppendString(body, info_.system == keelson::management::SystemType::SystemLinux
                         ? info_.hostname + "_" + keelson::paths::Paths.Home
                         : std::string());
  body += ",\"ip\":";
  AppendString(body, info_.ip);
  body += base::Sprintf(",\"system_type\":%d,\"agentVersion\":", static_cast<int>(info_.system));
  AppendString(body, info_.version);
  body += ",\"agentType\":\"skerry\",\"update_log\":";
  AppendString(body, update_log);
  body += "}";
  auto r = Exchange(std::string(kRegisterPath), std::move(body), true, st);
  if (!r) return base::Unexpected(r.error());
  return {};
}

std::string AgentManager::HeartbeatBody() {
  std::string body = "{\"agentVersion\":";
  AppendString(body, info_.version);
  body += base::Sprintf(",\"version\":%d,\"taskMetrics\":", config_version_);
  if (task_ids_.empty()) {
    body += "null";
  } else {
    body += "[";
    const auto metrics = metrics_.GetTaskMetrics(std::vector<std::string>(task_ids_.begin(), task_ids_.end()));
    for (std::size_t i = 0; i < metrics.size(); ++i) {
      const TaskMetrics& m = metrics[i];
      if (i > 0) body += ",";
      body += "{\"taskID\":";
      AppendString(body, m.TaskID);
      body += base::Sprintf(",\"bytesWritten\":%d,\"openFiles\":%d,\"error\":", m.BytesWritten, m.OpenFiles);
      AppendString(body, m.ErrorMessage);
      body += ",\"AgentStartTime\":\"0001-01-01T00:00:00Z\"}";
    }
    body += "]";
  }
  const SystemMetric sys = metrics_.GetSysMetric();
  body += ",\"sysMetric\":{\"cpu\":{\"total\":";
  AppendFloat(body, sys.Total);
  body += ",\"process\":";
  AppendFloat(body, sys.Process);
  body += base::Sprintf("},\"memory\":%d},\"updateKivToken\":%s}", sys.Memory,
                        tokens_.NeedRenewal(cfg_.StsTokenExpiredTime) ? "true" : "false");
  return body;
}

base::Result<HeartbeatReply> AgentManager::SendHeartbeat(std::stop_token st) {
  auto text = Exchange(std::string(kHeartbeatPath) + info_.id, HeartbeatBody(), false, st);
  if (!text) return base::Unexpected(text.error());
  answer_bytes_ = text->size();
  if (log_.IsDebug()) log_.Debugf("response body: %s", RedactReply(*text));
  auto reply = DecodeHeartbeatReply(*text);
  if (!reply) {
    log_.Warnf("Failed to handle heartbeat response body: %s, %s", RedactReply(*text), reply.error());
    return base::Unexpected(reply.error());
  }
  return reply;
}

bool AgentManager::HandleHeartbeatResponse(const HeartbeatReply& reply, std::stop_token st) {
  const std::string& c = reply.Command;
  if (c == "none") return false;
  if (c == "re_register") {
    log_.Infof("Received re-register command from server.");
    registered_ = false;
    return true;
  }
  if (c == "update_agent") {
    log_.Infof("Update agent command.");
    if (info_.system == keelson::management::SystemType::SystemLinux) {
      log_.Infof("Start updating agent");
      log_.Infof("run %s/bin/update.sh", keelson::paths::Paths.Home);
      if (auto r = opts_.run_script(keelson::paths::Paths.Home, "update.sh"); !r) {
        log_.Errorf("Update agent failed: %s", r.error());
      }
    }
    return false;
  }
  if (c == "reload_config") {
    ReloadConfig(reply, st);
    return false;
  }
  if (c == "update_kiv_token") {
    log_.Infof("Update STS session token.");
    StoreTokens(reply, st);
    return false;
  }
  if (c == "update_kafka_cert") {
    log_.Infof("Update kafka certificates.");
    StoreCerts(reply);
    return false;
  }
  log_.Errorf("Unsupported command: %s", c);
  return false;
}

void AgentManager::StoreTokens(const HeartbeatReply& reply, std::stop_token st) {
  if (auto s = tokens_.UpdateSessionToken(reply.SessionTokens, st); !s) {
    log_.Errorf("update STS session token error: %s", s.error());
  }
}

void AgentManager::StoreCerts(const HeartbeatReply& reply) {
  if (auto s = tokens_.UpdateKafkaCerts(reply.KafkaCerts); !s) log_.Errorf("update kafka certs error: %s", s.error());
}

void AgentManager::ReloadConfig(const HeartbeatReply& reply, std::stop_token st) {
  log_.Infof("reload conf, version: %d", reply.ConfigVersion);
  StoreTokens(reply, st);
  StoreCerts(reply);
  {
    std::map<std::string, std::string, std::less<>> table;
    for (const SessionToken& t : reply.SessionTokens) {
      if (t.KROToken.empty()) continue;
      if (auto ok = keelson::common::CheckTaskID(t.TaskID); !ok) {
        log_.Errorf("kro token refused: %s", ok.error());
        continue;
      }
      table.insert_or_assign(t.TaskID, t.KROToken);
    }
    ProcessKroTokens()->Replace(std::move(table));
  }

  log_.Infof("reload task configs");
  // Every task is converted and checked before anything changes.
  std::vector<keelson::common::reload::ConfigWithMeta> list;
  std::set<std::string, std::less<>> ids;
  for (const TaskConfig& t : reply.TaskConfigs) {
    auto convert = [&]() -> base::Status {
      if (auto ok = keelson::common::CheckTaskID(t.TaskID); !ok) return ok;
      keelson::common::reload::ConfigWithMeta c;
      c.TaskID = t.TaskID;
      for (auto [from, to] : {std::pair{&t.Input, &c.InputConfig}, std::pair{&t.Output, &c.OutputConfig}}) {
        if (from->IsNull()) continue;
        auto cfg = keelson::common::NewConfigFrom(*from);
        if (!cfg) return base::Unexpected(cfg.error());
        *to = std::move(*cfg);
      }
      list.push_back(std::move(c));
      ids.insert(t.TaskID);
      return {};
    };
    if (auto s = convert(); !s) {
      log_.Errorf("%s", s.error());
      log_.Errorf("Reload configs error: %s", s.error());
      return;
    }
  }
  task_ids_ = std::move(ids);
  metrics_.Retain(task_ids_);
  if (auto s = reload_ ? reload_->Reload(list) : base::Status(base::Unexpected(base::Error("no task list"))); !s) {
    log_.Errorf("%s", s.error());
    log_.Errorf("Reload configs error: %s", s.error());
    return;
  }
  log_.Infof("Storing new task config snapshot");
  cache_.Tasks = reply.TaskConfigs;
  if (auto s = cache_.Save(); !s) {
    log_.Errorf("error storing central management state: %s", s.error());
  }
  config_version_ = reply.ConfigVersion;
  if (auto s = internal::SaveConfigFile(".config_version", std::to_string(config_version_), true,
                                        "failed to created dir %s in save config version");
      !s) {
    log_.Errorf("error storing agent task config version: %s", s.error());
  }
}

const std::shared_ptr<KroTokens>& ProcessKroTokens() {
  static const auto* table = new std::shared_ptr<KroTokens>(std::make_shared<KroTokens>());
  return *table;
}

base::Result<std::shared_ptr<AgentManager>> NewAgentManagerWith(const keelson::common::Config& section,
                                                                 const keelson::management::AgentInfo& info,
                                                                 AgentManager::Options opts) {
  auto on = section.Enabled();
  if (!on) return base::Unexpected(base::Error("parsing central management settings", on.error()));
  if (!*on) return std::make_shared<AgentManager>(Config{}, info, nullptr, std::move(opts));
  Config cfg = DefaultConfig();
  // A list given replaces the default one whole rather than entry by entry.
  if (section.HasField("kro_ca_paths")) cfg.KROCAPaths.clear();
  if (auto st = section.Unpack(&cfg); !st) {
    return base::Unexpected(base::Error("parsing central management settings", st.error()));
  }
  std::vector<std::string> files = cfg.KROCAPaths.empty() ? std::vector<std::string>{cfg.KROCAPath} : cfg.KROCAPaths;
  namespace tlscommon = keelson::common::transport::tlscommon;
  auto load = tlscommon::LoadCertificateAuthorities(files);
  for (const auto& e : load.errors) {
    // A readable file without certificates adds nothing; one that cannot be
    // read fails the start.
    if (!e.Is(tlscommon::ErrNotACertificate())) return base::Unexpected(e);
  }
  if (!load.pool) load.pool = std::make_shared<platform::tls::CertPool>();

  std::string server_name;
  if (!cfg.KROServerAddress.empty()) {
    auto url = ParseBase(cfg.KROServerAddress);
    if (!url) return base::Unexpected(base::Error("parsing central management settings", url.error()));
    if (url->scheme == "http") {
      if (!platform::net::IsLoopbackHost(url->host)) {
        return base::Unexpected(base::Error(base::Sprintf(
            "parsing central management settings: kro_server_address %q: plain http is allowed only for a loopback host",
            cfg.KROServerAddress)));
      }
      keelson::logp::Warn("the management server %s is reached over plain http", cfg.KROServerAddress);
    } else if (url->scheme != "https") {
      return base::Unexpected(base::Error(base::Sprintf(
          "parsing central management settings: kro_server_address %q: the scheme must be https", cfg.KROServerAddress)));
    }
    server_name = url->host;
  }
  platform::tls::ContextSettings s;
  s.options.verify = platform::tls::PeerVerify::kEngine;
  s.options.roots = load.pool;
  s.server_name = server_name;
  s.check_host = true;
  auto tls = std::make_shared<const platform::tls::curltls::ContextFunction>(std::move(s), load.pool);
  return std::make_shared<AgentManager>(std::move(cfg), info, std::move(tls), std::move(opts));
}

base::Result<std::shared_ptr<keelson::management::ConfigManager>> NewAgentManager(
    const keelson::common::Config& section, const keelson::management::AgentInfo& info) {
  auto m = NewAgentManagerWith(section, info, {});
  if (!m) return base::Unexpected(m.error());
  return std::shared_ptr<keelson::management::ConfigManager>(std::move(*m));
}

namespace {

// The request queue and the stored files as the outputs see them.
class TokenSource final : public keelson::outputs::outil::SessionTokenSource {
 public:
  using Creds = keelson::outputs::outil::SessionCredentials;
  base::Result<Creds> Get(std::string_view task_id) const override {
    auto t = GetSessionToken(task_id);
    if (!t) return base::Unexpected(t.error());
    return Creds{std::move(t->AccessKey), std::move(t->SecretAccessKey), std::move(t->SessionToken)};
  }
  base::Result<std::optional<Creds>> Request(std::string_view task_id, std::stop_token st) const override {
    auto t = RequestSessionToken(task_id, std::move(st));
    if (!t) return base::Unexpected(t.error());
    if (!*t) return std::optional<Creds>();
    return std::optional<Creds>(Creds{std::move((*t)->AccessKey), std::move((*t)->SecretAccessKey),
                                      std::move((*t)->SessionToken)});
  }
};

}  // namespace

void Register() {
  keelson::management::Register("agent_manager", &NewAgentManager, keelson::feature::Stability::Stable);
  keelson::outputs::outil::SetKroTokenTable(ProcessKroTokens());
  keelson::outputs::outil::SetSessionTokenSource(std::make_shared<const TokenSource>());
}

}  // namespace marram::management
