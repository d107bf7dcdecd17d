// JSON values, their text form, and the JSON form of serialisable objects.
#include "base/pvx_json.h"

#include <rapidjson/error/en.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "base/Classes.h"
#include "base/CoreHelpers.h"
#include "base/JSONScan.h"
#include "base/ParseBudget.h"
#include "base/SystemSerialiser.h"
#include "base/TextForms.h"
#include "base/TypedList.h"
#include "base/pvx_json_reader.h"

namespace quarn {

namespace {

[[noreturn]] void RaiseInvalidCast() { throw EInvalidCast("Invalid class typecast"); }

[[noreturn]] void RaiseCastError(const char* from, const char* to) {
  throw EVariantTypeCastError(Format("Could not convert variant of type (%s) into type (%s)", from, to));
}

[[noreturn]] void RaiseOverflow(const char* from, const char* to) {
  throw EVariantOverflowError(Format("Overflow while converting variant of type (%s) into type (%s)", from, to));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Documents.

namespace {

// Every block a document frees begins with this header; so does the block of a value
// made by new, which a document links in when it takes the value over.
struct TBlock {
  TBlock* Next;
  size_t Reserved;  // keeps what follows at 16 bytes
};

// The first block of a document made on demand, and the largest block it cuts its
// memory from; a request of half a block or more gets a block of its own.
constexpr size_t kFirstPayload = 1024;
constexpr size_t kLargestPayload = size_t(64) << 10;
constexpr size_t kSmallestPayload = 256;

void* AllocateBlockMemory(size_t size) {
  void* p = std::malloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}

[[noreturn]] void RaiseTooLong() { throw std::length_error("JSON container too long"); }

[[noreturn]] void RaiseIndex(const char* what, int index) {
  throw std::out_of_range(std::string(what) + ": index " + std::to_string(index) + " out of range");
}

}  // namespace

// A document cuts values, texts and container arrays from blocks, in order; nothing is
// freed alone, everything goes with the document. A document that another takes over
// (with the value it held) hands it its blocks and from then on forwards to it: the
// values of the taken tree still point at it, and allocate in the new owner.
class TJSONDocument {
 public:
  // A document whose first block has room for `payload` bytes.
  static TJSONDocument* Create(size_t payload) {
    const size_t size = sizeof(TBlock) + sizeof(TJSONDocument) + payload;
    auto* block = static_cast<TBlock*>(AllocateBlockMemory(size));
    block->Next = nullptr;
    auto* doc = ::new (block + 1) TJSONDocument();
    doc->FHead = doc->FTail = block;
    doc->FCursor = reinterpret_cast<char*>(doc + 1);
    doc->FEnd = reinterpret_cast<char*>(block) + size;
    doc->FNextPayload = std::clamp(payload * 2, kSmallestPayload, kLargestPayload);
    doc->FBytes = payload;
    return doc;
  }

  // Frees every block, the document's own header included.
  static void Destroy(TJSONDocument* doc) noexcept {
    TBlock* block = doc->FHead;
    while (block) {
      TBlock* next = block->Next;
      std::free(block);
      block = next;
    }
  }

  // The document that holds this one's memory now.
  TJSONDocument* Live() {
    TJSONDocument* d = this;
    while (d->FForward) d = d->FForward;
    return d;
  }

  // Memory for a value or an array (8-byte aligned).
  void* Allocate(size_t n) {
    char* p = FCursor + (-reinterpret_cast<uintptr_t>(FCursor) & 7);
    if (p <= FEnd && static_cast<size_t>(FEnd - p) >= n) {
      FCursor = p + n;
      return p;
    }
    return AllocateSlow(n);
  }

  // The bytes of the blocks this document cut its memory from, those of the documents it
  // took over included.
  size_t Bytes() const { return FBytes; }

  // A copy of `s` in this document.
  TJSONText Text(std::string_view s) {
    if (s.empty()) return TJSONText();
    char* p;
    if (static_cast<size_t>(FEnd - FCursor) >= s.size()) {
      p = FCursor;
      FCursor += s.size();
    } else {
      p = static_cast<char*>(AllocateSlow(s.size()));
    }
    std::memcpy(p, s.data(), s.size());
    return TJSONText(std::string_view(p, s.size()));
  }

  // Bytes already in this document, as one of its texts.
  static TJSONText View(std::string_view s) { return s.empty() ? TJSONText() : TJSONText(s); }

  // An array of `newCount` elements holding the `count` first of `old`: extended where it
  // stands when it is the last thing cut from the current block and there is room.
  template <class T>
  T* Grow(T* old, uint32_t count, size_t newCount) {
    char* const end = reinterpret_cast<char*>(old + count);
    const size_t newBytes = newCount * sizeof(T);
    if (old && end == FCursor && static_cast<size_t>(FEnd - reinterpret_cast<char*>(old)) >= newBytes) {
      FCursor = reinterpret_cast<char*>(old) + newBytes;
      return old;
    }
    T* p = static_cast<T*>(Allocate(newBytes));
    if (count) std::memcpy(static_cast<void*>(p), old, count * sizeof(T));
    return p;
  }

  template <class T, class... A>
  T* New(A&&... a) {
    return ::new (Allocate(sizeof(T))) T(this, std::forward<A>(a)...);
  }

  // A new value that starts a document of its own; deleting it frees the document.
  template <class T>
  static T* NewRoot(size_t payload = kFirstPayload) {
    TJSONDocument* doc = Create(sizeof(T) + payload);
    T* v = doc->New<T>();  // fits the first block
    v->FStorage = TJSONValue::kDocRoot;
    return v;
  }

  // The memory of the tree that `v` starts, when it owns its document (0 for a value
  // inside another's tree, whose document holds more than its tree).
  static size_t TreeBytes(const TJSONValue& v) {
    if (v.FStorage == TJSONValue::kInDocument || !v.FDoc) return 0;
    return v.FDoc->Live()->FBytes;
  }

  // `v`, made in this document, becomes the value that owns it.
  static void MakeRoot(TJSONValue* v) { v->FStorage = TJSONValue::kDocRoot; }

  // Takes `v` over, a value that starts a tree of its own (held by a std::unique_ptr):
  // its memory joins this document, which frees it; `v` and its tree stay where they are.
  TJSONValue* Adopt(TJSONValue* v) noexcept {
    switch (v->FStorage) {
      case TJSONValue::kOwn:
        // Made by new: its own block, and the document it may have made.
        Link(reinterpret_cast<TBlock*>(v) - 1);
        if (v->FDoc) Splice(v->FDoc);
        break;
      case TJSONValue::kDocRoot: Splice(v->FDoc); break;
      case TJSONValue::kInDocument: break;  // no std::unique_ptr holds one
    }
    v->FDoc = this;
    v->FStorage = TJSONValue::kInDocument;
    return v;
  }

  // A deep copy of `v` in this document.
  TJSONValue* Copy(const TJSONValue& v) {
    switch (v.Kind()) {
      case TJSONKind::jsNull: return New<TJSONNull>();
      case TJSONKind::jsBoolean: return New<TJSONBoolean>(static_cast<const TJSONBoolean&>(v).Value);
      case TJSONKind::jsNumber: {
        const auto& n = static_cast<const TJSONNumber&>(v);
        return n.IsInteger ? New<TJSONNumber>(n.IntValue) : New<TJSONNumber>(n.Value);
      }
      case TJSONKind::jsString: return New<TJSONString>(Text(static_cast<const TJSONString&>(v).Value));
      case TJSONKind::jsList: {
        const auto& list = static_cast<const TJSONList&>(v);
        auto* items = static_cast<TJSONChild*>(Allocate(list.FCount * sizeof(TJSONChild)));
        for (uint32_t i = 0; i < list.FCount; ++i) items[i].FValue = Copy(*list.FItems[i]);
        return New<TJSONList>(list.FCount ? items : nullptr, list.FCount);
      }
      case TJSONKind::jsObject: {
        const auto& obj = static_cast<const TJSONObject&>(v);
        auto* members = static_cast<TJSONMember*>(Allocate(obj.FCount * sizeof(TJSONMember)));
        for (uint32_t i = 0; i < obj.FCount; ++i) {
          members[i].Name = Text(obj.FMembers[i].Name);
          members[i].Value.FValue = Copy(*obj.FMembers[i].Value);
        }
        return New<TJSONObject>(obj.FCount ? members : nullptr, obj.FCount);
      }
    }
    return New<TJSONNull>();
  }

  // For the parser: entries of containers still open, and the containers made from them.
  static TJSONMember Entry(TJSONText name, TJSONValue* v) {
    TJSONMember m;
    m.Name = name;
    m.Value.FValue = v;
    return m;
  }
  static void SetEntryValue(TJSONMember& m, TJSONValue* v) { m.Value.FValue = v; }
  TJSONObject* NewObject(const TJSONMember* entries, size_t count) {
    if (count == 0) return New<TJSONObject>();
    auto* members = static_cast<TJSONMember*>(Allocate(count * sizeof(TJSONMember)));
    std::memcpy(static_cast<void*>(members), entries, count * sizeof(TJSONMember));
    return New<TJSONObject>(members, static_cast<uint32_t>(count));
  }
  TJSONList* NewList(const TJSONMember* entries, size_t count) {
    if (count == 0) return New<TJSONList>();
    auto* items = static_cast<TJSONChild*>(Allocate(count * sizeof(TJSONChild)));
    for (size_t i = 0; i < count; ++i) items[i] = entries[i].Value;
    return New<TJSONList>(items, static_cast<uint32_t>(count));
  }

 private:
  TJSONDocument() = default;

  void Link(TBlock* block) noexcept {
    block->Next = nullptr;
    FTail->Next = block;
    FTail = block;
  }

  // Takes the blocks of `other` over; `other` forwards here from now on.
  void Splice(TJSONDocument* other) noexcept {
    FTail->Next = other->FHead;
    FTail = other->FTail;
    FBytes += other->FBytes;
    other->FForward = this;
  }

  void* AllocateSlow(size_t n) {
    if (n >= FNextPayload / 2) {
      // A block of its own; the current block goes on serving the small requests.
      auto* block = static_cast<TBlock*>(AllocateBlockMemory(sizeof(TBlock) + n));
      Link(block);
      FBytes += n;
      return block + 1;
    }
    auto* block = static_cast<TBlock*>(AllocateBlockMemory(sizeof(TBlock) + FNextPayload));
    Link(block);
    FBytes += FNextPayload;
    FCursor = reinterpret_cast<char*>(block + 1);
    FEnd = FCursor + FNextPayload;
    FNextPayload = std::min(FNextPayload * 2, kLargestPayload);
    void* p = FCursor;
    FCursor += n;
    return p;
  }

  TBlock* FHead = nullptr;  // the block holding this header
  TBlock* FTail = nullptr;
  char* FCursor = nullptr;
  char* FEnd = nullptr;
  size_t FNextPayload = 0;
  size_t FBytes = 0;
  TJSONDocument* FForward = nullptr;
  size_t FPad = 0;
};

static_assert(sizeof(TJSONDocument) % 16 == 0 && sizeof(TBlock) == 16);

// ---------------------------------------------------------------------------------------
// Values.

void* TJSONValue::operator new(size_t size) {
  auto* block = static_cast<TBlock*>(AllocateBlockMemory(sizeof(TBlock) + size));
  block->Next = nullptr;
  return block + 1;
}

void TJSONValue::operator delete(void* p, size_t) noexcept { std::free(static_cast<TBlock*>(p) - 1); }

void TJSONValue::operator delete(TJSONValue* p, std::destroying_delete_t) noexcept {
  const uint8_t storage = p->FStorage;
  TJSONDocument* const doc = p->FDoc;
  switch (p->FKind) {
    case TJSONKind::jsNull: static_cast<TJSONNull*>(p)->~TJSONNull(); break;
    case TJSONKind::jsBoolean: static_cast<TJSONBoolean*>(p)->~TJSONBoolean(); break;
    case TJSONKind::jsNumber: static_cast<TJSONNumber*>(p)->~TJSONNumber(); break;
    case TJSONKind::jsString: static_cast<TJSONString*>(p)->~TJSONString(); break;
    case TJSONKind::jsList: static_cast<TJSONList*>(p)->~TJSONList(); break;
    case TJSONKind::jsObject: static_cast<TJSONObject*>(p)->~TJSONObject(); break;
  }
  if (storage == kOwn)
    std::free(reinterpret_cast<TBlock*>(p) - 1);
  else if (storage == kDocRoot)
    TJSONDocument::Destroy(doc);
}

TJSONValue::~TJSONValue() {
  if (FStorage == kOwn && FDoc) TJSONDocument::Destroy(FDoc);
}

TJSONDocument& TJSONValue::Doc() {
  if (!FDoc)
    FDoc = TJSONDocument::Create(kFirstPayload);
  else
    FDoc = FDoc->Live();
  return *FDoc;
}

TJSONText TJSONValue::OwnText(std::string_view s) {
  if (s.empty()) return TJSONText();
  if (!FDoc) FDoc = TJSONDocument::Create(s.size());
  return Doc().Text(s);
}

TJSONList& TJSONValue::AsList() {
  if (FKind != TJSONKind::jsList) RaiseInvalidCast();
  return static_cast<TJSONList&>(*this);
}

const TJSONList& TJSONValue::AsList() const {
  if (FKind != TJSONKind::jsList) RaiseInvalidCast();
  return static_cast<const TJSONList&>(*this);
}

TJSONObject& TJSONValue::AsObject() {
  if (FKind != TJSONKind::jsObject) RaiseInvalidCast();
  return static_cast<TJSONObject&>(*this);
}

const TJSONObject& TJSONValue::AsObject() const {
  if (FKind != TJSONKind::jsObject) RaiseInvalidCast();
  return static_cast<const TJSONObject&>(*this);
}

std::unique_ptr<TJSONValue> TJSONValue::Clone() const {
  TJSONDocument* doc = TJSONDocument::Create(kFirstPayload);
  try {
    TJSONValue* copy = doc->Copy(*this);
    TJSONDocument::MakeRoot(copy);
    return std::unique_ptr<TJSONValue>(copy);
  } catch (...) {
    TJSONDocument::Destroy(doc);
    throw;
  }
}

// --- lists

namespace {

// The capacity after `capacity` when the container is full.
uint32_t NextCapacity(uint32_t capacity) {
  constexpr uint32_t cLimit = static_cast<uint32_t>(std::numeric_limits<int>::max());
  if (capacity >= cLimit) RaiseTooLong();
  return capacity == 0 ? 8 : static_cast<uint32_t>(std::min<uint64_t>(uint64_t(capacity) * 2, cLimit));
}

}  // namespace

TJSONValue* TJSONList::Child(int index) const {
  if (index < 0 || static_cast<uint32_t>(index) >= FCount) RaiseIndex("TJSONList.Child", index);
  return FItems[index].FValue;
}

void TJSONList::Reserve(int count) {
  if (count > 0 && static_cast<uint32_t>(count) > FCapacity) {
    FItems = Doc().Grow(FItems, FCount, static_cast<size_t>(count));
    FCapacity = static_cast<uint32_t>(count);
  }
}

TJSONDocument& TJSONList::Room() {
  if (FCount == FCapacity) Reserve(static_cast<int>(NextCapacity(FCapacity)));
  return Doc();
}

TJSONValue& TJSONList::Append(TJSONValue* v) {
  FItems[FCount++].FValue = v;
  return *v;
}

TJSONValue& TJSONList::Add(std::unique_ptr<TJSONValue> v) {
  TJSONDocument& doc = Room();
  return Append(v ? doc.Adopt(v.release()) : doc.New<TJSONNull>());
}

void TJSONList::AddString(std::string_view v) {
  TJSONDocument& doc = Room();
  Append(doc.New<TJSONString>(doc.Text(v)));
}

void TJSONList::AddInteger(long long v) { Append(Room().New<TJSONNumber>(v)); }
TJSONObject& TJSONList::AddObject() { return static_cast<TJSONObject&>(Append(Room().New<TJSONObject>())); }

// --- objects

TJSONText TJSONObject::NameOf(int index) const {
  if (index < 0 || static_cast<uint32_t>(index) >= FCount) RaiseIndex("TJSONObject.NameOf", index);
  return FMembers[index].Name;
}

TJSONValue* TJSONObject::FieldByIndex(int index) const {
  if (index < 0 || static_cast<uint32_t>(index) >= FCount) RaiseIndex("TJSONObject.FieldByIndex", index);
  return FMembers[index].Value.FValue;
}

TJSONValue* TJSONObject::Field(std::string_view name) const {
  for (uint32_t i = 0; i < FCount; ++i)
    if (FMembers[i].Name == name) return FMembers[i].Value.FValue;
  return nullptr;
}

TJSONValue* TJSONObject::FieldIgnoreCase(std::string_view name) const {
  for (uint32_t i = 0; i < FCount; ++i)
    if (SameText(FMembers[i].Name, name)) return FMembers[i].Value.FValue;
  return nullptr;
}

void TJSONObject::Reserve(int count) {
  if (count > 0 && static_cast<uint32_t>(count) > FCapacity) {
    FMembers = Doc().Grow(FMembers, FCount, static_cast<size_t>(count));
    FCapacity = static_cast<uint32_t>(count);
  }
}

TJSONDocument& TJSONObject::Room() {
  if (FCount == FCapacity) Reserve(static_cast<int>(NextCapacity(FCapacity)));
  return Doc();
}

TJSONValue& TJSONObject::Append(TJSONText name, TJSONValue* v) {
  TJSONMember& m = FMembers[FCount++];
  m.Name = name;
  m.Value.FValue = v;
  return *v;
}

// The name is copied before the array may move, and from wherever it lies (the name of
// one of this object's members included: texts never move).
TJSONValue& TJSONObject::Add(std::string_view name, std::unique_ptr<TJSONValue> v) {
  TJSONDocument& doc = Room();
  const TJSONText n = doc.Text(name);
  return Append(n, v ? doc.Adopt(v.release()) : doc.New<TJSONNull>());
}

void TJSONObject::AddString(std::string_view name, std::string_view v) {
  TJSONDocument& doc = Room();
  const TJSONText n = doc.Text(name);
  Append(n, doc.New<TJSONString>(doc.Text(v)));
}

void TJSONObject::AddInteger(std::string_view name, long long v) {
  TJSONDocument& doc = Room();
  const TJSONText n = doc.Text(name);
  Append(n, doc.New<TJSONNumber>(v));
}

void TJSONObject::AddNumber(std::string_view name, double v) {
  TJSONDocument& doc = Room();
  const TJSONText n = doc.Text(name);
  Append(n, doc.New<TJSONNumber>(v));
}

TJSONObject& TJSONObject::AddObject(std::string_view name) {
  TJSONDocument& doc = Room();
  const TJSONText n = doc.Text(name);
  return static_cast<TJSONObject&>(Append(n, doc.New<TJSONObject>()));
}

TJSONList& TJSONObject::AddList(std::string_view name) {
  TJSONDocument& doc = Room();
  const TJSONText n = doc.Text(name);
  return static_cast<TJSONList&>(Append(n, doc.New<TJSONList>()));
}

// ---------------------------------------------------------------------------------------
// Parsing: RapidJSON's SAX reader feeds a builder that makes the tree directly.

namespace {

bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }

// Whether a number whose value is beyond the range of a double is too large rather than
// too small: whether its first significant digit, once the exponent is applied, stands
// left of the decimal point. `text` is a valid JSON number.
bool BeyondLargestDouble(std::string_view text) {
  size_t i = text[0] == '-' ? 1 : 0;
  // The power of ten of the first significant digit, before the exponent.
  std::optional<long long> power;
  const size_t intStart = i;
  while (i < text.size() && IsDigitChar(text[i])) ++i;
  for (size_t k = intStart; k < i && !power; ++k)
    if (text[k] != '0') power = static_cast<long long>(i - k) - 1;
  if (i < text.size() && text[i] == '.')
    for (long long place = -1; ++i < text.size() && IsDigitChar(text[i]); --place)
      if (!power && text[i] != '0') power = place;
  if (!power) return false;  // zero
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool negative = text[i] == '-';
    if (text[i] == '-' || text[i] == '+') ++i;
    // An exponent this large decides alone; the digits after it do not matter.
    constexpr long long cBound = 1'000'000'000'000'000LL;
    for (; i < text.size() && exponent < cBound; ++i) exponent = exponent * 10 + (text[i] - '0');
    if (negative) exponent = -exponent;
  }
  return *power + exponent > 0;
}

// The number a valid JSON number text stands for. Integers that fit 64 bits stay integers;
// every other number is the double nearest to its text. A value too small for a double
// is zero of its sign; one too large for a double gives nullptr, so that every number
// read is one the writer writes as a number.
TJSONNumber* NumberFromText(TJSONDocument& doc, std::string_view text) {
  const char* first = text.data();
  const char* last = first + text.size();
  // A fraction or an exponent stops the integer short of the end.
  long long i;
  if (const auto [end, ec] = std::from_chars(first, last, i); ec == std::errc() && end == last)
    return doc.New<TJSONNumber>(i);
  double d;
  if (std::from_chars(first, last, d).ec == std::errc()) return doc.New<TJSONNumber>(d);
  if (BeyondLargestDouble(text)) return nullptr;
  return doc.New<TJSONNumber>(text[0] == '-' ? -0.0 : 0.0);
}

// The values of the open containers wait on one scratch stack and move into their
// container when it closes, so every object and list is made once at its final size.
// Strings and names are decoded where they stand in the document's copy of the text.
class TTreeBuilder {
 public:
  TTreeBuilder(TJSONDocument& doc, TParseBudget* budget) : FDoc(doc), FBudget(budget) {}
  TJSONValue* Root = nullptr;
  // The parse stopped because the budget was spent.
  bool OverBudget = false;

  bool Null() { return Put(FDoc.New<TJSONNull>()); }
  bool Bool(bool b) { return Put(FDoc.New<TJSONBoolean>(b)); }
  // Numbers arrive as their text (see kParseFlags); a number too large for a double ends
  // the parse.
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    TJSONNumber* n = NumberFromText(FDoc, std::string_view(s, len));
    return n && Put(n);
  }
  // Not called: every number comes through RawNumber.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    return Put(FDoc.New<TJSONString>(TJSONDocument::View(std::string_view(s, len))));
  }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    FKey = TJSONDocument::View(std::string_view(s, len));
    return true;
  }
  bool StartObject() { return OpenAs<true>(); }
  bool StartArray() { return OpenAs<false>(); }
  bool EndObject(rapidjson::SizeType) {
    const size_t start = FOpen.back();
    return Close(FDoc.NewObject(FScratch.data() + start, FScratch.size() - start));
  }
  bool EndArray(rapidjson::SizeType) {
    const size_t start = FOpen.back();
    return Close(FDoc.NewList(FScratch.data() + start, FScratch.size() - start));
  }

 private:
  bool InObject() const { return FOpenIsObject.back(); }

  // What a value costs at most: itself, its entry on the scratch stack and its entry in
  // its container.
  static constexpr uint64_t kValueCost =
      std::max({sizeof(TJSONNull), sizeof(TJSONBoolean), sizeof(TJSONNumber), sizeof(TJSONString), sizeof(TJSONList),
                sizeof(TJSONObject)}) +
      2 * sizeof(TJSONMember);

  bool Charge() {
    if (!FBudget || FBudget->TryCharge(kValueCost)) return true;
    OverBudget = true;
    return false;
  }

  bool Put(TJSONValue* v) {
    if (!Charge()) return false;
    if (FOpen.empty()) {
      Root = v;
      return true;
    }
    // In an object, Key() came just before.
    FScratch.push_back(TJSONDocument::Entry(InObject() ? FKey : TJSONText(), v));
    return true;
  }

  template <bool IsObject>
  bool OpenAs() {
    if (FOpen.size() >= cMaxJSONNestingDepth || !Charge()) return false;
    // The container's own entry in its parent, filled when it closes.
    if (!FOpen.empty()) FScratch.push_back(TJSONDocument::Entry(InObject() ? FKey : TJSONText(), nullptr));
    FOpen.push_back(FScratch.size());
    FOpenIsObject.push_back(IsObject);
    return true;
  }
  bool Close(TJSONValue* container) {
    FScratch.resize(FOpen.back());
    FOpen.pop_back();
    FOpenIsObject.pop_back();
    if (FOpen.empty())
      Root = container;
    else
      TJSONDocument::SetEntryValue(FScratch.back(), container);
    return true;
  }

  TJSONDocument& FDoc;
  TParseBudget* FBudget;
  std::vector<TJSONMember> FScratch;
  std::vector<size_t> FOpen;        // per open container: where its entries start in FScratch
  std::vector<bool> FOpenIsObject;  // per open container: object (true) or list
  TJSONText FKey;
};

// The reader and its flags are the walk's too (base/pvx_json_reader.h). Parsing in place (in
// a copy of the text) spares every string and number a copy onto the reader's stack.
constexpr unsigned kParseFlags = jsonreader::kReadFlags;

}  // namespace

std::unique_ptr<TJSONValue> JSON::ParseValue(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    text.remove_prefix(3);
  if (text.empty()) return nullptr;
  // The copy of the text and the tree are charged to the thread's parse budget, if any.
  TParseBudget* const budget = CurrentParseBudget();
  if (budget) budget->Charge(text.size() + 16);
  // The tree and a copy of the text share one document: the reader decodes strings and
  // names where they stand in the copy, and the values keep them there. The zero byte
  // that ends the copy ends the text as the end of `text` does (followed by fifteen more, so
  // that no read of sixteen bytes at once runs past the copy).
  struct TDiscard {
    void operator()(TJSONDocument* d) const noexcept { TJSONDocument::Destroy(d); }
  };
  std::unique_ptr<TJSONDocument, TDiscard> doc(
      TJSONDocument::Create(std::clamp(text.size() * 2 + 256, kFirstPayload, kLargestPayload)));
  constexpr size_t cReadAhead = 15;
  char* buffer = static_cast<char*>(doc->Allocate(text.size() + 1 + cReadAhead));
  std::memcpy(buffer, text.data(), text.size());
  std::memset(buffer + text.size(), 0, 1 + cReadAhead);
  jsonreader::TInsituStream stream(buffer, buffer + text.size());
  rapidjson::Reader reader;
  TTreeBuilder builder(*doc, budget);
  const rapidjson::ParseResult result = reader.Parse<kParseFlags>(stream, builder);
  if (builder.OverBudget) {
    doc.reset();
    budget->Refuse();
  }
  if (result.IsError() || !builder.Root) return nullptr;
  TJSONDocument::MakeRoot(builder.Root);
  doc.release();
  return std::unique_ptr<TJSONValue>(builder.Root);
}

std::unique_ptr<TJSONObject> JSON::Parse(std::string_view text) {
  std::unique_ptr<TJSONValue> value = ParseValue(text);
  if (!value) return nullptr;
  if (value->Kind() != TJSONKind::jsObject) RaiseInvalidCast();
  return std::unique_ptr<TJSONObject>(static_cast<TJSONObject*>(value.release()));
}

// ---------------------------------------------------------------------------------------
// Writing.

namespace {

void AppendInteger(std::string& out, long long v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(end - buf));
}

void WriteValue(std::string& out, const TJSONValue& v) {
  switch (v.Kind()) {
    case TJSONKind::jsNull: out += "null"; break;
    case TJSONKind::jsBoolean: out += static_cast<const TJSONBoolean&>(v).Value ? "true" : "false"; break;
    case TJSONKind::jsNumber: AppendJSONNumber(out, static_cast<const TJSONNumber&>(v)); break;
    case TJSONKind::jsString: AppendJSONString(out, static_cast<const TJSONString&>(v).Value); break;
    case TJSONKind::jsList: {
      out += '[';
      bool first = true;
      for (const TJSONChild& item : static_cast<const TJSONList&>(v).Items()) {
        if (!first) out += ',';
        first = false;
        WriteValue(out, *item);
      }
      out += ']';
      break;
    }
    case TJSONKind::jsObject: {
      out += '{';
      bool first = true;
      for (const auto& [name, value] : static_cast<const TJSONObject&>(v).Members()) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, name);
        out += ':';
        WriteValue(out, *value);
      }
      out += '}';
      break;
    }
  }
}

// Room for the text of a tree that starts at `value` and owns its memory: the size of that
// memory. The text takes fewer bytes than the tree: each member costs the tree its entry and
// its value (24 + 32 bytes) besides the texts both hold, and the text its quotes, colon and
// comma; only a text made mostly of six-byte escapes grows past the room. A value inside
// another's tree gets none (its document holds more than its tree).
size_t TextRoom(const TJSONValue& value) {
  constexpr size_t cLargestRoom = size_t(256) << 20;
  return std::min(TJSONDocument::TreeBytes(value), cLargestRoom);
}

}  // namespace

void AppendJSONNumber(std::string& out, const TJSONNumber& n) {
  if (n.IsInteger)
    AppendInteger(out, n.IntValue);
  else
    AppendJSONDouble(out, n.Value);
}

void AppendJSONDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
  } else if (std::fabs(v) < 1e15 && v == std::trunc(v)) {
    AppendInteger(out, static_cast<long long>(v));
  } else {
    out += FloatToXMLText(v);
  }
}

void TJSONTextWriter::Integer(long long v) {
  Separate();
  AppendInteger(FOut, v);
}

void TJSONTextWriter::Value(const TJSONValue& v) {
  Separate();
  WriteValue(FOut, v);
}

void TJSONTextWriter::Finish() {
  if (!FSink || FOut.empty()) return;
  FSink->WriteString(FOut);
  FOut.clear();
}

void JSON::Stringify(const TJSONValue& value, std::string& text) {
  text.clear();
  // The text of a page is written into room made once: growing it step by step copied
  // what was written at each step, into memory fresh from the system each time.
  const size_t room = std::max<size_t>(TextRoom(value), 256);
  if (text.capacity() < room) text.reserve(room);
  WriteValue(text, value);
}

std::string JSON::Stringify(const TJSONValue& value) {
  std::string text;
  Stringify(value, text);
  return text;
}

// ---------------------------------------------------------------------------------------
// JSON form of serialisable objects.

// Each starts a document of its own, its first block made for what goes in: about a
// member's name, entry, value and text for each member of an object; an element for each
// item of a list. The serialiser writes nested objects and lists straight into the
// container they go to, in its document.
namespace {

constexpr size_t kBytesPerMember = 48;

void AddJSONItems(TJSONList& json, TAbstractList* list) {
  if (!list) return;
  const int n = list->Count();
  json.Reserve(json.Count() + n);
  for (int i = 0; i < n; ++i) list->SerializeItemJSON(i, json);
}

}  // namespace

std::unique_ptr<TJSONObject> CreateJSONObject(TSerializable* obj) {
  const size_t members = obj ? obj->ClassInfo()->AllMembers().size() : 0;
  std::unique_ptr<TJSONObject> json(TJSONDocument::NewRoot<TJSONObject>(64 + members * kBytesPerMember));
  if (obj) obj->SerializeJSON(*json);
  return json;
}

std::unique_ptr<TJSONList> CreateJSONList(TAbstractList* list) {
  const size_t items = list ? static_cast<size_t>(std::max(list->Count(), 0)) : 0;
  std::unique_ptr<TJSONList> json(TJSONDocument::NewRoot<TJSONList>(64 + items * sizeof(TJSONChild)));
  AddJSONItems(*json, list);
  return json;
}

void WriteJSONObject(TJSONTextWriter& w, TSerializable* obj) {
  if (obj) {
    obj->WriteJSON(w);
  } else {
    w.BeginObject();
    w.EndObject();
  }
}

void WriteJSONList(TJSONTextWriter& w, TAbstractList* list) {
  w.BeginList();
  if (list)
    for (int i = 0, n = list->Count(); i < n; ++i) {
      list->WriteItemJSON(i, w);
      w.Spill();
    }
  w.EndList();
}

void AddJSONStrings(TJSONList& json, const TStringList& strings) {
  json.Reserve(json.Count() + strings.Count());
  for (const auto& item : strings) json.AddString(item.Text);
}

void AddJSONStrings(TJSONList& json, const StringList& strings) {
  json.Reserve(json.Count() + strings.Count());
  for (const std::string& s : strings) json.AddString(s);
}

std::unique_ptr<TJSONList> NewJSONStringList(size_t count) {
  return std::unique_ptr<TJSONList>(TJSONDocument::NewRoot<TJSONList>(64 + count * kBytesPerMember));
}

void ReadJSONList(const TJSONList& json, TAbstractList* list) {
  if (!list) return;
  list->Clear();
  list->Sent = true;
  for (const auto& item : json.Items()) {
    // Checked before the element is added, so a wrong element leaves no empty item.
    const TJSONObject& obj = item->AsObject();
    const int index = list->AddNewItem();
    list->DeSerializeItemJSON(index, &obj);
  }
}

void ReadJSONStrings(const TJSONList& json, TStringList* strings) {
  if (!strings) return;
  strings->Clear();
  for (const auto& item : json.Items()) {
    if (item->Kind() != TJSONKind::jsString) RaiseInvalidCast();
    strings->Add(static_cast<const TJSONString&>(*item).Value);
  }
}

void ReadJSONStrings(const TJSONList& json, StringList* strings) {
  if (!strings) return;
  strings->Clear();
  for (const auto& item : json.Items()) {
    if (item->Kind() != TJSONKind::jsString) RaiseInvalidCast();
    strings->Add(static_cast<const TJSONString&>(*item).Value);
  }
}

void ReadJSONObject(const TJSONObject& json, TSerializable* obj) {
  if (obj) obj->DeSerializeJSON(json);
}

std::string DateTimeToJSONString(TDateTime dt) { return DateTimeToXML(dt); }
std::string DateToJSONString(TDateTime dt) { return DateToXML(dt); }

// ---------------------------------------------------------------------------------------
// Member values.

namespace {

const TJSONString* AsString(const TJSONValue* v) {
  return v && v->Kind() == TJSONKind::jsString ? static_cast<const TJSONString*>(v) : nullptr;
}

const TJSONNumber* AsNumber(const TJSONValue* v) {
  return v && v->Kind() == TJSONKind::jsNumber ? static_cast<const TJSONNumber*>(v) : nullptr;
}

std::string NumberText(const TJSONNumber& n) {
  std::string out;
  AppendJSONNumber(out, n);
  return out;
}

// A whole number (rounded half to even) in [lo, hi], or the overflow error.
long long RoundNumber(const TJSONNumber& n, long long lo, long long hi, const char* to) {
  if (n.IsInteger) {
    if (n.IntValue < lo || n.IntValue > hi) RaiseOverflow("Int64", to);
    return n.IntValue;
  }
  const double r = std::nearbyint(n.Value);
  // lo is -2^31 or -2^63 and hi + 1 is 2^31 or 2^63: all exact as doubles.
  const double first = static_cast<double>(lo);
  const double past = static_cast<double>(hi) + 1.0;
  if (!(r >= first && r < past)) RaiseOverflow("Double", to);
  return static_cast<long long>(r);
}

}  // namespace

std::string JSONValueToString(const TJSONValue* v) {
  if (const TJSONString* s = AsString(v)) return s->Value;
  if (const TJSONNumber* n = AsNumber(v)) return NumberText(*n);
  return NilString;
}

int JSONValueToInteger(const TJSONValue* v) {
  if (const TJSONString* s = AsString(v)) {
    if (s->Value.empty()) return NilInteger;
    int result;
    if (!TryStrToInt(s->Value, result)) RaiseCastError("String", "Integer");
    return result;
  }
  if (const TJSONNumber* n = AsNumber(v))
    return static_cast<int>(RoundNumber(*n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), "Integer"));
  return NilInteger;
}

uint8_t JSONValueToBoolean(const TJSONValue* v) {
  if (!v) return NilBoolean;
  switch (v->Kind()) {
    case TJSONKind::jsBoolean: return static_cast<const TJSONBoolean*>(v)->Value ? 1 : 0;
    case TJSONKind::jsString: {
      const std::string& s = static_cast<const TJSONString*>(v)->Value;
      if (s.empty()) return NilBoolean;
      return s == "1" || SameText(s, "True") ? 1 : 0;
    }
    case TJSONKind::jsNumber: return static_cast<const TJSONNumber*>(v)->Value != 0 ? 1 : 0;
    default: return NilBoolean;
  }
}

TDateTime JSONStringToDateTime(const TJSONValue* v) {
  if (const TJSONString* s = AsString(v)) return s->Value.empty() ? 0 : XMLToDateTime(s->Value);
  if (const TJSONNumber* n = AsNumber(v)) return XMLToDateTime(NumberText(*n));
  return 0;
}

TDateTime JSONStringToDate(const TJSONValue* v) {
  if (const TJSONString* s = AsString(v)) return s->Value.empty() ? 0 : XMLToDate(s->Value);
  if (const TJSONNumber* n = AsNumber(v)) return XMLToDate(NumberText(*n));
  return 0;
}

long long JSONValueToInt64(const TJSONValue* v) {
  if (const TJSONString* s = AsString(v)) {
    if (s->Value.empty()) return 0;
    long long result;
    if (!TryStrToInt64(s->Value, result)) RaiseCastError("String", "Int64");
    return result;
  }
  if (const TJSONNumber* n = AsNumber(v))
    return RoundNumber(*n, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max(), "Int64");
  return 0;
}

double JSONValueToDouble(const TJSONValue* v) {
  if (const TJSONString* s = AsString(v)) {
    if (s->Value.empty()) return NilReal;
    double result;
    if (!TryStrToFloat(s->Value, result)) RaiseCastError("String", "Double");
    return result;
  }
  if (const TJSONNumber* n = AsNumber(v)) return n->IsInteger ? static_cast<double>(n->IntValue) : n->Value;
  return NilReal;
}

std::string JSONObjectToString(const TJSONObject& obj, std::string_view name) {
  return JSONValueToString(obj.Field(name));
}

int JSONObjectToInteger(const TJSONObject& obj, std::string_view name) { return JSONValueToInteger(obj.Field(name)); }

uint8_t JSONObjectToBoolean(const TJSONObject& obj, std::string_view name) {
  return JSONValueToBoolean(obj.Field(name));
}

TDateTime JSONObjectToDateTime(const TJSONObject& obj, std::string_view name) {
  return JSONStringToDateTime(obj.Field(name));
}

TDateTime JSONObjectToDate(const TJSONObject& obj, std::string_view name) { return JSONStringToDate(obj.Field(name)); }

}  // namespace quarn
