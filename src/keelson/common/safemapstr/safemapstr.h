#pragma once

// Put for dotted keys that must not lose a value in their way: a key stored
// as nested maps where a text already sits at one of its prefixes keeps that
// text under "value" of the map that takes its place, and a map already at
// the whole key keeps its entries and gets the new value under "value". So
// "a.b" = x and "a.b.c" = y give a → b → {value: x, c: y} in either order.

#include <string_view>

#include "base/value.h"
#include "keelson/common/mapstr.h"

namespace keelson::common::safemapstr {

void Put(MapStr& m, std::string_view key, base::Value value);

}  // namespace keelson::common::safemapstr
