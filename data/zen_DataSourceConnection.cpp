// Data connections: events, row memory, folder names, transactions and the engines' dialects.
#include "data/zen_DataSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/CommonUtils.h"
#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "base/SystemSoap.h"
#include "base/SystemUtilities.h"
#include "base/VolumeFull.h"
#include "data/API_ObjectAdapters.h"
#include "data/DatabaseFailureLog.h"
#include "data/EngineError.h"
#include "data/OwnerDeleteWait.h"
#include "data/ResultFailure.h"
#include "data/SQLParser.h"
#include "data/SystemConnectorsIBO.h"
#include "data/UniqueKeys.h"
#include "data/pvx_ZeosConnector.h"
#include "data/zen_DataSourceInternal.h"
#include "server/SystemServer.h"

namespace quarn {

namespace {

// ---------------------------------------------------------------------------------------
// Event dispatch.

// The client used while no event-dispatch service is installed: events are queued and
// discarded at every flush, as with an empty channel.
class TDiscardingEventClient : public TEventDispatchClient {
 public:
  void PostEvent(const std::string& AContent) override { FQueue.push_back(AContent); }
  void SetSessionID(const std::string&) override {}
  void FlushPostEvents() override { FQueue.clear(); }
  void ClearPostEvents() override { FQueue.clear(); }

 private:
  std::vector<std::string> FQueue;
};

std::mutex& ChannelLock() {
  static std::mutex m;
  return m;
}
std::string& ChannelName() {
  static std::string name;
  return name;
}

}  // namespace

TEventDispatchService* EventDispatchService() { return EventDispatchServiceHook(); }

std::string EventDispatcherChannelName() {
  std::lock_guard<std::mutex> lock(ChannelLock());
  return ChannelName();
}

void SetEventDispatcherChannelName(const std::string& AChannel) {
  std::lock_guard<std::mutex> lock(ChannelLock());
  ChannelName() = AChannel;
}

void SetEventDispatcherChannelName(const std::string& ASessionID, const std::string& AChannel) {
  SetEventDispatcherChannelName(AChannel);
  if (AChannel.empty()) return;
  try {
    TEventDispatchService* service = EventDispatchService();
    if (!service) throw Exception("No event-dispatch service is installed");
    service->RegisterEventChannel(ASessionID, AChannel);
  } catch (const std::exception& e) {
    Logger().Error(ExceptionMessage(e));
  }
}

// ---------------------------------------------------------------------------------------
// TDataConnection_Abstract.

// The rows one open transaction read or added: copies of rows read, and the keys of rows
// added (whose stored form is the engine's, so only their existence is kept).
struct TDataConnection_Abstract::TRowMemo {
  using TKey = std::pair<TZEN_Class, std::string>;
  std::map<TKey, std::unique_ptr<ZEN_Object>> Read;
  std::set<TKey> Added;
  // Folder names found free: the folded parent and name (see FoldedName).
  std::set<std::pair<std::string, std::string>> FreeFolderNames;
  // Room for folding one name, kept from one record to the next.
  mutable std::pair<std::string, std::string> Folded;
};

namespace {

// The form in which two folder names (or parent GUIDs) that some engine may compare equal
// are the same text: ASCII letters in lower case, trailing blanks dropped. Empty (with
// AFolded false) for text outside ASCII, whose comparison depends on the engine's collation.
bool FoldedName(std::string_view AText, std::string& AFolded) {
  AFolded.clear();
  size_t end = AText.size();
  while (end > 0 && AText[end - 1] == ' ') --end;
  AFolded.reserve(end);
  for (size_t i = 0; i < end; ++i) {
    const unsigned char c = static_cast<unsigned char>(AText[i]);
    if (c >= 0x80) {
      AFolded.clear();
      return false;
    }
    AFolded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
  }
  return true;
}

}  // namespace

TDataConnection_Abstract::TDataConnection_Abstract() : FEventChannel(EventDispatcherChannelName()) {
  if (TEventDispatchService* service = EventDispatchService()) FEventClient = service->CreateEDSClient("", FEventChannel, 0, "");
  if (!FEventClient) FEventClient = std::make_unique<TDiscardingEventClient>();
}

TDataConnection_Abstract::~TDataConnection_Abstract() {
  // Whatever is still queued belongs to no committed transaction.
  try {
    FEventClient->ClearPostEvents();
  } catch (...) {
  }
  RunTakeBackActions();
}

void TDataConnection_Abstract::SetAccessControl(TDataAccessControl* AAccessControl) {
  // What one caller was let read is not another's.
  if (AAccessControl != FAccessControl) ForgetRows();
  FAccessControl = AAccessControl;
  FEventClient->SetSessionID(AAccessControl ? AAccessControl->GetSessionID() : std::string());
}

const ZEN_Object* TDataConnection_Abstract::RememberedRow(TZEN_Class AClass, const std::string& AGUID) const {
  if (!FRowMemo || AGUID.empty()) return nullptr;
  const auto found = FRowMemo->Read.find({AClass, AGUID});
  return found == FRowMemo->Read.end() ? nullptr : found->second.get();
}

bool TDataConnection_Abstract::RemembersRow(TZEN_Class AClass, const std::string& AGUID) const {
  if (!FRowMemo || AGUID.empty()) return false;
  return FRowMemo->Read.count({AClass, AGUID}) > 0 || FRowMemo->Added.count({AClass, AGUID}) > 0;
}

bool TDataConnection_Abstract::HoldsRowAlready(TZEN_Class AClass, const std::string& AGUID) const {
  if (AGUID.empty()) return false;
  if (FHeld.count({AClass, AGUID}) > 0) return true;
  return FRowMemo && FRowMemo->Added.count({AClass, AGUID}) > 0;
}

void TDataConnection_Abstract::RememberHeld(TZEN_Class AClass, const std::string& AGUID) {
  if (!AClass || AGUID.empty() || !IsInTransaction()) return;
  FHeld.insert({AClass, AGUID});
}

void TDataConnection_Abstract::RememberRow(TZEN_Class AClass, const std::string& AGUID, const ZEN_Object& ARow) {
  if (!KeepsTransactionMemo() || !AClass || AGUID.empty() || !IsInTransaction())
    return;
  std::unique_ptr<TSerializable> copy = ARow.Clone();
  auto* row = dynamic_cast<ZEN_Object*>(copy.get());
  if (!row) return;
  copy.release();
  if (!FRowMemo) FRowMemo = std::make_unique<TRowMemo>();
  FRowMemo->Read[{AClass, AGUID}].reset(row);
}

void TDataConnection_Abstract::RememberFreeFolderNames(const std::string& AParentGUID,
                                                       const std::vector<std::string>& AHRIDs) {
  if (!KeepsTransactionMemo() || !IsInTransaction()) return;
  std::string parent, name;
  if (!FoldedName(AParentGUID, parent)) return;
  for (const std::string& hrid : AHRIDs) {
    if (!FoldedName(hrid, name) || name.empty()) continue;
    if (!FRowMemo) FRowMemo = std::make_unique<TRowMemo>();
    FRowMemo->FreeFolderNames.emplace(parent, name);
  }
}

bool TDataConnection_Abstract::RemembersFreeFolderName(const std::string& AParentGUID,
                                                       const std::string& AHRID) const {
  if (!FRowMemo || FRowMemo->FreeFolderNames.empty()) return false;
  auto& [parent, name] = FRowMemo->Folded;
  return FoldedName(AParentGUID, parent) && FoldedName(AHRID, name) && !name.empty() &&
         FRowMemo->FreeFolderNames.count(FRowMemo->Folded) > 0;
}

void TDataConnection_Abstract::RememberAdded(const ZEN_Object& ARow) {
  if (!KeepsTransactionMemo() || !IsInTransaction()) return;
  if (FRowMemo && !FRowMemo->FreeFolderNames.empty()) {
    // The new folder takes its name, and every name an engine may compare equal to it.
    auto& [parent, name] = FRowMemo->Folded;
    if (const auto* folder = dynamic_cast<const ZEN_Folder*>(&ARow)) {
      if (FoldedName(folder->ParentFolderGUID, parent) && FoldedName(folder->HRID, name))
        FRowMemo->FreeFolderNames.erase(FRowMemo->Folded);
      else
        FRowMemo->FreeFolderNames.clear();
    } else if (dynamic_cast<const ZEN_MoveFolder*>(&ARow)) {
      FRowMemo->FreeFolderNames.clear();
    }
  }
  if (ARow.GUID.empty()) return;
  if (!FRowMemo) FRowMemo = std::make_unique<TRowMemo>();
  FRowMemo->Added.insert({ARow.ClassType(), ARow.GUID});
}

void TDataConnection_Abstract::ForgetRows() noexcept { FRowMemo.reset(); }

std::string TDataConnection_Abstract::CurrentUserGUID() {
  return FAccessControl ? FAccessControl->GetCurrentUserGUID() : std::string();
}

void TDataConnection_Abstract::FlushEvents() noexcept {
  try {
    FEventClient->FlushPostEvents();
  } catch (const std::exception& e) {
    // The data is committed: the failure to announce it must not be reported as a
    // failure of the write.
    try {
      Logger().Error(e, "Posting the change events of a committed transaction failed");
    } catch (...) {
    }
  } catch (...) {
  }
}

void TDataConnection_Abstract::StartTransaction() {
  WithContext("_zen_DataSource.TDataConnection_Abstract.StartTransaction", {}, [&] {
    // A new outermost transaction sees the store afresh; what the last one wrote outside
    // and did not commit is taken back.
    if (!IsInTransaction()) {
      ForgetRows();
      FHeld.clear();
      RunTakeBackActions();
    }
    DoStartTransaction();
  });
}

void TDataConnection_Abstract::CommitTransaction() {
  WithContext("_zen_DataSource.TDataConnection_Abstract.CommitTransaction", {}, [&] {
    try {
      DoCommitTransaction();
    } catch (...) {
      // A commit that failed stored nothing: what was written outside for it is taken back.
      // When the failure ended the transaction (the engine refused the outermost commit),
      // nothing of it is ever committed: its events and what was to follow its commit go
      // with it, so that the next transaction's commit does not run them.
      if (!IsInTransaction()) {
        ForgetRows();
        FHeld.clear();
        try {
          FEventClient->ClearPostEvents();
        } catch (...) {
        }
        FAfterCommit.clear();
      }
      FCommitOutcomeUnknown = false;
      try {
        throw;
      } catch (const std::exception& e) {
        FCommitOutcomeUnknown = StoreFailureOf(e).Is(TStoreFailureKind::OutcomeUnknown);
      } catch (...) {
      }
      RunTakeBackActions();
      FCommitOutcomeUnknown = false;
      throw;
    }
    if (!IsInTransaction()) {
      FIfNotCommitted.clear();
      ForgetRows();
      FHeld.clear();
      FlushEvents();
      RunCommitActions();
    }
  });
}

void TDataConnection_Abstract::RunIfNotCommitted(std::function<void()> AAction) {
  if (!AAction || !IsInTransaction()) return;
  FIfNotCommitted.push_back(std::move(AAction));
}

void TDataConnection_Abstract::RunIfSurelyNotCommitted(std::function<void()> AAction) {
  if (!AAction) return;
  // Run only by this connection's own take-backs, while it is there.
  RunIfNotCommitted([this, action = std::move(AAction)] {
    if (!FCommitOutcomeUnknown) action();
  });
}

namespace {

// Runs the actions taken out of AActions (which is left empty), each on its own: one that
// raises is logged with AFailure and the others still run.
void RunEachAction(std::vector<std::function<void()>>& AActions, const char* AFailure) noexcept {
  std::vector<std::function<void()>> actions;
  actions.swap(AActions);
  for (auto& action : actions) {
    try {
      action();
    } catch (const std::exception& e) {
      try {
        Logger().Error(e, AFailure);
      } catch (...) {
      }
    } catch (...) {
    }
  }
}

}  // namespace

void TDataConnection_Abstract::RunTakeBackActions() noexcept {
  RunEachAction(FIfNotCommitted, "Taking back what a transaction that did not commit wrote outside the store failed");
}

void TDataConnection_Abstract::RunAfterCommit(std::function<void()> AAction) {
  if (!AAction) return;
  FAfterCommit.push_back(std::move(AAction));
  if (!IsInTransaction()) RunCommitActions();
}

void TDataConnection_Abstract::RunCommitActions() noexcept {
  RunEachAction(FAfterCommit, "An action after a committed transaction failed");
}

void TDataConnection_Abstract::RollbackTransaction() {
  WithContext("_zen_DataSource.TDataConnection_Abstract.RollbackTransaction", {}, [&] {
    // What was queued and remembered belongs to the work rolled back, whether the rollback
    // succeeds or not; so do its holds.
    ForgetRows();
    FHeld.clear();
    // A rollback at any level dooms the whole transaction: what it wrote outside the store
    // is taken back at once.
    try {
      DoRollbackTransaction();
    } catch (...) {
      FEventClient->ClearPostEvents();
      FAfterCommit.clear();
      RunTakeBackActions();
      throw;
    }
    FEventClient->ClearPostEvents();
    FAfterCommit.clear();
    RunTakeBackActions();
  });
}

// ---------------------------------------------------------------------------------------
// TDataConnection_AbstractDB: life and transactions.

// The cache itself stays (a write that holds it may be running): its statements go, and one
// lent out is freed when given back.
void TDataConnection_AbstractDB::DropInsertCache() noexcept {
  if (FInsertCache) FInsertCache->EndGeneration();
}

TDataConnection_AbstractDB::TDataConnection_AbstractDB(std::unique_ptr<TDatabaseServiceConnection> AConnection)
    : FConnection(std::move(AConnection)) {
  if (!FConnection) throw Exception("A data connection needs a database connection");
}

TDataConnection_AbstractDB::~TDataConnection_AbstractDB() {
  // What the call on this thread kept of this connection (the owners' read of their holds)
  // ends while the connection is still there.
  const TDataConnection_Abstract* self = this;  // as the pool names it
  EndOwnerDeleteCallKeep(self);
  DropInsertCache();
  FTransaction.reset();  // an open transaction is not committed
}

bool TDataConnection_AbstractDB::IsBroken() { return FConnection->IsBroken(); }

void TDataConnection_AbstractDB::DoStartTransaction() {
  if (FRolledBack) {
    Logger().Error("TRANSACTION ERROR: Started a transaction after rollback. Nested transactions are not supported.");
    RaiseError(cTransactionManagementError, 0, llError);
  }
  if (FDepth == 0) {
    DropInsertCache();
    FTransaction.reset();
    FRolledBack = false;
    FTransaction = DoCreateTransaction();
    if (!FTransaction) throw Exception("The database connection makes no transactions");
    FTransaction->StartTransaction();
  }
  ++FDepth;
}

void TDataConnection_AbstractDB::DoCommitTransaction() {
  if (!FTransaction || FDepth == 0) {
    Logger().Error("TRANSACTION ERROR: Committed a transaction that was not started.");
    throw Exception(std::string(cTransactionManagementError));
  }
  if (FRolledBack) {
    Logger().Error("TRANSACTION ERROR: Committed a transaction after rollback. Nested transactions are not supported.");
    throw Exception(std::string(cTransactionManagementError));
  }
  if (FDepth == 1) {
    DropInsertCache();
    try {
      FTransaction->Commit();
    } catch (...) {
      // The outermost commit failed: the transaction ends here, whatever the engine kept of
      // it is rolled back, and the connection is outside any transaction. A later start
      // opens a new one rather than joining what this one left (whose statements would then
      // be stored one by one).
      std::unique_ptr<TAnyDBTransaction> failed = std::move(FTransaction);
      FDepth = 0;
      FRolledBack = false;
      try {
        failed->RollBack();
      } catch (const std::exception& e) {
        LogDatabaseFailure(e, "Rolling back a transaction whose commit failed");
      } catch (...) {
      }
      throw;
    }
    FTransaction.reset();
    FRolledBack = false;
  }
  --FDepth;
}

void TDataConnection_AbstractDB::DoRollbackTransaction() {
  if (!FTransaction || FDepth == 0) return;
  --FDepth;
  if (FDepth == 0) {
    DropInsertCache();
    std::unique_ptr<TAnyDBTransaction> tr = std::move(FTransaction);
    FRolledBack = false;
    tr->RollBack();
  } else {
    FRolledBack = true;
  }
}

std::unique_ptr<TAnyDBTransaction> TDataConnection_AbstractDB::DoCreateTransaction() {
  return FConnection->CreateDBTransaction();
}

void TDataConnection_AbstractDB::UseCallBound(bool ALong) {
  FConnection->SetCallBound(DatabaseCallBoundNow(ALong));
}

std::unique_ptr<TAnyDBRecordset> TDataConnection_AbstractDB::CreateRecordSet(const std::string& ASQL,
                                                                              bool AForUpdate) {
  return WithContext("_zen_DataSource.TDataConnection_AbstractDB.CreateRecordSet",
                     {{"ASQL", ASQL}, {"AForUpdate", AForUpdate}}, [&] {
    UseCallBound(FUpkeepCalls);
    std::unique_ptr<TAnyDBRecordset> rs = FConnection->CreateDBRecordset(ASQL, "", this, AForUpdate);
    if (!rs) throw Exception("The database connection makes no record sets");
    return rs;
  });
}

std::unique_ptr<TAnyDBRecordset> TDataConnection_AbstractDB::GetRecordSet(const std::string& ASQL, bool AForUpdate) {
  return WithContext("_zen_DataSource.TDataConnection_AbstractDB.GetRecordSet",
                     {{"ASQL", ASQL}, {"AForUpdate", AForUpdate}}, [&] {
    // The statement may change anything.
    ForgetRows();
    DropInsertCache();
    return CreateRecordSet(ASQL, AForUpdate);
  });
}

namespace {

// The text a client is told of an engine's error and the failure's kind, decided together.
// The text is empty for an exception that is no engine's error (and none wraps one).
struct TClientFailure {
  std::string Text;
  TStoreFailure Failure;
  // The text names only the engine's error number (or nothing at all): nothing more
  // particular was recognised.
  bool Generic = false;
};

TClientFailure Told(std::string AText, TStoreFailureKind AKind = TStoreFailureKind::None) {
  return {std::move(AText), {AKind, {}}};
}

TClientFailure ToldGenerally(std::string AText) {
  TClientFailure failure = Told(std::move(AText));
  failure.Generic = true;
  return failure;
}

TClientFailure ClientFailureOf(const std::exception& E);

// A data source that could not connect: told by its cause. A server that cannot be reached,
// lost the link, has no connection to spare for this account, or a pool with none free:
// the database unavailable; a cause with a sentence of its own (a full volume, the engine's
// memory): that sentence; anything else (the account or the database refused): the server
// could not connect, with the engine's error number.
TClientFailure ConnectFailureOf(const EDataConnectionFailure& E) {
  int32_t code = 0;
  TClientFailure cause;
  if (E.Cause) {
    try {
      std::rethrow_exception(E.Cause);
    } catch (const std::exception& failure) {
      cause = ClientFailureOf(failure);
      if (const auto* engine = dynamic_cast<const EEngineError*>(&failure)) {
        code = engine->ErrorCode;
        if (engine->NoConnectionToSpare())
          return Told(std::string(cDatabaseUnavailableMessage), TStoreFailureKind::Unavailable);
      }
    } catch (...) {
    }
  }
  // Nothing was sent on a connection that was never made: no outcome is in doubt.
  if (cause.Failure.Is(TStoreFailureKind::OutcomeUnknown))
    return Told(std::string(cDatabaseUnavailableMessage), TStoreFailureKind::Unavailable);
  if (!cause.Text.empty() && !cause.Generic && !cause.Failure.Is(TStoreFailureKind::Deadlock)) return cause;
  return Told(DatabaseConnectFailedText(code));
}

// The text of an engine's error, by what the engine recognised it as.
TClientFailure EngineFailureOf(const EEngineError& E, TEngineErrorKind AKind) {
  constexpr std::string_view cDetails = "the server's log has the details.";
  switch (AKind) {
    case TEngineErrorKind::EngineMemoryFull:
      return Told(std::string(cEngineMemoryFullMessage), TStoreFailureKind::Unavailable);
    case TEngineErrorKind::VolumeFull: return Told(std::string(cDataVolumeFullMessage));
    case TEngineErrorKind::VolumeWriteFailed:
      return Told(std::string(VolumeWriteFailureMessage(E.SystemErrorNumber())));
    case TEngineErrorKind::StatementLimit: return Told(std::string(cDatabaseStatementLimitMessage));
    case TEngineErrorKind::Unavailable:
      return Told(std::string(cDatabaseUnavailableMessage), TStoreFailureKind::Unavailable);
    case TEngineErrorKind::Busy: return Told(std::string(cDatabaseBusyMessage), TStoreFailureKind::Busy);
    case TEngineErrorKind::OutcomeUnknown:
      return Told(std::string(cOutcomeUnknownMessage), TStoreFailureKind::OutcomeUnknown);
    case TEngineErrorKind::Deadlock: return Told(std::string(cDatabaseDeadlockMessage), TStoreFailureKind::Deadlock);
    case TEngineErrorKind::StoreDamaged: return Told(StoreDamagedText(E.ErrorCode));
    case TEngineErrorKind::Unrecognised: break;
  }
  if (E.Numbered())
    return ToldGenerally("The database reported error " + IntToStr(E.ErrorCode) + "; " + std::string(cDetails));
  return ToldGenerally("The database reported an error; " + std::string(cDetails));
}

TClientFailure ClientFailureOf(const std::exception& E) {
  // A result's failure raised on: told as the result told it, with its kind.
  if (const auto* result = dynamic_cast<const EResultFailure*>(&E); result && !result->Failure.Is(TStoreFailureKind::None))
    return {ExceptionMessage(E), result->Failure};
  // An engine's error that a tracked function wrapped on its way out: told as itself.
  if (const auto* wrapper = dynamic_cast<const EPVXException*>(&E); wrapper && wrapper->Wrapped) {
    try {
      std::rethrow_exception(wrapper->Wrapped);
    } catch (const std::exception& original) {
      if (TClientFailure failure = ClientFailureOf(original); !failure.Text.empty()) return failure;
    } catch (...) {
    }
  }
  if (const auto* failed = dynamic_cast<const EDataConnectionFailure*>(&E)) return ConnectFailureOf(*failed);
  const auto* engine = dynamic_cast<const EEngineError*>(&E);
  const TEngineErrorKind kind = engine ? engine->Kind() : TEngineErrorKind::Unrecognised;
  // The embedded engine's shared memory full: said so, whatever its text tells.
  if (kind == TEngineErrorKind::EngineMemoryFull) return EngineFailureOf(*engine, kind);
  // A full data volume, whoever met it (the engine, a stored file, a cache): said so.
  if (IsVolumeFullText(ExceptionMessage(E))) return Told(std::string(cDataVolumeFullMessage));
  if (IsVolumeReadOnlyText(ExceptionMessage(E))) return Told(std::string(cDataVolumeReadOnlyMessage));
  if (engine) return EngineFailureOf(*engine, kind);
// An outside service that could not be reached: told without its address.
  if (const EServiceUnreachable* unreachable = ServiceUnreachableOf(E)) return Told(unreachable->UserMessage);
  return {};
}

// The failure of an exception for a result: the neutral text of an engine error, else the
// exception's class and message.
TClientFailure ResultFailureOf(const std::exception& E) {
  TClientFailure failure = ClientFailureOf(E);
  if (failure.Text.empty()) failure.Text = ExceptionClassName(E) + " " + ExceptionMessage(E);
  return failure;
}

}  // namespace

std::string DatabaseConnectFailedText(int32_t AErrorCode) {
  if (AErrorCode == 0) return std::string(cDatabaseConnectFailedMessage);
  constexpr std::string_view cConnect = "The server could not connect to the database";
  return std::string(cConnect) + " (error " + IntToStr(AErrorCode) + ")" +
         std::string(cDatabaseConnectFailedMessage.substr(cConnect.size()));
}

std::string StoreDamagedText(int32_t AErrorCode) {
  return "The database engine found its store inconsistent (error " + IntToStr(AErrorCode) +
         "): the store may be damaged and must be checked before it is used further; the server's log has the "
         "details.";
}

std::string DatabaseFailureTextForClient(const std::exception& E) { return ClientFailureOf(E).Text; }

std::string ClientFailureMessage(const std::exception& E) {
  std::string text = DatabaseFailureTextForClient(E);
  return text.empty() ? ExceptionMessage(E) : text;
}

TStoreFailure StoreFailureOf(const std::exception& E) { return ClientFailureOf(E).Failure; }

void SetClientFailure(ZEN_Result& AResult, const std::exception& E) {
  TClientFailure failure = ClientFailureOf(E);
  if (failure.Text.empty()) failure.Text = ExceptionMessage(E);
  AResult.SetError(failure.Text, failure.Failure);
}

void InstallDatabaseFailureTexts() { InternalFailureTextHook = &DatabaseFailureTextForClient; }

std::string RefusedUniqueKey(const ZEN_Result& AResult) {
  if (AResult.Success || !AResult.Failure.Is(TStoreFailureKind::UniqueKey)) return {};
  return AResult.Failure.Key;
}

void TDataConnection_AbstractDB::HandleException(const std::exception& E, ZEN_Result& AResult) {
  const TClientFailure failure = ResultFailureOf(E);
  AResult.SetError(failure.Text, failure.Failure);
}

bool TDataConnection_AbstractDB::ExecuteStatement(const std::string& ASQL, std::string& AErrorMessage) {
  ForgetRows();
  DropInsertCache();
  try {
    std::unique_ptr<TAnyDBRecordset> rs = CreateRecordSet(ASQL, true);
    rs->Prepare();
    rs->Execute();
    return true;
  } catch (const std::exception& e) {
    Logger().Error(e, std::string(ClassName()) + ".ExecuteStatement");
    AErrorMessage = ClientFailureMessage(e);
    return false;
  }
}

void SetParamValues(TAnyDBRecordset& ARecordSet, const TSQLParams& AParams) {
  if (AParams.empty()) return;
  constexpr size_t cFewParams = 8;
  if (AParams.size() <= cFewParams) {
    for (TAnyDBParameter* p : ARecordSet.Params())
      for (const auto& [name, value] : AParams)
        if (SameText(p->Name, name)) {
          p->SetAsString(value);
          break;
        }
    return;
  }
  // Many parameters (a batch of lookups): the first value of each name, by name in ASCII
  // lower case, as the search above finds it.
  const auto folded = [](std::string_view AName) {
    std::string key(AName);
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
  };
  std::unordered_map<std::string, const std::string*> byName;
  byName.reserve(AParams.size());
  for (const auto& [name, value] : AParams) byName.emplace(folded(name), &value);
  for (TAnyDBParameter* p : ARecordSet.Params()) {
    const auto found = byName.find(folded(p->Name));
    if (found != byName.end()) p->SetAsString(*found->second);
  }
}

// ---------------------------------------------------------------------------------------
// Dialects.

namespace {

// The failure of a write that the named key refused: a key of the store's rules is named for
// the rule's handler to answer; any other (a primary key) is not named to the client.
void SetDuplicateKey(ZEN_Result& AResult, const std::string& AKey) {
  for (const TStoreUniqueKey& key : StoreUniqueKeys())
    if (key.Unique && SameText(key.Name, AKey)) {
      AResult.SetError(std::string(cDuplicateKeyMessage) + UpperCase(AKey),
                       {TStoreFailureKind::UniqueKey, UpperCase(AKey)});
      return;
    }
  Logger().Info("A write was refused by the key " + AKey + " of the store.");
  AResult.SetError(std::string(cDuplicateRowMessage), {TStoreFailureKind::DuplicateRow, {}});
}

// A deadlock where the engine's message holds AText, else the failure of the exception.
void SetDeadlockOr(ZEN_Result& AResult, const std::exception& E, std::string_view AText) {
  if (ExceptionMessage(E).find(AText) != std::string::npos) {
    AResult.SetError(std::string(cDatabaseDeadlockMessage), {TStoreFailureKind::Deadlock, {}});
    return;
  }
  const TClientFailure failure = ResultFailureOf(E);
  AResult.SetError(failure.Text, failure.Failure);
}

}  // namespace

std::string TDataConnection_MySql::GetLimited(const std::string& AStatement, int32_t AOffset, int32_t ARowCount,
                                              const std::string& AOrderBy, TZEN_AdapterClass AAdapter) {
  if (ARowCount <= 0) return AStatement + " " + OrderText(AOrderBy, AAdapter);
  return AStatement + " " + PageOrderText(AOrderBy, AAdapter) + " LIMIT " + IntToStr(AOffset) + "," +
         IntToStr(ARowCount);
}

std::string TDataConnection_MySql::GetOrderedRows(const std::string& ASelect, const std::string& AKeys,
                                                  int64_t AOffset, int64_t ARowCount) {
  if (ARowCount <= 0) return ASelect;
  return ASelect + " ORDER BY " + AKeys + " LIMIT " + IntToStr(AOffset) + "," + IntToStr(ARowCount);
}

std::string TDataConnection_MySql::GetOrderedPageRows(const std::string& ASelect, const std::string& AKeys,
                                                      int32_t AOffset, int32_t ARowCount) {
  return GetOrderedRows(ASelect, AKeys, AOffset, ARowCount);
}

std::string TDataConnection_MySql::GetIfSQL(const std::string& ACondition) { return "IF(" + ACondition + ", 1, 0)"; }

std::string TDataConnection_MySql::GetBitAndSql(const std::string& Argument1, const std::string& Argument2) {
  return Argument1 + " & " + Argument2;
}

void TDataConnection_MySql::HandleException(const std::exception& E, ZEN_Result& AResult) {
  // The server's error number names a deadlock whatever language its messages are in.
  const auto* coded = dynamic_cast<const EZSQLException*>(&E);
  if (coded && IsMySQLLockConflictNumber(coded->ErrorCode)) {
    AResult.SetError(std::string(cDatabaseDeadlockMessage), {TStoreFailureKind::Deadlock, {}});
    return;
  }
  if (coded) {
    if (const std::string key = MySQLDuplicateKey(*coded); !key.empty()) {
      SetDuplicateKey(AResult, key);
      return;
    }
  }
  SetDeadlockOr(AResult, E, cMySQLDeadlockText);
}

std::string TDataConnection_MySql::EnquoteString(const std::string& S) {
  // The engine's own escaping on a live connection (it knows the session's SQL mode);
  // otherwise backslashes and quotes doubled, which holds in every mode.
  auto* zeos = dynamic_cast<TZeosServiceConnection*>(&ServiceConnection());
  if (zeos && zeos->Connection) return "'" + zeos->EscapeString(S) + "'";
  std::string r;
  r.reserve(S.size() + 2);
  r += '\'';
  for (char c : S) {
    if (c == '\\')
      r += "\\\\";
    else if (c == '\'')
      r += "''";
    else
      r += c;
  }
  r += '\'';
  return r;
}

std::string TDataConnection_Firebird::GetLimited(const std::string& AStatement, int32_t AOffset, int32_t ARowCount,
                                                 const std::string& AOrderBy, TZEN_AdapterClass AAdapter) {
  if (ARowCount <= 0) return AStatement + " " + OrderText(AOrderBy, AAdapter);
  return "SELECT FIRST " + IntToStr(ARowCount) + " SKIP " + IntToStr(AOffset) + " * FROM (" + AStatement + ") " +
         PageOrderText(AOrderBy, AAdapter);
}

std::string TDataConnection_Firebird::GetOrderedRows(const std::string& ASelect, const std::string& AKeys,
                                                     int64_t AOffset, int64_t ARowCount) {
  std::string r = ASelect + " ORDER BY " + AKeys;
  if (ARowCount > 0) r += " ROWS " + IntToStr(AOffset + 1) + " TO " + IntToStr(AOffset + ARowCount);
  return r;
}

std::string TDataConnection_Firebird::GetOrderedPageRows(const std::string& ASelect, const std::string& AKeys,
                                                         int32_t AOffset, int32_t ARowCount) {
  return GetOrderedRows(ASelect, AKeys, AOffset, ARowCount);
}

std::string TDataConnection_Firebird::GetIfSQL(const std::string& ACondition) {
  return "IIF(" + ACondition + ", 1, 0)";
}

std::string TDataConnection_Firebird::GetBitAndSql(const std::string& Argument1, const std::string& Argument2) {
  return "bin_and(" + Argument1 + "," + Argument2 + ") = " + Argument2;
}

void TDataConnection_Firebird::HandleException(const std::exception& E, ZEN_Result& AResult) {
  const auto* engine = dynamic_cast<const EFirebirdError*>(&E);
  if (engine && !engine->DuplicateKey.empty()) {
    SetDuplicateKey(AResult, engine->DuplicateKey);
    return;
  }
  if (engine && engine->MissingReference) {
    AResult.SetError(ResultFailureOf(E).Text, {TStoreFailureKind::MissingReference, {}});
    return;
  }
  // The store's only references are those of the holds of owners' rows (RowHolds.h), whose
  // rows are never committed: a delete that references keep back met a hold still open when
  // the engine's wait ended, a conflict the delete may meet again later.
  if (engine && engine->ReferencesPresent) {
    AResult.SetError(std::string(cDatabaseDeadlockMessage), {TStoreFailureKind::Deadlock, {}});
    return;
  }
  SetDeadlockOr(AResult, E, cFirebirdDeadlockText);
}

std::unique_ptr<TAnyDBTransaction> TDataConnection_Firebird::DoCreateTransaction() {
  std::unique_ptr<TAnyDBTransaction> tr = TDataConnection_AbstractDB::DoCreateTransaction();
  if (auto* ib = dynamic_cast<TIBOTransaction*>(tr.get())) {
    ib->LockWait = true;
    ib->Isolation = tiCommitted;
  }
  return tr;
}

std::unique_ptr<TAnyDBRecordset> TDataConnection_Firebird::CreateRecordSet(const std::string& ASQL, bool AForUpdate) {
  std::unique_ptr<TAnyDBRecordset> rs = TDataConnection_AbstractDB::CreateRecordSet(ASQL, AForUpdate);
  if (TAnyDBTransaction* tr = Transaction()) rs->SetTransaction(tr);
  return rs;
}

std::string TDataConnection_MSSQL::GetLimited(const std::string& AStatement, int32_t AOffset, int32_t ARowCount,
                                              const std::string& AOrderBy, TZEN_AdapterClass AAdapter) {
  if (ARowCount <= 0) return AStatement + " " + OrderText(AOrderBy, AAdapter);
  // Rows are numbered in the page's order (the requested one, then the key).
  std::string over = PageOrderText(AOrderBy, AAdapter);
  if (StartsText(over, cOrderByClause)) over = Trim(std::string_view(over).substr(cOrderByClause.size()));
  return "SELECT * FROM (SELECT ROW_NUMBER() OVER (ORDER BY " + over + ") AS RowNumber, t.* FROM (" + AStatement +
         ") t) t2 WHERE RowNumber BETWEEN " + IntToStr(static_cast<long long>(AOffset) + 1) + " AND " +
         IntToStr(static_cast<long long>(AOffset) + ARowCount) + " ORDER BY RowNumber";
}

std::string TDataConnection_MSSQL::GetOrderedRows(const std::string& ASelect, const std::string& AKeys,
                                                  int64_t AOffset, int64_t ARowCount) {
  if (ARowCount <= 0) return ASelect;
  return "SELECT * FROM (SELECT ROW_NUMBER() OVER (ORDER BY " + AKeys + ") AS RowNumber, t.* FROM (" + ASelect +
         ") t) t2 WHERE RowNumber BETWEEN " + IntToStr(AOffset + 1) + " AND " + IntToStr(AOffset + ARowCount);
}

std::string TDataConnection_MSSQL::GetIfSQL(const std::string& ACondition) { return "IIF(" + ACondition + ", 1, 0)"; }

std::string TDataConnection_MSSQL::GetBitAndSql(const std::string& Argument1, const std::string& Argument2) {
  return "(" + Argument1 + " & " + Argument2 + ") = " + Argument2;
}

void TDataConnection_MSSQL::HandleException(const std::exception& E, ZEN_Result& AResult) {
  SetDeadlockOr(AResult, E, cMSSQLDeadlockText);
}

std::string TDataConnection_Oracle::GetLimited(const std::string& AStatement, int32_t AOffset, int32_t ARowCount,
                                               const std::string& AOrderBy, TZEN_AdapterClass AAdapter) {
  if (ARowCount <= 0) return AStatement + " " + OrderText(AOrderBy, AAdapter);
  return "SELECT * FROM (SELECT ROWNUM AS RowNumber, t.* FROM (" + AStatement + " " + PageOrderText(AOrderBy, AAdapter) +
         ") t) WHERE RowNumber BETWEEN " + IntToStr(static_cast<long long>(AOffset) + 1) + " AND " +
         IntToStr(static_cast<long long>(AOffset) + ARowCount);
}

std::string TDataConnection_Oracle::GetOrderedRows(const std::string& ASelect, const std::string& AKeys,
                                                   int64_t AOffset, int64_t ARowCount) {
  if (ARowCount <= 0) return ASelect;
  return "SELECT * FROM (SELECT ROWNUM AS RowNumber, t.* FROM (" + ASelect + " ORDER BY " + AKeys +
         ") t WHERE ROWNUM <= " + IntToStr(AOffset + ARowCount) + ") WHERE RowNumber > " + IntToStr(AOffset);
}

std::string TDataConnection_Oracle::GetOrderedPageRows(const std::string& ASelect, const std::string& AKeys,
                                                       int32_t AOffset, int32_t ARowCount) {
  // ROWNUM counted inside the ordered select stops the index walk at the page's end.
  return GetOrderedRows(ASelect, AKeys, AOffset, ARowCount) + " ORDER BY RowNumber";
}

std::string TDataConnection_Oracle::GetIfSQL(const std::string& ACondition) {
  return "(CASE WHEN " + ACondition + " THEN 1 ELSE 0 END)";
}

std::string TDataConnection_Oracle::GetBitAndSql(const std::string& Argument1, const std::string& Argument2) {
  return "BITAND(" + Argument1 + ", " + Argument2 + ") = " + Argument2;
}

std::string TDataConnection_Oracle::WrapFieldName(const std::string& AName) {
  for (const std::string& n : cWrappedFieldNames)
    if (SameText(n, AName)) return "\"" + UpperCase(AName) + "\"";
  return AName;
}

void TDataConnection_Oracle::HandleException(const std::exception& E, ZEN_Result& AResult) {
  SetDeadlockOr(AResult, E, cOracleDeadlockText);
}

}  // namespace quarn
