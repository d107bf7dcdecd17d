#include "api/zen_WebMethods.h"

#include <charconv>

#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "base/SystemSerialiser.h"
#include "data/DatabaseFailureLog.h"
#include "data/zen_DataSource.h"
#include "domain/API_RequestHandlers.h"

namespace quarn {

std::string PlainText(const std::string& AText) { return AText == NilString ? std::string() : AText; }

int32_t CursorOffset(const std::string& AInputCursor) {
  int32_t offset = 0;
  const char* first = AInputCursor.data();
  const char* last = first + AInputCursor.size();
  const auto [end, error] = std::from_chars(first, last, offset);
  if (error != std::errc() || end != last || offset < 0) return 0;
  return offset;
}

ZEN_Method::ZEN_Method(TCustomObjectServer* AServer)
    : WebMethod(AServer), Request(std::make_unique<TActionRequest>(AServer ? AServer->Request : nullptr)) {}

ZEN_Method::~ZEN_Method() = default;

void ZEN_Method::Execute() {
  try {
    if (!PreProcess()) return;
    DoExecuteWebMethod();
    PostProcess();
  } catch (const std::exception& E) {
    ProcessException(E);
  }
}

namespace {

// Every record of a failed call that holds no answer of its own (the write never reached it,
// or the exception left it unfinished) and every one that still reads as a success without
// having been finished says the call's failure. The writes mark the records they could not
// finish (a failure without a message, or the store's failure); a record that was finished
// keeps its answer.
template <class TResults>
void FailUnansweredRecords(TResults& AResults, const std::string& AText, const TStoreFailure& AFailure) {
  for (int i = 0; i < AResults.Count(); ++i) {
    ZEN_Result& record = *AResults.GetItems(i);
    if (!record.Success && record.Message.empty()) record.SetError(AText, AFailure);
  }
}

}  // namespace

void ZEN_Method::ProcessException(const std::exception& E) {
  LogDatabaseFailure(E, ClassName());
  ZEN_Result* result = GetOutputResultField();
  if (!result) return;
  // A failure of the store keeps its text and kind (a lost connection reads as the database
  // unavailable, whatever wrapped it); anything else is "Server error.".
  std::string text = DatabaseFailureTextForClient(E);
  if (text.empty()) text = std::string(cServerError);
  const TStoreFailure failure = StoreFailureOf(E);
  result->SetError(text, failure);
  if (auto* edits = dynamic_cast<ZEN_EditResultList*>(result)) {
    FailUnansweredRecords(edits->Results, text, failure);
    // A web method runs in no outer transaction: the records that went through are stored.
    TellPartlyWritten(*edits);
  }
  if (auto* urls = dynamic_cast<ZEN_URLResultList*>(result)) FailUnansweredRecords(urls->Results, text, failure);
}

bool ZEN_Method::PreProcess() {
  std::string message;
  if (!Request->CheckConnection(message)) {
    SetError(message);
    return false;
  }
  return true;
}

void ZEN_Method::SetError(const std::string& AMessage) {
  if (ZEN_Result* result = GetOutputResultField()) result->SetError(AMessage);
}

bool SessionedMethod::PreProcess() {
  if (!ZEN_Method::PreProcess()) return false;
  std::string message;
  if (!CheckAuthInfo(message)) {
    SetError(message);
    return false;
  }
  return true;
}

bool SessionedMethod::CheckAuthInfo(std::string& AMessage) {
  return Request->AuthenticateSession(PlainText(SessionHandle), AMessage);
}

bool AuthenticatedMethod::CheckAuthInfo(std::string& AMessage) {
  return Request->AuthenticateRequest(PlainText(SessionHandle), AMessage);
}

bool MethodWithOptions::PreProcess() {
  if (!SessionedMethod::PreProcess()) return false;
  if (Options)
    Request->Options().ImportFromStrings(*Options);
  else
    Request->Options().Clear();
  return true;
}

}  // namespace quarn
