// The XML document model, the element form of serialisable objects, and the XML text
// serializer and readers.
//
// An XML text is kept in memory as a tree of TXMLElement nodes. A TXMLElement is itself a
// TSerializer: an object's Serialize(element) turns each named value into a child element
// and DeSerialize(element) reads them back; that element form is the XML form of objects
// on the wire. Trees become text through a TXMLTextSerializer (TXMLStringSerializer,
// TXMLDebug) and are built from text by the token readers (TXMLStringSerializer,
// TXMLTextStreamReader).
//
// Names are compared as plain text; namespaces are never resolved. Element text is
// escaped on output and unescaped on input, and so are attribute values.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Classes.h"
#include "base/InlineText.h"
#include "base/SystemExt.h"
#include "base/SystemSerialiser.h"

namespace quarn {

// Every structural error of XML text: raised by TXMLTextSerializer::ParseError with the
// full message (position and source line included).
QUARN_EXCEPTION_CLASS(EXMLParseError, Exception);

extern const char* const cXMLSchemaNamespace;          // "http://www.w3.org/2001/XMLSchema"
extern const char* const cXMLSchemaInstanceNamespace;  // "http://www.w3.org/2001/XMLSchema-instance"

// Elements nested deeper than this in parsed text are a parse error.
constexpr int cMaxXMLNestingDepth = 1000;
// Debug messages longer than this are cut (DebugOutExt).
constexpr size_t cMaxDebugOutSize = 64512;

// ---------------------------------------------------------------------------------------
// Escaping.

// Element text: "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;"; quotes stay as they are.
std::string EnQuote(std::string_view s);
// Attribute values: as EnQuote, and the double quote -> "&quot;".
std::string EnQuoteAttribute(std::string_view s);
// Replaces the five predefined entity references (&amp; &lt; &gt; &apos; &quot;) and
// numeric character references (&#233; &#xE9;, written out as UTF-8) by their characters,
// one level only: "&amp;lt;" gives "&lt;". A reference to a code point that XML does not
// allow is left as it stands here; a parse that meets one in a text or an attribute fails.
std::string DeQuote(std::string_view s);

// ---------------------------------------------------------------------------------------
// Attributes.

class TXMLAttribute {
 public:
  TXMLAttribute() = default;
  TXMLAttribute(std::string name, std::string data) : AttributeName(std::move(name)), AttributeData(std::move(data)) {}
  std::string AttributeName;
  std::string AttributeData;  // the value as text (not escaped)
  // True for the attributes that carry a type for encoded (SOAP) readers.
  bool IsEncodingAttr() const { return AttributeName.find("xsi:type") != std::string::npos; }
};

class TXMLTextSerializer;

class TXMLAttributes : public TSerializable {
  QUARN_CLASS(TXMLAttributes, TSerializable)
 public:
  std::vector<TXMLAttribute> Items;

  int Count() const { return static_cast<int>(Items.size()); }
  // Replaces every attribute by those of attribute text: words separated by blanks, each
  // cut at its first "=" into name and value; a value enclosed in double quotes loses
  // them. Values in such text cannot contain blanks.
  void SetValue(std::string_view attributeText);
  // Appends the attributes of attribute text (the rules of SetValue).
  void AddFromText(std::string_view attributeText);

  // Writes the attributes into a text serializer after an element's start tag: attributes
  // holding "xsi:type" only when the serializer is Encoded; one line for all when their
  // lengths stay within 80 characters, otherwise the first on the tag's line and each
  // other on a line of its own at the serializer's indent.
  void Serialize(TSerializer& serializer) override;
  // Replaces the attributes by those read from a token reader, up to ">" or "/>".
  void DeSerialize(TSerializer& serializer) override;
};

// ---------------------------------------------------------------------------------------
// Elements.

enum class TXMLNodeKind : uint8_t { nkElement, nkCData, nkComment };

class TXMLElement;
struct TXMLMemberWalk;
struct TXMLWriter;
using TXMLElementList = std::vector<std::unique_ptr<TXMLElement>>;

class TXMLElement : public TSerializer {
  QUARN_CLASS(TXMLElement, TSerializer)
 public:
  // The first blank-delimited word of `nameAndAttributes` is the element name; the rest
  // is attribute text (see TXMLAttributes::SetValue).
  explicit TXMLElement(std::string_view nameAndAttributes = {}, TXMLElement* aParent = nullptr,
                       std::string_view aData = {});
  ~TXMLElement() override;

  // Elements are made and destroyed by the ten thousand: those of this class's size come
  // from a pool of blocks (base/BlockPool.h), larger descendants from the heap.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size) noexcept;

  // Names and texts are mostly short (member names, GUIDs, dates, numbers): kept inside the
  // element, they cost no allocation of their own.
  TInlineText<32> ElementName;  // the qualified name as written ("SOAP-ENV:Body")
  TInlineText<48> ElementData;  // the element's text, unescaped
  TXMLElement* Parent = nullptr;
  bool IsPolymorphic = false;  // holds a polymorphic value: its xsi:type is written

  TXMLNodeKind NodeKind() const { return FNodeKind; }
  std::string_view Getproperty_ElementData() const { return ElementData; }
  void Setproperty_ElementData(std::string_view data) { ElementData = data; }
  // ElementName without its prefix.
  std::string ShortName() const;

  // Children. Lookup by name: only the part of `name` before its first blank counts; a
  // name holding ":" matches the element name exactly, any other name matches the element
  // name without its prefix; case-sensitive; first match in document order; an empty name
  // matches nothing.
  //
  // An element with more than cChildIndexThreshold children answers lookups from an index
  // of its children's names, made at the first lookup (also on a const element: several
  // threads may read one tree at the same time) and kept up to date by the element's own
  // methods that add, delete or parse children. A child renamed by assigning its
  // ElementName directly is not seen by that index: rename children through
  // RenameChild, or assign before the child is added.
  static constexpr size_t cChildIndexThreshold = 32;
  TXMLElement* AddChild(std::string_view nameAndAttributes, std::string_view data = {});
  TXMLElement* AddCDataSection(std::string_view data);
  TXMLElement* AddCommentSection(std::string_view data);
  // Takes `child` as the last child node.
  TXMLElement* AppendChild(std::unique_ptr<TXMLElement> child);
  // Destroys the child node at `index` (nothing for an index out of range).
  void DeleteChild(int index);
  // Gives the child node at `index` the name `name` (nothing for an index out of range).
  void RenameChild(int index, std::string_view name);
  TXMLElement* GetProperty_Children(std::string_view name) const;
  TXMLElement* Children(std::string_view name) const { return GetProperty_Children(name); }
  TXMLElement* GetProperty_ChildIndexed(std::string_view name, int index) const;
  int ChildCountByName(std::string_view name) const;
  std::string GetProperty_ChildData(std::string_view name) const;
  std::string ChildData(std::string_view name) const { return GetProperty_ChildData(name); }
  void SetProperty_ChildData(std::string_view name, std::string_view data);
  int ChildCount() const { return static_cast<int>(fChildren.size()); }
  TXMLElement* GetProperty_ChildrenByIndex(int index) const;
  TXMLElement* ChildByIndex(int index) const { return GetProperty_ChildrenByIndex(index); }
  const TXMLElementList& Nodes() const { return fChildren; }

  // Attributes.
  int AttributesCount() const { return fAttributes ? fAttributes->Count() : 0; }
  TXMLAttribute* GetProperty_AttributeByIndex(int index) const;
  TXMLAttribute* GetProperty_AttributeByName(std::string_view name) const;
  std::string GetProperty_Attribute(std::string_view name) const;
  std::string Attribute(std::string_view name) const { return GetProperty_Attribute(name); }
  void SetProperty_Attribute(std::string_view name, std::string data);
  // The attribute list (created when first asked for).
  TXMLAttributes& Attributes();

  // The element and its subtree as XML text, lines ended with CR LF.
  std::string Getproperty_Value();
  std::string Value() { return Getproperty_Value(); }
  // Parses XML text into this element (a leading byte-order mark is skipped). Raises
  // EXMLParseError on malformed text, also on empty text.
  void Setproperty_Value(std::string_view text);
  void SetValue(std::string_view text) { Setproperty_Value(text); }

  // Destroys every child node and attribute; ElementName and ElementData stay.
  virtual void Clear();

  // `name` carrying the xsi:type of the registered external name of `obj`'s class, or
  // `name` unchanged when the class is not registered.
  static std::string GetInstanceName(const std::string& name, const TSerializable* obj);
  // The class named by this element's "xsi:type" (prefix ignored) when it is registered
  // and is `baseClass` or a descendant of it; `baseClass` otherwise.
  TSerializableClass GetObjectClass(TSerializableClass baseClass) const;
  TSerializableClass GetChildObjectClass(std::string_view name, TSerializableClass baseClass) const;

  // Writes this node as XML text into a text serializer (other serializers: nothing).
  void Serialize(TSerializer& serializer) override;
  // Parses this element from a token reader (TXMLTextSerializer).
  void DeSerialize(TSerializer& serializer) override;
  std::string TagName() const override { return ShortName(); }

  // The element form of values: "_listitem_" names the element itself.
  bool ChildExist(const std::string& name) override;
  void ReadString(const std::string& name, std::string& s) override;
  void WriteString(const std::string& name, const std::string& s) override;
  bool ReadText(const std::string& name, std::string_view& text) override;
  void ReadObject(const std::string& name, TSerializable* obj) override;
  void WriteObject(const std::string& name, TSerializable* obj) override;
  std::unique_ptr<TSerializable> ReadPolyObject(const std::string& name, TSerializableClass baseClass) override;
  void WritePolyObject(const std::string& name, TSerializable* obj) override;
  void WriteEncodedArray(const std::string& name, TAbstractList* list) override;
  void ReadEncodedArray(const std::string& name, TAbstractList* list) override;
  void ReadList(const std::string& name, TAbstractList* list) override;
  void WriteList(const std::string& name, TAbstractList* list) override;
  void ReadPolyList(const std::string& name, TAbstractList* list) override;
  void WritePolyList(const std::string& name, TAbstractList* list) override;
  void ReadStrings(const std::string& name, TStringList& s) override;
  void WriteStrings(const std::string& name, const TStringList& s) override;
  void WriteEncodedStrings(const std::string& name, const TStringList& s) override;
  void ReadEncodedStrings(const std::string& name, TStringList& s) override;
  void ReadNames(TStringList& names) override;
  void ReadNamesAndValues(TStringList& strings) override;

  // The member walks of objects written into and read from this element. While a walk
  // of a class whose member names are plain and distinct goes on, the lookups of the
  // current member's name start after the children that earlier members' names matched:
  // a record read in the order it was written, or written into an empty element, costs
  // one step per member instead of a scan. The children found are those a scan from the
  // first child finds (as with the index of names, a child renamed by assigning its
  // ElementName directly during a walk is not seen: rename through RenameChild).
  void SerializeMembers(TSerializable& obj) override;
  void DeSerializeMembers(TSerializable& obj) override;

 protected:
  TXMLElement(TXMLNodeKind kind, TXMLElement* aParent, std::string_view aData);
  // An element without attributes, its name and text given whole (the parser's).
  TXMLElement(TXMLElement* aParent, std::string_view name, std::string_view data);
  // The text layout of this node.
  virtual void WriteNode(TXMLWriter& w);
  void WriteElement(TXMLWriter& w);
  // The element parser; `depth` counts the enclosing elements.
  void ParseElement(TXMLTextSerializer& reader, int depth);
  // Drops the index of the children's names; descendants that change fChildren themselves
  // call it.
  void DropChildIndex() noexcept {
    if (fIndex.load(std::memory_order_relaxed)) DeleteChildIndex();
  }

  std::unique_ptr<TXMLAttributes> fAttributes;
  TXMLElementList fChildren;

 private:
  struct TChildIndex;
  void DeleteChildIndex() noexcept;
  // Takes `child` as the last child node, keeping the index of names.
  TXMLElement* Adopt(std::unique_ptr<TXMLElement> child);
  // The index of the children's names when there is a valid one to use (made when
  // missing), nullptr when the children are to be scanned. Only for elements with more
  // than cChildIndexThreshold children.
  const TChildIndex* ChildIndex() const;
  // Appends the children from `parsed[mark]` on (the parser's list of children read) and
  // removes them there.
  void TakeParsedChildren(TXMLElementList& parsed, size_t mark);
  size_t ScanStart(std::string_view key, bool qualified) const;
  // Where a scan for `key` starts: no child before that position matches it. `walk` is
  // set to the member walk that gave the position, nullptr when none did.
  size_t FirstCandidate(std::string_view key, bool qualified, TXMLMemberWalk*& walk) const;
  // The member walk over this element on this thread whose current member is `key`.
  TXMLMemberWalk* MemberWalkFor(std::string_view key) const;
  // A read walk's current member matched the child at `pos`.
  void NoteMemberMatch(TXMLMemberWalk* walk, size_t pos) const;
  // The walks over this element on this thread stop helping the lookups (children were
  // removed or renamed).
  void EndMemberWalks() const;
  // Destroys the children, first to last.
  void DestroyChildren() noexcept;
  TXMLElement* NewChild(std::string_view nameAndAttributes);
  // The matches of `name` among the children, in order.
  void CollectChildren(std::string_view name, std::vector<TXMLElement*>& out) const;
  // Destroys the children matching `name` after the first `keep` of them.
  void DeleteSurplusChildren(std::string_view name, size_t keep);

  TXMLNodeKind FNodeKind = TXMLNodeKind::nkElement;
  mutable std::atomic<TChildIndex*> fIndex{nullptr};  // owned; see ChildIndex
};

// A CDATA section: the content is in ElementData; the name is empty.
class TXMLCDataSection : public TXMLElement {
  QUARN_CLASS(TXMLCDataSection, TXMLElement)
 public:
  explicit TXMLCDataSection(TXMLElement* aParent = nullptr, std::string_view aData = {});
  // Set: the content is written without the markers and without indentation, and the
  // last line is not ended.
  bool SerializeContent = false;
  void DeSerialize(TSerializer& serializer) override {}

 protected:
  void WriteNode(TXMLWriter& w) override;
};

// A comment: the content is in ElementData; the name is empty.
class TXmlCommentSection : public TXMLElement {
  QUARN_CLASS(TXmlCommentSection, TXMLElement)
 public:
  explicit TXmlCommentSection(TXMLElement* aParent = nullptr, std::string_view aData = {});
  void DeSerialize(TSerializer& serializer) override {}

 protected:
  void WriteNode(TXMLWriter& w) override;
};

// The root element of a document, with the comments that precede it and its encoding.
class TXMLDocument : public TXMLElement {
  QUARN_CLASS(TXMLDocument, TXMLElement)
 public:
  // The root element `name`, with the xmlns:xsd and xmlns:xsi attributes; Charset "utf-8".
  explicit TXMLDocument(std::string_view name = {});

  std::vector<std::unique_ptr<TXmlCommentSection>> FComments;
  const std::string& Charset() const { return FCharset; }
  void SetCharset(std::string charset) { FCharset = std::move(charset); }

  // The declaration line, the leading comments, then the root element.
  void Serialize(TSerializer& serializer) override;
  // Reads the declaration (its encoding becomes Charset), the comments before the root
  // element, and the root element, whose name and attributes the document takes.
  void DeSerialize(TSerializer& serializer) override;
  void Clear() override;

 private:
  std::string FCharset = "utf-8";
};

// A value that is a fragment of arbitrary XML.
class TXMLVariantSchema : public TSerializable {
  QUARN_CLASS(TXMLVariantSchema, TSerializable)
 public:
  // Public for the member table (copies); assign through SetXMLString.
  std::string FXMLString;

  const std::string& XMLString() const { return FXMLString; }
  // A different text replaces the stored one and drops the parsed tree.
  void SetXMLString(std::string text);
  // The parsed tree of XMLString, parsed when first asked for; nullptr for an empty text.
  // Raises EXMLParseError for malformed text.
  TXMLElement* XMLElement();
  // A new empty element to parse into.
  virtual std::unique_ptr<TXMLElement> CreateXMLElement();

  // Writes the tree through a text serializer (into an element form: nothing).
  void Serialize(TSerializer& serializer) override;
  // From an element form: that element's XML text becomes XMLString.
  void DeSerialize(TSerializer& serializer) override;

 private:
  std::unique_ptr<TXMLElement> FXMLElement;
};

// ---------------------------------------------------------------------------------------
// Text serializer and token readers.

enum class TXMLTokenKind : uint8_t {
  tkNone,       // no token read yet
  tkLT,         // "<"
  tkLTSlash,    // "</"
  tkGT,         // ">"
  tkSlashGT,    // "/>"
  tkEquals,     // "="
  tkPIStart,    // "<?"
  tkPIEnd,      // "?>"
  tkName,       // a letter or "_", then letters, digits, "_", "-", "." and ":"
  tkValue,      // a quoted value (quotes included) or an unquoted value
  tkText,       // a run of text between tags
  tkComment,    // a whole comment, markers included
  tkCData,      // a whole CDATA section, markers included
  tkOther,      // any other single character inside a tag
  tkEOF,        // the end of the source: the character with code 26
};

// The scanner under the token readers. It works on the whole source text and keeps the
// start offsets of its lines (split at CR, LF or CR LF) for messages. Tokens are views
// of the source, except tokens spanning lines, whose line breaks read as CR LF.
class TXMLTokenizer {
 public:
  void Reset(const char* text, size_t length);
  void Next();

  TXMLTokenKind Kind() const { return FKind; }
  std::string_view Token() const {
    return FOwned ? std::string_view(FBuffer) : std::string_view(FText + FTokStart, FTokEnd - FTokStart);
  }
  // The token as it stands in the source.
  std::string_view Raw() const { return std::string_view(FText + FTokStart, FTokEnd - FTokStart); }
  bool AtEOF() const { return FKind == TXMLTokenKind::tkEOF; }

  // Zero-based number and text of the line of the current token.
  int CurrentLine();
  std::string LineText(int line);
  // True when every token has been read.
  bool Exhausted() const { return FPos >= FLength; }
  // Texts, values, comments and CDATA sections read as they stand, their line breaks too
  // (for a walk that reads few of them): Token() is then Raw().
  void SetRawTexts(bool ARaw) { FRawTexts = ARaw; }

  // With the current token "<" of a start tag: reads a whole element of the plain form
  // `<name>text</name>` or `<name />` (no attributes, no markup inside, the text on one
  // line) and answers true with its name and its text as they stand in the source (a view
  // of it, not unescaped); the current token is then the one after the element. Any other
  // form, also a malformed one, answers false and reads nothing: the general parser takes
  // it. Either way the same element results.
  // `escaped` tells a text holding "&" (to be unescaped). The text of `<name />` is a view
  // of no characters anywhere (its data() is null), that of `<name></name>` one in the source.
  bool ReadPlainElement(std::string_view& name, std::string_view& text, bool& escaped);

 private:
  void NextInTag();
  // The next token outside tags, from `pos` on.
  void NextInContentFrom(size_t pos);
  void SetToken(TXMLTokenKind kind, size_t start, size_t end) {
    FKind = kind;
    FTokStart = start;
    FTokEnd = end;
    FOwned = false;
  }
  // A text, value, comment or CDATA token: its line breaks read as CR LF.
  void SetTextToken(TXMLTokenKind kind, size_t start, size_t end);
  void BuildLineStarts();

  const char* FText = "";
  size_t FLength = 0;
  size_t FPos = 0;
  size_t FTokStart = 0;
  size_t FTokEnd = 0;
  TXMLTokenKind FKind = TXMLTokenKind::tkNone;
  bool FInTag = false;
  bool FOwned = false;
  bool FRawTexts = false;
  std::string FBuffer;  // a token whose line breaks were rewritten
  std::vector<size_t> FLineStarts;  // built when first needed
};

class TXMLTextSerializer : public TSerializer {
  QUARN_CLASS(TXMLTextSerializer, TSerializer)
 public:
  TXMLTextSerializer() = default;
  ~TXMLTextSerializer() override;

  std::string OutBuf;  // text of the current output line not yet written

  // Output: Put appends to the current line, PutLn appends and ends it (PutLine), Flush
  // writes a partial line (Write).
  void Put(const std::string& s) final { OutBuf += s; }
  void PutLn(const std::string& s) final;
  void Flush() override;
  void PutView(std::string_view s) { OutBuf.append(s); }
  void PutLnView(std::string_view s);

  // Tokens.
  void GetToken(std::string& token) override;
  void Get(std::string& s) override;
  void GetLn(std::string& s) override;
  void Peek(std::string& s) override;
  // Raises EXMLParseError with "XML Parse error ( <msg> ) in line : <n>:" CR LF
  // "<<" <line> ">>", after sending it to the debug output.
  void ParseError(const std::string& msg) override;
  [[noreturn]] void RaiseParseError(std::string_view msg);

  void NextToken() { FParser.Next(); }
  bool HasToken() const { return FParser.Kind() != TXMLTokenKind::tkNone; }
  std::string_view TokenView() const { return FParser.Token(); }
  TXMLTokenKind TokenKind() const { return FParser.Kind(); }
  bool AtEOF() const { return FParser.AtEOF(); }
  // The current token is `s`: read the next one; otherwise "Expected : <s>".
  void CheckToken(std::string_view s);
  // Skips processing instructions and comments.
  void SkipXMLExtraneous();
  // See TXMLTokenizer::ReadPlainElement.
  bool ReadPlainElement(std::string_view& name, std::string_view& text, bool& escaped) {
    return FParser.Kind() == TXMLTokenKind::tkLT && FParser.ReadPlainElement(name, text, escaped);
  }

  // Streaming write of values.
  void WriteString(const std::string& name, const std::string& s) override;
  void WriteObject(const std::string& name, TSerializable* obj) override;
  void WriteList(const std::string& name, TAbstractList* list) override;
  void WriteStrings(const std::string& name, const TStringList& s) override;
  void BeginWriteObject(const std::string& name);
  void EndWriteObject(const std::string& name);

  // Streaming read of values, in the order in which they were written.
  void ReadString(const std::string& name, std::string& s) override;
  void ReadObject(const std::string& name, TSerializable* obj) override;
  // False when the element was self-closed (it has no content and no end tag).
  bool BeginReadObject(const std::string& name);
  void EndReadObject(const std::string& name);

 protected:
  // Makes `text` the source of the scanner and restarts it (the text must stay alive
  // and in place).
  void SetSource(std::string_view text);
  void WriteIndent();

  TXMLTokenizer FParser;
};

// Writes lines into a string (Buffer), each ended with CR LF.
class TXMLStringSerializer : public TXMLTextSerializer {
  QUARN_CLASS(TXMLStringSerializer, TXMLTextSerializer)
 public:
  TXMLStringSerializer() = default;
  ~TXMLStringSerializer() override;
  const std::string& Buffer() const { return FBuffer; }
  // Moves the buffer out (the serializer keeps an empty one).
  std::string TakeBuffer();
  // Room for `length` characters of output.
  void Reserve(size_t length) { FBuffer.reserve(length); }
  bool PutLine(const std::string& s) override;
  bool Write(const std::string& s) override;

 private:
  friend struct TXMLWriter;
  std::string* BeginDirect();
  void DirectEndLine();
  void EndDirect();

  std::string FBuffer;
  int FDirect = 0;         // element writers writing straight into FBuffer
  size_t FLineStart = 0;   // where their current line starts in FBuffer
};

// Sends each line to the debug output.
class TXMLDebug : public TXMLTextSerializer {
  QUARN_CLASS(TXMLDebug, TXMLTextSerializer)
 public:
  TXMLDebug() = default;
  ~TXMLDebug() override;
  bool PutLine(const std::string& s) override;
  bool Write(const std::string& s) override;
};

// Reads tokens from XML text or from a stream.
class TXMLTextStreamReader : public TXMLTextSerializer {
  QUARN_CLASS(TXMLTextStreamReader, TXMLTextSerializer)
 public:
  TXMLTextStreamReader() = default;
  // `text` is XML text itself, not a file name.
  explicit TXMLTextStreamReader(std::string text);
  // The text from the stream's position to its end.
  explicit TXMLTextStreamReader(TStream& stream);
  // The source line of the current token; true when the source is exhausted.
  bool GetLine(std::string& s) override;

 protected:
  void SetText(std::string text);
  std::string FText;
};

// The length of the byte-order mark at the start of `text` (EF BB BF; FF FE 00 00;
// 00 00 FE FF; FF FE; FE FF), 0 when there is none.
size_t ByteOrderMarkLength(std::string_view text);

// ---------------------------------------------------------------------------------------
// Development monitor.

// Each line of the document's XML text goes to the debug output.
void DumpXML(TXMLElement& doc);
// `msg` cut to cMaxDebugOutSize characters with "<!-- Message Too Large --!>" appended
// when it is longer; unchanged otherwise.
std::string LimitDebugMessage(std::string_view msg);
// Sends LimitDebugMessage(msg) to the debug output.
void DebugOutExt(std::string_view msg);
// Sends "XML~$!@$^" + request + "@@@@" + reply to the monitor.
void AddToDebug_XML(std::string_view request, std::string_view reply);
void AddToDebug_XML(TXMLElement* request, TXMLElement* reply);

}  // namespace quarn
