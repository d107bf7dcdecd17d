// The dataset family and the dataset connector.
//
// A dataset (TDataSet) is a buffered cursor over the rows of one statement or table, with
// typed fields (TField) and statement parameters (TParam). The engine drivers derive from
// it (data/pvx_ZeosConnector.h): a descendant describes the statement, fetches its rows one
// at a time and, when it can be modified, writes posted rows back.
//
// The dataset connector adapts that family to the engine-neutral layer:
//   TDatasetDBRecordSet   a record set whose handle is a dataset (owned)
//   TDatasetDBField       a field whose handle is a dataset field
//   TDatasetDBParameter   a parameter whose handle is a dataset parameter
// How the dataset is made and what SQL it runs is the engine connector's business.
//
// Rows are fetched on demand and kept once read, so First, Prior and MoveBy work on the
// rows read so far and Last reads the rest. RecordCount is the number of rows read so far
// (all of them after Last).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Classes.h"
#include "data/SystemConnectors.h"

namespace quarn {

// An error of a dataset (state, navigation, conversions).
QUARN_EXCEPTION_CLASS(EDatabaseError, Exception);

// ---------------------------------------------------------------------------------------
// Field kinds and the value each kind keeps in a TDBValue:
//   integers (ftSmallint, ftInteger, ftWord, ftLargeint, ftAutoInc)   int64_t
//   ftBoolean                                                          bool
//   floating point (ftFloat, ftCurrency, ftSingle, ftExtended)         double
//   ftBCD (exact, at most four decimals)                               TCurrency
//   ftFMTBcd (exact, any scale)                                        decimal text
//   dates and times (ftDate, ftTime, ftDateTime, ftTimeStamp)          TDBDateTime
//   everything else (texts, bytes, blobs, GUIDs)                       std::string
// Null is std::monostate for every kind.

enum TFieldType : uint8_t {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftVarBytes,
  ftAutoInc,
  ftBlob,
  ftMemo,
  ftGraphic,
  ftFmtMemo,
  ftFixedChar,
  ftWideString,
  ftLargeint,
  ftGuid,
  ftTimeStamp,
  ftFMTBcd,
  ftFixedWideChar,
  ftWideMemo,
  ftSingle,
  ftExtended,
};

bool IsIntegerFieldType(TFieldType T);
bool IsFloatFieldType(TFieldType T);     // ftFloat, ftCurrency, ftSingle, ftExtended
bool IsNumericFieldType(TFieldType T);   // integers, floats, ftBCD, ftFMTBcd
bool IsDateTimeFieldType(TFieldType T);  // ftDate, ftTime, ftDateTime, ftTimeStamp
bool IsBlobFieldType(TFieldType T);      // ftBlob, ftMemo, ftGraphic, ftFmtMemo, ftWideMemo
bool IsTextFieldType(TFieldType T);      // string, memo, formatted memo, fixed char, wide kinds
// V converted to the kind's own form (see the table above); null stays null. Text that
// is no number converts to 0, as the runtime's conversions do.
TDBValue ConvertDBValue(const TDBValue& V, TFieldType T);

enum TDataSetState : uint8_t { dsInactive, dsBrowse, dsEdit, dsInsert };

class TDataSet;

// The description of one column before the dataset is opened.
struct TFieldDef {
  std::string Name;
  TFieldType DataType = ftUnknown;
  int32_t Size = 0;       // characters or bytes; 0 when unknown
  int32_t Precision = 0;  // digits of exact numbers
  int32_t Scale = 0;      // decimals of exact numbers
  bool Required = false;  // not nullable
  bool IsKey = false;     // part of the table's primary key
  bool AutoIncrement = false;
  std::string TableName;  // the table the column comes from, when the engine says
};

// One column of the current row.
class TField {
 public:
  TField(TDataSet& ADataSet, const TFieldDef& ADef, int AFieldNo);

  TDataSet& DataSet() const { return *FDataSet; }
  const std::string& FieldName() const { return FDef.Name; }
  const TFieldDef& Def() const { return FDef; }
  TFieldType DataType() const { return FDef.DataType; }
  int FieldNo() const { return FFieldNo; }  // position in the row, from 0
  std::string DisplayName;                  // the field name unless set

  // The value of the current row (of the edit buffer while editing or inserting).
  const TDBValue& Value() const;
  // Sets the value in the edit buffer, converted to the field's kind; raises unless the
  // dataset is being edited or inserted.
  void SetValue(const TDBValue& V);
  bool IsNull() const;
  void Clear() { SetValue(TDBValue{}); }

  std::string AsString() const;
  void SetAsString(const std::string& V);
  std::u16string AsWideString() const;
  void SetAsWideString(const std::u16string& V);
  double AsFloat() const;
  void SetAsFloat(double V);
  TCurrency AsCurrency() const;
  void SetAsCurrency(TCurrency V);
  TDateTime AsDateTime() const;
  void SetAsDateTime(TDateTime V);
  int32_t AsInteger() const;
  void SetAsInteger(int32_t V);
  int64_t AsLargeInt() const;
  void SetAsLargeInt(int64_t V);
  bool AsBoolean() const;
  void SetAsBoolean(bool V);

  // The field's kind is a blob kind.
  bool IsBlob() const { return IsBlobFieldType(FDef.DataType); }
  // Blob content: the bytes of the value, to and from a stream. LoadFromStream takes the
  // whole stream from its start and leaves the stream's content as it was.
  void SaveToStream(TStream& AStream) const;
  void LoadFromStream(TStream& AStream);

 private:
  TDataSet* FDataSet;
  TFieldDef FDef;
  int FFieldNo;
};

// A statement parameter: a name, a kind (ftUnknown until a value of a kind is set) and a
// value.
class TParam {
 public:
  explicit TParam(std::string AName) : Name(std::move(AName)) {}

  std::string Name;
  TFieldType DataType = ftUnknown;
  TDBValue Value;

  bool IsNull() const { return DBValueIsNull(Value); }
  void Clear() { Value = TDBValue{}; }
  void SetValue(const TDBValue& V);

  std::string AsString() const { return DBValueToString(Value); }
  void SetAsString(const std::string& V);
  std::u16string AsWideString() const;
  void SetAsWideString(const std::u16string& V);
  double AsFloat() const { return DBValueToDouble(Value); }
  void SetAsFloat(double V);
  TCurrency AsCurrency() const { return DBValueToCurrency(Value); }
  void SetAsCurrency(TCurrency V);
  TDateTime AsDateTime() const { return DBValueToDateTime(Value); }
  void SetAsDateTime(TDateTime V);
  void SetAsDate(TDateTime V);
  int32_t AsInteger() const { return static_cast<int32_t>(DBValueToInt64(Value)); }
  void SetAsInteger(int32_t V);
  void SetAsSmallInt(int16_t V);
  int64_t AsLargeInt() const { return DBValueToInt64(Value); }
  void SetAsLargeInt(int64_t V);
  bool AsBoolean() const { return DBValueToBoolean(Value); }
  void SetAsBoolean(bool V);
  // Bytes bound as a binary large object (a long text on engines that tell them apart
  // by the parameter's kind).
  void SetAsBlob(const std::string& V);
  void SetAsMemo(const std::string& V);
};

// The parameters of a statement, in the order of their first marker; names are unique
// ignoring case.
class TParams {
 public:
  int Count() const { return static_cast<int>(FItems.size()); }
  TParam& Items(int Index) const { return *FItems.at(static_cast<size_t>(Index)); }
  TParam* FindParam(std::string_view AName) const;
  // Raises EDatabaseError "Parameter '<name>' not found".
  TParam& ParamByName(std::string_view AName) const;
  // The parameter of that name, made when missing.
  TParam& Add(const std::string& AName);
  void Clear() { FItems.clear(); }
  // Replaces the list by parameters of these names (duplicates once), keeping the value
  // and kind of every parameter whose name was already there.
  void Rebuild(const std::vector<std::string>& ANames);

 private:
  std::vector<std::unique_ptr<TParam>> FItems;
};

// A buffered cursor over rows. Descendants implement the protected hooks.
class TDataSet : public TObject {
 public:
  TDataSet() = default;
  ~TDataSet() override;
  TDataSet(const TDataSet&) = delete;
  TDataSet& operator=(const TDataSet&) = delete;

  bool Active() const { return FState != dsInactive; }
  void SetActive(bool Value);
  // Runs the statement, builds the fields and moves to the first row. Nothing when active.
  void Open();
  // Drops the rows and the fields. Nothing when inactive.
  void Close();
  TDataSetState State() const { return FState; }

  // Fields exist while the dataset is active, one per column in order.
  int FieldCount() const { return static_cast<int>(FFields.size()); }
  TField& Fields(int Index) const { return *FFields.at(static_cast<size_t>(Index)); }
  TField* FindField(std::string_view AName) const;
  // Raises EDatabaseError "Field '<name>' not found".
  TField& FieldByName(std::string_view AName) const;
  // The column descriptions; InitFieldDefs reads them from the engine when the dataset is
  // inactive (without running the statement).
  const std::vector<TFieldDef>& FieldDefs() const { return FFieldDefs; }
  void InitFieldDefs();

  void First();
  void Last();
  void Next();
  void Prior();
  // Moves by Distance rows (negative: back); answers how many rows it moved.
  int MoveBy(int Distance);
  bool Eof() const { return FEof; }
  bool Bof() const { return FBof; }
  // The current row's number from 1; 0 when there is none.
  int RecNo() const;
  // The number of rows read so far.
  int RecordCount() const;
  // Reads every remaining row; the cursor stays where it is.
  void FetchAllRows();
  bool IsEmpty() const { return FRowCount == 0; }

  // Editing. A dataset that cannot be modified raises "Cannot modify a read-only dataset".
  virtual bool CanModify() const { return false; }
  void Append();
  void Insert();
  void Edit();
  void Post();
  void Cancel();
  void Delete();

  // The value of a column of the current row (or edit buffer); null when there is no row.
  const TDBValue& GetFieldValue(int FieldNo) const;
  void SetFieldValue(int FieldNo, TDBValue V);

 protected:
  // Runs the statement; fills Defs with the columns of its result.
  virtual void InternalOpen(std::vector<TFieldDef>& Defs) = 0;
  // Reads the columns without running the statement.
  virtual void InternalInitFieldDefs(std::vector<TFieldDef>& Defs) = 0;
  // Writes the next row's values into Row (FieldCount values); false at the end.
  virtual bool InternalFetch(TDBValue* Row) = 0;
  virtual void InternalClose() = 0;
  // Writes a posted row back: OldRow is nullptr for an inserted row. May change NewRow
  // (a generated key).
  virtual void InternalPost(const TDBValue* OldRow, TDBValue* NewRow);
  virtual void InternalDelete(const TDBValue* OldRow);
  [[noreturn]] void RaiseReadOnly() const;

  // The rows the result holds, when InternalOpen knows them before they are read (0 when
  // it does not): the first block of rows is then made for them all at once.
  size_t FRowsExpected = 0;

 private:
  bool FetchOne();
  void FetchAll();
  void CheckActive() const;
  void CheckBrowse();
  TDBValue* RowPtr(int Row) { return FRows[static_cast<size_t>(Row)]; }
  const TDBValue* RowPtr(int Row) const { return FRows[static_cast<size_t>(Row)]; }
  // Room for one more row's values in the current block (a new block when it is full).
  TDBValue* NewRowSlot();
  void ClearRows();

  TDataSetState FState = dsInactive;
  std::vector<std::unique_ptr<TField>> FFields;
  std::vector<TFieldDef> FFieldDefs;
  // The rows read so far, each FieldCount values in one of the blocks (rows are inserted
  // and deleted by moving pointers, and a long result never needs one huge block). The
  // blocks grow from one row to cMaxRowsPerBlock, so that a page of rows takes a few
  // allocations and a single row no more than it needs; a result whose size is known
  // (FRowsExpected) takes one block for all of its rows, up to cMaxRowsExpected.
  std::vector<TDBValue*> FRows;
  std::vector<std::unique_ptr<TDBValue[]>> FRowBlocks;
  size_t FBlockRows = 0;  // rows the last block holds
  size_t FBlockUsed = 0;  // rows of it taken
  int FRowCount = 0;
  int FCurrent = -1;
  bool FFetchedAll = false;
  bool FEof = true;
  bool FBof = true;
  std::vector<TDBValue> FEditBuffer;
  int FInsertAt = -1;  // where an inserted row goes
};

// ---------------------------------------------------------------------------------------
// The dataset connector.

// The typed accessors are converted from the dataset field's value (TAnyDBColumn); setting
// a value converts it to the column's kind (TField::SetValue).
class TDatasetDBField : public TNativeDBField {
 public:
  TDatasetDBField(const std::string& AName, TAnyDBRecordset* ARecordSet, void* AHandle)
      : TNativeDBField(AName, ARecordSet, AHandle) {}
  TField* GetProperty_Field() const { return static_cast<TField*>(Handle); }
  TField& Field() const { return *GetProperty_Field(); }

  void SetProperty_Value(const TDBValue& Value) override { Field().SetValue(Value); }
  // The dataset field knows its column's kind: the same text as TAnyDBField's, without
  // asking for the kind through the virtual IsDate and IsTime.
  std::string GetProperty_AsString() override { return Field().AsString(); }
  // A date travels whole here: AsDate is AsDateTime with its time of day, and SetAsDate
  // stores the date-time as given (a date column then keeps its day).
  TDateTime GetProperty_AsDate() override { return GetProperty_AsDateTime(); }
  void SetProperty_AsDate(TDateTime Value) override { SetProperty_AsDateTime(Value); }

  std::string DisplayName() override;
  bool IsNumeric() override;
  bool IsDateTime() override;
  bool IsCurrency() override;
  bool IsCurrencyDataType() override;
  bool IsBlob() override;
  bool IsText() override;
  bool IsPVXGUID() override { return false; }
  bool IsTimeStamp() override;
  bool IsTime() override;
  bool IsDate() override;

 protected:
  const TDBValue* ValueInPlace() override { return &Field().Value(); }
};

// The typed accessors are converted from the dataset parameter's value (TAnyDBColumn); each
// typed setter also sets the parameter's kind (SetAsString ftString, SetAsWideString
// ftWideString, SetAsInteger ftInteger, SetAsSmallInt ftSmallint, SetAsFloat, SetAsDouble
// and SetAsExtended ftFloat, SetAsCurrency ftCurrency, SetAsDateTime and SetAsDate
// ftDateTime, SetAsBoolean ftBoolean); SetValue takes the kind of the value (TParam).
class TDatasetDBParameter : public TNativeDBParameter {
 public:
  TDatasetDBParameter(const std::string& AName, TAnyDBRecordset* ARecordSet, void* AHandle)
      : TNativeDBParameter(AName, ARecordSet, AHandle) {}
  TParam* GetProperty_Param() const { return static_cast<TParam*>(Handle); }
  TParam& Param() const { return *GetProperty_Param(); }

  void SetProperty_Value(const TDBValue& Value) override { Param().SetValue(Value); }
  // A date travels whole, as in TDatasetDBField.
  TDateTime GetProperty_AsDate() override { return GetProperty_AsDateTime(); }
  void SetProperty_AsDate(TDateTime Value) override { SetProperty_AsDateTime(Value); }
  bool IsBlob() override { return true; }

 protected:
  const TDBValue* ValueInPlace() override { return &Param().Value; }
  void AssignValue(TDBValue Value, TDBValueForm Form) override;
};

class TDatasetDBRecordSet : public TNativeDBRecordset {
 public:
  // The engine connector's constructor calls InitHandle, which makes the dataset.
  TDatasetDBRecordSet(TDatabaseServiceConnection* aConnection, TObject* aProvider, const std::string& aSQL,
                      const std::string& aDatasourceName, bool aForUpdate)
      : TNativeDBRecordset(aConnection, aProvider, aSQL, aDatasourceName, aForUpdate) {}

  TDataSet* GetProperty_Dataset() const { return static_cast<TDataSet*>(Handle); }
  TDataSet& Dataset() const { return *GetProperty_Dataset(); }

  void DestroyHandle() override;
  bool GetProperty_Active() override;
  // ClearFields, ClearParams, forget the row count; then one field per dataset field.
  void Init() override;
  TAnyDBFieldClass FieldClass() override;
  TAnyDBParameterClass ParameterClass() override;
  void Open() override;
  void Close() override;
  // The first call after Init reads every row and keeps the count; a closed dataset is
  // opened for it and closed again.
  int RecordCount() override;
  int RecordNo() override;
  void First() override;
  void Last() override;
  void Next() override;
  void Prev() override;
  int MoveBy(int JumpRecs) override;
  bool Eof() override;
  bool Bof() override;
  void Append() override;
  void Delete() override;
  void Edit() override;
  void Insert() override;
  void Cancel() override;
  void Post() override;

 protected:
  int32_t fRecordCount = -1;
};

}  // namespace quarn
