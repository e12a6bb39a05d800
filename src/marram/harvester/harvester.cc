/*
 * Runs each harvester either as a fiber on a shared pool or on its own thread, and tracks it until
 * its Run has ended. Start enters it in the map and the wait group; the harvester's own fiber or
 * thread takes it out again and then signals the group. A thread cannot join itself, so it leaves
 * its handle in finished_ for a later call to join. The map, finished_, pool_ and done_ are
 * guarded by mu_, which is released before any wait because ending harvesters need it.
 */
#include "marram/harvester/harvester.h"

#include <mutex>

#include "base/format.h"
#include "keelson/common/procs.h"
#include "marram/util/recover.h"
#include "platform/thread.h"

namespace marram::harvester {

const base::Error& ErrOutletClosed() {
  static const base::Error e("input outlet closed");
  return e;
}

base::Status Forwarder::Send(util::Data data) const {
  if (Outlet->OnEvent(std::move(data))) return {};
  keelson::logp::Info("Input outlet closed");
  return base::Unexpected(ErrOutletClosed());
}

std::size_t Forwarder::SendAll(std::span<util::Data> items) const {
  // A count short of the whole span means a refusal; an empty span can never log one.
  const std::size_t taken = Outlet->OnEvents(items, {});
  if (taken < items.size()) keelson::logp::Info("Input outlet closed");
  return taken;
}

Registry::Registry() : log_(keelson::logp::NewLogger("harvester.registry")) {}

Registry::~Registry() {
  Stop();
  JoinFinished();
}

base::Status Registry::Start(std::shared_ptr<Harvester> h) {
  // Joining here keeps ended threads from piling up between starts. JoinFinished takes mu_ itself,
  // so it must run before the lock below.
  JoinFinished();
  std::unique_lock lock(mu_);
  if (done_) return base::Unexpected(std::string("registry already stopped"));
  const auto id = h->ID().bytes;
  if (harvesters_.contains(id)) {
    return base::Unexpected(base::Sprintf("harvester %s already running", h->ID().String()));
  }
  // Counted under the lock that Stop uses to set done_, so Stop's wait covers each harvester that
  // got in. Refused ones return before this and leave the count alone.
  wg_.Add(1);
  Entry& e = harvesters_[id];
  e.harvester = h;
  if (h->Pooled()) {
    if (!pool_) pool_ = std::make_unique<keelson::common::fiber::Pool>(keelson::common::MaxProcs(), "reader");
    pool_->Spawn([this, h, id] {
      util::RunGuarded(log_, [&] {
        if (auto st = h->Run(); !st) log_.Errorf("Error running input: %v", st.error());
      });
      {
        std::unique_lock l(mu_);
        harvesters_.erase(id);
      }
      wg_.Done();
    });
    return {};
  }
  // Start still holds mu_ here, so even a Run that ends at once cannot look for its handle before
  // it is stored in the entry.
  e.thread = std::thread([this, h, id] {
    platform::SetThreadName("harvester");
    util::RunGuarded(log_, [&] {
      if (auto st = h->Run(); !st) log_.Errorf("Error running input: %v", st.error());
    });
    {
      std::unique_lock l(mu_);
      auto it = harvesters_.find(id);
      finished_.push_back(std::move(it->second.thread));
      harvesters_.erase(it);
    }
    wg_.Done();
  });
  return {};
}

void Registry::Stop() {
  std::vector<std::thread> stoppers;
  {
    std::unique_lock lock(mu_);
    done_ = true;
    // A pooled harvester ends its Run, and with it its fiber, once asked:
    // nothing waits for it but the registry.
    for (auto& [id, e] : harvesters_) {
      if (e.harvester->Pooled()) {
        e.harvester->RequestStop();
      } else {
        // Stop blocks until Run has finished, so each gets its own thread. The captured pointer
        // keeps the harvester alive after its entry is erased.
        stoppers.emplace_back([h = e.harvester] {
          platform::SetThreadName("harvester-stop");
          h->Stop();
        });
      }
    }
  }
  wg_.Wait();
  for (auto& t : stoppers) t.join();
  JoinFinished();
  WaitPool();
}

void Registry::WaitForCompletion() {
  wg_.Wait();
  JoinFinished();
  WaitPool();
}

void Registry::WaitPool() {
  // The pool is created once and kept until the registry goes, so the pointer stays valid after
  // the lock is released.
  keelson::common::fiber::Pool* pool = nullptr;
  {
    std::shared_lock lock(mu_);
    pool = pool_.get();
  }
  if (pool) pool->WaitIdle();
}

std::uint64_t Registry::Len() const {
  std::shared_lock lock(mu_);
  return harvesters_.size();
}

void Registry::JoinFinished() {
  std::vector<std::thread> done;
  {
    std::unique_lock lock(mu_);
    // Swapping the list out lets the joins run without the lock, and gives each handle to exactly
    // one caller.
    done.swap(finished_);
  }
  for (auto& t : done) t.join();
}

}  // namespace marram::harvester
