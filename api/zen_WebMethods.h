// The base classes of the API's web methods. One short-lived object carries out one call:
// the SOAP or JSON binding creates it, fills its inputs, runs DoExecute and reads its outputs
// back. Execute fixes the life of the call: check that the store can be reached, check the
// caller's session, take over the caller's options, run the operation (DoExecuteWebMethod),
// and turn every failure into the method's result (Success false and the reason); an
// exception inside the operation never reaches the transport.
//
//   ZEN_Method            the store check; the store's failure or "Server error." for an
//                         exception, in the result and in every record left unanswered
//   SessionedMethod       + the session check (SessionHandle)
//   AuthenticatedMethod   the session check of an authenticated request
//   MethodWithOptions     + the caller's options replace the request's
//   AbstractGetMethod     + Filter, InputCursor and a ZEN_GetResult
//   AbstractGetCountMethod, AbstractAddMethod, AbstractUpdateMethod, AbstractDeleteMethod
//
// The inputs and outputs (options, GUID list, records, result) belong to the binding: a
// method object only refers to them.
//
// Texts that a JSON call leaves out arrive as the nil string, so that a method can tell an
// absent text from an empty one; the request layer always gets plain text (PlainText).
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "data/zen_Objects.h"
#include "domain/zen_Requests.h"
#include "server/SystemServerJSON.h"

namespace quarn {

inline constexpr std::string_view cServerError = "Server error.";

// The text without the nil marker: the nil string reads as empty.
std::string PlainText(const std::string& AText);
// The offset a get cursor stands for, as the request layer reads it: a decimal number; an
// empty, non-numeric or negative cursor reads as 0.
int32_t CursorOffset(const std::string& AInputCursor);

class ZEN_Method : public WebMethod {
 public:
  // The request context of the call, bound to the HTTP request of AServer (when given).
  explicit ZEN_Method(TCustomObjectServer* AServer);
  ~ZEN_Method() override;

  std::string APIVersion;  // as the client declared it; stored, never read
  std::unique_ptr<TActionRequest> Request;

  const char* ClassName() const override { return "ZEN_Method"; }

  // PreProcess; when it passes, DoExecuteWebMethod and PostProcess. An exception of the
  // std::exception family goes to ProcessException; anything else passes on.
  void Execute() override;
  // The exception is logged under the class name; the result says the store's failure (its
  // text and kind) or "Server error.", and so does every record of it that was left without
  // an answer of its own.
  virtual void ProcessException(const std::exception& E);
  // The store check: false with the connection manager's message in the result.
  virtual bool PreProcess();
  virtual void PostProcess() {}
  virtual void DoExecuteWebMethod() {}
  // The result the method reports into; nullptr for a method without one.
  virtual ZEN_Result* GetOutputResultField() { return nullptr; }

  // Success false and AMessage in the result (nothing without a result).
  void SetError(const std::string& AMessage);
};

class SessionedMethod : public ZEN_Method {
 public:
  using ZEN_Method::ZEN_Method;
  std::string SessionHandle;
  const char* ClassName() const override { return "SessionedMethod"; }
  // The store check, then CheckAuthInfo.
  bool PreProcess() override;
  // The session check of the request context: false with the provider's message.
  virtual bool CheckAuthInfo(std::string& AMessage);
};

class AuthenticatedMethod : public SessionedMethod {
 public:
  using SessionedMethod::SessionedMethod;
  const char* ClassName() const override { return "AuthenticatedMethod"; }
  bool CheckAuthInfo(std::string& AMessage) override;
};

class MethodWithOptions : public AuthenticatedMethod {
 public:
  using AuthenticatedMethod::AuthenticatedMethod;
  StringList* Options = nullptr;  // not owned; nullptr reads as no options
  const char* ClassName() const override { return "MethodWithOptions"; }
  // The session checks, then the request's options are replaced by Options.
  bool PreProcess() override;
};

class AbstractGetMethod : public MethodWithOptions {
 public:
  using MethodWithOptions::MethodWithOptions;
  std::string Filter;
  std::string InputCursor;
  ZEN_GetResult* MethodResult = nullptr;
  const char* ClassName() const override { return "AbstractGetMethod"; }
  ZEN_Result* GetOutputResultField() override { return MethodResult; }
};

class AbstractGetCountMethod : public MethodWithOptions {
 public:
  using MethodWithOptions::MethodWithOptions;
  std::string Filter;
  ZEN_GetResult* MethodResult = nullptr;
  const char* ClassName() const override { return "AbstractGetCountMethod"; }
  ZEN_Result* GetOutputResultField() override { return MethodResult; }
};

class AbstractAddMethod : public MethodWithOptions {
 public:
  using MethodWithOptions::MethodWithOptions;
  ZEN_EditResultList* MethodResult = nullptr;
  const char* ClassName() const override { return "AbstractAddMethod"; }
  ZEN_Result* GetOutputResultField() override { return MethodResult; }
};

class AbstractUpdateMethod : public MethodWithOptions {
 public:
  using MethodWithOptions::MethodWithOptions;
  ZEN_EditResultList* MethodResult = nullptr;
  const char* ClassName() const override { return "AbstractUpdateMethod"; }
  ZEN_Result* GetOutputResultField() override { return MethodResult; }
};

class AbstractDeleteMethod : public MethodWithOptions {
 public:
  using MethodWithOptions::MethodWithOptions;
  StringList* GUIDList = nullptr;  // not owned
  ZEN_EditResultList* MethodResult = nullptr;
  const char* ClassName() const override { return "AbstractDeleteMethod"; }
  ZEN_Result* GetOutputResultField() override { return MethodResult; }
};

}  // namespace quarn
