// The registries of handlers and commands, the global configuration and the settings path.
#include "domain/zen_Manager.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/SystemExceptions.h"
#include "data/API_Objects.h"
#include "domain/API_RequestHandlers.h"
#include "server/SystemCatalog.h"
#include "tests/support/ThrownMessage.h"

namespace quarn {
namespace {

using test_support::ThrownMessage;

// Claims ZEN_Folder with the full action set. FolderHandlerB derives from it, so the tests can
// check both inheritance and replacement under one API class.
class FolderHandlerA : public ZEN_ShareableObjectRequestHandler {
  ZEN_REQUEST_HANDLER(FolderHandlerA, ZEN_ShareableObjectRequestHandler)
 public:
  static TZEN_Class GetAPIClass() { return ZEN_Folder::Descriptor(); }
  static TActionKindSet ValidAPIActions() { return cAllDataActions; }
};

// Replaces FolderHandlerA when registered after it.
class FolderHandlerB : public FolderHandlerA {
  // Declares neither GetAPIClass nor ValidAPIActions, so both come from FolderHandlerA. That gives
  // it the same registry key, ZEN_Folder, which is what makes the later registration a
  // replacement.
  ZEN_REQUEST_HANDLER(FolderHandlerB, FolderHandlerA)
};

class ItemHandler : public ZEN_ShareableObjectRequestHandler {
  ZEN_REQUEST_HANDLER(ItemHandler, ZEN_ShareableObjectRequestHandler)
 public:
  static TZEN_Class GetAPIClass() { return ZEN_Item::Descriptor(); }
  static TActionKindSet ValidAPIActions() { return {eAction_Get}; }
};

// Leaves out ValidAPIActions on purpose: the action set must then fall back to the base handler's.
class LanguageHandler : public ZEN_ObjectRequestHandler {
  ZEN_REQUEST_HANDLER(LanguageHandler, ZEN_ObjectRequestHandler)
 public:
  static TZEN_Class GetAPIClass() { return ZEN_Language::Descriptor(); }
};

TEST(RequestHandlerClasses, ClassOperationsFollowTheMostDerivedClass) {
  TZEN_RequestHandlerClass a = FolderHandlerA::ClassInfo();
  TZEN_RequestHandlerClass b = FolderHandlerB::ClassInfo();
  EXPECT_EQ(a->ClassName(), "FolderHandlerA");
  EXPECT_EQ(b->ClassName(), "FolderHandlerB");
  EXPECT_EQ(b->GetAPIClass(), ZEN_Folder::Descriptor());  // inherited
  // The set reads as a bit mask: eAction_Get alone gives 1, and all data actions fill the low four
  // bits, 1 + 2 + 4 + 8 = 15.
  EXPECT_EQ(b->ValidAPIActions().AsByte(), 15);
  EXPECT_EQ(ItemHandler::ClassInfo()->ValidAPIActions().AsByte(), 1);
  EXPECT_EQ(LanguageHandler::ClassInfo()->ValidAPIActions().AsByte(), 0);  // the base's empty set
  EXPECT_TRUE(b->InheritsFrom(a));
  EXPECT_TRUE(b->InheritsFrom(ZEN_ObjectRequestHandler::ClassInfo()));
  EXPECT_FALSE(a->InheritsFrom(b));
  // The other tests compare handlers by this pointer, so repeated ClassInfo calls must return the
  // same one.
  EXPECT_EQ(FolderHandlerB::ClassInfo(), b);  // one class reference per class
  EXPECT_EQ(ZEN_ObjectRequestHandler::ClassInfo()->GetAPIClass(), ZEN_Object::Descriptor());
}

TEST(RequestHandlerManager, LaterRegistrationsReplaceAndLookupsIgnoreCase) {
  TRequestHandlerManager handlers;
  handlers.AddRequestHandler(FolderHandlerA::ClassInfo());
  handlers.AddRequestHandler(ItemHandler::ClassInfo());
  // Shares the key ZEN_Folder with the first registration, so three calls leave two entries.
  handlers.AddRequestHandler(FolderHandlerB::ClassInfo());
  ASSERT_EQ(handlers.Count(), 2);
  // Positions follow the sorted API class names.
  EXPECT_EQ(handlers.GetRequestHandler(0), FolderHandlerB::ClassInfo());
  EXPECT_EQ(handlers.GetRequestHandler(1), ItemHandler::ClassInfo());
  // With two entries the valid positions are 0 and 1; the checks take the first bad value on
  // either side.
  EXPECT_EQ(ThrownMessage([&] { handlers.GetRequestHandler(2); }), "List index out of bounds (2)");
  EXPECT_EQ(ThrownMessage([&] { handlers.GetRequestHandler(-1); }), "List index out of bounds (-1)");
  EXPECT_EQ(handlers.GetRequestHandlerByClass(ZEN_Folder::Descriptor()), FolderHandlerB::ClassInfo());
  EXPECT_EQ(handlers.GetRequestHandlerByClassName("zen_item"), ItemHandler::ClassInfo());
  // This local registry never received LanguageHandler, so the class exists but its name has no
  // entry.
  EXPECT_EQ(ThrownMessage([&] { handlers.GetRequestHandlerByClassName("ZEN_Language"); }),
            "Request handler for class ZEN_Language not found");

  struct Case {
    std::string Command;
    TZEN_RequestHandlerClass Expected;  // nullptr: unknown
  };
  // The action prefix matches in any case ("deleteZEN_Items", "UPDATEZEN_Items"), but the plural
  // class name must match exactly, so "AddZEN_folders" is unknown. A prefix with no class, a
  // singular name and an empty command are unknown too.
  const std::vector<Case> cases = {
      {"GetZEN_Folders", FolderHandlerB::ClassInfo()}, {"ZEN_Folders", FolderHandlerB::ClassInfo()},
      {"deleteZEN_Items", ItemHandler::ClassInfo()},   {"UPDATEZEN_Items", ItemHandler::ClassInfo()},
      {"AddZEN_folders", nullptr},                     {"Get", nullptr},
      {"ZEN_Folder", nullptr},                         {"", nullptr},
  };
  for (const Case& c : cases) {
    if (c.Expected) {
      EXPECT_EQ(handlers.GetRequestHandlerByCommand(c.Command), c.Expected) << c.Command;
    } else {
      // The message quotes the command just as it was passed in, even when it is empty.
      EXPECT_EQ(ThrownMessage([&] { handlers.GetRequestHandlerByCommand(c.Command); }),
                "Unknown command \"" + c.Command + "\".");
    }
  }
}

TEST(CommandManager, CommandsAndTheirParameters) {
  TCommandManager commands;
  commands.AddCommandAndParameter("", "ignored");
  commands.AddCommandAndParameter("ReleaseItemRevision", "ItemRevisionGUID");
  // Differs from the previous name only in case, so the parameter joins that command's list
  // instead of starting a new one.
  commands.AddCommandAndParameter("releaseitemrevision", "Comment");
  // An empty parameter still registers the command. Its list is present but empty, unlike the
  // nullptr returned for an unknown name.
  commands.AddCommandAndParameter("ZEN_Folder", "");
  EXPECT_EQ(commands.Count(), 2);
  const TStringList* params = commands.GetCommandParamList("RELEASEITEMREVISION");
  ASSERT_NE(params, nullptr);
  // Parameters keep the order in which they were added, and Text ends each one with CR LF, the
  // last included.
  EXPECT_EQ(params->Text(), "ItemRevisionGUID\r\nComment\r\n");
  ASSERT_NE(commands.GetCommandParamList("ZEN_Folder"), nullptr);
  EXPECT_EQ(commands.GetCommandParamList("ZEN_Folder")->Count(), 0);
  EXPECT_EQ(commands.GetCommandParamList("Unknown"), nullptr);
  commands.Clear();
  EXPECT_EQ(commands.Count(), 0);
}

// Works on the process-wide object, so the default names hold only if nothing run earlier in this
// process has changed them.
TEST(GlobalConfig, NamesManagersAndTheSettingsPath) {
  TGlobalConfig& config = GlobalConfig();
  EXPECT_EQ(&config, &GlobalConfig());
  EXPECT_EQ(config.ConfigFileName, "Config.ini");
  EXPECT_EQ(config.ConfigSourceType, cstLocal);
  EXPECT_EQ(config.CloudSection, "SoapServer");
  EXPECT_EQ(config.FileStorageSection, "FileStorage");
  EXPECT_EQ(config.DataSourceSection, "DataSource");
  EXPECT_EQ(config.AccessControlSection, "AccessControl");
  EXPECT_EQ(config.CloudServiceName, "UnknownService");

  const std::shared_ptr<TConnectionManager> plain = GetConnectionManager();
  ASSERT_NE(plain, nullptr);
  EXPECT_STREQ(plain->ClassName(), "TConnectionManager");
  config.SetConnectionManager(nullptr);
  EXPECT_EQ(GetConnectionManager(), plain);

  // After start-up the name points beside the catalog root; "\" reads as "/".
  config.ConfigFileName = "..\\LocalQuarn.ini";
  // The root, "/" and "../LocalQuarn.ini" are simply joined; the ".." stays in the path
  // unresolved.
  EXPECT_EQ(plain->GetConfigPath(), Catalog().RootDirectory() + "/../LocalQuarn.ini");
  config.ConfigFileName = "/srv/quarn/LocalQuarn.ini";
  EXPECT_EQ(plain->GetConfigPath(), "/srv/quarn/LocalQuarn.ini");
  // Puts the default back for later tests. The checks since the first change are EXPECTs, which
  // don't leave the test on failure, so this line is still reached.
  config.ConfigFileName = std::string(cLocalConfigFileName);
}

// The handlers must be in the global registry before RegisterAllRequestCommands runs, as it is
// expected to add a command named after each one's API class. Nothing is cleared afterwards, so
// these entries remain for the rest of the process.
TEST(RequestCommands, EveryRegisteredHandlerRegistersItsClass) {
  GetRequestHandlerManager().AddRequestHandler(FolderHandlerA::ClassInfo());
  GetRequestHandlerManager().AddRequestHandler(LanguageHandler::ClassInfo());
  RegisterAllRequestCommands();
  for (const char* name : {"ZEN_Folder", "ZEN_Language"}) {
    const TStringList* params = GetCommandManager().GetCommandParamList(name);
    ASSERT_NE(params, nullptr) << name;
    EXPECT_EQ(params->Count(), 0);
  }
  // The free function uses the global registry, and its failure text starts with "Exception - ",
  // which the manager's own lookup doesn't add.
  EXPECT_EQ(GetRequestHandlerByClass(ZEN_Language::Descriptor()), LanguageHandler::ClassInfo());
  // The server's start registered no handler of facets.
  EXPECT_EQ(ThrownMessage([] { GetRequestHandlerByClass(ZEN_Facet::Descriptor()); }),
            "Exception - Request handler for class ZEN_Facet not found");
}

}  // namespace
}  // namespace quarn
