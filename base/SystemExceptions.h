// The framework's exceptions and the per-thread error context.
//
// Every failure inside Quarn travels as EExceptionWithCode or one of its two descendants,
// which carry an integer error code and a log level. A thread that serves a request (or a
// background job) opens a context with a description; each tracked function pushes one line
// naming itself on entry and pops it on exit (TContextLine does both). An EPVXException
// takes a text snapshot of the calling thread's context when it is created, so the log shows
// where the failure happened. Foreign exceptions are wrapped by HandleContextException,
// which every tracked function calls in its catch block. WithContext is the whole of that
// for a function body: the line, the body, and the catch block.
//
//   std::string TS3Client::GetObject(const std::string& bucket, const std::string& key) {
//     return WithContext("SystemS3.TS3Client.GetObject", {{"BucketName", bucket}, {"KeyName", key}}, [&] {
//       ...
//     });
//   }
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/SystemExt.h"

namespace quarn {

// Log levels, from the most verbose to silence.
enum TLogLevel : uint8_t { llAll, llTrace, llDebug, llInfo, llWarn, llError, llFatal, llOff };

// ---------------------------------------------------------------------------------------
// Exceptions.

// An exception with an integer error code.
class EExceptionWithCode : public Exception {
 public:
  EExceptionWithCode(std::string Msg, int32_t AErrorCode) : Exception(std::move(Msg)), ErrorCode(AErrorCode) {}
  const char* ClassName() const noexcept override { return "EExceptionWithCode"; }

  int32_t ErrorCode;
};

// A failure of the framework: the context of the raising thread taken at creation, a message
// meant for the end user (the message of the exception itself is the technical one) and the
// level at which it is to be logged.
class EPVXException : public EExceptionWithCode {
 public:
  // The message is `Msg`, or `AUserMessage` when `Msg` is empty.
  EPVXException(std::string_view Msg, std::string_view AUserMessage, int32_t AErrorCode, TLogLevel ALogLevel);
  const char* ClassName() const noexcept override { return "EPVXException"; }

  std::string Context;
  std::string UserMessage;
  TLogLevel LogLevel;
  // The foreign exception this one wraps (HandleContextException), so that what it was can
  // still be told (an engine's error, say); null for any other.
  std::exception_ptr Wrapped;
};

// A failure caused by the client's request; it carries no context and no user message.
class EPVXClientException : public EExceptionWithCode {
 public:
  EPVXClientException(std::string Msg, int32_t AErrorCode, TLogLevel ALogLevel)
      : EExceptionWithCode(std::move(Msg), AErrorCode), LogLevel(ALogLevel) {}
  const char* ClassName() const noexcept override { return "EPVXClientException"; }

  TLogLevel LogLevel;
};

// The message of any exception: Message() for ours (it may hold zero bytes), what() else.
std::string ExceptionMessage(const std::exception& E);

// ---------------------------------------------------------------------------------------
// Context stack. The one process-wide object only gives access to the calling thread's
// state: a description, a list of lines and a nesting depth. No operation takes a lock.

class TContextStack {
 public:
  // Enters a (possibly nested) context and sets the description, also when nested.
  void Initialize(std::string_view ContextDescription);
  // Leaves one level; leaving the outermost clears the description and every line.
  void Finalize();
  bool IsInitialized() const;

  // Inside a context: appends a new last line; otherwise nothing.
  void Push(std::string_view AText);
  // Formats `AText` with `Args` (a bad format raises EConvertError), then as Push.
  void Push(std::string_view AText, std::initializer_list<TVarRec> Args);
  // Inside a context with at least one line: appends `AText` to the last line.
  void Add(std::string_view AText);
  // Inside a context with at least one line: removes the last line.
  void Pop();

  // The description and CR LF; inside a context then each line, indented by its depth, with
  // CR LF, and `AText` (when not empty) indented as the last line, with no line break.
  std::string AsString(std::string_view AText = {}) const;

  // Indent of the k-th line: k times four blanks, then "|____" (k > 0) or four blanks.
  static std::string GetIndent(int k);

 private:
  friend class TContextLine;
  // The storage of a new last line, cleared, for building it in place; nullptr outside a
  // context. The line slots keep their capacity, so steady-state pushes do not allocate.
  std::string* PushSlot();
};

TContextStack& ContextStack();

// Tracked functions push and pop their context lines only while this is true. It is set once
// at start-up and never changed afterwards.
extern bool gvContextStackEnabled;

// ---------------------------------------------------------------------------------------
// Tracked functions.

// One argument of a tracked function: its name and value.
struct TContextArg {
  std::string_view Name;
  TVarRec Value;
};

// Names that hold secrets: the one list for context lines, logged queries and the log's own
// masking. Ignoring case, a name is secret when it contains password, passwd, pwd, secret,
// token, session, signature, credential, apikey, accesskey, privatekey, authorization or jwt,
// or when it ends, after trailing digits, "_", "-" and ".", with key, sid, auth or pass.
bool IsSecretArgName(std::string_view AName);

// The text of an argument value: the text itself, decimal numbers, "True"/"False", the
// pointer in hexadecimal; cut to its first 256 characters (never inside a UTF-8 sequence);
// "***" for a secret.
std::string ContextArgValue(std::string_view AName, const TVarRec& AValue);

// "(Name=value, Name2=value2)" with the values as ContextArgValue writes them.
std::string ContextArgs(std::initializer_list<TContextArg> Args);

// Pushes the line naming a tracked function on construction (while gvContextStackEnabled)
// and pops it when the function is left by any path. The line is `AName`; the form with
// `Args` appends them in the ContextArgs form ("()" for an empty list). Nothing is built
// outside a context.
class TContextLine {
 public:
  explicit TContextLine(std::string_view AName);
  TContextLine(std::string_view AName, std::initializer_list<TContextArg> Args);
  ~TContextLine();
  TContextLine(const TContextLine&) = delete;
  TContextLine& operator=(const TContextLine&) = delete;

 private:
  bool FPushed = false;
};

// Called inside the catch block of a tracked function; never returns. While
// gvContextStackEnabled is true the exception passes on through HandleContextException
// (foreign ones are wrapped), otherwise it is rethrown unchanged.
[[noreturn]] void PassContextException();

namespace context_internal {
// `AFn()`, with an exception leaving it passed on through PassContextException.
template <class Fn>
decltype(auto) CallPassingOn(Fn&& AFn) {
  try {
    return std::forward<Fn>(AFn)();
  } catch (...) {
    PassContextException();
  }
}
}  // namespace context_internal

// Runs `AFn` as the body of a tracked function and returns what it returns. The line
// `AName` with `Args` (as TContextLine writes it; "()" for an empty list) stays on the
// context stack for the whole call, and an exception leaving `AFn` goes through
// PassContextException while the line is still there, so a wrapped foreign exception
// carries it in its context. Outside a context nothing is formatted.
template <class Fn>
decltype(auto) WithContext(std::string_view AName, std::initializer_list<TContextArg> Args, Fn&& AFn) {
  const TContextLine line(AName, Args);
  return context_internal::CallPassingOn(std::forward<Fn>(AFn));
}

// The same for a function whose line has no arguments: the line is `AName` alone.
template <class Fn>
decltype(auto) WithContext(std::string_view AName, Fn&& AFn) {
  const TContextLine line(AName);
  return context_internal::CallPassingOn(std::forward<Fn>(AFn));
}

// ---------------------------------------------------------------------------------------
// Raising.

// Raises EPVXException(Msg, "", ErrorCode, LogLevel).
[[noreturn]] void RaiseError(std::string_view Msg, int32_t ErrorCode = 0, TLogLevel LogLevel = llError);
// Formats `Msg` with `Args`, then as above: RaiseError("No table %s", {name}, 12, llWarn).
[[noreturn]] void RaiseError(std::string_view Msg, std::initializer_list<TVarRec> Args, int32_t ErrorCode = 0,
                             TLogLevel LogLevel = llError);
// Formats `Msg` with `Args`, then as the core form.
[[noreturn]] void RaiseError(std::string_view UserMessage, std::string_view Msg, std::initializer_list<TVarRec> Args,
                             int32_t ErrorCode = 0, TLogLevel LogLevel = llError);
// The core form: raises EPVXException(Msg, UserMessage, ErrorCode, LogLevel).
[[noreturn]] void RaiseError(std::string_view UserMessage, std::string_view Msg, int32_t ErrorCode = 0,
                             TLogLevel LogLevel = llError);
// Raises a framework exception in place of `E`. For an EPVXException: user message
// UserMessage + E.UserMessage and E's message; otherwise: the message "<class> - <message>"
// of E. Code and level are the given ones; the context is taken anew.
[[noreturn]] void RaiseError(std::string_view UserMessage, const std::exception& E, int32_t ErrorCode = 0,
                             TLogLevel LogLevel = llError);
[[noreturn]] void RaiseError(const std::exception& E, int32_t ErrorCode = 0, TLogLevel LogLevel = llError);

// Raises EPVXClientException(AText, ErrorCode, LogLevel).
[[noreturn]] void RaiseClientError(std::string_view AText, int32_t ErrorCode = 0, TLogLevel LogLevel = llError);

// Called inside a catch block; never returns. EPVXException and EPVXClientException (and
// their descendants) leave unchanged, as the same object; any other exception is replaced
// through RaiseError(E, 0, llError). `E` defaults to the exception being handled; a thrown
// value that is no std::exception is wrapped as "Exception - <text>" (its text when it is a
// string, else "unknown").
[[noreturn]] void HandleContextException(const std::exception* E = nullptr);

}  // namespace quarn
