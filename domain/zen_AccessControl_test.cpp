/*
 * Checks who counts as a local caller and what the access-control kind "None" then grants, from
 * the registry lookup of a kind down to the log lines about proxies. Requests are built over a
 * fake control block: its server variables feed an adapter, the adapter feeds an HTTP request, and
 * the peer address found there decides the caller's rights. The provider registry, the trusted
 * proxy list and the once-only log messages outlive a single test. Tests that set proxies
 * therefore empty the list at the end, and the log tests depend on what has already been logged in
 * the same process.
 */
#include "domain/zen_AccessControl.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/SystemExceptions.h"
#include "domain/QuarnConfig.h"
#include "domain/zen_FileStorage.h"
#include "domain/zen_Requests.h"
#include "server/SystemServer.h"
#include "server/SystemServerImp.h"
#include "tests/support/FakeControlBlock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

using test_support::TLogCapture;

// A provider whose roles are given; it records the roles it is asked about.
class TRoleProbe : public TAccessControl_None {
 public:
  // The base is built with its default argument, so the probe counts as a local caller and keeps
  // the full rights of "None" wherever it overrides nothing.
  explicit TRoleProbe(std::vector<std::string> ARoles) : FRoles(std::move(ARoles)) {}
  // The question is recorded before it is answered, so Asked holds the misses as well as the final
  // hit. Role names are compared exactly, unlike kind names: a probe holding "admin" answers false
  // for "Admin".
  bool IsUserInRole(const std::string& Rolename) override {
    Asked.push_back(Rolename);
    for (const std::string& role : FRoles)
      if (role == Rolename) return true;
    return false;
  }
  // The base's rule, not the kind "None"'s.
  bool IsAdminUser() override { return TAccessControl_Abstract::IsAdminUser(); }
  // Grows over the life of the probe and is never cleared, so a test that compares the whole list
  // needs a fresh probe.
  std::vector<std::string> Asked;

 private:
  std::vector<std::string> FRoles;
};

// A second manager kind, to see which registration a lookup finds.
class TProbeManager : public TAccessControlManager_None {
 public:
  // Tells the two kinds apart by name. The inherited virtual CreateInstance still calls the
  // ClassCreateInstance of TAccessControlManager_None, because a static method is bound where the
  // call is written; the probe's own one is reached through the class record that
  // AccessControlManagerClassOf builds.
  const char* ClassName() const override { return "TProbeManager"; }
  static std::unique_ptr<TAccessControl_Abstract> ClassCreateInstance(TActionRequest*, const std::string&) {
    return std::make_unique<TRoleProbe>(std::vector<std::string>{});
  }
};

// A request context over an HTTP request from ARemoteAddr.
class TPeerRequest {
 public:
  // The lambda fills the server variables before it hands out the control block, so the adapter
  // never starts on an empty set. The Host header is "localhost" for every address, which makes a
  // remote caller look local to code that judges by the header.
  explicit TPeerRequest(const std::string& ARemoteAddr)
      : FAdapter([&] {
          FHost.vars = {{"REMOTE_ADDR", ARemoteAddr}, {"HTTP_HOST", "localhost"}};
          return &FHost.ecb;
        }()),
        FHttpRequest(FAdapter),
        FRequest(&FHttpRequest) {}
  TActionRequest* Request() { return &FRequest; }

 private:
  // The order of these four members matters: they are initialised in declaration order, and each
  // is built from the one before it. Moving FHost below FAdapter would make the lambda write to a
  // block that does not exist yet.
  test_support::TFakeControlBlock FHost;
  TISAPIServerImplementation FAdapter;
  THttpRequest FHttpRequest;
  TActionRequest FRequest;
};

TEST(zen_AccessControlTest, ModeSetsAreOneByte) {
  EXPECT_EQ(sizeof(TAccessControl_ModeSet), 1u);
  struct Case {
    TAccessControl_ModeSet Set;
    uint8_t Byte;
  };
  // The expected byte is the sum of the bits 1 << mode: Create, Update and Delete give 2 + 4 + 8 =
  // 14. Naming Read twice still gives 1, since a value is or-ed in and not added.
  const std::vector<Case> cases = {
      {{}, 0},
      {{eAccessControlMode_Read}, 1},
      {{eAccessControlMode_Create}, 2},
      {{eAccessControlMode_Update}, 4},
      {{eAccessControlMode_Delete}, 8},
      {{eAccessControlMode_Create, eAccessControlMode_Update, eAccessControlMode_Delete}, 14},
      {{eAccessControlMode_Read, eAccessControlMode_Read}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.Set.AsByte(), c.Byte);
    EXPECT_EQ(TAccessControl_ModeSet::FromByte(c.Byte), c.Set);
    EXPECT_EQ(c.Set.Empty(), c.Byte == 0);
    // Tries each of the four modes against its bit. For byte 14, binary 1110, mode 0 must be
    // absent and modes 1 to 3 present.
    for (uint8_t m = 0; m < 4; ++m)
      EXPECT_EQ(c.Set.Contains(static_cast<TAccessControl_Mode>(m)), (c.Byte >> m) & 1) << int(c.Byte) << " " << int(m);
  }
  TAccessControl_ModeSet s{eAccessControlMode_Read, eAccessControlMode_Delete};
  // Starts from Read and Delete, 1 + 8 = 9. Excluding Read leaves 8 and including Update makes 12;
  // the union with Read is then 13, and the intersection with Delete is 8. The operators return
  // new sets, so s stays 12 for both.
  s.Exclude(eAccessControlMode_Read);
  s.Include(eAccessControlMode_Update);
  EXPECT_EQ(s.AsByte(), 12);
  EXPECT_EQ((s | TAccessControl_ModeSet{eAccessControlMode_Read}).AsByte(), 13);
  EXPECT_EQ((s & TAccessControl_ModeSet{eAccessControlMode_Delete}).AsByte(), 8);
}

TEST(zen_AccessControlTest, TheRegistryFindsKindsIgnoringCaseAndTheFirstRegistrationWins) {
  RegisterDomainProviders();
  RegisterDomainProviders();  // a second call registers nothing again
  std::vector<std::string> names = RegisteredAccessControlTypes();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "None");
  // The count compares exactly, so it would not notice an entry spelled "NONE"; it shows that the
  // repeated start-up call added no second "None".
  EXPECT_EQ(std::count(names.begin(), names.end(), "None"), 1);

  for (const std::string name : {"None", "none", "NONE", "nOnE"}) {
    std::unique_ptr<TAccessControlManager_Abstract> manager = CreateAccessControlManager(name);
    ASSERT_NE(manager, nullptr) << name;
    EXPECT_STREQ(manager->ClassName(), "TAccessControlManager_None");
    std::unique_ptr<TAccessControl_Abstract> control = CreateAccessControl(name, "http://ids/", nullptr);
    ASSERT_NE(control, nullptr) << name;
    EXPECT_STREQ(control->ClassName(), "TAccessControl_None");
  }
  // Apart from case the name must match in full: a trailing blank or a missing letter finds
  // nothing, and an unknown name gives nullptr, not an exception.
  for (const std::string name : {"", "IDSClient", "None ", "Non"}) {
    EXPECT_EQ(CreateAccessControlManager(name), nullptr) << name;
    EXPECT_EQ(CreateAccessControl(name, "", nullptr), nullptr) << name;
  }

  // A second "None" changes nothing; a new kind is found in any case.
  RegisterAccessControlManager("NONE", AccessControlManagerClassOf<TProbeManager>());
  // The registry has no way to remove an entry, so both probe registrations stay for the rest of
  // the process. Later tests can still ask for "None", because the built-in entry stands before
  // "NONE" and the search stops at the first match.
  RegisterAccessControlManager("Probe", AccessControlManagerClassOf<TProbeManager>());
  EXPECT_STREQ(CreateAccessControlManager("none")->ClassName(), "TAccessControlManager_None");
  EXPECT_STREQ(CreateAccessControl("none", "", nullptr)->ClassName(), "TAccessControl_None");
  EXPECT_STREQ(CreateAccessControlManager("pROBE")->ClassName(), "TProbeManager");
  // The type is tested by a cast because TRoleProbe does not override ClassName and would answer
  // "TAccessControl_None". The temporary pointer owns the object until the end of the full
  // expression, long enough for the comparison.
  EXPECT_NE(dynamic_cast<TRoleProbe*>(CreateAccessControl("probe", "", nullptr).get()), nullptr);
  names = RegisteredAccessControlTypes();
  EXPECT_EQ(names.front(), "None");
  EXPECT_EQ(names.back(), "Probe");
}

TEST(zen_AccessControlTest, AdministratorRolesAreAskedInOrderUntilOneHolds) {
  struct Case {
    std::vector<std::string> Roles;
    bool Admin;
    std::vector<std::string> Asked;
  };
  // Each row gives the roles held, the verdict and the exact questions expected. Holding "Admin"
  // ends the search after one question although a later role is held too; "admin" in lower case
  // matches none, so all four are asked before the answer is false.
  const std::vector<Case> cases = {
      {{"Group Administrators"}, true, {"Admin", "Administrators", "Group Administrators"}},
      {{"Admin", "Quarn Administrators"}, true, {"Admin"}},
      {{"Quarn Administrators"}, true, {"Admin", "Administrators", "Group Administrators", "Quarn Administrators"}},
      {{"admin", "Users"}, false, {"Admin", "Administrators", "Group Administrators", "Quarn Administrators"}},
  };
  for (const Case& c : cases) {
    TRoleProbe probe(c.Roles);
    EXPECT_EQ(probe.IsAdminUser(), c.Admin);
    EXPECT_EQ(probe.Asked, c.Asked);
  }
}

// Three objects of a read, owned by the list.
void AddThreeObjects(ZEN_ObjectList& AList) {
  for (const char* guid : {"A", "B", "C"}) {
    auto object = std::make_unique<ZEN_Object>();
    object->GUID = guid;
    // The raw pointer is released to the list, so the caller must pass a list that owns its
    // objects.
    AList.Add(object.release());
  }
}

TEST(zen_AccessControlTest, NoneGivesEverythingToLocalCallersAndNothingToOthers) {
  for (const bool local : {true, false}) {
    SCOPED_TRACE(local ? "local caller" : "remote caller");
    TAccessControl_None control(local);
    // An allowed call must leave the message empty, so one expected text serves all the checks of
    // a pass.
    const std::string refusal = local ? "" : std::string(cAccessDenied);

    ZEN_Result session;
    control.ValidateSession("session-1", session);
    EXPECT_EQ(bool(session.Success), local);
    EXPECT_EQ(session.Message, refusal);
    // The data layer sees the same object and session.
    TDataAccessControl& data = control;
    // Both accessors read the same stored field through different base classes. The ID is kept for
    // the remote caller as well, whose session has just been refused.
    EXPECT_EQ(data.GetSessionID(), "session-1");
    EXPECT_EQ(control.SessionHandle(), "session-1");

    EXPECT_EQ(control.IsAdminUser(), local);
    EXPECT_EQ(data.IsAdminUser(), local);
    EXPECT_EQ(control.IsUserInRole("Anything"), local);
    EXPECT_EQ(control.GetCurrentUserGUID(), "");
    EXPECT_EQ(control.GetCurrentAccountGUID(), "");

    TStringList guids, names;
    guids.Add("U1");
    control.GetFullNamesForUsers(guids, names);
    // This kind knows no users, so asking for one GUID adds no line instead of an empty name.
    EXPECT_EQ(names.Count(), 0);
    TStringList groups;
    control.GetCurrentUserGroups(groups);
    EXPECT_EQ(groups.Text(), local ? "Admin\r\n" : "");

    ZEN_Result operation;
    control.ValidateOperation("ZEN_Folder", "", {eAccessControlMode_Delete}, operation);
    EXPECT_EQ(bool(operation.Success), local);
    EXPECT_EQ(operation.Message, refusal);

    ZEN_Result update;
    // The object may be null here because "None" looks at the caller and not at the object. The
    // call answers with a result, unlike the object questions at the end of this test, which
    // raise.
    control.UpdateAccessList(nullptr, update, eAccessControlMode_Create);
    EXPECT_EQ(bool(update.Success), local);
    EXPECT_EQ(update.Message, refusal);

    // One result per object, appended after what the list already held.
    ZEN_ObjectList objects(true);
    AddThreeObjects(objects);
    ZEN_ResultList results(true);
    // A result already in the list, with Success still at its initial false. In the local pass it
    // must stay false next to three granted ones, which shows that the call appends and does not
    // overwrite; 1 + 3 gives the count of 4.
    results.Add(new ZEN_Result);
    control.ValidateAccessList(objects, {eAccessControlMode_Read, eAccessControlMode_Update}, results);
    ASSERT_EQ(results.Count(), 4);
    EXPECT_FALSE(results.GetItems(0)->Success);
    for (int i = 1; i < 4; ++i) {
      EXPECT_EQ(bool(results.GetItems(i)->Success), local) << i;
      EXPECT_EQ(results.GetItems(i)->Message, refusal) << i;
    }

    // Not provided by this kind, whoever asks.
    ZEN_Object object;
    // Starts at a value other than the first enumerator, so a call that reset the output before
    // raising would be noticed.
    TTACLTrusteeType trustee = ttGroup;
    EXPECT_THROW(control.OperationIsAllowed("OP", &object, trustee), EPVXException);
    EXPECT_EQ(trustee, ttGroup);
    EXPECT_THROW(control.IsObjectOwner(&object), EPVXException);
    EXPECT_THROW(control.IsObjectAdmin(&object), EPVXException);
  }
}

TEST(zen_AccessControlTest, TheRequestLayerDecidesWhoIsLocal) {
  // System work (no request, or a context without an HTTP request) is local; a request is
  // local by its peer address.
  TActionRequest systemWork;
  // Both contexts carry the Host header "localhost" and differ in the peer address alone.
  TPeerRequest local("127.0.0.1");
  TPeerRequest remote("192.0.2.5");
  EXPECT_TRUE(CallerIsLocal(nullptr));
  EXPECT_TRUE(CallerIsLocal(&systemWork));
  EXPECT_TRUE(CallerIsLocal(local.Request()));
  EXPECT_FALSE(CallerIsLocal(remote.Request()));

  struct Case {
    TActionRequest* Request;
    bool Admin;
  };
  for (const Case& c : {Case{nullptr, true}, Case{local.Request(), true}, Case{remote.Request(), false}}) {
    // Through a manager and through the kind's class operation alike.
    std::unique_ptr<TAccessControlManager_Abstract> manager = CreateAccessControlManager("None");
    std::vector<std::unique_ptr<TAccessControl_Abstract>> controls;
    // No settings were imported, so the URL passed here is empty; the kind does not use it.
    controls.push_back(manager->CreateInstance(c.Request, manager->ServiceURL));
    controls.push_back(CreateAccessControl("None", "", c.Request));
    for (const std::unique_ptr<TAccessControl_Abstract>& control : controls) {
      ASSERT_NE(control, nullptr);
      EXPECT_EQ(control->IsAdminUser(), c.Admin);
      ZEN_Result result;
      // Even an empty session ID succeeds for a local caller: this kind decides by where the
      // caller is, not by the ID.
      control->ValidateSession("", result);
      EXPECT_EQ(bool(result.Success), c.Admin);
      EXPECT_EQ(result.Message, c.Admin ? "" : "Access denied!");
    }
  }
}

TEST(zen_AccessControlTest, NoneManagerSettings) {
  TMemIniFile ini;
  ini.SetText("[AccessControl]\r\nIdentityServiceURL=http://ids.local/\r\nHandWritten=kept\r\n");
  TAccessControlManager_None manager;
  manager.ImportFromIni(ini, "AccessControl");
  EXPECT_EQ(manager.ServiceURL, "http://ids.local/");
  // A missing section resets the URL to its default instead of keeping the one imported before.
  // The manager goes into the export below with an empty ServiceURL.
  manager.ImportFromIni(ini, "Missing");
  EXPECT_EQ(manager.ServiceURL, "");

  TMemIniFile written;
  manager.ExportToIni(written, "AccessControl");
  EXPECT_EQ(written.Text(), "[AccessControl]\nAccessControlType=None\n\n");

  ZEN_Result test;
  manager.TestConnection(test);
  EXPECT_TRUE(test.Success);

  // Written into the settings file: the kind's key, and what was written by hand stays.
  const test_support::TempDir dir;
  const std::string file = dir / "LocalQuarn.ini";
  test_support::WriteFile(file, ini.Text());
  // The export runs on the settings already in the file and sets a single key. The service URL
  // therefore survives in the file although the manager's own is empty by now.
  ASSERT_TRUE(UpdateSettingsFile(file, [&](TMemIniFile& AIni) { manager.ExportToIni(AIni, "AccessControl"); }));
  const TMemIniFile saved = ReadSettingsFile(file);
  EXPECT_EQ(saved.ReadString("AccessControl", "AccessControlType", ""), "None");
  EXPECT_EQ(saved.ReadString("AccessControl", "HandWritten", ""), "kept");
  EXPECT_EQ(saved.ReadString("AccessControl", "IdentityServiceURL", ""), "http://ids.local/");
}

TEST(zen_AccessControlTest, LoopbackAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},         {"127.255.3.4", true},       {"::1", true},
      {"0:0:0:0:0:0:0:1", true},   {"::ffff:127.0.0.1", true},  {"[::1]:8080", true},
      {"127.0.0.1:80", true},      {" 127.0.0.1 ", true},       {"10.0.0.1", false},
      {"128.0.0.1", false},        {"::ffff:10.0.0.1", false},  {"::2", false},
      {"localhost", false},        {"", false},                 {"127.0.0.1.example.com", false},
      {"127.1", false},            {"0.0.0.0", false},          {"[::1", false},
  };
  for (const auto& [address, loopback] : cases) EXPECT_EQ(IsLoopbackPeerAddress(address), loopback) << address;
}

TEST(zen_AccessControlTest, TheCallerOfAnHttpRequestIsFoundByItsPeerAddress) {
  struct Case {
    std::string Name;
    std::vector<std::string> TrustedProxies;
    std::string RemoteAddr;
    std::string Host;
    std::string ForwardedFor;  // empty: no header
    bool Local;
  };
  const std::vector<Case> cases = {
      {"loopback peer", {}, "127.0.0.1", "quarn.example", "", true},
      {"IPv6 loopback peer", {}, "::1", "", "", true},
      {"remote peer naming localhost", {}, "192.0.2.5", "localhost", "", false},
      {"remote peer naming 127.0.0.1", {}, "192.0.2.5", "127.0.0.1:8080", "", false},
      {"no peer address", {}, "", "localhost", "", false},
      {"untrusted peer forwarding loopback", {}, "192.0.2.5", "", "127.0.0.1", false},
      {"trusted proxy for a local client", {"10.0.0.1"}, "10.0.0.1", "", "127.0.0.1", true},
      {"trusted proxy for a remote client", {"10.0.0.1"}, "10.0.0.1", "", "203.0.113.9", false},
      {"the nearest proxy's entry counts", {"10.0.0.1"}, "10.0.0.1", "", "127.0.0.1, 203.0.113.9", false},
      {"further trusted proxies are passed", {"10.0.0.1", "10.0.0.2"}, "10.0.0.1", "", "127.0.0.1, 10.0.0.2", true},
      {"past trusted proxies to a remote client", {"10.0.0.1", "10.0.0.2"}, "10.0.0.1", "",
       "203.0.113.9,10.0.0.2", false},
      {"local reverse proxy for a remote client", {"127.0.0.1"}, "127.0.0.1", "localhost", "198.51.100.7", false},
      {"local reverse proxy for a local client", {"127.0.0.1"}, "127.0.0.1", "", "[::1]:51000", true},
      {"trusted proxy naming no client", {"127.0.0.1"}, "127.0.0.1", "localhost", "", false},
      {"trusted proxy with an empty entry", {"10.0.0.1"}, "10.0.0.1", "", "127.0.0.1, ", false},
      {"only trusted proxies named", {"10.0.0.1"}, "10.0.0.1", "", "10.0.0.1", false},
  };
  for (const Case& c : cases) {
    // Replaces the list of the case before, so no case inherits trust from an earlier one.
    SetTrustedProxies(c.TrustedProxies);
    test_support::TFakeControlBlock host;
    host.vars = {{"REMOTE_ADDR", c.RemoteAddr}, {"HTTP_HOST", c.Host}};
    // An empty text leaves the variable out altogether, which is a request without the header and
    // not one with an empty header.
    if (!c.ForwardedFor.empty()) host.vars.emplace_back("HTTP_X_FORWARDED_FOR", c.ForwardedFor);
    TISAPIServerImplementation adapter(&host.ecb);
    const THttpRequest request(adapter);
    EXPECT_EQ(HttpRequestIsLocal(&request), c.Local) << c.Name;
  }
  // Later tests would otherwise still see the proxies of the last case.
  SetTrustedProxies({});
  EXPECT_TRUE(HttpRequestIsLocal(nullptr));
}

TEST(zen_AccessControlTest, AProxyRequestNamingNoClientIsRefusedWithItsReasonLogged) {
  // These addresses differ from the proxies used in the test above. The reason is logged once a
  // minute for each proxy, so a proxy that has just been reported there could stay silent here.
  SetTrustedProxies({"10.0.0.77", "10.0.0.78"});
  const TLogCapture log;
  auto isLocal = [](const std::string& ARemote, const std::string& AForwardedFor) {
    test_support::TFakeControlBlock host;
    host.vars = {{"REMOTE_ADDR", ARemote}, {"HTTP_HOST", "localhost"}};
    if (!AForwardedFor.empty()) host.vars.emplace_back("HTTP_X_FORWARDED_FOR", AForwardedFor);
    TISAPIServerImplementation adapter(&host.ecb);
    const THttpRequest request(adapter);
    return HttpRequestIsLocal(&request);
  };
  // Refused as before; what is new is the reason, said once a minute for each proxy.
  EXPECT_FALSE(isLocal("10.0.0.77", ""));
  EXPECT_FALSE(isLocal("10.0.0.77", ""));
  // The header is present but lists trusted proxies alone, so no client remains. The message for
  // this case quotes the header, where the one for the first proxy says that there was none.
  EXPECT_FALSE(isLocal("10.0.0.78", "10.0.0.77, 10.0.0.78"));
  EXPECT_EQ(log.Recorder->Count(llWarn, "A request from 10.0.0.77, which [Proxies] Trusted of the application ini "
                                        "lists as a proxy, names no client of its own (no X-Forwarded-For header)"),
            1);
  EXPECT_EQ(log.Recorder->Count(llWarn, "A request from 10.0.0.78, which [Proxies] Trusted of the application ini "
                                        "lists as a proxy, names no client of its own (X-Forwarded-For "
                                        "\"10.0.0.77, 10.0.0.78\")"),
            1);
  // A remote client behind a proxy, a local one, and a direct caller are no such case.
  EXPECT_FALSE(isLocal("10.0.0.77", "203.0.113.9"));
  EXPECT_TRUE(isLocal("10.0.0.78", "127.0.0.1"));
  EXPECT_FALSE(isLocal("192.0.2.5", ""));
  // Matches the part common to both messages, so it counts the total: one for each proxy and none
  // added by the three calls above.
  EXPECT_EQ(log.Recorder->Count(llWarn, "names no client of its own"), 2);
  SetTrustedProxies({});
}

TEST(zen_AccessControlTest, TheWarningAboutNoneIsLoggedOnce) {
  const TLogCapture log;
  // Another kind, or an empty name, must not use up the single warning: it still has to appear at
  // the first "none" below.
  EXPECT_FALSE(WarnIfAccessControlNone("IDSClient"));
  EXPECT_FALSE(WarnIfAccessControlNone(""));
  EXPECT_EQ(log.Recorder->Count(llWarn, "Access control \"None\""), 0);
  EXPECT_TRUE(WarnIfAccessControlNone("none"));
  // The return value tells the kind and not whether a line was written, so the second call is true
  // as well while the log keeps one entry.
  EXPECT_TRUE(WarnIfAccessControlNone("None"));
  EXPECT_EQ(log.Recorder->Count(llWarn, "Access control \"None\" is in use: only callers on this machine are served"),
            1);
}

}  // namespace
}  // namespace quarn
