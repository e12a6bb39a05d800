/*
 * Turns the first YAML document of a text into a value tree, and on request into a Config.
 * Composer pulls libyaml events one at a time and builds the tree by recursion, sharing the
 * current event, the table of finished anchors and the path of keys between its methods. Scalars
 * are typed by TypePlain unless quoting or a tag makes them text. Every collection reports its
 * expanded size to its parent, which is how repeated aliases are stopped early. Errors travel up
 * as results, and the first one ends the parse.
 */
#include "vine/yaml/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <vector>

#include "base/format.h"
#include "base/strconv.h"

namespace vine::yaml {

namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

// Accepts "1.", ".5" and "1e3", but not "." or "1e": there must be a digit before or after the
// point, and one in an exponent once it is begun.
bool IsYamlFloat(std::string_view s) {
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  // Anything left over, as in "1.5x" or "1.2.3", makes the scalar no float.
  return i == s.size();
}

// The order of the attempts decides the type: null and boolean words, then integers, then floats,
// and text for whatever remains. "08", which is refused as an integer, ends up as the float 8.
base::Value TypePlain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return base::Value();
  static const char* const kTrue[] = {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static const char* const kFalse[] = {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  for (const char* t : kTrue) {
    if (s == t) return base::Value(true);
  }
  for (const char* f : kFalse) {
    if (s == f) return base::Value(false);
  }
  if (auto i = base::ParseInt(s)) return base::Value(*i);
  // Reached when the signed parse fails, for instance by overflow: 18446744073709551615 does not
  // fit int64 and becomes an unsigned value. A negative text has no unsigned reading, and a
  // leading plus is cut off first.
  if (s[0] != '-') {
    if (auto u = base::ParseUint(s[0] == '+' ? s.substr(1) : s)) return base::Value(*u);
  }
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return base::Value(neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  }
  // Compares the whole scalar, not the body without its sign, so "-.nan" stays text.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return base::Value(std::numeric_limits<double>::quiet_NaN());
  // The shape is checked first, so that ParseFloat decides the value but not which spellings count
  // as YAML floats.
  if (IsYamlFloat(s)) {
    if (auto f = base::ParseFloat(s)) return base::Value(*f);
  }
  return base::Value(std::string(s));
}

// libyaml counts lines and columns from 0, messages from 1.
std::string Mark(const yaml_mark_t& m) {
  return base::Sprintf("line %v, column %v", m.line + 1, m.column + 1);
}

// Good for one call of Document, since the event stream can not be rewound. libyaml reads the
// input in place, so the text must outlive the Composer. It is not copyable because the destructor
// frees buffers that a copy would share.
class Composer {
 public:
  Composer(std::string_view text, MetaPtr meta, bool any_keys = false) : meta_(std::move(meta)), any_keys_(any_keys) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Composer() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  Composer(const Composer&) = delete;
  Composer& operator=(const Composer&) = delete;

  // A stream that ends at once gives null. Otherwise the root node is composed and the event after
  // it is fetched but not examined, so later documents are not composed.
  base::Result<base::Value> Document() {
    if (auto st = Expect(YAML_STREAM_START_EVENT); !st) return base::Unexpected(st.error());
    if (auto st = Next(); !st) return base::Unexpected(st.error());
    if (event_.type == YAML_STREAM_END_EVENT) return base::Value();
    if (event_.type != YAML_DOCUMENT_START_EVENT) return base::Unexpected(Error("expected a document"));
    if (auto st = Next(); !st) return base::Unexpected(st.error());
    auto v = Node(0);
    if (!v) return base::Unexpected(v.error());
    return std::move(v->value);
  }

 private:
  struct Composed {
    base::Value value;
    // For {x: 1, w: 2} this is 3: the mapping and its two values.
    std::size_t size;  // nodes with aliases expanded
  };

  base::Error Error(std::string_view what) const {
    return base::Errorf("yaml: %v: %v", Mark(event_.start_mark), what);
  }

  // Deleting the previous event frees its strings, so whatever is needed from event_ must be
  // copied out before this is called. On a syntax error no event is held, and the message is built
  // from the parser's own marks.
  base::Status Next() {
    if (has_event_) {
      yaml_event_delete(&event_);
      has_event_ = false;
    }
    if (!yaml_parser_parse(&parser_, &event_)) {
      std::string msg = base::Sprintf("yaml: %v: %v", Mark(parser_.problem_mark),
                                      parser_.problem ? parser_.problem : "syntax error");
      if (parser_.context) msg += base::Sprintf(" (%v at %v)", parser_.context, Mark(parser_.context_mark));
      return base::Unexpected(std::move(msg));
    }
    has_event_ = true;
    return {};
  }

  base::Status Expect(yaml_event_type_t t) {
    if (auto st = Next(); !st) return st;
    if (event_.type != t) return base::Unexpected(Error("unexpected event"));
    return {};
  }

  base::Status Count(std::size_t& total, std::size_t add) const {
    // Testing add first keeps the subtraction from wrapping below zero. With a limit of 1048576
    // and a total of 1048570, adding 6 passes and adding 7 is refused.
    if (add > kMaxNodes || total > kMaxNodes - add) {
      return base::Unexpected(Error(base::Sprintf("document expands to more than %v nodes", kMaxNodes)));
    }
    total += add;
    return {};
  }

  void Anchor(const yaml_char_t* anchor, const Composed& c) {
    if (anchor != nullptr) anchors_[reinterpret_cast<const char*>(anchor)] = c;
  }

  // Composes the node whose first event is current; leaves the event after
  // it current.
  base::Result<Composed> Node(int depth) {
    // The root has depth 0 and each enclosing collection adds one. The check bounds the recursion,
    // and with it the use of the call stack.
    if (depth > kMaxDepth) return base::Unexpected(Error(base::Sprintf("nesting deeper than %v", kMaxDepth)));
    switch (event_.type) {
      case YAML_ALIAS_EVENT: {
        const std::string name = reinterpret_cast<const char*>(event_.data.alias.anchor);
        auto it = anchors_.find(name);
        if (it == anchors_.end()) return base::Unexpected(Error("unknown anchor '" + name + "' referenced"));
        // Carries the full size of the anchored node, so ten aliases to a node of size 11 count as
        // 110. Anchors are stored once their node is complete, so a node can not contain itself:
        // "&a [*a]" fails with an unknown anchor unless an earlier node was named a.
        Composed c = it->second;
        if (auto st = Next(); !st) return base::Unexpected(st.error());
        return c;
      }
      case YAML_SCALAR_EVENT: {
        const auto& sc = event_.data.scalar;
        std::string_view text(reinterpret_cast<const char*>(sc.value), sc.length);
        const std::string_view tag = sc.tag ? reinterpret_cast<const char*>(sc.tag) : "";
        Composed c{base::Value(), 1};
        // Quoted and block scalars are text whatever they spell, as are scalars tagged !!str or
        // "!". Other tags do not affect the typing.
        if (tag == kStrTag || (sc.tag != nullptr && tag == "!") || sc.style != YAML_PLAIN_SCALAR_STYLE) {
          c.value = base::Value(std::string(text));
        } else {
          c.value = TypePlain(text);
        }
        // Tells the mapping case whether the key just composed was a merge key. A quoted "<<" is
        // an ordinary text key.
        is_merge_key_ = sc.style == YAML_PLAIN_SCALAR_STYLE && text == "<<" && (tag.empty() || tag == kMergeTag);
        // Must come before Next, which frees the anchor name that sc points to.
        Anchor(sc.anchor, c);
        if (auto st = Next(); !st) return base::Unexpected(st.error());
        return c;
      }
      case YAML_SEQUENCE_START_EVENT: {
        const yaml_char_t* anchor_raw = event_.data.sequence_start.anchor;
        // Copied because the event that owns the name is gone by the time the sequence is
        // finished.
        const std::string anchor = anchor_raw ? reinterpret_cast<const char*>(anchor_raw) : "";
        if (auto st = Next(); !st) return base::Unexpected(st.error());
        base::ValueList list;
        std::size_t size = 1;
        while (event_.type != YAML_SEQUENCE_END_EVENT) {
          path_.push_back(std::to_string(list.size()));
          auto e = Node(depth + 1);
          path_.pop_back();
          if (!e) return e;
          // Checked after each element, so an oversized list is refused while it grows and not
          // once it is complete.
          if (auto st = Count(size, e->size); !st) return base::Unexpected(st.error());
          list.push_back(std::move(e->value));
        }
        if (auto st = Next(); !st) return base::Unexpected(st.error());
        Composed c{base::Value(std::move(list)), size};
        if (!anchor.empty()) anchors_[anchor] = c;
        return c;
      }
      case YAML_MAPPING_START_EVENT: {
        const yaml_char_t* anchor_raw = event_.data.mapping_start.anchor;
        const std::string anchor = anchor_raw ? reinterpret_cast<const char*>(anchor_raw) : "";
        if (auto st = Next(); !st) return base::Unexpected(st.error());
        base::ValueMap map;
        std::vector<base::Value> merges;
        // With any_keys_, the entries in document order, kept for a mapping
        // that has a key other than a text.
        std::vector<std::pair<base::Value, base::Value>> entries;
        bool other_keys = false;
        std::size_t size = 1;
        while (event_.type != YAML_MAPPING_END_EVENT) {
          const yaml_mark_t key_mark = event_.start_mark;
          is_merge_key_ = false;
          auto k = Node(depth + 1);
          if (!k) return k;
          // Read at once, because any scalar inside the value overwrites the flag.
          const bool merge = is_merge_key_;
          // Refused before the value is read, so the error points at the key.
          if (!merge && !k->value.IsString() && !any_keys_) return base::Unexpected(KeyError(key_mark));
          path_.push_back(merge || !k->value.IsString() ? std::string() : std::string(k->value.AsString()));
          auto v = Node(depth + 1);
          path_.pop_back();
          if (!v) return v;
          // Merged values are counted too, so "<<" can not be used to get around the limit.
          if (auto st = Count(size, v->size); !st) return base::Unexpected(st.error());
          if (merge) {
            // Set aside until the mapping ends, so that explicit keys win even when "<<" is
            // written before them.
            merges.push_back(std::move(v->value));
            continue;
          }
          if (any_keys_) {
            other_keys = other_keys || !k->value.IsString();
            // Has to copy the value before the line below moves it into the map.
            entries.emplace_back(k->value, v->value);
          }
          // When a text key is repeated, the value written last stays in the map.
          if (k->value.IsString()) map[k->value.AsString()] = std::move(v->value);
        }
        if (auto st = Next(); !st) return base::Unexpected(st.error());
        // Explicit keys win over merged ones; earlier merged maps over later.
        for (const auto& m : merges) {
          if (auto st = MergeInto(map, m); !st) return base::Unexpected(st.error());
        }
        // By now map holds explicit and merged text keys together. Those not found among the
        // entries came from a merge and are appended after the written ones.
        if (other_keys) {
          for (const auto& [k, v] : map) {
            const bool explicit_key = std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
              return e.first.IsString() && e.first.AsString() == k;
            });
            if (!explicit_key) entries.emplace_back(base::Value(k), v);
          }
          auto obj = std::make_shared<AnyKeyMap>();
          obj->entries = std::move(entries);
          Composed c{base::Value(std::shared_ptr<const base::Object>(std::move(obj))), size};
          if (!anchor.empty()) anchors_[anchor] = c;
          return c;
        }
        Composed c{base::Value(std::move(map)), size};
        if (!anchor.empty()) anchors_[anchor] = c;
        return c;
      }
      default:
        return base::Unexpected(Error("unexpected event"));
    }
  }

  // Keys must be texts (the normalizer accepts no others): the error names
  // the mapping's path and source, and where the key stands.
  base::Error KeyError(const yaml_mark_t& mark) const {
    std::string path;
    for (const auto& p : path_) {
      if (!path.empty()) path += '.';
      path += p;
    }
    return RaiseKeyInvalidTypeMergeAt(path, meta_.get(), "map[interface {}]interface {}", Mark(mark));
  }

  // Relies on emplace leaving existing keys alone. With k: 0 written and [{x: 1}, {x: 2, z: 2}]
  // merged, x becomes 1, the second x is dropped and z is added.
  base::Status MergeInto(base::ValueMap& map, const base::Value& src) const {
    auto one = [&](const base::Value& m) -> base::Status {
      const auto* mm = m.IfMap();
      if (mm == nullptr) return base::Unexpected(Error("map merge requires map or sequence of maps as the value"));
      for (const auto& [k, v] : *mm) map.emplace(k, v);
      return {};
    };
    if (const auto* l = src.IfList()) {
      for (const auto& m : *l) {
        if (auto st = one(m); !st) return st;
      }
      return {};
    }
    return one(src);
  }

  yaml_parser_t parser_{};
  yaml_event_t event_{};
  // True while event_ holds memory that yaml_event_delete must free.
  bool has_event_ = false;
  bool is_merge_key_ = false;
  // Finished nodes by anchor name. A name defined again replaces the earlier node for the aliases
  // that follow.
  std::map<std::string, Composed> anchors_;
  // Used for the source in key errors; null for Parse and ParseAnyKeys.
  MetaPtr meta_;
  bool any_keys_ = false;
  // Keys and indexes from the root to the node being composed.
  std::vector<std::string> path_;
};

base::Result<base::Value> ParseWith(std::string_view text, MetaPtr meta) {
  Composer c(text, std::move(meta));
  return c.Document();
}

}  // namespace

base::Result<base::Value> Parse(std::string_view text) { return ParseWith(text, nullptr); }

base::Result<base::Value> ParseAnyKeys(std::string_view text) {
  Composer c(text, nullptr, true);
  return c.Document();
}

base::Result<ConfigPtr> NewConfig(std::string_view text, const OptionList& opts) {
  // The metadata is needed already here, so that a refused key can name its source before any
  // Config exists.
  auto v = ParseWith(text, MakeOptions(opts).meta);
  if (!v) return base::Unexpected(v.error());
  return Config::NewFrom(*v, opts);
}

base::Result<ConfigPtr> NewConfigWithFile(const std::string& path, const OptionList& opts) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Unexpected(base::Errorf("open %v: %v", path, std::strerror(errno)));
  std::ostringstream buf;
  // An empty file sets the fail bit of buf and not the bad bit of in, so it passes on as an empty
  // document.
  buf << in.rdbuf();
  if (in.bad()) return base::Unexpected(base::Errorf("read %v: %v", path, std::strerror(errno)));
  OptionList all{MetaData(Meta{path})};
  all.insert(all.end(), opts.begin(), opts.end());
  // The temporary string lives until NewConfig returns, which covers the whole time the parser
  // reads from it.
  return NewConfig(buf.str(), all);
}

}  // namespace vine::yaml
