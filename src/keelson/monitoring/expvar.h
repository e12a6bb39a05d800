#pragma once

// The process-wide list of published variables: named values whose text is
// computed when read. Registries publish into it only when their options ask
// for it, which no registry of the agent does; readers merge it into
// snapshots on request.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "keelson/monitoring/registry.h"

namespace keelson::monitoring {

class Expvar {
 public:
  virtual ~Expvar() = default;
  // The JSON text of the value.
  virtual std::string String() const = 0;
};

class ExpvarInt final : public Expvar {
 public:
  std::int64_t Value() const { return v_.load(); }
  void Set(std::int64_t v) { v_.store(v); }
  void Add(std::int64_t d) { v_.fetch_add(d); }
  std::string String() const override;

 private:
  std::atomic<std::int64_t> v_{0};
};

class ExpvarFloat final : public Expvar {
 public:
  double Value() const { return v_.load(); }
  void Set(double v) { v_.store(v); }
  std::string String() const override;

 private:
  std::atomic<double> v_{0};
};

class ExpvarMap final : public Expvar {
 public:
  void Set(std::string key, std::shared_ptr<Expvar> v);
  // In ascending key order.
  void Do(const std::function<void(const std::string&, const Expvar&)>& f) const;
  std::string String() const override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Expvar>, std::less<>> vars_;
};

// Any other published value: its text is the function's result.
class ExpvarFunc final : public Expvar {
 public:
  explicit ExpvarFunc(std::function<std::string()> f) : f_(std::move(f)) {}
  std::string String() const override { return f_(); }

 private:
  std::function<std::string()> f_;
};

// The published form of a registry variable; VisitExpvars skips these, since
// the registry itself reports the variable.
class VarExpvar final : public Expvar {
 public:
  explicit VarExpvar(std::function<std::string()> f) : f_(std::move(f)) {}
  std::string String() const override { return f_(); }

 private:
  std::function<std::string()> f_;
};

// Publishing a used name is a programming error.
void Publish(std::string_view name, std::shared_ptr<Expvar> v);
std::shared_ptr<Expvar> GetExpvar(std::string_view name);
// Every published variable, in ascending name order.
void DoExpvars(const std::function<void(const std::string&, const Expvar&)>& f);

// A JSON string literal (base::AppendJSONString): <, > and & as \u003c,
// \u003e, \u0026, bytes that are not UTF-8 as U+FFFD.
std::string JsonQuote(std::string_view s);

}  // namespace keelson::monitoring
