// libFuzzer target: any bytes opened as a paged file end in an error or a
// working file, within the sanitizers' rules and without a hang; a file
// refused at open is refused as damage.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pagevault/fuzz/readpass.h"
#include "pagevault/layout.h"

namespace {

// The bytes with both meta pages' checksums made to match: nearly every
// change to a meta page would stop at its checksum otherwise, and the
// fields behind it (end markers, meta total, the lists' roots) would never
// be reached.
std::vector<std::byte> sealed(std::span<const std::byte> in) {
  std::vector<std::byte> b(in.begin(), in.end());
  auto seal = [&](std::size_t off) {
    if (off + pagevault::metaPageHeaderSize > b.size()) return;
    pagevault::metaPage m = pagevault::metaPage::From(std::span(b).subspan(off));
    m.Finalize();
    m.WriteTo(std::span(b).subspan(off));
  };
  seal(0);
  if (b.size() >= pagevault::metaPageHeaderSize) {
    const std::uint32_t ps = pagevault::metaPage::From(b).pageSize.Get();
    if (pagevault::validPageSize(ps)) seal(ps);
  }
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> bytes = std::as_bytes(std::span(data, size));
  auto check = [](const pagevault::fuzz::passResult& r) {
    if (r.openErr && !pagevault::fuzz::FromTheBytes(*r.openErr)) {
      std::fprintf(stderr, "not told as damage: %s\n", pagevault::txerr::Report(*r.openErr, true).c_str());
      std::abort();
    }
  };
  check(pagevault::fuzz::ReadPass(bytes));
  const std::vector<std::byte> s = sealed(bytes);
  if (!std::equal(s.begin(), s.end(), bytes.begin())) check(pagevault::fuzz::ReadPass(s));
  return 0;
}
