// The framework's rich-text markup turned into HTML. A text comes with a format: a comma
// text of items, "H(x:y:URL:target:params)" hyperlinks, "S(start:end:N=..:S=..:C=..:T=..)"
// style runs and "P(start:end:A=..:F=..:N=..)" paragraphs. Positions count characters
// (UTF-16 code units) of the text.
//
// The document layer installs MakeRichText as the data layer's rich-text maker at start;
// that path formats database values, so it escapes every piece of the text it writes.
// Template texts keep their markup (EscapeText false).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Classes.h"
#include "base/TypedList.h"
#include "documents/SystemColors.h"

namespace quarn {

// The default attributes of a rich text (the data layer knows this class by name only).
class TRichTextAttrs {
 public:
  std::string FontName = "Arial";
  int32_t FontColor = 0;
  int32_t FontSize = 8;  // points
  TFontStyles FontStyle = 0;
  TAlignment Alignment = taLeftJustify;
};
using TRichTextDefaultAttrs = TRichTextAttrs;

enum TNumberingStyle : int32_t { nsNone = 0, nsBullet = 1 };

class THyperlinkObject : public TObject {
 public:
  // Reads "x:y:URL:target:params"; the first "~" of URL, target and each parameter is ":".
  explicit THyperlinkObject(std::string S);
  int32_t x = 0;
  int32_t y = 0;
  std::string URL;
  std::string Target;
  TStringList Parameters;
};

QUARN_TYPED_LIST(THyperlinkObjectList, THyperlinkObject*, "_THyperlinkObjectList", "THyperlinkObject");

// The scheme rule of links that come from stored values: http, https, ftp, mailto or a
// relative URL (no scheme). Blanks and control characters inside the text do not hide a
// scheme ("java\tscript:" is refused).
bool IsSafeLinkURL(std::string_view URL);

// Text and Result are UTF-8. FormatType other than exactly "HTML" leaves Text unchanged.
// DefaultAttrs nullptr: the defaults of TRichTextAttrs.
std::string MakeRichText(const std::string& Text, const std::string& Format, const TRichTextAttrs* DefaultAttrs,
                         const std::string& FormatType, bool EscapeText);

// Fills the data layer's RichTextMakerHook (escaping, for database values). The library's
// registration calls it (RegisterDocumentControls).
void InstallRichTextMaker();

}  // namespace quarn
