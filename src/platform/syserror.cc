#include "platform/syserror.h"

#include <errno.h>
#include <string.h>

namespace platform {

std::string ErrnoText(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return text;
}

base::Error SysError(std::string_view op, std::string_view path, int code) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  return base::Error(std::move(msg), base::Error(ErrnoText(code)).WithDetail(Errno{code}));
}

int ErrnoOf(const base::Error& e) {
  const Errno* d = e.Detail<Errno>();
  return d ? d->code : 0;
}

bool IsNotExist(const base::Error& e) { return ErrnoOf(e) == ENOENT; }

}  // namespace platform
