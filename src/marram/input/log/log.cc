/*
 * Selects the files that an input's paths describe and runs a harvester on those with unread data.
 * NewInput connects the outlets, checks the settings and loads earlier states; after that each Run
 * scans, compares every file with the state stored for its identity, and starts, resumes or skips
 * it. The state table decides what is left to read, and updateState sends its changes to the
 * outlet as well. Autodiscover may replace the paths at run time, so they are read under
 * pathMutex_. Stop ends autodiscover, then the harvesters, then the outlets. Standard input has a
 * smaller input without a table.
 */
#include "marram/input/log/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <set>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "keelson/logp/task.h"
#include "keelson/reader/readfile/encoding/encoding.h"
#include "keelson/reader/readfile/line_terminator.h"
#include "marram/input/file/paths.h"
#include "platform/fileid.h"
#include "platform/thread.h"

namespace marram::input::log {

namespace monitoring = keelson::monitoring;
using keelson::common::chan::Select;

// One shared error object, which callers recognise with Is. They log it at debug level, because
// reaching the limit is an expected condition and the file is considered again in the next scan.
const base::Error& errHarvesterLimit() {
  static const base::Error e("harvester limit reached");
  return e;
}
namespace {

std::string BaseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}


std::string StateText(const file::State& s) {
  return base::Sprintf("{Id:%s Finished:%v Source:%s Offset:%d TTL:%v Type:%s FileStateOS:%s}", s.ID(), s.Finished,
                       s.Source, s.Offset, s.TTL, s.Type, s.FileStateOS.String());
}

std::string Join(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ' ';
    out += v[i];
  }
  return out + "]";
}

std::string FileListText(const FileList& files) {
  std::vector<std::string> paths;
  for (const auto& [p, _] : files) paths.push_back(p);
  return Join(paths);
}

// An absent map and an empty one count as equal. As the sizes match, looking up the keys of one
// side is enough to find a difference.
bool MetaEquals(const std::optional<file::MetaMap>& input, const file::Meta& state) {
  const std::size_t n = input ? input->size() : 0;
  const std::size_t m = state ? state->size() : 0;
  if (n != m) return false;
  if (n == 0) return true;
  for (const auto& [k, v] : *input) {
    auto it = state->find(k);
    if (it == state->end() || it->second != v) return false;
  }
  return true;
}

// An absolute path that normalising would leave as it is: no empty, "." or
// ".." element and no trailing separator.
bool IsCleanAbsolute(std::string_view p) {
  // The root alone is refused by the size test. In "/a//b" the element between the two separators
  // is empty, so the loop returns false there; "/a/b" passes with the elements "a" and "b".
  if (p.size() < 2 || p.front() != '/' || p.back() == '/') return false;
  std::size_t start = 1;
  while (start <= p.size()) {
    const std::size_t end = std::min(p.find('/', start), p.size());
    const std::string_view part = p.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// A directory's entries with the type readdir tells (DT_UNKNOWN where the
// filesystem does not), sorted by name.
struct DirEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// Fails when the directory cannot be opened. Sorting makes the result independent of the order in
// which the filesystem returns entries.
base::Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Unexpected(base::Error(base::Sprintf("open %s: %s", dir, std::strerror(errno))));
  std::vector<DirEntry> entries;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") entries.push_back(DirEntry{std::move(name), e->d_type});
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// The end of the last complete line in the first size bytes of the file,
// 0 when there is none: the line terminator in the file's encoding, found
// backwards and only at a whole code unit.
base::Result<std::int64_t> LastLineEnd(const config& cfg, const std::string& path, const file::FileInfo& info) {
  namespace enc = keelson::reader::readfile::encoding;
  auto opened = keelson::common::file::ReadOpen(path);
  if (!opened) return base::Unexpected(opened.error());
  File src(std::move(*opened));
  auto st = src.Stat();
  if (!st) return base::Unexpected(st.error());
  // The path may have been given to another file after the scan. An offset found in that one would
  // be stored for the wrong identity, so this is an error.
  if (!keelson::common::file::GetOSState(*st).IsSame(keelson::common::file::GetOSState(info.stat))) {
    return base::Unexpected(base::Error("the file was replaced since the scan"));
  }
  auto factory = enc::FindEncoding(cfg.Encoding);
  if (!factory) return base::Unexpected(base::Errorf("unknown encoding('%v')", cfg.Encoding));
  auto encoding = (*factory)(src.Bytes());
  if (!encoding) return base::Unexpected(encoding.error());
  const auto bytes = keelson::reader::readfile::TerminatorBytes(cfg.LineTerminator.value);
  if (!bytes) return base::Unexpected(base::Error("unknown line terminator"));
  auto encoder = (*encoding)->NewEncoder();
  auto nl = enc::TransformAll(*encoder, *bytes);
  if (!nl) return base::Unexpected(nl.error());
  if (nl->empty()) return base::Unexpected(base::Error("empty line terminator"));
  // At least 1, as the unit is used as a divisor below.
  const std::int64_t unit = std::max(1, (*encoding)->CodeUnit());
  // The size is the one the scan saw, not the present one. Bytes written since then stay behind
  // the returned offset and are read later.
  const std::int64_t size = info.stat.st_size;
  const auto n = static_cast<std::int64_t>(nl->size());
  constexpr std::int64_t kBlock = 64 * 1024;
  std::string block;
  // Blocks overlap by the terminator's length less one, so that none is cut.
  for (std::int64_t end = size; end > 0;) {
    const std::int64_t start = std::max<std::int64_t>(0, end - kBlock);
    // Example with a terminator of 2 bytes and a size of 100000: the first block covers 34464 to
    // 100000, the second 0 to 34465. The extra byte lets the second block find a terminator that
    // starts at 34463.
    const std::int64_t want = std::min(size, end + n - 1) - start;
    block.resize(static_cast<std::size_t>(want));
    std::int64_t got = 0;
    while (got < want) {
      const ssize_t r = ::pread(src.Fd(), block.data() + got, static_cast<std::size_t>(want - got), start + got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Unexpected(base::Error(base::Sprintf("read %s: %s", path, std::strerror(errno))));
      // The file became shorter than the scan saw it; the search goes on with the bytes that were
      // read.
      if (r == 0) break;
      got += r;
    }
    const std::string_view filled(block.data(), static_cast<std::size_t>(got));
    // at - 1 would wrap around at 0 and start the search again from the end of the block, hence
    // the separate case.
    for (std::size_t at = filled.rfind(*nl); at != std::string_view::npos;
         at = at == 0 ? std::string_view::npos : filled.rfind(*nl, at - 1)) {
      const std::int64_t pos = start + static_cast<std::int64_t>(at);
      // In an encoding with two-byte units, the terminator's bytes can also appear across two
      // neighbouring characters. Such a match begins at an odd position and is passed over.
      if (pos % unit == 0 && pos + n <= size) return pos + n;
    }
    end = start;
  }
  return 0;
}

}  // namespace

// Text for the log. Masking works on a clone, so the metadata given to harvesters keeps its
// values; metadata that is not a map is shown as an empty one.
std::string AdditionalConfig::String() const {
  nlohmann::json j;
  // Metadata from discovered containers may hold secrets (their
  // environment); what is shown is masked.
  base::Value meta = Meta.IsMap() ? Meta.Clone() : base::Value(base::ValueMap{});
  keelson::common::MaskSecrets(meta);
  // With exceptions turned off, text that does not parse becomes a discarded value and does not
  // break off the logging.
  j["Meta"] = nlohmann::json::parse(keelson::common::MapStr(*meta.IfMap()).String(), nullptr, false);
  j["Paths"] = Paths;
  return j.dump();
}

// ---- file selection ----

namespace {

// A guess that is useful just for expressions that failed to compile: "*.log" counts as a glob,
// ".*log" does not, but the valid "(?i)app" does as well. Both callers therefore also check that
// the expression does not compile.
bool looksLikeGlob(std::string_view expr) {
  for (std::size_t i = 0; i < expr.size(); ++i) {
    if (expr[i] != '*' && expr[i] != '?') continue;
    // In a regular expression a repetition follows what it repeats.
    if (i == 0 || std::string_view("/|(").find(expr[i - 1]) != std::string_view::npos) return true;
  }
  return false;
}

std::string globHint(std::string_view path) {
  return base::Sprintf("path %s looks like a glob, but paths are regular expressions (regexp: true); set regexp: "
                       "false to give glob patterns",
                       path);
}

}  // namespace

// Splits the path at its last element, lists the directory and matches the expression against bare
// file names. With recursion the same expression is applied in each directory below. An unreadable
// starting directory is an error, while an unreadable one further down is passed over. Links are
// returned as they are, even those leading to directories; getFiles sorts them out.
base::Result<std::vector<std::string>> getRegexpMatched(const std::string& path, bool recursion) {
  const auto [dir, expr] = file::Split(path);
  auto matcher = keelson::common::match::Compile(expr);
  if (!matcher) {
    keelson::logp::L().Errorf("can't get match for path: %s", path);
    return base::Unexpected(matcher.error());
  }
  auto names = ListDir(dir);
  if (!names) {
    keelson::logp::L().Errorf("can't get files in dir: %s", dir);
    return base::Unexpected(names.error());
  }
  // Directory identities already listed: a link back up the tree is not
  // walked a second time.
  std::set<std::pair<dev_t, ino_t>> visited;
  struct stat root {};
  if (::stat(dir.c_str(), &root) == 0) visited.emplace(root.st_dev, root.st_ino);

  // Directories still to list, each with its entries, in the order found:
  // the entries of a directory come after those listed before it.
  struct Listed {
    std::string parent;  // ends with the separator
    std::vector<DirEntry> entries;
  };
  std::deque<Listed> dirs;
  dirs.push_back(Listed{dir, std::move(*names)});
  std::vector<std::string> result;
  // Taking from the front and adding at the back walks the tree level by level.
  while (!dirs.empty()) {
    Listed listed = std::move(dirs.front());
    dirs.pop_front();
    for (DirEntry& entry : listed.entries) {
      const std::string& name = entry.name;
      std::string full = listed.parent + name;
      // A regular file as readdir tells it needs no look-up of its own: it is
      // neither a pipe nor a directory.
      if (entry.type == DT_REG) {
        if (matcher->MatchString(name)) result.push_back(std::move(full));
        continue;
      }
      struct stat st {};
      // Other entries, and those whose type the filesystem does not tell, are looked up without
      // following a link, so a link counts as a candidate here.
      const bool have = ::lstat(full.c_str(), &st) == 0;
      if (have && S_ISFIFO(st.st_mode)) {
        keelson::logp::L().Infof("file %s is a named pipe, skip", full);
        continue;
      }
      if (have && !S_ISDIR(st.st_mode) && matcher->MatchString(name)) result.push_back(full);
      if (!recursion) continue;
      struct stat target {};
      // This look-up follows links, so a linked directory is walked too. The identity of the
      // target is recorded first, and a directory reached by two ways is listed once.
      if (::stat(full.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) continue;
      if (!visited.emplace(target.st_dev, target.st_ino).second) continue;
      auto sub = ListDir(full);
      if (!sub) continue;
      dirs.push_back(Listed{full + "/", std::move(*sub)});
    }
  }
  return result;
}

namespace {

std::string_view FileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "special file";
}

}  // namespace

// Expands the configured paths and filters the result down to files worth harvesting, keyed and
// ordered by path. A path that cannot be expanded is logged and passed to on_error, and the others
// go on. not_regular carries the set of special files from one scan to the next: it is read for
// the warnings and replaced at the end.
FileList getFiles(const config& cfg, const keelson::logp::Logger& logger, const ErrorCallback& on_error,
                  NotRegular* not_regular) {
  logger.Debugf("scan files with paths: %v", cfg.Paths);
  FileList files;
  // The files of this scan that are not regular, to warn about each once.
  NotRegular skipped;
  // The path each file identity was first found under (a key of files).
  struct IdHash {
    // This affects just how entries spread over the buckets; whether two files are the same is
    // decided by comparing device and inode.
    std::size_t operator()(const std::pair<dev_t, ino_t>& id) const noexcept {
      return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.second) * 0x9E3779B97F4A7C15ull ^ id.first);
    }
  };
  std::unordered_map<std::pair<dev_t, ino_t>, const std::string*, IdHash> found;
  // The directory of the last file looked up, open for the look-ups of the
  // files beside it: the files of one directory come together.
  std::string dir_path;
  int dir_fd = -1;
  // Holds a reference to the descriptor, so it closes whichever directory is open last when the
  // function returns.
  struct DirCloser {
    int& fd;
    ~DirCloser() {
      if (fd >= 0) ::close(fd);
    }
  } dir_closer{dir_fd};
  // The look-up of file (without following a link) through its directory
  // where that directory can be opened, else by its path.
  auto lookup = [&](const std::string& file, file::FileInfo& info) {
    const auto slash = file.find_last_of('/');
    if (slash == std::string::npos || slash + 1 == file.size()) {
      return platform::StatWithBirth(file.c_str(), &info.stat, &info.birth, false);
    }
    const std::string_view parent(file.data(), slash == 0 ? 1 : slash);
    // A directory that could not be opened is remembered as well, with dir_fd at -1. Its other
    // files are then looked up by path without trying to open it again.
    if (parent != dir_path) {
      if (dir_fd >= 0) ::close(dir_fd);
      dir_path.assign(parent);
      // O_PATH is enough for look-ups relative to the directory and needs no read permission on
      // it.
      dir_fd = ::open(dir_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (dir_fd < 0) return platform::StatWithBirth(file.c_str(), &info.stat, &info.birth, false);
    return platform::StatWithBirthAt(dir_fd, file.c_str() + slash + 1, &info.stat, &info.birth, false);
  };
  for (const std::string& entry : cfg.Paths) {
    std::vector<std::string> candidates;
    if (cfg.Regexp) {
      logger.Debugf("path: %v", entry);
      auto expanded = file::GlobDirPath(entry);
      if (!expanded) {
        logger.Warnf("glob dir(%s) failed: %v", entry, expanded.error());
        on_error(expanded.error().Text());
        continue;
      }
      logger.Debugf("extendedPaths: %v", *expanded);
      for (const std::string& e : *expanded) {
        auto matched = getRegexpMatched(e, cfg.RecursiveRegexp.Enabled);
        if (!matched) {
          logger.Errorf("regexp(%s) failed: %v", entry, matched.error());
          // Only on the failure path: was it the expression that failed?
          if (const std::string expr = file::Split(e).second;
              looksLikeGlob(expr) && !keelson::common::match::Compile(expr)) {
            logger.Warnf("%s", globHint(entry));
          }
          on_error(matched.error().Text());
          continue;
        }
        if (candidates.empty()) {
          candidates = std::move(*matched);
        } else {
          candidates.insert(candidates.end(), std::make_move_iterator(matched->begin()),
                            std::make_move_iterator(matched->end()));
        }
      }
    } else {
      auto matched = file::Glob(entry);
      if (!matched) {
        logger.Errorf("glob(%s) failed: %v", entry, matched.error());
        on_error(matched.error().Text());
        continue;
      }
      candidates = std::move(*matched);
    }
    if (cfg.Symlinks) found.reserve(found.size() + candidates.size());
    for (std::string& file : candidates) {
      // The exclusion test comes first because it saves the look-up.
      if (isFileExcluded(cfg, file)) {
        logger.Debugf("Exclude file: %s", file);
        continue;
      }
      // One look-up for a plain file; a link is described, then followed.
      file::FileInfo info{.name = BaseName(file)};
      // A file can vanish between the listing and this look-up, so a failure is not reported as an
      // error.
      if (lookup(file, info) != 0) {
        logger.Debugf("lstat(%s) failed: %s", file, std::strerror(errno));
        continue;
      }
      if (S_ISDIR(info.stat.st_mode)) {
        logger.Debugf("Skipping directory: %s", file);
        continue;
      }
      const bool is_link = S_ISLNK(info.stat.st_mode);
      if (is_link && !cfg.Symlinks) {
        logger.Debugf("File %s skipped as it is a symlink.", file);
        continue;
      }
      // The link's own details are overwritten with those of its target. From here on identity,
      // size and type belong to the file that would be read.
      if (is_link && platform::StatWithBirth(file.c_str(), &info.stat, &info.birth) != 0) {
        logger.Debugf("stat(%s) failed: %s", file, std::strerror(errno));
        continue;
      }
      if (is_link && S_ISDIR(info.stat.st_mode)) {
        logger.Debugf("Skipping directory: %s", file);
        continue;
      }
      // Only regular files are read: opening a named pipe would wait for a
      // writer, and a device never ends.
      if (!S_ISREG(info.stat.st_mode)) {
        if (not_regular == nullptr) {
          // A caller that keeps no set cannot tell a first sighting from a later one, so nothing
          // louder than debug is logged for it.
          logger.Debugf("File %s is a %s, not a regular file; skipped", file, FileKind(info.stat.st_mode));
        } else if (!not_regular->contains(file)) {
          logger.Warnf("File %s is a %s, not a regular file; it is not harvested", file, FileKind(info.stat.st_mode));
        }
        skipped.insert(std::move(file));
        continue;
      }
      if (isIgnoreOlder(cfg, info)) {
        logger.Debugf("file %s ttl is out of date", file);
        continue;
      }
      const std::string** first_path = nullptr;
      if (cfg.Symlinks) {
        // With links allowed, one file can turn up under several paths. The first path found wins;
        // a second harvester on the same identity would compete for the same state.
        const auto [same, first] = found.try_emplace({info.stat.st_dev, info.stat.st_ino}, nullptr);
        if (!first && *same->second != file) {
          logger.Infof("Same file found as symlink and original. Skipping file: %s (as it same as %s)", file,
                       files.at(*same->second).name);
          continue;
        }
        if (first) first_path = &same->second;
      }
      // The files of a directory come in the order of their names: placed
      // at the end without a search.
      const auto at = files.insert_or_assign(files.end(), std::move(file), std::move(info));
      // The pointer is set after the insertion, as file has been moved into the map and the key
      // there is the lasting copy. Keys stay at their address when other entries are added.
      if (first_path != nullptr) *first_path = &at->first;
    }
  }
  // Those gone are forgotten, so one that comes back is warned about again.
  if (not_regular != nullptr) *not_regular = std::move(skipped);
  return files;
}

namespace {

std::string_view BaseNameView(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Sorts items by scan.sort and scan.order; path(item) and info(item) tell
// what an item is. An unknown sort or order leaves them as they are.
template <class T, class PathOf, class InfoOf>
base::Status sortBy(const std::string& scan_order, const std::string& scan_sort, std::vector<T>& items,
                    PathOf path, InfoOf info) {
  auto mtime = [&](const T& x) {
    const struct stat& st = info(x).stat;
    // Seconds and nanoseconds are compared as a pair, so files changed within the same second are
    // still ordered.
    return std::pair(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  // Just the last path element counts: "/b/1.log" sorts before "/a/2.log". Items that compare
  // equal come out in no particular order.
  auto name = [&](const T& x) { return BaseNameView(path(x)); };
  const bool asc = scan_order == "asc";
  // Both settings are checked before anything is moved, so an error leaves the items in their old
  // order and the caller can go on with it.
  if (scan_sort != "modtime" && scan_sort != "filename") {
    return base::Unexpected(base::Error(base::Sprintf("Unexpected value for scan.sort: %v", scan_sort)));
  }
  if (!asc && scan_order != "desc") {
    return base::Unexpected(base::Error(base::Sprintf("Unexpected value for scan.order: %v", scan_order)));
  }
  if (scan_sort == "modtime") {
    if (asc) {
      std::sort(items.begin(), items.end(), [&](const T& a, const T& b) { return mtime(a) < mtime(b); });
    } else {
      std::sort(items.begin(), items.end(), [&](const T& a, const T& b) { return mtime(a) > mtime(b); });
    }
  } else if (asc) {
    std::sort(items.begin(), items.end(), [&](const T& a, const T& b) { return name(a) < name(b); });
  } else {
    std::sort(items.begin(), items.end(), [&](const T& a, const T& b) { return name(a) > name(b); });
  }
  return {};
}

}  // namespace

base::Result<std::vector<FileSortInfo>> getSortedFiles(const std::string& scan_order, const std::string& scan_sort,
                                                       std::vector<FileSortInfo> files) {
  auto st = sortBy(
      scan_order, scan_sort, files, [](const FileSortInfo& f) -> const std::string& { return f.path; },
      [](const FileSortInfo& f) -> const file::FileInfo& { return f.info; });
  if (!st) return base::Unexpected(st.error());
  return files;
}

// Sorts pointers into a FileList in place, so the list must not lose entries while they are used.
base::Status sortFiles(const std::string& scan_order, const std::string& scan_sort,
                       std::vector<FileList::const_pointer>& files) {
  return sortBy(
      scan_order, scan_sort, files, [](FileList::const_pointer f) -> const std::string& { return f->first; },
      [](FileList::const_pointer f) -> const file::FileInfo& { return f->second; });
}

// Judges by content and not by file name. A file that cannot be opened or has fewer than two bytes
// counts as not compressed, and so stays in the scan.
bool isGzFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer should the path have become a named pipe.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  unsigned char magic[2] = {0, 0};
  const ssize_t n = ::read(fd, magic, 2);
  ::close(fd);
  return n == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

// ---- construction ----

namespace {

// A section as the inputs of this package read it: over the defaults, then
// the record's own rules.
base::Result<config> unpackSettings(const keelson::common::Config& cfg) {
  // Starting from the defaults means that a key missing in the section keeps its default value,
  // and Validate then sees the complete record.
  config c = defaultConfig();
  if (auto st = cfg.Unpack(&c); !st) return base::Unexpected(st.error());
  if (auto st = Validate(c); !st) return base::Unexpected(st.error());
  return c;
}

// Changes the record in place. Recursive patterns are resolved before normalising, so the patterns
// that come out of the first step are normalised too.
base::Status rewritePaths(config& c) {
  if (auto st = resolveRecursiveGlobs(c); !st) {
    return base::Unexpected(base::Error(base::Sprintf("Failed to resolve recursive globs in config: %v", st.error())));
  }
  if (auto st = normalizeGlobPatterns(c); !st) {
    return base::Unexpected(base::Error(base::Sprintf("Failed to normalize globs patterns: %v", st.error())));
  }
  return {};
}

// A path whose file-name expression cannot compile never matches a file.
base::Status checkPathExpressions(const config& c) {
  if (!c.Regexp) return {};
  for (const std::string& path : c.Paths) {
    const std::string expr = file::Split(path).second;
    auto m = keelson::common::match::Compile(expr);
    if (m) continue;
    if (looksLikeGlob(expr)) {
      const std::string hint = globHint(path);
      keelson::logp::NewLogger("log.input").Warnf("%s", hint);
      return base::Unexpected(base::Error(base::Sprintf("regexp(%s) failed: %v; %s", path, m.error(), hint)));
    }
    return base::Unexpected(base::Error(base::Sprintf("regexp(%s) failed: %v", path, m.error())));
  }
  return {};
}

// The encoding is looked up here, and the remaining reader settings are left to
// checkReaderSettings.
base::Status checkHarvesterSettings(const config& c) {
  if (!keelson::reader::readfile::encoding::FindEncoding(c.Encoding)) {
    return base::Unexpected(base::Errorf("unknown encoding('%v')", c.Encoding));
  }
  return checkReaderSettings(c);
}

}  // namespace

// Goes through the settings without building an input or connecting an outlet. Standard input has
// no paths, so those steps are left out for it. The autodiscover section is examined at build
// depth alone, and then just when a check for it is installed.
base::Status CheckSettings(const keelson::common::Config& cfg, input::CheckDepth depth) {
  auto c = unpackSettings(cfg);
  if (!c) return base::Unexpected(c.error());
  if (c->Forwarder.Type != "stdin") {
    if (auto st = rewritePaths(*c); !st) return st;
    if (auto st = checkPathExpressions(*c); !st) return st;
  }
  if (auto st = checkHarvesterSettings(*c); !st) return st;
  if (depth == input::CheckDepth::kBuild && c->Autodiscover != nullptr && CheckAutodiscover()) {
    return CheckAutodiscover()(keelson::common::Config(c->Autodiscover));
  }
  return {};
}

// Builds the input in an order that matters: outlets first, since loading states sends them on;
// then settings, error registry and states; autodiscover after that, as its callbacks use all of
// these. The returned input has its stop thread running, and the first scan comes with Run.
base::Result<std::unique_ptr<input::Input>> Input::NewInput(const keelson::common::Config& cfg,
                                                            channel::Connector connector, const Context& ctx) {
  keelson::logp::Logger log = keelson::logp::NewLogger("input");
  log.Debugf("start init input..");
  if (log.IsDebug()) log.Debugf("receive conf:%v", cfg.VerboseString());

  auto out = connector(cfg, ctx.DynamicFields, {});
  if (!out) return base::Unexpected(out.error());

  std::unique_ptr<Input> p(new Input());
  p->outlet_ = *out;
  // States have an outlet of their own that closes as soon as the task is done, while outlet_
  // stays open until Stop.
  p->stateOutlet_ = channel::CloseOnSignal(channel::SubOutlet(p->outlet_), ctx.Done);
  bool ok = false;
  struct CloseOnFailure {
    Input* p;
    bool& ok;
    // Covers the early returns below. It is destroyed before p, so the outlets are closed while
    // the input still exists.
    ~CloseOnFailure() {
      if (!ok) p->closeOutlets();
    }
  } guard{p.get(), ok};

  p->taskID_ = ctx.TaskID;
  p->done_ = ctx.Done;
  if (ctx.Meta && !ctx.Meta->empty()) p->meta_ = file::MetaMap(ctx.Meta->begin(), ctx.Meta->end());
  p->logger_ = keelson::logp::NewLogger("log.input").With(std::string(keelson::logp::kTaskIDField), p->taskID_);

  auto settings = unpackSettings(cfg);
  if (!settings) return base::Unexpected(settings.error());
  p->config_ = std::move(*settings);
  if (auto st = rewritePaths(p->config_); !st) return base::Unexpected(st.error());
  p->initMetaEnv();

  {
    auto errs = InputErrsRegistry();
    p->errRegistry_ = errs->GetRegistry(p->taskID_);
    // A registry left under the same task ID is emptied and used again. The function added below
    // holds a pointer to this input, which is why Stop removes the registry.
    if (p->errRegistry_) {
      (void)p->errRegistry_->Clear();
    } else {
      p->errRegistry_ = errs->NewRegistry(p->taskID_);
    }
    Input* self = p.get();
    monitoring::NewFunc(
        p->errRegistry_.get(), "errors",
        [self](monitoring::Mode mode, monitoring::Visitor& v) { self->reportInputErrs(mode, v); },
        {monitoring::Report});
  }

  // A trial run: the harvester is dropped at once, but settings that cannot produce one fail here
  // and not in the first scan. The null counter keeps it out of the harvester limit.
  if (auto h = p->createHarvester(nullptr, {}, {}, file::State{}); !h) return base::Unexpected(h.error());
  // Settings that would fail every harvester's set-up end the input here.
  if (auto st = checkReaderSettings(p->config_); !st) return base::Unexpected(st.error());

  // With autodiscover the paths may arrive later through reloadConfig, so an empty list is
  // accepted.
  if (p->config_.Autodiscover == nullptr && p->config_.Paths.empty()) {
    return base::Unexpected(base::Error("each input must have at least one path defined"));
  }
  if (auto st = p->loadStates(ctx.States); !st) return base::Unexpected(st.error());
  p->logger_.Debugf("Configured paths pre: %v", p->config_.Paths);

  if (p->config_.Autodiscover != nullptr) {
    // The program's start-up installs the manager (marram::cmd::RootCmd).
    if (!NewAutodiscover()) throw base::ProgrammingError("no autodiscover manager is installed");
    // The callbacks keep a plain pointer to the input. This holds because Stop, which the
    // destructor calls, stops autodiscover before anything else is taken down.
    Input* self = p.get();
    Adapter adapter{
        .reload = [self](const std::map<std::string, keelson::common::Config>& c) { self->reloadConfig(c); },
        .cleanup = [self](const std::vector<std::string>& ids) { return self->cleanupConfig(ids); },
    };
    auto ad = NewAutodiscover()(p->taskID_, std::move(adapter), keelson::common::Config(p->config_.Autodiscover),
                                [self](const std::string& t) { self->callbackErr(t); });
    if (!ad) return base::Unexpected(ad.error());
    p->adiscover_ = std::move(*ad);
    p->adiscover_->Start();
  }
  p->logger_.Infof("Configured paths: %v", p->config_.Paths);
  // From here the guard leaves the outlets open, and the thread below can wait on them.
  ok = true;
  p->stopWhenDoneThread_ = std::thread([self = p.get()] {
    platform::SetThreadName("input-stop");
    self->stopWhenDone();
  });
  p->logger_.Debugf("Configured paths next : %v", p->config_.Paths);
  return std::unique_ptr<input::Input>(std::move(p));
}

// Closing closing_ wakes the stop thread if nothing else has. The join has to happen in this body,
// because the thread uses members that are destroyed right after it.
Input::~Input() {
  Stop();
  closing_.Close();
  if (stopWhenDoneThread_.joinable()) stopWhenDoneThread_.join();
}

void Input::closeOutlets() {
  if (stateOutlet_) (void)stateOutlet_->Close();
  if (outlet_) (void)outlet_->Close();
}

void Input::initMetaEnv() {
  for (const std::string& name : config_.MetaEnv) {
    const char* v = std::getenv(name.c_str());
    // A variable that is not set is stored as empty text, and startHarvester treats empty as
    // missing.
    agentMetaEnv_[name] = v ? v : "";
  }
  keelson::logp::Debug("meta", "meta env of agent: %v", agentMetaEnv_);
}

// Fills the table from states of an earlier run. With autodiscover all of them are taken, since
// the final paths are not known yet; otherwise path and metadata must match. A matching state that
// is not finished fails the start, because another harvester may still be reading that file.
base::Status Input::loadStates(std::vector<file::State> states) {
  logger_.Debugf("exclude_files: %s. Number of stats: %d", config_.ExcludeFiles.size(), states.size());
  for (file::State& s : states) {
    const bool belongs =
        config_.Autodiscover != nullptr || (matchesFile(config_, s.Source) && MetaEquals(meta_, s.Meta));
    if (!belongs) continue;
    s.TTL = std::chrono::nanoseconds(-1);
    if (!s.Finished) {
      return base::Unexpected(base::Error(
          "Can only start an input when all related states are finished: " + StateText(s)));
    }
    // The time as loaded is kept apart from the table. isReborn prefers it over the table's own
    // time when a state has no birth time to compare.
    if (!file::IsZeroTime(s.Timestamp)) {
      std::lock_guard lock(loadedMu_);
      loadedTimes_.insert_or_assign(s.ID(), s.Timestamp);
    }
    if (auto st = updateState(s); !st) {
      logger_.Errorf("Problem putting initial state: %+v", st.error());
      return st;
    }
  }
  logger_.Debugf("input with previous states loaded: %v", states_->Count());
  return {};
}

// ---- autodiscover callbacks and errors ----

void Input::reloadConfig(const std::map<std::string, keelson::common::Config>& configs) {
  std::unique_lock lock(pathMutex_);
  config_.Paths.clear();
  std::map<std::string, AdditionalConfig> next;
  for (const auto& [id, tree] : configs) {
    AdditionalConfig ac;
    if (auto st = tree.Unpack(&ac); !st) {
      logger_.Errorf("failed unpack to additional config %+v, cause: %v", tree.VerboseString(), st.error());
      continue;
    }
    auto prev = additionCFGs_.find(id);
    // An entry known before keeps its counter, so harvesters already running for it still count
    // against its limit. A new entry starts at 0.
    ac.counter = prev != additionCFGs_.end() ? prev->second.counter : std::make_shared<std::atomic<std::uint32_t>>(0);
    logger_.Debugf("reload config %+v", ac.String());
    config_.Paths.insert(config_.Paths.end(), ac.Paths.begin(), ac.Paths.end());
    next.emplace(id, std::move(ac));
  }
  additionCFGs_ = std::move(next);
}

// Returns the IDs whose configuration can be dropped: unknown ones, and those for which checkFile
// finds nothing left to read.
std::vector<std::string> Input::cleanupConfig(const std::vector<std::string>& ids) {
  // The lock is held during checkFile, so that function must not take pathMutex_ itself.
  std::shared_lock lock(pathMutex_);
  std::vector<std::string> result;
  for (const std::string& id : ids) {
    auto it = additionCFGs_.find(id);
    if (it == additionCFGs_.end()) {
      // Nothing of it is harvested any more.
      result.push_back(id);
      continue;
    }
    config c = config_;
    c.Paths = it->second.Paths;
    if (!checkFile(c)) result.push_back(id);
  }
  return result;
}

// Returns true at the first file that still has data to read or a harvester at work. It looks at
// the files through the same selection as a scan but starts nothing and reports no errors to the
// input.
bool Input::checkFile(const config& cfg) {
  const auto logger = logger_.Named("cleanupConfig");
  const FileList files = getFiles(cfg, logger, [](const std::string&) {});
  for (const auto& [path, info] : files) {
    if (done_.IsClosed()) {
      logger.Infof("check file aborted because input stopped.");
      return false;
    }
    auto s = getFileState(path, info);
    if (!s) {
      logger.Errorf("Skipping file %s due to error %s", path, s.error());
      continue;
    }
    const file::State prev = states_->FindPrevious(*s);
    // Done means finished, read up to the present size and still the same file. isReborn is called
    // without consuming the loaded time, so that the next scan can still decide with it.
    if (!prev.IsEmpty() && prev.Finished && prev.Offset == static_cast<std::int64_t>(info.stat.st_size) &&
        !isReborn(prev, info, false)) {
      continue;
    }
    return true;
  }
  return false;
}

void Input::callbackErr(const std::string& text) { inputErrs_.Record(text); }

void Input::reportInputErrs(monitoring::Mode mode, monitoring::Visitor& v) { inputErrs_.Report(mode, v); }

// ---- stop ----

void Input::Stop() {
  // call_once lets Stop be called by the owner, the stop thread and the destructor alike; a second
  // caller waits until the first has finished. Autodiscover goes first so that no reload arrives
  // during the stop, and the harvesters go before the outlets so that their last states can still
  // be sent.
  std::call_once(stopOnce_, [this] {
    if (adiscover_) {
      adiscover_->Stop();
      logger_.Infof("stop adiscover success!");
    }
    if (errRegistry_) InputErrsRegistry()->Remove(taskID_);
    harvesters_->Stop();
    logger_.Infof("stop harvester success!");
    if (stateOutlet_) (void)stateOutlet_->Close();
    logger_.Infof("stop stateOutlet success!");
    if (outlet_) (void)outlet_->Close();
    logger_.Infof("stop outlet success!");
  });
}

void Input::Wait() {
  Stop();
  harvesters_->WaitForCompletion();
}

// Waits for whichever comes first: the end of the task, the closing of one of the outlets, or the
// destructor. In the last case Stop has already run, so there is nothing left to do.
void Input::stopWhenDone() {
  Select sel;
  std::optional<bool> a, b, c, d;
  sel.Recv(done_, a);
  sel.Recv(stateOutlet_->Done(), b);
  sel.Recv(outlet_->Done(), c);
  const int closing = sel.Recv(closing_, d);
  if (sel.Wait().index == closing) return;
  Wait();
}

// ---- scan ----

void Input::Run() {
  logger_.Debugf("Start next scan ID: %s", taskID_);
  const FileList scanned = scan();
  // Cleared after the scan, as handleFile asks for it. Files that appear in later rounds are thus
  // read from their beginning even when tail_files was set.
  if (firstRun_) {
    firstRun_ = false;
    config_.TailFiles = false;
  }
  if (config_.CleanInactive.count() > 0 || config_.CleanRemoved) {
    const int before = states_->Count();
    const auto [removed, pending] = states_->Cleanup();
    logger_.Debugf("input states cleaned up. Before: %d, After: %d, Pending: %d", before, before - removed, pending);
  }
  if (config_.CleanRemoved) {
    // The scan has just looked at the files it found: only the states of
    // files it did not find, or found as another file, are copied, in the
    // table's order.
    struct Suspect {
      file::State state;
      bool found;
    };
    // States are copied out and dealt with after the walk, because removeState updates the same
    // table.
    std::vector<Suspect> suspects;
    // The scan's files by path, for a look-up that takes no walk through the
    // ordered list.
    std::unordered_map<std::string_view, const file::FileInfo*> byPath;
    byPath.reserve(scanned.size());
    // The keys are views of the paths in scanned, which outlives this map.
    for (const auto& [path, info] : scanned) byPath.emplace(path, &info);
    states_->ForEach([&](const file::State& s) {
      const auto found = byPath.find(s.Source);
      if (found == byPath.end()) {
        suspects.push_back(Suspect{s, false});
      } else if (!(keelson::common::file::GetOSState(found->second->stat) == s.FileStateOS)) {
        suspects.push_back(Suspect{s, true});
      }
    });
    for (Suspect& suspect : suspects) {
      file::State& s = suspect.state;
      if (!suspect.found) {
        struct stat st {};
        if (::stat(s.Source.c_str(), &st) != 0) {
          // These two errors mean that the path no longer exists. With others, such as a missing
          // permission, the file may still be there, so its state is kept.
          if (errno == ENOENT || errno == ENOTDIR) {
            removeState(s);
            logger_.Debugf("Remove state for file as file removed: %s", s.Source);
          } else {
            logger_.Errorf("input state for %s was not removed: %s", s.Source, std::strerror(errno));
          }
          continue;
        }
        // The file exists unchanged but the scan left it out, for example because it is excluded
        // or too old. Its state stays.
        if (keelson::common::file::GetOSState(st) == s.FileStateOS) continue;
      }
      removeState(s);
      logger_.Debugf("Remove state for file as file removed or renamed: %s", s.Source);
    }
  }
}

// Returns the files found, including those not handled because the input stopped midway; Run needs
// the full list for its clean-up.
FileList Input::scan() {
  FileList files;
  {
    // Released before the files are handled, since startHarvester and createHarvester take the
    // same mutex, and one thread must not lock it twice.
    std::shared_lock lock(pathMutex_);
    files = getFiles(config_, logger_, [this](const std::string& t) { callbackErr(t); }, &notRegular_);
  }
  const std::string kind = CriKind();
  if (kind == "docker" || kind == "containerd") {
    std::vector<std::string> gz;
    for (const auto& [path, _] : files) {
      if (isGzFile(path)) gz.push_back(path);
    }
    if (!gz.empty()) {
      logger_.Infof("ignore gzip format file: %v", gz);
      // Erased in a second pass, as removing an entry would invalidate the iterator of the loop
      // above.
      for (const auto& path : gz) files.erase(path);
    }
  }
  if (logger_.IsDebug()) logger_.Debugf("get files: %v", FileListText(files));

  if (config_.Scan.Sort.empty()) {
    // In the order of their paths, as found.
    for (const auto& [path, info] : files) {
      if (done_.IsClosed()) {
        logger_.Infof("Scan aborted because input stopped.");
        return files;
      }
      handleFile(path, info);
    }
    return files;
  }
  // The files themselves stay where they are: only references are sorted.
  std::vector<FileList::const_pointer> ordered;
  ordered.reserve(files.size());
  for (const auto& entry : files) ordered.push_back(&entry);
  if (auto st = sortFiles(config_.Scan.Order, config_.Scan.Sort, ordered); !st) {
    // sortFiles leaves the order alone on an error, so the files are then handled in path order.
    logger_.Errorf("Failed to sort files during scan due to error %s", st.error());
  }
  for (const auto* f : ordered) {
    if (done_.IsClosed()) {
      logger_.Infof("Scan aborted because input stopped.");
      return files;
    }
    handleFile(f->first, f->second);
  }
  return files;
}

bool Input::unchanged(const std::string& path, const file::FileInfo& info) const {
  // Only where the full way would log nothing and take the path as it is.
  if (logger_.IsDebug() || !IsCleanAbsolute(path)) return false;
  // Empty metadata is passed as none, in line with updateState, which stores an empty map as null.
  // Otherwise the ID could differ from the one in the table.
  const std::string id =
      file::StateID(keelson::common::file::GetOSState(info.stat), meta_ && !meta_->empty() ? &*meta_ : nullptr);
  // Example: a file of 500 bytes whose state is finished at offset 500 under the same path and
  // birth time needs nothing. At 600 bytes the answer is false, and handleFile goes the full way.
  return states_->Peek(id, [&](const file::State* last) {
    if (last == nullptr || last->IsEmpty()) return false;
    // Its harvester is at it.
    if (!last->Finished) return true;
    // Read to its end under this path, and the same file as when its state
    // was made where a birth time tells (else the registry's times decide).
    if (last->Source != path || last->Offset != static_cast<std::int64_t>(info.stat.st_size)) return false;
    if (!info.birth) return true;
    return last->FileInfo && last->FileInfo->birth && *last->FileInfo->birth == *info.birth;
  });
}

// Decides between three cases: a file with a usable state goes to harvestExistingFile, one present
// at the first scan with tail_files gets a state at its end, and the rest start at offset 0.
void Input::handleFile(const std::string& path, const file::FileInfo& info) {
  // Most files of a scan: nothing to do, learnt without making a state.
  if (unchanged(path, info)) return;
  auto made = getFileState(path, info);
  if (!made) {
    logger_.Errorf("Skipping file %s due to error %s", path, made.error());
    callbackErr(made.error().Text());
    return;
  }
  file::State state = std::move(*made);
  file::State last = states_->FindPrevious(state);
  if (!last.IsEmpty()) {
    // isReborn is asked just for finished states: while a harvester holds the file open, its inode
    // cannot be given to a new one.
    if (!last.Finished || !isReborn(last, info, true)) {
      harvestExistingFile(std::move(state), std::move(last));
      return;
    }
    // Its state's offset belongs to a deleted file; this one is new.
    logger_.Debugf("File replaced under the same identity, starting from the beginning: %s", state.Source);
  }
  if (config_.TailFiles && firstRun_) {
    // Present before the input started: take it up at its current end.
    state.Finished = true;
    state.Offset = tailOffset(state.Source, info);
    if (auto st = updateState(state); !st) logger_.Errorf("Tail state update error: %s", st.error());
    // No harvester is started here. When the file grows, a later scan finds this finished state
    // and resumes from its offset.
    return;
  }
  logger_.Debugf("Start harvester for new file: %s", state.Source);
  if (auto st = startHarvester(state, 0); !st) {
    if (st.error().Is(errHarvesterLimit())) {
      logger_.Debugf("Harvester could not be started on new file: %s, Err: %s", state.Source, st.error());
    } else {
      logger_.Errorf("Harvester could not be started on new file: %s, Err: %s", state.Source, st.error());
    }
  }
}

// Tells whether a new file has received the inode of a deleted one, in which case the stored
// offset means nothing. Without a birth time of the found file, or any time to compare it with,
// the answer is false and the state is trusted as before.
bool Input::isReborn(const file::State& stored, const file::FileInfo& found, bool consume) {
  if (!found.birth) return false;
  // The birth seen when the state was made tells it exactly.
  if (stored.FileInfo && stored.FileInfo->birth) return *stored.FileInfo->birth != *found.birth;
  // Otherwise the state's last change, which the birth of its own file
  // precedes.
  base::Timestamp since = stored.Timestamp;
  {
    std::lock_guard lock(loadedMu_);
    if (auto it = loadedTimes_.find(stored.ID()); it != loadedTimes_.end()) {
      since = it->second;
      // The loaded time serves one decision. After that the state's own Timestamp is used.
      if (consume) loadedTimes_.erase(it);
    }
  }
  return !file::IsZeroTime(since) && *found.birth > since.unix_nanos;
}

// When the search fails, the file's size is the fallback. A line that is half written at that
// moment would then be read from its middle, so the error is logged.
std::int64_t Input::tailOffset(const std::string& path, const file::FileInfo& info) const {
  // After the last complete line: a line still being written is read whole
  // once it ends.
  auto end = LastLineEnd(config_, path, info);
  if (end) return *end;
  logger_.Errorf("Cannot find the last line of %s, taking it up at its size: %v", path, end.error());
  return info.stat.st_size;
}

// Builds a fresh state for a path as the scan found it. The path is made absolute and normalised
// by its text alone: with "/srv" as working directory, "logs/../a.log" becomes "/srv/a.log", and
// links are not resolved.
base::Result<file::State> Input::getFileState(const std::string& path, const file::FileInfo& info) const {
  std::string text;
  if (IsCleanAbsolute(path)) {
    // What the scan finds mostly is: no need to take it apart.
    text = path;
  } else {
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(path, ec);
    if (ec) {
      return base::Unexpected(
          base::Error(base::Sprintf("could not fetch abs path for file %s: %s", path, ec.message())));
    }
    text = abs.lexically_normal().string();
  }
  logger_.Debugf("Check file for harvesting: %s", text);
  return file::NewState(info, text, config_.Forwarder.Type, meta_ ? &*meta_ : nullptr);
}

// ---- harvester start and state updates ----

void Input::harvestExistingFile(file::State new_state, file::State old_state) {
  logger_.Debugf("Update existing file for harvesting: %s, offset: %v", new_state.Source, old_state.Offset);
  const std::int64_t size = new_state.FileInfo ? new_state.FileInfo->stat.st_size : 0;
  auto report = [&](std::string_view what, const base::Status& st) {
    if (st) return;
    if (st.error().Is(errHarvesterLimit())) {
      logger_.Debugf("Harvester could not be started on %s file: %s, Err: %s", what, new_state.Source, st.error());
    } else {
      logger_.Errorf("Harvester could not be started on %s file: %s, Err: %s", what, new_state.Source, st.error());
    }
  };
  if (old_state.Finished && size > old_state.Offset) {
    logger_.Debugf("Resuming harvesting of file: %s, offset: %d, new size: %d", new_state.Source, old_state.Offset,
                   size);
    // new_state already has the current path, so a file that was renamed and has grown needs no
    // separate rename step.
    report("existing", startHarvester(new_state, old_state.Offset));
    return;
  }
  if (old_state.Finished && size < old_state.Offset) {
    logger_.Debugf("Old file was truncated. Starting from the beginning: %s, offset: %d, new size: %d ",
                   new_state.Source, new_state.Offset, size);
    report("truncated", startHarvester(new_state, 0));
    metrics().filesTruncated->Inc();
    return;
  }
  if (!old_state.Source.empty() && old_state.Source != new_state.Source) {
    logger_.Debugf("File rename was detected: %s -> %s, Current offset: %v", old_state.Source, new_state.Source,
                   old_state.Offset);
    if (old_state.Finished) {
      logger_.Debugf("Updating state for renamed file: %s -> %s, Current offset: %v", old_state.Source,
                     new_state.Source, old_state.Offset);
      // The old state is kept, offset included, and just its path is exchanged. As the identity is
      // the same, the table entry is updated and not doubled.
      old_state.Source = new_state.Source;
      if (auto st = updateState(old_state); !st) logger_.Errorf("File rotation state update error: %s", st.error());
      metrics().filesRenamed->Inc();
    } else {
      logger_.Debugf("File rename detected but harvester not finished yet.");
    }
  }
  if (old_state.Finished) {
    logger_.Debugf("File didn't change: %s", new_state.Source);
  } else {
    logger_.Debugf("Harvester for file is still running: %s", new_state.Source);
  }
}

// Collects the metadata, takes a place under the harvester limit, then creates, sets up and starts
// the harvester. Until it is started, every failure has to return the place by hand; afterwards
// the terminate callback from createHarvester does so.
base::Status Input::startHarvester(file::State state, std::int64_t offset) {
  keelson::common::MapStr meta;
  Counter counter = numHarvesters_;
  {
    std::shared_lock lock(pathMutex_);
    for (const auto& [id, ac] : additionCFGs_) {
      config c = config_;
      c.Paths = ac.Paths;
      // The first discovered entry whose paths match provides counter and metadata, so the limit
      // applies to that entry alone. Without a match the input's own counter is used.
      if (!matchesFile(c, state.Source)) continue;
      counter = ac.counter;
      if (const base::ValueMap* m = ac.Meta.IfMap()) {
        for (const auto& [k, v] : *m) meta.Map()[k] = v;
      }
      break;
    }
  }
  for (const std::string& name : config_.MetaEnv) {
    auto has = meta.HasKey(name);
    // Metadata from the discovered entry takes precedence over the agent's environment. A name
    // found in neither is logged, and the harvester starts without it.
    if (has && *has) continue;
    auto it = agentMetaEnv_.find(name);
    if (it != agentMetaEnv_.end() && !it->second.empty()) {
      (void)meta.Put(name, it->second);
    } else {
      logger_.Errorf("unable to get env %s from container or agent", name);
    }
  }
  const std::uint32_t limit = config_.HarvesterLimit;
  auto give_back = [&] {
    if (limit > 0) counter->fetch_sub(1);
  };
  if (limit > 0) {
    // Adding first and checking afterwards makes taking a place a single atomic step. With a limit
    // of 2 and two running, the count goes to 3, is found too high and is put back to 2. A limit
    // of 0 means no limit, and nothing is counted.
    if (counter->fetch_add(1) + 1 > limit) {
      counter->fetch_sub(1);
      metrics().harvesterSkipped->Inc();
      return base::Unexpected(errHarvesterLimit());
    }
  }
  // Set before the harvester is created, so the state sent after set-up already shows the file as
  // being harvested, and a later scan leaves it alone.
  state.Finished = false;
  state.Offset = offset;

  auto h = createHarvester(limit > 0 ? counter : nullptr, [this](const std::string& t) { callbackErr(t); },
                           std::move(meta), state);
  if (!h) {
    give_back();
    callbackErr(h.error().Text());
    return base::Unexpected(h.error());
  }
  // Set-up runs on this thread, so an error in opening the file reaches the caller directly. The
  // first state update follows it and precedes the start, which puts it ahead of what the run
  // sends.
  if (auto st = (*h)->Setup(); !st) {
    give_back();
    callbackErr(st.error().Text());
    return base::Unexpected(base::Error(base::Sprintf("error setting up harvester: %s", st.error())));
  }
  (*h)->SendStateUpdate();
  if (auto st = harvesters_->Start(*h); !st) {
    // It will never run: Stop before Run closes its file and leaves the
    // state finished for the next scan.
    (*h)->Stop();
    give_back();
    callbackErr(st.error().Text());
    return st;
  }
  return {};
}

// Builds a harvester from a snapshot of the settings and connects it with the input. It gets a
// plain pointer to the state table, so the table has to outlive it. A null counter or an empty
// on_error is replaced by a callback that does nothing.
base::Result<std::shared_ptr<LogHarvester>> Input::createHarvester(Counter counter, ErrorCallback on_error,
                                                                   keelson::common::MapStr meta, file::State state) {
  auto sub = std::make_shared<std::pair<std::mutex, std::shared_ptr<channel::Outleter>>>();
  OutletFactory outlet = [sub, out = outlet_]() {
    std::lock_guard lock(sub->first);
    // The sub-outlet is opened at the first call and then reused, so one harvester has at most
    // one, and a harvester that is dropped unused opens none through this factory.
    if (!sub->second) sub->second = channel::SubOutlet(out);
    return sub->second;
  };
  PublishState publish = [state_out = stateOutlet_](util::Data d) { return state_out->OnEvent(std::move(d)); };
  config copy;
  {
    // reloadConfig may change the paths at the same time, hence the copy under the lock.
    std::shared_lock lock(pathMutex_);
    copy = config_;
  }
  auto h = HarvesterMaker()(taskID_, copy, std::move(state), states_.get(), std::move(publish), std::move(outlet));
  if (!h) return base::Unexpected(h.error());
  if (counter) {
    (*h)->SetTerminateCallback([counter] { counter->fetch_sub(1); });
  } else {
    (*h)->SetTerminateCallback([] {});
  }
  (*h)->SetErrorCallback(on_error ? std::move(on_error) : [](const std::string&) {});
  (*h)->SetMeta(std::move(meta));
  (*h)->SetStopOutlet(outlet_);
  return h;
}

// Changes the table first and then sends the state on. If the outlet is closed, the caller gets an
// error, but the table keeps the change.
base::Status Input::updateState(file::State state) {
  // A TTL of 0 marks a state for removal and must survive; other values, including the -1 set on
  // loading, give way to clean_inactive when that is configured.
  if (config_.CleanInactive.count() > 0 && state.TTL.count() != 0) state.TTL = config_.CleanInactive;
  if (state.Meta && state.Meta->empty()) state.Meta = nullptr;
  states_->Update(state);
  util::Data d;
  d.SetState(std::move(state));
  if (!outlet_->OnEvent(std::move(d))) {
    logger_.Infof("input outlet closed");
    return base::Unexpected(base::Error("input outlet closed"));
  }
  return {};
}

// Marks the state with a TTL of 0 and sends it out; it does not erase the table entry itself. A
// state with a running harvester is left alone, as the harvester would go on updating it.
void Input::removeState(file::State state) {
  if (!state.Finished) {
    logger_.Debugf("State for file not removed because harvester not finished: %s", state.Source);
    return;
  }
  state.TTL = std::chrono::nanoseconds(0);
  if (auto st = updateState(std::move(state)); !st) logger_.Errorf("File cleanup state update error: %s", st.error());
}

// ---- stdin ----

base::Result<std::unique_ptr<input::Input>> InputStdin::NewInputStdin(const keelson::common::Config& cfg,
                                                                      channel::Connector connector,
                                                                      const Context& ctx) {
  auto out = connector(cfg, ctx.DynamicFields, {});
  if (!out) return base::Unexpected(out.error());
  std::unique_ptr<InputStdin> p(new InputStdin());
  p->outlet_ = *out;
  // The outlet needs no guard on the failing paths here, because the destructor of p closes it.
  auto settings = unpackSettings(cfg);
  if (!settings) return base::Unexpected(settings.error());
  p->config_ = std::move(*settings);
  file::State state;
  state.Source = "-";
  // Without a table and a state publisher, no offsets are kept: what came in through standard
  // input cannot be read again.
  auto h = HarvesterMaker()(ctx.TaskID, p->config_, std::move(state), nullptr, nullptr,
                          [o = p->outlet_] { return o; });
  if (!h) return base::Unexpected(base::Error(base::Sprintf("Error initializing stdin harvester: %v", h.error())));
  if (auto st = checkReaderSettings(p->config_); !st) return base::Unexpected(st.error());
  p->harvester_ = *h;
  return std::unique_ptr<input::Input>(std::move(p));
}

InputStdin::~InputStdin() {
  registry_->Stop();
  if (outlet_) (void)outlet_->Close();
}

void InputStdin::Run() {
  // Run is called repeatedly, but there is a single standard input, so one start is enough. When
  // set-up fails, started_ stays false and the next call tries again.
  if (started_) return;
  if (auto st = harvester_->Setup(); !st) {
    keelson::logp::L().Errorf("Error setting up stdin harvester: %s", st.error());
    return;
  }
  if (auto st = registry_->Start(harvester_); !st) {
    keelson::logp::L().Errorf("Error starting the harvester: %s", st.error());
  }
  started_ = true;
}

// Closes just the outlet; the registry with the harvester is stopped by the destructor.
void InputStdin::Stop() { (void)outlet_->Close(); }

// Registers both types, each with its constructor and the shared settings check, and stops at the
// first error. Registrations made before that error stay in place.
base::Status RegisterInputs() {
  if (auto st = input::Register("log", &Input::NewInput); !st) return st;
  if (auto st = input::Register("stdin", &InputStdin::NewInputStdin); !st) return st;
  if (auto st = input::RegisterSettingsCheck("log", &CheckSettings); !st) return st;
  return input::RegisterSettingsCheck("stdin", &CheckSettings);
}

}  // namespace marram::input::log
