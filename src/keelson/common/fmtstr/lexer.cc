/*
 * Splits a template into tokens in one left-to-right scan: literal characters gather in pending,
 * and a delimiter first flushes them as one string token, then adds its own, so tokens keep the
 * order of the text.
 */
#include "keelson/common/fmtstr/lexer.h"

namespace keelson::common::fmtstr {
namespace {

constexpr std::string_view kOperatorChars = "!@#&*=+<>?";

}  // namespace

std::vector<Token> Lex(std::string_view text) {
  std::vector<Token> out;
  std::string pending;
  int depth = 0;
  auto flush = [&] {
    if (!pending.empty()) out.push_back({tokString, std::move(pending)});
    pending.clear();
  };

  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    const bool last = i + 1 == n;
    if (c == '\\') {
      if (last) break;  // a trailing backslash is dropped
      pending += text[i + 1];
      i += 2;
    } else if (c == '%') {
      if (last || text[i + 1] != '{') {
        pending += c;
        ++i;
        continue;
      }
      flush();
      out.push_back({tokOpen, "%{"});
      ++depth;
      i += 2;
    } else if (depth > 0 && c == ':') {
      // A colon that ends the text stays text, which also keeps text[i + 1] in range below.
      if (last) {
        pending += c;
        break;
      }
      flush();
      // Inside an expansion "a:?b" gives "a", ":?", "b", while "a:b" gives "a", ":", "b".
      if (kOperatorChars.find(text[i + 1]) != std::string_view::npos) {
        out.push_back({tokOperator, std::string(text.substr(i, 2))});
        i += 2;
      } else {
        out.push_back({tokOperator, ":"});
        ++i;
      }
    } else if (depth > 0 && c == '}') {
      flush();
      out.push_back({tokClose, "}"});
      --depth;
      ++i;
    } else {
      pending += c;
      ++i;
    }
  }
  flush();
  return out;
}

}  // namespace keelson::common::fmtstr
