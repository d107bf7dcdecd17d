// Parameter markers in a statement's text, as every driver of the data layer finds them:
// ":name", ":"quoted name"" (the driver's identifier quoting; a doubled quote stands for
// one) and "?" (named by its place among all markers, from "1"). Nothing inside string
// literals, quoted identifiers or comments is a marker, "::" is a cast, and a ":" before
// anything but a name is text. A name begins with a letter, "_", "$" or a byte past ASCII
// and goes on with those, digits and "#". A name may stand at several markers.
//
// What quotes and comments are depends on the engine:
//   Standard  '...' and "..." with the quote doubled inside, -- to the end of the line, /* */
//   MySQL     the same, a backslash escaping the next character inside quotes, `...`,
//             "--" only when a blank or the end follows, # to the end of the line
//   MSSQL     Standard and [...]
// An unterminated literal, identifier or comment runs to the end of the text; a quoted
// marker name without its closing quote is no marker (the engine reports the text).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarn {

enum class TSqlMarkerDialect { Standard, MySQL, MSSQL };

// The text cut at its markers: Pieces has one more entry than Names.
struct TSqlMarkerText {
  std::vector<std::string> Pieces{std::string()};
  std::vector<std::string> Names;
  // The statement with every marker written as AMarker.
  std::string Joined(std::string_view AMarker) const;
};

TSqlMarkerText ScanSqlMarkers(std::string_view ASQL, TSqlMarkerDialect ADialect);

// The index just past a quoted run that starts at AFrom (on the opening quote); AClosed
// tells whether the closing quote was found. With ABackslash, a backslash escapes the next
// character; a doubled closing quote always stands for one. An unterminated run ends at the
// end of the text.
size_t SkipQuotedSQL(std::string_view S, size_t AFrom, char AClose, bool ABackslash, bool* AClosed = nullptr);

}  // namespace quarn
