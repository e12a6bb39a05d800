#include "keelson/common/fiber/pool.h"

#include <optional>
#include <set>
#include <utility>

#include "platform/thread.h"

namespace keelson::common::fiber {

namespace {

constexpr auto kSlice = std::chrono::milliseconds(2);
// Waits this long or longer end on a grid of kGrid, so that the many
// harvesters parked at the end of their files wake in a few batches rather
// than one at a time: a back-off of seconds does not notice.
constexpr auto kCoarseWait = std::chrono::milliseconds(100);
constexpr auto kGrid = std::chrono::milliseconds(16);

Clock::time_point OnGrid(Clock::time_point t) {
  const auto grid = std::chrono::duration_cast<Clock::duration>(kGrid);
  const auto since = t.time_since_epoch();
  return Clock::time_point((since + grid - Clock::duration(1)) / grid * grid);
}

}  // namespace

// ---- Timer ----

std::shared_ptr<Timer> Timer::Shared() {
  static std::mutex mu;
  static std::weak_ptr<Timer> shared;
  std::lock_guard lock(mu);
  if (auto t = shared.lock()) return t;
  auto t = std::make_shared<Timer>();
  shared = t;
  return t;
}

Timer::Timer() {
  thread_ = std::jthread([this](std::stop_token st) { run(std::move(st)); });
}

Timer::~Timer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

Timer::Id Timer::At(Clock::time_point at, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  const Id id{at, next_++};
  const auto key = std::pair{at, id.seq};
  due_.emplace(key, std::move(fn));
  if (due_.begin()->first == key) {
    ++changed_;
    cv_.notify_one();
  }
  return id;
}

bool Timer::Cancel(Id id) {
  if (!id) return false;
  std::unique_lock lock(mu_);
  if (due_.erase(std::pair{id.at, id.seq}) > 0) return true;
  if (running_ == id.seq && std::this_thread::get_id() != thread_.get_id()) {
    done_.wait(lock, [&] { return running_ != id.seq; });
  }
  return false;
}

void Timer::run(std::stop_token st) {
  platform::SetThreadName("reader-timer");
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    const std::uint64_t seen = changed_;
    if (due_.empty()) {
      cv_.wait(lock, st, [&] { return changed_ != seen; });
      continue;
    }
    auto it = due_.begin();
    if (const Clock::time_point at = it->first.first; at > Clock::now()) {
      cv_.wait_until(lock, st, at, [&] { return changed_ != seen; });
      continue;
    }
    auto fn = std::move(it->second);
    running_ = it->first.second;
    due_.erase(it);
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
    running_ = 0;
    done_.notify_all();
  }
}

// ---- Pool ----

struct Pool::Task {
  Task(std::function<void()> body, std::size_t stack) : fiber(std::move(body), stack) {}
  Fiber fiber;
  Worker* worker = nullptr;
  // The generation of the wait in progress; 0 once something woke it.
  std::atomic<std::uint64_t> parked{0};
  std::uint64_t gen = 0;
  Pool* pool = nullptr;
  // Its place among its worker's due tasks while it waits.
  std::optional<Clock::time_point> dueAt;
  std::optional<std::stop_callback<std::function<void()>>> onStop;
};

struct Pool::Worker {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Task*> ready;
  std::atomic<std::size_t> readyCount{0};
  std::size_t tasks = 0;
  bool stopping = false;
  // The waiting tasks by the time they are due. Only the worker's own
  // thread touches it: a wait that ends on time costs no other thread and
  // no hand-over, and the tasks due on one grid point wake together.
  std::set<std::pair<Clock::time_point, Task*>> due;
  std::thread thread;
};

namespace {

thread_local std::atomic<std::size_t>* tReady = nullptr;
thread_local Fiber* tRoot = nullptr;
thread_local Clock::time_point tSliceStart;
thread_local unsigned tAsked = 0;
// When the first waiting fiber of this thread is due (max for none), as the
// thread saw it before resuming the running one.
thread_local Clock::time_point tNextDue = Clock::time_point::max();

}  // namespace

bool ShouldYield() {
  if (tRoot == nullptr || Current() != tRoot) return false;
  const bool ready = tReady->load(std::memory_order_relaxed) != 0;
  if (!ready && tNextDue == Clock::time_point::max()) return false;
  // The clock only now and then: callers ask once a line.
  if ((++tAsked & 31u) != 0) return false;
  // A waiting fiber whose time has come counts as ready.
  const auto now = Clock::now();
  return now - tSliceStart >= kSlice && (ready || tNextDue <= now);
}

void YieldIfBusy() {
  if (ShouldYield()) Yield();
}

Pool::Pool(int threads, std::string name) : name_(std::move(name)) {
  const int n = threads > 0 ? threads : 1;
  for (int i = 0; i < n; ++i) workers_.push_back(std::make_unique<Worker>());
  for (int i = 0; i < n; ++i) {
    Worker& w = *workers_[static_cast<std::size_t>(i)];
    w.thread = std::thread([this, &w, i] { run(w, i); });
  }
}

Pool::~Pool() {
  for (auto& w : workers_) {
    std::lock_guard lock(w->mu);
    w->stopping = true;
    w->cv.notify_all();
  }
  for (auto& w : workers_) w->thread.join();
}

void Pool::Spawn(std::function<void()> body, std::size_t stackSize) {
  auto* t = new Task(std::move(body), stackSize);
  Worker& w = *workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()];
  t->worker = &w;
  t->pool = this;
  live_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(w.mu);
  ++w.tasks;
  w.ready.push_back(t);
  w.readyCount.fetch_add(1, std::memory_order_relaxed);
  w.cv.notify_one();
}

void Pool::WaitIdle() {
  std::unique_lock lock(idleMu_);
  idle_.wait(lock, [&] { return live_.load(std::memory_order_acquire) == 0; });
}

void Pool::run(Worker& w, int index) {
  platform::SetThreadName((name_ + "-" + std::to_string(index)).c_str());
  tReady = &w.readyCount;
  for (;;) {
    Task* t = nullptr;
    {
      std::unique_lock lock(w.mu);
      for (;;) {
        fireDue(w);
        if (!w.ready.empty() || (w.stopping && w.tasks == 0)) break;
        if (w.due.empty()) {
          w.cv.wait(lock);
        } else {
          w.cv.wait_until(lock, w.due.begin()->first);
        }
      }
      if (w.ready.empty()) break;
      t = w.ready.front();
      w.ready.pop_front();
      w.readyCount.fetch_sub(1, std::memory_order_relaxed);
      if (t->dueAt) {
        w.due.erase({*t->dueAt, t});
        t->dueAt.reset();
      }
      tNextDue = w.due.empty() ? Clock::time_point::max() : w.due.begin()->first;
    }
    // From here on its stop token touches the task no more.
    t->onStop.reset();
    tRoot = &t->fiber;
    tSliceStart = Clock::now();
    const Suspension s = t->fiber.Resume();
    tRoot = nullptr;
    switch (s.kind) {
      case Suspension::Kind::kDone: {
        delete t;
        {
          std::lock_guard lock(w.mu);
          --w.tasks;
        }
        std::lock_guard lock(idleMu_);
        if (live_.fetch_sub(1, std::memory_order_acq_rel) == 1) idle_.notify_all();
        break;
      }
      case Suspension::Kind::kYield: {
        std::lock_guard lock(w.mu);
        // Behind the fibers whose waits have ended meanwhile.
        fireDue(w);
        w.ready.push_back(t);
        w.readyCount.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      case Suspension::Kind::kWait:
        park(w, t, s);
        break;
    }
  }
  tReady = nullptr;
}

void Pool::fireDue(Worker& w) {
  if (w.due.empty()) return;
  const auto now = Clock::now();
  // Every task due by now; one its stop token woke is already ready.
  while (!w.due.empty() && w.due.begin()->first <= now) {
    Task* d = w.due.begin()->second;
    w.due.erase(w.due.begin());
    d->dueAt.reset();
    std::uint64_t gen = d->parked.load(std::memory_order_acquire);
    if (gen != 0 && d->parked.compare_exchange_strong(gen, 0, std::memory_order_acq_rel)) {
      w.ready.push_back(d);
      w.readyCount.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

void Pool::park(Worker& w, Task* t, const Suspension& s) {
  const auto now = Clock::now();
  if (s.stop.stop_requested() || s.until <= now) {
    std::lock_guard lock(w.mu);
    w.ready.push_back(t);
    w.readyCount.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::uint64_t gen = ++t->gen;
  t->parked.store(gen, std::memory_order_release);
  const auto until = s.until - now >= kCoarseWait ? OnGrid(s.until) : s.until;
  {
    // On the worker's own thread, the only one that touches its due tasks.
    std::lock_guard lock(w.mu);
    w.due.emplace(until, t);
    t->dueAt = until;
  }
  if (s.stop.stop_possible()) {
    // Two words, so that the callback is stored without an allocation.
    t->onStop.emplace(s.stop, std::function<void()>([t, gen] { t->pool->wake(t, gen); }));
  }
}

void Pool::wake(Task* t, std::uint64_t gen) {
  std::uint64_t expected = gen;
  if (!t->parked.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return;
  Worker& w = *t->worker;
  std::lock_guard lock(w.mu);
  w.ready.push_back(t);
  w.readyCount.fetch_add(1, std::memory_order_relaxed);
  w.cv.notify_one();
}

}  // namespace keelson::common::fiber
