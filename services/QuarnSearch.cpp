#include "services/QuarnSearch.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/SystemExt.h"
#include "data/API_Objects.h"
#include "services/QuarnObjects.h"

namespace quarn {

namespace {

bool IsDelimiter(char c) { return cDelimiters.find(c) != std::string_view::npos; }
bool IsRestrictedStart(char c) { return cRestrictedStartChar.find(c) != std::string_view::npos; }

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

std::pair<std::string, std::string> SplitLine(const std::string& ALine) {
  const size_t eq = ALine.find('=');
  if (eq == std::string::npos) return {ALine, std::string()};
  return {ALine.substr(0, eq), ALine.substr(eq + 1)};
}

}  // namespace

std::string FacetField(std::string_view ABase) { return std::string(ABase) + std::string(c_facet_suffix); }
std::string NoFacetField(std::string_view ABase) { return std::string(ABase) + std::string(c_noFacet_suffix); }

std::string GetPrefix(const ZEN_Object& AObject) {
  if (dynamic_cast<const ZEN_Folder*>(&AObject)) return "F_";
  if (dynamic_cast<const ZEN_Item*>(&AObject)) return "I_";
  if (dynamic_cast<const ZEN_ItemRevision*>(&AObject)) return "R_";
  if (dynamic_cast<const ZEN_ItemRevisionParameter*>(&AObject)) return "P_";
  if (dynamic_cast<const ZEN_DataFile*>(&AObject)) return "D_";
  return "U";
}

std::string DocumentKey(const ZEN_Object& AObject) { return GetPrefix(AObject) + AObject.GUID; }

std::string EncodeParamName(std::string_view ParamName) {
  static const char* const hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(ParamName.size());
  for (char ch : ParamName) {
    const auto c = static_cast<unsigned char>(ch);
    const bool encoded = (c >= 32 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
    if (!encoded) {
      out += ch;
      continue;
    }
    out += '_';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

void DefineQuarnIndexSchema(TIndexSchema& ASchema) {
  using T = TIndexFieldType;
  using S = TIndexFieldStore;
  using I = TIndexFieldIndex;
  using V = TIndexFieldTermVector;
  TIndexSchemaFields& f = ASchema.Fields;
  f.AddKeyField(NoFacetField("Id"), T::TextType, S::Store, I::Index, V::NoVector);
  f.AddField(NoFacetField("HRID"), T::TextType, S::Store, I::IndexNoAnalyze, V::NoVector);
  f.AddField(NoFacetField("Description"), T::TextType, S::NoStore, I::IndexNoAnalyze, V::NoVector);
  f.AddField(NoFacetField("Comment"), T::TextType, S::NoStore, I::IndexNoAnalyze, V::NoVector);
  f.AddField(NoFacetField("FolderFullPath"), T::TextType, S::Store, I::IndexNoAnalyze, V::NoVector);
  f.AddField(NoFacetField("FolderGUID"), T::TextType, S::Store, I::IndexNoAnalyze, V::NoVector);
  f.AddField(NoFacetField("LifeCycleStateGUID"), T::TextType, S::NoStore, I::IndexNoAnalyze, V::NoVector);
  f.AddField(NoFacetField("Updated"), T::TextType, S::NoStore, I::IndexNoAnalyze, V::NoVector);
  f.AddField(NoFacetField("Text"), T::TextType, S::Store, I::Index, V::Vector);
}

std::string LastPathElement(std::string_view APath) {
  if (!APath.empty() && APath.back() == '\\') APath.remove_suffix(1);
  const size_t slash = APath.rfind('\\');
  return std::string(slash == std::string_view::npos ? APath : APath.substr(slash + 1));
}

std::string GetNextToken(std::string& AText) {
  const size_t n = AText.size();
  size_t i = 0;
  bool quoted = false;
  std::string token;
  size_t drop = n;  // where the dropped part starts
  if (n > 0 && AText[0] == '"') {
    quoted = true;
    i = 1;
    while (i < n) {
      if (AText[i] == '"') {
        if (i + 1 < n && AText[i + 1] == '"') {
          i += 2;  // a doubled quote stays in the phrase
          continue;
        }
        break;  // the closing quote
      }
      ++i;
    }
    // The phrase as typed, closing quote included (an unclosed one runs to the end).
    token = AText.substr(0, std::min(i + 1, n));
    drop = std::min(i + 1, n);
  } else {
    while (i < n && AText[i] != '"' && !IsDelimiter(AText[i])) ++i;
    token = AText.substr(0, i);
    drop = std::min(i + 1, n);  // the character that ended the token goes too
  }
  while (drop < n && IsDelimiter(AText[drop])) ++drop;
  AText.erase(0, drop);
  return quoted ? token : CleanupToken(token);
}

std::string CleanupToken(std::string_view AToken) {
  if (AToken.empty()) return {};
  while (AToken.size() > 1 && IsRestrictedStart(AToken.front())) AToken.remove_prefix(1);
  std::string out(AToken);
  if (out.back() != '*') out += '*';
  return out;
}

std::string QueryFromText(std::string_view AText) {
  std::string text(TrimView(AText));
  std::string query;
  while (!text.empty()) {
    const std::string token = GetNextToken(text);
    if (token.empty()) continue;  // a delimiter where a word was expected
    if (!query.empty()) query += ' ';
    query += token;
  }
  return query;
}

void ScopeFilters(const ZEN_SearchScope& AScope, TGeneralFields& AFilters) {
  if (!AScope.SearchOptions) return;
  TStringList lines;
  lines.SetText(AScope.SearchOptions->SearchFilter);
  for (int i = 0; i < lines.Count(); ++i) {
    auto [name, value] = SplitLine(lines[i]);
    AFilters.AddField(name, value);
  }
}

void ScopeSortFields(const ZEN_SearchScope& AScope, TSortFields& ASortFields) {
  ASortFields.AddField("<Score>", false);
  TStringList lines;
  if (AScope.SearchOptions) lines.SetText(AScope.SearchOptions->SearchOrder);
  if (lines.Count() == 0) {
    ASortFields.AddField("<Score>", false);
    return;
  }
  for (int i = 0; i < lines.Count(); ++i) {
    auto [name, value] = SplitLine(lines[i]);
    std::string lower = value;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASortFields.AddField(name, lower == "asc");
  }
}

}  // namespace quarn
