#pragma once

// Helpers for the tests of the paged file and what is built on it: a
// temporary directory, shell commands, and the independent Python reader of
// the format (testdata/pvdump.py).

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testpaths.h"

namespace pagevault::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pagevault-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (p != nullptr) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct CommandResult {
  int status = -1;  // exit status, or -1 when the command did not exit normally
  std::string out;
};

inline CommandResult RunCommand(const std::string& cmd) {
  CommandResult r;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  const int st = ::pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The directory of the paged file's sources, where testdata/ lives.
inline std::string SourceDir() { return base::testpaths::InSource("src/pagevault"); }

// pvdump.py with args, its JSON output parsed (null on failure).
inline nlohmann::json PyDump(const std::string& args) {
  const CommandResult r = RunCommand("/usr/bin/python3 " + SourceDir() + "/testdata/pvdump.py " + args);
  if (r.status != 0) return nullptr;
  return nlohmann::json::parse(r.out, nullptr, false);
}

inline bool WriteFileBytes(const std::string& path, std::span<const std::byte> bytes) {
  FILE* f = ::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = bytes.empty() || ::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return ::fclose(f) == 0 && ok;
}

}  // namespace pagevault::testing

#include "pagevault/file.h"
#include "pagevault/tx.h"
#include "pagevault/txerr/txerr.h"

namespace pagevault::testing {

// A page of n bytes of v.
inline std::vector<std::byte> Bytes(std::size_t n, unsigned char v) { return std::vector<std::byte>(n, std::byte{v}); }

// The first bytes of a page as text, up to its first zero byte.
inline std::string Text(std::span<const std::byte> b) {
  std::string s;
  for (std::byte c : b) {
    if (c == std::byte{0}) break;
    s.push_back(static_cast<char>(c));
  }
  return s;
}
inline std::vector<std::byte> TextPage(std::size_t pageSize, const std::string& s) {
  std::vector<std::byte> b(pageSize, std::byte{0});
  std::memcpy(b.data(), s.data(), std::min(s.size(), pageSize));
  return b;
}

// The kind of the first paged-file error of e's walk that has one.
inline std::optional<ErrKind> KindOf(const base::Error& e) {
  auto found = txerr::FindKindIf(e, [](const txerr::Kind& k) { return k.IsA<ErrKind>(); });
  if (!found) return std::nullopt;
  return InfoOf(*found)->kind->As<ErrKind>();
}
inline bool HasKind(const base::Error& e, ErrKind k) { return txerr::FindKind(e, k).has_value(); }

}  // namespace pagevault::testing
