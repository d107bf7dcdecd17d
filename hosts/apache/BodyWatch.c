#include "hosts/apache/BodyWatch.h"

enum {
  WATCH_LINE_START = 0, /* a size line, or the line end after a chunk's data */
  WATCH_DIGITS,         /* in the size's hexadecimal digits */
  WATCH_REST,           /* after the size (extensions, blanks) up to the line end */
  WATCH_TRAILERS        /* the last chunk was announced: nothing more is counted */
};

static int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* The size line's size is complete. */
static void size_ends(quarn_body_watch* w) {
  if (w->size == 0) return;
  w->announced = w->size > INT64_MAX - w->announced ? INT64_MAX : w->announced + w->size;
  if (w->bound >= 0 && w->announced >= w->bound) w->past = 1;
}

int quarn_body_watch_lines(quarn_body_watch* w, const char* data, size_t length) {
  for (size_t i = 0; i < length && w->state != WATCH_TRAILERS; ++i) {
    const int c = (unsigned char)data[i];
    const int digit = hex_value(c);
    switch (w->state) {
      case WATCH_LINE_START:
        if (digit >= 0) {
          w->size = digit;
          w->state = WATCH_DIGITS;
        } else if (c != '\r' && c != '\n') {
          /* No size: the decoder refuses the line itself. */
          w->size = -1;
          w->state = WATCH_REST;
        }
        break;
      case WATCH_DIGITS:
        if (digit >= 0) {
          /* A size past what 63 bits hold counts as the most they hold. */
          w->size = w->size > (INT64_MAX - digit) / 16 ? INT64_MAX : w->size * 16 + digit;
          break;
        }
        size_ends(w);
        if (c == '\n')
          w->state = w->size == 0 ? WATCH_TRAILERS : WATCH_LINE_START;
        else
          w->state = WATCH_REST;
        break;
      case WATCH_REST:
        if (c == '\n') w->state = w->size == 0 ? WATCH_TRAILERS : WATCH_LINE_START;
        break;
      default: break;
    }
  }
  return w->past;
}
