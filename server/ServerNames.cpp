/*
 * Converts single bytes to and from percent escapes, and hands filter registration and the server
 * name lookup on to the layers below.
 */
#include "server/ServerNames.h"

#include "base/TextForms.h"

namespace quarn {

std::string EncodeChar(unsigned char AChar) {
  // With the whole set filled even a letter is escaped: 'A' gives "%41", not "A".
  TPercentSet all;
  all.fill(true);
  const char c = static_cast<char>(AChar);
  return PercentEncode(std::string_view(&c, 1), all);
}

char DecodeChar(std::string_view AEscape) {
  if (AEscape.size() != 3 || AEscape[0] != '%') return ' ';
  const std::string decoded = PercentDecode(AEscape, TPercentDecode::QueryLenient);
  return decoded.size() == 1 ? decoded[0] : ' ';
}

void RegisterHttpFilter(THTTPFilterProc AFilterProc, void* AUserData) { AddHttpFilter({AFilterProc, AUserData}); }

std::string GetProperty_ServerName(const TXApp& AApp) {
  return AApp.ServerName().empty() ? AApp.ApplicationName() : AApp.ServerName();
}

}  // namespace quarn
