/*
 * Declares condition classes that share one interface: Check tests a set of values and String
 * renders the condition as text. The leaf kinds keep their operands in maps or lists handed to the
 * constructor, while Or, And and Not hold other conditions, so that conditions nest into a tree.
 * Both methods are const, and no class offers a way to change its operands after construction.
 */
#pragma once

// The condition kinds behind NewCondition.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "keelson/common/match/matcher.h"
#include "keelson/conditions/conditions.h"
#include "keelson/conditions/network.h"
#include "keelson/logp/logp.h"

namespace keelson::conditions {

using FieldMap = std::map<std::string, base::Value, std::less<>>;

class Equals final : public Condition {
 public:
  struct Expected {
    // Integers of every kind compare by their 64-bit pattern.
    std::variant<std::uint64_t, std::string, bool> v;
    base::Value configured;  // for String only
  };
  explicit Equals(std::map<std::string, Expected, std::less<>> fields);
  bool Check(const ValuesMap& values) const override;
  std::string String() const override;

 private:
  // The transparent comparator lets a lookup take a string_view without building a std::string for
  // it.
  std::map<std::string, Expected, std::less<>> fields_;
  logp::Logger log_;
};

class Matcher final : public Condition {
 public:
  Matcher(std::string name, std::map<std::string, common::match::Matcher, std::less<>> matchers,
          std::map<std::string, std::string, std::less<>> raw);
  bool Check(const ValuesMap& values) const override;
  std::string String() const override;

 private:
  std::string name_;
  std::map<std::string, common::match::Matcher, std::less<>> matchers_;
  std::map<std::string, std::string, std::less<>> raw_;
  logp::Logger log_;
};

class Range final : public Condition {
 public:
  // Each bound is optional so that an absent one stays distinct from a bound of 0. The four are
  // independent, and the type itself does not stop gte and gt from both being set.
  struct Bounds {
    std::optional<double> gte, gt, lte, lt;
  };
  explicit Range(std::map<std::string, Bounds, std::less<>> fields);
  bool Check(const ValuesMap& values) const override;
  std::string String() const override;

 private:
  std::map<std::string, Bounds, std::less<>> fields_;
  logp::Logger log_;
};

class HasFields final : public Condition {
 public:
  explicit HasFields(std::vector<std::string> fields) : fields_(std::move(fields)) {}
  bool Check(const ValuesMap& values) const override;
  std::string String() const override;

 private:
  std::vector<std::string> fields_;
};

class Network final : public Condition {
 public:
  explicit Network(std::map<std::string, NetworkMatcher, std::less<>> fields);
  bool Check(const ValuesMap& values) const override;
  std::string String() const override;

 private:
  std::map<std::string, NetworkMatcher, std::less<>> fields_;
  logp::Logger log_;
};

class Or final : public Condition {
 public:
  explicit Or(std::vector<ConditionPtr> conditions) : conditions_(std::move(conditions)) {}
  bool Check(const ValuesMap& values) const override;
  std::string String() const override;

 private:
  std::vector<ConditionPtr> conditions_;
};

class And final : public Condition {
 public:
  explicit And(std::vector<ConditionPtr> conditions) : conditions_(std::move(conditions)) {}
  bool Check(const ValuesMap& values) const override;
  std::string String() const override;

 private:
  std::vector<ConditionPtr> conditions_;
};

// Inverts one condition. The inner pointer must be non-null, because Check and String both
// dereference it without a test.
class Not final : public Condition {
 public:
  explicit Not(ConditionPtr inner) : inner_(std::move(inner)) {}
  bool Check(const ValuesMap& values) const override { return !inner_->Check(values); }
  // Only the prefix is added, with no parentheses: an inner text of "a" gives "!a", and a nested
  // Not gives "!!a".
  std::string String() const override { return "!" + inner_->String(); }

 private:
  ConditionPtr inner_;
};

}  // namespace keelson::conditions
