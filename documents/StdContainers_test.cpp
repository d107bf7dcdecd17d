// Containers, bands and the record navigator bar:
//  - the sliced background: slice order, frame measures, anchored and repeating strips,
//    inner strips, old-browser expressions, nothing without slices;
//  - the container's and band's style sets, backgrounds and constructors, and the
//    container drawn as a framed box with its text on a real PDF (qpdf, pdftotext);
//  - the band's outer element in the layouts of a form (flow, clear, hidden rows);
//  - the navigator settings, colours, sizes and the bar built on the band's panel;
//  - through the form machinery on an embedded Firebird store: the hidden inputs of the
//    editable view (dates, empty numbers, hostile text), the hidden extra row, "CE",
//    the navigator's texts in the page, and paging as the navigator relies on it.
#include "documents/StdContainers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/CommonUtils.h"
#include "base/SystemExt.h"
#include "data/SystemConnectorsIBO.h"
#include "data/SystemDatabase.h"
#include "documents/Forms.h"
#include "documents/PDFCanvas.h"
#include "tests/support/PdfTestTools.h"
#include "documents/StdImages.h"
#include "documents/SystemControlsSTD.h"
#include "documents/WebCanvas.h"
#include "documents/WebDocumentUtils.h"
#include "documents/WebTemplates.h"
#include "server/SystemCatalog.h"
#include "server/SystemServer.h"
#include "tests/support/EmbeddedFirebird.h"
#include "tests/support/FakeHttpHost.h"
#include "tests/support/RealPart.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestTables.h"

namespace quarn {
namespace {

// ---------------------------------------------------------------------------------------
// Sliced backgrounds.

struct TSliceSize {
  // An empty string names the whole image, which is what makes the background a background object;
  // names such as "B2" pick one cell of the slice grid.
  const char* Slice;
  int32_t Width, Height;
  TBackgndImageRepeat Repeat = irNoRepeat;
  // The offsets of a main strip reserve room for its caps. With OffsetLeft = 3 on "A3", the cap
  // "A2" is written before it, and for a repeating strip that cap is 3 pixels wide.
  int32_t OffsetLeft = 0, OffsetTop = 0, OffsetRight = 0, OffsetBottom = 0;
  // clNone comes out as "background-color:transparent". Other values hold red in the lowest byte,
  // so 0x0000FF is written as "#FF0000".
  int32_t BackColor = clNone;
};

// A container under a document, its background holding the given slices (and the whole
// image, which makes it a background object).
class TSlicedContainer {
 public:
  // The box is created under Doc so that rendering finds a document to ask for the browser. The
  // whole image goes in first and the slices follow in the order given, which lets a test pass a
  // shuffled order and still expect the fixed one.
  explicit TSlicedContainer(const std::vector<TSliceSize>& ASlices, bool AWithWhole = true) {
    Doc.InstanceName = "F";
    Box = new Container(&Doc, "Box");
    Box->SetBounds(0, 0, 50000, 30000);
    if (AWithWhole) Add({"", 40, 30});
    for (const TSliceSize& s : ASlices) Add(s);
  }
  // The cast must succeed, because its result is dereferenced at once. It does as long as
  // Container creates a ContainerBackground or a class derived from it.
  ContainerBackground& Background() { return *dynamic_cast<ContainerBackground*>(Box->FControlBackground.get()); }
  // The ids of the slice elements in order.
  static std::vector<std::string> Ids(const std::string& AText) {
    // The pattern needs a two-character id as the first attribute of the div, so the enclosing
    // element "F_BoxBackground" is not counted among the slices.
    std::vector<std::string> ids;
    const std::regex id("<div id=\"([A-E][1-5])\"");
    for (auto it = std::sregex_iterator(AText.begin(), AText.end(), id); it != std::sregex_iterator(); ++it)
      ids.push_back((*it)[1]);
    return ids;
  }

  // Members are destroyed in reverse order, so the slice objects in Owned go before the document.
  // The background keeps plain pointers to them, and no rendering may happen once this helper is
  // being destroyed.
  TWebDocument Doc;
  Container* Box;

 private:
  void Add(const TSliceSize& s) {
    auto o = std::make_unique<TBackgroundObject>();
    o->fImageName = "Panel";
    o->fSliceName = s.Slice;
    o->fWidth = s.Width;
    o->fHeight = s.Height;
    o->fImageRepeat = s.Repeat;
    o->fOffsetLeft = s.OffsetLeft;
    o->fOffsetTop = s.OffsetTop;
    o->fOffsetRight = s.OffsetRight;
    o->fOffsetBottom = s.OffsetBottom;
    o->fBackColor = s.BackColor;
    // Images takes the plain pointer and Owned takes the ownership. The pointer has to be read
    // first, since o is null after the move on the next line.
    Background().Images.push_back(o.get());
    Owned.push_back(std::move(o));
  }
  std::vector<std::unique_ptr<TBackgroundObject>> Owned;
};

// These two fragments must match the written style text character by character, including the
// order of the properties, because the tests compare whole strings.
constexpr const char* cPos = "position:absolute;overflow:hidden;";
constexpr const char* cNoColor = "background-color:transparent;background-repeat:no-repeat;";

// The slices are handed over in reverse grid order, so a writer that simply followed the Images
// list would fail. The expected order is top corners, top edge, left edge, right edge, centre,
// bottom corners, bottom edge; within an edge the main strip stands between its caps and the inner
// strip comes last.
TEST(ContainerBackground, SlicesComeInTheirFixedOrder) {
  std::vector<TSliceSize> all;
  for (const char* name : {"E4", "E3", "E2", "D5", "D4", "D3", "D2", "D1", "C5", "C4", "C3", "C2", "C1", "B5", "B4",
                           "B3", "B2", "B1", "A4", "A3", "A2"}) {
    TSliceSize s{name, 4, 4};
    // The main strips have caps on both sides.
    if (std::string(name) == "A3" || std::string(name) == "E3") s.OffsetLeft = s.OffsetRight = 2;
    // The side strips run vertically, so their caps are reserved by the top and bottom offsets.
    // Without offsets the cap slices would be left out and the list of 21 ids would not be
    // complete.
    if (std::string(name) == "C1" || std::string(name) == "C5") s.OffsetTop = s.OffsetBottom = 2;
    all.push_back(s);
  }
  TSlicedContainer c(all);
  EXPECT_EQ(TSlicedContainer::Ids(c.Background().BackgroundTableText()),
            (std::vector<std::string>{"B2", "B4", "A2", "A3", "A4", "B3", "B1", "C1", "D1", "C2", "B5", "C5", "D5", "C4",
                                      "C3", "D2", "D4", "E2", "E3", "E4", "D3"}));
}

// Frame widths are 8 on the left (B2) and 7 on the right (B4). The strip "A3" is 10 wide and sits
// at right:7px, so its cap "A2" runs from left:8px to right:17px, which is 7 + 10. Both take the
// strip's height of 4.
TEST(ContainerBackground, AMainStripWithOnlyItsFirstCapIsAnchoredOnTheFarSide) {
  TSliceSize a3{"A3", 10, 4};
  a3.OffsetLeft = 3;
  TSlicedContainer c({{"B2", 8, 6}, {"B4", 7, 5}, {"A2", 3, 4}, a3});
  // Corners write their place first and their size last, while strips start with the position
  // fragment and end with their place. The expected text keeps these two property orders apart.
  const std::string expected =
      std::string("<div id=\"B2\" style=\"left:0px;top:0px;") + cNoColor + cPos + "height:6px;width:8px;\"></div>" +
      "<div id=\"B4\" style=\"right:0px;top:0px;" + cNoColor + cPos + "height:5px;width:7px;\"></div>" +
      // The cap reaches from the left frame to the strip, which sits against the right one.
      "<div id=\"A2\" style=\"" + cPos + "height:4px;" + cNoColor + "left:8px;top:0px;right:17px;\"></div>" +
      "<div id=\"A3\" style=\"" + cPos + "height:4px;" + cNoColor + "right:7px;top:0px;width:10px;\"></div>";
  EXPECT_EQ(c.Background().BackgroundTableText(), expected);
}

TEST(ContainerBackground, ARepeatingStripStretchesAndItsCapHasTheOffsetAsWidth) {
  // The repeat mode is the only difference from the strip of the previous test. It turns the
  // layout round: the cap gets a fixed width and the strip takes what is left.
  TSliceSize a3{"A3", 10, 4, irRepeatX};
  a3.OffsetLeft = 3;
  TSlicedContainer c({{"B2", 8, 6}, {"B4", 7, 5}, {"A2", 3, 4}, a3});
  const std::string text = c.Background().BackgroundTableText();
  EXPECT_NE(text.find(std::string("<div id=\"A2\" style=\"") + cPos + "height:4px;" + cNoColor +
                      "left:8px;top:0px;width:3px;\"></div>"),
            std::string::npos)
      << text;
  // The strip starts where the cap ends, at 8 + 3 = 11 pixels, and reaches to the right frame of 7
  // pixels. No width is written, because left and right together determine it.
  EXPECT_NE(text.find(std::string("<div id=\"A3\" style=\"") + cPos +
                      "height:4px;background-color:transparent;background-repeat:repeat-x;left:11px;top:0px;right:7px;\">"
                      "</div>"),
            std::string::npos)
      << text;

  // An old browser gets the width as an expression of the parent's width.
  c.Doc.EngineIdentifier = "MS";
  // Identifier and version are set on the document after the first rendering. The same background
  // then gives another text, so the browser is looked up at each call and not stored when the
  // slices are added.
  c.Doc.EngineVersion = 7;
  const std::string old = c.Background().BackgroundTableText();
  // The 18 pixels taken off the parent's width are the left frame, the cap and the right frame: 8
  // + 3 + 7.
  EXPECT_NE(old.find("left:11px;top:0px;width:expression(parentNode.clientWidth - 18);"), std::string::npos) << old;
}

// A cap belongs to its main strip. As "A3" is missing here, "A2" is left out although its slice
// exists, and "B3" covers the whole edge between the corners.
TEST(ContainerBackground, WithoutMainStripTheInnerStripFillsTheEdgeAndNoCapIsWritten) {
  TSliceSize b3{"B3", 5, 5};
  b3.BackColor = 0x0000FF;
  TSlicedContainer c({{"B2", 8, 6}, {"B4", 7, 5}, {"A2", 3, 4}, b3});
  const std::string text = c.Background().BackgroundTableText();
  EXPECT_EQ(TSlicedContainer::Ids(text), (std::vector<std::string>{"B2", "B4", "B3"}));
  // The height is the 6 pixels of the top frame and not the slice's own 5, so the coloured strip
  // fills the full depth of the edge.
  EXPECT_NE(text.find(std::string("<div id=\"B3\" style=\"") + cPos +
                      "height:6px;background-color:#FF0000;background-repeat:no-repeat;left:8px;top:0px;right:7px;\">"),
            std::string::npos)
      << text;
}

// A measure that is 0 in one corner is taken from the other corner on the same side. In the third
// case B2 has no width, so Left is 9 from D2; in the fourth B2 has no height, so Top is 5 from B4;
// in the last B4 is 0 x 0, so Right is 3 from D4.
TEST(ContainerBackground, FrameMeasuresComeFromTheCorners) {
  struct TCase {
    std::vector<TSliceSize> Corners;
    int32_t Left, Top, Right, Bottom;
  } cases[] = {
      {{}, 0, 0, 0, 0},
      {{{"B2", 8, 6}}, 8, 6, 0, 0},
      {{{"B2", 0, 6}, {"D2", 9, 4}}, 9, 6, 0, 4},
      {{{"B2", 0, 0}, {"B4", 7, 5}, {"D4", 3, 2}}, 0, 5, 7, 2},
      {{{"B4", 0, 0}, {"D2", 2, 0}, {"D4", 3, 4}}, 2, 0, 3, 4},
  };
  // The running number is printed with a failure, since the cases have no names of their own.
  int n = 0;
  for (const TCase& k : cases) {
    TSlicedContainer c(k.Corners);
    const ContainerBackground::TFrame f = c.Background().GetCoords();
    EXPECT_EQ(f.Left, k.Left) << n;
    EXPECT_EQ(f.Top, k.Top) << n;
    EXPECT_EQ(f.Right, k.Right) << n;
    EXPECT_EQ(f.Bottom, k.Bottom) << n;
    ++n;
  }
  // Without corners the centre starts at the control's border.
  TSlicedContainer bare({{"C3", 5, 5}});
  // All four frame measures are 0 for a lone "C3", so the centre covers the control from its top
  // left corner.
  EXPECT_NE(bare.Background().BackgroundTableText().find("left:0px;top:0px;"), std::string::npos);
}

TEST(ContainerBackground, NothingWithoutSlicesAndAnEmptyTextWithoutTheWholeImage) {
  TSlicedContainer plain({});  // the whole image only: not resizeable
  THTMLCanvas canvas(nullptr, &plain.Doc);
  canvas.OpenDocument();
  plain.Background().InsertBackgroundTable(canvas);
  // The line break comes from opening the canvas. The background itself must add nothing, not even
  // an empty element.
  EXPECT_EQ(canvas.GetText(), "\r\n");

  // The opposite half of the condition: a slice is present, but without the whole image there is
  // no background object to take slices from, so the text stays empty even though "B2" exists.
  TSlicedContainer noWhole({{"B2", 8, 6}}, false);  // resizeable, no background object
  EXPECT_EQ(noWhole.Background().BackgroundTableText(), "");

  // Through the control: the slices inside the background element.
  TSlicedContainer sliced({{"B2", 8, 6}});
  THTMLCanvas html(nullptr, &sliced.Doc);
  html.OpenDocument();
  sliced.Box->RenderBackgroundHTML(html);
  const std::string page = html.GetText();
  // The order of three positions stands in for nesting: the background element opens, the slice
  // follows, and at least one closing tag comes after the slice.
  const size_t background = page.find("id=\"F_BoxBackground\"");
  const size_t slice = page.find("<div id=\"B2\"");
  ASSERT_NE(background, std::string::npos) << page;
  ASSERT_NE(slice, std::string::npos) << page;
  EXPECT_LT(background, slice);
  EXPECT_LT(slice, page.rfind("</div>"));
}

TEST(ContainerBackground, ChromiumPaintsTheEdgesAndTheCentreWhereTheyBelong) {
  QUARN_REQUIRE_REAL_PART(pdftest::HaveTool("chromium") && pdftest::HaveTool("convert")) << "no chromium or convert";
  // The slices are only 1 x 1 pixel and have no picture to load. What the browser paints is their
  // background colour, stretched over the area that the position styles give them.
  TSliceSize top{"B3", 1, 1}, centre{"C3", 1, 1}, bottom{"D3", 1, 1};
  top.BackColor = 0xFF0000;     // blue
  centre.BackColor = 0x0000FF;  // red
  bottom.BackColor = 0x00FF00;  // green
  // The last argument leaves out the helper's own whole image, which is 40 x 30. This test adds
  // one of 100 x 60 instead, so that the background box is as large as the control.
  TSlicedContainer c({{"B2", 8, 6}, {"B4", 7, 5}, {"D2", 8, 6}, {"D4", 7, 5}, top, centre, bottom}, false);
  // The whole image gives the background box its size: the control's 100 x 60 pixels.
  auto o = std::make_unique<TBackgroundObject>();
  o->fImageName = "Panel";
  o->fWidth = 100;
  o->fHeight = 60;
  // The background does not own this object, so o has to stay alive until Draw has run.
  c.Background().Images.push_back(o.get());
  c.Box->SetBounds(0, 0, Pixel(100), Pixel(60));
  // A transparent control lets the white page show through wherever no slice paints, which is what
  // the corner and right edge checks below look for.
  c.Box->fTransparent = true;
  THTMLCanvas canvas(nullptr, &c.Doc);
  canvas.OpenDocument();
  c.Box->Draw(canvas);
  const std::string dir = test_support::ProgramTempDir("quarn-stdcontainers-shot-");
  const std::string page = dir + "/sliced.html";
  // The body has no margin, so the control's top left corner is pixel (0, 0) of the screenshot and
  // the sample points can be given in control coordinates.
  test_support::WriteFile(page, "<!DOCTYPE html><html><body style=\"margin:0;background:#FFFFFF\">" + canvas.GetText() +
                                    "</body></html>");
  const std::string png = dir + "/sliced.png";
  const auto shot = pdftest::RunTool("timeout 120 chromium --headless --no-sandbox --disable-gpu "
                                     "--disable-background-networking --no-first-run --hide-scrollbars "
                                     "--user-data-dir=" + dir + "/profile --window-size=400,300 --screenshot=" + png +
                                     " file://" + page);
  // Only the exit code of the conversion is asserted. It fails as well when the browser wrote no
  // screenshot, and the browser's own output is then shown to explain it.
  ASSERT_EQ(pdftest::RunTool("convert " + pdftest::Quote(png) + " -depth 8 " + pdftest::Quote(dir + "/sliced.ppm"))
                .ExitCode,
            0)
      << shot.Output;
  const pdftest::TPixmap pm = pdftest::ReadPpm(dir + "/sliced.ppm");
  ASSERT_GE(pm.Width, 100) << shot.Output;
  ASSERT_GE(pm.Height, 60);
  using TRgb = std::array<int, 3>;
  // With a frame of 8, 6, 7 and 5 or 6 pixels, the top edge covers x 8 to 92 and y 0 to 5, and the
  // bottom edge y 54 to 59. The points (50, 3), (50, 30) and (50, 57) therefore lie well inside
  // top, centre and bottom.
  EXPECT_EQ(pm.At(50, 3), (TRgb{0, 0, 255})) << "the top edge's inner strip";
  EXPECT_EQ(pm.At(50, 30), (TRgb{255, 0, 0})) << "the centre";
  EXPECT_EQ(pm.At(50, 57), (TRgb{0, 255, 0})) << "the bottom edge's inner strip";
  EXPECT_EQ(pm.At(3, 3), (TRgb{255, 255, 255})) << "the corner has no colour of its own";
  // x = 97 lies in the right frame, which starts at 93. No "C4" or "C5" slice is given, so that
  // area must stay unpainted; a centre that ignored the right frame would show red here.
  EXPECT_EQ(pm.At(97, 30), (TRgb{255, 255, 255})) << "no right edge";
  EXPECT_EQ(pm.At(150, 30), (TRgb{255, 255, 255})) << "nothing outside the control";
}

// ---------------------------------------------------------------------------------------
// Classes.

TEST(Containers, StyleSetsBackgroundsAndBothConstructors) {
  // One set is expected from all three classes and from the factory: the default styles without
  // the font, plus overflow and background image.
  const TCtrlStyles containerSet = (cDefaultCtrlStyles & ~CtrlStyle(csFont)) | CtrlStyle(csOverflow) |
                                   CtrlStyle(csBackgroundImg);
  TWebDocument doc;
  auto* band = new Band(&doc, "Detail");
  auto* box = new Container(band, "Box");
  // The controls are nested three deep, so the check of WebDocument below also shows that the
  // document is handed down from parent to child and not only to direct children.
  auto* custom = new TCustomControl(box, "Custom");
  for (TWebControl* c : std::vector<TWebControl*>{band, box, custom}) {
    EXPECT_EQ(c->CtrlStyles, containerSet) << c->Name;
    EXPECT_EQ(c->WebDocument, &doc) << c->Name;
    EXPECT_FALSE(c->CtrlStyles & CtrlStyle(csFont)) << c->Name;
  }
  EXPECT_EQ(band->Parent, &doc);
  EXPECT_EQ(doc.ChildObjects[0], band);
  EXPECT_EQ(band->ChildObjects[0], box);
  EXPECT_EQ(box->ChildObjects[0], custom);
  // A virtual call made while a base constructor runs reaches the base's version. The class names
  // show that the override of the class itself created the background, for the band as well as for
  // the container.
  EXPECT_EQ(band->FControlBackground->ClassName(), "BandBackground");
  EXPECT_EQ(box->FControlBackground->ClassName(), "ContainerBackground");
  EXPECT_TRUE(box->FControlBackground->IsBackgroundTransparent());

  // The factory's argumentless construction gives the same.
  std::unique_ptr<TWebControl> made = WebControlFactory().CreateWebControl("Container");
  // The factory returns null for a name it cannot create, so the pointer is asserted before it is
  // used.
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->ClassName(), "Container");
  EXPECT_EQ(made->CtrlStyles, containerSet);
  EXPECT_EQ(made->FControlBackground->ClassName(), "ContainerBackground");
  std::unique_ptr<TWebControl> madeBand = WebControlFactory().CreateWebControl("Band");
  ASSERT_NE(madeBand, nullptr);
  EXPECT_EQ(madeBand->FControlBackground->ClassName(), "BandBackground");
}

TEST(Containers, ReportDrawsAFramedBoxWithItsText) {
  QUARN_REQUIRE_REAL_PART(pdftest::HaveTool("qpdf") && pdftest::HaveTool("pdftotext"))
      << "qpdf and poppler-utils are not installed";
  TWebDocument doc;
  doc.IsReport = true;
  auto* box = new Container(&doc, "Box");
  // Bounds are micrometres, like the page size given to the canvas below: the box lies 20 mm from
  // the left and 30 mm from the top and measures 80 by 15 mm.
  box->SetBounds(20000, 30000, 80000, 15000);
  box->SetBorder(bsSingle, 500, clBlack, cAllBorderSides);
  box->SetProperty_Caption("Boxed caption");
  box->SetFont("Arial", 12, 0, clBlack);
  auto* hidden = new Container(&doc, "Hidden");
  hidden->SetBounds(20000, 60000, 80000, 15000);
  hidden->SetProperty_Caption("Never drawn");
  hidden->fVisible = false;
  auto* away = new Container(&doc, "Away");
  // The top at 400000 is beyond the page height of 297000, so the box is outside the clip
  // rectangle although it is visible.
  away->SetBounds(20000, 400000, 80000, 15000);  // below the page
  away->SetProperty_Caption("Off the page");

  TDevicePDFCanvas canvas(nullptr, &doc);
  // The document and its first page must exist before a control is drawn; the page also sets the
  // limits against which "Away" is rejected.
  canvas.OpenDocument(psA4, poPortrait, 210000, 297000);
  canvas.InsertNewPage();
  EXPECT_TRUE(box->RenderPDF(canvas));
  EXPECT_FALSE(hidden->RenderPDF(canvas));
  EXPECT_FALSE(away->RenderPDF(canvas));
  // A band draws its box without text; an empty band draws nothing.
  auto* band = new Band(&doc, "Detail");
  // The height of 0 makes the band empty, and RenderPDF reports that nothing was drawn.
  band->SetBounds(0, 0, 150000, 0);
  EXPECT_FALSE(band->RenderPDF(canvas));
  band->SetBounds(0, 0, 150000, 10000);
  // The band was already asked to draw with height 0. Setting fdynHeight back to cNotComputed
  // makes the second drawing start without a computed height from before.
  band->fdynHeight = cNotComputed;
  band->SetProperty_Caption("Band caption");
  EXPECT_TRUE(band->RenderPDF(canvas));
  // The document is closed before its bytes are taken, because a PDF is complete only with the
  // cross-reference data and trailer at its end; qpdf checks that structure.
  canvas.CloseDocument();
  THttpStream response;
  canvas.WriteToResponseStream(response);
  const std::string dir = test_support::ProgramTempDir("quarn-stdcontainers-");
  const std::string path = dir + "/box.pdf";
  test_support::WriteFile(path, std::string(response.View()));
  const auto check = pdftest::RunTool("qpdf --check " + pdftest::Quote(path));
  EXPECT_EQ(check.ExitCode, 0) << check.Output;
  const auto text = pdftest::RunTool("pdftotext " + pdftest::Quote(path) + " -");
  EXPECT_NE(text.Output.find("Boxed caption"), std::string::npos) << text.Output;
  EXPECT_EQ(text.Output.find("Never drawn"), std::string::npos) << text.Output;
  EXPECT_EQ(text.Output.find("Off the page"), std::string::npos) << text.Output;
  // The band returned true, so it was drawn, and yet its caption must not be in the page text.
  // This is where it differs from a container.
  EXPECT_EQ(text.Output.find("Band caption"), std::string::npos) << text.Output;
}

// ---------------------------------------------------------------------------------------
// The band's outer element.

class TLayoutDocument : public TWebDocument {
 public:
  // These fields replace what a real document would work out while it lays out records, so a test
  // can put a band into any column and layout directly. Columns count from 1.
  int32_t Columns = 1;
  TContentLayout Layout = clHorizontal;
  int32_t Column = 1;
  bool IsMultiColumn() const override { return Columns > 1; }
  int32_t GetProperty_ColumnCount() const override { return Columns; }
  TContentLayout GetProperty_ContentLayout() const override { return Layout; }
  int32_t GetProperty_CurrentColumn() const override { return Column; }
};

// The band's opening markup up to its own element.
std::string OpenBand(TLayoutDocument& ADoc, TBandType AKind, int32_t AHeight = 5000, bool AEndOfDocument = false) {
  // Clearing the children lets a document be used for more than one band. The instance name "L"
  // and the band name "B" form the id of the element at which the returned text is cut.
  ADoc.ChildObjects.Clear();
  ADoc.InstanceName = "L";
  auto* band = new Band(&ADoc, "B");
  band->Kind = AKind;
  band->SetBounds(0, 0, 100000, AHeight);
  band->EndOfDocument = AEndOfDocument;
  THTMLCanvas canvas(nullptr, &ADoc);
  canvas.OpenDocument();
  // Only the opening half is drawn, since the outer element's style is already complete there; the
  // tags stay unclosed on purpose.
  band->RenderHTML(canvas, cdBeginDraw);
  std::string text = canvas.GetText();
  text.erase(0, text.find("<div"));  // the empty first line
  // The band's own element is written with two spaces before its id, which the outer element never
  // has in the expected texts. Cutting there leaves just the outer tag.
  return text.substr(0, text.find("<div  id="));
}

// In horizontal columns the detail band floats, and column 1 also clears so that it starts a new
// row; other bands only clear. Vertical columns never float, and the footer clears only when there
// is more than one column. Flow layout floats details in the continuous view but not in the single
// view.
TEST(Bands, OuterElementFloatsClearsOrHidesAsTheLayoutNeeds) {
  // The last rows are about hiding. A height of 0 hides a band in the continuous view too,
  // EndOfDocument hides the detail only in the editable view, and the band for new records is
  // hidden although its height is 5000.
  struct TCase {
    int32_t Columns;
    TContentLayout Layout;
    TPageViewMode Mode;
    TBandType Kind;
    int32_t Height;
    int32_t Column;
    bool EndOfDocument;
    const char* Outer;
  } cases[] = {
      {1, clHorizontal, vmContinuous, btDetail, 5000, 1, false, "<div>"},
      {1, clHorizontal, vmContinuous, btDocumentHeader, 5000, 1, false, "<div style=\"clear:both;\">"},
      {3, clHorizontal, vmContinuous, btDetail, 5000, 1, false, "<div style=\"float:left;clear:both;\">"},
      {3, clHorizontal, vmContinuous, btDetail, 5000, 2, false, "<div style=\"float:left;\">"},
      {3, clHorizontalFixed, vmContinuous, btGroupFooter1, 5000, 2, false, "<div style=\"clear:both;\">"},
      {3, clVertical, vmContinuous, btDetail, 5000, 1, false, "<div>"},
      {3, clVertical, vmContinuous, btDocumentFooter, 5000, 1, false, "<div style=\"clear:both;\">"},
      {1, clVertical, vmContinuous, btDocumentFooter, 5000, 1, false, "<div>"},
      {1, clFlow, vmContinuous, btDetail, 5000, 1, false, "<div style=\"float:left;\">"},
      {1, clFlow, vmSingle, btDetail, 5000, 1, false, "<div>"},
      {1, clFlow, vmContinuousEditable, btDocumentHeader, 5000, 1, false, "<div style=\"clear:both;\">"},
      {1, clVertical, vmContinuous, btDetail, 0, 1, false, "<div style=\"display:none;\">"},
      {1, clVertical, vmContinuousEditable, btDetail, 5000, 1, true, "<div style=\"display:none;\">"},
      {1, clVertical, vmContinuous, btDetail, 5000, 1, true, "<div>"},
      {1, clVertical, vmContinuous, btDetailEditable, 5000, 1, false, "<div style=\"display:none;\">"},
  };
  int n = 0;
  for (const TCase& c : cases) {
    TLayoutDocument doc;
    doc.Columns = c.Columns;
    doc.Layout = c.Layout;
    doc.Column = c.Column;
    doc.fViewMode = c.Mode;
    EXPECT_EQ(OpenBand(doc, c.Kind, c.Height, c.EndOfDocument), c.Outer) << "case " << n;
    ++n;
  }
}

// The header is 200 pixels wide in a document of three columns, so it is written as 600 pixels and
// spans them all. A detail band fills one column and keeps its 200.
TEST(Bands, OwnElementFlowBoxAndMultiColumnWidth) {
  TLayoutDocument doc;
  doc.InstanceName = "L";
  doc.Columns = 3;
  auto* header = new Band(&doc, "DocumentHeader");
  header->Kind = btDocumentHeader;
  header->SetBounds(0, 0, Pixel(200), Pixel(40));
  // This layout adds a very wide inner box, so that children placed side by side do not wrap at
  // the band's edge.
  header->fLayout = lHorzFlow;
  header->fHint = "a \"hint\"";
  THTMLCanvas canvas(nullptr, &doc);
  canvas.OpenDocument();
  header->RenderHTML(canvas, cdBeginDraw);
  // The closing call has to match the opening one. It ends three elements: the flow box, the
  // band's own element and the outer element.
  header->RenderHTML(canvas, cdEndDraw);
  const std::string text = canvas.GetText();
  EXPECT_NE(text.find("position:relative;margin:0px;padding:0px;"), std::string::npos) << text;
  // The colon matters: "float:left;" in the outer element would not match, but a written left
  // coordinate would.
  EXPECT_EQ(text.find("left:"), std::string::npos) << "bands are placed by the flow: " << text;
  EXPECT_NE(text.find("width:600px;height:40px;"), std::string::npos) << text;
  EXPECT_NE(text.find("title=\"a &quot;hint&quot;\""), std::string::npos) << text;
  EXPECT_NE(text.find("<div  id=\"L_DocumentHeaderFlow\"  style=\"position:relative;width:4096px;height:100%\">\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("</div>\r\n</div></div>\r\n"), std::string::npos) << text;

  header->fHorizontalPlacement = hpCentre;
  EXPECT_EQ(header->GetCtrlHTMLPostionStyle(), "position:relative;margin:0 auto;padding:0px;");
  // Changing the kind on the same control shows that the width is worked out when asked for and
  // not stored with the bounds.
  header->Kind = btDetail;
  EXPECT_EQ(header->GetCtrlHTMLSizeStyle(), "width:200px;height:40px;");
  EXPECT_EQ(header->GetCtrlHTMLCoordinateStyle(), "");
}

// ---------------------------------------------------------------------------------------
// The navigator settings and the bar.

TEST(NavigationBar, SettingsAreReadEntryByEntry) {
  struct TCase {
    const char* Settings;
    // The check is a function because the cases look at fields of different types; each lambda
    // receives the finished builder and reads whatever its row is about.
    std::function<bool(const TNavigationBarBuilder&)> Holds;
    const char* What;
  } cases[] = {
      {"Spacing:10px", [](auto& b) { return b.fSpacing == Pixel(10); }, "px"},
      {"Spacing:10PX", [](auto& b) { return b.fSpacing == Pixel(10); }, "PX"},
      {"Spacing:10", [](auto& b) { return b.fSpacing == Pixel(10); }, "bare"},
      {"Spacing:ten", [](auto& b) { return b.fSpacing == 0; }, "not a number"},
      {"", [](auto& b) { return b.fSpacing == Pixel(5) && b.fMargin == Pixel(2) && b.fBorderWidth == Pixel(1); },
       "defaults"},
      {"visible:TRUE", [](auto& b) { return b.fVisible; }, "visible any case"},
      {"visible:yes", [](auto& b) { return !b.fVisible; }, "visible not true"},
      {"FontStyle:bold,italic", [](auto& b) { return b.fFontStyle == (fsBold | fsItalic); }, "font style"},
      {"FontStyle:Bold", [](auto& b) { return b.fFontStyle == 0; }, "font style case"},
      {"BorderStyle:bbs3D", [](auto& b) { return b.fBorderStyle == bsInSet; }, "3D"},
      {"borderstyle:BBSFLAT", [](auto& b) { return b.fBorderStyle == bsSingle; }, "flat"},
      {"BorderStyle:bsDotted", [](auto& b) { return b.fBorderStyle == bsDotted; }, "dotted"},
      {"BorderStyle:weird", [](auto& b) { return b.fBorderStyle == bsNone; }, "unknown style"},
      {"Alignment:taRightJustify", [](auto& b) { return b.fAlignment == taRightJustify; }, "alignment"},
      {"Alignment:middle", [](auto& b) { return b.fAlignment == taLeftJustify; }, "unknown alignment"},
      {"FontSize:12;FontSize:big", [](auto& b) { return b.fFontSize == 12; }, "size kept"},
      {"garbage;;Color:255;novalue;Unknown:1", [](auto& b) { return b.fColorString == "255"; }, "skipped entries"},
      {"Buttons:First,Next;ButtonStyle:Square;FontName:Verdana",
       [](auto& b) { return b.fButtons == "First,Next" && b.fButtonStyle == "Square" && b.fFontName == "Verdana"; },
       "texts"},
      {"SmallImages:false",
       [](auto& b) {
         // Large buttons are 28 pixels square and small ones 20. Counter buttons are wider, 60 or
         // 44, to hold a number, and "Space" takes 5. Button names are matched without regard to
         // case.
         return b.ButtonHeight() == Pixel(28) && b.ButtonWidth("currentrecord") == Pixel(60) &&
                b.ButtonWidth("Space") == Pixel(5) && b.ButtonWidth("NextPage") == Pixel(28);
       },
       "large sizes"},
      {"", [](auto& b) { return b.ButtonHeight() == Pixel(20) && b.ButtonWidth("PageCount") == Pixel(44); },
       "small sizes"},
  };
  for (const TCase& c : cases) {
    TNavigationBarBuilder b(c.Settings, "");
    EXPECT_TRUE(c.Holds(b)) << c.What << ": " << c.Settings;
  }
}

TEST(NavigationBar, ColoursFromTheThemeOrTheText) {
  TCatalog& catalog = Catalog();
  // The catalogue is shared by the whole process, so the theme is added only when it is not there
  // yet, for example when the test is repeated in one run.
  if (!catalog.GetProperty_Theme("NavTheme")) {
    auto theme = std::make_unique<TTheme>();
    theme->Name = "NavTheme";
    theme->Data.Add("NavBack=255");
    theme->Data.Add("NavBad=abc");
    catalog.AvailableThemes.push_back(std::move(theme));
  }
  TNavigationBarBuilder b("", "NavTheme");
  EXPECT_EQ(b.ResolveColor("#THEME#NavBack", clWhite), 255);
  EXPECT_EQ(b.ResolveColor("#theme#NavBad", clWhite), clNone) << "a themed value that is no number is no colour";
  // A missing theme entry takes the caller's default, unlike an entry that exists but is no
  // number, which gives clNone.
  EXPECT_EQ(b.ResolveColor("#THEME#Missing", 77), 77);
  EXPECT_EQ(b.ResolveColor("abc", 77), 77) << "a plain text that is no number takes the default";
  EXPECT_EQ(b.ResolveColor("123", 77), 123);
  EXPECT_EQ(b.GetColor(), clWhite);
  // 12632256 is 0xC0C0C0, a light grey with equal parts of red, green and blue.
  EXPECT_EQ(b.GetBorderColor(), 12632256);
  EXPECT_EQ(b.GetFontColor(), 12632256);
  // The number keeps red in its lowest byte while HTML writes red first, so 255 becomes "FF0000"
  // and not "0000FF".
  EXPECT_EQ(TNavigationBarBuilder::GetColorID(255), "FF0000");
  // The name is put together from S or L for the image size, the button, the button style and the
  // bar's colour. A change of any of these settings therefore asks for another file.
  EXPECT_EQ(b.ImageFileName("FirstRecord"), "SFirstRecord_Round_FFFFFF.png");
  EXPECT_EQ(b.ImageFileName("Space"), "");
  TNavigationBarBuilder themed("SmallImages:false;Color:#THEME#NavBack;ButtonStyle:Square", "NavTheme");
  EXPECT_EQ(themed.ImageFileName("Menu"), "LMenu_Square_FF0000.png");
  EXPECT_EQ(TNavigationBarBuilder::ButtonHint("cancel"), "Cancel Edit/Clear Filter");
  EXPECT_EQ(TNavigationBarBuilder::ButtonHint("Menu"), "Define/Apply Filter");
  EXPECT_EQ(TNavigationBarBuilder::ButtonHint("Bogus"), "");

  // The last row lists RecordCount but never sets visible, so no exact count is asked for: a bar
  // that is not built needs none.
  struct TCount {
    const char* Settings;
    bool Exact;
  } counts[] = {
      {"visible:true;Buttons:FirstRecord,NextRecord", false},
      {"visible:true;Buttons:FirstRecord,recordcount", true},
      {"visible:true;Buttons:PAGECOUNT", true},
      {"visible:true;Buttons:NextPage,LastPage", true},
      {"visible:true;Buttons:LastRecord", true},
      {"Buttons:RecordCount", false},
  };
  for (const TCount& c : counts)
    EXPECT_EQ(TNavigationBarBuilder(c.Settings, "").NeedsExactRecordCount(), c.Exact) << c.Settings;
}

// Builds a bar without a form or a template: a document, a band and a panel child with the name
// the band looks for.
struct TBuiltBar {
  TWebDocument Doc;
  Band* TheBand = nullptr;
  Container* Panel = nullptr;
  TBuiltBar(const std::string& ABandName, const std::string& ASettings) {
    Doc.Name = "Nav";
    Doc.InstanceName = "Nav";
    Doc.ThemeName = "Blue";
    TheBand = new Band(&Doc, ABandName);
    Panel = new Container(TheBand, "__NavigationPanel");
    TheBand->NavigationBar = ASettings;
    // Loaded builds the bar, so the panel and the settings string must both be in place before
    // this call.
    TheBand->Loaded();
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (TWebControl* c : Panel->ChildObjects) names.push_back(c->Name);
    return names;
  }
};

TEST(NavigationBar, BuildsImagesCountersAndEditsOnThePanel) {
  TBuiltBar bar("DocumentHeader",
                "visible:true;Buttons:FirstRecord,Separator,RecordCount,Space,Separator,CurrentPage,Bogus;"
                "Spacing:4px;Margin:3;BorderStyle:bsNone");
  EXPECT_EQ(bar.TheBand->fNavigationPanel, bar.Panel);
  // The panel gets the document's name in front once the bar is built, as do the controls on it.
  EXPECT_EQ(bar.Panel->Name, "Nav__NavigationPanel");
  // After the document name come H for the header, the kind of control, the size letter and the
  // button. A counter gives an image and a label, an editable number an image and an edit. "Space"
  // gives no control, the second separator gets the suffix 1, and the unknown "Bogus" still gives
  // an image.
  EXPECT_EQ(bar.Names(), (std::vector<std::string>{"Nav__HImgSFirstRecord", "Nav__HImgSSeparator",
                                                   "Nav__HImgSRecordCount", "Nav__HLblSRecordCount",
                                                   "Nav__HImgSSeparator1", "Nav__HImgSCurrentPage",
                                                   "Nav__HEdtSCurrentPage", "Nav__HImgSBogus"}));
  ASSERT_EQ(bar.Panel->ChildObjects.Count(), 8);
  auto img = [&](int i) { return dynamic_cast<NavImage*>(bar.Panel->ChildObjects[i]); };
  // Children 3 and 6 are left out because they are the label and the edit. The others must be
  // images, or the reads below would go through a null pointer.
  for (int i : {0, 1, 2, 4, 5, 7}) ASSERT_NE(img(i), nullptr) << i;

  EXPECT_EQ(img(0)->ResourceID, "SFirstRecord_Round_FFFFFF.png");
  // The package has no images of its own for the theme: the default ones.
  EXPECT_EQ(img(0)->fPicture, "Images/SFirstRecord_Round_FFFFFF.png");
  EXPECT_EQ(img(0)->fHint, "First Record");
  EXPECT_EQ(img(0)->fCursor, -21);
  EXPECT_EQ(img(1)->fHint, "Separator");
  // A separator is no button and keeps the plain cursor value, while the unknown button at index 7
  // is given the same cursor as a known one.
  EXPECT_EQ(img(1)->fCursor, 0);
  EXPECT_EQ(img(4)->ResourceID, "SSeparator_Round_FFFFFF.png");
  EXPECT_EQ(img(7)->fHint, "");
  EXPECT_EQ(img(7)->fCursor, -21);

  // x runs from the margin, each button's width plus the spacing; Space only moves it.
  const int32_t m = Pixel(3), s = Pixel(4), sq = Pixel(20), wide = Pixel(44);
  // In pixels: 3, then 3 + 24 = 27, then 51. The counter takes 44 + 4 and the space 5 + 4, so the
  // second separator starts at 108. The 0 at index 3 only fills the place of the label, which is
  // checked further down.
  const int32_t lefts[] = {m, m + sq + s, m + 2 * (sq + s), 0, m + 2 * (sq + s) + wide + s + Pixel(5) + s};
  EXPECT_EQ(img(0)->fLeft, lefts[0]);
  EXPECT_EQ(img(1)->fLeft, lefts[1]);
  EXPECT_EQ(img(2)->fLeft, lefts[2]);
  EXPECT_EQ(img(4)->fLeft, lefts[4]);
  EXPECT_EQ(img(2)->fWidth, wide);
  // The row starts at the margin alone, because the settings turn the border off; with a border
  // its width is added.
  EXPECT_EQ(img(0)->fTop, m);
  EXPECT_EQ(img(0)->fHeight, sq);

  TWebControl& count = *bar.Panel->ChildObjects[3];
  EXPECT_EQ(count.ClassName(), "TextLabel");
  EXPECT_EQ(count.GetProperty_Caption(), "0");
  EXPECT_EQ(count.fHint, "Record Count");
  EXPECT_EQ(count.fAlignment, taCenter);
  EXPECT_TRUE(count.GetProperty_Transparent());
  // The label lies over its image with 6 pixels free at the left and right and 3 at the top and
  // bottom: 44 - 12 = 32 wide and 20 - 6 = 14 high.
  EXPECT_EQ(count.fLeft, lefts[2] + Pixel(6));
  EXPECT_EQ(count.fTop, m + Pixel(3));
  EXPECT_EQ(count.fWidth, wide - Pixel(12));
  EXPECT_EQ(count.fHeight, sq - 2 * Pixel(3));
  EXPECT_EQ(count.fFont->fName, "Arial");
  EXPECT_EQ(count.fFont->fColor, 12632256);

  TWebControl& page = *bar.Panel->ChildObjects[6];
  EXPECT_EQ(page.ClassName(), "TextEdit");
  EXPECT_EQ(page.GetProperty_Caption(), "0");
  EXPECT_EQ(page.fHint, "Current Page");
  EXPECT_TRUE(page.GetProperty_Transparent());
  EXPECT_EQ(page.GetProperty_BorderStyle(), bsNone);
}

// The lookup is done for each button, not once for the theme, so a theme may bring only some of
// the images.
TEST(NavigationBar, AThemeKeepsTheImagesItsPackageHolds) {
  // The package holds the theme's own image for one button only (named as the packer names
  // files in folders); the other button falls back to the default images.
  TCatalog& c = Catalog();
  // The resource name has a backslash between folder and file, while the picture path expected
  // below has a forward slash. The lookup must treat the two as the same file.
  auto res = std::make_unique<TResourceData>("Blue\\SNextRecord_Round_FFFFFF.png", ".png", "png", 0.0);
  // The list takes the plain pointer under the resource's name, and the next line moves the
  // ownership to the catalogue, so the pointer must be read before.
  c.ResourceList.AddValue(res->Name, res.get());
  c.ResourceDataList.push_back(std::move(res));
  TBuiltBar bar("DocumentHeader", "visible:true;Buttons:FirstRecord,NextRecord");
  ASSERT_EQ(bar.Panel->ChildObjects.Count(), 2);
  EXPECT_EQ(dynamic_cast<NavImage*>(bar.Panel->ChildObjects[0])->fPicture, "Images/SFirstRecord_Round_FFFFFF.png");
  EXPECT_EQ(dynamic_cast<NavImage*>(bar.Panel->ChildObjects[1])->fPicture, "Blue/SNextRecord_Round_FFFFFF.png");
}

TEST(NavigationBar, FooterMarkerLargeImagesAndNothingWhenNotVisible) {
  // The band name is in lower case and still gives the F of a footer, so names are compared
  // without regard to case.
  TBuiltBar footer("documentfooter", "visible:true;SmallImages:false;ParentColor:false;Color:255;Buttons:CurrentRecord");
  EXPECT_EQ(footer.Names(), (std::vector<std::string>{"Nav__FImgLCurrentRecord", "Nav__FEdtLCurrentRecord"}));
  ASSERT_EQ(footer.Panel->ChildObjects.Count(), 2);
  TWebControl& edit = *footer.Panel->ChildObjects[1];
  // With ParentColor off the edit paints its own background in the bar's colour instead of showing
  // the band behind it.
  EXPECT_FALSE(edit.GetProperty_Transparent());
  EXPECT_EQ(edit.GetProperty_Color(), 255);
  // Large images: k is 4 pixels for edits; the default border (1 pixel) offsets the row.
  EXPECT_EQ(edit.fTop, Pixel(2) + Pixel(1) + Pixel(4));
  // The edit starts at 2 + 1 + 4 = 7 pixels, which is margin, border and inset, and is 28 - 8 = 20
  // pixels high.
  EXPECT_EQ(edit.fHeight, Pixel(28) - 2 * Pixel(4));

  TBuiltBar hidden("DocumentHeader", "Buttons:FirstRecord,NextRecord");
  EXPECT_TRUE(hidden.Names().empty());
  // The name has no document prefix here, because renaming the panel is part of building the bar.
  EXPECT_EQ(hidden.Panel->Name, "__NavigationPanel");
  EXPECT_EQ(hidden.TheBand->fNavigationPanel, hidden.Panel) << "the panel is remembered even when nothing is built";
}

// ---------------------------------------------------------------------------------------
// Through the form machinery on an embedded Firebird store.

constexpr const char* cHostile = "\"><script>alert(1)</script></textarea>";

// The header holds the navigator panel, and the detail band holds one label on the key, whose
// elements the paging test counts. The two empty bands are there for the tests of the hidden row
// and of "CE".
std::string GalleryTemplate() {
  return "<pvx:object pvx:name=\"NavGallery\" DataSource=\"NavRows\">\n"
         "  <h pvx:class=\"Band\" pvx:name=\"DocumentHeader\" Height=\"8000\" NavigationBar=\"visible:true;"
         "Buttons:FirstRecord,PreviousRecord,CurrentRecord,RecordCount,NextRecord,LastRecord,Cancel,Menu\">\n"
         "    <p pvx:class=\"Container\" pvx:name=\"__NavigationPanel\" Width=\"150000\" Height=\"8000\"/>\n"
         "  </h>\n"
         "  <d pvx:class=\"Band\" pvx:name=\"Detail\" Height=\"5000\">\n"
         "    <l pvx:class=\"TextLabel\" pvx:name=\"RowId\" DataField=\"Id\" Width=\"20000\" Height=\"4000\"/>\n"
         "  </d>\n"
         "  <e pvx:class=\"Band\" pvx:name=\"DetailEditable\" Height=\"5000\"/>\n"
         "  <f pvx:class=\"Band\" pvx:name=\"DocumentFooter\" Height=\"5000\"/>\n"
         "</pvx:object>\n";
}

class TGalleryStore {
 public:
  // A failed setup is kept as text instead of being thrown, so that every test of the fixture can
  // report the reason.
  std::string Error;
  std::shared_ptr<TIBOServiceConnector> Connector;

  static TGalleryStore& Get() {
    // The store is built on the first call and shared by the tests after it, so a test must not
    // change the rows or the form.
    static TGalleryStore store;
    return store;
  }

 private:
  TGalleryStore() {
    try {
      // The Firebird root has to be set before the first store is opened, so this comes ahead of
      // everything else.
      if (!test_support::UseBuildFirebirdRoot()) {
        Error = "cannot point FIREBIRD at the build's root";
        return;
      }
      const std::string root =
          test_support::ProgramTempDir("quarn-stdcontainers-");
      // The last argument 0 keeps a root directory that is already set in the environment.
      setenv("QUARN_ROOT_DIRECTORY", root.c_str(), 0);
      Connector = test_support::NewEmbeddedStore(root, "containers.fdb");
      TCatalog& c = Catalog();
      // The connector is registered under "NavTests" first, as the table and the form below refer
      // to it by that name.
      c.AddServiceConnector({Connector, Connector.get(), "NavTests"});
      test_support::AddTestTable(c, "NavRows", "NAVROWS", "NavTests",
                                 {{"Id", "ID", gdtInteger, true},
                                  {"Title", "TITLE", gdtText},
                                  {"Due", "DUE", gdtDate},
                                  {"Amount", "AMOUNT", gdtInteger},
                                  {"Pic", "PIC", gdtPicture}});
      auto connection = Connector->CreateConnection();
      connection->SetConnected(true);
      auto* ibo = static_cast<TIBOServiceConnection*>(connection.get());
      ibo->ExecuteImmediate(
          "CREATE TABLE NAVROWS (ID INTEGER NOT NULL PRIMARY KEY, TITLE VARCHAR(80), DUE DATE, AMOUNT INTEGER, "
          "PIC BLOB SUB_TYPE 0)");
      // 25 rows give two full pages of 10 and a last one of 5. Only row 1 has the hostile title, a
      // date and an empty amount; the others have the amount id * 10 and no date.
      for (int id = 1; id <= 25; ++id) {
        const std::string title = id == 1 ? std::string(cHostile) : "Row " + std::to_string(id);
        std::string quoted;
        // A single quote is doubled, as SQL requires inside a text literal.
        for (char ch : title) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
        ibo->ExecuteImmediate("INSERT INTO NAVROWS (ID, TITLE, DUE, AMOUNT) VALUES (" + std::to_string(id) + ", '" +
                              quoted + "', " + (id == 1 ? "'2026-12-13'" : "NULL") + ", " +
                              (id == 1 ? "NULL" : std::to_string(id * 10)) + ")");
      }
      // The template service must be installed before LoadDocumentTemplate is called, and the
      // template's resource must be registered under the name the form refers to.
      InstallDocumentTemplateService();
      TFormData* form = c.AddForm("NavGallery");
      form->DataSourceConnectorID = "NavTests";
      form->TemplateName = "NavGallery.xml";
      auto res = std::make_unique<TResourceData>(form->TemplateName, ".xml", GalleryTemplate(), 0.0);
      c.ResourceList.AddValue(res->Name, res.get());
      c.ResourceDataList.push_back(std::move(res));
      c.LoadDocumentTemplate(*form);
      if (!form->Template) Error = "the gallery template was not built";
    } catch (const std::exception& e) {
      Error = e.what();
    }
  }
};

struct TPage {
  int Status = 0;
  std::string Body;
  size_t Count(const std::string& APattern) const {
    size_t n = 0;
    // The search goes on one character after the last hit, so overlapping matches would be counted
    // too.
    for (size_t at = Body.find(APattern); at != std::string::npos; at = Body.find(APattern, at + 1)) ++n;
    return n;
  }
  size_t CountRegex(const std::string& APattern) const {
    const std::regex re(APattern);
    return static_cast<size_t>(std::distance(std::sregex_iterator(Body.begin(), Body.end(), re), std::sregex_iterator()));
  }
};

// Runs one request through the registered handler with a recording adapter, so the whole page is
// produced without a web server or a network.
TPage AskForm(const std::string& AQuery) {
  test_support::TRecordingAdapter adapter;
  adapter.URLText = "/NavGallery";
  adapter.QueryText = AQuery;
  adapter.Vars["REMOTE_ADDR"] = "127.0.0.1";
  adapter.Vars["HTTP_HOST"] = "127.0.0.1";
  test_support::RunRegisteredHandler(adapter);
  return TPage{adapter.Status, adapter.Sent};
}

class GalleryForm : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first test to get here builds the store; later ones only look at the stored error.
    QUARN_REQUIRE_REAL_PART(TGalleryStore::Get().Error.empty()) << TGalleryStore::Get().Error;
  }
};

TEST_F(GalleryForm, EditableViewCarriesTheRecordInHiddenInputsBeforeTheBand) {
  const TPage p = AskForm("cls=form&ViewMode=vmContinuousEditable&PageSize=2");
  ASSERT_EQ(p.Status, 200) << p.Body;
  // The first record: its date in the XML form, its empty number as 0, its text escaped.
  const std::string first = "<input  id=\"NavGallery_DetailDUE\"  type=\"hidden\" value=\"2026-12-13T\"/>";
  // The id is made of the document, the band and the column name in the table, so it ends in "DUE"
  // and not in the field name "Due". The date has its "T" but no time after it.
  EXPECT_EQ(p.Count(first), 1u) << p.Body;
  EXPECT_EQ(p.Count("<input  id=\"NavGallery_DetailAMOUNT\"  type=\"hidden\" value=\"0\"/>"), 1u) << p.Body;
  EXPECT_EQ(p.Count("<input  id=\"NavGallery_DetailTITLE\"  type=\"hidden\" value=\"" + HTMLEscape(cHostile) + "\"/>"),
            1u)
      << p.Body;
  // The amount 20 belongs to the second record, so the inputs are written again for each row of
  // the page.
  EXPECT_EQ(p.Count("<input  id=\"NavGallery_DetailAMOUNT\"  type=\"hidden\" value=\"20\"/>"), 1u) << p.Body;
  EXPECT_EQ(p.Count("<script>"), 0u) << "no markup from data";
  // A blob column carries its address, built raw and escaped once.
  const std::regex blob("<input  id=\"NavGallery_DetailPIC\"  type=\"hidden\" value=\"([^\"]*)\"/>");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(p.Body, m, blob)) << p.Body;
  const std::string url = m[1];
  EXPECT_NE(url.find("cls=Blob&amp;"), std::string::npos) << url;
  // Double escaping would show as "&amp;amp;", and missing escaping as an "&" without "amp;" after
  // it. The two checks together pin it to exactly once.
  EXPECT_EQ(url.find("&amp;amp;"), std::string::npos) << url;
  EXPECT_EQ(std::regex_search(url, std::regex("&(?!amp;)")), false) << url;
  // The inputs come before the band's element.
  EXPECT_LT(p.Body.find(first), p.Body.find("id=\"NavGallery_Detail\""));
  // The row for a new record is hidden.
  EXPECT_EQ(p.Count("<div style=\"display:none;clear:both;\"><div  id=\"NavGallery_DetailEditable\""), 1u) << p.Body;

  // Without scripts there are no hidden inputs.
  const TPage plain = AskForm("cls=form&PageSize=2");
  EXPECT_EQ(plain.Count("type=\"hidden\" value=\"2026-12-13T\""), 0u);
}

// A JavaScript string literal of the text that no HTML parser ends early.
std::string JsString(const std::string& AText) {
  std::string r = "\"";
  // The character is read as unsigned, so the bytes of UTF-8 letters are not taken for control
  // characters and pass through unchanged.
  for (const unsigned char c : AText) {
    if (c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      r += buf;
    } else {
      r += static_cast<char>(c);
    }
  }
  return r + "\"";
}

TEST_F(GalleryForm, ChromiumReadsTheStoredTextBackAndRunsNothingFromData) {
  QUARN_REQUIRE_REAL_PART(pdftest::HaveTool("chromium")) << "no chromium";
  // One record per page leaves a single hidden title input, and it belongs to row 1 with the
  // hostile text.
  const TPage p = AskForm("cls=form&ViewMode=vmContinuousEditable&PageSize=1");
  ASSERT_EQ(p.Status, 200) << p.Body;
  const std::string dir = test_support::ProgramTempDir("quarn-stdcontainers-dom-");
  const std::string page = dir + "/editable.html";
  // Forms come hidden for the browser's script; one rule shows this one. Our own script is
  // the only one allowed to run: it reports the script count and compares the hidden value
  // with the stored text.
  test_support::WriteFile(
      page, "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>#NavGallery{visibility:visible!important}"
            "</style></head><body>" + p.Body +
                "<script>var v=document.getElementById('NavGallery_DetailTITLE').value;"
                "document.body.setAttribute('data-scripts',String(document.scripts.length));"
                "document.body.setAttribute('data-same',v===" + JsString(cHostile) + "?'yes':'no');"
                "document.body.setAttribute('data-onattrs',String(document.querySelectorAll("
                "'[onerror],[onload],[onclick]').length));</script></body></html>");
  // The printed DOM is the state after the scripts have run, so the results come back as
  // attributes of the body. Error output is dropped to keep it out of the searched text.
  const auto dom = pdftest::RunTool("timeout 120 chromium --headless --no-sandbox --disable-gpu "
                                    "--disable-background-networking --no-first-run --user-data-dir=" + dir +
                                    "/profile --dump-dom file://" + page + " 2>/dev/null");
  // The count of 1 is the test's own script. Markup that broke out of the hidden value would add a
  // second one.
  EXPECT_NE(dom.Output.find("data-scripts=\"1\""), std::string::npos) << dom.Output;
  EXPECT_NE(dom.Output.find("data-same=\"yes\""), std::string::npos) << dom.Output;
  EXPECT_NE(dom.Output.find("data-onattrs=\"0\""), std::string::npos) << dom.Output;
}

TEST_F(GalleryForm, WithoutRecordsTheEditableViewWritesOneHiddenDetailRow) {
  // The decoded filter is "Id > 100", which none of the 25 rows meets.
  const TPage p = AskForm("cls=form&ViewMode=vmContinuousEditable&SQLFilter=Id%20%3E%20100");
  ASSERT_EQ(p.Status, 200) << p.Body;
  // The closing quote in the pattern keeps "NavGallery_DetailEditable" out, while the optional
  // number allows for repeated detail rows.
  EXPECT_EQ(p.CountRegex("id=\"NavGallery_Detail(_[0-9]+)?\""), 1u) << p.Body;
  EXPECT_EQ(p.Count("<div style=\"display:none;\"><div  id=\"NavGallery_Detail\""), 1u) << p.Body;
  EXPECT_EQ(p.Count("_DetailDUE"), 0u) << "the hidden row carries no record";
}

TEST_F(GalleryForm, CEHidesEveryBandButTheDetailBand) {
  // The value is sent in lower case and still takes effect.
  const TPage p = AskForm("cls=form&PageSize=3&CE=true");
  ASSERT_EQ(p.Status, 200) << p.Body;
  for (const char* band : {"DocumentHeader", "DocumentFooter"})
    EXPECT_EQ(p.Count(std::string("<div style=\"display:none;clear:both;\"><div  id=\"NavGallery_") + band + "\""), 1u)
        << band << p.Body;
  EXPECT_EQ(p.Count("<div><div  id=\"NavGallery_Detail\""), 3u) << p.Body;
  // The bands are hidden because their height is reported as 0, and the same 0 appears in the size
  // style of their own element.
  EXPECT_NE(p.Body.find("height:0px;"), std::string::npos);

  const TPage shown = AskForm("cls=form&PageSize=3");
  EXPECT_EQ(shown.Count("<div style=\"clear:both;\"><div  id=\"NavGallery_DocumentHeader\""), 1u) << shown.Body;
  EXPECT_EQ(shown.Count("display:none;"), 0u) << shown.Body;
}

TEST_F(GalleryForm, TheNavigatorBarIsInThePage) {
  const TPage p = AskForm("cls=form&PageSize=10");
  ASSERT_EQ(p.Status, 200) << p.Body;
  for (const char* hint : {"First Record", "Previous Record", "Current Record", "Record Count", "Next Record",
                           "Last Record", "Cancel Edit/Clear Filter", "Define/Apply Filter"})
    EXPECT_GE(p.Count(std::string("title=\"") + hint + "\""), 1u) << hint;
  // The document name appears twice: once as the instance prefix of every element id, and once in
  // the control's name, where the bar builder put it.
  EXPECT_NE(p.Body.find("id=\"NavGallery_NavGallery__HImgSFirstRecord\""), std::string::npos) << p.Body;
  EXPECT_NE(p.Body.find("SFirstRecord_Round_FFFFFF.png"), std::string::npos) << p.Body;
  // The record counter starts at 0; the browser's script fills it.
  const std::regex counter("id=\"NavGallery_NavGallery__HLblSRecordCount\"[^>]*>\\s*0\\s*<");
  EXPECT_TRUE(std::regex_search(p.Body, counter)) << p.Body;
}

// The offset counts records, not pages, so 20 starts at row 21 and leaves 5. With the filter "Id
// <= 20" nothing is left at that offset: the page is empty and the offset stays 20 instead of
// being moved back.
TEST_F(GalleryForm, PagingAsTheNavigatorCountsIt) {
  const std::string row = "id=\"NavGallery_RowId(_[0-9]+)?\"";
  struct TCase {
    const char* Query;
    size_t Rows;
    const char* Offset;
  } cases[] = {
      {"cls=form&PageSize=10&StartingOffset=0", 10, "0"},
      {"cls=form&PageSize=10&StartingOffset=10", 10, "10"},
      {"cls=form&PageSize=10&StartingOffset=20", 5, "20"},
      {"cls=form&PageSize=10&StartingOffset=20&SQLFilter=Id%20%3C%3D%2020", 0, "20"},
  };
  for (const TCase& c : cases) {
    const TPage p = AskForm(c.Query);
    ASSERT_EQ(p.Status, 200) << c.Query << p.Body;
    EXPECT_EQ(p.CountRegex(row), c.Rows) << c.Query;
    // The offset in use is written back into the page, where the browser's script finds it for the
    // next step. On failure the message shows the body from the record count on, or all of it when
    // that input is missing.
    EXPECT_EQ(p.Count(std::string("_PMStartingOffset\" type=\"hidden\" value=\"") + c.Offset + "\"/>"), 1u)
        << c.Query << p.Body.substr(p.Body.find("_PMRecordCount") == std::string::npos ? 0 : p.Body.find("_PMRecordCount"));
  }
}

}  // namespace
}  // namespace quarn
