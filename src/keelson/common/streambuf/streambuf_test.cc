/*
 * Checks Buffer by running short byte sequences through its public methods and comparing results,
 * lengths, positions and error texts. Tests build their own buffers, but within one test the calls
 * depend on each other, because the mark, the search position and the stored error carry over from
 * step to step. Several steps therefore clear the error by an append, a Reset or
 * SetError(std::nullopt) before going on. Storage addresses are compared to tell whether a block
 * was adopted, reused or replaced. One larger test splits a random corpus with three scanning
 * methods and expects the same lines from each.
 */
#include "keelson/common/streambuf/streambuf.h"

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <optional>

#include <gtest/gtest.h>

#include "keelson/logp/capture.h"

namespace keelson::common::streambuf {
namespace {

// Success gives the empty string, so one comparison with an error text checks both that the call
// failed and why.
std::string ErrText(const base::Status& s) { return s ? "" : s.error().Text(); }
template <class T>
std::string ErrText(const base::Result<T>& r) {
  return r ? "" : r.error().Text();
}

TEST(Streambuf, FixedBufferRefusesAppends) {
  Buffer b = NewFixed("abc");
  EXPECT_EQ(ErrText(b.Append("d")), "Operation not allowed");
  // The refused append stored its error, so even a Collect that the three held bytes could satisfy
  // fails with the same text.
  EXPECT_EQ(ErrText(b.Collect(1)), "Operation not allowed");
  base::IoResult w = b.Write("d");
  EXPECT_EQ(w.n, 0u);
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.err->Text(), "Operation not allowed");
  b.Reset();
  // Nothing was collected before the Reset, so it clears the error and all three bytes are still
  // there.
  EXPECT_EQ(*b.Collect(3), "abc");
}

TEST(Streambuf, RunningOutIsStoredUntilAppendOrReset) {
  Buffer s = New("ab");
  EXPECT_EQ(ErrText(s.Collect(3)), "No more bytes");
  EXPECT_TRUE(s.Err()->SameAs(ErrNoMoreBytes()));
  // One byte could be collected here, but the stored error blocks it until the append clears it.
  EXPECT_EQ(ErrText(s.Collect(1)), "No more bytes");
  ASSERT_TRUE(s.Append("c"));
  EXPECT_FALSE(s.Err());
  EXPECT_EQ(*s.Collect(3), "abc");

  Buffer f = NewFixed("ab");
  EXPECT_EQ(ErrText(f.Collect(3)), "unexpected end of buffer");
  EXPECT_EQ(ErrText(f.Collect(2)), "unexpected end of buffer");
  EXPECT_EQ(ErrText(f.Append("c")), "Operation not allowed");

  // Advance beyond the end moves nothing; Advance(0) brings the search
  // position back to the mark after a failed scan.
  Buffer a = New("xy");
  EXPECT_EQ(ErrText(a.Advance(3)), "No more bytes");
  EXPECT_EQ(a.Len(), 2);
  a.SetError(std::nullopt);
  EXPECT_FALSE(a.CollectUntilByte('\n'));
  EXPECT_EQ(a.SearchPos(), 2);
  // Succeeds although the failed scan has just stored its error.
  ASSERT_TRUE(a.Advance(0));
  EXPECT_EQ(a.SearchPos(), 0);
}

TEST(Streambuf, SearchAndPeek) {
  Buffer b = New("abcdef");
  ASSERT_TRUE(b.Collect(2));
  // Indexes count from the mark: with "ab" collected the window is "cdef", so "de" is at 1, not 3.
  EXPECT_EQ(b.IndexFrom(0, "de"), 1);
  EXPECT_EQ(b.Index("de"), 1);
  EXPECT_EQ(b.IndexByte('e'), 2);
  // The search starts at 'f', which is past the 'e' at index 2.
  EXPECT_EQ(b.IndexByteFrom(3, 'e'), -1);
  EXPECT_EQ(b.Index("x"), -1);
  EXPECT_EQ(b.IndexFrom(0, ""), 0);
  EXPECT_EQ(*b.PeekByte(), 'c');
  EXPECT_EQ(*b.PeekByteFrom(3), 'f');
  EXPECT_EQ(ErrText(b.PeekByteFrom(4)), "No more bytes");
  // The peek past the end stored its error, and from then on searches answer -1 although "de" is
  // still held. An index has no room for an error, so a caller must look at Err() to tell this
  // from a real miss.
  EXPECT_EQ(b.Index("de"), -1);  // an error is stored
  EXPECT_EQ(b.IndexByte('e'), -1);
}

TEST(Streambuf, ScansResumeAfterAppend) {
  int calls = 0;
  const auto digit = [&](char c) {
    ++calls;
    return c >= '0' && c <= '9';
  };
  Buffer b = New("123,");
  // The byte that the predicate rejects, here the comma, is collected along with the ones it
  // accepts.
  EXPECT_EQ(*b.CollectWhile(digit), "123,");
  EXPECT_EQ(b.Len(), 0);

  b = New("123");
  calls = 0;
  EXPECT_EQ(ErrText(b.CollectWhile(digit)), "No more bytes");
  EXPECT_EQ(b.SearchPos(), 3);
  ASSERT_TRUE(b.Append("4;"));
  EXPECT_EQ(*b.CollectWhile(digit), "1234;");
  // Three calls for "123" and two for "4;". Starting again from the mark would have made eight.
  EXPECT_EQ(calls, 5);

  b = New("ab");
  EXPECT_FALSE(b.CollectUntilByte('\n'));
  EXPECT_EQ(b.SearchPos(), 2);
  ASSERT_TRUE(b.Append("c\nd"));
  EXPECT_EQ(*b.CollectUntilByte('\n'), "abc\n");
  EXPECT_EQ(b.Len(), 1);

  // CollectUntil searches again from the mark.
  b = New("ab\r");
  // The delimiter is split over two appends. Searching from the mark again finds it at index 2
  // once the '\n' is there.
  EXPECT_FALSE(b.CollectUntil("\r\n"));
  EXPECT_EQ(b.SearchPos(), 0);
  ASSERT_TRUE(b.Append("\nz"));
  EXPECT_EQ(*b.CollectUntil("\r\n"), "ab\r\n");
}

TEST(Streambuf, CollectWithSuffix) {
  Buffer b = New("ab\r\ncd");
  // The count excludes the suffix. Two bytes are returned but four are taken, which leaves "cd".
  EXPECT_EQ(*b.CollectWithSuffix(2, "\r\n"), "ab");
  EXPECT_EQ(b.Len(), 2);
  Buffer m = New("abxx");
  EXPECT_EQ(ErrText(m.CollectWithSuffix(2, "\r\n")), "expected byte sequence did not match");
  // A mismatch takes no bytes, but its error is stored, so the Collect below fails too.
  EXPECT_EQ(m.Len(), 4);
  EXPECT_EQ(ErrText(m.Collect(1)), "expected byte sequence did not match");
}

TEST(Streambuf, AdoptsBlocksAndViewsOutliveChanges) {
  Buffer b = New();
  BlockRef block = BlockRef::Copy("hello\n", 64);
  const char* storage = block->data();
  ASSERT_TRUE(b.Append(block, 6));
  EXPECT_EQ(b.BufferedBytes().data(), storage);  // adopted, not copied
  View line = *b.CollectUntilByte('\n');
  // Drops the collected line from the buffer, which then holds nothing, so the next append adopts
  // its block instead of copying.
  b.Reset();
  EXPECT_EQ(b.Total(), 0);
  BlockRef next = BlockRef::Copy("next", 4);
  const char* next_storage = next->data();
  ASSERT_TRUE(b.Append(next, 4));
  EXPECT_EQ(b.BufferedBytes().data(), next_storage);
  block = BlockRef();  // the caller's reference is gone; the view keeps the block
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(b.Append(std::string(100, 'x')));  // moves to larger blocks
  EXPECT_EQ(line, "hello\n");

  ASSERT_TRUE(b.Collect(4));
  // Consume works on bytes already collected: it takes "next" off the front and the mark goes back
  // from 4 to 0. The second call then finds nothing collected and is out of range, although 10,000
  // unread bytes remain.
  auto dropped = b.Consume(4);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, "next");
  EXPECT_EQ(b.BufferConsumed(), 0);
  EXPECT_EQ(ErrText(b.Consume(1)), "Data access out of range");
  EXPECT_FALSE(b.Err());  // not stored
}

// A reader filling the buffer in place keeps one block while no view shares
// it, lets a large one go once it asks for little, and grows a long line by
// doubling.
TEST(Streambuf, ReserveAndCommitReadInPlace) {
  Buffer b = New();
  // Plays the reader: asks for eight bytes more than it delivers, so Commit is also tested with
  // less than was reserved.
  auto fill = [&](std::string_view bytes) {
    std::span<char> room = b.Reserve(bytes.size() + 8);
    ASSERT_GE(room.size(), bytes.size());
    std::copy(bytes.begin(), bytes.end(), room.begin());
    ASSERT_TRUE(b.Commit(bytes.size()));
  };
  fill("ab\ncd");
  View line = *b.CollectUntilByte('\n');
  b.Reset();
  const char* first = b.BufferedBytes().data();
  // Moving "cd" to the front of the old block would overwrite the bytes that the view of the first
  // line still shows.
  fill("ef\n");  // the view shares the block: the held bytes move
  EXPECT_NE(b.BufferedBytes().data(), first);
  EXPECT_EQ(line, "ab\n");
  line = View();
  EXPECT_EQ(b.Bytes(), "cdef\n");
  const char* second = b.BufferedBytes().data();
  // The returned view dies with this statement, so it does not keep the block shared when Reserve
  // runs next.
  ASSERT_TRUE(b.Collect(2));
  b.Reset();
  fill("gh");  // no view: the same block, the held bytes at its front
  EXPECT_EQ(b.BufferedBytes().data(), second);
  EXPECT_EQ(b.Bytes(), "ef\ngh");

  ASSERT_TRUE(b.Collect(b.Len()));
  b.Reset();
  (void)b.Reserve(16384);
  EXPECT_GE(b.Cap(), 16384);
  (void)b.Reserve(1024);
  EXPECT_LT(b.Cap(), 4096);

  // One line of 1 MiB read 1 KiB at a time moves to a new block a few times.
  const std::string chunk(1024, 'x');
  int moves = 0;
  const char* at = b.BufferedBytes().data();
  for (int i = 0; i < 1024; ++i) {
    fill(chunk);
    // A changed data address means a new block. Doubling from 1 KiB to 1 MiB takes ten steps, so a
    // limit of 20 leaves slack but would catch a move for each chunk.
    if (b.BufferedBytes().data() != at) ++moves, at = b.BufferedBytes().data();
  }
  EXPECT_EQ(b.Len(), 1 << 20);
  EXPECT_LT(moves, 20);
  EXPECT_EQ(b.IndexByte('y'), -1);

  Buffer fixed = NewFixed("abc");
  (void)fixed.Reserve(4);
  // Reserve returns only a span and has no way to report an error, so the refusal shows up at
  // Commit.
  EXPECT_EQ(ErrText(fixed.Commit(1)), "Operation not allowed");
}

TEST(Streambuf, SnapshotAndRestore) {
  Buffer b = New("12345");
  ASSERT_TRUE(b.Collect(1));
  const Buffer snap = b.Snapshot();
  ASSERT_TRUE(b.Collect(2));
  // Only two bytes are left, so this stores an error, which Restore must undo together with the
  // positions.
  EXPECT_FALSE(b.Collect(5));
  b.Restore(snap);
  EXPECT_FALSE(b.Err());
  EXPECT_EQ(b.BufferConsumed(), 1);
  EXPECT_EQ(b.Len(), 4);
  EXPECT_EQ(*b.Collect(4), "2345");
}

TEST(Streambuf, AppendWithCapLimitsSizesStorageOnce) {
  Buffer b = New();
  ASSERT_TRUE(b.AppendWithCapLimits(BlockRef::Copy("ab", 2), 2, 1024));
  // The adopted block was made for two bytes, yet the capacity is already 1024, so the second
  // append need not change it.
  EXPECT_EQ(b.Cap(), 1024);
  ASSERT_TRUE(b.AppendWithCapLimits(BlockRef::Copy("cd", 2), 2, 1024));
  EXPECT_EQ(b.Cap(), 1024);
  EXPECT_EQ(b.Bytes(), "abcd");
}

// A random corpus appended in random chunks and split with each line scan
// gives exactly its lines; every scan examines each byte once; the views
// taken along the way stay intact to the end.
TEST(Streambuf, RandomChunksSplitIntoTheCorpusLines) {
  // The constant seed gives the same corpus on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  std::vector<std::string> lines;
  std::string corpus;
  for (int i = 0; i < 2000; ++i) {
    std::string line;
    const int len = static_cast<int>(rng() % 300);
    // Lines may hold a lone '\r' but never a '\n', so a CRLF search meets false starts. A length
    // of 0 gives empty lines as well.
    for (int j = 0; j < len; ++j) line += static_cast<char>("abc\r xyz0"[rng() % 9]);
    // Keeps "\r\r\n" out of the corpus, where a line's own last byte would run into its
    // terminator.
    if (!line.empty() && line.back() == '\r') line.back() = 'r';
    lines.push_back(line);
    corpus += line + "\r\n";
  }
  for (int mode = 0; mode < 3; ++mode) {
    Buffer b = New();
    std::vector<View> got;
    std::size_t pos = 0;
    long tested = 0;
    const auto not_lf = [&](char c) {
      ++tested;
      return c != '\n';
    };
    // Scans until the bytes run out, appends another chunk and repeats the same scan. The corpus
    // ends with a terminator, so running out with no chunk left means that every line has been
    // taken.
    while (true) {
      base::Result<View> r = mode == 0   ? b.CollectUntilByte('\n')
                             : mode == 1 ? b.UntilCRLF()
                                         : b.CollectWhile(not_lf);
      if (r) {
        // UntilCRLF leaves the terminator out of its result. The other two scans include it, so
        // two bytes are cut off.
        got.push_back(mode == 1 ? *r : r->prefix(r->size() - 2));
        // Resetting only an empty buffer mixes the two append paths: after it a block can be
        // adopted, otherwise bytes are added behind held ones.
        if (b.Len() == 0) b.Reset();
        continue;
      }
      ASSERT_TRUE(r.error().SameAs(ErrNoMoreBytes()));
      if (pos == corpus.size()) break;
      const std::size_t n = std::min<std::size_t>(1 + rng() % 4096, corpus.size() - pos);
      if (rng() % 2) {
        BlockRef blk = BlockRef::Copy(std::string_view(corpus).substr(pos, n), n + rng() % 100);
        ASSERT_TRUE(b.Append(blk, n));
      } else {
        ASSERT_TRUE(b.Append(std::string_view(corpus).substr(pos, n)));
      }
      pos += n;
    }
    ASSERT_EQ(got.size(), lines.size()) << mode;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      ASSERT_EQ(got[i], lines[i]) << mode << " " << i;
    }
    if (mode == 2) {
      // The predicate also sees each '\n', so the count equals the corpus size only if no byte is
      // tested again after an append.
      EXPECT_EQ(tested, static_cast<long>(corpus.size()));
    }
  }
}

TEST(Streambuf, TextScanning) {
  Buffer b = New("abc\r");
  EXPECT_EQ(ErrText(b.UntilCRLF()), "No more bytes");
  // The scan stops at the '\r', not after it, because the next append may complete the pair.
  EXPECT_EQ(b.SearchPos(), 3);
  ASSERT_TRUE(b.Append("\n"));
  EXPECT_EQ(*b.UntilCRLF(), "abc");
  EXPECT_EQ(b.Len(), 0);
  b = New("a\rb\r\n");
  EXPECT_EQ(*b.UntilCRLF(), "a\rb");

  b = New(" \t ");
  EXPECT_EQ(ErrText(b.IgnoreSymbols(" \t")), "No more bytes");
  // A failed skip leaves the mark alone and remembers only how far it looked. The mark moves once
  // a different byte is found.
  EXPECT_EQ(b.BufferConsumed(), 0);
  EXPECT_EQ(b.SearchPos(), 3);
  ASSERT_TRUE(b.Append("x"));
  ASSERT_TRUE(b.IgnoreSymbols(" \t"));
  EXPECT_EQ(b.BufferConsumed(), 3);
  EXPECT_EQ(*b.PeekByte(), 'x');
  b = New("aab");
  ASSERT_TRUE(b.IgnoreSymbol('a'));
  EXPECT_EQ(b.Bytes(), "b");

  b = New("key:value");
  EXPECT_EQ(*b.UntilSymbol(':', true), "key");
  // UntilSymbol stops before the symbol and leaves it to be read.
  EXPECT_EQ(*b.ReadByte(), ':');
  EXPECT_EQ(ErrText(b.UntilSymbol(':', true)), "No more bytes");
  b.SetError(std::nullopt);
  // With err_on_end false, a missing symbol means that the rest of the bytes is the result.
  EXPECT_EQ(*b.UntilSymbol(':', false), "value");
  EXPECT_EQ(b.Len(), 0);

  Buffer f = NewFixed("tr");
  // Too few bytes to decide counts as running out, not as a mismatch.
  EXPECT_EQ(ErrText(f.MatchASCII("true")), "unexpected end of buffer");
  f = NewFixed("true,");
  EXPECT_TRUE(*f.MatchASCII("true"));
  EXPECT_FALSE(*f.MatchASCII("null"));
  // Matching takes no bytes, whatever the answer.
  EXPECT_EQ(f.Len(), 5);
}

TEST(Streambuf, NumberScans) {
  struct Case {
    const char* bytes;
    bool fixed;
    // When true, a number that reaches the end of the held bytes is an error, since more digits
    // could follow. When false, the end finishes it, but at least one digit is still needed: "-"
    // alone runs out either way.
    bool err_on_end;
    bool is_signed;
    const char* want;  // value, or the error text
    // Bytes left afterwards: a success takes the sign and digits only, so "123," leaves 1, while a
    // failure leaves everything, so "-x" leaves 2.
    std::int64_t left;
  } cases[] = {
      {"123", false, true, false, "No more bytes", 3},
      {"123", false, false, false, "123", 0},
      {"123,", false, true, false, "123", 1},
      {"x1", false, false, false, "Expected digit", 2},
      {"18446744073709551615", true, false, false, "18446744073709551615", 0},
      {"18446744073709551616", true, false, false, "Number overflow", 20},
      {"99999999999999999999", true, false, false, "Number overflow", 20},
      {"-42", true, false, true, "-42", 0},
      {"+42 ", true, false, true, "42", 1},
      {"-", true, false, true, "unexpected end of buffer", 1},
      {"-x", true, false, true, "Expected digit", 2},
      {"", false, false, true, "No more bytes", 0},
      {"9223372036854775807", true, false, true, "9223372036854775807", 0},
      {"-9223372036854775808", true, false, true, "-9223372036854775808", 0},
      {"9223372036854775808", true, false, true, "Number overflow", 19},
      {"-9223372036854775809", true, false, true, "Number overflow", 20},
  };
  for (const auto& c : cases) {
    Buffer b = c.fixed ? NewFixed(c.bytes) : New(c.bytes);
    std::string got;
    if (c.is_signed) {
      auto r = b.IntASCII(c.err_on_end);
      got = r ? std::to_string(*r) : r.error().Text();
    } else {
      auto r = b.UintASCII(c.err_on_end);
      got = r ? std::to_string(*r) : r.error().Text();
    }
    EXPECT_EQ(got, c.want) << c.bytes;
    EXPECT_EQ(b.Len(), c.left) << c.bytes;
    // Digit and overflow errors are not stored.
    const bool stored = got == "No more bytes" || got == "unexpected end of buffer";
    EXPECT_EQ(b.Err().has_value(), stored) << c.bytes;
  }
}

TEST(Streambuf, NetworkOrder) {
  Buffer b = New(std::string("\x01\x02", 2));
  // The high byte comes first: 1 * 256 + 2 = 258.
  EXPECT_EQ(*b.ReadNetUint16(), 258);
  EXPECT_EQ(b.Len(), 0);
  b = New(std::string("\x00\x00\x00\x00\x05", 5));
  // Reads the bytes at 1 to 4, which are 0, 0, 0, 5, and leaves the mark where it was.
  EXPECT_EQ(*b.ReadNetUint32At(1), 5u);
  EXPECT_EQ(b.Len(), 5);
  EXPECT_EQ(ErrText(b.ReadNetUint64()), "No more bytes");

  Buffer w = New();
  ASSERT_TRUE(w.WriteNetUint16(0x0102));
  EXPECT_EQ(w.Bytes(), std::string("\x01\x02", 2));
  ASSERT_TRUE(w.WriteNetUint64At(0x0102030405060708ULL, 4));
  // Writing eight bytes at index 4 extends the two held bytes to twelve, and the gap at 2 and 3 is
  // filled with zeros.
  EXPECT_EQ(w.Bytes(), std::string("\x01\x02\x00\x00\x01\x02\x03\x04\x05\x06\x07\x08", 12));
  EXPECT_EQ(*w.ReadNetUint64At(4), 0x0102030405060708ULL);

  Buffer f = NewFixed("");
  ASSERT_TRUE(f.WriteNetUint16(7));  // positional writes grow a fixed buffer
  EXPECT_EQ(f.Len(), 2);
  EXPECT_EQ(ErrText(f.WriteNetUint8(1)), "Operation not allowed");
  EXPECT_EQ(ErrText(f.WriteNetUint16(1)), "Operation not allowed");  // a stored error stops writes
}

// Hands out one chunk per Read, so the caller's block must have room for a whole chunk.
struct ChunkSource : base::ByteSource {
  std::vector<std::string> chunks;
  std::size_t i = 0;
  base::IoResult Read(std::span<char> block) override {
    if (i == chunks.size()) return {0, base::ErrEOF()};
    const std::string& c = chunks[i++];
    std::copy(c.begin(), c.end(), block.begin());
    // End of input comes together with the last bytes, so a reader has to keep the bytes before it
    // acts on the error.
    if (i == chunks.size()) return {c.size(), base::ErrEOF()};
    return {c.size(), std::nullopt};
  }
};

TEST(Streambuf, ByteSourceOperations) {
  std::optional<logp::Capture> logs;
  logs.emplace();
  Buffer b = New("a");
  EXPECT_EQ(*b.ReadByte(), 'a');
  // The caller gets the end of input that byte readers expect, while the buffer stores its own
  // error.
  EXPECT_TRUE(b.ReadByte().error().SameAs(base::ErrEOF()));
  EXPECT_TRUE(b.Err()->SameAs(ErrNoMoreBytes()));
  EXPECT_TRUE(b.ReadByte().error().SameAs(base::ErrEOF()));
  const auto logged = logs->Messages();
  logs.reset();
  // Only the second failing read is logged, because only it found an error already stored.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "buf parser already failed with: No more bytes");
  ASSERT_TRUE(b.Append("b"));
  EXPECT_EQ(*b.ReadByte(), 'b');
  ASSERT_TRUE(b.UnreadByte());
  EXPECT_EQ(*b.ReadByte(), 'b');

  EXPECT_EQ(ErrText(New().UnreadByte()), "Data access out of range");

  Buffer r = New("hello");
  char out[8];
  base::IoResult got = r.ReadAt(std::span<char>(out, 8), 2);
  EXPECT_EQ(got.n, 3u);
  // Three bytes remain from index 2, so the short read returns them along with the end of input.
  // Starting exactly at Len() is out of range instead.
  EXPECT_TRUE(got.err->SameAs(base::ErrEOF()));
  got = r.ReadAt(std::span<char>(out, 1), r.Len());
  EXPECT_EQ(got.err->Text(), "Data access out of range");
  got = r.Read(std::span<char>(out, 2));
  EXPECT_EQ(std::string(out, got.n), "he");
  ASSERT_FALSE(r.WriteAt("J", 0).err);
  // Index 0 is the first byte after the "he" just read, so the 'J' replaces the first remaining
  // 'l'.
  EXPECT_EQ(r.Bytes(), "Jlo");

  Buffer u = New("\xE2\x82\xAC\xE2\x82");
  EXPECT_EQ(u.ReadRune()->r, U'€');
  Rune cut = *u.ReadRune();
  // The last two bytes begin a three-byte sequence that is cut off. The replacement character
  // comes back with size 1.
  EXPECT_EQ(cut.r, 0xFFFDu);
  EXPECT_EQ(cut.size, 1);

  Buffer fixed = NewFixed("");
  ChunkSource src;
  src.chunks = {"ab", "cd"};
  got = fixed.ReadFrom(src);
  EXPECT_EQ(got.err->Text(), "Operation not allowed");
  // The refusal is not stored, and no chunk was drawn from the source: the next buffer still gets
  // all four bytes.
  EXPECT_FALSE(fixed.Err());
  Buffer s = New();
  got = s.ReadFrom(src);
  // End of input is the normal way for ReadFrom to finish and is not reported as an error.
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.n, 4u);
  EXPECT_EQ(s.Bytes(), "abcd");
}

}  // namespace
}  // namespace keelson::common::streambuf
