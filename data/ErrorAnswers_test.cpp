// What a client is told of every kind of error each engine raises, and the kind of failure the
// layers above act on: raised as it comes from a statement, as the cause of a data source's
// failure to connect, and each of those wrapped by a tracked function on its way out. The
// whole table is one answer per case and form, so that a change of how the answers are
// decided shows every answer that moved (the table of what is told is printed in full on a
// mismatch).
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/SystemExceptions.h"
#include "base/SystemSoap.h"
#include "base/VolumeFull.h"
#include "data/SystemConnectorsIBO.h"
#include "data/pvx_ZeosConnector.h"
#include "data/zen_DataSource.h"

namespace quarn {
namespace {

// Gives the enumerator's spelling as it appears after the bar in the rows of cToldTable, so a name
// changed here must change there too. The switch has no default: a compiler that warns of
// unhandled enumerators can then point at a kind added without a case, and a value without a case
// comes out as "?", which no row holds.
const char* KindName(TStoreFailureKind AKind) {
  switch (AKind) {
    case TStoreFailureKind::None: return "None";
    case TStoreFailureKind::UniqueKey: return "UniqueKey";
    case TStoreFailureKind::DuplicateRow: return "DuplicateRow";
    case TStoreFailureKind::Deadlock: return "Deadlock";
    case TStoreFailureKind::Unavailable: return "Unavailable";
    case TStoreFailureKind::Busy: return "Busy";
    case TStoreFailureKind::OutcomeUnknown: return "OutcomeUnknown";
    case TStoreFailureKind::NotFound: return "NotFound";
    case TStoreFailureKind::MissingReference: return "MissingReference";
  }
  return "?";
}

// The sentences a client is told, by the names the table uses for them.
struct TNamedText {
  // What NamedText returns for the sentence; the rows of cToldTable are written with these names,
  // before the bar.
  const char* Name;
  // A view holds no copy: the characters it refers to must stay valid as long as the table does.
  std::string_view Text;
};
// Searched from the top, the first equal text deciding. Were two of the constants ever to hold the
// same sentence, only the upper name would show in the answers.
const TNamedText cTexts[] = {
    {"deadlock", cDatabaseDeadlockMessage},
    {"unavailable", cDatabaseUnavailableMessage},
    {"busy", cDatabaseBusyMessage},
    {"engine-memory", cEngineMemoryFullMessage},
    {"outcome-unknown", cOutcomeUnknownMessage},
    {"statement-limit", cDatabaseStatementLimitMessage},
    {"connect-failed", cDatabaseConnectFailedMessage},
    {"volume-full", cDataVolumeFullMessage},
    {"volume-read-only", cDataVolumeReadOnlyMessage},
    {"volume-not-answering", cDataVolumeNotAnsweringMessage},
    {"volume-io", cDataVolumeIOErrorMessage},
    {"service-unreachable", cServiceUnreachableMessage},
};

// The sentence's name, or for the texts that name the engine's error number "reported error
// <number>", "reported an error" and "connect-failed <number>" (each only where the text is
// that sentence exactly); else the text itself.
std::string NamedText(const std::string& AText) {
  // The whole text must be equal. A sentence with anything put before or after it gets no name
  // here and, unless a numbered form below fits, comes out in full as a mismatch.
  for (const TNamedText& t : cTexts)
    if (AText == t.Text) return t.Name;
  // The ending shared by the numbered and the unnumbered report. It begins with the semicolon, so
  // the number or the word "error" comes directly before it.
  constexpr std::string_view cDetails = "; the server's log has the details.";
  if (AText == "The database reported an error" + std::string(cDetails)) return "reported an error";
  // Holds positions within AText, not copies, and is filled anew by each search below; it is read
  // only after a search that succeeded.
  std::smatch number;
  // The pattern fixes only the beginning of the text, so the number it finds is put back into the
  // full sentence and the two are compared. "The database reported error 1064; the server's log
  // has the details." gives 1064, the rebuilt sentence is equal, and the answer is "reported error
  // 1064"; with a word more at the end it would not be equal. Static, so that the pattern is
  // compiled on the first call only.
  static const std::regex reported(R"(^The database reported error (-?[0-9]+); )");
  if (std::regex_search(AText, number, reported) &&
      AText == "The database reported error " + number[1].str() + std::string(cDetails))
    return "reported error " + number[1].str();
  // Here the rest of the sentence comes from StoreDamagedText, called with the number that was
  // found, so its wording isn't repeated in the test. The number has to fit an int, or std::stoi
  // throws; 335545043, the largest in the table, does.
  static const std::regex damaged(R"(^The database engine found its store inconsistent \(error (-?[0-9]+)\))");
  if (std::regex_search(AText, number, damaged) && AText == StoreDamagedText(std::stoi(number[1].str())))
    return "store-damaged " + number[1].str();
  // Only the form with a number reaches this point: the sentence without one is in cTexts and has
  // already been returned as "connect-failed". That is why the connect answer of "firebird
  // numbered 0" has no number in its row.
  static const std::regex connect(R"(^The server could not connect to the database \(error (-?[0-9]+)\))");
  if (std::regex_search(AText, number, connect) && AText == DatabaseConnectFailedText(std::stoi(number[1].str())))
    return "connect-failed " + number[1].str();
  // An unknown text is kept whole, so that a mismatch prints what the client would have read.
  return AText;
}

// What is told of one exception, in one line: the text for clients (by its name where it is
// one of the sentences above; "-" for none) and the failure's kind.
std::string Told(const std::exception& E) {
  // Told checks as well as describes: the three ways to a client's answer (the text, the message
  // shown and the filled result) must agree for the exception. The checks are EXPECTs, so a
  // disagreement is reported and the line is still returned for the table.
  const std::string text = DatabaseFailureTextForClient(E);
  const std::string shown = ClientFailureMessage(E);
  // The message a client is shown is the text, or the exception's own when there is none.
  EXPECT_EQ(shown, text.empty() ? ExceptionMessage(E) : text);
  // A new result for each exception, so the fields compared below can't be left over from an
  // earlier one.
  ZEN_Result result;
  SetClientFailure(result, E);
  EXPECT_EQ(result.Message, shown);
  EXPECT_EQ(result.Failure.Kind, StoreFailureOf(E).Kind);
  // An empty text means there is no sentence for clients and becomes "-", as in the direct answer
  // of "no engine's". The separator " | " is part of the strings in cToldTable.
  return (text.empty() ? std::string("-") : NamedText(text)) + " | " + KindName(StoreFailureOf(E).Kind);
}

// AError raised as the cause of a data source's failure to connect, as CreateConnection raises it.
[[noreturn]] void RaiseConnected(const std::function<void()>& ARaise) {
  // ARaise is called inside the try, so its exception is the one being handled when the failure to
  // connect is built.
  try {
    ARaise();
  } catch (const std::exception&) {
    // std::current_exception gives the cause only while the handler runs. The answer then depends
    // on that cause: error 1213 raised directly is "deadlock | Deadlock", but as the cause here it
    // is "connect-failed 1213 | None".
    throw EDataConnectionFailure("Invalid connection to the database.", std::current_exception());
  }
  // Reached only when ARaise returned without throwing. A function marked noreturn must not
  // return, and since this stands after the handler the exception isn't taken for a cause.
  throw Exception("nothing raised");
}

// ARaise's exception as a tracked function lets it out: a foreign one wrapped, the
// framework's own as itself.
[[noreturn]] void RaiseWrapped(const std::function<void()>& ARaise) {
  // The call has to be made from within the handler, while the exception is still alive: the
  // pointer passed below refers to the exception being handled.
  try {
    ARaise();
  } catch (const std::exception& e) {
    HandleContextException(&e);
  }
  // Ends the function with an exception also when ARaise threw nothing, as noreturn demands.
  throw Exception("nothing raised");
}

// Catches by reference, so the exception keeps its own class, on which the answers depend; a copy
// into std::exception would lose it. Something thrown that doesn't derive from std::exception
// isn't caught here and leaves the test.
std::string ToldOf(const std::function<void()>& ARaise) {
  try {
    ARaise();
  } catch (const std::exception& e) {
    // The answer is built before the handler ends and returned as a string of its own, so nothing
    // refers to the exception afterwards.
    return Told(e);
  }
  // No row holds this text, so a case that raises nothing shows up as a mismatch.
  return "<nothing raised>";
}

// E is the static type of the argument, and that is the type thrown: an exception handed over as
// its base class would be raised as the base class. E must be copyable, since the function keeps
// one.
template <class E>
std::function<void()> Raising(E AError) {
  // Throws a copy and leaves the captured exception as it was, so one case can be raised once for
  // each of its four forms.
  return [AError] { throw AError; };
}

// Builds an error of the Zeos connector. A code of 0 stands for an error without a number: "zeos
// unnumbered" is told as "reported an error", while code 1064 is told as "reported error 1064".
// ASet fills in the fields that the constructor isn't given, such as ConnectionLost.
EZSQLException Zeos(std::string AMessage, int32_t ACode = 0, const std::function<void(EZSQLException&)>& ASet = {}) {
  // The third argument is "HY000" for each numbered error, so numbered cases differ only in
  // message, number and what ASet changes.
  EZSQLException e(std::move(AMessage), ACode, ACode ? "HY000" : "");
  // An empty function tests as false; calling it would throw std::bad_function_call.
  if (ASet) ASet(e);
  return e;
}

// Builds a Firebird error whose code stands in the message, as the number and in the list of
// codes. Unlike in Zeos, 0 stays a number here: "firebird numbered 0" is told directly as
// "reported error 0". The message also carries a file path; if it were passed on as the client's
// text, NamedText would return it whole and the row would not match.
EFirebirdError Firebird(int32_t ACode, const std::function<void(EFirebirdError&)>& ASet = {}) {
  EFirebirdError e("ISC ERROR CODE:" + std::to_string(ACode) + " /srv/quarn/data/Data/EmbFirebirdDb.fdb", ACode, -902,
                   {ACode});
  // Runs last, so it can replace what the constructor set: one case extends the message, others
  // assign a new list to Codes.
  if (ASet) ASet(e);
  return e;
}

// One error to be told. Its place in the test's list ties it to the row at the same place in
// cToldTable; the name only confirms the pairing.
struct TCase {
  const char* Name;
  // Must throw, and throw the same each time, since it is called once for each form.
  std::function<void()> Raise;
};

// What is told of a case (see Told) raised itself, as the cause of a failure to connect,
// wrapped, and wrapped as the cause of a failure to connect.
struct TTold {
  // Must equal the Name of the case at the same position.
  const char* Name;
  // Each holds a whole line as Told returns it, for example "deadlock | Deadlock". The
  // initialisers in cToldTable go by position, so the order of these members is the order of the
  // strings in a row.
  std::string Direct, Connect, Wrapped, WrappedConnect;
};

// The answers as the server has given them since the engines' errors were told apart.
const TTold cToldTable[] = {
    {"zeos numbered",
     "reported error 1064 | None",
     "connect-failed 1064 | None",
     "reported error 1064 | None",
     "connect-failed 1064 | None"},
    {"zeos unnumbered",
     "reported an error | None",
     "connect-failed | None",
     "reported an error | None",
     "connect-failed | None"},
    {"firebird numbered",
     "reported error 335544569 | None",
     "connect-failed 335544569 | None",
     "reported error 335544569 | None",
     "connect-failed 335544569 | None"},
    {"firebird numbered 0",
     "reported error 0 | None",
     "connect-failed | None",
     "reported error 0 | None",
     "connect-failed | None"},
    {"zeos deadlock 1213",
     "deadlock | Deadlock",
     "connect-failed 1213 | None",
     "deadlock | Deadlock",
     "connect-failed 1213 | None"},
    {"zeos lock wait 1205",
     "deadlock | Deadlock",
     "connect-failed 1205 | None",
     "deadlock | Deadlock",
     "connect-failed 1205 | None"},
    {"zeos deadlock text",
     "deadlock | Deadlock",
     "connect-failed | None",
     "deadlock | Deadlock",
     "connect-failed | None"},
    {"zeos other engine deadlock",
     "deadlock | Deadlock",
     "connect-failed | None",
     "deadlock | Deadlock",
     "connect-failed | None"},
    {"zeos oracle deadlock",
     "deadlock | Deadlock",
     "connect-failed 60 | None",
     "deadlock | Deadlock",
     "connect-failed 60 | None"},
    {"firebird lock conflict",
     "deadlock | Deadlock",
     "connect-failed 335544336 | None",
     "deadlock | Deadlock",
     "connect-failed 335544336 | None"},
    {"zeos table full 1114",
     "volume-full | None",
     "volume-full | None",
     "volume-full | None",
     "volume-full | None"},
    {"zeos disk full 1021",
     "volume-full | None",
     "volume-full | None",
     "volume-full | None",
     "volume-full | None"},
    {"zeos volume text",
     "volume-full | None",
     "volume-full | None",
     "volume-full | None",
     "volume-full | None"},
    {"zeos read-only text",
     "volume-read-only | None",
     "volume-read-only | None",
     "volume-read-only | None",
     "volume-read-only | None"},
    {"firebird ENOSPC",
     "volume-full | None",
     "volume-full | None",
     "volume-full | None",
     "volume-full | None"},
    {"firebird VolumeFull",
     "volume-full | None",
     "volume-full | None",
     "volume-full | None",
     "volume-full | None"},
    {"firebird volume text",
     "volume-full | None",
     "volume-full | None",
     "volume-full | None",
     "volume-full | None"},
    {"firebird breaks EROFS",
     "volume-read-only | None",
     "volume-read-only | None",
     "volume-read-only | None",
     "volume-read-only | None"},
    {"firebird breaks EIO",
     "volume-io | None",
     "volume-io | None",
     "volume-io | None",
     "volume-io | None"},
    {"firebird breaks ETIMEDOUT",
     "volume-not-answering | None",
     "volume-not-answering | None",
     "volume-not-answering | None",
     "volume-not-answering | None"},
    {"firebird breaks no system error",
     "reported error 335544332 | None",
     "connect-failed 335544332 | None",
     "reported error 335544332 | None",
     "connect-failed 335544332 | None"},
    {"firebird system error only",
     "reported error 335544344 | None",
     "connect-failed 335544344 | None",
     "reported error 335544344 | None",
     "connect-failed 335544344 | None"},
    {"firebird engine memory",
     "engine-memory | Unavailable",
     "engine-memory | Unavailable",
     "engine-memory | Unavailable",
     "engine-memory | Unavailable"},
    {"firebird engine memory and volume",
     "engine-memory | Unavailable",
     "engine-memory | Unavailable",
     "engine-memory | Unavailable",
     "engine-memory | Unavailable"},
    {"zeos statement limit 1461",
     "statement-limit | None",
     "statement-limit | None",
     "statement-limit | None",
     "statement-limit | None"},
    {"zeos too many connections 1040",
     "reported error 1040 | None",
     "unavailable | Unavailable",
     "reported error 1040 | None",
     "unavailable | Unavailable"},
    {"zeos too many user connections 1203",
     "reported error 1203 | None",
     "unavailable | Unavailable",
     "reported error 1203 | None",
     "unavailable | Unavailable"},
    {"zeos pool exhausted",
     "unavailable | Unavailable",
     "unavailable | Unavailable",
     "unavailable | Unavailable",
     "unavailable | Unavailable"},
    {"zeos connection lost",
     "unavailable | Unavailable",
     "unavailable | Unavailable",
     "unavailable | Unavailable",
     "unavailable | Unavailable"},
    {"zeos outcome unknown",
     "outcome-unknown | OutcomeUnknown",
     "unavailable | Unavailable",
     "outcome-unknown | OutcomeUnknown",
     "unavailable | Unavailable"},
    {"zeos deadlock with link lost",
     "unavailable | Unavailable",
     "unavailable | Unavailable",
     "unavailable | Unavailable",
     "unavailable | Unavailable"},
    {"zeos unanswered",
     "unavailable | Unavailable",
     "unavailable | Unavailable",
     "unavailable | Unavailable",
     "unavailable | Unavailable"},
    {"zeos busy",
     "busy | Busy",
     "busy | Busy",
     "busy | Busy",
     "busy | Busy"},
    {"zeos busy commit",
     "outcome-unknown | OutcomeUnknown",
     "unavailable | Unavailable",
     "outcome-unknown | OutcomeUnknown",
     "unavailable | Unavailable"},
    {"zeos refused 2003",
     "unavailable | Unavailable",
     "unavailable | Unavailable",
     "unavailable | Unavailable",
     "unavailable | Unavailable"},
    {"zeos access denied 1045",
     "reported error 1045 | None",
     "connect-failed 1045 | None",
     "reported error 1045 | None",
     "connect-failed 1045 | None"},
    {"firebird connection lost",
     "unavailable | Unavailable",
     "unavailable | Unavailable",
     "unavailable | Unavailable",
     "unavailable | Unavailable"},
    {"firebird lock conflict with link lost",
     "unavailable | Unavailable",
     "unavailable | Unavailable",
     "unavailable | Unavailable",
     "unavailable | Unavailable"},
    {"firebird duplicate key",
     "reported error 335544665 | None",
     "connect-failed 335544665 | None",
     "reported error 335544665 | None",
     "connect-failed 335544665 | None"},
    {"firebird missing reference",
     "reported error 335544466 | None",
     "connect-failed 335544466 | None",
     "reported error 335544466 | None",
     "connect-failed 335544466 | None"},
    {"firebird references present",
     "reported error 335544466 | None",
     "connect-failed 335544466 | None",
     "reported error 335544466 | None",
     "connect-failed 335544466 | None"},
    {"zeos duplicate entry",
     "reported error 1062 | None",
     "connect-failed 1062 | None",
     "reported error 1062 | None",
     "connect-failed 1062 | None"},
    {"firebird consistency check",
     "store-damaged 335544333 | None",
     "store-damaged 335544333 | None",
     "store-damaged 335544333 | None",
     "store-damaged 335544333 | None"},
    {"firebird wrong page type",
     "store-damaged 335544335 | None",
     "store-damaged 335544335 | None",
     "store-damaged 335544335 | None",
     "store-damaged 335544335 | None"},
    {"firebird page marked encrypted",
     "store-damaged 335545043 | None",
     "store-damaged 335545043 | None",
     "store-damaged 335545043 | None",
     "store-damaged 335545043 | None"},
    {"firebird read past the file's end",
     "store-damaged 335544344 | None",
     "store-damaged 335544344 | None",
     "store-damaged 335544344 | None",
     "store-damaged 335544344 | None"},
    {"zeos crashed table 1194",
     "store-damaged 1194 | None",
     "store-damaged 1194 | None",
     "store-damaged 1194 | None",
     "store-damaged 1194 | None"},
    {"zeos corrupt index 1712",
     "store-damaged 1712 | None",
     "store-damaged 1712 | None",
     "store-damaged 1712 | None",
     "store-damaged 1712 | None"},
    {"no engine's",
     "- | None",
     "connect-failed | None",
     "- | None",
     "connect-failed | None"},
    {"no engine's full volume",
     "volume-full | None",
     "volume-full | None",
     "volume-full | None",
     "volume-full | None"},
    {"service unreachable",
     "service-unreachable | None",
     "service-unreachable | None",
     "service-unreachable | None",
     "service-unreachable | None"},
};

// Raises each case in its four forms, collects the answers and prints them as rows, then compares
// them with cToldTable position by position. All answers are collected before the first
// comparison, so the printed table is complete even when an early row differs.
TEST(ErrorAnswers, EveryEnginesErrorsAreToldAsTheTableSays) {
  // Keep the cases in the order of the rows of cToldTable. A new case needs its row at the same
  // place, or the names from there on no longer match.
  const std::vector<TCase> cases = {
      // The engines' errors with nothing particular recognised.
      {"zeos numbered", Raising(Zeos("You have an error in your SQL syntax", 1064))},
      {"zeos unnumbered", Raising(Zeos("Requested database driver was not found: mysql"))},
      {"firebird numbered", Raising(Firebird(335544569))},
      {"firebird numbered 0", Raising(Firebird(0))},
      // Lock conflicts and deadlocks.
      {"zeos deadlock 1213", Raising(Zeos("Bloqueo", 1213))},
      {"zeos lock wait 1205", Raising(Zeos("Lock wait timeout exceeded", 1205))},
      {"zeos deadlock text", Raising(Zeos("Deadlock found when trying to get lock"))},
      {"zeos other engine deadlock", Raising(Zeos("Msg 1205, Level 13: deadlocked"))},
      {"zeos oracle deadlock", Raising(Zeos("ORA-00060: deadlock detected", 60))},
      {"firebird lock conflict", Raising(Firebird(cFirebirdDeadlockCode))},
      // Full, read-only and failing volumes.
      {"zeos table full 1114", Raising(Zeos("The table 't' is full", 1114))},
      {"zeos disk full 1021", Raising(Zeos("Disk full; waiting for someone to free some space...", 1021))},
      {"zeos volume text", Raising(Zeos("Error writing file (Errcode: 28 \"No space left on device\")", 3))},
      {"zeos read-only text", Raising(Zeos("Can't create file (Errcode: 30 \"Read-only file system\")", 1))},
      {"firebird ENOSPC", Raising(Firebird(335544344, [](EFirebirdError& e) { e.SystemError = ENOSPC; }))},
      {"firebird VolumeFull", Raising(Firebird(335544344, [](EFirebirdError& e) {
         // A system error that isn't about a full volume, set together with the flag: the row says
         // "volume-full", so the flag must count whatever the error number says.
         e.SystemError = EACCES;
         e.VolumeFull = true;
       }))},
      {"firebird volume text", Raising(Firebird(335544344, [](EFirebirdError& e) {
         // Neither the flag nor a system error is set here; the words added to the message are all
         // that can lead to "volume-full".
         e.SetMessage(e.Message() + " No space left on device");
       }))},
      {"firebird breaks EROFS", Raising(Firebird(335544344, [](EFirebirdError& e) {
         // Told as "volume-read-only". The system's error number chooses the sentence in this and
         // the next two cases, whose code and BreaksAttachment are the same.
         e.SystemError = EROFS;
         e.BreaksAttachment = true;
       }))},
      {"firebird breaks EIO", Raising(Firebird(335544344, [](EFirebirdError& e) {
         // With BreaksAttachment the answer is "volume-io". The case "firebird system error only"
         // has the same code and EIO without that flag, and is told as "reported error 335544344".
         e.SystemError = EIO;
         e.BreaksAttachment = true;
       }))},
      {"firebird breaks ETIMEDOUT", Raising(Firebird(335544344, [](EFirebirdError& e) {
         // A timeout of the volume, not of a server: the answer is "volume-not-answering" with the
         // kind None, neither Busy nor Unavailable.
         e.SystemError = ETIMEDOUT;
         e.BreaksAttachment = true;
       }))},
      {"firebird breaks no system error", Raising(Firebird(335544332, [](EFirebirdError& e) {
         // BreaksAttachment alone names no volume failure: without a system error the answer stays
         // "reported error 335544332".
         e.BreaksAttachment = true;
       }))},
      {"firebird system error only", Raising(Firebird(335544344, [](EFirebirdError& e) { e.SystemError = EIO; }))},
      {"firebird engine memory", Raising(Firebird(335544344, [](EFirebirdError& e) { e.EngineMemoryFull = true; }))},
      {"firebird engine memory and volume", Raising(Firebird(335544344, [](EFirebirdError& e) {
         // Both flags are set to fix which one wins: the row says "engine-memory | Unavailable",
         // where VolumeFull by itself gives "volume-full | None".
         e.EngineMemoryFull = true;
         e.VolumeFull = true;
       }))},
      // The server's limits.
      {"zeos statement limit 1461", Raising(Zeos("Can't create more than max_prepared_stmt_count statements", 1461))},
      {"zeos too many connections 1040", Raising(Zeos("Too many connections", 1040))},
      {"zeos too many user connections 1203",
       Raising(Zeos("User u already has more than 'max_user_connections'", 1203))},
      {"zeos pool exhausted", Raising(Zeos("Timeout expired waiting for pooled connection. Total connections opened 9",
                                           0, [](EZSQLException& e) { e.PoolExhausted = true; }))},
      // Links lost, servers that cannot be reached or do not answer.
      {"zeos connection lost", Raising(Zeos("Lost connection to server during query", 2013,
                                            [](EZSQLException& e) { e.ConnectionLost = true; }))},
      {"zeos outcome unknown", Raising(Zeos("Lost connection to server during query", 2013, [](EZSQLException& e) {
         // The same error as "zeos connection lost" with one flag more. Raised directly, the
         // unknown outcome goes before the lost link; as the cause of a failure to connect it is
         // told as "unavailable | Unavailable".
         e.ConnectionLost = true;
         e.OutcomeUnknown = true;
       }))},
      {"zeos deadlock with link lost", Raising(Zeos("Deadlock found", 1213,
                                                    [](EZSQLException& e) { e.ConnectionLost = true; }))},
      {"zeos unanswered", Raising(ZeosServerUnansweredError(5))},
      {"zeos busy", Raising(ZeosServerBusyError(5))},
      // A commit on its way when the wait ended: whether it is stored is not known, busy or not.
      {"zeos busy commit", Raising(Zeos("Lost connection to server during query", 2013, [](EZSQLException& e) {
         // Four flags at once. Directly the answer is "outcome-unknown | OutcomeUnknown", and as
         // the cause of a failure to connect "unavailable", not "busy", although "zeos busy" keeps
         // "busy" in all its forms.
         e.ConnectionLost = true;
         e.TimedOut = true;
         e.Busy = true;
         e.OutcomeUnknown = true;
       }))},
      {"zeos refused 2003", Raising(Zeos("Can't connect to server on '127.0.0.1' (111)", 2003,
                                         [](EZSQLException& e) { e.ConnectionLost = true; }))},
      {"zeos access denied 1045", Raising(Zeos("Access denied for user 'u'@'localhost'", 1045))},
      {"firebird connection lost", Raising(Firebird(335544721, [](EFirebirdError& e) {
         // With the link lost, BreaksAttachment doesn't turn the answer into one about the volume
         // or the number: all four forms say "unavailable | Unavailable".
         e.ConnectionLost = true;
         e.BreaksAttachment = true;
       }))},
      {"firebird lock conflict with link lost", Raising(Firebird(cFirebirdDeadlockCode, [](EFirebirdError& e) {
         // The code by itself is told as "deadlock | Deadlock"; with the link lost as well, the
         // row says "unavailable | Unavailable". The Zeos case with 1213 fixes the same order for
         // the other engine.
         e.ConnectionLost = true;
       }))},
      // What only a statement's own connection acts on (keys and references): told generally here.
      {"firebird duplicate key", Raising(Firebird(335544665, [](EFirebirdError& e) { e.DuplicateKey = "UK_X"; }))},
      {"firebird missing reference",
       Raising(Firebird(335544466, [](EFirebirdError& e) { e.MissingReference = true; }))},
      {"firebird references present", Raising(Firebird(335544466, [](EFirebirdError& e) {
         // Has the same code as the missing reference before it, and the same answers: neither
         // flag changes the sentence or the kind when the error is read this way.
         e.ReferencesPresent = true;
       }))},
      {"zeos duplicate entry", Raising(Zeos("Duplicate entry 'a' for key 't.UK_X'", 1062))},
      // A store the engine found damaged when it read it.
      {"firebird consistency check", Raising(Firebird(335544333, [](EFirebirdError& e) { e.BreaksAttachment = true; }))},
      {"firebird wrong page type", Raising(Firebird(335544335, [](EFirebirdError& e) {
         // Replaces the list made by Firebird. The number told is still the error's own,
         // 335544335, not the second code.
         e.Codes = {335544335, 335544650};
       }))},
      {"firebird page marked encrypted", Raising(Firebird(335545043))},
      {"firebird read past the file's end", Raising(Firebird(335544344, [](EFirebirdError& e) {
         // The error's own number, 335544344, is that of the volume cases above, but this one has
         // a second code and no system error, and it is told as "store-damaged 335544344".
         e.Codes = {335544344, 335544736};
         e.BreaksAttachment = true;
       }))},
      {"zeos crashed table 1194", Raising(Zeos("Table 'ZEN_Folder' is marked as crashed and should be repaired", 1194))},
      {"zeos corrupt index 1712", Raising(Zeos("Index ZEN_Folder is corrupted", 1712))},
      // Failures of no engine.
      {"no engine's", Raising(Exception("Invalid Folder GUID."))},
      {"no engine's full volume", Raising(Exception("write failed: No space left on device"))},
      {"service unreachable",
       Raising(EServiceUnreachable("connect to 10.0.0.1:9 refused", cServiceUnreachableMessage))},
  };
  // What is told now, printed as the table's rows.
  std::vector<std::vector<std::string>> told;
  // Built whether or not something differs, because the messages of both the count check and the
  // final check print it.
  std::string table;
  for (const TCase& c : cases) {
    // The order is that of the members of TTold: direct, connect, wrapped, wrapped connect. In the
    // last form the failure to connect is raised inside and the wrapping goes around it, as when a
    // tracked function lets the failure out. The lambdas refer to c and are run before ToldOf
    // returns, so c is still there.
    told.push_back({ToldOf(c.Raise), ToldOf([&] { RaiseConnected(c.Raise); }), ToldOf([&] { RaiseWrapped(c.Raise); }),
                    ToldOf([&] { RaiseWrapped([&] { RaiseConnected(c.Raise); }); })});
    // Printed in the syntax of cToldTable, so that rows whose change is intended can be taken over
    // from the output.
    table += std::string("    {\"") + c.Name + "\",";
    // After each of the first three answers comes a comma; the fourth closes the row.
    for (size_t i = 0; i < 4; ++i) table += "\n     \"" + told.back()[i] + "\"" + (i < 3 ? "," : "},\n");
  }
  // An ASSERT and not an EXPECT: the loop below reads cToldTable at each case's position, and with
  // fewer rows than cases it would read past the table's end.
  ASSERT_EQ(std::size(cToldTable), cases.size()) << "a case without its row, or a row without its case; told:\n"
                                                  << table;
  // Cleared by a differing answer only; a wrong name is reported by its own check in the loop.
  bool same = true;
  for (size_t n = 0; n < cases.size(); ++n) {
    const TTold& row = cToldTable[n];
    // Equal counts don't show that the rows are in order. This catches a row at the wrong place,
    // whose answers would otherwise be compared with another case's.
    EXPECT_STREQ(row.Name, cases[n].Name);
    // Must list the members in the order in which the forms were collected, since both are read
    // with the same index.
    const std::string expected[] = {row.Direct, row.Connect, row.Wrapped, row.WrappedConnect};
    for (size_t i = 0; i < 4; ++i) {
      // Goes on after a difference, so one run reports each answer that moved and not just the
      // first.
      if (told[n][i] == expected[i]) continue;
      same = false;
      // The form is given by index: 0 direct, 1 as the cause of a failure to connect, 2 wrapped, 3
      // wrapped as such a cause.
      ADD_FAILURE() << cases[n].Name << " (form " << i << "): told \"" << told[n][i] << "\", the table says \""
                    << expected[i] << "\"";
    }
  }
  // Stands after the loop so that the full table is printed once, not with each differing answer.
  EXPECT_TRUE(same) << "told:\n" << table;
}

}  // namespace
}  // namespace quarn
