// The one scanner of parameter markers that the drivers share: what is a marker and what is
// text in each engine's quoting, and how markers are named.
#include "data/SqlMarkers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn {
namespace {

using D = TSqlMarkerDialect;

TEST(SqlMarkers, MarkersOutsideQuotesAndCommentsInEachDialect) {
  struct Case {
    D Dialect;
    std::string SQL, Joined;
    std::vector<std::string> Names;
  };
  const std::vector<Case> cases = {
      // Plain names, repeated names (each use is a marker of the same name).
      {D::Standard, "SELECT * FROM T WHERE A = :a AND B=:B_2 OR C = :a", "SELECT * FROM T WHERE A = ? AND B=? OR C = ?",
       {"a", "B_2", "a"}},
      {D::MySQL, "UPDATE t SET x = :v WHERE y = :v", "UPDATE t SET x = ? WHERE y = ?", {"v", "v"}},
      // Quotes of both kinds hide markers; a doubled quote stays inside.
      {D::Standard, "SELECT ':x', 'it''s :y', \"a:b\", \"q\"\":c\" FROM T WHERE A=:z",
       "SELECT ':x', 'it''s :y', \"a:b\", \"q\"\":c\" FROM T WHERE A=?", {"z"}},
      {D::MSSQL, "SELECT ':x', \"c:y\", [x:y] FROM t WHERE v = :v", "SELECT ':x', \"c:y\", [x:y] FROM t WHERE v = ?",
       {"v"}},
      // A backslash escapes inside MySQL's quotes only.
      {D::MySQL, "SELECT 'a\\':b', \"it\\\":y\", `c:z` , :c", "SELECT 'a\\':b', \"it\\\":y\", `c:z` , ?", {"c"}},
      {D::Standard, "SELECT 'a\\' , :b", "SELECT 'a\\' , ?", {"b"}},
      // Comments.
      {D::Standard, "-- :x\nSELECT /* :y */ 1 FROM T WHERE A=:z", "-- :x\nSELECT /* :y */ 1 FROM T WHERE A=?", {"z"}},
      {D::MySQL, "SELECT 1 -- :a\n, 2 # :b\n, /* :c */ :d", "SELECT 1 -- :a\n, 2 # :b\n, /* :c */ ?", {"d"}},
      {D::MySQL, "SELECT 1--:a", "SELECT 1--?", {"a"}},
      {D::Standard, "SELECT 1 # :a", "SELECT 1 # ?", {"a"}},
      {D::Standard, "SELECT 1 /* :a", "SELECT 1 /* :a", {}},
      // Casts, assignments and a colon before no name.
      {D::Standard, "SELECT x::int, y::text FROM T WHERE A = :a", "SELECT x::int, y::text FROM T WHERE A = ?", {"a"}},
      {D::MySQL, "SET @v := 1, @w = :v", "SET @v := 1, @w = ?", {"v"}},
      {D::Standard, "SELECT A[1:2], B[:3] FROM T", "SELECT A[1:2], B[:3] FROM T", {}},
      // Quoted names, positional markers numbered among all markers.
      {D::Standard, "UPDATE \"T\" SET \"V\"=:\"V\" WHERE \"ID\"=:\"a \"\"b\"\"\"", "UPDATE \"T\" SET \"V\"=? WHERE \"ID\"=?",
       {"V", "a \"b\""}},
      {D::MySQL, "SELECT ? , :`my name`, ?", "SELECT ? , ?, ?", {"1", "my name", "3"}},
      {D::MSSQL, "SELECT :[odd name], ?", "SELECT ?, ?", {"odd name", "2"}},
      {D::Standard, "SELECT :`x`", "SELECT :`x`", {}},
      // Unterminated: the rest is text, and a quoted name without its end is no marker.
      {D::Standard, "SELECT 'unterminated :a", "SELECT 'unterminated :a", {}},
      {D::Standard, "SELECT 1 FROM T WHERE A=:b AND B=:\"open", "SELECT 1 FROM T WHERE A=? AND B=:\"open", {"b"}},
      // Names: "$", "#" and bytes past ASCII belong to them.
      {D::Standard, "SELECT :a$b#c, :\xC3\xA9t\xC3\xA9 FROM T", "SELECT ?, ? FROM T", {"a$b#c", "\xC3\xA9t\xC3\xA9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.SQL);
    const TSqlMarkerText text = ScanSqlMarkers(c.SQL, c.Dialect);
    EXPECT_EQ(text.Joined("?"), c.Joined);
    EXPECT_EQ(text.Names, c.Names);
    ASSERT_EQ(text.Pieces.size(), text.Names.size() + 1);
    // Joined with the markers written back, the text is what it was where no marker was
    // quoted.
    if (c.SQL.find(":\"") == std::string::npos && c.SQL.find(":`") == std::string::npos &&
        c.SQL.find(":[") == std::string::npos && c.SQL.find('?') == std::string::npos) {
      std::string back = text.Pieces[0];
      for (size_t i = 0; i < text.Names.size(); ++i) back += ":" + text.Names[i] + text.Pieces[i + 1];
      EXPECT_EQ(back, c.SQL);
    }
  }
}

}  // namespace
}  // namespace quarn
