#include "keelson/mapping/mapping.h"

#include <utility>

#include "base/format.h"
#include "keelson/common/config.h"
#include "keelson/common/file/file.h"

namespace keelson::mapping {

namespace {

// Field definitions of a whole agent stay well below this.
constexpr std::size_t kMaxFieldsFileSize = 64 << 20;

std::vector<std::string_view> Split(std::string_view key) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = key.find('.');
    parts.push_back(key.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    key.remove_prefix(dot + 1);
  }
}

const Field* FindName(const Fields& fields, std::string_view name) {
  for (const Field& f : fields) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

// The leaf at key, walking as HasKey does.
const Field* FindLeaf(const Fields& fields, std::string_view key) {
  const auto parts = Split(key);
  const Fields* level = &fields;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Field* f = FindName(*level, parts[i]);
    if (f == nullptr) return nullptr;
    if (f->Members.empty()) return i + 1 == parts.size() ? f : nullptr;
    level = &f->Members;
  }
  return nullptr;
}

void CollectKeys(const Fields& fields, const std::string& prefix, std::vector<std::string>& out) {
  for (const Field& f : fields) {
    const std::string name = prefix.empty() ? f.Name : prefix + "." + f.Name;
    if (f.Members.empty()) {
      out.push_back(name);
    } else {
      CollectKeys(f.Members, name, out);
    }
  }
}

std::optional<std::string> Conflict(const Fields& a, const std::string& key) {
  const auto parts = Split(key);
  const Fields* level = &a;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Field* f = FindName(*level, parts[i]);
    if (f == nullptr) return std::nullopt;
    if (i + 1 == parts.size()) return base::Sprintf("fields contain key <%s>", key);
    if (f->Members.empty() && f->Type != "object") {
      return base::Sprintf("fields contain non object node conflicting with key <%s>", key);
    }
    level = &f->Members;
  }
  return std::nullopt;
}

base::Result<Fields> FromConfig(const common::Config& cfg) {
  std::vector<Field> entries;
  if (auto st = cfg.Unpack(&entries); !st) return base::Unexpected(st.error());
  Fields out;
  for (Field& e : entries) {
    for (Field& f : e.Members) out.push_back(std::move(f));
  }
  return out;
}

bool Blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

base::Status DynamicType::Unpack(const std::string& text) {
  if (text == "true") {
    Value = base::Value(true);
  } else if (text == "false") {
    Value = base::Value(false);
  } else if (text == "strict") {
    Value = base::Value("strict");
  } else {
    return base::Unexpected(base::Sprintf("'%v' is invalid dynamic setting", text));
  }
  return {};
}

base::Status Field::Validate() const {
  if (!ObjectTypeParams.empty() && (ScalingFactor != 0 || !ObjectTypeMappingType.empty() || !ObjectType.empty())) {
    return base::Unexpected("mixing top level objectType configuration with array of object type configurations is forbidden");
  }
  return {};
}

base::Result<Fields> LoadFields(std::string_view text) {
  if (Blank(text)) return Fields{};
  auto cfg = common::NewConfigWithYAML(text, "fields.yml");
  if (!cfg) return base::Unexpected(cfg.error());
  return FromConfig(*cfg);
}

base::Result<Fields> LoadFieldsYaml(const std::string& path) {
  auto text = common::file::ReadRegularFile(path, kMaxFieldsFileSize);
  if (!text) return base::Unexpected(text.error());
  if (!*text) return base::Unexpected(base::Sprintf("open %s: no such file or directory", path));
  if (Blank(**text)) return Fields{};
  auto cfg = common::NewConfigWithYAML(**text, path);
  if (!cfg) return base::Unexpected(cfg.error());
  return FromConfig(*cfg);
}

bool HasKey(const Fields& fields, std::string_view key) { return FindLeaf(fields, key) != nullptr; }

bool HasNode(const Fields& fields, std::string_view key) {
  const auto parts = Split(key);
  const Fields* level = &fields;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Field* f = FindName(*level, parts[i]);
    if (f == nullptr) return false;
    if (i + 1 == parts.size() || f->Members.empty()) return true;
    level = &f->Members;
  }
  return false;
}

std::optional<Field> GetField(const Fields& fields, std::string_view key) {
  if (const Field* f = FindLeaf(fields, key)) return *f;
  return std::nullopt;
}

std::vector<std::string> GetKeys(const Fields& fields) {
  std::vector<std::string> keys;
  CollectKeys(fields, "", keys);
  return keys;
}

std::string GenerateKey(std::string_view key) {
  std::string out;
  for (;;) {
    const auto dot = key.find('.');
    if (dot == std::string_view::npos) {
      out += key;
      return out;
    }
    out += key.substr(0, dot);
    out += ".properties.";
    key.remove_prefix(dot + 1);
  }
}

base::Result<Fields> ConcatFields(const Fields& a, const Fields& b) {
  if (b.empty()) return a;
  if (a.empty()) return b;
  std::vector<base::Error> conflicts;
  for (const std::string& key : GetKeys(b)) {
    if (auto c = Conflict(a, key)) conflicts.emplace_back(std::move(*c));
  }
  if (!conflicts.empty()) return base::Unexpected(base::JoinErrors(conflicts));
  Fields out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace keelson::mapping
