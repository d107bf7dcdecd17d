// The server library's registrations, which the product's start calls after the base
// library's and test programs call before they look handlers up by request kind. In order:
//   InstallXAppHooks           the runtime base's hooks: the log's and the utilities' host,
//                              the browser character set, the SOAP monitor (SystemXApp.cpp),
//                              first, so that every later log line finds its folder
//   InstallCurlHttpPost        libcurl, and the outgoing HTTP transport (SystemInternet.cpp)
//   RegisterFileHandler        the file handler (SystemServerFile.cpp)
//   RegisterJSONHandlers       the JSON handlers, the unit "_SystemWebMethod" and its
//                              "DummyWebMethod" (SystemServerJSON.cpp)
//   RegisterResourceHandlers   the resource and script handlers (SystemServerResource.cpp)
//   RegisterSoapHandlers       the SOAP handlers (SystemWebMethod.cpp)
// A second call does nothing.
#pragma once

namespace quarn {

void RegisterServerHandlers();

void RegisterFileHandler();
void RegisterJSONHandlers();
void RegisterResourceHandlers();
void RegisterSoapHandlers();

}  // namespace quarn
