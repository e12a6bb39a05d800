/*
 * Splits a field tag into a name and options, derives the key a field is written under, and keeps
 * recently used strings in a bounded cache. An empty name from ParseTags makes FieldKey fall back
 * to the lower-cased field name. In the cache, lru_ owns the strings, oldest first, and map_ finds
 * them through views into those same strings.
 */
#include "shapewire/nativetype/tags.h"

#include "base/record.h"

namespace shapewire::nativetype {

namespace {

std::string_view Trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

ParsedTag ParseTags(std::string_view tag) {
  const base::TagOptions decl = base::ParseTag(tag);
  ParsedTag r;
  // Compared before trimming, so " -" is a name and not an omission. Options after the "-" are not
  // read.
  if (decl.key == "-") {
    r.opts.omit = true;
    return r;
  }
  r.name = Trim(decl.key);
  decl.ForEachOption([&](std::string_view raw) {
    const std::string_view opt = Trim(raw);
    if (opt == "inline" || opt == "squash") {
      r.opts.squash = true;
    } else if (opt == "omitempty") {
      r.opts.omit_empty = true;
    } else if (opt == "omit") {
      r.opts.omit = true;
    }
  });
  return r;
}

bool IsExportedName(std::string_view name) { return !name.empty() && name[0] >= 'A' && name[0] <= 'Z'; }

std::string FieldKey(std::string_view field_name, std::string_view tag_name) {
  if (!tag_name.empty()) return std::string(tag_name);
  return base::LowerName(field_name);
}

void SymbolCache::Enable(std::size_t max) {
  enabled_ = true;
  max_ = max < 1 ? 1 : max;
  lru_.clear();
  map_.clear();
  map_.reserve(max_);
}

const std::string& SymbolCache::Get(std::string_view b) {
  if (!enabled_) {
    fresh_.assign(b);
    return fresh_;
  }
  if (auto it = map_.find(b); it != map_.end()) {
    // Moves the node without copying it, so references handed out earlier and the views in map_
    // stay valid.
    lru_.splice(lru_.end(), lru_, it->second);
    return *it->second;
  }
  Add(std::string(b));
  return lru_.back();
}

void SymbolCache::Add(std::string s) {
  if (!enabled_) return;
  if (auto it = map_.find(s); it != map_.end()) {
    lru_.splice(lru_.end(), lru_, it->second);
    return;
  }
  if (map_.size() >= max_) {
    // Must precede pop_front, because the key in map_ views the string that pop_front destroys.
    map_.erase(std::string_view(lru_.front()));
    lru_.pop_front();
  }
  lru_.push_back(std::move(s));
  auto last = std::prev(lru_.end());
  map_.emplace(std::string_view(*last), last);
}

}  // namespace shapewire::nativetype
