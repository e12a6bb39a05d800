#include "keelson/idxmgmt/idxmgmt.h"

#include "base/format.h"
#include "base/jsontext.h"
#include "base/value.h"

namespace keelson::idxmgmt {
namespace {

base::Value Map(std::initializer_list<std::pair<const std::string, base::Value>> entries) {
  return base::Value(base::ValueMap(entries));
}

base::Result<std::string> Indented(const base::Value& v) {
  auto text = base::ToJSON(v, base::JSONOptions{.indent = true, .escape_html = true});
  if (!text) return base::Unexpected(text.error());
  return *text + "\n";
}

bool ILMEnabled(const Manager& m, const FileClient& client) {
  return m.ilm == ILMSupport::Std && !client.GetVersion().LessThan(ILMMinVersion());
}

}  // namespace

const common::Version& ILMMinVersion() {
  static const common::Version v = common::MustNewVersion("6.6.0");
  return v;
}

std::string Manager::TemplateName() const { return index_prefix + "-" + version; }

base::Status Manager::Setup(FileClient& client, LoadMode template_mode, LoadMode ilm_mode) const {
  if (template_mode != LoadMode::Disabled) {
    base::ValueMap index = {
        {"mapping", Map({{"total_fields", Map({{"limit", base::Value(std::int64_t{10000})}})}})},
        {"refresh_interval", base::Value("5s")},
    };
    if (ILMEnabled(*this, client)) {
      index.emplace("lifecycle", Map({{"name", base::Value(PolicyName())}, {"rollover_alias", base::Value(TemplateName())}}));
    }
    const base::Value tmpl = Map({
        {"index_patterns", base::Value(base::ValueList{base::Value(TemplateName() + "-*")})},
        {"mappings", Map({
                         {"_meta", Map({{"drift", base::Value(index_prefix)}, {"version", base::Value(version)}})},
                         {"date_detection", base::Value(false)},
                         {"properties", Map({{"@timestamp", Map({{"type", base::Value("date")}})},
                                             {"message", Map({{"type", base::Value("text")}})}})},
                     })},
        {"order", base::Value(std::int64_t{1})},
        {"settings", Map({{"index", base::Value(std::move(index))}})},
    });
    auto body = Indented(tmpl);
    if (!body) return base::Unexpected(body.error());
    if (auto st = client.Write("template", TemplateName(), *body); !st) {
      return base::Unexpected(base::Sprintf("error printing template: %v", st.error()));
    }
  }
  // Exporting the policy needs no server that supports it.
  if (ilm_mode != LoadMode::Disabled && ilm == ILMSupport::Std) {
    const base::Value policy = Map({{"policy", Map({{"phases", Map({{"hot", Map({{"actions", Map({{"rollover", Map({
        {"max_age", base::Value("30d")}, {"max_size", base::Value("50gb")}})}})}})}})}})}});
    auto body = Indented(policy);
    if (!body) return base::Unexpected(body.error());
    if (auto st = client.Write("policy", PolicyName(), *body); !st) {
      return base::Unexpected(base::Sprintf("error printing policy : %v", st.error()));
    }
  }
  return {};
}

}  // namespace keelson::idxmgmt
