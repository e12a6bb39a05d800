/*
 * Converts event fields to configured types and copies or renames them. New unpacks and checks the
 * settings; the processor's Run then works in two passes. The first reads and converts each entry
 * into a slot without touching the event, and the second writes the filled slots through a
 * journal. Because of this split a conversion error leaves the event as it was, and each entry
 * sees the values from before the run, not another entry's output. The conversion functions return
 * a value or an error, and Run decides from fail_on_error whether that error ends the run or skips
 * the entry.
 */
#include "keelson/processors/convert/convert.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/jsontext.h"
#include "base/record.h"
#include "base/strconv.h"
#include "keelson/processors/edit/edit.h"

namespace keelson::processors::convert {

namespace {

// The values index dataTypeNames, so both lists must keep the same order and length; mode and
// modeNames are tied in the same way.
enum class dataType : std::uint8_t { unset, Integer, Long, Float, Double, String, Boolean, IP };
constexpr std::array<std::string_view, 8> dataTypeNames = {"[unset]", "integer", "long",    "float",
                                                           "double",  "string",  "boolean", "ip"};

enum class mode : std::uint8_t { copyMode, renameMode };
constexpr std::array<std::string_view, 2> modeNames = {"copy", "rename"};

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed: tolower is undefined for negative char values, which
  // non-ASCII bytes can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct DataType {
  dataType v = dataType::unset;
  // Matches without regard to case by lowering the text first; the error shows the lowered form,
  // so "Foo" is reported as foo.
  base::Status Unpack(const std::string& text) {
    const std::string l = lower(text);
    for (std::size_t i = 0; i < dataTypeNames.size(); ++i) {
      if (dataTypeNames[i] == l) {
        v = static_cast<dataType>(i);
        return {};
      }
    }
    return base::Unexpected(base::Errorf("invalid data type: %v", l));
  }
  std::string_view Name() const { return dataTypeNames[static_cast<std::size_t>(v)]; }
};

struct Mode {
  mode v = mode::copyMode;
  base::Status Unpack(const std::string& text) {
    const std::string l = lower(text);
    for (std::size_t i = 0; i < modeNames.size(); ++i) {
      if (modeNames[i] == l) {
        v = static_cast<mode>(i);
        return {};
      }
    }
    return base::Unexpected(base::Errorf("invalid mode: %v", l));
  }
  std::string_view Name() const { return modeNames[static_cast<std::size_t>(v)]; }
};

struct field {
  std::string from;
  std::string to;
  DataType type;
  static constexpr auto Fields() {
    return std::tuple{base::Field("From", &field::from).Config("from").Validate("required"),
                      base::Field("To", &field::to).Config("to"), base::Field("Type", &field::type).Config("type")};
  }
  // An entry with neither would only write the value back onto its source.
  base::Status Validate() const {
    if (to.empty() && type.v == dataType::unset) {
      return base::Unexpected(base::Error("each field must have a 'to' or a 'type'"));
    }
    return {};
  }
};

struct config {
  std::vector<field> fields;
  std::string tag;
  bool ignore_missing = false;
  bool fail_on_error = true;
  Mode mode;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Fields", &config::fields).Config("fields").Validate("required"),
                      base::Field("Tag", &config::tag).Config("tag"),
                      base::Field("IgnoreMissing", &config::ignore_missing).Config("ignore_missing"),
                      base::Field("FailOnError", &config::fail_on_error).Config("fail_on_error"),
                      base::Field("Mode", &config::mode).Config("mode")};
  }
};

// ErrRange travels as the reason, so a range failure can be told from other errors without reading
// the text.
base::Error rangeFailure(const base::Value& v, std::string_view target) {
  return base::Error::WithReason(base::Sprintf("%v is out of range for %s", v, target), base::ErrRange);
}

base::Error invalidConversion(const base::Value& v, std::string_view target) {
  return base::Errorf("invalid conversion of [%T] to %s", v, target);
}

// A float truncated toward zero when the result fits Int; NaN and values
// outside fail.
template <class Int>
base::Result<std::int64_t> truncate(const base::Value& src, double f, std::string_view target) {
  // 2^31 and 2^63 are exact in a double; the range is [-2^n, 2^n).
  constexpr double kLimit = -static_cast<double>(std::numeric_limits<Int>::min());
  // Truncation comes before the range test, so 2147483647.9 still fits 32 bits as 2147483647, and
  // -2147483648.9 as -2147483648.
  const double t = std::trunc(f);
  // The test must precede the cast, which is undefined for a value outside the range. The upper
  // bound is exclusive: for 64 bits the maximum itself would round up to 2^63 as a double and let
  // that through.
  if (std::isnan(f) || !(t >= -kLimit && t < kLimit)) return base::Unexpected(rangeFailure(src, target));
  return static_cast<std::int64_t>(t);
}

// The result must fit 32 bits but is stored as a 64-bit integer. Text, signed, unsigned and float
// input are accepted; other kinds fail.
base::Result<base::Value> toInteger(const base::Value& v) {
  using base::Kind;
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  switch (v.kind()) {
    case Kind::kString: {
      auto i = base::ParseInt(v.AsString());
      if (!i) return base::Unexpected(i.error());
      if (*i < lo || *i > hi) return base::Unexpected(rangeFailure(v, "integer"));
      return base::Value(*i);
    }
    case Kind::kInt:
      if (v.AsInt() < lo || v.AsInt() > hi) return base::Unexpected(rangeFailure(v, "integer"));
      return base::Value(v.AsInt());
    case Kind::kUint:
      if (v.AsUint() > static_cast<std::uint64_t>(hi)) return base::Unexpected(rangeFailure(v, "integer"));
      return base::Value(static_cast<std::int64_t>(v.AsUint()));
    case Kind::kFloat: {
      auto i = truncate<std::int32_t>(v, v.AsFloat(), "integer");
      if (!i) return base::Unexpected(i.error());
      return base::Value(*i);
    }
    default: return base::Unexpected(invalidConversion(v, "integer"));
  }
}

base::Result<base::Value> toLong(const base::Value& v) {
  using base::Kind;
  switch (v.kind()) {
    case Kind::kString: {
      auto i = base::ParseInt(v.AsString());
      if (!i) return base::Unexpected(i.error());
      return base::Value(*i);
    }
    case Kind::kInt: return v;
    case Kind::kUint:
      // Checked before the cast: 2^63 and above have no signed 64-bit value.
      if (v.AsUint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return base::Unexpected(rangeFailure(v, "long"));
      }
      return base::Value(static_cast<std::int64_t>(v.AsUint()));
    case Kind::kFloat: {
      auto i = truncate<std::int64_t>(v, v.AsFloat(), "long");
      if (!i) return base::Unexpected(i.error());
      return base::Value(*i);
    }
    default: return base::Unexpected(invalidConversion(v, "long"));
  }
}

// No output can encode NaN or an infinity: such a result fails here rather
// than losing the event there.
base::Error nonFinite(double f) {
  return base::Error::WithReason(base::Sprintf("%v is not a finite number", f), base::ErrRange);
}

// single: rounded to 32-bit precision; a finite value beyond its range fails,
// and so does a result that is not finite.
base::Result<base::Value> toFloating(const base::Value& v, bool single) {
  using base::Kind;
  double f = 0;
  switch (v.kind()) {
    case Kind::kString: {
      auto d = base::ParseFloat(v.AsString());
      if (!d) return base::Unexpected(d.error());
      f = *d;
      break;
    }
    // Integers beyond 2^53 may lose their last digits: 9007199254740993 becomes 9007199254740992.
    case Kind::kInt: f = static_cast<double>(v.AsInt()); break;
    case Kind::kUint: f = static_cast<double>(v.AsUint()); break;
    case Kind::kFloat: f = v.AsFloat(); break;
    default: return base::Unexpected(invalidConversion(v, "float"));
  }
  // Tested for both widths, and before the narrowing check, so an infinity is reported as not
  // finite instead of out of range.
  if (!std::isfinite(f)) return base::Unexpected(nonFinite(f));
  if (!single) return base::Value(f);
  // Must come before the cast to float, which is undefined beyond the float range. 3.5e38 fails
  // here, as FLT_MAX is about 3.4e38.
  if (std::fabs(f) > static_cast<double>(FLT_MAX)) {
    return base::Unexpected(rangeFailure(v, "float"));
  }
  return base::Value(static_cast<float>(f));
}

base::Result<base::Value> toString(const base::Value& v) {
  if (v.IsString()) return v;
  // Null is refused here; otherwise it would be printed as text like any other value.
  if (v.IsNull()) return base::Unexpected(base::Error("invalid conversion of [null] to string"));
  return base::Value(base::Sprintf("%v", v));
}

base::Result<base::Value> toBoolean(const base::Value& v) {
  if (v.kind() == base::Kind::kBool) return v;
  if (!v.IsString()) return base::Unexpected(invalidConversion(v, "boolean"));
  auto b = base::ParseBool(v.AsString());
  if (!b) return base::Unexpected(b.error());
  return base::Value(*b);
}

// Only validates: the result is the original text, not a normalised address.
base::Result<base::Value> toIP(const base::Value& v) {
  if (!v.IsString()) return base::Unexpected(invalidConversion(v, "IP"));
  const std::string s(v.AsString());
  // 16 bytes hold an IPv6 address; an IPv4 one uses the first 4.
  unsigned char buf[16];
  // inet_pton refuses leading zeros in IPv4 parts and zone suffixes.
  if (inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1) return v;
  return base::Unexpected(base::Error("value is not a valid IP address"));
}

base::Result<base::Value> transformType(dataType t, const base::Value& v) {
  switch (t) {
    case dataType::Integer: return toInteger(v);
    case dataType::Long: return toLong(v);
    case dataType::Float: return toFloating(v, true);
    case dataType::Double: return toFloating(v, false);
    case dataType::String: return toString(v);
    case dataType::Boolean: return toBoolean(v);
    case dataType::IP: return toIP(v);
    case dataType::unset: break;
  }
  return v;
}

class processor final : public Processor {
 public:
  explicit processor(config cfg) : cfg_(std::move(cfg)) {}

  RunResult Run(drift::Event* event) override {
    // One slot per entry, on the stack for the usual few; none marks a
    // skipped entry.
    std::array<std::optional<base::Value>, 8> inline_values;
    std::vector<std::optional<base::Value>> more;
    std::optional<base::Value>* values = inline_values.data();
    if (cfg_.fields.size() > inline_values.size()) {
      more.resize(cfg_.fields.size());
      values = more.data();
    }
    for (std::size_t i = 0; i < cfg_.fields.size(); ++i) {
      const field& f = cfg_.fields[i];
      auto v = event->GetValue(f.from);
      if (!v) {
        // ignore_missing covers only an absent key. Any other read error still goes by
        // fail_on_error.
        if (cfg_.ignore_missing && edit::IsKeyNotFound(v.error())) continue;
        if (cfg_.fail_on_error) return RunResult::Fail(event, convertError(f, "field [" + f.from + "] is missing", v.error()));
        continue;
      }
      if (f.type.v == dataType::unset) {
        values[i] = std::move(*v);
        continue;
      }
      auto converted = transformType(f.type.v, *v);
      if (!converted) {
        if (cfg_.fail_on_error) {
          return RunResult::Fail(event,
                                 convertError(f, base::Sprintf("unable to convert value [%v]", *v), converted.error()));
        }
        continue;
      }
      values[i] = std::move(*converted);
    }

    // A failed single write changes nothing; with more entries the journal
    // gives back what the earlier writes changed.
    edit::Journal journal(event, cfg_.fail_on_error && cfg_.fields.size() > 1);
    // With a = 1, b = 2 and two untyped copy entries, a to b and b to a, the slots hold 1 and 2
    // and the fields end up swapped; reading while writing would leave 1 in both.
    for (std::size_t i = 0; i < cfg_.fields.size(); ++i) {
      if (!values[i]) continue;
      const field& f = cfg_.fields[i];
      // No target: the result replaces the source in place, in either mode, and the delete for
      // renaming is not reached.
      if (f.to.empty()) {
        (void)journal.Put(f.from, std::move(*values[i]));
        continue;
      }
      // Copying keeps the source, so the target gets a clone; renaming gives it up, so the value
      // can be moved.
      base::Value out = cfg_.mode.v == mode::copyMode ? values[i]->Clone() : std::move(*values[i]);
      if (auto st = journal.Put(f.to, std::move(out)); !st) {
        if (cfg_.fail_on_error) {
          // Undo first, so that the event returned with the error holds none of this run's earlier
          // writes.
          journal.Rollback();
          return RunResult::Fail(event, convertError(f, "failed to put field [" + f.to + "]", st.error()));
        }
        // The source stays: its value did not reach the target.
        continue;
      }
      // Deleted only after the write succeeded, so a failed rename does not lose the value.
      if (cfg_.mode.v == mode::renameMode) (void)journal.Delete(f.from);
    }
    return RunResult::Ok(event);
  }

  // Builds the JSON by hand in a fixed key order; names go through AppendJSONString so that quotes
  // in them are escaped.
  std::string String() const override {
    std::string out = "convert={\"Fields\":[";
    for (std::size_t i = 0; i < cfg_.fields.size(); ++i) {
      const field& f = cfg_.fields[i];
      if (i > 0) out += ',';
      out += "{\"From\":";
      base::AppendJSONString(out, f.from);
      out += ",\"To\":";
      base::AppendJSONString(out, f.to);
      out += ",\"Type\":";
      base::AppendJSONString(out, f.type.Name());
      out += '}';
    }
    out += "],\"Tag\":";
    base::AppendJSONString(out, cfg_.tag);
    out += base::Sprintf(",\"IgnoreMissing\":%v,\"FailOnError\":%v,\"Mode\":", cfg_.ignore_missing, cfg_.fail_on_error);
    base::AppendJSONString(out, cfg_.mode.Name());
    return out + "}";
  }

 private:
  // Tag and target appear only when set. An entry from a to b as integer reads "failed in
  // processor.convert: conversion of field [a] to type [integer] with target field [b] failed: "
  // and then the message, with the cause attached.
  base::Error convertError(const field& f, const std::string& message, const base::Error& cause) const {
    std::string text = "failed in processor.convert";
    if (!cfg_.tag.empty()) text += " with instance_id=" + cfg_.tag;
    text += ": conversion of field [" + f.from + "] to type [" + std::string(f.type.Name()) + "]";
    if (!f.to.empty()) text += " with target field [" + f.to + "]";
    text += " failed: " + message;
    return base::Error(std::move(text), cause);
  }

  config cfg_;
};

}  // namespace

base::Result<ProcessorPtr> New(const common::Config& section) {
  config cfg;
  // The lambda gathers both kinds of failure so that they share one wrapping below.
  auto st = [&]() -> base::Status {
    if (auto st = section.Unpack(&cfg); !st) return st;
    for (std::size_t i = 0; i < cfg.fields.size(); ++i) {
      // The setting name carries the entry's index, so the second entry is checked as fields.1.to.
      if (auto st = common::CheckTargetSetting(cfg.fields[i].to, base::Sprintf("fields.%d.to", i)); !st) return st;
    }
    return {};
  }();
  if (!st) return base::Unexpected(base::Error("fail to unpack the convert processor configuration", st.error()));
  return std::make_shared<processor>(std::move(cfg));
}

void Register() {
  // One flag for all callers, so repeated or concurrent calls register the plugin once.
  static std::once_flag once;
  std::call_once(once, [] { RegisterPlugin("convert", New); });
}

}  // namespace keelson::processors::convert
