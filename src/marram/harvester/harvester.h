#pragma once

// What every input needs to run harvesters (as fibers on a pool of reading
// threads, or a thread each for sources that block) and to hand their output on: the registry of running harvesters, the
// forwarder to an outlet, and the contract of a harvester's source.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "keelson/common/chan/chan.h"
#include "keelson/common/fiber/pool.h"
#include "keelson/common/util.h"
#include "keelson/logp/logp.h"
#include "marram/channel/channel.h"
#include "marram/util/data.h"

namespace marram::harvester {

class Harvester {
 public:
  virtual ~Harvester() = default;
  virtual keelson::common::UUID ID() const = 0;
  // Reads until the harvester ends.
  virtual base::Status Run() = 0;
  // Ends the harvester and returns once Run has finished.
  virtual void Stop() = 0;
  // Whether Run waits only through fiber::SleepUntil (and short blocking
  // calls), so that it can run as a fiber on the registry's reading pool;
  // otherwise it gets a thread of its own.
  virtual bool Pooled() const { return false; }
  // Asks Run to end without waiting for it.
  virtual void RequestStop() {}
};

// What a harvester reads from.
class Source {
 public:
  virtual ~Source() = default;
  virtual base::Status Close() = 0;
  // Whether reading may wait for more data at the end.
  virtual bool Continuable() const = 0;
  // Whether the source has read positions to record.
  virtual bool HasState() const = 0;
  virtual std::string Name() const = 0;
  virtual base::Result<std::size_t> Read(std::span<char> buf) = 0;
  virtual bool Removed() const = 0;
  virtual base::Result<struct stat> Stat() const = 0;
};

// "input outlet closed"
const base::Error& ErrOutletClosed();

struct Forwarder {
  std::shared_ptr<channel::Outleter> Outlet;
  // ErrOutletClosed once the outlet refuses the item.
  base::Status Send(util::Data data) const;
  // The items in order; how many the outlet took before it refused one.
  std::size_t SendAll(std::span<util::Data> items) const;
};

struct ForwarderConfig {
  std::string Type;
  static constexpr auto Fields() { return std::tuple{base::Field("Type", &ForwarderConfig::Type).Config("type")}; }
};

// The running harvesters of one input.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // "registry already stopped" once Stop has begun.
  base::Status Start(std::shared_ptr<Harvester> h);
  // Refuses new harvesters, asks every running one to stop (in parallel)
  // and returns when all have ended.
  void Stop();
  void WaitForCompletion();
  std::uint64_t Len() const;

 private:
  struct Entry {
    std::shared_ptr<Harvester> harvester;
    std::thread thread;
  };
  void JoinFinished();
  // Waits until every fiber of the pool has ended and been freed.
  void WaitPool();

  mutable std::shared_mutex mu_;
  // The reading threads ("reader-N", max_procs of them), started with the
  // first pooled harvester.
  std::unique_ptr<keelson::common::fiber::Pool> pool_;
  std::map<std::array<std::uint8_t, 16>, Entry> harvesters_;
  // Threads that have ended, waiting to be joined.
  std::vector<std::thread> finished_;
  keelson::common::chan::WaitGroup wg_;
  bool done_ = false;
  keelson::logp::Logger log_;
};

}  // namespace marram::harvester
