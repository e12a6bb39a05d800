#pragma once

// agentkit's own tree of named metric variables, separate from the
// framework's registry: nothing of the agent's reporting ever sees it.
// Registries nest (a registry is itself a variable); dotted names create
// unnamed intermediate registries, and removal prunes the ones it empties.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace agentkit::monitoring {

// A variable added with mode m is seen by visits in modes >= m.
enum class Mode : std::uint8_t { Reported = 0, Full = 1 };

// "Reported", "Full", or "Mode(N)".
std::string ToString(Mode m);

struct Options {
  bool publish_expvar = false;
  Mode mode = Mode::Full;
};
using OptionsRef = std::shared_ptr<const Options>;
using Option = Options (*)(Options);
using OptionList = std::initializer_list<Option>;

Options IgnorePublishExpvar(Options o);

// "name unknown"
const base::Error& ErrNotFound();
// "name does not point to a valid variable"
const base::Error& ErrInvalidName();

class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual void OnBool(bool b) = 0;
  virtual void OnFloat(double f) = 0;
  virtual void OnInt(std::int64_t i) = 0;
  virtual void OnUint(std::uint64_t u) = 0;
  virtual void OnKey(std::string_view key) = 0;
  virtual void OnRegistryFinished() = 0;
  virtual void OnRegistryStart() = 0;
  virtual void OnString(std::string_view s) = 0;
  virtual void OnStringSlice(std::span<const std::string> list) = 0;
};

class Var {
 public:
  virtual ~Var() = default;
  virtual void Visit(Mode mode, Visitor& v) = 0;
};

// Called with each reported value: null, bool, int, uint, float, text or a
// list of texts.
using KeyValueCallback = std::function<void(const std::string& name, const base::Value& value)>;

// Reports every value with its dotted name ("g.m" for the member m of a
// group g). A value visited with no level open is reported under "".
class KeyValueVisitor final : public Visitor {
 public:
  explicit KeyValueVisitor(KeyValueCallback cb) : cb_(std::move(cb)) {}
  void OnBool(bool b) override { report(b); }
  void OnFloat(double f) override { report(f); }
  void OnInt(std::int64_t i) override { report(i); }
  void OnUint(std::uint64_t u) override { report(u); }
  void OnKey(std::string_view key) override { level_.emplace_back(key); }
  void OnRegistryFinished() override {
    if (!level_.empty()) level_.pop_back();
  }
  void OnRegistryStart() override {}
  void OnString(std::string_view s) override { report(std::string(s)); }
  void OnStringSlice(std::span<const std::string> list) override {
    base::ValueList l;
    l.reserve(list.size());
    for (const std::string& s : list) l.emplace_back(s);
    report(base::Value(std::move(l)));
  }
  void OnNil() { report(base::Value()); }

 private:
  void report(base::Value v);

  KeyValueCallback cb_;
  std::vector<std::string> level_;
};

class Registry final : public Var {
 public:
  Registry(std::string name, OptionsRef opts);

  // A child named "<this name>.<name>" (just name under an unnamed parent),
  // added under name. A used name stops the process ("name %v already
  // used").
  std::shared_ptr<Registry> NewRegistry(std::string_view name, OptionList opts = {});
  // A used name, or a path through a variable, stops the process.
  void Add(std::string_view name, std::shared_ptr<Var> v, Mode mode);

  // The variable at the dotted name: null for a missing last segment;
  // ErrNotFound for a missing earlier one; ErrInvalidName for a path
  // through a variable.
  base::Result<std::shared_ptr<Var>> Find(std::string_view name) const;
  std::shared_ptr<Var> Get(std::string_view name) const;
  std::shared_ptr<Registry> GetRegistry(std::string_view name) const;

  // Removes the entry and the registries that it leaves empty on the way;
  // a missing name does nothing.
  void Remove(std::string_view name);
  // Drops every entry; refused for a registry that publishes its variables.
  base::Status Clear();

  void Visit(Mode mode, Visitor& v) override;
  void Do(Mode mode, const KeyValueCallback& cb);

  const std::string& Name() const { return name_; }
  const OptionsRef& Opts() const { return opts_; }

 private:
  struct Entry {
    std::shared_ptr<Var> var;
    Mode mode;
    Registry* registry;  // var as a registry, or null
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Segments = std::span<const std::string_view>;

  base::Status addNames(Segments segs, std::shared_ptr<Var> v, const OptionsRef& opts);
  base::Result<std::shared_ptr<Var>> findNames(Segments segs) const;
  void removeNames(Segments segs);

  mutable std::shared_mutex mu_;
  const std::string name_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
  const OptionsRef opts_;
};

// agentkit's root registry (empty name, default options); also the
// namespace "stats".
Registry& Default();
std::shared_ptr<Registry> DefaultRef();

class Namespace {
 public:
  std::shared_ptr<Registry> GetRegistry() const;
  void SetRegistry(std::shared_ptr<Registry> r);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Registry> registry_;
};

// The namespace of that name, made (without a registry) on first use.
Namespace& GetNamespace(std::string_view name);

}  // namespace agentkit::monitoring
