// The product's application object. QuarnXApp takes the place of the framework's TXApp when
// the application starts (StartupProc makes it through the project factory installed by
// RegisterWebMethods): its Run moves the log and cache folders under the configured data
// folder, its start handler XAppStart sets up the outside-service clients and the API and
// names the event channel, its stop handler XAppShutdown undoes that, and GetHttpServer asks
// the product's own request recognisers before the framework's request kinds.
//
// The start also starts the outside services and their search index (StartQuarnServices),
// the discovery responder and, when the settings ask for it, the component rebuild; the
// stop stops them again.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "server/SystemXApp.h"

namespace quarn {

// The identity of the discovery queries this server answers.
inline constexpr std::string_view cBroadcastQueryMessage = "QueryZentakQuarnInternal";
// Raised by the start when the store has no readable server record.
inline constexpr std::string_view cFailedToRetrieveQuarnRecord = "Failed to retrieve Quarn record";
// The base URL of the product, the login cookies' version and the largest web-method body.
inline constexpr std::string_view cQuarnBaseURL = "/quarn";
inline constexpr std::string_view cQuarnCookiesVersion = "1";
inline constexpr int64_t cWebMethodPostLimit = 104857600;
// How long a cached identity session stays valid, in milliseconds.
inline constexpr int32_t cQuarnMaxSessionTime = 20000;

class QuarnXApp : public TXApp {
 public:
  // Publishes "XAppStart" and "XAppShutdown".
  QuarnXApp();

  // The data folder of the settings becomes the base of the log and cache folders, then the
  // framework's run.
  void Run() override;
  // Nothing for a forbidden request; then the first of the product's recognisers that
  // accepts the request; then the framework's choice by request kind.
  std::unique_ptr<THttpServer> GetHttpServer(THttpRequest& ARequest, THttpResponse& AResponse) override;
  // The recogniser's word for a request it accepts (releases, image uploads and scripts
  // change state), else the framework's.
  bool RequestChangesState(const THttpRequest& ARequest) override;

  void XAppStart(TObject& ASender);
  void XAppShutdown(TObject& ASender);

  std::string GetBroadcastQueryMessage() const { return std::string(cBroadcastQueryMessage); }
  // Hands the server record's event channel to the change events; raises
  // "Failed to retrieve Quarn record" when the record cannot be read.
  void SetEventChannelName();
};

// Makes the QuarnXApp (the project factory of the server's entry logic).
void InstantiateQuarnXApp();

// Every service connector of the catalog talks UTF-8 to its database.
void SetConnectorEncoding();
// Raises "Binary folder does not exist: <folder>" when the folder is missing.
void SetBinaryFolder(const std::string& ABinaryFolder);

// One of the product's request recognisers: whether it accepts a request, and the handler
// it makes (nullptr while the handler is not part of this build: an accepted request then
// gets no handler), and whether that handler changes state (it is then reached by POST
// alone: TXApp::RequestChangesState).
struct TQuarnRequestRecogniser {
  const char* Name;
  bool (*Accepts)(const THttpRequest& ARequest);
  THttpServerClass Handler;
  bool ChangesState = false;
};
// The recognisers in the order GetHttpServer asks them.
const std::vector<TQuarnRequestRecogniser>& QuarnRequestRecognisers();
// The first recogniser that accepts the request, or nullptr.
const TQuarnRequestRecogniser* FindQuarnRequestRecogniser(const THttpRequest& ARequest);

}  // namespace quarn
