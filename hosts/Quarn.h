/* The exported entry points of libQuarn.so, for hosts written in C or C++.
 *
 *   StartupProc         starts the application (once; a host calls it before requests)
 *   ShutdownProc        stops it (a host calls it after the last request)
 *   EntryProc           one request: the handle is a request_rec* inside Apache (mod_quarn),
 *                       a QUARN_EXTENSION_CONTROL_BLOCK* elsewhere; returns the host's code
 *   HttpExtensionProc   EntryProc of a control block
 *   GetExtensionVersion version 0 and the description "Quarn"; non-zero on success
 *   TerminateExtension  stops the application; non-zero on success
 *   PluginConfProc      copies the web-server configuration block into a buffer of `size`
 *                       bytes when it fits, and returns the size it needs (with its zero)
 *   SenderHeadProc      a request's headers begin (`begins` non-zero) or end (zero) to be
 *                       read on a connection from the address `peer`: when they begin,
 *                       -1 (the peer has its share of the threads under way: read only what
 *                       has come), 0 (not counted) or 1 (counted until they end);
 *                       server/SenderWorkers.h
 *
 * No C++ exception ever leaves these functions. */
#ifndef QUARN_API_QUARN_H
#define QUARN_API_QUARN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct QUARN_EXTENSION_CONTROL_BLOCK;
struct QUARN_HSE_VERSION_INFO;

#define QUARN_EXPORT __attribute__((visibility("default")))

QUARN_EXPORT void StartupProc(void);
QUARN_EXPORT void ShutdownProc(void);
QUARN_EXPORT int32_t EntryProc(void* handle);
QUARN_EXPORT uint32_t HttpExtensionProc(struct QUARN_EXTENSION_CONTROL_BLOCK* ecb);
QUARN_EXPORT int GetExtensionVersion(struct QUARN_HSE_VERSION_INFO* version);
QUARN_EXPORT int TerminateExtension(uint32_t flags);
QUARN_EXPORT uint32_t PluginConfProc(char* buffer, uint32_t size);
QUARN_EXPORT int32_t SenderHeadProc(const char* peer, int32_t begins);

#ifdef __cplusplus
}
#endif

#endif
