// Data connections: literals, client filters and statement composition (the access page).
#include "data/zen_DataSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/CommonUtils.h"
#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "base/SystemUtilities.h"
#include "data/API_ObjectAdapters.h"
#include "data/SQLParser.h"
#include "data/SystemConnectorsIBO.h"
#include "data/UniqueKeys.h"
#include "data/UserOrganisations.h"
#include "data/pvx_ZeosConnector.h"
#include "data/zen_DataSourceInternal.h"
#include "server/SystemServer.h"

namespace quarn {

namespace {

std::string ReplaceTextIgnoringCase(const std::string& S, std::string_view AOld, std::string_view ANew) {
  return StringReplace(S, AOld, ANew, rfReplaceAll | rfIgnoreCase);
}

// Every occurrence of a placeholder ("@TargetTable@": ASCII letters and "@") replaced, its
// letters matched without regard to case; the text is scanned once.
std::string ReplacePlaceholder(const std::string& S, std::string_view APlaceholder, std::string_view ANew) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::string r;
  size_t done = 0;
  for (size_t at = S.find('@'); at != std::string::npos && at + APlaceholder.size() <= S.size();
       at = S.find('@', at + 1)) {
    if (at < done) continue;
    bool same = true;
    for (size_t k = 0; k < APlaceholder.size() && same; ++k) same = lower(S[at + k]) == lower(APlaceholder[k]);
    if (!same) continue;
    if (r.empty()) r.reserve(S.size() + 64);
    r.append(S, done, at - done);
    r.append(ANew);
    done = at + APlaceholder.size();
  }
  if (done == 0) return S;
  r.append(S, done, std::string::npos);
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Literals and small conditions.

std::string TDataConnection_AbstractDB::EnquoteString(const std::string& S) {
  return WithContext("_zen_DataSource.TDataConnection_AbstractDB.EnquoteString", {{"S", S}}, [&] {
    return "'" + FConnection->EscapeString(S) + "'";
  });
}

std::string TDataConnection_AbstractDB::GetBooleanFilter(const std::string& AFieldName, bool AMatchValue) {
  return WithContext("_zen_DataSource.TDataConnection_AbstractDB.GetBooleanFilter",
                     {{"AFieldName", AFieldName}, {"AMatchValue", AMatchValue}}, [&] {
    return AFieldName + " = " + EnquoteString(AdapterBooleanToString(AMatchValue));
  });
}

// ---------------------------------------------------------------------------------------
// Filters.

namespace datasource_internal {

// The names a client filter of an adapter may use: the columns its view supplies and the
// view's name as qualifier. Built once per adapter.
const TFilterColumns& FilterColumnsOf(TZEN_AdapterClass AAdapter) {
  static std::mutex lock;
  static std::map<TZEN_AdapterClass, std::unique_ptr<TFilterColumns>> cache;
  std::lock_guard<std::mutex> guard(lock);
  std::unique_ptr<TFilterColumns>& entry = cache[AAdapter];
  if (!entry) {
    auto columns = std::make_unique<TFilterColumns>();
    for (const TAdapterColumn* c : AAdapter->ReadColumns())
      if (c->Write != acwComputed) columns->AddColumn(c->Name);
    if (!AAdapter->GetTableName().empty()) columns->AddQualifier(AAdapter->GetTableName());
    entry = std::move(columns);
  }
  return *entry;
}

}  // namespace datasource_internal

namespace {

// The longest text a bound filter value may have: a literal longer than this stays in
// the statement (UTF-8 takes at most four bytes a character, so any value of up to this
// many bytes fits the cast below).
constexpr size_t cMaxBoundFilterText = 8191;

// The most literals a condition may hold for its comparisons to be bound. Each bound value
// takes its full declared length in the statement's message (the engine refuses a message
// of some thousand such values), and a condition of many values is seldom run twice: past
// this, every literal stays in the text, as a LIKE pattern does.
constexpr size_t cMaxBoundFilterLiterals = 32;

// A comparison of a column with a string literal in a whitelisted condition (which this
// code re-emitted: names, keywords, operators and literals quoted by EnquoteString in the
// standard dialect) has the literal replaced by a bound parameter, cast to long text so
// that its type does not follow the column: a value longer than the column then does not
// match, as the literal did not, and the condition means what it meant. Statements that
// differ only in the values they compare are then one text, prepared once per connection.
// Only "Column = 'x'" and "Column <> 'x'" with nothing else around the literal are bound
// (a LIKE pattern stays a literal, so that the engine can still use an index for its
// prefix). ALiterals are the literals' values in the order they appear; when the text does
// not hold exactly those literals, it is left as it is.
std::string BindComparedLiterals(const std::string& ACondition, const std::vector<std::string>& ALiterals,
                                 const std::function<std::string(const std::string&)>& AQuote, TSQLParams& AParams) {
  if (ALiterals.empty() || ALiterals.size() > cMaxBoundFilterLiterals) return ACondition;
  enum TKind { kBlank, kName, kString, kSign };
  struct TToken {
    TKind Kind;
    size_t Start, End;
  };
  std::vector<TToken> tokens;
  const size_t n = ACondition.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = static_cast<unsigned char>(ACondition[i]);
    const size_t start = i;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      while (i < n && (ACondition[i] == ' ' || ACondition[i] == '\t' || ACondition[i] == '\r' || ACondition[i] == '\n')) ++i;
      tokens.push_back({kBlank, start, i});
    } else if (c == '\'') {
      ++i;
      for (;;) {
        if (i >= n) return ACondition;  // not closed: not the text this code wrote
        if (ACondition[i] == '\'') {
          if (i + 1 < n && ACondition[i + 1] == '\'') {
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
      tokens.push_back({kString, start, i});
    } else if (c == '"') {
      const size_t close = ACondition.find('"', i + 1);
      if (close == std::string::npos) return ACondition;
      i = close + 1;
      tokens.push_back({kName, start, i});
    } else if (std::isalnum(c) || c == '_') {
      while (i < n && (std::isalnum(static_cast<unsigned char>(ACondition[i])) || ACondition[i] == '_' ||
                       ACondition[i] == '.' || ACondition[i] == '$'))
        ++i;
      tokens.push_back({kName, start, i});
    } else {
      ++i;
      tokens.push_back({kSign, start, i});
    }
  }
  auto text = [&](const TToken& t) { return std::string_view(ACondition).substr(t.Start, t.End - t.Start); };
  auto isSign = [&](int at, char sign) {
    return at >= 0 && tokens[at].Kind == kSign && ACondition[tokens[at].Start] == sign;
  };
  auto previous = [&](int at) {
    for (--at; at >= 0 && tokens[at].Kind == kBlank; --at) {
    }
    return at;
  };
  auto next = [&](int at) {
    for (++at; at < static_cast<int>(tokens.size()) && tokens[at].Kind == kBlank; ++at) {
    }
    return at;
  };
  // Each literal must be the one this code quoted, in order.
  std::vector<int> literals;
  for (int i = 0; i < static_cast<int>(tokens.size()); ++i)
    if (tokens[i].Kind == kString) literals.push_back(i);
  if (literals.size() != ALiterals.size()) return ACondition;
  for (size_t k = 0; k < literals.size(); ++k)
    if (text(tokens[literals[k]]) != AQuote(ALiterals[k])) return ACondition;

  std::vector<std::string> replacement(tokens.size());
  bool any = false;
  for (size_t k = 0; k < literals.size(); ++k) {
    const int at = literals[k];
    if (ALiterals[k].size() > cMaxBoundFilterText) continue;
    // The operator: "=" (not "<=", ">=") or "<>".
    int op = previous(at);
    if (isSign(op, '=')) {
      if (isSign(op - 1, '<') || isSign(op - 1, '>') || isSign(op - 1, '!')) continue;
    } else if (isSign(op, '>') && isSign(op - 1, '<')) {
      op = op - 1;
    } else {
      continue;
    }
    // A column before it, alone (not the end of a longer expression).
    const int column = previous(op);
    if (column < 0 || tokens[column].Kind != kName || SameText(text(tokens[column]), "NULL") ||
        std::isdigit(static_cast<unsigned char>(ACondition[tokens[column].Start])))
      continue;
    const int before = previous(column);
    if (before >= 0 && !isSign(before, '(') &&
        !(tokens[before].Kind == kName &&
          (SameText(text(tokens[before]), "AND") || SameText(text(tokens[before]), "OR") ||
           SameText(text(tokens[before]), "NOT"))))
      continue;
    // Nothing after the literal but the end of its comparison.
    const int after = next(at);
    if (after < static_cast<int>(tokens.size()) && !isSign(after, ')') &&
        !(tokens[after].Kind == kName &&
          (SameText(text(tokens[after]), "AND") || SameText(text(tokens[after]), "OR"))))
      continue;
    const std::string name = "pFilterText" + IntToStr(static_cast<long long>(k));
    replacement[at] = "CAST(:" + name + " AS VARCHAR(" + IntToStr(static_cast<long long>(cMaxBoundFilterText)) + "))";
    AParams.emplace_back(name, ALiterals[k]);
    any = true;
  }
  if (!any) return ACondition;
  std::string r;
  r.reserve(n + 64);
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (!replacement[i].empty())
      r += replacement[i];
    else
      r += text(tokens[i]);
  }
  return r;
}

// Each string literal of a condition that this code wrote (quoted in the standard dialect)
// whose text has a byte outside ASCII, with AIntroducer before it.
std::string IntroduceTextLiterals(const std::string& ACondition, std::string_view AIntroducer) {
  std::string r;
  r.reserve(ACondition.size() + 16);
  const size_t n = ACondition.size();
  for (size_t i = 0; i < n;) {
    const char c = ACondition[i];
    if (c == '"') {
      // A quoted name, to its closing quote.
      const size_t close = ACondition.find('"', i + 1);
      const size_t end = close == std::string::npos ? n : close + 1;
      r.append(ACondition, i, end - i);
      i = end;
      continue;
    }
    if (c != '\'') {
      r.push_back(c);
      ++i;
      continue;
    }
    // A literal, a doubled quote inside it being one quote.
    size_t end = i + 1;
    bool outsideASCII = false;
    while (end < n) {
      if (ACondition[end] == '\'') {
        if (end + 1 < n && ACondition[end + 1] == '\'') {
          end += 2;
          continue;
        }
        ++end;
        break;
      }
      if (static_cast<unsigned char>(ACondition[end]) >= 0x80) outsideASCII = true;
      ++end;
    }
    if (outsideASCII) {
      r.append(AIntroducer);
      r.push_back(' ');
    }
    r.append(ACondition, i, end - i);
    i = end;
  }
  return r;
}

}  // namespace

TParsedFilter TDataConnection_AbstractDB::ParseFilter(const std::string& Qualifier, const std::string& AFilter,
                                                      const TWrapFieldNameMethod& WrapField, TLiteralDialect dialect) {
  TParsedFilter r;
  TStringList lines;
  lines.SetText(AFilter);
  TSQLParser parser;
  parser.SetLiteralDialect(dialect);
  parser.SetStrings(&lines);
  parser.Reset();
  auto wrap = [&](const std::string& name) { return WrapField ? WrapField(name) : name; };
  // Where each line begins in the client's text (cut as SetText cuts it): each piece of the
  // condition and of the order clause is mapped to the token it came from there, so that a
  // refusal points into the client's own text.
  std::vector<size_t> lineStarts;
  for (size_t i = 0; i < AFilter.size();) {
    lineStarts.push_back(i);
    while (i < AFilter.size() && AFilter[i] != '\r' && AFilter[i] != '\n') ++i;
    if (i < AFilter.size() && AFilter[i] == '\r') ++i;
    if (i < AFilter.size() && AFilter[i] == '\n') ++i;
  }
  auto append = [&](std::string& AText, TFilterSourceMap& AMap, std::string_view APiece) {
    const size_t line = static_cast<size_t>(parser.LineIndex());
    AMap.Add(AText.size(), APiece.size(), (line < lineStarts.size() ? lineStarts[line] : 0) + parser.TokenPos(),
             parser.TokenView().size());
    AText += APiece;
  };
  // Reads the limit after the word "limit": the next token that is not white.
  auto readLimit = [&] {
    int32_t kind = parser.NextToken();
    while (kind == tokWhiteChar) kind = parser.NextToken();
    if (kind == tokInteger) {
      r.Limit = StrToInt(parser.TokenView());
    } else {
      r.Limit = cFilter_MaxLimit;
    }
  };
  bool inOrder = false;
  int32_t kind = parser.NextToken();
  while (kind != tokEOF) {
    const std::string_view token = parser.TokenView();
    if (kind == tokResWord && SameText(token, cLimitClause)) {
      readLimit();
      if (parser.EndOfSource()) break;
      kind = parser.NextToken();
      continue;
    }
    if (inOrder) {
      if (kind == tokResWord && !SameText(token, cAscSorting) && !SameText(token, cDescSorting)) {
        inOrder = false;  // another reserved word ends the order clause and is dropped
      } else {
        append(r.OrderBy, r.OrderSource, token);
      }
      kind = parser.NextToken();
      continue;
    }
    if (kind == tokResWord && SameText(token, "order")) {
      const size_t line = static_cast<size_t>(parser.LineIndex());
      const size_t orderAt = (line < lineStarts.size() ? lineStarts[line] : 0) + parser.TokenPos();
      int32_t next = parser.NextToken();
      while (next == tokWhiteChar) next = parser.NextToken();
      if (next == tokResWord && SameText(parser.TokenView(), "by")) {
        r.OrderBy = std::string(cOrderByClause);
        r.OrderSource = TFilterSourceMap();
        r.OrderSource.Add(0, r.OrderBy.size(), orderAt, r.OrderBy.size());
        inOrder = true;
      }
      // Otherwise both words are dropped.
      if (next == tokEOF) break;
      kind = parser.NextToken();
      continue;
    }
    if (kind == tokIdentifier) {
      const std::string name(token);
      // A function of the filter (LOWER, COALESCE: not reserved words, so that columns may
      // bear their names) is no column of the view: it stays as written, for the whitelist to
      // take as the function it is (followed by its brackets) or refuse.
      const bool function = std::any_of(FilterFunctions().begin(), FilterFunctions().end(),
                                        [&](std::string_view f) { return SameText(f, name); });
      if (function)
        append(r.Condition, r.ConditionSource, name);
      else if (!Qualifier.empty() && name.find('.') == std::string::npos)
        append(r.Condition, r.ConditionSource, Qualifier + "." + wrap(name));
      else
        append(r.Condition, r.ConditionSource, wrap(name));
    } else {
      append(r.Condition, r.ConditionSource, token);
    }
    kind = parser.NextToken();
  }
  return r;
}

void TDataConnection_AbstractDB::ParseFilter(const std::string& Qualifier, std::string& AFilter,
                                             std::string& AOrderBy, const TWrapFieldNameMethod& WrapField,
                                             int32_t& ALimit) {
  WithContext("_zen_DataSource.TDataConnection_AbstractDB.ParseFilter",
              {{"Qualifier", Qualifier}, {"AFilter", AFilter}}, [&] {
    TParsedFilter parsed = ParseFilter(Qualifier, AFilter, WrapField, LiteralDialect());
    AFilter = std::move(parsed.Condition);
    AOrderBy = std::move(parsed.OrderBy);
    ALimit = parsed.Limit;
  });
}

// ---------------------------------------------------------------------------------------
// Statement composition.

namespace {

// "SELECT %s @TargetTable@.GUID AS OriginalGUID" with the prefix of the computed columns.
std::string GetFields(bool IsCount, const std::string& IsSharedStatement, const std::string& AccessRightsStatement,
                      const TStringList& AExtraColumns) {
  std::string prefix;
  if (!IsCount) {
    if (!IsSharedStatement.empty()) prefix += IsSharedStatement + " AS OriginalIsShared, ";
    if (!AccessRightsStatement.empty()) prefix += AccessRightsStatement + " AS OriginalAccessRights, ";
  }
  std::string r = "SELECT " + prefix + " @TargetTable@.GUID AS OriginalGUID";
  if (AExtraColumns.Count() > 0) {
    r += ",";
    for (int i = 0; i < AExtraColumns.Count(); ++i) {
      if (i > 0) r += ",";
      const std::string& c = AExtraColumns[i];
      if (c.find_first_of(" ,\"'") != std::string::npos)
        r += "\"" + c + "\"";
      else
        r += c;
    }
  }
  return r;
}

// The trustee branches of an access-controlled page: one per trustee up to this many.
constexpr size_t cMaxTrusteeBranches = 16;

// True for an object that has any access-control entry.
constexpr std::string_view cSharedTest = "EXISTS(SELECT 0 FROM @ACLTable@ C WHERE C.ObjectGUID = @TargetTable@.GUID)";

// Whether a condition may carry a clause of its own ("order by ...", "limit ..."): the page
// is then cut around the statement, whose own clause stays last in it.
bool EndsWithClientClause(const std::string& ACondition) {
  const std::string lower = " " + LowerCase(ACondition);
  return lower.find(" " + std::string(cLimitClause)) != std::string::npos ||
         lower.find(std::string(cOrderByClause)) != std::string::npos;
}

// "a, b, c".
std::string JoinedList(const std::vector<std::string>& AItems) {
  std::string r;
  for (const std::string& item : AItems) r += (r.empty() ? "" : ", ") + item;
  return r;
}

struct TOrderColumn {
  std::string Column;     // as written, without the view's name before it
  std::string Direction;  // " ASC", " DESC" or empty
};

// The columns of an order clause ("order by HRID DESC, Name"). False when the clause holds
// anything but plain or double-quoted names (qualified by the view's name or not), each
// with ASC or DESC or neither.
bool ParseOrderColumns(const std::string& AOrderBy, const std::string& ATable, std::vector<TOrderColumn>& AColumns) {
  AColumns.clear();
  std::string text = Trim(AOrderBy);
  if (text.empty()) return true;
  if (!StartsText(text, cOrderByClause)) return false;
  text = text.substr(cOrderByClause.size());
  if (text.empty() || static_cast<unsigned char>(text[0]) > ' ') return false;
  auto isName = [](std::string_view n) {
    if (n.size() > 2 && n.front() == '"' && n.back() == '"')
      return n.find_first_of("\" ,;", 1) == n.size() - 1;
    if (n.empty() || !(std::isalpha(static_cast<unsigned char>(n[0])) || n[0] == '_')) return false;
    return std::all_of(n.begin(), n.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
  };
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string item = Trim(std::string_view(text).substr(start, comma - start));
    start = comma + 1;
    TOrderColumn c;
    c.Column = item;
    if (const size_t blank = item.find_last_of(" \t\r\n"); blank != std::string::npos) {
      const std::string word = item.substr(blank + 1);
      if (SameText(word, "ASC") || SameText(word, "DESC"))
        c.Direction = " " + UpperCase(word);
      else
        return false;
      c.Column = Trim(std::string_view(item).substr(0, blank));
    }
    if (!ATable.empty() && StartsText(c.Column, ATable + ".")) c.Column.erase(0, ATable.size() + 1);
    if (!isName(c.Column)) return false;
    AColumns.push_back(std::move(c));
  }
  return true;
}

// The direction of the key after an order: that of the order's last column, so that an
// index of the order's columns (the key last in it, or implied as the primary key is in
// every index of some engines) serves the whole order walked one way, forward or backward.
std::string PageKeyDirection(const std::vector<TOrderColumn>& AColumns) {
  return !AColumns.empty() && SameText(Trim(AColumns.back().Direction), "DESC") ? " DESC" : "";
}

// " LEFT JOIN <table> ON (<join>)" for each join "name=value".
std::string JoinsText(const TStringList& AJoins) {
  std::string r;
  for (int i = 0; i < AJoins.Count(); ++i) {
    const std::string name = AJoins.Names(i);
    const size_t dot = name.find('.');
    const std::string table = dot == std::string::npos ? name : name.substr(0, dot);
    r += " LEFT JOIN " + table + " ON (" + AJoins[i] + ")";
  }
  return r;
}

}  // namespace

std::vector<std::string> TDataConnection_AbstractDB::TrusteeParams(TSQLParams& AParams) {
  TStringList trustees;
  FAccessControl->GetCurrentUserGroups(trustees);
  trustees.Add(FAccessControl->GetCurrentUserGUID());
  trustees.Add(FAccessControl->GetCurrentAccountGUID());
  trustees.Add(std::string(cPublicTrusteeGUID));
  std::vector<std::string> markers;
  for (int i = 0; i < trustees.Count(); ++i) {
    const std::string name = "pTrustee" + IntToStr(i);
    markers.push_back(":" + name);
    AParams.emplace_back(name, trustees[i]);
  }
  return markers;
}

namespace {

// The test that a row's creator (AColumn) is one whose rows the caller reads as his own
// (OwnerParams): an equality for the caller, as the index on the creator serves it best, or
// the record of the organisation he administers naming the creator (a look-up by its key;
// AAlias names the record in the test).
std::string CreatorTest(const std::string& AColumn, const TOwnerMarkers& AOwners,
                        const std::string& AAlias) {
  if (AOwners.Organisation.empty()) return AColumn + " = " + AOwners.User;
  return "(" + AColumn + " = " + AOwners.User + " OR EXISTS(SELECT 0 FROM " + std::string(cUserOrganisationTable) + " " +
         AAlias + " WHERE " + AAlias + ".UserGUID = " + AColumn + " AND " + AAlias +
         ".AccountGUID = " + AOwners.Organisation + "))";
}

// The rows of the users the store records for the organisation of AOwners, driven from the
// record's index on the organisation and the index on the creator: " FROM <the record> JOIN
// @TargetTable@ ON ... WHERE <the organisation>".
std::string AdministeredRowsSource(const TOwnerMarkers& AOwners) {
  return " FROM " + std::string(cUserOrganisationTable) + " AdministeredUser JOIN @TargetTable@ ON " +
         "@TargetTable@.CreatedByGUID = AdministeredUser.UserGUID WHERE AdministeredUser.AccountGUID = " +
         AOwners.Organisation;
}

}  // namespace

TOwnerMarkers TDataConnection_AbstractDB::OwnerParams(TSQLParams& AParams) {
  TOwnerMarkers markers;
  AParams.emplace_back("pOwnerGUID", FAccessControl->GetCurrentUserGUID());
  markers.User = ":pOwnerGUID";
  if (const std::string organisation = FAccessControl->AdministeredOrganisation(); !organisation.empty()) {
    AParams.emplace_back("pOwnerOrganisation", organisation);
    markers.Organisation = ":pOwnerOrganisation";
  }
  return markers;
}

std::string TDataConnection_AbstractDB::GetACLFilter(TSQLParams& AParams) {
  return " WHERE ((@ACLTable@.TrusteeGUID IN (" + JoinedList(TrusteeParams(AParams)) + "))) AND " +
         GetBitAndSql("@ACLTable@.AccessRights", "1");
}

namespace {

// The adapter of an owner class (the classes RowOwnersOf names).
TZEN_AdapterClass OwnerAdapterOf(TZEN_Class AOwnerClass) {
  for (TZEN_AdapterClass adapter :
       {ZEN_FolderAdapter::Instance(), ZEN_OperationAdapter::Instance(), ZEN_ItemAdapter::Instance(),
        ZEN_ItemRevisionAdapter::Instance(),
        ZEN_ItemRevisionLinkAdapter::Instance(), ZEN_ItemLinkAdapter::Instance()})
    if (adapter->GetAPIClass() == AOwnerClass) return adapter;
  return nullptr;
}

// How deep owners of owners go (a link's parameter: the link, then its revisions).
constexpr int cMaxOwnerDepth = 3;

}  // namespace

// The condition that the caller may read the rows of AClass named by ARowAlias: for each
// owner, the owner's row is looked up by its GUID in its table, and where the owner has
// access lists its entries through the index on (TrusteeGUID, ObjectGUID), the caller's
// own rows also counting; an owner without access lists of its own is read by its own
// owners in turn. A child end that names no row of this store is no bar. Owners of several
// possible classes in one column (AnyParent) are one test: the row of any of them that the
// caller may read; a GUID none of them holds is read by nobody. ATrustees are the caller's
// trustee markers; AOwners the markers of the caller and the users of the organisation he
// administers (OwnerParams). Empty for a class without owners.
std::string TDataConnection_AbstractDB::OwnerReadCondition(TZEN_Class AClass, const std::string& ARowAlias,
                                                           const std::string& ATrustees, const TOwnerMarkers& AOwners,
                                                           int ADepth) {
  const std::span<const TRowOwner> owners = RowOwnersOf(AClass);
  if (owners.empty() || ADepth >= cMaxOwnerDepth) return {};
  std::string r;
  std::string anyParent;  // the tests of the AnyParent owners, joined by OR
  for (size_t i = 0; i < owners.size(); ++i) {
    const TRowOwner& owner = owners[i];
    const TZEN_Class ownerClass = owner.OwnerClass();
    const TZEN_AdapterClass adapter = OwnerAdapterOf(ownerClass);
    if (!adapter) RaiseError("No owner table for " + std::string(AClass->ClassName()) + ".");
    const std::string alias = "Owner" + IntToStr(static_cast<long long>(ADepth)) + IntToStr(static_cast<long long>(i));
    const std::string column = ARowAlias + "." + std::string(owner.Column);
    const std::string table = adapter->UpdateTableName();
    std::string readable;
    if (ownerClass->SupportsACL()) {
      readable = CreatorTest(alias + ".CreatedByGUID", AOwners, alias + "User") + " OR EXISTS(SELECT 0 FROM @ACLTable@ " + alias +
                 "Entry WHERE " + alias + "Entry.TrusteeGUID IN (" + ATrustees + ") AND " + alias +
                 "Entry.ObjectGUID = " + alias + ".GUID AND " + GetBitAndSql(alias + "Entry.AccessRights", "1") + ")";
    } else {
      readable = OwnerReadCondition(ownerClass, alias, ATrustees, AOwners, ADepth + 1);
      if (readable.empty()) RaiseError("No owner of " + std::string(ownerClass->ClassName()) + ".");
    }
    std::string test = "EXISTS(SELECT 0 FROM " + table + " " + alias + " WHERE " + alias + ".GUID = " + column +
                       " AND (" + readable + "))";
    if (owner.End == TOwnerEnd::Child)
      test = "(" + column + " IS NULL OR " + column + " = '' OR NOT EXISTS(SELECT 0 FROM " + table + " " + alias +
             "Any WHERE " + alias + "Any.GUID = " + column + ") OR " + test + ")";
    if (owner.End == TOwnerEnd::AnyParent) {
      anyParent += (anyParent.empty() ? "" : " OR ") + test;
      continue;
    }
    r += (r.empty() ? "" : " AND ") + test;
  }
  if (!anyParent.empty()) r += (r.empty() ? "(" : " AND (") + anyParent + ")";
  return r;
}

std::string TDataConnection_AbstractDB::GetOwnerReadFilter(TZEN_Class AClass, TSQLParams& AParams) {
  if (!FAccessControl) return {};
  // Rows of their creator: only that user's, whoever asks (a caller without a user, the
  // local caller of "None" or the server itself, reads them all).
  if (RowsBelongToCreator(AClass)) {
    const std::string user = FAccessControl->GetCurrentUserGUID();
    if (user.empty()) return {};
    AParams.emplace_back("pCreatorGUID", user);
    return "@TargetTable@.CreatedByGUID = :pCreatorGUID";
  }
  if (FAccessControl->AdministersEveryOrganisation() || RowOwnersOf(AClass).empty()) return {};
  TSQLParams trustees;
  const std::string markers = JoinedList(TrusteeParams(trustees));
  const TOwnerMarkers owners = OwnerParams(trustees);
  const std::string condition = OwnerReadCondition(AClass, "@TargetTable@", markers, owners, 0);
  if (condition.empty()) return {};
  AParams.insert(AParams.end(), trustees.begin(), trustees.end());
  return condition;
}

// For a class with access lists: the caller's own rows (and those of the users of the
// organisation he administers), and the rows reached through a read entry of one of his
// trustees, as the union of the access-controlled reads has them, tested row by row; every
// row for a caller who administers every organisation or a class that suppresses its lists.
// For any other class, the owners' test of GetOwnerReadFilter.
std::string TDataConnection_AbstractDB::ReadableRowsTest(TZEN_Class AClass, TSQLParams& AParams) {
  if (!FAccessControl || !AClass) return {};
  if (!AClass->SupportsACL()) return GetOwnerReadFilter(AClass, AParams);
  if (FAccessControl->AdministersEveryOrganisation() || AClass->SuppressACL()) return {};
  const std::string trustees = JoinedList(TrusteeParams(AParams));
  const TOwnerMarkers owners = OwnerParams(AParams);
  return "(" + CreatorTest("@TargetTable@.CreatedByGUID", owners, "ReadableUser") +
         " OR EXISTS(SELECT 0 FROM @ACLTable@ ReadableEntry WHERE ReadableEntry.ObjectGUID = @TargetTable@.GUID AND "
         "ReadableEntry.TrusteeGUID IN (" + trustees + ") AND " + GetBitAndSql("ReadableEntry.AccessRights", "1") +
         "))";
}

// The page is driven from the index of the access-control table on (TrusteeGUID,
// ObjectGUID): each of the caller's trustees gives its entries in the page's order, joined
// to the view (so that the object exists and meets the condition) and cut after the last
// row the page can reach; the caller's own rows are cut the same way. The page is then cut
// from the union of those, one row per object with the largest rights, and only its rows
// are read from the view. So a page costs what it reaches through the index, not the whole
// of what the caller may see. The order is the order clause and then the object's GUID,
// so that pages neither overlap nor skip rows where the order has ties; with no order
// clause it is the GUID order in which the engines gave the grouped union of the whole
// read. An object reached through an entry has one, and the caller's own object is shared
// when it has any: so IsShared is whether the object has any entry. Each row carries
// HasEntry (1 from the entry branches, 0 from the owner's), and the table is asked only for
// the page's rows that no entry reached. Where the engine has a row locator and the view is
// the table itself, each row also carries the locator of the object's row the branch read,
// and the page's rows are read again through it (the GUID compared as well) rather than
// through the GUID index.
std::string TDataConnection_AbstractDB::ConstructACLPage(TZEN_AdapterClass AAdapter, const TStringList& AJoins,
                                                         const std::string& ACondition, const std::string& AOrderBy,
                                                         int32_t AOffset, int32_t ALimit, TSQLParams& AParams) {
  std::vector<TOrderColumn> order;
  if (!ParseOrderColumns(AOrderBy, AAdapter->GetTableName(), order)) return {};
  // The order columns travel with each row as OrderKey0, OrderKey1, ...
  std::string keyColumns, keyGroup, keyNames, keys, pageKeys;
  for (size_t i = 0; i < order.size(); ++i) {
    const std::string key = "OrderKey" + IntToStr(static_cast<long long>(i));
    keyColumns += ", @TargetTable@." + order[i].Column + " AS " + key;
    keyGroup += ", @TargetTable@." + order[i].Column;
    keyNames += ", " + key;
    keys += key + order[i].Direction + ", ";
    pageKeys += "P." + key + order[i].Direction + ", ";
  }
  keys += "OriginalGUID" + PageKeyDirection(order);
  pageKeys += "P.OriginalGUID" + PageKeyDirection(order);
  const std::string locator =
      !AAdapter->GetTableName().empty() && SameText(AAdapter->GetTableName(), AAdapter->UpdateTableName())
          ? GetRowLocator()
          : std::string();
  const std::string locatorName = locator.empty() ? std::string() : ", RowLocator";

  // Each branch is cut after offset + row count rows: the page cannot reach further.
  const int64_t reach = ALimit > 0 ? static_cast<int64_t>(AOffset) + ALimit : 0;
  std::string branches;
  int branchCount = 0;
  auto addBranch = [&](const std::string& ASelect) {
    if (branchCount > 0) branches += " UNION ALL ";
    branches += "SELECT OriginalGUID, AccessRights, HasEntry" + locatorName + keyNames + " FROM (" +
                (reach > 0 ? GetOrderedRows(ASelect, keys, 0, reach) : ASelect) + ") B" + IntToStr(branchCount++);
  };
  const std::string condition = ACondition.empty() ? std::string() : " AND (" + ACondition + ")";
  const std::string entries =
      "SELECT @ACLTable@.ObjectGUID AS OriginalGUID, MAX(@ACLTable@.AccessRights) AS AccessRights, 1 AS HasEntry" +
      (locator.empty() ? std::string() : ", MAX(@TargetTable@." + locator + ") AS RowLocator") + keyColumns +
      " FROM @ACLTable@ JOIN @TargetTable@ ON @ACLTable@.ObjectGUID = @TargetTable@.GUID" + JoinsText(AJoins) +
      " WHERE ";
  const std::string entryTail =
      " AND " + GetBitAndSql("@ACLTable@.AccessRights", "1") + condition + " GROUP BY @ACLTable@.ObjectGUID" + keyGroup;
  // One branch per trustee, each an ordered range of the index; past cMaxTrusteeBranches
  // trustees, one branch for all of them (slower on engines that then group the entries in
  // a temporary table, and a shorter statement).
  const std::vector<std::string> trustees = TrusteeParams(AParams);
  if (trustees.size() <= cMaxTrusteeBranches)
    for (const std::string& t : trustees) addBranch(entries + "@ACLTable@.TrusteeGUID = " + t + entryTail);
  else
    addBranch(entries + "@ACLTable@.TrusteeGUID IN (" + JoinedList(trustees) + ")" + entryTail);
  // The caller's own rows, and those of the users of the organisation he administers (a
  // branch of their own, driven from the store's record of them).
  const std::string ownSelect = "SELECT @TargetTable@.GUID AS OriginalGUID, " + IntToStr(cFullAccessRights) +
                                " AS AccessRights, 0 AS HasEntry" +
                                (locator.empty() ? std::string() : ", @TargetTable@." + locator + " AS RowLocator") +
                                keyColumns;
  const TOwnerMarkers owners = OwnerParams(AParams);
  addBranch(ownSelect + " FROM @TargetTable@ WHERE (@TargetTable@.CreatedByGUID = " + owners.User + ")" + condition);
  if (!owners.Organisation.empty()) addBranch(ownSelect + AdministeredRowsSource(owners) + condition);

  const std::string merged = "SELECT " + GetSortedGroupingHint() +
                             "OriginalGUID, MAX(AccessRights) AS AccessRights, MAX(HasEntry) AS HasEntry" +
                             (locator.empty() ? std::string() : ", MAX(RowLocator) AS RowLocator") + keyNames +
                             " FROM (" + branches + ") R GROUP BY OriginalGUID" + keyNames;
  std::string statement = "SELECT @TargetTable@.*, P.AccessRights, " +
                          GetIfSQL("P.HasEntry = 1 OR " + std::string(cSharedTest)) + " AS IsShared FROM (" +
                          GetOrderedRows(merged, keys, reach > 0 ? AOffset : 0, reach > 0 ? ALimit : 0) +
                          ") P LEFT JOIN @TargetTable@ ON " +
                          (locator.empty() ? std::string() : "@TargetTable@." + locator + " = P.RowLocator AND ") +
                          "@TargetTable@.GUID = P.OriginalGUID";
  if (!KeepsJoinedPageOrder()) statement += " ORDER BY " + pageKeys;
  return statement;
}

std::string TDataConnection_AbstractDB::ConstructSelectStatement(TZEN_AdapterClass AAdapter,
                                                                 const std::string& ACondition,
                                                                 const std::string& AOrderBy, int32_t AOffset,
                                                                 int32_t ALimit, bool IsCount) {
  TSQLParams params;
  return ConstructSelectStatement(AAdapter, ACondition, AOrderBy, AOffset, ALimit, IsCount, params);
}

std::string TDataConnection_AbstractDB::ConstructSelectStatement(TZEN_AdapterClass AAdapter,
                                                                 const std::string& ACondition,
                                                                 const std::string& AOrderBy, int32_t AOffset,
                                                                 int32_t ALimit, bool IsCount, TSQLParams& AParams) {
  return WithContext("_zen_DataSource.TDataConnection_AbstractDB.ConstructSelectStatement",
                     {{"AAdapter", static_cast<const void*>(AAdapter)},
                      {"ACondition", ACondition},
                      {"AOrderBy", AOrderBy},
                      {"AOffset", AOffset},
                      {"ALimit", ALimit},
                      {"IsCount", IsCount}}, [&] {
    TStringList extraColumns, joins;
    AAdapter->GetJoinedFields(extraColumns, joins);
    const TZEN_Class cls = AAdapter->GetAPIClass();
    const bool acl = cls && cls->SupportsACL();
    const std::string tableName = AAdapter->GetTableName();
    const std::string isSharedSQL = FNoAccessEntries ? std::string("0") : GetIfSQL(std::string(cSharedTest));
    const std::string fullRights = IntToStr(cFullAccessRights);

    // An access-controlled page is cut inside its statement.
    std::string statement;
    if (!IsCount && FAccessControl && acl && !FAccessControl->AdministersEveryOrganisation() && !cls->SuppressACL())
      statement = ConstructACLPage(AAdapter, joins, ACondition, AOrderBy, AOffset, ALimit, AParams);
    const bool paged = !statement.empty();
    if (paged) {
      // Composed above.
    } else if (!FAccessControl || !acl || FAccessControl->AdministersEveryOrganisation()) {
      // Plain and privileged reads; the rows of an owner with an access list only where
      // the caller may read the owner.
      std::string condition = ACondition;
      if (FAccessControl && !acl)
        if (const std::string owner = GetOwnerReadFilter(cls, AParams); !owner.empty()) {
          const std::string trimmed = Trim(ACondition);
          if (trimmed.empty())
            condition = owner;
          else if (StartsText(trimmed, cLimitClause) || StartsText(trimmed, cOrderByClause))
            condition = owner + " " + ACondition;
          else
            condition = owner + " AND (" + ACondition + ")";
        }
      // A count reads no column: neither the rights nor the test for access entries, which
      // would look up every row's entries and cannot change how many rows there are.
      if (IsCount)
        statement = "SELECT 1 AS Counted";
      else if (FAccessControl && acl)
        statement = "SELECT " + fullRights + " AS AccessRights, " + isSharedSQL + " AS IsShared, @TargetTable@.*";
      else
        statement = "SELECT @TargetTable@.*";
      if (!IsCount)
        for (int i = 0; i < extraColumns.Count(); ++i) statement += ", " + extraColumns[i];
      statement += " FROM " + tableName + JoinsText(joins);
      const std::string trimmed = Trim(condition);
      if (!condition.empty() && !StartsText(trimmed, cLimitClause) && !StartsText(trimmed, cOrderByClause))
        statement += " WHERE";
      statement += " " + condition;
    } else {
      // Access-controlled counts, reads of a class that returns every object, and reads
      // ordered by more than plain columns: the rows reached through the caller's entries
      // and the rows the caller created, grouped into one row per object.
      std::string first = GetFields(IsCount, "1", "@ACLTable@.AccessRights", extraColumns);
      if (cls->SuppressACL()) {
        first += " FROM @TargetTable@ LEFT JOIN @ACLTable@ ON @ACLTable@.ObjectGUID = @TargetTable@.GUID" +
                 JoinsText(joins);
        if (!ACondition.empty()) first += " WHERE " + ACondition;
      } else {
        first += " FROM @ACLTable@ JOIN @TargetTable@ ON @ACLTable@.ObjectGUID = @TargetTable@.GUID" +
                 JoinsText(joins) + GetACLFilter(AParams);
        if (!ACondition.empty()) first += " AND (" + ACondition + ")";
      }
      const TOwnerMarkers owners = OwnerParams(AParams);
      const std::string ownFields = GetFields(IsCount, isSharedSQL, fullRights, extraColumns);
      const std::string ownCondition = ACondition.empty() ? std::string() : " AND (" + ACondition + ")";
      std::string unionText = first + " UNION ALL " + ownFields + " FROM @TargetTable@ WHERE (@TargetTable@.CreatedByGUID = " +
                              owners.User + ")" + ownCondition;
      if (!owners.Organisation.empty())
        unionText += " UNION ALL " + ownFields + AdministeredRowsSource(owners) + ownCondition;
      if (IsCount)
        statement = "SELECT OriginalGUID FROM (" + unionText + ") R GROUP BY R.OriginalGUID";
      else
        statement =
            "SELECT @TargetTable@.*, R2.AccessRights, R2.IsShared FROM (SELECT OriginalGUID, MAX(OriginalIsShared) AS "
            "IsShared, MAX(OriginalAccessRights) AS AccessRights FROM (" +
            unionText + ") R GROUP BY R.OriginalGUID) R2 LEFT JOIN @TargetTable@ ON @TargetTable@.GUID = R2.OriginalGUID";
    }

    if (IsCount)
      statement = "SELECT COUNT(0) AS cnt FROM (" + statement + ") C";
    else if (!paged && EndsWithClientClause(ACondition))
      statement = GetLimited(statement, AOffset, ALimit, AOrderBy, AAdapter);
    else if (!paged)
      statement = GetKeyedPage(statement, AOffset, ALimit, AOrderBy, AAdapter);
    statement = ReplacePlaceholder(statement, "@TargetTable@", tableName);
    statement = ReplacePlaceholder(statement, "@ACLTable@", GetACLTableName());
    return statement;
  });
}

std::string TDataConnection_AbstractDB::OrderText(const std::string& AOrderBy, TZEN_AdapterClass AAdapter) {
  const std::string table = AAdapter ? AAdapter->GetTableName() : std::string();
  if (table.empty()) return AOrderBy;
  return ReplaceTextIgnoringCase(AOrderBy, table + ".", "");
}

namespace {

// Whether the columns of an order name the column of a one-column unique key of ATable (a
// key of several columns admits rows alike where one of them is null): its order is then
// total already.
bool OrdersByAUniqueKey(const std::vector<TOrderColumn>& AColumns, std::string_view ATable) {
  if (AColumns.empty() || ATable.empty()) return false;
  for (const TStoreUniqueKey& key : StoreUniqueKeys()) {
    if (!key.Unique || key.PrefixLength != 0 || !key.FirebirdKey.empty() ||
        key.Columns.find(',') != std::string_view::npos || !SameText(key.Table, ATable))
      continue;
    if (std::any_of(AColumns.begin(), AColumns.end(),
                    [&](const TOrderColumn& c) { return SameText(c.Column, Trim(key.Columns)); }))
      return true;
  }
  return false;
}

}  // namespace

std::string TDataConnection_AbstractDB::PageOrderText(const std::string& AOrderBy, TZEN_AdapterClass AAdapter) {
  const std::string order = Trim(OrderText(AOrderBy, AAdapter));
  if (order.empty()) return "ORDER BY " + std::string(cPageKeyColumn);
  // An order that already ends with the key, or names the column of a unique key of the
  // view's table (the index of that key then serves it), needs nothing more.
  std::vector<TOrderColumn> columns;
  const bool plain = ParseOrderColumns(order, AAdapter ? AAdapter->GetTableName() : std::string(), columns);
  if (plain && !columns.empty() &&
      (SameText(columns.back().Column, cPageKeyColumn) ||
       OrdersByAUniqueKey(columns, AAdapter ? AAdapter->UpdateTableName() : std::string())))
    return order;
  return order + ", " + std::string(cPageKeyColumn) + (plain ? PageKeyDirection(columns) : std::string());
}

bool TDataConnection_AbstractDB::QualifiedPageOrder(const std::string& AOrderBy, TZEN_AdapterClass AAdapter,
                                                    const std::string& AQualifier, std::string& AKeys) {
  AKeys.clear();
  std::vector<TOrderColumn> columns;
  if (!ParseOrderColumns(PageOrderText(AOrderBy, AAdapter), AAdapter ? AAdapter->GetTableName() : std::string(),
                         columns) ||
      columns.empty())
    return false;
  for (const TOrderColumn& c : columns) AKeys += (AKeys.empty() ? "" : ", ") + AQualifier + "." + c.Column + c.Direction;
  return true;
}

std::string TDataConnection_AbstractDB::GetKeyedPage(const std::string& AStatement, int32_t AOffset,
                                                     int32_t ARowCount, const std::string& AOrderBy,
                                                     TZEN_AdapterClass AAdapter) {
  std::string keys;
  if (ARowCount > 0 && AAdapter && !AAdapter->GetTableName().empty() &&
      QualifiedPageOrder(AOrderBy, AAdapter, "@TargetTable@", keys))
    if (std::string page = GetOrderedPageRows(AStatement, keys, AOffset < 0 ? 0 : AOffset, ARowCount); !page.empty())
      return page;
  return GetLimited(AStatement, AOffset, ARowCount, AOrderBy, AAdapter);
}

bool TDataConnection_AbstractDB::ValidateFilter(std::string_view ACondition, const TFilterColumns& AColumns,
                                                std::string& ANormalised, std::string& AError) {
  TFilterForm form;
  form.Quote = [this](std::string_view v) { return EnquoteString(std::string(v)); };
  form.Dialect = LiteralDialect();
  form.BitTest = FilterBitTest();
  return ValidateClientFilter(ACondition, AColumns, ANormalised, AError, form);
}

std::string TDataConnection_AbstractDB::BoundTextValue(const std::string& AMarker, size_t) const { return AMarker; }

std::string TDataConnection_Firebird::BoundTextValue(const std::string& AMarker, size_t ALength) const {
  // A few lengths only, so that statements of similar values stay one text.
  size_t declared = 64;
  while (declared < ALength && declared < cMaxBoundFilterText) declared *= 4;
  if (declared > cMaxBoundFilterText) declared = cMaxBoundFilterText;
  return "CAST(" + AMarker + " AS VARCHAR(" + IntToStr(static_cast<long long>(declared)) + "))";
}

std::string TDataConnection_AbstractDB::TextPrefixValue(const std::string& AColumn, size_t ALength) const {
  return "LEFT(" + AColumn + ", " + IntToStr(static_cast<long long>(ALength)) + ")";
}

std::string TDataConnection_Firebird::TextPrefixValue(const std::string& AColumn, size_t ALength) const {
  return "RPAD(" + AColumn + ", " + IntToStr(static_cast<long long>(ALength)) + ")";
}

std::string TDataConnection_Oracle::TextPrefixValue(const std::string& AColumn, size_t ALength) const {
  return "SUBSTR(" + AColumn + ", 1, " + IntToStr(static_cast<long long>(ALength)) + ")";
}

TSqlConditionDialect TDataConnection_AbstractDB::ConditionDialect(const std::string& AQualifier) {
  TSqlConditionDialect d;
  d.Qualifier = AQualifier;
  d.WrapField = [this](const std::string& n) { return WrapFieldName(n); };
  d.BoundText = [this](const std::string& m, size_t n) { return BoundTextValue(m, n); };
  // Longer values than any column holds stay literals, in the engine's own escaping.
  d.MaxBoundText = cMaxBoundFilterText;
  d.Quote = [this](const std::string& v) { return EnquoteString(v); };
  d.BitsSet = [this](const std::string& c, const std::string& b) { return GetBitAndSql(c, b); };
  d.Prefix = [this](const std::string& c, size_t n) { return TextPrefixValue(c, n); };
  return d;
}

bool TDataConnection_AbstractDB::ComposeClientSelect(TZEN_AdapterClass AAdapter, TZEN_Class AObjectClass,
                                                     const TSqlCondition& AFilter, int32_t AOffset, int32_t APageSize,
                                                     bool IsCount, std::string& AStatement, TSQLParams& AParams,
                                                     std::string& AError) {
  AStatement.clear();
  AParams.clear();
  if (AOffset < 0) AOffset = 0;
  const TFilterColumns& columns = FilterColumnsOf(AAdapter);
  TSqlConditionDialect dialect = ConditionDialect(AAdapter->GetTableName());
  // A client's text: its condition and order clause only through the whitelist (the
  // literals of one client text per statement bound, under their own parameter names).
  bool clientBound = false;
  int clientValues = 0;  // the values of the client's texts, counted again per copy in the statement
  dialect.ReadClientText = [&](const std::string& AText, std::string& ACondition, std::string& AOrderBy,
                               int32_t& ALimit, TSQLParams& AClientParams, std::string& AClientError) {
    int values = 0;
    const TParsedFilter parsed = ParseFilter(AAdapter->GetTableName(), AText,
                                             [this](const std::string& n) { return WrapFieldName(n); },
                                             LiteralDialect());
    // The engine's form of the condition; refusals point into the client's own text.
    TFilterForm form;
    form.Quote = [this](std::string_view v) { return EnquoteString(std::string(v)); };
    form.Dialect = LiteralDialect();
    form.BitTest = FilterBitTest();
    form.Source = &parsed.ConditionSource;
    if (BindsFilterLiterals() && LiteralDialect() == TLiteralDialect::Standard && !clientBound) {
      clientBound = true;
      std::vector<std::string> literals;
      const auto quote = [this](const std::string& v) { return EnquoteString(v); };
      form.Quote = [&](std::string_view v) {
        literals.emplace_back(v);
        return quote(literals.back());
      };
      if (!ValidateClientFilter(parsed.Condition, columns, ACondition, AClientError, form, &values)) return false;
      ACondition = BindComparedLiterals(ACondition, literals, quote, AClientParams);
    } else if (!ValidateClientFilter(parsed.Condition, columns, ACondition, AClientError, form, &values)) {
      return false;
    }
    if (const std::string_view introducer = TextLiteralIntroducer(); !introducer.empty())
      ACondition = IntroduceTextLiterals(ACondition, introducer);
    clientValues += values;
    std::string order;
    if (!ValidateClientOrder(parsed.OrderBy, columns, order, AClientError, &parsed.OrderSource)) return false;
    AOrderBy = order.empty() ? std::string() : std::string(cOrderByClause) + " " + order;
    ALimit = parsed.Limit;
    return true;
  };
  TRenderedSqlCondition rendered;
  if (!RenderSqlCondition(AFilter, columns, dialect, AParams, rendered, AError)) return false;
  std::string condition = rendered.Condition, order = rendered.OrderBy;
  if (!AFilter.Order().empty()) {
    // The typed order through the same check as a client's, in the same form.
    std::string checked;
    if (!ValidateClientOrder(order, columns, checked, AError)) return false;
    order = std::string(cOrderByClause) + " " + checked;
  }
  if (!condition.empty()) condition = "(" + condition + ")";

  int32_t rowCount = APageSize;
  if (!IsCount && rendered.Limit > 0) {
    // The limit caps the rows over all pages; reached or passed, the page is empty.
    const int32_t remaining = rendered.Limit - AOffset;
    if (remaining <= 0) return true;
    rowCount = APageSize > 0 ? std::min(remaining, APageSize) : remaining;
  }
  AStatement = ConstructSelectStatement(AAdapter, condition, order, IsCount ? 0 : AOffset, IsCount ? 0 : rowCount,
                                        IsCount, AParams);
  // The client's values as the engine gets them: once in every access branch.
  if (!FilterValuesOfStatement(AStatement, condition, clientValues, AError)) {
    AStatement.clear();
    AParams.clear();
    return false;
  }
  return true;
}

std::string TDataConnection_AbstractDB::ConstructInsertStatement(TZEN_AdapterClass AAdapter, const ZEN_Object& AObject) {
  return WithContext("_zen_DataSource.TDataConnection_AbstractDB.ConstructInsertStatement",
                     {{"AAdapter", static_cast<const void*>(AAdapter)},
                      {"AObject", static_cast<const void*>(&AObject)}}, [&] {
    TStringList fields, params;
    AAdapter->GetFieldsAndParameters(AObject, fields, params, true);
    std::string columns, values;
    for (int i = 0; i < fields.Count(); ++i) {
      if (i > 0) columns += ",";
      columns += WrapFieldName(fields[i]);
    }
    for (int i = 0; i < params.Count(); ++i) {
      if (i > 0) values += ",";
      values += ":" + params[i];
    }
    return "insert into " + AAdapter->UpdateTableName() + " (" + columns + ") values (" + values + ")";
  });
}

std::string TDataConnection_AbstractDB::ConstructUpdateStatement(TZEN_AdapterClass AAdapter, const ZEN_Object& AObject) {
  return WithContext("_zen_DataSource.TDataConnection_AbstractDB.ConstructUpdateStatement",
                     {{"AAdapter", static_cast<const void*>(AAdapter)},
                      {"AObject", static_cast<const void*>(&AObject)}}, [&] {
    TStringList fields, params;
    AAdapter->GetFieldsAndParameters(AObject, fields, params, false);
    std::string sets;
    const int n = std::min(fields.Count(), params.Count());
    for (int i = 0; i < n; ++i) {
      if (i > 0) sets += ",";
      sets += WrapFieldName(fields[i]) + " = :" + params[i];
    }
    return "update " + AAdapter->UpdateTableName() + " set " + sets + " where GUID = :pGUID";
  });
}

std::string TDataConnection_AbstractDB::ConstructDeleteStatement(TZEN_AdapterClass AAdapter,
                                                                 const std::vector<std::string>& AGUIDs) {
  return WithContext("_zen_DataSource.TDataConnection_AbstractDB.ConstructDeleteStatement",
                     {{"AAdapter", static_cast<const void*>(AAdapter)},
                      {"Count", static_cast<int>(AGUIDs.size())}}, [&] {
    std::string list;
    for (size_t i = 0; i < AGUIDs.size(); ++i) {
      if (i > 0) list += ", ";
      list += ":pGUID" + IntToStr(static_cast<long long>(i));
    }
    return "delete from " + AAdapter->UpdateTableName() + " where GUID in (" + list + ")";
  });
}

}  // namespace quarn
