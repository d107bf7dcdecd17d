// JSON values in memory, their text form, and the JSON form of serialisable objects.
//
// Values are a small tree: null, Boolean, number, string, list and object. Objects keep
// their members in the order they were added; looking a member up by name gives the first
// member of that name. The text is parsed with RapidJSON's reader; the writer is ours,
// since the escapes are the system's ("\/", upper-case "\u00XX", bytes of 128 and above
// written as they are).
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/SystemExt.h"

namespace quarn {

class TSerializable;
class THttpStream;
class TAbstractList;
class TStringList;

// A JSON value of the wrong kind where an object, an array of objects or an array of
// strings is read.
QUARN_EXCEPTION_CLASS(EInvalidCast, Exception);            // "Invalid class typecast"
QUARN_EXCEPTION_CLASS(EVariantTypeCastError, Exception);   // a string that is no number, read as one
// A number too large for the integer type it is read as.
QUARN_EXCEPTION_CLASS(EVariantOverflowError, EVariantTypeCastError);

// The typed string list of base/TypedList.h (which includes this header).
template <class T, class Tag>
class TTypedList;
struct StringList_Tag;
using StringList = TTypedList<std::string, StringList_Tag>;

enum class TJSONKind : uint8_t { jsNull, jsBoolean, jsNumber, jsString, jsList, jsObject };

class TJSONValue;
class TJSONList;
class TJSONObject;
// The memory of one tree of values (defined in the source): values, their texts and the
// arrays of the containers are cut from a few large blocks that go all at once.
class TJSONDocument;

// A string of a document (a member name or a string value): a view of bytes that live as
// long as the document does. It reads as a std::string_view, and becomes a std::string
// (a copy) wherever one is wanted.
class TJSONText : public std::string_view {
 public:
  constexpr TJSONText() noexcept : std::string_view("", 0) {}
  operator std::string() const { return std::string(data(), size()); }

 private:
  friend class TJSONDocument;
  constexpr explicit TJSONText(std::string_view s) noexcept : std::string_view(s) {}
};

// Values are made by the ten thousand. A tree lives in one document: the values added to a
// container are made in its document, and a value added from outside (a std::unique_ptr)
// is taken over whole, its memory joining the document. Destroying the value the tree
// started from (the one a std::unique_ptr or a variable holds) frees it all at once.
// Values taken out of a container (Clear) keep their memory until then.
//
// There are no virtual functions: deleting a value through a pointer to any of these
// classes destroys it as its kind says (a destroying operator delete).
class TJSONValue {
 public:
  static void* operator new(size_t size);
  static void operator delete(TJSONValue* p, std::destroying_delete_t) noexcept;
  // Only for a value whose construction failed.
  static void operator delete(void* p, size_t size) noexcept;
  TJSONValue(const TJSONValue&) = delete;
  TJSONValue& operator=(const TJSONValue&) = delete;

  TJSONKind Kind() const { return FKind; }
  bool IsNull() const { return FKind == TJSONKind::jsNull; }

  // Checked down-casts: raise EInvalidCast "Invalid class typecast" for another kind.
  TJSONList& AsList();
  const TJSONList& AsList() const;
  TJSONObject& AsObject();
  const TJSONObject& AsObject() const;

  // A deep copy in a document of its own.
  std::unique_ptr<TJSONValue> Clone() const;

 protected:
  // A value of its own (a variable, or made by new): it makes its document when it first
  // needs memory, and frees it when it goes.
  explicit TJSONValue(TJSONKind kind) : FKind(kind) {}
  // A value made in a document.
  TJSONValue(TJSONKind kind, TJSONDocument* doc) : FDoc(doc), FKind(kind), FStorage(kInDocument) {}
  ~TJSONValue();
  // The document new values and texts of this one go to.
  TJSONDocument& Doc();
  TJSONText OwnText(std::string_view s);

 private:
  friend class TJSONDocument;
  enum : uint8_t {
    kOwn,         // a variable, or a block of its own made by new: FDoc (if any) is its own
    kDocRoot,     // the first value of its own document, which holds it
    kInDocument,  // made in, or taken over by, a document it does not own
  };
  TJSONDocument* FDoc = nullptr;
  TJSONKind FKind;
  uint8_t FStorage = kOwn;
};

class TJSONNull final : public TJSONValue {
 public:
  TJSONNull() : TJSONValue(TJSONKind::jsNull) {}

 private:
  friend class TJSONDocument;
  explicit TJSONNull(TJSONDocument* doc) : TJSONValue(TJSONKind::jsNull, doc) {}
};

class TJSONBoolean final : public TJSONValue {
 public:
  explicit TJSONBoolean(bool v) : TJSONValue(TJSONKind::jsBoolean), Value(v) {}
  bool Value;

 private:
  friend class TJSONDocument;
  TJSONBoolean(TJSONDocument* doc, bool v) : TJSONValue(TJSONKind::jsBoolean, doc), Value(v) {}
};

// A number keeps whether it was an integer, so integers are written without a fraction
// and 64-bit values survive exactly.
class TJSONNumber final : public TJSONValue {
 public:
  explicit TJSONNumber(double v) : TJSONValue(TJSONKind::jsNumber), IsInteger(false), Value(v), IntValue(0) {}
  explicit TJSONNumber(long long v)
      : TJSONValue(TJSONKind::jsNumber), IsInteger(true), Value(static_cast<double>(v)), IntValue(v) {}
  explicit TJSONNumber(int v) : TJSONNumber(static_cast<long long>(v)) {}
  bool IsInteger;
  double Value;
  long long IntValue;  // valid when IsInteger

 private:
  friend class TJSONDocument;
  TJSONNumber(TJSONDocument* doc, double v)
      : TJSONValue(TJSONKind::jsNumber, doc), IsInteger(false), Value(v), IntValue(0) {}
  TJSONNumber(TJSONDocument* doc, long long v)
      : TJSONValue(TJSONKind::jsNumber, doc), IsInteger(true), Value(static_cast<double>(v)), IntValue(v) {}
};

class TJSONString final : public TJSONValue {
 public:
  explicit TJSONString(std::string_view v) : TJSONValue(TJSONKind::jsString), Value(OwnText(v)) {}
  const TJSONText Value;

 private:
  friend class TJSONDocument;
  TJSONString(TJSONDocument* doc, TJSONText v) : TJSONValue(TJSONKind::jsString, doc), Value(v) {}
};

// An element of a list or the value of a member: a pointer to a value of the container's
// document, read as the owning pointer it stands for (get, ->, *).
class TJSONChild {
 public:
  TJSONValue* get() const { return FValue; }
  TJSONValue* operator->() const { return FValue; }
  TJSONValue& operator*() const { return *FValue; }
  explicit operator bool() const { return FValue != nullptr; }

 private:
  friend class TJSONList;
  friend class TJSONObject;
  friend class TJSONDocument;
  TJSONValue* FValue;
};

struct TJSONMember {
  TJSONText Name;
  TJSONChild Value;
};

class TJSONList final : public TJSONValue {
 public:
  TJSONList() : TJSONValue(TJSONKind::jsList) {}
  int Count() const { return static_cast<int>(FCount); }
  // The element at `index`; std::out_of_range outside the list.
  TJSONValue* Child(int index) const;
  // Appends the value, taking it over (nullptr appends a null).
  TJSONValue& Add(std::unique_ptr<TJSONValue> v);
  void AddString(std::string_view v);
  void AddInteger(long long v);
  TJSONObject& AddObject();  // appends a new empty object and returns it
  void Reserve(int count);
  void Clear() { FCount = 0; }
  std::span<const TJSONChild> Items() const { return {FItems, FCount}; }

 private:
  friend class TJSONDocument;
  explicit TJSONList(TJSONDocument* doc) : TJSONValue(TJSONKind::jsList, doc) {}
  TJSONList(TJSONDocument* doc, TJSONChild* items, uint32_t count)
      : TJSONValue(TJSONKind::jsList, doc), FItems(items), FCount(count), FCapacity(count) {}
  // Room for one more element; the document it goes to.
  TJSONDocument& Room();
  TJSONValue& Append(TJSONValue* v);

  TJSONChild* FItems = nullptr;
  uint32_t FCount = 0;
  uint32_t FCapacity = 0;
};

class TJSONObject final : public TJSONValue {
 public:
  TJSONObject() : TJSONValue(TJSONKind::jsObject) {}
  int Count() const { return static_cast<int>(FCount); }
  // By position; std::out_of_range outside the object.
  TJSONText NameOf(int index) const;
  TJSONValue* FieldByIndex(int index) const;
  // The first member of that name (exact comparison), or nullptr.
  TJSONValue* Field(std::string_view name) const;
  // The first member whose name equals `name` ignoring ASCII case, or nullptr.
  TJSONValue* FieldIgnoreCase(std::string_view name) const;

  // Appends a member (no check for an existing name) and returns its value. Names and
  // texts are copied; Add takes the value over (nullptr adds a null).
  TJSONValue& Add(std::string_view name, std::unique_ptr<TJSONValue> v);
  void AddString(std::string_view name, std::string_view v);
  void AddInteger(std::string_view name, long long v);
  void AddNumber(std::string_view name, double v);
  TJSONObject& AddObject(std::string_view name);
  TJSONList& AddList(std::string_view name);
  void Reserve(int count);
  void Clear() { FCount = 0; }
  std::span<const TJSONMember> Members() const { return {FMembers, FCount}; }

 private:
  friend class TJSONDocument;
  explicit TJSONObject(TJSONDocument* doc) : TJSONValue(TJSONKind::jsObject, doc) {}
  TJSONObject(TJSONDocument* doc, TJSONMember* members, uint32_t count)
      : TJSONValue(TJSONKind::jsObject, doc), FMembers(members), FCount(count), FCapacity(count) {}
  // Room for one more member; the document it goes to.
  TJSONDocument& Room();
  // Appends `name` and `v`, both of the document, where Room made room.
  TJSONValue& Append(TJSONText name, TJSONValue* v);

  TJSONMember* FMembers = nullptr;
  uint32_t FCount = 0;
  uint32_t FCapacity = 0;
};

// The glue of the system: parse the first JSON value of a text, write compact text.
//
// A number is read as the exact value of its text: an integer that fits 64 bits as that
// integer, any other number as the double nearest to it, zero (of its sign) when it is too
// small for a double. A number too large for a double makes the text unreadable, as a
// malformed one does: the writer writes no infinity as a number.
struct JSON {
  // Parses the first value after an optional UTF-8 byte-order mark; text after it is
  // ignored. nullptr when the text does not begin with a valid JSON value (empty text
  // included); EInvalidCast when the value is valid JSON but not an object.
  static std::unique_ptr<TJSONObject> Parse(std::string_view text);
  // Any value, or nullptr when the text does not begin with a valid JSON value.
  static std::unique_ptr<TJSONValue> ParseValue(std::string_view text);
  static void Stringify(const TJSONValue& value, std::string& text);
  static std::string Stringify(const TJSONValue& value);
};

// Writes one JSON string literal with the system's escapes, quotes included.
void AppendJSONString(std::string& out, std::string_view s);
// Appends a number as the writer does: integers in decimal, other numbers in the general
// decimal form; NaN and infinities, which JSON cannot hold, as null.
void AppendJSONNumber(std::string& out, const TJSONNumber& n);
// A number that is no integer (a TJSONNumber made of a double), as AppendJSONNumber writes it.
void AppendJSONDouble(std::string& out, double v);

// Writes compact JSON text value by value, straight into a string, without a tree: the same
// text that JSON::Stringify writes for the tree of the same values (the same escapes, the
// same number forms). A member is its Name and then its value; a container's values are
// separated by the writer.
//
// Given a stream, the writer passes its text on to it as it goes: between two items of a
// list once the string holds cSpillBytes or more, and at Finish. The string then holds only
// what has not gone on yet, and stays small (a list's items are written into the stream's
// own buffer through it, with no copy of the whole text).
class TJSONTextWriter {
 public:
  explicit TJSONTextWriter(std::string& out) : FOut(out) {}
  TJSONTextWriter(std::string& out, THttpStream& sink) : FOut(out), FSink(&sink) {}
  static constexpr size_t cSpillBytes = 32 * 1024;
  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginList() { Open('['); }
  void EndList() { Close(']'); }
  // The name of the member whose value comes next.
  void Name(std::string_view name) {
    Separate();
    AppendJSONString(FOut, name);
    FOut += ':';
    FFirst = true;
  }
  void String(std::string_view v) {
    Separate();
    AppendJSONString(FOut, v);
  }
  void Integer(long long v);
  void Number(double v) {
    Separate();
    AppendJSONDouble(FOut, v);
  }
  // A value of a tree, written as JSON::Stringify writes it.
  void Value(const TJSONValue& v);
  // The text written (with a stream: what has not gone on to it yet).
  std::string& Text() { return FOut; }
  // With a stream: passes the string's text on once it holds cSpillBytes (between values
  // only, where a list's items end), or all of it at Finish. Without one, nothing.
  void Spill() {
    if (FSink && FOut.size() >= cSpillBytes) Finish();
  }
  void Finish();

 private:
  void Separate() {
    if (!FFirst) FOut += ',';
    FFirst = false;
  }
  void Open(char c) {
    Separate();
    FOut += c;
    FFirst = true;
  }
  void Close(char c) {
    FOut += c;
    FFirst = false;
  }
  std::string& FOut;
  THttpStream* FSink = nullptr;
  bool FFirst = true;  // nothing written yet in the open container (or after a name)
};

// ---------------------------------------------------------------------------------------
// JSON form of serialisable objects.

std::unique_ptr<TJSONObject> CreateJSONObject(TSerializable* obj);
std::unique_ptr<TJSONList> CreateJSONList(TAbstractList* list);
// The text of CreateJSONObject's and CreateJSONList's trees, written without the tree
// (TSerializable::WriteJSON, TAbstractList::WriteItemJSON).
void WriteJSONObject(TJSONTextWriter& w, TSerializable* obj);
void WriteJSONList(TJSONTextWriter& w, TAbstractList* list);
// A new, empty array in a document of its own, its first block made for `count` strings.
std::unique_ptr<TJSONList> NewJSONStringList(size_t count);
// Appends each string of the list to `json` as a JSON string (what the serialiser writes
// for a string-list member).
void AddJSONStrings(TJSONList& json, const TStringList& strings);
void AddJSONStrings(TJSONList& json, const StringList& strings);
void ReadJSONList(const TJSONList& json, TAbstractList* list);
void ReadJSONStrings(const TJSONList& json, TStringList* strings);
void ReadJSONStrings(const TJSONList& json, StringList* strings);
void ReadJSONObject(const TJSONObject& json, TSerializable* obj);

std::string DateTimeToJSONString(TDateTime dt);  // DateTimeToXML: "" for 0
std::string DateToJSONString(TDateTime dt);      // DateToXML

// Member values, from a member or nullptr when it is missing. A JSON true or false is
// read only by JSONValueToBoolean; the others take it, like a list or an object, as null.
// A number outside the range of the integer type raises EVariantOverflowError.
std::string JSONValueToString(const TJSONValue* v);   // missing/null -> NilString
int JSONValueToInteger(const TJSONValue* v);          // missing/null/"" -> NilInteger
uint8_t JSONValueToBoolean(const TJSONValue* v);      // missing/null/"" -> 255
TDateTime JSONStringToDateTime(const TJSONValue* v);  // missing/null/"" -> 0
TDateTime JSONStringToDate(const TJSONValue* v);      // missing/null/"" -> 0
long long JSONValueToInt64(const TJSONValue* v);      // missing/null/"" -> 0
double JSONValueToDouble(const TJSONValue* v);        // missing/null/"" -> NilReal

// The same, by member name of an object.
std::string JSONObjectToString(const TJSONObject& obj, std::string_view name);
int JSONObjectToInteger(const TJSONObject& obj, std::string_view name);
uint8_t JSONObjectToBoolean(const TJSONObject& obj, std::string_view name);
TDateTime JSONObjectToDateTime(const TJSONObject& obj, std::string_view name);
TDateTime JSONObjectToDate(const TJSONObject& obj, std::string_view name);

}  // namespace quarn
