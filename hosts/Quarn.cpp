// The library's main unit: the exported entry points of libQuarn.so. Each one hands over to
// the product's start (hosts/ProductStart.h) or the server's entry logic and keeps every C++
// exception on this side of the C boundary. It sits in hosts/, the top layer, beside the
// start file, since the start names every library.
//
// The application is not started when the library loads: the host calls StartupProc when
// it is ready to serve (the web server loads its modules more than once, the first time as
// root, and starts serving only in its child process).
#include "hosts/Quarn.h"

#include "hosts/ProductStart.h"
#include "server/SenderWorkers.h"
#include "server/SystemServerEntry.h"

extern "C" {

// A failed start is logged and recorded; later requests try it again (RunHostStart).
QUARN_EXPORT void StartupProc(void) { quarn::RunHostStart({&quarn::StartProduct, &quarn::StopProduct}); }

QUARN_EXPORT void ShutdownProc(void) { quarn::RunHostStop(&quarn::StopProduct); }

QUARN_EXPORT int32_t EntryProc(void* handle) { return quarn::EntryProc(handle); }

QUARN_EXPORT uint32_t HttpExtensionProc(struct QUARN_EXTENSION_CONTROL_BLOCK* ecb) {
  return quarn::HttpExtensionProc(ecb);
}

QUARN_EXPORT int GetExtensionVersion(struct QUARN_HSE_VERSION_INFO* version) {
  return quarn::GetExtensionVersion(version) ? 1 : 0;
}

QUARN_EXPORT int TerminateExtension(uint32_t flags) { return quarn::TerminateExtension(flags) ? 1 : 0; }

QUARN_EXPORT uint32_t PluginConfProc(char* buffer, uint32_t size) { return quarn::PluginConfProc(buffer, size); }

QUARN_EXPORT int32_t SenderHeadProc(const char* peer, int32_t begins) {
  if (!peer) return quarn::shNotCounted;
  try {
    if (begins) return quarn::SenderHeadBegins(peer);
    quarn::SenderHeadEnds(peer);
  } catch (...) {
    // Nothing is counted that could not be.
  }
  return quarn::shNotCounted;
}

}  // extern "C"
