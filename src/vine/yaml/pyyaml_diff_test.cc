// Differential test against PyYAML (Debian's python3-yaml): both sides print
// each document of a corpus in one canonical form, which must agree except
// for the typing differences listed below.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/testpaths.h"
#include "vine/yaml/emit.h"
#include "vine/yaml/written_cases_test.h"
#include "vine/yaml/yaml.h"

namespace vine::yaml {
namespace {

// An absolute path, so the interpreter found does not depend on PATH in the environment of the
// test.
constexpr const char* kPython = "/usr/bin/python3";

// Known and intended differences: YAML 1.1 as the settings read it, not as
// PyYAML resolves it.
struct Difference {
  // Compared with the corpus entries by content, so it must be spelled exactly as in kCorpus; an
  // entry with no match there is never looked at.
  const char* doc;
  const char* why;
};
const Difference kDifferences[] = {
    {"v: y", "y/Y/n/N are booleans here, text in PyYAML"},
    {"v: N", "y/Y/n/N are booleans here, text in PyYAML"},
    {"v: 0o17", "0o17 is an integer here, text in PyYAML"},
    {"v: 1:30", "PyYAML reads base-60 1:30 as 90; here it stays text"},
    {"v: 1e3", "a float without a point is a float here, text in PyYAML"},
    {"v: 08", "08 is no octal integer; a float here, text in PyYAML"},
};

// Every document in kDifferences stands here as well, at the end. No document may contain the
// separator line ---8<---, because the script splits the corpus file on it.
const char* const kCorpus[] = {
    "v: yes",
    "v: On",
    "v: Yes",
    "v: NO",
    "v: off",
    "v: true",
    "v: False",
    "v: 0x1F",
    "v: 010",
    "v: 1_000",
    "v: -42",
    "v: +7",
    "v: 0b101",
    "v: ~",
    "v: null",
    "v:",
    "v: 1.5",
    "v: -0.25",
    "v: .5",
    "v: 6.02e+23",
    "v: .inf",
    "v: -.Inf",
    "v: 'yes'",
    "v: \"010\"",
    "v: plain text",
    "v: |\n  line one\n  line two\n",
    "v: >\n  folded\n  text\n",
    "list: [1, two, 3.5, null, true]",
    "- a\n- b\n- {c: d}\n",
    "outer:\n  inner:\n    deep: [x, {k: v}]\n",
    "base: &b {x: 1, w: 2}\nuse: *b\n",
    "base: &b {x: 1, w: 2}\nover:\n  <<: *b\n  w: 3\n",
    "a: &a {x: 1}\nb: &b {x: 2, z: 2}\nc:\n  <<: [*a, *b]\n  k: 0\n",
    "anchors: &s [1, 2]\ncopy: *s\n",
    "quoted: 'it''s'\ndouble: \"tab\\tand \\u00e9\"\n",
    "empty_list: []\nempty_map: {}\n",
    "\"key with spaces\": 1\nkey.dotted: 2\n",
    "v: 12345678901234567890",
    "v: 0.0001",
    "v: 2024-01-02",
    "v: !!str 123",
    "v: y",
    "v: N",
    "v: 0o17",
    "v: 1:30",
    "v: 1e3",
    "v: 08",
};

// Hex keeps line breaks and non-ASCII bytes out of the canonical form, which is exchanged as one
// line per document. The loop variable is unsigned so that a byte such as 0xc3 prints as c3 and is
// not sign-extended.
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += base::Sprintf("%02x", static_cast<unsigned>(c));
  return out;
}

// Mirrors canon() in kScript, so a change to one needs the same change in the other. The prefix
// keeps types apart that would print alike: the float 2.0 becomes f:2 and the integer 2 becomes
// i:2. Signed and unsigned share i: because Python has a single integer type.
std::string Canonical(const base::Value& v) {
  switch (v.kind()) {
    case base::Kind::kNull: return "n";
    case base::Kind::kBool: return v.AsBool() ? "b:true" : "b:false";
    case base::Kind::kInt: return "i:" + std::to_string(v.AsInt());
    case base::Kind::kUint: return "i:" + std::to_string(v.AsUint());
    case base::Kind::kFloat: {
      char buf[64];
      // Seventeen significant digits tell any two different doubles apart, so equal text means an
      // equal number.
      std::snprintf(buf, sizeof buf, "%.17g", v.AsFloat());
      return std::string("f:") + buf;
    }
    case base::Kind::kString: return "s:" + Hex(v.AsString());
    case base::Kind::kList: {
      std::string out = "[";
      for (const auto& e : v.AsList()) out += Canonical(e) + ",";
      return out + "]";
    }
    case base::Kind::kMap: {
      // Python dicts keep document order, so both sides sort the finished items. {x: 1, w: 2}
      // gives {s:77=i:2,s:78=i:1,} whichever key was written first.
      std::vector<std::string> items;
      for (const auto& [k, e] : v.AsMap()) items.push_back("s:" + Hex(k) + "=" + Canonical(e));
      std::sort(items.begin(), items.end());
      std::string out = "{";
      for (const auto& i : items) out += i + ",";
      return out + "}";
    }
    default: return "?";
  }
}

// bool is tested before int because Python's bool is a subclass of int. PyYAML turns 2024-01-02
// into a date, and isoformat() gives back the text that this parser keeps. A document PyYAML
// refuses still prints one line, starting with "error: ", so the later lines stay aligned with
// their documents.
constexpr const char* kScript = R"PY(
import sys, yaml, datetime
def hexs(s): return s.encode('utf-8').hex()
def canon(v):
    if v is None: return 'n'
    if isinstance(v, bool): return 'b:true' if v else 'b:false'
    if isinstance(v, int): return 'i:%d' % v
    if isinstance(v, float): return 'f:%.17g' % v
    if isinstance(v, str): return 's:' + hexs(v)
    if isinstance(v, (datetime.date, datetime.datetime)): return 's:' + hexs(v.isoformat())
    if isinstance(v, list): return '[' + ''.join(canon(e) + ',' for e in v) + ']'
    if isinstance(v, dict):
        items = sorted(canon(k) + '=' + canon(e) for k, e in v.items())
        return '{' + ''.join(i + ',' for i in items) + '}'
    return '?'
docs = open(sys.argv[1], encoding='utf-8').read().split('\n---8<---\n')
for d in docs:
    try:
        print(canon(yaml.safe_load(d)))
    except yaml.YAMLError as e:
        print('error: ' + str(e).replace('\n', ' '))
)PY";

// PyYAML's canonical form of each document, one line each. A missing
// python3-yaml (or any other failure of the script) is a failure of the
// test, reported with what the interpreter said.
::testing::AssertionResult PyYamlCanonical(const std::vector<std::string>& docs, const std::string& name,
                                           std::vector<std::string>& theirs) {
  // The name prefix gives each calling test its own files, so two tests running at the same time
  // do not overwrite each other's.
  const std::string base_dir(base::testpaths::PackageBuildDir());
  const std::string script = base_dir + "/" + name + "_canon.py";
  const std::string corpus = base_dir + "/" + name + "_corpus.txt";
  const std::string errors = base_dir + "/" + name + "_stderr.txt";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // script before the interpreter opens it. The block below does the same for the corpus.
  std::ofstream(script) << kScript;
  {
    std::ofstream out(corpus);
    // The separator brings its own leading newline, so a document ending in a newline, such as a
    // block scalar, gets that newline back from the split.
    for (std::size_t i = 0; i < docs.size(); ++i) out << (i ? "\n---8<---\n" : "") << docs[i];
  }
  // popen hands back standard output alone; standard error goes to a file so that it can be quoted
  // in the failure message.
  const std::string cmd = std::string(kPython) + " " + script + " " + corpus + " 2>" + errors;
  theirs.clear();
  // Stays -1 if popen fails, which is reported below as "could not be run".
  int rc = -1;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    std::string output;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) output.append(buf.data(), n);
    // The output is read to its end before pclose, which waits for the shell and returns a wait
    // status, not a plain exit code.
    rc = ::pclose(p);
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) theirs.push_back(line);
  }
  // Has to be read before the files are removed below.
  std::stringstream said;
  said << std::ifstream(errors).rdbuf();
  std::remove(script.c_str());
  std::remove(corpus.c_str());
  std::remove(errors.c_str());
  if (rc != 0) {
    // The status is decoded with the wait macros: 256 means exit code 1. If the interpreter does
    // not exist, the shell itself exits with 127.
    const std::string how = rc < 0 ? "could not be run"
                            : WIFEXITED(rc) ? "exited with " + std::to_string(WEXITSTATUS(rc))
                                            : "was killed by signal " + std::to_string(WTERMSIG(rc));
    return ::testing::AssertionFailure() << kPython << " " << how
                                         << "; the test needs it with python3-yaml installed (scripts/deps/"
                                            "test-peers.txt). It said: "
                                         << said.str();
  }
  return ::testing::AssertionSuccess();
}

TEST(PyYaml, Corpus) {
  const std::vector<std::string> docs(std::begin(kCorpus), std::end(kCorpus));
  std::vector<std::string> theirs;
  ASSERT_TRUE(PyYamlCanonical(docs, "pyyaml", theirs));
  // The loop indexes theirs by corpus position, so a differing count has to stop the test here.
  ASSERT_EQ(theirs.size(), std::size(kCorpus)) << kPython << " with python3-yaml must read the corpus";

  for (std::size_t i = 0; i < std::size(kCorpus); ++i) {
    auto ours = Parse(kCorpus[i]);
    ASSERT_TRUE(ours) << kCorpus[i] << ": " << ours.error().Text();
    const std::string mine = Canonical(*ours);
    // Null means that no difference is listed and the two forms must be equal.
    const Difference* known = nullptr;
    for (const auto& d : kDifferences) {
      if (std::string_view(d.doc) == kCorpus[i]) known = &d;
    }
    if (known != nullptr) {
      // A listed difference must really differ, so the list can not go stale. For "v: 1:30" PyYAML
      // gives {s:76=i:90,} and this parser {s:76=s:313a3330,}.
      EXPECT_NE(mine, theirs[i]) << "no longer differs (" << known->why << "): " << kCorpus[i];
    } else {
      EXPECT_EQ(mine, theirs[i]) << kCorpus[i];
    }
  }
}

// What the writer writes, PyYAML reads as the same texts and numbers.
TEST(PyYaml, WrittenDocumentsReadAlike) {
  std::vector<base::Value> values;
  // Each text is tried as a value and, with "!" appended, as a key. The suffix also ensures that
  // the key can not collide with "v".
  for (const std::string& t : HostileTexts()) values.emplace_back(base::ValueMap{{"v", base::Value(t)}, {t + "!", base::Value("k")}});
  for (const base::Value& n : WrittenNumbers()) values.emplace_back(base::ValueMap{{"v", n}});
  std::vector<std::string> docs;
  for (const base::Value& v : values) docs.push_back(ToYAML(v));
  std::vector<std::string> theirs;
  ASSERT_TRUE(PyYamlCanonical(docs, "pyyaml_written", theirs));
  ASSERT_EQ(theirs.size(), docs.size()) << kPython << " with python3-yaml must read every written document";
  // The expected form comes from the original value and not from parsing the document again, so an
  // error shared by writer and parser can not hide. A 2.0 written without its point would come
  // back as i:2 instead of f:2.
  for (std::size_t i = 0; i < docs.size(); ++i) EXPECT_EQ(theirs[i], Canonical(values[i])) << docs[i];
}

}  // namespace
}  // namespace vine::yaml
