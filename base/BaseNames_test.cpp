// The kept names of the runtime base: each called once with a case whose answer can only
// come from the implementation it stands for; then the quoting of texts, with hostile input.
#include "base/BaseNames.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "base/ChildProcess.h"
#include "base/CommonUtils.h"
#include "base/SystemSerialiser.h"
#include "base/TypedList.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// The zlib stream of a text, input for the ZDecompressHTTPReply case. The buffer starts at
// compressBound, the largest size the result can have, so compress2 cannot run out of room.
std::string Deflated(std::string_view AText) {
  uLongf size = compressBound(static_cast<uLong>(AText.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(AText.data()),
                      static_cast<uLong>(AText.size()), Z_BEST_COMPRESSION),
            Z_OK);
  // compress2 has put the real length into size; without this cut the stream would end in leftover
  // zero bytes.
  out.resize(size);
  return out;
}

// KeepShown is a plain function with no state of its own, so what it receives gathers here. It
// appends, so a message delivered twice would show as a wrong answer instead of overwriting
// itself.
std::string gShown;
void KeepShown(const std::string& AText) { gShown += AText; }

// Sets AValue to 42 for every name, even one it refuses, so only the returned bool tells whether
// the name was known.
bool KeptNamesConst(const std::string& AIdent, int32_t& AValue) {
  AValue = 42;
  return AIdent == "kept";
}

// Turns an answer into text for comparison. The bool branch is needed because std::to_string would
// promote true to int and give "1". A floating value would come out with six decimals, as in
// "1024.000000", so the cases for Power, Log2, MaxReal and MinReal cast to long long first.
template <typename T>
std::string Text(T AValue) {
  if constexpr (std::is_same_v<T, bool>)
    return AValue ? "true" : "false";
  else
    return std::to_string(AValue);
}

// Builds a table of named calls, then runs them in order and compares texts. The folder, the files
// and the environment variable must exist before the loop at the end, since that is where the
// calls take place.
TEST(BaseNames, EachNameReachesItsImplementation) {
  const fs::path dir = fs::path(test_support::ProgramTempDir()) / "kept-names";
  fs::create_directories(dir);
  const std::string file = (dir / "dated.txt").string();
  test_support::WriteFile(file, "x");
  const std::string tree = (dir / "tree").string();
  // A file two levels down, so that DeleteFolderRecursive has to descend: removing just the top
  // folder would fail on its contents.
  fs::create_directories(fs::path(tree) / "inner");
  test_support::WriteFile(fs::path(tree) / "inner" / "f.txt", "y");
  ::setenv("QUARN_KEPT_NAMES_TEST", "value", 1);

  // Answer is a function and not a finished text, so building the table runs none of the calls and
  // a failure can be reported with its Name.
  struct Case {
    const char* Name;
    std::function<std::string()> Answer;
    std::string Expected;
  };
  // The order matters: DeleteFolder removes the folder that CreateFolder made just before. The [&]
  // lambdas refer to dir, file and tree of this test, so the table must not outlive them.
  const std::vector<Case> cases = {
      {"CRLF", [] { return CRLF(); }, "\r\n"},
      {"CompareMem", [] { return Text(CompareMem("abc", "abd", 3)); }, "false"},
      {"TrimLeft", [] { return TrimLeft(" \t\x01" "ab "); }, "ab "},
      {"TrimRight", [] { return TrimRight(" ab\r\n"); }, " ab"},
      {"AdjustLineBreaks", [] { return AdjustLineBreaks("a\nb\rc\n\rd"); }, "a\r\nb\r\nc\r\nd"},
      {"IntToHex", [] { return IntToHex(0xAbC, 6); }, "000ABC"},
      {"Truncate", [] { return Text(Truncate(-2.7)); }, "-2"},
      {"Trunc32", [] { return Text(Trunc32(3e10)); }, "0"},
      {"Ceil", [] { return Text(Ceil(1.25)); }, "2"},
      {"Floor", [] { return Text(Floor(-1.25)); }, "-2"},
      {"Power", [] { return Text(static_cast<long long>(Power(2, 10))); }, "1024"},
      {"Log2", [] { return Text(static_cast<long long>(Log2(4096))); }, "12"},
      {"MaxReal", [] { return Text(static_cast<long long>(MaxReal(-3, 7))); }, "7"},
      {"MinReal", [] { return Text(static_cast<long long>(MinReal(-3, 7))); }, "-3"},
      {"RoundUpMemorySize", [] { return Text(RoundUpMemorySize(1000)); }, "1024"},
      {"InflateRect",
       [] {
         // The first amount moves left and right, the second top and bottom, each outwards:
         // 10-2=8, 20-5=15, 30+2=32, 40+5=45.
         TRect r{10, 20, 30, 40};
         const bool grown = InflateRect(r, 2, 5);
         return Text(grown) + " " + std::to_string(r.Left) + "," + std::to_string(r.Top) + "," +
                std::to_string(r.Right) + "," + std::to_string(r.Bottom);
       },
       "true 8,15,32,45"},
      {"DecodeTime",
       [] {
         int h, m, s, ms;
         // A date is added to the time to show that the whole days do not leak into the hours, and
         // that the 42 ms survive the sum.
         DecodeTime(EncodeDate(2021, 3, 4) + EncodeTime(13, 5, 7, 42), h, m, s, ms);
         return std::to_string(h) + ":" + std::to_string(m) + ":" + std::to_string(s) + "." + std::to_string(ms);
       },
       "13:5:7.42"},
      {"Eval_CallProtected",
       [] {
         // Three outcomes in turn: an EConvertError is caught and reported by class and message, a
         // call that succeeds reports nothing, and a thrown int is not caught but reaches the
         // caller.
         bool failed = false;
         std::string cls, message;
         Eval_CallProtected([] { throw EConvertError("not a number"); }, failed, cls, message);
         std::string answer = Text(failed) + " " + cls + " " + message;
         // The same variables are passed again while they still hold the first failure, so the
         // empty brackets in the answer prove that they are reset.
         Eval_CallProtected([] {}, failed, cls, message);
         answer += " | " + Text(failed) + " [" + cls + message + "]";
         try {
           Eval_CallProtected([] { throw 7; }, failed, cls, message);
         } catch (int passed) {
           answer += " | passed " + Text(passed);
         }
         return answer;
       },
       "true EConvertError not a number | false [] | passed 7"},
      {"Eval_SetAnsiString",
       [] {
         // Both start as "old", so the answer shows that the former content is replaced. The wide
         // text is compared here because the answer itself is a narrow string.
         std::string text = "old";
         std::u16string wide = u"old";
         Eval_SetAnsiString(text, "new");
         Eval_SetWideString(wide, u"wide");
         return text + " " + Text(wide == u"wide");
       },
       "new true"},
      {"GetFileDate",
       [&] {
         // 2021-03-04 13:05:08 local time, packed as a DOS date and time (two seconds a step);
         // a time before 1980, a folder and a missing file have none.
         const auto stamp = [](const std::string& APath, int AYear) {
           std::tm local{};
           // tm_year counts from 1900 and tm_mon from 0, so the 2 below is March.
           local.tm_year = AYear - 1900;
           local.tm_mon = 2;
           local.tm_mday = 4;
           local.tm_hour = 13;
           local.tm_min = 5;
           local.tm_sec = 8;
           // A negative value lets mktime work out whether daylight saving applies on that day; a
           // fixed 0 would shift the hour where it does.
           local.tm_isdst = -1;
           // The first entry is the access time, the second the modification time.
           const timespec times[2] = {{std::mktime(&local), 0}, {std::mktime(&local), 0}};
           ::utimensat(AT_FDCWD, APath.c_str(), times, 0);
         };
         stamp(file, 2021);
         // Must be read before the file is stamped again. The year counts from 1980, so 2021 gives
         // 41; the date half is 21092 and the time half 26788, and 21092 * 65536 + 26788 =
         // 1382312100.
         const int dated = GetFileDate(file);
         stamp(file, 1975);
         return Text(dated) + " " + Text(GetFileDate(file)) + " " + Text(GetFileDate(dir.string())) + " " +
                Text(GetFileDate(file + ".none"));
       },
       // (41 << 9 | 3 << 5 | 4) << 16 | (13 << 11 | 5 << 5 | 8 / 2)
       "1382312100 -1 -1 -1"},
      {"CreateFolder", [&] { return Text(CreateFolder((dir / "made").string()) && fs::is_directory(dir / "made")); },
       "true"},
      {"DeleteFolder", [&] { return Text(DeleteFolder((dir / "made").string()) && !fs::exists(dir / "made")); },
       "true"},
      {"ExtractFileDrive", [] { return ExtractFileDrive("/srv/a/b.txt"); }, ""},
      {"ExtractRelativePath", [] { return ExtractRelativePath("/srv/a/b/c.txt", "/srv/a/d/e.txt"); }, "../d/e.txt"},
      {"IncludeTrailingBackslash", [] { return IncludeTrailingBackslash("/srv/a"); }, "/srv/a/"},
      {"ExcludeTrailingBackslash", [] { return ExcludeTrailingBackslash("/srv/a/"); }, "/srv/a"},
      {"ConvertPathToAbsolute", [] { return ConvertPathToAbsolute("/srv/a/b", "../../c"); }, "/srv/c"},
      {"DeleteFolderRecursive", [&] { return Text(DeleteFolderRecursive(tree) && !fs::exists(tree)); }, "true"},
      {"AddSlashBefore", [] { return AddSlashBefore("a/b", "/") + " " + AddSlashBefore("/a", "/"); }, "/a/b /a"},
      {"ExpandEnvironmentString", [] { return ExpandEnvironmentString("<%QUARN_KEPT_NAMES_TEST%>"); }, "<value>"},
      {"GetXAppSoapURL", [] { return GetXAppSoapURL("host:8080/app"); }, "https://host:8080/app/?cls=soap"},
      {"ZDecompressHTTPReply", [] { return ZDecompressHTTPReply(Deflated("a reply, inflated")); }, "a reply, inflated"},
      {"SetNameValue",
       [] {
         // "a" finds "A=1" whatever its case and replaces it in place, taking the new spelling;
         // "c" finds nothing and is added at the end.
         TStringList list;
         list.Add("b=1");
         list.Add("A=1");
         SetNameValue(list, "a", "2");
         SetNameValue(list, "c", "3");
         return list.Get(0) + ";" + list.Get(1) + ";" + list.Get(2);
       },
       "b=1;a=2;c=3"},
      {"RemoveQuoteMark", [] { return RemoveQuoteMark("'x\""); }, "x"},
      {"JPos", [] { return Text(JPos("b", "abcb", 3)); }, "4"},
      {"StringStartsWith", [] { return Text(StringStartsWith("AB", "abc", false)) + Text(StringStartsWith("AB", "abc", true)); },
       "truefalse"},
      {"IncMinutes", [] { return Text(IncMinutes(90, EncodeDate(2021, 3, 4)) == EncodeDateTime(2021, 3, 4, 1, 30, 0, 0)); },
       "true"},
      {"FreeStrings",
       [] {
         // Each object a list holds is freed once, whether the list owned it or not.
         struct TCounted : TObject {
           explicit TCounted(int& ALive) : Live(ALive) { ++Live; }
           ~TCounted() override { --Live; }
           // A reference to a counter outside the object, so it can still be read once the objects
           // are gone. A leaked object would leave it above zero.
           int& Live;
         };
         int live = 0;
         auto list = std::make_unique<TStringList>();
         list->AddObject("o", new TCounted(live));
         list->AddObject("p", new TCounted(live));
         FreeStrings(list);
         // The same through a raw pointer: both forms must also leave the caller's pointer null,
         // which the answer checks.
         TStringList* raw = new TStringList();
         raw->AddObject("q", new TCounted(live));
         FreeStrings(raw);
         return Text(!list && !raw) + " " + Text(live);
       },
       "true 0"},
      {"EnquoteString", [] { return EnquoteString("it's"); }, "'it''s'"},
      {"AppendQuotedString",
       [] {
         // The separator comes only before a second item: the first call gives 'a', the second
         // adds a comma, a space and b' with its quote doubled.
         std::string list;
         AppendQuotedString(list, "a");
         AppendQuotedString(list, "b'");
         return list;
       },
       "'a', 'b'''"},
      {"EnquoteStrings",
       [] {
         TStringList list;
         list.Add("O'Brien");
         list.Add("Smith");
         return EnquoteStrings(list);
       },
       "'O''Brien', 'Smith'"},
      {"AnsiUpperCase", [] { return AnsiUpperCase("\xC3\xA4x \xD0\xB6"); }, "\xC3\x84X \xD0\x96"},  // äx ж
      {"AnsiLowerCase", [] { return AnsiLowerCase("\xC3\x89X"); }, "\xC3\xA9x"},                      // ÉX
      // Four decimals at most, as a currency has them (FloatToStrF would write 1.23456).
      {"CurrToStrF", [] { return CurrToStrF(1.23456, ffGeneral, 0) + " " + CurrToStrF(1234.5, ffCurrency, 2); },
       "1.2346 $1,234.50"},
      {"SerializableClasses, UnregisterSerializables",
       [] {
         // A copy, not a reference: the registry is emptied below, and these entries are needed to
         // fill it again.
         const std::vector<TSerializableRegistration> kept = SerializableClasses();
         RegisterSerializable("KeptNamesTest", TSerializable::StaticClassInfo());
         const std::vector<TSerializableRegistration>& all = SerializableClasses();
         // Read before the registry is emptied, since all may refer to the registry itself.
         std::string answer = (all.empty() ? std::string("none") : all.back().ExternalName) + " " +
                              Text(all.size() == kept.size() + 1);
         UnregisterSerializables();
         answer += " " + Text(SerializableRegistrations().empty());
         // Puts the earlier registrations back in their order, so that other tests in the same
         // program still find their classes.
         for (const TSerializableRegistration& r : kept) RegisterSerializable(r.ExternalName, r.Class);
         return answer;
       },
       "KeptNamesTest true true"},
      {"CleanupIntConst",
       [] {
         RegisterIntegerConst("TKeptNames", &KeptNamesConst);
         int32_t v = 0;
         const bool known = IdentToInt("TKeptNames", "kept", v);
         // v is added here, while the lookup has just set it. After the cleanup only the bool
         // counts, as v still holds 42.
         std::string answer = Text(known) + Text(v);
         CleanupIntConst();
         return answer + " " + Text(IdentToInt("TKeptNames", "kept", v));
       },
       "true42 false"},
      {"CreateJSONStrings",
       [] {
         // Both list types are tried. The slash is written as \/, the empty item stays as "", and
         // the two arrays follow each other without a separator.
         TStringList platform;
         platform.Add("a/b");
         platform.Add("");
         StringList typed;
         typed.Add("\"q\"");
         return JSON::Stringify(*CreateJSONStrings(platform)) + JSON::Stringify(*CreateJSONStrings(typed));
       },
       "[\"a\\/b\",\"\"][\"\\\"q\\\"\"]"},
      // The monotonic clock: a sleep of 25 ms is never shorter; its ticks are the clock's own.
      {"Sleep, GetTickCount",
       [] {
         const uint32_t before = GetTickCount();
         Sleep(25);
         // The unsigned difference stays right when the counter wraps: from 4294967290 to 20 it
         // gives 26.
         return Text(static_cast<uint32_t>(GetTickCount() - before) >= 25);
       },
       "true"},
      {"QueryPerformanceCounter",
       [] {
         // The ticks must lie between two readings of steady_clock, which holds only if they share
         // its starting point and unit.
         const auto before = std::chrono::steady_clock::now().time_since_epoch().count();
         const int64_t ticks = QueryPerformanceCounter();
         const auto after = std::chrono::steady_clock::now().time_since_epoch().count();
         return Text(before <= ticks && ticks <= after);
       },
       "true"},
      {"QueryPerformanceFrequency",
       [] {
         using Period = std::chrono::steady_clock::period;
         // Ticks per second are the inverse of the period: a period of 1/1000000000 s gives
         // 1000000000.
         return Text(QueryPerformanceFrequency() == Period::den / Period::num && QueryPerformanceFrequency() > 0);
       },
       "true"},
      {"WaitForEvent",
       [] {
         const TEventHandle event = CreateNamedEvent("", true, false);
         // A wait of 0 returns at once, so an event not yet set answers with the timeout instead
         // of blocking the test.
         std::string answer = Text(WaitForEvent(event, 0)) + " ";
         event->SetEvent();
         return answer + Text(WaitForEvent(event, 0)) + " " + Text(WaitForEvent(nullptr, 0));
       },
       Text(cWaitTimeout) + " " + Text(cWaitObject0) + " " + Text(cWaitFailed)},
      {"TerminateProcess",
       [] {
         TChildProcessOptions options;
         // Sleeps far longer than the test runs, so that its end can only come from the kill.
         options.Argv = {"/bin/sleep", "600"};
         int error = 0;
         const pid_t child = StartChildProcess(options, error);
         // Leaving here also keeps the calls below from getting 0, which kill and waitpid take as
         // the caller's whole process group.
         if (child == 0) return "not started: " + std::to_string(error);
         const bool killed = TerminateProcess(child, 3);
         // If TerminateProcess did not succeed, the child is killed directly; otherwise waitpid
         // would block until the sleep ends.
         if (!killed) ::kill(child, SIGKILL);
         int status = 0;
         const bool collected = ::waitpid(child, &status, 0) == child;
         // 0 and -1 must be refused, because kill would take them as a process group and as every
         // process it may signal.
         return Text(killed) + " " + Text(collected && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) + " " +
                Text(TerminateProcess(0, 1)) + " " + Text(TerminateProcess(-1, 1));
       },
       "true true false false"},
      {"GetModSSLDir", [] { return GetModSSLDir(); }, "/usr/lib/apache2/modules/"},
      {"GetActiveUserName, GetActiveUserGroup", [] { return GetActiveUserName() + GetActiveUserGroup(); }, ""},
      {"StringToGUID",
       [] {
         std::string answer = GUIDToString(StringToGUID("{01234567-89ab-CDEF-0011-2233445566ff}"));
         try {
           // The last group has 11 digits instead of 12; without the exception " refused" would be
           // missing from the answer.
           StringToGUID("{01234567-89ab-CDEF-0011-2233445566f}");
         } catch (const EConvertError&) {
           answer += " refused";
         }
         return answer;
       },
       "{01234567-89AB-CDEF-0011-2233445566FF} refused"},
      {"ShowMessage",
       [] {
         gShown.clear();
         const TDebugOutSink previous = SetDebugOutSink(&KeepShown);
         ShowMessage("shown");
         // The former sink goes back before the answer is returned, so later debug output does not
         // end up in gShown.
         SetDebugOutSink(previous);
         return gShown;
       },
       "shown"},
  };
  // EXPECT_EQ goes on after a mismatch, so one wrong name does not hide the others and the
  // variable is still removed.
  for (const Case& c : cases) EXPECT_EQ(c.Answer(), c.Expected) << c.Name;
  ::unsetenv("QUARN_KEPT_NAMES_TEST");
}

// The one quoting of plain texts: single quotes around, a quote inside doubled, every other
// byte (a backslash, a zero byte, the bytes of multibyte text) kept as it is; the kept names
// give the same, alone and in lists joined with ", ".
TEST(BaseNames, TextsAreQuotedOneWay) {
  using namespace std::string_literals;
  struct Case {
    const char* What;
    // Held as std::string, not const char*, because a text may contain a zero byte that would
    // otherwise end it; the s suffix on such literals keeps the full length.
    std::string Text, Quoted;
  };
  const std::vector<Case> cases = {
      {"plain", "abc", "'abc'"},
      {"empty", "", "''"},
      {"quote inside", "O'Brien", "'O''Brien'"},
      {"only quotes", "''", "''''''"},
      {"double quote", "say \"hi\"", "'say \"hi\"'"},
      {"backslash before a quote", "a\\'b", "'a\\''b'"},
      {"trailing backslash", "a\\", "'a\\'"},
      {"zero byte", "a\0'b"s, "'a\0''b'"s},
      {"multibyte", "Grüße, 日本 ’", "'Grüße, 日本 ’'"},
      {"bytes that are no UTF-8", "\xff'\xc3", "'\xff''\xc3'"},
  };
  TStringList list;
  // Two lists built side by side: joined from the expected quoted forms, appended by quoting the
  // raw texts. EnquoteStrings must then give the same from list in one call.
  std::string joined, appended;
  for (const Case& c : cases) {
    EXPECT_EQ(QuotedStr(c.Text), c.Quoted) << c.What;
    EXPECT_EQ(EnquoteString(c.Text), c.Quoted) << c.What;
    AppendQuotedString(appended, c.Text);
    AppendListItem(joined, c.Quoted);
    list.Add(c.Text);
  }
  EXPECT_EQ(appended, joined);
  EXPECT_EQ(EnquoteStrings(list), joined);
  // A fixed check of the separator, which the comparisons above could share wrongly: 'abc' takes 5
  // characters, '' takes 2 and each ", " takes 2, so 11. It also shows that an empty text keeps
  // its place.
  EXPECT_EQ(joined.substr(0, 11), "'abc', '', ");
}

}  // namespace
}  // namespace quarn
