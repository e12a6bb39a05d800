/*
 * Renders a configuration tree as YAML with secrets masked, and provides the clients that write
 * exported templates and policies to stdout or to files. ExportConfig walks the tree through
 * TreeAsWritten and AsWritten, which call each other once per nested level, then masks a copy and
 * emits it. NewIdxmgmtClient chooses between the two clients by whether a directory was given.
 */
#include "keelson/agentcmd/export.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>

#include "base/format.h"
#include "base/jsontext.h"
#include "platform/fs.h"
#include "vine/expand.h"
#include "vine/yaml/emit.h"

namespace keelson::agentcmd {
namespace {

// A single write may take just part of the data, so the loop drops what was taken and goes on with
// the rest. A call interrupted by a signal is repeated. Empty data succeeds without a write.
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

// The first child that fails ends the walk with its error. A config with neither named fields nor
// elements becomes an empty map, not a null.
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
  switch (node->Kind()) {
    case vine::NodeKind::kSub: {
      auto c = node->ToConfig(opts);
      if (!c) return base::Unexpected(c.error());
      return TreeAsWritten(**c, opts);
    }
    case vine::NodeKind::kDynamic: {
      // The expression's own text: defaults, nesting and escapes as given.
      const auto* dyn = dynamic_cast<const vine::DynamicNode*>(node.get());
      // Without an expression to print, the node falls through to Reify below, like numbers and
      // other plain kinds.
      if (dyn != nullptr && dyn->dyn()) return base::Value(dyn->dyn()->String());
      break;
    }
    case vine::NodeKind::kString: {
      // A text read from "$${X}" holds "${X}", which must not read back as a
      // reference.
      auto s = node->ToString(opts);
      if (!s) return base::Unexpected(s.error());
      return base::Value(vine::EscapeExpansions(*s));
    }
    default: break;
  }
  return node->Reify(opts);
}

}  // namespace

base::Result<std::string> ExportConfig(const common::Config& raw) {
  if (!raw) return base::Unexpected("Error unpacking config: no configuration.");
  vine::Options opts;
  auto v = TreeAsWritten(*raw.Tree(), opts);
  if (!v) return base::Unexpected(base::Sprintf("Error unpacking config: %+v.", v.error()));
  // Masking changes the value in place, so it works on a copy, and it must come before ToYAML,
  // which produces the final text.
  base::Value masked = v->IsNull() ? base::Value(base::ValueMap{}) : v->Clone();
  common::MaskSecrets(masked, common::Rendering::kExport);
  return vine::yaml::ToYAML(masked);
}

// Component and name are ignored: stdout receives the bare bodies one after another, with no
// separator added.
base::Status StdoutClient::Write(std::string_view, std::string_view, std::string_view body) {
  out_ << body << std::flush;
  // Checked after the flush, because a buffered write can fail as late as that.
  if (!out_) return base::Unexpected("write /dev/stdout: cannot write");
  return {};
}

base::Status DirClient::Write(std::string_view component, std::string_view name, std::string_view body) {
  // The names come from settings; each must stay one file in its directory.
  for (const std::string_view part : {component, name}) {
    // The explicit length 2 makes the NUL byte part of the searched set; a view built from the
    // literal alone would stop before it and hold just the slash.
    if (part.empty() || part == "." || part == ".." || part.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
      return base::Unexpected(base::Sprintf("cannot write %s %q below %s: the name must not be empty, \".\" or \"..\", "
                                            "nor hold \"/\"",
                                            component, name, dir_));
    }
  }
  const std::filesystem::path dir = std::filesystem::path(dir_) / std::string(component);
  if (auto made = platform::MakeDirs(dir.string(), 0750); !made) return base::Unexpected(made.error());
  // With component "a" and name "b" the file is a/b.json below dir_.
  const std::string file = (dir / (std::string(name) + ".json")).string();
  // An existing file is emptied and rewritten, so repeating an export replaces its output.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return base::Unexpected(base::Sprintf("open %s: %s", file, ::strerror(errno)));
  // The result is held until the descriptor is closed, so a failed write does not leak it.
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
    // Made absolute so that the message and later writes name the same place: "out" in /tmp
    // becomes /tmp/out. The directory need not exist yet, as DirClient creates it when writing.
    const auto abs = std::filesystem::absolute(dir, ec);
    if (ec) return base::Unexpected(base::Sprintf("Error creating directory: %+v.", ec.message()));
    out << "Writing to directory " << abs.string() << "\n" << std::flush;
    // Parsed separately in each branch so that the error names the kind of output that could not
    // be set up.
    auto v = common::NewVersion(text);
    if (!v) return base::Unexpected(base::Sprintf("Error creating directory: %+v.", v.error()));
    return std::shared_ptr<idxmgmt::FileClient>(std::make_shared<DirClient>(*v, abs.string()));
  }
  auto v = common::NewVersion(text);
  if (!v) return base::Unexpected(base::Sprintf("Error creating stdout writer: %+v.", v.error()));
  return std::shared_ptr<idxmgmt::FileClient>(std::make_shared<StdoutClient>(*v, out));
}

}  // namespace keelson::agentcmd
