/*
 * Feeds scripted events from a file to the autodiscover bus. Register files a constructor that
 * reads the section and makes a Provider; Start launches a thread that reads the file again and
 * again from where it last stopped, and each complete line goes through publish to the bus. Stop
 * ends the thread and waits for it, and the destructor calls Stop as well.
 */
#include "marram/autodiscover/scripted/scripted.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "keelson/autodiscover/event.h"
#include "keelson/autodiscover/registry.h"
#include "keelson/logp/logp.h"
#include "platform/thread.h"
#include "vine/yaml/yaml.h"

namespace marram::autodiscover::scripted {
namespace {

namespace ad = keelson::autodiscover;
using namespace std::chrono_literals;

struct Settings {
  std::string Script;
  static constexpr auto Fields() { return std::tuple{base::Field("Script", &Settings::Script).Config("script")}; }
};

class Provider final : public ad::Provider {
 public:
  Provider(std::shared_ptr<keelson::common::bus::Bus> bus, std::string script)
      : bus_(std::move(bus)), script_(std::move(script)) {}
  ~Provider() override { Stop(); }

  // Accepts a new configuration without acting on it: the script path is fixed when the provider
  // is made.
  base::Status Reload(const keelson::common::Config&) override { return {}; }
  void Start() override {
    thread_ = std::jthread([this](std::stop_token st) { run(std::move(st)); });
  }
  // Does nothing when the thread was not started or has already been joined, so it can be called
  // again.
  void Stop() override {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  std::string String() const override { return "scripted"; }

 private:
  void run(std::stop_token st) {
    platform::SetThreadName("ad-scripted");
    // Offset just after the last complete line read. It carries over between passes, so no line is
    // published twice.
    std::streamoff done = 0;
    std::mutex mu;
    std::condition_variable_any cv;
    while (!st.stop_requested()) {
      // Opened anew on each pass, so a file that does not exist yet is simply tried again.
      std::ifstream in(script_, std::ios::binary);
      if (in) {
        in.seekg(done);
        std::string line;
        // A last line without its newline sets eof and is left for a later pass. With "{a}\n{b" in
        // the file, the first line is published and done stays at 4 until the rest of the second
        // arrives.
        while (std::getline(in, line) && !in.eof()) {
          done = in.tellg();
          publish(line);
        }
      }
      std::unique_lock lock(mu);
      // Nothing notifies cv: the wait ends after 20 ms or at once on a stop request, so Stop does
      // not sit out the pause.
      cv.wait_for(lock, st, 20ms, [] { return false; });
    }
  }

  void publish(const std::string& line) {
    // JSON is read with the YAML parser. A line that is no map is logged and skipped, and reading
    // goes on.
    auto v = vine::yaml::Parse(line);
    if (!v || !v->IsMap()) {
      keelson::logp::L().Errorf("scripted provider: line %q is no JSON object", line);
      return;
    }
    base::ValueMap m = v->AsMap();
    auto c = m.find("config");
    if (c != m.end() && c->second.IsMap()) {
      // Literal, so a ${...} in the configuration reaches the event unexpanded. If no tree can be
      // built, the plain map stays in the event.
      auto cfg = ad::LiteralConfig(c->second);
      if (cfg) c->second = ad::ConfigValue(*cfg);
    }
    bus_->Publish(keelson::common::bus::Event(std::move(m)));
  }

  std::shared_ptr<keelson::common::bus::Bus> bus_;
  std::string script_;
  std::jthread thread_;
};

}  // namespace

void Register() {
  (void)ad::GlobalRegistry().AddProvider(
      kType, [](std::shared_ptr<keelson::common::bus::Bus> bus, const std::string&,
                const keelson::common::Config& cfg) -> base::Result<std::shared_ptr<ad::Provider>> {
        Settings s;
        if (auto st = cfg.Unpack(&s); !st) return base::Unexpected(st.error());
        if (s.Script.empty()) return base::Unexpected(base::Error("scripted provider: script is required"));
        return std::make_shared<Provider>(std::move(bus), s.Script);
      });
}

}  // namespace marram::autodiscover::scripted
