// The resource packer: makes the resource package Quarn.Pxr from our sources.
//
//   ResourcePacker <manifest> <package>
//
// The manifest (an ini file) and the files it names are described in resources/README.md.
// The settings, themes, locales and files are packed by the server library's PackResources;
// this tool adds the item catalogs a manifest describes: tables and queries, forms and
// reports, and pages, in the layout the catalog reads them.
//
// The package is written beside its target and moved into place at the end, so a server
// that has the old package open never sees a half-written one. Exit code 0 on success, 1
// when the sources cannot be packed (the reason goes to standard error), 2 for a wrong
// command line.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/SystemExceptions.h"
#include "server/ResourcePackage.h"
#include "server/SystemCatalog.h"
#include "server/SystemCatalogItems.h"

namespace quarn {
namespace {

// Folds one byte at a time, so the result is as long as AText. Callers rely on this: they test a
// lowered key and then cut the name out of the original key at the same offset, which keeps the
// name's case.
std::string Lower(std::string_view AText) {
  std::string s(AText);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 would be where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Text that is nothing but white space comes back empty: the first loop runs b up to e, and the
// second then has nothing to do.
std::string Trimmed(std::string_view AText) {
  size_t b = 0, e = AText.size();
  while (b < e && std::isspace(static_cast<unsigned char>(AText[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(AText[e - 1]))) --e;
  return std::string(AText.substr(b, e - b));
}

bool StartsWithText(std::string_view AText, std::string_view APrefix) {
  // The length is tested first, so a text shorter than the prefix is simply no match.
  return AText.size() >= APrefix.size() && Lower(AText.substr(0, APrefix.size())) == Lower(APrefix);
}

// "a,b,c" split at the separator, each part trimmed; at most `AMax` parts (the last one takes
// the rest), none for an empty text.
std::vector<std::string> SplitList(std::string_view AText, char ASep = ',', size_t AMax = 0) {
  std::vector<std::string> parts;
  // Without this test the loop would return one empty part for an empty text, and an empty
  // "BaseTables=" would become a list of one nameless table.
  if (Trimmed(AText).empty()) return parts;
  size_t start = 0;
  // The comparison is <= so that a separator at the end still yields its empty last part: "a," has
  // size 2, start becomes 2 after "a", and one more round adds "". After a part that reaches the
  // end, start is size + 1 and the loop stops.
  while (start <= AText.size()) {
    size_t end = AText.find(ASep, start);
    // Once AMax - 1 parts are stored, the rest is taken whole, separators included. With AMax 4,
    // "User,Text,In,a, b" gives "User", "Text", "In" and "a, b". An AMax of 0 sets no limit.
    if (end == std::string_view::npos || (AMax && parts.size() + 1 == AMax)) end = AText.size();
    parts.push_back(Trimmed(AText.substr(start, end - start)));
    start = end + 1;
  }
  return parts;
}

// The place in the manifest that messages name, and the conversions that fail with it.
class TPlace {
 public:
  TPlace(std::string AFile, std::string ASection, std::string AKey = {})
      : FFile(std::move(AFile)), FSection(std::move(ASection)), FKey(std::move(AKey)) {}
  // Answers a new place in the same file and section, with AKey in place of the former key. The
  // encoders derive one for each line, so that a failed conversion names the line it came from.
  TPlace At(std::string AKey) const { return TPlace(FFile, FSection, std::move(AKey)); }

  // Throws a message such as: Resource manifest "m.ini": [Table Orders] Field.ID: "x" is not an
  // integer. The key is left out when the whole section is at fault. Since it never returns,
  // Boolean and Ordinal can end with a call to it and no return value.
  [[noreturn]] void Fail(std::string_view ADetail) const {
    std::string where = "[" + FSection + "]";
    if (!FKey.empty()) where += " " + FKey;
    throw std::runtime_error("Resource manifest \"" + FFile + "\": " + where + ": " + std::string(ADetail));
  }

  int32_t Integer(std::string_view AValue) const {
    const std::string text = Trimmed(AValue);
    int32_t v = 0;
    // std::from_chars skips no white space and takes no plus sign, hence the trimming before it.
    // The end must be the end of the text, which refuses "12a", and ec refuses numbers that do not
    // fit 32 bits.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
      Fail("\"" + text + "\" is not an integer");
    return v;
  }

  // Accepts 1, true, yes, 0, false and no in either case. Anything else fails, the empty text
  // included, so "PassThrough=" with no value is an error and not false.
  bool Boolean(std::string_view AValue) const {
    const std::string v = Lower(Trimmed(AValue));
    if (v == "1" || v == "true" || v == "yes") return true;
    if (v == "0" || v == "false" || v == "no") return false;
    Fail("\"" + std::string(AValue) + "\" is not 0 or 1");
  }

  // One of `ANames` (without regard to case, with or without `APrefix`), or its ordinal.
  int32_t Ordinal(std::string_view AValue, const std::vector<std::string_view>& ANames,
                  std::string_view APrefix = {}) const {
    const std::string v = Lower(Trimmed(AValue));
    // The index found is the number that goes into the package, so a caller must list its names in
    // the order of the enumeration's values. With {"None", "Relationship", "Lookup"} and the
    // prefix "frk", the values "Lookup", "frklookup" and "2" all give 2.
    for (size_t i = 0; i < ANames.size(); ++i)
      if (v == Lower(ANames[i]) || v == Lower(std::string(APrefix) + std::string(ANames[i])))
        return static_cast<int32_t>(i);
    // Only plain digits are tried as an ordinal. One that is out of range, such as 7 for a list of
    // three names, falls through to the message that lists the known names, while one too big for
    // 32 bits fails inside Integer.
    if (!v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      int32_t n = Integer(v);
      if (n >= 0 && static_cast<size_t>(n) < ANames.size()) return n;
    }
    std::string known;
    for (auto name : ANames) known += (known.empty() ? "" : ", ") + std::string(name);
    Fail("\"" + Trimmed(AValue) + "\" is none of " + known);
  }

 private:
  std::string FFile, FSection, FKey;
};

const std::vector<std::string_view>& DataTypeNames() {
  // Built once, on the first call. The views point into the characters of
  // cGenericDBDataTypeStrings and copy nothing, and they keep that array's order, so that an index
  // here is the data type's ordinal.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const char* n : cGenericDBDataTypeStrings) v.emplace_back(std::string_view(n).substr(3));  // without "gdt"
    return v;
  }();
  return names;
}

// The keys and values of a section in file order, with each key's place.
struct TSectionLines {
  std::string Name;   // as written
  std::string Title;  // the name after its kind ("Orders" of "Form Orders")
  std::vector<std::pair<std::string, std::string>> Lines;
  // Names the section without a key. The encoders call At on it for each line, and use it as it is
  // for errors of the section as a whole.
  TPlace Place;
};

// ----- tables and queries

struct TFieldSource {
  std::string Name, SysName, OriginalName, Format, Default, RelatedTable, RelatedKey, RelatedLabel, BlobPath;
  bool IsKey = false;
  int32_t DataType = gdtText;
  int32_t Relationship = frkNone;
  // BlobSettings records that at least one blob or caching option was given. It decides whether
  // WriteFields writes the five values that follow it or leaves them out.
  bool BlobSettings = false, BlobIsEmbedded = false, AllowProxyCaching = false;
  int32_t BrowserCaching = 2, LifeTimeInServerCache = 0;
};

// "Field.<Name>=<SysName>,<data type>[,key][,original=X][,format=X][,default=X]
//  [,relationship=frkLookup][,related=Table:Key:Label][,blob=embedded|linked][,blobpath=X]
//  [,caching=N][,proxycaching][,cachelifetime=N]"
TFieldSource ParseField(const TPlace& APlace, const std::string& AName, const std::string& AValue) {
  // The value is split at every comma, so no option's value can hold one: "default=a,b" is read as
  // the default "a" and an option "b", which fails as unknown.
  TFieldSource f;
  f.Name = AName;
  std::vector<std::string> parts = SplitList(AValue);
  if (parts.size() < 2 || parts[0].empty()) APlace.Fail("expected <SysName>,<data type>[,options]");
  f.SysName = parts[0];
  // The original name starts as the database's name and stays so unless an "original=" option
  // replaces it.
  f.OriginalName = parts[0];
  f.DataType = APlace.Ordinal(parts[1], DataTypeNames(), "gdt");
  for (size_t i = 2; i < parts.size(); ++i) {
    const std::string& option = parts[i];
    const size_t eq = option.find('=');
    // An option without "=" has eq at npos, and substr(0, npos) is then the whole option. This is
    // how "key" and "proxycaching" are matched with an empty value.
    const std::string key = Lower(Trimmed(option.substr(0, eq)));
    const std::string value = eq == std::string::npos ? std::string() : Trimmed(option.substr(eq + 1));
    if (key == "key") {
      f.IsKey = true;
    } else if (key == "original") {
      f.OriginalName = value;
    } else if (key == "format") {
      f.Format = value;
    } else if (key == "default") {
      f.Default = value;
    } else if (key == "relationship") {
      f.Relationship = APlace.Ordinal(value, {"None", "Relationship", "Lookup"}, "frk");
    } else if (key == "related") {
      std::vector<std::string> r = SplitList(value, ':');
      // Three parts are required, as in "related=Customers:ID:Name", but an empty part between the
      // colons is let through.
      if (r.size() != 3) APlace.Fail("related: expected Table:Key:Label");
      f.RelatedTable = r[0];
      f.RelatedKey = r[1];
      f.RelatedLabel = r[2];
      // Naming a related table implies a relationship, but a kind already given is kept.
      // "relationship=Lookup,related=Customers:ID:Name" stays a lookup, and in the reverse order
      // the later "relationship=Lookup" replaces the value set here.
      if (f.Relationship == frkNone) f.Relationship = frkRelationship;
    } else if (key == "blob") {
      f.BlobSettings = true;
      f.BlobIsEmbedded = Lower(value) == "embedded";
      if (!f.BlobIsEmbedded && Lower(value) != "linked") APlace.Fail("blob: expected embedded or linked");
    } else if (key == "blobpath") {
      f.BlobSettings = true;
      f.BlobPath = value;
    } else if (key == "caching") {
      f.BlobSettings = true;
      f.BrowserCaching = APlace.Integer(value);
    } else if (key == "proxycaching") {
      f.BlobSettings = true;
      f.AllowProxyCaching = true;
    } else if (key == "cachelifetime") {
      f.BlobSettings = true;
      f.LifeTimeInServerCache = APlace.Integer(value);
    } else {
      APlace.Fail("unknown field option \"" + option + "\"");
    }
  }
  return f;
}

// The values carry no names or tags, so a reader can tell them apart only by their order. Adding,
// removing or moving a write here needs the same change where the catalog reads fields.
void WriteFields(TPackageSectionWriter& W, const std::vector<TFieldSource>& AFields) {
  W.WriteInteger(static_cast<int32_t>(AFields.size()));
  for (const TFieldSource& f : AFields) {
    W.WriteString(f.Name);
    W.WriteString(f.SysName);
    W.WriteString(f.OriginalName);
    W.WriteBoolean(f.IsKey);
    W.WriteInteger(f.DataType);
    W.WriteString(f.Format);
    W.WriteString(f.Default);
    W.WriteInteger(f.Relationship);
    W.WriteString(f.RelatedTable);
    W.WriteString(f.RelatedKey);
    W.WriteString(f.RelatedLabel);
    W.WriteBoolean(f.BlobSettings);
    // The flag just written tells the reader whether these five values follow. If one blob option
    // was given, all five are written, the others with their defaults: not embedded, no path,
    // browser caching 2, no proxy caching and lifetime 0.
    if (f.BlobSettings) {
      W.WriteBoolean(f.BlobIsEmbedded);
      W.WriteString(f.BlobPath);
      W.WriteInteger(f.BrowserCaching);
      W.WriteBoolean(f.AllowProxyCaching);
      W.WriteInteger(f.LifeTimeInServerCache);
    }
  }
}

void WritePairs(TPackageSectionWriter& W, const std::vector<std::pair<std::string, std::string>>& APairs) {
  W.WriteInteger(static_cast<int32_t>(APairs.size()));
  for (const auto& [name, value] : APairs) {
    W.WriteString(name);
    W.WriteString(value);
  }
}

// Encodes both lists into one block: the number of tables and the tables, then the number of
// queries and the queries. An empty list still writes its 0, so the reader finds the second count
// in either case.
std::string EncodeTablesAndQueries(const std::vector<TSectionLines>& ATables, const std::vector<TSectionLines>& AQueries) {
  TPackageSectionWriter w;
  w.WriteInteger(static_cast<int32_t>(ATables.size()));
  for (const TSectionLines& s : ATables) {
    std::string sysName = s.Title, originalName, connector;
    // Keeps an original name that was given as empty apart from one that was not given, since only
    // the latter falls back to the database's name.
    bool originalGiven = false;
    std::vector<TFieldSource> fields;
    std::vector<std::pair<std::string, std::string>> params;
    for (const auto& [key, value] : s.Lines) {
      const TPlace place = s.Place.At(key);
      const std::string k = Lower(key);
      if (k == "sysname") sysName = value;
      else if (k == "originalname") originalName = value, originalGiven = true;
      else if (k == "connector") connector = value;
      else if (StartsWithText(k, "field.")) fields.push_back(ParseField(place, key.substr(6), value));
      else if (StartsWithText(k, "param.")) params.emplace_back(key.substr(6), value);
      else place.Fail("unknown setting");
    }
    // Tables must have a field, but queries are not held to this: the loop below accepts one
    // without Field lines and writes a count of 0.
    if (fields.empty()) s.Place.Fail("a table needs at least one Field.<Name> line");
    w.WriteString(s.Title);
    w.WriteString(sysName);
    // Chosen after all lines are read, so the order of the keys in the section does not matter.
    // [Table Orders] with only SysName=ORD writes Orders, ORD, ORD, and without a SysName all
    // three are Orders.
    w.WriteString(originalGiven ? originalName : sysName);
    w.WriteString(connector);
    WriteFields(w, fields);
    WritePairs(w, params);
  }
  w.WriteInteger(static_cast<int32_t>(AQueries.size()));
  for (const TSectionLines& s : AQueries) {
    std::string sysName = s.Title, connector;
    std::vector<TFieldSource> fields;
    std::vector<std::pair<std::string, std::string>> params;
    std::vector<std::string> baseTables, baseFields, keyFields;
    // The pieces of the query's definition, each with the number from its key, since the lines may
    // stand in the manifest in any order.
    std::vector<std::pair<int32_t, std::string>> qeb;
    bool passThrough = false;
    for (const auto& [key, value] : s.Lines) {
      const TPlace place = s.Place.At(key);
      const std::string k = Lower(key);
      if (k == "sysname") sysName = value;
      else if (k == "connector") connector = value;
      else if (k == "basetables") baseTables = SplitList(value);
      else if (k == "basefields") baseFields = SplitList(value);
      else if (k == "keyfields") keyFields = SplitList(value);
      else if (k == "passthrough") passThrough = place.Boolean(value);
      else if (StartsWithText(k, "qeb.")) qeb.emplace_back(place.Integer(key.substr(4)), value);
      else if (StartsWithText(k, "field.")) fields.push_back(ParseField(place, key.substr(6), value));
      else if (StartsWithText(k, "param.")) params.emplace_back(key.substr(6), value);
      else place.Fail("unknown setting");
    }
    if (qeb.empty()) s.Place.Fail("a query needs its definition in QEB.<n> lines");
    // Sorts by number and not by text, so QEB.10 comes after QEB.2. The sort is stable, so lines
    // whose keys give the same number, such as QEB.1 and QEB.01, stay in file order. The numbers
    // are dropped afterwards, so gaps between them do no harm.
    std::stable_sort(qeb.begin(), qeb.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> qebLines;
    for (auto& [n, line] : qeb) qebLines.push_back(line);
    w.WriteString(s.Title);
    w.WriteString(sysName);
    w.WriteString(connector);
    WriteFields(w, fields);
    w.WriteStringList(baseTables);
    w.WriteStringList(baseFields);
    WritePairs(w, params);
    w.WriteBoolean(passThrough);
    w.WriteStringList(qebLines);
    w.WriteStringList(keyFields);
  }
  return std::move(w.Data());
}

// ----- forms and reports

struct TGroupSource {
  // Set by the first Group line of the level. The other settings then keep the defaults below:
  // ascending, with header and footer, not kept together.
  bool Given = false;
  std::string DataField, Expression;
  int32_t SortType = otAscending;
  bool ShowHeaderFooter = true;
  int32_t KeepTogether = gktNone;
};

// Writes one form or report. All lines are read into locals first and written afterwards in a
// fixed order, so the order of keys in the section affects only the order of the aggregates and
// parameters.
void EncodeDocument(TPackageSectionWriter& W, const TSectionLines& S) {
  // Without a Template line the template is named after the item: [Form Orders] gives
  // "Orders.xml".
  std::string connector, dataSourceConnector, templateName = S.Title + ".xml";
  bool allowProxyCaching = false;
  // The default 2 is "Auto" in the list of names that the BrowserCaching line is matched against
  // below.
  int32_t lifeTime = 0, browserCaching = 2;
  // Indexed by group level, 0 to 9. The range check on the level below is what keeps the index
  // within the array.
  TGroupSource groups[10];
  std::vector<std::string> aggregates, complex;
  struct TParam {
    int32_t Kind;
    std::string Name, DataType, InOut, Value;
  };
  std::vector<TParam> params;
  for (const auto& [key, value] : S.Lines) {
    const TPlace place = S.Place.At(key);
    const std::string k = Lower(key);
    if (k == "template") templateName = value;
    else if (k == "connector") connector = value;
    else if (k == "datasourceconnector") dataSourceConnector = value;
    else if (k == "allowproxycaching") allowProxyCaching = place.Boolean(value);
    else if (k == "lifetimeinservercache") lifeTime = place.Integer(value);
    else if (k == "browsercaching") browserCaching = place.Ordinal(value, {"Allowed", "Forbidden", "Auto"}, "bcs");
    else if (StartsWithText(k, "aggregate.")) aggregates.push_back(key.substr(10) + "=" + value);
    else if (k == "complexcontrols") complex = SplitList(value);
    else if (StartsWithText(k, "group")) {
      // Group<level>.<DataField|Expression|Sort|ShowHeaderFooter|KeepTogether>
      const size_t dot = k.find('.');
      // "group" has five letters, so a dot at position 5 means that the level is missing, as in
      // "Group.Sort". In "Group2.Sort" the dot is at 6 and substr(5, 1) is "2".
      if (dot == std::string::npos || dot == 5) place.Fail("expected Group<level>.<setting>");
      const int32_t level = place.Integer(k.substr(5, dot - 5));
      if (level < 0 || level > 9) place.Fail("a group level is 0 to 9");
      TGroupSource& g = groups[level];
      g.Given = true;
      const std::string what = k.substr(dot + 1);
      if (what == "datafield") g.DataField = value;
      else if (what == "expression") g.Expression = value;
      else if (what == "sort") g.SortType = place.Ordinal(value, {"Ascending", "Descending"}, "ot");
      else if (what == "showheaderfooter") g.ShowHeaderFooter = place.Boolean(value);
      else if (what == "keeptogether")
        g.KeepTogether = place.Ordinal(value, {"None", "WholeGroup", "HearWithFirstBand"}, "gkt");
      else place.Fail("unknown group setting");
    } else if (StartsWithText(k, "param.")) {
      // Param.<Name>=<kind>,<data type>,<in/out>,<value (may hold commas)>
      std::vector<std::string> parts = SplitList(value, ',', 4);
      // The value may be left out and is then empty. Commas inside it survive because the split
      // stops at four parts. Only the kind is checked against a list; the data type and the in/out
      // mark are written as the manifest has them.
      if (parts.size() < 3) place.Fail("expected <kind>,<data type>,<in/out>[,<value>]");
      params.push_back({place.Ordinal(parts[0], {"System", "User", "Query"}, "pk"), key.substr(6), parts[1], parts[2],
                        parts.size() > 3 ? parts[3] : std::string()});
    } else {
      place.Fail("unknown setting");
    }
  }
  W.WriteString(connector);
  W.WriteString(dataSourceConnector);
  W.WriteString(S.Title);
  W.WriteString(templateName);
  W.WriteBoolean(allowProxyCaching);
  W.WriteInteger(lifeTime);
  W.WriteInteger(browserCaching);
  // All ten levels are written, and a level's number is nothing but its position. A level not
  // given takes up its false flag alone, so with only Group2 set the reader meets two false flags,
  // a true one with its five values, and seven more false flags.
  for (const TGroupSource& g : groups) {
    W.WriteBoolean(g.Given);
    if (!g.Given) continue;
    W.WriteString(g.DataField);
    W.WriteInteger(g.SortType);
    W.WriteBoolean(g.ShowHeaderFooter);
    W.WriteInteger(g.KeepTogether);
    W.WriteString(g.Expression);
  }
  W.WriteStringList(aggregates);
  W.WriteStringList(complex);
  W.WriteInteger(static_cast<int32_t>(params.size()));
  for (const TParam& p : params) {
    W.WriteInteger(p.Kind);
    W.WriteString(p.Name);
    W.WriteString(p.DataType);
    W.WriteString(p.InOut);
    W.WriteString(p.Value);
  }
}

// Forms and reports share one layout, and only the order tells them apart: the forms with their
// count come first, then the reports with theirs.
std::string EncodeDocuments(const std::vector<TSectionLines>& AForms, const std::vector<TSectionLines>& AReports) {
  TPackageSectionWriter w;
  for (const auto* list : {&AForms, &AReports}) {
    w.WriteInteger(static_cast<int32_t>(list->size()));
    for (const TSectionLines& s : *list) EncodeDocument(w, s);
  }
  return std::move(w.Data());
}

// ----- pages

std::string EncodePages(const std::vector<TSectionLines>& APages) {
  TPackageSectionWriter w;
  w.WriteInteger(static_cast<int32_t>(APages.size()));
  for (const TSectionLines& s : APages) {
    std::string state, params, webDocName, title, description;
    int32_t pageWidth = 0;
    // One flag for each name in the SEO line's list, in the same order.
    // "SEO=IndexURL,AllowArchive" gives true, false, true, false.
    bool seo[4] = {false, false, false, false};
    std::vector<std::string> urls, parameters;
    for (const auto& [key, value] : s.Lines) {
      const TPlace place = s.Place.At(key);
      const std::string k = Lower(key);
      // Both keys fill the same value, so if a section has both, the one that stands later wins.
      if (k == "subforms" || k == "state") state = value;
      else if (k == "params") params = value;
      else if (k == "webdocname") webDocName = value;
      else if (k == "title") title = value;
      else if (k == "description") description = value;
      else if (k == "pagewidth") pageWidth = place.Integer(value);
      else if (k == "urls") urls = SplitList(value);
      else if (k == "urlparameters") parameters = SplitList(value);
      else if (k == "seo") {
        for (const std::string& option : SplitList(value))
          seo[place.Ordinal(option, {"IndexURL", "IndexLinks", "AllowArchive", "AllowODP"}, "seo")] = true;
      } else {
        place.Fail("unknown setting");
      }
    }
    w.WriteString(s.Title);
    w.WriteString(state);
    w.WriteString(params);
    w.WriteString(webDocName);
    w.WriteString(title);
    w.WriteString(description);
    w.WriteInteger(pageWidth);
    // Written without a count, so the reader must expect exactly four flags.
    for (bool b : seo) w.WriteBoolean(b);
    w.WriteStringList(urls);
    w.WriteStringList(parameters);
  }
  return std::move(w.Data());
}

// Packs the manifest, then adds the item catalogs it describes.
void PackWithCatalogs(const std::string& AManifest, const std::string& APackage) {
  TIniFileReader ini(AManifest);
  std::vector<TSectionLines> tables, queries, forms, reports, pages;
  if (ini.Exists()) {
    TStringList sections;
    ini.ReadSections(sections);
    // Each prefix ends in a space, so a section such as [Tables] is not taken for a table. No
    // section can match two kinds, and those that match none are passed over here.
    const std::pair<std::string_view, std::vector<TSectionLines>*> kinds[] = {
        {"Table ", &tables}, {"Query ", &queries}, {"Form ", &forms}, {"Report ", &reports}, {"Page ", &pages}};
    for (const auto& section : sections) {
      for (const auto& [prefix, list] : kinds) {
        if (!StartsWithText(section.Text, prefix)) continue;
        // The title is what remains after the kind, so [Form Orders] gives "Orders", while the
        // place keeps the full section name for messages.
        TSectionLines s{section.Text, Trimmed(section.Text.substr(prefix.size())), {}, TPlace(AManifest, section.Text)};
        if (s.Title.empty()) s.Place.Fail("the section names no item");
        // Names are compared without regard to case, within one kind only: [Table Orders] and
        // [TABLE orders] clash, while [Table Orders] and [Form Orders] do not.
        for (const auto& other : *list)
          if (Lower(other.Title) == Lower(s.Title)) s.Place.Fail("named twice");
        TStringList keys;
        ini.ReadSection(section.Text, keys);
        for (const auto& key : keys) s.Lines.emplace_back(key.Text, ini.ReadString(section.Text, key.Text));
        list->push_back(std::move(s));
      }
    }
  }
  if (tables.empty() && queries.empty() && forms.empty() && reports.empty() && pages.empty()) {
    // With no catalogs to add, PackResources writes the target directly. A manifest that does not
    // exist also comes this way, which leaves reporting it to PackResources.
    PackResources(AManifest, APackage);
    return;
  }
  // Every section is checked before anything is written.
  const std::string tableData = EncodeTablesAndQueries(tables, queries);
  const std::string documentData = EncodeDocuments(forms, reports);
  const std::string pageData = EncodePages(pages);

  // PackResources makes a whole package of its own, so it goes to an intermediate file, whose
  // entries are then copied with the catalogs put in between.
  const std::string base = APackage + ".base";
  // Removes the intermediate file on every way out, exceptions included. It is declared before the
  // package and the writer, and is therefore destroyed after them. If PackResources fails before
  // it has made the file, unlink merely reports an error that nobody reads.
  struct TRemove {
    std::string Name;
    ~TRemove() { ::unlink(Name.c_str()); }
  } removeBase{base};
  PackResources(AManifest, base);
  TResourcePackage package;
  package.Open(base);
  TResourcePackageWriter writer(APackage);
  // Lets addCatalogs be called for each file entry and once more at the end, and still add the
  // sections only the first time.
  bool added = false;
  auto addCatalogs = [&] {
    if (added) return;
    added = true;
    // Tables and queries share a section, as do forms and reports, so it is written when either
    // list has an item. When both are empty the section is left out altogether.
    if (!tables.empty() || !queries.empty()) writer.AddSection(cSectionTableCatalog, tableData);
    if (!forms.empty() || !reports.empty()) writer.AddSection(cSectionDocumentCatalog, documentData);
    if (!pages.empty()) writer.AddSection(cSectionPageCatalog, pageData);
  };
  // The catalogs follow the settings sections and come before the resource files.
  for (const TPackageEntry& entry : package.Entries()) {
    // The first entry that is not a section triggers the catalogs. Entries S1, S2, F1, F2, with S
    // for sections and F for files, come out as S1, S2, the catalogs, F1, F2.
    if (!entry.IsSection()) addCatalogs();
    writer.AddEntry(entry.Name, entry.Extension, entry.Data);
  }
  // Needed for a package with no resource files, where the loop never meets an entry that would
  // add the catalogs. Otherwise it does nothing.
  addCatalogs();
  package.Close();
  // Reached only when every entry has been added; an exception before this point skips it.
  writer.Finish();
}

}  // namespace
}  // namespace quarn

int main(int argc, char** argv) {
  if (argc != 3) {
    // argc can be 0, in which case argv[0] is a null pointer, so the usage text falls back to a
    // fixed name.
    std::fprintf(stderr, "usage: %s <manifest> <package>\n", argc > 0 ? argv[0] : "ResourcePacker");
    return 2;
  }
  // Failures from reading, checking and writing all arrive here as exceptions, TPlace's messages
  // among them, and become one line on standard error and exit code 1.
  try {
    quarn::PackWithCatalogs(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ResourcePacker: %s\n", quarn::ExceptionMessage(e).c_str());
    return 1;
  }
  return 0;
}
