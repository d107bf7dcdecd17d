// The object adapters: one per stored API class, mapping the class to the store. An
// adapter names the view that reads the class and the table that writes it, lists the
// columns and statement parameters written on insert and on update, binds an object's
// values to a statement and fills an object from the current row of a record set. The
// adapters together are the database schema; the creation scripts under
// Private/Init provide at least their columns.
//
// Adapters are class descriptors: each is one immutable instance without fields, reached
// through Instance(); a TZEN_AdapterClass (const ZEN_ObjectAdapter*) stands for an
// adapter. Every operation is const and safe from any thread.
//
// Each adapter level describes its own columns in a table (TAdapterColumn): name, type,
// when it is written and how it is read and bound. A level acts on an object only when
// the object is of the level's class (or a subclass of it); the base levels add the
// common columns (and SharingControl for shareable objects).
//
// The registry (TObjectAdapterManager) maps API class names to adapters; creating one
// installs its lookup for GetAdapterByClass (data/zen_Objects.h).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/Classes.h"
#include "data/API_Objects.h"
#include "data/SystemDatabase.h"
#include "data/zen_Objects.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Column descriptions.

enum TAdapterColumnType : uint8_t {
  actText,      // a string
  actInteger,   // a 32-bit integer or an enumeration's ordinal
  actDateTime,  // a date-time
  actBoolean,   // stored as the text "1" or "0"
  actList,      // a string list stored as one text joined by "|"
  actLongText,  // text bound as a binary large object where the engine needs it
};

enum TAdapterColumnWrite : uint8_t {
  acwAlways,      // written on insert and on update
  acwInsertOnly,  // written when the object is added, never changed by an update
  acwHRID,        // written on insert, and on update when the adapter allows it
  acwReadOnly,    // supplied by the view, never written
  acwComputed,    // added by the access-controlled statements; read when present
};

// One column of an adapter level. The parameter of a written column is "p" + Name.
struct TAdapterColumn {
  const char* Name;
  TAdapterColumnType Type;
  TAdapterColumnWrite Write;
  // Binds the object's value to the statement parameter. LongTextAsBlob: the engine takes
  // long text as a binary large object.
  void (*Bind)(const ZEN_Object& AObject, TAnyDBParameter& AParam, bool LongTextAsBlob);
  // Reads the field of the current row into the object.
  void (*Read)(ZEN_Object& AObject, TAnyDBField& AField);
  // The value written into a field of the same name (SetFields); nullptr: Bind's value.
  TDBValue (*Value)(const ZEN_Object& AObject);

  bool IsWritten(bool AInsert, bool AllowHRIDUpdate) const;
};

// The most characters a text column of the store holds (its VARCHAR length in the creation
// scripts, one length per column name on every table and both engines); 0 for a column
// without such a bound (long text, or a name the store does not know).
size_t TextColumnLength(std::string_view AColumn);

// The columns of a class as one adapter reads them, resolved against the fields of one
// record set: made once per query, then used for every row.
class TAdapterRowReader {
 public:
  TAdapterRowReader() = default;
  TAdapterRowReader(std::vector<const TAdapterColumn*> AColumns, TAnyDBRecordset& ARecordSet);
  // Fills the object from the current row.
  void Read(ZEN_Object& AObject) const;

 private:
  struct TBound {
    const TAdapterColumn* Column;
    TAnyDBField* Field;
  };
  std::vector<TBound> FColumns;
};

// ---------------------------------------------------------------------------------------
// The adapter base classes.

class ZEN_ObjectAdapter {
 public:
  virtual ~ZEN_ObjectAdapter() = default;
  ZEN_ObjectAdapter() = default;
  ZEN_ObjectAdapter(const ZEN_ObjectAdapter&) = delete;
  ZEN_ObjectAdapter& operator=(const ZEN_ObjectAdapter&) = delete;

  static TZEN_AdapterClass Instance();
  virtual const char* ClassName() const { return "ZEN_ObjectAdapter"; }

  // Slot 0: the API class the adapter stores (ZEN_Object for the base).
  virtual TZEN_Class GetAPIClass() const;
  // Slot 1: the view or table that reads the class (empty for the base).
  virtual std::string GetTableName() const { return {}; }
  // Slot 2: the table that inserts, updates and deletes (empty for the base).
  virtual std::string UpdateTableName() const { return {}; }
  // Slot 3: whether an update writes HRID.
  virtual bool AllowHRIDUpdate() const { return true; }
  // Slot 4: extra column expressions and joins (name=value) of the read; none here.
  virtual void GetJoinedFields(TStringList& AFields, TStringList& AJoins) const {}
  // Slot 5: the written columns and their parameters ("p" + column), in the same order.
  virtual void GetFieldsAndParameters(const ZEN_Object& AObject, TStringList& AFields, TStringList& AParameters,
                                      bool AInsert) const;
  // Slot 6: binds every parameter of GetFieldsAndParameters from the object. Parameters
  // the statement does not have raise the record set's "Param not found".
  virtual void SetParameters(const ZEN_Object& AObject, TAnyDBRecordset& ARecordSet, bool AInsert) const;
  // Slot 7: writes the same values into the fields of the current row, and besides the
  // creator's and modifier's names (and IsShared of folders and operations).
  virtual void SetFields(const ZEN_Object& AObject, TAnyDBRecordset& ARecordSet, bool AInsert) const;
  // Slot 8: reads the columns of the object's class from the current row.
  virtual void ImportFromRecordSet(ZEN_Object& AObject, TAnyDBRecordset& ARecordSet) const;

  // Every column the adapter reads for objects of AClass, base levels first.
  virtual void CollectColumns(TZEN_Class AClass, std::vector<const TAdapterColumn*>& AColumns) const;
  // Every column the adapter reads for objects of its own API class.
  std::vector<const TAdapterColumn*> ReadColumns() const;
  // A reader of the adapter's class resolved against the record set's fields. A missing
  // column that the view must supply raises the record set's "Field not found".
  TAdapterRowReader CreateRowReader(TAnyDBRecordset& ARecordSet) const;

  // True when the engine behind the record set takes long text as a binary large object.
  static bool BindsLongTextAsBlob(const TAnyDBRecordset& ARecordSet);

  // Whether every text the write would store fits its column (TextColumnLength, counted in
  // characters as both engines count them); false with "<Column> is longer than <n>
  // characters." for the first one that does not, before anything is sent to the engine.
  bool CheckTextLengths(const ZEN_Object& AObject, bool AInsert, std::string& AError) const;
  // Whether an update of AStored to AUpdate changes nothing that the update does not write
  // (an insert-only column; HRID where AllowHRIDUpdate answers false), so that no update
  // answers success without its change. A text left empty in AUpdate is not sent and keeps
  // the stored value. False with "<Column> of <caption> cannot be changed." otherwise.
  bool CheckKeptOnUpdate(const ZEN_Object& AStored, const ZEN_Object& AUpdate, std::string& AError) const;

 protected:
  // The columns written for the object, for GetFieldsAndParameters / SetParameters.
  virtual void CollectWritten(const ZEN_Object& AObject, bool AInsert,
                              std::vector<const TAdapterColumn*>& AColumns) const;
  void AppendWritten(std::span<const TAdapterColumn> AOwn, bool AInsert,
                     std::vector<const TAdapterColumn*>& AColumns) const;
};

// The base of adapters of objects in a space; adds no columns.
class ZEN_SpacedObjectAdapter : public ZEN_ObjectAdapter {
 public:
  static TZEN_AdapterClass Instance();
  const char* ClassName() const override { return "ZEN_SpacedObjectAdapter"; }
};

// Shareable objects: SharingControl (written) and the caller's AccessRights (read).
class ZEN_ShareableObjectAdapter : public ZEN_SpacedObjectAdapter {
 public:
  static TZEN_AdapterClass Instance();
  const char* ClassName() const override { return "ZEN_ShareableObjectAdapter"; }
  void CollectColumns(TZEN_Class AClass, std::vector<const TAdapterColumn*>& AColumns) const override;

 protected:
  void CollectWritten(const ZEN_Object& AObject, bool AInsert,
                      std::vector<const TAdapterColumn*>& AColumns) const override;
};

// Objects whose readers get the caller's AccessRights but that store no SharingControl.
class ZEN_AccessRightsObjectAdapter : public ZEN_SpacedObjectAdapter {
 public:
  static TZEN_AdapterClass Instance();
  const char* ClassName() const override { return "ZEN_AccessRightsObjectAdapter"; }
  void CollectColumns(TZEN_Class AClass, std::vector<const TAdapterColumn*>& AColumns) const override;
};

// A concrete adapter level: the own columns of Derived's class on top of Base. Derived
// provides static OwnClass() and OwnColumns().
template <class Derived, class Base>
class ZEN_ColumnsAdapter : public Base {
 public:
  void CollectColumns(TZEN_Class AClass, std::vector<const TAdapterColumn*>& AColumns) const override {
    Base::CollectColumns(AClass, AColumns);
    if (AClass && AClass->InheritsFrom(Derived::OwnClass()))
      for (const TAdapterColumn& c : Derived::OwnColumns()) AColumns.push_back(&c);
  }

 protected:
  void CollectWritten(const ZEN_Object& AObject, bool AInsert,
                      std::vector<const TAdapterColumn*>& AColumns) const override {
    Base::CollectWritten(AObject, AInsert, AColumns);
    if (AObject.ClassType()->InheritsFrom(Derived::OwnClass()))
      this->AppendWritten(Derived::OwnColumns(), AInsert, AColumns);
  }
};

// Declares a concrete adapter: the class, its singleton and the table facts (defined in
// the source).
#define ZEN_DECLARE_ADAPTER(Name, Base)                                                  \
  class Name : public ZEN_ColumnsAdapter<Name, Base> {                                   \
   public:                                                                               \
    static TZEN_AdapterClass Instance();                                                 \
    static TZEN_Class OwnClass();                                                        \
    static std::span<const TAdapterColumn> OwnColumns();                                 \
    const char* ClassName() const override { return #Name; }                             \
    TZEN_Class GetAPIClass() const override;                                             \
    std::string GetTableName() const override;                                           \
    std::string UpdateTableName() const override;                                        \
    bool AllowHRIDUpdate() const override;                                               \
  }

ZEN_DECLARE_ADAPTER(ZEN_QuarnAdapter, ZEN_ObjectAdapter);
ZEN_DECLARE_ADAPTER(ZEN_LanguageAdapter, ZEN_ObjectAdapter);
ZEN_DECLARE_ADAPTER(ZEN_ContentTypeAdapter, ZEN_ObjectAdapter);
ZEN_DECLARE_ADAPTER(ZEN_ContentTypeLinkAdapter, ZEN_ObjectAdapter);
ZEN_DECLARE_ADAPTER(ZEN_FolderTypeAdapter, ZEN_ObjectAdapter);
ZEN_DECLARE_ADAPTER(ZEN_ItemRevisionLinkAdapter, ZEN_ObjectAdapter);
ZEN_DECLARE_ADAPTER(ZEN_ItemRevisionLinkParameterAdapter, ZEN_ObjectAdapter);
ZEN_DECLARE_ADAPTER(ZEN_ItemLinkAdapter, ZEN_ObjectAdapter);
ZEN_DECLARE_ADAPTER(ZEN_ItemLinkParameterAdapter, ZEN_ObjectAdapter);
ZEN_DECLARE_ADAPTER(ZEN_OperationParameterAdapter, ZEN_ObjectAdapter);
ZEN_DECLARE_ADAPTER(ZEN_OperationAdapter, ZEN_AccessRightsObjectAdapter);
ZEN_DECLARE_ADAPTER(ZEN_FolderParameterAdapter, ZEN_ObjectAdapter);
ZEN_DECLARE_ADAPTER(ZEN_FolderAdapter, ZEN_ShareableObjectAdapter);
ZEN_DECLARE_ADAPTER(ZEN_ItemAdapter, ZEN_ShareableObjectAdapter);
ZEN_DECLARE_ADAPTER(ZEN_ItemRevisionAdapter, ZEN_ShareableObjectAdapter);
ZEN_DECLARE_ADAPTER(ZEN_ItemRevisionParameterAdapter, ZEN_ObjectAdapter);
ZEN_DECLARE_ADAPTER(ZEN_LifeCycleStateTransitionAdapter, ZEN_ObjectAdapter);
ZEN_DECLARE_ADAPTER(ZEN_LifeCycleStateAdapter, ZEN_ObjectAdapter);
ZEN_DECLARE_ADAPTER(ZEN_LifeCycleStageAdapter, ZEN_ObjectAdapter);
ZEN_DECLARE_ADAPTER(ZEN_LifeCycleDefinitionAdapter, ZEN_AccessRightsObjectAdapter);
ZEN_DECLARE_ADAPTER(ZEN_LifeCycleStateChangeAdapter, ZEN_ObjectAdapter);
ZEN_DECLARE_ADAPTER(ZEN_RevisionNamingSchemeAdapter, ZEN_AccessRightsObjectAdapter);
ZEN_DECLARE_ADAPTER(ZEN_RevisionNameLevelAdapter, ZEN_ObjectAdapter);
ZEN_DECLARE_ADAPTER(ZEN_DataFileAdapter, ZEN_ObjectAdapter);
ZEN_DECLARE_ADAPTER(ZEN_DataFolderAdapter, ZEN_ObjectAdapter);
ZEN_DECLARE_ADAPTER(ZEN_MoveFolderAdapter, ZEN_ObjectAdapter);
ZEN_DECLARE_ADAPTER(ZEN_MoveItemAdapter, ZEN_ObjectAdapter);
ZEN_DECLARE_ADAPTER(ZEN_AsyncScriptTaskAdapter, ZEN_ObjectAdapter);
ZEN_DECLARE_ADAPTER(ZEN_ParameterMetadataAdapter, ZEN_ObjectAdapter);
ZEN_DECLARE_ADAPTER(ZEN_AcquisitionPointerAdapter, ZEN_ObjectAdapter);
ZEN_DECLARE_ADAPTER(ZEN_ComponentAdapter, ZEN_ShareableObjectAdapter);

// Item information: read only (no update table, nothing written).
class ZEN_ItemInfoAdapter : public ZEN_ColumnsAdapter<ZEN_ItemInfoAdapter, ZEN_ObjectAdapter> {
 public:
  static TZEN_AdapterClass Instance();
  static TZEN_Class OwnClass();
  static std::span<const TAdapterColumn> OwnColumns();
  const char* ClassName() const override { return "ZEN_ItemInfoAdapter"; }
  TZEN_Class GetAPIClass() const override;
  std::string GetTableName() const override;
  std::string UpdateTableName() const override { return {}; }

 protected:
  void CollectWritten(const ZEN_Object& AObject, bool AInsert,
                      std::vector<const TAdapterColumn*>& AColumns) const override {}
};

// A data folder read with access control: the data folder's table and columns.
class ZEN_SharedDataFolderAdapter : public ZEN_DataFolderAdapter {
 public:
  static TZEN_AdapterClass Instance();
  const char* ClassName() const override { return "ZEN_SharedDataFolderAdapter"; }
  TZEN_Class GetAPIClass() const override;
};

// An item read without limiting to the caller's access entries: the item's table and
// columns.
class ZEN_NonSharedItemAdapter : public ZEN_ItemAdapter {
 public:
  static TZEN_AdapterClass Instance();
  const char* ClassName() const override { return "ZEN_NonSharedItemAdapter"; }
  TZEN_Class GetAPIClass() const override;
};

// ---------------------------------------------------------------------------------------
// The registry.

// Holds one adapter class; owned by the registry.
class TObjectAdapterWrapper : public TObject {
 public:
  explicit TObjectAdapterWrapper(TZEN_AdapterClass AAdapter) : Adapter(AAdapter) {}
  TZEN_AdapterClass Adapter;
};

// API class name -> adapter, names compared ignoring case. Filled during start-up, read
// without locks afterwards. Creating a registry installs its lookup for
// GetAdapterByClass; destroying it removes the lookup when it is still the installed one.
class TObjectAdapterManager : public TObject {
 public:
  TObjectAdapterManager();
  ~TObjectAdapterManager() override;
  TObjectAdapterManager(const TObjectAdapterManager&) = delete;
  TObjectAdapterManager& operator=(const TObjectAdapterManager&) = delete;

  // Registers the adapter under the class name of its GetAPIClass; a name already
  // registered takes the new adapter (the last registration wins).
  void AddAdapter(TZEN_AdapterClass AAdapter);
  // Raises "Adapter for class <name> not found" when none is registered.
  TZEN_AdapterClass GetAdapterByClassName(const std::string& AClassName) const;
  TZEN_AdapterClass GetAdapterByClass(TZEN_Class AClass) const;
  // The adapter of the entry at AIndex in name order; "List index out of bounds" outside.
  TZEN_AdapterClass GetAdapter(int AIndex) const;
  int Count() const { return FList.Count(); }

 private:
  TStringList FList{true};  // sorted, owns its wrappers
};

// The registry whose lookup is installed (the one created last and still alive); nullptr
// when none.
TObjectAdapterManager* InstalledAdapterManager();

// Registers the 34 adapters of the schema into the registry, in the schema's order.
void RegisterDefaultAdapters(TObjectAdapterManager& AManager);
// The same into the installed registry; raises when none is installed.
void RegisterDefaultAdapters();

// The 34 adapters in registration order.
const std::vector<TZEN_AdapterClass>& DefaultAdapters();

}  // namespace quarn
