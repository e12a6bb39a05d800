/*
 * Checks the file layer against the real kernel and against made-up failures. Locks are probed
 * from outside with flock(1), from a forked process and from a second opener in the same process,
 * since an flock conflict depends on which open took the lock. Failures come in two ways:
 * FaultySyscalls replaces single calls inside the process, and fiu fails them from outside in a
 * child program named by FIU_CHILD. The lock tests wait fixed times to show that a locker is still
 * blocked, and the descriptor and library lookups read /proc, so they need Linux.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pagevault/testsupport.h"
#include "pagevault/txerr/txerr.h"
#include "pagevault/vfs/memfile.h"
#include "pagevault/vfs/posix.h"
#include "pagevault/vfs/vfs.h"
#include "platform/syserror.h"

namespace pagevault::vfs {
namespace {

using namespace std::chrono_literals;
using pagevault::testing::RunCommand;
using pagevault::testing::TempDir;
using ::testing::HasSubstr;

std::optional<Kind> kindOf(const base::Error& e) {
  const auto* info = e.Detail<ErrorInfo>();
  return info ? info->kind : std::nullopt;
}

// FD_CLOEXEC of the descriptor this process holds on path, -1 when none.
int cloexecOf(const std::string& path) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == path) {
      const int fd = std::stoi(e.path().filename().string());
      return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) ? 1 : 0;
    }
  }
  return -1;
}

// Value 12, endOfErrKind, has a text of its own in String but counts as unknown in ErrorText; 42
// is unlisted in both.
TEST(VfsKind, TextsAndOutOfRangeValues) {
  EXPECT_EQ(ErrorText(Kind::ErrOSOther), "unknown OS error");
  EXPECT_EQ(ErrorText(Kind::ErrFDLimit), "process file desciptor limit reached");
  EXPECT_EQ(ErrorText(Kind::ErrUnlockFailed), "file unlock failed");
  EXPECT_EQ(ErrorText(Kind::endOfErrKind), "unknown");
  EXPECT_EQ(String(Kind::endOfErrKind), "unknown error kind");
  EXPECT_EQ(ErrorText(static_cast<Kind>(42)), "unknown");
  EXPECT_EQ(String(static_cast<Kind>(42)), "Kind(42)");
  EXPECT_EQ(base::Sprintf("%v", Kind::ErrNoSpace), "no space or quota exhausted");

  // The record has no err, so that part and its separator drop out; the out-of-range kind still
  // adds a text.
  const base::Error k42 = MakeError({.op = "file/sync", .kind = static_cast<Kind>(42), .path = "a"});
  EXPECT_EQ(k42.Text(), "file/sync: a: unknown");
  EXPECT_EQ(MakeError({}).Text(), "no error");
}

TEST(VfsKind, ErrnoClassification) {
  // Several errnos share a kind: EFBIG counts as no space, and EWOULDBLOCK, the same number as
  // EAGAIN on Linux, as a failed lock. EIO goes to ErrOSOther, not to ErrIO.
  const std::vector<std::pair<int, Kind>> cases = {
      {EACCES, Kind::ErrPermission}, {EPERM, Kind::ErrPermission},       {EEXIST, Kind::ErrExist},
      {ENOENT, Kind::ErrNotExist},   {ENOTDIR, Kind::ErrNotExist},       {EBADF, Kind::ErrClosed},
      {ENOSPC, Kind::ErrNoSpace},    {EDQUOT, Kind::ErrNoSpace},         {EFBIG, Kind::ErrNoSpace},
      {EMFILE, Kind::ErrFDLimit},    {ENFILE, Kind::ErrFDLimit},         {EWOULDBLOCK, Kind::ErrLockFailed},
      {ENOLCK, Kind::ErrLockFailed}, {ELOOP, Kind::ErrResolvePath},      {ENAMETOOLONG, Kind::ErrResolvePath},
      {EIO, Kind::ErrOSOther},       {EINVAL, Kind::ErrOSOther},
  };
  for (const auto& [code, kind] : cases) {
    EXPECT_EQ(errKind(base::Error("ctx", platform::SysError("x", "", code))), kind) << code;
  }
  EXPECT_EQ(errKind(base::Error("no errno")), Kind::ErrOSOther);
}

TEST(PosixFile, OpenInMissingDirectoryIsNotExist) {
  TempDir dir;
  const std::string path = dir.File("missing/q.dat");
  auto f = Open(path, 0600);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "file/open: " + path + ": file does not exist: " + platform::ErrnoText(ENOENT));
  EXPECT_EQ(kindOf(f.error()), Kind::ErrNotExist);
  EXPECT_EQ(platform::ErrnoOf(*f.error().Detail<ErrorInfo>()->err), ENOENT);
  ASSERT_TRUE(txerr::FindKind(f.error(), Kind::ErrNotExist));
}

TEST(PosixFile, CreatesWithoutGroupOrWorldWriteAndReadsWritesSyncs) {
  TempDir dir;
  const std::string path = dir.File("q.dat");
  // Asks for more than Open grants: 0666 without the group and world write bits is 0644.
  auto f = Open(path, 0666);
  ASSERT_TRUE(f) << f.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(cloexecOf(path), 1);
  // Open alone leaves the side file unopened; its descriptor appears with the first Lock.
  EXPECT_EQ(cloexecOf(path + ".lock"), -1);
  File& file = **f;
  EXPECT_EQ(file.Name(), path);

  std::vector<std::byte> page(4096, std::byte{0x5a});
  // Starts one page into an empty file, which leaves a hole before it and a length of 4096 + 4096
  // = 8192.
  base::IoResult w = file.WriteAt(page, 4096);
  ASSERT_FALSE(w.err) << w.err->Text();
  EXPECT_EQ(w.n, 4096u);
  EXPECT_EQ(*file.Size(), 8192);
  ASSERT_TRUE(file.Sync(SyncFlag::SyncDataOnly));
  ASSERT_TRUE(file.Sync(SyncFlag::SyncAll));
  ASSERT_TRUE(SyncDir(path));

  std::vector<std::byte> back(100);
  // Asks for 100 bytes at 8142 where 50 remain: the count and the end-of-file error come back
  // together.
  base::IoResult r = file.ReadAt(back, 8192 - 50);
  EXPECT_EQ(r.n, 50u);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Is(base::ErrEOF()));

  auto m = file.MMap(8192);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->size(), 8192u);
  EXPECT_EQ((*m)[4096], std::byte{0x5a});
  // The map is shared: a later write shows through it.
  const std::byte one[1] = {std::byte{7}};
  ASSERT_FALSE(file.WriteAt(one, 4096).err);
  EXPECT_EQ((*m)[4096], std::byte{7});
  ASSERT_TRUE(file.MUnmap(*m));

  // mmap(2) accepts a length past the end, and reading a page wholly beyond it raises SIGBUS, so
  // the layer has to refuse even one byte too many.
  auto past = file.MMap(8193);
  ASSERT_FALSE(past);
  EXPECT_THAT(past.error().Text(), HasSubstr("file/mmap: " + path + ": unknown OS error: mmap: "));
  EXPECT_FALSE(file.MMap(0));

  ASSERT_TRUE(file.Allocate(65536));
  EXPECT_EQ(*file.Size(), 65536);
  ASSERT_TRUE(::stat(path.c_str(), &st) == 0);
  // st_blocks counts 512-byte units, so 65536 bytes need at least 128; a sparse extension would
  // reach the size but not the blocks.
  EXPECT_GE(st.st_blocks * 512, 65536);
  ASSERT_TRUE(file.Truncate(4096));
  EXPECT_EQ(*file.Size(), 4096);

  ASSERT_TRUE(file.Close());
  auto again = file.Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(kindOf(again.error()), Kind::ErrClosed);
}

// Runs `flock <lock> sleep 5` in a process group of its own and waits until
// it holds the lock; the destructor kills the group.
class FlockHolder {
 public:
  explicit FlockHolder(const std::string& lockPath) {
    // Parent and child both call setpgid, so the group exists whichever of them runs first;
    // otherwise an early Release could find no group to kill.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execlp("flock", "flock", lockPath.c_str(), "sleep", "5", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    const auto until = std::chrono::steady_clock::now() + 5s;
    // Each probe takes the lock for a moment when it is free; the holder runs without -n and just
    // waits that out. The deadline ends the loop when flock cannot start, so the caller still has
    // to check that the lock is held.
    while (RunCommand("flock -n " + lockPath + " true").status == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ~FlockHolder() { Release(); }
  // Kills the whole group because flock(1) runs sleep as a child that inherits the locked
  // descriptor; killing flock alone would leave the lock held until sleep ends.
  void Release() {
    // Lets the destructor follow an explicit Release: with pid_ 0 the kill below would hit the
    // test's own process group, and with -1 from a failed fork it would aim at process 1.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_;
};

TEST(PosixFile, SideLockAgainstAnotherProcess) {
  TempDir dir;
  const std::string path = dir.File("q.dat");
  const std::string side = path + ".lock";
  auto f = Open(path, 0600);
  ASSERT_TRUE(f);
  File& file = **f;
  // The side file is made by the first locker.
  ASSERT_TRUE(file.Lock(true, false));
  ASSERT_TRUE(file.Unlock());

  FlockHolder holder(side);
  ASSERT_NE(RunCommand("flock -n " + side + " true").status, 0) << "flock(1) did not take the lock";

  auto once = file.Lock(true, false);
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().Text(), "file/lock: " + path + ": file lock failed: file can not be locked right now");
  EXPECT_EQ(kindOf(once.error()), Kind::ErrLockFailed);

  // A blocking lock waits for the holder.
  std::atomic<bool> locked{false};
  std::thread waiter([&] {
    EXPECT_TRUE(file.Lock(true, true));
    locked = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(locked.load());
  holder.Release();
  waiter.join();
  EXPECT_TRUE(locked.load());

  // Now we hold it: flock(1) cannot take it; the side file is 0600 and stays.
  EXPECT_NE(RunCommand("flock -n " + side + " true").status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(side.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Close-on-exec matters for the lock too: a command started while it is held would otherwise
  // inherit the descriptor and could keep the lock alive after this process ends.
  EXPECT_EQ(cloexecOf(side), 1);
  // Even a blocking call fails at once here, since waiting for a lock this same file holds would
  // never end.
  auto twice = file.Lock(true, true);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "file/lock: " + path + ": file lock failed: file is already locked");

  ASSERT_TRUE(file.Unlock());
  EXPECT_EQ(RunCommand("flock -n " + side + " true").status, 0);
  EXPECT_TRUE(std::filesystem::exists(side));
  auto notLocked = file.Unlock();
  ASSERT_FALSE(notLocked);
  EXPECT_EQ(notLocked.error().Text(), "file/unlock: " + path + ": file lock failed: file is not locked");
  EXPECT_EQ(kindOf(notLocked.error()), Kind::ErrLockFailed);
}

// The side file removed by hand while a holder has it: a second opener makes
// a new side file and locks it, but the data file's own lock still keeps it
// out.
TEST(PosixFile, TheDataFileIsLockedAsWell) {
  TempDir dir;
  const std::string path = dir.File("q.dat");
  auto a = Open(path, 0600);
  auto b = Open(path, 0600);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->Lock(true, false));
  EXPECT_NE(RunCommand("flock -n " + path + " true").status, 0);
  // From here b's side lock lands on a fresh inode and succeeds, so only the flock on the data
  // file can refuse it.
  ASSERT_EQ(::unlink((path + ".lock").c_str()), 0);
  auto second = (*b)->Lock(true, false);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Text(), HasSubstr("file can not be locked right now"));
  // Refused, it holds neither lock: the new side file is free.
  EXPECT_EQ(RunCommand("flock -n " + path + ".lock true").status, 0);
  ASSERT_TRUE((*a)->Unlock());
  EXPECT_EQ(RunCommand("flock -n " + path + " true").status, 0);
  EXPECT_TRUE((*b)->Lock(true, false));
  EXPECT_NE(RunCommand("flock -n " + path + " true").status, 0);
  EXPECT_TRUE((*b)->Unlock());
}

TEST(PosixFile, BlockingLockInSecondProcessWaitsForTheHolder) {
  TempDir dir;
  const std::string path = dir.File("q.dat");
  auto f = Open(path, 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Lock(true, true));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The fork shares f's open file descriptions and with them its locks; an explicit LOCK_UN frees
  // them for both. If Unlock merely closed the parent's descriptors, the child's copies would keep
  // the lock and g would wait for ever.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto g = Open(path, 0600);
    // _exit skips the destructors and the gtest state copied by the fork, which belong to the
    // parent.
    if (!g || !(*g)->Lock(true, true)) ::_exit(1);
    const char c = 'L';
    (void)!::write(fds[1], &c, 1);
    ::_exit(0);
  }
  ::close(fds[1]);
  // With the parent's write end closed, a dead child shows up as a hangup, which makes poll return
  // 1 and not 0. A timeout thus means the child is alive and still waiting.
  pollfd p{fds[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0) << "the second process got the lock while it was held";
  ASSERT_TRUE((*f)->Unlock());
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char c = 0;
  EXPECT_EQ(::read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'L');
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST(PosixFile, SecondOpenerInTheSameProcessWaits) {
  TempDir dir;
  const std::string path = dir.File("q.dat");
  auto a = Open(path, 0600);
  auto b = Open(path, 0600);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->Lock(true, true));
  EXPECT_FALSE((*b)->Lock(true, false));
  std::atomic<bool> locked{false};
  std::thread t([&] {
    EXPECT_TRUE((*b)->Lock(true, true));
    locked = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(locked.load());
  // Closing the data file of the holder keeps the side lock (no fcntl lock).
  ASSERT_TRUE((*a)->Close());
  // Close drops the data file's lock with its descriptor, so what still holds b back is the side
  // lock.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(locked.load());
  // Unlock works after Close, and is what lets b through.
  ASSERT_TRUE((*a)->Unlock());
  t.join();
  EXPECT_TRUE(locked.load());
}

TEST(PosixFile, DestructorReleasesTheLock) {
  TempDir dir;
  const std::string path = dir.File("q.dat");
  {
    auto f = Open(path, 0600);
    // Leaves the scope with the lock held and no Unlock or Close, so only the destructor can free
    // it.
    ASSERT_TRUE(f && (*f)->Lock(true, true));
  }
  EXPECT_EQ(RunCommand("flock -n " + path + ".lock true").status, 0);
}

// Fails chosen calls: each hook, when set, replaces the real call.
class FaultySyscalls : public Syscalls {
 public:
  // An empty hook falls through to the real call, so a test sets only what it wants to fail. A
  // hook stays in force across the later steps of a test until it is replaced or set to nullptr.
  std::function<ssize_t(int, const void*, std::size_t, off_t)> pwrite;
  std::function<int(int)> fdatasync;
  std::function<int(int, int)> flock;
  std::function<int(int, off_t, off_t)> fallocate;
  std::function<int(int, off_t)> ftruncate;
  std::function<int(const char*, int, mode_t)> open;
  std::function<void*(std::size_t, int)> mmap;
  std::atomic<int> sleeps{0};

  int Open(const char* p, int fl, mode_t m) override { return open ? open(p, fl, m) : Syscalls::Open(p, fl, m); }
  ssize_t Pwrite(int fd, const void* b, std::size_t n, off_t o) override {
    return pwrite ? pwrite(fd, b, n, o) : Syscalls::Pwrite(fd, b, n, o);
  }
  int Fdatasync(int fd) override { return fdatasync ? fdatasync(fd) : Syscalls::Fdatasync(fd); }
  int Flock(int fd, int op) override { return flock ? flock(fd, op) : Syscalls::Flock(fd, op); }
  int Fallocate(int fd, off_t o, off_t l) override { return fallocate ? fallocate(fd, o, l) : Syscalls::Fallocate(fd, o, l); }
  int Ftruncate(int fd, off_t s) override { return ftruncate ? ftruncate(fd, s) : Syscalls::Ftruncate(fd, s); }
  void* Mmap(std::size_t len, int fd) override { return mmap ? mmap(len, fd) : Syscalls::Mmap(len, fd); }
  void Sleep(std::chrono::nanoseconds d) override {
    ++sleeps;
    Syscalls::Sleep(d);
  }
};

template <class R>
std::function<R()> failWith(int code) {
  return [code] {
    errno = code;
    return static_cast<R>(-1);
  };
}

class InjectedFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = Open(dir_.File("q.dat"), 0600, &sys_);
    ASSERT_TRUE(f) << f.error().Text();
    file_ = std::move(*f);
  }
  TempDir dir_;
  // Declared before file_ and so destroyed after it: the file does not own the seam and may still
  // call it from its destructor.
  FaultySyscalls sys_;
  std::unique_ptr<File> file_;
  std::vector<std::byte> page_ = std::vector<std::byte>(4096, std::byte{1});
};

TEST_F(InjectedFailure, ErrnoReachesTheKinds) {
  sys_.pwrite = [](int, const void*, std::size_t, off_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  base::IoResult w = file_->WriteAt(page_, 0);
  ASSERT_TRUE(w.err);
  EXPECT_EQ(kindOf(*w.err), Kind::ErrNoSpace);
  EXPECT_EQ(w.err->Text(), "file/write: " + file_->Name() + ": no space or quota exhausted: pwrite: " +
                               platform::ErrnoText(ENOSPC));
  EXPECT_TRUE(txerr::FindKind(*w.err, Kind::ErrNoSpace));

  sys_.fdatasync = [](int) {
    errno = EIO;
    return -1;
  };
  auto s = file_->Sync(SyncFlag::SyncDataOnly);
  ASSERT_FALSE(s);
  EXPECT_EQ(kindOf(s.error()), Kind::ErrOSOther);
  EXPECT_THAT(s.error().Text(), HasSubstr("file/sync: " + file_->Name() + ": unknown OS error: fdatasync: "));
  EXPECT_TRUE(file_->Sync(SyncFlag::SyncAll)) << "fsync is a call of its own";

  sys_.flock = [](int, int op) {
    // Lets unlocks through, so a cleanup after the refusal succeeds. LOCK_EX | LOCK_NB is 2 | 4 =
    // 6 and shares no bit with LOCK_UN, 8.
    if (op & LOCK_UN) return 0;
    errno = EWOULDBLOCK;
    return -1;
  };
  auto l = file_->Lock(true, false);
  ASSERT_FALSE(l);
  EXPECT_EQ(kindOf(l.error()), Kind::ErrLockFailed);
  EXPECT_THAT(l.error().Text(), HasSubstr("file can not be locked right now"));
  // ENOLCK does not mean that someone else holds the lock, so even a blocking Lock returns it
  // instead of waiting.
  sys_.flock = [](int, int) {
    errno = ENOLCK;
    return -1;
  };
  auto l2 = file_->Lock(true, true);
  ASSERT_FALSE(l2);
  EXPECT_EQ(kindOf(l2.error()), Kind::ErrLockFailed);
  EXPECT_THAT(l2.error().Text(), HasSubstr("flock: " + platform::ErrnoText(ENOLCK)));

  // posix_fallocate returns the error number and does not set errno, so the hook does the same.
  sys_.fallocate = [](int, off_t, off_t) { return ENOSPC; };
  auto a = file_->Allocate(1 << 20);
  ASSERT_FALSE(a);
  EXPECT_EQ(kindOf(a.error()), Kind::ErrNoSpace);
  sys_.ftruncate = [](int, off_t) {
    errno = EFBIG;
    return -1;
  };
  auto t = file_->Truncate(1 << 20);
  ASSERT_FALSE(t);
  EXPECT_EQ(kindOf(t.error()), Kind::ErrNoSpace);

  EXPECT_FALSE(file_->Truncate(0));
  sys_.ftruncate = nullptr;
  // The file is still empty, and MMap refuses a size past its end; it needs 4096 bytes before the
  // ENOMEM below can show.
  ASSERT_TRUE(file_->Truncate(4096));
  sys_.mmap = [](std::size_t, int) {
    errno = ENOMEM;
    return MAP_FAILED;
  };
  auto m = file_->MMap(4096);
  ASSERT_FALSE(m);
  EXPECT_EQ(kindOf(m.error()), Kind::ErrOSOther);
  EXPECT_THAT(m.error().Text(), HasSubstr("mmap: " + platform::ErrnoText(ENOMEM)));

  sys_.open = [](const char*, int, mode_t) {
    errno = EMFILE;
    return -1;
  };
  auto o = Open(dir_.File("other.dat"), 0600, &sys_);
  ASSERT_FALSE(o);
  EXPECT_EQ(kindOf(o.error()), Kind::ErrFDLimit);
}

// A return of 0 sets no errno and makes no progress, so retrying as after a short write could loop
// for ever. One call and a count of 0 show that the writer gives up at once; with no errno to
// classify, the kind is ErrOSOther.
TEST_F(InjectedFailure, WriteOfZeroBytesIsAnErrorNotASpin) {
  std::atomic<int> calls{0};
  sys_.pwrite = [&](int, const void*, std::size_t, off_t) -> ssize_t {
    ++calls;
    return 0;
  };
  base::IoResult w = file_->WriteAt(page_, 0);
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(kindOf(*w.err), Kind::ErrOSOther);
  EXPECT_THAT(w.err->Text(), HasSubstr("pwrite wrote no bytes"));
}

TEST_F(InjectedFailure, ShortWritesAndInterruptsAreRetried) {
  int calls = 0;
  sys_.pwrite = [&](int fd, const void* b, std::size_t n, off_t o) -> ssize_t {
    // Odd calls are interrupted and even ones write at most 1000 bytes. 4096 bytes take four
    // writes of 1000 and one of 96, each after one interrupt: 5 + 5 = 10 calls.
    if (++calls % 2 == 1) {
      errno = EINTR;
      return -1;
    }
    return ::pwrite(fd, b, std::min<std::size_t>(n, 1000), o);
  };
  base::IoResult w = file_->WriteAt(page_, 0);
  ASSERT_FALSE(w.err) << w.err->Text();
  EXPECT_EQ(w.n, 4096u);
  EXPECT_EQ(calls, 10);
  EXPECT_EQ(*file_->Size(), 4096);
}

TEST_F(InjectedFailure, AgainIsRetriedForAboutOneSecond) {
  int calls = 0;
  sys_.pwrite = [&](int fd, const void* b, std::size_t n, off_t o) -> ssize_t {
    if (++calls <= 3) {
      errno = EAGAIN;
      return -1;
    }
    return ::pwrite(fd, b, n, o);
  };
  base::IoResult ok = file_->WriteAt(page_, 0);
  ASSERT_FALSE(ok.err);
  // One pause per refusal: 1 + 2 + 4 = 7 ms before the fourth call succeeds.
  EXPECT_EQ(sys_.sleeps.load(), 3);

  sys_.pwrite = [](int, const void*, std::size_t, off_t) -> ssize_t {
    errno = EAGAIN;
    return -1;
  };
  const auto start = std::chrono::steady_clock::now();
  base::IoResult w = file_->WriteAt(page_, 0);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(w.err);
  // Doubling from 1 ms gives 127 ms after seven pauses, then 100 ms each: eight more reach 927 ms
  // and a ninth would pass the 1000 ms budget. The bound of 900 holds for either end; 3 s leaves
  // room for a slow machine.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  EXPECT_THAT(w.err->Text(), HasSubstr(platform::ErrnoText(EAGAIN)));
}

// The path of a runtime library this process has loaded, or "".
[[maybe_unused]] std::string loadedLibrary(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // The path is the last column, so it runs from the first slash to the end of the line;
    // searching from there keeps the name from matching elsewhere.
    const auto at = line.find('/');
    if (at != std::string::npos && line.find(name, at) != std::string::npos) return line.substr(at);
  }
  return "";
}

// The prefix of a command that fails the named call with errno code through
// fiu's preloaded libraries. fiu-run puts them first; under ASan their malloc
// wrapper is then called while the ASan runtime starts, before fiu has set
// it up, and the child crashes. The same libraries after the ASan runtime
// work, so a sanitized build preloads them that way itself.
std::string withFault(const std::string& fault, int code) {
  const std::string enable = "enable name=" + fault + ",failinfo=" + std::to_string(code);
#if defined(__SANITIZE_ADDRESS__)
  const std::string asan = loadedLibrary("libasan.so");
  EXPECT_FALSE(asan.empty());
  return "ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD='" + asan +
         " /usr/lib/fiu/fiu_run_preload.so /usr/lib/fiu/fiu_posix_preload.so' FIU_ENABLE='" + enable + "' ";
#else
  return "fiu-run -x -c '" + enable + "' ";
#endif
}

// The same failures from outside the process, through fiu.
TEST(FiuRun, PreloadedFailuresMapToKinds) {
  const char* child = ::getenv("FIU_CHILD");
  ASSERT_NE(child, nullptr);
  TempDir dir;
  struct Case {
    const char* op;
    const char* fault;
    int code;
    const char* kind;
  };
  const Case cases[] = {
      {"write", "posix/io/rw/pwrite", ENOSPC, "no space or quota exhausted"},
      {"sync", "posix/io/sync/fdatasync", EIO, "unknown OS error"},
      {"truncate", "posix/io/rw/ftruncate", EFBIG, "no space or quota exhausted"},
  };
  for (const Case& c : cases) {
    const std::string cmd =
        withFault(c.fault, c.code) + child + " " + dir.File(std::string(c.op) + ".dat") + " " + c.op;
    const auto r = RunCommand(cmd);
    EXPECT_EQ(r.status, 1) << cmd << "\n" << r.out;
    EXPECT_THAT(r.out, HasSubstr(std::string(c.kind) + "\t")) << c.op;
    EXPECT_THAT(r.out, HasSubstr(platform::ErrnoText(c.code))) << c.op;
  }
  // The same child without a fault shows that the failures above come from the injection and not
  // from the child or the directory.
  const auto ok = RunCommand(std::string(child) + " " + dir.File("plain.dat") + " write");
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(ok.out, "ok\n");
}

TEST(MemFile, FixedCapacityActsAsAFullDisk) {
  // 8192 bytes are two pages: the write at 4096 ends exactly at the limit and passes, the one at
  // 8192 starts there and fails.
  MemFile f("m.dat", 8192);
  std::vector<std::byte> page(4096, std::byte{3});
  ASSERT_FALSE(f.WriteAt(page, 4096).err);
  auto m = f.MMap(8192);
  ASSERT_TRUE(m);
  const std::byte* before = m->data();
  base::IoResult full = f.WriteAt(page, 8192);
  ASSERT_TRUE(full.err);
  EXPECT_EQ(kindOf(*full.err), Kind::ErrNoSpace);
  ASSERT_TRUE(f.Truncate(4096));
  ASSERT_FALSE(f.WriteAt(page, 4096).err);
  // Cutting and growing again keeps the buffer in place, so spans handed out earlier still point
  // at the file's bytes.
  EXPECT_EQ(f.MMap(8192)->data(), before) << "the bytes never move";
  ASSERT_TRUE(f.Lock(true, true));
  EXPECT_FALSE(f.Lock(true, false));
  ASSERT_TRUE(f.Unlock());
  EXPECT_FALSE(f.Unlock());
}

}  // namespace
}  // namespace pagevault::vfs
