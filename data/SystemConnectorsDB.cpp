/*
 * Holds a dataset in memory on top of virtual fetch, post and delete calls, and adapts it to the
 * engine-neutral record set classes. Opening builds the fields and fetches the first row; later
 * rows are pulled in as the cursor moves forward, and going to the end or counting reads the rest.
 * Fields hold no values: they read the current row or, during an edit or insert, an edit buffer
 * that Post hands to the engine call before storing. The adapter classes wrap the dataset and its
 * fields as handles, so those wrappers must be dropped before the dataset closes and rebuilt after
 * it opens.
 */
#include "data/SystemConnectorsDB.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "base/SystemUtilities.h"

namespace quarn {

namespace {

// GetFieldValue returns a reference, so a missing row or field needs a null that outlives the
// call; this static one serves them all.
const TDBValue& NullValue() {
  static const TDBValue null;
  return null;
}

// The most rows one block of fetched rows holds.
constexpr size_t cMaxRowsPerBlock = 256;
// The most rows the first block holds for a result whose size is known.
constexpr size_t cMaxRowsExpected = 4096;

}  // namespace

// ---------------------------------------------------------------------------------------
// Field kinds.

bool IsIntegerFieldType(TFieldType T) {
  return T == ftSmallint || T == ftInteger || T == ftWord || T == ftLargeint || T == ftAutoInc;
}

// ftCurrency counts as a float kind here, so ConvertDBValue stores such a field as a double, while
// ftBCD keeps a TCurrency.
bool IsFloatFieldType(TFieldType T) { return T == ftFloat || T == ftCurrency || T == ftSingle || T == ftExtended; }

bool IsNumericFieldType(TFieldType T) {
  return IsIntegerFieldType(T) || IsFloatFieldType(T) || T == ftBCD || T == ftFMTBcd;
}

bool IsDateTimeFieldType(TFieldType T) { return T == ftDate || T == ftTime || T == ftDateTime || T == ftTimeStamp; }

// The memo kinds are both blob and text, so the two tests overlap; only ftBlob and ftGraphic are
// blobs without being text.
bool IsBlobFieldType(TFieldType T) {
  return T == ftBlob || T == ftMemo || T == ftGraphic || T == ftFmtMemo || T == ftWideMemo;
}

bool IsTextFieldType(TFieldType T) {
  return T == ftString || T == ftMemo || T == ftFmtMemo || T == ftFixedChar || T == ftWideString ||
         T == ftFixedWideChar || T == ftWideMemo;
}

// Brings a value to the one representation its field kind uses, so that the rows hold uniform
// values whichever setter was called. Null passes through for each kind. Of the numeric kinds,
// ftFMTBcd is kept as text, which spares its digits a trip through a double.
TDBValue ConvertDBValue(const TDBValue& V, TFieldType T) {
  if (DBValueIsNull(V)) return V;
  if (IsIntegerFieldType(T)) return DBValueToInt64(V);
  if (IsFloatFieldType(T)) return DBValueToDouble(V);
  switch (T) {
    case ftBoolean: return DBValueToBoolean(V);
    case ftBCD: return DBValueToCurrency(V);
    case ftFMTBcd: {
      if (const std::string* s = std::get_if<std::string>(&V)) {
        double d;
        // The number is parsed only as a check: "12.3400" is stored with its trailing zeros, while
        // a text that does not parse, such as "abc", becomes "0".
        return TryStrToFloat(*s, d) ? TDBValue(*s) : TDBValue(std::string("0"));
      }
      if (const TCurrency* c = std::get_if<TCurrency>(&V)) return CurrencyToText(*c);
      if (const int64_t* i = std::get_if<int64_t>(&V)) return IntToStr(*i);
      return FloatToStr(DBValueToDouble(V));
    }
    // A date-time counts days, with the time of day as the fraction: 45000.75 is stored as 45000
    // in a date field and as 0.75 in a time field.
    case ftDate: return TDBDateTime{std::trunc(DBValueToDateTime(V))};
    case ftTime: {
      const double d = DBValueToDateTime(V);
      // Truncation goes toward zero and the sign is dropped, so a date-time before day zero still
      // gives a positive time: -1.25 yields 0.25.
      return TDBDateTime{std::fabs(d - std::trunc(d))};
    }
    case ftDateTime:
    case ftTimeStamp: return TDBDateTime{DBValueToDateTime(V)};
    // Text, blob and unknown kinds are held as text.
    default: {
      if (const std::string* s = std::get_if<std::string>(&V)) return *s;
      if (const TCurrency* c = std::get_if<TCurrency>(&V)) return CurrencyToText(*c);
      return DBValueToString(V);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Fields.

TField::TField(TDataSet& ADataSet, const TFieldDef& ADef, int AFieldNo)
    : DisplayName(ADef.Name), FDataSet(&ADataSet), FDef(ADef), FFieldNo(AFieldNo) {}

// The reference points into the current row or the edit buffer, so it must not be kept across a
// Post, Cancel, Delete or Close.
const TDBValue& TField::Value() const { return FDataSet->GetFieldValue(FFieldNo); }

// The field setters below end here, so each value is converted to the field's kind before it is
// stored. The dataset raises unless it is in edit or insert state.
void TField::SetValue(const TDBValue& V) { FDataSet->SetFieldValue(FFieldNo, ConvertDBValue(V, FDef.DataType)); }

bool TField::IsNull() const { return DBValueIsNull(Value()); }

std::string TField::AsString() const {
  const TDBValue& v = Value();
  // Texts, the most common values, are copied here; the other kinds are written out.
  if (const std::string* s = std::get_if<std::string>(&v)) return *s;
  const TFieldType t = FDef.DataType;
  // Date, time and date-time fields share one value type, so the field's kind decides which parts
  // are written.
  return DBFieldValueToString(v, t == ftDate ? tkDate : (t == ftTime ? tkTime : tkDateTime));
}

void TField::SetAsString(const std::string& V) { SetValue(V); }
std::u16string TField::AsWideString() const { return Utf8ToWideString(AsString()); }
void TField::SetAsWideString(const std::u16string& V) { SetValue(WideStringToUtf8(V)); }
double TField::AsFloat() const { return DBValueToDouble(Value()); }
void TField::SetAsFloat(double V) { SetValue(V); }
TCurrency TField::AsCurrency() const { return DBValueToCurrency(Value()); }
void TField::SetAsCurrency(TCurrency V) { SetValue(V); }
TDateTime TField::AsDateTime() const { return DBValueToDateTime(Value()); }
void TField::SetAsDateTime(TDateTime V) { SetValue(TDBDateTime{V}); }
// Narrows to 32 bits: a stored 4294967297 reads as 1. AsLargeInt gives the whole value.
int32_t TField::AsInteger() const { return static_cast<int32_t>(DBValueToInt64(Value())); }
// The widening picks the variant's 64-bit integer alternative, the only integer one it has.
void TField::SetAsInteger(int32_t V) { SetValue(int64_t{V}); }
int64_t TField::AsLargeInt() const { return DBValueToInt64(Value()); }
void TField::SetAsLargeInt(int64_t V) { SetValue(V); }
bool TField::AsBoolean() const { return DBValueToBoolean(Value()); }
void TField::SetAsBoolean(bool V) { SetValue(V); }

void TField::SaveToStream(TStream& AStream) const {
  const TDBValue& v = Value();
  // Text is written straight from the row, without the copy that AsString would make of a possibly
  // large blob.
  if (const std::string* s = std::get_if<std::string>(&v))
    WriteBytes(AStream, *s);
  else
    WriteBytes(AStream, AsString());
}

// The whole stream is taken as one text and then converted like any other assigned value, so a
// numeric field parses it.
void TField::LoadFromStream(TStream& AStream) { SetValue(ReadWholeStream(AStream)); }

// ---------------------------------------------------------------------------------------
// Parameters.

void TParam::SetValue(const TDBValue& V) {
  Value = V;
  struct Kind {
    TFieldType operator()(std::monostate) const { return ftUnknown; }
    TFieldType operator()(bool) const { return ftBoolean; }
    TFieldType operator()(int64_t) const { return ftLargeint; }
    TFieldType operator()(double) const { return ftFloat; }
    TFieldType operator()(TCurrency) const { return ftBCD; }
    TFieldType operator()(TDBDateTime) const { return ftDateTime; }
    TFieldType operator()(const std::string&) const { return ftString; }
  };
  const TFieldType k = std::visit(Kind{}, V);
  if (k != ftUnknown) DataType = k;
}

// This setter and those below name the kind themselves, because several kinds share one
// representation: small, normal and large integers are all 64-bit values, and strings, memos and
// blobs are all texts. SetValue could not tell them apart.
void TParam::SetAsString(const std::string& V) {
  DataType = ftString;
  Value = V;
}
std::u16string TParam::AsWideString() const { return Utf8ToWideString(AsString()); }
void TParam::SetAsWideString(const std::u16string& V) {
  DataType = ftWideString;
  Value = WideStringToUtf8(V);
}
void TParam::SetAsFloat(double V) {
  DataType = ftFloat;
  Value = V;
}
void TParam::SetAsCurrency(TCurrency V) {
  DataType = ftCurrency;
  // SetValue would label the same TCurrency ftBCD; this setter marks it ftCurrency.
  Value = V;
}
void TParam::SetAsDateTime(TDateTime V) {
  DataType = ftDateTime;
  Value = TDBDateTime{V};
}
void TParam::SetAsDate(TDateTime V) {
  DataType = ftDate;
  // The time of day is cut off, so 45000.75 is passed as 45000.
  Value = TDBDateTime{std::trunc(V)};
}
void TParam::SetAsInteger(int32_t V) {
  DataType = ftInteger;
  Value = int64_t{V};
}
void TParam::SetAsSmallInt(int16_t V) {
  DataType = ftSmallint;
  Value = int64_t{V};
}
void TParam::SetAsLargeInt(int64_t V) {
  DataType = ftLargeint;
  Value = V;
}
void TParam::SetAsBoolean(bool V) {
  DataType = ftBoolean;
  Value = V;
}
void TParam::SetAsBlob(const std::string& V) {
  DataType = ftBlob;
  Value = V;
}
void TParam::SetAsMemo(const std::string& V) {
  DataType = ftMemo;
  Value = V;
}

// Compares names without regard to case and returns the first match, or null when there is none.
// The list keeps ownership.
TParam* TParams::FindParam(std::string_view AName) const {
  for (const auto& p : FItems)
    if (SameText(p->Name, AName)) return p.get();
  return nullptr;
}

TParam& TParams::ParamByName(std::string_view AName) const {
  TParam* p = FindParam(AName);
  if (!p) throw EDatabaseError("Parameter '" + std::string(AName) + "' not found");
  return *p;
}

// A name that is already present returns its existing parameter, value included, so adding twice
// makes no duplicate.
TParam& TParams::Add(const std::string& AName) {
  if (TParam* p = FindParam(AName)) return *p;
  FItems.push_back(std::make_unique<TParam>(AName));
  return *FItems.back();
}

// Fits the list to a statement's parameter names, in order of first appearance, while parameters
// that remain keep their value and kind. With a=1 and b=2 in the list, the names B, c, b give B=2
// and an empty c; a is dropped. Kept parameters are moved, not copied, so pointers to them stay
// valid.
void TParams::Rebuild(const std::vector<std::string>& ANames) {
  // By the names' ASCII-folded forms (as SameText compares them): one pass over the names
  // however many markers the statement holds.
  std::unordered_map<std::string, std::unique_ptr<TParam>> old;
  old.reserve(FItems.size());
  for (std::unique_ptr<TParam>& p : FItems)
    if (p) old.emplace(LowerCase(p->Name), std::move(p));
  FItems.clear();
  std::unordered_set<std::string> made;
  made.reserve(ANames.size());
  for (const std::string& name : ANames) {
    std::string folded = LowerCase(name);
    // A marker repeated in the statement shares the parameter made at its first appearance.
    if (!made.insert(folded).second) continue;
    auto it = old.find(folded);
    if (it != old.end() && it->second) {
      FItems.push_back(std::move(it->second));
      // The spelling follows the new statement, as the match ignored case.
      FItems.back()->Name = name;
    } else {
      FItems.push_back(std::make_unique<TParam>(name));
    }
  }
}

// ---------------------------------------------------------------------------------------
// Datasets.

TDataSet::~TDataSet() = default;

void TDataSet::SetActive(bool Value) {
  if (Value)
    Open();
  else
    Close();
}

// Nothing in the dataset changes until InternalOpen has succeeded, so a failed open leaves it
// closed with its earlier field definitions. Opening an open dataset does nothing.
void TDataSet::Open() {
  if (Active()) return;
  std::vector<TFieldDef> defs;
  try {
    InternalOpen(defs);
  } catch (...) {
    try {
      // Releases whatever a half-finished open acquired. An error here is swallowed so that the
      // caller sees the one that made the open fail.
      InternalClose();
    } catch (...) {
    }
    throw;
  }
  FFieldDefs = std::move(defs);
  // The fields must exist before the first fetch, because NewRowSlot takes the row width from
  // their number.
  FFields.clear();
  FFields.reserve(FFieldDefs.size());
  for (size_t i = 0; i < FFieldDefs.size(); ++i)
    FFields.push_back(std::make_unique<TField>(*this, FFieldDefs[i], static_cast<int>(i)));
  ClearRows();
  FRowCount = 0;
  FCurrent = -1;
  FFetchedAll = false;
  // Set before First, which refuses to run on a closed dataset.
  FState = dsBrowse;
  try {
    First();
  } catch (...) {
    Close();
    throw;
  }
}

// A pending edit is discarded, not posted. The field objects are destroyed, so pointers to them
// end here, while the field definitions stay.
void TDataSet::Close() {
  if (!Active()) return;
  FState = dsInactive;
  FEditBuffer.clear();
  FFields.clear();
  ClearRows();
  FRowCount = 0;
  FCurrent = -1;
  FEof = FBof = true;
  FRowsExpected = 0;
  // Called last, so the dataset already counts as closed if the engine call raises.
  InternalClose();
}

// Reads the field definitions of a closed dataset without opening it; an open one already has
// them.
void TDataSet::InitFieldDefs() {
  if (Active()) return;
  std::vector<TFieldDef> defs;
  InternalInitFieldDefs(defs);
  FFieldDefs = std::move(defs);
}

TField* TDataSet::FindField(std::string_view AName) const {
  for (const auto& f : FFields)
    if (SameText(f->FieldName(), AName)) return f.get();
  return nullptr;
}

TField& TDataSet::FieldByName(std::string_view AName) const {
  TField* f = FindField(AName);
  if (!f) throw EDatabaseError("Field '" + std::string(AName) + "' not found");
  return *f;
}

void TDataSet::CheckActive() const {
  if (!Active()) throw EDatabaseError("Cannot perform this operation on a closed dataset");
}

// Moving the cursor posts a pending edit first. If Post raises, the move does not happen and the
// edit is still there.
void TDataSet::CheckBrowse() {
  CheckActive();
  if (FState == dsEdit || FState == dsInsert) Post();
}

// FRows holds pointers into the blocks, so both go together.
void TDataSet::ClearRows() {
  FRows.clear();
  FRowBlocks.clear();
  FBlockRows = FBlockUsed = 0;
}

// Returns a free slot without claiming it; the caller raises FBlockUsed once the row is really
// kept. Rows lie in blocks that are not moved or resized, so row pointers stay valid as more rows
// arrive.
TDBValue* TDataSet::NewRowSlot() {
  // At least one value per row, so that a result without fields still gets distinct slots.
  const size_t width = std::max<size_t>(FFields.size(), 1);
  if (FBlockUsed == FBlockRows) {
    if (FRowBlocks.empty() && FRowsExpected > 0)
      FBlockRows = std::min(FRowsExpected, cMaxRowsExpected);
    else
      FBlockRows = FBlockRows == 0 ? 1 : std::min(FBlockRows * 2, cMaxRowsPerBlock);
    FRowBlocks.push_back(std::make_unique<TDBValue[]>(FBlockRows * width));
    FBlockUsed = 0;
  }
  return FRowBlocks.back().get() + FBlockUsed * width;
}

// Appends the engine's next row to the fetched ones and leaves the cursor alone. Once the end is
// reached the engine is not asked again.
bool TDataSet::FetchOne() {
  if (FFetchedAll) return false;
  TDBValue* row = NewRowSlot();
  if (!InternalFetch(row)) {
    // The slot stays free for the next row; a fetch that failed half way leaves values in it.
    std::fill(row, row + FFields.size(), TDBValue{});
    FFetchedAll = true;
    return false;
  }
  ++FBlockUsed;
  FRows.push_back(row);
  ++FRowCount;
  return true;
}

void TDataSet::FetchAll() {
  while (FetchOne()) {
  }
}

// Unlike Last, this neither posts a pending edit nor moves the cursor.
void TDataSet::FetchAllRows() {
  CheckActive();
  FetchAll();
}

void TDataSet::First() {
  CheckBrowse();
  // Rows already fetched are kept, so going back to the start does not ask the engine again.
  if (FRowCount == 0) FetchOne();
  FCurrent = FRowCount > 0 ? 0 : -1;
  FBof = true;
  FEof = FRowCount == 0;
}

void TDataSet::Last() {
  CheckBrowse();
  FetchAll();
  // Gives -1, meaning no current row, when the result is empty.
  FCurrent = FRowCount - 1;
  FEof = true;
  FBof = FRowCount == 0;
}

void TDataSet::Next() { MoveBy(1); }

void TDataSet::Prior() { MoveBy(-1); }

// Moves by up to Distance rows and returns the signed number actually moved, fetching rows on the
// way forward. The cursor stops on the last or first row, and Eof or Bof is set only when a step
// beyond it was tried. With three rows and the cursor on the second, MoveBy(5) moves one row, sets
// Eof and returns 1.
int TDataSet::MoveBy(int Distance) {
  CheckBrowse();
  int moved = 0;
  if (Distance > 0) {
    while (moved < Distance) {
      if (FCurrent + 1 < FRowCount || FetchOne()) {
        ++FCurrent;
        ++moved;
      } else {
        FEof = true;
        break;
      }
    }
    if (moved > 0) FBof = false;
    if (moved == Distance) FEof = false;
    return moved;
  }
  while (moved < -Distance) {
    if (FCurrent > 0) {
      --FCurrent;
      ++moved;
    } else {
      FBof = true;
      break;
    }
  }
  if (moved > 0) FEof = false;
  // A distance of zero also reaches this branch and must leave Bof as it was.
  if (moved == -Distance && Distance != 0) FBof = false;
  return -moved;
}

// Counts from one; 0 means closed or without a current row.
int TDataSet::RecNo() const {
  if (!Active() || FCurrent < 0 || FRowCount == 0) return 0;
  return FCurrent + 1;
}

// Counts only the rows fetched so far; call FetchAllRows first for the full number.
int TDataSet::RecordCount() const { return FRowCount; }

void TDataSet::RaiseReadOnly() const { throw EDatabaseError("Cannot modify a read-only dataset"); }

void TDataSet::Append() {
  if (!CanModify()) RaiseReadOnly();
  CheckBrowse();
  // The remaining rows must be in memory, or rows fetched later would end up behind the new one.
  FetchAll();
  FEditBuffer.assign(FFields.size(), TDBValue{});
  FInsertAt = FRowCount;
  FState = dsInsert;
}

void TDataSet::Insert() {
  if (!CanModify()) RaiseReadOnly();
  CheckBrowse();
  FEditBuffer.assign(FFields.size(), TDBValue{});
  // The new row goes in front of the current one, or first when there is none. The cursor itself
  // does not move until Post, so Cancel returns to the same row.
  FInsertAt = FCurrent < 0 ? 0 : FCurrent;
  FState = dsInsert;
}

void TDataSet::Edit() {
  if (!CanModify()) RaiseReadOnly();
  CheckActive();
  if (FState == dsEdit || FState == dsInsert) return;
  // With no row to edit, editing starts a new one instead.
  if (FRowCount == 0 || FCurrent < 0) {
    Append();
    return;
  }
  const TDBValue* row = RowPtr(FCurrent);
  // Edits go to a copy, so Cancel only has to drop the buffer.
  FEditBuffer.assign(row, row + FFields.size());
  FState = dsEdit;
}

// The engine call comes before any change to the rows, so if it raises, the dataset stays in edit
// or insert state with the buffer intact. The buffer is passed writable, which lets the engine
// call adjust values before they are stored. In browse state nothing happens.
void TDataSet::Post() {
  CheckActive();
  if (FState == dsEdit) {
    TDBValue* row = RowPtr(FCurrent);
    InternalPost(row, FEditBuffer.data());
    std::move(FEditBuffer.begin(), FEditBuffer.end(), row);
  } else if (FState == dsInsert) {
    // A null old row tells the engine call that this is an insert.
    InternalPost(nullptr, FEditBuffer.data());
    TDBValue* row = NewRowSlot();
    ++FBlockUsed;
    std::move(FEditBuffer.begin(), FEditBuffer.end(), row);
    // Only the pointer list carries the row order. The slot comes from the newest block, wherever
    // the row is inserted: at position 1 of three rows, the former second row becomes the third.
    FRows.insert(FRows.begin() + FInsertAt, row);
    ++FRowCount;
    FCurrent = FInsertAt;
    FEof = FBof = false;
  } else {
    return;
  }
  FEditBuffer.clear();
  FState = dsBrowse;
}

void TDataSet::Cancel() {
  if (FState != dsEdit && FState != dsInsert) return;
  FEditBuffer.clear();
  FState = dsBrowse;
}

void TDataSet::Delete() {
  if (!CanModify()) RaiseReadOnly();
  CheckActive();
  // A row being inserted exists only in the buffer, so dropping the buffer is the whole deletion.
  if (FState == dsInsert) {
    Cancel();
    return;
  }
  Cancel();
  if (FRowCount == 0 || FCurrent < 0) throw EDatabaseError("Cannot perform this operation on an empty dataset");
  // The engine deletes first; if it raises, the row stays in memory.
  InternalDelete(RowPtr(FCurrent));
  // The values go now; the slot stays in its block until the rows are cleared.
  std::fill(RowPtr(FCurrent), RowPtr(FCurrent) + FFields.size(), TDBValue{});
  FRows.erase(FRows.begin() + FCurrent);
  --FRowCount;
  // The cursor index now names the following row. After deleting the last of three fetched rows,
  // index 2 is free: a fourth row is fetched into it if there is one, otherwise the cursor drops
  // to index 1. An emptied dataset ends at -1.
  if (FCurrent >= FRowCount && !FetchOne()) FCurrent = FRowCount - 1;
  FEof = FRowCount == 0;
  FBof = FRowCount == 0;
}

// During an edit or insert the buffer is read, so fields show unsaved values. A field number out
// of range or a missing row reads as null instead of raising.
const TDBValue& TDataSet::GetFieldValue(int FieldNo) const {
  if (FieldNo < 0 || static_cast<size_t>(FieldNo) >= FFields.size()) return NullValue();
  if (FState == dsEdit || FState == dsInsert) return FEditBuffer[static_cast<size_t>(FieldNo)];
  if (FCurrent < 0 || FCurrent >= FRowCount) return NullValue();
  return RowPtr(FCurrent)[FieldNo];
}

void TDataSet::SetFieldValue(int FieldNo, TDBValue V) {
  if (FState != dsEdit && FState != dsInsert) throw EDatabaseError("Dataset not in edit or insert mode");
  if (FieldNo < 0 || static_cast<size_t>(FieldNo) >= FFields.size()) throw EDatabaseError("Field index out of range");
  FEditBuffer[static_cast<size_t>(FieldNo)] = std::move(V);
}

// The defaults refuse changes, so a descendant that allows modification must override both this
// and InternalDelete.
void TDataSet::InternalPost(const TDBValue*, TDBValue*) { RaiseReadOnly(); }
void TDataSet::InternalDelete(const TDBValue*) { RaiseReadOnly(); }

// ---------------------------------------------------------------------------------------
// Dataset connector: fields.

std::string TDatasetDBField::DisplayName() { return Field().DisplayName; }
bool TDatasetDBField::IsNumeric() { return IsNumericFieldType(Field().DataType()); }
bool TDatasetDBField::IsDateTime() { return IsDateTimeFieldType(Field().DataType()); }
// True for each float kind, not just ftCurrency; IsCurrencyDataType is the narrow test.
bool TDatasetDBField::IsCurrency() { return IsFloatFieldType(Field().DataType()); }
bool TDatasetDBField::IsCurrencyDataType() { return Field().DataType() == ftCurrency; }
bool TDatasetDBField::IsBlob() { return Field().IsBlob(); }
bool TDatasetDBField::IsText() { return IsTextFieldType(Field().DataType()); }
bool TDatasetDBField::IsTimeStamp() {
  const TFieldType t = Field().DataType();
  return t == ftDateTime || t == ftTimeStamp;
}
bool TDatasetDBField::IsTime() { return Field().DataType() == ftTime; }
bool TDatasetDBField::IsDate() { return Field().DataType() == ftDate; }

// ---------------------------------------------------------------------------------------
// Dataset connector: parameters.

void TDatasetDBParameter::AssignValue(TDBValue Value, TDBValueForm Form) {
  static constexpr TFieldType cKindOfForm[] = {
      ftUnknown,     // vfValue: the kind of the value
      ftString,      // vfString
      ftWideString,  // vfWideString
      ftFloat,       // vfFloat
      ftCurrency,    // vfCurrency
      ftDateTime,    // vfDateTime
      ftDate,        // vfDate
      ftInteger,     // vfInteger
      ftSmallint,    // vfSmallInt
      ftBoolean,     // vfBoolean
  };
  // The table is indexed by the form, so a form inserted up to vfBoolean must get its entry at the
  // same position.
  static_assert(std::size(cKindOfForm) == vfBoolean + 1);
  TParam& p = Param();
  if (Form == vfValue) {
    p.SetValue(Value);
    return;
  }
  p.DataType = cKindOfForm[Form];
  p.Value = std::move(Value);
}

// ---------------------------------------------------------------------------------------
// Dataset connector: record sets.

namespace {
// These two functions stand in for class references: FieldClass and ParameterClass return their
// addresses.
std::unique_ptr<TAnyDBField> MakeDatasetField(TAnyDBRecordset& ARecordset, const std::string& AName, void* AHandle) {
  return std::make_unique<TDatasetDBField>(AName, &ARecordset, AHandle);
}
std::unique_ptr<TAnyDBParameter> MakeDatasetParameter(TAnyDBRecordset& ARecordset, const std::string& AName,
                                                      void* AHandle) {
  return std::make_unique<TDatasetDBParameter>(AName, &ARecordset, AHandle);
}
}  // namespace

// The record set owns its dataset, so destroying the handle deletes it.
void TDatasetDBRecordSet::DestroyHandle() {
  delete GetProperty_Dataset();
  Handle = nullptr;
}

bool TDatasetDBRecordSet::GetProperty_Active() { return Dataset().Active(); }

// Rebuilds the field wrappers from the dataset's current fields, using each TField's address as
// handle, and forgets the cached row count. It has to run again after each open, because opening
// creates new TField objects.
void TDatasetDBRecordSet::Init() {
  ClearFields();
  ClearParams();
  fRecordCount = -1;
  TDataSet& ds = Dataset();
  if (!ds.Active()) ds.InitFieldDefs();
  for (int i = 0; i < ds.FieldCount(); ++i) {
    TField& f = ds.Fields(i);
    CreateField(StripOneQuote(f.FieldName()), &f);
  }
}

TAnyDBFieldClass TDatasetDBRecordSet::FieldClass() { return &MakeDatasetField; }
TAnyDBParameterClass TDatasetDBRecordSet::ParameterClass() { return &MakeDatasetParameter; }

void TDatasetDBRecordSet::Open() {
  Dataset().Open();
  Init();
}

void TDatasetDBRecordSet::Close() {
  // The wrappers go first, because closing the dataset destroys the TField objects their handles
  // point to.
  Done();
  Dataset().Close();
}

// Counts by fetching every row and caches the result; -1 means not counted yet. A closed dataset
// is opened just for the count and closed again, also when counting fails.
int TDatasetDBRecordSet::RecordCount() {
  if (fRecordCount != -1) return fRecordCount;
  TDataSet& ds = Dataset();
  const bool wasActive = ds.Active();
  try {
    // Opens the dataset directly rather than through this class's Open, so Init does not run and
    // no field wrappers are made for a result about to be closed.
    if (!wasActive) ds.Open();
    // Reading to the end fetches every row; the cursor stays on its row.
    ds.FetchAllRows();
    fRecordCount = ds.RecordCount();
  } catch (...) {
    if (!wasActive) {
      try {
        ds.Close();
      } catch (...) {
      }
    }
    throw;
  }
  if (!wasActive) ds.Close();
  return fRecordCount;
}

int TDatasetDBRecordSet::RecordNo() { return Dataset().RecNo(); }
void TDatasetDBRecordSet::First() { Dataset().First(); }
void TDatasetDBRecordSet::Last() { Dataset().Last(); }
void TDatasetDBRecordSet::Next() { Dataset().Next(); }
void TDatasetDBRecordSet::Prev() { Dataset().Prior(); }
int TDatasetDBRecordSet::MoveBy(int JumpRecs) { return Dataset().MoveBy(JumpRecs); }
bool TDatasetDBRecordSet::Eof() { return Dataset().Eof(); }
bool TDatasetDBRecordSet::Bof() { return Dataset().Bof(); }
void TDatasetDBRecordSet::Append() { Dataset().Append(); }
void TDatasetDBRecordSet::Delete() { Dataset().Delete(); }
void TDatasetDBRecordSet::Edit() { Dataset().Edit(); }
void TDatasetDBRecordSet::Insert() { Dataset().Insert(); }
void TDatasetDBRecordSet::Cancel() { Dataset().Cancel(); }
void TDatasetDBRecordSet::Post() { Dataset().Post(); }

}  // namespace quarn
