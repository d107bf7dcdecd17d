// The XML document model, the writer of element trees, and the XML text serializer and
// readers. The parser is in SystemXMLParser.cpp; children by name and the element form of
// objects are in SystemXMLMembers.cpp. See SystemXML.h.
#include "base/SystemXML.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "base/BlockPool.h"
#include "base/SystemXMLText.h"
#include "base/TextForms.h"
#include "base/Winux.h"

namespace quarn {

const char* const cXMLSchemaNamespace = "http://www.w3.org/2001/XMLSchema";
const char* const cXMLSchemaInstanceNamespace = "http://www.w3.org/2001/XMLSchema-instance";

QUARN_DEFINE_CLASS(TXMLAttributes, TSerializable)
QUARN_DEFINE_CLASS(TXMLElement, TSerializer)
QUARN_DEFINE_CLASS(TXMLCDataSection, TXMLElement)
QUARN_DEFINE_CLASS(TXmlCommentSection, TXMLElement)
QUARN_DEFINE_CLASS(TXMLDocument, TXMLElement)
QUARN_DEFINE_CLASS(TXMLVariantSchema, TSerializable,
                   QMemberAs(TXMLVariantSchema, FXMLString, "XMLString").NotSerialized())
QUARN_DEFINE_CLASS(TXMLTextSerializer, TSerializer)
QUARN_DEFINE_CLASS(TXMLStringSerializer, TXMLTextSerializer)
QUARN_DEFINE_CLASS(TXMLDebug, TXMLTextSerializer)
QUARN_DEFINE_CLASS(TXMLTextStreamReader, TXMLTextSerializer)

// Registered at the product's start (RegisterBaseClasses), before any request is served.
void RegisterXMLSchemaClass() {
  RegisterSerializable("schema", TXMLVariantSchema::StaticClassInfo());
}

using namespace xmltext;

namespace {

// The length of the character at `pos` (a control character or a byte of 0x80 or above)
// when XML 1.0 carries it as it stands (tab, LF, CR, a valid UTF-8 character other than
// U+FFFE and U+FFFF); 0 when it cannot (the other control characters, those two, a byte
// that is no part of valid UTF-8, a surrogate).
inline size_t CarriedLength(std::string_view s, size_t pos) {
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x20) return (c == '\t' || c == '\n' || c == '\r') ? 1 : 0;
  const TUtf8Char u = DecodeUtf8(s, pos);
  if (!u.Valid || u.CodePoint == 0xFFFE || u.CodePoint == 0xFFFF) return 0;
  return u.Length;
}

// The bytes a character that XML cannot carry takes up: the whole character where its
// bytes are well formed (a control character, U+FFFE, U+FFFF), else the one byte.
inline size_t UncarriedLength(std::string_view s, size_t pos) {
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c == 0xEF && pos + 2 < s.size() && static_cast<unsigned char>(s[pos + 1]) == 0xBF &&
      (static_cast<unsigned char>(s[pos + 2]) == 0xBE || static_cast<unsigned char>(s[pos + 2]) == 0xBF))
    return 3;
  return 1;
}

// What stands in an answer for a character that XML cannot carry: U+FFFD, the replacement
// character (see AppendEscaped).
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// Marks the bytes of `w` below 0x20 or from 0x80 on (only the lowest mark is certain).
inline uint64_t MarkControlOrHigh(uint64_t w) { return ((w - kLowBits * 0x20) & ~w & kHighBits) | (w & kHighBits); }

// The position of the first character at or after `pos` that is written otherwise than it
// stands: escaped ("&", "<", ">", and with `quotes` the double quote), or one that XML
// cannot carry; s.size() when there is none. Eight characters at a time: most texts have
// none; a character from 0x80 on is decoded and passed over when XML carries it.
inline size_t FindEscaped(std::string_view s, size_t pos, bool quotes) {
  if (s.size() == NilString.size() && s == NilString) return s.size();  // see AppendEscaped
  const char* p = s.data();
  const size_t n = s.size();
  for (;;) {
    size_t at = n;
    for (; pos + 8 <= n; pos += 8) {
      const uint64_t w = LoadWord(p + pos);
      uint64_t m = MarkByte(w, '&') | MarkByte(w, '<') | MarkByte(w, '>') | MarkControlOrHigh(w);
      if (quotes) m |= MarkByte(w, '"');
      if (m) {
        at = pos + FirstMark(m);
        break;
      }
    }
    if (at == n) {
      for (; pos < n; ++pos) {
        const auto c = static_cast<unsigned char>(p[pos]);
        if (c == '&' || c == '<' || c == '>' || (quotes && c == '"') || c < 0x20 || c >= 0x80) break;
      }
      at = pos;
    }
    if (at >= n) return n;
    const auto c = static_cast<unsigned char>(p[at]);
    if (c == '&' || c == '<' || c == '>' || (quotes && c == '"')) return at;
    const size_t carried = CarriedLength(s, at);
    if (carried == 0) return at;
    pos = at + carried;
  }
}

// Escaping into `out`; `quotes` also escapes the double quote. A character that XML 1.0
// cannot carry at all, not even as a character reference (a control character other than
// tab, LF and CR, U+FFFE, U+FFFF, bytes that are no UTF-8), is written as U+FFFD: the text
// stays well-formed for every reader, and the mark shows where a character was that the
// answer could not carry. Texts written today cannot hold one (the request layer refuses
// them); this keeps a text stored earlier from breaking an answer.
void AppendEscaped(std::string& out, std::string_view s, bool quotes) {
  // The serializers' nil marker stands for a value that is not there, and the readers take it
  // back as such: it is written as it stands.
  if (s == NilString) {
    out.append(s);
    return;
  }
  size_t start = 0;
  for (size_t i = FindEscaped(s, 0, quotes); i < s.size(); i = FindEscaped(s, start, quotes)) {
    std::string_view rep;
    size_t length = 1;
    switch (s[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&quot;"; break;
      default:
        rep = kReplacementChar;
        length = UncarriedLength(s, i);
        break;
    }
    out.append(s.data() + start, i - start);
    out.append(rep);
    start = i + length;
  }
  out.append(s.data() + start, s.size() - start);
}

size_t EscapedLength(std::string_view s, bool quotes) {
  size_t n = s.size();
  for (size_t i = FindEscaped(s, 0, quotes); i < s.size();) {
    const char c = s[i];
    size_t length = 1;
    if (c == '&') n += 4;
    else if (c == '<' || c == '>') n += 3;
    else if (c == '"') n += 5;
    else if ((length = UncarriedLength(s, i)) == 1) n += 2;  // U+FFFD for one byte (for three, as many)
    i = FindEscaped(s, i + length, quotes);
  }
  return n;
}

// Characters that XML allows.
bool IsXMLChar(uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// `s` starts with "&": appends the character of the reference there and returns the
// length of the reference, or 0 when it is none that is decoded. A whole character
// reference ("&#" or "&#x", digits, ";") to a code point that XML does not allow (a control
// character other than tab, LF and CR, a surrogate, U+FFFE, U+FFFF, or past U+10FFFF) sets
// `forbidden` and is not decoded either.
size_t DecodeReference(std::string_view s, std::string& out, bool& forbidden) {
  if (s.size() < 4) return 0;
  if (s[1] != '#') {
    auto is = [s](std::string_view entity) {
      return s.size() >= entity.size() && std::memcmp(s.data(), entity.data(), entity.size()) == 0;
    };
    char ch;
    size_t length;
    switch (s[1]) {
      case 'a':
        if (is("&amp;")) ch = '&', length = 5;
        else if (is("&apos;")) ch = '\'', length = 6;
        else return 0;
        break;
      case 'l':
        if (!is("&lt;")) return 0;
        ch = '<', length = 4;
        break;
      case 'g':
        if (!is("&gt;")) return 0;
        ch = '>', length = 4;
        break;
      case 'q':
        if (!is("&quot;")) return 0;
        ch = '"', length = 6;
        break;
      default:
        return 0;
    }
    out.push_back(ch);
    return length;
  }
  size_t i = 2;
  bool hex = s[i] == 'x';
  if (hex) ++i;
  size_t digitsStart = i;
  uint32_t cp = 0;
  while (i < s.size() && s[i] != ';') {
    char c = s[i];
    uint32_t d;
    if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
    else if (hex && c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
    else return 0;
    // Past the last code point the value stays there: the reference is read to its end.
    cp = cp > 0x10FFFF ? cp : cp * (hex ? 16 : 10) + d;
    ++i;
  }
  if (i >= s.size() || i == digitsStart) return 0;
  if (!IsXMLChar(cp)) {
    forbidden = true;
    return 0;
  }
  AppendUtf8(out, cp);
  return i + 1;
}

// One pair of enclosing double or single quotes removed.
std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) return v.substr(1, v.size() - 2);
  return v;
}

// Calls fn(line) for each line of `s`, split at CR, LF or CR LF; a final line break does
// not start another line, and empty text has no lines.
template <class F>
void ForEachLine(std::string_view s, F&& fn) {
  size_t start = 0;
  while (start < s.size()) {
    size_t i = start;
    while (i < s.size() && !IsLineBreak(s[i])) ++i;
    size_t next = i;
    if (next < s.size()) next += (s[next] == '\r' && next + 1 < s.size() && s[next + 1] == '\n') ? 2 : 1;
    fn(s.substr(start, i - start), next >= s.size());
    start = next;
  }
}

// An encoding name as it may appear in a declaration.
bool IsValidCharsetName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.' || c == ':'))
      return false;
  }
  return true;
}

// Restores a serializer's Indent (and Encoded) when a write ends, also by an exception.
struct TIndentGuard {
  TSerializer& S;
  int SavedIndent;
  bool SavedEncoded;
  explicit TIndentGuard(TSerializer& s) : S(s), SavedIndent(s.Indent), SavedEncoded(s.Encoded) {}
  ~TIndentGuard() {
    S.Indent = SavedIndent;
    S.Encoded = SavedEncoded;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Escaping.

std::string EnQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  AppendEscaped(out, s, false);
  return out;
}

std::string EnQuoteAttribute(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  AppendEscaped(out, s, true);
  return out;
}

bool xmltext::AppendDeQuoted(std::string& out, std::string_view s) {
  size_t start = 0;
  bool forbidden = false;
  for (;;) {
    size_t amp = s.find('&', start);
    if (amp == std::string_view::npos) break;
    out.append(s.data() + start, amp - start);
    size_t n = DecodeReference(s.substr(amp), out, forbidden);
    if (n == 0) {
      out.push_back('&');
      n = 1;
    }
    start = amp + n;
  }
  out.append(s.data() + start, s.size() - start);
  return !forbidden;
}

std::string DeQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  (void)AppendDeQuoted(out, s);
  return out;
}

// ---------------------------------------------------------------------------------------
// The writer under the element layout: a text serializer's current line is filled in
// place; any other serializer gets the same Put and PutLn calls.

struct TXMLWriter {
  TSerializer& S;
  TXMLTextSerializer* T;
  // A plain string serializer: its lines go straight into its buffer.
  TXMLStringSerializer* D = nullptr;
  // Where text is appended: D's buffer or T's current line; nullptr for other serializers.
  std::string* Buf = nullptr;
  explicit TXMLWriter(TSerializer& s) : S(s), T(dynamic_cast<TXMLTextSerializer*>(&s)) {
    if (T && typeid(*T) == typeid(TXMLStringSerializer)) {
      D = static_cast<TXMLStringSerializer*>(T);
      Buf = D->BeginDirect();
    } else if (T) {
      Buf = &T->OutBuf;
    }
  }
  ~TXMLWriter() {
    if (D) D->EndDirect();
  }
  TXMLWriter(const TXMLWriter&) = delete;
  TXMLWriter& operator=(const TXMLWriter&) = delete;

  void Put(std::string_view s) {
    if (Buf) Buf->append(s);
    else S.Put(std::string(s));
  }
  void PutEscaped(std::string_view s, bool quotes) {
    if (Buf) AppendEscaped(*Buf, s, quotes);
    else S.Put(quotes ? EnQuoteAttribute(s) : EnQuote(s));
  }
  void Indent() {
    size_t n = S.Indent > 0 ? static_cast<size_t>(S.Indent) * 4 : 0;
    if (Buf) Buf->append(n, ' ');
    else S.Put(std::string(n, ' '));
  }
  void EndLine() {
    if (D) D->DirectEndLine();
    else if (T) T->PutLnView({});
    else S.PutLn(std::string());
  }
  // Only with Buf: an indented element without children and attributes whose text needs
  // no escapes, `<tag>data</endTag>` or `<tag />`, in one piece; the line is not ended.
  void PutPlainLeaf(std::string_view tag, std::string_view endTag, std::string_view data) {
    const size_t indent = S.Indent > 0 ? static_cast<size_t>(S.Indent) * 4 : 0;
    const size_t length = indent + 1 + tag.size() + (data.empty() ? 3 : 1 + data.size() + 2 + endTag.size() + 1);
    const size_t at = Buf->size();
    Buf->resize(at + length);
    char* p = Buf->data() + at;
    auto copy = [&p](std::string_view v) {
      std::memcpy(p, v.data(), v.size());
      p += v.size();
    };
    std::memset(p, ' ', indent);
    p += indent;
    *p++ = '<';
    copy(tag);
    if (data.empty()) {
      copy(" />");
      return;
    }
    *p++ = '>';
    copy(data);
    copy("</");
    copy(endTag);
    *p = '>';
  }
  // The element name as a start tag and as an end tag.
  std::string_view StartTag(std::string_view name) const {
    return S.ShortXMLTag ? HeadView(name) : std::string_view(name);
  }
};

// ---------------------------------------------------------------------------------------
// TXMLAttributes.

void TXMLAttributes::SetValue(std::string_view attributeText) {
  Items.clear();
  AddFromText(attributeText);
}

void TXMLAttributes::AddFromText(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) break;
    size_t end = text.find(' ', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(i, end - i);
    i = end;
    size_t eq = word.find('=');
    std::string_view name = word.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : word.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (name.empty()) continue;
    Items.emplace_back(std::string(name), std::string(value));
  }
}

static void WriteAttributes(const TXMLAttributes& attrs, TXMLWriter& w) {
  const bool encoded = w.S.Encoded;
  size_t sum = 0;
  for (const TXMLAttribute& a : attrs.Items) {
    if (a.IsEncodingAttr() && !encoded) continue;
    sum += a.AttributeName.size() + EscapedLength(a.AttributeData, true) + 4;
  }
  const bool wrap = sum > 80;
  bool first = true;
  for (const TXMLAttribute& a : attrs.Items) {
    if (a.IsEncodingAttr() && !encoded) continue;
    if (wrap && !first) {
      w.EndLine();
      w.Indent();
    } else {
      w.Put(" ");
    }
    first = false;
    w.Put(a.AttributeName);
    w.Put("=\"");
    w.PutEscaped(a.AttributeData, true);
    w.Put("\"");
  }
}

void TXMLAttributes::Serialize(TSerializer& serializer) {
  TXMLWriter w(serializer);
  WriteAttributes(*this, w);
}

// Reads attributes up to ">", "/>" or the end of the text into `items` (replacing them).
void xmltext::ReadAttributes(TXMLTextSerializer& r, std::vector<TXMLAttribute>& items) {
  items.clear();
  for (;;) {
    TXMLTokenKind k = r.TokenKind();
    if (k == TXMLTokenKind::tkGT || k == TXMLTokenKind::tkSlashGT || k == TXMLTokenKind::tkEOF) break;
    if (k != TXMLTokenKind::tkName) r.RaiseParseError("identifier expected.");
    std::string name(r.TokenView());
    r.NextToken();
    if (r.TokenKind() != TXMLTokenKind::tkEquals) r.RaiseParseError("expected \"=\"");
    r.NextToken();
    k = r.TokenKind();
    if (k != TXMLTokenKind::tkValue && k != TXMLTokenKind::tkName) r.RaiseParseError("attribute value expected.");
    std::string value;
    if (!AppendDeQuoted(value, Unquote(r.TokenView()))) r.RaiseParseError(cForbiddenReference);
    items.emplace_back(std::move(name), std::move(value));
    r.NextToken();
  }
}

void TXMLAttributes::DeSerialize(TSerializer& serializer) {
  auto* r = dynamic_cast<TXMLTextSerializer*>(&serializer);
  if (!r) return;
  if (!r->HasToken()) r->NextToken();
  ReadAttributes(*r, Items);
}

// ---------------------------------------------------------------------------------------
// TXMLElement: the tree.

TXMLElement::TXMLElement(std::string_view nameAndAttributes, TXMLElement* aParent, std::string_view aData)
    : ElementData(aData), Parent(aParent) {
  if (aParent) Encoded = aParent->Encoded;
  size_t p = FindChar(nameAndAttributes, ' ');
  if (p == std::string_view::npos) {
    ElementName = nameAndAttributes;
  } else {
    ElementName = nameAndAttributes.substr(0, p);
    std::string_view rest = nameAndAttributes.substr(p + 1);
    if (rest.find_first_not_of(' ') != std::string_view::npos) Attributes().AddFromText(rest);
  }
}

TXMLElement::TXMLElement(TXMLNodeKind kind, TXMLElement* aParent, std::string_view aData)
    : ElementData(aData), Parent(aParent), FNodeKind(kind) {
  if (aParent) Encoded = aParent->Encoded;
}

TXMLElement::TXMLElement(TXMLElement* aParent, std::string_view name, std::string_view data)
    : ElementName(name), ElementData(data), Parent(aParent) {
  if (aParent) Encoded = aParent->Encoded;
}

namespace {

// Every element is a block of the pool: the inline name and text make it 16 bytes larger
// than two std::string members would, and no more.
static_assert(sizeof(TXMLElement) <= 192, "TXMLElement grew: the element pool's blocks grow with it");

// Inline: every element made or destroyed asks for it.
[[gnu::always_inline]] inline TBlockPool& ElementPool() {
  // Up to 16 MiB of free elements are kept for reuse beyond the threads' own lists.
  static TBlockPool& pool = *new TBlockPool(sizeof(TXMLElement), size_t(16) << 20);
  return pool;
}

}  // namespace

void* TXMLElement::operator new(size_t size) {
  return size == sizeof(TXMLElement) ? ElementPool().Allocate() : ::operator new(size);
}

void TXMLElement::operator delete(void* p, size_t size) noexcept {
  if (size == sizeof(TXMLElement)) ElementPool().Free(p);
  else ::operator delete(p);
}

std::string TXMLElement::ShortName() const {
  const std::string_view name = ElementName;
  size_t p = name.find(':');
  return std::string(p == std::string_view::npos ? name : name.substr(p + 1));
}

// ---------------------------------------------------------------------------------------
// TXMLElement: text layout.

void TXMLElement::Serialize(TSerializer& serializer) {
  TXMLWriter w(serializer);
  WriteNode(w);
}

void TXMLElement::WriteNode(TXMLWriter& w) { WriteElement(w); }

void TXMLElement::WriteElement(TXMLWriter& w) {
  TSerializer& s = w.S;
  const bool writesAttributes = fAttributes && !fAttributes->Items.empty() && !ShortXMLTag && !s.ShortXMLTag;
  const std::string_view name = ElementName;
  const std::string_view data = ElementData;
  // Most elements of a tree are plain values: one piece for the line.
  if (w.Buf && fChildren.empty() && !writesAttributes && FindEscaped(data, 0, false) == data.size()) {
    w.PutPlainLeaf(w.StartTag(name), HeadView(name), data);
    w.EndLine();
    return;
  }
  w.Indent();
  w.Put("<");
  w.Put(w.StartTag(name));
  if (writesAttributes) {
    TIndentGuard guard(s);
    s.Indent++;
    s.Encoded = Encoded || IsPolymorphic;
    WriteAttributes(*fAttributes, w);
  }
  std::string_view endTag = HeadView(name);
  if (!fChildren.empty()) {
    w.Put(">");
    w.PutEscaped(data, false);
    w.EndLine();
    {
      TIndentGuard guard(s);
      s.Indent++;
      for (const auto& c : fChildren) c->WriteNode(w);
    }
    w.Indent();
    w.Put("</");
    w.Put(endTag);
    w.Put(">");
    w.EndLine();
  } else if (!data.empty()) {
    w.Put(">");
    w.PutEscaped(data, false);
    w.Put("</");
    w.Put(endTag);
    w.Put(">");
    w.EndLine();
  } else {
    w.Put(" />");
    w.EndLine();
  }
}

// ---------------------------------------------------------------------------------------
// CDATA sections and comments.

TXMLCDataSection::TXMLCDataSection(TXMLElement* aParent, std::string_view aData)
    : TXMLElement(TXMLNodeKind::nkCData, aParent, aData) {}

void TXMLCDataSection::WriteNode(TXMLWriter& w) {
  if (SerializeContent) {
    ForEachLine(ElementData, [&](std::string_view line, bool last) {
      w.Put(line);
      if (!last) w.EndLine();
    });
    return;
  }
  w.Indent();
  w.Put("<![CDATA[");
  w.EndLine();
  ForEachLine(ElementData, [&](std::string_view line, bool) {
    if (!line.empty()) w.Indent();
    w.Put(line);
    w.EndLine();
  });
  w.S.Flush();
  w.Indent();
  w.Put("]]>");
  w.EndLine();
}

TXmlCommentSection::TXmlCommentSection(TXMLElement* aParent, std::string_view aData)
    : TXMLElement(TXMLNodeKind::nkComment, aParent, aData) {}

void TXmlCommentSection::WriteNode(TXMLWriter& w) {
  w.Indent();
  w.Put("<!--");
  w.EndLine();
  ForEachLine(ElementData, [&](std::string_view line, bool) {
    w.Indent();
    w.Put(line);
    w.EndLine();
  });
  w.Indent();
  w.Put("-->");
  w.EndLine();
}

// ---------------------------------------------------------------------------------------
// TXMLDocument.

TXMLDocument::TXMLDocument(std::string_view name) : TXMLElement(name) {
  SetProperty_Attribute("xmlns:xsd", cXMLSchemaNamespace);
  SetProperty_Attribute("xmlns:xsi", cXMLSchemaInstanceNamespace);
}

void TXMLDocument::Serialize(TSerializer& serializer) {
  TXMLWriter w(serializer);
  w.Put(Format("<?xml version=\"1.0\" encoding=\"%s\"?>", FCharset));
  w.EndLine();
  for (const auto& c : FComments) c->Serialize(serializer);
  WriteElement(w);
}

void TXMLDocument::DeSerialize(TSerializer& serializer) {
  auto* r = dynamic_cast<TXMLTextSerializer*>(&serializer);
  if (!r) return;
  if (!r->HasToken()) r->NextToken();
  while (r->TokenKind() == TXMLTokenKind::tkPIStart) {
    r->NextToken();
    while (r->TokenKind() != TXMLTokenKind::tkPIEnd && !r->AtEOF()) {
      if (r->TokenView() != "encoding") {
        r->NextToken();
        continue;
      }
      r->NextToken();
      if (r->TokenKind() != TXMLTokenKind::tkEquals) continue;
      r->NextToken();
      TXMLTokenKind k = r->TokenKind();
      if (k == TXMLTokenKind::tkValue || k == TXMLTokenKind::tkName) {
        std::string_view charset = Unquote(r->TokenView());
        // Only a plain encoding name: the declaration is written back from it.
        if (IsValidCharsetName(charset)) FCharset.assign(charset);
        r->NextToken();
      }
    }
    if (r->TokenKind() == TXMLTokenKind::tkPIEnd) r->NextToken();
  }
  while (r->TokenKind() == TXMLTokenKind::tkComment) {
    FComments.push_back(std::make_unique<TXmlCommentSection>(this, StripMarkers(r->TokenView(), "<!--", "-->")));
    r->NextToken();
  }
  ParseElement(*r, 0);
}

void TXMLDocument::Clear() {
  FComments.clear();
  TXMLElement::Clear();
}

// ---------------------------------------------------------------------------------------
// TXMLVariantSchema.

void TXMLVariantSchema::SetXMLString(std::string text) {
  if (text == FXMLString) return;
  FXMLString = std::move(text);
  FXMLElement.reset();
}

std::unique_ptr<TXMLElement> TXMLVariantSchema::CreateXMLElement() { return std::make_unique<TXMLElement>(); }

TXMLElement* TXMLVariantSchema::XMLElement() {
  if (!FXMLElement && !FXMLString.empty()) {
    std::unique_ptr<TXMLElement> e = CreateXMLElement();
    e->Setproperty_Value(FXMLString);
    FXMLElement = std::move(e);
  }
  return FXMLElement.get();
}

void TXMLVariantSchema::Serialize(TSerializer& serializer) {
  if (TXMLElement* e = XMLElement()) e->Serialize(serializer);
}

void TXMLVariantSchema::DeSerialize(TSerializer& serializer) {
  if (auto* e = dynamic_cast<TXMLElement*>(&serializer)) SetXMLString(e->Getproperty_Value());
}

// ---------------------------------------------------------------------------------------
// TXMLTextSerializer.

TXMLTextSerializer::~TXMLTextSerializer() {
  try {
    Flush();
  } catch (...) {
  }
}

void TXMLTextSerializer::PutLn(const std::string& s) {
  if (OutBuf.empty()) {
    PutLine(s);
  } else {
    OutBuf += s;
    PutLine(OutBuf);
    OutBuf.clear();
  }
}

void TXMLTextSerializer::PutLnView(std::string_view s) {
  OutBuf.append(s);
  PutLine(OutBuf);
  OutBuf.clear();
}

void TXMLTextSerializer::Flush() {
  if (OutBuf.empty()) return;
  Write(OutBuf);
  OutBuf.clear();
}

void TXMLTextSerializer::SetSource(std::string_view text) { FParser.Reset(text.data(), text.size()); }

void TXMLTextSerializer::WriteIndent() {
  if (Indent > 0) OutBuf.append(static_cast<size_t>(Indent) * 4, ' ');
}

void TXMLTextSerializer::GetToken(std::string& token) {
  if (HasToken()) token.assign(FParser.Token());
  else token.clear();
}

void TXMLTextSerializer::Get(std::string& s) {
  NextToken();
  s.assign(FParser.Token());
}

void TXMLTextSerializer::GetLn(std::string& s) { GetLine(s); }

void TXMLTextSerializer::Peek(std::string& s) {
  if (FParser.AtEOF()) s.assign(kEOFToken);
  else s.assign(FParser.Raw());
}

void TXMLTextSerializer::ParseError(const std::string& msg) { RaiseParseError(msg); }

void TXMLTextSerializer::RaiseParseError(std::string_view msg) {
  int line = FParser.CurrentLine();
  std::string text = Format("XML Parse error ( %s ) in line : %d:", msg, line);
  text += kCRLF;
  text += "<<";
  text += FParser.LineText(line);
  text += ">>";
  DebugOut(text);
  throw EXMLParseError(text);
}

void TXMLTextSerializer::CheckToken(std::string_view s) {
  if (!HasToken()) NextToken();
  if (FParser.Token() == s) {
    NextToken();
    return;
  }
  RaiseParseError("Expected : " + std::string(s));
}

void TXMLTextSerializer::SkipXMLExtraneous() {
  if (!HasToken()) NextToken();
  for (;;) {
    TXMLTokenKind k = FParser.Kind();
    if (k == TXMLTokenKind::tkPIStart) {
      do NextToken();
      while (FParser.Kind() != TXMLTokenKind::tkPIEnd && !FParser.AtEOF());
      if (FParser.Kind() == TXMLTokenKind::tkPIEnd) NextToken();
    } else if (k == TXMLTokenKind::tkComment) {
      NextToken();
    } else {
      return;
    }
  }
}

// Streaming write.

void TXMLTextSerializer::WriteString(const std::string& name, const std::string& s) {
  WriteIndent();
  OutBuf += '<';
  OutBuf.append(ShortXMLTag ? HeadView(name) : std::string_view(name));
  if (s.empty()) {
    PutLnView(" />");
    return;
  }
  OutBuf += '>';
  AppendEscaped(OutBuf, s, false);
  OutBuf.append("</");
  OutBuf.append(HeadView(name));
  PutLnView(">");
}

void TXMLTextSerializer::BeginWriteObject(const std::string& name) {
  WriteIndent();
  OutBuf += '<';
  OutBuf.append(ShortXMLTag ? HeadView(name) : std::string_view(name));
  PutLnView(">");
  Indent++;
}

void TXMLTextSerializer::EndWriteObject(const std::string& name) {
  Indent--;
  WriteIndent();
  OutBuf.append("</");
  OutBuf.append(HeadView(name));
  PutLnView(">");
}

void TXMLTextSerializer::WriteObject(const std::string& name, TSerializable* obj) {
  if (!obj) return;
  BeginWriteObject(name);
  try {
    obj->Serialize(*this);
  } catch (...) {
    EndWriteObject(name);
    throw;
  }
  EndWriteObject(name);
}

void TXMLTextSerializer::WriteList(const std::string& name, TAbstractList* list) {
  if (!list) return;
  BeginWriteObject(name);
  try {
    const int n = list->Count();
    for (int i = 0; i < n; ++i) {
      if (list->MemberClass) WriteObject(name, list->GetSerializable(i));
      else list->SerializeItem(name, i, *this);  // strings and numbers: one element each
    }
  } catch (...) {
    EndWriteObject(name);
    throw;
  }
  EndWriteObject(name);
}

void TXMLTextSerializer::WriteStrings(const std::string& name, const TStringList& s) {
  for (const auto& item : s) WriteString(name, item.Text);
}

// Streaming read.

void TXMLTextSerializer::ReadString(const std::string& name, std::string& s) {
  const std::string_view tag = HeadView(name);
  for (;;) {
    SkipXMLExtraneous();
    if (AtEOF()) RaiseParseError("Reached EOF - Unable to find string tag name \"" + std::string(tag) + "\"");
    CheckToken("<");
    const bool found = FParser.Kind() == TXMLTokenKind::tkName && FParser.Token() == tag;
    NextToken();
    // Attributes of the element are passed over.
    while (FParser.Kind() == TXMLTokenKind::tkName || FParser.Kind() == TXMLTokenKind::tkEquals ||
           FParser.Kind() == TXMLTokenKind::tkValue)
      NextToken();
    if (FParser.Kind() == TXMLTokenKind::tkSlashGT) {
      NextToken();
      if (found) {
        s.clear();
        return;
      }
      continue;
    }
    CheckToken(">");
    std::string text;
    for (;;) {
      TXMLTokenKind k = FParser.Kind();
      if (k == TXMLTokenKind::tkText) {
        if (!AppendDeQuoted(text, FParser.Token())) RaiseParseError(cForbiddenReference);
      } else if (k == TXMLTokenKind::tkCData) text += StripMarkers(FParser.Token(), "<![CDATA[", "]]>");
      else if (k != TXMLTokenKind::tkComment) break;
      NextToken();
    }
    CheckToken("</");
    if (found) CheckToken(tag);
    else NextToken();
    CheckToken(">");
    if (found) {
      s = std::move(text);
      return;
    }
  }
}

bool TXMLTextSerializer::BeginReadObject(const std::string& name) {
  const std::string_view tag = HeadView(name);
  for (;;) {
    SkipXMLExtraneous();
    if (AtEOF()) RaiseParseError("Reached EOF - Unable to find object tag name \"" + std::string(tag) + "\"");
    CheckToken("<");
    const bool found = FParser.Kind() == TXMLTokenKind::tkName && FParser.Token() == tag;
    while (FParser.Kind() != TXMLTokenKind::tkGT && FParser.Kind() != TXMLTokenKind::tkSlashGT && !AtEOF())
      NextToken();
    const bool selfClosed = FParser.Kind() == TXMLTokenKind::tkSlashGT;
    if (!AtEOF()) NextToken();
    if (found) return !selfClosed;
  }
}

void TXMLTextSerializer::EndReadObject(const std::string& name) {
  SkipXMLExtraneous();
  CheckToken("</");
  CheckToken(HeadView(name));
  CheckToken(">");
}

void TXMLTextSerializer::ReadObject(const std::string& name, TSerializable* obj) {
  if (!obj) return;
  if (!BeginReadObject(name)) return;  // <Name />: an object without values
  obj->DeSerialize(*this);
  EndReadObject(name);
}

// ---------------------------------------------------------------------------------------
// Descendants.

TXMLStringSerializer::~TXMLStringSerializer() {
  try {
    Flush();
  } catch (...) {
  }
}

std::string TXMLStringSerializer::TakeBuffer() {
  std::string b = std::move(FBuffer);
  FBuffer.clear();
  return b;
}

bool TXMLStringSerializer::PutLine(const std::string& s) {
  FBuffer += s;
  FBuffer += kCRLF;
  return true;
}

// While element trees are written, their lines go straight into the buffer; when the
// outermost writer ends, the unfinished last line goes back into OutBuf, as PutLine and
// Put would have left it.
std::string* TXMLStringSerializer::BeginDirect() {
  if (FDirect++ == 0) {
    FLineStart = FBuffer.size();
    FBuffer += OutBuf;
    OutBuf.clear();
  }
  return &FBuffer;
}

void TXMLStringSerializer::DirectEndLine() {
  FBuffer += kCRLF;
  FLineStart = FBuffer.size();
}

void TXMLStringSerializer::EndDirect() {
  if (--FDirect > 0) return;
  OutBuf.assign(FBuffer, FLineStart, std::string::npos);
  FBuffer.resize(FLineStart);
}

bool TXMLStringSerializer::Write(const std::string& s) {
  FBuffer += s;
  return true;
}

TXMLDebug::~TXMLDebug() {
  try {
    Flush();
  } catch (...) {
  }
}

bool TXMLDebug::PutLine(const std::string& s) {
  DebugOut(s);
  return true;
}

bool TXMLDebug::Write(const std::string& s) {
  DebugOut(s);
  return true;
}

TXMLTextStreamReader::TXMLTextStreamReader(std::string text) { SetText(std::move(text)); }

TXMLTextStreamReader::TXMLTextStreamReader(TStream& stream) {
  std::string text;
  char buf[65536];
  for (;;) {
    int64_t n = stream.Read(buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  SetText(std::move(text));
}

void TXMLTextStreamReader::SetText(std::string text) {
  FText = std::move(text);
  SetSource(FText);
}

bool TXMLTextStreamReader::GetLine(std::string& s) {
  s = FParser.LineText(FParser.CurrentLine());
  return FParser.Exhausted();
}

// ---------------------------------------------------------------------------------------
// Development monitor.

void DumpXML(TXMLElement& doc) {
  TXMLDebug d;
  doc.Serialize(d);
  d.Flush();
}

std::string LimitDebugMessage(std::string_view msg) {
  if (msg.size() <= cMaxDebugOutSize) return std::string(msg);
  std::string s(msg.substr(0, cMaxDebugOutSize));
  s += "<!-- Message Too Large --!>";
  return s;
}

void DebugOutExt(std::string_view msg) { DebugOut(LimitDebugMessage(msg)); }

void AddToDebug_XML(std::string_view request, std::string_view reply) {
  std::string msg;
  msg.reserve(request.size() + reply.size() + 16);
  msg += "XML~$!@$^";
  msg += request;
  msg += "@@@@";
  msg += reply;
  DebugOutExt(msg);
}

void AddToDebug_XML(TXMLElement* request, TXMLElement* reply) {
  std::string req = request ? request->Getproperty_Value() : std::string();
  std::string rep = reply ? reply->Getproperty_Value() : std::string();
  AddToDebug_XML(std::string_view(req), std::string_view(rep));
}

}  // namespace quarn
