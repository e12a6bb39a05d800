#pragma once

// Outlets: where an input or a harvester hands over what it has read. An
// outlet publishes through one pipeline client of its task, carrying each
// item's file state as the event's private value so that the
// acknowledgement returns it to the task's registrar. A sub-outlet stands in
// front of a shared outlet, so one harvester's outlet can be closed alone;
// it calls the shared outlet on the harvester's own thread, and closing it
// ends a hand-over that waits for room in the queue.

#include <functional>
#include <cstddef>
#include <memory>
#include <span>
#include <stop_token>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "keelson/common/chan/chan.h"
#include "keelson/common/config.h"
#include "keelson/common/mapstr.h"
#include "keelson/factory/factory.h"
#include "marram/util/data.h"
#include "vine/vine.h"

namespace marram::channel {

class Outleter {
 public:
  virtual ~Outleter() = default;
  virtual base::Status Close() = 0;
  // Closed when the outlet is closed.
  virtual keelson::common::chan::Chan<bool> Done() const = 0;
  // False once the outlet is closed.
  virtual bool OnEvent(util::Data data) = 0;
  // Like OnEvent; a hand-over waiting for room in the queue gives up once
  // cancel is requested, and then returns false (the item was not taken).
  virtual bool OnEventOrCancel(util::Data data, std::stop_token cancel) {
    static_cast<void>(cancel);
    return OnEvent(std::move(data));
  }
  // Hands the items over in order, as many calls of OnEventOrCancel would,
  // and returns how many were taken: the items after the first refused one
  // are not handed over (an outlet publishing through one client holds it
  // once for them all).
  virtual std::size_t OnEvents(std::span<util::Data> items, std::stop_token cancel) {
    std::size_t taken = 0;
    for (util::Data& d : items) {
      if (!OnEventOrCancel(std::move(d), cancel)) break;
      ++taken;
    }
    return taken;
  }
  // Asks the pipeline to hand out what it holds now
  // (keelson::factory::Client::Flush).
  virtual void Flush() {}
};

// Flushes outlet while it lives, without keeping it: for a budget that the
// outlet's acknowledgements reach, and which the outlet must not keep.
std::function<void()> WeakFlusher(const std::shared_ptr<Outleter>& outlet);

// Told, in the order the outlet took them, how many more of its events are
// done: acknowledged, dropped by an output or filtered out.
using ACKCount = std::function<void(int n)>;

// acked may be empty.
using Connector = std::function<base::Result<std::shared_ptr<Outleter>>(
    const keelson::common::Config& cfg, keelson::common::MapStrPointer dynamic, ACKCount acked)>;
using Factory = std::function<base::Result<std::shared_ptr<Outleter>>(
    keelson::factory::Pipeline& pipeline, const keelson::common::Config& cfg, keelson::common::MapStrPointer dynamic,
    ACKCount acked)>;

// Counts the events of a task that are in flight.
class EventCounter {
 public:
  virtual ~EventCounter() = default;
  virtual void Add(int n) = 0;
  // n events are no longer in flight.
  virtual void Done(int n) = 0;
};

// Builds an input's own processors from its "processors" entries; installed
// once at start-up by the processor registry.
using ProcessorsBuilder = std::function<base::Result<std::shared_ptr<keelson::factory::ProcessorList>>(
    const std::vector<vine::ConfigPtr>& entries)>;
void SetProcessorsBuilder(ProcessorsBuilder builder);

// What Create reads from an input's settings.
// (The event metadata keys are read as plain values: field maps do not
// unpack from settings.)
struct InputOutletConfig {
  base::Value EventFields;
  bool FieldsUnderRoot = false;
  std::vector<std::string> Tags;
  std::vector<vine::ConfigPtr> Processors;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("EventFields", &InputOutletConfig::EventFields).Config("fields"),
        base::Field("FieldsUnderRoot", &InputOutletConfig::FieldsUnderRoot).Config("fields_under_root"),
        base::Field("Tags", &InputOutletConfig::Tags).Config("tags"),
        base::Field("Processors", &InputOutletConfig::Processors).Config("processors"),
    };
  }
};

// What OutletFactory::Create would refuse of an input's section (its
// fields, tags and, with build_processors, its processors), found without
// connecting a client. Built processors are dropped again.
base::Status CheckOutletSettings(const keelson::common::Config& cfg, bool build_processors);

// The eventer given to every client of a task: an event the client refused
// is no longer in flight.
std::shared_ptr<keelson::factory::ClientEventer> NewClientEventer(EventCounter* counter);

// One per task: every outlet it makes publishes as GuaranteedSend and
// closes when done closes.
class OutletFactory {
 public:
  OutletFactory(keelson::common::chan::Chan<bool> done, std::shared_ptr<keelson::factory::ClientEventer> eventer,
                EventCounter* counter)
      : done_(std::move(done)), eventer_(std::move(eventer)), counter_(counter) {}

  base::Result<std::shared_ptr<Outleter>> Create(keelson::factory::Pipeline& pipeline,
                                                 const keelson::common::Config& cfg,
                                                 keelson::common::MapStrPointer dynamic, ACKCount acked = {}) const;

 private:
  keelson::common::chan::Chan<bool> done_;
  std::shared_ptr<keelson::factory::ClientEventer> eventer_;
  EventCounter* counter_;
};

// The outlet over one client; counter may be null.
std::shared_ptr<Outleter> NewOutlet(EventCounter* counter, std::unique_ptr<keelson::factory::Client> client);

// A Connector that calls factory with pipeline.
Connector ConnectTo(std::shared_ptr<keelson::factory::Pipeline> pipeline, Factory factory);

// An outlet in front of outlet; closing it never closes outlet, and ends a
// hand-over of its own that waits on a full queue.
std::shared_ptr<Outleter> SubOutlet(std::shared_ptr<Outleter> outlet);

// outlet, closed once signal closes (a nil signal arranges nothing).
std::shared_ptr<Outleter> CloseOnSignal(std::shared_ptr<Outleter> outlet, keelson::common::chan::Chan<bool> signal);

}  // namespace marram::channel
