/*
 * Checks the CSV record reader against fixed expectations and then against a second parser run in
 * a node process. Both tests draw on one table of cases, so a row added there is held to both. The
 * cases travel to the script as a JSON file, and its answers come back as a JSON list in the same
 * order.
 */
#include "keelson/processors/decode_csv_fields/csv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/format.h"
#include "base/jsontext.h"
#include "base/testpaths.h"
#include "base/utf8.h"
#include "keelson/reader/readjson/jsonline.h"

namespace keelson::processors::decode_csv_fields {
namespace {

using Fields = std::vector<std::string>;

struct Case {
  std::string text;
  char32_t separator = U',';
  bool trim = false;
  Fields want;  // empty: the read fails
};

// In the "é" row the separator is two bytes long and the comma is plain text, so "aéb,é" gives
// "a", "b," and an empty last field. A separator at the end of the line likewise leaves a fourth,
// empty field in "a,,c,".
std::vector<Case> Cases() {
  return {
      {"a,\"b,c\",d", U',', false, {"a", "b,c", "d"}},
      {"a,b\nc,d\n", U',', false, {"a", "b"}},
      {"\n\na,b", U',', false, {"a", "b"}},
      {"a,\"say \"\"hi\"\"\",c", U',', false, {"a", "say \"hi\"", "c"}},
      {"a\"b,c", U',', false, {"a\"b", "c"}},
      {"\"multi\nline\",x\nnext", U',', false, {"multi\nline", "x"}},
      {"a,b\r\nc", U',', false, {"a", "b"}},
      {"a, b,  c", U',', true, {"a", "b", "c"}},
      {"a, b", U',', false, {"a", " b"}},
      {"a;b;\"c;d\"", U';', false, {"a", "b", "c;d"}},
      {"a\tb", U'\t', false, {"a", "b"}},
      {"a,,c,", U',', false, {"a", "", "c", ""}},
      {"x|y", U',', false, {"x|y"}},
      {"aéb,é", U'é', false, {"a", "b,", ""}},
      {"\"\"", U',', false, {""}},
  };
}

TEST(ReadRecord, OneLenientRecord) {
  for (const Case& c : Cases()) {
    auto r = ReadRecord(c.text, CSVOptions{c.separator, c.trim});
    ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  // A lone quote inside a quoted field stays; an unclosed one runs to the end.
  EXPECT_EQ(*ReadRecord("\"a\"b\",c", {}), (Fields{"a\"b", "c"}));
  EXPECT_EQ(*ReadRecord("\"open,x", {}), (Fields{"open,x"}));
  // The first two inputs hold no record. The others use the harmless text "a", so only the
  // separator can be the reason they fail.
  for (const auto& [text, sep] : std::vector<std::pair<std::string, char32_t>>{
           {"", U','}, {"\n\n", U','}, {"a", 0}, {"a", U'"'}, {"a", U'\n'}, {"a", U'\r'}, {"a", 0xFFFD}}) {
    EXPECT_FALSE(ReadRecord(text, CSVOptions{sep, false})) << text << " " << static_cast<int>(sep);
  }
  EXPECT_EQ(ReadRecord("", {}).error().Text(), "end of input");
}

// The same records as the npm csv-parse package with relax_quotes.
TEST(ReadRecord, AgreesWithCsvParse) {
  // Both environment variables are required: without them the test fails and is not skipped.
  const char* node = std::getenv("SKERRY_NODE");
  ASSERT_NE(node, nullptr) << "SKERRY_NODE names the node program";
  ASSERT_NE(std::getenv("SKERRY_NPM_DIR"), nullptr);
  std::string cases = "[";
  for (const Case& c : Cases()) {
    std::string sep;
    base::AppendRune(sep, c.separator);
    // The text starts as "[", so a length above 1 means an entry is already there and a comma is
    // due.
    if (cases.size() > 1) cases += ',';
    cases += "{\"text\":";
    base::AppendJSONString(cases, c.text, false);
    cases += ",\"separator\":";
    base::AppendJSONString(cases, sep, false);
    cases += std::string(",\"trim\":") + (c.trim ? "true" : "false") + "}";
  }
  cases += "]";
  const std::string in = ::testing::TempDir() + "csv-cases.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script reads it.
  std::ofstream(in) << cases;
  const std::string script = base::testpaths::InPackage("csv_parse_peer.js");
  FILE* p = popen((std::string(node) + " " + script + " < " + in).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  // Reads until the end of the output before pclose, as a child blocked on a full pipe would never
  // exit.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  auto results = reader::readjson::DecodeFirst(out);
  ASSERT_TRUE(results && results->IsList()) << out;
  const std::vector<Case> all = Cases();
  // Answers are paired with cases by index, so the counts must agree before the loop.
  ASSERT_EQ(results->AsList().size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const base::ValueMap& r = results->AsList()[i].AsMap();
    auto fields = r.find(std::string_view("fields"));
    // An answer without "fields" is printed whole, to show what the script returned instead.
    ASSERT_NE(fields, r.end()) << all[i].text << ": " << base::ToText(results->AsList()[i]);
    Fields theirs;
    for (const base::Value& f : fields->second.AsList()) theirs.emplace_back(f.AsString());
    EXPECT_EQ(theirs, *ReadRecord(all[i].text, CSVOptions{all[i].separator, all[i].trim})) << all[i].text;
  }
}

}  // namespace
}  // namespace keelson::processors::decode_csv_fields
