// Runs one file-layer operation on a new file and prints the error's kind
// and text, for tests that fail the system calls from outside (fiu-run).
//   pagevault_vfs_fiuchild PATH write|sync|truncate|mmap

#include <cstdio>
#include <string>
#include <vector>

#include "pagevault/vfs/posix.h"

int main(int argc, char** argv) {
  using namespace pagevault::vfs;
  if (argc != 3) return 2;
  auto f = Open(argv[1], 0600);
  if (!f) {
    std::printf("open\t%s\n", f.error().Text().c_str());
    return 1;
  }
  const std::string op = argv[2];
  std::vector<std::byte> page(4096, std::byte{1});
  std::optional<base::Error> err;
  if (op == "write") {
    err = (*f)->WriteAt(page, 0).err;
  } else if (op == "sync") {
    if (auto st = (*f)->Sync(SyncFlag::SyncDataOnly); !st) err = st.error();
  } else if (op == "truncate") {
    if (auto st = (*f)->Truncate(8192); !st) err = st.error();
  } else if (op == "mmap") {
    (void)(*f)->Truncate(4096);
    auto m = (*f)->MMap(4096);
    if (!m) err = m.error();
  } else {
    return 2;
  }
  if (!err) {
    std::printf("ok\n");
    return 0;
  }
  std::string kind = "none";
  if (const auto* info = err->Detail<ErrorInfo>(); info && info->kind) kind = ErrorText(*info->kind);
  std::printf("%s\t%s\n", kind.c_str(), err->Text().c_str());
  return 1;
}
