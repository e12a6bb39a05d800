/*
 * Turns a kubeconfig file or a pod's service account into a RestConfig, and runs pod reads and
 * watches against that server as single libcurl GETs. BuildConfigFromFlags gathers host,
 * credentials and PEM text in memory; Client::New turns the PEM into TLS settings that later
 * requests share. A request first passes the client's rate bucket, which callers change under a
 * lock, and then gets a Transfer of its own. Transfer collects the body for GetPod and ListPods or
 * cuts it into lines for WatchPods, and PodOf reduces the JSON to a Pod.
 */
#include "keelson/common/kubernetes/client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "keelson/common/file/file.h"
#include "keelson/logp/logp.h"
#include "platform/curl/curl.h"
#include "platform/tls/curltls/curltls.h"
#include "platform/tls/tls.h"
#include "vine/yaml/yaml.h"

namespace keelson::common::kubernetes {

namespace {

using Json = nlohmann::json;

// 64 MiB, the most Transfer gathers in memory for one answer; a pod list has to fit in it whole.
constexpr std::size_t kMaxBody = 64u << 20;
// 4 MiB, the most a watch may leave in the buffer without a line break. Finished lines are handed
// on and dropped first, so the length of the stream itself has no limit.
constexpr std::size_t kMaxLine = 4u << 20;
constexpr std::size_t kMaxFile = 1u << 20;
// Covers one get or list. A watch derives its own limit from the timeout its caller passes.
constexpr std::chrono::milliseconds kRequestTimeout{30000};

// The result has two levels: an error means the read failed, an empty inner value means there is
// no such file. Both become errors here, with the path in the text.
base::Result<std::string> ReadFile(const std::string& path) {
  auto r = file::ReadRegularFile(path, kMaxFile);
  if (!r) return base::Unexpected(base::Error(base::Sprintf("open %s", path), r.error()));
  if (!*r) return base::Unexpected(base::Sprintf("open %s: no such file or directory", path));
  return std::move(**r);
}

// Whitespace is dropped first because YAML values may be wrapped over lines and EVP_DecodeBlock
// takes only whole groups of four characters. The name in what goes into the error; the text
// itself does not, as it may be a private key.
base::Result<std::string> Base64(std::string_view text, std::string_view what) {
  std::string in;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) in += c;
  }
  if (in.size() % 4 != 0) return base::Unexpected(base::Sprintf("%s: illegal base64 data", what));
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return base::Unexpected(base::Sprintf("%s: illegal base64 data", what));
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off by hand. "TQ==" has four
  // characters, n is 3 and pad is 2, which leaves the one byte "M".
  std::size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Null both when m is not a map and when the key is absent. The pointer leads into m, so it is
// valid only as long as the parsed document.
const base::Value* Member(const base::Value& m, std::string_view key) {
  auto* map = m.IfMap();
  if (!map) return nullptr;
  auto it = map->find(key);
  return it == map->end() ? nullptr : &it->second;
}

// A missing key, a value that is not a string and an empty string all come back as empty, so
// callers test for emptiness alone.
std::string Text(const base::Value& m, std::string_view key) {
  auto* v = Member(m, key);
  return v && v->IfString() ? std::string(*v->IfString()) : std::string();
}

// The entry named name of a kubeconfig list ("clusters", "users", ...),
// its inner section under inner.
const base::Value* Named(const base::Value& root, std::string_view list, std::string_view name,
                         std::string_view inner) {
  auto* l = Member(root, list);
  if (!l || !l->IfList()) return nullptr;
  for (const auto& e : *l->IfList()) {
    // The first entry of that name wins. An entry without the inner section gives null, just like
    // a name that is not in the list.
    if (Text(e, "name") == name) return Member(e, inner);
  }
  return nullptr;
}

// Inline data wins over the file beside it, as kubectl reads them.
base::Result<std::string> Material(const base::Value& sec, std::string_view data_key, std::string_view file_key,
                                   const std::string& base_dir) {
  if (auto d = Text(sec, data_key); !d.empty()) return Base64(d, data_key);
  if (auto f = Text(sec, file_key); !f.empty()) {
    // Relative paths count from the directory of the kubeconfig, not from the working directory:
    // ca.crt named in /etc/k/config is read from /etc/k/ca.crt.
    if (f.front() != '/') f = base_dir + "/" + f;
    return ReadFile(f);
  }
  // Neither key is set. This is no error: the caller gets empty material and goes on without it.
  return std::string();
}

// Follows current-context to a context, and from there by name to a cluster and a user. The
// cluster and its server are required, the user is not. All material is read now, so the
// RestConfig no longer depends on the files. Trailing whitespace is cut from the token, inline or
// read from a file, since a line break would end up inside the Authorization header.
base::Result<RestConfig> FromKubeConfig(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return base::Unexpected(base::Error(base::Sprintf("error loading config file \"%s\"", path), text.error()));
  auto root = vine::yaml::Parse(*text);
  if (!root) return base::Unexpected(base::Error(base::Sprintf("error loading config file \"%s\"", path), root.error()));
  const std::string dir = std::filesystem::path(path).parent_path().string();
  const std::string current = Text(*root, "current-context");
  if (current.empty()) return base::Unexpected(base::Error("invalid configuration: no configuration has been provided"));
  const auto* ctx = Named(*root, "contexts", current, "context");
  if (!ctx) return base::Unexpected(base::Sprintf("context was not found for specified context: %s", current));
  const std::string cluster_name = Text(*ctx, "cluster");
  const auto* cluster = Named(*root, "clusters", cluster_name, "cluster");
  if (!cluster) return base::Unexpected(base::Sprintf("cluster has no server defined: %s", cluster_name));
  RestConfig cfg;
  cfg.host = Text(*cluster, "server");
  if (cfg.host.empty()) return base::Unexpected(base::Sprintf("cluster has no server defined: %s", cluster_name));
  // Only a real YAML boolean counts. Any other type leaves insecure at false, so verification
  // stays on.
  if (auto* v = Member(*cluster, "insecure-skip-tls-verify"); v && v->IfBool()) cfg.insecure = *v->IfBool();
  auto ca = Material(*cluster, "certificate-authority-data", "certificate-authority", dir);
  if (!ca) return base::Unexpected(ca.error());
  cfg.ca_pem = std::move(*ca);
  // A context without a matching user is accepted and leaves certificate, key and token empty,
  // which makes the requests anonymous.
  if (const auto* user = Named(*root, "users", Text(*ctx, "user"), "user")) {
    auto cert = Material(*user, "client-certificate-data", "client-certificate", dir);
    if (!cert) return base::Unexpected(cert.error());
    auto key = Material(*user, "client-key-data", "client-key", dir);
    if (!key) return base::Unexpected(key.error());
    cfg.cert_pem = std::move(*cert);
    cfg.key_pem = std::move(*key);
    cfg.token = Text(*user, "token");
    // An inline token wins; tokenFile is not even opened then, so a missing file does no harm.
    if (cfg.token.empty()) {
      if (auto tf = Text(*user, "tokenFile"); !tf.empty()) {
        auto t = ReadFile(tf.front() == '/' ? tf : dir + "/" + tf);
        if (!t) return base::Unexpected(t.error());
        cfg.token = std::move(*t);
      }
    }
  }
  while (!cfg.token.empty() && std::isspace(static_cast<unsigned char>(cfg.token.back()))) cfg.token.pop_back();
  return cfg;
}

// Percent-encodes all but letters, digits and "-_.~". The selector "spec.nodeName=node-1" becomes
// "spec.nodeName%3Dnode-1", and a "/" in a pod name becomes %2F, so a value cannot add a path
// segment or a query parameter.
std::string Escape(std::string_view s) {
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The bytes must be unsigned: a negative char would give kHex a negative index and isalnum an
  // invalid argument. For '=' (0x3D) the indexes are 3 and 13, hence "3D".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Lenient lookup: find on a JSON value that is not an object yields end(), so this never throws
// and gives an empty string for whatever is not text.
std::string JText(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Each section is checked for its type before use, so a partial object gives a Pod with empty
// fields rather than an exception. It does not look at "kind"; ParsePod does that where it
// matters.
Pod PodOf(const Json& j) {
  Pod p;
  if (auto m = j.find("metadata"); m != j.end() && m->is_object()) {
    p.Name = JText(*m, "name");
    p.Namespace = JText(*m, "namespace");
    p.UID = JText(*m, "uid");
    p.ResourceVersion = JText(*m, "resourceVersion");
    if (auto l = m->find("labels"); l != m->end() && l->is_object()) {
      for (const auto& [k, v] : l->items()) {
        if (v.is_string()) p.Labels[k] = v.get<std::string>();
      }
    }
  }
  if (auto s = j.find("spec"); s != j.end() && s->is_object()) {
    p.NodeName = JText(*s, "nodeName");
    if (auto cs = s->find("containers"); cs != s->end() && cs->is_array()) {
      for (const auto& c : *cs) {
        if (!c.is_object()) continue;
        PodContainer pc{JText(c, "name"), {}};
        if (auto env = c.find("env"); env != c.end() && env->is_array()) {
          for (const auto& e : *env) {
            // Order and repeated names are kept. A variable without a literal "value", such as one
            // filled through valueFrom, is listed with an empty Value.
            if (e.is_object()) pc.Env.push_back({JText(e, "name"), JText(e, "value")});
          }
        }
        p.Containers.push_back(std::move(pc));
      }
    }
  }
  return p;
}

// One GET on a handle of its own, which a stop token ends at once.
class Transfer {
 public:
  Transfer(const RestConfig& cfg, const platform::tls::curltls::ContextFunction* tls, const std::string& path,
           std::chrono::milliseconds timeout)
      : easy_(handle_.Easy()) {
    url_ = cfg.host + path;
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    // Keeps libcurl from using signals for its timeouts, which would not be sound in a program
    // with several threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    // A redirect is not followed; its 3xx status reaches Run, which reports it as an error.
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    headers_ = curl_slist_append(headers_, "Accept: application/json");
    // tls is null exactly when the host is plain http, and then the token is left out.
    if (!cfg.token.empty() && tls) {
      auth_ = "Authorization: Bearer " + cfg.token;
      headers_ = curl_slist_append(headers_, auth_.c_str());
    }
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    if (tls) {
      // A constructor has no result to return, so the error waits in setup_. The handle is not
      // started then, and Run returns the error before it touches the handle.
      if (auto st = tls->Install(easy_); !st) setup_ = st.error();
    }
    if (!setup_) handle_.Start();
  }
  ~Transfer() {
    // The order matters: libcurl does not copy the header list, so the handle must let go of it
    // before it is freed.
    handle_.Detach();
    curl_slist_free_all(headers_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // To be called before Run. With a sink, a 2xx body is passed on line by line and Run returns an
  // empty string; without one the whole body is gathered.
  void Lines(std::function<bool(std::string_view)> f) { lines_ = std::move(f); }

  base::Result<std::string> Run(std::stop_token stop) {
    if (setup_) return base::Unexpected(*setup_);
    if (handle_.Run(stop) == platform::curl::Progress::kStopped) {
      return base::Unexpected(base::Sprintf("Get \"%s\": context canceled", url_));
    }
    if (const char* e = handle_.MultiError()) {
      return base::Unexpected(base::Error(base::Sprintf("libcurl multi failed: %s", e)));
    }
    const CURLcode result = handle_.Result();
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    // Has to come before the check of result: OnBody ends the transfer by returning 0, which
    // libcurl reports as a write error although the sink simply had enough.
    if (stopped_by_sink_) return std::string();
    if (result != CURLE_OK) {
      // Again a write error caused by OnBody; the flag lets the message name the real cause.
      if (overflow_) return base::Unexpected(base::Sprintf("response from %s too large", url_));
      return base::Unexpected(base::Sprintf("Get \"%s\": %s", url_, errbuf_[0] ? errbuf_ : curl_easy_strerror(result)));
    }
    // Kubernetes answers failures with a JSON object whose "message" explains them. If the body is
    // something else, such as a proxy's page, its first 256 bytes stand in. The status travels as
    // StatusDetail for StatusCode.
    if (status < 200 || status >= 300) {
      std::string msg;
      try {
        auto j = Json::parse(body_);
        msg = JText(j, "message");
      } catch (const Json::exception&) {
      }
      if (msg.empty()) msg = body_.substr(0, 256);
      return base::Unexpected(
          base::Error(base::Sprintf("the server responded with the status code %d: %s", status, msg))
              .WithDetail(StatusDetail{status}));
    }
    return std::move(body_);
  }

 private:
  // libcurl calls this with pieces of any size. Returning less than len aborts the transfer, and
  // that is how both the limits and the sink stop it.
  static std::size_t OnBody(char* p, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const std::size_t len = size * n;
    long status = 0;
    curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &status);
    // An error answer to a watch goes to body_ instead, since Run needs it whole to find the
    // message.
    if (t->lines_ && status >= 200 && status < 300) {
      // A line may span several calls. With the pieces "A\nB" and "C\n", the first call passes on
      // "A" and keeps "B", the second passes on "BC".
      t->line_.append(p, len);
      std::size_t start = 0;
      for (;;) {
        auto nl = t->line_.find('\n', start);
        if (nl == std::string::npos) break;
        std::string_view line(t->line_.data() + start, nl - start);
        start = nl + 1;
        if (line.empty()) continue;
        if (!t->lines_(line)) {
          t->stopped_by_sink_ = true;
          return 0;
        }
      }
      // Erased once after the loop rather than per line; the views given to the sink point into
      // line_ and are invalid from here on.
      t->line_.erase(0, start);
      if (t->line_.size() > kMaxLine) {
        t->overflow_ = true;
        return 0;
      }
      return len;
    }
    if (t->body_.size() + len > kMaxBody) {
      t->overflow_ = true;
      return 0;
    }
    t->body_.append(p, len);
    return len;
  }

  // Must be declared before easy_, which the constructor initializes from it.
  platform::curl::Handle handle_;
  CURL* easy_;
  curl_slist* headers_ = nullptr;
  std::string url_;
  std::string auth_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  bool overflow_ = false;
  bool stopped_by_sink_ = false;
  std::optional<base::Error> setup_;
  std::string body_;
  std::string line_;
  std::function<bool(std::string_view)> lines_;
};

}  // namespace

std::string Pod::String() const {
  return base::Sprintf("{Name:%s Namespace:%s UID:%s ResourceVersion:%s Labels:%v NodeName:%s Containers:%d}", Name,
                       Namespace, UID, ResourceVersion, Labels, NodeName, Containers.size());
}

long StatusCode(const base::Error& err) {
  // Goes down the chain of causes, so the status is found even after a caller has wrapped the
  // error. The result is 0 if no link carries one, as after a failed connection.
  for (std::optional<base::Error> e = err; e; e = e->Cause()) {
    if (const auto* d = e->Detail<StatusDetail>()) return d->code;
  }
  return 0;
}

std::string GetKubeConfigEnvironmentVariable() {
  const char* p = std::getenv("KUBECONFIG");
  if (!p || !*p) return {};
  struct stat st{};
  // Only a file that does not exist counts as unset. After any other failure the path is returned,
  // so that reading it later reports the reason instead of silently switching to in-cluster
  // settings.
  if (::stat(p, &st) != 0 && errno == ENOENT) return {};
  return p;
}

base::Result<std::string> InClusterNamespace(std::string_view sa_dir) {
  auto t = ReadFile(std::string(sa_dir) + "/namespace");
  if (!t) return base::Unexpected(t.error());
  std::string_view v(*t);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return std::string(v);
}

// A path decides alone: if it cannot be loaded, the service account is not tried instead.
base::Result<RestConfig> BuildConfigFromFlags(const std::string& path, std::string_view sa_dir) {
  if (!path.empty()) return FromKubeConfig(path);
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  const char* port = std::getenv("KUBERNETES_SERVICE_PORT");
  if (!host || !*host || !port || !*port) {
    return base::Unexpected(
        base::Error("unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT "
                    "must be defined"));
  }
  RestConfig cfg;
  std::string h = host;
  // An IPv6 address needs brackets before a port can follow: ::1 and 443 become [::1]:443.
  // Client::New takes them off again for the server name.
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  cfg.host = "https://" + h + ":" + port;
  auto token = ReadFile(std::string(sa_dir) + "/token");
  if (!token) return base::Unexpected(token.error());
  cfg.token = std::move(*token);
  while (!cfg.token.empty() && std::isspace(static_cast<unsigned char>(cfg.token.back()))) cfg.token.pop_back();
  // Required here, whereas a kubeconfig may do without an authority and fall back to the system
  // roots.
  auto ca = ReadFile(std::string(sa_dir) + "/ca.crt");
  if (!ca) return base::Unexpected(ca.error());
  cfg.ca_pem = std::move(*ca);
  return cfg;
}

base::Result<Pod> ParsePod(std::string_view json) {
  try {
    auto j = Json::parse(json);
    // Valid JSON of another kind, such as a Status object, is refused here; PodOf would turn it
    // into an almost empty Pod.
    if (!j.is_object() || JText(j, "kind") != "Pod") return base::Unexpected(base::Error("type err"));
    return PodOf(j);
  } catch (const Json::exception& e) {
    return base::Unexpected(base::Sprintf("unable to decode pod: %s", e.what()));
  }
}

// Loads all TLS material up front, so a bad certificate shows here and not at the first request.
// No connection is made.
base::Result<std::shared_ptr<Client>> Client::New(const RestConfig& cfg) {
  platform::curl::GlobalInit();
  std::shared_ptr<Client> c(new Client(cfg));
  if (cfg.host.starts_with("https://")) {
    struct Owner {
      std::optional<platform::tls::Certificate> cert;
    };
    // The options hold a bare pointer to the certificate. It therefore lives in a shared Owner,
    // which is handed to the ContextFunction together with the settings.
    auto owner = std::make_shared<Owner>();
    platform::tls::ContextSettings s;
    // One half of the pair is enough to get here, so a certificate without its key is not quietly
    // ignored.
    if (!cfg.cert_pem.empty() || !cfg.key_pem.empty()) {
      auto pair = platform::tls::X509KeyPair(cfg.cert_pem, cfg.key_pem);
      if (!pair) return base::Unexpected(base::Error("unable to load the client certificate", pair.error()));
      owner->cert = std::move(*pair);
      s.options.certificate = &*owner->cert;
    }
    if (!cfg.ca_pem.empty()) {
      auto certs = platform::tls::ParseCertificatesPEM(cfg.ca_pem);
      // Without this check, a configured authority that holds no certificate would leave an empty
      // pool.
      if (certs.empty()) return base::Unexpected(base::Error("unable to load root certificates: no certificate found"));
      auto pool = std::make_shared<platform::tls::CertPool>();
      for (const auto& x : certs) pool->Add(x);
      s.options.roots = pool;
    }
    std::string name = cfg.host.substr(8);
    if (auto slash = name.find('/'); slash != std::string::npos) name.resize(slash);
    if (name.starts_with('[')) {
      name = name.substr(1, name.find(']') - 1);
    } else if (auto colon = name.rfind(':'); colon != std::string::npos) {
      name.resize(colon);
    }
    s.server_name = name;
    if (cfg.insecure) {
      logp::Warn("SSL/TLS verifications disabled.");
      s.options.verify = platform::tls::PeerVerify::kNone;
    } else {
      s.options.verify = platform::tls::PeerVerify::kEngine;
      s.check_host = true;
    }
    c->tls_ = std::make_shared<platform::tls::curltls::ContextFunction>(std::move(s), owner);
  } else if (!cfg.host.starts_with("http://")) {
    return base::Unexpected(base::Sprintf("host must be a URL or a host:port pair: %q", cfg.host));
  }
  return c;
}

// Reserves first and waits afterwards: a caller always takes its token, if need be below zero, and
// sleeps until the refill has paid for it. Concurrent callers thus get due times spaced 1/qps
// apart.
bool Client::takeToken(const std::stop_token& stop) {
  // Zero or less switches the limit off, and keeps the division below from seeing a zero qps.
  if (cfg_.qps <= 0) return true;
  std::chrono::steady_clock::time_point due;
  {
    // Held for the arithmetic only. The wait happens outside, so others can reserve their own turn
    // meanwhile.
    std::lock_guard lock(bucket_mu_);
    const auto now = std::chrono::steady_clock::now();
    const double burst = std::max(cfg_.burst, 1);
    // Refills for the time passed, capped at burst, so a long idle time saves up no more than
    // that. The cap is at least 1, as otherwise no request could ever go through without waiting.
    tokens_ = std::min(burst, tokens_ + std::chrono::duration<double>(now - refilled_).count() * cfg_.qps);
    refilled_ = now;
    tokens_ -= 1;
    if (tokens_ >= 0) return true;
    // With qps 20 and tokens_ at -2, the caller is due in 2/20 s, that is 100 ms.
    due = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(-tokens_ / cfg_.qps));
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Nobody notifies cv and the predicate is never true, so only the due time or the stop token
  // ends the wait. The second test tells the two apart.
  return !cv.wait_until(lock, stop, due, [] { return false; }) && !stop.stop_requested();
}

base::Result<std::string> Client::get(const std::string& path, std::chrono::milliseconds timeout,
                                      std::stop_token stop) {
  if (!takeToken(stop)) return base::Unexpected(base::Sprintf("Get \"%s%s\": context canceled", cfg_.host, path));
  // Created after the token is taken, so the time spent queuing does not count against the
  // timeout.
  Transfer t(cfg_, tls_.get(), path, timeout);
  return t.Run(std::move(stop));
}

base::Result<Pod> Client::GetPod(std::string_view ns, std::string_view name, std::stop_token stop) {
  auto body = get("/api/v1/namespaces/" + Escape(ns) + "/pods/" + Escape(name), kRequestTimeout, std::move(stop));
  if (!body) return base::Unexpected(body.error());
  return ParsePod(*body);
}

base::Result<PodList> Client::ListPods(std::string_view field_selector, std::stop_token stop) {
  std::string path = "/api/v1/pods";
  if (!field_selector.empty()) path += "?fieldSelector=" + Escape(field_selector);
  auto body = get(path, kRequestTimeout, std::move(stop));
  if (!body) return base::Unexpected(body.error());
  try {
    auto j = Json::parse(*body);
    if (!j.is_object()) return base::Unexpected(base::Error("pod list is not an object"));
    PodList out;
    if (auto m = j.find("metadata"); m != j.end() && m->is_object()) out.ResourceVersion = JText(*m, "resourceVersion");
    if (auto items = j.find("items"); items != j.end() && items->is_array()) {
      for (const auto& i : *items) {
        // Goes to PodOf directly, as the API server leaves "kind" out of list items and ParsePod
        // would refuse them.
        if (i.is_object()) out.Items.push_back(PodOf(i));
      }
    }
    return out;
  } catch (const Json::exception& e) {
    return base::Unexpected(base::Sprintf("unable to decode pod list: %s", e.what()));
  }
}

base::Status Client::WatchPods(std::string_view field_selector, std::string_view resource_version,
                               std::chrono::seconds timeout, const std::function<bool(WatchEvent)>& on_event,
                               std::stop_token stop) {
  // resource_version is normally that of a ListPods answer: the stream then continues where the
  // list ended, without a gap.
  std::string path = "/api/v1/pods?watch=1&resourceVersion=" + Escape(resource_version) +
                     "&timeoutSeconds=" + std::to_string(timeout.count());
  if (!field_selector.empty()) path += "&fieldSelector=" + Escape(field_selector);
  if (!takeToken(stop)) return base::Unexpected(base::Sprintf("Get \"%s%s\": context canceled", cfg_.host, path));
  // Gives the server 30 s beyond its own limit, so it normally ends the stream first and the end
  // counts as success. With a timeout of 300 s, libcurl gives up after 330 s.
  Transfer t(cfg_, tls_.get(), path, timeout + std::chrono::seconds(30));
  std::optional<base::Error> bad;
  t.Lines([&](std::string_view line) {
    // The sink runs inside a libcurl callback, so a parse error is caught here and kept in bad
    // instead of being thrown through C code.
    try {
      auto j = Json::parse(line);
      WatchEvent ev;
      ev.Type = JText(j, "type");
      if (auto o = j.find("object"); o != j.end() && o->is_object()) {
        // An ERROR event carries a Status object rather than a pod, so only its code is read and
        // Object stays empty.
        if (ev.Type == "ERROR") {
          if (auto c = o->find("code"); c != o->end() && c->is_number_integer()) ev.Code = c->get<int>();
        } else {
          ev.Object = PodOf(*o);
        }
      }
      return on_event(std::move(ev));
    } catch (const Json::exception& e) {
      bad = base::Error(base::Sprintf("unable to decode watch event: %s", e.what()));
      return false;
    }
  });
  auto r = t.Run(std::move(stop));
  // Checked before r, because the sink's false makes Run report success.
  if (bad) return base::Unexpected(*bad);
  if (!r) return base::Unexpected(r.error());
  return {};
}

}  // namespace keelson::common::kubernetes
