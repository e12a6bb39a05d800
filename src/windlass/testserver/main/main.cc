// The tests' lumberjack v2 server as a program: it prints its port on the
// first line of standard output, then one JSON line per window read
// ({"conn", "count", "compressed", "payloads"}) and per problem as it is
// found ({"problem"}), until SIGTERM or SIGINT.

#include <signal.h>

#include <cstdio>
#include <iostream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "windlass/testserver/server.h"

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by the server's threads

  std::mutex out;
  windlass::testserver::Server server;
  server.onWindow = [&](const windlass::testserver::Window& w) {
    nlohmann::json j = {{"conn", w.conn}, {"count", w.count}, {"compressed", w.compressed},
                        {"payloads", w.payloads}};
    std::lock_guard lock(out);
    std::cout << j.dump() << std::endl;
  };
  server.onProblem = [&](const std::string& p) {
    std::lock_guard lock(out);
    std::cout << nlohmann::json{{"problem", p}}.dump() << std::endl;
  };
  {
    std::lock_guard lock(out);
    std::cout << server.Port() << std::endl;
  }
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
