#pragma once

// Put for dotted keys that must not lose a value in their way: a key stored
// as nested maps where a text already sits at one of its prefixes keeps that
// text under "value" of the map that takes its place, and a map already at
// the whole key keeps its entries and gets the new value under "value". So
// "a.b" = x and "a.b.c" = y give a → b → {value: x, c: y} in either order.
// A value that would nest past the bound where it lands, m itself sitting
// inside depth maps or lists, is refused first (base::CheckStorable),
// changing nothing.

#include <string_view>

#include "base/error.h"
#include "base/value.h"
#include "keelson/common/mapstr.h"

namespace keelson::common::safemapstr {

base::Status Put(MapStr& m, std::string_view key, base::Value value, int depth = 0);

}  // namespace keelson::common::safemapstr
