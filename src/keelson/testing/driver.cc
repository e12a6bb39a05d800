#include "keelson/testing/driver.h"

namespace keelson::testing {

namespace {

class Null final : public Driver {
 public:
  void Error(std::string_view, const base::Error&) override {}
  void Fatal(std::string_view, const base::Error&) override {}
  void Info(std::string_view, std::string_view) override {}
  void Result(std::string_view) override {}
  void Run(std::string_view, const std::function<void(Driver&)>& step) override { step(*this); }
  void Warn(std::string_view, std::string_view) override {}
};

}  // namespace

Driver& NullDriver() {
  static Null d;
  return d;
}

}  // namespace keelson::testing
