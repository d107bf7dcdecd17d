// Pages of controls written by the HTML canvas, loaded in headless Chromium: the borders
// show at the computed pixels, and record values never become markup.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/CommonUtils.h"
#include "base/CoreHelpers.h"
#include "tests/support/DocumentTestStore.h"
#include "documents/RichText.h"
#include "documents/WebCanvas.h"
#include "documents/WebControls.h"
#include "documents/WebDocumentUtils.h"
#include "tests/support/RealPart.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// A control that writes its value (a stored value, formatted as HTML) or, unbound, its
// caption (a template text that may carry markup).
class TValueBox : public TWebControl {
  // Add creates the boxes through the class info this pair of macros gives TValueBox, so the tests
  // go through CreateControl as for any registered control class.
  QUARN_CLASS(TValueBox, TWebControl)
 public:
  // The string goes out with its markup intact, which the red span of the first test needs. A
  // record value must therefore already be escaped when GetProperty_Value returns it.
  void RenderControlHTML(THTMLCanvas& Canvas) override { Canvas.WriteString(GetProperty_Value()); }
};
QUARN_DEFINE_CLASS(TValueBox, TWebControl)

bool HasProgram(const char* name) {
  // The shell's own lookup decides: exit status 0 means the name was found on the path. The
  // program itself is not started.
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Collects the standard output of a shell command. The exit status is dropped, so a command that
// cannot run gives an empty or short string, and callers must check what they got.
std::string RunCapture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  // Reading by count instead of by line keeps zero bytes and newlines, which raw pixel data may
  // contain.
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

class Chromium {
 public:
  explicit Chromium(const std::string& folder) : folder_(folder) {}
  // The profile lies in the test's own folder, so runs share no browser state and it goes away
  // with that folder. The time limit ends a hung browser. The trailing space lets callers append
  // their own switches.
  std::string Flags() const {
    return "timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-background-networking "
           "--no-first-run --user-data-dir=" + folder_ + "/profile --window-size=400,300 ";
  }
  std::string DumpDom(const std::string& page) const {
    return RunCapture(Flags() + "--dump-dom file://" + page + " 2>/dev/null");
  }
  // A zero exit status alone is not enough: the image file must also exist.
  bool Screenshot(const std::string& page, const std::string& png) const {
    return std::system((Flags() + "--screenshot=" + png + " file://" + page + " >/dev/null 2>&1").c_str()) == 0 &&
           fs::exists(png);
  }

 private:
  std::string folder_;
};

// The shot's pixels as RGB, read back by ImageMagick.
struct Shot {
  int width = 0, height = 0;
  std::string rgb;
  // Width and height must be read first, because the byte count is checked against them: a 400 by
  // 300 shot needs 400 * 300 * 3 = 360000 bytes. Call At only after this returned true.
  bool Load(const std::string& png) {
    const std::string size = RunCapture("identify -format '%w %h' " + png);
    if (std::sscanf(size.c_str(), "%d %d", &width, &height) != 2) return false;
    rgb = RunCapture("convert " + png + " -depth 8 rgb:-");
    return rgb.size() == static_cast<size_t>(width) * height * 3;
  }
  // Rows lie one after another, three bytes a pixel. At width 400, pixel (20, 45) starts at (45 *
  // 400 + 20) * 3 = 54060. The coordinates are not checked and must lie inside the shot.
  std::string At(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * width + x) * 3;
    char buf[8];
    // Without the casts a byte from 0x80 up could be sign-extended and print as more than two
    // digits. The seven characters and the terminator fill buf exactly.
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", static_cast<unsigned char>(rgb[i]),
                  static_cast<unsigned char>(rgb[i + 1]), static_cast<unsigned char>(rgb[i + 2]));
    return buf;
  }
};

// Each test adds controls to doc_, sets their properties, and then has WritePage draw them into a
// file that Chromium loads. Properties set after WritePage do not reach the page.
class HtmlPages : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(HasProgram("chromium")) << "no chromium";
    QUARN_REQUIRE_REAL_PART(HasProgram("convert") && HasProgram("identify")) << "no ImageMagick";
    folder_ = CreateUniqueWorkFolder(fs::temp_directory_path().string(), "quarn-pages-", 10);
    doc_.Name = "Form1";
    doc_.InstanceName = "Form1";
    doc_.DataSource = "People";
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped before making the folder; the name is then empty and
    // there is nothing to remove.
    if (!folder_.empty()) {
      std::error_code ec;
      fs::remove_all(folder_, ec);
    }
  }

  // The page: the canvas's lines inside a document without margins.
  std::string WritePage(const std::string& name) {
    // With no body margin, a control's pixel position is also its position in the screenshot. The
    // white background gives a known color outside the boxes.
    THTMLCanvas canvas(nullptr, &doc_);
    canvas.OpenDocument();
    canvas.WritelnString("<!DOCTYPE html>");
    canvas.WritelnString("<html><head><meta charset=\"utf-8\"></head><body style=\"margin:0;background:#FFFFFF\">");
    for (TWebControl* c : doc_.ChildObjects) c->Draw(canvas);
    canvas.WritelnString("</body></html>");
    THttpStream out;
    canvas.WriteToResponseStream(out);
    const std::string path = folder_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the browser opens it.
    std::ofstream(path, std::ios::binary) << out.GetAsText();
    return path;
  }

  TWebControl* Add(const char* name, int left, int top, int width, int height) {
    auto* c = static_cast<TWebControl*>(TWebControl::CreateControl(TValueBox::StaticClassInfo(), &doc_, name));
    c->SetBounds(Pixel(left), Pixel(top), Pixel(width), Pixel(height));
    return c;
  }

  std::string folder_;
  TWebDocument doc_;
};

TEST_F(HtmlPages, BordersShowAtTheComputedPixels) {
  TWebControl* single = Add("Single", 20, 20, 100, 50);
  // Colors are given with red in the low byte, the reverse of the page's notation: 0x0000FF shows
  // as #FF0000, and 0xFFFF00 below as #00FFFF.
  single->SetBorder(bsSingle, Pixel(2), 0x0000FF, 15);
  single->SetProperty_Color(0x00FF00);
  TWebControl* inset = Add("Inset", 200, 20, 100, 60);
  inset->SetBorder(bsInSet, Pixel(4), 0x808080, 15);
  inset->SetProperty_Color(0xFFFF00);
  TWebControl* sides = Add("Sides", 200, 120, 100, 60);
  sides->SetBorder(bsSingle, Pixel(3), 0xFF0000, 1 | 8);  // left and bottom, blue
  sides->SetProperty_Color(0x00FFFF);
  TWebControl* text = Add("Text", 20, 120, 160, 60);
  text->SetFont("Liberation Serif", 20, fsBold, 0x000000);
  // C=255 is 0x0000FF in the same order, so the run over the five letters of Hello must come out
  // red, over the black of the control's font.
  text->SetProperty_Caption(MakeRichText("Hello", "S(0:5:C=255)", nullptr, "HTML", false));
  text->fTransparent = true;
  TWebControl* link = Add("More", 20, 200, 100, 20);
  link->FHyperlink = "http://example.org/more?a=1&b=2";
  link->FHyperlinkTarget = "_blank";
  link->SetProperty_Caption("More");
  const std::string page = WritePage("borders.html");

  Chromium chromium(folder_);
  const std::string png = folder_ + "/borders.png";
  // Both steps must succeed before any pixel is read, since At does no checking.
  ASSERT_TRUE(chromium.Screenshot(page, png));
  Shot shot;
  ASSERT_TRUE(shot.Load(png));
  // The probes sit on both sides of each edge. Single covers columns 20 to 119, so its 2 px border
  // takes 20, 21, 118 and 119, while 19 and 120 are page. The inset shades lie equally far from
  // the given gray: 0x80 - 0x28 = 0x58 and 0x80 + 0x28 = 0xA8.
  struct Probe {
    int x, y;
    const char* color;
  } probes[] = {
      // 2 px red single border, green inside
      {20, 45, "#FF0000"}, {21, 45, "#FF0000"}, {22, 45, "#00FF00"}, {118, 45, "#FF0000"}, {119, 45, "#FF0000"},
      {117, 45, "#00FF00"}, {70, 20, "#FF0000"}, {70, 21, "#FF0000"}, {70, 22, "#00FF00"}, {70, 68, "#FF0000"},
      {70, 69, "#FF0000"}, {70, 67, "#00FF00"}, {120, 45, "#FFFFFF"}, {19, 45, "#FFFFFF"},
      // inset: darker top and left, lighter bottom and right, the background inside
      {200, 50, "#585858"}, {203, 50, "#585858"}, {250, 20, "#585858"}, {250, 23, "#585858"},
      {299, 50, "#A8A8A8"}, {296, 50, "#A8A8A8"}, {250, 79, "#A8A8A8"}, {250, 76, "#A8A8A8"},
      {204, 50, "#00FFFF"}, {295, 50, "#00FFFF"}, {250, 24, "#00FFFF"}, {250, 75, "#00FFFF"},
      // only the left and bottom sides
      {200, 150, "#0000FF"}, {202, 150, "#0000FF"}, {203, 150, "#FFFF00"}, {299, 150, "#FFFF00"},
      {250, 120, "#FFFF00"}, {250, 179, "#0000FF"}, {250, 177, "#0000FF"}, {250, 176, "#FFFF00"},
  };
  for (const Probe& p : probes) EXPECT_EQ(shot.At(p.x, p.y), p.color) << p.x << "," << p.y;
  // The rich-text run is drawn in red inside the text box.
  int red = 0;
  for (int y = 120; y < 180; ++y)
    for (int x = 20; x < 180; ++x) {
      const std::string c = shot.At(x, y);
      // Counts strong reds only: the first digit of red is C or higher, and green and blue are
      // zero. Letter edges blended with the white page have some green and blue and are left out.
      if (c[1] >= 'C' && c.substr(3) == "0000") ++red;
    }
  EXPECT_GT(red, 40);

  // The dump is the DOM written out again after parsing, so it shows what the browser understood,
  // not the bytes of the file. That is why the link's ampersand is expected in escaped form.
  const std::string dom = chromium.DumpDom(page);
  EXPECT_NE(dom.find("<span style=\"color:#FF0000;\">Hello</span>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("id=\"Form1_Single\""), std::string::npos);
  EXPECT_NE(dom.find("<a href=\"http://example.org/more?a=1&amp;b=2\" target=\"_blank\">"), std::string::npos)
      << dom;
}

TEST_F(HtmlPages, RecordValuesStayText) {
  QUARN_REQUIRE_REAL_PART(test_support::TDocumentTestStore::Get().Error.empty())
      << "no embedded Firebird store: " << test_support::TDocumentTestStore::Get().Error;
  auto rs = test_support::TDocumentTestStore::Get().OpenRow(3);
  doc_.DetailRecordSet = rs.get();
  // Unescaped, the leading quote and bracket would close an attribute and its tag, and the rest
  // would become an image element. Row 3 holds this same text in its name, as the title check
  // below shows.
  const std::string value = "\"><img src=x onerror=alert(1)>";

  TWebControl* hint = Add("Hint", 10, 10, 200, 30);
  // The hint and the link title are expanded here, before drawing; FHyperlink is handed over with
  // its placeholder still in it.
  hint->fHint = EvaluateSpecialStrings("[$Name]", "People", rs.get());
  TWebControl* link = Add("Link", 10, 50, 200, 30);
  link->FHyperlink = "[$Site]";
  link->FHyperlinkTitle = EvaluateSpecialStrings("[$Name]", "People", rs.get());
  link->SetProperty_Caption("link");
  TWebControl* rich = Add("Rich", 10, 90, 300, 30);
  rich->fDataField = "Note";
  rich->IsVariant = true;
  // The test binds the field itself, so it stops here if the column is not found rather than
  // drawing an unbound box.
  rich->DBField = rs->FindField("NOTE");
  ASSERT_NE(rich->DBField, nullptr);
  TWebControl* script = Add("Script", 10, 130, 300, 30);
  script->FHyperlink = "[$Code]";  // a value of the record only; the row's CODE is plain
  const std::string page = WritePage("values.html");
  {
    // A text drawn by the canvas itself.
    THTMLCanvas canvas(nullptr, &doc_);
    // This text is appended after the closing html tag. An HTML parser still puts such content
    // into the body, so it appears in the dump with the rest.
    canvas.OpenDocument();
    canvas.DrawText(10, 170, 300, 190, taLeftJustify, vaTopJustify, value, false, false);
    std::ofstream(page, std::ios::app) << canvas.GetText();
  }

  Chromium chromium(folder_);
  const std::string dom = chromium.DumpDom(page);
  // An empty dump would pass the two absence checks that follow, so a complete document is
  // required first.
  ASSERT_NE(dom.find("</html>"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<img"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<IMG"), std::string::npos);
  // The value shows as text: the rich-text value and the drawn text as text nodes, the
  // hint, title and link as attribute values.
  const std::string asText = "\"&gt;&lt;img src=x onerror=alert(1)&gt;";
  // Text nodes keep a plain quote, while attributes write it as an entity, so the title does not
  // match asText. The two expected hits are the Rich box and the drawn text.
  size_t count = 0;
  for (size_t at = dom.find(asText); at != std::string::npos; at = dom.find(asText, at + 1)) ++count;
  EXPECT_GE(count, 2u) << dom;
  EXPECT_NE(dom.find("title=\"&quot;&gt;&lt;img src=x onerror=alert(1)&gt;\""), std::string::npos) << dom;
  EXPECT_NE(dom.find("href=\""), std::string::npos);
  // The record set is a local that ends with this test, while doc_ lives on in the fixture, so the
  // pointer is cleared first.
  doc_.DetailRecordSet = nullptr;
}

}  // namespace
}  // namespace quarn
