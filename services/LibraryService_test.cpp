// The library-service proxy against the fake service (tests/peers/library_peer.py).
#include "services/LibraryService.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "domain/ComponentLibrary.h"
#include "tests/support/LibraryPeer.h"
#include "tests/support/RealPart.h"
#include "tests/support/SoapPeer.h"
#include "tests/support/ThrownMessage.h"

namespace quarn {
namespace {

using test_support::TServiceCall;
using test_support::ThrownMessage;

class LibraryServiceTest : public test_support::TLibraryPeerTest {
 protected:
  // A fatal failure or skip in the base SetUp returns only from that function, so this body still
  // runs and must allow for an empty FPeer.
  void SetUp() override {
    TLibraryPeerTest::SetUp();
    if (FPeer) FLibrary.SetURL(test_support::LibraryServiceURLOf(*FPeer));
  }

  TLibraryServiceSoapIntf FLibrary;
};

// Runs the operations first and compares the recorded requests afterwards, so one pass checks both
// the decoded replies and the exact wire spelling.
TEST_F(LibraryServiceTest, EveryOperationSpellsItsElementsAsTheServiceExpects) {
  const std::string revision = "0E1E0000-0000-4000-8000-000000000001";
  TLibraryItem* item = FLibrary.CreateItem("SESSION-1", revision);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->RevisionGUID, revision);
  // The fake service reports the session handle it received as the creator, so this also shows
  // that the session argument arrived.
  EXPECT_EQ(item->CreatedByGUID, "SESSION-1");
  // 36 characters is a GUID without braces: 32 hex digits and 4 hyphens.
  EXPECT_EQ(item->GUID.size(), 36u);
  EXPECT_GT(item->CreatedAt, 0);
  // The item stays valid across the later calls because the proxy owns its reply records; it must
  // not outlive FLibrary.
  FLibrary.AddToMyLibrary("SESSION-1", item->GUID);
  TArrayOfLibraryItem* mine = FLibrary.GetItems("SESSION-1");
  ASSERT_NE(mine, nullptr);
  ASSERT_EQ(mine->LibraryItem.size(), 1);
  EXPECT_EQ(mine->LibraryItem[0]->GUID, item->GUID);
  EXPECT_EQ(mine->LibraryItem[0]->RevisionGUID, revision);
  FLibrary.RemoveFromMyLibrary("SESSION-1", item->GUID);
  EXPECT_EQ(FLibrary.GetItems("SESSION-1")->LibraryItem.size(), 0);
  // RemoveItem takes the revision, whereas the two MyLibrary operations take the GUID of the item
  // made for it.
  FLibrary.RemoveItem("SESSION-1", revision);

  struct Expected {
    const char* Operation;
    const char* Session;
    const char* Other;  // the second argument, if any
  };
  // One row per call above, in the same order, with GetItems twice. A call added above needs its
  // row at the same position.
  const std::vector<Expected> expected = {
      {"CreateItem", "SessionID", "RevisionID"},         {"AddToMyLibrary", "SessionId", "LibraryItemID"},
      {"GetItems", "SessionID", nullptr},                {"RemoveFromMyLibrary", "SessionId", "LibraryItemID"},
      {"GetItems", "SessionID", nullptr},                {"RemoveItem", "SessionId", "RevisionID"},
  };
  std::vector<TServiceCall> calls = Calls();
  // Must be fatal: the loop indexes the expected rows by call number, and the check after it reads
  // calls[5].
  ASSERT_EQ(calls.size(), expected.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    const Expected& e = expected[i];
    SCOPED_TRACE(e.Operation);
    EXPECT_EQ(calls[i].Operation, e.Operation);
    EXPECT_EQ(calls[i].SoapAction, std::string(cLibraryServiceNamespace) + "ILibraryService/" + e.Operation);
    EXPECT_EQ(calls[i].BodyNamespace, cLibraryServiceNamespace);
    EXPECT_FALSE(calls[i].HasSessionID) << "no SOAP header element";
    EXPECT_EQ(calls[i].Arg(e.Session), "SESSION-1");
    const std::string body = calls[i].Request.Body;
    // Searches the raw body because the type attribute must be seen as well as the value. The
    // bracket directly before the name means an element with a namespace prefix would not match.
    EXPECT_NE(body.find(std::string("<") + e.Session + " xsi:type=\"xsd:string\">SESSION-1<"), std::string::npos)
        << body;
    // The other spelling of the session element is not there.
    const std::string other = std::string(e.Session) == "SessionID" ? "<SessionId" : "<SessionID";
    // The search is case-sensitive, so the two spellings, which differ only in their last letter,
    // cannot be mistaken for each other.
    EXPECT_EQ(body.find(other), std::string::npos) << body;
    // GetItems has no second argument, and adding its null pointer to a std::string would be
    // undefined behaviour.
    if (e.Other) {
      EXPECT_NE(body.find(std::string("<") + e.Other + " xsi:type=\"xsd:string\">"), std::string::npos) << body;
    }
  }
  // The loop checks only the name of the second argument; this checks the value in the last call,
  // RemoveItem at index 5.
  EXPECT_EQ(calls[5].Arg("RevisionID"), revision);
}

TEST_F(LibraryServiceTest, FaultsAndFailedExchangesRaise) {
  std::string error;
  // The scripted fault has to be used up by one call, since the last CreateItem of this test
  // expects success.
  ASSERT_TRUE(FPeer->ScriptFault("CreateItem", "Library is closed", error)) << error;
  EXPECT_NE(ThrownMessage([&] { FLibrary.CreateItem("S", "R"); }).find("Library is closed"), std::string::npos);
  ASSERT_TRUE(FPeer->ScriptHttp500("RemoveItem", error)) << error;
  EXPECT_NE(ThrownMessage([&] { FLibrary.RemoveItem("S", "R"); }).find("SOAP error in"), std::string::npos);
  // The service's own refusal is a fault too.
  EXPECT_NE(ThrownMessage([&] { FLibrary.AddToMyLibrary("S", "no such item"); }).find("Unknown library item"),
            std::string::npos);
  // A proxy stays usable after a failure.
  EXPECT_EQ(FLibrary.CreateItem("S", "R")->RevisionGUID, "R");
}

// The client that InstallLibraryServiceClient puts in the component rules' hook calls the
// service at the URL the hook is given, with the session element each operation expects;
// the service's fault reaches the rules as an exception with its text.
TEST_F(LibraryServiceTest, TheClientInTheRulesHookCallsTheServiceAtItsURL) {
  InstallLibraryServiceClient();
  // The hook must be filled before this call, as the client comes from the installed factory;
  // FLibrary takes no part in this test.
  std::unique_ptr<TComponentLibrary> library = NewComponentLibrary(test_support::LibraryServiceURLOf(*FPeer));
  ASSERT_NE(library, nullptr);
  const std::string revision = "0E1E0000-0000-4000-8000-000000000002";
  library->CreateItem("SESSION-2", revision);
  std::string error;
  // Reads the fake's items through its control channel, which bypasses the client and is not
  // counted among the two calls expected below.
  const std::string made = FPeer->Control("GET", "/library/items", "", error);
  ASSERT_EQ(error, "");
  EXPECT_NE(made.find(revision), std::string::npos) << made;
  library->RemoveItem("SESSION-2", revision);
  const std::string left = FPeer->Control("GET", "/library/items", "", error);
  // Without this check a failed control request, with no text, would let the search for the
  // removed revision pass.
  ASSERT_EQ(error, "");
  EXPECT_EQ(left.find(revision), std::string::npos) << left;

  const std::vector<TServiceCall> calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Operation, "CreateItem");
  EXPECT_EQ(calls[0].Arg("SessionID"), "SESSION-2");
  EXPECT_EQ(calls[0].Arg("RevisionID"), revision);
  EXPECT_EQ(calls[1].Operation, "RemoveItem");
  EXPECT_EQ(calls[1].Arg("SessionId"), "SESSION-2");
  EXPECT_EQ(calls[1].Arg("RevisionID"), revision);

  ASSERT_TRUE(FPeer->ScriptFault("CreateItem", "Library down", error)) << error;
  EXPECT_NE(ThrownMessage([&] { library->CreateItem("SESSION-2", revision); }).find("Library down"),
            std::string::npos);
  // Faults are scripted per operation, so the one used up by CreateItem does not cover RemoveItem.
  ASSERT_TRUE(FPeer->ScriptFault("RemoveItem", "Library down", error)) << error;
  EXPECT_NE(ThrownMessage([&] { library->RemoveItem("SESSION-2", revision); }).find("Library down"),
            std::string::npos);
}

TEST(LibraryServiceReply, AReplyWithoutTheResultGivesAnItemOfNilStrings) {
  test_support::TSoapPeer peer;
  std::string why;
  InstallCurlHttpPost();
  QUARN_REQUIRE_REAL_PART(peer.Start({}, why)) << why;
  TLibraryServiceSoapIntf library;
  library.SetURL(peer.URL("/ok"));  // answers a result of another operation
  TLibraryItem* item = library.CreateItem("S", "R");
  // A missing result element yields a record with its default values, not a null pointer or an
  // exception, so callers have to look at the strings to notice it.
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->GUID, NilString);
  EXPECT_EQ(item->CreatedByGUID, NilString);
  EXPECT_EQ(item->RevisionGUID, NilString);
  EXPECT_EQ(item->CreatedAt, 0);
}

}  // namespace
}  // namespace quarn
