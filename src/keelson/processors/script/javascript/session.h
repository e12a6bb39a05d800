#pragma once

// The session: one interpreter with the compiled script, its hooks run, its
// process function found, and the one script event of all its runs.

#include <chrono>
#include <memory>
#include <string>

#include "keelson/logp/logp.h"
#include "keelson/processors/script/javascript/internal.h"
#include "platform/duktape/heap.h"

namespace keelson::processors::script::javascript::internal {

class SessionImpl final : public Session {
 public:
  // Compiles and runs the script, calls register and test; the failure
  // texts are the unannotated ones.
  static base::Result<std::unique_ptr<SessionImpl>> New(const std::string& sourceName, const std::string& code,
                                                        const Config& c);

  Event* CurrentEvent() const override { return event_; }
  duk_context* Runtime() const override { return heap_->Context(); }

  // One call of process on the event; not thread-safe (the processor holds
  // its lock around it).
  RunResult Run(drift::Event* event);

  // A call failed while the heap was at its limit: the session may hold on
  // to that memory, and only a new one is sure to give it back.
  bool Exhausted() const { return exhausted_; }

 private:
  SessionImpl() = default;

  // f inside a protected call under the time-out.
  template <class F>
  base::Status call(F&& f);

  std::unique_ptr<platform::duktape::Heap> heap_;
  logp::Logger log_;
  EventImpl* event_ = nullptr;  // owned by its script object
  std::chrono::nanoseconds timeout_{0};
  std::string tagOnException_;
  bool exhausted_ = false;
};

}  // namespace keelson::processors::script::javascript::internal
