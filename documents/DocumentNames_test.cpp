/*
 * Checks the document operations against small control trees and entries added to the catalog.
 * Most tests loop over a table of cases and pass a label or the input to the expectation, so a
 * failing row can be told apart. Tree states are flattened to strings by Order and Describe, which
 * lets one comparison cover names, order and links at once. The catalog entries are made on first
 * need and looked up before they are added, so a test can run again in the same process.
 */
#include "documents/DocumentNames.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/SystemExt.h"
#include "documents/Forms.h"
#include "documents/WebContainers.h"
#include "server/SystemCatalog.h"

namespace quarn {
namespace {

// Left comes before Top, as in SetBounds: {"RightTop", 40, 10} lies 40 across and 10 down.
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
  // Reads the list as it stands, so a name shows the place after sorting and its number the place
  // before: "Low:0" at the end means first in the list, last on the page.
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
  // The larger Left of 100 does not matter, because Top 0 is already smaller than the 10, 30 and
  // 50 of its siblings. Nested was added after those five, hence its zIndex 5.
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
  // A second run numbers the already sorted list, so the first drawing order is gone: Nested goes
  // from 5 to 0 and Low from 0 to 5. The positions hold because no bounds changed and SameA still
  // has a lower number than SameB.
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
  // The last row sets the keys against each other: Top 1 against 0 decides for B, although A has
  // the smaller Left, 0 against 900. The rows at 3, 3 reach zIndex because both coordinates tie.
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
    // The explicit length of 8 keeps the zero byte and the byte after it; built from the bare
    // literal, the string would end after "GIF89a".
    auto res = std::make_unique<TResourceData>(name, ".gif", std::string("GIF89a\0\x01", 8), 0.0);
    // The raw pointer has to be listed before the move below, which leaves res null.
    // ResourceDataList then holds the object that ResourceList points at.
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
    // A fresh stream for each row, so empty text after a failed lookup shows that nothing was
    // written.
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

// A catalog form whose template document has a header band, a detail band holding a
// field, a control outside the bands and a themed colour; made once.
TFormData& TemplateForm(const std::string& AName) {
  TCatalog& catalog = Catalog();
  // A later call gets the entry made earlier, so the template is built and added once per name.
  if (TFormData* known = catalog.GetProperty_FormData(AName)) return *known;
  TFormData* data = catalog.AddForm(AName);
  auto templ = std::make_unique<Form>();
  templ->Name = AName;
  templ->DataSource = "Orders";
  // The order of attachment counts: the header becomes child 0, Detail child 1 and Loose child 2,
  // and a test below finds the template's detail band by index 1.
  auto* header = new TAbstractWebBand();
  header->AttachTo(templ.get(), "GHeader0");
  auto* detail = new TAbstractWebBand();
  detail->AttachTo(templ.get(), "Detail");
  new TWebControl(detail, "Field");
  new TWebControl(templ.get(), "Loose");
  data->Template = std::move(templ);
  return *data;
}

// What a document holds: its children, the filed bands with the controls that point at them,
// its instance name and whether it keeps its catalog entry.
std::string Describe(TWebDocument& ADocument, const TFormData* AData) {
  std::string s = "children:" + std::to_string(ADocument.ChildObjects.Count());
  for (int kind : {btGroupHeader0, btDetail}) {
    TAbstractWebBand* band = ADocument.Bands[kind];
    s += " " + (band ? band->Name : std::string("-"));
    // "@band" appears only when the control points at this very band. A copied control still
    // pointing at the template's band would lack it.
    if (band)
      for (TWebControl* c : band->ChildObjects) s += "/" + c->Name + (c->OwnerBand == band ? "@band" : "");
  }
  s += " ds:" + ADocument.DataSource + " ins:" + ADocument.InstanceName;
  // With a null AData this is " no-data" whatever the document holds.
  s += ADocument.DocData && ADocument.DocData == AData ? " data" : " no-data";
  return s;
}

TEST(DocumentNames, TemplatesBandsAndHooksReachTheDocumentModel) {
  const std::string name = "DocumentNamesTemplate";
  TFormData& data = TemplateForm(name);
  // Loose shows only in the count of 3, as it sits in no band. The instance name is expected to
  // equal the name, though the test sets Name alone.
  const std::string loaded =
      "children:3 GHeader0 Detail/Field@band ds:Orders ins:" + name + " data";
  struct Case {
    std::string What;
    std::function<std::string()> Run;
    std::string Want;
  };
  // The lambdas capture name and data by reference and run in the loop at the end of this test,
  // while both are still alive.
  const std::vector<Case> cases = {
      {"LoadFromTemplate copies the template, files its bands and takes its settings",
       [&] {
         Form doc;
         doc.Name = name;
         LoadFromTemplate(doc);
         // The copy's bands are its own, not the template's.
         auto* templ = dynamic_cast<TWebDocument*>(data.Template.get());
         return Describe(doc, &data) + (doc.Bands[btDetail] != templ->ChildObjects[1] ? " own" : " shared");
       },
       loaded + " own"},
      {"LoadFromTemplate of a name the catalog has no template of",
       [&] {
         Form doc;
         doc.Name = "NoSuchDocument";
         try {
           LoadFromTemplate(doc);
           return std::string("loaded");
         } catch (const Exception& E) {
           // Describing the document after the catch shows that the exception came before any
           // change: no children, no bands, no data source.
           return std::string(E.what()) + " " + Describe(doc, nullptr);
         }
       },
       "Document 'NoSuchDocument' has no template! children:0 - - ds: ins: no-data"},
      {"UpdateBands files bands added after the copy",
       [&] {
         TWebDocument doc;
         auto* detail = new TAbstractWebBand();
         detail->AttachTo(&doc, "Detail");
         new TWebControl(detail, "Late");
         UpdateBands(doc);
         return Describe(doc, nullptr);
       },
       "children:1 - Detail/Late@band ds: ins: no-data"},
      {"the hooks no document gives work change nothing",
       [&] {
         Form doc;
         doc.Name = name;
         LoadFromTemplate(doc);
         InitializeControls(doc);
         // Needs the load above: the band pointer is dereferenced, and LoadFromTemplate is what
         // files it.
         SetGroupingInfo(doc, *doc.Bands[btDetail]);
         ResetDBFieldCache(doc);
         return Describe(doc, &data);
       },
       loaded},
      {"ImportObject reads a template element into the control",
       [&] {
         TWebDocument doc;
         auto* box = new TWebControl(&doc, "Box");
         TXMLElement element("c");
         // The inner single quotes belong to the template's notation for text, so the caption
         // arrives as Hello. The control made as Box takes the name Imported from the element.
         element.SetValue("<c pvx:name=\"Imported\" Left=\"2540\" Caption=\"'Hello'\"/>");
         ImportObject(*box, doc, element);
         return box->Name + " " + std::to_string(box->fLeft) + " " + box->fCaption;
       },
       "Imported 2540 Hello"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.Run(), c.Want) << c.What;
}

TEST(DocumentNames, RectanglesAndBandTypesAreThoseOfTheWriterAndTheReport) {
  // A negative height is kept as it is: bottom is 20 - 5 = 15, above the top of 20, and the
  // rectangle still does not count as empty. A width of zero does.
  const TPdfRect r = PdfRect(10, 20, 30, -5);
  EXPECT_EQ(std::vector<int64_t>({r.Left, r.Top, r.Right, r.Bottom}), std::vector<int64_t>({10, 20, 40, 15}));
  EXPECT_FALSE(IsPdfRectEmpty(r));
  EXPECT_TRUE(IsPdfRectEmpty(PdfRect(10, 20, 0, 5)));

  struct Case {
    const char* Name;
    int32_t Type;
  };
  // Case is ignored but a trailing space is not trimmed, so "PageHeader " falls back to btDetail.
  // Name is a C string, so the row with the zero byte reaches the function as "Page".
  const std::vector<Case> cases = {
      {"ReportHeader", 0}, {"pageheader", 1}, {"GHeader0", 11}, {"DetailEditable", 13},
      {"ReportFooter", 25}, {"Detail", 12}, {"", btDetail}, {"PageHeader ", btDetail}, {"Page\0Header", btDetail},
  };
  for (const Case& c : cases) EXPECT_EQ(static_cast<int32_t>(StringToBandType(c.Name)), c.Type) << c.Name;
}

}  // namespace
}  // namespace quarn
