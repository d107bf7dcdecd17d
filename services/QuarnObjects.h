// The records that the search web methods take and give: the scope and options of a
// full-text search, the objects found, the results of the searches, suggestions and
// parameter metadata, and the parameters of a raw search by condition tree.
//
// XML and JSON forms write the base's members first, then the class's own in the order
// declared. In XML an absent member keeps the value it had. In JSON an absent scalar member
// of the scope takes the nil value of its kind, as every record read from JSON does: an
// absent flag reads as the nil Boolean, which counts as set, and an absent MaxOccurrences
// as the nil integer, which admits no object. The options keep the value they had for every
// absent member (an absent filter is no filter, not the nil string).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/SystemSerialiser.h"
#include "base/TypedList.h"
#include "data/API_Objects.h"
#include "data/zen_Objects.h"
#include "services/pvx_SearchClient.h"

namespace quarn {

// Paging and ordering of a full-text search.
class ZEN_SearchOptions : public TSerializable {
  QUARN_CLASS(ZEN_SearchOptions, TSerializable)
 public:
  std::string SearchFilter;  // lines name=value
  std::string SearchOrder;   // lines name=asc or name=desc
  int32_t PageIndex = 0;     // counted from 0
  int32_t PageSize = 25;
  TBoolean CatOnly = false;        // after the search: what the service answered
  TBoolean NoFacetRecalc = false;  // the same
  void DeSerializeJSON(const TJSONObject& json) override;
};

// What a full-text search looks for and how it answers.
class ZEN_SearchScope : public TSerializable {
  QUARN_CLASS(ZEN_SearchScope, TSerializable)
 public:
  TBoolean Folders = true;
  TBoolean Items = true;
  TBoolean ItemRevisions = true;
  TBoolean IncludeUserNames = true;
  TBoolean SeparateResults = true;
  int32_t MaxOccurrences = 0;
  TBoolean GroupAware = false;
  std::unique_ptr<ZEN_SearchOptions> SearchOptions = std::make_unique<ZEN_SearchOptions>();
};

// One object found by a search, or one facet.
class ZEN_SearchItem : public ZEN_Object {
  QUARN_CLASS(ZEN_SearchItem, ZEN_Object)
 public:
  std::string ObjectClass;  // "Folder", "Item", "ItemRevision", "Facet", ...
  TStringList Parameters;   // lines name=value
};

QUARN_TYPED_LIST(ZEN_SearchItemList, ZEN_SearchItem*, "_ZEN_SearchItemList", "ZEN_SearchItem");

// The answer of a full-text search.
class ZEN_SearchResult : public ZEN_Result {
  QUARN_CLASS(ZEN_SearchResult, ZEN_Result)
 public:
  ZEN_SearchItemList SearchItems{true};
  int32_t TotalHits = 0;
  TBoolean CatOnly = false;
  TBoolean NoFacetRecalc = false;
  // Also frees the items.
  void Clear() override;
};

class ZEN_SuggestResult : public ZEN_Result {
  QUARN_CLASS(ZEN_SuggestResult, ZEN_Result)
 public:
  TStringList Suggestions;
  void Clear() override;
};

class ZEN_ParametersMetadataResult : public ZEN_GetResult {
  QUARN_CLASS(ZEN_ParametersMetadataResult, ZEN_GetResult)
 public:
  ZEN_ParameterMetadataList ParametersMetadataItems{true};
  // Frees the items and nothing else: message, success and paging stay.
  void Clear() override;
};

// A raw search's condition tree. XML: "Condition" typed with the condition's class, read as
// the class the element names; JSON: read into the condition in place (JSON names no class,
// so a tree sent in JSON stays a plain condition and its search fails).
class ZEN_RawSearchBaseParams : public TSerializable {
  QUARN_CLASS(ZEN_RawSearchBaseParams, TSerializable)
 public:
  std::unique_ptr<ZEN_SearchCondition> Condition = std::make_unique<ZEN_SearchCondition>();
};

class ZEN_RawSearchParams : public ZEN_RawSearchBaseParams {
  QUARN_CLASS(ZEN_RawSearchParams, ZEN_RawSearchBaseParams)
 public:
  std::string SearchOrder;
  int32_t Offset = 0;
  int32_t PageSize = 0;
};

class ZEN_RawSearchResult : public ZEN_Result {
  QUARN_CLASS(ZEN_RawSearchResult, ZEN_Result)
 public:
  ZEN_SearchItemList SearchItems{true};
  int32_t TotalHits = 0;
  void Clear() override;
};

class ZEN_RawSearchParametersResult : public ZEN_Result {
  QUARN_CLASS(ZEN_RawSearchParametersResult, ZEN_Result)
 public:
  TStringList Items;  // parameter names
};

}  // namespace quarn
