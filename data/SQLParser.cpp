#include "data/SQLParser.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/TextForms.h"
#include "base/UnicodeText.h"
#include "data/zen_DataSource.h"

namespace quarn {

namespace {

constexpr std::string_view kReservedWords[] = {
    "ALL", "AFTER", "ALTER", "AND", "ANY", "AS", "ASC", "ASCENDING", "AT", "AUTO",
    "AUTOINC", "BASE_NAME", "BEFORE", "BEGIN", "BETWEEN", "BLOB", "BOOLEAN", "BOTH", "BY", "BYTES",
    "CACHE", "CAST", "CHARACTER", "CHECK", "COLUMN", "COMMIT", "COMMITTED", "COMPUTED", "CONDITIONAL", "CONNECT",
    "CONSTRAINT", "CONTAINING", "COUNT", "CREATE", "CURRENT", "CURSOR", "DATABASE", "DATE", "DEBUG", "DECIMAL",
    "DECLARE", "DEFAULT", "DELETE", "DESC", "DESCENDING", "DISTINCT", "DOMAIN", "DO", "DROP", "ELSE",
    "END", "ENTRY_POINT", "ESCAPE", "EXCEPTION", "EXECUTE", "EXISTS", "EXIT", "EXTERNAL", "EXTRACT", "FILTER",
    "FLOAT", "FOR", "FOREIGN", "FROM", "FULL", "FUNCTION", "GENERATOR", "GO", "GRANT", "GROUP",
    "HAVING", "IF", "IN", "INACTIVE", "INDEX", "INNER", "INSERT", "INTEGER", "INTO", "IS",
    "ISOLATION", "JOIN", "KEY", "NULL", "LEADING", "LEFT", "LEVEL", "LIKE", "LIMIT", "MERGE",
    "MONEY", "NAMES", "NO", "NOT", "NUMERIC", "OF", "ON", "ONLY", "OR", "ORDER",
    "OUTER", "PARAMETER", "PASSWORD", "PIVOT", "PLAN", "POSITION", "PROCEDURE", "PROTECTED", "PRIMARY", "PRIVILEGES",
    "READ", "REFERENCES", "RETAIN", "RETURNING_VALUES", "RETURNS", "REVOKE", "RIGHT", "ROLLBACK", "SCHEMA", "SELECT",
    "SET", "SHARED", "SHADOW", "SMALLINT", "SNAPSHOT", "SOME", "SUSPEND", "TABLE", "THEN", "TIME",
    "TIMESTAMP", "TO", "TRAILING", "TRANSFORM", "TRANSACTION", "TRIGGER", "UNCOMMITTED", "UNION", "UNIQUE", "UPDATE",
    "USER", "USING", "VALUES", "VARCHAR", "VARIABLE", "VIEW", "WAIT", "WHEN", "WHERE", "WHILE",
    "WITH", "WORK", "UPPER", "DATEADD", "DAY", "HOUR", "CURRENT_TIMESTAMP", "SYSDATE", "TO_DATE", "GETDATE",
    "CONVERT", "DATETIME", "BIN_AND", "BITAND",
};

bool LessIgnoringCase(std::string_view a, std::string_view b) { return CompareText(a, b) < 0; }

// The reserved words sorted ignoring case, shared by every tokenizer (they never change).
const std::vector<std::string_view>& SortedReservedWords() {
  static const std::vector<std::string_view> sorted = [] {
    std::vector<std::string_view> v(std::begin(kReservedWords), std::end(kReservedWords));
    std::sort(v.begin(), v.end(), LessIgnoringCase);
    return v;
  }();
  return sorted;
}

TSQLCharSet CharRange(unsigned first, unsigned last) {
  TSQLCharSet s;
  for (unsigned c = first; c <= last; ++c) s.set(c);
  return s;
}

TSQLCharSet Chars(std::string_view chars) {
  TSQLCharSet s;
  for (char c : chars) s.set(static_cast<unsigned char>(c));
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TSQLParser

TSQLParser::TSQLParser() {
  // The standard syntax is the same for every parser: its tables are built by the first
  // one and shared (they are never changed once built: RegisterProc copies them first).
  static const std::shared_ptr<const std::vector<TStateTable>> standard = [] {
    TSQLParser builder(0);
    builder.InitSQLSyntax();
    return builder.FParserStates;
  }();
  FParserStates = standard;
}

TSQLParser::TSQLParser(int) : FParserStates(std::make_shared<const std::vector<TStateTable>>()) {}

const std::vector<std::string_view>& TSQLParser::ReservedWords() {
  static const std::vector<std::string_view> words(std::begin(kReservedWords), std::end(kReservedWords));
  return words;
}

bool TSQLParser::IsReservedWord(std::string_view word) {
  const auto& sorted = SortedReservedWords();
  auto it = std::lower_bound(sorted.begin(), sorted.end(), word, LessIgnoringCase);
  return it != sorted.end() && CompareText(*it, word) == 0;
}

void TSQLParser::RegisterProc(std::initializer_list<int32_t> states, THandler handler,
                              const TSQLCharSet& characters) {
  // Copy on write: the tables may be shared with other parsers.
  auto own = std::make_shared<std::vector<TStateTable>>(*FParserStates);
  for (int32_t state : states) {
    if (state < 0) continue;
    while (own->size() <= static_cast<size_t>(state)) {
      own->emplace_back();
      own->back().fill(nullptr);
    }
    TStateTable& table = (*own)[static_cast<size_t>(state)];
    for (size_t c = 0; c < 256; ++c)
      if (characters.test(c)) table[c] = handler;
  }
  FParserStates = std::move(own);
}

void TSQLParser::InitSQLSyntax() {
  TSQLCharSet valid = CharRange(32, 255);
  valid.set(9);
  RegisterProc({psNormal}, &TSQLParser::ProcessWhiteChar, valid);
  RegisterProc({psNormal}, &TSQLParser::ProcessDoubleQuoteString, Chars("\""));
  RegisterProc({psNormal}, &TSQLParser::ProcessSingleQuoteString, Chars("'"));
  RegisterProc({psNormal}, &TSQLParser::ProcessIdentifier, CharRange('A', 'Z') | CharRange('a', 'z') | Chars("_"));
  RegisterProc({psNormal}, &TSQLParser::ProcessNumber, CharRange('0', '9'));
  RegisterProc({psNormal, psString, psString2}, &TSQLParser::ProcessEndOfLine, Chars("\r\n"));
  // Control characters (the zero byte among them) are tokens of their own in every state:
  // dropped or taken for the end of the line, they would hide what follows them from the
  // whitelist.
  TSQLCharSet controls = CharRange(0, 31);
  controls.reset(9);
  controls.reset(10);
  controls.reset(13);
  RegisterProc({psNormal, psString, psString2}, &TSQLParser::ProcessWhiteChar, controls);
  // The reserved words are shared by every instance (see IsReservedWord).
}

void TSQLParser::CheckStrings() const {
  if (!FStrings) RaiseError("Strings cannot be nil");
}

std::string_view TSQLParser::TokenView() const {
  if (FTokenPtr >= FString.size() || FSourcePtr <= FTokenPtr) return {};
  return std::string_view(FString).substr(FTokenPtr, FSourcePtr - FTokenPtr);
}

void TSQLParser::Reset() {
  CheckStrings();
  FIndex = 0;
  FString = FStrings->Count() > 0 ? FStrings->Get(0) : std::string();
  FTokenPtr = FSourcePtr = FLinePtr = 0;
  FParserState = psNormal;  // whatever InitialState holds
  FToken = -1;
  FLineBreaks = 0;
}

bool TSQLParser::UpdateString() {
  if (FStrings) {
    while (FIndex + 1 < FStrings->Count()) {
      ++FIndex;
      const std::string& line = FStrings->Get(FIndex);
      if (line.empty()) continue;
      FString = line;
      FTokenPtr = FSourcePtr = FLinePtr = 0;
      return true;
    }
  }
  FToken = -1;
  return false;
}

int32_t TSQLParser::SimpleNextToken() {
  int32_t result;
  do {
    FTokenPtr = FSourcePtr;
    if (FSourcePtr >= FString.size()) {
      result = 0;  // the end of the line; a zero byte inside it is a character like others
      break;
    }
    const unsigned char c = Current();
    THandler handler = nullptr;
    if (FParserState >= 0 && static_cast<size_t>(FParserState) < FParserStates->size())
      handler = (*FParserStates)[static_cast<size_t>(FParserState)][c];
    if (handler) {
      result = (this->*handler)();
    } else {
      ++FSourcePtr;
      result = tokContinue;
    }
  } while (result == tokContinue);
  FToken = result;
  return result;
}

int32_t TSQLParser::NextToken() {
  CheckStrings();
  int32_t kind = SimpleNextToken();
  while (kind == 0) {
    if (!UpdateString()) {
      FToken = tokEOF;
      return tokEOF;
    }
    kind = SimpleNextToken();
  }
  return kind;
}

int32_t TSQLParser::NextValidToken() {
  int32_t kind;
  do {
    kind = NextToken();
  } while (kind == tokWhiteChar);
  return kind;
}

int32_t TSQLParser::ProcessWhiteChar() {
  ++FSourcePtr;
  return tokWhiteChar;
}

int32_t TSQLParser::ProcessDoubleQuoteString() { return ProcessString('"', psString); }
int32_t TSQLParser::ProcessSingleQuoteString() { return ProcessString('\'', psString2); }

int32_t TSQLParser::ProcessString(unsigned char quote, int32_t nextState) {
  ++FSourcePtr;  // the opening quote
  // Where a backslash escapes, the character after it never ends the literal.
  const bool escapes = quote == '\'' && FLiteralDialect == TLiteralDialect::BackslashEscapes;
  while (Current() != quote && Current() != 0 && IsValidChar(Current())) {
    if (escapes && Current() == '\\' && At(FSourcePtr + 1) != 0 && IsValidChar(At(FSourcePtr + 1))) ++FSourcePtr;
    ++FSourcePtr;
  }
  if (Current() == quote) {
    ++FSourcePtr;
    FParserState = psNormal;
  } else {
    // Stopped at the end of the line or at a control character: the string goes on.
    FParserState = nextState;
  }
  return tokString;
}

int32_t TSQLParser::ProcessNumber() {
  ++FSourcePtr;
  while (IsDigitChar(Current())) ++FSourcePtr;
  if (Current() == '.' && IsDigitChar(At(FSourcePtr + 1))) {
    ++FSourcePtr;
    while (IsDigitChar(Current())) ++FSourcePtr;
  } else if (Current() != 'E' && Current() != 'e') {
    return tokInteger;
  }
  if (Current() == 'E' || Current() == 'e') {
    ++FSourcePtr;
    if (Current() == '+' || Current() == '-') ++FSourcePtr;
    while (IsDigitChar(Current())) ++FSourcePtr;
  }
  return tokFloat;
}

int32_t TSQLParser::ProcessIdentifier() {
  ++FSourcePtr;
  while (IsIdentChar(Current())) ++FSourcePtr;
  return IsReservedWord(TokenView()) ? tokResWord : tokIdentifier;
}

int32_t TSQLParser::ProcessEndOfLine() {
  ++FLineBreaks;
  const unsigned char c = Current();
  ++FSourcePtr;
  const unsigned char next = Current();
  if ((c == '\r' && next == '\n') || (c == '\n' && next == '\r')) ++FSourcePtr;
  FLinePtr = FSourcePtr;
  return tokContinue;
}

// ---------------------------------------------------------------------------------------
// TFilterColumns

namespace {

void AddSortedName(std::vector<std::string>& names, std::string_view name, const char* what) {
  if (!IsValidIdent(name)) RaiseError("Invalid %s name for a filter: %s", {what, name});
  auto it = std::lower_bound(names.begin(), names.end(), name,
                             [](const std::string& a, std::string_view b) { return CompareText(a, b) < 0; });
  if (it != names.end() && CompareText(*it, name) == 0) return;
  names.insert(it, std::string(name));
}

const std::string* FindSortedName(const std::vector<std::string>& names, std::string_view name) {
  auto it = std::lower_bound(names.begin(), names.end(), name,
                             [](const std::string& a, std::string_view b) { return CompareText(a, b) < 0; });
  if (it != names.end() && CompareText(*it, name) == 0) return &*it;
  return nullptr;
}

}  // namespace

TFilterColumns::TFilterColumns(std::initializer_list<std::string_view> columns,
                               std::initializer_list<std::string_view> qualifiers) {
  for (std::string_view c : columns) AddColumn(c);
  for (std::string_view q : qualifiers) AddQualifier(q);
}

void TFilterColumns::AddColumn(std::string_view name) { AddSortedName(FColumns, name, "column"); }
void TFilterColumns::AddQualifier(std::string_view name) { AddSortedName(FQualifiers, name, "qualifier"); }

const std::string* TFilterColumns::FindColumn(std::string_view name) const { return FindSortedName(FColumns, name); }
const std::string* TFilterColumns::FindQualifier(std::string_view name) const {
  return FindSortedName(FQualifiers, name);
}

namespace {

// The member's own name, without its qualifier and quotes.
std::string_view BareColumnName(std::string_view name) {
  if (const size_t dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  return name;
}

}  // namespace

bool IsGUIDColumnName(std::string_view name) { return EndsText(BareColumnName(name), "GUID"); }

bool IsNameColumnName(std::string_view name) {
  name = BareColumnName(name);
  return EndsText(name, "HRID") || SameText(name, "RevisionId") || SameText(name, "SharedName");
}

std::string GUIDValueCase(std::string_view value) {
  return IsGUIDText(value) ? UpperCase(value) : std::string(value);
}

namespace {

bool IsGUIDPattern(std::string_view pattern, std::string_view escape) {
  for (const char c : pattern)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-' && c != '%' && c != '_' &&
        escape.find(c) == std::string_view::npos)
      return false;
  return true;
}

}  // namespace

std::string GUIDPatternCase(std::string_view pattern, std::string_view escape) {
  return IsGUIDPattern(pattern, escape) ? UpperCase(pattern) : std::string(pattern);
}

const std::vector<std::string_view>& FilterFunctions() {
  // BIN_AND and BITAND: the bit tests that the data connections write for Firebird and
  // Oracle (GetBitAndSql); MySQL and SQL Server write the "&" operator instead.
  static const std::vector<std::string_view> functions = {"UPPER", "LOWER", "COALESCE", "BIN_AND", "BITAND"};
  return functions;
}

// ---------------------------------------------------------------------------------------
// The whitelist: the text is first cut into lexemes (names resolved, literals decoded,
// two-character operators joined, forbidden signs refused), then the lexemes are checked
// against the grammar while the normalised text is written.

namespace {

enum class TTextMode { Condition, Order };

// Thrown inside the checker; becomes the `error` of the validation: Message alone, or
// (Pos given) Message, where it stands and at what position.
struct TFilterRefusal {
  std::string Message;
  TTextMode Mode = TTextMode::Condition;
  size_t Pos = std::string_view::npos;
};

enum class TLexKind {
  Column,    // Text: the name as written back
  String,    // Text: the decoded value
  Number,    // Text: the digits
  Keyword,   // Text: upper case
  Function,  // Text: upper case
  Operator,  // Text: = <> < > <= >= + - * / || &
  LParen,
  RParen,
  Comma,
  End,
};

struct TLexeme {
  TLexKind Kind;
  std::string Text;
  size_t Pos;  // 0-based offset in the input
};

struct TRawToken {
  int32_t Kind;
  size_t Pos;
  size_t Len;
  bool Open;  // a string that runs to the end of the input without its closing quote
};

constexpr std::string_view kConditionKeywords[] = {"AND", "OR", "NOT", "LIKE", "IN", "IS", "NULL", "BETWEEN", "ESCAPE"};
constexpr std::string_view kOrderKeywords[] = {"ORDER", "BY", "ASC", "DESC"};

const char* TextName(TTextMode mode) { return mode == TTextMode::Condition ? "filter" : "order clause"; }

// Client text echoed in a message is cut short.
std::string Shown(std::string_view s) {
  constexpr size_t kMax = 40;
  if (s.size() <= kMax) return std::string(s);
  size_t n = kMax;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // not inside a UTF-8 sequence
  return std::string(s.substr(0, n)) + "...";
}

[[noreturn]] void Refuse(TTextMode mode, std::string_view what, size_t pos) {
  throw TFilterRefusal{std::string(what), mode, pos};
}

// The refusal's text, its position counted in the client's text when the map is given.
std::string RefusalText(const TFilterRefusal& ARefusal, const TFilterSourceMap* ASource) {
  if (ARefusal.Pos == std::string_view::npos) return ARefusal.Message;
  const size_t pos = ASource ? ASource->ClientPosition(ARefusal.Pos) : ARefusal.Pos;
  return Format("%s in the %s (at position %d)", ARefusal.Message, TextName(ARefusal.Mode), static_cast<int>(pos + 1));
}

std::string_view KeywordOf(std::string_view word, TTextMode mode) {
  if (mode == TTextMode::Condition) {
    for (std::string_view k : kConditionKeywords)
      if (SameText(k, word)) return k;
  } else {
    for (std::string_view k : kOrderKeywords)
      if (SameText(k, word)) return k;
  }
  return {};
}

std::string_view FunctionOf(std::string_view word) {
  for (std::string_view f : FilterFunctions())
    if (SameText(f, word)) return f;
  return {};
}

bool WellFormedFloat(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (!digits()) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// The characters of UTF-8 text (its bytes that begin one).
size_t Utf8Length(std::string_view s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Whether both engines read a well-formed number as a number: its digits (without the point
// and the zeros before the first other digit) make an integer of 64 bits, and, written with
// an exponent, that integer times the power of ten the text gives it (the exponent less the
// digits after the point) stays within 1e-308 to 1e308 and below the largest double. One
// engine refuses a literal past these (a decimal past its 64-bit integers, "1e309",
// "2.3e-308", even "0e500"); the other reads most of them.
bool NumberInRange(std::string_view s) {
  const size_t e = s.find_first_of("eE");
  const std::string_view mantissa = s.substr(0, e);
  std::string digits;
  size_t fraction = 0;
  bool afterPoint = false;
  for (const char c : mantissa) {
    if (c == '.') {
      afterPoint = true;
      continue;
    }
    if (afterPoint) ++fraction;
    if (digits.empty() && c == '0') continue;
    digits.push_back(c);
  }
  constexpr std::string_view cLargest = "9223372036854775807";
  if (digits.size() > cLargest.size() || (digits.size() == cLargest.size() && digits > cLargest)) return false;
  if (e == std::string_view::npos) return true;
  long long exponent = 0;
  size_t k = e + 1;
  const bool negative = k < s.size() && s[k] == '-';
  if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
  for (; k < s.size() && exponent < 100000; ++k) exponent = exponent * 10 + (s[k] - '0');
  const long long power = (negative ? -exponent : exponent) - static_cast<long long>(fraction);
  if (power < -308 || power > 308) return false;
  // The value itself at most the largest double (read with the wider type, so that a text
  // just past it is not taken for it).
  const std::string normal = (digits.empty() ? std::string("0") : digits) + "e" + IntToStr(power);
  return std::strtold(normal.c_str(), nullptr) <= static_cast<long double>(std::numeric_limits<double>::max());
}

class TFilterLexer {
 public:
  TFilterLexer(std::string_view text, const TFilterColumns& allowed, TTextMode mode, bool quoteGiven,
               TLiteralDialect dialect)
      : FText(text), FAllowed(allowed), FMode(mode), FQuoteGiven(quoteGiven), FDialect(dialect) {}

  std::vector<TLexeme> Run() {
    CheckCharacters();
    Tokenize();
    std::vector<TLexeme> out;
    out.reserve(FRaw.size());
    size_t i = 0;
    while (i < FRaw.size()) i = Next(i, out);
    out.push_back({TLexKind::End, std::string(), FText.size()});
    return out;
  }

 private:
  std::string_view Text(const TRawToken& t) const { return FText.substr(t.Pos, t.Len); }
  bool IsWhite(size_t i, char c) const {
    return i < FRaw.size() && FRaw[i].Kind == tokWhiteChar && FText[FRaw[i].Pos] == c;
  }
  // The raw token i + 1 starts right where token i ends (nothing between them).
  bool Adjacent(size_t i) const { return i + 1 < FRaw.size() && FRaw[i + 1].Pos == FRaw[i].Pos + FRaw[i].Len; }
  // The next token after i that is not a blank or tab.
  size_t NextSignificant(size_t i) const {
    size_t j = i + 1;
    while (j < FRaw.size() && (IsWhite(j, ' ') || IsWhite(j, '\t'))) ++j;
    return j;
  }

  void CheckCharacters() const {
    for (size_t i = 0; i < FText.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(FText[i]);
      if (c < 32 && c != '\t' && c != '\r' && c != '\n') Refuse(FMode, "A control character", i);
    }
    if (const size_t bad = FirstInvalidUtf8(FText); bad != std::string_view::npos)
      Refuse(FMode, "Text that is not UTF-8", bad);
  }

  // The whole text is one line of the tokenizer, so positions are offsets in the text.
  void Tokenize() {
    TStringList lines;
    lines.Add(std::string(FText));
    TSQLParser parser;
    parser.SetLiteralDialect(FDialect);
    parser.SetStrings(&lines);
    parser.Reset();
    while (parser.NextToken() != tokEOF)
      FRaw.push_back({parser.Token(), parser.TokenPos(), parser.TokenView().size(),
                      parser.Token() == tokString && parser.ParserState() != psNormal});
  }

  // The text between the quotes of one literal piece, decoded as the engine reads it.
  void AppendLiteral(std::string_view body, char q, size_t pos, std::string& value) const {
    if (q != '\'' || FDialect != TLiteralDialect::BackslashEscapes) {
      value.append(body);
      return;
    }
    for (size_t k = 0; k < body.size(); ++k) {
      if (body[k] != '\\' || k + 1 == body.size()) {
        value.push_back(body[k]);
        continue;
      }
      const char c = body[++k];
      switch (c) {
        case '0':
        case 'b':
        case 'Z':
          Refuse(FMode, "A control character", pos + k);  // at the backslash
        case 'n': value.push_back('\n'); break;
        case 'r': value.push_back('\r'); break;
        case 't': value.push_back('\t'); break;
        case '%':
        case '_': value.push_back('\\'); value.push_back(c); break;
        default: value.push_back(c); break;
      }
    }
  }

  // Reads the single-quoted literal or quoted name starting at raw token i, with any
  // pieces that follow it directly (a doubled quote splits it into pieces). Returns the
  // index after it.
  size_t ReadQuoted(size_t i, std::string& value) const {
    const char q = FText[FRaw[i].Pos];
    for (;;) {
      std::string_view t = Text(FRaw[i]);
      if (FRaw[i].Open || t.size() < 2 || t.back() != q) Refuse(FMode, "An unterminated string", FRaw[i].Pos);
      AppendLiteral(t.substr(1, t.size() - 2), q, FRaw[i].Pos, value);
      if (!(Adjacent(i) && FRaw[i + 1].Kind == tokString && FText[FRaw[i + 1].Pos] == q)) return i + 1;
      value.push_back(q);
      ++i;
    }
  }

  const std::string& RequireColumn(std::string_view name, size_t pos) const {
    const std::string* column = FAllowed.FindColumn(name);
    if (!column) Refuse(FMode, Format("Unknown column \"%s\"", Shown(name)), pos);
    return *column;
  }

  // A quoted name: the client's spelling in double quotes, when it names an allowed
  // column.
  size_t QuotedColumn(size_t i, std::string& text) const {
    const size_t pos = FRaw[i].Pos;
    std::string name;
    const size_t next = ReadQuoted(i, name);
    RequireColumn(name, pos);
    text.push_back('"');
    text.append(name);
    text.push_back('"');
    return next;
  }

  size_t Word(size_t i, std::vector<TLexeme>& out) const {
    const std::string_view word = Text(FRaw[i]);
    const size_t pos = FRaw[i].Pos;
    const size_t dot = word.find('.');
    if (dot != std::string_view::npos) {
      const std::string_view qualifier = word.substr(0, dot);
      const std::string_view rest = word.substr(dot + 1);
      if (rest.find('.') != std::string_view::npos)
        Refuse(FMode, Format("Unknown column \"%s\"", Shown(word)), pos);
      const std::string* q = FAllowed.FindQualifier(qualifier);
      if (!q) Refuse(FMode, Format("Unknown qualifier \"%s\"", Shown(qualifier)), pos);
      std::string text = *q + ".";
      size_t next = i + 1;
      if (rest.empty()) {
        // Qualifier."Name": the quoted name must follow the point directly.
        if (!(Adjacent(i) && FRaw[i + 1].Kind == tokString && FText[FRaw[i + 1].Pos] == '"'))
          Refuse(FMode, Format("Unknown column \"%s\"", Shown(word)), pos);
        next = QuotedColumn(i + 1, text);
      } else {
        text += RequireColumn(rest, pos);
      }
      out.push_back({TLexKind::Column, std::move(text), pos});
      return next;
    }
    if (std::string_view k = KeywordOf(word, FMode); !k.empty()) {
      if (FMode == TTextMode::Condition) CountTerm(k, pos);
      out.push_back({TLexKind::Keyword, std::string(k), pos});
      return i + 1;
    }
    if (FMode == TTextMode::Condition) {
      const size_t after = NextSignificant(i);
      if (std::string_view f = FunctionOf(word); !f.empty() && IsWhite(after, '(')) {
        out.push_back({TLexKind::Function, std::string(f), pos});
        return i + 1;
      }
    }
    if (const std::string* column = FAllowed.FindColumn(word)) {
      out.push_back({TLexKind::Column, *column, pos});
      return i + 1;
    }
    if (FRaw[i].Kind == tokResWord || !KeywordOf(word, TTextMode::Condition).empty() ||
        !KeywordOf(word, TTextMode::Order).empty() || !FunctionOf(word).empty())
      Refuse(FMode, Format("The word \"%s\" is not allowed", Shown(word)), pos);
    Refuse(FMode, Format("Unknown column \"%s\"", Shown(word)), pos);
  }

  // The bounds are met while the text is cut, before the grammar runs: a filter past them
  // costs no more than reading it. Terms are the conditions that AND and OR join (the AND
  // of a BETWEEN joins none); values are the strings and numbers.
  void CountTerm(std::string_view keyword, size_t pos) const {
    if (keyword == "BETWEEN") {
      ++FOpenBetweens;
    } else if (keyword == "AND" && FOpenBetweens > 0) {
      --FOpenBetweens;
    } else if (keyword == "AND" || keyword == "OR") {
      if (++FTerms > cMaxFilterTerms) Refuse(FMode, Format("More than %d terms", cMaxFilterTerms), pos);
      FTermValues = 0;
    }
  }
  void CountValue(size_t pos) const {
    if (++FTermValues > cMaxTermValues) Refuse(FMode, Format("A term of more than %d values", cMaxTermValues), pos);
    if (++FValues > cMaxFilterValues) Refuse(FMode, Format("More than %d values", cMaxFilterValues), pos);
  }

  size_t Sign(size_t i, std::vector<TLexeme>& out) const {
    const size_t pos = FRaw[i].Pos;
    const unsigned char c = static_cast<unsigned char>(FText[pos]);
    const bool adjacent = Adjacent(i) && FRaw[i + 1].Kind == tokWhiteChar;
    const char next = adjacent ? FText[FRaw[i + 1].Pos] : '\0';
    auto op = [&](const char* text, size_t length) {
      out.push_back({TLexKind::Operator, text, pos});
      return i + length;
    };
    switch (c) {
      case ' ':
      case '\t':
        return i + 1;
      case '(':
        out.push_back({TLexKind::LParen, "(", pos});
        return i + 1;
      case ')':
        out.push_back({TLexKind::RParen, ")", pos});
        return i + 1;
      case ',':
        out.push_back({TLexKind::Comma, ",", pos});
        return i + 1;
      case ';':
        Refuse(FMode, "A statement separator", pos);
      case '#':
        Refuse(FMode, "A comment", pos);
      case '-':
        if (next == '-') Refuse(FMode, "A comment", pos);
        return op("-", 1);
      case '/':
        if (next == '*') Refuse(FMode, "A comment", pos);
        return op("/", 1);
      case '*':
        if (next == '/') Refuse(FMode, "A comment", pos);
        return op("*", 1);
      case '+':
        return op("+", 1);
      case '=':
        return op("=", 1);
      case '<':
        if (next == '>') return op("<>", 2);
        if (next == '=') return op("<=", 2);
        return op("<", 1);
      case '>':
        if (next == '=') return op(">=", 2);
        return op(">", 1);
      case '!':
        if (next == '=') return op("<>", 2);
        break;
      case '|':
        if (next == '|') return op("||", 2);
        break;
      case '&':
        return op("&", 1);
      default:
        break;
    }
    if (c >= 0x80) {
      // Report the whole character, not one byte of it.
      size_t end = pos + 1;
      while (end < FText.size() && (static_cast<unsigned char>(FText[end]) & 0xC0) == 0x80) ++end;
      Refuse(FMode, Format("The character \"%s\" is not allowed", FText.substr(pos, end - pos)), pos);
    }
    Refuse(FMode, Format("The character \"%s\" is not allowed", FText.substr(pos, 1)), pos);
  }

  size_t Next(size_t i, std::vector<TLexeme>& out) const {
    const TRawToken& t = FRaw[i];
    switch (t.Kind) {
      case tokWhiteChar:
        return Sign(i, out);
      case tokString: {
        if (FText[t.Pos] == '"') {
          std::string text;
          const size_t next = QuotedColumn(i, text);
          out.push_back({TLexKind::Column, std::move(text), t.Pos});
          return next;
        }
        std::string value;
        const size_t next = ReadQuoted(i, value);
        if (FMode == TTextMode::Order) Refuse(FMode, "A string", t.Pos);
        if (!FQuoteGiven && value.find('\\') != std::string::npos)
          Refuse(FMode, "A backslash in a string", t.Pos);
        if (Utf8Length(value) > cMaxFilterStringCharacters)
          Refuse(FMode, Format("A string of more than %d characters", static_cast<int>(cMaxFilterStringCharacters)),
                 t.Pos);
        CountValue(t.Pos);
        out.push_back({TLexKind::String, std::move(value), t.Pos});
        return next;
      }
      case tokInteger:
      case tokFloat: {
        std::string_view digits = Text(t);
        if (t.Kind == tokFloat && !WellFormedFloat(digits))
          Refuse(FMode, Format("The malformed number \"%s\"", Shown(digits)), t.Pos);
        if (!NumberInRange(digits))
          Refuse(FMode, Format("The number \"%s\" is out of range", Shown(digits)), t.Pos);
        CountValue(t.Pos);
        out.push_back({TLexKind::Number, std::string(digits), t.Pos});
        return i + 1;
      }
      case tokIdentifier:
      case tokResWord:
        return Word(i, out);
      default:
        Refuse(FMode, "An unknown token", t.Pos);
    }
  }

  std::string_view FText;
  const TFilterColumns& FAllowed;
  TTextMode FMode;
  bool FQuoteGiven;
  TLiteralDialect FDialect;
  std::vector<TRawToken> FRaw;
  // The first term needs no AND or OR before it.
  mutable int FTerms = 1;
  mutable int FValues = 0;
  mutable int FTermValues = 0;
  mutable int FOpenBetweens = 0;
};

void CheckParentheses(const std::vector<TLexeme>& lexemes, TTextMode mode) {
  std::vector<size_t> open;
  for (const TLexeme& l : lexemes) {
    if (l.Kind == TLexKind::LParen) {
      open.push_back(l.Pos);
    } else if (l.Kind == TLexKind::RParen) {
      if (open.empty()) Refuse(mode, "Unbalanced parentheses", l.Pos);
      open.pop_back();
    }
  }
  if (!open.empty()) Refuse(mode, "Unbalanced parentheses", open.back());
}

enum class TStringCase { AsIs, GUID, GUIDPattern, Name };

// Checks the lexemes of a condition against the grammar and writes the normalised text.
class TConditionWriter {
 public:
  TConditionWriter(const std::vector<TLexeme>& lexemes, std::string& out, const TFilterQuoteString& quote,
                   TFilterBitTest bitTest)
      : L(lexemes), Out(out), Quote(quote), BitTest(bitTest) {}

  void Condition() {
    if (Peek().Kind == TLexKind::End) return;
    const size_t start = I;
    const bool condition = Or();
    if (Peek().Kind != TLexKind::End) Unexpected();
    if (!condition) NoCondition(start);
  }

 private:
  const TLexeme& Peek() const { return L[I]; }
  bool IsKeyword(std::string_view k) const { return Peek().Kind == TLexKind::Keyword && Peek().Text == k; }
  bool IsOperator(std::string_view o) const { return Peek().Kind == TLexKind::Operator && Peek().Text == o; }
  bool NextIsKeyword(std::string_view k) const {
    return I + 1 < L.size() && L[I + 1].Kind == TLexKind::Keyword && L[I + 1].Text == k;
  }

  [[noreturn]] void Unexpected() const {
    const TLexeme& l = Peek();
    if (l.Kind == TLexKind::End) throw TFilterRefusal{"The filter ends too early"};
    std::string shown;
    switch (l.Kind) {
      case TLexKind::String: shown = "a string"; break;
      case TLexKind::Number: shown = "the number " + l.Text; break;
      case TLexKind::Column: shown = "the column " + l.Text; break;
      default: shown = "\"" + l.Text + "\""; break;
    }
    Refuse(TTextMode::Condition, "Unexpected " + shown, l.Pos);
  }

  void Expect(TLexKind kind) {
    if (Peek().Kind != kind) Unexpected();
    ++I;
  }

  void Enter() {
    if (++Depth > cMaxFilterNesting) Refuse(TTextMode::Condition, "Too deep a nesting", Peek().Pos);
  }
  void Leave() { --Depth; }

  // A value that stands where a condition must (the whole filter, a side of AND or OR, what
  // NOT takes): a number, a string, NULL, a column, a bit test, or any sum, function or group
  // of them, alone. An engine refuses it, or takes it as true or false by rules of its own
  // ("-0" and a text column are false on one, an error on another): refused here, whatever
  // the engine.
  [[noreturn]] void NoCondition(size_t AFrom) const {
    Refuse(TTextMode::Condition, "A value that is not a condition", L[AFrom].Pos);
  }

  // Each returns whether what it read is a condition (see Predicate); AND, OR and NOT take
  // conditions only. A value alone may still be the operand in a group that a comparison
  // follows ("(Size + 1) * 2 = 4"), which the predicate around the group decides.
  bool Or() {
    const size_t start = I;
    bool condition = And();
    while (IsKeyword("OR")) {
      if (!condition) NoCondition(start);
      ++I;
      Out += " OR ";
      const size_t next = I;
      if (!And()) NoCondition(next);
    }
    return condition;
  }

  bool And() {
    const size_t start = I;
    bool condition = Not();
    while (IsKeyword("AND")) {
      if (!condition) NoCondition(start);
      ++I;
      Out += " AND ";
      const size_t next = I;
      if (!Not()) NoCondition(next);
    }
    return condition;
  }

  bool Not() {
    if (IsKeyword("NOT")) {
      Enter();
      ++I;
      Out += "NOT ";
      const size_t operand = I;
      if (!Not()) NoCondition(operand);
      Leave();
      return true;
    }
    return Predicate();
  }

  static bool IsComparison(const TLexeme& l) {
    return l.Kind == TLexKind::Operator &&
           (l.Text == "=" || l.Text == "<>" || l.Text == "<" || l.Text == ">" || l.Text == "<=" || l.Text == ">=");
  }
  // The lexeme at `at` is a GUID member that stands alone as one side of a predicate (no
  // arithmetic, concatenation or bit test joins it).
  bool IsLoneGUIDColumn(size_t at) const { return IsLoneColumn(at, IsGUIDColumnName); }
  // The same for a name member.
  bool IsLoneNameColumn(size_t at) const { return IsLoneColumn(at, IsNameColumnName); }
  bool IsLoneColumn(size_t at, bool (*AKind)(std::string_view)) const {
    if (at + 1 >= L.size() || L[at].Kind != TLexKind::Column || !AKind(L[at].Text)) return false;
    const TLexeme& next = L[at + 1];
    return !(next.Kind == TLexKind::Operator && !IsComparison(next));
  }

  // Writes the operands that follow while the strings among them are values compared with a
  // GUID member.
  template <typename F>
  void ComparedWithGUID(TStringCase ACase, F&& AWrite) {
    const TStringCase outer = Case;
    Case = ACase;
    AWrite();
    Case = outer;
  }

  // One side of a predicate: the lexemes it took and, for a constant, the bytes of its
  // strings (as written) and numbers.
  struct TSide {
    size_t Start = 0, End = 0;
    size_t Bytes = 0;
    bool Column = false;  // it reads a column: its value is the row's
  };
  // Reads one side with AWrite, measuring it (a predicate inside it measures its own).
  template <typename F>
  TSide Side(F&& AWrite) {
    TSide side;
    side.Start = I;
    TSide* const outer = Measured;
    Measured = &side;
    AWrite();
    Measured = outer;
    side.End = I;
    return side;
  }
  bool IsColumnAlone(const TSide& ASide) const {
    return ASide.End == ASide.Start + 1 && L[ASide.Start].Kind == TLexKind::Column;
  }
  // A constant compared with a column alone is looked up in the column's index: at most
  // cMaxComparedValueBytes.
  void CheckCompared(const TSide& AColumn, const TSide& AValue) const {
    if (!IsColumnAlone(AColumn) || AValue.Column || AValue.Bytes <= cMaxComparedValueBytes) return;
    Refuse(TTextMode::Condition,
           Format("A value of more than %d bytes compared with a column", static_cast<int>(cMaxComparedValueBytes)),
           L[AValue.Start].Pos);
  }

  // A predicate is a condition when it compares (a comparison, IS, LIKE, IN, BETWEEN) or,
  // alone, is a bit test or a group holding a condition.
  bool Predicate() {
    const size_t start = I;
    const bool guidLeft = IsLoneGUIDColumn(I);
    const bool nameLeft = !guidLeft && IsLoneNameColumn(I);
    // A string alone before a comparison with a GUID or name member: '...' = OwnerGUID.
    const bool stringFirst = !guidLeft && !nameLeft && Peek().Kind == TLexKind::String && I + 1 < L.size() &&
                             IsComparison(L[I + 1]);
    const TStringCase firstCase = stringFirst && IsLoneGUIDColumn(I + 2)   ? TStringCase::GUID
                                  : stringFirst && IsLoneNameColumn(I + 2) ? TStringCase::Name
                                                                           : Case;
    TSide left;
    ComparedWithGUID(firstCase, [&] { left = Side([&] { BitAnd(); }); });
    const TStringCase valueCase = guidLeft ? TStringCase::GUID : nameLeft ? TStringCase::Name : Case;
    const TLexeme& l = Peek();
    if (IsComparison(l)) {
      ++I;
      Out += " " + l.Text + " ";
      TSide right;
      ComparedWithGUID(valueCase, [&] { right = Side([&] { BitAnd(); }); });
      CheckCompared(left, right);
      CheckCompared(right, left);
      return true;
    }
    if (IsKeyword("IS")) {
      ++I;
      Out += " IS ";
      if (IsKeyword("NOT")) {
        ++I;
        Out += "NOT ";
      }
      if (!IsKeyword("NULL")) Unexpected();
      ++I;
      Out += "NULL";
      return true;
    }
    if (IsKeyword("NOT") && (NextIsKeyword("LIKE") || NextIsKeyword("IN") || NextIsKeyword("BETWEEN"))) {
      ++I;
      Out += " NOT";
    } else if (!IsKeyword("LIKE") && !IsKeyword("IN") && !IsKeyword("BETWEEN")) {
      // Alone: a group that holds a condition is one, and so is a bit test ("Attributes & 4",
      // bare or in brackets): it holds where any of its bits is set, written so for every
      // engine. A column and any other value are not.
      if (IsBitTest(start, I)) {
        Out += " <> 0";
        return true;
      }
      if (L[start].Kind != TLexKind::LParen || GroupStart != start || GroupEnd != I) return false;
      if (GroupBitTestEnd != std::string::npos) {
        Out.insert(GroupBitTestEnd, " <> 0");
        return true;
      }
      return GroupIsCondition;
    }
    if (IsKeyword("LIKE")) {
      ++I;
      Out += " LIKE ";
      // The pattern of a GUID member: its escape character, when it follows the pattern
      // string, counts among the pattern's characters and takes the same case; so it does
      // only when that string is upper-cased.
      bool upperEscape = false;
      if (valueCase == TStringCase::GUID) {
        const bool escaped = Peek().Kind == TLexKind::String && I + 2 < L.size() &&
                             L[I + 1].Kind == TLexKind::Keyword && L[I + 1].Text == "ESCAPE" &&
                             L[I + 2].Kind == TLexKind::String;
        Escape = escaped ? L[I + 2].Text : std::string();
        upperEscape = escaped && IsGUIDPattern(Peek().Text, Escape);
      }
      TSide pattern;
      ComparedWithGUID(valueCase == TStringCase::GUID   ? TStringCase::GUIDPattern
                       : valueCase == TStringCase::Name ? TStringCase::Name
                                                        : Case,
                       [&] { pattern = Side([&] { Sum(); }); });
      CheckCompared(left, pattern);
      if (IsKeyword("ESCAPE")) {
        ++I;
        Out += " ESCAPE ";
        if (Peek().Kind != TLexKind::String) Unexpected();
        CheckEscape(pattern, Peek());
        ComparedWithGUID(upperEscape ? TStringCase::GUIDPattern : TStringCase::AsIs, [&] { String(); });
      }
    } else if (IsKeyword("IN")) {
      ++I;
      Out += " IN ";
      Enter();
      if (Peek().Kind != TLexKind::LParen) Unexpected();
      ++I;
      Out += "(";
      ComparedWithGUID(valueCase, [&] {
        CheckCompared(left, Side([&] { Sum(); }));
        while (Peek().Kind == TLexKind::Comma) {
          ++I;
          Out += ", ";
          CheckCompared(left, Side([&] { Sum(); }));
        }
      });
      Expect(TLexKind::RParen);
      Out += ")";
      Leave();
    } else {
      ++I;
      Out += " BETWEEN ";
      ComparedWithGUID(valueCase, [&] { CheckCompared(left, Side([&] { Sum(); })); });
      if (!IsKeyword("AND")) Unexpected();
      ++I;
      Out += " AND ";
      ComparedWithGUID(valueCase, [&] { CheckCompared(left, Side([&] { Sum(); })); });
    }
    return true;
  }

  // The escape of a LIKE: one character, after a pattern that is one string in which it
  // stands only before "%", "_" or itself (one engine refuses any other pattern, at the
  // first row it reads).
  void CheckEscape(const TSide& APattern, const TLexeme& AEscape) const {
    if (Utf8Length(AEscape.Text) != 1)
      Refuse(TTextMode::Condition, "An escape of other than one character", AEscape.Pos);
    if (APattern.End != APattern.Start + 1 || L[APattern.Start].Kind != TLexKind::String)
      Refuse(TTextMode::Condition, "An escape after a pattern that is not one string", AEscape.Pos);
    const std::string_view pattern = L[APattern.Start].Text;
    const std::string_view escape = AEscape.Text;
    for (size_t at = pattern.find(escape); at != std::string_view::npos; at = pattern.find(escape, at)) {
      const size_t next = at + escape.size();
      if (next < pattern.size() && (pattern[next] == '%' || pattern[next] == '_')) {
        at = next + 1;
      } else if (pattern.substr(next, escape.size()) == escape) {
        at = next + escape.size();
      } else {
        Refuse(TTextMode::Condition, "An escape character before no \"%\", \"_\" or itself in the pattern",
               L[APattern.Start].Pos);
      }
    }
  }

  // Whether the lexemes from AFrom to ATo are one bit test: a column, "&" and a number, or a
  // bit test function and its arguments.
  bool IsBitTest(size_t AFrom, size_t ATo) const {
    if (ATo == AFrom + 3) return L[AFrom].Kind == TLexKind::Column && L[AFrom + 1].Kind == TLexKind::Operator &&
                                 L[AFrom + 1].Text == "&";
    return ATo == AFrom + 6 && L[AFrom].Kind == TLexKind::Function &&
           (L[AFrom].Text == "BIN_AND" || L[AFrom].Text == "BITAND");
  }
  // The brackets around a bit test alone from AFrom ("((Attributes & 4))": 2), or 0.
  size_t BitTestBrackets(size_t AFrom) const {
    size_t brackets = 0;
    while (AFrom + brackets < L.size() && L[AFrom + brackets].Kind == TLexKind::LParen) ++brackets;
    const size_t test = AFrom + brackets;
    for (const size_t length : {size_t{3}, size_t{6}}) {
      if (brackets == 0 || test + length + brackets > L.size() || !IsBitTest(test, test + length)) continue;
      // (What stands inside the bit test is checked as BitAnd reads it.)
      bool closed = true;
      for (size_t k = 0; k < brackets && closed; ++k) closed = L[test + length + k].Kind == TLexKind::RParen;
      if (closed) return brackets;
    }
    return 0;
  }

  // The bit test of a column's bits and an integer's, in the engine's form.
  std::string BitTestText(const std::string& ABits, const std::string& AMask) const {
    switch (BitTest) {
      case TFilterBitTest::BinAnd: return "BIN_AND(" + ABits + ", " + AMask + ")";
      case TFilterBitTest::BitAnd: return "BITAND(" + ABits + ", " + AMask + ")";
      case TFilterBitTest::Operator: break;
    }
    return ABits + " & " + AMask;
  }

  // "&" only as the bit test that the data connections write ("(Attributes & 4) = 4"): one
  // column, then one integer. Anything else with "&" is refused.
  void BitAnd() {
    const size_t start = I;
    const size_t written = Out.size();
    Sum();
    if (!IsOperator("&")) return;
    auto refuse = [](size_t pos) { Refuse(TTextMode::Condition, "The character \"&\" is not allowed", pos); };
    const size_t sign = Peek().Pos;
    if (I != start + 1 || L[start].Kind != TLexKind::Column) refuse(sign);
    ++I;
    if (Peek().Kind != TLexKind::Number || Peek().Text.find_first_not_of("0123456789") != std::string::npos)
      refuse(sign);
    const std::string column = Out.substr(written);
    Out.resize(written);
    Out += BitTestText(column, Peek().Text);
    ++I;
    if (IsOperator("&")) refuse(Peek().Pos);
  }

  // BIN_AND(column, integer) or BITAND(column, integer), from after its name: the bit test
  // "&" takes, in the engine's form (in brackets where that is the operator, so that it stays
  // one operand).
  void BitFunction(const std::string& AName) {
    const size_t at = L[I - 1].Pos;
    auto refuse = [&] { Refuse(TTextMode::Condition, AName + " takes a column and an unsigned integer", at); };
    Expect(TLexKind::LParen);
    if (Peek().Kind != TLexKind::Column) refuse();
    const std::string column = Peek().Text;
    if (Measured) Measured->Column = true;
    ++I;
    if (Peek().Kind != TLexKind::Comma) refuse();
    ++I;
    if (Peek().Kind != TLexKind::Number || Peek().Text.find_first_not_of("0123456789") != std::string::npos) refuse();
    const std::string mask = Peek().Text;
    ++I;
    Expect(TLexKind::RParen);
    Out += BitTest == TFilterBitTest::Operator ? "(" + BitTestText(column, mask) + ")" : BitTestText(column, mask);
  }

  void Sum() {
    Term();
    while (IsOperator("+") || IsOperator("-") || IsOperator("||")) {
      Out += " " + Peek().Text + " ";
      ++I;
      Term();
    }
  }

  void Term() {
    Factor();
    while (IsOperator("*") || IsOperator("/")) {
      Out += " " + Peek().Text + " ";
      ++I;
      Factor();
    }
  }

  void Factor() {
    // One sign at most, written against its operand: never two signs in a row.
    if (IsOperator("+") || IsOperator("-")) {
      Out += Peek().Text;
      ++I;
    }
    Primary();
  }

  void String() {
    std::string value = Peek().Text;
    if (Case == TStringCase::GUID)
      value = GUIDValueCase(value);
    else if (Case == TStringCase::GUIDPattern)
      value = GUIDPatternCase(value, Escape);
    else if (Case == TStringCase::Name)
      value = ComposedForm(value);
    if (Measured) Measured->Bytes += value.size();
    if (Quote) {
      Out += Quote(value);
    } else {
      Out.push_back('\'');
      for (char c : value) {
        if (c == '\'') Out.push_back('\'');
        Out.push_back(c);
      }
      Out.push_back('\'');
    }
    ++I;
  }

  void Primary() {
    const TLexeme& l = Peek();
    switch (l.Kind) {
      case TLexKind::Column:
      case TLexKind::Number:
        if (Measured) {
          Measured->Column |= l.Kind == TLexKind::Column;
          Measured->Bytes += l.Text.size();
        }
        Out += l.Text;
        ++I;
        return;
      case TLexKind::String:
        String();
        return;
      case TLexKind::Keyword:
        if (l.Text != "NULL") Unexpected();
        Out += "NULL";
        ++I;
        return;
      case TLexKind::Function: {
        const std::string name = l.Text;
        ++I;
        Enter();
        if (name == "BIN_AND" || name == "BITAND") {
          BitFunction(name);
          Leave();
          return;
        }
        Out += name;
        Expect(TLexKind::LParen);
        Out += "(";
        // COALESCE takes two or more arguments, the others one.
        const bool variadic = name == "COALESCE";
        const int wanted = variadic ? 2 : 1;
        int arguments = 1;
        Sum();
        while (Peek().Kind == TLexKind::Comma) {
          if (!variadic && arguments == wanted) Unexpected();
          ++I;
          Out += ", ";
          Sum();
          ++arguments;
        }
        if (arguments < wanted) Unexpected();
        Expect(TLexKind::RParen);
        Out += ")";
        Leave();
        return;
      }
      case TLexKind::LParen: {
        const size_t start = I;
        // Brackets around a bit test alone: a value, until what stands around them tells
        // (a bit test alone is a condition, see Predicate).
        if (const size_t brackets = BitTestBrackets(I); brackets > 0) {
          for (size_t k = 0; k < brackets; ++k) Enter();
          Out.append(brackets, '(');
          I += brackets;
          BitAnd();
          const size_t bitTestEnd = Out.size();
          Out.append(brackets, ')');
          I += brackets;
          for (size_t k = 0; k < brackets; ++k) Leave();
          GroupStart = start;
          GroupEnd = I;
          GroupIsCondition = false;
          GroupBitTestEnd = bitTestEnd;
          return;
        }
        Enter();
        ++I;
        Out += "(";
        const bool condition = Or();
        Expect(TLexKind::RParen);
        Out += ")";
        Leave();
        // The group read last (an outer group ends after those inside it).
        GroupStart = start;
        GroupEnd = I;
        GroupIsCondition = condition;
        GroupBitTestEnd = std::string::npos;
        return;
      }
      default:
        Unexpected();
    }
  }

  const std::vector<TLexeme>& L;
  std::string& Out;
  const TFilterQuoteString& Quote;
  const TFilterBitTest BitTest;
  size_t I = 0;
  // The side being read, measured (nullptr: none).
  TSide* Measured = nullptr;
  int Depth = 0;
  // The group "( ... )" read last: where it starts and ends (after its ")") and whether it
  // holds a condition.
  size_t GroupStart = 0, GroupEnd = 0;
  bool GroupIsCondition = false;
  // Where the bit test in the brackets of that group ends in Out, when the group is one.
  size_t GroupBitTestEnd = std::string::npos;
  // How the strings being written are compared: as they are, or with a GUID member (a GUID
  // value, or the pattern of a LIKE with its escape character).
  TStringCase Case = TStringCase::AsIs;
  std::string Escape;
};

}  // namespace

bool FilterValuesOfStatement(std::string_view AStatement, std::string_view ACondition, int AValues,
                             std::string& AError) {
  if (AValues <= 0 || ACondition.empty()) return true;
  int64_t copies = 0;
  for (size_t at = AStatement.find(ACondition); at != std::string_view::npos;
       at = AStatement.find(ACondition, at + ACondition.size()))
    ++copies;
  const int64_t held = copies * AValues;
  if (held <= cMaxStatementFilterValues) return true;
  AError = Format("More than %d values in the filter as the read holds it (%d values, once in each of %d access "
                  "branches)",
                  cMaxStatementFilterValues, AValues, static_cast<int>(copies));
  return false;
}

void TFilterSourceMap::Add(size_t AAt, size_t ALength, size_t AClientAt, size_t AClientLength) {
  FPieces.push_back({AAt, ALength, AClientAt, AClientLength});
}

size_t TFilterSourceMap::ClientPosition(size_t APos) const {
  // The pieces come in the order of the made text: the last that begins at or before APos.
  const auto after = std::upper_bound(FPieces.begin(), FPieces.end(), APos,
                                      [](size_t pos, const TPiece& piece) { return pos < piece.At; });
  if (after == FPieces.begin()) return APos;
  const TPiece& piece = *std::prev(after);
  const size_t inside = APos - piece.At;
  if (piece.Length == piece.ClientLength && inside < piece.Length) return piece.ClientAt + inside;
  // Past the end of the last piece (the end of the text): the end of the client's piece.
  if (inside >= piece.Length) return piece.ClientAt + piece.ClientLength + (inside - piece.Length);
  return piece.ClientAt;
}

bool ValidateClientFilter(std::string_view filter, const TFilterColumns& allowed, std::string& normalised,
                          std::string& error, const TFilterForm& form, int* values) {
  normalised.clear();
  error.clear();
  if (values) *values = 0;
  try {
    const std::vector<TLexeme> lexemes =
        TFilterLexer(filter, allowed, TTextMode::Condition, static_cast<bool>(form.Quote), form.Dialect).Run();
    if (values)
      for (const TLexeme& l : lexemes) *values += l.Kind == TLexKind::String || l.Kind == TLexKind::Number;
    CheckParentheses(lexemes, TTextMode::Condition);
    std::string out;
    out.reserve(filter.size() + 16);
    TConditionWriter(lexemes, out, form.Quote, form.BitTest).Condition();
    normalised = std::move(out);
    return true;
  } catch (const TFilterRefusal& refusal) {
    error = RefusalText(refusal, form.Source);
    return false;
  }
}

bool ValidateClientFilter(std::string_view filter, const TFilterColumns& allowed, std::string& normalised,
                          std::string& error, const TFilterQuoteString& quote, TLiteralDialect dialect, int* values) {
  TFilterForm form;
  form.Quote = quote;
  form.Dialect = dialect;
  return ValidateClientFilter(filter, allowed, normalised, error, form, values);
}

bool ValidateClientOrder(std::string_view order, const TFilterColumns& allowed, std::string& normalised,
                         std::string& error, const TFilterSourceMap* source) {
  normalised.clear();
  error.clear();
  // Most reads have no order clause: blank input is accepted as it is.
  if (order.find_first_not_of(" \t\r\n") == std::string_view::npos) return true;
  try {
    const std::vector<TLexeme> lexemes = TFilterLexer(order, allowed, TTextMode::Order, false, TLiteralDialect::Standard).Run();
    size_t i = 0;
    auto isKeyword = [&](std::string_view k) {
      return lexemes[i].Kind == TLexKind::Keyword && lexemes[i].Text == k;
    };
    auto unexpected = [&]() -> void {
      const TLexeme& l = lexemes[i];
      if (l.Kind == TLexKind::End) throw TFilterRefusal{"The order clause ends too early"};
      Refuse(TTextMode::Order, Format("Unexpected \"%s\"", Shown(l.Text)), l.Pos);
    };
    if (isKeyword("ORDER")) {
      ++i;
      if (!isKeyword("BY")) unexpected();
      ++i;
      if (lexemes[i].Kind == TLexKind::End) throw TFilterRefusal{"The order clause names no column"};
    }
    std::string out;
    while (lexemes[i].Kind != TLexKind::End) {
      if (!out.empty()) {
        if (lexemes[i].Kind != TLexKind::Comma) unexpected();
        ++i;
        out += ", ";
      }
      if (lexemes[i].Kind != TLexKind::Column) unexpected();
      out += lexemes[i].Text;
      ++i;
      if (isKeyword("ASC") || isKeyword("DESC")) {
        out += " " + lexemes[i].Text;
        ++i;
      }
    }
    normalised = std::move(out);
    return true;
  } catch (const TFilterRefusal& refusal) {
    error = RefusalText(refusal, source);
    return false;
  }
}

}  // namespace quarn
