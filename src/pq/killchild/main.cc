// Writes numbered events into a queue file until killed, reads and
// acknowledges some of them, and reports on standard output each id that
// a flush made durable ("F <id>": every id up to it) and each id an
// acknowledgement covered ("A <id>"); "S" first, once it runs.
//
//   pq_killchild FILE SEED

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pagevault/file.h"
#include "pq/queue.h"

namespace {

void report(char kind, std::uint64_t id) {
  char line[32];
  const int n = std::snprintf(line, sizeof line, "%c %llu\n", kind, static_cast<unsigned long long>(id));
  // One write per line: the parent reads whole lines up to the kill.
  if (::write(1, line, static_cast<std::size_t>(n)) != n) std::_Exit(3);
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: pq_killchild FILE SEED");
  // Tells the parent the process is up, so the time to the kill counts from
  // here and not from a start-up that a loaded machine makes slow.
  if (::write(1, "S\n", 2) != 2) std::_Exit(3);
  std::mt19937_64 rng(std::strtoull(argv[2], nullptr, 10));
  // A kill keeps the page cache: syncs would only slow the runs down.
  auto file = pagevault::Open(argv[1], 0600, {.Sync = pagevault::SyncMode::SyncNone, .PageSize = 4096});
  if (!file) fail("open: " + file.error().Message());
  auto d = pq::NewStandaloneDelegate(**file);
  if (!d) fail("delegate: " + d.error().Message());
  pq::Settings s{.WriteBuffer = 64 << 10};
  auto q = pq::Queue::New(d->get(), s);
  if (!q) fail("queue: " + q.error().Message());
  auto w = (*q)->Writer();
  if (!w) fail("writer: " + w.error().Message());
  auto r = (*q)->Reader();
  std::vector<std::byte> ev(4096);
  std::vector<std::byte> in(4096);
  for (;;) {
    const int batch = static_cast<int>(rng() % 50) + 1;
    for (int i = 0; i < batch; ++i) {
      const std::uint64_t id = (*w)->NextID();
      const std::size_t size = 8 + rng() % 3000;
      std::memcpy(ev.data(), &id, 8);
      for (std::size_t j = 8; j < size; ++j) ev[j] = static_cast<std::byte>(id + j);
      if (!(*w)->Write(std::span(ev).first(size))) fail("write");
      if (!(*w)->Next()) fail("next");
    }
    if (auto st = (*w)->Flush(); !st) fail("flush: " + st.error().Message());
    report('F', (*w)->NextID() - 1);
    if (rng() % 2 != 0) continue;
    // Read a few events from the front and acknowledge them.
    if (!r->Begin()) fail("begin");
    std::uint64_t n = 0;
    std::uint64_t lastID = 0;
    const std::uint64_t want = rng() % 100 + 1;
    while (n < want) {
      auto sz = r->Next();
      if (!sz) fail("next: " + sz.error().Message());
      if (!sz->has_value()) break;
      base::IoResult got = r->Read(std::span(in).first(**sz));
      if (got.err || got.n != **sz) fail("read");
      std::memcpy(&lastID, in.data(), 8);
      ++n;
    }
    r->Done();
    if (n > 0) {
      if (auto st = (*q)->ACK(n); !st) fail("ack: " + st.error().Message());
      report('A', lastID);
    }
  }
}
