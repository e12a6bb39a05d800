#pragma once

// The field actions (add_fields, add_labels, add_tags, copy_fields,
// drop_event, drop_fields, include_fields, rename, truncate_fields) and the
// decoding processors (decode_json_fields, decode_base64_field,
// decompress_gzip_field, extract_field).
//
// Every Run keeps its per-event state on its own stack, so one instance
// serves any number of threads at once. With fail_on_error a failed step
// gives the event back as it was through an undo journal (edit::Journal), not
// through a copy taken before every event.

#include <string>
#include <vector>

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/common/mapstr.h"
#include "keelson/processors/processors.h"

namespace keelson::processors::actions {

// Deep-merges fields into each event's fields. The processor keeps a frozen
// copy of them, which every event shares: a later step that writes into one
// of these maps writes into that event's own copy of it.
// "add_fields=" followed by the JSON text of the fields.
ProcessorPtr NewAddFields(common::MapStr fields);

// Appends tags to the list under target in the event's fields (created when
// missing; a value there that is not a list leaves the event unchanged).
// "add_tags=" followed by the tags joined with ",".
ProcessorPtr NewAddTags(std::string target, std::vector<std::string> tags);

// The constructors of the registered names, without key checks and without
// `when` (the script module calls them directly).
base::Result<ProcessorPtr> CreateAddFields(const common::Config& section);
base::Result<ProcessorPtr> NewCopyFields(const common::Config& section);
base::Result<ProcessorPtr> NewRenameFields(const common::Config& section);
base::Result<ProcessorPtr> NewTruncateFields(const common::Config& section);
base::Result<ProcessorPtr> NewDecodeJSONFields(const common::Config& section);
base::Result<ProcessorPtr> NewDecodeBase64Field(const common::Config& section);

// extract_field is never registered: `field`, `separator`, `index` (among the
// non-empty parts) and `target`.
base::Result<ProcessorPtr> NewExtractField(const common::Config& section);

// Files the names above (but extract_field) in the processor registry with
// their key checks, in the order of the field actions then the decoders.
// Only the first call registers.
void Register();

}  // namespace keelson::processors::actions
