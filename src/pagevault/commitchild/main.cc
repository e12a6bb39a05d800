// A program the tests run under strace or on a small file system: it opens a
// paged file and commits, printing what happened.
//   pagevault_commitchild commit PATH COMMITS DIRTY
//       COMMITS commits that each change DIRTY pages (after one that makes them)
//   pagevault_commitchild enospc PATH FILLER
//       commits until the file system is full, removes FILLER, commits again
//   pagevault_commitchild maxsize PATH MAXSIZE
//       opens an existing file with FlagUpdMaxSize and MAXSIZE, and closes it

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "pagevault/file.h"
#include "pagevault/tx.h"
#include "pagevault/txerr/txerr.h"

namespace {

using namespace pagevault;

// Runs one of three storage scenarios chosen on the command line and reports the outcome as
// printed lines and an exit code. The commit and enospc modes share a helper that runs one whole
// transaction; its caller's id list decides whether that transaction allocates pages or rewrites
// known ones. The enospc mode keeps one handle open across a failed commit and a later one, then
// closes it and reopens the path. Failures after argument parsing end in exit code 1, a usage
// error in 2.
constexpr std::uint32_t kPage = 4096;

// Only the low byte of n fills the page, so contents repeat every 256 values: 0 and 256 give the
// same page.
std::vector<std::byte> page(std::uint64_t n) { return std::vector<std::byte>(kPage, std::byte(n & 0xff)); }

base::Status commit(File& f, std::vector<PageID>& ids, std::size_t dirty, std::uint64_t n) {
  auto tx = f.Begin();
  if (!tx) return base::Unexpected(tx.error());
  // A deque leaves earlier elements in place as it grows, so the buffers already passed to
  // SetBytes stay valid until Commit returns.
  std::deque<std::vector<std::byte>> bufs;
  if (ids.empty()) {
    auto pages = tx->AllocN(static_cast<std::int64_t>(dirty));
    if (!pages) return base::Unexpected(pages.error());
    for (Page* p : *pages) {
      if (auto st = p->SetBytes(bufs.emplace_back(page(n))); !st) return st;
    }
    if (auto st = tx->Commit(); !st) return st;
    // Ids are recorded only once the commit has succeeded, so after a failure the list is still
    // empty and the next call allocates again.
    for (Page* p : *pages) ids.push_back(p->ID());
    return {};
  }
  for (PageID id : ids) {
    auto p = tx->GetPage(id);
    if (!p) return base::Unexpected(p.error());
    if (auto st = (*p)->SetBytes(bufs.emplace_back(page(n))); !st) return st;
  }
  return tx->Commit();
}

int commitMode(const std::string& path, int commits, std::size_t dirty) {
  auto f = Open(path, 0600, {.PageSize = kPage});
  if (!f) {
    std::printf("open failed: %s\n", txerr::Report(f.error(), true).c_str());
    return 1;
  }
  std::vector<PageID> ids;
  // The bound is inclusive because pass 0 creates the pages: COMMITS 3 runs passes 0 to 3, one
  // creating and three rewriting.
  for (int i = 0; i <= commits; ++i) {
    if (auto st = commit(**f, ids, dirty, static_cast<std::uint64_t>(i)); !st) {
      std::printf("commit failed: %s\n", txerr::Report(st.error(), true).c_str());
      return 1;
    }
  }
  std::printf("ok\n");
  return (*f)->Close() ? 0 : 1;
}

int enospcMode(const std::string& path, const std::string& filler) {
  std::uint64_t committed = 0;
  {
    auto f = Open(path, 0600, {.PageSize = kPage});
    if (!f) {
      std::printf("open failed: %s\n", txerr::Report(f.error(), true).c_str());
      return 1;
    }
    // The error is kept outside the loop so that it outlives the failed transaction, which is
    // destroyed at the end of its pass, before the next Begin on this file.
    std::optional<base::Error> full;
    for (int i = 0; i < 10000 && !full; ++i) {
      auto tx = (*f)->Begin();
      if (!tx) return 1;
      std::deque<std::vector<std::byte>> bufs;
      auto pages = tx->AllocN(8);
      if (!pages) return 1;
      for (Page* p : *pages) (void)p->SetBytes(bufs.emplace_back(page(committed + 1)));
      if (auto st = tx->Commit(); !st) {
        full = st.error();
      } else {
        ++committed;
      }
    }
    if (!full) {
      std::printf("never full\n");
      return 1;
    }
    // These flags are printed, not acted on: a commit that fails for another reason still goes on,
    // with nospace=0.
    const bool noSpace = txerr::FindKind(*full, vfs::Kind::ErrNoSpace).has_value();
    const bool commitFail = txerr::FindKind(*full, ErrKind::TxCommitFail).has_value();
    std::printf("full after %llu commits: nospace=%d commitfail=%d broken=%d\n",
                static_cast<unsigned long long>(committed), noSpace, commitFail, (*f)->Broken().has_value());
    ::unlink(filler.c_str());
    // An empty list makes the helper allocate eight new pages on the same open handle instead of
    // rewriting earlier ones.
    std::vector<PageID> ids;
    if (auto st = commit(**f, ids, 8, 99); !st) {
      std::printf("after freeing: %s\n", txerr::Report(st.error(), true).c_str());
      return 1;
    }
    ++committed;
    if (!(*f)->Close()) return 1;
  }
  auto f = Open(path, 0600, {});
  if (!f) return 1;
  auto tx = (*f)->BeginReadonly();
  if (!tx) return 1;
  // The count is this process's own tally, including the commit after the space was freed; it is
  // not read from the file.
  std::printf("recovered: reopened after %llu commits\n", static_cast<unsigned long long>(committed));
  return 0;
}

int maxsizeMode(const std::string& path, std::uint64_t maxSize) {
  auto f = Open(path, 0600, {.Flags = FlagUpdMaxSize, .MaxSize = maxSize});
  if (!f) {
    std::printf("open failed: %s\n", txerr::Report(f.error(), true).c_str());
    return 1;
  }
  // The size comes from the opened file's active meta page, not from the argument.
  std::printf("max size %llu\n", static_cast<unsigned long long>((*f)->ActiveMeta().maxSize.Get()));
  return (*f)->Close() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "commit") {
    return commitMode(argv[2], std::atoi(argv[3]), static_cast<std::size_t>(std::atoi(argv[4])));
  }
  if (argc == 4 && std::string(argv[1]) == "enospc") return enospcMode(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "maxsize") return maxsizeMode(argv[2], std::strtoull(argv[3], nullptr, 10));
  std::fprintf(stderr,
               "usage: pagevault_commitchild commit PATH COMMITS DIRTY | enospc PATH FILLER | maxsize PATH MAXSIZE\n");
  return 2;
}
