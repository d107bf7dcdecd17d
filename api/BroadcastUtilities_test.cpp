// The discovery responder on a UDP port of its own with a real multicast client
// (tests/discovery_client.py, Python's standard library) sending through loopback and
// through the default interface: the reply byte by byte, the queries it must not answer
// (wrong type, a length beyond the text, another spelling, unicast; from the network while
// the access control serves this machine only), and its port given back when it stops, so
// that a new responder in the same process answers again. The product's port (20004) is
// taken only when nothing names another.
#include "api/BroadcastUtilities.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/SystemUtilities.h"
#include "base/pvx_json.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/DiscoveryPort.h"
#include "tests/support/RealPart.h"

namespace quarn {
namespace {

constexpr const char* cQuery = "QueryZentakQuarnInternal";

// This program's responders listen on a port of its own, the process's responder told it by
// QUARN_DISCOVERY_PORT as the server's would be (tests/support/DiscoveryPort.h).
const uint16_t gPort = test_support::ProgramDiscoveryPort();

int RunCommand(const std::string& ACommand, std::string& AOutput) {
  FILE* pipe = ::popen((ACommand + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) AOutput.append(buffer, n);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct TReply {
  std::string Query, Host, Address, From;
  int Http = 0, Https = 0, Size = 0;
  bool Reachable = false;
};

// The replies the client collected for one query (its arguments as given).
std::vector<TReply> Discover(const std::string& AArguments, double AWait = 3.0) {
  std::string output;
  const int rc = RunCommand(std::string("/usr/bin/python3 ") + QUARN_SOURCE_ROOT + "/tests/discovery_client.py --check-reach --wait " +
                                std::to_string(AWait) + " --port " + std::to_string(gPort) + " " + AArguments,
                            output);
  EXPECT_EQ(rc, 0) << output;
  std::vector<TReply> replies;
  std::unique_ptr<TJSONObject> json = JSON::Parse(output);
  if (!json) {
    ADD_FAILURE() << "not JSON: " << output;
    return replies;
  }
  const TJSONValue* list = json->Field("replies");
  if (!list || list->Kind() != TJSONKind::jsList) return replies;
  for (const auto& item : list->AsList().Items()) {
    const TJSONObject& o = item->AsObject();
    TReply r;
    r.Query = JSONObjectToString(o, "query");
    r.Host = JSONObjectToString(o, "host");
    r.Address = JSONObjectToString(o, "address");
    r.From = JSONObjectToString(o, "from");
    r.Http = std::stoi("0" + JSONObjectToString(o, "http"));
    r.Https = std::stoi("0" + JSONObjectToString(o, "https"));
    r.Size = std::stoi("0" + JSONObjectToString(o, "size"));
    r.Reachable = JSONObjectToBoolean(o, "reachable") == 1;
    replies.push_back(r);
  }
  return replies;
}

// The replies announcing the HTTP port (other servers on this machine may answer too).
std::vector<TReply> RepliesFor(const std::vector<TReply>& AReplies, int AHttpPort) {
  std::vector<TReply> mine;
  for (const TReply& r : AReplies)
    if (r.Http == AHttpPort) mine.push_back(r);
  return mine;
}

// A TCP port of this process listening on every address: the "HTTP port" the client tries.
class TListeningPort {
 public:
  TListeningPort() {
    FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (::bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(FSocket, 8) == 0 &&
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      Port = ntohs(a.sin_port);
  }
  ~TListeningPort() { ::close(FSocket); }
  int Port = 0;

 private:
  int FSocket;
};

// The inodes of this process's sockets bound to UDP port APort.
std::set<std::string> OwnUdpSockets(int APort) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", APort);
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (local.size() > 5 && local.substr(local.size() - 5) == hex) inodes.insert(inode);
  }
  std::set<std::string> own;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(fds)) {
      char target[128] = {};
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string link(target, static_cast<size_t>(n));
      if (link.rfind("socket:[", 0) == 0 && inodes.count(link.substr(8, link.size() - 9))) own.insert(link);
    }
    ::closedir(fds);
  }
  return own;
}

class DiscoveryResponderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string probe;
    QUARN_REQUIRE_REAL_PART(RunCommand("/usr/bin/python3 -c 'import socket, struct, json'", probe) == 0) << probe;
    ASSERT_NE(gPort, 0) << "no free UDP port";
  }
};

TEST(DiscoveryMessages, ComponentsAreLittleEndianAndQueriesAreReadFromByteFive) {
  EXPECT_EQ(GetStringMessageComponent("abc"), std::string("\x03\0\0\0abc", 7));
  EXPECT_EQ(GetStringMessageComponent(""), std::string("\0\0\0\0", 4));
  EXPECT_EQ(GetIntegerMessageComponent(0x01020304), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(GetIntegerMessageComponent(8080), std::string("\x90\x1F\0\0", 4));
  const std::string text = cQuery;
  for (const auto& [datagram, good, read] : std::vector<std::tuple<std::string, bool, std::string>>{
           {std::string("\x06\x18\0\0\0", 5) + text, true, text},
           // Bytes 2 to 4 are not read; bytes after the text are ignored.
           {std::string("\x06\x18\xFF\xFF\xFF", 5) + text + "tail", true, text},
           {std::string("\x05\x18\0\0\0", 5) + text, false, ""},
           {std::string("\x06\x1E\0\0\0", 5) + text, false, ""},
           {std::string("\x06\0\0\0", 4), false, ""},
           {std::string("\x06\0\0\0\0", 5), true, ""},
       }) {
    std::string got;
    EXPECT_EQ(ReadBroadcastQuery(datagram, got), good) << datagram.size();
    if (good) {
      EXPECT_EQ(got, read);
    }
  }
}

TEST_F(DiscoveryResponderTest, AnswersThroughLoopbackAndTheDefaultInterface) {
  TListeningPort http;
  ASSERT_NE(http.Port, 0);
  TBroadcastListener responder(cQuery, http.Port, gPort);
  ASSERT_TRUE(responder.Listening());
  const std::string localAddress = GetLocalAddress();
  for (const std::string& via : {std::string("127.0.0.1"), std::string("default")}) {
    SCOPED_TRACE(via);
    const std::vector<TReply> replies = RepliesFor(Discover("--via " + via), http.Port);
    ASSERT_EQ(replies.size(), 1u);
    const TReply& r = replies[0];
    EXPECT_EQ(r.Query, cQuery);
    EXPECT_EQ(r.Host, GetLocalHost());
    EXPECT_FALSE(r.Host.empty());
    EXPECT_EQ(r.Https, GetActualHttpsPort());
    EXPECT_EQ(r.Size, static_cast<int>(12 + std::string(cQuery).size() + r.Host.size() + r.Address.size() + 8));
    EXPECT_TRUE(r.Reachable) << r.Address << ":" << r.Http;
    EXPECT_EQ(r.From.substr(r.From.find(':')), ":" + std::to_string(gPort));
    // A host name known only as a loopback address: the address of the interface the query
    // came in on.
    if (via == "127.0.0.1")
      EXPECT_EQ(r.Address.rfind("127.", 0), 0u) << r.Address;
    else if (localAddress.rfind("127.", 0) == 0)
      EXPECT_NE(r.Address.rfind("127.", 0), 0u) << r.Address;
    else
      EXPECT_EQ(r.Address, localAddress);
  }
  EXPECT_GE(responder.Answered(), 2);
}

TEST_F(DiscoveryResponderTest, LeavesQueriesOfAnotherKindOrSentStraightToItUnanswered) {
  TListeningPort http;
  TBroadcastListener responder(cQuery, http.Port, gPort);
  ASSERT_TRUE(responder.Listening());
  for (const std::string& arguments : {std::string("--type 5"), std::string("--length 30 --text 012345678901234567890123"),
                                       std::string("--text queryzentakquarninternal"),
                                       std::string("--unicast 127.0.0.1")}) {
    EXPECT_TRUE(Discover("--via 127.0.0.1 " + arguments).empty()) << arguments;
  }
  EXPECT_EQ(responder.Answered(), 0);
  // The right query still is answered afterwards.
  EXPECT_EQ(RepliesFor(Discover("--via 127.0.0.1", 4.0), http.Port).size(), 1u);
}

// The product's port unless QUARN_DISCOVERY_PORT names a port number; anything else in it
// is not used.
TEST(DiscoveryPort, TheProductsPortUnlessTheEnvironmentNamesAnother) {
  EXPECT_EQ(cBroadcastListenerPort, 20004);
  struct Case {
    const char* Value;  // nullptr: not set
    uint16_t Port;
  };
  for (const Case& c : std::vector<Case>{{nullptr, 20004},
                                         {"", 20004},
                                         {"20100", 20100},
                                         {"1", 1},
                                         {"65535", 65535},
                                         {"0", 20004},
                                         {"65536", 20004},
                                         {"-5", 20004},
                                         {"+5", 20004},
                                         {" 5", 20004},
                                         {"5x", 20004},
                                         {"port", 20004},
                                         {"99999999999999999999", 20004}}) {
    if (c.Value)
      ::setenv("QUARN_DISCOVERY_PORT", c.Value, 1);
    else
      ::unsetenv("QUARN_DISCOVERY_PORT");
    EXPECT_EQ(DiscoveryListenerPort(), c.Port) << (c.Value ? c.Value : "(not set)");
  }
  ::setenv("QUARN_DISCOVERY_PORT", std::to_string(gPort).c_str(), 1);
}

TEST(DiscoverySenders, OnlyLoopbackSendersWhileTheAccessControlServesThisMachineOnly) {
  auto address = [](const char* AText) {
    in_addr a{};
    EXPECT_EQ(::inet_pton(AF_INET, AText, &a), 1) << AText;
    return a.s_addr;
  };
  struct Case {
    const char* Sender;
    bool LoopbackOnly;
    bool Allowed;
  };
  // Interface 0 is no interface: a sender that is not on loopback is near none.
  for (const Case& c : std::vector<Case>{{"127.0.0.1", true, true},
                                         {"127.0.0.1", false, true},
                                         {"127.200.3.4", true, true},
                                         {"192.0.2.7", true, false},
                                         {"10.1.2.3", true, false},
                                         {"0.0.0.0", true, false},
                                         {"192.0.2.7", false, false}})
    EXPECT_EQ(DiscoverySenderAllowed(address(c.Sender), 0, c.LoopbackOnly), c.Allowed)
        << c.Sender << " loopback only: " << c.LoopbackOnly;
}

TEST(DiscoverySenders, AServerListeningOnLoopbackAnswersLoopbackOnly) {
  struct Case {
    const char* Served;
    bool Loopback;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1", true},
                                         {"127.8.9.10", true},
                                         {"localhost", true},
                                         {"LOCALHOST", true},
                                         {"::1", true},
                                         {"[::1]", true},
                                         {" 127.0.0.1 ", true},
                                         {"", false},
                                         {"0.0.0.0", false},
                                         {"192.0.2.7", false},
                                         {"128.0.0.1", false},
                                         {"localhost.example", false},
                                         {"::", false}})
    EXPECT_EQ(ServedAddressIsLoopback(c.Served), c.Loopback) << c.Served;
}

TEST_F(DiscoveryResponderTest, AQueryFromTheNetworkIsAnsweredOnlyWhenTheAccessControlAllowsIt) {
  TListeningPort http;
  ASSERT_NE(http.Port, 0);
  std::atomic<bool> loopbackOnly{true};
  TBroadcastListener responder(cQuery, http.Port, gPort, [&] { return loopbackOnly.load(); });
  ASSERT_TRUE(responder.Listening());
  // Through the default interface the sender is this machine's network address.
  EXPECT_TRUE(RepliesFor(Discover("--via default"), http.Port).empty());
  EXPECT_EQ(responder.Answered(), 0);
  EXPECT_EQ(RepliesFor(Discover("--via 127.0.0.1"), http.Port).size(), 1u);
  // Another access control: the network is answered again, without a new responder.
  loopbackOnly = false;
  EXPECT_EQ(RepliesFor(Discover("--via default"), http.Port).size(), 1u);
  EXPECT_EQ(responder.Answered(), 2);
}

TEST_F(DiscoveryResponderTest, TheProcesssResponderWithoutAnAccessControlAnswersLoopbackOnly) {
  TListeningPort http;
  // No settings name an access control in this program: it serves this machine only.
  EXPECT_TRUE(AccessControlServesLoopbackOnly());
  StartDiscoveryResponder(cQuery, http.Port);
  ASSERT_NE(quarn::DiscoveryResponder(), nullptr);
  EXPECT_TRUE(RepliesFor(Discover("--via default"), http.Port).empty());
  EXPECT_EQ(RepliesFor(Discover("--via 127.0.0.1"), http.Port).size(), 1u);
  EXPECT_EQ(quarn::DiscoveryResponder()->Answered(), 1);
  StopDiscoveryResponder();
}

TEST_F(DiscoveryResponderTest, GivesThePortBackAndANewResponderAnswersAgain) {
  TListeningPort http;
  {
    TBroadcastListener responder(cQuery, 8080, gPort);
    ASSERT_TRUE(responder.Listening());
    EXPECT_FALSE(OwnUdpSockets(gPort).empty());
    const std::vector<TReply> replies = RepliesFor(Discover("--via 127.0.0.1"), 8080);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].Https, GetActualHttpsPort());
  }
  EXPECT_TRUE(OwnUdpSockets(gPort).empty());
  // Through the process's responder, as the start and stop run it; the setting 0 announces
  // the actual HTTP port.
  StartDiscoveryResponder(cQuery, 0);
  ASSERT_NE(quarn::DiscoveryResponder(), nullptr);
  // Servers started by other tests may announce the same port: this responder's own count
  // tells that it answered.
  const std::vector<TReply> replies = RepliesFor(Discover("--via 127.0.0.1"), GetActualHttpPort());
  EXPECT_GE(replies.size(), 1u);
  EXPECT_EQ(quarn::DiscoveryResponder()->Answered(), 1);
  StopDiscoveryResponder();
  EXPECT_EQ(quarn::DiscoveryResponder(), nullptr);
  EXPECT_TRUE(OwnUdpSockets(gPort).empty());
  // Nothing answers once it has stopped (no other server of this process is running).
  StartDiscoveryResponder(cQuery, http.Port);
  EXPECT_EQ(RepliesFor(Discover("--via 127.0.0.1"), http.Port).size(), 1u);
  StopDiscoveryResponder();
  EXPECT_TRUE(RepliesFor(Discover("--via 127.0.0.1", 2.0), http.Port).empty());
}

}  // namespace
}  // namespace quarn
