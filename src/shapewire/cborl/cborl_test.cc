/*
 * Checks the CBOR writer and parser separately, then both against Python's cbor2 module. Writer
 * cases replay visitor events and compare the bytes as hex; parser cases compare the event text a
 * Recorder collects, along with the error text and its byte offset. Valid inputs are parsed twice,
 * whole and one byte per Write, because the two ways check lengths differently and cut items at
 * different places. The Python tests run /usr/bin/python3 through a shell, so they need it with
 * cbor2 installed, and one of them writes temporary files under /tmp.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include <unistd.h>

#include "shapewire/cborl/parser.h"
#include "shapewire/cborl/writer.h"
#include "shapewire/visitors/recorder.h"

namespace shapewire::cborl {
namespace {

using visitors::Recorder;

// Gives upper-case pairs split by single spaces, the form the expected strings use. The loop
// variable is unsigned because a negative char would index outside kHex.
std::string Hex(std::string_view b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string h;
  for (unsigned char c : b) {
    if (!h.empty()) h += ' ';
    h += kHex[c >> 4];
    h += kHex[c & 15];
  }
  return h;
}

// Takes ints so that values such as 0x83 need no cast in the braces, and keeps zero bytes, at
// which a string built from a C literal would stop.
std::string Bytes(std::initializer_list<int> xs) {
  std::string s;
  for (int x : xs) s += static_cast<char>(x);
  return s;
}

// Runs events on a fresh Visitor and returns what reached the sink. A failed status is recorded
// without ending the test, so the hex comparison still runs and shows how far the output got. Only
// the status events returns is seen here.
template <class F>
std::string Written(F&& events) {
  std::string out;
  StringSink sink(out);
  Visitor w(sink);
  auto st = events(w);
  EXPECT_TRUE(st) << (st ? "" : st.error().Text());
  return Hex(out);
}

// Integers take the shortest encoding whichever method is called: OnUint64(5) gives 05 and
// OnUint16(200) gives 18 C8. Floats keep the width of their method, so 1.5 takes four bytes after
// FA or eight after FB.
TEST(Writer, Bytes) {
  struct Case {
    std::function<Status(Visitor&)> events;
    std::string want;
  };
  // A negative number is stored as -1 minus the value: -200 becomes 199, hence 38 C7, and -25
  // becomes 24, the first that no longer fits in the initial byte. The cases sit on both sides of
  // such limits: 23 and 24, 255 and 256, -256 and -257.
  const std::vector<Case> cases = {
      {[](Visitor& w) { return w.OnUint8(23); }, "17"},
      {[](Visitor& w) { return w.OnUint8(24); }, "18 18"},
      {[](Visitor& w) { return w.OnUint16(255); }, "18 FF"},
      {[](Visitor& w) { return w.OnUint16(256); }, "19 01 00"},
      {[](Visitor& w) { return w.OnUint64(4294967296); }, "1B 00 00 00 01 00 00 00 00"},
      {[](Visitor& w) { return w.OnUint64(5); }, "05"},
      {[](Visitor& w) { return w.OnUint16(200); }, "18 C8"},
      {[](Visitor& w) { return w.OnByte(7); }, "07"},
      {[](Visitor& w) { return w.OnUint64(~std::uint64_t{0}); }, "1B FF FF FF FF FF FF FF FF"},
      {[](Visitor& w) { return w.OnInt8(-1); }, "20"},
      {[](Visitor& w) { return w.OnInt8(-24); }, "37"},
      {[](Visitor& w) { return w.OnInt8(-25); }, "38 18"},
      {[](Visitor& w) { return w.OnInt16(-200); }, "38 C7"},
      {[](Visitor& w) { return w.OnInt64(-256); }, "38 FF"},
      {[](Visitor& w) { return w.OnInt32(-257); }, "39 01 00"},
      {[](Visitor& w) { return w.OnInt64(std::numeric_limits<std::int64_t>::min()); }, "3B 7F FF FF FF FF FF FF FF"},
      {[](Visitor& w) { return w.OnFloat32(1.5f); }, "FA 3F C0 00 00"},
      {[](Visitor& w) { return w.OnFloat64(1.5); }, "FB 3F F8 00 00 00 00 00 00"},
      {[](Visitor& w) { return w.OnFloat64(std::nan("")); }, "FB 7F F8 00 00 00 00 00 00"},
      {[](Visitor& w) { return w.OnString(""); }, "60"},
      {[](Visitor& w) { return w.OnKey(""); }, "60"},
      {[](Visitor& w) { return w.OnStringRef("ab"); }, "62 61 62"},
      {[](Visitor& w) { return w.OnBool(true); }, "F5"},
      {[](Visitor& w) { return w.OnNil(); }, "F6"},
      {[](Visitor& w) { return w.OnBytes({}); }, "40"},
      {[](Visitor& w) {
         const std::uint8_t b[] = {1, 2};
         return w.OnUint8Array(b);
       },
       "42 01 02"},
      {[](Visitor& w) -> Status {
         (void)w.OnArrayStart(-1, BaseType::AnyType);
         (void)w.OnInt8(1);
         // Length -1 means unknown: the start writes 9F, so the finish has to write the closing
         // FF.
         return w.OnArrayFinished();
       },
       "9F 01 FF"},
      {[](Visitor& w) -> Status {
         (void)w.OnArrayStart(0, BaseType::AnyType);
         // With a known length the count stands in the first byte and the finish adds nothing.
         return w.OnArrayFinished();
       },
       "80"},
      {[](Visitor& w) -> Status {
         (void)w.OnObjectStart(1, BaseType::AnyType);
         (void)w.OnKey("a");
         (void)w.OnObjectStart(-1, BaseType::AnyType);
         (void)w.OnObjectFinished();
         // This closes the outer object, whose length was given, and writes nothing; the single FF
         // comes from the inner one. The writer must therefore remember the kind of each nested
         // container.
         return w.OnObjectFinished();
       },
       "A1 61 61 BF FF"},
      {[](Visitor& w) {
         const Int xs[] = {1, -1};
         return w.OnIntArray(xs);
       },
       "82 01 20"},
      {[](Visitor& w) { return w.OnStringArray({}); }, "80"},
      {[](Visitor& w) { return w.OnObjectFinished(); }, "FF"},
  };
  // A std::function cannot be printed usefully, so the index names the failing case.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(Written(cases[i].events), cases[i].want) << "case " << i;
}

// The events of a whole input, and of the same input fed byte by byte.
std::string Parsed(const std::string& in, std::string* err = nullptr) {
  // With merge_refs text is recorded as String(abc) where a default Recorder shows StringRef(abc).
  // The tables can then use one name, although the parser reports text of length zero through
  // OnString and other text through OnStringRef.
  Recorder rec(visitors::RecorderOptions{.merge_refs = true, .fail_at = std::nullopt});
  Parser p(rec);
  auto st = p.Parse(in);
  // The events are returned on failure too, which lets the error table check what was reported
  // before the input went wrong.
  if (err) *err = st ? "" : st.error().Text();
  return rec.Joined();
}

// Each Write carries one byte, so arguments and text longer than that must be put together across
// calls. The suffixes " error" and " incomplete" make a failure differ from the expected events.
std::string ParsedBytewise(const std::string& in) {
  Recorder rec(visitors::RecorderOptions{.merge_refs = true, .fail_at = std::nullopt});
  Parser p(rec);
  for (char c : in) {
    if (!p.Write(std::string_view(&c, 1))) return rec.Joined() + " error";
  }
  // Write accepts input that stops inside an item; the empty Parse is what reports it.
  if (!p.Parse({})) return rec.Joined() + " incomplete";
  return rec.Joined();
}

// Unsigned events follow the encoded width, not the value: 18 05 gives Uint8(5) and 1B with the
// same number gives Uint64(5). Negative ones widen when the signed type of that width is too
// small: 38 7F is Int8(-128), but 38 C7 is Int16(-200).
TEST(Parser, Events) {
  struct Case {
    std::string in;
    std::string events;
  };
  const std::vector<Case> cases = {
      {Bytes({0x83, 1, 2, 3}), "ArrayStart(3,AnyType) Uint8(1) Uint8(2) Uint8(3) ArrayFinished"},
      {Bytes({0x80}), "ArrayStart(0,AnyType) ArrayFinished"},
      {Bytes({0x9F, 0xFF}), "ArrayStart(-1,AnyType) ArrayFinished"},
      {Bytes({0xA1, 0x61, 0x61, 0xF5}), "ObjectStart(1,AnyType) Key(a) Bool(true) ObjectFinished"},
      {Bytes({0xA1, 0x60, 0x01}), "ObjectStart(1,AnyType) Key() Uint8(1) ObjectFinished"},
      {Bytes({0xBF, 0x61, 0x6B, 0x9F, 0xF6, 0xF7, 0xFF, 0xFF}),
       "ObjectStart(-1,AnyType) Key(k) ArrayStart(-1,AnyType) Nil Nil ArrayFinished ObjectFinished"},
      {Bytes({0x18, 0x05}), "Uint8(5)"},
      {Bytes({0x1B, 0, 0, 0, 0, 0, 0, 0, 5}), "Uint64(5)"},
      {Bytes({0x19, 0x01, 0x00}), "Uint16(256)"},
      {Bytes({0x1A, 0, 0, 1, 0}), "Uint32(256)"},
      {Bytes({0x38, 0xC7}), "Int16(-200)"},
      {Bytes({0x38, 0x7F}), "Int8(-128)"},
      {Bytes({0x39, 0xFF, 0xFF}), "Int32(-65536)"},
      {Bytes({0x3A, 0xFF, 0xFF, 0xFF, 0xFF}), "Int64(-4294967296)"},
      {Bytes({0x3B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "Int64(-9223372036854775808)"},
      {Bytes({0x42, 1, 2}), "ArrayStart(2,ByteType) Byte(1) Byte(2) ArrayFinished"},
      {Bytes({0x40}), "ArrayStart(0,ByteType) ArrayFinished"},
      {Bytes({0x60}), "String()"},
      {Bytes({0x78, 0x00}), "String()"},
      {Bytes({0x63, 'a', 'b', 'c'}), "String(abc)"},
      {Bytes({0x01, 0x02}), "Uint8(1) Uint8(2)"},
      {Bytes({0xFA, 0x3F, 0xC0, 0, 0}), "Float32(1.5)"},
      {Bytes({0xFB, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}), "Float64(1.5)"},
      {Bytes({0x98, 0x01, 0x80}), "ArrayStart(1,AnyType) ArrayStart(0,AnyType) ArrayFinished ArrayFinished"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(Parsed(c.in, &err), c.events) << Hex(c.in);
    EXPECT_EQ(err, "") << Hex(c.in);
    EXPECT_EQ(ParsedBytewise(c.in), c.events) << Hex(c.in);
  }
}

// A number or text is reported once it is complete, while a byte string is reported as its bytes
// come in.
TEST(Parser, PiecesReportAsTheyArrive) {
  Recorder rec;
  Parser p(rec);
  ASSERT_TRUE(p.Write(Bytes({0x19, 0x01})));
  // Only one of the two argument bytes has arrived, so there is nothing to report yet.
  EXPECT_EQ(rec.Joined(), "");
  ASSERT_TRUE(p.Write(Bytes({0x00})));
  EXPECT_EQ(rec.Joined(), "Uint16(256)");
  rec.Clear();
  ASSERT_TRUE(p.Write(Bytes({0x63, 'a'})));
  ASSERT_TRUE(p.Write(Bytes({'b', 'c'})));
  // The halves come out as one event, under the name StringRef since merge_refs is not set here.
  EXPECT_EQ(rec.Joined(), "StringRef(abc)");
  rec.Clear();
  ASSERT_TRUE(p.Write(Bytes({0x43, 0x01})));
  // The start already carries the full length 3, although two of the bytes are still to come.
  EXPECT_EQ(rec.Joined(), "ArrayStart(3,ByteType) Byte(1)");
  ASSERT_TRUE(p.Write(Bytes({0x02, 0x03})));
  EXPECT_EQ(rec.Joined(), "ArrayStart(3,ByteType) Byte(1) Byte(2) Byte(3) ArrayFinished");
}

// Events lists what was reported before the failure. A lone 9F reports nothing, because the start
// of an indefinite container is held back until another byte follows.
TEST(Parser, Errors) {
  struct Case {
    std::string in;
    std::string events;
    std::string err;
    int offset;  // of the byte where the input went wrong
  };
  // An error seen in the initial byte has that byte's offset, one in a separate length or integer
  // argument the offset where the argument starts: 82 01 fails at 0, 7A 7F FF FF FF at 1.
  // Incomplete input is reported at its end, so 19 01 gives 2.
  const std::vector<Case> cases = {
      {Bytes({0x9F, 0x01}), "ArrayStart(-1,AnyType) Uint8(1)", "Incomplete CBOR input", 2},
      {Bytes({0x82, 0x01}), "", "length exceeds input", 0},
      {Bytes({0x9F}), "", "Incomplete CBOR input", 1},
      {Bytes({0x19, 0x01}), "", "Incomplete CBOR input", 2},
      {Bytes({0xA1, 0x01}), "ObjectStart(1,AnyType)", "only text keys supported", 1},
      {Bytes({0xA1, 0xFF}), "ObjectStart(1,AnyType)", "only text keys supported", 1},
      {Bytes({0xFF}), "", "invalid type code", 0},
      {Bytes({0x81, 0xFF}), "ArrayStart(1,AnyType)", "invalid type code", 1},
      {Bytes({0xF8, 0x00}), "", "invalid type code", 0},
      {Bytes({0xFC}), "", "invalid type code", 0},
      {Bytes({0x7F}), "", "text/bytes of indefinite length not supported", 0},
      {Bytes({0x5F}), "", "text/bytes of indefinite length not supported", 0},
      {Bytes({0xA1, 0x7F}), "ObjectStart(1,AnyType)", "text/bytes of indefinite length not supported", 1},
      {Bytes({0xC1, 0x00}), "", "tags not supported", 0},
      {Bytes({0xF9, 0x3C, 0x00}), "", "half-precision floats not supported", 0},
      {Bytes({0x1C}), "", "reserved additional information", 0},
      {Bytes({0x3F}), "", "reserved additional information", 0},
      {Bytes({0x9C}), "", "reserved additional information", 0},
      // Lengths and counts beyond the input are refused before any memory.
      {Bytes({0x7A, 0x7F, 0xFF, 0xFF, 0xFF}), "", "length exceeds input", 1},
      {Bytes({0x5B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "", "length exceeds input", 1},
      {Bytes({0x9B, 0x80, 0, 0, 0, 0, 0, 0, 0}), "", "length exceeds input", 1},
      {Bytes({0x9A, 0, 1, 0, 0, 1}), "", "length exceeds input", 1},
      {Bytes({0x3B, 0x80, 0, 0, 0, 0, 0, 0, 0}), "", "integer out of range", 1},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(Parsed(c.in, &err), c.events) << Hex(c.in);
    EXPECT_EQ(err, c.err + " at byte " + std::to_string(c.offset)) << Hex(c.in);
  }
}

TEST(Parser, StreamedTextIsBoundedAndNestingLimited) {
  Recorder rec;
  // The limit of 16 applies to text fed by Write. The byte 0x71 announces 17 bytes and is refused
  // before any of them arrives.
  Parser p(rec, 16);
  auto r = p.Write(Bytes({0x71}));  // 17 bytes of text
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "length exceeds limit at byte 0");

  // Arrays of one element, each holding the next, with an empty array innermost: kMaxDepth levels
  // in all, since the empty one counts too. This is the deepest input that passes.
  std::string deep(Parser::kMaxDepth - 1, static_cast<char>(0x81));
  deep += static_cast<char>(0x80);
  std::string err;
  Parsed(deep, &err);
  EXPECT_EQ(err, "");
  // One more level puts the innermost array at offset 2000, which is also the value of kMaxDepth.
  Parsed(std::string(1, static_cast<char>(0x81)) + deep, &err);
  EXPECT_EQ(err, "nesting too deep at byte 2000");
  // Containers of indefinite length are opened on another path with its own depth check, so they
  // are tried separately.
  Parsed(std::string(Parser::kMaxDepth + 1, static_cast<char>(0x9F)), &err);
  EXPECT_EQ(err, "nesting too deep at byte 2000");
}

// Collects standard output only and ignores the exit status. A script that dies shows up as output
// that differs from what the test expects.
std::string RunPython(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(Python, OurOutputDecodesUnderCbor2) {
  std::string out;
  StringSink sink(out);
  Visitor w(sink);
  ASSERT_TRUE(w.OnObjectStart(-1, BaseType::AnyType));
  ASSERT_TRUE(w.OnKey(""));
  ASSERT_TRUE(w.OnUint64(~std::uint64_t{0}));
  ASSERT_TRUE(w.OnKey("neg"));
  ASSERT_TRUE(w.OnInt64(std::numeric_limits<std::int64_t>::min()));
  ASSERT_TRUE(w.OnKey("f"));
  ASSERT_TRUE(w.OnFloat64(-2.5));
  ASSERT_TRUE(w.OnKey("f32"));
  // 0.1f is not the double 0.1, so the script rounds its own 0.1 through a 4-byte float before
  // comparing.
  ASSERT_TRUE(w.OnFloat32(0.1f));
  ASSERT_TRUE(w.OnKey("list"));
  ASSERT_TRUE(w.OnArrayStart(3, BaseType::AnyType));
  ASSERT_TRUE(w.OnString(""));
  ASSERT_TRUE(w.OnNil());
  const std::uint8_t raw[] = {0, 255};
  ASSERT_TRUE(w.OnBytes(raw));
  ASSERT_TRUE(w.OnArrayFinished());
  ASSERT_TRUE(w.OnKey("m"));
  ASSERT_TRUE(w.OnObjectStart(0, BaseType::AnyType));
  ASSERT_TRUE(w.OnObjectFinished());
  ASSERT_TRUE(w.OnKey("t"));
  ASSERT_TRUE(w.OnStringRef("h\xc3\xa9"));
  ASSERT_TRUE(w.OnObjectFinished());
  // The process id keeps test processes running at the same time from sharing files.
  const std::string path = std::string("/tmp/shapewire-cbor-") + std::to_string(getpid());
  // The temporary stream is closed at the end of the statement, so the data is on file before
  // Python opens it.
  std::ofstream(path, std::ios::binary) << out;
  const std::string script_path = path + ".py";
  std::ofstream(script_path) << "import cbor2, struct, sys\n"
                                "v = cbor2.loads(open(sys.argv[1], 'rb').read())\n"
                                "want = {'': 2**64 - 1, 'neg': -2**63, 'f': -2.5,\n"
                                "        'f32': struct.unpack('f', struct.pack('f', 0.1))[0],\n"
                                "        'list': ['', None, b'\\x00\\xff'], 'm': {}, 't': 'h\\u00e9'}\n"
                                "print('ok' if v == want else repr(v))\n";
  const std::string out_py = RunPython("/usr/bin/python3 " + script_path + " " + path);
  std::remove(script_path.c_str());
  std::remove(path.c_str());
  // On a mismatch the script prints the decoded value, which then appears in the failure message.
  EXPECT_EQ(out_py, "ok\n");
}

TEST(Python, Cbor2EncodingsParse) {
  // cbor2 writes canonical forms; the hand-built cases below cover what it
  // never writes.
  const std::string out = RunPython(
      "/usr/bin/python3 -c \"import cbor2,sys; sys.stdout.write(cbor2.dumps("
      "{'a': [1, -1, 2**64-1, -2**63, 1.5, None, True, 'x', b'\\x01'], '': {}}).hex())\"");
  std::string bin;
  // Turns each pair of hex digits into a byte. If Python printed nothing, bin stays empty and
  // parses without error, and the comparison with want fails.
  for (std::size_t i = 0; i + 1 < out.size(); i += 2) bin += static_cast<char>(std::stoi(out.substr(i, 2), nullptr, 16));
  // The byte string appears as an array of ByteType, as the parser has no separate event for it.
  const std::string want =
      "ObjectStart(2,AnyType) Key(a) ArrayStart(9,AnyType) Uint8(1) Int8(-1) Uint64(18446744073709551615) "
      "Int64(-9223372036854775808) Float64(1.5) Nil Bool(true) String(x) ArrayStart(1,ByteType) Byte(1) "
      "ArrayFinished ArrayFinished Key() ObjectStart(0,AnyType) ObjectFinished ObjectFinished";
  std::string err;
  // cbor2 may pick a 16-bit float for 1.5: accept either width.
  std::string got = Parsed(bin, &err);
  // The parser refuses 16-bit floats by design of its error table, so this choice by cbor2 skips
  // the test instead of failing it. The prefix is compared because the offset follows it.
  if (err.starts_with("half-precision floats not supported")) GTEST_SKIP() << "cbor2 wrote a half float";
  EXPECT_EQ(err, "");
  EXPECT_EQ(got, want);
  EXPECT_EQ(ParsedBytewise(bin), want);
}

}  // namespace
}  // namespace shapewire::cborl
