#pragma once

// What the damage tests and the fuzz target do with a queue file's bytes.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "pagevault/file.h"
#include "pagevault/vfs/memfile.h"
#include "pq/queue.h"

namespace pq::fuzz {

// What became of a file: the first error of a pass that opens it, reads
// it, acknowledges half and writes more; empty when all went through.
inline std::optional<base::Error> QueuePass(std::vector<std::byte> bytes, std::uint32_t pageSize = 0) {
  const std::size_t capacity = bytes.size() + (4 << 20);
  auto f = pagevault::OpenFile(std::make_unique<pagevault::vfs::MemFile>("q.dat", capacity, std::move(bytes)),
                               {.PageSize = pageSize});
  if (!f) return f.error();
  auto d = NewStandaloneDelegate(**f);
  if (!d) return d.error();
  auto q = Queue::New(d->get(), {});
  if (!q) return q.error();
  std::optional<base::Error> first;
  auto note = [&](const base::Error& e) {
    if (!first) first = e;
  };
  auto r = (*q)->Reader();
  auto readAll = [&]() -> std::uint64_t {
    std::uint64_t n = 0;
    if (auto st = r->Begin(); !st) {
      note(st.error());
      return 0;
    }
    std::vector<std::byte> buf;
    for (int i = 0; i < 100000; ++i) {
      auto sz = r->Next();
      if (!sz) {
        note(sz.error());
        break;
      }
      if (!sz->has_value()) break;
      buf.resize(**sz);
      base::IoResult got = r->Read(buf);
      if (got.err) {
        note(*got.err);
        break;
      }
      ++n;
    }
    r->Done();
    return n;
  };
  const std::uint64_t n = readAll();
  if (n > 1) {
    if (auto st = (*q)->ACK(n / 2); !st) note(st.error());
  }
  const std::vector<std::byte> event(700, std::byte{0x5a});
  if (auto w = (*q)->Writer(); w) {
    for (int i = 0; i < 5; ++i) {
      if (!(*w)->Write(event) || !(*w)->Next()) break;
    }
    if (auto st = (*w)->Flush(); !st) note(st.error());
  } else {
    note(w.error());
  }
  readAll();
  if (auto st = (*q)->Close(); !st) note(st.error());
  return first;
}

}  // namespace pq::fuzz
