// Children by name and the member walks: the lookups of an element's children and the
// element form of objects. See SystemXML.h.
#include "base/SystemXML.h"

#include <algorithm>

#include "base/SystemXMLText.h"

namespace quarn {

using namespace xmltext;

namespace {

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

// A reader over text that lives elsewhere (the text assigned to an element's Value).
class TXMLViewReader : public TXMLTextSerializer {
 public:
  explicit TXMLViewReader(std::string_view text) { SetSource(text); }
};

}  // namespace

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
  if (TChildIndex* ix = fIndex.load(std::memory_order_relaxed)) delete ix;
  // Most elements are leaves.
  if (!fChildren.empty()) DestroyChildren();
}

// First to last: a parsed tree lies in its blocks in document order, so that the
// destruction walks its memory forward, as the processor fetches it best (the pool hands
// the blocks out again in address order whatever order they come back in).
void TXMLElement::DestroyChildren() noexcept {
  for (auto it = fChildren.begin(); it != fChildren.end(); ++it) it->reset();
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

}  // namespace quarn
