// The product's full-text index on the outside search service: its field names, document
// keys and schema, and how a user's query text and search scope become a service query.
//
// Every field name is a base name followed by one of two 32-character suffixes that tell the
// service how to treat it: c_noFacet_suffix (searched or stored, never a facet) or
// c_facet_suffix (may be counted as a facet). A document's key is a class prefix ("F_",
// "I_", "R_", "P_", "D_", else "U") followed by the object's GUID.
#pragma once

#include <string>
#include <string_view>

#include "data/zen_Objects.h"
#include "services/pvx_SearchClient.h"

namespace quarn {

class ZEN_SearchScope;

inline constexpr std::string_view c_noFacet_suffix = "C623975962814A5FAAD7FA1CD85DA0DB";
inline constexpr std::string_view c_facet_suffix = "DD420E8DDD8B445E911A0601BB2B6D53";
// The key field: "Id" + c_noFacet_suffix.
inline constexpr std::string_view cQuarnSearchKeyField = "IdC623975962814A5FAAD7FA1CD85DA0DB";
// The application name sent with queries, and the names of the search operations.
inline constexpr std::string_view cAppName = "Quarn";
inline constexpr std::string_view cOperation_SearchQuarn = "ZEN_SearchQuarn";
inline constexpr std::string_view cOperation_ParamNames = "ZEN_ParamNames";
inline constexpr std::string_view cOperation_UpdateParams = "ZEN_UpdateParamsMetadata";
// Characters taken off the front of a query word, and the characters that end one.
inline constexpr std::string_view cRestrictedStartChar = "():";
inline constexpr std::string_view cDelimiters = " ():";

// `ABase` with the suffix of a facet field or of a plain one.
std::string FacetField(std::string_view ABase);
std::string NoFacetField(std::string_view ABase);

// The key prefix of the object's class (subclasses included): ZEN_Folder "F_", ZEN_Item
// "I_", ZEN_ItemRevision "R_", ZEN_ItemRevisionParameter "P_", ZEN_DataFile "D_", else "U".
std::string GetPrefix(const ZEN_Object& AObject);
// The document key of an object: its prefix and its GUID.
std::string DocumentKey(const ZEN_Object& AObject);

// A parameter name as a field base name: each space and ASCII punctuation character (the
// underscore too) becomes "_" and its code in two upper-case hexadecimal digits ("Part No."
// gives "Part_20No_2E").
std::string EncodeParamName(std::string_view ParamName);

// The index's fields, in order, the key first (all text).
void DefineQuarnIndexSchema(TIndexSchema& ASchema);

// The last element of a folder path ("Root\Sub\" gives "Sub"; "" for "").
std::string LastPathElement(std::string_view APath);

// Takes the next token off the front of `AText` (see QueryFromText) and drops the character
// that ended it and the delimiters after it.
std::string GetNextToken(std::string& AText);
// An unquoted word: leading restricted characters removed while more than one character
// remains, and "*" appended unless it ends with one; "" stays "".
std::string CleanupToken(std::string_view AToken);
// The service query of a user's text: its tokens, each unquoted word cleaned up, separated
// by one space. A phrase in double quotes passes as typed (a doubled quote stays inside it).
// "abc (def)" gives "abc* def*"; a text of delimiters only gives "".
std::string QueryFromText(std::string_view AText);

// The filters of a scope's SearchFilter lines (name=value; a line without "=" is a name
// with an empty value), and its sort: "<Score>" descending, then each SearchOrder line
// (ascending exactly for "asc", any case), or "<Score>" descending again when there is none.
void ScopeFilters(const ZEN_SearchScope& AScope, TGeneralFields& AFilters);
void ScopeSortFields(const ZEN_SearchScope& AScope, TSortFields& ASortFields);

}  // namespace quarn
