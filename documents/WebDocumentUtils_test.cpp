// Conversions, themes, placeholders over a real record set, resource URLs, image bundles
// and backgrounds.
#include "documents/WebDocumentUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data/SystemConnectors.h"
#include "tests/support/DocumentTestStore.h"
#include "documents/RichText.h"
#include "documents/WebCanvas.h"
#include "documents/WebControls.h"
#include "server/SystemCatalog.h"
#include "server/SystemServer.h"
#include "tests/support/FakeHttpHost.h"
#include "tests/support/RealPart.h"

namespace quarn {
namespace {

// Pins the rounding of both conversions around their half points, the unit text parser and the
// side order of the padding builder.
TEST(Units, Conversions) {
  EXPECT_EQ(GetCoordIntInPixel(25400), 96);
  // 132 x 96 is 12672, just under half of 25400, and rounds to 0; 133 x 96 is 12768, just over it,
  // and rounds to 1.
  EXPECT_EQ(GetCoordIntInPixel(132), 0);
  EXPECT_EQ(GetCoordIntInPixel(133), 1);
  EXPECT_EQ(GetCoordIntInPixel(-133), -1);
  EXPECT_EQ(GetCoordIntInPixel(22'000'000), 83150);  // 22 m: past 32-bit products
  // The largest 32-bit input: its product with 96 is about 206 billion and needs the 64-bit
  // arithmetic, while the result still fits the 32-bit return type.
  EXPECT_EQ(GetCoordIntInPixel(2'147'483'647), 8'116'474);
  EXPECT_EQ(Pixel(1), 265);
  EXPECT_EQ(Pixel(96), 25400);
  // Two pixels are 529.17 micrometres, so the result is not twice the 265 of one pixel. Rounded
  // values must not be added up in place of converting the sum.
  EXPECT_EQ(Pixel(2), 529);
  EXPECT_EQ(GetCoordStrInPixel(25400), "96px");
  EXPECT_EQ(GetCoordStrInPixel(-133), "-1px");
  EXPECT_EQ(GetCoordStr(25400), "96px");
  EXPECT_EQ(ToPx(-3), "-3px");
  struct Case {
    const char* text;
    int32_t um;
  } cases[] = {{"12px", 3175}, {"12PX", 3175}, {"12 px", 0}, {"abc", 0}, {"12", 3175}, {"-4px", Pixel(-4)}};
  // 12 x 25400 / 96 is exactly 3175. In "12 px" the blank stays with the number, which then fails
  // to parse and counts as 0.
  for (const Case& c : cases) EXPECT_EQ(GetCoordFromPixelStr(c.text), c.um) << c.text;
  EXPECT_EQ(GetPaddingOrMarginStr(0, 0, 0, 0), "");
  EXPECT_EQ(GetPaddingOrMarginStr(5, 5, 5, 5), "5px");
  EXPECT_EQ(GetPaddingOrMarginStr(1, 2, 3, 4), "2px 3px 4px 1px");
}

// Covers the theme prefix, lookup in flat name and value lists, the entries made from style
// strings, and font style words. The last part checks how a control style and the browser
// capabilities use such lists.
TEST(Themes, ValuesStylesAndFontStyles) {
  EXPECT_TRUE(Theme_IsThemedValue("#theme#Colors.Back"));
  EXPECT_TRUE(Theme_IsThemedValue("#THEME#x"));
  // The prefix must stand at the very start; a leading blank makes it an ordinary value.
  EXPECT_FALSE(Theme_IsThemedValue(" #THEME#x"));
  EXPECT_FALSE(Theme_IsThemedValue(""));
  EXPECT_EQ(Theme_RemoveThemePrefix("#Theme#Colors.Back"), "Colors.Back");
  EXPECT_EQ(Theme_RemoveThemePrefix("Colors.Back"), "Colors.Back");
  TStringList flat;
  for (const char* s : {"Color", "red", "Size", "10"}) flat.Add(s);
  std::string v = "unchanged";
  EXPECT_TRUE(GetPropValue(flat, "size", v));
  EXPECT_EQ(v, "10");
  v = "unchanged";
  // "red" is in the list, but at an odd index, where values stand, so it is not found as a name.
  // The output must then keep what the caller put in it.
  EXPECT_FALSE(GetPropValue(flat, "red", v));
  EXPECT_EQ(v, "unchanged");

  TStringList props;
  AddStyleProps(props, "Title|Color,Size", "");
  EXPECT_EQ(props.Text(),
            "Style=#Theme#Styles.Title.Style\r\nColor=#Theme#Styles.Title.Color\r\nSize=#Theme#Styles.Title.Size\r\n");
  TStringList prefixed;
  // With a prefix given, no "Style" entry is added and the text is only a list of names. A blank
  // separates names just as a comma does.
  AddStyleProps(prefixed, "A B", "Pre");
  EXPECT_EQ(prefixed.Text(), "A=Pre.A\r\nB=Pre.B\r\n");
  TStringList one;
  AddStyledProp(one, "Color", "#Theme#Styles.Title");
  EXPECT_EQ(one.Text(), "Color=#Theme#Styles.Title.Color\r\n");
  EXPECT_EQ(StringToFontStyles("bold, StrikeOut"), fsBold | fsStrikeOut);
  EXPECT_EQ(StringToFontStyles("[fsItalic,fsUnderline]"), fsItalic | fsUnderline);
  EXPECT_EQ(StringToFontStyles("heavy"), 0);

  TControlStyle style;
  style.SetProperty_SProps("Title|Color");
  TStringList ns;
  ns.Add("Extra");
  style.SetProperty_NSProps(ns);
  EXPECT_EQ(style.FNSProps.Count(), 0);
  // The style string gives a "Style" and a "Color" entry, and the name added through the second
  // setter makes three; that setter's own list is expected to end up empty.
  EXPECT_EQ(style.FProperties.Count(), 3);
  TControlStyle flatStyle;
  // Here the properties are a flat list of names and values, and the style is the value after the
  // name "style", in any letter case.
  for (const char* s : {"Color", "x", "style", "Heading"}) flatStyle.FProperties.Add(s);
  EXPECT_EQ(flatStyle.GetStyle(), "Heading");
  TUserAgentCapabilities caps;
  caps.Items.Add("javascript");
  EXPECT_TRUE(caps.IsSupported("JavaScript"));
  EXPECT_FALSE(caps.IsSupported("Flash"));
}

// Follows the order of the decisions: an absolute URL first, then the script application's folder,
// then the catalog's resource address.
TEST(Resources, ResourceURLs) {
  EXPECT_EQ(ComposeResourceURL("http://cdn.example.org/a.png"), "http://cdn.example.org/a.png");
  EXPECT_EQ(ComposeResourceURL("img.png"), Catalog().BaseURL() + "img.png?cls=res&xid=" + Catalog().XAppGUID);
  // The flag is process-wide, so it must be set back at the end or later tests would build other
  // URLs. The checks in between do not stop the test on failure, so the reset is always reached.
  isScriptorApp = true;
  EXPECT_EQ(ComposeResourceURL("img.png"), "Images/System/img.png");
  EXPECT_EQ(ComposeResourceURL("HTTPS://cdn.example.org/a.png"), "HTTPS://cdn.example.org/a.png");
  isScriptorApp = false;
}

// ---------------------------------------------------------------------------------------
// Image bundles.

class BundleWriter {
 public:
  // Writes four bytes, lowest first. The cast to unsigned keeps the shifts well defined for
  // negative numbers: -5 becomes FB FF FF FF.
  BundleWriter& Int(int32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF));
    return *this;
  }
  // A string is its byte count followed by the bytes, without a terminator.
  BundleWriter& Str(const std::string& s) {
    Int(static_cast<int32_t>(s.size()));
    bytes += s;
    return *this;
  }
  // Writes one image record; the order of the calls is the format, so it must match the order in
  // which the reader takes the fields. Neighbouring numbers differ so that swapped fields show up:
  // the offsets run from 1 at the left to 4 at the bottom, and the bundle offsets are 5 and 6.
  BundleWriter& Image(const std::string& name, const std::string& state, const std::string& slice,
                      const std::string& file, const std::string& theme, int32_t repeat, int32_t width, int32_t height) {
    Str(name).Str(state).Str(slice).Str(file).Str(theme).Int(repeat).Int(1).Int(0).Str("ig").Str("nored");
    Int(1).Int(2).Int(3).Int(4).Int(width).Int(height).Int(0x00FF00).Int(99).Int(5).Int(6).Int(7).Int(8).Int(2);
    return Str("bundle.png").Int(1).Int(0).Str("left top");
  }
  std::string bytes;
};

TEST(ImageBundles, ReadsTheRecordsWithTheirFields) {
  BundleWriter w;
  // A bundle starts with its document name and two numbers, the second of which is the count of
  // image records that follow.
  w.Str("Doc1").Int(1).Int(3);
  w.Image("btn.png", "hover", "left", "btn_left_hover.png", "Ocean", 0x102, 5, 20);
  w.Image("btn.png", "", "", "btn.png", "Desert", 1, 5, 20);
  w.Image("panel.png", "", "", "panel.png", "Ocean", 3, 7, 9);
  TImageBundle bundle;
  ASSERT_TRUE(bundle.LoadFromBuffer(w.bytes.data(), w.bytes.size()));
  EXPECT_EQ(bundle.fDocument, "Doc1");
  ASSERT_EQ(bundle.fImages.Count(), 3);
  const TBackgroundObject& first = *bundle.fImages[0];
  EXPECT_EQ(first.fImageRepeat, irRepeatX);  // the low byte of 0x102
  EXPECT_EQ(first.fOffsetLeft, 1);
  EXPECT_EQ(first.fOffsetBottom, 4);
  EXPECT_EQ(first.fWidth, 5);
  EXPECT_EQ(first.fHeight, 20);
  EXPECT_EQ(first.fBackColor, 0x00FF00);
  EXPECT_EQ(first.fBundleOffsetX, 5);
  EXPECT_EQ(first.fBundleOffsetY, 6);
  EXPECT_EQ(first.fBorderWidth, 2);
  EXPECT_EQ(first.fBorderSides, 15);
  EXPECT_EQ(first.fBundleFileName, "bundle.png");
  EXPECT_TRUE(first.fUseBackground);
  EXPECT_FALSE(first.fUseText);
  EXPECT_EQ(first.fBackgroundPosition, "left top");
  EXPECT_EQ(first.GetImageName(), "btn_left_hover.png");
  EXPECT_EQ(first.GetImagePath(), "Ocean/");
  EXPECT_TRUE(first.IsPngImage());

  std::vector<TBackgroundObject*> list;
  // The name matches in any letter case and an empty theme matches every theme, so both "btn.png"
  // records are listed and the first is returned. The list holds plain pointers to the bundle's
  // own images.
  EXPECT_EQ(bundle.GetImages("BTN.PNG", "", list), bundle.fImages[0]);
  EXPECT_EQ(list.size(), 2u);
  // The same list is passed again and must end with one entry, which shows that each call replaces
  // its content instead of adding to it.
  EXPECT_EQ(bundle.GetImages("btn.png", "desert", list), bundle.fImages[1]);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(bundle.GetImages("none", "", list), nullptr);
  EXPECT_TRUE(list.empty());
}

// Feeds the reader buffers whose counts or lengths promise more than they hold. Each must be
// refused with a false result instead of a read past the end.
TEST(ImageBundles, CountsAndLengthsAreCheckedAgainstTheBuffer) {
  BundleWriter good;
  good.Str("Doc").Int(0).Int(1);
  good.Image("a.png", "", "", "a.png", "", 0, 1, 1);
  // Every cut is shorter than the full record, so all of them must fail and leave no image behind.
  // The step of 7 lets the cuts fall at different places within the fields.
  for (size_t cut = 0; cut < good.bytes.size(); cut += 7) {
    TImageBundle b;
    EXPECT_FALSE(b.LoadFromBuffer(good.bytes.data(), cut)) << cut;
    EXPECT_EQ(b.fImages.Count(), 0);
  }
  BundleWriter huge;
  // The count announces over two billion images with no bytes behind it.
  huge.Str("Doc").Int(0).Int(0x7FFFFFFF);
  TImageBundle b;
  EXPECT_FALSE(b.LoadFromBuffer(huge.bytes.data(), huge.bytes.size()));
  BundleWriter negative;
  negative.Int(-5);
  EXPECT_FALSE(b.LoadFromBuffer(negative.bytes.data(), negative.bytes.size()));
  BundleWriter longString;
  // The name claims about two billion bytes while only 9 follow: the four of the next length and
  // "short".
  longString.Int(0x7FFFFFF0).Str("short");
  EXPECT_FALSE(b.LoadFromBuffer(longString.bytes.data(), longString.bytes.size()));
  EXPECT_FALSE(b.LoadFromBuffer(nullptr, 0));
}

TEST(ImageBundles, TheCatalogMakesThemThroughItsHook) {
  // The hook must be filled before it is used; the assertion below stops the test if it is still
  // empty, since calling an empty std::function throws.
  InstallDocumentCatalogServices();
  BundleWriter w;
  w.Str("Doc1").Int(1).Int(1);
  w.Image("btn.png", "", "", "btn.png", "Ocean", 1, 5, 20);
  TResourceData resource("ImageBundle_Main.dat", ".dat", std::string_view(w.bytes), 0);
  const TCatalogServices& services = CatalogServices;
  ASSERT_TRUE(services.CreateImageBundle);
  std::unique_ptr<TObject> made = services.CreateImageBundle(Catalog(), resource);
  // The hook's result is typed as the base class TObject, so the concrete bundle has to be
  // recovered with a cast.
  auto* bundle = dynamic_cast<TImageBundle*>(made.get());
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(bundle->fImages.Count(), 1);
  // Thirty bytes end inside the first record: 16 for the header and 11 for the image name leave
  // only three of the four length bytes of the state.
  TResourceData broken("ImageBundle_Bad.dat", ".dat", std::string_view(w.bytes).substr(0, 30), 0);
  EXPECT_EQ(services.CreateImageBundle(Catalog(), broken), nullptr);
  EXPECT_EQ(CreateImageBundle("NoSuchBundle.png"), nullptr);
}

TEST(Backgrounds, StylesOfObjectsAndResizeableBackgrounds) {
  TBackgroundObject o;
  o.fImageRepeat = irRepeatX;
  o.fHeight = 20;
  o.fWidth = 5;
  // The direction in which the image repeats takes 100% and the other one keeps the image's pixel
  // size; without repetition both sizes are fixed.
  EXPECT_EQ(o.GetProperty_SizeStyle(), "height:20px;width:100%;");
  o.fImageRepeat = irRepeatY;
  EXPECT_EQ(o.GetProperty_SizeStyle(), "height:100%;width:5px;");
  o.fImageRepeat = irNoRepeat;
  EXPECT_EQ(o.GetProperty_SizeStyle(), "height:20px;width:5px;");
  EXPECT_EQ(o.GetProperty_BackgroundRepeat(), "no-repeat");
  o.fFileName = "a.gif";
  o.fBackgroundPosition = "center";
  EXPECT_EQ(o.GetBackgroundStyle(false, nullptr, true),
            "background-color:transparent;background-image:url('" + ComposeResourceURL("a.gif") +
                "');background-repeat:no-repeat;background-position:center;");
  o.fFileName = "a.png";
  EXPECT_EQ(o.GetBackgroundStyle(true, nullptr, false), "");

  // A background whose only image has a slice name is resizeable.
  TWebDocument doc;
  auto* c = new TWebControl(&doc, "C");
  c->CtrlStyles |= CtrlStyle(csBackgroundImg);
  TBackgroundObject slice;
  slice.fSliceName = "left";
  slice.fFileName = "s.png";
  slice.fOffsetLeft = 2;
  slice.fOffsetRight = 3;
  slice.fOffsetBottom = 4;
  TWebControlBackground& bg = *c->FControlBackground;
  // The background gets the address of a local object and not a copy of it, which is why the list
  // is emptied at the end of the test.
  bg.Images.push_back(&slice);
  EXPECT_TRUE(bg.GetProperty_Resizeable());
  EXPECT_EQ(bg.GetProperty_BackgroundRepeat(), "");
  EXPECT_EQ(bg.GetProperty_BackgroundPosition(), "");
  EXPECT_EQ(bg.GetBackgroundImageStyle(true), "");
  c->fCanGrow = Yes;
  // A control that can grow has its slice pinned by all four edges, each moved outwards by its
  // offset.
  EXPECT_EQ(bg.GetBackgroundSizeStyle(slice, 2, 1, 3, 4), "position:absolute;left:-2px;top:-1px;;right:-3px;bottom:-4px;");
  doc.EngineIdentifier = "MS";
  doc.EngineVersion = 7;
  // For this engine and version the right and bottom edges are replaced by computed sizes. The
  // added 5 is the sum of the opposite offsets: 2 + 3 across and 1 + 4 down.
  EXPECT_EQ(bg.GetBackgroundSizeStyle(slice, 2, 1, 3, 4),
            "position:absolute;left:-2px;top:-1px;width:expression(parentNode.clientWidth + 5);"
            ";height:expression(parentNode.clientHeight + 5);");
  c->fCanGrow = No;
  EXPECT_EQ(bg.GetBackgroundSizeStyle(slice, 2, 1, 3, 4), "position:absolute;left:-2px;top:-1px;height:0px;width:0px;");
  EXPECT_EQ(bg.GetBackgroundStyle(), "position:absolute;width:100%;height:100%;border:none;line-height:0px;"
                                     "overflow:hidden;cursor:default;");
  // The slice is declared after the document and so is destroyed before it. Without this the
  // control's background would still point to it while the document is being torn down.
  bg.Images.clear();
}

// The host is checked by the one rule of host names (ParseHost with a port, a trailing dot
// and a bracketed IPv6 address): anything else keeps the URL relative.
TEST(Backgrounds, ExternalFormsGetAbsoluteURLsFromAPlainHost) {
  struct Case {
    std::string query, host, proto, expected;
  } cases[] = {
      {"cls=xform", "forms.example.org:8080", "HTTPS", "https://forms.example.org:8080/img.png"},
      {"cls=xform", "forms.example.org", "", "http://forms.example.org/img.png"},
      {"cls=xform", "forms.example.org.", "", "http://forms.example.org./img.png"},
      {"cls=xform", "127.0.0.1:65535", "", "http://127.0.0.1:65535/img.png"},
      {"cls=xform", "[::1]:8080", "", "http://[::1]:8080/img.png"},
      {"cls=xform", "[2001:db8::7]", "", "http://[2001:db8::7]/img.png"},
      {"cls=xform", "evil.org/x?", "", "/img.png"},
      {"cls=xform", "a.org\"><script>", "", "/img.png"},
      // Forms that no host takes.
      {"cls=xform", "-a..b", "", "/img.png"},
      {"cls=xform", "a..b", "", "/img.png"},
      {"cls=xform", "a-.org", "", "/img.png"},
      {"cls=xform", "a:0", "", "/img.png"},
      {"cls=xform", "a:65536", "", "/img.png"},
      {"cls=xform", "a:", "", "/img.png"},
      {"cls=xform", "[1.2.3.4]", "", "/img.png"},
      {"cls=xform", "[::1", "", "/img.png"},
      {"cls=xform", "::1", "", "/img.png"},
      {"cls=xform", "user@forms.example.org", "", "/img.png"},
      {"cls=xform", "forms_example.org", "", "/img.png"},
      {"cls=xform", "forms.example.org%2Fx", "", "/img.png"},
      {"cls=xform", "", "", "/img.png"},
      {"cls=form", "forms.example.org", "https", "/img.png"},
  };
  // Each case gets its own adapter, so no header carries over to the next one. Without a forwarded
  // protocol the URL starts with http, and the last case shows that a valid host alone is not
  // enough: the class must be "xform".
  for (const Case& c : cases) {
    test_support::TMemoryAdapter adapter;
    adapter.URLText = "/Form1";
    adapter.QueryText = c.query;
    adapter.Vars["HTTP_HOST"] = c.host;
    if (!c.proto.empty()) adapter.Vars["HTTP_X_FORWARDED_PROTO"] = c.proto;
    THttpRequest request(adapter);
    THttpResponse response(adapter);
    THttpServer server(request, response);
    EXPECT_EQ(MakeExternalFormURL("/img.png", &server), c.expected) << c.host;
  }
}

// ---------------------------------------------------------------------------------------
// Placeholders over a real record set.

class Placeholders : public ::testing::Test {
 protected:
  // Runs before each test of this fixture, so the rows below are opened only once the store is
  // known to have started without an error.
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(test_support::TDocumentTestStore::Get().Error.empty())
        << "no embedded Firebird store: " << test_support::TDocumentTestStore::Get().Error;
  }
  std::unique_ptr<TAnyDBRecordset> Row(int id) { return test_support::TDocumentTestStore::Get().OpenRow(id); }
};

// The rows stay open in local owners for the whole test because the cases hold only plain pointers
// to them.
TEST_F(Placeholders, ExpandFieldsOfTheCurrentRecord) {
  auto r1 = Row(1);
  auto r2 = Row(2);
  struct Case {
    TAnyDBRecordset* rs;
    std::string text, expected;
  } cases[] = {
      {r1.get(), "[$Name] and [$Code]", "Smith and X1"},
      {r1.get(), "[$Nope]!", "[ERROR: Nope UNKNOWN]!"},
      {r1.get(), "x [$Name", "x [$Name"},
      {r1.get(), "no placeholders", "no placeholders"},
      {nullptr, "[$Name]", "[$Name]"},
      {r1.get(), "[$A]", "[$A]"},        // a value holding its own placeholder stays
      {r1.get(), "<[$C]>", "<b>"},       // a value holding another placeholder is expanded
      {r2.get(), "[$A]", "[$A]"},        // A -> C -> B -> A: the cycle ends at A
      {r2.get(), "[$B]|[$B]", "[$B]|[$B]"},
      {r1.get(), "[$name][$NAME]", "SmithSmith"},
  };
  // In the second row the repeated "[$B]" is expanded twice on its own: each runs through A and C
  // back to B and stops there, so both come out as written.
  for (const Case& c : cases) EXPECT_EQ(EvaluateSpecialStrings(c.text, "People", c.rs), c.expected) << c.text;
}

TEST_F(Placeholders, MultiplyingValuesAreCapped) {
  auto r4 = Row(4);
  // B: 60 placeholders of a 4000-character value, within the cap.
  const std::string b = EvaluateSpecialStrings("[$B]", "People", r4.get());
  // 60 x 4000 is 240,000 bytes, well under the cap of 1,048,576.
  EXPECT_EQ(b, std::string(240000, 'x'));
  // A: 60 of B would pass the cap, so its placeholder stays as written.
  EXPECT_EQ(EvaluateSpecialStrings("<[$A]>[$Code]", "People", r4.get()), "<[$A]>X4");
}

TEST_F(Placeholders, LinksFromRecordValuesKeepOnlySafeSchemes) {
  TWebDocument doc;
  doc.InstanceName = "Form1";
  doc.DataSource = "People";
  auto* c = new TWebControl(&doc, "Link1");
  struct Case {
    int row;
    std::string link, expected;
  } cases[] = {
      {1, "[$Site]", "http://example.org/a?b=1&c=2"},
      {2, "[$Site]", ""},                               // javascript: from the record is dropped
      {2, "http://x.org/?q=[$Site]", "http://x.org/?q=javascript:alert(1)"},  // the template names the scheme
      {3, "[$Site]", "\"><img src=x onerror=alert(1)>"},  // relative: kept, escaped when written
      {1, "javascript:go()", "javascript:go()"},        // a template's own link stays
  };
  for (const Case& k : cases) {
    auto rs = Row(k.row);
    // The document keeps a plain pointer to a record set that ends with this pass of the loop, so
    // each pass must set it anew.
    doc.DetailRecordSet = rs.get();
    c->FHyperlink = k.link;
    EXPECT_EQ(c->GetProperty_Hyperlink(), k.expected) << k.link << " row " << k.row;
  }
  // The last record set is already gone while the document still lives, so the pointer must not
  // stay behind.
  doc.DetailRecordSet = nullptr;
}

TEST_F(Placeholders, StoredValuesAreEscapedWhenFormattedAsHTML) {
  auto rs = Row(3);
  TWebDocument doc;
  doc.DataSource = "People";
  auto* c = new TWebControl(&doc, "Note");
  c->fDataField = "Note";
  c->IsVariant = true;
  // The field belongs to the record set, which therefore has to stay open for as long as the
  // control reads its value.
  c->DBField = rs->FindField("NOTE");
  ASSERT_NE(c->DBField, nullptr);
  // The quotation mark and the angle brackets become entities, while the equals signs and
  // parentheses stay as they are.
  EXPECT_EQ(c->GetProperty_Value(), "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;");
  doc.ServedAsReport = true;  // a report's text is not HTML
  EXPECT_EQ(c->GetProperty_Value(), "\"><img src=x onerror=alert(1)>");
}

TEST_F(Placeholders, RelatedValuesShowTheirLabel) {
  auto rs = Row(5);
  TDBFieldInfo* info = Catalog().GetProperty_TableData("People")->GetFieldByName("Code");
  ASSERT_NE(info, nullptr);
  TWebDocument doc;
  doc.DataSource = "People";
  auto* c = new TWebControl(&doc, "Code");
  c->fDataField = "Code";
  c->IsVariant = true;
  c->DBField = rs->FindField("CODE");
  // Without a relationship the stored text is shown whole; with one, the key "12" before the colon
  // is dropped.
  EXPECT_EQ(c->GetDisplayValue(), "12:Smith:Jr");  // not a related field
  // This changes the catalog's own field description and not a copy, so it must be set back before
  // other tests read the same table.
  info->FieldRelationshipKind = frkRelationship;
  EXPECT_EQ(c->GetDisplayValue(), "Smith:Jr");  // only the first colon separates
  info->FieldRelationshipKind = frkNone;
  EXPECT_EQ(c->DataFieldSysName(), "CODE");
}

}  // namespace
}  // namespace quarn
