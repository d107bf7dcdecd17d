// The Firebird connector, over the engine's client library (libfbclient). A local path
// opens the database embedded (the engine runs in this process; several processes share a
// file when the Firebird root that FIREBIRD points at says ServerMode = SuperClassic); a
// connection string ("host/port:path") goes to a server over TCP/IP.
//
//   TIBOServiceConnector   the settings; Capabilities 855; makes TIBOServiceConnection
//   TIBOServiceConnection  one attachment (TDBConnection), made on Connected := true
//   TIBORecordSet          a cursor, or (ForUpdate) a statement that returns no cursor
//   TIBODBField, TIBODBParameter, TIBOTransaction
//
// SQL text names its parameters ":name" or ":"name"" (a quoted name); they are bound by
// position for the engine, outside string literals, quoted identifiers and comments.
// Rows of a cursor are kept as they are fetched, so First, Prev and MoveBy work on the rows
// read so far and RecordCount reads the rest. Statements without a transaction of their
// own run in one the connection starts and commits around them; cursors without one read
// in the connection's read-only read-committed transaction.
//
// Engine errors raise EFirebirdError, whose message begins "ISC ERROR CODE:<code>". Lock
// conflicts (deadlock, update conflict, lock time-out) are all reported with the code
// 335544336, which callers recognise ("ISC ERROR CODE:335544336") as a deadlock that may
// be retried. A statement waits for a locked row at most the transaction's LockTimeout.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/Classes.h"
#include "base/SystemExceptions.h"
#include "data/EngineError.h"
#include "data/SystemConnectors.h"
#include "server/SystemCatalogItems.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Errors.

// The text by which callers recognise a lock conflict of Firebird.
inline constexpr std::string_view cFirebirdDeadlockText = "ISC ERROR CODE:335544336";
constexpr int32_t cFirebirdDeadlockCode = 335544336;

// An error of the engine. ErrorCode is the first code of the engine's status (335544336
// for every lock conflict); Codes are all its codes; SQLCode the SQL error code.
class EFirebirdError : public EEngineError {
 public:
  EFirebirdError(std::string Msg, int32_t AErrorCode, int32_t ASQLCode, std::vector<int64_t> ACodes)
      : EEngineError(std::move(Msg), AErrorCode), SQLCode(ASQLCode), Codes(std::move(ACodes)) {}
  const char* ClassName() const noexcept override { return "EFirebirdError"; }
  // In this order: the engine's memory full, the volume full, the link lost, a read or
  // write of the database file refused (BreaksAttachment with a SystemError), a lock
  // conflict.
  TEngineErrorKind Kind() const override;
  int SystemErrorNumber() const override { return SystemError; }
  bool IsLockConflict() const { return ErrorCode == cFirebirdDeadlockCode; }

  int32_t SQLCode;
  std::vector<int64_t> Codes;
  // The unique index or key that refused a duplicate value, as the engine names it; empty
  // for every other error (a lock conflict included).
  std::string DuplicateKey;
  // The operating system's error number that the engine reported with an I/O error (its
  // first), 0 for none.
  int SystemError = 0;
  // The error comes of a full volume: SystemError says so, or the engine's I/O error or
  // invalid transaction came within a minute of an error that did.
  bool VolumeFull = false;
  // The database could not be reached or the link to it was lost: its server is down or
  // shutting down, the network failed, or the engine ended the attachment.
  bool ConnectionLost = false;
  // The attachment the error came from may never be used again: ConnectionLost, a failed
  // read or write of the database file (the engine may hold pages it could not write), or a
  // transaction the engine invalidated. The attachment is discarded with its statements.
  bool BreaksAttachment = false;
  // The engine's shared memory (its lock files) has no room: the call was not made.
  bool EngineMemoryFull = false;
  // A foreign key refused the row: the row it names is not stored (or was deleted by a
  // transaction that committed while this one waited for it).
  bool MissingReference = false;
  // A foreign key kept a row from being deleted: rows that name it are stored.
  bool ReferencesPresent = false;
};

// Whether an engine error code tells that the database cannot be reached or the link to it
// was lost (isc_network_error, isc_net_read_err, isc_lost_db_connection, isc_att_shutdown,
// isc_shutdown and their kin).
bool IsFirebirdConnectionLostCode(int64_t ACode);
// Whether an engine error code leaves the attachment unsure: a lost connection, an I/O error
// on the database file (isc_io_error and kin), an invalidated transaction
// (isc_trans_invalid, a failed savepoint backout) or the engine's own consistency check.
bool IsFirebirdBreakingCode(int64_t ACode);

// ---------------------------------------------------------------------------------------
// Process set-up.

// Points FIREBIRD at a private Firebird root (see tests/firebird/make-root.sh) unless the
// variable is already set. Only effective before the first call into the client library;
// answers whether FIREBIRD now names ADir.
bool UseFirebirdRoot(const std::string& ADir);

// Creates an empty database file (fails when it exists): page size, default character set.
// A local file gets mode 0600.
void CreateFirebirdDatabase(const std::string& AFileName, const std::string& AUserName,
                            const std::string& APassword, int APageSize = 16384,
                            const std::string& ACharSet = "UTF8");

// The catalog's check of its default database (TCatalogServices::CheckDefaultConnection):
// attaches with the settings and detaches again; true when attached. Engine errors raise
// EFirebirdError.
bool CheckDefaultDBConnection(const TDBConnectorSettings& ASettings);
// The catalog's default database connector (TCatalogServices::CreateDefaultDBConnector): a
// Firebird connector with the package's settings.
TCatalogConnector CreateDefaultDBConnector(const TDBConnectorSettings& ASettings);
// Gives the catalog the two above; the data library's registration calls it.
void InstallDatabaseCatalogServices();

// Rewrites the parameter markers of SQL (":name", ":"quoted name"") to "?" and returns the
// names in order (a "?" already in the text gets the name of its position, "1", "2" ...).
// String literals, quoted identifiers and comments are left alone, and so are the bodies of
// procedures, triggers, functions, packages and EXECUTE BLOCK statements, whose ":name" are
// their own variables.
std::string ReplaceSQLParameters(const std::string& SQL, std::vector<std::string>& Names);

// ---------------------------------------------------------------------------------------
// The watch over the in-process engine.
//
// An error that breaks an attachment to a local database (the engine runs in this process)
// may come of a fault the engine does not get over: a lock it waits for that is never
// released leaves every request that needs it waiting for ever, in this process and in any
// other on the same database. So after such an error the engine is probed: a few seconds
// later (cEngineProbeDelaySeconds) a thread of its own reads one row of RDB$DATABASE on a
// fresh attachment, which takes every step a request takes before it reads its own rows
// (attach, start a transaction, prepare, fetch). When no answer came cEngineWedgeSeconds
// later, the engine is wedged and the process asks to leave (RequestProcessRestart, whose
// handler the web server's child installs), so that a fresh one takes over. A store that is
// merely slow answers such a read in far less, an error is an answer, and nothing is probed
// without a breaking error first. A further error while a probe runs is probed after it.

// Room past the end of a local database file (see SystemConnectorsIBORoom.cpp): the
// engine's late page writes land in space allocated ahead for them, never on a full volume.
// The room taken when it is short of the refill mark; a statement that may write is refused
// with the volume's sentence while less than the minimum is left and the volume gives none.
// A check looks at the file at most every cDatabaseFileRoomCheckMs.
inline constexpr off_t cDatabaseFileRoomBytes = 8 << 20;
inline constexpr off_t cDatabaseFileRoomRefillBytes = 6 << 20;
inline constexpr off_t cDatabaseFileRoomMinimumBytes = 2 << 20;
inline constexpr off_t cDatabaseFileRoomStepBytes = 256 << 10;
inline constexpr int64_t cDatabaseFileRoomCheckMs = 100;
// Whether the database file AFileName has its room (taking more when it is short); true
// where the volume allocates nothing ahead or the file cannot be opened (the engine then
// reports what it meets). On a copy-on-write volume also false while the store's reserve
// there (cStoreVolumeReserveBytes in cStoreVolumeReserveName of its folder, taken while the
// volume has room for it and cStoreVolumeRetakeBytes more) is given back to the volume, as
// it is when the volume has less than cStoreVolumeLowBytes free: the records a volume that
// copies on write keeps of the blocks the engine writes in place then still find room, and
// every other write of the server's is refused meanwhile (SetVolumeKeptForStore).
bool DatabaseFileHasRoom(const std::string& AFileName);
// What a call that only reads does on such a volume: gives the reserve back when the volume
// has just filled (the engine writes for reads too), so that the engine's next writes find
// room; nothing on another volume, at the cost of one counter's look.
void WatchDatabaseFileVolume(const std::string& AFileName);
inline constexpr off_t cStoreVolumeReserveBytes = 8 << 20;
inline constexpr off_t cStoreVolumeLowBytes = 4 << 20;
inline constexpr off_t cStoreVolumeRetakeBytes = 8 << 20;
inline constexpr std::string_view cStoreVolumeReserveName = ".quarn-reserve";
// While the reserve waits for room, the volume is made to commit at most this often, so that
// the space of files removed there shows (see StartVolumeCommit).
inline constexpr int64_t cStoreVolumeCommitMs = 1000;

// Before this process's first attachment to the local database file AFileName (and again
// when the name leads to another file): on a copy-on-write volume the file must be written in
// place. One found unmarked is copied into a marked file that takes its place, while no
// process has it open; when that cannot be (another process has it open, its volume has no
// room for the copy), raises EFirebirdError with the reason and what to do, and the file is
// left as it was. Nothing is done on another volume; a file that is missing is left to the
// engine.
void EnsureWrittenInPlace(const std::string& AFileName);

// The engine's shared memory: the lock files of its lock folder (FIREBIRD_LOCK; the lock
// table, the event table, the monitoring snapshots), which the engine maps into memory and
// grows by extending them. A page of one that the volume cannot give (a full /dev/shm) ends
// the process that touches it (SIGBUS): every request of the web server's child, and at a
// start with the volume full, child after child. So every page of each lock file is
// allocated before the in-process engine is called, with cEngineLockRoomBytes past its end
// for it to grow into, and before the engine makes its files (no lock table yet) the folder
// must have cEngineLockFolderMinimumBytes free. While that cannot be had, the call is not
// made: it fails with the reason (EFirebirdError::EngineMemoryFull). Checked at most every
// cDatabaseFileRoomCheckMs while there is room, at every call while there is none.
inline constexpr off_t cEngineLockRoomBytes = 1 << 20;
inline constexpr off_t cEngineLockFolderMinimumBytes = 8 << 20;
// The engine's lock folder: FIREBIRD_LOCK, else the engine's own default.
std::string EngineLockFolder();
// Whether the lock files have their room (see above), taking it where it is short; true where
// the volume allocates nothing ahead.
bool EngineLockFilesHaveRoom(const std::string& AFolder);

inline constexpr int cEngineProbeDelaySeconds = 5;
inline constexpr int cEngineWedgeSeconds = 60;

// The database a probe attaches to, as a connection attached to it.
struct TFirebirdProbeTarget {
  std::string Database;  // the local file
  std::string UserName, Password, CharSet;
};

enum class TEngineProbe : uint8_t {
  Answered,  // the row was read
  Refused,   // the engine answered with an error (AError)
  NoAnswer,  // nothing came within the bound
};

// One probe of the engine on ATarget (see above), waiting at most ABound. The probe's thread
// goes on after a NoAnswer until the engine answers it.
TEngineProbe ProbeFirebirdEngine(const TFirebirdProbeTarget& ATarget, std::chrono::milliseconds ABound,
                                 std::string& AError);
// An error broke an attachment to ATarget: the engine is probed (see above) by a thread of
// this process, started when none watches.
void NoteFirebirdEngineFault(const TFirebirdProbeTarget& ATarget);

// ---------------------------------------------------------------------------------------
// The watch over calls into the engine.
//
// A probe on a fresh attachment does not see every wedge: after a full volume the engine has
// been seen to leave the calls that need one table's pages (a count's read, an add's insert,
// the sweeper's read) waiting for good while it answers every other. So every call this
// process makes into the engine (attach, start, prepare, execute, fetch, blob, commit,
// rollback) is watched while it runs. A thread of the process looks at them every second: a
// call that has been inside the engine for longer than its bound (cEngineWaitSeconds more
// than the lock timeout of its attachment, the longest a lock wait of the engine's may
// last) while its thread used next to no processor time (under a twentieth of the while) is
// waiting for something that does not come. It is cancelled (the engine raises "operation
// was cancelled" at its next check); when that same call is still inside the engine
// cEngineCancelSeconds later, the engine is wedged: a process on a local database asks to
// leave (RequestProcessRestart), so that a fresh one takes over. A call that works (a count
// over a large table, a slow disk's reads) uses processor time and is left alone.
inline constexpr int cEngineWaitSeconds = 30;
inline constexpr int cEngineCancelSeconds = 10;

// What the watch did in this process: calls it cancelled, and wedges it found (a cancelled
// call still inside the engine).
struct TEngineCallWatchCounts {
  size_t Cancelled = 0;
  size_t Wedged = 0;
  // The watches' threads of this process that run now: the call watch, the fault watch and
  // the calls made on the side (probes, cancels, detaches). The process's threads stop
  // (StopBackgroundThreads) stops the watches and waits a while for the others; the call
  // watch starts again only with a new attachment.
  size_t Threads = 0;
};
TEngineCallWatchCounts EngineCallWatchCounts();
// Tests: other bounds than cEngineWaitSeconds and cEngineCancelSeconds (0: those again).
void SetEngineCallBounds(std::chrono::seconds AWait, std::chrono::seconds ACancel);

// ---------------------------------------------------------------------------------------
// Transactions.

// tiCommittedNewest is read-committed reading only a row's newest version: a read that meets
// a row another open transaction has written waits for that transaction's end (within the
// lock timeout), or fails at once without LockWait, where tiCommitted reads the version last
// committed and never waits.
enum TIBTransactionIsolation : uint8_t { tiConcurrency, tiConsistency, tiCommitted, tiCommittedNewest };

// The isolation a new transaction starts with (the Firebird data source switches its own
// transactions to tiCommitted with LockWait).
extern TIBTransactionIsolation DefaultTransactionIsolation;

// The default number of seconds a statement waits for a locked row.
constexpr int32_t cDefaultLockTimeout = 10;

// ---------------------------------------------------------------------------------------
// SQL trace monitor: statement log lines to the debug window, prefixed "SQL~$!@$^".

inline constexpr std::string_view cSQLMonitorPrefix = "SQL~$!@$^";

enum TIBMonitorGroup : uint8_t { mgConnection, mgTransaction, mgStatement, mgRow, mgBlob, mgArray, mgClientTrace, mgProfile };
enum TIBStatementGroup : uint8_t { sgAllocate, sgPrepare, sgDescribe, sgStatementInfo, sgExecute, sgExecuteImmediate, sgServerCursor };

class TDBMonitor {
 public:
  // Disabled at creation.
  TDBMonitor() = default;
  bool Enabled() const { return FEnabled.load(std::memory_order_relaxed); }
  void SetEnabled(bool Value) { FEnabled.store(Value, std::memory_order_relaxed); }
  // Sets of groups as bits (bit n = ordinal n).
  uint32_t MonitorGroups() const { return FMonitorGroups.load(std::memory_order_relaxed); }
  uint32_t StatementGroups() const { return FStatementGroups.load(std::memory_order_relaxed); }
  void SetMonitorGroups(uint32_t V) { FMonitorGroups.store(V, std::memory_order_relaxed); }
  void SetStatementGroups(uint32_t V) { FStatementGroups.store(V, std::memory_order_relaxed); }
  // True when enabled and the monitor group (and statement group, when given) are on.
  bool Wants(TIBMonitorGroup M) const;
  bool Wants(TIBMonitorGroup M, TIBStatementGroup S) const;
  // Disables the monitor, replaces its groups by those whose option is on in OptList (lines
  // name=value; an option is on when the first line that begins with its name, compared in
  // upper case, contains "TRUE"), and enables it again when AEnabled.
  void Configure(bool AEnabled, const TStringList& OptList);
  // Sends "SQL~$!@$^" + Line to the debug window.
  void Output(const std::string& Line) const;

 private:
  std::atomic<bool> FEnabled{false};
  std::atomic<uint32_t> FMonitorGroups{0};
  std::atomic<uint32_t> FStatementGroups{0};
};

// The process-wide monitor, created on first use.
TDBMonitor& SQLDBMonitor();

// ---------------------------------------------------------------------------------------
// Connector and connection.

class TIBOServiceConnection;

class TIBOServiceConnector : public TDatabaseServiceConnector {
 public:
  TIBOServiceConnector();
  TDatabaseCapabilities Capabilities() const override;

  // Seconds a statement of a lock-waiting transaction waits for a locked row before it
  // fails with a lock conflict (1 to 3600; other values give cDefaultLockTimeout).
  int32_t LockTimeout = cDefaultLockTimeout;
  int32_t EffectiveLockTimeout() const;
};

struct TFBAttachment;  // the engine's attachment handle, inside the source

// How many idle attachments this process's pool holds (those a parent process left in
// the copy fork() made are not counted: they are never lent).
size_t PooledAttachmentCount();
// Detaches this process's idle pooled attachments. The application's shut-down calls it
// once its connections are closed: the engine's own shut-down at exit fails on attachments
// left open and stops the process.
void DetachPooledAttachments();

struct TFBStatement;

// The engine attachment, configured from the connector when it is made.
class TDBConnection {
 public:
  explicit TDBConnection(TDatabaseServiceConnector& AConnector);
  ~TDBConnection();
  TDBConnection(const TDBConnection&) = delete;
  TDBConnection& operator=(const TDBConnection&) = delete;

  bool Connected() const;
  void Connect();
  void Disconnect();
  // Hands the attachment back to this process's pool (idle statements dropped, the
  // read transaction ended) in every run mode but the launcher's master process, which
  // disconnects. A broken attachment is disconnected, never pooled. An attachment
  // inherited through fork() is let go untouched.
  void SmartDisconnect();
  // The engine raised an error that leaves the attachment unsure
  // (EFirebirdError::BreaksAttachment): it is not used again.
  bool Broken() const;

  // The name the engine is given: DBConnectionString for TCP/IP, else GetDBAddress().
  const std::string& DatabaseName() const { return FDatabaseName; }
  bool RemoteProtocol() const { return FRemote; }
  TDatabaseServiceConnector* DBServiceConnector;  // not owned
  TFBAttachment& Attachment() { return *FAttachment; }
  // A statement on this attachment that runs `aSQL` as it stands (the caller has checked it)
  // and opens no cursor: it changes rows or the schema.
  std::unique_ptr<TFBStatement> CreateSQLCommand(const std::string& aSQL);

 private:
  std::string FDatabaseName;
  bool FRemote = false;
  std::unique_ptr<TFBAttachment> FAttachment;
};

class TIBOServiceConnection : public TDatabaseServiceConnection {
 public:
  explicit TIBOServiceConnection(TServiceConnector& aServiceConnector);
  ~TIBOServiceConnection() override;

  bool GetProperty_Connected() override;
  void SetProperty_Connected(bool Value) override;
  // The attachment is broken (TDBConnection::Broken).
  bool IsBroken() const override;
  std::unique_ptr<TAnyDBRecordset> CreateDBRecordset(const std::string& SQL, const std::string& DataSourceName,
                                                     TObject* Provider, bool ForUpdate) override;
  // Every single quote doubled.
  std::string EscapeString(const std::string& S) override;
  std::unique_ptr<TAnyDBTransaction> CreateDBTransaction() override;

  // Runs one statement without parameters or result (DDL, scripts) in a transaction of its
  // own that is committed at once.
  void ExecuteImmediate(const std::string& SQL);

  TIBOServiceConnector* IBOConnector() const;
  std::unique_ptr<TDBConnection> DBConnection;
};

// ---------------------------------------------------------------------------------------
// Transactions.

struct TFBTransaction;

class TIBOTransaction : public TNativeDBTransaction {
 public:
  explicit TIBOTransaction(TIBOServiceConnection* aConnection);
  ~TIBOTransaction() override;

  void* CreateHandle() override;
  void DestroyHandle() override;
  void StartTransaction() override;
  void Commit() override;
  void RollBack() override;
  // Read-only, at the concurrency isolation.
  void ReadOneSnapshot() override {
    Isolation = tiConcurrency;
    ReadOnly = true;
  }

  bool InTransaction() const;
  TFBTransaction* GetProperty_IBTransaction() const { return static_cast<TFBTransaction*>(Handle); }

  // Set before StartTransaction. Isolation starts as DefaultTransactionIsolation, LockWait
  // false (a conflict fails at once), LockTimeout as the connector's.
  TIBTransactionIsolation Isolation;
  bool LockWait = false;
  int32_t LockTimeout;
  bool ReadOnly = false;
};

// ---------------------------------------------------------------------------------------
// Record sets, fields, parameters.

struct TFBStatement;
struct TFBColumn;

class TIBORecordSet : public TNativeDBRecordset {
 public:
  TIBORecordSet(TIBOServiceConnection* aConnection, TObject* aProvider, const std::string& aSQL,
                const std::string& aDatasourceName, bool aForUpdate);
  ~TIBORecordSet() override;

  void* CreateHandle(const std::string& aSQL, const std::string& aDataSourceName, bool aForUpdate) override;
  void DestroyHandle() override;
  void Init() override;

  bool GetProperty_Active() override;
  std::string GetProperty_SQL() override;
  void SetProperty_SQL(const std::string& Value) override;
  void SetProperty_Transaction(TAnyDBTransaction* Value) override;
  TAnyDBFieldClass FieldClass() override;
  TAnyDBParameterClass ParameterClass() override;
  // A name "Relation.Field" finds the field of that name from that table.
  TAnyDBField* FindField(const std::string& AName) override;

  int RecordCount() override;
  int RecordNo() override;
  void Prepare() override;
  void Open() override;
  void Close() override;
  void Execute() override;
  void First() override;
  void Last() override;
  void Next() override;
  void Prev() override;
  int MoveBy(int JumpRecs) override;
  bool Eof() override;
  bool Bof() override;
  // Cursors here are read-only; on a statement these do nothing.
  void Append() override;
  void Delete() override;
  void Edit() override;
  void Insert() override;
  void Cancel() override;
  void Post() override;

  TFBStatement* GetProperty_Statement() const { return static_cast<TFBStatement*>(Handle); }
  bool IsCursor() const;
  TIBOServiceConnection* IBOConnection() const { return static_cast<TIBOServiceConnection*>(Connection); }

 private:
  void EnsurePrepared();
  void DoExecute(bool AsCursor);
  // Init has made the fields and parameters of the statement (which may have come
  // prepared from the attachment's kept statements).
  bool FColumnsMade = false;
  void ReleaseCursor(bool Commit);
  void EditingNotSupported();
};

// A column of a cursor, read straight from the engine's row buffer: the value and the
// typed getters below convert the engine's own types (the other forms follow from these,
// TAnyDBColumn). Cursors are read-only: every setter raises.
class TIBODBField : public TNativeDBField {
 public:
  TIBODBField(const std::string& AName, TAnyDBRecordset* ARecordSet, void* AHandle);

  TDBValue GetProperty_Value() override;
  std::string GetProperty_AsString() override;
  double GetProperty_AsDouble() override;
  TCurrency GetProperty_AsCurrency() override;
  TDateTime GetProperty_AsDateTime() override;
  int32_t GetProperty_AsInteger() override;
  bool GetProperty_AsBoolean() override;
  bool GetProperty_IsNull() override;
  void SetProperty_Value(const TDBValue& Value) override;
  void SetProperty_IsNull(bool Value) override;

  int32_t GetProperty_TimeZoneOffset() override { return FTimeZoneOffset; }
  void SetProperty_TimeZoneOffset(int32_t Value) override { FTimeZoneOffset = Value; }
  void SaveToStream(TStream& AStream) override;
  std::string AsURL(const TDBFieldInfo* DBFieldInfo, bool Hyperlink, bool XHTMLCompatible) override;
  // The blob URL of a row that carries "PVX$GUID", for the column's facts.
  std::string IdentifierBlobURL(const TDBColumnInfo& Column, bool Hyperlink, bool XHTMLCompatible);
  bool IsNumeric() override;
  bool IsDateTime() override;
  bool IsCurrency() override;
  bool IsCurrencyDataType() override;
  bool IsBlob() override;
  bool IsText() override;
  bool IsTimeStamp() override;
  bool IsTime() override;
  bool IsDate() override;

  TFBColumn* GetProperty_IBColumn() const { return static_cast<TFBColumn*>(Handle); }
  std::string FRelName;  // the table the column comes from

 private:
  [[noreturn]] void ReadOnlyField();
  int32_t FTimeZoneOffset = 0;
};

// A statement parameter. Its value is kept as it is set and bound when the statement runs.
//
// Blob content may come from a stream instead of memory: the statement then writes it to
// the engine in segments (64 KiB read at a time) when it executes, so memory does not grow
// with the content. Who owns the stream:
//   LoadFromStream          copies at once; the caller's stream may go right afterwards.
//                           Content up to cBlobParameterMemoryLimit bytes is kept in
//                           memory, larger content in a temporary file without a name that
//                           the parameter owns (gone with its next value or with it).
//   SetBlobStream(TStream&) borrows: nothing is copied, and the stream must stay valid and
//                           unchanged until the statement has executed (or the parameter
//                           has another value). The parameter never frees it.
//   SetBlobStream(unique_ptr) takes the stream and frees it like the temporary file above.
// The content is the stream's GetSize() bytes from its start, read again for each
// execution. A stream that raises or delivers fewer bytes fails the statement: the blob
// begun for it is cancelled and nothing is stored; the read error (EReadError) or the
// engine's error reaches the caller. Setting any other value drops the stream. The getters
// of a streamed parameter read the content into memory (meant for inspection only).
class TIBODBParameter : public TNativeDBParameter {
 public:
  TIBODBParameter(const std::string& AName, TAnyDBRecordset* ARecordSet, void* AHandle);
  ~TIBODBParameter() override;

  // Blob content up to this size that LoadFromStream keeps in memory.
  static constexpr int64_t cBlobParameterMemoryLimit = 1024 * 1024;

  // The value (a streamed content read into memory); the typed getters convert it
  // (TAnyDBColumn). AsString shows a date or time column's value as a date or time.
  TDBValue GetProperty_Value() override;
  void SetProperty_Value(const TDBValue& Value) override { Assign(Value); }
  std::string GetProperty_AsString() override;
  bool GetProperty_IsNull() override { return !FStream && DBValueIsNull(FValue); }

  // Bytes of a blob parameter to a stream (at its position) / from a stream (the whole
  // stream from its start; see above).
  void SaveToStream(TStream& AStream) override;
  void LoadFromStream(TStream& AStream) override;
  bool IsBlob() override;

  // Blob content from a stream, borrowed or taken (see above).
  void SetBlobStream(TStream& AStream) override;
  void SetBlobStream(std::unique_ptr<TStream> AStream);
  // The stream the content comes from; nullptr when the value is held in memory.
  TStream* BlobStream() const { return FStream; }
  // The value held in memory (null while the content comes from a stream), without a copy.
  const TDBValue& StoredValue() const { return FValue; }

  TFBColumn* GetProperty_IBColumn() const { return static_cast<TFBColumn*>(Handle); }

 private:
  const TDBValue* ValueInPlace() override { return FStream ? nullptr : &FValue; }
  void AssignValue(TDBValue Value, TDBValueForm) override { Assign(std::move(Value)); }
  void Assign(TDBValue AValue);

  TDBValue FValue;
  TStream* FStream = nullptr;             // the content's stream, when streamed
  std::unique_ptr<TStream> FOwnedStream;  // FStream when the parameter owns it
};

}  // namespace quarn
