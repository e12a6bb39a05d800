#pragma once

// What a state store backend offers the front end: a registry that opens the
// store of a name, and the store that keeps the keys and their values. Values
// travel type-erased: a caller's value is converted into the stored table of
// values on demand, and a stored table into the caller's target.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"
#include "keelson/common/typeconv/typeconv.h"

namespace keelson::statestore::backend {

// A caller's value: writes its stored form into the given empty table.
using From = std::function<base::Status(base::ValueMap* out)>;
// A caller's target: fills itself from a stored table.
using To = std::function<base::Status(const base::ValueMap& in)>;

// The From and To of any convertible type; they refer to v, which must
// outlive the call they are passed to.
template <class T>
From FromValue(const T& v) {
  return [&v](base::ValueMap* out) { return common::typeconv::Convert(out, v); };
}
template <class T>
To ToTarget(T* to) {
  return [to](const base::ValueMap& in) { return common::typeconv::Convert(to, in); };
}

// One stored value, as handed to Each.
class ValueDecoder {
 public:
  virtual ~ValueDecoder() = default;
  virtual base::Status Decode(const To& to) const = 0;
  template <class T>
  base::Status DecodeInto(T* to) const {
    return Decode(ToTarget(to));
  }
};

// Returns whether to go on; a failure ends the walk and is returned.
using EachFn = std::function<base::Result<bool>(const std::string& key, const ValueDecoder& value)>;

// The stored keys and values of one name; safe for concurrent use.
class Store {
 public:
  virtual ~Store() = default;
  virtual base::Status Close() = 0;
  virtual base::Status Each(const EachFn& fn) = 0;
  virtual base::Status Get(std::string_view key, const To& to) = 0;
  virtual base::Result<bool> Has(std::string_view key) = 0;
  virtual base::Status Remove(std::string_view key) = 0;
  virtual base::Status Set(std::string_view key, const From& from) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Opens, creating when needed, the store of the name.
  virtual base::Result<std::shared_ptr<Store>> Access(std::string_view name) = 0;
  virtual base::Status Close() = 0;
};

}  // namespace keelson::statestore::backend
