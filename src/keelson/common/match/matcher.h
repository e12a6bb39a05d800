#pragma once

// Compiled string matchers. Compile rewrites a pattern in RE2 syntax and, for
// the shapes log patterns usually have (a word, a word anchored at the start
// or at both ends, alternatives of words, a date-like prefix, an empty or
// blank line, anything), builds a matcher that compares bytes in place and
// allocates nothing; other patterns run on the RE2 engine.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"

namespace keelson::common::match {

// One kind of matcher. Implementations are immutable and shared by threads.
class StringMatcher {
 public:
  virtual ~StringMatcher() = default;
  virtual bool Match(std::span<const std::byte> bytes) const;
  virtual bool MatchString(std::string_view text) const = 0;
  virtual std::string String() const = 0;
};

// A small value that holds one matcher; copies share it. Filled only by
// Compile, CompileString or Unpack; using an empty Matcher is a programming
// error.
class Matcher {
 public:
  Matcher() = default;

  bool Match(std::span<const std::byte> bytes) const { return Get().Match(bytes); }
  bool Match(std::span<const char> bytes) const { return Get().MatchString({bytes.data(), bytes.size()}); }
  bool MatchString(std::string_view text) const { return Get().MatchString(text); }
  std::string String() const { return Get().String(); }

  // True when any text element matches: a list of texts, or the text
  // elements of a list of values. Other values and empty lists: false.
  bool MatchAnyString(const base::Value& v) const;
  bool MatchAnyString(std::span<const std::string> texts) const;
  // False when any text element fails: a list of texts, or the text
  // elements of a list of values. Other values and empty lists: true.
  bool MatchAllStrings(const base::Value& v) const;
  bool MatchAllStrings(std::span<const std::string> texts) const;

  // Compile of text; on failure the matcher keeps its old value.
  base::Status Unpack(std::string_view text);

  bool Empty() const { return m_ == nullptr; }
  const StringMatcher& Get() const;

 private:
  friend base::Result<Matcher> Compile(std::string_view pattern);
  friend Matcher CompileString(std::string_view text);
  explicit Matcher(std::shared_ptr<const StringMatcher> m) : m_(std::move(m)) {}

  std::shared_ptr<const StringMatcher> m_;
};

// Parses, rewrites and classifies pattern. A parse error reads
// "error parsing regexp: " with the reason and the offending fragment.
base::Result<Matcher> Compile(std::string_view pattern);

// A matcher for text as a plain substring: the empty text matches only the
// empty input, any other text wherever it occurs.
Matcher CompileString(std::string_view text);

}  // namespace keelson::common::match
