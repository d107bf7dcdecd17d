// Component records: one ZEN_Component per released item revision of the component content
// type, holding a copy of the revision and the revisions it links to as its symbols,
// footprints and simulations, so that a component reads as one object. The optional library
// service (Services/LibraryServiceURL; domain/ComponentLibrary.h) is told when a record is
// made or removed; with an empty setting nothing is called.
//
// Content types are recognised by their fixed GUIDs, compared as exact text (a GUID written
// in lower case is another content type).
//
// The revision handlers reach these steps through the component-record rules of the
// extended handlers (API_RequestHandlersExt.h), which InstallComponentRecordRules fills.
#pragma once

#include <string>
#include <string_view>

#include "data/API_Objects.h"
#include "domain/zen_Requests.h"

namespace quarn {

inline constexpr std::string_view cComponentContentTypeGUID = "CB3C11C4-E317-11DF-B822-12313F0024A2";
inline constexpr std::string_view cSymbolContentTypeGUID = "CB22DA24-E317-11DF-B822-12313F0024A2";
inline constexpr std::string_view cFootprintContentTypeGUID = "CB09A478-E317-11DF-B822-12313F0024A2";
inline constexpr std::string_view cSimulationContentTypeGUID = "CB8A2ED6-E317-11DF-B822-12313F0024A2";

inline constexpr std::string_view cLibraryAddFailed = "Failed to add item to the Library";
inline constexpr std::string_view cLibraryRemoveFailed = "Failed to remove item from the Library";

// A released revision of the component content type gets its record written or refreshed;
// any other revision passes untouched. A new record is announced to the library service
// (CreateItem); its failure answers false with cLibraryAddFailed, the record staying
// written. Raises when the revision's parameters cannot be read.
bool UpsertComponent(TActionRequest& ARequest, ZEN_ItemRevision* ARevision, ZEN_Result& AResult);
// The revisions linked below ARevisionGUID, sorted into the three lists by content type
// (others dropped); every link and every child is read, page by page. A failed read leaves
// the lists as they are. The request's options are left as they were.
void GetChildrenForComponent(TActionRequest& ARequest, const std::string& ARevisionGUID,
                             ZEN_ItemRevisionList& ASymbols, ZEN_ItemRevisionList& AFootprints,
                             ZEN_ItemRevisionList& ASimulations);
// Replaces the revision's RevisionParameters by the stored ones (all pages); a failed read
// raises "Failed to get parameters for <HRID>".
void LoadRevisionParameters(TActionRequest& ARequest, ZEN_ItemRevision& ARevision);
// Removes the record of the revision when it has one (no record is no failure), then tells
// the library service (also when the delete failed); a library failure answers false with
// cLibraryRemoveFailed.
bool DeleteComponent(TActionRequest& ARequest, ZEN_ItemRevision* ARevision, ZEN_Result& AResult);
// The same for the revisions of a list: their records, then RemoveItem per revision in
// order; the first library failure stops the calls.
bool DeleteComponents(TActionRequest& ARequest, const ZEN_ObjectList& ARevisions, ZEN_Result& AResult);

// Hands the steps above to the extended handlers (SetComponentRecordRules).
void InstallComponentRecordRules();

}  // namespace quarn
