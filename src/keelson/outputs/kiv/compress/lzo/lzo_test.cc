/*
 * Tests both LZO1X compressors and the lzop stream writer against fixed byte vectors, liblzo2's
 * decoder and the lzop program. Disassemble is a second decoder that also lists the instructions
 * it met, so tests can check which forms and offsets a compressor chose as well as the bytes it
 * gave back. Corpus feeds the round trips with seeded data, while FarRepeat and ShortRepeat build
 * inputs around a single offset limit. The writer tests send their streams into Target, which
 * keeps the bytes, counts the writes and can be told to fail.
 */
#include "keelson/outputs/kiv/compress/lzo/lzo.h"

#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

#include <filesystem>
#include <string>
#include <vector>

#include "keelson/outputs/kiv/compress/lzo/testdata.h"

namespace keelson::outputs::kiv::compress::lzo {
namespace {

namespace td = testdata;

// Inverse of Hex. Each step eats two digits, so spaces may stand between pairs but not inside one.
std::string Bytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::string Hex(std::string_view b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that a byte such as 0x89 shifts to 8 and not to a negative index.
  for (unsigned char c : b) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// liblzo2's bounds-checking decoder: the reference every block must pass.
std::string ReferenceDecode(const std::string& c, std::size_t n, int* rc) {
  static const int init = lzo_init();
  EXPECT_EQ(init, LZO_E_OK);
  // The spare byte lets a block that decodes one byte too long show up as a wrong size, and gives
  // an empty block a real buffer.
  std::string out(n + 1, '\0');
  // Holds the room in out before the call and the number of decoded bytes after it.
  lzo_uint got = out.size();
  *rc = lzo1x_decompress_safe(reinterpret_cast<const unsigned char*>(c.data()), c.size(),
                              reinterpret_cast<unsigned char*>(out.data()), &got, nullptr);
  out.resize(got);
  return out;
}

// One instruction of a compressed block, read back by the rules of the
// format, so that tests can see which forms a compressor chose.
enum class Form { kFirstRun, kRun, kStateLiterals, kM1, kM1AfterRun, kM2, kM3, kM4 };
// The entries follow each other without gaps: pos + len of one is pos of the next.
struct Op {
  Form form;
  std::size_t pos;  // where its bytes start in the decoded block
  std::size_t len;
  std::size_t off;  // 0 for literals
};
// On an error, ops and out still hold what was decoded up to that point.
struct Listing {
  std::vector<Op> ops;
  std::string out;
  std::string err;  // empty when the stream ended with its end marker
};

// Decodes one instruction per turn of the loop. The meaning of a byte below 16 depends on what
// came before, so state is carried from turn to turn; larger bytes mean the same in every state.
Listing Disassemble(std::string_view c) {
  Listing l;
  std::size_t ip = 0;
  auto fail = [&](std::string why) {
    l.err = why + " at " + std::to_string(ip);
    return l;
  };
  // byte() reads without a check, so each call needs a more() or an equal test before it.
  auto more = [&](std::size_t k) { return ip + k <= c.size(); };
  auto byte = [&] { return static_cast<unsigned char>(c[ip++]); };
  // Reads an extended length: every zero byte adds 255 and the first other byte adds itself. With
  // base 31, the bytes 00 07 give 31 + 255 + 7 = 293. ok turns false when the input ends before
  // that last byte.
  auto run = [&](std::size_t base, bool& ok) {
    std::size_t n = base;
    while (more(1) && c[ip] == 0) {
      n += 255;
      ++ip;
    }
    ok = more(1);
    if (ok) n += byte();
    return n;
  };
  auto literals = [&](Form f, std::size_t n) {
    if (!more(n)) return false;
    l.ops.push_back({f, l.out.size(), n, 0});
    l.out.append(c.substr(ip, n));
    ip += n;
    return true;
  };
  auto copy = [&](Form f, std::size_t len, std::size_t off) {
    if (off == 0 || off > l.out.size()) return false;
    l.ops.push_back({f, l.out.size(), len, off});
    // Goes byte by byte because source and target may overlap: with offset 3 and length 12 the
    // last three bytes are repeated four times, partly from bytes this loop has just written.
    for (std::size_t i = 0; i < len; ++i) l.out.push_back(l.out[l.out.size() - off]);
    return true;
  };
  // What a byte below 16 means: a literal run, an M1 after one to three
  // literals, or an M1 after a longer run.
  enum { kAfterMatch, kAfterFew, kAfterRun } state = kAfterMatch;
  if (!more(1)) return fail("empty");
  // Only the first byte of a block can state a literal run this way. 17 is left out because it
  // opens the end marker, with which an empty block begins.
  if (static_cast<unsigned char>(c[0]) > 17) {
    const std::size_t t = byte() - 17u;
    if (!literals(Form::kFirstRun, t)) return fail("short first run");
    // One to three literals count as the tail of a match would, so a byte below 16 after them is a
    // two-byte M1; four or more make it a three-byte one.
    state = t < 4 ? kAfterFew : kAfterRun;
  }
  for (;;) {
    if (!more(1)) return fail("no end marker");
    std::size_t t = byte();
    std::size_t len = 0;
    std::size_t off = 0;
    Form f;
    std::size_t trailing = 0;  // the state bits: literals that follow
    bool ok = true;
    if (t < 16) {
      if (state == kAfterMatch) {
        // 1 to 15 stand for 4 to 18 literals. Zero starts an extended length, whose least value is
        // 15 + 1 + 3 = 19, so the two ranges meet without overlap.
        const std::size_t n = t == 0 ? run(15, ok) + 3 : t + 3;
        if (!ok || !literals(Form::kRun, n)) return fail("bad literal run");
        state = kAfterRun;
        continue;
      }
      if (!more(1)) return fail("short M1");
      const std::size_t b1 = byte();
      f = state == kAfterFew ? Form::kM1 : Form::kM1AfterRun;
      len = state == kAfterFew ? 2 : 3;
      // Both parts after the base add up to at most 3 + 1020 = 1023, so the offsets are 1 to 1024
      // after a few literals and 2049 to 3072 after a run.
      off = (state == kAfterFew ? 1 : 2049) + (t >> 2) + (b1 << 2);
      trailing = t & 3;
    } else if (t >= 64) {
      if (!more(1)) return fail("short M2");
      f = Form::kM2;
      // The top three bits are 2 to 7 here, giving lengths 3 to 8. The offset has 11 bits and
      // reaches from 1 to 2048.
      len = (t >> 5) + 1;
      off = 1 + ((t >> 2) & 7) + (std::size_t{byte()} << 3);
      trailing = t & 3;
    } else {
      f = t >= 32 ? Form::kM3 : Form::kM4;
      const std::size_t mask = t >= 32 ? 31 : 7;
      // An M3 has five length bits and an M4 three, so lengths up to 33 and 9 fit into the first
      // byte. Zero bits mean that the length goes on in the following bytes, before the two offset
      // bytes.
      len = (t & mask) == 0 ? run(mask, ok) + 2 : (t & mask) + 2;
      if (!ok || !more(2)) return fail("short match");
      const std::size_t b0 = byte();
      const std::size_t b1 = byte();
      off = (b0 >> 2) + (b1 << 6);
      if (f == Form::kM3) {
        off += 1;
      } else {
        // Bit 3 of the instruction is the top offset bit, worth 16384. The test for zero must come
        // before 0x4000 is added, since an M4 with all offset bits clear is the end marker: 11 00
        // 00 has length 3 and offset 0. The farthest offset is 16383 + 16384 + 16384 = 49151.
        off += (t & 8) << 11;
        if (off == 0) {
          if (len != 3) return fail("bad end marker");
          if (ip != c.size()) return fail("bytes after the end marker");
          return l;
        }
        off += 0x4000;
      }
      // M3 and M4 keep these two bits in the first offset byte, whereas M1 and M2 have them in the
      // instruction byte.
      trailing = b0 & 3;
    }
    if (!copy(f, len, off)) return fail("offset out of range");
    // These literals have no instruction byte of their own; they stand right behind the match.
    if (trailing > 0 && !literals(Form::kStateLiterals, trailing)) return fail("short state literals");
    state = trailing > 0 ? kAfterFew : kAfterMatch;
  }
}

// Index 8 is the row of level 9. Wrapping the parameters gives this the same signature as the
// one-argument Compress1X, so the tests can run both from one loop.
std::string Level9(std::string_view block) { return compress999(block, fixedLevels[8]); }

// In the 300-byte case, 02 copies 2 + 3 = 5 literals and 20 00 07 00 00 is an M3 of length 31 +
// 255 + 7 + 2 = 295 at offset 1. In the others the first byte is 17 plus the block length, such as
// 0x16 for five bytes.
TEST(Compress1X, Vectors) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  std::string ramp;
  for (int i = 0; i < 14; ++i) ramp.push_back(static_cast<char>(i));
  const Case cases[] = {
      {"empty", "", Bytes("11 00 00")},
      {"abcde", "abcde", Bytes("16 61 62 63 64 65 11 00 00")},
      {"300 a", std::string(300, 'a'), Bytes("02 61 61 61 61 61 20 00 07 00 00 11 00 00")},
      {"14 bytes", ramp, Bytes("1f 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 11 00 00")},
      {"13 bytes", ramp.substr(0, 13), Bytes("1e 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 11 00 00")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(Compress1X(c.in)), Hex(c.want)) << c.name;
  }
  // The appending form leaves what out held.
  std::string out = "x";
  Compress1X("abcde", out);
  EXPECT_EQ(Hex(out), Hex("x" + Bytes("16 61 62 63 64 65 11 00 00")));
}

// The last case traces as 0x14 − 17 = 3 literals, then 2a 08 00: an M3 of length 10 + 2 = 12 at
// offset (8 >> 2) + 1 = 3, which makes up the 15 bytes.
TEST(Compress999, Vectors) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", Bytes("11 00 00")},
      {"one byte", "a", Bytes("12 61 11 00 00")},
      {"two bytes", "ab", Bytes("13 61 62 11 00 00")},
      {"abcabc", "abcabcabcabcabc", Bytes("14 61 62 63 2a 08 00 11 00 00")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(Level9(c.in)), Hex(c.want)) << c.name;
  }
}

// Blocks of every kind and size the upload produces, and the lengths where
// the coding changes form.
struct Block {
  std::string kind;
  std::string data;
};
// i % 3 picks the generator and i / 3 the edge size, so each of the 28 edge sizes is tried with
// all three kinds in the first 84 blocks. Seeds depend on i alone, so a block number from a
// failure message finds the same block again.
std::vector<Block> Corpus(std::size_t count) {
  // Among them are limits of the format: 238 = 255 − 17 is the longest first run, 18 the longest
  // run stated in one byte, and 2048, 3072 and 16384 the farthest offsets of M2, M1 after a run
  // and M3.
  static constexpr std::size_t kEdges[] = {0,   1,   2,   3,   4,    12,   13,   14,    15,    17,    18,   19,
                                           20,  237, 238, 239, 240,  255,  256,  1000,  2048,  2049,  3072, 3073,
                                           16384, 16385, 32767, 32768};
  std::vector<Block> blocks;
  td::Rand r(45);
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t n;
    if (i / 3 < std::size(kEdges)) {
      n = kEdges[i / 3];
    } else {
      // Sizes spread evenly over the orders of magnitude up to 32 KiB.
      const double e = static_cast<double>(r.Below(1 << 20)) / (1 << 20) * 15.0;
      // The power is at least 1, so taking one off cannot go below zero; the shift by −1 to 1 also
      // reaches sizes next to powers of two.
      n = std::min<std::size_t>(32768, static_cast<std::size_t>(std::exp2(e)) + r.Below(3) - 1);
    }
    switch (i % 3) {
      case 0:
        blocks.push_back({"random", td::Random(n, i)});
        break;
      case 1:
        blocks.push_back({"log", td::LogLike(n, i)});
        break;
      default:
        blocks.push_back({"repetitive", td::Repetitive(n, i)});
        break;
    }
  }
  return blocks;
}

TEST(Compressors, TenThousandBlocksRoundTripThroughReferenceDecoder) {
  const std::vector<Block> blocks = Corpus(10000);
  struct Method {
    const char* name;
    std::string (*compress)(std::string_view);
  };
  const Method methods[] = {{"LZO1X-1", +[](std::string_view b) { return Compress1X(b); }}, {"LZO1X-999", Level9}};
  for (const Method& m : methods) {
    // One counter per value of Form, indexed by its number; a new form needs a larger array.
    std::size_t forms[8] = {};
    std::size_t raw = 0;
    std::size_t packed = 0;
    int failures = 0;
    // Stops a method after five bad blocks, so that a broken compressor does not flood the log.
    for (std::size_t i = 0; i < blocks.size() && failures < 5; ++i) {
      const std::string& in = blocks[i].data;
      const std::string c = m.compress(in);
      int rc = 0;
      const std::string back = ReferenceDecode(c, in.size(), &rc);
      const Listing l = Disassemble(c);
      // Both decoders must agree with the input. A block that fails is left out of the sums and
      // form counts below.
      const bool good = rc == LZO_E_OK && back == in && l.err.empty() && l.out == in;
      if (!good) {
        ++failures;
        ADD_FAILURE() << m.name << " block " << i << " (" << blocks[i].kind << ", " << in.size()
                      << " bytes): reference decoder " << rc << ", listing: " << l.err;
        continue;
      }
      raw += in.size();
      packed += c.size();
      for (const Op& op : l.ops) {
        ++forms[static_cast<int>(op.form)];
        EXPECT_LE(op.off, 49151u);
      }
      // LZO1X-1 codes blocks of up to 13 bytes as one literal run.
      if (std::string(m.name) == "LZO1X-1" && in.size() > 0 && in.size() <= 13) {
        ASSERT_EQ(l.ops.size(), 1u) << m.name << " " << i;
        EXPECT_EQ(l.ops[0].form, Form::kFirstRun);
      }
    }
    if (std::string(m.name) == "LZO1X-1") {
      EXPECT_EQ(forms[static_cast<int>(Form::kM1)], 0u) << "LZO1X-1 codes no M1";
      EXPECT_EQ(forms[static_cast<int>(Form::kM1AfterRun)], 0u) << "LZO1X-1 codes no M1";
    } else {
      EXPECT_GT(forms[static_cast<int>(Form::kM1)], 0u);
      EXPECT_GT(forms[static_cast<int>(Form::kM1AfterRun)], 0u);
    }
    // Guards the corpus as much as the compressor: a round trip says nothing about a form that no
    // block made it use.
    EXPECT_GT(forms[static_cast<int>(Form::kM4)], 0u) << m.name;
    EXPECT_GT(forms[static_cast<int>(Form::kStateLiterals)], 0u) << m.name;
    // Compared over the whole corpus, since a random block by itself may grow.
    EXPECT_LT(packed, raw) << m.name;
  }
}

// Blocks longer than the LZO1X-999 ring (51,199 bytes) wrap it, and those
// longer than its ring with the look-ahead copy wrap that too.
TEST(Compressors, BlocksLongerThanTheWindowRoundTrip) {
  // The sizes lie just below, at and just past 51,199, then at and just past 53,247, which is
  // 2,048 more. The largest is over seven times the ring.
  for (std::size_t n : {51198u, 51199u, 51200u, 53247u, 53248u, 100000u, 400000u}) {
    for (int kind = 0; kind < 3; ++kind) {
      const std::string in = kind == 0 ? td::Random(n, n) : kind == 1 ? td::LogLike(n, n) : td::Repetitive(n, n);
      for (const std::string& c : {Compress1X(in), Level9(in)}) {
        int rc = 0;
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both blocks, up to 400,000
        // bytes each.
        EXPECT_TRUE(ReferenceDecode(c, n, &rc) == in) << n << " bytes of kind " << kind << ", decoder " << rc;
        const Listing l = Disassemble(c);
        EXPECT_TRUE(l.err.empty()) << l.err;
      }
    }
  }
}

// A repeat of a random segment at distance d, with zeros around: the
// segment's first position is entered by both compressors.
std::string FarRepeat(std::size_t d, std::size_t* at) {
  std::string seg = td::Random(64, 7);
  // Setting the lowest bit makes every byte of the segment non-zero, so a match with the zeros
  // around it cannot run on into the segment.
  for (char& ch : seg) ch = static_cast<char>(ch | 1);
  std::string s(1000, '\0');
  s += seg;
  // The first copy starts at 1000 and the second at 1000 + d. d must be at least 64, the length of
  // the segment, or the count wraps below zero.
  s.append(1000 + d - s.size(), '\0');
  *at = s.size();
  s += seg;
  s.append(200, '\0');
  return s;
}

TEST(Compressors, FarthestOffsetIs49151) {
  // The plus signs turn the lambda and the function into pointers of one type, which the list
  // needs for auto* to be deduced.
  for (auto* compress : {+[](std::string_view b) { return Compress1X(b); }, +Level9}) {
    for (std::size_t d : {49151u, 49152u}) {
      std::size_t at = 0;
      const std::string in = FarRepeat(d, &at);
      const Listing l = Disassemble(compress(in));
      ASSERT_TRUE(l.err.empty()) << l.err;
      ASSERT_EQ(l.out, in);
      bool used = false;
      for (const Op& op : l.ops) {
        // The match must start exactly at the second copy; one that starts later or uses another
        // offset does not count.
        if (op.pos == at && op.off == d) used = true;
        EXPECT_LE(op.off, 49151u);
      }
      EXPECT_EQ(used, d == 49151) << "distance " << d;
    }
  }
}

// Random bytes, with the three bytes at `from` repeated at `at` and nothing
// longer in common: after the random run, only a three-byte match is there.
std::string ShortRepeat(std::size_t from, std::size_t at) {
  // The 100 bytes after the repeat keep it away from the end of the block. from must lie before
  // at.
  std::string s = td::Random(at + 100, 99);
  s.replace(at, 3, s.substr(from, 3));
  return s;
}

TEST(Compress999, ThreeByteMatchAfterLongRun) {
  struct Case {
    std::size_t off;
    bool coded;  // as an M1 after the run; else as literals
  };
  // 3072 is the farthest offset of an M1 after a run, 2049 + 1023; one byte more and no three-byte
  // M1 can reach it.
  for (const Case& c : {Case{3072, true}, Case{3073, false}}) {
    const std::size_t at = 5000;
    const std::string in = ShortRepeat(at - c.off, at);
    const Listing l = Disassemble(Level9(in));
    ASSERT_TRUE(l.err.empty()) << l.err;
    ASSERT_EQ(l.out, in);
    const Op* cover = nullptr;
    for (const Op& op : l.ops) {
      // Finds the instruction that produced the byte at position at, which may be in the middle of
      // a longer literal run.
      if (op.pos <= at && at < op.pos + op.len) cover = &op;
    }
    ASSERT_NE(cover, nullptr);
    if (c.coded) {
      EXPECT_EQ(cover->form, Form::kM1AfterRun);
      EXPECT_EQ(cover->pos, at);
      EXPECT_EQ(cover->off, c.off);
      EXPECT_EQ(cover->len, 3u);
    } else {
      EXPECT_EQ(cover->off, 0u) << "offset " << cover->off << " length " << cover->len;
    }
  }
}

// A sink that keeps what it gets and fails its n-th write and every one
// after.
class Target : public base::ByteSink {
 public:
  // Writes are counted from 1; 0 means that no write fails.
  explicit Target(int fail_at = 0) : fail_at_(fail_at) {}
  base::IoResult Write(std::string_view b) override {
    // Refused writes are counted too, so a test can tell whether a failed writer still calls its
    // target.
    ++writes;
    if (fail_at_ > 0 && writes >= fail_at_) return {0, err};
    out.append(b);
    return {b.size(), std::nullopt};
  }
  std::string out;
  int writes = 0;
  base::Error err{"disk full"};

 private:
  int fail_at_;
};

constexpr std::chrono::system_clock::time_point kModTime{std::chrono::seconds(0x65e65a59)};

// ModTime is set before the first Write because the header is built there; a fixed time makes its
// bytes and checksum predictable. The writer keeps a pointer to t, so t must outlive it.
Writer MustWriter(base::ByteSink& t, int level) {
  auto w = NewWriterLevel(t, level);
  if (!w) throw std::runtime_error(w.error().Text());
  w->ModTime = kModTime;
  return std::move(*w);
}

TEST(Writer, HeaderByNameAndLevel) {
  // The header checksum leaves out the magic; both forms checked by lzop
  // below too.
  {
    Target t;
    Writer w = MustWriter(t, -1);
    ASSERT_FALSE(w.Write("x").err);
    // Without a name the header is 38 bytes: 9 of magic, 25 of fields and 4 of checksum. A name
    // adds its own length, hence 43 bytes for a.log below.
    EXPECT_EQ(Hex(t.out.substr(0, 38)), "89 4c 5a 4f 00 0d 0a 1a 0a 10 30 20 80 09 40 01 03 00 00 00 0f 00 00 00 00 65 "
                                        "e6 5a 59 00 00 00 00 00 2a 2a 03 3b");
    EXPECT_EQ(w.flags, 15u);
  }
  {
    Target t;
    Writer w = MustWriter(t, 9);
    w.Name = "a.log";
    ASSERT_FALSE(w.Write("x").err);
    EXPECT_EQ(Hex(t.out.substr(0, 43)), "89 4c 5a 4f 00 0d 0a 1a 0a 10 30 20 80 09 40 03 09 00 00 00 03 00 00 00 00 65 "
                                        "e6 5a 59 00 00 00 00 05 61 2e 6c 6f 67 3f 6b 05 0d");
    EXPECT_EQ(w.flags, 3u);
  }
  for (int level = -1; level <= 9; ++level) {
    Target t;
    Writer w = MustWriter(t, level);
    ASSERT_FALSE(w.Write("abc").err);
    // Offset 15 follows the magic and three two-byte versions: the method, then the level byte.
    EXPECT_EQ(Hex(t.out.substr(15, 2)), level == 9 ? "03 09" : "01 03") << "level " << level;
  }
}

TEST(Writer, BlocksAndEndMarker) {
  const std::size_t kHeader = 38;
  {
    // Incompressible: both lengths 10, one checksum, the raw bytes.
    Target t;
    Writer w = MustWriter(t, -1);
    std::string raw;
    for (int i = 0; i < 10; ++i) raw.push_back(static_cast<char>(i));
    const base::IoResult r = w.Write(raw);
    EXPECT_EQ(r.n, 10u);
    EXPECT_FALSE(r.err);
    ASSERT_TRUE(w.Close());
    // As LZO1X-1 the ten bytes would take 1 + 10 + 3 = 14, so they are stored raw. Their Adler-32
    // has the low half 1 + 45 = 0x2e and the high half 175 = 0xaf.
    EXPECT_EQ(Hex(t.out.substr(kHeader)),
              "00 00 00 0a 00 00 00 0a 00 af 00 2e 00 01 02 03 04 05 06 07 08 09 00 00 00 00");
  }
  {
    // Compressed: the stored length, two checksums, the LZO1X-1 block; an
    // empty Write then ends the stream and counts nothing.
    Target t;
    Writer w = MustWriter(t, -1);
    ASSERT_EQ(w.Write(std::string(300, 'a')).n, 300u);
    const base::IoResult r = w.Write("");
    EXPECT_EQ(r.n, 0u);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(Hex(t.out.substr(kHeader)), "00 00 01 2c 00 00 00 0e d8 a8 71 ad 16 5e 02 20 02 61 61 61 61 61 20 00 07 "
                                          "00 00 11 00 00 00 00 00 00");
  }
  {
    // Closed before any Write: the end marker alone, no header.
    Target t;
    Writer w = MustWriter(t, -1);
    ASSERT_TRUE(w.Close());
    EXPECT_EQ(Hex(t.out), "00 00 00 00");
  }
}

TEST(Writer, RefusesLevelsOutsideMinusOneToNine) {
  Target t;
  for (int level : {10, -2}) {
    auto w = NewWriterLevel(t, level);
    ASSERT_FALSE(w) << level;
    EXPECT_EQ(w.error().Text(), "lzo: invalid compression level: " + std::to_string(level));
  }
}

TEST(Writer, FailedTargetWriteSticks) {
  // The first Write makes two writes of the target, so 1 fails the header and 2 fails the block.
  for (int fail_at : {1, 2}) {
    Target t(fail_at);
    Writer w = MustWriter(t, -1);
    const base::IoResult r = w.Write(std::string(1000, 'z'));
    EXPECT_EQ(r.n, 0u);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err->Is(t.err));
    const int writes = t.writes;
    // Nothing more reaches the target; everything reports the same error.
    const base::IoResult again = w.Write("more");
    ASSERT_TRUE(again.err);
    EXPECT_TRUE(again.err->Is(t.err));
    const base::Status st = w.Close();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(t.err)) << st.error().Text();
    EXPECT_EQ(t.writes, writes);
    // A reset onto a working target starts a clean stream.
    Target good;
    w.Reset(good);
    ASSERT_EQ(w.Write("abc").n, 3u);
    ASSERT_TRUE(w.Close());
    EXPECT_EQ(good.out.substr(0, 9), Bytes("89 4c 5a 4f 00 0d 0a 1a 0a"));
  }
  // A target that takes less than it was given fails too.
  class Short : public base::ByteSink {
   public:
    // Reports half the bytes and no error, so the writer has to notice the difference by itself.
    base::IoResult Write(std::string_view b) override { return {b.size() / 2, std::nullopt}; }
  } shorter;
  Writer w = MustWriter(shorter, -1);
  const base::IoResult r = w.Write("abc");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Text(), "short write");
}

// lzop itself checks the header checksum and both Adler-32s of every block.
TEST(Writer, LzopTestsListsAndDecodesWhatWeWrite) {
  const std::string dir = td::TempDir("lzo");
  ASSERT_FALSE(dir.empty());
  // The log lines and repeats shrink well and the random stretch hardly at all, so that compressed
  // and raw storage both get exercised.
  const std::string in = td::LogLike(1 << 20, 3) + td::Random(100000, 4) + td::Repetitive(300000, 5);
  struct Case {
    int level;
    const char* name;
    const char* method;
  };
  for (const Case& c : {Case{-1, "", "LZO1X-1"}, Case{5, "a.log", "LZO1X-1"}, Case{9, "", "LZO1X-999"}}) {
    Target t;
    Writer w = MustWriter(t, c.level);
    w.Name = c.name;
    // One block per 32 KiB: 1,448,576 bytes make 44 full blocks and a last one of 6,784.
    for (std::size_t at = 0; at < in.size(); at += 32768) {
      ASSERT_FALSE(w.Write(std::string_view(in).substr(at, 32768)).err);
    }
    ASSERT_TRUE(w.Close());
    const std::string file = dir + "/out.lzo";
    ASSERT_TRUE(td::WriteFile(file, t.out));
    const td::ToolResult test = td::RunTool({LZOP_PROGRAM, "-t", file}, "", dir);
    EXPECT_EQ(test.status, 0) << test.out;
    const td::ToolResult list = td::RunTool({LZOP_PROGRAM, "-l", file}, "", dir);
    EXPECT_EQ(list.status, 0) << list.out;
    EXPECT_NE(list.out.find(c.method), std::string::npos) << list.out;
    // The file comes in on standard input. RunTool gathers standard error in the same output, so a
    // warning from lzop would fail the comparison too.
    const td::ToolResult back = td::RunTool({LZOP_PROGRAM, "-dc"}, file, dir);
    EXPECT_EQ(back.status, 0);
    EXPECT_TRUE(back.out == in) << "level " << c.level << ": lzop -dc gave " << back.out.size() << " bytes";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace keelson::outputs::kiv::compress::lzo
