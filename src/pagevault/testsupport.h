#pragma once

// Helpers for the tests of the paged file and what is built on it: a
// temporary directory, shell commands, and the independent Python reader of
// the format (testdata/pvdump.py).

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
inline std::string SourceDir() {
  const char* root = ::getenv("SKERRY_SOURCE_DIR");
  return std::string(root ? root : ".") + "/src/pagevault";
}

// pvdump.py with args, its JSON output parsed (null on failure).
inline nlohmann::json PyDump(const std::string& args) {
  const CommandResult r = RunCommand("/usr/bin/python3 " + SourceDir() + "/testdata/pvdump.py " + args);
  if (r.status != 0) return nullptr;
  return nlohmann::json::parse(r.out, nullptr, false);
}

inline bool WriteFileBytes(const std::string& path, std::span<const std::byte> bytes) {
  FILE* f = ::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = ::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return ::fclose(f) == 0 && ok;
}

}  // namespace pagevault::testing
