// Adds into folders that stay open: each a subfolder added through the entry point in the
// transaction of a request of its own, which holds its folder (as a long script group adding
// into it does) until End, or the end of the object. Made and ended within a test's body, so
// that they end before the store does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "data/API_Objects.h"
#include "domain/API_RequestHandlers.h"
#include "domain/zen_AccessControl.h"
#include "domain/zen_Requests.h"

namespace quarn::test_support {

class TOpenAdds {
 public:
  TOpenAdds() = default;
  TOpenAdds(const TOpenAdds&) = delete;
  TOpenAdds& operator=(const TOpenAdds&) = delete;
  ~TOpenAdds() { End(); }

  // A subfolder of the type added into AFolder, its transaction left open.
  void Into(const std::string& AFolder, const std::string& AFolderType) {
    auto adder = std::make_unique<TActionRequest>();
    adder->SetAccessControl(std::make_unique<TAccessControl_None>(true));
    adder->Connection().StartTransaction();
    auto child = std::make_unique<ZEN_Folder>();
    child->HRID = "Added into " + AFolder;
    child->FolderTypeGUID = AFolderType;
    child->ParentFolderGUID = AFolder;
    ZEN_ObjectList list(true);
    list.Add(child.release());
    ZEN_EditResultList added;
    AddImplementation(ZEN_Folder::Descriptor(), *adder, list, added);
    EXPECT_TRUE(added.Success) << added.GetFirstErrorMessage();
    EXPECT_TRUE(adder->Connection().IsInTransaction());
    FAdders.push_back(std::move(adder));
  }
  // Every open add undone.
  void End() {
    for (auto& adder : FAdders)
      if (adder->HasConnection() && adder->Connection().IsInTransaction()) adder->Connection().RollbackTransaction();
    FAdders.clear();
  }

 private:
  std::vector<std::unique_ptr<TActionRequest>> FAdders;
};

}  // namespace quarn::test_support
