/*
 * Feeds hand-written Docker JSON and CRI log lines through DockerJSONReader and checks the text,
 * time, stream field and byte count of what comes out. An in-memory Lines source stands in for a
 * file; a test calls Next itself or lets Drain collect messages up to the end of input. Byte
 * counts matter as much as text: expected values add one per line for its newline, and lines that
 * are joined, filtered or cut still have to be counted. The last test stacks newline stripping and
 * multiline on top of the reader.
 */
#include "keelson/reader/readjson/docker_json.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/logp/capture.h"
#include "keelson/reader/multiline/multiline.h"
#include "keelson/reader/readertest/readertest.h"
#include "keelson/reader/readfile/line_reader.h"

namespace keelson::reader::readjson {
namespace {

using ::testing::Contains;
using readertest::Lines;

// A Message flattened to comparable parts. Fields are held as their JSON text, so one == covers
// nested maps too and a mismatch prints readably.
struct Out {
  std::string content;
  std::int64_t bytes;
  std::string fields;
  std::string err;
  friend bool operator==(const Out&, const Out&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Out& o) {
    return os << "{" << o.content << ", " << o.bytes << ", " << o.fields << ", " << o.err << "}";
  }
};

// Messages until the end of input ("EOF" is not listed).
std::vector<Out> Drain(Reader& r) {
  std::vector<Out> out;
  // The bound keeps a reader that does not reach EOF from hanging the test. Other errors are
  // recorded and reading goes on, so a test can see what follows a bad line.
  for (int i = 0; i < 100; ++i) {
    Message m;
    auto st = r.Next(m);
    if (!st && st.error().Text() == "EOF") break;
    out.push_back({std::string(m.content.str()), m.bytes, m.fields.String(), st ? "" : st.error().Text()});
  }
  return out;
}

std::shared_ptr<Lines> Src(std::initializer_list<std::string_view> lines) { return std::make_shared<Lines>(lines); }

const std::string kHello = R"({"log":"hello\n","stream":"stdout","time":"2024-03-05T07:08:09.123456789Z"})";

TEST(RFC3339, Parse) {
  auto t = ParseRFC3339("2024-03-05T07:08:09.123456789Z");
  ASSERT_TRUE(t);
  // 07:08:09 UTC and 15:08:09 at +08:00 below are the same second: unix_nanos counts in UTC, while
  // offset_seconds keeps the written zone.
  EXPECT_EQ(t->unix_nanos, 1709622489123456789);
  EXPECT_EQ(t->offset_seconds, 0);
  t = ParseRFC3339("2024-03-05T15:08:09+08:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->unix_nanos, 1709622489000000000);
  EXPECT_EQ(t->offset_seconds, 8 * 3600);
  // A zone behind UTC is added: 90 minutes are 5400 s, or 5400000000000 ns. The single digit .5 is
  // half a second, not 5 ns.
  EXPECT_EQ(ParseRFC3339("2024-03-05T07:08:09.5-01:30")->unix_nanos, 1709622489500000000 + 5400000000000);
  for (const char* bad : {"2024-03-05T07:08:09", "2024-02-30T07:08:09Z", "2024-03-05 07:08:09Z", "2024-03-05T07:08:09.Z",
                          "2024-03-05T07:08:09Zjunk", ""}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(DockerJSON, Lines) {
  logp::Capture logs;
  DockerJSONReader r(Src({kHello}), "all", false, "", false);
  Message m;
  ASSERT_TRUE(r.Next(m));
  EXPECT_EQ(m.content.str(), "hello\n");
  EXPECT_EQ(m.ts.unix_nanos, 1709622489123456789);
  EXPECT_EQ(m.fields.String(), R"({"stream":"stdout"})");
  // The decoded text has 6 bytes, but bytes counts the raw line and its newline, which is what was
  // consumed from the source.
  EXPECT_EQ(m.bytes, static_cast<std::int64_t>(kHello.size()) + 1);

  // Neither a nor b ends its log text in a newline, which marks a piece with more to come; c does
  // and closes the line. b also checks that key case is ignored, c that text after the object is.
  const std::string a = R"({"log":"a","stream":"stdout","time":"2024-03-05T07:08:09Z"})";
  const std::string b = R"({"LOG":"b","Stream":"stdout","time":"2024-03-05T07:08:10Z","attrs":{"k":"v"}})";
  const std::string c = R"({"log":"c\n","stream":"stdout","time":"2024-03-05T07:08:11Z"} trailing)";
  const auto total = static_cast<std::int64_t>(a.size() + b.size() + c.size() + 3);
  DockerJSONReader joined(Src({a, b, c}), "all", true, "docker", false);
  ASSERT_TRUE(joined.Next(m));
  EXPECT_EQ(m.content.str(), "abc\n");
  EXPECT_EQ(m.ts.unix_nanos, 1709622489000000000);  // the first piece's time
  EXPECT_EQ(m.bytes, total);

  DockerJSONReader apart(Src({a, b, c}), "all", false, "json-File", false);
  EXPECT_EQ(Drain(apart), (std::vector<Out>{
                            {"a", static_cast<std::int64_t>(a.size()) + 1, R"({"stream":"stdout"})", ""},
                            {"b", static_cast<std::int64_t>(b.size()) + 1, R"({"docker":{"attrs":{"k":"v"}},"stream":"stdout"})", ""},
                            {"c\n", static_cast<std::int64_t>(c.size()) + 1, R"({"stream":"stdout"})", ""},
                        }));
}

TEST(DockerJSON, StreamsAndBadLines) {
  logp::Capture logs;
  const std::string out1 = R"({"log":"o1\n","stream":"stdout","time":"2024-03-05T07:08:09Z","attrs":{}})";
  const std::string err1 = R"({"log":"e1\n","stream":"stderr","time":"2024-03-05T07:08:09Z"})";
  DockerJSONReader only_err(Src({out1, out1, err1}), "stderr", false, "", false);
  // The two dropped stdout lines add their bytes to the next message delivered, so the sum of
  // bytes still matches the position in the input.
  EXPECT_EQ(Drain(only_err), (std::vector<Out>{{"e1\n", static_cast<std::int64_t>(2 * out1.size() + err1.size() + 3),
                                              R"({"stream":"stderr"})", ""}}));
  // Left out, the stream setting passes every line.
  DockerJSONReader all(Src({out1, err1}), "", false, "", false);
  EXPECT_EQ(Drain(all).size(), 2u);

  DockerJSONReader bad(Src({"{not json", "", R"({"log":"x\n","stream":"stdout","time":"yesterday"})"}), "all", false,
                       "", false);
  const auto got = Drain(bad);
  ASSERT_EQ(got.size(), 3u);
  // A bad line costs one error, not the stream: the reader stays usable and the lines after it are
  // still read.
  for (const auto& o : got) EXPECT_EQ(o.err, "line is unparsable");
  // Nine characters and the newline: a rejected line is counted too.
  EXPECT_EQ(got[0].bytes, 10);
  EXPECT_THAT(logs.Messages(), Contains(::testing::StartsWith("Parse line error: decoding docker JSON: ")));
  EXPECT_THAT(logs.Messages(), Contains("Parse line error: invalid CRI log format"));
  EXPECT_THAT(logs.Messages(), Contains(::testing::StartsWith("Parse line error: parsing docker timestamp: ")));
}

TEST(CRI, Lines) {
  logp::Capture logs;
  const std::string p1 = "2024-03-05T07:08:09.000000001+08:00 stdout P part one ";
  // The tag list F:P contains P, so this line is still a piece and f completes it. Its line ending
  // is dropped, while the trailing space of p1 belongs to the text and stays.
  const std::string p2 = "2024-03-05T07:08:10Z stdout F:P part two\r\n";
  const std::string f = "2024-03-05T07:08:11Z stdout F end";
  const auto total = static_cast<std::int64_t>(p1.size() + p2.size() + f.size() + 3);
  DockerJSONReader flags(Src({p1, p2, f}), "all", true, "cri", true);
  Message m;
  ASSERT_TRUE(flags.Next(m));
  EXPECT_EQ(m.content.str(), "part one part twoend");
  EXPECT_EQ(m.bytes, total);
  EXPECT_EQ(m.ts.offset_seconds, 8 * 3600);
  // 07:08:09 at +08:00 is 28800 s below the same clock time in UTC. The later pieces do not change
  // the time.
  EXPECT_EQ(m.ts.unix_nanos, 1709593689000000001);
  EXPECT_EQ(m.fields.String(), R"({"stream":"stdout"})");

  // Without cri_flags the tags stay at the front of the text.
  DockerJSONReader plain(Src({f}), "all", false, "CRI", false);
  ASSERT_TRUE(plain.Next(m));
  EXPECT_EQ(m.content.str(), "F end");

  DockerJSONReader shortline(Src({"2024-03-05T07:08:11Z stdout"}), "all", false, "cri", false);
  auto st = shortline.Next(m);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrLineUnparsable()));
  EXPECT_THAT(logs.Messages(), Contains("Parse line error: invalid CRI log format"));

  DockerJSONReader nozone(Src({"2024-03-05T07:08:11 stdout F x"}), "all", false, "cri", true);
  ASSERT_FALSE(nozone.Next(m));
  EXPECT_THAT(logs.Messages(), Contains(::testing::StartsWith("Parse line error: parsing CRI timestamp: ")));
}

TEST(CRI, JoinedLineIsBoundedByMaxBytes) {
  // The limit of 6 cuts the joined text: aaaa leaves room for two bytes of bbbb, and cc is dropped
  // whole.
  DockerJSONReader r(Src({"2024-03-05T07:08:09Z stdout P aaaa", "2024-03-05T07:08:09Z stdout P bbbb",
                          "2024-03-05T07:08:09Z stdout F cc"}),
                     "all", true, "cri", true, 6);
  Message m;
  ASSERT_TRUE(r.Next(m));
  EXPECT_EQ(m.content.str(), "aaaabb");
  // Cut text still counts: the raw lines are 34, 34 and 32 bytes, plus a newline each.
  EXPECT_EQ(m.bytes, 35 + 35 + 33);
  EXPECT_EQ(m.fields.String(), R"({"log":{"flags":["truncated"]},"stream":"stdout"})");
}

// Container lines under multiline: the decoded texts join, not the raw lines.
TEST(DockerJSON, BelowMultiline) {
  const std::vector<std::string> raw = {
      R"({"log":"Exception in main\n","stream":"stdout","time":"2024-03-05T07:08:09Z"})",
      R"({"log":"\tat a.b(C.java:1)\n","stream":"stdout","time":"2024-03-05T07:08:09Z"})",
      R"({"log":"\tat d.e(F.java:2)\n","stream":"stdout","time":"2024-03-05T07:08:09Z"})",
      R"({"log":"next record\n","stream":"stdout","time":"2024-03-05T07:08:10Z"})",
      "2024-03-05T07:08:11Z stdout F cri line",
      "2024-03-05T07:08:11Z stdout F \tat cri.cont",
  };
  auto src = std::make_shared<Lines>();
  std::int64_t total = 0;
  for (const auto& l : raw) {
    src->Add(l);
    total += static_cast<std::int64_t>(l.size()) + 1;
  }
  // The last argument takes the F tag off the CRI lines. Left on, the text would begin with "F "
  // and the tab would not be at the start, where the multiline pattern looks for it.
  auto docker = std::make_shared<DockerJSONReader>(src, "all", false, "", true);
  // The decoded JSON texts end in a newline and multiline puts "\n" between the lines it joins, so
  // the newline has to go first or it would be doubled.
  auto strip = readfile::NewStripNewline(docker, readfile::LineTerminator::AutoLineTerminator);
  multiline::Config mc;
  ASSERT_TRUE(mc.Pattern.Unpack("^\t"));
  // Lines that match the pattern, those starting with a tab, continue the record before them: the
  // six raw lines give records of three, one and two.
  mc.Negate = false;
  mc.Timeout = std::chrono::nanoseconds(0);
  auto ml = *multiline::New(strip, "\n", 1 << 20, mc);
  const auto got = Drain(*ml);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].content, "Exception in main\n\tat a.b(C.java:1)\n\tat d.e(F.java:2)");
  EXPECT_EQ(got[1].content, "next record");
  EXPECT_EQ(got[2].content, "cri line\n\tat cri.cont");
  EXPECT_EQ(got[0].bytes + got[1].bytes + got[2].bytes, total);
}

}  // namespace
}  // namespace keelson::reader::readjson
