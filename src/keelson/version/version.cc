#include "keelson/version/version.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "keelson/logp/logp.h"
#include "keelson/paths/paths.h"

namespace keelson::version {

namespace {

// A version file is a few bytes; anything longer is refused rather than read.
constexpr std::size_t kMaxVersionFile = 4096;

std::mutex g_mu;
std::string g_version = "1.1.1";

base::Result<std::string> ReadVersionFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return base::Unexpected(base::Sprintf("open %s: %s", path, std::strerror(errno)));
  std::string text(kMaxVersionFile + 1, '\0');
  const std::size_t n = std::fread(text.data(), 1, text.size(), f);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return base::Unexpected(base::Sprintf("read %s: %s", path, std::strerror(errno)));
  if (n > kMaxVersionFile) {
    return base::Unexpected(base::Sprintf("read %s: file is longer than %d bytes", path, kMaxVersionFile));
  }
  text.resize(n);
  return text;
}

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string GetVersion() {
  const std::string path = paths::Resolve("home", ".version");
  auto text = ReadVersionFile(path);
  std::lock_guard lock(g_mu);
  if (!text) {
    logp::Err("read version err: %s", text.error());
  } else {
    g_version = std::move(*text);
  }
  return g_version;
}

std::string FormatBuildTime(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)
  int year, mon, day, hour, min, sec;
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mon) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, min) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return "unknown";
  }
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 59) return "unknown";
  std::size_t pos = 19;
  std::string frac;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') frac += s[pos++];
    if (frac.empty() || frac.size() > 9) return "unknown";
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
  }
  std::string zone;
  bool zero_offset = false;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    zone = "+0000 UTC";
    zero_offset = true;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) return "unknown";
    const std::string off = base::Sprintf("%s%02d%02d", std::string(1, s[pos]), oh, om);
    zero_offset = oh == 0 && om == 0;
    zone = off + " " + off;
  } else {
    return "unknown";
  }
  if (year == 1 && mon == 1 && day == 1 && hour == 0 && min == 0 && sec == 0 && frac.empty() && zero_offset) {
    return "unknown";
  }
  std::string out = base::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", year, mon, day, hour, min, sec);
  if (!frac.empty()) out += "." + frac;
  return out + " " + zone;
}

}  // namespace keelson::version
