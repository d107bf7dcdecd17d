/*
 * Turns ini text into a stream of classified lines, and quotes values so that they survive that
 * reading. ScanIniText judges each line by its trimmed form and hands it to the callback before it
 * looks at the next. IniValueText uses the same Trim and Enclosed as the scan to decide when a
 * value needs quotes.
 */
#include "base/IniText.h"

#include <fstream>
#include <iterator>

#include "base/SystemExt.h"

namespace quarn {

namespace {

bool Enclosed(std::string_view AValue) {
  return AValue.size() >= 2 && (AValue.front() == '"' || AValue.front() == '\'') && AValue.back() == AValue.front();
}

}  // namespace

void ScanIniText(std::string_view AText, bool AStripQuotes, const std::function<void(const TIniLine&)>& AOnLine) {
  if (AText.substr(0, 3) == "\xEF\xBB\xBF") AText.remove_prefix(3);
  bool inSection = false;
  size_t pos = 0;
  while (pos < AText.size()) {
    size_t end = AText.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = AText.size();
    TIniLine line;
    line.Raw = AText.substr(pos, end - pos);
    pos = end;
    // CR LF counts as one line end; taken singly, the two would add a blank line after each line.
    if (pos < AText.size()) pos += (AText[pos] == '\r' && pos + 1 < AText.size() && AText[pos + 1] == '\n') ? 2 : 1;
    const std::string text = Trim(line.Raw);
    if (text.empty()) {
      line.Kind = TIniLine::TKind::Blank;
    } else if (text[0] == ';' || text[0] == '#') {
      line.Kind = TIniLine::TKind::Comment;
    } else if (text.front() == '[' && text.back() == ']') {
      line.Kind = TIniLine::TKind::Section;
      line.Name = Trim(std::string_view(text).substr(1, text.size() - 2));
      inSection = true;
    } else if (const size_t eq = text.find('='); inSection && eq != std::string::npos) {
      line.Kind = TIniLine::TKind::Value;
      line.Name = Trim(std::string_view(text).substr(0, eq));
      line.Value = Trim(std::string_view(text).substr(eq + 1));
      // Only one pair comes off and the rest is not trimmed again, so blanks inside the quotes
      // survive.
      if (AStripQuotes && Enclosed(line.Value)) line.Value = line.Value.substr(1, line.Value.size() - 2);
    } else {
      line.Kind = TIniLine::TKind::Other;
      line.Name = text;
    }
    // Raw points into AText, so a callback that keeps it needs that text to stay alive.
    AOnLine(line);
  }
}

bool ReadIniFile(const std::string& AFileName, std::string& AText) {
  AText.clear();
  std::ifstream in(AFileName, std::ios::binary);
  if (!in || !FileExists(AFileName)) return false;
  AText.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

std::string IniValueText(std::string_view AValue) {
  if (AValue.empty()) return {};
  const bool padded = Trim(AValue).size() != AValue.size();
  if (!padded && !Enclosed(AValue)) return std::string(AValue);
  // Inner quotes need no escaping, since a scan that strips quotes removes only the outer pair:
  // "a" is written as ""a"" and reads back as "a".
  return "\"" + std::string(AValue) + "\"";
}

}  // namespace quarn
