// The status that answers a failure that is the caller's own error, for the handlers that
// answer failures with an HTTP status of their own.
#pragma once

#include <cstdint>
#include <exception>

namespace quarn {

// The code of a client error (EPVXClientException) from 400 to 499 (a body too large, a
// malformed length, a refused session), 400 for a body that is no multipart form where one is
// read (EMultipartError); 0 for every other failure (the server's own, answered 5xx).
int32_t ClientErrorStatus(const std::exception& E);

}  // namespace quarn
