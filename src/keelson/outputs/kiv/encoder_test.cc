/*
 * Runs the encoders the way an upload does, through Encode, and checks object keys, output and
 * failure handling. The peer tests compress one shared log and have it read back by the lzop, gzip
 * and bzip2 programs, or in the snappy case by a small frame parser and the library. The remaining
 * tests cover unchanged pass-through, an empty lzop section, and a failing target followed by a
 * reset.
 */
#include "keelson/outputs/kiv/encoder.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <filesystem>
#include <string>
#include <vector>

#include "keelson/outputs/kiv/compress/lzo/testdata.h"

namespace keelson::outputs::kiv {
namespace {

namespace td = compress::lzo::testdata;

// Counts each write, failed ones included, so that a test can tell whether a broken encoder still
// calls its target. From write number fail_at on, each one fails; 0 means that none does.
class Target : public base::ByteSink {
 public:
  explicit Target(int fail_at = 0) : fail_at_(fail_at) {}
  base::IoResult Write(std::string_view b) override {
    ++writes;
    if (fail_at_ > 0 && writes >= fail_at_) return {0, err};
    out.append(b);
    return {b.size(), std::nullopt};
  }
  std::string out;
  int writes = 0;
  base::Error err{"io: read/write on closed pipe"};

 private:
  int fail_at_;
};

// The encode flow of an upload: pieces of at most 32 KiB, then Close.
std::string Encode(bodyEncoder& e, std::string_view in) {
  // The target is local to this function, so the encoder must get another ResetWriter before it is
  // used again. An empty input skips the loop and leaves just the reset and Close.
  Target t;
  e.ResetWriter(t);
  for (std::size_t at = 0; at < in.size(); at += 32768) {
    const base::IoResult r = e.Write(in.substr(at, 32768));
    // The last piece may be shorter: for 100000 bytes the pieces are three of 32768 and one of
    // 1696.
    EXPECT_EQ(r.n, std::min<std::size_t>(32768, in.size() - at));
    EXPECT_FALSE(r.err) << r.err->Text();
  }
  const base::Status st = e.Close();
  EXPECT_TRUE(st) << st.error().Text();
  return t.out;
}

TEST(BodyEncoder, KeySuffixByCompression) {
  struct Case {
    const char* compression;
    const char* key;
  };
  // The unknown name "zstd" and the upper-case "GZIP" get no suffix, in line with NewBodyEncoder
  // giving them the pass-through encoder.
  const Case cases[] = {
      {"gzip", "logs/app.log.0_100.gz"},   {"bzip2", "logs/app.log.0_100.bz2"}, {"snappy", "logs/app.log.0_100.snappy"},
      {"lzop", "logs/app.log.0_100.lzo"},  {"", "logs/app.log.0_100"},      {"zstd", "logs/app.log.0_100"},
      {"GZIP", "logs/app.log.0_100"},
  };
  for (const Case& c : cases) {
    const auto e = NewBodyEncoder(c.compression);
    EXPECT_EQ(appendObjectCodec(e.get(), "logs/app.log.0_100"), c.key) << c.compression;
  }
  EXPECT_EQ(appendObjectCodec(nullptr, "k"), "k");
}

TEST(BodyEncoder, NoneAndUnknownPassBytesUnchanged) {
  const std::string in = td::Random(100000, 1);
  for (const char* compression : {"", "zstd"}) {
    const auto e = NewBodyEncoder(compression);
    EXPECT_TRUE(Encode(*e, in) == in);
    // The encoder is used a second time, now without any Write, so whatever appears in the target
    // would come from ResetWriter or Close.
    Target t;
    e->ResetWriter(t);
    ASSERT_TRUE(e->Close());
    EXPECT_EQ(t.out, "") << "Close writes nothing";
  }
}

// A 10 MiB log through every encoder, checked by the real tools.
class BodyEncoderPeers : public ::testing::Test {
 protected:
  // The log is built once and shared by the tests of this suite, which only read it. Each test
  // gets its own directory from SetUp.
  static void SetUpTestSuite() { log_ = new std::string(td::LogLike(10 << 20, 45)); }
  static void TearDownTestSuite() { delete log_; }
  void SetUp() override {
    dir_ = td::TempDir("kiv");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Put(const std::string& name, std::string_view bytes) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(td::WriteFile(path, bytes));
    return path;
  }
  td::ToolResult Run(const std::vector<std::string>& argv, const std::string& in = "") {
    return td::RunTool(argv, in, dir_);
  }

  static std::string* log_;
  std::string dir_;
};
std::string* BodyEncoderPeers::log_ = nullptr;

TEST_F(BodyEncoderPeers, LzopTestsDecodesAndListsTheMethod) {
  const auto e = NewBodyEncoder("lzop");
  const std::string file = Put("section.lzo", Encode(*e, *log_));
  const td::ToolResult test = Run({LZOP_PROGRAM, "-t", file});
  EXPECT_EQ(test.status, 0) << test.out;
  const td::ToolResult back = Run({LZOP_PROGRAM, "-dc"}, file);
  EXPECT_EQ(back.status, 0);
  EXPECT_TRUE(back.out == *log_) << "lzop -dc gave " << back.out.size() << " bytes";
  // The listing names the compression method, so a different level would show here even if the
  // file still decoded correctly.
  const td::ToolResult list = Run({LZOP_PROGRAM, "-l", file});
  EXPECT_EQ(list.status, 0) << list.out;
  EXPECT_NE(list.out.find("LZO1X-1"), std::string::npos) << list.out;
}

TEST_F(BodyEncoderPeers, GzipHeaderAndTrailerAreWhatGzipExpects) {
  const auto e = NewBodyEncoder("gzip");
  const std::string body = Encode(*e, *log_);
  ASSERT_GE(body.size(), 10u);
  // The length 10 is passed explicitly because the literal contains zero bytes, and the string
  // would otherwise end at the first one. The four zeros after the flags byte are the time and the
  // final ff is the operating system, both set through header_.
  EXPECT_EQ(body.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  const std::string file = Put("section.gz", body);
  const td::ToolResult test = Run({GZIP_PROGRAM, "-t", file});
  EXPECT_EQ(test.status, 0) << test.out;
  const td::ToolResult back = Run({GZIP_PROGRAM, "-dc"}, file);
  EXPECT_TRUE(back.out == *log_);
  // Restarted, the encoder writes a second complete member, here of nothing.
  const std::string empty = Put("empty.gz", Encode(*e, ""));
  EXPECT_EQ(Run({GZIP_PROGRAM, "-t", empty}).status, 0);
}

TEST_F(BodyEncoderPeers, Bzip2TestsAndDecodes) {
  const auto e = NewBodyEncoder("bzip2");
  const std::string body = Encode(*e, *log_);
  // The digit after "BZh" is the block size in units of 100 KB, so this pins the level given to
  // BZ2_bzCompressInit.
  EXPECT_EQ(body.substr(0, 4), "BZh6");
  const std::string file = Put("section.bz2", body);
  const td::ToolResult test = Run({BZIP2_PROGRAM, "-t", file});
  EXPECT_EQ(test.status, 0) << test.out;
  const td::ToolResult back = Run({BZIP2_PROGRAM, "-dc"}, file);
  EXPECT_TRUE(back.out == *log_);
  // The second Encode on the same encoder covers the path that frees the old library state, and
  // shows that a stream without input is still a valid file.
  const std::string empty = Put("empty.bz2", Encode(*e, ""));
  EXPECT_EQ(Run({BZIP2_PROGRAM, "-t", empty}).status, 0);
}

TEST_F(BodyEncoderPeers, SnappyFramesCarryOneBlockPerPiece) {
  const auto e = NewBodyEncoder("snappy");
  const std::string body = Encode(*e, *log_);
  std::string back;
  std::size_t at = 0;
  std::size_t frames = 0;
  auto u32 = [&](std::size_t i) {
    return static_cast<std::size_t>(static_cast<unsigned char>(body[i])) << 24 |
           static_cast<std::size_t>(static_cast<unsigned char>(body[i + 1])) << 16 |
           static_cast<std::size_t>(static_cast<unsigned char>(body[i + 2])) << 8 |
           static_cast<std::size_t>(static_cast<unsigned char>(body[i + 3]));
  };
  // Each turn needs 8 bytes, the frame's length and the block's length. Fewer bytes left over end
  // the loop and are caught by the comparison of at with the body's size.
  while (at + 8 <= body.size()) {
    const std::size_t n = u32(at);
    const std::size_t len = u32(at + 4);
    ASSERT_LE(at + 8 + len, body.size());
    std::string raw;
    ASSERT_TRUE(::snappy::Uncompress(body.data() + at + 8, len, &raw));
    // The frame's length counts all its input. If the frame had a second block, this first one
    // would decompress to fewer than n bytes.
    ASSERT_EQ(raw.size(), n) << "frame " << frames << " holds more than one block";
    back += raw;
    at += 8 + len;
    ++frames;
  }
  EXPECT_EQ(at, body.size());
  // The 10 MiB log is 10485760 bytes, which makes exactly 320 pieces of 32768 and one frame for
  // each.
  EXPECT_EQ(frames, log_->size() / 32768);
  EXPECT_TRUE(back == *log_);
}

TEST(BodyEncoder, LzopSectionWithNothingWrittenIsTheEndMarker) {
  const auto e = NewBodyEncoder("lzop");
  EXPECT_EQ(Encode(*e, ""), std::string(4, '\0'));
}

TEST(BodyEncoder, FailedTargetSticksUntilReset) {
  // Random data hardly compresses, so 1 MiB overflows the 64 KiB output buffer and gzip and bzip2
  // reach the failing target before Close.
  const std::string in = td::Random(1 << 20, 2);
  for (const char* compression : {"gzip", "bzip2", "snappy", "lzop", ""}) {
    const auto e = NewBodyEncoder(compression);
    Target bad(1);
    e->ResetWriter(bad);
    std::optional<base::Error> first;
    for (std::size_t at = 0; at < in.size() && !first; at += 32768) {
      first = e->Write(std::string_view(in).substr(at, 32768)).err;
    }
    // An encoder that held all its output until the end would meet the failure in Close instead,
    // so the error may come from either call.
    if (!first) {
      const base::Status st = e->Close();
      ASSERT_FALSE(st) << compression;
      first = st.error();
    }
    EXPECT_TRUE(first->Is(bad.err)) << compression << ": " << first->Text();
    // Snappy and the pass-through encoder are left out because they store no failure and would
    // call the target again.
    if (std::string_view(compression) == "gzip" || std::string_view(compression) == "lzop" ||
        std::string_view(compression) == "bzip2") {
      // The stream is broken: nothing more is written, every call says why.
      const int writes = bad.writes;
      const base::IoResult again = e->Write("x");
      ASSERT_TRUE(again.err) << compression;
      EXPECT_TRUE(again.err->Is(bad.err));
      const base::Status st = e->Close();
      ASSERT_FALSE(st) << compression;
      EXPECT_TRUE(st.error().Is(bad.err));
      EXPECT_EQ(bad.writes, writes) << compression;
    }
    // The next upload starts clean.
    Target good;
    // The same encoder object goes on to a working target, which shows that ResetWriter drops the
    // stored error.
    e->ResetWriter(good);
    ASSERT_FALSE(e->Write("abc").err) << compression;
    ASSERT_TRUE(e->Close()) << compression;
    EXPECT_FALSE(good.out.empty());
  }
}

}  // namespace
}  // namespace keelson::outputs::kiv
