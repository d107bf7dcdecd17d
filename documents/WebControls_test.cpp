// The web control model: construction, geometry, identifiers, themes, cloning, drawing and
// the HTML style builders.
#include "documents/WebControls.h"
#include "documents/WebContainers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "documents/PDFCanvas.h"
#include "documents/WebCanvas.h"
#include "documents/WebDocumentUtils.h"
#include "server/SystemCatalog.h"

namespace quarn {
namespace {

// A container that lays its children out in a flow.
class TFlowBox : public TWebControl {
 public:
  using TWebControl::TWebControl;
  // Children ask their parent for its layout through the virtual getter, so a style test can
  // switch one box between flow, vertical flow and absolute placement without building it again.
  TLayout Layout = lFlow;
  TLayout GetProperty_Layout() const override { return Layout; }
};

// A control that draws on PDF canvases.
class TPdfDrawn : public TWebControl {
  QUARN_CLASS(TPdfDrawn, TWebControl)
 public:
  // Returning true tells Draw that this control puts something on a PDF canvas. The PDF test needs
  // this to tell it from a plain TWebControl, whose subtree is skipped there.
  bool RenderPDF(TPDFCanvas&) override { return true; }
};
// The class record gives StaticClassInfo(), which CreateControl takes, and lets the cloning test
// expect a copy of this class instead of a plain TWebControl.
QUARN_DEFINE_CLASS(TPdfDrawn, TWebControl)

struct Doc {
  TWebDocument doc;
  // The ids and language keys expected further down, such as Form1_Edit1 and Form1.Label1.Caption,
  // start with this name. For ids it is InstanceName that counts: the repeater in ControlIDs sets
  // only that one.
  Doc() {
    doc.Name = "Form1";
    doc.InstanceName = "Form1";
  }
};

TEST(WebControl, DefaultsAndParentColour) {
  TWebControl c;
  EXPECT_EQ(c.fColor, 0xFFFFFF);
  EXPECT_EQ(c.fBorderColor, clNone);
  // All four side bits are set, 1 + 2 + 4 + 8, so a border goes round the whole control as soon as
  // it has a style.
  EXPECT_EQ(c.fBorderSides, 15);
  EXPECT_EQ(c.CtrlStyles, 1759);
  EXPECT_EQ(c.fdynTop, -10000000);
  EXPECT_TRUE(c.fVisible);
  EXPECT_EQ(c.fCanGrow, No);
  Doc d;
  d.doc.SetProperty_Color(0x00FF00);
  auto* child = new TWebControl(&d.doc, "Edit1");
  // No colour was set on the child, so the getter answers with the document's 0x00FF00 rather than
  // the 0xFFFFFF a control without a parent starts with.
  EXPECT_EQ(child->GetProperty_Color(), 0x00FF00);
  // Passing a parent to the constructor does the whole attachment: it sets WebDocument and enters
  // the child in the parent's ChildObjects. A grandchild gets the same document through its
  // parent.
  EXPECT_EQ(child->WebDocument, &d.doc);
  EXPECT_EQ(d.doc.ChildObjects.Count(), 1);
  auto* grandchild = new TWebControl(child, "Inner");
  EXPECT_EQ(grandchild->WebDocument, &d.doc);
  // Both lookups ignore case but differ in depth: ControlByName sees direct children only, so
  // "inner" is not found, while GetChildControlByName also goes down into the children.
  EXPECT_EQ(d.doc.ControlByName("edit1"), child);
  EXPECT_EQ(d.doc.ControlByName("inner"), nullptr);
  EXPECT_EQ(d.doc.GetChildControlByName("INNER"), grandchild);
  // Switching must take the control out of the old parent's list as well as add it to the new one;
  // otherwise it would be in the tree twice.
  grandchild->SwitchParent(&d.doc);
  EXPECT_EQ(child->ChildObjects.Count(), 0);
  EXPECT_EQ(d.doc.ChildObjects.Count(), 2);
}

TEST(WebControl, NoBorderMeansNoBorderWidth) {
  TWebControl c;
  c.SetBounds(0, 0, 10000, 5000);
  c.SetProperty_BorderWidth(500);
  // The width of 500 is stored but reported as 0 while there is no border style, so sizes worked
  // out from it do not shrink for a border that is not drawn.
  EXPECT_EQ(c.GetProperty_BorderWidth(), 0);
  EXPECT_EQ(c.GetProperty_htmlWidth(), 10000);
  c.SetProperty_BorderStyle(bsSingle);
  EXPECT_EQ(c.GetProperty_BorderWidth(), 500);
  // The border lies inside the bounds here: 10000 less 500 on the left and 500 on the right leaves
  // 9000.
  EXPECT_EQ(c.GetProperty_htmlWidth(), 9000);
  c.SetProperty_BorderSides(1 | 8);  // left and bottom
  // Each side counts by itself. Only the left one narrows the box, 10000 - 500 = 9500, and only
  // the bottom one lowers it, 5000 - 500 = 4500.
  EXPECT_EQ(c.GetProperty_htmlWidth(), 9500);
  EXPECT_EQ(c.GetProperty_htmlHeight(), 4500);
  // The bounding rectangle grows by the border of a side that has one: the bottom is 5000 + 500 =
  // 5500, while the right stays at the plain width.
  const TRect r = c.absBoundingRect();
  EXPECT_EQ(r.Right, 10000);  // no right border
  EXPECT_EQ(r.Bottom, 5500);
}

TEST(WebControl, DynamicTopFollowsTheLowestSiblingAbove) {
  Doc d;
  auto* a = new TWebControl(&d.doc, "A");
  a->SetBounds(0, 0, 100, 1000);
  auto* b = new TWebControl(&d.doc, "B");
  // B starts at 400, inside A's span of 0 to 1000, so A is no anchor for it. Both end at 1000,
  // which also makes them tie as anchors for C.
  b->SetBounds(0, 400, 100, 600);
  auto* c = new TWebControl(&d.doc, "C");
  c->SetBounds(0, 1500, 100, 100);
  auto* fixed = new TWebControl(&d.doc, "F");
  fixed->SetBounds(0, 3000, 100, 100);
  // A fixed control does not move with its siblings, so it gets no vectors although A, B and C all
  // end above its top of 3000.
  fixed->IsFixed = true;
  d.doc.SetupDistanceVectors();
  ASSERT_EQ(c->DistanceVectors.Count(), 2);
  EXPECT_EQ(c->DistanceVectors[0]->Ctrl, a);
  // The distance runs from the anchor's bottom to the control's top: 1500 - 1000 = 500. The
  // dynamic top is then that bottom plus the distance, 1500 again while nothing has grown.
  EXPECT_EQ(c->DistanceVectors[0]->Distance, 500);
  EXPECT_EQ(b->DistanceVectors.Count(), 0);  // A reaches below B's top
  EXPECT_EQ(fixed->DistanceVectors.Count(), 0);
  EXPECT_EQ(c->GetProperty_dynTop(), 1500);

  // Tied bottoms: the first vector in child order wins.
  auto* e = new TWebControl(&d.doc, "E");
  e->SetBounds(0, 5000, 100, 100);
  // The vectors are added by hand with unequal distances to show which one is used. A and B both
  // end at 1000, so A's gives 1010 and B's would give 1020.
  e->DistanceVectors.Add(new TDistanceVector(a, 10));
  e->DistanceVectors.Add(new TDistanceVector(b, 20));
  EXPECT_EQ(e->GetProperty_dynTop(), 1010);
  // Without vectors dynTop is Top; in a report the parent's dynTop is added.
  auto* g = new TWebControl(c, "G");
  g->SetBounds(7, 30, 10, 10);
  EXPECT_EQ(g->GetProperty_dynTop(), 30);
  d.doc.IsReport = true;
  // Dynamic coordinates are kept once worked out, and g's top was read before IsReport was set.
  // Both g and its parent c are reset so that the new values are built from fresh ones.
  g->ResetVCoordinates();
  g->ResetHCoordinates();
  c->ResetVCoordinates();
  // In a report the coordinates add up through the parents: 1500 for C plus 30 gives 1530, and 0
  // plus 7 gives a left of 7.
  EXPECT_EQ(g->GetProperty_dynTop(), 1530);
  EXPECT_EQ(g->GetProperty_dynLeft(), 7);
}

// Controls without height at one top (a template that gives neither, a rule line) are not
// above each other: neither gets a vector to the other, and their tops are their own. A
// control without height above another still anchors it.
TEST(WebControl, ControlsWithoutHeightAtOneTopAnchorNothing) {
  Doc d;
  auto* a = new TWebControl(&d.doc, "A");
  // With no height the bottom equals the top, so A and B each end exactly where the other starts.
  // Comparing only bottom with top would make each the anchor of the other, and neither top could
  // be worked out without the other.
  a->SetBounds(0, 0, 100, 0);
  auto* b = new TWebControl(&d.doc, "B");
  b->SetBounds(200, 0, 100, 0);
  auto* line = new TWebControl(&d.doc, "Line");
  line->SetBounds(0, 500, 100, 0);
  auto* at = new TWebControl(&d.doc, "AtTheLine");
  at->SetBounds(0, 500, 100, 300);
  auto* under = new TWebControl(&d.doc, "Under");
  under->SetBounds(0, 900, 100, 100);
  d.doc.SetupDistanceVectors();
  EXPECT_EQ(a->DistanceVectors.Count(), 0);
  EXPECT_EQ(b->DistanceVectors.Count(), 0);
  EXPECT_EQ(a->GetProperty_dynTop(), 0);
  EXPECT_EQ(b->GetProperty_dynTop(), 0);
  // The line and the control at its top: both have A and B above them, not each other.
  for (TWebControl* c : {line, at}) {
    ASSERT_EQ(c->DistanceVectors.Count(), 2) << c->Name;
    EXPECT_EQ(c->DistanceVectors[0]->Ctrl, a);
    EXPECT_EQ(c->DistanceVectors[1]->Ctrl, b);
    // A and B end at 0, so each vector holds a distance of 500 and the dynamic top stays at 500.
    EXPECT_EQ(c->GetProperty_dynTop(), 500) << c->Name;
  }
  ASSERT_EQ(under->DistanceVectors.Count(), 4);
  EXPECT_EQ(under->DistanceVectors[2]->Ctrl, line);
  // Under starts at 900. The line ends where it starts, at 500, which leaves 400; the control
  // beside it ends at 500 + 300 = 800, which leaves 100.
  EXPECT_EQ(under->DistanceVectors[2]->Distance, 400);
  EXPECT_EQ(under->DistanceVectors[3]->Ctrl, at);
  EXPECT_EQ(under->DistanceVectors[3]->Distance, 100);
  // The anchor with the lowest bottom decides: 800 + 100 = 900. Following the line would give the
  // same result only as long as nothing grows.
  EXPECT_EQ(under->GetProperty_dynTop(), 900);
}

TEST(WebControl, JustifiedWidthKeepsTheRightGap) {
  Doc d;
  d.doc.SetBounds(0, 0, 10000, 1000);
  auto* c = new TWebControl(&d.doc, "C");
  c->SetBounds(0, 0, 8000, 100);
  c->fHorizontalPlacement = hpJustify;
  // Only the dynamic width changes; the designed width stays 10000, and the gap to keep is taken
  // from it: 10000 - 8000 = 2000, so the control becomes 15000 - 2000 = 13000 wide.
  d.doc.fdynWidth = 15000;  // the document grew
  EXPECT_EQ(c->GetProperty_dynWidth(), 13000);
  c->fMargins->FLeft = 10;
  c->fMargins->FRight = 86;
  // Margins are in pixels and bounds in finer units: 10 + 86 = 96 pixels make 25400 units. The sum
  // starts from the designed width of 8000, not from the justified 13000.
  EXPECT_EQ(c->GetProperty_TotalWidth(), 8000 + 25400);
}

TEST(WebControl, ControlIDs) {
  // Form1 > band (line 3) > sub-document control > repeater (line 2) > band > Edit1
  Doc d;
  auto* band = new TAbstractWebBand();
  band->AttachTo(&d.doc, "Band");
  auto* holder = new TWebControl(band, "Sub");
  TWebDocument repeater;
  repeater.InstanceName = "Form1";
  repeater.IsRepeater = true;
  // The repeater is a document of its own and not a child of the holder. This link is the way from
  // its controls back to the outer band, whose line number belongs in their ids.
  repeater.SubDocumentControl = holder;
  auto* innerBand = new TAbstractWebBand();
  innerBand->AttachTo(&repeater, "Detail");
  auto* edit = new TWebControl(innerBand, "Edit1");
  // The line numbers of innerBand are never set below, so the numbers in the expected ids can come
  // only from the outer band and the repeater.
  edit->OwnerBand = innerBand;

  // The outer band's line is added after one underscore and the repeater's after two, so {3, -1}
  // and {-1, 5} cannot be mistaken for each other. Lines of 1 and below add nothing, so {0, 1} and
  // {1, 0} both keep the plain id.
  struct Case {
    int bandLine, repeaterLine;
    const char* expected;
  } cases[] = {{-1, -1, "Form1_Edit1"}, {3, -1, "Form1_Edit1_3"}, {3, 2, "Form1_Edit1_3__2"},
               {0, 1, "Form1_Edit1"},   {1, 0, "Form1_Edit1"},    {-1, 5, "Form1_Edit1__5"}};
  for (const Case& c : cases) {
    band->ProcessedLineNo = c.bandLine;
    repeater.ProcessedLineNo = c.repeaterLine;
    EXPECT_EQ(edit->GetControlID(), c.expected);
  }
  band->ProcessedLineNo = 3;
  repeater.ProcessedLineNo = 2;
  // A part's suffix joins the control name before the line numbers, so the numbers stay at the end
  // of the id.
  EXPECT_EQ(edit->GetControlID("Background"), "Form1_Edit1Background_3__2");
  EXPECT_EQ(edit->GetCtrlID(), " id=\"Form1_Edit1_3__2\" ");
  // The switch is read from the control's own document, here the repeater. Without script nothing
  // has to find the element, so the id attribute is dropped altogether.
  repeater.NoJavaScript = true;
  EXPECT_EQ(edit->GetCtrlID(), "");
}

TEST(WebControl, LogicalBands) {
  TWebControl c;
  c.OwnerBandKind = btGroupHeader3;
  // A control that does not aggregate counts as detail even when it stands in a group header.
  EXPECT_EQ(c.LogicalBandType(), btDetail);
  c.IsAggregate = true;
  // An aggregate is worked out with the footer of its group, so a header of level n maps to the
  // footer of the same level and a footer maps to itself. Bands outside the groups, such as the
  // page footer, fall back to detail.
  struct Case {
    TBandType owner, logical;
  } cases[] = {{btGroupHeader9, btGroupFooter9}, {btGroupHeader0, btGroupFooter0}, {btGroupHeader3, btGroupFooter3},
               {btGroupFooter4, btGroupFooter4}, {btDetail, btDetail},             {btPageFooter, btDetail}};
  for (const Case& k : cases) {
    c.OwnerBandKind = k.owner;
    EXPECT_EQ(c.LogicalBandType(), k.logical) << int(k.owner);
  }
}

TEST(WebControl, PartsByID) {
  TWebControl c;
  auto* a = new TWebControl(&c, "A");
  auto* b = new TWebControl(a, "B");
  auto* deep = new TWebControl(b, "Deep");
  // The search goes by FControlID, not by Name, ignores case and reaches through several levels:
  // the match sits three below c.
  deep->FControlID = "Button";
  EXPECT_EQ(c.GetPartByID("button"), deep);
  EXPECT_EQ(c.GetPartByID("none"), nullptr);
  auto* pdf = TWebControl::CreateControl(TPdfDrawn::StaticClassInfo(), &c, "P");
  // Without an id the part is found by class alone. The plain controls before it in the tree do
  // not match, so the only TPdfDrawn is returned.
  EXPECT_EQ(c.GetPart<TPdfDrawn>(), pdf);
}

TEST(WebControl, ThemedValuesAreFollowedUntilPlain) {
  TCatalog& catalog = Catalog();
  auto theme = std::make_unique<TTheme>();
  theme->Name = "Ocean";
  // Back points to Colors.Back2, which holds 255, so resolving a value must follow references
  // until a plain one is reached. Loop points to itself and must end the search without a result
  // instead of running forever.
  for (const char* line : {"Back=#THEME#Colors.Back2", "Colors.Back2=255", "Loop=#THEME#Loop", "Width=529",
                           "Sides=5", "Style=bsInSet", "FontName=Verdana", "FontStyle=Bold,Italic"})
    theme->Data.Add(line);
  catalog.AvailableThemes.push_back(std::move(theme));

  Doc d;
  d.doc.ThemeName = "Ocean";
  auto* c = new TWebControl(&d.doc, "C");
  c->SetProperty_Color(0x123456);
  auto style = std::make_unique<TControlStyle>();
  // The list alternates between property name and value. The last BorderStyle has no value after
  // it, so reading in pairs must stop before it. The first reference is in lower case, since the
  // prefix is matched without regard to case.
  for (const char* line : {"Color", "#theme#Back", "BorderColor", "#THEME#Loop", "BorderWidth", "#THEME#Width",
                           "BorderSides", "#THEME#Sides", "BorderStyle", "#THEME#Style", "BorderStyle"})
    style->FProperties.Add(line);
  // Missing has no entry in the theme, so the font colour must keep its default of 0 while the
  // name and style are replaced.
  for (const char* line : {"Name", "#THEME#FontName", "Style", "#THEME#FontStyle", "Color", "#THEME#Missing"})
    style->FFont->fProperties.Add(line);
  c->FControlStyles.Add(style.release());
  // This is set beforehand so that the check can tell "left alone" from "reset": the unresolved
  // loop must not overwrite it.
  c->fBorderColor = 0x010203;
  // Loaded() is the step that applies the styles, so the theme, the document's ThemeName and the
  // style list all have to be in place before it.
  c->Loaded();
  EXPECT_EQ(c->GetProperty_Color(), 255);
  EXPECT_EQ(c->GetProperty_BorderColor(), 0x010203);  // a loop is never resolved
  EXPECT_EQ(c->fBorderWidth, 529);
  EXPECT_EQ(c->GetProperty_BorderSides(), 5);
  EXPECT_EQ(c->GetProperty_BorderStyle(), bsInSet);
  EXPECT_EQ(c->fFont->fName, "Verdana");
  EXPECT_EQ(c->fFont->fStyle, fsBold | fsItalic);
  EXPECT_EQ(c->fFont->fColor, 0);
  // The prefix has to stand at the very start; a leading space makes it an ordinary value.
  EXPECT_FALSE(Theme_IsThemedValue(" #THEME#Back"));
  // The catalog is shared by the whole test program, so the theme is taken out again. That works
  // because it was added last and because the checks above are EXPECTs, which do not leave the
  // test early.
  catalog.AvailableThemes.pop_back();
}

// A theme may name a system colour (a negative value): the control takes the colour it stands
// for, since the HTML colour form writes a colour's bytes as they are.
TEST(WebControl, AThemedSystemColourIsTheColourItStandsFor) {
  TCatalog& catalog = Catalog();
  auto theme = std::make_unique<TTheme>();
  theme->Name = "SystemColours";
  // The theme holds decimal text. The cast turns 0xFF00000F into the negative number -16777201,
  // which is the form a system colour takes here.
  theme->Data.Add("Face=" + std::to_string(static_cast<int32_t>(0xFF00000F)));
  theme->Data.Add("Text=" + std::to_string(static_cast<int32_t>(0xFF000008)));
  theme->Data.Add("Plain=255");
  catalog.AvailableThemes.push_back(std::move(theme));

  Doc d;
  d.doc.ThemeName = "SystemColours";
  auto* c = new TWebControl(&d.doc, "C");
  auto style = std::make_unique<TControlStyle>();
  for (const char* line : {"Color", "#THEME#Face", "BorderColor", "#THEME#Plain"}) style->FProperties.Add(line);
  for (const char* line : {"Color", "#THEME#Text"}) style->FFont->fProperties.Add(line);
  c->FControlStyles.Add(style.release());
  c->Loaded();
  // The low part of the value is the system colour's index: 0xFF00000F asks for GetSysColor(15)
  // and 0xFF000008 for GetSysColor(8). The plain 255 goes through unchanged.
  EXPECT_EQ(c->GetProperty_Color(), GetSysColor(15));
  EXPECT_EQ(c->GetProperty_BorderColor(), 255);
  EXPECT_EQ(c->fFont->fColor, GetSysColor(8));
  EXPECT_EQ(ColorToHtmlHex(c->GetProperty_Color()), ColorToHtmlHex(GetSysColor(15)));
  catalog.AvailableThemes.pop_back();
}

TEST(WebControl, PdfCanvasDrawsOnlyWhatRendersPDF) {
  TWebControl root;
  auto* child = new TPdfDrawn();
  child->AttachTo(&root, "Child");
  int before = 0, after = 0, childBefore = 0;
  // The handlers only count and leave the print flag alone, so the drawing goes on as if they were
  // not there.
  root.OnBeforePrint.Method = [&](TObject*, TWebControl&, TWebCanvas&, bool&) { ++before; };
  root.OnAfterPrint.Method = [&](TObject*, TWebControl&, TWebCanvas&) { ++after; };
  child->OnBeforePrint.Method = [&](TObject*, TWebControl&, TWebCanvas&, bool&) { ++childBefore; };
  TPDFCanvas pdf(nullptr, nullptr);
  root.Draw(pdf);
  // The before-print handler runs even for a control that then draws nothing on a PDF canvas; the
  // after-print handler and the children are left out.
  EXPECT_EQ(before, 1);
  EXPECT_EQ(childBefore, 0);  // children of a control that draws nothing are not drawn
  EXPECT_EQ(after, 0);
  child->Draw(pdf);
  // Drawn directly, the child gets its own before-print call, so it was the parent that kept it
  // back before.
  EXPECT_EQ(childBefore, 1);

  // Any other canvas: everything is visited without the before-print check.
  TWebCanvas other(nullptr, nullptr);
  root.Draw(other);
  // The count is still 1 from the PDF pass, while the after-print handler now runs for the first
  // time.
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 1);

  // A veto on an HTML canvas stops the control and its subtree.
  root.OnBeforePrint.Method = [&](TObject*, TWebControl&, TWebCanvas&, bool& print) { print = false; };
  THTMLCanvas html(nullptr, nullptr);
  html.OpenDocument();
  root.Draw(html);
  // Only the line that belongs to the canvas itself is there; neither the root nor its child wrote
  // a tag, and the after-print count does not move.
  EXPECT_EQ(html.GetText(), "\r\n");
  EXPECT_EQ(after, 1);
}

TEST(WebControl, CloningCopiesTheTreeAndRebindsEvents) {
  Doc t;
  auto* form = new TWebControl(&t.doc, "Panel");
  // The template and the clone are both marked as able to handle events, because the child's
  // handler is bound to such an owner and has to find its counterpart in the new tree.
  form->CanHandleEvents = true;
  form->fCaption = "Hello";
  form->fHint = "tip";
  form->SetBounds(1, 2, 3, 4);
  form->fFont->fName = "Verdana";
  form->fMargins->FTop = 7;
  form->zIndex = 9;
  auto* child = TWebControl::CreateControl(TPdfDrawn::StaticClassInfo(), form, "Inner");
  // The handler receives its bound Object as self. If cloning kept the template's pointer, the
  // cloned child would run its handler against the template's form.
  child->OnPrintStyle.Method = [](TObject* self, TWebControl&, std::string& s) {
    s += static_cast<TWebControl*>(self)->Name;
  };
  child->OnPrintStyle.Object = form;

  Doc d;
  auto* clone = new TWebControl(&d.doc, "Panel");
  clone->CanHandleEvents = true;
  // The clone already has its parent and name; this copies the properties and builds the children
  // anew under it.
  clone->InitFromTemplate(*form);
  EXPECT_TRUE(clone->FLoadedFromTemplate);
  EXPECT_EQ(clone->fCaption, "Hello");
  EXPECT_EQ(clone->fHint, "tip");
  EXPECT_EQ(clone->fHeight, 4);
  EXPECT_EQ(clone->fFont->fName, "Verdana");
  EXPECT_EQ(clone->fMargins->FTop, 7);
  EXPECT_EQ(clone->zIndex, 9);
  ASSERT_EQ(clone->ChildObjects.Count(), 1);
  TWebControl* inner = clone->ChildObjects[0];
  // The child is made from its own class record, so it is a TPdfDrawn again and keeps its
  // overrides.
  EXPECT_NE(dynamic_cast<TPdfDrawn*>(inner), nullptr);
  EXPECT_EQ(inner->Name, "Inner");
  EXPECT_EQ(inner->Parent, clone);
  // Children belong to the document of the clone, not to that of the template they were copied
  // from.
  EXPECT_EQ(inner->WebDocument, &d.doc);
  EXPECT_EQ(inner->OnPrintStyle.Object, clone);  // bound to the clone of its template owner
  // No entries of the template or the clone stay in the document's event lists after the call, so
  // a later cloning starts with empty ones.
  EXPECT_TRUE(d.doc.FEventObjects.empty());
  EXPECT_TRUE(d.doc.FEventTemplateObjects.empty());
}

// A widget: its parts' texts may also be found under the widget's class name.
class TTestWidget : public TWebControl {
  QUARN_CLASS(TTestWidget, TWebControl)
 public:
  bool IsWidget() const override { return true; }
};
QUARN_DEFINE_CLASS(TTestWidget, TWebControl)

// A control with a list of items.
class TItemsBox : public TWebControl {
  QUARN_CLASS(TItemsBox, TWebControl)
 public:
  TStringList Items;
};
// Items is named as a member so that code holding only a TWebControl can reach it by name; the
// list texts in the language test depend on that.
QUARN_DEFINE_CLASS(TItemsBox, TWebControl, QMember(TItemsBox, Items))

TEST(WebControl, TextsInTheCurrentLanguage) {
  // Passing true creates the language if it is not there yet, so the texts can be added at once.
  TLanguageData* de = Catalog().Languages().GetLanguageData("de", true);
  ASSERT_NE(de, nullptr);
  de->AddLocalizedString("Form1.Label1.Caption", "Hallo");
  de->AddLocalizedString("Form1.Label1.Hint", "Tipp");
  // This key starts with the widget's class and goes on with the part's FControlID. The part is
  // named OkButton, so a lookup by Name would not find it.
  de->AddLocalizedString("TTestWidget.OK.Caption", "Gut");
  // Items are numbered from 0, so Item1 is the second one, and the items without a text keep their
  // own.
  de->AddLocalizedString("Form1.List1.Item1", "Zwei");
  Doc d;
  auto* label = new TWebControl(&d.doc, "Label1");
  label->fCaption = "Hello";
  label->FHyperlink = "keep.html";
  auto* widget = TWebControl::CreateControl(TTestWidget::StaticClassInfo(), &d.doc, "W1");
  auto* ok = new TWebControl(widget, "OkButton");
  ok->FControlID = "OK";
  ok->fCaption = "OK";
  auto* list = static_cast<TItemsBox*>(TWebControl::CreateControl(TItemsBox::StaticClassInfo(), &d.doc, "List1"));
  for (const char* s : {"One", "Two", "Three"}) list->Items.Add(s);
  // A braced list in a range-for needs one element type, hence the cast of the items box to its
  // base class.
  for (TWebControl* c : {label, ok, static_cast<TWebControl*>(list)}) c->UpdateWithCurrentLanguage("de");
  EXPECT_EQ(label->fCaption, "Hallo");
  EXPECT_EQ(label->fHint, "Tipp");
  // A property without a text in the language keeps its value.
  EXPECT_EQ(label->FHyperlink, "keep.html");
  EXPECT_EQ(ok->fCaption, "Gut");
  EXPECT_EQ(list->Items.Text(), "One\r\nZwei\r\nThree\r\n");
  label->UpdateWithCurrentLanguage("fr");  // no such language: unchanged
  EXPECT_EQ(label->fCaption, "Hallo");
}

// ---------------------------------------------------------------------------------------
// Style builders.

TEST(StyleBuilders, PopupPartWithoutStyles) {
  Doc d;
  auto* c = new TWebControl(&d.doc, "C");
  // With no styles chosen the builders add nothing, which leaves the display:none that a popup
  // part gets in any case.
  c->CtrlStyles = 0;
  c->FIsPopupPart = true;
  EXPECT_EQ(c->GetCtrlHTMLStyle(), " style=\"display:none;\" ");
}

TEST(StyleBuilders, Margins) {
  // With absolute layout four equal margins become one short form and zero sides are left out. In
  // a flow all sides are written, zeros too. Centring replaces the margins of its direction by
  // auto, whatever their numbers.
  struct Case {
    bool flow;
    int l, t, r, b;
    THorizontalPlacement hp;
    TVerticalPlacement vp;
    const char* expected;
  } cases[] = {
      {false, 4, 4, 4, 4, hpNone, vpNone, "margin:4px;"},
      {false, 0, 0, 0, 0, hpNone, vpNone, ""},
      {false, 0, 5, 0, 0, hpNone, vpNone, "margin-top:5px;"},
      {false, 1, 2, 0, 4, hpNone, vpNone, "margin-left:1px;margin-top:2px;margin-bottom:4px;"},
      {true, 0, 5, 0, 0, hpNone, vpNone, "margin-left:0px;margin-right:0px;margin-top:5px;margin-bottom:0px;"},
      {true, 1, 2, 3, 4, hpCentre, vpCentre, "margin-left:auto;margin-right:auto;margin-top:auto;margin-bottom:auto;"},
  };
  for (const Case& k : cases) {
    TFlowBox box;
    box.Layout = k.flow ? lFlow : lAbsolute;
    auto* c = new TWebControl(&box, "C");
    c->fMargins->FLeft = k.l;
    c->fMargins->FTop = k.t;
    c->fMargins->FRight = k.r;
    c->fMargins->FBottom = k.b;
    c->fHorizontalPlacement = k.hp;
    c->fVerticalPlacement = k.vp;
    EXPECT_EQ(c->GetCtrlHTMLMarginStyle(), k.expected) << k.expected;
  }
}

TEST(StyleBuilders, PositionVisibilityAlignmentAndMore) {
  TFlowBox box;
  auto* c = new TWebControl(&box, "C");
  c->fVisible = false;
  // In a flow a hidden control gives up its place, hence display:none; with absolute layout,
  // checked below, visibility:hidden is enough because nothing moves up.
  EXPECT_EQ(c->GetCtrlHTMLVisibleStyle(), "display:none;");
  EXPECT_EQ(c->GetCtrlHTMLPostionStyle(),
            "position:relative;float:left;margin-left:0px;margin-right:0px;margin-top:0px;margin-bottom:0px;");
  // Centring works through auto margins, which a floated element would ignore, so no float is
  // written although FFloat asks for the right side.
  c->FFloat = cfRight;
  c->fHorizontalPlacement = hpCentre;
  EXPECT_EQ(c->GetCtrlHTMLPostionStyle(),
            "position:relative;margin-left:auto;margin-right:auto;margin-top:0px;margin-bottom:0px;");
  // In a vertical flow the controls stand below each other, so even an uncentred one gets no
  // float. Coordinates are left out too, as the flow places the control.
  box.Layout = lVertFlow;
  c->fHorizontalPlacement = hpNone;
  EXPECT_EQ(c->GetCtrlHTMLPostionStyle(),
            "position:relative;margin-left:0px;margin-right:0px;margin-top:0px;margin-bottom:0px;");
  EXPECT_EQ(c->GetCtrlHTMLCoordinateStyle(), "");
  c->FAutoSize = true;
  EXPECT_EQ(c->GetCtrlHTMLSizeStyle(), "");
  box.Layout = lAbsolute;
  EXPECT_EQ(c->GetCtrlHTMLVisibleStyle(), "visibility:hidden;");
  EXPECT_EQ(c->GetCtrlHTMLPostionStyle(), "position:absolute;");

  // The alignment is written only when its style bit is set, and the default alignment still gives
  // nothing since it is what the browser does anyway.
  c->CtrlStyles |= CtrlStyle(csTextAlign);
  EXPECT_EQ(c->GetCtrlHTMLTextAlignStyle(), "");
  c->fAlignment = taRightJustify;
  EXPECT_EQ(c->GetCtrlHTMLTextAlignStyle(), "text-align:right;");
  c->fCursor = -1;
  EXPECT_EQ(c->GetCtrlHTMLCursorStyle(), "");
  c->fCursor = -21;
  EXPECT_EQ(c->GetCtrlHTMLCursorStyle(), "cursor:pointer;");
  EXPECT_EQ(c->GetCtrlHTMLOverflowStyle(), "overflow:hidden;");
  c->fCanGrow = Scroll;
  // The overflow follows fCanGrow: the default No cuts the content off, and Scroll lets the
  // browser add scroll bars.
  EXPECT_EQ(c->GetCtrlHTMLOverflowStyle(), "overflow:auto;");
  c->fTransparent = true;
  EXPECT_EQ(c->GetCtrlHTMLColorStyle(), "");
  c->fTransparent = false;
  c->fColor = clNone;
  EXPECT_EQ(c->GetCtrlHTMLColorStyle(), "");
  // Colours hold red in the lowest byte, so 0xFF is pure red and its bytes are turned round for
  // HTML: #FF0000.
  c->fColor = 0xFF;
  EXPECT_EQ(c->GetCtrlHTMLColorStyle(), "background-color:#FF0000;");
  EXPECT_EQ(c->GetCtrlHTMLWordWrapStyle(), "white-space:nowrap;");
  c->fEnabled = false;
  EXPECT_EQ(c->GetCtrlEnabledState(), " disabled=\"disabled\"");
  c->fFont->fStyle = fsStrikeOut;
  c->fFont->SetProperty_Size(12);
  EXPECT_EQ(c->GetCtrlHTMLFontStyle(),
            "font-family:'Arial';font-size:12pt;color: #000000;text-decoration : line-through;");
  // Underline and strike-out share one CSS property. Written as two declarations, the later would
  // replace the earlier, so they are joined in one.
  c->fFont->fStyle = fsBold | fsItalic | fsUnderline | fsStrikeOut;
  EXPECT_EQ(c->GetCtrlHTMLFontStyle(),
            "font-family:'Arial';font-size:12pt;color: #000000;font-weight:bold;font-style:italic;"
            "text-decoration: underline line-through;");
  // A font name stays inside its CSS string.
  c->fFont->fStyle = 0;
  // The quote, semicolon, colon and brackets become hex escapes, each ended by a space. That space
  // matters: after \3B the b of "background" is itself a hex digit and would be read as part of
  // the escape.
  c->fFont->fName = "x';background:url(a.png)";
  EXPECT_EQ(c->GetCtrlHTMLFontStyle(),
            "font-family:'x\\27 \\3B background\\3A url\\28 a.png\\29 ';font-size:12pt;color: #000000;");
  c->fFont->fName.clear();
  // Without a font name the whole font style is left out, size and colour included.
  EXPECT_EQ(c->GetCtrlHTMLFontStyle(), "");
  c->fPadding->FLeft = 3;
  c->fPadding->FTop = 4;
  EXPECT_EQ(c->GetCtrlInnerHTMLPositionStyle(), "left:3px;top:4px;");
}

TEST(StyleBuilders, OpeningTagOfABorderedControl) {
  Doc d;
  auto* c = new TWebControl(&d.doc, "Edit1");
  // 25400 units are 96 pixels, so the control stands at 96 and 48. Its 192 by 96 pixels lose 2 for
  // the border on each side, which gives the 188 by 92 in the tag.
  c->SetBounds(25400, 12700, 50800, 25400);
  c->SetBorder(bsSingle, Pixel(2), 0x0000FF, 15);
  c->SetFont("Arial", 10, 0, 0);
  // The hint tries to close the attribute and open a tag of its own. It must come out escaped, as
  // must the quotes round the font name in the style.
  c->fHint = "\"><img src=x onerror=alert(1)>";
  THTMLCanvas canvas(nullptr, &d.doc);
  canvas.OpenDocument();
  c->Draw(canvas);
  const std::string expected =
      "<div  id=\"Form1_Edit1\"  style=\"border:#FF0000 2px solid;font-family:&#39;Arial&#39;;font-size:10pt;"
      "color: #000000;"
      "position:absolute;cursor:default;background-color:#FFFFFF;left:96px;top:48px;width:188px;height:92px;"
      "z-Index:0;\"  title=\"&quot;&gt;&lt;img src=x onerror=alert(1)&gt;\" >\r\n</div>\r\n\r\n";
  EXPECT_EQ(canvas.GetText(), expected);

  // Without script support the tag reads "<div " followed by the style attribute.
  d.doc.NoJavaScript = true;
  c->fHint.clear();
  THTMLCanvas plain(nullptr, &d.doc);
  plain.OpenDocument();
  // Only the begin step is rendered, so the first line holds the opening tag alone.
  c->RenderHTML(plain, cdBeginDraw);
  // rfind with position 0 can match only at the start, so this checks the beginning of the tag and
  // leaves the rest of the style open.
  EXPECT_EQ(plain.HTMLLines->at(0).rfind("<div  style=\"", 0), 0u) << plain.HTMLLines->at(0);
}

TEST(StyleBuilders, HyperlinkedControlIsWrappedInAnAnchor) {
  Doc d;
  auto* c = new TWebControl(&d.doc, "Link1");
  c->FHyperlink = "http://example.org/?a=1&b=2";
  c->FHyperlinkTarget = "_blank";
  // With no styles the style attribute stays but is empty, which keeps the expected text down to
  // the anchor and the id.
  c->CtrlStyles = 0;
  THTMLCanvas canvas(nullptr, &d.doc);
  canvas.OpenDocument();
  // The anchor has to open before the control's tag and close after it, and the ampersand in the
  // address is escaped for the attribute.
  c->Draw(canvas);
  EXPECT_EQ(canvas.GetText(),
            "<a href=\"http://example.org/?a=1&amp;b=2\" target=\"_blank\">\r\n<div  id=\"Form1_Link1\"  style=\"\" >\r\n"
            "</div>\r\n</a>\r\n\r\n");
}

}  // namespace
}  // namespace quarn
