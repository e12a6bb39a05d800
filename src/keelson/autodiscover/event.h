#pragma once

// What the autodiscover bus carries: events are maps whose "config" value is
// a configuration tree held as an opaque object, and whose config id is
// "%s:%s" of their "provider" and "id".

#include <optional>
#include <string>

#include "base/value.h"
#include "keelson/common/bus/bus.h"
#include "keelson/common/config.h"

namespace keelson::autodiscover {

// A configuration tree inside an event; its text form is the masked
// rendering.
class ConfigObject final : public base::Object {
 public:
  explicit ConfigObject(common::Config cfg) : cfg_(std::move(cfg)) {}
  std::string TypeName() const override { return "*common.Config"; }
  std::optional<std::string> Text() const override;
  const common::Config& Config() const { return cfg_; }

 private:
  common::Config cfg_;
};

base::Value ConfigValue(common::Config cfg);
// The tree held by v; none when v holds no tree.
common::Config ConfigOf(const base::Value& v);

// "%s:%s" of the event's "provider" and "id"; empty when either is missing.
std::string ConfigID(const common::bus::Event& event);

// The event as log lines show it: secret values masked, trees masked.
std::string EventText(const common::bus::Event& event);

// The options that build trees from outside values: "." paths, and texts
// kept as they are, never expanded, so a value holding "${X}" stays "${X}".
const vine::OptionList& LiteralOpts();
// A tree of v under LiteralOpts, its values marking source as their origin
// (no origin when source is empty).
base::Result<common::Config> LiteralConfig(const base::Value& v, const std::string& source = "");

// Whether two trees hold the same keys with the same values at every level,
// each value of the same origin.
bool DeepEqual(const common::Config& a, const common::Config& b);

}  // namespace keelson::autodiscover
