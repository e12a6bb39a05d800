#include "keelson/statestore/statestore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <vector>

namespace keelson::statestore {
namespace {

// A backend that counts openings and closings and can be made to fail.
struct Counts {
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<int> double_closed{0};
};

class FakeStore final : public backend::Store {
 public:
  explicit FakeStore(Counts* c) : c_(c) {}
  base::Status Close() override {
    if (closed_.exchange(true)) c_->double_closed++;
    c_->closed++;
    return {};
  }
  base::Status Each(const backend::EachFn& fn) override {
    std::lock_guard lock(mu_);
    for (auto& [k, v] : table_) {
      Decoder d{v};
      auto r = fn(k, d);
      if (!r) return base::Unexpected(r.error());
      if (!*r) break;
    }
    return {};
  }
  base::Status Get(std::string_view key, const backend::To& to) override {
    if (gate) {
      entered = true;
      gate->wait();
    }
    std::lock_guard lock(mu_);
    auto it = table_.find(std::string(key));
    if (it == table_.end()) return base::Unexpected("key unknown");
    return to(it->second);
  }
  base::Result<bool> Has(std::string_view key) override {
    std::lock_guard lock(mu_);
    return table_.contains(std::string(key));
  }
  base::Status Remove(std::string_view key) override {
    std::lock_guard lock(mu_);
    table_.erase(std::string(key));
    return {};
  }
  base::Status Set(std::string_view key, const backend::From& from) override {
    base::ValueMap m;
    if (auto st = from(&m); !st) return st;
    std::lock_guard lock(mu_);
    table_[std::string(key)] = std::move(m);
    return {};
  }
  std::shared_future<void>* gate = nullptr;
  std::atomic<bool> entered{false};

 private:
  struct Decoder final : backend::ValueDecoder {
    explicit Decoder(const base::ValueMap& m) : m(m) {}
    base::Status Decode(const backend::To& to) const override { return to(m); }
    const base::ValueMap& m;
  };
  Counts* c_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::map<std::string, base::ValueMap> table_;
};

class FakeRegistry final : public backend::Registry {
 public:
  base::Result<std::shared_ptr<backend::Store>> Access(std::string_view) override {
    if (fail) return base::Unexpected(*fail);
    counts.opened++;
    last = std::make_shared<FakeStore>(&counts);
    return last;
  }
  base::Status Close() override { return {}; }
  Counts counts;
  std::optional<base::Error> fail;
  std::shared_ptr<FakeStore> last;
};

struct Point {
  std::int64_t x = 0;
  std::string label;
  static constexpr auto Fields() {
    return std::tuple{base::Field("X", &Point::x), base::Field("Label", &Point::label)};
  }
};

TEST(Statestore, SharedBackendAndRefCounts) {
  auto fake = std::make_shared<FakeRegistry>();
  Registry reg(fake);
  auto a = reg.Get("s");
  auto b = reg.Get("s");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(fake->counts.opened, 1);
  ASSERT_TRUE((*a)->Set("k", Point{3, "three"}));
  Point p;
  ASSERT_TRUE((*b)->Get("k", &p));
  EXPECT_EQ(p.x, 3);
  EXPECT_EQ(p.label, "three");
  ASSERT_TRUE((*a)->Close());
  EXPECT_EQ(fake->counts.closed, 0);
  ASSERT_TRUE((*b)->Close());
  EXPECT_EQ(fake->counts.closed, 1);
  // The next Get opens a new backend store.
  auto c = reg.Get("s");
  ASSERT_TRUE(c);
  EXPECT_EQ(fake->counts.opened, 2);
  ASSERT_TRUE((*c)->Close());
  ASSERT_TRUE(reg.Close());
}

TEST(Statestore, ClosedHandleAndErrors) {
  auto fake = std::make_shared<FakeRegistry>();
  Registry reg(fake);
  auto h = reg.Get("s");
  ASSERT_TRUE(h);
  Point target;
  auto miss = (*h)->Get("absent", &target);
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Text(), "failed in store/get operation on store 's': key unknown");
  ASSERT_NE(miss.error().Detail<ErrorOperation>(), nullptr);
  EXPECT_EQ(miss.error().Detail<ErrorOperation>()->Operation(), "store/get");

  // A callback's error comes back unwrapped.
  ASSERT_TRUE((*h)->Set("k", Point{}));
  const base::Error stop("stop here");
  auto each = (*h)->Each([&](const std::string&, const backend::ValueDecoder&) -> base::Result<bool> {
    return base::Unexpected(stop);
  });
  ASSERT_FALSE(each);
  EXPECT_TRUE(each.error().SameAs(stop));

  ASSERT_TRUE((*h)->Close());
  const struct {
    const char* op;
    base::Status st;
  } cases[] = {
      {"store/close", (*h)->Close()},
      {"store/set", (*h)->Set("k", Point{})},
      {"store/remove", (*h)->Remove("k")},
      {"store/has", [&]() -> base::Status {
         auto r = (*h)->Has("k");
         if (r) return {};
         return base::Unexpected(r.error());
       }()},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st) << c.op;
    EXPECT_EQ(c.st.error().Text(), std::string("can not executed ") + c.op + " operation on closed store 's'");
    ASSERT_NE(c.st.error().Detail<ErrorClosed>(), nullptr);
  }

  fake->fail = base::Error("disk gone");
  auto bad = reg.Get("t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "failed to open store 't': disk gone");
  ASSERT_NE(bad.error().Detail<ErrorAccess>(), nullptr);
  EXPECT_EQ(bad.error().Detail<ErrorAccess>()->Unwrap()->Text(), "disk gone");
  fake->fail.reset();
  auto good = reg.Get("t");
  ASSERT_TRUE(good);
  ASSERT_TRUE((*good)->Close());
}

TEST(Statestore, CloseWaitsForRunningOperation) {
  auto fake = std::make_shared<FakeRegistry>();
  Registry reg(fake);
  auto h = reg.Get("s");
  ASSERT_TRUE(h);
  ASSERT_TRUE((*h)->Set("k", Point{1, ""}));
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  fake->last->gate = &gate;
  std::atomic<bool> get_done{false};
  std::thread getter([&] {
    Point p;
    (void)(*h)->Get("k", &p);
    get_done = true;
  });
  std::atomic<bool> close_done{false};
  std::thread closer([&] {
    while (!fake->last->entered) std::this_thread::yield();  // the getter is inside the backend
    (void)(*h)->Close();
    close_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(close_done);
  open.set_value();
  getter.join();
  closer.join();
  EXPECT_TRUE(get_done);
  EXPECT_EQ(fake->counts.closed, 1);
}

TEST(Statestore, RegistryCloseWaitsForHandles) {
  auto fake = std::make_shared<FakeRegistry>();
  Registry reg(fake);
  auto h = reg.Get("s");
  ASSERT_TRUE(h);
  auto closing = std::async(std::launch::async, [&] { return reg.Close(); });
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  ASSERT_TRUE((*h)->Close());
  EXPECT_TRUE(closing.get());
}

// Releases and reopenings of one name race: no backend is closed twice, and
// none is used after its close.
TEST(Statestore, GetAndCloseRace) {
  auto fake = std::make_shared<FakeRegistry>();
  Registry reg(fake);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto h = reg.Get("s");
        if (!h) {
          failures++;
          continue;
        }
        if (!(*h)->Has("k")) failures++;
        if (!(*h)->Close()) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(fake->counts.double_closed, 0);
  EXPECT_EQ(fake->counts.opened, fake->counts.closed);
  ASSERT_TRUE(reg.Close());
}

}  // namespace
}  // namespace keelson::statestore
