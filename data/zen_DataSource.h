// The product's data sources and data connections.
//
// A data source is the configured store: it knows the engine's settings, reads and writes
// them in the server settings file, tests the connection, creates and upgrades the schema
// from the scripts under Private/Init, and makes data connections. A data connection
// is the working object of one request (one thread): it reads and writes API objects of
// any class through the object adapters (data/API_ObjectAdapters.h), nests transactions,
// filters reads by the caller's access rights and queues change events.
//
//   registry        "Firebird", "MySQL", "Oracle", "MSSQL" -> TDataSource_<engine>
//   TDataSource_Abstract / TDataConnection_Abstract   what the request layer sees
//   TDataSource_AbstractDB / TDataConnection_AbstractDB  the SQL implementation; one
//                   subclass of each per engine carries the settings and the dialect
//
// Reads compose one SELECT over the class's view in one of three shapes: plain (no caller,
// or a class without access control), privileged (an administrator: every row, full
// rights) and access-controlled (rows reached through the caller's entries in the
// access-control cache table, united with the rows the caller created). The client's
// filter is split into its condition, order clause and limit; condition and order clause
// must pass the client-filter whitelist (data/SQLParser.h) and the condition always
// stands in parentheses. Caller identities and GUIDs travel as bound parameters.
//
// Transactions nest: one database transaction serves every level, inner levels only
// count. Change events of written objects are queued on the connection's event client
// and leave only when the outermost level commits (or, for a write made outside any
// transaction, right after that write, which the engine has committed); a rollback at
// any level drops them. A failure to post them after a commit is logged and does not
// undo or fail the commit.
//
// Database failures of reads and writes are reported in the operation's result, never
// raised; an engine deadlock reads "A deadlock occurred in the database.".
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Classes.h"
#include "base/Hooks.h"
#include "base/TypedList.h"
#include "data/API_Objects.h"
#include "data/SQLParser.h"
#include "data/SqlCondition.h"
#include "data/SystemDatabase.h"
#include "data/zen_Objects.h"

namespace quarn {

// While one lives on a thread, a store or provider that cannot be reached is logged as
// information instead of an error: its owner only asks whether the providers are there yet
// (the first start, before the store is made).
class TQuietConnectionProbe {
 public:
  TQuietConnectionProbe();
  ~TQuietConnectionProbe();
  TQuietConnectionProbe(const TQuietConnectionProbe&) = delete;
  TQuietConnectionProbe& operator=(const TQuietConnectionProbe&) = delete;

 private:
  bool FOuter;
};

// Whether a TQuietConnectionProbe lives on this thread.
bool ConnectionProbeIsQuiet();

class TDataSource_Abstract;
class TDataConnection_Abstract;
class TDataSource_AbstractDB;
class TDataConnection_AbstractDB;

// The objects of the store's own schema that the start adds, and the kinds of their
// columns (see data/StoreSchema.h).
enum class TSchemaObjectKind { Table, Index, Trigger, RowCountSeed };
enum class TSchemaColumnType { Identity, WholeNumber, Text, Timestamp };
struct TStoreTable;
struct TStoreUniqueKey;
struct TStoreTrigger;

// ---------------------------------------------------------------------------------------
// Names, keys and texts.

inline constexpr std::string_view cDataSourceType_Firebird = "Firebird";
inline constexpr std::string_view cDataSourceType_MySql = "MySQL";
inline constexpr std::string_view cDataSourceType_Oracle = "Oracle";
inline constexpr std::string_view cDataSourceType_MSSQL = "MSSQL";

// Keys of the data-source section of the server settings file.
inline constexpr std::string_view cParameter_DataSourceType = "DataSourceType";
inline constexpr std::string_view cParameter_DBLocation = "DBLocation";
inline constexpr std::string_view cParameter_DBUser = "User";
inline constexpr std::string_view cParameter_DBPassword = "Password";
inline constexpr std::string_view cParameter_DBName = "DatabaseName";
inline constexpr std::string_view cParameter_DatabaseFile = "DatabaseFile";
// The seconds a call to a database server (MySQL, SQL Server, Oracle) may wait for it: a
// request's calls, and the store's upkeep's (see DatabaseCallBounds).
inline constexpr std::string_view cParameter_CallSeconds = "CallSeconds";
inline constexpr std::string_view cParameter_LongCallSeconds = "LongCallSeconds";
inline constexpr std::string_view cParameter_ProbeSeconds = "ProbeSeconds";

inline constexpr std::string_view cDatabaseDeadlockMessage = "A deadlock occurred in the database.";
// How long an owner's delete waits for the adds into the owner that are still open (and, on
// an engine that locks the row ahead, for another writer of the row) before it is refused.
inline constexpr int32_t cOwnerDeleteWaitSeconds = 2;
// The refusal of an owner's delete that met adds into the owner, or another writer of it,
// still open after cOwnerDeleteWaitSeconds.
std::string OwnerBusyMessage(TZEN_Class AClass);
// The answer while the database cannot be reached (its server down or restarting, the link
// to it lost before a statement was sent): nothing was changed, and the call may be sent
// again.
inline constexpr std::string_view cDatabaseUnavailableMessage =
    "The database is unavailable: nothing was changed; try again in a few seconds.";
// The answer when the database server answers, but a statement of the call waited its whole
// bound behind another session (a lock held on a table or a row, a long statement): nothing
// was changed, and the call may be sent again.
inline constexpr std::string_view cDatabaseBusyMessage =
    "The database is busy: another call holds what this one needs; nothing was changed; try again in a few "
    "seconds.";
// The answer while the embedded engine's shared memory (its lock files) has no room: the
// engine was not called.
inline constexpr std::string_view cEngineMemoryFullMessage =
    "The database engine's shared memory is full: nothing was changed; try again once the server has room.";
// The answer when the link to the database was lost while a commit was on its way: the
// change may or may not be stored. A read tells which before the change is sent again.
inline constexpr std::string_view cOutcomeUnknownMessage =
    "The connection to the database was lost while the change was being committed: it may or may not be "
    "stored. Read it back before sending it again.";

// The answer when the database server refused to prepare a statement because it holds as
// many prepared statements as it allows: nothing was changed, and the call may be sent again.
inline constexpr std::string_view cDatabaseStatementLimitMessage =
    "The database server holds as many prepared statements as it allows: nothing was changed; try again "
    "in a few seconds.";

// The answer when the data source could not connect to its database for a reason that waiting
// does not mend (the account or the database refused, the settings name no server that
// speaks the engine): nothing was changed. DatabaseConnectFailedText adds the engine's error
// number where it gave one.
inline constexpr std::string_view cDatabaseConnectFailedMessage =
    "The server could not connect to the database: nothing was changed; the server's log has the details.";
std::string DatabaseConnectFailedText(int32_t AErrorCode);
// The answer when the engine found its store damaged (it read a page or an index that is not
// as it wrote it): the engine's error number, and that a person must check the store (see
// docs/faults.md); waiting does not mend it.
std::string StoreDamagedText(int32_t AErrorCode);

// A data source's failure to connect (CreateConnection of every engine). Its message is the
// engine's invalid-connection text ("Invalid connection to MySQL."), which the log shows
// after the engine's own error; Cause is that error (null when there was none), by which
// the client is told what happened: the database unavailable when its server cannot be
// reached, lost the link, has no connection to spare or the pool none free; the data
// volume's or the engine's own sentence where the cause is one of those; else
// DatabaseConnectFailedText.
class EDataConnectionFailure : public Exception {
 public:
  EDataConnectionFailure(std::string AMessage, std::exception_ptr ACause)
      : Exception(std::move(AMessage)), Cause(std::move(ACause)) {}
  const char* ClassName() const noexcept override { return "EDataConnectionFailure"; }
  std::exception_ptr Cause;
};

// The text a client sees for an error of a database engine or its driver, whose own message
// (files of the server, statements, internals) stays in the server's log: the deadlock text
// for a lock conflict, else "The database reported error <code>; the server's log has the
// details." (without the code where the engine gave none); for any failure that tells of a
// full volume (IsVolumeFullText), cDataVolumeFullMessage; for a data source's failure to
// connect, what EDataConnectionFailure says; for an outside service that could not be reached
// (EServiceUnreachable, whose message names its address), its user message. Empty for any
// other exception.
std::string DatabaseFailureTextForClient(const std::exception& E);
// DatabaseFailureTextForClient, or the message of any other exception.
std::string ClientFailureMessage(const std::exception& E);
// AResult a failure with ClientFailureMessage(E) and the kind of the store's failure that E
// tells of (a deadlock, a lost connection, ...).
void SetClientFailure(ZEN_Result& AResult, const std::exception& E);
// The kind of the store's failure that E tells of; of no kind for any other exception.
TStoreFailure StoreFailureOf(const std::exception& E);
// Makes DatabaseFailureTextForClient the text of the HTTP layer's error answers
// (InternalFailureTextHook). The data library's registration calls it.
void InstallDatabaseFailureTexts();
// A write that a unique key of the store's rules (StoreUniqueKeys) refused reads this text
// followed by the key's name in upper case. The business rule that the key backs answers its
// own message instead.
inline constexpr std::string_view cDuplicateKeyMessage = "The store already holds this value of the unique key ";
// A write that any other key refused (a primary key: the GUID of an object, whoever holds it)
// reads this text, which names no key of the store.
inline constexpr std::string_view cDuplicateRowMessage = "The store already holds an object with this key.";
// The name (upper case) of the unique key of the store's rules that refused the write whose
// outcome is AResult; empty when no such key refused it.
std::string RefusedUniqueKey(const ZEN_Result& AResult);
inline constexpr std::string_view cTransactionManagementError = "Server transaction management error";

// The client filter.
constexpr int32_t cFilter_NoLimit = 0;
constexpr int32_t cFilter_MaxLimit = 2000;
constexpr int32_t cNoOffset = 0;
constexpr int32_t cUnlimitedPageSize = 0;
inline constexpr std::string_view cLimitClause = "limit";
inline constexpr std::string_view cOrderByClause = "order by";
inline constexpr std::string_view cDescSorting = "desc";
inline constexpr std::string_view cAscSorting = "asc";
// The column that names one row of every view (the tables' primary key): the last key of
// every page's order.
inline constexpr std::string_view cPageKeyColumn = "GUID";

// The public (everyone) trustee of access-control entries.
inline constexpr std::string_view cPublicTrusteeGUID = "044927FF-D489-11E1-A429-385E32E0CE67";
// The rights of rows the caller owns, and of every row for an administrator.
constexpr int32_t cFullAccessRights = 2147483647;
// GUIDs per query when delete events are prepared, and per delete statement.
constexpr int32_t cBatchSize = 500;

// Schema scripts.
inline constexpr std::string_view cVersionPrefix = "[Version";
inline constexpr std::string_view cVersionSuffix = "]";
inline constexpr std::string_view cFirebirdTemplateFile = "FirebirdDbTemplate.fdb";
inline constexpr std::string_view cDefaultFirebirdDatabaseFile = "Data/EmbFirebirdDb.fdb";

// Column names that Oracle needs quoted (compared ignoring case).
extern const std::vector<std::string> cWrappedFieldNames;

// ---------------------------------------------------------------------------------------
// The caller. The request layer's access-control provider implements this; the data
// connection holds it without owning it.

class TDataAccessControl {
 public:
  virtual ~TDataAccessControl() = default;
  // The session handed to the event client.
  virtual std::string GetSessionID() = 0;
  // The calling user's GUID: the owner in access-filtered reads and the author of events.
  virtual std::string GetCurrentUserGUID() = 0;
  // The GUID of the caller's account: one of the trustees of the access filter.
  virtual std::string GetCurrentAccountGUID() = 0;
  // Adds the caller's group identifiers: the first trustees of the access filter.
  virtual void GetCurrentUserGroups(TStringList& AGroups) = 0;
  // The caller is an administrator (of his organisation, where there are organisations).
  virtual bool IsAdminUser() = 0;
  // Reads of a caller who administers the rows of every organisation (the local caller of
  // an access control without organisations, the server itself) are not filtered by access
  // entries. An administrator of one organisation administers only its rows.
  virtual bool AdministersEveryOrganisation() { return IsAdminUser(); }
  // The organisation whose users' rows the caller administers besides his own (the account
  // of an administrator of one organisation); empty: none. Reads answer the rows of the users
  // the store records for it (cUserOrganisationTable, see data/UserOrganisations.h) as the
  // caller's own: the provider answers it only while it has made that record agree with the
  // identity service within its bound, so that no statement carries the organisation's users.
  virtual std::string AdministeredOrganisation() { return {}; }
  // Whether the rows AUserGUID created are administered by the caller as his own besides his
  // own rows (a user of the organisation he administers); false by default.
  virtual bool IsAdministeredCreator(const std::string& /*AUserGUID*/) { return false; }
};

// One row that TDataConnection_Abstract::GetReadableRows answers: the row's GUID and the
// values of the columns asked for, in their order, as text.
struct TReadableRow {
  std::string GUID;
  std::vector<std::string> Values;
};
using TReadableRows = std::vector<TReadableRow>;

// ---------------------------------------------------------------------------------------
// Event dispatch. The outside-services layer installs its event-dispatch manager at
// start-up; until then events are queued and discarded at every flush.

// The queue of change events of one data connection.
class TEventDispatchClient {
 public:
  virtual ~TEventDispatchClient() = default;
  // Appends the event text to the queue.
  virtual void PostEvent(const std::string& AContent) = 0;
  virtual void SetSessionID(const std::string& ASessionID) = 0;
  // Posts every queued event to the channel in one call and empties the queue; with an
  // empty channel the queue is emptied without sending. A failed post raises and keeps
  // the queue.
  virtual void FlushPostEvents() = 0;
  // Empties the queue without sending.
  virtual void ClearPostEvents() = 0;
};

class TEventDispatchService {
 public:
  virtual ~TEventDispatchService() = default;
  // A new client with an empty queue (the data connection passes an empty source, the
  // channel, threshold 0 and an empty session).
  virtual std::unique_ptr<TEventDispatchClient> CreateEDSClient(const std::string& ASource,
                                                                const std::string& AChannel, int32_t AThreshold,
                                                                const std::string& ASessionID) = 0;
  // Registers the channel with the service; raises when the service reports an error.
  virtual void RegisterEventChannel(const std::string& ASessionID, const std::string& AChannel) = 0;
};

// The event dispatch service (not owned). Filled by the application's start (the
// outside-services library's StartQuarnServices) and emptied by its stop; empty: nullptr, no
// events are posted.
inline constinit THook<TEventDispatchService*()> EventDispatchServiceHook;
TEventDispatchService* EventDispatchService();

// The channel on which this store's change events are posted; empty until start-up sets
// it. A connection keeps the name it was created with.
std::string EventDispatcherChannelName();
void SetEventDispatcherChannelName(const std::string& AChannel);
// Sets the name and, when it is not empty, registers the channel under the session; a
// failure there is logged and swallowed.
void SetEventDispatcherChannelName(const std::string& ASessionID, const std::string& AChannel);

// ---------------------------------------------------------------------------------------
// Settings files. The request layer hands its settings file through this interface.

class TCustomIniFile {
 public:
  virtual ~TCustomIniFile() = default;
  virtual std::string ReadString(std::string_view ASection, std::string_view AKey,
                                 std::string_view ADefault) const = 0;
  virtual void WriteString(std::string_view ASection, std::string_view AKey, std::string_view AValue) = 0;
};

// An ini file held in memory: sections and keys compare without regard to case, and the
// text keeps what a person wrote in it: comments, blank lines and lines it does not read
// stay where they stand, in their order, and a key whose value changes keeps its line. A new
// key goes after the last key of its section (its first, when the name has several), a new
// section at the end. A key given twice in a section is read as its first; the later line
// is not kept.
// SaveToFile writes the file readable by its owner only (mode 0600): the data-source section
// holds a password.
class TMemIniFile : public TCustomIniFile {
 public:
  TMemIniFile() = default;
  explicit TMemIniFile(const std::string& AFileName);
  std::string ReadString(std::string_view ASection, std::string_view AKey, std::string_view ADefault) const override;
  void WriteString(std::string_view ASection, std::string_view AKey, std::string_view AValue) override;
  // Removes the section with all its keys; nothing when there is none.
  void EraseSection(std::string_view ASection);
  void SetText(std::string_view AText);
  std::string Text() const;
  // Writes through a temporary file renamed into place; false on failure.
  bool SaveToFile(const std::string& AFileName) const;
  // The file the content was read from (empty for content made in memory).
  const std::string& SourceFile() const { return FSourceFile; }
  void SetSourceFile(std::string AFileName) { FSourceFile = std::move(AFileName); }

 private:
  // A line of a section: a key with its value, or any other line, kept as it was read.
  struct TLine {
    bool IsValue = false;
    std::string Key;
    std::string Value;
    // The line as it was read; empty for a value written since (then Key=Value).
    std::string Text;
  };
  struct TSection {
    std::string Name;
    // The header line as it was read; empty for a section made in memory.
    std::string Header;
    std::vector<TLine> Lines;
  };
  TLine* FindValue(std::string_view ASection, std::string_view AKey);
  const TLine* FindValue(std::string_view ASection, std::string_view AKey) const;
  // The lines before the first section.
  std::vector<std::string> FLeading;
  std::vector<TSection> FSections;
  std::string FSourceFile;
};

// ---------------------------------------------------------------------------------------
// Registry of engines.

using TDataSourceClass = std::unique_ptr<TDataSource_Abstract> (*)();

struct TRegisteredDataSource {
  std::string Name;
  TDataSourceClass Class;
};
// The engines a data source is made for, by kind name: the four engines are there from the
// first use. A kind added under a name the registry has (ignoring case) takes the new class in
// the name's place; any other is appended.
void AddDataSourceKind(const std::string& AName, TDataSourceClass AClass);
// A new data source of the kind (ignoring case); nullptr for an unknown kind.
std::unique_ptr<TDataSource_Abstract> CreateDataSource(const std::string& DBType);
// The kind names in registration order.
std::vector<std::string> RegisteredDataSourceTypes();
// Lets go what every registered engine keeps of the process's freed connections for their
// reuse (the embedded engine's idle attachments, whichever data source made them), through a
// new source of each kind (LetIdleAttachmentsGo); the process's stop calls it.
void LetEveryEnginesIdleAttachmentsGo();

// ---------------------------------------------------------------------------------------
// Data sources.

class TDataSource_Abstract : public TObject {
 public:
  virtual const char* ClassName() const { return "TDataSource_Abstract"; }
  virtual void ExportToIni(TCustomIniFile& AIniFile, const std::string& ASection) = 0;
  virtual void ImportFromIni(const TCustomIniFile& AIniFile, const std::string& ASection) = 0;
  // A new data connection that the caller owns; raises "Invalid connection to <engine>."
  virtual std::unique_ptr<TDataConnection_Abstract> CreateConnection() = 0;
  virtual void TestConnection(ZEN_Result& AResult) = 0;
  virtual void Initialize(ZEN_Result& AResult) = 0;
  virtual void Upgrade(const std::string& AVersion, ZEN_Result& AResult) = 0;
  // The source as an SQL database, or nullptr for one that is none.
  virtual TDataSource_AbstractDB* Database() noexcept { return nullptr; }
  // The folder an embedded engine keeps its store file in; empty for a store a server keeps.
  virtual std::string EmbeddedStoreFolder() const { return {}; }
  // Lets go what the engine keeps of connections freed (an embedded engine's idle
  // attachments, with the statements prepared on them); nothing where it keeps nothing.
  virtual void LetIdleAttachmentsGo() {}
  // The refusal a read of AObjectClass would answer for what the caller wrote in AFilter (a
  // client text the engine's checks refuse), told without the database; empty when the read
  // would take it, or when that cannot be told without the database.
  virtual std::string ClientFilterRefusal(TZEN_Class AObjectClass, const TSqlCondition& AFilter) { return {}; }
};

class TDataSource_AbstractDB : public TDataSource_Abstract {
 public:
  explicit TDataSource_AbstractDB(std::unique_ptr<TDatabaseServiceConnector> AConnector);
  const char* ClassName() const override { return "TDataSource_AbstractDB"; }
  TDataSource_AbstractDB* Database() noexcept override { return this; }

  TDatabaseServiceConnector& Connector() const { return *FConnector; }

  // Script runner. A statement runs over one or more lines and ends with the line that
  // ends with ";"; lines are trimmed and joined with one blank; empty lines and lines
  // beginning with "/*" are skipped before a statement begins; a line beginning with
  // "[Version" ends the collection like a ";".
  // Removes lines from the front and answers the next statement; empty at the end.
  static std::string GetNextSQLCommand(TStringList& AScript);
  static bool IsVersionMarker(std::string_view AStatement);
  // True when the marker's version is newer than ACurrentVersionNumber.
  static bool ShouldStartExecution(std::string_view AStatement, std::string_view ACurrentVersionNumber);
  // Runs the statements on a new connection; with AUseTransaction all in one transaction.
  void RunSQLScript(TStringList& AScript, bool AUseTransaction, ZEN_Result& AResult);
  void InitializeTables(const std::string& AScriptPath, bool AUseTransaction, ZEN_Result& AResult);
  // Runs what follows the first marker newer than ACurrentVersionNumber.
  void UpgradeTables(const std::string& AScriptPath, const std::string& ACurrentVersionNumber, bool AUseTransaction,
                     ZEN_Result& AResult);

  // The folder of the schema scripts: the private folder + "/Init/".
  static std::string ScriptFolder();

  // Composed on a connection of the engine's kind that has no link.
  std::string ClientFilterRefusal(TZEN_Class AObjectClass, const TSqlCondition& AFilter) override;

  // The object a statement of a creation script makes ("CREATE TABLE", "CREATE VIEW",
  // "CREATE [UNIQUE] INDEX ... ON", "CREATE TRIGGER"), as the catalogue is asked for it (a
  // view is a relation like a table); Known false for any other statement.
  struct TCreatedObject {
    bool Known = false;
    TSchemaObjectKind Kind = TSchemaObjectKind::Table;
    std::string What;   // "table", "view", "index", "trigger": how the log names it
    std::string Name;
    std::string Table;  // an index's or a trigger's table
  };
  static TCreatedObject CreatedObjectOf(std::string_view AStatement);
  // The engine's creation script in ScriptFolder; empty when the server makes no schema on it.
  virtual std::string CreationScriptName() const { return {}; }
  // Makes what a store made by its creation script lacks of it (a start stopped part-way
  // through it left the rest undone): each table, view, index and trigger of the script not
  // in the store, in the script's order. A store with no object of the script is left alone
  // (Initialize makes it). Fails when an object could not be made (logged).
  void CompleteStoreCreation(ZEN_Result& AResult);

 protected:
  // A connection of the engine's kind on no link: it composes statements, and runs none.
  virtual std::unique_ptr<TDataConnection_AbstractDB> UnlinkedConnection() const { return nullptr; }
  // The upgrade shared by MySQL and Firebird.
  void UpgradeFromScript(const std::string& AScriptName, const std::string& AVersion, bool AUseTransaction,
                         ZEN_Result& AResult);
  std::unique_ptr<TDatabaseServiceConnector> FConnector;
};

class TDataSource_MySql : public TDataSource_AbstractDB {
 public:
  TDataSource_MySql();
  const char* ClassName() const override { return "TDataSource_MySql"; }
  void ExportToIni(TCustomIniFile& AIniFile, const std::string& ASection) override;
  void ImportFromIni(const TCustomIniFile& AIniFile, const std::string& ASection) override;
  std::unique_ptr<TDataConnection_Abstract> CreateConnection() override;
  void TestConnection(ZEN_Result& AResult) override;
  void Initialize(ZEN_Result& AResult) override;
  void Upgrade(const std::string& AVersion, ZEN_Result& AResult) override;
  std::string CreationScriptName() const override { return "MySQL_CreateTables.sql"; }
  bool CheckConnectionParameters() const;

 protected:
  std::unique_ptr<TDataConnection_AbstractDB> UnlinkedConnection() const override;
};

class TDataSource_Firebird : public TDataSource_AbstractDB {
 public:
  TDataSource_Firebird();
  const char* ClassName() const override { return "TDataSource_Firebird"; }
  void ExportToIni(TCustomIniFile& AIniFile, const std::string& ASection) override;
  void ImportFromIni(const TCustomIniFile& AIniFile, const std::string& ASection) override;
  std::unique_ptr<TDataConnection_Abstract> CreateConnection() override;
  void TestConnection(ZEN_Result& AResult) override;
  // A store that does not exist yet is built from the template in a temporary file next
  // to its place and renamed into place only when the creation script and the store's
  // schema table have made every object.
  void Initialize(ZEN_Result& AResult) override;
  void Upgrade(const std::string& AVersion, ZEN_Result& AResult) override;
  std::string CreationScriptName() const override { return "Firebird_CreateTables.sql"; }

  // The file as configured; a relative one resolves against the catalog root.
  void SetDatabaseFile(const std::string& AFile);
  const std::string& DatabaseFile() const { return FDatabaseFile; }
  const std::string& DatabasePath() const { return FDatabasePath; }
  std::string EmbeddedStoreFolder() const override;
  void LetIdleAttachmentsGo() override;

 protected:
  std::unique_ptr<TDataConnection_AbstractDB> UnlinkedConnection() const override;

 private:
  void PointConnectorAt(const std::string& APath);
  std::string FDatabaseFile;
  std::string FDatabasePath;
};

class TDataSource_MSSQL : public TDataSource_AbstractDB {
 public:
  TDataSource_MSSQL();
  const char* ClassName() const override { return "TDataSource_MSSQL"; }
  void ExportToIni(TCustomIniFile& AIniFile, const std::string& ASection) override {}
  void ImportFromIni(const TCustomIniFile& AIniFile, const std::string& ASection) override;
  std::unique_ptr<TDataConnection_Abstract> CreateConnection() override;
  void TestConnection(ZEN_Result& AResult) override;
  // This server has no schema scripts for the engine: both fail, saying so.
  void Initialize(ZEN_Result& AResult) override;
  void Upgrade(const std::string& AVersion, ZEN_Result& AResult) override;
  bool CheckConnectionParameters() const;

 protected:
  std::unique_ptr<TDataConnection_AbstractDB> UnlinkedConnection() const override;
};

class TDataSource_Oracle : public TDataSource_AbstractDB {
 public:
  TDataSource_Oracle();
  const char* ClassName() const override { return "TDataSource_Oracle"; }
  void ExportToIni(TCustomIniFile& AIniFile, const std::string& ASection) override {}
  void ImportFromIni(const TCustomIniFile& AIniFile, const std::string& ASection) override;
  std::unique_ptr<TDataConnection_Abstract> CreateConnection() override;
  void TestConnection(ZEN_Result& AResult) override;
  // This server has no schema scripts for the engine: both fail, saying so.
  void Initialize(ZEN_Result& AResult) override;
  void Upgrade(const std::string& AVersion, ZEN_Result& AResult) override;
  bool CheckConnectionParameters() const;

 protected:
  std::unique_ptr<TDataConnection_AbstractDB> UnlinkedConnection() const override;
};

// ---------------------------------------------------------------------------------------
// Data connections.

class TDataConnection_Abstract : public TObject {
 public:
  // Creates the event client for the channel name current now.
  TDataConnection_Abstract();
  // Queued events are not sent.
  ~TDataConnection_Abstract() override;
  TDataConnection_Abstract(const TDataConnection_Abstract&) = delete;
  TDataConnection_Abstract& operator=(const TDataConnection_Abstract&) = delete;

  virtual const char* ClassName() const { return "TDataConnection_Abstract"; }
  // The connection as one to an SQL database, or nullptr for one that is none.
  virtual TDataConnection_AbstractDB* Database() noexcept { return nullptr; }
  virtual const TDataConnection_AbstractDB* Database() const noexcept { return nullptr; }

  // Stores the caller (not owned; may be nullptr) and hands its session to the event
  // client.
  void SetAccessControl(TDataAccessControl* AAccessControl);
  TDataAccessControl* AccessControl() const { return FAccessControl; }

  void StartTransaction();
  // Commits; when that closed the outermost level, posts the queued events (a failure
  // to post is logged). When the engine refuses the outermost commit (or its link is lost
  // meanwhile), the transaction ends with the failure: the connection is outside any
  // transaction, what the transaction wrote is rolled back (or its outcome unknown when the
  // link was lost), and its events and after-commit actions are dropped.
  void CommitTransaction();
  // Rolls back one level and drops the queued events.
  void RollbackTransaction();
  // Runs AAction once the outermost transaction has committed, after the events are
  // posted; a rollback drops it. Outside a transaction it runs at once. The upper layers
  // keep derived state (the search index) in step this way; a failure is logged.
  void RunAfterCommit(std::function<void()> AAction);
  // Runs AAction if the open transaction ends without committing: rolled back at any
  // level (which dooms the whole), a commit that failed, a new outermost transaction
  // started over it, or the connection freed with it open. A commit drops it; outside a
  // transaction it is dropped at once (what it would take back is committed already).
  // This is how a write to an outside service made inside the transaction is taken back.
  // AAction holds copies of what it needs (it may run after its request is gone); a
  // failure is logged.
  void RunIfNotCommitted(std::function<void()> AAction);
  // The same, except after a commit whose outcome is unknown (the link was lost while it was
  // on its way): then AAction is dropped, as the transaction may be stored and need what
  // AAction would take back (the files its rows name).
  void RunIfSurelyNotCommitted(std::function<void()> AAction);

  // What the open transaction itself has read or added, so that a check repeated within it
  // (the parent or the type that every record of a group names) is not read again. It is
  // kept only by connections that forget it at each change other than an add (see
  // KeepsTransactionMemo), and only while a transaction is open: starting, committing or
  // rolling back the outermost level and a new caller forget it too, so it never outlives
  // the transaction nor passes from one request to the next. Rows are keyed by the class
  // they were read as and the GUID text they were asked by.
  // The row as this transaction read it, or nullptr.
  const ZEN_Object* RememberedRow(TZEN_Class AClass, const std::string& AGUID) const;
  // Whether this transaction read the row or added it itself.
  bool RemembersRow(TZEN_Class AClass, const std::string& AGUID) const;
  // Whether the open transaction holds the row for its adds already: it held it before
  // (HoldStoredRow), or added it itself and remembers so (no other transaction sees it
  // before the commit). A hold lasts until the transaction ends, so one hold serves every add
  // into one owner.
  bool HoldsRowAlready(TZEN_Class AClass, const std::string& AGUID) const;
  // Notes a row this transaction holds (nothing outside a transaction).
  void RememberHeld(TZEN_Class AClass, const std::string& AGUID);
  // Keeps a copy of a row just read as AClass by AGUID (nothing outside a transaction).
  void RememberRow(TZEN_Class AClass, const std::string& AGUID, const ZEN_Object& ARow);
  // Folder names (HRIDs) under a parent that a read of this transaction found used by no
  // folder at all, kept with the rows above and forgotten with them. A folder this
  // transaction adds afterwards takes its name out again, and so does every name that any
  // engine could compare equal to it (names are compared ignoring ASCII case and trailing
  // blanks; a name or parent outside ASCII is never kept, and adding a folder named so
  // forgets them all).
  void RememberFreeFolderNames(const std::string& AParentGUID, const std::vector<std::string>& AHRIDs);
  // Whether the name was found free under the parent and no folder added since may take it.
  bool RemembersFreeFolderName(const std::string& AParentGUID, const std::string& AHRID) const;
  // Whether what is read now can be remembered (a connection that keeps it, in a transaction).
  bool CanRememberRows() { return KeepsTransactionMemo() && IsInTransaction(); }
  // Whether a folder under AParentGUID is named any of AHRIDs, among the folders that
  // GetObjects gives this caller: 1 some, 0 none, -1 not known (the read failed, or the
  // connection cannot tell).
  virtual int AnyFolderNamed(const std::string& /*AParentGUID*/, const std::vector<std::string>& /*AHRIDs*/) {
    return -1;
  }
  // Forgets every remembered row.
  void ForgetRows() noexcept;

  virtual bool IsInTransaction() = 0;
  // Whether the open transaction was undone from within (a part of it rolled back while an
  // outer part still holds it open): nothing more can be written in it, and it ends undone.
  virtual bool IsTransactionUndone() { return false; }
  // Whether the connection may not be used again (see TDatabaseServiceConnection::IsBroken):
  // a pool frees it instead of keeping it.
  virtual bool IsBroken() { return false; }
  virtual std::string GetBooleanFilter(const std::string& AFieldName, bool AMatchValue) = 0;
  // Reads and counts take the condition typed (data/SqlCondition.h); a client's filter
  // text converts to one and goes through the whitelist.
  virtual void GetObjects(const TSqlCondition& AFilter, TZEN_Class AObjectClass, ZEN_ObjectList& AObjects,
                          ZEN_GetResult& AResult, int32_t AOffset, int32_t APageSize) = 0;
  virtual int32_t GetObjectsCount(const TSqlCondition& AFilter, TZEN_Class AObjectClass, ZEN_GetResult& AResult) = 0;
  virtual void AddObjects(const ZEN_ObjectList& AObjects, bool AStopOnError, ZEN_EditResultList& AResult) = 0;
  virtual void UpdateObjects(const ZEN_ObjectList& AObjects, bool AStopOnError, ZEN_EditResultList& AResult) = 0;
  virtual void DeleteObjects(const StringList& AGUIDs, TZEN_Class AObjectClass, bool AStopOnError,
                             ZEN_EditResultList& AResult) = 0;
  virtual std::string EnquoteString(const std::string& S) = 0;
  virtual bool IsItemExists(const TSqlCondition& AFilter) = 0;
  // Takes the write lock of the stored row of the class until the transaction ends (the
  // row is written as it is), so that a second writer of it waits here; true where the
  // connection has no rows to lock. False with the failure text in AResult (a lock
  // conflict reads as the deadlock text).
  virtual bool LockRow(TZEN_Class /*AClass*/, const std::string& /*AGUID*/, ZEN_Result& /*AResult*/) { return true; }
  // The same lock, telling whether the store holds the row: 1 held and locked until the
  // transaction ends, 0 no such row (a delete committed meanwhile included), -1 with the
  // failure in AResult (a lock conflict reads as the deadlock text); 1 where the connection
  // has no rows to lock.
  virtual int LockStoredRow(TZEN_Class /*AClass*/, const std::string& /*AGUID*/, ZEN_Result& /*AResult*/) { return 1; }
  // What an owner's delete takes first, before it reads what hangs on the owner: where
  // holds (HoldStoredRow) are shared locks of the row, the row's lock (LockStoredRow), which
  // waits until no other transaction holds it and makes a later hold wait for this
  // transaction; where holds are rows of tables of holds, no lock ahead (a pending change of
  // the row would make the holds wait on this transaction while its delete of the row waits
  // on them): the row's delete itself waits for every open hold, and a hold that comes later
  // waits for the delete and then finds the row gone; what an add stored meanwhile is found
  // by the delete's last check in the layer above. The answers of LockStoredRow; where the
  // engine can bound one wait, a delete waits for the adds into the owner still open at most
  // cOwnerDeleteWaitSeconds and is then refused with OwnerBusyMessage (no conflict kind: sent
  // again at once it would meet the same adds), so that a long group of adds keeps neither the
  // delete nor, behind the delete's queued lock, the single adds into the owner waiting.
  virtual int LockDeletedRow(TZEN_Class AClass, const std::string& AGUID, ZEN_Result& AResult) {
    return LockStoredRow(AClass, AGUID, AResult);
  }
  // LockDeletedRow of each of the rows (the revisions of an item, the links on one), as one:
  // -1 with the failure in AResult at the first that is refused, else 1 (rows not stored are
  // passed over). An engine may wait for them together.
  virtual int LockDeletedRows(TZEN_Class AClass, const std::vector<std::string>& AGUIDs, ZEN_Result& AResult);
  // Holds the stored row until the transaction ends, as an add or a move holds the owner its
  // row names: any number of transactions hold one row at once, none waiting for another's
  // hold, while the row's lock (LockStoredRow, its delete's) waits until no other transaction
  // holds it, and a hold waits for the end of a transaction that has the row locked or
  // changed. So an add never waits for another add into the same owner, and of an add and
  // its owner's delete one waits for the other: the add then finds its owner gone, or the
  // delete finds what the add stored. 1 held, 0 no such row (a delete committed meanwhile
  // included), -1 with the failure in AResult (a lock conflict reads as the deadlock text);
  // 1 where the connection has no rows.
  virtual int HoldStoredRow(TZEN_Class /*AClass*/, const std::string& /*AGUID*/, ZEN_Result& /*AResult*/) { return 1; }
  // Whether the store holds a row of the class with the GUID, whoever may read it: 1 yes,
  // 0 no, -1 not known (the read failed, or the connection cannot tell). Only for checks
  // that must tell a row absent from this store from one the caller may not read; it
  // answers nothing of the row.
  virtual int StoredRowExists(TZEN_Class /*AClass*/, const std::string& /*AGUID*/) { return -1; }
  // Which rows of the class that meet AFilter the caller may read: the rows GetObjects would
  // give him for it (the same conditions of access: the caller's access entries, his own rows
  // and those of the organisation he administers, the rights on the owners of rows that hang
  // on owners), each as its GUID and the values of AColumns (columns of the class's view),
  // read without the view's other columns and without child lists. AFilter is a typed
  // condition without order or limit (no client text); the rows come in no given order.
  // Success false with the failure in AResult (as GetObjects); this connection cannot tell.
  virtual void GetReadableRows(const TSqlCondition& AFilter, TZEN_Class AObjectClass,
                               const std::vector<std::string>& AColumns, TReadableRows& ARows, ZEN_GetResult& AResult);
  // Claims a GUID that a client sent for a new object, in the open transaction and until it
  // ends (the store's table of claims, cGUIDClaimTable, holds the claim's row only while
  // the transaction is open): a second add that claims the same GUID meanwhile waits for
  // this transaction's end, and its checks then read what this one stored. The claim comes
  // before the checks that no object holds the GUID, so that of two adds racing past them
  // only one stores it.
  enum class TGUIDClaim {
    Claimed,  // held until the transaction ends
    Taken,    // another add holds or stored it (the store refused the claim's key)
    NotKept,  // the engine keeps no claims: the checks alone decide
    Failed,   // the claim could not be written: AResult tells why (a lock conflict reads as
              // the deadlock text, and the write may be sent again)
  };
  virtual TGUIDClaim ClaimNewObjectGUID(const std::string& /*AGUID*/, ZEN_Result& /*AResult*/) {
    return TGUIDClaim::NotKept;
  }

  TEventDispatchClient& EventClient() { return *FEventClient; }
  const std::string& EventChannel() const { return FEventChannel; }

 protected:
  virtual void DoCommitTransaction() = 0;
  virtual void DoRollbackTransaction() = 0;
  virtual void DoStartTransaction() = 0;
  // Whether every write path of the connection other than AddObjects forgets the remembered
  // rows; a connection that does not answer true remembers nothing.
  virtual bool KeepsTransactionMemo() const { return false; }
  // Remembers that this transaction added the row (its class and GUID).
  void RememberAdded(const ZEN_Object& ARow);
  // Posts the queued events; a failure is logged, never raised.
  void FlushEvents() noexcept;
  // The author of change events: the caller's user GUID, empty without a caller.
  std::string CurrentUserGUID();

  std::unique_ptr<TEventDispatchClient> FEventClient;
  TDataAccessControl* FAccessControl = nullptr;
  std::string FEventChannel;

 private:
  void RunCommitActions() noexcept;
  void RunTakeBackActions() noexcept;
  std::vector<std::function<void()>> FAfterCommit;
  std::vector<std::function<void()>> FIfNotCommitted;
  bool FCommitOutcomeUnknown = false;  // while the take-backs of such a commit run
  struct TRowMemo;
  std::unique_ptr<TRowMemo> FRowMemo;
  // The rows the open transaction holds (HoldStoredRow). Unlike the rows it remembers, kept
  // until the transaction ends (a rollback at any level ends them: it may undo a hold), since
  // a hold lasts that long whatever the transaction does meanwhile.
  std::set<std::pair<TZEN_Class, std::string>> FHeld;
};

// Maps a column name to the form the engine needs.
using TWrapFieldNameMethod = std::function<std::string(const std::string&)>;

// The parts of a client filter: the condition with its bare column names qualified, the
// order clause and the limit; and where the pieces of each stand in the client's text.
struct TParsedFilter {
  std::string Condition;
  std::string OrderBy;
  int32_t Limit = cFilter_NoLimit;
  TFilterSourceMap ConditionSource, OrderSource;
};

// The markers of the creators whose rows a caller reads as his own in a composed statement:
// the caller, and the organisation he administers (empty: none).
struct TOwnerMarkers {
  std::string User;
  std::string Organisation;
};

class TDataConnection_AbstractDB : public TDataConnection_Abstract {
 public:
  // Takes ownership of the service connection.
  explicit TDataConnection_AbstractDB(std::unique_ptr<TDatabaseServiceConnection> AConnection);
  // Frees the open transaction (not committed), then the service connection.
  ~TDataConnection_AbstractDB() override;

  const char* ClassName() const override { return "TDataConnection_AbstractDB"; }
  TDataConnection_AbstractDB* Database() noexcept override { return this; }
  const TDataConnection_AbstractDB* Database() const noexcept override { return this; }
  TDatabaseServiceConnection& ServiceConnection() const { return *FConnection; }
  int32_t TransactionDepth() const { return FDepth; }

  bool IsInTransaction() override { return FDepth > 0; }
  bool IsTransactionUndone() override { return FDepth > 0 && FRolledBack; }
  bool IsBroken() override;
  std::string GetBooleanFilter(const std::string& AFieldName, bool AMatchValue) override;
  void GetObjects(const TSqlCondition& AFilter, TZEN_Class AObjectClass, ZEN_ObjectList& AObjects,
                  ZEN_GetResult& AResult, int32_t AOffset, int32_t APageSize) override;
  int32_t GetObjectsCount(const TSqlCondition& AFilter, TZEN_Class AObjectClass, ZEN_GetResult& AResult) override;
  void AddObjects(const ZEN_ObjectList& AObjects, bool AStopOnError, ZEN_EditResultList& AResult) override;
  void UpdateObjects(const ZEN_ObjectList& AObjects, bool AStopOnError, ZEN_EditResultList& AResult) override;
  void DeleteObjects(const StringList& AGUIDs, TZEN_Class AObjectClass, bool AStopOnError,
                     ZEN_EditResultList& AResult) override;
  std::string EnquoteString(const std::string& S) override;
  // Whether a row of the item table satisfies the condition; an empty one answers true.
  // A client text in it must pass the client-filter whitelist (raises otherwise).
  bool IsItemExists(const TSqlCondition& AFilter) override;
  bool LockRow(TZEN_Class AClass, const std::string& AGUID, ZEN_Result& AResult) override;
  int LockStoredRow(TZEN_Class AClass, const std::string& AGUID, ZEN_Result& AResult) override;
  // Where the engine holds rows in shared locks of their own (HoldsRowsByShareLock), the
  // row's shared lock; where it keeps tables of holds (KeepsRowHoldTables), a row of the
  // owner's table of holds; otherwise the row's lock (LockStoredRow), which makes adds into
  // one owner take turns.
  int HoldStoredRow(TZEN_Class AClass, const std::string& AGUID, ZEN_Result& AResult) override;
  int StoredRowExists(TZEN_Class AClass, const std::string& AGUID) override;
  void GetReadableRows(const TSqlCondition& AFilter, TZEN_Class AObjectClass, const std::vector<std::string>& AColumns,
                       TReadableRows& ARows, ZEN_GetResult& AResult) override;
  TGUIDClaim ClaimNewObjectGUID(const std::string& AGUID, ZEN_Result& AResult) override;
  int AnyFolderNamed(const std::string& AParentGUID, const std::vector<std::string>& AHRIDs) override;

  // A record set for any statement; the caller owns it.
  std::unique_ptr<TAnyDBRecordset> GetRecordSet(const std::string& ASQL, bool AForUpdate);
  // Runs a statement; on failure the engine's message and false.
  bool ExecuteStatement(const std::string& ASQL, std::string& AErrorMessage);

  // Statement composition.
  // Splits the filter into condition, order clause and limit and qualifies the bare
  // column names of the condition with Qualifier (through WrapField). String literals are
  // read in `dialect`, so that words inside them stay text.
  static TParsedFilter ParseFilter(const std::string& Qualifier, const std::string& AFilter,
                                   const TWrapFieldNameMethod& WrapField,
                                   TLiteralDialect dialect = TLiteralDialect::Standard);
  // How the engine reads the string literals that EnquoteString writes.
  virtual TLiteralDialect LiteralDialect() const { return TLiteralDialect::Standard; }
  // How the engine writes the bit test of a client's filter.
  virtual TFilterBitTest FilterBitTest() const { return TFilterBitTest::Operator; }
  // Client reads bind the string values a condition compares columns with, rather than
  // writing them into the statement (engines whose statements are kept prepared).
  virtual bool BindsFilterLiterals() const { return false; }
  // The character set introducer that a string literal of a client's filter holding text
  // outside ASCII takes in the statement (Firebird: "_UTF8"; the attachment's character set
  // is NONE, and a LIKE refuses a pattern of that set with any byte past ASCII as malformed);
  // empty: none.
  virtual std::string_view TextLiteralIntroducer() const { return {}; }
  // How a bound text value of a typed condition stands in a comparison: its marker, or
  // (engines that type a parameter after the column it is compared with) the marker cast
  // to a text long enough for the value, so that a longer value than the column's does not
  // fail but matches nothing.
  virtual std::string BoundTextValue(const std::string& AMarker, size_t ALength) const;
  // The most values of an IN list that one statement of GetReadableRows holds (0: the whole
  // list). An engine that tests each row the index finds against the list value by value
  // pays the square of a long list's length in one statement, and only its length when
  // the list is read in chunks of a few dozen.
  virtual size_t ReadableRowsInListChunk() const { return 0; }
  // The first ALength characters of a text column, in the form the engine's index over a
  // text's start is written in (so that the index serves a condition on it): LEFT here.
  virtual std::string TextPrefixValue(const std::string& AColumn, size_t ALength) const;
  // The engine's form of a typed condition: columns qualified with AQualifier, values bound.
  // It reads no client text (the caller adds that reader).
  TSqlConditionDialect ConditionDialect(const std::string& AQualifier);
  // The same with the system's argument form: AFilter in, the condition out.
  void ParseFilter(const std::string& Qualifier, std::string& AFilter, std::string& AOrderBy,
                   const TWrapFieldNameMethod& WrapField, int32_t& ALimit);
  // One SELECT of the adapter's view in the shape the caller calls for. The caller's
  // identities are bound parameters, added to AParams.
  std::string ConstructSelectStatement(TZEN_AdapterClass AAdapter, const std::string& ACondition,
                                       const std::string& AOrderBy, int32_t AOffset, int32_t ALimit, bool IsCount,
                                       TSQLParams& AParams);
  std::string ConstructSelectStatement(TZEN_AdapterClass AAdapter, const std::string& ACondition,
                                       const std::string& AOrderBy, int32_t AOffset, int32_t ALimit, bool IsCount);
  // A client condition through the whitelist, its literals read in the engine's dialect
  // and written back through EnquoteString.
  bool ValidateFilter(std::string_view ACondition, const TFilterColumns& AColumns, std::string& ANormalised,
                      std::string& AError);
  // The statement of a client read: the filter parsed, checked against the whitelist and
  // its condition put in parentheses. False with AError when the filter is refused; an
  // empty page (limit reached) answers true with an empty statement.
  bool ComposeClientSelect(TZEN_AdapterClass AAdapter, TZEN_Class AObjectClass, const TSqlCondition& AFilter,
                           int32_t AOffset, int32_t APageSize, bool IsCount, std::string& AStatement,
                           TSQLParams& AParams, std::string& AError);
  std::string ConstructInsertStatement(TZEN_AdapterClass AAdapter, const ZEN_Object& AObject);
  std::string ConstructUpdateStatement(TZEN_AdapterClass AAdapter, const ZEN_Object& AObject);
  // "delete from <table> where GUID in (:pGUID0, ...)" for the given GUIDs.
  std::string ConstructDeleteStatement(TZEN_AdapterClass AAdapter, const std::vector<std::string>& AGUIDs);

  // The order of a page: the order clause (as OrderText) followed by the key of the view's
  // rows (cPageKeyColumn) in the direction of the clause's last column, or the key alone, so
  // that rows equal in the client's order still come in one order and consecutive pages
  // neither overlap nor skip rows. An order a unique key serves is total already and is left
  // as it is.
  static std::string PageOrderText(const std::string& AOrderBy, TZEN_AdapterClass AAdapter);
  // The dialect. GetLimited cuts a page of ARowCount rows from AOffset on out of the
  // statement, in the order of PageOrderText; with ARowCount 0 it answers every row in the
  // order clause alone.
  virtual std::string GetLimited(const std::string& AStatement, int32_t AOffset, int32_t ARowCount,
                                 const std::string& AOrderBy, TZEN_AdapterClass AAdapter) = 0;
  // The page of a read of one view (AStatement: a select from it, its joins and its
  // condition, without an order) cut inside the statement itself: ordered by the view's own
  // columns named through the view (the order of PageOrderText), so that the engine walks the
  // index of that order and stops at the end of the page instead of computing every row of
  // the read and sorting them under an outer select. GetLimited where the order holds more
  // than plain columns, where the dialect cuts no page inside a statement
  // (GetOrderedPageRows answers ""), and for a read of every row (ARowCount 0).
  std::string GetKeyedPage(const std::string& AStatement, int32_t AOffset, int32_t ARowCount,
                           const std::string& AOrderBy, TZEN_AdapterClass AAdapter);
  // The order of PageOrderText with every column named through the view (AQualifier.column);
  // false when the order holds anything but plain columns.
  static bool QualifiedPageOrder(const std::string& AOrderBy, TZEN_AdapterClass AAdapter,
                                 const std::string& AQualifier, std::string& AKeys);
  // The dialect's page of ASelect ordered by AKeys (columns of its tables) cut inside it,
  // the rows in that order; "" where the dialect has none.
  virtual std::string GetOrderedPageRows(const std::string& ASelect, const std::string& AKeys, int32_t AOffset,
                                         int32_t ARowCount) {
    (void)ASelect, (void)AKeys, (void)AOffset, (void)ARowCount;
    return {};
  }
  virtual std::string GetIfSQL(const std::string& ACondition) = 0;
  virtual std::string GetACLTableName() = 0;
  virtual std::string GetBitAndSql(const std::string& Argument1, const std::string& Argument2) = 0;
  // The rows of ASelect in the order of AKeys (output columns of ASelect, each optionally
  // followed by ASC or DESC): ARowCount of them from AOffset on, or all of them when
  // ARowCount is 0, and then in that order only where KeepsJoinedPageOrder. The text can
  // stand as a derived table.
  virtual std::string GetOrderedRows(const std::string& ASelect, const std::string& AKeys, int64_t AOffset,
                                     int64_t ARowCount) = 0;
  // True when a page of ordered rows on the left of a LEFT JOIN comes out of the join in
  // its own order, so that the joined page needs no second sort.
  virtual bool KeepsJoinedPageOrder() const { return false; }
  // The column that names a row of a table by its place in the table within the running
  // transaction ("" where the engine has none): a row read again through it needs no index.
  virtual std::string GetRowLocator() const { return {}; }
  // The words after SELECT that make the engine group many rows by sorting them rather than
  // through a keyed temporary table; empty where the engine has none.
  virtual std::string GetSortedGroupingHint() const { return {}; }
  virtual std::string WrapFieldName(const std::string& AName) { return AName; }
  // The engine binds long text as a binary large object.
  virtual bool LongTextAsBlob() const { return false; }
  // Writes the failure text of E into AResult.Message (Success false).
  virtual void HandleException(const std::exception& E, ZEN_Result& AResult);

  virtual std::unique_ptr<TAnyDBRecordset> CreateRecordSet(const std::string& ASQL, bool AForUpdate);
  virtual std::unique_ptr<TAnyDBTransaction> DoCreateTransaction();

  // The store's own schema and its upkeep (see data/StoreSchema.h), in the engine's
  // dialect. Only the engines whose schema the server makes (KeepsStoreSchema) answer; on
  // the others nothing of it is looked at or made.
  virtual bool KeepsStoreSchema() const { return false; }
  // Whether the store has the table, the index (of the table ATable) or the trigger AName.
  // Raises when the catalogue cannot be read.
  virtual bool SchemaObjectExists(TSchemaObjectKind AKind, std::string_view AName, std::string_view ATable);
  // The query that lists every object of the kind in the catalogue, as SchemaObjectExists
  // compares names: each row the name and, for an index, its table (else ''); empty where
  // the engine's catalogue is not listed whole.
  virtual std::string SchemaCatalogueQuery(TSchemaObjectKind /*AKind*/) const { return {}; }
  // A name of the catalogue in the form the engine compares it in (lower case, unless the
  // engine keeps names upper case).
  virtual std::string SchemaNameKey(std::string_view AName) const;
  // The statements that make a table, an index (in the engine's own form of the key) and a
  // trigger; they raise on an engine that keeps no schema of the server's.
  virtual std::string CreateTableStatement(const TStoreTable& ATable) const;
  virtual std::string CreateIndexStatement(const TStoreUniqueKey& AKey) const;
  virtual std::string CreateTriggerStatement(const TStoreTrigger& ATrigger) const;
  // The query that lists the store's indexes whose selectivity figures the engine counts
  // only when told, and the statement that counts one's; both empty where the engine keeps
  // its figures up to date itself.
  virtual std::string StaleIndexStatisticsQuery() const { return {}; }
  virtual std::string IndexStatisticsStatement(const std::string& /*AIndex*/) const { return {}; }
  // The type a whole number is cast to in a select list.
  virtual std::string WholeNumberCastType() const { return "BIGINT"; }
  // The database's clock, and the whole seconds from the time in AColumn to it.
  virtual std::string CurrentTimeValue() const { return "CURRENT_TIMESTAMP"; }
  virtual std::string SecondsSinceValue(const std::string& AColumn) const;
  // A transaction of the upkeep's own on a connection out of any transaction, started: a
  // snapshot (ASnapshot) or read-committed, that fails at once on a lock conflict where the
  // engine can. Rolled back unless committed.
  virtual std::unique_ptr<TAnyDBTransaction> StartUpkeepTransaction(bool ASnapshot);
  // A statement that runs in ATransaction (one of StartUpkeepTransaction).
  virtual std::unique_ptr<TAnyDBRecordset> CreateRecordSetIn(TAnyDBTransaction& ATransaction, const std::string& ASQL,
                                                             bool AForUpdate);
  // A DELETE in a snapshot deletes only the rows the snapshot sees (otherwise it reads the
  // newest rows and waits for the uncommitted ones).
  virtual bool DeletesInSnapshot() const { return false; }
  // Deleted rows stay as old versions until a read in a transaction that may write
  // collects them.
  virtual bool KeepsDeletedVersions() const { return false; }

  // How the engine holds an owner's row for an add (HoldStoredRow). The statement that
  // takes the row's shared lock until the transaction ends, its key bound as :pGUID, the
  // row selected when it is stored ("" where the engine has no shared lock of a row).
  virtual std::string ShareLockStatement(const std::string& /*ATable*/) const { return {}; }
  // The engine keeps a table of holds beside each owner's table (see data/RowHolds.h): a
  // hold is a row of it that names the owner through the engine's own reference, written
  // and taken away again inside the transaction.
  virtual bool KeepsRowHoldTables() const { return false; }
  // The engine walks an index either way, so that an order down its columns walks it from its
  // end; where it walks an index up only, the store keeps descending indexes of the orders
  // down that a page is read in (TStoreUniqueKey::Descending).
  virtual bool WalksIndexesBackward() const { return true; }
  // A statement that the engine undid after it waited for a transaction that committed a
  // change of the row (a lock conflict) reads what that one committed when it is sent again.
  virtual bool UndoesStatementOnConflict() const { return false; }
  // Lets go what the engine keeps of the process's idle connections (an embedded engine's
  // idle attachments, with the statements prepared on them): a statement prepared before a
  // trigger was made would run without it. Nothing where the engine keeps nothing.
  virtual void LetIdleAttachmentsGo() {}

 protected:
  void DoCommitTransaction() override;
  void DoRollbackTransaction() override;
  void DoStartTransaction() override;
  bool KeepsTransactionMemo() const override { return true; }

  TAnyDBTransaction* Transaction() const { return FTransaction.get(); }
  // The order clause without "<table>." prefixes of the adapter's view.
  static std::string OrderText(const std::string& AOrderBy, TZEN_AdapterClass AAdapter);

 private:
  struct TWriteCache;
  // The hold itself, taken now (HoldStoredRow takes it once a transaction).
  int HoldStoredRowNow(TZEN_Class AClass, const std::string& AGUID, ZEN_Result& AResult);
  void DoAddUpdateObjects(const ZEN_ObjectList& AObjects, bool AStopOnError, ZEN_EditResultList& AResult,
                          bool AInsert);
  void AddObject(TZEN_AdapterClass AAdapter, const ZEN_Object& AObject, ZEN_EditResult& AResult, TWriteCache& ACache);
  void UpdateObject(TZEN_AdapterClass AAdapter, const ZEN_Object& AObject, ZEN_EditResult& AResult,
                    TWriteCache& ACache);
  std::unique_ptr<ZEN_Object> GetPreviousObjectState(TZEN_AdapterClass AAdapter, const ZEN_Object& AObject);
  // Reads the objects of the class with the given GUIDs (through the access filter).
  void ReadObjectsByGUIDs(TZEN_AdapterClass AAdapter, TZEN_Class AObjectClass, const std::vector<std::string>& AGUIDs,
                          ZEN_ObjectList& AObjects);
  // Reads the objects about to be deleted (those the caller can read) for their events; a
  // failure is logged and leaves the remaining events out.
  void GenerateDeleteEvents(TZEN_AdapterClass AAdapter, TZEN_Class AObjectClass,
                            const std::vector<std::string>& AGUIDs, ZEN_ObjectList& AObjects) noexcept;
  // Opens the statement and appends one object per row.
  void ReadRows(const std::string& AStatement, const TSQLParams& AParams, TZEN_AdapterClass AAdapter,
                TZEN_Class AObjectClass, ZEN_ObjectList& AObjects, int32_t& ARowsRead);
  std::string GetACLFilter(TSQLParams& AParams);
  // For a class whose rows belong to owners (RowOwnersOf: parameters, links and their
  // parameters, a revision's data folders, data files and state changes): the condition
  // that the caller may read the row's owners, as the owners' own lists decide it (a read
  // entry of one of the caller's trustees, or the caller created the owner), its
  // identities added to AParams; empty for a caller who administers every organisation
  // (an administrator of one reads its users' owners as his own). For a class whose rows belong
  // to their creator (RowsBelongToCreator): the caller's rows, for every caller with a user.
  // Empty for other classes.
  std::string GetOwnerReadFilter(TZEN_Class AClass, TSQLParams& AParams);
  // The owners' read test of the rows of AClass named by ARowAlias (see GetOwnerReadFilter).
  // AOwners are the markers of OwnerParams.
  std::string OwnerReadCondition(TZEN_Class AClass, const std::string& ARowAlias, const std::string& ATrustees,
                                 const TOwnerMarkers& AOwners, int ADepth);
  // The creators whose rows the caller reads as his own as parameters added to AParams: the
  // caller (pOwnerGUID), and for an administrator of one organisation its account
  // (pOwnerOrganisation, TDataAccessControl::AdministeredOrganisation), whose users the store
  // records (data/UserOrganisations.h); answers their markers.
  TOwnerMarkers OwnerParams(TSQLParams& AParams);
  // The readable-rows test of GetReadableRows for the class (empty: every row), its
  // identities added to AParams.
  std::string ReadableRowsTest(TZEN_Class AClass, TSQLParams& AParams);
  // The caller's trustees (groups, user, account, the public trustee) as parameters
  // pTrustee0, pTrustee1, ... added to AParams; answers their markers (":pTrustee0", ...).
  std::vector<std::string> TrusteeParams(TSQLParams& AParams);
  // The page of an access-controlled read driven from the access-control entries; empty
  // when the order clause is not a list of the view's columns.
  std::string ConstructACLPage(TZEN_AdapterClass AAdapter, const TStringList& AJoins, const std::string& ACondition,
                               const std::string& AOrderBy, int32_t AOffset, int32_t ALimit, TSQLParams& AParams);
  void PostObjectEvent(const ZEN_Object& AObject, const char* AAction, const ZEN_Object* APrevious) noexcept;
  // True when the access-control table holds no entry at all (one indexed row read).
  bool AccessListIsEmpty();
  // The bound of the calls that follow on an engine whose connections take one (see
  // DatabaseCallBounds): the upkeep's long one (ALong), else a request's.
  void UseCallBound(bool ALong);

  std::unique_ptr<TDatabaseServiceConnection> FConnection;
  // Statements made now belong to the upkeep's transaction (CreateRecordSetIn).
  bool FUpkeepCalls = false;
  std::unique_ptr<TAnyDBTransaction> FTransaction;
  int32_t FDepth = 0;
  bool FRolledBack = false;
  // Set for the length of one read that found the access-control table empty: no object
  // can be shared, so the statement gives the flag as a constant instead of asking the
  // table once per row.
  bool FNoAccessEntries = false;
  // The prepared insert of the class added last, kept from one AddObjects call to the next
  // while one transaction lasts (its record set runs in that transaction): dropped when the
  // transaction starts or ends, by a raw statement and after a failed insert.
  std::unique_ptr<TWriteCache> FInsertCache;
  void DropInsertCache() noexcept;
};

// Binds a text to every parameter of the record set with that name (a name used twice in
// a statement is one parameter per use with some engines).
void SetParamValues(TAnyDBRecordset& ARecordSet, const TSQLParams& AParams);

// An upkeep transaction of the connection's own (StartUpkeepTransaction), started when made
// and rolled back when it ends uncommitted; its statements run in it.
class TUpkeepTransaction {
 public:
  TUpkeepTransaction(TDataConnection_AbstractDB& AConnection, bool ASnapshot)
      : FConnection(AConnection), FTransaction(AConnection.StartUpkeepTransaction(ASnapshot)) {}
  ~TUpkeepTransaction();
  TUpkeepTransaction(const TUpkeepTransaction&) = delete;
  TUpkeepTransaction& operator=(const TUpkeepTransaction&) = delete;

  TDataConnection_AbstractDB& Connection() const { return FConnection; }
  std::unique_ptr<TAnyDBRecordset> Statement(const std::string& ASQL, bool AForUpdate) {
    return FConnection.CreateRecordSetIn(*FTransaction, ASQL, AForUpdate);
  }
  void Commit();

 private:
  TDataConnection_AbstractDB& FConnection;
  std::unique_ptr<TAnyDBTransaction> FTransaction;
  bool FDone = false;
};

class TDataConnection_MySql : public TDataConnection_AbstractDB {
 public:
  using TDataConnection_AbstractDB::TDataConnection_AbstractDB;
  const char* ClassName() const override { return "TDataConnection_MySql"; }
  std::string GetLimited(const std::string& AStatement, int32_t AOffset, int32_t ARowCount,
                         const std::string& AOrderBy, TZEN_AdapterClass AAdapter) override;
  std::string GetOrderedRows(const std::string& ASelect, const std::string& AKeys, int64_t AOffset,
                             int64_t ARowCount) override;
  std::string GetOrderedPageRows(const std::string& ASelect, const std::string& AKeys, int32_t AOffset,
                                 int32_t ARowCount) override;
  std::string GetIfSQL(const std::string& ACondition) override;
  std::string GetACLTableName() override { return "ZEN_ACLCache"; }
  std::string GetSortedGroupingHint() const override { return "SQL_BIG_RESULT "; }
  std::string GetBitAndSql(const std::string& Argument1, const std::string& Argument2) override;
  void HandleException(const std::exception& E, ZEN_Result& AResult) override;
  // The engine's escaping on a live connection; otherwise backslashes and quotes
  // doubled, so that the literal holds in every SQL mode.
  std::string EnquoteString(const std::string& S) override;
  // A backslash escapes inside a literal (the server's default SQL mode).
  TLiteralDialect LiteralDialect() const override { return TLiteralDialect::BackslashEscapes; }
  // The store's own schema: names compared in lower case; an index is named within its
  // table; the engine keeps its selectivity figures itself.
  bool KeepsStoreSchema() const override { return true; }
  bool SchemaObjectExists(TSchemaObjectKind AKind, std::string_view AName, std::string_view ATable) override;
  std::string SchemaCatalogueQuery(TSchemaObjectKind AKind) const override;
  std::string CreateTableStatement(const TStoreTable& ATable) const override;
  std::string CreateIndexStatement(const TStoreUniqueKey& AKey) const override;
  std::string CreateTriggerStatement(const TStoreTrigger& ATrigger) const override;
  std::string WholeNumberCastType() const override { return "SIGNED"; }
  std::string SecondsSinceValue(const std::string& AColumn) const override;
  // SET TRANSACTION for the next transaction only (the session keeps its own isolation).
  std::unique_ptr<TAnyDBTransaction> StartUpkeepTransaction(bool ASnapshot) override;
  // LOCK IN SHARE MODE: the row's shared lock, which its write lock waits for.
  std::string ShareLockStatement(const std::string& ATable) const override;
  // The row's write lock, waiting at most cOwnerDeleteWaitSeconds (then OwnerBusyMessage): a
  // lock request that waits is queued before every later hold of the row.
  int LockDeletedRow(TZEN_Class AClass, const std::string& AGUID, ZEN_Result& AResult) override;
};

class TDataConnection_Firebird : public TDataConnection_AbstractDB {
 public:
  using TDataConnection_AbstractDB::TDataConnection_AbstractDB;
  const char* ClassName() const override { return "TDataConnection_Firebird"; }
  std::string GetLimited(const std::string& AStatement, int32_t AOffset, int32_t ARowCount,
                         const std::string& AOrderBy, TZEN_AdapterClass AAdapter) override;
  std::string GetOrderedRows(const std::string& ASelect, const std::string& AKeys, int64_t AOffset,
                             int64_t ARowCount) override;
  std::string GetOrderedPageRows(const std::string& ASelect, const std::string& AKeys, int32_t AOffset,
                                 int32_t ARowCount) override;
  bool KeepsJoinedPageOrder() const override { return true; }
  bool BindsFilterLiterals() const override { return true; }
  std::string_view TextLiteralIntroducer() const override { return "_UTF8"; }
  TFilterBitTest FilterBitTest() const override { return TFilterBitTest::BinAnd; }
  std::string BoundTextValue(const std::string& AMarker, size_t ALength) const override;
  // The fastest of 16, 32, 64 and 1,024 values on a search's judging of thousands of hits.
  size_t ReadableRowsInListChunk() const override { return 32; }
  // RPAD to the length: the expression of the store's computed indexes over a text's start.
  std::string TextPrefixValue(const std::string& AColumn, size_t ALength) const override;
  std::string GetRowLocator() const override { return "RDB$DB_KEY"; }
  std::string GetIfSQL(const std::string& ACondition) override;
  std::string GetACLTableName() override { return "ACLDATA"; }
  std::string GetBitAndSql(const std::string& Argument1, const std::string& Argument2) override;
  void HandleException(const std::exception& E, ZEN_Result& AResult) override;
  // Waits on lock conflicts, read-committed.
  std::unique_ptr<TAnyDBTransaction> DoCreateTransaction() override;
  // Attached to the open transaction, so that every statement of a transaction runs in it.
  std::unique_ptr<TAnyDBRecordset> CreateRecordSet(const std::string& ASQL, bool AForUpdate) override;
  // The store's own schema: names in upper case in the catalogue; the selectivity figures
  // of an index are those of its making until they are counted again.
  bool KeepsStoreSchema() const override { return true; }
  bool SchemaObjectExists(TSchemaObjectKind AKind, std::string_view AName, std::string_view ATable) override;
  std::string SchemaCatalogueQuery(TSchemaObjectKind AKind) const override;
  std::string SchemaNameKey(std::string_view AName) const override;
  std::string CreateTableStatement(const TStoreTable& ATable) const override;
  std::string CreateIndexStatement(const TStoreUniqueKey& AKey) const override;
  std::string CreateTriggerStatement(const TStoreTrigger& ATrigger) const override;
  std::string StaleIndexStatisticsQuery() const override;
  std::string IndexStatisticsStatement(const std::string& AIndex) const override;
  // LOCALTIMESTAMP: without a time zone on every version.
  std::string CurrentTimeValue() const override { return "LOCALTIMESTAMP"; }
  std::string SecondsSinceValue(const std::string& AColumn) const override;
  std::unique_ptr<TAnyDBTransaction> StartUpkeepTransaction(bool ASnapshot) override;
  std::unique_ptr<TAnyDBRecordset> CreateRecordSetIn(TAnyDBTransaction& ATransaction, const std::string& ASQL,
                                                     bool AForUpdate) override;
  bool DeletesInSnapshot() const override { return true; }
  bool KeepsDeletedVersions() const override { return true; }
  // No shared lock of a row: holds are rows of the owners' tables of holds, whose reference
  // the engine checks against uncommitted changes too (a hold waits for an uncommitted
  // delete of its owner, and a delete of the owner for the uncommitted holds).
  bool KeepsRowHoldTables() const override { return true; }
  // An ascending index serves an order up its columns only.
  bool WalksIndexesBackward() const override { return false; }
  bool UndoesStatementOnConflict() const override { return true; }
  void LetIdleAttachmentsGo() override;
  // No lock ahead of a delete: whether the row is stored, and then a read of the owner's holds
  // and of its row that waits for open holds and an open change of the row at most
  // cOwnerDeleteWaitSeconds (then OwnerBusyMessage). The read takes no lock, so adds into the
  // owner meanwhile never wait for the delete.
  int LockDeletedRow(TZEN_Class AClass, const std::string& AGUID, ZEN_Result& AResult) override;
  // The holds of all the rows read together: one transaction, one statement for every 500.
  int LockDeletedRows(TZEN_Class AClass, const std::vector<std::string>& AGUIDs, ZEN_Result& AResult) override;

 private:
  // The read of LockDeletedRow: the holds of AHoldsOf (none held by this transaction) and the
  // rows of ARowsOf (none written by this transaction): 1, or -1 with OwnerBusyMessage in
  // AResult.
  int AwaitOpenHolds(TZEN_Class AClass, const std::vector<std::string>& AHoldsOf,
                     const std::vector<std::string>& ARowsOf, ZEN_Result& AResult);
  // Of AGUIDs, the stored rows this transaction reads, and among them those whose version it
  // wrote itself (it added, changed or locked the row); false when the read failed.
  bool ReadRowsWrittenHere(TZEN_Class AClass, const std::vector<std::string>& AGUIDs, std::set<std::string>& AStored,
                           std::set<std::string>& AWrittenHere);
};

class TDataConnection_MSSQL : public TDataConnection_AbstractDB {
 public:
  using TDataConnection_AbstractDB::TDataConnection_AbstractDB;
  const char* ClassName() const override { return "TDataConnection_MSSQL"; }
  // Pages are numbered in the order clause's order (by GUID when there is none).
  std::string GetLimited(const std::string& AStatement, int32_t AOffset, int32_t ARowCount,
                         const std::string& AOrderBy, TZEN_AdapterClass AAdapter) override;
  std::string GetOrderedRows(const std::string& ASelect, const std::string& AKeys, int64_t AOffset,
                             int64_t ARowCount) override;
  std::string GetIfSQL(const std::string& ACondition) override;
  std::string GetACLTableName() override { return "ACLDATA"; }
  std::string GetBitAndSql(const std::string& Argument1, const std::string& Argument2) override;
  void HandleException(const std::exception& E, ZEN_Result& AResult) override;
  // HOLDLOCK: the row's shared lock kept to the transaction's end.
  std::string ShareLockStatement(const std::string& ATable) const override;
};

class TDataConnection_Oracle : public TDataConnection_AbstractDB {
 public:
  using TDataConnection_AbstractDB::TDataConnection_AbstractDB;
  const char* ClassName() const override { return "TDataConnection_Oracle"; }
  std::string GetLimited(const std::string& AStatement, int32_t AOffset, int32_t ARowCount,
                         const std::string& AOrderBy, TZEN_AdapterClass AAdapter) override;
  std::string GetOrderedRows(const std::string& ASelect, const std::string& AKeys, int64_t AOffset,
                             int64_t ARowCount) override;
  std::string GetOrderedPageRows(const std::string& ASelect, const std::string& AKeys, int32_t AOffset,
                                 int32_t ARowCount) override;
  std::string GetIfSQL(const std::string& ACondition) override;
  std::string GetACLTableName() override { return "ACLDATA"; }
  std::string GetBitAndSql(const std::string& Argument1, const std::string& Argument2) override;
  // "Comment" is written "COMMENT" in double quotes.
  std::string WrapFieldName(const std::string& AName) override;
  TFilterBitTest FilterBitTest() const override { return TFilterBitTest::BitAnd; }
  // SUBSTR from the first character.
  std::string TextPrefixValue(const std::string& AColumn, size_t ALength) const override;
  bool LongTextAsBlob() const override { return true; }
  void HandleException(const std::exception& E, ZEN_Result& AResult) override;
};

}  // namespace quarn
