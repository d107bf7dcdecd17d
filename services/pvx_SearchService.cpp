/*
 * Describes the records of the search service and turns each of its operations into a SOAP request
 * and a decoded reply. A record is written by walking its member table, after which its Serialize
 * override adds the wire types to the elements just made. Each operation hands Call or one of its
 * helpers a function that writes the arguments and, where there is a result, one that reads the
 * reply; Call runs them on either side of the exchange and closes it also when one throws. Records
 * read from a reply are registered with the proxy and handed out as plain pointers.
 */
#include "services/pvx_SearchService.h"

#include <initializer_list>
#include <utility>

#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemXML.h"
#include "services/SoapServiceProxy.h"

namespace quarn {

// The slash at the end is needed: Call appends the operation name directly, so AddIndex has the
// action "urn:quarn:search/AddIndex".
const char* const cSearchServiceNamespace = "urn:quarn:search/";
// Call does not fall back on this address; a proxy whose URL is empty raises the error below
// instead.
const char* const cSearchServiceDefaultURL = "http://localhost:53721/SearchService.asmx";
const char* const cSearchServiceURLNotSet = "The search service URL is not set.";

namespace {

using TWireType = std::pair<const char*, const char*>;

// Gives the children of an element form that carry no xsi:type yet the type of their name
// in `ATypes` (elements written polymorphically already carry their registered name), and
// spells booleans as xsd:boolean does. Other serializers: nothing.
void SetWireTypes(TSerializer& ASerializer, std::initializer_list<TWireType> ATypes) {
  // The pointer form of the cast gives null for a serializer that is not an XML element, so one
  // Serialize serves all forms and only XML gets types.
  auto* element = dynamic_cast<TXMLElement*>(&ASerializer);
  if (!element) return;
  // The walk covers all children and not one per name, because a list may come out as several
  // elements of the same name and each of them needs its type. That is why a list member such as
  // Fields is paired with the type of its items, SchemaField.
  for (const auto& node : element->Nodes()) {
    if (node->NodeKind() != TXMLNodeKind::nkElement) continue;
    const std::string name = node->ShortName();
    for (const auto& [wireName, wireType] : ATypes) {
      if (name != wireName) continue;
      // The type is an attribute of encoded elements only.
      node->Encoded = true;
      // A type already present is kept: an item written under its registered name, say
      // SearchConditionStrictQuery, must not be turned back into the declared SearchCondition.
      if (!node->GetProperty_AttributeByName("xsi:type")) node->SetProperty_Attribute("xsi:type", wireType);
      // Comparing as string_view compares the characters; comparing the two pointers would depend
      // on how the literals are stored. The value is parsed and written anew, so whatever spelling
      // the member walk used ends as "true" or "false".
      if (std::string_view(wireType) == "xsd:boolean")
        node->ElementData = StrToBool(node->ElementData) ? "true" : "false";
      // A name stands once in a table, so the first match settles the element.
      break;
    }
  }
}

}  // namespace

// The record's member walk, then the types of the fields it names.
#define QUARN_SEARCH_WIRE_TYPES(Class, ...)        \
  void Class::Serialize(TSerializer& serializer) { \
    inherited::Serialize(serializer);              \
    SetWireTypes(serializer, {__VA_ARGS__});       \
  }

// ---------------------------------------------------------------------------------------
// Records.

QUARN_DEFINE_CLASS(TSchema, TSerializable,
                   QMember(TSchema, Fields).As(TMemberKind::mkList))
QUARN_SEARCH_WIRE_TYPES(TSchema, {"Fields", "SchemaField"})

QUARN_DEFINE_CLASS(TSchemaField, TSerializable,
                   QMember(TSchemaField, Name),
                   QMember(TSchemaField, IsKey),
                   QMember(TSchemaField, FieldType),
                   QMember(TSchemaField, Store),
                   QMember(TSchemaField, Index),
                   QMember(TSchemaField, Vector))
QUARN_SEARCH_WIRE_TYPES(TSchemaField, {"Name", "xsd:string"}, {"IsKey", "xsd:boolean"}, {"FieldType", "FieldType"},
                        {"Store", "FieldStore"}, {"Index", "FieldIndex"}, {"Vector", "FieldTermVector"})

QUARN_DEFINE_CLASS(TDocumentFieldOffset, TSerializable,
                   QMember(TDocumentFieldOffset, Offset),
                   QMember(TDocumentFieldOffset, Length))
QUARN_SEARCH_WIRE_TYPES(TDocumentFieldOffset, {"Offset", "xsd:int"}, {"Length", "xsd:int"})

QUARN_DEFINE_CLASS(TDocumentField, TSerializable,
                   QMember(TDocumentField, Name),
                   QMember(TDocumentField, Value),
                   QMember(TDocumentField, Offsets).As(TMemberKind::mkList))
QUARN_SEARCH_WIRE_TYPES(TDocumentField, {"Name", "xsd:string"}, {"Value", "xsd:string"},
                        {"Offsets", "DocumentFieldOffset"})

QUARN_DEFINE_CLASS(TDocument, TSerializable,
                   QMember(TDocument, Fields).As(TMemberKind::mkList))
QUARN_SEARCH_WIRE_TYPES(TDocument, {"Fields", "DocumentField"})

QUARN_DEFINE_CLASS(TScoredDocument, TDocument,
                   QMember(TScoredDocument, Score))
QUARN_SEARCH_WIRE_TYPES(TScoredDocument, {"Score", "xsd:float"})

QUARN_DEFINE_CLASS(TReturnField, TSerializable,
                   QMember(TReturnField, Name),
                   QMember(TReturnField, ReturnPart))
QUARN_SEARCH_WIRE_TYPES(TReturnField, {"Name", "xsd:string"}, {"ReturnPart", "ReturnFieldPart"})

QUARN_DEFINE_CLASS(TSortSearchField, TSerializable,
                   QMember(TSortSearchField, Name),
                   QMember(TSortSearchField, Order))
QUARN_SEARCH_WIRE_TYPES(TSortSearchField, {"Name", "xsd:string"}, {"Order", "SortOrder"})

QUARN_DEFINE_CLASS(TFacetCounter, TSerializable,
                   QMember(TFacetCounter, Value),
                   QMember(TFacetCounter, Count))
QUARN_SEARCH_WIRE_TYPES(TFacetCounter, {"Value", "xsd:string"}, {"Count", "xsd:long"})

QUARN_DEFINE_CLASS(TFacet, TSerializable,
                   QMember(TFacet, FacetName),
                   QMember(TFacet, TotalHitCount),
                   QMember(TFacet, Counters).As(TMemberKind::mkList))
QUARN_SEARCH_WIRE_TYPES(TFacet, {"FacetName", "xsd:string"}, {"TotalHitCount", "xsd:long"},
                        {"Counters", "FacetCounter"})

QUARN_DEFINE_CLASS(TQueryRequestClass, TSerializable,
                   QMember(TQueryRequestClass, Query),
                   QMember(TQueryRequestClass, FieldsToSearchIn),
                   QMember(TQueryRequestClass, FieldsToReturn).As(TMemberKind::mkList),
                   QMember(TQueryRequestClass, Filters).As(TMemberKind::mkList),
                   QMember(TQueryRequestClass, SortFields).As(TMemberKind::mkList),
                   QMember(TQueryRequestClass, IgnoreFacets).As(TMemberKind::mkList),
                   QMember(TQueryRequestClass, Offset),
                   QMember(TQueryRequestClass, PageSize),
                   QMember(TQueryRequestClass, MaxCount),
                   QMember(TQueryRequestClass, GroupAware),
                   QMember(TQueryRequestClass, CatOnly),
                   QMember(TQueryRequestClass, NoFacetRecalc),
                   QMember(TQueryRequestClass, AppName),
                   QMember(TQueryRequestClass, UserGUID))
QUARN_SEARCH_WIRE_TYPES(TQueryRequestClass, {"Query", "xsd:string"}, {"FieldsToSearchIn", "xsd:string"},
                        {"FieldsToReturn", "ReturnField"}, {"Filters", "DocumentField"},
                        {"SortFields", "SortSearchField"}, {"IgnoreFacets", "Facet"}, {"Offset", "xsd:int"},
                        {"PageSize", "xsd:int"}, {"MaxCount", "xsd:int"}, {"GroupAware", "xsd:boolean"},
                        {"CatOnly", "xsd:boolean"}, {"NoFacetRecalc", "xsd:boolean"}, {"AppName", "xsd:string"},
                        {"UserGUID", "xsd:string"})

QUARN_DEFINE_CLASS(TQueryResponseClass, TSerializable,
                   QMember(TQueryResponseClass, Total),
                   QMember(TQueryResponseClass, CatOnly),
                   QMember(TQueryResponseClass, NoFacetRecalc),
                   QMember(TQueryResponseClass, Documents).As(TMemberKind::mkList),
                   QMember(TQueryResponseClass, FacetedCounters).As(TMemberKind::mkList))
QUARN_SEARCH_WIRE_TYPES(TQueryResponseClass, {"Total", "xsd:int"}, {"CatOnly", "xsd:boolean"},
                        {"NoFacetRecalc", "xsd:boolean"}, {"Documents", "ScoredDocument"},
                        {"FacetedCounters", "Facet"})

QUARN_DEFINE_CLASS(TArrayOfScoredDocument, TSerializable,
                   QMemberAs(TArrayOfScoredDocument, Items, "ScoredDocument").As(TMemberKind::mkList))
QUARN_SEARCH_WIRE_TYPES(TArrayOfScoredDocument, {"ScoredDocument", "ScoredDocument"})

QUARN_DEFINE_CLASS(TArrayOfString, TSerializable,
                   QMemberAs(TArrayOfString, Items, "string"))
QUARN_SEARCH_WIRE_TYPES(TArrayOfString, {"string", "xsd:string"})

QUARN_DEFINE_CLASS(TArrayOfSortSearchField, TSerializable,
                   QMemberAs(TArrayOfSortSearchField, Items, "SortSearchField").As(TMemberKind::mkList))
QUARN_SEARCH_WIRE_TYPES(TArrayOfSortSearchField, {"SortSearchField", "SortSearchField"})

QUARN_DEFINE_CLASS(TArrayOfSearchConditionBooleanQueryItem, TSerializable,
                   QMemberAs(TArrayOfSearchConditionBooleanQueryItem, Items, "SearchConditionBooleanQueryItem")
                       .As(TMemberKind::mkList))
QUARN_SEARCH_WIRE_TYPES(TArrayOfSearchConditionBooleanQueryItem,
                        {"SearchConditionBooleanQueryItem", "SearchConditionBooleanQueryItem"})

QUARN_DEFINE_CLASS(TSearchCondition, TSerializable)

QUARN_DEFINE_CLASS(TSearchConditionTerm, TSerializable,
                   QMember(TSearchConditionTerm, Field),
                   QMember(TSearchConditionTerm, Value))
QUARN_SEARCH_WIRE_TYPES(TSearchConditionTerm, {"Field", "xsd:string"}, {"Value", "xsd:string"})

QUARN_DEFINE_CLASS(TSearchConditionStrictQuery, TSearchCondition,
                   QMember(TSearchConditionStrictQuery, Term))
QUARN_SEARCH_WIRE_TYPES(TSearchConditionStrictQuery, {"Term", "SearchConditionTerm"})

QUARN_DEFINE_CLASS(TSearchConditionWildcardQuery, TSearchCondition,
                   QMember(TSearchConditionWildcardQuery, Term))
QUARN_SEARCH_WIRE_TYPES(TSearchConditionWildcardQuery, {"Term", "SearchConditionTerm"})

QUARN_DEFINE_CLASS(TSearchConditionBooleanQuery, TSearchCondition,
                   QMember(TSearchConditionBooleanQuery, Items))
QUARN_SEARCH_WIRE_TYPES(TSearchConditionBooleanQuery, {"Items", "ArrayOfSearchConditionBooleanQueryItem"})

QUARN_DEFINE_CLASS(TSearchConditionBooleanQueryItem, TSerializable,
                   QMember(TSearchConditionBooleanQueryItem, Item).As(TMemberKind::mkPolyObject),
                   QMember(TSearchConditionBooleanQueryItem, Occur))
QUARN_SEARCH_WIRE_TYPES(TSearchConditionBooleanQueryItem, {"Item", "SearchCondition"},
                        {"Occur", "SearchConditionOccur"})

#undef QUARN_SEARCH_WIRE_TYPES

void RegisterSearchServiceRecords() {
  // The initializer runs once, at the first call, and the language makes other threads wait for
  // it, so the function can be called before each operation at little cost.
  static const bool registered = [] {
    // These names are used both ways: WritePolyArg looks them up for what it sends, and
    // polymorphic members find their class by them when read. TDocument is not registered, so a
    // plain document goes out under the type its caller declares.
    RegisterSerializable("ScoredDocument", TScoredDocument::StaticClassInfo());
    RegisterSerializable("SearchConditionWildcardQuery", TSearchConditionWildcardQuery::StaticClassInfo());
    RegisterSerializable("SearchConditionBooleanQuery", TSearchConditionBooleanQuery::StaticClassInfo());
    RegisterSerializable("SearchConditionStrictQuery", TSearchConditionStrictQuery::StaticClassInfo());
    return true;
  }();
  (void)registered;
}

namespace {

const std::string& NamespaceAttribute() {
  // Built at the first use and kept to the end of the program, which is why a reference can be
  // returned.
  static const std::string text = XmlnsAttribute(cSearchServiceNamespace);
  return text;
}

// Typed arguments of the request element.
void WriteArg(TXMLElement& ARequest, const std::string& AName, const char* AType, const std::string& AValue) {
  // A value equal to NilString produces no element at all, so the service sees the argument as
  // absent rather than as a string with some content.
  if (AValue == NilString) return;
  TXMLElement* c = ARequest.AddChild(AName, AValue);
  // Without this mark the type set on the next line would not belong to the element's attributes.
  c->Encoded = true;
  c->SetProperty_Attribute("xsi:type", AType);
}
void WriteStringArg(TXMLElement& ARequest, const std::string& AName, const std::string& AValue) {
  WriteArg(ARequest, AName, "xsd:string", AValue);
}
// The number travels as decimal text; only the declared type tells the service that it is an
// integer.
void WriteIntArg(TXMLElement& ARequest, const std::string& AName, int32_t AValue) {
  WriteArg(ARequest, AName, "xsd:int", std::to_string(AValue));
}
// The spelling is chosen here because SetWireTypes corrects the children of records and does not
// look at arguments placed directly in the request.
void WriteBoolArg(TXMLElement& ARequest, const std::string& AName, bool AValue) {
  WriteArg(ARequest, AName, "xsd:boolean", AValue ? "true" : "false");
}
// A record argument of the given type.
void WriteRecordArg(TXMLElement& ARequest, const std::string& AName, const char* AType, const TSerializable& AValue) {
  // The type of the argument itself has to be set here: the record's own Serialize types its
  // children and not the element it is written into.
  TXMLElement* c = ARequest.AddChild(AName);
  c->Encoded = true;
  c->SetProperty_Attribute("xsi:type", AType);
  // Serialize is not a const method while the argument is const, so the call goes through Written.
  Written(AValue)->Serialize(*c);
}
// A record argument written polymorphically: its registered name, else `ADeclaredType`.
void WritePolyArg(TXMLElement& ARequest, const std::string& AName, const char* ADeclaredType,
                  const TSerializable& AValue) {
  // A strict condition is found as "SearchConditionStrictQuery" and sent under that name. A plain
  // TDocument has no registered name, the lookup gives an empty string, and the declared
  // "Document" is used.
  const std::string registered = FindRegisteredExternalName(&AValue);
  TXMLElement* c = ARequest.AddChild(AName);
  c->Encoded = true;
  c->IsPolymorphic = true;
  c->SetProperty_Attribute("xsi:type", registered.empty() ? std::string(ADeclaredType) : registered);
  // The children follow after the type is set, so the element already says which class they belong
  // to.
  Written(AValue)->Serialize(*c);
}

// A reply boolean, integer or string ("" when absent, the value unchanged for the others).
bool ReadBoolReply(TXMLElement& AReply, const std::string& AName) {
  // Starting from false decides what a reply without the element means: IndexExists then answers
  // that there is no index, and AddIndex and DeleteIndex report no success.
  TBoolean value = false;
  AReply.ReadBoolean(AName, value);
  return value;
}

// A reply record, registered with the proxy; freed when reading fails.
template <class T>
T* ReadRecordReply(TSoapHttpClient& AClient, TXMLElement& AReply, const std::string& AName) {
  // Held by a smart pointer until the proxy knows it, so an exception from reading or from
  // registering does not leak the record.
  auto value = std::make_unique<T>();
  AReply.ReadObject(AName, value.get());
  AClient.RegisterObject(value.get());
  // Gives up the local ownership only after the registration. Callers use the pointer but do not
  // delete it, since the proxy has it on its books.
  return value.release();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The proxy.

template <class Write, class Read>
void TSearchServiceSoapIntf::Call(std::string_view AOperation, Write&& AWrite, Read&& ARead) {
  // Has to come before the arguments are written: with no names registered, WritePolyArg would
  // send a strict or boolean condition as a bare SearchCondition, and the service could not tell
  // its kind.
  RegisterSearchServiceRecords();
  // Without a URL the call would go to whatever listens at the usual local address.
  if (URL().empty()) RaiseError(cSearchServiceURLNotSet, 0, llError);
  // The view has to become a string before it can be joined with the other parts.
  const std::string operation(AOperation);
  const std::string& xmlns = NamespaceAttribute();
  // For AddIndex this opens an element AddIndex with the namespace attribute, expects
  // AddIndexResponse with the same attribute, and sends the action made of the namespace and the
  // name. It stands outside the try block: an exchange that could not be opened is not closed.
  BeginInvoke(URL(), operation + xmlns, operation + "Response" + xmlns, cSearchServiceNamespace + operation,
              ssDocumentWrapped);
  try {
    // The order is fixed: the arguments must be in the request body before Invoke sends it, and
    // the reply body is read only after Invoke has returned.
    AWrite(*RequestBody());
    Invoke();
    // Runs before EndInvoke, so the reader has to take what it needs out of the reply now; the
    // operations below store it in locals of their own.
    ARead(*ReplyBody());
  } catch (...) {
    // Closes the exchange when writing, sending or reading fails, so the proxy is not left in the
    // middle of a call. The bare throw passes on the original exception with its type, so a fault
    // of the service reaches the caller as it was raised.
    EndInvoke();
    throw;
  }
  EndInvoke();
}

// For operations without a result. The reply is still waited for, so a fault raised by Invoke
// reaches the caller here too.
template <class Write>
void TSearchServiceSoapIntf::Call(std::string_view AOperation, Write&& AWrite) {
  Call(AOperation, std::forward<Write>(AWrite), [](TXMLElement&) {});
}

template <class Write>
void TSearchServiceSoapIntf::CallDocuments(std::string_view AOperation, Write&& AWrite,
                                           TArrayOfScoredDocument*& documents, int32_t& total) {
  // Cleared before the call, so that after an exception the caller does not hold a pointer from an
  // earlier query.
  documents = nullptr;
  // The reply is read into locals and copied to the caller's variables only after the whole call
  // succeeded. On failure total keeps its old value and documents stays null.
  TArrayOfScoredDocument* read = nullptr;
  // Starts from the caller's value because ReadInteger leaves it alone when the reply has no
  // total: a caller that passed 0 then still has 0.
  int32_t count = total;
  Call(AOperation, std::forward<Write>(AWrite), [&](TXMLElement& reply) {
    // Once read, the record is registered, so even if reading the total then throws, it stays with
    // the proxy and is not lost.
    read = ReadRecordReply<TArrayOfScoredDocument>(*this, reply, "documents");
    reply.ReadInteger("total", count);
  });
  documents = read;
  total = count;
}

template <class Write>
TQueryResponseClass* TSearchServiceSoapIntf::CallResponse(std::string_view AOperation, const std::string& AReplyName,
                                                          Write&& AWrite) {
  // Null only until the reader has run. ReadRecordReply returns a record or throws, so a normal
  // return from here gives a pointer that is not null.
  TQueryResponseClass* result = nullptr;
  Call(AOperation, std::forward<Write>(AWrite),
       [&](TXMLElement& reply) { result = ReadRecordReply<TQueryResponseClass>(*this, reply, AReplyName); });
  return result;
}

// The strings passed to the writers are the element names the service expects and the parameter
// names merely match them, so a parameter may be renamed but a string may not.
bool TSearchServiceSoapIntf::AddIndex(const std::string& indexName, const TSchema& schema,
                                      const std::string& appTypes) {
  bool result = false;
  Call(
      "AddIndex",
      [&](TXMLElement& request) {
        WriteStringArg(request, "indexName", indexName);
        // Written under the fixed type Schema, without looking for a registered name as the
        // document arguments do.
        WriteRecordArg(request, "schema", "Schema", schema);
        WriteStringArg(request, "appTypes", appTypes);
      },
      [&](TXMLElement& reply) { result = ReadBoolReply(reply, "AddIndexResult"); });
  return result;
}

void TSearchServiceSoapIntf::AddDocument(const std::string& indexName, const TDocument& document) {
  Call("AddDocument", [&](TXMLElement& request) {
    WriteStringArg(request, "indexName", indexName);
    // Written polymorphically: a TScoredDocument passed here would go out as ScoredDocument with
    // its Score, a plain one as Document.
    WritePolyArg(request, "document", "Document", document);
  });
}

void TSearchServiceSoapIntf::AddDocuments(const std::string& indexName, const TDocumentList& documents) {
  Call("AddDocuments", [&](TXMLElement& request) {
    WriteStringArg(request, "indexName", indexName);
    // Each document becomes an element "documents" of its own directly under the request, with no
    // element around the group. Null entries are passed over, and an empty list still makes the
    // call, with the index name alone.
    for (TDocument* document : documents)
      if (document) WritePolyArg(request, "documents", "Document", *document);
  });
}

// Has no result to read; returning without an exception is the only sign that the service accepted
// the call.
void TSearchServiceSoapIntf::CloseIndex(const std::string& indexName) {
  Call("CloseIndex", [&](TXMLElement& request) { WriteStringArg(request, "indexName", indexName); });
}

bool TSearchServiceSoapIntf::DeleteIndex(const std::string& indexName) {
  // Stays false both when the service answers false and when its reply has no DeleteIndexResult;
  // the caller cannot tell the two apart.
  bool result = false;
  Call(
      "DeleteIndex", [&](TXMLElement& request) { WriteStringArg(request, "indexName", indexName); },
      [&](TXMLElement& reply) { result = ReadBoolReply(reply, "DeleteIndexResult"); });
  return result;
}

TQueryResponseClass* TSearchServiceSoapIntf::FetchAllParameters(const std::string& indexName,
                                                                const TQueryRequestClass& request) {
  // The element parameter is called r here because request is already the record to be sent.
  return CallResponse("FetchAllParameters", "response", [&](TXMLElement& r) {
    WriteStringArg(r, "indexName", indexName);
    WriteRecordArg(r, "request", "QueryRequestClass", request);
  });
}

bool TSearchServiceSoapIntf::IndexExists(const std::string& indexName) {
  // A service that cannot be reached does not end up as false: the exception leaves through Call,
  // so false always comes from a reply.
  bool result = false;
  Call(
      "IndexExists", [&](TXMLElement& request) { WriteStringArg(request, "indexName", indexName); },
      [&](TXMLElement& reply) { result = ReadBoolReply(reply, "IndexExistsResult"); });
  return result;
}

void TSearchServiceSoapIntf::Query(const std::string& indexName, const TQueryRequestClass& request,
                                   TArrayOfScoredDocument*& documents, int32_t& total) {
  // Only the documents and the total come back this way. The facets and the two flags are fields
  // of TQueryResponseClass, so a caller who needs them uses QueryEx.
  CallDocuments(
      "Query",
      [&](TXMLElement& r) {
        WriteStringArg(r, "indexName", indexName);
        WriteRecordArg(r, "request", "QueryRequestClass", request);
      },
      documents, total);
}

void TSearchServiceSoapIntf::MultiQuery(const TArrayOfString& indexNames, const TQueryRequestClass& request,
                                        TArrayOfScoredDocument*& documents, int32_t& total) {
  CallDocuments(
      "MultiQuery",
      [&](TXMLElement& r) {
        // All names travel in one record, whose items are written as elements named "string"; the
        // query itself has the same form as for a single index.
        WriteRecordArg(r, "indexNames", "ArrayOfString", indexNames);
        WriteRecordArg(r, "request", "QueryRequestClass", request);
      },
      documents, total);
}

TQueryResponseClass* TSearchServiceSoapIntf::QueryEx(const std::string& indexName, const TQueryRequestClass& request) {
  // The answer comes as one record in the element "response", holding total, documents, facets and
  // both flags, and not as the separate reply elements that Query reads.
  return CallResponse("QueryEx", "response", [&](TXMLElement& r) {
    WriteStringArg(r, "indexName", indexName);
    WriteRecordArg(r, "request", "QueryRequestClass", request);
  });
}

std::string TSearchServiceSoapIntf::ReloadPlugins() {
  // Remains empty when the reply has no text for it, which looks the same as an empty answer.
  std::string result;
  Call(
      "ReloadPlugins", [](TXMLElement&) {},
      [&](TXMLElement& reply) { reply.ReadString("ReloadPluginsResult", result); });
  return result;
}

TQueryResponseClass* TSearchServiceSoapIntf::QueryDBG(const std::string& query, const std::string& indexName,
                                                      int32_t offset, int32_t pageSize, const std::string& queryfilter,
                                                      bool catOnly, bool noFacetRecalc) {
  // Takes loose values instead of a request record, and its reply element is QueryDBGResult and
  // not "response", which is why CallResponse is given the name.
  return CallResponse("QueryDBG", "QueryDBGResult", [&](TXMLElement& r) {
    WriteStringArg(r, "query", query);
    WriteStringArg(r, "indexName", indexName);
    WriteIntArg(r, "offset", offset);
    WriteIntArg(r, "pageSize", pageSize);
    WriteStringArg(r, "queryfilter", queryfilter);
    // Goes through WriteBoolArg for the spelling, since there is no record here whose Serialize
    // would correct it.
    WriteBoolArg(r, "catOnly", catOnly);
    WriteBoolArg(r, "noFacetRecalc", noFacetRecalc);
  });
}

void TSearchServiceSoapIntf::RemoveDocument(const std::string& indexName, const std::string& keyFieldValue) {
  Call("RemoveDocument", [&](TXMLElement& request) {
    WriteStringArg(request, "indexName", indexName);
    // The key is sent as a string whatever the field holds, so the caller has to format it exactly
    // as it was when the document was added.
    WriteStringArg(request, "keyFieldValue", keyFieldValue);
  });
}

std::string TSearchServiceSoapIntf::FlushCache(const std::string& indexName) {
  // Filled inside Call and returned only after the exchange is closed; when the call fails, the
  // exception leaves and this text is dropped.
  std::string result;
  Call(
      "FlushCache", [&](TXMLElement& request) { WriteStringArg(request, "indexName", indexName); },
      [&](TXMLElement& reply) { reply.ReadString("FlushCacheResult", result); });
  return result;
}

void TSearchServiceSoapIntf::QueryRaw(const std::string& indexName, const TSearchCondition& condition,
                                      const TArrayOfSortSearchField& sortFields, int32_t offset, int32_t pageSize,
                                      TArrayOfScoredDocument*& documents, int32_t& total) {
  CallDocuments(
      "QueryRaw",
      [&](TXMLElement& r) {
        WriteStringArg(r, "indexName", indexName);
        // The registered name on the root tells the service which kind of condition it gets.
        // Conditions nested in a boolean query get theirs from the polymorphic Item member, so the
        // tree keeps its classes at each depth.
        WritePolyArg(r, "condition", "SearchCondition", condition);
        // Written even when the list has no entries, so a query without sorting sends an empty
        // sortFields element rather than none.
        WriteRecordArg(r, "sortFields", "ArrayOfSortSearchField", sortFields);
        // Sent as given: no page is turned into an offset here and no negative value is corrected,
        // so that is up to the caller.
        WriteIntArg(r, "offset", offset);
        WriteIntArg(r, "pageSize", pageSize);
      },
      documents, total);
}

TArrayOfString* TSearchServiceSoapIntf::GetParametersByRawQuery(const std::string& indexName,
                                                                const TSearchCondition& condition) {
  // Like the result of CallResponse, it is set by the time Call returns normally. The list of
  // strings is registered with this proxy, so the caller copies what it wants to keep and does not
  // delete it.
  TArrayOfString* result = nullptr;
  Call(
      "GetParametersByRawQuery",
      [&](TXMLElement& r) {
        WriteStringArg(r, "indexName", indexName);
        WritePolyArg(r, "condition", "SearchCondition", condition);
      },
      [&](TXMLElement& reply) {
        result = ReadRecordReply<TArrayOfString>(*this, reply, "GetParametersByRawQueryResult");
      });
  return result;
}

}  // namespace quarn
