// Component records on real stores of both engines, with a recording library service behind
// the rules' hook (tests/support/RecordingComponentLibrary.h): which revisions get a record,
// what the record holds (every linked child and parameter, also past a page of 500), and
// when the library service is called (only with Services/LibraryServiceURL set, at that URL).
#include "domain/Components.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "domain/API_RequestHandlersExt.h"
#include "domain/ComponentLibrary.h"
#include "domain/QuarnConfig.h"
#include "tests/support/BusinessRulePeers.h"
#include "tests/support/RecordingComponentLibrary.h"
#include "tests/support/ThrownMessage.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

// The library service's URL in the settings.
constexpr const char* cLibraryURL = "http://library.test/LibraryService.svc";

// A revision and its item, which gives it its content type; both go into AObjects, and the
// answer is a copy of the revision as it was stored.
std::unique_ptr<ZEN_ItemRevision> NewRevision(const std::string& AHRID, std::string_view AContentType, bool AReleased,
                                              std::vector<std::unique_ptr<ZEN_Object>>& AObjects) {
  auto item = std::make_unique<ZEN_Item>();
  item->GUID = GenerateObjectGUID();
  item->HRID = AHRID;
  item->FolderGUID = cRootFolderGUID;
  item->ContentTypeGUID = std::string(AContentType);
  item->LifeCycleDefinitionGUID = cLifeCycleGUID;
  item->RevisionNamingSchemeGUID = cSchemeGUID;
  auto revision = std::make_unique<ZEN_ItemRevision>();
  revision->GUID = GenerateObjectGUID();
  revision->HRID = AHRID + "-1";
  revision->RevisionId = "1";
  revision->ItemGUID = item->GUID;
  revision->ContentTypeGUID = std::string(AContentType);
  revision->FolderGUID = cRootFolderGUID;
  revision->LifeCycleStateGUID = AReleased ? cReleasedStateGUID : cInitialStateGUID;
  revision->ReleaseDate = AReleased ? 46000.5 : 0;
  std::unique_ptr<ZEN_ItemRevision> copy(static_cast<ZEN_ItemRevision*>(revision->Clone().release()));
  AObjects.push_back(std::move(item));
  AObjects.push_back(std::move(revision));
  return copy;
}

std::unique_ptr<ZEN_ItemRevisionLink> NewLink(const std::string& AParent, const std::string& AChild) {
  auto link = std::make_unique<ZEN_ItemRevisionLink>();
  link->GUID = GenerateObjectGUID();
  link->HRID = link->GUID;
  link->ParentItemRevisionGUID = AParent;
  link->ChildItemRevisionGUID = AChild;
  return link;
}

class ComponentRulesTest : public TBusinessRulePeerTest {
 protected:
  void SetUp() override {
    TBusinessRulePeerTest::SetUp();
    FLibrary.Install();
    if (StoreReady()) SetLibraryURL(cLibraryURL);
  }

  void SetLibraryURL(const std::string& AURL) { SetServiceSetting("LibraryServiceURL", AURL); }

  // A revision (with its item) written into the store; answers a copy.
  std::unique_ptr<ZEN_ItemRevision> StoreRevision(const std::string& AHRID, std::string_view AContentType,
                                                  bool AReleased) {
    std::vector<std::unique_ptr<ZEN_Object>> objects;
    std::unique_ptr<ZEN_ItemRevision> revision = NewRevision(AHRID, AContentType, AReleased, objects);
    WriteObjects(std::move(objects));
    return revision;
  }
  void Store(std::unique_ptr<ZEN_Object> AObject) {
    std::vector<std::unique_ptr<ZEN_Object>> objects;
    objects.push_back(std::move(AObject));
    WriteObjects(std::move(objects));
  }

  TWriteOutcome Upsert(ZEN_ItemRevision& ARevision) {
    ZEN_Result result;
    const bool done = UpsertComponentRecord(*Request, &ARevision, result);
    return {done, result.Message, {}};
  }


  int Components(const std::string& AGUID) {
    return StoredCount(ZEN_Component::Descriptor(), "GUID = '" + AGUID + "'");
  }

  TRecordingComponentLibrary FLibrary;
};

TEST_P(ComponentRulesTest, OnlyReleasedRevisionsOfTheComponentTypeGetARecord) {
  if (!StoreReady()) return;
  struct TCase {
    const char* Name;
    std::string ContentType;
    bool Released;
  };
  const TCase cases[] = {
      {"not released", std::string(cComponentContentTypeGUID), false},
      {"the GUID in lower case", "cb3c11c4-e317-11df-b822-12313f0024a2", true},
      {"another content type", std::string(cSymbolContentTypeGUID), true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case's item has a name of its own: no two items share one.
    std::unique_ptr<ZEN_ItemRevision> revision = StoreRevision(std::string("R ") + c.Name, c.ContentType, c.Released);
    EXPECT_TRUE(Upsert(*revision).Success);
    EXPECT_EQ(Components(revision->GUID), 0);
  }
  EXPECT_TRUE(FLibrary.CallsOf("CreateItem").empty());
}

TEST_P(ComponentRulesTest, TheFirstUpsertWritesOneRecordAndOneLibraryItem) {
  if (!StoreReady()) return;
  std::unique_ptr<ZEN_ItemRevision> component = StoreRevision("CMP-1", cComponentContentTypeGUID, true);
  // One symbol, two footprints, one revision of another type.
  const std::string symbol = StoreRevision("SYM-1", cSymbolContentTypeGUID, true)->GUID;
  const std::string footprint1 = StoreRevision("FP-1", cFootprintContentTypeGUID, true)->GUID;
  const std::string footprint2 = StoreRevision("FP-2", cFootprintContentTypeGUID, true)->GUID;
  const std::string other = StoreRevision("DOC-1", cContentTypeGUID, true)->GUID;
  for (const std::string& child : {symbol, footprint1, footprint2, other})
    Store(NewLink(component->GUID, child));
  auto parameter = std::make_unique<ZEN_ItemRevisionParameter>();
  parameter->GUID = GenerateObjectGUID();
  parameter->HRID = "Value";
  parameter->ParameterValue = "10k";
  parameter->ItemRevisionGUID = component->GUID;
  Store(std::move(parameter));
  Request->Options().AddOption("IncludeAllChildObjects", "true");

  const TWriteOutcome first = Upsert(*component);
  ASSERT_TRUE(first.Success) << first.Message;
  EXPECT_EQ(Components(component->GUID), 1);
  std::vector<TLibraryCall> created = FLibrary.CallsOf("CreateItem");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].URL, cLibraryURL);
  EXPECT_EQ(created[0].SessionID, cRulePeerSession);
  EXPECT_EQ(created[0].RevisionID, component->GUID);
  EXPECT_EQ(FLibrary.ItemsOf(component->GUID), 1);
  // The options of the request are as they were.
  EXPECT_EQ(Request->Options().Lines(), std::vector<std::string>{"IncludeAllChildObjects=true"});

  std::unique_ptr<ZEN_Component> stored = StoredObject<ZEN_Component>(component->GUID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Symbols.size(), 1);
  EXPECT_EQ(stored->Footprints.size(), 2);
  EXPECT_EQ(stored->Simulations.size(), 0);
  ASSERT_EQ(stored->Symbols.size(), 1);
  EXPECT_EQ(stored->Symbols[0]->GUID, symbol);
  ASSERT_EQ(stored->Revision->RevisionParameters.size(), 1);
  EXPECT_EQ(stored->Revision->RevisionParameters[0]->ParameterValue, "10k");

  // Later upserts refresh the record and call no one.
  ASSERT_TRUE(Upsert(*component).Success);
  EXPECT_EQ(Components(component->GUID), 1);
  EXPECT_EQ(FLibrary.CallsOf("CreateItem").size(), 1u);
}

// Through the revision handler: a revision released in the component sense (its release date
// set) that is still in the initial state may be updated; its first update writes the record
// and creates the library item, later ones refresh the record; without a library URL the
// record is written and nobody is called.
TEST_P(ComponentRulesTest, TheFirstUpdateOfAReleasedComponentRevisionWritesOneRecordAndOneLibraryItem) {
  if (!StoreReady()) return;
  const auto storeUpdatable = [&](const std::string& AHRID) {
    std::vector<std::unique_ptr<ZEN_Object>> objects;
    std::unique_ptr<ZEN_ItemRevision> copy = NewRevision(AHRID, cComponentContentTypeGUID, true, objects);
    static_cast<ZEN_ItemRevision*>(objects[1].get())->LifeCycleStateGUID = cInitialStateGUID;
    WriteObjects(std::move(objects));
    return copy->GUID;
  };
  const auto update = [&](const std::string& AGUID, const std::string& ADescription) {
    std::unique_ptr<ZEN_ItemRevision> revision = StoredObject<ZEN_ItemRevision>(AGUID);
    EXPECT_TRUE(revision);
    if (!revision) return TWriteOutcome{};
    revision->Description = ADescription;
    return Update(ZEN_ItemRevision::Descriptor(), std::move(revision));
  };
  struct TStep {
    const char* Description;
    size_t CreateCalls;
  };
  const std::string component = storeUpdatable("CMP-U");
  for (const TStep& step : {TStep{"first", 1}, TStep{"second", 1}}) {
    SCOPED_TRACE(step.Description);
    const TWriteOutcome updated = update(component, step.Description);
    ASSERT_TRUE(updated.Success) << updated.Message;
    EXPECT_EQ(Components(component), 1);
    std::vector<TLibraryCall> created = FLibrary.CallsOf("CreateItem");
    ASSERT_EQ(created.size(), step.CreateCalls);
    EXPECT_EQ(created[0].RevisionID, component);
  }
  EXPECT_EQ(StoredObject<ZEN_Component>(component)->Revision->Description, "second");

  SetLibraryURL("");
  ASSERT_TRUE(FPeer->ResetCalls());
  FLibrary.Reset();
  const std::string quiet = storeUpdatable("CMP-V");
  const TWriteOutcome updated = update(quiet, "no library");
  ASSERT_TRUE(updated.Success) << updated.Message;
  EXPECT_EQ(Components(quiet), 1);
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(FLibrary.Calls().empty());
}

TEST_P(ComponentRulesTest, EveryLinkedChildAndParameterIsReadPastAPage) {
  if (!StoreReady()) return;
  std::unique_ptr<ZEN_ItemRevision> component = StoreRevision("CMP-2", cComponentContentTypeGUID, true);
  constexpr int cChildren = 520;
  std::vector<std::unique_ptr<ZEN_Object>> objects;
  for (int i = 0; i < cChildren; ++i) {
    std::unique_ptr<ZEN_ItemRevision> child =
        NewRevision("SIM-" + std::to_string(i), cSimulationContentTypeGUID, true, objects);
    objects.push_back(NewLink(component->GUID, child->GUID));
    auto parameter = std::make_unique<ZEN_ItemRevisionParameter>();
    parameter->GUID = GenerateObjectGUID();
    parameter->HRID = "P" + std::to_string(i);
    parameter->ItemRevisionGUID = component->GUID;
    objects.push_back(std::move(parameter));
  }
  WriteObjects(std::move(objects));

  ZEN_ItemRevisionList symbols(true), footprints(true), simulations(true);
  GetChildrenForComponent(*Request, component->GUID, symbols, footprints, simulations);
  EXPECT_EQ(simulations.size(), cChildren);
  EXPECT_EQ(symbols.size() + footprints.size(), 0);
  LoadRevisionParameters(*Request, *component);
  EXPECT_EQ(component->RevisionParameters.size(), cChildren);
}

// A component's children are the revisions its own links name, one link deep: links that lead
// from a child back to the component (a cycle of two or three revisions) are not followed, and
// each child is in the record once.
TEST_P(ComponentRulesTest, ACycleOfLinksBackToTheComponentGivesEachChildOnce) {
  if (!StoreReady()) return;
  for (const int length : {2, 3}) {
    SCOPED_TRACE("a cycle of " + std::to_string(length));
    const std::string n = std::to_string(length);
    std::unique_ptr<ZEN_ItemRevision> component = StoreRevision("CMP-C" + n, cComponentContentTypeGUID, true);
    const std::string symbol = StoreRevision("SYM-C" + n, cSymbolContentTypeGUID, true)->GUID;
    std::vector<std::string> cycle = {component->GUID, symbol};
    if (length == 3) cycle.push_back(StoreRevision("FP-C" + n, cFootprintContentTypeGUID, true)->GUID);
    for (size_t i = 0; i < cycle.size(); ++i) Store(NewLink(cycle[i], cycle[(i + 1) % cycle.size()]));

    ZEN_ItemRevisionList symbols(true), footprints(true), simulations(true);
    GetChildrenForComponent(*Request, component->GUID, symbols, footprints, simulations);
    ASSERT_EQ(symbols.size(), 1);
    EXPECT_EQ(symbols[0]->GUID, symbol);
    EXPECT_EQ(footprints.size() + simulations.size(), 0);

    const TWriteOutcome upserted = Upsert(*component);
    ASSERT_TRUE(upserted.Success) << upserted.Message;
    std::unique_ptr<ZEN_Component> stored = StoredObject<ZEN_Component>(component->GUID);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->Symbols.size(), 1);
    EXPECT_EQ(stored->Symbols[0]->GUID, symbol);
    EXPECT_EQ(stored->Footprints.size() + stored->Simulations.size(), 0);
  }
}

TEST_P(ComponentRulesTest, TheLibraryIsCalledOnlyWhenConfigured) {
  if (!StoreReady()) return;
  // No URL: a failing library cannot fail anything, since nobody calls it.
  SetLibraryURL("");
  FLibrary.Fail("*", "Library down");
  std::unique_ptr<ZEN_ItemRevision> quiet = StoreRevision("CMP-Q", cComponentContentTypeGUID, true);
  EXPECT_TRUE(Upsert(*quiet).Success);
  EXPECT_EQ(Components(quiet->GUID), 1);
  ZEN_Result removed;
  EXPECT_TRUE(DeleteComponent(*Request, quiet.get(), removed)) << removed.Message;
  EXPECT_EQ(Components(quiet->GUID), 0);
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(FLibrary.Calls().empty());

  // With the URL, a failing CreateItem fails the upsert; the record stays written.
  ASSERT_TRUE(FPeer->ResetCalls());
  FLibrary.Reset();
  SetLibraryURL(cLibraryURL);
  FLibrary.Fail("CreateItem", "Library down");
  std::unique_ptr<ZEN_ItemRevision> loud = StoreRevision("CMP-L", cComponentContentTypeGUID, true);
  const TWriteOutcome failed = Upsert(*loud);
  EXPECT_FALSE(failed.Success);
  EXPECT_EQ(failed.Message, cLibraryAddFailed);
  EXPECT_EQ(Components(loud->GUID), 1);

  // Deletes tell the library the session and each revision, in order.
  ZEN_ObjectList both(true);
  both.Add(loud.release());
  both.Add(StoreRevision("CMP-X", cComponentContentTypeGUID, true).release());
  ASSERT_TRUE(Upsert(*static_cast<ZEN_ItemRevision*>(both[1])).Success);
  ASSERT_TRUE(FPeer->ResetCalls());
  FLibrary.Reset();
  ZEN_Result deleted;
  EXPECT_TRUE(DeleteComponentRecords(*Request, both, deleted)) << deleted.Message;
  EXPECT_EQ(Components(both[0]->GUID), 0);
  std::vector<TLibraryCall> removals = FLibrary.CallsOf("RemoveItem");
  ASSERT_EQ(removals.size(), 2u);
  EXPECT_EQ(removals[0].SessionID, cRulePeerSession);
  EXPECT_EQ(removals[0].RevisionID, both[0]->GUID);
  EXPECT_EQ(removals[1].RevisionID, both[1]->GUID);
  EXPECT_EQ(Components(both[1]->GUID), 0);
  // Revisions without a record (any more) are no failure.
  both.Add(StoreRevision("DOC-X", cContentTypeGUID, true).release());
  ZEN_Result again;
  EXPECT_TRUE(DeleteComponentRecords(*Request, both, again)) << again.Message;
  ZEN_Result single;
  EXPECT_TRUE(DeleteComponent(*Request, static_cast<ZEN_ItemRevision*>(both[2]), single)) << single.Message;
  // A library that fails the removal fails the delete of a record.
  ASSERT_TRUE(Upsert(*static_cast<ZEN_ItemRevision*>(both[1])).Success);
  FLibrary.Fail("RemoveItem", "Library down");
  ZEN_Result refused;
  EXPECT_FALSE(DeleteComponent(*Request, static_cast<ZEN_ItemRevision*>(both[1]), refused));
  EXPECT_EQ(refused.Message, cLibraryRemoveFailed);
}

TEST_P(ComponentRulesTest, AnUpsertRetriedAfterARollbackLeavesOneLibraryItem) {
  if (!StoreReady()) return;
  std::unique_ptr<ZEN_ItemRevision> component = StoreRevision("CMP-R", cComponentContentTypeGUID, true);
  TDataConnection_Abstract& connection = Request->Connection();
  connection.StartTransaction();
  ASSERT_TRUE(Upsert(*component).Success);
  connection.RollbackTransaction();
  EXPECT_EQ(Components(component->GUID), 0);
  ASSERT_TRUE(Upsert(*component).Success);
  EXPECT_EQ(Components(component->GUID), 1);

  EXPECT_EQ(FLibrary.ItemsOf(component->GUID), 1);
  EXPECT_EQ(FLibrary.CallsOf("CreateItem").size(), 2u);
}

// The hook the services library fills: the client comes from the factory installed last, with
// the URL it is given; without a factory a configured library is an error, not a skipped call.
// (The product's client in the hook: services/LibraryService_test.cpp.)
TEST(ComponentLibraryHook, TheInstalledFactoryMakesTheClientAndNoneRaises) {
  class TRecordingLibrary : public TComponentLibrary {
   public:
    void CreateItem(const std::string&, const std::string&) override {}
    void RemoveItem(const std::string&, const std::string&) override {}
  };
  std::vector<std::string> urls;
  ComponentLibraryFactoryHook = [&urls](const std::string& AURL) -> std::unique_ptr<TComponentLibrary> {
    urls.push_back(AURL);
    return std::make_unique<TRecordingLibrary>();
  };
  EXPECT_NE(NewComponentLibrary("http://library.test/one"), nullptr);
  EXPECT_EQ(urls, (std::vector<std::string>{"http://library.test/one"}));

  ComponentLibraryFactoryHook = nullptr;
  EXPECT_EQ(ThrownMessage([] { NewComponentLibrary("http://library.test/two"); }),
            "No library service client is installed.");
  EXPECT_EQ(urls.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Engines, ComponentRulesTest,
                         ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL), EngineTestName);

}  // namespace
}  // namespace quarn
