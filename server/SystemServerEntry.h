// What the library's exported entry points do. The exports themselves (hosts/Quarn.cpp) are
// extern "C" functions that call these; nothing raises out of them, since their callers
// are C code (the web server's module, a host that loads the library as a plug-in).
//
//   GetExtensionVersion  version 0 and the description "Quarn"
//   HttpExtensionProc    EntryProc of the control block
//   TerminateExtension   stops the application (OnTerminate)
//   EntryProc            one request: the host adapter of the hosting kind over the
//                        handle, ProcessHttpRequest, the host's result code
//   PluginConfProc       the web-server configuration block of the application
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/Hooks.h"
#include "server/SystemServerImp.h"

extern "C" {

// The version record a host hands to GetExtensionVersion.
#define QUARN_HSE_MAX_EXT_DLL_NAME_LEN 256
struct QUARN_HSE_VERSION_INFO {
  uint32_t dwExtensionVersion;
  char lpszExtensionDesc[QUARN_HSE_MAX_EXT_DLL_NAME_LEN];
};

}  // extern "C"

namespace quarn {

// The separator between a directive and its value in the configuration block.
inline constexpr std::string_view cPluginConfSeparator = "!@~#$";

// Writes version 0 and "Quarn" (cut to 255 characters and a zero); false for a null record
// or when anything raises.
bool GetExtensionVersion(QUARN_HSE_VERSION_INFO* AVersion) noexcept;
// EntryProc of the same control block.
uint32_t HttpExtensionProc(QUARN_EXTENSION_CONTROL_BLOCK* AECB) noexcept;
// Stops the application; false when the shutdown raised (it is logged).
bool TerminateExtension(uint32_t AFlags) noexcept;

// One request. The handle is what the hosting kind's adapter takes (a request_rec inside
// Apache, a QUARN_EXTENSION_CONTROL_BLOCK elsewhere). The host always gets an answer:
//  - the application's start failed: the start is tried again first (RetryFailedStart);
//    while it does not run, a minimal 503 that says so (cStartFailedAnswer, or
//    cStartingAnswer while another request's attempt runs);
//  - the application is not running: a minimal 503;
//  - a failure escapes the request's own handling: it is logged and answered with a
//    minimal 500 when nothing was sent yet, else the request is ended as it stands;
//  - 0 only when not even the adapter could be made (null handle, no memory).
int32_t EntryProc(void* AHandle) noexcept;

// The configuration block: one line per directive, directive and value joined by
// cPluginConfSeparator, each line ended by CR LF.
std::string PluginConfText();
// Copies the block, zero-terminated, into a buffer of `ASize` bytes when it fits; returns
// the size the block needs (with its zero), so a caller can ask again with a larger buffer.
// Nothing raises out of it (0 then).
uint32_t PluginConfProc(char* ABuffer, uint32_t ASize) noexcept;

// The host's whole start and stop (the product's: its registrations, hooks and
// StartApplication; StopApplication and what the stop lets go). Both raise.
struct THostStartProcedures {
  void (*Start)() = nullptr;
  void (*Stop)() = nullptr;
};

// The texts of the 503 answers while the application does not run after a failed start.
inline constexpr std::string_view cStartFailedAnswer =
    "Quarn could not start (the application log says why); the start is tried again with the next request.";
inline constexpr std::string_view cStartingAnswer = "Quarn is starting; try again in a few seconds.";

// The exported StartupProc: runs the host's start. A failure is logged ("Startup failed")
// and recorded in XApp().StartFailed; the start is then tried again by later requests
// (RetryFailedStart), so that an application whose database refused at start comes back
// by itself once the database does. Nothing raises out of it.
void RunHostStart(THostStartProcedures AProcedures) noexcept;
// The exported ShutdownProc: runs the host's stop (a failure is logged: "Shutdown failed").
// It waits for a start attempt that runs, and no failed start is tried again after it.
void RunHostStop(void (*AStop)()) noexcept;
// Tries the failed start again, at most one attempt at a time and not before the pause
// after the last attempt has passed (1 second, doubled after each failure up to
// cMaxStartRetryPauseSeconds): first whatever the half-done start left is undone (the
// host's stop, its failure logged), then the host's start. True when the application runs
// afterwards; false at once while another attempt runs or the pause lasts.
bool RetryFailedStart() noexcept;
inline constexpr int cMaxStartRetryPauseSeconds = 8;
// Whether a start attempt is running (requests are then answered cStartingAnswer).
bool StartAttemptRunning() noexcept;
// The first pause after a failed start, in milliseconds (tests set 0: no pause).
void SetStartRetryPause(int64_t AMilliseconds);

// The start and stop of the application as the host's start and stop do them (these
// raise; RunHostStart and RunHostStop catch, log and record the failure).
// Writes "Loading Quarn [version ...]...", and unless the application runs already: makes
// the product's application object (a start tried again after a failure reuses the object
// the failed start made, as long as the product's factory is the same), binds "OnStart" to "XAppStart" and "OnShutdown" to
// "XAppShutdown", runs it; then writes "Startup Completed".
void StartApplication();
void StopApplication();

// How the product makes its application object. Filled by the API library's registration
// (RegisterWebMethods: InstallQuarnXAppFactory); empty: a plain TXApp.
inline constinit THook<void()> ProjectXAppFactoryHook;
void InstantiateProjectXApp();

// The product's version text, as the start-up message shows it.
inline constexpr std::string_view cQuarnVersion = "2020.0.5.22";

}  // namespace quarn
