#include "domain/SearchIndexHooks.h"

#include <mutex>

#include "base/SystemLog.h"

namespace quarn {

namespace {

std::mutex gvSearchIndexLock;
std::shared_ptr<TSearchIndex_Abstract> gvSearchIndex;

// Runs AStep on the installed index, if any; a failure is logged, never raised.
template <class Fn>
void WithSearchIndex(const ZEN_Object* AObject, const char* AWhat, Fn&& AStep) {
  if (!AObject) return;
  const std::shared_ptr<TSearchIndex_Abstract> index = GetSearchIndex();
  if (!index) return;
  try {
    AStep(*index);
  } catch (const std::exception& e) {
    Logger().Error(e, std::string(AWhat) + " " + AObject->ClassType()->ClassName());
  }
}

}  // namespace

void SetSearchIndex(std::shared_ptr<TSearchIndex_Abstract> AIndex) {
  std::lock_guard<std::mutex> lock(gvSearchIndexLock);
  gvSearchIndex = std::move(AIndex);
}

std::shared_ptr<TSearchIndex_Abstract> GetSearchIndex() {
  std::lock_guard<std::mutex> lock(gvSearchIndexLock);
  return gvSearchIndex;
}

void AddSearchObject(TActionRequest& ARequest, const ZEN_Object* AObject) {
  WithSearchIndex(AObject, "Index new", [&](TSearchIndex_Abstract& index) { index.AddObject(ARequest, *AObject); });
}

void UpdateSearchObject2(TActionRequest& ARequest, const ZEN_Object* AObject) {
  WithSearchIndex(AObject, "Index changed",
                  [&](TSearchIndex_Abstract& index) { index.UpdateObject(ARequest, *AObject); });
}

void DeleteSearchObject(TActionRequest& ARequest, const ZEN_Object* AObject) {
  WithSearchIndex(AObject, "Unindex", [&](TSearchIndex_Abstract& index) { index.DeleteObject(ARequest, *AObject); });
}

}  // namespace quarn
