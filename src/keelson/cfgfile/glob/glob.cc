/*
 * Expands globs, detects changes between scans and switches module files by renaming them. Scan
 * reduces the matches of Expand to regular files and compares their times and names with the
 * previous scan. GlobManager reads its list once, in New, using a fresh watcher each for the
 * enabled and the disabled files. Afterwards only its own successful renames update that list, so
 * changes others make on disk go unnoticed. The sub-command functions reach the manager through
 * the ModulesManager interface alone.
 */
#include "keelson/cfgfile/glob/glob.h"

#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/format.h"
#include "keelson/logp/logp.h"

namespace keelson::cfgfile::glob {
namespace {

std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Leaves s as it is when the suffix is missing.
bool CutSuffix(std::string& s, std::string_view suffix) {
  if (!s.ends_with(suffix)) return false;
  s.resize(s.size() - suffix.size());
  return true;
}

// Whether every '[' opens a bracket expression that is closed.
bool BracketsClosed(std::string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    // A backslash takes the next character with it, so "\[" opens nothing.
    if (p[i] == '\\') {
      ++i;
      continue;
    }
    if (p[i] != '[') continue;
    std::size_t j = i + 1;
    // A ']' right after the opening, or after its negation mark, is a literal member: "[]a]" and
    // "[!]]" are closed, "[]" is not.
    if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
    if (j < p.size() && p[j] == ']') ++j;
    while (j < p.size() && p[j] != ']') {
      if (p[j] == '\\') ++j;
      ++j;
    }
    // A trailing backslash can carry j past the end, hence >= and not ==.
    if (j >= p.size()) return false;
    i = j;
  }
  return true;
}

base::Status RenameNoReplace(const std::string& from, const std::string& to) {
  // The kernel checks for the target and renames in one step, so no file can appear in between and
  // be overwritten. An existing target fails with EEXIST.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return base::Unexpected(base::Sprintf("rename %s %s: %s", from, to, ::strerror(errno)));
  }
  return {};
}

}  // namespace

void SortByDisplayName(std::vector<CfgFile>& files) {
  std::stable_sort(files.begin(), files.end(), [](const CfgFile& a, const CfgFile& b) { return a.Name < b.Name; });
}

base::Result<std::vector<std::string>> Expand(const std::string& pattern) {
  // glob() takes an unclosed '[' as an ordinary character and would usually just report no match,
  // hiding the mistake.
  if (!BracketsClosed(pattern)) return base::Unexpected("syntax error in pattern");
  glob_t g{};
  const int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  std::vector<std::string> out;
  if (rc == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  // No match is a normal outcome and gives an empty list.
  if (rc != 0 && rc != GLOB_NOMATCH) return base::Unexpected(base::Sprintf("cannot expand %s", pattern));
  // Byte order whatever the locale says.
  std::sort(out.begin(), out.end());
  return out;
}

std::uint64_t HashTexts(std::span<const std::string> texts) {
  std::uint64_t h = 14695981039346656037ULL;
  const auto add = [&](unsigned char c) {
    // Multiplying before the xor is what makes this FNV-1; the other order is FNV-1a and gives
    // different values.
    h *= 1099511628211ULL;
    h ^= c;
  };
  for (const auto& t : texts) {
    for (const char c : t) add(static_cast<unsigned char>(c));
    // Without the separator {"ab", "c"} and {"a", "bc"} would feed the same bytes and hash alike.
    add(0);
  }
  return h;
}

base::Result<std::pair<std::vector<std::string>, bool>> GlobWatcher::Scan() {
  auto matches = Expand(glob_);
  if (!matches) return base::Unexpected(matches.error());
  const Clock::time_point previous = last_scan_;
  // Taken before the files are examined, so that a file modified during the loop is newer than
  // this time and shows up in the next scan. A failed expansion returns earlier and leaves the
  // state untouched.
  last_scan_ = Clock::now();
  // The margin covers file systems that store whole seconds. After a scan at 12:00:05.7 the limit
  // is 12:00:04, so a change at 12:00:05.8 stored as 12:00:05 still counts. In return, a file
  // changed just before a scan can be reported by the next one too.
  const auto since = std::chrono::floor<std::chrono::seconds>(previous - std::chrono::seconds(1));

  bool updated = false;
  std::vector<std::string> files;
  for (const auto& path : *matches) {
    struct stat sb{};
    // stat follows links, so a link to a regular file counts as one. A file that cannot be
    // examined is left out of the hash as well, which makes its loss a change.
    if (::stat(path.c_str(), &sb) != 0) {
      logp::NewLogger("cfgfile").Errorf("Error getting stats for file: %s", path);
      continue;
    }
    if (!S_ISREG(sb.st_mode)) continue;
    const auto mtime = Clock::time_point(std::chrono::seconds(sb.st_mtim.tv_sec) +
                                         std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(sb.st_mtim.tv_nsec)));
    if (mtime > since) updated = true;
    files.push_back(path);
  }
  const std::uint64_t hash = HashTexts(files);
  // The hash of an empty list is the non-zero starting value, while last_hash_ begins at 0, so a
  // first scan reports a change even when nothing matches.
  const bool changed = updated || hash != last_hash_;
  last_hash_ = hash;
  return std::pair{std::move(files), changed};
}

base::Result<GlobManager> GlobManager::New(std::string glob, std::string enabled_ext, std::string disabled_ext) {
  // Load relies on this suffix twice: it cuts it from the names and appends the disabled extension
  // to the glob.
  if (!glob.ends_with(enabled_ext)) return base::Unexpected("Glob should have the enabledExtension as suffix");
  GlobManager m(std::move(glob), std::move(enabled_ext), std::move(disabled_ext));
  if (auto st = m.Load(); !st) return base::Unexpected(st.error());
  return m;
}

base::Status GlobManager::Load() {
  files_.clear();
  GlobWatcher enabled(glob_);
  auto on = enabled.Scan();
  if (!on) return base::Unexpected(on.error());
  for (const auto& p : on->first) {
    std::string name = BaseName(p);
    CutSuffix(name, enabled_ext_);
    files_.push_back(CfgFile{std::move(name), p, true});
  }
  GlobWatcher disabled(glob_ + disabled_ext_);
  auto off = disabled.Scan();
  if (!off) return base::Unexpected(off.error());
  for (const auto& p : off->first) {
    std::string name = BaseName(p);
    CutSuffix(name, enabled_ext_ + disabled_ext_);
    files_.push_back(CfgFile{std::move(name), p, false});
  }
  return {};
}

// The first match wins. Load puts the enabled files first, so a module present in both forms is
// found as the enabled one.
CfgFile* GlobManager::Find(std::string_view name) {
  for (auto& f : files_) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}
// The cast is sound because the other overload changes nothing, and the result is const again.
const CfgFile* GlobManager::Find(std::string_view name) const { return const_cast<GlobManager*>(this)->Find(name); }

base::Status GlobManager::Enable(std::string_view name) {
  CfgFile* f = Find(name);
  if (f == nullptr) return base::Unexpected(base::Sprintf("module %s not found", name));
  if (f->Enabled) return {};
  std::string to = f->Path;
  // "/m/b.yml.disabled" becomes "/m/b.yml".
  CutSuffix(to, disabled_ext_);
  if (auto st = RenameNoReplace(f->Path, to); !st) return base::Unexpected(base::Error("enable failed", st.error()));
  // The entry changes only after the rename succeeded, so a failure leaves it describing the file
  // on disk.
  f->Enabled = true;
  f->Path = std::move(to);
  return {};
}

base::Status GlobManager::Disable(std::string_view name) {
  CfgFile* f = Find(name);
  if (f == nullptr) return base::Unexpected(base::Sprintf("module %s not found", name));
  if (!f->Enabled) return {};
  const std::string to = f->Path + disabled_ext_;
  if (auto st = RenameNoReplace(f->Path, to); !st) return base::Unexpected(base::Error("disable failed", st.error()));
  f->Enabled = false;
  f->Path = to;
  return {};
}

bool GlobManager::Enabled(std::string_view name) const {
  const CfgFile* f = Find(name);
  return f != nullptr && f->Enabled;
}

bool GlobManager::Exists(std::string_view name) const { return Find(name) != nullptr; }

std::vector<CfgFile> GlobManager::ListEnabled() const {
  std::vector<CfgFile> out;
  for (const auto& f : files_) {
    if (f.Enabled) out.push_back(f);
  }
  SortByDisplayName(out);
  return out;
}

std::vector<CfgFile> GlobManager::ListDisabled() const {
  std::vector<CfgFile> out;
  for (const auto& f : files_) {
    if (!f.Enabled) out.push_back(f);
  }
  SortByDisplayName(out);
  return out;
}

int ListModules(const ModulesManager& m, std::ostream& out) {
  out << "Enabled:\n";
  for (const auto& f : m.ListEnabled()) out << f.Name << "\n";
  out << "\nDisabled:\n";
  for (const auto& f : m.ListDisabled()) out << f.Name << "\n";
  return 0;
}

// Works through the names in order and stops at the first unknown or failing one; modules switched
// before it stay switched. An already enabled module is only reported and does not affect the exit
// status.
int EnableModules(ModulesManager& m, std::span<const std::string> names, std::ostream& out, std::ostream& err) {
  for (const auto& name : names) {
    if (!m.Exists(name)) {
      out << base::Sprintf("Module %s doesn't exist!\n", name);
      return 1;
    }
    if (m.Enabled(name)) {
      out << base::Sprintf("Module %s is already enabled\n", name);
      continue;
    }
    if (auto st = m.Enable(name); !st) {
      err << base::Sprintf("There was an error enabling module %s: %s\n", name, st.error());
      return 1;
    }
    out << base::Sprintf("Enabled %s\n", name);
  }
  return 0;
}

// Stops and continues like EnableModules, but an unknown or already disabled module is reported to
// err, so out holds successes only.
int DisableModules(ModulesManager& m, std::span<const std::string> names, std::ostream& out, std::ostream& err) {
  for (const auto& name : names) {
    if (!m.Exists(name)) {
      err << base::Sprintf("Module %s doesn't exist!\n", name);
      return 1;
    }
    if (!m.Enabled(name)) {
      err << base::Sprintf("Module %s is already disabled\n", name);
      continue;
    }
    if (auto st = m.Disable(name); !st) {
      err << base::Sprintf("There was an error disabling module %s: %s\n", name, st.error());
      return 1;
    }
    out << base::Sprintf("Disabled %s\n", name);
  }
  return 0;
}

}  // namespace keelson::cfgfile::glob
