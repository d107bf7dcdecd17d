// Edits and labels in forms on an embedded Firebird store (the form "Gallery" of plain and
// hostile rows, served through the registered handlers), in headless Chromium, and in
// reports drawn on the PDF canvas.
#include "documents/StdEdits.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/CommonUtils.h"
#include "base/CoreHelpers.h"
#include "documents/Forms.h"
#include "documents/PDFCanvas.h"
#include "tests/support/PdfTestTools.h"
#include "tests/support/StdControlsTestStore.h"
#include "documents/WebCanvas.h"
#include "documents/WebDocumentUtils.h"
#include "tests/support/FakeHttpHost.h"
#include "tests/support/RealPart.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::AskPage;
using test_support::TGalleryRow;
using test_support::TGalleryStore;
using test_support::TPage;

// The suffix of a control's id in row `ARow` (1-based) of the detail band.
std::string RowSuffix(int ARow) { return ARow > 1 ? "_" + std::to_string(ARow) : std::string(); }

// The value attribute of the input with that id; "<none>" when there is no such input.
std::string InputValue(const std::string& ABody, const std::string& AId) {
  // The pattern finds `id` before `value` within one tag, because `[^>]*` cannot cross a `>`. The
  // quote after the id keeps "Gallery_TxtEdit" from matching "Gallery_TxtEdit_2". AId goes into
  // the pattern as it is, so it must hold no regex characters. The result is still HTML-escaped,
  // so callers compare it with HTMLEscape() of the stored text.
  const std::regex re("<input[^>]*id=\"" + AId + "\"[^>]*value=\"([^\"]*)\"");
  std::smatch m;
  return std::regex_search(ABody, m, re) ? m[1].str() : "<none>";
}

// The whole opening tag of the element with that id; empty when none.
std::string TagOf(const std::string& ABody, const std::string& AId) {
  // The closing quote belongs to the search, so the id of row 1 does not match the longer id of
  // row 2.
  const size_t at = ABody.find("id=\"" + AId + "\"");
  if (at == std::string::npos) return {};
  // Walks back from the id to the tag's `<`, then on to the first `>` after the id. An attribute
  // after the id that held a raw `>` would cut the result short.
  const size_t open = ABody.rfind('<', at);
  return ABody.substr(open, ABody.find('>', at) - open + 1);
}

// The text line written after the opening tag of the element with that id.
std::string LineAfter(const std::string& ABody, const std::string& AId) {
  const size_t at = ABody.find("id=\"" + AId + "\"");
  if (at == std::string::npos) return "<none>";
  size_t start = ABody.find('\n', at) + 1;
  // Stops at the first CR or LF, so the result never carries the line break, whichever of the two
  // comes first.
  return ABody.substr(start, ABody.find_first_of("\r\n", start) - start);
}

// Fixture for the tests on pages and on single controls. SetUp() first requires that the store
// opened without an error, then prepares the template of the form "Gallery", from which the pages
// asked for later are built.
class StdEdits : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(TGalleryStore::Get().Error.empty()) << TGalleryStore::Get().Error;
    auto* templ = dynamic_cast<TWebDocument*>(TGalleryStore::Get().Gallery->Template.get());
    ASSERT_NE(templ, nullptr);
    auto* raw = dynamic_cast<TextLabel*>(templ->GetChildControlByName("Raw"));
    ASSERT_NE(raw, nullptr);
    // Switches the label "Raw" to unformatted output on the template, before a test asks for a
    // page. Without it the comparison with HTMLEscape() of the stored text in the label test would
    // meet a formatted value. Setting it again for the next test changes nothing.
    raw->DoNotFormat = true;
  }
  const std::vector<TGalleryRow>& Rows() { return TGalleryStore::Rows(); }
};

// Asks for the whole form and compares every row's edits with the stored row. Index i is 0-based
// and the suffix 1-based, so index 0 reads "Gallery_TxtEdit" and index 1 reads
// "Gallery_TxtEdit_2". Comparing with HTMLEscape() of the stored text fails both for a missing
// escape and for a doubled one.
TEST_F(StdEdits, EditsHoldTheStoredTextEscapedOnce) {
  const TPage p = AskPage("/Gallery", "cls=form");
  ASSERT_EQ(p.Status, 200) << p.Body;
  for (size_t i = 0; i < Rows().size(); ++i) {
    const TGalleryRow& r = Rows()[i];
    const std::string s = RowSuffix(static_cast<int>(i) + 1);
    EXPECT_EQ(InputValue(p.Body, "Gallery_TxtEdit" + s), HTMLEscape(r.Txt)) << r.Id;
    // The number column holds the row's id times 111, so the row with id 3 must show "333", with
    // no separators or decimals.
    EXPECT_EQ(InputValue(p.Body, "Gallery_NumEdit" + s), std::to_string(r.Id * 111)) << r.Id;
    // The text area's content follows its opening line and ends at its closing tag.
    const size_t at = p.Body.find("id=\"Gallery_MemoEdit" + s + "\"");
    ASSERT_NE(at, std::string::npos) << r.Id;
    // The content starts after the line break that follows the opening tag, hence the 2 for CR and
    // LF. An HTML parser drops a line break directly after `<textarea>`, so this one does not
    // become part of the value.
    const size_t start = p.Body.find("\r\n", at) + 2;
    EXPECT_EQ(p.Body.substr(start, p.Body.find("</textarea>", start) - start), HTMLEscape(r.Memo)) << r.Id;
  }
  // One text area per row, each closed once: no stored text closed one early.
  EXPECT_EQ(p.Count("<textarea"), Rows().size());
  // Together with the count of opening tags this also covers text outside the edits: a stored
  // closing tag written raw anywhere on the page would make the two numbers differ.
  EXPECT_EQ(p.Count("</textarea>"), Rows().size());
}

// Covers the continuous form, the single view and a page of two rows that starts at an offset. The
// password is searched in the whole body and not only in the inputs, so a label, a script or a
// hidden field that carried it would fail too.
TEST_F(StdEdits, PasswordsNeverReachThePage) {
  for (const char* query : {"cls=form", "cls=form&ViewMode=vmSingle", "cls=xform&PageSize=2&StartingOffset=2"}) {
    const TPage p = AskPage("/Gallery", query);
    ASSERT_EQ(p.Status, 200) << p.Body;
    EXPECT_FALSE(p.Has("s3cretPW")) << query;
    // The multi-line password edit is a password input too, never a text area.
    EXPECT_FALSE(p.Has("<textarea id=\"Gallery_PwdEdit")) << query;
    // The id without a suffix belongs to the first row written, also on the page that starts at
    // offset 2: suffixes count from the top of the page, not of the table. When the tag is
    // missing, TagOf() gives an empty string and the comparison with "<input " fails.
    const std::string tag = TagOf(p.Body, "Gallery_PwdEdit");
    EXPECT_EQ(tag.compare(0, 7, "<input "), 0) << tag;
    EXPECT_NE(tag.find(" type=\"password\" "), std::string::npos) << tag;
    EXPECT_NE(tag.find(" value=\"\" "), std::string::npos) << tag;
    EXPECT_EQ(InputValue(p.Body, "Gallery_PwdOneEdit"), "") << query;
  }
}

// One row is enough, as the attributes come from the template and not from the data. Each case
// names one piece of text the tag must have and one it must not have, so a control can appear in
// several cases.
TEST_F(StdEdits, LengthReadOnlyAndWrapAttributes) {
  const TPage p = AskPage("/Gallery", "cls=form&PageSize=1");
  ASSERT_EQ(p.Status, 200) << p.Body;
  struct TCase {
    const char* Id;
    const char* Present;  // "" when nothing must be present
    const char* Absent;
  } cases[] = {
      {"Gallery_TxtEdit", " type=\"text\" ", "maxlength"},
      {"Gallery_MemoEdit", " wrap=\"soft\" ", "maxlength"},  // a text area has no length limit
      {"Gallery_MemoEdit", " rows=\"\" cols=\"\"", "type="},
      {"Gallery_NumEdit", "maxlength=\"5\" ", "wrap="},
      {"Gallery_NumEdit", " readonly=\"readonly\" ", "disabled"},
      {"Gallery_PwdOneEdit", "maxlength=\"8\" ", "readonly"},
      {"Gallery_TxtEdit", " tabindex=\"0\"", "readonly"},
  };
  for (const TCase& c : cases) {
    const std::string tag = TagOf(p.Body, c.Id);
    ASSERT_FALSE(tag.empty()) << c.Id;
    // find("") returns 0, so an empty Present passes for every tag.
    EXPECT_NE(tag.find(c.Present), std::string::npos) << c.Id << " " << tag;
    // Absent must not be empty: find("") would return 0 instead of npos and the check would fail
    // for every tag.
    EXPECT_EQ(tag.find(c.Absent), std::string::npos) << c.Id << " " << tag;
    EXPECT_NE(tag.find("background:transparent;"), std::string::npos) << tag;
  }
}

// Takes the labels bound to a "caption#address" value and checks that only the first row becomes a
// link. The other three keep their text, so a refused address loses the link and not the caption.
// Text and Href hold the expected HTML, already escaped.
TEST_F(StdEdits, HyperlinkFieldsLinkOnlySafeSchemes) {
  const TPage p = AskPage("/Gallery", "cls=form");
  ASSERT_EQ(p.Status, 200) << p.Body;
  struct TCase {
    int Row;
    const char* Text;
    const char* Href;  // "" when the text must not be a link
  } cases[] = {
      {1, "Example", "http://example.org/x?a=1&amp;b=2"},
      {2, "Click", ""},
      {3, "javascript:document.title=&#39;pwned7&#39;", ""},
      {4, "Odd", ""},
  };
  for (const TCase& c : cases) {
    const std::string id = "Gallery_Link" + RowSuffix(c.Row);
    EXPECT_EQ(LineAfter(p.Body, id), c.Text) << c.Row;
    const size_t at = p.Body.find("id=\"" + id + "\"");
    // An anchor stands on a line of its own directly before the label's tag. The inner rfind gives
    // the break that ends that line and the outer one, started one character earlier, the break
    // that begins it. The text between the two breaks is the anchor or whatever else precedes the
    // label.
    const size_t lineStart = p.Body.rfind("\r\n", p.Body.rfind("\r\n", at) - 1);
    const std::string before = p.Body.substr(lineStart + 2, p.Body.rfind("\r\n", at) - lineStart - 2);
    // A link must make up the whole line, so an extra attribute in the anchor fails as well.
    // Without a link the line may be anything that holds no anchor.
    if (*c.Href)
      EXPECT_EQ(before, std::string("<a href=\"") + c.Href + "\">") << c.Row;
    else
      EXPECT_EQ(before.find("<a "), std::string::npos) << c.Row << " " << before;
  }
  // Stored files link to the blob handler: the URL is built raw and escaped once here.
  for (size_t i = 0; i < 4; ++i) {
    const size_t at = p.Body.find("id=\"Gallery_File" + RowSuffix(static_cast<int>(i) + 1) + "\"");
    ASSERT_NE(at, std::string::npos);
    // Same layout as for the links above: the anchor fills the line before the label's tag. The
    // key in the address is the row number, so index 2 expects "kv=3".
    const size_t lineEnd = p.Body.rfind("\r\n", at);
    const size_t lineStart = p.Body.rfind("\r\n", lineEnd - 1) + 2;
    EXPECT_EQ(p.Body.substr(lineStart, lineEnd - lineStart),
              "<a href=\"?cls=Blob&amp;ds=GALLERY&amp;cn=DOC&amp;kn=ID&amp;kv=" + std::to_string(i + 1) + "\">");
  }
  // One link from the "caption#address" labels and four from the stored files. A sixth anchor
  // anywhere on the page would mean that a refused address, or some other control's text, became a
  // link.
  EXPECT_EQ(p.Count("<a href"), 1u + 4u);
  // An ampersand escaped twice would show as "&amp;amp;" in an address.
  EXPECT_FALSE(std::regex_search(p.Body, std::regex("href=\"[^\"]*&amp;amp;")));
  // Ignores case, because browsers read the scheme of an address without regard to case.
  EXPECT_FALSE(std::regex_search(p.Body, std::regex("href=\"[^\"]*script", std::regex::icase)));
}

// Compares three ways a label gets its text: the raw field value, the formatted field value and a
// fixed caption. For the formatted value only the absence of a raw `<` is checked, so the test
// does not depend on how the formatting lays out the text.
TEST_F(StdEdits, LabelsWriteDataAsTextAndCaptionsAsTheAuthorAsked) {
  const TPage p = AskPage("/Gallery", "cls=form");
  ASSERT_EQ(p.Status, 200) << p.Body;
  for (size_t i = 0; i < Rows().size(); ++i) {
    const std::string s = RowSuffix(static_cast<int>(i) + 1);
    // Raw values are escaped once; formatted values through the field formatting.
    EXPECT_EQ(LineAfter(p.Body, "Gallery_Raw" + s), HTMLEscape(Rows()[i].Txt)) << i;
    EXPECT_EQ(LineAfter(p.Body, "Gallery_Fmt" + s).find('<'), std::string::npos) << i;
    // The caption asks for entity encoding.
    EXPECT_EQ(LineAfter(p.Body, "Gallery_Note" + s), "Fish &amp; &lt;i&gt;chips&lt;/i&gt;");
  }
  const std::string tag = TagOf(p.Body, "Gallery_Raw");
  EXPECT_NE(tag.find("width:227px;height:15px;"), std::string::npos) << tag;
  EXPECT_EQ(tag.find("background-color"), std::string::npos) << tag;  // labels are transparent
}

// The hidden input has the label's id with "HI" added. The test renders the form three ways and
// expects the inputs in the single view only: not in the continuous form, nor in a single view
// rendered for a page without script.
TEST_F(StdEdits, HiddenFormatFieldOnlyInTheSingleViewWithScript) {
  const TPage single = AskPage("/Gallery", "cls=form&ViewMode=vmSingle");
  ASSERT_EQ(single.Status, 200) << single.Body;
  EXPECT_TRUE(single.Has(" <input  id=\"Gallery_RawHI\"  type=\"hidden\" value=\"\" /> ")) << single.Body;
  EXPECT_EQ(single.Count("type=\"hidden\" value=\"\" /> "), 5u);  // one per label
  const TPage continuous = AskPage("/Gallery", "cls=form");
  EXPECT_FALSE(continuous.Has("HI\""));

  // This page is rendered by a direct call and not through AskPage(), since the no-script choice
  // is an argument of RenderFormHTML(). The handler has to be made first, because the call
  // dereferences the run's server.
  test_support::TRecordingAdapter adapter;
  adapter.URLText = "/Gallery";
  adapter.QueryText = "cls=form&ViewMode=vmSingle";
  test_support::THandlerRun run(adapter);
  ASSERT_TRUE(run.MakeHandler());
  const std::string noScript = RenderFormHTML(*run.Server, *TGalleryStore::Get().Gallery, true);
  // Checked first because an empty page would pass both searches below.
  EXPECT_FALSE(noScript.empty());
  EXPECT_EQ(noScript.find("type=\"hidden\""), std::string::npos) << noScript;
  EXPECT_EQ(noScript.find("s3cretPW"), std::string::npos);
}

// The label names a data field, but the document is built by hand and no record is opened, so
// there is no stored file to link to. The address then comes from FHyperlink or, when that is
// empty, from the caption, which is still shown as the text.
TEST_F(StdEdits, UnboundFileLabelsLinkToTheirHyperlinkOrText) {
  TWebDocument doc;
  doc.Name = doc.InstanceName = "F";
  doc.DataSource = "Gallery";
  struct TCase {
    const char* Hyperlink;
    const char* Caption;
    const char* Anchor;
  } cases[] = {
      {"files/manual.pdf", "Manual", "<a href=\"files/manual.pdf\">"},
      {"", "docs/guide.pdf", "<a href=\"docs/guide.pdf\">"},
  };
  for (const TCase& c : cases) {
    auto* label = static_cast<TextLabel*>(TWebControl::CreateControl(TextLabel::StaticClassInfo(), &doc, "File"));
    label->fDataField = "Doc";
    label->IsVariant = true;
    label->FHyperlink = c.Hyperlink;
    label->SetProperty_Caption(c.Caption);
    // A new canvas for each case, so the output starts with this label's anchor and holds nothing
    // of the case before.
    THTMLCanvas canvas(nullptr, &doc);
    canvas.OpenDocument();
    label->Draw(canvas);
    const std::string html = canvas.GetText();
    // The first line is the anchor; the check after it wants the caption on its own line, then the
    // end of the div, then the end of the anchor. Together they show that the link encloses the
    // whole label box.
    EXPECT_EQ(html.substr(0, html.find("\r\n")), c.Anchor) << html;
    EXPECT_NE(html.find("\r\n" + std::string(c.Caption) + "\r\n</div>\r\n</a>"), std::string::npos) << html;
  }
}

// The label is 100 by 20 pixels with 4 pixels of padding on the left and 2 at the top. A browser
// adds padding outside the CSS width and height, so the style must give 100 - 4 = 96 and 20 - 2 =
// 18.
TEST_F(StdEdits, LabelSizeStyleFollowsAutoSizeAndWrapping) {
  TWebDocument doc;
  doc.Name = doc.InstanceName = "F";
  auto* label = static_cast<TextLabel*>(TWebControl::CreateControl(TextLabel::StaticClassInfo(), &doc, "L"));
  label->SetBounds(0, 0, Pixel(100), Pixel(20));
  label->fPadding->FLeft = 4;
  label->fPadding->FTop = 2;
  struct TCase {
    bool AutoSize, WordWrap, AutoHeight;
    const char* Style;
  } cases[] = {
      {false, false, false, "width:96px;height:18px;"}, {false, false, true, "width:96px;"},
      {true, true, false, "width:96px;"},               {true, false, false, ""},
  };
  // Without auto size both sides are written, and auto height drops the height. With auto size the
  // width stays only when words wrap, since wrapping needs a fixed width to break at; otherwise
  // the text alone sets the box and the style is empty.
  for (const TCase& c : cases) {
    label->FAutoSize = c.AutoSize;
    label->fWordWrap = c.WordWrap;
    label->FAutoHeight = c.AutoHeight;
    EXPECT_EQ(label->GetCtrlHTMLSizeStyle(), c.Style) << c.AutoSize << c.WordWrap << c.AutoHeight;
  }
  // CSS order: top, right, bottom, left. So the top padding of 2 comes first and the left padding
  // of 4 last.
  EXPECT_EQ(label->GetCtrlInnerPaddingStyle(), "padding:2px 0px 0px 4px;");
  // With no padding left the style is empty, not a row of zeros.
  label->fPadding->FLeft = label->fPadding->FTop = 0;
  EXPECT_EQ(label->GetCtrlInnerPaddingStyle(), "");
}

// Checks who sizes a growing label. With script the server writes the template's height and leaves
// the growth to the browser; without script the server has to measure the text itself.
TEST_F(StdEdits, LabelsOfPagesWithoutScriptTakeTheirTextsHeight) {
  Form doc;
  doc.Name = doc.InstanceName = "F";
  THTMLCanvas canvas(nullptr, &doc);
  canvas.OpenDocument();
  // The generator needs a canvas before the height is asked for, as the text is measured on it.
  doc.GetProperty_Generator()->Canvas = &canvas;
  auto* label = static_cast<TextLabel*>(TWebControl::CreateControl(TextLabel::StaticClassInfo(), &doc, "L"));
  label->SetBounds(0, 0, Pixel(60), Pixel(15));
  label->fWordWrap = true;
  label->fCanGrow = Yes;
  const std::string text = "several words that need more than one line in sixty pixels";
  label->SetProperty_Caption(text);
  const int32_t measured = canvas.GetBlockTextHeight(Pixel(60), bsNone, cAllBorderSides, 0, text, true);
  // The text must need more than the label's 15 pixels. Otherwise the measured and the template
  // height could be equal and the checks below would prove nothing.
  ASSERT_GT(measured, Pixel(15));
  EXPECT_EQ(label->GetProperty_htmlHeight(), Pixel(15));  // the browser's script sizes it
  doc.NoJavaScript = true;
  // Clears the height worked out for the earlier setting, so that the next call computes it again.
  // The same is needed after fCanGrow changes below.
  label->ResetVCoordinates();
  EXPECT_EQ(label->GetProperty_htmlHeight(), measured);
  label->fCanGrow = No;
  label->ResetVCoordinates();
  EXPECT_EQ(label->GetProperty_htmlHeight(), Pixel(15));
}

// ---------------------------------------------------------------------------------------
// In Chromium.

bool HasProgram(const char* name) {
  // The shell's `command -v` ends with status 0 when it finds the program, and its output is
  // thrown away. The name is pasted into the command line, so pass plain program names only.
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Undoes encodeURIComponent byte by byte: "%41" becomes "A", and the two escapes of a two-byte
// UTF-8 character give back its two bytes.
std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs two characters after the percent sign; one nearer to the end is copied as it is. The
    // two must be hex digits, or std::stoi throws.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      // Skips the two digits; the loop's own step then passes the percent sign.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Writes the form into a file with a probe script at its end, lets the browser load it and print
// the resulting DOM, then reads the probe's report from that. Unlike the string comparisons above,
// this shows what a real HTML parser makes of the stored texts.
TEST_F(StdEdits, HostileRowsRunNoScriptInChromium) {
  QUARN_REQUIRE_REAL_PART(HasProgram("chromium")) << "no chromium";
  const TPage p = AskPage("/Gallery", "cls=form");
  ASSERT_EQ(p.Status, 200) << p.Body;
  const std::string folder = test_support::ProgramTempDir("quarn-stdedits-");
  const std::string page = folder + "/gallery.html";
  // The form comes hidden for the application's script; one rule shows it. The probe runs
  // last: it reports the title, the scripts and on-attributes of the DOM and every
  // edit's value (percent-encoded), one per line.
  std::ofstream(page, std::ios::binary)
      << "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>gallery</title>"
         "<style>#Gallery{visibility:visible !important}</style></head><body>\n"
      << p.Body
      << "\n<pre id=\"probe\"></pre><script>(function(){var out=[];"
         "out.push('title='+encodeURIComponent(document.title));"
         "out.push('scripts='+document.getElementsByTagName('script').length);"
         "var on=0,all=document.getElementsByTagName('*');"
         "for(var i=0;i<all.length;i++)for(var j=0;j<all[i].attributes.length;j++)"
         "if(/^on/i.test(all[i].attributes[j].name))on++;"
         "out.push('onattrs='+on);"
         "var eds=document.querySelectorAll('input,textarea');"
         "for(var k=0;k<eds.length;k++)if(eds[k].id)out.push('v:'+eds[k].id+'='+encodeURIComponent(eds[k].value));"
         "document.getElementById('probe').textContent=out.join('\\n');})();</script></body></html>\n";
  // The timeout ends a browser that hangs. The profile lies in the test's folder and goes away
  // with it. Messages on stderr are dropped, so that the output is the DOM alone.
  const std::string cmd = "timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-background-networking "
                          "--no-first-run --user-data-dir=" + folder + "/profile --window-size=800,600 "
                          "--virtual-time-budget=2000 --dump-dom file://" + page + " 2>/dev/null";
  std::string dom;
  {
    // Reads until the end of the output before pclose() waits for the browser; the other way
    // round, a browser blocked on a full pipe would not end.
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) dom.append(buf, n);
    pclose(f);
  }
  const size_t probeAt = dom.find("<pre id=\"probe\">");
  ASSERT_NE(probeAt, std::string::npos) << dom;
  // The opening tag is 16 characters long, hence both uses of 16: the text starts that far after
  // the tag's position, and its length is counted from there to the closing tag.
  const std::string probe = dom.substr(probeAt + 16, dom.find("</pre>", probeAt) - probeAt - 16);
  std::map<std::string, std::string> values;
  std::string title, scripts, onattrs;
  size_t at = 0;
  // One record per line, the name before the first `=`. Values are percent-encoded, so a line
  // break, an `=` or a `<` inside a value cannot break the splitting or end the `<pre>` early.
  while (at < probe.size()) {
    size_t end = probe.find('\n', at);
    // The last record has no line break after it and runs to the end of the text.
    if (end == std::string::npos) end = probe.size();
    const std::string line = probe.substr(at, end - at);
    const size_t eq = line.find('=');
    // Edit records look like "v:A=x": the `=` is at 3, so the name is the one character from 2 and
    // the value starts at 4.
    if (line.compare(0, 2, "v:") == 0)
      values[line.substr(2, eq - 2)] = PercentDecode(line.substr(eq + 1));
    else if (line.compare(0, 6, "title=") == 0)
      title = PercentDecode(line.substr(6));
    else if (line.compare(0, 8, "scripts=") == 0)
      scripts = line.substr(8);
    else if (line.compare(0, 8, "onattrs=") == 0)
      onattrs = line.substr(8);
    at = end + 1;
  }
  EXPECT_EQ(title, "gallery");  // no stored script ran
  EXPECT_EQ(scripts, "1");       // the probe's own
  EXPECT_EQ(onattrs, "0");
  // Compares with the stored text itself and not with its escaped form, because the browser has
  // undone the escaping. An extra or a missing escape on the page shows up here as a changed
  // value.
  for (size_t i = 0; i < Rows().size(); ++i) {
    const std::string s = RowSuffix(static_cast<int>(i) + 1);
    EXPECT_EQ(values["Gallery_TxtEdit" + s], Rows()[i].Txt) << i;
    EXPECT_EQ(values["Gallery_MemoEdit" + s], Rows()[i].Memo) << i;
    EXPECT_EQ(values["Gallery_PwdEdit" + s], "") << i;
  }
  EXPECT_EQ(dom.find("s3cretPW"), std::string::npos);
  EXPECT_EQ(dom.find("href=\"javascript"), std::string::npos);
  // The printed DOM writes an ampersand in an attribute as "&amp;", so the expected link has the
  // same form as on the page.
  EXPECT_NE(dom.find("<a href=\"http://example.org/x?a=1&amp;b=2\">"), std::string::npos);
  std::error_code ec;
  // With an error code the call reports a failure there instead of throwing, so a leftover browser
  // file does not fail the test.
  fs::remove_all(folder, ec);
}

// ---------------------------------------------------------------------------------------
// In reports.

constexpr int32_t kA4W = 210000, kA4H = 297000;

// Fixture for reports: a document marked as a report and an open A4 canvas that its generator
// uses. Lengths are thousandths of a millimetre: A4 is 210000 by 297000 and the controls' width of
// 60000 is six centimetres.
class StdEditsReport : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(pdftest::HaveTool("qpdf") && pdftest::HaveTool("pdftotext")) << "no qpdf or poppler-utils";
    SetPDFTextCharset("utf-8");
    doc_.Name = "Rep";
    doc_.InstanceName = "Rep";
    doc_.IsReport = true;
    doc_.ServedAsReport = true;
    // The canvas is opened before it goes to the generator, so controls find a page whenever they
    // measure or draw.
    canvas_.OpenDocument(psA4, poPortrait, kA4W, kA4H);
    auto* gen = doc_.GetProperty_Generator();
    ASSERT_NE(gen, nullptr);
    gen->Canvas = &canvas_;
  }

  // Creates a control on the report, 60000 wide, with wrapped 10 point text. Loaded() comes last
  // so that it sees the final bounds, font and caption; settings a test changes afterwards must be
  // ones that are read at drawing time.
  template <class C>
  C* Add(const char* AName, int32_t ATop, int32_t AHeight, const std::string& AText) {
    auto* c = static_cast<C*>(TWebControl::CreateControl(C::StaticClassInfo(), &doc_, AName));
    c->SetBounds(20000, ATop, 60000, AHeight);
    c->SetFont("Liberation Sans", 10, 0, 0);
    c->fWordWrap = true;
    c->SetProperty_Caption(AText);
    c->Loaded();
    return c;
  }

  // Declared before canvas_, whose initializer takes its address. Members are destroyed in reverse
  // order, so the canvas goes first.
  Form doc_;
  TDevicePDFCanvas canvas_{nullptr, &doc_};
};

// Each case runs for a label and for an edit, as both must follow the same rule. Growing only
// raises the height and shrinking only lowers it: the text in a 4000 high box grows it only with
// Yes, while a 60000 high box keeps its height unless it may shrink.
TEST_F(StdEditsReport, TextGrowsAndShrinksToItsHeight) {
  const std::string longText =
      "This text is long enough to need three lines or more in a box of six centimetres, "
      "at ten points, with words wrapped.";
  struct TCase {
    const char* Name;
    TCanGrow Grow;
    bool Shrink;
    int32_t Height;
    const char* Expect;  // "measured" or "template"
  } cases[] = {
      {"Grows", Yes, false, 4000, "measured"},
      {"Fixed", No, false, 4000, "template"},
      {"Shrinks", No, true, 60000, "measured"},
      {"GrowOnlyTall", Yes, false, 60000, "template"},
  };
  int32_t top = 10000;
  for (const TCase& c : cases) {
    for (int kind = 0; kind < 2; ++kind) {
      TWebControl* ctl = kind == 0 ? static_cast<TWebControl*>(Add<TextLabel>(c.Name, top, c.Height, longText))
                                   : static_cast<TWebControl*>(Add<TextEdit>(c.Name, top, c.Height, longText));
      ctl->fCanGrow = c.Grow;
      ctl->fCanShrink = c.Shrink;
      // Measuring uses the canvas's current font, so the control's font is set first. Otherwise
      // the expected height could belong to another font.
      canvas_.SetFontStyle(*ctl);
      const int32_t measured = canvas_.GetBlockTextHeight(60000, bsNone, cAllBorderSides, 0, longText, true);
      // The text must be higher than the low box and lower than the tall one. Only then do
      // "measured" and "template" mean different numbers in every case.
      ASSERT_GT(measured, 4000 * 2);  // three lines or more at 10 pt
      ASSERT_LT(measured, 60000);
      EXPECT_EQ(ctl->GetProperty_dynHeight(), std::string(c.Expect) == "measured" ? measured : c.Height)
          << c.Name << " " << ctl->ClassName();
      // Moves the next control down by a millimetre. The boxes overlap, which does not matter
      // because only heights are read and nothing is drawn.
      top += 1000;
    }
  }
}

// Draws four controls, writes the PDF to a file and reads its text back with an outside program.
// The extracted text shows what a reader of the file could find, also where the page itself shows
// nothing.
TEST_F(StdEditsReport, LabelsAndEditsDrawTheirTextButNoPassword) {
  auto* label = Add<TextLabel>("Title", 10000, 6000, "Quarterly report & summary");
  auto* edit = Add<TextEdit>("Value", 20000, 6000, "edited value");
  edit->SetBorder(bsSingle, 300, 0, cAllBorderSides);
  auto* pwd = Add<TextEdit>("Secret", 30000, 6000, "hunter2secret");
  // Set after the control has its caption, so the password text is present and must be held back
  // by the drawing. RenderPDF() still returns true for it, while the invisible label below gives
  // false.
  pwd->fIsPassword = true;
  auto* hidden = Add<TextLabel>("Hidden", 40000, 6000, "invisible words");
  hidden->fVisible = false;
  EXPECT_TRUE(label->RenderPDF(canvas_));
  EXPECT_TRUE(edit->RenderPDF(canvas_));
  EXPECT_TRUE(pwd->RenderPDF(canvas_));
  EXPECT_FALSE(hidden->RenderPDF(canvas_));
  // The document is closed before it is written out, so the file is complete when qpdf checks its
  // structure.
  canvas_.CloseDocument();
  THttpStream out;
  canvas_.WriteToResponseStream(out);
  const std::string path = test_support::ProgramTempDir("quarn-stdedits-pdf-") + "/edits.pdf";
  test_support::WriteFile(path, std::string(out.View()));
  const auto check = pdftest::RunTool("qpdf --check " + pdftest::Quote(path));
  EXPECT_EQ(check.ExitCode, 0) << check.Output;
  // The dash makes pdftotext print to the standard output, where RunTool() collects it.
  const auto text = pdftest::RunTool("pdftotext " + pdftest::Quote(path) + " -");
  EXPECT_NE(text.Output.find("Quarterly report & summary"), std::string::npos) << text.Output;
  EXPECT_NE(text.Output.find("edited value"), std::string::npos) << text.Output;
  EXPECT_EQ(text.Output.find("hunter2secret"), std::string::npos) << text.Output;
  EXPECT_EQ(text.Output.find("invisible"), std::string::npos) << text.Output;
}

}  // namespace
}  // namespace quarn
