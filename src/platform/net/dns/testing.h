/*
 * Runs a DNS server as a child process and gives tests its loopback address. Both factories spawn
 * through the private constructor and then fill in the port: the fake reports its own through a
 * temporary file, while dnsmasq is told which one to use. A failed start is not returned as an
 * error, so a user of the fake checks that its port is not 0.
 */
#pragma once

// Test peers for the DNS client and its users: the programmable fake of
// testdata/fakedns.py and a private dnsmasq, each on 127.0.0.1 and stopped
// when the object goes.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testpaths.h"

extern char** environ;

namespace platform::net::dns::testing {

class Peer {
 public:
  // The object owns the process, and a copy would kill and reap the same pid a second time.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() {
    // The guard matters because kill with pid -1 signals every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The fake; silent ones never answer.
  static std::unique_ptr<Peer> Fake(bool silent = false) {
    const std::string script = base::testpaths::InSource("src/platform/net/dns/testdata/fakedns.py");
    static int n = 0;
    // The process id and the counter keep the file names of parallel test programs and repeated
    // calls apart.
    const std::string portFile = tmp("fakedns-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::vector<std::string> argv{"/usr/bin/python3", script, portFile};
    if (silent) argv.push_back("silent");
    auto p = std::unique_ptr<Peer>(new Peer(argv));
    // Waits about 5 seconds at most, 500 tries 10 ms apart. A failed read leaves the port at 0,
    // which keeps the loop going.
    for (int i = 0; i < 500 && p->port_ == 0; ++i) {
      std::ifstream in(portFile);
      if (!(in >> p->port_)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::remove(portFile.c_str());
    return p;
  }

  // dnsmasq holding 1.2.3.4 -> h.example with TTL 300, refusing the rest.
  static std::unique_ptr<Peer> Dnsmasq(int port) {
    std::vector<std::string> argv{"dnsmasq",
                                  "--listen-address=127.0.0.1",
                                  "--bind-interfaces",
                                  "-k",
                                  "--pid-file=",
                                  "--conf-file=/dev/null",
                                  "--port=" + std::to_string(port),
                                  "--no-resolv",
                                  "--no-hosts",
                                  "--ptr-record=4.3.2.1.in-addr.arpa,h.example",
                                  "--local-ttl=300",
                                  "--user=" + std::string(::getuid() == 0 ? "root" : "")};
    // Drops the --user argument, which is only meant for root; it has to stay last in the list for
    // this to remove the right one.
    if (::getuid() != 0) argv.pop_back();
    auto p = std::unique_ptr<Peer>(new Peer(argv));
    p->port_ = port;
    return p;
  }

 private:
  // The pointers borrow the strings in args, which must live until the spawn returns. The list
  // ends with a null pointer, as exec requires.
  explicit Peer(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // A failed spawn leaves the pid unspecified, so it is set back to -1 for the destructor.
    if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  static std::string tmp(const std::string& name) {
    const char* t = std::getenv("TMPDIR");
    return std::string(t ? t : "/tmp") + "/" + name;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace platform::net::dns::testing
