// Containers growing and shrinking with their children, the inner flow box, the group
// bookkeeping of bands, band filing, and sub-documents without a document.
#include "documents/WebContainers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "documents/DocumentGenerator.h"
#include "documents/WebCanvas.h"
#include "documents/WebDocumentUtils.h"

namespace quarn {
namespace {

// The control ids the tests look for in the HTML, such as "Doc_Sub", begin with InstanceName, so
// both names are set before a test attaches its controls.
struct TDoc {
  TWebDocument doc;
  TDoc() {
    doc.Name = "Doc";
    doc.InstanceName = "Doc";
  }
};

// A child whose dynamic height is set by the test.
class TGrowing : public TWebControl {
 public:
  int32_t Grown = 0;
  // Computed afresh on each call instead of cached, so a test can set Grown after the control is
  // attached. A negative Grown stands for a child that shrank.
  int32_t GetProperty_dynHeight() override { return GetProperty_Height() + Grown; }
};

// The box is 10000 high in each case. The child that starts at 8000 with height 4000 ends at
// 12000, below the box, so its growth of 3000 leaves the expected height at 10000.
TEST(WebControlContainer, GrowsAndShrinksWithChildrenInside) {
  struct TCase {
    TCanGrow CanGrow;
    bool CanShrink;
    int32_t ChildTop, ChildHeight, Grown;
    int32_t Expected;
  } cases[] = {
      {Yes, false, 1000, 4000, 3000, 10000 + 3000},  // grows by what the child grows
      {No, false, 1000, 4000, 3000, 10000},          // neither: design height
      {Yes, false, 8000, 4000, 3000, 10000},         // child reaches below: ignored
      {No, true, 1000, 4000, -2000, 10000 - 2000},   // shrinks with the child
      {Yes, false, 1000, 4000, -2000, 10000},        // smaller but no CanShrink
  };
  // A new tree for each case keeps computed heights and positions of one case out of the next.
  for (const TCase& c : cases) {
    TDoc d;
    auto* box = new TWebControlContainer();
    box->AttachTo(&d.doc, "Box");
    box->SetBounds(0, 0, 20000, 10000);
    box->fCanGrow = c.CanGrow;
    box->fCanShrink = c.CanShrink;
    auto* child = new TGrowing();
    child->AttachTo(box, "Child");
    child->SetBounds(0, c.ChildTop, 1000, c.ChildHeight);
    child->Grown = c.Grown;
    EXPECT_EQ(box->GetProperty_dynHeight(), c.Expected) << c.ChildTop << " " << c.Grown;
  }
  // With no child to follow, CanShrink has nothing to act on: the box keeps its design height of
  // 7000 and does not collapse to zero.
  TDoc d;
  auto* empty = new TWebControlContainer();
  empty->AttachTo(&d.doc, "Empty");
  empty->SetBounds(0, 0, 100, 7000);
  empty->fCanShrink = true;
  EXPECT_EQ(empty->GetProperty_dynHeight(), 7000);
}

TEST(WebControlContainer, HorizontalFlowInsideAbsoluteParentHasInnerBox) {
  // The same row is drawn under both parent layouts, and the inner box is expected only under the
  // absolute one.
  for (TLayout parentLayout : {lAbsolute, lFlow}) {
    TDoc d;
    auto* outer = new TWebControlContainer();
    outer->AttachTo(&d.doc, "Outer");
    outer->SetProperty_Layout(parentLayout);
    auto* flow = new TWebControlContainer();
    flow->AttachTo(outer, "Row");
    flow->SetProperty_Layout(lHorzFlow);
    flow->SetBounds(0, 0, Pixel(5000), 1000);
    THTMLCanvas canvas(nullptr, &d.doc);
    flow->Draw(canvas);
    const std::string html = canvas.GetText();
    // The match is exact, down to the double spaces between the attributes, so a change in how the
    // tag is put together fails here even if browsers would show the same page.
    const bool inner = html.find("<div  id=\"Doc_RowFlow\"  style=\"position:relative;width:5000px;height:100%\">") !=
                       std::string::npos;
    EXPECT_EQ(inner, parentLayout == lAbsolute) << html;
    if (parentLayout == lAbsolute) {
      // The two widths pin down a lower limit: 5000 pixels comes out as 5000px, while 100 pixels
      // comes out as 4096px.
      flow->SetBounds(0, 0, Pixel(100), 1000);
      THTMLCanvas narrow(nullptr, &d.doc);
      flow->Draw(narrow);
      EXPECT_NE(narrow.GetText().find("width:4096px;height:100%"), std::string::npos) << narrow.GetText();
    }
  }
}

TEST(AbstractWebBand, GroupBookkeepingOnlyForGroupBands) {
  TDoc d;
  auto* detail = new TAbstractWebBand();
  detail->AttachTo(&d.doc, "Detail");
  auto* header = new TAbstractWebBand();
  header->AttachTo(&d.doc, "GHeader0");
  auto* footer = new TAbstractWebBand();
  footer->AttachTo(&d.doc, "GFooter3");
  // The bands' names alone decide their slots: "GFooter3" ends up in Bands[btGroupFooter3], and
  // its Kind is set to match.
  d.doc.FileBands();
  EXPECT_EQ(d.doc.Bands[btDetail], detail);
  EXPECT_EQ(d.doc.Bands[btGroupHeader0], header);
  EXPECT_EQ(d.doc.Bands[btGroupFooter3], footer);
  EXPECT_EQ(footer->Kind, btGroupFooter3);
  EXPECT_FALSE(detail->IsGroupBand());
  EXPECT_TRUE(header->IsGroupBand());
  EXPECT_EQ(detail->GetProperty_LastGroupCount(), -1);
  // Setting 7 on a detail band has no visible effect; the getter still answers -1 because the band
  // is no group band.
  detail->SetProperty_LastDetailLineNo(7);
  EXPECT_EQ(detail->GetProperty_LastDetailLineNo(), -1);
  // Without a count field the header's count is -1, stored as 0 on the first detail line.
  header->fLastGroupCount = 5;
  d.doc.LineNos[btDetail] = 2;
  EXPECT_EQ(header->GetProperty_LastGroupCount(), 5);
  d.doc.LineNos[btDetail] = 1;
  EXPECT_EQ(header->GetProperty_LastGroupCount(), 0);
  EXPECT_EQ(header->CurrentGroupCount(), -1);
  // Bands sit at the document's layout cursor.
  d.doc.CurrentTop = 1234;
  d.doc.CurrentLeft = 55;
  EXPECT_EQ(detail->GetProperty_dynTop(), 1234);
  EXPECT_EQ(detail->GetProperty_dynLeft(), 55);
}

TEST(AbstractWebBand, ALaterBandOfAKindReplacesAnEarlierOne) {
  TDoc d;
  auto* first = new TAbstractWebBand();
  first->AttachTo(&d.doc, "Detail");
  auto* inFirst = new TWebControl(first, "InFirst");
  auto* header = new TAbstractWebBand();
  header->AttachTo(&d.doc, "GHeader0");
  auto* second = new TAbstractWebBand();
  second->AttachTo(&d.doc, "Detail");
  d.doc.FileBands();
  EXPECT_EQ(d.doc.Bands[btDetail], second);
  EXPECT_EQ(d.doc.Bands[btGroupHeader0], header);
  // The earlier band's controls still belong to it.
  EXPECT_EQ(inFirst->OwnerBand, first);
  // Replacement concerns the Bands slot only; the two detail bands and the header all stay
  // children of the document, which frees them.
  EXPECT_EQ(d.doc.ChildObjects.Count(), 3);
}

TEST(WebSubDocument, WithoutDocumentDrawsItsFrameOnly) {
  TDoc d;
  auto* sub = new TWebSubDocument();
  sub->AttachTo(&d.doc, "Sub");
  // An ordinary control would draw this child. The check for "NotDrawn" below shows that a
  // sub-document control leaves its own children out.
  auto* ignored = new TWebControl(sub, "NotDrawn");
  (void)ignored;
  sub->SetBounds(0, 0, 1000, 1000);
  sub->LoadSubDocument();  // no document name: nothing embedded
  EXPECT_EQ(sub->SubDocument, nullptr);
  EXPECT_EQ(sub->GetProperty_Generator(), nullptr);
  THTMLCanvas canvas(nullptr, &d.doc);
  sub->Draw(canvas);
  const std::string html = canvas.GetText();
  EXPECT_NE(html.find("id=\"Doc_Sub\""), std::string::npos) << html;
  EXPECT_EQ(html.find("NotDrawn"), std::string::npos) << html;
  EXPECT_EQ(sub->CtrlStyles, 637);
}

TEST(WebDocumentGenerator, NoDataMeansEndOfDocumentAtOnce) {
  TDoc d;
  TWebDocumentGenerator g(&d.doc);
  EXPECT_EQ(g.CurrentBandType, btDetail);
  EXPECT_EQ(g.TopGenerator(), &g);
  // The document has no data source, so the reset finds no record and must end the document at
  // once, with each band's recordset left null.
  g.ResetDataSource(true);
  EXPECT_TRUE(g.EndOfDocument);
  for (TAnyDBRecordset* rs : d.doc.BandRecordSets) EXPECT_EQ(rs, nullptr);
  // Asking for another detail record after the end must leave the generator at the end.
  d.doc.NextRecord = false;
  g.NextDetailRecord();
  EXPECT_TRUE(g.EndOfDocument);
}

}  // namespace
}  // namespace quarn
