#pragma once

// The one grammar of the ini files Quarn reads: the catalog's, the settings files (the
// launcher's view of them and the server's alike). Whoever reads a file, a line means one
// thing:
//   - a UTF-8 byte-order mark at the very start is not part of the first line;
//   - lines end at LF, CR LF or a lone CR;
//   - a line is trimmed of blanks and control characters at both ends before it is judged;
//   - empty after trimming: blank; starting with ";" or "#": a comment;
//   - "[name]": a section header (the name trimmed); section names compare without case,
//     and a section named again continues the first;
//   - "key=value" inside a section: a value (key and value trimmed); a value enclosed in a
//     pair of double or single quotes loses them, unless the reader keeps them (text that
//     holds SQL); a key given again in its section is read as its first;
//   - anything else: a line that holds no value (kept by readers that keep text).

#include <functional>
#include <string>
#include <string_view>

namespace quarn {

struct TIniLine {
  enum class TKind { Blank, Comment, Section, Value, Other };
  TKind Kind = TKind::Blank;
  // The section's name, or the value's key; the trimmed line for Other.
  std::string Name;
  // The value, as read (quotes removed when asked).
  std::string Value;
  // The line as written, without its line end.
  std::string_view Raw;
};

// Calls AOnLine for every line of AText in order (a last line without a line end included;
// nothing for the empty text after a final line end). Values are judged as values only
// inside a section: before the first header, a "key=value" line is Other.
void ScanIniText(std::string_view AText, bool AStripQuotes, const std::function<void(const TIniLine&)>& AOnLine);

// The bytes of the file AFileName into AText; false (AText empty) when it is missing or cannot
// be read.
bool ReadIniFile(const std::string& AFileName, std::string& AText);

// The text to write after "key=" so that ScanIniText reads AValue back as it is: the value
// itself, or the value in double quotes where reading would otherwise change it (blanks at
// either end, a pair of enclosing quotes).
std::string IniValueText(std::string_view AValue);

}  // namespace quarn
