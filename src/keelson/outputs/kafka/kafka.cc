/*
 * Builds the Kafka output group of a task from its config section and enters the factory in the
 * output registry. makeKafka supplies the defaults and makeKafkaWith does the work: it first
 * rewrites the section in place, filling in certificate paths or the decrypted password as
 * kafkaType and security_protocol ask, then parses that same section and assembles one client from
 * the results. The order matters, because the parser sees only what the earlier steps have
 * written. An error while parsing or assembling is returned before a client exists.
 */
#include "keelson/outputs/kafka/kafka.h"

#include <unistd.h>

#include <filesystem>

#include "base/format.h"
#include "keelson/common/taskid.h"
#include "keelson/logp/logp.h"
#include "keelson/outputs/clients.h"
#include "keelson/outputs/codec/json/json.h"
#include "keelson/outputs/outil/outil.h"
#include "keelson/paths/paths.h"

namespace keelson::outputs::kafka {

namespace {

// The buffer starts zeroed and gethostname gets one byte less than its size, so a name cut at 255
// bytes still ends in a null. A failed call gives an empty name, not an error.
std::string osHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

// The index manager is part of the registry's signature and is ignored here. The config path is
// read when an output is made, not at registration, so it reflects what was set after static
// initialisation.
base::Result<Group> makeKafka(const std::shared_ptr<IndexManager>&, const drift::Info& info,
                              const std::shared_ptr<Observer>& observer, const common::Config& section,
                              const std::string& taskID) {
  return makeKafkaWith(info, observer, section, taskID, clientOptions{}, paths::Paths.Config);
}

// The comma expression registers the factory during static initialisation and then yields true;
// until that has run, the flag reads false.
const bool kRegistered = (RegisterType("kafka", makeKafka), true);

}  // namespace

bool Registered() { return kRegistered && codec::json::Registered(); }

// With root "/etc/k" and task "t1" the relative path is "t1/certs" and the result starts with
// "/etc/k/t1/certs/". The second check works on the normalised path: a task ".." would give
// "../certs" and be refused even if the ID check let it pass. The files themselves are not looked
// at, so they may be absent.
base::Result<certPaths> GetKafkaCertPath(std::string_view taskID, std::string_view configRoot) {
  if (auto st = common::CheckTaskID(taskID); !st) return base::Unexpected(st.error());
  namespace fs = std::filesystem;
  const fs::path root = fs::path(configRoot).lexically_normal();
  const fs::path dir = (root / std::string(taskID) / "certs").lexically_normal();
  auto rel = dir.lexically_relative(root);
  if (rel.empty() || rel.native().starts_with("..")) {
    return base::Unexpected(base::Error(base::Sprintf("certificate directory of task %q leaves %s", taskID, root.string())));
  }
  return certPaths{(dir / "ca.pem").string(), (dir / "client.pem").string(), (dir / "client.key").string()};
}

// The section must still hold the encrypted password: since the plain text replaces it, a second
// call on the same section would try to decrypt plain text. An empty password is an error, not a
// login without one.
base::Result<std::string> convertPassword(const common::Config& section, std::string_view taskID) {
  auto pw = section.String("password", -1);
  if (!pw) return base::Unexpected(base::Error(base::Sprintf("get password err: %v", pw.error())));
  if (pw->empty()) return base::Unexpected(base::Error("need password but get null"));
  auto plain = outil::CFBDecrypt(*pw, taskID);
  if (!plain) return base::Unexpected(base::Error(base::Sprintf("decrypt password err: %v", plain.error())));
  if (auto st = section.SetString("password", -1, *plain); !st) return base::Unexpected(st.error());
  return plain;
}

base::Result<Group> makeKafkaWith(const drift::Info& info, const std::shared_ptr<Observer>& observer,
                                  const common::Config& section, const std::string& taskID,
                                  clientOptions options, std::string configRoot) {
  const logp::Logger log = logp::NewLogger("kafka");
  logp::Debug("kafka", "initialize kafka output");
  log.Infof("initialize kafka output");
  if (!section) return base::Unexpected(base::Error("no hosts configured"));

  // Kept as a lambda so that the task ID is checked and the paths are built only in the branches
  // that use managed certificates.
  auto certs = [&]() { return GetKafkaCertPath(taskID, configRoot); };
  std::int64_t kafkaType = 0;
  if (auto t = section.Int("kafkaType", -1)) {
    kafkaType = *t;
  } else {
    log.Errorf("kafkaType not found, default set to 0");
  }
  // -1 takes all TLS files from the task's directory, 0 goes by security_protocol, and any other
  // value leaves the section as configured.
  if (kafkaType == -1) {
    auto c = certs();
    if (!c) return base::Unexpected(c.error());
    // The braced list is built in full before the loop starts, so all three settings are attempted
    // even if the first fails; the first error in order is the one returned.
    for (auto st : {section.SetString("ssl.certificate_authorities", 0, c->ca),
                    section.SetString("ssl.certificate", -1, c->cert), section.SetString("ssl.key", -1, c->key)}) {
      if (!st) return base::Unexpected(st.error());
    }
  } else if (kafkaType == 0) {
    auto proto = section.String("security_protocol", -1);
    if (!proto) {
      log.Errorf("get security protocol error %s", proto.error().Text());
      return base::Unexpected(proto.error());
    }
    auto decrypt = [&]() -> base::Status {
      auto pw = convertPassword(section, taskID);
      if (!pw) {
        log.Errorf("%v", pw.error());
        return base::Unexpected(pw.error());
      }
      log.Infof("password decrypted");
      return {};
    };
    if (*proto == "SASL_SSL") {
      log.Infof("security protocol: %s, need password and TLS config", *proto);
      if (auto st = decrypt(); !st) return base::Unexpected(st.error());
      auto custom = section.String("custom_CA_path", -1);
      std::string ca;
      // A missing, unreadable or empty custom path falls back to the task's own ca.pem.
      if (!custom || custom->empty()) {
        auto c = certs();
        if (!c) return base::Unexpected(c.error());
        ca = c->ca;
        log.Infof("use default CA path: %s", ca);
      } else {
        ca = *custom;
        log.Infof("use custom CA path: %s", ca);
      }
      if (auto st = section.SetString("ssl.certificate_authorities", 0, ca); !st) return base::Unexpected(st.error());
    } else if (*proto == "PLAINTEXT") {
      log.Infof("security protocol: %s, no need of password", *proto);
    } else if (*proto == "SASL_PLAINTEXT") {
      log.Infof("security protocol: %s, need password, but no need of TLS config", *proto);
      if (auto st = decrypt(); !st) return base::Unexpected(st.error());
    } else {
      base::Error e(base::Sprintf("get wrong security protocol: %s", *proto));
      log.Errorf("%v", e);
      return base::Unexpected(e);
    }
  }

  // Must come after the branches above, since they put the password and certificate paths into the
  // section that is parsed here.
  auto cfg = readConfig(section);
  if (!cfg) {
    log.Errorf("read kafka config err: %+v", cfg.error());
    return base::Unexpected(cfg.error());
  }
  // Both renderings are masked: the password and key passphrase never show.
  log.Infof("read kafka config: %+v", section.VerboseString());
  if (cfg->TLS.cfg) log.Infof("kafka TLS config: %+v", cfg->TLS.cfg.VerboseString());

  auto topic = outil::BuildSelectorFromConfig(
      section, outil::Settings{.Key = "topic", .MultiKey = "topics", .EnableSingleOnly = true, .FailEmpty = true});
  if (!topic) return base::Unexpected(topic.error());
  auto pc = newProducerConfig(*cfg);
  if (!pc) return base::Unexpected(pc.error());
  auto hosts = ReadHostList(section);
  if (!hosts) return base::Unexpected(hosts.error());
  auto enc = codec::CreateEncoder(cfg->Codec, info);
  if (!enc) return base::Unexpected(enc.error());

  client::Params p;
  p.observer = observer ? observer : nilObserver();
  p.hosts = std::move(*hosts);
  p.index = info.index_prefix;
  if (cfg->Key.IsCompiled()) p.key = cfg->Key;
  p.topic = std::move(*topic);
  p.headers = cfg->Headers;
  p.codec = std::move(*enc);
  p.config = std::move(*pc);
  p.messageKey = cfg->MessageKey;
  p.rateLimit = cfg->RateLimit;
  p.hostname = osHostname();
  p.ip = info.ip;
  p.options = std::move(options);
  // One client gets the whole host list, so the group has a single entry however many hosts are
  // configured. The parameters are moved into it and must not be read afterwards.
  auto c = std::make_shared<client>(std::move(p));
  Group g;
  g.Clients.push_back(WithBackoff(c, std::chrono::seconds(1), std::chrono::seconds(60)));
  g.BatchSize = cfg->BulkMaxSize;
  g.Retry = cfg->MaxRetries;
  return g;
}

}  // namespace keelson::outputs::kafka
