#include "platform/thread.h"

#include <pthread.h>

#include <cstring>

namespace platform {

void SetThreadName(const char* name) {
  char buf[16];
  std::strncpy(buf, name, sizeof(buf) - 1);
  buf[sizeof(buf) - 1] = '\0';
  // Failing to name a thread changes nothing the agent does.
  (void)::pthread_setname_np(::pthread_self(), buf);
}

}  // namespace platform
