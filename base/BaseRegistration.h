// The base library's registrations, which the product's start calls first and test programs
// call before they look classes up by name. A second call does nothing.
//   StartLogging             the log, and the debug-window text into it (SystemLog.cpp)
//   RegisterXMLSchemaClass   the "schema" class of the XML variant reader (SystemXML.cpp)
#pragma once

namespace quarn {

void RegisterBaseClasses();

void StartLogging();
void RegisterXMLSchemaClass();

}  // namespace quarn
