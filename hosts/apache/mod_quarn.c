/* mod_quarn: Apache httpd 2.4 module that runs Quarn (libQuarn.so) in the web server.
 *
 *   LoadModule quarn_module /path/to/mod_quarn.so
 *   QuarnRootDirectory /srv/quarn          (optional: the catalog root; else the
 *                                           environment's QUARN_ROOT_DIRECTORY)
 *   <Location /quarn>
 *     SetHandler quarn
 *   </Location>
 *
 * The application starts in each child process (child_init: the module is loaded more than
 * once, the first times in the parent, as root) and stops when the child's pool is
 * destroyed. Every request for the handler "quarn" goes to EntryProc, which answers it
 * through the library's Apache adapter. The caches, timers and background threads of the
 * application assume one process: run one child with many threads (mpm_event,
 * ServerLimit 1).
 *
 * The web server starts a new child whenever one ends. Under the launcher (which names its
 * record of children in QUARN_CHILD_RECORD: hosts/apache/ChildRecord.h) a child whose
 * predecessors ended early, before the application answered in them, waits before it starts
 * the application, longer for each in a row up to a bound, and answers 503 with the reason
 * meanwhile; the first that answers sets the count back.
 *
 * A thread that reads a request's headers counts under the connection's peer with the requests
 * the application serves (SenderHeadProc): one address holds at most its share of the threads,
 * and past it a connection is read only as far as it has come.
 *
 * The application learns its HTTP and HTTPS ports from the configuration file the web server
 * runs with. The library exports nothing but its entry points, so that file is not handed
 * over from here: the library's Apache adapter reads it from the running configuration tree
 * when the first request reaches the started application (UseApacheConfigurationFile). */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "httpd.h"
#include "http_config.h"
#include "http_connection.h"
#include "http_log.h"
#include "http_protocol.h"
#include "ap_mpm.h"
#include "mpm_common.h"
#include "apr_allocator.h"
#include "apr_strings.h"

#include "hosts/Quarn.h"
#include "hosts/apache/BodyWatch.h"
#include "hosts/apache/ChildRecord.h"

module AP_MODULE_DECLARE_DATA quarn_module;

typedef struct {
  const char* root_directory;
} quarn_server_conf;

/* Where the application stands in this child: it serves once its start has returned. */
enum { QUARN_NOT_STARTED = 0, QUARN_PAUSING, QUARN_STARTING, QUARN_STARTED };
static int quarn_state = QUARN_NOT_STARTED;
static int quarn_answered = 0;

/* The launcher's record of the web server's children (hosts/apache/ChildRecord.h): a child
 * whose predecessors ended early waits before it starts the application, and answers 503
 * meanwhile. It waits in a thread of its own, so that the web server goes on to serve those
 * answers. Without the record (a web server started by hand) every child starts at once. */
static pthread_t quarn_start_thread;
static int quarn_start_thread_made = 0;
static pthread_mutex_t quarn_pause_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t quarn_pause_wake;
static int quarn_leaving = 0;           /* under quarn_pause_lock: the child ends */
static long long quarn_start_at_ms = 0; /* when the pause ends (quarn_child_clock_ms) */
static int quarn_ended_early = 0;       /* the children before this one that ended early in a row */

static void* quarn_start_after_pause(void* data) {
  (void)data;
  pthread_mutex_lock(&quarn_pause_lock);
  while (!quarn_leaving) {
    const long long left = quarn_start_at_ms - quarn_child_clock_ms();
    if (left <= 0) break;
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += (time_t)(left / 1000);
    until.tv_nsec += (long)(left % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&quarn_pause_wake, &quarn_pause_lock, &until);
  }
  const int leaving = quarn_leaving;
  pthread_mutex_unlock(&quarn_pause_lock);
  if (leaving) return NULL;
  __atomic_store_n(&quarn_state, QUARN_STARTING, __ATOMIC_RELEASE);
  StartupProc();
  __atomic_store_n(&quarn_state, QUARN_STARTED, __ATOMIC_RELEASE);
  return NULL;
}

/* Starts the application after `pause_ms` in a thread of its own; 0 when the thread cannot be
 * made (the application then starts at once). */
static int quarn_start_later(long long pause_ms) {
  pthread_condattr_t attributes;
  if (pthread_condattr_init(&attributes) != 0) return 0;
  int ready = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
              pthread_cond_init(&quarn_pause_wake, &attributes) == 0;
  pthread_condattr_destroy(&attributes);
  if (!ready) return 0;
  quarn_start_at_ms = quarn_child_clock_ms() + pause_ms;
  __atomic_store_n(&quarn_state, QUARN_PAUSING, __ATOMIC_RELEASE);
  if (pthread_create(&quarn_start_thread, NULL, quarn_start_after_pause, NULL) != 0) {
    pthread_cond_destroy(&quarn_pause_wake);
    return 0;
  }
  quarn_start_thread_made = 1;
  return 1;
}

/* The answer of a child that pauses, or starts after its pause: 503 with why and when to try
 * again, in the form of the application's own minimal answers. */
static int quarn_answer_restarting(request_rec* r, int state) {
  const long long left = state == QUARN_PAUSING ? quarn_start_at_ms - quarn_child_clock_ms() : 0;
  const long long seconds = left > 0 ? (left + 999) / 1000 : 5;
  const char* times = quarn_ended_early > 1 ? apr_psprintf(r->pool, " (%d times in a row)", quarn_ended_early) : "";
  const char* reason =
      state == QUARN_PAUSING
          ? apr_psprintf(r->pool, "%s%s: it starts again in %" APR_INT64_T_FMT " second%s.", QUARN_CHILD_PAUSE_ANSWER,
                         times, (apr_int64_t)seconds, seconds == 1 ? "" : "s")
          : apr_psprintf(r->pool, "%s%s and is starting again; try again in a few seconds.", QUARN_CHILD_PAUSE_ANSWER,
                         times);
  const char* body = apr_pstrcat(r->pool, "503 Service Unavailable\r\n", reason, "\r\n", NULL);
  r->status = HTTP_SERVICE_UNAVAILABLE;
  ap_set_content_type(r, "text/plain; charset=utf-8");
  ap_set_content_length(r, (apr_off_t)strlen(body));
  apr_table_setn(r->headers_out, "Retry-After", apr_psprintf(r->pool, "%" APR_INT64_T_FMT, (apr_int64_t)seconds));
  apr_table_setn(r->headers_out, "Cache-Control", "no-store");
  apr_table_setn(r->headers_out, "X-Content-Type-Options", "nosniff");
  if (!r->header_only) ap_rputs(body, r);
  return OK;
}

static void* quarn_create_server_conf(apr_pool_t* pool, server_rec* s) {
  (void)s;
  return apr_pcalloc(pool, sizeof(quarn_server_conf));
}

static const char* quarn_set_root_directory(cmd_parms* cmd, void* dummy, const char* arg) {
  (void)dummy;
  quarn_server_conf* conf = ap_get_module_config(cmd->server->module_config, &quarn_module);
  conf->root_directory = apr_pstrdup(cmd->pool, arg);
  /* Also for the parent process, whose children inherit it. */
  setenv("QUARN_ROOT_DIRECTORY", conf->root_directory, 1);
  return NULL;
}

static apr_status_t quarn_child_exit(void* data) {
  (void)data;
  /* A pause ends at once; a start after it is waited for, and then stopped as any start. */
  if (quarn_start_thread_made) {
    pthread_mutex_lock(&quarn_pause_lock);
    quarn_leaving = 1;
    pthread_cond_broadcast(&quarn_pause_wake);
    pthread_mutex_unlock(&quarn_pause_lock);
    pthread_join(quarn_start_thread, NULL);
    quarn_start_thread_made = 0;
  }
  if (__atomic_exchange_n(&quarn_state, QUARN_NOT_STARTED, __ATOMIC_ACQ_REL) == QUARN_STARTED) ShutdownProc();
  return APR_SUCCESS;
}

static void quarn_child_init(apr_pool_t* pchild, server_rec* s) {
  quarn_server_conf* conf = ap_get_module_config(s->module_config, &quarn_module);
  if (conf && conf->root_directory) setenv("QUARN_ROOT_DIRECTORY", conf->root_directory, 1);
  /* What the application writes (its store, stored files, caches, uploads, temporary files)
     is its account's alone, whatever umask the web server was started with; the logs set
     their own modes. The umask only ever narrows here. */
  umask(umask(077) | 077);
  const quarn_child_pause pause =
      quarn_child_begin(getenv(QUARN_CHILD_RECORD_VARIABLE), (long)getpid(), quarn_child_clock_ms(),
                        quarn_child_pause_bound_ms(getenv(QUARN_CHILD_PAUSE_VARIABLE)));
  quarn_ended_early = pause.EndedEarly;
  /* The child's request threads, so that the application keeps some of them for requests
     that need no database while the others wait for one. */
  int threads = 0;
  if (ap_mpm_query(AP_MPMQ_MAX_THREADS, &threads) == APR_SUCCESS && threads > 0) {
    char count[16];
    apr_snprintf(count, sizeof count, "%d", threads);
    setenv("QUARN_WORKER_THREADS", count, 0);
  }
  apr_pool_cleanup_register(pchild, NULL, quarn_child_exit, apr_pool_cleanup_null);
  if (pause.PauseMs > 0) {
    /* Also in the web server's error log. */
    ap_log_error(APLOG_MARK, APLOG_WARNING, 0, s,
                 "Quarn: the web server's child %ld waits %" APR_INT64_T_FMT
                 " ms before it starts the application: the children before it ended early, %d in a row",
                 (long)getpid(), (apr_int64_t)pause.PauseMs, pause.EndedEarly);
    if (quarn_start_later(pause.PauseMs)) return;
  }
  StartupProc();
  __atomic_store_n(&quarn_state, QUARN_STARTED, __ATOMIC_RELEASE);
}

static int quarn_handler(request_rec* r) {
  if (!r->handler || strcmp(r->handler, "quarn") != 0) return DECLINED;
  const int state = __atomic_load_n(&quarn_state, __ATOMIC_ACQUIRE);
  if (state == QUARN_PAUSING || state == QUARN_STARTING) return quarn_answer_restarting(r, state);
  if (state != QUARN_STARTED) return HTTP_SERVICE_UNAVAILABLE;
  int result = EntryProc(r);
  /* Answered: any answer but a server error. Once per child. */
  if (r->status < 500 && (result == OK || result == DONE) && !__atomic_exchange_n(&quarn_answered, 1, __ATOMIC_ACQ_REL))
    quarn_child_answered(getenv(QUARN_CHILD_RECORD_VARIABLE), (long)getpid());
  return result;
}

/* A connection that ends with its first request (a client that does not keep connections
 * alive) gives the free blocks of its memory pool back to the system, instead of keeping up
 * to MaxMemFree of them for the next connection that reuses the pool: after a burst of such
 * clients, hundreds of idle pools would each keep theirs. This runs before the request's pool
 * is freed, so that its blocks go back too. Kept-alive connections keep their blocks for
 * their next requests. */
static int quarn_log_transaction(request_rec* r) {
  conn_rec* c = r->connection;
  if (c->master || c->keepalive == AP_CONN_KEEPALIVE || c->keepalives != 0) return DECLINED;
  apr_allocator_t* allocator = apr_pool_allocator_get(c->pool);
  if (allocator) apr_allocator_max_free_set(allocator, 1); /* 0 would mean "no limit" */
  return DECLINED;
}

/* The threads that read requests' headers count under the connection's peer, with the requests
 * the application serves, so that one address holds at most its share of them
 * (SenderHeadProc, server/SenderWorkers.h). A connection whose peer has its share under way
 * is read only as far as it has come: headers that would have to be waited for end the
 * connection at once, as at the header deadline; headers that have come whole go on to the
 * application, which answers them 503. */
typedef struct {
  int cut; /* this request's headers are read without waiting */
} quarn_connection;

typedef struct {
  const char* peer;
  int counted;
} quarn_head;

static ap_filter_rec_t* quarn_head_filter;

static apr_status_t quarn_read_without_waiting(ap_filter_t* f, apr_bucket_brigade* b, ap_input_mode_t mode,
                                               apr_read_type_e block, apr_off_t readbytes) {
  const quarn_connection* connection = f->ctx;
  if (!connection->cut) return ap_get_brigade(f->next, b, mode, block, readbytes);
  /* What has not come is not waited for: the web server's own reads turn "nothing yet" into
   * an empty answer, which ends the headers as their deadline would. */
  const apr_status_t rv = ap_get_brigade(f->next, b, mode, APR_NONBLOCK_READ, readbytes);
  if (block == APR_BLOCK_READ && (APR_STATUS_IS_EAGAIN(rv) || (rv == APR_SUCCESS && APR_BRIGADE_EMPTY(b))))
    return APR_TIMEUP;
  return rv;
}

static void quarn_head_ends(quarn_head* head) {
  if (!head->counted) return;
  head->counted = 0;
  SenderHeadProc(head->peer, 0);
}

static apr_status_t quarn_head_cleanup(void* data) {
  quarn_head_ends(data);
  return APR_SUCCESS;
}

static void quarn_pre_read_request(request_rec* r, conn_rec* c) {
  quarn_connection* connection = ap_get_module_config(c->conn_config, &quarn_module);
  if (!connection) return;
  connection->cut = 0;
  if (__atomic_load_n(&quarn_state, __ATOMIC_ACQUIRE) != QUARN_STARTED || !c->client_ip) return;
  const int32_t begun = SenderHeadProc(c->client_ip, 1);
  if (begun < 0) {
    connection->cut = 1;
    return;
  }
  if (begun == 0) return;
  quarn_head* head = apr_pcalloc(r->pool, sizeof *head);
  head->peer = apr_pstrdup(r->pool, c->client_ip);
  head->counted = 1;
  ap_set_module_config(r->request_config, &quarn_module, head);
  apr_pool_cleanup_register(r->pool, head, quarn_head_cleanup, apr_pool_cleanup_null);
}

static int quarn_post_read_request(request_rec* r) {
  if (r->main || r->prev) return DECLINED;
  /* TRACE is refused (405) before anything reads its body; the web server would then read
     the body to keep the connection, waiting for it until the body deadline. Its answer comes
     at once, and the connection ends with it. */
  if (r->method_number == M_TRACE &&
      (apr_table_get(r->headers_in, "Transfer-Encoding") || apr_table_get(r->headers_in, "Content-Length")))
    r->connection->keepalive = AP_CONN_CLOSE;
  quarn_connection* connection = ap_get_module_config(r->connection->conn_config, &quarn_module);
  if (connection) connection->cut = 0;
  quarn_head* head = ap_get_module_config(r->request_config, &quarn_module);
  if (head) quarn_head_ends(head);
  return DECLINED;
}

/* Each connection starts with the configured limit (the pool may come from one that gave its
 * blocks back), and its headers are read through quarn_read_without_waiting. */
static int quarn_pre_connection(conn_rec* c, void* csd) {
  (void)csd;
  if (c->master) return OK;
  apr_allocator_t* allocator = apr_pool_allocator_get(c->pool);
  if (allocator) apr_allocator_max_free_set(allocator, ap_max_mem_free);
  quarn_connection* connection = apr_pcalloc(c->pool, sizeof *connection);
  ap_set_module_config(c->conn_config, &quarn_module, connection);
  ap_add_input_filter_handle(quarn_head_filter, connection, NULL, c);
  return OK;
}

/* The watch over a chunked body's framing (hosts/apache/BodyWatch.h): the adapter puts these
 * filters on a request while it reads its chunked body. */
static apr_status_t quarn_watch_body_sizes(ap_filter_t* f, apr_bucket_brigade* b, ap_input_mode_t mode,
                                           apr_read_type_e block, apr_off_t readbytes) {
  quarn_body_watch* watch = f->ctx;
  const apr_status_t rv = ap_get_brigade(f->next, b, mode, block, readbytes);
  /* The decoder reads the framing by lines and the chunks' data by bytes. */
  if (rv != APR_SUCCESS || mode != AP_MODE_GETLINE || !watch) return rv;
  for (apr_bucket* e = APR_BRIGADE_FIRST(b); e != APR_BRIGADE_SENTINEL(b); e = APR_BUCKET_NEXT(e)) {
    if (APR_BUCKET_IS_METADATA(e)) continue;
    const char* data = NULL;
    apr_size_t length = 0;
    const apr_status_t read = apr_bucket_read(e, &data, &length, APR_BLOCK_READ);
    if (read != APR_SUCCESS) return read;
    if (quarn_body_watch_lines(watch, data, length)) {
      /* The rest is not waited for: the read fails, and the adapter refuses the body. */
      apr_brigade_cleanup(b);
      return APR_ENOSPC;
    }
  }
  return APR_SUCCESS;
}

static apr_status_t quarn_take_body_error(ap_filter_t* f, apr_bucket_brigade* b) {
  quarn_body_watch* watch = f->ctx;
  if (watch) {
    for (apr_bucket* e = APR_BRIGADE_FIRST(b); e != APR_BRIGADE_SENTINEL(b); e = APR_BUCKET_NEXT(e)) {
      if (!AP_BUCKET_IS_ERROR(e)) continue;
      /* The decoder's refusal (and the end it sends after it) goes no further: the read that
         raised it fails, and the adapter answers in the route's form. */
      const ap_bucket_error* error = e->data;
      watch->error_status = error && error->status > 0 ? error->status : HTTP_BAD_REQUEST;
      apr_brigade_cleanup(b);
      /* Passing the end that came with it marked the request's answer as ended: it has not. */
      f->r->eos_sent = 0;
      return APR_EGENERAL;
    }
  }
  return ap_pass_brigade(f->next, b);
}

static void quarn_register_hooks(apr_pool_t* pool) {
  (void)pool;
  ap_hook_child_init(quarn_child_init, NULL, NULL, APR_HOOK_MIDDLE);
  ap_hook_handler(quarn_handler, NULL, NULL, APR_HOOK_MIDDLE);
  ap_hook_pre_connection(quarn_pre_connection, NULL, NULL, APR_HOOK_REALLY_FIRST);
  ap_hook_log_transaction(quarn_log_transaction, NULL, NULL, APR_HOOK_REALLY_LAST);
  ap_hook_pre_read_request(quarn_pre_read_request, NULL, NULL, APR_HOOK_MIDDLE);
  ap_hook_post_read_request(quarn_post_read_request, NULL, NULL, APR_HOOK_REALLY_FIRST);
  /* The first of the connection's filters, above TLS and the request-timeout module's filter,
     which waits for a line itself: it is only asked for what has come. */
  quarn_head_filter = ap_register_input_filter("QUARN_HEAD", quarn_read_without_waiting, NULL, AP_FTYPE_CONNECTION);
  /* Under the web server's body decoder (a protocol filter), above the connection's filters:
     it sees the framing the decoder reads. */
  ap_register_input_filter(QUARN_BODY_SIZES_FILTER, quarn_watch_body_sizes, NULL, AP_FTYPE_PROTOCOL + 5);
  /* The head of the request's output, where the decoder sends its refusal. */
  ap_register_output_filter(QUARN_BODY_ERROR_FILTER, quarn_take_body_error, NULL, AP_FTYPE_RESOURCE);
}

static const command_rec quarn_commands[] = {
    AP_INIT_TAKE1("QuarnRootDirectory", quarn_set_root_directory, NULL, RSRC_CONF,
                  "The catalog root directory of the application"),
    {NULL}};

module AP_MODULE_DECLARE_DATA quarn_module = {
    STANDARD20_MODULE_STUFF,
    NULL,                     /* per-directory configuration */
    NULL,                     /* merge per-directory configuration */
    quarn_create_server_conf, /* per-server configuration */
    NULL,                     /* merge per-server configuration */
    quarn_commands,
    quarn_register_hooks,
#if defined(AP_MODULE_FLAG_NONE)
    AP_MODULE_FLAG_NONE
#endif
};
