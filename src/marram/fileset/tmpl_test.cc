/*
 * Renders small templates against one fixed data map and compares the resulting text. The tests go
 * through Render, which parses with the functions of Funcs, executes over Data and folds a failure
 * of either stage into the returned string, so a case is just a pair of texts. The prefix "parse
 * error: " or "exec error: " tells which stage refused the input, and the error cases rely on that
 * difference.
 */
#include "marram/fileset/tmpl.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace marram::fileset {
namespace {

// The cases depend on what is absent as well: "missing" must stay out of this map, because
// RendersActions expects "<no value>" for it and for a lookup below it.
base::Value Data() {
  base::ValueMap inner{{"b", base::Value("deep")}};
  base::ValueMap m{{"a", base::Value(std::move(inner))},
                   {"s", base::Value("text")},
                   {"n", base::Value(std::int64_t{3})},
                   {"f", base::Value(false)},
                   {"list", base::Value::List({base::Value("x"), base::Value("y")})},
                   {"empty", base::Value::List()},
                   {"nil", base::Value()}};
  return base::Value(std::move(m));
}

FuncMap Funcs() {
  FuncMap f;
  // Brackets around each argument make their number and order visible: `.s | Up "p"` gives
  // "<p><text>", with the piped value last.
  f["Up"] = [](std::span<const base::Value> args) -> base::Result<base::Value> {
    std::string out;
    for (const auto& a : args) out += "<" + base::ToText(a) + ">";
    return base::Value(out);
  };
  f["Fail"] = [](std::span<const base::Value>) -> base::Result<base::Value> {
    return base::Unexpected(std::string("no"));
  };
  return f;
}

std::string Render(std::string_view text, std::string_view l = "{{", std::string_view r = "}}") {
  auto t = TextTemplate::Parse(text, l, r, Funcs());
  if (!t) return "parse error: " + t.error().Text();
  auto out = t->Execute(Data());
  if (!out) return "exec error: " + out.error().Text();
  return *out;
}

TEST(TextTemplate, RendersActions) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"plain text", "plain text"},
      {"a={{.s}} b={{ .a.b }}", "a=text b=deep"},
      {"{{.missing}}|{{.missing.deeper}}|{{.nil}}", "<no value>|<no value>|<no value>"},
      {"{{.n}} {{.f}} {{.list}} {{ 12 }} {{ \"q\\\"t\" }} {{ `raw\\n` }}", "3 false [x y] 12 q\"t raw\\n"},
      {"{{ Up \"a\" .s }}|{{ .s | Up \"p\" }}|{{ Up (Up .n) }}", "<a><text>|<p><text>|<<3>>"},
      {"{{if .s}}yes{{else}}no{{end}} {{if .f}}yes{{else if .n}}n{{else}}no{{end}} {{if .empty}}e{{end}}",
       "yes n "},
      {"[{{range .list}}({{.}}){{else}}none{{end}}] [{{range .empty}}x{{else}}none{{end}}]", "[(x)(y)] [none]"},
      {"a  {{- /* dropped */ -}}  b", "ab"},
      {"lines:\n{{- range .list }}\n  - {{ . }}\n{{- end }}\n", "lines:\n  - x\n  - y\n"},
      {"{{ \"}}\" }}", "}}"},
  };
  // In the "lines:" case, each "{{-" eats the newline before it, so the line breaks in the result
  // come from the loop body, "\n  - x" and "\n  - y", and the last one from the text after "end".
  for (const auto& c : cases) EXPECT_EQ(Render(c.text), c.want) << c.text;
}

// With the pipeline delimiters, "{{ }}" is text for the server.
TEST(TextTemplate, SpecialDelimitersLeaveBracesAlone) {
  // Both kinds of braces stand in one input, so the test shows the left ones copied and the "{<"
  // ones evaluated in the same pass.
  EXPECT_EQ(Render("{\"v\": \"{{ _ingest.x }}\", \"s\": \"{< .s >}\"}", "{<", ">}"),
            "{\"v\": \"{{ _ingest.x }}\", \"s\": \"text\"}");
}

TEST(TextTemplate, Errors) {
  struct Case {
    const char* text;
    const char* part;
  } cases[] = {
      {"{{ .s ", "parse error: template: text:1: unclosed action"},
      {"{{end}}", "parse error: template: text:1: unexpected {{end}}"},
      {"{{if .s}}open", "parse error: template: text:1: unexpected EOF"},
      {"x\n{{ }}", "parse error: template: text:2: missing value for command"},
      {"{{ Nope 1 }}", "exec error: template: text: function \"Nope\" not defined"},
      {"{{ .s.b }}", "exec error: template: text: can't evaluate field b in type string"},
      {"{{ Fail }}", "exec error: template: text: error calling Fail: no"},
      {"{{ \"a\" \"b\" }}", "exec error: template: text: can't give argument to non-function"},
      {"{{range .s}}{{end}}", "exec error: template: text: range can't iterate over text"},
  };
  // Just the leading part is compared, which leaves the tail of a message free to change.
  for (const auto& c : cases) EXPECT_EQ(Render(c.text).substr(0, std::string(c.part).size()), c.part) << c.text;
}

// 150 levels exceed kMaxDepth, which is 100. Blocks and parentheses get an input each, so neither
// check can hide the lack of the other.
TEST(TextTemplate, NestingIsBounded) {
  std::string deep;
  for (int i = 0; i < 150; ++i) deep += "{{if .s}}";
  for (int i = 0; i < 150; ++i) deep += "{{end}}";
  EXPECT_NE(Render(deep).find("nesting too deep"), std::string::npos);
  std::string parens = "{{ " + std::string(150, '(') + ".s" + std::string(150, ')') + " }}";
  EXPECT_NE(Render(parens).find("nesting too deep"), std::string::npos);
}

}  // namespace
}  // namespace marram::fileset
