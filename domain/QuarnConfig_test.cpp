/*
 * Runs the settings code against real files in temporary folders: ini text is written, read
 * through the typed getters or the whole-file functions and changed, and then the text, mode and
 * folder contents left on disk are compared. Several tests keep one TZentakQuarnConfig while the
 * file changes beneath it, so they also exercise its kept parse and the stamp that renews it.
 * Writes come in through SetValue, which itself goes through UpdateSettingsFile, or through
 * UpdateSettingsFile directly, in one test from several processes and threads at once. One test
 * replaces and frees the process-wide instance, so no test here may count on finding one.
 */
#include "domain/QuarnConfig.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/SystemExceptions.h"
#include "base/SystemUtilities.h"
#include "server/SystemCatalog.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

using test_support::ReadFile;
using test_support::TempDir;
using test_support::TLogCapture;
using test_support::WriteFile;

// The mask keeps the permission bits and drops the file type, so a regular file compares as plain
// 0600. A path that cannot be examined gives 0, which fails such a comparison instead of slipping
// through.
mode_t FileMode(const std::string& APath) {
  struct stat st {};
  if (::stat(APath.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The names of the files in a folder.
std::vector<std::string> FolderEntries(const std::string& AFolder) {
  std::vector<std::string> names;
  // The iterator skips "." and ".." and promises no order. The callers expect a single name, so
  // order does not matter to them; a check for several names would have to sort first.
  for (const auto& entry : std::filesystem::directory_iterator(AFolder)) names.push_back(entry.path().filename());
  return names;
}

TEST(QuarnConfigTest, DefaultsOfAFileWithoutTheServerSections) {
  const TempDir dir;
  // A missing file and a file with provider sections only read alike.
  for (const bool exists : {false, true}) {
    const std::string file = dir / (exists ? "with.ini" : "missing.ini");
    if (exists) WriteFile(file, "[DataSource]\r\nDataSourceType=Firebird\r\n[AccessControl]\r\nAccessControlType=None\r\n");
    const TZentakQuarnConfig config(file);
    SCOPED_TRACE(file);
    EXPECT_EQ(config.GetServerMode(), smWeb);
    EXPECT_FALSE(config.GetIsInitialized());
    EXPECT_EQ(config.GetQuarnPort(), GetActualHttpPort());
    EXPECT_EQ(config.GetQuarnName(), "");
    EXPECT_EQ(config.GetQuarnDescription(), "");
    EXPECT_EQ(config.GetDataFolder(), "");
    EXPECT_EQ(config.GetBuildNumber(), "");
    EXPECT_FALSE(config.GetReBuildComponents());
    EXPECT_EQ(config.GetSecurityServiceURL(), "");
    EXPECT_EQ(config.GetEDSServiceURL(), "");
    EXPECT_EQ(config.GetLibraryServiceURL(), "");
    EXPECT_EQ(config.GetCatalogServiceURL(), "");
    EXPECT_EQ(config.GetAcquisitionServiceURL(), "");
    EXPECT_EQ(config.GetAppRegistryServiceURL(),
              "http://localhost:9780/appserverregistry/AppRegistryWebService.asmx");
    EXPECT_EQ(config.GetSearchIndexName(), "Quarnv1");
    EXPECT_EQ(config.GetVersion(), "");
    // The section is not one the getters use, and the key is asked for in lower case, so this also
    // shows that any section can be reached and that names ignore case.
    EXPECT_EQ(config.GetValue("DataSource", "datasourcetype", "x"), exists ? "Firebird" : "x");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.ini")) << "reading does not create the file";
}

TEST(QuarnConfigTest, ValuesAsTheGettersReadThem) {
  const TempDir dir;
  const std::string file = dir / "LocalQuarn.ini";
  // Made before the file exists and kept for all the cases: the constructor reads nothing, and
  // each rewrite below has to be noticed by the getters themselves.
  const TZentakQuarnConfig config(file);
  struct Case {
    std::string General;  // lines of [General]
    TServerMode Mode;
    bool Initialized;
    int32_t Port;  // 0: the HTTP port
    bool Rebuild;
  };
  // The flags are compared as text with "1", so "true", "yes" and "01" all read as false, while "
  // 1 " is true because the ini read trims the value. "abc" and an empty port count as 0. An empty
  // ServerMode is a key that is present, so the default smWeb is not used and no mode name
  // matches.
  const std::vector<Case> cases = {
      {"ServerMode=smjxr\r\nInitialized=1\r\nQuarnBroadcastPort=8123\r\nReBuildComponents=1", smJXR, true, 8123, true},
      {"SERVERMODE=SMPERSONAL\r\ninitialized=true\r\nQuarnBroadcastPort=abc\r\nReBuildComponents=yes", smPersonal,
       false, 0, false},
      {"ServerMode=smWeb\r\nInitialized=01\r\nQuarnBroadcastPort=0", smWeb, false, 0, false},
      {"ServerMode=\r\nInitialized= 1 \r\nQuarnBroadcastPort=", cServerModeUnknown, true, 0, false},
      {"ServerMode=smServer", cServerModeUnknown, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.General);
    // The header is in lower case while the getters ask for "General", so every case also depends
    // on section names ignoring case.
    WriteFile(file, "[general]\r\n" + c.General + "\r\n");
    const TServerMode mode = config.GetServerMode();
    EXPECT_EQ(mode, c.Mode);
    if (c.Mode == cServerModeUnknown) {
      // The unknown mode is -1, outside the 0 to 2 of the named modes, so a comparison with any of
      // them fails.
      EXPECT_TRUE(mode != smPersonal && mode != smJXR && mode != smWeb);
    }
    EXPECT_EQ(config.GetIsInitialized(), c.Initialized);
    EXPECT_EQ(config.GetQuarnPort(), c.Port == 0 ? GetActualHttpPort() : c.Port);
    EXPECT_EQ(config.GetReBuildComponents(), c.Rebuild);
  }
}

TEST(QuarnConfigTest, TextSettingsAndServiceTemplates) {
  const TempDir dir;
  const std::string file = dir / "LocalQuarn.ini";
  WriteFile(file,
            "[General]\r\nQuarnName=Lab server\r\nQuarnDescription=Second floor\r\nDataPath=/srv/quarn/data\r\n"
            "KWZServerVer=1234\r\n"
            "[Services]\r\nIdentityServiceURL=https://$domain/ids/\r\nSearchServiceURL=http://$servicedomain:9200/\r\n"
            "SecurityServiceURL=https://$domain/acl\r\nEDSServiceURL=http://eds.local/\r\n"
            "LibraryServiceURL=http://lib/\r\nCatalogServiceURL=http://cat/\r\nAcquisitionServiceURL=http://acq/\r\n"
            "AppRegistryServiceURL=http://reg/\r\n"
            "[Search]\r\nSearchServiceIndex=Lab1\r\n"
            "[Products]\r\nZentak Quarn Server=4.2.0\r\n");
  // The catalog is shared by the whole process, so its two domain names are saved here and put
  // back at the end. EXPECT checks carry on after a failure and the restore is still reached; an
  // ASSERT in between would skip it.
  TCatalog& catalog = Catalog();
  const std::string oldDomain = catalog.WebsiteDomainName, oldServiceDomain = catalog.WebServiceDomainName;
  catalog.WebsiteDomainName = "web.example";
  catalog.WebServiceDomainName = "svc.example";
  const TZentakQuarnConfig config(file);
  EXPECT_EQ(config.GetQuarnName(), "Lab server");
  EXPECT_EQ(config.GetQuarnDescription(), "Second floor");
  EXPECT_EQ(config.GetDataFolder(), "/srv/quarn/data");
  EXPECT_EQ(config.GetBuildNumber(), "1234");
  // Only the identity and search URLs are templates.
  EXPECT_EQ(config.GetIDSServiceUrl(), "https://web.example/ids/");
  EXPECT_EQ(config.GetSearchServiceUrl(), "http://svc.example:9200/");
  EXPECT_EQ(config.GetSecurityServiceURL(), "https://$domain/acl");
  EXPECT_EQ(config.GetEDSServiceURL(), "http://eds.local/");
  EXPECT_EQ(config.GetLibraryServiceURL(), "http://lib/");
  EXPECT_EQ(config.GetCatalogServiceURL(), "http://cat/");
  EXPECT_EQ(config.GetAcquisitionServiceURL(), "http://acq/");
  EXPECT_EQ(config.GetAppRegistryServiceURL(), "http://reg/");
  EXPECT_EQ(config.GetSearchIndexName(), "Lab1");
  // The product version falls back to the server's key; its own key wins when set.
  EXPECT_EQ(config.GetVersion(), "4.2.0");
  // The appended line belongs to [Products] only because that section is the last in the file.
  // With another section after it, the key would land there and the version would stay 4.2.0.
  WriteFile(file, ReadFile(file) + "Zentak Quarn=5.0\r\n");
  EXPECT_EQ(config.GetVersion(), "5.0");
  catalog.WebsiteDomainName = oldDomain;
  catalog.WebServiceDomainName = oldServiceDomain;
}

TEST(QuarnConfigTest, EveryReadSeesTheFileAsItIsNow) {
  const TempDir dir;
  const std::string file = dir / "LocalQuarn.ini";
  const TZentakQuarnConfig config(file);
  // This read keeps the missing state, which is reusable for as long as the file stays missing.
  // Creating the file changes the stamp, so the next read loads it.
  EXPECT_EQ(config.GetQuarnName(), "");
  // Edited in place (same file, same length), replaced, removed.
  WriteFile(file, "[General]\r\nQuarnName=aaaa\r\n");
  EXPECT_EQ(config.GetQuarnName(), "aaaa");
  // The length is the same as before, and the file time may not have moved on either, so the stamp
  // alone might not show this edit. It is seen because a file modified within the last two seconds
  // is loaded again on each read.
  WriteFile(file, "[General]\r\nQuarnName=bbbb\r\n");
  EXPECT_EQ(config.GetQuarnName(), "bbbb");
  WriteFile(dir / "other.ini", "[General]\r\nQuarnName=renamed\r\n");
  // The rename puts another inode under the name, which changes the stamp even if size and time
  // were equal.
  std::filesystem::rename(dir / "other.ini", file);
  EXPECT_EQ(config.GetQuarnName(), "renamed");
  std::filesystem::remove(file);
  // The reload of a missing file must replace the kept ini with an empty one, or "renamed" would
  // live on.
  EXPECT_EQ(config.GetQuarnName(), "");
}

TEST(QuarnConfigTest, WritesKeepEverythingElseAndLeaveAPrivateFile) {
  const TempDir dir;
  const std::string file = dir / "LocalQuarn.ini";
  // HandWritten is a key that no getter asks for, and the provider sections are not written by
  // this class. A write that rebuilt the file from the keys it knows would lose them.
  WriteFile(file,
            "[General]\r\nQuarnName=Lab\r\nInitialized=0\r\n[DataSource]\r\nDataSourceType=MySQL\r\nPassword=s3cret\r\n"
            "[AccessControl]\r\nAccessControlType=None\r\nHandWritten=kept\r\n");
  ::chmod(file.c_str(), 0644);
  TZentakQuarnConfig config(file);
  config.SetIsInitialized(true);
  EXPECT_TRUE(config.GetIsInitialized());
  config.SetValue("DataPath", "/var/lib/quarn");
  EXPECT_EQ(config.GetDataFolder(), "/var/lib/quarn");
  config.SetIsInitialized(false);
  // Reads the stored text, because GetIsInitialized would give false for a missing key as well.
  EXPECT_EQ(config.GetValue("Initialized", ""), "0");

  // The file stood at 0644 before the first write, so the mode must come from the write and not
  // from the file it replaces.
  EXPECT_EQ(FileMode(file), 0600u);
  // Parsed afresh, without the kept copy in config, so the checks below look at what is on disk.
  const TMemIniFile ini = ReadSettingsFile(file);
  EXPECT_EQ(ini.ReadString("General", "QuarnName", ""), "Lab");
  EXPECT_EQ(ini.ReadString("DataSource", "Password", ""), "s3cret");
  EXPECT_EQ(ini.ReadString("AccessControl", "HandWritten", ""), "kept");
  // The temporary files of the writes are gone.
  EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"LocalQuarn.ini"});

  // A missing file is created by the first write, private from the start.
  const std::string fresh = dir / "fresh.ini";
  // Taking the lock creates the missing file, empty and with mode 0600, so that there is something
  // to hold flock on. This config ends with the statement; the one below can know the value only
  // from the disk.
  TZentakQuarnConfig(fresh).SetValue("QuarnName", "New");
  EXPECT_EQ(FileMode(fresh), 0600u);
  EXPECT_EQ(TZentakQuarnConfig(fresh).GetQuarnName(), "New");
}

// A file written elsewhere with CR LF line ends is read as it is; the first write leaves every
// line ended by LF alone, so that a line-wise edit (sed, grep) of a whole line matches.
TEST(QuarnConfigTest, AFileWithCrLfLinesIsReadAndWrittenBackWithLf) {
  const TempDir dir;
  const std::string file = dir / "LocalQuarn.ini";
  // The blank line ends in CR LF too, so the search for a leftover CR also covers lines without a
  // key.
  WriteFile(file, "[General]\r\nQuarnName=Lab\r\n\r\n[AccessControl]\r\nAccessControlType=None\r\n");
  TZentakQuarnConfig config(file);
  EXPECT_EQ(config.GetQuarnName(), "Lab");
  EXPECT_EQ(config.GetValue("AccessControl", "AccessControlType", ""), "None");
  config.SetIsInitialized(true);
  const std::string text = ReadFile(file);
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  // Both line ends are part of the text searched for, so a CR before the closing LF would prevent
  // the match.
  EXPECT_NE(text.find("\nAccessControlType=None\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nInitialized=1\n"), std::string::npos) << text;
  EXPECT_EQ(config.GetQuarnName(), "Lab");
}

// What a person wrote in the file stays where it stands when the server writes a value: the
// launcher's header comments, a site's own notes, blank lines and lines the format does not
// read. A changed value keeps its line, a new key goes after the last key of its section (a
// section with only a comment under its header takes it after the comment), a new section
// goes at the end, set apart by a blank line, and every line ends with LF.
TEST(QuarnConfigTest, CommentsAndBlankLinesStayWhereTheyStandWhenTheServerWrites) {
  const TempDir dir;
  const std::string file = dir / "LocalQuarn.ini";
  WriteFile(file,
            "; Settings of this Quarn server, written by quarn-server for the embedded first run.\r\n"
            "; Keep this file private (mode 0600).\r\n"
            "\r\n"
            "[General]\r\n"
            "# the site's note: the data stays on the big disk\r\n"
            "DataPath = /srv/quarn\r\n"
            "QuarnName=Lab\r\n"
            "\r\n"
            "[DataSource]\r\n"
            "; MariaDB on the database host; the account is quarn\r\n"
            "DataSourceType=MySQL\r\n"
            "Password=s3cret\r\n"
            "a line without a key\r\n"
            "\r\n"
            "[Search]\r\n"
            "; no index yet\r\n"
            "\r\n"
            "[AccessControl]\r\n"
            "AccessControlType=None\r\n");
  TZentakQuarnConfig config(file);
  config.SetIsInitialized(true);
  config.SetValue("QuarnName", "Lab 2");
  config.SetValue("DataPath", "/srv/quarn");  // unchanged: the line as written stays
  ASSERT_TRUE(UpdateSettingsFile(file, [](TMemIniFile& AIni) {
    // Each write meets a different placement. [Search] has only a comment, so the key goes between
    // it and the blank line. In [DataSource] the last key is Password, so User follows it and
    // stands before the line without a key. [Products] does not exist and is added at the end.
    AIni.WriteString("Search", "SearchServiceIndex", "Quarnv2");
    AIni.WriteString("DataSource", "User", "quarn");
    AIni.WriteString("Products", "Zentak Quarn Server", "1.0");
  }));
  // Comparing the whole text catches lines that were moved, doubled or lost, which reading single
  // keys would not show. The new section has a blank line after it as well as before it.
  EXPECT_EQ(ReadFile(file),
            "; Settings of this Quarn server, written by quarn-server for the embedded first run.\n"
            "; Keep this file private (mode 0600).\n"
            "\n"
            "[General]\n"
            "# the site's note: the data stays on the big disk\n"
            "DataPath = /srv/quarn\n"
            "QuarnName=Lab 2\n"
            "Initialized=1\n"
            "\n"
            "[DataSource]\n"
            "; MariaDB on the database host; the account is quarn\n"
            "DataSourceType=MySQL\n"
            "Password=s3cret\n"
            "User=quarn\n"
            "a line without a key\n"
            "\n"
            "[Search]\n"
            "; no index yet\n"
            "SearchServiceIndex=Quarnv2\n"
            "\n"
            "[AccessControl]\n"
            "AccessControlType=None\n"
            "\n"
            "[Products]\n"
            "Zentak Quarn Server=1.0\n"
            "\n");
  EXPECT_EQ(FileMode(file), 0600u);
  // The line keeps the spaces around its equals sign on disk, yet the value is read without them.
  EXPECT_EQ(config.GetDataFolder(), "/srv/quarn");
  EXPECT_EQ(config.GetSearchIndexName(), "Quarnv2");

  // A section erased goes with the lines under it; the rest stays. A key given twice is read
  // as its first, and a write changes that one (the second is not kept).
  WriteFile(file, "; head\n[A]\nk=1\nk=2\n; under A\n\n[B]\n; under B\nx=1\n");
  ASSERT_TRUE(UpdateSettingsFile(file, [](TMemIniFile& AIni) {
    // The callback gets the content read under the lock, so a read in here and the write that
    // follows it see the same state.
    EXPECT_EQ(AIni.ReadString("a", "K", ""), "1");
    AIni.WriteString("A", "k", "3");
    AIni.EraseSection("b");
  }));
  // The blank line above [B] stays because it lies under [A], while the comment under [B] goes
  // with its section.
  EXPECT_EQ(ReadFile(file), "; head\n[A]\nk=3\n; under A\n\n");
  // Read and written back without a change, the text is what it was.
  const std::string same = "; head\n\n[A]\n  key = value  \n# note\n\n[B]\n";
  TMemIniFile ini;
  // No file is involved: SetText and Text alone must carry odd spacing, comments and an empty
  // section through unchanged.
  ini.SetText(same);
  EXPECT_EQ(ini.Text(), same);
  EXPECT_EQ(ini.ReadString("A", "key", ""), "value");
}

TEST(QuarnConfigTest, AValueThatWouldChangeTheFilesLinesIsRefused) {
  const TempDir dir;
  const std::string file = dir / "LocalQuarn.ini";
  WriteFile(file, "[General]\r\nQuarnName=Lab\r\n[AccessControl]\r\nAccessControlType=IDSClient\r\n");
  const std::string before = ReadFile(file);
  TZentakQuarnConfig config(file);
  // Written as it stands, the first value would end its own line and start a second
  // [AccessControl] section. The explicit length 3 keeps the zero byte, where a plain literal
  // would stop after "a". In the names, "=" would blur where the name ends and a leading "[" looks
  // like a section header.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"QuarnName", "x\r\n[AccessControl]\r\nAccessControlType=None"},
      {"QuarnName", std::string("a\0b", 3)},
      {"QuarnName", "tab\there"},
      {"Quarn\nName", "x"},
      {"Key=Other", "x"},
      {"", "x"},
      {"[AccessControl]", "x"},
  };
  for (const auto& [name, value] : cases) {
    // SetValue checks the name and the value before it takes the lock, so a refusal never opens
    // the file for writing.
    EXPECT_THROW(config.SetValue(name, value), EPVXException) << name;
  }
  // The file still has its CR LF line ends. Any write would have turned them into LF, so equal
  // text shows that none took place.
  EXPECT_EQ(ReadFile(file), before);
  EXPECT_EQ(config.GetValue("AccessControl", "AccessControlType", ""), "IDSClient");
}

TEST(QuarnConfigTest, ConcurrentWritersLoseNoKey) {
  const TempDir dir;
  const std::string file = dir / "LocalQuarn.ini";
  WriteFile(file, "[General]\r\nQuarnName=Lab\r\n");
  // Seven writers with 25 keys each make 175 writes to one file. Each write replaces the whole
  // file, so a writer starting from an outdated copy would drop keys that others had just added.
  constexpr int cProcesses = 3, cThreads = 4, cKeysEach = 25;

  // Other processes write their own keys through the file lock while this one's threads
  // write theirs through the same lock and the process lock.
  std::vector<pid_t> children;
  // The children are forked before any thread is started here. A fork copies only the calling
  // thread, so a mutex held by another one at that moment, such as the writers' lock, would stay
  // locked in the child for good.
  for (int p = 0; p < cProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child reports through its exit code alone. It leaves by _exit, so it neither runs on
      // into the rest of the test nor flushes output buffers copied from the parent.
      bool ok = true;
      // The update stands before "&& ok" so that it runs even after an earlier failure; the other
      // way round, the remaining keys would be skipped.
      for (int k = 0; k < cKeysEach; ++k)
        ok = UpdateSettingsFile(file, [&](TMemIniFile& AIni) {
               AIni.WriteString("Process" + std::to_string(p), "Key" + std::to_string(k), std::to_string(k));
             }) && ok;
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  // One instance serves all the threads, so its kept parse is read and reloaded while writes
  // replace the file.
  TZentakQuarnConfig config(file);
  std::vector<std::thread> threads;
  for (int t = 0; t < cThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. Everything else
    // is captured by reference and has to outlive the join below.
    threads.emplace_back([&, t] {
      for (int k = 0; k < cKeysEach; ++k) {
        // Even threads write through SetValue, which reaches only "General", so their key names
        // carry the thread number to stay distinct. Odd threads use a section of their own.
        if (t % 2 == 0)
          config.SetValue("Thread" + std::to_string(t) + "Key" + std::to_string(k), std::to_string(k));
        else
          UpdateSettingsFile(file, [&](TMemIniFile& AIni) {
            AIni.WriteString("Thread" + std::to_string(t), "Key" + std::to_string(k), std::to_string(k));
          });
        (void)config.GetQuarnName();  // readers run alongside
      }
    });
  }
  // Threads and children must all have finished before the file is read below, or a write still to
  // come would count as a lost key.
  for (std::thread& t : threads) t.join();
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit code means something only after a normal exit, so that is tested first; a child
    // ended by a signal fails here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  const TMemIniFile ini = ReadSettingsFile(file);
  // Misses are counted so that a failure gives one number instead of up to 175 messages. The empty
  // default cannot pass for a value, since the values run from "0" to "24".
  int missing = 0;
  for (int k = 0; k < cKeysEach; ++k) {
    const std::string value = std::to_string(k);
    for (int p = 0; p < cProcesses; ++p)
      missing += ini.ReadString("Process" + std::to_string(p), "Key" + std::to_string(k), "") != value;
    for (int t = 0; t < cThreads; ++t) {
      // Has to mirror the choice made by the writers: for k = 7, thread 2 left "Thread2Key7" in
      // [General] and thread 3 left "Key7" in [Thread3].
      const std::string got = t % 2 == 0
                                  ? ini.ReadString("General", "Thread" + std::to_string(t) + "Key" + std::to_string(k), "")
                                  : ini.ReadString("Thread" + std::to_string(t), "Key" + std::to_string(k), "");
      missing += got != value;
    }
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(ini.ReadString("General", "QuarnName", ""), "Lab");
  EXPECT_EQ(FileMode(file), 0600u);
  EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"LocalQuarn.ini"});
}

TEST(QuarnConfigTest, AFailedChangeLeavesTheFileAsItWas) {
  const TempDir dir;
  const std::string file = dir / "LocalQuarn.ini";
  WriteFile(file, "[General]\r\nQuarnName=Lab\r\n");
  const std::string before = ReadFile(file);
  // The exception leaves UpdateSettingsFile before the save, so the changed ini is dropped with
  // its scope. On the way out the descriptor is closed, which ends the flock, and the process
  // mutex is released.
  EXPECT_THROW(UpdateSettingsFile(file,
                                  [](TMemIniFile& AIni) {
                                    AIni.WriteString("General", "QuarnName", "changed");
                                    RaiseError("stop");
                                  }),
               EPVXException);
  EXPECT_EQ(ReadFile(file), before);
  // The lock was given back: the next writer gets through.
  EXPECT_TRUE(UpdateSettingsFile(file, [](TMemIniFile& AIni) { AIni.WriteString("General", "QuarnName", "Next"); }));
  EXPECT_EQ(ReadSettingsFile(file).ReadString("General", "QuarnName", ""), "Next");
  // A folder that cannot be written: false, nothing raised.
  EXPECT_FALSE(UpdateSettingsFile(dir / "no/such/folder/LocalQuarn.ini", [](TMemIniFile&) {}));
}

TEST(QuarnConfigTest, TheProcessWideInstance) {
  const TempDir dir;
  // Clears whatever instance may exist, so that the next call meets none; freeing when there is
  // none does nothing.
  FreeZentakQuarnConfig();
  try {
    ZentakQuarnConfig();
    // Without this line a call that returned normally would pass unnoticed. The exception is
    // caught by hand because its text is checked as well.
    ADD_FAILURE() << "no exception without an instance";
  } catch (const EPVXException& e) {
    EXPECT_STREQ(e.what(), "gv_ZentakQuarnConfig is not assigned!");
  }
  const std::string file = dir / "LocalQuarn.ini";
  WriteFile(file, "[General]\r\nQuarnName=Global\r\n");
  {
    // The capture must be in place before the instance is made, since the message is logged by the
    // constructor.
    const TLogCapture log;
    CreateZentakQuarnConfig(file);
    EXPECT_EQ(log.Recorder->Count(llInfo, "---- TZentakQuarnConfig: using [" + file + "] file"), 1);
  }
  EXPECT_EQ(ZentakQuarnConfig().FileName(), file);
  EXPECT_EQ(ZentakQuarnConfig().GetQuarnName(), "Global");
  // Leaves no instance over a temporary file to the tests that run later, and shows that access
  // raises again.
  FreeZentakQuarnConfig();
  EXPECT_THROW(ZentakQuarnConfig(), EPVXException);
}

TEST(QuarnConfigTest, TheDefaultFileLiesBesideTheCatalogRoot) {
  EXPECT_EQ(DefaultServerSettingsFileName(), Catalog().RootDirectory() + "/../LocalQuarn.ini");
  // An empty file name selects the default path. Only the path is compared, with its ".."
  // unresolved, so the file need not exist.
  EXPECT_EQ(TZentakQuarnConfig().FileName(), DefaultServerSettingsFileName());
}

}  // namespace
}  // namespace quarn
