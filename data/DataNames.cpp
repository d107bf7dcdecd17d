#include "data/DataNames.h"

namespace quarn {

TGUIDList* GetListByClass(TSortedGUIDLists& ALists, TZEN_Class AClass) { return ALists.ListByClass(AClass); }

}  // namespace quarn
