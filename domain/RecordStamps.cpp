#include "domain/zen_Requests.h"

#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemSerialiser.h"
#include "domain/AccessListChecks.h"
#include "domain/RequestsInternal.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Stamping.

void InitializeNewObject(TActionRequest& ARequest, ZEN_Object& AObject, bool AAlwaysGenerateGUID) {
  WithContext("_zen_Requests.InitializeNewObject",
              {{"ARequest", Ptr(&ARequest)}, {"AObject", Ptr(&AObject)}, {"AAlwaysGenerateGUID", AAlwaysGenerateGUID}},
              [&] {
                if (AAlwaysGenerateGUID || AObject.GUID.empty()) {
                  AObject.GUID = GenerateObjectGUID();
                  ARequest.NoteGUIDMade(AObject);
                }
                const TDateTime now = UTCNow();
                AObject.CreatedAt = now;
                AObject.LastModifiedAt = now;
                const std::string user = ARequest.GetCurrentUserGUID();
                AObject.CreatedByGUID = user;
                AObject.LastModifiedByGUID = user;
              });
}

namespace {

// No object of the classes whose rights hang on a GUID holds AGUID, else "Duplicate " +
// caption + " GUID.", whoever holds it.
bool AssertGUIDFree(TDataConnection_Abstract& AConnection, const std::string& AGUID, TZEN_Class AObjectClass,
                    ZEN_Result& AResult) {
  ZEN_Result read;
  const int held = AccessListGUIDHeld(AConnection, AGUID, read);
  if (held < 0) {
    AResult.SetError("Failed to retrieve " + CaptionOf(AObjectClass) + ". " + read.Message, read.Failure);
    return false;
  }
  if (held > 0) {
    SetResultError(AResult, "Duplicate " + CaptionOf(AObjectClass) + " GUID.");
    return false;
  }
  return true;
}

}  // namespace

namespace requests_internal {

// The write of an object whose GUID the caller sent claims it in the write's transaction,
// then checks again that no object holds it: two adds of one GUID racing past the checks
// before their writes cannot both store it (TDataConnection_Abstract::ClaimNewObjectGUID).
bool ClaimSentGUID(TActionRequest& ARequest, const ZEN_Object& AObject, ZEN_Result& AResult) {
  const TZEN_Class cls = AObject.ClassType();
  if (AObject.GUID.empty() || !ARequest.IsSentGUID(AObject.GUID, cls)) return true;
  TDataConnection_Abstract& connection = ARequest.Connection();
  switch (connection.ClaimNewObjectGUID(AObject.GUID, AResult)) {
    case TDataConnection_Abstract::TGUIDClaim::Claimed:
    case TDataConnection_Abstract::TGUIDClaim::NotKept:
      break;
    case TDataConnection_Abstract::TGUIDClaim::Taken:
      SetResultError(AResult, "Duplicate " + CaptionOf(cls) + " GUID.");
      return false;
    case TDataConnection_Abstract::TGUIDClaim::Failed:
      return false;
  }
  return AssertGUIDFree(connection, AObject.GUID, cls, AResult);
}

}  // namespace requests_internal

bool InitializeNewObject(TActionRequest& ARequest, ZEN_Object& AObject, TZEN_Class AObjectClass,
                         ZEN_Result& AResult) {
  return WithContext("_zen_Requests.InitializeNewObject",
                     {{"ARequest", Ptr(&ARequest)},
                      {"AObject", Ptr(&AObject)},
                      {"AObjectClass", Ptr(AObjectClass)},
                      {"AResult", Ptr(&AResult)}},
                     [&] {
                       // Who made the object and when is the server's to write: whatever the
                       // client sent there (a copy of an object it read, say) gives way to the
                       // server's stamps below, and the answer and the stored record say which.
                       // A GUID this request made is no caller's: only one sent is checked.
                       if (!AObject.GUID.empty() && !ARequest.GUIDMadeHere(AObject)) {
                         if (!AssertValidGUID(AObject.GUID, AResult, AObjectClass)) return false;
                         TDataConnection_Abstract& connection = ARequest.Connection();
                         // A GUID that is taken is answered the same whoever holds the object, so
                         // that the answer tells nothing of objects the caller may not read.
                         const std::string duplicate = "Duplicate " + CaptionOf(AObjectClass) + " GUID.";
                         const int stored = connection.StoredRowExists(AObjectClass, AObject.GUID);
                         if (stored > 0) {
                           SetResultError(AResult, duplicate);
                           return false;
                         }
                         if (stored < 0 && !AssertObjectNotExists(connection, TSqlCondition::Equal("GUID", AObject.GUID),
                                                                  AObjectClass, AResult, duplicate))
                           return false;
                         // Nor may it be the GUID of an object of another class whose rights hang
                         // on its GUID: its access list would be the other object's.
                         if (!TakesItsOwnersGUID(AObjectClass)) {
                           if (!AssertGUIDFree(connection, AObject.GUID, AObjectClass, AResult) ||
                               !AssertNoAccessListLeft(ARequest, AObject.GUID, AObjectClass, AResult))
                             return false;
                           ARequest.NoteSentGUID(AObject.GUID, AObjectClass);
                         }
                       }
                       InitializeNewObject(ARequest, AObject, false);
                       return true;
                     });
}

void ObjectUpdated(TActionRequest& ARequest, ZEN_Object& ARecord) {
  WithContext("_zen_Requests.ObjectUpdated", {{"ARequest", Ptr(&ARequest)}, {"ARecord", Ptr(&ARecord)}}, [&] {
    ARecord.LastModifiedAt = UTCNow();
    ARecord.LastModifiedByGUID = ARequest.GetCurrentUserGUID();
  });
}

bool AssertServerDateKept(const ZEN_Object& AUpdate, std::string_view AMember, TDateTime ASent, TDateTime AStored,
                          ZEN_Result& AResult) {
  // Only a member left out reads as no date: any date sent, however early (a millisecond after
  // the zero date, the year 1), is a value that an update would otherwise drop.
  if (ASent == 0 || ASent == AStored || DateTimeToXML(ASent) == DateTimeToXML(AStored)) return true;
  SetResultError(AResult, std::string(AMember) + " of " + AUpdate.Caption() + " cannot be changed.");
  return false;
}

void SetRecordFields(TActionRequest& ARequest, ZEN_Object& ARecord, bool AIsNew, bool AAlwaysGenerateGUID) {
  if (AIsNew)
    InitializeNewObject(ARequest, ARecord, AAlwaysGenerateGUID);
  else
    ObjectUpdated(ARequest, ARecord);
}

}  // namespace quarn
