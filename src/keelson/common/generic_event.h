#pragma once

#include <vector>

#include "base/error.h"
#include "keelson/common/mapstr.h"

namespace keelson::common {

// Normalises event fields into plain maps, lists and primitives for the
// outputs: a new map in which nested maps are new maps, null entries of maps
// are dropped (nulls inside lists stay), time stamps are in UTC, objects
// become their text form or, failing that, the map their JSON form decodes
// to. Unsigned 64-bit values keep their full range. Values that cannot be
// converted become null and add an error to errors (when given); the
// normalised map is returned all the same.
MapStr ConvertToGenericEvent(const MapStr& fields, std::vector<base::Error>* errors = nullptr);

// True when fields holds only booleans, numbers and texts at its top level:
// ConvertToGenericEvent would return an equal map and no nested container.
bool IsFlatGeneric(const MapStr& fields);

// True when ConvertToGenericEvent would return an equal map and the event
// would gain nothing from the copy: no null map entry, object or zoned time
// stamp anywhere, and every nested map and list either held by this map
// alone or frozen. Reads the tree, allocates nothing.
bool IsGeneric(const MapStr& fields);

}  // namespace keelson::common
