/*
 * Checks the log input's settings, rewrites its path patterns and decides which files belong to a
 * record. Validate rejects contradictory settings, while resolveRecursiveGlobs and
 * normalizeGlobPatterns replace the path list with an expanded or absolute one. The predicates
 * only read the record: matchesFile tests the exclusions first and then tries the entries as globs
 * or as regular expressions, with matchPaths comparing the directories in the latter case. They
 * use the paths as they find them, so the rewrites have to come before.
 */
#include "marram/input/log/selection.h"

#include <algorithm>
#include <chrono>

#include <re2/re2.h>

#include "base/format.h"
#include "keelson/logp/logp.h"
#include "marram/input/file/paths.h"

namespace marram::input::log {

namespace {

bool Contains(auto& table, std::string_view v) { return std::find(table.begin(), table.end(), v) != table.end(); }

std::string BaseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Empty elements are kept: "/var/log" gives "", "var", "log", and a trailing slash would add
// another empty one at the end. An empty path gives a single empty element.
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

// The first broken rule decides the error. A duration of zero means that the setting is off.
base::Status Validate(const config& c) {
  if (c.Forwarder.Type == "log" && c.Paths.empty() && c.Autodiscover == nullptr) {
    return base::Unexpected(base::Error("No paths were defined for input"));
  }
  if (c.CleanInactive.count() != 0 && c.IgnoreOlder.count() == 0) {
    return base::Unexpected(base::Error("ignore_older must be enabled when clean_inactive is used"));
  }
  // Equality is refused as well: with ignore_older at 10m and scan_frequency at 10s, a
  // clean_inactive of 10m10s fails and 10m11s passes.
  if (c.CleanInactive.count() != 0 && c.IgnoreOlder + c.ScanFrequency >= c.CleanInactive) {
    return base::Unexpected(
        base::Error("clean_inactive must be > ignore_older + scan_frequency to make sure only files which are not "
                    "monitored anymore are removed"));
  }
  // The order is checked only when a sort is chosen; without one its value does not matter here.
  if (!c.Scan.Sort.empty()) {
    if (!Contains(ValidScanSort, c.Scan.Sort)) {
      return base::Unexpected(base::Error(base::Sprintf("Invalid scan sort: %v", c.Scan.Sort)));
    }
    if (!Contains(ValidScanOrder, c.Scan.Order)) {
      return base::Unexpected(base::Error(base::Sprintf("Invalid scan order: %v", c.Scan.Order)));
    }
  }
  // A line reader without room for a byte never gets a line.
  if (c.BufferSize < 1) {
    return base::Unexpected(base::Error(base::Sprintf("harvester_buffer_size must be at least 1: %d", c.BufferSize)));
  }
  return {};
}

base::Status resolveRecursiveGlobs(config& c) {
  if (!c.RecursiveGlob.Enabled) {
    keelson::logp::Debug("input", "recursive glob disabled");
    return {};
  }
  keelson::logp::Debug("input", "recursive glob enabled");
  std::vector<std::string> paths;
  for (const std::string& path : c.Paths) {
    auto patterns = file::GlobPatterns(path, recursiveGlobDepth);
    // Returning here leaves c.Paths untouched, since the expanded list is built apart and moved in
    // only after each path succeeded.
    if (!patterns) return base::Unexpected(patterns.error());
    if (patterns->size() > 1) keelson::logp::Debug("input", "%q expanded to %#v", path, *patterns);
    paths.insert(paths.end(), patterns->begin(), patterns->end());
  }
  c.Paths = std::move(paths);
  return {};
}

base::Status normalizeGlobPatterns(config& c) {
  std::vector<std::string> paths;
  paths.reserve(c.Paths.size());
  for (const std::string& path : c.Paths) {
    auto abs = file::Abs(path);
    if (!abs) {
      // As with the glob expansion, a failure leaves the old list in place, so the record does not
      // end up with a mix of old and new paths.
      return base::Unexpected(
          base::Error(base::Sprintf("Failed to get the absolute path for %s: %v", path, abs.error())));
    }
    paths.push_back(std::move(*abs));
  }
  c.Paths = std::move(paths);
  return {};
}

bool isFileExcluded(const config& c, const std::string& path) {
  if (c.ExcludeFiles.empty()) return false;
  // The expressions see only the last element: for /logs/old/app.gz they are given "app.gz", so
  // one that names the directory "old" cannot exclude the file.
  const std::string base = BaseName(path);
  // Empty settings are skipped before their matcher is used, and one matching expression is
  // enough.
  return std::any_of(c.ExcludeFiles.begin(), c.ExcludeFiles.end(),
                     [&](const MatcherSetting& r) { return !r.Empty() && r.matcher.MatchString(base); });
}

bool isIgnoreOlder(const config& c, const file::FileInfo& info) {
  // Zero switches the age limit off, so no file is too old.
  if (c.IgnoreOlder.count() == 0) return false;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.stat.st_mtim.tv_sec) + std::chrono::nanoseconds(info.stat.st_mtim.tv_nsec)));
  // The age is measured from the modification time by the wall clock. An age exactly at the limit
  // is not yet older, and a time in the future gives a negative age, which is not either.
  return std::chrono::system_clock::now() - modified > c.IgnoreOlder;
}

// Compares whole elements from the root. The pattern directory /var/log accepts /var/log, and
// /var/log/app only with RecursiveRegexp enabled, but it does not accept /var/logs, although that
// begins with the same characters.
bool matchPaths(const config& c, const std::string& pattern_dir, const std::string& file_dir) {
  const auto pattern = SplitElements(file::Clean(pattern_dir));
  const auto have = SplitElements(file::Clean(file_dir));
  // Besides being a mismatch, a shorter file directory would let std::equal run past its end, as
  // that call takes its length from the pattern.
  if (have.size() < pattern.size()) return false;
  if (have.size() > pattern.size() && !c.RecursiveRegexp.Enabled) return false;
  return std::equal(pattern.begin(), pattern.end(), have.begin());
}

bool matchesFile(const config& c, const std::string& given) {
  const std::string path = file::Clean(given);
  // An exclusion wins over the path entries, so it is settled before any of them is looked at.
  if (isFileExcluded(c, path)) return false;
  const auto [dir, base] = file::Split(file::FromBackSlash(path));
  for (const std::string& entry : c.Paths) {
    const std::string cleaned = file::Clean(entry);
    if (c.Regexp) {
      auto expanded = file::GlobDirPath(cleaned);
      // A failed expansion decides the whole call: the file counts as not matching, and the
      // remaining entries are not tried.
      if (!expanded) {
        keelson::logp::L().Errorf("[input] Error GlobDirPath: %s", expanded.error());
        return false;
      }
      for (const std::string& e : *expanded) {
        const auto [pattern_dir, expr] = file::Split(e);
        // The directory test is cheap, so it comes before the expression is compiled.
        if (!matchPaths(c, pattern_dir, dir)) continue;
        // Quiet stops RE2 from logging by itself; a bad expression is reported below and skipped,
        // so another entry can still match.
        RE2 re(expr, RE2::Quiet);
        if (!re.ok()) {
          keelson::logp::L().Errorf("[input] Error MatchString: %s", re.error());
          continue;
        }
        // The match is not anchored: app\.log also accepts app.log.1 unless the expression ends
        // with $.
        if (RE2::PartialMatch(base, re)) return true;
      }
    } else {
      // Here the pattern is held against the whole cleaned path, not against directory and name
      // separately.
      auto matched = file::Match(cleaned, path);
      if (!matched) {
        keelson::logp::L().Errorf("[input] Error matching glob: %s", matched.error());
        continue;
      }
      if (*matched) return true;
    }
  }
  return false;
}

}  // namespace marram::input::log
