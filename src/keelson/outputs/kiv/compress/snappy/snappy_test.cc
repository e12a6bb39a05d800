/*
 * Checks the framing by parsing it back and comparing frame lengths, raw block sizes and
 * decompressed bytes with what went in. ReadFraming does the parsing, and Target collects the
 * output in memory or fails from a chosen write on. The last test hands the bare blocks to
 * Python's snappy module, so that a decoder outside this process confirms them too.
 */
#include "keelson/outputs/kiv/compress/snappy/snappy.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "keelson/outputs/kiv/compress/lzo/testdata.h"

namespace keelson::outputs::kiv::compress::snappy {
namespace {

namespace td = lzo::testdata;

struct Frame {
  std::uint32_t n = 0;
  std::vector<std::string> blocks;  // raw Snappy blocks
};

// The bytes pass through unsigned char because a char with its top bit set could be sign-extended
// and fill the higher bits. The caller makes sure that four bytes remain.
std::uint32_t U32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

// Reads the framing: every frame's length, then blocks until their
// uncompressed sizes add up to it.
std::vector<Frame> ReadFraming(std::string_view s, std::string* err) {
  // On an error the frames completed before it are returned. On success err is left as it was, so
  // callers pass an empty string and compare it afterwards.
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (at < s.size()) {
    if (at + 4 > s.size()) {
      *err = "cut frame length";
      return frames;
    }
    Frame f;
    f.n = U32(s, at);
    at += 4;
    std::size_t got = 0;
    // A frame length of 0 skips this loop and gives a frame without blocks, which is what an empty
    // write produces.
    while (got < f.n) {
      if (at + 4 > s.size()) {
        *err = "cut block length";
        return frames;
      }
      const std::uint32_t len = U32(s, at);
      at += 4;
      if (at + len > s.size()) {
        *err = "cut block";
        return frames;
      }
      f.blocks.emplace_back(s.substr(at, len));
      at += len;
      std::size_t raw = 0;
      // The raw size comes from the block's preamble, without decompressing. A block of 0 raw
      // bytes would add nothing to got, and 65536 is the largest piece the writer compresses.
      if (!::snappy::GetUncompressedLength(f.blocks.back().data(), len, &raw) || raw == 0 || raw > 65536) {
        *err = "bad block";
        return frames;
      }
      got += raw;
    }
    // The last block can carry got past f.n, which ends the loop just as an exact sum does.
    if (got != f.n) {
      *err = "blocks do not add up to the frame";
      return frames;
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

std::size_t RawLength(const std::string& block) {
  std::size_t n = 0;
  ::snappy::GetUncompressedLength(block.data(), block.size(), &n);
  return n;
}

// With fail_at 0 nothing fails and writes stays 0, since the count is behind the first condition.
// With fail_at 2 the first write succeeds; the second and later ones return err and a count of 0.
class Target : public base::ByteSink {
 public:
  explicit Target(int fail_at = 0) : fail_at_(fail_at) {}
  base::IoResult Write(std::string_view b) override {
    if (fail_at_ > 0 && ++writes >= fail_at_) return {0, err};
    out.append(b);
    return {b.size(), std::nullopt};
  }
  std::string out;
  int writes = 0;
  base::Error err{"pipe closed"};

 private:
  int fail_at_;
};

TEST(HadoopSnappy, FramesAndBlocks) {
  const std::string in = td::LogLike(70000, 1);
  struct Case {
    const char* name;
    std::vector<std::size_t> writes;
    std::vector<std::vector<std::size_t>> frames;  // raw sizes of the blocks of each frame
  };
  // One write of 70,000 needs a second block for the 4464 bytes left after 65536. The smaller
  // writes fit in one block each, and each still makes a frame of its own.
  const Case cases[] = {
      {"one write of 70,000", {70000}, {{65536, 4464}}},
      {"writes of at most 32 KiB", {32768, 32768, 4464}, {{32768}, {32768}, {4464}}},
      {"empty write", {0}, {{}}},
  };
  for (const Case& c : cases) {
    Target t;
    Writer w(t);
    std::size_t at = 0;
    for (std::size_t n : c.writes) {
      const base::IoResult r = w.Write(std::string_view(in).substr(at, n));
      EXPECT_EQ(r.n, n);
      EXPECT_FALSE(r.err);
      at += n;
    }
    ASSERT_TRUE(w.Close());
    std::string err;
    const std::vector<Frame> frames = ReadFraming(t.out, &err);
    ASSERT_EQ(err, "") << c.name;
    ASSERT_EQ(frames.size(), c.frames.size()) << c.name;
    std::string back;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].n, c.writes[i]) << c.name;
      ASSERT_EQ(frames[i].blocks.size(), c.frames[i].size()) << c.name;
      for (std::size_t k = 0; k < frames[i].blocks.size(); ++k) {
        EXPECT_EQ(RawLength(frames[i].blocks[k]), c.frames[i][k]) << c.name;
        std::string raw;
        ASSERT_TRUE(::snappy::Uncompress(frames[i].blocks[k].data(), frames[i].blocks[k].size(), &raw));
        back += raw;
      }
    }
    EXPECT_TRUE(back == in.substr(0, at)) << c.name;
  }
  Target t;
  Writer w(t);
  // The result is the frame's length, 0, with no block length after it.
  w.Write("");
  EXPECT_EQ(t.out, std::string(4, '\0'));
}

TEST(HadoopSnappy, FailedWriteCountsTheBlocksWritten) {
  const std::string in = td::Random(70000, 2);
  // The 70,000 bytes take two target writes. If the first fails, nothing is counted; if the second
  // fails, the 65536 input bytes of the first block are.
  for (int fail_at : {1, 2}) {
    Target t(fail_at);
    Writer w(t);
    const base::IoResult r = w.Write(in);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err->Is(t.err));
    EXPECT_EQ(r.n, fail_at == 1 ? 0u : 65536u);
  }
}

// python3-snappy decodes every block we frame; Debian's python modules load
// only under the system interpreter.
TEST(HadoopSnappy, PythonSnappyDecodesTheBlocks) {
  const std::string dir = td::TempDir("snappy");
  ASSERT_FALSE(dir.empty());
  const std::string in = td::LogLike(1 << 20, 7) + td::Random(70000, 8) + td::Repetitive(200000, 9);
  Target t;
  Writer w(t);
  // This write exceeds 65536 bytes, so the stream has a frame of two blocks besides those of one.
  ASSERT_EQ(w.Write(std::string_view(in).substr(0, 70000)).n, 70000u);
  for (std::size_t at = 70000; at < in.size(); at += 32768) {
    ASSERT_FALSE(w.Write(std::string_view(in).substr(at, 32768)).err);
  }
  std::string err;
  const std::vector<Frame> frames = ReadFraming(t.out, &err);
  ASSERT_EQ(err, "");
  std::string blocks;
  // The script takes the input path, the output path and then the compressed size of each block.
  // It needs the sizes to cut the joined data apart, because a raw block does not mark its own
  // end.
  std::vector<std::string> argv = {"/usr/bin/python3", "-c",
                                   "import snappy, sys\n"
                                   "data = open(sys.argv[1], 'rb').read()\n"
                                   "out, at = bytearray(), 0\n"
                                   "for n in sys.argv[3:]:\n"
                                   "    out += snappy.uncompress(data[at:at + int(n)])\n"
                                   "    at += int(n)\n"
                                   "open(sys.argv[2], 'wb').write(out)\n",
                                   dir + "/blocks", dir + "/back"};
  for (const Frame& f : frames) {
    for (const std::string& b : f.blocks) {
      blocks += b;
      argv.push_back(std::to_string(b.size()));
    }
  }
  ASSERT_TRUE(td::WriteFile(dir + "/blocks", blocks));
  const td::ToolResult r = td::RunTool(argv, "", dir);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(td::ReadFile(dir + "/back") == in);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace keelson::outputs::kiv::compress::snappy
