/*
 * Exercises the system utilities with GoogleTest: path and URL text, copying and deleting folders,
 * zip archives, port discovery, log and cache folders, assertions and an HTTP client. Many tests
 * are tables of input and expected result run in one loop, with the input or its index streamed
 * into the failure text. The functions under test learn about their surroundings through callbacks
 * in the global UtilitiesHost, which a test sets before the call and which is emptied again
 * afterwards. Disk tests work in a temporary folder of their own, while the HTTP tests share one
 * Python server started for the whole suite. Ports, umask, working directory and folder top belong
 * to the whole process, so the code that changes them also resets them.
 */
#include "base/SystemUtilities.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "base/BaseNames.h"
#include "base/StoredFile.h"
#include "base/SystemLog.h"
#include "base/SystemSoap.h"
#include "base/VolumeFull.h"
#include "tests/support/RealPart.h"
#include "tests/support/SoapPeer.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// Helpers.

using test_support::ReadFile;
using test_support::WriteFile;

// Builds a timestamp from local calendar values. The tm structure counts years from 1900 and
// months from 0, so 2020-05 becomes 120 and 4. With tm_isdst at -1, mktime works out itself
// whether daylight saving time applied on that date; a 0 would shift summer times by an hour in
// zones that have it.
time_t LocalTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Sets access and modification time to the same whole second, on the link itself if the name is a
// link. A failed ASSERT in a helper leaves just the helper, so the calling test is marked as
// failed but runs on.
void SetMTime(const std::string& name, time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, name.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
}

// Returns the modification time in whole seconds, or -1 when the file cannot be examined, so a
// missing file shows up as a mismatch in the caller's comparison. Unlike SetMTime, this follows
// links.
time_t MTime(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return -1;
  return st.st_mtime;
}

// Log files of this program go to a folder of its own, and loopback calls never go through
// a proxy.
class TTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/quarn-utilities-log-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    LogDir = tmpl;
    ::setenv("QUARN_LOG_DIR", LogDir.c_str(), 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  }
  void TearDown() override {
    // With an error code passed in, remove_all reports a failure there instead of throwing, so a
    // leftover log file cannot turn a finished run into a crash.
    std::error_code ec;
    fs::remove_all(LogDir, ec);
  }
  // Filled by SetUp and read again by TearDown; it stays empty if the folder could not be made.
  std::string LogDir;
};
// Registered while globals are initialised, which is before the tests run, as GoogleTest requires.
// GoogleTest takes ownership of the object and deletes it, so it must not be deleted here.
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new TTestEnvironment);

// A fresh folder, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  // Empties the callbacks after each test. Some of them capture local variables of the test body
  // by reference, and those are gone by now, so no later test may call them.
  void TearDown() override { UtilitiesHost = {}; }
  std::string P(std::string_view rel) const { return Temp / rel; }
  test_support::TempDir Temp{"quarn-utilities-"};
  // Initialised from Temp and therefore declared after it: members are built in the order of
  // declaration, and swapping the two would read an unbuilt object.
  std::string Dir = Temp.Path();
};

// Makes an archive with the given entries (a name ending in "/" is a folder entry).
void MakeZip(const std::string& file, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  // ZIP_TRUNCATE drops the entries of an existing file, so a loop can build one archive after
  // another under the same name.
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : entries) {
    if (!name.empty() && name.back() == '/') {
      ASSERT_GE(zip_dir_add(z, name.c_str(), 0), 0) << name;
      continue;
    }
    // libzip copies nothing until close, so the data must outlive the source: keep it in the
    // archive's own buffer by duplicating.
    void* copy = std::malloc(data.size() ? data.size() : 1);
    std::memcpy(copy, data.data(), data.size());
    // The last argument hands the buffer to libzip, which releases it with free(). It must come
    // from malloc and must not be freed here as well.
    zip_source_t* src = zip_source_buffer(z, copy, data.size(), 1);
    ASSERT_NE(src, nullptr);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, 0), 0) << name;
  }
  // libzip writes the archive when it is closed; until this call succeeds the file does not hold
  // the entries.
  ASSERT_EQ(zip_close(z), 0);
}

// What a test checks of an archive entry: its stored name, the compression method as libzip
// numbers it, and the modification time.
struct TZipEntryInfo {
  std::string Name;
  uint16_t Method;
  time_t MTime;
};

// Lists the entries in the order of the archive's directory, so a test can check the order too. An
// archive that cannot be opened fails the test and gives an empty list, which callers that index
// into the result must check first.
std::vector<TZipEntryInfo> ListZip(const std::string& file) {
  std::vector<TZipEntryInfo> result;
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(z, nullptr);
  if (!z) return result;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    // The name in the zip_stat_t belongs to the open archive. Storing it in a std::string copies
    // it, so the result outlives the discard below.
    result.push_back({st.name, st.comp_method, st.mtime});
  }
  // Closes the archive without writing anything back, which suits one opened for reading.
  zip_discard(z);
  return result;
}

// Runs `f` and returns the framework error it raises; fails the test when it raises none.
template <class F>
EPVXException ExpectFrameworkError(F&& f) {
  // An exception of another type is not caught here; it leaves the helper and fails the test
  // through GoogleTest.
  try {
    f();
  } catch (const EPVXException& e) {
    return e;
  }
  ADD_FAILURE() << "no EPVXException raised";
  // ADD_FAILURE records the failure but does not leave the function, so a value is still due. The
  // caller's further checks then run against this empty error.
  return EPVXException("", "", -1, llOff);
}

// An appender that keeps message and class of each event.
class TRecorder : public TLogAppender {
 public:
  using TLogAppender::TLogAppender;
  // The strings are copied, so a test can read them after the logging call has returned. Events
  // stand in the order in which they arrive.
  void AppendEvent(const TLogEvent& e) override { Events.push_back({e.Level, e.Message, e.EventClass}); }
  struct TEvent {
    TLogLevel Level;
    std::string Message;
    std::string Class;
  };
  std::vector<TEvent> Events;
};

// Attaches a recorder to the global logger for as long as the object lives, so a test sees just
// the events logged within that scope. Recorder is a plain pointer, since the logger owns the
// appender, and must not be used after the destructor has run.
class LogCapture {
 public:
  LogCapture() {
    auto r = std::make_unique<TRecorder>("UtilitiesTestRecorder", llAll);
    // The pointer is taken before the move below, after which `r` is empty.
    Recorder = r.get();
    Logger().Appenders().RegisterAppender(std::move(r));
  }
  // The appender is found by its name, so this text must stay equal to the one in the constructor;
  // otherwise the recorder would stay attached.
  ~LogCapture() { Logger().Appenders().UnRegisterAppender("UtilitiesTestRecorder"); }
  TRecorder* Recorder;
};

// A request as the URL helpers see it.
struct TFakeRequest {
  std::map<std::string, std::string> Vars;
  // A variable that was not set reads as an empty text, so the helpers cannot tell it from one
  // that is present but empty.
  std::string GetFieldByName(const std::string& name) const {
    auto it = Vars.find(name);
    return it == Vars.end() ? std::string() : it->second;
  }
};

// ---------------------------------------------------------------------------------------
// Paths and names.

TEST(Paths, SlashesAndJoins) {
  struct TCase {
    std::string Got;
    std::string Want;
  };
  // JoinPaths inserts a separator where neither side has one and leaves both where both have one:
  // "a" and "b" give "a/b", "a/" and "/b" give "a//b". An empty second part adds nothing.
  // AddBackSlash appends "/" here despite its name, and differs from AddSlash in that an empty
  // text stays empty.
  const std::vector<TCase> cases = {
      {AddSlash("", "\\"), "\\"},
      {AddSlash("", "/"), "/"},
      {AddSlash("a", "/"), "a/"},
      {AddSlash("a/", "/"), "a/"},
      {AddSlash("dirEND", "end"), "dirEND"},  // ignoring case
      {AddSlash("dir", "end"), "dirend"},
      {AddURLSlash(""), "/"},
      {AddURLSlash("http://h"), "http://h/"},
      {AddURLSlash("http://h/"), "http://h/"},
      {AddSlashBefore("x", "/"), "/x"},
      {AddSlashBefore("/x", "/"), "/x"},
      {AddSlashBefore("", "/"), "/"},
      {AddSlashBefore("PREfix", "pre"), "PREfix"},
      {JoinPaths("a/", "/b", "/"), "a//b"},
      {JoinPaths("a", "b", "/"), "a/b"},
      {JoinPaths("a", "", "/"), "a"},
      {JoinPaths("a/", "b", "/"), "a/b"},
      {JoinPaths("a", "/b", "/"), "a/b"},
      {JoinPaths("", "b", "/"), "/b"},
      {ConvertSlashes("a\\b\\c", "\\", "/"), "a/b/c"},
      {ConvertSlashes("aXbxc", "X", "/"), "a/bxc"},  // respecting case
      {ConvertSlashes("abc", "", "/"), "abc"},
      {AddBackSlash(""), ""},
      {AddBackSlash("a"), "a/"},
      {AddBackSlash("a/"), "a/"},
  };
  // The calls already ran while the table was built, so the index is what leads back to the row
  // that failed.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].Got, cases[i].Want) << "case " << i;
}

TEST(Paths, IsPrivateFile) {
  // The start of the resolved name decides, ignoring case: "PrivateNotes.txt" counts, while
  // "public/Private/x" does not. Leading "/" and "./" are passed over, ".." takes back the step
  // before it, and a backslash separates like a slash, so "x/../Private/a" is judged as
  // "Private/a".
  const std::vector<std::pair<std::string, bool>> cases = {
      {"private/x.txt", true},     {"PrivateNotes.txt", true}, {"PRIVATE", true},
      {"Private", true},           {"Privat", false},          {"", false},
      {"public/Private/x", false}, {"images/x.png", false},    {"/Private/x", true},
      {"./Private/x", true},       {"x/../Private/a", true},   {"a\\..\\private\\b", true},
      {"x/../public/a", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(IsPrivateFile(name), want) << name;
}

TEST(Paths, PrivateFolderComesFromTheResourceFolder) {
  // A resource folder given by the host is used as it stands, and "/Private" is added. The second
  // round below shows that a trailing slash is not doubled.
  UtilitiesHost = {.ResourceFolder = [] { return std::string("/srv/root/_QuarnResources"); }};
  EXPECT_EQ(GetPrivateFolder(), "/srv/root/_QuarnResources/Private");
  UtilitiesHost = {.ResourceFolder = [] { return std::string("/srv/res/"); }};
  EXPECT_EQ(GetPrivateFolder(), "/srv/res/Private");

  ::setenv("QUARN_ROOT_DIRECTORY", "/opt/quarnroot", 1);
  // Assigning a new host also drops the ResourceFolder callback set above. Without it the path is
  // put together from the environment's root and the application name: "/opt/quarnroot", then "_"
  // + "App" + "Resources".
  UtilitiesHost = {.ApplicationName = [] { return std::string("App"); }};
  EXPECT_EQ(GetPrivateFolder(), "/opt/quarnroot/_AppResources/Private");
  ::unsetenv("QUARN_ROOT_DIRECTORY");
  // This test uses no fixture, so it has to empty the callbacks itself.
  UtilitiesHost = {};
}

TEST(Paths, ExpandEnvironmentString) {
  ::setenv("QUARN_T_A", "alpha", 1);
  ::setenv("QUARN_T_B", "", 1);
  ::unsetenv("QUARN_T_UNSET");
  // A variable that is set but empty expands to nothing, while an unset one stays as written with
  // both its percent signs. Those signs are used up: in "%QUARN_T_UNSET%%QUARN_T_A%" the second
  // pair starts afresh and expands. In "50% of %QUARN_T_A%" the first two signs pair up, which
  // leaves the last one without a partner.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain", "plain"},
      {"%QUARN_T_A%", "alpha"},
      {"x%QUARN_T_A%y%QUARN_T_A%z", "xalphayalphaz"},
      {"[%QUARN_T_B%]", "[]"},
      {"%QUARN_T_UNSET%", "%QUARN_T_UNSET%"},
      {"%QUARN_T_UNSET%%QUARN_T_A%", "%QUARN_T_UNSET%alpha"},
      {"100%", "100%"},
      {"%%", "%%"},
      {"50% of %QUARN_T_A%", "50% of %QUARN_T_A%"},  // "% of " is the name looked up
      {"%quarn_t_a%", "%quarn_t_a%"},                // names respect case here
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ExpandEnvironmentString(in), want) << in;

  // A result beyond 32,768 characters is a failure: the text comes back unchanged.
  ::setenv("QUARN_T_BIG", std::string(20000, 'x').c_str(), 1);
  // Two times 20,000 characters make 40,000, which is over the bound; the single expansion below
  // stays under it.
  EXPECT_EQ(ExpandEnvironmentString("%QUARN_T_BIG%%QUARN_T_BIG%"), "%QUARN_T_BIG%%QUARN_T_BIG%");
  EXPECT_EQ(ExpandEnvironmentString("%QUARN_T_BIG%").size(), 20000u);
}

// ---------------------------------------------------------------------------------------
// URLs and identifiers.

TEST(Urls, IsURLAbsoluteAndBaseURL) {
  // The schemes http, https, ftp and mailto count, in either case and after leading blanks. For
  // http both slashes are needed, so "http:/x" is relative, and "file:" is not taken as absolute
  // at all.
  const std::vector<std::pair<std::string, bool>> absolute = {
      {"http://h/x", true}, {"  HTTPS://h", true}, {"ftp://f", true},      {"MailTo:a@b", true}, {"/x", false},
      {"x.html", false},    {"http:/x", false},    {"file:///etc", false}, {"", false},
  };
  for (const auto& [url, want] : absolute) EXPECT_EQ(IsURLAbsolute(url), want) << url;

  // The base ends in "/", so one leading slash of the relative URL is dropped to keep the join
  // single. Blanks around the URL go as well, and a text of blanks alone gives an empty result
  // rather than the bare base.
  UtilitiesHost = {.BaseURL = [] { return std::string("https://srv/quarn/"); }};
  const std::vector<std::pair<std::string, std::string>> prepend = {
      {"", ""},
      {"   ", ""},
      {"page.html", "https://srv/quarn/page.html"},
      {"/page.html", "https://srv/quarn/page.html"},
      {"//page.html", "https://srv/quarn//page.html"},  // one "/" only
      {" http://other/x ", "http://other/x"},
      {"mailto:a@b", "mailto:a@b"},
  };
  for (const auto& [url, want] : prepend) EXPECT_EQ(PrependURLWithBaseURL(url), want) << url;
  UtilitiesHost = {};
  // Without a host the base is empty, yet the leading slash is still dropped.
  EXPECT_EQ(PrependURLWithBaseURL("/x"), "x");
}

TEST(Urls, GetXAppSoapURL) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"server:8080", "https://server:8080/?cls=soap"},
      {"http://h/?cls=soap", "http://h/?cls=soap"},
      {"http://h", "http://h/?cls=soap"},
      {"HTTP://h/", "HTTP://h/?cls=soap"},
      {"https://h/app", "https://h/app/?cls=soap"},
      {"h/?CLS=SOAP", "https://h/?CLS=SOAP/?cls=soap"},  // the ending must match exactly
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(GetXAppSoapURL(in), want) << in;
}

// Gives a byte as "%" and two upper-case hex digits, high half first: 0xC3 has the halves 12 and 3
// and becomes "%C3". The parameter is unsigned because a negative char would index before the
// table.
std::string Hex(unsigned char c) {
  static const char* d = "0123456789ABCDEF";
  return std::string{'%', d[c >> 4], d[c & 15]};
}

// Checks every byte against the set it must be encoded with.
void CheckEveryByte(const std::function<std::string(std::string_view)>& encode, std::string_view extra, bool urlSpecial,
                    const char* what) {
  // The counter is an int, since an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int i = 0; i < 256; ++i) {
    auto c = static_cast<unsigned char>(i);
    // A string_view made from a literal leaves out its closing zero, so byte 0 is not found in
    // either list; it is covered by the range test on c below.
    bool inSet = extra.find(static_cast<char>(c)) != std::string_view::npos;
    if (urlSpecial)
      inSet = inSet || c <= 0x20 || c >= 0x7F ||
              std::string_view("\"%<>[\\]^_{}~`|").find(static_cast<char>(c)) != std::string_view::npos;
    std::string in(1, static_cast<char>(c));
    // Checks both directions: a byte in the set must be encoded, and a byte outside it must come
    // back untouched.
    EXPECT_EQ(encode(in), inSet ? Hex(c) : in) << what << " byte " << i;
  }
}

TEST(Urls, EncodeURLCharacterSet) {
  CheckEveryByte([](std::string_view s) { return EncodeURL(s); }, "", true, "EncodeURL");
  // Characters that give a URL its structure, such as "/", ":", "?", "=" and "&", stay as they
  // are, while the blank and "_" are encoded.
  EXPECT_EQ(EncodeURL("my bucket/a b/c_d:e?f=1&g"), "my%20bucket/a%20b/c%5Fd:e?f=1&g");
  // The percent sign is encoded as well, so encoding a text twice changes it twice. Text beyond
  // ASCII is encoded byte by byte, here the two UTF-8 bytes of one letter.
  EXPECT_EQ(EncodeURL("100%/\xC3\xA9"), "100%25/%C3%A9");
}

TEST(Urls, EncodeURLStrictCharacterSet) {
  // The strict form also encodes the separators, which makes the result fit for a single path step
  // or a query value. "#" is in neither set and stays.
  CheckEveryByte([](std::string_view s) { return EncodeURLStrict(s); }, "$&+,/:;=?@", true, "EncodeURLStrict");
  // An input that looks encoded is not spared: "%2F" becomes "%252F". The entry for the zero byte
  // gives its length, because without it the text would end before that byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a b&c/d", "a%20b%26c%2Fd"},
      {"_", "%5F"},
      {"#frag", "#frag"},
      {"100%", "100%25"},
      {"%2F", "%252F"},
      {"a$b,c", "a%24b%2Cc"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\0", 1), "%00"},
      {"\x7F", "%7F"},
      {"AZaz09-.!'()*", "AZaz09-.!'()*"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EncodeURLStrict(in), want) << in;
}

TEST(Urls, EncodeHRIDCharacterSets) {
  // Here just the nine characters listed are encoded; blanks, "%", control characters and bytes
  // from 0x80 up stay.
  CheckEveryByte([](std::string_view s) { return EncodeHRID(s, false); }, "\"*/:<>?\\|", false, "EncodeHRID");
  // The URL form encodes the result of the first step once more.
  for (int i = 0; i < 256; ++i) {
    auto c = static_cast<unsigned char>(i);
    std::string in(1, static_cast<char>(c));
    bool fsIllegal = std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos;
    bool urlSet = c <= 0x20 || c >= 0x7F ||
                  std::string_view("\"%<>[\\]^_{}~`|#&+/:;=?@").find(static_cast<char>(c)) != std::string_view::npos;
    // A character encoded by the first step has its percent sign encoded by the second. For "/",
    // Hex gives "%2F", substr(1) leaves "2F", and with "%25" in front the result is "%252F". The
    // other bytes are encoded once or not at all.
    std::string want = fsIllegal ? "%25" + Hex(c).substr(1) : (urlSet ? Hex(c) : in);
    EXPECT_EQ(EncodeHRID(in, true), want) << "byte " << i;
  }
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"A/B:C", false, "A%2FB%3AC"},
      {"A/B:C", true, "A%252FB%253AC"},
      {"PRT-0001 rev_A", false, "PRT-0001 rev_A"},
      {"PRT-0001 rev_A", true, "PRT-0001%20rev%5FA"},
      {"x$,y", true, "x$,y"},  // "$" and "," stay in this form
      {"50%", false, "50%"},
      {"50%", true, "50%25"},
  };
  for (const auto& [in, asUrl, want] : cases) EXPECT_EQ(EncodeHRID(in, asUrl), want) << in << " " << asUrl;
}

// ---------------------------------------------------------------------------------------
// Files and folders.

using FilesTest = TempDirTest;

TEST_F(FilesTest, CopyFileToReplacesAndKeepsTheDate) {
  WriteFile(P("src.txt"), "new content");
  // Longer than the source on purpose: a copy that did not cut the file would leave the old tail
  // behind.
  WriteFile(P("dst.txt"), "old content that is longer");
  time_t t = LocalTime(2020, 5, 6, 7, 8, 10);
  SetMTime(P("src.txt"), t);
  EXPECT_TRUE(CopyFileTo(P("src.txt"), P("dst.txt")));
  EXPECT_EQ(ReadFile(P("dst.txt")), "new content");
  EXPECT_EQ(MTime(P("dst.txt")), t);
  // A missing source must give false without leaving an empty destination file. A missing
  // destination folder, tried further down, is a failure too and is not created.
  EXPECT_FALSE(CopyFileTo(P("missing.txt"), P("x.txt")));
  EXPECT_FALSE(fs::exists(P("x.txt")));
  EXPECT_FALSE(CopyFileTo(P("src.txt"), P("nofolder/x.txt")));
  // The copy has the source's mode, whatever the umask and the mode of the file it replaced.
  fs::permissions(P("src.txt"), fs::perms(0751));
  fs::permissions(P("dst.txt"), fs::perms(0600));
  // Under this mask a newly created file could get at most 0700 of the wanted 0751, so the mode
  // has to be set on its own. The mask holds for the whole process; the checks up to its
  // restoration are EXPECTs, which do not leave the test early.
  const mode_t mask = ::umask(077);
  EXPECT_TRUE(CopyFileTo(P("src.txt"), P("dst.txt")));
  EXPECT_TRUE(CopyFileTo(P("src.txt"), P("fresh.txt")));
  ::umask(mask);
  EXPECT_EQ(fs::status(P("dst.txt")).permissions(), fs::perms(0751));
  EXPECT_EQ(fs::status(P("fresh.txt")).permissions(), fs::perms(0751));
}

TEST_F(FilesTest, DeleteFolderRecursiveNeverFollowsLinks) {
  WriteFile(P("tree/a.txt"), "A");
  WriteFile(P("tree/sub/b.txt"), "B");
  WriteFile(P("tree/sub/deeper/c.txt"), "C");
  WriteFile(P("keep/precious.txt"), "P");
  // One link to a folder and one to a file: deleting the tree must remove the links themselves and
  // leave what they point at.
  fs::create_symlink(P("keep"), P("tree/sub/link-to-keep"));
  fs::create_symlink(P("keep/precious.txt"), P("tree/file-link"));

  EXPECT_TRUE(DeleteFolderRecursive(P("tree")));
  EXPECT_FALSE(fs::exists(P("tree")));
  EXPECT_EQ(ReadFile(P("keep/precious.txt")), "P");

  // An empty name and a folder that does not exist give false, so the result tells whether a
  // folder was really deleted.
  EXPECT_FALSE(DeleteFolderRecursive(""));
  EXPECT_FALSE(DeleteFolderRecursive(P("tree")));  // already gone
  // When the name given is itself a link, the call refuses it and the linked folder keeps its
  // content.
  fs::create_symlink(P("keep"), P("folder-link"));
  EXPECT_FALSE(DeleteFolderRecursive(P("folder-link")));
  EXPECT_TRUE(fs::exists(P("keep/precious.txt")));
}

TEST_F(FilesTest, CopyFolderCopiesTheTree) {
  WriteFile(P("src/a.txt"), "A");
  WriteFile(P("src/sub/b.txt"), "B");
  WriteFile(P("src/sub/deeper/c.txt"), "C");
  fs::create_directories(P("src/empty"));
  fs::create_directories(P("outside"));
  WriteFile(P("outside/secret.txt"), "S");
  fs::create_symlink(P("outside"), P("src/link"));
  fs::create_directories(P("dst"));
  // A file already at the destination is overwritten, while the folders of the source are merged
  // into the existing one.
  WriteFile(P("dst/a.txt"), "old");

  EXPECT_TRUE(CopyFolder(P("src"), P("dst")));
  EXPECT_EQ(ReadFile(P("dst/a.txt")), "A");
  EXPECT_EQ(ReadFile(P("dst/sub/b.txt")), "B");
  EXPECT_EQ(ReadFile(P("dst/sub/deeper/c.txt")), "C");
  EXPECT_TRUE(fs::is_directory(P("dst/empty")));
  // A link is copied as a link, not as the folder it points at.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(P("dst/link"))));
  // The link text is carried over unchanged, so the copy points at the original target and not at
  // a place inside the destination.
  EXPECT_EQ(fs::read_symlink(P("dst/link")), fs::path(P("outside")));
  // Copied again, a link replaces the one there.
  fs::remove(P("src/link"));
  // The link now leads to a file. Writing the copy through the old or the new link would change
  // something outside the tree, which is why the content of the outside file is checked below.
  fs::create_symlink(P("outside/secret.txt"), P("src/link"));
  EXPECT_TRUE(CopyFolder(P("src"), P("dst")));
  EXPECT_EQ(fs::read_symlink(P("dst/link")), fs::path(P("outside/secret.txt")));
  EXPECT_EQ(ReadFile(P("outside/secret.txt")), "S");

  EXPECT_TRUE(CopyFolder(P("nothing-here"), P("dst")));  // a missing source copies nothing
  // An empty source name also counts as nothing to copy and gives true, unlike
  // DeleteFolderRecursive, where an empty name is a failure.
  EXPECT_TRUE(CopyFolder("", P("dst")));
  // The destination itself is not created: files cannot go into a missing folder.
  WriteFile(P("flat/only.txt"), "O");
  EXPECT_FALSE(CopyFolder(P("flat"), P("not-made")));
  EXPECT_FALSE(fs::exists(P("not-made")));
}

// ---------------------------------------------------------------------------------------
// Zip archives.

using ZipTest = TempDirTest;

TEST_F(ZipTest, RoundTripKeepsTreeContentAndDates) {
  // The seconds are all even, because the classic zip time field counts in steps of two seconds;
  // an odd value might not survive the round trip. The contents cover a long run, bytes that are
  // no text, and an empty file.
  const std::vector<std::tuple<std::string, std::string, time_t>> files = {
      {"Release.xml", "<release/>", LocalTime(2019, 8, 29, 13, 5, 6)},
      {"Files/a.txt", std::string(100000, 'a'), LocalTime(2021, 3, 4, 5, 6, 8)},
      {"Files/sub/b.bin", std::string("\x00\x01\x02\xFF", 4), LocalTime(2018, 1, 2, 3, 4, 6)},
      {"Files/sub/deeper/c.txt", "", LocalTime(2022, 10, 11, 12, 13, 14)},
  };
  for (const auto& [name, data, t] : files) {
    WriteFile(P("src/" + name), data);
    SetMTime(P("src/" + name), t);
  }
  // The working directory belongs to the whole process, so packing and unpacking must leave it as
  // it was; it is compared after both.
  std::string cwd = GetCurrentDir();
  CompressFolder(P("src"), P("out.zip"));
  EXPECT_EQ(GetCurrentDir(), cwd);

  auto listed = ListZip(P("out.zip"));
  std::vector<std::string> names;
  for (const auto& e : listed) {
    names.push_back(e.Name);
    // 100,000 equal bytes are certain to shrink, which makes this the entry whose method can be
    // relied on; the tiny and the empty ones are left unchecked.
    if (e.Name == "Files/a.txt") {
      EXPECT_EQ(e.Method, ZIP_CM_DEFLATE);
    }
  }
  // The whole list is compared: names are relative to the packed folder, use "/", come in sorted
  // order and include no entries for the folders themselves.
  const std::vector<std::string> wantNames = {"Files/a.txt", "Files/sub/b.bin", "Files/sub/deeper/c.txt",
                                              "Release.xml"};
  EXPECT_EQ(names, wantNames);

  // Neither "dst" nor "dst/new" exists yet, so unpacking has to create the target with its
  // parents.
  UncompressFile(P("out.zip"), P("dst/new"));
  for (const auto& [name, data, t] : files) {
    EXPECT_EQ(ReadFile(P("dst/new/" + name)), data) << name;
    EXPECT_EQ(MTime(P("dst/new/" + name)), t) << name;
  }
  EXPECT_EQ(GetCurrentDir(), cwd);
}

TEST_F(ZipTest, CompressesWithRelativePathsAndWithoutItself) {
  WriteFile(P("work/data/x.txt"), "x");
  std::string cwd = GetCurrentDir();
  // Makes the relative names below resolve inside the temporary folder. The change holds for the
  // whole process until the saved directory is set again.
  ASSERT_EQ(::chdir(Dir.c_str()), 0);
  // The archive lies inside the folder it is made of, and replaces an older one.
  WriteFile(P("work/data/self.zip"), "stale");
  CompressFolder("work/data", "work/data/self.zip");
  EXPECT_EQ(GetCurrentDir(), Dir);
  // Set back before the checks on the listing, since a failed ASSERT there would leave the test.
  // From here on the absolute path is used.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  auto listed = ListZip(P("work/data/self.zip"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Name, "x.txt");
}

TEST_F(ZipTest, AnEmptyFolderGivesAnEmptyArchive) {
  // The subfolder holds no file and therefore leaves no trace in the archive.
  fs::create_directories(P("empty/sub"));
  WriteFile(P("empty.zip"), "old archive");
  CompressFolder(P("empty"), P("empty.zip"));
  // 22 bytes is the size of the zip end record without a comment, which is all that an archive
  // without entries consists of. The older content of the file must be gone.
  EXPECT_EQ(ReadFile(P("empty.zip")).size(), 22u);
  EXPECT_TRUE(ListZip(P("empty.zip")).empty());
  EXPECT_NO_THROW(UncompressFile(P("empty.zip"), P("out")));
  // The target folder is made even when there is nothing to put into it.
  EXPECT_TRUE(fs::is_empty(P("out")));
}

TEST_F(ZipTest, CompressRaisesForAMissingFolder) {
  auto e = ExpectFrameworkError([&] { CompressFolder(P("none"), P("x.zip")); });
  // The message must name the folder, and no archive may be left behind for a source that does not
  // exist.
  EXPECT_NE(e.Message().find("none"), std::string::npos);
  EXPECT_FALSE(fs::exists(P("x.zip")));
}

TEST_F(ZipTest, UnsafeEntryNamesAreRefusedBeforeAnythingIsWritten) {
  // The names climb out with "..", start at the root, or carry a drive letter, with either kind of
  // slash. "a\..\b" would end up inside the target after resolving and is refused all the same:
  // one step that is exactly ".." is enough.
  const std::vector<std::string> bad = {"../x", "/etc/x", "C:/x", "a\\..\\b", "ok/../../x", "..", "\\x"};
  for (const auto& name : bad) {
    std::string zip = P("bad.zip");
    // The harmless entry comes first, so its absence later proves that the names are checked
    // before the first file is written.
    MakeZip(zip, {{"first.txt", "1"}, {name, "evil"}});
    std::string dest = P("dest");
    auto e = ExpectFrameworkError([&] { UncompressFile(zip, dest); });
    EXPECT_NE(e.Message().find("leads outside the target folder"), std::string::npos) << name << ": " << e.Message();
    EXPECT_NE(e.Message().find(name), std::string::npos) << name;
    EXPECT_EQ(e.LogLevel, llError);
    EXPECT_FALSE(fs::exists(dest + "/first.txt")) << name;  // nothing was extracted
    EXPECT_FALSE(fs::exists(P("x"))) << name;
    EXPECT_FALSE(fs::exists(P("b"))) << name;
    // Each round needs a clean target, or a file left by one name would be blamed on the next.
    fs::remove_all(dest);
  }
}

TEST_F(ZipTest, BackslashesSeparateFoldersAndFolderEntriesAreMade) {
  // The name "x..y.txt" contains two dots but no step that is "..", so it must be accepted. The
  // trailing slash of the target given below must do no harm either.
  MakeZip(P("w.zip"), {{"Files\\sub\\a.txt", "A"}, {"empty/", ""}, {"x..y.txt", "dots"}});
  UncompressFile(P("w.zip"), P("dest/"));
  EXPECT_EQ(ReadFile(P("dest/Files/sub/a.txt")), "A");
  EXPECT_TRUE(fs::is_directory(P("dest/empty")));
  EXPECT_EQ(ReadFile(P("dest/x..y.txt")), "dots");
}

TEST_F(ZipTest, EntryCountAndSizeCaps) {
  std::vector<std::pair<std::string, std::string>> entries;
  // Five entries of 1,000 bytes unpack to 5,000 bytes, the figure from which the limits below are
  // chosen.
  for (int i = 0; i < 5; ++i) entries.push_back({"f" + std::to_string(i) + ".txt", std::string(1000, 'z')});
  MakeZip(P("caps.zip"), entries);

  struct TCase {
    TUnzipLimits Limits;
    std::string Error;  // empty: unpacks
  };
  // Both limits are inclusive: 5 entries pass a limit of 5 and 5,000 bytes pass a limit of 5,000,
  // while 4 entries or 4,999 bytes are too few. At 999 the first entry alone is already too much.
  const std::vector<TCase> cases = {
      {{4, 1 << 20}, "holds 5 entries, more than the 4 allowed"},
      {{5, 4999}, "unpacks to more than the 4999 bytes allowed"},
      {{5, 999}, "unpacks to more than the 999 bytes allowed"},
      {{5, 5000}, ""},
      {{100000, uint64_t(4) << 30}, ""},
  };
  for (const auto& c : cases) {
    // The directory alone tells the same, before anything is unpacked.
    EXPECT_EQ(ZipLimitsFault(P("caps.zip"), c.Limits), c.Error);
    std::string dest = P("caps");
    // Without this the files of an earlier round would still be there, and the check that nothing
    // was written would mean nothing.
    fs::remove_all(dest);
    if (c.Error.empty()) {
      EXPECT_NO_THROW(UncompressFile(P("caps.zip"), dest, c.Limits));
      EXPECT_EQ(ReadFile(dest + "/f4.txt"), std::string(1000, 'z'));
    } else {
      auto e = ExpectFrameworkError([&] { UncompressFile(P("caps.zip"), dest, c.Limits); });
      EXPECT_NE(e.Message().find(c.Error), std::string::npos) << e.Message();
      EXPECT_FALSE(fs::exists(dest + "/f0.txt"));
    }
  }
  // The defaults.
  TUnzipLimits defaults;
  EXPECT_EQ(defaults.MaxEntries, 100000);
  // 4 GiB. The cast comes before the shift because 4 << 30 does not fit a 32-bit int.
  EXPECT_EQ(defaults.MaxUnpackedSize, uint64_t(4) << 30);
}

TEST_F(ZipTest, TheHeadOfAnEntryIsReadWithinItsBound) {
  const std::string text = "<root>" + std::string(994, 'h') + "</root>";  // 1007 bytes
  MakeZip(P("head.zip"), {{"a/script.xml", text}, {"other.txt", "x"}});
  WriteFile(P("nozip.zip"), "PK but no archive");
  struct TCase {
    std::string Zip, Entry;
    size_t Max;
    TZipEntryCopy Status;
    std::string Head;
  };
  // A bound equal to the entry's size still counts as a full copy. One byte less gives TooLarge,
  // but the output then holds the bytes that fit, so a bound of 6 yields "<root>". The entry must
  // be named with its full path; "script.xml" alone is not found.
  const std::vector<TCase> cases = {
      {"head.zip", "a/script.xml", 5000, TZipEntryCopy::Copied, text},
      {"head.zip", "a/script.xml", text.size(), TZipEntryCopy::Copied, text},
      {"head.zip", "a/script.xml", text.size() - 1, TZipEntryCopy::TooLarge, text.substr(0, text.size() - 1)},
      {"head.zip", "a/script.xml", 6, TZipEntryCopy::TooLarge, "<root>"},
      {"head.zip", "script.xml", 5000, TZipEntryCopy::Missing, ""},
      {"nozip.zip", "a/script.xml", 5000, TZipEntryCopy::Unreadable, ""},
  };
  for (const TCase& c : cases) {
    // Starts with old content, to show that the call clears it even when the entry is missing or
    // the archive cannot be read.
    std::string head = "left over";
    EXPECT_EQ(ReadZipEntryHead(P(c.Zip), c.Entry, c.Max, head), c.Status) << c.Entry << " " << c.Max;
    EXPECT_EQ(head, c.Head) << c.Entry << " " << c.Max;
  }
  // A limit that is exceeded comes back as text, but an archive that cannot be opened raises, so
  // an empty result does mean that the limits are met.
  EXPECT_THROW(ZipLimitsFault(P("nozip.zip"), TUnzipLimits{}), EPVXException);
}

TEST_F(ZipTest, AnEntryThatCannotBeExtractedFailsTheUnzip) {
  MakeZip(P("a.zip"), {{"one.txt", "1"}, {"blocked.txt", "2"}, {"three.txt", "3"}});
  fs::create_directories(P("dest/blocked.txt"));  // a folder stands where the file goes
  auto e = ExpectFrameworkError([&] { UncompressFile(P("a.zip"), P("dest")); });
  EXPECT_NE(e.Message().find("Cannot extract \"blocked.txt\""), std::string::npos) << e.Message();
  // Unpacking runs in archive order and stops at the first failure. What was written before stays,
  // so the caller has to expect a partly filled target.
  EXPECT_EQ(ReadFile(P("dest/one.txt")), "1");
  EXPECT_FALSE(fs::exists(P("dest/three.txt")));
}

// An entry the volume cannot hold: the failure carries the system's text of a full volume
// (which the client is told as the volume's sentence), and no part of the entry is left.
TEST_F(ZipTest, AnEntryTheVolumeCannotHoldIsAFullVolumeAndLeavesNoPart) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small volume needs root";
  fs::create_directories(P("small"));
  const bool mounted =
      ::mount("tmpfs", P("small").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") == 0;
  QUARN_REQUIRE_REAL_PART(mounted) << "cannot mount a tmpfs: " << std::strerror(errno);
  // Unmounts when the test body ends, whichever way it is left. That comes before the fixture
  // deletes the temporary folder, which could not remove an active mount point. If the volume is
  // still busy, a lazy unmount detaches it.
  struct TUnmount {
    std::string Path;
    ~TUnmount() {
      if (::umount2(Path.c_str(), 0) != 0) ::umount2(Path.c_str(), MNT_DETACH);
    }
  } unmount{P("small")};
  // 256 KiB cannot fit into a volume of 64 KiB, while the first entry does. The archive itself
  // lies outside the small volume, so building it is not affected.
  MakeZip(P("big.zip"), {{"first.txt", "1"}, {"big.bin", std::string(256 * 1024, 'b')}, {"last.txt", "3"}});
  auto e = ExpectFrameworkError([&] { UncompressFile(P("big.zip"), P("small/dest")); });
  EXPECT_NE(e.Message().find("Cannot extract \"big.bin\""), std::string::npos) << e.Message();
  EXPECT_EQ(VolumeFailureTextOf(e), cDataVolumeFullMessage) << e.Message();
  EXPECT_EQ(ReadFile(P("small/dest/first.txt")), "1");
  EXPECT_FALSE(fs::exists(P("small/dest/big.bin")));
  EXPECT_FALSE(fs::exists(P("small/dest/last.txt")));
}

TEST_F(ZipTest, ExistingLinksBelowTheTargetAreNotFollowed) {
  fs::create_directories(P("outside"));
  fs::create_directories(P("dest"));
  // A link in place of a folder and, below, one in place of a file: the two ways in which an
  // archive with harmless names could still write outside the target.
  fs::create_symlink(P("outside"), P("dest/link"));
  WriteFile(P("outside/target.txt"), "keep");
  fs::create_symlink(P("outside/target.txt"), P("dest/file.txt"));

  MakeZip(P("l1.zip"), {{"link/x.txt", "evil"}});
  auto e1 = ExpectFrameworkError([&] { UncompressFile(P("l1.zip"), P("dest")); });
  // The entry "link/x.txt" needs "link" to be a real folder; a link to one is not enough.
  EXPECT_NE(e1.Message().find("not a folder"), std::string::npos) << e1.Message();
  EXPECT_FALSE(fs::exists(P("outside/x.txt")));

  MakeZip(P("l2.zip"), {{"file.txt", "evil"}});
  ExpectFrameworkError([&] { UncompressFile(P("l2.zip"), P("dest")); });
  // The unpacked file would have the same name as the link. Opening that name for writing would
  // follow the link and overwrite this text.
  EXPECT_EQ(ReadFile(P("outside/target.txt")), "keep");
}

TEST_F(ZipTest, DamagedOrMissingArchivesRaise) {
  auto e1 = ExpectFrameworkError([&] { UncompressFile(P("none.zip"), P("dest")); });
  EXPECT_NE(e1.Message().find("Cannot open the zip archive"), std::string::npos);
  WriteFile(P("junk.zip"), "this is no zip archive at all");
  auto e2 = ExpectFrameworkError([&] { UncompressFile(P("junk.zip"), P("dest")); });
  EXPECT_NE(e2.Message().find("Cannot open the zip archive"), std::string::npos);

  // Damaged data inside an entry: flip bytes of the deflated stream.
  WriteFile(P("src/big.txt"), std::string(50000, 'q') + "tail");
  // One file gives one entry, so its data is the first thing in the archive and can be reached by
  // a fixed offset.
  CompressFolder(P("src"), P("dam.zip"));
  std::string bytes = ReadFile(P("dam.zip"));
  // The fixed header of 30 bytes and the 7 bytes of the name "big.txt" end at byte 37, so the
  // range starts behind them. XOR with a value other than zero is sure to change each byte. The
  // directory at the end of the file must stay readable for the error to name the entry.
  for (size_t i = 60; i < 90 && i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
  WriteFile(P("dam.zip"), bytes);
  auto e3 = ExpectFrameworkError([&] { UncompressFile(P("dam.zip"), P("dest2")); });
  EXPECT_NE(e3.Message().find("big.txt"), std::string::npos) << e3.Message();
  EXPECT_FALSE(fs::exists(P("dest2/big.txt")));  // the partial file is removed
}

// ---------------------------------------------------------------------------------------
// Ports.

class PortsTest : public TempDirTest {
 protected:
  // The ports are global and are kept once they are worked out, so a result from an earlier test
  // would be returned as it is. With -1 in both, the next request works them out anew.
  void SetUp() override {
    TempDirTest::SetUp();
    gv_HttpPort = -1;
    gv_HttpsPort = -1;
  }
  void TearDown() override {
    gv_HttpPort = -1;
    gv_HttpsPort = -1;
    TempDirTest::TearDown();
  }
  // Sets up a configuration file and the catalog's two ports. An empty text writes no file, though
  // its path is still handed out. The callbacks hold copies of the arguments and the path, because
  // they are called after this function has returned.
  void UseConf(const std::string& text, int http = 8000, int https = 8443) {
    std::string conf = P("httpd.conf");
    if (!text.empty()) WriteFile(conf, text);
    UtilitiesHost = {.HttpPort = [http] { return http; },
                      .HttpsPort = [https] { return https; },
                      .HttpdConfFile = [conf] { return conf; }};
  }
};

TEST_F(PortsTest, ConfigurationFileDecides) {
  struct TCase {
    std::string Conf;  // empty: no file
    int Http, Https;
  };
  // The listed port that also stands in the virtual host line becomes the HTTPS port, and a listed
  // port that does not match becomes the HTTP port. So "Listen 443 https" and "Listen 80" with
  // "<VirtualHost *:443>" give 80 and 443 in either order. A port that the file does not settle
  // keeps the catalog's value, 8000 or 8443.
  const std::vector<TCase> cases = {
      {"", 8000, 8443},
      {"Listen 80\nListen 443\n<VirtualHost _default_:443>\n", 80, 443},
      {"listen 80\r\nLISTEN 443\r\n<virtualhost *:443>\r\n", 80, 443},
      {"Listen 0.0.0.0:9080\nListen 127.0.0.1:9443\n<VirtualHost *:9443>\n", 9080, 9443},
      {"Listen [::]:9080\nListen [::]:9443\n<VirtualHost *:9443>\n", 9080, 9443},
      {"Listen 443 https\nListen 80\n<VirtualHost *:443>\n", 80, 443},
      // 80 stands inside 8080 but is not the port of the virtual host.
      {"Listen 80\nListen 8080\n<VirtualHost *:8080>\n", 80, 8080},
      // No listed port in the line: the first one still becomes the HTTP port.
      {"Listen 81\n<VirtualHost *:7000>\n", 81, 8443},
      // No virtual host: the catalog's ports stay.
      {"Listen 80\nListen 443\n", 8000, 8443},
      // Reading stops at the first virtual host.
      {"Listen 80\nListen 443\n<VirtualHost *:443>\nListen 1\n<VirtualHost *:1>\n", 80, 443},
      // Text that is no number keeps the value before.
      {"Listen abc\nListen 443\n<VirtualHost *:443>\n", 8000, 443},
      // An indented directive is not one.
      {"  Listen 80\nListen 443\n<VirtualHost *:443>\n", 8000, 443},
  };
  for (const auto& c : cases) {
    // Removes the file of the round before, since UseConf writes nothing for an empty text and
    // would otherwise leave the old one in force. Removing a file that is not there is no error.
    fs::remove(P("httpd.conf"));
    UseConf(c.Conf);
    InitializePorts();
    EXPECT_EQ(gv_HttpPort.load(), c.Http) << c.Conf;
    EXPECT_EQ(gv_HttpsPort.load(), c.Https) << c.Conf;
  }
}

TEST_F(PortsTest, ActualPortsAreWorkedOutOnceAndFailuresAreSwallowed) {
  UseConf("Listen 80\nListen 443\n<VirtualHost *:443>\n");
  EXPECT_EQ(GetActualHttpPort(), 80);
  EXPECT_EQ(GetActualHttpsPort(), 443);
  // Kept: a changed file is not read again.
  WriteFile(P("httpd.conf"), "Listen 1\nListen 2\n<VirtualHost *:2>\n");
  EXPECT_EQ(GetActualHttpPort(), 80);

  // A catalog that fails leaves the values set before.
  gv_HttpPort = 5;
  gv_HttpsPort = 6;
  // The very first question to the catalog fails, so neither port is touched, and the exception
  // does not reach the caller.
  UtilitiesHost = {.HttpPort = []() -> int { throw std::runtime_error("no catalog"); }};
  EXPECT_NO_THROW(InitializePorts());
  EXPECT_EQ(gv_HttpPort.load(), 5);
  EXPECT_EQ(gv_HttpsPort.load(), 6);

  UtilitiesHost = {.HttpPort = [] { return 81; },
                    .HttpsPort = [] { return 444; },
                    .HttpdConfFile = []() -> std::string { throw std::runtime_error("no folder"); }};
  EXPECT_NO_THROW(InitializePorts());
  // Here the catalog answers and the path of the configuration file fails. The catalog's ports are
  // in place all the same, because they are set before the file is consulted.
  EXPECT_EQ(gv_HttpPort.load(), 81);
  EXPECT_EQ(gv_HttpsPort.load(), 444);
}

// ---------------------------------------------------------------------------------------
// Requests.

TEST(Requests, IsHttps) {
  struct TCase {
    std::map<std::string, std::string> Vars;
    bool Want;
  };
  // "HTTPS" must be exactly "on", in lower case. The forwarded protocol ignores case, and
  // "HTTPS,http" counts as https although more follows. Either variable is enough, so an "off"
  // does not outweigh a forwarded https.
  const std::vector<TCase> cases = {
      {{}, false},
      {{{"HTTPS", "on"}}, true},
      {{{"HTTPS", "ON"}}, false},
      {{{"HTTPS", "off"}}, false},
      {{{"HTTP_X_FORWARDED_PROTO", "https"}}, true},
      {{{"HTTP_X_FORWARDED_PROTO", "HTTPS,http"}}, true},
      {{{"HTTP_X_FORWARDED_PROTO", "http"}}, false},
      {{{"HTTPS", "off"}, {"HTTP_X_FORWARDED_PROTO", "Https"}}, true},
  };
  for (const auto& c : cases) {
    TFakeRequest r{c.Vars};
    EXPECT_EQ(IsHttps(r), c.Want);
  }
}

TEST(Requests, ActualizeUrlPerRequest) {
  struct TCase {
    std::string Url;
    bool Https;
    std::string Port;
    std::string Want;
    std::string Logged;  // the error logged, empty for none
  };
  const std::vector<TCase> cases = {
      {"http://host:8080/x", true, "8443", "https://host:8443/x", ""},
      {"http://host:8080/x", false, "8080", "http://host:8080/x", ""},
      {"https://host:8443/x", false, "8080", "http://host:8080/x", ""},
      {"HTTPS://host:8443/x", true, "8443", "HTTPS://host:8443/x", ""},  // same scheme ignoring case
      // The port of the authority is replaced, not the first run of the same digits.
      {"http://host8080.example:8080/x", false, "9090", "http://host8080.example:9090/x", ""},
      {"http://8080.example:8080/a/8080", true, "443", "https://8080.example:443/a/8080", ""},
      {"http://user:pw@host:8080/x", false, "81", "http://user:pw@host:81/x", ""},
      {"http://[::1]:8080/x", false, "81", "http://[::1]:81/x", ""},
      {"http://host:8080", false, "81", "http://host:81", ""},
      {"http://host:8080?q=1", false, "81", "http://host:81?q=1", ""},
      {"http://host:08080/x", false, "8080", "http://host:08080/x", ""},
      // A request without a port number keeps the URL's port.
      {"http://host:8080/x", true, "", "https://host:8080/x", ""},
      {"http://host:8080/x", false, "junk", "http://host:8080/x", ""},
      // Malformed URLs come back unchanged with one logged error.
      {"http://host/x", true, "8443", "http://host/x", "Wrong url format (can't identify port): http://host/x"},
      {"http://host/a:80", true, "8443", "http://host/a:80",
       "Wrong url format (can't identify port): http://host/a:80"},
      {"http://host:/x", true, "8443", "http://host:/x", "Wrong url format (can't identify port): http://host:/x"},
      {"host:8080/x", true, "8443", "host:8080/x", "Wrong url format (can't identify protocol): host:8080/x"},
  };
  for (const auto& c : cases) {
    // A new recorder for each case, so the number of events checked below starts from zero.
    LogCapture log;
    EXPECT_EQ(ActualizeUrlPerRequest(c.Url, c.Https, c.Port), c.Want) << c.Url;
    if (c.Logged.empty()) {
      EXPECT_TRUE(log.Recorder->Events.empty()) << c.Url;
    } else {
      // An ASSERT, because the lines below read the first event and must not run when there is
      // none.
      ASSERT_EQ(log.Recorder->Events.size(), 1u) << c.Url;
      EXPECT_EQ(log.Recorder->Events[0].Message, c.Logged);
      EXPECT_EQ(log.Recorder->Events[0].Class, "ActualizeUrl");
      EXPECT_EQ(log.Recorder->Events[0].Level, llError);
    }
  }
  // The request form reads the server variables.
  TFakeRequest r{{{"HTTPS", "on"}, {"SERVER_PORT", "8443"}}};
  // The https flag comes from "HTTPS" and the port from "SERVER_PORT"; the digits inside the host
  // name must stay.
  EXPECT_EQ(ActualizeUrlPerRequest("http://host8080.example:8080/x", r), "https://host8080.example:8443/x");
}

// ---------------------------------------------------------------------------------------
// Custom log and cache folders.

using FoldersTest = TempDirTest;

TEST_F(FoldersTest, SetCustomLogAndCacheDirectory) {
  UtilitiesHost = {.ApplicationName = [] { return std::string("App"); }};
  // This host takes no folders, so the result is read back through the getters. Both folders are
  // made on disk and are reported with a trailing slash.
  SetCustomLogAndCacheDirectory(Dir);
  EXPECT_EQ(GetCustomLogDirectory(), Dir + "/logs/App/");
  EXPECT_EQ(GetCustomCacheDirectory(), Dir + "/cache/");
  EXPECT_TRUE(fs::is_directory(Dir + "/logs/App"));
  EXPECT_TRUE(fs::is_directory(Dir + "/cache"));

  std::string log, cache;
  // The setters write into locals of this test by reference, which makes the reset in TearDown
  // necessary.
  UtilitiesHost = {.ApplicationName = [] { return std::string("Other"); },
                    .SetLogFolder = [&](const std::string& f) { log = f; },
                    .SetCacheFolder = [&](const std::string& f) { cache = f; }};
  // The slash at the end of the data folder must not be doubled in the results.
  SetCustomLogAndCacheDirectory(Dir + "/data/");
  EXPECT_EQ(log, Dir + "/data/logs/Other/");
  EXPECT_EQ(cache, Dir + "/data/cache/");
  EXPECT_TRUE(fs::is_directory(Dir + "/data/logs/Other"));

  // Cleared first, so a folder handed over by the next call would show. An empty data folder
  // changes nothing.
  log.clear();
  SetCustomLogAndCacheDirectory("");
  EXPECT_TRUE(log.empty());
}

// A data folder that another account may write (the folder top): a link planted where the log
// or the cache folder is made later is not followed. The folder is not handed to the host,
// which keeps its own, and nothing is made where the link points; the other folder is made
// and handed over as ever. ForceDirectories refuses every step below the top that is a link.
TEST_F(FoldersTest, ALinkPlantedBelowTheFolderTopIsNotFollowed) {
  const std::string data = Dir + "/data", outside = Dir + "/outside";
  fs::create_directories(outside);
  // The top is set while the folder does not exist yet; the rounds below delete and remake it
  // under the same name.
  SetFolderTop(data);
  struct TCase {
    std::string Planted;  // below the data folder
    bool LogHanded, CacheHanded;
  };
  for (const TCase& c : std::vector<TCase>{{"logs", false, true}, {"logs/App", false, true}, {"cache", true, false}}) {
    SCOPED_TRACE(c.Planted);
    fs::remove_all(data);
    // Makes just the parents of the planted name, so the link becomes the last step: for
    // "logs/App" the folder "logs" is real and "App" is the link.
    fs::create_directories(fs::path(data + "/" + c.Planted).parent_path());
    fs::create_directory_symlink(outside, data + "/" + c.Planted);
    // A marker that differs from any folder the call could hand over. If it is still there
    // afterwards, the setter was not called.
    std::string log = "host's", cache = "host's";
    UtilitiesHost = {.ApplicationName = [] { return std::string("App"); },
                     .SetLogFolder = [&](const std::string& f) { log = f; },
                     .SetCacheFolder = [&](const std::string& f) { cache = f; }};
    SetCustomLogAndCacheDirectory(data);
    EXPECT_EQ(log, c.LogHanded ? data + "/logs/App/" : "host's");
    EXPECT_EQ(cache, c.CacheHanded ? data + "/cache/" : "host's");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_symlink(data + "/" + c.Planted));
  }
  fs::remove_all(data);
  fs::create_directories(data + "/a");
  for (const std::string planted : {"a/b", "a/b/c"}) {
    SCOPED_TRACE(planted);
    // Clears the round before. If "b" is the link, remove_all deletes the link and does not enter
    // the folder behind it.
    fs::remove_all(data + "/a/b");
    if (planted != "a/b") fs::create_directories(data + "/a/b");
    fs::create_directory_symlink(outside, data + "/" + planted);
    // Set to zero so that the ELOOP checked below is known to come from this call.
    errno = 0;
    EXPECT_FALSE(ForceDirectories(data + "/a/b/c/d/"));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_TRUE(fs::is_empty(outside));
  }
  fs::remove_all(data + "/a/b");
  // With the link gone the same path is made in full, which shows that the link was the reason for
  // the refusals.
  EXPECT_TRUE(ForceDirectories(data + "/a/b/c/d/"));
  EXPECT_TRUE(fs::is_directory(data + "/a/b/c/d"));
  // Outside the top, and the top itself, as named.
  EXPECT_TRUE(ForceDirectories(Dir + "/elsewhere/x"));
  // Now the top itself is missing, and it is created together with the folders below it.
  fs::remove_all(data);
  EXPECT_TRUE(ForceDirectories(data + "/made/with/the/top"));
  // The folder top holds for the whole process and would otherwise restrict the tests that follow.
  SetFolderTop("");
}

// ---------------------------------------------------------------------------------------
// Assertions.

struct TFieldSoapClient {
  // A client that exposes the fault and the address as data members, whereas the next type offers
  // them as methods. Assert_SOAP has to accept both shapes.
  std::string FaultString;
  std::string URL;
};

struct TAccessorSoapClient {
  std::string F, U;
  // One accessor returns a reference and the other a value, so that both kinds of return are
  // covered.
  const std::string& FaultString() const { return F; }
  std::string URL() const { return U; }
};

TEST(Assertions, AssertAssigned) {
  int x = 1;
  EXPECT_NO_THROW(Assert_Assigned(&x, "Nothing to do"));
  auto owned = std::make_unique<int>(2);
  EXPECT_NO_THROW(Assert_Assigned(owned, "Nothing to do"));

  int* none = nullptr;
  auto e = ExpectFrameworkError([&] { Assert_Assigned(none, "The folder is missing.", " Folder id 12"); });
  EXPECT_EQ(e.UserMessage, "The folder is missing.");
  // The detail is appended directly to the user's sentence, with no separator added; the blank
  // comes from the argument itself. UserMessage keeps the sentence alone.
  EXPECT_EQ(e.Message(), "The folder is missing. Folder id 12");
  EXPECT_EQ(e.ErrorCode, 0);
  EXPECT_EQ(e.LogLevel, llError);
  std::shared_ptr<int> empty;
  ExpectFrameworkError([&] { Assert_Assigned(empty, "u", "d"); });
}

TEST(Assertions, AssertSOAP) {
  // An empty fault text means that the call succeeded, and nothing is raised.
  EXPECT_NO_THROW(Assert_SOAP(TFieldSoapClient{"", "http://svc"}, "Call failed"));
  EXPECT_NO_THROW(Assert_SOAP(TAccessorSoapClient{"", "http://svc"}, "Call failed"));

  auto e = ExpectFrameworkError([] { Assert_SOAP(TFieldSoapClient{"boom", "http://svc/?cls=soap"}, "Call failed"); });
  EXPECT_EQ(e.UserMessage, "Call failed");
  // The fault and the address go into the message, while UserMessage holds just the text given by
  // the caller.
  EXPECT_EQ(e.Message(), "Remote error: boom (http://svc/?cls=soap)");
  EXPECT_EQ(e.ErrorCode, 611);
  EXPECT_EQ(e.LogLevel, llError);

  // The fault contains a percent sign, which must come through as plain text and not be read as a
  // format directive.
  auto e2 = ExpectFrameworkError([] { Assert_SOAP(TAccessorSoapClient{"100% bad", "u"}, "x"); });
  EXPECT_EQ(e2.Message(), "Remote error: 100% bad (u)");
}

// ---------------------------------------------------------------------------------------
// HTTP client, against a small Python server on the loopback address.

const char* cServerScript = R"PY(
import http.server, sys

class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def reply(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)
    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""
    def do_GET(self):
        if self.path == "/hello":
            self.reply(200, b"hello world", [("X-Test", "yes")])
        elif self.path == "/missing":
            self.reply(404, b"no such thing")
        elif self.path == "/redirect":
            self.reply(302, b"moved", [("Location", "/hello")])
        elif self.path == "/headers":
            self.reply(200, (self.headers.get("X-Custom", "-") + "|" + self.headers.get("Content-Type", "none")).encode())
        else:
            self.reply(400, b"bad")
    def do_PUT(self):
        data = self.body()
        self.reply(200, data, [("ETag", '"etag-%d"' % len(data)),
                               ("X-Content-Type", self.headers.get("Content-Type", "none")),
                               ("X-Length", self.headers.get("Content-Length", "none"))])
    def do_DELETE(self):
        self.reply(204)

srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
sys.stdout.write("PORT %d\n" % srv.server_address[1])
sys.stdout.flush()
srv.serve_forever()
)PY";

class HttpClientTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests share one server. A failed start is
  // not reported here; the peer is stopped, and SetUp deals with it before each test.
  static void SetUpTestSuite() {
    Folder = new test_support::TempDir("quarn-http-");
    const std::string script = *Folder / "server.py";
    WriteFile(script, cServerScript);
    Server = new test_support::TPythonPeer();
    if (!Server->Start(script, {}, StartError)) Server->Stop();
  }

  static void TearDownTestSuite() {
    // The server goes before the folder, because its script lies there.
    delete Server;
    Server = nullptr;
    delete Folder;
    Folder = nullptr;
  }

  void SetUp() override { QUARN_REQUIRE_REAL_PART(Server->Running()) << "no Python peer: " << StartError; }

  // The script binds port 0, so the system picks a free port, and the number is known only once
  // the server runs.
  static std::string Url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(Server->Port) + std::string(path);
  }

  static std::string HeaderValue(const TStringList& headers, std::string_view name) {
    // The colon must follow the name directly, so a longer header that merely begins with the name
    // does not match. The length test comes first and keeps the index within the text.
    for (const auto& h : headers)
      if (h.Text.size() > name.size() && h.Text[name.size()] == ':' && StartsText(h.Text, name))
        return Trim(std::string_view(h.Text).substr(name.size() + 1));
    // Tells a header that is missing from one that is present with an empty value.
    return "<absent>";
  }

  static inline test_support::TempDir* Folder = nullptr;
  static inline test_support::TPythonPeer* Server = nullptr;
  // Keeps the reason of a failed start until SetUp can show it.
  static inline std::string StartError;
};

TEST_F(HttpClientTest, GetWritesTheBodyIntoTheStream) {
  THTTPSend http;
  TMemoryStream out;
  // Longer than the answer, so a stream that was not emptied first would show the leftover.
  out.WriteString("stale content that is longer than the answer");
  THTTPSEnd_Get(http, Url("/hello"), out);
  EXPECT_EQ(http.ResultCode, 200);
  EXPECT_EQ(http.ResultString, "OK");
  EXPECT_EQ(out.View(), "hello world");
  // Headers serves both directions: lines added before the call are sent, and after it the list
  // holds the headers of the answer.
  EXPECT_EQ(HeaderValue(http.Headers, "X-Test"), "yes");
}

TEST_F(HttpClientTest, AnErrorStatusCompletesAndKeepsTheErrorBody) {
  THTTPSend http;
  TMemoryStream out;
  // A status such as 404 is a completed exchange and raises nothing, so callers have to look at
  // ResultCode. The error text is in the caller's stream and also in the client's own document.
  EXPECT_NO_THROW(THTTPSEnd_Get(http, Url("/missing"), out));
  EXPECT_EQ(http.ResultCode, 404);
  EXPECT_EQ(out.View(), "no such thing");
  EXPECT_EQ(THTTPSEnd_DocumentAsString(http), "no such thing");
}

TEST_F(HttpClientTest, RedirectsAreNotFollowed) {
  THTTPSend http;
  TMemoryStream out;
  THTTPSEnd_Get(http, Url("/redirect"), out);
  EXPECT_EQ(http.ResultCode, 302);
  EXPECT_EQ(out.View(), "moved");
  // The caller gets the 302 with its own body and can read the new address from the headers.
  EXPECT_EQ(HeaderValue(http.Headers, "Location"), "/hello");
}

TEST_F(HttpClientTest, PutSendsTheStreamAndTheMimeType) {
  THTTPSend http;
  http.MimeType = "binary/octet-stream";
  // Over 3 MiB and not a round size, so the body has to travel in several pieces with a partial
  // one at the end.
  std::string payload(3 * 1024 * 1024 + 17, '\0');
  // 31 is odd, so the pattern runs through all 256 byte values, zero included, before it repeats.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 + 7);
  TStringStream request(payload);
  request.SetPosition(100);  // the whole stream is sent, whatever its position
  TMemoryStream response;
  THTTPSEnd_Put(http, Url("/echo"), request, response);
  EXPECT_EQ(http.ResultCode, 200);
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of binary data on a
  // mismatch.
  EXPECT_TRUE(response.View() == payload);
  // The server puts the number of bytes it received into the ETag, which confirms the length from
  // the other side.
  EXPECT_EQ(HeaderValue(http.Headers, "ETag"), "\"etag-" + std::to_string(payload.size()) + "\"");
  EXPECT_EQ(HeaderValue(http.Headers, "X-Content-Type"), "binary/octet-stream");
  // A 2xx body went to the caller's stream only.
  EXPECT_EQ(THTTPSEnd_DocumentAsString(http), "");
}

TEST_F(HttpClientTest, PutOfThePreparedDocumentAndOfNothing) {
  THTTPSend http;
  http.MimeType = "";
  // The form of Put without a request stream sends the client's own document. With the MIME type
  // empty, no Content-Type header goes out, which the server reports as "none".
  http.Document().WriteString("prepared body");
  TMemoryStream response;
  THTTPSEnd_Put(http, Url("/echo"), response);
  EXPECT_EQ(response.View(), "prepared body");
  EXPECT_EQ(HeaderValue(http.Headers, "X-Content-Type"), "none");

  THTTPSend empty;
  empty.MimeType = "";
  THTTPSEnd_Put(empty, Url("/echo"), response);
  EXPECT_EQ(empty.ResultCode, 200);
  // The response stream still held "prepared body" from the call above and must be emptied even
  // when the answer has no body.
  EXPECT_EQ(response.View(), "");
  // An empty body is announced with an explicit length of 0 and not by leaving the header out.
  EXPECT_EQ(HeaderValue(empty.Headers, "X-Length"), "0");
}

TEST_F(HttpClientTest, HeadersAreSentAndDeleteCompletes) {
  THTTPSend http;
  http.Headers.Add("X-Custom: value 1");
  TMemoryStream out;
  THTTPSEnd_Get(http, Url("/headers"), out);
  EXPECT_EQ(out.View(), "value 1|text/html");  // the client's default MIME type is sent

  THTTPSend del;
  // The 204 answer carries no body, and the call must still count as complete.
  EXPECT_NO_THROW(THTTPSEnd_Delete(del, Url("/thing")));
  EXPECT_EQ(del.ResultCode, 204);
}

TEST_F(HttpClientTest, HeaderLinesCannotCarryLineBreaks) {
  THTTPSend http;
  // A line break inside a value would start a second header line on the wire, so the call refuses
  // the line and raises.
  http.Headers.Add("X-Custom: a\r\nX-Injected: b");
  TMemoryStream out;
  auto e = ExpectFrameworkError([&] { THTTPSEnd_Get(http, Url("/headers"), out); });
  EXPECT_NE(e.Message().find("Invalid header line"), std::string::npos) << e.Message();
}

TEST_F(HttpClientTest, ATransferThatDoesNotCompleteRaises) {
  // A port on which nothing listens: bind one, then close it.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 from the initialiser, so bind picks a free one, which getsockname then reads
  // back. The socket never listens, and once it is closed a connection to that port is refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  // sin_port is in network byte order and has to be converted before it is printed.
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";

  THTTPSend http;
  TMemoryStream out;
  // No peer: the peer could not be reached, told apart from the failures of this side. Its
  // message (with the address) is for the log; the caller is told the service's sentence.
  try {
    THTTPSEnd_Get(http, url, out);
    ADD_FAILURE() << "no EServiceUnreachable raised";
  } catch (const EServiceUnreachable& e) {
    // rfind with position 0 can match at the start only, so this checks that the message begins
    // with the text.
    EXPECT_EQ(e.Message().rfind("Error calling " + url + " ", 0), 0u) << e.Message();
    EXPECT_EQ(e.UserMessage, cServiceUnreachableMessage);
    EXPECT_EQ(e.ErrorCode, 0);
    EXPECT_EQ(e.LogLevel, llError);
  }
  EXPECT_FALSE(http.LastErrorDesc().empty());
  EXPECT_TRUE(http.PeerUnreachable());

  // An answer body this side cannot keep, and a scheme that is not spoken (only http and
  // https are): the peer is not to blame.
  class TRefusingStream : public TMemoryStream {
   public:
    // Fails at the moment the received body is handed to the caller's stream, after the server has
    // been reached and has answered.
    int64_t Write(const void*, int64_t) override { throw std::runtime_error("no room"); }
  } refusing;
  struct TCase {
    const char* Name;
    std::string URL;
    TStream* Reply;
  };
  // The same client object is used again, so its unreachable mark from the failed connection above
  // must be cleared by the next call.
  for (const TCase& c : {TCase{"the answer body cannot be written", Url("/hello"), &refusing},
                         TCase{"file scheme", "file:///etc/passwd", &out}}) {
    SCOPED_TRACE(c.Name);
    try {
      THTTPSEnd_Get(http, c.URL, *c.Reply);
      ADD_FAILURE() << "no error raised";
    } catch (const EServiceUnreachable& e) {
      ADD_FAILURE() << "the peer is blamed: " << e.Message();
    } catch (const EPVXException& e) {
      EXPECT_NE(e.Message().find("Error calling " + c.URL), std::string::npos) << e.Message();
    }
    EXPECT_FALSE(http.PeerUnreachable());
  }
  // Neither the refused connection nor the file URL may have put anything into this stream.
  EXPECT_EQ(out.View(), "");
}

}  // namespace
}  // namespace quarn
