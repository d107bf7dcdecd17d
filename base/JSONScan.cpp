#include "base/JSONScan.h"

#include <memory>

#include "base/pvx_json.h"

namespace quarn {

namespace {

bool IsJSONBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

TJSONScan::TJSONScan(std::string_view AText) : FText(AText) {
  if (FText.starts_with("\xEF\xBB\xBF")) FText.remove_prefix(3);
}

TJSONScan::TToken TJSONScan::Token(TToken AToken, size_t AEnd) {
  FRaw = FText.substr(FPos, AEnd - FPos);
  FPos = AEnd;
  return FToken = AToken;
}

void TJSONScan::ValueDone() { FExpect = FOpen.empty() ? exDone : exAfterValue; }

size_t TJSONScan::StringEnd() const {
  for (size_t i = FPos + 1; i < FText.size(); ++i) {
    const auto c = static_cast<unsigned char>(FText[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return std::string_view::npos;
    if (c == '\\') ++i;
  }
  return std::string_view::npos;
}

size_t TJSONScan::NumberEnd() const {
  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  size_t i = FPos;
  const size_t n = FText.size();
  if (i < n && FText[i] == '-') ++i;
  if (i >= n || !IsDigit(FText[i])) return std::string_view::npos;
  if (FText[i] == '0') ++i;
  else
    while (i < n && IsDigit(FText[i])) ++i;
  if (i < n && FText[i] == '.') {
    if (++i >= n || !IsDigit(FText[i])) return std::string_view::npos;
    while (i < n && IsDigit(FText[i])) ++i;
  }
  if (i < n && (FText[i] == 'e' || FText[i] == 'E')) {
    if (++i < n && (FText[i] == '+' || FText[i] == '-')) ++i;
    if (i >= n || !IsDigit(FText[i])) return std::string_view::npos;
    while (i < n && IsDigit(FText[i])) ++i;
  }
  return i;
}

TJSONScan::TToken TJSONScan::Next() {
  if (FToken == jtBad) return jtBad;
  if (FExpect == exDone) {
    FRaw = {};
    return FToken = jtEnd;
  }
  for (;;) {
    while (FPos < FText.size() && IsJSONBlank(FText[FPos])) ++FPos;
    if (FPos >= FText.size()) return Bad();
    const char c = FText[FPos];
    switch (FExpect) {
      case exAfterValue:
        if (c == ',') {
          ++FPos;
          FExpect = FOpen.back() ? exName : exValue;
          continue;
        }
        if (c != (FOpen.back() ? '}' : ']')) return Bad();
        {
          const bool object = FOpen.back();
          FOpen.pop_back();
          Token(object ? jtObjectEnd : jtListEnd, FPos + 1);
          ValueDone();
          return FToken;
        }
      case exFirstName:
      case exName: {
        if (c == '}' && FExpect == exFirstName) {
          FOpen.pop_back();
          Token(jtObjectEnd, FPos + 1);
          ValueDone();
          return FToken;
        }
        if (c != '"') return Bad();
        const size_t end = StringEnd();
        if (end == std::string_view::npos) return Bad();
        size_t colon = end;
        while (colon < FText.size() && IsJSONBlank(FText[colon])) ++colon;
        if (colon >= FText.size() || FText[colon] != ':') return Bad();
        Token(jtName, end);
        FPos = colon + 1;
        FExpect = exValue;
        return FToken;
      }
      case exValue:
      case exFirstValue:
        break;
      case exDone:
        return FToken = jtEnd;
    }
    // A value.
    if (c == '{' || c == '[') {
      if (FOpen.size() >= cMaxJSONNestingDepth) return Bad();
      FOpen.push_back(c == '{');
      FExpect = c == '{' ? exFirstName : exFirstValue;
      return Token(c == '{' ? jtObject : jtList, FPos + 1);
    }
    if (c == ']' && FExpect == exFirstValue) {
      // The empty list.
      FOpen.pop_back();
      Token(jtListEnd, FPos + 1);
      ValueDone();
      return FToken;
    }
    TToken token = jtBad;
    size_t end = std::string_view::npos;
    if (c == '"') {
      token = jtString;
      end = StringEnd();
    } else if (c == '-' || IsDigit(c)) {
      token = jtNumber;
      end = NumberEnd();
    } else {
      for (const std::string_view literal : {"true", "false", "null"})
        if (FText.substr(FPos, literal.size()) == literal) {
          token = jtLiteral;
          end = FPos + literal.size();
        }
    }
    if (end == std::string_view::npos) return Bad();
    Token(token, end);
    ValueDone();
    return FToken;
  }
}

bool TJSONScan::Text(std::string& AText) const {
  AText.clear();
  if ((FToken != jtName && FToken != jtString) || FRaw.size() < 2) return false;
  const std::string_view inner = FRaw.substr(1, FRaw.size() - 2);
  if (inner.find('\\') == std::string_view::npos) {
    AText = inner;
    return true;
  }
  // Escapes are resolved by the parser, on the literal alone.
  const std::unique_ptr<TJSONValue> value = JSON::ParseValue(FRaw);
  if (!value || value->Kind() != TJSONKind::jsString) return false;
  AText = JSONValueToString(value.get());
  return true;
}

}  // namespace quarn
