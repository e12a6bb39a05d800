#include "marram/input/log/config.h"

#include <algorithm>
#include <chrono>

#include <re2/re2.h>

#include "base/format.h"
#include "marram/input/log/seams.h"

namespace marram::input::log {

namespace {

bool Contains(auto& table, std::string_view v) { return std::find(table.begin(), table.end(), v) != table.end(); }

std::string BaseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> SplitElements(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

const config& defaultConfig() {
  static const config c;
  return c;
}

base::Status config::Validate() const {
  if (Type() == "log" && Paths.empty() && Autodiscover == nullptr) {
    return base::Unexpected(base::Error("No paths were defined for input"));
  }
  if (CleanInactive.count() != 0 && IgnoreOlder.count() == 0) {
    return base::Unexpected(base::Error("ignore_older must be enabled when clean_inactive is used"));
  }
  if (CleanInactive.count() != 0 && IgnoreOlder + ScanFrequency >= CleanInactive) {
    return base::Unexpected(
        base::Error("clean_inactive must be > ignore_older + scan_frequency to make sure only files which are not "
                    "monitored anymore are removed"));
  }
  if (!Scan.Sort.empty()) {
    if (!Contains(ValidScanSort, Scan.Sort)) {
      return base::Unexpected(base::Error(base::Sprintf("Invalid scan sort: %v", Scan.Sort)));
    }
    if (!Contains(ValidScanOrder, Scan.Order)) {
      return base::Unexpected(base::Error(base::Sprintf("Invalid scan order: %v", Scan.Order)));
    }
  }
  return {};
}

base::Status config::resolveRecursiveGlobs() {
  if (!RecursiveGlob.Enabled) {
    keelson::logp::Debug("input", "recursive glob disabled");
    return {};
  }
  keelson::logp::Debug("input", "recursive glob enabled");
  std::vector<std::string> paths;
  for (const std::string& path : Paths) {
    auto patterns = log::Paths().GlobPatterns(path, recursiveGlobDepth);
    if (!patterns) return base::Unexpected(patterns.error());
    if (patterns->size() > 1) keelson::logp::Debug("input", "%q expanded to %#v", path, *patterns);
    paths.insert(paths.end(), patterns->begin(), patterns->end());
  }
  Paths = std::move(paths);
  return {};
}

base::Status config::normalizeGlobPatterns() {
  std::vector<std::string> paths;
  paths.reserve(Paths.size());
  for (const std::string& path : Paths) {
    auto abs = log::Paths().Abs(path);
    if (!abs) {
      return base::Unexpected(
          base::Error(base::Sprintf("Failed to get the absolute path for %s: %v", path, abs.error())));
    }
    paths.push_back(std::move(*abs));
  }
  Paths = std::move(paths);
  return {};
}

bool config::isFileExcluded(const std::string& path) const {
  if (ExcludeFiles.empty()) return false;
  const std::string base = BaseName(path);
  return std::any_of(ExcludeFiles.begin(), ExcludeFiles.end(),
                     [&](const RegexpSetting& r) { return !r.matcher.Empty() && r.matcher.MatchString(base); });
}

bool config::isIgnoreOlder(const file::FileInfo& info) const {
  if (IgnoreOlder.count() == 0) return false;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.stat.st_mtim.tv_sec) + std::chrono::nanoseconds(info.stat.st_mtim.tv_nsec)));
  return std::chrono::system_clock::now() - modified > IgnoreOlder;
}

bool config::matchPaths(const std::string& pattern_dir, const std::string& file_dir) const {
  const auto& p = log::Paths();
  const auto pattern = SplitElements(p.Clean(pattern_dir));
  const auto file = SplitElements(p.Clean(file_dir));
  if (file.size() < pattern.size()) return false;
  if (file.size() > pattern.size() && !RecursiveRegexp.Enabled) return false;
  return std::equal(pattern.begin(), pattern.end(), file.begin());
}

bool config::matchesFile(const std::string& given) const {
  const auto& p = log::Paths();
  const std::string path = p.Clean(given);
  if (isFileExcluded(path)) return false;
  const auto [dir, base] = p.Split(p.FromBackSlash(path));
  for (const std::string& entry : Paths) {
    const std::string cleaned = p.Clean(entry);
    if (Regexp) {
      auto expanded = p.GlobDirPath(cleaned);
      if (!expanded) {
        keelson::logp::L().Errorf("[input] Error GlobDirPath: %s", expanded.error());
        return false;
      }
      for (const std::string& e : *expanded) {
        const auto [pattern_dir, expr] = p.Split(e);
        if (!matchPaths(pattern_dir, dir)) continue;
        RE2 re(expr, RE2::Quiet);
        if (!re.ok()) {
          keelson::logp::L().Errorf("[input] Error MatchString: %s", re.error());
          continue;
        }
        if (RE2::PartialMatch(base, re)) return true;
      }
    } else {
      auto matched = p.Match(cleaned, path);
      if (!matched) {
        keelson::logp::L().Errorf("[input] Error matching glob: %s", matched.error());
        continue;
      }
      if (*matched) return true;
    }
  }
  return false;
}

std::string_view LayoutOf(std::string_view date_format) {
  static constexpr std::pair<std::string_view, std::string_view> layoutMap[] = {
      {"yyyy-MM-dd-HH", "2006-01-02-15"}, {"yyyy_MM_dd_HH", "2006_01_02_15"}, {"yyyy-MM-dd_HH", "2006-01-02_15"},
      {"yyyyMMddHH", "2006010215"},       {"yyyy-MM-dd", "2006-01-02"},       {"yyyy_MM_dd", "2006_01_02"},
      {"yyyyMMdd", "20060102"},
  };
  for (const auto& [name, layout] : layoutMap) {
    if (name == date_format) return layout;
  }
  return {};
}

}  // namespace marram::input::log
