#include "platform/fileid.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/testpaths.h"

namespace platform {
namespace {

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// On the disk the build lives on and on tmpfs: the same answer as stat(),
// and a birth time from when the file was made.
TEST(StatWithBirthTest, AgreesWithStatAndTellsWhenTheFileWasMade) {
  for (const std::string& dir : {std::string(base::testpaths::BuildRoot()), std::string("/dev/shm")}) {
    SCOPED_TRACE(dir);
    const std::string path = dir + "/fileid-test-" + std::to_string(::getpid());
    // Birth times come from a clock that may lag by a tick.
    const std::int64_t before = NowNanos() - 100'000'000;
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    ::close(fd);
    const std::int64_t after = NowNanos();

    struct stat want {};
    ASSERT_EQ(::stat(path.c_str(), &want), 0);
    struct stat got {};
    std::optional<std::int64_t> birth;
    ASSERT_EQ(StatWithBirth(path.c_str(), &got, &birth), 0);
    ::unlink(path.c_str());
    EXPECT_EQ(got.st_dev, want.st_dev);
    EXPECT_EQ(got.st_ino, want.st_ino);
    EXPECT_EQ(got.st_mode, want.st_mode);
    EXPECT_EQ(got.st_nlink, want.st_nlink);
    EXPECT_EQ(got.st_size, 3);
    EXPECT_EQ(got.st_mtim.tv_sec, want.st_mtim.tv_sec);
    EXPECT_EQ(got.st_mtim.tv_nsec, want.st_mtim.tv_nsec);
    ASSERT_TRUE(birth) << "no birth time recorded under " << dir;
    EXPECT_GE(*birth, before);
    EXPECT_LE(*birth, after);
  }

  struct stat st {};
  std::optional<std::int64_t> birth = 1;
  errno = 0;
  EXPECT_EQ(StatWithBirth("/nonexistent/fileid-test", &st, &birth), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(birth);
}

}  // namespace
}  // namespace platform
