// The paged file on real file systems: the order of its writes and syncs on
// an ext4 loop image (tmpfs makes fdatasync a no-op), and a full tmpfs. Both
// mount inside `unshare -m`, so nothing leaks into the host's mounts.

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "pagevault/testsupport.h"

namespace pagevault {
namespace {

using testing::RunCommand;
using testing::TempDir;

std::string Child() {
  const char* c = ::getenv("COMMIT_CHILD");
  return c ? c : "";
}

struct call {
  std::string name;
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t off = 0;
  std::string args;
};

std::vector<call> parseTrace(const std::string& path) {
  std::vector<call> out;
  std::ifstream in(path);
  std::string line;
  const std::regex pw(R"(pwrite64\((\d+), .*, (\d+), (\d+)\)\s+= \d+)");
  const std::regex other(R"((fdatasync|fsync|fallocate|flock)\((\d+)(.*)\)\s+= )");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, pw)) {
      out.push_back({"pwrite64", std::stoi(m[1]), std::stoull(m[2]), std::stoull(m[3]), ""});
    } else if (std::regex_search(line, m, other)) {
      out.push_back({m[1], std::stoi(m[2]), 0, 0, m[3]});
    }
  }
  return out;
}

TEST(System, CommitWritesAndSyncsInOrderOnExt4) {
  ASSERT_FALSE(Child().empty());
  TempDir dir;
  const std::string img = dir.File("ext4.img"), mnt = dir.File("mnt"), trace = dir.File("trace.txt");
  ASSERT_EQ(RunCommand("truncate -s 64M " + img + " && mkfs.ext4 -q -F " + img + " && mkdir " + mnt).status, 0);
  // The leak checker cannot run under ptrace.
  const auto r = RunCommand("unshare -m sh -c 'mount -o loop " + img + " " + mnt +
                            " || exit 9; ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=pwrite64,fdatasync,fsync,fallocate,flock -o " + trace +
                            " " + Child() + " commit " + mnt + "/s.dat 3 4; rc=$?; umount " + mnt + "; exit $rc' 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<call> all = parseTrace(trace);
  ASSERT_FALSE(all.empty());
  // The data file's calls and the side lock's; the directory's fsync aside.
  int dataFd = -1;
  for (const call& c : all) {
    if (c.name == "pwrite64") {
      dataFd = c.fd;
      break;
    }
  }
  std::vector<call> calls;
  for (const call& c : all) {
    if (c.fd == dataFd || c.name == "flock") calls.push_back(c);
  }

  // The locks (the side file's, then the data file's), the new file's two
  // pages and its fsync, then per commit: data pages, fdatasync, 84 bytes
  // into the inactive meta slot, fdatasync.
  std::size_t i = 0;
  while (i < calls.size() && calls[i].name != "flock") ++i;
  ASSERT_LT(i + 1, calls.size());
  EXPECT_NE(calls[i].args.find("LOCK_EX"), std::string::npos);
  EXPECT_NE(calls[i].fd, dataFd);
  EXPECT_EQ(calls[i + 1].name, "flock");
  EXPECT_EQ(calls[i + 1].fd, dataFd);
  EXPECT_NE(calls[i + 1].args.find("LOCK_EX"), std::string::npos);
  i += 2;
  ASSERT_LT(i + 1, calls.size());
  EXPECT_EQ(calls[i].name, "pwrite64");
  EXPECT_EQ(calls[i].size, 8192u);
  EXPECT_EQ(calls[i].off, 0u);
  EXPECT_EQ(calls[i + 1].name, "fsync");
  i += 2;
  std::uint64_t slot = 4096;
  int commits = 0;
  while (i < calls.size() && calls[i].name == "pwrite64") {
    SCOPED_TRACE("commit " + std::to_string(commits));
    int data = 0;
    for (; i < calls.size() && calls[i].name == "pwrite64"; ++i, ++data) {
      EXPECT_EQ(calls[i].size, 4096u);
      EXPECT_GE(calls[i].off, 8192u);
    }
    EXPECT_GE(data, 4);
    ASSERT_LT(i + 2, calls.size());
    EXPECT_EQ(calls[i].name, "fdatasync");
    EXPECT_EQ(calls[i + 1].name, "pwrite64");
    EXPECT_EQ(calls[i + 1].size, 84u);
    EXPECT_EQ(calls[i + 1].off, slot);
    EXPECT_EQ(calls[i + 2].name, "fdatasync");
    i += 3;
    slot = slot == 0 ? 4096 : 0;
    ++commits;
  }
  EXPECT_EQ(commits, 4);
  ASSERT_LT(i, calls.size());
  EXPECT_EQ(calls[i].name, "flock");
  EXPECT_NE(calls[i].args.find("LOCK_UN"), std::string::npos);
}

TEST(System, FullFileSystemFailsTheCommitAndRecovers) {
  ASSERT_FALSE(Child().empty());
  TempDir dir;
  const std::string mnt = dir.File("mnt");
  ASSERT_EQ(RunCommand("mkdir " + mnt).status, 0);
  const auto r = RunCommand("unshare -m sh -c 'mount -t tmpfs -o size=512k tmpfs " + mnt + " || exit 9; head -c 196608 " +
                            "/dev/zero > " + mnt + "/filler; " + Child() + " enospc " + mnt + "/f.dat " + mnt +
                            "/filler; rc=$?; umount " + mnt + "; exit $rc' 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("nospace=1 commitfail=1 broken=0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("recovered"), std::string::npos) << r.out;
}


// A shrink whose new limit lies above both end markers gives nothing back:
// it writes the new meta page and syncs it, nothing else.
TEST(System, ShrinkAboveTheEndMarkersWritesOnlyTheMetaPage) {
  ASSERT_FALSE(Child().empty());
  TempDir dir;
  const std::string path = dir.File("m.dat");
  {
    auto f = Open(path, 0600, {.MaxSize = 4 << 20, .PageSize = 4096});
    ASSERT_TRUE(f);
    auto tx = (*f)->Begin();
    std::vector<std::byte> b(4096, std::byte{1});
    auto pages = tx->AllocN(1);
    ASSERT_TRUE(pages);
    ASSERT_TRUE(pages->front()->SetBytes(b));
    ASSERT_TRUE(tx->Commit());
  }
  const std::string trace = dir.File("trace");
  const auto r = RunCommand("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=pwrite64,fdatasync,fsync,fallocate -o " +
                            trace + " " + Child() + " maxsize " + path + " 2097152 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "max size 2097152\n");
  const std::vector<call> calls = parseTrace(trace);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "pwrite64");
  EXPECT_EQ(calls[0].size, metaPageHeaderSize);
  EXPECT_TRUE(calls[0].off == 0 || calls[0].off == 4096) << calls[0].off;
  EXPECT_EQ(calls[1].name, "fdatasync");
  EXPECT_EQ(calls[1].fd, calls[0].fd);
}

}  // namespace
}  // namespace pagevault
