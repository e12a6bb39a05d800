#include "keelson/common/chan/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace keelson::common::chan {
namespace {

using namespace std::chrono_literals;

// Spins until cond holds; the operations it waits for block on their own.
template <class F>
void Eventually(F cond) {
  const auto until = Clock::now() + 10s;
  while (!cond()) {
    ASSERT_LT(Clock::now(), until) << "condition never held";
    std::this_thread::yield();
  }
}

TEST(Chan, RendezvousHandsOffOnlyToAReceiver) {
  Chan<std::string> ch(0);
  EXPECT_EQ(ch.TrySend("nobody"), Status::kWouldBlock);

  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_EQ(ch.Send("hello"), Status::kOk);
    sent = true;
  });
  Eventually([&] { return ch.WaitingSenders() == 1; });
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Len(), 0u);
  EXPECT_EQ(ch.Recv(), "hello");
  sender.join();
  EXPECT_TRUE(sent.load());

  // A waiting receiver makes a try-send succeed.
  std::jthread receiver([&] { EXPECT_EQ(ch.Recv(), "direct"); });
  Eventually([&] { return ch.WaitingReceivers() == 1; });
  EXPECT_EQ(ch.TrySend("direct"), Status::kOk);
}

TEST(Chan, BufferedKeepsOrderAndBlocksWhenFull) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.TrySend(1), Status::kOk);
  EXPECT_EQ(ch.TrySend(2), Status::kOk);
  EXPECT_EQ(ch.TrySend(3), Status::kWouldBlock);
  std::jthread sender([&] { EXPECT_EQ(ch.Send(3), Status::kOk); });
  Eventually([&] { return ch.WaitingSenders() == 1; });
  EXPECT_EQ(ch.Recv(), 1);  // makes room: the blocked value moves in behind
  sender.join();
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.TryRecv().status, Status::kWouldBlock);
}

TEST(Chan, CloseWakesEveryBlockedReceiverAndSender) {
  Chan<int> empty(0);
  Chan<int> full(1);
  ASSERT_EQ(full.Send(7), Status::kOk);
  std::vector<std::jthread> threads;
  std::atomic<int> closed_receivers{0}, closed_senders{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (!empty.Recv()) ++closed_receivers;
    });
    threads.emplace_back([&, i] {
      if (full.Send(i, std::stop_token{}) == Status::kClosed) ++closed_senders;
    });
  }
  Eventually([&] { return empty.WaitingReceivers() == 3 && full.WaitingSenders() == 3; });
  EXPECT_TRUE(empty.Close());
  EXPECT_TRUE(full.Close());
  EXPECT_FALSE(full.Close());
  threads.clear();
  EXPECT_EQ(closed_receivers, 3);
  EXPECT_EQ(closed_senders, 3);

  // Buffered values survive the close; then receivers see the end at once.
  EXPECT_EQ(full.Recv(), 7);
  EXPECT_EQ(full.Recv(), std::nullopt);
  EXPECT_EQ(full.TryRecv().status, Status::kClosed);
  EXPECT_EQ(full.Send(1), Status::kClosed);
  EXPECT_EQ(full.TrySend(1), Status::kClosed);
}

TEST(Chan, StopTokenAndDeadlineEndAWait) {
  Chan<int> ch(0);
  std::stop_source stop;
  std::jthread waiter([&] { EXPECT_EQ(ch.Recv(stop.get_token()).status, Status::kStopped); });
  Eventually([&] { return ch.WaitingReceivers() == 1; });
  stop.request_stop();
  waiter.join();
  EXPECT_EQ(ch.WaitingReceivers(), 0u);

  // A raised token ends a wait at once; so does a deadline in the past.
  EXPECT_EQ(ch.Send(1, stop.get_token()), Status::kStopped);
  EXPECT_EQ(ch.Send(1, {}, Clock::now()), Status::kTimedOut);
  const auto start = Clock::now();
  EXPECT_EQ(ch.Recv({}, After(20ms)).status, Status::kTimedOut);
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_EQ(ch.WaitingReceivers(), 0u);

  // The nil channel is never ready.
  Chan<int> nil;
  EXPECT_EQ(nil.TrySend(1), Status::kWouldBlock);
  EXPECT_EQ(nil.Recv({}, After(1ms)).status, Status::kTimedOut);
}

TEST(Select, PicksAReadyCase) {
  Chan<int> a(1), b(1), never(0);
  std::optional<int> from_a, from_b, from_never;
  Select sel;
  const int ia = sel.Recv(a, from_a);
  const int ib = sel.Recv(b, from_b);
  sel.Recv(never, from_never);
  EXPECT_EQ(sel.Poll().index, Select::kNotReady);

  ASSERT_EQ(b.Send(2), Status::kOk);
  auto r = sel.Wait();
  EXPECT_EQ(r.index, ib);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(from_b, 2);

  // Both ready: over many rounds each is picked.
  std::set<int> picked;
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(a.TrySend(1), Status::kOk);
    ASSERT_EQ(b.TrySend(2), Status::kOk);
    picked.insert(sel.Wait().index);
    picked.insert(sel.Wait().index);
  }
  EXPECT_EQ(picked, (std::set<int>{ia, ib}));

  // A closed channel is ready with ok = false.
  a.Close();
  r = sel.Wait();
  EXPECT_EQ(r.index, ia);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(from_a, std::nullopt);

  // So is a send case: the value stays with the sender.
  Chan<std::string> closed(0);
  closed.Close();
  std::string keep = "kept";
  Select send_sel;
  send_sel.Send(closed, keep);
  r = send_sel.Wait();
  EXPECT_EQ(r.index, 0);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(keep, "kept");
}

TEST(Select, SendCaseAndWakeUpByAnotherThread) {
  Chan<int> in(0), out(0);
  std::optional<int> got;
  int value = 5;
  Select sel;
  const int irecv = sel.Recv(in, got);
  const int isend = sel.Send(out, value);

  std::jthread receiver([&] { EXPECT_EQ(out.Recv(), 5); });
  auto r = sel.Wait();
  EXPECT_EQ(r.index, isend);
  EXPECT_TRUE(r.ok);
  receiver.join();
  // The select is queued on both channels and leaves neither behind.
  EXPECT_EQ(in.WaitingReceivers(), 0u);
  EXPECT_EQ(out.WaitingSenders(), 0u);

  std::jthread sender([&] { EXPECT_EQ(in.Send(9), Status::kOk); });
  r = sel.Wait();
  EXPECT_EQ(r.index, irecv);
  EXPECT_EQ(got, 9);
}

TEST(Select, HonoursStopTokenAndDeadline) {
  Chan<int> a(0), b(0);
  std::optional<int> va, vb;
  Select sel;
  sel.Recv(a, va);
  sel.Recv(b, vb);

  std::stop_source stop;
  std::jthread t([&] {
    auto r = sel.Wait(stop.get_token());
    EXPECT_EQ(r.index, Select::kStopped);
  });
  Eventually([&] { return a.WaitingReceivers() == 1 && b.WaitingReceivers() == 1; });
  stop.request_stop();
  t.join();
  EXPECT_EQ(a.WaitingReceivers(), 0u);
  EXPECT_EQ(b.WaitingReceivers(), 0u);

  EXPECT_EQ(sel.Wait({}, After(5ms)).index, Select::kTimedOut);
  // A stopped select delivered nothing: a value sent now is still there.
  std::jthread late([&] { EXPECT_EQ(a.Send(1), Status::kOk); });
  EXPECT_EQ(a.Recv(), 1);
}

// Many producers send through selects over two channels while consumers
// receive through selects with a stop token: every value arrives exactly
// once, whatever the interleaving.
TEST(Select, NoValueLostOrDuplicatedUnderContention) {
  for (std::size_t cap : {0u, 3u}) {
    SCOPED_TRACE(cap);
    Chan<int> c1(cap), c2(cap);
    constexpr int kProducers = 4, kPerProducer = 2000;
    std::stop_source stop;
    std::vector<std::vector<int>> got(3);
    std::vector<std::jthread> consumers;
    for (auto& bucket : got) {
      consumers.emplace_back([&, &bucket = bucket] {
        std::optional<int> v1, v2;
        Select sel;
        sel.Recv(c1, v1);
        sel.Recv(c2, v2);
        for (;;) {
          auto r = sel.Wait(stop.get_token());
          if (r.index < 0) return;
          bucket.push_back(r.index == 0 ? *v1 : *v2);
        }
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          int value = 0;
          Select sel;
          sel.Send(c1, value);
          sel.Send(c2, value);
          for (int i = 0; i < kPerProducer; ++i) {
            value = p * kPerProducer + i;
            ASSERT_TRUE(sel.Wait().ok);
          }
        });
      }
    }
    // Every send has completed: what is not yet received sits in a buffer.
    // A consumer stores a value before it waits again, so stopping after
    // the buffers drain loses nothing.
    Eventually([&] { return c1.Len() == 0 && c2.Len() == 0; });
    stop.request_stop();
    consumers.clear();
    std::vector<int> all;
    for (const auto& b : got) all.insert(all.end(), b.begin(), b.end());
    std::sort(all.begin(), all.end());
    std::vector<int> want(kProducers * kPerProducer);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(all, want);
  }
}

TEST(WaitGroupTest, WaitsForDone) {
  WaitGroup wg;
  wg.Wait();  // zero: returns at once
  wg.Add(2);
  std::vector<std::jthread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { wg.Done(); });
  wg.Wait();

  wg.Add(1);
  EXPECT_FALSE(wg.Wait({}, After(1ms)));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(wg.Wait(stop.get_token()));
  wg.Done();
  EXPECT_TRUE(wg.Wait(stop.get_token()));
  EXPECT_THROW(wg.Done(), base::ProgrammingError);
}

}  // namespace
}  // namespace keelson::common::chan
