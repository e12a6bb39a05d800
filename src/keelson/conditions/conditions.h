#pragma once

// Conditions: predicates over the fields of an event, compiled once from a
// condition section (equals, contains, regexp, range, has_fields, network,
// or, and, not) and then checked against any number of events. A built
// condition is immutable and may be checked by several threads at once; a
// check never fails (an unsuitable field gives false) and allocates nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "base/value.h"
#include "keelson/common/mapstr.h"
#include "keelson/common/match/matcher.h"
#include "keelson/drift/event.h"

namespace keelson::conditions {

// What a condition reads: values by dotted key. An error means the field is
// absent.
class ValuesMap {
 public:
  virtual ~ValuesMap() = default;
  virtual base::Result<base::Value> GetValue(std::string_view key) const = 0;
  // The value at key without copying it where the map holds it in place;
  // computed values are stored in scratch. nullptr when the field is absent.
  virtual const base::Value* Lookup(std::string_view key, base::Value& scratch) const;
};

// A field map seen as a ValuesMap; it must outlive the view.
class MapStrValues final : public ValuesMap {
 public:
  explicit MapStrValues(const common::MapStr& m) : m_(m) {}
  base::Result<base::Value> GetValue(std::string_view key) const override { return m_.GetValue(key); }
  const base::Value* Lookup(std::string_view key, base::Value& scratch) const override;

 private:
  const common::MapStr& m_;
};

// An event seen as a ValuesMap, with the event's key routing ("@timestamp",
// "@metadata...", "@tag_..."); it must outlive the view.
class EventValues final : public ValuesMap {
 public:
  explicit EventValues(const drift::Event& e) : e_(e) {}
  base::Result<base::Value> GetValue(std::string_view key) const override { return e_.GetValue(key); }
  const base::Value* Lookup(std::string_view key, base::Value& scratch) const override;

 private:
  const drift::Event& e_;
};

class Condition {
 public:
  virtual ~Condition() = default;
  virtual bool Check(const ValuesMap& values) const = 0;
  virtual std::string String() const = 0;
};

using ConditionPtr = std::shared_ptr<const Condition>;

// A field map of a comparing operator: nested maps and lists are flattened
// into dotted keys, so {response: {status: {code: 200}}} and
// {response.status.code: 200} are the same map.
struct Fields {
  base::ValueMap fields;

  // Fails with "wrong type, expect map" unless raw is a map.
  base::Status Unpack(const base::Value& raw);
};

// One condition section. Of the operators it holds, the first in member
// order decides; the others are ignored.
struct Config {
  // Shared pointers mark what the section gives (null: absent).
  std::shared_ptr<conditions::Fields> equals;
  std::shared_ptr<conditions::Fields> contains;
  std::shared_ptr<conditions::Fields> regexp;
  std::shared_ptr<conditions::Fields> range;
  std::shared_ptr<std::vector<std::string>> has_fields;
  std::shared_ptr<base::ValueMap> network;
  std::vector<Config> or_;
  std::vector<Config> and_;
  std::shared_ptr<Config> not_;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Equals", &Config::equals).Config("equals"),
        base::Field("Contains", &Config::contains).Config("contains"),
        base::Field("Regexp", &Config::regexp).Config("regexp"),
        base::Field("Range", &Config::range).Config("range"),
        base::Field("HasFields", &Config::has_fields).Config("has_fields"),
        base::Field("Network", &Config::network).Config("network"),
        base::Field("OR", &Config::or_).Config("or"),
        base::Field("AND", &Config::and_).Config("and"),
        base::Field("NOT", &Config::not_).Config("not"),
    };
  }
};

// No section gives no condition (nullptr) and no error. Logs "New condition
// %v" at debug level on "conditions" when it builds one.
base::Result<ConditionPtr> NewCondition(const Config* config);
base::Result<std::vector<ConditionPtr>> NewConditionList(const std::vector<Config>& configs);

base::Result<ConditionPtr> NewEqualsCondition(const base::ValueMap& fields);
// One matcher per field, each text compiled with compile; name is the
// operator's ("contains" or "regexp").
using CompileFunc = base::Result<common::match::Matcher> (*)(std::string_view);
base::Result<ConditionPtr> NewMatcherCondition(std::string_view name, const base::ValueMap& fields,
                                               CompileFunc compile);
base::Result<ConditionPtr> NewRangeCondition(const base::ValueMap& fields);
base::Result<ConditionPtr> NewNetworkCondition(const base::ValueMap& fields);
ConditionPtr NewHasFieldsCondition(std::vector<std::string> fields);
ConditionPtr NewOrCondition(std::vector<ConditionPtr> conditions);
ConditionPtr NewAndCondition(std::vector<ConditionPtr> conditions);
ConditionPtr NewNotCondition(ConditionPtr inner);

// Any integer kind, signed values sign-extended; otherwise "unknown type %T
// passed to ExtractInt".
base::Result<std::uint64_t> ExtractInt(const base::Value& v);
// A number, or a text parsed as a float (the parser's error when it is not).
base::Result<double> ExtractFloat(const base::Value& v);
base::Result<std::string> ExtractString(const base::Value& v);
base::Result<bool> ExtractBool(const base::Value& v);

}  // namespace keelson::conditions
