// The parameter lookup endpoint. A web page includes the answer as a script to learn which
// items carry a value of a revision parameter; the answer calls the function the page names
// (JSONP, content type "application/json"):
//
//   .../GetItemByParam?ParamName=N&ParamValue=V&FunctionName=F&SessionID=S
//       F('<item GUID>');            the item of the first parameter N = V, when the item has
//       F('');                       a revision that is not planned; otherwise the empty text
//   .../GetItemByParam2?ParamName=N&ParamValue=V1,V2,...&FunctionName=F&SessionID=S
//       F('{"items":[{"brenquilUid": "V1", "itemGUID": "<GUID>"}, ...]}');
//                                    one object per item with a revision that is not planned,
//                                    carrying the value of the first of its revisions found
//
// The caller signs in with the URL parameter "SessionID" (as "DownloadRevision" does) and
// the reads run with the caller's rights; the login cookie is not used, since any other site
// could include a cookie-authorised answer. A missing parameter or session, a refused
// session or a function name that is not an identifier (or dotted identifiers, at most 128
// characters) answers an empty body. A read that fails (the database unavailable, say) is
// never taken for one that found nothing: the lookup answers status 503 (the database
// unavailable) or 500, with what happened as a plain text, and calls no function; a request
// refused before the lookup (a body past the request kind's bound) is answered the same way,
// with its status (413) and its text.
//
// Every value, name and GUID goes into the filters through the engine's own quoting, in
// "In (...)" lists of at most cParamLookupValueBlockSize values or cParamLookupBlockSize
// GUIDs; every page of every read is followed. The argument is a single-quoted script
// string: the JSON text is escaped for it (backslash, quote, "<", line ends and separators),
// so no stored value can end the string or the script element; plain values stay as they
// are.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/StoreFailure.h"
#include "server/SystemServer.h"

namespace quarn {

// A read of a lookup that failed, as against one that found nothing: its message says what
// happened in the server's words, Failure its kind.
class EParamLookupFailed : public Exception {
 public:
  EParamLookupFailed(std::string AMessage, TStoreFailure AFailure)
      : Exception(std::move(AMessage)), Failure(std::move(AFailure)) {}
  const char* ClassName() const noexcept override { return "EParamLookupFailed"; }
  TStoreFailure Failure;
};

class TActionRequest;

inline constexpr std::string_view cParamValue = "ParamValue";
inline constexpr std::string_view cParamName = "ParamName";
inline constexpr std::string_view cParamFunc = "FunctionName";
inline constexpr std::string_view cParamSessionID = "SessionID";
// The lifecycle state whose revisions do not make an item count.
inline constexpr std::string_view cPlannedStateGUID = "1D97B9AF-1021-4C23-B675-6202C29684C9";
// Objects per page: the request layer's page of generic reads; the rows of a block are read
// page after page while more follow.
inline constexpr int32_t cParamLookupPageSize = 500;
// GUIDs per "In (...)" list (Firebird refuses lists over 1500).
inline constexpr size_t cParamLookupBlockSize = 500;
// Values per read of the parameters. The read compares the values' index (the first
// characters of each value) and the parameter's name: with a few values per statement the
// engine takes both indexes and reads only the rows that match both; with many it takes the
// name's index alone and compares every value with every parameter of that name, which
// grows with the store. Firebird decides so from its index statistics, which a store that
// grew after its indexes were made does not update: with those, lists of up to 24 values
// (10,000 parameters) or 41 (100,000) kept both indexes.
inline constexpr size_t cParamLookupValueBlockSize = 20;
inline constexpr size_t cMaxFunctionNameLength = 128;

// A name a page may give as its function: identifiers joined by ".", at most 128 characters.
bool IsJSONPFunctionName(std::string_view AName);
// The text as the body of a script string in the callback answers: ScriptStringEscape's
// CallbackArgument form (base/TextForms.h).
std::string ScriptStringText(std::string_view AText);
// The text as the body of a JSON string: JSONEscape (base/TextForms.h), "/" kept.
std::string JSONStringText(std::string_view AText);
// The values of a comma-separated list as the lookup reads it: blanks also separate values
// unless the value is in double quotes (a doubled quote inside stands for one), a trailing
// comma adds an empty value.
std::vector<std::string> SplitParamValues(std::string_view AText);

// One found item: the parameter value it was found by and its GUID.
struct TParamItem {
  std::string Value;
  std::string ItemGUID;
};

// The item of the first parameter AName = AValue when the item has a revision that is not
// planned; empty otherwise. A read that fails raises EParamLookupFailed.
std::string FindItemByParam(TActionRequest& ARequest, const std::string& AName, const std::string& AValue);
// The items carrying any of the values in a parameter named AName, each once, with the value
// of its first revision found (in the order of the values), that have a revision that is not
// planned, into AItems. False when no item carries any of the values (the lookup then
// answers nothing at all). Values are compared without regard to case; the first parameter
// found for a value wins. A read that fails raises EParamLookupFailed.
bool FindItemsByParam(TActionRequest& ARequest, const std::string& AName, const std::vector<std::string>& AValues,
                      std::vector<TParamItem>& AItems);

// The "{"items":[...]}" text of the found items.
std::string ItemsJSONText(const std::vector<TParamItem>& AItems);

class TItemByParamServer : public THttpServer {
 public:
  TItemByParamServer(THttpRequest& ARequest, THttpResponse& AResponse,
                     std::string_view AClassName = "TItemByParamServer");
  ~TItemByParamServer() override;

  // The resource name ends with "GetItemByParam" or "GetItemByParam2", any case.
  static bool IsParamRequest(const THttpRequest& ARequest);

  void Execute() override;
  // A failure before Execute (a body past the request kind's bound, 413) is answered as a
  // lookup's own failure: no call, its status (FailureStatus) and its text.
  void HandleException(const std::exception& E) override;
  void GetItemByParam(const std::string& AParamName, const std::string& AParamValue, const std::string& AFuncName);
  void GetItemByParam2(const std::string& AParamName, const std::string& AParamValue, const std::string& AFuncName);

  // The caller's request context (bound to this HTTP request); tests choose its access control.
  TActionRequest& ActionRequest() { return *FRequest; }

 private:
  // Signs the caller in with the URL parameter "SessionID"; false when it is missing or
  // refused.
  bool Authenticate();
  void WriteAnswer(const std::string& AFuncName, const std::string& AArgument);
  // The answer of a lookup whose read failed: no call, the status and what happened.
  void WriteFailure(const EParamLookupFailed& E);
  // The answer of a lookup that failed: no call, AStatus and AText as plain text.
  void WriteFailure(int32_t AStatus, const std::string& AText);

  std::unique_ptr<TActionRequest> FRequest;
};

}  // namespace quarn
