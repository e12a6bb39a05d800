#pragma once

// What the damage tests and the fuzz target do with a file's bytes: open
// them as an in-memory file, read every page a reader can reach, then commit
// twice (a change through the write-ahead mapping with a checkpoint, an
// allocation and a free). Damage must end in an error, never in a crash, a
// read past a page or a loop.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "pagevault/file.h"
#include "pagevault/tx.h"
#include "pagevault/vfs/memfile.h"

namespace pagevault::fuzz {

struct passResult {
  bool opened = false;
  bool read = false;       // every reachable page read
  int commits = 0;         // commits that succeeded
  std::optional<base::Error> openErr;
};

// Whether a failure of a pass over an in-memory file is one its bytes
// explain: damage, or a file whose bound they set running full. The file
// layer has nothing else to fail with.
inline bool FromTheBytes(const base::Error& e) {
  return txerr::IsDamage(e) || txerr::FindKind(e, ErrKind::OutOfMemory) || txerr::FindKind(e, NoDiskSpace);
}

inline passResult ReadPass(std::span<const std::byte> bytes) {
  passResult out;
  std::vector<std::byte> init(bytes.begin(), bytes.end());
  auto f = OpenFile(std::make_unique<vfs::MemFile>("fuzz.dat", bytes.size() + 256 * 1024, std::move(init)), {});
  if (!f) {
    out.openErr = f.error();
    return out;
  }
  out.opened = true;
  {
    auto tx = (*f)->BeginReadonly();
    if (!tx) return out;
    const PageID end = std::min<PageID>((*f)->ActiveMeta().dataEndMarker.Get(), 4096);
    bool all = true;
    for (PageID id = 2; id < end; ++id) {
      auto p = tx->GetPage(id);
      if (!p) {
        all = false;
        continue;
      }
      auto b = (*p)->Bytes();
      if (!b) all = false;
    }
    if (auto r = tx->RootPage(); !r) all = false;
    out.read = all;
  }
  const std::size_t ps = (*f)->PageSize();
  std::deque<std::vector<std::byte>> bufs;
  for (int round = 0; round < 2; ++round) {
    auto tx = (*f)->BeginWith({.WALLimit = 2});
    if (!tx) break;
    const PageID end = (*f)->ActiveMeta().dataEndMarker.Get();
    if (end > 2) {
      auto p = tx->GetPage(round == 0 ? 2 : end - 1);
      if (p) {
        if (round == 0) {
          (void)(*p)->SetBytes(bufs.emplace_back(ps, std::byte{0x42}));
        } else {
          (void)(*p)->Free();
        }
      }
    }
    auto a = tx->Alloc();
    if (a) (void)(*a)->SetBytes(bufs.emplace_back(ps / 2, std::byte{0x17}));
    if (tx->Commit()) ++out.commits;
  }
  (void)(*f)->Close();
  return out;
}

}  // namespace pagevault::fuzz
