/*
 * Counts what becomes of a task's output events in a monitoring registry and can append their
 * timelines to a CSV file. NewStats sets up the registry, the file and the counters, and starts a
 * thread that turns write.bytes into events.outRate. The counting methods then run from batch to
 * batch, with events.active holding the events still without an outcome. Cleanup undoes the setup
 * once, whether it is called directly or by the destructor.
 */
#include "keelson/outputs/observer.h"

#include "keelson/common/taskid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>

#include "base/format.h"
#include "keelson/common/timeline.h"
#include "keelson/logp/logp.h"
#include "keelson/paths/paths.h"
#include "platform/thread.h"

namespace keelson::outputs {

namespace {

bool SleepTick(std::chrono::nanoseconds d, std::stop_token st) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is never true, so only the timeout or a stop request ends the wait. The local
  // mutex and condition are enough because nobody else notifies them.
  cv.wait_for(lock, st, d, [] { return false; });
  return !st.stop_requested();
}

// Counters are unsigned: a subtraction below zero wraps around.
std::uint64_t U(std::int64_t n) { return static_cast<std::uint64_t>(n); }

base::Error ErrnoError(std::string_view what, const std::string& path, int err) {
  return base::Error(base::Sprintf("%s %s: %s", what, path, std::strerror(err)));
}

logp::Logger Log() { return logp::NewLogger("output_metrics"); }

// Creates dir and its missing parents with mode 0750, whatever the umask.
base::Status MakeDirs(const std::filesystem::path& dir) {
  std::filesystem::path p;
  for (const auto& part : dir) {
    p /= part;
    // mkdir applies the umask, so 0750 becomes 0700 under 077; the chmod restores it. Directories
    // that exist already keep their mode.
    if (::mkdir(p.c_str(), 0750) == 0) {
      ::chmod(p.c_str(), 0750);
    } else if (errno != EEXIST) {
      return base::Unexpected(ErrnoError("create timeline directory", p.string(), errno));
    }
  }
  return {};
}

}  // namespace

const std::shared_ptr<Observer>& nilObserver() {
  static const std::shared_ptr<Observer> o = std::make_shared<emptyObserver>();
  return o;
}

base::Result<std::shared_ptr<Stats>> NewStats(const std::string& taskID, const std::string& outputType,
                                              std::shared_ptr<monitoring::Registry> parent, TickWait tick) {
  // Checked first, as the ID becomes a registry name and a directory name below.
  if (auto st = common::CheckTaskID(taskID); !st) return base::Unexpected(st.error());
  std::shared_ptr<Stats> s(new Stats());
  s->registryName_ = "output." + taskID;
  s->taskID_ = taskID;
  if (parent) {
    s->outputs_ = parent->GetOrNewRegistry("output");
    // A restarted task starts from zero; the older observer's Cleanup then
    // leaves this registry alone.
    s->own_ = s->outputs_->ReplaceRegistry(taskID);
  } else {
    // Without a parent outputs_ stays empty, and Cleanup has nothing to remove.
    s->own_ = monitoring::NewRegistry();
  }
  monitoring::Registry* r = s->own_.get();
  monitoring::NewString(r, "type")->Set(outputType);

  if (common::EnableTimeline()) {
    const std::filesystem::path dir = std::filesystem::path(paths::Resolve("data", "timeline")) / taskID;
    // Timeline trouble is only logged: the task still gets its counters.
    if (auto st = MakeDirs(dir); !st) Log().Errorf("%s", st.error().Text());
    const std::string file = (dir / "data.csv").string();
    // Appending keeps the rows of earlier runs, and O_NOFOLLOW makes the open fail if data.csv is
    // a symbolic link.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
      Log().Errorf("%s", ErrnoError("open timeline file", file, errno).Text());
    } else {
      s->timelineFd_ = fd;
    }
  }

  s->batches_ = monitoring::NewUint(r, "events.batches");
  s->events_ = monitoring::NewUint(r, "events.total");
  s->acked_ = monitoring::NewUint(r, "events.acked");
  s->failed_ = monitoring::NewUint(r, "events.failed");
  s->dropped_ = monitoring::NewUint(r, "events.dropped");
  s->duplicates_ = monitoring::NewUint(r, "events.duplicates");
  s->active_ = monitoring::NewUint(r, "events.active");
  s->tooMany_ = monitoring::NewUint(r, "events.toomany");
  s->outRate_ = monitoring::NewUint(r, "events.outRate");
  s->writeBytes_ = monitoring::NewUint(r, "write.bytes");
  s->writeErrors_ = monitoring::NewUint(r, "write.errors");
  s->readBytes_ = monitoring::NewUint(r, "read.bytes");
  s->readErrors_ = monitoring::NewUint(r, "read.errors");

  s->tick_ = tick ? std::move(tick) : TickWait(SleepTick);
  // The thread gets a plain pointer: a shared_ptr would keep the Stats alive, and the destructor
  // that stops the thread would never run. It starts last because rateLoop needs the counters and
  // tick_.
  Stats* raw = s.get();
  s->rate_ = std::jthread([raw](std::stop_token st) {
    platform::SetThreadName("output-rate");
    raw->rateLoop(st);
  });
  return s;
}

Stats::~Stats() { Cleanup(); }

void Stats::rateLoop(std::stop_token st) {
  for (;;) {
    const std::uint64_t start = writeBytes_->Get();
    if (!tick_(kRateInterval, st)) return;
    const auto secs = static_cast<std::uint64_t>(kRateInterval.count());
    // Whole bytes per second: 1,005 bytes in an interval of 10 seconds would give 100. When tick_
    // reports a stop, the unfinished interval is left out.
    outRate_->Set((writeBytes_->Get() - start) / secs);
  }
}

void Stats::Cleanup() {
  std::call_once(cleanOnce_, [this] {
    if (outputs_) outputs_->RemoveIf(taskID_, own_.get());
    {
      std::lock_guard lock(timelineMu_);
      if (timelineFd_ >= 0) ::close(timelineFd_);
      // After this a late Timeline call logs an error instead of writing to a descriptor number
      // that may have been reused.
      timelineFd_ = -1;
    }
    rate_.request_stop();
    // The stop request wakes SleepTick, so the join need not wait out the interval. A thread can't
    // join itself, hence the ID check.
    if (rate_.joinable() && rate_.get_id() != std::this_thread::get_id()) rate_.join();
  });
}

// Raises active by n, and the outcome methods lower it again. NewBatch(10), Acked(7), Failed(2)
// and Dropped(1) bring it back to 0; reporting an event twice would take it below zero.
void Stats::NewBatch(std::int64_t n) {
  batches_->Inc();
  events_->Add(U(n));
  active_->Add(U(n));
}
void Stats::Acked(std::int64_t n) {
  acked_->Add(U(n));
  active_->Sub(U(n));
}
void Stats::Failed(std::int64_t n) {
  failed_->Add(U(n));
  active_->Sub(U(n));
}
void Stats::Duplicate(std::int64_t n) {
  duplicates_->Add(U(n));
  active_->Sub(U(n));
}
void Stats::Dropped(std::int64_t n) {
  dropped_->Add(U(n));
  active_->Sub(U(n));
}
// Lowers active without adding to any outcome counter.
void Stats::Cancelled(std::int64_t n) { active_->Sub(U(n)); }
// Leaves active alone, so these events still need an outcome.
void Stats::ErrTooMany(std::int64_t n) { tooMany_->Add(U(n)); }
void Stats::WriteBytes(std::uint64_t n) { writeBytes_->Add(n); }
void Stats::WriteError(const base::Error&) { writeErrors_->Inc(); }
void Stats::ReadBytes(std::uint64_t n) { readBytes_->Add(n); }
void Stats::ReadError(const base::Error&) { readErrors_->Inc(); }
// Lasts until the next tick, when rateLoop sets its own value.
void Stats::OutRate(std::uint64_t v) { outRate_->Set(v); }

void Stats::Timeline(std::span<const publisher::Event> events) {
  if (!common::EnableTimeline()) return;
  // Held through the write, so that rows of two batches don't mix and Cleanup can't close the file
  // midway.
  std::lock_guard lock(timelineMu_);
  timelineBuf_.clear();
  for (const publisher::Event& e : events) {
    if (e.content.meta.IsNull()) continue;
    auto v = e.content.meta.Find("timeline");
    if (!v || *v == nullptr) continue;
    const base::Object* obj = (*v)->IfObject();
    const auto* tl = dynamic_cast<const common::Timeline*>(obj);
    if (tl == nullptr) continue;
    std::string keys = tl->Keys();
    // A title is written for the first row and whenever the keys change: rows with keys A, A, B, A
    // get titles before the first, third and fourth.
    if (!printTitle_ || keys != lastKeys_) {
      timelineBuf_ += keys;
      lastKeys_ = std::move(keys);
      printTitle_ = true;
    }
    timelineBuf_ += tl->Values();
  }
  if (timelineBuf_.empty()) return;
  if (timelineFd_ < 0) {
    Log().Errorf("%s", "write timeline: no timeline file open");
    return;
  }
  std::string_view rest = timelineBuf_;
  while (!rest.empty()) {
    // write may take only part of the buffer, so the loop goes on with the rest. An interrupted
    // call is repeated; any other error gives up the remaining rows.
    const ssize_t n = ::write(timelineFd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Log().Errorf("%s", base::Sprintf("write timeline: %s", std::strerror(errno)));
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace keelson::outputs
