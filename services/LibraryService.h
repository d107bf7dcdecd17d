// The optional outside library service, which keeps per user a library of released
// components: its records and the SOAP proxy TLibraryServiceSoapIntf. The component rules
// call it (domain/Components.h) when Services/LibraryServiceURL is set, through the client
// that InstallLibraryServiceClient hands to domain/ComponentLibrary.h.
//
// The wire form: SOAP 1.1, one POST per operation, no SOAP header elements. The request's
// body element is named after the operation and the reply's after the operation followed by
// "Response"; both carry the service's namespace as default namespace. SOAPAction is the
// namespace, "ILibraryService/" and the operation. Every argument is a string element with
// xsi:type "xsd:string". The session element is spelled "SessionID" in CreateItem and
// GetItems and "SessionId" in the other three operations: the service expects exactly that.
//
// Unlike the other proxies, this one raises on a SOAP fault as on a transport failure; its
// user turns the exception into its own message. Reply records are registered with the
// proxy (freed with it unless deleted sooner).
//
//   TLibraryServiceSoapIntf library;
//   library.SetURL(XApp().ResolveURL(ZentakQuarnConfig().GetLibraryServiceURL()));
//   library.CreateItem(request.SessionHandle(), revision.GUID);
#pragma once

#include <string>

#include "base/SystemSerialiser.h"
#include "base/SystemSoap.h"
#include "base/TypedList.h"

namespace quarn {

// The service's XML namespace (ends with "/").
extern const char* const cLibraryServiceNamespace;  // "urn:quarn:library/"
// The endpoint used while the proxy's URL is empty: the fixed path on this machine.
extern const char* const cLibraryServiceBuiltInURL;  // "http://127.0.0.1/LibraryService.svc"

// One item of the library ("LibraryItem"); its strings are nil until read.
class TLibraryItem : public TSerializable {
  QUARN_CLASS(TLibraryItem, TSerializable)
 public:
  TDateTime CreatedAt = 0;
  std::string CreatedByGUID = NilString;
  std::string GUID = NilString;
  std::string RevisionGUID = NilString;
};

QUARN_TYPED_LIST(TLibraryItemList, TLibraryItem*, "_TLibraryItemList", "TLibraryItem");

// A list of items ("ArrayOfLibraryItem"): one "LibraryItem" element per entry.
class TArrayOfLibraryItem : public TSerializable {
  QUARN_CLASS(TArrayOfLibraryItem, TSerializable)
 public:
  TLibraryItemList LibraryItem{true};
};

class TLibraryServiceSoapIntf : public TSoapHttpClient {
 public:
  // The item made for the released revision `RevisionID` (the proxy's).
  virtual TLibraryItem* CreateItem(const std::string& SessionID, const std::string& RevisionID);
  virtual void RemoveItem(const std::string& SessionId, const std::string& RevisionID);
  virtual void AddToMyLibrary(const std::string& SessionId, const std::string& LibraryItemID);
  virtual void RemoveFromMyLibrary(const std::string& SessionId, const std::string& LibraryItemID);
  // The caller's library (the proxy's).
  virtual TArrayOfLibraryItem* GetItems(const std::string& SessionID);

 private:
  // One operation: the string arguments (element name, value) in order, and the reply
  // record read from `AResultName` when T is not void.
  template <class T>
  T* Call(const std::string& AOperation, std::initializer_list<std::pair<const char*, const std::string*>> AArguments,
          const char* AResultName);
};

// Installs in the component rules' hook (ComponentLibraryFactoryHook) a factory of clients
// that call this proxy (RegisterServices calls it).
void InstallLibraryServiceClient();

}  // namespace quarn
