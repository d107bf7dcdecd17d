/*
 * Gives the texts of an action kind and finds the kind a command name starts with, both from one
 * table indexed by the kind's numeric value. A name that matches no other prefix counts as
 * eAction_Release.
 */
#include "domain/zen_Requests.h"

#include <iterator>

#include "base/SystemExt.h"

namespace quarn {

namespace {

struct TActionKindTexts {
  const char* Prefix;
  const char* Verb;
  const char* Name;
};
// Rows must stand in the order of the TActionKind values, with the release row last, because
// TextsOf falls back to the last row.
constexpr TActionKindTexts cActionKindTexts[] = {
    {"Get", "retrieve", "eAction_Get"},      {"Add", "add", "eAction_Add"},
    {"Update", "update", "eAction_Update"}, {"Delete", "delete", "eAction_Delete"},
    {"", "", "eAction_Release"},
};

const TActionKindTexts& TextsOf(TActionKind AKind) {
  const size_t i = static_cast<size_t>(AKind);
  // A value past the table, such as 9 with five rows, gets row 4 instead of reading out of bounds.
  return cActionKindTexts[i < std::size(cActionKindTexts) ? i : std::size(cActionKindTexts) - 1];
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Action kinds.

std::string GetActionKindVerb(TActionKind AKind) { return TextsOf(AKind).Verb; }
std::string GetActionKindPrefix(TActionKind AKind) { return TextsOf(AKind).Prefix; }
std::string GetActionKindName(TActionKind AKind) { return TextsOf(AKind).Name; }

TActionKind GetActionKind(std::string_view ACommandName) {
  for (uint8_t k = eAction_Get; k <= eAction_Release; ++k) {
    const TActionKind kind = static_cast<TActionKind>(k);
    // The first matching prefix wins, so "GetFolders" gives eAction_Get before the empty release
    // prefix is tried.
    if (StartsText(ACommandName, TextsOf(kind).Prefix)) return kind;
  }
  return eAction_Release;
}

}  // namespace quarn
