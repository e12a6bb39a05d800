// Host values in the interpreter and back, live views of event maps, and
// host data owned by script objects.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "base/format.h"
#include "keelson/processors/script/javascript/internal.h"

namespace keelson::processors::script::javascript {

using internal::EventImpl;
using internal::kMaxDepth;
using internal::Root;

namespace {

#define HIDDEN(name) DUK_HIDDEN_SYMBOL(name)

// ---- host data ----

duk_ret_t hostFinalizer(duk_context* ctx) {
  if (duk_get_prop_string(ctx, 0, HIDDEN("host"))) {
    delete static_cast<HostData*>(duk_get_pointer(ctx, -1));
    duk_pop(ctx);
    duk_push_pointer(ctx, nullptr);
    duk_put_prop_string(ctx, 0, HIDDEN("host"));
  }
  return 0;
}

// ---- time stamps ----

// A time goes to the script as a Date carrying the exact instant and
// offset, which come back as long as the Date still shows that instant.
void pushTime(duk_context* ctx, const base::Timestamp& t) {
  const std::int64_t ms = t.unix_nanos >= 0 ? t.unix_nanos / 1'000'000 : -((-t.unix_nanos + 999'999) / 1'000'000);
  duk_get_global_string(ctx, "Date");
  duk_push_number(ctx, static_cast<double>(ms));
  duk_new(ctx, 1);
  char exact[64];
  std::snprintf(exact, sizeof exact, "%lld/%d", static_cast<long long>(t.unix_nanos), t.offset_seconds);
  duk_push_string(ctx, exact);
  duk_put_prop_string(ctx, -2, HIDDEN("time"));
}

bool isDate(duk_context* ctx, duk_idx_t idx) {
  duk_get_global_string(ctx, "Date");
  const bool r = duk_instanceof(ctx, idx, -1);
  duk_pop(ctx);
  return r;
}

// The milliseconds an event time holds (64-bit nanoseconds since the epoch):
// 1677-09-21T00:12:43.146Z to 2262-04-11T23:47:16.854Z.
constexpr double kMaxEventMs = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 1'000'000);

// An invalid Date, or one outside what an event time holds, is refused as a
// non-finite number is, rather than written as some other time.
base::Result<base::Timestamp> dateValue(duk_context* ctx, duk_idx_t idx) {
  duk_push_string(ctx, "getTime");
  duk_call_prop(ctx, idx, 0);
  const double ms = duk_get_number(ctx, -1);
  duk_pop(ctx);
  if (std::isnan(ms)) return base::Unexpected(base::Error("cannot convert an invalid Date to an event value"));
  if (std::fabs(ms) > kMaxEventMs) {
    duk_push_string(ctx, "toISOString");
    duk_call_prop(ctx, idx, 0);
    const std::string iso = duk_safe_to_string(ctx, -1);
    duk_pop(ctx);
    return base::Unexpected(base::Sprintf(
        "cannot convert the Date %s to an event value: event times reach from 1677-09-21T00:12:43.146Z to "
        "2262-04-11T23:47:16.854Z",
        iso));
  }
  base::Timestamp t;
  t.unix_nanos = static_cast<std::int64_t>(ms) * 1'000'000;
  if (duk_get_prop_string(ctx, idx, HIDDEN("time"))) {
    long long ns = 0;
    int off = 0;
    if (std::sscanf(duk_get_string_default(ctx, -1, ""), "%lld/%d", &ns, &off) == 2) {
      const base::Timestamp exact{static_cast<std::int64_t>(ns), static_cast<std::int32_t>(off)};
      const std::int64_t exactMs = ns >= 0 ? ns / 1'000'000 : -((-ns + 999'999) / 1'000'000);
      if (exactMs * 1'000'000 == t.unix_nanos) t = exact;
    }
  }
  duk_pop(ctx);
  return t;
}

// ---- views ----

struct View final : HostData {
  EventImpl* ev;
  Root root;
  std::vector<std::string> path;
  View(EventImpl* e, Root r, std::vector<std::string> p) : ev(e), root(r), path(std::move(p)) {}

  // The map the view shows; with create, made where missing (a value of
  // another kind on the way is refused).
  base::ValueMap* resolve(duk_context* ctx, bool create) const {
    drift::Event* e = ev->Wrapped();
    if (e == nullptr) {
      if (create) ThrowTypeError(ctx, "the event of this view is no longer available");
      return nullptr;
    }
    base::ValueMap* m = nullptr;
    if (root == Root::kFields) {
      if (e->fields.IsNull()) {
        if (!create) return nullptr;
        e->fields = common::MapStr();
      }
      m = &e->fields.Map();
    } else if (create) {
      m = &e->MutableMeta().Map();
    } else {
      if (e->meta.IsNull()) return nullptr;
      m = &e->meta.Map();
    }
    for (const std::string& seg : path) {
      auto it = m->find(seg);
      if (it == m->end() || !it->second.IsMap()) {
        if (!create) return nullptr;
        if (it != m->end() && !it->second.IsNull()) {
          ThrowTypeError(ctx, base::Sprintf("expected map but type is %s", base::KindName(it->second.kind())));
        }
        it = m->insert_or_assign(seg, base::Value::Map()).first;
      }
      m = it->second.IfMap();
    }
    return m;
  }
};

View* viewOf(duk_context* ctx, duk_idx_t idx) {
  if (!duk_is_object(ctx, idx)) return nullptr;
  View* v = nullptr;
  if (duk_get_prop_string(ctx, idx, HIDDEN("view"))) v = dynamic_cast<View*>(static_cast<HostData*>(duk_get_pointer(ctx, -1)));
  duk_pop(ctx);
  return v;
}

std::string keyOf(duk_context* ctx, duk_idx_t idx) {
  duk_size_t n = 0;
  const char* s = duk_to_lstring(ctx, idx, &n);
  return std::string(s, n);
}

// Traps: (target, key, ...). A symbol key never reaches the map.
duk_ret_t trapGet(duk_context* ctx) {
  View* v = viewOf(ctx, 0);
  if (v != nullptr && !duk_is_symbol(ctx, 1)) {
    const std::string key = keyOf(ctx, 1);
    if (const base::ValueMap* m = v->resolve(ctx, false)) {
      if (auto it = m->find(key); it != m->end()) {
        std::vector<std::string> path = v->path;
        path.push_back(key);
        internal::PushAttached(ctx, it->second, v->ev, v->root, path);
        return 1;
      }
    }
  }
  // Inherited members (toString, valueOf) stay reachable; the target's own
  // keys only mirror the map for enumeration.
  duk_get_prototype(ctx, 0);
  if (duk_is_object(ctx, -1)) {
    duk_dup(ctx, 1);
    duk_get_prop(ctx, -2);
  } else {
    duk_push_undefined(ctx);
  }
  return 1;
}

duk_ret_t trapSet(duk_context* ctx) {
  View* v = viewOf(ctx, 0);
  if (v == nullptr || duk_is_symbol(ctx, 1)) {
    duk_push_false(ctx);
    return 1;
  }
  const std::string key = keyOf(ctx, 1);
  auto value = ToValue(ctx, 2);
  if (!value) ThrowTypeError(ctx, value.error().Text());
  // The time is no field: "@timestamp" at the top of the fields goes where
  // Put puts it, so that no field of that name reaches the outputs.
  if (v->root == Root::kFields && v->path.empty() && key == "@timestamp") {
    drift::Event* e = v->ev->Wrapped();
    if (e == nullptr) ThrowTypeError(ctx, "the event of this view is no longer available");
    if (auto put = e->PutValue(key, std::move(*value)); !put) ThrowError(ctx, put.error().Text());
    duk_push_true(ctx);
    return 1;
  }
  // The view's path is literal keys: the value sits one level below it.
  if (auto st = base::CheckStorable(*value, key, static_cast<int>(v->path.size()) + 1); !st) {
    ThrowTypeError(ctx, st.error().Text());
  }
  base::ValueMap* m = v->resolve(ctx, true);
  m->insert_or_assign(key, std::move(*value));
  duk_push_true(ctx);
  return 1;
}

duk_ret_t trapHas(duk_context* ctx) {
  View* v = viewOf(ctx, 0);
  bool found = false;
  if (v != nullptr && !duk_is_symbol(ctx, 1)) {
    if (const base::ValueMap* m = v->resolve(ctx, false)) found = m->contains(keyOf(ctx, 1));
  }
  duk_push_boolean(ctx, found);
  return 1;
}

duk_ret_t trapDelete(duk_context* ctx) {
  View* v = viewOf(ctx, 0);
  if (v != nullptr && !duk_is_symbol(ctx, 1)) {
    // A read resolve: deleting from a missing map changes nothing.
    if (v->resolve(ctx, false) != nullptr) {
      base::ValueMap* m = v->resolve(ctx, true);  // copies shared metadata first
      m->erase(keyOf(ctx, 1));
    }
    duk_dup(ctx, 1);
    duk_del_prop(ctx, 0);
  }
  duk_push_true(ctx);
  return 1;
}

// The interpreter checks listed keys against the target's own enumerable
// properties, so the target mirrors the map's keys before they are given.
duk_ret_t trapOwnKeys(duk_context* ctx) {
  View* v = viewOf(ctx, 0);
  duk_enum(ctx, 0, DUK_ENUM_OWN_PROPERTIES_ONLY);
  std::vector<std::string> stale;
  while (duk_next(ctx, -1, 0)) {
    stale.push_back(keyOf(ctx, -1));
    duk_pop(ctx);
  }
  duk_pop(ctx);
  for (const auto& k : stale) duk_del_prop_lstring(ctx, 0, k.data(), k.size());
  duk_push_array(ctx);
  const base::ValueMap* m = v != nullptr ? v->resolve(ctx, false) : nullptr;
  if (m != nullptr) {
    duk_uarridx_t i = 0;
    for (const auto& [k, _] : *m) {
      duk_push_true(ctx);
      duk_put_prop_lstring(ctx, 0, k.data(), k.size());
      duk_push_lstring(ctx, k.data(), k.size());
      duk_put_prop_index(ctx, -2, i++);
    }
  }
  return 1;
}

// The handler shared by every view of a heap.
void pushViewHandler(duk_context* ctx) {
  duk_push_heap_stash(ctx);
  if (!duk_get_prop_string(ctx, -1, HIDDEN("viewHandler"))) {
    duk_pop(ctx);
    duk_push_object(ctx);
    const std::pair<const char*, std::pair<duk_c_function, duk_idx_t>> traps[] = {
        {"get", {&trapGet, 3}},          {"set", {&trapSet, 4}},        {"has", {&trapHas, 2}},
        {"deleteProperty", {&trapDelete, 2}}, {"ownKeys", {&trapOwnKeys, 1}}};
    for (const auto& [name, fn] : traps) {
      duk_push_c_function(ctx, fn.first, fn.second);
      duk_put_prop_string(ctx, -2, name);
    }
    duk_dup_top(ctx);
    duk_put_prop_string(ctx, -3, HIDDEN("viewHandler"));
  }
  duk_remove(ctx, -2);
}

// Plain objects and arrays from a host value (no views).
void pushDetached(duk_context* ctx, const base::Value& v, int depth);

// Lists are copies: only maps are live.
void pushList(duk_context* ctx, const base::ValueList& l, int depth) {
  duk_push_array(ctx);
  duk_uarridx_t i = 0;
  for (const base::Value& e : l) {
    pushDetached(ctx, e, depth + 1);
    duk_put_prop_index(ctx, -2, i++);
  }
}

void pushDetached(duk_context* ctx, const base::Value& v, int depth) {
  if (depth > kMaxDepth) ThrowError(ctx, "value nested too deeply");
  duk_require_stack(ctx, 8);
  switch (v.kind()) {
    case base::Kind::kNull: duk_push_null(ctx); return;
    case base::Kind::kBool: duk_push_boolean(ctx, v.AsBool()); return;
    case base::Kind::kInt: duk_push_number(ctx, static_cast<double>(v.AsInt())); return;
    case base::Kind::kUint: duk_push_number(ctx, static_cast<double>(v.AsUint())); return;
    case base::Kind::kFloat: duk_push_number(ctx, v.AsFloat()); return;
    case base::Kind::kString: {
      std::string_view s = v.AsString();
      duk_push_lstring(ctx, s.data(), s.size());
      return;
    }
    case base::Kind::kList: pushList(ctx, v.AsList(), depth); return;
    case base::Kind::kMap: {
      duk_push_object(ctx);
      for (const auto& [k, e] : v.AsMap()) {
        pushDetached(ctx, e, depth + 1);
        duk_put_prop_lstring(ctx, -2, k.data(), k.size());
      }
      return;
    }
    case base::Kind::kTime: pushTime(ctx, v.AsTime()); return;
    case base::Kind::kObject: {
      const base::Object* o = v.IfObject();
      const auto text = o != nullptr ? o->Text() : std::nullopt;
      const std::string s = text ? *text : (o != nullptr ? o->TypeName() : std::string());
      duk_push_lstring(ctx, s.data(), s.size());
      return;
    }
  }
  duk_push_undefined(ctx);
}

base::Result<base::Value> toValue(duk_context* ctx, duk_idx_t idx, int depth) {
  if (depth > kMaxDepth) return base::Unexpected("value nested too deeply");
  idx = duk_normalize_index(ctx, idx);
  duk_require_stack(ctx, 8);
  switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_UNDEFINED:
    case DUK_TYPE_NULL: return base::Value();
    case DUK_TYPE_BOOLEAN: return base::Value(static_cast<bool>(duk_get_boolean(ctx, idx)));
    case DUK_TYPE_NUMBER: {
      const double d = duk_get_number(ctx, idx);
      // No output encodes these; refused where the script makes them.
      if (!std::isfinite(d)) {
        return base::Unexpected(base::Sprintf("cannot convert the non-finite number %s to an event value",
                                              std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity")));
      }
      // Integral numbers come back as 64-bit integers.
      if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return base::Value(static_cast<std::int64_t>(d));
      }
      return base::Value(d);
    }
    case DUK_TYPE_STRING: {
      duk_size_t n = 0;
      const char* s = duk_get_lstring(ctx, idx, &n);
      return base::Value(std::string(s, n));
    }
    case DUK_TYPE_OBJECT: break;
    default: return base::Unexpected(base::Sprintf("cannot convert a %s to an event value", TypeName(ctx, idx)));
  }
  if (View* v = viewOf(ctx, idx)) {
    // A map taken from an event is copied, so the two places never share it.
    const base::ValueMap* m = v->resolve(ctx, false);
    return m != nullptr ? base::Value(*m).Clone() : base::Value::Map();
  }
  if (HostDataOf(ctx, idx) != nullptr || duk_is_function(ctx, idx)) {
    return base::Unexpected(base::Sprintf("cannot convert a %s to an event value", TypeName(ctx, idx)));
  }
  if (isDate(ctx, idx)) {
    auto t = dateValue(ctx, idx);
    if (!t) return base::Unexpected(std::move(t.error()));
    return base::Value(*t);
  }
  if (duk_is_array(ctx, idx)) {
    base::ValueList out;
    const duk_size_t n = duk_get_length(ctx, idx);
    out.reserve(n);
    for (duk_size_t i = 0; i < n; ++i) {
      duk_get_prop_index(ctx, idx, static_cast<duk_uarridx_t>(i));
      auto e = toValue(ctx, -1, depth + 1);
      duk_pop(ctx);
      if (!e) return e;
      out.push_back(std::move(*e));
    }
    return base::Value(std::move(out));
  }
  base::ValueMap out;
  duk_enum(ctx, idx, DUK_ENUM_OWN_PROPERTIES_ONLY);
  while (duk_next(ctx, -1, 1)) {
    auto e = toValue(ctx, -1, depth + 1);
    if (!e) {
      duk_pop_3(ctx);
      return e;
    }
    out.insert_or_assign(keyOf(ctx, -2), std::move(*e));
    duk_pop_2(ctx);
  }
  duk_pop(ctx);
  return base::Value(std::move(out));
}

}  // namespace

// ---- public helpers ----

namespace {

// The interpreter's flag (not in its public header) that makes an error
// made by native code carry the calling script's position, not ours.
constexpr duk_errcode_t kBlameScript = 1L << 24;

[[noreturn]] void throwWith(duk_context* ctx, duk_errcode_t code, const std::string& text) {
  duk_push_error_object(ctx, code | kBlameScript, "%s", text.c_str());
  (void)duk_throw(ctx);
  std::abort();  // not reached: duk_throw throws
}

}  // namespace

[[noreturn]] void ThrowError(duk_context* ctx, const std::string& text) { throwWith(ctx, DUK_ERR_ERROR, text); }

[[noreturn]] void ThrowTypeError(duk_context* ctx, const std::string& text) {
  throwWith(ctx, DUK_ERR_TYPE_ERROR, text);
}

void PushHostObject(duk_context* ctx, std::unique_ptr<HostData> data) {
  duk_push_object(ctx);
  duk_push_pointer(ctx, data.release());
  duk_put_prop_string(ctx, -2, HIDDEN("host"));
  duk_push_c_function(ctx, &hostFinalizer, 2);
  duk_set_finalizer(ctx, -2);
}

HostData* HostDataOf(duk_context* ctx, duk_idx_t idx) {
  if (!duk_is_object(ctx, idx)) return nullptr;
  HostData* d = nullptr;
  if (duk_get_prop_string(ctx, idx, HIDDEN("host"))) d = static_cast<HostData*>(duk_get_pointer(ctx, -1));
  duk_pop(ctx);
  return d;
}

void PushBoundFunction(duk_context* ctx, duk_c_function fn, duk_idx_t nargs, duk_idx_t holder) {
  holder = duk_normalize_index(ctx, holder);
  duk_push_c_function(ctx, fn, nargs);
  duk_dup(ctx, holder);
  duk_put_prop_string(ctx, -2, HIDDEN("holder"));
}

void PushHolder(duk_context* ctx) {
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, HIDDEN("holder"));
  duk_remove(ctx, -2);
}

Event* EventOf(duk_context* ctx, duk_idx_t idx) {
  if (!duk_is_object(ctx, idx)) return nullptr;
  duk_get_prop_string(ctx, idx, "_private");
  auto* e = dynamic_cast<EventImpl*>(HostDataOf(ctx, -1));
  duk_pop(ctx);
  return e;
}

void PushValue(duk_context* ctx, const base::Value& v) { pushDetached(ctx, v, 0); }

base::Result<base::Value> ToValue(duk_context* ctx, duk_idx_t idx) { return toValue(ctx, idx, 0); }

std::string TypeName(duk_context* ctx, duk_idx_t idx) {
  switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_UNDEFINED: return "undefined";
    case DUK_TYPE_NULL: return "null";
    case DUK_TYPE_BOOLEAN: return "bool";
    case DUK_TYPE_NUMBER: {
      const double d = duk_get_number(ctx, idx);
      return std::isfinite(d) && d == std::trunc(d) ? "int" : "float";
    }
    case DUK_TYPE_STRING: return "string";
    case DUK_TYPE_OBJECT: break;
    default: return "host value";
  }
  if (viewOf(ctx, idx) != nullptr) return "map";
  if (HostDataOf(ctx, idx) != nullptr) return "host object";
  if (duk_is_function(ctx, idx)) return "function";
  if (duk_is_array(ctx, idx)) return "list";
  if (isDate(ctx, idx)) return "time";
  return "map";
}

namespace internal {

void PushView(duk_context* ctx, EventImpl* ev, Root root, std::vector<std::string> path) {
  duk_push_object(ctx);  // the target
  PushHostObject(ctx, std::make_unique<View>(ev, root, std::move(path)));
  duk_get_prop_string(ctx, -1, HIDDEN("host"));
  void* view = duk_get_pointer(ctx, -1);
  duk_put_prop_string(ctx, -3, HIDDEN("view"));
  // The target keeps the view's data and the event's handle alive.
  duk_put_prop_string(ctx, -2, HIDDEN("viewData"));
  ev->PushJSObject(ctx);
  duk_get_prop_string(ctx, -1, "_private");
  duk_remove(ctx, -2);
  duk_put_prop_string(ctx, -2, HIDDEN("event"));
  pushViewHandler(ctx);
  duk_push_proxy(ctx, 0);
  // Hidden keys reach the proxy object itself, never a trap: the mark
  // that tells a view from any other object.
  duk_push_pointer(ctx, view);
  duk_put_prop_string(ctx, -2, HIDDEN("view"));
}

void InstallViews(duk_context* ctx) {
  pushViewHandler(ctx);
  duk_pop(ctx);
}

void PushAttached(duk_context* ctx, const base::Value& v, EventImpl* ev, Root root,
                  const std::vector<std::string>& path) {
  if (v.IsMap()) {
    PushView(ctx, ev, root, path);
    return;
  }
  pushDetached(ctx, v, 0);
}

std::optional<std::vector<std::string>> KeyPath(const base::ValueMap& m, std::string_view key) {
  std::vector<std::string> out;
  const base::ValueMap* cur = &m;
  for (int depth = 0; depth <= kMaxDepth; ++depth) {
    if (cur->contains(key)) {
      out.emplace_back(key);
      return out;
    }
    const auto dot = key.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto it = cur->find(key.substr(0, dot));
    if (it == cur->end() || !it->second.IsMap()) return std::nullopt;
    out.emplace_back(key.substr(0, dot));
    cur = it->second.IfMap();
    key.remove_prefix(dot + 1);
  }
  return std::nullopt;
}

}  // namespace internal

}  // namespace keelson::processors::script::javascript
