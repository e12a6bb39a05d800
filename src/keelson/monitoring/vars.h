#pragma once

// The variable kinds of a registry and the helpers that function variables
// report through.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "keelson/monitoring/registry.h"

namespace keelson::monitoring {

// Counters sit on every event's path: one lock-free read-modify-write, and a
// cache line of their own so that per-task counters do not share lines.
class alignas(64) Int final : public Var {
 public:
  std::int64_t Get() const { return v_.load(); }
  void Set(std::int64_t v) { v_.store(v); }
  void Add(std::int64_t d) { v_.fetch_add(d); }
  void Sub(std::int64_t d) { v_.fetch_sub(d); }
  void Inc() { v_.fetch_add(1); }
  void Dec() { v_.fetch_sub(1); }
  void Visit(Mode mode, Visitor& v) override;

 private:
  std::atomic<std::int64_t> v_{0};
};

// Unsigned arithmetic wraps; the full 64-bit value is reported.
class alignas(64) Uint final : public Var {
 public:
  std::uint64_t Get() const { return v_.load(); }
  void Set(std::uint64_t v) { v_.store(v); }
  void Add(std::uint64_t d) { v_.fetch_add(d); }
  void Sub(std::uint64_t d) { v_.fetch_sub(d); }
  void Inc() { v_.fetch_add(1); }
  void Dec() { v_.fetch_sub(1); }
  void Visit(Mode mode, Visitor& v) override;

 private:
  std::atomic<std::uint64_t> v_{0};
};

class Bool final : public Var {
 public:
  bool Get() const { return v_.load(); }
  void Set(bool b) { v_.store(b); }
  void Visit(Mode mode, Visitor& v) override;

 private:
  std::atomic<bool> v_{false};
};

class String final : public Var {
 public:
  std::string Get() const;
  void Set(std::string s);
  void Clear();
  void Fail(const base::Error& err);
  void Visit(Mode mode, Visitor& v) override;

 private:
  mutable std::shared_mutex mu_;
  std::string s_;
};

// Reports exactly one thing after the key the registry sent: one value, or
// one group OnRegistryStart ... OnRegistryFinished with keyed values inside.
using VisitFunc = std::function<void(Mode mode, Visitor& v)>;

class FuncVar final : public Var {
 public:
  explicit FuncVar(VisitFunc f) : f_(std::move(f)) {}
  // A report of anything but one value or one balanced group would shift
  // every name after it, so it is a programming error.
  void Visit(Mode mode, Visitor& v) override;

 private:
  VisitFunc f_;
};

// Each constructor creates the variable with value zero in r (null means
// Default) under the dotted name; a used name is a programming error.
std::shared_ptr<Int> NewInt(Registry* r, std::string_view name, OptionList opts = {});
std::shared_ptr<Uint> NewUint(Registry* r, std::string_view name, OptionList opts = {});
std::shared_ptr<Bool> NewBool(Registry* r, std::string_view name, OptionList opts = {});
std::shared_ptr<String> NewString(Registry* r, std::string_view name, OptionList opts = {});
// A function variable is never published. With the option Report it is
// visited in both modes; the function is told the visit's mode, so a value
// that must be consumed only once (error texts) can drain on Reported visits
// alone.
void NewFunc(Registry* r, std::string_view name, VisitFunc f, OptionList opts = {});

// One named value or group, for function variables and other reporters.
void ReportNamespace(Visitor& v, std::string_view name, const std::function<void()>& f);
void ReportString(Visitor& v, std::string_view name, std::string_view s);
void ReportBool(Visitor& v, std::string_view name, bool b);
void ReportInt(Visitor& v, std::string_view name, std::int64_t i);
// OnInt when the value fits a signed 64-bit integer, OnUint otherwise.
void ReportUint(Visitor& v, std::string_view name, std::uint64_t u);
void ReportFloat(Visitor& v, std::string_view name, double f);
void ReportStringSlice(Visitor& v, std::string_view name, std::span<const std::string> list);

// Use counts of names; entries are never deleted.
class UniqueList {
 public:
  void Add(std::string_view item);
  void Remove(std::string_view item);
  // A group: "count" (the sum of all counts) and "names" (items above zero).
  void Report(Mode mode, Visitor& v);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::int64_t> list_;
};

std::shared_ptr<UniqueList> NewUniqueList();

// The error texts a component gathers between two reports, reported as the
// group {"errMessage": every distinct text followed by ";"}. Only a Reported
// visit (the heartbeat's) empties the set; Full visits (the metrics log
// reporter, the stats endpoint) read it without taking it away. Without a
// heartbeat nothing drains it, so it keeps the newest kMaxTexts distinct
// texts and drops the oldest.
class ErrorTexts {
 public:
  static constexpr std::size_t kMaxTexts = 1000;

  void Record(std::string text);
  void Report(Mode mode, Visitor& v);
  // The joined texts; empties the set when drain is set.
  std::string Joined(bool drain);

 private:
  std::mutex mu_;
  std::set<std::string> texts_;
  std::deque<std::set<std::string>::iterator> order_;  // oldest first
};

}  // namespace keelson::monitoring
