// The tests' kiv service as a program: it prints its endpoint on the first
// line of standard output, then one JSON line per request answered
// ({"method", "path", "query", "signature"}); objects are read back with a
// plain GET. Arguments "AK=SK" turn on signature checks with those keys.
// Lines on standard input inject faults: "status METHOD QUERY-PART CODE N"
// answers the next N matching requests with CODE. It ends at end of input,
// or when a signal ends it.

#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tvcsdk/kiv/testing/fake_kiv.h"

namespace kt = tvcsdk::kiv::testing;

int main(int argc, char** argv) {
  kt::FakeKiv kiv;
  std::map<std::string, std::string> secrets;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (const auto eq = a.find('='); eq != std::string::npos) secrets[a.substr(0, eq)] = a.substr(eq + 1);
  }
  if (!secrets.empty()) kiv.CheckSignatures(secrets);
  std::cout << kiv.Endpoint() << std::endl;

  std::mutex mu;
  std::size_t reported = 0;
  bool ended = false;
  std::thread printer([&] {
    for (;;) {
      {
        std::lock_guard lock(mu);
        const auto all = kiv.Requests();
        for (; reported < all.size(); ++reported) {
          const auto& r = all[reported];
          std::cout << nlohmann::json{{"method", r.method}, {"path", r.path}, {"query", r.query},
                                      {"signature", r.signature_error.value_or("unchecked")}}
                           .dump()
                    << std::endl;
        }
        if (ended) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string op, method, query;
    int code = 0, times = 0;
    if (in >> op >> method >> query >> code >> times && op == "status") {
      kiv.Inject(kt::Match(method, query == "-" ? "" : query), kt::Fault{kt::FaultKind::kStatus, code}, times);
    }
  }
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  printer.join();
  return 0;
}
