#pragma once

// The plain "udp" input: every datagram becomes one event whose "message" is
// the datagram's text and whose metadata tells whether it was cut; events
// are published on the socket's reading thread.

#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "base/error.h"
#include "base/record.h"
#include "keelson/common/config.h"
#include "keelson/logp/logp.h"
#include "marram/channel/channel.h"
#include "marram/input/input.h"
#include "marram/inputsource/udp/udp.h"

namespace marram::input::udp {

struct config {
  inputsource::udp::Config Server{.Host = "localhost:8080"};
  std::string Type = "udp";

  base::Status Validate() const { return Server.Validate(); }
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Server", &config::Server).Config(",inline"),
        base::Field("Type", &config::Type).Config("type"),
    };
  }
};

class Input final : public input::Input {
 public:
  static base::Result<std::unique_ptr<input::Input>> NewInput(const keelson::common::Config& cfg,
                                                              channel::Connector connector, const Context& ctx);
  ~Input() override;

  // Starts the server unless it runs; a failed start is tried again.
  void Run() override;
  void Stop() override;
  void Wait() override { Stop(); }
  bool Started() const;
  std::string Address() const;

 private:
  Input() = default;

  mutable std::mutex mu_;
  std::unique_ptr<inputsource::udp::Server> server_;
  bool started_ = false;
  bool stopped_ = false;
  std::shared_ptr<channel::Outleter> outlet_;
  std::shared_ptr<channel::Outleter> frames_;
  config config_;
};

// Registers "udp" in the input registry.
base::Status RegisterInput();

}  // namespace marram::input::udp
