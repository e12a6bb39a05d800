// The tests' kiv service as a program: it prints its endpoint on the first
// line of standard output, then one JSON line per request answered
// ({"method", "path", "query", "signature", "token"}, the last the session
// token the request carried). Arguments "AK=SK" turn on signature checks
// with those keys. Lines on standard input: "status METHOD QUERY-PART CODE
// N" answers the next N matching requests with CODE ("-" for any query);
// "slow METHOD QUERY-PART MILLIS N" answers them normally after MILLIS, or
// when the program ends; "badjson METHOD QUERY-PART 0 N" and "empty ..."
// serve them and answer success with "{not json" or an empty body; "cut
// METHOD QUERY-PART BYTES N" announces a body of 200 bytes (or the answer's
// own, when longer), sends BYTES of it and closes the connection; "trickle
// METHOD QUERY-PART MILLIS N [SIZE]" sends the answer padded to SIZE bytes
// (100000) one byte every MILLIS; "get BUCKET KEY" prints {"bucket", "key", "data"}
// with the object in base64, without "data" when there is none. It ends at
// end of input, or when a signal ends it.

#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tvcsdk/kiv/testing/fake_kiv.h"
#include "platform/base64/base64.h"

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
                                      {"signature", r.signature_error.value_or("unchecked")},
                                      {"token", r.Header("x-tvc-security-token")}}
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
    if (line.rfind("get ", 0) == 0) {
      std::string bucket, key;
      in >> op >> bucket >> key;
      nlohmann::json j = {{"bucket", bucket}, {"key", key}};
      if (auto obj = kiv.Object(bucket, key)) {
        j["data"] = platform::base64::Encode(*obj);
      }
      std::lock_guard lock(mu);
      std::cout << j.dump() << std::endl;
      continue;
    }
    if (!(in >> op >> method >> query >> code >> times)) continue;
    std::size_t size = 100000;
    in >> size;
    kt::Fault fault;
    const auto millis = std::chrono::milliseconds(code);
    if (op == "status") {
      fault = kt::Fault{kt::FaultKind::kStatus, code};
    } else if (op == "slow") {
      fault = kt::Fault{kt::FaultKind::kSlow, 200, millis};
    } else if (op == "badjson") {
      fault = kt::Fault{kt::FaultKind::kBadJSON};
    } else if (op == "empty") {
      fault = kt::Fault{kt::FaultKind::kEmptyBody};
    } else if (op == "cut") {
      fault = kt::Fault{kt::FaultKind::kCutBody, 200, {}, 200, static_cast<std::size_t>(code)};
    } else if (op == "trickle") {
      fault = kt::Fault{kt::FaultKind::kTrickle, 200, millis, size};
    } else {
      continue;
    }
    kiv.Inject(kt::Match(method, query == "-" ? "" : query), fault, times);
  }
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  printer.join();
  return 0;
}
