#pragma once

// Reading the hints an autodiscover event carries: a map under the event
// key "hints", read by dotted paths "<prefix>.<name>".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keelson/common/mapstr.h"

namespace keelson::autodiscover::builder {

// The hint when it is a text, else "".
std::string GetHintString(const common::MapStr& hints, std::string_view prefix, std::string_view name);
// The hint when it is a map, else a null map.
common::MapStr GetHintMapStr(const common::MapStr& hints, std::string_view prefix, std::string_view name);
// The text hint split at every ",", blanks trimmed from each piece; empty
// when the hint is.
std::vector<std::string> GetHintAsList(const common::MapStr& hints, std::string_view prefix, std::string_view name);
// The "raw" hint as JSON: a list of objects when it starts with "[", else
// one object. Empty, with a debug line, when it does not decode.
std::vector<common::MapStr> GetHintAsConfigs(const common::MapStr& hints, std::string_view prefix);
// The map hint's values: those under whole decimal keys as maps in the keys'
// text order (so "10" before "2"), then {key: value} for every other key.
std::vector<common::MapStr> GetConfigs(const common::MapStr& hints, std::string_view prefix, std::string_view name);
// The "enabled" hint read as a boolean text; false when missing or unreadable.
bool IsEnabled(const common::MapStr& hints, std::string_view prefix);
// The negation of a readable "enabled" hint, else a readable "disable" hint,
// else false.
bool IsDisabled(const common::MapStr& hints, std::string_view prefix);

// "1", "t", "T", "TRUE", "true", "True" and the false forms; none otherwise.
std::optional<bool> ParseBoolText(std::string_view s);

}  // namespace keelson::autodiscover::builder
