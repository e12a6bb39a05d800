/*
 * Holds the file and template helpers the generators share. Template text flows from ReadTemplate,
 * which loads it and fills in the placeholders, to WriteWith, whose flags decide between replacing
 * a file and adding to one. CopyTemplates and AppendTemplate are the two ways through, and both
 * finish the replacement in memory before they open the destination, so an unreadable template
 * leaves that file untouched.
 */
#include "marram/generator/generator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/format.h"
#include "base/slashpath.h"
#include "keelson/common/file/file.h"
#include "platform/fs.h"

namespace marram::generator {

namespace {

// Templates are small text files.
constexpr std::size_t kMaxTemplateBytes = 16 << 20;

base::Error SysErr(std::string_view op, const std::string& path, int err) {
  return base::Error(base::Sprintf("%s %s: %s", op, path, std::strerror(err)));
}

// write may take just part of the data, so the loop drops what was written and goes on with the
// rest. An interrupted call wrote nothing and is repeated.
base::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(SysErr("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Status WriteWith(const std::string& path, std::string_view data, int flags) {
  const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return base::Unexpected(SysErr("open", path, errno));
  auto st = WriteAll(fd, data, path);
  // A close can report a late write error, so it counts as a failure, but it must not replace an
  // earlier error from WriteAll.
  if (::close(fd) != 0 && st) st = base::Unexpected(SysErr("close", path, errno));
  return st;
}

}  // namespace

std::string JoinClean(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    // Skipping empty parts keeps a relative path relative: "" and "a" give "a", not "/a".
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return base::slashpath::Clean(joined);
}

bool DirExists(const std::string& dir) {
  struct stat st{};
  // False for ENOENT alone. Any other stat failure, and a path that is not a directory, counts as
  // existing.
  return !(::stat(dir.c_str(), &st) != 0 && errno == ENOENT);
}

base::Status CreateDirectories(const std::string& base, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (auto r = platform::MakeDirs(JoinClean({base, name}), 0750); !r) return base::Unexpected(r.error());
  }
  return {};
}

base::Status WriteFile(const std::string& path, std::string_view data) { return WriteWith(path, data, O_CREAT | O_TRUNC); }

// Replacements run one after another over the whole text, so a value that contains a later key's
// placeholder has it replaced in turn.
base::Result<std::string> ReadTemplate(const std::string& path, const Replacements& replace) {
  auto r = keelson::common::file::ReadRegularFile(path, kMaxTemplateBytes);
  if (!r) return base::Unexpected(base::Errorf("cannot read template: %v", r.error()));
  if (!*r) return base::Unexpected(base::Sprintf("cannot read template: open %s: no such file or directory", path));
  std::string text = std::move(**r);
  for (const auto& [key, value] : replace) {
    const std::string placeholder = "{" + key + "}";
    std::string out;
    std::size_t pos = 0;
    for (;;) {
      const std::size_t at = text.find(placeholder, pos);
      if (at == std::string::npos) break;
      out.append(text, pos, at - pos);
      out += value;
      // Searching goes on behind the placeholder in the old text, so an inserted value is not
      // scanned again in this pass. A value of "{module}" for the key "module" therefore cannot
      // loop.
      pos = at + placeholder.size();
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
  }
  return text;
}

namespace {

base::Status CopyTemplate(const std::string& path, const std::string& dest, const Replacements& replace) {
  auto text = ReadTemplate(path, replace);
  if (!text) return base::Unexpected(text.error());
  if (auto st = WriteFile(dest, *text); !st) return base::Unexpected(base::Errorf("cannot copy template: %v", st.error()));
  return {};
}

}  // namespace

// Stops at the first failure; files copied before it stay. The directories under dest must exist
// already.
base::Status CopyTemplates(const std::string& src, const std::string& dest, const std::vector<std::string>& templates,
                           const Replacements& replace) {
  for (const std::string& t : templates) {
    if (auto st = CopyTemplate(JoinClean({src, t}), JoinClean({dest, t}), replace); !st) return st;
  }
  return {};
}

base::Status AppendTemplate(const std::string& path, const std::string& dest, const Replacements& replace) {
  auto text = ReadTemplate(path, replace);
  if (!text) return base::Unexpected(text.error());
  // Without O_CREAT a missing destination is an error, so this extends existing files and does not
  // start new ones.
  if (auto st = WriteWith(dest, *text, O_APPEND); !st) {
    return base::Unexpected(base::Errorf("cannot append template: %v", st.error()));
  }
  return {};
}

// Both names lie in one directory, so this is a plain rename, and it replaces a target that
// exists. For a fileset called "config" the two paths are equal and the call succeeds without a
// change.
base::Status RenameConfigYml(const std::string& modules, const std::string& module, const std::string& fileset) {
  const std::string dir = JoinClean({modules, "module", module, fileset, "config"});
  const std::string from = JoinClean({dir, "config.yml"});
  const std::string to = JoinClean({dir, fileset + ".yml"});
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Unexpected(base::Error(base::Sprintf("rename %s %s: %s", from, to, std::strerror(errno))));
  }
  return {};
}

}  // namespace marram::generator
