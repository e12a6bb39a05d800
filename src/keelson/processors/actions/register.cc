#include <mutex>

#include "keelson/processors/actions/actions.h"
#include "keelson/processors/actions/internal.h"
#include "keelson/processors/checks/checks.h"

namespace keelson::processors::actions {

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    using namespace checks;
    RegisterPlugin("add_fields",
                   ConfigChecked(CreateAddFields, RequireFields("fields"), AllowedFields("fields", "target", "when")));
    RegisterPlugin("add_labels",
                   ConfigChecked(CreateAddLabels, RequireFields("labels"), AllowedFields("labels", "when")));
    RegisterPlugin("add_tags",
                   ConfigChecked(CreateAddTags, RequireFields("tags"), AllowedFields("tags", "target", "when")));
    RegisterPlugin("copy_fields", ConfigChecked(NewCopyFields, RequireFields("fields")));
    RegisterPlugin("drop_event", ConfigChecked(NewDropEvent, AllowedFields("when")));
    RegisterPlugin("drop_fields",
                   ConfigChecked(NewDropFields, RequireFields("fields"), AllowedFields("fields", "when")));
    RegisterPlugin("include_fields",
                   ConfigChecked(NewIncludeFields, RequireFields("fields"), AllowedFields("fields", "when")));
    RegisterPlugin("rename", ConfigChecked(NewRenameFields, RequireFields("fields")));
    RegisterPlugin("truncate_fields", ConfigChecked(NewTruncateFields, RequireFields("fields"),
                                                    MutuallyExclusiveRequiredFields("max_bytes", "max_characters")));
    RegisterPlugin("decode_json_fields",
                   ConfigChecked(NewDecodeJSONFields, RequireFields("fields"),
                                 AllowedFields("fields", "max_depth", "overwrite_keys", "process_array", "target",
                                               "when")));
    RegisterPlugin("decode_base64_field",
                   ConfigChecked(NewDecodeBase64Field, RequireFields("field"),
                                 AllowedFields("field", "when", "ignore_missing", "fail_on_error")));
    RegisterPlugin("decompress_gzip_field",
                   ConfigChecked(NewDecompressGzipFields, RequireFields("field"),
                                 AllowedFields("field", "ignore_missing", "overwrite_keys", "fail_on_error", "when")));
  });
}

}  // namespace keelson::processors::actions
