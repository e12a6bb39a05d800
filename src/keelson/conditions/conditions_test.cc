/*
 * Tests conditions from end to end: a YAML section is read, unpacked and built, then checked
 * against events that are mostly written as YAML too. Build and MustBuild make conditions, Event
 * makes field maps and Check joins the two through a MapStrValues view. Tables cover the results,
 * the build errors and the rendered texts, where the wording is compared exactly. The remaining
 * tests cover value kinds that YAML text does not produce, log output and the routing of event
 * keys.
 */
#include "keelson/conditions/conditions.h"
#include "keelson/conditions/network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/common/config.h"
#include "keelson/logp/capture.h"

namespace keelson::conditions {
namespace {

using base::Value;
using common::MapStr;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Reports errors of all three stages through one result: reading the YAML, unpacking it into
// Config, and building. BuildErrors relies on this, as a wrong field map fails in the second stage
// and a wrong operand in the third.
base::Result<ConditionPtr> Build(std::string_view yaml) {
  auto cfg = common::NewConfigFrom(yaml);
  if (!cfg) return base::Unexpected(cfg.error());
  Config c;
  if (auto st = cfg->Unpack(&c); !st) return base::Unexpected(st.error());
  return NewCondition(&c);
}

// A failed build is recorded as a test failure but does not stop the test; the caller then gets
// nullptr, which must not be passed on to Check.
ConditionPtr MustBuild(std::string_view yaml) {
  auto c = Build(yaml);
  EXPECT_TRUE(c) << yaml << ": " << c.error().Text();
  return c ? *c : nullptr;
}

// The fields pass through the same reader as a configuration, so a plain 5 arrives as uint64 and
// 200.0 as float64. Tests that need other kinds fill a MapStr directly.
MapStr Event(std::string_view yaml) {
  base::ValueMap v;
  auto cfg = common::NewConfigFrom(yaml);
  EXPECT_TRUE(cfg) << yaml << cfg.error().Text();
  auto st = cfg->Unpack(&v);
  EXPECT_TRUE(st) << yaml << st.error().Text();
  return MapStr(std::move(v));
}

// The view lives until Check returns, so fields may be a temporary of the calling expression.
bool Check(const ConditionPtr& c, const MapStr& fields) { return c->Check(MapStrValues(fields)); }

// Each row builds one condition and checks it against one event, so rows do not influence each
// other.
TEST(Conditions, ChecksEventsAsConfigured) {
  struct Case {
    const char* condition;
    const char* event;
    bool want;
  };
  // Rows mostly come in pairs around a boundary. For size.gte 10 and size.lt 20, the sizes 10 and
  // 19.5 pass while 9 and 20 fail, and the text '15' fails because event texts are not parsed as
  // numbers. The bound itself may be a text: '1e3' lets 1000 through and stops 999. Empty operand
  // maps and lists are true on any event, as nothing is left to fail.
  const Case cases[] = {
      // The first operator present decides; the others are ignored.
      {"{equals: {a: 1}, contains: {b: x}}", "{a: 1}", true},
      {"{equals: {code: 200}}", "{code: 200}", true},
      {"{equals: {code: 200}}", "{code: '200'}", false},
      {"{equals: {code: -1}}", "{code: -1}", true},
      {"{equals: {status: OK}}", "{status: OK}", true},
      {"{equals: {status: OK}}", "{status: ok}", false},
      {"{equals: {status: OK}}", "{status: 0}", false},
      {"{equals: {status: OK}}", "{status: false}", false},
      {"{equals: {flag: true}}", "{flag: true}", true},
      {"{equals: {flag: true}}", "{flag: 1}", false},
      {"{equals: {flag: false}}", "{flag: 0}", false},
      {"{equals: {response: {status: {code: 200}}}}", "{response.status.code: 200}", true},
      {"{equals: {response.status.code: 200}}", "{response: {status: {code: 200}}}", true},
      {"{equals: {a: 1, b: x}}", "{a: 1, b: y}", false},
      {"{equals: {}}", "{}", true},
      {"{contains: {}}", "{}", true},
      {"{contains: {message: error}}", "{message: 'an error occurred'}", true},
      {"{contains: {message: error}}", "{message: 'all good'}", false},
      {"{contains: {message: error}}", "{message: [ok, 3, 'some error']}", true},
      {"{contains: {message: error}}", "{message: [ok, fine]}", false},
      {"{contains: {message: error}}", "{message: []}", false},
      {"{contains: {message: ''}}", "{message: ''}", true},
      {"{contains: {message: ''}}", "{message: x}", false},
      {"{regexp: {message: ^WARN}}", "{message: 'WARN disk'}", true},
      {"{regexp: {message: ^WARN}}", "{message: 'a WARN'}", false},
      {"{regexp: {message: 'err(or)?\\s+\\d+'}}", "{message: 'got error  42'}", true},
      {"{range: {size.gte: 10, size.lt: 20}}", "{size: 10}", true},
      {"{range: {size.gte: 10, size.lt: 20}}", "{size: 19.5}", true},
      {"{range: {size.gte: 10, size.lt: 20}}", "{size: 20}", false},
      {"{range: {size.gte: 10, size.lt: 20}}", "{size: 9}", false},
      {"{range: {size.gte: 10, size.lt: 20}}", "{size: '15'}", false},
      {"{range: {size.gt: 10, size.lte: 20}}", "{size: 10}", false},
      {"{range: {size.gt: 10, size.lte: 20}}", "{size: 20}", true},
      {"{range: {size.gte: '1e3'}}", "{size: 1000}", true},
      {"{range: {size.gte: '1e3'}}", "{size: 999}", false},
      {"{range: {http.response.bytes.lt: 5}}", "{http: {response: {bytes: 4}}}", true},
      {"{has_fields: [a, b.c]}", "{a: 1, b: {c: null}}", true},
      {"{has_fields: [a, b.c]}", "{a: 1, b: {d: 2}}", false},
      {"{has_fields: []}", "{}", true},
      {"{network: {ip: [loopback, 10.0.0.0/8]}}", "{ip: 127.0.0.1}", true},
      {"{network: {ip: [loopback, 10.0.0.0/8]}}", "{ip: 10.9.9.9}", true},
      {"{network: {ip: [loopback, 10.0.0.0/8]}}", "{ip: 11.0.0.1}", false},
      {"{network: {ip: private}}", "{ip: not-an-address}", false},
      {"{network: {ip: private}}", "{ip: 10}", false},
      {"{network: {source: {ip: private}, dest.ip: public}}", "{source.ip: 10.0.0.1, dest.ip: 8.8.8.8}", true},
      {"{network: {source: {ip: private}, dest.ip: public}}", "{source.ip: 10.0.0.1, dest.ip: 10.8.8.8}", false},
      {"{or: [{equals: {a: 1}}, {equals: {a: 2}}]}", "{a: 2}", true},
      {"{or: [{equals: {a: 1}}, {equals: {a: 2}}]}", "{a: 3}", false},
      {"{and: [{equals: {a: 1}}, {has_fields: [b]}]}", "{a: 1, b: 0}", true},
      {"{and: [{equals: {a: 1}}, {has_fields: [b]}]}", "{a: 1}", false},
      {"{not: {equals: {a: 1}}}", "{a: 1}", false},
      {"{not: {not: {equals: {a: 1}}}}", "{a: 1}", true},
  };
  for (const Case& c : cases) {
    // The rows share the assertions below, so the trace is what tells which condition and event
    // failed.
    SCOPED_TRACE(std::string(c.condition) + " on " + c.event);
    ConditionPtr cond = MustBuild(c.condition);
    // Check dereferences the pointer, so a row that did not build has to end the test here.
    ASSERT_NE(cond, nullptr);
    EXPECT_EQ(Check(cond, Event(c.event)), c.want);
  }
}

// An absent field makes every field operator false rather than raising an error, so wrapping the
// same condition in not turns it true.
TEST(Conditions, AbsentFieldIsFalseAndNotOfItTrue) {
  // One condition for each operator that reads fields, all naming x, which the event below does
  // not have.
  const char* conditions[] = {
      "{equals: {x: 1}}",     "{contains: {x: a}}",       "{regexp: {x: a}}",
      "{range: {x.gte: 1}}",  "{has_fields: [x]}",        "{network: {x: private}}",
  };
  const MapStr event = Event("{other: {z: 1}}");
  for (const char* c : conditions) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(Check(MustBuild(c), event));
    // The condition text is already a complete YAML map, so it can be placed inside a not section
    // unchanged.
    EXPECT_TRUE(Check(MustBuild(std::string("{not: ") + c + "}"), event));
  }
}

// The field maps are filled directly to choose the integer kind, which YAML text would not allow.
TEST(Conditions, IntegersOfEveryKindAndWidthCompareByValue) {
  ConditionPtr c = MustBuild("{equals: {code: 200}}");
  // The configured 200 is held as a 64-bit unsigned number, and each event integer is brought to
  // that form before the comparison.
  EXPECT_TRUE(Check(c, MapStr{{"code", std::uint64_t{200}}}));
  EXPECT_TRUE(Check(c, MapStr{{"code", std::int16_t{200}}}));
  EXPECT_TRUE(Check(c, MapStr{{"code", std::uint8_t{200}}}));
  // Signed values are sign-extended to the same 64-bit pattern.
  EXPECT_TRUE(Check(MustBuild("{equals: {code: -1}}"), MapStr{{"code", std::uint64_t{~0ull}}}));
  // The largest uint64 is about 1.8e19 and so above 1e19. Read as a signed number it would be -1
  // and fail, which shows that unsigned values keep their range.
  EXPECT_TRUE(Check(MustBuild("{range: {n.gt: 1e19}}"), MapStr{{"n", std::uint64_t{~0ull}}}));
}

// The list in the condition becomes two requirements, tags.0 = a and tags.1 = b, and both must
// hold. The second event meets the first one only.
TEST(Conditions, ListsInFieldMapsFlattenToIndexedKeys) {
  ConditionPtr c = MustBuild("{equals: {tags: [a, b]}}");
  EXPECT_TRUE(Check(c, MapStr{{"tags.0", "a"}, {"tags.1", "b"}}));
  EXPECT_FALSE(Check(c, MapStr{{"tags.0", "a"}, {"tags.1", "c"}}));
}

// An event may carry an address as an IPValue object instead of a text; the condition then uses
// the address without parsing.
TEST(Conditions, NetworkTakesAddressValuesAsTheyAre) {
  ConditionPtr c = MustBuild("{network: {ip: private}}");
  // ParseIP's result is dereferenced unchecked, so the helper is only for texts that are valid
  // addresses.
  auto addr = [](std::string_view text) { return Value(std::make_shared<IPValue>(*ParseIP(text))); };
  // The two addresses differ in the first byte only: private takes in fd00::1 but not fc00::1.
  EXPECT_TRUE(Check(c, MapStr{{"ip", addr("fd00::1")}}));
  EXPECT_FALSE(Check(c, MapStr{{"ip", addr("fc00::1")}}));
}

// In each check the field is present but its value is of no use to the operator. The result is
// false, as for an absent field, and a message says why.
TEST(Conditions, UnsuitableKindsLogWarnings) {
  // Has to exist before the conditions are built and checked, so that their messages are caught.
  logp::Capture logs;
  EXPECT_FALSE(Check(MustBuild("{equals: {code: 200}}"), Event("{code: 200.0}")));
  EXPECT_FALSE(Check(MustBuild("{regexp: {message: ^WARN}}"), Event("{message: 5}")));
  EXPECT_FALSE(Check(MustBuild("{contains: {message: a}}"), Event("{message: {a: b}}")));
  EXPECT_FALSE(Check(MustBuild("{range: {size.gte: 1}}"), Event("{size: '15'}")));
  // The leading zero in 010 makes the address text invalid, so this check ends in the invalid
  // address message instead of a comparison.
  EXPECT_FALSE(Check(MustBuild("{network: {ip: private}}"), Event("{ip: 010.1.2.3}")));
  // The capture also holds the debug lines from building the conditions, so the expectations look
  // for single messages and not for an exact list.
  const auto msgs = logs.Messages();
  EXPECT_THAT(msgs, Contains("unexpected type float64 in equals condition as it accepts only integers, strings, "
                             "or booleans."));
  EXPECT_THAT(msgs, Contains("unexpected type uint64 in regexp condition as it accepts only strings."));
  EXPECT_THAT(msgs, Contains("unexpected type map[string]interface {} in contains condition as it accepts only "
                             "strings."));
  EXPECT_THAT(msgs, Contains("unexpected type string in range condition."));
  EXPECT_THAT(msgs, Contains("Invalid IP address in field=ip for network condition"));
}

// Values a condition cannot use are refused when it is built, not when it is checked: 2.5 as an
// equals operand is an error here, while a float in an event only gives false.
TEST(Conditions, BuildErrors) {
  struct Case {
    const char* condition;
    const char* want;
  };
  // A range key without a dot is all operator, so {a: 1} reports operator a. In a network list the
  // error names the offending element, 5, and not the list. An empty or, and or not section counts
  // as no operator at all, also when it is nested inside a list.
  const Case cases[] = {
      {"{}", "missing or invalid condition"},
      {"{or: []}", "missing or invalid condition"},
      {"{and: []}", "missing or invalid condition"},
      {"{not: {}}", "missing or invalid condition"},
      {"{or: [{equals: {a: 1}}, {}]}", "missing or invalid condition"},
      {"{equals: {a: 2.5}}",
       "condition attempted to set 'a' -> '2.5' and encountered unexpected type 'float64', only strings, ints, and "
       "booleans are allowed"},
      {"{equals: {a: null}}",
       "condition attempted to set 'a' -> '<nil>' and encountered unexpected type '<nil>', only strings, ints, and "
       "booleans are allowed"},
      {"{contains: {a: 5}}", "unexpected type uint64 of 5"},
      {"{regexp: {a: '(x'}}", "error parsing regexp: group is not closed: `(x`"},
      {"{range: {a.foo: 1}}", "unexpected range operator foo"},
      {"{range: {a: 1}}", "unexpected range operator a"},
      {"{range: {a.gte: true}}", "unknown type bool passed to ExtractFloat"},
      {"{network: {ip: 5}}",
       "network condition attempted to set 'ip' -> '5' and encountered unexpected type 'uint64', only strings or "
       "[]strings are allowed"},
      {"{network: {ip: [private, 5]}}",
       "network condition attempted to set 'ip' -> '5' and encountered unexpected type 'uint64', only strings or "
       "[]strings are allowed"},
      {"{network: {ip: 10.0.0.0/33}}",
       "failed to parse CIDR, values must be an IP address and prefix length, like '192.0.2.0/24' or "
       "'2001:db8::/32', as defined in RFC 4632 and RFC 4291.: invalid CIDR address: 10.0.0.0/33"},
      {"{network: {ip: Private}}",
       "failed to parse CIDR, values must be an IP address and prefix length, like '192.0.2.0/24' or "
       "'2001:db8::/32', as defined in RFC 4632 and RFC 4291.: invalid CIDR address: Private"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    auto got = Build(c.condition);
    // Also guards the next line, which reads the error and needs the result to hold one.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // A field map that is no map fails while the section is read, naming it.
  auto got = Build("{equals: 5}");
  ASSERT_FALSE(got);
  // Only parts of the text are compared, since the reader puts its own words around the message
  // from Fields::Unpack.
  EXPECT_THAT(got.error().Text(), HasSubstr("wrong type, expect map"));
  EXPECT_THAT(got.error().Text(), HasSubstr("equals"));
  // A bound text that is no number gives the number parser's error.
  EXPECT_FALSE(Build("{range: {a.gte: abc}}"));
}

// Two things are told apart: the result holds no error, and the condition inside it is null.
TEST(Conditions, NoSectionGivesNoCondition) {
  auto c = NewCondition(nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, nullptr);
}

// Rendered text is compared in full, including the order of fields. The operators with field maps
// list them sorted, so network fields given as b, a come out as a, b, while has_fields keeps the
// configured order.
TEST(Conditions, TextForms) {
  struct Case {
    const char* condition;
    const char* want;
  };
  // In the network rows AND stands between fields and OR between the networks of one field. Range
  // bounds appear inside braces under their field.
  const Case cases[] = {
      {"{network: {ip: private}}", "network:(ip:private)"},
      {"{network: {b: [loopback, 10.0.0.0/8], a: public}}", "network:(a:public AND b:loopback OR 10.0.0.0/8)"},
      {"{has_fields: [a, b]}", "has_fields: [a b]"},
      {"{contains: {msg: x y, a: b}}", "contains: map[a:b msg:x y]"},
      {"{regexp: {msg: ^a.*}}", "regexp: map[msg:^a.*]"},
      {"{equals: {code: 200, s: ok, f: true}}", "equals: map[code:200 f:true s:ok]"},
      {"{range: {n.gte: 1, n.lt: 2.5}}", "range: map[n:{gte:1 lt:2.5}]"},
      {"{or: [{has_fields: [a]}, {has_fields: [b]}]}", "has_fields: [a] or has_fields: [b]"},
      {"{and: [{has_fields: [a]}, {has_fields: [b]}]}", "has_fields: [a] and has_fields: [b]"},
      {"{not: {has_fields: [a]}}", "!has_fields: [a]"},
      // Texts under a field path the configuration mask names are shown
      // as the configuration shows them; numbers and booleans stay.
      {"{equals: {http.token: t1, api_key: 7, secret: true, user: u}}",
       "equals: map[api_key:7 http.token:xxxxx secret:true user:u]"},
      {"{contains: {auth.password: pw, msg: m}}", "contains: map[auth.password:xxxxx msg:m]"},
      {"{regexp: {X-Api-Token: ^t.*}}", "regexp: map[X-Api-Token:xxxxx]"},
      {"{network: {host.ip: private}}", "network:(host.ip:xxxxx)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    EXPECT_EQ(MustBuild(c.condition)->String(), c.want);
  }
}

// The built condition is dropped; only the message logged during the build matters.
TEST(Conditions, NewConditionIsLoggedAtDebugLevel) {
  logp::Capture logs;
  MustBuild("{has_fields: [a]}");
  EXPECT_THAT(logs.Messages(), Contains("New condition has_fields: [a]"));
}

// EventValues sends keys that start with @ through the event's own lookup and takes other keys
// from the fields alone.
TEST(Conditions, EventKeysAreRouted) {
  drift::Event ev;
  // Fields and metadata hold different keys, so a hit shows which of the two was read.
  ev.fields = MapStr{{"level", "debug"}};
  ev.meta = MapStr{{"pipeline", "p1"}};
  EXPECT_TRUE(MustBuild("{equals: {level: debug}}")->Check(EventValues(ev)));
  EXPECT_TRUE(MustBuild("{equals: {'@metadata.pipeline': p1}}")->Check(EventValues(ev)));
  // The time stamp is not stored in the fields but computed by the event, and has_fields must
  // still find it.
  EXPECT_TRUE(MustBuild("{has_fields: ['@timestamp']}")->Check(EventValues(ev)));
  // The key pipeline exists in the metadata only, and without the @metadata prefix it must not be
  // found there.
  EXPECT_FALSE(MustBuild("{has_fields: [pipeline]}")->Check(EventValues(ev)));
}

}  // namespace
}  // namespace keelson::conditions
