/*
 * Holds the entries in one vector ordered by AnsiCompareText. Both the setter and the getter go
 * through Find, whose index is either the match or the place where an insertion keeps the order.
 */
#include "domain/ParameterMap.h"

#include <algorithm>

#include "base/SystemExt.h"

namespace quarn {

bool TParameterMap::Find(std::string_view AName, size_t& AIndex) const {
  const auto at =
      std::lower_bound(FParameters.begin(), FParameters.end(), AName,
                       [](const TEntry& e, std::string_view name) { return AnsiCompareText(e.Name, name) < 0; });
  // With "a" and "c" held, "b" gives index 1 and false.
  AIndex = static_cast<size_t>(at - FParameters.begin());
  return at != FParameters.end() && AnsiCompareText(at->Name, AName) == 0;
}

void TParameterMap::SetParameter(std::string_view AName, std::string_view AValue) {
  size_t index = 0;
  if (Find(AName, index)) {
    FParameters[index].Holder.Value = std::string(AValue);
    return;
  }
  FParameters.insert(FParameters.begin() + static_cast<std::ptrdiff_t>(index),
                     TEntry{std::string(AName), TValueHolder(std::string(AValue))});
}

std::string TParameterMap::GetParameter(std::string_view AName) const {
  size_t index = 0;
  return Find(AName, index) ? FParameters[index].Holder.Value : std::string();
}

}  // namespace quarn
