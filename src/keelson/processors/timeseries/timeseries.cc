/*
 * Gives time-series events a 64-bit number that is equal for events with the same dimension
 * values. Construction walks the mapping once and reduces it to a set of exact names and a list of
 * prefixes. Run then flattens an event's fields, hashes the dimension ones as pairs of key and
 * value, and joins the pairs by exclusive-or, so their order has no effect. Byte order and mixing
 * steps are part of the result: altering them gives existing series new instances.
 */
#include "keelson/processors/timeseries/timeseries.h"

#include <bit>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "base/format.h"
#include "keelson/common/cfgwarn/cfgwarn.h"

namespace keelson::processors::timeseries {

namespace {

constexpr std::uint64_t kOffsetBasis = 14695981039346656037ULL;
constexpr std::uint64_t kPrime = 1099511628211ULL;

// Multiplies before the exclusive-or, which is FNV-1; swapping the two steps would give FNV-1a and
// other hashes. Empty input returns h unchanged.
std::uint64_t fnv1(const void* data, std::size_t n, std::uint64_t h = kOffsetBasis) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    h *= kPrime;
    h ^= p[i];
  }
  return h;
}

// The shifts put the low byte first whatever the machine's byte order; 1 becomes a byte 1 followed
// by seven zero bytes.
std::uint64_t fnv1LE(std::uint64_t v) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  return fnv1(b, 8);
}

// Order counts: a fills bytes 0 to 7 and b bytes 8 to 15, so swapping the arguments feeds other
// bytes to the hash.
std::uint64_t combine(std::uint64_t a, std::uint64_t b) {
  unsigned char buf[16];
  for (int i = 0; i < 8; ++i) {
    buf[i] = static_cast<unsigned char>(a >> (8 * i));
    buf[8 + i] = static_cast<unsigned char>(b >> (8 * i));
  }
  return fnv1(buf, 16);
}

class processor final : public Processor {
 public:
  processor(std::set<std::string, std::less<>> dims, std::vector<std::string> prefixes)
      : dims_(std::move(dims)), prefixes_(std::move(prefixes)) {}

  RunResult Run(drift::Event* event) override {
    if (!event->time_series) return RunResult::Ok(event);
    std::uint64_t h = 0;
    if (!event->fields.IsNull()) {
      for (const auto& [key, value] : event->fields.Flatten()) {
        if (!isDimension(key)) continue;
        auto v = Hash(value);
        // Returns before the insert below, so a failing event gets no new instance.
        if (!v) return RunResult::Fail(event, v.error());
        h ^= combine(fnv1(key.data(), key.size()), *v);
      }
    } else {
      // Null fields become an empty map so that the insert below has a map to write to; h stays 0.
      event->fields = common::MapStr();
    }
    event->fields.Map().insert_or_assign("timeseries", base::Value(base::ValueMap{{"instance", base::Value(h)}}));
    return RunResult::Ok(event);
  }
  std::string String() const override { return "timeseries"; }

 private:
  bool isDimension(std::string_view key) const {
    if (dims_.contains(key)) return true;
    for (const std::string& p : prefixes_) {
      if (key.starts_with(p)) return true;
    }
    return false;
  }

  std::set<std::string, std::less<>> dims_;
  std::vector<std::string> prefixes_;
};

// An explicit dimension flag beats the type, so a keyword with dimension: false stays out.
bool isDimension(const mapping::Field& f) {
  if (f.Dimension) return *f.Dimension;
  return f.Type == "keyword" || (f.Type == "object" && f.ObjectType == "keyword");
}

// Verdicts of false are stored too, so a later duplicate without overwrite cannot turn a name or
// prefix on. A field with members files nothing itself and just lends its name to theirs.
void populate(const mapping::Fields& fields, const std::string& parent, std::map<std::string, bool>& names,
              std::map<std::string, bool>& prefixes) {
  for (const mapping::Field& f : fields) {
    const std::string name = parent.empty() ? f.Name : parent + "." + f.Name;
    if (!f.Members.empty()) {
      populate(f.Members, name, names, prefixes);
      continue;
    }
    if (f.Type == "object") {
      // The prefix has to end at a dot: labels.* is cut to "labels." and metrics grows to
      // "metrics.", so a key such as labelsx does not fall under labels.
      std::string prefix = name;
      while (!prefix.empty() && prefix.back() == '*') prefix.pop_back();
      if (!prefix.ends_with('.')) prefix += '.';
      if (!prefixes.contains(prefix) || f.Overwrite) prefixes[prefix] = isDimension(f);
      continue;
    }
    if (!names.contains(name) || f.Overwrite) names[name] = isDimension(f);
  }
}

}  // namespace

base::Result<std::uint64_t> Hash(const base::Value& v) {
  switch (v.kind()) {
    case base::Kind::kNull: return fnv1LE(0);
    case base::Kind::kBool: {
      const unsigned char b = v.AsBool() ? 1 : 0;
      return fnv1(&b, 1);
    }
    // The cast turns -1 into 18446744073709551615, while a non-negative number hashes alike as
    // signed or unsigned.
    case base::Kind::kInt: return fnv1LE(static_cast<std::uint64_t>(v.AsInt()));
    case base::Kind::kUint: return fnv1LE(v.AsUint());
    case base::Kind::kFloat: return fnv1LE(std::bit_cast<std::uint64_t>(v.AsFloat()));
    case base::Kind::kString: return fnv1(v.AsString().data(), v.AsString().size());
    // Folding from 0 makes positions matter and leaves an empty list at 0.
    case base::Kind::kList: {
      std::uint64_t r = 0;
      for (const base::Value& e : v.AsList()) {
        auto h = Hash(e);
        if (!h) return h;
        r = combine(r, *h);
      }
      return r;
    }
    case base::Kind::kMap: {
      std::uint64_t r = 0;
      for (const auto& [k, e] : v.AsMap()) {
        auto h = Hash(e);
        if (!h) return h;
        // Key and value are bound together before the exclusive-or, so exchanging the values of
        // two keys feeds different pairs into the result.
        r ^= combine(fnv1(k.data(), k.size()), *h);
      }
      return r;
    }
    case base::Kind::kTime: {
      // Stable for equal time stamps: the instant, then its offset.
      const base::Timestamp& t = v.AsTime();
      return combine(fnv1LE(static_cast<std::uint64_t>(t.unix_nanos)),
                     fnv1LE(static_cast<std::uint64_t>(static_cast<std::int64_t>(t.offset_seconds))));
    }
    case base::Kind::kObject:
      // A value with a text form (a JSON number kept as its literal) hashes
      // as that text.
      if (auto text = v.IfObject()->Text()) return fnv1(text->data(), text->size());
      return base::Unexpected(base::Errorf("unknown kind to hash: %s", v.IfObject()->TypeName()));
  }
  return base::Unexpected(base::Errorf("unknown kind to hash: %s", base::KindName(v.kind())));
}

ProcessorPtr NewTimeSeriesProcessor(const mapping::Fields& fields) {
  common::cfgwarn::Experimental("timeseries.instance field is experimental");
  std::map<std::string, bool> names, prefixFlags;
  populate(fields, "", names, prefixFlags);
  std::set<std::string, std::less<>> dims;
  for (const auto& [name, on] : names) {
    if (on) dims.insert(name);
  }
  std::vector<std::string> prefixes;
  for (const auto& [prefix, on] : prefixFlags) {
    if (on) prefixes.push_back(prefix);
  }
  return std::make_shared<processor>(std::move(dims), std::move(prefixes));
}

}  // namespace keelson::processors::timeseries
