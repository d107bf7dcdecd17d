/*
 * Turns record lists and string lists into plain string vectors, keeping order and duplicates, and
 * cuts GUID vectors into runs of at most cChildFilterBatchSize.
 */
#include "domain/zen_Requests.h"

#include <algorithm>


namespace quarn {

// ---------------------------------------------------------------------------------------
// Values of conditions.

std::vector<std::string> GUIDsOf(const ZEN_ObjectList& ARecords) {
  std::vector<std::string> r;
  r.reserve(static_cast<size_t>(ARecords.Count()));
  for (const ZEN_Object* o : ARecords) r.push_back(o->GUID);
  return r;
}

std::vector<std::vector<std::string>> GUIDRuns(const std::vector<std::string>& AGUIDs) {
  std::vector<std::vector<std::string>> runs;
  for (const std::string& guid : AGUIDs) {
    // A run is opened only when a GUID is waiting for it, so no run is empty and empty input gives
    // no runs; at a batch size of 2, five GUIDs give 2, 2 and 1.
    if (runs.empty() || runs.back().size() == static_cast<size_t>(cChildFilterBatchSize)) runs.emplace_back();
    runs.back().push_back(guid);
  }
  return runs;
}

std::vector<std::vector<std::string>> ChildObjectGUIDRuns(const ZEN_ObjectList& AParentRecords) {
  return GUIDRuns(GUIDsOf(AParentRecords));
}

std::vector<std::string> StringsOf(const StringList& AStrings, int AStartIndex, int ACount) {
  std::vector<std::string> r;
  // The end comes from the unclamped start: start -1 with count 3 gives items 0 and 1, not three.
  const int end = std::min(AStartIndex + ACount, AStrings.Count());
  for (int i = std::max(AStartIndex, 0); i < end; ++i) r.push_back(AStrings.GetItems(i));
  return r;
}

std::vector<std::string> StringsOf(const StringList& AStrings) { return StringsOf(AStrings, 0, AStrings.Count()); }

std::vector<std::string> StringsOf(const TStringList& AStrings, int AStartIndex, int ACount) {
  std::vector<std::string> r;
  // Start 4 with count 3 on five strings ends at 5, giving item 4 alone.
  const int end = std::min(AStartIndex + ACount, AStrings.Count());
  for (int i = std::max(AStartIndex, 0); i < end; ++i) r.push_back(AStrings.Get(i));
  return r;
}

std::vector<std::string> StringsOf(const TStringList& AStrings) { return StringsOf(AStrings, 0, AStrings.Count()); }

}  // namespace quarn
