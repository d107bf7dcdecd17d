/*
 * Checks ParseHost and IsValidHost against a table of texts, each with the forms allowed and the
 * expected answer. One loop runs every row through both functions and compares host and port for
 * the accepted ones. The kind of host is not in the table, so a second test checks it, along with
 * what a refusal does to the caller's parts.
 */
#include "base/HostNames.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarn {
namespace {

// Rows for refused texts leave out the last two fields, which the loop then never reads.
struct THostCase {
  std::string Text;
  unsigned Forms;
  bool Valid;
  std::string Host = {};  // the host as compared, when valid
  int Port = 0;
};

// Rows refused with all four flags set show that no flag lets the text in. Some rows with fewer
// flags show that one missing flag is enough to refuse, as with "[::1]:9500" under hfIPv6 alone.
constexpr unsigned cEvery = hfPort | hfTrailingDot | hfIPv6 | hfBareIPv6;

TEST(HostNames, OneRuleForEveryForm) {
  const std::string label63(63, 'a');
  // Three labels of 63, three dots and 61 more make 253. One more "b" gives a last label of 62,
  // still within the label limit, so that row fails on the total length alone.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const std::vector<THostCase> cases = {
      // Names.
      {"localhost", 0, true, "localhost"},
      {"example.org", 0, true, "example.org"},
      {"a-b.Example.ORG", 0, true, "a-b.Example.ORG"},
      {"x1", 0, true, "x1"},
      {"1x.2y", 0, true, "1x.2y"},
      {label63 + ".org", 0, true, label63 + ".org"},
      {name253, 0, true, name253},
      {std::string(64, 'a') + ".org", 0, false},
      {name253 + "b", 0, false},
      {"", cEvery, false},
      {".", cEvery, false},
      {"a..b", cEvery, false},
      {".a.org", cEvery, false},
      {"-a.org", cEvery, false},
      {"a-.org", cEvery, false},
      {"a_b.org", cEvery, false},
      // The absolute form only where it is taken, and one dot only.
      {"a.org.", 0, false},
      {"a.org.", hfTrailingDot, true, "a.org"},
      {"LOCALHOST.", hfTrailingDot, true, "LOCALHOST"},
      {"localhost..", hfTrailingDot, false},
      // IPv4.
      {"127.0.0.1", 0, true, "127.0.0.1"},
      {"10.1.2.3", 0, true, "10.1.2.3"},
      {"127.0.0.1.evil.com", 0, true, "127.0.0.1.evil.com"},  // a name, and not this machine's
      // Ports where they are taken: 1 to 65535, digits only.
      {"localhost:9500", 0, false},
      {"localhost:9500", hfPort, true, "localhost", 9500},
      {"127.255.255.255:65535", hfPort, true, "127.255.255.255", 65535},
      {"QUARN.LAN.:8080", hfPort | hfTrailingDot, true, "QUARN.LAN", 8080},
      {"localhost:", hfPort, false},
      {":9500", hfPort, false},
      {"localhost:0", hfPort, false},
      {"localhost:65536", hfPort, false},
      {"localhost:95a0", hfPort, false},
      {"localhost:009500", hfPort, false},
      {"localhost:+80", hfPort, false},
      {"localhost:80:80", hfPort, false},
      // IPv6 in brackets, bare only where taken.
      {"[::1]", 0, false},
      {"[::1]", hfIPv6, true, "::1"},
      {"[::1]:9500", hfIPv6 | hfPort, true, "::1", 9500},
      {"[::1]:9500", hfIPv6, false},
      {"[::ffff:127.0.0.1]:80", hfIPv6 | hfPort, true, "::ffff:127.0.0.1", 80},
      {"[2001:db8::7]", hfIPv6, true, "2001:db8::7"},
      {"::1", hfIPv6 | hfPort, false},
      {"::1", hfBareIPv6, true, "::1"},
      {"[::1", hfIPv6, false},
      {"[]", hfIPv6, false},
      {"[127.0.0.1]", hfIPv6, false},
      {"[localhost]", hfIPv6, false},
      {"[::1]x", cEvery, false},
      {"[fe80::1%eth0]", cEvery, false},
      {"[::1]:80/", cEvery, false},
      {"1:2:3", cEvery, false},
      // What could carry a path, a user, a second address, a header or markup.
      {"evil.example/path", cEvery, false},
      {"evil.example\\path", cEvery, false},
      {"user@evil.example", cEvery, false},
      {"localhost@evil.example:80", cEvery, false},
      {"local host", cEvery, false},
      {" localhost", cEvery, false},
      {"localhost\t", cEvery, false},
      {"localhost\r\nSet-Cookie: a=b", cEvery, false},
      {"localhost\n", cEvery, false},
      {std::string("local\0host", 10), cEvery, false},
      {"evil%2eexample", cEvery, false},
      {"evil.example?x", cEvery, false},
      {"evil.example#x", cEvery, false},
      {"\"><script>", cEvery, false},
      {"evil\"</script>", cEvery, false},
      {"http://evil.example", cEvery, false},
      {"ex\xc3\xa4mple.org", cEvery, false},
  };
  for (const THostCase& c : cases) {
    THostParts parts;
    // EXPECT rather than ASSERT keeps the loop going after a mismatch, and the printed text and
    // forms tell which row failed.
    EXPECT_EQ(ParseHost(c.Text, c.Forms, &parts), c.Valid) << "\"" << c.Text << "\" forms " << c.Forms;
    // Takes the path without AParts, where ParseHost must give the same answer with a null
    // pointer.
    EXPECT_EQ(IsValidHost(c.Text, c.Forms), c.Valid) << "\"" << c.Text << "\"";
    // A refused text fills nothing, so there is no host or port to compare.
    if (!c.Valid) continue;
    EXPECT_EQ(parts.Host, c.Host) << "\"" << c.Text << "\"";
    EXPECT_EQ(parts.Port, c.Port) << "\"" << c.Text << "\"";
  }
}

TEST(HostNames, KindOfHost) {
  THostParts parts;
  ASSERT_TRUE(ParseHost("example.org", 0, &parts));
  EXPECT_EQ(parts.Kind, THostKind::Name);
  // The port is cut off before the address check, so it does not turn the kind into Name.
  ASSERT_TRUE(ParseHost("192.0.2.1:80", hfPort, &parts));
  EXPECT_EQ(parts.Kind, THostKind::IPv4);
  ASSERT_TRUE(ParseHost("[::1]", hfIPv6, &parts));
  EXPECT_EQ(parts.Kind, THostKind::IPv6);
  ASSERT_TRUE(ParseHost("::1", hfBareIPv6, &parts));
  EXPECT_EQ(parts.Kind, THostKind::IPv6);
  // A refused text leaves the parts as they were.
  parts = {};
  // The reset above clears the host left by "::1", so an empty host here proves that the refused
  // call wrote nothing.
  EXPECT_FALSE(ParseHost("a b", cEvery, &parts));
  EXPECT_TRUE(parts.Host.empty());
}

}  // namespace
}  // namespace quarn
