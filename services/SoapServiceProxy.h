// What the SOAP proxies of the outside services share: one operation call from opening the
// envelopes to closing them, and the reading of a reply record that the proxy keeps.
//
//   InvokeSoapOperation(*this, endpoint, "GetSpace", XmlnsAttribute(ns),
//       [&](TXMLElement& header) { header.WriteString("APIVersion" + xmlns, APIVersion); },
//       [&](TXMLElement& request) { request.WriteString("SpaceID", SpaceID); },
//       [&](TXMLElement& reply) { space = ReadRegisteredReply<TIDS_Space>(*this, reply, "Space"); });
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/SystemSoap.h"
#include "base/SystemXML.h"

namespace quarn {

// The serializers take what they write by a non-const pointer; writing leaves it as it was.
template <class T>
T* Written(const T& AValue) {
  return const_cast<T*>(&AValue);
}

// ` xmlns="<ANamespace>"`: the attribute text of header and message elements.
inline std::string XmlnsAttribute(std::string_view ANamespace) {
  std::string text = " xmlns=\"";
  text += ANamespace;
  text += '"';
  return text;
}

// One call of `AOperation` in the document-wrapped style: the request element and the
// reply element "<AOperation>Response" both carry `AXmlns`. `AHeader` writes the SOAP
// header, `AWrite` the arguments into the request element; after the exchange `ARead`
// reads the reply element. The call is closed however it ends.
template <class Header, class Write, class Read>
void InvokeSoapOperation(TSoapHttpClient& AClient, const std::string& AEndpoint, std::string_view AOperation,
                         const std::string& AXmlns, Header&& AHeader, Write&& AWrite, Read&& ARead) {
  const std::string operation(AOperation);
  AClient.BeginInvoke(AEndpoint, operation + AXmlns, operation + "Response" + AXmlns, operation, ssDocumentWrapped);
  try {
    // The header first, so that it comes before the body.
    AHeader(*AClient.RequestHeader());
    AWrite(*AClient.RequestBody());
    AClient.Invoke();
    ARead(*AClient.ReplyBody());
  } catch (...) {
    AClient.EndInvoke();
    throw;
  }
  AClient.EndInvoke();
}

// A reply record or list of type T read from the reply element's child `AName` (a list as
// an encoded array) and registered with the client, which frees it unless the caller does
// first. Freed at once when reading fails.
template <class T>
T* ReadRegisteredReply(TSoapHttpClient& AClient, TXMLElement& AReply, const std::string& AName) {
  std::unique_ptr<T> value;
  if constexpr (std::is_base_of_v<TAbstractList, T>) {
    value = std::make_unique<T>(true);
    AReply.ReadEncodedArray(AName, value.get());
  } else {
    value = std::make_unique<T>();
    AReply.ReadObject(AName, value.get());
  }
  AClient.RegisterObject(value.get());
  return value.release();
}

}  // namespace quarn
