// The XML text scanner and the element parser: the tokenizer of XML text and the reading
// of text into an element tree. See SystemXML.h.
#include "base/SystemXML.h"
#include "base/XMLElementScan.h"

#include <algorithm>
#include <bit>
#include <cstring>


#include "base/ByteSearch.h"
#include "base/ParseBudget.h"
#include "base/SystemXMLText.h"

namespace quarn {

using namespace xmltext;

namespace {

// Name characters: letters, digits, "_", "-", "." and ":"; bytes of 128 and above are
// parts of UTF-8 letters.
struct TCharTable {
  bool Name[256] = {};
  bool NameStart[256] = {};
  constexpr TCharTable() {
    for (int c = 0; c < 256; ++c) {
      bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 128;
      bool digit = c >= '0' && c <= '9';
      NameStart[c] = letter || c == '_';
      Name[c] = letter || digit || c == '_' || c == '-' || c == '.' || c == ':';
    }
  }
};
constexpr TCharTable kChars;

inline bool IsNameChar(char c) { return kChars.Name[static_cast<unsigned char>(c)]; }
inline bool IsNameStart(char c) { return kChars.NameStart[static_cast<unsigned char>(c)]; }
inline bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// The position of the first character above the blank at or after `pos`.
inline size_t SkipBlanks(const char* text, size_t pos, size_t length) {
  while (pos < length && IsBlank(text[pos])) ++pos;
  return pos;
}

// The classes of bytes that the tokenizer's runs end at.
constexpr bytesearch::TByteClass<1> kBlanks{{{0, ' '}}};
// Letters, digits, "_", "-", "." and ":", and the bytes of 128 and above (parts of UTF-8
// letters): as kChars.Name.
constexpr bytesearch::TByteClass<6> kNameChars{{{'a', 'z'}, {'A', 'Z'}, {'0', ':'}, {'-', '.'}, {'_', '_'}, {128, 255}}};
// The characters that a plain text run stops at: "<", line breaks and "&".
constexpr bytesearch::TByteClass<4> kTextStops{{{'<', '<'}, {'&', '&'}, {'\r', '\r'}, {'\n', '\n'}}};

// SkipBlanks for runs that are mostly long (the line breaks and indentation between tags).
inline size_t SkipIndentation(const char* text, size_t pos, size_t length) {
  return bytesearch::FindNotIn<kBlanks>(text, pos, length);
}

// The position of the first character at or after `pos` that is no name character;
// `length` when there is none.
inline size_t NameEnd(const char* text, size_t pos, size_t length) {
  return bytesearch::FindNotIn<kNameChars>(text, pos, length);
}

// The position of the first "<" at or after `pos`; `length` when there is none.
inline size_t FindLT(const char* text, size_t pos, size_t length) { return bytesearch::FindByte(text, pos, length, '<'); }

// The position of the first of "<", "&", CR and LF at or after `pos`; `length` when there
// is none.
inline size_t FindTextStop(const char* text, size_t pos, size_t length) {
  return bytesearch::FindIn<kTextStops>(text, pos, length);
}

// The end of a text token that runs from `start` up to `end` (a "<" or the end of the
// text): blanks before `end` on the text's last line belong to it; a line break after its
// last printable character ends it.
inline size_t TextTokenEnd(const char* text, size_t start, size_t end) {
  size_t t = end;
  while (t > start && IsBlank(text[t - 1])) --t;
  for (size_t k = t; k < end; ++k)
    if (IsLineBreak(text[k])) return k;
  return end;
}

// Appends `text` with its line breaks (CR LF, CR or LF) as CR LF: a text token as it reads.
void AppendWithCRLF(std::string& out, std::string_view text) {
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '\r') {
      if (i + 1 < n && text[i + 1] == '\n') ++i;
      out.append(kCRLF);
    } else if (c == '\n') {
      out.append(kCRLF);
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TXMLElement: the parser.

namespace {

[[noreturn]] void ExpectError(TXMLTextSerializer& r, std::string_view expected) {
  std::string msg = "expecting \"";
  msg += expected;
  msg += "\" but found \"";
  msg += r.TokenView();
  msg += '"';
  r.RaiseParseError(msg);
}

inline void Expect(TXMLTextSerializer& r, TXMLTokenKind kind, std::string_view text) {
  if (r.TokenKind() != kind) ExpectError(r, text);
  r.NextToken();
}

// Skips processing instructions: "<?" up to "?>" and past it.
void SkipProcessingInstructions(TXMLTextSerializer& r) {
  while (r.TokenKind() == TXMLTokenKind::tkPIStart) {
    do r.NextToken();
    while (r.TokenKind() != TXMLTokenKind::tkPIEnd && !r.AtEOF());
    if (r.TokenKind() == TXMLTokenKind::tkPIEnd) r.NextToken();
  }
}

}  // namespace

void TXMLElement::DeSerialize(TSerializer& serializer) {
  auto* r = dynamic_cast<TXMLTextSerializer*>(&serializer);
  if (!r) return;
  ParseElement(*r, 0);
}

namespace {

// The children read so far of the elements being parsed on this thread, those of the
// innermost element last. Each element takes its own in one piece when its content ends,
// so that its list of children is allocated once at its size rather than grown step by
// step. The list keeps its room from one parse to the next, up to cKeptParsedRoom.
thread_local TXMLElementList tParsedChildren;
constexpr size_t cKeptParsedRoom = 8192;

// Escaped texts are unescaped here before an element takes them, so that a text that fits
// inside the element costs no allocation; the string keeps its room from one text to the
// next, up to cKeptUnescapedRoom (see ReleaseLargeUnescaped).
thread_local std::string tUnescaped;
constexpr size_t cKeptUnescapedRoom = 16 * 1024;

// `text` with its references replaced (see DeQuote), valid until the next call. A
// reference to a character XML does not allow fails the parse.
std::string_view Unescaped(TXMLTextSerializer& r, std::string_view text) {
  std::string& out = tUnescaped;
  out.clear();
  if (!AppendDeQuoted(out, text)) r.RaiseParseError(cForbiddenReference);
  return out;
}

// After a large text: the thread does not keep its room.
inline void ReleaseLargeUnescaped() {
  if (tUnescaped.capacity() > cKeptUnescapedRoom) std::string().swap(tUnescaped);
}

}  // namespace

void TXMLElement::TakeParsedChildren(TXMLElementList& parsed, size_t mark) {
  if (parsed.size() == mark) return;
  const auto first = parsed.begin() + static_cast<std::ptrdiff_t>(mark);
  fChildren.reserve(fChildren.size() + (parsed.size() - mark));
  fChildren.insert(fChildren.end(), std::make_move_iterator(first), std::make_move_iterator(parsed.end()));
  parsed.erase(first, parsed.end());
}

namespace {

// What a parsed node costs, as charged to the parse budget of the thread: the element, its
// places in the lists of children (the parser's and its parent's), and its texts.
constexpr uint64_t cParsedNodeCost = sizeof(TXMLElement) + 2 * sizeof(std::unique_ptr<TXMLElement>);

inline void ChargeNode(TParseBudget* budget, size_t textBytes) {
  if (budget) budget->Charge(cParsedNodeCost + textBytes);
}

void ChargeAttributes(TParseBudget* budget, const std::vector<TXMLAttribute>& attributes) {
  if (!budget) return;
  uint64_t bytes = sizeof(TXMLAttributes);
  for (const TXMLAttribute& a : attributes)
    bytes += sizeof(TXMLAttribute) + a.AttributeName.size() + a.AttributeData.size();
  budget->Charge(bytes);
}

}  // namespace

void TXMLElement::ParseElement(TXMLTextSerializer& r, int depth) {
  if (depth >= cMaxXMLNestingDepth) r.RaiseParseError("elements nested too deeply.");
  // Children are appended below without the index of names.
  DropChildIndex();
  if (!r.HasToken()) r.NextToken();
  SkipProcessingInstructions(r);
  Expect(r, TXMLTokenKind::tkLT, "<");
  // Every element name begins with a letter or "_", also when this element had one.
  if (r.TokenKind() != TXMLTokenKind::tkName) r.RaiseParseError("Identifier expected.");
  if (ElementName != r.TokenView()) {
    ElementName = r.TokenView();
    if (Parent) Parent->DropChildIndex();
  }
  r.NextToken();

  // What the tree holds is charged to the thread's parse budget, when there is one.
  TParseBudget* const budget = CurrentParseBudget();
  TXMLTokenKind k = r.TokenKind();
  if (k != TXMLTokenKind::tkGT && k != TXMLTokenKind::tkSlashGT) {
    ReadAttributes(r, Attributes().Items);
    ChargeAttributes(budget, Attributes().Items);
  }
  if (r.TokenKind() == TXMLTokenKind::tkSlashGT) {
    r.NextToken();
    return;
  }
  Expect(r, TXMLTokenKind::tkGT, ">");

  // The children read are this element's also when a parse error ends its content (as far
  // as there is memory for them).
  TXMLElementList& parsed = tParsedChildren;
  struct TTakeOnError {
    TXMLElement& Element;
    TXMLElementList& Parsed;
    size_t Mark;
    bool Taken = false;
    ~TTakeOnError() {
      if (Taken) return;
      try {
        Element.TakeParsedChildren(Parsed, Mark);
      } catch (...) {
        Parsed.resize(Mark);
      }
    }
  } take{*this, parsed, parsed.size()};

  for (;;) {
    SkipProcessingInstructions(r);
    k = r.TokenKind();
    if (k == TXMLTokenKind::tkLTSlash || k == TXMLTokenKind::tkEOF) break;
    switch (k) {
      case TXMLTokenKind::tkCData:
        ChargeNode(budget, r.TokenView().size());
        parsed.push_back(std::make_unique<TXMLCDataSection>(this, StripMarkers(r.TokenView(), "<![CDATA[", "]]>")));
        r.NextToken();
        break;
      case TXMLTokenKind::tkComment:
        ChargeNode(budget, r.TokenView().size());
        parsed.push_back(std::make_unique<TXmlCommentSection>(this, StripMarkers(r.TokenView(), "<!--", "-->")));
        r.NextToken();
        break;
      case TXMLTokenKind::tkLT: {
        // Plain children mostly follow one another (the members of a record): they are
        // read here one after the other.
        std::string_view name, text;
        bool escaped = false;
        bool plain = false;
        while (depth + 1 < cMaxXMLNestingDepth && r.ReadPlainElement(name, text, escaped)) {
          ChargeNode(budget, name.size() + text.size());
          if (escaped) {
            parsed.emplace_back(new TXMLElement(this, name, Unescaped(r, text)));
            ReleaseLargeUnescaped();
          } else {
            parsed.emplace_back(new TXMLElement(this, name, text));
          }
          plain = true;
        }
        if (plain) break;
        ChargeNode(budget, 0);
        parsed.push_back(std::make_unique<TXMLElement>(std::string_view(), this));
        // The child's own children go on the list above it: the child is reached through
        // its own address, not through the list.
        TXMLElement* child = parsed.back().get();
        child->ParseElement(r, depth + 1);
        break;
      }
      default:
        if (budget) budget->Charge(r.TokenView().size());
        if (r.TokenView().find('&') == std::string_view::npos) {
          ElementData.append(r.TokenView());
        } else {
          ElementData.append(Unescaped(r, r.TokenView()));
          ReleaseLargeUnescaped();
        }
        r.NextToken();
        break;
    }
  }
  TakeParsedChildren(parsed, take.Mark);
  take.Taken = true;
  // After the outermost element of a text, the thread keeps no more room than a few
  // thousand children need.
  if (take.Mark == 0 && parsed.capacity() > cKeptParsedRoom) TXMLElementList().swap(parsed);
  Expect(r, TXMLTokenKind::tkLTSlash, "</");
  if (r.TokenView() != ElementName) ExpectError(r, ElementName);
  r.NextToken();
  Expect(r, TXMLTokenKind::tkGT, ">");
}

// ---------------------------------------------------------------------------------------
// TXMLTokenizer.

void TXMLTokenizer::Reset(const char* text, size_t length) {
  FText = text ? text : "";
  FLength = text ? length : 0;
  FPos = 0;
  FTokStart = FTokEnd = 0;
  FKind = TXMLTokenKind::tkNone;
  FInTag = false;
  FOwned = false;
  FBuffer.clear();
  FLineStarts.clear();
}

void TXMLTokenizer::SetTextToken(TXMLTokenKind kind, size_t start, size_t end) {
  SetToken(kind, start, end);
  if (FRawTexts) return;
  // A token spanning lines reads with CR LF between its lines.
  const char* p = FText;
  const size_t n = end - start;
  if (!std::memchr(p + start, '\n', n) && !std::memchr(p + start, '\r', n)) return;
  bool rewrite = false;
  for (size_t i = start; i < end; ++i) {
    char c = p[i];
    if (c == '\r') {
      if (i + 1 < end && p[i + 1] == '\n') ++i;
      else rewrite = true;
    } else if (c == '\n') {
      rewrite = true;
    }
    if (rewrite) break;
  }
  if (!rewrite) return;
  FBuffer.clear();
  FBuffer.reserve(end - start + 16);
  AppendWithCRLF(FBuffer, std::string_view(p + start, n));
  FOwned = true;
}

bool TXMLTokenizer::ReadPlainElement(std::string_view& name, std::string_view& text, bool& escaped) {
  // The element's tokens read by the rules NextInTag and NextInContentFrom read them with (a
  // tag's blanks, its name, a text's end), on local positions; any other token gives up.
  const char* p = FText;
  const size_t n = FLength;
  size_t i = SkipBlanks(p, FPos, n);
  if (i >= n || !IsNameStart(p[i])) return false;
  const size_t nameStart = i;
  i = NameEnd(p, i + 1, n);
  const std::string_view tagName(p + nameStart, i - nameStart);
  i = SkipBlanks(p, i, n);
  if (i + 1 < n && p[i] == '/' && p[i + 1] == '>') {
    name = tagName;
    text = {};
    escaped = false;
    NextInContentFrom(i + 2);
    return true;
  }
  if (i >= n || p[i] != '>') return false;
  // The content: nothing, or a text token on one line; then "</". The run up to "<" is read
  // once, noting "&" and line breaks; where a line break is among them, the token ends as
  // TextTokenEnd says.
  const size_t textStart = SkipBlanks(p, i + 1, n);
  size_t end = textStart;
  bool amp = false, lines = false;
  for (;; ++end) {
    end = FindTextStop(p, end, n);
    if (end >= n) return false;
    if (p[end] == '<') break;
    if (p[end] == '&') amp = true;
    else lines = true;
  }
  size_t textEnd = end;
  if (lines) {
    textEnd = TextTokenEnd(p, textStart, end);
    // A text that spans lines is the general parser's (its line breaks read as CR LF).
    for (size_t k = textStart; k < textEnd; ++k)
      if (IsLineBreak(p[k])) return false;
  }
  i = lines ? SkipIndentation(p, textEnd, n) : end;
  if (i + 1 >= n || p[i] != '<' || p[i + 1] != '/') return false;
  i = SkipBlanks(p, i + 2, n);
  // The end tag's name: the run of name characters there is the start tag's name.
  // (The start tag's name lies before, so what may be read after the end tag's name may
  // be read after it too.)
  const size_t nameLength = tagName.size();
  if (nameLength > n - i || !SameChars(p + i, tagName.data(), nameLength, n - i)) return false;
  i += nameLength;
  if (i < n && IsNameChar(p[i])) return false;
  i = SkipBlanks(p, i, n);
  if (i >= n || p[i] != '>') return false;
  name = tagName;
  text = std::string_view(p + textStart, textEnd - textStart);
  escaped = amp;
  // Mostly the next token is the "<" of the next element's start tag.
  const size_t next = SkipIndentation(p, i + 1, n);
  if (next + 1 < n && p[next] == '<' && IsNameStart(p[next + 1])) {
    FInTag = true;
    FPos = next + 1;
    SetToken(TXMLTokenKind::tkLT, next, next + 1);
  } else {
    NextInContentFrom(i + 1);
  }
  return true;
}

void TXMLTokenizer::Next() {
  if (FInTag) NextInTag();
  else NextInContentFrom(FPos);
}

// With std::string::assign inlined here, GCC 12 reports an overlap of the copied token with
// the buffer (-Wrestrict) that cannot happen: the token is a constant.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
void TXMLTokenizer::NextInContentFrom(size_t pos) {
  const char* const text = FText;
  const size_t length = FLength;
  FInTag = false;
  pos = SkipIndentation(text, pos, length);
  if (pos >= length) {
    FPos = length;
    FKind = TXMLTokenKind::tkEOF;
    FTokStart = FTokEnd = length;
    FOwned = true;
    FBuffer.assign(kEOFToken);
    return;
  }
  const size_t start = pos;
  if (text[pos] == '<') {
    const char second = pos + 1 < length ? text[pos + 1] : '\0';
    if (second == '!') {
      std::string_view rest(text + pos, length - pos);
      if (rest.starts_with("<!--")) {
        size_t e = rest.find("-->", 4);
        FPos = e == std::string_view::npos ? length : start + e + 3;
        SetTextToken(TXMLTokenKind::tkComment, start, FPos);
        return;
      }
      if (rest.starts_with("<![CDATA[")) {
        size_t e = rest.find("]]>", 9);
        FPos = e == std::string_view::npos ? length : start + e + 3;
        SetTextToken(TXMLTokenKind::tkCData, start, FPos);
        return;
      }
    }
    FInTag = true;
    if (second == '?') {
      FPos = pos + 2;
      SetToken(TXMLTokenKind::tkPIStart, start, FPos);
    } else if (second == '/') {
      FPos = pos + 2;
      SetToken(TXMLTokenKind::tkLTSlash, start, FPos);
    } else {
      FPos = pos + 1;
      SetToken(TXMLTokenKind::tkLT, start, FPos);
    }
    return;
  }
  // A run of text up to the next "<".
  FPos = TextTokenEnd(text, start, FindLT(text, pos, length));
  SetTextToken(TXMLTokenKind::tkText, start, FPos);
}
#pragma GCC diagnostic pop

void TXMLTokenizer::NextInTag() {
  FPos = SkipBlanks(FText, FPos, FLength);
  if (FPos >= FLength) {
    NextInContentFrom(FPos);
    return;
  }
  const size_t start = FPos;
  const char c = FText[FPos];
  const char n = FPos + 1 < FLength ? FText[FPos + 1] : '\0';
  switch (c) {
    case '>':
      FPos += 1;
      FInTag = false;
      SetToken(TXMLTokenKind::tkGT, start, FPos);
      return;
    case '/':
    case '?':
      if (n == '>') {
        FPos += 2;
        FInTag = false;
        SetToken(c == '/' ? TXMLTokenKind::tkSlashGT : TXMLTokenKind::tkPIEnd, start, FPos);
      } else {
        FPos += 1;
        SetToken(TXMLTokenKind::tkOther, start, FPos);
      }
      return;
    case '=':
      FPos += 1;
      SetToken(TXMLTokenKind::tkEquals, start, FPos);
      return;
    case '"':
    case '\'': {
      const void* q = std::memchr(FText + FPos + 1, c, FLength - FPos - 1);
      FPos = q ? static_cast<size_t>(static_cast<const char*>(q) - FText) + 1 : FLength;
      SetTextToken(TXMLTokenKind::tkValue, start, FPos);
      return;
    }
    case '<':
      // A tag that starts inside a tag: the start of the next markup.
      NextInContentFrom(FPos);
      return;
    default:
      break;
  }
  if (IsNameChar(c)) {
    FPos = NameEnd(FText, FPos + 1, FLength);
    SetToken(IsNameStart(c) ? TXMLTokenKind::tkName : TXMLTokenKind::tkValue, start, FPos);
    return;
  }
  FPos += 1;
  SetToken(TXMLTokenKind::tkOther, start, FPos);
}

void TXMLTokenizer::BuildLineStarts() {
  FLineStarts.clear();
  FLineStarts.push_back(0);
  for (size_t i = 0; i < FLength; ++i) {
    char c = FText[i];
    if (c == '\r') {
      if (i + 1 < FLength && FText[i + 1] == '\n') ++i;
      FLineStarts.push_back(i + 1);
    } else if (c == '\n') {
      FLineStarts.push_back(i + 1);
    }
  }
}

int TXMLTokenizer::CurrentLine() {
  if (FLineStarts.empty()) BuildLineStarts();
  size_t pos = FTokStart;
  if (FKind == TXMLTokenKind::tkEOF || pos >= FLength) {
    // At the end: the line of the last character.
    pos = FLength ? FLength - 1 : 0;
  }
  auto it = std::upper_bound(FLineStarts.begin(), FLineStarts.end(), pos);
  return static_cast<int>(it - FLineStarts.begin()) - 1;
}

std::string TXMLTokenizer::LineText(int line) {
  if (FLineStarts.empty()) BuildLineStarts();
  if (line < 0 || static_cast<size_t>(line) >= FLineStarts.size()) return {};
  size_t start = FLineStarts[static_cast<size_t>(line)];
  size_t end = start;
  while (end < FLength && !IsLineBreak(FText[end])) ++end;
  return std::string(FText + start, end - start);
}

// ---------------------------------------------------------------------------------------
// TXMLElementScan: the walk over the tokenizer's tokens, with the parser's checks of them
// (ParseElement and ReadAttributes) and without their tree.

namespace {

constexpr size_t cNowhere = std::string_view::npos;

// The position of `what` (not empty) at or after `pos` and before `length`; cNowhere when
// it is not there.
inline size_t FindText(const char* text, size_t pos, size_t length, std::string_view what) {
  return bytesearch::FindText(text, pos, length, what);
}

}  // namespace

TXMLElementScan::TXMLElementScan(std::string_view AText) : FText(AText) {
  FTokens.Reset(AText.data(), AText.size());
  // The walk reads few texts: those it reads are given their line breaks as CR LF here.
  FTokens.SetRawTexts(true);
}

std::string_view TXMLElementScan::LocalName() const {
  const size_t colon = FName.rfind(':');
  return colon == std::string_view::npos ? FName : FName.substr(colon + 1);
}

bool TXMLElementScan::Ended() {
  FEnded = true;
  return false;
}

TXMLTokenKind TXMLElementScan::Step() {
  if (FHeld) FHeld = false;
  else FTokens.Next();
  return FTokens.Kind();
}

size_t TXMLElementScan::Position() const {
  const std::string_view raw = FTokens.Raw();
  return static_cast<size_t>(raw.data() + raw.size() - FText.data());
}

bool TXMLElementScan::ReadStartTag() {
  // An element as the parser begins one: a name, attributes (name, "=", value), then ">"
  // or "/>".
  if (Step() != TXMLTokenKind::tkName) return false;
  const std::string_view name = FTokens.Token();
  TXMLTokenKind k;
  while ((k = Step()) == TXMLTokenKind::tkName) {
    if (Step() != TXMLTokenKind::tkEquals) return false;
    k = Step();
    if (k != TXMLTokenKind::tkValue && k != TXMLTokenKind::tkName) return false;
  }
  if (k != TXMLTokenKind::tkGT && k != TXMLTokenKind::tkSlashGT) return false;
  FName = name;
  FEmpty = k == TXMLTokenKind::tkSlashGT;
  FEnd = false;
  FDepth = static_cast<int>(FOpen.size());
  if (!FEmpty) FOpen.push_back(name);
  return true;
}

bool TXMLElementScan::ReadEndTag() {
  // As the parser ends an element: the open element's name, then ">".
  if (FOpen.empty() || Step() != TXMLTokenKind::tkName) return false;
  // The open element's name is in the text too, before this one.
  const std::string_view name = FTokens.Raw(), open = FOpen.back();
  if (name.size() != open.size() ||
      !SameChars(name.data(), open.data(), name.size(), static_cast<size_t>(FText.data() + FText.size() - name.data())))
    return false;
  if (Step() != TXMLTokenKind::tkGT) return false;
  FName = FOpen.back();
  FOpen.pop_back();
  FEnd = true;
  FEmpty = false;
  FDepth = static_cast<int>(FOpen.size());
  return true;
}

bool TXMLElementScan::Next() {
  if (FEnded) return false;
  FPlain = false;
  if (FEndPending) {
    // The end tag of the element read whole.
    FEndPending = false;
    FEnd = true;
    return true;
  }
  for (;;) {
    switch (Step()) {
      case TXMLTokenKind::tkText:
      case TXMLTokenKind::tkComment:
      case TXMLTokenKind::tkCData:
        continue;
      case TXMLTokenKind::tkPIStart: {
        // Stepped over as the parser does: up to "?>" and past it.
        TXMLTokenKind k;
        do k = Step();
        while (k != TXMLTokenKind::tkPIEnd && k != TXMLTokenKind::tkEOF);
        if (k == TXMLTokenKind::tkEOF) return Ended();
        continue;
      }
      case TXMLTokenKind::tkLT: {
        // No element deeper than the parser reads.
        if (FOpen.size() >= static_cast<size_t>(cMaxXMLNestingDepth)) return Ended();
        // Mostly an element of the plain form, which the tokenizer reads whole as it does
        // for the parser; its end tag is the next step.
        std::string_view text;
        if (FTokens.ReadPlainElement(FName, text, FPlainEscaped)) {
          // The tokenizer stands at the token after the element.
          FHeld = true;
          FPlain = true;
          FPlainText = text;
          FEmpty = text.data() == nullptr;
          FEndPending = !FEmpty;
          FEnd = false;
          FDepth = static_cast<int>(FOpen.size());
          return true;
        }
        return ReadStartTag() || Ended();
      }
      case TXMLTokenKind::tkLTSlash:
        return ReadEndTag() || Ended();
      default:
        return Ended();  // the end of the text
    }
  }
}

bool TXMLElementScan::NextStartTag(std::initializer_list<std::string_view> ALocalNames) {
  // The first place at or after the walk's position where one of the names stands (0
  // before it is looked for). Each name is looked for only up to the first place found of
  // those before it: where a later one stands further on is looked for once the walk is past
  // that place. Near the start of the text the walk goes on without looking: the tag looked
  // for mostly stands there, and the search would cost more than the walk.
  size_t candidate = 0;
  for (;;) {
    const size_t pos = Position();
    if (candidate < pos && pos >= cScanLookFromBytes) {
      candidate = cNowhere;
      for (std::string_view name : ALocalNames) {
        const size_t before = candidate == cNowhere ? FText.size() : std::min(FText.size(), candidate + name.size());
        candidate = std::min(candidate, FindText(FText.data(), pos, before, name));
      }
      if (candidate == cNowhere) return Ended();
    }
    if (!Next()) return false;
    if (FEnd) continue;
    for (std::string_view name : ALocalNames)
      if (FName.size() >= name.size() && FName.back() == name.back() && FName.ends_with(name) && LocalName() == name)
        return true;
  }
}

bool TXMLElementScan::ReadText(size_t AMaxBytes, std::string& AText) {
  AText.clear();
  if (FEnded) return false;
  if (FPlain && !FEmpty) {
    // Read with the element: a text on one line.
    if (FPlainText.size() > AMaxBytes) return false;
    // A reference to a character XML does not allow ends the walk, as it fails the parse.
    if (!FPlainEscaped) {
      AText = FPlainText;
      return true;
    }
    if (AppendDeQuoted(AText, FPlainText)) return true;
    AText.clear();
    return Ended();
  }
  TXMLTokenKind k = Step();
  if (k == TXMLTokenKind::tkText) {
    // Longer than allowed as it stands in the source: not read further.
    const std::string_view text = FTokens.Raw();
    if (text.size() > AMaxBytes) return false;
    bool allowed;
    if (text.find_first_of(kCRLF) == std::string_view::npos) {
      allowed = AppendDeQuoted(AText, text);
    } else {
      // The text as the parser reads it: its line breaks as CR LF.
      std::string lines;
      AppendWithCRLF(lines, text);
      allowed = AppendDeQuoted(AText, lines);
    }
    if (!allowed) {
      AText.clear();
      return Ended();
    }
    k = Step();
  }
  // The token after the text is the walk's next.
  FHeld = true;
  if (k == TXMLTokenKind::tkLTSlash) return true;
  AText.clear();
  return false;
}

}  // namespace quarn
