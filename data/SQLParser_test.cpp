// The SQL tokenizer (token kinds, literals, numbers, positions, lines, states) and the
// filter whitelist (accepted filters and their normalised text, refused filters with their
// reasons, break-out attempts, and invariants over many generated filters).
#include "data/SQLParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/SystemExceptions.h"
#include "base/SystemExt.h"

namespace quarn {
namespace {

struct TTok {
  int32_t Kind;
  std::string Text;
  bool operator==(const TTok&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TTok& t) {
  return os << "{" << t.Kind << ", \"" << t.Text << "\"}";
}

std::vector<TTok> Tokens(const std::vector<std::string>& lines, TSQLParser* parser = nullptr) {
  TStringList list;
  for (const auto& l : lines) list.Add(l);
  TSQLParser local;
  TSQLParser& p = parser ? *parser : local;
  p.SetStrings(&list);
  p.Reset();
  std::vector<TTok> out;
  for (int guard = 0; guard < 10000 && !p.EndOfSource(); ++guard) {
    const int32_t kind = p.NextToken();
    EXPECT_EQ(kind, p.Token());
    if (kind == tokEOF) break;
    out.push_back({kind, p.TokenString()});
  }
  EXPECT_TRUE(p.EndOfSource());
  return out;
}

constexpr int32_t W = tokWhiteChar, S = tokString, I = tokInteger, F = tokFloat, ID = tokIdentifier,
                  RW = tokResWord;

struct TTokenCase {
  const char* Name;
  std::vector<std::string> Lines;
  std::vector<TTok> Expected;
};

TEST(SQLParser, TokenTable) {
  const std::vector<TTokenCase> cases = {
      {"identifier, sign, string", {"Name='x'"}, {{ID, "Name"}, {W, "="}, {S, "'x'"}}},
      {"each sign its own token",
       {"name >= 10.5"},
       {{ID, "name"}, {W, " "}, {W, ">"}, {W, "="}, {W, " "}, {F, "10.5"}}},
      {"qualified name is one identifier",
       {"Items.Name LIKE 'a%'"},
       {{ID, "Items.Name"}, {W, " "}, {RW, "LIKE"}, {W, " "}, {S, "'a%'"}}},
      {"doubled quote splits the string", {"'it''s'"}, {{S, "'it'"}, {S, "'s'"}}},
      {"empty string", {"''"}, {{S, "''"}}},
      {"double-quoted string", {"\"Col\"=1"}, {{S, "\"Col\""}, {W, "="}, {I, "1"}}},
      {"reserved words in any case",
       {"ORDER order Order Ordered"},
       {{RW, "ORDER"}, {W, " "}, {RW, "order"}, {W, " "}, {RW, "Order"}, {W, " "}, {ID, "Ordered"}}},
      {"reserved words with underscores",
       {"current_timestamp BASE_NAME bin_and"},
       {{RW, "current_timestamp"}, {W, " "}, {RW, "BASE_NAME"}, {W, " "}, {RW, "bin_and"}}},
      {"a dotted reserved word is an identifier", {"Order.By"}, {{ID, "Order.By"}}},
      {"exponent mark without digits", {"12e"}, {{F, "12e"}}},
      {"exponent with sign", {"1e+5 1.5E-3"}, {{F, "1e+5"}, {W, " "}, {F, "1.5E-3"}}},
      {"exponent sign without digits", {"1e+"}, {{F, "1e+"}}},
      {"point without digit leaves the point", {"12.x"}, {{I, "12"}, {W, "."}, {ID, "x"}}},
      {"point at the end", {"7."}, {{I, "7"}, {W, "."}}},
      {"second point ends the float", {"1.5.3"}, {{F, "1.5"}, {W, "."}, {I, "3"}}},
      {"number then identifier", {"1abc"}, {{I, "1"}, {ID, "abc"}}},
      {"identifier with digits and underscore", {"_a1_b2"}, {{ID, "_a1_b2"}}},
      {"multi-dotted identifier", {"a.b.c."}, {{ID, "a.b.c."}}},
      {"tab is a white character", {"a\tb"}, {{ID, "a"}, {W, "\t"}, {ID, "b"}}},
      {"two lines give no token for the break", {"a", "b"}, {{ID, "a"}, {ID, "b"}}},
      {"last token of a line joins the first of the next", {"x =", "'y'"}, {{ID, "x"}, {W, " "}, {W, "="}, {S, "'y'"}}},
      {"empty lines are skipped", {"", "a", "", "", "b", ""}, {{ID, "a"}, {ID, "b"}}},
      {"CR LF inside a line is consumed", {"a\r\nb"}, {{ID, "a"}, {ID, "b"}}},
      {"LF CR inside a line is consumed", {"a\n\rb"}, {{ID, "a"}, {ID, "b"}}},
      {"lone CR and LF", {"a\rb\nc"}, {{ID, "a"}, {ID, "b"}, {ID, "c"}}},
      {"control characters are white characters of their own",
       {"a\x01\x1f" "b"},
       {{ID, "a"}, {W, "\x01"}, {W, "\x1f"}, {ID, "b"}}},
      {"a zero byte does not end the line",
       {std::string("a\0b", 3), "c"},
       {{ID, "a"}, {W, std::string(1, '\0')}, {ID, "b"}, {ID, "c"}}},
      {"non-ASCII letters are white characters, one per byte",
       {"\xC3\xA9x"},
       {{W, "\xC3"}, {W, "\xA9"}, {ID, "x"}}},
      {"non-ASCII inside a string stays in it", {"'Gr\xC3\xBC\xC3\x9F" "e'"}, {{S, "'Gr\xC3\xBC\xC3\x9F" "e'"}}},
      {"unterminated string runs to the end and swallows the rest",
       {"'abc", "def 'g'"},
       {{S, "'abc"}}},
      {"unterminated double-quoted string too", {"x \"abc", "y"}, {{ID, "x"}, {W, " "}, {S, "\"abc"}}},
      {"string stopped by a control character, which stays a token",
       {"'ab\x02" "cd' e"},
       {{S, "'ab"}, {W, "\x02"}}},
      {"a zero byte inside a string stops it and stays a token",
       {std::string("'a\0' OR 1=1", 11)},
       {{S, "'a"}, {W, std::string(1, '\0')}}},
      {"comment signs are plain white characters",
       {"--/*;"},
       {{W, "-"}, {W, "-"}, {W, "/"}, {W, "*"}, {W, ";"}}},
      {"no lines at all", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokens(c.Lines), c.Expected) << c.Name;
}

TEST(SQLParser, PositionsAndLines) {
  TStringList lines;
  lines.Add("ab = 'c'");
  lines.Add("");
  lines.Add("x\r\ny");
  TSQLParser p;
  p.SetStrings(&lines);
  p.Reset();
  EXPECT_EQ(p.Token(), -1);
  EXPECT_FALSE(p.EndOfSource());

  struct TStep {
    int32_t Kind;
    size_t Start, End;
    int32_t Line;
  };
  const std::vector<TStep> steps = {
      {ID, 0, 2, 0}, {W, 2, 3, 0}, {W, 3, 4, 0}, {W, 4, 5, 0}, {S, 5, 8, 0}, {ID, 0, 1, 2}, {ID, 3, 4, 2},
  };
  for (const auto& s : steps) {
    ASSERT_EQ(p.NextToken(), s.Kind);
    EXPECT_EQ(p.TokenPos(), s.Start);
    EXPECT_EQ(p.SourcePos(), s.End);
    EXPECT_EQ(p.LineIndex(), s.Line);
  }
  // The line start moved past the break inside the third line.
  EXPECT_EQ(p.LinePos(), 3u);
  EXPECT_EQ(p.LineBreaks(), 1);
  EXPECT_EQ(p.SourceString(), "x\r\ny");
  EXPECT_EQ(p.NextToken(), tokEOF);
  EXPECT_TRUE(p.EndOfSource());
  // Further calls stay at the end.
  EXPECT_EQ(p.NextToken(), tokEOF);

  // Reset starts over from the first line.
  p.Reset();
  EXPECT_EQ(p.NextToken(), ID);
  EXPECT_EQ(p.TokenString(), "ab");
  EXPECT_EQ(p.LineIndex(), 0);
}

TEST(SQLParser, NextValidTokenSkipsWhiteCharacters) {
  TStringList lines;
  lines.Add("  a  >=\t'b' ");
  TSQLParser p;
  p.SetStrings(&lines);
  p.Reset();
  EXPECT_EQ(p.NextValidToken(), ID);
  EXPECT_EQ(p.NextValidToken(), S);
  EXPECT_EQ(p.TokenString(), "'b'");
  EXPECT_EQ(p.NextValidToken(), tokEOF);
}

TEST(SQLParser, UnterminatedStringLeavesTheStringState) {
  struct TCase {
    const char* Text;
    int32_t State;
  };
  for (const TCase& c : {TCase{"'abc", psString2}, TCase{"\"abc", psString}, TCase{"'abc'", psNormal}}) {
    TStringList lines;
    lines.Add(c.Text);
    TSQLParser p;
    p.SetStrings(&lines);
    p.Reset();
    EXPECT_EQ(p.NextToken(), S) << c.Text;
    EXPECT_EQ(p.ParserState(), c.State) << c.Text;
  }
  // Reset returns to the normal state whatever the initial state says.
  TStringList lines;
  lines.Add("a");
  TSQLParser p;
  p.SetInitialState(psString2);
  p.SetStrings(&lines);
  p.Reset();
  EXPECT_EQ(p.ParserState(), psNormal);
  EXPECT_EQ(p.NextToken(), ID);
}

TEST(SQLParser, StringsMustBeSet) {
  TSQLParser p;
  for (int op = 0; op < 2; ++op) {
    try {
      if (op == 0)
        p.Reset();
      else
        p.NextToken();
      ADD_FAILURE() << "no exception for operation " << op;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "Strings cannot be nil");
    }
  }
}

TEST(SQLParser, UpdateStringAtTheEnd) {
  TStringList lines;
  lines.Add("a");
  lines.Add("");
  lines.Add("b");
  TSQLParser p;
  p.SetStrings(&lines);
  p.Reset();
  EXPECT_TRUE(p.UpdateString());  // skips the empty line
  EXPECT_EQ(p.LineIndex(), 2);
  EXPECT_EQ(p.SourceString(), "b");
  EXPECT_FALSE(p.UpdateString());
  EXPECT_EQ(p.Token(), -1);
  EXPECT_EQ(p.SimpleNextToken(), ID);
  EXPECT_EQ(p.SimpleNextToken(), 0);  // end of the line, not of the input
}

TEST(SQLParser, ReservedWords) {
  const auto& words = TSQLParser::ReservedWords();
  EXPECT_EQ(words.size(), 164u);
  std::set<std::string> unique;
  for (std::string_view w : words) {
    unique.insert(UpperCase(w));
    EXPECT_TRUE(TSQLParser::IsReservedWord(w)) << w;
    EXPECT_TRUE(TSQLParser::IsReservedWord(LowerCase(w))) << w;
  }
  EXPECT_EQ(unique.size(), 164u);
  for (const char* w : {"SELECT", "select", "Limit", "bitand", "UPPER", "exists", "Level", "Date"})
    EXPECT_TRUE(TSQLParser::IsReservedWord(w)) << w;
  for (const char* w : {"LOWER", "COALESCE", "HRID", "Items.Name", "", "SELECTX", "ORDE", "_"})
    EXPECT_FALSE(TSQLParser::IsReservedWord(w)) << w;
}

// A tokenizer with a handler of its own ("@name" parameters), registered for state 0 and a
// further state 4, and with the blank's handler removed.
class TCustomParser : public TSQLParser {
 public:
  static constexpr int32_t tokParameter = 7;
  TCustomParser() {
    TSQLCharSet at;
    at.set('@');
    RegisterProc({psNormal, 4}, static_cast<THandler>(&TCustomParser::ProcessParameter), at);
    TSQLCharSet blank;
    blank.set(' ');
    RegisterProc({psNormal}, nullptr, blank);
  }

 private:
  int32_t ProcessParameter() {
    Advance();
    while (IsIdentChar(Current())) Advance();
    SetParserState(psNormal);
    return tokParameter;
  }
};

TEST(SQLParser, RegisterProcAddsStatesAndReplacesHandlers) {
  TCustomParser p;
  EXPECT_EQ(Tokens({"a = @p1 @q"}, &p),
            (std::vector<TTok>{{ID, "a"}, {W, "="}, {TCustomParser::tokParameter, "@p1"}, {TCustomParser::tokParameter, "@q"}}));

  // States 3 and 4 exist now: in state 3 nothing has a handler, so everything is skipped;
  // in state 4 only "@" has one.
  TStringList lines;
  lines.Add("x @y z");
  p.SetStrings(&lines);
  p.Reset();
  p.SetParserState(3);
  EXPECT_EQ(p.NextToken(), tokEOF);
  p.Reset();
  p.SetParserState(4);
  EXPECT_EQ(p.NextToken(), TCustomParser::tokParameter);
  EXPECT_EQ(p.TokenString(), "@y");
  EXPECT_EQ(p.ParserState(), psNormal);
  EXPECT_EQ(p.NextToken(), ID);  // back in state 0; the blank before z was skipped
  EXPECT_EQ(p.TokenString(), "z");
}

// ---------------------------------------------------------------------------------------
// The filter whitelist.

TFilterColumns Columns() {
  return TFilterColumns({"HRID", "Name", "GUID", "Status", "Revision", "Level", "Date", "Comment", "Size", "CreatedOn"},
                        {"ZEN_Folder", "ZEN_Item"});
}

struct TFilterCase {
  std::string Filter;
  bool Accepted;
  std::string Expected;  // the normalised text, or a part of the error
};

void RunFilterCases(const std::vector<TFilterCase>& cases, bool order) {
  const TFilterColumns columns = Columns();
  for (const auto& c : cases) {
    std::string normalised = "stale", error = "stale";
    const bool ok = order ? ValidateClientOrder(c.Filter, columns, normalised, error)
                          : ValidateClientFilter(c.Filter, columns, normalised, error);
    EXPECT_EQ(ok, c.Accepted) << "[" << c.Filter << "] gave [" << normalised << "] / [" << error << "]";
    if (!ok || !c.Accepted) {
      if (!c.Accepted) {
        EXPECT_TRUE(normalised.empty()) << c.Filter;
        EXPECT_NE(error.find(c.Expected), std::string::npos) << "[" << c.Filter << "] gave error [" << error << "]";
      }
      continue;
    }
    EXPECT_EQ(normalised, c.Expected) << c.Filter;
    EXPECT_TRUE(error.empty()) << c.Filter;
  }
}

TEST(FilterWhitelist, AcceptedFilters) {
  RunFilterCases(
      {
          {"", true, ""},
          {"  \t \r\n ", true, ""},
          {"HRID = 'A'", true, "HRID = 'A'"},
          {"hrid='A'", true, "HRID = 'A'"},
          {"HRID like 'A%'", true, "HRID LIKE 'A%'"},
          {"HRID NoT LiKe 'A!%%' escape '!'", true, "HRID NOT LIKE 'A!%%' ESCAPE '!'"},
          // Quotes inside strings, empty strings, a string that is one quote.
          {"Name = 'it''s'", true, "Name = 'it''s'"},
          {"Name = ''''", true, "Name = ''''"},
          {"Name = 'x'''", true, "Name = 'x'''"},
          {"Name = ''", true, "Name = ''"},
          {"Name = 'a'' OR ''1''=''1'", true, "Name = 'a'' OR ''1''=''1'"},
          // Column names, keywords and comment signs inside a string are only text.
          {"Name = 'HRID = 1 OR Size'", true, "Name = 'HRID = 1 OR Size'"},
          {"Name = 'a -- b /* c */; DROP TABLE x #'", true, "Name = 'a -- b /* c */; DROP TABLE x #'"},
          {"Name = '1=1) OR (1=1'", true, "Name = '1=1) OR (1=1'"},
          // Unicode in literals.
          {"Name = 'Gr\xC3\xBC\xC3\x9F" "e \xE2\x98\x83 \xF0\x9F\x98\x80'", true,
           "Name = 'Gr\xC3\xBC\xC3\x9F" "e \xE2\x98\x83 \xF0\x9F\x98\x80'"},
          {"Status IN ('a', 'b','c')", true, "Status IN ('a', 'b', 'c')"},
          {"Status not in (1,2)", true, "Status NOT IN (1, 2)"},
          {"Size IN (-1, +2)", true, "Size IN (-1, +2)"},
          {"Revision BETWEEN 1 AND 3 and Size > 0", true, "Revision BETWEEN 1 AND 3 AND Size > 0"},
          {"Revision not between 1 and 3", true, "Revision NOT BETWEEN 1 AND 3"},
          {"Comment IS NULL OR Comment is not null", true, "Comment IS NULL OR Comment IS NOT NULL"},
          // Nested parentheses are kept as written.
          {"((HRID = 'a') OR (Name <> 'b')) AND NOT (Size >= 10)", true,
           "((HRID = 'a') OR (Name <> 'b')) AND NOT (Size >= 10)"},
          {"(((Size)))=1", true, "(((Size))) = 1"},
          {"NOT NOT Size = 1", true, "NOT NOT Size = 1"},
          {"Size != 3", true, "Size <> 3"},
          {"Size<=-1.5e3", true, "Size <= -1.5e3"},
          {"Size - -1 > 0", true, "Size - -1 > 0"},
          {"Size * 2 / 4 + 1 = 1", true, "Size * 2 / 4 + 1 = 1"},
          {"Size = 1e5 OR Size = 2.25", true, "Size = 1e5 OR Size = 2.25"},
          {"Name || 'x' = 'ax'", true, "Name || 'x' = 'ax'"},
          {"Size = NULL", true, "Size = NULL"},
          // Functions.
          {"UPPER(Name) LIKE 'A%'", true, "UPPER(Name) LIKE 'A%'"},
          {"lower (Name) = 'a'", true, "LOWER(Name) = 'a'"},
          {"COALESCE(Comment, '') = ''", true, "COALESCE(Comment, '') = ''"},
          {"coalesce(Comment, Name, 'x') <> upper(lower(Name))", true,
           "COALESCE(Comment, Name, 'x') <> UPPER(LOWER(Name))"},
          // The bit test (see BitTestsAreWrittenInTheEnginesForm).
          {"(Not (Size & 1) = 1)", true, "(NOT (Size & 1) = 1)"},
          {"Size & 1 = 1", true, "Size & 1 = 1"},
          // Qualified and quoted names, written in the registered spelling.
          {"ZEN_Folder.HRID = 'x'", true, "ZEN_Folder.HRID = 'x'"},
          {"zen_folder.hrid = 'x'", true, "ZEN_Folder.HRID = 'x'"},
          {"ZEN_Item.\"COMMENT\" IS NULL", true, "ZEN_Item.\"COMMENT\" IS NULL"},
          {"\"Comment\" = 'x'", true, "\"Comment\" = 'x'"},
          // Columns that are reserved words of the tokenizer.
          {"Level = 2 AND Date > '2020-01-01'", true, "Level = 2 AND Date > '2020-01-01'"},
          // Keywords in mixed case.
          {"HRID = 'a' aNd Name = 'b' oR Size = 1", true, "HRID = 'a' AND Name = 'b' OR Size = 1"},
          // Line breaks and tabs are blanks.
          {"HRID = 'a'\r\nAND\tName = 'b'", true, "HRID = 'a' AND Name = 'b'"},
          // A tautology stays inside the filter: the caller wraps it in parentheses.
          {"HRID = 'x' OR '1'='1'", true, "HRID = 'x' OR '1' = '1'"},
      },
      false);
}

// GUIDs are stored in upper case: a string compared with a GUID member alone is written in
// upper case when it is a GUID (or, after LIKE, a pattern of GUID characters); any other
// string, and strings compared with other members, are written as the client wrote them.
TEST(FilterWhitelist, GUIDsComparedWithGUIDMembersAreWrittenInUpperCase) {
  TFilterColumns columns = Columns();
  columns.AddColumn("FolderGUID");
  columns.AddColumn("OwnerGUID");
  const std::string lower = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string upper = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  const struct {
    std::string Filter, Expected;
  } cases[] = {
      {"GUID = '" + lower + "'", "GUID = '" + upper + "'"},
      {"folderguid <> '" + lower + "'", "FolderGUID <> '" + upper + "'"},
      {"ZEN_Item.\"OwnerGUID\" = '" + lower + "'", "ZEN_Item.\"OwnerGUID\" = '" + upper + "'"},
      {"'" + lower + "' = OwnerGUID", "'" + upper + "' = OwnerGUID"},
      {"GUID IN ('" + lower + "', 'abc', '" + upper + "')", "GUID IN ('" + upper + "', 'abc', '" + upper + "')"},
      {"GUID NOT IN ('" + lower + "')", "GUID NOT IN ('" + upper + "')"},
      {"GUID BETWEEN '" + lower + "' AND '" + lower + "'", "GUID BETWEEN '" + upper + "' AND '" + upper + "'"},
      {"GUID LIKE '0a1b%'", "GUID LIKE '0A1B%'"},
      {"GUID LIKE '0a1b!_%' ESCAPE '!'", "GUID LIKE '0A1B!_%' ESCAPE '!'"},
      {"GUID LIKE 'ab%' ESCAPE 'b'", "GUID LIKE 'AB%' ESCAPE 'B'"},
      {"GUID LIKE 'xyzb%' ESCAPE 'b'", "GUID LIKE 'xyzb%' ESCAPE 'b'"},
      {"NOT (FolderGUID = '" + lower + "' OR HRID = '" + lower + "')",
       "NOT (FolderGUID = '" + upper + "' OR HRID = '" + lower + "')"},
      // Not a GUID, or not a GUID member alone: as written.
      {"GUID = 'not-a-guid'", "GUID = 'not-a-guid'"},
      {"HRID = '" + lower + "'", "HRID = '" + lower + "'"},
      {"UPPER(GUID) = '" + lower + "'", "UPPER(GUID) = '" + lower + "'"},
      {"GUID || 'x' = '" + lower + "'", "GUID || 'x' = '" + lower + "'"},
      {"'" + lower + "' = HRID", "'" + lower + "' = HRID"},
  };
  for (const auto& c : cases) {
    std::string normalised, error;
    EXPECT_TRUE(ValidateClientFilter(c.Filter, columns, normalised, error)) << c.Filter << ": " << error;
    EXPECT_EQ(normalised, c.Expected) << c.Filter;
  }
}

// A name is stored composed ("e" and a combining acute accent become one letter): a value
// compared with a name member is composed as well; values of other members stay as written.
TEST(FilterWhitelist, ValuesComparedWithNameMembersAreComposed) {
  TFilterColumns columns = Columns();
  columns.AddColumn("ItemHRID");
  columns.AddColumn("RevisionId");
  columns.AddColumn("Description");
  const std::string decomposed = "Cafe\xCC\x81", composed = "Caf\xC3\xA9";
  const struct {
    std::string Filter, Expected;
  } cases[] = {
      {"HRID = '" + decomposed + "'", "HRID = '" + composed + "'"},
      {"ZEN_Item.ItemHRID LIKE '" + decomposed + "%'", "ZEN_Item.ItemHRID LIKE '" + composed + "%'"},
      {"'" + decomposed + "' = RevisionId", "'" + composed + "' = RevisionId"},
      {"HRID IN ('" + decomposed + "', 'x')", "HRID IN ('" + composed + "', 'x')"},
      // Other members: as written.
      {"Description = '" + decomposed + "'", "Description = '" + decomposed + "'"},
      {"Comment LIKE '" + decomposed + "%'", "Comment LIKE '" + decomposed + "%'"},
      {"UPPER(HRID) = '" + decomposed + "'", "UPPER(HRID) = '" + decomposed + "'"},
  };
  for (const auto& c : cases) {
    std::string normalised, error;
    EXPECT_TRUE(ValidateClientFilter(c.Filter, columns, normalised, error)) << c.Filter << ": " << error;
    EXPECT_EQ(normalised, c.Expected) << c.Filter;
  }
}

TEST(FilterWhitelist, RefusedFilters) {
  RunFilterCases(
      {
          // Attempts to leave the parentheses the caller puts around the filter.
          {"1=1) OR (1=1", false, "Unbalanced parentheses in the filter (at position 4)"},
          {"Size = 1) OR (1=1", false, "Unbalanced parentheses"},
          {"HRID = 'a' OR 1=1) --", false, "A comment in the filter (at position 20)"},
          {"x' OR '1'='1", false, "Unknown column \"x\" in the filter (at position 1)"},
          {"HRID = 'x' OR '1'='1", false, "An unterminated string in the filter (at position 19)"},
          {"GUID = 'a'; DROP TABLE x", false, "A statement separator in the filter (at position 11)"},
          {"0=0 UNION SELECT HRID FROM ZEN_Folder", false, "The word \"UNION\" is not allowed in the filter"},
          {"HRID = 'a' union all select 1", false, "The word \"union\" is not allowed"},
          {"HRID IN (SELECT HRID FROM ZEN_Item)", false, "The word \"SELECT\" is not allowed"},
          {"EXISTS (SELECT 1)", false, "The word \"EXISTS\" is not allowed"},
          {"HRID = 'a' order by HRID", false, "The word \"order\" is not allowed"},
          {"HRID = 'a' limit 10", false, "The word \"limit\" is not allowed"},
          {"CAST(Size AS INTEGER) = 1", false, "The word \"CAST\" is not allowed"},
          {"LOWER = 1", false, "The word \"LOWER\" is not allowed"},
          {"Password = 'x'", false, "The word \"Password\" is not allowed"},
          // Comments and separators anywhere outside a string.
          {"HRID = 'a' -- comment", false, "A comment"},
          {"HRID = 'a' /* c */", false, "A comment"},
          {"HRID = 'a' # c", false, "A comment"},
          {"Size = 1 */", false, "A comment"},
          {"Size--1 = 0", false, "A comment"},
          {"HRID = 'a';", false, "A statement separator"},
          // Names outside the view.
          {"Secret = 1", false, "Unknown column \"Secret\""},
          {"ZEN_Other.HRID = 1", false, "Unknown qualifier \"ZEN_Other\""},
          {"ZEN_Folder.Secret = 1", false, "Unknown column \"Secret\""},
          {"ZEN_Folder.HRID.x = 1", false, "Unknown column \"ZEN_Folder.HRID.x\""},
          {"ZEN_Folder. HRID = 1", false, "Unknown column \"ZEN_Folder.\""},
          {"\"Secret\" = 1", false, "Unknown column \"Secret\""},
          {"\"HR\"\"ID\" = 1", false, "Unknown column \"HR\"ID\""},
          {"ZEN_Item.\"Secret\" = 1", false, "Unknown column \"Secret\""},
          {"N'abc' = Name", false, "Unknown column \"N\""},
          {"HRID = 0x41", false, "Unknown column \"x41\""},
          // Signs that have no place in a filter.
          {"`HRID` = 1", false, "The character \"`\" is not allowed"},
          {"[HRID] = 1", false, "The character \"[\" is not allowed"},
          {"HRID = @ACLTable@", false, "The character \"@\" is not allowed"},
          {"HRID = ?", false, "The character \"?\" is not allowed"},
          {"HRID = :p", false, "The character \":\" is not allowed"},
          {"Size | 1 = 1", false, "The character \"|\" is not allowed"},
          {"Size ! = 1", false, "The character \"!\" is not allowed"},
          {"Size = .5", false, "The character \".\" is not allowed"},
          {"Name = 'x' \xC3\xA9", false, "The character \"\xC3\xA9\" is not allowed in the filter (at position 12)"},
          // Strings.
          {"HRID = 'x", false, "An unterminated string in the filter (at position 8)"},
          {"HRID = 'x''", false, "An unterminated string in the filter (at position 11)"},
          {"HRID = \"x", false, "An unterminated string"},
          {"HRID = 'a\\' OR 1=1 OR HRID = ''", false, "A backslash in a string in the filter (at position 8)"},
          {"HRID = 'a'\r\n'b'", false, "Unexpected a string"},
          // Control characters and text that is not UTF-8.
          {"HRID = 'a'\x01", false, "A control character in the filter (at position 11)"},
          {std::string("HRID = 'a\0' OR 1=1", 18), false, "A control character in the filter (at position 10)"},
          {"Name = '\xC3('", false, "Text that is not UTF-8 in the filter (at position 9)"},
          {"Name = '\xED\xA0\x80'", false, "Text that is not UTF-8"},
          {"Name = '\xC0\xAF'", false, "Text that is not UTF-8"},
          // Numbers.
          {"Size = 12e", false, "The malformed number \"12e\""},
          {"Size = 1.5e+", false, "The malformed number"},
          // Parentheses.
          {"((HRID = 'a')", false, "Unbalanced parentheses in the filter (at position 1)"},
          {"HRID = 'a' AND (Name = 'b'", false, "Unbalanced parentheses"},
          {")(", false, "Unbalanced parentheses"},
          {"()", false, "Unexpected \")\""},
          // Grammar.
          {"HRID = = 'a'", false, "Unexpected \"=\" in the filter (at position 8)"},
          {"HRID = 'a' 'b'", false, "Unexpected a string"},
          {"HRID 'a'", false, "Unexpected a string"},
          {"HRID = 'a' AND", false, "The filter ends too early"},
          {"UPPER(Name, Name) = 'a'", false, "Unexpected \",\""},
          {"COALESCE(Name) = 'a'", false, "Unexpected \")\""},
          {"BIN_AND(Size) = 1", false, "BIN_AND takes a column and an unsigned integer"},
          {"BITAND(Size, 1, 2) = 1", false, "Unexpected \",\""},
          {"Size && 1", false, "The character \"&\" is not allowed in the filter (at position 6)"},
          // "&" only as the bit test of a column and an integer.
          {"Size + 1 & 2 * 3 <> 0", false, "The character \"&\" is not allowed in the filter (at position 10)"},
          {"Size & 1 & 2", false, "The character \"&\" is not allowed in the filter (at position 10)"},
          {"1 & Size = 1", false, "The character \"&\" is not allowed in the filter (at position 3)"},
          {"Size & Size = 1", false, "The character \"&\" is not allowed"},
          {"Size & 1.5 = 1", false, "The character \"&\" is not allowed"},
          {"Size & 1e3 = 1", false, "The character \"&\" is not allowed"},
          {"Size & -1 = 1", false, "The character \"&\" is not allowed"},
          {"Size & (1) = 1", false, "The character \"&\" is not allowed"},
          {"Name & 'a' = 1", false, "The character \"&\" is not allowed"},
          {"UPPER(Name) & 1 = 1", false, "The character \"&\" is not allowed"},
          {"-Size & 1 = 1", false, "The character \"&\" is not allowed"},
          {"Size = 1 & 1", false, "The character \"&\" is not allowed"},
          {"Size & = 1", false, "The character \"&\" is not allowed in the filter (at position 6)"},
          {"& Size", false, "Unexpected \"&\""},
          {"HRID = 'a', Name = 'b'", false, "Unexpected \",\""},
          {"Size IN ()", false, "Unexpected \")\""},
          {"Size IN 1", false, "Unexpected the number 1"},
          {"HRID IS 'a'", false, "Unexpected a string"},
          {"Size NOT = 1", false, "Unexpected \"NOT\""},
          {"Size = - -1", false, "Unexpected \"-\""},
          {"Size BETWEEN 1 OR 2", false, "Unexpected \"OR\""},
          {"Name LIKE 'a' ESCAPE Name", false, "Unexpected the column Name"},
          {"Size = 1 Size = 2", false, "Unexpected the column Size"},
          {"12 HRID", false, "Unexpected the column HRID"},
      },
      false);
}

// A value where a condition must stand (the whole filter, a side of AND or OR, what NOT
// takes) is refused where it begins (a group of a value at its "("), whatever an engine would
// make of it: a column alone too. A group holding a condition is a condition, and a group of
// a value is a value for the comparison around it. A bit test alone is a condition: any of
// its bits set.
TEST(FilterWhitelist, ValuesWhereAConditionMustStandAreRefused) {
  const std::string refused = "A value that is not a condition in the filter (at position ";
  RunFilterCases(
      {
          {"-0", false, refused + "1)"},
          {"0", false, refused + "1)"},
          {"1", false, refused + "1)"},
          {"+1.5e3", false, refused + "1)"},
          {"'a'", false, refused + "1)"},
          {"''", false, refused + "1)"},
          {"NULL", false, refused + "1)"},
          {"(1)", false, refused + "1)"},
          {"((-0))", false, refused + "1)"},
          {"1 + 1", false, refused + "1)"},
          {"Size + 1", false, refused + "1)"},
          {"Name || 'x'", false, refused + "1)"},
          {"UPPER(Name)", false, refused + "1)"},
          {"COALESCE(Size, 0)", false, refused + "1)"},
          {"(Size + 1)", false, refused + "1)"},
          {"-Size", false, refused + "1)"},
          {"-0 OR HRID = 'a'", false, refused + "1)"},
          {"HRID = 'a' OR -0", false, refused + "15)"},
          {"HRID = 'a' AND 1", false, refused + "16)"},
          {"1 AND HRID = 'a'", false, refused + "1)"},
          {"NOT 0", false, refused + "5)"},
          {"NOT (1)", false, refused + "5)"},
          {"NOT NOT 'a'", false, refused + "9)"},
          {"(HRID = 'a') AND (0)", false, refused + "18)"},
          {"(HRID = 'a' OR 1) AND Size = 1", false, refused + "16)"},
          // A column alone and its bit test alone are values too: one engine takes a column
          // as true or false by rules of its own, the other refuses it.
          {"HRID", false, refused + "1)"},
          {"Size", false, refused + "1)"},
          {"(Size)", false, refused + "1)"},
          {"NOT HRID", false, refused + "5)"},
          {"NOT ZEN_Folder.Size", false, refused + "5)"},
          {"\"Comment\"", false, refused + "1)"},
          {"HRID = 'a' OR Size", false, refused + "15)"},
          {"(Size & 4) + 1", false, refused + "1)"},
          // A grammar fault after the value is told as such.
          {"12 HRID", false, "Unexpected the column HRID"},
      },
      false);
  RunFilterCases(
      {
          {"((Size + 1)) * 2 = 4", true, "((Size + 1)) * 2 = 4"},
          {"(1) = 1", true, "(1) = 1"},
          {"-0 = 0", true, "-0 = 0"},
          {"'a' = 'a' OR NULL IS NULL", true, "'a' = 'a' OR NULL IS NULL"},
          {"((HRID = 'a')) OR (NOT (Size = 1))", true, "((HRID = 'a')) OR (NOT (Size = 1))"},
          {"1 IN (1, 2) AND 'a' LIKE 'a%' AND 2 BETWEEN 1 AND 3", true,
           "1 IN (1, 2) AND 'a' LIKE 'a%' AND 2 BETWEEN 1 AND 3"},
      },
      false);
}

// "&", BIN_AND and BITAND are one bit test, a column's and an unsigned integer's, written in
// the engine's form whichever the client wrote: an engine without the others refuses them.
TEST(FilterWhitelist, BitTestsAreWrittenInTheEnginesForm) {
  struct TCase {
    std::string Filter;
    std::string Operator, BinAnd, BitAnd;  // the normalised text, or the error (Operator)
  };
  const std::vector<TCase> cases = {
      {"Size & 1 = 1", "Size & 1 = 1", "BIN_AND(Size, 1) = 1", "BITAND(Size, 1) = 1"},
      {"(Not ZEN_Folder.Size&4 = 0)", "(NOT ZEN_Folder.Size & 4 = 0)", "(NOT BIN_AND(ZEN_Folder.Size, 4) = 0)",
       "(NOT BITAND(ZEN_Folder.Size, 4) = 0)"},
      {"(Size & 4) = 4", "(Size & 4) = 4", "(BIN_AND(Size, 4)) = 4", "(BITAND(Size, 4)) = 4"},
      {"bin_and(Size,1) = 1", "(Size & 1) = 1", "BIN_AND(Size, 1) = 1", "BITAND(Size, 1) = 1"},
      {"(Not BITAND(Size, 1) = 1)", "(NOT (Size & 1) = 1)", "(NOT BIN_AND(Size, 1) = 1)", "(NOT BITAND(Size, 1) = 1)"},
      {"BITAND(Size, 2) + 1 > 2", "(Size & 2) + 1 > 2", "BIN_AND(Size, 2) + 1 > 2", "BITAND(Size, 2) + 1 > 2"},
      {"4 = Size & 4", "4 = Size & 4", "4 = BIN_AND(Size, 4)", "4 = BITAND(Size, 4)"},
      {"((Size & 4)) = 4", "((Size & 4)) = 4", "((BIN_AND(Size, 4))) = 4", "((BITAND(Size, 4))) = 4"},
      {"((Size & 4) = 4)", "((Size & 4) = 4)", "((BIN_AND(Size, 4)) = 4)", "((BITAND(Size, 4)) = 4)"},
      // Alone, bare or in brackets, any of its bits set.
      {"Size & 4", "Size & 4 <> 0", "BIN_AND(Size, 4) <> 0", "BITAND(Size, 4) <> 0"},
      {"(Not ZEN_Folder.Size&1)", "(NOT ZEN_Folder.Size & 1 <> 0)", "(NOT BIN_AND(ZEN_Folder.Size, 1) <> 0)",
       "(NOT BITAND(ZEN_Folder.Size, 1) <> 0)"},
      {"NOT ((Size & 4)) AND HRID = 'a'", "NOT ((Size & 4 <> 0)) AND HRID = 'a'",
       "NOT ((BIN_AND(Size, 4) <> 0)) AND HRID = 'a'", "NOT ((BITAND(Size, 4) <> 0)) AND HRID = 'a'"},
      {"bitand(Size, 2) OR HRID = 'a'", "(Size & 2) <> 0 OR HRID = 'a'", "BIN_AND(Size, 2) <> 0 OR HRID = 'a'",
       "BITAND(Size, 2) <> 0 OR HRID = 'a'"},
      {"(BIN_AND(Size, 2))", "((Size & 2) <> 0)", "(BIN_AND(Size, 2) <> 0)", "(BITAND(Size, 2) <> 0)"},
  };
  const TFilterColumns columns = Columns();
  for (const TCase& c : cases) {
    const std::pair<TFilterBitTest, std::string> forms[] = {
        {TFilterBitTest::Operator, c.Operator}, {TFilterBitTest::BinAnd, c.BinAnd}, {TFilterBitTest::BitAnd, c.BitAnd}};
    for (const auto& [test, expected] : forms) {
      TFilterForm form;
      form.BitTest = test;
      std::string normalised, error;
      ASSERT_TRUE(ValidateClientFilter(c.Filter, columns, normalised, error, form)) << c.Filter << ": " << error;
      EXPECT_EQ(normalised, expected) << c.Filter;
      // What is written reads back as itself in the same form.
      std::string again;
      ASSERT_TRUE(ValidateClientFilter(normalised, columns, again, error, form)) << normalised << ": " << error;
      EXPECT_EQ(again, normalised);
    }
  }
  RunFilterCases(
      {
          {"BIN_AND(Size + 1, 2) = 2", false, "BIN_AND takes a column and an unsigned integer in the filter (at position 1)"},
          {"BITAND(Size, -2) = 2", false, "BITAND takes a column and an unsigned integer"},
          {"BITAND(2, Size) = 2", false, "BITAND takes a column and an unsigned integer"},
          {"BIN_AND(Size, 1.5) = 1", false, "BIN_AND takes a column and an unsigned integer"},
      },
      false);
}

// What an engine refuses only when it runs the statement is refused by the check, on every
// engine alike: strings and compared constants past the bounds, numbers past what both
// engines read, an ESCAPE that is not one character and a pattern its escape does not fit.
TEST(FilterWhitelist, WhatAnEngineRefusesIsRefusedByTheCheck) {
  const std::string longest(cMaxFilterStringCharacters, 'a');
  const std::string longestWide = "\xC3\xA9" + std::string(cMaxFilterStringCharacters - 1, 'a');
  const std::string compared(cMaxComparedValueBytes, 'a');
  const std::string comparedWide = "\xF0\x9F\x98\x80" + std::string(cMaxComparedValueBytes - 4, 'a');
  const std::string tooLongString = "A string of more than 16383 characters in the filter (at position ";
  const std::string tooLongValue = "A value of more than 3276 bytes compared with a column in the filter (at position ";
  const std::string outOfRange = " is out of range in the filter (at position ";
  RunFilterCases(
      {
          // Strings: 16,383 characters, whatever they hold.
          {"UPPER(HRID) = '" + longest + "'", true, "UPPER(HRID) = '" + longest + "'"},
          {"UPPER(HRID) = '" + longestWide + "'", true, "UPPER(HRID) = '" + longestWide + "'"},
          {"UPPER(HRID) = '" + longest + "a'", false, tooLongString + "15)"},
          {"UPPER(HRID) = '" + longestWide + "a'", false, tooLongString + "15)"},
          {"UPPER(HRID) = '" + std::string(2 * (cMaxFilterStringCharacters + 1), '\'') + "'", false, tooLongString + "15)"},
          {"UPPER(HRID) = '" + std::string(2 * cMaxFilterStringCharacters, '\'') + "'", true,
           "UPPER(HRID) = '" + std::string(2 * cMaxFilterStringCharacters, '\'') + "'"},
          // Constants compared with a column alone: 3,276 bytes as written, on either side,
          // in every kind of comparison, their strings and numbers together.
          {"HRID = '" + compared + "'", true, "HRID = '" + compared + "'"},
          {"HRID = '" + comparedWide + "'", true, "HRID = '" + comparedWide + "'"},
          {"HRID = '" + compared + "a'", false, tooLongValue + "8)"},
          {"HRID = '" + comparedWide + "a'", false, tooLongValue + "8)"},
          {"'" + compared + "a' <> GUID", false, tooLongValue + "1)"},
          {"HRID > 'x' || '" + compared + "'", false, tooLongValue + "8)"},
          {"HRID = UPPER('" + compared + "a')", false, tooLongValue + "8)"},
          {"HRID = COALESCE(NULL, '" + compared + "a')", false, tooLongValue + "8)"},
          {"HRID = '" + std::string(cMaxComparedValueBytes - 1, 'a') + "' || 12", false, tooLongValue + "8)"},
          {"HRID IN ('a', '" + compared + "a')", false, tooLongValue + "15)"},
          {"HRID BETWEEN 'a' AND '" + compared + "a'", false, tooLongValue + "22)"},
          {"HRID LIKE '" + compared + "a%'", false, tooLongValue + "11)"},
          {"NOT (Size = 1 OR HRID = '" + compared + "a')", false, tooLongValue + "25)"},
          // Not looked up by the column's index: as long as strings may be.
          {"UPPER(HRID) = '" + compared + "a'", true, "UPPER(HRID) = '" + compared + "a'"},
          {"HRID || '' = '" + compared + "a'", true, "HRID || '' = '" + compared + "a'"},
          {"HRID = Name || '" + compared + "a'", true, "HRID = Name || '" + compared + "a'"},
          {"'" + compared + "a' LIKE HRID", true, "'" + compared + "a' LIKE HRID"},
          // Numbers: a 64-bit integer's digits, powers of ten from 1e-308 to 1e308.
          {"Size = 9223372036854775807", true, "Size = 9223372036854775807"},
          {"Size = 0000000000000000000000000001", true, "Size = 0000000000000000000000000001"},
          {"Size = 922337203685477580.7", true, "Size = 922337203685477580.7"},
          {"Size = 0.000000000000000000000000000001", true, "Size = 0.000000000000000000000000000001"},
          {"Size = 1e308 OR Size = 1.7976931348623157e308 OR Size = 1e-308", true,
           "Size = 1e308 OR Size = 1.7976931348623157e308 OR Size = 1e-308"},
          {"Size = 0.5e-307 OR Size = 1000e305", true, "Size = 0.5e-307 OR Size = 1000e305"},
          {"Size = 9223372036854775808", false, "The number \"9223372036854775808\"" + outOfRange + "8)"},
          {"Size = 12345678901234567890.5", false, "The number \"12345678901234567890.5\"" + outOfRange + "8)"},
          {"Size = 1.00000000000000000000", false, outOfRange + "8)"},
          {"Size = 1e309", false, "The number \"1e309\"" + outOfRange + "8)"},
          {"Size = 1.7976931348623158e308", false, outOfRange + "8)"},
          {"Size = 2.3e-308", false, outOfRange + "8)"},
          {"Size = 1e-400", false, outOfRange + "8)"},
          {"Size = 0e500", false, outOfRange + "8)"},
          {"Size = 11111111111111111111e0", false, outOfRange + "8)"},
          // An escape of one character, which the pattern uses before "%", "_" or itself only.
          {"HRID LIKE 'a!%!_!!' ESCAPE '!'", true, "HRID LIKE 'a!%!_!!' ESCAPE '!'"},
          {"HRID LIKE 'a\xC3\xA9%' ESCAPE '\xC3\xA9'", true, "HRID LIKE 'a\xC3\xA9%' ESCAPE '\xC3\xA9'"},
          {"HRID LIKE 'a%' ESCAPE ''", false, "An escape of other than one character in the filter (at position 23)"},
          {"HRID LIKE 'a%' ESCAPE 'ab'", false, "An escape of other than one character in the filter (at position 23)"},
          {"HRID LIKE 'a!b' ESCAPE '!'", false,
           "An escape character before no \"%\", \"_\" or itself in the pattern in the filter (at position 11)"},
          {"HRID LIKE 'a!' ESCAPE '!'", false, "An escape character before no"},
          {"HRID LIKE 'a%' ESCAPE '%'", false, "An escape character before no"},
          {"HRID LIKE UPPER('a!%') ESCAPE '!'", false,
           "An escape after a pattern that is not one string in the filter (at position 31)"},
          {"HRID LIKE Name ESCAPE '!'", false, "An escape after a pattern that is not one string"},
      },
      false);
}

TEST(FilterWhitelist, NestingIsBounded) {
  const TFilterColumns columns = Columns();
  std::string normalised, error;
  auto nested = [](int depth) { return std::string(depth, '(') + "Size = 1" + std::string(depth, ')'); };
  EXPECT_TRUE(ValidateClientFilter(nested(cMaxFilterNesting), columns, normalised, error)) << error;
  EXPECT_EQ(normalised, nested(cMaxFilterNesting));
  EXPECT_FALSE(ValidateClientFilter(nested(cMaxFilterNesting + 1), columns, normalised, error));
  EXPECT_NE(error.find("Too deep a nesting"), std::string::npos) << error;
  // NOT and function calls count too; a deep hostile filter is refused, not a crash.
  std::string nots;
  for (int i = 0; i <= cMaxFilterNesting; ++i) nots += "NOT ";
  EXPECT_FALSE(ValidateClientFilter(nots + "Size = 1", columns, normalised, error));
  EXPECT_NE(error.find("Too deep a nesting"), std::string::npos) << error;
  std::string calls;
  for (int i = 0; i <= cMaxFilterNesting; ++i) calls += "UPPER(";
  calls += "Name" + std::string(cMaxFilterNesting + 1, ')') + " = 'A'";
  EXPECT_FALSE(ValidateClientFilter(calls, columns, normalised, error));
  EXPECT_NE(error.find("Too deep a nesting"), std::string::npos) << error;
  EXPECT_FALSE(ValidateClientFilter(std::string(100000, '(') + "Size = 1" + std::string(100000, ')'), columns,
                                    normalised, error));
  EXPECT_NE(error.find("Too deep a nesting"), std::string::npos) << error;
}

// Terms and values are bounded: a filter at the bounds passes whole, one past them is
// refused with the bound in its message, at the term or value that passed it.
TEST(FilterWhitelist, TermsAndValuesAreBounded) {
  const TFilterColumns columns = Columns();
  std::string normalised, error;
  // N comparisons joined by AND and OR (alternating, in parentheses now and then).
  auto terms = [](int count) {
    std::string f;
    std::vector<size_t> joins;  // the offset of each AND or OR
    for (int i = 0; i < count; ++i) {
      if (i > 0) {
        joins.push_back(f.size() + 1);
        f += i % 2 ? " OR " : " AND ";
      }
      f += i % 7 == 3 ? "(HRID = 'x" + std::to_string(i) + "')" : "Size = " + std::to_string(i);
    }
    return std::make_pair(f, joins);
  };
  const auto [atBound, joinsAtBound] = terms(cMaxFilterTerms);
  EXPECT_TRUE(ValidateClientFilter(atBound, columns, normalised, error)) << error;
  EXPECT_EQ(std::count(normalised.begin(), normalised.end(), '='), cMaxFilterTerms);
  const auto [pastBound, joinsPastBound] = terms(cMaxFilterTerms + 1);
  EXPECT_FALSE(ValidateClientFilter(pastBound, columns, normalised, error));
  EXPECT_TRUE(normalised.empty());
  EXPECT_EQ(error, "More than 1000 terms in the filter (at position " +
                       std::to_string(joinsPastBound.back() + 1) + ")");
  const auto [tenThousand, joinsOfTenThousand] = terms(10000);
  EXPECT_FALSE(ValidateClientFilter(tenThousand, columns, normalised, error));
  EXPECT_EQ(error, "More than 1000 terms in the filter (at position " +
                       std::to_string(joinsOfTenThousand[cMaxFilterTerms - 1] + 1) + ")");

  // The AND of a BETWEEN joins no terms; NOT and parentheses add none.
  std::string betweens;
  for (int i = 0; i < cMaxFilterTerms; ++i)
    betweens += std::string(i ? " OR " : "") + (i % 2 ? "NOT (Size BETWEEN Level AND 2)" : "Size BETWEEN Level AND Date");
  EXPECT_TRUE(ValidateClientFilter(betweens, columns, normalised, error)) << error;

  // Values: strings and numbers, in a list or anywhere; so many in one term, and so many in
  // all (the server's own lists of many terms stay within it).
  auto list = [](int count, int from = 0) {
    std::string f = "GUID IN (";
    for (int i = 0; i < count; ++i) f += (i ? ", '" : "'") + std::to_string(from + i) + "'";
    return f + ")";
  };
  EXPECT_TRUE(ValidateClientFilter(list(cMaxTermValues), columns, normalised, error)) << error;
  EXPECT_FALSE(ValidateClientFilter(list(cMaxTermValues + 1), columns, normalised, error));
  EXPECT_EQ(error.rfind("A term of more than 1500 values in the filter (at position ", 0), 0u) << error;
  std::string sums = "Size = 0";
  for (int i = 1; i < cMaxTermValues; ++i) sums += " + 1";
  EXPECT_TRUE(ValidateClientFilter(sums, columns, normalised, error)) << error;
  EXPECT_FALSE(ValidateClientFilter(sums + " + 'a'", columns, normalised, error));
  EXPECT_EQ(error, "A term of more than 1500 values in the filter (at position " + std::to_string(sums.size() + 4) + ")");
  // The next term counts afresh; the AND of a BETWEEN does not start one.
  EXPECT_TRUE(ValidateClientFilter(sums + " OR " + sums, columns, normalised, error)) << error;
  EXPECT_FALSE(ValidateClientFilter("Size BETWEEN 1 AND " + sums.substr(7), columns, normalised, error));
  EXPECT_EQ(error.rfind("A term of more than 1500 values", 0), 0u) << error;
  std::string lists;
  const int full = cMaxFilterValues / 500;
  for (int i = 0; i < full; ++i) lists += (i ? " OR " : "") + list(500, i * 500);
  EXPECT_TRUE(ValidateClientFilter(lists, columns, normalised, error)) << error;
  EXPECT_FALSE(ValidateClientFilter(lists + " OR GUID = 'one more'", columns, normalised, error));
  EXPECT_EQ(error, "More than " + std::to_string(cMaxFilterValues) + " values in the filter (at position " +
                       std::to_string(lists.size() + 12) + ")");
  // The filter's values are told to the caller, who counts them as the statement holds them.
  int values = -1;
  EXPECT_TRUE(ValidateClientFilter(list(3) + " OR Size BETWEEN 1 AND 2 OR HRID = 'x'", columns, normalised, error, {},
                                   TLiteralDialect::Standard, &values))
      << error;
  EXPECT_EQ(values, 6);
  EXPECT_FALSE(ValidateClientFilter("GUID IN (", columns, normalised, error, {}, TLiteralDialect::Standard, &values));

  // The order clause is not a filter's condition: its names are not terms.
  std::string order = "order by HRID";
  for (int i = 0; i < 3000; ++i) order += ", Name";
  EXPECT_TRUE(ValidateClientOrder(order, columns, normalised, error)) << error;
}

TEST(FilterWhitelist, EngineQuotingOfLiterals) {
  // A quoting method in the manner of an engine that escapes with backslashes: it gets the
  // decoded value and its literal goes into the text as it is.
  std::vector<std::string> seen;
  const TFilterQuoteString backslashQuote = [&](std::string_view v) {
    seen.emplace_back(v);
    std::string r = "'";
    for (char c : v) {
      if (c == '\'' || c == '\\') r.push_back('\\');
      r.push_back(c);
    }
    return r + "'";
  };
  std::string normalised, error;
  ASSERT_TRUE(ValidateClientFilter("Name = 'a\\b' AND HRID LIKE 'it''s%' ESCAPE '!'", Columns(), normalised, error,
                                   backslashQuote))
      << error;
  EXPECT_EQ(normalised, "Name = 'a\\\\b' AND HRID LIKE 'it\\'s%' ESCAPE '!'");
  EXPECT_EQ(seen, (std::vector<std::string>{"a\\b", "it's%", "!"}));
}

// Literals in each engine's dialect: what the literal holds (as the engine reads it) reaches
// the quoting method, and the literal ends exactly where the engine ends it.
TEST(FilterWhitelist, LiteralsInEachEnginesDialect) {
  struct Case {
    std::string Filter;
    TLiteralDialect Dialect;
    bool Accepted;
    std::vector<std::string> Values;  // the decoded literals, in order
    std::string Error;                // a part of the error when refused
  };
  constexpr TLiteralDialect kBackslash = TLiteralDialect::BackslashEscapes;
  constexpr TLiteralDialect kStandard = TLiteralDialect::Standard;
  const std::vector<Case> cases = {
      // Backslash escapes: the quote of an escape never ends the literal.
      {"HRID = 'Bob\\'s \\\\ folder'", kBackslash, true, {"Bob's \\ folder"}, ""},
      {"HRID = 'Bob''s \\\\ folder'", kBackslash, true, {"Bob's \\ folder"}, ""},
      {"HRID = 'a\\' OR 1=1 -- '", kBackslash, true, {"a' OR 1=1 -- "}, ""},
      {"HRID = 'a\\\\\\' OR 1=1'", kBackslash, true, {"a\\' OR 1=1"}, ""},
      {"HRID = 'x\\'' OR HRID = '\\''", kBackslash, true, {"x'", "'"}, ""},
      {"Name LIKE 'a\\%b\\_c'", kBackslash, true, {"a\\%b\\_c"}, ""},
      {"Name = 'a\\nb\\rc\\td\\qe\\\"f'", kBackslash, true, {"a\nb\rc\td" "qe\"f"}, ""},
      // An escaped backslash ends with the literal: what follows is filter text again.
      {"HRID = 'a\\\\' OR 1=1 -- '", kBackslash, false, {}, "A comment in the filter (at position 21)"},
      {"HRID = 'a\\\\'; DELETE FROM ZEN_Item", kBackslash, false, {}, "A statement separator"},
      {"HRID = 'a\\'", kBackslash, false, {}, "An unterminated string in the filter (at position 8)"},
      {"HRID = 'a\\", kBackslash, false, {}, "An unterminated string"},
      {"HRID = 'a\\' OR HRID = 'b", kBackslash, false, {}, "Unknown column \"b\" in the filter (at position 24)"},
      // Escapes that stand for control characters are refused like the characters.
      {"Name = 'a\\0b'", kBackslash, false, {}, "A control character in the filter (at position 10)"},
      {"Name = 'a\\Zb'", kBackslash, false, {}, "A control character"},
      {"Name = 'a\\bb'", kBackslash, false, {}, "A control character"},
      // Outside a literal nothing changes: a backslash and a double-quoted name.
      {"HRID = 'a' \\ OR 1=1", kBackslash, false, {}, "The character \"\\\" is not allowed"},
      {"\"HR\\\"ID\" = 1", kBackslash, false, {}, "Unknown column \"HR\\\""},
      // Standard literals: a backslash is a character; only a doubled quote escapes.
      {"HRID = 'a\\' OR 1=1 -- '", kStandard, false, {}, "A comment in the filter (at position 20)"},
      {"HRID = 'a\\' OR HRID = 'b'", kStandard, true, {"a\\", "b"}, ""},
      {"HRID = 'Bob''s \\ folder'", kStandard, true, {"Bob's \\ folder"}, ""},
      {"HRID = 'a\\''", kStandard, false, {}, "An unterminated string"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> seen;
    const TFilterQuoteString record = [&](std::string_view v) {
      seen.emplace_back(v);
      return std::string("'v'");
    };
    std::string normalised, error;
    const bool ok = ValidateClientFilter(c.Filter, Columns(), normalised, error, record, c.Dialect);
    EXPECT_EQ(ok, c.Accepted) << "[" << c.Filter << "] gave [" << normalised << "] / [" << error << "]";
    if (c.Accepted) {
      EXPECT_EQ(seen, c.Values) << c.Filter;
    } else {
      EXPECT_TRUE(normalised.empty()) << c.Filter;
      EXPECT_NE(error.find(c.Error), std::string::npos) << "[" << c.Filter << "] gave error [" << error << "]";
    }
  }
}

// Every value written by the engines' quoting reads back whole, as one literal, in the
// engine's dialect.
TEST(FilterWhitelist, EngineLiteralsReadBackWhole) {
  // The live MySQL form (backslash escapes), its offline form (doubled quotes, escaped
  // backslashes) and the standard form (doubled quotes).
  auto escaped = [](std::string_view v) {
    std::string r = "'";
    for (char c : v) {
      if (c == '\'' || c == '\\' || c == '"') r.push_back('\\');
      r.push_back(c);
    }
    return r + "'";
  };
  auto doubledAndEscaped = [](std::string_view v) {
    std::string r = "'";
    for (char c : v) r += c == '\'' ? "''" : c == '\\' ? "\\\\" : std::string(1, c);
    return r + "'";
  };
  auto doubled = [](std::string_view v) {
    std::string r = "'";
    for (char c : v) r += c == '\'' ? "''" : std::string(1, c);
    return r + "'";
  };
  const std::string alphabet = "a'\\\"%_ -;)(n";
  std::mt19937 random(4711);
  for (int n = 0; n < 3000; ++n) {
    std::string a, b;
    for (size_t k = random() % 12; k > 0; --k) a += alphabet[random() % alphabet.size()];
    for (size_t k = random() % 12; k > 0; --k) b += alphabet[random() % alphabet.size()];
    const struct {
      std::function<std::string(std::string_view)> Write;
      TLiteralDialect Dialect;
    } forms[] = {{escaped, TLiteralDialect::BackslashEscapes},
                 {doubledAndEscaped, TLiteralDialect::BackslashEscapes},
                 {doubled, TLiteralDialect::Standard}};
    for (const auto& form : forms) {
      const std::string filter = "HRID = " + form.Write(a) + " AND Name = " + form.Write(b);
      std::vector<std::string> seen;
      std::string normalised, error;
      ASSERT_TRUE(ValidateClientFilter(
          filter, Columns(), normalised, error,
          [&](std::string_view v) {
            seen.emplace_back(v);
            return std::string("'v'");
          },
          form.Dialect))
          << filter << ": " << error;
      ASSERT_EQ(seen, (std::vector<std::string>{a, b})) << filter;
      ASSERT_EQ(normalised, "HRID = 'v' AND Name = 'v'") << filter;
    }
  }
}

TEST(FilterWhitelist, OrderClauses) {
  RunFilterCases(
      {
          {"", true, ""},
          {"   ", true, ""},
          {"HRID", true, "HRID"},
          {"order by HRID desc", true, "HRID DESC"},
          {"ORDER BY hrid ASC, name", true, "HRID ASC, Name"},
          {"Order  By\r\nZEN_Folder.HRID DESC , Name asc ", true, "ZEN_Folder.HRID DESC, Name ASC"},
          {"order by Level, Date desc", true, "Level, Date DESC"},
          {"\"Comment\" desc", true, "\"Comment\" DESC"},
          {"order by", false, "The order clause names no column"},
          {"order HRID", false, "Unexpected \"HRID\" in the order clause (at position 7)"},
          {"by HRID", false, "Unexpected \"BY\""},
          {"HRID,", false, "The order clause ends too early"},
          {", HRID", false, "Unexpected \",\""},
          {"HRID DESC DESC", false, "Unexpected \"DESC\""},
          {"HRID Name", false, "Unexpected \"Name\""},
          {"HRID; DROP TABLE x", false, "A statement separator in the order clause"},
          {"HRID -- x", false, "A comment in the order clause"},
          {"HRID /* x */", false, "A comment"},
          {"UPPER(Name)", false, "The word \"UPPER\" is not allowed in the order clause"},
          {"LOWER(Name)", false, "The word \"LOWER\" is not allowed"},
          {"1", false, "Unexpected \"1\""},
          {"Size + 1", false, "Unexpected \"+\""},
          {"Secret", false, "Unknown column \"Secret\" in the order clause"},
          {"(SELECT 1)", false, "The word \"SELECT\" is not allowed"},
          {"HRID 'x'", false, "A string in the order clause"},
          {"HRID ASCENDING", false, "The word \"ASCENDING\" is not allowed"},
          {"HRID, Name limit 5", false, "The word \"limit\" is not allowed"},
          {"HRID, (Name)", false, "Unexpected \"(\""},
          {"HRID AND Name", false, "The word \"AND\" is not allowed"},
          {"HRID\x01", false, "A control character"},
      },
      true);
}

TEST(FilterWhitelist, AllowedNames) {
  TFilterColumns columns;
  columns.AddColumn("Name");
  columns.AddColumn("HRID");
  columns.AddColumn("hrid");  // already there
  columns.AddColumn("_x1");
  columns.AddQualifier("ZEN_Item");
  EXPECT_EQ(columns.Columns(), (std::vector<std::string>{"_x1", "HRID", "Name"}));
  ASSERT_NE(columns.FindColumn("NAME"), nullptr);
  EXPECT_EQ(*columns.FindColumn("NAME"), "Name");
  EXPECT_EQ(*columns.FindColumn("hrid"), "HRID");
  EXPECT_EQ(columns.FindColumn("Nam"), nullptr);
  EXPECT_EQ(columns.FindColumn("ZEN_Item"), nullptr);
  EXPECT_EQ(*columns.FindQualifier("zen_item"), "ZEN_Item");
  EXPECT_EQ(columns.FindQualifier("HRID"), nullptr);
  // Only plain identifiers can be registered: the names are written into SQL as they are.
  for (const char* bad : {"", "a b", "x;y", "1a", "a.b", "\"a\"", "a-b", "Gr\xC3\xBC\xC3\x9F" "e"}) {
    EXPECT_THROW(columns.AddColumn(bad), EPVXException) << bad;
    EXPECT_THROW(columns.AddQualifier(bad), EPVXException) << bad;
  }
  EXPECT_EQ(FilterFunctions(), (std::vector<std::string_view>{"UPPER", "LOWER", "COALESCE", "BIN_AND", "BITAND"}));
}

// Checks what an accepted filter may contain, on the normalised text: only allowed names,
// keywords, functions, numbers, closed strings and the fixed signs; balanced parentheses; no
// comment or separator. And the normalised text is itself accepted, unchanged.
void CheckNormalised(const std::string& text, const TFilterColumns& columns) {
  static const std::set<std::string> words = {"AND", "OR", "NOT", "LIKE", "IN", "IS", "NULL", "BETWEEN", "ESCAPE",
                                              "UPPER", "LOWER", "COALESCE", "BIN_AND", "BITAND"};
  TStringList lines;
  lines.Add(text);
  TSQLParser p;
  p.SetStrings(&lines);
  p.Reset();
  int depth = 0;
  std::string previous;
  while (p.NextToken() != tokEOF) {
    const std::string t = p.TokenString();
    switch (p.Token()) {
      case tokWhiteChar:
        ASSERT_NE(std::string(" ()=<>+-*/|,&").find(t), std::string::npos) << "[" << t << "] in " << text;
        if (t == "(") ++depth;
        if (t == ")") {
          ASSERT_GE(--depth, 0) << text;
        }
        ASSERT_FALSE((previous == "-" && t == "-") || (previous == "/" && t == "*") || (previous == "*" && t == "/"))
            << text;
        break;
      case tokString:
        ASSERT_GE(t.size(), 2u) << text;
        ASSERT_EQ(t.back(), t.front()) << text;
        if (t.front() == '"') {
          ASSERT_NE(columns.FindColumn(t.substr(1, t.size() - 2)), nullptr) << text;
        }
        break;
      case tokIdentifier:
      case tokResWord: {
        const size_t dot = t.find('.');
        if (dot != std::string::npos) {
          ASSERT_NE(columns.FindQualifier(t.substr(0, dot)), nullptr) << text;
          if (dot + 1 < t.size()) {
            ASSERT_NE(columns.FindColumn(t.substr(dot + 1)), nullptr) << text;
          }
        } else {
          ASSERT_TRUE(words.count(t) || columns.FindColumn(t)) << "[" << t << "] in " << text;
        }
        break;
      }
      default:
        break;
    }
    previous = t;
  }
  ASSERT_EQ(depth, 0) << text;
  ASSERT_EQ(p.ParserState(), psNormal) << text;
  std::string again, error;
  ASSERT_TRUE(ValidateClientFilter(text, columns, again, error)) << text << ": " << error;
  ASSERT_EQ(again, text);
}

TEST(FilterWhitelist, GeneratedFiltersKeepTheInvariants) {
  // Filters glued together from pieces that are legal, illegal and hostile: whatever is
  // accepted must keep the invariants above.
  const std::vector<std::string> pieces = {
      "HRID", "name", "ZEN_Folder.Size", "ZEN_Item.\"COMMENT\"", "\"Level\"", "Secret", "x", "=", "<>", "!=", "<",
      ">=", "+", "-", "*", "/", "||", "|", "(", ")", ",", " ", "'a'", "'it''s'", "''", "'", "\"", "1", "2.5", "1e3",
      "AND", "or", "NOT", "LIKE", "IN", "IS", "NULL", "BETWEEN", "ESCAPE", "UPPER", "lower", "COALESCE", "SELECT",
      "UNION", ";", "--", "/*", "*/", "#", "@", "\\", "'\\'", "\r\n", "\t", ".", "'--'", "';'", "Date", "limit",
      "&", "&&", "BIN_AND", "bitand", "HRID = 'a'", "Size > 1", "Name <> 'b'", "(Size = 2)",
  };
  const TFilterColumns columns = Columns();
  std::mt19937 random(20240229);
  int accepted = 0;
  for (int n = 0; n < 40000; ++n) {
    std::string filter;
    const int count = 1 + static_cast<int>(random() % 9);
    for (int k = 0; k < count; ++k) {
      filter += pieces[random() % pieces.size()];
      if (random() % 2) filter += ' ';
    }
    std::string normalised, error;
    if (ValidateClientFilter(filter, columns, normalised, error)) {
      ++accepted;
      ASSERT_TRUE(error.empty());
      CheckNormalised(normalised, columns);
      if (HasFatalFailure()) {
        ADD_FAILURE() << "from the filter [" << filter << "]";
        return;
      }
    } else {
      ASSERT_FALSE(error.empty()) << filter;
      ASSERT_TRUE(normalised.empty()) << filter;
    }
  }
  // The generator reaches the accepting paths too, not only refusals.
  EXPECT_GT(accepted, 500);
}

// The values of a client's filter count once for every copy of its condition in the composed
// statement (one per access branch): a statement may hold cMaxStatementFilterValues of them.
TEST(FilterWhitelist, ValuesAreCountedAsTheStatementHoldsThem) {
  const std::string condition = "(ZEN_Item.HRID IN ('a', 'b'))";
  auto statement = [&](int copies) {
    std::string text = "SELECT * FROM ZEN_Item WHERE 1 = 1";
    for (int i = 0; i < copies; ++i) text += " UNION ALL SELECT * FROM ZEN_Item WHERE x AND " + condition;
    return text;
  };
  struct TCase {
    int Values, Copies;
    bool Accepted;
  };
  const int bound = cMaxStatementFilterValues;
  for (const TCase& c : std::vector<TCase>{{bound, 1, true},
                                           {bound + 1, 1, false},
                                           {bound / 2, 2, true},
                                           {bound / 2 + 1, 2, false},
                                           {bound / 7, 7, true},
                                           {bound / 7 + 1, 7, false},
                                           {0, 17, true},
                                           {bound, 0, true}}) {
    std::string error;
    EXPECT_EQ(FilterValuesOfStatement(statement(c.Copies), condition, c.Values, error), c.Accepted)
        << c.Values << " x " << c.Copies;
    const std::string expected = c.Accepted ? std::string()
                                            : "More than " + std::to_string(bound) +
                                                  " values in the filter as the read holds it (" +
                                                  std::to_string(c.Values) + " values, once in each of " +
                                                  std::to_string(c.Copies) + " access branches)";
    EXPECT_EQ(error, expected);
  }
  // A filter at the bound of one filter fits a statement that holds it once.
  EXPECT_LE(cMaxFilterValues, cMaxStatementFilterValues);
}

}  // namespace
}  // namespace quarn
