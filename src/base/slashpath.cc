/*
 * Works on paths purely as text, element by element. Clean is the base: Dir and Join build a raw
 * path and pass it through Clean for the final form. Within compares text directly and so relies
 * on both arguments being clean already.
 */
#include "base/slashpath.h"

namespace base::slashpath {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    const std::string_view elem = path.substr(start, i - start);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels the last real element; with none left it vanishes under a root and is kept
      // otherwise. "/a/../../b" gives "/b", while "a/../../b" gives "../b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string r = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) r += '/';
    r += out[k];
  }
  return r.empty() ? "." : r;
}

std::pair<std::string, std::string> Split(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(path)};
  return {std::string(path.substr(0, slash + 1)), std::string(path.substr(slash + 1))};
}

std::string Dir(std::string_view path) { return Clean(Split(path).first); }

std::string Join(const std::vector<std::string_view>& elems) {
  std::string r;
  for (const std::string_view e : elems) {
    if (e.empty()) continue;
    if (!r.empty()) r += '/';
    r += e;
  }
  return r.empty() ? std::string() : Clean(r);
}

bool HasDotDot(std::string_view path) {
  std::size_t i = 0;
  while (i <= path.size()) {
    // Without a further separator find returns npos, which min turns into the end; i then passes
    // the size and the loop stops.
    const std::size_t end = std::min(path.find('/', i), path.size());
    if (path.substr(i, end - i) == "..") return true;
    i = end + 1;
  }
  return false;
}

bool Within(std::string_view path, std::string_view dir, bool or_equal) {
  if (path == dir) return or_equal;
  // The root already ends in its separator, so the boundary test below would not work for it.
  if (dir == "/") return path.size() > 1 && path.front() == '/';
  // The separator check keeps "/ab" from counting as below "/a".
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

}  // namespace base::slashpath
