/*
 * Runs the multiline stage over prepared lines and compares the records it hands out, then checks
 * errors, timeouts and settings. Except in the timeout test, the stage below is a Lines queue that
 * ends with "EOF", so no test there depends on time. Cfg() and Make() build the stage, and
 * Collect() drains it up to the first error. The byte counts expected here are raw sizes: the
 * content of a line plus one terminator byte.
 */
#include "keelson/reader/multiline/multiline.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/common/chan/chan.h"
#include "keelson/common/fiber/fiber.h"
#include "keelson/logp/capture.h"
#include "keelson/reader/readertest/readertest.h"
#include "vine/config.h"
#include "vine/unpack.h"

namespace keelson::reader::multiline {
namespace {

using namespace std::chrono_literals;
using readertest::Lines;

// What a test compares for one record. bytes is the raw size consumed, so it can exceed the
// content's length when lines were cut.
struct Record {
  std::string content;
  std::int64_t bytes;
  bool truncated;
  friend bool operator==(const Record&, const Record&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Record& r) {
    return os << "{" << r.content << ", " << r.bytes << (r.truncated ? ", truncated}" : "}");
  }
};

Config Cfg(std::string_view pattern) {
  Config c;
  EXPECT_TRUE(c.Pattern.Unpack(std::string(pattern)));
  // Zero means New() adds no timeout stage. Negate keeps its default of true, so with "^[0-9]" a
  // line without a leading digit continues the record.
  c.Timeout = 0s;
  return c;
}

// Records up to the first error.
std::vector<Record> Collect(Reader& r, std::string* err = nullptr) {
  std::vector<Record> out;
  for (;;) {
    Message m;
    // The loop ends because Lines reports "EOF" on every call once its queue is empty.
    auto st = r.Next(m);
    if (!st) {
      if (err) *err = st.error().Text();
      return out;
    }
    // The flag is looked for in the printed fields, so a test line must not carry a field with
    // that word in it.
    out.push_back({std::string(m.content.str()), m.bytes, m.fields.String().find("truncated") != std::string::npos});
  }
}

std::shared_ptr<Reader> Make(std::shared_ptr<reader::Reader> below, const Config& c, std::int64_t max_bytes = 1 << 20) {
  auto r = New(std::move(below), "\n", max_bytes, c);
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  return *r;
}

TEST(Multiline, JoinsByPattern) {
  struct Case {
    std::string name;
    // Applied on top of Cfg(), so a case states only the settings in which it differs.
    std::function<void(Config&)> set;
    std::int64_t max_bytes;
    std::vector<std::string> lines;
    std::vector<Record> want;
  };
  // In the "after" case the first record takes 4 + 6 + 6 = 16 raw bytes. The "max_lines" and "byte
  // limit" cases still report 16, since lines that are cut or left out belong to the record and
  // have been consumed. With no room at all the records come out empty but flagged, and their
  // bytes keep counting.
  const std::vector<Case> cases = {
      {"after", [](Config&) {}, 1 << 20, {"1ab", "cccc1", "cccc2", "2ab"},
       {{"1ab\ncccc1\ncccc2", 16, false}, {"2ab", 4, false}}},
      {"leading continuation lines", [](Config&) {}, 1 << 20, {"cccc1", "cccc2", "1ab"},
       {{"cccc1\ncccc2", 12, false}, {"1ab", 4, false}}},
      {"max_lines", [](Config& c) { c.MaxLines = 2; }, 1 << 20, {"1ab", "cccc1", "cccc2", "2ab"},
       {{"1ab\ncccc1", 16, true}, {"2ab", 4, false}}},
      {"byte limit", [](Config&) {}, 6, {"1ab", "cccc1", "cccc2", "2ab"},
       {{"1ab\ncc", 16, true}, {"2ab", 4, false}}},
      {"flush pattern", [](Config& c) {
         (void)c.FlushPattern.Unpack("2$");
       }, 1 << 20, {"1ab", "cccc1", "cccc2", "cccc3", "cccc4"},
       {{"1ab\ncccc1\ncccc2", 16, false}, {"cccc3\ncccc4", 12, false}}},
      {"flush pattern on the first line", [](Config& c) {
         (void)c.FlushPattern.Unpack("^1");
       }, 1 << 20, {"1ab", "cccc1", "2ab"},
       {{"1ab\ncccc1", 10, false}, {"2ab", 4, false}}},
      {"before", [](Config& c) {
         // Here the previous line decides: "2ab" and "cccc1" join because the lines before them
         // start with a digit, while "cccc2" follows "cccc1" and opens a new record. The first
         // record takes 4 + 4 + 6 = 14 bytes.
         c.Match = "before";
         c.Negate = false;
       }, 1 << 20, {"1ab", "2ab", "cccc1", "cccc2"},
       {{"1ab\n2ab\ncccc1", 14, false}, {"cccc2", 6, false}}},
      {"no room", [](Config&) {}, 0, {"1ab", "cccc1", "2ab"}, {{"", 10, true}, {"", 4, true}}},
      {"no byte limit", [](Config&) {}, -1, {"1ab", "cccc1"}, {{"1ab\ncccc1", 10, false}}},
      {"empty lines count as lines", [](Config&) {}, 1 << 20, {"1ab", "", "cccc1"},
       {{"1ab\n\ncccc1", 11, false}}},
  };
  for (const auto& c : cases) {
    Config cfg = Cfg("^[0-9]");
    c.set(cfg);
    auto below = std::make_shared<Lines>();
    for (const auto& l : c.lines) below->Add(l);
    auto r = Make(below, cfg, c.max_bytes);
    std::string err;
    EXPECT_EQ(Collect(*r, &err), c.want) << c.name;
    // The end of input comes after the last record, with an empty message.
    EXPECT_EQ(err, "EOF") << c.name;
  }
}

TEST(Multiline, ErrorWhileRecordOpenComesAfterTheRecord) {
  auto below = std::make_shared<Lines>();
  below->Add("1ab").Add("cccc1");
  auto r = Make(below, Cfg("^[0-9]"));
  Message m;
  // This call already meets the end of input on its third read, but returns the record and keeps
  // the error for the next call.
  ASSERT_TRUE(r->Next(m));
  EXPECT_EQ(m.content.str(), "1ab\ncccc1");
  EXPECT_EQ(m.bytes, 10);
  auto st = r->Next(m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "EOF");
  // m still held the record from the previous call, so this shows that the error arrives with a
  // cleared message and its bytes are not counted twice.
  EXPECT_EQ(m.bytes, 0);
  EXPECT_EQ(m.content.size(), 0u);
}

TEST(Multiline, ErrorWithBytesThatStartsARecordIsDropped) {
  auto below = std::make_shared<Lines>();
  below->Add("1ab").Add("2ab", base::Error("read failed")).Add("cccc1");
  auto r = Make(below, Cfg("^[0-9]"));
  std::string err;
  EXPECT_EQ(Collect(*r, &err), (std::vector<Record>{{"1ab", 4, false}, {"2ab\ncccc1", 10, false}}));
  EXPECT_EQ(err, "EOF");
}

TEST(Multiline, UnparsableLineJoinsNoRecord) {
  auto below = std::make_shared<Lines>();
  below->Add("1ab").Add("cccc1").Add("garbage", ErrLineUnparsable()).Add("cccc2");
  auto r = Make(below, Cfg("^[0-9]"));
  Message m;
  ASSERT_TRUE(r->Next(m));
  EXPECT_EQ(m.content.str(), "1ab\ncccc1");
  // 4 + 6: the 8 raw bytes of "garbage" are not part of the record.
  EXPECT_EQ(m.bytes, 10);
  auto st = r->Next(m);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrLineUnparsable()));
  EXPECT_EQ(m.bytes, 8);  // the consumer steps over exactly this line
  ASSERT_TRUE(r->Next(m));
  // The pattern alone would have joined this line to "cccc1", but the unparsable line ended that
  // record, so it opens one of its own.
  EXPECT_EQ(m.content.str(), "cccc2");
  // An unparsable line with no record open passes as it came.
  below = std::make_shared<Lines>();
  below->Add("garbage", ErrLineUnparsable());
  r = Make(below, Cfg("^[0-9]"));
  // With no record open, the first call returns the line and its error directly.
  st = r->Next(m);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrLineUnparsable()));
  EXPECT_EQ(m.bytes, 8);
}

TEST(Multiline, RecordKeepsFirstLineTimeAndAllFields) {
  auto below = std::make_shared<Lines>();
  below->Add("1ab").Add("cccc1");
  // Give the lines time stamps and fields through a small wrapper.
  class Stamp final : public reader::Reader {
   public:
    explicit Stamp(std::shared_ptr<Lines> l) : l_(std::move(l)) {}
    base::Status Next(Message& m) override {
      auto st = l_->Next(m);
      // Stamps the message at the end of input as well. That message has no bytes, so it joins no
      // record and no "only3" shows up in the fields expected below.
      m.ts = base::Timestamp{++n_, 0};
      m.fields = common::MapStr{{"k", n_}, {std::string("only") + std::to_string(n_), true}};
      return st;
    }
    std::shared_ptr<Lines> l_;
    std::int64_t n_ = 0;
  };
  auto r = Make(std::make_shared<Stamp>(below), Cfg("^[0-9]"));
  Message m;
  ASSERT_TRUE(r->Next(m));
  // The time comes from the first line, whereas "k" is 2 because fields of later lines overwrite
  // earlier ones.
  EXPECT_EQ(m.ts.unix_nanos, 1);
  EXPECT_EQ(m.fields.String(), R"({"k":2,"only1":true,"only2":true})");
}

TEST(Multiline, JavaStackTrace) {
  auto below = std::make_shared<Lines>();
  const std::vector<std::string> lines = {
      "Exception in thread \"main\" java.lang.IllegalStateException: A book has a null property",
      "\tat com.example.myproject.Author.getBookIds(Author.java:38)",
      "\tat com.example.myproject.Bootstrap.main(Bootstrap.java:14)",
      "Caused by: java.lang.NullPointerException",
      "\tat com.example.myproject.Book.getId(Book.java:22)",
      "\t... 1 more",
      "Exception in thread \"worker\" java.lang.RuntimeException: boom",
      "\tat com.example.myproject.Worker.run(Worker.java:7)",
  };
  std::int64_t total = 0;
  for (const auto& l : lines) {
    below->Add(l);
    // One terminator byte is added for each line, as Lines does when no size is given.
    total += static_cast<std::int64_t>(l.size()) + 1;
  }
  // Continuation lines are the indented ones that go on with "at" or three dots, and the "Caused
  // by:" line, which has no indentation and needs its own branch.
  Config cfg = Cfg(R"(^[[:space:]]+(at|\.{3})[[:space:]]|^Caused by:)");
  // With Negate off, a matching line continues the record, so the two "Exception" lines, which do
  // not match, are the ones that start records.
  cfg.Negate = false;
  auto r = Make(below, cfg);
  const auto got = Collect(*r);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].content.starts_with("Exception in thread \"main\""));
  EXPECT_TRUE(got[0].content.ends_with("\t... 1 more"));
  EXPECT_TRUE(got[1].content.starts_with("Exception in thread \"worker\""));
  // The two records together account for every raw byte that went in.
  EXPECT_EQ(got[0].bytes + got[1].bytes, total);
}

TEST(Multiline, TimeoutHandsOutWaitingRecord) {
  // A stage below that waits, as a source does, until the test feeds it.
  class Fed final : public reader::Reader {
   public:
    common::chan::Chan<std::string> feed{0};
    base::Status Next(Message& m) override {
      m = Message{};
      auto s = feed.TryRecv();
      // Polls with a short sleep until a line is there or the channel is closed; a closed channel
      // gives no value and ends in the error below.
      while (s.status == common::chan::Status::kWouldBlock) {
        common::fiber::SleepUntil(common::fiber::Clock::now() + std::chrono::milliseconds(1), {});
        s = feed.TryRecv();
      }
      if (!s.value) return base::Unexpected(base::Error("closed"));
      m.content = common::streambuf::View::Copy(*s.value);
      m.bytes = static_cast<std::int64_t>(s.value->size()) + 1;
      return {};
    }
  };
  auto below = std::make_shared<Fed>();
  Config cfg = Cfg("^[0-9]");
  // Long enough for the two lines sent back to back to arrive together, short enough to keep the
  // test quick.
  cfg.Timeout = 20ms;
  auto r = Make(below, cfg);
  // Set up before the first read, so that the message logged at the flush is captured.
  logp::Capture logs;
  std::jthread feeder([&] {
    below->feed.Send("1ab");
    below->feed.Send("cccc1");
  });
  Message m;
  // No third line follows, so only the timeout can end this record: neither a boundary nor an
  // error has arrived.
  ASSERT_TRUE(r->Next(m));
  EXPECT_EQ(m.content.str(), "1ab\ncccc1");
  EXPECT_EQ(m.bytes, 10);
  EXPECT_THAT(logs.Messages(), ::testing::Contains("Multiline event flushed because timeout reached."));
  feeder.join();
  std::jthread closer([&] {
    below->feed.Send("2ab");
    below->feed.Close();
  });
  ASSERT_TRUE(r->Next(m));  // timeouts with no record open return nothing
  EXPECT_EQ(m.content.str(), "2ab");
  // The channel closes after "2ab". Whether the timeout or the closing ended that record, the
  // error comes in a call after it.
  auto st = r->Next(m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "closed");
  closer.join();
  r->Close();
}

TEST(Multiline, ConstructionAndSettings) {
  Config c = Cfg("^x");
  c.Match = "around";
  auto v = c.Validate();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "unknown matcher type: around");
  // New() checks Match itself, so a Config that never went through Validate() is refused too.
  auto r = New(std::make_shared<Lines>(), "\n", 10, c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unknown matcher type: around");

  // Starts from a fresh Config because New() looks at Match before Timeout; the bad matcher type
  // would hide the timeout error.
  c = Cfg("^x");
  c.Timeout = -2s;
  r = New(std::make_shared<Lines>(), "\n", 10, c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "timeout -2s must not be negative");

  // The section as a log input gives it.
  auto tree = vine::Config::NewFrom(base::Value(base::ValueMap{
      {"pattern", "^[0-9]"}, {"negate", false}, {"match", "before"}, {"max_lines", 3}, {"timeout", "1s"}}));
  ASSERT_TRUE(tree);
  Config u;
  ASSERT_TRUE((*tree)->Unpack(&u)) << "unpack";
  EXPECT_FALSE(u.Negate);
  EXPECT_EQ(u.Match, "before");
  EXPECT_EQ(u.MaxLines, 3);
  EXPECT_EQ(u.Timeout, 1s);
  ASSERT_FALSE(u.Pattern.Empty());
  // The section has no "flush_pattern" key, so that setting stays empty.
  EXPECT_TRUE(u.FlushPattern.Empty());
  EXPECT_TRUE(u.Pattern.matcher.MatchString("1x"));

  // An unclosed group does not compile, and the failure shows while unpacking, before any reader
  // is built.
  auto bad = vine::Config::NewFrom(base::Value(base::ValueMap{{"pattern", "("}}));
  ASSERT_TRUE(bad);
  Config b;
  auto st = (*bad)->Unpack(&b);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), ::testing::HasSubstr("error parsing regexp"));
}

}  // namespace
}  // namespace keelson::reader::multiline
