#include "keelson/reader/readfile/limit_reader.h"

#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "keelson/common/chan/chan.h"
#include "keelson/common/fiber/fiber.h"
#include "keelson/common/timeline.h"

namespace keelson::reader::readfile {
namespace {

using namespace std::chrono_literals;
namespace chan = common::chan;

// A stage that hands out what the test feeds it, waiting in between as a
// source does (through the fiber-aware sleep); a fed error ends with that
// error.
class FedReader final : public Reader {
 public:
  struct Item {
    std::string content;
    std::optional<base::Error> err;
  };
  chan::Chan<Item> feed{4};
  std::atomic<int> calls{0};

  base::Status Next(Message& msg) override {
    ++calls;
    auto item = feed.TryRecv();
    while (item.status == chan::Status::kWouldBlock) {
      common::fiber::SleepUntil(common::fiber::Clock::now() + 1ms, {});
      item = feed.TryRecv();
    }
    msg = Message{};
    if (!item.value) return base::Unexpected(base::Error("closed"));
    msg.content = common::streambuf::View::Copy(item.value->content);
    msg.bytes = static_cast<std::int64_t>(item.value->content.size()) + 1;
    if (item.value->err) return base::Unexpected(*item.value->err);
    return {};
  }
};

// A stage with a line always ready.
class EndlessReader final : public Reader {
 public:
  base::Status Next(Message& msg) override {
    msg = Message{};
    msg.content = common::streambuf::View::Copy("x");
    msg.bytes = 2;
    return {};
  }
};

class OneMessage final : public Reader {
 public:
  Message m;
  std::optional<base::Error> err;
  base::Status Next(Message& msg) override {
    msg = m;
    if (err) return base::Unexpected(*err);
    return {};
  }
};

TEST(LimitReader, CutsAndFlags) {
  auto below = std::make_shared<OneMessage>();
  LimitReader r(below, 5);
  below->m.content = common::streambuf::View::Copy("abcdefgh");
  below->m.bytes = 9;
  Message m;
  ASSERT_TRUE(r.Next(m));
  EXPECT_EQ(m.content.str(), "abcde");
  EXPECT_EQ(m.bytes, 9);
  EXPECT_EQ(m.fields.String(), R"({"log":{"flags":["truncated"]}})");

  below->m.content = common::streambuf::View::Copy("abcde");
  ASSERT_TRUE(r.Next(m));
  EXPECT_EQ(m.content.str(), "abcde");
  EXPECT_TRUE(m.fields.IsNull());
}

TEST(LimitReader, StampsAlsoWithAnError) {
  auto below = std::make_shared<OneMessage>();
  below->err = base::Error("EOF");
  LimitReader r(below, 5);
  common::SetEnableTimeline(true);
  Message m;
  auto st = r.Next(m);
  common::SetEnableTimeline(false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "EOF");
  ASSERT_TRUE(m.meta.GetValue("timeline"));
}

TEST(TimeoutReader, HandsOverOrSignals) {
  auto below = std::make_shared<FedReader>();
  const base::Error sig("multiline timeout");
  TimeoutReader r(below, sig, 20ms);
  Message m;
  // Nothing arrives: the signal, with an empty message.
  auto st = r.Next(m);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(sig));
  EXPECT_EQ(m.bytes, 0);
  // The line that arrives later is returned by the next call.
  ASSERT_EQ(below->feed.Send({"late", std::nullopt}), chan::Status::kOk);
  for (int i = 0; i < 1000; ++i) {
    st = r.Next(m);
    if (st) break;
  }
  ASSERT_TRUE(st);
  EXPECT_EQ(m.content.str(), "late");
  below->feed.Close();  // the source closes first, then the chain
  r.Close();
}

TEST(TimeoutReader, DefaultSignal) {
  auto below = std::make_shared<FedReader>();
  TimeoutReader r(below, std::nullopt, 1ms);
  Message m;
  auto st = r.Next(m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "timeout");
  below->feed.Close();
  r.Close();
}

TEST(TimeoutReader, ReadsOnlyWhenAskedAndGoesOnAfterErrors) {
  auto below = std::make_shared<FedReader>();
  TimeoutReader r(below, std::nullopt, 10s);
  ASSERT_EQ(below->feed.Send({"a", base::Error("read failed")}), chan::Status::kOk);
  Message m;
  auto st = r.Next(m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "read failed");
  EXPECT_EQ(m.content.str(), "a");
  EXPECT_EQ(below->calls.load(), 1);  // nothing is read ahead
  // Neither a skip error nor any other ends the reading: the next lines arrive.
  ASSERT_EQ(below->feed.Send({"b", ErrLineUnparsable()}), chan::Status::kOk);
  st = r.Next(m);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrLineUnparsable()));
  ASSERT_EQ(below->feed.Send({"c", std::nullopt}), chan::Status::kOk);
  ASSERT_TRUE(r.Next(m));
  EXPECT_EQ(m.content.str(), "c");
  below->feed.Close();  // the source closes first, then the chain
  r.Close();
}

TEST(TimeoutReader, CloseEndsTheReadingFiber) {
  auto below = std::make_shared<EndlessReader>();
  auto r = std::make_unique<TimeoutReader>(below, std::nullopt, 10s);
  Message m;
  ASSERT_TRUE(r->Next(m));
  // The reading fiber is suspended after a hand-over nobody takes.
  r->Close();
  r.reset();  // destroying a closed reader is fine, and so is a second stop
  SUCCEED();
}

}  // namespace
}  // namespace keelson::reader::readfile
