// Request-layer tests on real stores: a fixture with a fresh store of each engine and the
// default handlers registered; a caller that is no administrator (a small access-control
// provider whose answers the test sets and whose questions it records); and a way to write
// objects straight into the store with their fields as given (the pipeline would stamp its
// own creator).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "data/zen_DataSource.h"
#include "domain/DefaultRequestHandlers.h"
#include "domain/zen_AccessControl.h"
#include "domain/zen_Requests.h"
#include "tests/support/DomainStores.h"
#include "tests/support/RealPart.h"

namespace quarn::test_support {

class TTestAccessControl : public TAccessControl_Abstract {
 public:
  const char* ClassName() const override { return "TTestAccessControl"; }

  // --- answers
  std::string User = "5EED0000-0000-4000-8000-00000000A001";
  std::string Account = "5EED0000-0000-4000-8000-00000000B001";
  bool Admin = false;
  // OperationIsAllowed answers this, and on true names GrantingTrustee.
  bool AllowOperations = false;
  TTACLTrusteeType GrantingTrustee = ttGroup;
  // ValidateAccessList refuses these objects with cAccessDenied.
  std::set<std::string> DeniedObjects;

  // --- questions
  struct TOperationCall {
    std::string OperationGUID;
    std::string ObjectGUID;
    std::string ObjectClass;
  };
  std::vector<TOperationCall> OperationCalls;
  struct TAccessListCall {
    std::vector<std::string> GUIDs;
    uint8_t Modes;
  };
  std::vector<TAccessListCall> AccessListCalls;

  void ValidateSession(const std::string& ASessionHandle, ZEN_Result& AResult) override {
    FSessionHandle = ASessionHandle;
    AResult.Success = true;
  }
  std::string GetCurrentUserGUID() override { return User; }
  std::string GetCurrentAccountGUID() override { return Account; }
  void GetFullNamesForUsers(const TStringList&, TStringList&) override {}
  void ValidateOperation(const std::string&, const std::string&, TAccessControl_ModeSet, ZEN_Result& AResult) override {
    AResult.Success = true;
  }
  void ValidateAccessList(const ZEN_ObjectList& AList, TAccessControl_ModeSet AModes,
                          ZEN_ResultList& Results) override {
    TAccessListCall call{{}, AModes.AsByte()};
    for (const ZEN_Object* o : AList) {
      call.GUIDs.push_back(o->GUID);
      auto r = std::make_unique<ZEN_Result>();
      if (DeniedObjects.count(o->GUID))
        r->SetError(std::string(cAccessDenied));
      else
        r->Success = true;
      Results.Add(r.release());
    }
    AccessListCalls.push_back(std::move(call));
  }
  bool OperationIsAllowed(const std::string& AOperationGUID, ZEN_Object* AObject,
                          TTACLTrusteeType& AOperationTrusteeType) override {
    OperationCalls.push_back(
        {AOperationGUID, AObject ? AObject->GUID : "", AObject ? AObject->ClassType()->ClassName() : ""});
    if (AllowOperations) AOperationTrusteeType = GrantingTrustee;
    return AllowOperations;
  }
  void UpdateAccessList(ZEN_Object*, ZEN_Result& AResult, TAccessControl_Mode) override { AResult.Success = true; }
  bool IsUserInRole(const std::string&) override { return Admin; }
  bool IsObjectOwner(ZEN_Object* AObject) override { return AObject && AObject->CreatedByGUID == User; }
  bool IsObjectAdmin(ZEN_Object*) override { return Admin; }
  void GetCurrentUserGroups(TStringList& AGroups) override { AGroups.Add("5EED0000-0000-4000-8000-00000000C001"); }
};

// Installs a new test caller on the request; the request owns it, the answer points at it.
inline TTestAccessControl& UseTestCaller(TActionRequest& ARequest) {
  auto caller = std::make_unique<TTestAccessControl>();
  TTestAccessControl& result = *caller;
  ARequest.SetAccessControl(std::move(caller));
  return result;
}

// Writes the objects as they are (GUIDs, creators and all) through a request of the
// configured store that filters nothing; the list keeps its objects.
inline void WriteStoredObjects(const ZEN_ObjectList& AObjects) {
  TActionRequest writer;
  writer.SetAccessControl(std::make_unique<TAccessControl_None>(true));
  ZEN_EditResultList written;
  writer.Connection().AddObjects(AObjects, true, written);
  if (!written.Success) throw Exception("cannot write the test objects: " + written.GetFirstErrorMessage());
}

// A test on a fresh store of each engine, with the default handlers registered. A subclass
// calls this SetUp first and goes on only when StoreReady.
class TDefaultHandlersStoreTest : public ::testing::TestWithParam<TStoreEngine> {
 protected:
  void SetUp() override {
    Fixture = std::make_unique<TDomainFixture>(GetParam());
    std::string why;
    QUARN_REQUIRE_REAL_PART(Fixture->Open(why)) << why;
    RegisterDefaultRequestHandlers();
  }
  void TearDown() override { Fixture.reset(); }
  bool StoreReady() const { return !IsSkipped() && !HasFailure(); }

  std::unique_ptr<TDomainFixture> Fixture;
};

}  // namespace quarn::test_support
