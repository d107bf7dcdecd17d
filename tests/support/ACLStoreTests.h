// Access-list tests on a real store of each engine with the fake security and identity
// services (tests/peers/security_peer.py): an organisation with two active users, the owner
// and a colleague, each with a session, a group holding the colleague; objects written
// straight into the store; the fake's lists mirrored into the store's access-control cache
// (TrusteeType included) as the real service does; the request of a caller that is no
// administrator (TTestAccessControl) and an identity client for that caller's session.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/pvx_json.h"
#include "data/API_Objects.h"
#include "data/zen_DataSource.h"
#include "domain/QuarnConfig.h"
#include "services/pvx_ISClient.h"
#include "services/pvx_ISRemoteClient.h"
#include "services/pvx_SecurityServiceClient.h"
#include "tests/support/DomainRequestTests.h"
#include "tests/support/ServicesPeer.h"

namespace quarn::test_support {

inline constexpr const char* cACLOrg = "0A0A0000-0000-4000-8000-0000000000A1";
inline constexpr const char* cACLOwner = "0A0A0000-0000-4000-8000-0000000000B1";
inline constexpr const char* cACLColleague = "0A0A0000-0000-4000-8000-0000000000B2";
inline constexpr const char* cACLGroup = "0A0A0000-0000-4000-8000-0000000000C1";

// The services peer of the test program, started on first use.
inline TServicesPeer* SharedServicesPeer(std::string& AWhy) {
  static std::string startError;
  static std::unique_ptr<TServicesPeer> peer = [] {
    InstallCurlHttpPost();
    auto p = std::make_unique<TServicesPeer>();
    if (!p->Start(startError)) {
      startError = "the services peer did not start: " + startError;
      p.reset();
    }
    return p;
  }();
  AWhy = startError;
  return peer.get();
}

// The GUIDs of the "ObjectGUID" members of a list argument of a recorded call.
inline std::set<std::string> ObjectGUIDsOf(const TServiceCall& ACall, std::string_view AArgument,
                                           std::string_view AInner = {}) {
  std::set<std::string> guids;
  const TJSONValue* v = ACall.ArgValue(AArgument);
  if (!v || v->Kind() != TJSONKind::jsList) return guids;
  for (const auto& item : v->AsList().Items()) {
    if (item->Kind() != TJSONKind::jsObject) continue;
    const TJSONObject* o = &item->AsObject();
    if (!AInner.empty()) {
      const TJSONValue* inner = o->Field(AInner);
      if (!inner || inner->Kind() != TJSONKind::jsObject) continue;
      o = &inner->AsObject();
    }
    if (const TJSONValue* g = o->Field("ObjectGUID"); g && g->Kind() == TJSONKind::jsString)
      guids.insert(static_cast<const TJSONString*>(g)->Value);
  }
  return guids;
}

class TACLStoreTest : public ::testing::TestWithParam<TStoreEngine> {
 protected:
  void SetUp() override {
    std::string why;
    Peer = SharedServicesPeer(why);
    QUARN_REQUIRE_REAL_PART(Peer && Peer->Running()) << why;
    ASSERT_TRUE(Peer->ResetCalls());
    Fixture = std::make_unique<TDomainFixture>(GetParam());
    QUARN_REQUIRE_REAL_PART(Fixture->Open(why)) << why;
    RegisterDefaultRequestHandlers();
    CreateZentakQuarnConfig(Fixture->SettingsFile);
    FConfigMade = true;
    SetSecurityServiceUrl(Peer->SecurityURL());
    SetIdentityServiceURL(Peer->IdentityURL());
    Seed("/identity/account", std::string("{\"AccountId\":\"") + cACLOrg +
                                  "\",\"AccountName\":\"Acme\",\"Parameters\":{\"IsActive\":\"True\"}}");
    SeedUser(cACLOwner, "owner", "Olive Owner");
    SeedUser(cACLColleague, "colleague", "Colin Colleague");
    Seed("/identity/group", std::string("{\"GroupId\":\"") + cACLGroup + "\",\"Name\":\"Team\",\"AccountID\":\"" +
                                cACLOrg + "\",\"Members\":[\"" + cACLColleague + "\"]}");
    OwnerSession = Seed("/identity/session", std::string("{\"user\":\"") + cACLOwner + "\"}", "session");
    ColleagueSession = Seed("/identity/session", std::string("{\"user\":\"") + cACLColleague + "\"}", "session");
  }
  void TearDown() override {
    Identity.reset();
    Request.reset();
    if (FConfigMade) FreeZentakQuarnConfig();
    ResetSecurityServiceUrl();
    ResetIdentityServiceURL();
    Fixture.reset();
  }
  bool Ready() const { return !IsSkipped() && !HasFailure(); }

  // A control request of the peer that must succeed; the text member AField of its answer.
  std::string Seed(const std::string& APath, const std::string& AJson, const std::string& AField = {}) {
    std::string error;
    const std::string body = Peer->Control("POST", APath, AJson, error);
    EXPECT_EQ(error, "") << APath;
    if (AField.empty()) return {};
    std::unique_ptr<TJSONObject> json = JSON::Parse(body);
    const TJSONValue* v = json ? json->Field(AField) : nullptr;
    return v && v->Kind() == TJSONKind::jsString ? static_cast<const TJSONString*>(v)->Value : std::string();
  }
  void SeedUser(const std::string& AUserId, const std::string& AName, const std::string& AFullName,
                bool AActive = true) {
    Seed("/identity/user", "{\"UserId\":\"" + AUserId + "\",\"UserName\":\"" + AName +
                               "\",\"Password\":\"pw\",\"AccountId\":\"" + cACLOrg + "\",\"FullName\":\"" + AFullName +
                               "\",\"Organisation\":\"Acme\",\"Parameters\":{\"IsActive\":\"" +
                               (AActive ? "True" : "False") + "\"}}");
  }

  // The caller's request and identity client (the owner unless told).
  TTestAccessControl& Call(const std::string& AUser = cACLOwner) {
    Identity = std::make_unique<TISRemoteClient>();
    Identity->InvalidateCache();
    Identity->SessionId = AUser == cACLOwner ? OwnerSession : ColleagueSession;
    Request = std::make_unique<TActionRequest>();
    TTestAccessControl& caller = UseTestCaller(*Request);
    caller.User = AUser;
    caller.Account = cACLOrg;
    std::string why;
    EXPECT_TRUE(Request->AuthenticateSession(Identity->SessionId, why)) << why;
    return caller;
  }

  // Objects written straight into the store by Flush.
  std::string AddFolder(const std::string& AParent, const std::string& ACreator, int32_t ASharing = 0) {
    auto f = std::make_unique<ZEN_Folder>();
    f->ParentFolderGUID = AParent;
    f->SharingControl = ASharing;
    return Stage(std::move(f), ACreator);
  }
  std::string AddItem(const std::string& AFolder, const std::string& ACreator, int32_t ASharing = 0) {
    auto i = std::make_unique<ZEN_Item>();
    i->FolderGUID = AFolder;
    i->SharingControl = ASharing;
    return Stage(std::move(i), ACreator);
  }
  std::string AddRevision(const std::string& AItem, const std::string& ACreator, int32_t ASharing = 0) {
    auto r = std::make_unique<ZEN_ItemRevision>();
    r->ItemGUID = AItem;
    r->RevisionId = GenerateObjectGUID();  // the revisions of one item have IDs of their own
    r->SharingControl = ASharing;
    return Stage(std::move(r), ACreator);
  }
  std::string AddDataFolder(const std::string& AOwner, const std::string& AParent, const std::string& ACreator) {
    auto d = std::make_unique<ZEN_DataFolder>();
    d->OwnerGUID = AOwner;
    d->ParentDataFolderGUID = AParent;
    return Stage(std::move(d), ACreator);
  }
  void Flush() {
    WriteStoredObjects(Pending);
    Pending.Clear();
  }

  // Statements in one transaction on a connection of their own; "@ACL@" names the cache.
  void RunStatements(const std::vector<std::string>& AStatements) {
    std::unique_ptr<TDataSource_Abstract> source = Fixture->Store.NewDataSource();
    std::unique_ptr<TDataConnection_Abstract> connection = source->CreateConnection();
    auto& db = dynamic_cast<TDataConnection_AbstractDB&>(*connection);
    db.StartTransaction();
    for (const std::string& s : AStatements) {
      std::string error;
      ASSERT_TRUE(db.ExecuteStatement(ReplaceString(s, "@ACL@", db.GetACLTableName()), error)) << error;
    }
    db.CommitTransaction();
  }
  // One text column of a statement's rows.
  std::vector<std::string> Column(const std::string& ASQL) {
    std::vector<std::string> values;
    std::unique_ptr<TDataSource_Abstract> source = Fixture->Store.NewDataSource();
    std::unique_ptr<TDataConnection_Abstract> connection = source->CreateConnection();
    auto& db = dynamic_cast<TDataConnection_AbstractDB&>(*connection);
    std::unique_ptr<TAnyDBRecordset> rs = db.GetRecordSet(ReplaceString(ASQL, "@ACL@", db.GetACLTableName()), false);
    rs->Open();
    while (!rs->Eof()) {
      values.push_back(rs->Fields(0)->AsString());
      rs->Next();
    }
    return values;
  }

  // The fake's lists of the objects written into the cache as the service keeps it.
  void MirrorACLs(const std::vector<std::string>& AObjects) {
    static const std::vector<std::string> kinds = {"ttPublic", "ttUser", "ttGroup", "ttOrganization", "ttOwner",
                                                   "ttCollaborator"};
    std::vector<std::string> statements;
    for (const std::string& guid : AObjects) {
      statements.push_back("DELETE FROM @ACL@ WHERE ObjectGUID = '" + guid + "'");
      std::string error;
      const std::string body = Peer->Control("GET", "/security/acl?object=" + guid, "", error);
      ASSERT_EQ(error, "");
      std::unique_ptr<TJSONObject> acl = JSON::Parse(body);
      const TJSONValue* entries = acl ? acl->Field("entries") : nullptr;
      if (!entries || entries->Kind() != TJSONKind::jsList) continue;
      for (const auto& e : entries->AsList().Items()) {
        const TJSONObject& o = e->AsObject();
        const std::string kind = JSONObjectToString(o, "trustee_type");
        const auto at = std::find(kinds.begin(), kinds.end(), kind);
        statements.push_back("INSERT INTO @ACL@ (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('" +
                             guid + "', '" + JSONObjectToString(o, "trustee") + "', " +
                             std::to_string(at - kinds.begin()) + ", " +
                             std::to_string(JSONObjectToInteger(o, "rights")) + ")");
      }
    }
    RunStatements(statements);
  }

  std::vector<TServiceCall> Calls() const {
    std::string error;
    std::vector<TServiceCall> calls = Peer->ServiceCalls(error);
    EXPECT_EQ(error, "");
    return calls;
  }
  // The recorded calls of the security service's operation.
  std::vector<TServiceCall> CallsOf(const std::string& AOperation) const {
    std::vector<TServiceCall> out;
    for (TServiceCall& c : Calls())
      if (c.Operation == AOperation) out.push_back(std::move(c));
    return out;
  }
  int SecurityCalls() const {
    int n = 0;
    for (const TServiceCall& c : Calls()) n += c.Service == "security";
    return n;
  }

  TServicesPeer* Peer = nullptr;
  std::unique_ptr<TDomainFixture> Fixture;
  std::unique_ptr<TActionRequest> Request;
  std::unique_ptr<TISRemoteClient> Identity;
  std::string OwnerSession, ColleagueSession;
  ZEN_ObjectList Pending{true};

 private:
  std::string Stage(std::unique_ptr<ZEN_Object> AObject, const std::string& ACreator) {
    AObject->GUID = GenerateObjectGUID();
    AObject->HRID = "O-" + AObject->GUID.substr(0, 8);
    AObject->CreatedByGUID = ACreator;
    const std::string guid = AObject->GUID;
    Pending.Add(AObject.release());
    return guid;
  }
  bool FConfigMade = false;
};

// The owner's tree of TACLStoreTest, written before each test: Top > Sub > Hidden (the
// colleague's, not shared), an item of Top with a revision, and a folder of the colleague's
// elsewhere.
class TACLTreeTest : public TACLStoreTest {
 protected:
  void SetUp() override {
    TACLStoreTest::SetUp();
    if (!Ready()) return;
    Top = AddFolder("", cACLOwner);
    Sub = AddFolder(Top, cACLOwner);
    Hidden = AddFolder(Sub, cACLColleague);
    Item = AddItem(Top, cACLOwner);
    Revision = AddRevision(Item, cACLOwner);
    Foreign = AddFolder("", cACLColleague);
    Flush();
  }
  std::string Top, Sub, Hidden, Item, Revision, Foreign;
};

}  // namespace quarn::test_support
