// The standard control library as a whole: the vocabulary of class names that form and
// report templates may use, with the kinds of document each class is meant for, and the
// small helpers every control of the library shares.
//
// Each unit of the library registers its own classes with the control factory in
// RegisterDocumentControls; the table here is the list they must add up to (StandardControlProblems
// checks the factory against it). The placeholder for application classes the factory
// does not know (TCustomControl) is not among them: the template reader makes one only for
// an element marked "IsCustomControl".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/SystemSerialiser.h"
#include "base/TextForms.h"
#include "documents/WebTemplates.h"

namespace quarn {

// Text for HTML content and attribute values: HTMLEscape (base/TextForms.h).

// `id="` + the name + `"`.
std::string GetID(std::string_view AName);

// One class name of the library and the kinds of document it is registered for (none for
// Band and TabSheet, which a template still finds by name).
struct TStandardControlEntry {
  const char* Name;
  TWebControlCategory Category;
};
inline constexpr int cStandardControlCount = 68;
// In the order the library registers them.
extern const TStandardControlEntry cStandardControls[cStandardControlCount];

// What is wrong with the factory's registrations of the library: one line per name that
// is missing, registered under another category, or made as another class. Empty when all
// 68 are there.
std::vector<std::string> StandardControlProblems();

// The class reference by which the template reader finds the placeholder for an unknown
// application class (its factory name "CustomControl"; it makes a TCustomControl).
TSerializableClass CustomControlClass();
// A placeholder control for the template class name `AClassName` (its ObjectType).
std::unique_ptr<TWebControl> CreateCustomControl(std::string_view AClassName);

}  // namespace quarn
