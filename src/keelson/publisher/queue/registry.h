#pragma once

// The queue type registry: queue factories filed as features in the
// namespace "keelson.queue" under their type name.

#include <string_view>

#include "keelson/publisher/queue/queue.h"

namespace keelson::publisher::queue {

inline constexpr std::string_view kNamespace = "keelson.queue";

// Files factory under name; a duplicate name or a missing factory stops the
// program (registration happens only while it starts).
void RegisterType(std::string_view name, Factory factory);

// The factory filed under name, or null.
Factory FindFactory(std::string_view name);

// The reason of a factory's failure when what the queue keeps its events in
// is held by another queue (another task, another agent): its settings are
// sound, it only cannot be opened twice.
const base::Error& ErrInUse();

}  // namespace keelson::publisher::queue
