// The library's main unit: the exported entry points of libQuarn.so. Each one hands over to
// the server's entry logic and keeps every C++ exception on this side of the C boundary.
//
// The application is not started when the library loads: the host calls StartupProc when
// it is ready to serve (the web server loads its modules more than once, the first time as
// root, and starts serving only in its child process).
#include "api/Quarn.h"

#include <exception>

#include "api/ProductRegistration.h"
#include "base/SystemLog.h"
#include "data/SystemConnectorsIBO.h"
#include "data/zen_DataSource.h"
#include "server/SystemCatalog.h"
#include "server/SystemServerEntry.h"
#include "server/SystemXApp.h"

extern "C" {

QUARN_EXPORT void StartupProc(void) {
  try {
    // Every library's handlers, classes, web methods and controls, in the libraries' order.
    quarn::RegisterProduct();
    // The catalog reaches the database layer through hooks: they are in place before the
    // package is read.
    quarn::InstallDatabaseCatalogServices();
    // Error answers carry no engine's own text (files, statements): the log keeps it.
    quarn::InstallDatabaseFailureTexts();
    quarn::RunCatalogServicesInstallers();
    quarn::StartApplication();
  } catch (...) {
    // Recorded for the hosts, which then answer 503 instead of serving a half-started
    // application.
    try {
      try {
        throw;
      } catch (const std::exception& E) {
        quarn::Logger().Fatal(E, "Startup failed");
      } catch (...) {
        quarn::Logger().Fatal("Startup failed");
      }
      quarn::XApp().StartFailed.store(true);
    } catch (...) {
    }
  }
}

QUARN_EXPORT void ShutdownProc(void) {
  try {
    quarn::StopApplication();
    quarn::DetachPooledAttachments();
  } catch (...) {
    try {
      try {
        throw;
      } catch (const std::exception& E) {
        quarn::Logger().Error(E, "Shutdown failed");
      } catch (...) {
        quarn::Logger().Error("Shutdown failed");
      }
    } catch (...) {
    }
  }
}

QUARN_EXPORT int32_t EntryProc(void* handle) { return quarn::EntryProc(handle); }

QUARN_EXPORT uint32_t HttpExtensionProc(struct QUARN_EXTENSION_CONTROL_BLOCK* ecb) {
  return quarn::HttpExtensionProc(ecb);
}

QUARN_EXPORT int GetExtensionVersion(struct QUARN_HSE_VERSION_INFO* version) {
  return quarn::GetExtensionVersion(version) ? 1 : 0;
}

QUARN_EXPORT int TerminateExtension(uint32_t flags) { return quarn::TerminateExtension(flags) ? 1 : 0; }

QUARN_EXPORT uint32_t PluginConfProc(char* buffer, uint32_t size) { return quarn::PluginConfProc(buffer, size); }

}  // extern "C"
