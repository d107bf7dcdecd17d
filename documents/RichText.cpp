/*
 * Turns a text and its comma list of format items into HTML in one forward pass. MakeRichText
 * sorts the items into links and the rest, then applies style runs and paragraphs in their given
 * order to one shared TRichState. Its cursor CInx marks how much text is already written, so text
 * between runs is kept and overlapping runs do not repeat it. Finished runs gather in Pending
 * until a paragraph wraps them. Links write nothing by themselves: a style run whose bounds match
 * a link opens or closes the anchor.
 */
#include "documents/RichText.h"

#include <algorithm>
#include <cctype>

#include "base/SystemExt.h"
#include "base/TextForms.h"
#include "data/SystemConnectors.h"

namespace quarn {

// S is a private copy used up field by field, so the reads must follow the order of the fields. A
// colon separates fields, which is why one inside a field is stored as "~": "mailto~box" becomes
// "mailto:box".
THyperlinkObject::THyperlinkObject(std::string S) {
  x = GetNextAttrAsInteger(S);
  y = GetNextAttrAsInteger(S);
  URL = ReplaceChar(GetNextAttr(S), '~', ':');
  Target = ReplaceChar(GetNextAttr(S), '~', ':');
  const std::string params = GetNextAttr(S);
  if (!params.empty()) {
    TStringList list;
    list.StrictDelimiter = true;
    list.SetDelimitedText(params);
    for (const auto& item : list) Parameters.Add(ReplaceChar(item.Text, '~', ':'));
  }
}

bool IsSafeLinkURL(std::string_view URL) {
  // What a browser would see: blanks and control characters dropped.
  std::string u;
  for (char c : URL)
    if (static_cast<unsigned char>(c) > 32) u += c;
  // Scans the characters that may form a scheme. In "a/b:c" the scan stops at the slash, so the
  // later colon does not count and the URL is relative. An empty URL or one starting with a colon
  // also passes as relative.
  size_t i = 0;
  while (i < u.size() && (std::isalnum(static_cast<unsigned char>(u[i])) || u[i] == '+' || u[i] == '-' || u[i] == '.'))
    ++i;
  if (i == u.size() || u[i] != ':' || i == 0) return true;  // no scheme: relative
  const std::string scheme = u.substr(0, i);
  return SameText(scheme, "http") || SameText(scheme, "https") || SameText(scheme, "ftp") ||
         SameText(scheme, "mailto");
}

namespace {

// The text as UTF-16 code units; text that is not UTF-8 is read byte by byte.
std::u16string ToUnits(const std::string& s) {
  if (s.empty()) return {};
  if (IsValidUtf8(s)) return Utf8ToWideString(s);
  std::u16string r;
  r.reserve(s.size());
  // One byte gives one unit, so positions then count bytes, and Piece later writes byte 0xE9 as
  // the UTF-8 form of U+00E9.
  for (unsigned char c : s) r += static_cast<char16_t>(c);
  return r;
}

bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Text is only referenced, so the string must outlive the state. Font size, color, style and
// alignment have no initial value here; MakeRichText sets them from the defaults before it applies
// the first item.
struct TRichState {
  const std::u16string& Text;
  bool Escape;
  // The first code unit not yet written; it only moves forward.
  int64_t CInx = 0;
  // previous run
  std::string FontName;
  int32_t FontSize;
  int32_t FontColor;
  TFontStyles FontStyle;
  // previous paragraph
  int32_t Alignment;
  int32_t FirstIndent = 0;
  int32_t Numbering = nsNone;
  // HTML of the runs since the last paragraph, still waiting for a paragraph to wrap it or for the
  // end of the text.
  std::string Pending;
  bool AnchorOpen = false;
  std::vector<std::unique_ptr<THyperlinkObject>> Links;

  TRichState(const std::u16string& t, bool e) : Text(t), Escape(e) {}

  // A position clamped to the text and moved past the second half of a surrogate pair.
  int64_t Clamp(int64_t p) const {
    const int64_t n = static_cast<int64_t>(Text.size());
    p = std::clamp<int64_t>(p, 0, n);
    // For one letter, a surrogate pair and another letter (4 units), position 2 falls inside the
    // pair and becomes 3. Starts, ends and the cursor all use this rule, so a pair is neither
    // split nor written twice.
    if (p > 0 && p < n && IsLowSurrogate(Text[static_cast<size_t>(p)])) ++p;
    return p;
  }
  // Characters [from, to) as HTML text.
  std::string Piece(int64_t from, int64_t to) const {
    from = Clamp(from);
    to = Clamp(to);
    if (to <= from) return {};
    std::string s = WideStringToUtf8(std::u16string_view(Text).substr(static_cast<size_t>(from),
                                                                          static_cast<size_t>(to - from)));
    // Escaping comes after cutting, because positions count raw characters and an escaped "&" is
    // longer than one.
    return Escape ? HTMLEscape(s) : s;
  }
  // The link parts: the address attribute-escaped; a stored value's link only with a safe
  // scheme.
  bool LinkAllowed(const THyperlinkObject& l) const { return !Escape || IsSafeLinkURL(l.URL); }
};

// The colon in these names comes from a stored "~", as in "Self~_". Any other target, the empty
// one included, gives "_Self".
std::string LinkTarget(const std::string& t) {
  if (SameText(t, "Self:_")) return "_blank";
  if (SameText(t, "Top:_")) return "_top";
  return "_Self";
}

// The body of an item: the text after the first "(" up to the first ")", trimmed.
std::string ItemBody(const std::string& item) {
  // "S(0:5:S=12)" gives "0:5:S=12". An item without "(" keeps its text from the start, kind letter
  // included.
  std::string s = item;
  const size_t open = s.find('(');
  if (open != std::string::npos) s.erase(0, open + 1);
  const size_t close = s.find(')');
  if (close != std::string::npos) s.erase(close);
  return Trim(s);
}

int32_t NumberOr(const std::string& v, int32_t current) {
  int value;
  return TryStrToInt(Trim(v), value) ? value : current;
}

// Each attribute has three cases: a missing key takes the default, a key with an empty value
// repeats the previous run, and otherwise the value is read. CSS is written only for what differs
// from the defaults.
void ApplyStyleAttrs(TRichState& st, std::string S, const TRichTextAttrs& def) {
  const int64_t start = GetNextAttrAsInteger(S);
  const int64_t end = GetNextAttrAsInteger(S);
  const int64_t cinx = st.CInx;
  // Text skipped between the cursor and this run is written first, without a span. With the cursor
  // at 5 and a run of 3 to 8, this piece is empty, the run covers 5 to 8 and the cursor moves to
  // 8.
  std::string html = st.Piece(cinx, start);
  const std::string run = st.Piece(std::max(start, cinx), end);
  st.CInx = std::max(cinx, st.Clamp(end));

  const THyperlinkObject* opening = nullptr;
  const THyperlinkObject* closing = nullptr;
  // Searched from the back, so of several links with the same position the last one in the format
  // wins. The start or end must equal that of the run exactly.
  for (auto it = st.Links.rbegin(); it != st.Links.rend(); ++it) {
    if (!opening && (*it)->x == start) opening = it->get();
    if (!closing && (*it)->y == end) closing = it->get();
  }
  // A refused link loses only its anchor; the run's text is still written.
  if (opening && !st.LinkAllowed(*opening)) opening = nullptr;
  if (closing && !st.LinkAllowed(*closing)) closing = nullptr;

  std::string name = def.FontName;
  int32_t size = def.FontSize, color = def.FontColor;
  TFontStyles style = def.FontStyle;
  std::string css;
  while (!S.empty()) {
    std::string n, v;
    GetNextParam(S, n, v);
    n = Trim(n);
    if (n == "N") {
      name = v.empty() ? st.FontName : v;
      if (!SameText(name, def.FontName)) css += "font-family:'" + (st.Escape ? CSSStringEscape(name) : name) + "';";
    } else if (n == "S") {
      size = v.empty() ? st.FontSize : NumberOr(v, size);
      if (size != def.FontSize) css += "font-size:" + std::to_string(size) + "pt;";
    } else if (n == "C") {
      color = v.empty() ? st.FontColor : NumberOr(v, color);
      if (color != def.FontColor) css += "color:" + ColorToHtmlHex(color) + ";";
    } else if (n == "T") {
      style = v.empty() ? st.FontStyle : GetStyleFromStr(v);
      // All three properties are written, because a run may also have to switch off a default:
      // with bold as the default, an italic run needs font-weight:normal.
      if (style != def.FontStyle) {
        css += (style & fsItalic) ? "font-style:italic;" : "font-style:normal;";
        css += (style & fsBold) ? "font-weight:bold;" : "font-weight:normal;";
        const bool u = style & fsUnderline, k = style & fsStrikeOut;
        css += u && k ? "text-decoration:underline line-through;"
               : u    ? "text-decoration:underline;"
               : k    ? "text-decoration:line-through;"
                      : "text-decoration:none;";
      }
    }
  }
  if (opening) {
    // Anchors cannot nest in HTML, so one still open is closed before the next begins.
    if (st.AnchorOpen) html += "</a>";
    st.AnchorOpen = true;
    html += "<a target=\"" + LinkTarget(opening->Target) + "\" href=\"" + HTMLAttributeEscape(Trim(opening->URL)) +
            "\">";
  }
  if (!css.empty())
    html += "<span style=\"" + css + "\">" + run + "</span>";
  else
    html += run;
  // Only an anchor this text opened is closed.
  if (closing && st.AnchorOpen) {
    html += "</a>";
    st.AnchorOpen = false;
  }
  // The resolved values are saved, defaults included, since the next run's empty values refer to
  // them.
  st.FontName = name;
  st.FontSize = size;
  st.FontColor = color;
  st.FontStyle = style;
  st.Pending += html;
}

void ApplyParagraphAttrs(TRichState& st, std::string S, const TRichTextAttrs& def) {
  GetNextAttrAsInteger(S);  // start: the paragraph ends the pending text
  const int64_t end = GetNextAttrAsInteger(S);
  // Text from the cursor to the paragraph's end that no run covered; empty when the runs already
  // reached that end.
  const std::string tail = st.Piece(st.CInx, end);
  st.CInx = std::max(st.CInx, st.Clamp(end));
  int32_t align = def.Alignment, indent = 0, numbering = nsNone;
  while (!S.empty()) {
    std::string n, v;
    GetNextParam(S, n, v);
    n = Trim(n);
    if (n == "A")
      align = v.empty() ? st.Alignment : NumberOr(v, align);
    else if (n == "F")
      indent = v.empty() ? st.FirstIndent : NumberOr(v, indent);
    else if (n == "N")
      numbering = v.empty() ? st.Numbering : NumberOr(v, numbering);
  }
  // A number outside 0 to 3 is drawn left-aligned, but the raw number is what the next paragraph
  // inherits.
  const TAlignment a = (align >= 0 && align <= 3) ? static_cast<TAlignment>(align) : taLeftJustify;
  std::string inner = st.Pending + tail;
  if (numbering == nsBullet) inner = "<ul><li>" + inner + "</li></ul>";
  st.Pending = "<div style=\"text-align:" + GetHTMLAlignment(a) + ";margin-left:" + std::to_string(indent) + "\">" +
               inner + "</div>";
  st.Alignment = align;
  st.FirstIndent = indent;
  st.Numbering = numbering;
}

// Turns "a\r\nb\nc" into three parts with two breaks: CR LF counts once, and a CR alone is kept as
// it is.
std::string LineBreaksToBR(const std::string& s) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      r += "<br>";
      ++i;
    } else if (s[i] == '\n') {
      r += "<br>";
    } else {
      r += s[i];
    }
  }
  return r;
}

}  // namespace

std::string MakeRichText(const std::string& Text, const std::string& Format, const TRichTextAttrs* DefaultAttrs,
                         const std::string& FormatType, bool EscapeText) {
  if (Text.empty()) return {};
  if (FormatType != "HTML") return Text;
  const TRichTextAttrs defaults;
  const TRichTextAttrs& def = DefaultAttrs ? *DefaultAttrs : defaults;

  TStringList items;
  items.SetCommaText(Format);
  // Links are set apart so that all are known before the first run looks for them, even if an H
  // item comes last.
  std::vector<std::string> links, others;
  for (const auto& item : items) {
    if (item.Text.empty()) continue;
    const char kind = static_cast<char>(std::toupper(static_cast<unsigned char>(item.Text[0])));
    if (kind == 'H')
      links.push_back(item.Text);
    else if (kind == 'S' || kind == 'P')
      others.push_back(item.Text);
  }
  const std::u16string units = ToUnits(Text);
  std::string result;
  if (links.empty() && others.empty()) {
    result = EscapeText ? HTMLEscape(Text) : Text;
  } else {
    TRichState st(units, EscapeText);
    st.FontName = def.FontName;
    st.FontSize = def.FontSize;
    st.FontColor = def.FontColor;
    st.FontStyle = def.FontStyle;
    st.Alignment = def.Alignment;
    for (const std::string& l : links) st.Links.push_back(std::make_unique<THyperlinkObject>(ItemBody(l)));
    for (const std::string& o : others) {
      const char kind = static_cast<char>(std::toupper(static_cast<unsigned char>(o[0])));
      if (kind == 'S') {
        ApplyStyleAttrs(st, ItemBody(o), def);
      } else {
        ApplyParagraphAttrs(st, ItemBody(o), def);
        result += st.Pending;
        st.Pending.clear();
      }
    }
    // Closed before the rest is added, so text after the last item stays outside the link.
    if (st.AnchorOpen) st.Pending += "</a>";
    result += st.Pending;
    // Text behind the last item is kept without style. For "Hello world" with "S(0:5:S=12)" the
    // cursor ends at 5 of 11, and " world" is added here.
    if (st.CInx < static_cast<int64_t>(units.size())) result += st.Piece(st.CInx, static_cast<int64_t>(units.size()));
  }
  // Breaks are replaced last; done earlier, the inserted tags would be escaped as text.
  return LineBreaksToBR(result);
}

void InstallRichTextMaker() {
  RichTextMakerHook = [](const std::string& Text, const std::string& Format, const TRichTextAttrs* DefaultAttrs,
                         const std::string& FormatType) {
    return MakeRichText(Text, Format, DefaultAttrs, FormatType, true);
  };
}

}  // namespace quarn
