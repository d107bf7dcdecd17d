/*
 * Exercises the plug-in classes against real shared libraries: how host and URL choose a plug-in,
 * which library paths and file modes are accepted, and how loading, entering and unloading
 * interact. The fixture gives a test its own root directory and event log, both handed over
 * through environment variables, and tests then write an ini, load a catalog and drive the plug-in
 * through it or directly. What the library did is read back from the log as lines, so the order of
 * startup, entry and shutdown can be compared exactly. The threaded tests park a request inside
 * the library through a shared call record: they wait for Entered, check the state, and must set
 * Release before joining the thread.
 */
#include "server/SystemPlugins.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/SystemCatalog.h"
#include "server/testplugin/QuarnTestPlugin.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::TempDir;

using test_support::WriteFile;

// A private copy of a test library: every test gets a library instance of its own.
std::string CopyLibrary(const std::string& source, const std::string& target, mode_t mode = 0644) {
  // copy_file does not create missing folders, so the target's parent has to exist first.
  fs::create_directories(fs::path(target).parent_path());
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  // The mode is set explicitly because a copied file takes over the source's permissions; chmod is
  // not narrowed by the umask either, so 0666 really ends up writable by others.
  chmod(target.c_str(), mode);
  return target;
}

// Whether the process has the library loaded (asking does not load it).
bool LibraryIsLoaded(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return false;
  // A successful dlopen takes a reference even with RTLD_NOLOAD. Without giving it back, this
  // check itself would keep the library loaded and a later check for unloading would fail.
  dlclose(handle);
  return true;
}

// Polls until the condition holds or ten seconds have passed.
template <class F>
bool WaitFor(F&& condition) {
  for (int i = 0; i < 10000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look, so that a condition that came true during the final sleep still counts.
  return condition();
}

// The record's fields are plain integers shared between the test thread and the thread running the
// library's code, hence the atomic built-ins on both sides of the handshake.
bool Entered(QuarnTestPluginCall& call) { return __atomic_load_n(&call.Entered, __ATOMIC_SEQ_CST) != 0; }
// Lets a call parked inside the library return. A record whose second value starts as 1 is not
// parked at all.
void ReleaseCall(QuarnTestPluginCall& call) { __atomic_store_n(&call.Release, 1, __ATOMIC_SEQ_CST); }

// Shared setup for the tests that need a catalog. The environment and CatalogHost are
// process-wide, so whatever SetUp puts there TearDown has to take away again.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Root = Tmp / "root";
    fs::create_directories(Root);
    // The final 1 overwrites a value inherited from the environment, so a test never works on a
    // root directory configured outside it.
    setenv("QUARN_ROOT_DIRECTORY", Root.c_str(), 1);
    EventLog = Tmp / "events.txt";
    setenv("QUARN_TEST_PLUGIN_LOG", EventLog.c_str(), 1);
    TCatalogHost host;
    host.ServerMode = [] { return rmMaster; };
    // These functions capture the fixture and read Tmp when called, so they must not outlive it.
    host.MachineIniFile = [this] { return Tmp / "etc-Quarn.ini"; };
    host.ProgramFolder = [this] { return Tmp / "program"; };
    CatalogHost = host;
  }
  void TearDown() override {
    unsetenv("QUARN_ROOT_DIRECTORY");
    unsetenv("QUARN_TEST_PLUGIN_LOG");
    // Drops the functions that captured this fixture; left in place, a later call would reach a
    // destroyed object.
    CatalogHost = {};
  }

  // Reads the log afresh on each call. A log that does not exist yet gives an empty list, because
  // getline fails at once on a stream that did not open.
  std::vector<std::string> Events() const {
    std::vector<std::string> lines;
    std::ifstream in(EventLog);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  int CountEvents(const std::string& event) const {
    int n = 0;
    // The comparison of the whole line adds 0 or 1: with the lines startup, entry, entry, counting
    // "entry" gives 2.
    for (const auto& line : Events()) n += line == event;
    return n;
  }

  // A catalog whose ini names one plug-in with the test library copied under the root.
  std::unique_ptr<TCatalog> CatalogWithPlugin(const std::string& library = QUARN_TEST_PLUGIN) {
    // The library is copied and named in the ini but not loaded here; a test calls LoadPlugInXApps
    // for that. The ini holds the relative path, while Library keeps the full one for checks with
    // the loader.
    Library = CopyLibrary(library, Root + "/plugins/test.so");
    WriteFile(Root + "/Quarn.ini",
              "[XAppPlugins]\np=Plug\n[Plug]\nName=Test\nPath=plugins/test.so\nHost=plug.example\n"
              "VirtualFolder=/plug\n");
    auto c = std::make_unique<TCatalog>();
    c->LoadConfigFromIniFile();
    return c;
  }
  // Null for an empty list as well as for several plug-ins, so a non-null result also proves that
  // there is exactly one. The catalog owns the plug-in: the pointer is good only while that
  // catalog lives.
  static TXAppPlugIn* Only(const TCatalog& c) {
    std::vector<TXAppPlugIn*> plugins;
    c.XAppPlugIns.GetPlugins(plugins);
    return plugins.size() == 1 ? plugins[0] : nullptr;
  }

  TempDir Tmp;
  std::string Root;
  std::string EventLog;
  std::string Library;
};

// ---------------------------------------------------------------------------------------
// Choosing the plug-in of a request.

TEST_F(PluginTest, MatchingByHostAndByVirtualFolder) {
  // A and B name the same host in different case. The first one added keeps the host, so B can be
  // reached by its folder alone.
  WriteFile(Root + "/Quarn.ini",
            "[XAppPlugins]\n"
            "a=PlugA\nb=PlugB\nc=PlugC\nd=PlugD\ne=PlugE\n"
            "[PlugA]\nName=A\nPath=/opt/a.so\nHost=quarn2\n"
            "[PlugB]\nName=B\nPath=/opt/b.so\nHost=QUARN2\nVirtualFolder=/reports\n"
            "[PlugC]\nName=C\nPath=/opt/c.so\nVirtualFolder=tools/\n"
            "[PlugD]\nName=D\nPath=/opt/d.so\nHost=[::1]\n"
            "[PlugE]\nName=E\nPath=/opt/e.so\n");  // neither host nor folder: skipped
  TCatalog c;
  c.LoadConfigFromIniFile();
  ASSERT_TRUE(c.HasPlugins);
  EXPECT_EQ(c.XAppPlugIns.Count(), 4);
  struct Case {
    std::string host;
    std::string url;
    std::string plugin;
  };
  // An empty plug-in name means that none is chosen. For "/reports/x?y=1" the folder text is
  // followed by "/", so B matches; in "/reportsx" it is followed by "x", which makes it a
  // different folder.
  const std::vector<Case> cases = {
      {"QUARN2:8080", "/anything", "A"},     // host without port, any case
      {"quarn2", "/reports", "A"},           // the host decides before any folder
      {"other", "/reports", "B"},            // the second plug-in of a host by its folder
      {"other", "/reports/x?y=1", "B"},
      {"other", "/REPORTS?y=1", "B"},
      {"other", "reports", "B"},             // without the leading "/"
      {"other", "/reportsx", ""},            // not the folder
      {"other", "/report", ""},
      {"other", "/tools/run", "C"},          // a folder written with a trailing "/"
      {"other", "/toolsx", ""},
      {"[::1]:8080", "/x", "D"},             // an IPv6 host keeps its brackets
      {"[::1]", "/x", "D"},
      {"", "/", ""},
      {"other:80", "/", ""},
  };
  for (const auto& tc : cases) {
    TXAppPlugIn* p = c.GetPluginXApp(tc.host, tc.url);
    EXPECT_EQ(p ? p->Name() : std::string(), tc.plugin) << tc.host << " " << tc.url;
    // Entering gives the same choice; nothing is loaded, so nothing is entered.
    TXAppPlugInUse use = c.AcquirePluginXApp(tc.host, tc.url);
    EXPECT_EQ(use.Plugin(), p) << tc.host << " " << tc.url;
    EXPECT_FALSE(use.Entered());
    EXPECT_EQ(use.EntryProc(), nullptr);
  }
}

TEST_F(PluginTest, WithoutPluginsInTheIniNoRequestIsHandedOver) {
  TCatalog c;
  // A list filled by hand does not count: only the ini switches plug-ins on.
  c.XAppPlugIns.Add(std::make_unique<TXAppPlugIn>("A", "/opt/a.so", "quarn2", "/reports"));
  EXPECT_FALSE(c.HasPlugins);
  EXPECT_EQ(c.GetPluginXApp("quarn2", "/reports"), nullptr);
  // The conversion to bool tells whether a plug-in was chosen, not whether it was entered, so this
  // shows that the catalog offered none at all.
  EXPECT_FALSE(c.AcquirePluginXApp("quarn2", "/reports"));
  // The list points to a section that the ini does not contain, so no plug-in comes of it and the
  // switch stays off.
  WriteFile(Root + "/Quarn.ini", "[XAppPlugins]\nx=Missing\n");
  TCatalog d;
  d.LoadConfigFromIniFile();
  EXPECT_FALSE(d.HasPlugins);
  EXPECT_EQ(d.GetPluginXApp("quarn2", "/reports"), nullptr);
}

TEST(PluginHost, PortIsDropped) {
  struct Case {
    std::string host;
    std::string name;
  };
  // Colons inside brackets belong to the address: "[::1]:443" loses just ":443". A bracket that is
  // never closed leaves the text as it is, and ":80" leaves an empty name.
  const std::vector<Case> cases = {
      {"quarn2:8080", "quarn2"}, {"quarn2", "quarn2"}, {"[::1]:443", "[::1]"}, {"[::1]", "[::1]"},
      {"", ""},                  {":80", ""},          {"[broken", "[broken"},
  };
  for (const auto& tc : cases) EXPECT_EQ(HostNameWithoutPort(tc.host), tc.name) << tc.host;
}

// ---------------------------------------------------------------------------------------
// Library paths: from the ini only, under the root unless absolute.

TEST_F(PluginTest, LibraryPathsStayUnderTheRootOrAreAbsolute) {
  struct Case {
    std::string path;
    std::string library;  // empty: the plug-in is skipped
  };
  // Dots are resolved before the path is judged. "plugins/../../outside.so" climbs from plugins to
  // the root and then one level above it, so it is refused, while "./plugins/../plugins/b.so" ends
  // up inside. "." is the root itself and names no library. Absolute paths are resolved too but
  // are not tied to the root.
  const std::vector<Case> cases = {
      {"plugins/a.so", Root + "/plugins/a.so"},
      {"./plugins/../plugins/b.so", Root + "/plugins/b.so"},
      {"plugins\\win.so", Root + "/plugins/win.so"},
      {"  plugins/trim.so  ", Root + "/plugins/trim.so"},
      {"/opt/q/a.so", "/opt/q/a.so"},
      {"/opt/q/../r/a.so", "/opt/r/a.so"},
      {"../outside.so", ""},
      {"plugins/../../outside.so", ""},
      {"plugins/../..", ""},
      {".", ""},
  };
  for (const auto& tc : cases) {
    // The path is tried twice: directly on a fresh catalog, then through an ini. The second pass
    // shows that a refused path drops the whole plug-in instead of leaving one with an empty
    // address.
    EXPECT_EQ(TCatalog().ResolvePluginPath(tc.path), tc.library) << tc.path;
    WriteFile(Root + "/Quarn.ini", "[XAppPlugins]\np=Plug\n[Plug]\nName=P\nPath=" + tc.path + "\nHost=h\n");
    TCatalog c;
    c.LoadConfigFromIniFile();
    TXAppPlugIn* plugin = Only(c);
    if (tc.library.empty()) {
      EXPECT_EQ(plugin, nullptr) << tc.path;
      EXPECT_FALSE(c.HasPlugins) << tc.path;
    } else {
      ASSERT_NE(plugin, nullptr) << tc.path;
      EXPECT_EQ(plugin->Addr(), tc.library);
    }
  }
}

TEST_F(PluginTest, LibrariesOthersCanReplaceAreNotLoaded) {
  struct Case {
    std::string name;
    mode_t fileMode;
    mode_t folderMode;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"plain", 0644, 0755, true},
      {"file-writable", 0666, 0755, false},
      {"folder-writable", 0644, 0777, false},
      {"sticky-folder", 0644, 01777, true},  // like /tmp: others cannot replace the file
  };
  for (const auto& tc : cases) {
    // A folder per case keeps one case's modes from affecting the next and gives the loader a
    // separate file each time.
    std::string folder = Tmp / tc.name;
    std::string library = CopyLibrary(QUARN_TEST_PLUGIN, folder + "/lib.so", tc.fileMode);
    // Done after the copy, since CopyLibrary is what creates the folder.
    chmod(folder.c_str(), tc.folderMode);
    TXAppPlugIn plugin("P", library, "h", "");
    plugin.StartUp();
    EXPECT_EQ(plugin.DLLHandle() != nullptr, tc.loads) << tc.name;
    EXPECT_EQ(LibraryIsLoaded(library), tc.loads) << tc.name;
    // Holds for the refused libraries too: ShutDown also returns true when nothing was loaded.
    EXPECT_TRUE(plugin.ShutDown(1s));
    EXPECT_FALSE(LibraryIsLoaded(library)) << tc.name;
  }
  // A relative name never reaches the loader's search path.
  CopyLibrary(QUARN_TEST_PLUGIN, Tmp / "rel/lib.so");
  TXAppPlugIn relative("R", "rel/lib.so", "h", "");
  relative.StartUp();
  EXPECT_EQ(relative.DLLHandle(), nullptr);
  // A missing file: nothing happens.
  TXAppPlugIn missing("M", Tmp / "missing.so", "h", "");
  missing.StartUp();
  EXPECT_EQ(missing.DLLHandle(), nullptr);
  // Only the two libraries that were loaded ran any code.
  EXPECT_EQ(Events(), (std::vector<std::string>{"startup", "shutdown", "startup", "shutdown"}));
}

// ---------------------------------------------------------------------------------------
// Loading, handing over, unloading.

TEST_F(PluginTest, StartsServesAndStops) {
  auto c = CatalogWithPlugin();
  TXAppPlugIn* plugin = Only(*c);
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->Addr(), Library);
  c->LoadPlugInXApps();
  ASSERT_NE(plugin->DLLHandle(), nullptr);
  EXPECT_NE(plugin->EntryProc(), nullptr);
  EXPECT_NE(plugin->PluginConfProc(), nullptr);
  EXPECT_NE(plugin->ShutdownProc(), nullptr);
  EXPECT_TRUE(LibraryIsLoaded(Library));
  EXPECT_EQ(Events(), (std::vector<std::string>{"startup"}));
  c->LoadPlugInXApps();  // loaded already: not again
  EXPECT_EQ(CountEvents("startup"), 1);

  // Not entered yet, released in advance, and 7 as the value to return: the call passes straight
  // through the library.
  QuarnTestPluginCall call{0, 1, 7};
  uint32_t result = 0;
  ASSERT_TRUE(plugin->CallEntryProc(&call, result));
  EXPECT_EQ(result, 7u);
  EXPECT_EQ(plugin->InsideCount(), 0);

  // Handing over through the catalog, by folder and by host.
  for (const auto& [host, url] : std::vector<std::pair<std::string, std::string>>{{"x", "/plug/a"},
                                                                                   {"PLUG.example:81", "/"}}) {
    // Host "x" belongs to no plug-in, so "/plug/a" is matched by the folder; "PLUG.example:81"
    // matches by host once port and case are ignored.
    TXAppPlugInUse use = c->AcquirePluginXApp(host, url);
    ASSERT_EQ(use.Plugin(), plugin) << host << url;
    ASSERT_TRUE(use.Entered());
    EXPECT_EQ(plugin->InsideCount(), 1);
    // The entry point is kept as an untyped pointer, so this signature must agree with the
    // library's function. The pointer may be called because the use is still held.
    auto entry = reinterpret_cast<uint32_t (*)(void*)>(use.EntryProc());
    ASSERT_NE(entry, nullptr);
    QuarnTestPluginCall second{0, 1, 9};
    EXPECT_EQ(entry(&second), 9u);
    // Released early so that the count can be checked. The destructor calls Release again at the
    // end of the round, and that second call must not leave the plug-in twice.
    use.Release();
    EXPECT_EQ(plugin->InsideCount(), 0);
  }

  // Unloading takes away the library but keeps the plug-in object in the catalog, so the pointer
  // stays valid for the checks below.
  c->UnloadPlugInXApps();
  EXPECT_EQ(plugin->DLLHandle(), nullptr);
  EXPECT_EQ(plugin->EntryProc(), nullptr);
  EXPECT_EQ(plugin->ShutdownProc(), nullptr);
  EXPECT_FALSE(LibraryIsLoaded(Library));
  // Three entries: one from CallEntryProc and two from the loop.
  EXPECT_EQ(Events(), (std::vector<std::string>{"startup", "entry", "entry", "entry", "shutdown"}));
  EXPECT_FALSE(plugin->CallEntryProc(&call, result));
  // The plug-in is still found by its folder, but with no library loaded it cannot be entered.
  EXPECT_FALSE(c->AcquirePluginXApp("x", "/plug").Entered());

  // It can be started again.
  c->LoadPlugInXApps();
  EXPECT_TRUE(LibraryIsLoaded(Library));
  c->UnloadPlugInXApps();
  EXPECT_EQ(CountEvents("shutdown"), 2);
}

TEST_F(PluginTest, LibraryWithoutStartupProcStillServes) {
  auto c = CatalogWithPlugin(QUARN_TEST_PLUGIN_NO_STARTUP_FILE);
  TXAppPlugIn* plugin = Only(*c);
  ASSERT_NE(plugin, nullptr);
  c->LoadPlugInXApps();
  ASSERT_NE(plugin->DLLHandle(), nullptr);
  QuarnTestPluginCall call{0, 1, 3};
  uint32_t result = 0;
  ASSERT_TRUE(plugin->CallEntryProc(&call, result));
  EXPECT_EQ(result, 3u);
  c->UnloadPlugInXApps();
  // No startup line, yet the shutdown entry point still runs: a missing StartupProc does not
  // affect the others.
  EXPECT_EQ(Events(), (std::vector<std::string>{"entry", "shutdown"}));
}

TEST_F(PluginTest, UsesCountRequestsInside) {
  auto c = CatalogWithPlugin();
  TXAppPlugIn* plugin = Only(*c);
  ASSERT_NE(plugin, nullptr);
  EXPECT_FALSE(plugin->TryEnter());  // not loaded
  c->LoadPlugInXApps();

  constexpr int cRequests = 6;
  // The zero in the middle parks each call inside the library. The vector gets its full size here
  // and never grows, so the threads may keep pointers into it.
  std::vector<QuarnTestPluginCall> calls(cRequests, QuarnTestPluginCall{0, 0, 1});
  std::vector<std::thread> threads;
  std::atomic<int> handed{0};
  for (int i = 0; i < cRequests; ++i) {
    // The index is captured by value; by reference, a thread could see the loop's later value and
    // use another thread's record.
    threads.emplace_back([&, i] {
      uint32_t result = 0;
      if (plugin->CallEntryProc(&calls[i], result) && result == 1) ++handed;
    });
  }
  // The count is exact only once all six calls are inside; checked earlier, it could still be
  // lower.
  ASSERT_TRUE(WaitFor([&] {
    for (auto& call : calls)
      if (!Entered(call)) return false;
    return true;
  }));
  EXPECT_EQ(plugin->InsideCount(), cRequests);

  {
    TXAppPlugInUse use(plugin);
    EXPECT_TRUE(use.Entered());
    EXPECT_EQ(plugin->InsideCount(), cRequests + 1);
    TXAppPlugInUse moved(std::move(use));
    // The moved-from use must report that it is outside. Otherwise both objects would leave on
    // destruction and the count would drop by two for a single entry.
    EXPECT_FALSE(use.Entered());
    EXPECT_TRUE(moved.Entered());
    EXPECT_EQ(plugin->InsideCount(), cRequests + 1);
    TXAppPlugInUse assigned;
    assigned = std::move(moved);
    EXPECT_EQ(plugin->InsideCount(), cRequests + 1);
  }
  // Three use objects have been destroyed, but they shared one entry, so the count goes from 7
  // back to 6.
  EXPECT_EQ(plugin->InsideCount(), cRequests);

  // Has to come before the joins: a parked call returns only after its release, so joining first
  // would wait forever.
  for (auto& call : calls) ReleaseCall(call);
  for (auto& t : threads) t.join();
  EXPECT_EQ(handed.load(), cRequests);
  EXPECT_EQ(plugin->InsideCount(), 0);
  EXPECT_TRUE(plugin->ShutDown(1s));
}

TEST_F(PluginTest, NeverUnloadedWhileARequestIsInside) {
  auto c = CatalogWithPlugin();
  TXAppPlugIn* plugin = Only(*c);
  ASSERT_NE(plugin, nullptr);
  c->LoadPlugInXApps();

  QuarnTestPluginCall call{0, 0, 5};
  uint32_t result = 0;
  // Plain variables written by the request thread; they are read only after the join, which orders
  // the accesses.
  bool handed = false;
  std::thread request([&] { handed = plugin->CallEntryProc(&call, result); });
  // Without this wait ShutDown could run before the request has entered, find nobody inside and
  // unload at once.
  ASSERT_TRUE(WaitFor([&] { return Entered(call); }));

  // The wait runs out while the request is inside: nothing is unloaded, no one else enters.
  EXPECT_FALSE(plugin->ShutDown(50ms));
  EXPECT_TRUE(LibraryIsLoaded(Library));
  EXPECT_NE(plugin->DLLHandle(), nullptr);
  EXPECT_EQ(CountEvents("shutdown"), 0);
  EXPECT_EQ(plugin->InsideCount(), 1);
  EXPECT_FALSE(plugin->TryEnter());
  // A stopping plug-in is still chosen but not entered, so a caller can tell it from having no
  // plug-in for the address.
  TXAppPlugInUse late = c->AcquirePluginXApp("plug.example", "/");
  EXPECT_EQ(late.Plugin(), plugin);
  EXPECT_FALSE(late.Entered());
  uint32_t lateResult = 0;
  // The parked call's record can be passed again because a refused call never reaches the library.
  EXPECT_FALSE(plugin->CallEntryProc(&call, lateResult));
  EXPECT_FALSE(plugin->ShutDown(10ms));  // still waiting for the same request
  plugin->StartUp();                     // no restart while the unload is pending
  EXPECT_EQ(CountEvents("startup"), 1);
  EXPECT_FALSE(plugin->WaitUntilNoneInside(10ms));

  // The last request to leave unloads the library.
  ReleaseCall(call);
  // The last request unloads the library on its own thread as it leaves, so after this join the
  // unload is complete.
  request.join();
  EXPECT_TRUE(handed);
  EXPECT_EQ(result, 5u);
  EXPECT_TRUE(plugin->WaitUntilNoneInside(10s));
  EXPECT_EQ(plugin->InsideCount(), 0);
  EXPECT_EQ(plugin->DLLHandle(), nullptr);
  EXPECT_FALSE(LibraryIsLoaded(Library));
  // A single startup and a single entry: the refused calls and the StartUp during the pending
  // unload left no trace.
  EXPECT_EQ(Events(), (std::vector<std::string>{"startup", "entry", "shutdown"}));
}

TEST_F(PluginTest, ShutDownWaitsForRequestsThatLeaveInTime) {
  auto c = CatalogWithPlugin();
  TXAppPlugIn* plugin = Only(*c);
  ASSERT_NE(plugin, nullptr);
  c->LoadPlugInXApps();

  QuarnTestPluginCall call{0, 0, 1};
  std::thread request([&] {
    uint32_t result = 0;
    plugin->CallEntryProc(&call, result);
  });
  ASSERT_TRUE(WaitFor([&] { return Entered(call); }));
  std::atomic<bool> unloaded{false};
  // ShutDown blocks while the request is inside, and this thread is the one that releases the
  // request, so the stop needs a thread of its own.
  std::thread stopper([&] { unloaded = plugin->ShutDown(10s); });
  // Once the stop has begun, no request enters; the one inside may still finish.
  ASSERT_TRUE(WaitFor([&] {
    // While TryEnter succeeds, the stop has not begun. The probe must leave again at once, or it
    // would itself be a request inside and hold up the unload.
    if (!plugin->TryEnter()) return true;
    plugin->Leave();
    return false;
  }));
  EXPECT_TRUE(LibraryIsLoaded(Library));
  // Released only after the stop is known to have begun, so ShutDown really had a request to wait
  // for.
  ReleaseCall(call);
  request.join();
  stopper.join();
  // True because the request left within the ten seconds, so the library was already unloaded when
  // ShutDown returned.
  EXPECT_TRUE(unloaded.load());
  EXPECT_FALSE(LibraryIsLoaded(Library));
  EXPECT_EQ(Events(), (std::vector<std::string>{"startup", "entry", "shutdown"}));
}

}  // namespace
}  // namespace quarn
