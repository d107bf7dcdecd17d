// The private MariaDB server's start: a port taken between picking and binding, a server
// program that is not there.
#include "tests/mariadb/MariaDBTestServer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/RealPart.h"

namespace quarn {
namespace {

[[maybe_unused]] auto* const gMariaDB = RegisterMariaDBTestEnvironment();

// A socket listening on a free loopback port until it is destroyed.
class TTakenPort {
 public:
  TTakenPort() {
    FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (FSocket >= 0 && ::bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(FSocket, 1) == 0 &&
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      FPort = ntohs(a.sin_port);
  }
  ~TTakenPort() {
    if (FSocket >= 0) ::close(FSocket);
  }
  TTakenPort(const TTakenPort&) = delete;
  TTakenPort& operator=(const TTakenPort&) = delete;
  int Port() const { return FPort; }

 private:
  int FSocket = -1;
  int FPort = 0;
};

// Sets an environment variable for the life of the object, then puts back what was there.
class TEnvironmentValue {
 public:
  TEnvironmentValue(const char* name, const char* value) : FName(name) {
    if (const char* old = std::getenv(name)) FOld = old;
    ::setenv(name, value, 1);
  }
  ~TEnvironmentValue() {
    if (FOld) ::setenv(FName, FOld->c_str(), 1);
    else ::unsetenv(FName);
  }
  TEnvironmentValue(const TEnvironmentValue&) = delete;
  TEnvironmentValue& operator=(const TEnvironmentValue&) = delete;

 private:
  const char* FName;
  std::optional<std::string> FOld;
};

class MariaDBStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(Server().Start()) << "no MariaDB server: " << Server().StartError();
  }
  // Whatever a test did, the server of the program runs again afterwards.
  void TearDown() override {
    Server().SetFirstPort(0);
    if (!Server().Running()) {
      Server().Stop();
      EXPECT_TRUE(Server().Start()) << Server().StartError();
    }
  }
  static TMariaDBTestServer& Server() { return TMariaDBTestServer::Shared(); }
};

TEST_F(MariaDBStartTest, AStartWhosePortIsTakenTriesOnceMoreOnAnotherPort) {
  TTakenPort taken;
  ASSERT_GT(taken.Port(), 0);
  Server().Stop();
  Server().SetFirstPort(taken.Port());
  ASSERT_TRUE(Server().Start()) << Server().StartError();
  EXPECT_NE(Server().Port(), taken.Port());
  EXPECT_GT(Server().Port(), 0);
  // The server listens where it says, and the test user works there.
  EXPECT_EQ(Server().QueryAsRoot("SELECT @@port"), std::vector<std::string>{std::to_string(Server().Port())});
  const std::string db = Server().CreateDatabase();
  EXPECT_EQ(Server().QueryAsRoot("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = '" + db + "'"),
            std::vector<std::string>{"1"});
  Server().DropDatabase(db);
}

TEST_F(MariaDBStartTest, AMissingServerProgramIsNamedAndNotTriedAgain) {
  struct TCase {
    const char* Variable;
    const char* Value;
    std::string Expected;
  };
  const TCase cases[] = {
      {.Variable = "QUARN_MARIADBD",
       .Value = "/nonexistent/mariadbd",
       .Expected = "mariadbd is not installed (no program \"/nonexistent/mariadbd\")"},
      {.Variable = "QUARN_MARIADBD",
       .Value = "quarn-no-such-mariadbd",
       .Expected = "mariadbd is not installed (no program \"quarn-no-such-mariadbd\")"},
      {.Variable = "QUARN_MARIADB_INSTALL_DB",
       .Value = "/nonexistent/mariadb-install-db",
       .Expected = "mariadb-install-db is not installed (no program \"/nonexistent/mariadb-install-db\")"},
  };
  for (const TCase& c : cases) {
    Server().Stop();
    {
      TEnvironmentValue missing(c.Variable, c.Value);
      EXPECT_FALSE(Server().Start()) << c.Value;
      EXPECT_EQ(Server().StartError(), c.Expected);
      EXPECT_FALSE(Server().Running());
    }
    // A failed start is not repeated by later callers, even when the program is back.
    EXPECT_FALSE(Server().Start()) << c.Value;
    EXPECT_EQ(Server().StartError(), c.Expected);
  }
  // Stop begins afresh.
  Server().Stop();
  EXPECT_TRUE(Server().Start()) << Server().StartError();
}

}  // namespace
}  // namespace quarn
