#include "keelson/outputs/sorvex/sorvex.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "keelson/common/url.h"
#include "keelson/logp/logp.h"
#include "keelson/outputs/clients.h"
#include "keelson/outputs/outil/outil.h"
#include "keelson/outputs/outil/selector.h"

namespace keelson::outputs::sorvex {

namespace {

const bool kRegistered = (RegisterType("sorvex", makeSorvex), true);

// The index of an event from the output's own index settings, when no
// index manager is handed out (the agent hands out its supporter).
class configIndexSelector final : public IndexSelector {
 public:
  explicit configIndexSelector(outil::Selector sel) : sel_(std::move(sel)) {}
  base::Result<std::string> Select(const drift::Event& event) const override { return sel_.Select(event); }

 private:
  outil::Selector sel_;
};

std::string Hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return {};
  return buf;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Only the URL parses?
bool ParsesWithScheme(const std::string& text, std::string& scheme) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  if (ok) {
    char* s = nullptr;
    ok = curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && s != nullptr;
    if (ok) scheme = s;
    curl_free(s);
  }
  curl_url_cleanup(u);
  return ok;
}

// A host entry's or proxy's failure with the credentials of its URL masked
// wherever the text repeats it.
base::Error MaskedError(const base::Error& err, const std::string& raw) {
  std::string text = err.Text();
  const std::string masked = common::MaskURLPassword(raw);
  if (masked == raw) return err;
  for (auto at = text.find(raw); at != std::string::npos; at = text.find(raw, at + masked.size())) {
    text.replace(at, raw.size(), masked);
  }
  return base::Error(text);
}

}  // namespace

bool Registered() { return kRegistered; }

callbacksRegistry& connectCallbackRegistry() {
  static callbacksRegistry* r = new callbacksRegistry();
  return *r;
}

base::Result<std::optional<std::string>> parseProxyURL(const std::string& text) {
  if (text.empty()) return std::optional<std::string>();
  std::string scheme;
  if (ParsesWithScheme(text, scheme) && scheme.starts_with("http")) return std::optional<std::string>(text);
  const std::string withScheme = "http://" + text;
  if (ParsesWithScheme(withScheme, scheme)) return std::optional<std::string>(withScheme);
  return base::Unexpected(base::Sprintf("parse %q: invalid proxy URL", common::MaskURLPassword(text)));
}

base::Status sorvexConfig::Validate() const {
  if (!ProxyURL.empty() && !ProxyDisable) {
    if (auto p = parseProxyURL(ProxyURL); !p) return base::Unexpected(p.error());
  }
  return {};
}

base::Result<Group> makeSorvexWith(const std::shared_ptr<IndexManager>& indexManager, const drift::Info& info,
                                   const std::shared_ptr<Observer>& observerIn, const common::Config& sectionIn,
                                   const std::string& taskID, common::backoff::Sleeper sleeper) {
  const std::shared_ptr<Observer>& observer = observerIn ? observerIn : nilObserver();
  // The defaults go into a copy, so the task's own section stays as written;
  // the copy keeps the section's place, so lines name its keys by their path.
  auto copy = sectionIn ? common::CopyInPlace(sectionIn) : common::NewConfigFrom(std::string("{}"));
  if (!copy) return base::Unexpected(copy.error());
  common::Config section = *copy;
  if (!section.HasField("bulk_max_size")) {
    if (auto st = section.SetInt("bulk_max_size", -1, 4096); !st) return base::Unexpected(st.error());
  }
  if (!section.HasField("worker")) {
    if (auto st = section.SetInt("worker", -1, 3); !st) return base::Unexpected(st.error());
  }

  std::shared_ptr<const IndexSelector> index;
  if (indexManager) {
    auto sel = indexManager->BuildSelector(section);
    if (!sel) return base::Unexpected(sel.error());
    index = std::move(*sel);
  } else {
    outil::Settings is;
    is.Key = "index";
    is.MultiKey = "indices";
    is.EnableSingleOnly = true;
    auto sel = outil::BuildSelectorFromConfig(section, is);
    if (!sel) return base::Unexpected(sel.error());
    index = std::make_shared<configIndexSelector>(std::move(*sel));
  }
  outil::Settings ps;
  ps.Key = "pipeline";
  ps.MultiKey = "pipelines";
  ps.EnableSingleOnly = true;
  auto pipelineSel = outil::BuildSelectorFromConfig(section, ps);
  if (!pipelineSel) return base::Unexpected(pipelineSel.error());
  std::optional<outil::Selector> pipeline;
  if (!pipelineSel->IsEmpty()) pipeline = std::move(*pipelineSel);

  sorvexConfig cfg = defaultConfig();
  if (auto st = section.Unpack(&cfg); !st) return base::Unexpected(st.error());
  auto hosts = ReadHostList(section);
  if (!hosts) return base::Unexpected(hosts.error());

  // Configured headers go too; the identification headers win a clash.
  std::map<std::string, std::string> headers;
  for (const auto& [k, v] : cfg.Headers) {
    if (EqualFold(k, "hostname") || EqualFold(k, "ip")) continue;
    headers[k] = v;
  }
  headers["hostname"] = Hostname();
  headers["ip"] = info.ip;

  std::string password = cfg.Password;
  // An empty password is no cipher text: it stays empty.
  if (!password.empty()) {
    auto clear = outil::CFBDecrypt(password, taskID);
    if (!clear) {
      logp::Err("Failed to decrypt the sorvex password by task ID %s: %v; trying the task's kro token next", taskID,
                clear.error());
      clear = outil::CFBDecrypt(password, outil::GetUserToken(taskID));
      if (!clear) {
        logp::Err("Failed to decrypt the sorvex password by the kro token: %v", clear.error());
        return base::Unexpected(clear.error());
      }
    }
    password = std::move(*clear);
  }

  auto tls = common::transport::tlscommon::LoadTLSConfig(cfg.TLS ? &*cfg.TLS : nullptr);
  if (!tls) return base::Unexpected(tls.error());

  std::string proxy;
  if (!cfg.ProxyDisable) {
    auto p = parseProxyURL(cfg.ProxyURL);
    if (!p) return base::Unexpected(p.error());
    if (*p) {
      proxy = **p;
      logp::Info("Using proxy URL: %s", common::MaskURLPassword(proxy));
    }
  }

  std::vector<std::shared_ptr<NetworkClient>> clients;
  clients.reserve(hosts->size());
  for (const auto& entry : *hosts) {
    auto url = common::MakeURL(cfg.Protocol, cfg.Path, entry, defaultPort);
    if (!url) {
      const base::Error err = MaskedError(url.error(), entry);
      logp::Err("Invalid host param set: %s, Error: %v", common::MaskURLPassword(entry), err);
      return base::Unexpected(err);
    }
    ClientSettings s;
    s.URL = *url;
    s.Proxy = proxy;
    s.ProxyDisable = cfg.ProxyDisable;
    s.TLS = *tls;
    s.Username = cfg.Username;
    s.Password = password;
    s.EscapeHTML = cfg.EscapeHTML;
    s.Parameters = cfg.Parameters;
    s.Headers = headers;
    s.Index = index;
    s.Pipeline = pipeline;
    s.Timeout = cfg.Timeout;
    s.CompressionLevel = cfg.CompressionLevel;
    s.Observer = observer;
    auto c = NewClient(std::move(s), &connectCallbackRegistry());
    if (!c) return base::Unexpected(c.error());
    clients.push_back(WithBackoff(std::move(*c), cfg.Backoff.Init, cfg.Backoff.Max, sleeper));
  }
  return SuccessNet(cfg.LoadBalance, cfg.BulkMaxSize, cfg.MaxRetries, std::move(clients));
}

base::Result<Group> makeSorvex(const std::shared_ptr<IndexManager>& indexManager, const drift::Info& info,
                               const std::shared_ptr<Observer>& observer, const common::Config& section,
                               const std::string& taskID) {
  return makeSorvexWith(indexManager, info, observer, section, taskID);
}

}  // namespace keelson::outputs::sorvex
