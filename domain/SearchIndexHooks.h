// The search index as the request handlers see it: after a change has succeeded, a handler
// hands the object to AddSearchObject, UpdateSearchObject2 or DeleteSearchObject, which pass
// it to the installed index. The index itself lives in the outside-services layer, which
// installs it at start (SetSearchIndex); until then, and after it is removed, the three calls
// do nothing. Each gets the handler's request: inside a transaction the index acts on the
// outermost commit, and not at all on a rollback.
//
// The index is shared: a call holds its own reference, so an index replaced or removed
// meanwhile stays alive until the calls using it return. Exceptions of the index are logged
// and never reach the handler: keeping the index in step never fails a stored change.
#pragma once

#include <memory>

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

// Installs the index (nullptr removes it).
void SetSearchIndex(std::shared_ptr<TSearchIndex_Abstract> AIndex);
std::shared_ptr<TSearchIndex_Abstract> GetSearchIndex();

// Each does nothing for nullptr or while no index is installed.
void AddSearchObject(TActionRequest& ARequest, const ZEN_Object* AObject);
void UpdateSearchObject2(TActionRequest& ARequest, const ZEN_Object* AObject);
void DeleteSearchObject(TActionRequest& ARequest, const ZEN_Object* AObject);

}  // namespace quarn
