// The outside search service as this server speaks to it: the records it takes and gives
// and the SOAP proxy TSearchServiceSoapIntf with its sixteen operations.
//
// The service holds named indexes of documents (sets of named text fields), answers
// queries with scored documents and facet counts, and lists the parameters a raw query
// finds.
//
// The wire form of a call: SOAPAction is cSearchServiceNamespace followed by the operation
// name; no SOAP header; the body holds one element named after the operation (default
// namespace cSearchServiceNamespace) with the arguments in order, and the reply is read
// from the element named after the operation followed by "Response". Every argument and
// every field of a record carries its xsi:type ("xsd:string", "xsd:int", "xsd:long",
// "xsd:float", "xsd:boolean" or the record's type name). A list field travels as one
// element per entry directly inside its owner; the records named TArrayOf... are container
// elements whose children are the entries. Nil strings and nil objects are left out.
//
// Polymorphic elements (the documents sent, the conditions of the raw queries) carry the
// name under which their class is registered ("ScoredDocument", "SearchConditionStrictQuery",
// "SearchConditionWildcardQuery", "SearchConditionBooleanQuery"), otherwise their declared
// type; reading one gives the registered class its xsi:type names, otherwise the declared
// one.
//
// A proxy never raises on a SOAP fault: the fault text stays in FaultString and the caller
// asserts it. A proxy without a URL raises before anything is sent: the service's usual
// local address (cSearchServiceDefaultURL) is never called in its place, so a server whose
// search service is not configured does not talk to whatever listens there.
//
// Reply records are made by the operation, registered with the proxy (freed with it) and
// handed to the caller, who may delete them sooner (that unregisters them).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/SystemSerialiser.h"
#include "base/SystemSoap.h"
#include "base/TypedList.h"

namespace quarn {

// The service's XML namespace; the SOAPAction of an operation is this text followed by the
// operation's name.
extern const char* const cSearchServiceNamespace;  // "urn:quarn:search/"
// Where the service usually listens on its own machine (documentation and defaults only).
extern const char* const cSearchServiceDefaultURL;  // "http://localhost:53721/SearchService.asmx"
// The error of a call made while the proxy has no URL.
extern const char* const cSearchServiceURLNotSet;  // "The search service URL is not set."

// ---------------------------------------------------------------------------------------
// Enumerations (written as the value's name).

enum class TFieldType : uint8_t { IntegerType, DoubleType, DateTimeType, TextType, Unknown };
QUARN_ENUM(TFieldType, "IntegerType|DoubleType|DateTimeType|TextType|Unknown");
enum class TFieldStore : uint8_t { NoStore, Store };
QUARN_ENUM(TFieldStore, "NoStore|Store");
enum class TFieldIndex : uint8_t { NoIndex, Index, IndexNoAnalyze, IndexNoAnalyzeNoNorms };
QUARN_ENUM(TFieldIndex, "NoIndex|Index|IndexNoAnalyze|IndexNoAnalyzeNoNorms");
enum class TFieldTermVector : uint8_t { NoVector, Vector };
QUARN_ENUM(TFieldTermVector, "NoVector|Vector");
enum class TReturnFieldPart : uint8_t { Value, Offsets, ValueAndOffsets };
QUARN_ENUM(TReturnFieldPart, "Value|Offsets|ValueAndOffsets");
enum class TSortOrder : uint8_t { Asc, Desc };
QUARN_ENUM(TSortOrder, "Asc|Desc");
enum class TSearchConditionOccur : uint8_t { MUST, SHOULD, MUST_NOT };
QUARN_ENUM(TSearchConditionOccur, "MUST|SHOULD|MUST_NOT");

class TSchemaField;
class TDocument;
class TDocumentField;
class TDocumentFieldOffset;
class TScoredDocument;
class TReturnField;
class TSortSearchField;
class TFacet;
class TFacetCounter;
class TSearchConditionBooleanQueryItem;

QUARN_TYPED_LIST(TDocumentList, TDocument*, "_TDocumentList", "TDocument");
QUARN_TYPED_LIST(TSchemaFieldList, TSchemaField*, "_TSchemaFieldList", "TSchemaField");
QUARN_TYPED_LIST(TFacetList, TFacet*, "_TFacetList", "TFacet");
QUARN_TYPED_LIST(TReturnFieldList, TReturnField*, "_TReturnFieldList", "TReturnField");
QUARN_TYPED_LIST(TFacetCounterList, TFacetCounter*, "_TFacetCounterList", "TFacetCounter");
QUARN_TYPED_LIST(TDocumentFieldOffsetList, TDocumentFieldOffset*, "_TDocumentFieldOffsetList",
                 "TDocumentFieldOffset");
QUARN_TYPED_LIST(TDocumentFieldList, TDocumentField*, "_TDocumentFieldList", "TDocumentField");
QUARN_TYPED_LIST(TSortSearchFieldList, TSortSearchField*, "_TSortSearchFieldList", "TSortSearchField");
QUARN_TYPED_LIST(TSearchConditionBooleanQueryItemList, TSearchConditionBooleanQueryItem*,
                 "_TSearchConditionBooleanQueryItemList", "TSearchConditionBooleanQueryItem");
QUARN_TYPED_LIST(TScoredDocumentList, TScoredDocument*, "_TScoredDocumentList", "TScoredDocument");

// ---------------------------------------------------------------------------------------
// Records. Each owns its lists (with their entries), sub-records and string lists. The
// XML form writes the fields in the order declared, each with its xsi:type.

// An index schema.
class TSchema : public TSerializable {
  QUARN_CLASS(TSchema, TSerializable)
 public:
  TSchemaFieldList Fields{true};
  void Serialize(TSerializer& serializer) override;
};

class TSchemaField : public TSerializable {
  QUARN_CLASS(TSchemaField, TSerializable)
 public:
  std::string Name = NilString;
  TBoolean IsKey = false;
  TFieldType FieldType = TFieldType::IntegerType;
  TFieldStore Store = TFieldStore::NoStore;
  TFieldIndex Index = TFieldIndex::NoIndex;
  TFieldTermVector Vector = TFieldTermVector::NoVector;
  void Serialize(TSerializer& serializer) override;
};

class TDocumentFieldOffset : public TSerializable {
  QUARN_CLASS(TDocumentFieldOffset, TSerializable)
 public:
  int32_t Offset = 0;
  int32_t Length = 0;
  void Serialize(TSerializer& serializer) override;
};

class TDocumentField : public TSerializable {
  QUARN_CLASS(TDocumentField, TSerializable)
 public:
  std::string Name = NilString;
  std::string Value = NilString;
  TDocumentFieldOffsetList Offsets{true};
  void Serialize(TSerializer& serializer) override;
};

// One indexed document.
class TDocument : public TSerializable {
  QUARN_CLASS(TDocument, TSerializable)
 public:
  TDocumentFieldList Fields{true};
  void Serialize(TSerializer& serializer) override;
};

// A document found by a query, with its score.
class TScoredDocument : public TDocument {
  QUARN_CLASS(TScoredDocument, TDocument)
 public:
  float Score = 0;
  void Serialize(TSerializer& serializer) override;
};

class TReturnField : public TSerializable {
  QUARN_CLASS(TReturnField, TSerializable)
 public:
  std::string Name = NilString;
  TReturnFieldPart ReturnPart = TReturnFieldPart::Value;
  void Serialize(TSerializer& serializer) override;
};

class TSortSearchField : public TSerializable {
  QUARN_CLASS(TSortSearchField, TSerializable)
 public:
  std::string Name = NilString;
  TSortOrder Order = TSortOrder::Asc;
  void Serialize(TSerializer& serializer) override;
};

class TFacetCounter : public TSerializable {
  QUARN_CLASS(TFacetCounter, TSerializable)
 public:
  std::string Value = NilString;
  int64_t Count = 0;
  void Serialize(TSerializer& serializer) override;
};

class TFacet : public TSerializable {
  QUARN_CLASS(TFacet, TSerializable)
 public:
  std::string FacetName = NilString;
  int64_t TotalHitCount = 0;
  TFacetCounterList Counters{true};
  void Serialize(TSerializer& serializer) override;
};

// A query.
class TQueryRequestClass : public TSerializable {
  QUARN_CLASS(TQueryRequestClass, TSerializable)
 public:
  std::string Query = NilString;
  TStringList FieldsToSearchIn;
  TReturnFieldList FieldsToReturn{true};
  TDocumentFieldList Filters{true};
  TSortSearchFieldList SortFields{true};
  TFacetList IgnoreFacets{true};
  int32_t Offset = 0;
  int32_t PageSize = 0;
  int32_t MaxCount = 0;
  TBoolean GroupAware = false;
  TBoolean CatOnly = false;
  TBoolean NoFacetRecalc = false;
  std::string AppName = NilString;
  std::string UserGUID = NilString;
  void Serialize(TSerializer& serializer) override;
};

// A query's answer.
class TQueryResponseClass : public TSerializable {
  QUARN_CLASS(TQueryResponseClass, TSerializable)
 public:
  int32_t Total = 0;
  TBoolean CatOnly = false;
  TBoolean NoFacetRecalc = false;
  TScoredDocumentList Documents{true};
  TFacetList FacetedCounters{true};
  void Serialize(TSerializer& serializer) override;
};

// Containers: their entries are their child elements.
class TArrayOfScoredDocument : public TSerializable {
  QUARN_CLASS(TArrayOfScoredDocument, TSerializable)
 public:
  TScoredDocumentList Items{true};  // "ScoredDocument" elements
  void Serialize(TSerializer& serializer) override;
};

class TArrayOfString : public TSerializable {
  QUARN_CLASS(TArrayOfString, TSerializable)
 public:
  TStringList Items;  // "string" elements
  void Serialize(TSerializer& serializer) override;
};

class TArrayOfSortSearchField : public TSerializable {
  QUARN_CLASS(TArrayOfSortSearchField, TSerializable)
 public:
  TSortSearchFieldList Items{true};  // "SortSearchField" elements
  void Serialize(TSerializer& serializer) override;
};

class TArrayOfSearchConditionBooleanQueryItem : public TSerializable {
  QUARN_CLASS(TArrayOfSearchConditionBooleanQueryItem, TSerializable)
 public:
  TSearchConditionBooleanQueryItemList Items{true};  // "SearchConditionBooleanQueryItem" elements
  void Serialize(TSerializer& serializer) override;
};

// Conditions of the raw queries.

// The abstract condition: no fields.
class TSearchCondition : public TSerializable {
  QUARN_CLASS(TSearchCondition, TSerializable)
};

class TSearchConditionTerm : public TSerializable {
  QUARN_CLASS(TSearchConditionTerm, TSerializable)
 public:
  std::string Field = NilString;
  std::string Value = NilString;
  void Serialize(TSerializer& serializer) override;
};

// The field equals the value.
class TSearchConditionStrictQuery : public TSearchCondition {
  QUARN_CLASS(TSearchConditionStrictQuery, TSearchCondition)
 public:
  std::unique_ptr<TSearchConditionTerm> Term = std::make_unique<TSearchConditionTerm>();
  void Serialize(TSerializer& serializer) override;
};

// The field matches the value with wildcards.
class TSearchConditionWildcardQuery : public TSearchCondition {
  QUARN_CLASS(TSearchConditionWildcardQuery, TSearchCondition)
 public:
  std::unique_ptr<TSearchConditionTerm> Term = std::make_unique<TSearchConditionTerm>();
  void Serialize(TSerializer& serializer) override;
};

// A combination of conditions.
class TSearchConditionBooleanQuery : public TSearchCondition {
  QUARN_CLASS(TSearchConditionBooleanQuery, TSearchCondition)
 public:
  std::unique_ptr<TArrayOfSearchConditionBooleanQueryItem> Items =
      std::make_unique<TArrayOfSearchConditionBooleanQueryItem>();
  void Serialize(TSerializer& serializer) override;
};

// One part of a boolean query: a condition (written and read polymorphically; a new item
// holds a plain TSearchCondition) and how it counts.
class TSearchConditionBooleanQueryItem : public TSerializable {
  QUARN_CLASS(TSearchConditionBooleanQueryItem, TSerializable)
 public:
  std::unique_ptr<TSearchCondition> Item = std::make_unique<TSearchCondition>();
  TSearchConditionOccur Occur = TSearchConditionOccur::MUST;
  void Serialize(TSerializer& serializer) override;
};

// Registers the external names of the polymorphic records (RegisterServices calls it;
// calling it again does nothing).
void RegisterSearchServiceRecords();

// ---------------------------------------------------------------------------------------
// The proxy.

class TSearchServiceSoapIntf : public TSoapHttpClient {
 public:
  // The operations, in the service's order. Returned records belong to the proxy (see the
  // top of this file).
  virtual bool AddIndex(const std::string& indexName, const TSchema& schema, const std::string& appTypes);
  virtual void AddDocument(const std::string& indexName, const TDocument& document);
  virtual void AddDocuments(const std::string& indexName, const TDocumentList& documents);
  virtual void CloseIndex(const std::string& indexName);
  virtual bool DeleteIndex(const std::string& indexName);
  virtual TQueryResponseClass* FetchAllParameters(const std::string& indexName, const TQueryRequestClass& request);
  virtual bool IndexExists(const std::string& indexName);
  virtual void Query(const std::string& indexName, const TQueryRequestClass& request,
                     TArrayOfScoredDocument*& documents, int32_t& total);
  virtual void MultiQuery(const TArrayOfString& indexNames, const TQueryRequestClass& request,
                          TArrayOfScoredDocument*& documents, int32_t& total);
  virtual TQueryResponseClass* QueryEx(const std::string& indexName, const TQueryRequestClass& request);
  virtual std::string ReloadPlugins();
  virtual TQueryResponseClass* QueryDBG(const std::string& query, const std::string& indexName, int32_t offset,
                                        int32_t pageSize, const std::string& queryfilter, bool catOnly,
                                        bool noFacetRecalc);
  virtual void RemoveDocument(const std::string& indexName, const std::string& keyFieldValue);
  virtual std::string FlushCache(const std::string& indexName);
  virtual void QueryRaw(const std::string& indexName, const TSearchCondition& condition,
                        const TArrayOfSortSearchField& sortFields, int32_t offset, int32_t pageSize,
                        TArrayOfScoredDocument*& documents, int32_t& total);
  virtual TArrayOfString* GetParametersByRawQuery(const std::string& indexName, const TSearchCondition& condition);

 private:
  // One call of `AOperation`: `AWrite` writes the arguments into the request element, then
  // the exchange, then `ARead` reads the reply element.
  template <class Write, class Read>
  void Call(std::string_view AOperation, Write&& AWrite, Read&& ARead);
  template <class Write>
  void Call(std::string_view AOperation, Write&& AWrite);
  // The documents-and-total reply of Query, MultiQuery and QueryRaw.
  template <class Write>
  void CallDocuments(std::string_view AOperation, Write&& AWrite, TArrayOfScoredDocument*& documents,
                     int32_t& total);
  template <class Write>
  TQueryResponseClass* CallResponse(std::string_view AOperation, const std::string& AReplyName, Write&& AWrite);
};

}  // namespace quarn
