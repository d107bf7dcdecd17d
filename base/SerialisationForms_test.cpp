// One sample class with every kind of member, taken through each wire form the system
// has (the XML element form, the streaming XML text and JSON) and read back into a fresh
// object: the values come back, the nil rules of each form hold, and polymorphic members
// and lists come back as their registered classes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/SystemSerialiser.h"
#include "base/SystemXML.h"
#include "base/TypedList.h"
#include "base/pvx_json.h"

namespace quarn {

enum TSampleState : uint8_t { ssDraft, ssReleased, ssObsolete };
QUARN_ENUM(TSampleState, "ssDraft|ssReleased|ssObsolete");

namespace {

class TSampleChild : public TSerializable {
  QUARN_CLASS(TSampleChild, TSerializable)
 public:
  std::string Label;
  int32_t Size = 0;
};

class TSampleShape : public TSerializable {
  QUARN_CLASS(TSampleShape, TSerializable)
 public:
  std::string Name;
};

class TSampleCircle : public TSampleShape {
  QUARN_CLASS(TSampleCircle, TSampleShape)
 public:
  double Radius = 0;
};

class TSampleSquare : public TSampleShape {
  QUARN_CLASS(TSampleSquare, TSampleShape)
 public:
  int32_t Side = 0;
};

}  // namespace

QUARN_TYPED_LIST(TSampleChildList, TSampleChild*, "_TSampleChildList", "TSampleChild");
QUARN_TYPED_LIST(TSampleShapeList, TSampleShape*, "_TSampleShapeList", "TSampleShape");

namespace {

// The scalar members and one owned object: what the streaming text form reads back (it
// writes lists, but reads none).
class TSampleScalars : public TSerializable {
  QUARN_CLASS(TSampleScalars, TSerializable)
 public:
  std::string Text;
  int32_t Number = 0;
  TBoolean Flag;
  float Single = 0;
  double Real = 0;
  int64_t Big = 0;
  TCurrency Money;
  TDateTime Stamp = 0;
  TDateTime Day = 0;
  TDateTime Clock = 0;
  TSampleState State = ssDraft;
  std::unique_ptr<TSampleChild> Child = std::make_unique<TSampleChild>();
};

class TSample : public TSampleScalars {
  QUARN_CLASS(TSample, TSampleScalars)
 public:
  TSample() {
    Children.FreeOnClear = true;
    Repeated.FreeOnClear = true;
    Shapes.FreeOnClear = true;
  }
  ~TSample() override {
    Children.Clear();
    Repeated.Clear();
    Shapes.Clear();
  }

  std::unique_ptr<TSampleShape> Shape;
  TSampleChildList Children;   // encoded array
  TSampleChildList Repeated;   // repeated elements
  TSampleShapeList Shapes;     // polymorphic list
  TStringList Tags;            // repeated text elements
  TStringList Notes;           // encoded strings
};

QUARN_DEFINE_CLASS(TSampleChild, TSerializable, QMember(TSampleChild, Label), QMember(TSampleChild, Size))
QUARN_DEFINE_CLASS(TSampleShape, TSerializable, QMember(TSampleShape, Name))
QUARN_DEFINE_CLASS(TSampleCircle, TSampleShape, QMember(TSampleCircle, Radius))
QUARN_DEFINE_CLASS(TSampleSquare, TSampleShape, QMember(TSampleSquare, Side))
QUARN_DEFINE_CLASS(TSampleScalars, TSerializable,
                   QMember(TSampleScalars, Text),
                   QMember(TSampleScalars, Number),
                   QMember(TSampleScalars, Flag),
                   QMember(TSampleScalars, Single),
                   QMember(TSampleScalars, Real),
                   QMember(TSampleScalars, Big),
                   QMember(TSampleScalars, Money),
                   QMember(TSampleScalars, Stamp).As(TMemberKind::mkDateTime),
                   QMember(TSampleScalars, Day).As(TMemberKind::mkDate),
                   QMember(TSampleScalars, Clock).As(TMemberKind::mkTime),
                   QMember(TSampleScalars, State),
                   QMember(TSampleScalars, Child))
QUARN_DEFINE_CLASS(TSample, TSampleScalars,
                   QMember(TSample, Shape).As(TMemberKind::mkPolyObject),
                   QMember(TSample, Children),
                   QMember(TSample, Repeated).As(TMemberKind::mkList),
                   QMember(TSample, Shapes).As(TMemberKind::mkPolyList),
                   QMember(TSample, Tags),
                   QMember(TSample, Notes).As(TMemberKind::mkEncodedStrings))

// The wire names of the two shapes, as a peer would send them in xsi:type.
[[maybe_unused]] const bool gShapesRegistered = [] {
  RegisterSerializable("Circle", TSampleCircle::StaticClassInfo());
  RegisterSerializable("Square", TSampleSquare::StaticClassInfo());
  return true;
}();

TSampleChild* NewChild(const std::string& label, int32_t size) {
  auto* c = new TSampleChild();
  c->Label = label;
  c->Size = size;
  return c;
}

void FillScalars(TSampleScalars& s) {
  s.Text = "a<b & \"c\" \xC3\xA9";
  s.Number = -42;
  s.Flag = true;
  s.Single = 0.5f;
  s.Real = 1234.5678;
  s.Big = int64_t{1} << 40;
  s.Money.Scaled = 125000;  // 12.5
  s.Stamp = EncodeDateTime(2019, 8, 29, 13, 5, 7, 42);
  s.Day = EncodeDate(2020, 1, 6);
  s.Clock = EncodeTime(23, 59, 58, 500);
  s.State = ssReleased;
  s.Child->Label = "inner";
  s.Child->Size = 7;
}

void Fill(TSample& s) {
  FillScalars(s);
  auto circle = std::make_unique<TSampleCircle>();
  circle->Name = "c1";
  circle->Radius = 2.25;
  s.Shape = std::move(circle);
  s.Children.Add(NewChild("one", 1));
  s.Children.Add(NewChild("two", 2));
  s.Repeated.Add(NewChild("r", 9));
  auto* sq = new TSampleSquare();
  sq->Name = "s1";
  sq->Side = 4;
  s.Shapes.Add(sq);
  auto* ci = new TSampleCircle();
  ci->Name = "c2";
  ci->Radius = 0.125;
  s.Shapes.Add(ci);
  s.Tags.Add("red");
  s.Tags.Add("blue");
  s.Notes.Add("first");
  s.Notes.Add("");
}

void ExpectSameScalars(const TSampleScalars& a, const TSampleScalars& b) {
  EXPECT_EQ(a.Text, b.Text);
  EXPECT_EQ(a.Number, b.Number);
  EXPECT_EQ(a.Flag, b.Flag);
  EXPECT_EQ(a.Single, b.Single);
  EXPECT_DOUBLE_EQ(a.Real, b.Real);
  EXPECT_EQ(a.Big, b.Big);
  EXPECT_EQ(a.Money, b.Money);
  EXPECT_NEAR(a.Stamp, b.Stamp, 0.5 / 86400000.0);
  EXPECT_NEAR(a.Day, b.Day, 0.5 / 86400000.0);
  EXPECT_NEAR(a.Clock, b.Clock, 0.5 / 86400000.0);
  EXPECT_EQ(a.State, b.State);
  ASSERT_TRUE(b.Child);
  EXPECT_EQ(a.Child->Label, b.Child->Label);
  EXPECT_EQ(a.Child->Size, b.Child->Size);
}

void ExpectSameShape(const TSampleShape* want, const TSampleShape* got) {
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->ClassInfo(), want->ClassInfo()) << got->ClassName();
  EXPECT_EQ(got->Name, want->Name);
  if (auto* c = dynamic_cast<const TSampleCircle*>(want)) {
    EXPECT_EQ(static_cast<const TSampleCircle*>(got)->Radius, c->Radius);
  } else {
    EXPECT_EQ(static_cast<const TSampleSquare*>(got)->Side, static_cast<const TSampleSquare*>(want)->Side);
  }
}

void ExpectSameStructure(const TSample& a, const TSample& b) {
  ExpectSameShape(a.Shape.get(), b.Shape.get());
  ASSERT_EQ(b.Children.Count(), a.Children.Count());
  for (int i = 0; i < a.Children.Count(); ++i) {
    EXPECT_EQ(b.Children.GetItems(i)->Label, a.Children.GetItems(i)->Label);
    EXPECT_EQ(b.Children.GetItems(i)->Size, a.Children.GetItems(i)->Size);
  }
  ASSERT_EQ(b.Repeated.Count(), a.Repeated.Count());
  EXPECT_EQ(b.Repeated.GetItems(0)->Label, a.Repeated.GetItems(0)->Label);
  ASSERT_EQ(b.Shapes.Count(), a.Shapes.Count());
  for (int i = 0; i < a.Shapes.Count(); ++i) ExpectSameShape(a.Shapes.GetItems(i), b.Shapes.GetItems(i));
  EXPECT_EQ(b.Tags.Text(), a.Tags.Text());
  EXPECT_EQ(b.Notes.Text(), a.Notes.Text());
}

// Writes `s` into an element tree, turns the tree into text, parses the text into a
// fresh tree and reads a fresh object from it.
std::unique_ptr<TSample> ThroughElementForm(TSample& s, std::string* text = nullptr) {
  TXMLDocument doc("Sample");
  s.Serialize(doc);
  const std::string xml = doc.Value();
  if (text) *text = xml;
  TXMLDocument back;
  back.SetValue(xml);
  auto out = std::make_unique<TSample>();
  out->DeSerialize(back);
  return out;
}

std::unique_ptr<TSample> ThroughJSON(TSample& s, std::string* text = nullptr) {
  auto json = CreateJSONObject(&s);
  const std::string body = JSON::Stringify(*json);
  if (text) *text = body;
  auto parsed = JSON::Parse(body);
  EXPECT_TRUE(parsed);
  auto out = std::make_unique<TSample>();
  if (parsed) ReadJSONObject(*parsed, out.get());
  return out;
}

TEST(SerialisationForms, ElementFormRoundTripsEveryMemberKind) {
  TSample s;
  Fill(s);
  std::string xml;
  auto back = ThroughElementForm(s, &xml);
  ExpectSameScalars(s, *back);
  ExpectSameStructure(s, *back);
  // The polymorphic members carry their registered wire names; plain members do not.
  EXPECT_NE(xml.find("<Shape xsi:type=\"Circle\">"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<Shapes xsi:type=\"Square\">"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("<Child xsi:type"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<Text>a&lt;b &amp; \"c\" \xC3\xA9</Text>"), std::string::npos) << xml;
}

TEST(SerialisationForms, JSONRoundTripsEveryMemberKind) {
  TSample s;
  Fill(s);
  std::string body;
  auto back = ThroughJSON(s, &body);
  ExpectSameScalars(s, *back);
  // The object model's Booleans are numbers in JSON; enums are ordinals; dates are XML text.
  EXPECT_NE(body.find("\"Flag\":1"), std::string::npos) << body;
  EXPECT_NE(body.find("\"State\":1"), std::string::npos) << body;
  EXPECT_NE(body.find("\"Stamp\":\"2019-08-29T13:05:07.042Z\""), std::string::npos) << body;
  // Lists of objects and strings are arrays.
  ASSERT_EQ(back->Children.Count(), 2);
  EXPECT_EQ(back->Children.GetItems(1)->Label, "two");
  EXPECT_EQ(back->Tags.Text(), s.Tags.Text());
}

TEST(SerialisationForms, StreamingTextRoundTripsScalarsAndObjects) {
  TSampleScalars s;
  FillScalars(s);
  TXMLStringSerializer writer;
  writer.WriteObject("Sample", &s);
  writer.Flush();
  const std::string text = writer.Buffer();
  ASSERT_NE(text.find("<Sample>\r\n    <Text>"), std::string::npos) << text;

  TXMLTextStreamReader reader(text);
  TSampleScalars back;
  reader.ReadObject("Sample", &back);
  ExpectSameScalars(s, back);
}

// A fresh object whose members hold their nil markers.
void FillNil(TSampleScalars& s) {
  s.Text = NilString;
  s.Number = NilInteger;
  s.Flag = TBoolean::Nil();
  s.Single = NilRealSingle;
  s.Real = NilReal;
  s.Stamp = NilDateTime;
}

TEST(SerialisationForms, NilRulesOfEachForm) {
  // Element form: nil members are left out, and reading an absent element gives a string
  // the empty text and leaves the other kinds as the reading object's constructor set them.
  {
    TSample s;
    FillNil(s);
    std::string xml;
    auto back = ThroughElementForm(s, &xml);
    for (const char* name : {"<Text", "<Number", "<Flag", "<Single", "<Real", "<Stamp"})
      EXPECT_EQ(xml.find(name), std::string::npos) << name << " in " << xml;
    EXPECT_EQ(back->Text, "");
    EXPECT_EQ(back->Number, 0);
    EXPECT_EQ(back->Flag.Value, 0);
    EXPECT_EQ(back->Stamp, 0);
  }
  // Streaming text: the string marker is written as the element's text, and every kind
  // reads back as its marker.
  {
    TSampleScalars s;
    FillNil(s);
    TXMLStringSerializer writer;
    writer.WriteObject("Sample", &s);
    writer.Flush();
    TXMLTextStreamReader reader(writer.Buffer());
    TSampleScalars back;
    back.Number = 5;
    reader.ReadObject("Sample", &back);
    EXPECT_EQ(back.Text, NilString);
    EXPECT_EQ(back.Number, NilInteger);
    EXPECT_TRUE(back.Flag.IsNil());
    EXPECT_EQ(back.Real, NilReal);
    EXPECT_EQ(back.Single, NilRealSingle);
  }
  // JSON: strings carry the marker's five characters, a nil Boolean is 255 and reads back
  // as true (not nil), a zero date is the empty string.
  {
    TSample s;
    FillNil(s);
    std::string body;
    auto back = ThroughJSON(s, &body);
    EXPECT_NE(body.find("\"Flag\":255"), std::string::npos) << body;
    EXPECT_NE(body.find("\"Stamp\":\"\""), std::string::npos) << body;
    EXPECT_EQ(back->Text, NilString);
    EXPECT_EQ(back->Number, NilInteger);
    EXPECT_TRUE(static_cast<bool>(back->Flag));
    EXPECT_EQ(back->Stamp, 0);
  }
}

TEST(SerialisationForms, UnregisteredOrForeignTypeNamesFallBackToTheDeclaredClass) {
  const std::string xml =
      "<Sample xmlns:q=\"urn:x\">"
      "<Shape xsi:type=\"q:Square\"><Name>p</Name><Side>3</Side></Shape>"
      "<Shapes xsi:type=\"Unknown\"><Name>u</Name></Shapes>"
      "<Shapes xsi:type=\"schema\"><Name>v</Name></Shapes>"
      "</Sample>";
  TXMLDocument doc;
  doc.SetValue(xml);
  TSample s;
  s.DeSerialize(doc);
  ASSERT_TRUE(s.Shape);
  EXPECT_EQ(s.Shape->ClassInfo(), TSampleSquare::StaticClassInfo());  // prefix ignored
  EXPECT_EQ(static_cast<TSampleSquare*>(s.Shape.get())->Side, 3);
  ASSERT_EQ(s.Shapes.Count(), 2);
  // An unknown name and a registered class outside the declared one both give the
  // declared element class, never an object of the wrong type.
  EXPECT_EQ(s.Shapes.GetItems(0)->ClassInfo(), TSampleShape::StaticClassInfo());
  EXPECT_EQ(s.Shapes.GetItems(1)->ClassInfo(), TSampleShape::StaticClassInfo());
  EXPECT_EQ(s.Shapes.GetItems(1)->Name, "v");
}

TEST(SerialisationForms, ReadingAgainReplacesListsInsteadOfAppending) {
  TSample s;
  Fill(s);
  TXMLDocument doc("Sample");
  s.Serialize(doc);
  TSample back;
  back.DeSerialize(doc);
  back.DeSerialize(doc);
  EXPECT_EQ(back.Children.Count(), 2);
  EXPECT_EQ(back.Repeated.Count(), 1);
  EXPECT_EQ(back.Shapes.Count(), 2);
  EXPECT_EQ(back.Tags.Count(), 2);

  // Writing a shorter list into the same tree leaves no stale items behind.
  delete s.Repeated.GetItems(0);
  s.Repeated.Delete(0);
  s.Tags.Delete(1);
  s.Serialize(doc);
  TSample again;
  again.DeSerialize(doc);
  EXPECT_EQ(again.Repeated.Count(), 0);
  EXPECT_EQ(again.Tags.Count(), 1);
}

// A list the input holds, even empty, is marked as sent; one it leaves out is not (an update
// keeps the stored children of such a list). Repeated elements cannot tell none from left
// out. A copy of the object keeps the mark.
TEST(SerialisationForms, ListsTheInputHoldsAreMarkedAsSent) {
  struct TCase {
    const char* Name;
    std::string Text;
    bool Json;
    bool Children, Repeated, Shapes;
  };
  const TCase cases[] = {
      {"JSON without lists", R"({"Text":"t"})", true, false, false, false},
      {"JSON with empty lists", R"({"Children":[],"Repeated":[],"Shapes":[]})", true, true, true, true},
      {"JSON with one child", R"({"Children":[{"Label":"a"}]})", true, true, false, false},
      {"XML without lists", "<Sample><Text>t</Text></Sample>", false, false, false, false},
      {"XML with an empty encoded list", "<Sample><Children /></Sample>", false, true, false, false},
      {"XML with a repeated element", "<Sample><Repeated><Label>a</Label></Repeated></Sample>", false, false, true,
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSample read;
    if (c.Json) {
      std::unique_ptr<TJSONObject> json = JSON::Parse(c.Text);
      ASSERT_TRUE(json);
      read.DeSerializeJSON(*json);
    } else {
      TXMLDocument doc;
      doc.SetValue(c.Text);
      read.DeSerialize(doc);
    }
    EXPECT_EQ(read.Children.Sent, c.Children);
    EXPECT_EQ(read.Repeated.Sent, c.Repeated);
    EXPECT_EQ(read.Shapes.Sent, c.Shapes);
    EXPECT_EQ(read.Children.WasSent(), c.Children);
    std::unique_ptr<TSerializable> copy = read.Clone();
    EXPECT_EQ(static_cast<TSample&>(*copy).Children.Sent, c.Children);
  }
  // A list filled in code is the code's word on its elements.
  TSample filled;
  filled.Children.Add(new TSampleChild());
  EXPECT_FALSE(filled.Children.Sent);
  EXPECT_TRUE(filled.Children.WasSent());
}

}  // namespace
}  // namespace quarn
