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
 * The application learns its HTTP and HTTPS ports from the configuration file the web server
 * runs with. The library exports nothing but its entry points, so that file is not handed
 * over from here: the library's Apache adapter reads it from the running configuration tree
 * when the first request reaches the started application (UseApacheConfigurationFile). */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <string.h>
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

module AP_MODULE_DECLARE_DATA quarn_module;

typedef struct {
  const char* root_directory;
} quarn_server_conf;

static int quarn_started = 0;
static int quarn_answered = 0;

/* The launcher's record of the web server's children (QUARN_CHILD_RECORD names it): a line
 * "B <pid>" when a child begins, before the application starts in it, and "A <pid>" once the
 * application has answered a request in it. A child that ends before it answered is one that
 * cannot start: after a few in a row the launcher stops the web server instead of letting it
 * start them without end. Nothing is written without the variable (a web server started by
 * hand). */
static void quarn_record_child(char what) {
  const char* file = getenv("QUARN_CHILD_RECORD");
  if (!file || !*file) return;
  int fd = open(file, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  char line[32];
  int n = snprintf(line, sizeof line, "%c %ld\n", what, (long)getpid());
  if (n > 0 && write(fd, line, (size_t)n) != n) { /* the record only counts children */
  }
  close(fd);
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
  if (quarn_started) {
    quarn_started = 0;
    ShutdownProc();
  }
  return APR_SUCCESS;
}

static void quarn_child_init(apr_pool_t* pchild, server_rec* s) {
  quarn_server_conf* conf = ap_get_module_config(s->module_config, &quarn_module);
  if (conf && conf->root_directory) setenv("QUARN_ROOT_DIRECTORY", conf->root_directory, 1);
  /* What the application writes (its store, stored files, caches, uploads, temporary files)
     is its account's alone, whatever umask the web server was started with; the logs set
     their own modes. The umask only ever narrows here. */
  umask(umask(077) | 077);
  quarn_record_child('B');
  /* The child's request threads, so that the application keeps some of them for requests
     that need no database while the others wait for one. */
  int threads = 0;
  if (ap_mpm_query(AP_MPMQ_MAX_THREADS, &threads) == APR_SUCCESS && threads > 0) {
    char count[16];
    apr_snprintf(count, sizeof count, "%d", threads);
    setenv("QUARN_WORKER_THREADS", count, 0);
  }
  StartupProc();
  quarn_started = 1;
  apr_pool_cleanup_register(pchild, NULL, quarn_child_exit, apr_pool_cleanup_null);
}

static int quarn_handler(request_rec* r) {
  if (!r->handler || strcmp(r->handler, "quarn") != 0) return DECLINED;
  if (!quarn_started) return HTTP_SERVICE_UNAVAILABLE;
  int result = EntryProc(r);
  /* Answered: any answer but a server error. Once per child. */
  if (r->status < 500 && (result == OK || result == DONE) && !__atomic_exchange_n(&quarn_answered, 1, __ATOMIC_ACQ_REL))
    quarn_record_child('A');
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

/* Each connection starts with the configured limit (the pool may come from one that gave its
 * blocks back). */
static int quarn_pre_connection(conn_rec* c, void* csd) {
  (void)csd;
  if (c->master) return OK;
  apr_allocator_t* allocator = apr_pool_allocator_get(c->pool);
  if (allocator) apr_allocator_max_free_set(allocator, ap_max_mem_free);
  return OK;
}

static void quarn_register_hooks(apr_pool_t* pool) {
  (void)pool;
  ap_hook_child_init(quarn_child_init, NULL, NULL, APR_HOOK_MIDDLE);
  ap_hook_handler(quarn_handler, NULL, NULL, APR_HOOK_MIDDLE);
  ap_hook_pre_connection(quarn_pre_connection, NULL, NULL, APR_HOOK_REALLY_FIRST);
  ap_hook_log_transaction(quarn_log_transaction, NULL, NULL, APR_HOOK_REALLY_LAST);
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
