#include "keelson/outputs/codec/codec.h"

#include <any>
#include <map>

#include "base/format.h"
#include "keelson/common/dtfmt/dtfmt.h"
#include "keelson/plugin/plugin.h"

namespace keelson::outputs::codec {

namespace {

std::map<std::string, Factory, std::less<>>& Codecs() {
  static auto* m = new std::map<std::string, Factory, std::less<>>();
  return *m;
}

std::string AlreadyRegistered(std::string_view name) {
  return base::Sprintf("output codec '%v' already registered ", name);
}

base::Status LoadPlugin(const std::any& p) {
  const auto* cp = std::any_cast<codecPlugin>(&p);
  if (cp == nullptr) return base::Unexpected("plugin does not match output codec plugin type");
  if (Codecs().contains(cp->name)) return base::Unexpected(AlreadyRegistered(cp->name));
  RegisterType(cp->name, cp->factory);
  return {};
}

[[maybe_unused]] const bool kLoaderRegistered = (plugin::MustRegisterLoader("keelson.output.codec", LoadPlugin), true);

}  // namespace

void RegisterType(std::string_view name, Factory factory) {
  auto& codecs = Codecs();
  if (codecs.contains(name)) base::Panic(AlreadyRegistered(name));
  codecs.emplace(std::string(name), std::move(factory));
}

base::Result<std::shared_ptr<Codec>> CreateEncoder(const Config& cfg, const drift::Info& info) {
  std::string name = "json";
  common::Config settings;
  if (cfg.Namespace.IsSet()) {
    name = cfg.Namespace.Name();
    settings = cfg.Namespace.Config();
  }
  auto& codecs = Codecs();
  auto it = codecs.find(name);
  if (it == codecs.end()) return base::Unexpected(base::Sprintf("'%v' output codec is not available", name));
  return it->second(info, settings);
}

TimestampFold MakeTimestampEncoder() {
  auto fmt = common::dtfmt::NewFormatter("yyyy-MM-dd'T'HH:mm:ss.SSS'Z'");
  if (!fmt) base::Panic(fmt.error().Text());
  struct State {
    common::dtfmt::Formatter f;
    std::string buf;
  };
  auto s = std::make_shared<State>(State{std::move(*fmt), {}});
  s->buf.reserve(s->f.EstimateSize());
  return [s](const base::Timestamp* t, shapewire::ExtVisitor& v) -> base::Status {
    s->buf.clear();
    if (auto st = s->f.AppendTo(s->buf, base::Timestamp{t->unix_nanos, 0}); !st) return st;
    return v.OnStringRef(s->buf);
  };
}

TimeFold MakeBCTimestampEncoder() {
  return [enc = MakeTimestampEncoder()](const common::Time* t, shapewire::ExtVisitor& v) {
    return enc(&t->Timestamp(), v);
  };
}

}  // namespace keelson::outputs::codec
