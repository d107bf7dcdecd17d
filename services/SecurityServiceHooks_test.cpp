// The business rules' calls of the security service against its fake (tests/peers/
// security_peer.py, served by library_peer.py), on real stores of both engines: the public
// grants of a new lifecycle definition and of its unrestricted transitions only while
// Services/SecurityServiceURL is set, and a failed grant failing the add with nothing stored.
#include "services/SecurityServiceHooks.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "domain/LifeCycleRequestHandlers.h"
#include "domain/QuarnConfig.h"
#include "services/pvx_SecurityServiceClient.h"
#include "tests/support/BusinessRulePeers.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

// One stage with states "Open" and "Done" and the transition "Finish" between them, by HRID.
std::unique_ptr<ZEN_LifeCycleDefinition> NewDefinition(const std::string& AHRID) {
  // The objects are built unattached and handed over with release, after which the list they were
  // added to holds them. Each call gives the same stage, state and transition names; only the
  // definition's HRID differs.
  auto definition = std::make_unique<ZEN_LifeCycleDefinition>();
  definition->HRID = AHRID;
  auto stage = std::make_unique<ZEN_LifeCycleStage>();
  stage->HRID = "Only";
  for (const char* hrid : {"Open", "Done"}) {
    auto state = std::make_unique<ZEN_LifeCycleState>();
    state->HRID = hrid;
    // The index is taken before the state is added, so it equals the position in the list: Open
    // gets 0 and Done gets 1.
    state->StateIndex = stage->States.size();
    stage->States.Add(state.release());
  }
  definition->Stages.Add(stage.release());
  auto transition = std::make_unique<ZEN_LifeCycleStateTransition>();
  transition->HRID = "Finish";
  // The two GUID fields carry HRIDs here, so they must match the state names in the loop above.
  transition->LifeCycleStateBeforeGUID = "Open";
  transition->LifeCycleStateAfterGUID = "Done";
  definition->StateTransitions.Add(transition.release());
  return definition;
}

class SecurityServiceHooksTest : public TBusinessRulePeerTest {
 protected:
  void SetUp() override {
    TBusinessRulePeerTest::SetUp();
    // This points the client at the peer but installs no hook, so it alone makes no rule call the
    // service.
    if (StoreReady()) SetSecurityServiceUrl(SecurityServiceURLOf(*FPeer));
  }
  void TearDown() override {
    // The hooks are process-wide pointers and would otherwise stay installed for the tests that
    // follow.
    RemoveSecurityServiceHooks();
    ResetSecurityServiceUrl();
    TBusinessRulePeerTest::TearDown();
  }

  // Services/SecurityServiceURL as given, then the start's step.
  void ConfigureSecurityService(const std::string& AURL) {
    // The setting must be written first, because the installation reads it to choose between
    // setting and clearing the hooks.
    SetServiceSetting("SecurityServiceURL", AURL);
    InstallSecurityServiceHooks();
  }
};

TEST_P(SecurityServiceHooksTest, WithAServiceTheNewDefinitionAndItsOpenTransitionsAreGranted) {
  if (!StoreReady()) return;
  ConfigureSecurityService(SecurityServiceURLOf(*FPeer));
  const TWriteOutcome added = Add(ZEN_LifeCycleDefinition::Descriptor(), NewDefinition("Granted"));
  ASSERT_TRUE(added.Success) << added.Message;
  std::unique_ptr<ZEN_LifeCycleStateTransition> transition;
  {
    // The definition was moved into Add, so the stored transition is read back to learn its GUID.
    // The definition's GUID is enough to find it, as there is only one transition.
    TActionRequest reader;
    reader.SetAccessControl(std::make_unique<TAccessControl_None>(true));
    ZEN_Result r;
    std::unique_ptr<ZEN_Object> found = GetSingleObject(reader, ZEN_LifeCycleStateTransition::Descriptor(),
                                                        "LifeCycleDefinitionGUID = '" + added.GUID + "'", r);
    transition.reset(dynamic_cast<ZEN_LifeCycleStateTransition*>(found.release()));
  }
  ASSERT_TRUE(transition);

  std::vector<TServiceCall> calls = Calls();
  // The three calls in order: the transition's access list is asked for and found empty, so the
  // transition is granted to the public, and then the definition is granted. The definition's own
  // list is not asked for.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].Operation, "GetAccessList");
  EXPECT_EQ(calls[0].Arg("ObjectGUID"), transition->GUID);
  EXPECT_EQ(calls[1].Operation, "GrantAccessToPublic");
  EXPECT_EQ(calls[1].ArgItems("Objects"), std::vector<std::string>{transition->GUID});
  EXPECT_EQ(calls[2].Operation, "GrantAccessToPublic");
  EXPECT_EQ(calls[2].ArgItems("Objects"), std::vector<std::string>{added.GUID});
  for (const TServiceCall& c : calls) EXPECT_EQ(c.SessionID, cRulePeerSession);
  EXPECT_EQ(calls[2].Arg("ObjectType"), "Quarn");
  // Shared for use: the public reads them (a caller without an organisation grants it nothing).
  EXPECT_EQ(calls[1].Arg("AccessRights"), "1");
  EXPECT_EQ(calls[2].Arg("AccessRights"), "1");

  // Saved again, the transition now has a list: nothing more is granted.
  ASSERT_TRUE(FPeer->ResetCalls());
  std::string error;
  // Gives the transition one entry in the peer's access list, which makes
  // AccessListHasEntriesOnService answer true on the next save.
  FPeer->Control("POST", "/security/acl",
                 "{\"object\":\"" + transition->GUID + "\",\"type\":\"Quarn\",\"entries\":[{\"trustee_type\":"
                 "\"ttUser\",\"trustee\":\"5EED0000-0000-4000-8000-00000000A001\",\"rights\":1}]}",
                 error);
  ASSERT_EQ(error, "");
  std::unique_ptr<ZEN_LifeCycleDefinition> again = NewDefinition("Granted");
  // The rebuilt definition takes the stored GUIDs, of itself and of its transition, so the update
  // meets the records of the first add and the list entry just set.
  again->GUID = added.GUID;
  again->Stages[0]->States[0]->GUID.clear();
  again->StateTransitions[0]->GUID = transition->GUID;
  ASSERT_TRUE(Update(ZEN_LifeCycleDefinition::Descriptor(), std::move(again)).Success);
  EXPECT_TRUE(CallsOf(*FPeer, "GrantAccessToPublic").empty());
  // The list was asked for once and had an entry, so no grant followed; the definition is not
  // granted a second time either.
  EXPECT_EQ(CallsOf(*FPeer, "GetAccessList").size(), 1u);
}

TEST_P(SecurityServiceHooksTest, AFailedGrantFailsTheAddAndStoresNothing) {
  if (!StoreReady()) return;
  ConfigureSecurityService(SecurityServiceURLOf(*FPeer));
  std::string error;
  // The peer answers the grant with this text, which must come through to the message of the
  // failed add.
  ASSERT_TRUE(FPeer->ScriptFault("GrantAccessToPublic", "Grants are closed", error)) << error;
  const TWriteOutcome added = Add(ZEN_LifeCycleDefinition::Descriptor(), NewDefinition("Refused"));
  EXPECT_FALSE(added.Success);
  EXPECT_NE(added.Message.find("Grants are closed"), std::string::npos) << added.Message;
  EXPECT_EQ(StoredCount(ZEN_LifeCycleDefinition::Descriptor(), "HRID = 'Refused'"), 0);
  // The stage and transition names are the same in every definition built here, so a count of 0
  // also relies on a store without rows from the other tests.
  EXPECT_EQ(StoredCount(ZEN_LifeCycleStage::Descriptor(), "HRID = 'Only'"), 0);
  EXPECT_EQ(StoredCount(ZEN_LifeCycleStateTransition::Descriptor(), "HRID = 'Finish'"), 0);
}

TEST_P(SecurityServiceHooksTest, WithoutAServiceUrlNothingIsCalledAndTheAddSucceeds) {
  if (!StoreReady()) return;
  ConfigureSecurityService("");
  std::string error;
  // The fault covers every operation, so a stray call would make the add fail as well as show up
  // in the recorded calls.
  ASSERT_TRUE(FPeer->ScriptFault("*", "Nobody should call", error)) << error;
  const TWriteOutcome added = Add(ZEN_LifeCycleDefinition::Descriptor(), NewDefinition("Quiet"));
  EXPECT_TRUE(added.Success) << added.Message;
  EXPECT_EQ(StoredCount(ZEN_LifeCycleDefinition::Descriptor(), "HRID = 'Quiet'"), 1);
  EXPECT_TRUE(Calls().empty());
}

// Each test runs once per engine, since the rollback and the stored rows are checked on the real
// store.
INSTANTIATE_TEST_SUITE_P(Engines, SecurityServiceHooksTest,
                         ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL), EngineTestName);

}  // namespace
}  // namespace quarn
