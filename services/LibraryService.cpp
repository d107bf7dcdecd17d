/*
 * Makes the library web service callable over SOAP and plugs it into the component rules. Each
 * proxy operation passes its name, its arguments and the name of its result element to one shared
 * template, which runs the whole exchange and turns the reply into a serializable object. A small
 * adapter puts a proxy behind the TComponentLibrary interface, and the install function must run
 * before the factory hook can hand out such adapters.
 */
#include "services/LibraryService.h"

#include <memory>
#include <utility>

#include "base/SystemXML.h"
#include "domain/ComponentLibrary.h"

namespace quarn {

const char* const cLibraryServiceNamespace = "urn:quarn:library/";
const char* const cLibraryServiceBuiltInURL = "http://127.0.0.1/LibraryService.svc";

QUARN_DEFINE_CLASS(TLibraryItem, TSerializable,
                   QMember(TLibraryItem, CreatedAt).As(TMemberKind::mkDateTime),
                   QMember(TLibraryItem, CreatedByGUID),
                   QMember(TLibraryItem, GUID),
                   QMember(TLibraryItem, RevisionGUID))

QUARN_DEFINE_CLASS(TArrayOfLibraryItem, TSerializable,
                   QMember(TArrayOfLibraryItem, LibraryItem).As(TMemberKind::mkList))

namespace {

// Closes the call in progress however the operation ends.
struct TCallCloser {
  TSoapHttpClient& Client;
  ~TCallCloser() { Client.EndInvoke(); }
};

}  // namespace

// The argument list holds pointers to the caller's strings, so those must outlive the call; the
// public methods pass their own parameters, which do.
template <class T>
T* TLibraryServiceSoapIntf::Call(const std::string& AOperation,
                                 std::initializer_list<std::pair<const char*, const std::string*>> AArguments,
                                 const char* AResultName) {
  static const std::string xmlns = std::string(" xmlns=\"") + cLibraryServiceNamespace + "\"";
  RaiseFaults = true;
  // For GetItems the request element is GetItems xmlns="urn:quarn:library/", the reply element is
  // GetItemsResponse with the same namespace, and the action is
  // urn:quarn:library/ILibraryService/GetItems.
  BeginInvoke(cLibraryServiceBuiltInURL, AOperation + xmlns, AOperation + "Response" + xmlns,
              cLibraryServiceNamespace + std::string("ILibraryService/") + AOperation, ssDocumentWrapped);
  // Declared after BeginInvoke, so EndInvoke runs only for a call that was begun. It runs after
  // the return value is ready, so the reply is read before the call closes.
  TCallCloser closer{*this};
  TXMLElement& request = *RequestBody();
  for (const auto& [name, value] : AArguments) {
    TXMLElement* argument = request.AddChild(std::string(name) + " xsi:type=\"xsd:string\"", *value);
    argument->Encoded = true;  // so that its xsi:type is written
  }
  Invoke();
  // Operations without a result never touch AResultName, which is why they may pass nullptr.
  if constexpr (std::is_void_v<T>) {
    return nullptr;
  } else {
    // The unique_ptr frees the object if reading or registering throws; ownership is let go only
    // after RegisterObject has returned.
    auto result = std::make_unique<T>();
    ReplyBody()->ReadObject(AResultName, result.get());
    RegisterObject(result.get());
    return result.release();
  }
}

TLibraryItem* TLibraryServiceSoapIntf::CreateItem(const std::string& SessionID, const std::string& RevisionID) {
  return Call<TLibraryItem>("CreateItem", {{"SessionID", &SessionID}, {"RevisionID", &RevisionID}},
                            "CreateItemResult");
}

// The argument names become XML element names, which are case-sensitive: this operation sends
// SessionId, while CreateItem sends SessionID.
void TLibraryServiceSoapIntf::RemoveItem(const std::string& SessionId, const std::string& RevisionID) {
  Call<void>("RemoveItem", {{"SessionId", &SessionId}, {"RevisionID", &RevisionID}}, nullptr);
}

void TLibraryServiceSoapIntf::AddToMyLibrary(const std::string& SessionId, const std::string& LibraryItemID) {
  Call<void>("AddToMyLibrary", {{"SessionId", &SessionId}, {"LibraryItemID", &LibraryItemID}}, nullptr);
}

void TLibraryServiceSoapIntf::RemoveFromMyLibrary(const std::string& SessionId, const std::string& LibraryItemID) {
  Call<void>("RemoveFromMyLibrary", {{"SessionId", &SessionId}, {"LibraryItemID", &LibraryItemID}}, nullptr);
}

TArrayOfLibraryItem* TLibraryServiceSoapIntf::GetItems(const std::string& SessionID) {
  return Call<TArrayOfLibraryItem>("GetItems", {{"SessionID", &SessionID}}, "GetItemsResult");
}

namespace {

// The component rules' view of the proxy.
class TLibraryServiceClient : public TComponentLibrary {
 public:
  explicit TLibraryServiceClient(const std::string& AURL) { FProxy.SetURL(AURL); }
  // The interface returns nothing, so the item from the proxy is not passed on.
  void CreateItem(const std::string& SessionID, const std::string& RevisionID) override {
    FProxy.CreateItem(SessionID, RevisionID);
  }
  void RemoveItem(const std::string& SessionID, const std::string& RevisionID) override {
    FProxy.RemoveItem(SessionID, RevisionID);
  }

 private:
  TLibraryServiceSoapIntf FProxy;
};

}  // namespace

// Replaces whatever the hook held; each later call of it builds a separate client with its own
// proxy.
void InstallLibraryServiceClient() {
  ComponentLibraryFactoryHook = [](const std::string& AURL) -> std::unique_ptr<TComponentLibrary> {
    return std::make_unique<TLibraryServiceClient>(AURL);
  };
}

}  // namespace quarn
