// The compiled-pattern cache and the text helpers of the extraction
// functions: splitting, key-value parsing, JSON decoding and flattening.

#include <array>
#include <atomic>
#include <optional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "dsl/functions/extract.h"

namespace dsl::functions {

namespace {

// While this is false, CompilePattern compiles afresh on each call and neither reads nor fills a
// cache.
std::atomic<bool> g_cache_enabled{true};
// Bumped when the cache is switched, so threads drop what they kept.
std::atomic<std::uint64_t> g_generation{0};

// Never gives null. A malformed pattern still yields an object, one whose ok() is false, so the
// caller has to test ok() before matching. With error logging off, that test is the only sign of
// failure.
std::shared_ptr<const re2::RE2> compile(std::string_view pattern) {
  re2::RE2::Options opts;  // UTF-8, leftmost-first
  opts.set_log_errors(false);
  return std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
}

// Patterns shared by the threads, guarded by mu. The transparent std::less<> lets find take a
// string_view without building a std::string for the lookup.
struct SharedCache {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const re2::RE2>, std::less<>> patterns;
};

// Built on first use and never deleted, so a thread still running while static objects are
// destroyed can go on using the map and its mutex.
SharedCache& sharedCache() {
  static SharedCache* c = new SharedCache;
  return *c;
}

// Each thread's last few patterns, so a program's patterns are found without
// taking the shared lock on every event.
struct LocalCache {
  static constexpr std::size_t kSlots = 8;
  // A slot not yet used holds a null pointer beside an empty text; next names the slot to
  // overwrite, so the ninth different pattern replaces the first.
  std::array<std::pair<std::string, std::shared_ptr<const re2::RE2>>, kSlots> slots;
  std::size_t next = 0;
  std::uint64_t generation = 0;
};

}  // namespace

// One thread cannot reach another's thread_local slots, so only the shared map is emptied here.
// Raising the generation makes each thread drop its own slots the next time it calls
// CompilePattern with the cache on. Pointers already handed out stay valid, since their holders
// share ownership.
void SetPatternCacheEnabled(bool enabled) {
  g_cache_enabled.store(enabled);
  g_generation.fetch_add(1);
  SharedCache& c = sharedCache();
  std::lock_guard lock(c.mu);
  c.patterns.clear();
}

// Looks in the thread's own slots, then in the shared map, and compiles only when both miss.
// Whatever the source, the result lands in a local slot, so the next call on this thread with the
// same pattern takes no lock. Malformed patterns are cached like others and come back with ok()
// false.
std::shared_ptr<const re2::RE2> CompilePattern(std::string_view pattern) {
  if (!g_cache_enabled.load(std::memory_order_relaxed)) return compile(pattern);
  thread_local LocalCache local;
  const std::uint64_t gen = g_generation.load(std::memory_order_relaxed);
  if (local.generation != gen) {
    local = LocalCache{};
    local.generation = gen;
  }
  for (const auto& [text, re] : local.slots) {
    // The null test matters for an empty pattern, whose text equals that of an unused slot;
    // without it a null pointer would be returned.
    if (re && text == pattern) return re;
  }
  std::shared_ptr<const re2::RE2> re;
  {
    SharedCache& c = sharedCache();
    std::lock_guard lock(c.mu);
    if (auto it = c.patterns.find(pattern); it != c.patterns.end()) re = it->second;
  }
  if (!re) {
    // Compiled outside the lock; a pattern compiled twice by two threads at
    // once is harmless.
    re = compile(pattern);
    SharedCache& c = sharedCache();
    std::lock_guard lock(c.mu);
    // A full map is emptied whole rather than losing one entry. Threads keep the patterns in their
    // local slots, and the others are compiled again when next asked for.
    if (c.patterns.size() >= kPatternCacheCapacity) c.patterns.clear();
    // If another thread stored the same pattern in the meantime, emplace leaves that entry in
    // place and this thread simply keeps its own equal copy.
    c.patterns.emplace(std::string(pattern), re);
  }
  auto& slot = local.slots[local.next];
  local.next = (local.next + 1) % LocalCache::kSlots;
  slot.first.assign(pattern);
  slot.second = re;
  return re;
}

namespace {

// Cuts at every occurrence of sep; an empty sep cuts after every UTF-8
// character (a byte that starts none counts as one).
void plainSplit(std::string_view text, std::string_view sep, std::vector<std::string>& out) {
  if (sep.empty()) {
    for (std::size_t i = 0; i < text.size();) {
      // DecodeRune gives 0 for a byte that starts no character; the minimum of 1 keeps the loop
      // moving.
      const std::size_t n = std::max<std::size_t>(1, base::DecodeRune(text, i));
      out.emplace_back(text.substr(i, n));
      i += n;
    }
    return;
  }
  for (std::size_t start = 0;;) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + sep.size();
  }
}

// The first occurrence of quote at or after n that no backslash precedes.
std::size_t findQuote(std::string_view text, std::string_view quote, std::size_t n) {
  while (n <= text.size()) {
    const std::size_t at = text.find(quote, n);
    if (at == std::string_view::npos) return at;
    if (at == 0 || text[at - 1] != '\\') return at;
    n = at + 1;
  }
  return std::string_view::npos;
}

}  // namespace

// Each round takes the plain text before the next quoted part, then the quoted part, then the
// separator after it. For a,"b,c",d the opening quote is at 2 and the closing one at 6: "a" is
// split off, "b,c" is kept whole, and the remaining "d" holds no quote and goes to plainSplit.
base::Result<std::vector<std::string>> SplitWithSepAndQuote(std::string_view text, std::string_view quote,
                                                            std::string_view sep) {
  std::vector<std::string> out;
  if (quote.empty()) {
    plainSplit(text, sep, out);
    return out;
  }
  static const std::string kPairs = "the quote should appear in pairs";
  while (!text.empty()) {
    const std::size_t open = findQuote(text, quote, 0);
    if (open == std::string_view::npos) {
      plainSplit(text, sep, out);
      return out;
    }
    if (open > 0) {
      // Text before an opening quote must end in the separator, so ab"c" with "," is an error. The
      // length test comes first because open - sep.size() would wrap around if the separator were
      // longer than that text.
      if (open < sep.size() || text.substr(open - sep.size(), sep.size()) != sep) {
        return base::Unexpected(base::Error(kPairs));
      }
      // The separator next to the quote is left out, otherwise plainSplit would add an empty piece
      // between the plain text and the quoted one.
      plainSplit(text.substr(0, open - sep.size()), sep, out);
    }
    const std::size_t begin = open + quote.size();
    const std::size_t close = findQuote(text, quote, begin);
    if (close == std::string_view::npos) return base::Unexpected(base::Error(kPairs));
    out.emplace_back(text.substr(begin, close - begin));
    const std::size_t after = close + quote.size();
    if (after == text.size()) return out;
    // With an empty separator nothing can divide a quoted part from what follows, so there a
    // quoted part is accepted only at the very end of the text.
    if (sep.empty() || text.substr(after, sep.size()) != sep) {
      return base::Unexpected(
          base::Error("the quote need neighbour the separator or appear at the boundary of the string"));
    }
    text.remove_prefix(after + sep.size());
  }
  return out;
}

// Collects one pair per match, and a later match with the same key replaces the earlier value.
// Indexes count capturing groups from 1, because group 0 is the whole match and is refused.
base::Result<KVPairs> KVParse(std::string_view text, std::string_view pattern, std::int64_t key_index,
                              std::int64_t value_index) {
  if (key_index < 1 || value_index < 1) {
    return base::Unexpected(base::Error("key or value index must greater than zero in KV parser"));
  }
  const auto re = CompilePattern(pattern);
  if (!re->ok()) return base::Unexpected(base::Error("regex Compile failed"));
  // The count includes group 0: (\w+)=(\w+) gives 3, so 1 and 2 are the usable indexes.
  const int groups = re->NumberOfCapturingGroups() + 1;
  KVPairs pairs;
  if (key_index >= groups || value_index >= groups) {
    // Every match has the same groups, so the first one decides; without a
    // match there is no error.
    if (re->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED, nullptr, 0)) {
      return base::Unexpected(base::Errorf("kv parser failed, len(groups) %v should greater than index of KV:%v, %v",
                                           groups, key_index, value_index));
    }
    return pairs;
  }
  const re2::StringPiece input(text.data(), text.size());
  std::vector<re2::StringPiece> sub(static_cast<std::size_t>(groups));
  // After an empty match the search moves on one character, and an empty
  // match right where the previous match ended is skipped, so a pattern that
  // can match nothing still ends.
  std::size_t prev_end = std::string_view::npos;
  // The bound includes text.size(), so that an empty match at the very end is still tried.
  for (std::size_t pos = 0; pos <= text.size();) {
    if (!re->Match(input, pos, text.size(), re2::RE2::UNANCHORED, sub.data(), groups)) break;
    // The submatches point into text, so the difference of the pointers is the offset of the
    // match.
    const std::size_t start = static_cast<std::size_t>(sub[0].data() - text.data());
    const std::size_t end = start + sub[0].size();
    bool accept = true;
    if (end == pos) {
      // With (\w*)(\w*) on "ab", the first match covers 0 to 2 and gives the key "ab". The next
      // one is empty at 2, where the previous match ended, and is dropped; otherwise a pair with
      // an empty key would be added.
      if (start == prev_end) accept = false;
      if (pos >= text.size()) {
        // One past the end makes the loop condition fail, which ends the search after an empty
        // match at the end of the text.
        pos = text.size() + 1;
      } else {
        pos += std::max<std::size_t>(1, base::DecodeRune(text, pos));
      }
    } else {
      pos = end;
    }
    prev_end = end;
    if (!accept) continue;
    const auto& k = sub[static_cast<std::size_t>(key_index)];
    const auto& v = sub[static_cast<std::size_t>(value_index)];
    // A group that took no part in the match has a null data pointer; it is read as empty text.
    pairs.insert_or_assign(std::string(k.data() ? k.data() : "", k.size()),
                           std::string(v.data() ? v.data() : "", v.size()));
  }
  return pairs;
}

namespace {

// Ill-formed UTF-8 becomes U+FFFD, one per byte; the text is copied only
// when it needs mending.
std::string_view validUTF8(std::string_view text, std::string& scratch) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = base::DecodeRune(text, i);
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) return text;
  scratch.assign(text.substr(0, i));
  while (i < text.size()) {
    const std::size_t n = base::DecodeRune(text, i);
    if (n == 0) {
      base::AppendRune(scratch, base::kReplacementChar);
      ++i;
    } else {
      scratch.append(text.substr(i, n));
      i += n;
    }
  }
  return scratch;
}

// Builds plain values from the decoder's events with a stack of open
// containers, so nesting costs no recursion; deeper than kMaxJSONDepth
// stops the decoder.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(base::Value()); }
  bool boolean(bool v) override { return put(v); }
  // Every JSON number becomes a double, so integers beyond 2^53 in magnitude may be rounded.
  bool number_integer(number_integer_t v) override { return put(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  // JSON text has no binary values; the override is here because the interface requires it.
  bool binary(binary_t&) override { return put(base::Value()); }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    // The name waits in the frame of its object until put stores the value. A nested container
    // gets a frame of its own, so the waiting name survives until that container closes.
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  // After a failed parse the stack still holds the containers that were open. Their children go
  // through ReleaseDeep so that deep nesting is not torn down by recursive destructors.
  ~Builder() override {
    for (auto& f : stack_) {
      for (auto& [k, v] : f.map) ReleaseDeep(std::move(v));
      for (auto& v : f.list) ReleaseDeep(std::move(v));
    }
    ReleaseDeep(std::move(root_));
  }

  const std::string& error() const { return error_; }
  base::Value& root() { return root_; }

 private:
  struct Frame {
    bool is_map;
    base::ValueMap map;
    base::ValueList list;
    std::string key;
  };

  // Takes each finished value, scalar or container: it becomes the root when nothing is open, else
  // it joins the innermost open container.
  bool put(base::Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.is_map) {
      // The last of repeated keys wins.
      top.map.insert_or_assign(std::move(top.key), std::move(v));
    } else {
      top.list.push_back(std::move(v));
    }
    return true;
  }
  bool open(bool is_map) {
    // Exactly kMaxJSONDepth containers may be open at once; one more sets the error, and returning
    // false makes sax_parse stop and report failure.
    if (stack_.size() >= kMaxJSONDepth) {
      error_ = base::Sprintf("JSON nesting deeper than %d levels", kMaxJSONDepth);
      return false;
    }
    stack_.push_back(Frame{is_map, {}, {}, {}});
    return true;
  }
  bool close() {
    // The frame is popped before put runs, so that the finished container goes to its parent and
    // not into itself.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return f.is_map ? put(base::Value(std::move(f.map))) : put(base::Value(std::move(f.list)));
  }

  std::vector<Frame> stack_;
  base::Value root_;
  std::string error_;
};

}  // namespace

// Succeeds for an object or for a bare null, which gives an empty map; another kind of root is an
// error naming that kind. Ill-formed UTF-8 is mended first because the parser would reject it.
base::Result<base::ValueMap> DecodeJSONObject(std::string_view text) {
  std::string scratch;
  // scratch is declared before the view because input may point into it until parsing ends.
  const std::string_view input = validUTF8(text, scratch);
  Builder b;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(input.begin(), input.end(), &b);
  } catch (const std::exception& ex) {
    return base::Unexpected(base::Error(ex.what()));
  }
  if (!ok) return base::Unexpected(base::Error(b.error().empty() ? std::string("invalid JSON") : b.error()));
  base::Value& root = b.root();
  if (root.IsNull()) return base::ValueMap{};
  base::ValueMap* m = root.IfMap();
  if (!m) {
    return base::Unexpected(base::Errorf("json: cannot unmarshal %s into a value of type object", base::KindName(root.kind())));
  }
  base::ValueMap out = std::move(*m);
  return out;
}

// Flattens nested maps into res under composed names. With {a:{b:1}}, fixed prefix "r", separator
// ".", current 0 and depth 2, "parent" and "full" give r.a.b, "root" gives r.b, and other formats
// give b. With depth 1, a is not opened and its map is stored whole. Entries already in res stay
// unless a name collides. res must not be data or a map inside it, since the worklist holds
// pointers into data while res is written.
void ExpandJSON(const base::ValueMap& data, base::ValueMap& res, std::int64_t current, std::int64_t depth,
                std::string_view fixed_prefix, std::string_view prefix, std::string_view suffix,
                std::string_view format, std::string_view sep) {
  struct Level {
    const base::ValueMap* map;
    std::int64_t level;
    std::string fixed;
  };
  const bool root = format == "root";
  const bool nested = format == "parent" || format == "full";
  std::vector<Level> todo{{&data, current, std::string(fixed_prefix)}};
  std::string name;
  while (!todo.empty()) {
    Level at = std::move(todo.back());
    todo.pop_back();
    // Stops only a start level already at the depth limit, in which case nothing is written;
    // children are pushed only when their level is below it.
    if (at.level >= depth) continue;
    for (const auto& [key, value] : *at.map) {
      name.clear();
      if (root || nested) name.append(at.fixed).append(sep);
      name.append(prefix).append(key).append(suffix);
      const base::ValueMap* child = value.IfMap();
      // An empty map below the limit is opened like any other and so leaves no entry in res.
      if (child && at.level + 1 < depth) {
        // For the nested formats the child's fixed part is the full name so far, prefix and suffix
        // included. It is copied because name is reused for the next key.
        std::string handed = root ? at.fixed : nested ? name : at.fixed;
        todo.push_back({child, at.level + 1, std::move(handed)});
        continue;
      }
      res.insert_or_assign(name, value);
    }
  }
}

// Takes from each item the first entry whose key is a non-empty string and whose value is a
// string. Items that are not a PlainMap or have no such entry are skipped, so the result can be
// shorter than items.
std::vector<std::pair<std::string, std::string>> GetListWithSingleItemMap(const base::ValueList& items) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const base::Value& item : items) {
    const auto* m = dynamic_cast<const ast::PlainMap*>(item.IfObject());
    if (!m) continue;
    for (const auto& [k, v] : m->entries()) {
      auto name = k.IfString();
      auto type = v.IfString();
      if (name && !name->empty() && type) {
        out.emplace_back(*name, *type);
        break;
      }
    }
  }
  return out;
}

// Finds the first row whose key cells equal key_texts and returns its output columns. With headers
// id and name, rows (1, a) and (2, b) of strings, key id and text "2", asking for name gives
// {name: b}. An unknown column or no matching row gives an empty map; with no key columns the
// first row matches.
base::ValueMap GetTableValues(const std::vector<std::string>& headers, const std::vector<base::ValueList>& rows,
                              const std::vector<std::string>& key_columns, const std::vector<std::string>& key_texts,
                              const std::vector<std::string>& output_columns) {
  base::ValueMap out;
  if (rows.empty()) return out;
  auto place = [&](const std::string& name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < headers.size(); ++i) {
      if (headers[i] == name) return i;
    }
    return std::nullopt;
  };
  std::vector<std::size_t> keys;
  for (const auto& k : key_columns) {
    auto p = place(k);
    if (!p) return out;
    keys.push_back(*p);
  }
  std::vector<std::size_t> outs;
  for (const auto& o : output_columns) {
    auto p = place(o);
    if (!p) return out;
    outs.push_back(*p);
  }
  for (const base::ValueList& row : rows) {
    bool match = true;
    for (std::size_t i = 0; i < keys.size() && match; ++i) {
      // A row too short for the column has no cell there, which never matches.
      const base::TextRef cell = keys[i] < row.size() ? row[keys[i]].IfString() : nullptr;
      // Only string cells can match, and a key column without a text at the same index matches
      // nothing.
      match = cell && i < key_texts.size() && *cell == key_texts[i];
    }
    if (!match) continue;
    for (std::size_t i = 0; i < outs.size(); ++i) {
      // A column the matched row is too short for is left out of the result rather than stored as
      // null.
      if (outs[i] < row.size()) out.insert_or_assign(output_columns[i], row[outs[i]]);
    }
    return out;
  }
  return out;
}

void ReleaseDeep(base::Value value) {
  // Children of containers held only here are moved out before their parent
  // goes, so each level is released from this loop rather than by recursion.
  std::vector<base::Value> pending;
  pending.push_back(std::move(value));
  while (!pending.empty()) {
    base::Value v = std::move(pending.back());
    pending.pop_back();
    if (v.kind() == base::Kind::kMap) {
      auto handle = v.MapHandle();
      // Shared (kept for ever counts as shared): someone else keeps it
      // alive. Frozen: never emptied, whoever holds it.
      if (handle.use_count() != 2 || handle->frozen()) continue;
      base::ValueMap& m = handle.Mutable();
      // The children now belong to pending, so the parent is destroyed empty at the end of this
      // round.
      for (auto& [k, child] : m) pending.push_back(std::move(child));
      m.clear();
    } else if (v.kind() == base::Kind::kList) {
      auto handle = v.ListHandle();
      if (handle.use_count() != 2 || handle->frozen()) continue;
      base::ValueList& l = handle.Mutable();
      for (auto& child : l) pending.push_back(std::move(child));
      l.clear();
    }
  }
}

}  // namespace dsl::functions
