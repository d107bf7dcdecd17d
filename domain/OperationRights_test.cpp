// Operation rights. Without a store: how parameter values split, which request pairs an
// object makes, and which stored operation covers which object and action (names exact,
// values ignoring case, parents, root folders, releases by content type, cache order). On
// stores of both engines, with a caller that is no administrator: the delete of a released
// item or revision refused with the operation's description while unreleased ones are
// deleted; releases judged on the revision's item and state changes on their revision; the
// operations cache built once, also under concurrent first checks, and a failed build
// refusing the check and tried again on the next one.
#include "domain/OperationRights.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/SystemExceptions.h"
#include "data/API_Objects.h"
#include "domain/API_RequestHandlers.h"
#include "domain/DefaultRequestHandlers.h"
#include "tests/support/DomainRequestTests.h"
#include "tests/support/LogCapture.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

// HRID is the parameter's name, which the lookup compares exactly; Value is the accepted values
// still in one string, before SplitOperationParameterValue takes them apart.
struct TParam {
  std::string HRID;
  std::string Value;
};

// The parameters hang on the operation in memory, which is the form TOperationsCache reads;
// AddOperation moves them out again when they are to be stored. The HRID takes eight characters of
// the GUID, so the seeded operations share "op-0D000000" and are told apart by GUID alone.
std::unique_ptr<ZEN_Operation> NewOperation(const std::string& AGUID, const std::string& ADescription,
                                            const std::vector<TParam>& AParams) {
  auto operation = std::make_unique<ZEN_Operation>();
  operation->GUID = AGUID;
  operation->HRID = "op-" + AGUID.substr(0, 8);
  operation->Description = ADescription;
  for (const TParam& p : AParams) {
    auto parameter = std::make_unique<ZEN_OperationParameter>();
    parameter->GUID = GenerateObjectGUID();
    parameter->HRID = p.HRID;
    parameter->ParameterValue = p.Value;
    parameter->OperationGUID = AGUID;
    operation->OperationParameters.Add(parameter.release());
  }
  return operation;
}

// AFolder is what a "ParentGUID" parameter is compared with; an item made without it counts as
// having no parent.
std::unique_ptr<ZEN_Item> NewItem(const std::string& AGUID, const std::string& AFolder = {}) {
  auto item = std::make_unique<ZEN_Item>();
  item->GUID = AGUID;
  item->HRID = "item-" + AGUID.substr(0, 8);
  item->FolderGUID = AFolder;
  return item;
}

// AState decides whether the revision counts as released, while AContentType matters only for a
// release, the one action whose request pairs include it.
std::unique_ptr<ZEN_ItemRevision> NewRevision(const std::string& AGUID, const std::string& AItem,
                                              const std::string& AState, const std::string& AContentType = {}) {
  auto revision = std::make_unique<ZEN_ItemRevision>();
  revision->GUID = AGUID;
  revision->HRID = "rev-" + AGUID;  // no two revisions share an HRID
  revision->RevisionId = AGUID;  // the revisions of one item have IDs of their own
  revision->ItemGUID = AItem;
  revision->LifeCycleStateGUID = AState;
  revision->ContentTypeGUID = AContentType;
  return revision;
}

// With AParent given, the folder is one that no operation covers, whatever the cache holds.
std::unique_ptr<ZEN_Folder> NewFolder(const std::string& AGUID, const std::string& AParent = {}) {
  auto folder = std::make_unique<ZEN_Folder>();
  folder->GUID = AGUID;
  folder->HRID = "folder-" + AGUID.substr(0, 8);
  folder->ParentFolderGUID = AParent;
  return folder;
}

// Built from the same constant as the message under test, so these expectations follow a change of
// wording; RefusesDeletingReleasedDesignsButNotDrafts spells the text out and would notice one.
std::string Refusal(const std::string& ADescription) { return Format(cOperationNotAllowed, ADescription); }

// ---------------------------------------------------------------------------------------
// Without a store.

TEST(OperationRightsTest, SplitsParameterValues) {
  struct Case {
    std::string Value;
    std::vector<std::string> Values;
  };
  // Blanks next to a bar belong to the separator, so " padded | values " gives two values, while
  // two bars in a row enclose an empty one: "a||b" gives three.
  const std::vector<Case> cases = {
      {"ZEN_Item|ZEN_ItemRevision", {"ZEN_Item", "ZEN_ItemRevision"}},
      {"eAction_Add eAction_Update\teAction_Delete", {"eAction_Add", "eAction_Update", "eAction_Delete"}},
      {"\"two words\"|one", {"two words", "one"}},
      {" padded | values ", {"padded", "values"}},
      {"a||b", {"a", "", "b"}},
      {"single", {"single"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitOperationParameterValue(c.Value), c.Values) << c.Value;
}

TEST(OperationRightsTest, MakesRequestPairsByClassAndAction) {
  using TPairs = std::vector<std::pair<std::string, std::string>>;
  const auto revision = NewRevision("R0000000-0000-4000-8000-000000000001", "", "", "CT-7");
  const auto item = NewItem("10000000-0000-4000-8000-000000000001");
  EXPECT_EQ(
      OperationRequestPairs(*revision, eAction_Release),
      (TPairs{{"ZEN_Class", "ZEN_ItemRevision"}, {"ActionKind", "eAction_Release"}, {"ContentTypeGUID", "CT-7"}}));
  // The revision still holds CT-7, but a delete makes no content-type pair: two pairs instead of
  // three.
  EXPECT_EQ(OperationRequestPairs(*revision, eAction_Delete),
            (TPairs{{"ZEN_Class", "ZEN_ItemRevision"}, {"ActionKind", "eAction_Delete"}}));
  EXPECT_EQ(OperationRequestPairs(*item, eAction_Release),
            (TPairs{{"ZEN_Class", "ZEN_Item"}, {"ActionKind", "eAction_Release"}}));
}

// Each case builds a cache of its own from one or two operations and looks a single object up in
// it, so no case depends on another and no store is needed.
TEST(OperationRightsTest, FindsTheOperationThatCoversObjectAndAction) {
  const std::string opA = "0A000000-0000-4000-8000-000000000001";
  const std::string opB = "0B000000-0000-4000-8000-000000000002";
  using TObjectFactory = std::unique_ptr<ZEN_Object> (*)();
  struct Case {
    std::string Title;
    std::vector<std::vector<TParam>> Operations;  // stored as opA, opB in this order
    TObjectFactory Object;
    TActionKind Kind;
    std::string Expected;
  };
  // Parameter sets of stored operations.
  const std::vector<TParam> deleteDesigns = {{"ZEN_Class", "ZEN_Item|ZEN_ItemRevision"},
                                             {"ActionKind", "eAction_Delete"}};
  // "zen_class" equals no pair name, so only ActionKind counts: one match where the item's delete
  // needs two.
  const std::vector<TParam> lowerCaseName = {{"zen_class", "ZEN_Item"}, {"ActionKind", "eAction_Delete"}};
  // The split removes the quotes, and zen_item then matches ZEN_Item because values ignore case.
  const std::vector<TParam> otherCaseValues = {{"ZEN_Class", "\"zen_item\"|ZEN_Folder"},
                                               {"ActionKind", "EACTION_UPDATE"}};
  // One parameter against two request pairs: CoversPairs gives up on the sizes, before it compares
  // a value.
  const std::vector<TParam> classOnly = {{"ZEN_Class", "ZEN_Item"}};
  // A revision's release makes three pairs and needs all three parameters to match. An item's
  // release makes two, which ZEN_Class and ActionKind already satisfy, so CoversPairs returns true
  // before it reaches ContentTypeGUID.
  const std::vector<TParam> releaseBoards = {
      {"ZEN_Class", "ZEN_ItemRevision|ZEN_Item"}, {"ActionKind", "eAction_Release"}, {"ContentTypeGUID", "CT-1"}};
  // The two actions are separated by a blank instead of a bar, which the split treats alike.
  const std::vector<TParam> folderChanges = {{"ZEN_Class", "ZEN_Folder"}, {"ActionKind", "eAction_Add eAction_Delete"}};
  // ParentGUID matches no request pair. The first two parameters cover the object, two of two, and
  // CheckServiceParams then compares the third with the object's parent, as one whole string and
  // with regard to case.
  auto addItemUnder = [](const std::string& AParent) {
    return std::vector<TParam>{{"ZEN_Class", "ZEN_Item"}, {"ActionKind", "eAction_Add"}, {"ParentGUID", AParent}};
  };
  // The same operation without a parent condition. Stored second, it is found when the first one
  // covers the pairs but asks for another parent.
  const std::vector<TParam> addItem = {{"ZEN_Class", "ZEN_Item"}, {"ActionKind", "eAction_Add"}};
  // Objects.
  auto item = []() -> std::unique_ptr<ZEN_Object> { return NewItem("10000000-0000-4000-8000-000000000001"); };
  auto itemInF1 = []() -> std::unique_ptr<ZEN_Object> {
    return NewItem("10000000-0000-4000-8000-000000000002", "F-1");
  };
  auto itemInF2 = []() -> std::unique_ptr<ZEN_Object> {
    return NewItem("10000000-0000-4000-8000-000000000003", "F-2");
  };
  // Differs from F-1 in case alone. Accepted values would match that way, a parent does not.
  auto itemInf1 = []() -> std::unique_ptr<ZEN_Object> {
    return NewItem("10000000-0000-4000-8000-000000000004", "f-1");
  };
  // The class pair carries the object's own class name, ZEN_NonSharedItem, which the list in
  // deleteDesigns does not contain.
  auto nonShared = []() -> std::unique_ptr<ZEN_Object> {
    auto i = std::make_unique<ZEN_NonSharedItem>();
    i->GUID = "10000000-0000-4000-8000-000000000005";
    return i;
  };
  auto revisionCT1 = []() -> std::unique_ptr<ZEN_Object> { return NewRevision("R1", "I1", "S1", "CT-1"); };
  // The lower-case content type is still accepted by "CT-1", since it is matched as a value and
  // not as a parent.
  auto revisionct1 = []() -> std::unique_ptr<ZEN_Object> { return NewRevision("R2", "I1", "S1", "ct-1"); };
  auto revisionCT2 = []() -> std::unique_ptr<ZEN_Object> { return NewRevision("R3", "I1", "S1", "CT-2"); };
  auto rootFolder = []() -> std::unique_ptr<ZEN_Object> { return NewFolder("F0000000-0000-4000-8000-000000000001"); };
  // Same class and action as the root folder, so only its parent makes the difference:
  // FindOperationGUID returns before it looks at any operation.
  auto subFolder = []() -> std::unique_ptr<ZEN_Object> {
    return NewFolder("F0000000-0000-4000-8000-000000000002", "F0000000-0000-4000-8000-000000000001");
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"item delete",                           {deleteDesigns},       item,        eAction_Delete,  opA},
      {"revision delete",                       {deleteDesigns},       revisionCT1, eAction_Delete,  opA},
      {"item update",                           {deleteDesigns},       item,        eAction_Update,  ""},
      {"class not listed",                      {deleteDesigns},       nonShared,   eAction_Delete,  ""},
      {"parameter names are exact",             {lowerCaseName},       item,        eAction_Delete,  ""},
      {"values ignore case",                    {otherCaseValues},     item,        eAction_Update,  opA},
      {"too few parameters",                    {classOnly},           item,        eAction_Delete,  ""},
      {"release of the content type",           {releaseBoards},       revisionCT1, eAction_Release, opA},
      {"content type ignores case",             {releaseBoards},       revisionct1, eAction_Release, opA},
      {"release of another content type",       {releaseBoards},       revisionCT2, eAction_Release, ""},
      {"an item's release has no content type", {releaseBoards},       item,        eAction_Release, opA},
      {"root folder",                           {folderChanges},       rootFolder,  eAction_Delete,  opA},
      {"folder with a parent",                  {folderChanges},       subFolder,   eAction_Delete,  ""},
      {"no parent asked, none there",           {addItemUnder("IsEmpty")}, item,    eAction_Add,     opA},
      {"no parent asked, one there",            {addItemUnder("IsEmpty")}, itemInF1, eAction_Add,    ""},
      {"that parent",                           {addItemUnder("F-1")}, itemInF1,    eAction_Add,     opA},
      {"another parent",                        {addItemUnder("F-1")}, itemInF2,    eAction_Add,     ""},
      {"parent compared exactly",               {addItemUnder("F-1")}, itemInf1,    eAction_Add,     ""},
      {"first of two covering",                 {deleteDesigns, deleteDesigns}, item, eAction_Delete, opA},
      {"next when the parent does not hold",    {addItemUnder("F-2"), addItem}, itemInF1, eAction_Add, opB},
  };
  // clang-format on
  for (const Case& c : cases) {
    // The list keeps the operations for the length of one case; the cache copies the GUIDs,
    // descriptions and parameters it needs out of them.
    ZEN_ObjectList stored(true);
    // The position picks both GUID and description: the first operation is opA with "Operation 0",
    // the second opB with "Operation 1". The description check below relies on this pairing.
    for (size_t i = 0; i < c.Operations.size(); ++i)
      stored.Add(NewOperation(i == 0 ? opA : opB, "Operation " + std::to_string(i), c.Operations[i]).release());
    const TOperationsCache cache(stored);
    const std::unique_ptr<ZEN_Object> object = c.Object();
    // Starts with a text no operation has, so that a lookup that finds nothing must be seen to
    // clear it.
    std::string description = "stale";
    EXPECT_EQ(FindOperationGUID(cache, object.get(), c.Kind, description), c.Expected) << c.Title;
    if (c.Expected.empty())
      EXPECT_EQ(description, "") << c.Title;
    else
      EXPECT_EQ(description, c.Expected == opA ? "Operation 0" : "Operation 1") << c.Title;
  }
  std::string description;
  // Without an object the lookup ends before it makes request pairs, so the empty cache plays no
  // part in the result.
  EXPECT_EQ(FindOperationGUID(TOperationsCache(), nullptr, eAction_Delete, description), "");
}

// ---------------------------------------------------------------------------------------
// On real stores.

// How often operations were read, and whether the read fails.
std::atomic<int> gOperationReads{0};
// Both are atomic because ConcurrentFirstChecksShareOneBuild reaches the operations read from
// threads of its own.
std::atomic<bool> gFailOperationReads{false};

// Operations with their parameters, attached when the read asks for them (the work the
// extended handler of operations does in the server), counting its reads.
// An item's delete takes its revisions along, as the server's item handler does (a delete
// never leaves a revision without its item, and refuses to).
class ZEN_ItemTestHandler : public ZEN_ItemRequestHandler {
  ZEN_REQUEST_HANDLER(ZEN_ItemTestHandler, ZEN_ItemRequestHandler)
 public:
  // The filter takes in all revisions of the item, whatever their state. They are deleted on the
  // request that deletes the item, and a failure is reported in that item's own result.
  bool DeleteChildren(ZEN_Object* AObject, ZEN_EditResult& AResult) override {
    return DeleteObjectChildren(FRequest, ZEN_ItemRevision::Descriptor(), TSqlCondition::Equal("ItemGUID", AObject->GUID),
                                AResult);
  }
};

// Registered by SetUp for ZEN_Operation, so the read inside OperationsCache ends up here. That
// lets the tests count the builds, stretch them and make them fail.
class ZEN_OperationTestHandler : public ZEN_OperationRequestHandler {
  ZEN_REQUEST_HANDLER(ZEN_OperationTestHandler, ZEN_OperationRequestHandler)
 public:
  // The count goes up before anything can fail, so a refused read is counted too.
  // FailedCacheBuildRefusesAndIsTriedAgain depends on that when it expects one read after the
  // failure and two after the retry.
  void DoGetObjects(const TSqlCondition& AFilter, ZEN_ObjectList& AObjects, ZEN_GetResult& AMethodResult, int32_t AOffset,
                    int32_t APageSize) override {
    ++gOperationReads;
    // Long enough for concurrent first checks to meet inside one build.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (gFailOperationReads) {
      // This text comes back at the end of the check's message, because OperationsCache hands the
      // read's message to its caller.
      AMethodResult.SetError("operations store unavailable");
      return;
    }
    inherited::DoGetObjects(AFilter, AObjects, AMethodResult, AOffset, APageSize);
    // OperationsCache sets the include option for the parameters; a read without it gets bare
    // operations. Leaving on an empty result also avoids an In filter with no GUIDs to look for.
    if (!AMethodResult.Success || AObjects.Count() == 0 ||
        !FRequest.Options().ShouldIncludeChildObject(ZEN_OperationParameter::Descriptor()->PluralObjectName()))
      return;
    // This list does not own its entries, so the loop has to find an owner for each one: a
    // parameter goes to its operation, or is deleted when its operation is not among those read.
    ZEN_ObjectList parameters(false);
    ZEN_GetResult read;
    RetrieveObjects(FRequest, TSqlCondition::In("OperationGUID", GUIDsOf(AObjects)),
                    ZEN_OperationParameter::Descriptor(), parameters, read, 0, cUnlimitedPageSize);
    for (ZEN_Object* p : parameters) {
      auto* parameter = static_cast<ZEN_OperationParameter*>(p);
      auto* operation = static_cast<ZEN_Operation*>(FindObjectInList(AObjects, parameter->OperationGUID));
      if (operation)
        operation->OperationParameters.Add(parameter);
      else
        delete parameter;
    }
    // A failed parameter read fails the whole read. Otherwise operations would be cached with
    // parameters missing, CoversPairs would find too few of them, and guarded actions would pass
    // unchecked. The test comes after the loop so that parameters already read still get an owner
    // or are freed.
    if (!read.Success) AMethodResult.SetError(read.Message);
  }
};

// The two states differ in IsInitialState, the one field that decides whether a revision counts as
// released.
const std::string cInitialState = "5A000000-0000-4000-8000-000000000001";
const std::string cReleasedState = "5A000000-0000-4000-8000-000000000002";
const std::string cReleasedItem = "1A000000-0000-4000-8000-000000000001";
// Despite its name this revision is still in the initial state, and may be deleted without the
// operation; cReleasedItemSecond is the one that makes the item released.
const std::string cReleasedItemFirst = "2A000000-0000-4000-8000-000000000001";
const std::string cReleasedItemSecond = "2A000000-0000-4000-8000-000000000002";
const std::string cDraftItem = "1B000000-0000-4000-8000-000000000001";
const std::string cDraftRevision = "2B000000-0000-4000-8000-000000000001";
const std::string cRootFolder = "3F000000-0000-4000-8000-000000000001";
const std::string cSubFolder = "3F000000-0000-4000-8000-000000000002";
const std::string cDeleteOperation = "0D000000-0000-4000-8000-000000000001";
const std::string cReleaseOperation = "0D000000-0000-4000-8000-000000000002";
const std::string cChangeOperation = "0D000000-0000-4000-8000-000000000003";
const std::string cFolderOperation = "0D000000-0000-4000-8000-000000000004";
// Seed stores nothing under this GUID, so loading an item or a revision by it yields no object.
const std::string cMissing = "00000000-0000-4000-8000-0000000000FF";
const char* const cDeleteDescription = "Delete released designs";

// Runs the checks against a seeded store with a caller who is no administrator unless a test says
// so. The operations cache and the two read globals outlive a test, so both SetUp and TearDown
// reset what the next test could inherit.
class OperationRightsStoreTest : public TDefaultHandlersStoreTest {
 protected:
  void SetUp() override {
    TDefaultHandlersStoreTest::SetUp();
    if (!StoreReady()) return;
    GetRequestHandlerManager().AddRequestHandler(ZEN_OperationTestHandler::ClassInfo());
    GetRequestHandlerManager().AddRequestHandler(ZEN_ItemTestHandler::ClassInfo());
    // The cache is process-wide and may hold the operations of an earlier test or of the other
    // engine. With it dropped and the counter at zero, the tests can compare gOperationReads with
    // absolute numbers.
    ClearOperationsCache();
    gOperationReads = 0;
    gFailOperationReads = false;
    Seed();
    Request = std::make_unique<TActionRequest>();
    Caller = &UseTestCaller(*Request);
  }
  void TearDown() override {
    // Drops the operations read from this store before the store itself is torn down, so that no
    // later check is answered from them.
    ClearOperationsCache();
    gFailOperationReads = false;
    Request.reset();
    TDefaultHandlersStoreTest::TearDown();
  }

  // Two lifecycle states, a released item with a draft and a released revision, a draft
  // item, a root folder with a sub-folder, and four operations.
  void Seed() {
    const std::string user = TTestAccessControl().User;
    ZEN_ObjectList objects(true);
    // IsInitialState is what the check reads; the HRID is only a label.
    auto state = [&](const std::string& AGUID, bool AInitial) {
      auto s = std::make_unique<ZEN_LifeCycleState>();
      s->GUID = AGUID;
      s->HRID = AInitial ? "Planned" : "Released";
      s->IsInitialState = AInitial;
      objects.Add(s.release());
    };
    state(cInitialState, true);
    state(cReleasedState, false);
    // Marks the object as created by the default user of TTestAccessControl. The states and
    // operations are added without a creator.
    auto owned = [&](std::unique_ptr<ZEN_Object> AObject) {
      AObject->CreatedByGUID = user;
      objects.Add(AObject.release());
    };
    owned(NewItem(cReleasedItem));
    owned(NewRevision(cReleasedItemFirst, cReleasedItem, cInitialState, "CT-1"));
    owned(NewRevision(cReleasedItemSecond, cReleasedItem, cReleasedState, "CT-1"));
    owned(NewItem(cDraftItem));
    // CT-2 is a content type the seeded release operation does not list, so releasing this
    // revision is covered by nothing.
    owned(NewRevision(cDraftRevision, cDraftItem, cInitialState, "CT-2"));
    owned(NewFolder(cRootFolder));
    owned(NewFolder(cSubFolder, cRootFolder));
    AddOperation(objects, cDeleteOperation, cDeleteDescription,
                 {{"ZEN_Class", "ZEN_Item|ZEN_ItemRevision"}, {"ActionKind", "eAction_Delete"}});
    AddOperation(objects, cReleaseOperation, "Release boards",
                 {{"ZEN_Class", "ZEN_ItemRevision"}, {"ActionKind", "eAction_Release"}, {"ContentTypeGUID", "CT-1"}});
    AddOperation(objects, cChangeOperation, "Promote revisions",
                 {{"ZEN_Class", "ZEN_LifeCycleStateChange"}, {"ActionKind", "eAction_Add"}});
    // Only cRootFolder is affected: cSubFolder has a parent, and the lookup passes it over.
    AddOperation(objects, cFolderOperation, "Remove top folders",
                 {{"ZEN_Class", "ZEN_Folder"}, {"ActionKind", "eAction_Delete"}});
    WriteStoredObjects(objects);
  }
  // The operation and its parameters as rows of their own.
  static void AddOperation(ZEN_ObjectList& AObjects, const std::string& AGUID, const std::string& ADescription,
                           const std::vector<TParam>& AParams) {
    std::unique_ptr<ZEN_Operation> operation = NewOperation(AGUID, ADescription, AParams);
    // Moves the parameters one at a time from the front: the pointer goes into AObjects first,
    // then its slot is taken off the operation, so each has one owner. Their OperationGUID keeps
    // the link, and is what ZEN_OperationTestHandler later joins them by.
    while (operation->OperationParameters.Count() > 0) {
      AObjects.Add(operation->OperationParameters.GetItems(0));
      operation->OperationParameters.Delete(0);
    }
    AObjects.Add(operation.release());
  }

  // Runs the real delete for one GUID on the caller's request, so the operation check happens
  // inside the handler, where Check calls it directly.
  std::unique_ptr<ZEN_EditResultList> Delete(TZEN_Class AClass, const std::string& AGUID) {
    StringList guids;
    guids.Add(AGUID);
    auto results = std::make_unique<ZEN_EditResultList>();
    DeleteImplementation(AClass, *Request, guids, *results);
    return results;
  }
  // Reads on a request of its own without access filtering, so the answer does not depend on what
  // Caller may see.
  bool Stored(TZEN_Class AClass, const std::string& AGUID) {
    TActionRequest reader;
    reader.SetAccessControl(std::make_unique<TAccessControl_None>(true));
    ZEN_Result r;
    return GetSingleObject(reader, AClass, TSqlCondition::Equal("GUID", AGUID), r) != nullptr;
  }
  // The check of a handler instance of the base class for the action.
  bool Check(ZEN_Object* AObject, TActionKind AKind, ZEN_Result& AResult, TTACLTrusteeType* ATrustee = nullptr) {
    std::unique_ptr<ZEN_ObjectRequestHandler> handler = ZEN_ObjectRequestHandler::ClassInfo()->Create(*Request, AKind);
    const bool allowed = handler->OperationIsAllowed(AObject, AResult);
    // OperationAllowed reports a grant by the provider, not merely that the action may go on. An
    // item update that no operation covers is allowed, yet leaves it false, because the provider
    // was never asked; hence the extra conditions on the recorded calls and on AllowOperations.
    EXPECT_EQ(handler->OperationAllowed(), allowed && !Caller->OperationCalls.empty() && Caller->AllowOperations);
    if (ATrustee) *ATrustee = handler->OperationTrusteeType();
    return allowed;
  }

  std::unique_ptr<TActionRequest> Request;
  // Borrowed, not owned. It records each question in OperationCalls and answers it with
  // AllowOperations, which the tests switch on to grant an operation.
  TTestAccessControl* Caller = nullptr;
};

TEST_P(OperationRightsStoreTest, RefusesDeletingReleasedDesignsButNotDrafts) {
  struct Case {
    TZEN_Class Class;
    std::string GUID;
    bool Deleted;
  };
  // The order matters: the released item is tried while both its revisions are stored, and the
  // last case then removes the one still in its initial state. That leaves the item with its
  // released revision for the granted delete at the end.
  const std::vector<Case> cases = {
      {ZEN_Item::Descriptor(), cReleasedItem, false},
      {ZEN_Item::Descriptor(), cDraftItem, true},
      {ZEN_ItemRevision::Descriptor(), cReleasedItemSecond, false},
      {ZEN_ItemRevision::Descriptor(), cReleasedItemFirst, true},
  };
  for (const Case& c : cases) {
    // The fixture keeps one caller for all cases, so earlier questions have to go before the calls
    // of this one are counted.
    Caller->OperationCalls.clear();
    const auto results = Delete(c.Class, c.GUID);
    ASSERT_EQ(results->Results.Count(), 1);
    EXPECT_EQ(static_cast<bool>(results->Success), c.Deleted) << c.GUID << ": " << results->GetFirstErrorMessage();
    EXPECT_EQ(Stored(c.Class, c.GUID), !c.Deleted) << c.GUID;
    if (c.Deleted) {
      // An unreleased item or revision is let through before the provider is asked, so no call may
      // be recorded even though the delete operation covers it.
      EXPECT_TRUE(Caller->OperationCalls.empty()) << c.GUID;
      continue;
    }
    EXPECT_EQ(results->Results.GetItems(0)->Message,
              "Current user doesn't have sufficient rights to perform the operation \"Delete released designs\"!");
    ASSERT_EQ(Caller->OperationCalls.size(), 1u) << c.GUID;
    EXPECT_EQ(Caller->OperationCalls[0].OperationGUID, cDeleteOperation);
    // A delete is judged on the object itself. Only a release moves the question from a revision
    // to its item.
    EXPECT_EQ(Caller->OperationCalls[0].ObjectGUID, c.GUID);
    EXPECT_EQ(Caller->OperationCalls[0].ObjectClass, c.Class->ClassName());
  }
  // The released item, although its first revision went, still has a released one; with
  // the operation granted it goes.
  Caller->AllowOperations = true;
  const auto granted = Delete(ZEN_Item::Descriptor(), cReleasedItem);
  EXPECT_TRUE(granted->Success) << granted->GetFirstErrorMessage();
  EXPECT_FALSE(Stored(ZEN_Item::Descriptor(), cReleasedItem));
}

// The objects are built in memory and handed straight to the check, so nothing is released or
// changed. Only the objects they point to are read from the store.
TEST_P(OperationRightsStoreTest, JudgesReleasesOnTheItemAndStateChangesOnTheRevision) {
  struct Case {
    std::string Title;
    std::unique_ptr<ZEN_Object> Object;
    TActionKind Kind;
    std::string Target;  // the object the caller is asked about; empty: not asked
    std::string TargetClass;
    bool Allowed;
    std::string Message;
  };
  // Only ItemRevisionGUID matters to the check, which loads that revision and asks about it in
  // place of the change.
  auto change = [](const std::string& ARevision) {
    auto c = std::make_unique<ZEN_LifeCycleStateChange>();
    c->GUID = GenerateObjectGUID();
    c->ItemRevisionGUID = ARevision;
    return c;
  };
  std::vector<Case> cases;
  cases.push_back({"release of a board", NewRevision(cReleasedItemSecond, cReleasedItem, cReleasedState, "CT-1"),
                   eAction_Release, cReleasedItem, "ZEN_Item", false, Refusal("Release boards")});
  // The class and the action match, but CT-2 does not: two of three pairs, so no operation covers
  // the release and the caller is not asked.
  cases.push_back({"release of another content type", NewRevision(cDraftRevision, cDraftItem, cInitialState, "CT-2"),
                   eAction_Release, "", "", true, ""});
  // The operation covers the release, but the item to judge cannot be loaded. Without a target the
  // check refuses and asks nobody, and the operation's refusal is the message that remains.
  cases.push_back({"release whose item is gone", NewRevision(GenerateObjectGUID(), cMissing, cInitialState, "CT-1"),
                   eAction_Release, "", "", false, Refusal("Release boards")});
  cases.push_back({"state change", change(cReleasedItemSecond), eAction_Add, cReleasedItemSecond, "ZEN_ItemRevision",
                   false, Refusal("Promote revisions")});
  // The same rule for a state change: its revision is the target, and a missing one means refusal.
  cases.push_back({"state change of a missing revision", change(cMissing), eAction_Add, "", "", false,
                   Refusal("Promote revisions")});
  cases.push_back({"root folder", NewFolder(cRootFolder), eAction_Delete, cRootFolder, "ZEN_Folder", false,
                   Refusal("Remove top folders")});
  cases.push_back({"sub-folder", NewFolder(cSubFolder, cRootFolder), eAction_Delete, "", "", true, ""});
  // None of the four seeded operations names eAction_Update, so the item goes through although it
  // is released.
  cases.push_back({"item update", NewItem(cReleasedItem), eAction_Update, "", "", true, ""});
  for (Case& c : cases) {
    Caller->OperationCalls.clear();
    ZEN_Result result;
    EXPECT_EQ(Check(c.Object.get(), c.Kind, result), c.Allowed) << c.Title;
    EXPECT_EQ(static_cast<bool>(result.Success), c.Allowed) << c.Title;
    EXPECT_EQ(result.Message, c.Message) << c.Title;
    if (c.Target.empty()) {
      EXPECT_TRUE(Caller->OperationCalls.empty()) << c.Title;
    } else {
      ASSERT_EQ(Caller->OperationCalls.size(), 1u) << c.Title;
      EXPECT_EQ(Caller->OperationCalls[0].ObjectGUID, c.Target) << c.Title;
      EXPECT_EQ(Caller->OperationCalls[0].ObjectClass, c.TargetClass) << c.Title;
    }
  }
  // With no object there is nothing to judge: the check succeeds before it needs the cache.
  ZEN_Result none;
  EXPECT_TRUE(Check(nullptr, eAction_Delete, none));
  EXPECT_TRUE(none.Success);

  // Granted: the handler keeps the trustee type of the granting entry.
  Caller->AllowOperations = true;
  Caller->GrantingTrustee = ttOrganization;
  const auto board = NewRevision(cReleasedItemSecond, cReleasedItem, cReleasedState, "CT-1");
  ZEN_Result granted;
  // Starts at another trustee type than the caller's, so ttOrganization can only have come from
  // the handler, which took it over from the provider's answer.
  TTACLTrusteeType trustee = ttPublic;
  EXPECT_TRUE(Check(board.get(), eAction_Release, granted, &trustee));
  EXPECT_TRUE(granted.Success);
  EXPECT_EQ(trustee, ttOrganization);
}

// The administrator test comes before the cache is asked for. SetUp left the cache empty, so a
// check that went further would show up as a read.
TEST_P(OperationRightsStoreTest, AdministratorsAreNeverAsked) {
  Caller->Admin = true;
  const auto results = Delete(ZEN_Item::Descriptor(), cReleasedItem);
  EXPECT_TRUE(results->Success) << results->GetFirstErrorMessage();
  EXPECT_FALSE(Stored(ZEN_Item::Descriptor(), cReleasedItem));
  EXPECT_TRUE(Caller->OperationCalls.empty());
  EXPECT_EQ(gOperationReads.load(), 0);
}

TEST_P(OperationRightsStoreTest, FailedCacheBuildRefusesAndIsTriedAgain) {
  const auto folder = NewFolder(cRootFolder);
  gFailOperationReads = true;
  {
    TLogCapture log;
    ZEN_Result result;
    EXPECT_FALSE(Check(folder.get(), eAction_Delete, result));
    EXPECT_FALSE(result.Success);
    // Put together from three parts: the fixed beginning, the caption of ZEN_Operation and the
    // message of the failed read.
    EXPECT_EQ(result.Message, "Failed to retrieve Operation. operations store unavailable");
    EXPECT_TRUE(Caller->OperationCalls.empty());
    EXPECT_EQ(
        log.Recorder->Count(llDebug, "Failed to execute OperationsCache with message: operations store unavailable"),
        1);
  }
  EXPECT_EQ(gOperationReads.load(), 1);

  gFailOperationReads = false;
  // The first round builds the cache and the other two use it, so the count ends at two: the
  // failed read and one good one. Each round still asks the provider, which makes three calls, as
  // the failed build stopped its check before that point.
  for (int i = 0; i < 3; ++i) {
    ZEN_Result result;
    EXPECT_FALSE(Check(folder.get(), eAction_Delete, result));
    EXPECT_EQ(result.Message, Refusal("Remove top folders"));
  }
  EXPECT_EQ(gOperationReads.load(), 2);
  EXPECT_EQ(Caller->OperationCalls.size(), 3u);

  // An operation stored after the build counts only once the cache is built again.
  ZEN_ObjectList later(true);
  AddOperation(later, GenerateObjectGUID(), "Edit items",
               {{"ZEN_Class", "ZEN_Item"}, {"ActionKind", "eAction_Update"}});
  WriteStoredObjects(later);
  const auto item = NewItem(cDraftItem);
  ZEN_Result before;
  // The new operation would cover this update, but the cache still holds the four operations it
  // was built from, so nothing guards it yet.
  EXPECT_TRUE(Check(item.get(), eAction_Update, before));
  // Forces a new build, which reads the fifth operation as well; the same update is now refused,
  // since the caller grants nothing.
  ClearOperationsCache();
  ZEN_Result after;
  EXPECT_FALSE(Check(item.get(), eAction_Update, after));
  EXPECT_EQ(after.Message, Refusal("Edit items"));
}

// Calls OperationsCache directly instead of the check, because the pointers it returns show
// whether the threads share one cache.
TEST_P(OperationRightsStoreTest, ConcurrentFirstChecksShareOneBuild) {
  constexpr int cThreads = 8;
  std::vector<std::shared_ptr<const TOperationsCache>> caches(cThreads);
  {
    // Leaving this block joins the threads, so the results are complete when they are read below.
    // Each thread writes only its own element of a vector sized beforehand, so the writes need no
    // lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < cThreads; ++i) threads.emplace_back([&caches, i] { caches[i] = OperationsCache(); });
  }
  // Whichever thread enters first holds the lock through the slow read; the other seven wait and
  // then find the finished cache, so one read serves all eight.
  EXPECT_EQ(gOperationReads.load(), 1);
  ASSERT_TRUE(caches[0]);
  EXPECT_EQ(caches[0]->Operations().size(), 4u);
  // Compares the pointers and not the contents: two separate builds with equal operations would
  // fail here.
  for (const auto& c : caches) EXPECT_EQ(c, caches[0]);
}

// Each TEST_P above runs once per engine in the same process, which is why the fixture must not
// let the operations cache survive a test.
INSTANTIATE_TEST_SUITE_P(Engines, OperationRightsStoreTest,
                         ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL), EngineTestName);

}  // namespace
}  // namespace quarn
