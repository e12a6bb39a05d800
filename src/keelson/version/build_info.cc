#include "keelson/version/version.h"

#ifndef SKERRY_COMMIT
#define SKERRY_COMMIT ""
#endif
#ifndef SKERRY_BUILD_TIME
#define SKERRY_BUILD_TIME ""
#endif

namespace keelson::version {

std::string_view Commit() { return SKERRY_COMMIT; }
std::string_view BuildTime() { return SKERRY_BUILD_TIME; }

}  // namespace keelson::version
