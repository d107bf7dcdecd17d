/*
 * Maps objects to database rows and back through static tables of columns, each holding a name, a
 * type, a rule for when it is written and three functions that bind, read and return the value. An
 * adapter gathers the columns of its class, and saving and checking then walk the same list of
 * pointers, so the names in a statement and the parameters bound to it agree. Reading resolves the
 * fields of a recordset once and then fills one object per row. Adapters are stateless singletons,
 * found by class name through a registry; the registry created last and still alive answers the
 * lookups.
 */
#include "data/API_ObjectAdapters.h"

#include <algorithm>
#include <atomic>
#include <type_traits>

#include "base/CommonUtils.h"
#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "data/zen_DataSource.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Conversions shared by the columns.

namespace {

// Forms the stored text of a list; SplitList() is its inverse, so both have to keep to the same
// conversion pair.
std::string JoinList(const StringList& AList) {
  TStringList l;
  for (const std::string& s : AList) l.Add(s);
  return ConvertFromStringList(l);
}

void SplitList(const std::string& AText, StringList& AList) {
  TStringList l;
  ConvertToStringList(AText, l);
  // Cleared before the items are added, so reading into an object that already has a list replaces
  // it instead of appending to it.
  AList.Clear();
  for (int i = 0; i < l.Count(); ++i) AList.Add(l[i]);
}

// The caller decides the form, because it depends on the connection; see BindsLongTextAsBlob().
// The stream lives only inside its branch, so the parameter must have taken the content when
// LoadFromStream() returns.
void BindLongText(TAnyDBParameter& P, const std::string& AText, bool AsBlob) {
  if (AsBlob) {
    TStringStream s(AText);
    P.LoadFromStream(s);
  } else {
    P.SetAsString(AText);
  }
}

// A null date becomes 0, the unset date. BindDateOrNull() goes the other way, so an unset date
// survives being saved and loaded.
TDateTime ReadDateTime(TAnyDBField& F) { return F.IsNull() ? 0 : F.AsDateTime(); }

// The cast is not checked: the object must really be a C. Callers keep to this by collecting
// columns for the object's own class. Both overloads return a reference, const here and writable
// below, which is why the Read functions can assign to the result.
template <class C, auto M>
decltype(auto) Member(const ZEN_Object& O) {
  return static_cast<const C&>(O).*M;
}
template <class C, auto M>
decltype(auto) Member(ZEN_Object& O) {
  return static_cast<C&>(O).*M;
}

// Text.
template <class C, auto M>
void BindStr(const ZEN_Object& O, TAnyDBParameter& P, bool) {
  // The unnamed bool has no use for short text, but keeps the signature equal to that of
  // BindLong(), so both fit the same function pointer in the column table.
  P.SetAsString(Member<C, M>(O));
}
template <class C, auto M>
void ReadStr(ZEN_Object& O, TAnyDBField& F) {
  Member<C, M>(O) = F.AsString();
}
template <class C, auto M>
TDBValue ValStr(const ZEN_Object& O) {
  // Built explicitly as a string, the alternative that TextOf() looks for when lengths and changes
  // are checked.
  return TDBValue(std::string(Member<C, M>(O)));
}

// Long text.
template <class C, auto M>
void BindLong(const ZEN_Object& O, TAnyDBParameter& P, bool AsBlob) {
  // Only binding differs for long text. Reading and comparing go through ReadStr() and ValStr(),
  // as the COL_LONG entry shows.
  BindLongText(P, Member<C, M>(O), AsBlob);
}

// Integers and enumerations (their ordinal).
template <class C, auto M>
void BindInt(const ZEN_Object& O, TAnyDBParameter& P, bool) {
  // The database side is a 32-bit integer. ValInt() widens to 64 bits instead, so integers and
  // enumerations of different size share one alternative of TDBValue.
  P.SetAsInteger(static_cast<int32_t>(Member<C, M>(O)));
}
template <class C, auto M>
void ReadInt(ZEN_Object& O, TAnyDBField& F) {
  using T = std::remove_reference_t<decltype(Member<C, M>(O))>;
  // Member() yields a reference, so T is the type with the reference removed. The one cast then
  // serves plain integers and enumerations alike.
  Member<C, M>(O) = static_cast<T>(F.AsInteger());
}
template <class C, auto M>
TDBValue ValInt(const ZEN_Object& O) {
  return TDBValue(static_cast<int64_t>(Member<C, M>(O)));
}

// Date-times; the nullable form binds an unset date as null.
template <class C, auto M>
void BindDate(const ZEN_Object& O, TAnyDBParameter& P, bool) {
  // An unset date is bound here as the value 0 and not as null; a column that needs null uses
  // BindDateOrNull().
  P.SetAsDateTime(Member<C, M>(O));
}
template <class C, auto M>
void BindDateOrNull(const ZEN_Object& O, TAnyDBParameter& P, bool) {
  const TDateTime v = Member<C, M>(O);
  if (IsZeroDateTime(v))
    P.SetIsNull(true);
  else
    P.SetAsDateTime(v);
}
template <class C, auto M>
void ReadDate(ZEN_Object& O, TAnyDBField& F) {
  Member<C, M>(O) = ReadDateTime(F);
}
template <class C, auto M>
TDBValue ValDate(const ZEN_Object& O) {
  // The wrapper marks the value as a date, so TDBValue keeps it apart from a bare number.
  return TDBValue(TDBDateTime{Member<C, M>(O)});
}

// Booleans as "1" / "0".
template <class C, auto M>
void BindBool(const ZEN_Object& O, TAnyDBParameter& P, bool) {
  P.SetAsString(AdapterBooleanToString(static_cast<bool>(Member<C, M>(O))));
}
template <class C, auto M>
void ReadBool(ZEN_Object& O, TAnyDBField& F) {
  // The text form is converted explicitly in both directions, so what BindBool() stores has to
  // remain readable by this conversion.
  Member<C, M>(O) = TBoolean(AdapterStringToBoolean(F.AsString()));
}
template <class C, auto M>
TDBValue ValBool(const ZEN_Object& O) {
  return TDBValue(AdapterBooleanToString(static_cast<bool>(Member<C, M>(O))));
}

// String lists joined by "|".
template <class C, auto M>
void BindList(const ZEN_Object& O, TAnyDBParameter& P, bool) {
  P.SetAsString(JoinList(Member<C, M>(O)));
}
template <class C, auto M>
void ReadList(ZEN_Object& O, TAnyDBField& F) {
  SplitList(F.AsString(), Member<C, M>(O));
}
template <class C, auto M>
TDBValue ValList(const ZEN_Object& O) {
  // Returns the joined text and not the items, so the length check sees what will really be
  // stored, separators included.
  return TDBValue(JoinList(Member<C, M>(O)));
}

}  // namespace

// Column table entries. NAME is the column, C::M the property.
#define COL_TEXT_AS(NAME, C, M, W) \
  TAdapterColumn { NAME, actText, W, &BindStr<C, &C::M>, &ReadStr<C, &C::M>, &ValStr<C, &C::M> }
// The property name doubles as the column name. Where the two differ, as with the property
// SourceQuarnGUID in the column SourceQuarn, COL_TEXT_AS takes the name separately.
#define COL_TEXT(C, M, W) COL_TEXT_AS(#M, C, M, W)
// The type actLongText also takes the column out of CheckTextLengths(), which looks at actText and
// actList only.
#define COL_LONG(C, M, W) \
  TAdapterColumn { #M, actLongText, W, &BindLong<C, &C::M>, &ReadStr<C, &C::M>, &ValStr<C, &C::M> }
#define COL_INT(C, M, W) \
  TAdapterColumn { #M, actInteger, W, &BindInt<C, &C::M>, &ReadInt<C, &C::M>, &ValInt<C, &C::M> }
#define COL_DATE(C, M, W) \
  TAdapterColumn { #M, actDateTime, W, &BindDate<C, &C::M>, &ReadDate<C, &C::M>, &ValDate<C, &C::M> }
// Differs from COL_DATE in binding alone; ReadDate() already turns null into an unset date for
// both.
#define COL_DATE_OR_NULL(C, M, W) \
  TAdapterColumn { #M, actDateTime, W, &BindDateOrNull<C, &C::M>, &ReadDate<C, &C::M>, &ValDate<C, &C::M> }
#define COL_BOOL(C, M, W) \
  TAdapterColumn { #M, actBoolean, W, &BindBool<C, &C::M>, &ReadBool<C, &C::M>, &ValBool<C, &C::M> }
#define COL_LIST(C, M, W) \
  TAdapterColumn { #M, actList, W, &BindList<C, &C::M>, &ReadList<C, &C::M>, &ValList<C, &C::M> }

// Decides whether a statement carries the column. HRID, for example, is part of every insert, but
// of an update only where the adapter allows it: ZEN_ItemAdapter passes false, so updating an item
// leaves HRID out. Read-only and computed columns fall to the default and are never written.
bool TAdapterColumn::IsWritten(bool AInsert, bool AllowHRIDUpdate) const {
  switch (Write) {
    case acwAlways:
      return true;
    case acwInsertOnly:
      return AInsert;
    case acwHRID:
      return AInsert || AllowHRIDUpdate;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------------------
// Row reader.

TAdapterRowReader::TAdapterRowReader(std::vector<const TAdapterColumn*> AColumns, TAnyDBRecordset& ARecordSet) {
  // Looks the fields up once, so that Read() does no search by name for each row. The reader keeps
  // pointers to the fields, so the recordset must outlive it and keep its fields.
  FColumns.reserve(AColumns.size());
  for (const TAdapterColumn* c : AColumns) {
    // A computed column may be absent from the row: FindField() then gives null and the column is
    // skipped, leaving the property as it was. Other columns go through FieldByName(), which
    // returns a reference and so has no way to say that there is none.
    TAnyDBField* f = c->Write == acwComputed ? ARecordSet.FindField(c->Name) : &ARecordSet.FieldByName(c->Name);
    if (f) FColumns.push_back({c, f});
  }
}

// Fills the object from the row the recordset stands on; moving to the next row is up to the
// caller. The object must be of the class the columns were gathered for, since the column
// functions cast without checking.
void TAdapterRowReader::Read(ZEN_Object& AObject) const {
  for (const TBound& b : FColumns) b.Column->Read(AObject, *b.Field);
}

// ---------------------------------------------------------------------------------------
// Base levels.

namespace {

// The columns shared by all classes. The adapters pass around the addresses of these entries, and
// CheckKeptOnUpdate() compares them, so the table has to stay in static storage.
const TAdapterColumn cCommonColumns[] = {
    COL_TEXT(ZEN_Object, GUID, acwInsertOnly),
    COL_DATE(ZEN_Object, CreatedAt, acwInsertOnly),
    COL_TEXT(ZEN_Object, CreatedByGUID, acwInsertOnly),
    COL_TEXT(ZEN_Object, HRID, acwHRID),
    COL_DATE(ZEN_Object, LastModifiedAt, acwAlways),
    COL_TEXT(ZEN_Object, LastModifiedByGUID, acwAlways),
};

// Kept out of the table above because they apply only to shareable classes, and apart from each
// other because ZEN_AccessRightsObjectAdapter adds the access rights without the sharing control.
const TAdapterColumn cSharingControlColumn = COL_INT(ZEN_ShareableObject, SharingControl, acwAlways);
const TAdapterColumn cAccessRightsColumn = COL_INT(ZEN_ShareableObject, AccessRights, acwComputed);

}  // namespace

// One instance per adapter, made on the first call and alive until the program ends, so the
// returned pointer can be kept and compared.
TZEN_AdapterClass ZEN_ObjectAdapter::Instance() {
  static const ZEN_ObjectAdapter a;
  return &a;
}

TZEN_Class ZEN_ObjectAdapter::GetAPIClass() const { return ZEN_Object::Descriptor(); }

// Appends and never clears, so an override can call its base first and add its own columns after
// it. The class is not used at this level; the shareable adapters look at it to decide what to
// add.
void ZEN_ObjectAdapter::CollectColumns(TZEN_Class AClass, std::vector<const TAdapterColumn*>& AColumns) const {
  for (const TAdapterColumn& c : cCommonColumns) AColumns.push_back(&c);
}

// Uses the class the adapter stands for. ImportFromRecordSet() asks the object for its class
// instead, which can be a descendant with more columns.
std::vector<const TAdapterColumn*> ZEN_ObjectAdapter::ReadColumns() const {
  std::vector<const TAdapterColumn*> r;
  CollectColumns(GetAPIClass(), r);
  return r;
}

// For reading many rows: the reader is made once for the recordset and its Read() is called for
// each row.
TAdapterRowReader ZEN_ObjectAdapter::CreateRowReader(TAnyDBRecordset& ARecordSet) const {
  return TAdapterRowReader(ReadColumns(), ARecordSet);
}

void ZEN_ObjectAdapter::CollectWritten(const ZEN_Object& AObject, bool AInsert,
                                       std::vector<const TAdapterColumn*>& AColumns) const {
  // The base level has nothing that depends on the object; it is a parameter because
  // ZEN_ShareableObjectAdapter needs its class.
  AppendWritten(cCommonColumns, AInsert, AColumns);
}

// Stores the addresses of entries of AOwn, so the span must refer to a table that outlives the
// list, such as the static arrays in this unit.
void ZEN_ObjectAdapter::AppendWritten(std::span<const TAdapterColumn> AOwn, bool AInsert,
                                      std::vector<const TAdapterColumn*>& AColumns) const {
  // Asked once, before the loop, as the answer is the same for each column of the adapter.
  const bool hridUpdate = AllowHRIDUpdate();
  for (const TAdapterColumn& c : AOwn)
    if (c.IsWritten(AInsert, hridUpdate)) AColumns.push_back(&c);
}

// Entry i of AFields belongs to entry i of AParameters, as both are added in the same pass. HRID,
// for example, gives the parameter pHRID. Both lists are appended to and not cleared.
void ZEN_ObjectAdapter::GetFieldsAndParameters(const ZEN_Object& AObject, TStringList& AFields,
                                               TStringList& AParameters, bool AInsert) const {
  std::vector<const TAdapterColumn*> cols;
  CollectWritten(AObject, AInsert, cols);
  for (const TAdapterColumn* c : cols) {
    AFields.Add(c->Name);
    AParameters.Add(std::string("p") + c->Name);
  }
}

// Long text goes as a blob only if the provider is a data connection, that connection has a
// database and the database asks for it. Missing any of these, the text is bound as a plain
// string.
bool ZEN_ObjectAdapter::BindsLongTextAsBlob(const TAnyDBRecordset& ARecordSet) {
  const auto* provider = dynamic_cast<const TDataConnection_Abstract*>(ARecordSet.Provider);
  const TDataConnection_AbstractDB* conn = provider ? provider->Database() : nullptr;
  return conn && conn->LongTextAsBlob();
}

// Needs the same AInsert, and an object with the same columns, as the GetFieldsAndParameters()
// call that formed the statement; otherwise it asks for parameters the statement does not have.
void ZEN_ObjectAdapter::SetParameters(const ZEN_Object& AObject, TAnyDBRecordset& ARecordSet, bool AInsert) const {
  std::vector<const TAdapterColumn*> cols;
  CollectWritten(AObject, AInsert, cols);
  const bool asBlob = BindsLongTextAsBlob(ARecordSet);
  std::string name;
  for (const TAdapterColumn* c : cols) {
    // One string is reused for the names, which saves building a new one for each column. The
    // prefix must match the one in GetFieldsAndParameters().
    name.assign("p").append(c->Name);
    c->Bind(AObject, ARecordSet.ParamByName(name), asBlob);
  }
}

namespace {

// The VARCHAR lengths of the creation scripts, by column name (see TextColumnLength).
// GUID columns are 36 characters; every other bounded column is listed.
struct TTextColumnLength {
  std::string_view Column;
  // Counted in characters and not in bytes; CheckTextLengths() relies on this for text outside
  // ASCII.
  size_t Length;
};
// Searched from the front without regard to letter case, so the alphabetical order only helps the
// reader. A new bounded text column needs an entry, unless its name ends in GUID and its length is
// 36.
constexpr TTextColumnLength cTextColumnLengths[] = {
    {"Color", 100},
    {"Comment", 2000},
    {"ControlPerContentType", 5},
    {"DefaultValue", 2000},
    {"Description", 2000},
    {"EventChannel", 255},
    {"HRID", 255},
    {"Hash", 100},
    {"IsApplicable", 5},
    {"IsInitialState", 5},
    {"IsPayloadShared", 5},
    {"IsVisible", 5},
    {"ItemRevisionSeparator", 100},
    {"LevelSeparator", 100},
    {"LevelSequence", 1000},
    {"LifeCycleManagement", 255},
    {"LinkToRevisionScheme", 5},
    {"Location", 1000},
    {"MenuTextFormat", 255},
    {"Note", 2000},
    {"ParameterFlags", 255},
    {"ParameterHRID", 255},
    {"ParameterUserFriendlyName", 255},
    {"ParameterValue", 2000},
    {"RevisionId", 100},
    {"RevisionIdLevels", 1000},
    {"RevisionIdSeparators", 1000},
    {"SharedName", 255},
    {"SourceQuarn", 36},
    {"TextColor", 100},
    {"TrusteeGUID", 100},
    {"VersionId", 100},
};

// The characters of UTF-8 text: every byte that does not continue a sequence.
size_t Utf8Characters(std::string_view AText) {
  size_t n = 0;
  // In UTF-8 a continuing byte has 10 as its top two bits. For the bytes C3 A9, one accented
  // letter, C3 masked with C0 gives C0 and is counted, while A9 gives 80 and is not, so the result
  // is 1.
  for (const char c : AText) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Null for a value that is not text, which the callers use to tell the two cases apart.
const std::string* TextOf(const TDBValue& AValue) { return std::get_if<std::string>(&AValue); }

}  // namespace

// The table comes before the rule for GUID names, which matters for TrusteeGUID: its entry gives
// 100, where the rule would give 36. SOURCEGUID has no entry and gets 36 by the rule. The result 0
// means that no bound is known.
size_t TextColumnLength(std::string_view AColumn) {
  for (const TTextColumnLength& c : cTextColumnLengths)
    if (SameText(std::string(c.Column), std::string(AColumn))) return c.Length;
  // The size test has to come first: for a shorter name size() - 4 would wrap around and substr()
  // would throw.
  if (AColumn.size() >= 4 && SameText(std::string(AColumn.substr(AColumn.size() - 4)), "GUID")) return 36;
  return 0;
}

// Checks only the columns this insert or update will write and stops at the first text that is too
// long. AError is set only when the result is false.
bool ZEN_ObjectAdapter::CheckTextLengths(const ZEN_Object& AObject, bool AInsert, std::string& AError) const {
  std::vector<const TAdapterColumn*> cols;
  CollectWritten(AObject, AInsert, cols);
  for (const TAdapterColumn* c : cols) {
    // Numbers, dates and booleans are passed over, and so is long text, which has no bound here.
    if (c->Type != actText && c->Type != actList) continue;
    const size_t bound = TextColumnLength(c->Name);
    if (bound == 0) continue;
    // Kept in a named variable because the pointer taken next refers to the string inside it.
    const TDBValue value = c->Value(AObject);
    // A text of 150 two-byte letters in HRID has 300 bytes, more than the bound of 255, so its
    // characters are counted; 150 is within the bound and the text passes.
    const std::string* text = TextOf(value);
    // Counting characters costs a pass; a text within the bound in bytes is within it.
    if (!text || text->size() <= bound || Utf8Characters(*text) <= bound) continue;
    AError = std::string(c->Name) + " is longer than " + IntToStr(static_cast<long long>(bound)) + " characters.";
    return false;
  }
  return true;
}

// An update leaves out the columns that are fixed after the insert, so a changed value in one of
// them would be dropped without a word. Comparing it with the stored object turns that into an
// error naming the column. Values are taken from both objects through the same columns, so the
// stored one must be of a class that has them too.
bool ZEN_ObjectAdapter::CheckKeptOnUpdate(const ZEN_Object& AStored, const ZEN_Object& AUpdate,
                                          std::string& AError) const {
  std::vector<const TAdapterColumn*> all;
  CollectColumns(AUpdate.ClassType(), all);
  std::vector<const TAdapterColumn*> written;
  // Gathered as for an update, hence false: insert-only columns are missing from this list, and so
  // is HRID where the adapter does not allow changing it.
  CollectWritten(AUpdate, false, written);
  for (const TAdapterColumn* c : all) {
    // What the update writes, what only the view supplies, and who made the row and when
    // (the server sets them from the stored row) are no concern here.
    if (c->Write == acwReadOnly || c->Write == acwComputed) continue;
    // Compares addresses and not names, which works because both lists point into the same static
    // tables.
    if (std::find(written.begin(), written.end(), c) != written.end()) continue;
    if (SameText(c->Name, "GUID") || SameText(c->Name, "CreatedAt") || SameText(c->Name, "CreatedByGUID")) continue;
    const TDBValue sent = c->Value(AUpdate);
    const TDBValue stored = c->Value(AStored);
    if (const std::string* text = TextOf(sent)) {
      const std::string* kept = TextOf(stored);
      // An empty text counts as not sent. With the stored HRID A-1, sending an empty one passes
      // and sending A-2 is refused, provided the adapter does not write HRID on update.
      if (text->empty() || (kept && *kept == *text)) continue;
      // GUIDs name the same object in any letter case.
      if (kept && c->Type == actText && EndsText(c->Name, "GUID") && SameText(*kept, *text)) continue;
    } else if (sent == stored) {
      // Numbers and dates have no form for not sent: a 0 against a stored 3 counts as a change.
      continue;
    }
    AError = std::string(c->Name) + " of " + AUpdate.Caption() + " cannot be changed.";
    return false;
  }
  return true;
}

// The counterpart of SetParameters() for a recordset that is edited directly: the values go into
// the fields of the current row, without parameters or the choice of a blob.
void ZEN_ObjectAdapter::SetFields(const ZEN_Object& AObject, TAnyDBRecordset& ARecordSet, bool AInsert) const {
  std::vector<const TAdapterColumn*> cols;
  CollectWritten(AObject, AInsert, cols);
  for (const TAdapterColumn* c : cols) ARecordSet.FieldByName(c->Name).SetValue(c->Value(AObject));
  // The names and the shared flag are not stored columns; written where the row has them.
  if (TAnyDBField* f = ARecordSet.FindField("CreatedByName")) f->SetAsString(AObject.CreatedByName);
  if (TAnyDBField* f = ARecordSet.FindField("LastModifiedByName")) f->SetAsString(AObject.LastModifiedByName);
  TBoolean shared;
  // Needed besides the value itself, because a false flag and a class without the flag must be
  // told apart: the first is written, the second leaves the field alone.
  bool hasShared = false;
  // Only folders and operations are handled here; another class with such a flag would need its
  // own branch.
  if (const auto* folder = dynamic_cast<const ZEN_Folder*>(&AObject)) {
    shared = folder->IsShared;
    hasShared = true;
  } else if (const auto* op = dynamic_cast<const ZEN_Operation*>(&AObject)) {
    shared = op->IsShared;
    hasShared = true;
  }
  if (hasShared)
    if (TAnyDBField* f = ARecordSet.FindField("IsShared")) f->SetAsString(AdapterBooleanToString(shared));
}

// Columns are chosen by the class of the object, so a descendant of the adapter's class gets the
// columns that depend on it. The fields are looked up again on each call, so CreateRowReader()
// suits a loop over rows better.
void ZEN_ObjectAdapter::ImportFromRecordSet(ZEN_Object& AObject, TAnyDBRecordset& ARecordSet) const {
  std::vector<const TAdapterColumn*> cols;
  CollectColumns(AObject.ClassType(), cols);
  TAdapterRowReader(std::move(cols), ARecordSet).Read(AObject);
}

TZEN_AdapterClass ZEN_SpacedObjectAdapter::Instance() {
  static const ZEN_SpacedObjectAdapter a;
  return &a;
}

TZEN_AdapterClass ZEN_ShareableObjectAdapter::Instance() {
  static const ZEN_ShareableObjectAdapter a;
  return &a;
}

// Adds both shareable columns for reading, after those of the base. A null class is accepted and
// simply gets neither of them.
void ZEN_ShareableObjectAdapter::CollectColumns(TZEN_Class AClass, std::vector<const TAdapterColumn*>& AColumns) const {
  ZEN_SpacedObjectAdapter::CollectColumns(AClass, AColumns);
  if (AClass && AClass->InheritsFrom(ZEN_ShareableObject::Descriptor())) {
    AColumns.push_back(&cSharingControlColumn);
    AColumns.push_back(&cAccessRightsColumn);
  }
}

// Adds only the sharing control. The access rights are computed, so they are read but have no
// place in an insert or update. The order of base first and then own matches CollectColumns().
void ZEN_ShareableObjectAdapter::CollectWritten(const ZEN_Object& AObject, bool AInsert,
                                                std::vector<const TAdapterColumn*>& AColumns) const {
  ZEN_SpacedObjectAdapter::CollectWritten(AObject, AInsert, AColumns);
  if (AObject.ClassType()->InheritsFrom(ZEN_ShareableObject::Descriptor())) AColumns.push_back(&cSharingControlColumn);
}

TZEN_AdapterClass ZEN_AccessRightsObjectAdapter::Instance() {
  static const ZEN_AccessRightsObjectAdapter a;
  return &a;
}

// Reads the access rights but not the sharing control, for classes whose rows carry only the
// former.
void ZEN_AccessRightsObjectAdapter::CollectColumns(TZEN_Class AClass,
                                                   std::vector<const TAdapterColumn*>& AColumns) const {
  ZEN_SpacedObjectAdapter::CollectColumns(AClass, AColumns);
  if (AClass && AClass->InheritsFrom(ZEN_ShareableObject::Descriptor())) AColumns.push_back(&cAccessRightsColumn);
}

// ---------------------------------------------------------------------------------------
// The concrete adapters: the schema.

#define ZEN_DEFINE_ADAPTER(Name, Class, View, Table, HRIDUpdate, ...)               \
  TZEN_AdapterClass Name::Instance() {                                               \
    static const Name a;                                                             \
    return &a;                                                                       \
  }                                                                                  \
  TZEN_Class Name::OwnClass() { return Class::Descriptor(); }                        \
  std::span<const TAdapterColumn> Name::OwnColumns() {                               \
    static const TAdapterColumn columns[] = {__VA_ARGS__};                           \
    return columns;                                                                  \
  }                                                                                  \
  TZEN_Class Name::GetAPIClass() const { return Class::Descriptor(); }               \
  std::string Name::GetTableName() const { return View; }                            \
  std::string Name::UpdateTableName() const { return Table; }                        \
  bool Name::AllowHRIDUpdate() const { return HRIDUpdate; }

// The arguments are the adapter, its class, the view to read from, the table to write to, whether
// an update may change HRID, and the class's own columns. View and table are mostly one name;
// ZEN_ItemRevision is read from ZEN_ItemRevisionEx and written to ZEN_ItemRevision, so its columns
// that only the view has are marked acwReadOnly.
ZEN_DEFINE_ADAPTER(ZEN_QuarnAdapter, ZEN_Quarn, "ZEN_Quarn", "ZEN_Quarn", true,
                   COL_TEXT(ZEN_Quarn, Description, acwAlways), COL_TEXT(ZEN_Quarn, VersionId, acwAlways),
                   COL_LONG(ZEN_Quarn, Parameters, acwAlways), COL_TEXT(ZEN_Quarn, EventChannel, acwAlways))

ZEN_DEFINE_ADAPTER(ZEN_LanguageAdapter, ZEN_Language, "ZEN_Language", "ZEN_Language", true,
                   COL_TEXT(ZEN_Language, Description, acwAlways))

ZEN_DEFINE_ADAPTER(ZEN_ContentTypeAdapter, ZEN_ContentType, "ZEN_ContentType", "ZEN_ContentType", true,
                   COL_TEXT(ZEN_ContentType, Description, acwAlways))

ZEN_DEFINE_ADAPTER(ZEN_FolderTypeAdapter, ZEN_FolderType, "ZEN_FolderType", "ZEN_FolderType", true,
                   COL_TEXT(ZEN_FolderType, Description, acwAlways))

ZEN_DEFINE_ADAPTER(ZEN_ItemRevisionLinkAdapter, ZEN_ItemRevisionLink, "ZEN_ItemRevisionLink", "ZEN_ItemRevisionLink",
                   true, COL_TEXT(ZEN_ItemRevisionLink, ChildItemRevisionGUID, acwAlways),
                   COL_TEXT(ZEN_ItemRevisionLink, ChildQuarnGUID, acwAlways),
                   COL_TEXT(ZEN_ItemRevisionLink, ParentItemRevisionGUID, acwAlways),
                   COL_TEXT(ZEN_ItemRevisionLink, ParentQuarnGUID, acwAlways),
                   COL_LONG(ZEN_ItemRevisionLink, Data, acwAlways))

ZEN_DEFINE_ADAPTER(ZEN_ItemRevisionLinkParameterAdapter, ZEN_ItemRevisionLinkParameter,
                   "ZEN_ItemRevisionLinkParameter", "ZEN_ItemRevisionLinkParameter", true,
                   COL_TEXT(ZEN_ItemRevisionLinkParameter, ParameterValue, acwAlways),
                   COL_TEXT(ZEN_ItemRevisionLinkParameter, ItemRevisionLinkGUID, acwAlways))

ZEN_DEFINE_ADAPTER(ZEN_ItemLinkAdapter, ZEN_ItemLink, "ZEN_ItemLink", "ZEN_ItemLink", true,
                   COL_TEXT(ZEN_ItemLink, ChildItemGUID, acwAlways), COL_TEXT(ZEN_ItemLink, ChildQuarnGUID, acwAlways),
                   COL_TEXT(ZEN_ItemLink, ParentItemGUID, acwAlways),
                   COL_TEXT(ZEN_ItemLink, ParentQuarnGUID, acwAlways))

ZEN_DEFINE_ADAPTER(ZEN_ItemLinkParameterAdapter, ZEN_ItemLinkParameter, "ZEN_ItemLinkParameter",
                   "ZEN_ItemLinkParameter", true, COL_TEXT(ZEN_ItemLinkParameter, ParameterValue, acwAlways),
                   COL_TEXT(ZEN_ItemLinkParameter, ItemLinkGUID, acwAlways))

ZEN_DEFINE_ADAPTER(ZEN_OperationParameterAdapter, ZEN_OperationParameter, "ZEN_OperationParameter",
                   "ZEN_OperationParameter", true, COL_TEXT(ZEN_OperationParameter, OperationGUID, acwInsertOnly),
                   COL_TEXT(ZEN_OperationParameter, ParameterValue, acwAlways))

ZEN_DEFINE_ADAPTER(ZEN_OperationAdapter, ZEN_Operation, "ZEN_Operation", "ZEN_Operation", true,
                   COL_TEXT(ZEN_Operation, Description, acwAlways), COL_TEXT(ZEN_Operation, SharedName, acwAlways),
                   COL_TEXT(ZEN_Operation, ParentOperationGUID, acwAlways),
                   COL_INT(ZEN_Operation, Attributes, acwAlways), COL_BOOL(ZEN_Operation, IsShared, acwComputed))

ZEN_DEFINE_ADAPTER(ZEN_FolderParameterAdapter, ZEN_FolderParameter, "ZEN_FolderParameter", "ZEN_FolderParameter",
                   true, COL_TEXT(ZEN_FolderParameter, FolderGUID, acwInsertOnly),
                   COL_TEXT(ZEN_FolderParameter, DefaultValue, acwAlways))

ZEN_DEFINE_ADAPTER(ZEN_FolderAdapter, ZEN_Folder, "ZEN_Folder", "ZEN_Folder", true,
                   COL_TEXT(ZEN_Folder, Description, acwAlways), COL_TEXT(ZEN_Folder, SharedName, acwAlways),
                   COL_TEXT(ZEN_Folder, FolderTypeGUID, acwAlways), COL_TEXT(ZEN_Folder, ParentFolderGUID, acwAlways),
                   COL_INT(ZEN_Folder, Attributes, acwAlways), COL_BOOL(ZEN_Folder, IsShared, acwComputed))

ZEN_DEFINE_ADAPTER(ZEN_ItemAdapter, ZEN_Item, "ZEN_Item", "ZEN_Item", false,
                   COL_TEXT(ZEN_Item, LifeCycleDefinitionGUID, acwInsertOnly),
                   COL_TEXT(ZEN_Item, RevisionNamingSchemeGUID, acwInsertOnly),
                   COL_TEXT(ZEN_Item, ContentTypeGUID, acwInsertOnly), COL_TEXT(ZEN_Item, Description, acwAlways),
                   COL_TEXT(ZEN_Item, FolderGUID, acwAlways))

ZEN_DEFINE_ADAPTER(ZEN_ItemRevisionAdapter, ZEN_ItemRevision, "ZEN_ItemRevisionEx", "ZEN_ItemRevision", false,
                   COL_TEXT(ZEN_ItemRevision, RevisionId, acwInsertOnly),
                   COL_TEXT(ZEN_ItemRevision, ItemGUID, acwInsertOnly),
                   COL_LIST(ZEN_ItemRevision, RevisionIdLevels, acwInsertOnly),
                   COL_LIST(ZEN_ItemRevision, RevisionIdSeparators, acwInsertOnly),
                   COL_TEXT(ZEN_ItemRevision, AncestorItemRevisionGUID, acwAlways),
                   COL_TEXT(ZEN_ItemRevision, Description, acwAlways), COL_TEXT(ZEN_ItemRevision, Comment, acwAlways),
                   COL_TEXT(ZEN_ItemRevision, LifeCycleStateGUID, acwAlways),
                   COL_DATE_OR_NULL(ZEN_ItemRevision, ReleaseDate, acwAlways),
                   COL_BOOL(ZEN_ItemRevision, IsPayloadShared, acwAlways),
                   COL_TEXT(ZEN_ItemRevision, ItemHRID, acwReadOnly),
                   COL_TEXT(ZEN_ItemRevision, ItemDescription, acwReadOnly),
                   COL_TEXT(ZEN_ItemRevision, ContentTypeGUID, acwReadOnly),
                   COL_TEXT(ZEN_ItemRevision, FolderGUID, acwReadOnly),
                   COL_TEXT_AS("SOURCEQUARN", ZEN_ItemRevision, SourceQuarnGUID, acwReadOnly),
                   COL_TEXT_AS("SOURCEGUID", ZEN_ItemRevision, SourceGUID, acwReadOnly),
                   COL_BOOL(ZEN_ItemRevision, IsVisible, acwReadOnly),
                   COL_BOOL(ZEN_ItemRevision, IsApplicable, acwReadOnly))

ZEN_DEFINE_ADAPTER(ZEN_ItemRevisionParameterAdapter, ZEN_ItemRevisionParameter, "ZEN_ItemRevisionParameter",
                   "ZEN_ItemRevisionParameter", true,
                   COL_TEXT(ZEN_ItemRevisionParameter, ItemRevisionGUID, acwInsertOnly),
                   COL_TEXT(ZEN_ItemRevisionParameter, ParameterValue, acwAlways))

ZEN_DEFINE_ADAPTER(ZEN_LifeCycleStateTransitionAdapter, ZEN_LifeCycleStateTransition, "ZEN_LifeCycleStateTransition",
                   "ZEN_LifeCycleStateTransition", true,
                   COL_TEXT(ZEN_LifeCycleStateTransition, LifeCycleDefinitionGUID, acwInsertOnly),
                   COL_TEXT(ZEN_LifeCycleStateTransition, MenuTextFormat, acwAlways),
                   COL_TEXT(ZEN_LifeCycleStateTransition, LifeCycleStateBeforeGUID, acwAlways),
                   COL_TEXT(ZEN_LifeCycleStateTransition, LifeCycleStateAfterGUID, acwAlways),
                   COL_INT(ZEN_LifeCycleStateTransition, TransitionIndex, acwAlways),
                   COL_INT(ZEN_LifeCycleStateTransition, PermissionType, acwAlways))

ZEN_DEFINE_ADAPTER(ZEN_LifeCycleStateAdapter, ZEN_LifeCycleState, "ZEN_LifeCycleState", "ZEN_LifeCycleState", true,
                   COL_TEXT(ZEN_LifeCycleState, LifeCycleDefinitionGUID, acwInsertOnly),
                   COL_TEXT(ZEN_LifeCycleState, Description, acwAlways),
                   COL_INT(ZEN_LifeCycleState, StateIndex, acwAlways),
                   COL_TEXT(ZEN_LifeCycleState, LifeCycleStageGUID, acwAlways),
                   COL_BOOL(ZEN_LifeCycleState, IsInitialState, acwAlways),
                   COL_TEXT(ZEN_LifeCycleState, Color, acwAlways), COL_TEXT(ZEN_LifeCycleState, TextColor, acwAlways),
                   COL_BOOL(ZEN_LifeCycleState, IsVisible, acwAlways),
                   COL_BOOL(ZEN_LifeCycleState, IsApplicable, acwAlways))

ZEN_DEFINE_ADAPTER(ZEN_ContentTypeLinkAdapter, ZEN_ContentTypeLink, "ZEN_ContentTypeLink", "ZEN_ContentTypeLink", true,
                   COL_TEXT(ZEN_ContentTypeLink, ObjectGUID, acwInsertOnly),
                   COL_TEXT(ZEN_ContentTypeLink, ContentTypeGUID, acwInsertOnly))

ZEN_DEFINE_ADAPTER(ZEN_LifeCycleStageAdapter, ZEN_LifeCycleStage, "ZEN_LifeCycleStage", "ZEN_LifeCycleStage", true,
                   COL_TEXT(ZEN_LifeCycleStage, LifeCycleDefinitionGUID, acwInsertOnly),
                   COL_INT(ZEN_LifeCycleStage, StageIndex, acwAlways))

ZEN_DEFINE_ADAPTER(ZEN_LifeCycleDefinitionAdapter, ZEN_LifeCycleDefinition, "ZEN_LifeCycleDefinition",
                   "ZEN_LifeCycleDefinition", true,
                   COL_TEXT(ZEN_LifeCycleDefinition, LifeCycleManagement, acwAlways),
                   COL_BOOL(ZEN_LifeCycleDefinition, LinkToRevisionScheme, acwAlways),
                   COL_BOOL(ZEN_LifeCycleDefinition, ControlPerContentType, acwAlways))

ZEN_DEFINE_ADAPTER(ZEN_LifeCycleStateChangeAdapter, ZEN_LifeCycleStateChange, "ZEN_LifeCycleStateChange",
                   "ZEN_LifeCycleStateChange", true,
                   COL_TEXT(ZEN_LifeCycleStateChange, ItemRevisionGUID, acwInsertOnly),
                   COL_TEXT(ZEN_LifeCycleStateChange, LifeCycleStateTransitionGUID, acwInsertOnly),
                   COL_TEXT(ZEN_LifeCycleStateChange, LifeCycleStateAfterGUID, acwInsertOnly),
                   COL_TEXT(ZEN_LifeCycleStateChange, Note, acwInsertOnly))

ZEN_DEFINE_ADAPTER(ZEN_RevisionNamingSchemeAdapter, ZEN_RevisionNamingScheme, "ZEN_RevisionNamingScheme",
                   "ZEN_RevisionNamingScheme", true,
                   COL_TEXT(ZEN_RevisionNamingScheme, ItemRevisionSeparator, acwAlways),
                   COL_BOOL(ZEN_RevisionNamingScheme, ControlPerContentType, acwAlways))

ZEN_DEFINE_ADAPTER(ZEN_RevisionNameLevelAdapter, ZEN_RevisionNameLevel, "ZEN_RevisionNameLevel",
                   "ZEN_RevisionNameLevel", true,
                   COL_TEXT(ZEN_RevisionNameLevel, RevisionNamingSchemeGUID, acwInsertOnly),
                   COL_INT(ZEN_RevisionNameLevel, LevelIndex, acwAlways),
                   COL_TEXT(ZEN_RevisionNameLevel, LevelSequence, acwAlways),
                   COL_TEXT(ZEN_RevisionNameLevel, LevelSeparator, acwAlways),
                   COL_INT(ZEN_RevisionNameLevel, MinimumWidth, acwAlways))

ZEN_DEFINE_ADAPTER(ZEN_DataFileAdapter, ZEN_DataFile, "ZEN_DataFile", "ZEN_DataFile", true,
                   COL_TEXT(ZEN_DataFile, OwnerGUID, acwAlways), COL_TEXT(ZEN_DataFile, Hash, acwAlways),
                   COL_TEXT(ZEN_DataFile, Location, acwAlways), COL_TEXT(ZEN_DataFile, DataFolderGUID, acwAlways))

ZEN_DEFINE_ADAPTER(ZEN_DataFolderAdapter, ZEN_DataFolder, "ZEN_DataFolder", "ZEN_DataFolder", true,
                   COL_TEXT(ZEN_DataFolder, OwnerGUID, acwAlways),
                   COL_TEXT(ZEN_DataFolder, ParentDataFolderGUID, acwAlways),
                   COL_TEXT(ZEN_DataFolder, Location, acwAlways))

ZEN_DEFINE_ADAPTER(ZEN_MoveFolderAdapter, ZEN_MoveFolder, "ZEN_Folder", "ZEN_Folder", false,
                   COL_TEXT(ZEN_MoveFolder, ParentFolderGUID, acwAlways))

ZEN_DEFINE_ADAPTER(ZEN_MoveItemAdapter, ZEN_MoveItem, "ZEN_Item", "ZEN_Item", false,
                   COL_TEXT(ZEN_MoveItem, FolderGUID, acwAlways))

ZEN_DEFINE_ADAPTER(ZEN_AsyncScriptTaskAdapter, ZEN_AsyncScriptTask, "ZEN_AsyncScriptTask", "ZEN_AsyncScriptTask",
                   false, COL_INT(ZEN_AsyncScriptTask, Status, acwAlways),
                   COL_LONG(ZEN_AsyncScriptTask, ScriptResult, acwAlways))

ZEN_DEFINE_ADAPTER(ZEN_ParameterMetadataAdapter, ZEN_ParameterMetadata, "ZEN_ParameterMetadata",
                   "ZEN_ParameterMetadata", false, COL_TEXT(ZEN_ParameterMetadata, ParameterHRID, acwAlways),
                   COL_TEXT(ZEN_ParameterMetadata, ParameterUserFriendlyName, acwAlways),
                   COL_TEXT(ZEN_ParameterMetadata, ParameterFlags, acwAlways),
                   COL_INT(ZEN_ParameterMetadata, ParameterRank, acwAlways),
                   COL_TEXT(ZEN_ParameterMetadata, ParameterMetadata, acwAlways),
                   COL_TEXT(ZEN_ParameterMetadata, ScopeGUID, acwAlways))

ZEN_DEFINE_ADAPTER(ZEN_AcquisitionPointerAdapter, ZEN_AcquisitionPointer, "ZEN_AcquisitionPointer",
                   "ZEN_AcquisitionPointer", true,
                   COL_TEXT_AS("SourceQuarn", ZEN_AcquisitionPointer, SourceQuarnGUID, acwAlways),
                   COL_TEXT(ZEN_AcquisitionPointer, SourceGUID, acwAlways),
                   COL_INT(ZEN_AcquisitionPointer, ObjectType, acwAlways))

// Components: the raw data as one long text, and the lifecycle state of the component's
// revision from the view.
namespace {

// The text is made from the component at the time of binding, so it reflects the object's state
// then.
void BindRawData(const ZEN_Object& O, TAnyDBParameter& P, bool AsBlob) {
  BindLongText(P, static_cast<const ZEN_Component&>(O).ToRawData(), AsBlob);
}
void ReadRawData(ZEN_Object& O, TAnyDBField& F) {
  const std::string text = F.AsString();
  // An empty text is not parsed, so the component keeps what it already held instead of being
  // reset.
  if (!text.empty()) static_cast<ZEN_Component&>(O).FromRawData(text);
}
TDBValue ValRawData(const ZEN_Object& O) { return TDBValue(static_cast<const ZEN_Component&>(O).ToRawData()); }

// Fills the bind slot of a column that is read only: IsWritten() keeps that column out of both
// inserts and updates, so it is not asked to bind anything.
void BindNothing(const ZEN_Object&, TAnyDBParameter&, bool) {}
void ReadComponentState(ZEN_Object& O, TAnyDBField& F) {
  auto& c = static_cast<ZEN_Component&>(O);
  // The state belongs to the revision and not to the component. If no revision is attached there
  // is nowhere to put it, and the value is dropped.
  if (c.Revision) c.Revision->LifeCycleStateGUID = F.AsString();
}
TDBValue ValComponentState(const ZEN_Object& O) {
  const auto& c = static_cast<const ZEN_Component&>(O);
  // Without a revision the state is given as an empty text, so the function can be called for any
  // component.
  return TDBValue(c.Revision ? c.Revision->LifeCycleStateGUID : std::string());
}

}  // namespace

// Written out because these columns go through their own functions and not through a single
// property. The parentheses are required: braces do not protect commas in a macro argument, so
// without them the preprocessor would cut each entry into pieces.
ZEN_DEFINE_ADAPTER(ZEN_ComponentAdapter, ZEN_Component, "ZEN_ComponentExt", "ZEN_Component", true,
                   (TAdapterColumn{"RawData", actLongText, acwAlways, &BindRawData, &ReadRawData, &ValRawData}),
                   (TAdapterColumn{"LifeCycleStateGUID", actText, acwReadOnly, &BindNothing, &ReadComponentState,
                                   &ValComponentState}))

TZEN_AdapterClass ZEN_ItemInfoAdapter::Instance() {
  static const ZEN_ItemInfoAdapter a;
  return &a;
}
TZEN_Class ZEN_ItemInfoAdapter::OwnClass() { return ZEN_ItemInfo::Descriptor(); }
// Every column is read only or computed, so AppendWritten() takes none of them for an insert or
// update. IsShared is marked computed and may therefore be missing from a row without an error.
std::span<const TAdapterColumn> ZEN_ItemInfoAdapter::OwnColumns() {
  static const TAdapterColumn columns[] = {
      COL_TEXT(ZEN_ItemInfo, Description, acwReadOnly),
      COL_TEXT(ZEN_ItemInfo, FolderGUID, acwReadOnly),
      COL_TEXT(ZEN_ItemInfo, LifeCycleDefinitionGUID, acwReadOnly),
      COL_TEXT(ZEN_ItemInfo, RevisionNamingSchemeGUID, acwReadOnly),
      COL_TEXT(ZEN_ItemInfo, ContentTypeGUID, acwReadOnly),
      COL_BOOL(ZEN_ItemInfo, IsShared, acwComputed),
      COL_TEXT(ZEN_ItemInfo, RevComment, acwReadOnly),
      COL_TEXT(ZEN_ItemInfo, RevDescription, acwReadOnly),
      COL_DATE(ZEN_ItemInfo, RevLastModifiedAt, acwReadOnly),
  };
  return columns;
}
TZEN_Class ZEN_ItemInfoAdapter::GetAPIClass() const { return ZEN_ItemInfo::Descriptor(); }
std::string ZEN_ItemInfoAdapter::GetTableName() const { return "ZEN_ItemInfo"; }

TZEN_AdapterClass ZEN_SharedDataFolderAdapter::Instance() {
  static const ZEN_SharedDataFolderAdapter a;
  return &a;
}
// AddAdapter() files an adapter under the name of this class, so returning its own class is what
// gives the adapter a registry entry separate from the plain data folder.
TZEN_Class ZEN_SharedDataFolderAdapter::GetAPIClass() const { return ZEN_SharedDataFolder::Descriptor(); }

TZEN_AdapterClass ZEN_NonSharedItemAdapter::Instance() {
  static const ZEN_NonSharedItemAdapter a;
  return &a;
}
TZEN_Class ZEN_NonSharedItemAdapter::GetAPIClass() const { return ZEN_NonSharedItem::Descriptor(); }

// ---------------------------------------------------------------------------------------
// The registry.

namespace {

// The registry that answers lookups. Readers take it with an acquire load matching the release
// store of the constructor, so a thread that sees the pointer also sees the list settings made
// before it.
std::atomic<TObjectAdapterManager*> gvInstalledManager{nullptr};

// Reads the installed registry on each call and holds none itself, so a lookup follows whichever
// registry is installed at that moment. With none installed it throws the same message as for an
// unknown class.
TZEN_AdapterClass LookupInstalledAdapter(const std::string& AClassName) {
  TObjectAdapterManager* m = gvInstalledManager.load(std::memory_order_acquire);
  if (!m) throw Exception("Adapter for class " + AClassName + " not found");
  return m->GetAdapterByClassName(AClassName);
}

// The registries alive, most recent last, so that freeing one reinstalls the one before.
std::vector<TObjectAdapterManager*>& ManagerStack() {
  // Created on first use, so a registry that is itself a static object can be constructed before
  // the rest of this unit is initialized. The vector has no lock: registries must not be created
  // or freed by several threads at once.
  static std::vector<TObjectAdapterManager*> stack;
  return stack;
}

}  // namespace

TObjectAdapterManager::TObjectAdapterManager() {
  // Set while the list is still empty, so that entries are ordered by class name from the first
  // one on and names match in any letter case.
  FList.SetSorted(true);
  FList.SetCaseSensitive(false);
  // The newest registry goes on top and becomes the installed one at once, still without adapters;
  // lookups throw until some are added.
  ManagerStack().push_back(this);
  gvInstalledManager.store(this, std::memory_order_release);
  // Each registry installs the same function, so nothing has to be undone when one is freed.
  SetAdapterByClassNameFunc(&LookupInstalledAdapter);
}

TObjectAdapterManager::~TObjectAdapterManager() {
  auto& stack = ManagerStack();
  // Removes the registry wherever it stands. With A and then B created, freeing B makes A the
  // installed one again, while freeing A first leaves B installed. After the last one the pointer
  // is null.
  std::erase(stack, this);
  gvInstalledManager.store(stack.empty() ? nullptr : stack.back(), std::memory_order_release);
}

// A null adapter is ignored. A second adapter for the same class takes the place of the first, so
// a program can register the defaults and then replace single ones.
void TObjectAdapterManager::AddAdapter(TZEN_AdapterClass AAdapter) {
  if (!AAdapter) return;
  const std::string& name = AAdapter->GetAPIClass()->ClassName();
  int index = 0;
  if (FList.Find(name, index)) {
    // Only the pointer inside the wrapper changes; the entry keeps its name and its index.
    static_cast<TObjectAdapterWrapper*>(FList.GetObject(index))->Adapter = AAdapter;
    return;
  }
  FList.AddObject(name, new TObjectAdapterWrapper(AAdapter));
}

// Never returns for an unknown name but throws, so callers need no test for a missing entry.
TZEN_AdapterClass TObjectAdapterManager::GetAdapterByClassName(const std::string& AClassName) const {
  int index = 0;
  if (!FList.Find(AClassName, index)) throw Exception("Adapter for class " + AClassName + " not found");
  return static_cast<TObjectAdapterWrapper*>(FList.GetObject(index))->Adapter;
}

TZEN_AdapterClass TObjectAdapterManager::GetAdapterByClass(TZEN_Class AClass) const {
  // A null class is turned into an empty name, so it ends up in the same lookup as an unknown
  // class and is not dereferenced.
  return GetAdapterByClassName(AClass ? AClass->ClassName() : std::string());
}

TZEN_AdapterClass TObjectAdapterManager::GetAdapter(int AIndex) const {
  // The index follows the order of class names, so adding an adapter can shift the ones behind it.
  // An index is good for walking the list, not for remembering an adapter.
  if (AIndex < 0 || AIndex >= FList.Count()) throw EListError("List index out of bounds");
  return static_cast<TObjectAdapterWrapper*>(FList.GetObject(AIndex))->Adapter;
}

TObjectAdapterManager* InstalledAdapterManager() { return gvInstalledManager.load(std::memory_order_acquire); }

const std::vector<TZEN_AdapterClass>& DefaultAdapters() {
  // Built once on the first call. A new concrete adapter must be listed here, or lookups for its
  // class fail in a registry that holds only the defaults. The key is the class and not the table,
  // so ZEN_MoveFolderAdapter and ZEN_FolderAdapter stand side by side although both use
  // ZEN_Folder.
  static const std::vector<TZEN_AdapterClass> adapters = {
      ZEN_QuarnAdapter::Instance(),
      ZEN_LanguageAdapter::Instance(),
      ZEN_ContentTypeAdapter::Instance(),
      ZEN_ContentTypeLinkAdapter::Instance(),
      ZEN_FolderTypeAdapter::Instance(),
      ZEN_ItemRevisionLinkAdapter::Instance(),
      ZEN_ItemRevisionLinkParameterAdapter::Instance(),
      ZEN_ItemLinkAdapter::Instance(),
      ZEN_ItemLinkParameterAdapter::Instance(),
      ZEN_OperationParameterAdapter::Instance(),
      ZEN_OperationAdapter::Instance(),
      ZEN_FolderParameterAdapter::Instance(),
      ZEN_FolderAdapter::Instance(),
      ZEN_ItemAdapter::Instance(),
      ZEN_ItemRevisionAdapter::Instance(),
      ZEN_ItemRevisionParameterAdapter::Instance(),
      ZEN_LifeCycleStateTransitionAdapter::Instance(),
      ZEN_LifeCycleStateAdapter::Instance(),
      ZEN_LifeCycleStageAdapter::Instance(),
      ZEN_LifeCycleDefinitionAdapter::Instance(),
      ZEN_LifeCycleStateChangeAdapter::Instance(),
      ZEN_RevisionNamingSchemeAdapter::Instance(),
      ZEN_RevisionNameLevelAdapter::Instance(),
      ZEN_DataFileAdapter::Instance(),
      ZEN_DataFolderAdapter::Instance(),
      ZEN_MoveFolderAdapter::Instance(),
      ZEN_MoveItemAdapter::Instance(),
      ZEN_AsyncScriptTaskAdapter::Instance(),
      ZEN_ItemInfoAdapter::Instance(),
      ZEN_ParameterMetadataAdapter::Instance(),
      ZEN_AcquisitionPointerAdapter::Instance(),
      ZEN_SharedDataFolderAdapter::Instance(),
      ZEN_NonSharedItemAdapter::Instance(),
      ZEN_ComponentAdapter::Instance(),
  };
  return adapters;
}

void RegisterDefaultAdapters(TObjectAdapterManager& AManager) {
  // Can be called again on the same registry: AddAdapter() then puts the default back in place of
  // an adapter registered in the meantime.
  for (TZEN_AdapterClass a : DefaultAdapters()) AManager.AddAdapter(a);
}

void RegisterDefaultAdapters() {
  // Works on the registry installed at this moment, so a TObjectAdapterManager has to be created
  // first; otherwise this throws.
  TObjectAdapterManager* m = InstalledAdapterManager();
  if (!m) throw Exception("No object adapter registry is installed");
  RegisterDefaultAdapters(*m);
}

}  // namespace quarn
