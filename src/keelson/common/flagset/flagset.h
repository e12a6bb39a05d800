#pragma once

// A small set of named command-line flags. Packages register their flags on
// the process-wide set when they start; the command tree takes the set over,
// calls Set for every occurrence in order and shows Type and the default text
// in its help. Flag values are objects of their own (Value), so a flag can
// collect repeated occurrences or write into a configuration tree.

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace keelson::common::flagset {

// The value behind one flag.
class Value {
 public:
  virtual ~Value() = default;
  // One occurrence on the command line.
  virtual base::Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // The type name shown in help ("string", "bool", "setting=value").
  virtual std::string Type() const = 0;
  // Boolean flags may be given without a value ("-e").
  virtual bool IsBool() const { return false; }
};

// The set's record of one flag.
struct Flag {
  std::string name;
  std::string usage;
  std::shared_ptr<Value> value;
  std::string def_value;  // the default text shown in help
};

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registers value under name; a name used twice is a programming error.
  Flag& Var(std::shared_ptr<Value> value, std::string_view name, std::string_view usage);
  // A boolean flag holding def until set.
  std::shared_ptr<const bool> Bool(std::string_view name, bool def, std::string_view usage);

  // nullptr when no flag has that name.
  Flag* Lookup(std::string_view name);
  const Flag* Lookup(std::string_view name) const;

  // Sets the named flag as one occurrence on the command line.
  base::Status Set(std::string_view name, std::string_view text);

  // Reads flags from args (without the program name) up to the first
  // argument that is not a flag or up to "--"; gives the remaining arguments.
  // Accepted forms: -name, --name, -name=value, --name=value and, for flags
  // that are not boolean, -name value.
  base::Result<std::vector<std::string>> Parse(std::span<const std::string> args);

  // Every flag, in name order.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

 private:
  std::map<std::string, Flag, std::less<>> flags_;
};

// The process-wide set.
FlagSet& CommandLine();

}  // namespace keelson::common::flagset
