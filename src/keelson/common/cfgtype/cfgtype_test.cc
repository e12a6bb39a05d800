/*
 * Checks the two setting types, ByteSize and Timezone, first through their parsers and then
 * through YAML text unpacked into a small settings record. The zone tests go both ways: OffsetAt
 * from an instant to an offset, and FromWall from a wall reading back to an instant, with most
 * care for the hours that a clock change skips or repeats. The last test changes the TZ variable
 * of the whole process, so its fixture puts back what it found.
 */
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record.h"
#include "keelson/common/cfgtype/bytesize.h"
#include "keelson/common/cfgtype/timezone.h"
#include "vine/unpack.h"
#include "vine/yaml/yaml.h"

namespace keelson::common::cfgtype {
namespace {

using ::testing::HasSubstr;

TEST(ByteSizeTest, ReadsNumbersWithUnits) {
  struct Case {
    std::string text;
    std::int64_t want;
  };
  // Spelling varies in case, in blanks before and after the unit, and in decimal against binary
  // units: "10 k" is 10000 but "10kib" is 10240. "7EiB" is the largest whole number of EiB that an
  // int64 holds.
  const Case cases[] = {
      {"0", 0},
      {"10240", 10240},
      {"10 KiB", 10240},
      {"10kib", 10240},
      {"10 k", 10000},
      {"10KB", 10000},
      {"1.5MB", 1500000},
      {"20MiB", 20971520},
      {"1,000", 1000},
      {"2 GB", 2000000000},
      {"2 gb  ", 2000000000},
      {"1b", 1},
      {"1 Gi", 1073741824},
      {"3 TiB", 3LL << 40},
      {"1 PB", 1000000000000000},
      {"7EiB", 7LL << 60},
      {"0.5 ki", 512},
      {"1.9", 1},
  };
  for (const auto& c : cases) {
    auto v = ParseByteSize(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().Text();
    EXPECT_EQ(*v, c.want) << c.text;
  }
}

TEST(ByteSizeTest, RefusesWhatIsNoSize) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A sign or a letter at the start leaves the number empty, and "1..2" is taken whole as a number
  // and then fails to parse. Once the number is good, the unit is blamed, and last the range: 9300
  // PB is 9.3e18, above 2^63 at about 9.22e18.
  const Case cases[] = {
      // A leading blank ends the number before it began.
      {"  2 GB ", R"("  2 GB " is not a valid size (a number of bytes, zero or more, with an optional unit))"},
      {"kb", R"("kb" is not a valid size)"},
      {"-5", R"("-5" is not a valid size)"},
      {"1..2", R"("1..2" is not a valid size)"},
      {"1 xb", "unhandled size name: xb"},
      {"5 kbytes", "unhandled size name: kbytes"},
      // 2^63 is one more than the largest count.
      {"8EiB", "too large: 8EiB"},
      {"9300 PB", "too large: 9300 PB"},
      {"99999999999999999999", "too large: 99999999999999999999"},
  };
  for (const auto& c : cases) {
    auto v = ParseByteSize(c.text);
    // The streamed *v is evaluated only when the assertion fails, which is when v does hold a
    // value.
    ASSERT_FALSE(v) << c.text << " gave " << *v;
    EXPECT_THAT(v.error().Text(), HasSubstr(c.want)) << c.text;
  }
}

// The record UnpackYAML fills; Fields ties the keys "size" and "zone" to its members.
struct SizeSettings {
  ByteSize size{10240};
  Timezone zone;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Size", &SizeSettings::size).Config("size"),
                      base::Field("Zone", &SizeSettings::zone).Config("zone")};
  }
};

base::Result<SizeSettings> UnpackYAML(std::string_view yaml) {
  auto tree = vine::yaml::NewConfig(yaml);
  if (!tree) return base::Unexpected(tree.error());
  SizeSettings s;
  // Set before unpacking, so that an absent "zone" shows as "Local"; a Timezone left unset would
  // read as UTC, and the two cases could not be told apart.
  s.zone = Timezone::Local();
  if (auto st = (*tree)->Unpack(&s); !st) return base::Unexpected(st.error());
  return s;
}

TEST(ByteSizeTest, UnpacksFromSettingsTextAndNumbers) {
  auto text = UnpackYAML("size: 20 MiB\n");
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(text->size.value, 20971520);
  auto number = UnpackYAML("size: 4096\n");
  ASSERT_TRUE(number) << number.error().Text();
  EXPECT_EQ(number->size.value, 4096);
  // With neither key in the text, both members keep what they held before: 10240 bytes and the
  // local zone.
  auto absent = UnpackYAML("other: 1\n");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->size.value, 10240);
  EXPECT_EQ(absent->zone.Location().Name(), "Local");

  auto bad = UnpackYAML("size: 1 xb\n");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("unhandled size name: xb"));
  EXPECT_THAT(bad.error().Text(), HasSubstr("size"));
}

// Instants of 2024 as seconds since the epoch.
constexpr std::int64_t kMar10_0659UTC = 1710053940;  // 2024-03-10T06:59:00Z, New York still on EST
constexpr std::int64_t kHour = 3600;

TEST(TimezoneTest, FixedOffsetsNeedTheirSign) {
  struct Case {
    std::string text;
    std::int32_t offset;
    std::string name;
  };
  // Three spellings of an offset lead to one name. "+0530" is 5 * 3600 + 30 * 60 = 19800, and
  // "-00:30" shows that the sign applies to the minutes even when the hours are zero. For "-07" a
  // wall reading of 12:00 is 19:00 UTC.
  const Case cases[] = {
      {"-07", -7 * 3600, "-07:00"},      {"-0700", -7 * 3600, "-07:00"},  {"-07:00", -7 * 3600, "-07:00"},
      {"+08", 8 * 3600, "+08:00"},       {"+0530", 19800, "+05:30"},      {"+05:30", 19800, "+05:30"},
      {"-00:30", -1800, "-00:30"},       {"+00", 0, "+00:00"},
  };
  for (const auto& c : cases) {
    auto tz = NewTimezone(c.text);
    ASSERT_TRUE(tz) << c.text << ": " << tz.error().Text();
    EXPECT_TRUE(tz->Location().Fixed()) << c.text;
    EXPECT_EQ(tz->Location().OffsetAt(kMar10_0659UTC), c.offset) << c.text;
    EXPECT_EQ(tz->Location().Name(), c.name) << c.text;
    // Wall 12:00 at the offset is 12:00 minus the offset in UTC.
    EXPECT_EQ(tz->Location().FromWall(12 * kHour), 12 * kHour - c.offset) << c.text;
  }
}

TEST(TimezoneTest, NamesAndTheirErrors) {
  for (const char* utc : {"", "UTC"}) {
    auto tz = NewTimezone(utc);
    ASSERT_TRUE(tz) << utc;
    EXPECT_EQ(tz->Location().Name(), "UTC");
    EXPECT_EQ(tz->Location().OffsetAt(kMar10_0659UTC), 0);
  }
  auto local = NewTimezone("Local");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->Location().Name(), "Local");
  EXPECT_EQ(local->MarshalJSON(), "\"Local\"");
  // An unset Timezone holds no zone: it is written as null, yet Location still gives a usable UTC.
  EXPECT_EQ(Timezone().MarshalJSON(), "null");
  EXPECT_EQ(Timezone().Location().Name(), "UTC");

  struct Case {
    std::string text;
    std::string want;
  };
  // Text that is no fixed offset is tried as a zone name, so a malformed offset is reported as an
  // unknown zone. "+8" has one digit too few, "0700" has no sign, and "+07:0" has the length of
  // "+0700" but a colon where a digit must be. The two paths are turned away by their form, before
  // the zone database is asked.
  const Case refused[] = {
      {"Z", R"(failed to parse timezone "Z": unknown time zone Z)"},
      {"+8", R"(failed to parse timezone "+8": unknown time zone +8)"},
      {"0700", R"(failed to parse timezone "0700": unknown time zone 0700)"},
      {"+07:0", R"(failed to parse timezone "+07:0": unknown time zone +07:0)"},
      {"Mars/Olympus_Mons", R"(failed to parse timezone "Mars/Olympus_Mons": unknown time zone Mars/Olympus_Mons)"},
      // Names are looked up among the zones, never opened as paths.
      {"../../../etc/passwd", R"(failed to parse timezone "../../../etc/passwd": unknown time zone ../../../etc/passwd)"},
      {"/usr/share/zoneinfo/UTC", R"(failed to parse timezone "/usr/share/zoneinfo/UTC": unknown time zone /usr/share/zoneinfo/UTC)"},
  };
  for (const auto& c : refused) {
    auto tz = NewTimezone(c.text);
    ASSERT_FALSE(tz) << c.text;
    EXPECT_EQ(tz.error().Text(), c.want);
  }

  auto bad = UnpackYAML("zone: \"+8\"\n");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr(R"(failed to parse timezone "+8")"));
  auto good = UnpackYAML("zone: Europe/Berlin\n");
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_EQ(good->zone.MarshalJSON(), "\"Europe/Berlin\"");
}

TEST(TimezoneTest, NamedZoneOnBothSidesOfDaylightSavingChanges) {
  auto tz = NewTimezone("America/New_York");
  ASSERT_TRUE(tz) << tz.error().Text();
  // Refers to the zone that tz holds, so tz must stay alive as long as ny is used.
  const Zone& ny = tz->Location();
  EXPECT_FALSE(ny.Fixed());
  // Spring forward on 2024-03-10 at 07:00 UTC.
  EXPECT_EQ(ny.OffsetAt(kMar10_0659UTC), -5 * kHour);
  // One minute later it is 07:00 UTC, the first instant of summer time.
  EXPECT_EQ(ny.OffsetAt(kMar10_0659UTC + 60), -4 * kHour);
  const std::int64_t mar10 = 1710028800;  // 2024-03-10T00:00:00 as a wall reading
  // FromWall tries the offsets in force a day before and a day after the reading. Here -5h gives
  // 06:30 UTC, where -5h does hold; -4h gives 05:30 UTC, where it does not yet.
  EXPECT_EQ(ny.FromWall(mar10 + 1 * kHour + 1800), mar10 + 6 * kHour + 1800);  // 01:30 EST
  // Now only -4h fits, at 07:30 UTC. The skipped 02:30 below fits neither offset and falls back to
  // -5h, which also gives 07:30 UTC, so both readings name the same instant.
  EXPECT_EQ(ny.FromWall(mar10 + 3 * kHour + 1800), mar10 + 7 * kHour + 1800);  // 03:30 EDT
  // 02:30 does not occur that day: read with the offset before the change.
  EXPECT_EQ(ny.FromWall(mar10 + 2 * kHour + 1800), mar10 + 7 * kHour + 1800);
  // Fall back on 2024-11-03 at 06:00 UTC: 01:30 occurs twice, the first wins.
  const std::int64_t nov3 = 1730592000;
  // The last second of summer time, then the first of standard time.
  EXPECT_EQ(ny.OffsetAt(nov3 + 6 * kHour - 1), -4 * kHour);
  EXPECT_EQ(ny.OffsetAt(nov3 + 6 * kHour), -5 * kHour);
  // Both offsets fit: -4h gives 05:30 UTC and -5h gives 06:30 UTC, and the smaller is returned.
  EXPECT_EQ(ny.FromWall(nov3 + 1 * kHour + 1800), nov3 + 5 * kHour + 1800);
  // 02:30 occurs once: only -5h fits, at 07:30 UTC.
  EXPECT_EQ(ny.FromWall(nov3 + 2 * kHour + 1800), nov3 + 7 * kHour + 1800);
  // Summer and winter far from the changes.
  EXPECT_EQ(ny.OffsetAt(1719835200), -4 * kHour);  // 2024-07-01T12:00:00Z
  EXPECT_EQ(ny.OffsetAt(1704110400), -5 * kHour);  // 2024-01-01T12:00:00Z

  // East of UTC the twice-read hour lies the other way round.
  auto berlin = NewTimezone("Europe/Berlin");
  ASSERT_TRUE(berlin);
  // Read as 02:30, +2h gives 00:30 UTC and +1h gives 01:30 UTC. Both fit, and the earlier is again
  // the one with the summer offset.
  const std::int64_t oct27 = 1729987200;  // 2024-10-27T00:00:00, change at 01:00 UTC
  EXPECT_EQ(berlin->Location().FromWall(oct27 + 2 * kHour + 1800), oct27 + 1800);  // 02:30 CEST
}

// The local zone follows TZ as libc reads it.
class LocalZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, since a later setenv may invalidate the pointer getenv returned.
    if (const char* tz = getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    // An unset TZ is restored as unset, not as a value.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Makes libc take up the restored TZ; localtime_r need not read the variable by itself.
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalZoneTest, FollowsLibc) {
  setenv("TZ", "America/New_York", 1);
  tzset();
  // The reference outlives the temporary pointer because LocalZone keeps the zone in a static.
  const Zone& local = *LocalZone();
  EXPECT_EQ(local.OffsetAt(kMar10_0659UTC), -5 * kHour);
  EXPECT_EQ(local.OffsetAt(kMar10_0659UTC + 60), -4 * kHour);
  const std::int64_t mar10 = 1710028800;
  // The skipped 02:30 resolves as it does for the named zone, since FromWall needs nothing but
  // OffsetAt.
  EXPECT_EQ(local.FromWall(mar10 + 2 * kHour + 1800), mar10 + 7 * kHour + 1800);
  setenv("TZ", "UTC", 1);
  tzset();
  // The same zone object now answers for UTC: it asks libc on each call and stores no offset.
  EXPECT_EQ(local.OffsetAt(kMar10_0659UTC + 60), 0);
}

}  // namespace
}  // namespace keelson::common::cfgtype
