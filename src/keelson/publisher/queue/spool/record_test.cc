/*
 * Checks the spool record format from both ends: events encoded and decoded here, and records
 * produced by a Python helper that only the decoder reads. Cases run over the three codecs where
 * the format matters, and compare the decoded maps through their JSON text. Several tests
 * deliberately keep one decoder across good and damaged records, because its recovery after a
 * failure is part of what is being checked. The helper-based test needs /usr/bin/python3 and the
 * modules the script uses.
 */
#include <cstdio>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testpaths.h"
#include "keelson/common/time.h"
#include "keelson/publisher/queue/spool/record.h"
#include "pagevault/testsupport.h"

namespace keelson::publisher::queue::spool {
namespace {

using ::testing::HasSubstr;

const codecID kCodecs[] = {codecID::json, codecID::ubjson, codecID::cborl};

// Follows the order the decoder needs: ask for a buffer of the record's exact size, fill it, then
// decode. The record is copied, so the encoder's span need not outlive this call.
base::Result<Event> Decode(decoder& d, std::span<const std::byte> rec) {
  auto buf = d.Buffer(rec.size());
  std::memcpy(buf.data(), rec.data(), rec.size());
  return d.Decode();
}
base::Result<Event> Decode(decoder& d, const std::string& rec) {
  return Decode(d, std::span<const std::byte>(reinterpret_cast<const std::byte*>(rec.data()), rec.size()));
}

// Gathers values that are easy to lose in a codec: an integer above the int64 maximum, a negative
// one, a null inside a list, a nested shared map, a time with its own offset, and HTML characters.
// The three content members set after the maps, and the extra flag bits, are there to show that
// they are not stored.
Event Sample() {
  Event e;
  e.content.timestamp = base::Timestamp{1700000000123456789, 3600};
  e.content.meta = common::MapStr{{"pipeline", "p1"}};
  base::ValueMap nested{{"list", base::Value::List({1.5, nullptr, true, "x<y>"})}};
  e.content.fields = common::MapStr{{"message", "hello <world>"},
                                    {"big", base::Value(std::uint64_t{(1ull << 63) + 5})},
                                    {"neg", base::Value(std::int64_t{-5})},
                                    {"nested", base::Value(base::ValueMap::Share(nested))},
                                    {"at", base::Timestamp{1700000000987654321, 7200}}};
  e.content.private_data = 42;
  e.content.time_series = true;
  e.content.text_only = true;
  e.flags = 0xff;
  return e;
}

TEST(SpoolRecord, RoundTripPerCodec) {
  for (codecID c : kCodecs) {
    SCOPED_TRACE(static_cast<int>(c));
    auto enc = encoder::New(c);
    ASSERT_TRUE(enc);
    decoder dec;
    const Event in = Sample();
    auto rec = (*enc)->encode(in);
    ASSERT_TRUE(rec) << rec.error().Text();
    // The first byte alone must name the codec, since the decoder has nothing else to go by.
    EXPECT_EQ(static_cast<codecID>((*rec)[0]), c);
    auto out = Decode(dec, *rec);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->content.timestamp.unix_nanos, in.content.timestamp.unix_nanos);
    EXPECT_EQ(out->flags, GuaranteedSend);  // only the guaranteed bit survives
    EXPECT_FALSE(out->content.private_data.has_value());
    EXPECT_FALSE(out->content.time_series);
    EXPECT_FALSE(out->content.text_only);
    EXPECT_EQ(out->content.meta.String(), R"({"pipeline":"p1"})");
    // Times come back as their UTC text, with milliseconds.
    EXPECT_EQ(out->content.fields.String(),
              R"({"at":"2023-11-14T22:13:20.987Z","big":9223372036854775813,"message":"hello \u003cworld\u003e",)"
              R"("neg":-5,"nested":{"list":[1.5,null,true,"x\u003cy\u003e"]}})");
    // The text comparison cannot tell which number type was decoded. 2^63 + 5 does not fit int64,
    // so it has to come back as an unsigned value.
    auto big = out->content.fields.GetValue("big");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->AsUint(), (1ull << 63) + 5);
  }
}

// Looks at the stored bytes themselves, skipping the codec byte. It pins the key names, their
// order and the flags value: 0xff is stored as 1.
TEST(SpoolRecord, JSONEscapesHTML) {
  auto enc = encoder::New(codecID::json);
  ASSERT_TRUE(enc);
  auto rec = (*enc)->encode(Sample());
  ASSERT_TRUE(rec);
  const std::string text(reinterpret_cast<const char*>(rec->data()) + 1, rec->size() - 1);
  EXPECT_THAT(text, HasSubstr(R"("timestamp":1700000000123456789,"flags":1,"meta":{"pipeline":"p1"},"fields":{)"));
  EXPECT_THAT(text, HasSubstr(R"(hello \u003cworld\u003e)"));
}

// One nanosecond before the epoch lies in second -1, and the offset comes from the process's zone,
// not from the event: 5 h 30 min is 19800 seconds, although the event was given 0.
TEST(SpoolRecord, TimeBeforeTheEpochInTheLocalZone) {
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  auto enc = encoder::New(codecID::cborl);
  decoder dec;
  Event e;
  e.content.timestamp = base::Timestamp{-1, 0};
  // Must run while TZ is still changed, because the zone is looked up during decoding.
  auto out = Decode(dec, *(*enc)->encode(e));
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Asserted only after TZ is set to UTC, so a failure here cannot leave the other zone to later
  // tests.
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->content.timestamp.unix_nanos, -1);
  EXPECT_EQ(out->content.timestamp.offset_seconds, 19800);
}

TEST(SpoolRecord, EmptyEventKeepsNoMetadata) {
  auto enc = encoder::New(codecID::cborl);
  decoder dec;
  auto out = Decode(dec, *(*enc)->encode(Event{}));
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(out->content.meta.IsNull());
  EXPECT_EQ(out->content.fields.Size(), 0u);
}

TEST(SpoolRecord, UnknownCodecs) {
  EXPECT_EQ(encoder::New(codecID::unknown).error().Text(), "unknown codec type '0'");
  EXPECT_EQ(encoder::New(static_cast<codecID>(4)).error().Text(), "unknown codec type '4'");
  decoder dec;
  // The length is given explicitly: one codec byte 4 and the two characters of an empty JSON
  // object.
  auto out = Decode(dec, std::string("\x04{}", 3));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "unknown codec type '4'");
}

TEST(SpoolRecord, DamagedRecordsAreRefused) {
  for (codecID c : kCodecs) {
    SCOPED_TRACE(static_cast<int>(c));
    auto enc = encoder::New(c);
    decoder dec;
    auto rec = (*enc)->encode(Sample());
    ASSERT_TRUE(rec);
    const std::string whole(reinterpret_cast<const char*>(rec->data()), rec->size());
    // Every cut, at the codec byte's end included, fails; the decoder is
    // usable afterwards.
    for (std::size_t n = 1; n < whole.size(); ++n) {
      auto cut = Decode(dec, whole.substr(0, n));
      EXPECT_FALSE(cut) << "cut at " << n;
    }
    // The second copy goes without its codec byte, so a complete document directly follows the
    // first; the parser must refuse it and not stop quietly at the first end.
    EXPECT_FALSE(Decode(dec, whole + whole.substr(1))) << "two records";
    // The same decoder has by now failed on every cut and on the doubled record, so success here
    // proves that it was rebuilt properly.
    auto ok = Decode(dec, whole);
    EXPECT_TRUE(ok) << ok.error().Text();
  }
}

TEST(SpoolRecord, ChangedCodecKeepsOldRecordsReadable) {
  // One decoder reads all three formats in turn, as happens when the codec setting changes while
  // older records are still in the file.
  decoder dec;
  std::vector<std::string> recs;
  for (codecID c : kCodecs) {
    auto enc = encoder::New(c);
    auto r = (*enc)->encode(Sample());
    // Copied out because the bytes belong to the encoder, which is gone at the end of the
    // iteration.
    recs.emplace_back(reinterpret_cast<const char*>(r->data()), r->size());
  }
  for (const auto& r : recs) EXPECT_TRUE(Decode(dec, r));
}

// Records made by the Python codecs, through the tests' helper.
std::string Made(const std::string& kind) {
  const std::string helper = base::testpaths::InPackage("testdata/spooldump.py");
  auto r = pagevault::testing::RunCommand("/usr/bin/python3 " + helper + " make " + kind);
  // Not an ASSERT, since those return without a value and this function has to return a string.
  EXPECT_EQ(r.status, 0) << kind;
  std::string hex = r.out;
  while (!hex.empty() && (hex.back() == '\n')) hex.pop_back();
  std::string out;
  // Two hex digits make one byte, so "ff" becomes 255.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Byte strings and typed arrays are expected back as plain lists of numbers, such as [1,2,255].
// Refused kinds sit among the others, and the decoder is shared by them all.
TEST(SpoolRecord, ReadsWhatOtherCodecsWrote) {
  decoder dec;
  struct Case {
    const char* kind;
    const char* fields;  // null: refused
  };
  const Case cases[] = {
      {"cbor", R"({"message":"from cbor2","n":-7})"},
      {"ubjson", R"({"message":"from ubjson","n":-7})"},
      {"cbor-big", R"({"big":9223372036854775813})"},
      {"ubjson-big", R"({"big":9223372036854775813})"},
      {"cbor-bytes", R"({"raw":[1,2,255]})"},
      {"ubjson-typed", R"({"raw":[1,2,255]})"},
      {"cbor-cut", nullptr},
      {"ubjson-cut", nullptr},
      {"cbor-two", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    auto out = Decode(dec, Made(c.kind));
    if (c.fields == nullptr) {
      EXPECT_FALSE(out);
      continue;
    }
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->content.fields.String(), c.fields);
    EXPECT_EQ(out->content.timestamp.unix_nanos, 1700000000123456789);
    EXPECT_EQ(out->flags, GuaranteedSend);
    EXPECT_EQ(out->content.meta.String(), R"({"m":"meta"})");
  }
  // Decoded once more after the refused records, this time to check the number's unsigned value
  // and not just its text.
  auto big = Decode(dec, Made("ubjson-big"));
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->content.fields.GetValue("big")->AsUint(), (1ull << 63) + 5);
}

}  // namespace
}  // namespace keelson::publisher::queue::spool
