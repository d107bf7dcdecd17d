/*
 * Runs text escaping, percent coding, hex, JSON, script string and UTF-8/UTF-16 functions over
 * tables of inputs and exact expected outputs. A test builds its table, loops over it and streams
 * the input into the failure message, so that a failing row names itself. Several loops also check
 * a property of the output, such as a character that must be absent, which catches a wrong
 * expectation in the table as well as a wrong result. JSON escaping is compared with a simple
 * byte-by-byte model too, and stored script strings are sent through two forms in sequence. The
 * tests share no mutable state and can run in any order.
 */
#include "base/TextForms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn {
namespace {

using namespace std::string_literals;

// Both members are std::string, so a row can carry a NUL in the middle when it is written with the
// s suffix; a plain literal would be cut at its first NUL.
struct TCase {
  std::string In, Out;
};

// The ampersand is escaped even where it already begins an entity: "&amp;" becomes "&amp;amp;".
// Escaping is therefore not idempotent and must be applied once. NUL, line breaks and UTF-8 bytes
// pass unchanged.
TEST(TextForms, HTMLEscape) {
  const std::vector<TCase> cases = {
      {"", ""},
      {"plain text", "plain text"},
      {"a & b", "a &amp; b"},
      {"<b>", "&lt;b&gt;"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      {"it's", "it&#39;s"},
      {"' onmouseover='x", "&#39; onmouseover=&#39;x"},
      {"\" onclick=\"x", "&quot; onclick=&quot;x"},
      {"&amp;", "&amp;amp;"},
      {"</script><script>alert(1)</script>", "&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"<!--", "&lt;!--"},
      {"nul\0end"s, "nul\0end"s},
      {"caf\xC3\xA9 \xE2\x80\xA8", "caf\xC3\xA9 \xE2\x80\xA8"},
      {"line\r\nbreak", "line\r\nbreak"},
  };
  // EXPECT_EQ rather than ASSERT_EQ lets the remaining rows run after a failure.
  for (const TCase& c : cases) EXPECT_EQ(HTMLEscape(c.In), c.Out) << c.In;
}

// On top of the HTML escapes, a line break becomes one space. CR LF counts as a single break,
// while a lone CR or LF counts as one too. Runs are not collapsed: "\r\n\r\n" gives two spaces.
TEST(TextForms, HTMLEscapeLine) {
  const std::vector<TCase> cases = {
      {"", ""},
      {"one\r\ntwo\nthree\rfour", "one two three four"},
      {"\r\n\r\n", "  "},
      {"a\"b'c<d>&", "a&quot;b&#39;c&lt;d&gt;&amp;"},
      {"x</title><script>", "x&lt;/title&gt;&lt;script&gt;"},
      {"nul\0"s, "nul\0"s},
  };
  for (const TCase& c : cases) EXPECT_EQ(HTMLEscapeLine(c.In), c.Out) << c.In;
}

// Tabs and line breaks become numeric references, with CR and LF written separately, so "\r\n"
// yields "&#13;&#10;". Written raw, they would be normalised to spaces by an XML parser reading
// the attribute; as references they survive.
TEST(TextForms, HTMLAttributeEscape) {
  const std::vector<TCase> cases = {
      {"", ""},
      {"plain value", "plain value"},
      {"\" onclick=\"alert(1)", "&quot; onclick=&quot;alert(1)"},
      {"' onmouseover='alert(1)", "&#39; onmouseover=&#39;alert(1)"},
      {"\"><script>alert(1)</script>", "&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a&b=c&amp;", "a&amp;b=c&amp;amp;"},
      {"one\r\ntwo\tthree\nfour\rfive", "one&#13;&#10;two&#9;three&#10;four&#13;five"},
      {"nul\0end"s, "nul\0end"s},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const TCase& c : cases) {
    const std::string out = HTMLAttributeEscape(c.In);
    EXPECT_EQ(out, c.Out) << c.In;
    // Neither quote, no tag and no raw line break is left to end or break the attribute.
    EXPECT_EQ(out.find_first_of("\"'<>\r\n\t"), std::string::npos) << c.In;
  }
}

// An escaped character becomes a backslash, its hex code and a space. The space ends the escape
// and belongs to it. Without it a following hex digit would be absorbed: in "a&amp;b" the "&"
// gives "\26 " and the next letter is "a", so "\26a" would name U+026A instead. Bytes above 0x7F
// stay as they are, but 0x7F itself is escaped.
TEST(TextForms, CSSStringEscape) {
  const std::vector<TCase> cases = {
      {"", ""},
      {"DejaVu Sans", "DejaVu Sans"},
      {"Liberation Serif, serif-2_x.y", "Liberation Serif, serif-2_x.y"},
      {"x';background:url(javascript:alert(1));'",
       "x\\27 \\3B background\\3A url\\28 javascript\\3A alert\\28 1\\29 \\29 \\3B \\27 "},
      {"\"><script>", "\\22 \\3E \\3C script\\3E "},
      {"</style>", "\\3C \\2F style\\3E "},
      {"a\\b", "a\\5C b"},
      {"a&amp;b", "a\\26 amp\\3B b"},
      {"line\nbreak\0"s, "line\\A break\\0 "},
      {"del\x7F", "del\\7F "},
      {"M\xC3\xBCller", "M\xC3\xBCller"},
  };
  for (const TCase& c : cases) {
    const std::string out = CSSStringEscape(c.In);
    EXPECT_EQ(out, c.Out) << c.In;
    // Nothing is left that ends the string, the attribute or the element around it.
    EXPECT_EQ(out.find_first_of("\"'<>&;:()\r\n"), std::string::npos) << c.In;
  }
}

// The keep set decides which punctuation stays literal: Unreserved keeps "-._~", UnreservedDollar
// also keeps "$", and ScriptComponent keeps "!'()*" as JavaScript's encodeURIComponent does.
// Encoding works on bytes, so the euro sign's three bytes become "%E2%82%AC", and a space becomes
// "%20", not "+". A percent sign is encoded again ("%25" gives "%2525"), so text that is already
// encoded must not be passed in.
TEST(TextForms, EncodeURLComponent) {
  struct TUrlCase {
    std::string In;
    TUrlKeep Keep;
    std::string Out;
  };
  const std::vector<TUrlCase> cases = {
      {"", TUrlKeep::Unreserved, ""},
      {"AZaz09-._~", TUrlKeep::Unreserved, "AZaz09-._~"},
      {"a b&c=d?e/f#g", TUrlKeep::Unreserved, "a%20b%26c%3Dd%3Fe%2Ff%23g"},
      {"\"'<>", TUrlKeep::Unreserved, "%22%27%3C%3E"},
      {"PVX$GUID", TUrlKeep::Unreserved, "PVX%24GUID"},
      {"PVX$GUID", TUrlKeep::UnreservedDollar, "PVX$GUID"},
      {"!'()*", TUrlKeep::ScriptComponent, "!'()*"},
      {"!'()*", TUrlKeep::Unreserved, "%21%27%28%29%2A"},
      {"\"<>", TUrlKeep::ScriptComponent, "%22%3C%3E"},
      {"\0\x7F\xFF"s, TUrlKeep::Unreserved, "%00%7F%FF"},
      {"\xE2\x82\xAC", TUrlKeep::Unreserved, "%E2%82%AC"},
      {"%25", TUrlKeep::UnreservedDollar, "%2525"},
  };
  for (const TUrlCase& c : cases) EXPECT_EQ(EncodeURLComponent(c.In, c.Keep), c.Out) << c.In;
}

TEST(TextForms, PercentEncodeWithASet) {
  // The braces start the set empty, so just the three bytes marked on the next line are encoded.
  TPercentSet set{};
  // The set is indexed by byte value, so set[0] stands for the NUL character and makes it come out
  // as "%00".
  set['/'] = set['%'] = set[0] = true;
  EXPECT_EQ(PercentEncode("a/b%c\0d"s, set), "a%2Fb%25c%00d");
  EXPECT_EQ(PercentEncode("", set), "");
}

// The input is a whole URL, so "/", "?", "=" and "&" keep their meaning and are not encoded.
// Quotes, parentheses, white space and backslashes are, because they could end or break a CSS
// url(...). With those gone, ";" and "}" can stay literal. UTF-8 bytes pass unchanged, unlike in
// EncodeURLComponent.
TEST(TextForms, EncodeCSSURL) {
  const std::vector<TCase> cases = {
      {"", ""},
      {"/quarn/img/a-b_c.png?x=1&y=2", "/quarn/img/a-b_c.png?x=1&y=2"},
      {"a b\tc\r\nd", "a%20b%09c%0D%0Ad"},
      {"x');color:red;('", "x%27%29;color:red;%28%27"},
      {"x\");}</style><script>", "x%22%29;}%3C/style%3E%3Cscript%3E"},
      {"a\\b\0c\x7F"s, "a%5Cb%00c%7F"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const TCase& c : cases) EXPECT_EQ(EncodeCSSURL(c.In), c.Out) << c.In;
}

// Path leaves "+" alone, while both query forms turn it into a space. The forms also differ on a
// malformed escape: Path and Query copy it as it stands, but QueryLenient replaces the percent
// sign and a valid hex digit after it by one space, so "%4g" becomes " g". Decoding is a single
// pass ("%2525" gives "%25"), and the result is raw bytes: it may hold a NUL or a lone "\xC3" that
// is not valid UTF-8.
TEST(TextForms, PercentDecode) {
  struct TDecodeCase {
    std::string In;
    TPercentDecode Form;
    std::string Out;
  };
  const std::vector<TDecodeCase> cases = {
      {"", TPercentDecode::Path, ""},
      {"a%2Fb%2fc", TPercentDecode::Path, "a/b/c"},
      {"a+b", TPercentDecode::Path, "a+b"},
      {"a+b", TPercentDecode::Query, "a b"},
      {"a+b", TPercentDecode::QueryLenient, "a b"},
      {"100%", TPercentDecode::Path, "100%"},
      {"%4", TPercentDecode::Query, "%4"},
      {"%4g", TPercentDecode::Path, "%4g"},
      {"%zz", TPercentDecode::Path, "%zz"},
      {"100%", TPercentDecode::QueryLenient, "100 "},
      {"%4", TPercentDecode::QueryLenient, " "},
      {"%4g", TPercentDecode::QueryLenient, " g"},
      {"%00x", TPercentDecode::Path, "\0x"s},
      {"%22%27%3C", TPercentDecode::Query, "\"'<"},
      {"%E2%80%A8", TPercentDecode::Query, "\xE2\x80\xA8"},
      {"%C3", TPercentDecode::Query, "\xC3"},
      {"%2525", TPercentDecode::Path, "%25"},
  };
  for (const TDecodeCase& c : cases) EXPECT_EQ(PercentDecode(c.In, c.Form), c.Out) << c.In;
}

// The rejected characters sit at the edges of the ranges: '/' is one below '0', and 'g' and 'G'
// are one past the last hex letters. They return -1, which callers can tell from the digit value
// 0.
TEST(TextForms, HexDigitValue) {
  const std::vector<std::pair<char, int>> cases = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15},
                                                   {'g', -1}, {'G', -1}, {'\0', -1}, {'/', -1}};
  for (const auto& [c, v] : cases) EXPECT_EQ(HexDigitValue(c), v) << c;
}

TEST(TextForms, JSONEscape) {
  const std::vector<TCase> cases = {
      {"", ""},
      {"plain", "plain"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\"/\\", "\\\"\\/\\\\"},
      {"it's", "it's"},
      {"\x01\x1f\0"s, "\\u0001\\u001F\\u0000"},
      {"\x7f", "\x7f"},
      {"</script><!--", "<\\/script><!--"},
      {"caf\xC3\xA9 \xFF \xE2\x80\xA8", "caf\xC3\xA9 \xFF \xE2\x80\xA8"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(JSONEscape(c.In), c.Out) << c.In;
    // Starting from "x" shows that AppendJSONString adds to the existing text instead of replacing
    // it, and that it supplies the surrounding quotes: an empty input gives x"".
    std::string quoted = "x";
    AppendJSONString(quoted, c.In);
    EXPECT_EQ(quoted, "x\"" + c.Out + "\"") << c.In;
  }
  EXPECT_EQ(JSONEscape("a/b</script>\"\\\n", TJSONSlash::Kept), "a/b</script>\\\"\\\\\\n");
  EXPECT_EQ(JSONEscape("a/b", TJSONSlash::Escaped), "a\\/b");
}

// Each byte that is escaped, and its neighbours that are not, at every place of texts
// longer and shorter than the eight bytes the scan steps over at once: the escape is the
// same wherever the byte stands.
TEST(TextForms, JSONEscapeAtEveryPlace) {
  // A slow model of the escape, one byte at a time, that knows nothing of positions. The parameter
  // is unsigned char because a signed 0xFF would be -1, pass the c < 0x20 test and index the hex
  // table out of range.
  const auto escapeOf = [](unsigned char c, TJSONSlash slash) -> std::string {
    switch (c) {
      case '\b': return "\\b";
      case '\t': return "\\t";
      case '\n': return "\\n";
      case '\f': return "\\f";
      case '\r': return "\\r";
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '/': return slash == TJSONSlash::Kept ? "/" : "\\/";
      default: break;
    }
    if (c < 0x20) {
      const char* hex = "0123456789ABCDEF";
      return std::string("\\u00") + hex[c >> 4] + hex[c & 15];
    }
    return std::string(1, static_cast<char>(c));
  };
  // The bytes on either side of each class: 0x1F/0x20, '"' (0x22) between '!' and '#', '/'
  // (0x2F) between '.' and '0', '\\' (0x5C) between '[' and ']', and bytes above 0x7F.
  const std::string bytes = "\x00\x01\x08\x1f\x20!\"#./0[\\]\x7f\x80\xa0\xff"s;
  // Lengths up to 19 cover two full steps of eight bytes and a remainder of three, so a byte is
  // tried in a first step, a later one and the tail.
  for (const TJSONSlash slash : {TJSONSlash::Escaped, TJSONSlash::Kept})
    for (size_t length = 1; length <= 19; ++length)
      for (size_t at = 0; at < length; ++at)
        for (const char b : bytes) {
          // The filler 'a' needs no escape, so the bytes placed below are the ones that can change
          // the output.
          std::string in(length, 'a');
          in[at] = b;
          // A second byte eight places on, where the scan's next step begins.
          if (at + 8 < length) in[at + 8] = '"';
          std::string expected;
          for (const char c : in) expected += escapeOf(static_cast<unsigned char>(c), slash);
          // The message prints the escaped input because the raw one may hold control characters.
          EXPECT_EQ(JSONEscape(in, slash), expected) << JSONEscape(in) << " at " << at;
          // AppendJSONString is called without a slash choice and escapes slashes, so its result
          // can be compared just with the Escaped expectation.
          if (slash == TJSONSlash::Escaped) {
            std::string quoted;
            AppendJSONString(quoted, in);
            EXPECT_EQ(quoted, "\"" + expected + "\"") << JSONEscape(in) << " at " << at;
          }
        }
}

TEST(TextForms, JSONTextForScript) {
  // One literal below is split after "\xA8" and "\xA9" because the following "b" and "c" are hex
  // digits and would otherwise be read as part of the escape.
  const std::vector<TCase> cases = {
      {"", ""},
      {"{\"a\":1}", "{\"a\":1}"},
      {"{\"n\":\"</script><!--&x\"}", "{\"n\":\"\\u003c/script\\u003e\\u003c!--\\u0026x\"}"},
      {"[\"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\xE2\x80\x94\"]", "[\"a\\u2028b\\u2029c\xE2\x80\x94\"]"},
      {"[\"it's \\\"q\\\"\"]", "[\"it's \\\"q\\\"\"]"},
  };
  for (const TCase& c : cases) {
    const std::string out = JSONTextForScript(c.In);
    EXPECT_EQ(out, c.Out) << c.In;
    EXPECT_EQ(out.find('<'), std::string::npos) << c.In;
  }
}

TEST(TextForms, ScriptStringEscape) {
  struct TScriptCase {
    std::string In;
    TScriptForm Form;
    std::string Out;
  };
  const std::vector<TScriptCase> cases = {
      {"", TScriptForm::InHTML, ""},
      {"plain \xC3\xA9", TScriptForm::InHTML, "plain \xC3\xA9"},
      {"say \"hi\"", TScriptForm::InHTML, "say \\\"hi\\\""},
      {"it's & more", TScriptForm::InHTML, "it\\x27s \\x26 more"},
      {"back\\slash", TScriptForm::InHTML, "back\\\\slash"},
      {"</script>", TScriptForm::InHTML, "\\x3C/script\\x3E"},
      {"<!--", TScriptForm::InHTML, "\\x3C!--"},
      {"a\r\nb\tc", TScriptForm::InHTML, "a\\r\\nb\\tc"},
      {"nul\0bell\x07\x7F"s, TScriptForm::InHTML, "nul\\x00bell\\x07\\x7F"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9z\xE2\x80\x94", TScriptForm::InHTML, "x\\u2028y\\u2029z\xE2\x80\x94"},
      {"cut \xE2\x80", TScriptForm::InHTML, "cut \xE2\x80"},

      {"a'b\\c</script>\r\n\x02", TScriptForm::CallbackArgument, "a\\'b\\\\c\\u003C/script>\\r\\n\\x02"},
      {"say \"hi\" 'x'", TScriptForm::CallbackArgument, "say \"hi\" \\'x\\'"},
      {"<!--\t", TScriptForm::CallbackArgument, "\\u003C!--\\x09"},
      {"\xE2\x80\xA8\0"s, TScriptForm::CallbackArgument, "\\u2028\\x00"},

      {"x\";alert(1);//</script>&'\n", TScriptForm::MarkupFree, "x\\\";alert(1);//\\x3C\\/script\\x3E\\x26\\x27\\n"},
      {"<!--\t", TScriptForm::MarkupFree, "\\x3C!--\\x09"},

      {"a\\\\b", TScriptForm::PreEscaped, "a\\\\b"},
      {"say \\\"hi\\\"", TScriptForm::PreEscaped, "say \\\"hi\\\""},
      {"</script>", TScriptForm::PreEscaped, "<\\/script>"},
      {"<!--", TScriptForm::PreEscaped, "<\\!--"},
      {"it's \"x\"", TScriptForm::PreEscaped, "it\\x27s \\x22x\\x22"},
      {"end\\", TScriptForm::PreEscaped, "end\\\\"},
      {"two\r\nlines\there", TScriptForm::PreEscaped, "two\\r\\nlines\\x09here"},
      {"\\\n", TScriptForm::PreEscaped, "\\\\\\n"},
      {"\\\xE2\x80\xA8", TScriptForm::PreEscaped, "\\\\\\u2028"},
      {"a\xE2\x80\xA8z\0"s, TScriptForm::PreEscaped, "a\\u2028z\\x00"},
  };
  for (const TScriptCase& c : cases) {
    const std::string out = ScriptStringEscape(c.In, c.Form);
    EXPECT_EQ(out, c.Out) << c.In;
    // Whatever the form, nothing in the result ends the script or opens a comment.
    EXPECT_EQ(out.find("</"), std::string::npos) << c.In;
    EXPECT_EQ(out.find("<!"), std::string::npos) << c.In;
  }
}

// A localized text is stored with its backslashes and double quotes escaped, and written
// into a page through PreEscaped: the two steps together leave a string literal that ends
// neither itself nor the script.
TEST(TextForms, ScriptStringStoredThenWritten) {
  // The expected text is the stored form, in which markup, apostrophes and line breaks are still
  // raw. Removing those is left to the second step.
  const std::vector<TCase> cases = {
      {"", ""},
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"back\\slash", "back\\\\slash"},
      {"end\\", "end\\\\"},
      {"\\\"", "\\\\\\\""},
      {"</script><script>alert(1)</script>", "</script><script>alert(1)</script>"},
      {"it's\r\n", "it's\r\n"},
  };
  for (const TCase& c : cases) {
    const std::string stored = ScriptStringEscape(c.In, TScriptForm::Stored);
    EXPECT_EQ(stored, c.Out) << c.In;
    const std::string written = ScriptStringEscape(stored, TScriptForm::PreEscaped);
    EXPECT_EQ(written.find("</"), std::string::npos) << c.In;
    // Double quotes are missing from this set because they may remain behind a backslash; the loop
    // below checks them.
    EXPECT_EQ(written.find_first_of("'\r\n"), std::string::npos) << c.In;
    // Every double quote of the written literal is escaped.
    for (size_t i = written.find('"'); i != std::string::npos; i = written.find('"', i + 1)) {
      // Counts the backslashes directly before the quote. The test slashes < i keeps the index
      // from running below the start of the string.
      size_t slashes = 0;
      while (slashes < i && written[i - 1 - slashes] == '\\') ++slashes;
      // An odd count means the quote is escaped. For the input \" the stored text is \\\": three
      // backslashes, of which two form a literal backslash and the third escapes the quote. With
      // two, the quote would end the literal.
      EXPECT_EQ(slashes % 2, 1u) << c.In;
    }
  }
}

// Length tells the cases apart. At the end of the text it is 0 with Valid false, whereas a NUL
// character has length 1 and is valid. A malformed sequence yields U+FFFD with length 1, whatever
// its lead byte promised, so a caller that advances by Length moves on and can resume at the next
// byte.
TEST(TextForms, DecodeUtf8) {
  struct TUtf8Case {
    std::string In;
    size_t Pos;
    char32_t CodePoint;
    size_t Length;
    bool Valid;
  };
  // Overlong forms are refused although their bits give a character: C0 AF would decode to 0x2F,
  // the slash, and so offer a second spelling of it. For a valid one, E2 82 AC joins 0x2000, 0x80
  // and 0x2C into 0x20AC.
  const std::vector<TUtf8Case> cases = {
      {"", 0, 0, 0, false},
      {"a", 1, 0, 0, false},
      {"a", 0, 'a', 1, true},
      {"\0"s, 0, 0, 1, true},
      {"\xC3\xA9", 0, 0xE9, 2, true},
      {"x\xE2\x82\xAC", 1, 0x20AC, 3, true},
      {"\xE2\x80\xA8", 0, 0x2028, 3, true},
      {"\xF0\x9F\x98\x80", 0, 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4, true},
      {"\xC3", 0, 0xFFFD, 1, false},              // cut by the end
      {"\xE2\x82", 0, 0xFFFD, 1, false},          // cut by the end
      {"\xE2\x82x", 0, 0xFFFD, 1, false},         // cut by another character
      {"\x80", 0, 0xFFFD, 1, false},              // stray continuation
      {"\xC0\xAF", 0, 0xFFFD, 1, false},          // overlong "/"
      {"\xE0\x80\xAF", 0, 0xFFFD, 1, false},      // overlong "/"
      {"\xF0\x82\x82\xAC", 0, 0xFFFD, 1, false},  // overlong euro
      {"\xED\xA0\x80", 0, 0xFFFD, 1, false},      // surrogate
      {"\xED\xBF\xBF", 0, 0xFFFD, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0xFFFD, 1, false},  // past U+10FFFF
      {"\xFF", 0, 0xFFFD, 1, false},
  };
  for (const TUtf8Case& c : cases) {
    const TUtf8Char ch = DecodeUtf8(c.In, c.Pos);
    EXPECT_EQ(ch.CodePoint, c.CodePoint) << c.In;
    EXPECT_EQ(ch.Length, c.Length) << c.In;
    EXPECT_EQ(ch.Valid, c.Valid) << c.In;
  }
}

// The form is found from a byte order mark or, without one, from "<?" in 16-bit units. FF FE alone
// does not settle it: the UTF-32 little-endian mark starts with the same two bytes, so the two
// zero bytes after it must be looked at as well.
TEST(TextForms, Utf16FormOfXMLByItsFirstBytes) {
  using F = TUtf16Form;
  // The explicit lengths keep the zero bytes, at which a std::string built from a bare literal
  // would stop.
  const std::pair<std::string, F> cases[] = {
      {std::string("\xFF\xFE<\0", 4), F::LittleEndian},
      {std::string("\xFE\xFF\0<", 4), F::BigEndian},
      {std::string("<\0?\0x\0", 6), F::LittleEndian},
      {std::string("\0<\0?\0x", 6), F::BigEndian},
      {std::string("\xFF\xFE\0\0<\0\0\0", 8), F::None},  // UTF-32
      {"\xEF\xBB\xBF<?xml?>", F::None},
      {"<?xml version=\"1.0\"?>", F::None},
      {std::string("<\0a\0", 4), F::None},  // no declaration and no mark: no guess
      {"", F::None},
  };
  for (const auto& [bytes, form] : cases) EXPECT_EQ(Utf16FormOfXML(bytes), form) << JSONEscape(bytes);
}

// The fault position is a byte offset to the start of the offending unit, not a count of
// characters. After "A\0" a lone surrogate or a leftover byte is reported at 2, and of two high
// surrogates in a row the first is at fault.
TEST(TextForms, Utf16ToUtf8ReadsBothByteOrdersAndNamesTheFirstFault) {
  using F = TUtf16Form;
  struct TCase {
    std::string Bytes;
    F Form;
    bool Read;
    std::string Text;  // the UTF-8 form when read
    size_t FaultAt;    // where the fault is when not
  };
  // The pair for U+1F527 comes from 0x1F527 - 0x10000 = 0xF527: its upper ten bits, 0x3D, give
  // D83D and its lower ten, 0x127, give DD27. Little-endian order stores them as 3D D8 27 DD.
  const TCase cases[] = {
      {std::string("A\0\xE4\0", 4), F::LittleEndian, true, "A\xC3\xA4", 0},
      {std::string("\0A\0\xE4", 4), F::BigEndian, true, "A\xC3\xA4", 0},
      // U+20AC and U+1F527 (a surrogate pair).
      {std::string("\xAC\x20\x3D\xD8\x27\xDD", 6), F::LittleEndian, true, "\xE2\x82\xAC\xF0\x9F\x94\xA7", 0},
      {std::string("\x20\xAC\xD8\x3D\xDD\x27", 6), F::BigEndian, true, "\xE2\x82\xAC\xF0\x9F\x94\xA7", 0},
      {"", F::LittleEndian, true, "", 0},
      // A zero unit is a character of its own, not the end.
      {std::string("\0\0A\0", 4), F::LittleEndian, true, std::string("\0A", 2), 0},
      {std::string("A\0\x3D\xD8", 4), F::LittleEndian, false, "", 2},          // a high surrogate at the end
      {std::string("A\0\x3D\xD8" "B\0", 6), F::LittleEndian, false, "", 2},   // followed by no low one
      {std::string("\x3D\xD8\x3D\xD8\x27\xDD", 6), F::LittleEndian, false, "", 0},  // two high ones
      {std::string("A\0\x27\xDD", 4), F::LittleEndian, false, "", 2},          // a low surrogate alone
      {std::string("\0A\xDD\x27", 4), F::BigEndian, false, "", 2},
      {std::string("A\0B", 3), F::LittleEndian, false, "", 2},                   // a byte left over
      {"AB", F::None, false, "", 0},
  };
  for (const TCase& c : cases) {
    // The old content must be gone in both outcomes. On a fault the output is expected to be
    // empty, even when characters before the fault were readable.
    std::string out = "previous";
    // No row expects 99, so a fault position that was not written shows up as a failure.
    size_t at = 99;
    EXPECT_EQ(Utf16ToUtf8(c.Bytes, c.Form, out, at), c.Read) << JSONEscape(c.Bytes);
    // The position is compared just for failed reads; the 0 in the successful rows is a filler.
    if (c.Read) {
      EXPECT_EQ(out, c.Text) << JSONEscape(c.Bytes);
    } else {
      EXPECT_EQ(out, "") << JSONEscape(c.Bytes);
      EXPECT_EQ(at, c.FaultAt) << JSONEscape(c.Bytes);
    }
  }
}

// Returns the byte offset where the first bad sequence starts, or npos for valid text, which
// includes the empty string and NUL. In the last row "ok" takes two bytes and the euro sign three,
// so the stray byte is at 5. A cut sequence is reported at its lead byte, not at the end.
TEST(TextForms, FirstInvalidUtf8) {
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"", std::string::npos},
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", std::string::npos},
      {"nul\0"s, std::string::npos},
      {"ab\xC3", 2},
      {"ab\xC0\xAF", 2},
      {"\xED\xA0\x80", 0},
      {"ok\xE2\x82\xAC\x80", 5},
  };
  for (const auto& [in, pos] : cases) EXPECT_EQ(FirstInvalidUtf8(in), pos) << in;
}

TEST(TextForms, AsciiCase) {
  // Only the 26 letters fold: the bytes either side of them and UTF-8 bytes stay.
  const std::vector<std::pair<char, char>> lower = {{'A', 'a'},   {'Z', 'z'},   {'a', 'a'},       {'@', '@'},
                                                    {'[', '['},   {'0', '0'},   {'\0', '\0'},     {'\xC3', '\xC3'},
                                                    {'\xC9', '\xC9'}};
  // 0xC9 is a capital letter in Latin-1; a locale-dependent fold could change it and damage a
  // UTF-8 sequence that contains it.
  for (const auto& [in, out] : lower) EXPECT_EQ(AsciiLower(in), out) << in;
  // '`' and '{' are the direct neighbours of 'a' and 'z', so a range that is off by one fails
  // here.
  const std::vector<std::pair<char, char>> upper = {{'a', 'A'}, {'z', 'Z'}, {'`', '`'}, {'{', '{'}, {'\xE9', '\xE9'}};
  for (const auto& [in, out] : upper) EXPECT_EQ(AsciiUpper(in), out) << in;
}

// The text comes first and the word second, and case is ignored on both sides. An empty word is
// found in any text, even an empty one. The search goes by length, so it continues past a NUL.
TEST(TextForms, ContainsText) {
  struct TContainsCase {
    std::string Text, Word;
    bool Found;
  };
  const std::vector<TContainsCase> cases = {
      {"", "", true},          {"gzip", "", true},          {"", "gzip", false},
      {"GZip, deflate", "gzip", true}, {"x-gzip", "GZIP", true}, {"gzi", "gzip", false},
      {"HTTPS/1.1", "https", true},    {"http", "https", false}, {"a\0B"s, "\0b"s, true},
      {"caf\xC3\x89", "\xC3\xA9", false},  // only ASCII letters fold
  };
  for (const TContainsCase& c : cases) EXPECT_EQ(ContainsText(c.Text, c.Word), c.Found) << c.Text << " / " << c.Word;
}

}  // namespace
}  // namespace quarn
