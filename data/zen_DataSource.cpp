#include "data/zen_DataSource.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/StoredFile.h"
#include "base/CommonUtils.h"
#include "base/IniText.h"
#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "base/SystemUtilities.h"
#include "base/VolumeFull.h"
#include "data/API_ObjectAdapters.h"
#include "data/DatabaseFailureLog.h"
#include "data/RowCounts.h"
#include "data/SQLParser.h"
#include "data/StoreSchema.h"
#include "data/SystemConnectorsIBO.h"
#include "data/pvx_ZeosConnector.h"
#include "server/SystemServer.h"

namespace quarn {

const std::vector<std::string> cWrappedFieldNames = {"Comment"};

// ---------------------------------------------------------------------------------------
// Ini files.

TMemIniFile::TMemIniFile(const std::string& AFileName) : FSourceFile(AFileName) {
  // The bytes as they stand: the grammar itself knows the byte-order mark and the line ends.
  if (std::string text; ReadIniFile(AFileName, text)) SetText(text);
}

void TMemIniFile::SetText(std::string_view AText) {
  FSections.clear();
  FLeading.clear();
  TSection* current = nullptr;
  ScanIniText(AText, true, [&](const TIniLine& ALine) {
    const std::string raw(ALine.Raw);
    switch (ALine.Kind) {
      case TIniLine::TKind::Section:
        FSections.push_back({ALine.Name, raw, {}});
        current = &FSections.back();
        return;
      case TIniLine::TKind::Value:
        // A key given again in its section is read as its first: the later line is not
        // kept, so that no reader of the file can take it for the value.
        if (FindValue(current->Name, ALine.Name)) return;
        current->Lines.push_back({true, ALine.Name, ALine.Value, raw});
        return;
      default:
        if (current)
          current->Lines.push_back({false, {}, {}, raw});
        else
          FLeading.push_back(raw);
        return;
    }
  });
}

const TMemIniFile::TLine* TMemIniFile::FindValue(std::string_view ASection, std::string_view AKey) const {
  for (const TSection& s : FSections) {
    if (!SameText(s.Name, ASection)) continue;
    for (const TLine& l : s.Lines)
      if (l.IsValue && SameText(l.Key, AKey)) return &l;
  }
  return nullptr;
}

TMemIniFile::TLine* TMemIniFile::FindValue(std::string_view ASection, std::string_view AKey) {
  return const_cast<TLine*>(std::as_const(*this).FindValue(ASection, AKey));
}

std::string TMemIniFile::ReadString(std::string_view ASection, std::string_view AKey,
                                    std::string_view ADefault) const {
  const TLine* line = FindValue(ASection, AKey);
  return line ? line->Value : std::string(ADefault);
}

void TMemIniFile::WriteString(std::string_view ASection, std::string_view AKey, std::string_view AValue) {
  if (TLine* line = FindValue(ASection, AKey)) {
    if (line->Value == AValue) return;
    line->Value = std::string(AValue);
    line->Text.clear();
    return;
  }
  TSection* section = nullptr;
  for (TSection& s : FSections)
    if (!section && SameText(s.Name, ASection)) section = &s;
  if (!section) {
    FSections.push_back({std::string(ASection), {}, {}});
    section = &FSections.back();
  }
  // After the section's last key; in a section without keys, after its last line that is not
  // blank (a comment under its header), so that the blank lines before the next section stay.
  size_t at = 0;
  for (size_t i = 0; i < section->Lines.size(); ++i)
    if (section->Lines[i].IsValue) at = i + 1;
  if (at == 0)
    for (size_t i = 0; i < section->Lines.size(); ++i)
      if (!Trim(section->Lines[i].Text).empty()) at = i + 1;
  section->Lines.insert(section->Lines.begin() + static_cast<std::ptrdiff_t>(at),
                        TLine{true, std::string(AKey), std::string(AValue), {}});
}

void TMemIniFile::EraseSection(std::string_view ASection) {
  std::erase_if(FSections, [&](const TSection& s) { return SameText(s.Name, ASection); });
}

std::string TMemIniFile::Text() const {
  // Lines end as this platform's text files do (LF), so that the file can be edited and
  // searched line by line with the system's own tools; SetText reads CR LF as well.
  std::string r;
  for (const std::string& line : FLeading) r += line + "\n";
  for (const TSection& s : FSections) {
    if (s.Header.empty()) {
      // A section made here: set apart from the text before it by a blank line.
      if (!r.empty() && !r.ends_with("\n\n")) r += "\n";
      r += "[" + s.Name + "]\n";
    } else {
      r += s.Header + "\n";
    }
    for (const TLine& l : s.Lines) r += (l.IsValue && l.Text.empty() ? l.Key + "=" + IniValueText(l.Value) : l.Text) + "\n";
    if (s.Header.empty()) r += "\n";
  }
  return r;
}

bool TMemIniFile::SaveToFile(const std::string& AFileName) const {
  // Replaced whole: a reader finds the old settings or the new ones, never a part.
  try {
    ReplaceFileWhole(AFileName, Text(), 0600);
  } catch (const EInOutError&) {
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Registry of engines.

namespace {

// The SQL database of a connection its data source made; raises for one that is none.
TDataConnection_AbstractDB& SQLConnectionOf(TDataConnection_Abstract& AConnection) {
  TDataConnection_AbstractDB* database = AConnection.Database();
  if (!database) throw Exception("The data source makes no SQL connections");
  return *database;
}

template <class T>
std::unique_ptr<TDataSource_Abstract> MakeDataSource() {
  return std::make_unique<T>();
}

// Made on first use with the four engines in this order, so that they are there whatever
// the linker kept. Kinds are added while the libraries register, before requests come.
std::vector<TRegisteredDataSource>& DataSourceRegistry() {
  static std::vector<TRegisteredDataSource> registry{
      {std::string(cDataSourceType_Firebird), &MakeDataSource<TDataSource_Firebird>},
      {std::string(cDataSourceType_MySql), &MakeDataSource<TDataSource_MySql>},
      {std::string(cDataSourceType_Oracle), &MakeDataSource<TDataSource_Oracle>},
      {std::string(cDataSourceType_MSSQL), &MakeDataSource<TDataSource_MSSQL>}};
  return registry;
}

}  // namespace

void AddDataSourceKind(const std::string& AName, TDataSourceClass AClass) {
  for (TRegisteredDataSource& r : DataSourceRegistry()) {
    if (SameText(r.Name, AName)) {
      r.Class = AClass;
      return;
    }
  }
  DataSourceRegistry().push_back({AName, AClass});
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

void LetEveryEnginesIdleAttachmentsGo() {
  for (const std::string& kind : RegisteredDataSourceTypes())
    if (const std::unique_ptr<TDataSource_Abstract> source = CreateDataSource(kind)) source->LetIdleAttachmentsGo();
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

TDataSource_AbstractDB::TCreatedObject TDataSource_AbstractDB::CreatedObjectOf(std::string_view AStatement) {
  // The words before the first parenthesis, in capitals where they are keywords.
  std::vector<std::string> words;
  std::string word;
  for (const char c : AStatement.substr(0, AStatement.find('(')).substr(0, 400)) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == ';') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  TCreatedObject object;
  const auto is = [&](size_t AIndex, std::string_view AWord) {
    return AIndex < words.size() && SameText(words[AIndex], AWord);
  };
  if (!is(0, "CREATE") || words.size() < 3) return object;
  size_t name = 2;
  if (is(1, "TABLE") || is(1, "VIEW")) {
    object.Kind = TSchemaObjectKind::Table;
    object.What = LowerCase(words[1]);
  } else if (is(1, "INDEX") || (is(1, "UNIQUE") && is(2, "INDEX"))) {
    name = is(1, "UNIQUE") ? 3 : 2;
    object.Kind = TSchemaObjectKind::Index;
    object.What = "index";
    if (!is(name + 1, "ON") || name + 2 >= words.size()) return object;
    object.Table = words[name + 2];
  } else if (is(1, "TRIGGER")) {
    object.Kind = TSchemaObjectKind::Trigger;
    object.What = "trigger";
    // "FOR <table>" (Firebird) or "... ON <table>" (MySQL).
    for (size_t i = 3; i + 1 < words.size(); ++i)
      if (is(i, "FOR") || is(i, "ON")) {
        object.Table = words[i + 1];
        break;
      }
    if (object.Table.empty()) return object;
  } else {
    return object;
  }
  if (name >= words.size()) return object;
  object.Name = words[name];
  object.Known = !object.Name.empty() && object.Name.find_first_of("`\"") == std::string::npos;
  return object;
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
    conn = made->Database();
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
    SetClientFailure(AResult, e);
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
  const TEveryDatabaseFailureLogged everyFailure;
  try {
    std::unique_ptr<TDataConnection_Abstract> conn = ACreate();
    auto* db = conn->Database();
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

// The engine's invalid-connection text (AInvalid) for settings that lack some of the keys a
// connection needs, naming those keys: "Invalid connection to MySQL. The data source's
// settings lack Password." AWithLocation: DBLocation is one of them (Oracle's is not).
std::string IncompleteSettingsText(const char* AInvalid, const TDatabaseServiceConnector& C, bool AWithLocation) {
  std::vector<std::string_view> lacking;
  if (AWithLocation && C.DBLocation.empty()) lacking.push_back(cParameter_DBLocation);
  if (C.DBName.empty()) lacking.push_back(cParameter_DBName);
  if (C.DBUserID.empty()) lacking.push_back(cParameter_DBUser);
  if (C.DBPassword.empty()) lacking.push_back(cParameter_DBPassword);
  std::string text = std::string(AInvalid) + " The data source's settings lack ";
  for (size_t i = 0; i < lacking.size(); ++i) {
    if (i > 0) text += i + 1 == lacking.size() ? " and " : ", ";
    text += lacking[i];
  }
  return text + ".";
}

// The bounds of the calls to a database server (see DatabaseCallBounds); a missing or
// malformed value keeps the default.
void ReadCallBounds(const TCustomIniFile& AIniFile, const std::string& ASection) {
  SetDatabaseCallBounds(StrToIntDef(Trim(AIniFile.ReadString(ASection, cParameter_CallSeconds, "")), 0),
                    StrToIntDef(Trim(AIniFile.ReadString(ASection, cParameter_LongCallSeconds, "")), 0),
                    StrToIntDef(Trim(AIniFile.ReadString(ASection, cParameter_ProbeSeconds, "")), 0));
}

void ReadCommonSettings(TDatabaseServiceConnector& C, const TCustomIniFile& AIniFile, const std::string& ASection) {
  C.DBLocation = AIniFile.ReadString(ASection, cParameter_DBLocation, "");
  C.DBUserID = AIniFile.ReadString(ASection, cParameter_DBUser, "");
  C.DBPassword = AIniFile.ReadString(ASection, cParameter_DBPassword, "");
  C.DBName = AIniFile.ReadString(ASection, cParameter_DBName, "");
  ReadCallBounds(AIniFile, ASection);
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
    LogDatabaseFailure(E, AContext);
}

namespace {

// The statements of a creation script, each with the object it makes.
struct TCreationStep {
  std::string Statement;
  TDataSource_AbstractDB::TCreatedObject Object;
};

std::vector<TCreationStep> ReadCreationScript(const std::string& AScriptPath) {
  TStringList script;
  script.LoadFromFile(AScriptPath);
  std::vector<TCreationStep> steps;
  for (;;) {
    std::string statement = TDataSource_AbstractDB::GetNextSQLCommand(script);
    if (statement.empty()) break;
    if (TDataSource_AbstractDB::IsVersionMarker(statement)) continue;
    TDataSource_AbstractDB::TCreatedObject object = TDataSource_AbstractDB::CreatedObjectOf(statement);
    steps.push_back({std::move(statement), std::move(object)});
  }
  return steps;
}

bool CreatedObjectExists(TDataConnection_AbstractDB& AConnection, const TDataSource_AbstractDB::TCreatedObject& AObject) {
  return AConnection.SchemaObjectExists(AObject.Kind, AObject.Name, AObject.Table);
}

// The objects of the schema table the store lacks: AResult fails and names them.
void RequireStoreSchema(TDataSource_AbstractDB& ASource, ZEN_Result& AResult) {
  const std::vector<std::string> missing = StoreSchemaObjectsMissing(SetUpStoreSchemaParts(ASource));
  if (missing.empty()) return;
  std::string list;
  for (const std::string& object : missing) AppendListItem(list, object);
  AResult.SetError("Database initialization failed.\nThe new store lacks its " + list +
                   ", which could not be made (see the server log).");
}

// What a store has of the creation script AScriptPath, and what it lacks made (see
// CompleteStoreCreation). AMade: whether the store has any object of the script (else
// nothing is made); AWhole: whether it had all of them. AResult fails when the store could
// not be looked at or an object could not be made.
void CompleteCreation(TDataSource_AbstractDB& ASource, const std::string& AScriptPath, bool& AMade, bool& AWhole,
                      ZEN_Result& AResult) {
  AResult.Clear();
  AMade = AWhole = false;
  const std::string prefix = "Database initialization script failed.\n";
  std::vector<TCreationStep> steps;
  std::unique_ptr<TDataConnection_Abstract> made;
  std::vector<bool> present;
  try {
    steps = ReadCreationScript(AScriptPath);
    made = ASource.CreateConnection();
    auto* db = made->Database();
    if (db && db->KeepsStoreSchema()) {
      // The catalogue listed once for every object of the script.
      TSchemaCatalogue catalogue(*db);
      for (const TCreationStep& step : steps) {
        present.push_back(step.Object.Known && catalogue.Exists(step.Object.Kind, step.Object.Name, step.Object.Table));
        AMade = AMade || present.back();
      }
    }
  } catch (const std::exception& e) {
    Logger().Error(e, "The store's objects could not be looked for");
    AResult.SetError(prefix + ClientFailureMessage(e));
    return;
  }
  AResult.Success = true;
  if (!AMade) return;
  // What the store lacks, in the script's order.
  std::vector<size_t> lacking;
  bool later = false;  // an object after the step is there
  for (size_t i = steps.size(); i-- > 0;) {
    if (!present[i] && (steps[i].Object.Known || !later)) lacking.insert(lacking.begin(), i);
    later = later || present[i];
  }
  AWhole = lacking.empty();
  if (AWhole) return;
  std::string list;
  for (const size_t i : lacking)
    AppendListItem(list, steps[i].Object.Known ? steps[i].Object.What + " " + steps[i].Object.Name
                                               : "statement " + IntToStr(static_cast<long long>(i + 1)));
  Logger().Info("---- The store was made in part only (its creation stopped before the end, or another server is "
                "making it): making what it lacks of its creation: " + list);
  TDataConnection_AbstractDB& db = SQLConnectionOf(*made);
  for (const size_t i : lacking) {
    std::string error;
    if (db.ExecuteStatement(steps[i].Statement, error)) continue;
    // Another server may have made it meanwhile.
    bool there = false;
    try {
      there = steps[i].Object.Known && CreatedObjectExists(db, steps[i].Object);
    } catch (const std::exception& e) {
      Logger().Error(e, "The store's objects could not be looked for");
    }
    if (there) continue;
    Logger().Error("Failed SQL statement: " + steps[i].Statement);
    AResult.SetError(prefix + error);
    return;
  }
}

// Makes the store whole: every table, view, index and trigger of the creation script
// AScriptPath, then every object of the store's schema table (SetUpStoreSchemaParts: its
// keys and indexes, row counts and their seeds, the record of the releases in progress), in
// the same start, so that the store is whole before its first request. A store without any
// object of the script is new: the script runs as a whole. A store with some was made by
// another server, or by a start stopped before its end (MySQL's statements each commit at
// once): what it has stays, and what it lacks is made in the script's order. A statement
// that makes no object the catalogue knows runs only when the creation had not got past it
// (no object after it is there). AResult fails when anything could not be made; what failed
// is in the log.
void CreateStore(TDataSource_AbstractDB& ASource, const std::string& AScriptPath, bool AUseTransaction,
                 ZEN_Result& AResult) {
  AResult.Clear();
  if (!FileExists(AScriptPath)) {
    AResult.SetError("Database initialization script missing.");
    return;
  }
  const TLongCallScope creation;
  bool made = false, whole = false;
  CompleteCreation(ASource, AScriptPath, made, whole, AResult);
  if (!AResult.Success) return;
  if (!made) {
    ASource.InitializeTables(AScriptPath, AUseTransaction, AResult);
    if (!AResult.Success) return;
  } else if (whole) {
    Logger().Info("---- The store's tables were made already (by another server): taken as they are");
  }
  RequireStoreSchema(ASource, AResult);
}

// The data source's own failure to connect (AMessage), raised while the engine's error is
// being handled: that error goes with it as its cause, so that a client is told what
// happened (the database unavailable, say) in the server's words rather than the engine's.
[[noreturn]] void RaiseConnectionFailure(const char* AMessage) {
  throw EDataConnectionFailure(AMessage, std::current_exception());
}

}  // namespace

void TDataSource_AbstractDB::CompleteStoreCreation(ZEN_Result& AResult) {
  AResult.Clear();
  const std::string name = CreationScriptName();
  if (name.empty() || !FileExists(ScriptFolder() + name)) {
    AResult.Success = true;
    return;
  }
  bool made = false, whole = false;
  CompleteCreation(*this, ScriptFolder() + name, made, whole, AResult);
}

namespace {

bool HoldsClientText(const TSqlCondition& ACondition) {
  if (ACondition.Kind() == TSqlCondition::TKind::ClientText) return true;
  for (const TSqlCondition& part : ACondition.Parts())
    if (HoldsClientText(part)) return true;
  return false;
}

// A connection of the kind C on a link that was never made.
template <class C>
std::unique_ptr<TDataConnection_AbstractDB> UnlinkedConnectionOf() {
  TDatabaseServiceConnector none;
  return std::make_unique<C>(none.CreateConnection());
}

}  // namespace

std::string TDataSource_AbstractDB::ClientFilterRefusal(TZEN_Class AObjectClass, const TSqlCondition& AFilter) {
  if (!HoldsClientText(AFilter)) return {};
  try {
    const TZEN_AdapterClass adapter = GetAdapterByClass(AObjectClass);
    std::unique_ptr<TDataConnection_AbstractDB> connection = UnlinkedConnection();
    if (!adapter || !connection) return {};
    std::string statement, error;
    TSQLParams params;
    if (connection->ComposeClientSelect(adapter, AObjectClass, AFilter, 0, 0, false, statement, params, error))
      return {};
    return error;
  } catch (const std::exception&) {
    return {};  // not to be told here: the read's own failure stands
  }
}

std::unique_ptr<TDataConnection_AbstractDB> TDataSource_MySql::UnlinkedConnection() const {
  return UnlinkedConnectionOf<TDataConnection_MySql>();
}
std::unique_ptr<TDataConnection_AbstractDB> TDataSource_Firebird::UnlinkedConnection() const {
  return UnlinkedConnectionOf<TDataConnection_Firebird>();
}
std::unique_ptr<TDataConnection_AbstractDB> TDataSource_MSSQL::UnlinkedConnection() const {
  return UnlinkedConnectionOf<TDataConnection_MSSQL>();
}
std::unique_ptr<TDataConnection_AbstractDB> TDataSource_Oracle::UnlinkedConnection() const {
  return UnlinkedConnectionOf<TDataConnection_Oracle>();
}

std::unique_ptr<TDataConnection_Abstract> TDataSource_MySql::CreateConnection() {
  std::unique_ptr<TDataConnection_Abstract> connection;
  try {
    connection = std::make_unique<TDataConnection_MySql>(FConnector->CreateConnection());
  } catch (const std::exception& e) {
    LogConnectionFailure(e, "TDataSource_MySql.CreateConnection");
    RaiseConnectionFailure("Invalid connection to MySQL.");
  }
  NoteDatabaseReached("TDataSource_MySql.CreateConnection");
  return connection;
}

bool TDataSource_MySql::CheckConnectionParameters() const {
  return !FConnector->DBLocation.empty() && !FConnector->DBName.empty() && !FConnector->DBUserID.empty() &&
         !FConnector->DBPassword.empty();
}

void TDataSource_MySql::TestConnection(ZEN_Result& AResult) {
  AResult.SetError("");
  if (!CheckConnectionParameters()) {
    AResult.SetError(IncompleteSettingsText("Invalid connection to MySQL.", *FConnector, true));
    return;
  }
  TestByConnecting([this] { return CreateConnection(); }, AResult, "Invalid connection to MySQL.");
}

void TDataSource_MySql::Initialize(ZEN_Result& AResult) {
  AResult.SetError("");
  if (!CheckConnectionParameters()) {
    AResult.SetError(IncompleteSettingsText("Invalid connection to MySQL.", *FConnector, true));
    return;
  }
  // The database itself, on a connection to the server without a database.
  const std::string name = FConnector->DBName;
  bool created = false;
  std::string error;
  FConnector->DBName.clear();
  try {
    std::unique_ptr<TDataConnection_Abstract> conn = CreateConnection();
    TDataConnection_AbstractDB& db = SQLConnectionOf(*conn);
    created = db.ExecuteStatement("CREATE DATABASE IF NOT EXISTS " + FConnector->GetSQLID(name) + ";", error);
  } catch (const std::exception& e) {
    error = ExceptionMessage(e);
  }
  FConnector->DBName = name;
  if (!created) {
    AResult.SetError("Failed to create MySQL database.\n" + error);
    return;
  }
  // The tables, by one server at a time: two servers started at once on an empty store
  // would otherwise both run the script (its DDL commits at once), and the second would
  // fail on the first's tables. The one that takes the store's lock makes them; the other
  // waits for it (at most cStoreCreationWait seconds) and then takes the store as made.
  // The lock is named by the database, so stores on one server do not wait for each other.
  constexpr int cStoreCreationWait = 120;
  std::unique_ptr<TDataConnection_Abstract> lockHolder;
  TDataConnection_AbstractDB* lock = nullptr;
  try {
    lockHolder = CreateConnection();
    lock = &SQLConnectionOf(*lockHolder);
    std::unique_ptr<TAnyDBRecordset> take = lock->GetRecordSet(
        "SELECT GET_LOCK(CONCAT('quarn_create_', MD5(DATABASE())), " + std::to_string(cStoreCreationWait) + ")",
        false);
    take->Open();
    const bool taken = !take->Eof() && !take->Fields(0)->IsNull() && take->Fields(0)->AsInteger() == 1;
    take->Close();
    if (!taken) {
      AResult.SetError("Failed to create MySQL database.\nAnother server has been creating the store's tables for " +
                       std::to_string(cStoreCreationWait) + " seconds; start this one again when it is done.");
      return;
    }
    CreateStore(*this, ScriptFolder() + "MySQL_CreateTables.sql", true, AResult);
  } catch (const std::exception& e) {
    Logger().Error(e, "TDataSource_MySql.Initialize");
    AResult.SetError("Failed to create MySQL database.\n" + ClientFailureMessage(e));
  }
  // A lock left with a pooled session would hold back every later creation; a session that
  // is gone has released it.
  if (lock) {
    std::string released;
    if (!lock->ExecuteStatement("DO RELEASE_LOCK(CONCAT('quarn_create_', MD5(DATABASE())))", released))
      Logger().Warn("The lock of the store's creation could not be released: " + released);
  }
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

std::string TDataSource_Firebird::EmbeddedStoreFolder() const { return ExtractFileDir(FDatabasePath); }

void TDataSource_Firebird::LetIdleAttachmentsGo() { DetachPooledAttachments(); }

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
  std::unique_ptr<TDataConnection_Abstract> connection;
  try {
    connection = std::make_unique<TDataConnection_Firebird>(FConnector->CreateConnection());
  } catch (const std::exception& e) {
    LogConnectionFailure(e, "TDataSource_Firebird.CreateConnection");
    RaiseConnectionFailure("Invalid connection to Firebird.");
  }
  NoteDatabaseReached("TDataSource_Firebird.CreateConnection");
  return connection;
}

void TDataSource_Firebird::TestConnection(ZEN_Result& AResult) {
  AResult.SetError("");
  if (FDatabasePath.empty()) {
    AResult.SetError("Invalid connection to Firebird. The data source's settings lack " +
                     std::string(cParameter_DatabaseFile) + ".");
    return;
  }
  if (!FileExists(FDatabasePath)) {
    AResult.SetError("Invalid connection to Firebird. The database file that " + std::string(cParameter_DatabaseFile) +
                     " names does not exist.");
    return;
  }
  TestByConnecting([this] { return CreateConnection(); }, AResult, "Invalid connection to Firebird.");
}

namespace {

// The seconds a start waits for another one making the same embedded store.
constexpr int cFirebirdCreationWait = 120;

// The lock of the creation of the embedded stores of one folder, across processes (flock on
// the folder; a process that ends, killed or not, lets it go). Taken: whether it was got
// within cFirebirdCreationWait seconds.
class TStoreFolderLock {
 public:
  explicit TStoreFolderLock(const std::string& AFolder)
      : FHandle(::open(AFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (FHandle < 0) return;
    for (int i = 0; i < cFirebirdCreationWait * 10; ++i) {
      if (::flock(FHandle, LOCK_EX | LOCK_NB) == 0) {
        FTaken = true;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) return;
      ::usleep(100 * 1000);
    }
  }
  ~TStoreFolderLock() {
    if (FHandle >= 0) ::close(FHandle);  // lets the lock go
  }
  TStoreFolderLock(const TStoreFolderLock&) = delete;
  TStoreFolderLock& operator=(const TStoreFolderLock&) = delete;
  bool Taken() const { return FTaken; }

 private:
  int FHandle;
  bool FTaken = false;
};

}  // namespace

void TDataSource_Firebird::Initialize(ZEN_Result& AResult) {
  AResult.SetError("");
  if (FDatabasePath.empty()) SetDatabaseFile(std::string(cDefaultFirebirdDatabaseFile));
  const std::string script = ScriptFolder() + "Firebird_CreateTables.sql";
  const std::string folder = ExtractFileDir(FDatabasePath);
  // Below the data folder the store's folder is reached without following a link: one that
  // another account left where the folder is made is refused, and no store is made or
  // opened through it.
  TFolderFault fault = TFolderFault::None;
  if (!OpenFolderBelowTop(folder, 0700, &fault).Valid() && fault != TFolderFault::None) {
    AResult.SetError("Failed to create embedded Firebird database.\nThe store's folder " + folder + " is " +
                     std::string(FolderFaultText(fault)) + ": nothing was made there.");
    return;
  }
  bool made = false;
  try {
    // The store's folder and file are its account's alone, whatever the template's mode and
    // the process's umask.
    made = !FolderExists(folder) && ForceDirectories(folder);
    if (made) ::chmod(folder.c_str(), 0700);
  } catch (const std::exception& e) {
    Logger().Error(e, "TDataSource_Firebird.Initialize");
  }
  // One start at a time makes or completes the stores of a folder: another one still at
  // work is waited for, and its store then taken as it left it.
  const TStoreFolderLock creating(folder);
  if (!creating.Taken()) {
    AResult.SetError("Failed to create embedded Firebird database.\nAnother server has been creating the store for " +
                     std::to_string(cFirebirdCreationWait) + " seconds; start this one again when it is done.");
    return;
  }
  // The copies of the template that starts stopped before their end (killed) left beside the
  // store: under the folder's lock no start is at work on one, so they go.
  RemoveWorkFilesLeft(folder, 0, ExtractFileName(FDatabasePath));
  if (FileExists(FDatabasePath)) {
    TestConnection(AResult);
    if (AResult.Success) CreateStore(*this, script, false, AResult);
    return;
  }
  // A new store: the template copied next to its place, the schema made in the copy, and
  // the copy renamed into place only when complete. A failure leaves no file behind.
  const std::string templ = IncludeTrailingPathDelimiter(GetPrivateFolder()) + std::string(cFirebirdTemplateFile);
  const std::string temp = WorkFileNameBeside(FDatabasePath);
  bool copied = false;
  try {
    // The copy is made in a folder whose new files are written in place, so that on a
    // copy-on-write volume the engine's page writes never need new space (KeepWritesInPlace).
    if (FolderExists(folder) && !KeepWritesInPlace(folder))
      Logger().Warn("The folder " + folder + " could not be marked to have its files written in place: on a full "
                    "copy-on-write volume the store's page writes may fail");
    // Whole and flushed, or no file at all (CopyFileWhole); 0600 whatever the umask.
    if (FileExists(templ) && (made || FolderExists(folder))) {
      CopyFileWhole(templ, temp, 0600);
      copied = ::chmod(temp.c_str(), 0600) == 0;
    }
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
  if (AResult.Success) CreateStore(*this, script, false, AResult);
  PointConnectorAt(finalPath);
  if (!AResult.Success) {
    DeleteFile(temp);
    return;
  }
  // RenameIfAbsent refuses when a file appeared at the place meanwhile (a server that does
  // not take the folder's lock): never replace a store. One made at the same time is
  // completed as a store found there is.
  if (RenameIfAbsent(temp, finalPath)) return;
  const bool appeared = errno == EEXIST;
  DeleteFile(temp);
  if (appeared) TestConnection(AResult);
  if (!appeared || !AResult.Success)
    AResult.SetError("Failed to create embedded Firebird database.");
  else
    CreateStore(*this, script, false, AResult);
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
  std::unique_ptr<TDataConnection_Abstract> connection;
  try {
    connection = std::make_unique<TDataConnection_MSSQL>(FConnector->CreateConnection());
  } catch (const std::exception& e) {
    LogConnectionFailure(e, "TDataSource_MsSql.CreateConnection");
    RaiseConnectionFailure("Invalid connection to MSSQL.");
  }
  NoteDatabaseReached("TDataSource_MsSql.CreateConnection");
  return connection;
}

bool TDataSource_MSSQL::CheckConnectionParameters() const {
  return !FConnector->DBLocation.empty() && !FConnector->DBName.empty() && !FConnector->DBUserID.empty() &&
         !FConnector->DBPassword.empty();
}

void TDataSource_MSSQL::TestConnection(ZEN_Result& AResult) {
  AResult.SetError("");
  if (!CheckConnectionParameters()) {
    AResult.SetError(IncompleteSettingsText("Invalid connection to MSSQL.", *FConnector, true));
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
  ReadCallBounds(AIniFile, ASection);
}

std::unique_ptr<TDataConnection_Abstract> TDataSource_Oracle::CreateConnection() {
  std::unique_ptr<TDataConnection_Abstract> connection;
  try {
    connection = std::make_unique<TDataConnection_Oracle>(FConnector->CreateConnection());
  } catch (const std::exception& e) {
    LogConnectionFailure(e, "TDataSource_Oracle.CreateConnection");
    RaiseConnectionFailure("Invalid connection to Oracle.");
  }
  NoteDatabaseReached("TDataSource_Oracle.CreateConnection");
  return connection;
}

bool TDataSource_Oracle::CheckConnectionParameters() const {
  return !FConnector->DBName.empty() && !FConnector->DBUserID.empty() && !FConnector->DBPassword.empty();
}

void TDataSource_Oracle::TestConnection(ZEN_Result& AResult) {
  AResult.SetError("");
  if (!CheckConnectionParameters()) {
    AResult.SetError(IncompleteSettingsText("Invalid connection to Oracle.", *FConnector, false));
    return;
  }
  TestByConnecting([this] { return CreateConnection(); }, AResult, "Invalid connection to Oracle.");
}

void TDataSource_Oracle::Initialize(ZEN_Result& AResult) { RefuseSchemaScript(AResult, "Oracle", false); }

void TDataSource_Oracle::Upgrade(const std::string&, ZEN_Result& AResult) { RefuseSchemaScript(AResult, "Oracle", true); }

}  // namespace quarn
