/* What the sizes of a chunked request body announce, watched as the web server reads them.
 *
 * The web server decodes a chunked body before mod_quarn's adapter reads it, and counts only
 * the bytes that came against its own bound: a chunk whose size line announces more than the
 * route's bound would be waited for until the body deadline. mod_quarn registers two filters
 * that the adapter puts on a request while it reads a chunked body, each with the adapter's
 * quarn_body_watch as its context:
 *
 *   QUARN_BODY_SIZES  an input filter under the web server's body decoder: it reads the size
 *                     lines the decoder asks for and fails the read (APR_ENOSPC) at the line
 *                     whose size takes the body to its bound, before any of its bytes come;
 *   QUARN_BODY_ERROR  an output filter at the head of the request's output: the error the
 *                     decoder raises for a framing it refuses (a malformed or overlong size
 *                     line) is taken here, its status kept, instead of the web server's own
 *                     error page being sent, and the read fails; the adapter then answers in
 *                     the route's own form.
 *
 * Pure C without the web server's headers, so that the counting is tested alone. */
#ifndef QUARN_HOSTS_APACHE_BODYWATCH_H
#define QUARN_HOSTS_APACHE_BODYWATCH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUARN_BODY_SIZES_FILTER "QUARN_BODY_SIZES"
#define QUARN_BODY_ERROR_FILTER "QUARN_BODY_ERROR"

typedef struct {
  /* The body is refused once its chunks announce this many bytes in all (0: any byte);
     negative: the sizes are not counted. */
  int64_t bound;
  /* What the size lines read so far announce in all (at most INT64_MAX). */
  int64_t announced;
  /* The size on the line being read. */
  int64_t size;
  int state;
  /* A size line took the body to its bound. */
  int past;
  /* The status of the error the decoder raised for the body's framing; 0: none. */
  int error_status;
} quarn_body_watch;

/* Counts the bytes of size lines as the decoder reads them (lines of the chunk sizes, the
   line end after each chunk's data, then the trailers after the last chunk, which are not
   counted); sets `past` at the size that takes the announced total to the bound. Answers
   `past`. */
int quarn_body_watch_lines(quarn_body_watch* w, const char* data, size_t length);

#ifdef __cplusplus
}
#endif

#endif
