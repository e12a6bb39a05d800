#pragma once

// The "format" codec: the text of an event format string.

#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "base/record.h"
#include "keelson/common/fmtstr/fmtstr.h"
#include "keelson/outputs/codec/codec.h"

namespace keelson::outputs::codec::format {

struct Config {
  common::fmtstr::EventFormatString String;
  static constexpr auto Fields() {
    return std::tuple{base::Field("String", &Config::String).Config("string").Validate("required")};
  }
};

class Encoder final : public Codec {
 public:
  explicit Encoder(common::fmtstr::EventFormatString format) : Format(std::move(format)) {}
  base::Result<std::string_view> Encode(std::string_view index, const drift::Event& event) override;

  common::fmtstr::EventFormatString Format;

 private:
  std::string buf_;
};

// True once "format" is in the codec registry; see json::Registered.
bool Registered();

}  // namespace keelson::outputs::codec::format
