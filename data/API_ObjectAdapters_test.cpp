// Tests of the object adapters and their registry: the columns each adapter writes and
// reads, the conversions of its values, and that the schema scripts provide every column.
#include "data/API_ObjectAdapters.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "base/BaseNames.h"
#include "base/CommonUtils.h"
#include "data/UniqueKeys.h"
#include "data/zen_DataSource.h"
#include "tests/support/BuildPaths.h"

#ifndef QUARN_INIT_SCRIPT_DIR
#error "QUARN_INIT_SCRIPT_DIR names the folder of the schema scripts"
#endif

namespace quarn {
namespace {

// ---------------------------------------------------------------------------------------
// A record set without engine: fields with given values, parameters that record what is
// bound.

class TFakeField : public TAnyDBField {
 public:
  // The field owns its value as the same variant the engine classes pass around. The typed getters
  // below convert it on each call through the DBValueTo functions, so a test that reads through an
  // adapter exercises those conversions too.
  TFakeField(TAnyDBRecordset* rs, const std::string& name, TDBValue v) : TAnyDBField(rs, name), V(std::move(v)) {}
  TDBValue GetProperty_Value() override { return V; }
  void SetProperty_Value(const TDBValue& value) override { V = value; }
  std::string GetProperty_AsString() override { return DBValueToString(V); }
  void SetProperty_AsString(const std::string& value) override { V = value; }
  // Narrows from 64 to 32 bits, so test values for integer columns have to fit in int32_t.
  int32_t GetProperty_AsInteger() override { return static_cast<int32_t>(DBValueToInt64(V)); }
  TDateTime GetProperty_AsDateTime() override { return DBValueToDateTime(V); }
  bool GetProperty_IsNull() override { return DBValueIsNull(V); }
  TDBValue V;
};

// Keeps the last value bound to it. Each setter stores a different kind of value in V, so
// comparing V with a TDBValue shows both what an adapter bound and through which type it did so.
class TFakeParam : public TAnyDBParameter {
 public:
  TFakeParam(TAnyDBRecordset* rs, const std::string& name) : TAnyDBParameter(rs, name) {}
  void SetProperty_AsString(const std::string& value) override { V = value; }
  // Integers are widened to int64_t, the form in which the expectations below have to be written,
  // as in TDBValue(int64_t{1}).
  void SetProperty_AsInteger(int32_t value) override { V = int64_t{value}; }
  void SetProperty_AsDateTime(TDateTime value) override { V = TDBDateTime{value}; }
  // Only true changes the value. Passing false leaves V as it was, because the setter that
  // supplies the real value replaces it anyway.
  void SetProperty_IsNull(bool value) override {
    if (value) V = std::monostate{};
  }
  // Takes the whole stream, wherever its position stood: the size fixes the buffer and the seek
  // rewinds before the read. The content ends up in V as a plain string, so blob and string
  // bindings compare alike and AsBlob alone tells them apart.
  void LoadFromStream(TStream& s) override {
    std::string data(static_cast<size_t>(s.GetSize()), '\0');
    s.Seek(0, TSeekOrigin::soBeginning);
    s.Read(data.data(), static_cast<int64_t>(data.size()));
    V = data;
    AsBlob = true;
  }
  TDBValue V;
  // Set by LoadFromStream and not cleared by the other setters, so a test that looks at it needs a
  // new record set for each binding.
  bool AsBlob = false;
};

// Fills the inherited field and parameter lists directly, so the adapters work on it through the
// ordinary TAnyDBRecordset interface. A reading test calls AddField and then ImportFromRecordSet;
// a writing test calls AddParams and then SetParameters, and looks at the result with Param.
class TFakeRecordset : public TAnyDBRecordset {
 public:
  // The provider goes to the base class. LongTextIsABlobOnOracleOnly passes different connections
  // here to change how an adapter binds long text; the other tests leave it null.
  explicit TFakeRecordset(TObject* provider = nullptr) : TAnyDBRecordset(nullptr, provider, "", "", false) {}
  void AddField(const std::string& name, TDBValue v) { fFields.Add(new TFakeField(this, name, std::move(v))); }
  // Expects the parameter names from GetFieldsAndParameters, so the record set has just the
  // parameters that the statement built from those names would have.
  void AddParams(const TStringList& names) {
    for (int i = 0; i < names.Count(); ++i) fParams.Add(new TFakeParam(this, names[i]));
  }
  // The downcast holds because AddParams is what fills fParams here, and it creates nothing but
  // TFakeParam objects.
  TFakeParam& Param(const std::string& name) { return static_cast<TFakeParam&>(ParamByName(name)); }
};

// The registry of the default adapters, installed for every test of this program.
class AdapterEnvironment : public ::testing::Environment {
 public:
  // Creating the manager also makes it the installed one that the free function GetAdapterByClass
  // consults, so the tests can use either way of looking up.
  void SetUp() override {
    Manager = std::make_unique<TObjectAdapterManager>();
    RegisterDefaultAdapters(*Manager);
  }
  // Frees the registry after the last test, while the program is still running normally, instead
  // of leaving it to the destruction of the environment object.
  void TearDown() override { Manager.reset(); }
  std::unique_ptr<TObjectAdapterManager> Manager;
};
// The initializer runs before the tests start, which is when googletest needs to know its
// environments. Googletest takes ownership of the object, so gEnv is only a view of it and must
// not be deleted. The cast restores the derived type, since the registration returns a base
// pointer.
AdapterEnvironment* gEnv =
    static_cast<AdapterEnvironment*>(::testing::AddGlobalTestEnvironment(new AdapterEnvironment));

// Copies the list into a vector so that one EXPECT_EQ compares content and order together and
// prints both sides on a mismatch.
std::vector<std::string> Names(const TStringList& l) {
  std::vector<std::string> r;
  for (int i = 0; i < l.Count(); ++i) r.push_back(l[i]);
  return r;
}

// ---------------------------------------------------------------------------------------
// Registry.

TEST(AdapterRegistry, HoldsTheThirtyFourAdaptersByClassName) {
  TObjectAdapterManager& m = *gEnv->Manager;
  // Both numbers must agree: registering a class name twice replaces the entry without adding one,
  // so 34 adapters giving 34 entries also shows that no two of them share a class name.
  ASSERT_EQ(DefaultAdapters().size(), 34u);
  EXPECT_EQ(m.Count(), 34);
  for (TZEN_AdapterClass a : DefaultAdapters()) {
    EXPECT_EQ(m.GetAdapterByClassName(a->GetAPIClass()->ClassName()), a) << a->ClassName();
    EXPECT_EQ(GetAdapterByClass(a->GetAPIClass()), a) << a->ClassName();  // the installed lookup
  }
  // Name order, and ignoring case.
  for (int i = 1; i < m.Count(); ++i)
    EXPECT_LT(CompareText(m.GetAdapter(i - 1)->GetAPIClass()->ClassName(), m.GetAdapter(i)->GetAPIClass()->ClassName()), 0);
  // The registered name is ZEN_Folder; the lower-case spelling has to find the same instance.
  EXPECT_EQ(m.GetAdapterByClassName("zen_folder"), ZEN_FolderAdapter::Instance());
}

// Each lookup must raise an Exception with exactly the given text. With 34 adapters registered the
// valid indexes are 0 to 33, so -1 and 34 are the nearest values outside on either side.
TEST(AdapterRegistry, Failures) {
  TObjectAdapterManager& m = *gEnv->Manager;
  struct Case {
    // The call is wrapped so that it runs inside the try block of the loop, not while the table of
    // cases is being built.
    std::function<void()> Call;
    std::string Message;
  };
  const std::vector<Case> cases = {
      {[&] { m.GetAdapterByClassName("ZEN_Unknown"); }, "Adapter for class ZEN_Unknown not found"},
      // A subclass without its own registration does not find its base's adapter.
      {[&] { m.GetAdapterByClass(ZEN_Facet::Descriptor()); }, "Adapter for class ZEN_Facet not found"},
      {[&] { GetAdapterByClass(ZEN_Facet::Descriptor()); }, "Adapter for class ZEN_Facet not found"},
      {[&] { m.GetAdapter(-1); }, "List index out of bounds"},
      {[&] { m.GetAdapter(34); }, "List index out of bounds"},
  };
  for (const Case& c : cases) {
    try {
      c.Call();
      // Reached only if the call returned normally. An exception of another type is not caught
      // here and leaves the test body, which fails the test as well.
      ADD_FAILURE() << "no exception for " << c.Message;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
}

TEST(AdapterRegistry, LastRegistrationWinsAndLookupFollowsTheLiveRegistry) {
  {
    // Its lifetime is the point of the enclosing block: construction installs it over the registry
    // of the environment, and its destruction at the closing brace puts that one back.
    TObjectAdapterManager local;
    local.AddAdapter(ZEN_FolderAdapter::Instance());
    local.AddAdapter(ZEN_LanguageAdapter::Instance());
    EXPECT_EQ(local.Count(), 2);
    // A second adapter for ZEN_Folder replaces the first without a new entry.
    local.AddAdapter(ZEN_MoveFolderAdapter::Instance());  // ZEN_MoveFolder: a new name
    EXPECT_EQ(local.Count(), 3);
    // ZEN_Folder is registered for the second time here, so the count stays at 3.
    local.AddAdapter(ZEN_FolderAdapter::Instance());
    EXPECT_EQ(local.Count(), 3);
    EXPECT_EQ(InstalledAdapterManager(), &local);
    // ZEN_Item is known to the environment's registry but not to the local one. The exception
    // shows that a lookup does not fall back to the registry underneath.
    EXPECT_THROW(GetAdapterByClass(ZEN_Item::Descriptor()), Exception);
  }
  // Freeing the local registry reinstalls the one before it.
  EXPECT_EQ(InstalledAdapterManager(), gEnv->Manager.get());
  EXPECT_EQ(GetAdapterByClass(ZEN_Item::Descriptor()), ZEN_ItemAdapter::Instance());
}

// Reading and writing may use different names: View is what an adapter selects from and Table is
// what it inserts into or updates. ZEN_ItemRevision, for example, is read through
// ZEN_ItemRevisionEx.
TEST(AdapterRegistry, TablesOfTheSchema) {
  struct Case {
    TZEN_AdapterClass Adapter;
    // An empty Table marks an adapter that writes nothing, like that of ZEN_ItemInfo, for which
    // the next test expects no columns at all.
    std::string View, Table;
    // Tells whether an update may write the HRID column. The item revisions have false here, and
    // their update list in the next test has no HRID.
    bool HRIDUpdate;
    TZEN_Class Class;
  };
  // Several classes may map to one table: the adapters of ZEN_NonSharedItem and ZEN_MoveItem both
  // name ZEN_Item, so the class, not the table, identifies an adapter.
  const std::vector<Case> cases = {
      {ZEN_ItemRevisionAdapter::Instance(), "ZEN_ItemRevisionEx", "ZEN_ItemRevision", false, ZEN_ItemRevision::Descriptor()},
      {ZEN_ComponentAdapter::Instance(), "ZEN_ComponentExt", "ZEN_Component", true, ZEN_Component::Descriptor()},
      {ZEN_ItemInfoAdapter::Instance(), "ZEN_ItemInfo", "", true, ZEN_ItemInfo::Descriptor()},
      {ZEN_SharedDataFolderAdapter::Instance(), "ZEN_DataFolder", "ZEN_DataFolder", true,
       ZEN_SharedDataFolder::Descriptor()},
      {ZEN_NonSharedItemAdapter::Instance(), "ZEN_Item", "ZEN_Item", false, ZEN_NonSharedItem::Descriptor()},
      {ZEN_MoveFolderAdapter::Instance(), "ZEN_Folder", "ZEN_Folder", false, ZEN_MoveFolder::Descriptor()},
      {ZEN_MoveItemAdapter::Instance(), "ZEN_Item", "ZEN_Item", false, ZEN_MoveItem::Descriptor()},
      {ZEN_AsyncScriptTaskAdapter::Instance(), "ZEN_AsyncScriptTask", "ZEN_AsyncScriptTask", false,
       ZEN_AsyncScriptTask::Descriptor()},
      {ZEN_AcquisitionPointerAdapter::Instance(), "ZEN_AcquisitionPointer", "ZEN_AcquisitionPointer", true,
       ZEN_AcquisitionPointer::Descriptor()},
      {ZEN_ObjectAdapter::Instance(), "", "", true, ZEN_Object::Descriptor()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.Adapter->GetTableName(), c.View) << c.Adapter->ClassName();
    EXPECT_EQ(c.Adapter->UpdateTableName(), c.Table) << c.Adapter->ClassName();
    EXPECT_EQ(c.Adapter->AllowHRIDUpdate(), c.HRIDUpdate) << c.Adapter->ClassName();
    EXPECT_EQ(c.Adapter->GetAPIClass(), c.Class) << c.Adapter->ClassName();
  }
}

// ---------------------------------------------------------------------------------------
// Columns written.

TEST(AdapterColumns, WrittenOnInsertAndUpdate) {
  // The cases below hold plain pointers to these objects, so they are declared first and live
  // until the end of the test. Their contents do not matter, because only column names are
  // compared.
  ZEN_Language language;
  ZEN_Folder folder;
  ZEN_Item item;
  ZEN_Operation operation;
  ZEN_LifeCycleStateChange change;
  ZEN_ContentTypeLink link;
  ZEN_MoveFolder move;
  ZEN_ItemInfo info;
  ZEN_ItemRevision revision;
  struct Case {
    TZEN_AdapterClass Adapter;
    const ZEN_Object* Object;
    bool Insert;
    std::vector<std::string> Columns;
  };
  // The expected lists are in order, from the common columns to those of the class itself. For a
  // language an insert writes seven columns and an update four: GUID, CreatedAt and CreatedByGUID
  // are fixed at creation and drop out.
  const std::vector<Case> cases = {
      {ZEN_LanguageAdapter::Instance(), &language, true,
       {"GUID", "CreatedAt", "CreatedByGUID", "HRID", "LastModifiedAt", "LastModifiedByGUID", "Description"}},
      {ZEN_LanguageAdapter::Instance(), &language, false, {"HRID", "LastModifiedAt", "LastModifiedByGUID", "Description"}},
      // Shareable: SharingControl after the common columns.
      {ZEN_FolderAdapter::Instance(), &folder, false,
       {"HRID", "LastModifiedAt", "LastModifiedByGUID", "SharingControl", "Description", "SharedName", "FolderTypeGUID",
        "ParentFolderGUID", "Attributes"}},
      // Items: no HRID on update, the owner columns on insert only.
      {ZEN_ItemAdapter::Instance(), &item, true,
       {"GUID", "CreatedAt", "CreatedByGUID", "HRID", "LastModifiedAt", "LastModifiedByGUID", "SharingControl",
        "LifeCycleDefinitionGUID", "RevisionNamingSchemeGUID", "ContentTypeGUID", "Description", "FolderGUID"}},
      {ZEN_ItemAdapter::Instance(), &item, false,
       {"LastModifiedAt", "LastModifiedByGUID", "SharingControl", "Description", "FolderGUID"}},
      // Access-rights adapters store no SharingControl.
      {ZEN_OperationAdapter::Instance(), &operation, false,
       {"HRID", "LastModifiedAt", "LastModifiedByGUID", "Description", "SharedName", "ParentOperationGUID",
        "Attributes"}},
      {ZEN_LifeCycleStateChangeAdapter::Instance(), &change, false, {"HRID", "LastModifiedAt", "LastModifiedByGUID"}},
      {ZEN_ContentTypeLinkAdapter::Instance(), &link, false, {"HRID", "LastModifiedAt", "LastModifiedByGUID"}},
      {ZEN_MoveFolderAdapter::Instance(), &move, false, {"LastModifiedAt", "LastModifiedByGUID", "ParentFolderGUID"}},
      {ZEN_ItemInfoAdapter::Instance(), &info, true, {}},
      {ZEN_ItemInfoAdapter::Instance(), &info, false, {}},
      {ZEN_ItemRevisionAdapter::Instance(), &revision, false,
       {"LastModifiedAt", "LastModifiedByGUID", "SharingControl", "AncestorItemRevisionGUID", "Description", "Comment",
        "LifeCycleStateGUID", "ReleaseDate", "IsPayloadShared"}},
      // An object of another class gets only what the base levels write for it.
      {ZEN_LanguageAdapter::Instance(), &folder, true,
       {"GUID", "CreatedAt", "CreatedByGUID", "HRID", "LastModifiedAt", "LastModifiedByGUID"}},
      {ZEN_FolderAdapter::Instance(), &item, false, {"HRID", "LastModifiedAt", "LastModifiedByGUID", "SharingControl"}},
  };
  for (const Case& c : cases) {
    TStringList fields, params;
    c.Adapter->GetFieldsAndParameters(*c.Object, fields, params, c.Insert);
    EXPECT_EQ(Names(fields), c.Columns) << c.Adapter->ClassName() << (c.Insert ? " insert" : " update");
    // An assertion, because the loop after it uses one index for both lists and would run past the
    // end of params if that were shorter.
    ASSERT_EQ(params.Count(), fields.Count());
    // A parameter is named after its column with a leading p, so HRID is bound as pHRID. The later
    // tests rely on this rule when they look parameters up by name.
    for (int i = 0; i < fields.Count(); ++i) EXPECT_EQ(params[i], "p" + fields[i]);
  }
}

// Builds the parameter names and then binds the values, in the order in which a statement is
// prepared. Both calls must get the same insert flag; otherwise SetParameters would look for
// parameters that the list does not contain.
TEST(AdapterColumns, BindsValuesByType) {
  ZEN_ItemRevision r;
  r.GUID = "0F0E0D0C-0B0A-0908-0706-050403020100";
  r.HRID = "ITEM-1-A.1";
  r.CreatedAt = EncodeDateTime(2020, 5, 6, 7, 8, 9, 10);
  r.RevisionIdLevels.Add("A");
  r.RevisionIdLevels.Add("B");
  r.RevisionIdLevels.Add("C");
  // The first separator is empty on purpose, to show what the joined text looks like when a list
  // starts with an empty item.
  r.RevisionIdSeparators.Add("");
  r.RevisionIdSeparators.Add(".");
  r.IsPayloadShared = true;
  r.SharingControl = cSharingControl_Collaborators;
  TStringList fields, params;
  ZEN_ItemRevisionAdapter::Instance()->GetFieldsAndParameters(r, fields, params, true);
  TFakeRecordset rs;
  rs.AddParams(params);
  ZEN_ItemRevisionAdapter::Instance()->SetParameters(r, rs, true);
  EXPECT_EQ(rs.Param("pGUID").V, TDBValue(r.GUID));
  EXPECT_EQ(rs.Param("pCreatedAt").V, TDBValue(TDBDateTime{r.CreatedAt}));
  // The items of a list are stored in one text column, joined with a vertical bar.
  EXPECT_EQ(rs.Param("pRevisionIdLevels").V, TDBValue(std::string("A|B|C")));
  EXPECT_EQ(rs.Param("pRevisionIdSeparators").V, TDBValue(std::string(".")));  // empty items before the first skipped
  // Booleans are stored as text, so the expected value is the string 1 and not an integer.
  EXPECT_EQ(rs.Param("pIsPayloadShared").V, TDBValue(std::string("1")));
  EXPECT_EQ(rs.Param("pSharingControl").V, TDBValue(int64_t{1}));
  // An unset release date is bound as null.
  EXPECT_TRUE(DBValueIsNull(rs.Param("pReleaseDate").V));
  r.ReleaseDate = EncodeDate(2021, 1, 2);
  // Binds into the same record set again, so the null left by the first call has to be replaced by
  // the date.
  ZEN_ItemRevisionAdapter::Instance()->SetParameters(r, rs, true);
  EXPECT_EQ(rs.Param("pReleaseDate").V, TDBValue(TDBDateTime{r.ReleaseDate}));

  // A parameter the statement does not have raises.
  TFakeRecordset missing;
  // The record set has no parameters at all, so binding cannot succeed for any column.
  EXPECT_THROW(ZEN_ItemRevisionAdapter::Instance()->SetParameters(r, missing, true), Exception);
}

TEST(AdapterColumns, LongTextIsABlobOnOracleOnly) {
  ZEN_ItemRevisionLink link;
  // The text is 5003 characters long, and the distinct ending makes a cut at the tail visible in
  // the comparison below.
  link.Data = std::string(5000, 'x') + "end";
  ZEN_AsyncScriptTask task;
  task.Status = atsFinished;
  task.ScriptResult = "result text";
  TDatabaseServiceConnector connector;
  // The three cases differ only in the provider of the record set, so any difference in binding
  // comes from it. A record set without provider is expected to bind like MySQL.
  TDataConnection_Oracle oracle(connector.CreateConnection());
  TDataConnection_MySql mysql(connector.CreateConnection());
  struct Case {
    TObject* Provider;
    bool Blob;
  };
  for (const Case& c : std::vector<Case>{{&oracle, true}, {&mysql, false}, {nullptr, false}}) {
    TStringList fields, params;
    ZEN_ItemRevisionLinkAdapter::Instance()->GetFieldsAndParameters(link, fields, params, true);
    TFakeRecordset rs(c.Provider);
    rs.AddParams(params);
    ZEN_ItemRevisionLinkAdapter::Instance()->SetParameters(link, rs, true);
    EXPECT_EQ(rs.Param("pData").AsBlob, c.Blob);
    // The value must be complete whichever way it travelled, as one string or through the stream.
    EXPECT_EQ(rs.Param("pData").V, TDBValue(link.Data));
    // An ordinary GUID column of the same object is bound as a string even on Oracle, so the
    // choice is made per column.
    EXPECT_FALSE(rs.Param("pChildItemRevisionGUID").AsBlob);

    TStringList f2, p2;
    ZEN_AsyncScriptTaskAdapter::Instance()->GetFieldsAndParameters(task, f2, p2, false);
    TFakeRecordset rs2(c.Provider);
    rs2.AddParams(p2);
    ZEN_AsyncScriptTaskAdapter::Instance()->SetParameters(task, rs2, false);
    EXPECT_EQ(rs2.Param("pStatus").V, TDBValue(int64_t{1}));  // the ordinal
    // The script result has only 11 characters and still goes as a blob on Oracle: the column
    // decides, not the length of the value.
    EXPECT_EQ(rs2.Param("pScriptResult").AsBlob, c.Blob);
  }
}

// ---------------------------------------------------------------------------------------
// Reading.

TEST(AdapterColumns, ReadsBooleansListsAndComputedColumns) {
  struct Case {
    TDBValue Stored;
    bool Expected;
  };
  // Y, 1 and TRUE count as true, the last in either case. Everything else tried here reads as
  // false, null included, even values such as T, yes and -1 that might look true.
  const std::vector<Case> booleans = {
      {std::string("Y"), true},  {std::string("TRUE"), true}, {std::string("true"), true},
      {std::string("1"), true},  {std::string("T"), false},   {std::string("yes"), false},
      {std::string("-1"), false}, {std::string("0"), false},  {std::monostate{}, false},
  };
  for (const Case& c : booleans) {
    TFakeRecordset rs;
    // Every column the adapter reads has to be present, since a missing stored column raises. All
    // but the one under test get an empty text.
    for (const TAdapterColumn* col : ZEN_LifeCycleStateAdapter::Instance()->ReadColumns())
      rs.AddField(col->Name, std::string(col->Name) == "IsVisible" ? c.Stored : TDBValue(std::string("")));
    ZEN_LifeCycleState s;
    ZEN_LifeCycleStateAdapter::Instance()->ImportFromRecordSet(s, rs);
    EXPECT_EQ(static_cast<bool>(s.IsVisible), c.Expected) << DBValueToString(c.Stored);
  }

  // A shareable object read without the computed columns (a plain read) keeps its
  // defaults for them; with them it takes them.
  for (bool computed : {false, true}) {
    TFakeRecordset rs;
    for (const TAdapterColumn* col : ZEN_FolderAdapter::Instance()->ReadColumns()) {
      // Leaves the computed columns out, as a plain read would; the second pass adds them
      // separately below.
      if (col->Write == acwComputed) continue;
      rs.AddField(col->Name, std::string(col->Name) == "SharingControl" ? TDBValue(int64_t{1}) : TDBValue(std::string("v")));
    }
    // The values 5 and 1 differ from the defaults 0 and false, so the checks can tell a column
    // that was read from one that was skipped.
    if (computed) {
      rs.AddField("AccessRights", int64_t{5});
      rs.AddField("IsShared", int64_t{1});
    }
    ZEN_Folder f;
    ZEN_FolderAdapter::Instance()->ImportFromRecordSet(f, rs);
    EXPECT_EQ(f.SharingControl, 1);
    EXPECT_EQ(f.AccessRights, computed ? 5 : 0);
    EXPECT_EQ(static_cast<bool>(f.IsShared), computed);
    EXPECT_EQ(f.Description, "v");
  }

  // Stored columns the view must supply: a missing one raises.
  TFakeRecordset incomplete;
  // Only GUID is there; the other stored columns of a language, such as HRID, are missing.
  incomplete.AddField("GUID", std::string("g"));
  ZEN_Language l;
  EXPECT_THROW(ZEN_LanguageAdapter::Instance()->ImportFromRecordSet(l, incomplete), Exception);

  // Lists and the renamed columns of revisions.
  TFakeRecordset rs;
  for (const TAdapterColumn* col : ZEN_ItemRevisionAdapter::Instance()->ReadColumns()) {
    const std::string n = col->Name;
    if (col->Write == acwComputed) continue;
    if (n == "RevisionIdLevels")
      rs.AddField(n, std::string("A|B|C"));
    else if (n == "SOURCEQUARN" || n == "SOURCEGUID")
      rs.AddField(n, "src-" + n);
    else if (n == "ReleaseDate")
      rs.AddField(n, std::monostate{});
    else if (n == "SharingControl")
      rs.AddField(n, int64_t{0});
    else
      rs.AddField(n, std::string(""));
  }
  ZEN_ItemRevision r;
  ZEN_ItemRevisionAdapter::Instance()->ImportFromRecordSet(r, rs);
  // Stops the test if the list was split wrongly, before the item at index 2 is asked for.
  ASSERT_EQ(r.RevisionIdLevels.Count(), 3);
  EXPECT_EQ(r.RevisionIdLevels.GetItems(2), "C");
  // The column SOURCEQUARN fills the member SourceQuarnGUID. The two names differ, so giving each
  // source column its own text shows that they are not swapped.
  EXPECT_EQ(r.SourceQuarnGUID, "src-SOURCEQUARN");
  EXPECT_EQ(r.SourceGUID, "src-SOURCEGUID");
  // A null date reads as 0, the counterpart of BindsValuesByType, where an unset date is bound as
  // null.
  EXPECT_EQ(r.ReleaseDate, 0);
}

// A round trip: the component is written to parameters, its raw data is taken from there and put
// into a read record set, and a second component is filled from that. The nested revision and the
// symbols have to survive in that single text.
TEST(AdapterColumns, ComponentsStoreTheirRawData) {
  ZEN_Component c;
  c.GUID = "11111111-2222-3333-4444-555555555555";
  c.Revision->HRID = "CMP-001-A.1";
  c.Revision->Description = "resistor";
  auto* symbol = new ZEN_ItemRevision();
  symbol->HRID = "SYM-1";
  c.Symbols.Add(symbol);
  TStringList fields, params;
  ZEN_ComponentAdapter::Instance()->GetFieldsAndParameters(c, fields, params, true);
  // RawData comes after the other columns of the insert list.
  EXPECT_EQ(Names(fields).back(), "RawData");
  TFakeRecordset w;
  w.AddParams(params);
  ZEN_ComponentAdapter::Instance()->SetParameters(c, w, true);
  const std::string raw = DBValueToString(w.Param("pRawData").V);
  EXPECT_EQ(raw, c.ToRawData());

  TFakeRecordset r;
  // Apart from the raw data, the GUID, the state and the sharing value, the fields are empty. The
  // revision's HRID and the symbol found afterwards can therefore only come from the raw data.
  for (const TAdapterColumn* col : ZEN_ComponentAdapter::Instance()->ReadColumns()) {
    const std::string n = col->Name;
    if (col->Write == acwComputed) continue;
    if (n == "RawData")
      r.AddField(n, raw);
    else if (n == "LifeCycleStateGUID")
      r.AddField(n, std::string("state-guid"));
    else if (n == "SharingControl")
      r.AddField(n, int64_t{0});
    else
      r.AddField(n, std::string(n == "GUID" ? c.GUID : ""));
  }
  ZEN_Component back;
  ZEN_ComponentAdapter::Instance()->ImportFromRecordSet(back, r);
  EXPECT_EQ(back.Revision->HRID, "CMP-001-A.1");
  ASSERT_EQ(back.Symbols.Count(), 1);
  EXPECT_EQ(back.Symbols.GetItems(0)->HRID, "SYM-1");
  // The view's state goes to the component's revision, after the raw data.
  EXPECT_EQ(back.Revision->LifeCycleStateGUID, "state-guid");
}

// ---------------------------------------------------------------------------------------
// The schema scripts provide every column of every adapter.

struct TScriptSchema {
  // Tables and views share one map, because an adapter may read from a view or straight from a
  // table, and the lookup by GetTableName should not need to know which.
  std::map<std::string, std::set<std::string>> Columns;  // upper-case names
};

// A file that cannot be opened yields an empty string and no error, so the callers check that they
// got any lines or tables.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Tables: "CREATE TABLE name (" then one column per line up to the closing line; views:
// "CREATE VIEW name (columns) AS".
TScriptSchema ParseScript(const std::string& path) {
  TScriptSchema schema;
  TStringList lines;
  lines.SetText(ReadText(path));
  // Name of the table whose column lines are being read, empty outside a table definition.
  std::string table;
  for (int i = 0; i < lines.Count(); ++i) {
    const std::string line = Trim(lines[i]);
    if (StringStartsWith("CREATE TABLE ", line, false)) {
      // 13 is the length of the matched prefix. In "CREATE TABLE ZEN_Item (" the parenthesis is at
      // 22, so nine characters are taken and trimmed to the name.
      table = UpperCase(Trim(line.substr(13, line.find('(') - 13)));
      // The bare access creates an entry with no columns, so a table is known to exist even before
      // its first column line.
      schema.Columns[table];
      continue;
    }
    if (StringStartsWith("CREATE VIEW ", line, false)) {
      // The view's column list must be on the same line as its name, since both parentheses are
      // searched for in this line alone.
      const size_t open = line.find('('), close = line.find(')');
      const std::string view = UpperCase(Trim(line.substr(12, open - 12)));
      TStringList cols;
      cols.SetCommaText(line.substr(open + 1, close - open - 1));
      for (int k = 0; k < cols.Count(); ++k) schema.Columns[view].insert(UpperCase(Trim(cols[k])));
      continue;
    }
    if (!table.empty()) {
      // A blank line ends the table as a closing parenthesis does, so column lines after a gap
      // inside a definition would not be collected.
      if (line.empty() || line[0] == ')') {
        table.clear();
        continue;
      }
      // The first word of the line is the column name: "Description VARCHAR(2000)," gives
      // DESCRIPTION. Lines that declare a constraint or the primary key are part of the definition
      // but name no column.
      const std::string word = UpperCase(line.substr(0, line.find(' ')));
      if (word != "CONSTRAINT" && word != "PRIMARY") schema.Columns[table].insert(word);
    }
  }
  return schema;
}

// For each creation script, compares the adapters' read columns with the view and their insert
// columns with the table. Names are compared in upper case, as the parser stores them.
TEST(SchemaScripts, ProvideEveryAdapterColumn) {
  struct Script {
    std::string File;
    // The table with the access rights is named differently in the two scripts, so it is given per
    // script.
    std::string ACLTable;
  };
  for (const Script& s : std::vector<Script>{{"Firebird_CreateTables.sql", "ACLDATA"},
                                             {"MySQL_CreateTables.sql", "ZEN_ACLCACHE"}}) {
    const TScriptSchema schema = ParseScript(std::string(QUARN_INIT_SCRIPT_DIR) + "/" + s.File);
    // Catches a script that is missing or was not understood by the parser, before the single
    // adapters are checked against an empty schema.
    ASSERT_GT(schema.Columns.size(), 30u) << s.File;
    for (TZEN_AdapterClass a : DefaultAdapters()) {
      const std::string view = UpperCase(a->GetTableName());
      // Has to be an assertion, since at() on the next line would throw for an unknown name.
      ASSERT_TRUE(schema.Columns.count(view)) << s.File << ": no view " << view;
      const std::set<std::string>& viewColumns = schema.Columns.at(view);
      for (const TAdapterColumn* c : a->ReadColumns()) {
        if (c->Write == acwComputed) {
          // The statement adds these; a view column of the same name would be ambiguous.
          EXPECT_FALSE(viewColumns.count(UpperCase(c->Name))) << s.File << ": " << view << "." << c->Name;
        } else {
          EXPECT_TRUE(viewColumns.count(UpperCase(c->Name))) << s.File << ": " << view << "." << c->Name;
        }
      }
      // Adapters that only read have no table to compare with.
      if (a->UpdateTableName().empty()) continue;
      const std::string table = UpperCase(a->UpdateTableName());
      ASSERT_TRUE(schema.Columns.count(table)) << s.File << ": no table " << table;
      // The object must be of the adapter's own class; for another class GetFieldsAndParameters
      // returns only the columns of the base levels, and the rest would go unchecked.
      std::unique_ptr<ZEN_Object> obj = a->GetAPIClass()->Create();
      TStringList fields, params;
      a->GetFieldsAndParameters(*obj, fields, params, true);
      for (int i = 0; i < fields.Count(); ++i)
        EXPECT_TRUE(schema.Columns.at(table).count(UpperCase(fields[i]))) << s.File << ": " << table << "." << fields[i];
    }
    ASSERT_TRUE(schema.Columns.count(s.ACLTable)) << s.File;
    for (const char* c : {"OBJECTGUID", "TRUSTEEGUID", "ACCESSRIGHTS"})
      EXPECT_TRUE(schema.Columns.at(s.ACLTable).count(c)) << s.File << ": " << c;
  }
}

TEST(SchemaScripts, FollowTheRunnerRules) {
  for (const char* file : {"Firebird_CreateTables.sql", "MySQL_CreateTables.sql", "Firebird_UpgradeTables.sql",
                           "MySQL_UpgradeTables.sql"}) {
    TStringList lines;
    lines.SetText(ReadText(std::string(QUARN_INIT_SCRIPT_DIR) + "/" + file));
    // Without this a missing file would pass, because the loop over its lines would not run.
    ASSERT_GT(lines.Count(), 0) << file;
    for (int i = 0; i < lines.Count(); ++i) {
      const std::string line = Trim(lines[i]);
      // Comments are single lines of their own.
      if (line.find("/*") != std::string::npos) {
        // Searching backwards from position 0 can match only at the very start, so this demands
        // that the comment opens the line. Indentation is allowed because the line was trimmed.
        EXPECT_EQ(line.rfind("/*", 0), 0u) << file << ":" << i + 1;
        EXPECT_NE(line.find("*/"), std::string::npos) << file << ":" << i + 1;
      }
      // No procedural blocks, whose inner lines would end with ";".
      EXPECT_FALSE(StringStartsWith("BEGIN", line, false) || StringStartsWith("SET TERM", line, false))
          << file << ":" << i + 1;
    }
  }
}

// The bounds the writes check texts against are the creation scripts' column lengths: every
// VARCHAR column of both scripts has its length in TextColumnLength.
TEST(SchemaScripts, TheTextBoundsAreTheColumnLengthsOfTheScripts) {
  // Counts the columns compared, so that the test cannot pass by matching none of the lines.
  int columns = 0;
  for (const char* file : {"Firebird_CreateTables.sql", "MySQL_CreateTables.sql"}) {
    TStringList lines;
    lines.SetText(ReadText(std::string(QUARN_INIT_SCRIPT_DIR) + "/" + file));
    ASSERT_GT(lines.Count(), 0) << file;
    for (int i = 0; i < lines.Count(); ++i) {
      const std::string line = Trim(lines[i]);
      // The type is searched in an upper-case copy, but the position is used on the original line,
      // whose spelling of the name goes to TextColumnLength.
      const size_t type = UpperCase(line).find(" VARCHAR(");
      if (type == std::string::npos || line.rfind("CREATE", 0) == 0) continue;
      const std::string name = line.substr(0, type);
      // Text with a space before the type is not a plain column line, so its start is no column
      // name.
      if (name.find(' ') != std::string::npos) continue;
      // 9 is the length of the searched text. For "Description VARCHAR(2000)" the type is found at
      // 11, the number starts at 20 and the parenthesis is at 24, which gives 2000.
      const size_t open = type + 9, close = line.find(')', open);
      ASSERT_NE(close, std::string::npos) << file << ":" << i + 1;
      EXPECT_EQ(TextColumnLength(name), static_cast<size_t>(std::stoul(line.substr(open, close - open))))
          << file << ":" << i + 1 << " " << name;
      ++columns;
    }
  }
  EXPECT_GT(columns, 100);
  EXPECT_EQ(TextColumnLength("Description"), 2000u);
  // The lookup ignores case, as the names in the scripts may be spelled differently from those of
  // the adapters.
  EXPECT_EQ(TextColumnLength("description"), 2000u);
  // Zero means that no length is recorded for the column.
  EXPECT_EQ(TextColumnLength("Parameters"), 0u);  // long text
}

// The index over the start of a parameter's value holds the characters the look-ups compare,
// in the expression they compare on each engine.
TEST(SchemaScripts, TheValueIndexHoldsTheComparedStartOfAValue) {
  const TStoreUniqueKey* value = nullptr;
  // The pointer found here is used after the loop, so StoreUniqueKeys has to return a container
  // that outlives the loop and not a temporary.
  for (const TStoreUniqueKey& key : StoreUniqueKeys())
    if (key.Name == "IX_ItemRevParam_Value") value = &key;
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->PrefixLength, cParameterValueKeyLength);
  // The expected statements are built from the constant the look-ups use, so a changed length
  // needs no edit here but must reach both engines' statements.
  const std::string length = IntToStr(static_cast<long long>(cParameterValueKeyLength));
  // The second argument selects the engine: true gives the Firebird form, an index on a computed
  // expression, and false the MySQL form, an index on a column prefix.
  EXPECT_EQ(StoreKeyStatement(*value, true), "CREATE INDEX IX_ItemRevParam_Value ON ZEN_ItemRevisionParameter "
                                             "COMPUTED BY (RPAD(ParameterValue, " + length + "))");
  EXPECT_EQ(StoreKeyStatement(*value, false),
            "CREATE INDEX IX_ItemRevParam_Value ON ZEN_ItemRevisionParameter (ParameterValue(" + length + "))");
}

// The indexes of the orders down the HRIDs are descending ones on Firebird, over the columns
// of the ascending index of the order up.
TEST(SchemaScripts, TheIndexesOfOrdersDownAreDescending) {
  // The last case is an ascending index over the same columns as the first, which shows that only
  // the keys meant for the order down get the word DESCENDING.
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"IX_Folder_HRIDKeyDesc", "CREATE DESCENDING INDEX IX_Folder_HRIDKeyDesc ON ZEN_Folder (HRID, GUID)"},
      {"IX_Item_HRIDDesc", "CREATE DESCENDING INDEX IX_Item_HRIDDesc ON ZEN_Item (HRID)"},
      {"IX_ItemRevision_HRIDDesc", "CREATE DESCENDING INDEX IX_ItemRevision_HRIDDesc ON ZEN_ItemRevision (HRID)"},
      {"IX_Folder_HRIDKey", "CREATE INDEX IX_Folder_HRIDKey ON ZEN_Folder (HRID, GUID)"},
  };
  for (const auto& [name, statement] : cases) {
    // Starts from null for every case, so a name that is not in the list cannot pass with the key
    // found for the case before.
    const TStoreUniqueKey* found = nullptr;
    for (const TStoreUniqueKey& key : StoreUniqueKeys())
      if (key.Name == name) found = &key;
    ASSERT_NE(found, nullptr) << name;
    EXPECT_EQ(StoreKeyStatement(*found, true), statement);
    // These indexes only serve sorting and must not reject rows with equal values.
    EXPECT_FALSE(found->Unique) << name;
  }
}

}  // namespace
}  // namespace quarn
