#include "api/ScriptExecutor.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "base/Classes.h"
#include "base/SafePaths.h"
#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "base/SystemUtilities.h"
#include "base/XMLElementScan.h"
#include "data/DatabaseCallBound.h"
#include "data/DatabaseFailureLog.h"
#include "data/OwnerDeleteWait.h"
#include "data/RetryPolicy.h"
#include "domain/API_RequestHandlers.h"
#include "domain/FolderRequestHandlers.h"
#include "domain/ItemRevisionReleaseTwoPhase.h"
#include "domain/zen_Manager.h"
#include "domain/zen_Requests.h"
#include "server/SystemServer.h"

namespace quarn {

namespace fs = std::filesystem;

QUARN_DEFINE_CLASS(TScriptCommandResult, TSerializable, QMember(TScriptCommandResult, Operation),
                   QMember(TScriptCommandResult, MethodResult))
QUARN_DEFINE_CLASS(TScriptAtomicGroupResult, ZEN_Result, QMember(TScriptAtomicGroupResult, HRID),
                   QMember(TScriptAtomicGroupResult, Commands))
QUARN_DEFINE_CLASS(TScriptResult, ZEN_Result, QMember(TScriptResult, AtomicGroups), QMember(TScriptResult, TaskGUID))

namespace {

// A group that failed was rolled back whole: no command of it stored anything, so none of its
// commands, nor any record of theirs, reads as a success. A command that went through says it
// was rolled back with its group, and so do its records; a record that went through in a
// command that failed says that command's reason, as its failed records do. When the group
// failed outside its commands (the store unreachable, its commit refused), a command that
// never ran says the group's reason; after a command of its own failed (in the preparation
// or in the transaction), a command that never ran says it was rolled back with its group,
// so that no command or record of a failed group is left without a message.
void FailRolledBackCommands(TScriptAtomicGroupResult& AGroup) {
  const std::string rolledBack = "Rolled back with its group: " + AGroup.Message;
  bool commandFailed = false;
  for (const TScriptCommandResult* command : AGroup.Commands)
    if (command && command->MethodResult && !command->MethodResult->Success &&
        !command->MethodResult->GetFirstErrorMessage().empty())
      commandFailed = true;
  for (TScriptCommandResult* command : AGroup.Commands) {
    if (!command || !command->MethodResult) continue;
    ZEN_EditResultList& result = *command->MethodResult;
    std::string reason = result.Success ? rolledBack : result.GetFirstErrorMessage();
    // A command without an answer of its own never ran.
    const bool unanswered = reason.empty();
    if (unanswered) reason = commandFailed ? rolledBack : AGroup.Message;
    if (result.Success || result.Message.empty()) result.SetError(reason, result.GetFirstFailure());
    for (ZEN_EditResult* record : result.Results)
      if (record && (record->Success || (unanswered && record->Message.empty()))) record->SetError(reason);
  }
}

// A group whose commit met a lost link may or may not be stored: neither it nor any command or
// record of it reads as a success, and each says so as a single write would, so that a client
// reads it back before it sends it again.
void MarkOutcomeUnknown(TScriptAtomicGroupResult& AGroup) {
  const TStoreFailure unknown{TStoreFailureKind::OutcomeUnknown, {}};
  const std::string message(cOutcomeUnknownMessage);
  AGroup.SetError(message, unknown);
  for (TScriptCommandResult* command : AGroup.Commands) {
    if (!command || !command->MethodResult) continue;
    ZEN_EditResultList& result = *command->MethodResult;
    result.SetError(message, unknown);
    for (ZEN_EditResult* record : result.Results)
      if (record) record->SetError(message, unknown);
  }
}

// Ends whatever the group left open on the connection (a level its failure did not close),
// so that the next group starts a transaction of its own and nothing of this one is stored.
void LeaveTransaction(TDataConnection_Abstract& AConnection) noexcept {
  constexpr int cMaxLevels = 1000;
  for (int i = 0; i < cMaxLevels; ++i) {
    try {
      if (!AConnection.IsInTransaction()) return;
      AConnection.RollbackTransaction();
    } catch (const std::exception& E) {
      try {
        LogDatabaseFailure(E, "TScriptExecutorTwoPhase.Rollback");
      } catch (...) {
      }
    } catch (...) {
    }
  }
}

constexpr std::string_view cReleaseOperation = "ReleaseZEN_ItemRevisions";

// The element children of a node, in document order (comments and text sections are none).
std::vector<TXMLElement*> ElementChildren(const TXMLElement* ANode) {
  std::vector<TXMLElement*> children;
  if (!ANode) return children;
  for (int i = 0; i < ANode->ChildCount(); ++i) {
    TXMLElement* child = ANode->ChildByIndex(i);
    if (child && child->NodeKind() == TXMLNodeKind::nkElement) children.push_back(child);
  }
  return children;
}

std::string FirstErrorOf(const TScriptCommandResult& ACommand) {
  std::string text = ACommand.MethodResult->GetFirstErrorMessage();
  return text.empty() ? std::string("Unknown error") : text;
}

// The text of the child element of that name, in the document (empty when there is none).
std::string_view ChildText(const TXMLElement* AParentNode, std::string_view AElementName) {
  const TXMLElement* child = AParentNode ? AParentNode->Children(AElementName) : nullptr;
  return child ? child->Getproperty_ElementData() : std::string_view();
}

// The whole file; ASize is its size as found before.
std::string ReadScriptFile(const std::string& APath, uintmax_t ASize) {
  std::string text(static_cast<size_t>(ASize), '\0');
  TFileStream in(APath, fmOpenRead | fmShareDenyWrite);
  size_t got = 0;
  while (got < text.size()) {
    const int64_t n = in.Read(text.data() + got, static_cast<int64_t>(text.size() - got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

// The message of the first bound on groups or commands that the script text passes, found
// without a tree (the children of the root's first "AtomicGroups" and of each group's first
// "Commands"); empty when it passes none. InitializeResults counts again on the tree.
std::string ScriptOverBounds(std::string_view AText) {
  int groupsLevel = -1;       // the level of the open "AtomicGroups", -1 when none is open
  int commandsLevel = -1;     // the level of the open "Commands" of the current group
  bool groupsSeen = false;    // the first "AtomicGroups" was met
  bool commandsSeen = false;  // the current group's first "Commands" was met
  int groups = 0;
  int commands = 0;
  for (TXMLElementScan scan(AText); scan.Next();) {
    const int level = scan.Depth();
    if (scan.IsEnd()) {
      if (level == commandsLevel) commandsLevel = -1;
      if (level == groupsLevel) groupsLevel = -1;
      continue;
    }
    const std::string_view name = scan.LocalName();
    const bool open = !scan.IsEmpty();
    if (groupsLevel >= 0 && level == groupsLevel + 1) {
      commandsSeen = false;
      if (++groups > cMaxScriptAtomicGroups)
        return Format("The script holds more than the %d atomic groups allowed.", cMaxScriptAtomicGroups);
    } else if (groupsLevel >= 0 && level == groupsLevel + 2 && !commandsSeen && name == "Commands") {
      commandsSeen = true;
      if (open) commandsLevel = level;
    } else if (commandsLevel >= 0 && level == commandsLevel + 1) {
      if (++commands > cMaxScriptCommands)
        return Format("The script holds more than the %d commands allowed.", cMaxScriptCommands);
    } else if (level == 1 && !groupsSeen && name == "AtomicGroups") {
      groupsSeen = true;
      if (open) groupsLevel = level;
    }
  }
  return {};
}

// The first edit result of the command, made when missing.
ZEN_EditResult& FirstEditResult(TScriptCommandResult& ACommand) {
  if (ACommand.MethodResult->Results.Count() == 0) ACommand.MethodResult->Results.Add(new ZEN_EditResult());
  return *ACommand.MethodResult->Results.GetItems(0);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Results.

TScriptCommandResult::TScriptCommandResult() : MethodResult(std::make_unique<ZEN_EditResultList>()) {}

TScriptCommandResult::~TScriptCommandResult() { FreeHelper(); }

void TScriptCommandResult::FreeHelper() {
  Releaser.reset();
  ReleaseInfo.reset();
  ReleaseConsumed = false;
}

std::string ScriptTooLargeMessage(uint64_t ALimit) {
  return Format("The script %s is larger than the %d bytes allowed.", cScriptFileName,
                static_cast<unsigned long long>(ALimit));
}

void TScriptResult::CutEchoedTexts() {
  const auto cut = [](std::string& AText, size_t AMaxBytes) {
    if (AText.size() > AMaxBytes) AText = EchoedText(AText, AMaxBytes);
  };
  cut(Message, cMaxEchoedTextBytes);
  for (TScriptAtomicGroupResult* group : AtomicGroups) {
    cut(group->HRID, cMaxEchoedNameBytes);
    cut(group->Message, cMaxEchoedTextBytes);
    for (TScriptCommandResult* command : group->Commands) {
      cut(command->Operation, cMaxEchoedNameBytes);
      ZEN_EditResultList& method = *command->MethodResult;
      cut(method.Message, cMaxEchoedTextBytes);
      for (ZEN_EditResult* entry : method.Results) {
        cut(entry->Message, cMaxEchoedTextBytes);
        cut(entry->GUID, cMaxEchoedNameBytes);
      }
    }
  }
}

std::string TScriptResult::AsXMLString(const std::string& ARootName, size_t AMaxBytes) {
  CutEchoedTexts();
  const auto text = [&] {
    TXMLDocument document(ARootName);
    Serialize(document);
    return document.Value();
  };
  std::string result = text();
  // Details go, the finest first, until the document fits.
  const std::string bound = Format("The result of the script is larger than the %d bytes allowed: ",
                                   static_cast<unsigned long long>(AMaxBytes));
  const std::string own = Message;
  const auto leaveOut = [&](const std::string& AWhat) {
    Message = EchoedText(bound + AWhat + (own.empty() ? std::string() : " " + own), cMaxEchoedTextBytes);
    result = text();
  };
  if (result.size() > AMaxBytes) {
    for (TScriptAtomicGroupResult* group : AtomicGroups)
      for (TScriptCommandResult* command : group->Commands) command->MethodResult->Results.Clear();
    leaveOut("the results of single records are left out.");
  }
  if (result.size() > AMaxBytes) {
    for (TScriptAtomicGroupResult* group : AtomicGroups) group->Commands.Clear();
    leaveOut("the results of the commands are left out.");
  }
  if (result.size() > AMaxBytes) {
    AtomicGroups.Clear();
    leaveOut("the results of the groups are left out.");
  }
  return result;
}

int TScriptResult::CommandCount() const {
  int count = 0;
  for (const TScriptAtomicGroupResult* group : AtomicGroups) count += group->Commands.Count();
  return count;
}

// ---------------------------------------------------------------------------------------
// TScriptExecutorAbstract.

TScriptExecutorAbstract::TScriptExecutorAbstract(std::string ARootFolder, TScriptResult& AOutput,
                                                 TActionRequest& ARequest)
    : FOutput(AOutput),
      FRequest(ARequest),
      FXMLDoc(std::make_unique<TXMLDocument>("ExecuteScript")),
      FRootFolder(std::move(ARootFolder)) {}

TScriptExecutorAbstract::~TScriptExecutorAbstract() {
  // The helpers of the commands point into this run (request, paths): none outlives it.
  for (TScriptAtomicGroupResult* group : FOutput.AtomicGroups)
    for (TScriptCommandResult* command : group->Commands) {
      command->FreeHelper();
      command->CommandNode = nullptr;
    }
}

std::string TScriptExecutorAbstract::ScriptPath() const { return AddBackSlash(FRootFolder) + cScriptFileName; }

std::string TScriptExecutorAbstract::GetChildElementValue(const TXMLElement* AParentNode,
                                                          const std::string& AElementName) {
  if (!AParentNode) return {};
  const TXMLElement* child = AParentNode->Children(AElementName);
  return child ? std::string(child->Getproperty_ElementData()) : std::string();
}

bool TScriptExecutorAbstract::ValidateSessionHandle() {
  std::string message;
  if (FRequest.AuthenticateRequest(GetChildElementValue(FXMLDoc.get(), "SessionHandle"), message)) return true;
  SetErrorMessage(message);
  return false;
}

bool TScriptExecutorAbstract::InitializeResults() {
  const TXMLElement* groups = FXMLDoc->Children("AtomicGroups");
  // Counted first: a script over the bounds gets no result made.
  int groupCount = 0;
  int commandCount = 0;
  for (int i = 0; groups && i < groups->ChildCount(); ++i) {
    const TXMLElement* groupNode = groups->ChildByIndex(i);
    if (!groupNode || groupNode->NodeKind() != TXMLNodeKind::nkElement) continue;
    if (++groupCount > cMaxScriptAtomicGroups) {
      SetErrorMessage(Format("The script holds more than the %d atomic groups allowed.", cMaxScriptAtomicGroups));
      return false;
    }
    const TXMLElement* commands = groupNode->Children("Commands");
    for (int j = 0; commands && j < commands->ChildCount(); ++j) {
      const TXMLElement* commandNode = commands->ChildByIndex(j);
      if (!commandNode || commandNode->NodeKind() != TXMLNodeKind::nkElement) continue;
      if (++commandCount > cMaxScriptCommands) {
        SetErrorMessage(Format("The script holds more than the %d commands allowed.", cMaxScriptCommands));
        return false;
      }
    }
  }
  for (const TXMLElement* groupNode : ElementChildren(groups)) {
    auto group = std::make_unique<TScriptAtomicGroupResult>();
    // Only labels and names are taken from the script here: cut as the result repeats them.
    group->HRID = EchoedText(ChildText(groupNode, "HRID"), cMaxEchoedNameBytes);
    for (TXMLElement* commandNode : ElementChildren(groupNode->Children("Commands"))) {
      auto command = std::make_unique<TScriptCommandResult>();
      command->CommandNode = commandNode;
      command->Operation = EchoedText(ChildText(commandNode, "Operation"), cMaxEchoedNameBytes);
      group->Commands.Add(command.release());
    }
    FOutput.AtomicGroups.Add(group.release());
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// TScriptExecutorTwoPhase.

bool TScriptExecutorTwoPhase::IsReleaseCommand(const std::string& AOperation) {
  return SameText(AOperation, cReleaseOperation);
}

void TScriptExecutorTwoPhase::Run() {
  // The script is one call to the database, its check of the session and all its groups: their
  // waits for a server that stops answering end within one bound together, also where a group
  // gave back a connection it could not make (the next one would begin a call of its own).
  const TDatabaseCallScope call;
  std::error_code ec;
  if (!fs::is_regular_file(ScriptPath(), ec)) return SetErrorMessage("Missing ExecuteScript.xml file.");
  try {
    const uintmax_t size = fs::file_size(ScriptPath());
    if (size > FScriptSizeLimit) return SetErrorMessage(ScriptTooLargeMessage(FScriptSizeLimit));
    // The text goes as soon as it is parsed; its tree costs a bounded multiple of it. A
    // script over the bounds on groups and commands is not parsed at all.
    FParseBudget.SetLimit(TParseBudget::LimitForText(size), size);
    {
      std::string text = ReadScriptFile(ScriptPath(), size);
      if (std::string over = ScriptOverBounds(text); !over.empty()) return SetErrorMessage(over);
      TParseBudgetScope scope(FParseBudget);
      FXMLDoc->SetValue(text);
    }
    if (!ValidateSessionHandle()) return;
    if (!InitializeResults()) return;
    if (FOutput.AtomicGroups.Count() == 0) return SetErrorMessage("No valid atomic groups found in script.");
    // Every group runs; the script succeeds only when all of them did. The owners its groups
    // delete wait for the adds into them the one bound in all, as the records of one call do.
    TOwnerDeleteWaitScope ownerDeletes;
    bool allSucceeded = true;
    for (int index = 0; index < FOutput.AtomicGroups.Count(); ++index) {
      TScriptAtomicGroupResult* group = FOutput.AtomicGroups[index];
      if (FStopping && FStopping->load()) {
        group->SetError("The server stopped before the script finished.");
        allSucceeded = false;
        continue;
      }
      // The database server has not answered the script within its bound (or answered, but
      // kept a statement of it behind another session for the bound: busy): the groups left
      // are not begun (each would be told at once), and each says so as a group the database
      // failed does.
      if (DatabaseCallBoundSpent(DatabaseCallBoundNow())) {
        if (DatabaseCallBusy())
          group->SetError(std::string(cDatabaseBusyMessage), TStoreFailure{TStoreFailureKind::Busy, {}});
        else
          group->SetError(std::string(cDatabaseUnavailableMessage), TStoreFailure{TStoreFailureKind::Unavailable, {}});
        FailRolledBackCommands(*group);
        allSucceeded = false;
        continue;
      }
      bool succeeded = false;
      try {
        // A group whose preparation failed (a release refused) ran none of its commands:
        // each says so, as those of a group undone do.
        if (PreProcessAtomicGroup(*group))
          succeeded = ProcessAtomicGroup(*group, index);
        else
          FailRolledBackCommands(*group);
      } catch (const std::exception& E) {
        // The group fails with what happened, in the server's words; the next groups run.
        group->SetError(ClientFailureMessage(E), StoreFailureOf(E));
        FailRolledBackCommands(*group);
        LogDatabaseFailure(E, "TScriptExecutorTwoPhase");
      }
      for (TScriptCommandResult* command : group->Commands) command->FreeHelper();
      allSucceeded = allSucceeded && succeeded;
    }
    FOutput.Success = allSucceeded;
  } catch (const std::exception& E) {
    SetErrorMessage(ClientFailureMessage(E));
    LogDatabaseFailure(E, "TScriptExecutorTwoPhase");
  }
}

namespace {
// A group one of whose commands failed: the command's name, unless the database could not do
// it now (unavailable, or busy behind another session), which the group says for itself with
// its kind, as a group that could not begin does.
void SetCommandFailure(TScriptAtomicGroupResult& AGroup, const TScriptCommandResult& ACommand,
                       const TStoreFailure& AFailure) {
  if (AFailure.Is(TStoreFailureKind::Busy))
    AGroup.SetError(std::string(cDatabaseBusyMessage), AFailure);
  else if (AFailure.Is(TStoreFailureKind::Unavailable))
    AGroup.SetError(std::string(cDatabaseUnavailableMessage), AFailure);
  else
    AGroup.SetError("Command " + ACommand.Operation + " failed.");
}
}  // namespace

namespace {

// A group that met a deadlock (two callers meeting, not a fault of the server): the group,
// the attempt and whether it is tried again (ARetries, before it counts the next attempt)
// in an information line.
void LogGroupDeadlock(std::string_view AWhere, const TScriptAtomicGroupResult& AGroup, const TRetries& ARetries) {
  Logger().Info(std::string(AWhere) + ": attempt " + std::to_string(ARetries.Attempt()) + " of atomic group \"" +
                LogSafeText(AGroup.HRID, 100) + "\" met a deadlock" +
                (ARetries.Left() ? "; it is tried again." : "; it is not tried again."));
}

}  // namespace

bool TScriptExecutorTwoPhase::PreProcessAtomicGroup(TScriptAtomicGroupResult& AGroup) {
  if (AGroup.Commands.Count() == 0) {
    AGroup.SetError("No valid commands found in atomic group.");
    return false;
  }
  TRetries retries(cDeadlockRetries);
  do {
    std::string errorText;
    TStoreFailure failure;
    try {
      for (TScriptCommandResult* command : AGroup.Commands) {
        if (PreProcessCommand(*command)) continue;
        errorText = FirstErrorOf(*command);
        failure = command->MethodResult->GetFirstFailure();
        SetCommandFailure(AGroup, *command, failure);
        break;
      }
      if (errorText.empty()) {
        AGroup.Success = true;
        AGroup.Message.clear();
        break;
      }
    } catch (const std::exception& E) {
      errorText = ClientFailureMessage(E);
      failure = StoreFailureOf(E);
      AGroup.SetError(errorText, failure);
      LogDatabaseFailure(E, "TScriptExecutorTwoPhase.PreProcessAtomicGroup");
      if (errorText.empty()) continue;
    }
    // Only a deadlock is tried again (outside any transaction, which this phase never opens).
    if (!failure.Is(TStoreFailureKind::Deadlock) || !CanRetryRequest(FRequest.Connection(), failure)) break;
    LogGroupDeadlock("TScriptExecutorTwoPhase.PreProcessAtomicGroup", AGroup, retries);
  } while (!AGroup.Success && retries.Again(true));
  return AGroup.Success;
}

bool TScriptExecutorTwoPhase::ProcessAtomicGroup(TScriptAtomicGroupResult& AGroup, int AIndex) {
  AGroup.Success = false;
  TStoreFailure failure;
  TRetries retries(cDeadlockRetries);
  do {
    std::string errorText;
    failure = {};
    if (retries.Attempt() > 1 && !RePrepareConsumedReleases(AGroup, errorText)) break;
    TDataConnection_Abstract* connection = nullptr;
    try {
      connection = &FRequest.Connection();
      connection->StartTransaction();
      for (TScriptCommandResult* command : AGroup.Commands) {
        if (ProcessCommand(*command)) continue;
        LeaveTransaction(*connection);
        errorText = FirstErrorOf(*command);
        failure = command->MethodResult->GetFirstFailure();
        SetCommandFailure(AGroup, *command, failure);
        break;
      }
      if (errorText.empty()) {
        std::unique_lock<std::mutex> committing;
        if (FGroupCommitLock) committing = std::unique_lock<std::mutex>(*FGroupCommitLock);
        if (FBeforeGroupCommit) FBeforeGroupCommit(AIndex);
        // A commit that fails ends the transaction: nothing of the group is stored (or, when
        // the link was lost on the way, whether it is is not known).
        connection->CommitTransaction();
        AGroup.Success = true;
        AGroup.Message.clear();
        return true;
      }
    } catch (const std::exception& E) {
      // What happened, in the server's words: a driver's or engine's text stays in the log.
      errorText = ClientFailureMessage(E);
      failure = StoreFailureOf(E);
      AGroup.SetError(errorText, failure);
      LogDatabaseFailure(E, "TScriptExecutorTwoPhase.ProcessAtomicGroup");
      if (errorText.empty()) {
        if (connection) LeaveTransaction(*connection);
        continue;
      }
    }
    // Whatever failed, the group leaves the connection outside any transaction.
    if (connection) LeaveTransaction(*connection);
    if (failure.Is(TStoreFailureKind::OutcomeUnknown) || !connection || !CanRetryRequest(*connection, failure)) break;
    LogGroupDeadlock("TScriptExecutorTwoPhase.ProcessAtomicGroup", AGroup, retries);
  } while (retries.Again(true));
  if (failure.Is(TStoreFailureKind::OutcomeUnknown))
    MarkOutcomeUnknown(AGroup);
  else
    FailRolledBackCommands(AGroup);
  return false;
}

bool TScriptExecutorTwoPhase::RePrepareConsumedReleases(TScriptAtomicGroupResult& AGroup, std::string& AErrorText) {
  for (TScriptCommandResult* command : AGroup.Commands) {
    if (!command->ReleaseConsumed) continue;
    if (PreProcessCommand(*command)) continue;
    AGroup.SetError("Command " + command->Operation + " failed.");
    AErrorText = FirstErrorOf(*command);
    return false;
  }
  return true;
}

bool TScriptExecutorTwoPhase::PreProcessCommand(TScriptCommandResult& ACommand) {
  try {
    if (ACommand.Operation.empty()) {
      ACommand.MethodResult->SetError("No operation specified.");
      return false;
    }
    if (IsReleaseCommand(ACommand.Operation)) return HandleReleasePrepare(ACommand);
    return true;
  } catch (const std::exception& E) {
    ACommand.MethodResult->SetError(ClientFailureMessage(E), StoreFailureOf(E));
    LogDatabaseFailure(E, "TScriptExecutorTwoPhase.PreProcessCommand");
    return false;
  }
}

bool TScriptExecutorTwoPhase::ProcessCommand(TScriptCommandResult& ACommand) {
  try {
    if (ACommand.Operation.empty()) {
      ACommand.MethodResult->SetError("No operation specified.");
      return false;
    }
    if (IsReleaseCommand(ACommand.Operation)) return HandleRelease(ACommand);
    const TZEN_RequestHandlerClass handler =
        GetRequestHandlerManager().GetRequestHandlerByCommand(ACommand.Operation);
    const TActionKind action = GetActionKind(ACommand.Operation);
    if (!handler->ValidAPIActions().Contains(action)) {
      ACommand.MethodResult->SetError("Forbidden scripting command.");
      return false;
    }
    switch (action) {
      case eAction_Add:
      case eAction_Update:
        return HandleAddUpdate(ACommand, action == eAction_Add, handler->GetAPIClass());
      case eAction_Delete:
        return HandleDelete(ACommand, handler->GetAPIClass());
      default:
        ACommand.MethodResult->SetError("Unsupported scripting command.");
        return false;
    }
  } catch (const std::exception& E) {
    ACommand.MethodResult->SetError(ClientFailureMessage(E), StoreFailureOf(E));
    LogDatabaseFailure(E, "TScriptExecutorTwoPhase.ProcessCommand");
    return false;
  }
}

bool TScriptExecutorTwoPhase::HandleAddUpdate(TScriptCommandResult& ACommand, bool AIsAdd, TZEN_Class AClass) {
  ZEN_ObjectList records(AClass->ClassInfo(), true);
  if (ACommand.CommandNode) ACommand.CommandNode->ReadEncodedArray("Records", &records);
  if (records.Count() == 0) {
    ACommand.MethodResult->SetError("No valid records found.");
    return false;
  }
  if (AIsAdd) {
    // The group's transaction is open: what the records' checks share is read once.
    ReadAddChecksAhead(FRequest.Connection(), AClass, records);
    AddImplementation(AClass, FRequest, records, *ACommand.MethodResult);
  } else {
    UpdateImplementation(AClass, FRequest, records, *ACommand.MethodResult);
  }
  return ACommand.MethodResult->Success;
}

bool TScriptExecutorTwoPhase::HandleDelete(TScriptCommandResult& ACommand, TZEN_Class AClass) {
  StringList guids;
  const TXMLElement* list = ACommand.CommandNode ? ACommand.CommandNode->Children("GUIDList") : nullptr;
  for (const TXMLElement* child : ElementChildren(list)) {
    const std::string_view guid = child->Getproperty_ElementData();
    if (!guid.empty()) guids.Add(std::string(guid));
  }
  if (guids.Count() == 0) {
    ACommand.MethodResult->SetError("No valid GUIDs found.");
    return false;
  }
  DeleteImplementation(AClass, FRequest, guids, *ACommand.MethodResult);
  return ACommand.MethodResult->Success;
}

namespace {

// Whether a file or a folder (never a link) is at the path.
bool PathExists(const std::string& APath) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(APath, ec);
  return fs::is_regular_file(status) || fs::is_directory(status);
}

}  // namespace

bool TScriptExecutorTwoPhase::FillReleasePaths(TReleaseInfo& AInfo) {
  // The name is the client's: only a relative path that stays inside the work folder.
  std::string relative;
  if (!SafeRelativePath(AInfo.DataFolder, relative)) return false;
  const std::string root = AddBackSlash(FRootFolder);
  AInfo.DataFolderFullPath = root + relative;
  AInfo.DataZipFullPath = root + "__" + relative + ".zip";
  AInfo.ImagesWorkFolder = root + "__" + relative + "Images";
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(AInfo.DataFolderFullPath, ec);
  if (fs::is_symlink(status)) return false;
  AInfo.IsPayloadFile = fs::is_regular_file(status);
  if (AInfo.IsPayloadFile) AInfo.DataZipFullPath = AInfo.DataFolderFullPath;
  return true;
}

bool TScriptExecutorTwoPhase::HandleReleasePrepare(TScriptCommandResult& ACommand) {
  ACommand.FreeHelper();
  ACommand.ReleaseInfo = std::make_unique<TReleaseInfo>();
  ACommand.Releaser = std::make_unique<TItemRevisionReleaserTwoPhase>();
  try {
    ZEN_EditResultList& result = *ACommand.MethodResult;
    result.Clear();
    const TXMLElement* records = ACommand.CommandNode ? ACommand.CommandNode->Children("Records") : nullptr;
    const std::vector<TXMLElement*> children = ElementChildren(records);
    for (size_t i = 0; i < children.size(); ++i) result.Results.Add(new ZEN_EditResult());
    if (children.empty()) {
      result.SetError("No valid release information found.");
      return false;
    }
    if (children.size() > 1) {
      result.SetError("ScriptingServer does not support several release commands in a row.");
      return false;
    }
    result.Success = true;
    TReleaseInfo& info = *ACommand.ReleaseInfo;
    info.Reset();
    info.DeSerialize(*children.front());
    ZEN_EditResult& first = FirstEditResult(ACommand);
    if (info.ItemRevisionGUID.empty()) {
      first.SetError("Invalid item revision GUID.");
      result.Success = false;
      return false;
    }
    // A release stores the data files of what its DataFolder names: one that names nothing,
    // or nothing the upload holds, is refused before anything is stored.
    std::string refused;
    if (info.DataFolder.empty())
      refused = cReleaseWithoutDataFolderMessage;
    else if (!FillReleasePaths(info))
      refused = "Invalid data folder.";
    else if (!PathExists(info.DataFolderFullPath))
      refused = "The DataFolder \"" + info.DataFolder + "\" of the release is not in the script's upload.";
    if (!refused.empty()) {
      first.SetError(refused);
      result.Success = false;
      return false;
    }
    ACommand.Releaser->Prepare(&info, &FRequest);
    ACommand.Releaser->Result().CopyTo(first);
    if (!first.Success) {
      result.Success = false;
      return false;
    }
    return true;
  } catch (...) {
    ACommand.FreeHelper();
    throw;
  }
}

bool TScriptExecutorTwoPhase::HandleRelease(TScriptCommandResult& ACommand) {
  if (!ACommand.Releaser || ACommand.ReleaseConsumed)
    RaiseError("Release command requires preprocessing.", 0, llError);
  ZEN_EditResultList& result = *ACommand.MethodResult;
  result.Success = true;
  // The releaser stays with the command until its group commits or gives up: a new
  // attempt of the group prepares it again.
  ACommand.ReleaseConsumed = true;
  ACommand.Releaser->Execute();
  ZEN_EditResult& first = FirstEditResult(ACommand);
  ACommand.Releaser->Result().CopyTo(first);
  if (!first.Success) {
    result.Success = false;
    return false;
  }
  return true;
}

std::unique_ptr<TScriptExecutorAbstract> CreateExecutor(const std::string& ARootFolder, TScriptResult& AOutput,
                                                        TActionRequest& ARequest) {
  return std::make_unique<TScriptExecutorTwoPhase>(ARootFolder, AOutput, ARequest);
}

}  // namespace quarn
