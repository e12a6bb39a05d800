/*
 * Cleans and splits path names purely as text, without touching the file system, and offers the
 * results to scripts. cleanRest does the cleaning for both rule sets, which differ in the
 * separator test they pass and, for win32, in a volume that is cut off first and put back after.
 * The functions reach Duktape through instances of textFn and boolFn, gathered in kPosix and
 * kWin32, and Require puts those sets on the module's exports. No state is kept between calls.
 */
#include "keelson/processors/script/path/path.h"

namespace keelson::processors::script::path {

namespace {

bool isSlash(char c) { return c == '/'; }
bool isWinSep(char c) { return c == '/' || c == '\\'; }

// Lexical cleaning of a name without volume: runs of separators become one,
// "." elements go, ".." removes the element before it (and leading ".." of a
// rooted name go); the result is written with sep. Empty when nothing is
// left of an unrooted name.
template <class IsSep>
std::string cleanRest(std::string_view p, IsSep isSep, char sep) {
  const std::size_t n = p.size();
  const bool rooted = n > 0 && isSep(p[0]);
  std::string out;
  out.reserve(n + 1);
  std::size_t r = 0;
  // Length of out that a later ".." must not cut into: the root separator, or the leading ".."
  // elements already written. For "a/../../b" the first ".." empties out, the second writes ".."
  // and moves this to 2, and the result is "../b".
  std::size_t dotdot = 0;
  if (rooted) {
    out.push_back(sep);
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (isSep(p[r])) {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || isSep(p[r + 1]))) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || isSep(p[r + 2]))) {
      // A "." at the end of p was taken by the branch above, so reading p[r + 1] in this test
      // stays in range.
      r += 2;
      if (out.size() > dotdot) {
        // Back to the separator before the last element, which goes too.
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != sep) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
      for (; r < n && !isSep(p[r]); ++r) out.push_back(p[r]);
    }
  }
  return out;
}

template <class IsSep>
std::string extname(std::string_view p, IsSep isSep) {
  // Scanning from the end looks at the last element only: "a.d/b" stops at the slash and gives "",
  // while ".profile" is all extension.
  for (std::size_t i = p.size(); i > 0 && !isSep(p[i - 1]); --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

std::string fromSlash(std::string s) {
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

}  // namespace

namespace posix {

std::string Normalize(std::string_view p) {
  std::string out = cleanRest(p, isSlash, '/');
  return out.empty() ? "." : out;
}

std::string Basename(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  const auto i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

std::string Dirname(std::string_view p) {
  const auto i = p.rfind('/');
  // Keeping the slash in the cut makes "/a" give "/" and not ".". A trailing slash counts as the
  // last one, so "/a/b/" gives "/a/b".
  return Normalize(i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1));
}

std::string Extname(std::string_view p) { return extname(p, isSlash); }

bool IsAbsolute(std::string_view p) { return !p.empty() && p[0] == '/'; }

}  // namespace posix

namespace win32 {

// Length of the leading drive or UNC volume, 0 when there is none. C:\x gives 2 and \\host\share\x
// gives 12, the separator after the share not counted. A host or share that starts with a dot
// makes no volume.
std::size_t VolumeNameLen(std::string_view p) {
  if (p.size() < 2) return 0;
  const char c = p[0];
  if (p[1] == ':' && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return 2;
  const std::size_t l = p.size();
  if (l >= 5 && isWinSep(p[0]) && isWinSep(p[1]) && !isWinSep(p[2]) && p[2] != '.') {
    // \\host\share: the host ends at the next separator, the share at the
    // one after it.
    for (std::size_t n = 3; n < l - 1; ++n) {
      if (isWinSep(p[n])) {
        // The loop bound of l - 1 keeps p[n] in range after this step.
        ++n;
        if (!isWinSep(p[n])) {
          if (p[n] == '.') break;
          for (; n < l; ++n) {
            if (isWinSep(p[n])) break;
          }
          return n;
        }
        break;
      }
    }
  }
  return 0;
}

bool IsAbsolute(std::string_view p) {
  const std::size_t l = VolumeNameLen(p);
  // A rooted name without a volume, such as \a, still depends on the current drive, so it is not
  // absolute.
  if (l == 0) return false;
  p.remove_prefix(l);
  return !p.empty() && isWinSep(p[0]);
}

std::string Normalize(std::string_view p) {
  const std::size_t vol = VolumeNameLen(p);
  const std::string_view rest = p.substr(vol);
  if (rest.empty()) {
    if (vol > 1 && p[1] != ':') return fromSlash(std::string(p));  // UNC
    return std::string(p) + ".";
  }
  std::string out = cleanRest(rest, isWinSep, '\\');
  if (out.empty()) out = ".";
  // cleanRest has written backslashes already; the conversion is for the volume, so //host/share/a
  // becomes \\host\share\a.
  return fromSlash(std::string(p.substr(0, vol)) + out);
}

std::string Basename(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && isWinSep(p.back())) p.remove_suffix(1);
  p.remove_prefix(VolumeNameLen(p));
  std::size_t i = p.size();
  while (i > 0 && !isWinSep(p[i - 1])) --i;
  p.remove_prefix(i);
  return p.empty() ? "\\" : std::string(p);
}

std::string Dirname(std::string_view p) {
  const std::size_t vol = VolumeNameLen(p);
  std::size_t i = p.size();
  while (i > vol && !isWinSep(p[i - 1])) --i;
  std::string dir = cleanRest(p.substr(vol, i - vol), isWinSep, '\\');
  if (dir.empty()) dir = ".";
  // A volume longer than 2 is a UNC one, which stands alone without "."; a drive keeps it, so C:a
  // gives "C:.".
  if (dir == "." && vol > 2) return std::string(p.substr(0, vol));
  return std::string(p.substr(0, vol)) + dir;
}

std::string Extname(std::string_view p) { return extname(p, isWinSep); }

}  // namespace win32

namespace {

using TextFn = std::string (*)(std::string_view);
using BoolFn = bool (*)(std::string_view);

template <TextFn F>
duk_ret_t textFn(duk_context* ctx) {
  duk_size_t n = 0;
  // A call without an argument works on the text "undefined", since Duktape fills the one declared
  // argument. The buffer belongs to the value at index 0, which has to stay on the stack while s
  // is used.
  const char* s = duk_to_lstring(ctx, 0, &n);
  const std::string r = F(std::string_view(s, n));
  duk_push_lstring(ctx, r.data(), r.size());
  return 1;
}

template <BoolFn F>
duk_ret_t boolFn(duk_context* ctx) {
  duk_size_t n = 0;
  const char* s = duk_to_lstring(ctx, 0, &n);
  duk_push_boolean(ctx, F(std::string_view(s, n)));
  return 1;
}

struct Set {
  duk_c_function basename, dirname, extname, isAbsolute, normalize;
  int sep;
};

constexpr Set kPosix{&textFn<&posix::Basename>, &textFn<&posix::Dirname>, &textFn<&posix::Extname>,
                     &boolFn<&posix::IsAbsolute>, &textFn<&posix::Normalize>, kPosixSeparator};
constexpr Set kWin32{&textFn<&win32::Basename>, &textFn<&win32::Dirname>, &textFn<&win32::Extname>,
                     &boolFn<&win32::IsAbsolute>, &textFn<&win32::Normalize>, kWin32Separator};

void putSet(duk_context* ctx, duk_idx_t obj, const Set& s) {
  // A relative index such as -1 would name the pushed function or number once the stack grows.
  obj = duk_normalize_index(ctx, obj);
  const std::pair<const char*, duk_c_function> fns[] = {{"basename", s.basename},
                                                        {"dirname", s.dirname},
                                                        {"extname", s.extname},
                                                        {"isAbsolute", s.isAbsolute},
                                                        {"normalize", s.normalize}};
  for (const auto& [name, fn] : fns) {
    duk_push_c_function(ctx, fn, 1);
    duk_put_prop_string(ctx, obj, name);
  }
  duk_push_int(ctx, s.sep);
  duk_put_prop_string(ctx, obj, "sep");
}

}  // namespace

base::Status Require(duk_context* ctx, duk_idx_t module) {
  module = duk_normalize_index(ctx, module);
  duk_get_prop_string(ctx, module, "exports");
  duk_push_object(ctx);
  putSet(ctx, -1, kPosix);
  duk_put_prop_string(ctx, -2, "posix");
  duk_push_object(ctx);
  putSet(ctx, -1, kWin32);
  duk_put_prop_string(ctx, -2, "win32");
  putSet(ctx, -1, kPosix);
  duk_pop(ctx);
  return {};
}

}  // namespace keelson::processors::script::path
