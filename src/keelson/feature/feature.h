#pragma once

// Named factories grouped by namespace, filed while the program initialises
// and looked up by start-up code later. Namespaces and names match
// case-insensitively.

#include <any>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace keelson::feature {

enum class Stability : int { Undefined = 0, Stable = 1, Beta = 2, Experimental = 3 };

// "Undefined", "Stable", "Beta", "Experimental", or "Stability(N)".
std::string ToString(Stability s);

class Describer {
 public:
  virtual ~Describer() = default;
  virtual std::string Doc() const = 0;
  virtual std::string FullName() const = 0;
  virtual feature::Stability Stability() const = 0;
};

class Details final : public Describer {
 public:
  Details(std::string full_name, std::string doc, feature::Stability stability)
      : name_(std::move(full_name)), stability_(stability), doc_(std::move(doc)) {}

  std::string Doc() const override { return doc_; }
  std::string FullName() const override { return name_; }
  feature::Stability Stability() const override { return stability_; }
  // "name: %s, description: %s (%s)", with "deprecated, " before the
  // stability when Deprecated is set.
  std::string String() const;

  bool Deprecated = false;
  std::string Info;

 private:
  std::string name_;
  feature::Stability stability_;
  std::string doc_;
};

std::shared_ptr<Details> NewDetails(std::string full_name, std::string doc, Stability stability);

// A factory of any type with an identity, so that registering the same
// feature twice can be told from registering another one under its name.
// A function pointer is its own identity; other callables name theirs.
class Factory {
 public:
  Factory() = default;
  template <class R, class... A>
  Factory(R (*fn)(A...)) {
    if (fn) {
      value_ = fn;
      id_ = reinterpret_cast<const void*>(fn);
    }
  }
  template <class T>
  static Factory WithIdentity(T value, const void* id) {
    Factory f;
    f.value_ = std::move(value);
    f.id_ = id;
    return f;
  }

  bool Absent() const { return !value_.has_value(); }
  // The factory when it is of type T, else null.
  template <class T>
  const T* As() const {
    return std::any_cast<T>(&value_);
  }
  bool SameOperation(const Factory& o) const { return id_ != nullptr && id_ == o.id_; }

 private:
  std::any value_;
  const void* id_ = nullptr;
};

class Featurable {
 public:
  virtual ~Featurable() = default;
  virtual std::shared_ptr<const Describer> Description() const = 0;
  virtual const feature::Factory& Factory() const = 0;
  virtual std::vector<std::shared_ptr<const Featurable>> Features() const = 0;
  virtual std::string Name() const = 0;
  virtual std::string Namespace() const = 0;
  virtual std::string String() const = 0;
};

class Feature final : public Featurable, public std::enable_shared_from_this<Feature> {
 public:
  Feature(std::string ns, std::string name, feature::Factory factory, std::shared_ptr<const Describer> description)
      : namespace_(std::move(ns)),
        name_(std::move(name)),
        factory_(std::move(factory)),
        description_(std::move(description)) {}

  std::shared_ptr<const Describer> Description() const override { return description_; }
  const feature::Factory& Factory() const override { return factory_; }
  // Only the feature itself.
  std::vector<std::shared_ptr<const Featurable>> Features() const override;
  std::string Name() const override { return name_; }
  std::string Namespace() const override { return namespace_; }
  // "%s/%s (description: %s)".
  std::string String() const override;

 private:
  std::string namespace_;
  std::string name_;
  feature::Factory factory_;
  std::shared_ptr<const Describer> description_;
};

std::shared_ptr<Feature> New(std::string ns, std::string name, Factory factory,
                             std::shared_ptr<const Describer> description);

class Registry {
 public:
  // The same feature again succeeds without change; another one under a
  // taken name fails.
  base::Status Register(std::shared_ptr<const Featurable> f);
  base::Result<std::shared_ptr<const Featurable>> Lookup(std::string_view ns, std::string_view name) const;
  // Every feature of the namespace, in no fixed order.
  base::Result<std::vector<std::shared_ptr<const Featurable>>> LookupAll(std::string_view ns) const;

 private:
  using Names = std::unordered_map<std::string, std::shared_ptr<const Featurable>>;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Names> namespaces_;
};

std::unique_ptr<Registry> NewRegistry();

// The process-wide registry.
Registry& GlobalRegistry();
base::Status Register(std::shared_ptr<const Featurable> f);
// Register, a failure stopping the program.
void MustRegister(std::shared_ptr<const Featurable> f);

}  // namespace keelson::feature

template <>
struct base::Formatter<keelson::feature::Stability> {
  static void Format(std::string& out, const FormatSpec& s, keelson::feature::Stability v) {
    detail::FormatText(out, s, keelson::feature::ToString(v));
  }
  static std::string TypeName(keelson::feature::Stability) { return "feature.Stability"; }
};
