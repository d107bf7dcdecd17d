// An error of a database engine or its driver as the code above the engines reads it. Each
// engine's own exception class derives from EEngineError and tells what the error means to
// a client through the virtuals below, so that the texts a client is told and the kinds of
// failure the layers above act on are decided in one place without knowing which engine
// raised the error (see ClientFailureMessage and StoreFailureOf, data/zen_DataSource.h).
#pragma once

#include <cstdint>
#include <string>

#include "base/SystemExceptions.h"

namespace quarn {

// What an engine recognised one of its errors as.
enum class TEngineErrorKind : uint8_t {
  Unrecognised,       // nothing particular: the client is told the engine's error number
  EngineMemoryFull,   // the engine's shared memory (its lock files) has no room: the call was not made
  VolumeFull,         // the volume that holds the store is full
  VolumeWriteFailed,  // the system refused a read or write of the store's file (SystemErrorNumber says why)
  StatementLimit,     // the server holds as many prepared statements as it allows
  Unavailable,        // the database cannot be reached, the link to it was lost, or no connection was free
  Busy,               // the server answers, but a statement waited the call's bound behind another session
  OutcomeUnknown,     // the link was lost while a commit was on its way: the change may be stored
  Deadlock,           // a deadlock or a lock conflict with another transaction: the call may be sent again
  StoreDamaged,       // the engine found its store damaged (a page or an index it cannot read as it wrote it)
};

// ErrorCode is the engine's error number (see Numbered).
class EEngineError : public EExceptionWithCode {
 public:
  using EExceptionWithCode::EExceptionWithCode;
  const char* ClassName() const noexcept override { return "EEngineError"; }

  // What the engine recognised the error as; where it could be several, the first of the
  // engine's own order.
  virtual TEngineErrorKind Kind() const = 0;
  // The system's error number of a read or write the system refused (VolumeWriteFailed);
  // 0 for none.
  virtual int SystemErrorNumber() const { return 0; }
  // Whether ErrorCode is a number the engine gave (an error of the driver itself may have
  // none).
  virtual bool Numbered() const { return true; }
  // Whether the server refused a connection because it has none to spare (for anyone, or
  // for the account).
  virtual bool NoConnectionToSpare() const { return false; }
};

}  // namespace quarn
