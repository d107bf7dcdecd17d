/*
 * Cuts a statement at its parameter markers in one pass from left to right, so that a driver can
 * put its own marker in their place. Quoted runs and comments are stepped over whole, which keeps
 * a ":" or "?" inside them as text. Each marker found closes the current piece and opens the next,
 * so the pieces and names stay in step for Joined to put together again.
 */
#include "data/SqlMarkers.h"

namespace quarn {

namespace {

// Takes an unsigned char because a plain char may be signed, and a byte from 0x80 up would then
// compare as negative.
bool IsNameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c >= 0x80;
}

bool IsNameChar(unsigned char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '#'; }

// The text of a quoted name (from its opening quote to past its closing one) without its
// quotes, doubled quotes undone.
std::string UnquoteName(std::string_view AQuoted, char AClose) {
  std::string r;
  size_t i = 1;
  while (i + 1 < AQuoted.size()) {
    // The bound i + 2 keeps the closing quote of the name from counting as half of a pair: "a""b"
    // gives a"b.
    if (AQuoted[i] == AClose && i + 2 < AQuoted.size() && AQuoted[i + 1] == AClose) {
      r += AClose;
      i += 2;
      continue;
    }
    r += AQuoted[i++];
  }
  return r;
}

}  // namespace

size_t SkipQuotedSQL(std::string_view S, size_t AFrom, char AClose, bool ABackslash, bool* AClosed) {
  size_t i = AFrom + 1;
  while (i < S.size()) {
    const char c = S[i];
    if (ABackslash && c == '\\') {
      // May step past the end when the text ends in a backslash, which is why an unterminated run
      // returns S.size() and not i.
      i += 2;
      continue;
    }
    if (c == AClose) {
      if (i + 1 < S.size() && S[i + 1] == AClose) {
        i += 2;
        continue;
      }
      if (AClosed) *AClosed = true;
      return i + 1;
    }
    ++i;
  }
  if (AClosed) *AClosed = false;
  return S.size();
}

std::string TSqlMarkerText::Joined(std::string_view AMarker) const {
  size_t size = Names.size() * AMarker.size();
  for (const std::string& p : Pieces) size += p.size();
  std::string r;
  r.reserve(size);
  for (size_t i = 0; i < Pieces.size(); ++i) {
    // There is one more piece than names, so a marker goes before each piece but the first.
    if (i > 0) r += AMarker;
    r += Pieces[i];
  }
  return r;
}

TSqlMarkerText ScanSqlMarkers(std::string_view ASQL, TSqlMarkerDialect ADialect) {
  TSqlMarkerText r;
  const bool mysql = ADialect == TSqlMarkerDialect::MySQL;
  const bool mssql = ADialect == TSqlMarkerDialect::MSSQL;
  const size_t n = ASQL.size();
  size_t copied = 0;  // ASQL[copied, i) is still to be appended to the current piece
  auto addMarker = [&](size_t AAt, size_t AEnd, std::string AName) {
    r.Pieces.back().append(ASQL.substr(copied, AAt - copied));
    r.Names.push_back(std::move(AName));
    r.Pieces.emplace_back();
    copied = AEnd;
  };
  size_t i = 0;
  while (i < n) {
    const char c = ASQL[i];
    if (c == '\'' || c == '"') {
      i = SkipQuotedSQL(ASQL, i, c, mysql);
    } else if (c == '`' && mysql) {
      i = SkipQuotedSQL(ASQL, i, '`', false);
    } else if (c == '[' && mssql) {
      i = SkipQuotedSQL(ASQL, i, ']', false);
    } else if (c == '-' && i + 1 < n && ASQL[i + 1] == '-' &&
               (!mysql || i + 2 >= n || static_cast<unsigned char>(ASQL[i + 2]) <= ' ')) {
      while (i < n && ASQL[i] != '\n') ++i;
    } else if (c == '#' && mysql) {
      while (i < n && ASQL[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && ASQL[i + 1] == '*') {
      const size_t end = ASQL.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
    } else if (c == '?') {
      addMarker(i, i + 1, std::to_string(r.Names.size() + 1));
      ++i;
    } else if (c == ':' && i + 1 < n) {
      const char d = ASQL[i + 1];
      if (d == ':') {
        i += 2;  // a cast, not a marker
      } else if (IsNameStart(static_cast<unsigned char>(d))) {
        size_t end = i + 1;
        while (end < n && IsNameChar(static_cast<unsigned char>(ASQL[end]))) ++end;
        addMarker(i, end, std::string(ASQL.substr(i + 1, end - i - 1)));
        i = end;
      } else if (d == '"' || (d == '`' && mysql) || (d == '[' && mssql)) {
        const char close = d == '[' ? ']' : d;
        bool closed = false;
        // No backslash escapes here, even for MySQL: this is a name, not a literal.
        const size_t end = SkipQuotedSQL(ASQL, i + 1, close, false, &closed);
        if (!closed) {
          i = n;  // no marker: the rest is text
        } else {
          addMarker(i, end, UnquoteName(ASQL.substr(i + 1, end - i - 1), close));
          i = end;
        }
      } else {
        // Steps over the colon alone, so a quote behind it still opens a literal.
        ++i;
      }
    } else {
      ++i;
    }
  }
  // The tail after the last marker, or the whole text when there was none.
  r.Pieces.back().append(ASQL.substr(copied));
  return r;
}

}  // namespace quarn
