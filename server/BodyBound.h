// The bound a request's body is held to, as the stream that takes the body knows it.
//
// The request hands its body to the host's adapter through a stream that counts the bytes
// against the route's bound (THttpRequest::ReadBodyTo, LoadBody). An adapter that learns how
// long the body will be before its bytes come (a chunk's announced size) asks the stream for
// the bound through this interface and refuses at once what would pass it, in the same words
// as the count would.
#pragma once

#include <cstdint>

namespace quarn {

class TBodyBound {
 public:
  virtual ~TBodyBound() = default;
  // A body is refused once it brings this many bytes (0: any byte is refused); -1: it has
  // no bound.
  virtual int64_t BodyBound() const = 0;
  // Refuses the body as past its bound (the request's 413 refusal); never returns.
  [[noreturn]] virtual void RefuseBodyPastBound() = 0;
};

}  // namespace quarn
