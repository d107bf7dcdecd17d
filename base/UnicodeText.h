// Text as people read it: the composed form (NFC) in which a name is stored and looked up, so
// that two spellings of one name are one name; the characters that show nothing or turn the
// direction of the text around (zero-width characters, the byte-order mark, the direction
// marks, embeddings, overrides and isolates), which a name may not hide; and the visible
// form of text that an answer repeats. Over the system's Unicode library (ICU), which knows
// every character's decomposition and properties.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarn {

// `AText` (valid UTF-8) in its composed form: "e" followed by the combining acute accent
// becomes the one character "é", so that the two spellings of one name compare equal.
// Text already composed comes back unchanged.
std::string ComposedForm(std::string_view AText);
// Whether the character shows nothing or changes the direction in which the text around it
// is shown: the default-ignorable characters (zero-width space, joiners, the byte-order
// mark, the soft hyphen, variation selectors, tags, ...) and the direction controls.
bool IsInvisibleOrDirectionCharacter(char32_t ACodePoint);
// The offset of the first such character in `AText` (valid UTF-8); npos when there is none.
size_t FirstInvisibleOrDirectionCharacter(std::string_view AText);

// Whether `AText` (valid UTF-8) holds at least one blank and nothing but blanks and dots
// (a blank: every character Unicode counts as white space, the space, the no-break space,
// the ideographic space, ...): " ", "\u00A0", ". ", " .. ". Such a text shows no name, or
// one that looks like "." or "..". Dots alone ("...") are not blank.
bool IsMadeOfDotsAndBlanks(std::string_view AText);

// The offset of the first character in `AText` that XML 1.0 cannot carry, neither as it
// stands nor as a character reference: a control character other than tab, LF and CR, U+FFFE,
// U+FFFF, or a byte that is no part of valid UTF-8 (a surrogate among them); npos when there
// is none. A text that holds one can be stored, but no SOAP or XML answer can hold it, nor
// the search service's updates: every text a caller writes is refused with one.
size_t FirstCharacterXMLCannotCarry(std::string_view AText);

// Whether a name may not hold the character (beyond the control characters and the
// invisible ones above): a private-use character (its look is whatever a font makes of it),
// a noncharacter (U+FDD0..U+FDEF and the last two of every plane), an unassigned code point,
// a surrogate, or a format character (U+FFF9..U+FFFB and the like, which show nothing of
// their own).
bool IsRefusedNameCharacter(char32_t ACodePoint);
// The offset of the first such character in `AText` (valid UTF-8); npos when there is none.
size_t FirstRefusedNameCharacter(std::string_view AText);
// Whether `AText` (valid UTF-8) begins with a combining mark, which has no character before
// it to mark.
bool StartsWithCombiningMark(std::string_view AText);
// Whether `AText` (valid UTF-8) holds at least one character a reader sees that is not a
// dot: a letter, digit, punctuation mark or symbol whose compatibility form is not made of
// full stops. So no name is made of look-alike dots (U+FF0E, U+2024, U+2025, U+2026,
// U+FE52), blanks and marks alone.
bool HasVisibleCharacterOtherThanDots(std::string_view AText);
// Whether `AText` (valid UTF-8) begins or ends with a blank (any character Unicode counts
// as white space).
bool HasBlankAtEnds(std::string_view AText);

// `AText` with what no document may carry written out: each control character other than
// tab, CR and LF (the end-of-text mark 0x1A of the XML reader's messages among them) and
// each byte that is not part of valid UTF-8 becomes "\x" and two upper-case hexadecimal
// digits. An error text put in an XML, HTML or JSON answer stays well-formed and shows
// what it quotes. Text with nothing to write out comes back unchanged. Without
// AControls the control characters stay, for a form that escapes them itself (JSON).
std::string VisibleText(std::string_view AText, bool AControls = true);

}  // namespace quarn
