// Large request bodies of callers not known yet, through the stand-alone launcher, a real
// Apache and mod_quarn: a sender address holds a bounded share of what it has sent, a body
// past that share (or past a quarter of what the data volume has free) is refused as soon as
// it is spooled, not when it has come whole (an upload's content as well), and a body that
// first comes quickly and then trickles is cut off at the body deadline's maximum. What
// unknown senders hold never turns away a caller whose session passes, and behind a trusted
// proxy the client it forwards is the sender. The senders not known yet hold one share of the
// volume together, whatever their addresses; known callers hold shares by organisation. A
// sender address holds at most a quarter of the request threads (not under "None"). A call
// whose body comes chunked keeps its connection alive as one whose length is announced.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/SystemExt.h"
#include "server/RequestBody.h"
#include "server/SenderWorkers.h"
#include "tests/support/ClientZip.h"
#include "tests/support/IdentityServerTest.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/RealPart.h"
#include "tests/support/ShippedObjects.h"
#include "tests/support/SmallDataVolume.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

using test_support::TLaunchedServer;
using test_support::TServerOnSmallVolume;
using test_support::TempDir;

const std::string cJsonCall = "/quarn/?cls=json&jsonmethod=GetZEN_Folders";

// A connection to the server from a loopback address of its own choosing (127.0.0.x), that
// sends the head of a call (JSON unless said otherwise) announcing AAnnounced bytes and as
// much of the body as it is given, and reads the answer with a bounded wait.
class TBodySender {
 public:
  TBodySender(int APort, const std::string& AFrom, uint64_t AAnnounced, const std::string& ATarget = cJsonCall,
              const std::string& AContentType = "application/json", const std::string& AHeaders = {})
      : TBodySender(APort, AFrom) {
    Send("POST " + ATarget + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(APort) +
         "\r\nContent-Type: " + AContentType + "\r\nContent-Length: " + std::to_string(AAnnounced) +
         "\r\nConnection: close\r\n" + AHeaders + "\r\n");
  }
  // A connection that has sent nothing yet.
  static std::unique_ptr<TBodySender> Connect(int APort, const std::string& AFrom) {
    return std::unique_ptr<TBodySender>(new TBodySender(APort, AFrom));
  }
  // A connection that has sent only part of a request's headers.
  static std::unique_ptr<TBodySender> SlowHead(int APort, const std::string& AFrom) {
    std::unique_ptr<TBodySender> sender(new TBodySender(APort, AFrom));
    sender->Send("GET /quarn/x?cls=test HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: a");
    return sender;
  }
  ~TBodySender() { ::close(FSocket); }
  TBodySender(const TBodySender&) = delete;
  TBodySender& operator=(const TBodySender&) = delete;

  // Sends the bytes; false when the server no longer takes them.
  bool Send(const std::string& ABytes) {
    for (size_t sent = 0; Connected && sent < ABytes.size();) {
      const ssize_t n = ::send(FSocket, ABytes.data() + sent, ABytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return Connected;
  }
  // Whether the server has answered or closed the connection (looked at without waiting).
  bool Ended() {
    char byte;
    const ssize_t n = ::recv(FSocket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
  // Whether the server answers or closes the connection within ALimit (woken as it does).
  bool EndsWithin(std::chrono::milliseconds ALimit) {
    const auto end = std::chrono::steady_clock::now() + ALimit;
    for (;;) {
      if (Ended()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{FSocket, POLLIN | POLLRDHUP, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }
  // One whole answer: as long as its Content-Length says, to its last chunk, or until the
  // server closes (or 60 s pass without a byte). What follows it stays unread.
  std::string AnswerOfOne() {
    std::string text;
    char byte;
    size_t head = std::string::npos, length = 0;
    bool chunked = false, counted = false;
    for (;;) {
      if (head != std::string::npos) {
        if (counted && text.size() >= head + 4 + length) break;
        if (chunked && text.size() >= head + 7 && text.compare(text.size() - 7, 7, "\r\n0\r\n\r\n") == 0) break;
      }
      if (::recv(FSocket, &byte, 1, 0) != 1) break;
      text.push_back(byte);
      if (head == std::string::npos && text.size() >= 4 && text.compare(text.size() - 4, 4, "\r\n\r\n") == 0) {
        head = text.size() - 4;
        std::string lower = text;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const size_t at = lower.find("\r\ncontent-length:");
        counted = at != std::string::npos;
        if (counted) length = std::strtoull(text.c_str() + at + 17, nullptr, 10);
        chunked = lower.find("\r\ntransfer-encoding: chunked") != std::string::npos;
      }
    }
    return text;
  }
  // The answer read until the server closes (or 60 s pass without a byte).
  std::string Answer() {
    std::string text;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(FSocket, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

  bool Connected = false;

 private:
  TBodySender(int APort, const std::string& AFrom) {
    FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{60, 0};
    ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(FSocket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, AFrom.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(APort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Connected = ::bind(FSocket, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                ::connect(FSocket, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }

  int FSocket = -1;
};

// The start of a JSON call of AAnnounced bytes (leading blanks, which JSON allows), its
// first AChunk bytes, and the whole of it.
std::string BodyStart(size_t AChunk) { return std::string(AChunk, ' '); }
std::string WholeBody(size_t ASize, const std::string& ASession = "local") {
  const std::string call = "{\"Filter\":\"\",\"SessionHandle\":\"" + ASession + "\"}";
  return std::string(ASize - call.size(), ' ') + call;
}
// The rest of a call of AAnnounced bytes whose first ASent bytes went as BodyStart.
std::string BodyRest(size_t AAnnounced, size_t ASent, const std::string& ASession = "local") {
  return WholeBody(AAnnounced, ASession).substr(ASent);
}

constexpr size_t cPastMemory = size_t(2) << 20;  // spooled, not kept in memory
const std::string cRefusal = std::string(cSpoolRefusedMessage);

// Sends bodies of ASizes from 127.0.0.1, each but its last 100 bytes (a sender holds what it
// has sent), and keeps them held until a whole call of AProbe bytes from that address is
// refused (a bounded number of tries). The server takes connections in its own time: a probe
// it takes before a held body has that body refused in its place, so a held body the server
// has answered is sent again.
bool HoldBodies(int APort, const std::vector<uint64_t>& ASizes, uint64_t AProbe,
                std::vector<std::unique_ptr<TBodySender>>& AHeld) {
  AHeld.resize(ASizes.size());
  for (int i = 0; i < 50; ++i) {
    for (size_t k = 0; k < ASizes.size(); ++k) {
      if (AHeld[k] && !AHeld[k]->Ended()) continue;
      AHeld[k] = std::make_unique<TBodySender>(APort, "127.0.0.1", ASizes[k]);
      if (!AHeld[k]->Connected || !AHeld[k]->Send(BodyStart(ASizes[k] - 100))) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    TBodySender call(APort, "127.0.0.1", AProbe);
    call.Send(WholeBody(AProbe));  // a refusal may come before the whole body is sent
    if (call.Answer().find(cRefusal) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// Whether a body from AFrom announcing AAnnounced is refused as soon as its start is spooled
// (its answer waited for a few seconds at most; one not answered by then is let go).
bool RefusedAtOnce(int APort, const std::string& AFrom, uint64_t AAnnounced, const std::string& AHeaders = {}) {
  TBodySender probe(APort, AFrom, AAnnounced, cJsonCall, "application/json", AHeaders);
  if (!probe.Connected) return false;
  probe.Send(BodyStart(cPastMemory));
  return probe.EndsWithin(std::chrono::seconds(5)) && probe.Answer().find(cRefusal) != std::string::npos;
}

// The spool files of request bodies that the server's processes hold open now.
size_t OpenSpoolFiles(const TLaunchedServer& AServer) {
  size_t n = 0;
  for (const pid_t pid : test_support::Descendants(AServer.Launcher)) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::error_code link;
      const std::string target = std::filesystem::read_symlink(it->path(), link).string();
      if (!link && target.find("/FileCache/Bodies/") != std::string::npos) ++n;
    }
  }
  return n;
}

// While one sender holds a large body, a second large body of the same address is refused as
// soon as it is spooled, in the call's own form, whatever else it would have sent; a body of
// another address is read whole; once the first sender has gone, its address sends a body
// of that size again.
TEST(RequestBodiesApacheTest, ASenderAddressHoldsABoundedShareOfSpooledBodies) {
  QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
  TLaunchedServer server;
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  const uint64_t held = 100000000;    // the most a web method takes
  const uint64_t second = 40000000;  // with the first, past what one address may hold
  static_assert(100000000 + 40000000 > cSpooledBytesPerSender && 40000000 < cSpooledBytesPerSender);

  std::vector<std::unique_ptr<TBodySender>> first;
  ASSERT_TRUE(HoldBodies(server.Port, {held}, second, first)) << server.Diagnostics();
  // The refusal in each binding's form: a JSON error, a SOAP fault.
  struct TCall {
    std::string Target, ContentType, Form;
  };
  const std::vector<TCall> calls = {{cJsonCall, "application/json", "\"__errorcode__\":\"503\""},
                                    {"/quarn/?cls=soap", "text/xml", "FaultString>" + cRefusal}};
  for (const auto& c : calls) {
    SCOPED_TRACE(c.Target);
    TBodySender refused(server.Port, "127.0.0.1", second, c.Target, c.ContentType);
    refused.Send(BodyStart(cPastMemory));
    const std::string answer = refused.Answer();
    EXPECT_NE(answer.find(cRefusal), std::string::npos) << answer.substr(0, 600);
    EXPECT_NE(answer.find(c.Form), std::string::npos) << answer.substr(0, 900);
  }
  {
    TBodySender other(server.Port, "127.0.0.2", second);
    ASSERT_TRUE(other.Send(WholeBody(second)));
    const std::string answer = other.Answer();
    EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer.substr(0, 600);
    EXPECT_EQ(answer.find(cRefusal), std::string::npos) << answer.substr(0, 600);
  }
  first.clear();
  // The server lets the first body go as soon as it sees the connection closed (a bounded
  // number of tries while it does).
  std::string answer;
  for (int i = 0; i < 20; ++i) {
    TBodySender again(server.Port, "127.0.0.1", second);
    ASSERT_TRUE(again.Send(WholeBody(second)));
    answer = again.Answer();
    if (answer.find(cRefusal) == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer.substr(0, 600);
  EXPECT_EQ(answer.find(cRefusal), std::string::npos) << answer.substr(0, 600);
}

// Files written from a body before its sender is known (an upload's content and its large
// form fields, the files of a script, whose session is inside) count against the sender's
// share as a spooled body does.
// While one address holds two large bodies (together just under its share), a large upload
// or script of that address is refused as soon as its files pass what a small body holds, in
// each handler's form; the same body of another address is read.
TEST(RequestBodiesApacheTest, FilesWrittenFromABodyCountAgainstTheSendersShare) {
  QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
  TLaunchedServer server;
  // The handlers take bodies of 5 MiB (the default is 1 MiB).
  server.AddToApplicationIni("PostLimits", "uplS3=5242880\nupxy=5242880\nExecuteScript=5242880\n");
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  const uint64_t first = 100000000, second = 33000000, body = 2000000, probe = 2000000;
  static_assert(first + second < cSpooledBytesPerSender && first + second + body > cSpooledBytesPerSender);
  static_assert(body > cSmallBodyHoldBytes && body * 3 / 4 > cSmallBodyHoldBytes && probe > cBodyKeptInMemoryBytes);
  std::vector<std::unique_ptr<TBodySender>> held;
  ASSERT_TRUE(HoldBodies(server.Port, {first, second}, probe, held)) << server.Diagnostics();

  const std::string boundary = "----held-upload-boundary-5Qx";
  const auto part = [&boundary](const std::string& AName, const std::string& AFileName) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + AName + "\"; filename=\"" + AFileName +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  };
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const std::string multipart = "multipart/form-data; boundary=" + boundary;
  struct TCase {
    std::string Target, ContentType, Head, Tail, Form;  // Form: how the refusal shows beside its text
  };
  const std::vector<TCase> cases = {
      {"/quarn/?cls=upl&cbf=uploaded&upid=u1", multipart, part("PVX$UPLOADCONTENT", "a.bin"), tail,
       "window.top.window.uploaded(\"u1\",false,"},
      {"/quarn/?cls=uplS3", multipart, part("PVX$UPLOADCONTENT", "a.bin"), tail, "HTTP/1.1 503"},
      {"/quarn/?cls=upxy&cbf=uploaded&upid=u1", multipart, part("PVX$UPLOADCONTENT", "a.bin"), tail,
       "window.top.window.uploaded(\"u1\",false,"},
      {"/quarn/ExecuteScript", "application/zip", "PK", "", "<Success>false</Success>"},
      {"/quarn/ExecuteScript", multipart, part("file", "ExecuteScript.xml"), tail, "<Success>false</Success>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Target + " " + c.ContentType);
    {
      TBodySender refused(server.Port, "127.0.0.1", body, c.Target, c.ContentType);
      ASSERT_TRUE(refused.Connected);
      refused.Send(c.Head + std::string(body * 3 / 4, 'x'));
      const std::string answer = refused.Answer();
      EXPECT_NE(answer.find(cRefusal), std::string::npos) << answer.substr(0, 900);
      EXPECT_NE(answer.find(c.Form), std::string::npos) << answer.substr(0, 900);
    }
    TBodySender other(server.Port, "127.0.0.2", body, c.Target, c.ContentType);
    ASSERT_TRUE(other.Send(c.Head + std::string(body - c.Head.size() - c.Tail.size(), 'x') + c.Tail));
    const std::string answer = other.Answer();
    EXPECT_NE(answer.find("HTTP/1.1 "), std::string::npos) << answer.substr(0, 600);
    EXPECT_EQ(answer.find(cRefusal), std::string::npos) << answer.substr(0, 600);
  }
  // Form fields count as the content does: past a few KiB they go to a file of their own,
  // held as the content's is (before, every field stayed in memory, outside every bound).
  std::string fields;
  for (int i = 0; i < 4; ++i)
    fields += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"field" + std::to_string(i) +
              "\"\r\n\r\n" + std::string(500000, 'f') + "\r\n";
  fields += "--" + boundary + "--\r\n";
  for (const std::string target : {"/quarn/?cls=upl&cbf=uploaded&upid=u1", "/quarn/?cls=uplS3"}) {
    SCOPED_TRACE(target + " with form fields alone");
    {
      TBodySender refused(server.Port, "127.0.0.1", fields.size(), target, multipart);
      ASSERT_TRUE(refused.Connected);
      refused.Send(fields.substr(0, fields.size() * 3 / 4));
      const std::string answer = refused.Answer();
      EXPECT_NE(answer.find(cRefusal), std::string::npos) << answer.substr(0, 900);
    }
    TBodySender other(server.Port, "127.0.0.2", fields.size(), target, multipart);
    ASSERT_TRUE(other.Send(fields));
    const std::string answer = other.Answer();
    EXPECT_NE(answer.find("HTTP/1.1 "), std::string::npos) << answer.substr(0, 600);
    EXPECT_EQ(answer.find(cRefusal), std::string::npos) << answer.substr(0, 600);
  }
}

// On a data volume with little free space, spooled bodies take at most a quarter of it: a
// body announcing more is refused as soon as it is spooled, and the volume keeps what it had
// free; a smaller one is read whole.
TEST(RequestBodiesApacheTest, SpooledBodiesTakeAtMostAQuarterOfTheVolumesFreeSpace) {
  QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
  QUARN_REQUIRE_REAL_PART(::geteuid() == 0) << "mounting a volume of its own needs root";
  TServerOnSmallVolume volume("400m");
  QUARN_REQUIRE_REAL_PART(volume.Mounted) << "cannot mount a tmpfs: " << volume.MountError;
  TLaunchedServer& server = volume.Server;
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  ASSERT_GT(volume.Fill(), 0u);
  ASSERT_TRUE(volume.Leave(uint64_t(100) << 20));
  struct TCase {
    std::string Name;
    uint64_t Announced;
    bool Refused;
  };
  const std::vector<TCase> cases = {
      {"a third of the free space", uint64_t(34) << 20, true},
      {"a sixth of the free space", uint64_t(17) << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TBodySender sender(server.Port, "127.0.0.1", c.Announced);
    ASSERT_TRUE(sender.Connected);
    if (c.Refused) {
      sender.Send(BodyStart(cPastMemory));
    } else {
      ASSERT_TRUE(sender.Send(WholeBody(c.Announced)));
    }
    const std::string answer = sender.Answer();
    EXPECT_EQ(answer.find(cRefusal) != std::string::npos, c.Refused) << answer.substr(0, 600);
    EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer.substr(0, 600);
  }
}

// A body that comes quickly at first (which extends the body deadline by a second for every
// 500 bytes) and then trickles a byte now and then is cut off at the deadline's maximum: 30
// times the first deadline (here 1 s), not after the hours its first bytes bought.
TEST(RequestBodiesApacheTest, ATricklingBodyIsCutOffAtTheBodyDeadlinesMaximum) {
  QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
  TLaunchedServer server;
  server.ExtraArguments = {"--body-timeout", "1"};
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  // 400 KB at once buy 800 s; the maximum is 30 s.
  TBodySender sender(server.Port, "127.0.0.1", 1000000);
  ASSERT_TRUE(sender.Connected);
  ASSERT_TRUE(sender.Send(BodyStart(400000)));
  // A byte every 5 s for up to 120 s (bounded), until the server has done with the body (its
  // answer or close ends the wait at once).
  bool cut = false;
  for (int i = 0; i < 24 && !cut; ++i) cut = sender.EndsWithin(std::chrono::seconds(5)) || !sender.Send(" ");
  EXPECT_TRUE(cut) << "the body was still read after 120 s";
}

// Eight connections of four addresses (127.0.0.2 to .5) announce half of what an address may
// hold each, send only the first 1.1 MB of it and stay; then, beside them, the calls of a
// caller whose session (ASession) passes, sent from 127.0.0.1: a small script (the session
// inside), a 22-byte release to ARelease, an image, a large file upload and a large web-method
// body (the session first), then a small anonymous upload and a large anonymous body of an
// address that holds two of them. None is refused for what the held bodies hold; they are
// still held afterwards, each with its spool file.
void ExpectServedBesideHeldBodies(const TLaunchedServer& AServer, const std::string& ASession,
                                  const std::string& ARelease) {
  const uint64_t announced = cSpooledBytesPerSender / 2;
  const size_t sent = 1100000;
  static_assert(sent > cBodyKeptInMemoryBytes);
  const std::vector<std::string> addresses = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  std::vector<std::unique_ptr<TBodySender>> held(2 * addresses.size());
  for (size_t k = 0; k < held.size(); ++k) {
    held[k] = std::make_unique<TBodySender>(AServer.Port, addresses[k / 2], announced);
    ASSERT_TRUE(held[k]->Connected && held[k]->Send(BodyStart(sent))) << AServer.Diagnostics();
  }
  // The server has taken them all once each has its spool file (a bounded wait).
  for (int i = 0; i < 100 && OpenSpoolFiles(AServer) < held.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(OpenSpoolFiles(AServer), held.size()) << AServer.Diagnostics();
  for (const auto& h : held) ASSERT_FALSE(h->Ended());

  TempDir dir("quarn-held-bodies-");
  const std::string script = test_support::ClientZip(
      dir, {{"ExecuteScript.xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ExecuteScript><SessionHandle>" +
                                      ASession + "</SessionHandle><AtomicGroups></AtomicGroups></ExecuteScript>\n"}});
  const std::string boundary = "----known-upload-boundary-7Tz";
  const auto upload = [&boundary](size_t ASize) {
    return "--" + boundary +
           "\r\nContent-Disposition: form-data; name=\"PVX$UPLOADCONTENT\"; filename=\"known.bin\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" +
           std::string(ASize, 'k') + "\r\n--" + boundary + "--\r\n";
  };
  const std::string multipart = "multipart/form-data; boundary=" + boundary;
  // A JSON call of ASize bytes whose session, when it names one, comes first.
  const auto call = [&ASession](size_t ASize, bool AWithSession) {
    const std::string head =
        AWithSession ? "{\"SessionHandle\":\"" + ASession + "\",\"Filter\":\"\"" : std::string("{\"Filter\":\"\"");
    return head + std::string(ASize - head.size() - 1, ' ') + "}";
  };
  const std::string emptyZip = std::string("PK\x05\x06", 4) + std::string(18, '\0');  // 22 bytes
  struct TCase {
    std::string Name, From, Target, ContentType, Body, Answer;  // Answer: what the answer holds
  };
  const std::vector<TCase> cases = {
      {"a known caller's small script", "127.0.0.1", "/quarn/ExecuteScript", "application/zip", script,
       "<Message>No valid atomic groups found in script.</Message>"},
      {"a small release", "127.0.0.1", ARelease, "application/zip", emptyZip, "HTTP/1.1 200"},
      {"a known caller's image", "127.0.0.1", "/quarn/UploadImage?sessionhandle=" + ASession + "&key=held-bodies.png",
       "application/octet-stream", std::string(300000, 'i'), "\r\n\r\nOK"},
      {"a known caller's large file upload", "127.0.0.1",
       "/quarn/?cls=upl&cbf=uploaded&upid=u1&SessionID=" + ASession, multipart, upload(3000000), "uploaded(\"u1\","},
      {"a known caller's large web-method body", "127.0.0.1", cJsonCall, "application/json", call(3000000, true),
       "HTTP/1.1 200"},
      {"a small anonymous upload", "127.0.0.1", "/quarn/?cls=uplS3", multipart, upload(100000), "HTTP/1.1 "},
      {"a large body of an address that holds two", "127.0.0.2", cJsonCall, "application/json",
       call(3000000, false), "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TBodySender sender(AServer.Port, c.From, c.Body.size(), c.Target, c.ContentType);
    ASSERT_TRUE(sender.Connected);
    ASSERT_TRUE(sender.Send(c.Body));
    const std::string answer = sender.Answer();
    EXPECT_EQ(answer.find(cRefusal), std::string::npos) << answer.substr(0, 900);
    EXPECT_NE(answer.find(c.Answer), std::string::npos) << answer.substr(0, 900);
  }
  // The held bodies are still held, each with its spool file.
  for (const auto& h : held) EXPECT_FALSE(h->Ended());
  EXPECT_EQ(OpenSpoolFiles(AServer), held.size());
}

// The anonymous bound turned against signed-in callers (ExpectServedBesideHeldBodies), under
// the access control "None", where the session "local" passes for a caller on this machine:
// the unknown senders hold what they sent, no more, and the calls beside them are served.
TEST(RequestBodiesApacheTest, UnknownSendersHoldWhatTheySentAndNeverTurnAwayKnownCallers) {
  QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
  TLaunchedServer server;
  server.ExtraArguments = {"--threads", "40"};  // the held connections leave threads to the others
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  ExpectServedBesideHeldBodies(server, "local", "/quarn/ReleaseItemRevision?sessionhandle=local");
  // The image is stored whole.
  EXPECT_EQ(test_support::ReadFile(server.Data + "/Data/Files/Images/held-bodies.png"), std::string(300000, 'i'));
}

// The same under "IDSClient", with a user signed in on the identity service: the anonymous
// release names no session before its body (its description would), and is small.
class HeldBodiesBesideSignedInUsersTest : public test_support::TIdentityServerTest {
 protected:
  static void SetUpTestSuite() {
    StartSuiteServer([](TLaunchedServer& AServer) -> std::string {
      AServer.ExtraArguments = {"--threads", "40"};
      return AServer.StartWithIdentityServices(Peer().IdentityURL(), Peer().SecurityURL()) ? ""
                                                                                         : "the server did not start";
    });
  }
};

TEST_F(HeldBodiesBesideSignedInUsersTest, UnknownSendersNeverTurnAwayASignedInUser) {
  const std::string session = SeedSignedInUser("0B0D0000-0000-4000-8000-0000000000A1", "Held",
                                               "0B0D0000-0000-4000-8000-0000000000A2", "hana", "Hana Held");
  ASSERT_FALSE(session.empty());
  ExpectServedBesideHeldBodies(Server(), session, "/quarn/ReleaseItemRevision");
}

// Known callers hold a share of the data volume too, counted by organisation: on a volume
// with about 200 MB free, under "IDSClient" with users of two organisations, and beside what
// unknown senders hold.
class KnownCallersOnASmallVolumeTest : public test_support::TServicesPeerTest {
 protected:
  // An active account and an active user of it on the identity service; a new session of the
  // user (empty, with the failure recorded, when none came).
  static std::string SignedIn(const std::string& AAccountId, const std::string& AAccountName,
                              const std::string& AUserId, const std::string& AUserName) {
    Seed("/identity/account", "{\"AccountId\":\"" + AAccountId + "\",\"AccountName\":\"" + AAccountName +
                                  "\",\"Parameters\":{\"IsActive\":\"True\"}}");
    Seed("/identity/user", "{\"UserId\":\"" + AUserId + "\",\"UserName\":\"" + AUserName +
                               "\",\"Password\":\"pw\",\"AccountId\":\"" + AAccountId + "\",\"FullName\":\"" +
                               AUserName + "\",\"Organisation\":\"" + AAccountName +
                               "\",\"Parameters\":{\"IsActive\":\"True\"}}");
    const std::string session = Seed("/identity/session", "{\"user\":\"" + AUserId + "\"}", "session");
    EXPECT_FALSE(session.empty()) << "no session for " << AUserName;
    return session;
  }
};

// A user of one organisation sends an image announcing 400 MB and then sends what the server
// takes of it (at most all but 2 MB of the free space), then nothing: it is refused at once,
// for its caller's share, and another organisation's 5 MB image is stored beside it. An image
// within the share, held unfinished, keeps a second one of the same organisation (another
// user) out, and leaves the other organisation room for one as large; the held one is still
// held, and once it goes, its organisation sends one again.
TEST_F(KnownCallersOnASmallVolumeTest, OneCallerNeverLeavesAnotherOrganisationWithoutRoom) {
  QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
  QUARN_REQUIRE_REAL_PART(::geteuid() == 0) << "mounting a volume of its own needs root";
  TServerOnSmallVolume volume("400m");
  QUARN_REQUIRE_REAL_PART(volume.Mounted) << "cannot mount a tmpfs: " << volume.MountError;
  TLaunchedServer& server = volume.Server;
  ASSERT_TRUE(server.StartWithIdentityServices(Peer().IdentityURL(), Peer().SecurityURL())) << server.Diagnostics();
  const std::string acmeUser = "0B0D0000-0000-4000-8000-0000000000C2";
  const std::string eve = SignedIn("0B0D0000-0000-4000-8000-0000000000E1", "Evil", "0B0D0000-0000-4000-8000-0000000000E2",
                                   "eve");
  const std::string eva = SignedIn("0B0D0000-0000-4000-8000-0000000000E1", "Evil", "0B0D0000-0000-4000-8000-0000000000E3",
                                   "eva");
  const std::string ann = SignedIn("0B0D0000-0000-4000-8000-0000000000C1", "Acme", acmeUser, "ann");
  ASSERT_FALSE(eve.empty() || eva.empty() || ann.empty());
  ASSERT_GT(volume.Fill(), 0u);
  ASSERT_TRUE(volume.Leave(uint64_t(200) << 20));
  const auto image = [](const std::string& ASession, const std::string& AKey) {
    return "/quarn/UploadImage?sessionhandle=" + ASession + "&key=" + AKey;
  };
  const auto freeBytes = [&] { return static_cast<uint64_t>(std::filesystem::space(server.Data).available); };
  const auto stored = [&](const std::string& AKey) {
    std::error_code ec;
    return std::filesystem::file_size(server.Data + "/Data/Files/Images/Users/" + acmeUser + "/" + AKey, ec);
  };
  const std::string octets = "application/octet-stream";
  const std::string callerRefusal = cCallerBodiesRefusedMessage;
  {
    TBodySender greedy(server.Port, "127.0.0.1", uint64_t(400) << 20, image(eve, "greedy.png"), octets);
    ASSERT_TRUE(greedy.Connected);
    const std::string chunk(1 << 20, 'e');
    const uint64_t most = freeBytes() - (uint64_t(2) << 20);
    for (uint64_t sent = 0; sent + chunk.size() <= most && !greedy.Ended(); sent += chunk.size())
      if (!greedy.Send(chunk)) break;
    const test_support::THttpAnswer acme =
        test_support::RequestLoopback(server.Port, "POST", image(ann, "acme.png"), octets, std::string(5 << 20, 'a'));
    EXPECT_EQ(acme.Body, "OK") << acme.Head;
    EXPECT_EQ(stored("acme.png"), uintmax_t(5) << 20);
    const std::string answer = greedy.Answer();
    EXPECT_NE(answer.find(callerRefusal), std::string::npos) << answer.substr(0, 600);
  }
  // An image within the share (a quarter of about 195 MB), held unfinished.
  const uint64_t share = uint64_t(30) << 20;
  const uint64_t before = freeBytes();
  auto held = std::make_unique<TBodySender>(server.Port, "127.0.0.1", share, image(eve, "held.png"), octets);
  ASSERT_TRUE(held->Connected && held->Send(std::string(share - 100, 'h')));
  // The server has written it (a bounded wait).
  for (int i = 0; i < 600 && freeBytes() + share - (uint64_t(1) << 20) > before && !held->Ended(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(held->Ended()) << held->Answer().substr(0, 600);
  struct TCase {
    std::string Name, Session, Key;
    bool Refused;
  };
  const std::vector<TCase> cases = {
      {"another user of the same organisation", eva, "second.png", true},
      {"the other organisation, as large", ann, "large.png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TBodySender sender(server.Port, "127.0.0.2", share, image(c.Session, c.Key), octets);
    ASSERT_TRUE(sender.Connected);
    if (c.Refused) {
      sender.Send(std::string(cPastMemory, 's'));
    } else {
      ASSERT_TRUE(sender.Send(std::string(share, 's')));
    }
    const std::string answer = sender.Answer();
    EXPECT_EQ(answer.find(callerRefusal) != std::string::npos, c.Refused) << answer.substr(0, 600);
    if (!c.Refused) {
      EXPECT_NE(answer.find("\r\n\r\nOK"), std::string::npos) << answer.substr(0, 600);
    }
  }
  EXPECT_EQ(stored("large.png"), share);
  EXPECT_FALSE(held->Ended());
  // Once the held image has gone, its organisation's other user sends one (a bounded number
  // of tries while the server sees the connection closed).
  held.reset();
  std::string answer;
  for (int i = 0; i < 20; ++i) {
    const test_support::THttpAnswer again =
        test_support::RequestLoopback(server.Port, "POST", image(eva, "again.png"), octets, std::string(share, 'v'));
    answer = again.Body;
    if (answer.find(callerRefusal) == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(answer, "OK");
}

// Small bodies count against their key's share as large ones do, the senders not known yet
// hold one share together whatever addresses they send from, and two callers never leave a
// third without room. On a volume with about AFree free, each case holds what it holds
// (bodies sent but for their last 100 bytes), then another organisation's 5 MB image is
// stored, and once the held bodies have gone the volume has what it had free again.
TEST_F(KnownCallersOnASmallVolumeTest, SmallBodiesCountAgainstTheirKeysShareAndTwoCallersLeaveRoom) {
  QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
  QUARN_REQUIRE_REAL_PART(::geteuid() == 0) << "mounting a volume of its own needs root";
  TServerOnSmallVolume volume("300m");
  QUARN_REQUIRE_REAL_PART(volume.Mounted) << "cannot mount a tmpfs: " << volume.MountError;
  TLaunchedServer& server = volume.Server;
  // A share of 64 threads an address: sixty bodies of one address are all taken in, and the
  // held bodies leave threads to the others.
  server.ExtraArguments = {"--threads", "256"};
  ASSERT_TRUE(server.StartWithIdentityServices(Peer().IdentityURL(), Peer().SecurityURL())) << server.Diagnostics();
  const std::string acmeUser = "0B0D0000-0000-4000-8000-0000000000C2";
  const std::string eve = SignedIn("0B0D0000-0000-4000-8000-0000000000E1", "Evil", "0B0D0000-0000-4000-8000-0000000000E2",
                                   "eve");
  const std::string bob = SignedIn("0B0D0000-0000-4000-8000-0000000000B1", "Bobs", "0B0D0000-0000-4000-8000-0000000000B2",
                                   "bob");
  const std::string ann = SignedIn("0B0D0000-0000-4000-8000-0000000000C1", "Acme", acmeUser, "ann");
  // Three users of no organisation.
  std::vector<std::string> loners;
  for (int i = 1; i <= 3; ++i) {
    const std::string id = "0B0D0000-0000-4000-8000-0000000000D" + std::to_string(i);
    Seed("/identity/user", "{\"UserId\":\"" + id + "\",\"UserName\":\"loner" + std::to_string(i) +
                               "\",\"Password\":\"pw\",\"AccountId\":\"\",\"FullName\":\"Loner\","
                               "\"Parameters\":{\"IsActive\":\"True\"}}");
    loners.push_back(Seed("/identity/session", "{\"user\":\"" + id + "\"}", "session"));
  }
  ASSERT_FALSE(eve.empty() || bob.empty() || ann.empty() || loners[2].empty());
  ASSERT_GT(volume.Fill(), 0u);
  const auto image = [](const std::string& ASession, const std::string& AKey) {
    return "/quarn/UploadImage?sessionhandle=" + ASession + "&key=" + AKey;
  };
  const auto freeBytes = [&] { return static_cast<uint64_t>(std::filesystem::space(server.Data).available); };
  const std::string octets = "application/octet-stream";
  const std::string boundary = "----small-held-boundary-3Kq";
  const std::string multipart = "multipart/form-data; boundary=" + boundary;
  const std::string uploadHead = "--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"PVX$UPLOADCONTENT\"; filename=\"s.bin\"\r\n"
                                 "Content-Type: application/octet-stream\r\n\r\n";
  const uint64_t small = 1000000, mib = uint64_t(1) << 20;
  static_assert(1000000 <= cSmallBodyHoldBytes);
  struct THeld {
    std::string From, Target;
    uint64_t Size;  // what the body announces
  };
  struct TCase {
    std::string Name;
    uint64_t Free;  // what the volume has free before
    std::string ContentType, Head;
    std::vector<THeld> Held;
  };
  const auto sixty = [](const std::function<THeld(int)>& AHeld) {
    std::vector<THeld> held;
    for (int i = 0; i < 60; ++i) held.push_back(AHeld(i));
    return held;
  };
  const std::string upload = "/quarn/?cls=upl&cbf=uploaded&upid=u1";
  // Before, a known caller's small body was never refused and an address's small bodies were
  // weighed one by one; the small bodies of sixty addresses were weighed each against its own
  // address only, and took the volume from 36 MiB free to less than one; and two callers at a
  // quarter and nearly a quarter of the rest (or three users of no organisation, each a caller
  // of its own) left a third less than its share, within the known callers' half.
  const std::vector<TCase> cases = {
      {"one user's sixty small images", 100 * mib, octets, "",
       sixty([&](int i) { return THeld{"127.0.0.4", image(eve, "small-" + std::to_string(i) + ".png"), small}; })},
      {"sixty small anonymous uploads of one address", 50 * mib, multipart, uploadHead,
       sixty([&](int) { return THeld{"127.0.0.3", upload, small}; })},
      {"sixty small anonymous uploads of sixty addresses", 36 * mib, multipart, uploadHead,
       sixty([&](int i) { return THeld{"127.0.1." + std::to_string(i + 1), upload, small}; })},
      {"two organisations near a quarter each", 100 * mib, octets, "",
       {{"127.0.0.1", image(eve, "large.png"), 24 * mib}, {"127.0.0.1", image(bob, "large.png"), 24 * mib}}},
      {"two organisations at 23 % and 17 %", 40 * mib, octets, "",
       {{"127.0.0.5", image(eve, "large.png"), mib / 100 * 920}, {"127.0.0.6", image(bob, "large.png"), mib / 100 * 680}}},
      {"three users of no organisation", 40 * mib, octets, "",
       {{"127.0.0.5", image(loners[0], "large.png"), mib / 100 * 920},
        {"127.0.0.6", image(loners[1], "large.png"), mib / 100 * 680},
        {"127.0.0.7", image(loners[2], "large.png"), 3 * mib}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    volume.Free();
    ASSERT_GT(volume.Fill(), 0u);
    ASSERT_TRUE(volume.Leave(c.Free));
    const uint64_t before = freeBytes();
    std::vector<std::unique_ptr<TBodySender>> held;
    for (const THeld& h : c.Held) {
      held.push_back(std::make_unique<TBodySender>(server.Port, h.From, h.Size, h.Target, c.ContentType));
      ASSERT_TRUE(held.back()->Connected);
      held.back()->Send(c.Head + std::string(h.Size - c.Head.size() - 100, 's'));  // refused on the way, or held
    }
    // The server has read what it takes of the held bodies: each is answered, or written but
    // for what has not come (a bounded wait).
    for (int i = 0; i < 600; ++i) {
      uint64_t open = 0;
      for (size_t k = 0; k < held.size(); ++k) open += held[k]->Ended() ? 0 : c.Held[k].Size - 100;
      const uint64_t taken = before - std::min(before, freeBytes());
      if (taken + 2 * mib >= open) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const uint64_t taken = before - std::min(before, freeBytes());
    const test_support::THttpAnswer acme = test_support::RequestLoopback(
        server.Port, "POST", image(ann, "acme-" + std::to_string(&c - cases.data()) + ".png"), octets,
        std::string(5000000, 'a'));
    EXPECT_EQ(acme.Body, "OK") << acme.Head;
    // What the held bodies took of the volume: a share of it, never all.
    EXPECT_LT(taken, before / 2) << taken << " of " << before;
    EXPECT_GT(freeBytes(), uint64_t(5) << 20);
    held.clear();
    // Once they have gone, the volume has what it had free again, but for the stored image (a
    // bounded wait while the server sees the connections closed).
    for (int i = 0; i < 300 && freeBytes() + (uint64_t(6) << 20) < before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(freeBytes() + (uint64_t(6) << 20), before);
  }
}

// The answer to a whole test request of AFrom's (with AHeaders).
std::string TestAnswer(int APort, const std::string& AFrom, const std::string& AHeaders = {}) {
  TBodySender whole(APort, AFrom, 30, "/quarn/x?cls=test", "text/plain", AHeaders);
  whole.Send(std::string(30, 'x'));
  return whole.Answer();
}
bool Answered200(const std::string& AAnswer) { return AAnswer.rfind("HTTP/1.1 200", 0) == 0; }
bool RefusedForItsShare(int APort, const std::string& AFrom, const std::string& AHeaders = {}) {
  return TestAnswer(APort, AFrom, AHeaders).find(cSenderBusyMessage) != std::string::npos;
}

// A whole test request of AFrom's, sent again (a bounded number of tries) until it is answered
// 200: while the server sees the address's earlier requests end, or while a child starts.
// The last answer.
std::string AnswerOnceServed(int APort, const std::string& AFrom) {
  std::string answer;
  for (int i = 0; i < 300; ++i) {
    answer = TestAnswer(APort, AFrom);
    if (Answered200(answer)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return answer;
}

// How many of the senders the server has answered or ended.
size_t EndedOf(const std::vector<std::unique_ptr<TBodySender>>& ASenders) {
  size_t n = 0;
  for (const auto& s : ASenders) n += s->Ended() ? 1 : 0;
  return n;
}

// Beside AHeld (of which AEnded the server has ended), a whole request of AFrom's is refused
// for its share; once the held ones have gone, AFrom is served again.
void ExpectTheShareHeldThenGivenBack(int APort, const std::string& AFrom,
                                     std::vector<std::unique_ptr<TBodySender>>& AHeld, size_t AEnded) {
  EXPECT_TRUE(RefusedForItsShare(APort, AFrom));
  EXPECT_EQ(EndedOf(AHeld), AEnded);
  AHeld.clear();
  const std::string answer = AnswerOnceServed(APort, AFrom);
  EXPECT_TRUE(Answered200(answer)) << answer.substr(0, 600);
}

// A suite whose server runs under "IDSClient" with the launcher's arguments it is given, and
// the proxies it names trusted.
class TThreadSharesTest : public test_support::TIdentityServerTest {
 protected:
  static void StartSuiteServerWith(const std::vector<std::string>& AArguments, const std::string& ATrusted = {}) {
    StartSuiteServer([&](TLaunchedServer& AServer) -> std::string {
      AServer.ExtraArguments = AArguments;
      if (!ATrusted.empty()) AServer.AddToApplicationIni("Proxies", "Trusted=" + ATrusted + "\n");
      return AServer.StartWithIdentityServices(Peer().IdentityURL(), Peer().SecurityURL()) ? ""
                                                                                         : "the server did not start";
    });
  }
};

// A sender address holds at most a quarter of the request threads: under "IDSClient" on a
// server of eight, twelve senders of one address send the head of a call and part of its
// body and then hold on (the body deadline is set far beyond the test); two of them are
// held, the others answered at once with 503 and when to try again, and beside them the
// start page and a signed-in call from another address are answered. Once the held ones have
// gone, the address is served again. 127.0.0.31 is a trusted proxy.
class SlowSendersTest : public TThreadSharesTest {
 protected:
  static void SetUpTestSuite() {
    StartSuiteServerWith({"--threads", "8", "--body-timeout", "600", "--header-timeout", "600"}, cProxy);
  }
  static constexpr const char* cProxy = "127.0.0.31";
};

TEST_F(SlowSendersTest, OneAddressHoldsAQuarterOfTheThreads) {
  const std::string session = SeedSignedInUser("0B0D0000-0000-4000-8000-0000000000F1", "Slow",
                                               "0B0D0000-0000-4000-8000-0000000000F2", "sal", "Sal Slow");
  ASSERT_FALSE(session.empty());
  const int port = Server().Port;
  const std::string busy = cSenderBusyMessage;
  std::vector<std::unique_ptr<TBodySender>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::make_unique<TBodySender>(port, "127.0.0.9", 100000));
    ASSERT_TRUE(slow.back()->Connected);
    slow.back()->Send(BodyStart(1000));
  }
  // Those past the share are answered at once (a bounded wait, far below the body deadline).
  for (int i = 0; i < 600 && EndedOf(slow) < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::string> answers;
  for (auto& s : slow)
    if (s->Ended()) answers.push_back(s->Answer());
  ASSERT_EQ(answers.size(), 10u) << Server().Diagnostics();
  for (const std::string& a : answers) {
    EXPECT_EQ(a.rfind("HTTP/1.1 503", 0), 0u) << a.substr(0, 600);
    EXPECT_NE(a.find("\r\nRetry-After: 2\r\n"), std::string::npos) << a.substr(0, 600);
    EXPECT_NE(a.find(busy), std::string::npos) << a.substr(0, 600);
  }
  // Beside the two held: the start page, a signed-in call from another address, and one more
  // request of the held address, refused at once.
  EXPECT_EQ(Server().Get("/quarn/").Status, 200);
  const test_support::THttpAnswer call =
      Server().Json("GetZEN_Folders", "{\"SessionHandle\":\"" + session + "\",\"Filter\":\"\"}");
  EXPECT_EQ(call.Status, 200) << call.Head << call.Body.substr(0, 600);
  ExpectTheShareHeldThenGivenBack(port, "127.0.0.9", slow, 10);
}

// Slow headers count under the connection's peer too: twelve connections of one address send
// part of a request's headers and hold on (the header deadline is set far beyond the test);
// two are held, the others ended at once, and beside them the start page is answered. A
// request of that address whose headers come whole is answered 503; once the held ones have
// gone, the address is served again.
TEST_F(SlowSendersTest, SlowHeadersOfOneAddressHoldAQuarterOfTheThreads) {
  const int port = Server().Port;
  std::vector<std::unique_ptr<TBodySender>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(TBodySender::SlowHead(port, "127.0.0.10"));
    ASSERT_TRUE(slow.back()->Connected);
  }
  // Those past the share are ended at once (a bounded wait, far below the header deadline).
  for (int i = 0; i < 600 && EndedOf(slow) < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(EndedOf(slow), 10u) << Server().Diagnostics();
  EXPECT_EQ(Server().Get("/quarn/").Status, 200);
  ExpectTheShareHeldThenGivenBack(port, "127.0.0.10", slow, 10);
}

// Behind a trusted proxy each client it names has a share of its own, and the proxy's own
// requests (that name no client) are never bounded: they may stand for every client behind
// it. Through the proxy, three slow senders of one client: one is answered at once with 503,
// and beside them three slow senders of the proxy's own and one of another client are held
// (seven of the eight threads). Once the held ones send the rest of their calls, each is
// answered 200.
TEST_F(SlowSendersTest, BehindATrustedProxyEachClientHoldsItsShareAndTheProxyIsNeverBounded) {
  const std::string session = SeedSignedInUser("0B0D0000-0000-4000-8000-0000000000F3", "Proxied",
                                               "0B0D0000-0000-4000-8000-0000000000F4", "pat", "Pat Proxied");
  ASSERT_FALSE(session.empty());
  const int port = Server().Port;
  const size_t announced = 100000, first = 1000;
  const auto client = [](const std::string& AAddress) { return "X-Forwarded-For: " + AAddress + "\r\n"; };
  std::vector<std::unique_ptr<TBodySender>> named, own;
  for (const std::string& headers : {client("192.0.2.41"), client("192.0.2.41"), client("192.0.2.41"),
                                    client("192.0.2.42")}) {
    named.push_back(std::make_unique<TBodySender>(port, cProxy, announced, cJsonCall, "application/json", headers));
    ASSERT_TRUE(named.back()->Connected && named.back()->Send(BodyStart(first)));
  }
  for (int i = 0; i < 3; ++i) {
    own.push_back(std::make_unique<TBodySender>(port, cProxy, announced));
    ASSERT_TRUE(own.back()->Connected && own.back()->Send(BodyStart(first)));
  }
  // The client past its share is answered at once (a bounded wait, far below the body
  // deadline); a whole request of it is refused too, one of the proxy's own is not.
  for (int i = 0; i < 600 && EndedOf(named) < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(RefusedForItsShare(port, cProxy, client("192.0.2.41")));
  const std::string ownWhole = TestAnswer(port, cProxy);
  EXPECT_TRUE(Answered200(ownWhole)) << ownWhole.substr(0, 600);
  size_t refused = 0, answered = 0;
  for (auto& s : named) {
    if (s->Ended()) {
      const std::string a = s->Answer();
      EXPECT_NE(a.find(cSenderBusyMessage), std::string::npos) << a.substr(0, 600);
      ++refused;
      continue;
    }
    ASSERT_TRUE(s->Send(BodyRest(announced, first, session)));
    const std::string a = s->Answer();
    EXPECT_TRUE(Answered200(a)) << a.substr(0, 600);
    ++answered;
  }
  EXPECT_EQ(refused, 1u);
  EXPECT_EQ(answered, 3u);
  // Had the proxy's own requests a share, one of them would have been refused before its body
  // came.
  for (auto& s : own) {
    s->Send(BodyRest(announced, first, session));
    const std::string a = s->Answer();
    EXPECT_TRUE(Answered200(a)) << a.substr(0, 600);
  }
}

// A sender's share of the threads is given back however its requests end. On a server of
// eight threads (a share of two) whose header and body deadlines are two seconds, two slow
// senders of one address hold its share (a whole request of it is refused beside them); they
// end by the header deadline, by the body deadline, by their client leaving during headers or
// body, or with the child that held them killed, and then the address is served again. Each
// way three times (the child twice): a place that any of them left counted would leave the
// address refused by the second round.
class SenderSharesEndTest : public TThreadSharesTest {
 protected:
  static void SetUpTestSuite() { StartSuiteServerWith({"--threads", "8", "--header-timeout", "2", "--body-timeout", "2"}); }
};

TEST_F(SenderSharesEndTest, AShareIsGivenBackHoweverItsRequestsEnd) {
  enum TEnd { eHeaderDeadline, eBodyDeadline, eLeftDuringHeaders, eLeftDuringBody, eChildKilled };
  struct TCase {
    std::string Name;
    TEnd End;
    int Rounds;
  };
  const std::vector<TCase> cases = {
      {"the header deadline", eHeaderDeadline, 3},       {"the body deadline", eBodyDeadline, 3},
      {"the client left during headers", eLeftDuringHeaders, 3}, {"the client left during the body", eLeftDuringBody, 3},
      {"the child killed", eChildKilled, 2},
  };
  const int port = Server().Port;
  const std::string from = "127.0.0.12";
  for (const TCase& c : cases) {
    for (int round = 0; round < c.Rounds; ++round) {
      SCOPED_TRACE(c.Name + ", round " + std::to_string(round + 1));
      const bool headers = c.End == eHeaderDeadline || c.End == eLeftDuringHeaders;
      // The two held while a whole request of their address is refused; one the server ended
      // first (a deadline of two seconds may pass on a busy machine) is sent again.
      std::vector<std::unique_ptr<TBodySender>> held(2);
      bool full = false;
      for (int i = 0; i < 50 && !full; ++i) {
        for (auto& h : held) {
          if (h && !h->Ended()) continue;
          h = headers ? TBodySender::SlowHead(port, from) : std::make_unique<TBodySender>(port, from, 100000);
          ASSERT_TRUE(h->Connected);
          if (!headers) h->Send(BodyStart(1000));
        }
        full = RefusedForItsShare(port, from) && EndedOf(held) == 0;
      }
      ASSERT_TRUE(full) << Server().Diagnostics();
      switch (c.End) {
        case eHeaderDeadline:
        case eBodyDeadline:
          // Bounded far beyond the deadlines (at most 4 s with what the bodies sent).
          for (auto& h : held) EXPECT_TRUE(h->EndsWithin(std::chrono::minutes(2)));
          break;
        case eLeftDuringHeaders:
        case eLeftDuringBody:
          break;
        case eChildKilled: {
          const pid_t child = test_support::ApacheChild(Server().Launcher);
          ASSERT_NE(child, 0);
          ASSERT_EQ(::kill(child, SIGKILL), 0);
          for (auto& h : held) EXPECT_TRUE(h->EndsWithin(std::chrono::minutes(2)));
          ASSERT_TRUE(test_support::ServesAgain(Server())) << Server().Diagnostics();
          break;
        }
      }
      held.clear();
      const std::string answer = AnswerOnceServed(port, from);
      ASSERT_TRUE(Answered200(answer)) << answer.substr(0, 600) << Server().Diagnostics();
    }
  }
}

// A caller of AFrom's that sends test requests over a connection it keeps alive (or a new
// connection for each, with "Connection: close") and reads each answer to its end. A kept
// connection the server has closed meanwhile (nothing answered on it) is opened again.
class TKeptAliveCaller {
 public:
  TKeptAliveCaller(int APort, std::string AFrom, bool AKeepAlive)
      : FPort(APort), FFrom(std::move(AFrom)), FKeepAlive(AKeepAlive) {}

  // The whole answer (empty when none came).
  std::string Call() {
    const std::string request = "GET /quarn/x?cls=test HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(FPort) +
                                "\r\nConnection: " + (FKeepAlive ? "keep-alive" : "close") + "\r\n\r\n";
    std::string answer;
    for (int attempt = 0; attempt < 2 && answer.empty(); ++attempt) {
      const bool reused = FSender != nullptr;
      if (!FSender) FSender = TBodySender::Connect(FPort, FFrom);
      if (FSender->Connected && FSender->Send(request)) answer = FSender->AnswerOfOne();
      if (!FKeepAlive || answer.empty() || answer.find("\r\nConnection: close\r\n") != std::string::npos)
        FSender.reset();
      if (!reused) break;
    }
    return answer;
  }

 private:
  int FPort;
  std::string FFrom;
  bool FKeepAlive;
  std::unique_ptr<TBodySender> FSender;
};

// Callers of one address at exactly its share (two of eight threads), each sending its next
// request as soon as its last is answered, are never refused for the share: a request's
// place is given back by the time its caller has the whole answer. Each way a client may
// send: a new connection for each request, one connection kept alive, or two kept alive and
// used in turn (the next request on the idle one, while the request just answered may still
// be ending on the server). Past the share, a request is refused as before.
TEST_F(SenderSharesEndTest, CallersAtExactlyTheirShareAreNeverRefused) {
  struct TCase {
    std::string Name;
    bool KeepAlive;
    int Connections;  // each caller's, used in turn
  };
  const std::vector<TCase> cases = {
      {"a new connection for each request", false, 1},
      {"one connection kept alive", true, 1},
      {"two connections kept alive, used in turn", true, 2},
  };
  const int port = Server().Port;
  const std::string from = "127.0.0.14";
  constexpr int cCallers = 2, cCallsEach = 40;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> wrong(cCallers);
    std::vector<int> answered(cCallers, 0);
    std::vector<std::thread> callers;
    for (int k = 0; k < cCallers; ++k)
      callers.emplace_back([&, k] {
        std::vector<std::unique_ptr<TKeptAliveCaller>> connections;
        for (int i = 0; i < c.Connections; ++i)
          connections.push_back(std::make_unique<TKeptAliveCaller>(port, from, c.KeepAlive));
        for (int i = 0; i < cCallsEach; ++i) {
          const std::string answer = connections[i % c.Connections]->Call();
          if (Answered200(answer))
            ++answered[k];
          else if (wrong[k].empty())
            wrong[k] = "call " + std::to_string(i) + ": " + answer.substr(0, 400);
        }
      });
    for (std::thread& t : callers) t.join();
    for (int k = 0; k < cCallers; ++k) EXPECT_EQ(answered[k], cCallsEach) << wrong[k];
  }
  // Two held bodies are the address's share: a whole request beside them is refused.
  std::vector<std::unique_ptr<TBodySender>> held;
  bool refused = false;
  for (int i = 0; i < 50 && !refused; ++i) {
    held.clear();
    for (int k = 0; k < cCallers; ++k) {
      held.push_back(std::make_unique<TBodySender>(port, from, 100000));
      ASSERT_TRUE(held.back()->Connected && held.back()->Send(BodyStart(1000)));
    }
    refused = RefusedForItsShare(port, from) && EndedOf(held) == 0;
  }
  EXPECT_TRUE(refused) << Server().Diagnostics();
}

// Under "None" every caller is this one machine: its slow senders are not bounded by the
// share. Four of one address on eight threads (a share would be two) are held beside a call
// that is answered, and once they send the rest of their calls each is answered 200: had
// they a share, two would have been refused before their bodies came.
TEST(RequestBodiesApacheTest, UnderNoneTheLocalMachineHasEveryThread) {
  QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
  TLaunchedServer server;
  server.ExtraArguments = {"--body-timeout", "600"};
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  const size_t announced = 100000, first = 1000;
  std::vector<std::unique_ptr<TBodySender>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<TBodySender>(server.Port, "127.0.0.9", announced));
    ASSERT_TRUE(slow.back()->Connected && slow.back()->Send(BodyStart(first)));
  }
  EXPECT_EQ(server.Get("/quarn/x?cls=test").Status, 200);
  const std::string whole = TestAnswer(server.Port, "127.0.0.9");
  EXPECT_TRUE(Answered200(whole)) << whole.substr(0, 600);
  for (auto& s : slow) {
    s->Send(BodyRest(announced, first));
    const std::string a = s->Answer();
    EXPECT_TRUE(Answered200(a)) << a.substr(0, 600);
  }
}

// Behind a trusted proxy the client it forwards is the sender: while one client holds most of
// its share through the proxy, a large body of another client through the same proxy is read,
// and one more of the first client is refused at once.
TEST(RequestBodiesApacheTest, BehindATrustedProxyTheForwardedClientIsTheSender) {
  QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
  TLaunchedServer server;
  server.AddToApplicationIni("Proxies", "Trusted=127.0.0.1\n");
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  const uint64_t first = 100000000, second = 40000000;
  static_assert(first + second > cSpooledBytesPerSender && second < cSpooledBytesPerSender);
  const auto client = [](const std::string& AAddress) { return "X-Forwarded-For: " + AAddress + "\r\n"; };
  std::unique_ptr<TBodySender> held;
  bool holding = false;
  for (int round = 0; round < 20 && !holding; ++round) {
    if (!held || held->Ended()) {
      held = std::make_unique<TBodySender>(server.Port, "127.0.0.1", first, cJsonCall, "application/json",
                                           client("127.0.0.21"));
      ASSERT_TRUE(held->Connected && held->Send(BodyStart(first - 100))) << server.Diagnostics();
    }
    holding = RefusedAtOnce(server.Port, "127.0.0.1", second, client("127.0.0.21"));
  }
  ASSERT_TRUE(holding) << server.Diagnostics();
  TBodySender other(server.Port, "127.0.0.1", second, cJsonCall, "application/json", client("127.0.0.22"));
  ASSERT_TRUE(other.Send(WholeBody(second)));
  const std::string answer = other.Answer();
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer.substr(0, 600);
  EXPECT_EQ(answer.find(cRefusal), std::string::npos) << answer.substr(0, 600);
  EXPECT_TRUE(RefusedAtOnce(server.Port, "127.0.0.1", second, client("127.0.0.21")));
  EXPECT_FALSE(held->Ended());
}

// A call whose body comes chunked keeps its connection alive as one whose length is announced,
// and is answered the same, however the client writes it: the request whole in one write, the
// head, the chunk and the last chunk each as written (as a client that streams its body does),
// or a chunk of each byte with an extension and a trailer. Each way calls three times on one
// connection; an answer that ended the connection would leave the next call unanswered.
TEST(RequestBodiesApacheTest, ChunkedCallsKeepTheirConnectionAsAnnouncedOnes) {
  QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
  TLaunchedServer server;
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  const test_support::THttpAnswer added = server.Json(
      "AddZEN_Folders", "{\"Records\":[{\"HRID\":\"KeptChunked\",\"FolderTypeGUID\":\"" +
                            std::string(test_support::shipped::cGenericFolderType) + "\"}]}");
  ASSERT_EQ(added.Status, 200) << added.Head << "\n" << added.Body.substr(0, 600);
  ASSERT_NE(added.Body.find("\"Success\":1"), std::string::npos) << added.Body.substr(0, 600);

  const std::string body = "{\"Filter\":\"HRID = 'KeptChunked'\"}";
  const std::string head = "POST " + cJsonCall + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port) +
                           "\r\nContent-Type: application/json\r\n";
  const std::string chunkedHead = head + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string chunk = Format("%x", static_cast<unsigned long long>(body.size())) + "\r\n" + body + "\r\n";
  std::string bytewise;
  for (size_t i = 0; i < body.size(); ++i)
    bytewise += std::string(i == 0 ? "1;piece=first" : "1") + "\r\n" + body[i] + "\r\n";
  const struct {
    std::string Name;
    std::vector<std::string> Writes;
  } ways[] = {
      {"announced", {head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body}},
      {"chunked, written whole", {chunkedHead + chunk + "0\r\n\r\n"}},
      {"chunked, written as made", {chunkedHead, chunk, "0\r\n\r\n"}},
      {"chunked, a chunk of each byte", {chunkedHead, bytewise, "0\r\nX-Trailer: end\r\n\r\n"}},
  };
  std::string announcedAnswer;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.Name);
    std::unique_ptr<TBodySender> connection = TBodySender::Connect(server.Port, "127.0.0.1");
    ASSERT_TRUE(connection->Connected);
    for (int call = 0; call < 3; ++call) {
      SCOPED_TRACE("call " + std::to_string(call + 1));
      for (const std::string& piece : way.Writes) ASSERT_TRUE(connection->Send(piece));
      const std::string answer = connection->AnswerOfOne();
      const size_t split = answer.find("\r\n\r\n");
      ASSERT_TRUE(Answered200(answer)) << answer.substr(0, 600);
      ASSERT_NE(split, std::string::npos) << answer.substr(0, 600);
      const std::string answerHead = answer.substr(0, split + 2);
      EXPECT_EQ(answerHead.find("\r\nConnection: close\r\n"), std::string::npos) << answerHead;
      std::string answerBody = answer.substr(split + 4);
      if (answerHead.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos)
        answerBody = test_support::DecodeChunked(answerBody);
      EXPECT_NE(answerBody.find("\"HRID\":\"KeptChunked\""), std::string::npos) << answerBody.substr(0, 600);
      EXPECT_NE(answerBody.find("\"Success\":1"), std::string::npos) << answerBody.substr(0, 600);
      if (announcedAnswer.empty()) announcedAnswer = answerBody;
      EXPECT_EQ(answerBody, announcedAnswer);
    }
    // The server has left the connection open: nothing more came and it has not ended it.
    EXPECT_FALSE(connection->Ended());
  }
}

}  // namespace
}  // namespace quarn
