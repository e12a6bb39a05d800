/*
 * Runs one set of cases against the plain and the gzip encoder, chosen by a bool test parameter,
 * and compares the decoded body with exact text. Events go in through Add, AddRaw or Marshal and
 * come out through Reader, which the helpers inflate for gzip so that both kinds share one
 * expected string. Since Reader ends a gzip stream, a case that writes again after reading calls
 * Reset first. A last test outside the parameter compares the two kinds with each other over many
 * events.
 */
#include "keelson/outputs/sorvex/encoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <string>

#include "keelson/outputs/sorvex/client.h"

namespace keelson::outputs::sorvex {
namespace {

// The loop stops at the first result other than Z_OK: Z_STREAM_END for a complete stream, an error
// for a cut or damaged one, which then fails the expectation below.
std::string Inflate(std::string_view gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 31), Z_OK);
  std::string out;
  char buf[4096];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    // Only the part of buf that was filled counts: with 4000 bytes still available, 96 are
    // appended.
    out.append(buf, sizeof(buf) - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

drift::Event Event(base::ValueMap fields, std::int64_t nanos = 0, std::int32_t offset = 0) {
  drift::Event e;
  e.timestamp = base::Timestamp{nanos, offset};
  e.fields = common::MapStr(std::move(fields));
  return e;
}

std::unique_ptr<bodyEncoder> Plain(bool escape) { return newJSONEncoder(escape); }
// Level 5 lies within zlib's 0 to 9, so the result is taken without a check.
std::unique_ptr<bodyEncoder> Gzip(bool escape) { return std::move(*newGzipEncoder(5, escape)); }

// Returns an owned copy, because the view from Reader points into the encoder and does not outlast
// a Reset.
std::string Body(bodyEncoder& enc, bool gzip) {
  const std::string_view raw = enc.Reader();
  return gzip ? Inflate(raw) : std::string(raw);
}

class Encoders : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<bodyEncoder> Make(bool escape = false) { return GetParam() ? Gzip(escape) : Plain(escape); }
  std::string Read(bodyEncoder& enc) { return Body(enc, GetParam()); }
};

TEST_P(Encoders, AnEventIsItsTimeInUTCAndItsFields) {
  auto enc = Make();
  // 2021-03-04 05:06:07.089 eight hours east of UTC.
  ASSERT_TRUE(enc->AddRaw(Event({{"a", base::Value(std::int64_t{1})}}, 1614805567089000000, 8 * 3600)));
  // The nanos already count from the epoch in UTC, so the offset of 28800 seconds must not move
  // the written time: 05:06:07.089 becomes 21:06:07.089 of the day before.
  EXPECT_EQ(Read(*enc), "{\"@timestamp\":\"2021-03-03T21:06:07.089Z\",\"a\":1}\n");
}

// A document carries one "@timestamp" member, the event's time, whatever
// its fields hold: a strict bulk reader refuses duplicate keys.
TEST_P(Encoders, AFieldNamedTimestampIsNoSecondMember) {
  auto enc = Make();
  ASSERT_TRUE(enc->AddRaw(Event({{"@timestamp", base::Value("2020-01-01T00:00:00Z")}, {"a", base::Value(1)}})));
  // The epoch comes from the default nanos of Event; the 2020 text of the field must not show up.
  EXPECT_EQ(Read(*enc), "{\"@timestamp\":\"1970-01-01T00:00:00.000Z\",\"a\":1}\n");
}

// A failed event leaves nothing behind, in either kind, and the next one
// is written cleanly.
TEST_P(Encoders, AFailedEventLeavesNothingInTheBody) {
  auto enc = Make();
  const bulkIndexAction meta{bulkEventMeta{"i", "", "", ""}};
  ASSERT_TRUE(enc->Add(meta, Event({{"a", base::Value("x")}})));
  // JSON has no NaN. The action line folds without error before the document fails, so this checks
  // that the action line is taken back too.
  auto st = enc->Add(meta, Event({{"bad", base::Value(std::nan(""))}}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "unsupported float value: NaN");
  ASSERT_TRUE(enc->Add(bulkCreateAction{bulkEventMeta{"j", "doc", "p", "7"}}, Event({{"b", base::Value(true)}})));
  EXPECT_EQ(Read(*enc),
            "{\"index\":{\"_index\":\"i\"}}\n{\"@timestamp\":\"1970-01-01T00:00:00.000Z\",\"a\":\"x\"}\n"
            "{\"create\":{\"_index\":\"j\",\"_type\":\"doc\",\"pipeline\":\"p\",\"_id\":\"7\"}}\n"
            "{\"@timestamp\":\"1970-01-01T00:00:00.000Z\",\"b\":true}\n");
}

TEST_P(Encoders, EscapeHTML) {
  for (const bool escape : {true, false}) {
    auto enc = Make(escape);
    ASSERT_TRUE(enc->AddRaw(base::Value(base::ValueMap{{"t", base::Value("a<b&c>")}})));
    EXPECT_EQ(Read(*enc), escape ? "{\"t\":\"a\\u003cb\\u0026c\\u003e\"}\n" : "{\"t\":\"a<b&c>\"}\n");
  }
}

TEST_P(Encoders, MarshalStartsAnewAndResetReusesTheEncoder) {
  auto enc = Make();
  ASSERT_TRUE(enc->AddRaw(base::Value("before")));
  // The line "before" must be gone, as Marshal resets the body first.
  ASSERT_TRUE(enc->Marshal(base::Value(base::ValueMap{{"k", base::Value(std::int64_t{2})}, {"l", base::Value("v")}})));
  EXPECT_EQ(Read(*enc), "{\"k\":2,\"l\":\"v\"}\n");
  enc->Reset();
  ASSERT_TRUE(enc->AddRaw(base::Value(std::int64_t{3})));
  EXPECT_EQ(Read(*enc), "3\n");
  headerSet h;
  enc->AddHeader(h);
  // The header sets are compared as vectors, so the order counts as well: the encoding follows the
  // content type.
  headerSet want{{"Content-Type", "application/json; charset=UTF-8"}};
  if (GetParam()) want.emplace_back("Content-Encoding", "gzip");
  EXPECT_EQ(h, want);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Encoders, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "gzip" : "plain"; });

// The same values give the same lines, compressed or not, also across many
// events and a level that compresses hard.
TEST(GzipEncoder, InflatesToThePlainBody) {
  auto plain = newJSONEncoder(false);
  auto gz = newGzipEncoder(9, false);
  ASSERT_TRUE(gz);
  for (int i = 0; i < 5000; ++i) {
    const bulkIndexAction meta{bulkEventMeta{"idx-" + std::to_string(i % 7), "", "", ""}};
    // Message lengths run from 0 to 299 and index names through seven values: i = 301 gives
    // "idx-0" and a message of one character.
    auto ev = Event({{"n", base::Value(std::int64_t{i})}, {"msg", base::Value(std::string(i % 300, 'x'))}});
    ASSERT_TRUE(plain->Add(meta, ev));
    ASSERT_TRUE((*gz)->Add(meta, ev));
  }
  const std::string want(plain->Reader());
  EXPECT_EQ(Inflate((*gz)->Reader()), want);
  // Reading twice gives the same finished stream.
  EXPECT_EQ(Inflate((*gz)->Reader()), want);
  EXPECT_FALSE(newGzipEncoder(12, false));
}

}  // namespace
}  // namespace keelson::outputs::sorvex
