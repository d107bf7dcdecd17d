#include "services/QuarnSearch.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <future>
#include <set>
#include <system_error>
#include <utility>

#include "base/BackgroundThreads.h"
#include "base/CommonUtils.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "data/API_Objects.h"
#include "data/SQLParser.h"
#include "domain/API_RequestHandlers.h"
#include "domain/ConnectionManager.h"
#include "domain/zen_AccessControl.h"
#include "domain/zen_Requests.h"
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

std::string ParameterOfField(std::string_view AField) {
  static constexpr std::string_view cOwnFields[] = {
      "Cat",    "Comment",    "ContentType", "CreatedBy",          "Description",    "FolderFullPath",
      "FolderGUID", "HRID",   "Id",          "ItemHRID",           "LatestRevision", "LifeCycle",
      "LifeCycleStateGUID", "ModifiedBy", "ReleaseDate", "ReleaseDateNum", "Text", "Updated"};
  for (std::string_view suffix : {c_facet_suffix, c_noFacet_suffix})
    if (AField.ends_with(suffix)) {
      AField.remove_suffix(suffix.size());
      break;
    }
  if (std::find(std::begin(cOwnFields), std::end(cOwnFields), AField) != std::end(cOwnFields)) return {};
  std::string name;
  for (size_t i = 0; i < AField.size(); ++i) {
    if (AField[i] == '_' && i + 2 < AField.size() && std::isxdigit(static_cast<unsigned char>(AField[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(AField[i + 2]))) {
      name += static_cast<char>(std::stoi(std::string(AField.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      name += AField[i];
    }
  }
  return name;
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

namespace {

// The value of a filter in the case the index holds it: the server's GUID fields (FolderGUID,
// LifeCycleStateGUID) and the key (a class prefix and a GUID) carry GUIDs as the store keeps
// them, in upper case; a client's GUID in lower case finds them too. Parameters' values are
// the client's own and stay as given.
std::string FilterValueCase(std::string_view AName, const std::string& AValue) {
  if (!ParameterOfField(AName).empty()) return AValue;
  std::string_view base = AName;
  for (std::string_view suffix : {c_facet_suffix, c_noFacet_suffix})
    if (base.ends_with(suffix)) {
      base.remove_suffix(suffix.size());
      break;
    }
  if (EndsText(base, "GUID")) return GUIDValueCase(AValue);
  if (base == "Id" && AValue.size() > 2 && AValue[1] == '_') return AValue.substr(0, 2) + GUIDValueCase(AValue.substr(2));
  return AValue;
}

}  // namespace

void ScopeFilters(const ZEN_SearchScope& AScope, TGeneralFields& AFilters) {
  if (!AScope.SearchOptions) return;
  TStringList lines;
  lines.SetText(AScope.SearchOptions->SearchFilter);
  for (int i = 0; i < lines.Count(); ++i) {
    auto [name, value] = SplitLine(lines[i]);
    AFilters.AddField(name, FilterValueCase(name, value));
  }
}

TSearchPage ScopePage(const ZEN_SearchScope& AScope) {
  if (AScope.SearchOptions && AScope.GroupAware) return {AScope.SearchOptions->PageIndex, AScope.SearchOptions->PageSize};
  return {0, AScope.MaxOccurrences};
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

// ---------------------------------------------------------------------------------------
// The product's index.

namespace {

constexpr int cIndexPageSize = 500;
// The parameters of a page's revisions are read 100 revision GUIDs at a time: the engine
// compares every row it finds with the whole list, so a long list costs more per row than
// the statements a shorter one adds.
constexpr int cParameterLookupSize = 100;
// Revisions in item order are read 1000 a page at most: such a page costs no more per row
// than a larger one, and smaller pages let the documents of one be built and sent while the
// next is read.
constexpr int cItemOrderPageSize = 1000;
constexpr int cMaxFolderDepth = 32;

// A request of the index's own: no HTTP caller, access control "None" (system work sees
// everything), no user names.
std::unique_ptr<TActionRequest> NewIndexRequest() {
  auto request = std::make_unique<TActionRequest>(nullptr);
  request->SetAccessControl(std::make_unique<TAccessControl_None>(true));
  request->Options().Clear();
  request->Options().AddOption(cOption_ExcludeUsers, "true");
  return request;
}

std::string GUIDKey(std::string_view AGUID) { return UpperCase(AGUID); }

}  // namespace

// Per page of the full indexing: the parameters of its revisions and the newest revision of
// each of their items, read at once instead of per revision (the documents stay the same).
struct TQuarnSearch::TRevisionFacts {
  // By revision GUID (upper case).
  std::map<std::string, std::vector<std::unique_ptr<ZEN_ItemRevisionParameter>>> Parameters;
  std::map<std::string, std::string> Newest;  // item GUID -> GUID of its newest revision
};

// One page of the full indexing, read on a thread of its own while the documents of the page
// before are built and sent.
struct TQuarnSearch::TIndexPage {
  ZEN_ObjectList Objects{true};
  std::unique_ptr<TRevisionFacts> Facts;  // revisions only
  bool Last = false;                      // nothing after it
};

// Where the full indexing's read of one class stands.
struct TQuarnSearch::TIndexCursor {
  TZEN_Class ObjectClass = nullptr;
  std::string Filter;  // a plain condition, or empty
  bool Revisions = false;
  // Objects a page reads (an offset read reads the rows before it again, so fewer pages cost
  // less).
  int32_t PageSize = 5000;
  // Objects of other classes, and revisions without an item: pages by offset.
  int32_t Offset = 0;
  bool OffsetPagesDone = false;
  // Revisions of items: pages in item order after this item GUID. An item's revisions are
  // always on one page, so its newest revision is known from the page itself.
  std::string AfterItem;
};

TQuarnSearch::TQuarnSearch(std::string SearchIndexName, std::string AppTypes, TQuarnSearchSettings ASettings)
    : TSearchIndex(std::move(SearchIndexName), std::move(AppTypes)), FSettings(std::move(ASettings)) {
  FSearchFields.Add(NoFacetField("Text"));
  FFieldsToReturn.AddField(NoFacetField("Id"), srfpValue);
  TSearchUpdateQueue::TOptions options;
  options.Cap = FSettings.QueueCap;
  options.FirstPause = FSettings.FirstPause;
  options.LongestPause = FSettings.LongestPause;
  options.PendingFile = PendingKeysPath();
  FQueue = std::make_shared<TSearchUpdateQueue>(FSearchIndexName, options);
  FQueue->SetDocumentBuilder([this](const std::string& AKey) { return BuildDocumentForKey(AKey); });
  SetRetryPauses(FSettings.FirstPause, FSettings.LongestPause);
  SetCompletionMarker(CompletionMarkerPath());
}

TQuarnSearch::~TQuarnSearch() { Stop(); }

std::string TQuarnSearch::CompletionMarkerPath() const {
  if (FSettings.DataFolder.empty()) return {};
  return (std::filesystem::path(FSettings.DataFolder) / ("SearchIndex." + FSearchIndexName + ".complete")).string();
}

std::string TQuarnSearch::PendingKeysPath() const {
  if (FSettings.DataFolder.empty()) return {};
  return (std::filesystem::path(FSettings.DataFolder) / ("SearchIndex." + FSearchIndexName + ".pending")).string();
}

void TQuarnSearch::Start() {
  if (!FSettings.DataFolder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(FSettings.DataFolder, ec);
    if (ec) Logger().Error("The search index's folder " + FSettings.DataFolder + " cannot be made: " + ec.message());
  }
  const std::string pending = PendingKeysPath();
  if (!pending.empty()) {
    bool rebuild = false;
    const std::vector<std::string> keys = TSearchUpdateQueue::LoadPendingKeys(pending);
    for (const std::string& key : keys) {
      if (key == cSearchRebuildMark)
        rebuild = true;
      else
        FQueue->PushFromStore(key);
    }
    if (rebuild) {
      // Too many changes were pending: the index is built again from the store.
      std::error_code ec;
      std::filesystem::remove(CompletionMarkerPath(), ec);
    }
    if (!keys.empty())
      Logger().Info("The search index updates left by the last shut-down are queued again (" +
                    std::to_string(keys.size()) + ")");
  }
  TSearchIndex::Start();
}

void TQuarnSearch::Stop() {
  TSearchIndex::Stop();
  FQueue->Stop();
}

void TQuarnSearch::DefineIndexSchema(TIndexSchema& IndexSchema) { DefineQuarnIndexSchema(IndexSchema); }

void TQuarnSearch::IndexIsReady() { FQueue->Start(); }

void TQuarnSearch::IndexDocuments(TIndexedDocuments& Documents) {
  const std::pair<TZEN_Class, const char*> classes[] = {
      {ZEN_Folder::Descriptor(), "ZEN_Folder indexed "},
      {ZEN_ItemRevision::Descriptor(), "ZEN_ItemRevision indexed "},
      {ZEN_Item::Descriptor(), "ZEN_Item indexed "},
  };
  for (const auto& [objectClass, text] : classes) {
    if (Stopping()) return;
    const int count = IndexObjects(objectClass, Documents, "");
    Logger().Debug(text + std::to_string(count));
  }
}

namespace {

TSqlCondition AndFilter(const std::string& AFilter, TSqlCondition ACondition) {
  return TSqlCondition(AFilter) && std::move(ACondition);
}

// Removes and destroys the objects of an owning list from AFrom on.
void DropFrom(ZEN_ObjectList& AList, int AFrom) {
  while (AList.Count() > AFrom) {
    ZEN_Object* o = AList[AList.Count() - 1];
    AList.Delete(AList.Count() - 1);
    delete o;
  }
}

}  // namespace

void TQuarnSearch::ReadParameters(TActionRequest& ARequest, const ZEN_ObjectList& ARevisions, TRevisionFacts& AFacts) {
  StringList revisionGUIDs;
  for (ZEN_Object* o : ARevisions) revisionGUIDs.Add(o->GUID);
  for (int from = 0; from < revisionGUIDs.Count(); from += cParameterLookupSize) {
    ZEN_ObjectList parameters(false);
    ZEN_GetResult read;
    RetrieveObjects(ARequest,
                    TSqlCondition::In("ITEMREVISIONGUID", StringsOf(revisionGUIDs, from, cParameterLookupSize)),
                    ZEN_ItemRevisionParameter::Descriptor(), parameters, read, 0, 0);
    for (ZEN_Object* o : parameters) {
      std::unique_ptr<ZEN_Object> taken(o);
      if (auto* p = dynamic_cast<ZEN_ItemRevisionParameter*>(o)) {
        taken.release();
        AFacts.Parameters[GUIDKey(p->ItemRevisionGUID)].emplace_back(p);
      }
    }
    if (!read.Success) RaiseError("The parameters of the item revisions could not be read: " + read.Message);
  }
}

std::unique_ptr<TQuarnSearch::TIndexPage> TQuarnSearch::ReadIndexPage(TActionRequest& ARequest,
                                                                      TIndexCursor& ACursor) {
  auto page = std::make_unique<TIndexPage>();
  ZEN_GetResult result;
  // A page that cannot be read fails the whole indexing (tried again later): ending the
  // class there would mark an index complete that lacks the rest of its documents.
  auto failed = [&]() -> std::unique_ptr<TIndexPage> {
    const std::string message =
        "Failed to load " + std::string(ACursor.ObjectClass->ClassName()) + " objects with message: " + result.Message;
    Logger().Debug(message);
    RaiseError(message);
  };
  if (!ACursor.Revisions || !ACursor.OffsetPagesDone) {
    // By offset: every object of a plain class; the revisions without an item (none of them
    // is an item's newest).
    const TSqlCondition filter =
        ACursor.Revisions
            ? AndFilter(ACursor.Filter, TSqlCondition::IsNull("ItemGUID") || TSqlCondition::Equal("ItemGUID", ""))
            : TSqlCondition(ACursor.Filter);
    RetrieveObjects(ARequest, filter, ACursor.ObjectClass, page->Objects, result, ACursor.Offset, ACursor.PageSize);
    if (!result.Success) return failed();
    if (result.MoreDataAvailable)
      ACursor.Offset = StrToIntDef(result.OutputCursor, ACursor.Offset + ACursor.PageSize);
    else
      ACursor.OffsetPagesDone = true;
    if (ACursor.Revisions) {
      page->Facts = std::make_unique<TRevisionFacts>();
      ReadParameters(ARequest, page->Objects, *page->Facts);
    } else {
      page->Last = ACursor.OffsetPagesDone;
    }
    return page;
  }

  // Revisions of items, in item order after the last item read.
  const TSqlCondition itemFilter = AndFilter(
      ACursor.Filter, TSqlCondition::Compare("ItemGUID", TSqlCondition::TOperator::Greater, ACursor.AfterItem));
  RetrieveObjects(ARequest, itemFilter.OrderedBy("ItemGUID"), ACursor.ObjectClass, page->Objects, result, 0,
                  std::min(ACursor.PageSize, cItemOrderPageSize));
  if (!result.Success) return failed();
  page->Last = !result.MoreDataAvailable;
  auto itemOf = [](ZEN_Object* o) {
    auto* r = dynamic_cast<ZEN_ItemRevision*>(o);
    return r ? r->ItemGUID : std::string();
  };
  if (!page->Last && page->Objects.Count() > 0) {
    // The last item's revisions may go on past the page: they are read with the next one.
    const std::string lastItem = itemOf(page->Objects[page->Objects.Count() - 1]);
    int tail = page->Objects.Count() - 1;
    while (tail > 0 && GUIDKey(itemOf(page->Objects[tail - 1])) == GUIDKey(lastItem)) --tail;
    if (tail == 0) {
      // One item fills the page: all of its revisions at once.
      page->Objects.Clear();
      RetrieveObjects(ARequest, AndFilter(ACursor.Filter, TSqlCondition::Equal("ItemGUID", lastItem)),
                      ACursor.ObjectClass, page->Objects, result, 0, 0);
      if (!result.Success) return failed();
      ACursor.AfterItem = lastItem;
    } else {
      DropFrom(page->Objects, tail);
      ACursor.AfterItem = itemOf(page->Objects[tail - 1]);
    }
  }
  page->Facts = std::make_unique<TRevisionFacts>();
  std::map<std::string, TDateTime> newestAt;
  for (ZEN_Object* o : page->Objects) {
    auto* r = dynamic_cast<ZEN_ItemRevision*>(o);
    if (!r) continue;
    const std::string item = GUIDKey(r->ItemGUID);
    auto it = newestAt.find(item);
    if (it == newestAt.end() || r->CreatedAt > it->second) {
      newestAt[item] = r->CreatedAt;
      page->Facts->Newest[item] = r->GUID;
    }
  }
  ReadParameters(ARequest, page->Objects, *page->Facts);
  return page;
}

int TQuarnSearch::IndexObjects(TZEN_Class AObjectClass, TIndexedDocuments& ADocuments, const std::string& AFilter) {
  std::unique_ptr<TActionRequest> request = NewIndexRequest();
  // The pages are read through a request of their own, one page ahead of the documents.
  std::unique_ptr<TActionRequest> readRequest = NewIndexRequest();
  TIndexCursor cursor;
  cursor.ObjectClass = AObjectClass;
  cursor.Filter = AFilter;
  cursor.Revisions = AObjectClass == ZEN_ItemRevision::Descriptor();
  cursor.PageSize = std::max(FSettings.ReadPageSize, 1);
  auto readNext = [&readRequest, &cursor] {
    return std::async(std::launch::async, [&readRequest, &cursor] { return ReadIndexPage(*readRequest, cursor); });
  };
  // Declared after what the read uses: a read still under way is waited for before those go.
  std::future<std::unique_ptr<TIndexPage>> next = readNext();
  int total = 0;
  while (!Stopping()) {
    std::unique_ptr<TIndexPage> page = next.get();
    if (!page->Last) next = readNext();
    total += page->Objects.Count();
    for (ZEN_Object* o : page->Objects) {
      if (Stopping()) return total;
      auto document = std::make_unique<TIndexedDocument>();
      BuildDocument(*request, *o, *document, page->Facts.get(), false);
      ADocuments.Add(std::move(document));
    }
    if (page->Last) break;
  }
  return total;
}

std::string TQuarnSearch::GetFolderPathFromCache(TActionRequest& ARequest, const std::string& AFolderGUID) {
  std::lock_guard<std::mutex> lock(FCacheLock);
  if (!AFolderGUID.empty() && (!FFolderCacheFilled || !FFolderCache.count(GUIDKey(AFolderGUID))))
    RefreshFolderCache();
  std::string path;
  std::string current = AFolderGUID;
  int taken = 0;
  while (!current.empty() && taken < cMaxFolderDepth) {
    TFolderEntry entry;
    auto it = FFolderCache.find(GUIDKey(current));
    if (it != FFolderCache.end()) {
      entry = it->second;
    } else {
      // A folder the index cannot see yet (made in the caller's open transaction): read
      // through the caller's request for this path only, never cached.
      ZEN_Result read;
      std::unique_ptr<ZEN_Object> found =
          GetSingleObject(ARequest, ZEN_Folder::Descriptor(), TSqlCondition::Equal("GUID", current), read);
      auto* folder = dynamic_cast<ZEN_Folder*>(found.get());
      if (!folder) break;
      entry = {folder->HRID, folder->ParentFolderGUID};
    }
    path = entry.HRID + "\\" + path;
    current = entry.ParentFolderGUID;
    ++taken;
  }
  if (taken == cMaxFolderDepth) Logger().Error("FolderLoopback: " + path + "[" + current + "]");
  return path;
}

bool TQuarnSearch::RefreshFolderCache() {
  std::unique_ptr<TActionRequest> request = NewIndexRequest();
  ZEN_ObjectList folders(true);
  ZEN_GetResult result;
  RetrieveObjects(*request, "", ZEN_Folder::Descriptor(), folders, result, 0, 0);
  if (!result.Success) {
    Logger().Error("The folders of the search index could not be read: " + result.Message);
    return false;
  }
  FFolderCache.clear();
  for (ZEN_Object* o : folders)
    if (auto* f = dynamic_cast<ZEN_Folder*>(o)) FFolderCache[GUIDKey(f->GUID)] = {f->HRID, f->ParentFolderGUID};
  FFolderCacheFilled = true;
  return true;
}

std::string TQuarnSearch::CachedName(std::map<std::string, std::string>& ACache, TZEN_Class AClass,
                                     const std::string& AGUID) {
  std::lock_guard<std::mutex> lock(FCacheLock);
  auto it = ACache.find(GUIDKey(AGUID));
  if (it != ACache.end()) return it->second;
  if (AGUID.empty()) return {};
  std::unique_ptr<TActionRequest> request = NewIndexRequest();
  ZEN_Result read;
  std::unique_ptr<ZEN_Object> found =
      GetSingleObject(*request, AClass, TSqlCondition::Equal("GUID", AGUID), read);
  if (!found) {
    // Not kept: a read that failed now may succeed next time.
    Logger().Warn("The name of " + std::string(AClass->ClassName()) + " " + AGUID +
                  " could not be read: " + read.Message);
    return {};
  }
  std::string name;
  if (auto* state = dynamic_cast<ZEN_LifeCycleState*>(found.get()))
    name = state->HRID;
  else if (auto* type = dynamic_cast<ZEN_ContentType*>(found.get()))
    name = type->Description;
  ACache[GUIDKey(AGUID)] = name;
  return name;
}

std::string TQuarnSearch::LifeCycleGUID2Name(const std::string& AGUID) {
  return CachedName(FLifeCycleCache, ZEN_LifeCycleState::Descriptor(), AGUID);
}

std::string TQuarnSearch::ContentTypeGUID2Name(const std::string& AGUID) {
  return CachedName(FContentTypeCache, ZEN_ContentType::Descriptor(), AGUID);
}

void TQuarnSearch::IndexObject(TActionRequest& ARequest, const ZEN_Object& AObject, TIndexedDocument& ADocument) {
  BuildDocument(ARequest, AObject, ADocument, nullptr, false);
}

void TQuarnSearch::BuildDocument(TActionRequest& ARequest, const ZEN_Object& AObject, TIndexedDocument& ADocument,
                                 const TRevisionFacts* AFacts, bool AQueueFormerLatest) {
  TIndexedFields& f = ADocument.Fields;
  f.AddField(NoFacetField("Id"), GetPrefix(AObject) + AObject.GUID);
  f.AddField(NoFacetField("HRID"), AObject.HRID);
  f.AddField(NoFacetField("Updated"), DateToStr(AObject.LastModifiedAt));
  f.AddField(FacetField("CreatedBy"), AObject.CreatedByName);
  f.AddField(FacetField("ModifiedBy"), AObject.LastModifiedByName);
  std::string text = AObject.HRID;

  const auto* revision = dynamic_cast<const ZEN_ItemRevision*>(&AObject);
  const auto* folder = dynamic_cast<const ZEN_Folder*>(&AObject);
  if (revision || folder) {
    const std::string folderGUID = revision ? revision->FolderGUID : folder->GUID;
    std::string path;
    if (folder) {
      // The folder itself from the object at hand (it may not be committed yet).
      path = GetFolderPathFromCache(ARequest, folder->ParentFolderGUID) + folder->HRID + "\\";
      if (folder->ParentFolderGUID.empty()) path = folder->HRID + "\\";
    } else {
      path = GetFolderPathFromCache(ARequest, folderGUID);
    }
    f.AddField(NoFacetField("FolderGUID"), folderGUID);
    f.AddField(NoFacetField("FolderFullPath"), path);
    f.AddField(FacetField("Cat"), LastPathElement(path));
  }
  if (revision) {
    f.AddField(FacetField("ItemHRID"), revision->ItemHRID);
    f.AddField(NoFacetField("Description"), revision->Description);
    f.AddField(NoFacetField("Comment"), revision->Comment);
    f.AddField(NoFacetField("LifeCycleStateGUID"), revision->LifeCycleStateGUID);
    text += " " + revision->Description + " " + revision->Comment;
    f.AddField(FacetField("LifeCycle"), LifeCycleGUID2Name(revision->LifeCycleStateGUID));
    f.AddField(FacetField("ContentType"), ContentTypeGUID2Name(revision->ContentTypeGUID));
    f.AddField(FacetField("ReleaseDate"), NotZeroDateTimeToStr(revision->ReleaseDate));
    f.AddField(FacetField("ReleaseDateNum"), FloatToStr(revision->ReleaseDate));
    auto addParameter = [&](const ZEN_ItemRevisionParameter& p) {
      f.AddField(EncodeParamName(p.HRID) + std::string(c_facet_suffix), p.ParameterValue);
      text += " " + p.ParameterValue;
    };
    bool latest = false;
    if (AFacts) {
      auto it = AFacts->Parameters.find(GUIDKey(revision->GUID));
      if (it != AFacts->Parameters.end())
        for (const auto& p : it->second) addParameter(*p);
      auto newest = AFacts->Newest.find(GUIDKey(revision->ItemGUID));
      latest = newest != AFacts->Newest.end() && newest->second == revision->GUID;
    } else {
      ZEN_ObjectList parameters(true);
      ZEN_GetResult read;
      RetrieveObjects(ARequest, TSqlCondition::Equal("ITEMREVISIONGUID", revision->GUID),
                      ZEN_ItemRevisionParameter::Descriptor(), parameters, read, 0, 0);
      if (read.Success)
        for (ZEN_Object* o : parameters)
          if (auto* p = dynamic_cast<ZEN_ItemRevisionParameter*>(o)) addParameter(*p);
      const TSqlCondition newestFirst =
          TSqlCondition::Equal("ItemGUID", revision->ItemGUID).OrderedBy("CreatedAt", true);
      ZEN_Result newestRead;
      std::unique_ptr<ZEN_Object> newest =
          GetSingleObject(ARequest, ZEN_ItemRevision::Descriptor(), newestFirst.Limited(1), newestRead);
      latest = newest && newest->GUID == revision->GUID;
      if (latest && AQueueFormerLatest) {
        // The revision that was newest before turns to 0.
        ZEN_ObjectList former(true);
        ZEN_GetResult formerRead;
        RetrieveObjects(ARequest, newestFirst, ZEN_ItemRevision::Descriptor(), former,
                        formerRead, 1, 1);
        if (formerRead.Success && former.size() == 1) AddObject(ARequest, *former[0]);
      }
    }
    f.AddField(FacetField("LatestRevision"), int64_t(latest ? 1 : 0));
  } else if (folder) {
    f.AddField(NoFacetField("Description"), folder->Description);
    text += " " + folder->Description;
  } else if (const auto* item = dynamic_cast<const ZEN_Item*>(&AObject)) {
    f.AddField(NoFacetField("Description"), item->Description);
    f.AddField(NoFacetField("FolderGUID"), item->FolderGUID);
    f.AddField(FacetField("ContentType"), ContentTypeGUID2Name(item->ContentTypeGUID));
    text += " " + item->Description;
  } else if (const auto* file = dynamic_cast<const ZEN_DataFile*>(&AObject)) {
    f.AddField(NoFacetField("Description"), file->Location);
    f.AddField(NoFacetField("FolderGUID"), file->DataFolderGUID);
    text += " " + file->Location;
  }
  f.AddField(NoFacetField("Text"), text);
}

void TQuarnSearch::QueueAfterCommit(TActionRequest& ARequest, std::function<void(TSearchUpdateQueue&)> AChange) {
  std::shared_ptr<TSearchUpdateQueue> queue = FQueue;
  if (ARequest.HasConnection() && ARequest.Connection().IsInTransaction()) {
    ARequest.Connection().RunAfterCommit([self = weak_from_this(), queue, change = std::move(AChange)] {
      change(*queue);
      if (std::shared_ptr<TQuarnSearch> index = self.lock()) index->RebuildWhenMarked();
    });
    return;
  }
  AChange(*queue);
  RebuildWhenMarked();
}

void TQuarnSearch::RebuildWhenMarked() {
  // Too many changes were pending: they were dropped for one build from the store.
  if (FQueue->RebuildMarked() && IndexReady() && FQueue->TakeRebuildMark() && !Rebuild())
    Logger().Error("The search index could not be built again; it is at next start");
}

void TQuarnSearch::AddObject(TActionRequest& ARequest, const ZEN_Object& AObject) {
  const std::string key = DocumentKey(AObject);
  auto document = std::make_unique<TIndexedDocument>();
  try {
    // A revision as a handler holds it lacks what its item and folder give it (folder, item
    // HRID, content type): the stored row, read through the caller's request, has them.
    const ZEN_Object* source = &AObject;
    ZEN_ObjectList stored(true);
    if (dynamic_cast<const ZEN_ItemRevision*>(&AObject) && IsValidGUID(AObject.GUID)) {
      ZEN_GetResult read;
      RetrieveObjects(ARequest, TSqlCondition::Equal("GUID", AObject.GUID), ZEN_ItemRevision::Descriptor(),
                      stored, read, 0, 1);
      if (read.Success && stored.size() == 1) source = stored[0];
    }
    BuildDocument(ARequest, *source, *document, nullptr, true);
  } catch (const std::exception& e) {
    // The change itself stands: its document is built again from the store later.
    Logger().Error(e, "The search document of " + key + " could not be built; it is queued again");
    QueueAfterCommit(ARequest, [key](TSearchUpdateQueue& q) { q.PushFromStore(key); });
    return;
  }
  std::shared_ptr<const TIndexedDocument> shared(std::move(document));
  QueueAfterCommit(ARequest, [key, shared](TSearchUpdateQueue& q) { q.PushAdd(key, shared); });
}

void TQuarnSearch::UpdateObject2(TActionRequest& ARequest, const ZEN_Object& AObject) {
  // The removal, then the addition: both wait for the same commit and are queued in that
  // order; the queue sends an addition that follows a removal of its key after it.
  DeleteObject(ARequest, AObject);
  AddObject(ARequest, AObject);
}

void TQuarnSearch::UpdateObject(TActionRequest& ARequest, const ZEN_Object& AObject) { UpdateObject2(ARequest, AObject); }

void TQuarnSearch::DeleteObject(TActionRequest& ARequest, const ZEN_Object& AObject) {
  // Like an addition, the removal waits for the outermost commit: a delete rolled back
  // leaves the document in the index.
  const std::string key = DocumentKey(AObject);
  QueueAfterCommit(ARequest, [key](TSearchUpdateQueue& q) { q.PushDelete(key); });
}

int32_t TQuarnSearch::ExecuteQuery(TActionRequest& ARequest, const std::string& Query,
                                   TSearchDocuments& SearchDocuments, TFacetList* Facets, ZEN_SearchScope& Scope,
                                   const TSearchPage* APage) {
  return WithContext("_QuarnSearch.TQuarnSearch.ExecuteQuery", [&]() -> int32_t {
    const std::string query = QueryFromText(Query);
    TGeneralFields filters;
    ScopeFilters(Scope, filters);
    TSortFields sortFields;
    ScopeSortFields(Scope, sortFields);
    if (Facets && Scope.GroupAware) {
      // The facets to leave out: parameters whose flags hold no "F", from every stored page.
      std::string cursor;
      for (int page = 0; page < 100000; ++page) {
        ZEN_ObjectList rows(true);
        ZEN_GetResult read;
        GetImplementation(ZEN_ParameterMetadata::Descriptor(), ARequest, cursor, "", rows, read, cIndexPageSize);
        if (!read.Success) RaiseError("The parameter metadata could not be read: " + read.Message);
        for (ZEN_Object* o : rows) {
          auto* row = dynamic_cast<ZEN_ParameterMetadata*>(o);
          if (!row || UpperCase(row->ParameterFlags).find('F') != std::string::npos) continue;
          auto* facet = new TFacet();
          facet->FacetName = EncodeParamName(row->ParameterHRID) + std::string(c_facet_suffix);
          Facets->Add(facet);
        }
        if (!read.MoreDataAvailable || read.OutputCursor.empty() || read.OutputCursor == cursor) break;
        cursor = read.OutputCursor;
      }
    }
    const TSearchPage page = APage ? *APage : ScopePage(Scope);
    bool catOnly = false;
    bool noFacetRecalc = false;
    if (Scope.SearchOptions && Scope.GroupAware) {
      ZEN_SearchOptions& options = *Scope.SearchOptions;
      if (options.CatOnly) {
        std::shared_ptr<const ZEN_Quarn> quarn;
        if (auto manager = GetQuarnConnectionManager()) quarn = manager->GetQuarn();
        if (quarn) {
          const std::string disabled = quarn->GetParamValue("CatOnlyDisabled");
          if (disabled == "1" || UpperCase(disabled) == "T") options.CatOnly = false;
        }
      }
      catOnly = options.CatOnly;
      noFacetRecalc = options.NoFacetRecalc;
    }
    const int32_t total = ExecuteSearchQueryEx(query, FSearchFields, &FFieldsToReturn,
                                               filters.Count() > 0 ? &filters : nullptr, std::max(page.Index, 0),
                                               std::max(page.Size, 0), &sortFields, SearchDocuments, Facets,
                                               std::string(cAppName), ARequest.GetCurrentUserGUID(), catOnly,
                                               noFacetRecalc);
    if (Scope.SearchOptions) {
      Scope.SearchOptions->CatOnly = catOnly;
      Scope.SearchOptions->NoFacetRecalc = noFacetRecalc;
    }
    return total;
  });
}

std::unique_ptr<TIndexedDocument> TQuarnSearch::BuildDocumentForKey(const std::string& AKey) {
  const size_t underscore = AKey.find('_');
  if (underscore == std::string::npos) return nullptr;
  const std::string prefix = AKey.substr(0, underscore + 1);
  const std::string guid = AKey.substr(underscore + 1);
  if (!IsValidGUID(guid)) return nullptr;
  TZEN_Class objectClass = nullptr;
  if (prefix == "F_") objectClass = ZEN_Folder::Descriptor();
  else if (prefix == "I_") objectClass = ZEN_Item::Descriptor();
  else if (prefix == "R_") objectClass = ZEN_ItemRevision::Descriptor();
  else if (prefix == "P_") objectClass = ZEN_ItemRevisionParameter::Descriptor();
  else if (prefix == "D_") objectClass = ZEN_DataFile::Descriptor();
  else return nullptr;
  std::unique_ptr<TActionRequest> request = NewIndexRequest();
  ZEN_ObjectList found(true);
  ZEN_GetResult read;
  RetrieveObjects(*request, TSqlCondition::Equal("GUID", guid), objectClass, found, read, 0, 1);
  if (!read.Success) RaiseError("The object of " + AKey + " could not be read: " + read.Message);
  if (found.size() == 0) return nullptr;
  auto document = std::make_unique<TIndexedDocument>();
  BuildDocument(*request, *found[0], *document, nullptr, false);
  return document;
}

// ---------------------------------------------------------------------------------------
// The server's index.

namespace {

std::mutex gvSearchIndexGuard;
std::shared_ptr<TQuarnSearch> gv_SearchIndex;  // under gvSearchIndexGuard

}  // namespace

void InitQuarnSearch(const std::string& ServicePath, const std::string& IndexName, TQuarnSearchSettings ASettings) {
  FinalizeQuarnSearch();
  if (ServicePath.empty()) {
    ClearSearchServicePath();
    Logger().Warn("No search service is configured (Services/SearchServiceURL): there is no search index.");
    return;
  }
  Logger().Info("Staring TQuarnSearch on [" + ServicePath + "], IndexName=[" + IndexName + "]");
  try {
    SetServicePath(ServicePath);
    auto index = std::make_shared<TQuarnSearch>(IndexName, std::string(cAppName), std::move(ASettings));
    // Its threads (the index's building, the queue of updates) end with the process's others.
    AddBackgroundThreadsStop("the search index", &FinalizeQuarnSearch);
    {
      std::lock_guard<std::mutex> lock(gvSearchIndexGuard);
      gv_SearchIndex = index;
    }
    SearchIndexHook = WhileKept(index);
    index->Start();
  } catch (const std::exception& e) {
    Logger().Error(e.what());
    FinalizeQuarnSearch();
  }
}

void FinalizeQuarnSearch() {
  std::shared_ptr<TQuarnSearch> index;
  {
    std::lock_guard<std::mutex> lock(gvSearchIndexGuard);
    index = std::move(gv_SearchIndex);
    gv_SearchIndex.reset();
  }
  if (!index) return;
  if (GetSearchIndex().get() == static_cast<TSearchIndex_Abstract*>(index.get())) SearchIndexHook = nullptr;
  index->Stop();
}

std::shared_ptr<TQuarnSearch> QuarnSearchIndex() {
  std::lock_guard<std::mutex> lock(gvSearchIndexGuard);
  return gv_SearchIndex;
}

bool IsSearchReady() {
  std::shared_ptr<TQuarnSearch> index = QuarnSearchIndex();
  return index && index->IndexReady();
}

}  // namespace quarn
