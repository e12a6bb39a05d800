#pragma once

// The process-wide tree of named metrics. Components create variables under
// dotted names in a Registry and keep updating them; readers walk a registry
// with a Visitor. Registries nest: a registry is itself a variable.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/value.h"

namespace keelson::monitoring {

// Visibility of an entry. A visit shows an entry only when the visit's mode
// is at least the entry's mode.
enum class Mode : std::uint8_t { Reported = 0, Full = 1 };

// "reported", "full", or "Mode(N)" for any other value.
std::string ToString(Mode m);

// Settings of a registry or of one variable. Records are shared by reference
// between a registry, its intermediate registries and the variables created
// in it without options of their own.
struct Options {
  bool publish_expvar = false;
  Mode mode = Mode::Full;
};
using OptionsRef = std::shared_ptr<const Options>;

// An option maps an options record to a new one; lists apply left to right.
using Option = Options (*)(Options);
using OptionList = std::initializer_list<Option>;

Options IgnorePublishExpvar(Options o);
Options Report(Options o);
Options DoNotReport(Options o);

// The interface through which a registry is read. Unsigned values that do
// not fit a signed 64-bit integer arrive through OnUint, so a visitor sees
// every counter's full range.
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

// Everything a registry holds.
class Var {
 public:
  virtual ~Var() = default;
  virtual void Visit(Mode mode, Visitor& v) = 0;
};

// Called once per reported value with its dotted name; the value is a bool,
// int, uint, float, string, list of strings, or null.
using KeyValueCallback = std::function<void(const std::string& name, const base::Value& value)>;

class Registry final : public Var {
 public:
  // Prefer the free NewRegistry and Registry::NewRegistry; a registry must be
  // owned by a shared_ptr to be added anywhere.
  Registry(std::string name, OptionsRef opts);

  // A child registry named fullName(this, name), added under name; a dotted
  // name creates intermediate registries, a used name is a programming error.
  std::shared_ptr<Registry> NewRegistry(std::string_view name, OptionList opts = {});

  // The registry at the dotted name, made as NewRegistry would when it is
  // missing. Lookup and creation are one step, so components that start on
  // several threads at once can share a registry without racing to make it;
  // a variable under the name is a programming error.
  std::shared_ptr<Registry> GetOrNewRegistry(std::string_view name, OptionList opts = {});

  // Stores v under the dotted name with mode; a used name (or a path through
  // a variable) is a programming error: "name <segment> already used".
  void Add(std::string_view name, std::shared_ptr<Var> v, Mode mode);

  // The entry at the dotted name, or null when any segment is missing or a
  // segment before the last is no registry.
  std::shared_ptr<Var> Get(std::string_view name) const;
  std::shared_ptr<Registry> GetRegistry(std::string_view name) const;

  // Removes the entry and prunes intermediate registries that became empty;
  // missing names are ignored.
  void Remove(std::string_view name);

  // A new child registry at the dotted name in place of whatever is there,
  // in one step: a restarted component starts from zero without a moment in
  // which the name is free for another to take.
  std::shared_ptr<Registry> ReplaceRegistry(std::string_view name, OptionList opts = {});
  // Removes the entry only while it is expected (one step, so an entry that
  // replaced it stays); true when it was removed.
  bool RemoveIf(std::string_view name, const Var* expected);

  // Drops every entry; refused when the registry publishes its variables.
  base::Status Clear();

  void Visit(Mode mode, Visitor& v) override;
  void Do(Mode mode, const KeyValueCallback& cb);

  const std::string& Name() const { return name_; }
  const OptionsRef& Opts() const { return opts_; }

  // Used by the variable constructors: adds v with the record resolved from
  // this registry's options and opts; when the record says so, publishes the
  // variable's text form (computed when read) under its full name.
  void AddVar(std::string_view name, std::shared_ptr<Var> v, OptionList opts,
              std::function<std::string()> published = {});

 private:
  struct Entry {
    std::shared_ptr<Var> var;
    Mode mode;
    bool is_registry;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Segments = std::span<const std::string_view>;

  base::Status AddNames(Segments segs, std::shared_ptr<Var> v, const OptionsRef& opts, bool replace = false);
  base::Result<std::shared_ptr<Var>> FindNames(Segments segs) const;
  // expected: remove only that entry; null removes any.
  bool RemoveNames(Segments segs, const Var* expected = nullptr);
  bool Empty() const;

  mutable std::shared_mutex mu_;
  const std::string name_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
  const OptionsRef opts_;
};

// A free-standing registry: empty name, no entries.
std::shared_ptr<Registry> NewRegistry(OptionList opts = {});

// The root registry of the statistics (also the namespace "stats").
Registry& Default();
std::shared_ptr<Registry> DefaultRef();

// Do on Default.
void Do(Mode mode, const KeyValueCallback& cb);

// The visit this thread is in: one number for every variable that one
// outermost Registry::Visit reaches, a new one for the next visit, 0 outside
// any. Function variables that read one costly source share a reading within
// a visit by it.
std::uint64_t CurrentVisit();

// Splits a dotted name at every "."; empty segments count.
std::vector<std::string_view> SplitName(std::string_view name);

}  // namespace keelson::monitoring

template <>
struct base::Formatter<keelson::monitoring::Mode> {
  static void Format(std::string& out, const FormatSpec& s, keelson::monitoring::Mode m) {
    detail::FormatText(out, s, keelson::monitoring::ToString(m));
  }
  static std::string TypeName(keelson::monitoring::Mode) { return "monitoring.Mode"; }
};
