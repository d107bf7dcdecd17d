#include "documents/DocumentNames.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "documents/WebContainers.h"
#include "server/SystemCatalog.h"

namespace quarn {
namespace {

struct TPlaced {
  std::string Name;
  int32_t Left, Top;
};

// A container of the layout with the children in list order, each placed.
TWebControl* AddContainer(TWebControl* AParent, const std::string& AName, TLayout ALayout,
                          const std::vector<TPlaced>& AChildren) {
  auto* box = TWebControl::CreateControl(TWebControlContainer::StaticClassInfo(), AParent, AName);
  box->SetProperty_Layout(ALayout);
  for (const TPlaced& p : AChildren) {
    auto* c = new TWebControl(box, p.Name);
    c->SetBounds(p.Left, p.Top, 10, 10);
  }
  return box;
}

// The children's names in list order, each with its zIndex.
std::vector<std::string> Order(const TWebControl& AControl) {
  std::vector<std::string> names;
  for (TWebControl* c : AControl.ChildObjects) names.push_back(c->Name + ":" + std::to_string(c->zIndex));
  return names;
}

TEST(DocumentNames, TabOrderFollowsThePageAndKeepsTheDrawingOrder) {
  TWebDocument form;
  form.Name = "Form1";
  const std::vector<TPlaced> placed = {
      {"Low", 0, 50}, {"RightTop", 40, 10}, {"LeftTop", 5, 10}, {"SameA", 7, 30}, {"SameB", 7, 30}};
  TWebControl* absolute = AddContainer(&form, "Absolute", lAbsolute, placed);
  TWebControl* flow = AddContainer(&form, "Flow", lFlow, placed);
  TWebControl* nested = AddContainer(absolute, "Nested", lAbsolute, {{"Second", 9, 9}, {"First", 1, 1}});
  nested->SetBounds(100, 0, 10, 10);  // first by its top
  AutoArrangeTabOrder(form);
  struct Case {
    TWebControl* Control;
    std::vector<std::string> Order;
  };
  const std::vector<Case> cases = {
      // Top first, then left; equal places keep their list order.
      {absolute, {"Nested:5", "LeftTop:2", "RightTop:1", "SameA:3", "SameB:4", "Low:0"}},
      // A flowing container keeps its order; its children only number.
      {flow, {"Low:0", "RightTop:1", "LeftTop:2", "SameA:3", "SameB:4"}},
      {nested, {"First:1", "Second:0"}},
      // The form's own children: the form is laid out absolutely, both at the origin.
      {&form, {"Absolute:0", "Flow:1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Order(*c.Control), c.Order) << c.Control->Name;
  // Arranged twice, the order stands (the numbers follow the new list order).
  AutoArrangeTabOrder(form);
  EXPECT_EQ(Order(*absolute), (std::vector<std::string>{"Nested:0", "LeftTop:1", "RightTop:2", "SameA:3", "SameB:4", "Low:5"}));
}

TEST(DocumentNames, SpatialCompareAnswersMinusOneZeroOrOne) {
  TWebDocument doc;
  auto* a = new TWebControl(&doc, "A");
  auto* b = new TWebControl(&doc, "B");
  struct Case {
    int32_t ALeft, ATop, AZ, BLeft, BTop, BZ;
    int Result;
  };
  const std::vector<Case> cases = {
      {0, 5, 0, 0, 9, 0, -1}, {0, 9, 0, 0, 5, 0, 1},  {9, 5, 0, 0, 5, 0, 1},  {0, 5, 0, 9, 5, 0, -1},
      {3, 3, 1, 3, 3, 2, -1}, {3, 3, 2, 3, 3, 1, 1}, {3, 3, 1, 3, 3, 1, 0}, {0, 1, 9, 900, 0, 0, 1},
  };
  for (const Case& c : cases) {
    a->SetBounds(c.ALeft, c.ATop, 1, 1);
    b->SetBounds(c.BLeft, c.BTop, 1, 1);
    a->zIndex = c.AZ;
    b->zIndex = c.BZ;
    EXPECT_EQ(SpatialCompare(a, b), c.Result) << c.ALeft << "," << c.ATop << " " << c.BLeft << "," << c.BTop;
  }
}

TEST(DocumentNames, ResourcesAndScriptingAreThoseOfTheCatalogAndTheDocument) {
  TCatalog& catalog = Catalog();
  const std::string name = "DocumentNamesTest.gif";
  if (!catalog.GetProperty_ResourceData(name)) {
    auto res = std::make_unique<TResourceData>(name, ".gif", std::string("GIF89a\0\x01", 8), 0.0);
    catalog.ResourceList.AddValue(res->Name, res.get());
    catalog.ResourceDataList.push_back(std::move(res));
  }
  struct Case {
    std::string Name;
    bool Found;
    std::string Bytes, Ext;
  };
  const std::vector<Case> cases = {
      {name, true, std::string("GIF89a\0\x01", 8), ".gif"},
      {"NoSuchResource.gif", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    TMemoryStream stream;
    EXPECT_EQ(GetResourceData(c.Name, stream), c.Found) << c.Name;
    EXPECT_EQ(stream.ReadAllText(), c.Bytes) << c.Name;
    EXPECT_EQ(GetResourceFileExt(c.Name), c.Ext) << c.Name;
  }
  TWebDocument doc;
  for (bool noScript : {false, true}) {
    doc.NoJavaScript = noScript;
    EXPECT_EQ(JavaScriptSupported(doc), !noScript);
  }
}

TEST(DocumentNames, RectanglesAndBandTypesAreThoseOfTheWriterAndTheReport) {
  const TPdfRect r = PdfRect(10, 20, 30, -5);
  EXPECT_EQ(std::vector<int64_t>({r.Left, r.Top, r.Right, r.Bottom}), std::vector<int64_t>({10, 20, 40, 15}));
  EXPECT_FALSE(IsPdfRectEmpty(r));
  EXPECT_TRUE(IsPdfRectEmpty(PdfRect(10, 20, 0, 5)));

  struct Case {
    const char* Name;
    int32_t Type;
  };
  const std::vector<Case> cases = {
      {"ReportHeader", 0}, {"pageheader", 1}, {"GHeader0", 11}, {"DetailEditable", 13},
      {"ReportFooter", 25}, {"Detail", 12}, {"", btDetail}, {"PageHeader ", btDetail}, {"Page\0Header", btDetail},
  };
  for (const Case& c : cases) EXPECT_EQ(static_cast<int32_t>(StringToBandType(c.Name)), c.Type) << c.Name;
}

}  // namespace
}  // namespace quarn
