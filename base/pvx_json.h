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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/SystemExt.h"

namespace quarn {

class TSerializable;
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

class TJSONList;
class TJSONObject;

// Values are made and destroyed by the ten thousand. They come from pools of blocks
// (base/BlockPool.h), and they have no virtual functions: deleting a value through a
// pointer to any of these classes destroys it as its kind says (a destroying operator
// delete), which spares every value a table pointer and every deletion an indirect call.
class TJSONValue {
 public:
  static void* operator new(size_t size);
  static void operator delete(TJSONValue* p, std::destroying_delete_t) noexcept;
  // Only for a value whose construction failed.
  static void operator delete(void* p, size_t size) noexcept;
  TJSONKind Kind() const { return FKind; }
  bool IsNull() const { return FKind == TJSONKind::jsNull; }

  // Checked down-casts: raise EInvalidCast "Invalid class typecast" for another kind.
  TJSONList& AsList();
  const TJSONList& AsList() const;
  TJSONObject& AsObject();
  const TJSONObject& AsObject() const;

  std::unique_ptr<TJSONValue> Clone() const;

 protected:
  explicit TJSONValue(TJSONKind kind) : FKind(kind) {}
  ~TJSONValue() = default;

 private:
  TJSONKind FKind;
};

class TJSONNull final : public TJSONValue {
 public:
  TJSONNull() : TJSONValue(TJSONKind::jsNull) {}
};

class TJSONBoolean final : public TJSONValue {
 public:
  explicit TJSONBoolean(bool v) : TJSONValue(TJSONKind::jsBoolean), Value(v) {}
  bool Value;
};

// A number keeps whether it was an integer, so integers are written without a fraction
// and 64-bit values survive exactly.
class TJSONNumber final : public TJSONValue {
 public:
  explicit TJSONNumber(double v) : TJSONValue(TJSONKind::jsNumber), Value(v), IsInteger(false), IntValue(0) {}
  explicit TJSONNumber(long long v)
      : TJSONValue(TJSONKind::jsNumber), Value(static_cast<double>(v)), IsInteger(true), IntValue(v) {}
  explicit TJSONNumber(int v) : TJSONNumber(static_cast<long long>(v)) {}
  double Value;
  bool IsInteger;
  long long IntValue;  // valid when IsInteger
};

class TJSONString final : public TJSONValue {
 public:
  explicit TJSONString(std::string v) : TJSONValue(TJSONKind::jsString), Value(std::move(v)) {}
  std::string Value;
};

class TJSONList final : public TJSONValue {
 public:
  TJSONList() : TJSONValue(TJSONKind::jsList) {}
  int Count() const { return static_cast<int>(FItems.size()); }
  TJSONValue* Child(int index) const { return FItems.at(static_cast<size_t>(index)).get(); }
  TJSONValue& Add(std::unique_ptr<TJSONValue> v);
  void AddString(std::string v);
  void AddInteger(long long v);
  void AddNumber(double v);
  void AddBoolean(bool v);
  void AddNull();
  TJSONObject& AddObject();  // appends a new empty object and returns it
  TJSONList& AddList();
  void Reserve(int count) { FItems.reserve(static_cast<size_t>(count)); }
  void Clear() { FItems.clear(); }
  const std::vector<std::unique_ptr<TJSONValue>>& Items() const { return FItems; }

 private:
  std::vector<std::unique_ptr<TJSONValue>> FItems;
};

class TJSONObject final : public TJSONValue {
 public:
  TJSONObject() : TJSONValue(TJSONKind::jsObject) {}
  int Count() const { return static_cast<int>(FMembers.size()); }
  const std::string& NameOf(int index) const { return FMembers.at(static_cast<size_t>(index)).first; }
  TJSONValue* FieldByIndex(int index) const { return FMembers.at(static_cast<size_t>(index)).second.get(); }
  // The first member of that name (exact comparison), or nullptr.
  TJSONValue* Field(std::string_view name) const;
  // The first member whose name equals `name` ignoring ASCII case, or nullptr.
  TJSONValue* FieldIgnoreCase(std::string_view name) const;
  int IndexOfName(std::string_view name) const;  // -1 when absent

  // Appends a member (no check for an existing name) and returns its value. Add takes
  // the name over; the adders below copy it straight into place.
  TJSONValue& Add(std::string name, std::unique_ptr<TJSONValue> v);
  void AddString(std::string_view name, std::string v);
  void AddInteger(std::string_view name, long long v);
  void AddNumber(std::string_view name, double v);
  void AddBoolean(std::string_view name, bool v);
  void AddNull(std::string_view name);
  TJSONObject& AddObject(std::string_view name);
  TJSONList& AddList(std::string_view name);
  // Replaces the value of the first member of that name, or appends it.
  void Put(std::string_view name, std::unique_ptr<TJSONValue> v);
  bool Delete(std::string_view name);
  void Reserve(int count) { FMembers.reserve(static_cast<size_t>(count)); }
  void Clear() { FMembers.clear(); }
  const std::vector<std::pair<std::string, std::unique_ptr<TJSONValue>>>& Members() const { return FMembers; }

 private:
  template <class TName>
  TJSONValue& Append(TName&& name, std::unique_ptr<TJSONValue> v);

  std::vector<std::pair<std::string, std::unique_ptr<TJSONValue>>> FMembers;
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
// The general decimal form of numbers (15 significant digits, "." separator,
// exponent form below 1E-5 and from 1E15): FloatToXMLText.
std::string JSONNumberToText(double v);
// Appends a number as the writer does: integers in decimal, other numbers in the general
// decimal form; NaN and infinities, which JSON cannot hold, as null.
void AppendJSONNumber(std::string& out, const TJSONNumber& n);

// ---------------------------------------------------------------------------------------
// JSON form of serialisable objects.

std::unique_ptr<TJSONObject> CreateJSONObject(TSerializable* obj);
std::unique_ptr<TJSONList> CreateJSONList(TAbstractList* list);
std::unique_ptr<TJSONList> CreateJSONStrings(const TStringList& strings);
std::unique_ptr<TJSONList> CreateJSONStrings(const StringList& strings);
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
