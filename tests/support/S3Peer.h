// The S3 peers of the tests and benchmarks, on loopback ports they pick themselves:
// - TS3Peer: the pinned S3 object store of tests/peers/s3rver/ (installed by scripts/setup),
//   on a fresh folder with one bucket and the store's own account ("S3RVER"/"S3RVER");
// - TS3FaultPeer: tests/peers/s3_fault_peer.py, which answers 500, resets the connection or
//   stalls, or keeps less of an object than it was sent, one scripted step per request.
// Both are stopped by their process ids; every wait is bounded.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/SoapPeer.h"
#include "tests/support/TestFiles.h"

namespace quarn::test_support {

inline constexpr const char* cS3PeerAccessKey = "S3RVER";
inline constexpr const char* cS3PeerSecretKey = "S3RVER";
inline constexpr const char* cS3PeerBucket = "quarn-test";

class TS3Peer : public TPythonPeer {
 public:
  TS3Peer() : FFolder("quarn-s3peer-") {}
  ~TS3Peer() { Stop(); }

  // Starts the store on a fresh folder with the bucket; false (and why) when it does not.
  // AProcesses > 1 (benchmarks) serves the folder from that many processes on one port.
  bool Start(std::string& AError, int AProcesses = 1) {
    return TPythonPeer::Start(PeerScript("s3rver/run.py"),
                              {FFolder.Path() + "/data", cS3PeerBucket, std::to_string(AProcesses)}, AError);
  }
  // "http://127.0.0.1:<port>"
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(Port); }
  // The folder the store keeps its objects in (removed with the peer).
  const std::string& Folder() const { return FFolder.Path(); }

 private:
  TempDir FFolder;
};

class TS3FaultPeer : public TPythonPeer {
 public:
  bool Start(std::string& AError) { return TPythonPeer::Start(PeerScript("s3_fault_peer.py"), {}, AError); }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(Port); }

  // Steps ("ok", "500", "reset", "stall"; "keep", "short", "flip" and "list", see the
  // peer) for the next requests, then `ADefault`; the
  // request count starts again at 0. False when the peer does not take the script.
  bool Script(const std::vector<std::string>& ASteps, const std::string& ADefault = "ok") const {
    std::string body = "{\"steps\":[";
    for (size_t i = 0; i < ASteps.size(); ++i) body += (i ? ",\"" : "\"") + ASteps[i] + "\"";
    body += "],\"default\":\"" + ADefault + "\"}";
    std::string error;
    return PeerRequest(Port, "POST", "/__control/script", body, error).Status == 200;
  }
  // Requests seen since the last script; -1 when the peer does not answer.
  int Count() const {
    std::string error;
    const TPeerReply r = PeerRequest(Port, "GET", "/__control/count", "", error);
    const size_t colon = r.Body.find(':');
    if (r.Status != 200 || colon == std::string::npos) return -1;
    return std::atoi(r.Body.c_str() + colon + 1);
  }
};

// The program's S3 store, started on first use; nullptr (and `AWhy` set) when it does not
// start. Tests share it and keep apart by key prefix.
inline TS3Peer* SharedS3Peer(std::string& AWhy) {
  static std::string startError;
  static std::unique_ptr<TS3Peer> peer = [] {
    auto p = std::make_unique<TS3Peer>();
    if (!p->Start(startError)) {
      startError = "the S3 peer did not start: " + startError;
      p.reset();
    }
    return p;
  }();
  AWhy = startError;
  return peer.get();
}

}  // namespace quarn::test_support
