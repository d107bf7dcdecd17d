// A tiny plug-in application for the catalog's tests: the four entry points of a plug-in
// library. Each call appends a line ("startup", "entry", "conf", "shutdown") to the file
// named by the environment variable QUARN_TEST_PLUGIN_LOG when it is set. Built once with
// StartupProc and once without (QUARN_TEST_PLUGIN_NO_STARTUP).
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "server/testplugin/QuarnTestPlugin.h"

namespace {

void Record(const char* AEvent) {
  const char* file = getenv("QUARN_TEST_PLUGIN_LOG");
  if (!file || !*file) return;
  if (FILE* f = fopen(file, "a")) {
    fprintf(f, "%s\n", AEvent);
    fclose(f);
  }
}

}  // namespace

extern "C" {

#ifndef QUARN_TEST_PLUGIN_NO_STARTUP
__attribute__((visibility("default"))) void StartupProc() { Record("startup"); }
#endif

__attribute__((visibility("default"))) unsigned EntryProc(void* AHandle) {
  Record("entry");
  QuarnTestPluginCall* call = static_cast<QuarnTestPluginCall*>(AHandle);
  if (!call) return 1;
  __atomic_store_n(&call->Entered, 1, __ATOMIC_SEQ_CST);
  // Bounded: a test that forgets to release does not hang here.
  for (int i = 0; i < 20000 && !__atomic_load_n(&call->Release, __ATOMIC_SEQ_CST); ++i) {
    struct timespec ms = {0, 1000000};
    nanosleep(&ms, nullptr);
  }
  return static_cast<unsigned>(call->Result);
}

__attribute__((visibility("default"))) int PluginConfProc() {
  Record("conf");
  return 0;
}

__attribute__((visibility("default"))) void ShutdownProc() { Record("shutdown"); }

}  // extern "C"
