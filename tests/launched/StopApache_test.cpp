// The launcher's stop through the launched server (real Apache and mod_quarn): the calls under
// way when the launcher is told to stop end and get their answers, on both engines, while new
// connections are refused; a call that cannot end is cut once the stop's bound has passed, and
// the stop still ends as documented.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/SystemXML.h"
#include "base/pvx_json.h"
#include "data/pvx_ZeosConnector.h"
#include "tests/mariadb/MariaDBTestServer.h"
#include "tests/support/ChildEnd.h"
#include "tests/support/ClientZip.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/LaunchedStores.h"
#include "tests/support/MariaDBStoreAccount.h"
#include "tests/support/RealPart.h"
#include "tests/support/ShippedObjects.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WebMethodAnswers.h"

namespace quarn {
namespace {

[[maybe_unused]] ::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

using test_support::Answer;
using test_support::ClientZip;
using test_support::Field;
using test_support::Records;
using test_support::Succeeded;
using test_support::TempDir;
using test_support::THttpAnswer;
using test_support::TLaunchedServer;
using namespace test_support::shipped;
using Clock = std::chrono::steady_clock;

enum class TEngine { Firebird, MySQL };

// The inode of the loopback TCP connection from AClientPort to AServerPort, as /proc/net/tcp
// lists it on the server's side; 0 when it is not listed.
unsigned long ServerSideSocket(int AServerPort, int AClientPort) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, state = 0;
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %*d %*d %lu", &localAddress,
                    &localPort, &remoteAddress, &remotePort, &state, &inode) == 6 &&
        static_cast<int>(localPort) == AServerPort && static_cast<int>(remotePort) == AClientPort && inode != 0)
      return inode;
  }
  return 0;
}

// Whether the process holds the socket AInode (it has accepted the connection).
bool ProcessHoldsSocket(pid_t APid, unsigned long AInode) {
  const std::string wanted = "socket:[" + std::to_string(AInode) + "]";
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(APid) + "/fd", ec)) {
    std::error_code linkError;
    if (std::filesystem::read_symlink(fd.path(), linkError).string() == wanted) return true;
  }
  return false;
}

// A call sent to the server all but its last ABytesHeld bytes, which Finish sends before it
// reads the answer: the call stays under way, its body still coming, as long as the test
// wishes.
class THeldCall {
 public:
  THeldCall(int APort, std::string ARequest, size_t ABytesHeld) : FPort(APort), FRequest(std::move(ARequest)) {
    FHeld = std::min(ABytesHeld, FRequest.size());
    FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{test_support::cLoopbackReceiveSeconds, 0};
    ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(APort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    socklen_t length = sizeof address;
    if (::getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      FClientPort = ntohs(address.sin_port);
    FSent = Send(0, FRequest.size() - FHeld);
  }
  ~THeldCall() {
    if (FSocket >= 0) ::close(FSocket);
  }
  THeldCall(const THeldCall&) = delete;
  THeldCall& operator=(const THeldCall&) = delete;

  // Whether what was to be sent went out.
  bool Sent() const { return FSent; }

  // Waits (bounded: two minutes, looked at every hundredth of a second) until the web
  // server's worker process under ALauncher has accepted the connection.
  bool WaitUntilAccepted(pid_t ALauncher) const {
    for (int look = 0; look < 12000; ++look) {
      const unsigned long inode = ServerSideSocket(FPort, FClientPort);
      const pid_t child = test_support::ApacheChild(ALauncher);
      if (inode != 0 && child > 0 && ProcessHoldsSocket(child, inode)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Sends the rest and reads the answer to its end (nothing when the server cut the call).
  THttpAnswer Finish() {
    THttpAnswer answer;
    if (FSocket < 0) return answer;
    Send(FRequest.size() - FHeld, FHeld);
    return ReadAnswer();
  }
  // Reads what the server sends until it closes the connection, without sending the rest.
  THttpAnswer ReadAnswer() {
    THttpAnswer answer;
    std::string text;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(FSocket, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    ::close(FSocket);
    FSocket = -1;
    const size_t split = text.find("\r\n\r\n");
    answer.Head = text.substr(0, split);
    if (split != std::string::npos) answer.Body = text.substr(split + 4);
    if (answer.Head.size() > 12) answer.Status = std::atoi(answer.Head.c_str() + 9);
    if (answer.Header("Transfer-Encoding") == "chunked") answer.Body = test_support::DecodeChunked(answer.Body);
    return answer;
  }

 private:
  bool Send(size_t AFrom, size_t ACount) const {
    size_t sent = 0;
    while (sent < ACount) {
      const ssize_t n = ::send(FSocket, FRequest.data() + AFrom + sent, ACount - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  int FPort = 0;
  std::string FRequest;
  size_t FHeld = 0;
  int FSocket = -1;
  int FClientPort = 0;
  bool FSent = false;
};

std::string PostRequest(int APort, const std::string& ATarget, const std::string& AContentType,
                        const std::string& ABody) {
  return "POST " + ATarget + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(APort) + "\r\nContent-Type: " +
         AContentType + "\r\nContent-Length: " + std::to_string(ABody.size()) + "\r\nConnection: close\r\n\r\n" +
         ABody;
}

// Waits (bounded: two minutes) until a new connection to the port is refused.
bool WaitUntilRefused(int APort) {
  for (int look = 0; look < 6000; ++look) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(APort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int result = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(s);
    if (result != 0 && error == ECONNREFUSED) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The launcher's exit status once it ends (bounded: ASeconds); -1 when it did not end.
int WaitForLauncherEnd(TLaunchedServer& AServer, int ASeconds) {
  int status = -1;
  if (test_support::WaitForChildEnd(AServer.Launcher, std::chrono::seconds(ASeconds), &status) != AServer.Launcher)
    return -1;
  AServer.Launcher = 0;
  return status;
}

// The processes that still run the server's web server configuration.
std::vector<pid_t> WebServerProcesses(const TLaunchedServer& AServer) {
  std::vector<pid_t> found;
  const std::string conf = AServer.Data + "/run/httpd.conf";
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string cmdline = test_support::ProcFile(process.path() / "cmdline");
    if (cmdline.find(std::string("-f") + '\0' + conf + '\0') != std::string::npos)
      found.push_back(std::stoi(process.path().filename().string()));
  }
  return found;
}

std::string FolderRecord(const std::string& AHRID, const std::string& AParent) {
  return "<ZEN_Folder><HRID>" + AHRID + "</HRID><FolderTypeGUID>" + cGenericFolderType +
         "</FolderTypeGUID><ParentFolderGUID>" + AParent + "</ParentFolderGUID></ZEN_Folder>";
}

// A script of one group of ACommands adds of ARecords folders each, under AParent.
std::string GroupOfAdds(const std::string& AName, const std::string& AParent, int ACommands, int ARecords) {
  std::string commands;
  for (int c = 0; c < ACommands; ++c) {
    std::string records;
    for (int r = 0; r < ARecords; ++r)
      records += FolderRecord(AName + "-" + std::to_string(c) + "-" + std::to_string(r), AParent);
    commands += "<Command><Operation>AddZEN_Folders</Operation><Records>" + records + "</Records></Command>";
  }
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ExecuteScript><SessionHandle>local</SessionHandle>"
         "<AtomicGroups><Group><HRID>" + AName + "</HRID><Commands>" + commands +
         "</Commands></Group></AtomicGroups></ExecuteScript>\n";
}

// Whether a script's answer says that its one group succeeded.
bool GroupSucceeded(const THttpAnswer& AAnswer) {
  if (AAnswer.Status != 200) return false;
  TXMLDocument document;
  document.SetValue(AAnswer.Body);
  const TXMLElement* groups = document.Children("AtomicGroups");
  return AAnswer.Status == 200 && document.ChildData("Success") == "true" && groups && groups->ChildCount() == 1 &&
         groups->ChildByIndex(0)->ChildData("Success") == "true";
}

// The engine's lock folder of a launched server, which its data folder's "firebird/lock" links
// to; empty when there is none.
std::string LockFolderOf(const TLaunchedServer& AServer) {
  std::error_code ec;
  const std::filesystem::path lock = std::filesystem::canonical(AServer.Data + "/firebird/lock", ec);
  return ec ? std::string() : lock.string();
}

std::set<std::string> FolderEntries(const std::string& AFolder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(AFolder, ec)) names.insert(e.path().filename().string());
  return names;
}

bool HoldsLockTable(const std::set<std::string>& AEntries) {
  return std::any_of(AEntries.begin(), AEntries.end(), [](const std::string& AName) { return AName.starts_with("fb_lock_"); });
}

// The system's Firebird tool on the store of a launched server, as the account of the web
// server's children, through the data folder's Firebird root and lock link (as a person would
// run it while the server runs), its statements sent while it runs. Ended with the object.
class TStoreTool {
 public:
  TStoreTool(const TLaunchedServer& AServer, const std::string& AOutput) : FOutput(AOutput) {
    const std::string database = AServer.StoreFile();
    int input[2];
    if (database.empty() || ::pipe2(input, O_CLOEXEC) != 0) return;
    FPid = test_support::StartFirebirdToolAsServerAccount(
        test_support::cFirebirdIsql, {"-q", "-user", "SYSDBA", database}, AServer.Data + "/firebird",
        AServer.Data + "/firebird/lock", AOutput, input[0]);
    ::close(input[0]);
    FInput = input[1];
  }
  ~TStoreTool() {
    if (FInput >= 0) ::close(FInput);
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
  }
  TStoreTool(const TStoreTool&) = delete;
  TStoreTool& operator=(const TStoreTool&) = delete;

  pid_t Pid() const { return FPid; }
  bool Send(const std::string& AStatements) const {
    return FInput >= 0 && ::write(FInput, AStatements.data(), AStatements.size()) == static_cast<ssize_t>(AStatements.size());
  }
  // Waits (bounded: two minutes) until the tool has a file of AFolder mapped: it has the
  // store open.
  bool WaitUntilMapped(const std::string& AFolder) const {
    for (int look = 0; look < 6000 && FPid > 0; ++look) {
      if (test_support::ProcFile("/proc/" + std::to_string(FPid) + "/maps").find(" " + AFolder + "/") != std::string::npos)
        return true;
      if (test_support::WaitForChildEnd(FPid, std::chrono::milliseconds(20)) == FPid) return false;
    }
    return false;
  }
  // Ends its input and waits (bounded: two minutes) for its end; its exit status, -1 when it
  // did not end.
  int End() {
    ::close(FInput);
    FInput = -1;
    int status = -1;
    if (test_support::WaitForChildEnd(FPid, std::chrono::seconds(120), &status) != FPid) return -1;
    FPid = -1;
    return status;
  }
  std::string Output() const { return test_support::ReadFile(FOutput); }

 private:
  std::string FOutput;
  pid_t FPid = -1;
  int FInput = -1;
};

// A stop leaves nothing of the engine's in its lock folder but the engine's start lock (no
// byte), and the link and the folder stay for the next start and for tools; the folder goes
// with the data folder.
TEST(StopLockFolderApacheTest, AStopLeavesOnlyTheStartLockAndTheFolderGoesWithTheData) {
  QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
  std::string lock;
  {
    TLaunchedServer server;
    ASSERT_TRUE(server.Start()) << server.Diagnostics();
    lock = LockFolderOf(server);
    ASSERT_FALSE(lock.empty()) << server.Diagnostics();
    std::unique_ptr<TJSONObject> read = Answer(server.Json("GetZEN_Folders", "{}"));
    ASSERT_TRUE(Succeeded(*read)) << JSON::Stringify(*read);
    EXPECT_TRUE(HoldsLockTable(FolderEntries(lock))) << lock;
    server.Stop();
    EXPECT_EQ(FolderEntries(lock), std::set<std::string>{"fb_init"}) << lock;
    EXPECT_TRUE(std::filesystem::is_symlink(server.Data + "/firebird/lock"));
    // Started again on it, the server serves.
    ASSERT_TRUE(server.Start()) << server.Diagnostics();
    EXPECT_EQ(LockFolderOf(server), lock);
    read = Answer(server.Json("GetZEN_Folders", "{}"));
    EXPECT_TRUE(Succeeded(*read)) << JSON::Stringify(*read);
  }
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(lock, ec)) << lock;
}

// A tool that has the store open through the data folder's link while the server stops keeps
// the lock folder whole: the launcher's end removes nothing under it, nor does the removal of
// a stopped server's lock folder (the tests' own), and the tool goes on reading the store.
TEST(StopLockFolderApacheTest, ALockFolderAToolUsesStaysThroughTheStop) {
  QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
  QUARN_REQUIRE_REAL_PART(::access(test_support::cFirebirdIsql, X_OK) == 0) << test_support::cFirebirdIsql;
  TempDir dir("quarn-stop-lock-");
  std::string lock;
  {
    TLaunchedServer server;
    ASSERT_TRUE(server.Start()) << server.Diagnostics();
    lock = LockFolderOf(server);
    ASSERT_FALSE(lock.empty()) << server.Diagnostics();
    TStoreTool tool(server, dir.Path() + "/tool.out");
    ASSERT_GT(tool.Pid(), 0);
    ASSERT_TRUE(tool.Send("SELECT 'BEFORE-' || COUNT(*) FROM RDB$DATABASE;\n"));
    ASSERT_TRUE(tool.WaitUntilMapped(lock)) << tool.Output();
    const std::set<std::string> before = FolderEntries(lock);
    ASSERT_TRUE(HoldsLockTable(before)) << lock;

    server.Stop();
    EXPECT_NE(server.LauncherOutput().find("Quarn has stopped."), std::string::npos) << server.Diagnostics();
    std::set<std::string> after = FolderEntries(lock);
    EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end())) << lock;
    test_support::RemoveLockFolderOf(server.Data);
    after = FolderEntries(lock);
    EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end())) << lock;

    ASSERT_TRUE(tool.Send("SELECT 'AFTER-' || COUNT(*) FROM RDB$DATABASE;\n"));
    const int status = tool.End();
    const std::string output = tool.Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << output;
    EXPECT_NE(output.find("BEFORE-1"), std::string::npos) << output;
    EXPECT_NE(output.find("AFTER-1"), std::string::npos) << output;
  }
  // Once the tool has ended, the folder goes with the data folder.
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(lock, ec)) << lock;
}

class StopApacheTest : public ::testing::TestWithParam<TEngine> {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
    std::string probe;
    QUARN_REQUIRE_REAL_PART(test_support::RunCommand("/usr/bin/python3 -c 'import zipfile'", probe) == 0) << probe;
    server_.Server = std::make_unique<TLaunchedServer>();
    if (GetParam() == TEngine::MySQL) {
      TMariaDBTestServer& db = TMariaDBTestServer::Shared();
      QUARN_REQUIRE_REAL_PART(db.Start()) << "no MariaDB server: " << db.StartError();
      server_.Account = test_support::CreateMariaDBStoreAccount(db, "quarn_stop");
      ASSERT_TRUE(test_support::UseMariaDBStore(Server(), server_.Account)) << Server().Settings();
    }
  }

  TLaunchedServer& Server() { return *server_.Server; }

  // The HRIDs of the folders under AParent, read page by page.
  std::map<std::string, int> FoldersUnder(const std::string& AParent) {
    std::map<std::string, int> hrids;
    std::string cursor;
    for (int page = 0; page < 500; ++page) {
      std::unique_ptr<TJSONObject> got = Answer(Server().Json(
          "GetZEN_Folders", "{\"Filter\":\"ParentFolderGUID = '" + AParent + "'\",\"InputCursor\":\"" + cursor + "\"}"));
      EXPECT_TRUE(Succeeded(*got)) << JSON::Stringify(*got);
      for (int i = 0; i < Records(*got).Count(); ++i) ++hrids[Field(Records(*got), i, "HRID")];
      if (JSONObjectToBoolean(test_support::MethodResult(*got), "MoreDataAvailable") != 1) break;
      cursor = JSONObjectToString(test_support::MethodResult(*got), "OutputCursor");
    }
    return hrids;
  }

  test_support::TStoreServer server_;
  TempDir dir_{"quarn-stop-apache-"};
};

// A long group of adds under way when the launcher gets SIGTERM, and a second call whose body
// is still coming: new connections are refused from then on, both calls end and get their whole
// answers, the launcher ends as a stop by a signal does, and every row of both groups is stored.
TEST_P(StopApacheTest, CallsUnderWayAtAStopGetTheirAnswersAndNewOnesAreRefused) {
  // A bound that no call here reaches, however busy the machine; the bodies may take their time.
  Server().ExtraArguments = {"--stop-timeout", "1800", "--body-timeout", "1800", "--timeout", "1800"};
  ASSERT_TRUE(Server().Start()) << Server().Diagnostics();
  std::unique_ptr<TJSONObject> top = Answer(Server().Json(
      "AddZEN_Folders", "{\"Records\":[{\"HRID\":\"Stop\",\"FolderTypeGUID\":\"" + std::string(cGenericFolderType) +
                            "\"}]}"));
  ASSERT_TRUE(Succeeded(*top)) << JSON::Stringify(*top);
  const std::string parent = test_support::FirstGUID(*top);
  constexpr int cCommands = 200, cRecords = 25;

  const int port = Server().Port;
  THeldCall running(port,
                    PostRequest(port, "/quarn/ExecuteScript", "application/zip",
                                ClientZip(dir_, {{"ExecuteScript.xml", GroupOfAdds("long", parent, cCommands, cRecords)}})),
                    0);
  THeldCall coming(port,
                   PostRequest(port, "/quarn/ExecuteScript", "application/zip",
                               ClientZip(dir_, {{"ExecuteScript.xml", GroupOfAdds("held", parent, 1, 3)}})),
                   1);
  ASSERT_TRUE(running.Sent() && coming.Sent());
  ASSERT_TRUE(running.WaitUntilAccepted(Server().Launcher)) << Server().Diagnostics();
  ASSERT_TRUE(coming.WaitUntilAccepted(Server().Launcher)) << Server().Diagnostics();

  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(Server().Launcher, SIGTERM), 0);
  EXPECT_TRUE(WaitUntilRefused(port)) << Server().Diagnostics();
  const THttpAnswer held = coming.Finish();
  const THttpAnswer answer = running.ReadAnswer();
  // How long the long call ran on after the signal, for the record.
  RecordProperty("LongCallEndedMsAfterTheSignal",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count()));
  EXPECT_TRUE(GroupSucceeded(answer)) << answer.Status << " " << answer.Body.substr(0, 2000);
  EXPECT_TRUE(GroupSucceeded(held)) << held.Status << " " << held.Body.substr(0, 2000);

  const int status = WaitForLauncherEnd(Server(), 600);
  ASSERT_NE(status, -1) << "the launcher did not end\n" << Server().Diagnostics();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << Server().Diagnostics();
  EXPECT_NE(Server().LauncherOutput().find("Quarn has stopped."), std::string::npos) << Server().Diagnostics();
  EXPECT_EQ(Server().LauncherOutput().find("were cut"), std::string::npos) << Server().Diagnostics();
  EXPECT_TRUE(WebServerProcesses(Server()).empty()) << Server().Diagnostics();

  // Started again: every row of both groups is there.
  Server().ExtraArguments.clear();
  ASSERT_TRUE(Server().Start()) << Server().Diagnostics();
  const std::map<std::string, int> stored = FoldersUnder(parent);
  int longRows = 0, heldRows = 0;
  for (const auto& [hrid, count] : stored) {
    EXPECT_EQ(count, 1) << hrid;
    longRows += hrid.rfind("long-", 0) == 0 ? 1 : 0;
    heldRows += hrid.rfind("held-", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(longRows, cCommands * cRecords);
  EXPECT_EQ(heldRows, 3);
}

INSTANTIATE_TEST_SUITE_P(Engines, StopApacheTest, ::testing::Values(TEngine::Firebird, TEngine::MySQL),
                         [](const ::testing::TestParamInfo<TEngine>& AInfo) {
                           return AInfo.param == TEngine::Firebird ? std::string("Firebird") : std::string("MySQL");
                         });

// How a stop that cannot wait for a call ends it: the bound passes, the bound is 0, or the
// launcher is told a second time.
struct TCutCase {
  const char* Name;
  const char* StopTimeout;
  bool SecondSignal;
  // What the launcher says when it cuts the call.
  const char* Said;
};

class StopCutApacheTest : public ::testing::TestWithParam<TCutCase> {};

// A call whose body never comes (the web server would wait half an hour for it) under way at
// SIGTERM: the launcher cuts it once the bound has passed (a bound of one second), at once
// (a bound of 0), or at a second signal while it waits (a bound of half an hour), says so,
// and ends as a stop by a signal does, with nothing of the web server left.
TEST_P(StopCutApacheTest, ACallThatCannotEndIsCut) {
  QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
  const TCutCase& c = GetParam();
  TLaunchedServer server;
  server.ExtraArguments = {"--stop-timeout", c.StopTimeout, "--body-timeout", "1800", "--timeout", "1800"};
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  const std::string body = "{\"Records\":[]}";
  THeldCall endless(server.Port, PostRequest(server.Port, "/quarn/?cls=json&jsonmethod=GetZEN_Folders",
                                             "application/json", body + std::string(1000, ' ')),
                    1000);
  ASSERT_TRUE(endless.Sent());
  ASSERT_TRUE(endless.WaitUntilAccepted(server.Launcher)) << server.Diagnostics();

  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(server.Launcher, SIGTERM), 0);
  if (c.SecondSignal) {
    // Once the launcher waits for the call (bounded: two minutes), it is told again.
    bool waiting = false;
    for (int look = 0; look < 6000 && !waiting; ++look) {
      waiting = server.LauncherOutput().find("New connections are refused;") != std::string::npos;
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(waiting) << server.Diagnostics();
    ASSERT_EQ(::kill(server.Launcher, SIGTERM), 0);
  }
  const int status = WaitForLauncherEnd(server, 120);
  ASSERT_NE(status, -1) << "the launcher did not end\n" << server.Diagnostics();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << server.Diagnostics();
  // How long the launcher took after the signal, for the record.
  RecordProperty("LauncherEndedMsAfterTheSignal",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count()));
  const std::string said = server.LauncherOutput();
  EXPECT_NE(said.find(c.Said), std::string::npos) << said;
  EXPECT_NE(said.find("Quarn has stopped."), std::string::npos) << said;
  EXPECT_EQ(endless.ReadAnswer().Status, 0);
  EXPECT_TRUE(WebServerProcesses(server).empty()) << server.Diagnostics();
  // The child still in the call ended about a second after the cut: before the web server's
  // own reclaim, which signals a child again three seconds after the cut and kills it at nine,
  // had to say that it still did not exit.
  const std::string log = test_support::ReadFile(server.Data + "/run/error.log");
  EXPECT_EQ(log.find("still did not exit"), std::string::npos) << log;
  // The killed child's engine left its lock files: the launcher removed them at its end, all
  // but the engine's start lock.
  EXPECT_EQ(FolderEntries(LockFolderOf(server)), std::set<std::string>{"fb_init"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopCutApacheTest,
    ::testing::Values(TCutCase{"BoundPassed", "1", false, "quarn-server: the calls still under way after 1 s were cut."},
                      TCutCase{"NoBound", "0", false, "Stopping Quarn...\nQuarn has stopped."},
                      TCutCase{"SecondSignal", "1800", true, "Cutting the calls under way..."}),
    [](const ::testing::TestParamInfo<TCutCase>& AInfo) { return std::string(AInfo.param.Name); });

// A group of a script under way at the stop, its first command's folder added and its second
// waiting for a row that another session of the database holds locked (the server gives up on a
// row after ten seconds, and tries a group three times): the stop's bound (one second) cuts it,
// and the launcher ends while the row is still held, without the web server's own reclaim having
// had to say that its child still did not exit. What was committed before stays; the cut group's
// uncommitted add is rolled back.
TEST(StopCutMariaDBApacheTest, ACutCallsTransactionRollsBackAndWhatWasCommittedStays) {
  QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
  std::string probe;
  QUARN_REQUIRE_REAL_PART(test_support::RunCommand("/usr/bin/python3 -c 'import zipfile'", probe) == 0) << probe;
  TMariaDBTestServer& db = TMariaDBTestServer::Shared();
  QUARN_REQUIRE_REAL_PART(db.Start()) << "no MariaDB server: " << db.StartError();
  test_support::TStoreServer store;
  store.Server = std::make_unique<TLaunchedServer>();
  store.Account = test_support::CreateMariaDBStoreAccount(db, "quarn_stopcut");
  TLaunchedServer& server = *store.Server;
  ASSERT_TRUE(test_support::UseMariaDBStore(server, store.Account)) << server.Settings();
  server.ExtraArguments = {"--stop-timeout", "1"};
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  std::unique_ptr<TJSONObject> added = Answer(server.Json(
      "AddZEN_Folders", "{\"Records\":[{\"HRID\":\"Kept\",\"FolderTypeGUID\":\"" + std::string(cGenericFolderType) +
                            "\"}]}"));
  ASSERT_TRUE(Succeeded(*added)) << JSON::Stringify(*added);
  const std::string kept = test_support::FirstGUID(*added);

  // The row of the committed folder, held by a transaction of another session.
  std::unique_ptr<TZConnection> holder =
      CreateZeosConnection("mysql", db.Location(), db.User(), db.Password(), store.Account.Database);
  holder->ExecuteDirect("START TRANSACTION");
  holder->ExecuteDirect("UPDATE ZEN_Folder SET HRID = HRID WHERE GUID = '" + kept + "'");

  const std::string script =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ExecuteScript><SessionHandle>local</SessionHandle><AtomicGroups>"
      "<Group><HRID>cut</HRID><Commands><Command><Operation>AddZEN_Folders</Operation><Records>"
      "<ZEN_Folder><HRID>Cut-Added</HRID><FolderTypeGUID>" + std::string(cGenericFolderType) +
      "</FolderTypeGUID></ZEN_Folder></Records></Command><Command><Operation>UpdateZEN_Folders</Operation><Records><ZEN_Folder><GUID>" + kept +
      "</GUID><HRID>Kept-Renamed</HRID><FolderTypeGUID>" + cGenericFolderType +
      "</FolderTypeGUID></ZEN_Folder></Records></Command></Commands></Group></AtomicGroups></ExecuteScript>\n";
  TempDir dir("quarn-stop-cut-");
  THeldCall group(server.Port,
                  PostRequest(server.Port, "/quarn/ExecuteScript", "application/zip",
                              ClientZip(dir, {{"ExecuteScript.xml", script}})),
                  0);
  ASSERT_TRUE(group.Sent());
  // The server's sessions: all of them, or those whose update waits (bounded: two minutes).
  const auto sessions = [&](const std::string& ACondition) {
    return std::stoi(db.QueryAsRoot("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '" +
                                    store.Account.User + "'" + ACondition)
                         .at(0));
  };
  const auto waiting = [&] { return sessions(" AND STATE = 'Updating' AND INFO LIKE 'update ZEN_Folder %'"); };
  bool waited = false;
  for (int look = 0; look < 6000 && !waited; ++look) {
    waited = waiting() > 0;
    if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(waited) << group.ReadAnswer().Body.substr(0, 2000) << "\n" << server.Diagnostics();

  ASSERT_EQ(::kill(server.Launcher, SIGTERM), 0);
  const int status = WaitForLauncherEnd(server, 120);
  // Only now is the row let go; the cut group's session, its client gone, then ends (bounded:
  // two minutes) and its transaction with it.
  holder->ExecuteDirect("ROLLBACK");
  holder.reset();
  bool ended = false;
  for (int look = 0; look < 6000 && !ended; ++look) {
    ended = sessions("") == 0;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(status, -1) << "the launcher did not end\n" << server.Diagnostics();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << server.Diagnostics();
  EXPECT_NE(server.LauncherOutput().find("the calls still under way after 1 s were cut."), std::string::npos)
      << server.Diagnostics();
  EXPECT_EQ(group.ReadAnswer().Status, 0);
  EXPECT_TRUE(ended) << "the cut group's session is still open";
  const std::string log = test_support::ReadFile(server.Data + "/run/error.log");
  EXPECT_EQ(log.find("still did not exit"), std::string::npos) << log;

  server.ExtraArguments.clear();
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  std::unique_ptr<TJSONObject> folders = Answer(server.Json(
      "GetZEN_Folders", "{\"Filter\":\"HRID = 'Kept' OR HRID = 'Kept-Renamed' OR HRID = 'Cut-Added'\"}"));
  ASSERT_TRUE(Succeeded(*folders)) << JSON::Stringify(*folders);
  ASSERT_EQ(Records(*folders).Count(), 1) << JSON::Stringify(*folders);
  EXPECT_EQ(Field(Records(*folders), 0, "HRID"), "Kept");
}

}  // namespace
}  // namespace quarn
