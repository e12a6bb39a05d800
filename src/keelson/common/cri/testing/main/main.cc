// Tests only: the container runtime stand-in and the Kubernetes API
// stand-in as one program, for tests that run the agent as a process.
//
//   skerry-cri-standin DIR [SOCKET]
//
// serves the runtime service on DIR/SOCKET (default
// run/containerd/containerd.sock) and the
// API over HTTPS, writes DIR/kubeconfig, prints "ready", then takes one
// command per line on standard input:
//   pod NAME NAMESPACE UID NODE [label=value...]
//   put ID UID CONTAINER POD NAMESPACE LOGPATH running|exited AGE_SECONDS
//   remove ID
// and answers each with "ok". It ends with its input.

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>

#include "keelson/common/cri/testing/fake_runtime.h"
#include "keelson/common/kubernetes/testing/fake_apiserver.h"

int main(int argc, char** argv) {
  using namespace keelson::common;
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: skerry-cri-standin DIR [SOCKET]\n";
    return 2;
  }
  const std::string dir = argv[1];
  cri::testing::FakeRuntime runtime(dir + "/" + (argc == 3 ? argv[2] : "run/containerd/containerd.sock"));
  kubernetes::testing::FakeAPIServer api;
  api.RequireToken("standin-token");
  api.WriteKubeConfig(dir, true, "standin-token");
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "pod") {
      kubernetes::testing::FakePod p;
      in >> p.name >> p.ns >> p.uid >> p.node;
      std::string kv;
      while (in >> kv) {
        auto eq = kv.find('=');
        if (eq != std::string::npos) p.labels[kv.substr(0, eq)] = kv.substr(eq + 1);
      }
      p.containers = {{"app", {}}};
      api.Put(p);
    } else if (cmd == "put") {
      std::string id, uid, name, pod, ns, log, state;
      long age = 0;
      in >> id >> uid >> name >> pod >> ns >> log >> state >> age;
      const auto now = std::chrono::system_clock::now() - std::chrono::seconds(age);
      runtime.Put({id, "busybox:1", state == "running" ? cri::pb::CONTAINER_RUNNING : cri::pb::CONTAINER_EXITED,
                   std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(),
                   cri::testing::PodLabels(uid, name, pod, ns), {}, log});
    } else if (cmd == "remove") {
      std::string id;
      in >> id;
      runtime.Remove(id);
    } else if (!cmd.empty()) {
      std::cout << "unknown command " << cmd << std::endl;
      continue;
    }
    std::cout << "ok" << std::endl;
  }
  return 0;
}
