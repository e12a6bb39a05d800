#pragma once

// The javascript processor: one interpreter per processor (its session)
// runs the script's global process(event) for every event, behind the
// processor's lock. The script reaches the agent only through its event
// object, the global Event constructor and the built-in modules that
// require serves; it gets no file, process or network binding.
//
// The time-out of a run is a deadline the interpreter itself checks between
// instructions (no thread per run); it covers the script's top-level code,
// register() and test() too.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <duktape.h>

#include "base/error.h"
#include "base/record.h"
#include "base/value.h"
#include "keelson/common/cfgtype/bytesize.h"
#include "keelson/common/config.h"
#include "keelson/common/mapstr.h"
#include "keelson/drift/event.h"
#include "keelson/monitoring/registry.h"
#include "keelson/processors/processors.h"

namespace keelson::processors::script::javascript {

struct Config {
  std::string Tag;
  std::string Source;
  std::string File;
  std::vector<std::string> Files;
  base::Value Params;  // a map of any values, or absent
  std::chrono::nanoseconds Timeout{0};
  std::string TagOnException = "_js_exception";
  // The most the interpreter's heap may hold: a run that fails for want of
  // memory starts the script afresh, which gives its memory back.
  common::cfgtype::ByteSize MaxHeapSize{kDefaultMaxHeapSize};

  static constexpr std::int64_t kDefaultMaxHeapSize = std::int64_t{128} << 20;
  static constexpr std::int64_t kMinMaxHeapSize = std::int64_t{1} << 20;

  static constexpr auto Fields() {
    return std::tuple{base::Field("Tag", &Config::Tag).Config("tag"),
                      base::Field("Source", &Config::Source).Config("source"),
                      base::Field("File", &Config::File).Config("file"),
                      base::Field("Files", &Config::Files).Config("files"),
                      base::Field("Params", &Config::Params).Config("params"),
                      base::Field("Timeout", &Config::Timeout).Config("timeout").Validate("min=0"),
                      base::Field("TagOnException", &Config::TagOnException).Config("tag_on_exception"),
                      base::Field("MaxHeapSize", &Config::MaxHeapSize).Config("max_heap_size")};
  }
  // Exactly one of source, file and files; params a map when given; a heap
  // of at least 1 MiB.
  base::Status Validate() const;
};

// The section unpacked over the defaults, then NewFromConfig with the
// process-wide registry.
base::Result<ProcessorPtr> New(const common::Config& section);
// Loads the sources, builds the session and, with a tag, the statistics
// under "processor.javascript.<tag>" of registry (none: no statistics).
base::Result<ProcessorPtr> NewFromConfig(monitoring::Registry* registry, const Config& c);

// ---- what modules and session hooks see ----

// The script's view of one agent event.
class Event {
 public:
  virtual ~Event() = default;
  virtual void Cancel() = 0;
  virtual bool IsCancelled() const = 0;
  // Pushes the event's script object.
  virtual void PushJSObject(duk_context* ctx) const = 0;
  // The agent event; null between runs.
  virtual drift::Event* Wrapped() const = 0;
};

class Session {
 public:
  virtual ~Session() = default;
  // The current script event; null before the first event.
  virtual Event* CurrentEvent() const = 0;
  virtual duk_context* Runtime() const = 0;
};

// Runs once per new session, before the script's top-level code.
using SessionHook = std::function<base::Status(Session&)>;
// Files a hook (a second one under the same name replaces the first); only
// while the program starts.
void AddSessionHook(std::string name, SessionHook hook);

// Fills the exports of a built-in module: the module object is at index
// module, its "exports" already an empty object.
using ModuleLoader = std::function<base::Status(duk_context* ctx, duk_idx_t module)>;
// Files a built-in module for require; only while the program starts.
void RegisterModule(std::string name, ModuleLoader loader);

// Files the hooks "_type_mapstr" and "require" and the module "util";
// later calls do nothing.
void RegisterBuiltins();

// Ends every script running now within a few thousand instructions, and
// any later run of the processors that exist now that goes on as long: for
// the agent's stop, which nothing else can bring into a script's loop.
void InterruptAll();

// ---- host helpers for native functions ----

// The script event behind the object at idx (its "_private"), or null.
Event* EventOf(duk_context* ctx, duk_idx_t idx);

// Host values to script values and back. Maps of the agent's events are
// live views in the script; detached maps become plain objects; a time
// comes back as the same time.
void PushValue(duk_context* ctx, const base::Value& v);
base::Result<base::Value> ToValue(duk_context* ctx, duk_idx_t idx);
// The host type name of the script value at idx, for texts with %T.
std::string TypeName(duk_context* ctx, duk_idx_t idx);

// Throws a script Error (TypeError) carrying text; never returns.
[[noreturn]] void ThrowError(duk_context* ctx, const std::string& text);
[[noreturn]] void ThrowTypeError(duk_context* ctx, const std::string& text);

// Host data owned by a script object, freed when the object is collected.
class HostData {
 public:
  virtual ~HostData() = default;
};
// Pushes a new plain object that owns data.
void PushHostObject(duk_context* ctx, std::unique_ptr<HostData> data);
// The host data of the object at idx, or null.
HostData* HostDataOf(duk_context* ctx, duk_idx_t idx);
// Pushes a native function that keeps the object at holder; inside the
// function, PushHolder pushes it again.
void PushBoundFunction(duk_context* ctx, duk_c_function fn, duk_idx_t nargs, duk_idx_t holder);
void PushHolder(duk_context* ctx);

}  // namespace keelson::processors::script::javascript
