// The fake security, event-dispatch and library services in one process
// (tests/peers/library_peer.py over the fake services of security_peer.py), for tests that
// need any of them: started once per test program on first use, stopped at its end, read
// and scripted like the services peer (tests/support/ServicesPeer.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/ServicesPeer.h"

namespace quarn::test_support {

// The endpoints of the three services on a running peer.
inline std::string EDSServiceURLOf(const TServicesPeer& APeer) { return APeer.URL("/eds/?cls=soap"); }
inline std::string LibraryServiceURLOf(const TServicesPeer& APeer) { return APeer.URL("/LibraryService.svc"); }
inline std::string SecurityServiceURLOf(const TServicesPeer& APeer) { return APeer.SecurityURL(); }

// The program's peer, started on the first call; nullptr (and `AWhy` set) when it does not
// start. The outgoing transport is installed.
inline TServicesPeer* SharedLibraryPeer(std::string& AWhy) {
  static std::string startError;
  static std::unique_ptr<TServicesPeer> peer = [] {
    InstallCurlHttpPost();
    auto p = std::make_unique<TServicesPeer>();
    if (!p->TPythonPeer::Start(PeerScript("library_peer.py"), {}, startError)) {
      startError = "the library services peer did not start: " + startError;
      p.reset();
    }
    return p;
  }();
  AWhy = startError;
  return peer.get();
}

// The program's peer with its calls, scripts and data forgotten; nullptr (and `AWhy` set)
// when it does not run or does not reset.
inline TServicesPeer* ResetLibraryPeer(std::string& AWhy) {
  TServicesPeer* peer = SharedLibraryPeer(AWhy);
  if (!peer || !peer->Running()) return nullptr;
  if (!peer->ResetCalls()) {
    AWhy = "the library services peer did not reset";
    return nullptr;
  }
  return peer;
}

// Every call recorded since the last reset (a test failure when the peer does not give them).
inline std::vector<TServiceCall> AllCalls(const TServicesPeer& APeer) {
  std::string error;
  std::vector<TServiceCall> calls = APeer.ServiceCalls(error);
  EXPECT_EQ(error, "");
  return calls;
}

// The recorded calls of one operation, oldest first (a test failure when the peer does not
// give them).
inline std::vector<TServiceCall> CallsOf(const TServicesPeer& APeer, const std::string& AOperation) {
  std::vector<TServiceCall> out;
  for (TServiceCall& c : AllCalls(APeer))
    if (c.Operation == AOperation) out.push_back(std::move(c));
  return out;
}

// A test with the peer, reset before each test (skipped or failed, as QUARN_REQUIRE_REAL_PART
// decides, when it does not run).
class TLibraryPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    FPeer = ResetLibraryPeer(why);
    QUARN_REQUIRE_REAL_PART(FPeer) << why;
  }
  std::vector<TServiceCall> Calls() const { return AllCalls(*FPeer); }

  TServicesPeer* FPeer = nullptr;
};

}  // namespace quarn::test_support
