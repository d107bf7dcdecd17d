// Large request bodies of callers not known yet, through the stand-alone launcher, a real
// Apache and mod_quarn: a sender address holds a bounded share of the spooled bodies, a body
// past that share (or past a quarter of what the data volume has free) is refused as soon as
// it is spooled, not when it has come whole (an upload's content as well), and a body that
// first comes quickly and then trickles is cut off at the body deadline's maximum.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/RequestBody.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/RealPart.h"
#include "tests/support/SmallDataVolume.h"

namespace quarn {
namespace {

using test_support::TLaunchedServer;
using test_support::TServerOnSmallVolume;

const std::string cJsonCall = "/quarn/?cls=json&jsonmethod=GetZEN_Folders";

// A connection to the server from a loopback address of its own choosing (127.0.0.x), that
// sends the head of a call (JSON unless said otherwise) announcing AAnnounced bytes and as
// much of the body as it is given, and reads the answer with a bounded wait.
class TBodySender {
 public:
  TBodySender(int APort, const std::string& AFrom, uint64_t AAnnounced, const std::string& ATarget = cJsonCall,
              const std::string& AContentType = "application/json") {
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
    Send("POST " + ATarget + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(APort) +
         "\r\nContent-Type: " + AContentType + "\r\nContent-Length: " + std::to_string(AAnnounced) +
         "\r\nConnection: close\r\n\r\n");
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
  int FSocket = -1;
};

// The start of a JSON call of AAnnounced bytes (leading blanks, which JSON allows), its
// first AChunk bytes, and the whole of it.
std::string BodyStart(size_t AChunk) { return std::string(AChunk, ' '); }
std::string WholeBody(size_t ASize) {
  const std::string call = "{\"Filter\":\"\",\"SessionHandle\":\"local\"}";
  return std::string(ASize - call.size(), ' ') + call;
}

constexpr size_t cPastMemory = size_t(2) << 20;  // spooled, not kept in memory
const std::string cRefusal = std::string(cSpoolRefusedMessage);

// Sends bodies of ASizes from 127.0.0.1 (the start of each, past what is kept in memory) and
// keeps them held until a whole call of AProbe bytes from that address is refused (a bounded
// number of tries). The server takes connections in its own time: a probe it takes before a
// held body has that body refused in its place, so a held body the server has answered is
// sent again.
bool HoldBodies(int APort, const std::vector<uint64_t>& ASizes, uint64_t AProbe,
                std::vector<std::unique_ptr<TBodySender>>& AHeld) {
  AHeld.resize(ASizes.size());
  for (int i = 0; i < 50; ++i) {
    for (size_t k = 0; k < ASizes.size(); ++k) {
      if (AHeld[k] && !AHeld[k]->Ended()) continue;
      AHeld[k] = std::make_unique<TBodySender>(APort, "127.0.0.1", ASizes[k]);
      if (!AHeld[k]->Connected || !AHeld[k]->Send(BodyStart(cPastMemory))) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    TBodySender call(APort, "127.0.0.1", AProbe);
    call.Send(WholeBody(AProbe));  // a refusal may come before the whole body is sent
    if (call.Answer().find(cRefusal) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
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

// Files written from a body before its sender is known (an upload's content, the files of a
// script, whose session is inside) count against the sender's share as a spooled body does.
// While one address holds two large bodies (together just under its share), an upload or a
// script of that address is refused as soon as its files begin, in each handler's form; the
// same body of another address is read.
TEST(RequestBodiesApacheTest, FilesWrittenFromABodyCountAgainstTheSendersShare) {
  QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
  TLaunchedServer server;
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  // The bodies are within the handlers' default limit of 1 MiB.
  const uint64_t first = 100000000, second = 33500000, body = 1000000, probe = 2000000;
  static_assert(first + second < cSpooledBytesPerSender && first + second + body > cSpooledBytesPerSender);
  static_assert(first + probe < cSpooledBytesPerSender && probe > cBodyKeptInMemoryBytes);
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
      refused.Send(c.Head + std::string(body / 2, 'x'));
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
  // A byte every 5 s for up to 120 s (bounded), until the server has done with the body.
  bool cut = false;
  for (int i = 0; i < 24 && !cut; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    cut = sender.Ended() || !sender.Send(" ");
  }
  EXPECT_TRUE(cut) << "the body was still read after 120 s";
}

}  // namespace
}  // namespace quarn
