#include "keelson/processors/script/javascript/session.h"

#include <utility>

#include "base/format.h"

namespace keelson::processors::script::javascript::internal {

namespace {

#define HIDDEN(name) DUK_HIDDEN_SYMBOL(name)

constexpr std::string_view kTimeoutText = "javascript processor execution timeout";
constexpr std::string_view kStoppedText = "javascript processor execution stopped: the agent is stopping";

// Pushes the global name when the global object has it; false otherwise.
bool pushGlobal(duk_context* ctx, const char* name) {
  duk_push_global_object(ctx);
  if (!duk_has_prop_string(ctx, -1, name)) {
    duk_pop(ctx);
    return false;
  }
  duk_get_prop_string(ctx, -1, name);
  duk_remove(ctx, -2);
  return true;
}

void stash(duk_context* ctx, const char* key) {
  duk_push_heap_stash(ctx);
  duk_dup(ctx, -2);
  duk_put_prop_string(ctx, -2, key);
  duk_pop_2(ctx);
}

void unstash(duk_context* ctx, const char* key) {
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, key);
  duk_remove(ctx, -2);
}

enum class Found : std::uint8_t { kMissing, kNotFunction, kFunction };

// Looks a global function up and stashes it under key.
base::Result<Found> findFunction(duk_context* ctx, const char* name, const char* key) {
  Found found = Found::kMissing;
  auto st = Guarded(ctx, [&] {
    if (!pushGlobal(ctx, name)) return;
    if (!duk_is_function(ctx, -1)) {
      found = Found::kNotFunction;
      return;
    }
    found = Found::kFunction;
    stash(ctx, key);
  });
  if (!st) return base::Unexpected(st.error());
  return found;
}

}  // namespace

base::Result<std::unique_ptr<SessionImpl>> SessionImpl::New(const std::string& sourceName, const std::string& code,
                                                             const Config& c) {
  auto heap = platform::duktape::Heap::New(static_cast<std::size_t>(c.MaxHeapSize.value));
  if (!heap) return base::Unexpected(heap.error());
  std::unique_ptr<SessionImpl> s(new SessionImpl());
  s->heap_ = std::move(*heap);
  duk_context* ctx = s->heap_->Context();

  // 1. Compile, strict.
  duk_push_lstring(ctx, sourceName.data(), sourceName.size());
  if (duk_pcompile_lstring_filename(ctx, DUK_COMPILE_STRICT, code.data(), code.size()) != 0) {
    return base::Unexpected(ErrorText(ctx));
  }
  stash(ctx, HIDDEN("program"));

  // The interpreter's own introspection object (call stack, finalizers,
  // collector) is no business of scripts.
  if (auto st = Guarded(ctx, [ctx] {
        duk_push_global_object(ctx);
        duk_del_prop_string(ctx, -1, "Duktape");
      });
      !st) {
    return base::Unexpected(st.error());
  }

  // 3, 4.
  s->log_ = logp::NewLogger("processor.javascript");
  if (!c.Tag.empty()) s->log_ = s->log_.With("instance_id", c.Tag);
  s->timeout_ = c.Timeout;
  s->tagOnException_ = c.TagOnException;

  // 5. Session hooks.
  for (const auto& [name, hook] : SessionHooks()) {
    s->log_.Debugf("Registering module %v with the Javascript runtime.", name);
    if (auto st = hook(*s); !st) return base::Unexpected(st.error());
  }
  // 6. The Event constructor.
  if (auto st = Guarded(ctx, [ctx] {
        PushEventConstructor(ctx);
        duk_put_global_string(ctx, "Event");
      });
      !st) {
    return base::Unexpected(st.error());
  }

  // 7. The top-level code, under the time-out like every call.
  if (auto st = s->call([ctx] {
        unstash(ctx, HIDDEN("program"));
        duk_call(ctx, 0);
      });
      !st) {
    return base::Unexpected(st.error());
  }

  // 8. process.
  auto process = findFunction(ctx, "process", HIDDEN("process"));
  if (!process) return base::Unexpected(base::Error("failed to export process function", process.error()));
  if (*process == Found::kMissing) return base::Unexpected("process function not found");
  if (*process == Found::kNotFunction) return base::Unexpected("process is not a function");

  // 9. register(params), only with parameters.
  if (c.Params.IsMap() && !c.Params.AsMap().empty()) {
    auto reg = findFunction(ctx, "register", HIDDEN("register"));
    if (!reg) return base::Unexpected(base::Error("failed to export register function", reg.error()));
    if (*reg == Found::kMissing) return base::Unexpected("params were provided but no register function was found");
    if (*reg == Found::kNotFunction) return base::Unexpected("register is not a function");
    const base::Value& params = c.Params;
    if (auto st = s->call([ctx, &params] {
          unstash(ctx, HIDDEN("register"));
          duk_push_undefined(ctx);
          PushValue(ctx, params);
          duk_call_method(ctx, 1);
        });
        !st) {
      return base::Unexpected(base::Error("failed to register script_params", st.error()));
    }
    s->log_.Debug("Registered params with processor");
  }

  // 10. test().
  auto test = findFunction(ctx, "test", HIDDEN("test"));
  if (!test) return base::Unexpected(base::Error("failed to export test function", test.error()));
  if (*test == Found::kNotFunction) return base::Unexpected("test is not a function");
  if (*test == Found::kFunction) {
    if (auto st = s->call([ctx] {
          unstash(ctx, HIDDEN("test"));
          duk_push_undefined(ctx);
          duk_push_undefined(ctx);
          duk_call_method(ctx, 1);
        });
        !st) {
      return base::Unexpected(base::Error("failed in test() function", st.error()));
    }
    s->log_.Debug("Successful test() execution for processor.");
  }
  return s;
}

template <class F>
base::Status SessionImpl::call(F&& f) {
  if (timeout_.count() > 0) heap_->SetDeadline(std::chrono::steady_clock::now() + timeout_);
  heap_->ClearRefused();
  auto st = Guarded(heap_->Context(), std::forward<F>(f));
  // Whatever the script caught or threw since, a time-out ends the call.
  const bool timedOut = heap_->TimedOut();
  const bool interrupted = heap_->Interrupted();
  heap_->ClearDeadline();
  if (interrupted) {
    st = base::Unexpected(std::string(kStoppedText));
  } else if (timedOut) {
    st = base::Unexpected(std::string(kTimeoutText));
  }
  // A refusal that the collector made good is no failure; one the call did
  // not survive is.
  if (!st && heap_->Refused()) {
    exhausted_ = true;
    st = base::Unexpected(base::Error(
        base::Sprintf("javascript processor heap limit of %d bytes exceeded", heap_->Limit()), std::move(st.error())));
  }
  return st;
}

RunResult SessionImpl::Run(drift::Event* event) {
  duk_context* ctx = heap_->Context();
  bool made = true;
  auto st = call([&] {
    if (event_ == nullptr) {
      // Kept only once the stash holds its object.
      made = false;
      duk_push_object(ctx);
      EventImpl* ev = MakeEventObject(ctx, -1);
      stash(ctx, HIDDEN("event"));
      event_ = ev;
      made = true;
    }
    event_->Reset(event);
    unstash(ctx, HIDDEN("process"));
    duk_push_undefined(ctx);
    event_->PushJSObject(ctx);
    duk_call_method(ctx, 1);
  });
  const bool cancelled = event_ != nullptr && event_->IsCancelled();
  if (event_ != nullptr) event_->Reset(nullptr);
  if (!made) return RunResult::Fail(event, st.error());
  if (!st) {
    const std::string text = st.error().Text();
    if (event->fields.IsNull()) event->fields = common::MapStr();
    if (!tagOnException_.empty()) (void)common::AddTagsWithKey(event->fields, "tags", {tagOnException_});
    (void)AppendString(event->fields, "error.message", text, false);
    // A cancel before the failure is ignored: the event is kept.
    return RunResult::Fail(event, base::Error("failed in process function", st.error()));
  }
  if (cancelled) return RunResult::Drop();
  return RunResult::Ok(event);
}

}  // namespace keelson::processors::script::javascript::internal
