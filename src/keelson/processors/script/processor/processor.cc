/*
 * Lets scripts build and run the native event processors, alone or in chains. Register fills a
 * table from names to constructors, and Require turns each entry into a script constructor and
 * adds Chain. A chain builder collects steps, native ones or script functions, and Build wraps the
 * same step list in an object with Run. Run passes one event through the steps until the end, an
 * error or a cancel, and gives back the event or null. The step list holds script functions as
 * indexes; the functions themselves sit in a hidden fns array on the script objects.
 */
#include "keelson/processors/script/processor/processor.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "base/format.h"
#include "keelson/common/config.h"
#include "keelson/processors/actions/actions.h"
#include "keelson/processors/add_cloud_metadata/add_cloud_metadata.h"
#include "keelson/processors/add_docker_metadata/add_docker_metadata.h"
#include "keelson/processors/add_host_metadata/add_host_metadata.h"
#include "keelson/processors/add_locale/add_locale.h"
#include "keelson/processors/add_observer_metadata/add_observer_metadata.h"
#include "keelson/processors/add_process_metadata/add_process_metadata.h"
#include "keelson/processors/communityid/communityid.h"
#include "keelson/processors/convert/convert.h"
#include "keelson/processors/decode_csv_fields/decode_csv_fields.h"
#include "keelson/processors/dissect/dissect.h"
#include "keelson/processors/dns/dns.h"
#include "keelson/processors/extract_array/extract_array.h"
#include "keelson/processors/script/javascript/javascript.h"
#include "keelson/processors/timestamp/timestamp.h"

namespace keelson::processors::script::processor {

namespace {

namespace js = javascript;

// Duktape keeps keys of this kind out of reach of ordinary script code, so fns and name do not
// show up among an object's properties.
#define HIDDEN(name) DUK_HIDDEN_SYMBOL(name)

// Made on first use and never freed, so it can be used during static initialization and at exit.
// Access takes no lock: finish all SetConstructor calls before other threads read the table.
std::map<std::string, Constructor, std::less<>>& constructors() {
  static auto* m = new std::map<std::string, Constructor, std::less<>>();
  return *m;
}

// One step of a chain: a native processor, or the script function at an
// index of the chain's function list (kept by the script objects).
using Step = std::variant<ProcessorPtr, std::size_t>;

struct Chain {
  std::vector<Step> steps;
};

// What a script holds: a constructed native processor, a chain builder, or
// a built chain (sharing the builder's list).
struct ProcessorObject final : js::HostData {
  enum class Kind : std::uint8_t { kNative, kBuilder, kBuilt };
  // native is set for kNative alone; the other kinds hold chain instead. Check kind before using
  // either.
  Kind kind;
  ProcessorPtr native;
  std::shared_ptr<Chain> chain;
  ProcessorObject(Kind k, ProcessorPtr p, std::shared_ptr<Chain> c)
      : kind(k), native(std::move(p)), chain(std::move(c)) {}
};

ProcessorObject* objectOf(duk_context* ctx, duk_idx_t idx) {
  return dynamic_cast<ProcessorObject*>(js::HostDataOf(ctx, idx));
}

ProcessorObject& holder(duk_context* ctx) {
  js::PushHolder(ctx);
  ProcessorObject* o = objectOf(ctx, -1);
  duk_pop(ctx);
  if (o == nullptr) js::ThrowTypeError(ctx, "not a processor object");
  return *o;
}

// One C function serves all processor names, so the name hangs on the function object itself. It
// is copied before the pop, since the pointer belongs to the string on the stack, and the stack is
// left as found so that the caller's argument count still holds.
std::string functionName(duk_context* ctx) {
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, HIDDEN("name"));
  std::string name = duk_get_string_default(ctx, -1, "");
  duk_pop_2(ctx);
  return name;
}

// The constructor's processor from the call's first argument: none or
// undefined is an empty section, a text is YAML, an object a tree.
base::Result<ProcessorPtr> newNativeProcessor(duk_context* ctx, const std::string& name) {
  // The name is looked up at each call, so a constructor replaced through SetConstructor takes
  // effect for functions already handed to scripts.
  const auto& table = constructors();
  auto it = table.find(name);
  if (it == table.end()) return base::Unexpected(base::Sprintf("unknown processor %v", name));
  base::Result<common::Config> section = common::NewConfig();
  if (duk_get_top(ctx) > 0 && !duk_is_undefined(ctx, 0)) {
    auto v = js::ToValue(ctx, 0);
    if (!v) return base::Unexpected(v.error());
    if (auto text = v->IfString()) {
      section = common::NewConfigFrom(std::string_view(*text));
    } else {
      section = common::NewConfigFrom(*v);
    }
    if (!section) return base::Unexpected(section.error());
  }
  return it->second(*section);
}

void runStep(duk_context* ctx, const Step& step, js::Event& ev, duk_idx_t fns);

// Runs the held step on an event and gives the event, or null once dropped.
duk_ret_t runFn(duk_context* ctx) {
  if (duk_get_top(ctx) != 1) js::ThrowError(ctx, "Run requires one argument");
  duk_to_object(ctx, 0);
  js::Event* ev = js::EventOf(ctx, 0);
  if (ev == nullptr) js::ThrowError(ctx, "arg 0 must be an Event");
  ProcessorObject& self = holder(ctx);
  if (!ev->IsCancelled()) {
    js::PushHolder(ctx);
    duk_get_prop_string(ctx, -1, HIDDEN("fns"));
    const duk_idx_t fns = duk_get_top_index(ctx);
    if (self.kind == ProcessorObject::Kind::kNative) {
      runStep(ctx, Step(self.native), *ev, fns);
    } else {
      // A step added meanwhile runs too: the list is the builder's.
      for (std::size_t i = 0; i < self.chain->steps.size() && !ev->IsCancelled(); ++i) {
        // Copied because a script step may call Add on the builder, and growing the vector would
        // move the element that a reference points to.
        const Step step = self.chain->steps[i];
        runStep(ctx, step, *ev, fns);
      }
    }
    duk_pop_2(ctx);
  }
  if (ev->IsCancelled()) {
    duk_push_null(ctx);
  } else {
    ev->PushJSObject(ctx);
  }
  return 1;
}

void runStep(duk_context* ctx, const Step& step, js::Event& ev, duk_idx_t fns) {
  if (const auto* p = std::get_if<ProcessorPtr>(&step)) {
    drift::Event* e = ev.Wrapped();
    if (e == nullptr) js::ThrowTypeError(ctx, "the event is no longer available");
    const RunResult r = (*p)->Run(e);
    if (r.error) js::ThrowError(ctx, r.error->Text());
    if (r.event == nullptr) ev.Cancel();
    return;
  }
  // fns must be an absolute index, as the pushes here shift relative ones.
  duk_get_prop_index(ctx, fns, static_cast<duk_uarridx_t>(std::get<std::size_t>(step)));
  duk_push_undefined(ctx);
  ev.PushJSObject(ctx);
  duk_call_method(ctx, 1);  // an exception passes through
  // The function's return value is discarded; what it does to the event is what counts.
  duk_pop(ctx);
}

// Pushes a script object over o with its Run method.
void pushProcessorObject(duk_context* ctx, std::unique_ptr<ProcessorObject> o, duk_idx_t fns) {
  // Resolved before the new object is pushed, because callers pass -1.
  fns = duk_normalize_index(ctx, fns);
  js::PushHostObject(ctx, std::move(o));
  const duk_idx_t obj = duk_get_top_index(ctx);
  duk_dup(ctx, fns);
  duk_put_prop_string(ctx, obj, HIDDEN("fns"));
  js::PushBoundFunction(ctx, &runFn, DUK_VARARGS, obj);
  duk_put_prop_string(ctx, obj, "Run");
}

duk_ret_t newConstructor(duk_context* ctx) {
  auto p = newNativeProcessor(ctx, functionName(ctx));
  if (!p) js::ThrowError(ctx, p.error().Text());
  // A native processor has no script functions, but runFn reads fns for each kind, so it gets an
  // empty array. The array stays below the new object, and only the top value is returned.
  duk_push_array(ctx);
  pushProcessorObject(ctx, std::make_unique<ProcessorObject>(ProcessorObject::Kind::kNative, *p, nullptr), -1);
  return 1;
}

duk_ret_t addProcessor(duk_context* ctx) {
  ProcessorObject& self = holder(ctx);
  auto p = newNativeProcessor(ctx, functionName(ctx));
  if (!p) js::ThrowError(ctx, p.error().Text());
  self.chain->steps.emplace_back(*p);
  js::PushHolder(ctx);
  return 1;
}

duk_ret_t add(duk_context* ctx) {
  ProcessorObject& self = holder(ctx);
  if (duk_get_top(ctx) == 0 || duk_is_undefined(ctx, 0)) {
    js::ThrowError(ctx, "Add requires a processor object parameter, but got undefined");
  }
  if (duk_is_function(ctx, 0)) {
    js::PushHolder(ctx);
    duk_get_prop_string(ctx, -1, HIDDEN("fns"));
    // The array length is the next free index, and native steps take no slot. Adding a native
    // processor, function f, another native and function g gives f index 0 and g index 1, while
    // the steps are native, 0, native, 1.
    const auto index = static_cast<std::size_t>(duk_get_length(ctx, -1));
    duk_dup(ctx, 0);
    duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(index));
    duk_pop_2(ctx);
    self.chain->steps.emplace_back(index);
  } else if (ProcessorObject* o = objectOf(ctx, 0); o != nullptr && o->kind == ProcessorObject::Kind::kNative) {
    self.chain->steps.emplace_back(o->native);
  } else {
    // o is still in scope here, and null for values that are no processor object. Chains cannot be
    // nested: a builder or a built chain is refused too.
    const std::string type = o != nullptr ? (o->kind == ProcessorObject::Kind::kBuilt ? "built chain" : "chain builder")
                                          : js::TypeName(ctx, 0);
    js::ThrowError(ctx, base::Sprintf("arg0 must be a processor object, but got %s", type));
  }
  js::PushHolder(ctx);
  return 1;
}

duk_ret_t build(duk_context* ctx) {
  ProcessorObject& self = holder(ctx);
  if (self.chain->steps.empty()) js::ThrowError(ctx, "no processors have been added to the chain");
  js::PushHolder(ctx);
  duk_get_prop_string(ctx, -1, HIDDEN("fns"));
  // The step list and the fns array are both shared with the builder and must stay together, since
  // steps hold indexes into that array. Each Build on one builder gives a chain over the same
  // steps, and a later Add changes them all.
  pushProcessorObject(ctx, std::make_unique<ProcessorObject>(ProcessorObject::Kind::kBuilt, nullptr, self.chain), -1);
  return 1;
}

duk_ret_t newChainBuilder(duk_context* ctx) {
  if (duk_get_top(ctx) != 0) js::ThrowError(ctx, "Chain accepts no arguments");
  js::PushHostObject(ctx, std::make_unique<ProcessorObject>(ProcessorObject::Kind::kBuilder, nullptr,
                                                            std::make_shared<Chain>()));
  const duk_idx_t obj = duk_get_top_index(ctx);
  duk_push_array(ctx);
  duk_put_prop_string(ctx, obj, HIDDEN("fns"));
  for (const auto& [name, _] : constructors()) {
    js::PushBoundFunction(ctx, &addProcessor, DUK_VARARGS, obj);
    duk_push_lstring(ctx, name.data(), name.size());
    duk_put_prop_string(ctx, -2, HIDDEN("name"));
    duk_put_prop_lstring(ctx, obj, name.data(), name.size());
  }
  // Set after the loop, so Add and Build win over a table entry of the same name.
  js::PushBoundFunction(ctx, &add, DUK_VARARGS, obj);
  duk_put_prop_string(ctx, obj, "Add");
  js::PushBoundFunction(ctx, &build, DUK_VARARGS, obj);
  duk_put_prop_string(ctx, obj, "Build");
  return 1;  // replaces the object `new` made
}

}  // namespace

// An entry with the same name is replaced.
void SetConstructor(std::string name, Constructor c) { constructors()[std::move(name)] = std::move(c); }

std::vector<std::string> Names() {
  std::vector<std::string> out;
  for (const auto& [name, _] : constructors()) out.push_back(name);
  return out;
}

base::Status Require(duk_context* ctx, duk_idx_t module) {
  duk_get_prop_string(ctx, module, "exports");
  for (const auto& [name, _] : constructors()) {
    duk_push_c_function(ctx, &newConstructor, DUK_VARARGS);
    duk_push_lstring(ctx, name.data(), name.size());
    duk_put_prop_string(ctx, -2, HIDDEN("name"));
    duk_put_prop_lstring(ctx, -2, name.data(), name.size());
  }
  duk_push_c_function(ctx, &newChainBuilder, DUK_VARARGS);
  duk_put_prop_string(ctx, -2, "Chain");
  duk_pop(ctx);
  return {};
}

void Register() {
  static std::once_flag once;
  // Later calls do nothing, so a replacement set through SetConstructor after the first call is
  // not overwritten.
  std::call_once(once, [] {
    SetConstructor("AddCloudMetadata", &add_cloud_metadata::New);
    SetConstructor("AddDockerMetadata", &add_docker_metadata::New);
    SetConstructor("AddHostMetadata", &add_host_metadata::New);
    SetConstructor("AddObserverMetadata", &add_observer_metadata::New);
    SetConstructor("AddProcessMetadata", &add_process_metadata::New);
    SetConstructor("AddFields", &actions::CreateAddFields);
    SetConstructor("AddLocale", &add_locale::New);
    SetConstructor("CommunityID", &communityid::New);
    SetConstructor("Convert", &convert::New);
    SetConstructor("CopyFields", &actions::NewCopyFields);
    SetConstructor("DecodeBase64Field", &actions::NewDecodeBase64Field);
    SetConstructor("DecodeCSVField", &decode_csv_fields::NewDecodeCSVField);
    SetConstructor("DecodeJSONFields", &actions::NewDecodeJSONFields);
    SetConstructor("Dissect", &dissect::New);
    SetConstructor("DNS", &dns::New);
    SetConstructor("ExtractArray", &extract_array::New);
    SetConstructor("Rename", &actions::NewRenameFields);
    SetConstructor("Timestamp", &timestamp::New);
    SetConstructor("TruncateFields", &actions::NewTruncateFields);
    // Require reads the table when it runs, so entries set up to that moment are offered as well.
    js::RegisterModule("processor", &Require);
  });
}

}  // namespace keelson::processors::script::processor
