/*
 * Turns the calls of a visit into flat maps with dotted names, nested maps, or callbacks, and
 * feeds published variables through the same visitor interface. A key call comes first, and the
 * value or group end that follows uses it up, so the visitors' stacks of pending names are level
 * again after a balanced visit. Both Collect functions visit the registry before the published
 * variables, so a later value replaces an earlier one under the same key of the same map.
 */
#include "keelson/monitoring/snapshot.h"

#include <nlohmann/json.hpp>

#include "keelson/monitoring/expvar.h"

namespace keelson::monitoring {

namespace {

// Dotted names from the entry names on the path below the visited registry.
class Levels {
 public:
  void Push(std::string_view key) { level_.emplace_back(key); }
  // The name of the value just reported; drops its last segment.
  std::string Take() {
    std::string name;
    // A single segment can be moved out because Drop removes it next; longer names copy, as the
    // outer segments still serve later values. With "a" and "b" pushed, the result is "a.b" and
    // "a" stays, so a following "c" gives "a.c".
    if (level_.size() == 1) {
      name = std::move(level_.front());
    } else {
      for (std::size_t i = 0; i < level_.size(); ++i) {
        if (i) name += '.';
        name += level_[i];
      }
    }
    Drop();
    return name;
  }
  void Drop() {
    // The outermost group of VisitExpvars has no key, so its end can arrive with an empty stack,
    // where pop_back would be undefined.
    if (!level_.empty()) level_.pop_back();
  }

 private:
  std::vector<std::string> level_;
};

class FlatSnapshotVisitor final : public Visitor {
 public:
  void OnBool(bool b) override { snapshot.Bools[levels_.Take()] = b; }
  void OnFloat(double f) override { snapshot.Floats[levels_.Take()] = f; }
  void OnInt(std::int64_t i) override { snapshot.Ints[levels_.Take()] = i; }
  void OnUint(std::uint64_t u) override { snapshot.Uints[levels_.Take()] = u; }
  void OnKey(std::string_view key) override { levels_.Push(key); }
  void OnRegistryFinished() override { levels_.Drop(); }
  void OnRegistryStart() override {}
  void OnString(std::string_view s) override { snapshot.Strings[levels_.Take()] = std::string(s); }
  void OnStringSlice(std::span<const std::string> list) override {
    snapshot.StringSlices[levels_.Take()] = std::vector<std::string>(list.begin(), list.end());
  }

  FlatSnapshot snapshot;

 private:
  Levels levels_;
};

// Builds nested maps with two stacks: key_stack_ holds names waiting behind the current key_, and
// event_stack_ holds the unfinished maps of enclosing groups. Inside the outermost group, key "a",
// start, key "b", 1, end builds {b: 1} in event_, then stores it under "a" in the map taken back
// from the stack.
class StructSnapshotVisitor final : public Visitor {
 public:
  StructSnapshotVisitor() {
    key_stack_.reserve(32);
    event_stack_.reserve(32);
  }

  void OnBool(bool b) override { SetValue(b); }
  void OnFloat(double f) override { SetValue(f); }
  void OnInt(std::int64_t i) override { SetValue(i); }
  void OnUint(std::uint64_t u) override { SetValue(u); }
  void OnString(std::string_view s) override { SetValue(std::string(s)); }
  void OnStringSlice(std::span<const std::string> list) override {
    base::ValueList l(list.begin(), list.end());
    SetValue(base::Value(std::move(l)));
  }

  void OnKey(std::string_view key) override {
    key_stack_.push_back(std::move(key_));
    key_ = std::string(key);
  }

  void OnRegistryStart() override {
    if (depth_ > 0) {
      event_stack_.push_back(std::move(event_));
      // A moved-from optional still counts as engaged, so without the reset a group that reported
      // nothing would get a key.
      event_.reset();
    }
    ++depth_;
  }

  void OnRegistryFinished() override {
    if (depth_ <= 0) return;    // unbalanced report of a function variable
    if (--depth_ == 0) return;  // the outermost group's map is the result
    std::optional<base::ValueMap> group = std::move(event_);
    event_ = std::move(event_stack_.back());
    event_stack_.pop_back();
    // The inner values have popped their keys, so key_ is the group's own name again. An empty
    // group stores nothing but must still pop that name, or the enclosing group would be stored
    // under it.
    if (group) {
      if (!event_) event_.emplace();
      (*event_)[key_] = base::Value(std::move(*group));
    }
    PopKey();
  }

  std::optional<base::ValueMap> Result() && { return std::move(event_); }

 private:
  void SetValue(base::Value v) {
    if (!event_) event_.emplace();
    (*event_)[key_] = std::move(v);
    PopKey();
  }

  void PopKey() {
    if (key_stack_.empty()) {
      key_.clear();
      return;
    }
    key_ = std::move(key_stack_.back());
    key_stack_.pop_back();
  }

  std::string key_;
  std::vector<std::string> key_stack_;
  std::optional<base::ValueMap> event_;
  std::vector<std::optional<base::ValueMap>> event_stack_;
  int depth_ = 0;
};

// The type test applies at every depth but the two names only at level 0, so a "cmdline" entry
// inside a published map can still be reported.
bool IgnoreExpvar(int level, const std::string& name, const Expvar& v) {
  if (dynamic_cast<const VarExpvar*>(&v) || dynamic_cast<const Var*>(&v)) return true;
  return level == 0 && (name == "memstats" || name == "cmdline");
}

void VisitExpvar(int level, Visitor& visitor, const std::string& name, const Expvar& v) {
  if (IgnoreExpvar(level, name, v)) return;
  if (const auto* i = dynamic_cast<const ExpvarInt*>(&v)) {
    visitor.OnKey(name);
    visitor.OnInt(i->Value());
  } else if (const auto* f = dynamic_cast<const ExpvarFloat*>(&v)) {
    visitor.OnKey(name);
    visitor.OnFloat(f->Value());
  } else if (const auto* m = dynamic_cast<const ExpvarMap*>(&v)) {
    visitor.OnKey(name);
    visitor.OnRegistryStart();
    m->Do([&](const std::string& k, const Expvar& e) { VisitExpvar(level + 1, visitor, k, e); });
    visitor.OnRegistryFinished();
  } else {
    visitor.OnKey(name);
    std::string text = v.String();
    // Quoted text is decoded as JSON, so the visitor gets its content without quotes or escapes.
    // Malformed text gives a discarded value instead of an exception, fails is_string and is
    // passed on unchanged. The size test keeps a lone quote, both front and back, from counting as
    // quoted.
    if (text.size() > 1 && text.front() == '"' && text.back() == '"') {
      auto j = nlohmann::json::parse(text, nullptr, false);
      if (j.is_string()) text = j.get<std::string>();
    }
    visitor.OnString(text);
  }
}

Registry& Or(Registry* r) { return r ? *r : Default(); }

}  // namespace

FlatSnapshot MakeFlatSnapshot() { return FlatSnapshot{}; }

void VisitExpvars(Visitor& v) {
  v.OnRegistryStart();
  DoExpvars([&](const std::string& name, const Expvar& e) { VisitExpvar(0, v, name, e); });
  v.OnRegistryFinished();
}

FlatSnapshot CollectFlatSnapshot(Registry* r, Mode mode, bool with_expvars) {
  FlatSnapshotVisitor v;
  Or(r).Visit(mode, v);
  if (with_expvars) VisitExpvars(v);
  return std::move(v.snapshot);
}

std::optional<base::ValueMap> CollectStructSnapshot(Registry* r, Mode mode, bool with_expvars) {
  StructSnapshotVisitor v;
  Or(r).Visit(mode, v);
  auto result = std::move(v).Result();
  if (with_expvars) {
    StructSnapshotVisitor ev;
    VisitExpvars(ev);
    if (auto published = std::move(ev).Result()) {
      if (!result) result.emplace();
      // Replaces whole top-level entries without merging deeper: {a: {x: 1}} from the registry and
      // {a: {y: 2}} published give {a: {y: 2}}, while the flat form keeps both a.x and a.y.
      for (auto& [k, val] : *published) (*result)[k] = std::move(val);
    }
  }
  return result;
}

void KeyValueVisitor::Emit(const base::Value& v) {
  std::string name;
  if (level_.size() == 1) {
    name = level_.front();
  } else {
    for (std::size_t i = 0; i < level_.size(); ++i) {
      if (i) name += '.';
      name += level_[i];
    }
  }
  // Popped before the callback runs, so the stack is ready for the next key even if the callback
  // throws.
  if (!level_.empty()) level_.pop_back();
  cb_(name, v);
}

void KeyValueVisitor::OnBool(bool b) { Emit(base::Value(b)); }
void KeyValueVisitor::OnFloat(double f) { Emit(base::Value(f)); }
void KeyValueVisitor::OnInt(std::int64_t i) { Emit(base::Value(i)); }
void KeyValueVisitor::OnUint(std::uint64_t u) { Emit(base::Value(u)); }
void KeyValueVisitor::OnKey(std::string_view key) { level_.emplace_back(key); }
void KeyValueVisitor::OnRegistryFinished() {
  if (!level_.empty()) level_.pop_back();
}
void KeyValueVisitor::OnString(std::string_view s) { Emit(base::Value(s)); }
void KeyValueVisitor::OnStringSlice(std::span<const std::string> list) {
  Emit(base::Value(base::ValueList(list.begin(), list.end())));
}
void KeyValueVisitor::OnNil() { Emit(base::Value()); }

}  // namespace keelson::monitoring
