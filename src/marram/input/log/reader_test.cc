/*
 * Exercises the forward and the reverse log reader against real files and pipes in a temporary
 * directory. The forward tests mostly replace sleeping with a recorder, whose hook changes the
 * file in the middle of a read, so one thread can play both writer and reader and the backoff can
 * be checked as a list of durations. The pipe and close test uses the real sleeper instead. The
 * reverse tests follow block positions by hand and then put the line-position reader on top. The
 * opened source is declared before the reader built on it, so it is destroyed after it.
 */
#include "marram/input/log/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/reader/readfile/encoding/encoding.h"
#include "keelson/reader/readfile/line_position_reader.h"

namespace marram::input::log {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A directory for one test, removed with its contents when the test's scope ends, also after a
// failed ASSERT.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/log_reader_test_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string Write(const std::string& name, const std::string& content, bool append = false) const {
    const auto p = (path / name).string();
    // The stream is a temporary, destroyed at the end of this statement. The bytes are therefore
    // in the file before the path is returned, and a read that follows can count on them.
    std::ofstream(p, append ? std::ios::app : std::ios::trunc) << content;
    return p;
  }
};

std::unique_ptr<File> Open(const std::string& path) {
  auto f = keelson::common::file::ReadOpen(path);
  EXPECT_TRUE(f) << path;
  return std::make_unique<File>(std::move(*f));
}

// Records the waits instead of sleeping; runs hook after each.
struct Waits {
  // One entry per wait, in order. The entry is added before the hook runs, so a hook that tests
  // size() == 6 acts during the sixth wait.
  std::vector<Duration> seen;
  std::function<void()> hook;
  Sleeper sleeper() {
    // The lambda keeps a pointer to this Waits, which must stay in place and outlive the reader
    // using it. Returning false tells the reader that the wait was cut short by a stop request.
    return [this](Duration d, std::stop_token st) {
      seen.push_back(d);
      if (hook) hook();
      return !st.stop_requested();
    };
  }
};

std::string ReadAll(Log& l, base::IoResult& last) {
  std::string out;
  char buf[64];
  for (;;) {
    last = l.Read(buf);
    // Bytes are kept before the error is looked at, since a read may deliver both at once. Only an
    // error ends the loop, and end of data counts as one.
    out.append(buf, last.n);
    if (last.err) return out;
  }
}

TEST(LogReaderTest, BackoffGrowsAtTheEndAndResetsOnData) {
  TempDir t;
  const auto path = t.Write("a.log", "abc");
  auto src = Open(path);
  Waits waits;
  auto l = *NewLog(*src, LogConfig{}, waits.sleeper());
  char buf[16];
  auto r = l->Read(buf);
  EXPECT_EQ(std::string(buf, r.n), "abc");
  // The data arrives during the sixth wait, so this one Read has to go through the whole backoff
  // sequence before it returns.
  waits.hook = [&] {
    if (waits.seen.size() == 6) t.Write("a.log", "de", true);
  };
  r = l->Read(buf);
  EXPECT_EQ(std::string(buf, r.n), "de");
  // The wait starts at 1s and doubles up to the 10s limit: after 8s the next would be 16s, so 10s
  // is used from then on.
  EXPECT_THAT(waits.seen, ElementsAre(1s, 2s, 4s, 8s, 10s, 10s));
  waits.hook = [&] {
    if (waits.seen.size() == 7) t.Write("a.log", "f", true);
  };
  r = l->Read(buf);
  EXPECT_EQ(std::string(buf, r.n), "f");
  // The seventh wait is back at 1s, because the read of "de" in between reset the backoff.
  EXPECT_EQ(waits.seen.back(), 1s);
  // Three bytes, then two, then one: the offset counts what was delivered over all reads.
  EXPECT_EQ(l->Offset(), 6);
}

TEST(LogReaderTest, CloseConditions) {
  TempDir t;
  // A null configure keeps the default settings, and a null act means that the settings alone must
  // end the reading.
  struct Case {
    const char* name;
    std::function<void(LogConfig&)> configure;
    std::function<void(const std::string& path)> act;  // after the first read
    const base::Error* want;
  };
  const std::vector<Case> cases = {
      {"close_eof", [](LogConfig& c) { c.CloseEOF = true; }, nullptr, &base::ErrEOF()},
      {"inactive_zero", [](LogConfig& c) { c.CloseInactive = 0s; }, nullptr, &ErrInactive()},
      {"truncated", nullptr, [](const std::string& p) { std::filesystem::resize_file(p, 1); }, &ErrFileTruncate()},
      {"renamed", [](LogConfig& c) { c.CloseRenamed = true; },
       [](const std::string& p) { std::filesystem::rename(p, p + ".1"); }, &ErrRenamed()},
      {"removed", nullptr, [](const std::string& p) { std::filesystem::remove(p); }, &ErrRemoved()},
  };
  // Each change is seen at the end of the data it meets, and as well when it
  // comes while the reader waits: it then finds the file by its size alone.
  for (const bool during_wait : {false, true}) {
    for (const auto& c : cases) {
      // Without an act nothing would happen during the wait, so these cases run only in the first
      // round.
      if (during_wait && !c.act) continue;
      const std::string name = std::string(c.name) + (during_wait ? " during a wait" : "");
      // The ".w" gives the second round its own files, so what a case left behind in the first
      // round plays no part.
      const auto path = t.Write(std::string(c.name) + (during_wait ? ".w" : "") + ".log", "line\n");
      auto src = Open(path);
      LogConfig cfg;
      if (c.configure) c.configure(cfg);
      Waits waits;
      auto l = *NewLog(*src, cfg, waits.sleeper());
      char buf[16];
      // Takes all five bytes of "line\n", which puts the reader at the end. Cutting the file to 1
      // byte then leaves its size below the offset of 5.
      ASSERT_EQ(l->Read(buf).n, 5u) << name;
      if (during_wait) {
        waits.hook = [&] {
          if (waits.seen.size() == 1) c.act(path);
        };
      } else if (c.act) {
        c.act(path);
      }
      auto r = l->Read(buf);
      ASSERT_TRUE(r.err) << name;
      EXPECT_TRUE(r.err->Is(*c.want)) << name << ": " << r.err->Text();
      // A change made before the read must be noticed without waiting, and one made during the
      // first wait right after it, with no second wait.
      EXPECT_EQ(waits.seen.size(), during_wait ? 1u : 0u) << name;
    }
  }
}

// After a wait the size decides whether to read: bytes that came meanwhile
// are read whole, in blocks smaller than they are.
TEST(LogReaderTest, AfterAWaitTheFilesSizeDecidesWhetherToRead) {
  TempDir t;
  const auto path = t.Write("a.log", "0123456789");
  auto src = Open(path);
  Waits waits;
  auto l = *NewLog(*src, LogConfig{}, waits.sleeper());
  char buf[4];
  base::IoResult last;
  std::string got;
  // A block holds 4 bytes, so the ten arrive in at least three reads. The loop stops at exactly
  // ten, because one more read would reach the end and add a wait to the count.
  while (got.size() < 10) {
    last = l->Read(buf);
    ASSERT_FALSE(last.err);
    got.append(buf, last.n);
  }
  waits.hook = [&] {
    if (waits.seen.size() == 2) t.Write("a.log", "abcdef", true);
  };
  got.clear();
  while (got.size() < 6) {
    last = l->Read(buf);
    ASSERT_FALSE(last.err);
    got.append(buf, last.n);
  }
  EXPECT_EQ(got, "abcdef");
  // Both waits come before the first new byte. The six bytes need at least two reads, and the
  // later ones must find the rest without waiting again.
  EXPECT_EQ(waits.seen.size(), 2u);
  EXPECT_EQ(l->Offset(), 16);
}

TEST(LogReaderTest, KeepsReadingARenamedFileWithoutCloseRenamed) {
  TempDir t;
  const auto path = t.Write("a.log", "one\n");
  auto src = Open(path);
  Waits waits;
  auto l = *NewLog(*src, LogConfig{}, waits.sleeper());
  char buf[16];
  ASSERT_EQ(l->Read(buf).n, 4u);
  std::filesystem::rename(path, path + ".1");
  // Appends through the new name to the file that src still holds open: a rename changes the
  // directory entry, not the open descriptor.
  waits.hook = [&] { t.Write("a.log.1", "two\n", true); };
  auto r = l->Read(buf);
  EXPECT_EQ(std::string(buf, r.n), "two\n");
  EXPECT_EQ(waits.seen.size(), 1u);
}

TEST(LogReaderTest, PipeEndsAtItsEndAndCloseEndsAWait) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Two bytes fit in the pipe's buffer, so the write returns although nobody is reading yet.
  ASSERT_EQ(::write(fds[1], "xy", 2), 2);
  ::close(fds[1]);
  Pipe pipe(keelson::common::file::File(fds[0], "pipe"));
  auto pl = *NewLog(pipe, LogConfig{});
  base::IoResult last;
  EXPECT_EQ(ReadAll(*pl, last), "xy");
  // The pipe ends with EOF although CloseEOF was not set in the configuration.
  EXPECT_TRUE(last.err->Is(base::ErrEOF()));

  TempDir t;
  auto src = Open(t.Write("a.log", ""));
  LogConfig cfg;
  // With an hour of backoff the read below can return in reasonable time only if Close interrupts
  // the wait.
  cfg.Backoff = 1h;
  auto l = *NewLog(*src, cfg);
  // Declared after the reader, so the thread is joined before the reader it closes is destroyed.
  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    l->Close();
  });
  char buf[4];
  auto r = l->Read(buf);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Is(ErrClosed()));
  // Closing is permanent: a later read reports the same error instead of waiting again.
  EXPECT_TRUE(l->Read(buf).err->Is(ErrClosed()));
}

TEST(ReverseReaderTest, ScansBackwardsInBlocks) {
  TempDir t;
  auto src = Open(t.Write("a.log", "ab\ncdefghi"));
  auto r = *NewReverseReader(*src, LogConfig{});
  char block[4];
  // The second argument is the distance from the end that was already scanned. The file has 10
  // bytes, so distance 0 with a block of 4 starts at 6, and distance 4 starts at 2.
  auto first = r->Read(block, 0);
  EXPECT_EQ(first.position, 6);
  EXPECT_EQ(std::string(block, first.filled), "fghi");
  auto second = r->Read(block, 4);
  EXPECT_EQ(second.position, 2);
  EXPECT_EQ(std::string(block, second.filled), "\ncde");
  // At distance 8 only two bytes are left, so the block starts at 0 and is filled with 2 bytes
  // instead of 4.
  auto third = r->Read(block, 8);
  EXPECT_EQ(third.position, 0);
  EXPECT_EQ(std::string(block, third.filled), "ab");
  // Distance 12 lies beyond the 10 bytes: the whole file was scanned and no further block exists.
  auto past = r->Read(block, 12);
  ASSERT_TRUE(past.err);
  EXPECT_TRUE(past.err->Is(ErrNotFindNL()));

  // Through the line-position reader: the end of the only line is 3.
  keelson::reader::readfile::Config cfg;
  cfg.Codec = keelson::reader::readfile::encoding::PlainEncoding();
  cfg.BufferSize = 4;
  cfg.Terminator = keelson::reader::readfile::LineTerminator::LineFeed;
  auto lp = *keelson::reader::readfile::NewLinePositionReader(*r, cfg);
  keelson::reader::Message msg;
  ASSERT_TRUE(lp->Next(msg));
  // The newline is the byte at index 2, so the line ends at 3, the position where the next line
  // starts.
  EXPECT_EQ(msg.offset, 3);
  EXPECT_EQ(r->Offset(), 3);
  // What is left, "cdefghi", has no terminator.
  auto st = lp->Next(msg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNotFindNL()));
}

TEST(ReverseReaderTest, EndOfDataAndPipes) {
  TempDir t;
  const auto path = t.Write("a.log", "a\n");
  auto src = Open(path);
  // Puts the source at the end of its two bytes, which leaves the reverse reader nothing to scan.
  ASSERT_TRUE(src->Seek(2, base::Whence::kStart));
  auto r = *NewReverseReader(*src, LogConfig{});
  char block[4];
  auto eof = r->Read(block, 0);
  ASSERT_TRUE(eof.err);
  EXPECT_TRUE(eof.err->Is(base::ErrEOF()));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  Pipe pipe(keelson::common::file::File(fds[0], "pipe"));
  // Scanning backwards needs seeking, which a pipe cannot do, so the refusal comes at construction
  // and not at the first read.
  auto bad = NewReverseReader(pipe, LogConfig{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "can not seek for: pipe");
}

TEST(ReverseReaderTest, RealTimeFileWaitsForALargerBatch) {
  TempDir t;
  auto src = Open(t.Write("a.log", "a\nb\n"));
  EXPECT_TRUE(judgeIsRealTimeFile(*src));
  LogConfig cfg;
  cfg.IsRealTime = true;
  cfg.Backoff = 1h;
  Waits waits;
  auto r = *NewReverseReader(*src, cfg, waits.sleeper());
  char block[8];
  auto got = r->Read(block, 0);
  EXPECT_FALSE(got.err);
  ASSERT_EQ(waits.seen.size(), 1u);
  // The recorder returns at once, so no hour passes. The check accepts a wait up to a minute
  // shorter than the full Backoff.
  EXPECT_GT(waits.seen[0], 59min);
}

}  // namespace
}  // namespace marram::input::log
