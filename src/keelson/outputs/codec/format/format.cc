/*
 * Renders each event through the configured format string into one reused buffer, and registers
 * itself as "format" during static initialisation.
 */
#include "keelson/outputs/codec/format/format.h"

namespace keelson::outputs::codec::format {

namespace {

base::Result<std::shared_ptr<Codec>> makeFormatCodec(const drift::Info&, const common::Config& settings) {
  // Unlike the json codec there is no default to fall back on, so absent settings are an error.
  if (!settings) return base::Unexpected("empty format codec configuration");
  Config cfg;
  if (auto st = settings.Unpack(&cfg); !st) return base::Unexpected(st.error());
  return std::shared_ptr<Codec>(std::make_shared<Encoder>(std::move(cfg.String)));
}

const bool kRegistered = (RegisterType("format", makeFormatCodec), true);

}  // namespace

bool Registered() { return kRegistered; }

base::Result<std::string_view> Encoder::Encode(std::string_view, const drift::Event& event) {
  // Clearing here drops the previous text, and with it the view returned last time.
  buf_.clear();
  if (auto st = Format.Eval(buf_, event); !st) return base::Unexpected(st.error());
  return std::string_view(buf_);
}

}  // namespace keelson::outputs::codec::format
