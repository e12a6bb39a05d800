#pragma once

// The "spool" queue: events kept in a paged file through the persistent
// queue, so that accepted events survive a restart. Producers are
// acknowledged once their events are durable in the file; what the outputs
// acknowledge only frees room in it.
//
// Threads: the in-broker's event loop ("spool-in") and its acknowledgement
// loop ("spool-in-ack"), the out-broker's event loop ("spool-out") and its
// acknowledgement loop ("spool-out-ack"); Close stops and joins all four.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "keelson/common/chan/chan.h"
#include "keelson/logp/logp.h"
#include "keelson/publisher/queue/queue.h"
#include "keelson/publisher/queue/spool/config.h"
#include "pagevault/file.h"

namespace pq {
class Delegate;
class Queue;
class Writer;
}  // namespace pq

namespace keelson::publisher::queue::spool {

// The time the brokers' timers follow. The real clock waits by deadline; a
// test's clock wakes its subscribers whenever it moves.
class Clock {
 public:
  using time_point = common::chan::Clock::time_point;
  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
  // The steady-clock deadline of a wait until t; none when only a wake-up
  // tells that t may have come.
  virtual common::chan::Deadline WaitUntil(time_point t) const = 0;
  // A channel that gets a value whenever Now may have moved (the nil
  // channel for the real clock).
  virtual common::chan::Chan<int> Subscribe() = 0;
};
Clock& RealClock();

class inBroker;
class outBroker;
struct spoolCtx;
struct fileSwap;

class Spool final : public Queue, public std::enable_shared_from_this<Spool> {
 public:
  ~Spool() override;

  queue::BufferConfig BufferConfig() const override { return {.Events = -1}; }
  base::Status Close() override;
  std::unique_ptr<queue::Consumer> Consumer() override;
  std::unique_ptr<queue::Producer> Producer(ProducerConfig cfg) override;

  // The largest record the file can ever hold (0: no limit).
  std::uint64_t MaxRecordSize() const { return maxRecord_; }

 private:
  friend base::Result<std::shared_ptr<Spool>> openSpool(const logp::Logger& logger, const std::string& path,
                                                         const Settings& settings, Clock* clock);
  Spool();
  void onFlush(std::uint64_t n);
  void onACK(std::uint64_t events, std::uint64_t pages);
  // Opens the file and its queue: the queue's writer.
  base::Result<std::shared_ptr<pq::Writer>> openStorage();
  void closeStorage();
  // The in-broker's: the file is damaged past use (why); it is moved aside
  // and a new one made, with the brokers' readers and acknowledgements
  // held off meanwhile.
  base::Result<std::shared_ptr<pq::Writer>> renew(const std::string& why);
  // What giving up the open file loses, for the error that tells it.
  std::string lostText();
  std::uint64_t gen() const;

  logp::Logger logger_;
  std::string path_;
  mode_t mode_ = 0600;
  pagevault::Options fileOpts_;
  std::uint64_t writeBuffer_ = 0;
  std::unique_ptr<fileSwap> files_;
  bool setAside_ = false;  // the damaged file is moved, no new one made yet
  std::string lost_;       // what it held that is lost

  std::unique_ptr<spoolCtx> inCtx_;
  std::unique_ptr<spoolCtx> outCtx_;
  std::unique_ptr<inBroker> in_;
  std::unique_ptr<outBroker> out_;
  std::unique_ptr<pq::Queue> queue_;
  std::unique_ptr<pq::Delegate> delegate_;
  std::unique_ptr<pagevault::File> file_;
  std::uint64_t maxRecord_ = 0;
  std::mutex closeMu_;
  bool closed_ = false;
  base::Status closeResult_;
};

// Opens (or creates) the file at path, making its directory (0750), and
// starts both brokers. A file that another queue holds fails at once. A file
// whose own bytes keep it from opening is moved aside to "<path>.corrupted"
// with an error, and a new one made. clock null: the real clock.
base::Result<std::shared_ptr<Spool>> NewSpool(logp::Logger logger, const std::string& path, Settings settings,
                                              Clock* clock = nullptr);
// One attempt of NewSpool at an existing directory.
base::Result<std::shared_ptr<Spool>> openSpool(const logp::Logger& logger, const std::string& path,
                                               const Settings& settings, Clock* clock);

}  // namespace keelson::publisher::queue::spool
