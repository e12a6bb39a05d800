#pragma once

// A pool of worker threads that run the parts of one job beside the calling
// thread: the agent's worker pools, sized by max_procs. A job is handed over
// once (one wake-up per helper), never per item.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace keelson::common::workpool {

class Pool {
 public:
  // helpers threads named "<name>-N"; with 0 every job runs on its caller.
  Pool(int helpers, std::string name);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs part(i) for every i in [0, parts), on the helpers and the calling
  // thread at once; returns when all have run. One job at a time: callers
  // are serialised.
  void Run(int parts, const std::function<void(int)>& part);

  int Helpers() const { return static_cast<int>(threads_.size()); }

 private:
  void helper(int index);
  // Takes and runs parts until none is left.
  void drain();

  std::mutex runMu_;  // one job at a time
  std::mutex mu_;
  std::condition_variable start_, finished_;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
  const std::function<void(int)>* part_ = nullptr;
  int parts_ = 0;
  int next_ = 0;
  int running_ = 0;
  int toWake_ = 0;  // helpers of this job a woken helper still wakes
  std::string name_;
  std::vector<std::thread> threads_;
};

// Whether a caller's jobs go faster spread over a pool or run on the caller
// alone. Spreading costs more processor time (wake-ups, and each helper
// reads what other processors' caches hold), so it is worth it only where
// it shortens the caller's time clearly: where the caller does much of the
// work itself whichever way (writing what the parts made, say), spreading
// buys little. The chooser keeps each way's time per item (a moving
// average) and takes the faster, spreading unless running alone is within a
// margin of it; every kTryEvery jobs it runs kTries the other way, since
// which is faster changes with the items and with what else the machine
// runs.
class SpreadChooser {
 public:
  static constexpr int kTryEvery = 48;
  static constexpr int kTries = 2;
  // Spreading must take less than this share of the time alone.
  static constexpr double kMargin = 0.85;

  // The way of the next job.
  bool Spread();
  // A job of items took ns nanoseconds of the caller's time, spread or not.
  void Took(bool spread, std::int64_t items, std::int64_t ns);

 private:
  double perItem_[2] = {0, 0};  // alone, spread; 0 until measured
  // The first jobs are spread; running alone is first tried after kTries.
  int jobs_ = kTryEvery - kTries - 1;
  int tries_ = 0;  // left of the current run of the other way
  bool best_ = true;
};

}  // namespace keelson::common::workpool
