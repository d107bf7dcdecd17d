#include "api/zen_WebMethods.h"

#include <charconv>

#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "base/SystemSerialiser.h"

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

void ZEN_Method::ProcessException(const std::exception& E) {
  SetError(std::string(cServerError));
  Logger().Error(E, ClassName());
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
