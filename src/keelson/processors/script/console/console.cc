#include "keelson/processors/script/console/console.h"

#include <source_location>
#include <string>

#include "keelson/logp/logp.h"
#include "keelson/processors/script/javascript/javascript.h"

namespace keelson::processors::script::console {

namespace {

namespace js = javascript;

template <logp::CoreLevel Level>
duk_ret_t logFn(duk_context* ctx) {
  const duk_idx_t n = duk_get_top(ctx);
  js::PushHolder(ctx);
  duk_get_prop_string(ctx, -1, DUK_HIDDEN_SYMBOL("util"));
  const duk_idx_t util = duk_get_top_index(ctx);
  // Looked up at every call: a script may replace it.
  duk_get_prop_string(ctx, util, "format");
  if (!duk_is_function(ctx, -1)) js::ThrowTypeError(ctx, "util.format is not a function");
  duk_dup(ctx, util);
  for (duk_idx_t i = 0; i < n; ++i) duk_dup(ctx, i);
  duk_call_method(ctx, n);
  duk_size_t len = 0;
  const char* msg = duk_to_lstring(ctx, -1, &len);
  const logp::Logger log = logp::NewLogger("processor.javascript");
  if (log.Enabled(Level)) log.Write(Level, std::source_location::current(), std::string_view(msg, len), {});
  return 0;
}

}  // namespace

base::Status Require(duk_context* ctx, duk_idx_t module) {
  module = duk_normalize_index(ctx, module);
  duk_push_object(ctx);  // holds the util module's exports for the functions
  const duk_idx_t holder = duk_get_top_index(ctx);
  duk_get_global_string(ctx, "require");
  duk_push_string(ctx, "util");
  duk_call(ctx, 1);
  duk_put_prop_string(ctx, holder, DUK_HIDDEN_SYMBOL("util"));
  duk_get_prop_string(ctx, module, "exports");
  const std::pair<const char*, duk_c_function> fns[] = {{"debug", &logFn<logp::CoreLevel::kDebug>},
                                                        {"info", &logFn<logp::CoreLevel::kInfo>},
                                                        {"log", &logFn<logp::CoreLevel::kInfo>},
                                                        {"warn", &logFn<logp::CoreLevel::kWarn>},
                                                        {"error", &logFn<logp::CoreLevel::kError>}};
  for (const auto& [name, fn] : fns) {
    js::PushBoundFunction(ctx, fn, DUK_VARARGS, holder);
    duk_put_prop_string(ctx, -2, name);
  }
  duk_pop_2(ctx);
  return {};
}

}  // namespace keelson::processors::script::console
