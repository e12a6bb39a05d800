#pragma once

// Test and benchmark support of the compression packages: deterministic
// corpora and a runner of the command-line peers. Not part of the product.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace keelson::outputs::kiv::compress::lzo::testdata {

// splitmix64: the same bytes for the same seed on every machine.
class Rand {
 public:
  explicit Rand(std::uint64_t seed) : s_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint64_t Below(std::uint64_t n) { return Next() % n; }

 private:
  std::uint64_t s_;
};

inline std::string Random(std::size_t n, std::uint64_t seed) {
  Rand r(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(r.Next());
  return s;
}

// Lines of an access and application log: time stamps that count up, a few
// levels, hosts and paths, numbers that vary.
inline std::string LogLike(std::size_t n, std::uint64_t seed) {
  static constexpr std::string_view kLevels[] = {"INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"};
  static constexpr std::string_view kPaths[] = {"/api/v1/items", "/api/v1/users", "/healthz", "/static/app.js",
                                                "/api/v2/orders", "/login", "/metrics"};
  static constexpr std::string_view kMethods[] = {"GET", "GET", "GET", "POST", "PUT", "DELETE"};
  static constexpr std::string_view kAgents[] = {"curl/7.88.1", "Mozilla/5.0 (X11; Linux x86_64)", "kube-probe/1.27",
                                                 "python-requests/2.28.1"};
  Rand r(seed);
  std::string s;
  s.reserve(n + 256);
  std::uint64_t ms = 1709593689000 + r.Below(1000000);
  char line[320];
  while (s.size() < n) {
    ms += r.Below(40);
    const std::uint64_t secs = ms / 1000;
    const int len = std::snprintf(
        line, sizeof line,
        "2024-03-%02d %02d:%02d:%02d.%03d %-5s [worker-%d] %s %s/%u?page=%u 10.0.%u.%u %u %ub %ums \"%s\" trace=%08x\n",
        static_cast<int>(4 + secs / 86400 % 20), static_cast<int>(secs / 3600 % 24),
        static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60), static_cast<int>(ms % 1000),
        kLevels[r.Below(6)].data(), static_cast<int>(r.Below(8)), kMethods[r.Below(6)].data(),
        kPaths[r.Below(7)].data(), static_cast<unsigned>(r.Below(100000)), static_cast<unsigned>(r.Below(20)),
        static_cast<unsigned>(r.Below(4)), static_cast<unsigned>(r.Below(256)),
        r.Below(10) == 0 ? 404u : 200u, static_cast<unsigned>(r.Below(60000)),
        static_cast<unsigned>(r.Below(900)), kAgents[r.Below(4)].data(), static_cast<unsigned>(r.Next()));
    s.append(line, static_cast<std::size_t>(len));
  }
  s.resize(n);
  return s;
}

// Runs of one byte, short patterns repeated, and patterns repeated from far
// back, with a changed byte now and then.
inline std::string Repetitive(std::size_t n, std::uint64_t seed) {
  Rand r(seed);
  std::string s;
  s.reserve(n + 4096);
  while (s.size() < n) {
    switch (r.Below(4)) {
      case 0:
        s.append(1 + r.Below(600), static_cast<char>(r.Next()));
        break;
      case 1: {
        const std::string unit = Random(1 + r.Below(12), r.Next());
        for (std::uint64_t k = 1 + r.Below(80); k > 0; --k) s += unit;
        break;
      }
      case 2:
        if (!s.empty()) {
          const std::size_t from = r.Below(s.size());
          const std::size_t len = 1 + r.Below(std::min<std::size_t>(s.size() - from, 3000));
          for (std::size_t i = 0; i < len; ++i) s.push_back(s[from + i]);
        }
        break;
      default:
        s += Random(1 + r.Below(24), r.Next());
        break;
    }
  }
  s.resize(n);
  return s;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline bool WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

struct ToolResult {
  int status = -1;  // exit status, or -1 when the program did not run
  std::string out;  // standard output and standard error
};

// Runs argv without a shell, standard input from in_path ("" for
// /dev/null), and collects what it prints.
inline ToolResult RunTool(const std::vector<std::string>& argv, const std::string& in_path, const std::string& scratch) {
  ToolResult res;
  const std::string out_path = scratch + "/tool.out";
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, in_path.empty() ? "/dev/null" : in_path.c_str(), O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    res.out = "cannot start " + argv[0];
    return res;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  res.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  res.out = ReadFile(out_path);
  return res;
}

// A fresh directory under the system's temporary directory.
inline std::string TempDir(const char* tag) {
  std::string tmpl = std::string("/tmp/skerry-") + tag + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

}  // namespace keelson::outputs::kiv::compress::lzo::testdata
