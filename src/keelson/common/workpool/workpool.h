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

}  // namespace keelson::common::workpool
