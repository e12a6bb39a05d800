/*
 * Turns a container event into a log-input configuration by one of two routes, chosen when the
 * mapper is built. GetConfig either derives file patterns from the container's log path, reading
 * links when the runtime is docker, or rewrites the template's paths through mounts and the merged
 * directory. The two Apply methods instead fill the template's references from the event through
 * one helper. A failed mapping yields an empty configuration and a throttled log line. The source
 * of the runtime kind is process-wide and guarded by a mutex.
 */
#include "keelson/autodiscover/tmpl/mapper.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/format.h"
#include "base/slashpath.h"
#include "keelson/autodiscover/event.h"
#include "keelson/logp/logp.h"
#include "keelson/reader/logline.h"

namespace keelson::autodiscover::tmpl {
namespace {

namespace sp = base::slashpath;
namespace fs = std::filesystem;

// Made per use, so that it follows the logging state installed now.
logp::Logger Log() { return logp::NewLogger("template"); }

std::mutex kind_mu;
std::function<std::string()>& KindSource() {
  static auto* f = new std::function<std::string()>();
  return *f;
}

// A std::string can carry a NUL, but system calls end a path there, so the path that passed a
// check would differ from the one opened.
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

const base::Value* FindKey(const common::bus::Event& event, std::string_view key) {
  if (event.IsNull()) return nullptr;
  auto v = event.Find(key);
  return v ? *v : nullptr;
}

// The event as a plain value: trees inside it become their values, other
// opaque values their text.
base::Value Plain(const base::Value& v, int depth) {
  if (depth > vine::kMaxWalkDepth) return base::Value();
  if (v.IsMap()) {
    base::ValueMap m;
    for (const auto& [k, e] : v.AsMap()) m.emplace(k, Plain(e, depth + 1));
    return base::Value(std::move(m));
  }
  if (v.IsList()) {
    base::ValueList l;
    for (const auto& e : v.AsList()) l.push_back(Plain(e, depth + 1));
    return base::Value(std::move(l));
  }
  if (const base::Object* o = v.IfObject()) {
    if (const common::Config c = ConfigOf(v)) {
      auto r = c.Tree()->Reify(common::ConfigOpts());
      return r ? Plain(*r, depth + 1) : base::Value();
    }
    auto t = o->Text();
    return t ? base::Value(*t) : base::Value();
  }
  return v;
}

std::string Masked(const base::Value& v) {
  base::Value c = v.Clone();
  common::MaskSecrets(c);
  return base::Sprintf("%v", c);
}

}  // namespace

void SetCriKindSource(std::function<std::string()> source) {
  std::lock_guard lock(kind_mu);
  KindSource() = std::move(source);
}

std::string CurrentCriKind() {
  std::function<std::string()> f;
  {
    std::lock_guard lock(kind_mu);
    // Copied under the lock but called after its release, so a source that itself calls
    // SetCriKindSource does not deadlock and a slow one holds up no other thread.
    f = KindSource();
  }
  return f ? f() : std::string();
}

template <class... Args>
void Mapper::EventError(std::string_view format, const Args&... args) const {
  if (auto suffix = event_log_->Admit()) Log().Errorf("%s%s", base::Sprintf(format, args...), *suffix);
}

base::Result<Mapper> Mapper::New(const common::Config& cfg) {
  Settings s;
  base::Status st = cfg ? cfg.Unpack(&s) : base::Status(base::Unexpected(vine::RaiseCritical(vine::ErrNilConfig, "")));
  if (!st) {
    Log().Errorf("parse logType failed, %v", st.error());
    return base::Unexpected(st.error());
  }
  Mapper m;
  m.config_ = cfg;
  m.hostRoot_ = s.HostRoot;
  m.internal_ = s.LogType == "internal";
  return m;
}

base::Result<Mapper> Mapper::OfProvider(const common::Config& provider, const vine::ConfigPtr& tmpl) {
  auto m = New(common::Config(tmpl));
  // Unpacking no tree reads "config is nil", which names nothing.
  if (!m && tmpl == nullptr && provider) return base::Unexpected(vine::RaiseMissing(*provider.Tree(), "template"));
  return m;
}

common::Config Mapper::GetConfig(const common::bus::Event& event) const {
  if (!config_) return {};
  return internal_ ? parseInternalPath(event) : getContainerLogPath(event);
}

std::string Mapper::underRoot(const std::string& p) const {
  const std::string root = sp::Clean(hostRoot_);
  const std::string c = sp::Clean(p);
  // Both sides are cleaned first, so ".." is resolved before comparing: with root /h, the path
  // /h/../etc becomes /etc and is dropped. The false also rules out the root itself.
  if (!sp::Within(c, root, false)) {
    EventError("host path %s is not below the host root %s, dropped", c, root);
    return "";
  }
  return c;
}

common::Config Mapper::getContainerLogPath(const common::bus::Event& event) const {
  const base::Value* v = FindKey(event, "container.logPath");
  if (v == nullptr) {
    EventError("get container logPath failed, from event %#v", EventText(event));
    return {};
  }
  if (!v->IsString()) {
    EventError("logPath is not string type, %+v", *v);
    return {};
  }
  const std::string log_path(v->AsString());
  if (HasNul(log_path) || HasNul(hostRoot_)) {
    EventError("log path %q holds a NUL byte, refused", log_path);
    return {};
  }
  const std::string root = sp::Clean(hostRoot_);
  // Dir drops the file name and resolves "..": root /h with /var/log/pods/x/0.log gives
  // /h/var/log/pods/x.
  const std::string dir = sp::Dir(hostRoot_ + log_path);
  if (!sp::Within(dir, root, true)) {
    EventError("log path %s leads to %s, not below the host root %s", log_path, dir, root);
    return {};
  }
  base::ValueList paths;
  if (CurrentCriKind() == "docker") {
    std::error_code ec;
    std::vector<std::string> names;
    // These forms report through ec instead of throwing. A failed open or increment ends the loop,
    // and the check below then discards the partial list.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) {
      EventError("can not read dir for path:%s, %v", log_path, ec.message());
      return {};
    }
    std::sort(names.begin(), names.end());
    // The links' directory as the node sees it, for relative targets.
    const std::string node_dir = sp::Dir(log_path);
    for (const std::string& name : names) {
      // Only the link's text is read. The target is a node path, so following it here would miss
      // the host root prefix. An entry that is not a link sets ec and is skipped.
      const fs::path target = fs::read_symlink(fs::path(dir) / name, ec);
      if (ec) {
        EventError("can not read link for path:%s, %v", log_path, ec.message());
        continue;
      }
      std::string t = target.string();
      // With links in /var/log/pods/ns/app, the target ../../../../lib/c.log joins to
      // /var/lib/c.log.
      if (t.empty() || t.front() != '/') t = node_dir + "/" + t;
      const std::string host = underRoot(sp::Join({hostRoot_, t}));
      if (host.empty()) continue;
      paths.emplace_back(host + ".*");
    }
  } else {
    paths.emplace_back(sp::Join({dir, ".*\\.log$"}));
  }
  // In the docker branch the list may be empty, when no entry was a usable link; the result is
  // then a configuration with no paths, not a failure.
  base::Value m(base::ValueMap{{"paths", base::Value(std::move(paths))}});
  auto c = LiteralConfig(m);
  if (!c) {
    EventError("Error creating config from %+v: %v", m, c.error());
    return {};
  }
  return *c;
}

common::Config Mapper::parseInternalPath(const common::bus::Event& event) const {
  std::map<std::string, std::string> mounts;
  const base::Value* mv = FindKey(event, "container.mounts");
  if (mv == nullptr) Log().Infof("can't get container Mounts, from event %#v", EventText(event));
  bool table = mv != nullptr && mv->IsMap();
  if (table) {
    // One value that is not a string rejects the whole table; mounts then stays empty and only the
    // merged directory can map paths.
    for (const auto& [k, val] : mv->AsMap()) table = table && val.IsString();
  }
  if (!table) {
    EventError("convert mounts to map failed, %+v", mv != nullptr ? *mv : base::Value());
  } else {
    for (const auto& [k, val] : mv->AsMap()) {
      if (HasNul(k) || HasNul(val.AsString())) {
        EventError("mount %q of the container holds a NUL byte, refused", k);
        continue;
      }
      mounts.emplace(k, val.AsString());
    }
  }
  std::string merged;
  const base::Value* md = FindKey(event, "container.mergedDir");
  if (md == nullptr) {
    Log().Infof("can't get container merged dir, from event %#v", EventText(event));
  } else if (md->IsString()) {
    if (HasNul(md->AsString())) {
      EventError("merged dir %q of the container holds a NUL byte, refused", md->AsString());
    } else {
      merged = md->AsString();
    }
  }
  if (mounts.empty() && merged.empty()) {
    EventError("both mounts and merged dir are emtpy, can not going to parse path");
    return {};
  }
  auto tree = config_.Tree()->Reify(common::ConfigOpts());
  if (!tree) {
    EventError("error unpack config %v, %v", config_.VerboseString(), tree.error());
    return {};
  }
  // Edits go to this copy, so config_ stays as it was for the next event and settings other than
  // paths are carried over.
  base::ValueMap map = tree->IsMap() ? tree->AsMap() : base::ValueMap{};
  auto pit = map.find("paths");
  if (pit == map.end() || !pit->second.IsList() || pit->second.AsList().empty()) {
    EventError("not find paths in config %v", Masked(base::Value(map)));
    return {};
  }
  base::ValueList hosts;
  for (const base::Value& entry : pit->second.AsList()) {
    if (!entry.IsString() || HasNul(entry.AsString())) {
      EventError("path %v of the template is not a text, skipped", entry);
      continue;
    }
    std::string_view p = entry.AsString();
    std::string host;
    if (!mounts.empty()) {
      // Split keeps the trailing slash: /var/log/app/app.log gives /var/log/app/ and app.log. With
      // /var/log mounted from /data/pv1, m is /data/pv1/app and the host path ends in
      // /data/pv1/app/app.log.
      const auto [dir_part, file] = sp::Split(p);
      const std::string m = findPathMount(dir_part, mounts);
      if (!m.empty()) {
        host = sp::Join({hostRoot_, m, file});
      } else {
        Log().Debugf("not find path %s in mounts of container: %v", p, EventText(event));
        if (merged.empty()) {
          EventError("not find path %s in mounts, and mergedDir is empty", p);
          continue;
        }
        host = sp::Join({hostRoot_, merged, p});
      }
    } else {
      host = sp::Join({hostRoot_, merged, p});
    }
    // Checked after joining, because a ".." may come from the template, the mount source or the
    // merged directory.
    host = underRoot(host);
    if (!host.empty()) hosts.emplace_back(std::move(host));
  }
  if (hosts.empty()) {
    EventError("not any one host path find in container: %v", EventText(event));
    return {};
  }
  map.insert_or_assign("paths", base::Value(std::move(hosts)));
  base::Value whole(std::move(map));
  auto c = LiteralConfig(whole);
  if (!c) {
    EventError("Error creating config from unpack %v: %v", Masked(whole), c.error());
    return {};
  }
  return *c;
}

// Looks up start itself and then its parents in turn, so the first hit is the nearest mount; what
// remains of start below it is appended to the mount's source.
std::string findPathMount(const std::string& start, const std::map<std::string, std::string>& mounts) {
  std::string text = start;
  for (int guard = 0; guard < 4096; ++guard) {
    // Only the first round can match a key such as /a/b/, since Dir strips the trailing slash.
    auto it = mounts.find(text);
    if (it != mounts.end()) {
      if (text == start) return it->second;
      // Dir also cleans, so text may no longer be a literal prefix of start: /var//log/ becomes
      // /var/log. Cutting by length would then give a wrong remainder.
      if (start.compare(0, text.size(), text) != 0) {
        Log().Errorf("%s is not below %s", start, text);
        return "";
      }
      std::string rel = start.substr(text.size());
      while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
      return sp::Join({it->second, rel});
    }
    // From /srv/ this goes to /srv and then to /, where it stops; rel/dir/ ends at "." instead.
    // The test precedes the next lookup, so walking up does not reach a mount on "/".
    text = sp::Dir(text);
    if (text == "/" || text == ".") return "";
  }
  return "";
}

common::Config Mapper::ApplyConfigTemplate(const common::bus::Event& event) const { return apply(event, true); }

common::Config Mapper::ApplyDataTemplate(const common::bus::Event& event) const { return apply(event, false); }

common::Config Mapper::apply(const common::bus::Event& event, bool env_fallback) const {
  if (!config_) return {};
  // Placing the event under data makes ${data.meta.pod_name} resolve to pod_name in its meta map.
  const base::Value data(base::ValueMap{{"data", Plain(event.IsNull() ? base::Value() : event.AsValue(), 0)}});
  // Built literally, so a label holding ${HOME} stays that text instead of being expanded in turn.
  auto env = LiteralConfig(data);
  if (!env) {
    EventError("Error building config: %v", env.error());
    return {};
  }
  vine::OptionList opts{vine::PathSep("."), vine::Env(env->Tree()), vine::VarExp};
  // Without this option, a name the event data does not hold is not looked up in the process
  // environment.
  if (env_fallback) opts.push_back(vine::ResolveEnv);
  auto v = config_.Tree()->Reify(opts);
  if (!v) {
    EventError("error unpack config %v, %v", config_.VerboseString(), v.error());
    return {};
  }
  // A template that reifies to null becomes an empty map. Building literally again keeps text
  // taken from the event from being read as a reference later.
  auto c = LiteralConfig(v->IsNull() ? base::Value(base::ValueMap{}) : *v);
  if (!c) {
    EventError("Error parsing config: %v", c.error());
    return {};
  }
  return *c;
}

}  // namespace keelson::autodiscover::tmpl
