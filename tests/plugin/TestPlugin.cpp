// A plug-in application for the tests: its EntryProc answers the request with the code that
// the query names ("code=4" gives 4) and writes one line naming itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "server/SystemServerImp.h"

extern "C" {

__attribute__((visibility("default"))) int32_t EntryProc(void* handle) {
  auto* ecb = static_cast<QUARN_EXTENSION_CONTROL_BLOCK*>(handle);
  const char* query = ecb->lpszQueryString ? ecb->lpszQueryString : "";
  const char* code = std::strstr(query, "code=");
  char text[] = "answered by the test plug-in";
  uint32_t size = sizeof text - 1;
  ecb->WriteClient(ecb->ConnID, text, &size, 0);
  return code ? std::atoi(code + 5) : 1;
}

__attribute__((visibility("default"))) void StartupProc(void) {}
__attribute__((visibility("default"))) void ShutdownProc(void) {}

}  // extern "C"
