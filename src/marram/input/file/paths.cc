#include "marram/input/file/paths.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/format.h"
#include "base/utf8.h"
#include "keelson/logp/logp.h"
#include "platform/syserror.h"

namespace marram::input::file {

namespace {

bool IsSlash(char c) { return c == '/' || c == '\\'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A share name: more than a drive letter.
bool IsUNC(std::string_view path) { return volumeNameLen(path) > 2; }

std::string JoinSlash(const std::vector<std::string>& elem, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < elem.size(); ++i) {
    if (i > from) out += '/';
    out += elem[i];
  }
  return out;
}

// filepath.Join-like: from the first non-empty element on.
std::string Join(const std::vector<std::string>& elem) {
  for (std::size_t i = 0; i < elem.size(); ++i) {
    if (!elem[i].empty()) return joinNonEmpty(std::vector<std::string>(elem.begin() + i, elem.end()));
  }
  return "";
}

bool HasMeta(std::string_view path) { return path.find_first_of("*?[") != std::string_view::npos; }

bool LstatOK(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// (length of the prefix without glob characters, cleaned directory).
std::pair<std::size_t, std::string> cleanGlobPathWindows(std::string_view path) {
  std::size_t vollen = volumeNameLen(path);
  if (path.empty()) return {0, "."};
  if (vollen + 1 == path.size() && IsSlash(path.back())) return {vollen + 1, std::string(path)};
  if (vollen == path.size() && path.size() == 2) return {vollen, std::string(path) + "."};
  if (vollen >= path.size()) vollen = path.size() - 1;
  return {vollen, std::string(path.substr(0, path.size() - 1))};
}

// Appends the names of dir matching pattern to matches.
base::Status globDir(const std::string& dir, std::string_view pattern, std::vector<std::string>& matches) {
  if (!IsDir(dir)) return {};
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {};
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto m = Match(pattern, n);
    if (!m) return base::Unexpected(m.error());
    if (*m) matches.push_back(joinNonEmpty({dir, n}));
  }
  return {};
}

// One character class item or literal of a pattern, as a code point.
struct Rune {
  char32_t cp = 0;
  std::size_t width = 0;
};

Rune NextRune(std::string_view s, std::size_t i) {
  char32_t cp = 0;
  const std::size_t w = base::DecodeRune(s, i, &cp);
  // An invalid byte stands for itself, apart from every real character.
  if (w == 0) return {static_cast<char32_t>(0xD800 + static_cast<unsigned char>(s[i])), 1};
  return {cp, w};
}

// Matches a class starting after '[' at pattern[i]; sets end past ']'.
base::Result<bool> MatchClass(std::string_view pattern, std::size_t i, char32_t c, std::size_t& end) {
  bool negated = false;
  if (i < pattern.size() && pattern[i] == '^') {
    negated = true;
    ++i;
  }
  bool matched = false;
  int nrange = 0;
  for (;;) {
    if (i < pattern.size() && pattern[i] == ']' && nrange > 0) {
      ++i;
      break;
    }
    if (i >= pattern.size() || pattern[i] == '-' || pattern[i] == ']') return base::Unexpected(ErrBadPattern());
    const Rune lo = NextRune(pattern, i);
    i += lo.width;
    char32_t hi = lo.cp;
    if (i < pattern.size() && pattern[i] == '-') {
      ++i;
      if (i >= pattern.size() || pattern[i] == '-' || pattern[i] == ']') return base::Unexpected(ErrBadPattern());
      const Rune h = NextRune(pattern, i);
      i += h.width;
      hi = h.cp;
      if (hi < lo.cp) return base::Unexpected(ErrBadPattern());
    }
    if (lo.cp <= c && c <= hi) matched = true;
    ++nrange;
  }
  end = i;
  return matched != negated;
}

// Checks the rest of a pattern for malformed classes.
base::Status ValidatePattern(std::string_view pattern, std::size_t i) {
  while (i < pattern.size()) {
    if (pattern[i] == '[') {
      std::size_t end = 0;
      auto r = MatchClass(pattern, i + 1, 0, end);
      if (!r) return base::Unexpected(r.error());
      i = end;
    } else {
      ++i;
    }
  }
  return {};
}

base::Result<bool> MatchAt(std::string_view pattern, std::size_t pi, std::string_view name, std::size_t ni) {
  while (pi < pattern.size()) {
    const char p = pattern[pi];
    if (p == '*') {
      while (pi < pattern.size() && pattern[pi] == '*') ++pi;
      if (pi == pattern.size()) return true;
      for (std::size_t k = ni; k <= name.size(); k += (k < name.size() ? NextRune(name, k).width : 1)) {
        auto r = MatchAt(pattern, pi, name, k);
        if (!r) return r;
        if (*r) return true;
      }
      if (auto st = ValidatePattern(pattern, pi); !st) return base::Unexpected(st.error());
      return false;
    }
    if (ni >= name.size()) {
      if (auto st = ValidatePattern(pattern, pi); !st) return base::Unexpected(st.error());
      return false;
    }
    const Rune c = NextRune(name, ni);
    if (p == '?') {
      ++pi;
    } else if (p == '[') {
      std::size_t end = 0;
      auto r = MatchClass(pattern, pi + 1, c.cp, end);
      if (!r) return r;
      if (!*r) {
        if (auto st = ValidatePattern(pattern, end); !st) return base::Unexpected(st.error());
        return false;
      }
      pi = end;
    } else {
      const Rune pr = NextRune(pattern, pi);
      if (pr.cp != c.cp || pr.width != c.width) {
        if (auto st = ValidatePattern(pattern, pi); !st) return base::Unexpected(st.error());
        return false;
      }
      pi += pr.width;
    }
    ni += c.width;
  }
  return ni == name.size();
}

}  // namespace

std::size_t volumeNameLen(std::string_view path) {
  const std::size_t l = path.size();
  if (l < 2) return 0;
  if (path[1] == ':' && IsLetter(path[0])) return 2;
  if (l >= 5 && IsSlash(path[0]) && IsSlash(path[1]) && !IsSlash(path[2]) && path[2] != '.') {
    // The host part runs to the next slash, which a share part must follow.
    for (std::size_t n = 3; n < l - 1; ++n) {
      if (IsSlash(path[n])) {
        ++n;
        if (!IsSlash(path[n])) {
          if (path[n] == '.') break;
          for (; n < l; ++n) {
            if (IsSlash(path[n])) break;
          }
          return n;
        }
        break;
      }
    }
  }
  return 0;
}

std::string Clean(std::string_view path) {
  const std::size_t vol = volumeNameLen(path);
  const std::string_view rest = path.substr(vol);
  if (rest.empty()) {
    if (vol > 2) return std::string(path);  // a share name alone
    return std::string(path) + ".";
  }
  const bool rooted = rest.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t dotdot = 0;  // leading ".." elements of a relative path
  std::size_t i = 0;
  while (i < rest.size()) {
    if (rest[i] == '/') {
      ++i;
      continue;
    }
    std::size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    const std::string_view elem = rest.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      if (kept.size() > dotdot) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(elem);
        ++dotdot;
      }
      continue;
    }
    kept.push_back(elem);
  }
  std::string out(path.substr(0, vol));
  if (rooted) out += '/';
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += '/';
    out += kept[k];
  }
  if (!rooted && kept.empty()) out += '.';
  return out;
}

std::pair<std::string, std::string> Split(std::string_view path) {
  const std::size_t vol = volumeNameLen(path);
  std::size_t i = path.size();
  while (i > vol && path[i - 1] != '/') --i;
  return {std::string(path.substr(0, i)), std::string(path.substr(i))};
}

std::string joinNonEmpty(const std::vector<std::string>& elem) {
  if (elem.empty()) return "";
  if (elem[0].size() == 2 && elem[0][1] == ':') {
    std::size_t i = 1;
    while (i < elem.size() && elem[i].empty()) ++i;
    return Clean(elem[0] + JoinSlash(elem, i));
  }
  std::string p = Clean(JoinSlash(elem, 0));
  if (!IsUNC(p)) return p;
  const std::string head = Clean(elem[0]);
  if (IsUNC(head)) return p;
  const std::string tail = Clean(JoinSlash(elem, 1));
  if (!head.empty() && head.back() == '/') return head + tail;
  return head + "/" + tail;
}

std::string FromBackSlash(std::string_view path) {
  std::string out(path);
  if (volumeNameLen(path) > 0) std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

base::Result<std::string> Abs(std::string_view path) {
  if (path.empty()) return std::string();
  auto [dir, last] = Split(path);
  std::string abs;
  if (!dir.empty() && dir.front() == '/') {
    abs = Clean(dir);
  } else {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) return base::Unexpected(platform::SysError("getwd", "", errno));
    abs = dir.empty() ? Clean(buf) : Clean(std::string(buf) + "/" + dir);
  }
  abs = FromBackSlash(abs);
  std::vector<std::string> elems;
  if (!abs.empty()) elems.push_back(abs);
  if (!last.empty()) elems.push_back(last);
  if (elems.empty()) return std::string();
  return joinNonEmpty(elems);
}

const base::Error& ErrBadPattern() {
  static const base::Error e("syntax error in pattern");
  return e;
}

base::Result<bool> Match(std::string_view pattern, std::string_view name) { return MatchAt(pattern, 0, name, 0); }

base::Result<std::vector<std::string>> Glob(std::string_view pattern) {
  std::vector<std::string> matches;
  if (!HasMeta(pattern)) {
    if (LstatOK(std::string(pattern))) matches.emplace_back(pattern);
    return matches;
  }
  auto [dir, last] = Split(pattern);
  auto [vollen, cleaned] = cleanGlobPathWindows(dir);
  if (!HasMeta(std::string_view(cleaned).substr(std::min(vollen, cleaned.size())))) {
    if (auto st = globDir(cleaned, last, matches); !st) return base::Unexpected(st.error());
    return matches;
  }
  // Keeps a pattern that cleans to itself from recursing for ever.
  if (cleaned == pattern) return base::Unexpected(ErrBadPattern());
  auto dirs = Glob(cleaned);
  if (!dirs) return base::Unexpected(dirs.error());
  for (const auto& d : *dirs) {
    if (auto st = globDir(d, last, matches); !st) return base::Unexpected(st.error());
  }
  return matches;
}

base::Result<std::vector<std::string>> GlobDirPath(std::string_view path) {
  auto [dir, last] = Split(path);
  auto [vollen, cleaned] = cleanGlobPathWindows(dir);
  if (!HasMeta(std::string_view(cleaned).substr(std::min(vollen, cleaned.size())))) {
    struct stat st {};
    if (::lstat(cleaned.c_str(), &st) != 0) return base::Unexpected(platform::SysError("lstat", cleaned, errno));
    return std::vector<std::string>{std::string(path)};
  }
  auto dirs = Glob(cleaned);
  if (!dirs) return base::Unexpected(dirs.error());
  std::vector<std::string> out;
  for (const auto& d : *dirs) {
    if (IsDir(d)) out.push_back(joinNonEmpty({d, last}));
  }
  return out;
}

base::Result<std::vector<std::string>> GlobPatterns(std::string_view pattern, int depth) {
  if (depth == 0) return std::vector<std::string>{std::string(pattern)};
  std::vector<std::string> wildcards;
  bool seen = false;
  std::string prefix;
  std::string suffix;
  auto [dir, last] = Split(Clean(pattern));
  while (!last.empty() && last != ".") {
    if (last == "**") {
      if (seen) return base::Unexpected(base::Errorf("multiple ** in %q", pattern));
      seen = true;
      std::string w;
      int i = 0;
      // A relative "**" alone never stands for nothing.
      if (dir.empty() && suffix.empty()) {
        w = "*";
        i = 1;
      }
      for (; i <= depth; ++i) {
        wildcards.push_back(w);
        w = Join({w, "*"});
      }
      prefix = dir;
    } else if (!seen) {
      suffix = Join({last, suffix});
    }
    std::tie(dir, last) = Split(Clean(dir));
  }
  if (!seen) return std::vector<std::string>{std::string(pattern)};
  std::vector<std::string> out;
  out.reserve(wildcards.size());
  for (const auto& w : wildcards) out.push_back(Join({prefix, w, suffix}));
  return out;
}

bool IsSameFile(const std::string& path, const FileInfo& info) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    keelson::logp::Err("Error during file comparison: %s with %s - Error: %s", path, info.name,
                       platform::SysError("stat", path, errno));
    return false;
  }
  return st.st_dev == info.stat.st_dev && st.st_ino == info.stat.st_ino;
}

}  // namespace marram::input::file
