// The search index as the request handlers see it: after a change has succeeded, a handler
// hands the object to AddSearchObject, UpdateSearchObject2 or DeleteSearchObject, which pass
// it to the index of SearchIndexHook. The index itself lives in the outside-services layer,
// which fills the hook at the application's start (InitQuarnSearch, with WhileKept) and
// empties it at its stop; while the hook is empty the three calls do nothing. Each gets the handler's
// request: inside a transaction the index acts on the outermost commit, and not at all on a
// rollback.
//
// The hook does not own the index: whoever installs it keeps it (the search unit until its
// stop). A call holds its own reference, so an index removed meanwhile stays alive until the
// calls using it return. Exceptions of the index are logged and never reach the handler:
// keeping the index in step never fails a stored change.
#pragma once

#include <functional>
#include <memory>

#include "base/Hooks.h"
#include "data/zen_Objects.h"

namespace quarn {

class TActionRequest;

class TSearchIndex_Abstract {
 public:
  virtual ~TSearchIndex_Abstract() = default;
  virtual void AddObject(TActionRequest& ARequest, const ZEN_Object& AObject) = 0;
  virtual void UpdateObject(TActionRequest& ARequest, const ZEN_Object& AObject) = 0;
  virtual void DeleteObject(TActionRequest& ARequest, const ZEN_Object& AObject) = 0;
};

// The installed index, or nullptr (none installed, or its keeper has let it go).
inline constinit THook<std::shared_ptr<TSearchIndex_Abstract>()> SearchIndexHook;

// What the hook is filled with for an index that its keeper keeps alive: it answers the index
// while the keeper holds it, and nullptr once the keeper has let it go.
//   SearchIndexHook = WhileKept(index);
std::function<std::shared_ptr<TSearchIndex_Abstract>()> WhileKept(const std::shared_ptr<TSearchIndex_Abstract>& AIndex);
// The hook's answer.
std::shared_ptr<TSearchIndex_Abstract> GetSearchIndex();

// Each does nothing for nullptr or while no index is installed.
void AddSearchObject(TActionRequest& ARequest, const ZEN_Object* AObject);
void UpdateSearchObject2(TActionRequest& ARequest, const ZEN_Object* AObject);
void DeleteSearchObject(TActionRequest& ARequest, const ZEN_Object* AObject);

}  // namespace quarn
