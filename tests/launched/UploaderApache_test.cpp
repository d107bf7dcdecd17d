// The file uploader as a browser uses it: the stand-alone launcher, a real Apache and
// mod_quarn on the test catalog of tests/uploader (packed at build time), its parts table in
// an embedded Firebird database named through the alias "QuarnUploads", and the access
// control "IDSClient" with the fake identity service.
//
// The form is fetched with a session; its upload form's fields are posted with curl -F as
// rendered (the key fields filled in, as the page's script does) together with a file, to
// the address the form names. Stored with the session; nothing stored without it; refused
// with the upload limit's message above 5 MiB. Without a column, the file goes to the upload
// folder only.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/BuildPaths.h"
#include "tests/support/IdentityServerTest.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/RealPart.h"
#include "tests/support/ServicesPeer.h"
#include "tests/support/TestFiles.h"
#include "tests/support/UploadFolders.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::THttpAnswer;
using test_support::TLaunchedServer;

constexpr const char* cOrg = "0C0C0000-0000-4000-8000-0000000000E1";
constexpr const char* cUser = "0C0C0000-0000-4000-8000-0000000000E2";

// Runs a program (no shell) with its output into `AOutput`; the exit code, -1 when it could
// not run.
int RunProgram(const std::vector<std::string>& AArgs, const std::string& AOutputFile, std::string& AOutput) {
  std::vector<std::string> args = AArgs;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int out = ::open(AOutputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  int status = -1;
  if (pid > 0) ::waitpid(pid, &status, 0);
  AOutput = test_support::ReadFile(AOutputFile);
  return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An attribute value as the browser reads it.
std::string Unescape(std::string AText) {
  const std::pair<const char*, const char*> entities[] = {
      {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto& [entity, ch] : entities)
    for (size_t at = AText.find(entity); at != std::string::npos; at = AText.find(entity, at + 1))
      AText.replace(at, std::string(entity).size(), ch);
  return AText;
}

class UploaderApacheTest : public test_support::TIdentityServerTest {
 protected:
  static void SetUpTestSuite() {
    StartSuiteServer([](TLaunchedServer&) { return StartServer(); },
                     fs::exists(QUARN_UPLOADER_PACKAGE) && ::access(test_support::cFirebirdIsql, X_OK) == 0);
  }
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(LauncherBuilt()) << "the launcher or mod_quarn is not built";
    QUARN_REQUIRE_REAL_PART(::access(test_support::cFirebirdIsql, X_OK) == 0)
        << "the system's Firebird tool " << test_support::cFirebirdIsql << " is missing";
    std::string probe;
    QUARN_REQUIRE_REAL_PART(RunProgram({"curl", "--version"}, Server().Folder + "/curl.out", probe) == 0)
        << "curl is missing";
    TIdentityServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Session = SeedSignedInUser(cOrg, "Parts", cUser, "uma", "Uma Uploader");
    ASSERT_FALSE(Session.empty());
  }

  // The upload form of the page: its address and its fields, as rendered.
  struct TUploadForm {
    std::string Action;
    std::vector<std::pair<std::string, std::string>> Fields;
  };
  TUploadForm FetchUploadForm(const std::string& APathAndQuery) {
    TUploadForm form;
    const THttpAnswer a = Server().Get(APathAndQuery);
    EXPECT_EQ(a.Status, 200) << a.Head << a.Body << Server().Diagnostics();
    std::smatch m;
    if (std::regex_search(a.Body, m, std::regex("<form target=\"[^\"]*\" [^>]*action=\"([^\"]*)\">")))
      form.Action = Unescape(m[1]);
    const std::regex hidden("<input type=\"hidden\" name=\"([^\"]*)\" id=\"[^\"]*\" value=\"([^\"]*)\"/>");
    for (auto it = std::sregex_iterator(a.Body.begin(), a.Body.end(), hidden); it != std::sregex_iterator(); ++it)
      form.Fields.emplace_back((*it)[1].str(), Unescape((*it)[2].str()));
    EXPECT_EQ(form.Fields.size(), 6u) << a.Body;
    EXPECT_EQ(a.Body.find("name=\"PVX$UPLOADCONTENT\"") != std::string::npos, true) << a.Body;
    return form;
  }

  // curl -F: every field (the key fields filled in for part `AId`) and the file, to the
  // form's address on the page's path; the answer's body.
  std::string Post(const TUploadForm& AForm, int AId, const std::string& AFile, const std::string& AAction) {
    std::vector<std::string> args = {"curl", "-s", "-g", "--max-time", "60"};
    for (const auto& [name, value] : AForm.Fields) {
      std::string v = value;
      if (name == "PVX$KEY_FIELD_NAME") v = "Id";
      if (name == "PVX$KEY_FIELD_VALUE") v = std::to_string(AId);
      args.push_back("-F");
      args.push_back(name + "=" + v);
    }
    args.push_back("-F");
    args.push_back("PVX$UPLOADCONTENT=@" + AFile + ";filename=picture.bin");
    // The page's script adds the callback it wants to be called with.
    args.push_back("http://127.0.0.1:" + std::to_string(Server().Port) + "/quarn/Upload" + AAction +
                   "&cbf=uploaded&upid=u" + std::to_string(AId));
    std::string output;
    EXPECT_EQ(RunProgram(args, Server().Folder + "/curl.out", output), 0) << output;
    return output;
  }

  // The stored picture's length for part `AId` ("" when NULL).
  static std::string StoredLength(int AId) {
    std::string output;
    EXPECT_TRUE(
        RunIsql("CONNECT '" + DatabaseFile() +
                    "' USER 'SYSDBA';\nSET HEADING OFF;\n"
                    "SELECT COALESCE(CAST(OCTET_LENGTH(PICTURE) AS VARCHAR(20)), 'null') FROM PARTS WHERE ID = " +
                    std::to_string(AId) + ";\n",
                output))
        << output;
    const size_t start = output.find_first_not_of(" \r\n\t");
    if (start == std::string::npos) return {};
    return output.substr(start, output.find_last_not_of(" \r\n\t") - start + 1);
  }

  static std::string DatabaseFile() { return Server().Folder + "/uploads/uploads.fdb"; }

  // A file of `ASize` bytes of every value in the test's folder.
  static std::string MakeFile(const std::string& AName, size_t ASize) {
    std::string bytes(ASize, '\0');
    for (size_t i = 0; i < ASize; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    const std::string path = Server().Folder + "/" + AName;
    test_support::WriteFile(path, bytes);
    return path;
  }

  std::string Session;

 private:
  // The system's Firebird tool on a script, as the account the web server's children run
  // as, with their Firebird root and lock folder.
  static bool RunIsql(const std::string& AScript, std::string& AOutput) {
    return Server().RunCatalogScript("uploads", AScript, AOutput);
  }

  // Empty when the server listens on the catalog with its database; otherwise what failed.
  static std::string StartServer() {
    TLaunchedServer& s = Server();
    fs::copy_file(QUARN_UPLOADER_PACKAGE, s.Root + "/Quarn.Pxr", fs::copy_options::overwrite_existing);
    ::chmod((s.Root + "/Quarn.Pxr").c_str(), 0644);
    if (!s.Start()) return "the first start failed";
    s.Stop();
    const std::string folder = s.Folder + "/uploads";
    fs::create_directories(folder);
    if (const passwd* nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr)
      if (::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return "cannot give the database folder away";
    const std::string script = "CREATE DATABASE '" + DatabaseFile() +
                               "' USER 'SYSDBA' DEFAULT CHARACTER SET UTF8;\n"
                               "CREATE TABLE PARTS (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40),"
                               " PICTURE BLOB SUB_TYPE BINARY);\nCOMMIT;\n"
                               "INSERT INTO PARTS (ID, NAME) VALUES (1, 'gear');\n"
                               "INSERT INTO PARTS (ID, NAME) VALUES (2, 'shaft');\n"
                               "INSERT INTO PARTS (ID, NAME) VALUES (3, 'plate');\nCOMMIT;\n";
    std::string output;
    if (!RunIsql(script, output)) return "the database could not be made: " + output;
    test_support::WriteFile(s.Data + "/firebird/databases.conf", "QuarnUploads = " + DatabaseFile() + "\n");
    ::chmod((s.Data + "/firebird/databases.conf").c_str(), 0644);
    if (!s.UseIdentityServices(Peer().IdentityURL(), Peer().SecurityURL())) return "the settings name no access control";
    if (!s.Start()) return "the second start failed";
    return {};
  }
};

TEST_F(UploaderApacheTest, FieldsAsRenderedStoreTheFileWithTheSession) {
  const TUploadForm form = FetchUploadForm("/quarn/Upload?cls=form&ViewMode=vmSingle&SessionID=" + Session);
  EXPECT_EQ(form.Action, "?cls=upl&SessionID=" + Session);
  const std::map<std::string, std::string> fields(form.Fields.begin(), form.Fields.end());
  EXPECT_EQ(fields.at("PVX$TABLE_NAME"), "Parts");
  EXPECT_EQ(fields.at("PVX$FIELD_NAME"), "Picture");
  EXPECT_EQ(fields.at("PVX$KEY_FIELD_NAME"), "");
  EXPECT_EQ(fields.at("PVX$CTRL_NAME"), "PictureUpload");
  EXPECT_EQ(fields.at("PVX$FORM_NAME"), "Upload");

  const std::string file = MakeFile("picture.bin", 200000);
  const std::string answer = Post(form, 1, file, form.Action);
  EXPECT_NE(answer.find("window.top.window.uploaded(\"u1\",true,"), std::string::npos) << answer;
  EXPECT_EQ(StoredLength(1), "200000");
  EXPECT_EQ(StoredLength(2), "null");
}

TEST_F(UploaderApacheTest, NothingStoredWithoutTheSession) {
  const TUploadForm form = FetchUploadForm("/quarn/Upload?cls=form&ViewMode=vmSingle&SessionID=" + Session);
  const std::string file = MakeFile("small.bin", 1000);
  // The same fields to the handler without the caller's session.
  const std::string answer = Post(form, 2, file, "?cls=upl");
  EXPECT_NE(answer.find("window.top.window.uploaded(\"u2\",false,"), std::string::npos) << answer;
  EXPECT_EQ(StoredLength(2), "null");
}

TEST_F(UploaderApacheTest, OverFiveMebibytesIsRefused) {
  const TUploadForm form = FetchUploadForm("/quarn/Upload?cls=form&ViewMode=vmSingle&SessionID=" + Session);
  const std::string file = MakeFile("large.bin", 5 * 1024 * 1024 + 4096);
  const std::string answer = Post(form, 3, file, form.Action);
  EXPECT_NE(answer.find("Http Error 413 - Request too large"), std::string::npos) << answer.substr(0, 2000);
  EXPECT_EQ(StoredLength(3), "null");
}

// Without a column to store it in, a signed-in user's file goes to his own folder in the data
// folder's "Data/Uploads" (his organisation's, then his own) under its base name, never among
// the server's own files, even where the web server's account may write the catalog root.
TEST_F(UploaderApacheTest, WithoutAColumnTheFileGoesToTheUploadFolderOnly) {
  struct stat rootWas {};
  ASSERT_EQ(::stat(Server().Root.c_str(), &rootWas), 0);
  ASSERT_TRUE(test_support::GiveRootToWebServer(Server()));
  const std::string uploads = Server().Data + "/Data/Uploads/" + std::string(cOrg) + "/" + cUser;
  std::vector<std::string> contents;
  for (const test_support::TUploadName& name : test_support::HostileUploadNames()) {
    SCOPED_TRACE(name.Sent);
    const std::string content = "# " + name.Sent + " sent by a signed-in user\n";
    contents.push_back(content);
    const std::string answer = test_support::UploadAnswer(Server(), "&SessionID=" + Session, name.Sent, content);
    if (name.Kept.empty()) {
      EXPECT_TRUE(answer.starts_with("false,")) << answer;
      continue;
    }
    EXPECT_EQ(answer, "true,\"\"") << Server().Diagnostics();
    EXPECT_EQ(test_support::ReadFile(uploads + "/" + name.Kept), content);
  }
  const bool chowned = ::chown(Server().Root.c_str(), rootWas.st_uid, rootWas.st_gid) == 0;
  EXPECT_TRUE(chowned);
  EXPECT_EQ(test_support::FilesHolding(Server().Folder, contents, uploads), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(Server().Root + "/httpd.conf"));
}

// Two organisations' users upload one name: each keeps his own file, neither replaces the
// other's, and each one's next upload of the name replaces his own only.
TEST_F(UploaderApacheTest, TwoOrganisationsUploadingOneNameKeepBothFiles) {
  constexpr const char* cOtherOrg = "0C0C0000-0000-4000-8000-0000000000F1";
  constexpr const char* cOtherUser = "0C0C0000-0000-4000-8000-0000000000F2";
  const std::string other = SeedSignedInUser(cOtherOrg, "Rivals", cOtherUser, "rita", "Rita Rival");
  ASSERT_FALSE(other.empty());
  const std::string uploads = Server().Data + "/Data/Uploads/";
  const std::string mine = uploads + cOrg + "/" + cUser + "/report.pdf";
  const std::string theirs = uploads + cOtherOrg + "/" + cOtherUser + "/report.pdf";
  EXPECT_EQ(test_support::UploadAnswer(Server(), "&SessionID=" + Session, "report.pdf", "Parts' report\n"), "true,\"\"");
  EXPECT_EQ(test_support::UploadAnswer(Server(), "&SessionID=" + other, "report.pdf", "Rivals' report\n"),
            "true,\"\"");
  EXPECT_EQ(test_support::ReadFile(mine), "Parts' report\n");
  EXPECT_EQ(test_support::ReadFile(theirs), "Rivals' report\n");
  EXPECT_EQ(test_support::UploadAnswer(Server(), "&SessionID=" + other, "report.pdf", "Rivals' second report\n"),
            "true,\"\"");
  EXPECT_EQ(test_support::ReadFile(mine), "Parts' report\n");
  EXPECT_EQ(test_support::ReadFile(theirs), "Rivals' second report\n");
  EXPECT_FALSE(fs::exists(uploads + "report.pdf"));
  // A caller without a session stores nothing anywhere.
  EXPECT_TRUE(test_support::UploadAnswer(Server(), "&SessionID=none", "report.pdf", "nobody's report\n")
                  .starts_with("false,"));
  EXPECT_EQ(test_support::FilesHolding(Server().Folder, {"nobody's report\n"}, ""), std::vector<std::string>{});
}

}  // namespace
}  // namespace quarn
