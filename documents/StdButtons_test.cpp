// Buttons, check boxes and option buttons: in the form "Gallery" on an embedded Firebird
// store (through the registered handlers), written on an HTML canvas, and check boxes in
// reports drawn on the PDF canvas with the check-box bitmaps of the application's
// resources.
#include "documents/StdButtons.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/CommonUtils.h"
#include "documents/Forms.h"
#include "documents/PDFCanvas.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/PdfTestTools.h"
#include "tests/support/StdControlsTestStore.h"
#include "documents/StdEdits.h"
#include "documents/WebCanvas.h"
#include "documents/WebDocumentUtils.h"
#include "tests/support/RealPart.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

using test_support::AskPage;
using test_support::TGalleryRow;
using test_support::TGalleryStore;
using test_support::TPage;

// Ids of the first row carry no suffix and later rows add their number: row 1 gives "", row 2
// gives "_2". Callers count rows from 0 and therefore pass the index plus one.
std::string RowSuffix(int ARow) { return ARow > 1 ? "_" + std::to_string(ARow) : std::string(); }

// Cuts out one tag by searching for its id attribute, going back to the nearest '<' and forward to
// the next '>'. The closing quote belongs to the search text, so "Gallery_Go" does not match
// "Gallery_GoButton". The forward search relies on '>' being escaped inside attribute values. An
// unknown id gives an empty string, which makes a following search for an expected text fail.
std::string TagOf(const std::string& ABody, const std::string& AId) {
  const size_t at = ABody.find("id=\"" + AId + "\"");
  if (at == std::string::npos) return {};
  const size_t open = ABody.rfind('<', at);
  return ABody.substr(open, ABody.find('>', at) - open + 1);
}

// Tests on the form "Gallery" of the shared store. The store is built once behind
// TGalleryStore::Get(), so its error text is looked at before every test and shown as the reason
// when it is not empty.
class StdButtons : public ::testing::Test {
 protected:
  void SetUp() override { QUARN_REQUIRE_REAL_PART(TGalleryStore::Get().Error.empty()) << TGalleryStore::Get().Error; }
  const std::vector<TGalleryRow>& Rows() { return TGalleryStore::Rows(); }
};

// The form repeats its controls for each row of the store. The caption of GoButton is the same in
// every row, while ShownButton takes the text of its row, so the expected value is escaped from
// Rows() with the same HTMLEscape.
TEST_F(StdButtons, ButtonsSubmitWhenDefaultAndWriteTheirCaptionAsText) {
  const TPage p = AskPage("/Gallery", "cls=form");
  ASSERT_EQ(p.Status, 200) << p.Body;
  for (size_t i = 0; i < Rows().size(); ++i) {
    const std::string s = RowSuffix(static_cast<int>(i) + 1);
    const std::string go = TagOf(p.Body, "Gallery_GoButton" + s);
    EXPECT_NE(go.find(" type=\"submit\" value=\"Save &amp; &lt;go&gt;\" />"), std::string::npos) << go;
    const std::string shown = TagOf(p.Body, "Gallery_ShownButton" + s);
    EXPECT_NE(shown.find(" type=\"button\" value=\"" + HTMLEscape(Rows()[i].Txt) + "\" />"), std::string::npos)
        << shown;
  }
  // The template's inset border is written outset: light top and left, dark bottom and right.
  const std::string frame = TagOf(p.Body, "Gallery_Go");
  EXPECT_NE(frame.find("border-left:#FFFFFF 2px solid;border-bottom:#D7D7D7 2px solid;"), std::string::npos) << frame;
}

// Looks at the control objects instead of the written page: MakeRequestForm builds the form of one
// request from the template Gallery, and the values must have arrived in that copy. The handler
// has to exist before run.Server is used, hence the assertion on MakeHandler.
TEST_F(StdButtons, TemplateSettingsReachTheRequestCopy) {
  test_support::TRecordingAdapter adapter;
  adapter.URLText = "/Gallery";
  adapter.QueryText = "cls=form";
  test_support::THandlerRun run(adapter);
  ASSERT_TRUE(run.MakeHandler());
  std::unique_ptr<Form> form = MakeRequestForm(*run.Server, *TGalleryStore::Get().Gallery);
  auto* go = dynamic_cast<Button*>(form->GetChildControlByName("Go"));
  ASSERT_NE(go, nullptr);
  EXPECT_EQ(go->GetProperty_BorderStyle(), bsOutSet);
  EXPECT_TRUE(go->fDefault);
  // The background's offsets, read from the template (attributes and an element), reach
  // the copy.
  auto* framed = dynamic_cast<Button*>(form->GetChildControlByName("Framed"));
  ASSERT_NE(framed, nullptr);
  const TButtonOffsets o = framed->GetOffsets();
  // Comparing the four sides as one ordered list shows swapped sides, since all four values
  // differ. GetOffsets gives zeros for a control that draws no background image, so the values 3,
  // 2 and 5 also show that the copy draws one.
  EXPECT_EQ(std::vector<int32_t>({o.Left, o.Top, o.Right, o.Bottom}), std::vector<int32_t>({3, 2, 5, 0}));
  auto* flag = dynamic_cast<CheckBox*>(form->GetChildControlByName("Flag"));
  ASSERT_NE(flag, nullptr);
  EXPECT_TRUE(flag->GetProperty_Transparent());
}

// The bound field wins over the stored Checked value, so the checked attribute has to be present
// for rows whose Flag is 1 and absent for the others. Comparing two booleans covers both
// directions with one expectation.
TEST_F(StdButtons, CheckBoxesFollowTheirFieldAndBreakTheirCaption) {
  const TPage p = AskPage("/Gallery", "cls=form");
  ASSERT_EQ(p.Status, 200) << p.Body;
  for (size_t i = 0; i < Rows().size(); ++i) {
    const std::string s = RowSuffix(static_cast<int>(i) + 1);
    const std::string tag = TagOf(p.Body, "Gallery_FlagCBX" + s);
    // The template says Checked="False"; the field decides.
    EXPECT_EQ(tag.find("type=\"checkbox\" checked=\"checked\"") != std::string::npos, Rows()[i].Flag == 1) << tag;
    // The caption has an id of its own, with the same row suffix as the input. Its line break has
    // to arrive as a br element and not as an escaped text.
    const std::string caption =
        "id=\"Gallery_FlagCAP" + s + "\" style=\"height:23px;overflow:hidden\">Line one<br>Line two</span>";
    EXPECT_NE(p.Body.find(caption), std::string::npos) << i;
  }
  // The id is left without its closing quote so that the tables of all rows match, whatever their
  // suffix. The two blanks before id are part of the written text.
  EXPECT_EQ(p.Count("<table cellspacing=\"0\" cellpadding=\"0\"  id=\"Gallery_Flag"), Rows().size());
}

// The parameter ins names the instance, and "G7" then stands in the ids and group names where the
// other tests see "Gallery".
TEST_F(StdButtons, OptionButtonsGroupPerParentAndRow) {
  const TPage p = AskPage("/Gallery", "cls=form&ins=G7");
  ASSERT_EQ(p.Status, 200) << p.Body;
  // Capture 1 is the button letter, capture 2 the optional row suffix and capture 3 the group
  // name. [^>]* keeps a match inside one tag, so a name cannot be taken from a later element.
  const std::regex radio("id=\"G7_Opt([AB])RDB(_[0-9]+)?\"[^>]* name=\"([^\"]*)\" type=\"radio\" ");
  std::vector<std::string> names;
  for (auto it = std::sregex_iterator(p.Body.begin(), p.Body.end(), radio); it != std::sregex_iterator(); ++it)
    names.push_back((*it)[3].str());
  // The loop below reads up to index 2 * rows - 1, so a wrong count has to end the test here. The
  // names stand in page order: A and B of row 1, then A and B of row 2, and so on.
  ASSERT_EQ(names.size(), 2 * Rows().size()) << p.Body;
  std::set<std::string> groups;
  for (size_t i = 0; i < Rows().size(); ++i) {
    EXPECT_EQ(names[2 * i], names[2 * i + 1]) << i;  // A and B of a row share their group
    // Unlike the id suffix, the row number in a group name is written for the first row too: row 1
    // gives "G7_Detail_1".
    EXPECT_EQ(names[2 * i], "G7_Detail_" + std::to_string(i + 1));
    groups.insert(names[2 * i]);
  }
  EXPECT_EQ(groups.size(), Rows().size());  // one group per row
  EXPECT_EQ(p.Count("type=\"radio\" checked=\"checked\""), Rows().size());
}

// ---------------------------------------------------------------------------------------
// On a canvas.

class StdButtonsCanvas : public ::testing::Test {
 protected:
  // The document is filled in by hand, without store or handler; both names are set because the
  // controls are drawn outside any request.
  void SetUp() override {
    doc_.Name = "F";
    doc_.InstanceName = "F";
  }
  // Every call opens a fresh canvas, so a test can change a control, draw it again and search only
  // the text of the last drawing.
  std::string Render(TWebControl& C) {
    THTMLCanvas canvas(nullptr, &doc_);
    canvas.OpenDocument();
    C.Draw(canvas);
    return canvas.GetText();
  }
  TWebDocument doc_;
};

// The offsets move the inner button and are taken off its size: width 100 - 3 - 5 = 92 and height
// 40 - 2 - 4 = 34 pixels. The left padding of 1 pixel is written as padding and does not reduce
// the width.
TEST_F(StdButtonsCanvas, OffsetsMoveAndShrinkTheInnerButton) {
  auto* b = static_cast<Button*>(TWebControl::CreateControl(Button::StaticClassInfo(), &doc_, "B"));
  b->SetBounds(0, 0, Pixel(100), Pixel(40));
  b->SetProperty_Caption("OK");
  auto* bg = dynamic_cast<ButtonBackground*>(b->FControlBackground.get());
  ASSERT_NE(bg, nullptr);
  bg->fOffsetLeft = 3;
  bg->fOffsetTop = 2;
  bg->fOffsetRight = 5;
  bg->fOffsetBottom = 4;
  b->fPadding->FLeft = 1;
  std::string html = Render(*b);
  EXPECT_NE(html.find("left:3px;top:2px;width:92px;height:34px;padding:0px 0px 0px 1px;"), std::string::npos) << html;
  EXPECT_NE(html.find(" type=\"button\" value=\"OK\" "), std::string::npos) << html;
  // Without a background image the offsets do not count.
  b->CtrlStyles &= ~CtrlStyle(csBackgroundImg);
  html = Render(*b);
  EXPECT_NE(html.find("left:0px;top:0px;width:100px;height:40px;"), std::string::npos) << html;
  // The background object still holds 3, 2, 5 and 4 at this point; the zeros come from the cleared
  // csBackgroundImg style alone.
  const TButtonOffsets none = b->GetOffsets();
  EXPECT_EQ(none.Left + none.Top + none.Right + none.Bottom, 0);
}

// Draws both controls once without an image, as a baseline, and then with an image whose fUseText
// is set. The text must vanish from the button's value attribute and from the label's content, but
// the value attribute itself stays, with an empty text.
TEST_F(StdButtonsCanvas, ABackgroundThatDrawsTheTextEmptiesTheValue) {
  auto* b = static_cast<Button*>(TWebControl::CreateControl(Button::StaticClassInfo(), &doc_, "B"));
  b->SetBounds(0, 0, Pixel(100), Pixel(40));
  b->SetProperty_Caption("Press");
  auto* l = static_cast<TextLabel*>(TWebControl::CreateControl(TextLabel::StaticClassInfo(), &doc_, "L"));
  l->SetBounds(0, Pixel(50), Pixel(100), Pixel(20));
  l->SetProperty_Caption("Shown");
  EXPECT_NE(Render(*b).find(" value=\"Press\" "), std::string::npos);
  EXPECT_NE(Render(*l).find("\r\nShown\r\n</div>"), std::string::npos) << Render(*l);
  TBackgroundObject image;
  image.fUseText = true;
  b->FControlBackground->Images.push_back(&image);
  l->FControlBackground->Images.push_back(&image);
  EXPECT_NE(Render(*b).find(" value=\"\" "), std::string::npos) << Render(*b);
  const std::string label = Render(*l);
  EXPECT_EQ(label.find("Shown"), std::string::npos) << label;
  // The label keeps its size although it is sized by its content.
  l->FAutoSize = true;
  // With its text gone, an automatically sized label would have no content to take its size from,
  // so the size style must name the bounds set above.
  EXPECT_EQ(l->GetCtrlHTMLSizeStyle(), "width:100px;height:20px;");
  // The lists hold the address of a local variable, while the document belongs to the fixture and
  // outlives the test body. They have to be emptied before image goes out of scope.
  b->FControlBackground->Images.clear();
  l->FControlBackground->Images.clear();
}

TEST_F(StdButtonsCanvas, PartsAreEnabledExactlyWhenTheirParentIs) {
  auto* owner = TWebControl::CreateControl(TWebControl::StaticClassInfo(), &doc_, "Owner");
  auto* part = static_cast<ButtonPart*>(TWebControl::CreateControl(ButtonPart::StaticClassInfo(), owner, "Btn"));
  // The owner gets a colour first, so that clNone on the edit part below cannot simply come from
  // an uncoloured parent.
  owner->SetProperty_Color(0x00FF00);
  auto* edit = new TextEditPart(owner, "Ed");  // owned by its parent; frameless and without colour
  EXPECT_EQ(edit->GetProperty_BorderStyle(), bsNone);
  EXPECT_EQ(edit->GetProperty_Color(), clNone);
  // Each pass gives the parts the opposite setting of their parent. If their own fEnabled counted,
  // the expected text would be wrong in both passes.
  for (bool parentEnabled : {true, false}) {
    owner->fEnabled = parentEnabled;
    part->fEnabled = !parentEnabled;  // the part's own setting does not count
    edit->fEnabled = !parentEnabled;
    const std::string expected = parentEnabled ? "" : " disabled=\"disabled\"";
    EXPECT_EQ(part->GetCtrlEnabledState(), expected);
    EXPECT_EQ(edit->GetCtrlEnabledState(), expected);
  }
}

// ---------------------------------------------------------------------------------------
// Check boxes in reports.

constexpr int32_t kA4W = 210000, kA4H = 297000;

// Puts a file into the application's catalog under its own name. The catalog is shared by the
// whole program and SetUp runs for each test, so a name that is already there is left alone. The
// list ResourceList keeps a plain pointer and ResourceDataList owns the object, which is why the
// pointer is entered before res is moved away.
void AddResourceFile(const std::string& AName) {
  TCatalog& c = Catalog();
  if (c.GetProperty_ResourceData(AName)) return;
  std::ifstream in(std::string(QUARN_SOURCE_ROOT) + "/resources/package/files/" + AName, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto res = std::make_unique<TResourceData>(AName, ".bmp", bytes.str(), 0.0);
  c.ResourceList.AddValue(res->Name, res.get());
  c.ResourceDataList.push_back(std::move(res));
}

// Tests that draw a report to a real PDF file and read it back with command-line tools. SetUp
// first asks for these tools and then loads the two check-box bitmaps.
class StdButtonsReport : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(pdftest::HaveTool("qpdf") && pdftest::HaveTool("pdftotext") &&
                            pdftest::HaveTool("pdfimages"))
        << "no qpdf or poppler-utils";
    SetPDFTextCharset("utf-8");
    AddResourceFile("CheckBoxChecked.bmp");
    AddResourceFile("CheckBoxUnchecked.bmp");
    doc_.Name = "R";
    doc_.IsReport = true;
    doc_.ServedAsReport = true;
  }
  // Left edge and width are the same for every box: 30 mm and 50 mm. The pixel columns examined at
  // the end of the test below depend on this left edge.
  CheckBox* AddBox(const char* AName, int32_t ATop, int32_t AHeight, bool AChecked, const char* ACaption) {
    auto* c = static_cast<CheckBox*>(TWebControl::CreateControl(CheckBox::StaticClassInfo(), &doc_, AName));
    c->SetBounds(30000, ATop, 50000, AHeight);
    c->SetFont("Liberation Sans", 10, 0, 0);
    c->fChecked = AChecked;
    c->SetProperty_Caption(ACaption);
    return c;
  }
  Form doc_;
};

// RenderPDF has to report true for the box of height 0 as well, although neither its caption nor
// its bitmap may reach the file.
TEST_F(StdButtonsReport, CheckBoxesDrawTheirBitmapLeftOfTheCaption) {
  std::vector<std::pair<CheckBox*, bool>> boxes = {
      {AddBox("Yes", 20000, 6000, true, "Paid in full"), true},
      {AddBox("No", 30000, 6000, false, "Shipped abroad"), true},
      {AddBox("Flat", 40000, 0, true, "Never drawn"), true},
  };
  TDevicePDFCanvas canvas(nullptr, &doc_);
  canvas.OpenDocument(psA4, poPortrait, kA4W, kA4H);
  for (auto& [box, result] : boxes) EXPECT_EQ(box->RenderPDF(canvas), result) << box->Name;
  canvas.CloseDocument();
  THttpStream out;
  canvas.WriteToResponseStream(out);
  // The tools read files, so the finished document is taken from the response stream and stored in
  // a temporary directory first. CloseDocument has to come before the stream is written.
  const std::string path = test_support::ProgramTempDir("quarn-stdbuttons-pdf-") + "/boxes.pdf";
  test_support::WriteFile(path, std::string(out.View()));
  const auto check = pdftest::RunTool("qpdf --check " + pdftest::Quote(path));
  EXPECT_EQ(check.ExitCode, 0) << check.Output;
  const auto text = pdftest::RunTool("pdftotext " + pdftest::Quote(path) + " -");
  EXPECT_NE(text.Output.find("Paid in full"), std::string::npos) << text.Output;
  EXPECT_NE(text.Output.find("Shipped abroad"), std::string::npos) << text.Output;
  EXPECT_EQ(text.Output.find("Never drawn"), std::string::npos) << text.Output;
  // Two bitmaps (checked and unchecked), none for the box of height 0.
  const auto images = pdftest::RunTool("pdfimages -list " + pdftest::Quote(path));
  // In the listing of pdfimages the type column reads "image" for a picture; heading lines and
  // soft masks ("smask") do not contain that word between blanks and are not counted.
  int count = 0;
  std::istringstream lines(images.Output);
  for (std::string line; std::getline(lines, line);)
    if (line.find(" image ") != std::string::npos) ++count;
  EXPECT_EQ(count, 2) << images.Output;
  // The bitmap stands 1.6 mm square, 1.9 to 3.5 mm left of the control: rendered at 254 dpi
  // (10 pixels per millimetre) the box from x = 26.5 mm to 28.1 mm is drawn dark at its
  // frame, and nothing left of 26 mm is.
  const pdftest::TPixmap page =
      pdftest::RenderPage(path, 1, 254, test_support::ProgramTempDir("quarn-stdbuttons-png-") + "/p");
  // A page that could not be rendered has no pixels, so the test must stop before At is called.
  ASSERT_GT(page.Width, 0);
  auto dark = [&](int x, int y) { return page.At(x, y)[0] < 128; };
  int inBox = 0, leftOfIt = 0;
  // The first box covers 20 to 26 mm from the top, which is pixel rows 200 to 260. Rows 215 to 244
  // lie inside it, clear of the second box that starts at row 300. The columns 264 to 282 leave
  // about one pixel of tolerance on each side of the bitmap.
  for (int y = 215; y < 245; ++y) {
    for (int x = 264; x <= 282; ++x) inBox += dark(x, y) ? 1 : 0;
    for (int x = 200; x < 262; ++x) leftOfIt += dark(x, y) ? 1 : 0;
  }
  // A one-pixel outline of a 16-pixel square has 4 * 16 - 4 = 60 pixels, so the bound of 40 allows
  // for some lighter edge pixels.
  EXPECT_GT(inBox, 40);  // the frame of the square at least
  EXPECT_EQ(leftOfIt, 0);
}

}  // namespace
}  // namespace quarn
