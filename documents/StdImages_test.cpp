// Images, Flash, paint boxes, rectangles and page breaks: the markup a form gets (sources,
// sizes, visibility, escaping of every attribute, refused link schemes) and what a report
// gets on the real PDF writer (checked with qpdf and read back as pixels with pdftoppm).
#include "documents/StdImages.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/CoreHelpers.h"
#include "base/SystemXML.h"

#include "base/SystemUtilities.h"
#include "documents/PDFCanvas.h"
#include "documents/PdfPage.h"
#include "tests/support/PdfTestTools.h"
#include "documents/StdContainers.h"
#include "documents/WebCanvas.h"
#include "documents/WebDocumentUtils.h"
#include "documents/WebTemplates.h"
#include "server/SystemCatalog.h"
#include "tests/support/RealPart.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

using pdftest::Quote;
using pdftest::RunTool;

// Control bounds are given in the same unit, so 10000 in SetBounds is 10 mm on the page.
constexpr int32_t kA4W = 210000, kA4H = 297000;  // micrometres

// A script application keeps pictures as written, so the scheme rule alone decides.
class TScriptApp {
 public:
  // The flag is shared by the whole process. Its old value is kept so that the destructor can put
  // it back even when an assertion leaves the test early; without that, later tests would get
  // picture addresses built by the wrong rule.
  TScriptApp() : FWas(isScriptorApp.load()) { isScriptorApp = true; }
  ~TScriptApp() { isScriptorApp = FWas; }

 private:
  bool FWas;
};

// A form-like document with an absolute panel and a flowing one.
struct TFormPage {
  TWebDocument Doc;
  // Plain pointers to two children of Doc; this struct creates them but does not delete them
  // itself.
  TWebControl* Absolute;
  TWebControl* Flowing;
  TFormPage() {
    // The instance name becomes the prefix of element ids: a control named "Pic" is written with
    // the id "F_Pic".
    Doc.InstanceName = "F";
    Absolute = TWebControl::CreateControl(TWebControlContainer::StaticClassInfo(), &Doc, "Abs");
    Flowing = TWebControl::CreateControl(TWebControlContainer::StaticClassInfo(), &Doc, "Flow");
    // Just this panel is switched to flow layout. The other keeps the layout it was created with,
    // under which children get left and top coordinates and are hidden with visibility instead of
    // display.
    Flowing->SetProperty_Layout(lFlow);
  }
  // Draws one control on a canvas of its own, so a search in the result cannot match markup left
  // by an earlier call. Fields changed between two calls show up in the second result.
  std::string Render(TWebControl& AControl) {
    THTMLCanvas canvas(nullptr, &Doc);
    canvas.OpenDocument();
    AControl.Draw(canvas);
    return canvas.GetText();
  }
};

// The image is named "Pic" whichever parent it gets, so the loops below detach and delete one
// before making the next. At 96 pixels per inch (25400 micrometres), 26458 gives 99.998 and 13229
// gives 49.999, which round to the 100 and 50 pixels the tests expect.
Image* NewImage(TWebControl* AParent, const std::string& APicture) {
  auto* image = new Image(AParent, "Pic");
  image->SetBounds(0, 0, 26458, 13229);  // 100 x 50 pixels
  image->fPicture = APicture;
  return image;
}

// A bare name gets the base address plus the resource query. An address with an allowed scheme, or
// one that already holds "cls=res", stays as it is, and an empty picture stays empty. The "HTTPS"
// row shows that the scheme is compared without regard to case.
TEST(StdImage, PictureAddressesFollowTheResourceRule) {
  // Set before any source is asked for, because the identifier ends up in the "xid" part of the
  // expected address. The catalog is shared and the value is not put back afterwards.
  Catalog().XAppGUID = "GUID-1";
  TFormPage page;
  const std::string base = Catalog().BaseURL();
  struct Case {
    std::string Picture, Source;
  } cases[] = {
      {"logo.png", base + "logo.png?cls=res&xid=GUID-1"},
      {"http://example.com/a.png", "http://example.com/a.png"},
      {"HTTPS://example.com/a.png", "HTTPS://example.com/a.png"},
      {"pic.png?cls=res&xid=7", "pic.png?cls=res&xid=7"},
      {"", ""},
  };
  for (const Case& c : cases) {
    Image* image = NewImage(page.Absolute, c.Picture);
    EXPECT_EQ(image->GetProperty_Source(), c.Source) << c.Picture;
    const std::string html = page.Render(*image);
    // GetProperty_Source gives the raw address while the markup holds the escaped one:
    // "logo.png?cls=res&xid=GUID-1" appears in the page with "&amp;" in place of "&".
    EXPECT_NE(html.find(" src=\"" + EnQuoteAttribute(c.Source) + "\""), std::string::npos) << html;
    // The image is taken out of the panel's list before it is deleted, so that the list does not
    // keep a pointer to a destroyed object for the next round.
    page.Absolute->ChildObjects.Remove(image);
    delete image;
  }
}

TEST(StdImage, RefusedSchemesWriteNoSource) {
  // With the flag set, a relative name such as "images/a.png" is expected back unchanged. Without
  // it the name would gain the base address and resource query, as "logo.png" does in the test
  // above.
  TScriptApp script;
  TFormPage page;
  // Browsers drop leading spaces and any tabs or line breaks inside an address before they read
  // its scheme, and ignore its case. The second and third entries would therefore still run as
  // script if the check compared the text literally.
  const std::vector<std::string> refused = {"javascript:alert(1)", " JaVa\tScRiPt:alert(1)", "java\nscript:alert(1)",
                                            "data:image/png;base64,AAAA", "vbscript:x", "file:///etc/passwd"};
  for (const std::string& picture : refused) {
    Image* image = NewImage(page.Absolute, picture);
    EXPECT_EQ(image->GetProperty_Source(), "") << picture;
    const std::string html = page.Render(*image);
    EXPECT_NE(html.find(" src=\"\""), std::string::npos) << html;
    // A refused address counts as no picture, so the image is hidden just as one with an empty
    // fPicture is.
    EXPECT_NE(html.find("visibility:hidden;"), std::string::npos) << html;
    EXPECT_EQ(html.find("script:"), std::string::npos) << html;
    EXPECT_EQ(html.find("data:"), std::string::npos) << html;
    page.Absolute->ChildObjects.Remove(image);
    delete image;
  }
  // The last entry has a query with "&", so the raw address and the escaped attribute differ and
  // both forms get checked.
  const std::vector<std::string> kept = {"images/a.png", "ftp://host/a.png", "mailto:someone@example.com",
                                         "http://example.com/a.png?x=1&y=2"};
  for (const std::string& picture : kept) {
    Image* image = NewImage(page.Absolute, picture);
    EXPECT_EQ(image->GetProperty_Source(), picture);
    const std::string html = page.Render(*image);
    EXPECT_NE(html.find(" src=\"" + EnQuoteAttribute(picture) + "\""), std::string::npos) << html;
    EXPECT_EQ(html.find("visibility:hidden;"), std::string::npos) << html;
    page.Absolute->ChildObjects.Remove(image);
    delete image;
  }
}

TEST(StdImage, AnEmptyPictureIsHiddenByItsParentsLayout) {
  TFormPage page;
  Image* inAbsolute = NewImage(page.Absolute, "");
  Image* inFlow = NewImage(page.Flowing, "");
  // In an absolute panel hiding moves nothing else, so visibility is enough. In a flowing panel a
  // hidden box would still take up room, so display:none removes it from the layout.
  EXPECT_EQ(inAbsolute->GetCtrlHTMLVisibleStyle(), "visibility:hidden;");
  EXPECT_EQ(inFlow->GetCtrlHTMLVisibleStyle(), "display:none;");
  inAbsolute->fPicture = "a.png";
  EXPECT_EQ(inAbsolute->GetCtrlHTMLVisibleStyle(), "");
  // The picture is set at this point, so the hidden style now comes from fVisible alone: either
  // cause is sufficient.
  inAbsolute->fVisible = false;
  EXPECT_EQ(inAbsolute->GetCtrlHTMLVisibleStyle(), "visibility:hidden;");
}

// The stretch mode selects which dimensions are written. A dimension left out is decided by the
// browser from the picture itself.
TEST(StdImage, SizeAndPlaceFollowStretchMode) {
  TFormPage page;
  Image* image = NewImage(page.Absolute, "a.png");
  image->SetProperty_Left(2646);  // 10 px
  image->SetProperty_Top(5292);   // 20 px
  struct Case {
    bool Stretch;
    TStretchMode Mode;
    std::string Size;
  } cases[] = {
      {true, smFitXY, "Width:100px;Height:50px;"},
      {true, smFitX, "Width:100px;"},
      {true, smFitY, "Height:50px;"},
      {false, smFitXY, ""},
  };
  for (const Case& c : cases) {
    // When stretching is off the mode is ignored: the last row has smFitXY and still yields no
    // size at all. The styles are worked out on each call, so one image can serve all the rows.
    image->fStretch = c.Stretch;
    image->fStretchMode = c.Mode;
    EXPECT_EQ(image->GetCtrlHTMLSizeStyle(), c.Size);
  }
  EXPECT_EQ(image->GetCtrlHTMLCoordinateStyle(), "left:10px;top:20px;");
  Image* flowing = NewImage(page.Flowing, "a.png");
  // A flowing child gets no coordinates, since the browser places it after its neighbours.
  EXPECT_EQ(flowing->GetCtrlHTMLCoordinateStyle(), "");
  // Images carry no font style.
  flowing->fFont->fName = "Arial";
  EXPECT_EQ(flowing->GetCtrlHTMLStyle().find("font-family"), std::string::npos);
}

TEST(StdImage, HintAndLinkAreEscapedOnce) {
  TFormPage page;
  Image* image = NewImage(page.Absolute, "http://example.com/a.png?x=1&y=2");
  // The hint tries first to close the attribute and the tag, then to add an event attribute. Both
  // fail if the quote and the angle brackets are escaped, and the whole text must come back as one
  // alt value.
  image->fHint = "\"><script>alert(1)</script>\" onerror=\"alert(2)";
  image->FHyperlink = "http://example.com/?a=1&b=2";
  const std::string html = page.Render(*image);
  EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
  EXPECT_EQ(html.find("\" onerror=\""), std::string::npos) << html;
  EXPECT_NE(html.find("alt=\"&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&quot; onerror=&quot;alert(2)\""),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("src=\"http://example.com/a.png?x=1&amp;y=2\""), std::string::npos) << html;
  // Escaping an address that is already escaped would turn "&amp;" into "&amp;amp;", so this
  // catches a second pass over the source or the link.
  EXPECT_EQ(html.find("&amp;amp;"), std::string::npos) << html;
  EXPECT_NE(html.find("<a "), std::string::npos) << html;
  EXPECT_NE(html.find("</a>"), std::string::npos) << html;
}

// A bundled image shows one tile of the theme's bundle through a clipped wrapper; in the
// old engine's PNG mode it is a plain image instead.
TEST(StdImage, BundledTileAndOldEnginePngMode) {
  Catalog().XAppGUID = "GUID-2";
  // Declared outside the loop because each page holds a plain pointer to it; the pages are
  // destroyed at the end of each round, before the bundle.
  TImageBundle bundle;
  auto* tile = new TBackgroundObject;
  tile->fImageName = "NavFirst";
  tile->fTheme = "Blue";
  tile->fBundleFileName = "Nav.png";
  tile->fFileName = "NavFirst.png";
  // The tile's position inside the bundle picture. It is written as negative margins, 40 and 20
  // becoming -40px and -20px, which pull the tile's corner to the corner of the wrapper.
  tile->fBundleOffsetX = 40;
  tile->fBundleOffsetY = 20;
  bundle.fImages.Add(tile);

  struct Case {
    const char* Engine;
    int32_t Version;
    bool Tile;
  } cases[] = {{"WK", 537, true}, {"MS", 7, true}, {"MS", 6, false}};
  for (const Case& c : cases) {
    TFormPage page;
    // The bundle, engine and version are set before LoadedFromResources and Loaded run, since by
    // the end of those calls the image has settled whether it stays bundled.
    page.Doc.ImageBundle = &bundle;
    page.Doc.EngineIdentifier = c.Engine;
    page.Doc.EngineVersion = c.Version;
    Image* image = NewImage(page.Absolute, "Nav.png");
    image->fBundled = true;
    image->FControlBackground->SetProperty_BackgroundImage("NavFirst");
    image->LoadedFromResources();
    image->Loaded();
    // The image starts out bundled in all three cases; for "MS" version 6 the flag has been
    // cleared by now.
    EXPECT_EQ(bool(image->fBundled), c.Tile) << c.Engine << c.Version;
    const std::string html = page.Render(*image);
    // A tile takes its address from the theme and the bundle's file, "Blue/Nav.png". The plain
    // image uses the tile's own file, "Blue/NavFirst.png", and so needs no offset.
    const std::string file = c.Tile ? "Blue/Nav.png" : "Blue/NavFirst.png";
    EXPECT_NE(html.find(" src=\"" + EnQuoteAttribute(ComposeResourceURL(file)) + "\""), std::string::npos) << html;
    if (c.Tile) {
      // The wrapper takes over the control's id, and the picture inside gets the same id with
      // "img" added, so that ids stay unique.
      EXPECT_NE(html.find("<div  id=\"F_Pic\" "), std::string::npos) << html;
      EXPECT_NE(html.find("overflow:hidden;"), std::string::npos) << html;
      EXPECT_NE(html.find("<img  id=\"F_Picimg\"  style=\"position:absolute;border:none;background:transparent;"
                          "left:0px;top:0px;margin-left:-40px;margin-top:-20px;\" "),
                std::string::npos)
          << html;
      // The inner picture's style is matched above up to its closing quote and has no size, so
      // this size belongs to the wrapper. Together with overflow:hidden it cuts the bundle down to
      // a 100 by 50 pixel window.
      EXPECT_NE(html.find("Width:100px;Height:50px;"), std::string::npos) << html;
    } else {
      EXPECT_EQ(html.find("<div "), std::string::npos) << html;
      EXPECT_NE(html.find("<img  id=\"F_Pic\" "), std::string::npos) << html;
      EXPECT_NE(html.find("visibility:hidden;"), std::string::npos) << html;  // PNGs stay hidden there
    }
  }
}

TEST(StdFlash, WritesObjectAndEmbed) {
  TFormPage page;
  auto* flash = new Flash(page.Absolute, "Movie");
  flash->SetBounds(0, 0, 26458, 13229);
  flash->fSource = "movies/intro.swf";
  flash->fClassID = "clsid:D27CDB6E";
  flash->fCodeBase = "http://example.com/cab";
  flash->fPlugInPage = "http://example.com/get";
  // Holds "&", a quote and angle brackets, so the value breaks out of its attribute unless it is
  // escaped.
  flash->fFlashVars = "a=1&b=\"><script>alert(1)</script>";
  const std::string html = page.Render(*flash);
  // Outside a script application a relative movie gets "?cls=Res" and the base address. The result
  // is escaped once and must be the same in the movie parameter and in the embed element's src.
  const std::string movie = EnQuoteAttribute(PrependURLWithBaseURL("movies/intro.swf?cls=Res"));
  // Each piece is searched for separately, so their order is not checked. The object element
  // carries the prefixed id "F_Movie", the embed element the bare name "Movie".
  for (const std::string& piece :
       {std::string("<object  id=\"F_Movie\" "), std::string("classid=\"clsid:D27CDB6E\" "),
        std::string("codebase=\"http://example.com/cab\">"),
        "<param name=\"movie\" value=\"" + movie + "\"></param>",
        std::string("<param name=\"quality\" value=\"high\"></param>"),
        std::string("<param name=\"swliveconnect\" value=\"true\"></param>"),
        std::string("<param name=\"Scale\" value=\"Showall\"></param>"),
        std::string("<param name=\"WMode\" value=\"opaque\"></param>"),
        std::string("<param name=\"FlashVars\" value=\"a=1&amp;b=&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">"),
        std::string("<embed id=\"Movie\" "), "src=\"" + movie + "\" ",
        std::string("pluginspage=\"http://example.com/get\" "), std::string("width=\"100px\" "),
        std::string("height=\"50px\" "), std::string("wmode=\"opaque\" "),
        std::string("type=\"application/x-shockwave-flash\" "),
        std::string("swliveconnect=\"true\"></embed></object>")})
    EXPECT_NE(html.find(piece), std::string::npos) << piece << "\n" << html;
  EXPECT_EQ(html.find("<script>"), std::string::npos) << html;

  struct ModeCase {
    TFlashWindowMode Mode;
    TFlashMovieQuality Quality;
    TFlashScale Scale;
    const char *ModeText, *QualityText, *ScaleText;
  } modes[] = {{fwWindow, fmBest, fsNoBorder, "window", "best", "noborder"},
               {fwTransparent, fmAutoLow, fsExactFit, "transparent", "autolow", "exactfit"}};
  for (const ModeCase& m : modes) {
    flash->fMode = m.Mode;
    flash->fQuality = m.Quality;
    flash->fScale = m.Scale;
    flash->fLoop = false;
    const std::string text = page.Render(*flash);
    // This spelling matches the embed element alone: the object's parameter is written as
    // name="WMode" with its text in a separate value attribute. The same holds for quality and
    // scale below.
    EXPECT_NE(text.find(std::string("wmode=\"") + m.ModeText + "\""), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("quality=\"") + m.QualityText + "\""), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("scale=\"") + m.ScaleText + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("<param name=\"Loop\" value=\"false\"></param>"), std::string::npos) << text;
  }
}

TEST(StdFlash, RefusedSchemesWriteNoAddress) {
  TScriptApp script;
  TFormPage page;
  // The three addresses differ in scheme, case and leading space, yet each contains "alert", so
  // the single search at the end covers all of them.
  auto* flash = new Flash(page.Absolute, "Movie");
  flash->fSource = "javascript:alert(1)";
  flash->fCodeBase = " JAVASCRIPT:alert(2)";
  flash->fPlugInPage = "data:text/html,<script>alert(3)</script>";
  const std::string html = page.Render(*flash);
  EXPECT_NE(html.find("<param name=\"movie\" value=\"\"></param>"), std::string::npos) << html;
  EXPECT_NE(html.find("codebase=\"\""), std::string::npos) << html;
  EXPECT_NE(html.find("pluginspage=\"\""), std::string::npos) << html;
  EXPECT_NE(html.find("src=\"\""), std::string::npos) << html;
  EXPECT_EQ(html.find("alert"), std::string::npos) << html;
  // A script application keeps a permitted movie address as written.
  flash->fSource = "movies/a.swf";
  // No base address or "?cls=Res" is added here, unlike in the test above, because the script flag
  // is set.
  EXPECT_EQ(flash->MovieURL(), "movies/a.swf");
}

TEST(StdRectangle, StyleAndBackground) {
  TFormPage page;
  auto* rect = new Rectangle(page.Absolute, "Box");
  rect->SetBounds(0, 0, 26458, 26458);
  const std::string style = rect->GetCtrlInnerHTMLStyle();
  // Stops the test when the style is shorter than the 16 characters of "line-height:0px;".
  // Otherwise the unsigned subtraction below would wrap round and substr would throw.
  ASSERT_GE(style.size(), 16u);
  EXPECT_EQ(style.substr(style.size() - 16), "line-height:0px;");
  // Rectangle overrides CreateControlBackground, and the cast shows that the object made is of its
  // own background type.
  EXPECT_NE(dynamic_cast<RectangleBackground*>(rect->FControlBackground.get()), nullptr);
  const std::string html = page.Render(*rect);
  EXPECT_NE(html.find("<div  id=\"F_Box\" "), std::string::npos) << html;
  EXPECT_NE(html.find("</div>"), std::string::npos) << html;
}

TEST(StdPageBreak, IsFixedAndBreaks) {
  PageBreak pb;
  EXPECT_TRUE(pb.IsFixed);
  EXPECT_TRUE(pb.BreakPage);
}

TEST(StdImages, RegisteredWithTheirCategories) {
  // Categories are bit flags: a control usable in both places has both bits set, and the test
  // compares the whole value, so an extra bit fails too.
  const TWebControlCategory form = WebControlCategory(ccForm), report = WebControlCategory(ccReport);
  struct Case {
    const char* Name;
    TWebControlCategory Category;
  } cases[] = {{"Flash", form}, {"Image", TWebControlCategory(form | report)}, {"PageBreak", report},
               {"PaintBox", TWebControlCategory(form | report)}, {"Rectangle", TWebControlCategory(form | report)}};
  for (const Case& c : cases) {
    TWebControlInfo* info = WebControlFactory().GetWebControlInfo(c.Name);
    // Must stop the test on null, because the next lines read through the pointer.
    ASSERT_NE(info, nullptr) << c.Name;
    EXPECT_EQ(info->CtrlClass->ClassName(), c.Name);
    EXPECT_EQ(info->Category, c.Category) << c.Name;
  }
  // The navigator classes are not offered by the factory, so looking them up by name yields null.
  EXPECT_EQ(WebControlFactory().GetWebControlInfo("NavImage"), nullptr);
  EXPECT_EQ(WebControlFactory().GetWebControlInfo("NavImageBackground"), nullptr);
}

// ---------------------------------------------------------------------------------------
// Reports.

class StdImagesPDF : public ::testing::Test {
 protected:
  void SetUp() override {
    // qpdf checks the written file, pdftoppm turns its pages into pixels, and convert makes the
    // picture used by the image test.
    QUARN_REQUIRE_REAL_PART(pdftest::HaveTool("qpdf") && pdftest::HaveTool("pdftoppm") && pdftest::HaveTool("convert"))
        << "qpdf, poppler-utils and imagemagick are needed";
    SetPDFTextCharset("utf-8");
    Doc.IsReport = true;
    Doc.InstanceName = "R";
  }

  // Draws the document's controls on one A4 page; the file, checked by qpdf.
  std::string DrawReport(const std::string& AName) {
    TDevicePDFCanvas canvas(nullptr, &Doc);
    canvas.OpenDocument(psA4, poPortrait, kA4W, kA4H);
    // Only the document's direct children are drawn here. Nested controls, such as a rectangle
    // inside another, appear because their parent draws them.
    for (TWebControl* c : Doc.ChildObjects) c->Draw(canvas);
    canvas.CloseDocument();
    THttpStream response;
    canvas.WriteToResponseStream(response);
    // Tests may share the directory, so each passes a different name to keep its file apart.
    const std::string path = test_support::ProgramTempDir("quarn-stdimages-") + "/" + AName + ".pdf";
    test_support::WriteFile(path, response.View());
    const auto check = RunTool("qpdf --check " + Quote(path));
    // EXPECT is used because the function returns a value, which ASSERT does not allow; the path
    // is returned even when the check fails.
    EXPECT_EQ(check.ExitCode, 0) << check.Output;
    EXPECT_EQ(check.Output.find("WARNING"), std::string::npos) << check.Output;
    return path;
  }

  // The colour of the page at a point given in millimetres (72 dpi rendering is too coarse;
  // 254 dpi: 10 pixels per millimetre).
  std::array<int, 3> ColourAt(const pdftest::TPixmap& APage, double AXmm, double AYmm) {
    // Valid just for pages rendered at 254 dpi. For example, 10.3 mm becomes pixel 103; fractions
    // of a pixel are cut off.
    return APage.At(static_cast<int>(AXmm * 10), static_cast<int>(AYmm * 10));
  }

  // GoogleTest builds a new fixture for each test, so no controls carry over from one report to
  // another.
  TWebDocument Doc;
};

TEST_F(StdImagesPDF, RectangleDrawsFillFrameAndChildren) {
  auto* outer = new Rectangle(&Doc, "Outer");
  outer->SetBounds(10000, 10000, 80000, 40000);  // 10 mm .. 90 mm, 10 mm .. 50 mm
  outer->SetProperty_Color(0x0000FF);             // red (red in the low byte)
  outer->SetBorder(bsSingle, 1000, 0x000000, cAllBorderSides);
  auto* inner = new Rectangle(outer, "Inner");
  // Bounds count from the parent's corner: 10 mm + 20 mm puts the left edge at 30 mm, and 10 mm +
  // 10 mm the top at 20 mm.
  inner->SetBounds(20000, 10000, 20000, 10000);  // inside: 30 mm .. 50 mm, 20 mm .. 30 mm
  inner->SetProperty_Color(0x00FF00);             // green
  auto* hidden = new Rectangle(&Doc, "Hidden");
  hidden->SetBounds(120000, 10000, 40000, 40000);
  hidden->SetProperty_Color(0xFF0000);  // blue, never drawn
  hidden->fVisible = false;
  auto* clear = new Rectangle(&Doc, "Clear");
  clear->SetBounds(120000, 100000, 40000, 40000);
  // The colour is set on purpose, so that a fill drawn in spite of the transparent setting would
  // show up as blue.
  clear->SetProperty_Color(0xFF0000);
  clear->SetProperty_Transparent(true);
  clear->SetBorder(bsSingle, 1000, 0x000000, cAllBorderSides);

  const std::string pdf = DrawReport("rectangles");
  const pdftest::TPixmap page = pdftest::RenderPage(pdf, 1, 254, pdf + "-page");
  ASSERT_GT(page.Width, 0);
  EXPECT_EQ(ColourAt(page, 15, 40), (std::array<int, 3>{255, 0, 0}));   // the fill
  // Green here also proves the order: if the outer fill were drawn after its child, this point
  // would be red.
  EXPECT_EQ(ColourAt(page, 40, 25), (std::array<int, 3>{0, 255, 0}));   // the child inside it
  // The point lies 0.3 mm inside the left edge, within the black frame of 1000 micrometres.
  EXPECT_EQ(ColourAt(page, 10.3, 30), (std::array<int, 3>{0, 0, 0}));   // the frame
  EXPECT_EQ(ColourAt(page, 140, 30), (std::array<int, 3>{255, 255, 255}));  // hidden: nothing
  EXPECT_EQ(ColourAt(page, 140, 120), (std::array<int, 3>{255, 255, 255}));  // transparent: no fill
  EXPECT_EQ(ColourAt(page, 120.3, 120), (std::array<int, 3>{0, 0, 0}));       // ... but its frame
}

TEST_F(StdImagesPDF, ImageStretchesItsResourcePicture) {
  const std::string png = test_support::ProgramTempDir("quarn-stdimages-") + "/blue.png";
  ASSERT_EQ(RunTool("convert -size 4x4 xc:'#0000FF' " + Quote(png)).ExitCode, 0);
  TCatalog& c = Catalog();
  auto res = std::make_unique<TResourceData>("StdImagesBlue.png", ".png", test_support::ReadFile(png), 0.0);
  // The list gets a plain pointer while the next line hands ownership to the catalog. Name and
  // pointer must be read before that move, which empties res; the object itself stays at the same
  // address.
  c.ResourceList.AddValue(res->Name, res.get());
  c.ResourceDataList.push_back(std::move(res));

  auto* shown = new Image(&Doc, "Shown");
  shown->SetBounds(10000, 10000, 40000, 20000);
  shown->fPicture = "StdImagesBlue.png";
  auto* missing = new Image(&Doc, "Missing");
  missing->SetBounds(100000, 10000, 40000, 20000);
  missing->fPicture = "NoSuchPicture.png";
  auto* flat = new Image(&Doc, "Flat");
  // Zero height leaves nothing to draw on, so RenderPDF is expected to return false although the
  // picture exists.
  flat->SetBounds(100000, 50000, 40000, 0);
  flat->fPicture = "StdImagesBlue.png";

  // A separate canvas used just for the return values of RenderPDF; its output is never written,
  // and DrawReport draws the controls again on its own.
  TDevicePDFCanvas probe(nullptr, &Doc);
  probe.OpenDocument(psA4, poPortrait, kA4W, kA4H);
  EXPECT_TRUE(shown->RenderPDF(probe));
  EXPECT_FALSE(missing->RenderPDF(probe));
  EXPECT_FALSE(flat->RenderPDF(probe));
  probe.CloseDocument();

  const std::string pdf = DrawReport("images");
  const pdftest::TPixmap page = pdftest::RenderPage(pdf, 1, 254, pdf + "-page");
  ASSERT_GT(page.Width, 0);
  // The writer keeps the picture's proportions: the square fills the box's height, centred
  // (20 mm .. 40 mm across, 10 mm .. 30 mm down).
  EXPECT_EQ(ColourAt(page, 30, 20), (std::array<int, 3>{0, 0, 255}));
  EXPECT_EQ(ColourAt(page, 21, 11), (std::array<int, 3>{0, 0, 255}));
  EXPECT_EQ(ColourAt(page, 39, 29), (std::array<int, 3>{0, 0, 255}));
  // This point and the next are inside the 40 mm wide box but in the strips beside the square,
  // each (40 - 20) / 2 = 10 mm wide.
  EXPECT_EQ(ColourAt(page, 15, 20), (std::array<int, 3>{255, 255, 255}));
  EXPECT_EQ(ColourAt(page, 45, 20), (std::array<int, 3>{255, 255, 255}));
  // The middle of the box whose picture name is not in the catalog; it stays blank.
  EXPECT_EQ(ColourAt(page, 120, 20), (std::array<int, 3>{255, 255, 255}));
}

TEST_F(StdImagesPDF, PaintBoxDrawsItsBoxThenTheHandler) {
  auto* box = new PaintBox(&Doc, "Paint");
  box->SetBounds(10000, 10000, 40000, 40000);
  box->SetProperty_Color(0x00FF00);
  // Captured by reference in the handler, so it has to live until the report has been drawn.
  int calls = 0;
  box->OnPaint = [&calls](PaintBox& AControl, TWebCanvas& ACanvas) {
    ++calls;
    ACanvas.SelectBrush(0x0000FF, bsSolid);
    // The canvas works in page coordinates, so the handler adds the control's own position: 10 mm
    // + 10 mm to 10 mm + 20 mm covers 20 mm to 30 mm each way. The point at 25 mm falls inside it,
    // the one at 15 mm on the bare box.
    ACanvas.FillRect(AControl.GetProperty_dynLeft() + 10000, AControl.GetProperty_dynTop() + 10000,
                     AControl.GetProperty_dynLeft() + 20000, AControl.GetProperty_dynTop() + 20000);
  };
  const std::string pdf = DrawReport("paintbox");
  EXPECT_EQ(calls, 1);
  const pdftest::TPixmap page = pdftest::RenderPage(pdf, 1, 254, pdf + "-page");
  ASSERT_GT(page.Width, 0);
  EXPECT_EQ(ColourAt(page, 15, 15), (std::array<int, 3>{0, 255, 0}));  // the box
  EXPECT_EQ(ColourAt(page, 25, 25), (std::array<int, 3>{255, 0, 0}));  // the handler's drawing on top

  // In a form the handler gets the HTML canvas.
  TFormPage form;
  auto* htmlBox = new PaintBox(form.Absolute, "Paint");
  // The string reaches the page as markup, not as escaped text, so a handler has to escape any
  // data it writes this way.
  htmlBox->OnPaint = [](PaintBox&, TWebCanvas& ACanvas) { ACanvas.WritelnString("<span>drawn</span>"); };
  EXPECT_NE(form.Render(*htmlBox).find("<span>drawn</span>"), std::string::npos);
}

}  // namespace
}  // namespace quarn
