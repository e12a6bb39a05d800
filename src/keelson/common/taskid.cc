/*
 * Tests an ID's length once, then its characters until one fails; the ASCII ranges are spelled
 * out, so the locale has no say.
 */
#include "keelson/common/taskid.h"

#include "base/format.h"

namespace keelson::common {

base::Status CheckTaskID(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 128;
  for (char c : id) {
    if (!ok) break;
    ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }
  if (ok) return {};
  return base::Unexpected(base::Sprintf("invalid task ID %q: it must be 1 to 128 of A-Z, a-z, 0-9, _ and -", id));
}

}  // namespace keelson::common
