/*
 * Tests the spool settings at two levels. The SpoolSettings tests go from YAML text through
 * ReadSettings and compare the resolved values or error text, without opening a queue. The
 * SpoolFactory tests go through the registered factory, as a pipeline would, and look at the file
 * on disk, the errors from opening it and the lock that keeps a second queue out.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/common/config.h"
#include "keelson/paths/paths.h"
#include "keelson/publisher/queue/registry.h"
#include "keelson/publisher/queue/spool/config.h"
#include "keelson/publisher/queue/spool/testsupport_test.h"

namespace keelson::publisher::queue::spool {
namespace {

using ::testing::HasSubstr;

// A parse failure is returned the same way as a settings failure, so callers see one kind of
// result; the eventer is null because nothing here acknowledges events.
base::Result<Resolved> Read(const std::string& yaml) {
  auto cfg = common::NewConfigFrom(yaml);
  if (!cfg) return base::Unexpected(cfg.error());
  return ReadSettings(*cfg, nullptr);
}

// The section holds a key that is not a spool setting, so the values checked below are the
// defaults; 104857600 is 100 << 20.
TEST(SpoolSettings, Defaults) {
  auto r = Read("task_id: t1\n");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->path, paths::Resolve("data", "spool.dat"));
  const Settings& s = r->settings;
  EXPECT_EQ(s.Mode, 0600u);
  EXPECT_EQ(s.File.MaxSize, 104857600u);
  EXPECT_EQ(s.File.PageSize, 4096u);
  EXPECT_TRUE(s.File.Prealloc);
  EXPECT_EQ(s.WriteBuffer, 1048576u);
  EXPECT_EQ(s.WriteFlushEvents, 16384u);
  EXPECT_EQ(s.WriteFlushTimeout, std::chrono::seconds(1));
  EXPECT_EQ(s.ReadFlushTimeout, std::chrono::nanoseconds(0));
  EXPECT_EQ(s.Codec, codecID::cborl);
}

// Mixes values that pass through unchanged with ones that are adjusted: the 10ms write timeout
// rises to the 100ms minimum, the -1s read timeout becomes 0, and "Json" matches despite its
// capital.
TEST(SpoolSettings, ValuesAsGiven) {
  auto r = Read(
      "file: {path: /var/q/s.dat, permissions: 0640, size: 8MiB, page_size: 16KiB, prealloc: false}\n"
      "write: {buffer_size: 64KiB, flush.events: -5, flush.timeout: 10ms, codec: Json}\n"
      "read: {flush.timeout: -1s}\n");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->path, "/var/q/s.dat");
  const Settings& s = r->settings;
  EXPECT_EQ(s.Mode, 0640u);
  EXPECT_EQ(s.File.MaxSize, 8u << 20);
  EXPECT_EQ(s.File.PageSize, 16u << 10);
  EXPECT_FALSE(s.File.Prealloc);
  EXPECT_EQ(s.WriteBuffer, 64u << 10);
  EXPECT_EQ(s.WriteFlushEvents, 0u);  // no flush by count
  EXPECT_EQ(s.WriteFlushTimeout, std::chrono::milliseconds(100));
  EXPECT_EQ(s.ReadFlushTimeout, std::chrono::nanoseconds(0));
  EXPECT_EQ(s.Codec, codecID::json);
}

TEST(SpoolSettings, Checks) {
  struct Case {
    const char* yaml;
    const char* error;  // null: accepted
  };
  // The size cases sit on both sides of the 1 MiB limit, and cases with two faults show that the
  // problems are reported together. Decimal 600 is octal 1130: owner x, group wx, and the sticky
  // bit without others' x, hence the final 'T'.
  const Case cases[] = {
      {"file.size: 1048576\n", nullptr},
      {"file.size: 1048575\n", "1 error: max size must be larger 1MiB"},
      {"file: {size: 1048576, page_size: 1048576}\n",
       "1 error: page_size (1048576) must be less then size (1048576)"},
      {"file: {size: 1000, page_size: 4096}\n",
       "2 errors: max size must be larger 1MiB; page_size (4096) must be less then size (1000)"},
      {"file.permissions: 0400\n", "1 error: file must be writable by current user"},
      {"file.permissions: 0200\n", "1 error: file must be readable by current user"},
      {"file.permissions: 0\n",
       "2 errors: file must be readable by current user; file must be writable by current user"},
      // Read as decimal: 0o1130.
      {"file.permissions: 600\n", "1 error: permissions ---x-wx--T are not regular file permissions"},
      {"file.permissions: 0600\n", nullptr},
      {"file.permissions: 0666\n", nullptr},
      {"write.codec: CBOR\n", nullptr},
      {"write.codec: ubjson\n", nullptr},
      {"write.codec: msgpack\n", "codec 'msgpack' not available"},
      // Checked by the paged file when it opens.
      {"file.page_size: 3000\n", nullptr},
  };
  for (const Case& c : cases) {
    auto r = Read(c.yaml);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(r) << c.yaml << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.yaml;
      // Matched as a substring, which leaves room for context added around the message.
      EXPECT_THAT(r.error().Text(), HasSubstr(c.error)) << c.yaml;
    }
  }
}

// Covers both letter cases of the special bits: 's' and 't' where the execute bit is also set, 'S'
// where it is not. The last value has a bit above the file type mask, which gives '?'.
TEST(SpoolSettings, ModeText) {
  EXPECT_EQ(ModeText(0600), "-rw-------");
  EXPECT_EQ(ModeText(0755 | S_IFDIR), "drwxr-xr-x");
  EXPECT_EQ(ModeText(04711), "-rws--x--x");
  EXPECT_EQ(ModeText(02640), "-rw-r-S---");
  EXPECT_EQ(ModeText(01777 | S_IFLNK), "lrwxrwxrwt");
  EXPECT_EQ(ModeText(01000000), "?---------");
}

// Runs the factory found in the registry instead of calling spool::Create directly, so
// registration is tested as well. SetUp runs before each test, which is fine because Register does
// its work once per process.
class SpoolFactory : public ::testing::Test {
 protected:
  void SetUp() override {
    Register();
    ASSERT_NE(FindFactory("spool"), nullptr);
  }
  base::Result<std::shared_ptr<Queue>> Create(const std::string& yaml) {
    auto cfg = common::NewConfigFrom(yaml);
    if (!cfg) return base::Unexpected(cfg.error());
    // With a null logger the factory falls back to its own default one.
    return FindFactory("spool")(nullptr, nullptr, *cfg);
  }
  // GoogleTest builds a new fixture for each test, so tests do not share a directory, and this
  // member outlives the queues local to a test body.
  pagevault::testing::TempDir dir_;
};

// 0666 passes the settings checks, yet the file ends up as 0644: the expectation is on the mode
// found on disk, not on the one configured.
TEST_F(SpoolFactory, CreatesTheFileWithSafeMode) {
  const std::string path = dir_.File("q.dat");
  auto q = Create("task_id: t1\nfile: {path: " + path + ", permissions: 0666, prealloc: false}\n");
  ASSERT_TRUE(q) << q.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // group and others never write
  EXPECT_TRUE((*q)->Close());
}

// 3000 is below the default maximum size, so Validate accepts it and the refusal comes from
// opening the file; the error must name the path.
TEST_F(SpoolFactory, PageSizeCheckedWhenTheFileOpens) {
  const std::string path = dir_.File("q.dat");
  auto q = Create("file: {path: " + path + ", page_size: 3000, prealloc: false}\n");
  ASSERT_FALSE(q);
  EXPECT_THAT(q.error().Text(), HasSubstr("spool queue: failed to open file at path '" + path + "'"));
}

TEST_F(SpoolFactory, RefusesBadSettingsWithoutTouchingTheFile) {
  const std::string path = dir_.File("q.dat");
  auto q = Create("file: {path: " + path + ", size: 1000, page_size: 4096}\n");
  ASSERT_FALSE(q);
  EXPECT_THAT(q.error().Text(), HasSubstr("2 errors: "));
  // access fails because the file does not exist: the settings were refused before anything was
  // created.
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

// The first queue stays open while the second is tried. The two-second bound shows that the
// attempt fails instead of waiting for the lock, and the third attempt shows that Close releases
// it.
TEST_F(SpoolFactory, SecondQueueOnTheSameFileFailsAtOnce) {
  const std::string path = dir_.File("q.dat");
  const std::string yaml = "file: {path: " + path + ", prealloc: false}\n";
  auto first = Create(yaml);
  ASSERT_TRUE(first) << first.error().Text();
  const auto start = std::chrono::steady_clock::now();
  auto second = Create(yaml);
  ASSERT_FALSE(second);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_THAT(second.error().Text(), HasSubstr("spool queue: failed to open file at path '" + path + "'"));
  EXPECT_THAT(second.error().Text(), HasSubstr("file can not be locked right now"));
  // Must come before the third Create, which would otherwise meet the same held lock.
  EXPECT_TRUE((*first)->Close());
  auto third = Create(yaml);
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_TRUE((*third)->Close());
}

}  // namespace
}  // namespace keelson::publisher::queue::spool
