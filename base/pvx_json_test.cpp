/*
 * Pins the behaviour of the JSON values, their writer, the parser and the conversions between JSON
 * and the system's own types. Results are mostly compared as text: a tree is built by hand or
 * parsed, written with JSON::Stringify and held against a literal, so the later tests rest on what
 * the writer tests establish. The member value tests then fix what each kind of value gives as
 * string, integer, boolean, date, 64-bit integer or double, with the Nil constants for values that
 * are absent. The last part defines two serialisable classes and takes them to JSON and back. The
 * tests share the small builder functions and those two classes but no state, so they can run in
 * any order.
 */
#include "base/pvx_json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/BaseNames.h"
#include "base/Classes.h"
#include "base/SystemSerialiser.h"
#include "base/TypedList.h"

namespace quarn {
namespace {

using std::string_literals::operator""s;

// These builders return the base class pointer, so that a result goes into a case table, into Add
// or out of a lambda without a cast.
std::unique_ptr<TJSONValue> Str(std::string s) { return std::make_unique<TJSONString>(std::move(s)); }
// Takes a 64-bit integer, so the whole range reaches TJSONNumber exactly; by way of a double,
// 9223372036854775807 would be rounded to 9223372036854775808.
std::unique_ptr<TJSONValue> Int(long long v) { return std::make_unique<TJSONNumber>(v); }
std::unique_ptr<TJSONValue> Num(double v) { return std::make_unique<TJSONNumber>(v); }
std::unique_ptr<TJSONValue> Bool(bool v) { return std::make_unique<TJSONBoolean>(v); }
std::unique_ptr<TJSONValue> Null() { return std::make_unique<TJSONNull>(); }

// Gives the expected text of a name or string in tests that are about something else;
// StringEscapes checks the escaping itself against literals.
std::string Written(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

// ---------------------------------------------------------------------------------------
// Writer.

TEST(JSONWriter, StringEscapes) {
  struct Case {
    // A std::string and not a C string, so that an input may hold a zero byte, as the row with
    // a\0b does.
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a/b", R"("a\/b")"},
      {"line\nfeed/slash", R"("line\nfeed\/slash")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\x01", R"("\u0001")"},
      {"\x1F", R"("\u001F")"},
      {"\x1A\x0B", R"("\u001A\u000B")"},
      {"a\0b"s, R"("a\u0000b")"},
      {" ~\x7F", "\" ~\x7F\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},                 // UTF-8 unchanged
      {"caf\xE9", "\"caf\xE9\""},                         // 8-bit text unchanged
      {NilString, "\"\xFFNIL\xFF\""},                     // the nil marker as its five bytes
      {"\x80\xFF", "\"\x80\xFF\""},
      {"<\x1F/>", R"("<\u001F\/>")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Written(c.in), c.out) << "input: " << c.in;
}

// Appending is part of the contract, since text is built up piece by piece in one string. The out
// parameter of JSON::Stringify differs: it replaces what was there.
TEST(JSONWriter, AppendsToExistingText) {
  std::string out = "x=";
  AppendJSONString(out, "a/");
  EXPECT_EQ(out, R"(x="a\/")");
}

// Members come out in the order they were added, without sorting (Z before B), and with no white
// space between tokens.
TEST(JSONWriter, NestedCompactLayoutInStoredOrder) {
  TJSONObject root;
  root.AddInteger("Z", 1);
  // AddList and AddObject return a reference to the new child inside the tree, so b, c and j are
  // filled in place while root owns them.
  TJSONList& b = root.AddList("B");
  b.AddInteger(2);
  b.AddInteger(3);
  TJSONObject& c = root.AddObject("C");
  // A null pointer is stored as a JSON null, both for a member here and for a list item further
  // down.
  c.Add("D", nullptr);
  c.Add("E", Bool(true));
  c.Add("F", Bool(false));
  c.AddString("G", "x/y");
  root.AddList("H");
  root.AddObject("I");
  TJSONList& j = root.AddList("J");
  j.AddObject().AddInteger("K", -4);
  j.Add(JSON::ParseValue(R"([""])"));
  j.Add(nullptr);
  root.AddNumber("L", 0.5);
  EXPECT_EQ(JSON::Stringify(root),
            R"({"Z":1,"B":[2,3],"C":{"D":null,"E":true,"F":false,"G":"x\/y"},"H":[],"I":{},)"
            R"("J":[{"K":-4},[""],null],"L":0.5})");

  // The overload with an out parameter replaces the text.
  std::string text = "old text";
  // Writes a subtree by itself. The reference c was taken before four more members went into root
  // and must still name the same object, so children may not move when their parent grows.
  JSON::Stringify(c, text);
  EXPECT_EQ(text, R"({"D":null,"E":true,"F":false,"G":"x\/y"})");
}

TEST(JSONWriter, MemberNamesAreEscaped) {
  TJSONObject root;
  // Names go through the same escaping as string values. Left raw, the quotes and the line feed
  // would make the text unreadable; the slash would be legal, but is escaped as everywhere else.
  root.AddInteger("a/\"b\"\n", 1);
  EXPECT_EQ(JSON::Stringify(root), R"({"a\/\"b\"\n":1})");
}

TEST(JSONWriter, Numbers) {
  struct Case {
    std::unique_ptr<TJSONValue> value;
    std::string text;
  };
  // Filled by push_back because a case owns its value through a unique_ptr and can't be copied,
  // while an initializer list would have to copy its elements into the vector.
  std::vector<Case> cases;
  cases.push_back({Int(0), "0"});
  cases.push_back({Int(-17), "-17"});
  cases.push_back({Int(1099511627776LL), "1099511627776"});
  cases.push_back({Int(std::numeric_limits<long long>::max()), "9223372036854775807"});
  cases.push_back({Int(std::numeric_limits<long long>::min()), "-9223372036854775808"});
  cases.push_back({Num(0.5), "0.5"});
  cases.push_back({Num(-2.25), "-2.25"});
  cases.push_back({Num(3.0), "3"});
  // The sign of a zero is lost in writing, although the parser keeps it when it reads -0.0.
  cases.push_back({Num(-0.0), "0"});
  // Shows from both sides where the exponent form starts. 0.00001 is still written out and 1E-6 is
  // not; further down, 123456789012345 has fifteen digits and is written out, while 1E15 would
  // need sixteen and takes an exponent.
  cases.push_back({Num(0.00001), "0.00001"});
  cases.push_back({Num(1e-6), "1E-6"});
  cases.push_back({Num(1e20), "1E20"});
  cases.push_back({Num(1e15), "1E15"});
  cases.push_back({Num(123456789012345.0), "123456789012345"});
  cases.push_back({Num(-1.17e38), "-1.17E38"});
  // As a double the sum is 0.30000000000000004. Rounded to fifteen digits the tail disappears, so
  // a double that needs more digits does not come back from its text exactly.
  cases.push_back({Num(0.1 + 0.2), "0.3"});  // fifteen significant digits
  cases.push_back({Num(1.0 / 3.0), "0.333333333333333"});
  // JSON has no form for NaN or the infinities. Writing null keeps the text readable, at the price
  // that it reads back as a null value and not as a number.
  cases.push_back({Num(std::nan("")), "null"});
  cases.push_back({Num(std::numeric_limits<double>::infinity()), "null"});
  cases.push_back({Num(-std::numeric_limits<double>::infinity()), "null"});
  for (const Case& c : cases) EXPECT_EQ(JSON::Stringify(*c.value), c.text);
}

// ---------------------------------------------------------------------------------------
// Values.

TEST(JSONValues, FieldIsFirstExactMatch) {
  std::unique_ptr<TJSONObject> o = JSON::Parse(R"({"a":1,"A":2,"a":3,"b":null})");
  ASSERT_TRUE(o);
  // Four members: the parser keeps the second "a" as a member of its own and does not let it
  // replace the first.
  EXPECT_EQ(o->Count(), 4);
  ASSERT_NE(o->Field("a"), nullptr);
  EXPECT_EQ(static_cast<TJSONNumber*>(o->Field("a"))->IntValue, 1);
  EXPECT_EQ(static_cast<TJSONNumber*>(o->Field("A"))->IntValue, 2);
  EXPECT_EQ(o->Field("B"), nullptr);
  // A member that holds null is present: Field returns a value whose IsNull is true, and nullptr
  // is left to mean that no member has the name.
  ASSERT_NE(o->Field("b"), nullptr);
  EXPECT_TRUE(o->Field("b")->IsNull());
  EXPECT_EQ(static_cast<TJSONNumber*>(o->FieldIgnoreCase("A"))->IntValue, 1);  // "a" comes first
  EXPECT_TRUE(o->FieldIgnoreCase("B")->IsNull());
  EXPECT_EQ(o->FieldIgnoreCase("x"), nullptr);
  // The second "a" is hidden from both lookups by name, which stop at the first match, but can
  // still be reached by its position.
  EXPECT_EQ(o->NameOf(2), "a");
  EXPECT_EQ(static_cast<TJSONNumber*>(o->FieldByIndex(2))->IntValue, 3);
}

// AsList and AsObject check the kind of the value and raise EInvalidCast on a mismatch, so callers
// can chain them without testing for null.
TEST(JSONValues, CheckedCasts) {
  TJSONList list;
  TJSONObject obj;
  TJSONString str("s");
  EXPECT_NO_THROW(list.AsList());
  EXPECT_NO_THROW(obj.AsObject());
  EXPECT_THROW(list.AsObject(), EInvalidCast);
  EXPECT_THROW(obj.AsList(), EInvalidCast);
  EXPECT_THROW(str.AsObject(), EInvalidCast);
  try {
    // Called through a const reference to the base class: the check goes by the value's own kind
    // and is there for values that may only be read.
    static_cast<const TJSONValue&>(str).AsList();
    FAIL() << "no exception";
  } catch (const EInvalidCast& e) {
    EXPECT_EQ(e.Message(), "Invalid class typecast");
  }
}

TEST(JSONValues, CloneIsDeepAndIndependent) {
  // Holds each kind of value, nested lists and objects among them. The member d is the lowest
  // 64-bit integer: if the clone kept it as a double, fifteen digits would turn it into
  // -9.22337203685478E18.
  const std::string text = R"({"a":[1,2.5,"x",true,false,null,{"b":{}}],"c":"\u001F","d":-9223372036854775808})";
  std::unique_ptr<TJSONObject> o = JSON::Parse(text);
  ASSERT_TRUE(o);
  std::unique_ptr<TJSONValue> copy = o->Clone();
  const std::string before = JSON::Stringify(*o);
  EXPECT_EQ(JSON::Stringify(*copy), before);
  // Changes the copy in a nested list and then at the top level. If the clone shared either
  // container with its source, the text of the source would change as well.
  copy->AsObject().Field("a")->AsList().AddInteger(9);
  copy->AsObject().AddString("e", "new");
  EXPECT_EQ(JSON::Stringify(*o), before);
  EXPECT_NE(JSON::Stringify(*copy), before);
  auto* d = static_cast<TJSONNumber*>(copy->AsObject().Field("d"));
  EXPECT_TRUE(d->IsInteger);
  EXPECT_EQ(d->IntValue, std::numeric_limits<long long>::min());
}

TEST(JSONValues, AddingNullPointerAddsNull) {
  TJSONList l;
  l.Add(nullptr);
  EXPECT_EQ(JSON::Stringify(l), "[null]");
}

// Names are copied into place, whatever their length and whatever they are bytes of,
// including a member name of the same object while its members move to a larger array.
TEST(JSONValues, AddersCopyNamesOfEveryLength) {
  // Lengths 0, 1, 15, 16 and 100 cover empty, short and long names, with two neighbours in the
  // middle. The last name holds a zero byte: a copy that went by the terminator would keep just
  // its first three characters.
  const std::string longName(100, 'n');
  const std::string names[] = {"", "a", std::string(15, 'x'), std::string(16, 'y'), longName, "nul\0inside"s};
  struct TAdder {
    const char* Kind;
    // A plain function pointer, to which a lambda converts if it captures nothing; so each adder
    // makes its value inside its own body.
    void (*AddTo)(TJSONObject& o, std::string_view name);
    // Is nullptr for the two containers, because their contents repeat the member name and the
    // expected text has to be put together for each name.
    const char* Value;  // as written
  };
  const TAdder adders[] = {
      {"string", [](TJSONObject& o, std::string_view n) { o.AddString(n, std::string(40, 'v')); },
       "\"vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv\""},
      {"integer", [](TJSONObject& o, std::string_view n) { o.AddInteger(n, -7); }, "-7"},
      {"number", [](TJSONObject& o, std::string_view n) { o.AddNumber(n, 0.5); }, "0.5"},
      {"object", [](TJSONObject& o, std::string_view n) { o.AddObject(n).AddInteger(std::string(n), 1); }, nullptr},
      {"list", [](TJSONObject& o, std::string_view n) { o.AddList(n).AddString(std::string(n)); }, nullptr},
      {"value", [](TJSONObject& o, std::string_view n) { o.Add(std::string(n), Int(2)); }, "2"},
  };
  for (const TAdder& a : adders) {
    for (const std::string& name : names) {
      SCOPED_TRACE(std::string(a.Kind) + " named " + std::to_string(name.size()) + " bytes");
      TJSONObject o;
      a.AddTo(o, name);
      ASSERT_EQ(o.Count(), 1);
      EXPECT_EQ(o.NameOf(0), name);
      ASSERT_NE(o.Field(name), nullptr);
      // With the name a the object adder should give {"a":{"a":1}} and the list adder {"a":["a"]}:
      // the same view is copied twice, once as the member name and once inside the new child.
      std::string expected = "{" + Written(name) + ":";
      if (a.Value)
        expected += a.Value;
      else if (std::string(a.Kind) == "object")
        expected += "{" + Written(name) + ":1}";
      else
        expected += "[" + Written(name) + "]";
      EXPECT_EQ(JSON::Stringify(o), expected + "}");
    }
  }
  for (const std::string& name : names) {
    TJSONObject o;
    o.AddInteger(name, 0);
    // Each name is read from the object's own first member, also when adding it moves
    // the members to a new array.
    for (int i = 1; i < 40; ++i) o.AddInteger(o.NameOf(0), i);
    // The forty members share one name, since duplicates are kept. The loop below therefore goes
    // by index; Field would find the first one each time.
    ASSERT_EQ(o.Count(), 40);
    for (int i = 0; i < o.Count(); ++i) {
      EXPECT_EQ(o.NameOf(i), name);
      EXPECT_EQ(static_cast<TJSONNumber*>(o.FieldByIndex(i))->IntValue, i);
    }
  }
}

// Values are destroyed by their kind, whatever the pointer they are deleted through, with
// the memory of their trees. A tree freed twice or never shows under the sanitizers; a
// value or text cut too short would damage its neighbours, which the texts written
// afterwards show.
TEST(JSONValues, EveryKindIsDestroyedThroughAnyPointer) {
  const std::string longText(64, 's');
  const std::string fullText(15, 'f');
  // Builds a fresh tree on each call, with long and short texts as names and values, nested
  // containers and a null. It refers to the two texts above by reference, as do lambdas in the
  // table, so none of them may be used after this test function returns.
  auto filledObject = [&] {
    auto o = std::make_unique<TJSONObject>();
    o->AddString(longText, longText);
    o->AddString("f", fullText);
    o->AddInteger("i", 42);
    o->AddList("l").AddString(longText);
    o->AddObject("o").AddObject("p").Add(longText, nullptr);
    return o;
  };
  struct TCase {
    const char* Kind;
    // A std::function, because several of the lambdas capture the texts above, which a plain
    // function pointer could not hold.
    std::function<std::unique_ptr<TJSONValue>()> Make;
  };
  const std::vector<TCase> cases = {
      {"null", [] { return Null(); }},
      {"boolean", [] { return Bool(false); }},
      {"integer", [] { return Int(-1); }},
      {"number", [] { return Num(1.5); }},
      {"string", [&] { return Str(longText); }},
      {"short string", [&] { return Str(fullText); }},
      {"list",
       [&] {
         auto l = std::make_unique<TJSONList>();
         l->AddString(longText);
         l->AddString(fullText);
         l->AddInteger(7);
         l->Add(filledObject());
         l->Add(JSON::ParseValue("[3]"));
         return std::unique_ptr<TJSONValue>(std::move(l));
       }},
      {"object", [&] { return std::unique_ptr<TJSONValue>(filledObject()); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Kind);
    // The value made here is a temporary: it is written and then destroyed at the end of this
    // statement, and its text is what the later copies are compared with.
    const std::string text = JSON::Stringify(*c.Make());
    // Through the base class, as a clone, and as a member and an item of containers that
    // are destroyed, cleared or replaced.
    std::unique_ptr<TJSONValue> v = c.Make();
    v.reset();
    // The source of the clone is gone once this statement ends, so the text compared next must
    // come from memory that belongs to the clone.
    std::unique_ptr<TJSONValue> copy = c.Make()->Clone();
    EXPECT_EQ(JSON::Stringify(*copy), text);
    copy.reset();
    TJSONList holder;
    // The same list is filled with 200 values, checked and cleared three times over, so a list
    // must be usable again after Clear and carry nothing over from the round before.
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 200; ++i) holder.Add(c.Make());
      TJSONObject owner;
      owner.Add(longText, c.Make());
      EXPECT_EQ(JSON::Stringify(*owner.Field(longText)), text);
      // ASSERT ends the test at the first damaged item, where EXPECT could report up to 200 of
      // them.
      for (const auto& item : holder.Items()) ASSERT_EQ(JSON::Stringify(*item), text);
      holder.Clear();
    }
  }
  // Objects of their own class, deleted as such.
  std::unique_ptr<TJSONObject> object = filledObject();
  std::unique_ptr<TJSONString> string = std::make_unique<TJSONString>(longText);
  EXPECT_EQ(JSON::Stringify(*string), Written(longText));
  object.reset();
  string.reset();
}

// A tree added to a container is taken over with its memory; the values of the tree stay
// where they are, and adding to them afterwards (through a reference kept from before)
// goes on working, until the container's own tree goes. Each way a tree starts (made by
// new, parsed, cloned, made from an object, a variable) is taken over by each kind of
// container, and that container itself by another; the sanitizer build sees any value
// freed too early or never.
TEST(JSONValues, TakenOverTreesLiveAsLongAsTheirNewOwner) {
  const std::string longText(80, 'q');
  struct TSource {
    const char* Kind;
    // Must return a new tree on each call, since the test hands the result to a container that
    // becomes its owner.
    std::function<std::unique_ptr<TJSONValue>()> Make;
  };
  const std::vector<TSource> sources = {
      {"made by new, empty", [] { return std::unique_ptr<TJSONValue>(std::make_unique<TJSONObject>()); }},
      {"made by new, filled",
       [&] {
         auto o = std::make_unique<TJSONObject>();
         o->AddString("s", longText);
         o->AddList("l").AddString(longText);
         return std::unique_ptr<TJSONValue>(std::move(o));
       }},
      {"parsed", [] { return JSON::ParseValue(R"({"s":"parsed text of some length","l":["x"]})"); }},
      {"cloned", [&] {
         // A tree that starts in a local variable: local is destroyed when the lambda returns, so
         // the clone may refer to nothing in it.
         TJSONObject local;
         local.AddString("s", longText);
         local.AddList("l");
         return local.Clone();
       }},
      {"string", [&] { return Str(longText); }},
  };
  for (const TSource& src : sources) {
    SCOPED_TRACE(src.Kind);
    // Declared outside the block below, so that it outlives the source pointer, the holder and the
    // inner object made there.
    auto outer = std::make_unique<TJSONList>();
    std::string expected;
    {
      TJSONObject* middle = &outer->AddObject();
      std::unique_ptr<TJSONValue> v = src.Make();
      // The plain pointer is taken before the move, which leaves v empty. Add has to return this
      // very value and not a copy, or references kept by callers would point to something that is
      // no longer in the tree.
      TJSONValue* kept = v.get();
      TJSONValue& added = middle->Add(longText, std::move(v));
      ASSERT_EQ(&added, kept);
      // The taken tree grows after it was taken: in its new owner's memory.
      if (kept->Kind() == TJSONKind::jsObject) {
        // Adds fifty members through the pointer kept from before the tree was taken over. The
        // string source skips this step, as it has no members.
        for (int i = 0; i < 50; ++i) kept->AsObject().AddString("n" + std::to_string(i), longText);
        // The source that starts out empty has no member "l"; Field answers nullptr for it and the
        // step is skipped.
        if (TJSONValue* l = kept->AsObject().Field("l")) l->AsList().AddString(longText);
      }
      // Taken after the growth, so the comparisons below also cover what was added once the tree
      // had its new owner.
      expected = JSON::Stringify(*kept);
      // The list that now holds it is taken over in turn, by a variable.
      TJSONObject holder;
      auto inner = std::make_unique<TJSONObject>();
      // A clone, because kept already belongs to middle. It is destroyed with holder at the end of
      // the block, and the original under outer must not be affected.
      inner->Add("x", kept->Clone());
      holder.Add("inner", std::move(inner));
      EXPECT_EQ(JSON::Stringify(*holder.Field("inner")->AsObject().Field("x")), expected);
    }
    // The whole tree, taken over twice, is read after the sources went.
    auto top = std::make_unique<TJSONObject>();
    top->Add("outer", std::move(outer));
    // Follows the owners down: the member "outer" of top, its first item, which is the object
    // called middle above, and then the member that was taken over first.
    const TJSONValue* got = top->Field("outer")->AsList().Child(0)->AsObject().Field(longText);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(JSON::Stringify(*got), expected);
    // A copy taken out before the tree goes outlives it.
    std::unique_ptr<TJSONValue> copy = got->Clone();
    top.reset();
    EXPECT_EQ(JSON::Stringify(*copy), expected);
  }
}

// Assigning to a std::string makes a copy, so both texts stay readable after the block has
// destroyed the parsed object.
TEST(JSONValues, NamesAndTextsCopyOut) {
  // Names and string values convert to std::string copies that outlive the object.
  std::string name, value;
  {
    std::unique_ptr<TJSONObject> parsed = JSON::Parse(R"({"long member name here":"and a long string value"})");
    name = parsed->NameOf(0);
    value = static_cast<TJSONString*>(parsed->FieldByIndex(0))->Value;
  }
  EXPECT_EQ(name, "long member name here");
  EXPECT_EQ(value, "and a long string value");
}

// Large trees: containers and texts larger than the blocks a document cuts from.
TEST(JSONValues, LargeContainersAndTexts) {
  auto list = std::make_unique<TJSONList>();
  const std::string big(200000, 'b');
  for (int i = 0; i < 20000; ++i) list->AddInteger(i);
  list->AddString(big);
  TJSONObject& wide = list->AddObject();
  for (int i = 0; i < 5000; ++i) wide.AddInteger("m" + std::to_string(i), i);
  // The 20000 integers take the indexes 0 to 19999, the long text 20000 and the wide object 20001,
  // which makes 20002 the first index past the end.
  ASSERT_EQ(list->Count(), 20002);
  EXPECT_EQ(static_cast<TJSONNumber*>(list->Child(19999))->IntValue, 19999);
  EXPECT_EQ(static_cast<TJSONString*>(list->Child(20000))->Value, big);
  EXPECT_EQ(static_cast<TJSONNumber*>(wide.Field("m4999"))->IntValue, 4999);
  const std::string text = JSON::Stringify(*list);
  std::unique_ptr<TJSONValue> back = JSON::ParseValue(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(JSON::Stringify(*back), text);
  EXPECT_EQ(JSON::Stringify(*list->Clone()), text);
  // An index out of range raises, below zero as well as past the end. A name that isn't found is
  // different: Field answers nullptr for it.
  EXPECT_THROW(list->Child(20002), std::out_of_range);
  EXPECT_THROW(list->Child(-1), std::out_of_range);
  EXPECT_THROW(wide.NameOf(5000), std::out_of_range);
}

// ---------------------------------------------------------------------------------------
// Parsing.

TEST(JSONParse, ByteOrderMarkAndTrailingText) {
  struct Case {
    std::string text;
    std::string written;  // the parsed object written back
  };
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF{\"a\":1}", R"({"a":1})"},
      {"{\"a\":1} trailing garbage", R"({"a":1})"},
      {"{\"a\":1}{\"b\":2}", R"({"a":1})"},
      {"{\"a\":1}]]]", R"({"a":1})"},
      {" \t\r\n{ \"a\" : [ 1 , 2 ] }\n", R"({"a":[1,2]})"},
      {"\xEF\xBB\xBF  {}", "{}"},
      {"{\"s\":\"\\u00e9\\/\\\"\"}", "{\"s\":\"\xC3\xA9\\/\\\"\"}"},
      {"{\"s\":\"caf\xE9\"}", "{\"s\":\"caf\xE9\"}"},  // 8-bit text passes as its bytes
      {"{\"s\":\"\\ud83d\\ude00\"}", "{\"s\":\"\xF0\x9F\x98\x80\"}"},
      {"{\"s\":\"a\\u0000b\"}", R"({"s":"a\u0000b"})"},
      {"{\"n\":1.0,\"m\":1e2,\"k\":-0}", R"({"n":1,"m":100,"k":0})"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<TJSONObject> o = JSON::Parse(c.text);
    ASSERT_TRUE(o) << c.text;
    EXPECT_EQ(JSON::Stringify(*o), c.written) << c.text;
  }
}

TEST(JSONParse, NonObjectValuesRaiseInvalidCast) {
  // ParseValue accepts each of these texts, so this is not the case of malformed input: Parse
  // raises when the value it read is no object, and answers nullptr when it could read none. In "1
  // {}" the first value is the number 1, and the object after it does not count.
  for (const char* text : {"[1,2]", "[]", "123", "\"s\"", "true", "false", "null", "\xEF\xBB\xBF[1]", "1 {}"}) {
    try {
      JSON::Parse(text);
      // ADD_FAILURE records the miss and lets the loop go on; FAIL would return from the test and
      // leave the remaining texts untried.
      ADD_FAILURE() << "no exception for " << text;
    } catch (const EInvalidCast& e) {
      EXPECT_EQ(e.Message(), "Invalid class typecast") << text;
    }
    EXPECT_TRUE(JSON::ParseValue(text)) << text;
  }
}

TEST(JSONParse, MalformedTextGivesNoObject) {
  const std::vector<std::string> texts = {
      "",
      "abc",
      "\xEF\xBB\xBF",
      "\xEF\xBB",
      "   ",
      "{",
      "}",
      "{\"a\"",
      "{\"a\":",
      "{\"a\":}",
      "{\"a\":1,}",
      "{\"a\":1 \"b\":2}",
      "{a:1}",
      "{'a':1}",
      "{\"a\":01}",
      "{\"a\":1.}",
      "{\"a\":.5}",
      "{\"a\":-}",
      "{\"a\":+1}",
      "{\"a\":NaN}",
      "{\"a\":Infinity}",
      "{\"a\":1e400}",
      "{\"a\":tru}",
      "{\"a\":nul}",
      "{\"a\":\"abc}",
      "{\"a\":\"\\x\"}",
      "{\"a\":\"\\u12\"}",
      "{\"a\":\"\\uD800\"}",
      "{\"a\":\"\\uD800\\u0041\"}",
      "{\"a\":\"tab\there\"}",  // raw control characters are not JSON
      "{\"a\":\"\x01\"}",
      "{\"a\":[1,]}",
      "{\"a\":[1 2]}",
      "/* c */ {}",
      "// c\n{}",
      "\0{}"s,
      "{\"a\"\0:1}"s,
      "{\"a\":\"x\0\"}"s,
      "\xEF\xBB\xBF\xEF\xBB\xBF{}",  // only one mark is skipped
      "\xFF\xFE{}",
  };
  for (const std::string& t : texts) {
    EXPECT_EQ(JSON::ParseValue(t), nullptr) << "text: " << t;
    // Parse has to answer nullptr here too and not raise its cast error, which is kept for
    // readable text of another kind.
    EXPECT_EQ(JSON::Parse(t), nullptr) << "text: " << t;
  }
}

TEST(JSONParse, EveryTruncationIsRejected) {
  // An object is closed by its last byte, so each shorter piece is incomplete. A bare number would
  // not serve: 12 cut to 1 is still a valid value.
  const std::string text =
      R"({"a":[1,-2.5e3,{"b":"c\"d\u0041"},true,false,null],"e":{"f":[]},"g":"\/"})";
  // Makes sure that the whole text is accepted; otherwise the refusals in the loop would prove
  // nothing about cutting it.
  ASSERT_TRUE(JSON::Parse(text));
  for (size_t n = 0; n < text.size(); ++n)
    EXPECT_EQ(JSON::ParseValue(std::string_view(text).substr(0, n)), nullptr) << "first " << n << " bytes";
}

TEST(JSONParse, DeepNestingIsRejectedNotFatal) {
  // Builds depth lists inside one another: nested(2) is [[]].
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit lies between these two lines: 512 levels are read and 513 are refused, although the
  // text is well formed.
  EXPECT_TRUE(JSON::ParseValue(nested(512)));
  EXPECT_EQ(JSON::ParseValue(nested(513)), nullptr);
  EXPECT_EQ(JSON::ParseValue(nested(1000000)), nullptr);
  // Lists that are opened and not closed. The text is wrong in any case; what counts is that the
  // call comes back with nullptr instead of running out of call stack.
  EXPECT_EQ(JSON::ParseValue(std::string(1000000, '[')), nullptr);
  std::string objects;
  // The same for objects, which nest through their member values.
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_EQ(JSON::Parse(objects), nullptr);
  // The deepest accepted text writes back unchanged.
  std::unique_ptr<TJSONValue> deep = JSON::ParseValue(nested(512));
  // The writer has to cope with the same depth as the parser accepts.
  EXPECT_EQ(JSON::Stringify(*deep), nested(512));
}

// Every number is read as the exact value of its text: an integer when it fits 64 bits,
// else the double nearest to it. Too small for a double is zero of its sign; too large
// for one refuses the text, as a malformed number does.
TEST(JSONParse, NumbersAreReadExactly) {
  enum TExpect { eInteger, eDouble, eRefused };
  struct Case {
    std::string text;
    TExpect expect;
    // Read for eInteger rows alone, as value below is for eDouble rows; the column that does not
    // apply holds a filler 0.
    long long intValue;
    double value;
  };
  constexpr long long cMin = std::numeric_limits<long long>::min();
  constexpr long long cMax = std::numeric_limits<long long>::max();
  // In the row that puts these zeros between "0." and "1e400", the digit 1 stands at the 401st
  // decimal place, worth 1e-401, and the exponent raises it to 0.1. Neither 1e-401 nor 1e400 fits
  // a double, so the number must be evaluated as a whole.
  const std::string zeros400(400, '0');
  // A text with no point and no exponent is an integer if it fits: -0 is the integer 0 and loses
  // its sign, while -0.0 is a double and keeps it. 9223372036854775808 is one past the largest
  // 64-bit integer and becomes a double. The two rows starting with 2.47 lie just above and just
  // below half of the smallest double, so one rounds up to it and the other down to zero. 10e308
  // is 1e309, past the largest double of about 1.8e308.
  const std::vector<Case> cases = {
      {"0", eInteger, 0, 0},
      {"-0", eInteger, 0, 0},
      {"-0.0", eDouble, 0, -0.0},
      {"2147483648", eInteger, 2147483648LL, 0},
      {"-2147483649", eInteger, -2147483649LL, 0},
      {"9007199254740993", eInteger, 9007199254740993LL, 0},
      {"9223372036854775807", eInteger, cMax, 0},
      {"-9223372036854775808", eInteger, cMin, 0},
      {"9223372036854775808", eDouble, 0, 9223372036854775808.0},
      {"-9223372036854775809", eDouble, 0, -9223372036854775808.0},
      {"18446744073709551615", eDouble, 0, 18446744073709551616.0},
      {"123456789012345678901234567890", eDouble, 0, 1.2345678901234568e29},
      // Halfway between two doubles: the even one.
      {"9007199254740993.0", eDouble, 0, 9007199254740992.0},
      {"9007199254740995e0", eDouble, 0, 9007199254740996.0},
      {"1.5", eDouble, 0, 1.5},
      {"1E2", eDouble, 0, 100.0},
      {"-2.5e-3", eDouble, 0, -0.0025},
      {"0.1", eDouble, 0, 0.1},
      {"0.1000000000000000055511151231257827021181583404541015625", eDouble, 0, 0.1},
      {"0." + zeros400 + "1e400", eDouble, 0, 0.1},
      {"2.2250738585072014e-308", eDouble, 0, 2.2250738585072014e-308},
      {"1.7976931348623157e308", eDouble, 0, std::numeric_limits<double>::max()},
      {"-1.7976931348623157e308", eDouble, 0, -std::numeric_limits<double>::max()},
      {"5e-324", eDouble, 0, std::numeric_limits<double>::denorm_min()},
      {"2.4703282292062328e-324", eDouble, 0, std::numeric_limits<double>::denorm_min()},
      {"2.4703282292062327e-324", eDouble, 0, 0.0},
      {"1e-400", eDouble, 0, 0.0},
      {"-1e-400", eDouble, 0, -0.0},
      {"1e-99999999999999999999", eDouble, 0, 0.0},
      {"1e400", eRefused, 0, 0},
      {"-1e400", eRefused, 0, 0},
      {"10e308", eRefused, 0, 0},
      {"777777777777777777777777777777e308", eRefused, 0, 0},
      {"10000000000000000000000000000001e300", eRefused, 0, 0},
      // The largest double written with fifteen digits rounds past it.
      {"1.79769313486232E308", eRefused, 0, 0},
      {"1" + zeros400, eRefused, 0, 0},
      // Not JSON numbers.
      {"01", eRefused, 0, 0},
      {"-01", eRefused, 0, 0},
      {"+1", eRefused, 0, 0},
      {"1.", eRefused, 0, 0},
      {".5", eRefused, 0, 0},
      {"-", eRefused, 0, 0},
      {"1e", eRefused, 0, 0},
      {"1e+", eRefused, 0, 0},
      {"0x10", eRefused, 0, 0},
  };
  for (const Case& c : cases) {
    // The brackets force the number to end where its text ends. Bare, 01 would be read as the
    // value 0 with the 1 left over as text that is ignored, and would not be refused.
    std::unique_ptr<TJSONValue> list = JSON::ParseValue("[" + c.text + "]");
    if (c.expect == eRefused) {
      EXPECT_EQ(list, nullptr) << c.text;
      continue;
    }
    ASSERT_TRUE(list) << c.text;
    ASSERT_EQ(list->AsList().Count(), 1) << c.text;
    const TJSONValue* v = list->AsList().Child(0);
    ASSERT_EQ(v->Kind(), TJSONKind::jsNumber) << c.text;
    const auto* n = static_cast<const TJSONNumber*>(v);
    EXPECT_EQ(n->IsInteger, c.expect == eInteger) << c.text;
    if (c.expect == eInteger) {
      EXPECT_EQ(n->IntValue, c.intValue) << c.text;
      // An integer also carries its nearest double: for 9007199254740993 that is 9007199254740992,
      // while IntValue stays exact.
      EXPECT_EQ(n->Value, static_cast<double>(c.intValue)) << c.text;
    } else {
      // Bit for bit, so that the sign of a zero counts.
      EXPECT_EQ(std::bit_cast<uint64_t>(n->Value), std::bit_cast<uint64_t>(c.value))
          << c.text << " read as " << n->Value;
    }
  }
  // The same numbers alone and as member values.
  EXPECT_EQ(JSON::ParseValue("1e400"), nullptr);
  EXPECT_EQ(JSON::Parse("{\"n\":10e308}"), nullptr);
  std::unique_ptr<TJSONObject> o = JSON::Parse("{\"n\":-9223372036854775808,\"m\":5e-324}");
  ASSERT_TRUE(o);
  EXPECT_EQ(JSONValueToInt64(o->Field("n")), cMin);
  EXPECT_EQ(JSONValueToDouble(o->Field("m")), std::numeric_limits<double>::denorm_min());
}

TEST(JSONParse, DoublesRoundTripThroughText) {
  // None of these needs more than fifteen significant digits, which is what the writer keeps. A
  // value such as 0.1 + 0.2 does not belong here, as it would come back as 0.3.
  const double values[] = {0.1,       -0.5,          3.14159265358979, 6.02214076e23, 1.60217663e-19,
                           1e-6,      0.00001,       123456.789,       -1.17e38,      1.79769313486231e308,
                           2.5e-300,  99999999999999.9, 1e15,          1e100,         4.9e-320};
  for (double v : values) {
    TJSONObject o;
    o.AddNumber("v", v);
    const std::string text = JSON::Stringify(o);
    std::unique_ptr<TJSONObject> back = JSON::Parse(text);
    ASSERT_TRUE(back) << text;
    auto* n = static_cast<TJSONNumber*>(back->Field("v"));
    EXPECT_EQ(n->Value, v) << text;
    EXPECT_EQ(JSON::Stringify(*back), text);
  }
}

TEST(JSONParse, RandomDamageNeverCrashes) {
  // Valid before the damage, with a byte order mark, each kind of value, escapes and nested empty
  // containers. The last number is beyond the signed 64-bit range, so it is read as a double.
  const std::string base =
      "\xEF\xBB\xBF{\"a\":[1,-2.5e3,{\"b\":\"c\\\"d\\u0041\\ud83d\\ude00\"},true,false,null],"
      "\"e\":{\"f\":[[],{}]},\"g\":\"\\/\\b\\f\",\"h\":12345678901234567890}";
  // The s suffix gives the string its full length, so the zero byte at the end can be drawn like
  // the other characters.
  const std::string alphabet = "{}[],:\"\\/-+.0123456789eEtrufalsn \t\n\xEF\xBB\xBF\x01\x80\xFF" "\0"s;
  // A fixed seed: the standard defines the sequence of mt19937, so each run damages the text in
  // the same way and a failure can be repeated.
  std::mt19937 rng(12345);
  int parsed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string t = base;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // The position may equal t.size(). Inserting there appends; erasing and replacing test for
      // it, as there is no byte at that place, and the edit then does nothing.
      const size_t pos = rng() % (t.size() + 1);
      switch (rng() % 3) {
        case 0: t.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
        case 1:
          if (pos < t.size()) t.erase(pos, 1);
          break;
        default:
          if (pos < t.size()) t[pos] = alphabet[rng() % alphabet.size()];
          break;
      }
    }
    std::unique_ptr<TJSONValue> v = JSON::ParseValue(t);
    // A refusal is a valid outcome for damaged text; such a round has shown that the parser
    // returned.
    if (!v) continue;
    ++parsed;
    // Whatever parses writes text that parses to the same text again.
    const std::string written = JSON::Stringify(*v);
    std::unique_ptr<TJSONValue> again = JSON::ParseValue(written);
    ASSERT_TRUE(again) << written;
    // Compares with the written text and not with t, because the first writing changes white
    // space, escapes and the form of numbers. From then on the text must be stable.
    EXPECT_EQ(JSON::Stringify(*again), written);
  }
  // Without at least one text that still parses, the round trip in the loop would have checked
  // nothing.
  EXPECT_GT(parsed, 0);
}

// ---------------------------------------------------------------------------------------
// Member values.

struct Row {
  const char* name;
  // Is nullptr for a member that isn't there at all, which the table keeps apart from a member
  // that holds null.
  std::unique_ptr<TJSONValue> (*make)();
  std::string asString;
  std::optional<int> asInteger;  // nullopt: raises EVariantTypeCastError
  // A byte and not a bool, because NilBoolean is a third possible answer.
  uint8_t asBoolean;
};

TEST(JSONMemberValues, ConversionTable) {
  // Values without a usable content give the Nil constants: a missing member, null, lists and
  // objects in all three columns, booleans as string and integer. An empty string stays empty as a
  // string and is nil for the other two. Truth depends on the kind: a string is true when it is 1
  // or TRUE in upper, lower or mixed case, so "2" is false, while a number is true unless it is 0,
  // so 2 and even 0.4 are true.
  const std::vector<Row> rows = {
      {"missing", nullptr, NilString, NilInteger, NilBoolean},
      {"null", [] { return Null(); }, NilString, NilInteger, NilBoolean},
      {"empty string", [] { return Str(""); }, "", NilInteger, NilBoolean},
      {"string 42", [] { return Str("42"); }, "42", 42, 0},
      {"string -7", [] { return Str("-7"); }, "-7", -7, 0},
      {"string 1", [] { return Str("1"); }, "1", 1, 1},
      {"string 0", [] { return Str("0"); }, "0", 0, 0},
      {"string TRUE", [] { return Str("TRUE"); }, "TRUE", std::nullopt, 1},
      {"string True", [] { return Str("True"); }, "True", std::nullopt, 1},
      {"string tRuE", [] { return Str("tRuE"); }, "tRuE", std::nullopt, 1},
      {"string yes", [] { return Str("yes"); }, "yes", std::nullopt, 0},
      {"string false", [] { return Str("false"); }, "false", std::nullopt, 0},
      {"string 1.5", [] { return Str("1.5"); }, "1.5", std::nullopt, 0},
      {"string 2", [] { return Str("2"); }, "2", 2, 0},
      {"nil marker", [] { return Str(NilString); }, NilString, std::nullopt, 0},
      {"number 0", [] { return Int(0); }, "0", 0, 0},
      {"number 1", [] { return Int(1); }, "1", 1, 1},
      {"number 2", [] { return Int(2); }, "2", 2, 1},
      {"number 255", [] { return Int(255); }, "255", 255, 1},
      {"number -1", [] { return Int(-1); }, "-1", -1, 1},
      {"number 2.5", [] { return Num(2.5); }, "2.5", 2, 1},  // halves go to the even number
      {"number 3.5", [] { return Num(3.5); }, "3.5", 4, 1},
      {"number -2.5", [] { return Num(-2.5); }, "-2.5", -2, 1},
      {"number 0.4", [] { return Num(0.4); }, "0.4", 0, 1},
      {"number 2.0", [] { return Num(2.0); }, "2", 2, 1},
      {"number 1E20", [] { return Num(1e20); }, "1E20", std::nullopt, 1},
      {"true", [] { return Bool(true); }, NilString, NilInteger, 1},
      {"false", [] { return Bool(false); }, NilString, NilInteger, 0},
      {"list", [] { return std::unique_ptr<TJSONValue>(std::make_unique<TJSONList>()); }, NilString, NilInteger,
       NilBoolean},
      {"object", [] { return std::unique_ptr<TJSONValue>(std::make_unique<TJSONObject>()); }, NilString,
       NilInteger, NilBoolean},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TJSONObject obj;
    if (r.make) obj.Add("m", r.make());
    // Gives nullptr in the "missing" row. The conversions take that as an absent value, so callers
    // can pass on the result of Field untested.
    const TJSONValue* v = obj.Field("m");
    EXPECT_EQ(v == nullptr, r.make == nullptr);
    EXPECT_EQ(JSONValueToString(v), r.asString);
    // The JSONObjectTo functions look the member up by name themselves and must agree with the
    // conversion of the value found.
    EXPECT_EQ(JSONObjectToString(obj, "m"), r.asString);
    if (r.asInteger) {
      EXPECT_EQ(JSONValueToInteger(v), *r.asInteger);
      EXPECT_EQ(JSONObjectToInteger(obj, "m"), *r.asInteger);
    } else {
      // EXPECT_THROW is also met by a class derived from the one named. Which error a number out
      // of range raises is fixed in the next test.
      EXPECT_THROW(JSONValueToInteger(v), EVariantTypeCastError);
      EXPECT_THROW(JSONObjectToInteger(obj, "m"), EVariantTypeCastError);
    }
    EXPECT_EQ(JSONValueToBoolean(v), r.asBoolean);
    EXPECT_EQ(JSONObjectToBoolean(obj, "m"), r.asBoolean);
  }
}

TEST(JSONMemberValues, IntegerErrorsCarryTheirMessages) {
  try {
    TJSONString s("abc");
    JSONValueToInteger(&s);
    FAIL() << "no exception";
  } catch (const EVariantTypeCastError& e) {
    EXPECT_EQ(e.Message(), "Could not convert variant of type (String) into type (Integer)");
    EXPECT_STREQ(e.ClassName(), "EVariantTypeCastError");
  }
  struct Case {
    std::unique_ptr<TJSONValue> v;
    bool overflows;
    // Compared when overflows is false; the other rows hold a filler 0.
    int value;
  };
  std::vector<Case> cases;
  cases.push_back({Int(2147483647), false, 2147483647});
  // The lowest 32-bit integer is NilInteger itself: it converts without an error, and the caller
  // can't tell it from an absent value.
  cases.push_back({Int(-2147483648LL), false, NilInteger});
  cases.push_back({Int(2147483648LL), true, 0});
  cases.push_back({Int(-2147483649LL), true, 0});
  // Rounding comes before the range check. 2147483647.4 rounds to 2147483647 and fits;
  // 2147483647.5 goes to the even 2147483648 and overflows; -2147483648.5 goes to the even
  // -2147483648, which still fits and equals NilInteger.
  cases.push_back({Num(2147483647.4), false, 2147483647});
  cases.push_back({Num(2147483647.5), true, 0});
  cases.push_back({Num(-2147483648.5), false, NilInteger});
  cases.push_back({Num(3e9), true, 0});
  cases.push_back({Num(-1e300), true, 0});
  for (const Case& c : cases) {
    if (c.overflows) {
      EXPECT_THROW(JSONValueToInteger(c.v.get()), EVariantOverflowError) << JSON::Stringify(*c.v);
    } else {
      EXPECT_EQ(JSONValueToInteger(c.v.get()), c.value) << JSON::Stringify(*c.v);
    }
  }
}

TEST(JSONMemberValues, DatesAndTimes) {
  const TDateTime when = EncodeDateTime(2019, 8, 29, 13, 5, 7, 0);
  const TDateTime whenMs = EncodeDateTime(2019, 8, 29, 13, 5, 7, 42);
  const TDateTime day = EncodeDate(2019, 8, 29);
  struct Case {
    const char* name;
    std::unique_ptr<TJSONValue> v;
    TDateTime dateTime;
    TDateTime date;
  };
  std::vector<Case> cases;
  cases.push_back({"missing", nullptr, 0, 0});
  cases.push_back({"null", Null(), 0, 0});
  cases.push_back({"empty", Str(""), 0, 0});
  cases.push_back({"true", Bool(true), 0, 0});
  cases.push_back({"date-time", Str("2019-08-29T13:05:07.000Z"), when, day});
  cases.push_back({"with ms", Str("2019-08-29T13:05:07.042Z"), whenMs, day});
  // A date followed by a bare T is the form DateToJSONString writes, so the readers have to accept
  // it like the plain date.
  cases.push_back({"date only", Str("2019-08-29T"), day, day});
  cases.push_back({"plain date", Str("2019-08-29"), day, day});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Date-times count days, so 1e-9 is just under a tenth of a millisecond. That leaves room for
    // rounding, while an error of one millisecond, about 1.2e-8, would fail.
    EXPECT_NEAR(JSONStringToDateTime(c.v.get()), c.dateTime, 1e-9);
    EXPECT_NEAR(JSONStringToDate(c.v.get()), c.date, 1e-9);
    TJSONObject obj;
    // Adds a clone because the case keeps its own value; the "missing" row adds nothing, so the
    // lookup by name finds no member.
    if (c.v) obj.Add("d", c.v->Clone());
    EXPECT_NEAR(JSONObjectToDateTime(obj, "d"), c.dateTime, 1e-9);
    EXPECT_NEAR(JSONObjectToDate(obj, "d"), c.date, 1e-9);
  }
  // Numbers are read through their text.
  TJSONNumber n(static_cast<long long>(2019));
  EXPECT_EQ(JSONStringToDateTime(&n), XMLToDateTime("2019"));
  EXPECT_EQ(JSONStringToDate(&n), XMLToDate("2019"));

  // 0 stands for no date in both directions: absent and empty values read as 0, and 0 is written
  // as an empty text.
  EXPECT_EQ(DateTimeToJSONString(0), "");
  EXPECT_EQ(DateToJSONString(0), "");
  EXPECT_EQ(DateTimeToJSONString(whenMs), "2019-08-29T13:05:07.042Z");
  EXPECT_EQ(DateToJSONString(whenMs), "2019-08-29T");
  // Day 0 is 1899-12-30, so 1.5 is noon on the day after.
  EXPECT_EQ(DateTimeToJSONString(1.5), "1899-12-31T12:00:00.000Z");
}

TEST(JSONMemberValues, Int64AndDouble) {
  struct Case {
    const char* name;
    std::unique_ptr<TJSONValue> v;
    std::optional<long long> int64;  // nullopt: raises EVariantTypeCastError
    std::optional<double> dbl;
  };
  std::vector<Case> cases;
  // An absent value gives 0 as a 64-bit integer, unlike the 32-bit conversion with its NilInteger;
  // a double has NilReal for it. A boolean counts as absent too, so true gives 0 and not 1.
  cases.push_back({"missing", nullptr, 0, NilReal});
  cases.push_back({"null", Null(), 0, NilReal});
  cases.push_back({"empty", Str(""), 0, NilReal});
  cases.push_back({"true", Bool(true), 0, NilReal});
  cases.push_back({"big text", Str("1099511627776"), 1099511627776LL, 1099511627776.0});
  cases.push_back({"smallest", Int(std::numeric_limits<long long>::min()), std::numeric_limits<long long>::min(),
                   -9223372036854775808.0});
  // A number with a fraction is rounded, halves to the even side, so 2.5 gives 2. The text "-0.25"
  // in the next row is not rounded: as an integer it raises.
  cases.push_back({"half", Num(2.5), 2, 2.5});
  cases.push_back({"fraction text", Str("-0.25"), std::nullopt, -0.25});
  cases.push_back({"no number", Str("q1"), std::nullopt, std::nullopt});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.int64) {
      EXPECT_EQ(JSONValueToInt64(c.v.get()), *c.int64);
    } else {
      EXPECT_THROW(JSONValueToInt64(c.v.get()), EVariantTypeCastError);
    }
    if (c.dbl) {
      EXPECT_EQ(JSONValueToDouble(c.v.get()), *c.dbl);
    } else {
      EXPECT_THROW(JSONValueToDouble(c.v.get()), EVariantTypeCastError);
    }
  }
  // 1e19 is above 9223372036854775807, so it is refused as an overflow and not cut down to the
  // limit.
  TJSONNumber huge(1e19);
  EXPECT_THROW(JSONValueToInt64(&huge), EVariantOverflowError);
  // The lower bound is a power of two and therefore exact as a double. The range check has to let
  // the bound itself through.
  TJSONNumber lowest(-9223372036854775808.0);
  EXPECT_EQ(JSONValueToInt64(&lowest), std::numeric_limits<long long>::min());
}

// ---------------------------------------------------------------------------------------
// String lists.

TEST(JSONStrings, BothListKindsRoundTrip) {
  TStringList platform;
  platform.Add("a/b");
  platform.Add("");
  platform.Add(NilString);
  const std::string text = JSON::Stringify(*CreateJSONStrings(platform));
  EXPECT_EQ(text, "[\"a\\/b\",\"\",\"\xFFNIL\xFF\"]");

  StringList typed;
  // Put in before the read: the count of 3 afterwards shows that reading empties the list first
  // and does not append.
  typed.Add("old");
  std::unique_ptr<TJSONValue> parsed = JSON::ParseValue(text);
  ASSERT_TRUE(parsed);
  ReadJSONStrings(parsed->AsList(), &typed);
  ASSERT_EQ(typed.Count(), 3);
  EXPECT_EQ(typed.GetItems(0), "a/b");
  EXPECT_EQ(typed.GetItems(1), "");
  EXPECT_EQ(typed.GetItems(2), NilString);
  EXPECT_EQ(JSON::Stringify(*CreateJSONStrings(typed)), text);
  EXPECT_EQ(JSON::Stringify(*CreateJSONStrings(TStringList())), "[]");

  TStringList back;
  back.Add("old");
  ReadJSONStrings(parsed->AsList(), &back);
  ASSERT_EQ(back.Count(), 3);
  EXPECT_EQ(back[0], "a/b");
  EXPECT_EQ(back[2], NilString);

  // The cast says which of the two list kinds is meant, which a bare nullptr would leave open.
  ReadJSONStrings(parsed->AsList(), static_cast<TStringList*>(nullptr));  // nothing to fill
  // An empty JSON list still empties the target, whereas the null target in the line above is
  // passed over.
  ReadJSONStrings(TJSONList(), &back);
  EXPECT_EQ(back.Count(), 0);
}

TEST(JSONStrings, NonStringElementRaises) {
  // Each text is a valid list with one element that is no string. Even null is refused: a nil
  // string travels as its marker text, as the test above shows.
  for (const char* text : {R"(["a",1])", R"(["a",null])", R"([{}])", R"([["a"]])", R"([true])"}) {
    std::unique_ptr<TJSONValue> v = JSON::ParseValue(text);
    ASSERT_TRUE(v);
    TStringList platform;
    StringList typed;
    EXPECT_THROW(ReadJSONStrings(v->AsList(), &platform), EInvalidCast) << text;
    EXPECT_THROW(ReadJSONStrings(v->AsList(), &typed), EInvalidCast) << text;
  }
}

// ---------------------------------------------------------------------------------------
// Serialisable objects.

class TJsonTestItem : public TSerializable {
  QUARN_CLASS(TJsonTestItem, TSerializable)
 public:
  std::string Name;
  int32_t Size = 0;
};

QUARN_TYPED_LIST(TJsonTestItemList, TJsonTestItem*, "_TJsonTestItemList", "TJsonTestItem");

class TJsonTestRecord : public TSerializable {
  QUARN_CLASS(TJsonTestRecord, TSerializable)
 public:
  // Makes the list free its items. The tests add items made by new through plain pointers and do
  // not delete them, so without this they would leak.
  TJsonTestRecord() { Items.FreeOnClear = true; }
  std::string Title;
  int32_t Count = 0;
  TBoolean Active;
  // Modified and Due have the same C++ type; the member kinds given in the class definition below
  // make one a date-time and the other a date in JSON.
  TDateTime Modified = 0;
  TDateTime Due = 0;
  // When null, no "Main" member is written; RoundTripAndNilValues relies on that.
  std::unique_ptr<TJsonTestItem> Main;
  TJsonTestItemList Items;
  TStringList Tags;
};

// The order of the QMember entries is the order of the members in the written text, and their
// names are the JSON names. A change here changes the literals in WrittenForm.
QUARN_DEFINE_CLASS(TJsonTestItem, TSerializable, QMember(TJsonTestItem, Name), QMember(TJsonTestItem, Size))
QUARN_DEFINE_CLASS(TJsonTestRecord, TSerializable, QMember(TJsonTestRecord, Title),
                   QMember(TJsonTestRecord, Count), QMember(TJsonTestRecord, Active),
                   QMember(TJsonTestRecord, Modified).As(TMemberKind::mkDateTime),
                   QMember(TJsonTestRecord, Due).As(TMemberKind::mkDate), QMember(TJsonTestRecord, Main),
                   QMember(TJsonTestRecord, Items), QMember(TJsonTestRecord, Tags))

TJsonTestItem* NewItem(const std::string& name, int size) {
  // Returned as a plain pointer that nobody owns yet; the list it is added to takes it over.
  auto* item = new TJsonTestItem();
  item->Name = name;
  item->Size = size;
  return item;
}

TEST(JSONObjects, WrittenForm) {
  TJsonTestRecord r;
  r.Title = "a/b";
  r.Count = 7;
  r.Active = true;
  r.Modified = EncodeDateTime(2019, 8, 29, 13, 5, 7, 42);
  r.Main = std::make_unique<TJsonTestItem>();
  r.Main->Name = "m";
  r.Items.Add(NewItem("x", 1));
  r.Items.Add(NewItem("y", 2));
  r.Tags.Add("t1");
  // The values left at their defaults are written too: Due is 0 and gives an empty text, the Size
  // of Main gives 0. Active is written as the number 1 and not as true.
  std::unique_ptr<TJSONObject> json = CreateJSONObject(&r);
  EXPECT_EQ(JSON::Stringify(*json),
            R"({"Title":"a\/b","Count":7,"Active":1,"Modified":"2019-08-29T13:05:07.042Z","Due":"",)"
            R"("Main":{"Name":"m","Size":0},"Items":[{"Name":"x","Size":1},{"Name":"y","Size":2}],"Tags":["t1"]})");
  // A null pointer gives an empty object here and an empty list below, not a JSON null.
  EXPECT_EQ(JSON::Stringify(*CreateJSONObject(nullptr)), "{}");
  EXPECT_EQ(JSON::Stringify(*CreateJSONList(&r.Items)), R"([{"Name":"x","Size":1},{"Name":"y","Size":2}])");
  EXPECT_EQ(JSON::Stringify(*CreateJSONList(nullptr)), "[]");
}

// A date-time member reads as DateTimeToJSONString's text in the tree and in the text written
// without one, the same in both: one written right after another leaves nothing of its text
// in the next (each is made anew in the writer's scratch text).
TEST(JSONObjects, DateTimeMembersAreTheirTextInBothForms) {
  const TDateTime values[] = {EncodeDateTime(2019, 8, 29, 13, 5, 7, 42),
                              0,  // no date: ""
                              EncodeDateTime(2024, 2, 29, 23, 59, 59, 999) + 0.4 / 86400000.0,
                              -693593.25,  // the year 1, before the base date
                              EncodeDate(1899, 12, 30) - 1000000.5,
                              std::numeric_limits<double>::quiet_NaN(),
                              1e9,  // far outside the calendar: ""
                              EncodeDateTime(1970, 1, 1, 0, 0, 0, 1)};
  std::string trees;
  std::string texts;
  std::string expected;
  for (TDateTime value : values) {
    TJsonTestRecord r;
    r.Modified = value;
    const std::string tree = JSON::Stringify(*CreateJSONObject(&r));
    std::string text;
    TJSONTextWriter writer(text);
    // Writes the members straight to text without building a tree. Finish has to come before text
    // is read.
    WriteJSONObject(writer, &r);
    writer.Finish();
    EXPECT_EQ(text, tree) << value;
    std::string member = "\"Modified\":";
    // The expected member is derived from DateTimeToJSONString, so the test holds the two written
    // forms to that function, whatever text it gives for an odd value such as NaN.
    AppendJSONString(member, DateTimeToJSONString(value));
    // The name of the next member is part of the search, so anything left over between the closing
    // quote and "Due" would make it fail.
    EXPECT_NE(tree.find(member + ",\"Due\""), std::string::npos) << value << " " << tree;
    trees += tree;
    texts += text;
  }
  EXPECT_EQ(texts, trees);
  EXPECT_EQ(DateTimeToJSONString(values[0]), "2019-08-29T13:05:07.042Z");
  EXPECT_EQ(DateTimeToJSONString(0), "");
}

// An answer page as the web methods write it (its records' list taken over by the answer
// object): the room made ahead holds its whole text, whatever the records hold, and the
// text is the one its tree reads back as.
TEST(JSONObjects, APageIsWrittenIntoTheRoomMadeAhead) {
  const std::string odd[] = {"", "plain", "a/b \"q\" \\ \t\n\x01\x1f", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                             std::string(300, 'x'), NilString};
  for (int count : {0, 1, 7, 500}) {
    TJsonTestItemList page;
    page.FreeOnClear = true;
    std::vector<std::unique_ptr<TJsonTestRecord>> records;
    for (int i = 0; i < count; ++i) {
      auto r = std::make_unique<TJsonTestRecord>();
      // The members repeat with different periods, so the records mix empty, nil and filled
      // values. Record 0 has an empty title, a nil count, no Modified date, no Main, no items and
      // no tags; record 1 has the title "plain", the count 1, a date, a Main, one item and one
      // tag.
      r->Title = odd[i % std::size(odd)];
      r->Count = i % 3 == 0 ? NilInteger : i;
      r->Active = i % 2 == 0;
      // Days run from 1 to 28, so each combination with a month from 1 to 12 is a real date.
      r->Modified = i % 4 == 0 ? 0 : EncodeDateTime(2020, 1 + i % 12, 1 + i % 28, 1, 2, 3, 4);
      r->Due = EncodeDate(2021, 3, 4);
      if (i % 5 != 0) {
        r->Main = std::make_unique<TJsonTestItem>();
        r->Main->Name = odd[(i + 1) % std::size(odd)];
      }
      for (int k = 0; k < i % 4; ++k) r->Items.Add(NewItem(odd[(i + k) % std::size(odd)], k));
      for (int k = 0; k < i % 3; ++k) r->Tags.Add(odd[(i + 2 * k) % std::size(odd)]);
      records.push_back(std::move(r));
    }
    // Holds plain pointers to the records. They stay owned by the vector, which is declared
    // earlier and so is destroyed after this list.
    TSerializableList list;
    for (auto& r : records) list.Add(r.get());
    auto answer = std::make_unique<TJSONObject>();
    // The list is built as a tree of its own and then taken over by the answer, so the estimate of
    // the room has to work for a tree put together from two.
    answer->Add("Records", CreateJSONList(&list));
    answer->AddObject("MethodResult").AddInteger("Success", 1);
    std::string text;
    JSON::Stringify(*answer, text);
    // The room made ahead is of the order of the text, not of the whole tree's memory for a
    // part of it.
    EXPECT_LE(text.capacity(), 16 * text.size() + 4096) << count;
    // 11 is the length of {"Records": at the start of the page. The list must give the same bytes
    // written alone as within the page.
    std::string listText;
    JSON::Stringify(*answer->Field("Records"), listText);
    EXPECT_EQ(text.substr(0, listText.size() + 11), "{\"Records\":" + listText) << count;
    // A part written alone is measured by its own text, not by the page it belongs to. The
    // constant gives short texts some slack: for [] with its 2 bytes the bound is 16 * 2 + 4096 =
    // 4128.
    EXPECT_LE(listText.capacity(), 16 * listText.size() + 4096) << count;
    std::unique_ptr<TJSONObject> back = JSON::Parse(text);
    ASSERT_TRUE(back) << count;
    EXPECT_EQ(JSON::Stringify(*back), text) << count;
    EXPECT_EQ(back->Field("Records")->AsList().Count(), count);
  }
}

TEST(JSONObjects, RoundTripAndNilValues) {
  TJsonTestRecord r;
  r.Title = NilString;
  r.Count = NilInteger;
  r.Active = TBoolean::Nil();
  r.Due = EncodeDate(2020, 2, 29);
  r.Items.Add(NewItem("only", 3));
  const std::string text = JSON::Stringify(*CreateJSONObject(&r));
  // Nil values are written as ordinary data: the marker text, -2147483648 and 255. The first two
  // are nil again after reading, but 255 is a number other than 0 and comes back as true, so a nil
  // boolean does not survive the round trip.
  EXPECT_NE(text.find("\"Title\":\"\xFFNIL\xFF\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"Count\":-2147483648"), std::string::npos) << text;
  EXPECT_NE(text.find("\"Active\":255"), std::string::npos) << text;

  std::unique_ptr<TJSONObject> parsed = JSON::Parse(text);
  ASSERT_TRUE(parsed);
  TJsonTestRecord back;
  // Set up beforehand to show what reading does with a nested object when the JSON has no member
  // for it.
  back.Main = std::make_unique<TJsonTestItem>();
  back.Main->Name = "kept";
  ReadJSONObject(*parsed, &back);
  EXPECT_EQ(back.Title, NilString);
  EXPECT_EQ(back.Count, NilInteger);
  EXPECT_EQ(back.Active.Value, 1);  // 255 reads back as true
  EXPECT_EQ(back.Modified, 0);
  EXPECT_NEAR(back.Due, EncodeDate(2020, 2, 29), 1e-9);
  EXPECT_EQ(back.Main->Name, "kept");  // no "Main" member: the object is left alone
  ASSERT_EQ(back.Items.Count(), 1);
  EXPECT_EQ(back.Items.GetItems(0)->Name, "only");
  EXPECT_EQ(back.Items.GetItems(0)->Size, 3);
}

TEST(JSONObjects, NullForANestedObjectOrListIsTheInvalidTypecast) {
  // Present but not of its kind: null is no object, no list of objects and no list of
  // strings.
  for (const char* text : {R"({"Main":null})", R"({"Items":null})", R"({"Tags":null})", R"({"Main":[]})",
                           R"({"Items":{}})", R"({"Tags":"t"})"}) {
    TJsonTestRecord r;
    r.Main = std::make_unique<TJsonTestItem>();
    r.Main->Name = "kept";
    r.Tags.Add("kept");
    // Parse returns a temporary that lives to the end of the statement, long enough for the read
    // to go through it.
    EXPECT_THROW(ReadJSONObject(*JSON::Parse(text), &r), EInvalidCast) << text;
  }
  TJsonTestRecord r;
  r.Main = std::make_unique<TJsonTestItem>();
  // The counterpart: the same three members with values of the right kind are accepted, and the
  // new tag is the list's one entry.
  ReadJSONObject(*JSON::Parse(R"({"Main":{"Name":"m"},"Items":[],"Tags":["a"]})"), &r);
  ASSERT_TRUE(r.Main);
  EXPECT_EQ(r.Main->Name, "m");
  ASSERT_EQ(r.Tags.Count(), 1);
  EXPECT_EQ(r.Tags[0], "a");
}

TEST(JSONObjects, MissingAndEmptyMembers) {
  TJsonTestRecord r;
  r.Title = "before";
  r.Count = 5;
  r.Items.Add(NewItem("keep", 1));
  // Members missing from the JSON are treated in two ways. Plain values such as Title and Count
  // are set to nil, so what they held before is lost; the list Items keeps its contents.
  ReadJSONObject(*JSON::Parse(R"({"Active":0})"), &r);
  EXPECT_EQ(r.Title, NilString);
  EXPECT_EQ(r.Count, NilInteger);
  EXPECT_EQ(r.Active.Value, 0);
  EXPECT_EQ(r.Items.Count(), 1);  // no "Items": the list is left as it was

  ReadJSONObject(*JSON::Parse(R"({"Count":"","Active":"TRUE","Items":[]})"), &r);
  EXPECT_EQ(r.Count, NilInteger);
  EXPECT_EQ(r.Active.Value, 1);
  EXPECT_EQ(r.Items.Count(), 0);  // [] empties it

  // Null and the empty text before it both give a nil count. Active follows the rules of
  // ConversionTable: the number 2 is true, the text "yes" in the next read is not.
  ReadJSONObject(*JSON::Parse(R"({"Count":null,"Active":2})"), &r);
  EXPECT_EQ(r.Count, NilInteger);
  EXPECT_EQ(r.Active.Value, 1);
  ReadJSONObject(*JSON::Parse(R"({"Active":"yes"})"), &r);
  EXPECT_EQ(r.Active.Value, 0);
  ReadJSONObject(*JSON::Parse(R"({"Modified":"2019-08-29T13:05:07.000Z"})"), &r);
  EXPECT_NEAR(r.Modified, EncodeDateTime(2019, 8, 29, 13, 5, 7, 0), 1e-9);

  ReadJSONObject(*JSON::Parse("{}"), nullptr);  // nothing to fill
}

TEST(JSONObjects, ReadJSONListNeedsObjects) {
  TJsonTestItemList list(true);
  // Must be gone after the read, which replaces the contents of the list.
  list.Add(NewItem("old", 0));
  std::unique_ptr<TJSONValue> good = JSON::ParseValue(R"([{"Name":"a","Size":1},{"Name":"b"}])");
  ReadJSONList(good->AsList(), &list);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.GetItems(0)->Name, "a");
  // The second object has no "Size". That reads as NilInteger, not as the 0 a new item starts
  // with.
  EXPECT_EQ(list.GetItems(1)->Size, NilInteger);

  std::unique_ptr<TJSONValue> bad = JSON::ParseValue(R"([{"Name":"a"},"b"])");
  // A failed read is not undone: the two items from before are gone already, and what was read up
  // to the wrong element stays in the list. A caller that catches the error must not take the list
  // for unchanged.
  EXPECT_THROW(ReadJSONList(bad->AsList(), &list), EInvalidCast);
  EXPECT_EQ(list.Count(), 1);  // the elements read before the wrong one

  ReadJSONList(good->AsList(), nullptr);  // nothing to fill
}

}  // namespace
}  // namespace quarn
