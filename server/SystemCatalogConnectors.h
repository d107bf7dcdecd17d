// Data connectors as the catalog sees them.
//
// The connectors themselves belong to the database layer (data/SystemDatabase.h), which
// sits above the catalog: this layer cannot name its classes. The catalog stores the
// connectors that layer registers, finds them by the identifier of their entry and hands
// them out to the items; it asks nothing else of them. So its side of the bargain is one
// abstract base, TCatalogDataConnector, from which every connector derives, and the kind
// of connector (TServiceConnectorType) that its connector catalog lists.
#pragma once

#include <string>

#include "base/Classes.h"

namespace quarn {

// The base of every data connector the catalog holds. The database layer's service
// connector derives from it; code of that layer turns what the catalog hands out back into
// its own classes (AsDatabaseConnector in data/SystemDatabase.h).
class TCatalogDataConnector : public TObject {
 public:
  ~TCatalogDataConnector() override = 0;

 protected:
  TCatalogDataConnector() = default;
  TCatalogDataConnector(const TCatalogDataConnector&) = default;
  TCatalogDataConnector& operator=(const TCatalogDataConnector&) = default;
};

inline TCatalogDataConnector::~TCatalogDataConnector() = default;

// One registered kind of service connector.
class TServiceConnectorType : public TObject {
 public:
  std::string DisplayName;
  std::string ConnectorTypeID;
  bool MultiInstance = false;
};

}  // namespace quarn
