// The forms text takes on its way out of the server and on its way in: HTML text and
// attribute values, percent-encoded URL components, CSS strings, JSON strings, script
// strings written into a page, UTF-8 decoding, and ASCII case folding.
//
// Every escaping, encoding and decoding of these kinds in the server goes through here;
// where a reader of the server's output depends on one exact form, that form is a named
// choice of the same function.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace quarn {

// ---------------------------------------------------------------------------------------
// HTML.

// Text for an HTML element's content: & < > " ' become &amp; &lt; &gt; &quot; &#39; (the
// quotes too, so that the text may also stand in an attribute). Every other byte stays, NUL
// included.
std::string HTMLEscape(std::string_view AText);
// As HTMLEscape, for a one-line value (a title, a meta content): each line break (CR LF,
// LF or CR) first becomes one blank.
std::string HTMLEscapeLine(std::string_view AText);
// A value between the quotes of an HTML attribute (either quote): as HTMLEscape, and TAB,
// LF and CR as &#9; &#10; &#13;, so that the value reaches the page's reader unchanged (a
// parser folds a written CR LF to LF; a reference keeps both).
std::string HTMLAttributeEscape(std::string_view AText);

// ---------------------------------------------------------------------------------------
// CSS.

// A text between the quotes of a CSS string (a font family's name), written into a style
// attribute or a style element: every ASCII byte other than a letter, a digit, the blank,
// "-", "_", "." and "," becomes a hexadecimal escape ("\27 " for "'"), so that the text can
// end neither the string nor the attribute or element around it; bytes from 0x80 on (UTF-8)
// stay.
std::string CSSStringEscape(std::string_view AText);

// ---------------------------------------------------------------------------------------
// Percent-encoding.

// The bytes a percent-encoding writes as "%" and two upper-case hexadecimal digits.
using TPercentSet = std::array<bool, 256>;

// Each byte of `AText` that is in `AEncoded` becomes "%XX"; the others stay.
std::string PercentEncode(std::string_view AText, const TPercentSet& AEncoded);

// Which bytes of a URL component stay as they are.
enum class TUrlKeep {
  Unreserved,        // letters, digits and - . _ ~
  UnreservedDollar,  // the unreserved bytes and $ (the stored field names' form)
  ScriptComponent,   // the unreserved bytes and ! ' ( ) * (what a browser's script encodes)
};
// The set of bytes `AKeep` does not keep.
const TPercentSet& UrlComponentSet(TUrlKeep AKeep);
// A URL query value or path segment: every other byte percent-encoded, so the value can
// end neither its parameter nor the attribute the URL is written into.
std::string EncodeURLComponent(std::string_view AText, TUrlKeep AKeep = TUrlKeep::Unreserved);

// A URL for url('...') of a style: the blank, the control characters, DEL, both quotes,
// "(", ")", "<", ">" and "\" percent-encoded, so that it can end neither the url() nor
// the attribute or element the style stands in.
std::string EncodeCSSURL(std::string_view AURL);

// How a percent-encoded text is read back.
enum class TPercentDecode {
  Path,          // "%XX" (either case) decoded; a "%" without two hexadecimal digits stays; "+" stays
  Query,         // as Path, and "+" is a blank
  QueryLenient,  // as Query, but a "%" with fewer than two hexadecimal digits after it is one
                 // blank standing for the "%" and the digits it has (the query parser's form)
};
std::string PercentDecode(std::string_view AText, TPercentDecode AForm);
// The value of one hexadecimal digit, either case; -1 for any other byte.
int HexDigitValue(char c);

// ---------------------------------------------------------------------------------------
// JSON.

// The JSON string of `AText` appended to `out`, quotes included: " \ and / escaped, the
// control characters as \b \t \n \f \r or \u00XX (upper-case digits); every byte from 0x20
// on stays as it is (UTF-8 passes through).
void AppendJSONString(std::string& out, std::string_view AText);

// Whether "/" is written as "\/" (so that no "</" stands in the text).
enum class TJSONSlash {
  Escaped,
  Kept,  // the parameter lookup's answer, which is escaped again as a script string
};
// The escaping of AppendJSONString, without the quotes.
std::string JSONEscape(std::string_view AText, TJSONSlash ASlash = TJSONSlash::Escaped);

// A whole JSON text made safe to stand in a script element of a page: < > & as \u003c
// \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029. In a valid JSON text they stand only
// inside strings, where the escapes mean the same characters.
std::string JSONTextForScript(std::string_view AJSONText);

// ---------------------------------------------------------------------------------------
// Script strings written into a page.

// The escaping of a text placed between the quotes of a script string literal inside an
// HTML page. Every form escapes the backslash, both quotes (but for CallbackArgument, whose
// strings stand between single quotes), CR, LF, the other control characters and DEL,
// U+2028 and U+2029 (they end a script line), and leaves no "</" and no "<!" (a page's
// parser would end the script or open a comment there). UTF-8 passes through. The forms
// differ only in how those escapes are written, but for Stored, which is the first of two
// steps:
enum class TScriptForm {
  InHTML,            // ' < > & as \x27 \x3C \x3E \x26, TAB as \t, other controls as \xXX
  CallbackArgument,  // for '...' only: ' as \', " kept, < as \u003C, TAB as \x09 (the
                     // script-callback answers)
  MarkupFree,        // as InHTML, TAB as \x09, and a "/" after "<" as \/ (the cookie script)
  PreEscaped,        // for a text whose backslashes and double quotes are already escaped
                     // (a backslash and the byte after it are kept as they are): "</" as
                     // "<\/", "<!" as "<\!", ' as \x27, TAB as \x09
  Stored,            // the stored form of a localized text, which reaches a page only through
                     // PreEscaped: \ and " as \\ and \", every other byte as it is
};
std::string ScriptStringEscape(std::string_view AText, TScriptForm AForm = TScriptForm::InHTML);

// ---------------------------------------------------------------------------------------
// UTF-8.

// One character of a UTF-8 text.
struct TUtf8Char {
  char32_t CodePoint = 0;  // U+FFFD where the bytes are not a valid character
  size_t Length = 0;       // the bytes read: 1 for an invalid byte, 0 at the end of the text
  bool Valid = false;
};
// The character that starts at `APos`. A stray continuation byte, a lead byte without its
// continuation bytes (or cut by the end of the text), an overlong form, a surrogate and a
// code point above U+10FFFF are invalid: U+FFFD, one byte read, so that decoding goes on
// at the next byte.
inline TUtf8Char DecodeUtf8(std::string_view AText, size_t APos);
// The offset of the first byte that does not start a valid character; npos when the whole
// text is valid.
size_t FirstInvalidUtf8(std::string_view AText);

// The UTF-16 form of an XML text by its first bytes: a byte order mark (FF FE little-endian,
// FE FF big-endian; not when FF FE 00 00, which starts UTF-32), or, without one, "<?" in two
// bytes each (3C 00 3F 00 or 00 3C 00 3F). None for anything else (UTF-8 and ASCII forms).
enum class TUtf16Form : uint8_t { None, LittleEndian, BigEndian };
TUtf16Form Utf16FormOfXML(std::string_view ABytes);
// UTF-16 bytes of that form (without the byte order mark) as UTF-8. False, with AOut empty
// and AFaultAt the offset of the first fault, when the bytes are no UTF-16: an odd number of
// bytes (the last one), a high surrogate not followed by a low one, a low one alone.
bool Utf16ToUtf8(std::string_view ABytes, TUtf16Form AForm, std::string& AOut, size_t& AFaultAt);

// ---------------------------------------------------------------------------------------
// ASCII case.

// A-Z to a-z and back; every other byte, UTF-8 included, as it is. Whole texts:
// LowerCase, UpperCase, SameText and CompareText (base/SystemExt.h) fold with these.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
// Whether `AWord` occurs in `AText`, ASCII letters folded; an empty word occurs everywhere.
bool ContainsText(std::string_view AText, std::string_view AWord);

// ---------------------------------------------------------------------------------------
// Inline definitions (the decoder runs in the text loops of fonts, logs and conversions).

inline TUtf8Char DecodeUtf8(std::string_view AText, size_t APos) {
  if (APos >= AText.size()) return {};
  const auto b = [&AText](size_t k) { return static_cast<unsigned char>(AText[k]); };
  const unsigned char c = b(APos);
  if (c < 0x80) return {c, 1, true};
  constexpr TUtf8Char invalid{0xFFFD, 1, false};
  size_t len;
  char32_t cp, minimum;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, minimum = 0x80, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, minimum = 0x800, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, minimum = 0x10000, cp = c & 0x07;
  } else {
    return invalid;
  }
  if (AText.size() - APos < len) return invalid;
  for (size_t k = 1; k < len; ++k) {
    if ((b(APos + k) & 0xC0) != 0x80) return invalid;
    cp = (cp << 6) | (b(APos + k) & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid;
  return {cp, len, true};
}

}  // namespace quarn
