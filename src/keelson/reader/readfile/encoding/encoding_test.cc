/*
 * Tests lookup by name, the step contract of decoders and encoders, byte-order-mark detection, and
 * the single-byte tables as compared with Node. Find runs a name's factory on a source that is
 * already at its end, and Decode pushes bytes through a new decoder with TransformAll. The
 * byte-order tests call the factories directly, because they need a real file or pipe whose
 * position matters. The comparison with Node is skipped where node cannot be run.
 */
#include "keelson/reader/readfile/encoding/encoding.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace keelson::reader::readfile::encoding {
namespace {

// At its end from the first read, which is enough for factories that do not look at the source.
struct NoSource : base::ByteSource {
  base::IoResult Read(std::span<char>) override { return {0, base::ErrEOF()}; }
};

// Gives null both for an unknown name and for a factory that fails, so a null result does not tell
// which of the two happened.
EncodingPtr Find(std::string_view name) {
  auto f = FindEncoding(name);
  if (!f) return nullptr;
  NoSource src;
  auto e = (*f)(src);
  return e ? *e : nullptr;
}

// Failures come back as text in angle brackets, so a mismatch is printed by EXPECT_EQ instead of
// ending the test.
std::string Decode(std::string_view name, std::string_view bytes) {
  EncodingPtr e = Find(name);
  if (!e) return "<not found>";
  auto d = e->NewDecoder();
  auto out = TransformAll(*d, bytes);
  return out ? *out : "<error " + out.error().Text() + ">";
}

TEST(Encoding, Lookup) {
  // These compare pointers, not behaviour. It works because the fixed encodings are single shared
  // objects.
  EXPECT_EQ(Find(""), PlainEncoding());
  EXPECT_EQ(Find("UTF-8"), ReplacingUTF8());
  EXPECT_EQ(Find("Utf8"), ReplacingUTF8());
  EXPECT_FALSE(FindEncoding("x"));
  EXPECT_FALSE(FindEncoding("utf-16-bomx"));

  // C3 opens a two-byte sequence, but 28 cannot continue it: C3 alone is replaced and the
  // parenthesis survives.
  EXPECT_EQ(Decode("utf-8", "\xC3\x28"), "\xEF\xBF\xBD\x28");
  EXPECT_EQ(Decode("plain", "\xC3\x28"), "\xC3\x28");
  // Each byte outside a valid sequence is replaced on its own.
  EXPECT_EQ(Decode("utf-8", "a\xE2\x82z\xED\xA0\x80\xE2\x82\xAC"),
            "a\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xE2\x82\xAC");
  // The literal is split before the A because A is a hex digit and would otherwise extend the \xAC
  // escape.
  EXPECT_EQ(Decode("ebcdic-1040", "\x9F\xC1\x25"), "\xE2\x82\xAC" "A\n");
  EXPECT_EQ(Decode("gbk", "\xC4\xE3\xBA\xC3"), "\xE4\xBD\xA0\xE5\xA5\xBD");

  // Our table before the standard's labels: iso8859-1 is ISO 8859-1, the
  // label ISO-8859-1 (and latin1) is windows-1252.
  EXPECT_EQ(Decode("iso8859-1", "\x80\xE9"), "\xC2\x80\xC3\xA9");
  // Spaces and capitals are accepted by the label lookup. Byte 81 has no character in glibc's
  // CP1252 and comes out as the control U+0081.
  EXPECT_EQ(Decode(" ISO-8859-1 ", "\x80\x81\x9F"), "\xE2\x82\xAC\xC2\x81\xC5\xB8");
  EXPECT_EQ(Decode("latin1", "\x80"), "\xE2\x82\xAC");
  // Bytes from 80 up move to U+F780 and on, so FF becomes U+F7FF.
  EXPECT_EQ(Decode("x-user-defined", "a\x80\xFF"), "a\xEF\x9E\x80\xEF\x9F\xBF");
  // The whole input collapses into a single U+FFFD, whatever its length.
  EXPECT_EQ(Decode("iso-2022-kr", "abc"), "\xEF\xBF\xBD");
  EXPECT_EQ(Decode("shift_jis", "\x82\xA0"), "\xE3\x81\x82");
}

TEST(Encoding, TransformStepsReportShortBuffers) {
  auto d = UTF16(Endianness::kLittle)->NewDecoder();
  char out[8];
  // One complete unit, then a lone 05: two bytes are consumed and the third is left for the next
  // step.
  Step s = d->Transform(std::span<char>(out, 8), std::string_view("h\0\x05", 3), false);
  EXPECT_EQ(s.n_src, 2u);
  ASSERT_TRUE(s.err);
  EXPECT_EQ(s.err->Text(), "transform: short source buffer");
  // A surrogate pair split after its first half waits for the second.
  s = d->Transform(std::span<char>(out, 8), std::string_view("\x3D\xD8", 2), false);
  EXPECT_TRUE(s.err && s.err->SameAs(ErrShortSrc()));
  s = d->Transform(std::span<char>(out, 8), std::string_view("\x3D\xD8\x00\xDE", 4), false);
  EXPECT_FALSE(s.err);
  EXPECT_EQ(std::string(out, s.n_dst), "\xF0\x9F\x98\x80");
  // U+20AC needs three bytes of UTF-8 and only two are free. Nothing is consumed, so the same
  // input can be offered again.
  s = d->Transform(std::span<char>(out, 2), std::string_view("\xAC\x20", 2), false);
  EXPECT_TRUE(s.err && s.err->SameAs(ErrShortDst()));
  EXPECT_EQ(s.n_src, 0u);

  auto g = Find("gbk")->NewDecoder();
  // C4 is a lead byte, so only the "a" is consumed.
  s = g->Transform(std::span<char>(out, 8), "a\xC4", false);
  EXPECT_EQ(s.n_src, 1u);
  EXPECT_TRUE(s.err && s.err->SameAs(ErrShortSrc()));

  // Encoders fail on what the target cannot hold.
  auto enc = Find("iso8859-1")->NewEncoder();
  EXPECT_FALSE(TransformAll(*enc, "\xE2\x82\xAC"));
  // A line feed need not be byte 0A in a code page, which is why terminators go through the
  // encoder.
  EXPECT_EQ(*TransformAll(*Find("ebcdic-037")->NewEncoder(), "\n"), "\x25");
  EXPECT_EQ(*TransformAll(*UTF16(Endianness::kBig)->NewEncoder(), "\n"), std::string("\0\n", 2));
}

// A temporary file holding bytes, opened for reading at a position.
class TempFile {
 public:
  TempFile(std::string_view bytes, off_t at) {
    char path[] = "/tmp/encoding_testXXXXXX";
    // mkstemp overwrites the X's, so path must be a writable array. Once unlinked, the file lives
    // only as long as the descriptor.
    fd_ = ::mkstemp(path);
    ::unlink(path);
    EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::lseek(fd_, at, SEEK_SET);
  }
  ~TempFile() { ::close(fd_); }
  int fd() const { return fd_; }
  off_t pos() const { return ::lseek(fd_, 0, SEEK_CUR); }

 private:
  int fd_;
};

TEST(Encoding, ByteOrderMarks) {
  struct Case {
    const char* name;
    std::string bytes;
    off_t at;
    const char* want;  // "le", "be" or the error text
    // Shows whether the mark was consumed (2) or the position was put back after looking.
    off_t pos_after;
  } cases[] = {
      {"utf-16-bom", "\xFF\xFE" "a\0", 0, "le", 2},
      {"utf-16-bom", "\xFE\xFF\0a", 0, "be", 2},
      {"utf-16-bom", std::string("a\0", 2), 0, "encoding: missing byte order mark", 0},
      {"utf-16le-bom", "\xFE\xFF\0a", 0, "be", 2},
      {"utf-16le-bom", std::string("a\0", 2), 0, "le", 0},
      {"utf-16be-bom", std::string("a\0", 2), 0, "be", 0},
      {"utf-16-bom", "\xFF\xFE" "a\0b\0", 4, "le", 4},  // resuming: stays where it was
      {"utf-16-bom", "a", 1, "transform: short source buffer", 1},
      {"utf-16-bom", "", 0, "EOF", 0},
  };
  for (const auto& c : cases) {
    TempFile f(c.bytes, c.at);
    base::FdSource src(f.fd());
    auto e = (*FindEncoding(c.name))(src);
    std::string got = !e ? e.error().Text()
                         : *e == UTF16(Endianness::kLittle) ? "le"
                         : *e == UTF16(Endianness::kBig)    ? "be"
                                                            : "other";
    EXPECT_EQ(got, c.want) << c.name << " " << c.bytes.size();
    EXPECT_EQ(f.pos(), c.pos_after) << c.name << " " << c.bytes.size();
  }

  int fds[2];
  // A pipe cannot seek, so even the names with a configured byte order must fail. Its write end
  // stays open and nothing is written, so a factory that read before checking would block here.
  ASSERT_EQ(::pipe(fds), 0);
  base::FdSource pipe_src(fds[0]);
  for (const char* name : {"utf-16-bom", "utf-16be-bom", "utf-16le-bom"}) {
    auto e = (*FindEncoding(name))(pipe_src);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().SameAs(ErrUnsupportedSourceTypeBOM()));
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// The standard's single-byte indexes against the decoder of Node (its
// windows-1252 decodes as ISO 8859-1, so that one is checked above). Names
// of our table, such as "macintosh", win over the labels and are not used.
TEST(Encoding, WhatwgSingleByteMatchesNode) {
  const char* labels[] = {"ibm866", "iso-8859-2", "iso-8859-3", "iso-8859-4", "iso-8859-5",
                          "iso-8859-6", "iso-8859-7", "iso-8859-8", "iso-8859-8-i", "iso-8859-10",
                          "iso-8859-13", "iso-8859-14", "iso-8859-15", "koi8-r", "koi8-u",
                          "x-mac-roman", "windows-874", "windows-1250", "windows-1251", "windows-1253",
                          "windows-1254", "windows-1255", "windows-1256", "windows-1257",
                          "windows-1258", "x-mac-cyrillic"};
  // The script prints one line per label: bytes 80 to FF decoded, as the hex of their UTF-8.
  // Labels are in single quotes because the shell command wraps the script in double quotes.
  std::string script = "const ls=[";
  for (const char* l : labels) script += std::string("'") + l + "',";
  script += "];for(const l of ls){const d=new TextDecoder(l);const b=new Uint8Array(128);"
            "for(let i=0;i<128;i++)b[i]=128+i;"
            "console.log(Buffer.from(d.decode(b)).toString('hex'))}";
  FILE* p = ::popen(("node -e \"" + script + "\" 2>/dev/null").c_str(), "r");
  if (p == nullptr) GTEST_SKIP() << "no node";
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  // popen succeeds as soon as the shell starts, so a missing node shows up only in this exit
  // status.
  if (::pclose(p) != 0) GTEST_SKIP() << "node failed";
  std::string high;
  for (int b = 128; b < 256; ++b) high += static_cast<char>(b);
  std::size_t pos = 0;
  for (const char* l : labels) {
    // Lines are matched to labels by order alone, so both loops must walk the same array.
    const std::size_t nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string want_hex = text.substr(pos, nl - pos);
    pos = nl + 1;
    std::string want;
    for (std::size_t i = 0; i + 1 < want_hex.size(); i += 2) {
      want += static_cast<char>(std::stoi(want_hex.substr(i, 2), nullptr, 16));
    }
    EXPECT_EQ(Decode(l, high), want) << l;
  }
}

}  // namespace
}  // namespace keelson::reader::readfile::encoding
