#pragma once

#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace shapewire::nativetype {

struct TagOptions {
  bool squash = false;     // inlined into the enclosing object
  bool omit_empty = false; // left out when empty
  bool omit = false;       // never folded or unfolded
};

struct ParsedTag {
  std::string_view name;
  TagOptions opts;
};

// Reads a field's wire declaration "name,option,...": a first part of exactly
// "-" skips the field; options are trimmed and matched case-sensitively.
ParsedTag ParseTags(std::string_view tag);

// Whether a field takes part: its name begins with an upper-case letter.
bool IsExportedName(std::string_view name);

// The key of a taking-part field: the tag name, else the name lower-cased.
std::string FieldKey(std::string_view field_name, std::string_view tag_name);

// Turns borrowed key bytes into owned strings; when enabled it keeps the most
// recently used keys so that a repeated key is not copied again.
class SymbolCache {
 public:
  SymbolCache() = default;
  SymbolCache(const SymbolCache&) = delete;
  SymbolCache& operator=(const SymbolCache&) = delete;

  void Enable(std::size_t max);
  bool enabled() const { return enabled_; }
  std::size_t size() const { return map_.size(); }

  // A string with the content of b, valid until the next call; a caller that
  // keeps it copies it.
  const std::string& Get(std::string_view b);
  void Add(std::string s);

 private:
  using List = std::list<std::string>;
  bool enabled_ = false;
  std::size_t max_ = 0;
  List lru_;  // least recently used first
  std::unordered_map<std::string_view, List::iterator> map_;
  std::string fresh_;
};

}  // namespace shapewire::nativetype
