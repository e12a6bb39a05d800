// A whole chain as a harvester builds it, over a fixture file.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/testpaths.h"
#include "keelson/logp/capture.h"
#include "keelson/reader/filter/filter.h"
#include "keelson/reader/readfile/encoding/encoding.h"
#include "keelson/reader/readfile/limit_reader.h"
#include "keelson/reader/readfile/line_reader.h"
#include "keelson/reader/readjson/readjson.h"

namespace keelson::reader {
namespace {

// Builds the chain from the bottom up: line reader, encoding, newline stripping, JSON parsing,
// filter, and the length limit last. A line may be sent, filtered, unparsable or failed in the
// filter, and its bytes must count in each case.
TEST(Chain, LinesPassFilterOrFailAndBytesAddUp) {
  logp::Capture logs;
  const int fd = ::open(base::testpaths::InPackage("testdata/chain.log").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  base::FdSource src(fd);

  readfile::Config lc;
  lc.Codec = readfile::encoding::PlainEncoding();
  lc.Terminator = readfile::LineTerminator::AutoLineTerminator;
  // Far shorter than the JSON lines expected below, so these are put together from several reads.
  lc.BufferSize = 7;
  auto line = readfile::NewLineReader(src, lc);
  ASSERT_TRUE(line);
  std::shared_ptr<Reader> top = readfile::NewStripNewline(readfile::NewEncodeReader(*line), lc.Terminator);
  readjson::Config jc;
  jc.ParseType = "json";
  jc.DiscardOnFailure = true;
  jc.KeepOriginal = true;
  jc.IgnoreDecodingError = true;
  ASSERT_TRUE(jc.Validate());
  top = *readjson::JSONReader::New(top, jc);
  top = *filter::NewFilterReader(top, filter::Config{R"($level = "ERROR" && $code >= 500)"});
  // The limit is outermost, so the parser and the filter work on the whole line. The fourth
  // outcome is cut to 45 bytes and ends in "longer tha", while the first, at 41 bytes, stays
  // whole.
  top = readfile::NewLimitReader(top, 45);

  // What the harvester does with each outcome: skipped lines, and lines
  // whose filter failed, advance the offset like sent ones.
  std::vector<std::string> outcome;
  std::int64_t offset = 0;
  for (;;) {
    Message m;
    auto r = top->Next(m);
    // The end is tested before the sum, so nothing from that last call is added to offset.
    if (!r && r.error().Is(base::ErrEOF())) break;
    ASSERT_TRUE(r || r.error().Is(ErrLineFiltered()) || r.error().Is(ErrLineUnparsable()) ||
                r.error().Is(ErrExecLineFilter()))
        << r.error().Text();
    // Runs for the failed outcomes too, so the readers have to leave m.bytes set when they return
    // one of the three errors above.
    offset += m.bytes;
    const bool truncated = m.fields.String().find("truncated") != std::string::npos;
    outcome.push_back(r ? std::string(m.content.str()) + (truncated ? " [truncated]" : "") : r.error().Text());
  }
  EXPECT_EQ(outcome, (std::vector<std::string>{
                         R"({"level":"ERROR","code":503,"msg":"disk"})",
                         "line has been filtered",
                         "line is unparsable",
                         R"({"level":"ERROR","code":500,"msg":"longer tha [truncated])",
                         "execute line filter error",
                         "line is unparsable",
                         "line has been filtered",
                     }));
  // Everything up to the line without a terminator, which stays held.
  EXPECT_EQ(offset, static_cast<std::int64_t>(st.st_size) - 13);
  ::close(fd);
}

}  // namespace
}  // namespace keelson::reader
