#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/format.h"
#include "base/io.h"
#include "base/record.h"
#include "base/timefmt.h"
#include "base/value.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Error, WrapsAndKeepsIdentity) {
  const Error missing("missing field");
  const Error wrapped("error loading config file", Error("outer", missing));
  EXPECT_EQ(wrapped.Text(), "error loading config file: outer: missing field");
  EXPECT_TRUE(wrapped.Is(missing));
  EXPECT_FALSE(wrapped.Is(Error("missing field")));

  const Error reasoned = Error::WithReason("missing field accessing 'a'", missing);
  EXPECT_EQ(reasoned.Text(), "missing field accessing 'a'");
  EXPECT_TRUE(Error("ctx", reasoned).Is(missing));

  struct Info {
    int code;
  };
  const Error detailed = reasoned.WithDetail(Info{7});
  ASSERT_NE(Error("ctx", detailed).Detail<Info>(), nullptr);
  EXPECT_EQ(Error("ctx", detailed).Detail<Info>()->code, 7);
  EXPECT_TRUE(detailed.Is(missing));
  EXPECT_EQ(reasoned.Detail<Info>(), nullptr);
}

TEST(Format, Floats) {
  struct Case {
    double v;
    const char* want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {1e6, "1e+06"}, {100000, "100000"}, {0.0001, "0.0001"}, {1e-05, "1e-05"},
           {123456, "123456"}, {3.0, "3"}, {2.5, "2.5"}, {1234567, "1.234567e+06"},
           {-7.25, "-7.25"}, {0.1, "0.1"}, {1e21, "1e+21"}, {0, "0"},
           {std::numeric_limits<double>::infinity(), "+Inf"},
           {-std::numeric_limits<double>::infinity(), "-Inf"},
           {std::numeric_limits<double>::quiet_NaN(), "NaN"}}) {
    EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
  }
  EXPECT_EQ(FormatFloat32(0.1f), "0.1");
  EXPECT_EQ(FormatFloat32(1.5e-07f), "1.5e-07");
}

TEST(Format, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {0ns, "0s"}, {90min, "1h30m0s"}, {1min, "1m0s"}, {1h, "1h0m0s"},
           {1500us, "1.5ms"}, {250us, "250\u00b5s"}, {100ns, "100ns"},
           {3723500ms, "1h2m3.5s"}, {-2500ms, "-2.5s"}, {10s, "10s"}}) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
  }
}

TEST(Format, Verbs) {
  EXPECT_EQ(Sprintf("%v and %d", std::string("a"), 42), "a and 42");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(Sprintf("%v", 90min), "1h30m0s");
  EXPECT_EQ(Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\"");
  EXPECT_EQ(Sprintf("%8X-%4X", 0xABCu, 3), "     ABC-   3");
  EXPECT_EQ(Sprintf("%o", 0644), "644");
  EXPECT_EQ(Sprintf("%04d|%-4d|%+d", 7, 7, 7), "0007|7   |+7");
  EXPECT_EQ(Sprintf("%.2f %e", 3.14159, 1500.0), "3.14 1.500000e+03");
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("%v %v"), "%!v(MISSING) %!v(MISSING)");
  EXPECT_EQ(Sprintf("x", 1), "x%!(EXTRA int32=1)");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%T %T", std::string("a"), Value(std::uint64_t{1})), "string uint64");
  EXPECT_EQ(Sprintf("%v", Error("boom")), "boom");

  ValueMap m{{"b", Value::List({1, "x"})}, {"a", Value(true)}};
  EXPECT_EQ(Sprintf("%v", Value(m)), "map[a:true b:[1 x]]");
  EXPECT_EQ(Sprintf("%v", Value()), "<nil>");
  EXPECT_EQ(Sprintf("%v", Value(std::numeric_limits<std::uint64_t>::max())),
            "18446744073709551615");
}

TEST(Value, KindsAndSharing) {
  Value u(std::uint64_t{(1ULL << 63) + 5});
  EXPECT_EQ(u.kind(), Kind::kUint);
  EXPECT_EQ(u.AsUint(), (1ULL << 63) + 5);
  EXPECT_EQ(Value(5).kind(), Kind::kInt);
  EXPECT_NE(Value(5), Value(5u));

  Value m = Value::Map();
  Value alias = m;  // shares the map
  alias.AsMap()["k"] = 1;
  EXPECT_EQ(m.AsMap().size(), 1u);
  Value deep = m.Clone();
  deep.AsMap()["k2"] = 2;
  EXPECT_EQ(m.AsMap().size(), 1u);
  EXPECT_EQ(deep.AsMap().size(), 2u);
  EXPECT_EQ(deep.AsMap().find(std::string_view("k"))->second, Value(1));
  EXPECT_THROW((void)Value("s").AsInt(), ProgrammingError);
}

namespace {
[[gnu::noinline]] int RaiseDeep(int depth) {
  if (depth <= 0) throw ProgrammingError("deep");
  return RaiseDeep(depth - 1) + 1;  // not a tail call: every frame stays
}
}  // namespace

TEST(ProgrammingErrorTest, TheTraceIsTheRaisersNotTheCatchers) {
  try {
    (void)RaiseDeep(20);
    FAIL() << "no throw";
  } catch (const ProgrammingError& e) {
    EXPECT_STREQ(e.what(), "deep");
    const auto frames = std::count(e.Trace().begin(), e.Trace().end(), '\n') + 1;
    EXPECT_GT(frames, 20) << e.Trace();
  }
}

TEST(Time, UTCMillis) {
  // 2024-03-05T07:08:09.123456+08:00 is 2024-03-04T23:08:09.123Z.
  const Timestamp t{1709593689123456789LL, 8 * 3600};
  EXPECT_EQ(FormatUTCMillis(t), "2024-03-04T23:08:09.123Z");
  const CivilTime c = ToCivil(t.unix_nanos, t.offset_seconds);
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 3);
  EXPECT_EQ(c.day, 5);
  EXPECT_EQ(c.hour, 7);
  EXPECT_EQ(c.weekday, 2);
  EXPECT_EQ(c.yearday, 65);
  EXPECT_EQ(FormatUTCMillis(Timestamp{-1, 0}), "1969-12-31T23:59:59.999Z");
}

struct Inner {
  int level = 1;
  static constexpr auto Fields() { return std::tuple{Field("Level", &Inner::level)}; }
};

struct Sample {
  std::int64_t max_bytes = 10;
  std::string name;
  Inner inner;
  static constexpr auto Fields() {
    return std::tuple{
        Field("MaxBytes", &Sample::max_bytes).Validate("min=1"),
        Field("Name", &Sample::name).Config("name,ignore"),
        Field("Inner", &Sample::inner).Config(",squash"),
    };
  }
};

TEST(Record, DescribesFieldsInOrder) {
  static_assert(Record<Sample>);
  static_assert(!Record<int>);
  static_assert(FieldCount<Sample>() == 3);
  Sample s;
  std::vector<std::string> keys;
  ForEachField(s, [&](const auto& d, auto&) {
    const TagOptions t = ParseTag(d.config);
    keys.push_back(t.key.empty() ? LowerName(d.name) : std::string(t.key));
    if (t.Has("ignore")) keys.back() += "(ignored)";
    if (t.Has("squash")) keys.back() += "(squash)";
  });
  EXPECT_EQ(keys, (std::vector<std::string>{"maxbytes", "name(ignored)", "inner(squash)"}));

  int visited = 0;
  const Status st = ForEachField(s, [&](const auto&, auto&) -> Status {
    if (++visited == 2) return Unexpected("stop");
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "stop");
  EXPECT_EQ(visited, 2);
}

}  // namespace
}  // namespace base

namespace base {
namespace {
TEST(Error, JoinErrors) {
  const Error a("a");
  EXPECT_EQ(JoinErrors({a}).Text(), "1 error: a");
  EXPECT_TRUE(JoinErrors({a}).Is(a));
  EXPECT_EQ(JoinErrors({a, Error("b")}).Text(), "2 errors: a; b");
}
}  // namespace
}  // namespace base

namespace base {
namespace {

// Records each write; takes up to `room` bytes in all, then fails.
class recordingSink final : public ByteSink {
 public:
  IoResult Write(std::string_view b) override {
    const std::size_t n = std::min(b.size(), room - std::min(room, out.size()));
    writes.emplace_back(b.substr(0, n));
    out.append(b.substr(0, n));
    if (n < b.size() && !silent) return {n, Error("disk full")};
    return {n, std::nullopt};
  }
  std::string out;
  std::vector<std::string> writes;
  std::size_t room = std::numeric_limits<std::size_t>::max();
  bool silent = false;  // short writes without an error
};

TEST(BufferedSink, GathersWritesUpToTheLimit) {
  recordingSink sink;
  BufferedSink b(sink, 10);
  ASSERT_TRUE(b.Write("abc"));
  ASSERT_TRUE(b.Write("def"));
  EXPECT_TRUE(sink.writes.empty());
  EXPECT_EQ(b.Buffered(), 6u);
  ASSERT_TRUE(b.Write("ghij"));  // exactly the limit: still buffered
  ASSERT_TRUE(b.Write("k"));     // would pass it: the buffer goes first
  ASSERT_TRUE(b.Write("0123456789"));  // the limit or more goes straight through, after the buffer
  ASSERT_TRUE(b.Write("xy"));
  ASSERT_TRUE(b.Flush());
  ASSERT_TRUE(b.Flush());  // nothing left: no empty write
  EXPECT_EQ(sink.writes, (std::vector<std::string>{"abcdefghij", "k", "0123456789", "xy"}));
  EXPECT_EQ(b.Taken(), 23u);
  EXPECT_EQ(b.Written(), 23u);
}

TEST(BufferedSink, AFailureDropsTheBufferAndSticksUntilReset) {
  recordingSink sink;
  sink.room = 4;
  BufferedSink b(sink, 8);
  ASSERT_TRUE(b.Write("abc"));
  ASSERT_TRUE(b.Write("def"));
  auto failed = b.Write("ghi");  // the buffer goes out and only "abcd" fits
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "disk full");
  EXPECT_EQ(b.Buffered(), 0u);
  EXPECT_EQ(b.Taken(), 6u);
  EXPECT_EQ(b.Written(), 4u);
  sink.room = std::numeric_limits<std::size_t>::max();
  EXPECT_FALSE(b.Write("jkl")) << "the failure sticks";
  EXPECT_FALSE(b.Flush());
  b.Reset();
  ASSERT_TRUE(b.Write("mno"));
  ASSERT_TRUE(b.Flush());
  EXPECT_EQ(sink.out, "abcdmno");
  EXPECT_EQ(b.Taken(), 9u);
  EXPECT_EQ(b.Written(), 7u);

  // Short writes are retried with the rest; a sink that takes nothing and
  // says nothing fails the write rather than looping.
  sink.silent = true;
  sink.room = sink.out.size() + 2;
  ASSERT_TRUE(b.Write("pqrs"));
  auto stalled = b.Flush();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().Text(), "short write");
  EXPECT_EQ(sink.writes.back(), "");
  EXPECT_EQ(sink.writes.end()[-2], "pq");
  EXPECT_EQ(b.Written(), 9u);
}

}  // namespace
}  // namespace base
