// A stand-in for the outside library service behind the component rules' hook
// (domain/ComponentLibrary.h), for tests of the rules that need no wire: it keeps the items
// as the service does (CreateItem adds one, RemoveItem drops every item of the revision),
// records every call with the URL its client was made for, and fails the calls it is told
// to. The wire form of the product's client is tested in services/LibraryService_test.cpp.
//
//   TRecordingComponentLibrary library;
//   library.Install();                          // in SetUp: the hook makes clients of it
//   library.Fail("CreateItem", "Library down");  // the next CreateItem raises
//   EXPECT_EQ(library.CallsOf("CreateItem").size(), 1u);
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/SystemExt.h"
#include "domain/ComponentLibrary.h"

namespace quarn::test_support {

struct TLibraryCall {
  std::string Operation;  // "CreateItem" or "RemoveItem"
  std::string URL;        // the URL the client was made for
  std::string SessionID;
  std::string RevisionID;
};

class TRecordingComponentLibrary {
 public:
  TRecordingComponentLibrary() = default;
  TRecordingComponentLibrary(const TRecordingComponentLibrary&) = delete;
  TRecordingComponentLibrary& operator=(const TRecordingComponentLibrary&) = delete;
  // The hook makes no more clients of this one once it is gone.
  ~TRecordingComponentLibrary() {
    if (FInstalled) ComponentLibraryFactoryHook = nullptr;
  }

  // Installs in the hook a factory of clients that call this library (the last one
  // installed is used).
  void Install() {
    ComponentLibraryFactoryHook = [this](const std::string& AURL) -> std::unique_ptr<TComponentLibrary> {
      return std::make_unique<TClient>(*this, AURL);
    };
    FInstalled = true;
  }

  // Forgets the calls, the failures to come and the items.
  void Reset() {
    std::lock_guard<std::mutex> lock(FLock);
    FCalls.clear();
    FFailures.clear();
    FItems.clear();
  }

  // The next call of AOperation ("*": of either operation) raises AMessage; each failure
  // is used up by one call, the oldest first.
  void Fail(const std::string& AOperation, const std::string& AMessage) {
    std::lock_guard<std::mutex> lock(FLock);
    FFailures.push_back({AOperation, AMessage});
  }

  // The calls since the last reset, oldest first (failed ones too).
  std::vector<TLibraryCall> Calls() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FCalls;
  }
  std::vector<TLibraryCall> CallsOf(const std::string& AOperation) const {
    std::vector<TLibraryCall> found;
    for (const TLibraryCall& c : Calls())
      if (c.Operation == AOperation) found.push_back(c);
    return found;
  }

  // How many items the library holds for the revision.
  int ItemsOf(const std::string& ARevisionID) const {
    std::lock_guard<std::mutex> lock(FLock);
    int n = 0;
    for (const std::string& r : FItems) n += r == ARevisionID;
    return n;
  }

 private:
  struct TFailure {
    std::string Operation, Message;
  };

  class TClient : public TComponentLibrary {
   public:
    TClient(TRecordingComponentLibrary& ALibrary, std::string AURL) : FLibrary(ALibrary), FURL(std::move(AURL)) {}
    void CreateItem(const std::string& SessionID, const std::string& RevisionID) override {
      FLibrary.Call({"CreateItem", FURL, SessionID, RevisionID});
    }
    void RemoveItem(const std::string& SessionID, const std::string& RevisionID) override {
      FLibrary.Call({"RemoveItem", FURL, SessionID, RevisionID});
    }

   private:
    TRecordingComponentLibrary& FLibrary;
    std::string FURL;
  };

  void Call(TLibraryCall ACall) {
    std::lock_guard<std::mutex> lock(FLock);
    FCalls.push_back(ACall);
    for (auto f = FFailures.begin(); f != FFailures.end(); ++f)
      if (f->Operation == "*" || f->Operation == ACall.Operation) {
        const std::string message = f->Message;
        FFailures.erase(f);
        throw Exception(message);
      }
    if (ACall.Operation == "CreateItem") {
      FItems.push_back(ACall.RevisionID);
    } else {
      std::erase(FItems, ACall.RevisionID);
    }
  }

  mutable std::mutex FLock;
  std::vector<TLibraryCall> FCalls;
  std::vector<TFailure> FFailures;
  std::vector<std::string> FItems;  // the revision of each item
  bool FInstalled = false;
};

}  // namespace quarn::test_support
