#include <fstream>

#include "base/format.h"
#include "keelson/logp/logp.h"
#include "marram/management/files.h"
#include "marram/management/management.h"
#include "platform/fs.h"

namespace marram::management {

namespace chan = keelson::common::chan;

namespace {

constexpr std::size_t kRequesters = 20;

base::Status MakePrivateDir(const std::string& dir) {
  auto made = platform::MakeDirs(dir, 0700);
  if (!made) return base::Unexpected(made.error());
  return {};
}

}  // namespace

chan::Chan<TokenReply>& SessionTokenReqCh() {
  static auto* ch = new chan::Chan<TokenReply>(kRequesters);
  return *ch;
}

base::Result<std::optional<SessionToken>> RequestSessionToken(std::string_view task_id, std::stop_token st) {
  TokenReply reply(0);
  auto stopped = [&]() -> base::Result<std::optional<SessionToken>> {
    reply.Close();
    return base::Unexpected(base::Error("session token request stopped"));
  };
  if (SessionTokenReqCh().Send(reply, st) != chan::Status::kOk) return stopped();
  SessionToken req;
  req.TaskID = std::string(task_id);
  if (reply.Send(std::optional<SessionToken>(std::move(req)), st) != chan::Status::kOk) return stopped();
  auto answer = reply.Recv(st);
  if (answer.status != chan::Status::kOk) return stopped();
  reply.Close();
  return std::move(*answer.value);
}

base::Result<SessionToken> GetSessionToken(std::string_view task_id) {
  auto dir = internal::TaskDir(task_id);
  if (!dir) return base::Unexpected(dir.error());
  const std::string path = *dir + "/session_token";
  std::ifstream in(path);
  if (!in) {
    base::Error err(base::Sprintf("open %s: %s", path, std::strerror(errno)));
    keelson::logp::Err("open session token file error: %s", err);
    return base::Unexpected(err);
  }
  SessionToken t;
  std::string* fields[] = {&t.AccessKey, &t.SecretAccessKey, &t.SessionToken};
  std::string line;
  for (std::string* f : fields) {
    if (!std::getline(in, line)) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    *f = line;
  }
  return t;
}

base::Result<KafkaCertPaths> GetKafkaCertPath(std::string_view task_id) {
  auto dir = internal::TaskDir(task_id);
  if (!dir) return base::Unexpected(dir.error());
  const std::string certs = *dir + "/certs/";
  return KafkaCertPaths{certs + "ca.pem", certs + "client.pem", certs + "client.key"};
}

std::string KroTokens::Lookup(std::string_view task_id) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(task_id);
  return it == table_.end() ? std::string() : it->second;
}

void KroTokens::Replace(std::map<std::string, std::string, std::less<>> table) {
  std::lock_guard lock(mu_);
  table_.swap(table);
}

base::Status TokenStore::UpdateSessionToken(const std::vector<SessionToken>& tokens, std::stop_token st) {
  std::map<std::string, SessionToken, std::less<>> table;
  std::vector<base::Error> refused;
  for (const SessionToken& t : tokens) {
    if (t.AccessKey.empty()) continue;
    auto dir = internal::TaskDir(t.TaskID);
    if (!dir) {
      refused.push_back(dir.error());
      continue;
    }
    table.insert_or_assign(t.TaskID, t);
    if (auto made = MakePrivateDir(*dir); !made) {
      return base::Unexpected(base::Error(base::Sprintf("failed to created session token file dir %s: %s", *dir,
                                                        made.error().Text())));
    }
    const std::string content = t.AccessKey + "\n" + t.SecretAccessKey + "\n" + t.SessionToken + "\n";
    if (auto w = internal::WriteFileAtomic(*dir + "/session_token", content, false); !w) {
      return base::Unexpected(base::Error("failed to store session token", w.error()));
    }
  }
  if (table.empty()) {
    need_update_ = false;
  } else {
    last_update_ = now_();
    need_update_ = true;
    // Serve every requester queued now; a closed reply channel (its
    // requester stopped) is skipped.
    for (;;) {
      auto next = SessionTokenReqCh().TryRecv();
      if (next.status != chan::Status::kOk || !next.value) break;
      TokenReply reply = std::move(*next.value);
      auto req = reply.Recv(st);
      if (req.status != chan::Status::kOk || !req.value || !*req.value) continue;
      std::optional<SessionToken> answer;
      if (auto it = table.find((*req.value)->TaskID); it != table.end()) answer = it->second;
      (void)reply.Send(std::move(answer), st);
    }
  }
  if (!refused.empty()) return base::Unexpected(base::JoinErrors(refused));
  return {};
}

base::Status TokenStore::UpdateKafkaCerts(const std::vector<KafkaCert>& certs) {
  std::vector<base::Error> refused;
  for (const KafkaCert& c : certs) {
    if (c.KafkaCaPem.empty() && c.KafkaClientKey.empty()) continue;
    auto dir = internal::TaskDir(c.TaskID);
    if (!dir) {
      refused.push_back(dir.error());
      continue;
    }
    const std::string certs_dir = *dir + "/certs";
    if (auto made = MakePrivateDir(certs_dir); !made) {
      return base::Unexpected(
          base::Error(base::Sprintf("failed to created kafka certs file dir %s", certs_dir), made.error()));
    }
    const std::pair<const std::string*, const char*> files[] = {
        {&c.KafkaCaPem, "ca.pem"}, {&c.KafkaClientPem, "client.pem"}, {&c.KafkaClientKey, "client.key"}};
    for (const auto& [bytes, name] : files) {
      if (bytes->empty()) continue;
      if (auto w = internal::WriteFileAtomic(certs_dir + "/" + name, *bytes, false); !w) {
        return base::Unexpected(base::Error(base::Sprintf("failed to store kafka %s", name), w.error()));
      }
    }
  }
  if (!refused.empty()) return base::Unexpected(base::JoinErrors(refused));
  return {};
}

bool TokenStore::NeedRenewal(std::chrono::nanoseconds expiry) const {
  return need_update_ && now_() - last_update_ > expiry;
}

}  // namespace marram::management
