// Logging. One process-wide logger (Logger()) receives events from every part of Quarn: a
// level, a message, optionally an exception, and a free "class" tag. It passes each event
// that reaches its own level to every registered appender whose level the event also
// reaches. An appender turns the event into one line of text through a pattern of tokens
// and writes it somewhere. Two appenders exist from the start: the daily log file named
// after the application ("PolvexLogFile") and the debug output ("PolvexDebugOut", standard
// error here).
//
//   Logger().Info("Catalog %s loaded", {name});
//   Logger().Error(e, "Cannot start the search queue");
//
// Every text of an event (message, exception, class, application name) is made safe where
// the appender formats the line (LogSafeText), so that one event is always one line and
// whatever a caller passes is shown, not obeyed:
// - Secrets are masked with "***": the value of "name=value" (up to "&", a blank or a double
//   quote, or a whole quoted string) and of a JSON "name": "value" whose name, percent-decoded,
//   is a secret one (IsSecretArgName: the one list of secret names), the password of
//   "scheme://user:password@host", and the text of an XML element whose name (less its
//   prefix) is a secret one ("<SessionID xmlns=...>***</SessionID>").
// - A line break, LF or CR LF, is written as "\n", so that a text of several lines reads the
//   same whoever joined its lines; a lone CR and a tab as "\r" and "\t"; other C0 controls,
//   DEL and bytes that are not well-formed UTF-8 as "\xHH"; the C1 controls and U+2028,
//   U+2029 as "\uHHHH". A backslash is doubled only where it would otherwise read as the
//   start of an escape (before "\", "r", "n", "t", "x", "u" or an escaped character), so
//   that the escapes stay unambiguous and paths keep their look.
// - The message and the exception text are cut at cLogMaxTextBytes, each text argument of a
//   formatted call at cLogMaxValueBytes, on a character boundary, with "...[cut N bytes]".
//
// Pattern tokens: {date} {time} (UTC, "yyyy-mm-dd", "hh:nn:ss"), {ldate} {ltime} (local),
// {level} (five characters), {process} {thread} (decimal, right-aligned in 10), {message},
// {exception} (class, blank, message and context; a single blank for none), {application},
// {class} (the event's tag), {n} (CR LF). Each named token is replaced at its first
// occurrence only; {n} everywhere. Any other "%" starts a format directive over the same
// eleven arguments (0 = date ... 10 = ltime, in the order above with {process} at 3).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/Hooks.h"
#include "base/SystemExceptions.h"
#include "base/SystemExt.h"

namespace quarn {

// The printed names of the levels, five characters each ("ALL  ", "TRACE", ...).
extern const std::string_view cLogLevelNames[8];

// The bounds of logged text (see the top of this file).
inline constexpr size_t cLogMaxValueBytes = 1024;
inline constexpr size_t cLogMaxTextBytes = 8192;

// `AText` as a log line shows it: secrets masked, control characters and malformed UTF-8
// escaped, cut to at most `AMaxBytes` bytes and the cut marker.
std::string LogSafeText(std::string_view AText, size_t AMaxBytes = cLogMaxTextBytes);

struct TExceptionInfo {
  std::string ExceptionMessage;
  std::string ExceptionClass;
};

// One event, created by the logger around one dispatch.
class TLogEvent {
 public:
  // A message event; its time is now.
  TLogEvent(TLogLevel ALevel, std::string AMessage);
  // An exception event; its time is now. ExceptionClass is the class name of `E`;
  // ExceptionMessage is its message, CR LF and its own context for an EPVXException, or the
  // calling thread's current context for any other exception.
  TLogEvent(TLogLevel ALevel, const std::exception& E);

  // The moment of creation in UTC; setting it also sets the local moment.
  TDateTime StartTime() const { return FStartTime; }
  void SetStartTime(TDateTime AStartTime);
  TDateTime StartTimeLocal() const { return FStartTimeLocal; }

  TLogLevel Level;
  std::string EventClass;
  std::string Message;
  TExceptionInfo Exception;

 private:
  TDateTime FStartTime = 0;
  TDateTime FStartTimeLocal = 0;
};

// ---------------------------------------------------------------------------------------
// Appenders. The logger serialises whole dispatches, so appenders need no lock of their own.

class TLogAppender {
 public:
  TLogAppender(std::string AName, TLogLevel ALogLevel) : FName(std::move(AName)), FLogLevel(ALogLevel) {}
  virtual ~TLogAppender() = default;
  TLogAppender(const TLogAppender&) = delete;
  TLogAppender& operator=(const TLogAppender&) = delete;

  virtual void AppendEvent(const TLogEvent& AEvent) = 0;

  const std::string& Name() const { return FName; }
  TLogLevel LogLevel() const { return FLogLevel.load(std::memory_order_relaxed); }
  void SetLogLevel(TLogLevel ALogLevel) { FLogLevel.store(ALogLevel, std::memory_order_relaxed); }

 protected:
  std::string FName;
  std::atomic<TLogLevel> FLogLevel;
};

// An appender that writes events through a pattern (see the top of this file).
class TLogAppenderPattern : public TLogAppender {
 public:
  // Compiles `APattern` (TLogAppenderPattern's own SetPatternString: a class that overrides
  // it calls its own version in its constructor) and takes the application name.
  TLogAppenderPattern(std::string AName, TLogLevel ALogLevel, std::string_view APattern);

  virtual void SetPatternString(std::string_view APatternStr);
  // The event's line. A directive of the pattern that does not fit its argument raises
  // EConvertError.
  virtual std::string GetEventString(const TLogEvent& AEvent);

  const std::string& ApplicationName() const { return FApplicationName; }
  const std::string& PaternString() const { return FPatternString; }
  // The pattern turned into a positional format ("%5:s" for "{message}" ...).
  const std::string& FormatString() const { return FFormatString; }

 protected:
  std::string FApplicationName;
  std::string FPatternString;
  std::string FFormatString;

 private:
  // The format string compiled once: literal runs and plain "%i:[-][w]s" / "%i:[-][w]d"
  // directives. Other directives leave FFastPath false and go through FormatV.
  struct TPart {
    std::string Literal;  // text before the directive (the last part has no directive)
    int Arg = -1;         // argument index, -1 for none
    int Width = 0;
    bool Left = false;
  };
  std::vector<TPart> FParts;
  bool FFastPath = false;
  uint32_t FArgsUsed = 0;  // bit i: argument i is printed
  size_t FLiteralSize = 0;

  void CompileFormat();
};

// Sends each event line to standard error (one write per line).
class TPolvexDebugAppender : public TLogAppenderPattern {
 public:
  using TLogAppenderPattern::TLogAppenderPattern;
  void AppendEvent(const TLogEvent& AEvent) override;
};

// Appends each event line, with CR LF, to the daily file "<log folder><application>_<local
// date yyyy-mm-dd>.log"; the file is opened and closed for every event and created with mode
// 0640 (the folder 0750), whatever the umask. The day is the event's local day, so the first event after local midnight opens the
// next day's file.
class TPolvexLogFileAppender : public TLogAppenderPattern {
 public:
  using TLogAppenderPattern::TLogAppenderPattern;
  void AppendEvent(const TLogEvent& AEvent) override;
  // The file for the local moment `ALocalTime`; creates the log folder (one level, mode
  // 0750) when it does not exist.
  virtual std::string GetLogFileName(TDateTime ALocalTime);
  std::string GetLogFileName();  // for the current local time
};

// The registered appenders, in registration order. The manager owns them.
class TLogAppenderManager {
 public:
  TLogAppenderManager() = default;
  ~TLogAppenderManager();
  TLogAppenderManager(const TLogAppenderManager&) = delete;
  TLogAppenderManager& operator=(const TLogAppenderManager&) = delete;

  void RegisterAppender(std::unique_ptr<TLogAppender> AAppender);
  // Removes the first appender named `AName` (ignoring case, as GetAppenderByName) and hands
  // it back; nullptr (and no change) when none has that name.
  std::unique_ptr<TLogAppender> UnRegisterAppender(std::string_view AName);
  // The first appender whose name equals `AName` ignoring case, or nullptr.
  TLogAppender* GetAppenderByName(std::string_view AName);
  int Count();
  // Raises EListError "Index error: _TLogAppenderList.GetItems(%d)" outside 0 ... Count-1.
  TLogAppender* GetAppenderByIndex(int AIndex);

 private:
  friend class TLogger;
  std::recursive_mutex FCS;
  std::vector<std::unique_ptr<TLogAppender>> FAppenderList;
};

// How long an event waits for the one before it (TLogger::DoLog).
inline constexpr int cLogDispatchWaitSeconds = 10;

class TLogger {
 public:
  TLogger();
  ~TLogger();
  TLogger(const TLogger&) = delete;
  TLogger& operator=(const TLogger&) = delete;

  TLogAppenderManager& Appenders() { return *FAppenders; }
  TLogLevel LogLevel() const { return FLogLevel.load(std::memory_order_relaxed); }
  void SetLogLevel(TLogLevel ALogLevel) { FLogLevel.store(ALogLevel, std::memory_order_relaxed); }
  bool IsEnabled(TLogLevel ALevel) const { return ALevel >= LogLevel(); }

  // Per level: the formatted form (formats `AMessage` with `AData` when the level is
  // enabled; a bad format raises EConvertError to the caller), the exception form (logged
  // also with an empty detail message) and the plain form (an empty message is not logged).
  void Fatal(std::string_view AMessage, std::initializer_list<TVarRec> AData, std::string_view AClass = {});
  void Fatal(const std::exception& AException, std::string_view ADetailMessage = {}, std::string_view AClass = {});
  void Fatal(std::string_view AMessage, std::string_view AClass = {});
  void Error(std::string_view AMessage, std::initializer_list<TVarRec> AData, std::string_view AClass = {});
  void Error(const std::exception& AException, std::string_view ADetailMessage = {}, std::string_view AClass = {});
  void Error(std::string_view AMessage, std::string_view AClass = {});
  void Warn(std::string_view AMessage, std::initializer_list<TVarRec> AData, std::string_view AClass = {});
  void Warn(const std::exception& AException, std::string_view ADetailMessage = {}, std::string_view AClass = {});
  void Warn(std::string_view AMessage, std::string_view AClass = {});
  void Info(std::string_view AMessage, std::initializer_list<TVarRec> AData, std::string_view AClass = {});
  void Info(std::string_view AMessage, std::string_view AClass = {});
  void Debug(std::string_view AMessage, std::initializer_list<TVarRec> AData, std::string_view AClass = {});
  void Debug(std::string_view AMessage, std::string_view AClass = {});
  void Trace(std::string_view AMessage, std::string_view AClass = {});

  // A message event; nothing when the level is below the logger's or the message is empty.
  void DoLog(TLogLevel ALogLevel, std::string_view AMessage, std::string_view AClass);
  // An exception event with `AMessage` as its message; nothing when the level is below the
  // logger's.
  void DoLog(TLogLevel ALogLevel, std::string_view AMessage, const std::exception& E, std::string_view AClass);
  // The dispatch: every appender whose level the event reaches gets it, in registration
  // order; what an appender raises is dropped. One event at a time: an event that has waited
  // cLogDispatchWaitSeconds for the one before is lost, since that one is held (a line written
  // to a volume that does not answer holds its thread for as long as the volume does), and a
  // thread that logs must not be held with it.
  void DoLog(const TLogEvent& AEvent);
  // Tests: another wait than cLogDispatchWaitSeconds (negative: that one again).
  void SetDispatchWait(std::chrono::milliseconds AWait);

 private:
  void LogFormatted(TLogLevel ALogLevel, std::string_view AMessage, std::initializer_list<TVarRec> AData,
                    std::string_view AClass);

  std::recursive_timed_mutex FCS;
  std::unique_ptr<TLogAppenderManager> FAppenders;
  std::atomic<TLogLevel> FLogLevel{llAll};
  std::atomic<int64_t> FDispatchWaitMs{int64_t{cLogDispatchWaitSeconds} * 1000};
};

// The root logger. It exists from the first call on (also during static initialisation of
// other files), with level llDebug and the two default appenders, and is never destroyed.
TLogger& Logger();

// Makes sure the root logger and its default appenders exist (it runs when the library
// loads; after FinalizeLog it registers the default appenders again).
void InitializeLog();
// Unregisters and frees "PolvexDebugOut", then "PolvexLogFile". The root logger itself stays,
// so code that logs later in shut-down is safe (its events reach no default appender).
void FinalizeLog();

// Where the application name and the log folder come from: hooks filled by the server
// library's registration (RegisterServerHandlers: the catalog's name and log folder, the
// application object's running state), the first of the product's start after the runtime
// base's own. Empty hooks take the defaults: the application name "Quarn"; the log folder
// from the environment variable QUARN_LOG_DIR, else "<current folder>/Log/"; not running.
struct TLogHost {
  THook<std::string()> ApplicationName;
  THook<std::string()> LogFilesPath;
  THook<bool()> IsXAppRunning;
};
inline constinit TLogHost LogHost;

std::string GetLogApplicationName();
// The log folder, with a trailing "/".
std::string GetLogFilesPath();

// Deletes every regular file "*.log" in the log folder whose last write is more than 30 days
// before `ANow` (local time); failures are ignored. Folders are never touched.
void RemoveOldLogFiles(TDateTime ANow = Now());

// Logs `S` at llInfo when the application is running. With ShutdownXAppNow it logs `S` at
// llFatal and raises EPVXException(S) with level llFatal, for the host to report the failed
// start (the process is not ended here).
void WriteToXAppLog(std::string_view S, bool ShutdownXAppNow = false);

}  // namespace quarn
