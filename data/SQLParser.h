// The SQL tokenizer, and the whitelist that makes a client's filter safe to put into SQL.
//
// TSQLParser cuts SQL text into tokens: blanks and every single operator, bracket, comma,
// point or control character (the zero byte too: it does not end the line) come back as
// white characters of their own, so that nothing is dropped unseen; identifiers are told from reserved
// words; string and number constants stay whole. It knows no grammar. It is table-driven:
// each parser state holds one handler per character code, and the handler for the
// character at the read position consumes one token and returns its kind.
//
//   TStringList lines;            // the caller owns the lines
//   lines.SetText(filter);
//   TSQLParser parser;
//   parser.SetStrings(&lines);
//   parser.Reset();
//   while (!parser.EndOfSource()) {
//     parser.NextToken();
//     ... parser.Token(), parser.TokenString() ...
//   }
//
// ---------------------------------------------------------------------------------------
// The filter whitelist (for the data source's SQL composition)
//
// A client's filter is a fragment of SQL. Before any of it reaches a statement it must pass
// ValidateClientFilter (the condition) and ValidateClientOrder (the order clause). Both
// accept only what a filter of an object query needs and re-emit the accepted text from its
// tokens, so what reaches the database is built from the adapter's column names, fixed
// keywords and operators, numbers, and string literals that this code quoted itself:
//
//   condition  := or { OR or } ...        the usual precedence: OR, AND, NOT, predicates
//   predicate  := bits (= | <> | != | < | > | <= | >=) bits
//               | bits [NOT] LIKE sum [ESCAPE 'c']
//               | bits [NOT] IN ( sum {, sum} )
//               | bits [NOT] BETWEEN sum AND sum
//               | bits IS [NOT] NULL
//               | bit test | ( condition )
//   bits       := sum | bit test;   bit test := column & integer | ( bit test )
//   sum        := term { (+ | - | ||) term };   term := factor { (* | /) factor }
//   factor     := [+ | -] primary
//   primary    := column | 'string' | number | NULL | ( condition )
//               | UPPER(sum) | LOWER(sum) | COALESCE(sum, sum {, sum})
//               | BIN_AND(sum, sum) | BITAND(sum, sum)
//   column     := Name | Qualifier.Name | "Name" | Qualifier."Name"
//
// Names (columns and qualifiers) must be in the TFilterColumns given, ignoring case; they
// are written in the spelling the caller registered (a double-quoted name keeps its quotes
// and the client's letter case, which is what an engine with case-sensitive quoted names
// needs). Keywords are written in upper case, "!=" as "<>". A string compared with a GUID
// member alone (GUID = '...', FolderGUID IN (...), '...' = OwnerGUID, ItemGUID LIKE '...%')
// is written in the case the store keeps GUIDs in (GUIDValueCase, GUIDPatternCase below); one
// compared with a name member alone (HRID = '...', RevisionId LIKE '...%') in the composed
// form names are stored in (IsNameColumnName below). A column whose name is also a
// reserved word of the tokenizer (Level, Date) is accepted as a column; the keywords of the
// grammar above always mean the keyword.
//
// Refused, with a message in `error` and `normalised` left empty: comments ("--", "/*",
// "*/", "#"), statement separators (";"), any word that is neither an allowed name nor a
// keyword of the grammar (SELECT, UNION, EXISTS, ORDER, LIMIT, ...), any other sign ("@",
// "?", ":", "[", "`", "|", "&", ...) or non-ASCII character outside a string, an
// unterminated string, unbalanced parentheses, a control character anywhere (other than
// tab, CR and LF; the zero byte too), text that is not UTF-8, nesting deeper than
// cMaxFilterNesting, more than cMaxFilterTerms terms, cMaxTermValues values in one term or
// cMaxFilterValues values in all (and, where the statement is composed, more values than
// cMaxStatementFilterValues as the statement holds them), a value where a condition must
// stand ("-0", "1", "'a'", "NULL", "Size + 1", "UPPER(Name)", "(1)", a column alone: "HRID",
// "NOT HRID"; as the whole filter, a side of AND or OR, or what NOT takes; only a
// comparison, LIKE, IN, BETWEEN, IS, a bit test and a group holding a condition are
// conditions), and anything that does not fit the grammar.
// So are what no engine of the store takes the same way: a string longer than
// cMaxFilterStringCharacters, a constant compared with a column (its strings and numbers
// together) longer than cMaxComparedValueBytes, a number outside what both engines read
// (its digits past a 64-bit integer, its power of ten outside 1e-308 to 1e308), an ESCAPE of
// other than one character, and a LIKE pattern in which the escape character stands before
// anything but "%", "_" or itself. A filter is never widened or repaired: it is taken whole
// or refused.
//
// The one "&" taken is the bit test that the data connections write into the filters they
// compose: a column, "&" and an unsigned integer, compared ("(Attributes & 4) = 4") or
// alone ("Attributes & 4", "NOT (Attributes & 4)"): alone it holds where any of its bits is
// set, and is written so ("Attributes & 4 <> 0"), for the engines that take no number as a
// condition. It and the functions BIN_AND and BITAND (of a column and an unsigned integer)
// are one bit test, written in the form of the engine (TFilterBitTest): "Attributes & 4" on
// one, "BIN_AND(Attributes, 4)" on another, whichever of the three the client wrote.
//
// Positions in the messages ("at position N", from 1) count the bytes of the text read;
// where that text is one the server rewrote from the client's (ParseFilter qualifies names
// and takes out the order and limit clauses), a TFilterSourceMap of the rewrite makes them
// count the client's own text.
//
// String literals. A doubled quote inside a literal is one quote. They are read in the
// engine's own dialect (`dialect`): with TLiteralDialect::BackslashEscapes a backslash
// inside a single-quoted literal escapes the character after it (\\ \' \" \n \r \t \0 \b
// \Z decoded, \% and \_ kept with their backslash for LIKE, any other \x is x), so a
// literal ends exactly where that engine ends it; a decoded control character other than
// tab, CR and LF is refused. The literal is written back through `quote` when given (the
// connection's EnquoteString, which escapes as the engine needs); otherwise in single
// quotes with every quote doubled, and then a literal holding a backslash is refused (one
// engine reads a backslash as an escape, so such a literal could end elsewhere than where
// it seems to).
//
// Empty or blank input is accepted and gives an empty `normalised`: no condition.
//
// How the data source uses it:
//   1. ParseFilter splits the API filter into the condition (bare names qualified with the
//      view's name and passed through WrapFieldName), the order clause and the limit, with
//      the map of each back to the client's text.
//   2. ValidateClientFilter(condition, columns, cond, error, form): `columns` holds the
//      view's columns and, as qualifiers, the view's name (and any other name the rewrite
//      may put in front of a column); `form` the engine's quoting, literal dialect and bit
//      test, and the condition's map. On false, fail the call with `error`.
//   3. ValidateClientOrder(orderClause, columns, order, error, map): a leading "order by" is
//      accepted and dropped; `order` is the bare list ("HRID DESC, Name") or empty.
//   4. Compose with " WHERE (" + cond + ")" (always in parentheses) and, when `order` is
//      not empty, "order by " + order.
// The validation may also run on the raw condition before any rewriting: it accepts bare
// and qualified names alike.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Classes.h"

namespace quarn {

// Token kinds: the values of Token() and the results of NextToken.
constexpr int32_t tokEOF = 0;         // end of the input
constexpr int32_t tokWhiteChar = 1;   // one blank, tab, operator, bracket, comma, point or other sign
constexpr int32_t tokString = 2;      // a string constant with its quotes
constexpr int32_t tokInteger = 3;     // an integer constant
constexpr int32_t tokFloat = 4;       // a number with a fraction or an exponent
constexpr int32_t tokIdentifier = 5;  // an identifier that is not a reserved word
constexpr int32_t tokResWord = 6;     // a reserved word

// The result of a handler that consumed characters without ending a token.
constexpr int32_t tokContinue = -1;

// How an engine reads a single-quoted literal: a doubled quote only (standard SQL), or a
// backslash escaping the next character as well.
enum class TLiteralDialect { Standard, BackslashEscapes };

// Parser states.
constexpr int32_t psNormal = 0;   // between tokens
constexpr int32_t psString = 1;   // inside a double-quoted string that runs past its line
constexpr int32_t psString2 = 2;  // the same for a single-quoted string

// A set of character codes (0 to 255).
using TSQLCharSet = std::bitset<256>;

class TSQLParser : public TObject {
 public:
  // A handler: consumes the token at the read position and returns its kind, or
  // tokContinue. Descendants register their own through RegisterProc (with a static_cast).
  using THandler = int32_t (TSQLParser::*)();

  // Builds the syntax tables and the reserved words; no input yet.
  TSQLParser();
  ~TSQLParser() override = default;
  TSQLParser(const TSQLParser&) = delete;
  TSQLParser& operator=(const TSQLParser&) = delete;

  // The input, one line per entry; the caller creates, fills and frees it. Must be set
  // before Reset and NextToken.
  const TStringList* Strings() const { return FStrings; }
  void SetStrings(const TStringList* strings) { FStrings = strings; }

  // The dialect of single-quoted literals; Standard unless set.
  TLiteralDialect LiteralDialect() const { return FLiteralDialect; }
  void SetLiteralDialect(TLiteralDialect dialect) { FLiteralDialect = dialect; }

  int32_t InitialState() const { return FInitialState; }
  void SetInitialState(int32_t state) { FInitialState = state; }
  int32_t Token() const { return FToken; }
  int32_t ParserState() const { return FParserState; }
  void SetParserState(int32_t state) { FParserState = state; }
  // The current line; the positions below are offsets in it.
  const std::string& SourceString() const { return FString; }

  // Moves to the next non-empty line; false (with Token -1) when there is none.
  virtual bool UpdateString();
  // The next token within the current line, or 0 at the line's end.
  virtual int32_t SimpleNextToken();
  // Starts a pass: line 0 (an empty line when Strings is empty), state 0, Token -1.
  // Raises "Strings cannot be nil" without Strings.
  virtual void Reset();
  // The next token, moving on to the following lines as needed; tokEOF at the end of the
  // input. Raises "Strings cannot be nil" without Strings.
  virtual int32_t NextToken();

  // NextToken repeated while the kind is tokWhiteChar.
  int32_t NextValidToken();
  bool EndOfSource() const { return FToken == tokEOF; }
  // The text of the last token (from its start to the read position).
  std::string TokenString() const { return std::string(TokenView()); }
  std::string_view TokenView() const;
  // The index of the current line in Strings.
  int32_t LineIndex() const { return FIndex; }
  // Line breaks met inside lines so far (each CR, LF, CR LF or LF CR counts once).
  int32_t LineBreaks() const { return FLineBreaks; }
  // Start of the last token, read position and start of the current line (or of the
  // text after the last line break inside it), as offsets in SourceString.
  size_t TokenPos() const { return FTokenPtr; }
  size_t SourcePos() const { return FSourcePtr; }
  size_t LinePos() const { return FLinePtr; }

  // For every character of `characters` and every listed state: the state's handler for
  // the character := handler (nullptr: no handler). States are added, all entries empty,
  // until the highest listed state exists.
  void RegisterProc(std::initializer_list<int32_t> states, THandler handler, const TSQLCharSet& characters);

  // The reserved words (164, upper case) and the lookup ignoring letter case.
  static const std::vector<std::string_view>& ReservedWords();
  static bool IsReservedWord(std::string_view word);

  // Character classes.
  static bool IsValidChar(unsigned char c) { return c == 9 || c >= 32; }
  static bool IsIdentStart(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  }
  static bool IsIdentChar(unsigned char c) { return IsIdentStart(c) || IsDigitChar(c) || c == '.'; }
  static bool IsDigitChar(unsigned char c) { return c >= '0' && c <= '9'; }

 protected:
  // The standard SQL syntax; run once for the tables every parser starts with.
  void InitSQLSyntax();

  // The character at the read position; 0 at the end of the line. A zero byte inside the
  // line does not end it: like every control character it is a token of its own.
  unsigned char Current() const {
    return FSourcePtr < FString.size() ? static_cast<unsigned char>(FString[FSourcePtr]) : 0;
  }
  unsigned char At(size_t pos) const {
    return pos < FString.size() ? static_cast<unsigned char>(FString[pos]) : 0;
  }
  // Moves the read position on (for handlers).
  void Advance(size_t count = 1) { FSourcePtr += count; }

  // The handlers of the standard syntax.
  int32_t ProcessWhiteChar();
  int32_t ProcessDoubleQuoteString();
  int32_t ProcessSingleQuoteString();
  int32_t ProcessIdentifier();
  int32_t ProcessNumber();
  int32_t ProcessEndOfLine();

 private:
  // A parser with no tables yet (builds the shared standard ones).
  explicit TSQLParser(int);
  int32_t ProcessString(unsigned char quote, int32_t nextState);
  void CheckStrings() const;

  using TStateTable = std::array<THandler, 256>;

  // The standard tables are built once and shared by every parser; a parser that
  // registers handlers of its own gets its own copy first.
  std::shared_ptr<const std::vector<TStateTable>> FParserStates;
  int32_t FIndex = 0;
  int32_t FInitialState = 0;
  int32_t FToken = -1;
  size_t FTokenPtr = 0;
  size_t FSourcePtr = 0;
  size_t FLinePtr = 0;
  const TStringList* FStrings = nullptr;
  int32_t FParserState = psNormal;
  std::string FString;
  int32_t FLineBreaks = 0;
  TLiteralDialect FLiteralDialect = TLiteralDialect::Standard;
};

// ---------------------------------------------------------------------------------------
// The filter whitelist.

// The deepest nesting of brackets, function calls, IN lists and NOT a filter may use.
constexpr int cMaxFilterNesting = 64;

// The most terms (conditions joined by AND or OR) a filter may hold, the most values
// (strings and numbers) one term may hold, and the most values of the whole filter; a
// filter past them is refused while it is read, before any statement is made. A client's
// filter names a few conditions, and a list of names or GUIDs is one IN term: 1,000 terms
// is far above any filter a client writes. The longest list the server itself sends in one
// term is 1,024 GUIDs, and the longest one Firebird takes is 1,500 values.
//
// What a filter costs is what the engine pays to prepare the statement that holds it, and
// that grows with every value the statement holds: an access-controlled read holds the
// condition once in each of its access branches (one per trustee of the caller, and the
// rows the caller created), so the values of a client's filter are counted once for each
// copy the composed statement holds (cMaxStatementFilterValues, checked where the statement
// is composed: FilterValuesOfStatement). The server's own lists are bound values of typed
// conditions, no client text, and are not counted here.
constexpr int cMaxFilterTerms = 1000;
constexpr int cMaxTermValues = 1500;
constexpr int cMaxFilterValues = 5000;
constexpr int cMaxStatementFilterValues = 5000;

// The values of a client's filter as a composed statement holds them: AValues (the values
// of the filter, from ValidateClientFilter) once for every copy of ACondition (the text the
// statement was given, non-empty) in AStatement. Answers false with the refusal in AError
// when they are more than cMaxStatementFilterValues.
bool FilterValuesOfStatement(std::string_view AStatement, std::string_view ACondition, int AValues,
                             std::string& AError);

// The names a filter may use: the columns of one view and the qualifiers that may stand
// before them. Matched ignoring letter case; written back in the spelling given here. Build
// one per adapter at start-up; it is read without locks afterwards.
class TFilterColumns {
 public:
  TFilterColumns() = default;
  TFilterColumns(std::initializer_list<std::string_view> columns,
                 std::initializer_list<std::string_view> qualifiers = {});

  // Names must be plain identifiers (a letter or "_", then letters, digits and "_");
  // anything else raises. A name already present (ignoring case) is kept once.
  void AddColumn(std::string_view name);
  void AddQualifier(std::string_view name);

  // The registered spelling of `name`, or nullptr.
  const std::string* FindColumn(std::string_view name) const;
  const std::string* FindQualifier(std::string_view name) const;

  // Sorted ignoring case.
  const std::vector<std::string>& Columns() const { return FColumns; }
  const std::vector<std::string>& Qualifiers() const { return FQualifiers; }

 private:
  std::vector<std::string> FColumns;
  std::vector<std::string> FQualifiers;
};

// Writes a string value as a complete SQL literal, quotes included ("'" + escaped + "'").
using TFilterQuoteString = std::function<std::string(std::string_view value)>;

// The longest string a filter may hold, in characters: Firebird takes a string literal of at
// most 65,535 bytes, and one that holds a character outside ASCII (written with its UTF-8
// introducer, counted at four bytes a character) of at most 16,383 characters. The smaller
// bound holds for every string and every engine, so that a filter is taken or refused alike.
constexpr size_t cMaxFilterStringCharacters = 16383;

// The longest constant compared with a column (its strings and numbers together, in bytes
// as written): Firebird looks such a value up in the column's index, whose key holds fewer
// than 4,096 bytes (a quarter of the store's 16 KiB page), and fails the read for a longer
// one. The key of a text takes at most the bytes of its UTF-8, and in an index of more than
// one column (the folders' HRID with their key, for pages in HRID order) five bytes for
// every four of them: 4,095 x 4 / 5. The same bound on every engine: no column an index
// serves holds a text that long.
constexpr size_t cMaxComparedValueBytes = 3276;

// How the engine writes the bit test of a filter (a column's bits and an integer's).
enum class TFilterBitTest {
  Operator,  // Attributes & 4
  BinAnd,    // BIN_AND(Attributes, 4)
  BitAnd,    // BITAND(Attributes, 4)
};

// Where the pieces of a text that the server made from a client's filter stand in the
// client's own text: each piece of the made text (from At, Length bytes) came from the
// piece of the client's text from ClientAt (ClientLength bytes). A position inside a piece
// that came through unchanged is the same place in the client's text; one inside a
// rewritten piece (a qualified name) is where that piece began.
class TFilterSourceMap {
 public:
  void Add(size_t AAt, size_t ALength, size_t AClientAt, size_t AClientLength);
  // The client's position (from 0) of APos in the made text; APos itself when no piece was
  // added.
  size_t ClientPosition(size_t APos) const;

 private:
  struct TPiece {
    size_t At, Length, ClientAt, ClientLength;
  };
  std::vector<TPiece> FPieces;
};

// How an engine takes a client's condition: its string literals written by Quote (see
// ValidateClientFilter) and read in Dialect, its bit test in BitTest; the positions of the
// messages mapped by Source when given.
struct TFilterForm {
  TFilterQuoteString Quote;
  TLiteralDialect Dialect = TLiteralDialect::Standard;
  TFilterBitTest BitTest = TFilterBitTest::Operator;
  const TFilterSourceMap* Source = nullptr;
};

// The functions a filter may call, upper case: UPPER, LOWER, COALESCE.
const std::vector<std::string_view>& FilterFunctions();

// GUIDs are stored in upper case (as the server makes them), and some engines compare text
// with regard to case: a value compared with a GUID member is written the way the store
// keeps it. A GUID member is a column whose name ends in "GUID" (any case, after any
// qualifier, inside any quotes). GUIDValueCase gives a GUID in upper case and any other text
// as it is; GUIDPatternCase does the same for the pattern of a LIKE: a pattern made only of
// hexadecimal digits, "-", the wildcards "%" and "_" and the escape character (when given)
// is upper-cased, escape character included, and any other pattern is left as it is.
bool IsGUIDColumnName(std::string_view name);
std::string GUIDValueCase(std::string_view value);
// Names are stored in their composed form (see AssertValidID): a value compared with a name
// member is composed too, so that either spelling of a name finds it. A name member is a
// column whose name ends in "HRID", or "RevisionId" or "SharedName" (any case, after any
// qualifier, inside any quotes). Values compared with other members (descriptions,
// parameter values) are left as they are written, as those are stored.
bool IsNameColumnName(std::string_view name);
std::string GUIDPatternCase(std::string_view pattern, std::string_view escape = {});

// See the top of this file. True with the re-emitted condition in `normalised` (empty for
// an empty filter); false with the reason in `error` (and `normalised` empty).
// `values`, when given, receives the number of values (strings and numbers) of the filter.
bool ValidateClientFilter(std::string_view filter, const TFilterColumns& allowed, std::string& normalised,
                          std::string& error, const TFilterForm& form, int* values = nullptr);
// The same in the engine form of the bit test "&", positions in `filter`.
bool ValidateClientFilter(std::string_view filter, const TFilterColumns& allowed, std::string& normalised,
                          std::string& error, const TFilterQuoteString& quote = {},
                          TLiteralDialect dialect = TLiteralDialect::Standard, int* values = nullptr);

// An order clause: an optional leading ORDER BY, then allowed columns, each optionally
// followed by ASC or DESC, separated by commas; nothing else. True with the bare list in
// `normalised` ("HRID DESC, Name"; empty for empty input); false with the reason in `error`
// (its position mapped by `source` when given).
bool ValidateClientOrder(std::string_view order, const TFilterColumns& allowed, std::string& normalised,
                         std::string& error, const TFilterSourceMap* source = nullptr);

}  // namespace quarn
