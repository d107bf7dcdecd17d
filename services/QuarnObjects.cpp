/*
 * Registers the members of the search records with the serialiser and gives some of them behaviour
 * of their own when read from JSON or cleared. The registered lists drive both the XML and the
 * JSON form, so a member left out of its list is neither written nor read. Reading the options
 * wraps the general JSON reading in guards that put back the values of absent members. Clearing a
 * result empties its own list and, except for the parameter metadata, first clears the base.
 */
#include "services/QuarnObjects.h"

#include "base/pvx_json.h"

namespace quarn {

namespace {

// The value of `AField` before reading stays when the JSON object has no member `AName`.
template <class T>
struct TKeepIfAbsent {
  // Json and Field are references and must outlive the guard; Saved is a copy, taken when the
  // guard is made.
  const TJSONObject& Json;
  const char* Name;
  T& Field;
  T Saved;
  TKeepIfAbsent(const TJSONObject& AJson, const char* AName, T& AField)
      : Json(AJson), Name(AName), Field(AField), Saved(AField) {}
  ~TKeepIfAbsent() {
    // This runs when the guard goes out of scope. It asks whether the member is there, not what it
    // holds, so a value that was sent stays even if it equals the default.
    if (!Json.Field(Name)) Field = Saved;
  }
};

}  // namespace

QUARN_DEFINE_CLASS(ZEN_SearchOptions, TSerializable,
                   QMember(ZEN_SearchOptions, SearchFilter),
                   QMember(ZEN_SearchOptions, SearchOrder),
                   QMember(ZEN_SearchOptions, PageIndex),
                   QMember(ZEN_SearchOptions, PageSize),
                   QMember(ZEN_SearchOptions, CatOnly),
                   QMember(ZEN_SearchOptions, NoFacetRecalc))

void ZEN_SearchOptions::DeSerializeJSON(const TJSONObject& json) {
  // The guards must stand before the general reading, which overwrites absent members, and they
  // act after it as the method ends. With {"PageSize":10} the index returns to its earlier value
  // and the size stays 10. A member added to the class needs a guard here under its registered
  // name.
  const TKeepIfAbsent<std::string> filter(json, "SearchFilter", SearchFilter), order(json, "SearchOrder", SearchOrder);
  const TKeepIfAbsent<int32_t> index(json, "PageIndex", PageIndex), size(json, "PageSize", PageSize);
  const TKeepIfAbsent<TBoolean> cat(json, "CatOnly", CatOnly), recalc(json, "NoFacetRecalc", NoFacetRecalc);
  TSerializable::DeSerializeJSON(json);
}

QUARN_DEFINE_CLASS(ZEN_SearchScope, TSerializable,
                   QMember(ZEN_SearchScope, Folders),
                   QMember(ZEN_SearchScope, Items),
                   QMember(ZEN_SearchScope, ItemRevisions),
                   QMember(ZEN_SearchScope, IncludeUserNames),
                   QMember(ZEN_SearchScope, SeparateResults),
                   QMember(ZEN_SearchScope, MaxOccurrences),
                   QMember(ZEN_SearchScope, GroupAware),
                   QMember(ZEN_SearchScope, SearchOptions))

QUARN_DEFINE_CLASS(ZEN_SearchItem, ZEN_Object,
                   QMember(ZEN_SearchItem, ObjectClass),
                   QMember(ZEN_SearchItem, Parameters))

QUARN_DEFINE_CLASS(ZEN_SearchResult, ZEN_Result,
                   QMember(ZEN_SearchResult, SearchItems),
                   QMember(ZEN_SearchResult, TotalHits),
                   QMember(ZEN_SearchResult, CatOnly),
                   QMember(ZEN_SearchResult, NoFacetRecalc))

void ZEN_SearchResult::Clear() {
  ZEN_Result::Clear();
  // The list owns its items, so they are destroyed and not merely taken out.
  SearchItems.FreeAll();
}

QUARN_DEFINE_CLASS(ZEN_SuggestResult, ZEN_Result,
                   QMember(ZEN_SuggestResult, Suggestions))

void ZEN_SuggestResult::Clear() {
  ZEN_Result::Clear();
  Suggestions.Clear();
}

QUARN_DEFINE_CLASS(ZEN_ParametersMetadataResult, ZEN_GetResult,
                   QMember(ZEN_ParametersMetadataResult, ParametersMetadataItems))

void ZEN_ParametersMetadataResult::Clear() { ParametersMetadataItems.FreeAll(); }

// The polymorphic kind makes XML record the condition's actual class, which reading needs to
// create the same subclass again.
QUARN_DEFINE_CLASS(ZEN_RawSearchBaseParams, TSerializable,
                   QMember(ZEN_RawSearchBaseParams, Condition).As(TMemberKind::mkPolyObject))

QUARN_DEFINE_CLASS(ZEN_RawSearchParams, ZEN_RawSearchBaseParams,
                   QMember(ZEN_RawSearchParams, SearchOrder),
                   QMember(ZEN_RawSearchParams, Offset),
                   QMember(ZEN_RawSearchParams, PageSize))

QUARN_DEFINE_CLASS(ZEN_RawSearchResult, ZEN_Result,
                   QMember(ZEN_RawSearchResult, SearchItems),
                   QMember(ZEN_RawSearchResult, TotalHits))

void ZEN_RawSearchResult::Clear() {
  ZEN_Result::Clear();
  SearchItems.FreeAll();
}

QUARN_DEFINE_CLASS(ZEN_RawSearchParametersResult, ZEN_Result,
                   QMember(ZEN_RawSearchParametersResult, Items))

}  // namespace quarn
