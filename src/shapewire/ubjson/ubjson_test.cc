/*
 * Checks the UBJSON writer and parser one by one, against each other and against the Python ubjson
 * module. Writer tests send events to a Visitor over a StringSink and compare the bytes in the
 * readable form Show gives; parser tests feed byte strings and compare the events a Recorder
 * joined into one line. The event table runs both in one Parse and byte by byte, so the parser's
 * direct and buffered paths have to agree. Error cases also pin the byte offset. The Python tests
 * need /usr/bin/python3 with that module, and one of them writes to /tmp.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>

#include <unistd.h>

#include "shapewire/input_error.h"
#include "shapewire/ubjson/parser.h"
#include "shapewire/ubjson/writer.h"
#include "shapewire/visitors/recorder.h"

namespace shapewire::ubjson {
namespace {

using visitors::Recorder;

// Printable characters as themselves, other bytes as \xNN.
std::string Show(std::string_view b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : b) {
    // A space and a backslash are escaped too, so a backslash in the result can only start an
    // escape. With two hex digits each time, "\x139" reads as byte 0x13 and then '9'.
    if (c >= 0x21 && c < 0x7F && c != '\\') {
      s += static_cast<char>(c);
    } else {
      s += "\\x";
      s += kHex[c >> 4];
      s += kHex[c & 15];
    }
  }
  return s;
}

// Takes the array size instead of looking for a terminator, so zero bytes inside the literal
// survive: B("Si\x00") has 3 bytes. N - 1 drops the literal's own final zero.
template <std::size_t N>
std::string B(const char (&s)[N]) {
  return std::string(s, N - 1);
}

// Runs events on a fresh writer, expects success and returns the bytes through Show. Only the last
// Status reaches this check; the table's inner calls discard theirs and are covered by the byte
// comparison.
template <class F>
std::string Written(F&& events) {
  std::string out;
  StringSink sink(out);
  Visitor w(sink);
  auto st = events(w);
  EXPECT_TRUE(st) << (st ? "" : st.error().Text());
  return Show(out);
}

TEST(Writer, Bytes) {
  struct Case {
    std::function<Status(Visitor&)> events;
    std::string want;
  };
  // OnInt takes the narrowest marker that fits: 255 is 'U', 256 is 'I', -32769 is 'l' and 2^32 is
  // 'L'. OnInt64(200) gives 'I' where OnInt(200) gives 'U'. A uint64 from 2^63 on exceeds 'L' and
  // becomes 'H' with its digits, 19 of them (\x13) for 2^63. Keys carry a length but no 'S',
  // counted containers have no closing bracket, and a count of 0 is written as the empty dynamic
  // form.
  const std::vector<Case> cases = {
      {[](Visitor& w) { return w.OnInt(-128); }, "i\\x80"},
      {[](Visitor& w) { return w.OnInt(255); }, "U\\xFF"},
      {[](Visitor& w) { return w.OnInt(256); }, "I\\x01\\x00"},
      {[](Visitor& w) { return w.OnInt(-32769); }, "l\\xFF\\xFF\\x7F\\xFF"},
      {[](Visitor& w) { return w.OnInt(4294967296); }, "L\\x00\\x00\\x00\\x01\\x00\\x00\\x00\\x00"},
      {[](Visitor& w) { return w.OnInt(200); }, "U\\xC8"},
      {[](Visitor& w) { return w.OnInt64(200); }, "I\\x00\\xC8"},
      {[](Visitor& w) { return w.OnUint8(5); }, "U\\x05"},
      {[](Visitor& w) { return w.OnUint64(5); }, "i\\x05"},
      {[](Visitor& w) { return w.OnUint64(9223372036854775808u); }, "Hi\\x139223372036854775808"},
      {[](Visitor& w) { return w.OnUint64(~std::uint64_t{0}); }, "Hi\\x1418446744073709551615"},
      {[](Visitor& w) { return w.OnString(""); }, "Si\\x00"},
      {[](Visitor& w) { return w.OnKey(""); }, "i\\x00"},
      {[](Visitor& w) { return w.OnString("ab"); }, "Si\\x02ab"},
      {[](Visitor& w) { return w.OnByte(0x41); }, "CA"},
      {[](Visitor& w) { return w.OnFloat64(1.5); }, "D?\\xF8\\x00\\x00\\x00\\x00\\x00\\x00"},
      {[](Visitor& w) -> Status {
         (void)w.OnArrayStart(-1, BaseType::AnyType);
         (void)w.OnNil();
         return w.OnArrayFinished();
       },
       "[Z]"},
      {[](Visitor& w) -> Status {
         (void)w.OnArrayStart(0, BaseType::AnyType);
         return w.OnArrayFinished();
       },
       "[]"},
      {[](Visitor& w) -> Status {
         (void)w.OnArrayStart(2, BaseType::AnyType);
         (void)w.OnBool(true);
         (void)w.OnBool(false);
         return w.OnArrayFinished();
       },
       "[#i\\x02TF"},
      {[](Visitor& w) -> Status {
         (void)w.OnObjectStart(1, BaseType::AnyType);
         (void)w.OnKey("a");
         (void)w.OnInt8(1);
         return w.OnObjectFinished();
       },
       "{#i\\x01i\\x01ai\\x01"},
      {[](Visitor& w) {
         // A typed header holds marker and count once, and the elements follow as bare payload
         // bytes.
         const std::int8_t xs[] = {1, 2};
         return w.OnInt8Array(xs);
       },
       "[$i#i\\x02\\x01\\x02"},
      {[](Visitor& w) {
         // 300 is 0x012C, and 0x2C is printable, so Show prints its second byte as a comma.
         const std::uint16_t xs[] = {1, 300};
         return w.OnUint16Array(xs);
       },
       "[$I#i\\x02\\x00\\x01\\x01,"},
      {[](Visitor& w) {
         // The largest value does not fit 'L', so the whole array is typed 'H' and even 1 is
         // stored as text: length 1, then the digit.
         const std::uint64_t xs[] = {1, ~std::uint64_t{0}};
         return w.OnUint64Array(xs);
       },
       "[$H#i\\x02i\\x011i\\x1418446744073709551615"},
      {[](Visitor& w) { return w.OnStringArray({}); }, "[]"},
      {[](Visitor& w) { return w.OnBoolArray({}); }, "[]"},
      {[](Visitor& w) -> Status {
         (void)w.OnObjectStart(-1, BaseType::AnyType);
         (void)w.OnKey("b");
         // Booleans live in their markers, so the array is counted but not typed, and it sits in
         // the object as an ordinary value.
         const bool t[] = {true};
         (void)w.OnBoolArray(t);
         return w.OnObjectFinished();
       },
       "{i\\x01b[#i\\x01T}"},
      {[](Visitor& w) { return w.OnBoolObject({{"k", false}}); }, "{#i\\x01i\\x01kF"},
      {[](Visitor& w) { return w.OnStringObject({{"k", "v"}}); }, "{$S#i\\x01i\\x01ki\\x01v"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(Written(cases[i].events), cases[i].want) << "case " << i;
}

// Parses in as one whole document and returns the joined events, including those that came before
// an error. With merge_refs the recorder notes refs under the same names as owned strings, so the
// expected text need not say which of the two calls was used.
std::string Parsed(const std::string& in, std::string* err = nullptr) {
  Recorder rec(visitors::RecorderOptions{.merge_refs = true, .fail_at = std::nullopt});
  Parser p(rec);
  auto st = p.Parse(in);
  if (err) *err = st ? "" : st.error().Text();
  return rec.Joined();
}

// One byte per Write makes the parser stop inside each value longer than a byte and gather it in
// its buffer. The final Parse({}) adds no bytes and runs the end check, so an unfinished document
// shows up as error text after the events.
std::string ParsedBytewise(const std::string& in) {
  Recorder rec(visitors::RecorderOptions{.merge_refs = true, .fail_at = std::nullopt});
  Parser p(rec);
  for (char c : in) {
    if (!p.Write(std::string_view(&c, 1))) return rec.Joined() + " error";
  }
  if (auto st = p.Parse({}); !st) return rec.Joined() + " " + st.error().Text();
  return rec.Joined();
}

TEST(Parser, Events) {
  struct Case {
    std::string in;
    std::string events;
  };
  // Literals are split after a hex escape, as in "\x02" "ab", because the escape would otherwise
  // swallow the letters that are hex digits too. In "[$T#i\x02Z" both elements come from the
  // header alone, so the Z is a separate value after the array. In "[$[#i\x02..." the inner arrays
  // start right after their implied '[', with '$' or '#'. A no-op uses up one of the two places in
  // "[#i\x02NZ" but leaves no event.
  const std::vector<Case> cases = {
      {B("i\xff"), "Int8(-1)"},
      {B("U\xff"), "Uint8(255)"},
      {B("I\x01\x00"), "Int16(256)"},
      {B("CA"), "Byte(65)"},
      {B("Si\x00"), "String()"},
      {B("SU\x02" "ab"), "String(ab)"},
      {B("Hi\x02" "12"), "Uint64(12)"},
      {B("Hi\x14" "18446744073709551615"), "Uint64(18446744073709551615)"},
      {B("Hi\x14" "18446744073709551616"), "String(18446744073709551616)"},
      {B("Hi\x04" "1.5e"), "String(1.5e)"},
      {B("[ZT]"), "ArrayStart(-1,AnyType) Nil Bool(true) ArrayFinished"},
      {B("[]"), "ArrayStart(-1,AnyType) ArrayFinished"},
      {B("[#i\x02i\x01i\x02"), "ArrayStart(2,AnyType) Int8(1) Int8(2) ArrayFinished"},
      {B("[#i\x00"), "ArrayStart(0,AnyType) ArrayFinished"},
      {B("[$i#i\x02\x01\x02"), "ArrayStart(2,Int8Type) Int8(1) Int8(2) ArrayFinished"},
      {B("[$T#i\x02"), "ArrayStart(2,BoolType) Bool(true) Bool(true) ArrayFinished"},
      {B("[$T#i\x02Z"), "ArrayStart(2,BoolType) Bool(true) Bool(true) ArrayFinished Nil"},
      {B("[$i#i\x00"), "ArrayStart(0,Int8Type) ArrayFinished"},
      {B("{i\x01" "aZ}"), "ObjectStart(-1,AnyType) Key(a) Nil ObjectFinished"},
      {B("{i\x00Z}"), "ObjectStart(-1,AnyType) Key() Nil ObjectFinished"},
      {B("{$U#i\x01i\x01k\x07"), "ObjectStart(1,AnyType) Key(k) Uint8(7) ObjectFinished"},
      {B("{#i\x00"), "ObjectStart(0,AnyType) ObjectFinished"},
      {B("[[$i#i\x01\x05[$U#i\x01\x06]"),
       "ArrayStart(-1,AnyType) ArrayStart(1,Int8Type) Int8(5) ArrayFinished ArrayStart(1,Uint8Type) Uint8(6) "
       "ArrayFinished ArrayFinished"},
      {B("[$[#i\x02$i#i\x01\x05#i\x00"),
       "ArrayStart(2,AnyType) ArrayStart(1,Int8Type) Int8(5) ArrayFinished ArrayStart(0,AnyType) ArrayFinished "
       "ArrayFinished"},
      {B("[#i\x02NZ"), "ArrayStart(2,AnyType) Nil ArrayFinished"},
      {B("[NZ]"), "ArrayStart(-1,AnyType) Nil ArrayFinished"},
      {B("NZ"), "Nil"},
      {B("d?\xc0\x00\x00"), "Float32(1.5)"},
      {B("L\x80\x00\x00\x00\x00\x00\x00\x00"), "Int64(-9223372036854775808)"},
      // Wider forms than the writer chooses, for values, lengths and counts.
      {B("L\x00\x00\x00\x00\x00\x00\x00\x01"), "Int64(1)"},
      {B("l\xff\xff\xff\xff"), "Int32(-1)"},
      {B("SL\x00\x00\x00\x00\x00\x00\x00\x01" "a"), "String(a)"},
      {B("{#I\x00\x01l\x00\x00\x00\x01" "kU\x07"), "ObjectStart(1,AnyType) Key(k) Uint8(7) ObjectFinished"},
      {B("[$I#U\x01\x00\x05"), "ArrayStart(1,Int16Type) Int16(5) ArrayFinished"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(Parsed(c.in, &err), c.events) << Show(c.in);
    EXPECT_EQ(err, "") << Show(c.in);
    // Streaming has no rest of input to compare lengths with, yet valid input must give the same
    // events.
    EXPECT_EQ(ParsedBytewise(c.in), c.events) << Show(c.in);
  }
}

TEST(Parser, KeySplitAcrossWrites) {
  Recorder rec;
  Parser p(rec);
  // The key announces 2 bytes and only one is there, so the parser has to save the 'a'. The
  // visitor should get a single ref with both letters, not one per piece.
  ASSERT_TRUE(p.Write(B("{i\x02" "a")));
  ASSERT_TRUE(p.Write(B("bZ}")));
  EXPECT_EQ(rec.Joined(), "ObjectStart(-1,AnyType) KeyRef(ab) Nil ObjectFinished");
}

TEST(Parser, Errors) {
  struct Case {
    std::string in;
    std::string events;
    std::string err;
    int offset;  // of the byte where the input went wrong
  };
  // Offsets name the start of the failing step. In "[$ii" the second 'i' at byte 3 stands where
  // '#' belongs. In "[#i\x02Z" the count at byte 3 asks for 2 elements with 1 byte left and is
  // refused before ArrayStart, so no event appears. "{#i\x01i\x01a" passes that test with 3 bytes
  // left and fails only at its end, at byte 7. The last case has elements without payload, where a
  // fixed maximum applies instead of the bytes left.
  const std::vector<Case> cases = {
      {B("[$ii"), "", "missing count marker", 3},
      {B("[Z"), "ArrayStart(-1,AnyType) Nil", "Incomplete UBJSON input", 2},
      {B("i"), "", "Incomplete UBJSON input", 1},
      {B("[#i\x02Z"), "", "length exceeds input", 3},
      {B("{#i\x01i\x01" "a"), "ObjectStart(1,AnyType) Key(a)", "missing '}'", 7},
      {B("SZ"), "", "invalid length marker", 1},
      {B("Si\xff"), "", "negative length encountered", 2},
      {B("]"), "", "unknown ubjson marker", 0},
      {B("#"), "", "unknown ubjson marker", 0},
      {B("x"), "", "unknown ubjson marker", 0},
      {B("[$N#i\x02"), "", "invalid container type marker", 2},
      {B("[$x#i\x02"), "", "unknown ubjson marker", 2},
      {B("SI\x7f\xff"), "", "length exceeds input", 2},
      {B("[#l\x00\x01\x00\x00Z"), "", "length exceeds input", 3},
      {B("[$Z#l\x7f\xff\xff\xff"), "", "length exceeds input", 5},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(Parsed(c.in, &err), c.events) << Show(c.in);
    EXPECT_EQ(err, c.err + " at byte " + std::to_string(c.offset)) << Show(c.in);
  }
  // Counted containers that end early, fed as a stream and then ended: the
  // offset counts the bytes of every Write of the document.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {B("[#i\x02Z"), "missing ']' at byte 5"}, {B("{#i\x02i\x01" "aZ"), "missing '}' at byte 8"}}) {
    Recorder rec;
    Parser p(rec);
    // Write accepts the count that Parse refused above, since more bytes may still come. The
    // shortage shows only when Parse({}) ends the document.
    ASSERT_TRUE(p.Write(in));
    auto st = p.Parse({});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), want);
  }
  // A failed Write sticks.
  Recorder rec;
  Parser p(rec);
  ASSERT_FALSE(p.Write("x"));
  // "Z" is valid by itself, but the first error comes back with its old offset and no Nil is
  // recorded.
  auto again = p.Write("Z");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "unknown ubjson marker at byte 0");
  EXPECT_EQ(rec.Joined(), "");
}

TEST(Parser, OffsetsCountPerDocument) {
  Recorder rec;
  Parser p(rec);
  // Across Writes the offset counts every byte of the document.
  ASSERT_TRUE(p.Write(B("[Z")));
  // The first piece had 2 bytes, so T is at 2 and x at 3.
  auto w = p.Write(B("Tx"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "unknown ubjson marker at byte 3");
  EXPECT_EQ(OffsetOf(w.error()), 3u);

  // Each Parse is a document of its own.
  Parser q(rec);
  ASSERT_TRUE(q.Parse(B("SU\x02" "ab")));
  // The 5 bytes of the previous document must not count, so q is at 1 and not at 6.
  auto st = q.Parse(B("Zq"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "unknown ubjson marker at byte 1");

  // The visitor's own errors come back as they are.
  Recorder failing(visitors::RecorderOptions{.merge_refs = false, .fail_at = 1});
  Parser r(failing);
  // ArrayStart is event 0, so the first Nil is event 1 and fails. SameAs and the absent offset
  // show that the parser added nothing to the visitor's error.
  auto v = r.Parse(B("[ZZ]"));
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().SameAs(visitors::FailureError()));
  EXPECT_EQ(OffsetOf(v.error()), std::nullopt);
}

// Delivers its bytes in pieces of a fixed size, then the end or an error; the
// last piece comes together with the end when end_with_data is set.
class PieceSource final : public base::ByteSource {
 public:
  PieceSource(std::string data, std::size_t piece, std::optional<base::Error> fail = std::nullopt,
              bool end_with_data = false)
      : data_(std::move(data)), piece_(piece), fail_(std::move(fail)), end_with_data_(end_with_data) {}
  base::IoResult Read(std::span<char> block) override {
    // The smallest of the piece size, the room in block and what is left, which is 0 once the data
    // has run out.
    const std::size_t n = std::min({piece_, block.size(), data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, block.data());
    pos_ += n;
    // Without end_with_data_ the last bytes go out with no error, and the next call returns 0
    // bytes with the end. With it, the last bytes and the end come in the same result.
    if (pos_ < data_.size() || (n > 0 && !end_with_data_)) return {n, std::nullopt};
    return {n, fail_ ? *fail_ : base::ErrEOF()};
  }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
  std::optional<base::Error> fail_;
  bool end_with_data_;
};

TEST(Parser, ParseReader) {
  // Holds text and a typed array inside a dynamic object, so small pieces cut through headers as
  // well as payloads.
  const std::string doc = B("{i\x01" "a[$i#i\x03\x01\x02\x03i\x01" "bSi\x02xy}");
  const std::string want =
      "ObjectStart(-1,AnyType) Key(a) ArrayStart(3,Int8Type) Int8(1) Int8(2) Int8(3) ArrayFinished Key(b) String(xy) "
      "ObjectFinished";
  // Pieces of 1 split the text xy, pieces of 3 separate '$' from its type marker, and the last
  // size delivers everything in one Read. The way the end arrives must make no difference either.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, doc.size()}) {
    for (bool end_with_data : {false, true}) {
      Recorder rec(visitors::RecorderOptions{.merge_refs = true, .fail_at = std::nullopt});
      Parser p(rec);
      PieceSource src(doc, piece, std::nullopt, end_with_data);
      const base::IoResult r = p.ParseReader(src);
      EXPECT_FALSE(r.err) << r.err->Text();
      EXPECT_EQ(r.n, doc.size());
      EXPECT_EQ(rec.Joined(), want) << piece;
      // Nothing may stay open or pending, so the parser stands ready for another document.
      EXPECT_EQ(p.state(), (State{StateType::stNext, StateStep::stStart}));
    }
  }

  // The end check runs after the source's end; a source's error is returned.
  Recorder rec;
  Parser p(rec);
  // Five bytes arrive as 2, 2 and 1. The array still expects one element at the end, and since
  // each block was accepted, n is 5 in spite of the error.
  PieceSource cut(B("[#i\x02Z"), 2);
  base::IoResult r = p.ParseReader(cut);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Text(), "missing ']' at byte 5");
  EXPECT_EQ(r.n, 5u);

  const base::Error broken("disk on fire");
  Parser q(rec);
  // The source breaks off inside an open array. Its own error has to come back unchanged, not the
  // complaint about an incomplete document, so the end check must not run.
  PieceSource failing(B("[ZZ"), 2, broken);
  r = q.ParseReader(failing);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->SameAs(broken));
  EXPECT_EQ(r.n, 3u);

  // A parser error stops the copy; n counts what the parser took before.
  Parser u(rec);
  // "ZZ" is accepted and adds 2 to n. The next block "Zx" fails at its second byte, so the offset
  // is 3 while none of that block is counted.
  PieceSource garbled(B("ZZZxZZ"), 2);
  r = u.ParseReader(garbled);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Text(), "unknown ubjson marker at byte 3");
  EXPECT_EQ(r.n, 2u);

  // A source that never delivers anything does not hold the copy for ever.
  struct Silent final : base::ByteSource {
    // An empty result has no bytes and no error, which is neither data nor an end. The parser
    // gives up after 100 of these in a row.
    base::IoResult Read(std::span<char>) override { return {}; }
  } silent;
  Parser s(rec);
  r = s.ParseReader(silent);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.n, 0u);
}

TEST(Parser, StateNames) {
  EXPECT_EQ(String(StateType::stFail), "stFail");
  EXPECT_EQ(String(StateType::stObjectTyped), "stObjectTyped");
  // 13 is the first value after stObjectTyped, as 19 below is the first after stFieldNameLen.
  // Together with the first and last names this notices a name table that has slipped against its
  // enum.
  EXPECT_EQ(String(static_cast<StateType>(13)), "stateType(13)");
  EXPECT_EQ(String(StateStep::stStart), "stStart");
  EXPECT_EQ(String(StateStep::stUInt8), "stUInt8");
  EXPECT_EQ(String(StateStep::stFieldNameLen), "stFieldNameLen");
  EXPECT_EQ(String(static_cast<StateStep>(19)), "stateStep(19)");
}

// Uses Write alone, so no end check runs and the parser stays where the bytes stopped.
TEST(Parser, StatesWhileInputIsMissing) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The innermost unfinished part decides: "[$U#i\x02\x01" has delivered one element and waits for
  // the payload of the second, so it reports stUInt8 and not the array. In "{$S#i\x01i\x01k" the
  // key is complete and the implied 'S' has already begun a string. Adding an empty string as the
  // value, with a count of 2, leads back to the object, which waits for its next key.
  const std::vector<Case> cases = {
      {"", "stNext/stStart"},
      {B("I\x01"), "stFixed/stInt16"},
      {B("S"), "stString/stStart"},
      {B("Si\x03" "a"), "stString/stWithLen"},
      {B("Hi\x03"), "stHighPrec/stWithLen"},
      {B("["), "stArray/stStart"},
      {B("[Z"), "stArrayDyn/stCont"},
      {B("[#"), "stArrayCount/stStart"},
      {B("[#i\x02Z"), "stArrayCount/stCont"},
      {B("[$"), "stArrayTyped/stStart"},
      {B("[$U"), "stArrayTyped/stWithType0"},
      {B("[$U#"), "stArrayTyped/stWithType1"},
      {B("[$U#i\x02\x01"), "stFixed/stUInt8"},
      {B("{"), "stObject/stStart"},
      {B("{i\x01" "aZ"), "stObjectDyn/stStart"},
      {B("{i\x02" "a"), "stObjectDyn/stFieldNameLen"},
      {B("{i\x01" "a"), "stObjectDyn/stCont"},
      {B("{#i\x02"), "stObjectCount/stFieldName"},
      {B("{$S#i\x01i\x01k"), "stString/stStart"},
      {B("{$S#i\x02i\x01ki\x00"), "stObjectTyped/stFieldName"},
  };
  for (const auto& c : cases) {
    Recorder rec;
    Parser p(rec);
    auto w = p.Write(c.in);
    ASSERT_TRUE(w) << Show(c.in) << ": " << w.error().Text();
    const State st = p.state();
    EXPECT_EQ(String(st.type) + "/" + String(st.step), c.want) << Show(c.in);
  }
  Recorder rec;
  Parser p(rec);
  // Once a Write has failed, the state reports the failure and not the position it happened at.
  ASSERT_FALSE(p.Write("x"));
  EXPECT_EQ(p.state(), (State{StateType::stFail, StateStep::stStart}));
}

TEST(Parser, BoundsAndNesting) {
  Recorder rec;
  // Text is limited to 8 bytes here, so an announced length of 9 is refused as soon as it is read,
  // before any text arrives.
  Parser p(rec, 8);
  auto r = p.Write(B("Si\x09"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "length exceeds limit at byte 2");
  std::string err;
  // Exactly kMaxDepth open arrays are still allowed.
  Parsed(std::string(Parser::kMaxDepth, '[') + std::string(Parser::kMaxDepth, ']'), &err);
  EXPECT_EQ(err, "");
  // A container opens only when the byte after its bracket is seen, so the "]" is needed to make
  // the last one fail. The offset is that of bracket number 2001, counted from 0.
  Parsed(std::string(Parser::kMaxDepth + 1, '[') + "]", &err);
  EXPECT_EQ(err, "nesting too deep at byte 2000");
}

TEST(RoundTrip, HighPrecisionAndEdges) {
  std::string out;
  StringSink sink(out);
  Visitor w(sink);
  ASSERT_TRUE(w.OnArrayStart(-1, BaseType::AnyType));
  // Both values are beyond int64 and go out as digits; the parser has to turn them back into
  // numbers and not report strings.
  for (std::uint64_t u : {std::uint64_t{1} << 63, ~std::uint64_t{0}}) ASSERT_TRUE(w.OnUint64(u));
  // The writer stores a count of 0 as an empty dynamic container, so both starts come back with -1
  // in the expected text.
  ASSERT_TRUE(w.OnObjectStart(0, BaseType::AnyType));
  ASSERT_TRUE(w.OnObjectFinished());
  ASSERT_TRUE(w.OnArrayStart(0, BaseType::AnyType));
  ASSERT_TRUE(w.OnArrayFinished());
  ASSERT_TRUE(w.OnArrayFinished());
  EXPECT_EQ(Parsed(out),
            "ArrayStart(-1,AnyType) Uint64(9223372036854775808) Uint64(18446744073709551615) ObjectStart(-1,AnyType) "
            "ObjectFinished ArrayStart(-1,AnyType) ArrayFinished ArrayFinished");
}

// Returns what the command prints on standard output. The exit status is not looked at, so a
// script that fails shows up only through output that differs from the expected one.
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

TEST(Python, OurOutputDecodesUnderPyUbjson) {
  std::string out;
  StringSink sink(out);
  Visitor w(sink);
  ASSERT_TRUE(w.OnObjectStart(-1, BaseType::AnyType));
  // Covers an empty key, the largest value that still fits int64, counted and typed containers,
  // and an object nested in the dynamic one.
  ASSERT_TRUE(w.OnKey(""));
  ASSERT_TRUE(w.OnInt64(-5));
  ASSERT_TRUE(w.OnKey("big"));
  ASSERT_TRUE(w.OnUint64(9223372036854775807u));
  ASSERT_TRUE(w.OnKey("f"));
  ASSERT_TRUE(w.OnFloat64(2.5));
  ASSERT_TRUE(w.OnKey("counted"));
  ASSERT_TRUE(w.OnArrayStart(2, BaseType::AnyType));
  ASSERT_TRUE(w.OnString(""));
  ASSERT_TRUE(w.OnNil());
  ASSERT_TRUE(w.OnArrayFinished());
  ASSERT_TRUE(w.OnKey("typed"));
  const std::int32_t xs[] = {1, -70000};
  ASSERT_TRUE(w.OnInt32Array(xs));
  ASSERT_TRUE(w.OnKey("m"));
  ASSERT_TRUE(w.OnStringObject({{"k", "v"}}));
  ASSERT_TRUE(w.OnObjectFinished());
  // The process id keeps test runs at the same time from sharing files. The assertions above come
  // first, so a failing one returns before any file exists.
  const std::string path = std::string("/tmp/shapewire-ubjson-") + std::to_string(getpid());
  // The temporary stream closes at the end of the statement, so the data is on disk before Python
  // opens the file.
  std::ofstream(path, std::ios::binary) << out;
  std::ofstream(path + ".py") << "import ubjson, sys\n"
                                 "v = ubjson.loadb(open(sys.argv[1], 'rb').read())\n"
                                 "want = {'': -5, 'big': 2**63 - 1, 'f': 2.5, 'counted': ['', None],\n"
                                 "        'typed': [1, -70000], 'm': {'k': 'v'}}\n"
                                 "print('ok' if v == want else repr(v))\n";
  const std::string got = RunPython("/usr/bin/python3 " + path + ".py " + path);
  std::remove(path.c_str());
  std::remove((path + ".py").c_str());
  EXPECT_EQ(got, "ok\n");
}

TEST(Python, PyUbjsonEncodingsParse) {
  // Hex digits carry the binary document through a text stream.
  const std::string hex = RunPython(
      "/usr/bin/python3 -c \"import ubjson,sys; sys.stdout.write(ubjson.dumpb("
      "{'a': [1, -1, 300, 2**64-1, 1.5, None, True, 'x'], 'b': {}}, container_count=True).hex())\"");
  std::string bin;
  // Two digits make one byte, and a digit left over at the end is ignored. With no output from
  // Python, bin stays empty and the comparison below fails.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bin += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  // It writes counted containers, 'U' lengths and a one-character string as
  // a char, which reads as a byte.
  const std::string want =
      "ObjectStart(2,AnyType) Key(a) ArrayStart(8,AnyType) Uint8(1) Int8(-1) Int16(300) "
      "Uint64(18446744073709551615) Float64(1.5) Nil Bool(true) Byte(120) ArrayFinished Key(b) "
      "ObjectStart(0,AnyType) ObjectFinished ObjectFinished";
  std::string err;
  EXPECT_EQ(Parsed(bin, &err), want);
  EXPECT_EQ(err, "");
  // Bytes from a foreign encoder have to survive being cut at each position as well.
  EXPECT_EQ(ParsedBytewise(bin), want);
}

}  // namespace
}  // namespace shapewire::ubjson
