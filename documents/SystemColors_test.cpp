// Colours, identifier tables, the font, the CSS declaration builder and rich text.
#include "documents/SystemColors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/SystemSerialiser.h"
#include "data/SystemConnectors.h"
#include "documents/DocumentNames.h"
#include "documents/RichText.h"
#include "documents/WebControls.h"

namespace quarn {
namespace {

// Colours are integers with red in the low byte, then green, then blue, the reverse of HTML order.
// So 0x123456 has red 0x56, green 0x34 and blue 0x12 and is written "#563412". clNone is no colour
// and gives an empty string, which lets callers leave the declaration out.
TEST(Colors, HtmlHexAndBrightness) {
  EXPECT_EQ(ColorToHtmlHex(0x0000FF), "#FF0000");
  EXPECT_EQ(ColorToHtmlHex(0x123456), "#563412");
  EXPECT_EQ(ColorToHtmlHex(clNone), "");
  // For greys the step is added to each channel and held within 0 to 255. 40 is 0x28, so black
  // becomes 0x282828 and 0x80 becomes 0xA8 or 0x58, while white cannot go up nor black down.
  EXPECT_EQ(ChangeColorBrightness(0x000000, 40), 0x282828);
  EXPECT_EQ(ChangeColorBrightness(0xFFFFFF, 40), 0xFFFFFF);
  EXPECT_EQ(ChangeColorBrightness(0x000000, -40), 0x000000);
  EXPECT_EQ(ChangeColorBrightness(0x808080, -40), 0x585858);
  EXPECT_EQ(ChangeColorBrightness(0x808080, 40), 0xA8A8A8);
  // A saturated colour keeps its hue: red gets lighter towards pink, darker towards maroon.
  const int32_t lighter = ChangeColorBrightness(0x0000FF, 40);
  EXPECT_EQ(lighter & 0xFF, 0xFF);
  // Green and blue must rise by the same amount; if they differed, the red would drift towards
  // orange or purple.
  EXPECT_EQ((lighter >> 8) & 0xFF, (lighter >> 16) & 0xFF);
  EXPECT_GT((lighter >> 8) & 0xFF, 0);
  // The step applies to lightness, the midpoint of the largest and smallest channel. Green and
  // blue stay at 0, so lowering the midpoint by 40 takes 80 off red: 255 - 80 = 175, which is
  // 0xAF.
  EXPECT_EQ(ChangeColorBrightness(0x0000FF, -40), 0x0000AF);
}

TEST(Colors, HslRoundTripOfEveryCorner) {
  // The list holds black, white, the pure and mixed primaries, a grey and two ordinary colours.
  // Black, white and grey have equal channels, so they have no hue and the spread that HSL
  // formulas divide by is zero.
  for (int32_t c : {0x000000, 0xFFFFFF, 0x0000FF, 0x00FF00, 0xFF0000, 0x00FFFF, 0xFF00FF, 0xFFFF00, 0x808080,
                    0x336699, 0xC0DCC0}) {
    // Unpacks from the low byte up: 0x336699 gives Red 0x99, Green 0x66 and Blue 0x33.
    VXRGBColor rgb{c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF}, back;
    VXHSLColor hsl;
    RGBtoHSL(rgb, hsl);
    HSLtoRGB(hsl, back);
    // The comparison is exact, so a conversion back that is off by a single step in one channel
    // fails.
    EXPECT_EQ(back.Red, rgb.Red) << std::hex << c;
    EXPECT_EQ(back.Green, rgb.Green) << std::hex << c;
    EXPECT_EQ(back.Blue, rgb.Blue) << std::hex << c;
  }
}

TEST(Colors, ValoreBringsTheHueIntoRangeOnce) {
  // valore moves between its first two arguments as the hue goes round: up over 0 to 60, level at
  // the second, down from 180 to 240, then level at the first. Hue 30 gives 30 / 60 = 0.5 and hue
  // 210 gives (240 - 210) / 60 = 0.5.
  EXPECT_DOUBLE_EQ(valore(0, 1, 30), 0.5);
  EXPECT_DOUBLE_EQ(valore(0, 1, 390), 0.5);   // 390 - 360
  EXPECT_DOUBLE_EQ(valore(0, 1, -330), 0.5);  // -330 + 360
  EXPECT_DOUBLE_EQ(valore(0, 1, 100), 1);
  EXPECT_DOUBLE_EQ(valore(0, 1, 210), 0.5);
  EXPECT_DOUBLE_EQ(valore(0, 1, 300), 0);
}

TEST(Colors, ColorToRGBMapsSystemColoursByTheirLowByte) {
  struct Case {
    int32_t Color, RGB;
  };
  // The casts are needed because literals such as 0xFF00000F do not fit in int32_t, and a braced
  // list refuses a narrowing conversion. A negative value is looked up by its low byte: -1 has low
  // byte 255, which is not in the table, so the result is 0.
  const std::vector<Case> cases = {
      {0x000000, 0x000000},
      {0x0000FF, 0x0000FF},
      {0x808080, 0x808080},
      {0xFFFFFF, 0xFFFFFF},
      {clNone, clNone},                          // not negative: unchanged
      {static_cast<int32_t>(0xFF00000F), 0xF0F0F0},  // button face
      {static_cast<int32_t>(0xFF000005), 0xFFFFFF},  // window
      {static_cast<int32_t>(0xFF00000D), 0xFF9933},  // highlight
      {static_cast<int32_t>(0x8000001E), 0xF0F0F0},  // any negative value: its low byte counts
      {static_cast<int32_t>(0xFF0000FF), 0},         // no system colour of that index
      {-1, 0},
      {0x7FFFFFFF, 0x7FFFFFFF},                      // the largest plain value: unchanged
      {0x00000001, 0x00000001},
  };
  for (const Case& c : cases) EXPECT_EQ(ColorToRGB(c.Color), c.RGB) << std::hex << c.Color;
  // Every index of the system table, whatever the bytes above the low one.
  for (int i = 0; i < 31; ++i) {
    // The index is combined as unsigned and cast afterwards, which keeps the top bit set and the
    // value negative. The second pattern puts other bits in the middle bytes to prove that they
    // are ignored.
    EXPECT_EQ(ColorToRGB(static_cast<int32_t>(0xFF000000u | uint32_t(i))), GetSysColor(i)) << i;
    EXPECT_EQ(ColorToRGB(static_cast<int32_t>(0x80123400u | uint32_t(i))), GetSysColor(i)) << i;
  }
  // The colour helpers take a system colour as the colour it stands for.
  EXPECT_EQ(ChangeColorBrightness(static_cast<int32_t>(0xFF00000F), 0), 0xF0F0F0);
  // The table holds 0xFF9933 for this entry, with red 0x33 in the low byte, hence "#3399FF".
  EXPECT_EQ(ColorToHtmlHex(ColorToRGB(static_cast<int32_t>(0xFF00000D))), "#3399FF");
}

TEST(Colors, SystemColoursAreLoadedIntoTheTable) {
  RegisterStyleIdentifiers();
  int32_t v = 0;
  // ASSERT rather than EXPECT, since v says nothing about the name when the lookup fails. The name
  // resolves to the final colour, not to the negative system value.
  ASSERT_TRUE(ColorIdentToInt("clBtnFace", v));
  EXPECT_EQ(v, GetSysColor(15));
  ASSERT_TRUE(ColorIdentToInt("CLRED", v));
  EXPECT_EQ(v, 0x0000FF);
  ASSERT_TRUE(ColorIdentToInt("clNone", v));
  EXPECT_EQ(v, clNone);
  EXPECT_FALSE(ColorIdentToInt("clChartreuse", v));
  LoadColors();  // loading twice keeps the colours
  ASSERT_TRUE(ColorIdentToInt("clBtnFace", v));
  EXPECT_EQ(v, GetSysColor(15));
  // -16777216 is 0xFF000000 as a signed number, so this is 0xFF00000F written in another way.
  EXPECT_EQ(ColorToRGB(-16777216 | 15), GetSysColor(15));  // a system colour by its low byte
  EXPECT_EQ(ColorToRGB(0x123456), 0x123456);
}

TEST(Identifiers, Tables) {
  int32_t v = -1;
  EXPECT_TRUE(BorderStyleToInt("bsInSet", v));
  EXPECT_EQ(v, bsInSet);
  // An unmatched border style still reports success and yields bsNone, whereas BooleanToInt
  // refuses a word it does not know. Callers cannot use the result of BorderStyleToInt to detect a
  // misspelt name.
  EXPECT_TRUE(BorderStyleToInt("nothing", v));
  EXPECT_EQ(v, bsNone);
  EXPECT_TRUE(BorderStyleToInt("bbs3D", v));
  EXPECT_EQ(v, bsOutSet);
  EXPECT_TRUE(BooleanToInt("TRUE", v));
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(BooleanToInt("false", v));
  EXPECT_EQ(v, 0);
  EXPECT_FALSE(BooleanToInt("yes", v));
  EXPECT_TRUE(CursorToInt("crHandPoint", v));
  EXPECT_EQ(v, -21);
  EXPECT_EQ(StringToBandType("reportfooter"), btDocumentFooter);
  EXPECT_EQ(StringToBandType("GHeader3"), btGroupHeader3);
  EXPECT_EQ(StringToBandType("nothing"), btDetail);
  EXPECT_EQ(StringToBorderStyle("bsDashed"), bsDashed);
  // The second argument is what comes back for a name that is not found.
  EXPECT_EQ(StringToBorderStyle("x", bsSingle), bsSingle);
  EXPECT_EQ(CursorToString(-22), "all-scroll");
  EXPECT_EQ(CursorToString(-21), "pointer");
  EXPECT_EQ(CursorToString(5), "default");
  // Only the four side bits survive: 0x1F is 31, and without bit 16 it is 15, all four sides.
  EXPECT_EQ(IntegerToBorderSides(0x1F), 15);
  EXPECT_EQ(GetStyleFromStr("BU"), fsBold | fsUnderline);
  // Style letters are case-sensitive, unlike the identifier names above.
  EXPECT_EQ(GetStyleFromStr("bu"), 0);
  EXPECT_EQ(GetHTMLAlignment(taJustify), "left");
  EXPECT_EQ(GetHTMLAlignment(taCenter), "center");
}

TEST(Identifiers, TemplatePropertiesTakeTheRegisteredNames) {
  RegisterStyleIdentifiers();
  TWebControl c;
  SetStrPropValue(c, "Color", "clRed");
  EXPECT_EQ(c.fColor, 0x0000FF);
  SetStrPropValue(c, "Cursor", "crHandPoint");
  EXPECT_EQ(c.fCursor, -21);
  SetStrPropValue(c, "BorderStyle", "bsInSet");
  EXPECT_EQ(c.fBorderStyle, bsInSet);
  // A property text may also be a plain decimal number: 16711680 is 0xFF0000, which is blue in
  // this channel order.
  SetStrPropValue(c, "BorderColor", "16711680");
  EXPECT_EQ(c.fBorderColor, 0xFF0000);
}

TEST(Font, SizeInPointsAt96Dpi) {
  TFont f;
  EXPECT_EQ(f.fName, "Arial");
  EXPECT_EQ(f.GetProperty_Size(), 8);  // no size set
  struct Case {
    // Height is minus size * 96 / 72, rounded to the nearest pixel: 10 points give 13.33, so -13,
    // and 8 points give 10.67, so -11. Reading back must round too, as 13 * 72 / 96 is 9.75 and
    // has to return 10.
    int32_t size, height;
  } cases[] = {{12, -16}, {9, -12}, {10, -13}, {8, -11}, {72, -96}};
  for (const Case& c : cases) {
    f.SetProperty_Size(c.size);
    EXPECT_EQ(f.fHeight, c.height) << c.size;
    EXPECT_EQ(f.GetProperty_Size(), c.size) << c.size;
  }
  TFont g;
  f.fName = "Courier New";
  f.fStyle = fsBold;
  f.fProperties.Add("Name");
  g.Assign(f);
  EXPECT_EQ(g.fName, "Courier New");
  EXPECT_EQ(g.fHeight, f.fHeight);
  EXPECT_EQ(g.fStyle, fsBold);
  EXPECT_EQ(g.fProperties.Count(), 1);
}

TEST(HtmlStyler, Declarations) {
  THtmlStyler s;
  s.AddString("a", "1");
  // A clNone colour adds neither a declaration nor a separator, so the next one follows "a:1" with
  // a single semicolon.
  s.AddColor("b", clNone);
  s.AddColor("c", 0x00FF00);
  EXPECT_EQ(s.Content, "a:1;c:#00FF00");
  EXPECT_EQ(s.Get(), "style=\"a:1;c:#00FF00\"");

  THtmlStyler f;
  f.SetFontExt("Arial", 10, fsBold | fsItalic, 0x0000FF);
  EXPECT_EQ(f.Content,
            "font-family:'Arial';color:#FF0000;font-size:10pt;font-style:italic;font-weight:bold;text-decoration:none");
  THtmlStyler g;
  // Size -1 and clNone leave out their declarations, but the three style declarations are written
  // even when no bit is set, so that a style inherited from the surrounding HTML is switched off.
  g.SetFontExt("Arial", -1, fsUnderline | fsStrikeOut, clNone);
  EXPECT_EQ(g.Content, "font-family:'Arial';font-style:normal;font-weight:normal;text-decoration:underline line-through");
  // A font name stays inside its CSS string.
  THtmlStyler h;
  // Each special character becomes a CSS hex escape closed by a space. The space matters: "b" is a
  // hex digit, so without it "\3C b" would be read as the single escape "\3Cb".
  h.SetFontExt("a'\"<b", -1, 0, clNone);
  EXPECT_EQ(h.Content.substr(0, h.Content.find(';')), "font-family:'a\\27 \\22 \\3C b'");

  THtmlStyler b;
  // With an image set, an empty repeat becomes no-repeat and an empty position adds nothing.
  // Without an image, as below, repeat and position are dropped too.
  b.SetBackground("img.png", "", "");
  EXPECT_EQ(b.Content, "background-image:url('img.png');background-repeat:no-repeat");
  THtmlStyler none;
  none.SetBackground("", "repeat", "top");
  EXPECT_EQ(none.Content, "");
}

TEST(HtmlStyler, Borders) {
  struct Case {
    int32_t color;
    double width;
    TBorderStyle style;
    // A bit set: 1 is left, 2 is top, and 4 and 8 are the right and bottom sides. All four (15)
    // shrink to one "border" declaration when every side looks the same. bsInSet has to write each
    // side, because 0x808080 is darkened to 0x585858 at left and top and lightened to 0xA8A8A8 at
    // right and bottom.
    THTMLBorderSides sides;
    // Replaces the colour by the word transparent but keeps width and line style, so the border
    // still takes up its space.
    bool transparent;
    const char* expected;
  } cases[] = {
      {0x0000FF, 2, bsSingle, 15, false, "border:#FF0000 2px solid"},
      {0x0000FF, 2, bsDotted, 15, false, "border:#FF0000 2px dotted"},
      {0x0000FF, 1, bsDashed, 1 | 2, false, "border-left:#FF0000 1px dashed;border-top:#FF0000 1px dashed"},
      {0x808080, 1, bsInSet, 15, false,
       "border-left:#585858 1px solid;border-bottom:#A8A8A8 1px solid;border-right:#A8A8A8 1px solid;"
       "border-top:#585858 1px solid"},
      {0x808080, 3, bsOutSet, 4 | 8, false, "border-bottom:#585858 3px solid;border-right:#585858 3px solid"},
      {0x808080, 1, bsInSet, 2, true, "border-top:transparent 1px solid"},
      {0x808080, 1, bsCtrlInset, 15, false, "border-style:inset;border-width:2"},
      {0x808080, 1, bsNone, 15, false, "border-style:none"},
      {0x0000FF, 1.5, bsSingle, 15, false, "border:#FF0000 1.5px solid"},
  };
  for (const Case& c : cases) {
    // A fresh builder for each case, since Content accumulates.
    THtmlStyler s;
    s.SetBorder(c.color, c.width, c.style, c.sides, c.transparent);
    EXPECT_EQ(s.Content, c.expected) << c.expected;
  }
}

// ---------------------------------------------------------------------------------------
// Rich text.

struct RichCase {
  const char* name;
  // The format is a comma-separated list of items: S for a styled run, H for a link, P for a
  // paragraph. Each starts with a zero-based start and an end that is not included, so S(2:4)
  // covers "ll" in HelloWorld. In a link "~" stands for ":", which separates the fields. An item
  // in double quotes writes an inner quote twice.
  std::string text, format;
  // True for stored data: its text is HTML-escaped and links with a script scheme are dropped.
  // False for template text, whose markup and links are kept.
  bool escape;
  std::string expected;
};

TEST(RichText, Table) {
  const std::vector<RichCase> cases = {
      {"defaults give no span", "HelloWorld", "S(0:5:N=Arial:S=8:C=0:T=)", false, "HelloWorld"},
      {"single run then the rest once", "HelloWorld", "S(0:5:C=255)", false,
       "<span style=\"color:#FF0000;\">Hello</span>World"},
      {"run in the middle", "HelloWorld", "S(2:4:S=12)", false, "He<span style=\"font-size:12pt;\">ll</span>oWorld"},
      {"style letters end with a semicolon", "HelloWorld", "S(0:5:T=B:C=255)", false,
       "<span style=\"font-style:normal;font-weight:bold;text-decoration:none;color:#FF0000;\">Hello</span>World"},
      {"font name", "HelloWorld", "S(0:5:N=Times)", false,
       "<span style=\"font-family:'Times';\">Hello</span>World"},
      {"link with target Top", "HelloWorld", "H(0:5:http~//x.org:Top~_),S(0:5:C=255)", false,
       "<a target=\"_top\" href=\"http://x.org\"><span style=\"color:#FF0000;\">Hello</span></a>World"},
      {"link with target Self", "HelloWorld", "H(0:5:page.html:Self~_),S(0:5)", false,
       "<a target=\"_blank\" href=\"page.html\">Hello</a>World"},
      {"link with another target", "HelloWorld", "H(0:5:page.html:x),S(0:5)", false,
       "<a target=\"_Self\" href=\"page.html\">Hello</a>World"},
      {"template link keeps its scheme", "HelloWorld", "H(0:5:javascript~void0:x),S(0:5)", false,
       "<a target=\"_Self\" href=\"javascript:void0\">Hello</a>World"},
      {"stored link with a script scheme is dropped, the run stays", "HelloWorld",
       "H(0:5:javascript~void0:x),S(0:5)", true, "HelloWorld"},
      {"stored link with a hidden script scheme is dropped", "HelloWorld", "\"H(0:5: java script~x:x)\",S(0:5)", true,
       "HelloWorld"},
      {"stored link is attribute-escaped", "HelloWorld", "\"H(0:5:a\"\"><b>:x)\",S(0:5)", true,
       "<a target=\"_Self\" href=\"a&quot;&gt;&lt;b&gt;\">Hello</a>World"},
      {"stored mailto link stays", "HelloWorld", "H(0:5:mailto~a@b.c:x),S(0:5)", true,
       "<a target=\"_Self\" href=\"mailto:a@b.c\">Hello</a>World"},
      {"stored text is escaped", "<b>&", "", true, "&lt;b&gt;&amp;"},
      {"stored text in runs is escaped", "<i>x</i>", "S(0:3:C=255)", true,
       "<span style=\"color:#FF0000;\">&lt;i&gt;</span>x&lt;/i&gt;"},
      {"template text keeps its markup", "<i>x</i>", "", false, "<i>x</i>"},
      {"positions count UTF-16 units", "\xC3\x84\xC3\x96\xC3\x9C" "abc", "S(0:3:C=255)", false,
       "<span style=\"color:#FF0000;\">\xC3\x84\xC3\x96\xC3\x9C</span>abc"},
      {"a surrogate pair is never split", "\xF0\x9F\x98\x80" "ab", "S(0:1:C=255)", false,
       "<span style=\"color:#FF0000;\">\xF0\x9F\x98\x80</span>ab"},
      {"nothing written twice", "HelloWorld", "S(0:5),S(2:4)", false, "HelloWorld"},
      {"positions past the text are clamped", "abc", "S(0:99:C=255)", false,
       "<span style=\"color:#FF0000;\">abc</span>"},
      {"negative positions", "abc", "S(-5:2:C=255)", false, "<span style=\"color:#FF0000;\">ab</span>c"},
      {"paragraph", "HelloWorld", "P(0:5:A=2)", false,
       "<div style=\"text-align:center;margin-left:0\">Hello</div>World"},
      {"bullet paragraph after a run", "HelloWorld", "S(0:3:C=255),P(0:5:N=1:F=10)", false,
       "<div style=\"text-align:left;margin-left:10\"><ul><li><span style=\"color:#FF0000;\">Hel</span>lo</li></ul>"
       "</div>World"},
      {"line breaks", "a\r\nb\nc\rd", "", false, "a<br>b<br>c\rd"},
      {"bad numbers keep the previous value", "HelloWorld", "S(0:5:S=x:C=y)", false, "HelloWorld"},
      {"other items are ignored", "HelloWorld", "X(0:5),S(0:5)", false, "HelloWorld"},
  };
  // No attributes are passed, so the built-in defaults apply: Arial, size 8, colour 0, no style. A
  // run writes only what differs from them, which is why the first case has no span.
  for (const RichCase& c : cases)
    EXPECT_EQ(MakeRichText(c.text, c.format, nullptr, "HTML", c.escape), c.expected) << c.name;
}

TEST(RichText, FormatTypeOtherThanHTMLLeavesTheText) {
  // The type is compared case-sensitively, so "html" counts as another type. The text then comes
  // back untouched even with escape on: no runs, no line breaks turned into tags and "<" left as
  // it is.
  EXPECT_EQ(MakeRichText("a\r\nb<", "S(0:1:C=255)", nullptr, "html", true), "a\r\nb<");
  EXPECT_EQ(MakeRichText("a\r\nb<", "", nullptr, "PDF", true), "a\r\nb<");
  EXPECT_EQ(MakeRichText("", "S(0:1)", nullptr, "HTML", true), "");
}

TEST(RichText, DefaultsComeFromTheAttributes) {
  TRichTextAttrs attrs;
  attrs.FontName = "Verdana";
  attrs.FontSize = 12;
  attrs.FontColor = 0x0000FF;
  attrs.Alignment = taRightJustify;
  // Every value of the run equals an attribute, so no span is written. The font name is compared
  // without regard to case, and 255 is 0x0000FF. The paragraph has no A value and takes the right
  // alignment.
  EXPECT_EQ(MakeRichText("HelloWorld", "S(0:5:N=verdana:S=12:C=255),P(0:5)", &attrs, "HTML", false),
            "<div style=\"text-align:right;margin-left:0\">Hello</div>World");
  // An empty value takes the previous run's value.
  EXPECT_EQ(MakeRichText("HelloWorld", "S(0:5:S=20),S(5:10:S=)", &attrs, "HTML", false),
            "<span style=\"font-size:20pt;\">Hello</span><span style=\"font-size:20pt;\">World</span>");
}

TEST(RichText, TheDataLayerMakerEscapes) {
  InstallRichTextMaker();
  TRichTextAttrs attrs;
  const std::string value = "\"><img src=x onerror=alert(1)>";
  // This call has no escape argument; the expected text shows that the installed maker treats the
  // value as stored data.
  EXPECT_EQ(quarn::MakeRichText(value, "", &attrs, "HTML"), "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;");
}

// A font name goes into a CSS string inside the style attribute: neither quote of it ends
// the string or the attribute.
TEST(RichText, AFontNameStaysInsideItsString) {
  TRichTextAttrs attrs;
  attrs.FontName = "Arial";
  // Each escaped character is followed by b, c or d, all hex digits, so the case fails if any
  // closing space is missing.
  EXPECT_EQ(MakeRichText("Hi", "S(0:2:N=a'b\"c<d)", &attrs, "HTML", true),
            "<span style=\"font-family:'a\\27 b\\22 c\\3C d';\">Hi</span>");
  // Letters, digits, underscore, hyphen and dot are written without escapes.
  EXPECT_EQ(MakeRichText("Hi", "S(0:2:N=DejaVu_Sans-2.0)", &attrs, "HTML", true),
            "<span style=\"font-family:'DejaVu_Sans-2.0';\">Hi</span>");
}

TEST(RichText, SafeLinkSchemes) {
  struct Case {
    const char* url;
    bool safe;
  } cases[] = {{"http://a", true},        {"HTTPS://a", true},       {"ftp://a", true},
               {"mailto:a@b", true},      {"page.html?x=1", true},   {"/abs/path", true},
               {"javascript:x", false},   {"JavaScript:x", false},   {" java\tscript:x", false},
               {"data:text/html,x", false}, {"vbscript:x", false},   {"a/b:c", true}};
  // A URL without a scheme is relative and accepted. A colon after a slash does not make a scheme,
  // so "a/b:c" passes. Case, leading blanks and embedded tabs must not hide a scheme, since
  // browsers ignore them too.
  for (const Case& c : cases) EXPECT_EQ(IsSafeLinkURL(c.url), c.safe) << c.url;
}

}  // namespace
}  // namespace quarn
