/*
 * Checks the element tree, its text layout, the parser, the element form of values and lists, and
 * the streaming reader and writer, mostly against exact texts. Small serializable classes supply
 * the data; two are registered under type names before the tests run, so that xsi:type can lead to
 * them. Several tests take two routes to one answer and compare them: lookups against a plain
 * scan, a child against the same element parsed alone, typed values against strings. Debug output
 * goes to a global list while a guard object is alive, and the guard puts the earlier sink back.
 */
#include "base/SystemXML.h"
#include "base/TextForms.h"
#include "base/XMLElementScan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <type_traits>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/TypedList.h"
#include "base/Winux.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Test classes.

class TXTItem : public TSerializable {
  QUARN_CLASS(TXTItem, TSerializable)
 public:
  std::string Name;
  // Zero is an ordinary number here and is written as <Count>0</Count>; the integer that is left
  // out is NilInteger.
  int32_t Count = 0;
  TBoolean Flag;
  // Zero is the nil date. The element form leaves the member out, while the streaming writer puts
  // the nil marker in its place, which is why the expected texts of the two differ.
  TDateTime When = 0;
};

// Registered as "DerivedType" and a descendant of TXTItem, so xsi:type may choose it where a
// TXTItem is asked for. Its text holds the inherited members first and Extra last.
class TXTDerived : public TXTItem {
  QUARN_CLASS(TXTDerived, TXTItem)
 public:
  std::string Extra;
};

// Registered as "OtherType" but unrelated to TXTItem: the case in which a known type name still
// has to be refused for a TXTItem member.
class TXTOther : public TSerializable {
  QUARN_CLASS(TXTOther, TSerializable)
 public:
  std::string Name;
};

// The constructor's flag tells whether the list owns its objects: with true, Clear destroys them,
// with false they belong to someone else.
QUARN_TYPED_LIST(TXTItemList, TXTItem*, "_TXTItemList", "TXTItem");

// The three members are written under names longer than sixteen characters, past the length that
// SameChars compares as two words.
class TXTLongNames : public TSerializable {
  QUARN_CLASS(TXTLongNames, TSerializable)
 public:
  std::string AVeryLongMemberNameOfText;
  int32_t Short = 0;
  TDateTime LastModifiedAtTheLatest = 0;
};

class TXTHolder : public TSerializable {
  QUARN_CLASS(TXTHolder, TSerializable)
 public:
  std::string Title;
  // Null until a test puts an object here; the reading tests do so first and expect that object's
  // members to be filled.
  std::unique_ptr<TXTItem> Sub;
};

// The order of the members is the order in which they are written, so the expected texts below
// depend on it. The mkDateTime kind makes When come out as a date and time text.
QUARN_DEFINE_CLASS(TXTItem, TSerializable, QMember(TXTItem, Name), QMember(TXTItem, Count), QMember(TXTItem, Flag),
                   QMember(TXTItem, When).As(TMemberKind::mkDateTime))
QUARN_DEFINE_CLASS(TXTDerived, TXTItem, QMember(TXTDerived, Extra))
QUARN_DEFINE_CLASS(TXTOther, TSerializable, QMember(TXTOther, Name))
QUARN_DEFINE_CLASS(TXTLongNames, TSerializable, QMember(TXTLongNames, AVeryLongMemberNameOfText),
                   QMemberAs(TXTLongNames, Short, "ShortButWrittenUnderALongName"),
                   QMember(TXTLongNames, LastModifiedAtTheLatest).As(TMemberKind::mkDateTime))
QUARN_DEFINE_CLASS(TXTHolder, TSerializable, QMember(TXTHolder, Title), QMember(TXTHolder, Sub))

// An object member that edits the element its owner is read from, while that is read.
class TXTEditor : public TSerializable {
  QUARN_CLASS(TXTEditor, TSerializable)
 public:
  std::string Note;
  // Shared by the whole class, so a test can set it without reaching the object that will run it.
  // It has to be set back to null afterwards, or later reads of a TXTEditor would edit their
  // elements too.
  static inline std::function<void(TXMLElement&)> Edit;
  void DeSerialize(TSerializer& serializer) override {
    // Note is read before the hook runs, so an edit, even one that deletes this object's own
    // element, cannot change what Note receives.
    TSerializable::DeSerialize(serializer);
    auto* e = dynamic_cast<TXMLElement*>(&serializer);
    // The parent is the element from which the owning object is being read. With another kind of
    // serializer, or an element without a parent, the hook is passed over.
    if (Edit && e && e->Parent) Edit(*e->Parent);
  }
};

// Members read in turn: strings, a number, repeated elements, an object, strings.
class TXTWalk : public TSerializable {
  QUARN_CLASS(TXTWalk, TSerializable)
 public:
  std::string A;
  int32_t N = 0;
  TStringList L;
  // B and C follow this member on purpose of the edit test: what O's reading does to the parent
  // element has to show in them, while A, N and L are already read.
  std::unique_ptr<TXTEditor> O;
  std::string B;
  std::string C;
};

// Member names that are not all plain and distinct.
class TXTQualifiedName : public TSerializable {
  QUARN_CLASS(TXTQualifiedName, TSerializable)
 public:
  // Written as "x:A". The colon in the name is what makes PlainMemberNames answer false for this
  // class.
  std::string A;
  std::string B;
};

class TXTHidesParent : public TXTOther {
  QUARN_CLASS(TXTHidesParent, TXTOther)
 public:
  // Has the same name as the member inherited from TXTOther, so the names of the whole class are
  // not distinct.
  std::string Name;
};

QUARN_DEFINE_CLASS(TXTEditor, TSerializable, QMember(TXTEditor, Note))
QUARN_DEFINE_CLASS(TXTWalk, TSerializable, QMember(TXTWalk, A), QMember(TXTWalk, N), QMember(TXTWalk, L),
                   QMember(TXTWalk, O), QMember(TXTWalk, B), QMember(TXTWalk, C))
QUARN_DEFINE_CLASS(TXTQualifiedName, TSerializable, QMemberAs(TXTQualifiedName, A, "x:A"), QMember(TXTQualifiedName, B))
QUARN_DEFINE_CLASS(TXTHidesParent, TXTOther, QMember(TXTHidesParent, Name))

namespace {

// The lambda runs for its effect, during the start of the program and so ahead of the tests. The
// two names are the ones that the xsi:type texts below refer to.
const bool gRegistered = [] {
  RegisterSerializable("DerivedType", TXTDerived::StaticClassInfo());
  RegisterSerializable("OtherType", TXTOther::StaticClassInfo());
  return true;
}();

// Lines joined, each ended with CR LF.
std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string s;
  for (auto l : lines) {
    s += l;
    s += "\r\n";
  }
  return s;
}

// Holds one entry for each call of the sink, whatever line breaks the text has. It is global
// because the sink is a plain function and cannot carry a reference of its own.
std::vector<std::string> gDebugLines;
void CaptureSink(const std::string& text) { gDebugLines.push_back(text); }

// Starts from an empty list and installs CaptureSink; the destructor puts the former sink back,
// also when an assertion or an exception ends the test early.
struct TSinkGuard {
  TDebugOutSink Old;
  TSinkGuard() {
    gDebugLines.clear();
    Old = SetDebugOutSink(&CaptureSink);
  }
  ~TSinkGuard() { SetDebugOutSink(Old); }
};

// Turns the outcome of a parse into a string that can be compared. A text that parses gives "<no
// error>", so an unexpected success shows up as a mismatch; exceptions of other types pass through
// and fail the test.
std::string ParseErrorOf(std::string_view text) {
  TXMLElement e;
  try {
    e.Setproperty_Value(text);
  } catch (const EXMLParseError& ex) {
    return ex.Message();
  }
  return "<no error>";
}

// Flag and When keep their defaults. The caller owns the item; where a list is to own it, the
// tests pass on release(), since Add takes the bare pointer.
std::unique_ptr<TXTItem> MakeItem(const std::string& name, int count) {
  auto item = std::make_unique<TXTItem>();
  item->Name = name;
  item->Count = count;
  return item;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Escaping.

TEST(SystemXML, EnQuoteEscapesOnlyAmpersandAndAngles) {
  EXPECT_EQ(EnQuote("a<b&c"), "a&lt;b&amp;c");
  EXPECT_EQ(EnQuote("x>y \"q\" 'a'"), "x&gt;y \"q\" 'a'");
  EXPECT_EQ(EnQuote(""), "");
  // Double quotes are escaped in the attribute form and stay as they are in the text form above.
  EXPECT_EQ(EnQuoteAttribute("say \"hi\" & <go>"), "say &quot;hi&quot; &amp; &lt;go&gt;");
}

// The escapes character by character, as the writers must give them: a character XML 1.0
// cannot carry (a control character other than tab, LF and CR, U+FFFE, U+FFFF, a byte that
// is no part of valid UTF-8) becomes U+FFFD.
std::string EscapedOneByOne(std::string_view s, bool quotes) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      const TUtf8Char decoded = DecodeUtf8(s, i);
      if (decoded.Valid && decoded.CodePoint != 0xFFFE && decoded.CodePoint != 0xFFFF)
        out += s.substr(i, decoded.Length);
      else
        out += "\xEF\xBF\xBD";
      // A sequence that does not decode moves on by one byte, so each stray byte gets a
      // replacement of its own: ED A0 80 gives three of them. A decoded U+FFFF is skipped whole
      // and gives one.
      i += decoded.Valid ? decoded.Length : 1;
      continue;
    }
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"' && quotes) out += "&quot;";
    else if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') out += "\xEF\xBF\xBD";
    else out += c;
    ++i;
  }
  return out;
}

TEST(SystemXML, CharactersXMLCannotCarryLeaveAsTheReplacementCharacter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\xEF\xBF\xBF" "b", "a\xEF\xBF\xBD" "b"},              // U+FFFF
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},                   // U+FFFE
      {"x\x01y\x1Fz", "x\xEF\xBF\xBDy\xEF\xBF\xBDz"},      // control characters
      {"\t\r\n", "\t\r\n"},                               // allowed as they are
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: three bytes that are no UTF-8
      {"\xFF&", "\xEF\xBF\xBD&amp;"},
      {"\xEF\xBF\xBD \xEF\xBF\xBC \xF0\x9F\x98\x80", "\xEF\xBF\xBD \xEF\xBF\xBC \xF0\x9F\x98\x80"},  // carried
      {"\xEF\xB7\x90", "\xEF\xB7\x90"},                   // U+FDD0: XML carries it
      {std::string(20, 'a') + "\xEF\xBF\xBF" + std::string(20, 'b'),
       std::string(20, 'a') + "\xEF\xBF\xBD" + std::string(20, 'b')},
  };
  // Each text takes four ways out: the two escape functions, the tree and the streaming writer. No
  // text here holds a double quote, so the attribute form has to equal the text form.
  for (const auto& [text, written] : cases) {
    EXPECT_EQ(EnQuote(text), written) << text;
    EXPECT_EQ(EnQuoteAttribute(text), written) << text;
    TXMLElement root("R");
    root.AddChild("V", text);
    EXPECT_EQ(root.Value(), Lines({"<R>", "    <V>" + written + "</V>", "</R>"})) << text;
    TXMLStringSerializer serializer;
    serializer.WriteString("S", text);
    // Searched for and not compared whole, since the buffer also holds the line break after the
    // element.
    EXPECT_NE(serializer.Buffer().find("<S>" + written + "</S>"), std::string::npos) << serializer.Buffer();
  }
}

TEST(SystemXML, EscapesAtEveryPositionAndBesideTheirNeighbours) {
  // The escaped characters among their neighbouring codes ('%' '&' '\'', ';' '<' '=' '>'
  // '?', '!' '"' '#'), bytes of UTF-8 letters and blanks, at every position of texts that
  // are shorter and longer than a word of eight characters.
  const std::string alphabet = std::string("&<>\"%'!#;=?aZ 9") + "\xC3\xA9\x80\xFF\x01\xEF\xBF\xBE";
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 random(42);
  std::vector<std::string> texts = {"", "&", "<>", "\"", "abcdefg&", "abcdefgh&", "abcdefghijklmno>",
                                    "abcdefghijklmnop<", std::string(64, 'x') + "\""};
  for (int i = 0; i < 3000; ++i) {
    // Lengths run from 0 to 40, that is up to five words of eight characters, with and without a
    // remainder.
    std::string t(random() % 41, ' ');
    for (char& c : t) c = alphabet[random() % alphabet.size()];
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    // The slow model EscapedOneByOne gives the expected text; ASSERT stops at the first difference
    // instead of printing thousands.
    ASSERT_EQ(EnQuote(t), EscapedOneByOne(t, false)) << t;
    ASSERT_EQ(EnQuoteAttribute(t), EscapedOneByOne(t, true)) << t;
    // The element layout writes values that need no escape in one run: either way
    // the same text.
    TXMLElement root("R");
    root.AddChild("V", t);
    // The attribute value has 0, 1 or 2 characters, which moves the place where the text begins in
    // the output.
    root.AddChild("W a=\"" + std::string(t.size() % 3, 'q') + "\"", t);
    const std::string w = "    <W a=\"" + std::string(t.size() % 3, 'q') + "\"";
    // An element with no text has a form of its own, so the empty string cannot be expected as
    // <V></V>.
    const std::string v = t.empty() ? "    <V />" : "    <V>" + EscapedOneByOne(t, false) + "</V>";
    const std::string wl = t.empty() ? w + " />" : w + ">" + EscapedOneByOne(t, false) + "</W>";
    ASSERT_EQ(root.Value(), Lines({"<R>", v, wl, "</R>"})) << t;
  }
}

TEST(SystemXML, DeQuoteTable) {
  struct TCase {
    std::string In, Out;
  };
  const std::vector<TCase> cases = {
      {"a&lt;b&amp;c", "a<b&c"},
      {"&amp;lt;", "&lt;"},             // one level only
      {"&amp;amp;", "&amp;"},
      {"&quot;&apos;&gt;", "\"'>"},
      {"&#233;", "\xC3\xA9"},
      {"&#xE9;", "\xC3\xA9"},
      {"&#xe9;t&#xE9;", "\xC3\xA9t\xC3\xA9"},
      {"&#65;&#x42;", "AB"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#x20AC;", "\xE2\x82\xAC"},
      {"&amp;#233;", "&#233;"},          // an escaped reference stays a reference
      {"&#0;", "&#0;"},                  // code points XML does not allow stay as they are
      {"&#1;", "&#1;"},
      {"&#xD800;", "&#xD800;"},
      {"&#xFFFE;", "&#xFFFE;"},
      {"&#x110000;", "&#x110000;"},
      {"&#99999999999999;", "&#99999999999999;"},
      {"&#;", "&#;"},
      {"&#x;", "&#x;"},
      {"&#12", "&#12"},
      {"&#X41;", "&#X41;"},
      {"&#1a;", "&#1a;"},
      {"&unknown;", "&unknown;"},
      {"&", "&"},
      {"a & b", "a & b"},
      {"&lt", "&lt"},
      {"plain", "plain"},
      // Each named reference needs its whole name and its ";".
      {"&lt;&gt;&amp;&apos;&quot;", "<>&'\""},
      {"&&amp;&", "&&&"},
      {"&amp", "&amp"},
      {"&apos", "&apos"},
      {"&ap;", "&ap;"},
      {"&amq;", "&amq;"},
      {"&quo;", "&quo;"},
      {"&quote;", "&quote;"},
      {"&gt", "&gt"},
      {"&g;", "&g;"},
      {"&l;x", "&l;x"},
      {"&LT;", "&LT;"},
      {"x&gt;", "x>"},
      {"&#x41;&lt;", "A<"},
  };
  // DeQuote has no failure result: what is no complete, known reference to an allowed character
  // comes back as it went in. The hexadecimal mark must be a small x, so "&#X41;" stays, while the
  // digits may be of either case.
  for (const auto& c : cases) EXPECT_EQ(DeQuote(c.In), c.Out) << c.In;
}

// ---------------------------------------------------------------------------------------
// Element tree and lookup.

TEST(SystemXML, ConstructionTakesNameAndAttributeText) {
  // The constructor cuts the text at the first blank: "Item" is the name, the rest is read as
  // attributes. The two blanks between the first and second attribute count as one separator.
  TXMLElement e("Item xsi:type=\"xsd:string\"  xmlns=\"urn:a\" bare", nullptr, "data");
  EXPECT_EQ(e.ElementName, "Item");
  EXPECT_EQ(e.ElementData, "data");
  ASSERT_EQ(e.AttributesCount(), 3);
  EXPECT_EQ(e.GetProperty_AttributeByIndex(0)->AttributeName, "xsi:type");
  EXPECT_EQ(e.GetProperty_AttributeByIndex(0)->AttributeData, "xsd:string");
  EXPECT_TRUE(e.GetProperty_AttributeByIndex(0)->IsEncodingAttr());
  EXPECT_EQ(e.Attribute("xmlns"), "urn:a");
  EXPECT_EQ(e.Attribute("bare"), "");
  // The value of "bare" is the empty text, which says little by itself; the pointer is what shows
  // that the attribute is there.
  EXPECT_NE(e.GetProperty_AttributeByName("bare"), nullptr);
  // An index one past the last attribute gives null and no exception; callers that walk by index
  // may rely on that.
  EXPECT_EQ(e.GetProperty_AttributeByIndex(3), nullptr);

  TXMLAttributes attrs;
  attrs.SetValue("a=\"1\" b=2");
  // SetValue replaces the earlier attributes, so a and b are gone and c is the single one left.
  attrs.SetValue("c=\"3\"");
  ASSERT_EQ(attrs.Count(), 1);
  EXPECT_EQ(attrs.Items[0].AttributeName, "c");
}

TEST(SystemXML, ChildLookupRules) {
  TXMLElement root("Envelope");
  // Two children share the short name Body. An unqualified lookup has to give the one that comes
  // first in the document, while a prefix selects by the whole name.
  TXMLElement* body = root.AddChild("SOAP-ENV:Body");
  TXMLElement* other = root.AddChild("ns2:Body", "second");
  root.AddChild("Plain", "p");
  root.AddCommentSection("comment");
  struct TCase {
    std::string Name;
    TXMLElement* Expected;
  };
  const std::vector<TCase> cases = {
      {"Body", body},
      {"SOAP-ENV:Body", body},
      {"ns2:Body", other},
      {"soap:Body", nullptr},
      {"body", nullptr},
      {"Body xsi:type=\"x\"", body},
      {"Plain", root.ChildByIndex(2)},
      {"", nullptr},
      {"Envelope", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(root.Children(c.Name), c.Expected) << c.Name;
  EXPECT_EQ(root.GetProperty_ChildIndexed("Body", 1), other);
  EXPECT_EQ(root.GetProperty_ChildIndexed("Body", 2), nullptr);
  EXPECT_EQ(root.ChildCountByName("Body"), 2);
  EXPECT_EQ(root.ChildCountByName("SOAP-ENV:Body"), 1);
  // The comment is a child node as well and counts here, although no lookup by name above gives
  // it.
  EXPECT_EQ(root.ChildCount(), 4);
  // The first Body has no text of its own, so the answer is empty and the lookup does not go on to
  // ns2:Body with its "second".
  EXPECT_EQ(root.ChildData("Body"), "");
  EXPECT_EQ(root.ChildData("ns2:Body"), "second");
  EXPECT_EQ(root.ChildData("Missing"), "");
  EXPECT_EQ(body->Parent, &root);
  EXPECT_EQ(body->ShortName(), "Body");
  EXPECT_EQ(body->TagName(), "Body");

  // The first call finds Plain and changes its text in place; the second finds no New and appends
  // one, taking a="1" as its attribute. That is why the count goes from 4 to 5.
  root.SetProperty_ChildData("Plain", "changed");
  root.SetProperty_ChildData("New a=\"1\"", "n");
  EXPECT_EQ(root.ChildData("Plain"), "changed");
  ASSERT_NE(root.Children("New"), nullptr);
  EXPECT_EQ(root.Children("New")->Attribute("a"), "1");
  EXPECT_EQ(root.ChildCount(), 5);
}

TEST(SystemXML, LookupsOfLongAndPrefixedNames) {
  // Names of up to eight characters and longer, blanks and colons beyond the eighth.
  TXMLElement root("Root");
  // The lengths lie on both sides of 8 and 16, where comparing a name by whole words of characters
  // changes its course.
  const std::vector<std::string> names = {"A",           "Abcdefg",           "Abcdefgh",          "Abcdefghi",
                                          "Abcdefghijklmno", "Abcdefghijklmnop", "Abcdefghijklmnopq",
                                          "ns:Abcdefghijklmnopq", "longprefix:Named", "Abcdefgh:Xy"};
  std::vector<TXMLElement*> made;
  // The pointers are kept while further children are added and have to stay good; the table below
  // compares by identity, not by text.
  for (const std::string& n : names) made.push_back(root.AddChild(n, "v" + n));
  struct TCase {
    std::string Name;
    TXMLElement* Expected;
  };
  const std::vector<TCase> cases = {
      {"A", made[0]},
      {"Abcdefg", made[1]},
      {"Abcdefgh", made[2]},
      {"Abcdefghi", made[3]},
      {"Abcdefghijklmno", made[4]},
      {"Abcdefghijklmnop", made[5]},
      {"Abcdefghijklmnopq", made[6]},
      {"Abcdefghijklmnopq attribute=\"1\"", made[6]},
      {"Abcdefghijklmnop attribute=\"1\" other=\"2\"", made[5]},
      {"ns:Abcdefghijklmnopq", made[7]},
      {"Named", made[8]},
      {"longprefix:Named", made[8]},
      {"otherprefix:Named", nullptr},
      {"Xy", made[9]},
      {"Abcdefgh:Xy", made[9]},
      {"Abcdefghijklmnopr", nullptr},
      {"Bbcdefghijklmnopq", nullptr},
      {"Abcdefghijklmnopqr", nullptr},
      {"bcdefghijklmnopq", nullptr},
      {" Abcdefgh", nullptr},
  };
  // The last rows are near misses of the seventeen-character name: another last or first
  // character, one character more, the first one missing. Each has to give null.
  for (const auto& c : cases) EXPECT_EQ(root.Children(c.Name), c.Expected) << c.Name;
  // Writing under a name that holds attribute text beyond the eighth character.
  root.SetProperty_ChildData("Abcdefghijklmnop x=\"1\"", "changed");
  EXPECT_EQ(made[5]->ElementData, "changed");
  // The name is not found, so a child is appended; the blank after the twentieth character still
  // has to split the name from its attribute text.
  root.SetProperty_ChildData("Newnameofmanyletters x=\"1\"", "n");
  ASSERT_NE(root.Children("Newnameofmanyletters"), nullptr);
  EXPECT_EQ(root.Children("Newnameofmanyletters")->Attribute("x"), "1");
  root.SetProperty_ChildData("Newplainnameofmanyletters", "p");
  EXPECT_EQ(root.ChildByIndex(root.ChildCount() - 1)->ElementName, "Newplainnameofmanyletters");
  EXPECT_EQ(root.ChildByIndex(root.ChildCount() - 1)->AttributesCount(), 0);
  EXPECT_EQ(root.ChildByIndex(root.ChildCount() - 1)->Parent, &root);
}

TEST(SystemXML, TextOfManyChildrenUnlikeTheFirstOnes) {
  // The first children are short and the later ones long: the text is whole either way.
  for (const size_t count : {size_t(1), size_t(32), size_t(33), size_t(200)}) {
    TXMLDocument doc("Result");
    TXMLElement* records = doc.AddChild("Records");
    std::string expected;
    for (size_t i = 0; i < count; ++i) {
      // The first 32 records hold a single character and the later ones 300 and more, so a size
      // guessed from the first ones is far too small. With a count of 33 exactly one long record
      // follows, of 332 characters.
      const std::string data = i < 32 ? "s" : std::string(300 + i, static_cast<char>('a' + i % 26));
      TXMLElement* item = records->AddChild("item");
      item->AddChild("V", data);
      expected += "        <item>\r\n            <V>" + data + "</V>\r\n        </item>\r\n";
    }
    const std::string text = doc.Value();
    const std::string head = "<Records>\r\n";
    const size_t at = text.find(head);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(text.substr(at + head.size(), expected.size()), expected) << count;
    // What remains after the records has to be the two end tags and nothing else.
    EXPECT_EQ(text.substr(at + head.size() + expected.size()), "    </Records>\r\n</Result>\r\n") << count;
  }
}

TEST(SystemXML, AttributesSetAndClear) {
  TXMLElement e("A", nullptr, "text");
  e.SetProperty_Attribute("x", "1");
  e.SetProperty_Attribute("y", "2");
  // The name exists already, so its value is replaced and the count stays at two.
  e.SetProperty_Attribute("x", "3");
  EXPECT_EQ(e.AttributesCount(), 2);
  EXPECT_EQ(e.Attribute("x"), "3");
  e.AddChild("B");
  // Clear takes away children and attributes and leaves name and text. Code that refills an
  // element has to set the text itself.
  e.Clear();
  EXPECT_EQ(e.ChildCount(), 0);
  EXPECT_EQ(e.AttributesCount(), 0);
  EXPECT_EQ(e.ElementName, "A");
  EXPECT_EQ(e.ElementData, "text");
}

TEST(SystemXML, NewChildTakesEncodedFlag) {
  TXMLElement e("A");
  // The flag is taken over by a child at the moment it is made, so it is set before AddChild. It
  // also lets xsi:type into the text; without it, that attribute is left out, as the string test
  // further down shows.
  e.Encoded = true;
  TXMLElement* c = e.AddChild("B xsi:type=\"xsd:int\"", "5");
  EXPECT_TRUE(c->Encoded);
  EXPECT_EQ(e.Value(), Lines({"<A>", "    <B xsi:type=\"xsd:int\">5</B>", "</A>"}));
}

// ---------------------------------------------------------------------------------------
// Text layout.

TEST(SystemXML, SoapEnvelopeGoldenText) {
  // The document starts with the xsd and xsi namespace attributes, so the one set next is the
  // third. Too long for one line, they are wrapped with one level of indent.
  TXMLDocument doc("SOAP-ENV:Envelope");
  doc.SetProperty_Attribute("xmlns:SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/");
  TXMLElement* body = doc.AddChild("SOAP-ENV:Body");
  TXMLElement* get = body->AddChild("GetItem");
  get->WriteInteger("ID", 7);
  const std::string expected = Lines({
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>",
      "<SOAP-ENV:Envelope xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"",
      "    xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"",
      "    xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">",
      "    <SOAP-ENV:Body>",
      "        <GetItem>",
      "            <ID>7</ID>",
      "        </GetItem>",
      "    </SOAP-ENV:Body>",
      "</SOAP-ENV:Envelope>",
  });
  EXPECT_EQ(doc.Getproperty_Value(), expected);

  // And back.
  TXMLDocument read("Other");
  // The name "Other" and the document's own attributes give way to the parsed ones: three
  // attributes remain, not five or six. Writing the result again has to give the same text,
  // wrapping included.
  read.Setproperty_Value(expected);
  EXPECT_EQ(read.ElementName, "SOAP-ENV:Envelope");
  EXPECT_EQ(read.AttributesCount(), 3);
  EXPECT_EQ(read.Children("Body")->Children("GetItem")->ChildData("ID"), "7");
  EXPECT_EQ(read.Getproperty_Value(), expected);
}

TEST(SystemXML, AttributeWrappingAtEightyCharacters) {
  struct TCase {
    size_t ValueLength;
    bool Wrapped;
  };
  // (1 + n + 4) + (1 + 1 + 4) = n + 11 characters.
  for (const TCase& c : std::vector<TCase>{{69, false}, {70, true}, {5, false}}) {
    TXMLElement e("E");
    e.SetProperty_Attribute("a", std::string(c.ValueLength, 'x'));
    e.SetProperty_Attribute("b", "y");
    std::string a = "a=\"" + std::string(c.ValueLength, 'x') + "\"";
    // A value of 69 characters makes 80 and stays on one line; 70 makes 81 and moves b to a line
    // of its own.
    std::string expected =
        c.Wrapped ? Lines({"<E " + a, "    b=\"y\" />"}) : Lines({"<E " + a + " b=\"y\" />"});
    EXPECT_EQ(e.Value(), expected) << c.ValueLength;
  }
  // Wrapped attributes of a nested element are indented one level deeper than it.
  TXMLElement root("R");
  TXMLElement* e = root.AddChild("E", "t");
  // By the same count these take 5 + 40 + 4 and 6 + 40 + 4, together 99 characters, so the second
  // one is wrapped. It is indented by 8: 4 for E itself and 4 more for the wrapping.
  e->SetProperty_Attribute("first", std::string(40, 'f'));
  e->SetProperty_Attribute("second", std::string(40, 's'));
  EXPECT_EQ(root.Value(), Lines({"<R>", "    <E first=\"" + std::string(40, 'f') + "\"",
                                 "        second=\"" + std::string(40, 's') + "\">t</E>", "</R>"}));
}

TEST(SystemXML, ElementFormsOfTheLayout) {
  TXMLElement root("Root");
  root.AddChild("Empty");
  root.AddChild("Text", "a<b&c");
  // Text before children follows the start tag directly, and the first child begins a new line.
  // The parser drops the line break and the indent behind "lead", which is what lets this form
  // read back unchanged.
  TXMLElement* mixed = root.AddChild("Mixed", "lead");
  mixed->AddChild("Inner", "1");
  EXPECT_EQ(root.Value(), Lines({"<Root>", "    <Empty />", "    <Text>a&lt;b&amp;c</Text>", "    <Mixed>lead",
                                 "        <Inner>1</Inner>", "    </Mixed>", "</Root>"}));
  TXMLElement single("Only");
  EXPECT_EQ(single.Value(), Lines({"<Only />"}));

  // Text before child elements reads back unchanged.
  TXMLElement back;
  back.Setproperty_Value(root.Value());
  EXPECT_EQ(back.Children("Mixed")->ElementData, "lead");
  EXPECT_EQ(back.ChildData("Text"), "a<b&c");
  EXPECT_EQ(back.Value(), root.Value());
}

TEST(SystemXML, CommentAndCDataLayout) {
  TXMLElement root("Root");
  // The two line-break styles, CR LF here and bare LF in the CDATA below, both have to come out as
  // CR LF.
  root.AddCommentSection("line1\r\nline2");
  root.AddCDataSection("x<y\n\nz");
  root.AddChild("After", "1");
  EXPECT_EQ(root.Value(), Lines({"<Root>", "    <!--", "    line1", "    line2", "    -->", "    <![CDATA[",
                                 "    x<y", "", "    z", "    ]]>", "    <After>1</After>", "</Root>"}));

  // Read back: the nodes keep their kinds; CDATA is a node, not text.
  TXMLElement back;
  back.Setproperty_Value(root.Value());
  ASSERT_EQ(back.ChildCount(), 3);
  EXPECT_EQ(back.ChildByIndex(0)->NodeKind(), TXMLNodeKind::nkComment);
  EXPECT_EQ(back.ChildByIndex(1)->NodeKind(), TXMLNodeKind::nkCData);
  // The CDATA content stays in its node and does not join the text of the element around it.
  EXPECT_EQ(back.ElementData, "");
  // The indent added on writing becomes part of the comment's content when it is read. The line
  // break after the opening marker is stripped; the one before the closing marker stays, because
  // the four blanks behind it end the content.
  EXPECT_EQ(back.ChildByIndex(0)->ElementData, "    line1\r\n    line2\r\n    ");
  EXPECT_EQ(back.ChildByIndex(2)->ElementData, "1");

  // Content only.
  TXMLElement holder("H");
  auto* cdata = static_cast<TXMLCDataSection*>(holder.AddCDataSection("a\r\nb"));
  // With this set, the bare content is written, without markers and indent.
  cdata->SerializeContent = true;
  TXMLStringSerializer s;
  cdata->Serialize(s);
  // The content ends without a line break and so is still an unfinished line; without Flush its
  // last part would be missing from the buffer.
  s.Flush();
  EXPECT_EQ(s.Buffer(), "a\r\nb");
}

TEST(SystemXML, CDataAndCommentMarkerRemoval) {
  struct TCase {
    std::string Text;
    std::string Content;
  };
  // Removal works on the outermost characters alone. In the fifth case the content ends in blanks,
  // so its last line break stays; three CR LF pairs at an end lose one pair. References inside
  // CDATA are not decoded.
  const std::vector<TCase> cases = {
      {"<A><![CDATA[abc]]></A>", "abc"},
      {"<A><![CDATA[\r\n\r\nabc\r\n]]></A>", "abc"},
      {"<A><![CDATA[abc\r\n\r\n\r\n]]></A>", "abc\r\n\r\n"},  // at most two characters
      {"<A><![CDATA[abc\n]]></A>", "abc"},
      {"<A><![CDATA[\n  abc\n  ]]></A>", "  abc\r\n  "},
      {"<A><![CDATA[]]></A>", ""},
      {"<A><![CDATA[ a<b>&amp; ]]></A>", " a<b>&amp; "},
      {"<A><!---->\n</A>", ""},
      {"<A><!-- c --></A>", " c "},
  };
  for (const auto& c : cases) {
    TXMLElement e;
    e.Setproperty_Value(c.Text);
    ASSERT_EQ(e.ChildCount(), 1) << c.Text;
    EXPECT_EQ(e.ChildByIndex(0)->ElementData, c.Content) << c.Text;
    // The content must not be counted as the element's text as well, or it would be read twice.
    EXPECT_EQ(e.ElementData, "") << c.Text;
  }
}

TEST(SystemXML, ShortXMLTagWritesNoAttributes) {
  TXMLElement e("A x=\"1\"", nullptr, "t");
  TXMLStringSerializer s;
  s.ShortXMLTag = true;
  e.Serialize(s);
  EXPECT_EQ(s.Buffer(), Lines({"<A>t</A>"}));
}

// ---------------------------------------------------------------------------------------
// Parsing.

TEST(SystemXML, TextWhitespaceRules) {
  struct TCase {
    std::string Text;
    std::string Data;
  };
  // Blanks before a run of text go; blanks behind its last character stay if they are on the same
  // line, so "  hello " gives "hello ". A line break inside becomes CR LF, whatever its form. Line
  // breaks at the end go together with the blank lines after them.
  const std::vector<TCase> cases = {
      {"<A>  hello </A>", "hello "},
      {"<A>\t\r\n  hello</A>", "hello"},
      {"<A>line1\nline2</A>", "line1\r\nline2"},
      {"<A>line1\rline2</A>", "line1\r\nline2"},
      {"<A>line1\r\nline2</A>", "line1\r\nline2"},
      {"<A>\n    x  \n</A>", "x  "},
      {"<A>\n    x\n\n   \n</A>", "x"},
      {"<A>a<B/>b <B/> c</A>", "ab c"},
      {"<A>1 &lt; 2 &amp;&amp; &#233;</A>", "1 < 2 && \xC3\xA9"},
      {"<A>&amp;lt;</A>", "&lt;"},
      {"<A>x > y</A>", "x > y"},
      {"<A></A>", ""},
      {"<A/>", ""},
      {"<A><?pi here?>t<?x?></A>", "t"},
  };
  // A processing instruction or a child splits the text into runs, which are trimmed one by one
  // and then joined: "a", "b " and " c" give "ab c".
  for (const auto& c : cases) {
    TXMLElement e;
    e.Setproperty_Value(c.Text);
    EXPECT_EQ(e.ElementData, c.Data) << c.Text;
    EXPECT_EQ(e.ElementName, "A");
  }
}

// Element names and texts are kept inside the element up to a length and on the heap
// beyond it: around those lengths, built, written, parsed (plain, with references, in
// several runs around a child) and copied, each gives back the same name and text.
TEST(SystemXML, NamesAndTextsAroundTheirInlineLengths) {
  // Counts through 26 characters from `first`. From 'A' or 'a' these are letters; from 'k' they go
  // past 'z', and from the 22nd character on they are bytes above 127.
  auto text = [](size_t n, char first) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t.push_back(static_cast<char>(first + i % 26));
    return t;
  };
  // Taken from the types themselves, so the lengths tested below follow the inline room if it is
  // changed.
  const size_t nameCap = decltype(TXMLElement::ElementName)::cInlineCapacity;
  const size_t dataCap = decltype(TXMLElement::ElementData)::cInlineCapacity;
  for (size_t nameLength : {size_t(1), nameCap - 1, nameCap, nameCap + 1, size_t(100)}) {
    for (size_t dataLength : {size_t(0), size_t(1), dataCap - 1, dataCap, dataCap + 1, size_t(300)}) {
      SCOPED_TRACE(std::to_string(nameLength) + "/" + std::to_string(dataLength));
      const std::string name = text(nameLength, 'A');
      const std::string data = text(dataLength, 'a');
      TXMLElement root("Root");
      TXMLElement* built = root.AddChild(name, data);
      EXPECT_EQ(built->ElementName, name);
      EXPECT_EQ(built->ElementData, data);
      const std::string written = root.Value();
      // A text of length zero has the short form with " />", so it needs an expectation of its
      // own.
      EXPECT_EQ(written, dataLength == 0 ? Lines({"<Root>", "    <" + name + " />", "</Root>"})
                                         : Lines({"<Root>", "    <" + name + ">" + data + "</" + name + ">", "</Root>"}));
      TXMLElement parsed;
      parsed.Setproperty_Value(written);
      ASSERT_EQ(parsed.ChildCount(), 1);
      EXPECT_EQ(parsed.ChildByIndex(0)->ElementName, name);
      EXPECT_EQ(parsed.ChildByIndex(0)->ElementData, data);
      EXPECT_EQ(parsed.ChildData(name), data);
      EXPECT_EQ(parsed.Value(), written);

      // A reference costs five characters and gives one: the decoded text is one of the
      // lengths above, the written one longer.
      if (dataLength > 0) {
        std::string escaped = data;
        // One character in the middle is replaced, so decoding happens inside the text and not
        // just at an end. With a length of 1 the whole text is the reference.
        escaped.replace(dataLength / 2, 1, "&amp;");
        std::string decoded = data;
        decoded[dataLength / 2] = '&';
        TXMLElement withReference;
        withReference.Setproperty_Value("<Root><" + name + ">" + escaped + "</" + name + "></Root>");
        EXPECT_EQ(withReference.ChildByIndex(0)->ElementData, decoded);
        EXPECT_EQ(withReference.Value(),
                  Lines({"<Root>", "    <" + name + ">" + escaped + "</" + name + ">", "</Root>"}));
      }

      // Text in two runs, before and after a child: the runs are joined.
      const std::string second = text(dataLength + 5, 'k');
      TXMLElement runs;
      // The second run begins at the child's end tag. For longer data it holds bytes that are not
      // UTF-8; the parser keeps them, and the result is compared as stored, since writing would
      // replace them with U+FFFD.
      runs.Setproperty_Value("<" + name + ">" + data + "<B/>" + second + "</" + name + ">");
      EXPECT_EQ(runs.ElementName, name);
      EXPECT_EQ(runs.ElementData, data + second);

      // A renamed child with its text set again; the first tree keeps its own.
      TXMLElement other("Other");
      other.AddChild("X", data);
      // The renaming goes through the parent, and the lookup by the new name in the next step has
      // to find this child instead of appending another.
      other.RenameChild(0, name);
      other.SetProperty_ChildData(name, second);
      EXPECT_EQ(other.ChildByIndex(0)->ElementName, name);
      EXPECT_EQ(other.ChildData(name), second);
      // `built` belongs to another tree that was given the same text; it must not share storage
      // with the one just changed.
      EXPECT_EQ(built->ElementData, data);
    }
  }
}

TEST(SystemXML, AttributeValuesAreEscapedAndDecoded) {
  TXMLElement e("A");
  const std::string tricky = "say \"hi\" & <go> 'now'";
  // Single quotes need no escape, since the writer puts attribute values in double quotes.
  e.SetProperty_Attribute("q", tricky);
  const std::string text = e.Value();
  EXPECT_EQ(text, Lines({"<A q=\"say &quot;hi&quot; &amp; &lt;go&gt; 'now'\" />"}));
  TXMLElement back;
  back.Setproperty_Value(text);
  EXPECT_EQ(back.Attribute("q"), tricky);

  TXMLElement parsed;
  // Single quotes may enclose double ones, runs of blanks are kept, and a plain word needs no
  // quotes. "&amp;amp;" is decoded one level, to "&amp;".
  parsed.Setproperty_Value("<A one=\"a b  c\" two='x \"y\"' four=\"&#xE9;&amp;amp;\" five=plain/>");
  EXPECT_EQ(parsed.Attribute("one"), "a b  c");
  EXPECT_EQ(parsed.Attribute("two"), "x \"y\"");
  EXPECT_EQ(parsed.Attribute("four"), "\xC3\xA9&amp;");
  EXPECT_EQ(parsed.Attribute("five"), "plain");
  EXPECT_EQ(parsed.AttributesCount(), 4);
  // An unquoted value is accepted as a plain word, as with five=plain above; one that starts with
  // a reference is refused.
  EXPECT_THROW(TXMLElement().Setproperty_Value("<A three=&#233;/>"), EXMLParseError);
}

TEST(SystemXML, DocumentTakesParsedNameAttributesCharsetAndComments) {
  TXMLDocument doc("Expected");
  doc.Setproperty_Value(
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<!-- first -->\n<!--second\nline-->\n<Actual a=\"1\">x</Actual>");
  EXPECT_EQ(doc.ElementName, "Actual");
  EXPECT_EQ(doc.AttributesCount(), 1);  // the parsed attributes replace the namespace ones
  EXPECT_EQ(doc.Attribute("a"), "1");
  EXPECT_EQ(doc.Charset(), "ISO-8859-1");
  ASSERT_EQ(doc.FComments.size(), 2u);
  EXPECT_EQ(doc.FComments[0]->ElementData, " first ");
  EXPECT_EQ(doc.FComments[1]->ElementData, "second\r\nline");
  // The comments stand before the root element, so they go to FComments and are not children.
  EXPECT_EQ(doc.ChildCount(), 0);
  // The declared encoding is written back. The comments follow it in their order, each with its
  // markers on lines of their own, and without indent because they stand at the top level.
  EXPECT_EQ(doc.Value(), Lines({"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "<!--", " first ", "-->", "<!--",
                                "second", "line", "-->", "<Actual a=\"1\">x</Actual>"}));

  doc.Clear();
  // Clear on a document also drops the leading comments, besides the children and attributes that
  // it drops on an element.
  EXPECT_TRUE(doc.FComments.empty());
  EXPECT_EQ(doc.AttributesCount(), 0);

  // A tag without attributes keeps the document's own.
  TXMLDocument keep("K");
  // The parsed name is taken even so, but with no attributes in the tag there is nothing to
  // replace the two namespace attributes.
  keep.Setproperty_Value("<Other/>");
  EXPECT_EQ(keep.ElementName, "Other");
  EXPECT_EQ(keep.Attribute("xmlns:xsd"), cXMLSchemaNamespace);
  EXPECT_EQ(keep.Attribute("xmlns:xsi"), cXMLSchemaInstanceNamespace);
}

TEST(SystemXML, DeclaredEncodingMustBeAPlainName) {
  TXMLDocument doc("D");
  doc.Setproperty_Value("<?xml version='1.0' encoding='x\"?><evil/>'?><D/>");
  // The value in single quotes holds a quote and markup that would end the declaration if it were
  // written back. It is not taken, and the default stays.
  EXPECT_EQ(doc.Charset(), "utf-8");
  // The expected declaration is 38 characters long; the comparison is confined to it.
  EXPECT_EQ(doc.Value().substr(0, 38), "<?xml version=\"1.0\" encoding=\"utf-8\"?>");
}

TEST(SystemXML, ByteOrderMarksAreSkipped) {
  // Marks with zero bytes are built with an explicit length, since a plain literal would end at
  // the first zero. The last entry, no mark at all, is the control case.
  const std::vector<std::string> boms = {
      std::string("\xEF\xBB\xBF"), std::string("\xFF\xFE\x00\x00", 4), std::string("\x00\x00\xFE\xFF", 4),
      std::string("\xFF\xFE"),     std::string("\xFE\xFF"),           std::string(),
  };
  for (const auto& bom : boms) {
    TXMLDocument doc("D");
    // The mark is passed over and nothing more: the text behind it is made of single bytes each
    // time, even after a mark that announces wider characters.
    doc.Setproperty_Value(bom + "<?xml version=\"1.0\"?><A>1</A>");
    EXPECT_EQ(doc.ElementName, "A") << bom.size();
    EXPECT_EQ(doc.ElementData, "1") << bom.size();
  }
  // FF FE begins two different marks. Followed by two zero bytes it is the one of four bytes,
  // followed by anything else the one of two, so the longer has to be tried first. An incomplete
  // mark has length 0.
  EXPECT_EQ(ByteOrderMarkLength(std::string("\xFF\xFE\x00\x00", 4)), 4u);
  EXPECT_EQ(ByteOrderMarkLength(std::string("\xFF\xFE\x41\x00", 4)), 2u);
  EXPECT_EQ(ByteOrderMarkLength("\xEF\xBB"), 0u);
}

TEST(SystemXML, ParsingAppendsAfterExistingChildren) {
  TXMLElement e("X");
  e.AddChild("Old", "1");
  // Setting the text of an element does not clear it first. A caller that wants the parsed
  // children alone has to call Clear before.
  e.Setproperty_Value("<X><New>2</New></X>");
  ASSERT_EQ(e.ChildCount(), 2);
  EXPECT_EQ(e.ChildByIndex(0)->ElementName, "Old");
  EXPECT_EQ(e.ChildByIndex(1)->ElementName, "New");
  EXPECT_EQ(e.ChildByIndex(1)->Parent, &e);
}

TEST(SystemXML, ParseErrorMessages) {
  struct TCase {
    std::string Text;
    std::string Message;
  };
  // The reader's token for the end of the text; it appears in messages where something else was
  // expected.
  const std::string eof = "\x1A";
  const std::vector<TCase> cases = {
      {"<A>\n<1/>\n</A>", "XML Parse error ( Identifier expected. ) in line : 1:\r\n<<<1/>>>"},
      {"<1/>", "XML Parse error ( Identifier expected. ) in line : 0:\r\n<<<1/>>>"},
      {"<A 1=\"x\"/>", "XML Parse error ( identifier expected. ) in line : 0:\r\n<<<A 1=\"x\"/>>>"},
      {"<A b \"x\"/>", "XML Parse error ( expected \"=\" ) in line : 0:\r\n<<<A b \"x\"/>>>"},
      {"<A></B>", "XML Parse error ( expecting \"A\" but found \"B\" ) in line : 0:\r\n<<<A></B>>>"},
      {"", "XML Parse error ( expecting \"<\" but found \"" + eof + "\" ) in line : 0:\r\n<<>>"},
      {"hello", "XML Parse error ( expecting \"<\" but found \"hello\" ) in line : 0:\r\n<<hello>>"},
      {"<A>\r\n  <B>\r\n", "XML Parse error ( expecting \"</\" but found \"" + eof + "\" ) in line : 1:\r\n<<  <B>>>"},
      {"<A>\n\n  </A  x>", "XML Parse error ( expecting \">\" but found \"x\" ) in line : 2:\r\n<<  </A  x>>>"},
  };
  // The whole message is compared, since its wording, line number and quoted line are what a
  // caller gets to see.
  for (const auto& c : cases) EXPECT_EQ(ParseErrorOf(c.Text), c.Message) << c.Text;
}

TEST(SystemXML, ParseErrorGoesToTheDebugOutput) {
  TSinkGuard sink;
  EXPECT_THROW(TXMLElement().Setproperty_Value("<1/>"), EXMLParseError);
  ASSERT_FALSE(gDebugLines.empty());
  // The last captured entry is compared and not the number of entries, so other debug output
  // before it does no harm.
  EXPECT_EQ(gDebugLines.back(), "XML Parse error ( Identifier expected. ) in line : 0:\r\n<<<1/>>>");
}

TEST(SystemXML, MalformedInputRaisesParseError) {
  // The texts end inside each kind of construct, lack a name or a quote, close the wrong element,
  // or have no root at all. A DOCTYPE is refused as well.
  std::vector<std::string> inputs = {
      "",
      "   \r\n  ",
      "<",
      "<A",
      "<A>",
      "<A><B></A>",
      "<A b=",
      "<A b=>",
      "<A b=\"unterminated/>",
      "<A b='x>text</A>",
      "<!-- unterminated",
      "<A><!-- unterminated",
      "<A><![CDATA[ unterminated",
      "<?xml version",
      "<?xml version=\"1.0\"?>",
      "</A>",
      "<A></A",
      "<A></>",
      "<!DOCTYPE x><x/>",
      "<A/ >",
      "<A =\"1\"/>",
      "<A><B/><C></A>",
      "<A>\x1A</A",
      "<:>",
      "<A><</A>",
      std::string("<A>\0</A", 7),
  };
  for (const auto& text : inputs) {
    TXMLDocument doc("D");
    // A text that parses fails the test, and so does an exception of another type: callers catch
    // EXMLParseError.
    EXPECT_THROW(doc.Setproperty_Value(text), EXMLParseError) << text;
  }
}

TEST(SystemXML, NestingDepthIsCapped) {
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<a>";
    for (int i = 0; i < depth; ++i) s += "</a>";
    return s;
  };
  TXMLElement ok;
  // Exactly the limit is accepted, and one level more is refused below. The outermost element
  // counts as a level, so one child is seen from here.
  ok.Setproperty_Value(nested(cMaxXMLNestingDepth));
  EXPECT_EQ(ok.ChildCount(), 1);
  TXMLElement deep;
  EXPECT_THROW(deep.Setproperty_Value(nested(cMaxXMLNestingDepth + 1)), EXMLParseError);
  TXMLElement veryDeep;
  EXPECT_THROW(veryDeep.Setproperty_Value(std::string(200000, '<')), EXMLParseError);
  std::string opens;
  for (int i = 0; i < 100000; ++i) opens += "<a>";
  // Tags that are opened and not closed would reach 100000 levels; the limit has to stop the
  // parser long before. The same element is used again after the failed parse above.
  EXPECT_THROW(veryDeep.Setproperty_Value(opens), EXMLParseError);
}

TEST(SystemXML, TruncatedAndMutatedTextNeverCrashes) {
  TXMLDocument doc("Root");
  doc.AddCommentSection("c");
  TXMLElement* a = doc.AddChild("a:Item x=\"1\" y='2'", "t&amp;");
  // "]] >" with a blank does not end a CDATA section, so the base text starts out valid; single
  // edits can turn it into a real end marker.
  a->AddCDataSection("cdata ]] > text");
  a->AddChild("Sub", "v");
  doc.AddChild("Empty");
  const std::string text = doc.Value();
  // Cuts the text after each length from 0 on, so the end of the input falls inside every
  // construct it holds.
  for (size_t n = 0; n < text.size(); ++n) {
    TXMLDocument d("R");
    try {
      d.Setproperty_Value(std::string_view(text).substr(0, n));
    } catch (const EXMLParseError&) {
    }
  }
  std::mt19937 rng(12345);
  const std::string alphabet = "<>/=\"'?!-[]&;# \r\naAxX:_1";
  for (int round = 0; round < 3000; ++round) {
    std::string m = text;
    int edits = 1 + static_cast<int>(rng() % 4);
    // One to four characters are replaced, not inserted, from an alphabet that consists mostly of
    // markup characters. The fixed seed repeats the same 3000 texts.
    for (int k = 0; k < edits; ++k) m[rng() % m.size()] = alphabet[rng() % alphabet.size()];
    TXMLDocument d("R");
    try {
      // Both a parsed tree, which is then also written, and an EXMLParseError are fine here; an
      // exception of another type fails the test.
      d.Setproperty_Value(m);
      (void)d.Value();
    } catch (const EXMLParseError&) {
    }
  }
  SUCCEED();
}

// ---------------------------------------------------------------------------------------
// Element form of values.

TEST(SystemXML, ElementFormOfStrings) {
  TXMLElement e("Obj");
  e.WriteString("Note", "a<b&c");
  e.WriteString("Nil", NilString);
  // The xmlns attribute is written and xsi:type is not, since the element is not marked Encoded.
  e.WriteString("UserID xsi:type=\"xsd:string\" xmlns=\"urn:u\"", "u1");
  EXPECT_EQ(e.ChildData("Note"), "a<b&c");
  EXPECT_EQ(e.Children("Nil"), nullptr);
  EXPECT_EQ(e.Value(), Lines({"<Obj>", "    <Note>a&lt;b&amp;c</Note>", "    <UserID xmlns=\"urn:u\">u1</UserID>",
                              "</Obj>"}));
  EXPECT_TRUE(e.ChildExist("Note"));
  EXPECT_FALSE(e.ChildExist("Nil"));

  TXMLElement back;
  back.Setproperty_Value(e.Value());
  std::string s = "unchanged";
  back.ReadString("Note", s);
  EXPECT_EQ(s, "a<b&c");
  back.ReadString("Missing", s);
  // The earlier "a<b&c" is overwritten: for strings, a missing child reads as empty and is not
  // left at the caller's value.
  EXPECT_EQ(s, "");
  back.ReadString("UserID", s);
  EXPECT_EQ(s, "u1");
  // An escaped entity reference reads back as the reference.
  back.WriteString("Ref", "&lt;");
  TXMLElement again;
  again.Setproperty_Value(back.Value());
  again.ReadString("Ref", s);
  EXPECT_EQ(s, "&lt;");

  // "_listitem_" is the element itself.
  TXMLElement item("item");
  // The name sends the text into the element and makes no child; lists of strings rely on that for
  // their items.
  item.WriteString("_listitem_", "self");
  EXPECT_EQ(item.ElementData, "self");
  item.ReadString("_listitem_", s);
  EXPECT_EQ(s, "self");
  // A string holding the nil marker as text reads back as the marker.
  TXMLElement marker;
  // AddChild stores the marker as it is, whereas WriteString would have left the child out.
  marker.AddChild("S", NilString);
  marker.ReadString("S", s);
  EXPECT_EQ(s, NilString);
}

TEST(SystemXML, ObjectsThroughTheElementForm) {
  TXTHolder h;
  h.Title = "T";
  h.Sub = MakeItem("inner", 3);
  h.Sub->Flag = true;
  // The milliseconds are there to show that the text carries three decimals, 42 becoming ".042",
  // and that reading restores them.
  h.Sub->When = EncodeDateTime(2019, 8, 29, 13, 5, 7, 42);
  TXMLDocument doc("Holder");
  h.Serialize(doc);
  const std::string text = doc.Value();
  EXPECT_NE(text.find("<When>2019-08-29T13:05:07.042Z</When>"), std::string::npos) << text;

  TXMLDocument read("X");
  read.Setproperty_Value(text);
  TXTHolder back;
  back.Sub = std::make_unique<TXTItem>();
  // A value that differs from both the default and the written 3, so that reading has to replace
  // it to pass.
  back.Sub->Count = 99;
  back.DeSerialize(read);
  EXPECT_EQ(back.Title, "T");
  ASSERT_TRUE(back.Sub);
  EXPECT_EQ(back.Sub->Name, "inner");
  EXPECT_EQ(back.Sub->Count, 3);
  EXPECT_TRUE(back.Sub->Flag);
  EXPECT_DOUBLE_EQ(back.Sub->When, h.Sub->When);

  // Absent members keep their values.
  TXMLElement empty("Item");
  TXTItem item;
  item.Count = 42;
  item.DeSerialize(empty);
  // This holds for the number and the date. A string member is set to the empty text when its
  // child is missing, as the member walk tests show.
  EXPECT_EQ(item.Count, 42);
  EXPECT_EQ(item.When, 0);

  // No object: nothing written, nothing read.
  TXMLElement none("N");
  none.WriteObject("Sub", nullptr);
  none.ReadObject("Sub", nullptr);
  EXPECT_EQ(none.ChildCount(), 0);
}

TEST(SystemXML, PolymorphicObjects) {
  TXMLElement e("Root");
  TXTDerived d;
  d.Name = "n";
  d.Extra = "e";
  e.WritePolyObject("Value", &d);
  TXTItem plain;
  e.WritePolyObject("Plain", &plain);
  // The plain item's class is not registered, so it gets no xsi:type. When is nil in both objects
  // and does not appear.
  EXPECT_EQ(e.Value(), Lines({"<Root>", "    <Value xsi:type=\"DerivedType\">", "        <Name>n</Name>",
                              "        <Count>0</Count>", "        <Flag>false</Flag>", "        <Extra>e</Extra>",
                              "    </Value>", "    <Plain>", "        <Name />", "        <Count>0</Count>", "        <Flag>false</Flag>",
                              "    </Plain>", "</Root>"}));
  // When a type is added, attribute text in the given name is dropped and replaced by xsi:type;
  // for a class without a registered name the text comes back unchanged.
  EXPECT_EQ(TXMLElement::GetInstanceName("Value x=\"1\"", &d), "Value xsi:type=\"DerivedType\"");
  EXPECT_EQ(TXMLElement::GetInstanceName("Value x=\"1\"", &plain), "Value x=\"1\"");

  struct TCase {
    std::string Text;
    TSerializableClass Expected;
  };
  // The prefix of a type name is ignored. An unknown type, a known one that is not a TXTItem, no
  // type and no child at all lead to the base class that was asked for.
  const std::vector<TCase> cases = {
      {"<R><V xsi:type=\"ns1:DerivedType\"><Name>x</Name></V></R>", TXTDerived::StaticClassInfo()},
      {"<R><V xsi:type=\"DerivedType\"/></R>", TXTDerived::StaticClassInfo()},
      {"<R><V xsi:type=\"ns1:Unknown\"/></R>", TXTItem::StaticClassInfo()},
      {"<R><V xsi:type=\"OtherType\"/></R>", TXTItem::StaticClassInfo()},  // not a TXTItem: refused
      {"<R><V/></R>", TXTItem::StaticClassInfo()},
      {"<R/>", TXTItem::StaticClassInfo()},
  };
  for (const auto& c : cases) {
    TXMLElement r;
    r.Setproperty_Value(c.Text);
    std::unique_ptr<TSerializable> obj = r.ReadPolyObject("V", TXTItem::StaticClassInfo());
    // Even "<R/>", which has no V, gives an object: the class is then the base class and the
    // members stay at their defaults.
    ASSERT_TRUE(obj) << c.Text;
    EXPECT_EQ(obj->ClassInfo(), c.Expected) << c.Text;
  }
  TXMLElement r;
  r.Setproperty_Value(cases[0].Text);
  auto obj = r.ReadPolyObject("V", TXTItem::StaticClassInfo());
  EXPECT_EQ(static_cast<TXTItem*>(obj.get())->Name, "x");
  // Without a base class restriction the registered class is taken.
  TXMLElement other;
  other.Setproperty_Value("<V xsi:type=\"OtherType\"/>");
  EXPECT_EQ(other.GetObjectClass(nullptr), TXTOther::StaticClassInfo());
  // With TSerializable as the base, "OtherType" passes the check that refused it for TXTItem.
  EXPECT_EQ(other.GetObjectClass(TSerializable::StaticClassInfo()), TXTOther::StaticClassInfo());
}

TEST(SystemXML, EncodedArrays) {
  TXMLElement e("Root");
  TXTItemList list(true);
  e.WriteEncodedArray("Items", &list);
  EXPECT_EQ(e.Value(), Lines({"<Root>", "    <Items />", "</Root>"}));
  TXTItemList read(true);
  // Put in first so that a count of 0 shows the list was cleared, not just left alone.
  read.Add(MakeItem("old", 1).release());
  e.ReadEncodedArray("Items", &read);
  EXPECT_EQ(read.Count(), 0);

  list.Add(MakeItem("a", 1).release());
  list.Add(MakeItem("b", 2).release());
  TXMLElement* items = e.Children("Items");
  // The attribute and the child stand for what an earlier write left behind; the next write must
  // remove both before it adds its two items.
  items->SetProperty_Attribute("stale", "1");
  items->AddChild("Stale");
  e.WriteEncodedArray("Items", &list);
  ASSERT_EQ(items->ChildCount(), 2);
  EXPECT_EQ(items->AttributesCount(), 0);
  EXPECT_EQ(items->ChildByIndex(1)->ElementName, "item");
  EXPECT_EQ(items->ChildByIndex(1)->ChildData("Name"), "b");

  // Items are read by position, whatever their names.
  items->ChildByIndex(1)->ElementName = "other";
  e.ReadEncodedArray("Items", &read);
  ASSERT_EQ(read.Count(), 2);
  EXPECT_EQ(read[0]->Name, "a");
  EXPECT_EQ(read[1]->Count, 2);

  StringList strings;
  strings.Add("x<y");
  strings.Add("");
  e.WriteEncodedArray("Strings", &strings);
  EXPECT_EQ(e.Children("Strings")->Value(),
            Lines({"<Strings>", "    <item>x&lt;y</item>", "    <item />", "</Strings>"}));
  StringList back;
  back.Add("old");
  e.ReadEncodedArray("Strings", &back);
  ASSERT_EQ(back.Count(), 2);
  EXPECT_EQ(back[0], "x<y");
  EXPECT_EQ(back[1], "");

  PointerList pointers;
  int a = 0, b = 0;
  pointers.Add(&a);
  pointers.Add(&b);
  e.WriteEncodedArray("Pointers", &pointers);
  // Bare pointers have no text form, yet each one still gives an item, so the number of elements
  // equals the count of the list.
  EXPECT_EQ(e.Children("Pointers")->Value(), Lines({"<Pointers>", "    <item />", "    <item />", "</Pointers>"}));

  e.WriteEncodedArray("None", nullptr);
  // A null list returns before the element is looked up or made, which is why no child "None"
  // exists afterwards.
  e.ReadEncodedArray("None", nullptr);
  EXPECT_EQ(e.Children("None"), nullptr);

  // A list written as plain text is refused, not read as an empty list; an empty element,
  // or one of blanks only, is an empty list.
  TXMLElement text;
  text.Setproperty_Value("<Root><GUIDList> A-1 </GUIDList><Blank>\r\n  </Blank><Empty/></Root>");
  StringList guids;
  // The text has no element around it, so there is no item to read. Both readers of encoded lists
  // go through the same check.
  EXPECT_THROW(text.ReadEncodedArray("GUIDList", &guids), EConvertError);
  TStringList names;
  EXPECT_THROW(text.ReadEncodedStrings("GUIDList", names), EConvertError);
  for (const char* empty : {"Blank", "Empty"}) {
    // "old" has to vanish: an empty list element is a real answer and empties the list.
    guids.Add("old");
    text.ReadEncodedArray(empty, &guids);
    EXPECT_EQ(guids.Count(), 0) << empty;
  }
}

// A list element marked nil, under any prefix, is refused by every list reader, not read as
// a list sent empty (which an update takes as the word to delete every stored child); the
// same element without the mark, or marked not nil, is an empty list.
TEST(SystemXML, AListMarkedNilIsRefusedByEveryListReader) {
  // The prefix differs or is absent, and both spellings of true occur; the part after the colon
  // and the value decide.
  const char* const nils[] = {"<L xsi:nil=\"true\"/>", "<L xsi:nil=\"1\"></L>", "<L i:nil=\"true\"/>",
                              "<L nil=\"true\"/>"};
  for (const char* nil : nils) {
    TXMLElement e;
    e.Setproperty_Value(std::string("<Root>") + nil + "</Root>");
    StringList strings;
    EXPECT_THROW(e.ReadEncodedArray("L", &strings), EConvertError) << nil;
    // Sent has to stay false although the list was cleared before the refusal, or the caller would
    // take the failed read for an empty list.
    EXPECT_FALSE(strings.Sent) << nil;
    TXTItemList items(true);
    EXPECT_THROW(e.ReadList("L", &items), EConvertError) << nil;
    EXPECT_FALSE(items.Sent) << nil;
    EXPECT_THROW(e.ReadPolyList("L", &items), EConvertError) << nil;
    EXPECT_FALSE(items.Sent) << nil;
    try {
      // Called once more for its message, which has to name the element so that the sender can
      // find it.
      e.ReadEncodedArray("L", &strings);
    } catch (const EConvertError& error) {
      EXPECT_NE(std::string(error.what()).find("L is not a list"), std::string::npos) << error.what();
    }
  }
  for (const char* empty : {"<L/>", "<L xsi:nil=\"false\"/>"}) {
    TXMLElement e;
    e.Setproperty_Value(std::string("<Root>") + empty + "</Root>");
    StringList strings;
    e.ReadEncodedArray("L", &strings);
    // Here Sent is true with a count of 0, the pair that tells a list sent empty from one left
    // out.
    EXPECT_TRUE(strings.Sent) << empty;
    EXPECT_EQ(strings.Count(), 0) << empty;
  }
}

TEST(SystemXML, MembersOfLongNamesAndMembersOutsideAClassReference) {
  TXTLongNames obj;
  obj.AVeryLongMemberNameOfText = "text";
  obj.Short = 7;
  // The whole part counts days and .5 is half a day, hence noon on 2019-02-04 in the expected
  // text.
  obj.LastModifiedAtTheLatest = 43500.5;
  TXMLElement e("Root");
  obj.Serialize(e);
  EXPECT_EQ(e.Value(), Lines({"<Root>", "    <AVeryLongMemberNameOfText>text</AVeryLongMemberNameOfText>",
                              "    <ShortButWrittenUnderALongName>7</ShortButWrittenUnderALongName>",
                              "    <LastModifiedAtTheLatest>2019-02-04T12:00:00.000Z</LastModifiedAtTheLatest>",
                              "</Root>"}));
  TXTLongNames back;
  back.DeSerialize(e);
  EXPECT_EQ(back.AVeryLongMemberNameOfText, "text");
  EXPECT_EQ(back.Short, 7);
  EXPECT_EQ(back.LastModifiedAtTheLatest, 43500.5);

  // A member copied out of its class reference under another name goes by that name.
  TMember m = TXTLongNames::StaticClassInfo()->OwnMembers()[0];
  ASSERT_NE(m.NameText, nullptr);
  EXPECT_EQ(*m.NameText, "AVeryLongMemberNameOfText");
  m.Name = "AnotherNameLongerThanSixteen";
  // The pointer still leads to the old name text. It is cleared together with the change of Name,
  // so the two cannot disagree.
  m.NameText = nullptr;
  TXMLElement other("Other");
  SerializeMember(obj, m, other);
  EXPECT_EQ(other.ChildData("AnotherNameLongerThanSixteen"), "text");
  // The text is changed through the tree, so reading it back shows that DeSerializeMember also
  // looks under the new name and does not return what was written.
  other.SetProperty_ChildData("AnotherNameLongerThanSixteen", "changed");
  DeSerializeMember(back, m, other);
  EXPECT_EQ(back.AVeryLongMemberNameOfText, "changed");
}

TEST(SystemXML, ReadListLeavesObjectsItDoesNotOwnAlive) {
  TXMLElement e("Root");
  TXTItemList source(true);
  source.Add(MakeItem("a", 1).release());
  source.Add(MakeItem("b", 2).release());
  e.WriteList("Item", &source);
  e.AddChild("Other", "x");
  EXPECT_EQ(e.ChildCountByName("Item"), 2);

  for (bool poly : {false, true}) {
    // A list that does not own its objects: they belong to `owner` and stay alive.
    int destroyed = 0;
    // Declared after the counter and before the list: the list goes first when the block ends,
    // then the object, whose OnDestroy still finds the counter alive.
    auto keep = MakeItem("kept", 7);
    keep->OnDestroy = [&](TSerializable&) { ++destroyed; };
    TXTItemList view(false);
    view.Add(keep.get());
    if (poly) e.ReadPolyList("Item", &view);
    else e.ReadList("Item", &view);
    // Reading clears the list first. As the list does not own its object, that must only forget
    // the pointer.
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(keep->Name, "kept");
    ASSERT_EQ(view.Count(), 2);
    EXPECT_EQ(view[0]->Name, "a");
    EXPECT_EQ(view[1]->Count, 2);
    // The read objects were made by the reader and the list does not own them, so without this
    // call they would leak.
    view.FreeAll();  // the read objects are the caller's

    // A list that owns its objects destroys them.
    int ownedDestroyed = 0;
    TXTItemList owning(true);
    TXTItem* old = MakeItem("old", 0).release();
    old->OnDestroy = [&](TSerializable&) { ++ownedDestroyed; };
    owning.Add(old);
    if (poly) e.ReadPolyList("Item", &owning);
    else e.ReadList("Item", &owning);
    // One destruction, no more: the old object went when the list was cleared, and the two read
    // ones are alive in it.
    EXPECT_EQ(ownedDestroyed, 1);
    EXPECT_EQ(owning.Count(), 2);
  }
}

TEST(SystemXML, ShorterListsRemoveSurplusChildren) {
  for (std::string kind : {"list", "strings", "poly", "stringlist"}) {
    TXMLElement e("Root");
    e.AddChild("Before", "1");
    // Writes n items with the method under test into the same element, so that repeated calls meet
    // the children of the call before.
    auto write = [&](int n) {
      if (kind == "list" || kind == "poly") {
        TXTItemList l(true);
        for (int i = 0; i < n; ++i) l.Add(MakeItem("n" + std::to_string(i), i).release());
        if (kind == "list") e.WriteList("Item", &l);
        else e.WritePolyList("Item", &l);
      } else if (kind == "strings") {
        TStringList s;
        for (int i = 0; i < n; ++i) s.Add("s" + std::to_string(i));
        e.WriteStrings("Item", s);
      } else {
        StringList s;
        for (int i = 0; i < n; ++i) s.Add("s" + std::to_string(i));
        e.WriteList("Item", &s);
      }
    };
    write(3);
    // Added after the first write, so that it stands behind the items and shows whether removing
    // them touches a neighbour.
    e.AddChild("After", "2");
    EXPECT_EQ(e.ChildCountByName("Item"), 3) << kind;
    // The first Item is reused and the other two are removed, leaving Before, Item, After in their
    // old order.
    write(1);
    EXPECT_EQ(e.ChildCountByName("Item"), 1) << kind;
    EXPECT_EQ(e.ChildCount(), 3) << kind;
    EXPECT_EQ(e.ChildByIndex(0)->ElementName, "Before") << kind;
    EXPECT_EQ(e.ChildByIndex(2)->ElementName, "After") << kind;
    write(0);
    EXPECT_EQ(e.ChildCountByName("Item"), 0) << kind;
    EXPECT_EQ(e.ChildCount(), 2) << kind;
  }
}

TEST(SystemXML, ListsOfRepeatedElements) {
  TXMLElement e("Root");
  StringList s;
  s.Add("one");
  s.Add("two");
  e.WriteList("Name", &s);
  EXPECT_EQ(e.Value(), Lines({"<Root>", "    <Name>one</Name>", "    <Name>two</Name>", "</Root>"}));
  StringList back;
  back.Add("old");
  e.ReadList("Name", &back);
  ASSERT_EQ(back.Count(), 2);
  EXPECT_EQ(back[1], "two");

  TStringList ts;
  ts.Add("a");
  ts.Add("b");
  TXMLElement r("R");
  r.WriteStrings("S", ts);
  // The encoded form puts one element around its items, while WriteStrings above repeats S itself.
  // That difference is why an empty encoded list can still be seen in the text.
  r.WriteEncodedStrings("E", ts);
  r.AddChild("E2");
  EXPECT_EQ(r.Value(), Lines({"<R>", "    <S>a</S>", "    <S>b</S>", "    <E>", "        <item>a</item>",
                              "        <item>b</item>", "    </E>", "    <E2 />", "</R>"}));
  TStringList out;
  out.Add("old");
  r.ReadStrings("S", out);
  EXPECT_EQ(out.Text(), "a\r\nb\r\n");
  r.ReadEncodedStrings("E", out);
  EXPECT_EQ(out.Text(), "a\r\nb\r\n");
  r.ReadEncodedStrings("Missing", out);
  // The two strings of the read before are gone: a missing element leaves an empty list, not the
  // old content.
  EXPECT_EQ(out.Count(), 0);
  r.ReadNames(out);
  EXPECT_EQ(out.Text(), "S\r\nS\r\nE\r\nE2\r\n");
  r.ReadNamesAndValues(out);
  // Only the element's own text follows the "=", so E shows nothing although it has items.
  EXPECT_EQ(out.Text(), "S=a\r\nS=b\r\nE=\r\nE2=\r\n");

  // Polymorphic lists carry xsi:type on registered classes.
  TXMLElement p("P");
  TXTItemList poly(true);
  auto* d = new TXTDerived;
  d->Extra = "x";
  poly.Add(d);
  poly.Add(MakeItem("plain", 1).release());
  p.WritePolyList("V", &poly);
  EXPECT_EQ(p.ChildByIndex(0)->Attribute("xsi:type"), "DerivedType");
  // The class of the second object is not registered, so nothing marks its element; on reading, it
  // falls back to the list's member class.
  EXPECT_EQ(p.ChildByIndex(1)->AttributesCount(), 0);
  TXMLElement p2;
  p2.Setproperty_Value(p.Value());
  TXTItemList polyBack(true);
  p2.ReadPolyList("V", &polyBack);
  ASSERT_EQ(polyBack.Count(), 2);
  EXPECT_EQ(polyBack[0]->ClassInfo(), TXTDerived::StaticClassInfo());
  EXPECT_EQ(static_cast<TXTDerived*>(polyBack[0])->Extra, "x");
  EXPECT_EQ(polyBack[1]->ClassInfo(), TXTItem::StaticClassInfo());
}

TEST(SystemXML, NilValuesAreLeftOut) {
  TXMLElement e("E");
  e.WriteInteger("I", NilInteger);
  // For dates, 0 is the nil value and is left out like the nil number and the nil boolean.
  e.WriteDateTime("D", 0);
  e.WriteBoolean("B", TBoolean::Nil());
  e.WriteInteger("J", -5);
  EXPECT_EQ(e.Value(), Lines({"<E>", "    <J>-5</J>", "</E>"}));
  int32_t i = 11;
  e.ReadInteger("I", i);
  // A missing number leaves the variable as it was, unlike a missing string.
  EXPECT_EQ(i, 11);
  e.ReadInteger("J", i);
  EXPECT_EQ(i, -5);
}

// ---------------------------------------------------------------------------------------
// Variant schema.

TEST(SystemXML, VariantSchema) {
  EXPECT_EQ(FindRegisteredSerializable("schema", TXTItem::StaticClassInfo()), TXMLVariantSchema::StaticClassInfo());
  // Type names are compared with their case: "Schema" is not known, and the class passed as the
  // second argument comes back.
  EXPECT_EQ(FindRegisteredSerializable("Schema", TXTItem::StaticClassInfo()), TXTItem::StaticClassInfo());

  TXMLVariantSchema v;
  EXPECT_EQ(v.XMLElement(), nullptr);
  v.SetXMLString("<Doc><A>1</A></Doc>");
  TXMLElement* tree = v.XMLElement();
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->ChildData("A"), "1");
  // The same pointer twice: the tree is parsed once and kept until the text is set again.
  EXPECT_EQ(v.XMLElement(), tree);
  v.SetXMLString("<Doc><A>2</A></Doc>");
  // New text has to replace the kept tree. The earlier `tree` pointer is not used from here on.
  EXPECT_EQ(v.XMLElement()->ChildData("A"), "2");

  // Into an element form nothing is written; into a text serializer the tree is.
  TXMLElement target("T");
  v.Serialize(target);
  EXPECT_EQ(target.ChildCount(), 0);
  TXMLStringSerializer s;
  v.Serialize(s);
  EXPECT_EQ(s.Buffer(), Lines({"<Doc>", "    <A>2</A>", "</Doc>"}));

  // Reading from an element form captures that element's XML.
  TXMLElement source("Fragment");
  source.AddChild("B", "x");
  TXMLVariantSchema r;
  r.DeSerialize(source);
  EXPECT_EQ(r.XMLString(), Lines({"<Fragment>", "    <B>x</B>", "</Fragment>"}));

  auto copy = v.Clone();
  EXPECT_EQ(static_cast<TXMLVariantSchema*>(copy.get())->XMLString(), v.XMLString());

  TXMLVariantSchema bad;
  // Setting bad text raises nothing yet; the parse, and with it the error, comes when the tree is
  // asked for.
  bad.SetXMLString("<A>");
  EXPECT_THROW(bad.XMLElement(), EXMLParseError);
}

// ---------------------------------------------------------------------------------------
// Streaming text serializer.

TEST(SystemXML, StreamingWrites) {
  TXMLStringSerializer s;
  s.WriteString("Note", "a<b");
  // No tree stands behind this writer, so a second value of the same name becomes a second element
  // and does not replace the first.
  s.WriteString("Note", "");
  // Indent counts levels, each of four blanks.
  s.Indent = 1;
  s.WriteString("Note x=\"1\"", "v");
  s.Indent = 0;
  EXPECT_EQ(s.Buffer(), Lines({"<Note>a&lt;b</Note>", "<Note />", "    <Note x=\"1\">v</Note>"}));

  TXMLStringSerializer o;
  TXTOther obj;
  obj.Name = "x";
  o.WriteObject("Obj", &obj);
  o.WriteObject("None", nullptr);
  EXPECT_EQ(o.Buffer(), Lines({"<Obj>", "    <Name>x</Name>", "</Obj>"}));

  TXMLStringSerializer l;
  TXTItemList list(true);
  list.Add(MakeItem("a", 1).release());
  list.Add(MakeItem("b", 2).release());
  l.WriteList("Item", &list);
  // The text form puts the items into an outer element of the same name, unlike WriteList on an
  // element. The nil date is written as its marker here, not left out.
  const std::string expected = Lines({"<Item>", "    <Item>", "        <Name>a</Name>", "        <Count>1</Count>",
                                      "        <Flag>false</Flag>", "        <When>\xFFNIL\xFF</When>", "    </Item>",
                                      "    <Item>", "        <Name>b</Name>", "        <Count>2</Count>",
                                      "        <Flag>false</Flag>", "        <When>\xFFNIL\xFF</When>", "    </Item>",
                                      "</Item>"});
  EXPECT_EQ(l.Buffer(), expected);

  TXMLStringSerializer st;
  TStringList strs;
  strs.Add("p");
  strs.Add("q");
  st.WriteStrings("S", strs);
  EXPECT_EQ(st.Buffer(), Lines({"<S>p</S>", "<S>q</S>"}));

  // Put and PutLn; a partial line needs Flush.
  TXMLStringSerializer p;
  p.Put("a");
  p.PutLn("b");
  p.PutLn("c");
  p.Put("tail");
  // Put collects a line and PutLn completes it, so "tail" is not in the buffer until Flush, which
  // adds no line break.
  EXPECT_EQ(p.Buffer(), "ab\r\nc\r\n");
  p.Flush();
  EXPECT_EQ(p.Buffer(), "ab\r\nc\r\ntail");
}

TEST(SystemXML, StreamingReadString) {
  struct TCase {
    std::string Text;
    std::string Name;
    std::string Result;  // "!" + message for an error
  };
  // The reader walks over elements until the name fits. It passes over elements with plain text,
  // but one with a child, as in the sixth case, is an error. CDATA counts as the string's text
  // here, unlike in the tree.
  const std::vector<TCase> cases = {
      {"<A>1</A><B>2</B>", "B", "2"},
      {"<?xml version=\"1.0\"?><!-- c --><A/><B> x &amp; y </B>", "B", "x & y "},
      {"<B/>", "B", ""},
      {"<B x=\"1\">v</B>", "B", "v"},
      {"<B><![CDATA[<raw>]]></B>", "B", "<raw>"},
      {"<A><C>1</C></A><B>2</B>", "B", "!XML Parse error ( Expected : </ ) in line : 0:\r\n<<<A><C>1</C></A><B>2</B>>>"},
      {"<A>1</A>\n<C>2</C>", "B",
       "!XML Parse error ( Reached EOF - Unable to find string tag name \"B\" ) in line : 1:\r\n<<<C>2</C>>>"},
      {"<B>1</C>", "B", "!XML Parse error ( Expected : B ) in line : 0:\r\n<<<B>1</C>>>"},
  };
  for (const auto& c : cases) {
    TXMLTextStreamReader r(c.Text);
    std::string s = "unchanged";
    try {
      r.ReadString(c.Name, s);
      EXPECT_EQ(s, c.Result) << c.Text;
    } catch (const EXMLParseError& e) {
      // The exclamation mark separates an expected error from an expected value, so a wrong
      // outcome of either kind fails the comparison.
      EXPECT_EQ("!" + e.Message(), c.Result) << c.Text;
    }
  }
}

TEST(SystemXML, StreamingReadObject) {
  TXTHolder h;
  h.Title = "t<";
  h.Sub = MakeItem("inner", 5);
  h.Sub->When = EncodeDateTime(2020, 1, 2, 3, 4, 5, 6);
  TXMLStringSerializer w;
  w.WriteObject("Holder", &h);
  const std::string text = "<?xml version=\"1.0\"?>\r\n<!-- note -->\r\n" + w.Buffer();

  TXMLTextStreamReader r(text);
  TXTHolder back;
  // The object for Sub has to be in place first, as the assertions below read through the pointer.
  back.Sub = std::make_unique<TXTItem>();
  r.ReadObject("Holder", &back);
  EXPECT_EQ(back.Title, "t<");
  EXPECT_EQ(back.Sub->Name, "inner");
  EXPECT_EQ(back.Sub->Count, 5);
  EXPECT_DOUBLE_EQ(back.Sub->When, h.Sub->When);

  TXMLTextStreamReader missing("<Other/>\n<!-- x -->\n<More a=\"1\"/>\n");
  try {
    missing.ReadObject("Holder", &back);
    ADD_FAILURE() << "no error";
  } catch (const EXMLParseError& e) {
    EXPECT_EQ(e.Message(),
              "XML Parse error ( Reached EOF - Unable to find object tag name \"Holder\" ) in line : 2:\r\n<<<More a=\"1\"/>>>");
  }

  // From a stream, starting at its position.
  TStringStream stream("junk<Obj><Name>s</Name></Obj>");
  // Position 4 is just behind "junk", which would be refused as text before the first tag if the
  // reader began at 0.
  stream.SetPosition(4);
  TXMLTextStreamReader fromStream(stream);
  TXTOther o;
  fromStream.ReadObject("Obj", &o);
  EXPECT_EQ(o.Name, "s");
}

TEST(SystemXML, TokenReaderOperations) {
  TXMLTextStreamReader s("<A x='1'>\n  text here  \n</A>");
  std::string t;
  s.GetToken(t);
  // Before the first Get there is no current token, and GetToken gives the empty text.
  EXPECT_EQ(t, "");
  std::vector<std::string> tokens;
  // Twelve is a bound against an endless loop; the eleventh token is the end mark and leaves the
  // loop.
  for (int i = 0; i < 12; ++i) {
    s.Get(t);
    tokens.push_back(t);
    if (s.AtEOF()) break;
  }
  // Quoted values keep their quotes as tokens. Text loses the blanks before it and the line break
  // after it, and keeps the two blanks at its end.
  EXPECT_EQ(tokens, (std::vector<std::string>{"<", "A", "x", "=", "'1'", ">", "text here  ", "</", "A", ">", "\x1A"}));
  s.Get(t);
  // Reading on at the end gives the end token again and does not fail.
  EXPECT_EQ(t, "\x1A");

  TXMLTextStreamReader r("<A>\r\n<B/>\r\n</A>");
  r.CheckToken("<");
  r.CheckToken("A");
  std::string line;
  EXPECT_FALSE(r.GetLine(line));
  EXPECT_EQ(line, "<A>");
  r.NextToken();  // "<" of B
  r.GetLn(line);
  EXPECT_EQ(line, "<B/>");
  try {
    r.CheckToken("x");
    ADD_FAILURE() << "no error";
  } catch (const EXMLParseError& e) {
    EXPECT_EQ(e.Message(), "XML Parse error ( Expected : x ) in line : 1:\r\n<<<B/>>>");
  }

  // A multi-line quoted value reads with CR LF; Peek gives the source text.
  TXMLTextStreamReader q("<A v=\"1\n2\"/>");
  // The fifth token, after "<", "A", "v" and "=", is the quoted value.
  for (int i = 0; i < 5; ++i) q.NextToken();
  EXPECT_EQ(q.Token(), "\"1\r\n2\"");
  q.Peek(t);
  EXPECT_EQ(t, "\"1\n2\"");
}

// ---------------------------------------------------------------------------------------
// Development monitor.

TEST(SystemXML, DebugOutput) {
  TSinkGuard sink;
  DebugOutExt(std::string(70000, 'm'));
  ASSERT_EQ(gDebugLines.size(), 1u);
  // 70000 characters are cut to 64512 and the notice is added after them. A text of exactly 64512,
  // checked next, passes whole.
  EXPECT_EQ(gDebugLines[0], std::string(64512, 'm') + "<!-- Message Too Large --!>");
  DebugOutExt(std::string(64512, 'k'));
  EXPECT_EQ(gDebugLines[1], std::string(64512, 'k'));

  gDebugLines.clear();
  AddToDebug_XML("req", "rep");
  ASSERT_EQ(gDebugLines.size(), 1u);
  EXPECT_EQ(gDebugLines[0], "XML~$!@$^req@@@@rep");

  gDebugLines.clear();
  TXMLElement a("A", nullptr, "1");
  TXMLElement b("B");
  AddToDebug_XML(&a, &b);
  ASSERT_EQ(gDebugLines.size(), 1u);
  EXPECT_EQ(gDebugLines[0], "XML~$!@$^<A>1</A>\r\n@@@@<B />\r\n");

  gDebugLines.clear();
  TXMLDocument doc("D");
  // Takes the two namespace attributes away, so the start tag is a plain <D>.
  doc.Clear();
  doc.AddChild("C", "x");
  DumpXML(doc);
  // The dump calls the sink once for each line and passes the line without its break.
  EXPECT_EQ(gDebugLines, (std::vector<std::string>{"<?xml version=\"1.0\" encoding=\"utf-8\"?>", "<D>",
                                                   "    <C>x</C>", "</D>"}));
}



// Children of the plain form (`<name>text</name>`, `<name />`) are read by a shorter path
// than other elements: each element, read as a child, must come out as the general parser
// makes it when it reads the same element on its own, and text that it refuses must be
// refused as a child too.
TEST(SystemXML, PlainChildrenParseAsTheGeneralParser) {
  const std::vector<std::string> starts = {"<N>", "<N >", "< N>", "<N\t\r\n>", "<N a=\"1\">", "<N a>"};
  const std::vector<std::string> texts = {"",          "x",         "  x  ",        "\r\n    x\r\n    ", "x\ny",
                                          "x\r\n\r\n", "a &amp; b", "x > y",        "&#233;&bogus;",    "<!--c-->",
                                          "<![CDATA[z]]>", "<?p?>t",  "t<B/>",        "<B>b</B>",         "\t",
                                          "a longer text of some words & more",     "0123456789abcdef\r\n",
                                          "long text, then blanks    \r\n        "};
  const std::vector<std::string> ends = {"</N>", "</N >", "</ N>", "</M>", "</N", "", "</N\r\n>", "</Nx>"};
  const std::vector<std::string> names = {"A", "ns:A", "a.b-c_d", "_1", "Description", "ns:AVeryLongElementTitle"};
  std::vector<std::string> snippets;
  for (const std::string& name : names) {
    auto named = [&name](std::string t) {
      // Puts the name in place of each N. None of the names may hold a capital N, or the loop
      // would find it again and not end.
      for (size_t at; (at = t.find('N')) != std::string::npos;) t.replace(at, 1, name);
      return t;
    };
    for (const char* self : {"<N/>", "<N />", "<N  \r\n/>", "<N/ >", "<N / >"}) snippets.push_back(named(self));
    for (const std::string& st : starts)
      for (const std::string& tx : texts)
        for (const std::string& en : ends) snippets.push_back(named(st) + tx + named(en));
  }
  int plain = 0;
  // There are 6 names with 5 self-closing forms and 6 * 18 * 8 combinations each, 5214 snippets in
  // all, valid and invalid mixed.
  for (const std::string& snippet : snippets) {
    TXMLElement alone;
    bool aloneOk = true;
    try {
      alone.Setproperty_Value(snippet);
    } catch (const EXMLParseError&) {
      aloneOk = false;
    }
    TXMLElement parent;
    bool childOk = true;
    try {
      // The sibling behind the snippet shows whether the child's reading stopped at the right
      // place: one character too many or too few would spoil After.
      parent.Setproperty_Value("<R>\r\n    " + snippet + "\r\n    <After>1</After>\r\n</R>");
    } catch (const EXMLParseError&) {
      childOk = false;
    }
    ASSERT_EQ(childOk, aloneOk) << snippet;
    if (!aloneOk) continue;
    ++plain;
    ASSERT_EQ(parent.ChildCount(), 2) << snippet;
    TXMLElement* child = parent.ChildByIndex(0);
    EXPECT_EQ(child->ElementName, alone.ElementName) << snippet;
    EXPECT_EQ(child->ElementData, alone.ElementData) << snippet;
    EXPECT_EQ(child->Parent, &parent) << snippet;
    EXPECT_EQ(child->Value(), alone.Value()) << snippet;
    EXPECT_EQ(parent.ChildByIndex(1)->ElementData, "1") << snippet;
  }
  // Makes sure that the comparisons above really ran; if both parsers refused everything, the loop
  // would pass without checking anything.
  EXPECT_GT(plain, 100);
}


// Names are read a block of characters at a time: every byte ends a name or belongs to it
// by the same rule (letters, digits, "_", "-", ".", ":" and the bytes of 128 and above),
// wherever it stands in the name, wherever the name stands in the text, and also among the
// last characters of the text.
TEST(SystemXML, EveryByteEndsANameOrBelongsToItAtEveryPosition) {
  auto isNameChar = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':' || c >= 128;
  };
  int named = 0, ended = 0;
  for (int b = 1; b < 256; ++b) {
    const char c = static_cast<char>(b);
    for (size_t at : {size_t(1), size_t(7), size_t(15), size_t(16), size_t(17), size_t(31)}) {
      // The tested position always has two more characters behind it, so a name that goes on too
      // far or stops early is noticed.
      std::string name(at + 3, 'n');
      for (size_t k = 0; k < name.size(); ++k) name[k] = "aZ_9.-:x"[k % 8];
      name[0] = 'N';
      name[at] = c;
      for (size_t indent : {size_t(0), size_t(5), size_t(13)}) {
        const std::string pad(indent, ' ');
        // With no tail the end tag lies among the last characters of the text, where a whole block
        // can no longer be read.
        for (const char* tail : {"", "\r\n"}) {
          const std::string text = "<R>" + pad + "<" + name + ">x</" + name + "></R>" + tail;
          TXMLElement e;
          bool ok = true;
          try {
            e.Setproperty_Value(text);
          } catch (const EXMLParseError&) {
            ok = false;
          }
          if (isNameChar(static_cast<unsigned char>(c))) {
            ASSERT_TRUE(ok) << b << " at " << at;
            ASSERT_EQ(e.ChildCount(), 1);
            EXPECT_EQ(e.ChildByIndex(0)->ElementName, name) << b << " at " << at;
            EXPECT_EQ(e.ChildByIndex(0)->ElementData, "x");
            ++named;
          } else {
            // The name ends before the byte: what follows is refused or read as something
            // else, never as part of the name.
            if (ok && e.ChildCount() > 0) {
              // If the text parses at all, the name consists of the characters before the byte and
              // nothing else.
              EXPECT_EQ(e.ChildByIndex(0)->ElementName, name.substr(0, at)) << b;
            }
            ++ended;
          }
        }
      }
    }
  }
  // There are 52 letters, 10 digits, 4 signs and 128 high bytes, 194 in all, each at 6 positions,
  // 3 indents and 2 tails: 6984 checks. The other 61 bytes give 2196.
  EXPECT_EQ(named, (26 * 2 + 10 + 4 + 128) * 6 * 3 * 2);
  EXPECT_EQ(ended, (255 - (26 * 2 + 10 + 4 + 128)) * 6 * 3 * 2);
}

// Texts are read a block of characters at a time: a reference, a line break or the end of
// the text at any position of a text of any length up to three blocks, with the text at
// any offset of the source and also at its very end, gives the same text.
TEST(SystemXML, TextStopsAtEveryPositionOfTheirBlocks) {
  int checked = 0;
  for (size_t length = 1; length <= 48; ++length) {
    for (size_t at = 0; at < length; ++at) {
      std::string plain;
      for (size_t k = 0; k < length; ++k) plain.push_back(static_cast<char>('a' + k % 26));
      struct TStop {
        std::string Put, Read;
      };
      // What is written and what is read differ in length for most of these; "&bad;" and ">" are
      // stops that turn out to be ordinary text.
      for (const TStop& stop : {TStop{"&lt;", "<"}, TStop{"&#233;", "\xC3\xA9"}, TStop{"&bad;", "&bad;"},
                                TStop{"\n", "\r\n"}, TStop{"\r", "\r\n"}, TStop{">", ">"}}) {
        std::string source = plain, expected = plain;
        // One character gives way to the stop, so the stop itself begins at `at`. With a length of
        // 1 a line break is the whole text, and the expectation becomes empty.
        source.replace(at, 1, stop.Put);
        expected.replace(at, 1, stop.Read);
        // Blanks before a text are not part of it; a line break at its end ends it.
        if (stop.Read == "\r\n" && at == 0) expected.erase(0, 2);
        else if (stop.Read == "\r\n" && at + 1 == length) expected.resize(expected.size() - 2);
        for (size_t indent : {size_t(0), size_t(3), size_t(11)}) {
          const std::string child = std::string(indent, ' ') + "<T>" + source + "</T>";
          TXMLElement e;
          e.Setproperty_Value("<R>" + child + "</R>");
          ASSERT_EQ(e.ChildCount(), 1) << source;
          EXPECT_EQ(e.ChildByIndex(0)->ElementData, expected) << length << "/" << at << ": " << source;
          TXMLElement alone;
          alone.Setproperty_Value("<T>" + source + "</T>");
          // The same element as root goes through the general reading and has to give the same
          // text as the child.
          EXPECT_EQ(alone.ElementData, expected) << source;
          ++checked;
        }
      }
    }
  }
  // 1176 pairs of length and position, 6 stops and 3 indents make 21168 checks, so no loop was cut
  // short.
  EXPECT_EQ(checked, 48 * 49 / 2 * 6 * 3);
}

// A text of a megabyte with references spread through it, under a long name and deep in
// the tree, is read whole and written back as it was read.
TEST(SystemXML, BigTextWithReferencesDeepInTheTree) {
  std::string source, expected;
  for (int i = 0; i < 20000; ++i) {
    const std::string word = "word" + std::to_string(i) + " ";
    source += word;
    expected += word;
    if (i % 7 == 0) {
      // Seventeen source characters stand for five bytes of text, so the decoded text is shorter
      // than its source and its size cannot be taken from there.
      source += "&lt;&amp;&#x20AC;";
      expected += "<&\xE2\x82\xAC";
    }
  }
  ASSERT_GT(source.size(), size_t(200000));
  const std::string name = "ns:" + std::string(70, 'L');
  std::string open, close;
  for (int depth = 0; depth < 200; ++depth) {
    open += "<D" + std::to_string(depth) + ">";
    // New end tags go in front, since the last opened element has to be closed first.
    close = "</D" + std::to_string(depth) + ">" + close;
  }
  TXMLElement e;
  e.Setproperty_Value(open + "<" + name + ">" + source + "</" + name + ">" + close);
  const TXMLElement* at = &e;
  // Starts at 1 because `e` is itself D0; after the loop `at` is D199, whose one child holds the
  // text.
  for (int depth = 1; depth < 200; ++depth) {
    ASSERT_EQ(at->ChildCount(), 1);
    at = at->ChildByIndex(0);
    ASSERT_EQ(at->ElementName, "D" + std::to_string(depth));
  }
  ASSERT_EQ(at->ChildCount(), 1);
  const TXMLElement* big = at->ChildByIndex(0);
  EXPECT_EQ(big->ElementName, name);
  EXPECT_EQ(big->ElementData.size(), expected.size());
  EXPECT_EQ(big->ElementData, expected);
  TXMLElement again;
  again.Setproperty_Value(e.Value());
  EXPECT_EQ(again.Value(), e.Value());
}

// Texts of many thousand children, one after the other on one thread and inside an
// element that is being read, each give every child to its own parent.
TEST(SystemXML, ManyChildrenReadOneTextAfterAnother) {
  auto children = [](int n, const char* name) {
    std::string t;
    for (int i = 0; i < n; ++i) t += std::string("<") + name + ">" + std::to_string(i) + "</" + name + ">\r\n";
    return t;
  };
  // Large, tiny and large again: what a big parse leaves behind on the thread must not end up in a
  // later one.
  for (int n : {20000, 10, 9000, 30000}) {
    TXMLElement e;
    // Inner is read while the children of R are still being gathered, so the two sets have to be
    // kept apart. It comes last and is child number n.
    e.Setproperty_Value("<R>" + children(n, "C") + "<Inner>" + children(n / 2, "D") + "</Inner></R>");
    ASSERT_EQ(e.ChildCount(), n + 1);
    EXPECT_EQ(e.ChildByIndex(n - 1)->ElementData, std::to_string(n - 1));
    const TXMLElement* inner = e.ChildByIndex(n);
    ASSERT_EQ(inner->ChildCount(), n / 2);
    EXPECT_EQ(inner->ChildByIndex(n / 2 - 1)->ElementData, std::to_string(n / 2 - 1));
    EXPECT_EQ(inner->ChildByIndex(0)->Parent, inner);
  }
}

// Names and texts of every length up to past their inline room, assigned and appended
// from other texts and from parts of themselves, hold what a std::string would.
TEST(SystemXML, InlineNamesAndTextsOfEveryLengthAndFromThemselves) {
  for (size_t length = 0; length <= 80; ++length) {
    std::string model;
    // The 90 characters from '!' to 'z' include "<" and "&", which does no harm here as nothing is
    // parsed. There is no zero byte, so strlen below can measure the text.
    for (size_t k = 0; k < length; ++k) model.push_back(static_cast<char>('!' + k % 90));
    for (size_t from = 0; from <= length; from += (length > 20 ? 3 : 1)) {
      TXMLElement e("E");
      e.ElementData = model;
      e.ElementName = model;
      ASSERT_EQ(e.ElementData, model);
      ASSERT_EQ(e.ElementName, model);
      const std::string part = model.substr(from);
      // The source is a view into the string that is being assigned, so both ranges overlap. A
      // storage that frees or overwrites its characters before copying would fail here.
      e.ElementData = e.ElementData.view().substr(from);
      e.ElementName = e.ElementName.view().substr(from);
      EXPECT_EQ(e.ElementData, part) << length << "/" << from;
      EXPECT_EQ(e.ElementName, part) << length << "/" << from;
      EXPECT_EQ(std::strlen(e.ElementData.c_str()), part.size());
      // Appending from itself may need more room in the middle of the operation; the view must
      // still be read from the old characters.
      e.ElementData.append(e.ElementData.view().substr(0, part.size() / 2));
      EXPECT_EQ(e.ElementData, part + part.substr(0, part.size() / 2)) << length << "/" << from;
    }
  }
}

// An end tag must repeat the start tag's name exactly: a name of any length that differs
// in any one character, or is longer or shorter, is refused, also when the end tag is
// among the last characters of the text.
TEST(SystemXML, EndTagNameMustMatchAtEveryPosition) {
  int checked = 0;
  for (size_t length = 1; length <= 20; ++length) {
    std::string name(length, 'a');
    for (size_t k = 0; k < length; ++k) name[k] = static_cast<char>('a' + k % 26);
    // For a length of 1 the shortened name is empty, and the end tag becomes "</>".
    std::vector<std::string> wrong = {name + "b", name.substr(0, length - 1)};
    for (size_t k = 0; k < length; ++k) {
      std::string w = name;
      // The names are made of small letters, so a capital Z is a difference at each position.
      w[k] = 'Z';
      wrong.push_back(w);
    }
    for (const char* tail : {"", "\r\n                    "}) {
      TXMLElement good;
      good.Setproperty_Value("<R><" + name + ">x</" + name + "></R>" + tail);
      ASSERT_EQ(good.ChildCount(), 1) << name;
      EXPECT_EQ(good.ChildByIndex(0)->ElementName, name);
      EXPECT_EQ(good.ChildByIndex(0)->ElementData, "x");
      for (const std::string& w : wrong) {
        const std::string text = "<R><" + name + ">x</" + w + "></R>" + tail;
        EXPECT_THROW(TXMLElement().Setproperty_Value(text), EXMLParseError) << text;
        ++checked;
      }
    }
  }
  // A name of length n has n + 2 wrong forms. Over the lengths 1 to 20 that makes 250, and two
  // tails double it to 500.
  EXPECT_EQ(checked, 2 * (20 * 2 + 20 * 21 / 2));
}

// A parse that fails keeps the children read up to the error, each under its parent, as
// they were read; the next parse on the same thread starts clean.
TEST(SystemXML, FailedParseKeepsWhatWasRead) {
  TXMLElement e;
  // </F> closes nothing that is open: at that moment R, B and D are unfinished, and each has
  // children or text that must be kept.
  EXPECT_THROW(e.Setproperty_Value("<R><A>1</A><!--c--><B><C>2</C><D>three<E/></F></B></R>"), EXMLParseError);
  EXPECT_EQ(e.ElementName, "R");
  ASSERT_EQ(e.ChildCount(), 3);
  EXPECT_EQ(e.ChildByIndex(0)->ElementName, "A");
  EXPECT_EQ(e.ChildByIndex(1)->NodeKind(), TXMLNodeKind::nkComment);
  TXMLElement* b = e.ChildByIndex(2);
  // B was still open at the error. It hangs in the tree with its parent set all the same, so the
  // partial result can be walked as usual.
  EXPECT_EQ(b->ElementName, "B");
  EXPECT_EQ(b->Parent, &e);
  ASSERT_EQ(b->ChildCount(), 2);
  EXPECT_EQ(b->ChildByIndex(0)->ElementData, "2");
  TXMLElement* d = b->ChildByIndex(1);
  EXPECT_EQ(d->ElementName, "D");
  EXPECT_EQ(d->ElementData, "three");
  ASSERT_EQ(d->ChildCount(), 1);
  EXPECT_EQ(d->ChildByIndex(0)->ElementName, "E");

  TXMLElement next;
  next.Setproperty_Value("<S><T>1</T><U><V/></U></S>");
  ASSERT_EQ(next.ChildCount(), 2);
  EXPECT_EQ(next.ChildByIndex(0)->ElementName, "T");
  EXPECT_EQ(next.ChildByIndex(1)->ChildCount(), 1);
  // Nothing of the failed text may appear here, neither as a child nor in the layout.
  EXPECT_EQ(next.Value(), "<S>\r\n    <T>1</T>\r\n    <U>\r\n        <V />\r\n    </U>\r\n</S>\r\n");
}

// A plain string serializer takes the written lines straight into its buffer; one of a
// descendant class goes through PutLine. Both must hold the same text and leave the same
// unfinished line.
TEST(SystemXML, StringSerializerHoldsWhatItsLinesWouldHold) {
  // Adds nothing to its base. Being another class is what sends the lines through PutLine.
  class TLineByLine : public TXMLStringSerializer {};
  struct TCase {
    std::string What;
    std::function<void(TXMLStringSerializer&)> Write;
  };
  auto tree = [] {
    auto e = std::make_unique<TXMLElement>("Root a=\"1\" b=\"two\"");
    e->AddChild("Child", "x < y");
    e->AddChild("Empty");
    TXMLElement* deep = e->AddChild("Deep");
    deep->AddChild("ns:Leaf", "&");
    deep->AddCommentSection("note\r\nsecond line");
    deep->AddCDataSection("raw <data>\r\nline two");
    return e;
  };
  const std::vector<TCase> cases = {
      {"tree", [&](TXMLStringSerializer& s) { tree()->Serialize(s); }},
      {"after a partial line", [&](TXMLStringSerializer& s) {
         s.Put("partial ");
         // The tree's first line has to join the waiting "partial ", giving one line, while "tail"
         // stays unfinished after the last.
         tree()->Serialize(s);
         s.Put("tail");
       }},
      {"content of CDATA ends without a line break", [](TXMLStringSerializer& s) {
         TXMLCDataSection c(nullptr, "one\r\ntwo");
         c.SerializeContent = true;
         s.Put(">");
         c.Serialize(s);
       }},
      {"document with comments", [&](TXMLStringSerializer& s) {
         TXMLDocument d("Doc");
         d.FComments.push_back(std::make_unique<TXmlCommentSection>(&d, "lead"));
         // AppendChild takes over the tree, which makes it a child of the document below the
         // leading comment.
         d.AppendChild(tree());
         d.Serialize(s);
       }},
      {"indented and encoded", [&](TXMLStringSerializer& s) {
         s.Indent = 2;
         s.Encoded = true;
         tree()->Serialize(s);
         s.PutLn("after");
       }},
      {"attributes alone", [&](TXMLStringSerializer& s) {
         TXMLAttributes a;
         a.SetValue("x=\"1\" y=\"2\"");
         a.Serialize(s);
       }},
  };
  for (const TCase& c : cases) {
    TXMLStringSerializer direct;
    TLineByLine lines;
    c.Write(direct);
    c.Write(lines);
    EXPECT_EQ(direct.Buffer(), lines.Buffer()) << c.What;
    // OutBuf holds the unfinished line and is compared before Flush empties it; two equal buffers
    // alone would not show a difference there.
    EXPECT_EQ(direct.OutBuf, lines.OutBuf) << c.What;
    direct.Flush();
    lines.Flush();
    EXPECT_EQ(direct.Buffer(), lines.Buffer()) << c.What;
    // Two empty buffers would be equal as well, so the case has to have written something.
    EXPECT_FALSE(direct.Buffer().empty()) << c.What;
  }
}

// ---------------------------------------------------------------------------------------
// Children by name on elements large enough to be indexed: every answer must be the one
// of a plain scan in document order, whatever was added, deleted or renamed before.

namespace {

// The lookup rule written out directly: the name's first word; with ":" the whole element
// name, otherwise the part after the element name's first ":".
std::vector<TXMLElement*> ScanChildren(const TXMLElement& e, std::string_view name) {
  std::vector<TXMLElement*> out;
  std::string_view key = name.substr(0, name.find(' '));
  // An empty name finds nothing; without this it would match nodes whose short name is empty.
  if (key.empty()) return out;
  const bool qualified = key.find(':') != std::string_view::npos;
  for (const auto& c : e.Nodes())
    if ((qualified ? c->ElementName.str() : c->ShortName()) == key) out.push_back(c.get());
  return out;
}

void ExpectLookupsAsScan(const TXMLElement& e, const std::string& when) {
  // Includes names that must not be found: "b:Item" has a colon and is compared with whole names,
  // so it does not match "a:b:Item", though that is the part after its first colon.
  static const char* const kKeys[] = {"Item", "ns:Item", "x:Item", "Other", "ns:Other", "Missing", "",
                                      "Item attr=\"1\"", "b:Item", "a:b:Item", "Tail", "Item7"};
  for (const char* key : kKeys) {
    const std::vector<TXMLElement*> expected = ScanChildren(e, key);
    EXPECT_EQ(e.Children(key), expected.empty() ? nullptr : expected.front()) << when << " / " << key;
    EXPECT_EQ(e.ChildCountByName(key), static_cast<int>(expected.size())) << when << " / " << key;
    // Goes one step past the last match, where the answer has to be null.
    for (size_t i = 0; i <= expected.size(); ++i)
      EXPECT_EQ(e.GetProperty_ChildIndexed(key, static_cast<int>(i)), i < expected.size() ? expected[i] : nullptr)
          << when << " / " << key << " #" << i;
  }
}

}  // namespace

TEST(SystemXML, IndexedChildLookupFollowsTheScanRule) {
  TXMLElement e("Root");
  // Eight more than the threshold, so the element stays large enough for an index after the few
  // deletions below.
  const size_t many = TXMLElement::cChildIndexThreshold + 8;
  for (size_t i = 0; i < many; ++i) {
    // Mixes repeated names, prefixed ones, names that occur once, comments and a name with two
    // colons in a fixed cycle.
    switch (i % 6) {
      case 0: e.AddChild("Item", std::to_string(i)); break;
      case 1: e.AddChild("ns:Item", std::to_string(i)); break;
      case 2: e.AddChild("Other" + std::to_string(i)); break;
      case 3: e.AddCommentSection("c"); break;
      case 4: e.AddChild("a:b:Item"); break;
      default: e.AddChild("Item" + std::to_string(i)); break;
    }
  }
  ExpectLookupsAsScan(e, "built");

  struct TStep {
    std::string What;
    std::function<void(TXMLElement&)> Do;
  };
  // The steps run one after the other on one element, so their order matters: once the first Item
  // is deleted, child 0 is the first ns:Item that the renaming means. One step lets a child change
  // its own name by parsing.
  const std::vector<TStep> steps = {
      {"delete the first Item", [](TXMLElement& x) { x.DeleteChild(0); }},
      {"append Other", [](TXMLElement& x) { x.AddChild("Other", "new"); }},
      {"append ns:Other", [](TXMLElement& x) { x.AddChild("ns:Other"); }},
      {"append an element", [](TXMLElement& x) { x.AppendChild(std::make_unique<TXMLElement>("x:Item")); }},
      {"rename the first ns:Item", [](TXMLElement& x) { x.RenameChild(0, "Tail"); }},
      {"rename a child to Item", [](TXMLElement& x) { x.RenameChild(x.ChildCount() - 1, "Item"); }},
      {"set data of a new name", [](TXMLElement& x) { x.SetProperty_ChildData("Item7", "seven"); }},
      {"a child parsed under another name", [](TXMLElement& x) { x.ChildByIndex(2)->SetValue("<Other>p</Other>"); }},
      {"delete from the middle", [](TXMLElement& x) { x.DeleteChild(x.ChildCount() / 2); }},
      {"parse more children", [](TXMLElement& x) { x.SetValue("<Root><Item>p1</Item><ns:Other/></Root>"); }},
      {"clear and refill", [many](TXMLElement& x) {
         x.Clear();
         for (size_t i = 0; i < many; ++i) x.AddChild(i % 2 ? "Other" : "ns:Item");
       }},
  };
  for (const TStep& step : steps) {
    step.Do(e);
    // Compared after each step: an index made by the earlier lookups has to follow the edit or be
    // made anew.
    ExpectLookupsAsScan(e, step.What);
  }
}

TEST(SystemXML, DuplicateNameGivesTheFirstAfterInsertsAndDeletes) {
  TXMLElement e("Root");
  // Enough children that the first lookup below makes the index, and every Dup is added behind
  // them.
  const int many = static_cast<int>(TXMLElement::cChildIndexThreshold) + 4;
  for (int i = 0; i < many; ++i) e.AddChild("Filler" + std::to_string(i));
  TXMLElement* first = e.AddChild("Dup", "first");
  e.AddChild("Dup", "second");
  ASSERT_EQ(e.Children("Dup"), first);  // the lookup that indexes the children

  // Later children of the same name, and others, do not change the answer.
  for (int i = 0; i < 5; ++i) e.AddChild("Dup", "later" + std::to_string(i));
  e.AddChild("x:Dup", "prefixed");
  EXPECT_EQ(e.Children("Dup"), first);
  EXPECT_EQ(e.ChildData("Dup"), "first");
  // Two added first, five later ones and x:Dup, whose part after the prefix is Dup as well.
  EXPECT_EQ(e.ChildCountByName("Dup"), 8);

  // Deleting children before it keeps it first; deleting it makes the next one first.
  e.DeleteChild(0);
  e.DeleteChild(0);
  EXPECT_EQ(e.Children("Dup"), first);
  const int at = many - 2;
  // Two fillers in front are gone, so the first Dup has moved from position `many` to `many` - 2;
  // an index by position has to notice.
  ASSERT_EQ(e.ChildByIndex(at), first);
  e.DeleteChild(at);
  EXPECT_EQ(e.ChildData("Dup"), "second");
  EXPECT_EQ(e.ChildCountByName("Dup"), 7);
  // Seven matches are left, and number 6 is the last of them, x:Dup.
  EXPECT_EQ(e.GetProperty_ChildIndexed("Dup", 6)->ElementData, "prefixed");

  // A renamed earlier child becomes the first of the name.
  e.RenameChild(0, "Dup");
  EXPECT_EQ(e.Children("Dup"), e.ChildByIndex(0));
  EXPECT_EQ(e.ChildCountByName("Dup"), 8);
}

TEST(SystemXML, ConcurrentReadersOfOneTreeAgree) {
  TXMLElement e("Root");
  const int many = static_cast<int>(TXMLElement::cChildIndexThreshold) * 4;
  // Each name occurs twice, at i and at i + many / 2. The first one holds the text i, which is
  // what the threads check for.
  for (int i = 0; i < many; ++i) e.AddChild("Name" + std::to_string(i % (many / 2)), std::to_string(i));
  const TXMLElement& shared = e;
  std::vector<std::thread> readers;
  // Each thread counts in a slot of its own, so the counting needs no lock; the slots are read
  // after the threads are joined.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&shared, &wrong, t, many] {
      for (int i = 0; i < many / 2; ++i) {
        // No lookup has been made before the threads start, so whatever the first one sets up
        // behind the const element is set up under several readers at once.
        const TXMLElement* c = shared.Children("Name" + std::to_string(i));
        if (!c || c->ElementData != std::to_string(i) || shared.ChildCountByName("Name" + std::to_string(i)) != 2)
          ++wrong[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// ---------------------------------------------------------------------------------------
// Member walks: an object read from an element, or written into one, member by member.

namespace {

// What reading a TXTWalk's member gives by the lookup rule, each looked up on its own.
struct TWalkValues {
  // Everything is kept as text, the number too, so that what an object holds and what the lookups
  // give can be compared directly.
  std::string A, N, L, Note, B, C;
  bool operator==(const TWalkValues&) const = default;
};

// Lets a failed comparison print both sides by member.
std::ostream& operator<<(std::ostream& os, const TWalkValues& v) {
  return os << "A=" << v.A << " N=" << v.N << " L=" << v.L << " Note=" << v.Note << " B=" << v.B
            << " C=" << v.C;
}

std::string JoinMatches(const TXMLElement& e, std::string_view name) {
  std::string s;
  // Runs until the index finds no further match. Each text is closed with ";", so an empty element
  // still shows.
  for (int i = 0; const TXMLElement* c = e.GetProperty_ChildIndexed(name, i); ++i) s += c->ElementData.str() + ";";
  return s;
}

TWalkValues ByLookups(const TXMLElement& e) {
  TWalkValues v;
  v.A = e.ChildData("A");
  v.N = e.ChildData("N");
  v.L = JoinMatches(e, "L");
  // O is looked up first and Note below it, so a second O with another Note is ignored.
  if (const TXMLElement* o = e.Children("O")) v.Note = o->ChildData("Note");
  v.B = e.ChildData("B");
  v.C = e.ChildData("C");
  return v;
}

// An object to read into, with its object member in place (as made by its class).
std::unique_ptr<TXTWalk> NewWalk() {
  auto w = std::make_unique<TXTWalk>();
  w->O = std::make_unique<TXTEditor>();
  // A text that occurs in no source: a string member whose child is missing has to lose it.
  w->A = w->B = w->C = "old";
  return w;
}

TWalkValues OfObject(const TXTWalk& w) {
  TWalkValues v;
  v.A = w.A;
  // A zero counts as "no child", since a missing N leaves the member at 0. The texts used with
  // this function therefore must not hold an N of 0.
  v.N = w.N ? std::to_string(w.N) : "";
  for (int i = 0; i < w.L.Count(); ++i) v.L += w.L[i] + ";";
  if (w.O) v.Note = w.O->Note;
  v.B = w.B;
  v.C = w.C;
  return v;
}

}  // namespace

TEST(SystemXML, ClassesWithPlainDistinctMemberNames) {
  EXPECT_TRUE(TXTItem::StaticClassInfo()->PlainMemberNames());
  EXPECT_TRUE(TXTWalk::StaticClassInfo()->PlainMemberNames());
  EXPECT_TRUE(TXTDerived::StaticClassInfo()->PlainMemberNames());
  // False because of the colon in "x:A", and false below because the class and its parent both
  // have a member Name.
  EXPECT_FALSE(TXTQualifiedName::StaticClassInfo()->PlainMemberNames());
  EXPECT_FALSE(TXTHidesParent::StaticClassInfo()->PlainMemberNames());
}

TEST(SystemXML, ObjectsReadMemberByMemberFindTheFirstMatchInAnyOrder) {
  const std::vector<std::string> texts = {
      // as written
      "<R><A>a</A><N>1</N><L>l1</L><L>l2</L><O><Note>n</Note></O><B>b</B><C>c</C></R>",
      // reversed
      "<R><C>c</C><B>b</B><O><Note>n</Note></O><L>l2</L><L>l1</L><N>1</N><A>a</A></R>",
      // duplicates: the first counts
      "<R><A>a1</A><A>a2</A><N>1</N><N>2</N><B>b1</B><B>b2</B><C>c</C></R>",
      // an earlier member's name again after later members
      "<R><A>a</A><B>b</B><A>a2</A><N>1</N><C>c</C><B>b2</B><L>x</L></R>",
      // a later member's name before the first match of an earlier one
      "<R><B>early</B><A>a</A><N>1</N><B>b</B><C>c</C></R>",
      // prefixed names match; a name with two prefixes does not
      "<R><x:A>xa</x:A><A>a</A><y:B>yb</y:B><a:b:C>no</a:b:C><C>c</C></R>",
      "<R><a:b:A>no</a:b:A><ns:A>ns</ns:A><ns:L>1</ns:L><L>2</L><ns:L>3</ns:L></R>",
      // missing members, unknown children, comments and CDATA between them
      "<R><Z/><A>a</A><Q>q</Q><!-- c --><C>c</C><![CDATA[d]]></R>",
      "<R/>",
      // repeated elements interleaved with other members
      "<R><L>1</L><A>a</A><L>2</L><B>b</B><L>3</L><O/><L>4</L></R>",
      "<R><A>a</A><L>1</L><L>2</L><L>3</L><B>b</B><L>4</L><C>c</C></R>",
      // a member's run of elements followed by an earlier member's name
      "<R><A>a</A><N>5</N><L>1</L><L>2</L><A>late</A><O/><B>b</B><O><Note>second</Note></O><C>c</C></R>",
      // names that extend or shorten the members' names
      "<R><AA>x</AA><A>a</A><LL>y</LL><L>1</L><Bx:B>b</Bx:B><C:>no</C:><C>c</C></R>",
  };
  for (const std::string& text : texts) {
    TXMLElement e;
    e.SetValue(text);
    auto w = NewWalk();
    w->DeSerialize(e);
    // The expected values come from separate lookups on the same element, so the member-by-member
    // reading is held to the lookup rule and not to a hand-written table.
    EXPECT_EQ(OfObject(*w), ByLookups(e)) << text;
    // Read again from the same element.
    auto again = NewWalk();
    again->DeSerialize(e);
    EXPECT_EQ(OfObject(*again), ByLookups(e)) << text;
  }
}

TEST(SystemXML, ObjectsReadFromElementsOfManyChildren) {
  // More children than the index of names is made for, with repeats of every name.
  std::mt19937 rng(42);
  const char* names[] = {"A", "N", "L", "B", "C", "x:A", "y:B", "O", "Other", "a:b:C"};
  for (int round = 0; round < 40; ++round) {
    std::string text = "<R>";
    // Between the threshold and 23 above it, so each round is at or over the size for an index.
    const int count = static_cast<int>(TXMLElement::cChildIndexThreshold) + static_cast<int>(rng() % 24);
    for (int i = 0; i < count; ++i) {
      std::string name = names[rng() % std::size(names)];
      // The number i tells which of the repeated elements was read. N uses i + 1, because OfObject
      // shows a 0 as missing.
      if (name == "O") text += "<O><Note>" + std::to_string(i) + "</Note></O>";
      else if (name == "N") text += "<N>" + std::to_string(i + 1) + "</N>";
      else text += "<" + name + ">" + std::to_string(i) + "</" + name + ">";
    }
    text += "</R>";
    TXMLElement e;
    e.SetValue(text);
    auto w = NewWalk();
    w->DeSerialize(e);
    ASSERT_EQ(OfObject(*w), ByLookups(e)) << text;
  }
}

TEST(SystemXML, EditsWhileAnObjectIsReadAreSeenByTheMembersAfter) {
  // O's reading edits the element; B and C are read afterwards, from the edited element.
  const std::string text = "<R><A>a</A><N>1</N><L>1</L><O><Note>n</Note></O><B>b</B><C>c</C></R>";
  struct TCase {
    std::string What;
    std::function<void(TXMLElement&)> Edit;
  };
  const std::vector<TCase> cases = {
      {"rename the first child to B", [](TXMLElement& r) { r.RenameChild(0, "B"); }},
      {"rename the first child to a prefixed C", [](TXMLElement& r) { r.RenameChild(0, "p:C"); }},
      {"delete the first child", [](TXMLElement& r) { r.DeleteChild(0); }},
      {"delete B", [](TXMLElement& r) { r.DeleteChild(4); }},
      {"delete all but C", [](TXMLElement& r) {
         // The children are A, N, L, O, B and C, so five deletions leave C. One of them removes
         // the very element O is read from; the hook runs as the last act of that reading and does
         // not touch it again.
         for (int i = 0; i < 5; ++i) r.DeleteChild(0);
       }},
      {"append B", [](TXMLElement& r) { r.AddChild("B", "appended"); }},
      {"clear and add C", [](TXMLElement& r) {
         r.Clear();
         r.AddChild("C", "only");
       }},
      {"parse more children", [](TXMLElement& r) { r.SetValue("<R><B>parsed</B></R>"); }},
      {"remove surplus L", [](TXMLElement& r) {
         TStringList none;
         // Writing an empty list removes the L element that the walk has already passed.
         r.WriteStrings("L", none);
       }},
      {"set B's text", [](TXMLElement& r) { r.SetProperty_ChildData("B", "set"); }},
  };
  for (const TCase& c : cases) {
    TXMLElement e;
    e.SetValue(text);
    TXTEditor::Edit = c.Edit;
    auto w = NewWalk();
    w->DeSerialize(e);
    // The hook is shared by the class and the second use below sets its own, so it is cleared
    // before anything else reads a TXTEditor.
    TXTEditor::Edit = nullptr;
    EXPECT_EQ(w->A, "a") << c.What;
    EXPECT_EQ(w->O->Note, "n") << c.What;
    // The expectation is taken from the element after the edit: the text of the first B then, or
    // empty if there is none.
    EXPECT_EQ(w->B, e.ChildData("B")) << c.What;
    EXPECT_EQ(w->C, e.ChildData("C")) << c.What;
  }
}

TEST(SystemXML, ObjectsWrittenIntoEmptyAndFilledElementsGiveTheSameText) {
  std::vector<TXTWalk> objects(4);
  objects[0].A = "a";
  objects[0].N = 7;
  objects[0].L.Add("one");
  objects[0].L.Add("two");
  objects[0].O = std::make_unique<TXTEditor>();
  objects[0].O->Note = "n";
  objects[0].B = "b & <c>";
  // Nil differs from empty: A is not written at all here, while an empty string gives an element
  // such as <C />.
  objects[1].A = NilString;  // left out
  objects[1].C = "c";
  objects[2].L.Add("only");
  objects[2].O = std::make_unique<TXTEditor>();
  for (int i = 0; i < 40; ++i) objects[3].L.Add(std::to_string(i));
  objects[3].B = "b";
  for (TXTWalk& w : objects) {
    TXMLElement empty("R");
    w.Serialize(empty);
    // Written over a child that the walk does not know: the lookups scan.
    TXMLElement filled("R");
    filled.AddChild("Z");
    w.Serialize(filled);
    // Z has to go before the comparison, as it stands only in this tree.
    filled.DeleteChild(0);
    EXPECT_EQ(empty.Value(), filled.Value());
    // Written twice: the second write finds the first one's children.
    w.Serialize(empty);
    EXPECT_EQ(empty.Value(), filled.Value());
    auto back = NewWalk();
    back->DeSerialize(empty);
    TWalkValues expected = OfObject(w);
    // Nothing was written for the nil string, so it comes back as empty and not as nil.
    if (w.A == NilString) expected.A = "";
    if (!w.O) expected.Note = "";
    EXPECT_EQ(OfObject(*back), expected);
  }
  TXMLElement e("R");
  objects[0].Serialize(e);
  EXPECT_EQ(e.Value(), Lines({"<R>", "    <A>a</A>", "    <N>7</N>", "    <L>one</L>", "    <L>two</L>", "    <O>",
                              "        <Note>n</Note>", "    </O>", "    <B>b &amp; &lt;c&gt;</B>", "    <C />", "</R>"}));
}

TEST(SystemXML, ObjectWrittenOverAnElementOfItsNamesReplacesTheirText) {
  TXMLElement e("R");
  // The element already has some of the walk's names, in another order than the members: B comes
  // before L, and there is no A, N or C.
  e.AddChild("B", "old b");
  e.AddChild("L", "old 1");
  e.AddChild("L", "old 2");
  e.AddChild("L", "old 3");
  TXTWalk w;
  w.B = "new b";
  w.L.Add("new 1");
  w.Serialize(e);
  EXPECT_EQ(e.ChildCountByName("B"), 1);
  EXPECT_EQ(e.ChildData("B"), "new b");
  // One of the three old L elements is reused for the single new value and the two others are
  // removed.
  EXPECT_EQ(JoinMatches(e, "L"), "new 1;");
  // B is rewritten where it stood; members that had no element are added without moving it.
  EXPECT_EQ(e.ChildByIndex(0)->ElementName, "B");
}

// ---------------------------------------------------------------------------------------
// Typed values: the element gives its own text; a serializer that only reads and writes
// strings gets the same values.

namespace {

// Overrides the two string methods and nothing else, so the typed methods are the ones of
// TSerializer, working through strings. It refers to the element, which has to outlive it.
class TStringsOnly : public TSerializer {
 public:
  explicit TStringsOnly(TXMLElement& e) : E(e) {}
  void ReadString(const std::string& name, std::string& s) override { E.ReadString(name, s); }
  void WriteString(const std::string& name, const std::string& s) override { E.WriteString(name, s); }
  TXMLElement& E;
};

template <class T>
void ExpectSameRead(TXMLElement& e, TStringsOnly& strings, void (TSerializer::*read)(const std::string&, T&),
                    const std::string& what) {
  T direct{}, through{};
  // A start value that none of the texts stands for, so it can be seen whether a read that finds
  // nothing usable leaves the variable alone on both ways.
  if constexpr (std::is_arithmetic_v<T>) direct = through = T(99);
  (e.*read)("V", direct);
  (strings.*read)("V", through);
  // Bytes are compared, not values: two results that are not a number count as equal, and 0 and -0
  // as different.
  EXPECT_EQ(std::memcmp(&direct, &through, sizeof(T)), 0) << what;
}

}  // namespace

TEST(SystemXML, TypedValuesReadAndWrittenAsThroughStrings) {
  // No child, empty text, the nil marker and words are among them, and 2147483648 is one more than
  // a 32-bit integer can hold.
  const std::vector<std::optional<std::string>> texts = {
      std::nullopt, "", "12", "-3", "2147483648", NilString, "abc", "1.5", "-0.25e3", "True", "true", "1",
      "2017-09-22T06:00:00", "2017-09-22", "06:30:15.250", "12.3456", "99999999999"};
  for (const auto& text : texts) {
    TXMLElement e("E");
    // Would come out as a number if a typed read took the element's own text instead of looking
    // for the child.
    e.ElementData = "77";  // not the text of any child
    e.AddChild("Other", "x");
    if (text) e.AddChild("V", *text);
    TStringsOnly strings(e);
    const std::string what = text ? "\"" + *text + "\"" : "no child";
    ExpectSameRead<int32_t>(e, strings, &TSerializer::ReadInteger, what);
    ExpectSameRead<int64_t>(e, strings, &TSerializer::ReadInt64, what);
    ExpectSameRead<TBoolean>(e, strings, &TSerializer::ReadBoolean, what);
    ExpectSameRead<float>(e, strings, &TSerializer::ReadFloat, what);
    ExpectSameRead<double>(e, strings, &TSerializer::ReadDouble, what);
    ExpectSameRead<TDateTime>(e, strings, &TSerializer::ReadDateTime, what);
    ExpectSameRead<TDateTime>(e, strings, &TSerializer::ReadDate, what);
    ExpectSameRead<TDateTime>(e, strings, &TSerializer::ReadTime, what);
    ExpectSameRead<TCurrency>(e, strings, &TSerializer::ReadCurrency, what);
    // 7 is no position in the list of three names, so a read that finds no name shows by leaving
    // it. The names "abc", "True" and "12" also occur among the texts.
    uint8_t direct = 7, through = 7;
    e.ReadEnum("V", direct, "abc|True|12");
    strings.ReadEnum("V", through, "abc|True|12");
    EXPECT_EQ(direct, through) << what;
  }

  // Writes, nil values (left out) included.
  auto written = [](const std::function<void(TSerializer&)>& write) {
    TXMLElement direct("E"), through("E");
    TStringsOnly strings(through);
    write(direct);
    write(strings);
    EXPECT_EQ(direct.Value(), through.Value());
    return direct.Value();
  };
  written([](TSerializer& s) { s.WriteInteger("V", 42); });
  written([](TSerializer& s) { s.WriteInteger("V", NilInteger); });
  written([](TSerializer& s) { s.WriteInt64("V", -9000000000LL); });
  written([](TSerializer& s) { s.WriteBoolean("V", true); });
  written([](TSerializer& s) { s.WriteBoolean("V", TBoolean::Nil()); });
  written([](TSerializer& s) { s.WriteFloat("V", 0.5f); });
  written([](TSerializer& s) { s.WriteFloat("V", NilRealSingle); });
  written([](TSerializer& s) { s.WriteDouble("V", -1234.5625); });
  written([](TSerializer& s) { s.WriteDouble("V", NilReal); });
  written([](TSerializer& s) { s.WriteDateTime("V", 43000.25); });
  written([](TSerializer& s) { s.WriteDateTime("V", 0); });
  written([](TSerializer& s) { s.WriteDate("V", 43000.25); });
  written([](TSerializer& s) { s.WriteTime("V", 0.75); });
  written([](TSerializer& s) { s.WriteCurrency("V", TCurrency{123456}); });
  written([](TSerializer& s) { s.WriteEnum("V", 1, "a|b|c"); });
  // The list-item name has to put the number into the element itself on both ways, without making
  // a child.
  written([](TSerializer& s) { s.WriteInteger("_listitem_", 5); });
  // Over an existing child of the name: its text is replaced.
  EXPECT_EQ(written([](TSerializer& s) {
              s.WriteInteger("V", 1);
              s.WriteInteger("V", 2);
            }),
            Lines({"<E>", "    <V>2</V>", "</E>"}));
}

}  // namespace quarn

namespace quarn {

// A character reference to a character XML does not allow fails every parse of a text that
// holds one: in an element's text (on one line, over lines, beside other text and children),
// in an attribute, and in a string read by name; the walk of tags ends there. DeQuote alone
// still leaves such a reference as it stands. References XML allows stand for their
// characters everywhere.
TEST(SystemXML, CharacterReferencesToCharactersXMLForbidsFailTheParse) {
  // Control characters, surrogates, the two last code points of the first plane and numbers beyond
  // the largest code point. The one with twelve digits is plain U+FFFF behind zeros, and the long
  // decimal number must not wrap round to an allowed one.
  const std::vector<std::string> forbidden = {"&#xFFFF;", "&#xFFFE;", "&#0;",      "&#x0;",     "&#1;",
                                              "&#x1F;",   "&#x7;",    "&#xD800;",  "&#xDFFF;",  "&#x110000;",
                                              "&#99999999999999;",    "&#x00000000FFFF;"};
  for (const std::string& ref : forbidden) {
    SCOPED_TRACE(ref);
    for (const std::string& text : {"<A><B>x" + ref + "</B></A>", "<A>" + ref + "<B/></A>",
                                    "<A><B>line\r\n" + ref + "</B></A>", "<A><B q=\"" + ref + "\"/></A>",
                                    "<A><B>a &amp; " + ref + " b</B><C>c</C></A>"}) {
      TXMLElement element;
      try {
        element.Setproperty_Value(text);
        ADD_FAILURE() << "parsed: " << text;
      } catch (const EXMLParseError& e) {
        // The reason is looked for inside the message, since line number and source line differ
        // from text to text.
        EXPECT_NE(e.Message().find("a character reference to a character XML does not allow"), std::string::npos)
            << e.Message();
      }
    }
    // The element A is passed over without complaint; the error belongs to B, where the reference
    // stands.
    TXMLTextStreamReader reader("<A>1</A><B>x" + ref + "</B>");
    std::string s = "unchanged";
    EXPECT_THROW(reader.ReadString("B", s), EXMLParseError);
    for (const std::string& text : {"<A><B>x" + ref + "</B></A>", "<A><B>x\n" + ref + "</B></A>"}) {
      TXMLElementScan scan(text);
      ASSERT_TRUE(scan.NextStartTag({"B"}));
      std::string read = "unchanged";
      EXPECT_FALSE(scan.ReadText(1000, read)) << text;
      // The text read before the reference is not handed out: the string is emptied, not left at
      // "x" or "unchanged".
      EXPECT_EQ(read, "");
      // The scan does not go on behind the bad text, so a caller that ignores the failed read
      // still gets no further tags.
      EXPECT_FALSE(scan.Next()) << text;
    }
    // DeQuote has no way to report an error and returns the text as it came.
    EXPECT_EQ(DeQuote("x" + ref), "x" + ref);
  }
  TXMLElement allowed;
  allowed.Setproperty_Value("<A q=\"&#x9;&#xA;&#xD;&#x20;\"><B>&#xE9;&#65;&#xFFFD;&#x10FFFF;&#xE000;&#x1F600;</B>"
                            "<C>a&#1a;&#;&#X41;&#12 b</C></A>");
  // Written as references, tab and line breaks reach the attribute as they are; the LF is not
  // turned into CR LF.
  EXPECT_EQ(allowed.Attribute("q"), "\t\n\r ");
  // U+10FFFF is the largest code point and still allowed. The literal is split before the A
  // because a hexadecimal escape takes every digit that follows, and A is one.
  EXPECT_EQ(allowed.ChildData("B"), "\xC3\xA9" "A\xEF\xBF\xBD\xF4\x8F\xBF\xBF\xEE\x80\x80\xF0\x9F\x98\x80");
  // What is no reference at all stays the text it is.
  EXPECT_EQ(allowed.ChildData("C"), "a&#1a;&#;&#X41;&#12 b");
}

}  // namespace quarn
