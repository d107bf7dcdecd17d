// A small dictionary from names to texts. Names are kept sorted and unique, compared
// ignoring case, and found by binary search. The commit of a lifecycle definition's
// children uses it to remember the GUID each state was stored under, keyed by the
// reference the client used for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/Classes.h"

namespace quarn {

// The value held for one name.
class TValueHolder : public TObject {
 public:
  TValueHolder() = default;
  explicit TValueHolder(std::string AValue) : Value(std::move(AValue)) {}
  std::string Value;
};

class TParameterMap : public TObject {
 public:
  TParameterMap() = default;

  // Replaces the value of a name already present (ignoring case), otherwise adds the name.
  void SetParameter(std::string_view AName, std::string_view AValue);
  // The value of the name, or the empty text when it is absent (an absent name and an
  // empty value look the same).
  std::string GetParameter(std::string_view AName) const;
  // Frees every value and empties the map.
  void Clear() { FParameters.clear(); }
  int Count() const { return static_cast<int>(FParameters.size()); }

 private:
  struct TEntry {
    std::string Name;
    TValueHolder Holder;
  };
  // The place of AName in the sorted list; true when it is there.
  bool Find(std::string_view AName, size_t& AIndex) const;
  std::vector<TEntry> FParameters;  // sorted by name, ignoring case
};

}  // namespace quarn
