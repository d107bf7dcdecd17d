// Operations of the framework server that nothing in the product calls: each is a thin
// call of the one implementation in the base and server layers, kept under the name the
// framework server gives it.
#pragma once

#include <string>
#include <string_view>

#include "server/SystemXApp.h"

namespace quarn {

// "%" and two upper-case hexadecimal digits.
std::string EncodeChar(unsigned char AChar);
// The byte of a complete three-character escape ("%2F"); a blank for anything shorter.
char DecodeChar(std::string_view AEscape);

// AddHttpFilter: the filter runs after those registered before it (the POST size filter
// first); one without a procedure is not added.
void RegisterHttpFilter(THTTPFilterProc AFilterProc, void* AUserData);

// The application object's ServerName, or its application name when that is empty.
std::string GetProperty_ServerName(const TXApp& AApp);

}  // namespace quarn
