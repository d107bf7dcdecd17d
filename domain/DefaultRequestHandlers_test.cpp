// The default request handlers: the 33 classes in their registration order with their
// bases, API classes and allowed actions; what the registry answers after they are
// registered (including the scripted commands a handler refuses); and, on stores of both
// engines, the server record's update naming the event channel whatever its outcome.
#include "domain/DefaultRequestHandlers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/SystemExceptions.h"
#include "data/API_Objects.h"
#include "domain/API_RequestHandlers.h"
#include "domain/ConnectionManager.h"
#include "tests/support/DomainRequestTests.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

// One row of the expected table, with classes given by name so that a mismatch reads clearly.
// Actions is the byte form of the action set, the sum of its action values: 7 is Get, Add and
// Update (1 + 2 + 4), 11 is Get, Add and Delete (1 + 2 + 8), and 15 is all four.
struct TExpectedHandler {
  const char* Handler;
  const char* Base;
  const char* APIClass;
  uint8_t Actions;
};

// Registration order, base, API class and ValidAPIActions (Get 1, Add 2, Update 4, Delete 8).
const std::vector<TExpectedHandler> cExpectedHandlers = {
    {"ZEN_QuarnRequestHandler", "ZEN_ObjectRequestHandler", "ZEN_Quarn", 7},
    {"ZEN_LanguageRequestHandler", "ZEN_ObjectRequestHandler", "ZEN_Language", 1},
    {"ZEN_ContentTypeRequestHandler", "ZEN_ObjectRequestHandler", "ZEN_ContentType", 1},
    {"ZEN_ContentTypeLinkRequestHandler", "ZEN_ObjectRequestHandler", "ZEN_ContentTypeLink", 1},
    {"ZEN_FolderTypeRequestHandler", "ZEN_ObjectRequestHandler", "ZEN_FolderType", 1},
    {"ZEN_ItemRevisionLinkRequestHandler", "ZEN_ObjectRequestHandler", "ZEN_ItemRevisionLink", 1},
    {"ZEN_ItemRevisionLinkParameterRequestHandler", "ZEN_ObjectRequestHandler", "ZEN_ItemRevisionLinkParameter", 1},
    {"ZEN_ItemLinkRequestHandler", "ZEN_ObjectRequestHandler", "ZEN_ItemLink", 15},
    {"ZEN_ItemLinkParameterRequestHandler", "ZEN_ObjectRequestHandler", "ZEN_ItemLinkParameter", 1},
    {"ZEN_OperationParameterRequestHandler", "ZEN_ObjectRequestHandler", "ZEN_OperationParameter", 1},
    {"ZEN_OperationRequestHandler", "ZEN_ShareableObjectRequestHandler", "ZEN_Operation", 1},
    {"ZEN_FolderParameterRequestHandler", "ZEN_ObjectRequestHandler", "ZEN_FolderParameter", 1},
    {"ZEN_FolderRequestHandler", "ZEN_ShareableObjectRequestHandler", "ZEN_Folder", 15},
    {"ZEN_ItemRequestHandler", "ZEN_ShareableObjectRequestHandler", "ZEN_Item", 15},
    {"ZEN_ItemRevisionRequestHandler", "ZEN_ShareableObjectRequestHandler", "ZEN_ItemRevision", 15},
    {"ZEN_ItemRevisionParameterRequestHandler", "ZEN_ObjectRequestHandler", "ZEN_ItemRevisionParameter", 1},
    {"ZEN_LifeCycleStateTransitionRequestHandler", "ZEN_ObjectRequestHandler", "ZEN_LifeCycleStateTransition", 1},
    {"ZEN_LifeCycleStateRequestHandler", "ZEN_ObjectRequestHandler", "ZEN_LifeCycleState", 1},
    {"ZEN_LifeCycleStageRequestHandler", "ZEN_ObjectRequestHandler", "ZEN_LifeCycleStage", 1},
    {"ZEN_LifeCycleDefinitionRequestHandler", "ZEN_ShareableObjectRequestHandler", "ZEN_LifeCycleDefinition", 15},
    {"ZEN_LifeCycleStateChangeRequestHandler", "ZEN_ObjectRequestHandler", "ZEN_LifeCycleStateChange", 3},
    {"ZEN_RevisionNamingSchemeRequestHandler", "ZEN_ShareableObjectRequestHandler", "ZEN_RevisionNamingScheme", 15},
    {"ZEN_RevisionNameLevelRequestHandler", "ZEN_ObjectRequestHandler", "ZEN_RevisionNameLevel", 1},
    {"ZEN_DataFileRequestHandler", "ZEN_ObjectRequestHandler", "ZEN_DataFile", 1},
    {"ZEN_DataFolderRequestHandler", "ZEN_ObjectRequestHandler", "ZEN_DataFolder", 1},
    {"ZEN_MoveFolderRequestHandler", "ZEN_ObjectRequestHandler", "ZEN_MoveFolder", 4},
    {"ZEN_MoveItemRequestHandler", "ZEN_ObjectRequestHandler", "ZEN_MoveItem", 4},
    {"ZEN_AsyncScriptTaskRequestHandler", "ZEN_ObjectRequestHandler", "ZEN_AsyncScriptTask", 7},
    {"ZEN_ParameterMetadataRequestHandler", "ZEN_ObjectRequestHandler", "ZEN_ParameterMetadata", 15},
    {"ZEN_AcquisitionPointerHandler", "ZEN_ObjectRequestHandler", "ZEN_AcquisitionPointer", 11},
    {"ZEN_SharedDataFolderRequestHandler", "ZEN_DataFolderRequestHandler", "ZEN_SharedDataFolder", 1},
    {"ZEN_NonSharedRequestHandler", "ZEN_ItemRequestHandler", "ZEN_NonSharedItem", 15},
    {"ZEN_ComponentRequestHandler", "ZEN_ShareableObjectRequestHandler", "ZEN_Component", 15},
};

// Compares the class list with the table position by position, so a handler that is moved, added
// or given other actions fails here until its row is changed too.
TEST(DefaultRequestHandlersTest, ClassesInRegistrationOrderWithTheirActions) {
  const auto classes = DefaultRequestHandlerClasses();
  // Stops on a different size, since the loop uses one index for both lists.
  ASSERT_EQ(classes.size(), cExpectedHandlers.size());
  for (size_t i = 0; i < classes.size(); ++i) {
    const TExpectedHandler& e = cExpectedHandlers[i];
    TZEN_RequestHandlerClass h = classes[i];
    EXPECT_EQ(h->ClassName(), e.Handler) << i;
    // Must hold before the next line goes through the pointer.
    ASSERT_NE(h->Base(), nullptr) << e.Handler;
    EXPECT_EQ(h->Base()->ClassName(), e.Base) << e.Handler;
    // Base() names only the direct parent; this follows the chain, so
    // ZEN_SharedDataFolderRequestHandler passes through ZEN_DataFolderRequestHandler.
    EXPECT_TRUE(h->InheritsFrom(ZEN_ObjectRequestHandler::ClassInfo())) << e.Handler;
    EXPECT_EQ(h->GetAPIClass()->ClassName(), e.APIClass) << e.Handler;
    EXPECT_EQ(h->ValidAPIActions().AsByte(), e.Actions) << e.Handler;
    // Release is no part of the table's four values, so it gets its own check.
    EXPECT_FALSE(h->ValidAPIActions().Contains(eAction_Release)) << e.Handler;
  }
  // The item-information handler exists with the defaults but is not among them.
  EXPECT_EQ(ZEN_ItemInfoRequestHandler::ClassInfo()->GetAPIClass(), ZEN_ItemInfo::Descriptor());
  EXPECT_EQ(ZEN_ItemInfoRequestHandler::ClassInfo()->ValidAPIActions().AsByte(), 1);
  for (TZEN_RequestHandlerClass h : classes) EXPECT_NE(h, ZEN_ItemInfoRequestHandler::ClassInfo());
}

TEST(DefaultRequestHandlersTest, RegistryServesEachAPIClassByItsHandler) {
  // A registry of its own keeps the process-wide one out of the test.
  TRequestHandlerManager registry;
  RegisterDefaultRequestHandlers(registry);
  // As many entries as classes: no two of them serve the same API class, or one would have
  // replaced the other.
  EXPECT_EQ(registry.Count(), 33);
  for (const TExpectedHandler& e : cExpectedHandlers)
    EXPECT_EQ(registry.GetRequestHandlerByClassName(e.APIClass)->ClassName(), e.Handler) << e.APIClass;
  // A handler made by the registered class is of that class and bound to its action.
  TActionRequest request;
  // ZEN_NonSharedItem is chosen because its handler derives from another default handler, which
  // lets the checks below tell the exact class from its parent.
  std::unique_ptr<ZEN_ObjectRequestHandler> handler =
      registry.GetRequestHandlerByClassName("ZEN_NonSharedItem")->Create(request, eAction_Delete);
  EXPECT_EQ(handler->HandlerClass(), ZEN_NonSharedRequestHandler::ClassInfo());
  EXPECT_EQ(handler->RequestKind(), eAction_Delete);
  // The C++ type has to agree with the class information: the object really is an item handler by
  // inheritance.
  EXPECT_NE(dynamic_cast<ZEN_ItemRequestHandler*>(handler.get()), nullptr);
  // Looking up an API class without a handler raises an error instead of returning null, so
  // reaching the line after the lookup is the failure.
  try {
    registry.GetRequestHandlerByClassName("ZEN_ItemInfo");
    ADD_FAILURE() << "ZEN_ItemInfo has a default handler";
  } catch (const std::exception& e) {
    EXPECT_EQ(ExceptionMessage(e), "Request handler for class ZEN_ItemInfo not found");
  }
  // Registering again changes nothing.
  RegisterDefaultRequestHandlers(registry);
  // Each class replaces its own entry, so the count stays at 33 and does not grow to 66.
  EXPECT_EQ(registry.Count(), 33);
}

// A scripted command is an action, an API class name and a final "s". The registry finds the
// handler class from the command, and the action is then looked up in that handler's set.
TEST(DefaultRequestHandlersTest, ScriptedCommandsOutsideTheActionsAreRefused) {
  TRequestHandlerManager registry;
  RegisterDefaultRequestHandlers(registry);
  struct Case {
    std::string Command;
    bool Allowed;
  };
  // Pairs of allowed and refused actions on the same class show that the action decides and not
  // the class: the set of ZEN_AcquisitionPointer is 11, which contains Delete (8) but not Update
  // (4). "deleteZEN_Folders" shows that a lower-case action is recognised too.
  const std::vector<Case> cases = {
      {"UpdateZEN_Languages", false},
      {"GetZEN_Languages", true},
      {"DeleteZEN_LifeCycleStateChanges", false},
      {"AddZEN_LifeCycleStateChanges", true},
      {"deleteZEN_Folders", true},
      {"UpdateZEN_MoveItems", true},
      {"AddZEN_MoveItems", false},
      {"DeleteZEN_AcquisitionPointers", true},
      {"UpdateZEN_AcquisitionPointers", false},
      {"AddZEN_Quarns", true},
      {"DeleteZEN_Quarns", false},
  };
  for (const Case& c : cases) {
    // The lookup succeeds for the refused commands as well; only the action set tells them apart.
    TZEN_RequestHandlerClass h = registry.GetRequestHandlerByCommand(c.Command);
    EXPECT_EQ(h->ValidAPIActions().Contains(GetActionKind(c.Command)), c.Allowed) << c.Command;
  }
}

// ---------------------------------------------------------------------------------------
// The server record's update on real stores.

// Records the channels registered with the event-dispatch service.
class TChannelRecorder : public TEventDispatchService {
 public:
  // A client that ignores everything, since the tests look only at channel registrations and not
  // at posted events.
  class TQuietClient : public TEventDispatchClient {
   public:
    void PostEvent(const std::string&) override {}
    void SetSessionID(const std::string&) override {}
    void FlushPostEvents() override {}
    void ClearPostEvents() override {}
  };
  std::unique_ptr<TEventDispatchClient> CreateEDSClient(const std::string&, const std::string&, int32_t,
                                                        const std::string&) override {
    return std::make_unique<TQuietClient>();
  }
  void RegisterEventChannel(const std::string& ASessionID, const std::string& AChannel) override {
    Registered.emplace_back(ASessionID, AChannel);
  }
  // Pairs of session and channel in the order of the calls.
  std::vector<std::pair<std::string, std::string>> Registered;
};

// Runs the server record's update on a real store, with the event-dispatch service replaced by a
// recorder. The channel name and the service hook are shared by the whole process, so both are set
// before each test and put back after it.
class QuarnHandlerTest : public TDefaultHandlersStoreTest {
 protected:
  void SetUp() override {
    TDefaultHandlersStoreTest::SetUp();
    // The base set-up may end without a usable store, and the steps below need the fixture.
    if (!StoreReady()) return;
    // The hook hands out a pointer to a member of this test object, so it must be removed before
    // the object goes away.
    EventDispatchServiceHook = [this] { return &Channels; };
    // Starts from an empty name, so that a channel left by an earlier test cannot pass for the
    // result of this one.
    SetEventDispatcherChannelName("");
    // The updates need a stored record to change; Update addresses it by the same GUID.
    Fixture->AddServerRecord(CurrentQuarnVersion(), cQuarnGUID);
  }
  void TearDown() override {
    // Unhooked first, so that resetting the name no longer reaches the recorder.
    EventDispatchServiceHook = nullptr;
    SetEventDispatcherChannelName("");
    TDefaultHandlersStoreTest::TearDown();
  }

  // Updates the server record through the entry point under the session.
  std::unique_ptr<ZEN_EditResultList> Update(const std::string& AHRID, const std::string& AChannel) {
    TActionRequest request;
    std::string error;
    // The session given here is the one the handler later registers the channel under.
    EXPECT_TRUE(request.AuthenticateSession("session-7", error)) << error;
    ZEN_ObjectList list(true);
    auto quarn = std::make_unique<ZEN_Quarn>();
    // The GUID and version match the record added in SetUp; only the HRID and the channel differ
    // between calls.
    quarn->GUID = cQuarnGUID;
    quarn->HRID = AHRID;
    quarn->VersionId = CurrentQuarnVersion();
    quarn->EventChannel = AChannel;
    list.Add(quarn.release());
    auto results = std::make_unique<ZEN_EditResultList>();
    // Goes through the general update entry point and not straight to the handler, so finding the
    // handler is tested along with it.
    UpdateImplementation(ZEN_Quarn::Descriptor(), request, list, *results);
    return results;
  }

  static constexpr const char* cQuarnGUID = "0A11CE00-0000-4000-8000-0000000000F1";
  TChannelRecorder Channels;
};

// Makes one update that succeeds and one that fails, and checks the channel name, the
// registrations and the stored record after them.
TEST_P(QuarnHandlerTest, OnlyASuccessfulUpdateNamesTheEventChannel) {
  const auto done = Update("Renamed", "channel-A");
  EXPECT_TRUE(done->Success) << done->GetFirstErrorMessage();
  EXPECT_EQ(EventDispatcherChannelName(), "channel-A");
  // Must hold before the first element is read.
  ASSERT_EQ(Channels.Registered.size(), 1u);
  // The session proves that the channel was registered for the request that made the update.
  EXPECT_EQ(Channels.Registered[0], std::make_pair(std::string("session-7"), std::string("channel-A")));

  // An HRID longer than its column fails the write: the channel stays that of the stored
  // record, and nothing is registered.
  const auto failed = Update(std::string(400, 'x'), "channel-B");
  EXPECT_FALSE(failed->Success);
  // The failure has to come with a message, not just a cleared flag.
  EXPECT_FALSE(failed->GetFirstErrorMessage().empty());
  EXPECT_EQ(EventDispatcherChannelName(), "channel-A");
  EXPECT_EQ(Channels.Registered.size(), 1u);

  // The stored record kept the first update.
  TActionRequest reader;
  ZEN_Result r;
  std::unique_ptr<ZEN_Object> stored =
      GetSingleObject(reader, ZEN_Quarn::Descriptor(), TSqlCondition::Equal("GUID", cQuarnGUID), r);
  // The pointer is used below, so a failed read ends the test here with its message.
  ASSERT_TRUE(stored) << r.Message;
  EXPECT_EQ(stored->HRID, "Renamed");
  // The cast holds because the query asked for objects of class ZEN_Quarn.
  EXPECT_EQ(static_cast<ZEN_Quarn&>(*stored).EventChannel, "channel-A");
}

INSTANTIATE_TEST_SUITE_P(Engines, QuarnHandlerTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

}  // namespace
}  // namespace quarn
