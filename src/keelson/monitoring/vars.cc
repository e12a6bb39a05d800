/*
 * Implements the variables a registry visits, the checks on function variables, and two collectors
 * that can report through them. The New functions for plain values register a variable and return
 * a shared pointer through which the caller updates it. On a visit such a variable makes one
 * visitor call, while a function variable runs its function behind a checking visitor. The named
 * Report helpers send a key and then its value or group, so a function variable can use them only
 * inside a group it has opened.
 */
#include "keelson/monitoring/vars.h"

#include <limits>

#include "base/format.h"
#include "keelson/monitoring/expvar.h"

namespace keelson::monitoring {

namespace {

Registry& Or(Registry* r) { return r ? *r : Default(); }

template <class T>
std::shared_ptr<T> AddNew(Registry* r, std::string_view name, OptionList opts,
                          std::function<std::string(const T&)> text) {
  auto v = std::make_shared<T>();
  // The text function holds a weak pointer, so it does not keep the variable alive; once the
  // variable is gone, the text is the JSON word null.
  std::weak_ptr<T> weak = v;
  Or(r).AddVar(name, v, opts, [weak, text = std::move(text)]() -> std::string {
    auto p = weak.lock();
    return p ? text(*p) : std::string("null");
  });
  return v;
}

}  // namespace

void Int::Visit(Mode, Visitor& v) { v.OnInt(Get()); }

void Uint::Visit(Mode, Visitor& v) {
  const std::uint64_t u = Get();
  // 9223372036854775807 still goes out through OnInt and the next number through OnUint, so the
  // cast cannot change the value.
  if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    v.OnInt(static_cast<std::int64_t>(u));
  } else {
    v.OnUint(u);
  }
}

void Bool::Visit(Mode, Visitor& v) { v.OnBool(Get()); }

std::string String::Get() const {
  std::shared_lock lock(mu_);
  return s_;
}

void String::Set(std::string s) {
  std::unique_lock lock(mu_);
  s_ = std::move(s);
}

void String::Clear() { Set(std::string()); }

void String::Fail(const base::Error& err) { Set(err.Text()); }

void String::Visit(Mode, Visitor& v) {
  // The visitor gets a view of s_ itself, so the lock is held through the call to keep Set from
  // changing the text. The visitor must not call Set on this variable.
  std::shared_lock lock(mu_);
  v.OnString(s_);
}

std::shared_ptr<Int> NewInt(Registry* r, std::string_view name, OptionList opts) {
  return AddNew<Int>(r, name, opts, [](const Int& i) { return std::to_string(i.Get()); });
}

std::shared_ptr<Uint> NewUint(Registry* r, std::string_view name, OptionList opts) {
  return AddNew<Uint>(r, name, opts, [](const Uint& u) { return std::to_string(u.Get()); });
}

std::shared_ptr<Bool> NewBool(Registry* r, std::string_view name, OptionList opts) {
  return AddNew<Bool>(r, name, opts,
                      [](const Bool& b) { return std::string(b.Get() ? "true" : "false"); });
}

std::shared_ptr<String> NewString(Registry* r, std::string_view name, OptionList opts) {
  return AddNew<String>(r, name, opts, [](const String& s) { return JsonQuote(s.Get()); });
}

namespace {

// Passes a function variable's report on and checks its shape.
class ShapeCheck final : public Visitor {
 public:
  explicit ShapeCheck(Visitor& v) : v_(v) {}

  void OnBool(bool b) override { value(), v_.OnBool(b); }
  void OnFloat(double f) override { value(), v_.OnFloat(f); }
  void OnInt(std::int64_t i) override { value(), v_.OnInt(i); }
  void OnUint(std::uint64_t u) override { value(), v_.OnUint(u); }
  void OnString(std::string_view s) override { value(), v_.OnString(s); }
  void OnStringSlice(std::span<const std::string> list) override { value(), v_.OnStringSlice(list); }
  void OnKey(std::string_view key) override {
    // The variable's key has already been sent, so one at depth 0 would be a second. A function
    // therefore calls OnRegistryStart before ReportInt or ReportNamespace, as UniqueList::Report
    // does.
    if (depth_ == 0) base::Panic(base::Sprintf("function variable reported key %q outside a group", key));
    v_.OnKey(key);
  }
  void OnRegistryStart() override {
    if (depth_++ == 0) value();
    v_.OnRegistryStart();
  }
  void OnRegistryFinished() override {
    if (depth_ == 0) base::Panic("function variable closed a group it did not open");
    --depth_;
    v_.OnRegistryFinished();
  }
  void Done() const {
    if (depth_ != 0) base::Panic("function variable left a group open");
  }

 private:
  void value() {
    // The depth test comes first, so items_ counts top-level items alone: a second one finds it at
    // 1 and panics, while a group, itself one item, may hold many values.
    if (depth_ == 0 && items_++ > 0) base::Panic("function variable reported more than one value");
  }

  Visitor& v_;
  int depth_ = 0;
  int items_ = 0;
};

}  // namespace

void FuncVar::Visit(Mode mode, Visitor& v) {
  ShapeCheck check(v);
  // The function gets the checker in place of v, so each call is checked before it is passed on.
  f_(mode, check);
  check.Done();
}

void NewFunc(Registry* r, std::string_view name, VisitFunc f, OptionList opts) {
  Or(r).AddVar(name, std::make_shared<FuncVar>(std::move(f)), opts);
}

void ReportNamespace(Visitor& v, std::string_view name, const std::function<void()>& f) {
  v.OnKey(name);
  v.OnRegistryStart();
  f();
  v.OnRegistryFinished();
}

void ReportString(Visitor& v, std::string_view name, std::string_view s) {
  v.OnKey(name);
  v.OnString(s);
}

void ReportBool(Visitor& v, std::string_view name, bool b) {
  v.OnKey(name);
  v.OnBool(b);
}

void ReportInt(Visitor& v, std::string_view name, std::int64_t i) {
  v.OnKey(name);
  v.OnInt(i);
}

void ReportUint(Visitor& v, std::string_view name, std::uint64_t u) {
  v.OnKey(name);
  if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    v.OnInt(static_cast<std::int64_t>(u));
  } else {
    v.OnUint(u);
  }
}

void ReportFloat(Visitor& v, std::string_view name, double f) {
  v.OnKey(name);
  v.OnFloat(f);
}

void ReportStringSlice(Visitor& v, std::string_view name, std::span<const std::string> list) {
  v.OnKey(name);
  v.OnStringSlice(list);
}

void UniqueList::Add(std::string_view item) {
  std::lock_guard lock(mu_);
  ++list_[std::string(item)];
}

void UniqueList::Remove(std::string_view item) {
  std::lock_guard lock(mu_);
  --list_[std::string(item)];
}

void UniqueList::Report(Mode, Visitor& v) {
  v.OnRegistryStart();
  {
    // One pass under the lock gives both results, so they agree: "a" added twice and "b" added and
    // removed give count 2 and names ["a"]. The mutex is not recursive, so the visitor must not
    // call Add or Remove on this list.
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    std::int64_t count = 0;
    for (const auto& [name, n] : list_) {
      if (n > 0) names.push_back(name);
      count += n;
    }
    ReportInt(v, "count", count);
    ReportStringSlice(v, "names", names);
  }
  v.OnRegistryFinished();
}

std::shared_ptr<UniqueList> NewUniqueList() { return std::make_shared<UniqueList>(); }

void ErrorTexts::Record(std::string text) {
  std::lock_guard lock(mu_);
  const auto [it, added] = texts_.insert(std::move(text));
  // A repeated text keeps its first place in the order, so repeating it does not delay its
  // removal.
  if (!added) return;
  order_.push_back(it);
  if (order_.size() > kMaxTexts) {
    // The stored iterator is still valid, as std::set keeps iterators intact while other elements
    // come and go. The 1001st distinct text pushes out the first recorded.
    texts_.erase(order_.front());
    order_.pop_front();
  }
}

std::string ErrorTexts::Joined(bool drain) {
  std::lock_guard lock(mu_);
  std::string out;
  // The set yields sorted order, not the order of recording: "b" then "a" gives "a;b;".
  for (const auto& t : texts_) {
    out += t;
    out += ';';
  }
  if (drain) {
    // Both are emptied together because order_ holds iterators into texts_, which this clear
    // invalidates.
    texts_.clear();
    order_.clear();
  }
  return out;
}

void ErrorTexts::Report(Mode mode, Visitor& v) {
  // Joining first releases the mutex before the visitor is called; a text recorded after that
  // waits for the next report.
  const std::string text = Joined(mode == Mode::Reported);
  v.OnRegistryStart();
  ReportString(v, "errMessage", text);
  v.OnRegistryFinished();
}

}  // namespace keelson::monitoring
