#include "tvcsdk/tvc/errors.h"

namespace tvcsdk::tvc {

std::string TvcServiceError::String() const {
  return "[Code: " + Code + "; Message: " + Message + "; RequestId: " + RequestId + "]";
}

base::Error NewTvcClientError(std::string message) {
  base::Error e(message);
  return e.WithDetail(TvcClientError{std::move(message)});
}

base::Error NewTvcClientError(std::string message, const base::Error& cause) {
  base::Error e = base::Error::WithReason(message, cause);
  return e.WithDetail(TvcClientError{std::move(message)});
}

base::Error NewTvcServiceError(std::string code, std::string message, std::string requestId, int status) {
  return ServiceErrorOf(TvcServiceError{std::move(code), std::move(message), std::move(requestId), status});
}

base::Error ServiceErrorOf(TvcServiceError e) {
  base::Error err(e.String());
  return err.WithDetail(std::move(e));
}

}  // namespace tvcsdk::tvc
