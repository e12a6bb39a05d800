/*
 * Rebuilds an event's fields as a new tree of plain maps, lists and primitives, and offers
 * read-only checks that tell whether the rebuild would change anything. The conversion is a
 * recursion in which Map and Normalize call each other, while one shared path of segments tracks
 * the current position for messages. The checks mirror the conversion's rules kind by kind, so a
 * change to what the conversion alters has to be made in them as well.
 */
#include "keelson/common/generic_event.h"

#include "keelson/logp/logp.h"

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace keelson::common {

using base::Kind;
using base::Value;
using base::ValueList;
using base::ValueMap;

namespace {

struct Segment {
  // Views a key of the input map, so a segment must be popped before that map goes away; for a
  // list index it is empty and index counts instead.
  std::string_view key;
  std::size_t index;
  bool is_index;
};

// The key path is kept as segments; its text is built only for an error.
class Normalizer {
 public:
  explicit Normalizer(std::vector<base::Error>* errors) : errors_(errors) { path_.reserve(10); }

  // A null result drops the entry, whether the input was null or Normalize gave up on the value.
  // The path is pushed before and popped after the nested call, so it names the value at hand
  // whenever Fail runs.
  ValueMap Map(const ValueMap& in) {
    ValueMap out;
    for (const auto& [k, v] : in) {
      path_.push_back(Segment{k, 0, false});
      Value n = Normalize(v);
      path_.pop_back();
      if (!n.IsNull()) {
        out.emplace_hint(out.end(), k, std::move(n));
      } else if (logp::IsDebug("event")) {
        // The key was popped above, so it goes back on just for the message, and only when debug
        // output is on.
        path_.push_back(Segment{k, 0, false});
        logp::Debug("event", "Dropped nil value from event where key=%v", PathText());
        path_.pop_back();
      }
    }
    return out;
  }

 private:
  static bool IsPlain(const Value& v) {
    switch (v.kind()) {
      case Kind::kBool:
      case Kind::kInt:
      case Kind::kUint:
      case Kind::kFloat:
      case Kind::kString: return true;
      default: return false;
    }
  }

  Value Normalize(const Value& v) {
    switch (v.kind()) {
      case Kind::kNull:
      case Kind::kBool:
      case Kind::kInt:
      case Kind::kUint:
      case Kind::kFloat:
      case Kind::kString: return v;
      // The instant stays the same, as unix_nanos is kept; only the zone offset becomes zero.
      case Kind::kTime: return Value(base::Timestamp{v.AsTime().unix_nanos, 0});
      case Kind::kMap: return Value(Map(v.AsMap()));
      case Kind::kList: {
        const ValueList& l = v.AsList();
        bool plain = true;
        // A list with nothing to convert is returned as it is. One null is enough to take the slow
        // path: [1, null] is rebuilt element by element and comes out equal, because nulls in
        // lists are kept.
        for (const Value& e : l) plain = plain && IsPlain(e);
        if (plain) return v;
        ValueList out;
        out.reserve(l.size());
        for (std::size_t i = 0; i < l.size(); ++i) {
          path_.push_back(Segment{{}, i, true});
          out.push_back(Normalize(l[i]));
          path_.pop_back();
        }
        return Value(std::move(out));
      }
      case Kind::kObject: return Object(v);
    }
    return Value();
  }

  // The text form wins over the JSON form. A jsontransform::Number offers both, so a number still
  // held as "3" becomes the text "3", not a float.
  Value Object(const Value& v) {
    const base::Object* o = v.IfObject();
    if (auto text = o->Text()) return Value(std::move(*text));
    if (auto json = o->Json()) {
      ValueMap out;
      if (auto s = Decode(*json, out); !s) {
        Fail(base::Error(base::Sprintf("key=%v: error converting %T to MapStr", PathText(), v),
                         base::Error("error unmarshalling from JSON", s.error())));
      }
      return Value(std::move(out));
    }
    Fail(base::Errorf("key=%v: error unsupported type=%T value=%#v", PathText(), v, v));
    return Value();
  }

  // The decoded map is not normalised again: numbers are floats, nested
  // objects plain maps.
  static Value FromJSON(const nlohmann::json& j) {
    switch (j.type()) {
      case nlohmann::json::value_t::null: return Value();
      case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_unsigned:
      // Integers pass through a double too, so beyond 2^53 they may round: 9007199254740993
      // becomes 9007199254740992.
      case nlohmann::json::value_t::number_float: return Value(j.get<double>());
      case nlohmann::json::value_t::string: return Value(j.get<std::string>());
      case nlohmann::json::value_t::array: {
        ValueList l;
        l.reserve(j.size());
        for (const auto& e : j) l.push_back(FromJSON(e));
        return Value(std::move(l));
      }
      case nlohmann::json::value_t::object: {
        ValueMap m;
        for (const auto& [k, e] : j.items()) m.insert_or_assign(k, FromJSON(e));
        return Value(std::move(m));
      }
      default: return Value();
    }
  }

  static base::Status Decode(const std::string& text, ValueMap& out) {
    // With exceptions turned off, a syntax error comes back as a discarded value instead of being
    // thrown. out is filled only after both checks pass.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return base::Unexpected("invalid JSON text");
    if (!j.is_object()) return base::Unexpected("JSON value is not an object");
    for (const auto& [k, e] : j.items()) out.insert_or_assign(k, FromJSON(e));
    return {};
  }

  // Keys and list positions are joined alike: key a, index 2, key b reads "a.2.b".
  std::string PathText() const {
    std::string out;
    for (const Segment& s : path_) {
      if (!out.empty()) out += '.';
      if (s.is_index) {
        out += std::to_string(s.index);
      } else {
        out += s.key;
      }
    }
    return out;
  }

  void Fail(base::Error e) {
    if (errors_) errors_->push_back(std::move(e));
  }

  std::vector<base::Error>* errors_;
  std::vector<Segment> path_;
};

}  // namespace

// Absent fields give false, since the conversion would turn them into an empty map; a map that is
// present but empty gives true.
bool IsFlatGeneric(const MapStr& fields) {
  if (fields.IsNull()) return false;
  for (const auto& [k, v] : fields.Map()) {
    switch (v.kind()) {
      case Kind::kBool:
      case Kind::kInt:
      case Kind::kUint:
      case Kind::kFloat:
      case Kind::kString: break;
      default: return false;
    }
  }
  return true;
}

namespace {

bool GenericValue(const Value& v, bool inMap);

// Plain values, the most of every event, are decided here without a call.
bool GenericMap(const ValueMap& m) {
  for (const auto& [k, v] : m) {
    switch (v.kind()) {
      case Kind::kBool:
      case Kind::kInt:
      case Kind::kUint:
      case Kind::kFloat:
      case Kind::kString: continue;
      case Kind::kMap: {
        const ValueMap& inner = v.AsMap();
        // A plain frozen map (one an input or a processor shares) was decided
        // when it froze.
        if (inner.plain()) continue;
        // An unfrozen map with another holder could still be changed through that holder, so it
        // needs the copy. A frozen one may be shared, but its contents are still checked.
        if ((!inner.frozen() && inner.shared()) || !GenericMap(inner)) return false;
        continue;
      }
      default:
        if (!GenericValue(v, true)) return false;
    }
  }
  return true;
}

bool GenericValue(const Value& v, bool inMap) {
  switch (v.kind()) {
    // The conversion drops a null from a map but keeps it in a list, so the answer depends on the
    // container.
    case Kind::kNull: return !inMap;
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat:
    case Kind::kString: return true;
    case Kind::kTime: return v.AsTime().offset_seconds == 0;
    case Kind::kObject: return false;
    case Kind::kMap: {
      const ValueMap& m = v.AsMap();
      return (m.frozen() || !m.shared()) && GenericMap(m);
    }
    case Kind::kList: {
      // A list of plain values is kept as it is; any other is copied.
      const ValueList& l = v.AsList();
      bool plain = true;
      for (const Value& e : l) {
        const Kind k = e.kind();
        plain = plain && k != Kind::kNull && k != Kind::kList && k != Kind::kMap && k != Kind::kTime && k != Kind::kObject;
      }
      // This comes before the sharing test because Normalize returns such a list uncopied even
      // when it is shared, so converting would not separate it from its other holders.
      if (plain) return true;
      if (!l.frozen() && l.shared()) return false;
      for (const Value& e : l) {
        if (!GenericValue(e, false)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

bool IsGeneric(const MapStr& fields) {
  // The top-level map follows the same rule as nested ones: held alone, or frozen.
  if (fields.IsNull() || (fields.Handle()->shared() && !fields.Frozen())) return false;
  return GenericMap(fields.Map());
}

MapStr ConvertToGenericEvent(const MapStr& fields, std::vector<base::Error>* errors) {
  if (fields.IsNull()) return MapStr();
  std::vector<base::Error> local;
  std::vector<base::Error>* collected = errors ? errors : &local;
  // The caller's vector may already hold errors. With two there and one added here, the warning
  // below counts and lists just the new one. Without a vector the errors go to local, so the
  // warning is still logged.
  const std::size_t before = collected->size();
  Normalizer n(collected);
  MapStr out(n.Map(fields.Map()));
  if (collected->size() > before) {
    std::vector<std::string> texts;
    for (std::size_t i = before; i < collected->size(); ++i) texts.push_back((*collected)[i].Text());
    logp::Warn("Unsuccessful conversion to generic event: %v errors: %v, event=%#v", texts.size(), texts,
               Value(fields.Map()));
  }
  return out;
}

}  // namespace keelson::common
