// The registries filled at start-up, require with its per-session cache,
// and the "util" module.

#include <map>
#include <string>
#include <utility>

#include "base/format.h"
#include "keelson/processors/script/javascript/internal.h"
#include "keelson/processors/script/path/path.h"

namespace keelson::processors::script::javascript {

namespace {

#define HIDDEN(name) DUK_HIDDEN_SYMBOL(name)

std::map<std::string, SessionHook>& hooks() {
  static auto* m = new std::map<std::string, SessionHook>();
  return *m;
}

std::map<std::string, ModuleLoader, std::less<>>& modules() {
  static auto* m = new std::map<std::string, ModuleLoader, std::less<>>();
  return *m;
}

duk_ret_t requireFn(duk_context* ctx) {
  duk_size_t n = 0;
  const char* raw = duk_to_lstring(ctx, 0, &n);
  const std::string name = path::posix::Normalize(std::string_view(raw, n));
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, HIDDEN("modules"));
  const duk_idx_t cache = duk_get_top_index(ctx);
  if (duk_get_prop_lstring(ctx, cache, name.data(), name.size())) {
    duk_get_prop_string(ctx, -1, "exports");
    return 1;
  }
  duk_pop(ctx);
  duk_push_object(ctx);
  const duk_idx_t module = duk_get_top_index(ctx);
  duk_push_object(ctx);
  duk_put_prop_string(ctx, module, "exports");
  duk_dup(ctx, module);
  duk_put_prop_lstring(ctx, cache, name.data(), name.size());
  base::Status st;
  try {
    const auto& table = modules();
    if (auto it = table.find(name); it != table.end()) {
      st = it->second(ctx, module);
    } else {
      st = base::Unexpected(base::Sprintf("cannot load %v, only built-in modules are supported", name));
    }
  } catch (...) {
    duk_del_prop_lstring(ctx, cache, name.data(), name.size());
    throw;
  }
  if (!st) {
    duk_del_prop_lstring(ctx, cache, name.data(), name.size());
    ThrowError(ctx, base::Sprintf("Could not load module '%s': %v", name, st.error().Text()));
  }
  duk_get_prop_string(ctx, module, "exports");
  return 1;
}

base::Status requireHook(Session& s) {
  duk_context* ctx = s.Runtime();
  return internal::Guarded(ctx, [ctx] {
    duk_push_heap_stash(ctx);
    duk_push_object(ctx);
    duk_put_prop_string(ctx, -2, HIDDEN("modules"));
    duk_pop(ctx);
    duk_push_c_function(ctx, &requireFn, 1);
    duk_put_global_string(ctx, "require");
  });
}

base::Status utilModule(duk_context* ctx, duk_idx_t module) {
  duk_get_prop_string(ctx, module, "exports");
  duk_push_c_function(ctx, &internal::UtilFormat, DUK_VARARGS);
  duk_put_prop_string(ctx, -2, "format");
  duk_pop(ctx);
  return {};
}

std::string argText(duk_context* ctx, duk_idx_t idx) {
  duk_size_t n = 0;
  const char* s = duk_to_lstring(ctx, idx, &n);
  return std::string(s, n);
}

}  // namespace

void AddSessionHook(std::string name, SessionHook hook) { hooks()[std::move(name)] = std::move(hook); }

void RegisterModule(std::string name, ModuleLoader loader) { modules()[std::move(name)] = std::move(loader); }

void RegisterBuiltins() {
  static const bool once = [] {
    AddSessionHook("_type_mapstr", [](Session& s) {
      duk_context* ctx = s.Runtime();
      return internal::Guarded(ctx, [ctx] { internal::InstallViews(ctx); });
    });
    AddSessionHook("require", &requireHook);
    RegisterModule("util", &utilModule);
    return true;
  }();
  (void)once;
}

namespace internal {

const std::map<std::string, SessionHook>& SessionHooks() { return hooks(); }

duk_ret_t UtilFormat(duk_context* ctx) {
  const duk_idx_t n = duk_get_top(ctx);
  const std::string format = n == 0 || duk_is_undefined(ctx, 0) ? std::string() : argText(ctx, 0);
  duk_idx_t next = 1;
  std::string out;
  out.reserve(format.size());
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 == format.size()) break;  // a final lone % is dropped
    const char d = format[++i];
    if (next >= n) {
      // The arguments are used up: every sequence stays as written.
      out.push_back('%');
      out.push_back(d);
      continue;
    }
    switch (d) {
      case 's': out += argText(ctx, next++); break;
      case 'd':
        duk_to_number(ctx, next);
        out += argText(ctx, next++);
        break;
      case 'j':
        duk_get_global_string(ctx, "JSON");
        duk_push_string(ctx, "stringify");
        duk_dup(ctx, next++);
        duk_call_prop(ctx, -3, 1);
        out += duk_is_undefined(ctx, -1) ? std::string("undefined") : argText(ctx, -1);
        duk_pop_2(ctx);
        break;
      case '%': out.push_back('%'); break;
      default:
        out.push_back('%');
        out.push_back(d);
    }
  }
  for (; next < n; ++next) {
    out.push_back(' ');
    out += argText(ctx, next);
  }
  duk_push_lstring(ctx, out.data(), out.size());
  return 1;
}

}  // namespace internal

}  // namespace keelson::processors::script::javascript
