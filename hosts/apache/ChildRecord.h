/* The record of the web server's children, and the pause before the application starts again
 * in a child whose predecessors ended early.
 *
 * The launcher names a file in QUARN_CHILD_RECORD (in memory where it can: a full data volume
 * must not keep children from writing it) and empties it at each launch. Each child of the
 * web server writes a line to it (mod_quarn), and the launcher reads them to say what happens:
 *
 *   B <pid> <begun> <pause> <ended>   a child begins, before the application starts in it: when
 *                                     (milliseconds of the system's monotonic clock), how long
 *                                     it waits before it starts the application (milliseconds),
 *                                     and how many children before it ended early in a row
 *   A <pid>                           the application has answered a request in it below 500
 *
 * A child ended early when it ended before the application answered in it, within its settle
 * time after its pause (the bound of the pauses, at least QUARN_CHILD_SETTLE_MIN_MS): one
 * whose engine fails on a damaged store, or that is killed, again and again. The web server
 * starts a new child at once whenever one ends; the first after one that ended early waits
 * QUARN_CHILD_FIRST_PAUSE_MS before it starts the application, and each next one in a row
 * twice as long as the one before, up to the bound. Meanwhile it answers 503 with
 * QUARN_CHILD_PAUSE_ANSWER and when it starts again. A child that answered, or that ran past
 * its settle time, sets the count back to none: nothing is ever given up.
 *
 * Pure C without the web server's headers: mod_quarn and the launcher both use it. */
#ifndef QUARN_HOSTS_APACHE_CHILDRECORD_H
#define QUARN_HOSTS_APACHE_CHILDRECORD_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The variable that names the record's file, and the one that sets the bound of the pauses in
 * whole seconds (0: no pause; unset or not a number from 0 to QUARN_CHILD_PAUSE_MAX_SECONDS:
 * QUARN_CHILD_PAUSE_DEFAULT_SECONDS). */
#define QUARN_CHILD_RECORD_VARIABLE "QUARN_CHILD_RECORD"
#define QUARN_CHILD_PAUSE_VARIABLE "QUARN_CHILD_PAUSE_BOUND"
#define QUARN_CHILD_PAUSE_DEFAULT_SECONDS 60
#define QUARN_CHILD_PAUSE_MAX_SECONDS 3600
#define QUARN_CHILD_FIRST_PAUSE_MS 1000LL
#define QUARN_CHILD_SETTLE_MIN_MS 10000LL

/* How the answers of a child that pauses, or starts after its pause, begin (after the status
 * text line of every minimal answer). */
#define QUARN_CHILD_PAUSE_ANSWER "Quarn's server process stopped unexpectedly"

/* One line of the record. */
typedef struct {
  char Kind; /* 'B' or 'A' */
  long Pid;
  long long BegunMs; /* B only */
  long long PauseMs; /* B only */
  int EndedEarly;    /* B only */
} quarn_child_line;

/* Reads one line (without its line end): 1 when it is a line of the record, else 0. */
int quarn_child_read_line(const char* text, size_t size, quarn_child_line* line);

/* The bound of the pauses in milliseconds, from the value of QUARN_CHILD_PAUSE_VARIABLE (NULL:
 * unset). */
long long quarn_child_pause_bound_ms(const char* value);

/* What a child that begins at `now_ms` decides from the record's text (whole lines; others
 * are passed over): how many children before it ended early in a row, and its pause. */
typedef struct {
  int EndedEarly;
  long long PauseMs;
} quarn_child_pause;
quarn_child_pause quarn_child_decide(const char* text, size_t size, long long now_ms, long long bound_ms);

/* A child begins: reads the end of the record `file` (its last 64 KiB), decides its pause and
 * writes its "B" line with `pid` and `now_ms`. Without a file (NULL or empty) or when it cannot
 * be read, no pause; nothing is written when it cannot be. */
quarn_child_pause quarn_child_begin(const char* file, long pid, long long now_ms, long long bound_ms);

/* Writes "A <pid>" to the record `file` (nothing without one). */
void quarn_child_answered(const char* file, long pid);

/* The system's monotonic clock in milliseconds (the same for every process of the machine). */
long long quarn_child_clock_ms(void);

#ifdef __cplusplus
}
#endif

#endif
