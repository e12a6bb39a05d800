/*
 * Checks the text parsers on fixed strings, and the file readers against the live /proc of the
 * test process itself, so it needs a system with /proc mounted.
 */
#include "platform/procfs/procfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/syserror.h"

namespace platform::procfs {
namespace {

TEST(Stat, NameWithBlanksAndParentheses) {
  // Kept in a variable because the parsed words point into it. The name runs from the first "(" to
  // the last ")".
  const std::string line = "42 (x) (y z)) S 1 42 42 0 -1 4194560 1 2 3 4 5 6 7 8 20 0 1 0 99 1000 10";
  auto s = ParseStat(line);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->comm, "x) (y z)");
  EXPECT_EQ(s->rest[0], "S");
  EXPECT_EQ(s->rest[19], "99");  // field 22, the start time
  EXPECT_FALSE(ParseStat("42 x S 1"));
  // Well formed, but three words after the name fall short of the 20 needed to reach the start
  // time.
  EXPECT_FALSE(ParseStat("42 (x) S 1 2"));
}

TEST(Fields, KeysWordsAndNumbers) {
  const std::string status = "Name:\tbash\nUid:\t1000\t1001\t1002\t1003\nGid: 5 6 7 8\n";
  EXPECT_EQ(FieldOf(status, "Uid"), "1000\t1001\t1002\t1003");
  EXPECT_EQ(FieldOf(status, "Gid"), "5 6 7 8");
  EXPECT_EQ(FieldOf(status, "Ui"), "");
  EXPECT_EQ(Words(FieldOf(status, "Uid")).size(), 4u);
  EXPECT_EQ(*ParseUint("18446744073709551615"), 18446744073709551615u);
  // One more than the largest 64-bit value: refused, not wrapped to 0.
  EXPECT_FALSE(ParseUint("18446744073709551616"));
  EXPECT_FALSE(ParseUint("-1"));
  EXPECT_FALSE(ParseInt(""));
  EXPECT_EQ(PidPath(7, "stat", "/host/"), "/host/proc/7/stat");
  EXPECT_EQ(PidPath(7), "/proc/7");
}

TEST(Files, BoundsErrorsAndDescriptors) {
  auto big = ReadFile("/proc/self/status", 16);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Text().find("longer than 16 bytes"), std::string::npos);
  auto missing = ReadFile("/proc/999999999/stat");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_GT(*BootTimeSeconds(), 1'000'000'000);

  auto before = OpenDescriptors(::getpid());
  ASSERT_TRUE(before);
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Both counts leave out the descriptor used for listing, so the difference is exactly the one
  // opened here.
  EXPECT_EQ(*OpenDescriptors(::getpid()), *before + 1);
  ::close(fd);
  EXPECT_EQ(*OpenDescriptors(::getpid()), *before);
}

}  // namespace
}  // namespace platform::procfs
