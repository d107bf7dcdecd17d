// Scripts run by the two-phase executor on real stores of both engines: groups are stored
// whole or not at all, the script succeeds only when every group did, and every refusal
// reads its own message.
#include "api/ScriptExecutor.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <atomic>
#include <map>
#include <set>
#include <memory>
#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "base/SystemDigest.h"
#include "base/SystemExt.h"
#include "base/SystemXML.h"
#include "data/API_Objects.h"
#include "data/ConnectionPool.h"
#include "data/DatabaseCallBound.h"
#include "data/OwnerDeleteWait.h"
#include "domain/API_RequestHandlers.h"
#include "data/ReleasesInProgress.h"
#include "tests/mariadb/MariaDBTestServer.h"
#include "tests/support/BusinessRuleStores.h"
#include "tests/support/CraftedZip.h"
#include "domain/zen_Manager.h"
#include "tests/support/LocalFileStore.h"
#include "tests/support/ChildEnd.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NoIdleMySQLConnections.h"
#include "tests/support/OpenAdds.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

// It kills the server while a group's commit waits there, and stops it (SIGSTOP) while scripts
// wait for it: on a server of its own.
const bool gOwnServer =
    KeepOwnMariaDBServer({"MariaDB/ScriptReleaseOutcomeTest.*", "MariaDB/ScriptCallBoundTest.*"});

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

std::string FolderRecord(const std::string& AHRID, const std::string& AParent = cRootFolderGUID) {
  return "<ZEN_Folder><HRID>" + AHRID + "</HRID><FolderTypeGUID>" + std::string(cFolderTypeGUID) +
         "</FolderTypeGUID><ParentFolderGUID>" + AParent + "</ParentFolderGUID></ZEN_Folder>";
}

std::string Command(const std::string& AOperation, const std::string& ABody) {
  return "<Command><Operation>" + AOperation + "</Operation>" + ABody + "</Command>";
}

std::string Group(const std::string& AHRID, const std::vector<std::string>& ACommands) {
  std::string commands;
  for (const std::string& c : ACommands) commands += c;
  return "<Group><HRID>" + AHRID + "</HRID><Commands>" + commands + "</Commands></Group>";
}

std::string Script(const std::vector<std::string>& AGroups, const std::string& ASession = "S-1") {
  std::string groups;
  for (const std::string& g : AGroups) groups += g;
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><ExecuteScript><SessionHandle>" + ASession +
         "</SessionHandle><AtomicGroups>" + groups + "</AtomicGroups></ExecuteScript>";
}

// An item without its revision: the store refuses it.
const std::string cBadItem = "<Records><ZEN_Item><HRID>ITEM-1</HRID><FolderGUID>" + std::string(cRootFolderGUID) +
                             "</FolderGUID></ZEN_Item></Records>";

class ScriptExecutorTest : public TBusinessRuleStoreTest {
 protected:
  // Runs the script in a fresh work folder; AFiles are more files of that folder.
  void RunScript(const std::string& AScript, const std::vector<std::pair<std::string, std::string>>& AFiles = {}) {
    Output = std::make_unique<TScriptResult>();
    if (!AScript.empty()) WriteFile(Work / cScriptFileName, AScript);
    for (const auto& [name, bytes] : AFiles) WriteFile(Work / name, bytes);
    CreateExecutor(Work.Path(), *Output, *Request)->Run();
  }
  // Adds an item AHRID in the root folder with its first revision: the revision's GUID, empty
  // (with the failure recorded) when the add failed.
  std::string AddItemWithFirstRevision(const std::string& AHRID) {
    auto item = std::make_unique<ZEN_Item>();
    item->HRID = AHRID;
    item->FolderGUID = cRootFolderGUID;
    item->ContentTypeGUID = cContentTypeGUID;
    item->LifeCycleDefinitionGUID = cLifeCycleGUID;
    item->RevisionNamingSchemeGUID = cSchemeGUID;
    auto revision = std::make_unique<ZEN_ItemRevision>();
    revision->RevisionId = "1";
    revision->RevisionIdLevels.Add("1");
    item->Revisions.Add(revision.release());
    const TWriteOutcome added = Add(ZEN_Item::Descriptor(), std::move(item));
    EXPECT_TRUE(added.Success) << added.Message;
    if (!added.Success) return {};
    ZEN_ObjectList revisions(true);
    Read(ZEN_ItemRevision::Descriptor(), "ItemGUID = '" + added.GUID + "'", revisions);
    EXPECT_EQ(revisions.Count(), 1);
    return revisions.Count() == 1 ? revisions.GetItems(0)->GUID : std::string();
  }
  bool FolderStored(const std::string& AHRID) {
    ZEN_ObjectList found(true);
    Read(ZEN_Folder::Descriptor(), "HRID = '" + AHRID + "'", found);
    return found.Count() > 0;
  }
  const TScriptAtomicGroupResult& GroupAt(int AIndex) { return *Output->AtomicGroups.GetItems(AIndex); }
  const TScriptCommandResult& CommandAt(int AGroup, int ACommand) {
    return *GroupAt(AGroup).Commands.GetItems(ACommand);
  }

  TempDir Work{"quarn-script-"};
  std::unique_ptr<TScriptResult> Output;
};

TEST_P(ScriptExecutorTest, AFailedGroupIsRolledBackWholeAndTheScriptFailsWhileLaterGroupsAreStored) {
  if (!StoreReady()) return;
  RunScript(Script({Group("first", {Command("AddZEN_Folders", "<Records>" + FolderRecord("G1-A") + "</Records>"),
                                    Command("AddZEN_Items", cBadItem)}),
                    Group("second", {Command("AddZEN_Folders", "<Records>" + FolderRecord("G2-A") + "</Records>")})}));
  EXPECT_FALSE(Output->Success);
  ASSERT_EQ(Output->AtomicGroups.Count(), 2);
  EXPECT_FALSE(GroupAt(0).Success);
  EXPECT_EQ(GroupAt(0).Message, "Command AddZEN_Items failed.");
  EXPECT_EQ(GroupAt(0).HRID, "first");
  EXPECT_FALSE(CommandAt(0, 1).MethodResult->Success);
  EXPECT_FALSE(CommandAt(0, 1).MethodResult->GetFirstErrorMessage().empty());
  EXPECT_TRUE(GroupAt(1).Success) << GroupAt(1).Message;
  EXPECT_FALSE(FolderStored("G1-A"));  // rolled back with its group
  // The command that went through before the failure reads as rolled back, its record too:
  // no success without a stored row.
  const ZEN_EditResultList& first = *CommandAt(0, 0).MethodResult;
  EXPECT_FALSE(first.Success);
  EXPECT_EQ(first.Message, "Rolled back with its group: Command AddZEN_Items failed.");
  ASSERT_EQ(first.Results.Count(), 1);
  EXPECT_FALSE(first.Results.GetItems(0)->Success) << first.Results.GetItems(0)->GUID;
  EXPECT_EQ(first.Results.GetItems(0)->Message, "Rolled back with its group: Command AddZEN_Items failed.");
  EXPECT_TRUE(CommandAt(1, 0).MethodResult->Success);
  EXPECT_TRUE(FolderStored("G2-A"));

  // The other order: the last group fails and the script still fails, the first stays.
  RunScript(Script({Group("ok", {Command("AddZEN_Folders", "<Records>" + FolderRecord("G3-A") + "</Records>")}),
                    Group("bad", {Command("AddZEN_Items", cBadItem)})}));
  EXPECT_FALSE(Output->Success);
  EXPECT_TRUE(GroupAt(0).Success);
  EXPECT_TRUE(FolderStored("G3-A"));

  RunScript(Script({Group("ok", {Command("AddZEN_Folders", "<Records>" + FolderRecord("G4-A") + "</Records>")})}));
  EXPECT_TRUE(Output->Success) << Output->Message;
  EXPECT_TRUE(FolderStored("G4-A"));
}

TEST_P(ScriptExecutorTest, TheHookBeforeEachCommitRunsInsideTheGroupsTransaction) {
  if (!StoreReady()) return;
  // The hook sees each group that is about to commit, by its place; a group whose hook fails
  // is rolled back whole, as one whose command failed.
  Output = std::make_unique<TScriptResult>();
  WriteFile(Work / cScriptFileName,
            Script({Group("one", {Command("AddZEN_Folders", "<Records>" + FolderRecord("HK-1") + "</Records>")}),
                    Group("bad", {Command("AddZEN_Items", cBadItem)}),
                    Group("three", {Command("AddZEN_Folders", "<Records>" + FolderRecord("HK-3") + "</Records>")}),
                    Group("four", {Command("AddZEN_Folders", "<Records>" + FolderRecord("HK-4") + "</Records>")})}));
  std::vector<int> seen;
  std::unique_ptr<TScriptExecutorAbstract> executor = CreateExecutor(Work.Path(), *Output, *Request);
  executor->SetBeforeGroupCommit([&](int AIndex) {
    seen.push_back(AIndex);
    EXPECT_TRUE(Request->Connection().IsInTransaction());
    if (AIndex == 3) throw Exception("the record of the group could not be written");
  });
  executor->Run();
  EXPECT_FALSE(Output->Success);
  EXPECT_EQ(seen, (std::vector<int>{0, 2, 3}));
  EXPECT_TRUE(GroupAt(0).Success);
  EXPECT_FALSE(GroupAt(1).Success);
  EXPECT_TRUE(GroupAt(2).Success);
  EXPECT_FALSE(GroupAt(3).Success);
  EXPECT_EQ(GroupAt(3).Message, "the record of the group could not be written");
  EXPECT_TRUE(FolderStored("HK-1"));
  EXPECT_TRUE(FolderStored("HK-3"));
  EXPECT_FALSE(FolderStored("HK-4"));
}

TEST_P(ScriptExecutorTest, UpdatesAndDeletesRunInTheirGroup) {
  if (!StoreReady()) return;
  const TWriteOutcome added = Add(ZEN_Folder::Descriptor(), [] {
    auto f = std::make_unique<ZEN_Folder>();
    f->HRID = "DEL-ME";
    f->FolderTypeGUID = cFolderTypeGUID;
    f->ParentFolderGUID = cRootFolderGUID;
    return f;
  }());
  ASSERT_TRUE(added.Success) << added.Message;
  RunScript(Script({Group("g", {Command("DeleteZEN_Folders", "<GUIDList><GUID></GUID><GUID>" + added.GUID +
                                                                 "</GUID></GUIDList>")})}));
  EXPECT_TRUE(Output->Success) << Output->Message;
  EXPECT_FALSE(FolderStored("DEL-ME"));
}

TEST_P(ScriptExecutorTest, TheGroupsOfAScriptWaitForTheOwnersTheyDeleteTheOneBoundInAll) {
  if (!StoreReady()) return;
  // Three folders that open adds hold and a free one, each deleted by a group of its own: the
  // first busy folder waits the bound and is refused, the later ones are refused without a
  // wait, and the free one is deleted without one.
  std::vector<std::string> folders, groups;
  for (int i = 0; i < 4; ++i) {
    auto f = std::make_unique<ZEN_Folder>();
    f->HRID = "OWNER-" + std::to_string(i);
    f->FolderTypeGUID = cFolderTypeGUID;
    f->ParentFolderGUID = cRootFolderGUID;
    const TWriteOutcome added = Add(ZEN_Folder::Descriptor(), std::move(f));
    ASSERT_TRUE(added.Success) << added.Message;
    folders.push_back(added.GUID);
    groups.push_back(Group("g" + std::to_string(i), {Command("DeleteZEN_Folders", "<GUIDList><GUID>" + added.GUID +
                                                                                      "</GUID></GUIDList>")}));
  }
  TOpenAdds adds;
  for (int i = 0; i < 3; ++i) adds.Into(folders[i], cFolderTypeGUID);
  const TOwnerDeleteWaitCounts before = OwnerDeleteWaitCounts();
  RunScript(Script(groups));
  const TOwnerDeleteWaitCounts after = OwnerDeleteWaitCounts();
  EXPECT_FALSE(Output->Success);
  ASSERT_EQ(Output->AtomicGroups.Count(), 4);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(GroupAt(i).Success) << i;
    EXPECT_EQ(CommandAt(i, 0).MethodResult->GetFirstErrorMessage(), OwnerBusyMessage(ZEN_Folder::Descriptor())) << i;
  }
  EXPECT_TRUE(GroupAt(3).Success) << GroupAt(3).Message;
  EXPECT_EQ(after.Waited - before.Waited, 1);
  EXPECT_EQ(after.Unwaited - before.Unwaited, 3);
  EXPECT_FALSE(FolderStored("OWNER-3"));
  EXPECT_TRUE(FolderStored("OWNER-0"));
}

TEST_P(ScriptExecutorTest, OneCommandOfAGroupDeletingSeveralBusyOwnersEndsAtItsFirstRefusalAndSaysSo) {
  if (!StoreReady()) return;
  // One group whose one command deletes three folders that open adds hold, then a free one:
  // the group fails whole; the first busy folder is answered in the owner-busy words, and the
  // records after it (which the undone group could no longer write) are told so and not
  // tried, never as a fault of the server's transaction handling.
  std::vector<std::string> folders;
  for (int i = 0; i < 4; ++i) {
    auto f = std::make_unique<ZEN_Folder>();
    f->HRID = "ONE-COMMAND-" + std::to_string(i);
    f->FolderTypeGUID = cFolderTypeGUID;
    f->ParentFolderGUID = cRootFolderGUID;
    const TWriteOutcome added = Add(ZEN_Folder::Descriptor(), std::move(f));
    ASSERT_TRUE(added.Success) << added.Message;
    folders.push_back(added.GUID);
  }
  std::string list;
  for (const std::string& guid : folders) list += "<GUID>" + guid + "</GUID>";
  TOpenAdds adds;
  for (int i = 0; i < 3; ++i) adds.Into(folders[i], cFolderTypeGUID);
  const int64_t unwaitedBefore = OwnerDeleteWaitCounts().Unwaited;
  RunScript(Script({Group("g", {Command("DeleteZEN_Folders", "<GUIDList>" + list + "</GUIDList>")})}));
  adds.End();
  EXPECT_FALSE(Output->Success);
  ASSERT_EQ(Output->AtomicGroups.Count(), 1);
  EXPECT_FALSE(GroupAt(0).Success);
  const ZEN_EditResultList& results = *CommandAt(0, 0).MethodResult;
  ASSERT_EQ(results.Results.Count(), 4);
  EXPECT_EQ(results.Results.GetItems(0)->Message, OwnerBusyMessage(ZEN_Folder::Descriptor()));
  for (int i = 1; i < 4; ++i) {
    EXPECT_FALSE(results.Results.GetItems(i)->Success) << i;
    EXPECT_EQ(results.Results.GetItems(i)->Message, std::string(cNotWrittenAfterUndo)) << i;
  }
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(results.Results.GetItems(i)->Message, std::string(cTransactionManagementError)) << i;
  // The later owners were not tried: the call waited for the first one only.
  EXPECT_EQ(OwnerDeleteWaitCounts().Unwaited - unwaitedBefore, 0);
  // Nothing of the group is kept: every folder is still there.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(FolderStored("ONE-COMMAND-" + std::to_string(i))) << i;
}

struct TRefusal {
  std::string Name;
  std::string Command;       // one command of the only group ("" for a group without any)
  std::string GroupMessage;
  std::string CommandMessage;  // the command's first error message
};

TEST_P(ScriptExecutorTest, EachRefusedCommandReadsItsMessage) {
  if (!StoreReady()) return;
  const std::string release = "ReleaseZEN_ItemRevisions";
  const std::string info = "<ReleaseInfo><ItemRevisionGUID>5EED0000-0000-4000-8000-0000000000E1</ItemRevisionGUID>"
                           "<DataFolder>../../LocalQuarn.ini</DataFolder></ReleaseInfo>";
  const std::vector<TRefusal> cases = {
      {"no commands", "", "No valid commands found in atomic group.", ""},
      {"no operation", Command("", ""), "Command  failed.", "No operation specified."},
      {"unknown", Command("AddZEN_Nothings", ""), "Command AddZEN_Nothings failed.", "Unknown command \"AddZEN_Nothings\"."},
      {"a get", Command("GetZEN_Folders", ""), "Command GetZEN_Folders failed.", "Unsupported scripting command."},
      {"no records", Command("AddZEN_Folders", "<Records/>"), "Command AddZEN_Folders failed.", "No valid records found."},
      {"a name twice in one command",
       Command("AddZEN_Folders",
               "<Records>" + FolderRecord("TWICE") + FolderRecord("ONCE") + FolderRecord("TWICE") + "</Records>"),
       "Command AddZEN_Folders failed.", "Duplicate folder HRID."},
      {"a stored name among new ones",
       Command("AddZEN_Folders", "<Records>" + FolderRecord("NEW-ROOT", "") + FolderRecord("Root", "") + "</Records>"),
       "Command AddZEN_Folders failed.", "Duplicate folder HRID."},
      {"no GUIDs", Command("DeleteZEN_Folders", "<GUIDList><GUID/><GUID></GUID></GUIDList>"),
       "Command DeleteZEN_Folders failed.", "No valid GUIDs found."},
      {"release without records", Command(release, ""), "Command " + release + " failed.",
       "No valid release information found."},
      {"two releases", Command(release, "<Records>" + info + info + "</Records>"), "Command " + release + " failed.",
       "ScriptingServer does not support several release commands in a row."},
      {"release without GUID", Command("releasezen_itemrevisions", "<Records><ReleaseInfo/></Records>"),
       "Command releasezen_itemrevisions failed.", "Invalid item revision GUID."},
      {"data folder outside", Command(release, "<Records>" + info + "</Records>"), "Command " + release + " failed.",
       "Invalid data folder."},
  };
  for (const TRefusal& c : cases) {
    SCOPED_TRACE(c.Name);
    RunScript(Script({Group("g", c.Command.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.Command})}));
    EXPECT_FALSE(Output->Success);
    ASSERT_EQ(Output->AtomicGroups.Count(), 1);
    EXPECT_FALSE(GroupAt(0).Success);
    EXPECT_EQ(GroupAt(0).Message, c.GroupMessage);
    if (!c.CommandMessage.empty()) {
      EXPECT_EQ(CommandAt(0, 0).MethodResult->GetFirstErrorMessage(), c.CommandMessage);
    }
  }
}

// A group that fails leaves none of its commands without a message: the commands that never
// ran (after a release refused in the group's preparation, or after a command that failed in
// its transaction) say that they went with their group, and so do their records.
TEST_P(ScriptExecutorTest, EveryCommandOfAFailedGroupSaysWhyItWasNotWritten) {
  if (!StoreReady()) return;
  const std::string release = "ReleaseZEN_ItemRevisions";
  const std::string outside = "<Records><ReleaseInfo><ItemRevisionGUID>5EED0000-0000-4000-8000-0000000000E1"
                              "</ItemRevisionGUID><DataFolder>../../LocalQuarn.ini</DataFolder></ReleaseInfo></Records>";
  const auto folders = [](const std::string& AHRID) {
    return Command("AddZEN_Folders", "<Records>" + FolderRecord(AHRID) + "</Records>");
  };
  struct TCase {
    std::string Name;
    std::vector<std::string> Commands;
    int Failed;  // the command whose own failure failed the group
    std::string FailedOperation, FailedMessage;
    std::vector<std::string> Folders;  // the folders the group would have added
  };
  const std::vector<TCase> cases = {
      {"a release refused in the preparation", {folders("PREP-A"), Command(release, outside), folders("PREP-B")}, 1,
       release, "Invalid data folder.", {"PREP-A", "PREP-B"}},
      {"a release refused first", {Command(release, outside), folders("PREP-C")}, 0, release, "Invalid data folder.",
       {"PREP-C"}},
      {"a command failed in the transaction", {folders("PROC-A"), Command("AddZEN_Items", cBadItem), folders("PROC-B")},
       1, "AddZEN_Items", "", {"PROC-A", "PROC-B"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    RunScript(Script({Group("g", c.Commands)}));
    EXPECT_FALSE(Output->Success);
    ASSERT_EQ(Output->AtomicGroups.Count(), 1);
    const TScriptAtomicGroupResult& group = GroupAt(0);
    EXPECT_FALSE(group.Success);
    EXPECT_EQ(group.Message, "Command " + c.FailedOperation + " failed.");
    ASSERT_EQ(group.Commands.Count(), static_cast<int>(c.Commands.size()));
    for (int i = 0; i < group.Commands.Count(); ++i) {
      SCOPED_TRACE(i);
      const ZEN_EditResultList& result = *CommandAt(0, i).MethodResult;
      EXPECT_FALSE(result.Success);
      if (i == c.Failed) {
        EXPECT_FALSE(result.GetFirstErrorMessage().empty());
        if (!c.FailedMessage.empty()) {
          EXPECT_EQ(result.GetFirstErrorMessage(), c.FailedMessage);
        }
        continue;
      }
      EXPECT_EQ(result.Message, "Rolled back with its group: " + group.Message);
      for (const ZEN_EditResult* record : result.Results) {
        EXPECT_FALSE(record->Success);
        EXPECT_EQ(record->Message, "Rolled back with its group: " + group.Message);
      }
    }
    for (const std::string& folder : c.Folders) EXPECT_FALSE(FolderStored(folder)) << folder;
  }
}

TEST_P(ScriptExecutorTest, ScriptsWithoutFileGroupsOrSessionStopEarly) {
  if (!StoreReady()) return;
  RunScript("");
  EXPECT_EQ(Output->Message, "Missing ExecuteScript.xml file.");
  RunScript(Script({}));
  EXPECT_EQ(Output->Message, "No valid atomic groups found in script.");
  EXPECT_FALSE(Output->Success);

  // A refused session runs nothing.
  struct TRefusing : TTestAccessControl {
    void ValidateSession(const std::string&, ZEN_Result& AResult) override { AResult.SetError("Session refused."); }
  };
  Request->SetAccessControl(std::make_unique<TRefusing>());
  RunScript(Script({Group("g", {Command("AddZEN_Folders", "<Records>" + FolderRecord("NEVER") + "</Records>")})}));
  EXPECT_FALSE(Output->Success);
  EXPECT_EQ(Output->Message, "Session refused.");
  EXPECT_EQ(Output->AtomicGroups.Count(), 0);
  EXPECT_FALSE(FolderStored("NEVER"));
}

TEST_P(ScriptExecutorTest, TheResultDocumentHasItsElementsInOrderAndNoSession) {
  if (!StoreReady()) return;
  RunScript(Script({Group("first", {Command("AddZEN_Folders", "<Records>" + FolderRecord("XML-A") + "</Records>")})},
                   "SECRET-SESSION-123"));
  Output->TaskGUID = "T-1";
  const std::string xml = Output->AsXMLString("ExecuteScriptResult");
  EXPECT_EQ(xml.find("SECRET-SESSION-123"), std::string::npos);
  TXMLDocument doc;
  doc.SetValue(xml);
  EXPECT_EQ(doc.ShortName(), "ExecuteScriptResult");
  std::vector<std::string> names;
  for (int i = 0; i < doc.ChildCount(); ++i) names.push_back(doc.ChildByIndex(i)->ShortName());
  EXPECT_EQ(names, (std::vector<std::string>{"Message", "Success", "AtomicGroups", "TaskGUID"}));
  const TXMLElement* group = doc.Children("AtomicGroups")->ChildByIndex(0);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->ShortName(), "item");
  names.clear();
  for (int i = 0; i < group->ChildCount(); ++i) names.push_back(group->ChildByIndex(i)->ShortName());
  EXPECT_EQ(names, (std::vector<std::string>{"Message", "Success", "HRID", "Commands"}));
  const TXMLElement* command = group->Children("Commands")->ChildByIndex(0);
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->ChildData("Operation"), "AddZEN_Folders");
  const TXMLElement* method = command->Children("MethodResult");
  ASSERT_NE(method, nullptr);
  EXPECT_EQ(method->ChildData("Success"), "true");
  const TXMLElement* entry = method->Children("Results") ? method->Children("Results")->ChildByIndex(0) : nullptr;
  ASSERT_NE(entry, nullptr);
  EXPECT_FALSE(entry->ChildData("GUID").empty());
  EXPECT_EQ(doc.ChildData("TaskGUID"), "T-1");
}

// A script over the bounds on groups and commands is refused before any result is made,
// with a message that names the bound; one at the bounds runs.
TEST_P(ScriptExecutorTest, AScriptOfTooManyGroupsOrCommandsIsRefusedBeforeItsResults) {
  if (!StoreReady()) return;
  const auto repeated = [](const std::string& APiece, int ACount) {
    std::string text;
    text.reserve(APiece.size() * static_cast<size_t>(ACount));
    for (int i = 0; i < ACount; ++i) text += APiece;
    return text;
  };
  const std::string head = "<?xml version=\"1.0\"?><ExecuteScript><SessionHandle>S-1</SessionHandle><AtomicGroups>";
  const std::string tail = "</AtomicGroups></ExecuteScript>";
  struct TCase {
    std::string Name;
    std::string Script;
    std::string Message;
    int Groups;  // results made
  };
  const std::string emptyGroup = "<Group><HRID>g</HRID></Group>";
  const std::string oneCommand = "<Group><Commands><C><Operation>X</Operation></C></Commands></Group>";
  const std::vector<TCase> cases = {
      {"one group over the bound", head + repeated(emptyGroup, cMaxScriptAtomicGroups + 1) + tail,
       "The script holds more than the 10000 atomic groups allowed.", 0},
      {"groups at the bound", head + repeated(emptyGroup, cMaxScriptAtomicGroups) + tail, "",
       cMaxScriptAtomicGroups},
      {"groups at the bound, with comments, sections and a second list",
       head + repeated("<!-- <Group/> --><Group a=\">\"><HRID><![CDATA[<g/>]]></HRID></Group>", cMaxScriptAtomicGroups) +
           "</AtomicGroups><AtomicGroups>" + repeated("<Group/>", 5) + tail,
       "", cMaxScriptAtomicGroups},
      {"one command over the bound",
       head + repeated("<Group><Commands>" + repeated("<Command><Operation>X</Operation></Command>", cMaxScriptCommands / 4) + "</Commands></Group>", 4) +
           oneCommand + tail,
       "The script holds more than the 100000 commands allowed.", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    RunScript(c.Script);
    EXPECT_FALSE(Output->Success);
    if (!c.Message.empty()) {
      EXPECT_EQ(Output->Message, c.Message);
    }
    EXPECT_EQ(Output->AtomicGroups.Count(), c.Groups);
    EXPECT_LT(Output->AsXMLString("ExecuteScriptResult").size(), cMaxScriptResultBytes);
  }
  // A million empty groups: refused before the script is parsed, with a short answer.
  RunScript(head + repeated("<g/>", 1000000) + tail);
  EXPECT_FALSE(Output->Success);
  EXPECT_EQ(Output->AtomicGroups.Count(), 0);
  EXPECT_EQ(Output->Message, "The script holds more than the 10000 atomic groups allowed.");
  EXPECT_LT(Output->AsXMLString("ExecuteScriptResult").size(), 1024u);
}

// A result document over its bound leaves out details, the finest first, until it fits.
TEST(ScriptResult, AResultOverItsBoundLeavesOutDetailsUntilItFits) {
  const auto make = [] {
    auto result = std::make_unique<TScriptResult>();
    for (int g = 0; g < 50; ++g) {
      auto group = std::make_unique<TScriptAtomicGroupResult>();
      group->HRID = "group " + std::to_string(g);
      group->Success = true;
      for (int c = 0; c < 10; ++c) {
        auto command = std::make_unique<TScriptCommandResult>();
        command->Operation = "AddZEN_Folders";
        for (int r = 0; r < 20; ++r) command->MethodResult->Results.Add(new ZEN_EditResult());
        group->Commands.Add(command.release());
      }
      result->AtomicGroups.Add(group.release());
    }
    return result;
  };
  const size_t whole = make()->AsXMLString("ExecuteScriptResult").size();
  struct TCase {
    size_t Bound;
    std::string Left;  // the end of the message
    bool Commands, Records, Groups;
  };
  const std::vector<TCase> cases = {
      {whole, "", true, true, true},
      {whole - 1, "the results of single records are left out.", true, false, true},
      {whole / 20, "the results of the commands are left out.", false, false, true},
      {2000, "the results of the groups are left out.", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Bound);
    auto result = make();
    const std::string xml = result->AsXMLString("ExecuteScriptResult", c.Bound);
    EXPECT_LE(xml.size(), c.Bound);
    if (c.Left.empty()) {
      EXPECT_EQ(result->Message, "");
    } else {
      EXPECT_EQ(result->Message, "The result of the script is larger than the " + std::to_string(c.Bound) +
                                     " bytes allowed: " + c.Left);
    }
    EXPECT_EQ(result->AtomicGroups.Count() > 0, c.Groups);
    EXPECT_EQ(c.Groups && result->AtomicGroups.GetItems(0)->Commands.Count() > 0, c.Commands);
    EXPECT_EQ(c.Commands && result->AtomicGroups.GetItems(0)->Commands.GetItems(0)->MethodResult->Results.Count() > 0,
              c.Records);
  }
}

// ---------------------------------------------------------------------------------------
// Releases in a group: the payload a release moved follows the group's outcome.

// A group's release: a revision to release and the script's command for it, its payload in
// the work folder's "Payload".
class ScriptReleaseTest : public ScriptExecutorTest {
 protected:
  void SetUp() override {
    ScriptExecutorTest::SetUp();
    if (!StoreReady()) return;
    GlobalConfig().ConnectionManager()->SetFileStorage(Files.Take());
    RevisionGUID = AddItemWithFirstRevision("GRP-1");
    ASSERT_FALSE(RevisionGUID.empty());
  }
  void TearDown() override {
    GlobalConfig().ConnectionManager()->SetFileStorage(nullptr);
    ScriptExecutorTest::TearDown();
  }
  std::string Release(const std::string& ADataFolder = "Payload") const {
    return Command("ReleaseZEN_ItemRevisions",
                   "<Records><ReleaseInfo><ItemRevisionGUID>" + RevisionGUID + "</ItemRevisionGUID><DataFolder>" +
                       ADataFolder + "</DataFolder><UpdateItemRevision><ZEN_ItemRevision>"
                       "<GUID>" + RevisionGUID + "</GUID><LifeCycleStateGUID>" + cReleasedStateGUID +
                       "</LifeCycleStateGUID></ZEN_ItemRevision></UpdateItemRevision></ReleaseInfo></Records>");
  }
  bool PayloadStored() const { return std::filesystem::is_regular_file(Files.Root + "/ItemRevisions/GRP-1-1/GRP-1-1.zip"); }
  bool Released() { return StoredObject<ZEN_ItemRevision>(RevisionGUID)->LifeCycleStateGUID == cReleasedStateGUID; }
  // Nothing of a release is left in the pre-upload areas.
  bool PreUploadsLeft() const {
    for (const auto& [path, bytes] : Files.StoredFiles())
      if (path.find("PreUploads/") != std::string::npos) return true;
    return false;
  }

  // The rows of the releases in progress.
  size_t ReleasesRecorded() {
    std::vector<TReleaseInProgress> records;
    std::string error;
    EXPECT_EQ(ReadReleasesInProgress(Request->Connection(), records, error), TReleaseRecords::Read) << error;
    return records.size();
  }

  TLocalFileStore Files{false};
  std::string RevisionGUID;
};

// A group whose release went through and whose later command failed is rolled back whole:
// the revision stays unreleased and the payload the release moved goes with it.
TEST_P(ScriptReleaseTest, AGroupThatFailsAfterItsReleaseTakesThePayloadBack) {
  if (!StoreReady()) return;
  const std::vector<std::pair<std::string, std::string>> payload = {{"Payload/A/a.dat", "payload bytes"}};
  RunScript(Script({Group("g", {Release(), Command("AddZEN_Items", cBadItem)})}), payload);
  ASSERT_EQ(Output->AtomicGroups.Count(), 1);
  EXPECT_FALSE(GroupAt(0).Success);
  EXPECT_EQ(GroupAt(0).Message, "Command AddZEN_Items failed.");
  EXPECT_FALSE(Released());
  EXPECT_FALSE(PayloadStored());
  EXPECT_FALSE(PreUploadsLeft());
  // The same release in a group that commits keeps its payload.
  RunScript(Script({Group("g", {Release()})}), payload);
  EXPECT_TRUE(Output->Success) << Output->Message;
  EXPECT_TRUE(Released());
  EXPECT_TRUE(PayloadStored());
  EXPECT_FALSE(PreUploadsLeft());
}

// A release stores the data files of what its DataFolder names, a folder or a zip archive, or
// it is refused with the reason: nothing of a refused release is stored (no payload, image,
// data-file row or pre-upload area) and the revision stays unreleased.
TEST_P(ScriptReleaseTest, AReleaseThatWouldStoreNoDataFileIsRefusedWithItsReason) {
  if (!StoreReady()) return;
  namespace fs = std::filesystem;
  const uint32_t link = static_cast<uint32_t>(S_IFLNK | 0777) << 16;
  const std::string noDataFile = "The payload holds no data file: a data file lies in a folder ";
  struct TCase {
    std::string Name;
    std::string DataFolder;
    std::function<void()> Make;  // the payload in the work folder
    std::string Message;
  };
  const auto files = [this](const std::vector<std::pair<std::string, std::string>>& AFiles) {
    return [this, AFiles] {
      for (const auto& [name, bytes] : AFiles) {
        if (name.back() == '/')
          fs::create_directories(Work / name);
        else
          WriteFile(Work / name, bytes);
      }
    };
  };
  const auto zip = [this](const std::vector<TCraftedEntry>& AEntries) {
    return [this, AEntries] { CraftZip(Work / "ready.zip", AEntries); };
  };
  const std::vector<TCase> cases = {
      {"no DataFolder", "", [] {},
       "The release names no DataFolder: a release stores the data files of the folder or zip archive of the "
       "script's upload that its DataFolder names."},
      {"a folder that is not there", "Payload", files({{"Other/A/a.dat", "a"}}),
       "The DataFolder \"Payload\" of the release is not in the script's upload."},
      {"an empty folder", "Payload", files({{"Payload/", ""}}), noDataFile + "under Payload/."},
      {"empty data folders", "Payload", files({{"Payload/A/B/", ""}}), noDataFile + "under Payload/."},
      {"files at the top only", "Payload", files({{"Payload/top.txt", "t"}}),
       "The payload holds no data file: the files directly under Payload/ (top.txt) are no part of it; a data file "
       "lies in a folder under Payload/."},
      {"images only", "Payload", files({{"Payload/Images/ItemRevision/x.png", "PNG"}}), noDataFile + "under Payload/."},
      {"a link in the folder", "Payload",
       [this] {
         WriteFile(Work / "Payload/A/a.dat", "a");
         fs::create_symlink("/etc/passwd", Work / "Payload/A/passwd");
       },
       "The payload holds the link A/passwd: a payload holds folders and files only."},
      {"a zip of empty folders", "ready.zip", zip({{"A/", ""}, {"A/B/", ""}}), noDataFile + "inside ready.zip."},
      {"a zip of files at the top", "ready.zip", zip({{"top.txt", "t"}}),
       "The payload holds no data file: the files directly inside ready.zip (top.txt) are no part of it; a data file "
       "lies in a folder inside ready.zip."},
      {"a zip of images only", "ready.zip", zip({{"Images/ItemRevision/x.png", "PNG"}}), noDataFile + "inside ready.zip."},
      {"a zip with a way out", "ready.zip", zip({{"A/a.dat", "a"}, {"../escaped.dat", "x"}}),
       "The payload of the revision is refused. The zip archive \"ready.zip\" holds the entry \"../escaped.dat\", "
       "whose name leads outside the target folder"},
      {"a zip with an absolute path", "ready.zip", zip({{"A/a.dat", "a"}, {"/tmp/escaped.dat", "x"}}),
       "The payload of the revision is refused. The zip archive \"ready.zip\" holds the entry \"/tmp/escaped.dat\", "
       "whose name leads outside the target folder"},
      {"a zip with a link", "ready.zip", zip({{"A/a.dat", "a"}, {"A/passwd", "/etc/passwd", ZIP_CM_STORE, 0, link}}),
       "The payload holds the link A/passwd: a payload holds folders and files only."},
      {"no zip", "ready.zip", files({{"ready.zip", "no zip archive"}}),
       "The payload of the revision is no readable zip archive: it is no zip archive."},
  };
  int made = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    RevisionGUID = AddItemWithFirstRevision("NODATA-" + std::to_string(++made));
    ASSERT_FALSE(RevisionGUID.empty());
    for (const auto& entry : fs::directory_iterator(Work.Path())) fs::remove_all(entry.path());
    c.Make();
    RunScript(Script({Group("g", {Release(c.DataFolder)})}));
    ASSERT_EQ(Output->AtomicGroups.Count(), 1);
    EXPECT_FALSE(Output->Success);
    const ZEN_EditResultList& result = *CommandAt(0, 0).MethodResult;
    EXPECT_FALSE(result.Success);
    EXPECT_EQ(result.GetFirstErrorMessage(), c.Message);
    EXPECT_FALSE(Released());
    EXPECT_EQ(StoredCount(ZEN_DataFile::Descriptor(), TSqlCondition::Equal("OwnerGUID", RevisionGUID)), 0);
    EXPECT_EQ(StoredCount(ZEN_DataFolder::Descriptor(), TSqlCondition::Equal("OwnerGUID", RevisionGUID)), 0);
    EXPECT_EQ(Files.StoredFiles(), (std::map<std::string, std::string>{}));
    EXPECT_EQ(ReleasesRecorded(), 0u);
  }
}

// A ready zip is read as a folder is: the same data folders and files with their digests, the
// same images, and a payload zip of the data files and the sorted images alone.
TEST_P(ScriptReleaseTest, AReadyZipIsReleasedAsTheSameFolderIs) {
  if (!StoreReady()) return;
  namespace fs = std::filesystem;
  const std::vector<std::pair<std::string, std::string>> payload = {
      {"A/B/part.dat", "part"}, {"A/c.txt", "c"}, {"top.txt", "not part of it"}, {"Images/ItemRevision/x.png", "PNG"}};
  std::vector<TCraftedEntry> entries;
  for (const auto& [name, bytes] : payload) entries.push_back({name, bytes});
  struct TReleased {
    std::set<std::string> Folders, Files;  // locations; a file's with its digest
    std::map<std::string, std::string> Payload, Images;
  };
  std::vector<TReleased> released;
  for (const bool ready : {false, true}) {
    SCOPED_TRACE(ready ? "ready zip" : "folder");
    RevisionGUID = AddItemWithFirstRevision(ready ? "GRP-3" : "GRP-2");
    ASSERT_FALSE(RevisionGUID.empty());
    for (const auto& entry : fs::directory_iterator(Work.Path())) fs::remove_all(entry.path());
    if (ready) {
      CraftZip(Work / "ready.zip", entries);
    } else {
      for (const auto& [name, bytes] : payload) WriteFile(Work / ("Payload/" + name), bytes);
    }
    RunScript(Script({Group("g", {Release(ready ? "ready.zip" : "Payload")})}));
    ASSERT_TRUE(Output->Success) << Output->Message << " " << CommandAt(0, 0).MethodResult->GetFirstErrorMessage();
    EXPECT_TRUE(Released());
    TReleased r;
    ZEN_ObjectList folders(true), dataFiles(true);
    Read(ZEN_DataFolder::Descriptor(), "OwnerGUID = '" + RevisionGUID + "'", folders);
    Read(ZEN_DataFile::Descriptor(), "OwnerGUID = '" + RevisionGUID + "'", dataFiles);
    for (const ZEN_Object* f : folders) r.Folders.insert(static_cast<const ZEN_DataFolder*>(f)->Location);
    for (const ZEN_Object* f : dataFiles) {
      const auto* file = static_cast<const ZEN_DataFile*>(f);
      r.Files.insert(file->Location + " " + file->Hash);
    }
    const std::string hrid = ready ? "GRP-3-1" : "GRP-2-1";
    const std::string key = "ItemRevisions/" + hrid + "/" + hrid + ".zip";
    const std::map<std::string, std::string> stored = Files.StoredFiles();
    ASSERT_EQ(stored.count(key), 1u);
    for (const TStoredZipEntry& e : StoredZipEntries(Files.Root + "/" + key))
      r.Payload[ReplaceString(e.Name, RevisionGUID, "G")] = e.Bytes;
    for (const auto& [path, bytes] : stored)
      if (path.rfind("Images/", 0) == 0 && path.find(RevisionGUID) != std::string::npos) r.Images[ReplaceString(path, RevisionGUID, "G")] = bytes;
    EXPECT_FALSE(PreUploadsLeft());
    EXPECT_EQ(ReleasesRecorded(), 0u);
    released.push_back(r);
  }
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[0].Folders, (std::set<std::string>{"A", "A/B"}));
  EXPECT_EQ(released[0].Files, (std::set<std::string>{"A/B/part.dat " + MD5HexUpper("part"), "A/c.txt " + MD5HexUpper("c")}));
  EXPECT_EQ(released[0].Payload, (std::map<std::string, std::string>{
                                     {"A/B/part.dat", "part"}, {"A/c.txt", "c"}, {"Images/ItemRevisions/G/x.png", "PNG"}}));
  EXPECT_EQ(released[1].Folders, released[0].Folders);
  EXPECT_EQ(released[1].Files, released[0].Files);
  EXPECT_EQ(released[1].Payload, released[0].Payload);
  EXPECT_EQ(released[0].Images, (std::map<std::string, std::string>{{"Images/ItemRevisions/G/x.png", "PNG"}}));
  EXPECT_EQ(released[1].Images, released[0].Images);
}

INSTANTIATE_TEST_SUITE_P(Engines, ScriptExecutorTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);
INSTANTIATE_TEST_SUITE_P(Engines, ScriptReleaseTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

// A group with a release whose commit loses its link to the database (the server holds every
// commit and is killed once the group's waits there): the group may be stored, and says so;
// the payload stays where the row, had it been stored, names it.
class ScriptReleaseOutcomeTest : public ScriptReleaseTest {};

TEST_P(ScriptReleaseOutcomeTest, AGroupWhoseCommitLostItsLinkLeavesThePayload) {
  if (!StoreReady()) return;
  TMariaDBTestServer& server = TMariaDBTestServer::Shared();
  Output = std::make_unique<TScriptResult>();
  WriteFile(Work / cScriptFileName, Script({Group("g", {Release()})}));
  WriteFile(Work / "Payload/A/a.dat", "payload bytes");
  std::unique_ptr<TScriptExecutorAbstract> executor = CreateExecutor(Work.Path(), *Output, *Request);
  std::unique_ptr<TMariaDBCommitHold> hold;
  std::thread killer;
  std::atomic<bool> held{false};
  executor->SetBeforeGroupCommit([&](int) {
    hold = std::make_unique<TMariaDBCommitHold>(server);
    killer = std::thread([&] {
      held = hold->WaitForHeldCommit();
      server.Kill();
    });
  });
  executor->Run();
  if (killer.joinable()) killer.join();
  hold.reset();
  Request = std::make_unique<TActionRequest>();  // its connection went with the server
  ASSERT_TRUE(server.Restart()) << server.StartError();
  DataConnectionPool().Clear();
  EXPECT_TRUE(held) << "the group's commit never waited";
  ASSERT_EQ(Output->AtomicGroups.Count(), 1);
  EXPECT_EQ(GroupAt(0).Message, cOutcomeUnknownMessage);
  EXPECT_TRUE(PayloadStored());
  EXPECT_FALSE(Released());  // here it was not stored: the next start's clean-up finds it so
}

INSTANTIATE_TEST_SUITE_P(MariaDB, ScriptReleaseOutcomeTest, ::testing::Values(TStoreEngine::MySQL), EngineTestName);

// A real deadlock on the MariaDB store: another transaction holds one row the group needs
// and then asks for the row the group holds. The other transaction has written more rows,
// so the engine takes the group as the victim; the group runs again and succeeds.
class ScriptDeadlockTest : public ScriptExecutorTest {
 protected:
  std::string AddFolder(const std::string& AHRID) {
    auto f = std::make_unique<ZEN_Folder>();
    f->HRID = AHRID;
    f->FolderTypeGUID = cFolderTypeGUID;
    f->ParentFolderGUID = cRootFolderGUID;
    const TWriteOutcome added = Add(ZEN_Folder::Descriptor(), std::move(f));
    EXPECT_TRUE(added.Success) << added.Message;
    return added.GUID;
  }
  static std::string UpdateRecord(const std::string& AGUID, const std::string& AHRID, const std::string& AText) {
    return "<ZEN_Folder><GUID>" + AGUID + "</GUID><HRID>" + AHRID + "</HRID><Description>" + AText +
           "</Description><FolderTypeGUID>" + std::string(cFolderTypeGUID) + "</FolderTypeGUID><ParentFolderGUID>" +
           std::string(cRootFolderGUID) + "</ParentFolderGUID></ZEN_Folder>";
  }
  // Updates the folder's description inside the request's open transaction.
  static bool UpdateIn(TActionRequest& ARequest, const std::string& AGUID, const std::string& AText,
                       std::string& AMessage) {
    std::unique_ptr<ZEN_Folder> folder = StoredObject<ZEN_Folder>(AGUID);
    if (!folder) return false;
    folder->Description = AText;
    ZEN_ObjectList list(true);
    list.Add(folder.release());
    ZEN_EditResultList result;
    UpdateImplementation(ZEN_Folder::Descriptor(), ARequest, list, result);
    AMessage = result.GetFirstErrorMessage();
    return result.Success;
  }
};

TEST_P(ScriptDeadlockTest, AGroupThatLosesADeadlockRunsAgainAndSucceeds) {
  if (!StoreReady()) return;
  std::vector<std::string> fillers;
  for (int i = 0; i < 20; ++i) fillers.push_back(AddFolder("FILL-" + std::to_string(i)));
  const std::string x = AddFolder("DL-X");
  const std::string y = AddFolder("DL-Y");
  TLogCapture log;
  std::atomic<bool> holding{false};
  std::string otherMessage;
  std::thread other([&] {
    TActionRequest request;
    request.SetAccessControl(std::make_unique<TAccessControl_None>(true));
    TDataConnection_Abstract& connection = request.Connection();
    connection.StartTransaction();
    bool ok = true;
    for (const std::string& guid : fillers) ok = ok && UpdateIn(request, guid, "other", otherMessage);
    ok = ok && UpdateIn(request, y, "other", otherMessage);
    holding = true;
    // Meanwhile the group updates X and waits for Y.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ok = ok && UpdateIn(request, x, "other", otherMessage);
    if (ok)
      connection.CommitTransaction();
    else
      connection.RollbackTransaction();
  });
  for (int i = 0; i < 3000 && !holding; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  RunScript(Script({Group("g", {Command("UpdateZEN_Folders", "<Records>" + UpdateRecord(x, "DL-X", "script") + "</Records>"),
                                Command("UpdateZEN_Folders", "<Records>" + UpdateRecord(y, "DL-Y", "script") + "</Records>")})}));
  other.join();
  EXPECT_EQ(otherMessage, "");
  EXPECT_TRUE(Output->Success) << Output->Message << " / " << (Output->AtomicGroups.Count() ? GroupAt(0).Message : "");
  // The retry is information naming the group, not an error of the server.
  EXPECT_EQ(log.Recorder->Count(llInfo, "attempt 1 of atomic group \"g\" met a deadlock; it is tried again."), 1);
  EXPECT_EQ(log.Recorder->Count(llInfo, "met a deadlock"), 1);
  EXPECT_EQ(log.Recorder->Count(llError, "Execution of atomic group failed ("), 0);
  EXPECT_EQ(StoredObject<ZEN_Folder>(x)->Description, "script");
  EXPECT_EQ(StoredObject<ZEN_Folder>(y)->Description, "script");
}

// The same deadlock in a group that starts with a release: the release ran in the attempt
// that was rolled back, is prepared again and runs again in the next attempt.
TEST_P(ScriptDeadlockTest, AReleaseInAGroupThatLosesADeadlockIsReleasedOnTheNextAttempt) {
  if (!StoreReady()) return;
  TLocalFileStore files(false);
  GlobalConfig().ConnectionManager()->SetFileStorage(files.Take());
  const std::string revisionGUID = AddItemWithFirstRevision("REL-1");
  ASSERT_FALSE(revisionGUID.empty());

  std::vector<std::string> fillers;
  for (int i = 0; i < 20; ++i) fillers.push_back(AddFolder("RFILL-" + std::to_string(i)));
  const std::string x = AddFolder("RDL-X");
  const std::string y = AddFolder("RDL-Y");
  TLogCapture log;
  std::atomic<bool> holding{false};
  std::string otherMessage;
  std::thread other([&] {
    TActionRequest request;
    request.SetAccessControl(std::make_unique<TAccessControl_None>(true));
    TDataConnection_Abstract& connection = request.Connection();
    connection.StartTransaction();
    bool ok = true;
    for (const std::string& guid : fillers) ok = ok && UpdateIn(request, guid, "other", otherMessage);
    ok = ok && UpdateIn(request, y, "other", otherMessage);
    holding = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ok = ok && UpdateIn(request, x, "other", otherMessage);
    if (ok)
      connection.CommitTransaction();
    else
      connection.RollbackTransaction();
  });
  for (int i = 0; i < 3000 && !holding; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string release =
      Command("ReleaseZEN_ItemRevisions",
              "<Records><ReleaseInfo><ItemRevisionGUID>" + revisionGUID +
                  "</ItemRevisionGUID><DataFolder>Payload</DataFolder><UpdateItemRevision><ZEN_ItemRevision><GUID>" +
                  revisionGUID + "</GUID><LifeCycleStateGUID>" + cReleasedStateGUID +
                  "</LifeCycleStateGUID></ZEN_ItemRevision></UpdateItemRevision></ReleaseInfo></Records>");
  RunScript(Script({Group("g", {release,
                                Command("UpdateZEN_Folders", "<Records>" + UpdateRecord(x, "RDL-X", "script") + "</Records>"),
                                Command("UpdateZEN_Folders", "<Records>" + UpdateRecord(y, "RDL-Y", "script") + "</Records>")})}),
            {{"Payload/A/a.dat", "payload bytes"}});
  other.join();
  EXPECT_EQ(otherMessage, "");
  ASSERT_EQ(Output->AtomicGroups.Count(), 1);
  EXPECT_TRUE(GroupAt(0).Success) << GroupAt(0).Message << " / "
                                  << CommandAt(0, 0).MethodResult->GetFirstErrorMessage();
  EXPECT_TRUE(CommandAt(0, 0).MethodResult->Success);
  EXPECT_EQ(log.Recorder->Count(llInfo, "attempt 1 of atomic group \"g\" met a deadlock; it is tried again."), 1);
  EXPECT_EQ(log.Recorder->Count(llError, "Execution of atomic group failed ("), 0);
  EXPECT_EQ(log.Recorder->Count(llError, "Release command requires preprocessing."), 0);
  EXPECT_EQ(StoredObject<ZEN_ItemRevision>(revisionGUID)->LifeCycleStateGUID, cReleasedStateGUID);
  EXPECT_EQ(StoredObject<ZEN_Folder>(y)->Description, "script");
  const std::string zip = files.Root + "/ItemRevisions/REL-1-1/REL-1-1.zip";
  EXPECT_TRUE(std::filesystem::is_regular_file(zip)) << zip;
  GlobalConfig().ConnectionManager()->SetFileStorage(nullptr);
}

INSTANTIATE_TEST_SUITE_P(MariaDB, ScriptDeadlockTest, ::testing::Values(TStoreEngine::MySQL), EngineTestName);

// Scripts on the MariaDB store with a short call bound: the script is one call, whose waits
// for a server that stops answering end within one bound, over all of its groups; a server
// that answers each wait, however slowly, is waited for.
class ScriptCallBoundTest : public ScriptExecutorTest {
 protected:
  static constexpr int32_t cBound = 2;
  void SetUp() override {
    ScriptExecutorTest::SetUp();
    // After the store's settings, which set the process's bounds.
    SetDatabaseCallBounds(cBound, 60);
  }
  void TearDown() override {
    ScriptExecutorTest::TearDown();
    SetDatabaseCallBounds(0, 0);
  }
  // A script of AGroups groups, each adding one folder APrefix-<n>.
  static std::string FolderGroups(int AGroups, const std::string& APrefix) {
    std::vector<std::string> groups;
    for (int i = 0; i < AGroups; ++i)
      groups.push_back(Group("g" + std::to_string(i),
                             {Command("AddZEN_Folders", "<Records>" + FolderRecord(APrefix + "-" + std::to_string(i)) +
                                                            "</Records>")}));
    return Script(groups);
  }
  // The folders APrefix-<n> stored, read once the server answers reads again.
  int StoredFolders(const std::string& APrefix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      ZEN_ObjectList found(true);
      if (Read(ZEN_Folder::Descriptor(), "HRID LIKE '" + APrefix + "-%'", found).Success) return found.Count();
    }
    ADD_FAILURE() << "the store never answered the read";
    return -1;
  }
};

// mariadbd stopped (SIGSTOP) before a script of many groups, with no connection held or kept
// idle: each group's first statement must make a connection, which the stopped server never
// lets in, and which the group gives back at once. The script still answers within about one
// bound, well before the groups could have had one each (each try waits at least a second):
// its first group says the database is unavailable, and so do the groups after it, which are
// not begun; nothing is stored.
TEST_P(ScriptCallBoundTest, AScriptWhoseServerStopsAnsweringEndsWithinOneBoundForAllItsGroups) {
  if (!StoreReady()) return;
  constexpr int cGroups = 30;
  WriteFile(Work / cScriptFileName, FolderGroups(cGroups, "Frozen"));
  Output = std::make_unique<TScriptResult>();
  Request = std::make_unique<TActionRequest>();
  DataConnectionPool().Clear();
  const TNoIdleMySQLConnections noIdle;
  const pid_t server = TMariaDBTestServer::Shared().Pid();
  ASSERT_GT(server, 0);
  struct TContinue {
    pid_t Pid;
    ~TContinue() { ::kill(Pid, SIGCONT); }
  } continueAtEnd{server};
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  ASSERT_TRUE(WaitUntilStopped(server, std::chrono::seconds(60))) << "the server never stopped";
  std::atomic<bool> answered{false};
  std::thread runner([&] {
    CreateExecutor(Work.Path(), *Output, *Request)->Run();
    answered = true;
  });
  // Half the least time the groups would take with a bound each.
  for (int i = 0; i < cGroups * 50 && !answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool answeredWhileStopped = answered;
  ::kill(server, SIGCONT);
  runner.join();
  EXPECT_TRUE(answeredWhileStopped) << "the script's groups waited for the stopped server a bound each";
  ASSERT_EQ(Output->AtomicGroups.Count(), cGroups) << Output->Message;
  EXPECT_FALSE(Output->Success);
  for (int g = 0; g < cGroups; ++g) {
    SCOPED_TRACE("group " + std::to_string(g));
    EXPECT_FALSE(GroupAt(g).Success);
    EXPECT_EQ(GroupAt(g).Message, cDatabaseUnavailableMessage);
    EXPECT_TRUE(GroupAt(g).Failure.Is(TStoreFailureKind::Unavailable));
    ASSERT_EQ(GroupAt(g).Commands.Count(), 1);
    EXPECT_FALSE(CommandAt(g, 0).MethodResult->Success);
    EXPECT_EQ(CommandAt(g, 0).MethodResult->Message, cDatabaseUnavailableMessage);
  }
  Request = std::make_unique<TActionRequest>();
  EXPECT_EQ(StoredFolders("Frozen"), 0);
}

// A server that answers every wait of a script, each well within the bound, but all of them
// together in more than it: no group is cut, and every one is stored.
TEST_P(ScriptCallBoundTest, AScriptWhoseServerAnswersSlowlyButAlwaysIsNeverCut) {
  if (!StoreReady()) return;
  constexpr int cGroups = 6;
  constexpr double cGroupWaitSeconds = 0.7;  // cGroups of them: twice the bound
  TMariaDBTestServer& server = TMariaDBTestServer::Shared();
  std::unique_ptr<TZConnection> slow =
      CreateZeosConnection("mysql", server.Location(), server.User(), server.Password(), Fixture->Store.DatabaseName);
  WriteFile(Work / cScriptFileName, FolderGroups(cGroups, "Slow"));
  Output = std::make_unique<TScriptResult>();
  std::unique_ptr<TScriptExecutorAbstract> executor = CreateExecutor(Work.Path(), *Output, *Request);
  // Each group waits for the server once more before it commits, as the script's own call.
  executor->SetBeforeGroupCommit([&](int) {
    slow->Waiting([&] { slow->ExecuteDirect("DO SLEEP(" + std::to_string(cGroupWaitSeconds) + ")"); });
  });
  const auto started = std::chrono::steady_clock::now();
  executor->Run();
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(cBound))
      << "the server did not make the script wait longer than the bound";
  EXPECT_TRUE(Output->Success) << Output->Message << " " << (Output->AtomicGroups.Count() ? GroupAt(0).Message : "");
  for (int g = 0; g < Output->AtomicGroups.Count(); ++g) EXPECT_TRUE(GroupAt(g).Success) << g << GroupAt(g).Message;
  EXPECT_EQ(StoredFolders("Slow"), cGroups);
}

INSTANTIATE_TEST_SUITE_P(MariaDB, ScriptCallBoundTest, ::testing::Values(TStoreEngine::MySQL), EngineTestName);

}  // namespace
}  // namespace quarn
