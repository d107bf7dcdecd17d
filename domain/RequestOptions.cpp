/*
 * Keeps options as "Name=Value" lines and answers questions about them, all through
 * GetOptionValue, which takes the first line whose name matches in any case.
 */
#include "domain/zen_Requests.h"

#include "base/SystemExt.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// TOptionList

TOptionList::TOptionList(const StringList* AOptions) {
  if (AOptions) ImportFromStrings(*AOptions);
}

void TOptionList::ImportFromStrings(const StringList& AOptions) {
  FOptions.assign(AOptions.begin(), AOptions.end());
}

// The name must hold no '=', because GetOptionValue splits at the first one; the value may:
// "a=b=c" reads back as "b=c". A name added twice keeps answering its earlier value.
void TOptionList::AddOption(std::string_view AOptionName, std::string_view AOptionValue) {
  std::string line(AOptionName);
  line.append("=").append(AOptionValue);
  FOptions.push_back(std::move(line));
}

bool TOptionList::GetOptionValue(std::string_view AOptionName, std::string& AValue) const {
  for (const std::string& line : FOptions) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (SameText(std::string_view(line).substr(0, eq), AOptionName)) {
      AValue = line.substr(eq + 1);
      return true;
    }
  }
  return false;
}

// ADefault counts only when the option is absent: a present "yes" or empty value gives false even
// with a default of true.
bool TOptionList::GetOptionAsBoolean(std::string_view AOptionName, bool ADefault) const {
  std::string value;
  if (!GetOptionValue(AOptionName, value)) return ADefault;
  return SameText(value, "true") || SameText(value, "t") || value == "1";
}

bool TOptionList::ShouldIncludeUserNames() const { return !GetOptionAsBoolean(cOption_ExcludeUsers, false); }

// An exclusion of the object beats the include-all option, which beats its own inclusion; with
// none set the object is left out.
bool TOptionList::ShouldIncludeChildObject(std::string_view AObjectName) const {
  const std::string name(AObjectName);
  if (GetOptionAsBoolean(std::string(cOption_Exclude) + name, false)) return false;
  if (GetOptionAsBoolean(cOption_IncludeAllChildObjects, false)) return true;
  return GetOptionAsBoolean(std::string(cOption_Include) + name, false);
}

}  // namespace quarn
