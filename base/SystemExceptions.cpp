/*
 * Keeps a per-thread stack of text lines describing what the thread is doing, and raises
 * exceptions that carry a copy of it. Initialize opens a context, TContextLine objects push a line
 * on entry and pop it on exit, and Finalize closes the context. The stack text is read when an
 * EPVXException is constructed, before unwinding pops the lines. HandleContextException and
 * PassContextException sit in catch blocks and turn foreign exceptions into EPVXException while
 * letting framework ones through. The stack methods work only on thread-local data, so they need
 * no lock.
 */
#include "base/SystemExceptions.h"
#include "base/TextForms.h"

#include <cxxabi.h>

#include <cstdio>
#include <span>

namespace quarn {

namespace {

const std::string_view cCRLF = "\r\n";

// The context of one thread. Lines[0..Count) are the lines; the slots beyond Count keep
// their storage for the next pushes.
struct TThreadContext {
  std::string Description;
  std::vector<std::string> Lines;
  size_t Count = 0;
  int Depth = 0;

  ~TThreadContext();
};

// Set when the thread's context has been destroyed (at thread exit, while other thread-local
// objects may still run code); the stack then acts as if outside a context.
thread_local bool tContextGone = false;
thread_local TThreadContext tContext;

TThreadContext::~TThreadContext() { tContextGone = true; }

// The calling thread's state, or nullptr once the thread is exiting and it is gone.
inline TThreadContext* ThreadContext() { return tContextGone ? nullptr : &tContext; }

// Storage kept for reuse is capped, so a thread that once held huge lines gives it back.
constexpr size_t cKeptLineCapacity = 4096;
// Limit in bytes for one argument value in a context line, so that a large string argument cannot
// flood the stack text.
constexpr size_t cMaxArgValueLength = 256;

// Depth 0 gives four spaces; depth 2 gives eight spaces and then "|____".
void AppendIndent(std::string& s, size_t k) {
  for (size_t i = 0; i < k; ++i) s.append("    ");
  s.append(k > 0 ? "|____" : "    ");
}

// Appends the first `max` bytes of `v`, backing off so that no UTF-8 sequence is split.
void AppendCut(std::string& out, std::string_view v, size_t max) { out.append(CutUtf8Text(v, max)); }

void AppendArgValue(std::string& out, std::string_view name, const TVarRec& value) {
  // The name decides before the value is looked at, so a secret value never reaches the output,
  // whatever its type.
  if (IsSecretArgName(name)) {
    out.append("***");
    return;
  }
  switch (value.GetKind()) {
    case TVarRec::Kind::String:
    case TVarRec::Kind::Char:
      AppendCut(out, value.AsString(), cMaxArgValueLength);
      break;
    case TVarRec::Kind::Integer:
      out.append(std::to_string(value.AsInt64()));
      break;
    // Kept apart from Integer because values above the signed 64-bit maximum would otherwise print
    // as negative.
    case TVarRec::Kind::Unsigned:
      out.append(std::to_string(value.AsUInt64()));
      break;
    case TVarRec::Kind::Boolean:
      out.append(value.AsInt64() != 0 ? "True" : "False");
      break;
    case TVarRec::Kind::Float:
      AppendCut(out, FloatToStr(value.AsFloat()), cMaxArgValueLength);
      break;
    case TVarRec::Kind::Pointer: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", value.AsPointer());
      out.append(buf);
      break;
    }
  }
}

// Arguments id = 7 and token = "x" give "(id=7, token=***)"; an empty list gives "()".
void AppendArgs(std::string& out, std::initializer_list<TContextArg> args) {
  out.push_back('(');
  bool first = true;
  for (const TContextArg& a : args) {
    if (!first) out.append(", ");
    first = false;
    out.append(a.Name);
    out.push_back('=');
    AppendArgValue(out, a.Name, a.Value);
  }
  out.push_back(')');
}

// True when `word` (lower case) occurs in `s` at `at`, ignoring case.
bool WordAt(std::string_view s, size_t at, std::string_view word) {
  // Needs at <= s.size(); a larger value would wrap the unsigned subtraction and let the loop read
  // past the end.
  if (word.size() > s.size() - at) return false;
  for (size_t j = 0; j < word.size(); ++j) {
    if (AsciiLower(s[at + j]) != word[j]) return false;
  }
  return true;
}

TContextStack gContextStack;

}  // namespace

// Read by TContextLine and PassContextException only. Direct Push calls and the context text in
// exceptions work whatever its value.
bool gvContextStackEnabled = true;

TContextStack& ContextStack() { return gContextStack; }

// ---------------------------------------------------------------------------------------

EPVXException::EPVXException(std::string_view Msg, std::string_view AUserMessage, int32_t AErrorCode,
                             TLogLevel ALogLevel)
    : EExceptionWithCode(std::string(Msg.empty() ? AUserMessage : Msg), AErrorCode),
      Context(ContextStack().AsString()),
      UserMessage(AUserMessage),
      LogLevel(ALogLevel) {}

std::string ExceptionMessage(const std::exception& E) {
  if (const auto* e = dynamic_cast<const Exception*>(&E)) return e->Message();
  return E.what();
}

// ---------------------------------------------------------------------------------------
// Context stack.

void TContextStack::Initialize(std::string_view ContextDescription) {
  TThreadContext* c = ThreadContext();
  if (!c) return;
  // Contexts nest by counting. An inner Initialize replaces the description but keeps the lines
  // already pushed.
  ++c->Depth;
  c->Description.assign(ContextDescription);
}

void TContextStack::Finalize() {
  TThreadContext* c = ThreadContext();
  if (!c || c->Depth <= 0) return;
  // Only the outermost Finalize clears anything: after two Initialize calls the first Finalize
  // just lowers Depth from 2 to 1. A Finalize without a context does nothing.
  if (--c->Depth > 0) return;
  if (c->Description.capacity() > cKeptLineCapacity)
    std::string().swap(c->Description);
  else
    c->Description.clear();
  c->Count = 0;
  // Together with the capacity check below, this leaves an idle thread with at most 64 lines of
  // about 4 KiB each, roughly 256 KiB of text.
  if (c->Lines.size() > 64) c->Lines.resize(64);
  for (std::string& line : c->Lines) {
    if (line.capacity() > cKeptLineCapacity) std::string().swap(line);
  }
}

bool TContextStack::IsInitialized() const {
  const TThreadContext* c = ThreadContext();
  return c && c->Depth > 0;
}

// Hands out the next line's string, already counted, or null outside a context. The pointer holds
// until the next push, which may grow Lines and move its strings. A caller that fails while
// filling it must call Pop.
std::string* TContextStack::PushSlot() {
  TThreadContext* c = ThreadContext();
  if (!c || c->Depth <= 0) return nullptr;
  if (c->Count == c->Lines.size()) c->Lines.emplace_back();
  std::string& slot = c->Lines[c->Count++];
  // A reused slot still holds the text of an earlier line; clearing drops the text but keeps its
  // storage.
  slot.clear();
  return &slot;
}

void TContextStack::Push(std::string_view AText) {
  if (std::string* slot = PushSlot()) slot->assign(AText);
}

void TContextStack::Push(std::string_view AText, std::initializer_list<TVarRec> Args) {
  // The format is applied also outside a context, so that a bad one shows everywhere.
  std::string text = FormatV(AText, std::span<const TVarRec>(Args.begin(), Args.size()));
  Push(text);
}

void TContextStack::Add(std::string_view AText) {
  TThreadContext* c = ThreadContext();
  if (!c || c->Depth <= 0 || c->Count == 0) return;
  c->Lines[c->Count - 1].append(AText);
}

void TContextStack::Pop() {
  TThreadContext* c = ThreadContext();
  if (!c || c->Depth <= 0 || c->Count == 0) return;
  // The string stays in Lines beyond Count, where the next PushSlot reuses it.
  --c->Count;
}

std::string TContextStack::GetIndent(int k) {
  std::string s;
  AppendIndent(s, k > 0 ? static_cast<size_t>(k) : 0);
  return s;
}

std::string TContextStack::AsString(std::string_view AText) const {
  const TThreadContext* c = ThreadContext();
  if (!c || c->Depth <= 0) return std::string(cCRLF);

  // Computes enough room to build the text in one allocation. Each line needs its own size, 4 * (i
  // + 1) spaces, five characters of "|____" and two of line end, hence the 7.
  size_t size = c->Description.size() + 2 + AText.size() + 4 * (c->Count + 2);
  for (size_t i = 0; i < c->Count; ++i) size += c->Lines[i].size() + 4 * (i + 1) + 7;
  std::string s;
  s.reserve(size);
  s.append(c->Description).append(cCRLF);
  for (size_t i = 0; i < c->Count; ++i) {
    AppendIndent(s, i + 1);
    s.append(c->Lines[i]).append(cCRLF);
  }
  if (!AText.empty()) {
    // The extra text gets the indent of the innermost line, not one level more; with no lines it
    // gets four spaces.
    AppendIndent(s, c->Count);
    s.append(AText);
  }
  return s;
}

// ---------------------------------------------------------------------------------------
// Tracked functions.

bool IsSecretArgName(std::string_view AName) {
  // One pass: at each position only the words starting with that letter are compared.
  // "secretkey" is found as "secret".
  for (size_t i = 0; i < AName.size(); ++i) {
    switch (AsciiLower(AName[i])) {
      case 'p':
        if (WordAt(AName, i, "password") || WordAt(AName, i, "passwd") || WordAt(AName, i, "pwd") ||
            WordAt(AName, i, "privatekey"))
          return true;
        break;
      case 's':
        if (WordAt(AName, i, "secret") || WordAt(AName, i, "session") || WordAt(AName, i, "signature"))
          return true;
        break;
      case 't':
        if (WordAt(AName, i, "token")) return true;
        break;
      case 'a':
        if (WordAt(AName, i, "apikey") || WordAt(AName, i, "accesskey") || WordAt(AName, i, "authorization"))
          return true;
        break;
      case 'c':
        if (WordAt(AName, i, "credential")) return true;
        break;
      case 'j':
        if (WordAt(AName, i, "jwt")) return true;
        break;
      default:
        break;
    }
  }
  // Short words only at the end, after trailing digits and separators: "X-Api-Key", "ZEN_SID_1",
  // "db_pass", but not "KeyName" or "Author".
  size_t end = AName.size();
  while (end > 0 && ((AName[end - 1] >= '0' && AName[end - 1] <= '9') || AName[end - 1] == '_' ||
                     AName[end - 1] == '-' || AName[end - 1] == '.'))
    --end;
  // Traced for "ZEN_SID_1": the loop above moves end from 9 to 7, leaving "ZEN_SID", and "sid"
  // matches at position 4.
  for (std::string_view word : {"key", "sid", "auth", "pass"}) {
    if (end >= word.size() && WordAt(AName.substr(0, end), end - word.size(), word)) return true;
  }
  return false;
}

std::string ContextArgValue(std::string_view AName, const TVarRec& AValue) {
  std::string s;
  AppendArgValue(s, AName, AValue);
  return s;
}

std::string ContextArgs(std::initializer_list<TContextArg> Args) {
  std::string s;
  AppendArgs(s, Args);
  return s;
}

TContextLine::TContextLine(std::string_view AName) {
  if (!gvContextStackEnabled) return;
  if (std::string* slot = ContextStack().PushSlot()) {
    slot->assign(AName);
    // Remembers that this object really pushed, so the destructor stays balanced even if the stack
    // is switched on or off, or a context opened, during its lifetime.
    FPushed = true;
  }
}

TContextLine::TContextLine(std::string_view AName, std::initializer_list<TContextArg> Args) {
  if (!gvContextStackEnabled) return;
  if (std::string* slot = ContextStack().PushSlot()) {
    try {
      // Writes straight into the slot, so no temporary string is built for the line.
      slot->append(AName);
      AppendArgs(*slot, Args);
    } catch (...) {
      ContextStack().Pop();  // no destructor runs for a constructor that fails
      throw;
    }
    FPushed = true;
  }
}

TContextLine::~TContextLine() {
  if (FPushed) ContextStack().Pop();
}

// Must be called from within a catch block, since a bare throw with no exception in flight ends
// the program. With the stack enabled HandleContextException does the throwing; the last line
// serves the disabled case and passes the exception on unchanged.
void PassContextException() {
  if (gvContextStackEnabled) HandleContextException();
  throw;
}

// ---------------------------------------------------------------------------------------
// Raising.

void RaiseError(std::string_view Msg, int32_t ErrorCode, TLogLevel LogLevel) {
  throw EPVXException(Msg, {}, ErrorCode, LogLevel);
}

void RaiseError(std::string_view Msg, std::initializer_list<TVarRec> Args, int32_t ErrorCode, TLogLevel LogLevel) {
  std::string text = FormatV(Msg, std::span<const TVarRec>(Args.begin(), Args.size()));
  throw EPVXException(text, {}, ErrorCode, LogLevel);
}

void RaiseError(std::string_view UserMessage, std::string_view Msg, std::initializer_list<TVarRec> Args,
                int32_t ErrorCode, TLogLevel LogLevel) {
  std::string text = FormatV(Msg, std::span<const TVarRec>(Args.begin(), Args.size()));
  throw EPVXException(text, UserMessage, ErrorCode, LogLevel);
}

void RaiseError(std::string_view UserMessage, std::string_view Msg, int32_t ErrorCode, TLogLevel LogLevel) {
  // The constructor takes these two in the opposite order, message first and user message second.
  // Both are string views, so the compiler would not notice a swap.
  throw EPVXException(Msg, UserMessage, ErrorCode, LogLevel);
}

namespace {

// The exception being handled when it is `E`, else null.
std::exception_ptr HandledIf(const std::exception& E) {
  // A bare throw without a current exception would call std::terminate, so this is tested first.
  // The rethrow then gives access to the handled object, whose address tells whether it is E
  // itself or some other exception.
  if (!std::current_exception()) return nullptr;
  try {
    throw;
  } catch (const std::exception& current) {
    if (&current == &E) return std::current_exception();
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

void RaiseError(std::string_view UserMessage, const std::exception& E, int32_t ErrorCode, TLogLevel LogLevel) {
  if (const auto* pvx = dynamic_cast<const EPVXException*>(&E)) {
    std::string user;
    user.reserve(UserMessage.size() + pvx->UserMessage.size());
    // The new user text goes in front of the one already there, so repeated wrapping reads from
    // the outermost caller inwards.
    user.append(UserMessage).append(pvx->UserMessage);
    std::string msg = pvx->Message();  // copied: `E` may be the exception being replaced
    EPVXException wrapper(msg, user, ErrorCode, LogLevel);
    // Carries the original foreign exception through every further layer instead of nesting one
    // wrapper inside another.
    wrapper.Wrapped = pvx->Wrapped;
    throw wrapper;
  }
  std::string msg = ExceptionClassName(E);
  msg.append(" - ").append(ExceptionMessage(E));
  EPVXException wrapper(msg, UserMessage, ErrorCode, LogLevel);
  // Stays null when E is not the exception being handled, for example when the caller passes a
  // stored or freshly made object.
  wrapper.Wrapped = HandledIf(E);
  throw wrapper;
}

void RaiseError(const std::exception& E, int32_t ErrorCode, TLogLevel LogLevel) {
  RaiseError(std::string_view(), E, ErrorCode, LogLevel);
}

void RaiseClientError(std::string_view AText, int32_t ErrorCode, TLogLevel LogLevel) {
  throw EPVXClientException(std::string(AText), ErrorCode, LogLevel);
}

namespace {

bool IsFrameworkException(const std::exception* E) {
  return dynamic_cast<const EPVXException*>(E) || dynamic_cast<const EPVXClientException*>(E);
}

[[noreturn]] void RaiseForeign(std::string_view text) {
  std::string msg = "Exception - ";
  msg.append(text);
  throw EPVXException(msg, {}, 0, llError);
}

}  // namespace

// Never returns: every path throws. With E it works on that exception, without E on the one being
// handled, and with neither it raises "Exception - unknown".
void HandleContextException(const std::exception* E) {
  const bool handling = static_cast<bool>(std::current_exception());
  if (E) {
    if (!IsFrameworkException(E)) RaiseError(*E, 0, llError);
    // Rethrow the object itself when it is the one being handled; a copy otherwise.
    if (handling) {
      try {
        throw;
      } catch (const std::exception& current) {
        // Rethrowing keeps the object's full type, while the copies below would cut a derived
        // class down to its base. A throw inside a handler leaves the whole try block, so the
        // catch-all beneath cannot swallow it.
        if (&current == E) throw;
      } catch (...) {
      }
    }
    if (const auto* client = dynamic_cast<const EPVXClientException*>(E)) throw *client;
    // The cast cannot give null here: E passed IsFrameworkException and the client type was ruled
    // out just above.
    throw *dynamic_cast<const EPVXException*>(E);
  }
  if (!handling) RaiseForeign("unknown");
  // The handlers are tried in order, so the specific types must stay ahead of std::exception and
  // the catch-all; otherwise framework exceptions would be wrapped a second time.
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must go on unwinding
  } catch (const EPVXException&) {
    throw;
  } catch (const EPVXClientException&) {
    throw;
  } catch (const std::exception& e) {
    // Here e is the exception being handled, so HandledIf finds it and the wrapper keeps it in
    // Wrapped.
    RaiseError(e, 0, llError);
  } catch (const std::string& s) {
    RaiseForeign(s);
  } catch (const char* s) {
    // Building a string view from a null pointer is undefined, and throwing a null char pointer is
    // legal, hence the test.
    RaiseForeign(s ? s : "unknown");
  } catch (...) {
    RaiseForeign("unknown");
  }
}

}  // namespace quarn
