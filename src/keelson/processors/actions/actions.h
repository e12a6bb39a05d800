#pragma once

// Field-editing processors used by every client's processing chain:
// add_fields and add_tags.

#include <string>
#include <vector>

#include "keelson/common/mapstr.h"
#include "keelson/processors/processors.h"

namespace keelson::processors::actions {

// Deep-merges fields into each event's fields; with shared the map is
// copied for every event, so that later steps may change what they get.
// "add_fields=" followed by the JSON text of the fields.
ProcessorPtr NewAddFields(common::MapStr fields, bool shared);

// Appends tags to the list under target in the event's fields (created when
// missing; a value there that is not a list leaves the event unchanged).
// "add_tags=" followed by the tags joined with ",".
ProcessorPtr NewAddTags(std::string target, std::vector<std::string> tags);

}  // namespace keelson::processors::actions
