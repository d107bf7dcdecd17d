// Hostile outside text through the walks that look into a body before it is parsed: the
// tags of XML text (TXMLElementScan) and the tokens of JSON text (TJSONScan).
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "base/JSONScan.h"
#include "base/SystemXML.h"
#include "base/XMLElementScan.h"
#include "base/pvx_json.h"
#include "base/pvx_json_reader.h"

namespace quarn {

namespace {

std::string Repeat(std::string_view AText, size_t ACount) {
  std::string out;
  for (size_t i = 0; i < ACount; ++i) out += AText;
  return out;
}

// What a walk of XML text meets: the number of tags walked, then the text of the first
// element named "SessionHandle" (any prefix), "-" when there is none, "!" when its text
// is not read (more than text in it, or longer than 16 bytes).
std::string XMLWalk(std::string_view AText) {
  int tags = 0;
  std::string session = "-";
  for (TXMLElementScan scan(AText); scan.Next();) {
    ++tags;
    if (scan.IsEnd() || scan.LocalName() != "SessionHandle" || session != "-") continue;
    std::string text;
    session = !scan.IsEmpty() && scan.ReadText(16, text) ? text : "!";
  }
  return std::to_string(tags) + ":" + session;
}

// The same for JSON text: the tokens walked, how the walk ended ("end" or "bad"), then the
// text of the outermost object's first member "SessionHandle", "-" when there is none, "!"
// when it is no string or its escapes do not read.
std::string JSONWalk(std::string_view AText) {
  TJSONScan scan(AText);
  int tokens = 0;
  std::string session = "-";
  bool inSession = false;
  const TJSONScan::TToken last = scan.Walk([&](TJSONScan::TToken token) {
    ++tokens;
    std::string text;
    if (inSession) {
      session = token == TJSONScan::jtString && scan.Text(text) ? text : "!";
      inSession = false;
    } else if (token == TJSONScan::jtName && scan.Depth() == 1 && session == "-") {
      inSession = scan.Text(text) && text == "SessionHandle";
    }
    return true;
  });
  return std::to_string(tokens) + (last == TJSONScan::jtEnd ? ":end:" : ":bad:") + session;
}

}  // namespace

TEST(OutsideTextScanTest, HostileTextGetsTheAnswerOfTheParse) {
  struct TCase {
    std::string Name;
    std::string Text;
    std::string Expected;
  };
  const std::vector<TCase> xml = {
      {"plain", "<a><SessionHandle>abc</SessionHandle></a>", "4:abc"},
      {"prefix, attributes, declaration", "<?xml version=\"1.0\"?><s:E x='1'><p:SessionHandle t=\"s\">v</p:SessionHandle></s:E>", "4:v"},
      {"truncated in the text", "<a><SessionHandle>abc", "2:!"},
      {"truncated in a tag", "<a><Session", "1:-"},
      {"truncated in an attribute", "<a x=\"<SessionHandle>v</SessionHandle>", "0:-"},
      {"an end tag of another element", "<a><b></a><SessionHandle>x</SessionHandle>", "2:-"},
      {"entities", "<SessionHandle>&lt;&amp;&#65;</SessionHandle>", "2:<&A"},
      {"entities hiding an element", "<a>&lt;SessionHandle&gt;x&lt;/SessionHandle&gt;</a>", "2:-"},
      {"a comment hiding an element", "<a><!-- <SessionHandle>c</SessionHandle> --><b/></a>", "3:-"},
      {"a comment inside the element", "<SessionHandle><!--c-->x</SessionHandle>", "2:!"},
      {"CDATA hiding an element", "<a><![CDATA[<SessionHandle>c</SessionHandle>]]></a>", "2:-"},
      {"an attribute value hiding an element", "<a x=\"<SessionHandle>v</SessionHandle>\"/>", "1:-"},
      {"an instruction hiding an element", "<?pi <SessionHandle>p</SessionHandle>?><a/>", "0:-"},
      {"a child inside the element", "<SessionHandle><b>x</b></SessionHandle>", "4:!"},
      {"empty element", "<SessionHandle/><SessionHandle>x</SessionHandle>", "3:!"},
      {"longer than allowed", "<SessionHandle>" + std::string(17, 'x') + "</SessionHandle>", "2:!"},
      {"a second outermost element", "<a>SessionHandle</a><SessionHandle>late</SessionHandle>", "4:late"},
      {"nesting at the parser's bound",
       Repeat("<e>", 999) + "<SessionHandle>d</SessionHandle>" + Repeat("</e>", 999), "2000:d"},
      {"nesting past the parser's bound", Repeat("<e>", 1000) + "<SessionHandle>d</SessionHandle>", "1000:-"},
      {"an empty element past the parser's bound", Repeat("<e>", 1000) + "<SessionHandle/>", "1000:-"},
      {"huge names", "<" + std::string(100000, 'n') + "><SessionHandle>h</SessionHandle></" + std::string(100000, 'n') + ">",
       "4:h"},
      {"invalid UTF-8", "<a>\xff\xfe</a><SessionHandle>\xc3(</SessionHandle>", "4:\xc3("},
      {"NUL bytes in a name", std::string("<Session\0Handle>x</Session\0Handle>", 34), "0:-"},
      {"NUL bytes in the text", std::string("<SessionHandle>a\0b</SessionHandle>", 34), std::string("2:a\0b", 5)},
      {"byte-order mark", "\xEF\xBB\xBF<SessionHandle>bom</SessionHandle>", "2:bom"},
      {"no XML", "SessionHandle", "0:-"},
      {"empty", "", "0:-"},
      {"an instruction's end in a quoted value", "<?pi x='?>' <SessionHandle>p</SessionHandle>?><a/>", "0:-"},
      {"an instruction's end right after its start", "<?><SessionHandle>p</SessionHandle>?><a/>", "0:-"},
      {"an instruction's end in a comment in it", "<?pi <!-- ?> --> ?><SessionHandle>s</SessionHandle>", "0:-"},
      {"an instruction's end after a tag in it", "<?pi <b x='1'> ?><SessionHandle>s</SessionHandle>", "0:-"},
      {"an instruction's end in a tag in it", "<?pi <b ?><SessionHandle>s</SessionHandle>", "2:s"},
      {"an instruction without its end", "<?pi <SessionHandle>s</SessionHandle>", "0:-"},
      {"blanks after the brackets", "< SessionHandle >v</ SessionHandle\r\n>", "2:v"},
      {"unquoted attribute values", "<a x=1 y=-2 z=b:c><SessionHandle>u</SessionHandle></a>", "4:u"},
      {"an attribute name that starts no name", "<a 1=2><SessionHandle>u</SessionHandle></a>", "0:-"},
      {"an attribute without a value", "<a x><SessionHandle>u</SessionHandle></a>", "0:-"},
      {"an attribute with markup for its value", "<a x=<SessionHandle>u</SessionHandle></a>", "0:-"},
      {"a slash alone in a tag", "<a / ><SessionHandle>u</SessionHandle></a>", "0:-"},
      {"an end tag without a name", "<a></><SessionHandle>x</SessionHandle>", "1:-"},
      {"an end tag closed as empty", "<a></a/><SessionHandle>x</SessionHandle>", "1:-"},
      {"an end tag without an open element", "</a><SessionHandle>x</SessionHandle>", "0:-"},
      {"a declaration", "<!DOCTYPE a><SessionHandle>x</SessionHandle>", "0:-"},
      {"a comment without its end", "<a><!-- <SessionHandle>x</SessionHandle>", "1:-"},
      {"CDATA without its end", "<a><![CDATA[ <SessionHandle>x</SessionHandle>", "1:-"},
      {"CDATA inside the element", "<SessionHandle><![CDATA[x]]></SessionHandle>", "2:!"},
      {"an instruction inside the element", "<SessionHandle><?pi?>x</SessionHandle>", "2:!"},
      {"line breaks in the text read as CR LF", "<SessionHandle>a\nb\rc</SessionHandle>", "2:a\r\nb\r\nc"},
      {"a line break after the text ends it", "<SessionHandle>ab \r\n </SessionHandle>", "2:ab "},
      {"blanks before the text", "<SessionHandle> \r\n  ab</SessionHandle>", "2:ab"},
      {"blanks alone", "<SessionHandle> \r\n </SessionHandle>", "2:"},
      {"text longer than allowed past its line break", "<SessionHandle>ab\n" + std::string(20, ' ') + "</SessionHandle>",
       "2:ab"},
  };
  for (const TCase& c : xml) EXPECT_EQ(XMLWalk(c.Text), c.Expected) << c.Name;

  const std::vector<TCase> json = {
      {"plain", R"({"a":1,"SessionHandle":"abc"})", "6:end:abc"},
      {"truncated in a string", R"({"SessionHandle":"ab)", "2:bad:-"},
      {"truncated after a member", R"({"a":1,)", "3:bad:-"},
      {"truncated in a number", R"({"a":1.)", "2:bad:-"},
      {"escapes", R"({"SessionHandle":"a\"b\\c\u0041\n"})", "4:end:a\"b\\cA\n"},
      {"an escaped name", R"({"Session\u0048andle":"x"})", "4:end:x"},
      // The walk reads with the parser's reader, which refuses a bad escape where it stands.
      {"a bad escape", R"({"SessionHandle":"a\q"})", "2:bad:-"},
      {"a bad escape before the member", R"({"x":"a\q","SessionHandle":"s"})", "2:bad:-"},
      {"a bad escape in a name", R"({"Session\qHandle":"s"})", "1:bad:-"},
      {"a truncated escape", R"({"SessionHandle":"\u00)", "2:bad:-"},
      {"an escaped quote hiding a member", R"({"x":"\",\"SessionHandle\":\"fake"})", "4:end:-"},
      {"a number where a string is expected", R"({"SessionHandle":12})", "4:end:!"},
      {"null where a string is expected", R"({"SessionHandle":null})", "4:end:!"},
      {"a list where a string is expected", R"({"SessionHandle":["x"]})", "6:end:!"},
      {"duplicated members", R"({"SessionHandle":"a","SessionHandle":"b"})", "6:end:a"},
      {"a member of an inner object", R"({"a":{"SessionHandle":"in"},"b":[]})", "10:end:-"},
      {"a member of a list's object", R"([{"SessionHandle":"x"}])", "6:end:-"},
      {"names in a list", R"(["SessionHandle":"x"])", "2:bad:-"},
      {"a value after the first", R"({"a":1}{"SessionHandle":"x"})", "4:end:-"},
      {"a value where a name is expected", R"({1:"x"})", "1:bad:-"},
      {"a missing colon", R"({"SessionHandle" "x"})", "1:bad:-"},
      {"a trailing comma", R"({"a":[1,],"SessionHandle":"x"})", "4:bad:-"},
      {"a leading zero", R"({"a":01})", "3:bad:-"},
      {"a word that is no literal", R"({"a":tru})", "2:bad:-"},
      {"nesting at the parser's bound", Repeat("[", 512) + Repeat("]", 512), "1024:end:-"},
      {"nesting past the parser's bound", Repeat("[", 513) + Repeat("]", 513), "512:bad:-"},
      {"a huge name", "{\"" + std::string(100000, 'n') + "\":0,\"SessionHandle\":\"h\"}", "6:end:h"},
      {"invalid UTF-8", "{\"SessionHandle\":\"\xff\xfe\"}", "4:end:\xff\xfe"},
      {"a NUL byte in a string", std::string("{\"SessionHandle\":\"a\0b\"}", 24), "2:bad:-"},
      {"a NUL byte after the value", std::string("{\"SessionHandle\":\"x\"}\0", 22), "4:end:x"},
      {"byte-order mark", "\xEF\xBB\xBF{\"SessionHandle\":\"bom\"}", "4:end:bom"},
      {"a blank value", "", "0:bad:-"},
      {"blanks", " \r\n\t", "0:bad:-"},
  };
  // Strings are stepped over many characters at a time: each kind of character the reader
  // stops at, at each place in and after the first few such runs of a long string.
  std::vector<TCase> all = json;
  for (size_t k = 0; k < 50; ++k) {
    const std::string before = "{\"a\":\"" + Repeat("\x7F\xFF", k / 2) + std::string(k % 2, ' ');
    const std::string after = std::string(20, 'z') + "\",\"SessionHandle\":\"s\"}";
    const std::string at = " at " + std::to_string(k);
    all.push_back({"a line break" + at, before + "\n" + after, "2:bad:-"});
    all.push_back({"a NUL byte" + at, before + std::string(1, '\0') + after, "2:bad:-"});
    all.push_back({"an escaped quote" + at, before + "\\\"" + after, "6:end:s"});
    all.push_back({"an escaped backslash" + at, before + "\\\\" + after, "6:end:s"});
    all.push_back({"the end" + at, before + after.substr(20), "6:end:s"});
    all.push_back({"cut short" + at, before, "2:bad:-"});
  }
  for (const TCase& c : all) {
    EXPECT_EQ(JSONWalk(c.Text), c.Expected) << c.Name;
    // The walk ends at a bad place exactly where the parser refuses the text.
    EXPECT_EQ(c.Expected.find(":bad:") != std::string::npos, JSON::ParseValue(c.Text) == nullptr) << c.Name;
  }
}

// The walk meets an element wherever the parse makes one: over a child of every form (the
// plain ones the tokenizer reads whole, and the others), the walk reaches the end of the
// document exactly when the parse takes it, and then meets a start tag per element.
TEST(OutsideTextScanTest, TheWalkMeetsTheElementsOfTheParse) {
  const std::vector<std::string> starts = {"<N>", "<N >", "< N>", "<N\t\r\n>", "<N a=\"1\">", "<N a>", "<N a=b>", "<N/>",
                                           "<N />", "<N/ >"};
  const std::vector<std::string> texts = {"", "x", "  x  ", "\r\n  x\r\n  ", "x\ny", "a &amp; b", "<!--c-->",
                                          "<![CDATA[z]]>", "<?p?>t", "t<B/>", "<B>b</B>", "long text, then blanks  \r\n  "};
  const std::vector<std::string> ends = {"</N>", "</N >", "</ N>", "</M>", "</N", "", "</N\r\n>", "</Nx>", "</N/>"};
  int parsed = 0;
  for (const std::string& st : starts)
    for (const std::string& tx : texts)
      for (const std::string& en : ends) {
        const std::string text = "<R>\r\n  " + st + tx + en + "\r\n  <After>1</After>\r\n</R>";
        TXMLElement tree;
        bool parses = true;
        try {
          tree.Setproperty_Value(text);
        } catch (const EXMLParseError&) {
          parses = false;
        }
        int starts = 0;
        bool reachedEnd = false;
        for (TXMLElementScan scan(text); scan.Next();) {
          if (!scan.IsEnd()) ++starts;
          reachedEnd = scan.IsEnd() && scan.Depth() == 0 && scan.Name() == "R";
        }
        ASSERT_EQ(reachedEnd, parses) << text;
        if (!parses) continue;
        ++parsed;
        int elements = 0;
        std::vector<const TXMLElement*> open = {&tree};
        while (!open.empty()) {
          const TXMLElement* e = open.back();
          open.pop_back();
          ++elements;
          for (int i = 0; i < e->ChildCount(); ++i)
            if (!e->ChildByIndex(i)->ElementName.empty()) open.push_back(e->ChildByIndex(i));
        }
        EXPECT_EQ(starts, elements) << text;
      }
  EXPECT_GT(parsed, 50);
}

// The walk to a member of the outermost object named "SessionHandle" or "SessionID" (case
// ignored, escapes resolved) stops where no such name can follow: the name found (its
// value's text), "-" when none, then whether the walk stopped early or read the whole value.
TEST(OutsideTextScanTest, TheJSONWalkToANamedMemberStopsWhereNoneCanFollow) {
  struct TCase {
    std::string Name;
    std::string Members;  // after a long first member
    std::string Expected;
  };
  const std::vector<TCase> cases = {
      {"no name at all", R"("a":1,"b":[true,{"c":"d"}])", "-|stopped"},
      {"the name", R"("a":1,"SessionID":"i")", "SessionID=i|stopped"},
      {"the name in other cases", R"("a":1,"sESSIONhANDLE":"h")", "sESSIONhANDLE=h|stopped"},
      {"a letter of the name escaped", R"("a":1,"Sess\u0069onID":"e")", "SessionID=e|stopped"},
      {"every letter escaped", R"("a":1,"\u0053\u0065\u0073\u0073\u0069\u006F\u006E\u0049\u0044":"x")", "SessionID=x|stopped"},
      {"an escape of no letter", R"("a":"x\u0026y","b":2)", "-|stopped"},
      {"the name in a value only", R"("a":"SessionID","b":2)", "-|stopped"},
      {"the name in an inner object only", R"("a":{"SessionID":"in"},"b":2)", "-|stopped"},
      {"the name in a value, then the member", R"("a":"SessionHandle","b":2,"SessionHandle":"late")",
       "SessionHandle=late|stopped"},
      {"the name in values before and after the member",
       R"("a":"SessionHandle","SessionID":"mid","c":"sessionid","d":[1,2])", "SessionID=mid|stopped"},
      {"an escape of a letter after the name in a value", R"("a":"SessionID","b":"\u0041","c":2)", "-|stopped"},
  };
  for (const TCase& c : cases) {
    const std::string text = "{\"pad\":\"" + std::string(5000, ' ') + "\"," + c.Members + "}";
    TJSONScan scan(text);
    std::string found = "-", name;
    bool inSession = false, stopped = false;
    scan.Walk([&](TJSONScan::TToken token) {
      std::string t;
      if (inSession) {
        found = name + "=" + (token == TJSONScan::jtString && scan.Text(t) ? t : "!");
        return false;
      }
      if (token == TJSONScan::jtName && scan.Depth() == 1 && scan.Text(t) && (t.size() == 13 || t.size() == 9)) {
        std::string lower = t;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower == "sessionhandle" || lower == "sessionid") {
          inSession = true;
          name = t;
          return true;
        }
      }
      if (scan.NoneCanFollow({"SessionHandle", "SessionID"})) {
        stopped = true;
        return false;
      }
      return true;
    });
    // The walk stops at the session's value too.
    if (found != "-") stopped = true;
    EXPECT_EQ(found + (stopped ? "|stopped" : "|end"), c.Expected) << c.Name;
  }
}

// A long string with what ends its run of plain characters (a quote, an escape, a control
// character, or nothing but bytes of 0x80 and above) at each place around the widths the
// run is searched by: the walk ends where the parse does, and gives the same text.
TEST(OutsideTextScanTest, TheJSONWalkOfLongStringsEndsWhereTheParseDoes) {
  const std::vector<std::string> stops = {"\"", "\\n", "\\u0041", std::string(1, '\x01'), std::string(1, '\0'), "\xff"};
  int checked = 0;
  for (size_t length : {size_t{63}, size_t{64}, size_t{65}, size_t{100}, size_t{200}})
    for (size_t at : {size_t{0}, size_t{15}, size_t{16}, size_t{17}, size_t{31}, size_t{32}, size_t{47}, size_t{48},
                      size_t{63}, size_t{80}, size_t{95}, size_t{96}, size_t{150}})
      for (const std::string& stop : stops) {
        if (at >= length) continue;
        std::string value(length, 'Q');
        value.replace(at, 1, stop);
        const std::string text = "{\"a\":\"" + value + "\",\"b\":1}";
        const std::unique_ptr<TJSONValue> parsed = JSON::ParseValue(text);
        TJSONScan scan(text);
        std::string walked = "-";
        const TJSONScan::TToken last = scan.Walk([&](TJSONScan::TToken token) {
          if (token == TJSONScan::jtString && !scan.Text(walked)) walked = "!";
          return true;
        });
        ASSERT_EQ(last == TJSONScan::jtEnd, parsed != nullptr) << length << " " << at << " " << int(stop[0]);
        ++checked;
        if (!parsed) continue;
        EXPECT_EQ(walked, JSONObjectToString(parsed->AsObject(), "a")) << length << " " << at;
      }
  EXPECT_GT(checked, 200);
}

// A raw control character (0x00 to 0x1F) in a string fails the parse and the walk alike,
// wherever it stands in a name or a value, whatever precedes it: a body is taken or refused
// by what it holds, never by where its session stands.
TEST(OutsideTextScanTest, RawControlCharactersFailTheParseAndTheWalkWhereverTheyStand) {
  int checked = 0;
  for (int byte = 0; byte < 0x20; ++byte)
    for (size_t length : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{40}, size_t{64}, size_t{100}})
      for (size_t at = 0; at < length; at += at < 40 ? 1 : 7)
        for (const bool inName : {false, true}) {
          std::string text(length, 'a');
          text[at] = static_cast<char>(byte);
          text = inName ? "{\"SessionHandle\":\"local\",\"" + text + "\":1}"
                        : "{\"SessionHandle\":\"local\",\"a\":\"" + text + "\"}";
          ASSERT_EQ(JSON::ParseValue(text), nullptr) << "byte " << byte << " at " << at << " of " << length;
          ASSERT_NE(JSONWalk(text).find(":bad:"), std::string::npos) << "byte " << byte << " at " << at;
          ++checked;
        }
  EXPECT_GT(checked, 10000);
  // Escaped, each stands for its character.
  const std::unique_ptr<TJSONObject> escaped = JSON::Parse("{\"a\":\"" + std::string(20, 'a') + "\\u001A\\u001f\"}");
  ASSERT_NE(escaped, nullptr);
  EXPECT_EQ(JSONObjectToString(*escaped, "a"), std::string(20, 'a') + "\x1A\x1F");
}

// The run of a string's characters that the wider vectors find is the one a byte at a time
// finds, for every byte at every place of texts of every length around the vectors' widths.
TEST(OutsideTextScanTest, ThePlainRunOfTheVectorsIsThePortableOne) {
  for (size_t length = 0; length <= 130; ++length)
    for (size_t at = 0; at <= length; ++at)
      for (int byte = 0; byte < 256; ++byte) {
        std::string text(length + 1, 'x');
        text[at] = static_cast<char>(byte);
        ASSERT_EQ(jsonreader::PlainRunLength(text.data(), length), jsonreader::PlainRunLengthPortable(text.data(), length))
            << "byte " << byte << " at " << at << " of " << length;
        ASSERT_EQ(jsonreader::PlainRun(text.data(), length), jsonreader::PlainRunLengthPortable(text.data(), length))
            << "byte " << byte << " at " << at << " of " << length;
      }
}

// A member named "SessionID" followed by a long value, the name standing at each place around
// the borders of the blocks the look at the rest of the text goes back by, and beyond them:
// the walk finds it wherever it stands, and stops after a name in a value at such a place.
TEST(OutsideTextScanTest, TheJSONWalkFindsALateNameWhereverItStandsFromTheEnd) {
  auto walk = [](const std::string& AText) {
    TJSONScan scan(AText);
    std::string found = "-", t;
    bool inSession = false, stopped = false;
    const TJSONScan::TToken last = scan.Walk([&](TJSONScan::TToken token) {
      if (inSession) {
        found = token == TJSONScan::jtString && scan.Text(t) ? t : "!";
        stopped = true;
        return false;
      }
      if (token == TJSONScan::jtName && scan.Depth() == 1 && scan.Text(t) && t == "SessionID") return inSession = true;
      if (scan.NoneCanFollow({"SessionHandle", "SessionID"})) return !(stopped = true);
      return true;
    });
    return found + (stopped ? "|stopped" : last == TJSONScan::jtEnd ? "|end" : "|bad");
  };
  for (size_t tail : {size_t{0}, size_t{16370}, size_t{16375}, size_t{16378}, size_t{16381}, size_t{16384},
                      size_t{16390}, size_t{32760}, size_t{32765}, size_t{40000}}) {
    const std::string head = "{\"pad\":\"" + std::string(5000, ' ') + "\",";
    const std::string rest = "\",\"z\":\"" + std::string(tail, 'Q') + "\"}";
    EXPECT_EQ(walk(head + "\"SessionID\":\"v" + rest), "v|stopped") << tail;
    EXPECT_EQ(walk(head + "\"a\":\"SessionID" + rest), "-|stopped") << tail;
    EXPECT_EQ(walk(head + "\"a\":\"no name" + rest), "-|stopped") << tail;
  }
}

// The walk to the first start tag of either name: found by its name without a prefix, only
// where the walk would meet it, and the walk ends where neither name stands further on.
TEST(OutsideTextScanTest, TheWalkToANamedTagStopsWhereNoneCanFollow) {
  struct TCase {
    std::string Name;
    std::string Text;
    std::string Expected;  // the name, depth and text met; "-" when none; then "|" and
                           // whether the walk goes on after a miss
  };
  const std::vector<TCase> cases = {
      {"a prefix", "<s:E><h:SessionID>a</h:SessionID></s:E>", "h:SessionID/1/a"},
      {"names that only end or start alike", "<E><MySessionHandle/><SessionHandleX/><SessionHandle>b</SessionHandle></E>",
       "SessionHandle/1/b"},
      {"the other name first", "<SessionID>1</SessionID><SessionHandle>2</SessionHandle>", "SessionID/0/1"},
      {"a name in a text before the other's tag", "<a>SessionHandle</a><SessionID>i</SessionID>", "SessionID/0/i"},
      {"a name in a text before its own tag", "<a>SessionID</a><b><SessionID>i</SessionID></b>", "SessionID/1/i"},
      {"names in texts only", "<a>SessionHandle</a><b>SessionID</b><c/>", "-|ended"},
      {"names in a comment only", "<a><!-- <SessionID>x</SessionID> --></a><c/>", "-|ended"},
      {"no name at all", "<a><b/></a><c/>", "-|ended"},
      {"a malformed tag before it", "<a><b></a><SessionHandle>x</SessionHandle>", "-|ended"},
  };
  // The names are looked for many characters at a time: a name (standing once) at each place
  // in and after the first few such runs.
  std::vector<TCase> all = cases;
  for (size_t k = 0; k < 200; ++k)
    all.push_back({"a name after " + std::to_string(k) + " characters",
                   "<a>" + Repeat("Se", k / 2) + std::string(k % 2, 'S') + "</a><p:SessionHandle/>", "p:SessionHandle/0/!"});
  // Near the start the walk looks for no name: each case also stands after a long element.
  const std::string far = "<far>" + std::string(5000, ' ') + "</far>";
  for (const TCase& c : all) {
    for (const std::string& before : {std::string(), far}) {
      const std::string text = before + c.Text;
      TXMLElementScan scan(text);
      std::string met = "-";
      if (scan.NextStartTag({"SessionHandle", "SessionID"})) {
        std::string session;
        met = std::string(scan.Name()) + "/" + std::to_string(scan.Depth()) + "/" +
              (scan.ReadText(16, session) ? session : "!");
      } else {
        met += scan.Next() ? "|goes on" : "|ended";
      }
      EXPECT_EQ(met, c.Expected) << c.Name << (before.empty() ? "" : ", after a long element");
    }
  }
}

}  // namespace quarn
