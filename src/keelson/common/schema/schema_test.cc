/*
 * Checks schema application from source map to event text and joined error text. The tests share
 * one fixture and vary which source keys exist, which marks the conversions carry and which apply
 * option filters the failures. Expected texts follow the sorted order of the output keys, because
 * the mappers sit in an ordered map.
 */
#include "keelson/common/schema/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/common/jsontransform/jsontransform.h"
#include "keelson/common/schema/mapstriface/mapstriface.h"

namespace keelson::common::schema {
namespace {

using base::Value;
using mapstriface::Bool;
using mapstriface::Str;
using mapstriface::StrFromNum;

// "literal" is beyond the range of a double, so it can only come out as 1e999 if its text is kept.
MapStr Data() {
  return MapStr{{"id", Value("i-1")},
                {"n", Value(12.0)},
                {"literal", jsontransform::MakeNumber("1e999")},
                {"on", Value(true)},
                {"text", Value("yes")},
                {"nested", Value(base::ValueMap{{"zone", Value("z1")}})}};
}

TEST(Schema, AllPresent) {
  const Schema s{{"id", Str("id")},
                 {"count", StrFromNum("n")},
                 {"big", StrFromNum("literal")},
                 {"enabled", Bool("on")},
                 {"place", NewObject({{"zone.name", Str("nested.zone")}})}};
  auto [event, err] = Apply(s, Data());
  EXPECT_FALSE(err) << err->Text();
  EXPECT_EQ(event.String(),
            R"({"big":"1e999","count":"12","enabled":true,"id":"i-1","place":{"zone.name":"z1"}})");
  // HasKey compares whole source keys, also inside nested objects; "zone" is only the last part of
  // one and does not match.
  EXPECT_TRUE(s.HasKey("nested.zone"));
  EXPECT_FALSE(s.HasKey("zone"));
}

TEST(Schema, FailuresUnderTheOptions) {
  const Schema missing{{"id", Str("id")}, {"gone", Str("absent")}};
  auto [event, err] = Apply(missing, Data());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "1 error: key `absent` not found");
  EXPECT_EQ(event.String(), R"({"id":"i-1"})");

  // "absent" carries no mark, so FailOnRequired drops the failure that the default option kept
  // above.
  EXPECT_FALSE(Apply(missing, Data(), {FailOnRequired}).second);
  // Both sources are missing, but only the one marked required may survive the filter.
  const Schema required{{"gone", Str("absent", {Required})}, {"other", Str("also_absent")}};
  auto [_, req] = Apply(required, Data(), {FailOnRequired});
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Text(), "1 error: key `absent` not found");
  MapStr into;
  // ApplyTo returns the failures unjoined, which lets the test read the mark that Conv::Map put on
  // the detail.
  const Errors errs = ApplyTo(required, into, Data(), {FailOnRequired});
  ASSERT_EQ(errs.size(), 1u);
  const auto* detail = errs[0].Detail<KeyNotFoundError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_TRUE(detail->required);
  EXPECT_EQ(detail->Key(), "absent");

  // The failures are expected in the order count, flag, name. None is marked required, yet all
  // three stay, since the filter touches key-not-found failures only.
  const Schema wrong{{"flag", Bool("text")}, {"count", StrFromNum("text")}, {"name", Str("n")}};
  auto [w, werr] = Apply(wrong, Data(), {FailOnRequired});
  ASSERT_TRUE(werr);
  EXPECT_EQ(werr->Text(),
            "3 errors: wrong format in `text`: expected number, found string; wrong format in `text`: expected "
            "bool, found string; wrong format in `n`: expected string, found float64");
  EXPECT_EQ(w.String(), "{}");

  // Marked optional: the default option drops the missing key.
  Conv optional = SetOptions(*Str("absent"), {[](Conv c) {
                               // An option gets the Conv by value, so the change counts only if it
                               // is returned.
                               c.Optional = true;
                               return c;
                             }});
  const Schema opt{{"gone", std::make_shared<const Conv>(optional)}};
  EXPECT_FALSE(Apply(opt, Data()).second);
  // Errors ignored are only logged.
  Conv ignored = *Str("absent");
  // Unlike the optional mark, this swallows the failure inside Conv::Map, before an apply option
  // runs.
  ignored.IgnoreAllErrors = true;
  EXPECT_FALSE(Apply(Schema{{"gone", std::make_shared<const Conv>(ignored)}}, Data()).second);
}

TEST(Schema, ObjectsAndDottedKeys) {
  const Schema s{{"obj", NewObject({{"a", Str("x")}, {"b", Str("y")}})}};
  MapStr event;
  // Both inner keys are missing and unmarked, so no failure is left, yet the object still writes
  // its empty map.
  Errors errs = ApplyTo(s, event, Data(), {FailOnRequired});
  EXPECT_TRUE(errs.empty());
  EXPECT_EQ(event.String(), R"({"obj":{}})");
  // A path through a value that is no map is a missing key.
  auto [e, err] = Apply(Schema{{"k", Str("id.deeper")}}, Data());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "1 error: key `id.deeper` not found");
  // An empty message also leaves out the colon.
  EXPECT_EQ(NewWrongFormatError("k", "").Text(), "wrong format in `k`");
  KeyNotFoundError withCause;
  withCause.key = "k";
  withCause.cause = base::Error("why");
  EXPECT_EQ(withCause.AsError().Text(), "key `k` not found: why");
}

}  // namespace
}  // namespace keelson::common::schema
