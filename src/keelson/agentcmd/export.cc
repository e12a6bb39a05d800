#include "keelson/agentcmd/export.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>

#include "base/format.h"
#include "base/jsontext.h"
#include "platform/fs.h"

namespace keelson::agentcmd {
namespace {

bool LooksLikeOtherType(std::string_view s) {
  static const char* const words[] = {"true", "false", "yes", "no", "on", "off", "null", "~", "y", "n"};
  std::string lower(s);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* w : words) {
    if (lower == w) return true;
  }
  // Numbers of any YAML form, and things like "1e3" or ".inf".
  if (s.empty()) return true;
  const char c = s.front();
  return std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.';
}

bool PlainSafe(std::string_view s) {
  if (LooksLikeOtherType(s)) return false;
  for (const char c : s) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '/' || c == '-' ||
                    c == '$' || c == '{' || c == '}' || c == '@' || c == '+';
    if (!ok) return false;
  }
  // A leading "{" would start a flow mapping.
  return s.front() != '{' && s.front() != '}';
}

std::string Scalar(const base::Value& v) {
  switch (v.kind()) {
    case base::Kind::kNull:
      return "null";
    case base::Kind::kString: {
      const std::string& s = v.AsString();
      if (PlainSafe(s)) return s;
      std::string out;
      base::AppendJSONString(out, s, false);
      return out;
    }
    default: {
      auto j = base::ToJSON(v, base::JSONOptions{.indent = false, .escape_html = false});
      return j ? *j : base::ToText(v);
    }
  }
}

void Emit(std::string& out, const base::Value& v, int indent);

void EmitMapEntries(std::string& out, const base::ValueMap& m, int indent) {
  for (const auto& [k, val] : m) {
    out.append(static_cast<std::size_t>(indent), ' ');
    out += PlainSafe(k) ? k : Scalar(base::Value(k));
    out += ":";
    Emit(out, val, indent + 2);
  }
}

void Emit(std::string& out, const base::Value& v, int indent) {
  if (v.IsMap()) {
    const auto& m = v.AsMap();
    if (m.empty()) {
      out += " {}\n";
      return;
    }
    out += "\n";
    EmitMapEntries(out, m, indent);
    return;
  }
  if (v.IsList()) {
    const auto& l = v.AsList();
    if (l.empty()) {
      out += " []\n";
      return;
    }
    out += "\n";
    for (const auto& e : l) {
      out.append(static_cast<std::size_t>(indent), ' ');
      out += "-";
      if (e.IsMap() && !e.AsMap().empty()) {
        // The first entry shares the dash's line.
        std::string nested;
        EmitMapEntries(nested, e.AsMap(), indent + 2);
        out += " " + nested.substr(static_cast<std::size_t>(indent) + 2);
      } else {
        Emit(out, e, indent + 2);
      }
    }
    return;
  }
  out += " " + Scalar(v) + "\n";
}

base::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(base::Sprintf("write: %s", ::strerror(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The tree as written: references and expansions keep their text, so no
// variable is looked up.
base::Result<base::Value> AsWritten(const vine::NodePtr& node, vine::Options& opts);

base::Result<base::Value> TreeAsWritten(vine::Config& c, vine::Options& opts) {
  if (c.fields.d) {
    base::ValueMap m;
    for (const auto& [k, n] : *c.fields.d) {
      auto v = AsWritten(n, opts);
      if (!v) return v;
      m.emplace(k, std::move(*v));
    }
    return base::Value(std::move(m));
  }
  if (c.fields.a) {
    base::ValueList l;
    for (const auto& n : *c.fields.a) {
      auto v = AsWritten(n, opts);
      if (!v) return v;
      l.push_back(std::move(*v));
    }
    return base::Value(std::move(l));
  }
  return base::Value(base::ValueMap{});
}

base::Result<base::Value> AsWritten(const vine::NodePtr& node, vine::Options& opts) {
  if (!node) return base::Value();
  if (node->Kind() == vine::NodeKind::kSub) {
    auto c = node->ToConfig(opts);
    if (!c) return base::Unexpected(c.error());
    return TreeAsWritten(**c, opts);
  }
  if (node->Kind() == vine::NodeKind::kDynamic) {
    const auto* dyn = dynamic_cast<const vine::DynamicNode*>(node.get());
    if (dyn != nullptr && dyn->dyn() && dyn->dyn()->String() != "<splice>") return base::Value(dyn->dyn()->String());
    // Text with expansions: evaluated detached from the tree, with every
    // name answering its own reference, so the text comes back as written.
    vine::Options detached;
    vine::DoResolveNOOP(detached);
    if (dyn != nullptr && dyn->dyn()) {
      const vine::ConfigPtr empty = vine::Config::New();
      auto n = dyn->dyn()->GetValue(vine::Context{empty, "value", true}, nullptr, detached);
      if (n && *n) return (*n)->Reify(detached);
    }
  }
  return node->Reify(opts);
}

}  // namespace

std::string ToYAML(const base::Value& v) {
  if (v.IsMap()) {
    if (v.AsMap().empty()) return "{}\n";
    std::string out;
    EmitMapEntries(out, v.AsMap(), 0);
    return out;
  }
  std::string out;
  Emit(out, v, 0);
  return out.substr(1);
}

base::Result<std::string> ExportConfig(const common::Config& raw) {
  if (!raw) return base::Unexpected("Error unpacking config: no configuration.");
  vine::Options opts;
  auto v = TreeAsWritten(*raw.Tree(), opts);
  if (!v) return base::Unexpected(base::Sprintf("Error unpacking config: %+v.", v.error()));
  base::Value masked = v->IsNull() ? base::Value(base::ValueMap{}) : v->Clone();
  common::MaskSecrets(masked);
  return ToYAML(masked);
}

base::Status StdoutClient::Write(std::string_view, std::string_view, std::string_view body) {
  out_ << body << std::flush;
  if (!out_) return base::Unexpected("write /dev/stdout: cannot write");
  return {};
}

base::Status DirClient::Write(std::string_view component, std::string_view name, std::string_view body) {
  const std::filesystem::path dir = std::filesystem::path(dir_) / std::string(component);
  if (auto made = platform::MakeDirs(dir.string(), 0750); !made) return base::Unexpected(made.error());
  const std::string file = (dir / (std::string(name) + ".json")).string();
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return base::Unexpected(base::Sprintf("open %s: %s", file, ::strerror(errno)));
  auto st = WriteAll(fd, body);
  ::close(fd);
  return st;
}

base::Result<std::shared_ptr<idxmgmt::FileClient>> NewIdxmgmtClient(const std::string& dir, const std::string& version,
                                                                     const std::string& agent_version,
                                                                     std::ostream& out) {
  const std::string text = version.empty() ? agent_version : version;
  if (!dir.empty()) {
    std::error_code ec;
    const auto abs = std::filesystem::absolute(dir, ec);
    if (ec) return base::Unexpected(base::Sprintf("Error creating directory: %+v.", ec.message()));
    out << "Writing to directory " << abs.string() << "\n" << std::flush;
    auto v = common::NewVersion(text);
    if (!v) return base::Unexpected(base::Sprintf("Error creating directory: %+v.", v.error()));
    return std::shared_ptr<idxmgmt::FileClient>(std::make_shared<DirClient>(*v, abs.string()));
  }
  auto v = common::NewVersion(text);
  if (!v) return base::Unexpected(base::Sprintf("Error creating stdout writer: %+v.", v.error()));
  return std::shared_ptr<idxmgmt::FileClient>(std::make_shared<StdoutClient>(*v, out));
}

}  // namespace keelson::agentcmd
