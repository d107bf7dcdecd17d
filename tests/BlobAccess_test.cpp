// Who may read blobs, as clients reach them: whole HTTP requests through EntryProc,
// in-process, against the product started on a store of its own under the access control
// "None". The start installs the blob access check; a catalog table with a picture column on
// an embedded database gives it something to serve.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "hosts/Quarn.h"
#include "base/SystemLog.h"
#include "data/SystemConnectorsIBO.h"
#include "server/SystemCatalog.h"
#include "server/SystemServerImp.h"
#include "server/SystemXApp.h"
#include "tests/harness/QuarnHarness.h"
#include "tests/support/EmbeddedFirebird.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProductRoot.h"
#include "tests/support/TestTables.h"

namespace quarn {
namespace {

using test::RunRequest;
using test::THarnessRequest;
using test::THarnessResponse;

const std::string cPicture = std::string("\x89PNG\r\n\x1A\n", 8) + "picture bytes";
const std::string cNoneWarning =
    "Access control \"None\" is in use: only callers on this machine are served, every other caller is refused";

test_support::TProductRoot* gProduct = nullptr;
int gStartWarnings = 0;

class ProductEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    gProduct = new test_support::TProductRoot(test_support::MakeProductRoot("[Configuration]\nBaseURL=/quarn\n"));
    gProduct->SetFirebirdEnvironment();
    ::setenv("QUARN_ROOT_DIRECTORY", gProduct->Root.c_str(), 1);
    {
      const test_support::TLogCapture log("BlobAccessStart");
      StartupProc();
      gStartWarnings = log.Recorder->Count(llWarn, cNoneWarning);
    }
    ASSERT_FALSE(XApp().StartFailed.load()) << "the product did not start";

    // The catalog's table of these tests, on its own embedded database.
    std::shared_ptr<TIBOServiceConnector> connector = test_support::NewEmbeddedStore(gProduct->Folder, "pictures.fdb");
    Catalog().AddServiceConnector({connector, connector.get(), "BlobAccessTests"});
    std::unique_ptr<TDatabaseServiceConnection> connection = connector->CreateConnection();
    connection->SetConnected(true);
    static_cast<TIBOServiceConnection&>(*connection)
        .ExecuteImmediate("CREATE TABLE PARTS (ID INTEGER NOT NULL PRIMARY KEY, PICTURE BLOB SUB_TYPE BINARY)");
    auto insert = connection->CreateDBRecordset("INSERT INTO PARTS (ID, PICTURE) VALUES (1, :PICTURE)", "", nullptr, true);
    insert->Prepare();
    insert->ParamByName("PICTURE").SetAsString(cPicture);
    insert->Execute();
    test_support::AddTestTable(Catalog(), "Parts", "PARTS", "BlobAccessTests",
                               {{"Id", "ID", gdtInteger, true}, {"Picture", "PICTURE", gdtBlob}});
  }
  void TearDown() override {
    ShutdownProc();
    std::error_code ec;
    if (gProduct) std::filesystem::remove_all(gProduct->Folder, ec);
    delete gProduct;
    gProduct = nullptr;
  }
};

[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new ProductEnvironment);

// A blob read of the picture from the peer ARemoteAddress, naming AHost.
THarnessResponse ReadPicture(const std::string& ARemoteAddress, const std::string& AHost,
                             const std::string& AForwardedFor = {}) {
  THarnessRequest r;
  r.Path = "/quarn/part.png";
  r.Query = "cls=blob&ds=PARTS&cn=PICTURE&kn=ID&kv=1&SessionID=any";
  r.RemoteAddress = ARemoteAddress;
  r.Header("Host", AHost);
  if (!AForwardedFor.empty()) r.Header("X-Forwarded-For", AForwardedFor);
  return RunRequest(r, &::EntryProc);
}

TEST(BlobAccess, TheStartWarnsOnceThatNoneServesThisMachineOnly) { EXPECT_EQ(gStartWarnings, 1); }

TEST(BlobAccess, ALoopbackPeerIsServed) {
  // Under "None" a request must also name this machine as its host.
  for (const std::string host : {"localhost", "127.0.0.1:8080"}) {
    const THarnessResponse answer = ReadPicture("127.0.0.1", host);
    EXPECT_EQ(answer.StatusCode, 200) << host;
    EXPECT_EQ(answer.Body, cPicture) << host;
  }
}

TEST(BlobAccess, ALoopbackPeerNamingAnotherHostIsRefused) {
  // A page whose own name points at 127.0.0.1 sends that name.
  const THarnessResponse answer = ReadPicture("127.0.0.1", "quarn.example.com");
  EXPECT_EQ(answer.StatusCode, 403);
  EXPECT_EQ(answer.Body.find(cPicture), std::string::npos);
}

TEST(BlobAccess, AnyOtherPeerIsRefusedWhateverItsHostHeaderSays) {
  struct Case {
    const char* Name;
    std::string RemoteAddress, Host, ForwardedFor;
  };
  const Case cases[] = {
      {"naming localhost", "192.0.2.7", "localhost", ""},
      {"naming 127.0.0.1", "192.0.2.7", "127.0.0.1:80", ""},
      {"forwarding a loopback client without being trusted", "192.0.2.7", "localhost", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    const THarnessResponse answer = ReadPicture(c.RemoteAddress, c.Host, c.ForwardedFor);
    EXPECT_EQ(answer.StatusCode, 403) << c.Name;
    EXPECT_EQ(answer.Body.find("picture bytes"), std::string::npos) << c.Name;
  }
}

TEST(BlobAccess, ALoopbackClientForwardedByATrustedProxyIsServed) {
  SetTrustedProxies({"192.0.2.7"});
  EXPECT_EQ(ReadPicture("192.0.2.7", "localhost:8080", "127.0.0.1").StatusCode, 200);
  EXPECT_EQ(ReadPicture("192.0.2.7", "localhost", "198.51.100.4").StatusCode, 403);
  SetTrustedProxies({});
}

}  // namespace
}  // namespace quarn
