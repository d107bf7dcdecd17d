// The XML document model, the element form of objects, and the XML text serializer and
// readers. See SystemXML.h.
#include "base/SystemXML.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <typeinfo>

#include "base/BlockPool.h"
#include "base/ParseBudget.h"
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

namespace {

constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kEOFToken = "\x1A";

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

// Name characters: letters, digits, "_", "-", "." and ":"; bytes of 128 and above are
// parts of UTF-8 letters.
// In text, TextStop marks the characters that a plain text run stops at: "<", line
// breaks and "&".
struct TCharTable {
  bool Name[256] = {};
  bool NameStart[256] = {};
  bool TextStop[256] = {};
  constexpr TCharTable() {
    for (int c = 0; c < 256; ++c) {
      bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 128;
      bool digit = c >= '0' && c <= '9';
      NameStart[c] = letter || c == '_';
      Name[c] = letter || digit || c == '_' || c == '-' || c == '.' || c == ':';
      TextStop[c] = c == '<' || c == '\r' || c == '\n' || c == '&';
    }
  }
};
constexpr TCharTable kChars;

inline bool IsNameChar(char c) { return kChars.Name[static_cast<unsigned char>(c)]; }
inline bool IsNameStart(char c) { return kChars.NameStart[static_cast<unsigned char>(c)]; }
inline bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Eight characters at a time. A word holds the characters at p .. p + 7, the first in
// its lowest byte.
constexpr uint64_t kLowBits = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

inline uint64_t LoadWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// Marks the bytes above the blank (' ') by their top bit. Only the lowest mark is certain
// (a byte of 128 or more may carry into the byte above it), and only that one is used.
inline uint64_t MarkNonBlank(uint64_t w) { return ((w + kLowBits * (0x7F - ' ')) | w) & kHighBits; }

// The offset in its word of the lowest mark.
inline size_t FirstMark(uint64_t marks) { return static_cast<size_t>(std::countr_zero(marks)) / 8; }

// Marks the bytes of `w` equal to `c` by their top bit. Only the lowest mark is certain (a
// borrow may mark a byte above a true one), and only that one is used.
inline uint64_t MarkByte(uint64_t w, unsigned char c) {
  const uint64_t x = w ^ (kLowBits * c);
  return (x - kLowBits) & ~x & kHighBits;
}

// The position of the first `c` in `s`, npos when there is none. Names are short: no
// library call; eight characters at a time from eight on.
inline size_t FindChar(std::string_view s, char c) {
  const char* p = s.data();
  const size_t n = s.size();
  if (n < 8) {
    for (size_t i = 0; i < n; ++i)
      if (p[i] == c) return i;
    return std::string_view::npos;
  }
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    if (uint64_t m = MarkByte(LoadWord(p + i), static_cast<unsigned char>(c))) return i + FirstMark(m);
  // The last word overlaps characters already looked at, which hold no `c`.
  if (i < n)
    if (uint64_t m = MarkByte(LoadWord(p + n - 8), static_cast<unsigned char>(c))) return n - 8 + FirstMark(m);
  return std::string_view::npos;
}

inline std::string_view HeadView(std::string_view s) {
  size_t p = FindChar(s, ' ');
  return p == std::string_view::npos ? s : s.substr(0, p);
}

// A name of a lookup: its first word (the key) and whether the key holds ":", found in
// one pass.
struct TLookupKey {
  std::string_view Key;
  bool Qualified = false;
};

inline TLookupKey LookupKey(std::string_view name) {
  const char* p = name.data();
  const size_t n = name.size();
  size_t blank = n;
  size_t colon = n;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t w = LoadWord(p + i);
    if (colon == n)
      if (uint64_t m = MarkByte(w, ':')) colon = i + FirstMark(m);
    if (uint64_t m = MarkByte(w, ' ')) {
      blank = i + FirstMark(m);
      break;
    }
  }
  if (blank == n) {
    for (; i < n; ++i) {
      if (p[i] == ' ') {
        blank = i;
        break;
      }
      if (p[i] == ':' && colon == n) colon = i;
    }
  }
  return {name.substr(0, blank), colon < blank};
}

// The position of the first character above the blank at or after `pos`.
inline size_t SkipBlanks(const char* text, size_t pos, size_t length) {
  while (pos < length && IsBlank(text[pos])) ++pos;
  return pos;
}

// SkipBlanks for runs that are mostly long (the line breaks and indentation between tags).
inline size_t SkipIndentation(const char* text, size_t pos, size_t length) {
  while (pos + 8 <= length) {
    if (uint64_t m = MarkNonBlank(LoadWord(text + pos))) return pos + FirstMark(m);
    pos += 8;
  }
  while (pos < length && IsBlank(text[pos])) ++pos;
  return pos;
}

// The position of the first of "<", "&", CR and LF at or after `pos`; `length` when there
// is none.
inline size_t FindTextStop(const char* text, size_t pos, size_t length) {
  auto stop = [text](size_t i) { return kChars.TextStop[static_cast<unsigned char>(text[i])]; };
  for (; pos + 4 <= length; pos += 4) {
    if (stop(pos)) return pos;
    if (stop(pos + 1)) return pos + 1;
    if (stop(pos + 2)) return pos + 2;
    if (stop(pos + 3)) return pos + 3;
  }
  while (pos < length && !stop(pos)) ++pos;
  return pos;
}

// The `n` characters at `a` and at `b` are the same (names are short: no library call).
// `readable` characters may be read from each of them: with 16, names of up to 16
// characters are compared as two words.
inline bool SameChars(const char* a, const char* b, size_t n, size_t readable) {
  if (n <= 16 && readable >= 16) {
    // The lowest k bytes of a word (k from 0 to 8).
    auto low = [](size_t k) { return k >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * k)) - 1; };
    const uint64_t d0 = LoadWord(a) ^ LoadWord(b);
    const uint64_t d1 = LoadWord(a + 8) ^ LoadWord(b + 8);
    return ((d0 & low(n)) | (d1 & low(n > 8 ? n - 8 : 0))) == 0;
  }
  for (size_t k = 0; k < n; ++k)
    if (a[k] != b[k]) return false;
  return true;
}

// The position of the first character at or after `pos` that is escaped ("&", "<", ">",
// and with `quotes` the double quote); s.size() when there is none. Eight characters at
// a time: most texts have none.
inline size_t FindEscaped(std::string_view s, size_t pos, bool quotes) {
  const char* p = s.data();
  const size_t n = s.size();
  for (; pos + 8 <= n; pos += 8) {
    const uint64_t w = LoadWord(p + pos);
    uint64_t m = MarkByte(w, '&') | MarkByte(w, '<') | MarkByte(w, '>');
    if (quotes) m |= MarkByte(w, '"');
    if (m) return pos + FirstMark(m);
  }
  for (; pos < n; ++pos) {
    const char c = p[pos];
    if (c == '&' || c == '<' || c == '>' || (quotes && c == '"')) return pos;
  }
  return n;
}

// Escaping into `out`; `quotes` also escapes the double quote.
void AppendEscaped(std::string& out, std::string_view s, bool quotes) {
  size_t start = 0;
  for (size_t i = FindEscaped(s, 0, quotes); i < s.size(); i = FindEscaped(s, start, quotes)) {
    const char* rep;
    switch (s[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      default: rep = "&quot;"; break;
    }
    out.append(s.data() + start, i - start);
    out.append(rep);
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

size_t EscapedLength(std::string_view s, bool quotes) {
  size_t n = s.size();
  for (char c : s) {
    if (c == '&') n += 4;
    else if (c == '<' || c == '>') n += 3;
    else if (quotes && c == '"') n += 5;
  }
  return n;
}

// Characters that XML allows.
bool IsXMLChar(uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// `s` starts with "&": appends the character of the reference there and returns the
// length of the reference, or 0 when it is none that is decoded.
size_t DecodeReference(std::string_view s, std::string& out) {
  struct TEntity {
    std::string_view Text;
    char Ch;
  };
  static constexpr TEntity kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}};
  if (s.size() < 4) return 0;
  if (s[1] != '#') {
    for (const TEntity& e : kEntities) {
      if (s[1] == e.Text[1] && s.size() >= e.Text.size() && SameChars(s.data(), e.Text.data(), e.Text.size(), 0)) {
        out.push_back(e.Ch);
        return e.Text.size();
      }
    }
    return 0;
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
    cp = cp * (hex ? 16 : 10) + d;
    if (cp > 0x10FFFF) return 0;
    ++i;
  }
  if (i >= s.size() || i == digitsStart || !IsXMLChar(cp)) return 0;
  AppendUtf8(out, cp);
  return i + 1;
}

// Appends DeQuote(s) to `out`.
void AppendDeQuoted(std::string& out, std::string_view s) {
  size_t start = 0;
  for (;;) {
    size_t amp = s.find('&', start);
    if (amp == std::string_view::npos) break;
    out.append(s.data() + start, amp - start);
    size_t n = DecodeReference(s.substr(amp), out);
    if (n == 0) {
      out.push_back('&');
      n = 1;
    }
    start = amp + n;
  }
  out.append(s.data() + start, s.size() - start);
}

// One pair of enclosing double or single quotes removed.
std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) return v.substr(1, v.size() - 2);
  return v;
}

// The content of a comment or CDATA token: the text between the markers, without the line
// breaks that directly follow the opening marker and at most two line-break characters
// directly before the closing marker.
std::string StripMarkers(std::string_view token, std::string_view open, std::string_view close) {
  if (token.size() < open.size()) return {};
  std::string_view body = token.substr(open.size());
  if (body.size() >= close.size() && body.ends_with(close)) body.remove_suffix(close.size());
  while (!body.empty() && IsLineBreak(body.front())) body.remove_prefix(1);
  for (int k = 0; k < 2 && !body.empty() && IsLineBreak(body.back()); ++k) body.remove_suffix(1);
  return std::string(body);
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

// A reader over text that lives elsewhere (the text assigned to an element's Value).
class TXMLViewReader : public TXMLTextSerializer {
 public:
  explicit TXMLViewReader(std::string_view text) { SetSource(text); }
};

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

std::string DeQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendDeQuoted(out, s);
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
static void ReadAttributes(TXMLTextSerializer& r, std::vector<TXMLAttribute>& items) {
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
    AppendDeQuoted(value, Unquote(r.TokenView()));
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

TBlockPool& ElementPool() {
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
// TXMLElement: children by name.

namespace {

// The `n` characters at `a` and at `b` are the same. Names are short and mostly differ
// in their first characters: words, no library call.
[[gnu::always_inline]] inline bool SameName(const char* a, const char* b, size_t n) {
  if (n < 8) {
    for (size_t k = 0; k < n; ++k)
      if (a[k] != b[k]) return false;
    return true;
  }
  for (size_t k = 0; k + 8 < n; k += 8)
    if (LoadWord(a + k) != LoadWord(b + k)) return false;
  return LoadWord(a + n - 8) == LoadWord(b + n - 8);
}

// The lookup rule of children by name (`key` is the name's first word, not empty): a
// qualified key is the whole element name, any other key the part after its first ":".
[[gnu::always_inline]] inline bool ChildMatches(const TXMLElement& child, std::string_view key, bool qualified) {
  const std::string_view n = child.ElementName;
  const size_t size = n.size();
  if (size == key.size()) return SameName(n.data(), key.data(), size);  // an unqualified key holds no ":"
  if (qualified || size <= key.size()) return false;
  const size_t colon = size - key.size() - 1;
  if (n[colon] != ':' || !SameName(n.data() + colon + 1, key.data(), key.size())) return false;
  return FindChar(std::string_view(n.data(), colon), ':') == std::string_view::npos;
}

}  // namespace

// One open-addressing table of the children's names. Names holding ":" are entered
// whole (for qualified keys) and by their part after the first ":" (for the other keys);
// other names once, whole. A slot holds the position of the first child of its key, and
// a tag: the key's hash, whose lowest bit tells a qualified key. A slot is recognised by
// the name of its first child, not by its tag alone, so that two keys of one tag keep
// slots of their own. Slot 0 is the header: the children indexed and the slots in use.
struct TXMLElement::TChildIndex {
  struct TSlot {
    uint32_t First;  // cEmpty: a free slot
    uint32_t Tag;
  };
  static constexpr uint32_t cEmpty = UINT32_MAX;

  uint32_t Count() const { return FSlots[0].First; }
  uint32_t Capacity() const { return FCapacity; }

  static std::unique_ptr<TChildIndex> Make(const TXMLElementList& children) {
    uint32_t capacity = 32;
    while (capacity < (children.size() + 2) * 2) capacity *= 2;
    return Make(children, capacity);
  }
  ~TChildIndex() { delete[] FSlots; }

  // The position of the first child matching `key`, cEmpty when none does. `stale` is set
  // when a slot of the key's tag no longer names its first child (that child was renamed
  // behind the element's back, or two keys share a tag): the caller then scans.
  uint32_t Find(const TXMLElementList& children, std::string_view key, bool qualified, bool& stale) const {
    const uint32_t tag = Tag(key, qualified);
    const uint32_t mask = FCapacity - 1;
    for (uint32_t i = (tag >> 1) & mask;; i = (i + 1) & mask) {
      const TSlot& s = FSlots[1 + i];
      if (s.First == cEmpty) return cEmpty;
      if (s.Tag != tag) continue;
      if (s.First < children.size() && ChildMatches(*children[s.First], key, qualified)) return s.First;
      stale = true;
    }
  }

  // Takes the child at the next position into the table; false when the table is too full
  // (the index is then to be made again).
  bool Append(const TXMLElementList& children) {
    const uint32_t pos = Count();
    // Every child may take two slots: at most half of them in use.
    if ((FSlots[0].Tag + 2) * 2 > FCapacity) return false;
    ++FSlots[0].First;
    std::string_view name = children[pos]->ElementName;
    if (name.empty()) return true;
    const size_t colon = name.find(':');
    if (colon == std::string_view::npos) {
      Insert(children, name, false, pos);
      return true;
    }
    Insert(children, name, true, pos);
    std::string_view shortName = name.substr(colon + 1);
    // A short name holding ":" is matched by no key.
    if (!shortName.empty() && shortName.find(':') == std::string_view::npos) Insert(children, shortName, false, pos);
    return true;
  }

 private:
  explicit TChildIndex(uint32_t capacity) : FSlots(new TSlot[1 + capacity]), FCapacity(capacity) {
    FSlots[0] = {0, 0};
    for (uint32_t i = 1; i <= capacity; ++i) FSlots[i] = {cEmpty, 0};
  }

  static std::unique_ptr<TChildIndex> Make(const TXMLElementList& children, uint32_t capacity) {
    auto ix = std::unique_ptr<TChildIndex>(new TChildIndex(capacity));
    while (ix->Count() < children.size() && ix->Append(children)) {
    }
    if (ix->Count() < children.size()) return Make(children, capacity * 2);
    return ix;
  }

  // FNV-1a over the key; the lowest bit tells a qualified key.
  static uint32_t Tag(std::string_view key, bool qualified) {
    uint32_t h = 0x811C9DC5u;
    for (char c : key) h = (h ^ static_cast<unsigned char>(c)) * 0x01000193u;
    return (h & ~1u) | (qualified ? 1u : 0u);
  }

  void Insert(const TXMLElementList& children, std::string_view key, bool qualified, uint32_t pos) {
    const uint32_t tag = Tag(key, qualified);
    const uint32_t mask = FCapacity - 1;
    for (uint32_t i = (tag >> 1) & mask;; i = (i + 1) & mask) {
      TSlot& s = FSlots[1 + i];
      if (s.First == cEmpty) {
        s = {pos, tag};
        ++FSlots[0].Tag;
        return;
      }
      // A later child of a key already entered.
      if (s.Tag == tag && ChildMatches(*children[s.First], key, qualified)) return;
    }
  }

  TSlot* FSlots;
  uint32_t FCapacity;
};

TXMLElement::~TXMLElement() {
  delete fIndex.load(std::memory_order_relaxed);
  DestroyChildren();
}

// Last to first: the heap hands the blocks freed last out first, so the strings of the
// next tree read are laid out again in document order.
void TXMLElement::DestroyChildren() noexcept {
  for (auto it = fChildren.rbegin(); it != fChildren.rend(); ++it) it->reset();
  fChildren.clear();
}

void TXMLElement::DeleteChildIndex() noexcept {
  // Only a writer of the tree gets here: nobody reads the index at the same time.
  delete fIndex.load(std::memory_order_relaxed);
  fIndex.store(nullptr, std::memory_order_relaxed);
}

const TXMLElement::TChildIndex* TXMLElement::ChildIndex() const {
  TChildIndex* ix = fIndex.load(std::memory_order_acquire);
  if (!ix) {
    std::unique_ptr<TChildIndex> made = TChildIndex::Make(fChildren);
    // Readers of one tree may race to make it: the first one's index is kept.
    TChildIndex* expected = nullptr;
    if (fIndex.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
      ix = made.release();
    else
      ix = expected;
  }
  // Children added or removed other than through the element's methods: scan.
  return ix->Count() == fChildren.size() ? ix : nullptr;
}

TXMLElement* TXMLElement::Adopt(std::unique_ptr<TXMLElement> child) {
  fChildren.push_back(std::move(child));
  if (TChildIndex* ix = fIndex.load(std::memory_order_relaxed)) {
    if (ix->Count() + 1 != fChildren.size() || !ix->Append(fChildren)) DeleteChildIndex();
  }
  return fChildren.back().get();
}

TXMLElement* TXMLElement::NewChild(std::string_view nameAndAttributes) {
  return Adopt(std::make_unique<TXMLElement>(nameAndAttributes, this));
}

TXMLElement* TXMLElement::AddChild(std::string_view nameAndAttributes, std::string_view data) {
  return Adopt(std::make_unique<TXMLElement>(nameAndAttributes, this, data));
}

TXMLElement* TXMLElement::AddCDataSection(std::string_view data) {
  return Adopt(std::make_unique<TXMLCDataSection>(this, data));
}

TXMLElement* TXMLElement::AddCommentSection(std::string_view data) {
  return Adopt(std::make_unique<TXmlCommentSection>(this, data));
}

TXMLElement* TXMLElement::AppendChild(std::unique_ptr<TXMLElement> child) {
  if (!child) return nullptr;
  child->Parent = this;
  return Adopt(std::move(child));
}

void TXMLElement::DeleteChild(int index) {
  if (index < 0 || index >= ChildCount()) return;
  DropChildIndex();
  EndMemberWalks();
  fChildren.erase(fChildren.begin() + index);
}

void TXMLElement::RenameChild(int index, std::string_view name) {
  if (index < 0 || index >= ChildCount()) return;
  DropChildIndex();
  EndMemberWalks();
  fChildren[static_cast<size_t>(index)]->ElementName = name;
}

// ---------------------------------------------------------------------------------------
// Member walks.
//
// Objects are written member by member in declaration order, and read back in the same
// order. When the names of a class's members are plain words that differ from each
// other, a child matched by one member's name is matched by no other member's name (a
// name without ":" matches only an element of that name, with any one prefix). So:
// - reading: children matched by the members read so far, taken from the front in one
//   run, cannot match the current member; its lookups start after them. Read in the
//   order of writing, each member's first match is the next child, found in one step.
// - writing into an element that had no children when the walk began: every child there
//   was written by an earlier member, under that member's name; the current member's
//   lookups start at the children it wrote itself (none, mostly: nothing to search).
// Lookups of other names, and of any name once children are removed, renamed or (while
// reading) added, scan as ever.

struct TXMLMemberWalk {
  const TXMLElement* Element = nullptr;
  TXMLMemberWalk* Outer = nullptr;  // the walk this one runs inside (an enclosing object's)
  std::string_view Key;             // the current member's name
  std::string_view PrevKey;         // reading: the name of the member before it
  size_t From = 0;                  // no child before it matches Key
  size_t Next = 0;                  // reading: From of the next member
  size_t Count = 0;                 // reading: the children when the walk began
  bool Append = false;              // writing into an element that was empty
  bool Live = true;
};

namespace {

thread_local TXMLMemberWalk* tMemberWalk = nullptr;

// Makes `walk` the innermost walk of this thread for its lifetime.
class TMemberWalkScope {
 public:
  explicit TMemberWalkScope(TXMLMemberWalk& walk) : FWalk(walk) {
    walk.Outer = tMemberWalk;
    tMemberWalk = &walk;
  }
  ~TMemberWalkScope() { tMemberWalk = FWalk.Outer; }
  TMemberWalkScope(const TMemberWalkScope&) = delete;
  TMemberWalkScope& operator=(const TMemberWalkScope&) = delete;

 private:
  TXMLMemberWalk& FWalk;
};

}  // namespace

void TXMLElement::SerializeMembers(TSerializable& obj) {
  TSerializableClass info = obj.ClassInfo();
  if (!info->PlainMemberNames() || !fChildren.empty()) {
    TSerializer::SerializeMembers(obj);
    return;
  }
  TXMLMemberWalk walk;
  walk.Element = this;
  walk.Append = true;
  TMemberWalkScope scope(walk);
  for (const TMember* m : info->AllMembers()) {
    if (!m->Serialized) continue;
    walk.Key = m->NameText ? std::string_view(*m->NameText) : std::string_view();
    walk.From = fChildren.size();
    SerializeMember(obj, *m, *this);
  }
}

void TXMLElement::DeSerializeMembers(TSerializable& obj) {
  TSerializableClass info = obj.ClassInfo();
  if (!info->PlainMemberNames()) {
    TSerializer::DeSerializeMembers(obj);
    return;
  }
  TXMLMemberWalk walk;
  walk.Element = this;
  walk.Count = fChildren.size();
  TMemberWalkScope scope(walk);
  for (const TMember* m : info->AllMembers()) {
    if (!m->Serialized) continue;
    walk.PrevKey = walk.Key;
    walk.Key = m->NameText ? std::string_view(*m->NameText) : std::string_view();
    walk.From = walk.Next;
    DeSerializeMember(obj, *m, *this);
  }
}

inline TXMLMemberWalk* TXMLElement::MemberWalkFor(std::string_view key) const {
  TXMLMemberWalk* w = tMemberWalk;
  if (!w || w->Element != this || !w->Live) return nullptr;
  if (key.size() != w->Key.size() || (key.data() != w->Key.data() && key != w->Key)) return nullptr;
  // Reading: children added since the walk began may come before From.
  if ((!w->Append && fChildren.size() != w->Count) || w->From > fChildren.size()) {
    w->Live = false;
    return nullptr;
  }
  return w;
}

inline void TXMLElement::NoteMemberMatch(TXMLMemberWalk* w, size_t pos) const {
  // A first match at From: the next member starts after it (and after the rest of its run,
  // which the next member's lookup skips as the previous member's).
  if (w && !w->Append && pos == w->From) w->Next = pos + 1;
}

void TXMLElement::EndMemberWalks() const {
  for (TXMLMemberWalk* w = tMemberWalk; w; w = w->Outer)
    if (w->Element == this) w->Live = false;
}

inline size_t TXMLElement::FirstCandidate(std::string_view key, bool qualified, TXMLMemberWalk*& walk) const {
  walk = tMemberWalk ? MemberWalkFor(key) : nullptr;
  if (!walk) return fChildren.size() <= cChildIndexThreshold ? 0 : ScanStart(key, qualified);
  if (!walk->Append && !walk->PrevKey.empty()) {
    // The children the previous member's name matches cannot match this one's.
    size_t i = walk->From;
    while (i < fChildren.size() && ChildMatches(*fChildren[i], walk->PrevKey, false)) ++i;
    walk->From = i;
  }
  return walk->From;
}

namespace {

// The lookup key of `name`; the current member's name of a walk is known to be plain.
[[gnu::always_inline]] inline TLookupKey MemberKey(std::string_view name) {
  const TXMLMemberWalk* w = tMemberWalk;
  if (w && name.data() == w->Key.data() && name.size() == w->Key.size() && !name.empty()) return {name, false};
  return LookupKey(name);
}

}  // namespace

// Lookups go through the index when there is one to use: it gives the first child of a
// key, and the later ones are found by scanning on from there. Children renamed behind
// the element's back make the lookup scan.

// Where a scan for `key` starts: the first matching child, fChildren.size() when none
// matches, 0 when the children are to be scanned from the start. For elements with more
// than cChildIndexThreshold children (the callers scan the others from the start).
size_t TXMLElement::ScanStart(std::string_view key, bool qualified) const {
  const TChildIndex* ix = ChildIndex();
  if (!ix) return 0;
  bool stale = false;
  const uint32_t first = ix->Find(fChildren, key, qualified, stale);
  if (stale) return 0;
  return first == TChildIndex::cEmpty ? fChildren.size() : first;
}

TXMLElement* TXMLElement::GetProperty_Children(std::string_view name) const {
  const auto [key, qualified] = MemberKey(name);
  if (key.empty()) return nullptr;
  TXMLMemberWalk* walk;
  const size_t start = FirstCandidate(key, qualified, walk);
  for (size_t i = start; i < fChildren.size(); ++i) {
    if (ChildMatches(*fChildren[i], key, qualified)) {
      NoteMemberMatch(walk, i);
      return fChildren[i].get();
    }
  }
  return nullptr;
}

TXMLElement* TXMLElement::GetProperty_ChildIndexed(std::string_view name, int index) const {
  const auto [key, qualified] = MemberKey(name);
  if (key.empty() || index < 0) return nullptr;
  TXMLMemberWalk* walk;
  const size_t start = FirstCandidate(key, qualified, walk);
  for (size_t i = start; i < fChildren.size(); ++i)
    if (ChildMatches(*fChildren[i], key, qualified) && index-- == 0) return fChildren[i].get();
  return nullptr;
}

int TXMLElement::ChildCountByName(std::string_view name) const {
  const auto [key, qualified] = LookupKey(name);
  if (key.empty()) return 0;
  int n = 0;
  TXMLMemberWalk* walk;
  const size_t start = FirstCandidate(key, qualified, walk);
  for (size_t i = start; i < fChildren.size(); ++i)
    if (ChildMatches(*fChildren[i], key, qualified)) ++n;
  return n;
}

void TXMLElement::CollectChildren(std::string_view name, std::vector<TXMLElement*>& out) const {
  out.clear();
  const auto [key, qualified] = MemberKey(name);
  if (key.empty()) return;
  TXMLMemberWalk* walk;
  const size_t start = FirstCandidate(key, qualified, walk);
  for (size_t i = start; i < fChildren.size(); ++i) {
    if (ChildMatches(*fChildren[i], key, qualified)) {
      if (out.empty()) NoteMemberMatch(walk, i);
      out.push_back(fChildren[i].get());
    }
  }
}

void TXMLElement::DeleteSurplusChildren(std::string_view name, size_t keep) {
  const auto [key, qualified] = LookupKey(name);
  if (key.empty()) return;
  TXMLMemberWalk* walk;
  const auto first = fChildren.begin() + static_cast<std::ptrdiff_t>(FirstCandidate(key, qualified, walk));
  size_t seen = 0;
  const auto kept = std::remove_if(first, fChildren.end(), [&](const std::unique_ptr<TXMLElement>& c) {
    return ChildMatches(*c, key, qualified) && ++seen > keep;
  });
  if (kept == fChildren.end()) return;
  fChildren.erase(kept, fChildren.end());
  DropChildIndex();
  EndMemberWalks();
}

std::string TXMLElement::GetProperty_ChildData(std::string_view name) const {
  TXMLElement* c = GetProperty_Children(name);
  return c ? c->ElementData.str() : std::string();
}

void TXMLElement::SetProperty_ChildData(std::string_view name, std::string_view data) {
  const auto [key, qualified] = MemberKey(name);
  if (!key.empty()) {
    TXMLMemberWalk* walk;
    const size_t start = FirstCandidate(key, qualified, walk);
    for (size_t i = start; i < fChildren.size(); ++i) {
      if (ChildMatches(*fChildren[i], key, qualified)) {
        fChildren[i]->ElementData = data;
        return;
      }
    }
  }
  if (key.empty() || key.size() != name.size()) {
    AddChild(name, data);
  } else {
    // A plain name (the member walks' case): no attribute text to read.
    Adopt(std::unique_ptr<TXMLElement>(new TXMLElement(this, name, data)));
  }
}

TXMLElement* TXMLElement::GetProperty_ChildrenByIndex(int index) const {
  if (index < 0 || index >= ChildCount()) return nullptr;
  return fChildren[static_cast<size_t>(index)].get();
}

TXMLAttributes& TXMLElement::Attributes() {
  if (!fAttributes) fAttributes = std::make_unique<TXMLAttributes>();
  return *fAttributes;
}

TXMLAttribute* TXMLElement::GetProperty_AttributeByIndex(int index) const {
  if (!fAttributes || index < 0 || index >= fAttributes->Count()) return nullptr;
  return &fAttributes->Items[static_cast<size_t>(index)];
}

TXMLAttribute* TXMLElement::GetProperty_AttributeByName(std::string_view name) const {
  if (!fAttributes) return nullptr;
  for (TXMLAttribute& a : fAttributes->Items)
    if (a.AttributeName == name) return &a;
  return nullptr;
}

std::string TXMLElement::GetProperty_Attribute(std::string_view name) const {
  TXMLAttribute* a = GetProperty_AttributeByName(name);
  return a ? a->AttributeData : std::string();
}

void TXMLElement::SetProperty_Attribute(std::string_view name, std::string data) {
  if (TXMLAttribute* a = GetProperty_AttributeByName(name)) a->AttributeData = std::move(data);
  else Attributes().Items.emplace_back(std::string(name), std::move(data));
}

void TXMLElement::Clear() {
  DropChildIndex();
  EndMemberWalks();
  DestroyChildren();
  fAttributes.reset();
}

namespace {

// About the length of the text of `e` and its subtree at `indent` (escapes and attribute
// layout aside), so that the text is mostly written into a buffer of its size at once.
// Of an element with many children (the records of a page), the first kEstimateSample are
// measured and the rest are taken to be alike, with an eighth more for good measure: the
// estimate costs a walk over a few records rather than a walk over the whole tree. When
// the text turns out longer, the buffer grows as it is written.
constexpr size_t kEstimateSample = 32;

size_t EstimateTextLength(const TXMLElement& e, size_t indent) {
  size_t n = indent * 4 + 2 * e.ElementName.size() + e.ElementData.size() + 10;
  for (int i = 0; i < e.AttributesCount(); ++i) {
    const TXMLAttribute* a = e.GetProperty_AttributeByIndex(i);
    n += a->AttributeName.size() + a->AttributeData.size() + 4;
  }
  const TXMLElementList& children = e.Nodes();
  const size_t sample = std::min(children.size(), kEstimateSample);
  size_t measured = 0;
  for (size_t i = 0; i < sample; ++i) measured += EstimateTextLength(*children[i], indent + 1);
  if (sample == children.size()) return n + measured;
  const size_t rest = measured / sample * (children.size() - sample);
  return n + measured + rest + rest / 8;
}

}  // namespace

std::string TXMLElement::Getproperty_Value() {
  TXMLStringSerializer s;
  s.Reserve(EstimateTextLength(*this, 0) + 64);
  Serialize(s);
  s.Flush();
  return s.TakeBuffer();
}

size_t ByteOrderMarkLength(std::string_view t) {
  auto starts = [&](std::string_view bom) { return t.starts_with(bom); };
  if (starts(std::string_view("\xEF\xBB\xBF", 3))) return 3;
  if (starts(std::string_view("\xFF\xFE\x00\x00", 4))) return 4;
  if (starts(std::string_view("\x00\x00\xFE\xFF", 4))) return 4;
  if (starts(std::string_view("\xFF\xFE", 2))) return 2;
  if (starts(std::string_view("\xFE\xFF", 2))) return 2;
  return 0;
}

void TXMLElement::Setproperty_Value(std::string_view text) {
  text.remove_prefix(ByteOrderMarkLength(text));
  TXMLViewReader reader(text);
  DeSerialize(reader);
}

std::string TXMLElement::GetInstanceName(const std::string& name, const TSerializable* obj) {
  std::string x = FindRegisteredExternalName(obj);
  if (x.empty()) return name;
  std::string n(HeadView(name));
  n += " xsi:type=\"";
  n += x;
  n += '"';
  return n;
}

TSerializableClass TXMLElement::GetObjectClass(TSerializableClass baseClass) const {
  TXMLAttribute* a = GetProperty_AttributeByName("xsi:type");
  if (!a) return baseClass;
  std::string typeName = GetShortName(a->AttributeData);
  if (typeName.empty()) return baseClass;
  TSerializableClass c = FindRegisteredSerializable(typeName, baseClass);
  // The text names the class; only one the caller can take is accepted.
  if (c && baseClass && !c->InheritsFrom(baseClass)) return baseClass;
  return c;
}

TSerializableClass TXMLElement::GetChildObjectClass(std::string_view name, TSerializableClass baseClass) const {
  TXMLElement* c = GetProperty_Children(name);
  return c ? c->GetObjectClass(baseClass) : baseClass;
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
// step. The list keeps its room from one parse to the next.
thread_local TXMLElementList tParsedChildren;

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
          if (escaped) parsed.emplace_back(new TXMLElement(this, name, DeQuote(text)));
          else parsed.emplace_back(new TXMLElement(this, name, text));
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
        if (r.TokenView().find('&') == std::string_view::npos) ElementData.append(r.TokenView());
        else ElementData.append(DeQuote(r.TokenView()));
        r.NextToken();
        break;
    }
  }
  TakeParsedChildren(parsed, take.Mark);
  take.Taken = true;
  Expect(r, TXMLTokenKind::tkLTSlash, "</");
  if (r.TokenView() != ElementName) ExpectError(r, ElementName);
  r.NextToken();
  Expect(r, TXMLTokenKind::tkGT, ">");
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
  for (size_t i = start; i < end; ++i) {
    char c = p[i];
    if (c == '\r') {
      if (i + 1 < end && p[i + 1] == '\n') ++i;
      FBuffer.append(kCRLF);
    } else if (c == '\n') {
      FBuffer.append(kCRLF);
    } else {
      FBuffer.push_back(c);
    }
  }
  FOwned = true;
}

bool TXMLTokenizer::ReadPlainElement(std::string_view& name, std::string_view& text, bool& escaped) {
  // The same steps as the tokens of NextInTag and NextInContent, on local positions; any
  // step that would read something else gives up.
  const char* p = FText;
  const size_t n = FLength;
  size_t i = FPos;
  if (i >= n || !IsNameStart(p[i])) return false;
  const size_t nameStart = i;
  while (i < n && IsNameChar(p[i])) ++i;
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
  i = SkipBlanks(p, i + 1, n);
  const size_t textStart = i;
  // The text run up to "<", noting its first line break and whether it holds "&".
  size_t lineBreak = SIZE_MAX;
  bool amp = false;
  for (;;) {
    i = FindTextStop(p, i, n);
    if (i >= n) return false;
    const char c = p[i];
    if (c == '<') break;
    if (c == '&') amp = true;
    else if (lineBreak == SIZE_MAX) lineBreak = i;
    ++i;
  }
  const size_t end = i;
  size_t textEnd = end;
  if (lineBreak != SIZE_MAX) {
    // Blanks before the "<" belong to the text unless a line break is among them, which
    // ends it; a text spanning lines reads with CR LF between its lines: the general
    // parser's.
    size_t t = end;
    while (t > textStart && IsBlank(p[t - 1])) --t;
    if (lineBreak < t) return false;
    textEnd = lineBreak;
  }
  if (i + 1 >= n || p[i + 1] != '/') return false;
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
  // A run of text up to the next "<". Blanks before the "<" on the run's last line belong
  // to it; a line break after its last printable character ends it.
  const void* lt = std::memchr(text + pos, '<', length - pos);
  size_t end = lt ? static_cast<size_t>(static_cast<const char*>(lt) - text) : length;
  size_t t = end;
  while (t > start && IsBlank(text[t - 1])) --t;
  for (size_t k = t; k < end; ++k) {
    if (IsLineBreak(text[k])) {
      end = k;
      break;
    }
  }
  FPos = end;
  SetTextToken(TXMLTokenKind::tkText, start, end);
}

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
    size_t i = FPos + 1;
    while (i < FLength && IsNameChar(FText[i])) ++i;
    FPos = i;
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
      if (k == TXMLTokenKind::tkText) AppendDeQuoted(text, FParser.Token());
      else if (k == TXMLTokenKind::tkCData) text += StripMarkers(FParser.Token(), "<![CDATA[", "]]>");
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
