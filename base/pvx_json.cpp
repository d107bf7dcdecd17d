// JSON values, their text form, and the JSON form of serialisable objects.
#include "base/pvx_json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

#include "base/BlockPool.h"
#include "base/Classes.h"
#include "base/SystemSerialiser.h"
#include "base/TypedList.h"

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
// Values.

namespace {

// Two pools: strings, and the smaller values of every other kind.
constexpr size_t kSmallBlock = 32;
constexpr size_t kStringBlock = 48;
static_assert(sizeof(TJSONNull) <= kSmallBlock && sizeof(TJSONBoolean) <= kSmallBlock &&
              sizeof(TJSONNumber) <= kSmallBlock && sizeof(TJSONObject) <= kSmallBlock &&
              sizeof(TJSONList) <= kSmallBlock && sizeof(TJSONString) <= kStringBlock);

// Up to 16 MiB of free values of each pool are kept for reuse beyond the threads' own
// lists.
TBlockPool& SmallPool() {
  static TBlockPool& pool = *new TBlockPool(kSmallBlock, size_t(16) << 20);
  return pool;
}

TBlockPool& StringPool() {
  static TBlockPool& pool = *new TBlockPool(kStringBlock, size_t(16) << 20);
  return pool;
}

}  // namespace

// The value classes are final and each fits the block of its pool (above).
void* TJSONValue::operator new(size_t size) {
  return size <= kSmallBlock ? SmallPool().Allocate() : StringPool().Allocate();
}

void TJSONValue::operator delete(void* p, size_t size) noexcept {
  if (size <= kSmallBlock) SmallPool().Free(p);
  else StringPool().Free(p);
}

void TJSONValue::operator delete(TJSONValue* p, std::destroying_delete_t) noexcept {
  switch (p->FKind) {
    case TJSONKind::jsNull: static_cast<TJSONNull*>(p)->~TJSONNull(); break;
    case TJSONKind::jsBoolean: static_cast<TJSONBoolean*>(p)->~TJSONBoolean(); break;
    case TJSONKind::jsNumber: static_cast<TJSONNumber*>(p)->~TJSONNumber(); break;
    case TJSONKind::jsString:
      static_cast<TJSONString*>(p)->~TJSONString();
      StringPool().Free(p);
      return;
    case TJSONKind::jsList: static_cast<TJSONList*>(p)->~TJSONList(); break;
    case TJSONKind::jsObject: static_cast<TJSONObject*>(p)->~TJSONObject(); break;
  }
  SmallPool().Free(p);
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
  switch (FKind) {
    case TJSONKind::jsNull: return std::make_unique<TJSONNull>();
    case TJSONKind::jsBoolean: return std::make_unique<TJSONBoolean>(static_cast<const TJSONBoolean&>(*this).Value);
    case TJSONKind::jsNumber: {
      const auto& n = static_cast<const TJSONNumber&>(*this);
      return n.IsInteger ? std::make_unique<TJSONNumber>(n.IntValue) : std::make_unique<TJSONNumber>(n.Value);
    }
    case TJSONKind::jsString: return std::make_unique<TJSONString>(static_cast<const TJSONString&>(*this).Value);
    case TJSONKind::jsList: {
      const auto& list = static_cast<const TJSONList&>(*this);
      auto copy = std::make_unique<TJSONList>();
      copy->Reserve(list.Count());
      for (const auto& item : list.Items()) copy->Add(item->Clone());
      return copy;
    }
    case TJSONKind::jsObject: {
      const auto& obj = static_cast<const TJSONObject&>(*this);
      auto copy = std::make_unique<TJSONObject>();
      copy->Reserve(obj.Count());
      for (const auto& [name, value] : obj.Members()) copy->Add(name, value->Clone());
      return copy;
    }
  }
  return std::make_unique<TJSONNull>();
}

TJSONValue& TJSONList::Add(std::unique_ptr<TJSONValue> v) {
  if (!v) v = std::make_unique<TJSONNull>();
  FItems.push_back(std::move(v));
  return *FItems.back();
}

void TJSONList::AddString(std::string v) { Add(std::make_unique<TJSONString>(std::move(v))); }
void TJSONList::AddInteger(long long v) { Add(std::make_unique<TJSONNumber>(v)); }
void TJSONList::AddNumber(double v) { Add(std::make_unique<TJSONNumber>(v)); }
void TJSONList::AddBoolean(bool v) { Add(std::make_unique<TJSONBoolean>(v)); }
void TJSONList::AddNull() { Add(std::make_unique<TJSONNull>()); }
TJSONObject& TJSONList::AddObject() { return static_cast<TJSONObject&>(Add(std::make_unique<TJSONObject>())); }
TJSONList& TJSONList::AddList() { return static_cast<TJSONList&>(Add(std::make_unique<TJSONList>())); }

TJSONValue* TJSONObject::Field(std::string_view name) const {
  for (const auto& [n, v] : FMembers)
    if (n == name) return v.get();
  return nullptr;
}

TJSONValue* TJSONObject::FieldIgnoreCase(std::string_view name) const {
  for (const auto& [n, v] : FMembers)
    if (SameText(n, name)) return v.get();
  return nullptr;
}

int TJSONObject::IndexOfName(std::string_view name) const {
  for (size_t i = 0; i < FMembers.size(); ++i)
    if (FMembers[i].first == name) return static_cast<int>(i);
  return -1;
}

template <class TName>
TJSONValue& TJSONObject::Append(TName&& name, std::unique_ptr<TJSONValue> v) {
  // Objects written member by member usually get several: skip the first small steps of
  // growth. (The parser reserves the exact count before adding.)
  if (FMembers.capacity() == 0) FMembers.reserve(8);
  FMembers.emplace_back(std::forward<TName>(name), std::move(v));
  return *FMembers.back().second;
}

TJSONValue& TJSONObject::Add(std::string name, std::unique_ptr<TJSONValue> v) {
  if (!v) v = std::make_unique<TJSONNull>();
  return Append(std::move(name), std::move(v));
}

void TJSONObject::AddString(std::string_view name, std::string v) {
  Append(name, std::make_unique<TJSONString>(std::move(v)));
}
void TJSONObject::AddInteger(std::string_view name, long long v) { Append(name, std::make_unique<TJSONNumber>(v)); }
void TJSONObject::AddNumber(std::string_view name, double v) { Append(name, std::make_unique<TJSONNumber>(v)); }
void TJSONObject::AddBoolean(std::string_view name, bool v) { Append(name, std::make_unique<TJSONBoolean>(v)); }
void TJSONObject::AddNull(std::string_view name) { Append(name, std::make_unique<TJSONNull>()); }

TJSONObject& TJSONObject::AddObject(std::string_view name) {
  return static_cast<TJSONObject&>(Append(name, std::make_unique<TJSONObject>()));
}

TJSONList& TJSONObject::AddList(std::string_view name) {
  return static_cast<TJSONList&>(Append(name, std::make_unique<TJSONList>()));
}

void TJSONObject::Put(std::string_view name, std::unique_ptr<TJSONValue> v) {
  if (!v) v = std::make_unique<TJSONNull>();
  const int i = IndexOfName(name);
  if (i >= 0)
    FMembers[static_cast<size_t>(i)].second = std::move(v);
  else
    Append(name, std::move(v));
}

bool TJSONObject::Delete(std::string_view name) {
  const int i = IndexOfName(name);
  if (i < 0) return false;
  FMembers.erase(FMembers.begin() + i);
  return true;
}

// ---------------------------------------------------------------------------------------
// Parsing: RapidJSON's SAX reader feeds a builder that makes the tree directly.

namespace {

// Deeper nesting than this is refused as unparsable text.
constexpr size_t kMaxDepth = 512;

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
std::unique_ptr<TJSONNumber> NumberFromText(std::string_view text) {
  const char* first = text.data();
  const char* last = first + text.size();
  // A fraction or an exponent stops the integer short of the end.
  long long i;
  if (const auto [end, ec] = std::from_chars(first, last, i); ec == std::errc() && end == last)
    return std::make_unique<TJSONNumber>(i);
  double d;
  if (std::from_chars(first, last, d).ec == std::errc()) return std::make_unique<TJSONNumber>(d);
  if (BeyondLargestDouble(text)) return nullptr;
  return std::make_unique<TJSONNumber>(text[0] == '-' ? -0.0 : 0.0);
}

// The values of the open containers wait on one scratch stack and move into their
// container when it closes, so every object and list is allocated once at its final size.
class TTreeBuilder {
 public:
  std::unique_ptr<TJSONValue> Root;

  bool Null() { return Put(std::make_unique<TJSONNull>()); }
  bool Bool(bool b) { return Put(std::make_unique<TJSONBoolean>(b)); }
  // Numbers arrive as their text (see kParseFlags); a number too large for a double ends
  // the parse.
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    std::unique_ptr<TJSONNumber> n = NumberFromText(std::string_view(s, len));
    return n && Put(std::move(n));
  }
  // Not called: every number comes through RawNumber.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    return Put(std::make_unique<TJSONString>(std::string(s, len)));
  }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    FKey.assign(s, len);
    return true;
  }
  bool StartObject() { return OpenAs<true>(); }
  bool StartArray() { return OpenAs<false>(); }
  bool EndObject(rapidjson::SizeType) {
    auto obj = std::make_unique<TJSONObject>();
    const size_t start = FOpen.back();
    obj->Reserve(static_cast<int>(FScratch.size() - start));
    for (size_t i = start; i < FScratch.size(); ++i) obj->Add(std::move(FScratch[i].first), std::move(FScratch[i].second));
    return Close(std::move(obj));
  }
  bool EndArray(rapidjson::SizeType) {
    auto list = std::make_unique<TJSONList>();
    const size_t start = FOpen.back();
    list->Reserve(static_cast<int>(FScratch.size() - start));
    for (size_t i = start; i < FScratch.size(); ++i) list->Add(std::move(FScratch[i].second));
    return Close(std::move(list));
  }

 private:
  bool InObject() const { return FOpenIsObject.back(); }

  bool Put(std::unique_ptr<TJSONValue> v) {
    if (FOpen.empty()) {
      Root = std::move(v);
      return true;
    }
    // In an object, Key() came just before: its name moves into the entry.
    if (InObject())
      FScratch.emplace_back(std::move(FKey), std::move(v));
    else
      FScratch.emplace_back(std::string(), std::move(v));
    return true;
  }

  template <bool IsObject>
  bool OpenAs() {
    if (FOpen.size() >= kMaxDepth) return false;
    // The container's own entry in its parent, filled when it closes.
    if (!FOpen.empty()) FScratch.emplace_back(InObject() ? std::move(FKey) : std::string(), nullptr);
    FOpen.push_back(FScratch.size());
    FOpenIsObject.push_back(IsObject);
    return true;
  }
  bool Close(std::unique_ptr<TJSONValue> container) {
    FScratch.resize(FOpen.back());
    FOpen.pop_back();
    FOpenIsObject.pop_back();
    if (FOpen.empty())
      Root = std::move(container);
    else
      FScratch.back().second = std::move(container);
    return true;
  }

  std::vector<std::pair<std::string, std::unique_ptr<TJSONValue>>> FScratch;
  std::vector<size_t> FOpen;        // per open container: where its entries start in FScratch
  std::vector<bool> FOpenIsObject;  // per open container: object (true) or list
  std::string FKey;
};

// Strings carry the system's 8-bit text, so bytes are not checked as UTF-8. The
// iterative reader keeps deep nesting off the call stack. The reader checks each number
// against the JSON grammar and hands over its text, which NumberFromText converts: the
// reader's own conversion of long or large numbers is not exact. Parsing in place (in a
// copy of the text) spares every string and number a copy onto the reader's stack.
constexpr unsigned kParseFlags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag |
                                 rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag;

}  // namespace

std::unique_ptr<TJSONValue> JSON::ParseValue(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    text.remove_prefix(3);
  if (text.empty()) return nullptr;
  // The reader works on its own copy, decoding strings where they stand; the zero byte
  // that ends the copy ends the text as the end of `text` does.
  std::string buffer(text);
  rapidjson::InsituStringStream stream(buffer.data());
  rapidjson::Reader reader;
  TTreeBuilder builder;
  const rapidjson::ParseResult result = reader.Parse<kParseFlags>(stream, builder);
  if (result.IsError()) return nullptr;
  return std::move(builder.Root);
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

// For each byte: 0 when written as it is, otherwise the letter after the backslash
// ('u' for the \u00XX form).
constexpr auto kEscapes = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 32; ++c) t[static_cast<size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['/'] = '/';
  t['\\'] = '\\';
  return t;
}();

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
      for (const auto& item : static_cast<const TJSONList&>(v).Items()) {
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

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const char esc = kEscapes[c];
    if (esc == 0) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (esc == 'u') {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, 6);
    } else {
      const char e[2] = {'\\', esc};
      out.append(e, 2);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

std::string JSONNumberToText(double v) {
  // Whole numbers below 1E15 have all their digits within the 15 significant ones, so
  // the general form is their plain decimal text.
  if (std::isfinite(v) && std::fabs(v) < 1e15 && v == std::trunc(v)) {
    std::string out;
    AppendInteger(out, static_cast<long long>(v));
    return out;
  }
  return FloatToXMLText(v);
}

void AppendJSONNumber(std::string& out, const TJSONNumber& n) {
  if (n.IsInteger) {
    AppendInteger(out, n.IntValue);
  } else if (!std::isfinite(n.Value)) {
    out += "null";
  } else if (std::fabs(n.Value) < 1e15 && n.Value == std::trunc(n.Value)) {
    AppendInteger(out, static_cast<long long>(n.Value));
  } else {
    out += FloatToXMLText(n.Value);
  }
}

void JSON::Stringify(const TJSONValue& value, std::string& text) {
  text.clear();
  if (text.capacity() < 256) text.reserve(256);
  WriteValue(text, value);
}

std::string JSON::Stringify(const TJSONValue& value) {
  std::string text;
  Stringify(value, text);
  return text;
}

// ---------------------------------------------------------------------------------------
// JSON form of serialisable objects.

std::unique_ptr<TJSONObject> CreateJSONObject(TSerializable* obj) {
  auto json = std::make_unique<TJSONObject>();
  if (obj) obj->SerializeJSON(*json);
  return json;
}

std::unique_ptr<TJSONList> CreateJSONList(TAbstractList* list) {
  auto json = std::make_unique<TJSONList>();
  if (list) {
    const int n = list->Count();
    for (int i = 0; i < n; ++i) list->SerializeItemJSON(i, *json);
  }
  return json;
}

std::unique_ptr<TJSONList> CreateJSONStrings(const TStringList& strings) {
  auto json = std::make_unique<TJSONList>();
  for (const auto& item : strings) json->AddString(item.Text);
  return json;
}

std::unique_ptr<TJSONList> CreateJSONStrings(const StringList& strings) {
  auto json = std::make_unique<TJSONList>();
  for (const std::string& s : strings) json->AddString(s);
  return json;
}

void ReadJSONList(const TJSONList& json, TAbstractList* list) {
  if (!list) return;
  list->Clear();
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
