#pragma once

// The plain "tcp" input: every frame of the TCP server becomes one event
// whose "message" is the frame's text, published on the connection's thread.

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
#include "marram/inputsource/tcp/tcp.h"

namespace marram::input::tcp {

struct config {
  inputsource::tcp::Config Server;
  std::string Type = "tcp";
  std::string LineDelimiter = "\n";

  base::Status Validate() const { return Server.Validate(); }
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Server", &config::Server).Config(",inline"),
        base::Field("Type", &config::Type).Config("type"),
        base::Field("LineDelimiter", &config::LineDelimiter).Config("line_delimiter").Validate("nonzero"),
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
  // The server's listening address while started.
  std::string Address() const;

 private:
  Input() = default;

  mutable std::mutex mu_;
  std::unique_ptr<inputsource::tcp::Server> server_;
  bool started_ = false;
  bool stopped_ = false;
  std::shared_ptr<channel::Outleter> outlet_;
  std::shared_ptr<channel::Outleter> frames_;
  config config_;
  keelson::logp::Logger log_;
};

// Registers "tcp" in the input registry.
base::Status RegisterInput();

}  // namespace marram::input::tcp
