#include "data/zen_DataSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/CommonUtils.h"
#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "base/SystemUtilities.h"
#include "data/API_ObjectAdapters.h"
#include "data/SQLParser.h"
#include "data/SystemConnectorsIBO.h"
#include "data/pvx_ZeosConnector.h"
#include "server/SystemServer.h"

namespace quarn {

const std::vector<std::string> cWrappedFieldNames = {"Comment"};

bool IsGUIDText(std::string_view S) {
  if (S.size() != 36) return false;
  for (size_t i = 0; i < S.size(); ++i) {
    const char c = S[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

namespace {

std::string ReplaceTextIgnoringCase(const std::string& S, std::string_view AOld, std::string_view ANew) {
  return StringReplace(S, AOld, ANew, rfReplaceAll | rfIgnoreCase);
}

// Every occurrence of a placeholder ("@TargetTable@": ASCII letters and "@") replaced, its
// letters matched without regard to case; the text is scanned once.
std::string ReplacePlaceholder(const std::string& S, std::string_view APlaceholder, std::string_view ANew) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::string r;
  size_t done = 0;
  for (size_t at = S.find('@'); at != std::string::npos && at + APlaceholder.size() <= S.size();
       at = S.find('@', at + 1)) {
    if (at < done) continue;
    bool same = true;
    for (size_t k = 0; k < APlaceholder.size() && same; ++k) same = lower(S[at + k]) == lower(APlaceholder[k]);
    if (!same) continue;
    if (r.empty()) r.reserve(S.size() + 64);
    r.append(S, done, at - done);
    r.append(ANew);
    done = at + APlaceholder.size();
  }
  if (done == 0) return S;
  r.append(S, done, std::string::npos);
  return r;
}

// ---------------------------------------------------------------------------------------
// Event dispatch.

// The client used while no event-dispatch service is installed: events are queued and
// discarded at every flush, as with an empty channel.
class TDiscardingEventClient : public TEventDispatchClient {
 public:
  void PostEvent(const std::string& AContent) override { FQueue.push_back(AContent); }
  void SetSessionID(const std::string&) override {}
  void FlushPostEvents() override { FQueue.clear(); }
  void ClearPostEvents() override { FQueue.clear(); }

 private:
  std::vector<std::string> FQueue;
};

std::atomic<TEventDispatchService*> gvEventDispatchService{nullptr};

std::mutex& ChannelLock() {
  static std::mutex m;
  return m;
}
std::string& ChannelName() {
  static std::string name;
  return name;
}

}  // namespace

void SetEventDispatchService(TEventDispatchService* AService) { gvEventDispatchService.store(AService); }
TEventDispatchService* EventDispatchService() { return gvEventDispatchService.load(); }

std::string EventDispatcherChannelName() {
  std::lock_guard<std::mutex> lock(ChannelLock());
  return ChannelName();
}

void SetEventDispatcherChannelName(const std::string& AChannel) {
  std::lock_guard<std::mutex> lock(ChannelLock());
  ChannelName() = AChannel;
}

void SetEventDispatcherChannelName(const std::string& ASessionID, const std::string& AChannel) {
  SetEventDispatcherChannelName(AChannel);
  if (AChannel.empty()) return;
  try {
    TEventDispatchService* service = EventDispatchService();
    if (!service) throw Exception("No event-dispatch service is installed");
    service->RegisterEventChannel(ASessionID, AChannel);
  } catch (const std::exception& e) {
    Logger().Error(ExceptionMessage(e));
  }
}

// ---------------------------------------------------------------------------------------
// Ini files.

TMemIniFile::TMemIniFile(const std::string& AFileName) {
  TStringList lines;
  if (FileExists(AFileName)) {
    lines.LoadFromFile(AFileName);
    SetText(lines.Text());
  }
}

void TMemIniFile::SetText(std::string_view AText) {
  FSections.clear();
  TStringList lines;
  lines.SetText(AText);
  TSection* current = nullptr;
  for (int i = 0; i < lines.Count(); ++i) {
    const std::string line = Trim(lines[i]);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      const std::string name = Trim(std::string_view(line).substr(1, line.size() - 2));
      current = nullptr;
      for (TSection& s : FSections)
        if (SameText(s.Name, name)) current = &s;
      if (!current) {
        FSections.push_back({name, {}});
        current = &FSections.back();
      }
      continue;
    }
    const size_t eq = line.find('=');
    if (!current || eq == std::string::npos) continue;
    const std::string key = Trim(std::string_view(line).substr(0, eq));
    const std::string value = Trim(std::string_view(line).substr(eq + 1));
    bool found = false;
    for (auto& kv : current->Values)
      if (SameText(kv.first, key)) found = true;
    if (!found) current->Values.emplace_back(key, value);
  }
}

std::string TMemIniFile::ReadString(std::string_view ASection, std::string_view AKey,
                                    std::string_view ADefault) const {
  for (const TSection& s : FSections) {
    if (!SameText(s.Name, ASection)) continue;
    for (const auto& kv : s.Values)
      if (SameText(kv.first, AKey)) return kv.second;
  }
  return std::string(ADefault);
}

void TMemIniFile::WriteString(std::string_view ASection, std::string_view AKey, std::string_view AValue) {
  TSection* section = nullptr;
  for (TSection& s : FSections)
    if (SameText(s.Name, ASection)) section = &s;
  if (!section) {
    FSections.push_back({std::string(ASection), {}});
    section = &FSections.back();
  }
  for (auto& kv : section->Values) {
    if (SameText(kv.first, AKey)) {
      kv.second = std::string(AValue);
      return;
    }
  }
  section->Values.emplace_back(std::string(AKey), std::string(AValue));
}

void TMemIniFile::EraseSection(std::string_view ASection) {
  std::erase_if(FSections, [&](const TSection& s) { return SameText(s.Name, ASection); });
}

std::string TMemIniFile::Text() const {
  std::string r;
  for (const TSection& s : FSections) {
    r += "[" + s.Name + "]\r\n";
    for (const auto& kv : s.Values) r += kv.first + "=" + kv.second + "\r\n";
    r += "\r\n";
  }
  return r;
}

bool TMemIniFile::SaveToFile(const std::string& AFileName) const {
  const std::string temp = AFileName + ".tmp" + GenerateRandomString(8);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string text = Text();
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ok = (::fsync(fd) == 0) && ok;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), AFileName.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

// ---------------------------------------------------------------------------------------
// Registry of engines.

namespace {

struct TRegisteredDataSource {
  std::string Name;
  TDataSourceClass Class;
};

template <class T>
std::unique_ptr<TDataSource_Abstract> MakeDataSource() {
  return std::make_unique<T>();
}

// Made on first use with the four engines in this order, so that they are there whatever
// the linker kept.
std::vector<TRegisteredDataSource>& DataSourceRegistry() {
  static std::vector<TRegisteredDataSource> registry{
      {std::string(cDataSourceType_Firebird), &MakeDataSource<TDataSource_Firebird>},
      {std::string(cDataSourceType_MySql), &MakeDataSource<TDataSource_MySql>},
      {std::string(cDataSourceType_Oracle), &MakeDataSource<TDataSource_Oracle>},
      {std::string(cDataSourceType_MSSQL), &MakeDataSource<TDataSource_MSSQL>}};
  return registry;
}

}  // namespace

void RegisterDataSource(const std::string& DBType, TDataSourceClass DataSourceClass) {
  for (TRegisteredDataSource& r : DataSourceRegistry()) {
    if (SameText(r.Name, DBType)) {
      r.Class = DataSourceClass;
      return;
    }
  }
  DataSourceRegistry().push_back({DBType, DataSourceClass});
}

std::unique_ptr<TDataSource_Abstract> CreateDataSource(const std::string& DBType) {
  for (const TRegisteredDataSource& r : DataSourceRegistry())
    if (SameText(r.Name, DBType) && r.Class) return r.Class();
  return nullptr;
}

std::vector<std::string> RegisteredDataSourceTypes() {
  std::vector<std::string> names;
  for (const TRegisteredDataSource& r : DataSourceRegistry()) names.push_back(r.Name);
  return names;
}

// ---------------------------------------------------------------------------------------
// TDataSource_AbstractDB: the script runner.

TDataSource_AbstractDB::TDataSource_AbstractDB(std::unique_ptr<TDatabaseServiceConnector> AConnector)
    : FConnector(std::move(AConnector)) {}

std::string TDataSource_AbstractDB::ScriptFolder() { return IncludeTrailingPathDelimiter(GetPrivateFolder()) + "Init/"; }

std::string TDataSource_AbstractDB::GetNextSQLCommand(TStringList& AScript) {
  std::string statement;
  bool started = false;
  int consumed = 0;
  const int count = AScript.Count();
  while (consumed < count) {
    const std::string line = Trim(AScript[consumed]);
    ++consumed;
    if (line.empty()) continue;  // skipped before a statement, dropped inside one
    if (!started && StartsText(line, "/*")) continue;
    if (started) statement += ' ';
    statement += line;
    started = true;
    if (line.back() == ';' || StartsText(line, cVersionPrefix)) break;
  }
  // Remove the consumed lines in one step.
  TStringList rest;
  for (int i = consumed; i < count; ++i) rest.Add(AScript[i]);
  AScript = rest;
  return statement;
}

bool TDataSource_AbstractDB::IsVersionMarker(std::string_view AStatement) {
  return StartsText(AStatement, cVersionPrefix);
}

bool TDataSource_AbstractDB::ShouldStartExecution(std::string_view AStatement,
                                                  std::string_view ACurrentVersionNumber) {
  if (!IsVersionMarker(AStatement)) return false;
  std::string version(AStatement.substr(cVersionPrefix.size()));
  const size_t close = version.find(cVersionSuffix);
  if (close != std::string::npos) version.erase(close);
  version = Trim(version);
  try {
    return CompareVersionNumbers(version, Trim(ACurrentVersionNumber)) > 0;
  } catch (const std::exception&) {
    return false;  // a version that cannot be compared is not newer
  }
}

void TDataSource_AbstractDB::RunSQLScript(TStringList& AScript, bool AUseTransaction, ZEN_Result& AResult) {
  std::unique_ptr<TDataConnection_Abstract> made;
  TDataConnection_AbstractDB* conn = nullptr;
  bool started = false;
  try {
    made = CreateConnection();
    conn = dynamic_cast<TDataConnection_AbstractDB*>(made.get());
    if (!conn) throw Exception("The data source makes no SQL connections");
    if (AUseTransaction) {
      conn->StartTransaction();
      started = true;
    }
    for (;;) {
      const std::string statement = GetNextSQLCommand(AScript);
      if (statement.empty()) break;
      if (IsVersionMarker(statement)) continue;
      std::string error;
      if (!conn->ExecuteStatement(statement, error)) {
        AResult.SetError(error);
        Logger().Error("Failed SQL statement: " + statement);
        if (started) conn->RollbackTransaction();
        return;
      }
    }
    if (started) conn->CommitTransaction();
    AResult.Success = true;
  } catch (const std::exception& e) {
    Logger().Error(e, "RunSQLScript");
    AResult.SetError(ClientFailureMessage(e));
    if (started && conn) {
      try {
        conn->RollbackTransaction();
      } catch (const std::exception& re) {
        Logger().Error(re, "Rollback of a failed script");
      }
    }
  }
}

void TDataSource_AbstractDB::InitializeTables(const std::string& AScriptPath, bool AUseTransaction,
                                              ZEN_Result& AResult) {
  const std::string prefix = "Database initialization script failed.\n";
  if (!FileExists(AScriptPath)) {
    AResult.SetError("Database initialization script missing.");
    return;
  }
  try {
    TStringList script;
    script.LoadFromFile(AScriptPath);
    RunSQLScript(script, AUseTransaction, AResult);
    if (!AResult.Success) AResult.Message = prefix + AResult.Message;
  } catch (const std::exception& e) {
    AResult.SetError(prefix + ExceptionMessage(e));
  }
}

void TDataSource_AbstractDB::UpgradeTables(const std::string& AScriptPath, const std::string& ACurrentVersionNumber,
                                           bool AUseTransaction, ZEN_Result& AResult) {
  const std::string prefix = "Database upgrade script failed.\n";
  AResult.Clear();
  if (!FileExists(AScriptPath)) {
    AResult.SetError("Database upgrade script missing.");
    return;
  }
  try {
    TStringList script;
    script.LoadFromFile(AScriptPath);
    for (;;) {
      const std::string statement = GetNextSQLCommand(script);
      if (statement.empty() || ShouldStartExecution(statement, ACurrentVersionNumber)) break;
    }
    RunSQLScript(script, AUseTransaction, AResult);
    if (!AResult.Success) AResult.Message = prefix + AResult.Message;
  } catch (const std::exception& e) {
    AResult.SetError(prefix + ExceptionMessage(e));
  }
}

void TDataSource_AbstractDB::UpgradeFromScript(const std::string& AScriptName, const std::string& AVersion,
                                               bool AUseTransaction, ZEN_Result& AResult) {
  AResult.Clear();
  TestConnection(AResult);
  if (!AResult.Success) return;
  const std::string path = ScriptFolder() + AScriptName;
  if (!FileExists(path)) {
    Logger().Warn("WARNING: Upgrade table script is missing");
    AResult.Clear();
    AResult.Success = true;
    return;
  }
  // A failed script leaves the result failed: the caller must not take the schema as
  // upgraded.
  UpgradeTables(path, AVersion, AUseTransaction, AResult);
}

namespace {

// Creates a connection of the data source, attaches it and frees it; the failure text of
// the engine, or empty.
template <class F>
void TestByConnecting(F&& ACreate, ZEN_Result& AResult, const std::string& AInvalidText) {
  try {
    std::unique_ptr<TDataConnection_Abstract> conn = ACreate();
    auto* db = dynamic_cast<TDataConnection_AbstractDB*>(conn.get());
    if (db) {
      db->ServiceConnection().SetConnected(true);
      if (!db->ServiceConnection().Connected()) {
        AResult.SetError(AInvalidText);
        return;
      }
    }
    AResult.Success = true;
  } catch (const std::exception& e) {
    AResult.SetError(ExceptionMessage(e));
  }
}

void ReadCommonSettings(TDatabaseServiceConnector& C, const TCustomIniFile& AIniFile, const std::string& ASection) {
  C.DBLocation = AIniFile.ReadString(ASection, cParameter_DBLocation, "");
  C.DBUserID = AIniFile.ReadString(ASection, cParameter_DBUser, "");
  C.DBPassword = AIniFile.ReadString(ASection, cParameter_DBPassword, "");
  C.DBName = AIniFile.ReadString(ASection, cParameter_DBName, "");
}

}  // namespace

// ---------------------------------------------------------------------------------------
// MySQL.

TDataSource_MySql::TDataSource_MySql() : TDataSource_AbstractDB(std::make_unique<TZeosMySQLServiceConnector>()) {
  FConnector->DBIdentifierLeftQuote = "`";
  FConnector->DBIdentifierRightQuote = "`";
  FConnector->DBParameterLeftQuote = "`";
  FConnector->DBParameterRightQuote = "`";
  FConnector->DBCharSet = "UTF8";
}

void TDataSource_MySql::ExportToIni(TCustomIniFile& AIniFile, const std::string& ASection) {
  AIniFile.WriteString(ASection, cParameter_DataSourceType, cDataSourceType_MySql);
  AIniFile.WriteString(ASection, cParameter_DBLocation, FConnector->DBLocation);
  AIniFile.WriteString(ASection, cParameter_DBUser, FConnector->DBUserID);
  AIniFile.WriteString(ASection, cParameter_DBPassword, FConnector->DBPassword);
  AIniFile.WriteString(ASection, cParameter_DBName, FConnector->DBName);
}

void TDataSource_MySql::ImportFromIni(const TCustomIniFile& AIniFile, const std::string& ASection) {
  ReadCommonSettings(*FConnector, AIniFile, ASection);
}

namespace {
thread_local bool gQuietConnectionProbe = false;
}  // namespace

TQuietConnectionProbe::TQuietConnectionProbe() : FOuter(gQuietConnectionProbe) { gQuietConnectionProbe = true; }
TQuietConnectionProbe::~TQuietConnectionProbe() { gQuietConnectionProbe = FOuter; }
bool ConnectionProbeIsQuiet() { return gQuietConnectionProbe; }

void LogConnectionFailure(const std::exception& E, const char* AContext) {
  if (gQuietConnectionProbe)
    Logger().DoLog(llInfo, AContext, E, {});
  else
    Logger().Error(E, AContext);
}

std::unique_ptr<TDataConnection_Abstract> TDataSource_MySql::CreateConnection() {
  try {
    return std::make_unique<TDataConnection_MySql>(FConnector->CreateConnection());
  } catch (const std::exception& e) {
    LogConnectionFailure(e, "TDataSource_MySql.CreateConnection");
    throw Exception("Invalid connection to MySQL.");
  }
}

bool TDataSource_MySql::CheckConnectionParameters() const {
  return !FConnector->DBLocation.empty() && !FConnector->DBName.empty() && !FConnector->DBUserID.empty() &&
         !FConnector->DBPassword.empty();
}

void TDataSource_MySql::TestConnection(ZEN_Result& AResult) {
  AResult.SetError("");
  if (!CheckConnectionParameters()) {
    AResult.SetError("Invalid connection to MySQL.");
    return;
  }
  TestByConnecting([this] { return CreateConnection(); }, AResult, "Invalid connection to MySQL.");
}

void TDataSource_MySql::Initialize(ZEN_Result& AResult) {
  AResult.SetError("");
  if (!CheckConnectionParameters()) {
    AResult.SetError("Invalid connection to MySQL.");
    return;
  }
  // The database itself, on a connection to the server without a database.
  const std::string name = FConnector->DBName;
  bool created = false;
  std::string error;
  FConnector->DBName.clear();
  try {
    std::unique_ptr<TDataConnection_Abstract> conn = CreateConnection();
    auto& db = dynamic_cast<TDataConnection_AbstractDB&>(*conn);
    created = db.ExecuteStatement("CREATE DATABASE IF NOT EXISTS " + FConnector->GetSQLID(name) + ";", error);
  } catch (const std::exception& e) {
    error = ExceptionMessage(e);
  }
  FConnector->DBName = name;
  if (!created) {
    AResult.SetError("Failed to create MySQL database.\n" + error);
    return;
  }
  InitializeTables(ScriptFolder() + "MySQL_CreateTables.sql", true, AResult);
}

void TDataSource_MySql::Upgrade(const std::string& AVersion, ZEN_Result& AResult) {
  UpgradeFromScript("MySQL_UpgradeTables.sql", AVersion, true, AResult);
}

// ---------------------------------------------------------------------------------------
// Firebird.

TDataSource_Firebird::TDataSource_Firebird() : TDataSource_AbstractDB(std::make_unique<TIBOServiceConnector>()) {
  FConnector->DBDriverID = "IBO-Firebird";
}

void TDataSource_Firebird::ExportToIni(TCustomIniFile& AIniFile, const std::string& ASection) {
  AIniFile.WriteString(ASection, cParameter_DataSourceType, cDataSourceType_Firebird);
  AIniFile.WriteString(ASection, cParameter_DatabaseFile, FDatabaseFile);
}

void TDataSource_Firebird::ImportFromIni(const TCustomIniFile& AIniFile, const std::string& ASection) {
  SetDatabaseFile(AIniFile.ReadString(ASection, cParameter_DatabaseFile, ""));
  FConnector->DBUserID = AIniFile.ReadString(ASection, cParameter_DBUser, "");
  FConnector->DBPassword = AIniFile.ReadString(ASection, cParameter_DBPassword, "");
}

void TDataSource_Firebird::PointConnectorAt(const std::string& APath) {
  FConnector->DBName = ExtractFileName(APath);
  FConnector->DBLocation = ExtractFileDir(APath);
}

void TDataSource_Firebird::SetDatabaseFile(const std::string& AFile) {
  FDatabaseFile = AFile;
  const std::string file = ReplaceString(AFile, "\\", "/");
  if (file.empty())
    FDatabasePath.clear();
  else if (PathIsRelative(file))
    FDatabasePath = IncludeTrailingPathDelimiter(CatalogRootDirectory()) + file;
  else
    FDatabasePath = file;
  PointConnectorAt(FDatabasePath);
}

std::unique_ptr<TDataConnection_Abstract> TDataSource_Firebird::CreateConnection() {
  try {
    return std::make_unique<TDataConnection_Firebird>(FConnector->CreateConnection());
  } catch (const std::exception& e) {
    LogConnectionFailure(e, "TDataSource_Firebird.CreateConnection");
    throw Exception("Invalid connection to Firebird.");
  }
}

void TDataSource_Firebird::TestConnection(ZEN_Result& AResult) {
  AResult.SetError("");
  if (FDatabasePath.empty() || !FileExists(FDatabasePath)) {
    AResult.SetError("Invalid connection to Firebird.");
    return;
  }
  TestByConnecting([this] { return CreateConnection(); }, AResult, "Invalid connection to Firebird.");
}

void TDataSource_Firebird::Initialize(ZEN_Result& AResult) {
  AResult.SetError("");
  if (FDatabasePath.empty()) SetDatabaseFile(std::string(cDefaultFirebirdDatabaseFile));
  const std::string script = ScriptFolder() + "Firebird_CreateTables.sql";
  if (FileExists(FDatabasePath)) {
    TestConnection(AResult);
    if (AResult.Success) InitializeTables(script, false, AResult);
    return;
  }
  // A new store: the template copied next to its place, the schema made in the copy, and
  // the copy renamed into place only when complete. A failure leaves no file behind.
  const std::string templ = IncludeTrailingPathDelimiter(GetPrivateFolder()) + std::string(cFirebirdTemplateFile);
  const std::string folder = ExtractFileDir(FDatabasePath);
  const std::string temp = FDatabasePath + "." + GenerateRandomString(8) + ".tmp";
  bool copied = false;
  try {
    // The store's folder and file are its account's alone, whatever the template's mode and
    // the process's umask.
    const bool made = !FolderExists(folder) && ForceDirectories(folder);
    if (made) ::chmod(folder.c_str(), 0700);
    copied = FileExists(templ) && (made || FolderExists(folder)) && CopyFileTo(templ, temp) &&
             ::chmod(temp.c_str(), 0600) == 0;
  } catch (const std::exception& e) {
    Logger().Error(e, "TDataSource_Firebird.Initialize");
  }
  if (!copied) {
    DeleteFile(temp);
    AResult.SetError("Failed to create embedded Firebird database.");
    return;
  }
  const std::string finalPath = FDatabasePath;
  PointConnectorAt(temp);
  TestByConnecting([this] { return CreateConnection(); }, AResult, "Invalid connection to Firebird.");
  if (AResult.Success) InitializeTables(script, false, AResult);
  PointConnectorAt(finalPath);
  if (AResult.Success) {
    // link() fails when a file appeared at the place meanwhile: never replace a store.
    if (::link(temp.c_str(), finalPath.c_str()) != 0) AResult.SetError("Failed to create embedded Firebird database.");
  }
  DeleteFile(temp);
}

void TDataSource_Firebird::Upgrade(const std::string& AVersion, ZEN_Result& AResult) {
  UpgradeFromScript("Firebird_UpgradeTables.sql", AVersion, false, AResult);
}

// ---------------------------------------------------------------------------------------
// SQL Server and Oracle: settings and connections only; their schema is not made here.

namespace {

// The store's tables on an engine without scripts come from its administrator: a set-up or
// an upgrade there fails and says how to go on, never reports a store without tables ready.
void RefuseSchemaScript(ZEN_Result& AResult, std::string_view AEngine, bool AUpgrade) {
  const std::string verb = AUpgrade ? "upgrade" : "create";
  const std::string script = AUpgrade ? "MySQL_UpgradeTables.sql" : "MySQL_CreateTables.sql";
  AResult.SetError("This server cannot " + verb + " the store's tables on " + std::string(AEngine) +
                   ": it has scripts for MySQL and Firebird only (in " + TDataSource_AbstractDB::ScriptFolder() +
                   "). " + (AUpgrade ? "Upgrade" : "Create") + " them on " + std::string(AEngine) +
                   " yourself, following " + script + ", then start the server again.");
}

}  // namespace

TDataSource_MSSQL::TDataSource_MSSQL() : TDataSource_AbstractDB(std::make_unique<TZeosMSSQLServiceConnector>()) {
  FConnector->DBCharSet = "UTF8";
}

void TDataSource_MSSQL::ImportFromIni(const TCustomIniFile& AIniFile, const std::string& ASection) {
  ReadCommonSettings(*FConnector, AIniFile, ASection);
}

std::unique_ptr<TDataConnection_Abstract> TDataSource_MSSQL::CreateConnection() {
  try {
    return std::make_unique<TDataConnection_MSSQL>(FConnector->CreateConnection());
  } catch (const std::exception& e) {
    Logger().Error(e, "TDataSource_MsSql.CreateConnection");
    throw Exception("Invalid connection to MSSQL.");
  }
}

bool TDataSource_MSSQL::CheckConnectionParameters() const {
  return !FConnector->DBLocation.empty() && !FConnector->DBName.empty() && !FConnector->DBUserID.empty() &&
         !FConnector->DBPassword.empty();
}

void TDataSource_MSSQL::TestConnection(ZEN_Result& AResult) {
  AResult.SetError("");
  if (!CheckConnectionParameters()) {
    AResult.SetError("Invalid connection to MSSQL.");
    return;
  }
  TestByConnecting([this] { return CreateConnection(); }, AResult, "Invalid connection to MSSQL.");
}

void TDataSource_MSSQL::Initialize(ZEN_Result& AResult) { RefuseSchemaScript(AResult, "SQL Server", false); }

void TDataSource_MSSQL::Upgrade(const std::string&, ZEN_Result& AResult) {
  RefuseSchemaScript(AResult, "SQL Server", true);
}

TDataSource_Oracle::TDataSource_Oracle() : TDataSource_AbstractDB(std::make_unique<TZeosOracleServiceConnector>()) {
  FConnector->DBCharSet = "UTF8";
}

void TDataSource_Oracle::ImportFromIni(const TCustomIniFile& AIniFile, const std::string& ASection) {
  FConnector->DBName = AIniFile.ReadString(ASection, cParameter_DBName, "");
  FConnector->DBUserID = AIniFile.ReadString(ASection, cParameter_DBUser, "");
  FConnector->DBPassword = AIniFile.ReadString(ASection, cParameter_DBPassword, "");
}

std::unique_ptr<TDataConnection_Abstract> TDataSource_Oracle::CreateConnection() {
  try {
    return std::make_unique<TDataConnection_Oracle>(FConnector->CreateConnection());
  } catch (const std::exception& e) {
    Logger().Error(e, "TDataSource_Oracle.CreateConnection");
    throw Exception("Invalid connection to Oracle.");
  }
}

bool TDataSource_Oracle::CheckConnectionParameters() const {
  return !FConnector->DBName.empty() && !FConnector->DBUserID.empty() && !FConnector->DBPassword.empty();
}

void TDataSource_Oracle::TestConnection(ZEN_Result& AResult) {
  AResult.SetError("");
  if (!CheckConnectionParameters()) {
    AResult.SetError("Invalid connection to Oracle.");
    return;
  }
  TestByConnecting([this] { return CreateConnection(); }, AResult, "Invalid connection to Oracle.");
}

void TDataSource_Oracle::Initialize(ZEN_Result& AResult) { RefuseSchemaScript(AResult, "Oracle", false); }

void TDataSource_Oracle::Upgrade(const std::string&, ZEN_Result& AResult) { RefuseSchemaScript(AResult, "Oracle", true); }

// ---------------------------------------------------------------------------------------
// TDataConnection_Abstract.

// The rows one open transaction read or added: copies of rows read, and the keys of rows
// added (whose stored form is the engine's, so only their existence is kept).
struct TDataConnection_Abstract::TRowMemo {
  using TKey = std::pair<TZEN_Class, std::string>;
  std::map<TKey, std::unique_ptr<ZEN_Object>> Read;
  std::set<TKey> Added;
  // Folder names found free: the folded parent and name (see FoldedName).
  std::set<std::pair<std::string, std::string>> FreeFolderNames;
  // Room for folding one name, kept from one record to the next.
  mutable std::pair<std::string, std::string> Folded;
};

namespace {

// The form in which two folder names (or parent GUIDs) that some engine may compare equal
// are the same text: ASCII letters in lower case, trailing blanks dropped. Empty (with
// AFolded false) for text outside ASCII, whose comparison depends on the engine's collation.
bool FoldedName(std::string_view AText, std::string& AFolded) {
  AFolded.clear();
  size_t end = AText.size();
  while (end > 0 && AText[end - 1] == ' ') --end;
  AFolded.reserve(end);
  for (size_t i = 0; i < end; ++i) {
    const unsigned char c = static_cast<unsigned char>(AText[i]);
    if (c >= 0x80) {
      AFolded.clear();
      return false;
    }
    AFolded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
  }
  return true;
}

}  // namespace

TDataConnection_Abstract::TDataConnection_Abstract() : FEventChannel(EventDispatcherChannelName()) {
  if (TEventDispatchService* service = EventDispatchService()) FEventClient = service->CreateEDSClient("", FEventChannel, 0, "");
  if (!FEventClient) FEventClient = std::make_unique<TDiscardingEventClient>();
}

TDataConnection_Abstract::~TDataConnection_Abstract() {
  // Whatever is still queued belongs to no committed transaction.
  try {
    FEventClient->ClearPostEvents();
  } catch (...) {
  }
}

void TDataConnection_Abstract::SetAccessControl(TDataAccessControl* AAccessControl) {
  // What one caller was let read is not another's.
  if (AAccessControl != FAccessControl) ForgetRows();
  FAccessControl = AAccessControl;
  FEventClient->SetSessionID(AAccessControl ? AAccessControl->GetSessionID() : std::string());
}

const ZEN_Object* TDataConnection_Abstract::RememberedRow(TZEN_Class AClass, const std::string& AGUID) const {
  if (!FRowMemo || AGUID.empty()) return nullptr;
  const auto found = FRowMemo->Read.find({AClass, AGUID});
  return found == FRowMemo->Read.end() ? nullptr : found->second.get();
}

bool TDataConnection_Abstract::RemembersRow(TZEN_Class AClass, const std::string& AGUID) const {
  if (!FRowMemo || AGUID.empty()) return false;
  return FRowMemo->Read.count({AClass, AGUID}) > 0 || FRowMemo->Added.count({AClass, AGUID}) > 0;
}

void TDataConnection_Abstract::RememberRow(TZEN_Class AClass, const std::string& AGUID, const ZEN_Object& ARow) {
  if (!KeepsTransactionMemo() || !AClass || AGUID.empty() || !IsInTransaction())
    return;
  std::unique_ptr<TSerializable> copy = ARow.Clone();
  auto* row = dynamic_cast<ZEN_Object*>(copy.get());
  if (!row) return;
  copy.release();
  if (!FRowMemo) FRowMemo = std::make_unique<TRowMemo>();
  FRowMemo->Read[{AClass, AGUID}].reset(row);
}

void TDataConnection_Abstract::RememberFreeFolderNames(const std::string& AParentGUID,
                                                       const std::vector<std::string>& AHRIDs) {
  if (!KeepsTransactionMemo() || !IsInTransaction()) return;
  std::string parent, name;
  if (!FoldedName(AParentGUID, parent)) return;
  for (const std::string& hrid : AHRIDs) {
    if (!FoldedName(hrid, name) || name.empty()) continue;
    if (!FRowMemo) FRowMemo = std::make_unique<TRowMemo>();
    FRowMemo->FreeFolderNames.emplace(parent, name);
  }
}

bool TDataConnection_Abstract::RemembersFreeFolderName(const std::string& AParentGUID,
                                                       const std::string& AHRID) const {
  if (!FRowMemo || FRowMemo->FreeFolderNames.empty()) return false;
  auto& [parent, name] = FRowMemo->Folded;
  return FoldedName(AParentGUID, parent) && FoldedName(AHRID, name) && !name.empty() &&
         FRowMemo->FreeFolderNames.count(FRowMemo->Folded) > 0;
}

void TDataConnection_Abstract::RememberAdded(const ZEN_Object& ARow) {
  if (!KeepsTransactionMemo() || !IsInTransaction()) return;
  if (FRowMemo && !FRowMemo->FreeFolderNames.empty()) {
    // The new folder takes its name, and every name an engine may compare equal to it.
    auto& [parent, name] = FRowMemo->Folded;
    if (const auto* folder = dynamic_cast<const ZEN_Folder*>(&ARow)) {
      if (FoldedName(folder->ParentFolderGUID, parent) && FoldedName(folder->HRID, name))
        FRowMemo->FreeFolderNames.erase(FRowMemo->Folded);
      else
        FRowMemo->FreeFolderNames.clear();
    } else if (dynamic_cast<const ZEN_MoveFolder*>(&ARow)) {
      FRowMemo->FreeFolderNames.clear();
    }
  }
  if (ARow.GUID.empty()) return;
  if (!FRowMemo) FRowMemo = std::make_unique<TRowMemo>();
  FRowMemo->Added.insert({ARow.ClassType(), ARow.GUID});
}

void TDataConnection_Abstract::ForgetRows() noexcept { FRowMemo.reset(); }

std::string TDataConnection_Abstract::CurrentUserGUID() {
  return FAccessControl ? FAccessControl->GetCurrentUserGUID() : std::string();
}

void TDataConnection_Abstract::FlushEvents() noexcept {
  try {
    FEventClient->FlushPostEvents();
  } catch (const std::exception& e) {
    // The data is committed: the failure to announce it must not be reported as a
    // failure of the write.
    try {
      Logger().Error(e, "Posting the change events of a committed transaction failed");
    } catch (...) {
    }
  } catch (...) {
  }
}

void TDataConnection_Abstract::StartTransaction() {
  WithContext("_zen_DataSource.TDataConnection_Abstract.StartTransaction", {}, [&] {
    // A new outermost transaction sees the store afresh.
    if (!IsInTransaction()) ForgetRows();
    DoStartTransaction();
  });
}

void TDataConnection_Abstract::CommitTransaction() {
  WithContext("_zen_DataSource.TDataConnection_Abstract.CommitTransaction", {}, [&] {
    DoCommitTransaction();
    if (!IsInTransaction()) {
      ForgetRows();
      FlushEvents();
      RunCommitActions();
    }
  });
}

void TDataConnection_Abstract::RunAfterCommit(std::function<void()> AAction) {
  if (!AAction) return;
  FAfterCommit.push_back(std::move(AAction));
  if (!IsInTransaction()) RunCommitActions();
}

void TDataConnection_Abstract::RunCommitActions() noexcept {
  std::vector<std::function<void()>> actions;
  actions.swap(FAfterCommit);
  for (auto& action : actions) {
    try {
      action();
    } catch (const std::exception& e) {
      try {
        Logger().Error(e, "An action after a committed transaction failed");
      } catch (...) {
      }
    } catch (...) {
    }
  }
}

void TDataConnection_Abstract::RollbackTransaction() {
  WithContext("_zen_DataSource.TDataConnection_Abstract.RollbackTransaction", {}, [&] {
    // What was queued and remembered belongs to the work rolled back, whether the rollback
    // succeeds or not.
    ForgetRows();
    try {
      DoRollbackTransaction();
    } catch (...) {
      FEventClient->ClearPostEvents();
      FAfterCommit.clear();
      throw;
    }
    FEventClient->ClearPostEvents();
    FAfterCommit.clear();
  });
}

// ---------------------------------------------------------------------------------------
// TDataConnection_AbstractDB: life and transactions.

// The prepared statement of the previous object, reused while the class stays the same.
struct TDataConnection_AbstractDB::TWriteCache {
  TZEN_AdapterClass Adapter = nullptr;
  TZEN_Class Class = nullptr;
  std::string Statement;
  std::unique_ptr<TAnyDBRecordset> RecordSet;

  TAnyDBRecordset* Get(TZEN_AdapterClass AAdapter, TZEN_Class AClass) {
    return RecordSet && Adapter == AAdapter && Class == AClass ? RecordSet.get() : nullptr;
  }
  void Reset() {
    RecordSet.reset();
    Adapter = nullptr;
    Class = nullptr;
    Statement.clear();
  }
};

void TDataConnection_AbstractDB::DropInsertCache() noexcept { FInsertCache.reset(); }

TDataConnection_AbstractDB::TDataConnection_AbstractDB(std::unique_ptr<TDatabaseServiceConnection> AConnection)
    : FConnection(std::move(AConnection)) {
  if (!FConnection) throw Exception("A data connection needs a database connection");
}

TDataConnection_AbstractDB::~TDataConnection_AbstractDB() {
  DropInsertCache();
  FTransaction.reset();  // an open transaction is not committed
}

void TDataConnection_AbstractDB::DoStartTransaction() {
  if (FRolledBack) {
    Logger().Error("TRANSACTION ERROR: Started a transaction after rollback. Nested transactions are not supported.");
    RaiseError(cTransactionManagementError, 0, llError);
  }
  if (FDepth == 0) {
    DropInsertCache();
    FTransaction.reset();
    FRolledBack = false;
    FTransaction = DoCreateTransaction();
    if (!FTransaction) throw Exception("The database connection makes no transactions");
    FTransaction->StartTransaction();
  }
  ++FDepth;
}

void TDataConnection_AbstractDB::DoCommitTransaction() {
  if (!FTransaction || FDepth == 0) {
    Logger().Error("TRANSACTION ERROR: Committed a transaction that was not started.");
    throw Exception(std::string(cTransactionManagementError));
  }
  if (FRolledBack) {
    Logger().Error("TRANSACTION ERROR: Committed a transaction after rollback. Nested transactions are not supported.");
    throw Exception(std::string(cTransactionManagementError));
  }
  if (FDepth == 1) {
    DropInsertCache();
    FTransaction->Commit();
    FTransaction.reset();
    FRolledBack = false;
  }
  --FDepth;
}

void TDataConnection_AbstractDB::DoRollbackTransaction() {
  if (!FTransaction || FDepth == 0) return;
  --FDepth;
  if (FDepth == 0) {
    DropInsertCache();
    std::unique_ptr<TAnyDBTransaction> tr = std::move(FTransaction);
    FRolledBack = false;
    tr->RollBack();
  } else {
    FRolledBack = true;
  }
}

std::unique_ptr<TAnyDBTransaction> TDataConnection_AbstractDB::DoCreateTransaction() {
  return FConnection->CreateDBTransaction();
}

std::unique_ptr<TAnyDBRecordset> TDataConnection_AbstractDB::CreateRecordSet(const std::string& ASQL,
                                                                              bool AForUpdate) {
  return WithContext("_zen_DataSource.TDataConnection_AbstractDB.CreateRecordSet",
                     {{"ASQL", ASQL}, {"AForUpdate", AForUpdate}}, [&] {
    std::unique_ptr<TAnyDBRecordset> rs = FConnection->CreateDBRecordset(ASQL, "", this, AForUpdate);
    if (!rs) throw Exception("The database connection makes no record sets");
    return rs;
  });
}

std::unique_ptr<TAnyDBRecordset> TDataConnection_AbstractDB::GetRecordSet(const std::string& ASQL, bool AForUpdate) {
  return WithContext("_zen_DataSource.TDataConnection_AbstractDB.GetRecordSet",
                     {{"ASQL", ASQL}, {"AForUpdate", AForUpdate}}, [&] {
    // The statement may change anything.
    ForgetRows();
    DropInsertCache();
    return CreateRecordSet(ASQL, AForUpdate);
  });
}

namespace {

// The failure text of an exception for a result: the neutral text of an engine error, else
// the exception's class and message.
std::string ResultFailureText(const std::exception& E) {
  std::string text = DatabaseFailureTextForClient(E);
  return text.empty() ? ExceptionClassName(E) + " " + ExceptionMessage(E) : text;
}

}  // namespace

std::string DatabaseFailureTextForClient(const std::exception& E) {
  constexpr std::string_view cDetails = "the server's log has the details.";
  if (const auto* fb = dynamic_cast<const EFirebirdError*>(&E)) {
    if (fb->IsLockConflict()) return std::string(cDatabaseDeadlockMessage);
    return "The database reported error " + IntToStr(fb->ErrorCode) + "; " + std::string(cDetails);
  }
  if (const auto* zeos = dynamic_cast<const EZSQLException*>(&E)) {
    constexpr int32_t cMySQLDeadlockErrorNumber = 1213;  // ER_LOCK_DEADLOCK
    const std::string message = ExceptionMessage(E);
    if (zeos->ErrorCode == cMySQLDeadlockErrorNumber)
      return std::string(cDatabaseDeadlockMessage);
    for (std::string_view deadlock : {cMySQLDeadlockText, cMSSQLDeadlockText, cOracleDeadlockText})
      if (message.find(deadlock) != std::string::npos) return std::string(cDatabaseDeadlockMessage);
    if (zeos->ErrorCode != 0) return "The database reported error " + IntToStr(zeos->ErrorCode) + "; " + std::string(cDetails);
    return "The database reported an error; " + std::string(cDetails);
  }
  return {};
}

std::string ClientFailureMessage(const std::exception& E) {
  std::string text = DatabaseFailureTextForClient(E);
  return text.empty() ? ExceptionMessage(E) : text;
}

void InstallDatabaseFailureTexts() { SetInternalFailureText(&DatabaseFailureTextForClient); }

std::string RefusedUniqueKey(std::string_view AMessage) {
  if (!AMessage.starts_with(cDuplicateKeyMessage)) return {};
  return std::string(AMessage.substr(cDuplicateKeyMessage.size()));
}

void TDataConnection_AbstractDB::HandleException(const std::exception& E, ZEN_Result& AResult) {
  AResult.SetError(ResultFailureText(E));
}

bool TDataConnection_AbstractDB::ExecuteStatement(const std::string& ASQL, std::string& AErrorMessage) {
  ForgetRows();
  DropInsertCache();
  try {
    std::unique_ptr<TAnyDBRecordset> rs = CreateRecordSet(ASQL, true);
    rs->Prepare();
    rs->Execute();
    return true;
  } catch (const std::exception& e) {
    Logger().Error(e, std::string(ClassName()) + ".ExecuteStatement");
    AErrorMessage = ClientFailureMessage(e);
    return false;
  }
}

void SetParamValues(TAnyDBRecordset& ARecordSet, const TSQLParams& AParams) {
  if (AParams.empty()) return;
  constexpr size_t cFewParams = 8;
  if (AParams.size() <= cFewParams) {
    for (TAnyDBParameter* p : ARecordSet.Params())
      for (const auto& [name, value] : AParams)
        if (SameText(p->Name, name)) {
          p->SetAsString(value);
          break;
        }
    return;
  }
  // Many parameters (a batch of lookups): the first value of each name, by name in ASCII
  // lower case, as the search above finds it.
  const auto folded = [](std::string_view AName) {
    std::string key(AName);
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
  };
  std::unordered_map<std::string, const std::string*> byName;
  byName.reserve(AParams.size());
  for (const auto& [name, value] : AParams) byName.emplace(folded(name), &value);
  for (TAnyDBParameter* p : ARecordSet.Params()) {
    const auto found = byName.find(folded(p->Name));
    if (found != byName.end()) p->SetAsString(*found->second);
  }
}

// ---------------------------------------------------------------------------------------
// Literals and small conditions.

std::string TDataConnection_AbstractDB::EnquoteString(const std::string& S) {
  return WithContext("_zen_DataSource.TDataConnection_AbstractDB.EnquoteString", {{"S", S}}, [&] {
    return "'" + FConnection->EscapeString(S) + "'";
  });
}

std::string TDataConnection_AbstractDB::GetBooleanFilter(const std::string& AFieldName, bool AMatchValue) {
  return WithContext("_zen_DataSource.TDataConnection_AbstractDB.GetBooleanFilter",
                     {{"AFieldName", AFieldName}, {"AMatchValue", AMatchValue}}, [&] {
    return AFieldName + " = " + EnquoteString(AdapterBooleanToString(AMatchValue));
  });
}

// ---------------------------------------------------------------------------------------
// Filters.

namespace {

// The names a client filter of an adapter may use: the columns its view supplies and the
// view's name as qualifier. Built once per adapter.
const TFilterColumns& FilterColumnsOf(TZEN_AdapterClass AAdapter) {
  static std::mutex lock;
  static std::map<TZEN_AdapterClass, std::unique_ptr<TFilterColumns>> cache;
  std::lock_guard<std::mutex> guard(lock);
  std::unique_ptr<TFilterColumns>& entry = cache[AAdapter];
  if (!entry) {
    auto columns = std::make_unique<TFilterColumns>();
    for (const TAdapterColumn* c : AAdapter->ReadColumns())
      if (c->Write != acwComputed) columns->AddColumn(c->Name);
    if (!AAdapter->GetTableName().empty()) columns->AddQualifier(AAdapter->GetTableName());
    entry = std::move(columns);
  }
  return *entry;
}

// The longest text a bound filter value may have: a literal longer than this stays in
// the statement (UTF-8 takes at most four bytes a character, so any value of up to this
// many bytes fits the cast below).
constexpr size_t cMaxBoundFilterText = 8191;

// The most literals a condition may hold for its comparisons to be bound. Each bound value
// takes its full declared length in the statement's message (the engine refuses a message
// of some thousand such values), and a condition of many values is seldom run twice: past
// this, every literal stays in the text, as a LIKE pattern does.
constexpr size_t cMaxBoundFilterLiterals = 32;

// A comparison of a column with a string literal in a whitelisted condition (which this
// code re-emitted: names, keywords, operators and literals quoted by EnquoteString in the
// standard dialect) has the literal replaced by a bound parameter, cast to long text so
// that its type does not follow the column: a value longer than the column then does not
// match, as the literal did not, and the condition means what it meant. Statements that
// differ only in the values they compare are then one text, prepared once per connection.
// Only "Column = 'x'" and "Column <> 'x'" with nothing else around the literal are bound
// (a LIKE pattern stays a literal, so that the engine can still use an index for its
// prefix). ALiterals are the literals' values in the order they appear; when the text does
// not hold exactly those literals, it is left as it is.
std::string BindComparedLiterals(const std::string& ACondition, const std::vector<std::string>& ALiterals,
                                 const std::function<std::string(const std::string&)>& AQuote, TSQLParams& AParams) {
  if (ALiterals.empty() || ALiterals.size() > cMaxBoundFilterLiterals) return ACondition;
  enum TKind { kBlank, kName, kString, kSign };
  struct TToken {
    TKind Kind;
    size_t Start, End;
  };
  std::vector<TToken> tokens;
  const size_t n = ACondition.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = static_cast<unsigned char>(ACondition[i]);
    const size_t start = i;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      while (i < n && (ACondition[i] == ' ' || ACondition[i] == '\t' || ACondition[i] == '\r' || ACondition[i] == '\n')) ++i;
      tokens.push_back({kBlank, start, i});
    } else if (c == '\'') {
      ++i;
      for (;;) {
        if (i >= n) return ACondition;  // not closed: not the text this code wrote
        if (ACondition[i] == '\'') {
          if (i + 1 < n && ACondition[i + 1] == '\'') {
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
      tokens.push_back({kString, start, i});
    } else if (c == '"') {
      const size_t close = ACondition.find('"', i + 1);
      if (close == std::string::npos) return ACondition;
      i = close + 1;
      tokens.push_back({kName, start, i});
    } else if (std::isalnum(c) || c == '_') {
      while (i < n && (std::isalnum(static_cast<unsigned char>(ACondition[i])) || ACondition[i] == '_' ||
                       ACondition[i] == '.' || ACondition[i] == '$'))
        ++i;
      tokens.push_back({kName, start, i});
    } else {
      ++i;
      tokens.push_back({kSign, start, i});
    }
  }
  auto text = [&](const TToken& t) { return std::string_view(ACondition).substr(t.Start, t.End - t.Start); };
  auto isSign = [&](int at, char sign) {
    return at >= 0 && tokens[at].Kind == kSign && ACondition[tokens[at].Start] == sign;
  };
  auto previous = [&](int at) {
    for (--at; at >= 0 && tokens[at].Kind == kBlank; --at) {
    }
    return at;
  };
  auto next = [&](int at) {
    for (++at; at < static_cast<int>(tokens.size()) && tokens[at].Kind == kBlank; ++at) {
    }
    return at;
  };
  // Each literal must be the one this code quoted, in order.
  std::vector<int> literals;
  for (int i = 0; i < static_cast<int>(tokens.size()); ++i)
    if (tokens[i].Kind == kString) literals.push_back(i);
  if (literals.size() != ALiterals.size()) return ACondition;
  for (size_t k = 0; k < literals.size(); ++k)
    if (text(tokens[literals[k]]) != AQuote(ALiterals[k])) return ACondition;

  std::vector<std::string> replacement(tokens.size());
  bool any = false;
  for (size_t k = 0; k < literals.size(); ++k) {
    const int at = literals[k];
    if (ALiterals[k].size() > cMaxBoundFilterText) continue;
    // The operator: "=" (not "<=", ">=") or "<>".
    int op = previous(at);
    if (isSign(op, '=')) {
      if (isSign(op - 1, '<') || isSign(op - 1, '>') || isSign(op - 1, '!')) continue;
    } else if (isSign(op, '>') && isSign(op - 1, '<')) {
      op = op - 1;
    } else {
      continue;
    }
    // A column before it, alone (not the end of a longer expression).
    const int column = previous(op);
    if (column < 0 || tokens[column].Kind != kName || SameText(text(tokens[column]), "NULL") ||
        std::isdigit(static_cast<unsigned char>(ACondition[tokens[column].Start])))
      continue;
    const int before = previous(column);
    if (before >= 0 && !isSign(before, '(') &&
        !(tokens[before].Kind == kName &&
          (SameText(text(tokens[before]), "AND") || SameText(text(tokens[before]), "OR") ||
           SameText(text(tokens[before]), "NOT"))))
      continue;
    // Nothing after the literal but the end of its comparison.
    const int after = next(at);
    if (after < static_cast<int>(tokens.size()) && !isSign(after, ')') &&
        !(tokens[after].Kind == kName &&
          (SameText(text(tokens[after]), "AND") || SameText(text(tokens[after]), "OR"))))
      continue;
    const std::string name = "pFilterText" + IntToStr(static_cast<long long>(k));
    replacement[at] = "CAST(:" + name + " AS VARCHAR(" + IntToStr(static_cast<long long>(cMaxBoundFilterText)) + "))";
    AParams.emplace_back(name, ALiterals[k]);
    any = true;
  }
  if (!any) return ACondition;
  std::string r;
  r.reserve(n + 64);
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (!replacement[i].empty())
      r += replacement[i];
    else
      r += text(tokens[i]);
  }
  return r;
}

}  // namespace

TParsedFilter TDataConnection_AbstractDB::ParseFilter(const std::string& Qualifier, const std::string& AFilter,
                                                      const TWrapFieldNameMethod& WrapField, TLiteralDialect dialect) {
  TParsedFilter r;
  TStringList lines;
  lines.SetText(AFilter);
  TSQLParser parser;
  parser.SetLiteralDialect(dialect);
  parser.SetStrings(&lines);
  parser.Reset();
  auto wrap = [&](const std::string& name) { return WrapField ? WrapField(name) : name; };
  // Reads the limit after the word "limit": the next token that is not white.
  auto readLimit = [&] {
    int32_t kind = parser.NextToken();
    while (kind == tokWhiteChar) kind = parser.NextToken();
    if (kind == tokInteger) {
      r.Limit = StrToInt(parser.TokenView());
    } else {
      r.Limit = cFilter_MaxLimit;
    }
  };
  bool inOrder = false;
  int32_t kind = parser.NextToken();
  while (kind != tokEOF) {
    const std::string_view token = parser.TokenView();
    if (kind == tokResWord && SameText(token, cLimitClause)) {
      readLimit();
      if (parser.EndOfSource()) break;
      kind = parser.NextToken();
      continue;
    }
    if (inOrder) {
      if (kind == tokResWord && !SameText(token, cAscSorting) && !SameText(token, cDescSorting)) {
        inOrder = false;  // another reserved word ends the order clause and is dropped
      } else {
        r.OrderBy += token;
      }
      kind = parser.NextToken();
      continue;
    }
    if (kind == tokResWord && SameText(token, "order")) {
      int32_t next = parser.NextToken();
      while (next == tokWhiteChar) next = parser.NextToken();
      if (next == tokResWord && SameText(parser.TokenView(), "by")) {
        r.OrderBy = std::string(cOrderByClause);
        inOrder = true;
      }
      // Otherwise both words are dropped.
      if (next == tokEOF) break;
      kind = parser.NextToken();
      continue;
    }
    if (kind == tokIdentifier) {
      const std::string name(token);
      if (!Qualifier.empty() && name.find('.') == std::string::npos)
        r.Condition += Qualifier + "." + wrap(name);
      else
        r.Condition += wrap(name);
    } else {
      r.Condition += token;
    }
    kind = parser.NextToken();
  }
  return r;
}

void TDataConnection_AbstractDB::ParseFilter(const std::string& Qualifier, std::string& AFilter,
                                             std::string& AOrderBy, const TWrapFieldNameMethod& WrapField,
                                             int32_t& ALimit) {
  WithContext("_zen_DataSource.TDataConnection_AbstractDB.ParseFilter",
              {{"Qualifier", Qualifier}, {"AFilter", AFilter}}, [&] {
    TParsedFilter parsed = ParseFilter(Qualifier, AFilter, WrapField, LiteralDialect());
    AFilter = std::move(parsed.Condition);
    AOrderBy = std::move(parsed.OrderBy);
    ALimit = parsed.Limit;
  });
}

// ---------------------------------------------------------------------------------------
// Statement composition.

namespace {

// "SELECT %s @TargetTable@.GUID AS OriginalGUID" with the prefix of the computed columns.
std::string GetFields(bool IsCount, const std::string& IsSharedStatement, const std::string& AccessRightsStatement,
                      const TStringList& AExtraColumns) {
  std::string prefix;
  if (!IsCount) {
    if (!IsSharedStatement.empty()) prefix += IsSharedStatement + " AS OriginalIsShared, ";
    if (!AccessRightsStatement.empty()) prefix += AccessRightsStatement + " AS OriginalAccessRights, ";
  }
  std::string r = "SELECT " + prefix + " @TargetTable@.GUID AS OriginalGUID";
  if (AExtraColumns.Count() > 0) {
    r += ",";
    for (int i = 0; i < AExtraColumns.Count(); ++i) {
      if (i > 0) r += ",";
      const std::string& c = AExtraColumns[i];
      if (c.find_first_of(" ,\"'") != std::string::npos)
        r += "\"" + c + "\"";
      else
        r += c;
    }
  }
  return r;
}

// The trustee branches of an access-controlled page: one per trustee up to this many.
constexpr size_t cMaxTrusteeBranches = 16;

// True for an object that has any access-control entry.
constexpr std::string_view cSharedTest = "EXISTS(SELECT 0 FROM @ACLTable@ C WHERE C.ObjectGUID = @TargetTable@.GUID)";

// Calls AStep once per cBatchSize GUIDs with the list of their markers (":pObjectGUID0,
// :pObjectGUID1, ...") and the parameters that bind them.
void ForEachGUIDBatch(const std::vector<std::string>& AGUIDs,
                      const std::function<void(const std::string&, const TSQLParams&)>& AStep) {
  for (size_t start = 0; start < AGUIDs.size(); start += cBatchSize) {
    const size_t end = std::min(AGUIDs.size(), start + static_cast<size_t>(cBatchSize));
    TSQLParams params;
    std::string list;
    for (size_t i = start; i < end; ++i) {
      const std::string name = "pObjectGUID" + IntToStr(static_cast<long long>(i - start));
      if (i > start) list += ", ";
      list += ":" + name;
      params.emplace_back(name, AGUIDs[i]);
    }
    AStep(list, params);
  }
}

// "a, b, c".
std::string JoinedList(const std::vector<std::string>& AItems) {
  std::string r;
  for (const std::string& item : AItems) r += (r.empty() ? "" : ", ") + item;
  return r;
}

struct TOrderColumn {
  std::string Column;     // as written, without the view's name before it
  std::string Direction;  // " ASC", " DESC" or empty
};

// The columns of an order clause ("order by HRID DESC, Name"). False when the clause holds
// anything but plain or double-quoted names (qualified by the view's name or not), each
// with ASC or DESC or neither.
bool ParseOrderColumns(const std::string& AOrderBy, const std::string& ATable, std::vector<TOrderColumn>& AColumns) {
  AColumns.clear();
  std::string text = Trim(AOrderBy);
  if (text.empty()) return true;
  if (!StartsText(text, cOrderByClause)) return false;
  text = text.substr(cOrderByClause.size());
  if (text.empty() || static_cast<unsigned char>(text[0]) > ' ') return false;
  auto isName = [](std::string_view n) {
    if (n.size() > 2 && n.front() == '"' && n.back() == '"')
      return n.find_first_of("\" ,;", 1) == n.size() - 1;
    if (n.empty() || !(std::isalpha(static_cast<unsigned char>(n[0])) || n[0] == '_')) return false;
    return std::all_of(n.begin(), n.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
  };
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string item = Trim(std::string_view(text).substr(start, comma - start));
    start = comma + 1;
    TOrderColumn c;
    c.Column = item;
    if (const size_t blank = item.find_last_of(" \t\r\n"); blank != std::string::npos) {
      const std::string word = item.substr(blank + 1);
      if (SameText(word, "ASC") || SameText(word, "DESC"))
        c.Direction = " " + UpperCase(word);
      else
        return false;
      c.Column = Trim(std::string_view(item).substr(0, blank));
    }
    if (!ATable.empty() && StartsText(c.Column, ATable + ".")) c.Column.erase(0, ATable.size() + 1);
    if (!isName(c.Column)) return false;
    AColumns.push_back(std::move(c));
  }
  return true;
}

// " LEFT JOIN <table> ON (<join>)" for each join "name=value".
std::string JoinsText(const TStringList& AJoins) {
  std::string r;
  for (int i = 0; i < AJoins.Count(); ++i) {
    const std::string name = AJoins.Names(i);
    const size_t dot = name.find('.');
    const std::string table = dot == std::string::npos ? name : name.substr(0, dot);
    r += " LEFT JOIN " + table + " ON (" + AJoins[i] + ")";
  }
  return r;
}

}  // namespace

std::vector<std::string> TDataConnection_AbstractDB::TrusteeParams(TSQLParams& AParams) {
  TStringList trustees;
  FAccessControl->GetCurrentUserGroups(trustees);
  trustees.Add(FAccessControl->GetCurrentUserGUID());
  trustees.Add(FAccessControl->GetCurrentAccountGUID());
  trustees.Add(std::string(cPublicTrusteeGUID));
  std::vector<std::string> markers;
  for (int i = 0; i < trustees.Count(); ++i) {
    const std::string name = "pTrustee" + IntToStr(i);
    markers.push_back(":" + name);
    AParams.emplace_back(name, trustees[i]);
  }
  return markers;
}

std::string TDataConnection_AbstractDB::GetACLFilter(TSQLParams& AParams) {
  return " WHERE ((@ACLTable@.TrusteeGUID IN (" + JoinedList(TrusteeParams(AParams)) + "))) AND " +
         GetBitAndSql("@ACLTable@.AccessRights", "1");
}

namespace {

// The classes without access lists of their own whose rows belong to an object that has
// one: the column that names the owner and the owner's adapter.
struct TOwnedRows {
  TZEN_Class (*RowClass)();
  std::string_view OwnerColumn;
  TZEN_AdapterClass (*OwnerAdapter)();
};

constexpr TOwnedRows cOwnedRows[] = {
    {&ZEN_DataFolder::Descriptor, "OwnerGUID", &ZEN_ItemRevisionAdapter::Instance},
    {&ZEN_DataFile::Descriptor, "OwnerGUID", &ZEN_ItemRevisionAdapter::Instance},
    {&ZEN_LifeCycleStateChange::Descriptor, "ItemRevisionGUID", &ZEN_ItemRevisionAdapter::Instance},
};

}  // namespace

// The owner is looked up by its GUID in its table, and its entries through the index on
// (TrusteeGUID, ObjectGUID): each row read costs two indexed lookups, and the page is cut
// after the rows the caller may read.
std::string TDataConnection_AbstractDB::GetOwnerReadFilter(TZEN_Class AClass, TSQLParams& AParams) {
  const auto owned = std::find_if(std::begin(cOwnedRows), std::end(cOwnedRows),
                                  [&](const TOwnedRows& r) { return r.RowClass() == AClass; });
  if (owned == std::end(cOwnedRows)) return {};
  const std::string ownerTable = owned->OwnerAdapter()->UpdateTableName();
  const std::string condition =
      "EXISTS(SELECT 0 FROM " + ownerTable + " OwnerRow WHERE OwnerRow.GUID = @TargetTable@." +
      std::string(owned->OwnerColumn) + " AND (OwnerRow.CreatedByGUID = :pOwnerGUID OR EXISTS(SELECT 0 FROM " +
      "@ACLTable@ OwnerEntry WHERE OwnerEntry.TrusteeGUID IN (" + JoinedList(TrusteeParams(AParams)) +
      ") AND OwnerEntry.ObjectGUID = OwnerRow.GUID AND " + GetBitAndSql("OwnerEntry.AccessRights", "1") + ")))";
  AParams.emplace_back("pOwnerGUID", FAccessControl->GetCurrentUserGUID());
  return condition;
}

// The page is driven from the index of the access-control table on (TrusteeGUID,
// ObjectGUID): each of the caller's trustees gives its entries in the page's order, joined
// to the view (so that the object exists and meets the condition) and cut after the last
// row the page can reach; the caller's own rows are cut the same way. The page is then cut
// from the union of those, one row per object with the largest rights, and only its rows
// are read from the view. So a page costs what it reaches through the index, not the whole
// of what the caller may see. The order is the order clause and then the object's GUID,
// so that pages neither overlap nor skip rows where the order has ties; with no order
// clause it is the GUID order in which the engines gave the grouped union of the whole
// read. An object reached through an entry has one, and the caller's own object is shared
// when it has any: so IsShared is whether the object has any entry. Each row carries
// HasEntry (1 from the entry branches, 0 from the owner's), and the table is asked only for
// the page's rows that no entry reached. Where the engine has a row locator and the view is
// the table itself, each row also carries the locator of the object's row the branch read,
// and the page's rows are read again through it (the GUID compared as well) rather than
// through the GUID index.
std::string TDataConnection_AbstractDB::ConstructACLPage(TZEN_AdapterClass AAdapter, const TStringList& AJoins,
                                                         const std::string& ACondition, const std::string& AOrderBy,
                                                         int32_t AOffset, int32_t ALimit, TSQLParams& AParams) {
  std::vector<TOrderColumn> order;
  if (!ParseOrderColumns(AOrderBy, AAdapter->GetTableName(), order)) return {};
  // The order columns travel with each row as OrderKey0, OrderKey1, ...
  std::string keyColumns, keyGroup, keyNames, keys, pageKeys;
  for (size_t i = 0; i < order.size(); ++i) {
    const std::string key = "OrderKey" + IntToStr(static_cast<long long>(i));
    keyColumns += ", @TargetTable@." + order[i].Column + " AS " + key;
    keyGroup += ", @TargetTable@." + order[i].Column;
    keyNames += ", " + key;
    keys += key + order[i].Direction + ", ";
    pageKeys += "P." + key + order[i].Direction + ", ";
  }
  keys += "OriginalGUID";
  pageKeys += "P.OriginalGUID";
  const std::string locator =
      !AAdapter->GetTableName().empty() && SameText(AAdapter->GetTableName(), AAdapter->UpdateTableName())
          ? GetRowLocator()
          : std::string();
  const std::string locatorName = locator.empty() ? std::string() : ", RowLocator";

  // Each branch is cut after offset + row count rows: the page cannot reach further.
  const int64_t reach = ALimit > 0 ? static_cast<int64_t>(AOffset) + ALimit : 0;
  std::string branches;
  int branchCount = 0;
  auto addBranch = [&](const std::string& ASelect) {
    if (branchCount > 0) branches += " UNION ALL ";
    branches += "SELECT OriginalGUID, AccessRights, HasEntry" + locatorName + keyNames + " FROM (" +
                (reach > 0 ? GetOrderedRows(ASelect, keys, 0, reach) : ASelect) + ") B" + IntToStr(branchCount++);
  };
  const std::string condition = ACondition.empty() ? std::string() : " AND (" + ACondition + ")";
  const std::string entries =
      "SELECT @ACLTable@.ObjectGUID AS OriginalGUID, MAX(@ACLTable@.AccessRights) AS AccessRights, 1 AS HasEntry" +
      (locator.empty() ? std::string() : ", MAX(@TargetTable@." + locator + ") AS RowLocator") + keyColumns +
      " FROM @ACLTable@ JOIN @TargetTable@ ON @ACLTable@.ObjectGUID = @TargetTable@.GUID" + JoinsText(AJoins) +
      " WHERE ";
  const std::string entryTail =
      " AND " + GetBitAndSql("@ACLTable@.AccessRights", "1") + condition + " GROUP BY @ACLTable@.ObjectGUID" + keyGroup;
  // One branch per trustee, each an ordered range of the index; past cMaxTrusteeBranches
  // trustees, one branch for all of them (slower on engines that then group the entries in
  // a temporary table, and a shorter statement).
  const std::vector<std::string> trustees = TrusteeParams(AParams);
  if (trustees.size() <= cMaxTrusteeBranches)
    for (const std::string& t : trustees) addBranch(entries + "@ACLTable@.TrusteeGUID = " + t + entryTail);
  else
    addBranch(entries + "@ACLTable@.TrusteeGUID IN (" + JoinedList(trustees) + ")" + entryTail);
  addBranch("SELECT @TargetTable@.GUID AS OriginalGUID, " + IntToStr(cFullAccessRights) +
            " AS AccessRights, 0 AS HasEntry" +
            (locator.empty() ? std::string() : ", @TargetTable@." + locator + " AS RowLocator") + keyColumns +
            " FROM @TargetTable@ WHERE (@TargetTable@.CreatedByGUID = :pOwnerGUID)" + condition);
  AParams.emplace_back("pOwnerGUID", FAccessControl->GetCurrentUserGUID());

  const std::string merged = "SELECT " + GetSortedGroupingHint() +
                             "OriginalGUID, MAX(AccessRights) AS AccessRights, MAX(HasEntry) AS HasEntry" +
                             (locator.empty() ? std::string() : ", MAX(RowLocator) AS RowLocator") + keyNames +
                             " FROM (" + branches + ") R GROUP BY OriginalGUID" + keyNames;
  std::string statement = "SELECT @TargetTable@.*, P.AccessRights, " +
                          GetIfSQL("P.HasEntry = 1 OR " + std::string(cSharedTest)) + " AS IsShared FROM (" +
                          GetOrderedRows(merged, keys, reach > 0 ? AOffset : 0, reach > 0 ? ALimit : 0) +
                          ") P LEFT JOIN @TargetTable@ ON " +
                          (locator.empty() ? std::string() : "@TargetTable@." + locator + " = P.RowLocator AND ") +
                          "@TargetTable@.GUID = P.OriginalGUID";
  if (!KeepsJoinedPageOrder()) statement += " ORDER BY " + pageKeys;
  return statement;
}

std::string TDataConnection_AbstractDB::ConstructSelectStatement(TZEN_AdapterClass AAdapter,
                                                                 const std::string& ACondition,
                                                                 const std::string& AOrderBy, int32_t AOffset,
                                                                 int32_t ALimit, bool IsCount) {
  TSQLParams params;
  return ConstructSelectStatement(AAdapter, ACondition, AOrderBy, AOffset, ALimit, IsCount, params);
}

std::string TDataConnection_AbstractDB::ConstructSelectStatement(TZEN_AdapterClass AAdapter,
                                                                 const std::string& ACondition,
                                                                 const std::string& AOrderBy, int32_t AOffset,
                                                                 int32_t ALimit, bool IsCount, TSQLParams& AParams) {
  return WithContext("_zen_DataSource.TDataConnection_AbstractDB.ConstructSelectStatement",
                     {{"AAdapter", static_cast<const void*>(AAdapter)},
                      {"ACondition", ACondition},
                      {"AOrderBy", AOrderBy},
                      {"AOffset", AOffset},
                      {"ALimit", ALimit},
                      {"IsCount", IsCount}}, [&] {
    TStringList extraColumns, joins;
    AAdapter->GetJoinedFields(extraColumns, joins);
    const TZEN_Class cls = AAdapter->GetAPIClass();
    const bool acl = cls && cls->SupportsACL();
    const std::string tableName = AAdapter->GetTableName();
    const std::string isSharedSQL = FNoAccessEntries ? std::string("0") : GetIfSQL(std::string(cSharedTest));
    const std::string fullRights = IntToStr(cFullAccessRights);

    // An access-controlled page is cut inside its statement.
    std::string statement;
    if (!IsCount && FAccessControl && acl && !FAccessControl->IsAdminUser() && !cls->SuppressACL())
      statement = ConstructACLPage(AAdapter, joins, ACondition, AOrderBy, AOffset, ALimit, AParams);
    const bool paged = !statement.empty();
    if (paged) {
      // Composed above.
    } else if (!FAccessControl || !acl || FAccessControl->IsAdminUser()) {
      // Plain and privileged reads; the rows of an owner with an access list only where
      // the caller may read the owner.
      std::string condition = ACondition;
      if (FAccessControl && !acl && !FAccessControl->IsAdminUser())
        if (const std::string owner = GetOwnerReadFilter(cls, AParams); !owner.empty()) {
          const std::string trimmed = Trim(ACondition);
          if (trimmed.empty())
            condition = owner;
          else if (StartsText(trimmed, cLimitClause) || StartsText(trimmed, cOrderByClause))
            condition = owner + " " + ACondition;
          else
            condition = owner + " AND (" + ACondition + ")";
        }
      if (FAccessControl && acl)
        statement = "SELECT " + fullRights + " AS AccessRights, " + isSharedSQL + " AS IsShared, @TargetTable@.*";
      else
        statement = "SELECT @TargetTable@.*";
      for (int i = 0; i < extraColumns.Count(); ++i) statement += ", " + extraColumns[i];
      statement += " FROM " + tableName + JoinsText(joins);
      const std::string trimmed = Trim(condition);
      if (!condition.empty() && !StartsText(trimmed, cLimitClause) && !StartsText(trimmed, cOrderByClause))
        statement += " WHERE";
      statement += " " + condition;
    } else {
      // Access-controlled counts, reads of a class that returns every object, and reads
      // ordered by more than plain columns: the rows reached through the caller's entries
      // and the rows the caller created, grouped into one row per object.
      std::string first = GetFields(IsCount, "1", "@ACLTable@.AccessRights", extraColumns);
      if (cls->SuppressACL()) {
        first += " FROM @TargetTable@ LEFT JOIN @ACLTable@ ON @ACLTable@.ObjectGUID = @TargetTable@.GUID" +
                 JoinsText(joins);
        if (!ACondition.empty()) first += " WHERE " + ACondition;
      } else {
        first += " FROM @ACLTable@ JOIN @TargetTable@ ON @ACLTable@.ObjectGUID = @TargetTable@.GUID" +
                 JoinsText(joins) + GetACLFilter(AParams);
        if (!ACondition.empty()) first += " AND (" + ACondition + ")";
      }
      std::string second = GetFields(IsCount, isSharedSQL, fullRights, extraColumns) +
                           " FROM @TargetTable@ WHERE (@TargetTable@.CreatedByGUID = :pOwnerGUID)";
      AParams.emplace_back("pOwnerGUID", FAccessControl->GetCurrentUserGUID());
      if (!ACondition.empty()) second += " AND (" + ACondition + ")";
      const std::string unionText = first + " UNION ALL " + second;
      if (IsCount)
        statement = "SELECT OriginalGUID FROM (" + unionText + ") R GROUP BY R.OriginalGUID";
      else
        statement =
            "SELECT @TargetTable@.*, R2.AccessRights, R2.IsShared FROM (SELECT OriginalGUID, MAX(OriginalIsShared) AS "
            "IsShared, MAX(OriginalAccessRights) AS AccessRights FROM (" +
            unionText + ") R GROUP BY R.OriginalGUID) R2 LEFT JOIN @TargetTable@ ON @TargetTable@.GUID = R2.OriginalGUID";
    }

    if (IsCount)
      statement = "SELECT COUNT(0) AS cnt FROM (" + statement + ") C";
    else if (!paged)
      statement = GetLimited(statement, AOffset, ALimit, AOrderBy, AAdapter);
    statement = ReplacePlaceholder(statement, "@TargetTable@", tableName);
    statement = ReplacePlaceholder(statement, "@ACLTable@", GetACLTableName());
    return statement;
  });
}

std::string TDataConnection_AbstractDB::OrderText(const std::string& AOrderBy, TZEN_AdapterClass AAdapter) {
  const std::string table = AAdapter ? AAdapter->GetTableName() : std::string();
  if (table.empty()) return AOrderBy;
  return ReplaceTextIgnoringCase(AOrderBy, table + ".", "");
}

bool TDataConnection_AbstractDB::ValidateFilter(std::string_view ACondition, const TFilterColumns& AColumns,
                                                std::string& ANormalised, std::string& AError) {
  return ValidateClientFilter(
      ACondition, AColumns, ANormalised, AError, [this](std::string_view v) { return EnquoteString(std::string(v)); },
      LiteralDialect());
}

bool TDataConnection_AbstractDB::ComposeClientSelect(TZEN_AdapterClass AAdapter, TZEN_Class AObjectClass,
                                                     const std::string& AFilter, int32_t AOffset, int32_t APageSize,
                                                     bool IsCount, std::string& AStatement, TSQLParams& AParams,
                                                     std::string& AError) {
  AStatement.clear();
  AParams.clear();
  if (AOffset < 0) AOffset = 0;
  const TParsedFilter parsed = ParseFilter(AAdapter->GetTableName(), AFilter,
                                           [this](const std::string& n) { return WrapFieldName(n); },
                                           LiteralDialect());
  // Condition and order clause only through the whitelist; the condition in parentheses.
  const TFilterColumns& columns = FilterColumnsOf(AAdapter);
  std::string condition, order;
  if (BindsFilterLiterals() && LiteralDialect() == TLiteralDialect::Standard) {
    std::vector<std::string> literals;
    const auto quote = [this](const std::string& v) { return EnquoteString(v); };
    if (!ValidateClientFilter(
            parsed.Condition, columns, condition, AError,
            [&](std::string_view v) {
              literals.emplace_back(v);
              return quote(literals.back());
            },
            LiteralDialect()))
      return false;
    condition = BindComparedLiterals(condition, literals, quote, AParams);
  } else if (!ValidateFilter(parsed.Condition, columns, condition, AError)) {
    return false;
  }
  if (!ValidateClientOrder(parsed.OrderBy, columns, order, AError)) return false;
  if (!condition.empty()) condition = "(" + condition + ")";
  if (!order.empty()) order = std::string(cOrderByClause) + " " + order;

  int32_t rowCount = APageSize;
  if (!IsCount && parsed.Limit > 0) {
    // The limit caps the rows over all pages; reached or passed, the page is empty.
    const int32_t remaining = parsed.Limit - AOffset;
    if (remaining <= 0) return true;
    rowCount = APageSize > 0 ? std::min(remaining, APageSize) : remaining;
  }
  AStatement = ConstructSelectStatement(AAdapter, condition, order, IsCount ? 0 : AOffset, IsCount ? 0 : rowCount,
                                        IsCount, AParams);
  return true;
}

std::string TDataConnection_AbstractDB::ConstructInsertStatement(TZEN_AdapterClass AAdapter, const ZEN_Object& AObject) {
  return WithContext("_zen_DataSource.TDataConnection_AbstractDB.ConstructInsertStatement",
                     {{"AAdapter", static_cast<const void*>(AAdapter)},
                      {"AObject", static_cast<const void*>(&AObject)}}, [&] {
    TStringList fields, params;
    AAdapter->GetFieldsAndParameters(AObject, fields, params, true);
    std::string columns, values;
    for (int i = 0; i < fields.Count(); ++i) {
      if (i > 0) columns += ",";
      columns += WrapFieldName(fields[i]);
    }
    for (int i = 0; i < params.Count(); ++i) {
      if (i > 0) values += ",";
      values += ":" + params[i];
    }
    return "insert into " + AAdapter->UpdateTableName() + " (" + columns + ") values (" + values + ")";
  });
}

std::string TDataConnection_AbstractDB::ConstructUpdateStatement(TZEN_AdapterClass AAdapter, const ZEN_Object& AObject) {
  return WithContext("_zen_DataSource.TDataConnection_AbstractDB.ConstructUpdateStatement",
                     {{"AAdapter", static_cast<const void*>(AAdapter)},
                      {"AObject", static_cast<const void*>(&AObject)}}, [&] {
    TStringList fields, params;
    AAdapter->GetFieldsAndParameters(AObject, fields, params, false);
    std::string sets;
    const int n = std::min(fields.Count(), params.Count());
    for (int i = 0; i < n; ++i) {
      if (i > 0) sets += ",";
      sets += WrapFieldName(fields[i]) + " = :" + params[i];
    }
    return "update " + AAdapter->UpdateTableName() + " set " + sets + " where GUID = :pGUID";
  });
}

std::string TDataConnection_AbstractDB::ConstructDeleteStatement(TZEN_AdapterClass AAdapter,
                                                                 const std::vector<std::string>& AGUIDs) {
  return WithContext("_zen_DataSource.TDataConnection_AbstractDB.ConstructDeleteStatement",
                     {{"AAdapter", static_cast<const void*>(AAdapter)},
                      {"Count", static_cast<int>(AGUIDs.size())}}, [&] {
    std::string list;
    for (size_t i = 0; i < AGUIDs.size(); ++i) {
      if (i > 0) list += ", ";
      list += ":pGUID" + IntToStr(static_cast<long long>(i));
    }
    return "delete from " + AAdapter->UpdateTableName() + " where GUID in (" + list + ")";
  });
}

// ---------------------------------------------------------------------------------------
// Reads.

void TDataConnection_AbstractDB::ReadRows(const std::string& AStatement, const TSQLParams& AParams,
                                          TZEN_AdapterClass AAdapter, TZEN_Class AObjectClass,
                                          ZEN_ObjectList& AObjects, int32_t& ARowsRead) {
  ARowsRead = 0;
  std::unique_ptr<TAnyDBRecordset> rs = CreateRecordSet(AStatement, false);
  rs->Prepare();
  SetParamValues(*rs, AParams);
  rs->Open();
  std::vector<const TAdapterColumn*> columns;
  AAdapter->CollectColumns(AObjectClass, columns);
  const TAdapterRowReader reader(std::move(columns), *rs);
  while (!rs->Eof()) {
    std::unique_ptr<ZEN_Object> obj = AObjectClass->Create();
    reader.Read(*obj);
    AObjects.Add(obj.release());
    ++ARowsRead;
    rs->Next();
  }
  rs->Close();
}

void TDataConnection_AbstractDB::GetObjects(const std::string& AFilter, TZEN_Class AObjectClass,
                                            ZEN_ObjectList& AObjects, ZEN_GetResult& AResult, int32_t AOffset,
                                            int32_t APageSize) {
  WithContext("_zen_DataSource.TDataConnection_AbstractDB.GetObjects",
              {{"AFilter", AFilter},
               {"AObjectClass", static_cast<const void*>(AObjectClass)},
               {"AObjects", static_cast<const void*>(&AObjects)},
               {"AResult", static_cast<const void*>(&AResult)},
               {"AOffset", AOffset},
               {"APageSize", APageSize}}, [&] {
    std::string statement;
    AResult.SetError("");
    AResult.MoreDataAvailable = false;
    AResult.OutputCursor.clear();
    if (AOffset < 0) AOffset = 0;
    TZEN_AdapterClass adapter = GetAdapterByClass(AObjectClass);
    try {
      TSQLParams params;
      std::string error;
      int32_t rows = 0;
      // Privileged reads give each row's shared flag; with no entry anywhere it is 0.
      const TZEN_Class cls = adapter ? adapter->GetAPIClass() : nullptr;
      const bool noEntries =
          FAccessControl && cls && cls->SupportsACL() && FAccessControl->IsAdminUser() && AccessListIsEmpty();
      bool composed;
      {
        FNoAccessEntries = noEntries;
        struct TReset {
          bool& Flag;
          ~TReset() { Flag = false; }
        } reset{FNoAccessEntries};
        composed =
            ComposeClientSelect(adapter, AObjectClass, AFilter, AOffset, APageSize, false, statement, params, error);
      }
      if (!composed) {
        AResult.SetError(error);
        return;
      }
      if (!statement.empty()) ReadRows(statement, params, adapter, AObjectClass, AObjects, rows);
      AResult.Success = true;
      if (APageSize > 0) {
        AResult.MoreDataAvailable = rows == APageSize;
        if (AResult.MoreDataAvailable) AResult.OutputCursor = IntToStr(static_cast<long long>(AOffset) + APageSize);
      }
    } catch (const std::exception& e) {
      Logger().Error(e, std::string(ClassName()) + ".GetObjects [" + statement + "]");
      HandleException(e, AResult);
    }
  });
}

int32_t TDataConnection_AbstractDB::GetObjectsCount(const std::string& AFilter, TZEN_Class AObjectClass,
                                                    ZEN_GetResult& AResult) {
  return WithContext("_zen_DataSource.TDataConnection_AbstractDB.GetObjectsCount",
                     {{"AFilter", AFilter},
                      {"AObjectClass", static_cast<const void*>(AObjectClass)},
                      {"AResult", static_cast<const void*>(&AResult)}}, [&] {
    std::string statement;
    AResult.SetError("");
    AResult.MoreDataAvailable = false;
    AResult.OutputCursor.clear();
    TZEN_AdapterClass adapter = GetAdapterByClass(AObjectClass);
    try {
      TSQLParams params;
      std::string error;
      if (!ComposeClientSelect(adapter, AObjectClass, AFilter, 0, 0, true, statement, params, error)) {
        AResult.SetError(error);
        return 0;
      }
      std::unique_ptr<TAnyDBRecordset> rs = CreateRecordSet(statement, false);
      rs->Prepare();
      SetParamValues(*rs, params);
      rs->Open();
      const int32_t count = rs->FieldByName("cnt").AsInteger();
      rs->Close();
      AResult.Success = true;
      return count;
    } catch (const std::exception& e) {
      Logger().Error(e, std::string(ClassName()) + ".GetObjectsCount [" + statement + "]");
      HandleException(e, AResult);
      return 0;
    }
  });
}

bool TDataConnection_AbstractDB::IsItemExists(const std::string& AFilter) {
  return WithContext("_zen_DataSource.TDataConnection_AbstractDB.IsItemExists", {{"AFilter", AFilter}}, [&] {
    if (Trim(AFilter).empty()) return true;
    std::string condition, error;
    if (!ValidateFilter(AFilter, FilterColumnsOf(ZEN_ItemAdapter::Instance()), condition, error))
      throw Exception(error);
    if (condition.empty()) return true;
    std::unique_ptr<TAnyDBRecordset> rs = CreateRecordSet("SELECT COUNT(*) FROM ZEN_Item WHERE (" + condition + ")", false);
    rs->Open();
    const bool exists = !rs->Eof() && rs->Fields(0)->AsInteger() > 0;
    rs->Close();
    return exists;
  });
}

int TDataConnection_AbstractDB::AnyFolderNamed(const std::string& AParentGUID, const std::vector<std::string>& AHRIDs) {
  if (AHRIDs.empty()) return 0;
  try {
    TZEN_AdapterClass adapter = GetAdapterByClass(ZEN_Folder::Descriptor());
    if (!adapter) return -1;
    // Each name with the parent, so that every branch is one lookup in the index on both.
    TSQLParams params;
    params.reserve(AHRIDs.size() + 1);
    params.emplace_back("pParentGUID", AParentGUID);
    std::string condition = "(";
    for (size_t i = 0; i < AHRIDs.size(); ++i) {
      const std::string n = IntToStr(static_cast<long long>(i));
      if (i > 0) condition += " OR ";
      condition += "(@TargetTable@.ParentFolderGUID = :pParentGUID AND @TargetTable@.HRID = :pHRID" + n + ")";
      params.emplace_back("pHRID" + n, AHRIDs[i]);
    }
    condition += ")";
    const std::string statement = ConstructSelectStatement(adapter, condition, "", 0, 1, false, params);
    ZEN_ObjectList found(true);
    int32_t rows = 0;
    ReadRows(statement, params, adapter, ZEN_Folder::Descriptor(), found, rows);
    return rows > 0 ? 1 : 0;
  } catch (const std::exception& e) {
    Logger().Error(e, std::string(ClassName()) + ".AnyFolderNamed");
    return -1;
  }
}

bool TDataConnection_AbstractDB::AccessListIsEmpty() {
  std::unique_ptr<TAnyDBRecordset> rs =
      CreateRecordSet(GetOrderedRows("SELECT ObjectGUID FROM " + GetACLTableName(), "ObjectGUID", 0, 1), false);
  rs->Open();
  const bool empty = rs->Eof();
  rs->Close();
  return empty;
}

// Reads the objects with the given GUIDs through the caller's access filter.
void TDataConnection_AbstractDB::ReadObjectsByGUIDs(TZEN_AdapterClass AAdapter, TZEN_Class AObjectClass,
                                                    const std::vector<std::string>& AGUIDs, ZEN_ObjectList& AObjects) {
  ForEachGUIDBatch(AGUIDs, [&](const std::string& AList, const TSQLParams& AGUIDParams) {
    TSQLParams params = AGUIDParams;
    const std::string statement =
        ConstructSelectStatement(AAdapter, "@TargetTable@.GUID IN (" + AList + ")", "", 0, 0, false, params);
    int32_t rows = 0;
    ReadRows(statement, params, AAdapter, AObjectClass, AObjects, rows);
  });
}

// ---------------------------------------------------------------------------------------
// Writes.


void TDataConnection_AbstractDB::PostObjectEvent(const ZEN_Object& AObject, const char* AAction,
                                                 const ZEN_Object* APrevious) noexcept {
  try {
    if (!AObject.SupportsEvents()) return;
    const std::string text = AObject.SerializeForEvent(AAction, CurrentUserGUID(), APrevious);
    if (!text.empty()) FEventClient->PostEvent(text);
  } catch (const std::exception& e) {
    try {
      Logger().Error(ExceptionMessage(e));
    } catch (...) {
    }
  } catch (...) {
  }
}

void TDataConnection_AbstractDB::AddObject(TZEN_AdapterClass AAdapter, const ZEN_Object& AObject,
                                           ZEN_EditResult& AResult, TWriteCache& ACache) {
  try {
    TAnyDBRecordset* rs = ACache.Get(AAdapter, AObject.ClassType());
    if (!rs) {
      ACache.Reset();
      ACache.Statement = ConstructInsertStatement(AAdapter, AObject);
      ACache.RecordSet = CreateRecordSet(ACache.Statement, true);
      ACache.RecordSet->Prepare();
      ACache.Adapter = AAdapter;
      ACache.Class = AObject.ClassType();
      rs = ACache.RecordSet.get();
    }
    AAdapter->SetParameters(AObject, *rs, true);
    rs->Execute();
    AResult.Success = true;
    AResult.GUID = AObject.GUID;
    RememberAdded(AObject);
  } catch (const std::exception& e) {
    ACache.Reset();
    Logger().Error(e, std::string(ClassName()) + ".AddObject");
    HandleException(e, AResult);
    return;
  }
  PostObjectEvent(AObject, "Add", nullptr);
}

std::unique_ptr<ZEN_Object> TDataConnection_AbstractDB::GetPreviousObjectState(TZEN_AdapterClass AAdapter,
                                                                               const ZEN_Object& AObject) {
  if (!AObject.SupportsEvents() || !AObject.ExtendedUpdateEvent()) return nullptr;
  TZEN_Class cls = AAdapter->GetAPIClass();
  ZEN_ObjectList found(true);
  ReadObjectsByGUIDs(AAdapter, cls, {AObject.GUID}, found);
  if (found.Count() == 0) return nullptr;
  std::unique_ptr<ZEN_Object> previous(found.GetItems(0));
  found.Delete(0);
  return previous;
}

void TDataConnection_AbstractDB::UpdateObject(TZEN_AdapterClass AAdapter, const ZEN_Object& AObject,
                                              ZEN_EditResult& AResult, TWriteCache& ACache) {
  if (AObject.GUID.empty()) {
    AResult.SetError("Invalid " + AObject.Caption() + " GUID.");
    return;
  }
  std::unique_ptr<ZEN_Object> previous;
  try {
    TAnyDBRecordset* rs = ACache.Get(AAdapter, AObject.ClassType());
    if (!rs) {
      ACache.Reset();
      ACache.Statement = ConstructUpdateStatement(AAdapter, AObject);
    }
    previous = GetPreviousObjectState(AAdapter, AObject);
    if (!rs) {
      ACache.RecordSet = CreateRecordSet(ACache.Statement, true);
      ACache.RecordSet->Prepare();
      ACache.Adapter = AAdapter;
      ACache.Class = AObject.ClassType();
      rs = ACache.RecordSet.get();
    }
    AAdapter->SetParameters(AObject, *rs, false);
    rs->ParamByName("pGUID").SetAsString(AObject.GUID);
    rs->Execute();
    // No row changed: the object does not exist.
    if (rs->RecordCount() <= 0) {
      AResult.SetError(AObject.Caption() + " " + AObject.GUID + " not found.");
      return;
    }
    AResult.Success = true;
  } catch (const std::exception& e) {
    Logger().Error(e, std::string(ClassName()) + ".UpdateObject [" + ACache.Statement + "]");
    ACache.Reset();
    HandleException(e, AResult);
    return;
  }
  PostObjectEvent(AObject, "Update", previous.get());
}

void TDataConnection_AbstractDB::DoAddUpdateObjects(const ZEN_ObjectList& AObjects, bool AStopOnError,
                                                    ZEN_EditResultList& AResult, bool AInsert) {
  AResult.Clear();
  if (AObjects.Count() == 0) return;
  // Each object goes through the adapter of its own class; every adapter is found before
  // anything is written (an unknown class raises).
  std::vector<TZEN_AdapterClass> adapters;
  adapters.reserve(static_cast<size_t>(AObjects.Count()));
  TZEN_Class lastClass = nullptr;
  TZEN_AdapterClass lastAdapter = nullptr;
  for (ZEN_Object* obj : AObjects) {
    if (!obj) throw Exception("Cannot write an empty object");
    if (obj->ClassType() != lastClass) {
      lastClass = obj->ClassType();
      lastAdapter = GetAdapterByClass(lastClass);
    }
    adapters.push_back(lastAdapter);
  }
  for (ZEN_Object* obj : AObjects) {
    auto* r = new ZEN_EditResult();
    if (!AInsert) r->GUID = obj->GUID;
    AResult.Results.Add(r);
  }
  AResult.Success = true;
  // Inserts in a transaction reuse the statement of the previous call (one call per record
  // on the request path); anything else prepares its own for this call.
  TWriteCache local;
  const bool keep = AInsert && IsInTransaction();
  if (keep && !FInsertCache) FInsertCache = std::make_unique<TWriteCache>();
  TWriteCache& cache = keep ? *FInsertCache : local;
  for (int i = 0; i < AObjects.Count(); ++i) {
    ZEN_EditResult& r = *AResult.Results.GetItems(i);
    if (AInsert)
      AddObject(adapters[static_cast<size_t>(i)], *AObjects.GetItems(i), r, cache);
    else
      UpdateObject(adapters[static_cast<size_t>(i)], *AObjects.GetItems(i), r, cache);
    if (!r.Success) {
      AResult.Success = false;
      if (AStopOnError) break;
    }
  }
  local.Reset();
  // A write outside any transaction is committed by the engine at once: its events go now.
  if (!IsInTransaction()) FlushEvents();
}

void TDataConnection_AbstractDB::AddObjects(const ZEN_ObjectList& AObjects, bool AStopOnError,
                                            ZEN_EditResultList& AResult) {
  WithContext("_zen_DataSource.TDataConnection_AbstractDB.AddObjects",
              {{"AObjects", static_cast<const void*>(&AObjects)},
               {"AStopOnError", AStopOnError},
               {"AResult", static_cast<const void*>(&AResult)}}, [&] {
    DoAddUpdateObjects(AObjects, AStopOnError, AResult, true);
  });
}

void TDataConnection_AbstractDB::UpdateObjects(const ZEN_ObjectList& AObjects, bool AStopOnError,
                                               ZEN_EditResultList& AResult) {
  WithContext("_zen_DataSource.TDataConnection_AbstractDB.UpdateObjects",
              {{"AObjects", static_cast<const void*>(&AObjects)},
               {"AStopOnError", AStopOnError},
               {"AResult", static_cast<const void*>(&AResult)}}, [&] {
    ForgetRows();
    DoAddUpdateObjects(AObjects, AStopOnError, AResult, false);
  });
}

void TDataConnection_AbstractDB::GenerateDeleteEvents(TZEN_AdapterClass AAdapter, TZEN_Class AObjectClass,
                                                      const std::vector<std::string>& AGUIDs,
                                                      ZEN_ObjectList& AObjects) noexcept {
  if (!AObjectClass->SupportsEvents() || AGUIDs.empty()) return;
  try {
    ReadObjectsByGUIDs(AAdapter, AObjectClass, AGUIDs, AObjects);
  } catch (const std::exception& e) {
    // The deletion goes on without (the remaining) events.
    try {
      Logger().Error(ExceptionMessage(e));
    } catch (...) {
    }
  }
}

void TDataConnection_AbstractDB::DeleteObjects(const StringList& AGUIDs, TZEN_Class AObjectClass, bool AStopOnError,
                                               ZEN_EditResultList& AResult) {
  WithContext("_zen_DataSource.TDataConnection_AbstractDB.DeleteObjects",
              {{"AGUIDs", static_cast<const void*>(&AGUIDs)},
               {"AObjectClass", static_cast<const void*>(AObjectClass)},
               {"AStopOnError", AStopOnError},
               {"AResult", static_cast<const void*>(&AResult)}}, [&] {
    ForgetRows();
    AResult.Clear();
    if (AGUIDs.Count() == 0) return;
    TZEN_AdapterClass adapter = GetAdapterByClass(AObjectClass);
    const std::string caption = AObjectClass->Caption();

    // One result per GUID; only GUIDs in their 36-character form reach the database.
    std::vector<std::string> valid;
    std::vector<int> validIndex;
    for (int i = 0; i < AGUIDs.Count(); ++i) {
      auto* r = new ZEN_EditResult();
      r->GUID = AGUIDs.GetItems(i);
      AResult.Results.Add(r);
      if (IsGUIDText(r->GUID)) {
        valid.push_back(r->GUID);
        validIndex.push_back(i);
      } else {
        r->SetError("Invalid " + caption + " GUID.");
      }
    }

    std::unordered_set<std::string> existing;
    ZEN_ObjectList eventObjects(true);
    bool startedHere = false;
    std::string statement;
    try {
      // All or nothing: the batches run in one transaction.
      if (!valid.empty() && !IsInTransaction()) {
        DoStartTransaction();
        startedHere = true;
      }
      const std::string table = adapter->UpdateTableName();
      for (size_t start = 0; start < valid.size(); start += cBatchSize) {
        const size_t end = std::min(valid.size(), start + static_cast<size_t>(cBatchSize));
        const std::vector<std::string> batch(valid.begin() + static_cast<std::ptrdiff_t>(start),
                                             valid.begin() + static_cast<std::ptrdiff_t>(end));
        TSQLParams params;
        for (size_t i = 0; i < batch.size(); ++i) params.emplace_back("pGUID" + IntToStr(static_cast<long long>(i)), batch[i]);
        // Which of them exist.
        statement = ReplaceString(ConstructDeleteStatement(adapter, batch), "delete from " + table,
                                  "select GUID from " + table);
        {
          std::unique_ptr<TAnyDBRecordset> rs = CreateRecordSet(statement, false);
          rs->Prepare();
          SetParamValues(*rs, params);
          rs->Open();
          TAnyDBField& guid = rs->FieldByName("GUID");
          std::vector<std::string> found;
          while (!rs->Eof()) {
            found.push_back(guid.AsString());
            rs->Next();
          }
          rs->Close();
          // The events describe the rows as they were before the delete.
          GenerateDeleteEvents(adapter, AObjectClass, found, eventObjects);
          existing.insert(found.begin(), found.end());
        }
        statement = ConstructDeleteStatement(adapter, batch);
        std::unique_ptr<TAnyDBRecordset> rs = CreateRecordSet(statement, true);
        rs->Prepare();
        SetParamValues(*rs, params);
        rs->Execute();
      }
      if (startedHere) {
        startedHere = false;
        DoCommitTransaction();
      }
      for (size_t k = 0; k < valid.size(); ++k) {
        ZEN_EditResult& r = *AResult.Results.GetItems(validIndex[k]);
        if (existing.count(valid[k]))
          r.Success = true;
        else
          r.SetError(caption + " " + valid[k] + " not found.");
      }
      for (ZEN_Object* obj : eventObjects) {
        try {
          FEventClient->PostEvent(obj->SerializeForEvent("Delete", CurrentUserGUID(), nullptr));
        } catch (const std::exception& e) {
          Logger().Error(ExceptionMessage(e));
        }
      }
    } catch (const std::exception& e) {
      if (startedHere) {
        try {
          DoRollbackTransaction();
        } catch (const std::exception& re) {
          Logger().Error(re, std::string(ClassName()) + ".DeleteObjects");
        }
      }
      Logger().Error(e, std::string(ClassName()) + ".DeleteObjects [" + statement + "]");
      HandleException(e, AResult);
      for (int idx : validIndex) AResult.Results.GetItems(idx)->SetError(AResult.Message);
    }
    bool all = true;
    for (ZEN_EditResult* r : AResult.Results) all = all && r->Success;
    AResult.Success = all;
    if (!IsInTransaction()) FlushEvents();
  });
}

// ---------------------------------------------------------------------------------------
// Dialects.

namespace {

// The failure text of a write that the named unique key refused.
std::string DuplicateKeyText(const std::string& AKey) { return std::string(cDuplicateKeyMessage) + UpperCase(AKey); }

std::string MapDeadlock(const std::exception& E, std::string_view AText) {
  const std::string msg = ExceptionMessage(E);
  if (msg.find(AText) != std::string::npos) return std::string(cDatabaseDeadlockMessage);
  return ResultFailureText(E);
}

}  // namespace

std::string TDataConnection_MySql::GetLimited(const std::string& AStatement, int32_t AOffset, int32_t ARowCount,
                                              const std::string& AOrderBy, TZEN_AdapterClass AAdapter) {
  std::string r = AStatement + " " + OrderText(AOrderBy, AAdapter);
  if (ARowCount > 0) r += " LIMIT " + IntToStr(AOffset) + "," + IntToStr(ARowCount);
  return r;
}

std::string TDataConnection_MySql::GetOrderedRows(const std::string& ASelect, const std::string& AKeys,
                                                  int64_t AOffset, int64_t ARowCount) {
  if (ARowCount <= 0) return ASelect;
  return ASelect + " ORDER BY " + AKeys + " LIMIT " + IntToStr(AOffset) + "," + IntToStr(ARowCount);
}

std::string TDataConnection_MySql::GetIfSQL(const std::string& ACondition) { return "IF(" + ACondition + ", 1, 0)"; }

std::string TDataConnection_MySql::GetBitAndSql(const std::string& Argument1, const std::string& Argument2) {
  return Argument1 + " & " + Argument2;
}

void TDataConnection_MySql::HandleException(const std::exception& E, ZEN_Result& AResult) {
  // The server's error number names a deadlock whatever language its messages are in.
  constexpr int32_t cMySQLDeadlockErrorNumber = 1213;  // ER_LOCK_DEADLOCK
  const auto* coded = dynamic_cast<const EZSQLException*>(&E);
  if (coded && coded->ErrorCode == cMySQLDeadlockErrorNumber) {
    AResult.SetError(std::string(cDatabaseDeadlockMessage));
    return;
  }
  if (coded) {
    if (const std::string key = MySQLDuplicateKey(*coded); !key.empty()) {
      AResult.SetError(DuplicateKeyText(key));
      return;
    }
  }
  AResult.SetError(MapDeadlock(E, cMySQLDeadlockText));
}

std::string TDataConnection_MySql::EnquoteString(const std::string& S) {
  // The engine's own escaping on a live connection (it knows the session's SQL mode);
  // otherwise backslashes and quotes doubled, which holds in every mode.
  auto* zeos = dynamic_cast<TZeosServiceConnection*>(&ServiceConnection());
  if (zeos && zeos->Connection) return "'" + zeos->EscapeString(S) + "'";
  std::string r;
  r.reserve(S.size() + 2);
  r += '\'';
  for (char c : S) {
    if (c == '\\')
      r += "\\\\";
    else if (c == '\'')
      r += "''";
    else
      r += c;
  }
  r += '\'';
  return r;
}

std::string TDataConnection_Firebird::GetLimited(const std::string& AStatement, int32_t AOffset, int32_t ARowCount,
                                                 const std::string& AOrderBy, TZEN_AdapterClass AAdapter) {
  std::string r = AStatement;
  if (ARowCount > 0)
    r = "SELECT FIRST " + IntToStr(ARowCount) + " SKIP " + IntToStr(AOffset) + " * FROM (" + AStatement + ")";
  return r + " " + OrderText(AOrderBy, AAdapter);
}

std::string TDataConnection_Firebird::GetOrderedRows(const std::string& ASelect, const std::string& AKeys,
                                                     int64_t AOffset, int64_t ARowCount) {
  std::string r = ASelect + " ORDER BY " + AKeys;
  if (ARowCount > 0) r += " ROWS " + IntToStr(AOffset + 1) + " TO " + IntToStr(AOffset + ARowCount);
  return r;
}

std::string TDataConnection_Firebird::GetIfSQL(const std::string& ACondition) {
  return "IIF(" + ACondition + ", 1, 0)";
}

std::string TDataConnection_Firebird::GetBitAndSql(const std::string& Argument1, const std::string& Argument2) {
  return "bin_and(" + Argument1 + "," + Argument2 + ") = " + Argument2;
}

void TDataConnection_Firebird::HandleException(const std::exception& E, ZEN_Result& AResult) {
  const auto* engine = dynamic_cast<const EFirebirdError*>(&E);
  if (engine && !engine->DuplicateKey.empty()) {
    AResult.SetError(DuplicateKeyText(engine->DuplicateKey));
    return;
  }
  AResult.SetError(MapDeadlock(E, cFirebirdDeadlockText));
}

std::unique_ptr<TAnyDBTransaction> TDataConnection_Firebird::DoCreateTransaction() {
  std::unique_ptr<TAnyDBTransaction> tr = TDataConnection_AbstractDB::DoCreateTransaction();
  if (auto* ib = dynamic_cast<TIBOTransaction*>(tr.get())) {
    ib->LockWait = true;
    ib->Isolation = tiCommitted;
  }
  return tr;
}

std::unique_ptr<TAnyDBRecordset> TDataConnection_Firebird::CreateRecordSet(const std::string& ASQL, bool AForUpdate) {
  std::unique_ptr<TAnyDBRecordset> rs = TDataConnection_AbstractDB::CreateRecordSet(ASQL, AForUpdate);
  if (TAnyDBTransaction* tr = Transaction()) rs->SetTransaction(tr);
  return rs;
}

std::string TDataConnection_MSSQL::GetLimited(const std::string& AStatement, int32_t AOffset, int32_t ARowCount,
                                              const std::string& AOrderBy, TZEN_AdapterClass AAdapter) {
  const std::string order = OrderText(AOrderBy, AAdapter);
  if (ARowCount <= 0) return AStatement + " " + order;
  // Rows are numbered in the requested order, by GUID without one, so that consecutive
  // pages neither overlap nor skip rows.
  std::string over = Trim(order);
  if (StartsText(over, cOrderByClause)) over = Trim(std::string_view(over).substr(cOrderByClause.size()));
  if (over.empty()) over = "GUID";
  return "SELECT * FROM (SELECT ROW_NUMBER() OVER (ORDER BY " + over + ") AS RowNumber, t.* FROM (" + AStatement +
         ") t) t2 WHERE RowNumber BETWEEN " + IntToStr(static_cast<long long>(AOffset) + 1) + " AND " +
         IntToStr(static_cast<long long>(AOffset) + ARowCount) + " ORDER BY RowNumber";
}

std::string TDataConnection_MSSQL::GetOrderedRows(const std::string& ASelect, const std::string& AKeys,
                                                  int64_t AOffset, int64_t ARowCount) {
  if (ARowCount <= 0) return ASelect;
  return "SELECT * FROM (SELECT ROW_NUMBER() OVER (ORDER BY " + AKeys + ") AS RowNumber, t.* FROM (" + ASelect +
         ") t) t2 WHERE RowNumber BETWEEN " + IntToStr(AOffset + 1) + " AND " + IntToStr(AOffset + ARowCount);
}

std::string TDataConnection_MSSQL::GetIfSQL(const std::string& ACondition) { return "IIF(" + ACondition + ", 1, 0)"; }

std::string TDataConnection_MSSQL::GetBitAndSql(const std::string& Argument1, const std::string& Argument2) {
  return "(" + Argument1 + " & " + Argument2 + ") = " + Argument2;
}

void TDataConnection_MSSQL::HandleException(const std::exception& E, ZEN_Result& AResult) {
  AResult.SetError(MapDeadlock(E, "Msg 1205"));
}

std::string TDataConnection_Oracle::GetLimited(const std::string& AStatement, int32_t AOffset, int32_t ARowCount,
                                               const std::string& AOrderBy, TZEN_AdapterClass AAdapter) {
  std::string r = AStatement + " " + OrderText(AOrderBy, AAdapter);
  if (ARowCount > 0)
    r = "SELECT * FROM (SELECT ROWNUM AS RowNumber, t.* FROM (" + r + ") t) WHERE RowNumber BETWEEN " +
        IntToStr(static_cast<long long>(AOffset) + 1) + " AND " + IntToStr(static_cast<long long>(AOffset) + ARowCount);
  return r;
}

std::string TDataConnection_Oracle::GetOrderedRows(const std::string& ASelect, const std::string& AKeys,
                                                   int64_t AOffset, int64_t ARowCount) {
  if (ARowCount <= 0) return ASelect;
  return "SELECT * FROM (SELECT ROWNUM AS RowNumber, t.* FROM (" + ASelect + " ORDER BY " + AKeys +
         ") t WHERE ROWNUM <= " + IntToStr(AOffset + ARowCount) + ") WHERE RowNumber > " + IntToStr(AOffset);
}

std::string TDataConnection_Oracle::GetIfSQL(const std::string& ACondition) {
  return "(CASE WHEN " + ACondition + " THEN 1 ELSE 0 END)";
}

std::string TDataConnection_Oracle::GetBitAndSql(const std::string& Argument1, const std::string& Argument2) {
  return "BITAND(" + Argument1 + ", " + Argument2 + ") = " + Argument2;
}

std::string TDataConnection_Oracle::WrapFieldName(const std::string& AName) {
  for (const std::string& n : cWrappedFieldNames)
    if (SameText(n, AName)) return "\"" + UpperCase(AName) + "\"";
  return AName;
}

void TDataConnection_Oracle::HandleException(const std::exception& E, ZEN_Result& AResult) {
  AResult.SetError(MapDeadlock(E, "ORA-00060"));
}

}  // namespace quarn
