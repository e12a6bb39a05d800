/*
 * Drives the line reader over scripted byte sources and real files, and checks the decoded text,
 * the raw byte counts, the time stamps and the errors. Most tests build the same chain over a
 * source: a line reader, an encoder reader and a newline stripper, pulled from the top until the
 * first error. Byte counts are checked as strictly as text, since together they must add up to
 * what was read. Small and odd buffer sizes recur so that terminators and characters fall across
 * two reads. The last test makes its fixture files by running iconv.
 */
#include "keelson/reader/readfile/line_reader.h"
#include "base/timefmt.h"
#include "keelson/common/timeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <optional>

#include <gtest/gtest.h>

#include "keelson/logp/capture.h"

namespace keelson::reader::readfile {
namespace {

namespace enc = encoding;

// Delivers its chunks one read at a time (cut to the block), then end of input.
struct ChunkSource : base::ByteSource {
  std::deque<std::string> chunks;
  bool empty_read = false;  // a read of no bytes and no error once the chunks are out
  base::IoResult Read(std::span<char> block) override {
    if (chunks.empty()) {
      // An empty result has neither bytes nor an error, a different case from the end of input
      // below.
      if (empty_read) return {};
      return {0, base::ErrEOF()};
    }
    std::string& c = chunks.front();
    // A read never spans two chunks, so a test can place a split exactly. What does not fit the
    // block stays for the next read: "a\nb\n" with a block of 1 takes four reads.
    const std::size_t n = std::min(block.size(), c.size());
    std::copy_n(c.begin(), n, block.begin());
    c.erase(0, n);
    // A used-up chunk must go at once, or the next read would return no bytes and no error
    // although more chunks wait.
    if (c.empty()) chunks.pop_front();
    return {n, std::nullopt};
  }
};

// What the tests compare of a message: the decoded content and the count of raw source bytes
// behind it, terminator included. The stream operator makes a mismatch print escaped text and the
// count, as "a"/2.
struct Line {
  std::string content;
  std::int64_t bytes;
  friend bool operator==(const Line&, const Line&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Line& l) {
    return os << testing::PrintToString(l.content) << "/" << l.bytes;
  }
};

// Keeps the bottom reader next to the top one; the tests pull their messages from the top.
struct Chain {
  std::shared_ptr<LineReader> lines;
  std::shared_ptr<Reader> top;
};

// Both ends of the chain get the same terminator, since the line reader splits at it and the
// stripper then removes it. The source is taken by reference and must outlive the chain.
Chain MakeChain(base::ByteSource& src, Config config) {
  auto lr = NewLineReader(src, config);
  EXPECT_TRUE(lr) << lr.error().Text();
  auto enc = std::make_shared<EncoderReader>(*lr);
  return {*lr, std::make_shared<StripNewline>(enc, config.Terminator)};
}

// Every message up to the first error, and that error's text.
std::vector<Line> ReadAll(Reader& r, std::string* err = nullptr) {
  // The loop ends only on an error, end of input included. A failed read has to leave the message
  // without content and with a count of zero, or the callers' byte sums would be off.
  std::vector<Line> out;
  for (;;) {
    Message m;
    if (auto st = r.Next(m); !st) {
      EXPECT_TRUE(m.content.empty());
      EXPECT_EQ(m.bytes, 0);
      if (err) *err = st.error().Text();
      return out;
    }
    out.push_back({std::string(m.content.str()), m.bytes});
  }
}

// Sets the three settings that most tests vary; the others keep the defaults of Config.
Config Cfg(enc::EncodingPtr codec, LineTerminator t, std::int64_t buffer = 16384) {
  Config c;
  c.Codec = std::move(codec);
  c.Terminator = t;
  c.BufferSize = buffer;
  return c;
}

// Runs each case at three buffer sizes. Size 1 puts every multi-byte terminator across reads, size
// 3 cuts at uneven places, and 16384 takes a whole chunk at once.
TEST(LineReader, Terminators) {
  using LT = LineTerminator;
  const auto plain = enc::PlainEncoding();
  const auto le = enc::UTF16(enc::Endianness::kLittle);
  struct Case {
    const char* name;
    enc::EncodingPtr codec;
    LT term;
    // Each chunk boundary is also a read boundary, whatever the buffer size.
    std::vector<std::string> chunks;
    // The counts are raw bytes: "a\r\n" gives 3 for the content "a", a leading UTF-8 mark adds its
    // 3 bytes to the first line, and "h" with its line feed in UTF-16 gives 4.
    std::vector<Line> want;
  } cases[] = {
      {"lf", plain, LT::LineFeed, {"a\nb\n"}, {{"a", 2}, {"b", 2}}},
      {"auto crlf", plain, LT::AutoLineTerminator, {"a\r\nb\n"}, {{"a", 3}, {"b", 2}}},
      {"auto lone cr", plain, LT::AutoLineTerminator, {"a\rb\n"}, {{"a\rb", 4}}},
      {"crlf keeps lf", plain, LT::CarriageReturnLineFeed, {"a\nb\r\n"}, {{"a\nb", 5}}},
      {"crlf across reads", plain, LT::CarriageReturnLineFeed, {"a\r", "\n"}, {{"a", 3}}},
      {"next line", plain, LT::NextLine, {"a\xC2\x85" "b\xC2\x85"}, {{"a", 3}, {"b", 3}}},
      {"line separator split", plain, LT::LineSeparator, {"a\xE2", "\x80", "\xA8z\xE2\x80\xA9\xE2\x80\xA8"},
       {{"a", 4}, {"z\xE2\x80\xA9", 7}}},
      {"vertical tab", plain, LT::VerticalTab, {"a\vb\f\v"}, {{"a", 2}, {"b\f", 3}}},
      {"form feed", plain, LT::FormFeed, {"a\f"}, {{"a", 2}}},
      {"carriage return", plain, LT::CarriageReturn, {"a\r\nb\r"}, {{"a", 2}, {"\nb", 3}}},
      {"utf-8 bom", enc::ReplacingUTF8(), LT::LineFeed, {"\xEF\xBB\xBF" "a\n"}, {{"a", 5}}},
      {"utf-16le", le, LT::LineFeed, {std::string("h\0\n\0", 4)}, {{"h", 4}}},
      // An unaligned 0A 00 belongs to two characters: U+0A05 U+4E00 is one line.
      {"utf-16le unaligned", le, LT::LineFeed, {std::string("\x05\x0A\x00\x4E\x0A\x00", 6)},
       {{"\xE0\xA8\x85\xE4\xB8\x80", 6}}},
      {"utf-16be crlf split", enc::UTF16(enc::Endianness::kBig), LT::CarriageReturnLineFeed,
       {std::string("\0a\0\r", 4), std::string("\0\n", 2)}, {{"a", 6}}},
  };
  for (const auto& c : cases) {
    for (std::int64_t size : {1, 3, 16384}) {
      // Reading uses the chunks up, so each buffer size needs a freshly filled source.
      ChunkSource src;
      src.chunks.assign(c.chunks.begin(), c.chunks.end());
      Chain chain = MakeChain(src, Cfg(c.codec, c.term, size));
      std::string err;
      EXPECT_THAT(ReadAll(*chain.top, &err), testing::ElementsAreArray(c.want)) << c.name << " " << size;
      EXPECT_EQ(err, "EOF") << c.name;
    }
  }
}

// End of input does not end a line: the reader keeps "abc" and reports the error, not a message.
TEST(LineReader, PartialLineWaitsForItsTerminator) {
  ChunkSource src;
  src.chunks = {"abc"};
  Chain chain = MakeChain(src, Cfg(enc::PlainEncoding(), LineTerminator::LineFeed));
  std::string err;
  EXPECT_TRUE(ReadAll(*chain.top, &err).empty());
  EXPECT_EQ(err, "EOF");
  // The same chain goes on after the end of input once the source has more. The count is 4 because
  // the three bytes read earlier belong to this line.
  src.chunks = {"\n"};
  EXPECT_THAT(ReadAll(*chain.top), testing::ElementsAre(Line{"abc", 4}));

  ChunkSource empty;
  // A read of nothing without an error must come out as an error of its own, or a caller would
  // wait in a loop for a line.
  empty.empty_read = true;
  Chain e = MakeChain(empty, Cfg(enc::PlainEncoding(), LineTerminator::LineFeed));
  ReadAll(*e.top, &err);
  EXPECT_EQ(err, "No more bytes");
}

// A line's time is when the read that brought its end returned: the lines
// of one read share it, and a line that waited for its end takes the later
// read's.
TEST(LineReader, ALineIsStampedByTheReadThatEndedIt) {
  ChunkSource src;
  // The first read holds two whole lines and the start of the third, and the second read ends it
  // as "cc".
  src.chunks = {"a\nb\nc", "c\n"};
  Chain chain = MakeChain(src, Cfg(enc::PlainEncoding(), LineTerminator::LineFeed));
  const auto next = [&] {
    Message m;
    EXPECT_TRUE(chain.top->Next(m));
    return m;
  };
  // Taken before the first read, so it is a lower bound for the first stamp.
  const base::Timestamp before = base::NowUTC();
  const Message a = next();
  const Message b = next();
  // The second read happens only inside the third call, after this pause, so the stamps of "b" and
  // "cc" lie at least 2,000,000 ns apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const Message c = next();
  EXPECT_EQ(std::string(c.content.str()), "cc");
  EXPECT_GE(a.ts.unix_nanos, before.unix_nanos);
  EXPECT_EQ(a.ts.unix_nanos, b.ts.unix_nanos);
  EXPECT_GE(c.ts.unix_nanos - b.ts.unix_nanos, 2'000'000);
}

TEST(LineReader, ConfigurationErrors) {
  // Needs no start value: Unpack writes it only on success, and it is read only after the
  // successful call.
  LineTerminator t;
  auto st = Unpack("LF", t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid line terminator: LF");
  ASSERT_TRUE(Unpack("carriage_return_line_feed", t));
  EXPECT_EQ(t, LineTerminator::CarriageReturnLineFeed);

  ChunkSource src;
  // The value 0 has no row in the terminator table, so the reader cannot be made, and the error
  // names the number.
  auto r = NewLineReader(src, Cfg(enc::PlainEncoding(), LineTerminator::InvalidTerminator));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unknown line terminator: 0");
  // A terminator the source encoding cannot express fails with the encoder's error.
  auto latin1 = (*(*enc::FindEncoding("iso8859-1"))(src));
  // The line separator is U+2028, for which ISO 8859-1 has no code.
  EXPECT_FALSE(NewLineReader(src, Cfg(latin1, LineTerminator::LineSeparator)));
  // One byte is the smallest buffer allowed, and other tests here do use it.
  r = NewLineReader(src, Cfg(enc::PlainEncoding(), LineTerminator::LineFeed, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "harvester_buffer_size must be at least 1: 0");
}

TEST(LineReader, Timeline) {
  // The switch is set before the chain is built and read. While it is off, the message must carry
  // no meta at all.
  for (bool on : {false, true}) {
    common::SetEnableTimeline(on);
    ChunkSource src;
    src.chunks = {"a\n"};
    Chain chain = MakeChain(src, Cfg(enc::PlainEncoding(), LineTerminator::LineFeed));
    // The second pass gets the end of input, and the message is expected to carry the timeline
    // even then.
    for (int i = 0; i < 2; ++i) {  // a line, then end of input
      Message m;
      (void)chain.top->Next(m);
      EXPECT_EQ(!m.meta.IsNull(), on);
      if (on) {
        auto tl = m.meta.GetValue("timeline");
        ASSERT_TRUE(tl);
        // The timeline is stored as an object inside a generic value, so its type has to be
        // recovered by a cast that gives null on a mismatch.
        const auto* t = dynamic_cast<const common::Timeline*>(tl->IfObject());
        ASSERT_NE(t, nullptr);
        EXPECT_TRUE(t->stamps().contains("lineReader"));
      }
    }
  }
  // The switch belongs to no single chain, so it is turned off again for the tests that run later.
  common::SetEnableTimeline(false);
}

// Decodes two bytes per step and fails on the byte 'X'.
class FailingEncoding final : public enc::Encoding {
  class Decoder final : public enc::Transformer {
   public:
    enc::Step Transform(std::span<char> dst, std::string_view src, bool) override {
      // Taking at most two bytes forces the caller to keep calling until the input is used up, so
      // an error can come after some steps have succeeded.
      const std::size_t n = std::min<std::size_t>(2, src.size());
      for (std::size_t i = 0; i < n; ++i) {
        // Reports the bytes before the bad one as both read and written. For "cX" that is one of
        // each, together with the error.
        if (src[i] == 'X') return {i, i, base::Error("bad byte")};
        dst[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(src[i])));
      }
      return {n, n, std::nullopt};
    }
    // Nothing to clear, as the decoder keeps no state between steps.
    void Reset() override {}
  };

 public:
  std::unique_ptr<enc::Transformer> NewDecoder() const override { return std::make_unique<Decoder>(); }
  // The plain encoder leaves the terminator as the single byte "\n", so lines can still be found
  // in the raw input.
  std::unique_ptr<enc::Transformer> NewEncoder() const override { return enc::PlainEncoding()->NewEncoder(); }
};

TEST(LineReader, DecodeErrorPassesOnlyTheRestRaw) {
  // Held in an optional so that the capture can be ended before the check on what it caught.
  std::optional<logp::Capture> logs;
  logs.emplace();
  ChunkSource src;
  src.chunks = {"abcXef\nok\n"};
  Chain chain = MakeChain(src, Cfg(std::make_shared<FailingEncoding>(), LineTerminator::LineFeed));
  // "ab" decodes to "AB", then the step over "cX" fails. The expected "ABcXef" shows that the
  // failed step's own output is not used: the raw rest starts at "c", not at "X". The next line
  // decodes normally again.
  EXPECT_THAT(ReadAll(*chain.top), testing::ElementsAre(Line{"ABcXef", 7}, Line{"OK", 3}));
  const auto logged = logs->Messages();
  logs.reset();
  EXPECT_THAT(logged, testing::Contains("Error decoding line: bad byte"));
}

// A source without terminators keeps the reader's memory bounded; the line
// that finally ends keeps at most max_bytes + 4 decoded bytes and counts
// every raw byte.
TEST(LineReader, LongLineWithoutTerminatorIsBounded) {
  // The unit is the width in bytes of one code unit; it decides whether the text is converted
  // first and how wide the final line feed is.
  for (const auto& [codec, unit] : {std::pair{enc::ReplacingUTF8(), 1}, std::pair{enc::UTF16(enc::Endianness::kLittle), 2}}) {
    ChunkSource src;
    std::int64_t total = 0;
    std::string text;
    // Each round adds 3 bytes of UTF-8, so the text is 6000 bytes long and 200 copies with "\n"
    // make 1,200,001 raw bytes.
    for (int i = 0; i < 2000; ++i) text += "\xC3\xA9x";  // é x
    std::string raw = text;
    if (unit == 2) raw = *enc::TransformAll(*codec->NewEncoder(), text);
    for (int i = 0; i < 200; ++i) {
      src.chunks.push_back(raw);
      total += static_cast<std::int64_t>(raw.size());
    }
    const std::string nl = unit == 2 ? std::string("\n\0", 2) : "\n";
    src.chunks.push_back(nl);
    total += static_cast<std::int64_t>(nl.size());
    // The buffer is smaller than a chunk, so reads also cut characters: 4096 is 3 * 1365 + 1,
    // which ends the first UTF-8 read between the two bytes of "é".
    Config cfg = Cfg(codec, LineTerminator::LineFeed, 4096);
    cfg.MaxBytes = 10000;
    Chain chain = MakeChain(src, cfg);
    Message m;
    ASSERT_TRUE(chain.top->Next(m));
    EXPECT_EQ(m.bytes, total);
    EXPECT_LE(m.content.size(), 10004u);
    // The lower bound shows that the limit is really filled and that the line is not cut far too
    // early.
    EXPECT_GE(m.content.size(), 10000u);
    // The part kept is the start of the line: these 9 bytes are its first three "éx" pairs.
    EXPECT_EQ(m.content.str().substr(0, 9), "\xC3\xA9x\xC3\xA9x\xC3\xA9x");
  }
}

// A random corpus, split with each terminator and delivered in random read
// sizes, gives exactly its lines, and the counts sum to the source size.
TEST(LineReader, RandomCorpusSplitsIntoItsLines) {
  // A fixed seed gives the same corpus and the same cuts on each run, so a failure can be
  // repeated.
  std::mt19937 rng(3);
  // Bytes are drawn one at a time, so the lines also hold stray pieces of multi-byte terminators.
  // The draw leaves out the closing NUL of the array.
  const char alphabet[] = "ab \r\n\v\f\xC2\x85\xE2\x80\xA8\xE2\x80\xA9z";
  // The values 1 to 9 are the ones with a row in the terminator table, so the lookup below always
  // has a result.
  for (int t = 1; t <= 9; ++t) {
    const auto term = static_cast<LineTerminator>(t);
    const std::string nl(*TerminatorBytes(term));
    std::vector<std::string> lines;
    std::string corpus;
    for (int i = 0; i < 300; ++i) {
      std::string line;
      // Lengths run from 0 to 59, so empty lines occur too.
      for (int n = static_cast<int>(rng() % 60); n > 0; --n) line += alphabet[rng() % (sizeof alphabet - 1)];
      // Keep the terminator out of the line, and for auto mode a CR off its end.
      for (std::size_t p; (p = line.find(nl)) != std::string::npos;) line.erase(p, 1);
      while (term == LineTerminator::AutoLineTerminator && !line.empty() && line.back() == '\r') line.pop_back();
      // Drops one final byte that equals the first byte of a longer terminator: with "\r\n" a line
      // "a\r" becomes "a".
      if (!line.empty() && nl.size() > 1 && nl.starts_with(std::string(1, line.back()))) line.pop_back();
      lines.push_back(line);
      corpus += line + nl;
    }
    ChunkSource src;
    // Pieces are 1 to 50 bytes long. The last may be shorter, as substr stops at the end, while
    // the position runs past it and ends the loop.
    for (std::size_t pos = 0; pos < corpus.size();) {
      const std::size_t n = 1 + rng() % 50;
      src.chunks.push_back(corpus.substr(pos, n));
      pos += n;
    }
    // With a buffer of 1 to 20 bytes a longer piece takes several reads, so the cuts fall in two
    // independent ways.
    Chain chain = MakeChain(src, Cfg(enc::PlainEncoding(), term, 1 + rng() % 20));
    std::vector<Line> got = ReadAll(*chain.top);
    // Must stop the test on a mismatch, because the loop below indexes both lists by the same
    // number.
    ASSERT_EQ(got.size(), lines.size()) << t;
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      ASSERT_EQ(got[i].content, lines[i]) << t << " line " << i;
      sum += got[i].bytes;
    }
    EXPECT_EQ(sum, static_cast<std::int64_t>(corpus.size())) << t;
  }
}

// Returns what the command wrote to standard output. A command that could not be started and one
// that printed nothing both give an empty string. The output is appended by length, so NUL bytes
// in it are kept.
std::string Shell(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The stream is a temporary and closes at the end of the statement, so the bytes are in the file
// before a following command reads it. An existing file is replaced, which lets every case reuse
// the same paths.
void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Fixture files made by iconv for every name of the table decode to the
// original lines at any read size, and the byte counts add up
// to the file size (less a leading byte-order mark).
TEST(LineReader, EveryTableEncodingDecodesIconvFixtures) {
  if (Shell("command -v iconv").empty()) GTEST_SKIP() << "no iconv";
  struct Case {
    const char* name;
    const char* iconv;  // nullptr: the bytes are the text itself
    // Raw bytes at the start of the file that no line counts. It is 2 for "UTF-16", where iconv
    // writes a byte-order mark; the names with a fixed byte order write none.
    int bom;
  } cases[] = {
      {"nop", nullptr, 0},        {"plain", nullptr, 0},      {"unicode-1-1-utf-8", nullptr, 0},
      {"utf-8", nullptr, 0},      {"utf8", nullptr, 0},       {"gbk", "GBK", 0},
      {"iso8859-6e", "ISO-8859-6", 0}, {"iso8859-6i", "ISO-8859-6", 0}, {"iso8859-8e", "ISO-8859-8", 0},
      {"iso8859-8i", "ISO-8859-8", 0}, {"iso8859-1", "ISO-8859-1", 0},  {"iso8859-2", "ISO-8859-2", 0},
      {"iso8859-3", "ISO-8859-3", 0},  {"iso8859-4", "ISO-8859-4", 0},  {"iso8859-5", "ISO-8859-5", 0},
      {"iso8859-6", "ISO-8859-6", 0},  {"iso8859-7", "ISO-8859-7", 0},  {"iso8859-8", "ISO-8859-8", 0},
      {"iso8859-9", "ISO-8859-9", 0},  {"iso8859-10", "ISO-8859-10", 0}, {"iso8859-13", "ISO-8859-13", 0},
      {"iso8859-14", "ISO-8859-14", 0}, {"iso8859-15", "ISO-8859-15", 0}, {"iso8859-16", "ISO-8859-16", 0},
      {"cp437", "CP437", 0},      {"cp850", "CP850", 0},      {"cp852", "CP852", 0},
      {"cp855", "CP855", 0},      {"cp858", "CP858", 0},      {"cp860", "CP860", 0},
      {"cp862", "CP862", 0},      {"cp863", "CP863", 0},      {"cp865", "CP865", 0},
      {"cp866", "CP866", 0},      {"ebcdic-037", "IBM037", 0}, {"ebcdic-1040", "IBM1140", 0},
      {"ebcdic-1047", "IBM1047", 0}, {"koi8r", "KOI8-R", 0},  {"koi8u", "KOI8-U", 0},
      {"macintosh", "MACINTOSH", 0}, {"macintosh-cyrillic", "MAC-CYRILLIC", 0},
      {"windows1250", "CP1250", 0}, {"windows1251", "CP1251", 0}, {"windows1252", "CP1252", 0},
      {"windows1253", "CP1253", 0}, {"windows1254", "CP1254", 0}, {"windows1255", "CP1255", 0},
      {"windows1256", "CP1256", 0}, {"windows1257", "CP1257", 0}, {"windows1258", "CP1258", 0},
      {"windows874", "CP874", 0}, {"utf-16-bom", "UTF-16", 2}, {"utf-16be-bom", "UTF-16BE", 0},
      {"utf-16le-bom", "UTF-16LE", 0},
      // A few labels of the standard.
      {"Shift_JIS", "CP932", 0}, {"euc-kr", "CP949", 0}, {"UTF-16BE", "UTF-16BE", 0},
  };
  // Has to be a writable array, because mkdtemp puts the final name into it.
  char dir_tmpl[] = "/tmp/encoding_fixturesXXXXXX";
  const std::string dir = ::mkdtemp(dir_tmpl);
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    // The repertoire: every byte the code page maps, or a mixed text.
    std::string text = "plain ASCII, digits 0123456789 {}[]<>~";
    if (c.iconv != nullptr && std::string_view(c.iconv).starts_with("UTF-16")) {
      // Adds a character beyond U+FFFF, which takes two code units, and U+4E00 and U+0A05. Side by
      // side those two can form the bytes of a line feed at an odd offset, where it must not split
      // the line.
      text += " \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE4\xB8\x80\xE0\xA8\x85";
    } else if (c.iconv == nullptr) {
      // One character each of two, three and four bytes.
      text += " \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    } else {
      std::string bytes;
      for (int b = 0x20; b < 0x100; ++b) bytes += static_cast<char>(b);
      // These encodings use two-byte characters, so a plain run of byte values would pair up at
      // random. They get ASCII and a few fixed characters instead.
      if (std::string_view(c.iconv) == "GBK" || std::string_view(c.iconv) == "CP932" ||
          std::string_view(c.iconv) == "CP949") {
        bytes.clear();
      }
      WriteFile(dir + "/bytes", bytes);
      // With -c iconv leaves out the bytes that the code page does not map, so the text holds only
      // characters that can be converted back.
      text += Shell("iconv -c -f " + std::string(c.iconv) + " -t UTF-8 " + dir + "/bytes 2>/dev/null");
      if (std::string_view(c.iconv) == "GBK") text += "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C";
      if (std::string_view(c.iconv) == "CP932") text += "\xE3\x81\x82\xE6\x97\xA5\xE6\x9C\xAC";
      if (std::string_view(c.iconv) == "CP949") text += "\xED\x95\x9C\xEA\xB5\xAD";
    }
    // Characters only: drop controls and every line-ending character.
    std::vector<std::string> chars;
    // Cuts the text into characters by the lead byte: 0xE2 starts three bytes, 0xC3 two. This
    // relies on well-formed UTF-8.
    for (std::size_t i = 0; i < text.size();) {
      std::size_t len = 1;
      const auto b = static_cast<unsigned char>(text[i]);
      if (b >= 0xF0) len = 4;
      else if (b >= 0xE0) len = 3;
      else if (b >= 0xC0) len = 2;
      std::string ch = text.substr(i, len);
      i += len;
      if (ch.size() == 1 && (b < 0x20 || b == 0x7F)) continue;
      if (ch == "\xC2\x85" || ch == "\xE2\x80\xA8" || ch == "\xE2\x80\xA9") continue;
      // Drops U+0080 to U+009F, written C2 80 to C2 9F; the no-break space at C2 A0 stays.
      if (ch.size() == 2 && static_cast<unsigned char>(ch[0]) == 0xC2 && static_cast<unsigned char>(ch[1]) < 0xA0) continue;
      chars.push_back(ch);
    }
    std::string corpus;
    for (int l = 0; l < 200; ++l) {
      // Draws 0 to 39 characters, so empty lines are covered as well.
      for (int n = static_cast<int>(rng() % 40); n > 0; --n) corpus += chars[rng() % chars.size()];
      corpus += "\n";
    }
    const std::string utf8_path = dir + "/corpus";
    const std::string path = dir + "/fixture";
    WriteFile(utf8_path, corpus);
    if (c.iconv == nullptr) {
      WriteFile(path, corpus);
    } else {
      Shell("iconv -f UTF-8 -t " + std::string(c.iconv) + " " + utf8_path + " > " + path);
    }
    // The original lines; the two code pages with combining marks recompose
    // what their encoder decomposed, so there iconv's own decoding is the oracle.
    const bool composes = std::string_view(c.name) == "windows1255" || std::string_view(c.name) == "windows1258";
    const std::string want_text =
        composes ? Shell("iconv -f " + std::string(c.iconv) + " -t UTF-8 " + path) : corpus;
    std::vector<std::string> want;
    // The text ends in "\n", so getline yields no extra empty line at the end.
    std::istringstream ws(want_text);
    for (std::string l; std::getline(ws, l);) want.push_back(l);
    std::ifstream fs(path, std::ios::binary | std::ios::ate);
    // The file was opened at its end, so the position is its size.
    const auto size = static_cast<std::int64_t>(fs.tellg());
    // The 200 line ends alone take at least 200 bytes, so a fixture that iconv left empty fails
    // here.
    ASSERT_GT(size, 200) << c.name;

    // A buffer of 7 is odd, so two-byte units also fall across reads.
    for (std::int64_t read_size : {1, 7, 16384}) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      base::FdSource src(fd);
      auto factory = enc::FindEncoding(c.name);
      ASSERT_TRUE(factory) << c.name;
      // The factory gets the same source as the chain and comes first, before the line reader has
      // taken any bytes from it.
      auto codec = (*factory)(src);
      ASSERT_TRUE(codec) << c.name << ": " << codec.error().Text();
      Chain chain = MakeChain(src, Cfg(*codec, LineTerminator::LineFeed, read_size));
      std::vector<Line> got = ReadAll(*chain.top);
      ::close(fd);
      ASSERT_EQ(got.size(), want.size()) << c.name << " " << read_size;
      std::int64_t sum = 0;
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].content, want[i]) << c.name << " " << read_size << " line " << i;
        sum += got[i].bytes;
      }
      // Holds at every read size: no byte is counted twice or lost, apart from the leading mark.
      EXPECT_EQ(sum, size - c.bom) << c.name << " " << read_size;
    }
  }
  Shell("rm -rf " + dir);
}

}  // namespace
}  // namespace keelson::reader::readfile
