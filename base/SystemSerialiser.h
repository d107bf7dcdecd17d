// Serialisation core: the base of every object that travels as XML or JSON.
//
// A serialisable class declares its members once, in a member table (see QUARN_CLASS and
// QUARN_DEFINE_CLASS below). The table drives the XML element and text forms (through the
// abstract TSerializer), the JSON form, deep copies, property setters by name, and the
// factory that creates an instance from its class reference. Classes whose wire form is
// not a plain walk over their members override Serialize/DeSerialize/SerializeJSON/
// DeSerializeJSON and call the inherited form where they need it.
//
// Nil markers: a member that holds its type's marker is absent (as opposed to empty or
// zero). The XML element form leaves it out, the streaming text form writes NilString as
// the element's text, and the readers turn both back into nil.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/Classes.h"
#include "base/SystemExt.h"

namespace quarn {

class TSerializer;
class TSerializable;
class TAbstractList;
class TJSONObject;
class TJSONList;
class TJSONValue;
class TJSONTextWriter;

// ---------------------------------------------------------------------------------------
// Nil markers.

extern const std::string NilString;  // "\xFF" "NIL" "\xFF"
constexpr int32_t NilInteger = INT32_MIN;
constexpr uint8_t NilBoolean = 255;
constexpr TDateTime NilDateTime = 0;
extern const float NilRealSingle;    // -1.17e38f, bit pattern FEB00AC3
extern const double NilReal;         // -1.17e38, bit pattern C7D6015857A4B80F

// A Boolean held in one byte, so that it can also hold NilBoolean (255). It converts to
// bool as "not 0", so a nil Boolean reads as true where a plain bool is asked for.
struct TBoolean {
  uint8_t Value = 0;
  constexpr TBoolean() = default;
  constexpr TBoolean(bool b) : Value(b ? 1 : 0) {}
  static constexpr TBoolean FromByte(uint8_t b) {
    TBoolean r;
    r.Value = b;
    return r;
  }
  static constexpr TBoolean Nil() { return FromByte(NilBoolean); }
  constexpr bool IsNil() const { return Value == NilBoolean; }
  constexpr operator bool() const { return Value != 0; }
  constexpr bool operator==(const TBoolean& o) const = default;
};

// Fixed-point currency with four decimals (the value times 10000).
struct TCurrency {
  int64_t Scaled = 0;
  constexpr bool operator==(const TCurrency& o) const = default;
};

// The currency's text: "." and at most four decimals, no trailing zeros ("12.5").
std::string CurrencyToText(TCurrency c);

// ---------------------------------------------------------------------------------------
// Enumerations: an enum whose names are known to the serializers. Declare with
//   enum TFoo : uint8_t { fooA, fooB };
//   QUARN_ENUM(TFoo, "fooA|fooB");
// at namespace scope (in the enum's namespace).

template <class E>
struct TEnumInfo;  // specialised by QUARN_ENUM: Name, Values ("a|b|c")

#define QUARN_ENUM(Type, ValueNames)                                 \
  template <>                                                        \
  struct TEnumInfo<Type> {                                           \
    static constexpr const char* Name = #Type;                       \
    static constexpr const char* Values = ValueNames;                \
  }

// The name at `ordinal` in "a|b|c" (a value past the last name gives the last name), and
// the ordinal of `name` (exact case; -1 when absent).
std::string EnumOrdinalToName(std::string_view enumValues, int ordinal);
int EnumNameToOrdinal(std::string_view enumValues, std::string_view name);

// ---------------------------------------------------------------------------------------
// Class references and member tables.

enum class TMemberKind : uint8_t {
  mkString,         // std::string
  mkInteger,        // int32_t
  mkBoolean,        // TBoolean
  mkFloat,          // float
  mkDouble,         // double
  mkInt64,          // int64_t
  mkCurrency,       // TCurrency
  mkDateTime,       // TDateTime (double): declared with .As(TMemberKind::mkDateTime)
  mkDate,           // TDateTime
  mkTime,           // TDateTime
  mkEnum,           // an enum with TEnumInfo, one byte
  mkObject,         // std::unique_ptr<T>, T a TSerializable: WriteObject/ReadObject
  mkPolyObject,     // std::unique_ptr<T>: WritePolyObject/ReadPolyObject (xsi:type)
  mkEncodedArray,   // a typed list member: WriteEncodedArray (the object model's lists)
  mkList,           // a typed list member: WriteList/ReadList (repeated elements)
  mkPolyList,       // a typed list member: WritePolyList/ReadPolyList
  mkStrings,        // TStringList: WriteStrings/ReadStrings (repeated elements)
  mkEncodedStrings, // TStringList: WriteEncodedStrings
  mkMethod,         // an event handler (std::function): never serialised or set from text
};

class TClassInfo;
using TSerializableClass = const TClassInfo*;

// How a member is stored in the instance; fixed by the member's C++ type. A member table
// whose kind does not fit the storage (.As(mkDateTime) on a string) is refused when the
// class reference is built.
enum class TMemberStorage : uint8_t {
  msString,    // std::string
  msInt32,     // int32_t
  msBoolean,   // TBoolean
  msFloat,     // float
  msDouble,    // double (also dates and times)
  msInt64,     // int64_t
  msCurrency,  // TCurrency
  msEnum,      // a one-byte enum
  msObject,    // std::unique_ptr<T>
  msList,      // a typed list (declared as a member by value)
  msStrings,   // TStringList
  msMethod,    // an event handler
};

// True when a member of `kind` may be stored as `storage`.
bool MemberKindFits(TMemberKind kind, TMemberStorage storage);

// One member of a class: its wire name, kind, and where it lives in an instance.
struct TMember {
  const char* Name = "";
  TMemberKind Kind = TMemberKind::mkString;
  // The name of the member's type for property converters ("Integer", "String",
  // "Boolean", the enum's name, or a name given with .Type("TColor")).
  const char* TypeName = "";
  const char* EnumValues = nullptr;  // mkEnum: "a|b|c"
  bool Serialized = true;            // false: a property for setters and copies only
  // The address of the member in `obj` (which is of the owning class or a descendant).
  void* (*Address)(TSerializable& obj) = nullptr;
  // mkObject/mkPolyObject: the declared class; list kinds: nullptr (the list knows).
  TSerializableClass (*ElementClass)() = nullptr;
  TMemberStorage Storage = TMemberStorage::msString;
  // Object members: the owned object (nullptr when none), and replacing it. SetObject
  // takes `value` and returns true when it is of the member's C++ type (nullptr too);
  // otherwise it leaves `value` alone and returns false.
  TSerializable* (*GetObject)(TSerializable& obj) = nullptr;
  bool (*SetObject)(TSerializable& obj, std::unique_ptr<TSerializable>& value) = nullptr;
  // List members: the list.
  TAbstractList* (*GetList)(TSerializable& obj) = nullptr;
  // Name as a string, made once by the class reference that holds the member (the member
  // walks pass it to the serializers); nullptr in a member outside a class reference.
  const std::string* NameText = nullptr;

  constexpr TMember As(TMemberKind k) const {
    TMember m = *this;
    m.Kind = k;
    return m;
  }
  constexpr TMember Type(const char* typeName) const {
    TMember m = *this;
    m.TypeName = typeName;
    return m;
  }
  constexpr TMember NotSerialized() const {
    TMember m = *this;
    m.Serialized = false;
    return m;
  }

  template <class T>
  T& Ref(TSerializable& obj) const {
    return *static_cast<T*>(Address(obj));
  }
};

// A class reference: the class name, the parent class, the factory and the members the
// class itself declares (its parent's come from the parent's table).
class TClassInfo {
 public:
  TClassInfo(const char* className, TSerializableClass parent, TSerializable* (*factory)(),
             std::vector<TMember> members);

  const std::string& ClassName() const { return FClassName; }
  TSerializableClass Parent() const { return FParent; }
  const std::vector<TMember>& OwnMembers() const { return FMembers; }
  // Every member, base class first, in declaration order.
  const std::vector<const TMember*>& AllMembers() const { return FAllMembers; }
  // The member named `name`, ignoring case, of the most derived class that declares one;
  // nullptr when none.
  const TMember* FindMember(std::string_view name) const;

  // True when the names of the serialised members are plain words (not empty, without
  // blanks and ":") that differ from each other: in the element form each member then
  // names elements no other member's name matches.
  bool PlainMemberNames() const { return FPlainMemberNames; }

  bool InheritsFrom(TSerializableClass other) const;  // true for the class itself too
  bool IsAbstract() const { return FFactory == nullptr; }
  // A new default instance (AutoInitialize has run). Raises for an abstract class.
  std::unique_ptr<TSerializable> Create() const;
  TSerializable* CreateRaw() const;  // the same, for lists that hold raw pointers

 private:
  std::string FClassName;
  TSerializableClass FParent;
  TSerializable* (*FFactory)();
  std::vector<TMember> FMembers;
  std::vector<const TMember*> FAllMembers;
  std::unique_ptr<std::string[]> FNames;  // the NameText of FMembers
  bool FPlainMemberNames = false;
};

// ---------------------------------------------------------------------------------------
// TSerializable.

class TSerializable : public TObject {
 public:
  TSerializable() = default;
  TSerializable(const TSerializable&) = delete;
  TSerializable& operator=(const TSerializable&) = delete;
  // Calls OnDestroy (when set) with the object. By then the descendants' parts are gone:
  // a subscriber may use the object's identity only.
  ~TSerializable() override;

  static TSerializableClass StaticClassInfo();
  virtual TSerializableClass ClassInfo() const { return StaticClassInfo(); }
  const std::string& ClassName() const { return ClassInfo()->ClassName(); }
  bool InheritsFrom(TSerializableClass c) const { return ClassInfo()->InheritsFrom(c); }

  // Hooks run by the factory after construction and by owners before destruction; member
  // defaults belong in the constructor (C++ initialises members there).
  virtual void AutoInitialize() {}
  virtual void AutoFinalize() {}

  // The member walks: every serialised member of the class chain, base first.
  virtual void Serialize(TSerializer& serializer);
  virtual void DeSerialize(TSerializer& serializer);
  virtual void SerializeJSON(TJSONObject& json);
  virtual void DeSerializeJSON(const TJSONObject& json);
  // The text of SerializeJSON's object, written without a tree (a page's answer). A class
  // that overrides SerializeJSON overrides this too, with WriteJSONThroughTree when its
  // own form is not a plain walk of its members.
  virtual void WriteJSON(TJSONTextWriter& w);
  // "XML" + the class name.
  virtual std::string TagName() const;

  // Deep copy of every member (serialised or not, but not event handlers) that `dest`'s
  // class and this object's class share: strings and scalars are copied, owned objects
  // and the elements of owning lists are cloned. `dest` must be of this class or an
  // ancestor, or of a descendant (then only the shared members are copied).
  virtual void CopyTo(TSerializable& dest) const;
  // A new object of the same class holding a deep copy.
  std::unique_ptr<TSerializable> Clone() const;

  std::function<void(TSerializable&)> OnDestroy;
};

// Class declaration and definition helpers.
//
//   class TFoo : public TSerializable {
//     QUARN_CLASS(TFoo, TSerializable)
//    public:
//     std::string Name;
//     TDateTime Created = 0;
//   };
//
//   // in the .cpp:
//   QUARN_DEFINE_CLASS(TFoo, TSerializable,
//     QMember(TFoo, Name),
//     QMember(TFoo, Created).As(TMemberKind::mkDateTime))
//
// QMemberAs(TFoo, Field, "WireName") gives a member a wire name that differs from the
// field's name. QUARN_DEFINE_ABSTRACT_CLASS is the same for classes that cannot be
// created by reference.
#define QUARN_CLASS(Class, Base)                                                  \
 public:                                                                          \
  using inherited = Base;                                                         \
  static ::quarn::TSerializableClass StaticClassInfo();                           \
  ::quarn::TSerializableClass ClassInfo() const override { return StaticClassInfo(); }

#define QUARN_DEFINE_CLASS(Class, Base, ...)                                                 \
  ::quarn::TSerializableClass Class::StaticClassInfo() {                                     \
    static const ::quarn::TClassInfo info(#Class, Base::StaticClassInfo(),                  \
                                          &::quarn::detail::Factory<Class>,                  \
                                          std::vector<::quarn::TMember>{__VA_ARGS__});       \
    return &info;                                                                            \
  }

#define QUARN_DEFINE_ABSTRACT_CLASS(Class, Base, ...)                                        \
  ::quarn::TSerializableClass Class::StaticClassInfo() {                                     \
    static const ::quarn::TClassInfo info(#Class, Base::StaticClassInfo(), nullptr,          \
                                          std::vector<::quarn::TMember>{__VA_ARGS__});       \
    return &info;                                                                            \
  }

#define QMember(Class, Field) ::quarn::detail::MakeMember<Class, &Class::Field>(#Field)
#define QMemberAs(Class, Field, WireName) ::quarn::detail::MakeMember<Class, &Class::Field>(WireName)

namespace detail {

template <class C>
TSerializable* Factory() {
  C* obj = new C();
  obj->AutoInitialize();
  return obj;
}

template <class T>
struct IsUniquePtr : std::false_type {};
template <class T>
struct IsUniquePtr<std::unique_ptr<T>> : std::true_type {
  using Element = T;
};

template <class T>
struct IsStdFunction : std::false_type {};
template <class R, class... A>
struct IsStdFunction<std::function<R(A...)>> : std::true_type {};

// Event handlers: std::function, function pointers and member function pointers.
template <class T>
constexpr bool IsMethodLike = IsStdFunction<T>::value || std::is_member_function_pointer_v<T> ||
                              (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>);

template <class C, auto Field>
void* MemberAddress(TSerializable& obj) {
  return &(static_cast<C&>(obj).*Field);
}

template <class C, auto Field, class E>
TSerializable* MemberGetObject(TSerializable& obj) {
  return (static_cast<C&>(obj).*Field).get();
}

template <class C, auto Field, class E>
bool MemberSetObject(TSerializable& obj, std::unique_ptr<TSerializable>& value) {
  if (!value) {
    (static_cast<C&>(obj).*Field).reset();
    return true;
  }
  E* typed = dynamic_cast<E*>(value.get());
  if (!typed) return false;
  value.release();
  (static_cast<C&>(obj).*Field).reset(typed);
  return true;
}

template <class C, auto Field>
TAbstractList* MemberGetList(TSerializable& obj) {
  return &(static_cast<C&>(obj).*Field);
}

template <class C, auto Field>
TMember MakeMember(const char* name) {
  using T = std::remove_cvref_t<decltype(std::declval<C&>().*Field)>;
  TMember m;
  m.Name = name;
  m.Address = &MemberAddress<C, Field>;
  if constexpr (std::is_same_v<T, std::string>) {
    m.Kind = TMemberKind::mkString;
    m.TypeName = "String";
    m.Storage = TMemberStorage::msString;
  } else if constexpr (std::is_same_v<T, int32_t>) {
    m.Kind = TMemberKind::mkInteger;
    m.TypeName = "Integer";
    m.Storage = TMemberStorage::msInt32;
  } else if constexpr (std::is_same_v<T, TBoolean>) {
    m.Kind = TMemberKind::mkBoolean;
    m.TypeName = "Boolean";
    m.Storage = TMemberStorage::msBoolean;
  } else if constexpr (std::is_same_v<T, float>) {
    m.Kind = TMemberKind::mkFloat;
    m.TypeName = "Single";
    m.Storage = TMemberStorage::msFloat;
  } else if constexpr (std::is_same_v<T, double>) {
    m.Kind = TMemberKind::mkDouble;  // dates say .As(mkDateTime / mkDate / mkTime)
    m.TypeName = "Double";
    m.Storage = TMemberStorage::msDouble;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    m.Kind = TMemberKind::mkInt64;
    m.TypeName = "Int64";
    m.Storage = TMemberStorage::msInt64;
  } else if constexpr (std::is_same_v<T, TCurrency>) {
    m.Kind = TMemberKind::mkCurrency;
    m.TypeName = "Currency";
    m.Storage = TMemberStorage::msCurrency;
  } else if constexpr (std::is_enum_v<T>) {
    static_assert(sizeof(T) == 1, "serialised enumerations are one byte");
    m.Kind = TMemberKind::mkEnum;
    m.TypeName = TEnumInfo<T>::Name;
    m.EnumValues = TEnumInfo<T>::Values;
    m.Storage = TMemberStorage::msEnum;
  } else if constexpr (IsUniquePtr<T>::value) {
    using E = typename IsUniquePtr<T>::Element;
    static_assert(std::is_base_of_v<TSerializable, E>, "owned members are serialisable");
    static_assert(!std::is_base_of_v<TAbstractList, E>, "declare typed lists as members by value");
    m.Kind = TMemberKind::mkObject;
    m.TypeName = "Object";
    m.ElementClass = [] { return E::StaticClassInfo(); };
    m.Storage = TMemberStorage::msObject;
    m.GetObject = &MemberGetObject<C, Field, E>;
    m.SetObject = &MemberSetObject<C, Field, E>;
  } else if constexpr (std::is_base_of_v<TAbstractList, T>) {
    m.Kind = TMemberKind::mkEncodedArray;
    m.TypeName = "List";
    m.Storage = TMemberStorage::msList;
    m.GetList = &MemberGetList<C, Field>;
  } else if constexpr (std::is_same_v<T, TStringList>) {
    m.Kind = TMemberKind::mkStrings;
    m.TypeName = "TStrings";
    m.Storage = TMemberStorage::msStrings;
  } else {
    // Event handlers: not serialised, never set from text. Any other type (bool, long,
    // unsigned, ...) has no wire form: use int32_t, TBoolean, int64_t and so on.
    static_assert(IsMethodLike<T>, "member type has no serialised form");
    m.Kind = TMemberKind::mkMethod;
    m.TypeName = "Method";
    m.Serialized = false;
    m.Storage = TMemberStorage::msMethod;
  }
  return m;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Registry of external type names (the values of xsi:type attributes).

struct TSerializableRegistration {
  std::string ExternalName;
  TSerializableClass Class;
};

// Appends a registration; no check for an existing name or class (a lookup by name finds
// the first one registered). Called while the libraries register at the product's start
// (RegisterBaseClasses and the others), read without locks afterwards.
void RegisterSerializable(const std::string& externalName, TSerializableClass aClass);
// The class of the first registration named exactly `externalName`; `baseClass` when none.
TSerializableClass FindRegisteredSerializable(std::string_view externalName, TSerializableClass baseClass);
// The external name of the first registration whose class is exactly the object's class;
// empty for nullptr or no match.
std::string FindRegisteredExternalName(const TSerializable* obj);
// Every registration, in registration order.
const std::vector<TSerializableRegistration>& SerializableRegistrations();
// Forgets every registration.
void ClearSerializableRegistrations();

// ---------------------------------------------------------------------------------------
// Text helpers of the serializers.

std::string HeadCh(std::string_view s, char ch);   // the part before the first ch (all when none)
std::string Head(std::string_view s);              // HeadCh(s, ' ')
std::string ParseCh(std::string& s, char delim);   // cuts the part before delim off s
std::string ParseCh2(std::string& s, char delim1, char delim2);
std::string GetShortName(std::string_view xmlName);  // first word, after its first ':'
// `s` in single quotes with every single quote inside doubled: the one place text is put in
// single quotes this way (the kept quoting names of base/BaseNames.h are written over it).
std::string QuotedStr(std::string_view s);

// The general decimal form of floats and doubles: at most 15 significant digits, trailing
// zeros dropped, "." separator, exponent form ("1E-6", "1E20", "-1.17E38") when the
// decimal exponent is below -5 or above 14.
std::string FloatToXMLText(double v);

// XML date and time texts: 2019-08-29T13:05:07.042Z; no time-zone conversion.
std::string DateTimeToXML(TDateTime dt);  // "" for 0
// Appends DateTimeToXML(dt) to `out` (nothing for 0).
void AppendDateTimeXML(std::string& out, TDateTime dt);
std::string DateToXML(TDateTime dt);      // "" for 0; "2019-08-29T"
std::string TimeToXML(TDateTime dt);      // "13:05:07.042Z"; "00:00:00.000Z" for 0
// Readers. Text that does not make a valid date or time reads as 0 (no date): never as
// the current time.
TDateTime XMLToDate(std::string_view s);
TDateTime XMLToTime(std::string_view s);
TDateTime XMLToDateTime(std::string_view s);
// Strict form: false for text that is not a valid XML date, date-time or time (the
// empty text included); a zone offset after the time is accepted and not applied.
bool TryXMLToDateTime(std::string_view s, TDateTime& value);

enum TDateTimeFormat { dtf_datetime = 0, dtf_date = 1, dtf_time = 2 };

// ---------------------------------------------------------------------------------------
// TSerializer: the typed reader and writer of named values. Concrete serializers (XML
// element, XML text writer and readers, JSON request objects) override the string and
// structure operations; the typed operations are built once here on ReadString and
// WriteString.

class TSerializer : public TSerializable {
  QUARN_CLASS(TSerializer, TSerializable)
 public:
  bool XMLDateTimeFormat = true;
  bool ShortXMLTag = false;
  bool Encoded = false;
  int Indent = 0;

  // Text serializer operations (nothing here).
  virtual void GetToken(std::string& token) { token.clear(); }
  virtual void Put(const std::string& s) {}
  virtual void PutLn(const std::string& s) {}
  virtual void Get(std::string& s) {}
  virtual void GetLn(std::string& s) {}
  virtual void Peek(std::string& s) { s.clear(); }
  virtual bool GetLine(std::string& s) { return true; }
  virtual bool PutLine(const std::string& s) { return false; }
  virtual bool Write(const std::string& s) { return false; }
  virtual void ParseError(const std::string& msg) {}
  virtual void Flush() {}
  std::string Token() {
    std::string t;
    GetToken(t);
    return t;
  }

  virtual std::string DTtoStr(TDateTimeFormat format, TDateTime dt);
  virtual TDateTime StrtoDT(std::string_view s, TDateTimeFormat format);
  virtual bool ChildExist(const std::string& name) { return true; }

  // The member walks of TSerializable::Serialize and DeSerialize: each serialised member
  // of `obj` in declaration order, base class first. A serializer that can make use of
  // that order overrides them (the values written and read stay the same).
  virtual void SerializeMembers(TSerializable& obj);
  virtual void DeSerializeMembers(TSerializable& obj);

  // Names may carry attribute text after a blank: "APIVersion xsi:type=\"xsd:string\"".
  virtual void ReadString(const std::string& name, std::string& s) {}
  virtual void WriteString(const std::string& name, const std::string& s) {}
  // The text ReadString would give, where the serializer holds it (valid until the
  // serializer changes); false where it does not: the typed reads then call ReadString.
  virtual bool ReadText(const std::string& name, std::string_view& text) { return false; }

  // Typed values: the text forms and nil rules of the system (not overridden).
  void ReadInteger(const std::string& name, int32_t& v);
  void WriteInteger(const std::string& name, int32_t v);
  void ReadBoolean(const std::string& name, TBoolean& v);
  void WriteBoolean(const std::string& name, TBoolean v);
  void ReadFloat(const std::string& name, float& v);
  void WriteFloat(const std::string& name, float v);
  void ReadDouble(const std::string& name, double& v);
  void WriteDouble(const std::string& name, double v);
  void ReadDateTime(const std::string& name, TDateTime& v);
  void WriteDateTime(const std::string& name, TDateTime v);
  void ReadDate(const std::string& name, TDateTime& v);
  void WriteDate(const std::string& name, TDateTime v);
  void ReadTime(const std::string& name, TDateTime& v);
  void WriteTime(const std::string& name, TDateTime v);
  void ReadEnum(const std::string& name, uint8_t& v, std::string_view enumValues);
  void WriteEnum(const std::string& name, uint8_t v, std::string_view enumValues);
  void ReadInt64(const std::string& name, int64_t& v);
  void WriteInt64(const std::string& name, int64_t v);
  void ReadCurrency(const std::string& name, TCurrency& v);
  void WriteCurrency(const std::string& name, TCurrency v);
  template <class E>
  void ReadEnum(const std::string& name, E& v) {
    uint8_t b = static_cast<uint8_t>(v);
    ReadEnum(name, b, TEnumInfo<E>::Values);
    v = static_cast<E>(b);
  }
  template <class E>
  void WriteEnum(const std::string& name, E v) {
    WriteEnum(name, static_cast<uint8_t>(v), TEnumInfo<E>::Values);
  }

  // Structure operations (nothing here). The member walks pass an owned member's object
  // as it stands, so `obj` may be nullptr (the reader then skips the element, the writer
  // writes nothing).
  virtual void ReadObject(const std::string& name, TSerializable* obj) {}
  virtual void WriteObject(const std::string& name, TSerializable* obj) {}
  // A new object of the class the input names (baseClass when it names none); the caller
  // owns it. nullptr here.
  virtual std::unique_ptr<TSerializable> ReadPolyObject(const std::string& name, TSerializableClass baseClass) {
    return nullptr;
  }
  virtual void WritePolyObject(const std::string& name, TSerializable* obj) {}
  virtual void WriteEncodedArray(const std::string& name, TAbstractList* list) {}
  virtual void ReadEncodedArray(const std::string& name, TAbstractList* list) {}
  virtual void ReadList(const std::string& name, TAbstractList* list) {}
  virtual void WriteList(const std::string& name, TAbstractList* list) {}
  virtual void ReadPolyList(const std::string& name, TAbstractList* list) {}
  virtual void WritePolyList(const std::string& name, TAbstractList* list) {}
  virtual void ReadStrings(const std::string& name, TStringList& s) {}
  virtual void WriteStrings(const std::string& name, const TStringList& s) {}
  virtual void WriteEncodedStrings(const std::string& name, const TStringList& s) {}
  virtual void ReadEncodedStrings(const std::string& name, TStringList& s) {}
  virtual void ReadNames(TStringList& names) {}
  virtual void ReadNamesAndValues(TStringList& strings) {}

  // Text output helpers.
  std::string GetIndent() const { return std::string(static_cast<size_t>(Indent) * 4, ' '); }
  std::string StartTag(const std::string& name) const { return ShortXMLTag ? Head(name) : name; }
  std::string EndTag(const std::string& name) const { return Head(name); }

  static std::string BoolToStr(bool b) { return b ? "true" : "false"; }
  static bool StrToBool(std::string_view v) { return v == "true" || v == "1"; }
};

// Member walks, for serializers and classes that override the virtual forms.
void SerializeMember(TSerializable& obj, const TMember& m, TSerializer& serializer);
void DeSerializeMember(TSerializable& obj, const TMember& m, TSerializer& serializer);
void SerializeMemberJSON(TSerializable& obj, const TMember& m, TJSONObject& json);
void WriteMemberJSON(TSerializable& obj, const TMember& m, TJSONTextWriter& w);
// The text of the object's SerializeJSON, through its tree.
void WriteJSONThroughTree(TSerializable& obj, TJSONTextWriter& w);
void DeSerializeMemberJSON(TSerializable& obj, const TMember& m, const TJSONObject& json);

// ---------------------------------------------------------------------------------------
// Property setters by name (template attributes, settings): assign a member from text.

// A converter of identifiers to integers for one property type ("clRed" for "TColor").
using TIdentToInt = bool (*)(const std::string& ident, int32_t& value);
// Registration happens at start-up; lookups lock the registry.
void RegisterIntegerConst(const std::string& integerType, TIdentToInt identToInt);
bool IdentToInt(const std::string& integerType, const std::string& ident, int32_t& value);
// Forgets every converter.
void ClearIntegerConsts();
// The ordinal of `name` among an enum's values ("a|b|c"), ignoring case; -1 when none.
int GetEnumValue(std::string_view enumValues, std::string_view name);
// Assigns `value` to the member `propName` of `instance` (found ignoring case), by the
// member's kind:
//  - integers: a valid identifier through the converters of the member's TypeName, else
//    the whole text as a number ("'%s' is not a valid integer value");
//  - enums: converters, then a number (an ordinal of the enum), then a value name ignoring
//    case ("'%s' is not a valid enumeration value");
//  - Booleans: converters registered for "Boolean", "True"/"False" ignoring case, 0 or 1
//    ("'%s' is not a valid boolean value");
//  - strings unchanged; floats, doubles, 64-bit integers and currency as strict numbers;
//    dates and times as XML date text (empty text is no date);
//  - event handlers are never changed; objects, lists and string lists raise
//    EPropertyError "Invalid property type: %s".
// Conversion failures raise EConvertError; a missing member raises EPropertyError
// "Unknown property: %s". SetIntPropValue assigns a number the same way (an enum ordinal
// outside the enum raises EConvertError).
QUARN_EXCEPTION_CLASS(EPropertyError, Exception);
void SetStrPropValue(TSerializable& instance, const std::string& propName, const std::string& value);
void SetIntPropValue(TSerializable& instance, const std::string& propName, int32_t value);
// The same with a member already found.
void SetStrPropValue(TSerializable& instance, const TMember& prop, const std::string& value);
void SetIntPropValue(TSerializable& instance, const TMember& prop, int32_t value);

// ---------------------------------------------------------------------------------------
// TAbstractList: the base of every typed list (base/TypedList.h), so serializers can
// write, read, clear and grow any list without knowing its element type.

class TAbstractList : public TSerializable {
  QUARN_CLASS(TAbstractList, TSerializable)
 public:
  ~TAbstractList() override = default;  // typed lists Clear in their own destructor

  TSerializableClass MemberClass = nullptr;  // empty for lists of plain values
  std::string MemberTypeName = "TObject";
  bool FreeOnClear = false;
  // Set by the readers when their input holds the list, empty or not (an XML element, a JSON
  // member); a copy of an object keeps it. An update leaves the stored children of a list
  // that its caller did not send as they are (see WasSent).
  bool Sent = false;

  // The list's class name ("_StringList"), used in its index messages.
  virtual const char* ListClassName() const = 0;

  virtual void Clear() = 0;
  virtual int AddNewItem() = 0;
  virtual void* AddressOf(int index) = 0;
  virtual void Delete(int index) = 0;
  virtual void SerializeItem(const std::string& name, int index, TSerializer& serializer) = 0;
  virtual void DeSerializeItem(const std::string& name, int index, TSerializer& serializer) = 0;
  virtual void SerializeItemJSON(int index, TJSONList& json) = 0;
  // The text of what SerializeItemJSON appends, written without a tree; the base form
  // goes through SerializeItemJSON.
  virtual void WriteItemJSON(int index, TJSONTextWriter& w);
  virtual void DeSerializeItemJSON(int index, const TJSONValue* value) = 0;
  virtual int GetProperty_Count() const = 0;
  virtual void SetProperty_Count(int value) = 0;

  // Object lists: the element at `index` (nullptr for other lists and empty slots), and
  // appending an object the list takes as an element (raises for lists of plain values).
  virtual TSerializable* GetSerializable(int index) const { return nullptr; }
  virtual int AddSerializable(TSerializable* obj);
  // Replaces the elements with those of `source` (a list of the same element type):
  // values are copied; an owning object list (FreeOnClear) gets clones of the source's
  // objects, a non-owning one the same objects. Raises EListError for another element
  // type. The base form serves object lists through GetSerializable/AddSerializable.
  virtual void Assign(const TAbstractList& source);

  int Count() const { return GetProperty_Count(); }
  // Whether the list is the caller's word on its elements: read from the input, or holding
  // elements (a list filled in code). An empty list that no reader found was not sent.
  bool WasSent() const { return Sent || Count() > 0; }
  // Destroys the elements (FreeOnClear for the duration), then restores FreeOnClear.
  void FreeAll();
  // Raises "Index error: <list>.<operation>(<index>)" as EListError.
  [[noreturn]] void IndexError(const char* operation, int index) const;
};

}  // namespace quarn
