#pragma once

// The two kinds of failure the callers of the client branch on, carried as
// details of base::Error (err.Detail<TvcServiceError>()).

#include <string>

#include "base/error.h"

namespace tvcsdk::tvc {

// A failure on the agent's side: no answer came back, or the request could
// not be made. The error's text is the message.
struct TvcClientError {
  std::string Message;
};

// An error answer of the service.
struct TvcServiceError {
  std::string Code;
  std::string Message;
  std::string RequestId;
  int StatusCode = 0;

  // "[Code: X; Message: Y; RequestId: Z]".
  std::string String() const;
};

base::Error NewTvcClientError(std::string message);
// A client error that is also recognised as cause (Is(cause)).
base::Error NewTvcClientError(std::string message, const base::Error& cause);
base::Error NewTvcServiceError(std::string code, std::string message, std::string requestId, int status);
base::Error ServiceErrorOf(TvcServiceError e);

}  // namespace tvcsdk::tvc
