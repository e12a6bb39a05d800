/*
 * Reads process and system facts from /proc and picks their text apart. File readers return owned
 * strings or an error that names the path, while FieldOf, Words and ParseStat hand out views into
 * the caller's text, which must outlive them. The number parsers accept a string only when all of
 * it is the number.
 */
#include "platform/procfs/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>

#include "base/format.h"
#include "platform/syserror.h"

namespace platform::procfs {

// Reads until read returns 0 rather than trusting a file size, since /proc files commonly report
// size 0.
base::Result<std::string> ReadFile(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Unexpected(SysError("open", path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; trying again loses nothing.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return base::Unexpected(SysError("read", path, e));
    }
    if (n == 0) break;
    // Checked before appending, so out never grows past limit; a file of exactly limit bytes still
    // passes.
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return base::Unexpected(base::Sprintf("read %s: longer than %d bytes", path, limit));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Result<std::string> ReadLink(const std::string& path) {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return base::Unexpected(SysError("readlink", path, errno));
  // readlink writes no terminator, so its count alone tells where the target ends.
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

base::Result<std::int64_t> CountEntries(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return base::Unexpected(SysError("open", path, errno));
  std::int64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(d);
  return n;
}

base::Result<std::int64_t> OpenDescriptors(std::int64_t pid) {
  auto n = CountEntries(PidPath(pid, "fd"));
  // Listing our own fd directory needs a descriptor, which shows up in the listing: with 5 open,
  // CountEntries sees 6 and this returns 5.
  if (n && pid == ::getpid() && *n > 0) return *n - 1;
  return n;
}

std::string PidPath(std::int64_t pid, std::string_view file, std::string_view root) {
  std::string p(root.empty() ? "/" : root);
  // Keeps a root with or without its final slash from doubling or losing it: "/host" and "/host/"
  // both give "/host/proc/7".
  if (p.back() != '/') p += '/';
  p += base::Sprintf("proc/%d", pid);
  if (!file.empty()) {
    p += '/';
    p += file;
  }
  return p;
}

std::int64_t ClockTicks() {
  // Asked of the system once and kept; 100 stands in if sysconf gives no positive value.
  static const std::int64_t hz = [] {
    const long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<std::int64_t>(v) : 100;
  }();
  return hz;
}

std::int64_t PageSize() {
  static const std::int64_t size = [] {
    const long v = ::sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<std::int64_t>(v) : 4096;
  }();
  return size;
}

// Asked afresh on each call, unlike the two values above, since processors can go on and off line
// while the process runs.
std::int64_t OnlineCPUs() {
  const long v = ::sysconf(_SC_NPROCESSORS_ONLN);
  return v > 0 ? static_cast<std::int64_t>(v) : 1;
}

std::string_view FieldOf(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The colon must follow the key directly, so "Ui" does not match the line "Uid:". The size
    // test comes first and keeps line[key.size()] in range.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      line.remove_prefix(key.size() + 1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
      return line;
    }
  }
  // A key that is present with a blank value also yields an empty view, so callers cannot tell it
  // from an absent key.
  return {};
}

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

base::Result<std::uint64_t> ParseUint(std::string_view s) {
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so "12x" leaves p short of the end and
  // is refused; a number too large for the type sets ec.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return base::Unexpected(base::Sprintf("not an unsigned number: %q", s));
  }
  return v;
}

base::Result<std::int64_t> ParseInt(std::string_view s) {
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return base::Unexpected(base::Sprintf("not a number: %q", s));
  }
  return v;
}

base::Result<Stat> ParseStat(std::string_view text) {
  const auto open = text.find('(');
  // The name may itself hold ")", so the last one in the text closes it.
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return base::Unexpected("malformed stat: no name in parentheses");
  }
  Stat s;
  s.comm = std::string(text.substr(open + 1, close - open - 1));
  // These are views into text, not copies: the caller must keep text alive as long as it uses
  // rest. The first word is field 3, so field N is rest[N - 3], and field 22 is rest[19].
  s.rest = Words(text.substr(close + 1));
  // Up to the start time (field 22) at least.
  if (s.rest.size() < 20) return base::Unexpected(base::Sprintf("malformed stat: %d fields after the name", s.rest.size()));
  return s;
}

base::Result<std::int64_t> BootTimeSeconds() {
  auto text = ReadFile("/proc/stat");
  if (!text) return base::Unexpected(text.error());
  const std::string_view t = *text;
  // The leading newline ties the match to the start of a line.
  const auto at = t.find("\nbtime ");
  if (at == std::string_view::npos) return base::Unexpected("no btime in /proc/stat");
  auto end = t.find('\n', at + 1);
  if (end == std::string_view::npos) end = t.size();
  // The pattern is 7 characters long, newline included: with at 100 and end 117, the number is the
  // 10 characters from 107.
  return ParseInt(t.substr(at + 7, end - at - 7));
}

}  // namespace platform::procfs
