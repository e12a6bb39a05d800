/*
 * Checks queue settings field by field and then against each other, reporting the first rule
 * broken.
 */
#include "keelson/publisher/queue/memqueue/config.h"

#include "base/format.h"

namespace keelson::publisher::queue::memqueue {

base::Status Config::Validate() const {
  // Equal values pass. A larger minimum could never gather, since pushes pause at Events.
  if (FlushMinEvents > Events) return base::Unexpected("flush.min_events must be less events");
  return {};
}

namespace {
base::Status Min(int v, int min, const char* key) {
  if (v >= min) return {};
  return base::Unexpected(base::Sprintf("requires value >= %v accessing '%s'", min, key));
}
}  // namespace

base::Status CheckConfig(const Config& c) {
  // Single-field limits come first, so Validate compares values already in range.
  if (auto st = Min(c.Events, 32, "events"); !st) return st;
  if (auto st = Min(c.FlushMinEvents, 0, "flush.min_events"); !st) return st;
  if (auto st = Min(c.PushRequestSize, 0, "push_request_size"); !st) return st;
  return c.Validate();
}

}  // namespace keelson::publisher::queue::memqueue
