// The bodies of the search web methods: the full-text search within a scope, the raw search
// by a condition tree, the parameter names of the index and of a condition, the
// synchronisation of the stored parameter metadata, and the suggestions. The hits are read
// back through the registered request handlers with the caller's request, so that the
// caller's rights and options apply exactly as in a plain read.
//
// Without an index every search answers "Search engine is uninitialized"; before the index
// is built, "Search engine is re-indexing, please try later.".
#pragma once

#include <cstdint>
#include <string>

#include "data/API_Objects.h"
#include "services/QuarnObjects.h"

namespace quarn {

class TActionRequest;
class TCustomObjectServer;

inline constexpr std::string_view cSearchUninitialized = "Search engine is uninitialized";
inline constexpr std::string_view cSearchReindexing = "Search engine is re-indexing, please try later.";
inline constexpr std::string_view cSearchInvalidScope = "Invalid search scope";
inline constexpr std::string_view cSearchNoResults = "No results found";

// "ZEN_SearchQuarn": the request's options are set from the scope (the caller's are not
// used), the hits become search items; TotalHits is the index's total.
void API_QuarnSearch(TActionRequest& ARequest, const std::string& Query, ZEN_SearchScope& Scope,
                     ZEN_SearchResult& AMethodResult);
// "ZEN_RawSearchQuarn".
void API_QuarnRawSearch(TActionRequest& ARequest, const ZEN_SearchCondition& Query, const std::string& SearchOrder,
                        int32_t Offset, int32_t PageSize, ZEN_RawSearchResult& AMethodResult);
// "ZEN_RawSearchQuarnParameters": the parameter names the service reports for the condition.
void API_QuarnRawSearchParameters(TActionRequest& ARequest, const ZEN_SearchCondition& Query,
                                  ZEN_RawSearchParametersResult& AMethodResult);
// "ZEN_GetSearchSuggestions": there is no source of suggestions; always "No results found".
void API_QuarnSuggest(TActionRequest& ARequest, const std::string& Query, ZEN_SuggestResult& AMethodResult);
// The parameter names the index knows, one metadata entry each (only ParameterHRID set);
// Message "OK".
void API_RequestAllParameterNames(TActionRequest& ARequest, ZEN_ParameterMetadataList& ParamNames,
                                  ZEN_GetResult& WebResult);
// Makes the stored metadata match the list: rows with a stored GUID are updated, the others
// added, stored rows missing from the list deleted (every stored page is read). The edit
// results are gathered into WebResult (additions, updates, deletions); WebResult fails with
// the first failed entry's message when any edit failed.
void API_UpdateParametersMetadata(TActionRequest& ARequest, const ZEN_ParameterMetadataList& ParamsMetadata,
                                  ZEN_EditResultList& WebResult);

// One search item of an object found (or of a facet): its ZEN_Object fields, its class's
// ObjectName and the lines name=value that describe it.
std::unique_ptr<ZEN_SearchItem> ObjectToSearchItem(const ZEN_Object& AObject, bool ParamAware);

// The web method "SearchTypesExport" of the unit stub "_pvx_SearchClient" and its JSON
// function; registered once.
void RegisterSearchTypesExport();

}  // namespace quarn
