// The registries that the product's start fills (the program's main calls RegisterProduct,
// as the hosts' start does): every one holds its kinds, adapters, handlers, commands and
// stubs after that one start, before the API's own start (InitializeSoapServer) has run;
// and the libraries' registrations called again register nothing twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "api/WebMethodsRegistration.h"
#include "data/API_ObjectAdapters.h"
#include "domain/DefaultRequestHandlers.h"
#include "domain/DomainRegistration.h"
#include "domain/zen_AccessControl.h"
#include "domain/zen_FileStorage.h"
#include "domain/zen_Manager.h"
#include "domain/zen_Requests.h"
#include "hosts/ProductStart.h"
#include "server/SystemWebMethod.h"

namespace quarn {
namespace {

// What one registry holds: its entries in its own order, each a name (with what it is
// registered to, where a name may be registered to one of several).
using TEntries = std::vector<std::string>;

TEntries AdapterEntries() {
  TEntries entries;
  const TObjectAdapterManager& adapters = GetAdapterManager();
  for (int i = 0; i < adapters.Count(); ++i) entries.push_back(adapters.GetAdapter(i)->GetAPIClass()->ClassName());
  return entries;
}

TEntries HandlerEntries() {
  TEntries entries;
  const TRequestHandlerManager& handlers = GetRequestHandlerManager();
  for (int i = 0; i < handlers.Count(); ++i) {
    TZEN_RequestHandlerClass handler = handlers.GetRequestHandler(i);
    entries.push_back(handler->GetAPIClass()->ClassName() + "=" + handler->ClassName());
  }
  return entries;
}

// The command names, each with the number of its parameters.
TEntries CommandEntries() {
  TEntries entries;
  std::vector<std::string> names;
  for (const std::string& entry : HandlerEntries()) names.push_back(entry.substr(0, entry.find('=')));
  names.insert(names.end(), {"ZEN_ItemRevisionRelease", "ZEN_Image"});
  for (const std::string& name : names)
    if (const TStringList* parameters = GetCommandManager().GetCommandParamList(name))
      entries.push_back(name + "(" + std::to_string(parameters->Count()) + ")");
  return entries;
}

TEntries StubEntries() {
  TEntries entries;
  for (int i = 0; i < StubManager().Count(); ++i) entries.push_back(StubManager().UnitStub(i)->Name());
  return entries;
}

bool Holds(const TEntries& AEntries, const std::string& AEntry) {
  return std::find(AEntries.begin(), AEntries.end(), AEntry) != AEntries.end();
}

struct TRegistryCase {
  const char* Registry;
  std::function<TEntries()> Entries;
  // How many entries, and some that must be there.
  size_t Count;
  std::vector<std::string> Holding;
};

// The registries as the API's start found them when it still filled them itself.
const std::vector<TRegistryCase>& Registries() {
  static const std::vector<TRegistryCase> cases = {
      {"object adapters", &AdapterEntries, 34, {"ZEN_Quarn", "ZEN_Component", "ZEN_AsyncScriptTask"}},
      // 33 default handlers, 20 of them replaced by extended ones, and the item information's.
      {"request handlers",
       &HandlerEntries,
       34,
       {"ZEN_Quarn=ZEN_QuarnRequestHandlerExt", "ZEN_Language=ZEN_LanguageRequestHandler",
        "ZEN_ItemInfo=ZEN_ItemInfoRequestHandlerEx", "ZEN_Item=ZEN_ItemRequestHandlerExt"}},
      // One per handler's API class, and the two additional ones, all without parameters.
      {"commands", &CommandEntries, 36, {"ZEN_Quarn(0)", "ZEN_ItemRevisionRelease(0)", "ZEN_Image(0)"}},
      {"access-control kinds", &RegisteredAccessControlTypes, 2, {"None", "IDSClient"}},
      {"file-storage kinds", &RegisteredFileStorageTypes, 2, {"FileSystem", "S3"}},
      {"web-method stubs", &StubEntries, 0, {"_API_AdditionalWebMethods", "_API_WebMethods", "_SystemLinqObjects"}},
  };
  return cases;
}

TEST(Registrations, TheProductsStartFillsEveryRegistry) {
  for (const TRegistryCase& c : Registries()) {
    SCOPED_TRACE(c.Registry);
    const TEntries entries = c.Entries();
    if (c.Count) {
      EXPECT_EQ(entries.size(), c.Count) << ::testing::PrintToString(entries);
    }
    for (const std::string& entry : c.Holding) EXPECT_TRUE(Holds(entries, entry)) << entry;
    // No name twice.
    TEntries sorted = entries;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << ::testing::PrintToString(entries);
  }
}

// A second start registers nothing: the registries hold what they held, and a handler put in
// place of the start's after the start stays.
TEST(Registrations, ASecondStartRegistersNothingAgain) {
  std::vector<TEntries> before;
  for (const TRegistryCase& c : Registries()) before.push_back(c.Entries());

  // The handler registry replaces a name registered again: the start's handler of the
  // server record gives way to the default one, which a registration made again would
  // replace back.
  TRequestHandlerManager& handlers = GetRequestHandlerManager();
  TZEN_RequestHandlerClass startHandler = handlers.GetRequestHandlerByClass(ZEN_Quarn::Descriptor());
  handlers.AddRequestHandler(ZEN_QuarnRequestHandler::ClassInfo());
  // The product's start again, and the registrations of the libraries that fill the request
  // layer's registries.
  RegisterProduct();
  RegisterDomainHandlers();
  RegisterWebMethods();
  EXPECT_EQ(handlers.GetRequestHandlerByClass(ZEN_Quarn::Descriptor()), ZEN_QuarnRequestHandler::ClassInfo());
  handlers.AddRequestHandler(startHandler);

  for (size_t i = 0; i < Registries().size(); ++i) {
    SCOPED_TRACE(Registries()[i].Registry);
    EXPECT_EQ(Registries()[i].Entries(), before[i]);
  }
}

}  // namespace
}  // namespace quarn
