/*
 * Checks how registered classes are written, read, copied, turned into JSON and set by property
 * name, using small classes that hold one member of each kind. Each class registers its members in
 * a table, and the walks go through that table base class first, handing each member to a
 * serializer, a JSON tree or a JSON text writer. A recording serializer stands at the far end:
 * scalars reach it as text, while objects and lists leave just a line in its log, so a test can
 * compare both texts and call order. The class registry and the identifier converters are shared
 * state, so the tests that use them clear them before and after.
 */
#include "base/SystemSerialiser.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>

#include "base/CoreHelpers.h"
#include "base/TypedList.h"
#include "base/pvx_json.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Test classes: one member of every kind, over a base class with two members.

enum TShade : uint8_t { shRed, shGreen, shBlue };
// The names are matched to the enumerators by position, so the text must list them in the order of
// the enum: value 1 is written as "shGreen". Inserting an enumerator means inserting its name at
// the same place.
QUARN_ENUM(TShade, "shRed|shGreen|shBlue");

// The common element of the child members and lists. Its registration puts Label first and Size
// second, and a later test relies on Size being own member number 1.
class TPart : public TSerializable {
  QUARN_CLASS(TPart, TSerializable)
 public:
  std::string Label;
  int32_t Size = 0;
};

// A descendant with one extra member. It shows whether polymorphic reading and cloning keep the
// real class of an object that is held through a TPart pointer.
class TPartEx : public TPart {
  QUARN_CLASS(TPartEx, TPart)
 public:
  std::string Extra;
};

// Serialisable but not a TPart, so it is the object that must be refused when a read offers it for
// a member declared as TPart.
class TOther : public TSerializable {
  QUARN_CLASS(TOther, TSerializable)
};

// Declares a member of its parent's name with another meaning (a paper size against the
// parent's number of rows).
class TSizedPart : public TPart {
  QUARN_CLASS(TSizedPart, TPart)
 public:
  // Registered as "Size", the same name as the parent's int32_t. A lookup on TSizedPart reaches
  // this string, while the inherited Size stays in the object as a separate field.
  std::string PaperSize;
};

// The quoted list name is what ListClassName gives and so what appears in the recorder's log.
// Renaming it changes the expected logs below.
QUARN_TYPED_LIST(TPartList, TPart*, "_TPartList", "TPart");

// Holds the two members that must come before those of TThing in each walk, which shows the
// base-first order.
class TBaseThing : public TSerializable {
  QUARN_CLASS(TBaseThing, TSerializable)
 public:
  std::string Name;
  int32_t Count = 0;
};

// Covers the member kinds in one class. The field order here has no effect on the walks; the order
// in the registration does, and there Child and Poly come before the lists although they are
// declared last.
class TThing : public TBaseThing {
  QUARN_CLASS(TThing, TBaseThing)
 public:
  // Items and PolyItems are made owning, Refs is left non-owning. Child exists from the start
  // because ReadObject fills an object that is already there, whereas Poly starts null and is
  // supplied by the read itself.
  TThing() : Items(true), PolyItems(true), Child(std::make_unique<TPart>()) {}

  TBoolean Flag;
  float Ratio = 0;
  double Weight = 0;
  int64_t Big = 0;
  TCurrency Price;
  // Stamp, Day and Clock share one C++ type, so the type cannot tell them apart. The kind given at
  // registration decides whether date and time, the date alone or the time alone is written.
  TDateTime Stamp = 0;
  TDateTime Day = 0;
  TDateTime Clock = 0;
  TShade Shade = shRed;
  TPartList Items;      // owns its parts
  TPartList Refs;       // refers to parts owned elsewhere
  TPartList PolyItems;  // owns
  StringList Tags;
  TStringList Lines;
  TStringList EncLines;
  // Registered as not serialised: the walks skip it, but Clone still copies it.
  int32_t Hidden = 0;
  // Known to the member table as "Colour" with type name "TColor". That type name selects the
  // identifier converters, so "clRed" can be set here but not on Count, which is also an int32_t.
  int32_t Tint = 0;
  // An event handler is registered like the others but gets the method kind. It is neither
  // serialised nor cloned, and setting it by name leaves it as it was.
  std::function<void()> OnChange;
  std::unique_ptr<TPart> Child;
  std::unique_ptr<TPart> Poly;
};

// Adds one member below TThing, to show what copying between an ancestor and a descendant carries
// over and what it leaves alone.
class TThingEx : public TThing {
  QUARN_CLASS(TThingEx, TThing)
 public:
  std::string Note;
};

// A class whose factory-run hook sets a value.
class TInitialised : public TSerializable {
  QUARN_CLASS(TInitialised, TSerializable)
 public:
  // Ready starts at 0, so finding 7 after a creation through the class reference shows that this
  // hook ran.
  void AutoInitialize() override { Ready = 7; }
  int32_t Ready = 0;
};

// Abstract by its registration: the C++ class declares no pure virtual function here, and it is
// the flag in the class information that makes Create refuse it.
class TAbstractThing : public TSerializable {
  QUARN_CLASS(TAbstractThing, TSerializable)
};

// The order of the QMember entries is the order of walks, logs and JSON fields. A kind is derived
// from the C++ type unless As overrides it: Items, with no As, is written as an encoded array,
// while Refs and PolyItems have the same type and need As to become a plain and a polymorphic
// list. QMemberAs gives a registered name that differs from the field, and from then on lookups
// know that name alone.
QUARN_DEFINE_CLASS(TPart, TSerializable, QMember(TPart, Label), QMember(TPart, Size))
QUARN_DEFINE_CLASS(TPartEx, TPart, QMember(TPartEx, Extra))
QUARN_DEFINE_CLASS(TOther, TSerializable)
QUARN_DEFINE_CLASS(TSizedPart, TPart, QMemberAs(TSizedPart, PaperSize, "Size"))
QUARN_DEFINE_CLASS(TBaseThing, TSerializable, QMember(TBaseThing, Name), QMember(TBaseThing, Count))
QUARN_DEFINE_CLASS(TThing, TBaseThing,
                   QMember(TThing, Flag),
                   QMember(TThing, Ratio),
                   QMember(TThing, Weight),
                   QMember(TThing, Big),
                   QMember(TThing, Price),
                   QMember(TThing, Stamp).As(TMemberKind::mkDateTime),
                   QMember(TThing, Day).As(TMemberKind::mkDate),
                   QMember(TThing, Clock).As(TMemberKind::mkTime),
                   QMember(TThing, Shade),
                   QMember(TThing, Child),
                   QMember(TThing, Poly).As(TMemberKind::mkPolyObject),
                   QMember(TThing, Items),
                   QMember(TThing, Refs).As(TMemberKind::mkList),
                   QMember(TThing, PolyItems).As(TMemberKind::mkPolyList),
                   QMember(TThing, Tags),
                   QMember(TThing, Lines),
                   QMember(TThing, EncLines).As(TMemberKind::mkEncodedStrings),
                   QMember(TThing, Hidden).NotSerialized(),
                   QMemberAs(TThing, Tint, "Colour").Type("TColor"),
                   QMember(TThing, OnChange))
QUARN_DEFINE_CLASS(TThingEx, TThing, QMember(TThingEx, Note))
QUARN_DEFINE_CLASS(TInitialised, TSerializable, QMember(TInitialised, Ready))
QUARN_DEFINE_ABSTRACT_CLASS(TAbstractThing, TSerializable)

// ---------------------------------------------------------------------------------------
// A serializer that keeps name -> text and records every structure operation.

class TRecordingSerializer : public TSerializer {
 public:
  // Text by element name. Just the string operations fill it, so after a walk it holds the scalar
  // members and nothing from objects or lists. A test can also fill it by hand to act as input.
  std::map<std::string, std::string> Values;
  // One entry for each operation, reads and writes alike, in call order. A test that checks reads
  // after writes has to clear it in between.
  std::vector<std::string> Log;
  // Stands in for the input of a polymorphic read. While it is empty, reads report that no object
  // was found.
  std::function<std::unique_ptr<TSerializable>(TSerializableClass)> PolyResult;

  // The typed writes such as WriteInteger and WriteDate end here with their finished text, which
  // is why overriding this one method is enough to see the form of each value.
  void WriteString(const std::string& name, const std::string& s) override {
    Values[name] = s;
    Log.push_back("String:" + name);
  }
  // The call is logged even when the name is unknown. In that case s is left untouched, and that
  // is how an absent element is told from one that holds empty text.
  void ReadString(const std::string& name, std::string& s) override {
    Log.push_back("String:" + name);
    auto it = Values.find(name);
    if (it != Values.end()) s = it->second;
  }
  // Object operations note the call and do not walk into the object. Reading back from this
  // recorder therefore leaves the contents of a child as they were.
  void WriteObject(const std::string& name, TSerializable* obj) override { Note("WriteObject", name, obj); }
  void ReadObject(const std::string& name, TSerializable* obj) override { Note("ReadObject", name, obj); }
  void WritePolyObject(const std::string& name, TSerializable* obj) override { Note("WritePolyObject", name, obj); }
  // Logs the base class it was given, which is the declared class of the member and not the class
  // of any object present. A null result means that the input holds nothing.
  std::unique_ptr<TSerializable> ReadPolyObject(const std::string& name, TSerializableClass base) override {
    Log.push_back("ReadPolyObject:" + name + ":" + base->ClassName());
    return PolyResult ? PolyResult(base) : nullptr;
  }
  // List operations log the class name of the list and leave its elements alone, so lists come
  // back from this recorder unchanged.
  void WriteEncodedArray(const std::string& name, TAbstractList* l) override { NoteList("WriteEncodedArray", name, l); }
  void ReadEncodedArray(const std::string& name, TAbstractList* l) override { NoteList("ReadEncodedArray", name, l); }
  void WriteList(const std::string& name, TAbstractList* l) override { NoteList("WriteList", name, l); }
  void ReadList(const std::string& name, TAbstractList* l) override { NoteList("ReadList", name, l); }
  void WritePolyList(const std::string& name, TAbstractList* l) override { NoteList("WritePolyList", name, l); }
  void ReadPolyList(const std::string& name, TAbstractList* l) override { NoteList("ReadPolyList", name, l); }
  // String lists carry no class name in the log, so the plain and the encoded form are told apart
  // by the operation name alone.
  void WriteStrings(const std::string& name, const TStringList& s) override { Log.push_back("WriteStrings:" + name); }
  void ReadStrings(const std::string& name, TStringList& s) override { Log.push_back("ReadStrings:" + name); }
  void WriteEncodedStrings(const std::string& name, const TStringList& s) override {
    Log.push_back("WriteEncodedStrings:" + name);
  }
  void ReadEncodedStrings(const std::string& name, TStringList& s) override {
    Log.push_back("ReadEncodedStrings:" + name);
  }

 private:
  // Null is a legal argument and is logged as "null", because the walk passes absent child objects
  // on instead of skipping them.
  void Note(const char* op, const std::string& name, TSerializable* obj) {
    Log.push_back(std::string(op) + ":" + name + ":" + (obj ? obj->ClassName() : "null"));
  }
  // Unlike Note, this needs a list: the members are held by value, so the walk always has one to
  // pass.
  void NoteList(const char* op, const std::string& name, TAbstractList* l) {
    Log.push_back(std::string(op) + ":" + name + ":" + l->ListClassName());
  }
};

// Days are counted from 1899-12-30, which is day 0. Whole days sit in the integer part and the
// time of day in the fraction.
constexpr TDateTime kAug29 = 43706;  // 2019-08-29
// One millisecond as a fraction of a day, the finest step the XML texts hold. It serves as the
// tolerance for times that have been through text.
constexpr TDateTime kMs = 1.0 / 86400000;

// Turns a clock time into the fraction of a day. For 13:05:07.042 this is ((13 * 60 + 5) * 60 + 7
// + 0.042) / 86400 = 47107.042 / 86400, about 0.54522. The floating point divisors matter, since
// whole-number division would lose the milliseconds and then the whole fraction.
TDateTime TimeOf(int h, int n, int s, int ms) { return ((h * 60 + n) * 60 + s + ms / 1000.0) / 86400.0; }

// Gives the exact bit pattern as text. That lets readers of different types share one string
// result, and it tells a nil marker from a neighbouring value that would print the same.
std::string Bits(float f) { return std::to_string(std::bit_cast<uint32_t>(f)); }
std::string Bits(double d) { return std::to_string(std::bit_cast<uint64_t>(d)); }

// ---------------------------------------------------------------------------------------
// Nil markers.

TEST(SerialiserNil, MarkersHaveTheirBitPatterns) {
  EXPECT_EQ(NilString, std::string("\xFF" "NIL" "\xFF"));
  EXPECT_EQ(NilString.size(), 5u);
  // The real markers are ordinary finite numbers, so they are compared by bits: a value one step
  // away is a different number although it may print alike.
  EXPECT_EQ(std::bit_cast<uint32_t>(NilRealSingle), 0xFEB00AC3u);
  EXPECT_EQ(std::bit_cast<uint64_t>(NilReal), 0xC7D6015857A4B80Full);
  EXPECT_EQ(NilInteger, INT32_MIN);
  EXPECT_TRUE(TBoolean::Nil().IsNil());
  // Nil converts to true because its byte is not zero. Code that must tell nil from true has to
  // ask IsNil first.
  EXPECT_TRUE(static_cast<bool>(TBoolean::Nil()));
}

// ---------------------------------------------------------------------------------------
// Typed writes: the text each value becomes.

TEST(SerialiserTyped, WritesTheSystemsTexts) {
  // Each case writes one value under the name "v"; the label identifies it when an expectation
  // fails.
  struct Case {
    const char* label;
    std::function<void(TSerializer&)> write;
    std::string expected;
  };
  // Nil is recognised by a real's text as well as its bits: -1.1700000000000001e38 rounds to the
  // same 15 digits as nil and is written as nil, while -1.17001e38 stays a number. A float is
  // widened to double first, so 0.1f shows the digits 0.100000001490116. Currency counts
  // ten-thousandths: 125000 gives 12.5. A date or time of 0 means none and is written as nil. An
  // ordinal past the last name, 7 of three, gives the last name.
  const std::vector<Case> cases = {
      {"int", [](TSerializer& s) { s.WriteInteger("v", 42); }, "42"},
      {"negative int", [](TSerializer& s) { s.WriteInteger("v", -7); }, "-7"},
      {"nil int", [](TSerializer& s) { s.WriteInteger("v", NilInteger); }, NilString},
      {"int above nil", [](TSerializer& s) { s.WriteInteger("v", INT32_MIN + 1); }, "-2147483647"},
      {"true", [](TSerializer& s) { s.WriteBoolean("v", TBoolean(true)); }, "true"},
      {"false", [](TSerializer& s) { s.WriteBoolean("v", TBoolean(false)); }, "false"},
      {"nil boolean", [](TSerializer& s) { s.WriteBoolean("v", TBoolean::Nil()); }, NilString},
      {"boolean byte 2", [](TSerializer& s) { s.WriteBoolean("v", TBoolean::FromByte(2)); }, "true"},
      {"float", [](TSerializer& s) { s.WriteFloat("v", 0.5f); }, "0.5"},
      {"nil float", [](TSerializer& s) { s.WriteFloat("v", NilRealSingle); }, NilString},
      {"nil float rounded", [](TSerializer& s) { s.WriteFloat("v", static_cast<float>(-1.17e38)); }, NilString},
      {"float widened", [](TSerializer& s) { s.WriteFloat("v", 0.1f); }, "0.100000001490116"},
      {"double", [](TSerializer& s) { s.WriteDouble("v", 0.5); }, "0.5"},
      {"double 1E-5", [](TSerializer& s) { s.WriteDouble("v", 0.00001); }, "0.00001"},
      {"double 1E-6", [](TSerializer& s) { s.WriteDouble("v", 1e-6); }, "1E-6"},
      {"double 1E20", [](TSerializer& s) { s.WriteDouble("v", 1e20); }, "1E20"},
      {"nil double", [](TSerializer& s) { s.WriteDouble("v", NilReal); }, NilString},
      {"double with nil's text", [](TSerializer& s) { s.WriteDouble("v", -1.1700000000000001e38); }, NilString},
      {"double near nil", [](TSerializer& s) { s.WriteDouble("v", -1.17001e38); }, "-1.17001E38"},
      {"int64 2^40", [](TSerializer& s) { s.WriteInt64("v", int64_t(1) << 40); }, "1099511627776"},
      {"int64 min", [](TSerializer& s) { s.WriteInt64("v", INT64_MIN); }, "-9223372036854775808"},
      {"currency 12.5", [](TSerializer& s) { s.WriteCurrency("v", TCurrency{125000}); }, "12.5"},
      {"currency whole", [](TSerializer& s) { s.WriteCurrency("v", TCurrency{120000}); }, "12"},
      {"currency -0.5", [](TSerializer& s) { s.WriteCurrency("v", TCurrency{-5000}); }, "-0.5"},
      {"currency 0.0001", [](TSerializer& s) { s.WriteCurrency("v", TCurrency{1}); }, "0.0001"},
      {"currency max", [](TSerializer& s) { s.WriteCurrency("v", TCurrency{INT64_MAX}); }, "922337203685477.5807"},
      {"currency min", [](TSerializer& s) { s.WriteCurrency("v", TCurrency{INT64_MIN}); }, "-922337203685477.5808"},
      {"datetime 0", [](TSerializer& s) { s.WriteDateTime("v", 0); }, NilString},
      {"datetime 1.5", [](TSerializer& s) { s.WriteDateTime("v", 1.5); }, "1899-12-31T12:00:00.000Z"},
      {"date 1.5", [](TSerializer& s) { s.WriteDate("v", 1.5); }, "1899-12-31T"},
      {"time 1.5", [](TSerializer& s) { s.WriteTime("v", 1.5); }, "12:00:00.000Z"},
      {"date 0", [](TSerializer& s) { s.WriteDate("v", 0); }, NilString},
      {"time 0", [](TSerializer& s) { s.WriteTime("v", 0); }, NilString},
      {"datetime ms",
       [](TSerializer& s) { s.WriteDateTime("v", kAug29 + TimeOf(13, 5, 7, 42)); },
       "2019-08-29T13:05:07.042Z"},
      {"enum c", [](TSerializer& s) { s.WriteEnum("v", uint8_t(2), "a|b|c"); }, "c"},
      {"enum past the end", [](TSerializer& s) { s.WriteEnum("v", uint8_t(7), "a|b|c"); }, "c"},
      {"enum a", [](TSerializer& s) { s.WriteEnum("v", uint8_t(0), "a|b|c"); }, "a"},
      {"typed enum", [](TSerializer& s) { s.WriteEnum("v", shGreen); }, "shGreen"},
  };
  for (const Case& c : cases) {
    // A new recorder for each case, so that a write that stored nothing cannot pass on the text of
    // the case before.
    TRecordingSerializer s;
    c.write(s);
    // Has to come before the lookup by index, which would itself create an empty entry for a
    // missing name.
    ASSERT_EQ(s.Values.count("v"), 1u) << c.label;
    EXPECT_EQ(s.Values["v"], c.expected) << c.label;
  }
}

// ---------------------------------------------------------------------------------------
// Typed reads: the value each text gives; no text means the element is absent.

TEST(SerialiserTyped, ReadsWithTheNilRules) {
  struct Case {
    const char* label;
    // No value means the element is missing, whereas "" means it is present and empty. For an
    // integer both leave the variable alone.
    std::optional<std::string> text;
    std::function<std::string(TSerializer&)> read;  // reads "v" and describes the result
    std::string expected;
  };
  // Each reader starts from a value that no other outcome gives, so 99 in the result means the
  // variable was not touched, while 0 means the text was refused.
  auto readInt = [](TSerializer& s) {
    int32_t v = 99;
    s.ReadInteger("v", v);
    return std::to_string(v);
  };
  // Starts from byte 7, which is neither false (0), true (1) nor nil (255).
  auto readBool = [](TSerializer& s) {
    TBoolean v = TBoolean::FromByte(7);
    s.ReadBoolean("v", v);
    return std::to_string(v.Value);
  };
  auto readFloat = [](TSerializer& s) {
    float v = 3.0f;
    s.ReadFloat("v", v);
    return Bits(v);
  };
  auto readDouble = [](TSerializer& s) {
    double v = 3.0;
    s.ReadDouble("v", v);
    return Bits(v);
  };
  auto readInt64 = [](TSerializer& s) {
    int64_t v = 99;
    s.ReadInt64("v", v);
    return std::to_string(v);
  };
  auto readCurrency = [](TSerializer& s) {
    TCurrency v{99};
    s.ReadCurrency("v", v);
    return std::to_string(v.Scaled);
  };
  // The three date readers start from 5, yet the absent cases expect 0: unlike the number readers,
  // they overwrite the variable even when there is no text.
  auto readDateTime = [](TSerializer& s) {
    TDateTime v = 5;
    s.ReadDateTime("v", v);
    return Bits(v);
  };
  auto readDate = [](TSerializer& s) {
    TDateTime v = 5;
    s.ReadDate("v", v);
    return Bits(v);
  };
  auto readTime = [](TSerializer& s) {
    TDateTime v = 5;
    s.ReadTime("v", v);
    return Bits(v);
  };
  // Starts from 1, the ordinal of "b", so that a kept value differs from the 0 that an unknown
  // name gives.
  auto readEnum = [](TSerializer& s) {
    uint8_t v = 1;
    s.ReadEnum("v", v, "a|b|c");
    return std::to_string(v);
  };
  // Text that does not convert gives 0 and raises nothing, and this includes 3000000000, which
  // does not fit an int32_t. Booleans accept exactly "true" and "1", so "True" reads as false.
  // Int64 and currency have no nil marker, and nil text gives them 0. Currency rounds to four
  // decimals: 1.23456 is 12345.6 ten-thousandths and becomes 12346. Enum names must match in case,
  // and an unknown one gives ordinal 0.
  const std::vector<Case> cases = {
      {"int", "42", readInt, "42"},
      {"int negative", "-17", readInt, "-17"},
      {"int nil", NilString, readInt, std::to_string(INT32_MIN)},
      {"int junk", "abc", readInt, "0"},
      {"int too large", "3000000000", readInt, "0"},
      {"int absent", std::nullopt, readInt, "99"},
      {"int empty", "", readInt, "99"},
      {"bool True", "True", readBool, "0"},
      {"bool true", "true", readBool, "1"},
      {"bool 1", "1", readBool, "1"},
      {"bool yes", "yes", readBool, "0"},
      {"bool nil", NilString, readBool, "255"},
      {"bool absent", std::nullopt, readBool, "7"},
      {"float", "0.5", readFloat, Bits(0.5f)},
      {"float nil", NilString, readFloat, Bits(NilRealSingle)},
      {"float junk", "x1", readFloat, Bits(0.0f)},
      {"float absent", std::nullopt, readFloat, Bits(3.0f)},
      {"double exponent", "1E-6", readDouble, Bits(1e-6)},
      {"double negative", "-1.17001E38", readDouble, Bits(-1.17001e38)},
      {"double nil", NilString, readDouble, Bits(NilReal)},
      {"double junk", "1.5x", readDouble, Bits(0.0)},
      {"double INF is no number", "INF", readDouble, Bits(0.0)},
      {"double absent", std::nullopt, readDouble, Bits(3.0)},
      {"int64", "1099511627776", readInt64, "1099511627776"},
      {"int64 nil", NilString, readInt64, "0"},
      {"int64 junk", "12a", readInt64, "0"},
      {"int64 absent", std::nullopt, readInt64, "99"},
      {"currency", "12.5", readCurrency, "125000"},
      {"currency negative", "-0.25", readCurrency, "-2500"},
      {"currency rounded", "1.23456", readCurrency, "12346"},
      {"currency nil", NilString, readCurrency, "0"},
      {"currency junk", "1.2.3", readCurrency, "0"},
      {"currency absent", std::nullopt, readCurrency, "99"},
      {"datetime", "2019-08-29T13:05:07.5Z", readDateTime, Bits(kAug29 + TimeOf(13, 5, 7, 500))},
      {"datetime nil", NilString, readDateTime, Bits(0.0)},
      {"datetime absent", std::nullopt, readDateTime, Bits(0.0)},
      {"datetime invalid", "2019-13-45", readDateTime, Bits(0.0)},
      {"date", "2019-08-29T", readDate, Bits(kAug29)},
      {"date absent", std::nullopt, readDate, Bits(0.0)},
      {"time", "12:00:00.000Z", readTime, Bits(0.5)},
      {"time absent", std::nullopt, readTime, Bits(0.0)},
      {"enum c", "c", readEnum, "2"},
      {"enum a", "a", readEnum, "0"},
      {"enum unknown", "x", readEnum, "0"},
      {"enum other case", "C", readEnum, "0"},
      {"enum absent", std::nullopt, readEnum, "1"},
  };
  for (const Case& c : cases) {
    TRecordingSerializer s;
    // Without text the name stays out of the map, which makes the recorder behave as if the
    // element were absent.
    if (c.text) s.Values["v"] = *c.text;
    EXPECT_EQ(c.read(s), c.expected) << c.label;
  }
}

TEST(SerialiserTyped, NilValuesSurviveARoundTrip) {
  TRecordingSerializer s;
  s.WriteInteger("i", NilInteger);
  s.WriteBoolean("b", TBoolean::Nil());
  s.WriteFloat("f", NilRealSingle);
  s.WriteDouble("d", NilReal);
  // The targets start as plain zeros, so finding the markers afterwards shows that the reads put
  // them there.
  int32_t i = 0;
  TBoolean b;
  float f = 0;
  double d = 0;
  s.ReadInteger("i", i);
  s.ReadBoolean("b", b);
  s.ReadFloat("f", f);
  s.ReadDouble("d", d);
  EXPECT_EQ(i, NilInteger);
  EXPECT_TRUE(b.IsNil());
  EXPECT_EQ(std::bit_cast<uint32_t>(f), std::bit_cast<uint32_t>(NilRealSingle));
  EXPECT_EQ(std::bit_cast<uint64_t>(d), std::bit_cast<uint64_t>(NilReal));
}

TEST(SerialiserTyped, LocaleFormsWhenXMLDateTimeFormatIsOff) {
  TRecordingSerializer s;
  // Switches the date operations from the fixed XML forms to local ones. The setting has to be the
  // same for writing and reading, since the two forms are different texts.
  s.XMLDateTimeFormat = false;
  const TDateTime dt = kAug29 + TimeOf(13, 5, 7, 0);
  s.WriteDateTime("dt", dt);
  EXPECT_EQ(s.Values["dt"], "2019/08/29 13:05:07");
  // In this form WriteDate does not cut off the time: the text is the same as that of
  // WriteDateTime.
  s.WriteDate("d", dt);
  EXPECT_EQ(s.Values["d"], "2019/08/29 13:05:07");
  s.WriteTime("t", dt);
  // Compared with TimeToStr and not with a fixed text, so what is checked is that the serializer
  // uses the same form as that function.
  EXPECT_EQ(s.Values["t"], TimeToStr(dt));

  TDateTime back = 0;
  // The value was built with whole seconds, because this text form has no place for milliseconds
  // and would lose them.
  s.ReadDateTime("dt", back);
  EXPECT_NEAR(back, dt, kMs);
  TDateTime time = 0;
  s.ReadTime("t", time);
  EXPECT_NEAR(time, TimeOf(13, 5, 7, 0), kMs);
  s.Values["bad"] = "someday";
  TDateTime bad = 5;
  // Text that is no date replaces the 5 with 0, so a failed read cannot be taken for an untouched
  // variable.
  s.ReadDateTime("bad", bad);
  EXPECT_EQ(bad, 0);
  // The nil rule holds in the local form too: nil text reads as 0, and 0 is written as nil text.
  EXPECT_EQ(s.StrtoDT(NilString, dtf_datetime), 0);
  EXPECT_EQ(s.DTtoStr(dtf_time, 0), NilString);
}

// ---------------------------------------------------------------------------------------
// Numbers and texts.

TEST(SerialiserText, FloatToXMLTextGeneralForm) {
  // Values are rounded to 15 significant digits and trailing zeros dropped. Plain notation reaches
  // from 0.00001 up to numbers of 15 whole digits: 1e14 is written out, 1e15 becomes 1E15, and
  // 1e-6 becomes 1E-6. 123456789012345678 loses its last digits and gives 1.23456789012346E17.
  // Negative zero loses its sign.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.5, "0.5"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {1e-6, "1E-6"},
      {1.5e-7, "1.5E-7"},
      {1e14, "100000000000000"},
      {123456789012345.0, "123456789012345"},
      {1e15, "1E15"},
      {1e20, "1E20"},
      {-1.17e38, "-1.17E38"},
      {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"},
      {123456789012345678.0, "1.23456789012346E17"},
      {1234.5678, "1234.5678"},
      {std::numeric_limits<double>::infinity(), "INF"},
      {std::nan(""), "NAN"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(FloatToXMLText(v), text) << v;
}

TEST(SerialiserText, HelpersCutAndQuote) {
  // Both return the text before the first separator, or the whole text if there is none. Head cuts
  // at a space, which parts a tag name from its attributes.
  EXPECT_EQ(HeadCh("a:b:c", ':'), "a");
  EXPECT_EQ(HeadCh("abc", ':'), "abc");
  EXPECT_EQ(Head("APIVersion xsi:type=\"xsd:string\""), "APIVersion");
  EXPECT_EQ(Head(""), "");

  struct ParseCase {
    std::string input;
    // The parse functions return the head and shorten their argument to what follows the
    // separator, so both results have to be checked.
    std::function<std::string(std::string&)> parse;
    std::string head, rest;
  };
  // The separator itself is dropped, and later ones stay in the rest: "k=v=w" gives "k" and "v=w".
  // With two separators either one ends the head: "07.5Z" is cut at the point and leaves "5Z",
  // "07Z" is cut at the Z and leaves nothing.
  const std::vector<ParseCase> cases = {
      {"a b c", [](std::string& s) { return ParseCh(s, ' '); }, "a", "b c"},
      {"abc", [](std::string& s) { return ParseCh(s, ' '); }, "abc", ""},
      {"k=v=w", [](std::string& s) { return ParseCh(s, '='); }, "k", "v=w"},
      {"=v", [](std::string& s) { return ParseCh(s, '='); }, "", "v"},
      {"", [](std::string& s) { return ParseCh(s, '='); }, "", ""},
      {"07.5Z", [](std::string& s) { return ParseCh2(s, '.', 'Z'); }, "07", "5Z"},
      {"07Z", [](std::string& s) { return ParseCh2(s, '.', 'Z'); }, "07", ""},
      {"07", [](std::string& s) { return ParseCh2(s, '.', 'Z'); }, "07", ""},
  };
  for (const ParseCase& c : cases) {
    // Works on a copy because the parse changes its argument, and the untouched input is still
    // needed for the failure message.
    std::string s = c.input;
    EXPECT_EQ(c.parse(s), c.head) << c.input;
    EXPECT_EQ(s, c.rest) << c.input;
  }

  // The attributes go first and the prefix second, so the colon inside the attribute value does no
  // harm. Just the first colon counts, which is why "a:b:c" gives "b:c".
  EXPECT_EQ(GetShortName("ns:Item attr=\"x:y\""), "Item");
  EXPECT_EQ(GetShortName("Item"), "Item");
  EXPECT_EQ(GetShortName("a:b:c"), "b:c");
  // A quote inside never ends the quoted text: it comes back doubled.
  const std::vector<std::pair<std::string, std::string>> quoted = {
      {"", "''"}, {"it's", "'it''s'"}, {"'", "''''"}, {"x' OR '1'='1", "'x'' OR ''1''=''1'"}, {"a\\'", "'a\\'''"},
  };
  // A backslash is an ordinary character here and does not protect the quote after it: the quote
  // is doubled just the same.
  for (const auto& [in, want] : quoted) EXPECT_EQ(QuotedStr(in), want) << in;
  EXPECT_EQ(TSerializer::BoolToStr(true), "true");
  EXPECT_TRUE(TSerializer::StrToBool("1"));
  EXPECT_FALSE(TSerializer::StrToBool("TRUE"));
}

TEST(SerialiserText, SerializerTagHelpers) {
  TSerializer s;
  // Two levels give eight spaces, so a level is four spaces wide.
  s.Indent = 2;
  EXPECT_EQ(s.GetIndent(), "        ");
  const std::string name = "APIVersion xsi:type=\"xsd:string\"";
  EXPECT_EQ(s.StartTag(name), name);
  // The end tag drops the attributes even while the start tag keeps them, since XML allows no
  // attributes in an end tag. ShortXMLTag makes the start tag drop them as well.
  EXPECT_EQ(s.EndTag(name), "APIVersion");
  s.ShortXMLTag = true;
  EXPECT_EQ(s.StartTag(name), "APIVersion");
}

TEST(SerialiserText, EnumNamesAndOrdinals) {
  EXPECT_EQ(EnumOrdinalToName("a|b|c", 1), "b");
  // An ordinal past the end gives the last name and no error, so converting a name back need not
  // return the ordinal one started with: 3 becomes "c", and "c" is 2.
  EXPECT_EQ(EnumOrdinalToName("a|b|c", 3), "c");
  EXPECT_EQ(EnumOrdinalToName("a", 0), "a");
  EXPECT_EQ(EnumOrdinalToName("", 0), "");
  EXPECT_EQ(EnumNameToOrdinal("a|b|c", "c"), 2);
  EXPECT_EQ(EnumNameToOrdinal("a|b|c", "B"), -1);
  EXPECT_EQ(EnumNameToOrdinal("a|b|c", ""), -1);
  EXPECT_EQ(GetEnumValue("rmMaster|rmWorker", "rmWorker"), 1);
  // GetEnumValue ignores case, while EnumNameToOrdinal above needs the exact spelling. Both give
  // -1 for a name that is not in the list.
  EXPECT_EQ(GetEnumValue("rmMaster|rmWorker", "RMWORKER"), 1);
  EXPECT_EQ(GetEnumValue("rmMaster|rmWorker", "rmNone"), -1);
}

// ---------------------------------------------------------------------------------------
// XML date and time texts.

TEST(SerialiserDates, WritersGiveTheFixedForms) {
  // Day 1 is 1899-12-31 and the half is noon. The date form ends in a bare "T" and the time form
  // has no date before it, so the three kinds can be told apart by their text.
  EXPECT_EQ(DateTimeToXML(1.5), "1899-12-31T12:00:00.000Z");
  EXPECT_EQ(DateToXML(1.5), "1899-12-31T");
  EXPECT_EQ(TimeToXML(1.5), "12:00:00.000Z");
  EXPECT_EQ(DateTimeToXML(0), "");
  EXPECT_EQ(DateToXML(0), "");
  // Zero means no date for the first two functions, but for a time alone it is a valid midnight.
  // The nil text that the serializer writes for a time of 0 is therefore not made here.
  EXPECT_EQ(TimeToXML(0), "00:00:00.000Z");
  EXPECT_EQ(DateTimeToXML(kAug29 + TimeOf(13, 5, 7, 42)), "2019-08-29T13:05:07.042Z");
  // A time that rounds up to midnight moves to the next day.
  EXPECT_EQ(DateTimeToXML(kAug29 + 1 - 0.1 * kMs), "2019-08-30T00:00:00.000Z");
  // Before the base date the time of day counts forward from the day's start.
  EXPECT_EQ(DateTimeToXML(-1.25), "1899-12-29T06:00:00.000Z");
  // 2958465 is the last day with a four-digit year. A value that is no number gives empty text, as
  // no date does.
  EXPECT_EQ(DateTimeToXML(2958465.5), "9999-12-31T12:00:00.000Z");
  EXPECT_EQ(DateTimeToXML(std::nan("")), "");
}

TEST(SerialiserDates, ReadersAndTheMendedInvalidCases) {
  struct Case {
    const char* text;
    std::function<TDateTime(std::string_view)> read;
    TDateTime expected;
  };
  const auto dt = [](std::string_view s) { return XMLToDateTime(s); };
  const auto date = [](std::string_view s) { return XMLToDate(s); };
  const auto time = [](std::string_view s) { return XMLToTime(s); };
  // An offset such as +02:00 is passed over without shifting the time. Fraction digits count by
  // place: .5 is 500 ms, .05 is 50 ms, and digits after the third are dropped. Before day 0 the
  // fraction still runs forward through the day, so 1899-12-29T06:00 is day -1 with a fraction of
  // 0.25, stored as -1.25. An empty part between colons counts as 0. A seconds part that does not
  // parse, as in "13:05:+07", becomes 0 and leaves hours and minutes standing.
  const std::vector<Case> cases = {
      {"2019-08-29T13:05:07.5Z", dt, kAug29 + TimeOf(13, 5, 7, 500)},
      {"2019-08-29T13:05:07.042Z", dt, kAug29 + TimeOf(13, 5, 7, 42)},
      {"2019-08-29T13:05:07.1234Z", dt, kAug29 + TimeOf(13, 5, 7, 123)},
      {"13:05:07", dt, TimeOf(13, 5, 7, 0)},
      {"2019-08-29", dt, kAug29},
      {"2019-08-29T", dt, kAug29},
      {"1899-12-29T06:00:00.000Z", dt, -1.25},
      {"1899-12-30T06:00:00.000Z", dt, 0.25},
      {"2019-08-29T13:05:07+02:00", dt, kAug29 + TimeOf(13, 5, 7, 0)},
      {"2019-08-29T13:05:07.250-05:00", dt, kAug29 + TimeOf(13, 5, 7, 250)},
      // Text that is no date reads as no date (0), never as the current time.
      {"2019-13-45", dt, 0},
      {"2019-13-45T10:00:00Z", dt, 0},
      {"2019-02-29", dt, 0},
      {"", dt, 0},
      {"abc-def", dt, 0},
      {"2019-08-29T", date, kAug29},
      {"2019-08-29T13:05:07Z", date, kAug29},
      {"2020-02-29", date, kAug29 + 184},
      {"", date, 0},
      {"T12:00", date, 0},
      {"2019-13-45", date, 0},
      {"x-y-z", date, 0},
      {"13:05:07.5Z", time, TimeOf(13, 5, 7, 500)},
      {"13:05:07.05Z", time, TimeOf(13, 5, 7, 50)},
      {"13:05:07Z", time, TimeOf(13, 5, 7, 0)},
      {"13:05", time, TimeOf(13, 5, 0, 0)},
      {"00:00:00.000Z", time, 0},
      {"", time, 0},
      {"25:00:00", time, 0},
      {"12:61:00", time, 0},
      {"ab:cd:ef", time, 0},
      // The parts between the colons, each on its own.
      {"13", time, TimeOf(13, 0, 0, 0)},
      {"13::07", time, TimeOf(13, 0, 7, 0)},
      {"+13:+05:07", time, TimeOf(13, 5, 7, 0)},
      {"13:05:+07", time, TimeOf(13, 5, 0, 0)},
      {"13:05:07:99", time, TimeOf(13, 5, 0, 0)},
      {"2019-08-29T13", dt, kAug29 + TimeOf(13, 0, 0, 0)},
  };
  // A tenth of a millisecond allows for floating point rounding while still catching a result that
  // is one millisecond off.
  for (const Case& c : cases) EXPECT_NEAR(c.read(c.text), c.expected, kMs / 10) << c.text;
}

TEST(SerialiserDates, StrictReaderRefusesWhatIsNoDate) {
  struct Case {
    const char* text;
    bool ok;
    TDateTime expected;
  };
  // Texts the lenient reader accepts in part are refused whole here: anything after the Z, a point
  // with no digits after it, a stray letter after the date, a month of one digit. The date or the
  // time may still be missing, and an offset is accepted but does not shift the time.
  const std::vector<Case> cases = {
      {"2019-08-29T13:05:07.042Z", true, kAug29 + TimeOf(13, 5, 7, 42)},
      {"2019-08-29T13:05:07.5+02:00", true, kAug29 + TimeOf(13, 5, 7, 500)},
      {"2019-08-29T13:05", true, kAug29 + TimeOf(13, 5, 0, 0)},
      {"2019-08-29", true, kAug29},
      {"2019-08-29T", true, kAug29},
      {"13:05:07Z", true, TimeOf(13, 5, 7, 0)},
      {"", false, 0},
      {"2019-13-45", false, 0},
      {"2019-8-29", false, 0},
      {"2019-08-29T25:00", false, 0},
      {"2019-08-29T13:05:07.Z", false, 0},
      {"2019-08-29T13:05:07Zjunk", false, 0},
      {"2019-08-29X", false, 0},
      {"13:05:07T", false, 0},
      {"now", false, 0},
  };
  for (const Case& c : cases) {
    TDateTime v = -99;
    EXPECT_EQ(TryXMLToDateTime(c.text, v), c.ok) << c.text;
    // The value is checked for accepted texts alone, so nothing is promised about the variable
    // after a refusal.
    if (c.ok) {
      EXPECT_NEAR(v, c.expected, kMs / 10) << c.text;
    }
  }
}

TEST(SerialiserDates, RoundTripToTheMillisecond) {
  // The list includes a date before day 0 and the last millisecond of a day, 23:59:59.999 on day
  // 2, where a rounding error would carry over into the next date.
  for (TDateTime v : {1.5, 2.000001, 43706.545231, 36525.999, -700.3, 60000.123456, 2.0 + 86399999 * kMs}) {
    const TDateTime back = XMLToDateTime(DateTimeToXML(v));
    EXPECT_NEAR(back, v, kMs) << DateTimeToXML(v);
  }
}

// ---------------------------------------------------------------------------------------
// Class references.

TEST(SerialiserClasses, MembersBaseFirstAndFoundIgnoringCase) {
  const TClassInfo* info = TThingEx::StaticClassInfo();
  std::vector<std::string> names;
  // The full list also holds members that the walks skip, such as Hidden and OnChange. Code that
  // walks it has to check the Serialized flag itself.
  for (const TMember* m : info->AllMembers()) names.push_back(m->Name);
  const std::vector<std::string> expected = {"Name",  "Count", "Flag",  "Ratio",     "Weight", "Big",   "Price",
                                             "Stamp", "Day",   "Clock", "Shade",     "Child",  "Poly",  "Items",
                                             "Refs",  "PolyItems", "Tags", "Lines", "EncLines", "Hidden", "Colour",
                                             "OnChange", "Note"};
  EXPECT_EQ(names, expected);
  // Must stop the test on failure, because the next check uses the pointer.
  ASSERT_NE(info->FindMember("colour"), nullptr);
  EXPECT_STREQ(info->FindMember("COLOUR")->TypeName, "TColor");
  // The C++ field name is unknown to the table; the lookup goes by the registered name "Colour".
  EXPECT_EQ(info->FindMember("Tint"), nullptr);
  // Compares addresses: a lookup returns the entry of the table itself, and the first entry
  // belongs to the base class.
  EXPECT_EQ(info->FindMember("name"), info->AllMembers()[0]);
  EXPECT_EQ(info->FindMember("OnChange")->Kind, TMemberKind::mkMethod);
  EXPECT_FALSE(info->FindMember("OnChange")->Serialized);
  // One side is made a std::string so that the characters are compared and not two pointers.
  EXPECT_EQ(info->FindMember("Shade")->TypeName, std::string("TShade"));
}

TEST(SerialiserClasses, ADerivedClassesMemberHidesItsParentsOfTheSameName) {
  const TClassInfo* info = TSizedPart::StaticClassInfo();
  const TMember* size = info->FindMember("size");
  ASSERT_NE(size, nullptr);
  // The entry must be the class's own and not the inherited one of the same name, which describes
  // an int32_t at another place in the object.
  EXPECT_EQ(size, &info->OwnMembers()[0]);
  TSizedPart part;
  // The type given to Ref has to be that of the member found, here std::string. Used with the
  // parent's entry it would treat an integer as a string.
  size->Ref<std::string>(part) = "A4";
  EXPECT_EQ(part.PaperSize, "A4");
  EXPECT_EQ(part.Size, 0);
  // The parent still finds its own.
  EXPECT_EQ(TPart::StaticClassInfo()->FindMember("Size"), &TPart::StaticClassInfo()->OwnMembers()[1]);
}

TEST(SerialiserClasses, ReferencesCompareOnlyForTheSameClass) {
  EXPECT_TRUE(TThingEx::StaticClassInfo()->InheritsFrom(TThing::StaticClassInfo()));
  EXPECT_TRUE(TThingEx::StaticClassInfo()->InheritsFrom(TSerializable::StaticClassInfo()));
  // A class counts as inheriting from itself, so InheritsFrom answers "is this class or a
  // descendant of it".
  EXPECT_TRUE(TThing::StaticClassInfo()->InheritsFrom(TThing::StaticClassInfo()));
  EXPECT_FALSE(TThing::StaticClassInfo()->InheritsFrom(TThingEx::StaticClassInfo()));
  EXPECT_NE(TThing::StaticClassInfo(), TThingEx::StaticClassInfo());
  TThingEx ex;
  // There is one class information object for each class, so plain pointer comparison decides
  // whether two objects have exactly the same class.
  EXPECT_EQ(ex.ClassInfo(), TThingEx::StaticClassInfo());
  EXPECT_EQ(ex.ClassName(), "TThingEx");
  EXPECT_EQ(ex.TagName(), "XMLTThingEx");
  EXPECT_TRUE(ex.InheritsFrom(TBaseThing::StaticClassInfo()));
  EXPECT_EQ(TSerializer::StaticClassInfo()->Parent(), TSerializable::StaticClassInfo());
}

TEST(SerialiserClasses, CreateRunsAutoInitializeAndRefusesAbstract) {
  std::unique_ptr<TSerializable> obj = TInitialised::StaticClassInfo()->Create();
  // Confirms the class before the static_cast below, which makes no check of its own.
  ASSERT_EQ(obj->ClassInfo(), TInitialised::StaticClassInfo());
  EXPECT_EQ(static_cast<TInitialised&>(*obj).Ready, 7);

  EXPECT_TRUE(TAbstractThing::StaticClassInfo()->IsAbstract());
  try {
    // Expected to throw. The handler for the more specific class stands first because handlers are
    // tried in order, and one for a base class placed earlier would take the exception.
    TAbstractThing::StaticClassInfo()->Create();
    FAIL() << "an abstract class was created";
  } catch (const EListError&) {
    FAIL() << "wrong exception class";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.ClassName(), "Exception");
    EXPECT_EQ(e.Message(), "Cannot create an instance of abstract class TAbstractThing");
  }
}

TEST(SerialiserClasses, AMemberKindThatDoesNotFitItsTypeIsRefused) {
  // Name is a string, and a date kind needs a double. Setting the kind raises nothing; the
  // mismatch is found when the class information is built from the members.
  std::vector<TMember> members = {QMember(TBaseThing, Name).As(TMemberKind::mkDateTime)};
  EXPECT_THROW(TClassInfo("TBad", TSerializable::StaticClassInfo(), nullptr, members), Exception);
  // The kind decides how the storage is accessed, so an enum kind over four bytes is refused.
  // Several kinds may share one storage: a time fits a double, just as a date does.
  EXPECT_FALSE(MemberKindFits(TMemberKind::mkEnum, TMemberStorage::msInt32));
  EXPECT_TRUE(MemberKindFits(TMemberKind::mkTime, TMemberStorage::msDouble));
  EXPECT_TRUE(MemberKindFits(TMemberKind::mkPolyList, TMemberStorage::msList));
}

TEST(SerialiserClasses, OnDestroyIsCalledOnceWithTheObject) {
  int calls = 0;
  uintptr_t seen = 0;
  auto* part = new TPart();
  // Saved as a number before the deletion, because the pointer must not be used afterwards. The
  // cast to the base comes first since the callback receives a TSerializable reference, whose
  // address may differ from that of the full object.
  const uintptr_t address = reinterpret_cast<uintptr_t>(static_cast<TSerializable*>(part));
  // The callback refers to local variables of the test, so the object has to be destroyed while
  // they still exist.
  part->OnDestroy = [&](TSerializable& o) {
    ++calls;
    seen = reinterpret_cast<uintptr_t>(&o);
  };
  delete part;
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, address);
}

// ---------------------------------------------------------------------------------------
// Member walks.

void Fill(TThing& t, std::vector<std::unique_ptr<TPart>>& shared) {
  // Gives the members values whose text shows which operation wrote them. Hidden is set too, so
  // that a walk that failed to skip it would be noticed, and PolyItems stays empty. The caller
  // keeps the shared vector, which owns the part that Refs points to.
  t.Name = "widget";
  t.Count = 3;
  t.Flag = TBoolean(true);
  t.Ratio = 0.25f;
  t.Weight = 1e-6;
  t.Big = int64_t(1) << 40;
  t.Price = TCurrency{125000};
  t.Stamp = kAug29 + TimeOf(13, 5, 7, 42);
  t.Day = kAug29;
  t.Clock = TimeOf(13, 5, 7, 42);
  t.Shade = shBlue;
  t.Child->Label = "child";
  t.Child->Size = 4;
  // Held through a TPart pointer from here on, so a writer or copier has to ask the object for its
  // class to find Extra.
  auto poly = std::make_unique<TPartEx>();
  poly->Label = "poly";
  poly->Extra = "more";
  t.Poly = std::move(poly);
  for (const char* l : {"one", "two"}) {
    auto* p = new TPart();
    p->Label = l;
    // The list owns its items and takes over the new object, so nothing else may delete it.
    t.Items.Add(p);
  }
  shared.push_back(std::make_unique<TPart>());
  shared.back()->Label = "shared";
  // The list gets a bare pointer while the vector stays the owner. The pointer is good just as
  // long as the vector keeps the part.
  t.Refs.Add(shared.back().get());
  t.Tags.Add("red");
  t.Tags.Add("green");
  t.Lines.Add("line 1");
  t.EncLines.Add("enc");
  t.Hidden = 11;
  t.Tint = 255;
  t.OnChange = [] {};
}

TEST(SerialiserWalks, SerializeCallsEachOperationInDeclarationOrder) {
  TThing t;
  std::vector<std::unique_ptr<TPart>> shared;
  Fill(t, shared);
  TRecordingSerializer s;
  t.Serialize(s);
  // Hidden and OnChange are missing because they are not serialised. Poly is logged with the class
  // of the object, TPartEx, and not with the declared TPart. Tags, a list of strings with no
  // explicit kind, goes the way of Items and becomes an encoded array, while Lines uses the string
  // list operation.
  const std::vector<std::string> expected = {
      "String:Name",
      "String:Count",
      "String:Flag",
      "String:Ratio",
      "String:Weight",
      "String:Big",
      "String:Price",
      "String:Stamp",
      "String:Day",
      "String:Clock",
      "String:Shade",
      "WriteObject:Child:TPart",
      "WritePolyObject:Poly:TPartEx",
      "WriteEncodedArray:Items:_TPartList",
      "WriteList:Refs:_TPartList",
      "WritePolyList:PolyItems:_TPartList",
      "WriteEncodedArray:Tags:_StringList",
      "WriteStrings:Lines",
      "WriteEncodedStrings:EncLines",
      "String:Colour",
  };
  EXPECT_EQ(s.Log, expected);
  // The texts show which typed operation each member went through.
  const std::map<std::string, std::string> texts = {
      {"Name", "widget"},
      {"Count", "3"},
      {"Flag", "true"},
      {"Ratio", "0.25"},
      {"Weight", "1E-6"},
      {"Big", "1099511627776"},
      {"Price", "12.5"},
      {"Stamp", "2019-08-29T13:05:07.042Z"},
      {"Day", "2019-08-29T"},
      {"Clock", "13:05:07.042Z"},
      {"Shade", "shBlue"},
      {"Colour", "255"},
  };
  // The whole map is compared, so an extra text, for example one for Hidden, would fail as well as
  // a wrong one.
  EXPECT_EQ(s.Values, texts);
}

TEST(SerialiserWalks, DeSerializeReadsBackInTheSameOrder) {
  TThing source;
  std::vector<std::unique_ptr<TPart>> shared;
  Fill(source, shared);
  TRecordingSerializer s;
  source.Serialize(s);
  // Keeps the texts as input but drops the log of the writes, so the log checks below see reads
  // alone.
  s.Log.clear();

  TThing t;
  // A value that differs from the source's 11 and from the default 0, so it shows both that
  // nothing was read and that nothing was reset.
  t.Hidden = 5;
  t.DeSerialize(s);
  EXPECT_EQ(t.Name, "widget");
  EXPECT_EQ(t.Count, 3);
  EXPECT_TRUE(t.Flag);
  EXPECT_EQ(t.Ratio, 0.25f);
  EXPECT_EQ(t.Weight, 1e-6);
  EXPECT_EQ(t.Big, int64_t(1) << 40);
  EXPECT_EQ(t.Price.Scaled, 125000);
  // The text holds whole milliseconds, so the last bits of the fraction may differ. Day is a whole
  // number and comes back exactly.
  EXPECT_NEAR(t.Stamp, source.Stamp, kMs);
  EXPECT_EQ(t.Day, kAug29);
  EXPECT_NEAR(t.Clock, source.Clock, kMs);
  EXPECT_EQ(t.Shade, shBlue);
  EXPECT_EQ(t.Tint, 255);
  EXPECT_EQ(t.Hidden, 5);  // not serialised
  EXPECT_EQ(s.Log.front(), "String:Name");
  EXPECT_NE(std::find(s.Log.begin(), s.Log.end(), "ReadObject:Child:TPart"), s.Log.end());
  // The read names the declared class TPart, since the real class is not known until the input has
  // been read. The write logged TPartEx for the same member.
  EXPECT_NE(std::find(s.Log.begin(), s.Log.end(), "ReadPolyObject:Poly:TPart"), s.Log.end());
  EXPECT_NE(std::find(s.Log.begin(), s.Log.end(), "ReadPolyList:PolyItems:_TPartList"), s.Log.end());
  EXPECT_NE(std::find(s.Log.begin(), s.Log.end(), "ReadEncodedStrings:EncLines"), s.Log.end());
  EXPECT_EQ(s.Log.back(), "String:Colour");
}

TEST(SerialiserWalks, PolyObjectsAreReplacedByTheClassTheInputNames) {
  TThing t;
  TRecordingSerializer s;
  // Nothing in the input: the member keeps what it had.
  auto keep = std::make_unique<TPart>();
  // Keeps the address after ownership has moved, to show that the same object is still in place
  // and not an equal new one.
  TPart* kept = keep.get();
  t.Poly = std::move(keep);
  t.DeSerialize(s);
  EXPECT_EQ(t.Poly.get(), kept);

  // Returns a descendant of the declared class, which is allowed: the member takes the new object
  // and so changes its class from TPart to TPartEx.
  s.PolyResult = [](TSerializableClass base) {
    auto ex = std::make_unique<TPartEx>();
    ex->Extra = "read";
    return std::unique_ptr<TSerializable>(std::move(ex));
  };
  t.DeSerialize(s);
  ASSERT_NE(t.Poly, nullptr);
  EXPECT_EQ(t.Poly->ClassInfo(), TPartEx::StaticClassInfo());
  EXPECT_EQ(static_cast<TPartEx&>(*t.Poly).Extra, "read");

  // A TOther is serialisable but cannot be held as a TPart, so the walk has to raise before
  // storing it in the member.
  s.PolyResult = [](TSerializableClass) { return std::unique_ptr<TSerializable>(std::make_unique<TOther>()); };
  EXPECT_THROW(t.DeSerialize(s), EInvalidCast);
}

TEST(SerialiserWalks, AbsentOwnedObjectsArePassedAsNull) {
  TThing t;
  // Poly is null from the start and Child is made null here. A serializer must therefore be ready
  // for a null object in both write operations; the JSON walk differs and leaves such members out.
  t.Child.reset();
  TRecordingSerializer s;
  t.Serialize(s);
  EXPECT_NE(std::find(s.Log.begin(), s.Log.end(), "WriteObject:Child:null"), s.Log.end());
  EXPECT_NE(std::find(s.Log.begin(), s.Log.end(), "WritePolyObject:Poly:null"), s.Log.end());
}

// ---------------------------------------------------------------------------------------
// Copies.

TEST(SerialiserCopy, CloneIsADeepCopy) {
  TThing source;
  std::vector<std::unique_ptr<TPart>> shared;
  Fill(source, shared);
  std::unique_ptr<TSerializable> made = source.Clone();
  // Clone returns a base pointer, so the class is confirmed before the cast below.
  ASSERT_EQ(made->ClassInfo(), TThing::StaticClassInfo());
  TThing& copy = static_cast<TThing&>(*made);

  EXPECT_EQ(copy.Name, "widget");
  EXPECT_EQ(copy.Hidden, 11);  // not serialised, but copied
  EXPECT_EQ(copy.Price.Scaled, 125000);
  EXPECT_EQ(copy.Shade, shBlue);
  EXPECT_EQ(copy.Stamp, source.Stamp);
  EXPECT_FALSE(copy.OnChange);  // event handlers are not copied
  // The child must exist and be another object. A shared one would be deleted twice, because each
  // TThing owns its child.
  ASSERT_NE(copy.Child, nullptr);
  EXPECT_NE(copy.Child.get(), source.Child.get());
  EXPECT_EQ(copy.Child->Label, "child");
  ASSERT_NE(copy.Poly, nullptr);
  EXPECT_EQ(copy.Poly->ClassInfo(), TPartEx::StaticClassInfo());
  EXPECT_EQ(static_cast<TPartEx&>(*copy.Poly).Extra, "more");
  ASSERT_EQ(copy.Items.Count(), 2);
  EXPECT_NE(copy.Items[0], source.Items[0]);  // owning list: cloned
  EXPECT_EQ(copy.Items[1]->Label, "two");
  ASSERT_EQ(copy.Refs.Count(), 1);
  EXPECT_EQ(copy.Refs[0], shared[0].get());  // non-owning list: the same objects
  EXPECT_EQ(copy.Tags.Count(), 2);
  // The text of a string list puts a line end of two characters after each line, the last one
  // included.
  EXPECT_EQ(copy.Lines.Text(), "line 1\r\n");

  // Changes the copy at each level and then looks at the source: anything the two still shared
  // would show up as "changed" there.
  copy.Name = "changed";
  copy.Child->Label = "changed";
  copy.Items[0]->Label = "changed";
  copy.Tags[0] = "changed";
  copy.Lines.Add("more");
  static_cast<TPartEx&>(*copy.Poly).Extra = "changed";
  EXPECT_EQ(source.Name, "widget");
  EXPECT_EQ(source.Child->Label, "child");
  EXPECT_EQ(source.Items[0]->Label, "one");
  EXPECT_EQ(source.Tags[0], "red");
  EXPECT_EQ(source.Lines.Count(), 1);
  EXPECT_EQ(static_cast<TPartEx&>(*source.Poly).Extra, "more");
}

TEST(SerialiserCopy, CloneOfADescendantKeepsItsClass) {
  TThingEx ex;
  ex.Name = "n";
  ex.Note = "note";
  std::unique_ptr<TSerializable> copy = ex.Clone();
  ASSERT_EQ(copy->ClassInfo(), TThingEx::StaticClassInfo());
  // The cast relies on the class check before it. Note belongs to the descendant, so it would be
  // lost if the copy were made as a TThing.
  EXPECT_EQ(static_cast<TThingEx&>(*copy).Note, "note");
  EXPECT_EQ(static_cast<TThingEx&>(*copy).Name, "n");
}

TEST(SerialiserCopy, CopyToAnAncestorOrDescendantCopiesTheSharedMembers) {
  TThingEx ex;
  ex.Name = "n";
  ex.Note = "note";
  TThing plain;
  // The target has no Note, so just the members known to both classes are copied.
  ex.CopyTo(plain);
  EXPECT_EQ(plain.Name, "n");

  TThingEx target;
  target.Note = "mine";
  plain.Name = "from plain";
  // The other direction: members the source does not have keep the target's value and are not
  // cleared.
  plain.CopyTo(target);
  EXPECT_EQ(target.Name, "from plain");
  EXPECT_EQ(target.Note, "mine");

  // An owned object of the same class is copied into, not replaced.
  TThing a, b;
  a.Child->Label = "a";
  // Remembered to show that the copy goes into the object already there, so pointers to the
  // target's child stay good after the copy.
  TPart* before = b.Child.get();
  a.CopyTo(b);
  EXPECT_EQ(b.Child.get(), before);
  EXPECT_EQ(b.Child->Label, "a");
  // An absent owned object makes the copy's absent too.
  a.Child.reset();
  a.CopyTo(b);
  EXPECT_EQ(b.Child, nullptr);
}

// ---------------------------------------------------------------------------------------
// JSON walks.

TEST(SerialiserJSON, MembersBecomeJSONValues) {
  TThing t;
  std::vector<std::unique_ptr<TPart>> shared;
  Fill(t, shared);
  // Chosen to show that JSON has no special text for a nil boolean: it is written as its byte,
  // 255.
  t.Flag = TBoolean::Nil();
  TJSONObject json;
  t.SerializeJSON(json);

  std::vector<std::string> names;
  for (int i = 0; i < json.Count(); ++i) names.push_back(json.NameOf(i));
  const std::vector<std::string> expected = {"Name",  "Count", "Flag",  "Ratio", "Weight", "Big",   "Price",
                                             "Stamp", "Day",   "Clock", "Shade", "Child",  "Poly",  "Items",
                                             "Refs",  "PolyItems", "Tags", "Lines", "EncLines", "Colour"};
  EXPECT_EQ(names, expected);
  // These two helpers cast without checking, so each may be used just for fields of the matching
  // JSON kind that are known to exist.
  auto str = [&](const char* n) { return static_cast<const TJSONString*>(json.Field(n))->Value; };
  auto num = [&](const char* n) { return static_cast<const TJSONNumber*>(json.Field(n))->Value; };
  EXPECT_EQ(json.Field("Name")->Kind(), TJSONKind::jsString);
  EXPECT_EQ(str("Name"), "widget");
  EXPECT_EQ(num("Count"), 3);
  EXPECT_EQ(num("Flag"), 255);
  // Enums are written as ordinals here, while the serializer writes names, so changing the order
  // of an enum alters the meaning of stored JSON.
  EXPECT_EQ(num("Shade"), 2);
  // JSON numbers are held as doubles. 2 to the power 40 fits exactly, but integers beyond 2 to the
  // power 53 need not.
  EXPECT_EQ(num("Big"), 1099511627776.0);
  EXPECT_EQ(num("Price"), 12.5);
  EXPECT_EQ(str("Stamp"), "2019-08-29T13:05:07.042Z");
  EXPECT_EQ(str("Day"), "2019-08-29T");
  EXPECT_EQ(str("Clock"), "13:05:07.042Z");
  EXPECT_EQ(json.Field("Child")->Kind(), TJSONKind::jsObject);
  EXPECT_EQ(static_cast<const TJSONString*>(json.Field("Child")->AsObject().Field("Label"))->Value, "child");
  EXPECT_EQ(json.Field("Items")->AsList().Count(), 2);
  EXPECT_EQ(json.Field("Tags")->AsList().Count(), 2);
  EXPECT_EQ(json.Field("Tags")->AsList().Child(0)->Kind(), TJSONKind::jsString);
  EXPECT_EQ(json.Field("Lines")->AsList().Count(), 1);

  TThing empty;
  empty.Child.reset();
  TJSONObject none;
  empty.SerializeJSON(none);
  EXPECT_EQ(none.Field("Child"), nullptr);  // written only when the object exists
  EXPECT_EQ(none.Field("Poly"), nullptr);
  // A date of 0 is still written, as empty text, and does not leave a gap as an absent object
  // does.
  EXPECT_EQ(static_cast<const TJSONString*>(none.Field("Stamp"))->Value, "");
}

TEST(SerialiserJSON, ReadingGivesNilForMissingScalarsAndKeepsMissingLists) {
  TThing t;
  t.Items.Add(new TPart());
  t.Tags.Add("kept");
  t.Child->Label = "kept";
  TJSONObject json;
  // An explicit null in the input is treated like a missing scalar and gives nil.
  json.Add("Count", nullptr);
  // A number other than 0 or 1 still makes the flag true.
  json.AddInteger("Flag", 2);
  json.AddString("Stamp", "2019-08-29T13:05:07.000Z");
  json.AddInteger("Shade", 1);
  json.AddList("Tags");  // [] empties the list
  t.DeSerializeJSON(json);
  // Missing scalars are set to nil and a missing date to 0, where DeSerialize would keep the old
  // number or string. JSON that holds just some of the members is therefore no partial update.
  EXPECT_EQ(t.Name, NilString);
  EXPECT_EQ(t.Count, NilInteger);
  EXPECT_TRUE(t.Flag);
  EXPECT_EQ(t.Shade, shGreen);
  EXPECT_NEAR(t.Stamp, kAug29 + TimeOf(13, 5, 7, 0), kMs);
  EXPECT_EQ(t.Day, 0);
  EXPECT_EQ(t.Tags.Count(), 0);
  EXPECT_EQ(t.Items.Count(), 1);          // missing member: unchanged
  EXPECT_EQ(t.Child->Label, "kept");      // missing member: unchanged
}

TEST(SerialiserJSON, RoundTrip) {
  TThing source;
  std::vector<std::unique_ptr<TPart>> shared;
  Fill(source, shared);
  TJSONObject json;
  source.SerializeJSON(json);
  TThing t;
  t.DeSerializeJSON(json);
  EXPECT_EQ(t.Name, "widget");
  EXPECT_EQ(t.Count, 3);
  EXPECT_EQ(t.Flag.Value, 1);
  EXPECT_EQ(t.Ratio, 0.25f);
  EXPECT_EQ(t.Weight, 1e-6);
  EXPECT_EQ(t.Big, int64_t(1) << 40);
  EXPECT_EQ(t.Price.Scaled, 125000);
  EXPECT_NEAR(t.Stamp, source.Stamp, kMs);
  EXPECT_EQ(t.Day, kAug29);
  EXPECT_NEAR(t.Clock, source.Clock, kMs);
  EXPECT_EQ(t.Shade, shBlue);
  EXPECT_EQ(t.Child->Label, "child");
  ASSERT_NE(t.Poly, nullptr);
  // Just Label is compared, a member of the declared class, so this says nothing about Extra or
  // about the class that was created.
  EXPECT_EQ(t.Poly->Label, "poly");
  ASSERT_EQ(t.Items.Count(), 2);
  EXPECT_EQ(t.Items[1]->Label, "two");
  ASSERT_EQ(t.Tags.Count(), 2);
  EXPECT_EQ(t.Tags[1], "green");
  ASSERT_EQ(t.Lines.Count(), 1);
  EXPECT_EQ(t.Lines[0], "line 1");
  EXPECT_EQ(t.Tint, 255);
  ASSERT_EQ(t.Refs.Count(), 1);
  // The part is a new object made by the read and not the source's shared one, as JSON cannot
  // carry the pointer.
  EXPECT_EQ(t.Refs[0]->Label, "shared");
  t.Refs.FreeAll();  // the read created parts that the list does not own
}

// A class whose JSON form is not a plain walk of its members: a tree of its own, and its text
// written through that tree.
class TOwnJSONForm : public TPart {
  QUARN_CLASS(TOwnJSONForm, TPart)
 public:
  // Adds an "Empty" object after the members when Label is empty, so the form depends on the
  // content and cannot be worked out from the member table.
  void SerializeJSON(TJSONObject& json) override {
    TPart::SerializeJSON(json);
    if (Label.empty()) json.AddObject("Empty");
  }
  // Goes together with SerializeJSON: writing the text from the tree keeps one place that defines
  // the form, so the two routes cannot drift apart.
  void WriteJSON(TJSONTextWriter& w) override { WriteJSONThroughTree(*this, w); }
};
// Registers no members of its own; the walk finds Label and Size through the parent.
QUARN_DEFINE_CLASS(TOwnJSONForm, TPart)

// The text an object's JSON form takes when written without a tree is, byte for byte, the
// text of its tree: every member kind, nil and odd values, escapes, absent and null objects,
// null list elements, nested lists, a class with a form of its own.
TEST(SerialiserJSON, TextWrittenWithoutATreeIsTheTreesText) {
  // Mixes characters that JSON must escape with ones that may pass as they are. A hex escape takes
  // in any hex digits that follow it, so each one here is ended by a space, a backslash or a
  // letter that is no hex digit; keep that when editing.
  const std::string odd = "a/b \"q\" \\ \t\n\r\x01\x1f\x7f \xC3\xA9 \xF0\x9F\x98\x80 </script>";
  // Each case changes an object that has been filled, except for the first, which leaves a new one
  // as it is. More cases can be added without touching the loop.
  const std::function<void(TThing&)> cases[] = {
      [](TThing&) {},
      [](TThing& t) { t.Child.reset(); },
      [&](TThing& t) {
        t.Name = odd;
        t.Flag = TBoolean::Nil();
        t.Count = NilInteger;
        t.Ratio = NilRealSingle;
        t.Weight = NilReal;
        t.Big = std::numeric_limits<int64_t>::min();
        t.Price = TCurrency{-12345};
        t.Stamp = kAug29 + TimeOf(23, 59, 59, 999);
        t.Tags.Add(odd);
        t.Tags.Add("");
        t.Lines.Add(odd);
        t.EncLines.Add(NilString);
      },
      [](TThing& t) {
        // JSON has no form for these two numbers. What matters is that both routes treat them
        // alike, so no particular text is expected.
        t.Weight = std::nan("");
        t.Ratio = std::numeric_limits<float>::infinity();
        t.Price = TCurrency{-50000};
      },
      [](TThing& t) {
        // 1e15 is where the text of a number changes to an exponent, and negative zero is where a
        // sign might slip through on one route and not on the other.
        t.Weight = 1e15;
        t.Ratio = -0.0f;
        t.Big = std::numeric_limits<int64_t>::max();
      },
      [](TThing& t) {
        t.Weight = 123456789.125;
        t.Ratio = 0.1f;
        t.Items.Add(nullptr);  // a null element is an empty object
        t.Refs.Add(nullptr);
        // Its label is empty, so its form gets the extra object. The named one further down does
        // not, which covers both branches, inside a member and inside a list.
        auto own = std::make_unique<TOwnJSONForm>();
        t.Poly = std::move(own);
        t.PolyItems.Add(new TOwnJSONForm());
        auto* named = new TOwnJSONForm();
        named->Label = "named";
        t.PolyItems.Add(named);
      },
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    TThing t;
    std::vector<std::unique_ptr<TPart>> shared;
    if (i > 0) Fill(t, shared);
    cases[i](t);
    const std::string tree = JSON::Stringify(*CreateJSONObject(&t));
    // Starts with text to show that the writer appends to the string and does not clear it.
    std::string text = "kept";
    TJSONTextWriter w(text);
    WriteJSONObject(w, &t);
    EXPECT_EQ(text, "kept" + tree) << "case " << i;

    TSerializableList page;
    // The page holds the address of a local object, three times over, so it has to be a list that
    // does not own its items.
    for (int k = 0; k < 3; ++k) page.Add(&t);
    page.Add(nullptr);
    std::string listText;
    TJSONTextWriter lw(listText);
    WriteJSONList(lw, &page);
    EXPECT_EQ(listText, JSON::Stringify(*CreateJSONList(&page))) << "case " << i;
    // The vector with the shared parts is declared after the object and so is destroyed first.
    // Emptying the list keeps it from holding pointers to deleted parts.
    t.Refs.Clear();
  }
  // No object and no list read as the trees of none.
  std::string none;
  // A null object is written as {} and a null list as []. The caller writes the name before each
  // value, and commas and colons come from the writer.
  TJSONTextWriter w(none);
  w.BeginObject();
  w.Name("o");
  WriteJSONObject(w, nullptr);
  w.Name("l");
  WriteJSONList(w, nullptr);
  w.Name("n");
  w.Number(0.5);
  w.EndObject();
  EXPECT_EQ(none, R"({"o":{},"l":[],"n":0.5})");
}

// Written into a stream as it goes, a page's text is, byte for byte, the text written into
// one string: a page of every member kind (odd values, nil values, null elements) long
// enough to pass its text on many times, after what the stream held, and a short page that
// goes on only at the end.
TEST(SerialiserJSON, TextPassedOnToAStreamIsTheTextOfOneString) {
  TThing full;
  std::vector<std::unique_ptr<TPart>> shared;
  Fill(full, shared);
  full.Name = "a/b \"q\" \\ \t\n\x01\x7f \xC3\xA9 </script>";
  full.Weight = 123456789.125;
  full.Ratio = std::numeric_limits<float>::infinity();
  full.Big = std::numeric_limits<int64_t>::min();
  full.Items.Add(nullptr);
  TThing empty;
  for (int items : {500, 3}) {
    TSerializableList page;
    // The null test comes first: item 31 fits both patterns and is null. With three items the page
    // is full, empty, full, and with 500 all three sorts recur many times.
    for (int k = 0; k < items; ++k) page.Add(k % 7 == 3 ? nullptr : k % 5 == 1 ? &empty : &full);
    std::string whole;
    // The reference text, written into one string that never passes anything on.
    TJSONTextWriter one(whole);
    one.BeginObject();
    one.Name("Records");
    WriteJSONList(one, &page);
    one.Name("n");
    one.Integer(items);
    one.EndObject();

    THttpStream stream;
    // Four bytes already in the stream, which the writer must add to and not overwrite. They are
    // the 4 in the position checked at the end.
    stream.WriteString("head");
    std::string staging;
    // With a stream given, the string is a holding place: once enough text has gathered it is
    // moved to the stream and the string is emptied.
    TJSONTextWriter passed(staging, stream);
    passed.BeginObject();
    passed.Name("Records");
    WriteJSONList(passed, &page);
    // Between the list's items the string never holds much more than the bound.
    EXPECT_LT(staging.size(), TJSONTextWriter::cSpillBytes + 8192) << items;
    passed.Name("n");
    passed.Integer(items);
    passed.EndObject();
    // Passes on what is still in the string. The short page never reaches the bound, so without
    // this call its text would not arrive in the stream at all.
    passed.Finish();
    EXPECT_TRUE(staging.empty());
    if (items > 3) {
      // Makes sure the long page really is long enough to be passed on several times; if the bound
      // were raised, the case could otherwise lose its point without failing.
      ASSERT_GT(whole.size(), 4 * TJSONTextWriter::cSpillBytes);
    }
    EXPECT_EQ(std::string(stream.View()), "head" + whole) << items;
    EXPECT_EQ(stream.GetPosition(), static_cast<int64_t>(4 + whole.size()));
    page.Clear();
  }
  full.Refs.Clear();
}

// ---------------------------------------------------------------------------------------
// Registry.

TEST(SerialiserRegistry, FirstExactRegistrationWins) {
  // The registry is shared by the whole program, so it is emptied first and again at the end.
  // Entries left by another test would change the count and could win a lookup.
  ClearSerializableRegistrations();
  RegisterSerializable("thing", TThing::StaticClassInfo());
  RegisterSerializable("thing", TPart::StaticClassInfo());
  RegisterSerializable("TPart", TPart::StaticClassInfo());
  RegisterSerializable("again", TThing::StaticClassInfo());
  EXPECT_EQ(SerializableRegistrations().size(), 4u);
  EXPECT_EQ(FindRegisteredSerializable("thing", nullptr), TThing::StaticClassInfo());
  // The external name is matched with its case, so "Thing" is not found and the class passed as
  // second argument is returned instead.
  EXPECT_EQ(FindRegisteredSerializable("Thing", TPart::StaticClassInfo()), TPart::StaticClassInfo());
  EXPECT_EQ(FindRegisteredSerializable("TPart", nullptr), TPart::StaticClassInfo());

  TThing thing;
  TThingEx ex;
  TPartEx partEx;
  EXPECT_EQ(FindRegisteredExternalName(&thing), "thing");
  EXPECT_EQ(FindRegisteredExternalName(&ex), "");  // a descendant does not match
  EXPECT_EQ(FindRegisteredExternalName(&partEx), "");
  TPart part;
  // The two directions are not inverses: TPart's first entry is under "thing", yet looking up
  // "thing" gives TThing, which was registered under that name earlier.
  EXPECT_EQ(FindRegisteredExternalName(&part), "thing");  // its first registration
  EXPECT_EQ(FindRegisteredExternalName(nullptr), "");

  ClearSerializableRegistrations();
  EXPECT_TRUE(SerializableRegistrations().empty());
  EXPECT_EQ(FindRegisteredSerializable("thing", nullptr), nullptr);
}

// ---------------------------------------------------------------------------------------
// Property setters.

bool ColourConverter(const std::string& ident, int32_t& value) {
  // A converter answers for identifiers it knows and returns false for others without touching
  // value, so the next converter can be asked.
  if (ident == "clRed") {
    value = 255;
    return true;
  }
  return false;
}

// Knows clRed as well, but with another number, so the result shows which of the two was asked
// first.
bool SecondColourConverter(const std::string& ident, int32_t& value) {
  if (ident == "clRed" || ident == "clBlue") {
    value = ident == "clRed" ? 1 : 0xFF0000;
    return true;
  }
  return false;
}

// Registered for an enum type. "favourite" is not among the enum's names, so it can be set through
// this converter alone.
bool ShadeConverter(const std::string& ident, int32_t& value) {
  if (ident != "favourite") return false;
  value = shBlue;
  return true;
}

class SetPropTest : public ::testing::Test {
 protected:
  // Runs once before the tests of the group, which all read the same registrations. The order of
  // the two colour converters matters: the first must win for clRed.
  static void SetUpTestSuite() {
    ClearIntegerConsts();
    RegisterIntegerConst("TColor", &ColourConverter);
    RegisterIntegerConst("TColor", &SecondColourConverter);
    RegisterIntegerConst("TShade", &ShadeConverter);
  }
  static void TearDownTestSuite() { ClearIntegerConsts(); }
};

TEST_F(SetPropTest, IdentToIntAsksTheConvertersOfTheTypeInOrder) {
  int32_t v = 0;
  EXPECT_TRUE(IdentToInt("TColor", "clRed", v));
  EXPECT_EQ(v, 255);  // the first converter that knows it
  EXPECT_TRUE(IdentToInt("TColor", "clBlue", v));
  EXPECT_EQ(v, 0xFF0000);
  // Set to a value that no converter gives, to show that failed lookups leave the variable alone.
  v = 5;
  EXPECT_FALSE(IdentToInt("TColor", "clGreen", v));
  // The type name is compared with its case, although member names are not.
  EXPECT_FALSE(IdentToInt("TCOLOR", "clRed", v));
  EXPECT_FALSE(IdentToInt("Integer", "clRed", v));
  EXPECT_EQ(v, 5);
}

TEST_F(SetPropTest, TextIsConvertedByMemberKind) {
  struct Case {
    const char* prop;
    const char* text;
    std::function<std::string(const TThing&)> get;
    std::string expected;
  };
  // One getter for each member turns the result into text, so that cases of different types fit in
  // one table.
  const auto tint = [](const TThing& t) { return std::to_string(t.Tint); };
  const auto count = [](const TThing& t) { return std::to_string(t.Count); };
  const auto shade = [](const TThing& t) { return std::to_string(int(t.Shade)); };
  const auto flag = [](const TThing& t) { return std::to_string(t.Flag.Value); };
  const auto name = [](const TThing& t) { return t.Name; };
  const auto weight = [](const TThing& t) { return FloatToXMLText(t.Weight); };
  const auto big = [](const TThing& t) { return std::to_string(t.Big); };
  const auto price = [](const TThing& t) { return std::to_string(t.Price.Scaled); };
  const auto stamp = [](const TThing& t) { return DateTimeToXML(t.Stamp); };
  // Formats with date and time on purpose, so a time of day that slipped into Day would show in
  // the text.
  const auto day = [](const TThing& t) { return DateTimeToXML(t.Day); };
  // Setting by name is more lenient than reading a serialised value: "True" and "FALSE" are
  // accepted, and an enum may be given by ordinal or by name in any case. Integers also take a
  // leading $ for hexadecimal, so $FF is 255. For TColor members the converters are asked as well.
  // A date member drops the time from a full text.
  const std::vector<Case> cases = {
      {"Colour", "clRed", tint, "255"},
      {"Colour", "clBlue", tint, std::to_string(0xFF0000)},
      {"colour", "12", tint, "12"},
      {"Colour", "-3", tint, "-3"},
      {"Colour", "$FF", tint, "255"},
      {"Count", "42", count, "42"},
      {"Shade", "2", shade, "2"},
      {"Shade", "shGreen", shade, "1"},
      {"Shade", "SHGREEN", shade, "1"},
      {"Shade", "favourite", shade, "2"},
      {"Flag", "True", flag, "1"},
      {"Flag", "FALSE", flag, "0"},
      {"Flag", "1", flag, "1"},
      {"Name", "any text", name, "any text"},
      {"Name", "", name, ""},
      {"Weight", "2.5", weight, "2.5"},
      {"Weight", "1E-6", weight, "1E-6"},
      {"Big", "1099511627776", big, "1099511627776"},
      {"Price", "12.5", price, "125000"},
      {"Stamp", "2019-08-29T13:05:07.042Z", stamp, "2019-08-29T13:05:07.042Z"},
      {"Day", "2019-08-29T13:05:07.042Z", day, "2019-08-29T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    TThing t;
    // Differs from each expected colour, so a setter that did nothing cannot pass.
    t.Tint = 777;
    SetStrPropValue(t, c.prop, c.text);
    EXPECT_EQ(c.get(t), c.expected) << c.prop << " = " << c.text;
  }
}

TEST_F(SetPropTest, TextThatDoesNotConvertRaises) {
  struct Case {
    const char* prop;
    const char* text;
    std::string message;
  };
  // Bad text raises here, where the readers quietly give 0. An identifier is refused when the
  // member's type has no converter for it: clRed works for Colour but not for Count. Ordinal 7 is
  // refused because the enum has three values, while the serializer would write it as the last
  // name.
  const std::vector<Case> cases = {
      {"Colour", "clGreen", "'clGreen' is not a valid integer value"},
      {"Colour", "12abc", "'12abc' is not a valid integer value"},
      {"Colour", "3000000000", "'3000000000' is not a valid integer value"},
      {"Count", "clRed", "'clRed' is not a valid integer value"},
      {"Shade", "purple", "'purple' is not a valid enumeration value"},
      {"Shade", "7", "'7' is not a valid enumeration value"},
      {"Flag", "yes", "'yes' is not a valid boolean value"},
      {"Flag", "2", "'2' is not a valid boolean value"},
      {"Weight", "heavy", "'heavy' is not a valid floating point value"},
      {"Big", "1e3", "'1e3' is not a valid integer value"},
      {"Stamp", "yesterday", "'yesterday' is not a valid date and time"},
  };
  for (const Case& c : cases) {
    TThing t;
    try {
      SetStrPropValue(t, c.prop, c.text);
      // Records the failure and goes on to the next case. An exception of another class is not
      // caught here and ends the test as failed.
      ADD_FAILURE() << c.prop << " = " << c.text << " was accepted";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

TEST_F(SetPropTest, UnknownMembersAndEventHandlers) {
  TThing t;
  try {
    SetStrPropValue(t, "Nope", "1");
    FAIL() << "no exception";
  } catch (const EPropertyError& e) {
    EXPECT_EQ(e.Message(), "Unknown property: Nope");
  }
  EXPECT_THROW(SetIntPropValue(t, "Nope", 1), EPropertyError);
  // Child exists as a member, but an object cannot be set from text, so it raises the same class
  // of exception as an unknown name.
  EXPECT_THROW(SetStrPropValue(t, "Child", "x"), EPropertyError);

  int fired = 0;
  t.OnChange = [&] { ++fired; };
  // Neither call raises and neither changes the handler. Running it afterwards and counting one
  // call shows that the original is still in place.
  SetStrPropValue(t, "OnChange", "SomeHandler");
  SetIntPropValue(t, "OnChange", 1);
  ASSERT_TRUE(t.OnChange);
  t.OnChange();
  EXPECT_EQ(fired, 1);
}

TEST_F(SetPropTest, IntegersAssignByKind) {
  TThing t;
  SetIntPropValue(t, "Count", 5);
  SetIntPropValue(t, "Flag", 1);
  SetIntPropValue(t, "Shade", 2);
  // For a string member the number is stored as its decimal text.
  SetIntPropValue(t, "Name", 12);
  // The integer counts whole units of currency and not ten-thousandths: 3 becomes 3 * 10000 =
  // 30000.
  SetIntPropValue(t, "Price", 3);
  EXPECT_EQ(t.Count, 5);
  EXPECT_TRUE(t.Flag);
  EXPECT_EQ(t.Shade, shBlue);
  EXPECT_EQ(t.Name, "12");
  EXPECT_EQ(t.Price.Scaled, 30000);
  // The enum has three values, so 3 is one too many. The range is checked before storing, and the
  // member keeps its old value.
  EXPECT_THROW(SetIntPropValue(t, "Shade", 3), EConvertError);
  EXPECT_EQ(t.Shade, shBlue);
}

// Currency amounts as text: "." and at most four decimals, trailing zeros dropped, the
// sign only on amounts below zero, the extremes whole.
TEST(SerialiserCurrency, AmountsAsText) {
  // The scaled amount counts ten-thousandths. The last four digits form the decimals and keep
  // their leading zeros: 617290115 splits into 61729 and 0115, and 1 becomes 0.0001. Then the
  // zeros at the end go, so 10100 gives 1.01. The sign has to survive when the whole part is 0, as
  // in -0.5. INT64_MIN has no positive counterpart in int64_t, so the formatting cannot simply
  // negate the amount in that type.
  const struct {
    int64_t Scaled;
    const char* Text;
  } cases[] = {
      {0, "0"},
      {10000, "1"},
      {-10000, "-1"},
      {12345, "1.2345"},
      {15000, "1.5"},
      {10100, "1.01"},
      {1, "0.0001"},
      {-1, "-0.0001"},
      {-5000, "-0.5"},
      {100000000, "10000"},
      {617290115, "61729.0115"},
      {INT64_MAX, "922337203685477.5807"},
      {INT64_MIN, "-922337203685477.5808"},
  };
  for (const auto& c : cases) {
    TCurrency amount;
    amount.Scaled = c.Scaled;
    EXPECT_EQ(CurrencyToText(amount), c.Text) << c.Scaled;
  }
}

}  // namespace quarn
