// Scripts: atomic groups of commands run against the store, and their results.
//
// A script document "ExecuteScript.xml" lies in a work folder with the payload files of its
// release commands:
//
//   <ExecuteScript>
//     <SessionHandle>...</SessionHandle>
//     <AtomicGroups>
//       <Group><HRID>label</HRID><Commands>
//         <Command><Operation>AddZEN_Folders</Operation><Records><ZEN_Folder>...</ZEN_Folder></Records></Command>
//         <Command><Operation>DeleteZEN_Items</Operation><GUIDList><GUID>...</GUID></GUIDList></Command>
//         <Command><Operation>ReleaseZEN_ItemRevisions</Operation><Records><ReleaseInfo>...</ReleaseInfo></Records></Command>
//       </Commands></Group>
//     </AtomicGroups>
//   </ExecuteScript>
//
// TScriptExecutorTwoPhase checks the session, then runs every group in two phases: the
// pre-processing outside any transaction (a release command prepares its release: payload
// zip and advance upload), then all commands of the group in one transaction of the request's
// data connection. A phase that failed on "A deadlock occurred in the database." is tried
// again, up to three attempts; a release prepared for the group stays prepared across the
// attempts (and is prepared afresh when an earlier attempt consumed it), and goes when the
// group commits or gives up. The script succeeds only when every group did. The script is
// one call to the database (data/DatabaseCallBound.h): once its waits for a server that stopped
// answering have had the call's bound, the groups not yet begun are not begun, and each says
// that the database is unavailable, as a group the database failed does.
//
// A release command's DataFolder is a relative name inside the work folder; a name that is
// absolute or climbs out of it fails with "Invalid data folder.". It names a folder of the
// revision's data folders or a ready payload zip, both read as every payload is (see
// domain/ItemRevisionReleaseTwoPhase.h); an empty DataFolder, or one the upload does not
// hold, is refused with its reason before anything is stored.
//
// The result repeats texts of the script: each is cut as the web-method answers cut what
// they echo (EchoedText, server/SystemServer.h): an operation name, a group's HRID and a
// result GUID to cMaxEchoedNameBytes, a message to cMaxEchoedTextBytes. An operation name
// longer than that names no operation. A script file larger than the executor's size limit
// is refused before it is read; its tree costs at most a bounded multiple of its size
// (TParseBudget, base/ParseBudget.h). A script of more than cMaxScriptAtomicGroups groups or
// cMaxScriptCommands commands is refused before any result is made, with a message that
// names the bound. A result document larger than cMaxScriptResultBytes (the answer, and
// what a background script stores in its task) leaves out the results of single records,
// then those of the commands, then those of the groups, until it fits, and says so in its
// Message.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/ParseBudget.h"
#include "base/SystemXML.h"
#include "base/TypedList.h"
#include "data/zen_Objects.h"

namespace quarn {

class TActionRequest;
class TItemRevisionReleaserTwoPhase;
class TReleaseInfo;

inline constexpr const char* cScriptFileName = "ExecuteScript.xml";
inline constexpr const char* cScriptFailedInCommands =
    "An error occurred in the script execution. Check the results for each command.";
// The answer to a release command whose DataFolder is empty: a release stores data files.
inline constexpr std::string_view cReleaseWithoutDataFolderMessage =
    "The release names no DataFolder: a release stores the data files of the folder or zip archive of the script's "
    "upload that its DataFolder names.";
// The largest script file an executor reads, unless told otherwise.
inline constexpr uint64_t cDefaultScriptSizeLimit = uint64_t(64) << 20;

// The most atomic groups a script may hold, and commands over all its groups.
inline constexpr int cMaxScriptAtomicGroups = 10000;
inline constexpr int cMaxScriptCommands = 100000;
// The largest result document answered or stored.
inline constexpr size_t cMaxScriptResultBytes = size_t(16) << 20;

// "The script ExecuteScript.xml is larger than the <n> bytes allowed."
std::string ScriptTooLargeMessage(uint64_t ALimit);

// One command of a script and its outcome.
class TScriptCommandResult : public TSerializable {
  QUARN_CLASS(TScriptCommandResult, TSerializable)
 public:
  TScriptCommandResult();
  ~TScriptCommandResult() override;

  std::string Operation;
  std::unique_ptr<ZEN_EditResultList> MethodResult;

  // Not serialised: the command's element of the script document (not owned), and what a
  // release command keeps between its two phases.
  TXMLElement* CommandNode = nullptr;
  std::unique_ptr<TReleaseInfo> ReleaseInfo;
  std::unique_ptr<TItemRevisionReleaserTwoPhase> Releaser;
  // The releaser ran its Execute; a new attempt of the group prepares it again.
  bool ReleaseConsumed = false;
  void FreeHelper();
};
QUARN_TYPED_LIST(TScriptCommandResultList, TScriptCommandResult*, "_TScriptCommandResultList", "TScriptCommandResult");

class TScriptAtomicGroupResult : public ZEN_Result {
  QUARN_CLASS(TScriptAtomicGroupResult, ZEN_Result)
 public:
  std::string HRID;
  TScriptCommandResultList Commands{true};
};
QUARN_TYPED_LIST(TScriptAtomicGroupResultList, TScriptAtomicGroupResult*, "_TScriptAtomicGroupResultList",
                 "TScriptAtomicGroupResult");

class TScriptResult : public ZEN_Result {
  QUARN_CLASS(TScriptResult, ZEN_Result)
 public:
  TScriptAtomicGroupResultList AtomicGroups{true};
  std::string TaskGUID;

  // The result as an XML document (declaration with "utf-8") whose root is ARootName; the
  // texts are cut first (CutEchoedTexts). A document larger than AMaxBytes loses details
  // (see above), from this result too.
  std::string AsXMLString(const std::string& ARootName, size_t AMaxBytes = cMaxScriptResultBytes);
  // Cuts every text the result repeats (see above), in place.
  void CutEchoedTexts();
  // Commands over all groups.
  int CommandCount() const;
};

class TScriptExecutorAbstract {
 public:
  TScriptExecutorAbstract(std::string ARootFolder, TScriptResult& AOutput, TActionRequest& ARequest);
  virtual ~TScriptExecutorAbstract();
  TScriptExecutorAbstract(const TScriptExecutorAbstract&) = delete;
  TScriptExecutorAbstract& operator=(const TScriptExecutorAbstract&) = delete;

  virtual void Run() = 0;
  // While the flag is set, the groups not yet started fail with "The server stopped before
  // the script finished." (the flag is not owned).
  void SetStopFlag(const std::atomic<bool>* AStopping) { FStopping = AStopping; }
  // The largest script file read (cDefaultScriptSizeLimit unless set).
  void SetScriptSizeLimit(uint64_t ALimit) { FScriptSizeLimit = ALimit; }
  // Called inside each group's transaction just before it commits, with the group's place
  // in the script (from 0): what it writes commits with the group; when it throws, the group
  // fails as a command of it would.
  void SetBeforeGroupCommit(std::function<void(int)> AHook) { FBeforeGroupCommit = std::move(AHook); }
  // Held by each group from just before that hook until its commit has ended (either way),
  // so that another thread holding it sees the groups' records as they committed (the lock
  // is not owned).
  void SetGroupCommitLock(std::mutex* ALock) { FGroupCommitLock = ALock; }

  std::string ScriptPath() const;
  static std::string GetChildElementValue(const TXMLElement* AParentNode, const std::string& AElementName);

 protected:
  bool ValidateSessionHandle();
  // False (with the message set and no result made) when the script holds more groups or
  // commands than allowed.
  bool InitializeResults();
  void SetErrorMessage(const std::string& AMessage) { FOutput.SetError(AMessage); }

  TScriptResult& FOutput;
  TActionRequest& FRequest;
  // What the script's tree costs; it goes after the tree.
  TParseBudget FParseBudget{0};
  std::unique_ptr<TXMLDocument> FXMLDoc;
  std::string FRootFolder;
  const std::atomic<bool>* FStopping = nullptr;
  uint64_t FScriptSizeLimit = cDefaultScriptSizeLimit;
  std::function<void(int)> FBeforeGroupCommit;
  std::mutex* FGroupCommitLock = nullptr;
};

class TScriptExecutorTwoPhase : public TScriptExecutorAbstract {
 public:
  using TScriptExecutorAbstract::TScriptExecutorAbstract;
  void Run() override;

  // The command is a release ("ReleaseZEN_ItemRevisions", any case).
  static bool IsReleaseCommand(const std::string& AOperation);

 private:
  bool PreProcessAtomicGroup(TScriptAtomicGroupResult& AGroup);
  bool ProcessAtomicGroup(TScriptAtomicGroupResult& AGroup, int AIndex);
  bool PreProcessCommand(TScriptCommandResult& ACommand);
  bool ProcessCommand(TScriptCommandResult& ACommand);
  bool HandleAddUpdate(TScriptCommandResult& ACommand, bool AIsAdd, TZEN_Class AClass);
  bool HandleDelete(TScriptCommandResult& ACommand, TZEN_Class AClass);
  bool HandleReleasePrepare(TScriptCommandResult& ACommand);
  bool HandleRelease(TScriptCommandResult& ACommand);
  // After a failed processing attempt: the release commands whose releaser ran are
  // prepared again, so that the next attempt can run them.
  bool RePrepareConsumedReleases(TScriptAtomicGroupResult& AGroup, std::string& AErrorText);
  // The local payload paths of the description from its DataFolder; false for a name
  // outside the work folder.
  bool FillReleasePaths(TReleaseInfo& AInfo);
};

// A two-phase executor of the script in the folder.
std::unique_ptr<TScriptExecutorAbstract> CreateExecutor(const std::string& ARootFolder, TScriptResult& AOutput,
                                                        TActionRequest& ARequest);

}  // namespace quarn
