// The script event object: methods over the wrapped agent event, the live
// "fields" view, the Event constructor and the append rule.

#include <string>
#include <utility>

#include "base/format.h"
#include "keelson/processors/script/javascript/internal.h"

namespace keelson::processors::script::javascript::internal {

namespace {

#define HIDDEN(name) DUK_HIDDEN_SYMBOL(name)

// The wrapper the current method is bound to; a call after the run that
// bound the event ended is refused.
EventImpl& self(duk_context* ctx) {
  PushHolder(ctx);
  auto* ev = dynamic_cast<EventImpl*>(HostDataOf(ctx, -1));
  duk_pop(ctx);
  if (ev == nullptr) ThrowTypeError(ctx, "not an event");
  return *ev;
}

drift::Event& inner(duk_context* ctx, EventImpl& ev) {
  if (ev.Wrapped() == nullptr) ThrowTypeError(ctx, "the event is no longer available");
  return *ev.Wrapped();
}

std::string text(duk_context* ctx, duk_idx_t idx) {
  duk_size_t n = 0;
  const char* s = duk_to_lstring(ctx, idx, &n);
  return std::string(s, n);
}

constexpr std::string_view kMetadata = "@metadata";
constexpr std::string_view kTagPrefix = "@tag_";

duk_ret_t get(duk_context* ctx) {
  EventImpl& ev = self(ctx);
  if (duk_get_top(ctx) == 0 || duk_is_undefined(ctx, 0)) {
    PushView(ctx, &ev, Root::kFields, {});
    return 1;
  }
  drift::Event& e = inner(ctx, ev);
  const std::string key = text(ctx, 0);
  if (key == kMetadata) {
    PushView(ctx, &ev, Root::kMeta, {});
    return 1;
  }
  auto v = e.GetValue(key);
  if (!v) {
    duk_push_null(ctx);
    return 1;
  }
  if (!v->IsMap()) {
    PushValue(ctx, *v);
    return 1;
  }
  // A map is shown live, at the exact keys that reach it.
  std::optional<std::vector<std::string>> path;
  Root root = Root::kFields;
  if (key.starts_with(std::string(kMetadata) + ".")) {
    root = Root::kMeta;
    if (!e.meta.IsNull()) path = KeyPath(e.meta.Map(), std::string_view(key).substr(kMetadata.size() + 1));
  } else if (key.starts_with(kTagPrefix)) {
    root = Root::kMeta;
    if (!e.meta.IsNull()) path = KeyPath(e.meta.Map(), "meta_tags." + key.substr(kTagPrefix.size()));
  } else if (!e.fields.IsNull()) {
    path = KeyPath(e.fields.Map(), key);
  }
  if (path) {
    PushView(ctx, &ev, root, std::move(*path));
  } else {
    PushValue(ctx, *v);
  }
  return 1;
}

duk_ret_t put(duk_context* ctx) {
  if (duk_get_top(ctx) != 2) ThrowError(ctx, "Put requires two arguments (key and value)");
  EventImpl& ev = self(ctx);
  drift::Event& e = inner(ctx, ev);
  const std::string key = text(ctx, 0);
  auto value = ToValue(ctx, 1);
  if (!value) ThrowError(ctx, value.error().Text());
  auto prev = e.PutValue(key, std::move(*value));
  if (!prev) ThrowError(ctx, prev.error().Text());
  PushValue(ctx, *prev);
  return 1;
}

duk_ret_t rename(duk_context* ctx) {
  if (duk_get_top(ctx) != 2) ThrowError(ctx, "Rename requires two arguments (from and to)");
  EventImpl& ev = self(ctx);
  drift::Event& e = inner(ctx, ev);
  const std::string from = text(ctx, 0);
  const std::string to = text(ctx, 1);
  bool ok = false;
  if (!e.GetValue(to)) {
    if (auto v = e.GetValue(from); v && e.Delete(from)) {
      if (e.PutValue(to, *v)) {
        ok = true;
      } else {
        (void)e.PutValue(from, std::move(*v));
      }
    }
  }
  duk_push_boolean(ctx, ok);
  return 1;
}

duk_ret_t del(duk_context* ctx) {
  if (duk_get_top(ctx) != 1) ThrowError(ctx, "Delete requires one argument");
  EventImpl& ev = self(ctx);
  drift::Event& e = inner(ctx, ev);
  duk_push_boolean(ctx, e.Delete(text(ctx, 0)).has_value());
  return 1;
}

duk_ret_t cancel(duk_context* ctx) {
  self(ctx).Cancel();
  return 0;
}

duk_ret_t appendTo(duk_context* ctx, const char* usage, duk_idx_t nargs, bool tag) {
  if (duk_get_top(ctx) != nargs) ThrowError(ctx, usage);
  EventImpl& ev = self(ctx);
  drift::Event& e = inner(ctx, ev);
  const std::string field = tag ? std::string("tags") : text(ctx, 0);
  const std::string value = text(ctx, tag ? 0 : 1);
  // The time is no field: it takes no text, no list and no keys.
  if (field == "@timestamp") ThrowError(ctx, drift::ErrValueNotTimestamp().Text());
  if (drift::WritesBelowTimestamp(e.fields, field)) ThrowError(ctx, common::ErrTimestampHoldsNoKeys().Text());
  if (e.fields.IsNull()) e.fields = common::MapStr();
  if (auto st = AppendString(e.fields, field, value, tag); !st) ThrowError(ctx, st.error().Text());
  return 0;
}

duk_ret_t tagFn(duk_context* ctx) { return appendTo(ctx, "Tag requires one argument", 1, true); }
duk_ret_t appendToFn(duk_context* ctx) {
  return appendTo(ctx, "AppendTo requires two arguments (field and value)", 2, false);
}

duk_ret_t construct(duk_context* ctx) {
  if (duk_get_top(ctx) != 1) ThrowError(ctx, "Event constructor requires one argument");
  auto v = ToValue(ctx, 0);
  // An object whose members cannot become event values says which.
  if (!v && duk_is_object(ctx, 0) && !duk_is_array(ctx, 0) && !duk_is_function(ctx, 0)) ThrowError(ctx, v.error().Text());
  if (!v || !v->IsMap()) {
    ThrowError(ctx, base::Sprintf("Event constructor requires a map[string]interface{} argument but got %s",
                                  TypeName(ctx, 0)));
  }
  auto owned = std::make_unique<drift::Event>();
  owned->fields = common::MapStr(v->MapHandle());
  if (duk_is_constructor_call(ctx)) {
    duk_push_this(ctx);
  } else {
    duk_push_object(ctx);
  }
  EventImpl* ev = MakeEventObject(ctx, -1);
  ev->Own(std::move(owned));
  return 1;
}

}  // namespace

EventImpl* MakeEventObject(duk_context* ctx, duk_idx_t obj) {
  obj = duk_normalize_index(ctx, obj);
  auto owned = std::make_unique<EventImpl>(ctx);
  EventImpl* ev = owned.get();
  PushHostObject(ctx, std::move(owned));  // the handle
  const duk_idx_t handle = duk_get_top_index(ctx);
  ev->SetObject(duk_get_heapptr(ctx, obj));
  // The handle keeps the object reachable while the wrapper lives.
  duk_dup(ctx, obj);
  duk_put_prop_string(ctx, handle, HIDDEN("object"));
  const std::pair<const char*, std::pair<duk_c_function, duk_idx_t>> methods[] = {
      {"Get", {&get, DUK_VARARGS}},       {"Put", {&put, DUK_VARARGS}},
      {"Rename", {&rename, DUK_VARARGS}}, {"Delete", {&del, DUK_VARARGS}},
      {"Cancel", {&cancel, DUK_VARARGS}}, {"Tag", {&tagFn, DUK_VARARGS}},
      {"AppendTo", {&appendToFn, DUK_VARARGS}}};
  for (const auto& [name, fn] : methods) {
    PushBoundFunction(ctx, fn.first, fn.second, handle);
    duk_put_prop_string(ctx, obj, name);
  }
  duk_push_string(ctx, "_private");
  duk_dup(ctx, handle);
  duk_def_prop(ctx, obj, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_CLEAR_WRITABLE | DUK_DEFPROP_SET_ENUMERABLE);
  duk_push_string(ctx, "fields");
  PushView(ctx, ev, Root::kFields, {});
  duk_def_prop(ctx, obj, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_CLEAR_WRITABLE | DUK_DEFPROP_SET_ENUMERABLE);
  duk_pop(ctx);  // the handle
  return ev;
}

void PushEventConstructor(duk_context* ctx) { duk_push_c_function(ctx, &construct, DUK_VARARGS); }

base::Status AppendString(common::MapStr& m, std::string_view field, const std::string& text, bool alwaysList) {
  const base::Value* cur = nullptr;
  if (auto found = m.Find(field); found) cur = *found;
  base::Value next;
  if (cur == nullptr || cur->IsNull()) {
    next = alwaysList ? base::Value(base::ValueList{base::Value(text)}) : base::Value(text);
  } else if (auto s = cur->IfString()) {
    if (*s == text) return {};
    next = base::Value(base::ValueList{base::Value(*s), base::Value(text)});
  } else if (const base::ValueList* l = cur->IfList()) {
    for (const base::Value& e : *l) {
      if (auto s = e.IfString(); s != nullptr && *s == text) return {};
    }
    // A new list: the old one may be shared with other events.
    base::ValueList copy = *l;
    copy.emplace_back(text);
    next = base::Value(std::move(copy));
  } else {
    return base::Unexpected(
        base::Sprintf("unexpected type %s found for %v field", base::KindName(cur->kind()), std::string(field)));
  }
  // A path through a non-map changes nothing; a value too deep where it
  // would land is the script's failure, as for Put.
  if (auto st = common::CheckPut(std::as_const(m).Map(), field, next); !st) return st;
  (void)m.Put(field, std::move(next));
  return {};
}

namespace {

duk_ret_t errorTextRaw(duk_context* ctx, void*) {
  const duk_idx_t v = duk_normalize_index(ctx, -1);
  duk_dup(ctx, v);
  const std::string what = duk_to_string(ctx, -1);
  duk_pop(ctx);
  if (duk_is_error(ctx, v) && duk_get_prop_string(ctx, v, "lineNumber") && duk_is_number(ctx, -1)) {
    const int line = duk_get_int(ctx, -1);
    duk_get_prop_string(ctx, v, "fileName");
    const std::string file = duk_is_string(ctx, -1) ? duk_get_string(ctx, -1) : "";
    duk_push_string(ctx, base::Sprintf("%s at %s:%d", what, file, line).c_str());
    return 1;
  }
  duk_push_lstring(ctx, what.data(), what.size());
  return 1;
}

}  // namespace

std::string ErrorText(duk_context* ctx) {
  std::string out = "unknown failure";
  if (duk_safe_call(ctx, &errorTextRaw, nullptr, 1, 1) == DUK_EXEC_SUCCESS) {
    duk_size_t n = 0;
    const char* s = duk_get_lstring(ctx, -1, &n);
    if (s != nullptr) out.assign(s, n);
  }
  duk_pop(ctx);
  return out;
}

}  // namespace keelson::processors::script::javascript::internal
