#pragma once

// The "json" codec: the event time under "@timestamp" and the event's
// fields in one JSON object, folded through the serialisation framework
// into a buffer that is reused for every event.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/record.h"
#include "keelson/outputs/codec/codec.h"
#include "shapewire/json/writer.h"
#include "shapewire/nativetype/fold.h"

namespace keelson::outputs::codec::json {

struct Config {
  bool Pretty = false;
  bool EscapeHTML = false;
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Pretty", &Config::Pretty).Config("pretty"),
        base::Field("EscapeHTML", &Config::EscapeHTML).Config("escapehtml"),
    };
  }
};

inline Config defaultConfig() { return Config{}; }

class Encoder final : public Codec {
 public:
  Encoder(std::string version, Config config);
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  base::Result<std::string_view> Encode(std::string_view index, const drift::Event& event) override;

 private:
  void reset();

  std::string buf_;
  // The fields less a stray "@timestamp" (DocumentFields), while one event
  // is folded.
  StrayFields stray_;
  shapewire::StringSink sink_{buf_};
  std::unique_ptr<shapewire::json::Visitor> visitor_;
  std::optional<shapewire::nativetype::Iterator> folder_;
  std::string pretty_;
  std::string version_;
  Config config_;
};

// The codec the console output makes without a codec section.
std::shared_ptr<Encoder> New(std::string version, Config config);

// Re-indents compact JSON text: two blanks per level, one member or element
// per line.
base::Status Indent(std::string& out, std::string_view compact);

// True once "json" is in the codec registry; a package that relies on the
// registry calls it so that this codec is linked in.
bool Registered();

}  // namespace keelson::outputs::codec::json
