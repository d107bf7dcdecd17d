#include "hosts/apache/ChildRecord.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* How much of the record's end a beginning child reads: whole lines of it. A count beyond
 * what that holds would not change the pause, which has reached its bound long before. */
#define QUARN_CHILD_RECORD_TAIL 65536

/* Reads a decimal number of at most 18 digits from `*at` to `end`, followed by a blank or the
 * end; moves `*at` past it. 0 when there is none. */
static int read_number(const char** at, const char* end, long long* value) {
  const char* p = *at;
  long long v = 0;
  int digits = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    if (++digits > 18) return 0;
    v = v * 10 + (*p - '0');
    ++p;
  }
  if (digits == 0 || (p < end && *p != ' ')) return 0;
  *at = p < end ? p + 1 : p;
  *value = v;
  return 1;
}

int quarn_child_read_line(const char* text, size_t size, quarn_child_line* line) {
  if (!text || size < 3 || text[1] != ' ' || (text[0] != 'B' && text[0] != 'A')) return 0;
  const char* at = text + 2;
  const char* end = text + size;
  /* No blank at the end: a number must follow each blank. */
  if (end[-1] == ' ') return 0;
  long long numbers[4] = {0, 0, 0, 0};
  const int wanted = text[0] == 'B' ? 4 : 1;
  for (int i = 0; i < wanted; ++i)
    if (!read_number(&at, end, &numbers[i])) return 0;
  if (at != end || numbers[0] <= 0 || numbers[0] > 0x7fffffffLL || numbers[3] > 1000000) return 0;
  memset(line, 0, sizeof *line);
  line->Kind = text[0];
  line->Pid = (long)numbers[0];
  line->BegunMs = numbers[1];
  line->PauseMs = numbers[2];
  line->EndedEarly = (int)numbers[3];
  return 1;
}

long long quarn_child_pause_bound_ms(const char* value) {
  const long long fallback = QUARN_CHILD_PAUSE_DEFAULT_SECONDS * 1000LL;
  if (!value || !*value) return fallback;
  const char* at = value;
  long long seconds = 0;
  if (!read_number(&at, value + strlen(value), &seconds) || *at != '\0' || seconds > QUARN_CHILD_PAUSE_MAX_SECONDS)
    return fallback;
  return seconds * 1000LL;
}

/* The pause after `ended` children in a row ended early. */
static long long pause_after(int ended, long long bound_ms) {
  if (ended <= 0 || bound_ms <= 0) return 0;
  long long pause = QUARN_CHILD_FIRST_PAUSE_MS;
  for (int i = 1; i < ended && pause < bound_ms; ++i) pause *= 2;
  return pause < bound_ms ? pause : bound_ms;
}

quarn_child_pause quarn_child_decide(const char* text, size_t size, long long now_ms, long long bound_ms) {
  const long long settle = bound_ms > QUARN_CHILD_SETTLE_MIN_MS ? bound_ms : QUARN_CHILD_SETTLE_MIN_MS;
  int ended = 0;
  /* The newest child that began and has not answered, and when its application started. */
  int pending = 0;
  long pendingPid = 0;
  long long pendingStart = 0;
  const char* end = text ? text + size : text;
  for (const char* from = text; from && from < end;) {
    const char* stop = memchr(from, '\n', (size_t)(end - from));
    if (!stop) break; /* a line still being written */
    quarn_child_line line;
    if (quarn_child_read_line(from, (size_t)(stop - from), &line)) {
      if (line.Kind == 'B') {
        /* One child at a time: the one before has ended as this one begins. */
        if (pending) ended = line.BegunMs - pendingStart < settle ? ended + 1 : 0;
        pending = 1;
        pendingPid = line.Pid;
        pendingStart = line.BegunMs + line.PauseMs;
      } else if (pending && line.Pid == pendingPid) {
        pending = 0;
        ended = 0;
      }
    }
    from = stop + 1;
  }
  if (pending) ended = now_ms - pendingStart < settle ? ended + 1 : 0;
  quarn_child_pause result = {ended, pause_after(ended, bound_ms)};
  return result;
}

/* Appends one whole line to the record (one write: the children never write at once, and the
 * launcher reads whole lines only). */
static void append_line(const char* file, const char* line, int size) {
  if (size <= 0) return;
  const int fd = open(file, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  if (write(fd, line, (size_t)size) != size) { /* the record only informs; the child goes on */
  }
  close(fd);
}

quarn_child_pause quarn_child_begin(const char* file, long pid, long long now_ms, long long bound_ms) {
  quarn_child_pause result = {0, 0};
  if (!file || !*file) return result;
  const int fd = open(file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      const off_t from = st.st_size > QUARN_CHILD_RECORD_TAIL ? st.st_size - QUARN_CHILD_RECORD_TAIL : 0;
      char* text = malloc(QUARN_CHILD_RECORD_TAIL);
      ssize_t got = 0;
      while (text && got < QUARN_CHILD_RECORD_TAIL) {
        const ssize_t n = pread(fd, text + got, (size_t)(QUARN_CHILD_RECORD_TAIL - got), from + got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
      }
      if (text && got > 0) {
        /* From the middle of the file: the first line is cut. */
        const char* start = text;
        if (from > 0) {
          const char* newline = memchr(text, '\n', (size_t)got);
          start = newline ? newline + 1 : text + got;
        }
        result = quarn_child_decide(start, (size_t)(text + got - start), now_ms, bound_ms);
      }
      free(text);
    }
    close(fd);
  }
  char line[96];
  const int n = snprintf(line, sizeof line, "B %ld %lld %lld %d\n", pid, now_ms, result.PauseMs, result.EndedEarly);
  append_line(file, line, n > 0 && n < (int)sizeof line ? n : 0);
  return result;
}

void quarn_child_answered(const char* file, long pid) {
  if (!file || !*file) return;
  char line[32];
  const int n = snprintf(line, sizeof line, "A %ld\n", pid);
  append_line(file, line, n > 0 && n < (int)sizeof line ? n : 0);
}

long long quarn_child_clock_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}
