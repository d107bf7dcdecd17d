/*
 * Forwards object changes to the search index through one guarded helper, which asks the hook anew
 * on each call, so filling or emptying the hook takes effect from the next call.
 */
#include "domain/SearchIndexHooks.h"

#include "base/SystemLog.h"

namespace quarn {

namespace {

// Runs AStep on the installed index, if any; a failure is logged, never raised.
template <class Fn>
void WithSearchIndex(const ZEN_Object* AObject, const char* AWhat, Fn&& AStep) {
  // Checked first because both the step and the log line below dereference the object.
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

std::function<std::shared_ptr<TSearchIndex_Abstract>()> WhileKept(const std::shared_ptr<TSearchIndex_Abstract>& AIndex) {
  // The lambda holds a weak reference; a shared one would keep the index alive for as long as the
  // hook is filled.
  return [index = std::weak_ptr<TSearchIndex_Abstract>(AIndex)] { return index.lock(); };
}

std::shared_ptr<TSearchIndex_Abstract> GetSearchIndex() { return SearchIndexHook(); }

void AddSearchObject(TActionRequest& ARequest, const ZEN_Object* AObject) {
  // Capturing by reference works because the step runs before WithSearchIndex returns.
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
