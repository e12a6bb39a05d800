// Field definitions into mapping properties.

#include "keelson/tmpl/tmpl.h"

#include "base/format.h"

namespace keelson::tmpl {

namespace {

constexpr std::int64_t kDefaultIgnoreAbove = 1024;
constexpr std::int64_t kDefaultScalingFactor = 1000;

using base::Value;

class Run {
 public:
  explicit Run(const Processor& p) : p_(p), major2_(p.SvxVersion.IsMajor(2)) {}

  base::Status Process(const mapping::Fields& fields, const std::string& path, common::MapStr& output) {
    for (const mapping::Field& field : fields) {
      if (field.Name.empty()) continue;
      mapping::Field f = field;
      f.Path = path;
      common::MapStr m;
      if (f.Type.empty() || f.Type == "keyword") {
        m = keyword(f);
      } else if (f.Type == "text") {
        m = text(f);
      } else if (f.Type == "ip") {
        m = ip(f);
      } else if (f.Type == "scaled_float") {
        m = scaledFloat(f, 0);
      } else if (f.Type == "half_float") {
        m = base(f);
        put(m, "type", Value(major2_ ? "float" : "half_float"));
      } else if (f.Type == "integer") {
        m = base(f);
        put(m, "type", Value("long"));
      } else if (f.Type == "alias") {
        m = alias(f);
      } else if (f.Type == "array") {
        m = base(f);
        if (!f.ObjectType.empty()) put(m, "type", Value(f.ObjectType));
      } else if (f.Type == "object") {
        m = object(f);
      } else if (f.Type == "group") {
        auto g = group(f, output);
        if (!g) return base::Unexpected(g.error());
        m = std::move(*g);
      } else {
        m = base(f);
        put(m, "type", Value(f.Type));
      }
      if ((f.Type.empty() || f.Type == "keyword" || f.Type == "text") && (!f.Index || *f.Index)) {
        if (p_.DefaultFields != nullptr) p_.DefaultFields->push_back(fullName(f));
      }
      // A value that is no map on the way leaves the field out.
      if (!m.Empty()) (void)output.Put(mapping::GenerateKey(f.Name), m.AsValue());
    }
    return {};
  }

 private:
  static void put(common::MapStr& m, const std::string& key, Value v) { m.Map().insert_or_assign(key, std::move(v)); }

  static std::string fullName(const mapping::Field& f) { return f.Path.empty() ? f.Name : f.Path + "." + f.Name; }

  common::MapStr base(const mapping::Field& f) const {
    common::MapStr m;
    if (f.Index) put(m, "index", Value(*f.Index));
    if (f.DocValues) put(m, "doc_values", Value(*f.DocValues));
    if (!f.CopyTo.empty()) put(m, "copy_to", Value(f.CopyTo));
    return m;
  }

  void multiFields(const mapping::Field& f, common::MapStr& m) {
    if (f.MultiFields.empty()) return;
    common::MapStr props;
    (void)Process(f.MultiFields, "", props);
    put(m, "fields", props.AsValue());
  }

  common::MapStr keyword(const mapping::Field& f) {
    common::MapStr m = base(f);
    put(m, "type", Value("keyword"));
    if (f.IgnoreAbove == 0) {
      put(m, "ignore_above", Value(kDefaultIgnoreAbove));
    } else if (f.IgnoreAbove != -1) {
      put(m, "ignore_above", Value(f.IgnoreAbove));
    }
    if (major2_) {
      put(m, "type", Value("string"));
      put(m, "index", Value("not_analyzed"));
    }
    multiFields(f, m);
    return m;
  }

  common::MapStr text(const mapping::Field& f) {
    common::MapStr m = base(f);
    put(m, "type", Value("text"));
    if (major2_) {
      put(m, "type", Value("string"));
      put(m, "index", Value("analyzed"));
      if (!f.Norms) put(m, "norms", Value(base::ValueMap{{"enabled", Value(false)}}));
    } else if (!f.Norms) {
      put(m, "norms", Value(false));
    }
    if (!f.Analyzer.empty()) put(m, "analyzer", Value(f.Analyzer));
    if (!f.SearchAnalyzer.empty()) put(m, "search_analyzer", Value(f.SearchAnalyzer));
    multiFields(f, m);
    return m;
  }

  common::MapStr ip(const mapping::Field& f) const {
    common::MapStr m = base(f);
    put(m, "type", Value("ip"));
    if (major2_) {
      put(m, "type", Value("string"));
      put(m, "ignore_above", Value(kDefaultIgnoreAbove));
      put(m, "index", Value("not_analyzed"));
    }
    return m;
  }

  common::MapStr scaledFloat(const mapping::Field& f, std::int64_t factor) const {
    common::MapStr m = base(f);
    put(m, "type", Value("scaled_float"));
    if (major2_) {
      put(m, "type", Value("float"));
      return m;
    }
    std::int64_t scaling = kDefaultScalingFactor;
    if (f.ScalingFactor != 0 && f.ObjectTypeParams.empty()) scaling = f.ScalingFactor;
    if (factor != 0) scaling = factor;
    put(m, "scaling_factor", Value(scaling));
    return m;
  }

  common::MapStr alias(const mapping::Field& f) const {
    static const common::Version kAliasVersion = common::MustNewVersion("6.4.0");
    if (p_.SvxVersion.LessThan(kAliasVersion)) return common::MapStr();
    if (f.MigrationAlias && !p_.Migration) return common::MapStr();
    common::MapStr m = base(f);
    put(m, "type", Value("alias"));
    put(m, "path", Value(f.AliasPath));
    return m;
  }

  common::MapStr object(const mapping::Field& f) {
    std::vector<mapping::ObjectTypeCfg> entries = f.ObjectTypeParams;
    if (entries.empty()) entries.push_back({f.ObjectType, f.ObjectTypeMappingType, f.ScalingFactor});
    for (const auto& e : entries) {
      common::MapStr dyn;
      std::string match;
      const std::string& ot = e.ObjectType;
      if (ot == "scaled_float") {
        dyn = scaledFloat(f, e.ScalingFactor);
        match = "*";
      } else if (ot == "text") {
        dyn = base(f);
        put(dyn, "type", Value("text"));
        if (major2_) {
          put(dyn, "type", Value("string"));
          put(dyn, "index", Value("analyzed"));
        }
        match = "string";
      } else if (ot == "keyword") {
        dyn = base(f);
        put(dyn, "type", Value("keyword"));
        match = "string";
      } else if (ot == "byte" || ot == "double" || ot == "float" || ot == "long" || ot == "short" ||
                 ot == "boolean") {
        dyn = base(f);
        put(dyn, "type", Value(ot));
        match = ot;
      } else {
        continue;
      }
      if (!e.ObjectTypeMappingType.empty()) match = e.ObjectTypeMappingType;
      addDynamicTemplate(f, dyn, match);
    }
    common::MapStr m = base(f);
    put(m, "type", Value("object"));
    if (f.Enabled) put(m, "enabled", Value(*f.Enabled));
    if (!f.Dynamic.Value.IsNull()) put(m, "dynamic", f.Dynamic.Value);
    return m;
  }

  void addDynamicTemplate(const mapping::Field& f, const common::MapStr& dyn, const std::string& match) const {
    if (p_.DynamicTemplates == nullptr) return;
    const std::string name = fullName(f);
    std::string path_match = name;
    if (path_match.find('*') == std::string::npos) path_match += ".*";
    p_.DynamicTemplates->push_back(Value(base::ValueMap{
        {name, Value(base::ValueMap{{"mapping", dyn.AsValue()},
                                    {"match_mapping_type", Value(match)},
                                    {"path_match", Value(path_match)}})}}));
  }

  base::Result<common::MapStr> group(const mapping::Field& f, common::MapStr& output) {
    const std::string new_path = fullName(f);
    const std::string key = mapping::GenerateKey(f.Name) + ".properties";
    common::MapStr props;
    if (auto existing = output.GetValue(key); existing) {
      if (!existing->IsMap()) return base::Unexpected(key + " is expected to be a MapStr");
      props = common::MapStr(existing->MapHandle());
    }
    if (auto st = Process(f.Members, new_path, props); !st) return base::Unexpected(st.error());
    common::MapStr m;
    put(m, "properties", props.AsValue());
    if (!f.Dynamic.Value.IsNull()) put(m, "dynamic", f.Dynamic.Value);
    return m;
  }

  const Processor& p_;
  bool major2_;
};

}  // namespace

base::Status Processor::Process(const mapping::Fields& fields, const std::string& path, common::MapStr& output) const {
  return Run(*this).Process(fields, path, output);
}

}  // namespace keelson::tmpl
