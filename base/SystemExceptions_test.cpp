/*
 * Checks the context stack, the guard that pushes lines, and the raising and wrapping of
 * exceptions, mostly with tables of cases and exact text comparison. Tracked lines show only
 * inside an open context, so most tests hold a TScopedContext for their whole body, while tests of
 * the outside state use a fresh thread or run after the scope has closed. Catch copies a raised
 * EPVXException into a plain Raised record that can be compared after the exception is gone.
 * TrackedWith plays a tracked function with a hand-written catch block, and the later tests put
 * the same demands on WithContext. The switch gvContextStackEnabled is shared by the whole
 * process, so a test that turns it off has to turn it on again before it ends.
 */
#include "base/SystemExceptions.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <barrier>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quarn {
namespace {

// A std::string and not a bare literal, so that "D" + CRLF_ concatenates.
const std::string CRLF_ = "\r\n";

// Opens a context on construction and closes it on destruction.
struct TScopedContext {
  // Must be a named local, declared before any TContextLine of the same scope. Locals are
  // destroyed in reverse order, so the lines are popped while the context is still open; a
  // temporary would close the context at the end of its own statement.
  explicit TScopedContext(std::string_view d) { ContextStack().Initialize(d); }
  ~TScopedContext() { ContextStack().Finalize(); }
};

// Runs `f` on a new thread (one that has never seen a context) and waits for it.
void OnFreshThread(const std::function<void()>& f) {
  // An exception leaving `f` would end the process, because it runs at the top of a thread, so the
  // body has to catch what it raises. Joining before the return is what lets callers capture their
  // locals by reference.
  std::thread t(f);
  t.join();
}

// ---------------------------------------------------------------------------------------
// Context stack.

TEST(ContextStack, OutsideAContextNothingChanges) {
  OnFreshThread([] {
    TContextStack& cs = ContextStack();
    EXPECT_FALSE(cs.IsInitialized());
    cs.Push("A");
    cs.Push("B %d", {1});
    cs.Add("!");
    // Two pops against no stored line: neither the dropped pushes nor the pops may leave a count
    // behind that a later context would start from.
    cs.Pop();
    cs.Pop();
    EXPECT_FALSE(cs.IsInitialized());
    EXPECT_EQ(cs.AsString(), CRLF_);
    // The trailing text is dropped as well outside a context, and the empty description leaves
    // only its line break.
    EXPECT_EQ(cs.AsString("T"), CRLF_);
    // Lines pushed outside a context do not show up once a context is opened.
    cs.Initialize("D");
    EXPECT_EQ(cs.AsString(), "D" + CRLF_);
    cs.Finalize();
  });
}

// The first line has the indent of depth 1, the second of depth 2, and so on. The trailing text
// takes the number of lines as its depth, so after A and B it stands level with B, and with no
// lines it gets the four plain blanks of depth 0.
TEST(ContextStack, TextForms) {
  struct Case {
    std::vector<std::string> lines;
    std::string trailing;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"A", "B"}, "", "D\r\n    |____A\r\n        |____B\r\n"},
      {{"A", "B"}, "T", "D\r\n    |____A\r\n        |____B\r\n        |____T"},
      {{}, "T", "D\r\n    T"},
      {{}, "", "D\r\n"},
      {{"A"}, "T", "D\r\n    |____A\r\n    |____T"},
      {{"A", "B", "C"}, "", "D\r\n    |____A\r\n        |____B\r\n            |____C\r\n"},
  };
  for (const Case& c : cases) {
    // Opened anew for each case, so that closing it clears the lines before the next case pushes
    // its own.
    TScopedContext ctx("D");
    for (const std::string& line : c.lines) ContextStack().Push(line);
    EXPECT_EQ(ContextStack().AsString(c.trailing), c.expected) << "trailing " << c.trailing;
  }
}

// Bytes the heap has handed out and not taken back (not known under the address and thread
// sanitizers, whose heaps are their own).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnHeap = false;
#else
constexpr bool kOwnHeap = true;
#endif
// Adds the blocks the allocator maps separately to those in its ordinary arenas. A string of
// several megabytes usually gets a mapping of its own, which the first figure alone would miss.
size_t HeapInUse() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

TEST(ContextStack, AHugeDescriptionIsNotKeptOnceTheContextEnds) {
  if (!kOwnHeap) GTEST_SKIP() << "the heap's figures are not known under this sanitizer";
  // A request described by megabytes of text (a SOAP operation name as long as the body may
  // be) leaves its thread without the room for it.
  OnFreshThread([] {
    { TScopedContext warm("short"); }
    // Read after a short context has come and gone, so that anything the thread allocates on first
    // use is already in the figure.
    const size_t before = HeapInUse();
    { TScopedContext context(std::string(8 << 20, 'A')); }
    // The description is 8 MiB and the margin 1 MiB: small allocations elsewhere pass, a kept
    // description does not. The margin is added to the earlier figure because subtracting unsigned
    // sizes would wrap round if the heap had shrunk.
    EXPECT_LT(HeapInUse(), before + (1 << 20));
    EXPECT_FALSE(ContextStack().IsInitialized());
  });
}

TEST(ContextStack, Indent) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "    "}, {1, "    |____"}, {2, "        |____"}, {3, "            |____"}};
  for (const auto& [k, expected] : cases) EXPECT_EQ(TContextStack::GetIndent(k), expected) << k;
}

TEST(ContextStack, AddAndPop) {
  TScopedContext ctx("D");
  TContextStack& cs = ContextStack();
  cs.Add("!");  // no line yet: nothing
  cs.Pop();     // no line yet: nothing
  EXPECT_EQ(cs.AsString(), "D\r\n");
  cs.Push("A");
  cs.Add("!");
  // A second Add goes on the same line after the first, giving "A!?", and opens no new line.
  cs.Add("?");
  EXPECT_EQ(cs.AsString(), "D\r\n    |____A!?\r\n");
  cs.Push("B");
  cs.Pop();
  EXPECT_EQ(cs.AsString(), "D\r\n    |____A!?\r\n");
  // The first pop removes A and the second finds nothing. The Add that follows must not reach the
  // storage of the removed line, which is why only the description is left.
  cs.Pop();
  cs.Pop();
  cs.Add("x");
  EXPECT_EQ(cs.AsString(), "D\r\n");
  // A line pushed after pops starts clean (the reused storage holds nothing of before).
  cs.Push("C");
  EXPECT_EQ(cs.AsString(), "D\r\n    |____C\r\n");
}

TEST(ContextStack, FormattedPush) {
  TScopedContext ctx("D");
  ContextStack().Push("WebMethod %s.Execute(%d)", {"GetZEN_Folders", 3});
  EXPECT_EQ(ContextStack().AsString(), "D\r\n    |____WebMethod GetZEN_Folders.Execute(3)\r\n");
  // "%d" does not accept text, so formatting fails. The unchanged text below shows that the
  // failure left neither an empty nor a half-built line behind.
  EXPECT_THROW(ContextStack().Push("%d", {"text"}), EConvertError);
  EXPECT_EQ(ContextStack().AsString(), "D\r\n    |____WebMethod GetZEN_Folders.Execute(3)\r\n");
}

TEST(ContextStack, NestedInitializeAndFinalize) {
  OnFreshThread([] {
    TContextStack& cs = ContextStack();
    cs.Initialize("D1");
    cs.Push("A");
    // A nested context replaces the description but keeps the lines, so A stays on the stack and B
    // goes below it.
    cs.Initialize("D2");
    cs.Push("B");
    EXPECT_EQ(cs.AsString(), "D2\r\n    |____A\r\n        |____B\r\n");
    // Closing the inner level only lowers the depth: D1 does not come back, and B, pushed inside
    // the inner level, stays until the outermost level closes.
    cs.Finalize();
    EXPECT_TRUE(cs.IsInitialized());
    EXPECT_EQ(cs.AsString(), "D2\r\n    |____A\r\n        |____B\r\n");
    cs.Finalize();
    EXPECT_FALSE(cs.IsInitialized());
    EXPECT_EQ(cs.AsString("T"), CRLF_);
    // A new context starts with no lines and the new description.
    cs.Initialize("D3");
    EXPECT_EQ(cs.AsString(), "D3\r\n");
    cs.Finalize();
    // An unmatched Finalize does not take the depth below zero.
    cs.Finalize();
    // Had the extra Finalize taken the depth to -1, this Initialize would only bring it back to 0
    // and the thread would count as outside a context.
    cs.Initialize("D4");
    EXPECT_TRUE(cs.IsInitialized());
    cs.Finalize();
    EXPECT_FALSE(cs.IsInitialized());
  });
}

TEST(ContextStack, EveryThreadHasItsOwn) {
  constexpr int cThreads = 2;
  // Keeps both threads in step, so that each push, Add and read happens while the other thread's
  // context is open too. Both must arrive the same number of times, five here, or one would wait
  // forever.
  std::barrier sync(cThreads);
  std::string seen[cThreads];
  // A plain array gives each thread an element of its own to write. A std::vector<bool> could pack
  // both flags into one word and make the two writes a data race.
  bool outsideAfter[cThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < cThreads; ++t) {
    // The index is captured by value because the loop changes it while the threads run; the
    // barrier and the result arrays outlive the threads and are captured by reference.
    threads.emplace_back([&, t] {
      std::string id = std::to_string(t);
      ContextStack().Initialize("Thread " + id);
      sync.arrive_and_wait();  // both inside
      ContextStack().Push("Line " + id);
      sync.arrive_and_wait();  // both pushed
      ContextStack().Add("!" + id);
      sync.arrive_and_wait();
      seen[t] = ContextStack().AsString("T" + id);
      sync.arrive_and_wait();
      ContextStack().Finalize();
      sync.arrive_and_wait();  // both closed
      outsideAfter[t] = !ContextStack().IsInitialized();
    });
  }
  // The results may be read only after the joins, which order the threads' writes before the
  // checks below.
  for (auto& th : threads) th.join();
  EXPECT_EQ(seen[0], "Thread 0\r\n    |____Line 0!0\r\n    |____T0");
  EXPECT_EQ(seen[1], "Thread 1\r\n    |____Line 1!1\r\n    |____T1");
  EXPECT_TRUE(outsideAfter[0]);
  EXPECT_TRUE(outsideAfter[1]);
  // The main thread saw none of it.
  EXPECT_EQ(ContextStack().AsString("x"), CRLF_);
}

// ---------------------------------------------------------------------------------------
// Tracked functions.

void TrackedLeaf(const std::string& bucket, int n, std::string* seen) {
  // The guard lives until the function returns, so the text stored in `seen` still holds its line,
  // although the caller finds the stack already popped.
  TContextLine ctx("SystemS3.TS3Client.GetObject", {{"BucketName", bucket}, {"Count", n}});
  *seen = ContextStack().AsString();
}

// Has no catch block on purpose: the std::runtime_error leaves unwrapped, and only the guard's
// destructor, run by the unwinding, removes the line.
void TrackedThrowing() {
  TContextLine ctx("Unit.TClass.Fails");
  throw std::runtime_error("boom");
}

TEST(ContextLine, PushesAndPopsOnEveryExit) {
  TScopedContext ctx("D");
  std::string seen;
  TrackedLeaf("b1", 7, &seen);
  EXPECT_EQ(seen, "D\r\n    |____SystemS3.TS3Client.GetObject(BucketName=b1, Count=7)\r\n");
  EXPECT_EQ(ContextStack().AsString(), "D\r\n");
  EXPECT_THROW(TrackedThrowing(), std::runtime_error);
  EXPECT_EQ(ContextStack().AsString(), "D\r\n");
  {
    TContextLine outer("Outer");
    // An empty argument list still writes "()", while the form without a list writes the bare
    // name. The two guards are destroyed inner first, which suits a Pop that takes whichever line
    // is last.
    TContextLine inner("Inner", {});
    EXPECT_EQ(ContextStack().AsString(), "D\r\n    |____Outer\r\n        |____Inner()\r\n");
  }
  EXPECT_EQ(ContextStack().AsString(), "D\r\n");
}

TEST(ContextLine, NothingOutsideAContextOrWhenDisabled) {
  OnFreshThread([] {
    std::string seen;
    TrackedLeaf("b", 1, &seen);
    EXPECT_EQ(seen, CRLF_);
  });
  TScopedContext ctx("D");
  gvContextStackEnabled = false;
  std::string seen;
  TrackedLeaf("b", 1, &seen);
  // Restored before the check and not after it, so the switch is off for no longer than the one
  // call.
  gvContextStackEnabled = true;
  EXPECT_EQ(seen, "D\r\n");
  // A guard that pushed nothing pops nothing, even when a line was pushed meanwhile.
  gvContextStackEnabled = false;
  {
    TContextLine guard("Skipped");
    // A direct Push does not look at the switch, so this line is stored. The guard must remember
    // that it pushed nothing; if its destructor popped regardless, it would remove this line.
    ContextStack().Push("Kept");
  }
  gvContextStackEnabled = true;
  EXPECT_EQ(ContextStack().AsString(), "D\r\n    |____Kept\r\n");
}

TEST(ContextLine, ArgumentValues) {
  const std::string a300(300, 'a');
  // 255 ASCII characters and a two-byte character: the cut at 256 would split it.
  const std::string utf8Split = std::string(255, 'b') + "\xC3\xA9" + "tail";
  // The limit counts bytes: 254 letters and the two-byte character make exactly 256, so the
  // character is kept and only "tail" is lost. With 255 letters the character would end at byte
  // 257 and is dropped whole.
  const std::string utf8Fits = std::string(254, 'c') + "\xC3\xA9" + "tail";
  // A four-byte character at bytes 254 to 257.
  const std::string utf8Four = std::string(253, 'd') + "\xF0\x9F\x98\x80" + "x";
  int x = 0;
  struct Case {
    std::string name;
    TVarRec value;
    std::string expected;
  };
  // In the four-byte case the cut at 256 falls inside the character, so the text goes back to the
  // 253 letters before it. The Size value is the largest unsigned 64-bit number and would come out
  // as -1 if it passed through a signed type.
  const std::vector<Case> cases = {
      {"Name", "plain", "plain"},
      {"Name", "", ""},
      {"Long", a300, std::string(256, 'a')},
      {"Long", utf8Split, std::string(255, 'b')},
      {"Long", utf8Fits, std::string(254, 'c') + "\xC3\xA9"},
      {"Long", utf8Four, std::string(253, 'd')},
      {"Count", 42, "42"},
      {"Count", -5LL, "-5"},
      {"Size", 18446744073709551615ULL, "18446744073709551615"},
      {"Flag", true, "True"},
      {"Flag", false, "False"},
      {"Char", 'z', "z"},
      {"Ratio", 0.5, "0.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(ContextArgValue(c.name, c.value), c.expected) << c.name;
  // The address differs from run to run, so only the presence of some text can be checked.
  EXPECT_FALSE(ContextArgValue("Ptr", TVarRec(static_cast<const void*>(&x))).empty());
  EXPECT_EQ(ContextArgs({}), "()");
  EXPECT_EQ(ContextArgs({{"A", 1}, {"B", "two"}}), "(A=1, B=two)");
}

TEST(ContextLine, SecretsAreNeverWritten) {
  struct Case {
    std::string name;
    bool secret;
  };
  // "SessionID" is secret because it contains session, and "Password2" because it contains
  // password. "KeyName" stays readable because key counts only at the end of a name, and "Pw"
  // because it matches no entry of the list.
  const std::vector<Case> cases = {
      {"Password", true},     {"NewPASSWORD", true},  {"Passwd", true},      {"DbPwd", true},
      {"ClientSecret", true}, {"AuthToken", true},    {"SessionID", true},   {"APIKey", true},
      {"AccessKeyId", true},  {"SecretKey", true},    {"PrivateKey", true},  {"Signature", true},
      {"Credentials", true},  {"BucketName", false},  {"KeyName", false},    {"UserName", false},
      {"Password2", true},    {"Count", false},       {"", false},           {"Pw", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSecretArgName(c.name), c.secret) << c.name;
    // Compares two truth values, so the test fails both when a secret is shown and when a harmless
    // value is masked.
    EXPECT_EQ(ContextArgValue(c.name, "hunter2") == "***", c.secret) << c.name;
  }
  TScopedContext ctx("D");
  // The numeric argument shows that masking goes by the name and does not depend on the type of
  // the value.
  TContextLine line("Unit.Login", {{"UserName", "bob"}, {"Password", "hunter2"}, {"SessionToken", 1234}});
  const std::string text = ContextStack().AsString();
  EXPECT_EQ(text, "D\r\n    |____Unit.Login(UserName=bob, Password=***, SessionToken=***)\r\n");
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("1234"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Raising.

struct Raised {
  // The defaults of code and level, -1 and llOff, are used by no expected result here, so an empty
  // record from a failed Catch cannot pass for a real one.
  std::string message, userMessage, context;
  int code = -1;
  TLogLevel level = llOff;
};

// Takes EPVXException and its descendants only. Anything else, an EPVXClientException included,
// goes on to the calling test. The fields are copied out because the exception object ends with
// the handler.
Raised Catch(const std::function<void()>& raise) {
  try {
    raise();
  } catch (const EPVXException& e) {
    return {e.Message(), e.UserMessage, e.Context, e.ErrorCode, e.LogLevel};
  }
  // Reached only when `raise` returns normally, since every exception leaves by another way.
  ADD_FAILURE() << "no EPVXException";
  return {};
}

TEST(RaiseError, Forms) {
  struct Case {
    const char* what;
    std::function<void()> raise;
    std::string message, userMessage;
    int code;
    TLogLevel level;
  };
  // An empty technical message is replaced by the user message, so "U" appears in both fields. It
  // does not work the other way: with only "M" given, the user message stays empty.
  const std::vector<Case> cases = {
      {"core, all empty", [] { RaiseError("", "", 0, llError); }, "", "", 0, llError},
      {"core, user message only", [] { RaiseError("U", "", 7, llWarn); }, "U", "U", 7, llWarn},
      {"core, both", [] { RaiseError("U", "M", 9, llDebug); }, "M", "U", 9, llDebug},
      {"message", [] { RaiseError("M", 5, llFatal); }, "M", "", 5, llFatal},
      {"message, defaults", [] { RaiseError("M"); }, "M", "", 0, llError},
      {"formatted", [] { RaiseError("No table %s (%d)", {"T1", 4}, 3, llInfo); }, "No table T1 (4)", "", 3, llInfo},
      {"formatted with user message",
       [] { RaiseError("U", "No %s", {std::string("x")}, 4, llTrace); },
       "No x",
       "U",
       4,
       llTrace},
      {"formatted, empty message, user message", [] { RaiseError("U", "", {}, 1, llWarn); }, "U", "U", 1, llWarn},
  };
  for (const Case& c : cases) {
    Raised r = Catch(c.raise);
    EXPECT_EQ(r.message, c.message) << c.what;
    EXPECT_EQ(r.userMessage, c.userMessage) << c.what;
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.level, c.level) << c.what;
  }
  // The message is formatted before the framework exception exists, so a bad format leaves as
  // EConvertError, and the code and level given are lost.
  EXPECT_THROW(RaiseError("%d", {"not a number"}, 1, llError), EConvertError);
}

TEST(RaiseError, TakesTheContextAtCreation) {
  Raised r;
  {
    TScopedContext ctx("D");
    TContextLine line("Unit.F", {{"Id", 1}});
    // Catch runs inside the scope of the guard, so the line is on the stack when the exception is
    // created. The record is declared outside the scope and keeps its copy of the text after the
    // context closes.
    r = Catch([] { RaiseError("M"); });
  }
  EXPECT_EQ(r.context, "D\r\n    |____Unit.F(Id=1)\r\n");
  EXPECT_EQ(Catch([] { RaiseError("M"); }).context, CRLF_);
}

TEST(RaiseError, ReplacesAnException) {
  // An EPVXException: prefix + its user message, its message, the new code, level and context.
  EPVXException original("M", "U", 11, llFatal);
  // A text that no context here would produce, so the check below can tell a context taken anew
  // from one carried over.
  original.Context = "old context";
  Raised r;
  {
    TScopedContext ctx("New");
    r = Catch([&] { RaiseError("P", original, 3, llInfo); });
  }
  EXPECT_EQ(r.userMessage, "PU");
  EXPECT_EQ(r.message, "M");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.level, llInfo);
  EXPECT_EQ(r.context, "New\r\n");

  // Any other exception: "<class> - <message>".
  const std::runtime_error foreign("boom");
  r = Catch([&] { RaiseError("P", foreign, 2, llWarn); });
  // The expected class name comes from ExceptionClassName, so the test does not depend on how a
  // library class is spelled there.
  EXPECT_EQ(r.message, ExceptionClassName(foreign) + " - boom");
  EXPECT_EQ(r.userMessage, "P");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.level, llWarn);

  r = Catch([] { RaiseError(EConvertError("bad"), 4, llError); });
  EXPECT_EQ(r.message, "EConvertError - bad");
  EXPECT_EQ(r.userMessage, "");

  // A client exception is not an EPVXException: it is wrapped like a foreign one.
  r = Catch([] { RaiseError(EPVXClientException("c", 1, llInfo)); });
  EXPECT_EQ(r.message, "EPVXClientException - c");
}

TEST(RaiseError, ClientError) {
  TScopedContext ctx("D");
  try {
    RaiseClientError("Bad request", 400, llInfo);
    FAIL();
  } catch (const EPVXClientException& e) {
    EXPECT_EQ(e.Message(), "Bad request");
    EXPECT_EQ(e.ErrorCode, 400);
    EXPECT_EQ(e.LogLevel, llInfo);
    EXPECT_STREQ(e.ClassName(), "EPVXClientException");
  }
}

TEST(Exceptions, ClassNamesAndMessages) {
  EXPECT_EQ(ExceptionClassName(EExceptionWithCode("m", 1)), "EExceptionWithCode");
  EXPECT_EQ(ExceptionClassName(EPVXException("m", "", 1, llError)), "EPVXException");
  EXPECT_EQ(ExceptionClassName(EPVXClientException("m", 1, llError)), "EPVXClientException");
  EXPECT_EQ(ExceptionMessage(std::runtime_error("r")), "r");
  // The length 3 is given so that the zero byte becomes part of the string; reading the message as
  // a C string would stop after "a".
  EXPECT_EQ(ExceptionMessage(EConvertError(std::string("a\0b", 3))), std::string("a\0b", 3));
}

// ---------------------------------------------------------------------------------------
// HandleContextException.

class EDerivedPVX : public EPVXException {
 public:
  using EPVXException::EPVXException;
  const char* ClassName() const noexcept override { return "EDerivedPVX"; }
};

// A tracked function whose body throws `thrower`, handled the usual way.
void TrackedWith(const std::function<void()>& thrower, const void** inner = nullptr) {
  // Declared outside the try block, so the line is still on the stack while the handlers run.
  // Inside the try block it would be popped before the handler starts and be absent from the
  // context of a wrapped exception.
  TContextLine ctx("Unit.TClass.Method", {{"Arg", "v"}});
  try {
    thrower();
  } catch (const std::exception& e) {
    // Catching by reference gives the address of the exception object itself, which the caller
    // compares with the one it catches later. A thrown value that is no std::exception goes to the
    // other handler and leaves `inner` as it was.
    if (inner) *inner = &e;
    HandleContextException();
  } catch (...) {
    HandleContextException();
  }
}

TEST(HandleContextException, WrapsForeignExceptions) {
  TScopedContext ctx("D");
  struct Case {
    const char* what;
    std::function<void()> thrower;
    std::string message;
  };
  const std::runtime_error sample("boom");
  const std::vector<Case> cases = {
      {"std", [] { throw std::runtime_error("boom"); }, ExceptionClassName(sample) + " - boom"},
      {"ours", [] { throw EConvertError("bad text"); }, "EConvertError - bad text"},
      {"with code", [] { throw EExceptionWithCode("coded", 12); }, "EExceptionWithCode - coded"},
      {"string", [] { throw std::string("text"); }, "Exception - text"},
      {"C string", [] { throw "ctext"; }, "Exception - ctext"},
      {"other", [] { throw 42; }, "Exception - unknown"},
  };
  for (const Case& c : cases) {
    Raised r = Catch([&] { TrackedWith(c.thrower); });
    EXPECT_EQ(r.message, c.message) << c.what;
    EXPECT_EQ(r.userMessage, "") << c.what;
    EXPECT_EQ(r.code, 0) << c.what;
    EXPECT_EQ(r.level, llError) << c.what;
    // The catching function's own line is still on the stack.
    EXPECT_EQ(r.context, "D\r\n    |____Unit.TClass.Method(Arg=v)\r\n") << c.what;
  }
  EXPECT_EQ(ContextStack().AsString(), "D\r\n");
}

TEST(HandleContextException, RethrowsFrameworkExceptionsAsTheSameObject) {
  struct Case {
    const char* what;
    std::function<void()> thrower;
  };
  const std::vector<Case> cases = {
      {"client", [] { RaiseClientError("c", 5, llInfo); }},
      {"framework", [] { RaiseError("U", "M", 6, llWarn); }},
      {"derived", [] { throw EDerivedPVX("M", "", 7, llFatal); }},
  };
  for (const Case& c : cases) {
    const void* inner = nullptr;
    const void* outer = nullptr;
    try {
      // Lies inside the try block, so the context is already closed when the outer handler runs,
      // and the next case starts outside one.
      TScopedContext ctx("D");
      TrackedWith(c.thrower, &inner);
    } catch (const std::exception& e) {
      outer = &e;
    }
    // Needed before the comparison: if neither handler had run, both pointers would be null and
    // compare equal. The addresses are only compared, as the object no longer exists here.
    EXPECT_NE(inner, nullptr) << c.what;
    EXPECT_EQ(inner, outer) << c.what;
  }
  // The context stays the one taken where the exception was first raised.
  Raised r = Catch([] {
    TScopedContext ctx("Outer");
    TrackedWith([] {
      // This line is gone by the time the handler in TrackedWith runs. Its presence in the
      // expected context shows that the snapshot was taken at the raise and not again in the
      // handler.
      TContextLine deeper("Unit.Deeper");
      RaiseError("M");
    });
  });
  EXPECT_EQ(r.context, "Outer\r\n    |____Unit.TClass.Method(Arg=v)\r\n        |____Unit.Deeper\r\n");
  // The type of a descendant survives.
  EXPECT_THROW(TrackedWith([] { throw EDerivedPVX("M", "", 7, llFatal); }), EDerivedPVX);
}

TEST(HandleContextException, ExplicitException) {
  // The exception passed in is the one being handled: rethrown as itself.
  const void* inner = nullptr;
  const void* outer = nullptr;
  try {
    try {
      RaiseClientError("c", 1, llInfo);
    } catch (const EPVXClientException& e) {
      inner = &e;
      HandleContextException(&e);
    }
  } catch (const EPVXClientException& e) {
    outer = &e;
  }
  EXPECT_EQ(inner, outer);

  // A foreign one passed in is wrapped.
  const std::logic_error foreign("logic");
  // No exception is in flight here, so the wrapping has to work from the passed object alone.
  Raised r = Catch([&] { HandleContextException(&foreign); });
  EXPECT_EQ(r.message, ExceptionClassName(foreign) + " - logic");
  EXPECT_EQ(r.code, 0);

  // A framework one passed in outside a catch block is raised as a copy.
  const EPVXException pvx("M", "U", 3, llWarn);
  r = Catch([&] { HandleContextException(&pvx); });
  EXPECT_EQ(r.message, "M");
  EXPECT_EQ(r.userMessage, "U");
  // The code tells a copy from a replacement: going through RaiseError(E, 0, llError) would keep
  // the same message and user message but give code 0.
  EXPECT_EQ(r.code, 3);

  // Nothing handled and nothing passed: a framework exception all the same.
  r = Catch([] { HandleContextException(); });
  EXPECT_EQ(r.message, "Exception - unknown");
}

// ---------------------------------------------------------------------------------------
// WithContext: the line, the body and the catch block of a tracked function in one call.

// The line shown while the body runs, for every form of the call.
TEST(WithContext, TheLineIsOnTheStackDuringTheCall) {
  TScopedContext ctx("D");
  const std::string bucket = "b1";
  struct Case {
    const char* what;
    std::function<std::string()> call;
    std::string line;
  };
  // The shared body returns the stack as it is during the call, so each case compares what was
  // visible inside WithContext, while the check after the call looks at what is left.
  const auto seen = [] { return ContextStack().AsString(); };
  const std::vector<Case> cases = {
      {"arguments", [&] { return WithContext("Unit.F", {{"BucketName", bucket}, {"Count", 7}}, seen); },
       "Unit.F(BucketName=b1, Count=7)"},
      {"empty argument list", [&] { return WithContext("Unit.F", {}, seen); }, "Unit.F()"},
      {"no argument list", [&] { return WithContext("Unit.F", seen); }, "Unit.F"},
      {"secret", [&] { return WithContext("Unit.Login", {{"Password", "hunter2"}}, seen); }, "Unit.Login(Password=***)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), "D\r\n    |____" + c.line + "\r\n") << c.what;
    EXPECT_EQ(ContextStack().AsString(), "D\r\n") << c.what;  // popped after success
  }
  // Nested calls stack their lines.
  const std::string nested = WithContext("Outer", [&] { return WithContext("Inner", {{"Id", 2}}, seen); });
  EXPECT_EQ(nested, "D\r\n    |____Outer\r\n        |____Inner(Id=2)\r\n");
}

TEST(WithContext, ReturnsWhatTheBodyReturns) {
  TScopedContext ctx("D");
  EXPECT_EQ(WithContext("Unit.F", {{"Id", 1}}, [] { return 42; }), 42);
  // Move-only values pass through, references stay references.
  std::unique_ptr<int> p = WithContext("Unit.F", [] { return std::make_unique<int>(5); });
  // Stops the test on null, since the next line dereferences the pointer.
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, 5);
  int target = 0;
  // The explicit return type is needed: without it the lambda would return a copy of `target`, and
  // WithContext, which passes on exactly the body's return type, would have no reference to give.
  int& ref = WithContext("Unit.F", [&]() -> int& { return target; });
  EXPECT_EQ(&ref, &target);
  // A body returning nothing runs once.
  int runs = 0;
  WithContext("Unit.F", {}, [&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ContextStack().AsString(), "D\r\n");
}

TEST(WithContext, AForeignExceptionIsWrappedWithTheLineInItsContext) {
  TScopedContext ctx("D");
  Raised r = Catch([] { WithContext("Unit.TClass.Fails", {{"Arg", "v"}}, [] { throw std::runtime_error("boom"); }); });
  // Only the class of the object matters for the name, so an empty message will do.
  EXPECT_EQ(r.message, ExceptionClassName(std::runtime_error("")) + " - boom");
  EXPECT_EQ(r.userMessage, "");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.level, llError);
  EXPECT_EQ(r.context, "D\r\n    |____Unit.TClass.Fails(Arg=v)\r\n");
  // After the throw the stack is as before the call.
  EXPECT_EQ(ContextStack().AsString(), "D\r\n");
  // Inside an outer tracked call both lines are in the context, the outer one first.
  r = Catch([] {
    WithContext("Unit.Outer", [] { return WithContext("Unit.Inner", {{"N", 3}}, [] { return std::stoi("x"); }); });
  });
  // std::stoi fails on "x", and the inner call wraps that failure while both lines are present.
  // The outer call then passes the framework exception on unchanged; a second wrapping would take
  // a context without the inner line.
  EXPECT_EQ(r.context, "D\r\n    |____Unit.Outer\r\n        |____Unit.Inner(N=3)\r\n");
  EXPECT_EQ(ContextStack().AsString(), "D\r\n");
}

TEST(WithContext, FrameworkExceptionsPassAsTheSameObject) {
  TScopedContext ctx("D");
  const void* inner = nullptr;
  const void* outer = nullptr;
  try {
    WithContext("Unit.F", {{"Id", 1}}, [&] {
      try {
        RaiseError("U", "M", 6, llWarn);
      } catch (const EPVXException& e) {
        inner = &e;
        // A bare throw passes on the object being handled. `throw e;` would throw a copy, and the
        // address comparison below would fail.
        throw;
      }
    });
  } catch (const EPVXException& e) {
    outer = &e;
    // The context is the one taken where it was raised, inside the call.
    EXPECT_EQ(e.Context, "D\r\n    |____Unit.F(Id=1)\r\n");
    EXPECT_EQ(e.ErrorCode, 6);
  }
  EXPECT_NE(inner, nullptr);
  EXPECT_EQ(inner, outer);
  // A client exception keeps its own type through WithContext, although it is no EPVXException.
  EXPECT_THROW(WithContext("Unit.F", [] { RaiseClientError("c", 5, llInfo); }), EPVXClientException);
  EXPECT_EQ(ContextStack().AsString(), "D\r\n");
}

TEST(WithContext, OutsideAContextOrWhenDisabled) {
  // Outside a context nothing is pushed, and foreign exceptions are still wrapped.
  OnFreshThread([] {
    EXPECT_EQ(WithContext("Unit.F", {{"Id", 1}}, [] { return ContextStack().AsString(); }), CRLF_);
    Raised r = Catch([] { WithContext("Unit.F", [] { throw std::runtime_error("boom"); }); });
    EXPECT_EQ(r.context, CRLF_);
    EXPECT_EQ(r.message, ExceptionClassName(std::runtime_error("")) + " - boom");
  });
  // With the switch off: no line, and an exception passes unchanged.
  TScopedContext ctx("D");
  gvContextStackEnabled = false;
  std::string seen;
  // Set only by the std::runtime_error handler. A wrapped exception would end in the empty
  // EPVXException handler and leave it false.
  bool foreignKept = false;
  try {
    WithContext("Unit.F", {{"Id", 1}}, [&] {
      // Stored through the capture because the body always throws and so can return nothing.
      seen = ContextStack().AsString();
      throw std::runtime_error("boom");
    });
  } catch (const EPVXException&) {
  } catch (const std::runtime_error&) {
    foreignKept = true;
  }
  // Stands after the handlers, so the switch is back on whichever of the two exceptions arrived,
  // and before the checks.
  gvContextStackEnabled = true;
  EXPECT_EQ(seen, "D\r\n");
  EXPECT_TRUE(foreignKept);
  EXPECT_EQ(ContextStack().AsString(), "D\r\n");
}

}  // namespace
}  // namespace quarn
