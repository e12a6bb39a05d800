#pragma once

// What an output tells about its events and bytes: the Observer interface,
// the do-nothing observer and Stats, the per-task counters under
// "output.<task ID>" with the byte-rate task and the timeline file.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "keelson/monitoring/registry.h"
#include "keelson/monitoring/vars.h"
#include "keelson/outputs/transport/iostatser.h"
#include "keelson/publisher/event.h"

namespace keelson::outputs {

// Event counts are signed, byte counts unsigned; both are 64-bit. The byte
// operations are the transport's: an output hands its observer to its
// connections (transport::Config::Stats), which count per read and write.
class Observer : public transport::IOStatser {
 public:
  virtual void Acked(std::int64_t n) = 0;
  virtual void Cancelled(std::int64_t n) = 0;
  virtual void Cleanup() = 0;
  virtual void Dropped(std::int64_t n) = 0;
  virtual void Duplicate(std::int64_t n) = 0;
  virtual void ErrTooMany(std::int64_t n) = 0;
  virtual void Failed(std::int64_t n) = 0;
  virtual void NewBatch(std::int64_t n) = 0;
  void ReadBytes(std::uint64_t n) override = 0;
  void ReadError(const base::Error& err) override = 0;
  virtual void Timeline(std::span<const publisher::Event> events) = 0;
  void WriteBytes(std::uint64_t n) override = 0;
  void WriteError(const base::Error& err) override = 0;
};

class emptyObserver : public Observer {
 public:
  void Acked(std::int64_t) override {}
  void Cancelled(std::int64_t) override {}
  void Cleanup() override {}
  void Dropped(std::int64_t) override {}
  void Duplicate(std::int64_t) override {}
  void ErrTooMany(std::int64_t) override {}
  void Failed(std::int64_t) override {}
  void NewBatch(std::int64_t) override {}
  void ReadBytes(std::uint64_t) override {}
  void ReadError(const base::Error&) override {}
  void Timeline(std::span<const publisher::Event>) override {}
  void WriteBytes(std::uint64_t) override {}
  void WriteError(const base::Error&) override {}
};

// The one shared do-nothing observer.
const std::shared_ptr<Observer>& nilObserver();


// Waits d unless st is raised first; false when it was. The rate task ticks
// through it, so tests can drive the ticks.
using TickWait = std::function<bool(std::chrono::nanoseconds d, std::stop_token st)>;

inline constexpr std::chrono::seconds kRateInterval{10};

class Stats final : public Observer {
 public:
  ~Stats() override;

  void Acked(std::int64_t n) override;
  void Cancelled(std::int64_t n) override;
  // Once: removes "output.<task>" (while that registry is still this
  // observer's), closes the timeline file and joins the rate task.
  void Cleanup() override;
  void Dropped(std::int64_t n) override;
  void Duplicate(std::int64_t n) override;
  void ErrTooMany(std::int64_t n) override;
  void Failed(std::int64_t n) override;
  void NewBatch(std::int64_t n) override;
  void ReadBytes(std::uint64_t n) override;
  void ReadError(const base::Error& err) override;
  // While timeline tracing is on, appends the stamps of the events that
  // carry a timeline; a key line precedes the first value line and every
  // value line whose set of stamps differs from the last key line's.
  void Timeline(std::span<const publisher::Event> events) override;
  void WriteBytes(std::uint64_t n) override;
  void WriteError(const base::Error& err) override;
  void OutRate(std::uint64_t v);

  const std::string& registryName() const { return registryName_; }

 private:
  friend base::Result<std::shared_ptr<Stats>> NewStats(const std::string&, const std::string&,
                                                       std::shared_ptr<monitoring::Registry>, TickWait);
  Stats() = default;
  void rateLoop(std::stop_token st);

  std::string registryName_;
  std::string taskID_;
  // The "output" registry under the parent, and this observer's registry in
  // it; a newer observer of the same task replaces the latter.
  std::shared_ptr<monitoring::Registry> outputs_;
  std::shared_ptr<monitoring::Registry> own_;
  std::shared_ptr<monitoring::Uint> batches_, events_, acked_, failed_, active_, duplicates_, dropped_, tooMany_,
      outRate_, writeBytes_, writeErrors_, readBytes_, readErrors_;

  std::mutex timelineMu_;  // key-line state and the file
  int timelineFd_ = -1;
  bool printTitle_ = false;
  std::string lastKeys_;
  std::string timelineBuf_;

  TickWait tick_;
  std::once_flag cleanOnce_;
  std::jthread rate_;
};

// The observer of one task's output, in the registry "output." + taskID
// under parent (the "keelson" registry of the monitoring root in the agent),
// replacing an older one of that name; without a parent the counters live
// in a registry of their own. Fails for an invalid task ID. tick replaces
// the 10 s ticker (tests).
base::Result<std::shared_ptr<Stats>> NewStats(const std::string& taskID, const std::string& outputType,
                                              std::shared_ptr<monitoring::Registry> parent, TickWait tick = {});

}  // namespace keelson::outputs
