/*
 * Switches the process's TZ variable around single events and compares the resulting zone text,
 * then checks the formatting, the refusals and the registration directly. TZ belongs to the whole
 * process, so each change is undone before the next look-up.
 */
#include "keelson/processors/add_locale/add_locale.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "keelson/common/config.h"

namespace keelson::processors::add_locale {
namespace {

// Sets TZ for this process while it lives.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    // The old value is copied, because the pointer from getenv may not survive the setenv below.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // A variable that was unset is removed again, not left empty, as an empty TZ has its own
  // meaning. The closing tzset makes the C library take up the restored value.
  ~ZoneScope() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

std::string Timezone(std::string_view settings, const char* zone) {
  // Must live until Run() has returned, since the zone is read there and not when the processor is
  // built.
  ZoneScope z(zone);
  auto p = New(*common::NewConfigFrom(settings));
  EXPECT_TRUE(p) << p.error().Text();
  drift::Event e;
  (*p)->Run(&e);
  auto v = e.GetValue("event.timezone");
  return v ? std::string(v->AsString()) : "<none>";
}

TEST(AddLocale, OffsetAndAbbreviationFollowTZ) {
  EXPECT_EQ(Timezone("{}", "UTC"), "+00:00");
  EXPECT_EQ(Timezone("{}", "Asia/Kolkata"), "+05:30");
  // POSIX zone strings count hours west of UTC as positive, so `3:30` means an offset of -03:30.
  // The part in angle brackets is only the name, which the abbreviation case below returns.
  EXPECT_EQ(Timezone("{format: OFFSET}", "<-0330>3:30"), "-03:30");
  EXPECT_EQ(Timezone("{format: Abbreviation}", "UTC"), "UTC");
  EXPECT_EQ(Timezone("{format: abbreviation}", "<-0330>3:30"), "-0330");
}

TEST(AddLocale, FormatsNamesAndRefusals) {
  EXPECT_EQ(Format(TimezoneFormat::kOffset, "", 8 * 3600), "+08:00");
  EXPECT_EQ(Format(TimezoneFormat::kOffset, "", -(5 * 3600 + 30 * 60)), "-05:30");
  EXPECT_EQ(Format(TimezoneFormat::kOffset, "", 0), "+00:00");
  EXPECT_EQ(Format(TimezoneFormat::kAbbreviation, "CET", 3600), "CET");
  auto offset = New(*common::NewConfigFrom("{}"));
  EXPECT_EQ((*offset)->String(), "add_locale=[format=offset]");
  auto abbr = New(*common::NewConfigFrom("{format: ABBREVIATION}"));
  EXPECT_EQ((*abbr)->String(), "add_locale=[format=abbreviation]");
  auto bad = New(*common::NewConfigFrom("{format: utc}"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "'utc' is not a valid format option for the add_locale processor. Valid options are 'abbreviation' and "
            "'offset'.");
  // A list cannot be unpacked into text, so this fails earlier than the unknown word above and
  // with a different message.
  auto wrong = New(*common::NewConfigFrom("{format: [a]}"));
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().Text(), ::testing::StartsWith("fail to unpack the add_locale configuration: "));
  // Registered without key checks: unknown keys pass.
  Register();
  const Pluginer* entry = Registry().Find("add_locale");
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->Plugin()(*common::NewConfigFrom("{other: 1}")));
}

}  // namespace
}  // namespace keelson::processors::add_locale
