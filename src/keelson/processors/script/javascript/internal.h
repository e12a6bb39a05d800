#pragma once

// What the files of the javascript package share.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <duktape.h>

#include "base/error.h"
#include "base/nesting.h"
#include "keelson/common/mapstr.h"
#include "keelson/drift/event.h"
#include "keelson/processors/script/javascript/javascript.h"
#include "platform/duktape/heap.h"

namespace keelson::processors::script::javascript::internal {

// Values nested deeper than this are refused in both directions.
inline constexpr int kMaxDepth = base::kMaxValueNesting;

// The script event: one script object per wrapper, rebound to each agent
// event by Reset. Owned by its handle object (the value of "_private").
class EventImpl final : public Event, public HostData {
 public:
  explicit EventImpl(duk_context* ctx) : ctx_(ctx) {}

  void Cancel() override { cancelled_ = true; }
  bool IsCancelled() const override { return cancelled_; }
  void PushJSObject(duk_context* ctx) const override { duk_push_heapptr(ctx, obj_); }
  drift::Event* Wrapped() const override { return inner_; }

  void Reset(drift::Event* e) {
    inner_ = e;
    cancelled_ = false;
  }
  // An event of its own (the script's `new Event(...)`).
  void Own(std::unique_ptr<drift::Event> e) {
    owned_ = std::move(e);
    Reset(owned_.get());
  }
  void SetObject(void* obj) { obj_ = obj; }
  duk_context* Context() const { return ctx_; }

 private:
  duk_context* ctx_;
  void* obj_ = nullptr;
  drift::Event* inner_ = nullptr;
  std::unique_ptr<drift::Event> owned_;
  bool cancelled_ = false;
};

// Makes the object at obj the script object of a new wrapper (methods,
// "_private", "fields") and gives the wrapper; the object keeps it alive.
EventImpl* MakeEventObject(duk_context* ctx, duk_idx_t obj);
// Pushes the global Event constructor.
void PushEventConstructor(duk_context* ctx);

// Where a live view starts.
enum class Root : std::uint8_t { kFields, kMeta };
// Pushes a live view of the map at path below root of the event's current
// agent event.
void PushView(duk_context* ctx, EventImpl* ev, Root root, std::vector<std::string> path);
// A value of an agent event: maps as views at path (root, path), the rest
// as for PushValue.
void PushAttached(duk_context* ctx, const base::Value& v, EventImpl* ev, Root root,
                  const std::vector<std::string>& path);

// The exact keys through which a dotted key reaches its value in m (the
// whole key first, then split at the first "."); none when it does not.
std::optional<std::vector<std::string>> KeyPath(const base::ValueMap& m, std::string_view key);

// The append rule of tags and "error.message".
base::Status AppendString(common::MapStr& m, std::string_view field, const std::string& text, bool alwaysList);

// The text of the thrown value at the top (replaced by it): the value's
// text, then " at " and the script position when it carries one.
std::string ErrorText(duk_context* ctx);

// Runs f inside a protected call: whatever script code f reaches (getters,
// proxies, the script's functions) may throw without leaving the host. The
// values f pushes are dropped; a failure gives the thrown value's text.
template <class F>
base::Status Guarded(duk_context* ctx, F&& f) {
  using Fn = std::remove_reference_t<F>;
  auto raw = [](duk_context* c, void* udata) -> duk_ret_t {
    // Ends as the error unwinds, so that reading the error cannot fail.
    const platform::duktape::LimitScope limit(c);
    (*static_cast<Fn*>(udata))();
    return 0;
  };
  if (duk_safe_call(ctx, raw, &f, 0, 1) == DUK_EXEC_SUCCESS) {
    duk_pop(ctx);
    return {};
  }
  return base::Unexpected(ErrorText(ctx));
}

// The filed session hooks, by name.
const std::map<std::string, SessionHook>& SessionHooks();

// Makes the view handler of a heap (the "_type_mapstr" hook).
void InstallViews(duk_context* ctx);

// Functions of the "util" module.
duk_ret_t UtilFormat(duk_context* ctx);

}  // namespace keelson::processors::script::javascript::internal
