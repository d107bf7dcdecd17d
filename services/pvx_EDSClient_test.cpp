// The event-dispatch proxy, manager and client against the fake service
// (tests/peers/eds_peer.py, served with the other fakes by library_peer.py), and the change
// events of real data connections of both engines.
#include "services/pvx_EDSClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/pvx_json.h"
#include "data/API_Objects.h"
#include "data/zen_DataSource.h"
#include "domain/zen_Requests.h"
#include "tests/support/DomainRequestTests.h"
#include "tests/support/LibraryPeer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RealPart.h"
#include "tests/support/ThrownMessage.h"

namespace quarn {
namespace {

using test_support::CallsOf;
using test_support::EDSServiceURLOf;
using test_support::TServiceCall;
using test_support::TServicesPeer;
using test_support::ThrownMessage;

// Each test starts with the peer reset and the service URL pointing at it; the built-in
// template is put back afterwards.
class EDSClientTest : public test_support::TLibraryPeerTest {
 protected:
  void SetUp() override {
    TLibraryPeerTest::SetUp();
    // The base's SetUp can return without a peer, and then there is no address to take.
    if (FPeer) SetEDSServiceURL(EDSServiceURLOf(*FPeer));
  }
  void TearDown() override { ResetEDSServiceURL(); }

  std::vector<TServiceCall> Posts() const { return CallsOf(*FPeer, "PostEvents"); }
};

TEST_F(EDSClientTest, PostsTheBufferInOneRequestWhenTheCacheFillsOrOnFlush) {
  {
    // Cache size 3: the third text sends all three at once.
    TEDSClient client("", "Changes", 3, "SESSION-1");
    client.PostEvent("one");
    client.PostEvent("two");
    // Two texts are below the cache size of 3, so PostEvent has only buffered them.
    EXPECT_TRUE(Posts().empty());
    client.PostEvent("three");
    std::vector<TServiceCall> posts = Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].Arg("ChannelName"), "Changes");
    EXPECT_EQ(posts[0].ArgItems("Events"), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(posts[0].Arg("DelayTime"), "0");
    EXPECT_EQ(posts[0].SoapAction, "PostEvents");
    EXPECT_EQ(posts[0].SessionID, "SESSION-1");
    EXPECT_EQ(posts[0].HeaderNamespace, cEDSServiceNamespace);
    EXPECT_EQ(posts[0].BodyNamespace, cEDSServiceNamespace);
    EXPECT_TRUE(client.EventsToSend().empty());
  }
  // The client above ended with an empty buffer and added no call; the reset lets the next count
  // start at none.
  ASSERT_TRUE(FPeer->ResetCalls());
  {
    // Cache size 0: nothing before the flush, whatever the number of texts.
    TEDSClient client("", "Changes", 0, "");
    for (int i = 0; i < 20; ++i) client.PostEvent("event " + std::to_string(i));
    EXPECT_TRUE(Posts().empty());
    client.FlushPostEvents();
    std::vector<TServiceCall> posts = Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].ArgItems("Events").size(), 20u);
    client.FlushPostEvents();  // an empty buffer sends nothing
    // Still the one request from the first flush, because FlushPostEvents returns before it uses
    // the proxy.
    EXPECT_EQ(Posts().size(), 1u);
  }
}

TEST_F(EDSClientTest, SendsNothingWithoutAChannelOrAService) {
  {
    // The service is configured here, so the empty channel alone makes the flush drop the text.
    TEDSClient client("", "", 0, "");
    client.PostEvent("dropped");
    client.FlushPostEvents();
    EXPECT_TRUE(client.EventsToSend().empty());
  }
  // Has to come before the next client, which takes its URL from the template when it is made.
  ClearEDSServiceURL();
  EXPECT_FALSE(EDSServiceConfigured());
  {
    // Cache size 1 makes PostEvent flush by itself, so the text is gone without a flush call.
    TEDSClient client("", "Changes", 1, "");
    client.PostEvent("dropped too");
    EXPECT_TRUE(client.EventsToSend().empty());
  }
  TEDSManager manager;
  // Returns on the empty URL; had it gone on to the proxy, the refusal checked below would be
  // raised here.
  manager.RegisterEventChannel("S", "Changes");
  // A proxy without a URL refuses before anything is sent.
  std::unique_ptr<TEDSServiceSoapIntf> intf = CreateEDSServiceInterface();
  EXPECT_EQ(ThrownMessage([&] { intf->RegisterEventChannel("Changes"); }), cEDSServiceURLNotSet);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(EDSClientTest, AFailedPostRaisesAndKeepsTheTexts) {
  TEDSClient client("", "Changes", 0, "");
  client.PostEvent("kept");
  std::string error;
  // A scripted failure answers one call only, so each failing flush below needs its own.
  ASSERT_TRUE(FPeer->ScriptFault("PostEvents", "Queue is full", error)) << error;
  // The fault reaches CheckInterfaceForErrors, which raises before FlushPostEvents gets to the
  // clearing.
  EXPECT_EQ(ThrownMessage([&] { client.FlushPostEvents(); }), "Queue is full");
  EXPECT_EQ(client.EventsToSend().size(), 1);

  ASSERT_TRUE(FPeer->ScriptHttp500("PostEvents", error)) << error;
  // A reply with HTTP status 500 raises too, with a text that names the operation, so only part of
  // it is compared.
  EXPECT_NE(ThrownMessage([&] { client.FlushPostEvents(); }).find("SOAP error in PostEvents"), std::string::npos);
  EXPECT_EQ(client.EventsToSend().size(), 1);

  client.FlushPostEvents();
  EXPECT_TRUE(client.EventsToSend().empty());
  std::vector<TServiceCall> posts = Posts();
  // The fault, the HTTP 500 and the accepted post: the peer records calls it fails as well.
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[2].ArgItems("Events"), std::vector<std::string>{"kept"});
}

TEST_F(EDSClientTest, TheEndOfAClientPostsWhatIsLeftAndNeverRaises) {
  {
    TEDSClient client("", "Changes", 0, "");
    // With cache size 0 nothing is sent here; the post counted below comes from the destructor at
    // the closing brace.
    client.PostEvent("last words");
  }
  ASSERT_EQ(Posts().size(), 1u);
  std::string error;
  ASSERT_TRUE(FPeer->ScriptFault("PostEvents", "Gone", error)) << error;
  // Set up before the client, because the error is logged when the client's block ends.
  test_support::TLogCapture log;
  {
    TEDSClient client("", "Changes", 0, "");
    client.PostEvent("lost");
  }
  EXPECT_EQ(log.Recorder->Count(llError, "Gone"), 1);
}

TEST_F(EDSClientTest, TheManagerRegistersChannelsAndReportsFaults) {
  TEDSManager manager;
  manager.RegisterEventChannel("SESSION-2", "QuarnChanges");
  std::vector<TServiceCall> calls = CallsOf(*FPeer, "RegisterEventChannel");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Arg("ChannelName"), "QuarnChanges");
  EXPECT_EQ(calls[0].SessionID, "SESSION-2");

  std::string error;
  ASSERT_TRUE(FPeer->ScriptFault("RegisterEventChannel", "Channel refused", error)) << error;
  // Unlike a direct proxy call, the manager checks the fault string and raises it.
  EXPECT_EQ(ThrownMessage([&] { manager.RegisterEventChannel("S", "Other"); }), "Channel refused");
}

TEST_F(EDSClientTest, NamingTheStoresChannelRegistersItThroughTheInstalledManager) {
  InitializeEDSManager(EDSServiceURLOf(*FPeer));
  EventDispatchServiceHook = [] { return &EDSManager(); };
  // The hook must be in place by now, since the data layer finds the manager through it when the
  // channel is named.
  SetEventDispatcherChannelName("SESSION-4", "StoreChanges");
  std::string error;
  ASSERT_TRUE(FPeer->ScriptFault("RegisterEventChannel", "Channel refused", error)) << error;
  test_support::TLogCapture log;
  SetEventDispatcherChannelName("SESSION-4", "Refused");  // logged, not raised
  // The hook goes first: called after the manager is freed, it would raise. Clearing the name
  // comes after both, so it reaches no service and the peer still has two calls.
  EventDispatchServiceHook = nullptr;
  FinalizeEDSManager();
  SetEventDispatcherChannelName("");

  std::vector<TServiceCall> calls = CallsOf(*FPeer, "RegisterEventChannel");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Arg("ChannelName"), "StoreChanges");
  EXPECT_EQ(calls[0].SessionID, "SESSION-4");
  EXPECT_EQ(log.Recorder->Count(llError, "Channel refused"), 1);
}

TEST_F(EDSClientTest, EveryOperationSpeaksTheServicesForm) {
  std::unique_ptr<TEDSServiceSoapIntf> intf = CreateEDSServiceInterface();
  intf->SessionID = "SESSION-3";
  StringList channels;
  channels.Add("A");
  channels.Add("B");
  intf->RegisterEventListener("L1", channels);
  intf->RegisterEventChannel("A");
  StringList events;
  events.Add("{\"Action\":\"Add\"}");
  intf->PostEvents("A", events, 0);
  TTQueueMessageList* messages = intf->ReadEvents(10, "L1", "APP", "Quarn", "host");
  ASSERT_EQ(intf->FaultString(), "");
  ASSERT_NE(messages, nullptr);
  // L1 listens on A and B, and the one event went to A, so exactly one message comes back.
  ASSERT_EQ(messages->size(), 1);
  EXPECT_EQ((*messages)[0]->Content, "{\"Action\":\"Add\"}");
  EXPECT_EQ((*messages)[0]->Channel, "A");
  EXPECT_GT((*messages)[0]->SentTime, 0);
  StringList ids;
  ids.Add((*messages)[0]->ID);
  intf->DelayEvent((*messages)[0]->ID, 5);
  intf->ProcessEvents(ids);
  intf->UnRegisterEventListener("L1", channels);
  EXPECT_EQ(intf->FaultString(), "");

  // Taken before the last ReadEvents, which therefore does not count among the seven.
  std::vector<TServiceCall> calls = Calls();
  const std::vector<std::string> expected = {"RegisterEventListener", "RegisterEventChannel", "PostEvents",
                                             "ReadEvents", "DelayEvent", "ProcessEvents",
                                             "UnRegisterEventListener"};
  // Equal sizes keep expected[i] in range in the loop.
  ASSERT_EQ(calls.size(), expected.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    EXPECT_EQ(calls[i].Operation, expected[i]);
    EXPECT_EQ(calls[i].SoapAction, expected[i]);
    EXPECT_EQ(calls[i].SessionID, "SESSION-3");
    EXPECT_EQ(calls[i].BodyNamespace, cEDSServiceNamespace);
  }
  EXPECT_EQ(calls[0].ArgItems("ChannelNames"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(calls[3].Arg("MessageCount"), "10");
  EXPECT_EQ(calls[3].Arg("XAppName"), "Quarn");
  EXPECT_EQ(calls[5].ArgItems("MessageIds"), std::vector<std::string>{ids[0]});
  // A fault stays in the proxy's fields.
  intf->ReadEvents(1, "nobody", "", "", "");
  // Nothing is raised, because this test calls the proxy directly, without
  // CheckInterfaceForErrors.
  EXPECT_EQ(intf->FaultString(), "Unknown listener");
}

TEST(EDSSettings, AnEmptyURLKeepsThePreviousTemplateAndTheManagerGuardsItsLife) {
  // Only the text of this template is compared; no proxy is made from it.
  SetEDSServiceURL("http://127.0.0.1:1/eds/?cls=soap");
  SetEDSServiceURL("");
  EXPECT_EQ(EDSServiceURLTemplate(), "http://127.0.0.1:1/eds/?cls=soap");
  ResetEDSServiceURL();
  EXPECT_EQ(EDSServiceURLTemplate(), cEDSServiceURL);

  // The empty URL still makes the manager; only the template is left alone.
  InitializeEDSManager("");
  TEDSManager* first = &EDSManager();
  InitializeEDSManager("");  // keeps the one there is
  EXPECT_EQ(&EDSManager(), first);
  FinalizeEDSManager();
  EXPECT_EQ(ThrownMessage([] { EDSManager(); }), "EDSManager was not initialized");
  EXPECT_EQ(ThrownMessage([] { FinalizeEDSManager(); }), "EDSManager is not initialized");
}

// ---------------------------------------------------------------------------------------
// The change events of real data connections.

class EDSStoreTest : public ::testing::TestWithParam<test_support::TStoreEngine> {
 protected:
  void SetUp() override {
    std::string why;
    // The checks come before anything uses the peer or the store, and why holds the reason for the
    // message.
    FPeer = test_support::ResetLibraryPeer(why);
    QUARN_REQUIRE_REAL_PART(FPeer) << why;
    FStore = std::make_unique<test_support::TDataStore>(GetParam());
    QUARN_REQUIRE_REAL_PART(FStore->Open(why)) << why;
    FSource = FStore->NewDataSource();
    // Manager, then hook, then name: naming the channel calls the hook, and the hook's
    // EDSManager() raises without a manager.
    InitializeEDSManager(EDSServiceURLOf(*FPeer));
    EventDispatchServiceHook = [] { return &EDSManager(); };
    SetEventDispatcherChannelName("QuarnChanges");
  }
  void TearDown() override {
    // Removed before the manager is freed, and before the name is cleared, so clearing registers
    // nothing.
    EventDispatchServiceHook = nullptr;
    SetEventDispatcherChannelName("");
    try {
      // GoogleTest runs TearDown even when SetUp stopped early; with no manager made yet this
      // raises, and the rest must still be cleaned up.
      FinalizeEDSManager();
    } catch (...) {
    }
    ResetEDSServiceURL();
    // The source was made by the store, so it goes first.
    FSource.reset();
    FStore.reset();
  }

  static std::unique_ptr<ZEN_Folder> NewFolder(const std::string& AHRID) {
    auto folder = std::make_unique<ZEN_Folder>();
    folder->GUID = GenerateObjectGUID();
    folder->HRID = AHRID;
    return folder;
  }

  // Adds and updates two folders in one transaction, then commits or rolls back.
  void WriteTwoFolders(TDataConnection_Abstract& AConnection, bool ACommit) {
    ZEN_ObjectList folders(true);
    folders.Add(NewFolder("First").release());
    folders.Add(NewFolder("Second").release());
    AConnection.StartTransaction();
    ZEN_EditResultList added;
    AConnection.AddObjects(folders, true, added);
    ASSERT_TRUE(added.Success) << added.GetFirstErrorMessage();
    static_cast<ZEN_Folder*>(folders[0])->Description = "changed";
    // The folders list already owns the object, so this second list is made with false and must
    // not free it too.
    ZEN_ObjectList changed(false);
    changed.Add(folders[0]);
    ZEN_EditResultList updated;
    AConnection.UpdateObjects(changed, true, updated);
    ASSERT_TRUE(updated.Success) << updated.GetFirstErrorMessage();
    if (ACommit)
      AConnection.CommitTransaction();
    else
      AConnection.RollbackTransaction();
    // Copied out because the folders go away with their list on return.
    FGUIDs = {folders[0]->GUID, folders[1]->GUID};
  }

  int StoredFolders(const std::string& AGUID) {
    // A connection of its own reads what was really stored, not what the writing connection may
    // still hold.
    std::unique_ptr<TDataConnection_Abstract> reader = FSource->CreateConnection();
    ZEN_ObjectList found(true);
    ZEN_GetResult r;
    reader->GetObjects("GUID = '" + AGUID + "'", ZEN_Folder::Descriptor(), found, r, 0, 0);
    EXPECT_TRUE(r.Success) << r.Message;
    return found.size();
  }

  TServicesPeer* FPeer = nullptr;
  std::unique_ptr<test_support::TDataStore> FStore;
  std::unique_ptr<TDataSource_Abstract> FSource;
  std::vector<std::string> FGUIDs;
};

TEST_P(EDSStoreTest, ACommitPostsOneRequestWithOneTextPerChange) {
  std::unique_ptr<TDataConnection_Abstract> connection = FSource->CreateConnection();
  WriteTwoFolders(*connection, true);
  std::vector<TServiceCall> posts = CallsOf(*FPeer, "PostEvents");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Arg("ChannelName"), "QuarnChanges");
  const std::vector<std::string> texts = posts[0].ArgItems("Events");
  // Two adds and one update; stopping on other counts also keeps the index within the three-entry
  // arrays below.
  ASSERT_EQ(texts.size(), 3u);
  const char* actions[] = {"Add", "Add", "Update"};
  // Only the first folder is updated, so its GUID stands for both the first and the third text.
  const std::string guids[] = {FGUIDs[0], FGUIDs[1], FGUIDs[0]};
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    std::unique_ptr<TJSONValue> event(JSON::ParseValue(texts[i]));
    // The null test comes first, as Kind() needs a parsed value.
    ASSERT_TRUE(event && event->Kind() == TJSONKind::jsObject);
    const TJSONObject& o = event->AsObject();
    const std::vector<std::string> names = {"Action", "TimeStamp", "Author", "ObjectType", "Item"};
    for (const std::string& name : names) EXPECT_NE(o.Field(name), nullptr) << name;
    EXPECT_EQ(JSONValueToString(o.Field("Action")), actions[i]);
    EXPECT_EQ(JSONValueToString(o.Field("ObjectType")), "ZEN_Folder");
    const TJSONValue* item = o.Field("Item");
    ASSERT_TRUE(item && item->Kind() == TJSONKind::jsObject);
    EXPECT_EQ(JSONValueToString(item->AsObject().Field("GUID")), guids[i]);
  }
}

TEST_P(EDSStoreTest, ARollbackPostsNothing) {
  std::unique_ptr<TDataConnection_Abstract> connection = FSource->CreateConnection();
  WriteTwoFolders(*connection, false);
  // Ending the connection matters: an event client posts what is left in its buffer when
  // destroyed, so this also catches texts that the rollback failed to drop.
  connection.reset();
  EXPECT_TRUE(CallsOf(*FPeer, "PostEvents").empty());
  EXPECT_EQ(StoredFolders(FGUIDs[0]), 0);
}

TEST_P(EDSStoreTest, AFailingServiceLeavesTheChangeCommittedAndLogged) {
  std::string error;
  // Fails the post, not the store: the peer answers the next PostEvents with HTTP status 500.
  ASSERT_TRUE(FPeer->ScriptHttp500("PostEvents", error)) << error;
  test_support::TLogCapture log;
  std::unique_ptr<TDataConnection_Abstract> connection = FSource->CreateConnection();
  WriteTwoFolders(*connection, true);
  EXPECT_EQ(CallsOf(*FPeer, "PostEvents").size(), 1u);
  EXPECT_EQ(log.Recorder->Count(llError, "Posting the change events of a committed transaction failed"), 1);
  // Both folders are found, since the post comes after the commit and its failure undoes nothing.
  EXPECT_EQ(StoredFolders(FGUIDs[0]), 1);
  EXPECT_EQ(StoredFolders(FGUIDs[1]), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, EDSStoreTest,
                         ::testing::Values(test_support::TStoreEngine::Firebird, test_support::TStoreEngine::MySQL),
                         test_support::EngineTestName);

}  // namespace
}  // namespace quarn
