// The request context, its options and action kinds, the request helpers and the handler
// base: plain rules first, then on an embedded Firebird store (and, where the SQL differs,
// MariaDB) the checks, single-object functions, child merging and the context lines.
#include "domain/zen_Requests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/CommonUtils.h"
#include "base/SystemExceptions.h"
#include "data/API_Objects.h"
#include "domain/API_RequestHandlers.h"
#include "domain/DomainNames.h"
#include "domain/zen_Manager.h"
#include "server/SystemServer.h"
#include "server/SystemServerImp.h"
#include "tests/support/DomainStores.h"
#include "tests/support/FakeHttpHost.h"
#include "tests/support/RealPart.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

// ---------------------------------------------------------------------------------------
// Options and action kinds.

TEST(OptionList, FirstLineWinsAndBooleansAreStrict) {
  // The two ExcludeUsers lines differ in case and in value, so one lookup shows both that names
  // match whatever their case and that the first line is the one read. "Odd=a=b" is split at its
  // first equals sign only, which leaves "a=b" as the value.
  StringList lines;
  lines.Add("ExcludeUsers=T");
  lines.Add("excludeusers=false");
  lines.Add("Recursive=yes");
  lines.Add("Odd=a=b");
  TOptionList options(&lines);
  std::string value;
  ASSERT_TRUE(options.GetOptionValue("EXCLUDEUSERS", value));
  EXPECT_EQ(value, "T");
  ASSERT_TRUE(options.GetOptionValue("Odd", value));
  EXPECT_EQ(value, "a=b");
  EXPECT_FALSE(options.GetOptionValue("Missing", value));

  struct Case {
    std::string Value;
    bool Expected;
  };
  for (const Case& c : std::vector<Case>{{"true", true}, {"TRUE", true}, {"t", true}, {"1", true},
                                         {"yes", false}, {"0", false}, {"", false}, {"truely", false}}) {
    // The default passed is the opposite of the expected answer, so a value that merely fell back
    // to the default would fail. The empty value shows the difference: the option is there, so it
    // reads as false although the default is true.
    TOptionList o;
    o.AddOption("Flag", c.Value);
    EXPECT_EQ(o.GetOptionAsBoolean("Flag", !c.Expected), c.Expected) << c.Value;
  }
  // Only an absent name returns the caller's default.
  EXPECT_TRUE(options.GetOptionAsBoolean("Absent", true));
  EXPECT_FALSE(options.GetOptionAsBoolean("Absent", false));
  EXPECT_FALSE(options.ShouldIncludeUserNames());
  // "yes" is present but is not one of the true spellings, so it gives false even against a
  // default of true.
  EXPECT_FALSE(options.GetOptionAsBoolean("Recursive", true));

  // AddOption appends; the earlier line of the same name still wins.
  options.AddOption("ExcludeUsers", "false");
  EXPECT_FALSE(options.ShouldIncludeUserNames());
  // Five lines are saved: the four from the start and the one appended. Repeated names are kept,
  // which is why the restored count is 5 and not 4.
  const TOptionList::TSavedOptions saved = options.Save();
  options.Clear();
  // Without any ExcludeUsers line the answer turns round: user names are included by default.
  EXPECT_TRUE(options.ShouldIncludeUserNames());
  options.Restore(saved);
  EXPECT_EQ(options.Count(), 5);
  // An import replaces the lines held. If it appended, importing an empty list would leave the
  // count at 5.
  options.ImportFromStrings(StringList());
  EXPECT_EQ(options.Count(), 0);
}

TEST(OptionList, ChildObjects) {
  struct Case {
    std::vector<std::string> Lines;
    bool Expected;
  };
  // A child kind is left out unless asked for, by its own option or by the one for all kinds. An
  // Exclude option beats both, so {"IncludeAllChildObjects=1", "ExcludeFolders=true"} gives false.
  const std::vector<Case> cases = {
      {{}, false},
      {{"IncludeFolders=true"}, true},
      {{"IncludeAllChildObjects=1"}, true},
      {{"IncludeAllChildObjects=1", "ExcludeFolders=true"}, false},
      {{"IncludeFolders=true", "ExcludeFolders=true"}, false},
      {{"IncludeFolders=no"}, false},
  };
  for (const Case& c : cases) {
    TOptionList o;
    for (const std::string& line : c.Lines) {
      // Each line in the table must hold an equals sign. Without one, find gives npos, npos + 1
      // wraps to 0, and the whole line would be used as name and as value.
      const size_t eq = line.find('=');
      o.AddOption(line.substr(0, eq), line.substr(eq + 1));
    }
    EXPECT_EQ(o.ShouldIncludeChildObject("Folders"), c.Expected) << ::testing::PrintToString(c.Lines);
  }
}

TEST(ActionKinds, CommandsVerbsAndSets) {
  struct Case {
    std::string Command;
    TActionKind Kind;
  };
  // The kind is taken from the start of the command, whatever its case. A command that starts with
  // none of the four data verbs, the empty one included, counts as eAction_Release, so that kind
  // also serves as the fallback.
  for (const Case& c : std::vector<Case>{{"deleteZEN_Folders", eAction_Delete},
                                         {"GetZEN_Items", eAction_Get},
                                         {"ADDZEN_Items", eAction_Add},
                                         {"UpdateZEN_Quarns", eAction_Update},
                                         {"ReleaseItemRevisions", eAction_Release},
                                         {"", eAction_Release}})
    EXPECT_EQ(GetActionKind(c.Command), c.Kind) << c.Command;
  // eAction_Release has a name but neither verb nor prefix. Code that builds a text or a command
  // name from a kind must expect the empty string for it.
  EXPECT_EQ(GetActionKindVerb(eAction_Get), "retrieve");
  EXPECT_EQ(GetActionKindVerb(eAction_Delete), "delete");
  EXPECT_EQ(GetActionKindVerb(eAction_Release), "");
  EXPECT_EQ(GetActionKindPrefix(eAction_Update), "Update");
  EXPECT_EQ(GetActionKindPrefix(eAction_Release), "");
  EXPECT_EQ(GetActionKindName(eAction_Release), "eAction_Release");
  // The sets are bit masks. Get, Add and Delete give 11 = 8 + 2 + 1, while the data actions give
  // 15, which adds the bit of value 4; the bit for Release lies outside those 15.
  EXPECT_EQ(cAllDataActions.AsByte(), 15);
  EXPECT_FALSE(cAllDataActions.Contains(eAction_Release));
  EXPECT_EQ((TActionKindSet{eAction_Get, eAction_Add, eAction_Delete}.AsByte()), 11);
}

// ---------------------------------------------------------------------------------------
// Helpers without a store.

TEST(RequestHelpers, GUIDs) {
  struct Case {
    std::string Value;
    bool Valid;
  };
  // Either letter case is accepted, but the form is strict: braces, a letter beyond F, an
  // underscore in place of the last hyphen, and a last group one digit short are each refused.
  for (const Case& c : std::vector<Case>{{"5eed0000-0000-4000-8000-0000000000a2", true},
                                         {"5EED0000-0000-4000-8000-0000000000A2", true},
                                         {"{5EED0000-0000-4000-8000-0000000000A2}", false},
                                         {"5EED0000-0000-4000-8000-0000000000AG", false},
                                         {"5EED0000-0000-4000-8000_0000000000A2", false},
                                         {"5EED0000-0000-4000-8000-0000000000A", false},
                                         {"", false}})
    EXPECT_EQ(IsValidGUID(c.Value), c.Valid) << c.Value;
  // Generated GUIDs are in upper case. The round is repeated because a single random value could
  // consist of digits alone and prove nothing about the case.
  for (int i = 0; i < 50; ++i) {
    const std::string g = GenerateObjectGUID();
    EXPECT_TRUE(IsValidGUID(g)) << g;
    EXPECT_EQ(g, UpperCase(g));
  }
  EXPECT_NE(GenerateObjectGUID(), GenerateObjectGUID());
  // GuidsEqual compares without regard to case and does not ask whether its arguments are well
  // formed; neither of these is.
  EXPECT_TRUE(GuidsEqual("abc-DEF", "ABC-def"));
  ZEN_Result r;
  // The class descriptor supplies the word "Folder" in the message, so the same check serves the
  // other classes with their own names.
  EXPECT_FALSE(AssertValidGUID("nope", r, ZEN_Folder::Descriptor()));
  EXPECT_EQ(r.Message, "Invalid Folder GUID.");
  // The all-zero GUID is well formed but nobody's: refused as a given GUID, in any form.
  for (const char* zero : {"00000000-0000-0000-0000-000000000000"}) {
    ZEN_Result refused;
    EXPECT_TRUE(IsValidGUID(zero));
    EXPECT_FALSE(AssertValidGUID(zero, refused, ZEN_Folder::Descriptor())) << zero;
    EXPECT_EQ(refused.Message, "Invalid Folder GUID.");
  }
  // One digit other than zero, at either end, is enough to be accepted. Each case has a result of
  // its own, so the empty message shows that success writes nothing.
  for (const char* fine : {"00000000-0000-0000-0000-000000000001", "10000000-0000-0000-0000-000000000000",
                           "5eed0000-0000-4000-8000-0000000000a2"}) {
    ZEN_Result accepted;
    EXPECT_TRUE(AssertValidGUID(fine, accepted, ZEN_Folder::Descriptor())) << fine;
    EXPECT_EQ(accepted.Message, "") << fine;
  }
}

TEST(RequestHelpers, IdentifiersAndFileSystemCharacters) {
  std::string message;
  EXPECT_TRUE(AssertValidFilesystemChars("plain name.txt", message));
  // The slash and the colon occur twice in the input but once in the message: each refused
  // character is named a single time.
  EXPECT_FALSE(AssertValidFilesystemChars("a/b:c/d\\e*f?g\"h<i>j|k:", message));
  EXPECT_EQ(message, "The following characters are not permitted: /:\\*?\"<>|");

  // The rule takes the name in place (it keeps it in its composed form): a copy of each
  // case is checked.
  const auto valid = [](std::string AValue, ZEN_Result& AResult, const std::string& AError, bool AMustNotBeEmpty,
                        bool AAllowSymbols) { return AssertValidID(AValue, AResult, AError, AMustNotBeEmpty, AAllowSymbols); };
  ZEN_Result r;
  // The caller's error text comes first and the rule's explanation follows on a second line. With
  // symbols allowed, the same value passes.
  EXPECT_FALSE(valid("a/b:c", r, "Invalid name.", false, false));
  EXPECT_EQ(r.Message, "Invalid name.\nThe following characters are not permitted: /:");
  EXPECT_TRUE(valid("a/b:c", r, "Invalid name.", true, true));
  // An empty value is refused only when the flag demands one, and then the caller's text stands
  // alone, without a second line.
  EXPECT_TRUE(valid("", r, "Invalid name.", false, false));
  EXPECT_FALSE(valid("", r, "Name required.", true, true));
  EXPECT_EQ(r.Message, "Name required.");

  // Control characters are refused with the rule's own message whatever the flags: tab, CR,
  // LF, DEL, the C1 controls (NEL) and the line and paragraph separators too, since a name
  // that holds one can never be found by a filter. Letters beside them in UTF-8 stay.
  // Characters that show nothing or turn the text around, and bytes that are no UTF-8, get
  // messages of their own.
  const std::string control = "Invalid name.\nControl characters are not permitted.";
  const std::string invisible = "Invalid name.\nInvisible characters and direction marks are not permitted.";
  const std::string notUtf8 = "Invalid name.\nText that is not UTF-8 is not permitted.";
  struct TControlCase {
    std::string Value;
    std::string Message;  // empty: valid
  };
  // The NUL case needs the constructor with a length, since a plain literal would end at the NUL
  // and leave just "a". The "bom" literal is split in two because b is a hex digit and would
  // otherwise be read as part of the escape before it.
  for (const TControlCase& c : std::vector<TControlCase>{{"a\x01b", control},
                                                         {std::string("a\0b", 3), control},
                                                         {"\x1f", control},
                                                         {"end\x7f", control},
                                                         {"tab\there", control},
                                                         {"two\r\nlines", control},
                                                         {"cr\ronly", control},
                                                         {"lf\nonly", control},
                                                         {"nel\xc2\x85", control},
                                                         {"c1\xc2\x9f", control},
                                                         {"line\xe2\x80\xa8sep", control},
                                                         {"para\xe2\x80\xa9sep", control},
                                                         {"rlo\xe2\x80\xae", invisible},
                                                         {"lri\xe2\x81\xa6x", invisible},
                                                         {"pdi\xe2\x81\xa9x", invisible},
                                                         {"zwsp\xe2\x80\x8bx", invisible},
                                                         {"zwnj\xe2\x80\x8cx", invisible},
                                                         {"\xef\xbb\xbf" "bom", invisible},
                                                         {"shy\xc2\xadx", invisible},
                                                         {"cgj\xcd\x8fx", invisible},
                                                         {"tag\xf3\xa0\x80\x81", invisible},
                                                         {"ff\xff", notUtf8},
                                                         {"cut\xc3", notUtf8},
                                                         {"overlong\xc0\xae", notUtf8},
                                                         {"surrogate\xed\xa0\x80", notUtf8},
                                                         {"nbsp\xc2\xa0\xc3\xa9t\xc3\xa9", ""},
                                                         {"dash\xe2\x80\x94quote\xe2\x80\x9c", ""},
                                                         {"hebrew \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", ""},
                                                         {"plain", ""}}) {
    // Each value is checked with symbols refused and allowed, since these rules must not depend on
    // that flag. A fresh result for each check keeps a message of one case from passing for that
    // of the next.
    for (const bool allowSymbols : {false, true}) {
      ZEN_Result checked;
      EXPECT_EQ(valid(c.Value, checked, "Invalid name.", true, allowSymbols), c.Message.empty()) << c.Value;
      EXPECT_EQ(checked.Message, c.Message) << c.Value;
    }
  }
  // The file-system characters are named first.
  ZEN_Result both;
  // This value breaks two rules, yet only one explanation comes back: the first rule broken
  // decides the message, so the order of the checks can be seen by callers.
  EXPECT_FALSE(valid("a/\x01", both, "Invalid name.", true, false));
  EXPECT_EQ(both.Message, "Invalid name.\nThe following characters are not permitted: /");

  // "." and ".." are no names; separators (which may be empty) may be a point.
  for (const std::string dots : {".", ".."}) {
    ZEN_Result name;
    // Symbols are allowed here, so the refusal comes from the rule on dots and not from the one on
    // file-system characters.
    EXPECT_FALSE(valid(dots, name, "Invalid name.", true, true)) << dots;
    EXPECT_EQ(name.Message, "Invalid name.\n\".\" and \"..\" are not permitted as names.") << dots;
    ZEN_Result separator;
    std::string kept = dots;
    EXPECT_TRUE(AssertValidSeparator(kept, separator, "Invalid separator.")) << dots;
  }
  // A name shows a character that is not a dot (nor a look-alike of one).
  for (const std::string dots : {"...", "\xEF\xBC\x8E\xEF\xBC\x8E", "\xE2\x80\xA4\xE2\x80\xA4", "\xE2\x80\xA6"}) {
    ZEN_Result name;
    EXPECT_FALSE(valid(dots, name, "Invalid name.", true, true)) << dots;
    EXPECT_EQ(name.Message, "Invalid name.\nA name must hold a visible character other than a dot.") << dots;
  }
  // Dots are refused only when nothing else is visible; inside an ordinary name they stay.
  EXPECT_TRUE(valid("v1.2", r, "Invalid name.", true, true));

  // Nor is a name blank, or blanks and dots only; a separator may still be a blank.
  for (const std::string blank : {" ", "  ", "\xC2\xA0", ". ", " .", " .. ", "\xE3\x80\x80", "\xE2\x80\x83."}) {
    ZEN_Result name;
    // Some of these values also begin or end with a blank, yet they get the message for blanks and
    // dots. That rule must therefore be reported ahead of the one for padding, or " .. " would be
    // explained as a padded name.
    EXPECT_FALSE(valid(blank, name, "Invalid name.", true, true)) << "[" << blank << "]";
    EXPECT_EQ(name.Message, "Invalid name.\nA name made of blanks and dots only is not permitted.") << blank;
    ZEN_Result separator;
    std::string kept = blank;
    EXPECT_TRUE(AssertValidSeparator(kept, separator, "Invalid separator.")) << "[" << blank << "]";
  }
  // A blank between visible characters is part of the name.
  EXPECT_TRUE(valid("a b", r, "Invalid name.", true, true));
  // A blank at either end is refused, not trimmed: the name stored is the one sent.
  for (const std::string padded : {" a", "a ", "a\xC2\xA0", "\xE3\x80\x80" "a"}) {
    ZEN_Result name;
    EXPECT_FALSE(valid(padded, name, "Invalid name.", true, true)) << "[" << padded << "]";
    EXPECT_EQ(name.Message, "Invalid name.\nBlanks at the start or end of a name are not permitted.") << padded;
    ZEN_Result optional;
    // The flag that permits an empty name does not soften the padding rule: a value that is given
    // has to meet all of it.
    EXPECT_FALSE(valid(padded, optional, "Invalid name.", false, true)) << "a name that may be empty: [" << padded << "]";
  }
  // Nor does a name hold what shows nothing of its own or whose look no one defines, nor
  // begin with a mark that has no letter to mark.
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"A\xEF\xBF\xB9" "B", "Private-use, unassigned, format and noncharacters are not permitted."},
           {"\xEE\x80\x80", "Private-use, unassigned, format and noncharacters are not permitted."},
           {"x\xEF\xB7\x90", "Private-use, unassigned, format and noncharacters are not permitted."},
           {"\xCC\x81", "A name may not begin with a combining mark."},
           {"\xCC\x81" "a", "A name may not begin with a combining mark."}}) {
    ZEN_Result name;
    std::string value = text;
    EXPECT_FALSE(valid(value, name, "Invalid name.", true, true)) << text;
    EXPECT_EQ(name.Message, "Invalid name.\n" + message) << text;
  }
  EXPECT_TRUE(valid("a\xEF\xBC\x8E", r, "Invalid name.", true, true));

  // A valid name is kept in its composed form; one already composed is unchanged.
  struct TComposedCase {
    std::string Given, Kept;
  };
  // The first and second cases end as the same bytes, and so do the third and fourth. Names that
  // look alike but were typed differently thus become equal before they are stored or compared.
  for (const TComposedCase& c : std::vector<TComposedCase>{{"Cafe\xcc\x81", "Caf\xc3\xa9"},
                                                           {"Caf\xc3\xa9", "Caf\xc3\xa9"},
                                                           {"A\xcc\x8a", "\xc3\x85"},
                                                           {"\xe2\x84\xab", "\xc3\x85"},  // the Angstrom sign
                                                           {"\xe1\x84\x80\xe1\x85\xa1", "\xea\xb0\x80"},
                                                           {"plain", "plain"}}) {
    // AssertValidID is called directly here, because the lambda above works on its own copy and
    // the change would be lost. A caller must go on with the string after the call, whose length
    // may differ: the first case shrinks from six bytes to five.
    std::string name = c.Given;
    ZEN_Result kept;
    EXPECT_TRUE(AssertValidID(name, kept, "Invalid name.", true, true)) << kept.Message;
    EXPECT_EQ(name, c.Kept) << c.Given;
  }

  const std::unique_ptr<TStringList> seen = CreateUniqueSortedStringList();
  // A successful check also enters the text in the list; otherwise the second call would find
  // nothing to clash with. The comparison ignores case, so "ALPHA" repeats "Alpha".
  EXPECT_TRUE(AssertStringUnique("Alpha", *seen, r, "Duplicate."));
  EXPECT_FALSE(AssertStringUnique("ALPHA", *seen, r, "Duplicate."));
  EXPECT_EQ(r.Message, "Duplicate.");
  EXPECT_FALSE(AssertStringNotEmpty("", r, "Empty."));
  EXPECT_EQ(r.Message, "Empty.");
  ZEN_FolderList empty;
  EXPECT_FALSE(AssertListNotEmpty(empty, r, "No folders."));
  EXPECT_EQ(r.Message, "No folders.");
}

TEST(ActionRequest, RequestDomain) {
  // Without an HTTP request behind it, a request has no domain, and the answer is empty rather
  // than an error.
  EXPECT_EQ(TActionRequest().GetRequestDomain(), "");
  // The URLs built on the domain carry the caller's session: the server's configured name
  // and the port the request came in on, whatever the Host header says; only a listed
  // proxy's Host is taken.
  SetTrustedProxies({"10.0.0.5"});
  struct Case {
    std::string Https, Host, ServerName, LocalPort, ServerPort, Peer;
    std::string Expected;
  };
  for (const Case& c : std::vector<Case>{
           {"on", "evil.example:8443", "quarn.example", "8443", "443", "127.0.0.1", "https://quarn.example:8443"},
           {"", "evil.example", "quarn.example", "80", "80", "127.0.0.1", "http://quarn.example"},
           {"on", "evil.example", "quarn.example", "443", "443", "127.0.0.1", "https://quarn.example"},
           {"", "evil.example:8080", "127.0.0.1", "8080", "8080", "127.0.0.1", "http://127.0.0.1:8080"},
           {"", "[::2]:8080", "[::1]", "8080", "8080", "::1", "http://[::1]:8080"},
           // A host without the listened-on port: the server port.
           {"", "evil.example", "quarn.example", "", "8081", "127.0.0.1", "http://quarn.example:8081"},
           // No Host header at all, or one that is no host: the configured name all the same.
           {"", "", "quarn.example", "8080", "8080", "127.0.0.1", "http://quarn.example:8080"},
           {"", "\"><script>", "quarn.example", "8080", "8080", "127.0.0.1", "http://quarn.example:8080"},
           // A configured name that is no plain host gives no domain.
           {"", "quarn.example", "a b", "8080", "8080", "127.0.0.1", ""},
           {"", "quarn.example", "", "8080", "8080", "127.0.0.1", ""},
           // A listed proxy passes on its client's Host, when it is a plain host[:port].
           {"", "public.example", "127.0.0.1", "8080", "8080", "10.0.0.5", "http://public.example"},
           {"", "public.example:8443", "127.0.0.1", "8080", "8080", "10.0.0.5", "http://public.example:8443"},
           {"", "evil.example/path", "127.0.0.1", "8080", "8080", "10.0.0.5", ""},
           {"", "user@evil.example", "127.0.0.1", "8080", "8080", "10.0.0.5", ""},
           {"", "quarn.example:80x", "127.0.0.1", "8080", "8080", "10.0.0.5", ""},
           {"", "[::1", "127.0.0.1", "8080", "8080", "10.0.0.5", ""}}) {
    TMemoryAdapter adapter;
    adapter.Vars["HTTPS"] = c.Https;
    adapter.Vars["HTTP_HOST"] = c.Host;
    adapter.Vars["SERVER_NAME"] = c.ServerName;
    adapter.Vars["LOCAL_PORT"] = c.LocalPort;
    adapter.Vars["SERVER_PORT"] = c.ServerPort;
    adapter.Vars["REMOTE_ADDR"] = c.Peer;
    THttpRequest http(adapter);
    // The request keeps the pointer it is given, as the last check shows, so the HTTP request must
    // outlive it. The order of the declarations sees to that, since locals are destroyed in
    // reverse.
    TActionRequest request(&http);
    EXPECT_EQ(request.GetRequestDomain(), c.Expected) << c.Host << " " << c.ServerName << " " << c.Peer;
    EXPECT_EQ(request.HttpRequest(), &http);
  }
  SetTrustedProxies({});
}

// ---------------------------------------------------------------------------------------
// An access-control kind that records the context lines it is called under.

struct TRecordedCalls {
  // One entry for each session or operation check, in the order of the calls; each is the text of
  // the context stack at that moment.
  std::vector<std::string> Contexts;
  // While this is empty, sessions are judged by the base class. Any other text makes every session
  // check fail with that text as its error.
  std::string RefuseSessionsWith;
};
// The access-control object is created by its manager and not by the test, so the two meet in this
// global. A test that uses it must reset it first, because it outlives the single test.
TRecordedCalls gRecorded;

// Stands in for the kind without access control and notes the context before each decision, so
// that refused calls leave an entry too.
class TRecordingAccessControl : public TAccessControl_None {
 public:
  void ValidateSession(const std::string& ASessionHandle, ZEN_Result& AResult) override {
    gRecorded.Contexts.push_back(ContextStack().AsString());
    if (gRecorded.RefuseSessionsWith.empty()) {
      TAccessControl_None::ValidateSession(ASessionHandle, AResult);
    } else {
      AResult.SetError(gRecorded.RefuseSessionsWith);
    }
  }
  void ValidateOperation(const std::string& AOperationName, const std::string& AOperationParameters,
                         TAccessControl_ModeSet AModes, ZEN_Result& AResult) override {
    gRecorded.Contexts.push_back(ContextStack().AsString());
    // Operations are let through unconditionally. A read that fails under this kind has therefore
    // failed for a reason other than access.
    AResult.Success = true;
  }
};

// Hands out recording objects. The virtual method forwards to the static one, so both ways of
// creating an instance give the same kind; the caller owns the result.
class TRecordingAccessManager : public TAccessControlManager_None {
 public:
  std::unique_ptr<TAccessControl_Abstract> CreateInstance(TActionRequest* ARequest,
                                                          const std::string& AServiceUrl) const override {
    return ClassCreateInstance(ARequest, AServiceUrl);
  }
  static std::unique_ptr<TAccessControl_Abstract> ClassCreateInstance(TActionRequest*, const std::string&) {
    return std::make_unique<TRecordingAccessControl>();
  }
};

// A minimal handler that ties ZEN_Folder to the shared base behaviour and allows the four data
// actions. It must be registered before a read by class can reach it.
class FolderHandler : public ZEN_ShareableObjectRequestHandler {
  ZEN_REQUEST_HANDLER(FolderHandler, ZEN_ShareableObjectRequestHandler)
 public:
  static TZEN_Class GetAPIClass() { return ZEN_Folder::Descriptor(); }
  static TActionKindSet ValidAPIActions() { return cAllDataActions; }
};

// ---------------------------------------------------------------------------------------
// On a store.

class RequestStoreTest : public ::testing::TestWithParam<TStoreEngine> {
 protected:
  void SetUp() override {
    Fixture = std::make_unique<TDomainFixture>(GetParam());
    std::string why;
    QUARN_REQUIRE_REAL_PART(Fixture->Open(why)) << why;
    // SetUp runs before each test, but the handler and the access-control kind go into registries
    // that outlast a test. The static local makes the registration happen once per process.
    static const bool registered = [] {
      GetRequestHandlerManager().AddRequestHandler(FolderHandler::ClassInfo());
      RegisterAccessControlManager("Recording", AccessControlManagerClassOf<TRecordingAccessManager>());
      return true;
    }();
    (void)registered;
    // The request is made last, when the store is already open and the kinds are registered.
    Request = std::make_unique<TActionRequest>();
  }
  void TearDown() override {
    // The request goes before the fixture, because its connection works on the store the fixture
    // holds.
    Request.reset();
    Fixture.reset();
  }

  std::unique_ptr<ZEN_Folder> MakeFolder(const std::string& AHRID, const std::string& AGUID = {}) {
    auto f = std::make_unique<ZEN_Folder>();
    // An empty AGUID means "make one up", so a folder with no GUID cannot be had by passing "". A
    // test that needs one clears the field afterwards.
    f->GUID = AGUID.empty() ? GenerateObjectGUID() : AGUID;
    f->HRID = AHRID;
    return f;
  }
  // Writes the objects through the request's connection; the list keeps owning them.
  void Write(const ZEN_ObjectList& AObjects) {
    ZEN_EditResultList r;
    Request->Connection().AddObjects(AObjects, true, r);
    // A failed ASSERT leaves only this helper, not the test that called it; the test is marked as
    // failed but runs on.
    ASSERT_TRUE(r.Success) << r.GetFirstErrorMessage();
  }
  std::unique_ptr<ZEN_FolderParameter> MakeParameter(const std::string& AFolder, const std::string& AHRID,
                                                     const std::string& AGUID = {}) {
    auto p = std::make_unique<ZEN_FolderParameter>();
    p->GUID = AGUID.empty() ? GenerateObjectGUID() : AGUID;
    p->HRID = AHRID;
    // The owner is linked by GUID alone, and the filters on FolderGUID find the children through
    // this field.
    p->FolderGUID = AFolder;
    return p;
  }
  std::vector<std::string> ParameterNames(const std::string& AFolder) {
    ZEN_ObjectList found(true);
    ZEN_GetResult read;
    // The names come back sorted, so tests can compare them with a fixed list whatever order the
    // rows were written in.
    RetrieveObjects(*Request, TSqlCondition::Equal("FolderGUID", AFolder).OrderedBy("HRID"),
                    ZEN_FolderParameter::Descriptor(), found, read, 0, 0);
    // This has to be an EXPECT: ASSERT macros return without a value and cannot be used in a
    // function that returns one. After a failed read the names are whatever was found.
    EXPECT_TRUE(read.Success) << read.Message;
    std::vector<std::string> names;
    for (const ZEN_Object* o : found) names.push_back(o->HRID);
    return names;
  }

  std::unique_ptr<TDomainFixture> Fixture;
  std::unique_ptr<TActionRequest> Request;
};

TEST_P(RequestStoreTest, ExistenceChecksAndSingleObjects) {
  ZEN_ObjectList folders(true);
  folders.Add(MakeFolder("E-1", "5EED0000-0000-4000-8000-0000000000E1").release());
  Write(folders);
  TDataConnection_Abstract& c = Request->Connection();
  const TZEN_Class folder = ZEN_Folder::Descriptor();

  // One result serves all the checks below, so each message is compared right after the call that
  // set it.
  ZEN_Result r;
  EXPECT_TRUE(AssertObjectExists(c, "5EED0000-0000-4000-8000-0000000000E1", folder, r));
  EXPECT_TRUE(r.Success);
  // An empty GUID and an unknown one get different messages: "Invalid" for no reference at all,
  // "Invalid or deleted" for one that finds nothing. A text passed by the caller replaces the
  // latter.
  EXPECT_FALSE(AssertObjectExists(c, "", folder, r));
  EXPECT_EQ(r.Message, "Invalid Folder.");
  EXPECT_FALSE(AssertObjectExists(c, "5EED0000-0000-4000-8000-0000000000E2", folder, r));
  EXPECT_EQ(r.Message, "Invalid or deleted Folder.");
  EXPECT_FALSE(AssertObjectExists(c, "5EED0000-0000-4000-8000-0000000000E2", folder, r, "Gone."));
  EXPECT_EQ(r.Message, "Gone.");
  // The reverse check fails when the filter finds a row. It takes a condition rather than a GUID,
  // so it can guard any column.
  EXPECT_FALSE(AssertObjectNotExists(c, TSqlCondition::Equal("HRID", "E-1"), folder, r));
  EXPECT_EQ(r.Message, "Folder already exists.");
  EXPECT_TRUE(AssertObjectNotExists(c, TSqlCondition::Equal("HRID", "E-2"), folder, r));
  // A filter the data layer refuses is a failed read, never SQL of the caller's making.
  EXPECT_FALSE(AssertObjectNotExists(c, "HRID = 'x'; DROP TABLE ZEN_Folder", folder, r));
  // rfind with position 0 tests whether the message starts with the text. What follows is the data
  // layer's own wording and is left open.
  EXPECT_EQ(r.Message.rfind("Failed to retrieve Folder. ", 0), 0u) << r.Message;
  EXPECT_FALSE(ExistingObject(c, "1 = 1 --", folder, r));
  EXPECT_EQ(r.Message.rfind("Failed to validate Folder. ", 0), 0u) << r.Message;

  // No match gives a null pointer together with a message; a match hands the object over to the
  // caller.
  EXPECT_EQ(GetSingleObject(*Request, folder, TSqlCondition::Equal("GUID", "missing"), r), nullptr);
  EXPECT_EQ(r.Message, "Invalid or deleted Folder.");
  std::unique_ptr<ZEN_Object> found = GetSingleObject(*Request, folder, TSqlCondition::Equal("HRID", "E-1"), r);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->GUID, "5EED0000-0000-4000-8000-0000000000E1");

  // A GUID given by the caller must be unused; the object keeps it when refused.
  auto duplicate = MakeFolder("E-9", "5EED0000-0000-4000-8000-0000000000E1");
  EXPECT_FALSE(InitializeNewObject(*Request, *duplicate, folder, r));
  EXPECT_EQ(r.Message, "Duplicate Folder GUID.");
  EXPECT_EQ(duplicate->GUID, "5EED0000-0000-4000-8000-0000000000E1");
  auto fresh = MakeFolder("E-10", "");
  // MakeFolder has replaced the empty argument with a generated GUID, so it is removed here to
  // make InitializeNewObject supply one.
  fresh->GUID.clear();
  EXPECT_TRUE(InitializeNewObject(*Request, *fresh, folder, r));
  EXPECT_TRUE(IsValidGUID(fresh->GUID));
  // The creation time is filled in as well. The exact moment cannot be known, so the test only
  // asks for more than 1.0.
  EXPECT_GT(fresh->CreatedAt, 1.0);
}

// A GUID the request made for an object is no caller's: its add looks nothing up and claims
// nothing. The memory follows the object and its GUID: the same object with a GUID put in its
// place, or another object carrying the made GUID, is checked as sent.
TEST_P(RequestStoreTest, AGUIDTheRequestMadeIsNoCallersOne) {
  // This folder is stored so that its GUID is taken; the last step below relies on it.
  ZEN_ObjectList folders(true);
  folders.Add(MakeFolder("E-1", "5EED0000-0000-4000-8000-0000000000E1").release());
  Write(folders);
  const TZEN_Class folder = ZEN_Folder::Descriptor();
  ZEN_Result r;
  auto made = MakeFolder("E-2", "");
  // MakeFolder had already filled in a GUID, but after this call the request counts the object's
  // GUID as one of its own making.
  InitializeNewObject(*Request, *made, true);
  ASSERT_TRUE(IsValidGUID(made->GUID));
  EXPECT_TRUE(Request->GUIDMadeHere(*made));
  EXPECT_TRUE(InitializeNewObject(*Request, *made, folder, r)) << r.Message;
  EXPECT_FALSE(Request->IsSentGUID(made->GUID, folder));

  // The same GUID on a second object passes, since the first was never written to the store. It is
  // now treated as sent by a caller, and IsSentGUID changes from false to true.
  auto carried = MakeFolder("E-3", made->GUID);
  EXPECT_FALSE(Request->GUIDMadeHere(*carried));
  EXPECT_TRUE(InitializeNewObject(*Request, *carried, folder, r)) << r.Message;
  EXPECT_TRUE(Request->IsSentGUID(carried->GUID, folder));

  // The object is the one the request initialized, but its GUID no longer is, so the lookup takes
  // place and finds the stored folder.
  made->GUID = "5EED0000-0000-4000-8000-0000000000E1";
  EXPECT_FALSE(Request->GUIDMadeHere(*made));
  EXPECT_FALSE(InitializeNewObject(*Request, *made, folder, r));
  EXPECT_EQ(r.Message, "Duplicate Folder GUID.");
}

TEST_P(RequestStoreTest, ChildFiltersComeInRunsOf500) {
  ZEN_ObjectList parents(true);
  // 1001 is two full runs and one more, so it shows both the cut at 500 and a short last run. The
  // folders are never stored, as only their GUIDs are used.
  for (int i = 0; i < 1001; ++i) parents.Add(MakeFolder("C").release());
  const std::vector<std::vector<std::string>> runs = ChildObjectGUIDRuns(parents);
  ASSERT_EQ(runs.size(), 3u);
  const std::vector<size_t> sizes = {500, 500, 1};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(runs[i].size(), sizes[i]);
  // The runs keep the order of the list: item 0 starts the first, item 500 the second, and item
  // 1000 is alone in the third.
  EXPECT_EQ(runs[2], std::vector<std::string>{parents.GetItems(1000)->GUID});
  EXPECT_EQ(runs[0].front(), parents.GetItems(0)->GUID);
  EXPECT_EQ(runs[1].front(), parents.GetItems(500)->GUID);

  StringList texts;
  for (const char* t : {"a", "b'c", "d", "e"}) texts.Add(t);
  // The start counts from zero, and the count is cut to what is left: from 3, ten are asked for
  // and one comes back. A start just past the end gives an empty list.
  EXPECT_EQ(StringsOf(texts, 1, 2), (std::vector<std::string>{"b'c", "d"}));
  EXPECT_EQ(StringsOf(texts, 3, 10), std::vector<std::string>{"e"});
  EXPECT_EQ(StringsOf(texts, 4, 1), std::vector<std::string>{});
  EXPECT_EQ(GUIDsOf(ZEN_ObjectList()), std::vector<std::string>{});
}

TEST_P(RequestStoreTest, QuotedListsUseTheEnginesQuoting) {
  ZEN_ObjectList parents(true);
  for (int i = 0; i < 1001; ++i) parents.Add(MakeFolder("C").release());
  TStringList filters;
  GetChildObjectFilters(*Request, parents, filters);
  ASSERT_EQ(filters.Count(), 3);
  const std::vector<int> sizes = {500, 500, 1};
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(std::count(filters[i].begin(), filters[i].end(), ',') + 1, sizes[static_cast<size_t>(i)]);
  EXPECT_EQ(filters[2], "'" + parents.GetItems(1000)->GUID + "'");
  // An empty parent list leaves the target as it was, with the three earlier filters still in it.
  // A caller that reuses a list must not take its contents for the answer.
  GetChildObjectFilters(*Request, ZEN_ObjectList(), filters);
  EXPECT_EQ(filters.Count(), 3);

  // A quote, and on MySQL a backslash, inside a value is escaped by the engine's rule.
  const std::string hostile = "b'c\\";
  StringList texts;
  for (const std::string& t : {std::string("a"), hostile, std::string("d"), std::string("e")}) texts.Add(t);
  // The expected texts below are built from this value, so one table serves both engines although
  // they escape differently.
  const std::string quoted = Request->EnquoteString(hostile);
  // Firebird doubles the quote; MySQL's escaping escapes the backslash as well.
  if (GetParam() == TStoreEngine::MySQL)
    EXPECT_TRUE(quoted == "'b\\'c\\\\'" || quoted == "'b''c\\\\'") << quoted;
  else
    EXPECT_EQ(quoted, "'b''c\\'");
  struct Case {
    int Start, Count;
    std::string Expected;
  };
  // Start and count work as in StringsOf: from 1, two items; from 3, only the last although ten
  // were asked for; past the end or with a count of 0, an empty string.
  for (const Case& c : std::vector<Case>{{1, 2, quoted + ", 'd'"}, {3, 10, "'e'"}, {4, 1, ""}, {0, 0, ""}})
    EXPECT_EQ(EnquoteStringList(*Request, texts, c.Start, c.Count), c.Expected) << c.Start << " " << c.Count;
  EXPECT_EQ(EnquoteStringList(*Request, texts), "'a', " + quoted + ", 'd', 'e'");
  TStringList plain;
  plain.Add("x");
  plain.Add(hostile);
  EXPECT_EQ(EnquoteStrings(*Request, plain), "'x', " + quoted);

  ZEN_ObjectList two(true);
  two.Add(MakeFolder("G", "5EED0000-0000-4000-8000-0000000000A1").release());
  two.Add(MakeFolder("G", "5EED0000-0000-4000-8000-0000000000A2").release());
  EXPECT_EQ(GetCommaSeparatedGUIDList(*Request, two),
            "'5EED0000-0000-4000-8000-0000000000A1', '5EED0000-0000-4000-8000-0000000000A2'");
  EXPECT_EQ(GetCommaSeparatedGUIDList(*Request, ZEN_ObjectList()), "");
  std::string list;
  // The separator is written only when the list already holds something, so the first item has
  // none before it. The overloads for the request and for the connection can fill the same list.
  AppendQuotedString(*Request, list, "it's");
  AppendQuotedString(Request->Connection(), list, "z");
  EXPECT_EQ(list, Request->EnquoteString("it's") + ", 'z'");
}

TEST_P(RequestStoreTest, TheUpdateHelperMergesChildren) {
  // Each round has its own folder, H-1 or H-2, so the children left by the first cannot show up in
  // the second.
  for (const bool deleting : {true, false}) {
    ZEN_ObjectList folders(true);
    auto folder = MakeFolder(deleting ? "H-1" : "H-2");
    // The GUID is copied before release(), which leaves the pointer null; reading it through the
    // pointer afterwards would crash.
    const std::string owner = folder->GUID;
    folders.Add(folder.release());
    Write(folders);
    ZEN_ObjectList stored(true);
    std::string guidB;
    for (const char* name : {"A", "B", "C"}) {
      auto p = MakeParameter(owner, name);
      if (std::string(name) == "B") guidB = p->GUID;
      stored.Add(p.release());
    }
    Write(stored);

    ZEN_ObjectList incoming(true);
    // This object carries the GUID of the stored B under a new name, so it counts as a change to
    // B. D below has a fresh GUID and counts as new.
    auto b = MakeParameter(owner, "B2", guidB);
    incoming.Add(b.release());
    incoming.Add(MakeParameter(owner, "D").release());
    // The flag decides the fate of stored children that the incoming list does not mention: true
    // deletes them, false leaves them alone.
    TObjectUpdateHelper helper(ZEN_FolderParameter::Descriptor(), deleting);
    ZEN_Result r;
    TDataConnection_Abstract& c = Request->Connection();
    ASSERT_TRUE(helper.RetrieveExistingObjects(c, TSqlCondition::Equal("FolderGUID", owner), r)) << r.Message;
    EXPECT_EQ(helper.Existing.Count(), 3);
    EXPECT_NE(helper.FindExistingObject(UpperCase(guidB)), nullptr);
    // Each object is matched by GUID. B2 finds B, which leaves Existing (3 to 2) while B2 goes to
    // ToUpdate; D finds nothing and goes to ToAdd. The existing objects must have been retrieved
    // before this, or B2 would be taken for new.
    for (ZEN_Object* o : incoming) helper.AddObject(o);
    EXPECT_EQ(helper.ToAdd.Count(), 1);
    EXPECT_EQ(helper.ToUpdate.Count(), 1);
    EXPECT_EQ(helper.Existing.Count(), 2);
    ASSERT_TRUE(helper.UpdateDataSource(c, r)) << r.Message;
    // After the matching, A and C are what is left in Existing, so they vanish in the deleting
    // round and stay in the other.
    const std::vector<std::string> expected =
        deleting ? std::vector<std::string>{"B2", "D"} : std::vector<std::string>{"A", "B2", "C", "D"};
    EXPECT_EQ(ParameterNames(owner), expected);
  }
}

TEST_P(RequestStoreTest, DeletingChildrenAndLists) {
  ZEN_ObjectList folders(true);
  auto folder = MakeFolder("K-1");
  const std::string owner = folder->GUID;
  folders.Add(folder.release());
  Write(folders);
  ZEN_ObjectList children(true);
  for (const char* name : {"x", "y"}) children.Add(MakeParameter(owner, name).release());
  Write(children);
  ZEN_Result r;
  EXPECT_TRUE(DeleteObjectChildren(*Request, ZEN_FolderParameter::Descriptor(),
                                   TSqlCondition::Equal("FolderGUID", owner), r))
      << r.Message;
  EXPECT_TRUE(ParameterNames(owner).empty());
  // An empty list is a success with nothing to do, so callers need not test for it first.
  EXPECT_TRUE(DeleteObjectList(*Request, ZEN_FolderParameter::Descriptor(), ZEN_ObjectList(), r));
  EXPECT_TRUE(r.Success);
  // The message speaks of retrieving: the children are read before they are deleted, and a refused
  // filter ends the work at that read.
  EXPECT_FALSE(DeleteObjectChildren(*Request, ZEN_FolderParameter::Descriptor(), "FolderGUID = ; --", r));
  EXPECT_EQ(r.Message.rfind("Failed to retrieve Folder Parameters. ", 0), 0u) << r.Message;
}

TEST_P(RequestStoreTest, ANewAccessControlObjectIsBoundOnTheNextUse) {
  TDataConnection_Abstract& c = Request->Connection();
  TAccessControl_Abstract* first = &Request->AccessControl();
  // The connection carries the request's access control, so replacing the object in the request
  // alone would leave the connection pointing at the former one.
  EXPECT_EQ(c.AccessControl(), first);
  auto replacement = std::make_unique<TAccessControl_None>();
  // The plain pointer is taken before the move, which empties the unique_ptr.
  TAccessControl_Abstract* second = replacement.get();
  Request->SetAccessControl(std::move(replacement));
  EXPECT_EQ(&Request->AccessControl(), second);
  // This call is the next use that the binding waits for, so it has to come before the check of c
  // below. The same connection is returned with the new object set on it; no second one is opened.
  EXPECT_EQ(&Request->Connection(), &c);
  EXPECT_EQ(c.AccessControl(), second);
  // Without access control each caller counts as an administrator, but there is no user, so the
  // GUID is empty.
  EXPECT_TRUE(Request->IsAdminUser());
  EXPECT_EQ(Request->GetCurrentUserGUID(), "");
}

TEST_P(RequestStoreTest, ContextLinesCutStringsAndLeaveSessionsOut) {
  // The kind of access control is chosen in the settings file. It is changed before the request
  // below is made, under the name registered in SetUp.
  TMemIniFile ini = ReadSettingsFile(Fixture->SettingsFile);
  ini.WriteString("AccessControl", "AccessControlType", "Recording");
  ASSERT_TRUE(ini.SaveToFile(Fixture->SettingsFile));
  gRecorded = {};
  // The context stack is closed by a destructor, so it is finalized even when an ASSERT leaves the
  // test early. The scope is declared before the request and therefore ends after it.
  struct TScope {
    TScope() { ContextStack().Initialize("request test"); }
    ~TScope() { ContextStack().Finalize(); }
  } scope;
  // A request of its own, made after the settings were changed, takes the place of the one from
  // SetUp.
  TActionRequest request;

  gRecorded.RefuseSessionsWith = "Session expired.";
  std::string message;
  EXPECT_FALSE(request.AuthenticateSession("s3cr3t-session-handle", message));
  EXPECT_EQ(message, "Session expired.");
  // With the text cleared, the second session check falls through to the base class and succeeds.
  gRecorded.RefuseSessionsWith.clear();
  EXPECT_TRUE(request.AuthenticateRequest("s3cr3t-session-handle", message)) << message;

  // The filter is 304 characters long and the context keeps 256 of them. That is why 256 Qs are
  // found below, while neither 257 in a row nor the ending appears.
  const std::string filter = std::string(300, 'Q') + "TAIL";
  ZEN_ObjectList found(true);
  ZEN_GetResult read;
  GetImplementation(ZEN_Folder::Descriptor(), request, "", filter, found, read, 10);
  EXPECT_FALSE(read.Success);  // the filter itself is refused by the data layer

  // Two session checks and one operation check make three entries. The third exists although the
  // read failed: access is checked before the data layer refuses the filter.
  ASSERT_EQ(gRecorded.Contexts.size(), 3u);
  // The handle was passed in twice, so its distinctive beginning would be found if any context
  // line repeated the argument.
  for (const std::string& context : gRecorded.Contexts) EXPECT_EQ(context.find("s3cr3t"), std::string::npos) << context;
  EXPECT_NE(gRecorded.Contexts[0].find("_zen_Requests.TActionRequest.AuthenticateSession"), std::string::npos);
  const std::string& get = gRecorded.Contexts[2];
  // The context holds the whole chain of calls, so the outer function and the handler method it
  // reached both appear in the one text.
  EXPECT_NE(get.find("_API_RequestHandlers.GetImplementation("), std::string::npos) << get;
  EXPECT_NE(get.find("_zen_Requests.ZEN_ObjectRequestHandler.GetObjects("), std::string::npos) << get;
  EXPECT_NE(get.find("AFilter=" + std::string(256, 'Q')), std::string::npos) << get;
  EXPECT_EQ(get.find(std::string(257, 'Q')), std::string::npos);
  EXPECT_EQ(get.find("TAIL"), std::string::npos);
  EXPECT_NE(get.find("AOffset=0, APageSize=10"), std::string::npos) << get;
}

// Each TEST_P above runs once per engine. The lambda puts the engine's name into the test name, so
// a failure shows at once which store it came from.
INSTANTIATE_TEST_SUITE_P(Engines, RequestStoreTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         [](const auto& info) { return std::string(EngineName(info.param)); });

}  // namespace
}  // namespace quarn
